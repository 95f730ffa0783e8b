#include "platform/process/ServiceControl.h"

#include "platform/fd/FileLimit.h"
#include "platform/fd/UniqueFd.h"
#include "platform/fd/WriteAll.h"
#include "platform/paths/Paths.h"
#include "platform/process/RunProgram.h"
#include "platform/process/ServiceUnitText.h"

#include <QSaveFile>
#include <QThread>

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace zk {

namespace {

// The kernel's largest possible pid (PID_MAX_LIMIT on 64-bit systems).
constexpr long kMaxPid = 4194304;

// How long start() waits for the detached wrapper to reach exec. Reaching it
// takes a moment; the bound only guards against a machine that stalls.
constexpr int kExecReportTimeoutMs = 10000;

// A close-on-exec pipe whose ends are above the standard streams, so that the
// detached child can point 0, 1 and 2 at /dev/null without clobbering it.
bool MakeHighPipe(UniqueFd& readEnd, UniqueFd& writeEnd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    for (int& fd : fds) {
        if (fd > 2)
            continue;
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::close(fd);
        fd = moved;
    }
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return readEnd && writeEnd;
}

// Reads until end of file or until `size` bytes are in, waiting at most
// `timeoutMs` in all (0: only what is there already). Returns the count read,
// or -1 when the time ran out before the end of file or a full buffer.
ssize_t ReadToEnd(int fd, void* data, size_t size, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char* bytes = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p {fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(std::max<long long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return -1;
        if (ready < 0)
            break;
        const ssize_t n = ::read(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    return ssize_t(done);
}

void ReapChild(pid_t pid)
{
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
}

// The part of a detached start that runs in the grandchild, between fork and
// exec: only async-signal-safe calls, since other threads of ours may have
// held locks at the fork.
[[noreturn]] void ExecDetached(const char* path, char* const argv[], int execReport, int highestFd)
{
    struct sigaction defaultAction { };
    defaultAction.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &defaultAction, nullptr); // Ignored signals would survive exec.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    RestoreStartedOpenFileLimit();

    int err = 0;
    if (::chdir("/") != 0)
        err = errno;
    const int null = err ? -1 : ::open("/dev/null", O_RDWR);
    if (!err && null < 0)
        err = errno;
    for (int fd = 0; !err && fd <= 2; ++fd) {
        if (::dup2(null, fd) < 0)
            err = errno;
    }
    if (null > 2)
        ::close(null);
    if (!err && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd <= highestFd; ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (!err) {
        ::execve(path, argv, environ);
        err = errno;
    }
    WriteAll(execReport, &err, sizeof err);
    ::_exit(127);
}

// Starts `path` with no arguments as a daemon: double fork with setsid in
// between, so it runs in its own session, cannot regain a terminal and is
// adopted by init (or the nearest subreaper) instead of becoming our zombie.
// Returns its pid, or -errno when it could not be started or could not exec.
pid_t SpawnDetached(const QByteArray& path)
{
    UniqueFd pidRead, pidWrite, execRead, execWrite;
    if (!MakeHighPipe(pidRead, pidWrite) || !MakeHighPipe(execRead, execWrite))
        return -errno;

    std::array<char*, 2> argv {const_cast<char*>(path.constData()), nullptr};
    rlimit files {};
    const int highestFd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536
        ? int(files.rlim_cur) - 1
        : 65535;

    const pid_t child = ::fork();
    if (child < 0)
        return -errno;
    if (child == 0) {
        int err = 0;
        if (::setsid() < 0) {
            err = errno;
        } else {
            const pid_t grandchild = ::fork();
            if (grandchild == 0)
                ExecDetached(argv[0], argv.data(), execWrite.get(), highestFd);
            if (grandchild > 0 && WriteAll(pidWrite.get(), &grandchild, sizeof grandchild))
                ::_exit(0);
            err = errno;
        }
        WriteAll(execWrite.get(), &err, sizeof err);
        ::_exit(1);
    }

    pidWrite.reset();
    execWrite.reset();
    ReapChild(child);

    // The intermediate child has ended, so its report is complete.
    pid_t pid = -1;
    const bool havePid = ReadToEnd(pidRead.get(), &pid, sizeof pid, 0) == sizeof pid;
    // End of file without a report means exec succeeded (the report end is
    // close-on-exec); a report is the errno of the step that failed.
    int err = 0;
    const ssize_t got = ReadToEnd(execRead.get(), &err, sizeof err, kExecReportTimeoutMs);
    if (got == sizeof err)
        return -(err ? err : ECHILD);
    if (!havePid)
        return -ECHILD;
    if (got < 0) {
        // Neither exec nor a failure within the bound: give up on this start.
        ::kill(pid, SIGKILL);
        return -ETIMEDOUT;
    }
    return pid;
}

// The program file of the running process `pid`; empty when the process does
// not exist, is a zombie or belongs to someone we may not inspect. A program
// file replaced since the process started reads with " (deleted)" appended;
// that process still runs the program of that path.
QString ProcessProgramFile(pid_t pid)
{
    const QString link = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
    const QString deleted = QStringLiteral(" (deleted)");
    return link.endsWith(deleted) ? link.chopped(deleted.size()) : link;
}

std::optional<pid_t> ReadPidFile(const QString& path)
{
    UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    char text[32];
    ssize_t n;
    do {
        n = ::read(fd.get(), text, sizeof text);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return std::nullopt;
    return detail::ParsePidFileText(QByteArrayView(text, n));
}

// Writes the pid file through a temporary file renamed over it, so a reader
// sees the old pid or the new one, never a partial one. Mode 0600 (mkostemp).
LONG WritePidFile(const QString& path, pid_t pid)
{
    QByteArray temp = QFile::encodeName(path) + ".XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd)
        return Win32ErrorFromErrno(errno);
    const QByteArray text = QByteArray::number(pid) + '\n';
    if (!WriteAll(fd.get(), text.constData(), size_t(text.size())) || ::fsync(fd.get()) != 0
        || ::rename(temp.constData(), QFile::encodeName(path).constData()) != 0) {
        const int err = errno;
        ::unlink(temp.constData());
        return Win32ErrorFromErrno(err);
    }
    return ERROR_SUCCESS;
}

// pidfd calls through syscall(): glibc 2.36's <sys/pidfd.h> lacks the C
// linkage block and does not link from C++.
int PidfdOpen(pid_t pid)
{
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

int PidfdSendSignal(int pidfd, int sig)
{
    return int(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

void RemovePidFile(const QString& path)
{
    ::unlink(QFile::encodeName(path).constData());
}

// Sends SIGTERM through a pidfd, so the signal reaches the process we checked
// even if the pid is recycled meanwhile, and waits on it for the exit.
LONG TerminateAndWait(pid_t pid, const QString& program, std::chrono::milliseconds timeout)
{
    UniqueFd pidfd(PidfdOpen(pid));
    if (!pidfd)
        return errno == ESRCH ? ERROR_SERVICE_NOT_ACTIVE : Win32ErrorFromErrno(errno);
    // Checked after the pidfd is open: if the pid was reused before, the check
    // sees the newcomer; if after, the pidfd refers to the ended process.
    if (ProcessProgramFile(pid) != program)
        return ERROR_SERVICE_NOT_ACTIVE;
    if (PidfdSendSignal(pidfd.get(), SIGTERM) != 0)
        return errno == ESRCH ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p {pidfd.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, int(std::clamp<long long>(left.count(), 0, INT_MAX)));
        if (ready > 0)
            return ERROR_SUCCESS; // A pidfd turns readable when its process ends.
        if (ready == 0)
            return ERROR_TIMEOUT;
        if (errno != EINTR)
            return Win32ErrorFromErrno(errno);
    }
}

QString RunningProgramDir()
{
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();
}

} // namespace

namespace detail {

std::optional<pid_t> ParsePidFileText(QByteArrayView text)
{
    if (text.endsWith('\n'))
        text.chop(1);
    if (text.isEmpty() || text.size() > 10)
        return std::nullopt;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 2 || value > kMaxPid)
        return std::nullopt;
    return pid_t(value);
}

} // namespace detail

ServiceBackend DetectServiceBackend(const QString& systemdRunDir)
{
    struct stat st { };
    // lstat, as sd_booted() does: a symbolic link there is not systemd's.
    const bool systemd
        = ::lstat(QFile::encodeName(systemdRunDir).constData(), &st) == 0 && S_ISDIR(st.st_mode);
    return systemd ? ServiceBackend::Systemd : ServiceBackend::Wrapper;
}

std::optional<QByteArray> ServiceUnitText(const ServiceUnitSettings& settings)
{
    const std::optional<std::string> text = unit::UnitText({settings.wrapperPath.toStdString(),
        settings.dataRoot.toStdString(), settings.consoleGroup.toStdString(),
        settings.user.toStdString(), settings.group.toStdString()});
    if (!text)
        return std::nullopt;
    return QByteArray::fromStdString(*text);
}

ServiceUnitSettings CurrentServiceUnitSettings(const QString& wrapperPath)
{
    const unit::UnitSettings current = unit::CurrentUnitSettings(
        QFile::encodeName(wrapperPath).toStdString(), QFile::encodeName(DataRoot()).toStdString());
    ServiceUnitSettings settings;
    settings.wrapperPath = wrapperPath;
    settings.dataRoot = DataRoot();
    settings.consoleGroup = QString::fromStdString(current.consoleGroup);
    settings.user = QString::fromLocal8Bit(current.user.c_str());
    settings.group = QString::fromLocal8Bit(current.group.c_str());
    return settings;
}

ServiceControl::ServiceControl(ServiceControlOptions options)
    : m_options(std::move(options))
    , m_backend(m_options.backend == ServiceBackend::Automatic ? DetectServiceBackend()
                                                               : m_options.backend)
{
    if (m_options.wrapperDir.isEmpty())
        m_options.wrapperDir = RunningProgramDir();
}

QString ServiceControl::PidFilePath()
{
    return JoinPath(DataRoot(), u"ipc", u"ZorvKelmService.pid");
}

QString ServiceControl::wrapperPath() const
{
    return JoinPath(m_options.wrapperDir, QString::fromLatin1(kWrapperName));
}

bool ServiceControl::isInstalled() const
{
    return m_backend == ServiceBackend::Systemd ? systemdIsInstalled() : wrapperIsInstalled();
}

ServiceState ServiceControl::state() const
{
    if (m_backend == ServiceBackend::Systemd)
        return systemdState();
    return runningWrapperPid() ? ServiceState::Running : ServiceState::Stopped;
}

LONG ServiceControl::start()
{
    if (m_backend == ServiceBackend::Wrapper)
        return wrapperStart();
    if (!systemdIsInstalled())
        return ERROR_SERVICE_DOES_NOT_EXIST;
    const ServiceState current = systemdState();
    if (current == ServiceState::Running || current == ServiceState::StartPending)
        return ERROR_SERVICE_ALREADY_RUNNING;
    return systemdCommand("start");
}

LONG ServiceControl::stop()
{
    if (m_backend == ServiceBackend::Wrapper)
        return wrapperStop();
    if (!systemdIsInstalled())
        return ERROR_SERVICE_DOES_NOT_EXIST;
    if (systemdState() == ServiceState::Stopped)
        return ERROR_SERVICE_NOT_ACTIVE;
    return systemdCommand("stop");
}

ServiceInstallResult ServiceControl::install()
{
    ServiceInstallResult result;
    if (!wrapperIsInstalled()) {
        result.reason = QStringLiteral("The service program %1 is missing or cannot be run.")
                            .arg(wrapperPath());
        return result;
    }
    if (m_backend == ServiceBackend::Wrapper) {
        result.installed = true;
        return result;
    }
    const ServiceUnitSettings settings = CurrentServiceUnitSettings(wrapperPath());
    const std::optional<QByteArray> text = ServiceUnitText(settings);
    if (!text) {
        result.reason = QStringLiteral("The program's path %1 or the data root %2 holds a "
                                       "character a systemd unit cannot carry.")
                            .arg(settings.wrapperPath, settings.dataRoot);
        return result;
    }
    QSaveFile file(unitFilePath());
    if (!file.open(QIODevice::WriteOnly) || file.write(*text) != text->size() || !file.commit()) {
        result.reason = QStringLiteral("Cannot write %1: %2. A system service is installed by "
                                       "root: \"%3 --print-unit\" prints the unit to install.")
                            .arg(unitFilePath(), file.errorString(), wrapperPath());
        return result;
    }
    QFile::setPermissions(unitFilePath(),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
            | QFileDevice::ReadOther);
    for (const char* verb : {"daemon-reload", "enable"}) {
        result.reason = systemdStepFailure(verb);
        if (!result.reason.isEmpty())
            return result;
    }
    result.installed = systemdIsInstalled();
    result.startsAtBoot = result.installed;
    if (!result.installed)
        result.reason = QStringLiteral("systemd does not know %1 after enabling it.")
                            .arg(QString::fromLatin1(kUnitName));
    return result;
}

ServiceRemoveResult ServiceControl::remove()
{
    if (m_backend == ServiceBackend::Wrapper) {
        wrapperStop();
        return ServiceRemoveResult::Removed;
    }
    const ProgramResult show = RunProgram(m_options.systemctl,
        {QStringLiteral("show"), QStringLiteral("--property=LoadState"), QStringLiteral("--value"),
            QString::fromLatin1(kUnitName)},
        m_options.commandTimeout);
    if (show.error != ERROR_SUCCESS && show.error != ERROR_TIMEOUT)
        return ServiceRemoveResult::NoManager;
    // A service that is not there counts as removed.
    if (!(show.succeeded() && show.output.trimmed() == "loaded")
        && !QFileInfo::exists(unitFilePath()))
        return ServiceRemoveResult::Removed;
    const ProgramResult stop = RunProgram(m_options.systemctl,
        {QStringLiteral("--no-block"), QStringLiteral("stop"), QString::fromLatin1(kUnitName)},
        m_options.commandTimeout);
    if (stop.succeeded()) {
        // The wrapper reports stopping until ZorvKelm has closed; it has its
        // own bounds, so this wait has one too.
        const auto wait = m_options.wait ? m_options.wait : [](std::chrono::milliseconds ms) {
            QThread::msleep(ulong(ms.count()));
        };
        for (int look = 0; look < m_options.removeMaxPolls; ++look) {
            wait(m_options.removePollInterval);
            if (systemdState() != ServiceState::StopPending)
                break;
        }
    }
    const LONG disabled = systemdCommand("disable");
    const QString path = unitFilePath();
    const bool deleted = !QFileInfo::exists(path) || QFile::remove(path);
    systemdCommand("daemon-reload");
    return disabled == ERROR_SUCCESS && deleted ? ServiceRemoveResult::Removed
                                                : ServiceRemoveResult::NotRemoved;
}

// systemd ------------------------------------------------------------------

QString ServiceControl::unitFilePath() const
{
    return JoinPath(m_options.unitDir, QString::fromLatin1(kUnitName));
}

bool ServiceControl::systemdIsInstalled() const
{
    // LoadState is "loaded" for a unit file systemd has read, "not-found" for
    // none; a masked unit cannot be started and counts as not installed.
    const ProgramResult result = RunProgram(m_options.systemctl,
        {QStringLiteral("show"), QStringLiteral("--property=LoadState"), QStringLiteral("--value"),
            QString::fromLatin1(kUnitName)},
        m_options.commandTimeout);
    return result.succeeded() && result.output.trimmed() == "loaded";
}

ServiceState ServiceControl::systemdState() const
{
    // is-active exits non-zero for every state but active; its output still
    // names the state, so only the text counts.
    const ProgramResult result = RunProgram(m_options.systemctl,
        {QStringLiteral("is-active"), QString::fromLatin1(kUnitName)}, m_options.commandTimeout);
    if (result.error != ERROR_SUCCESS)
        return ServiceState::Stopped;
    const QByteArray active = result.output.trimmed();
    if (active == "active" || active == "reloading" || active == "refreshing")
        return ServiceState::Running;
    if (active == "activating")
        return ServiceState::StartPending;
    if (active == "deactivating")
        return ServiceState::StopPending;
    return ServiceState::Stopped; // inactive, failed, maintenance or unknown
}

QStringList ServiceControl::SystemctlArguments(const char* verb)
{
    QStringList arguments {QString::fromLatin1(verb)};
    if (std::strcmp(verb, "daemon-reload") != 0)
        arguments.append(QString::fromLatin1(kUnitName));
    return arguments;
}

LONG ServiceControl::systemdCommand(const char* verb) const
{
    const ProgramResult result
        = RunProgram(m_options.systemctl, SystemctlArguments(verb), m_options.commandTimeout);
    if (result.error != ERROR_SUCCESS)
        return result.error;
    // systemctl uses the LSB exit codes: 4 is "insufficient privilege", 5 "not
    // installed".
    switch (result.exitCode) {
    case 0:
        return ERROR_SUCCESS;
    case 4:
        return ERROR_ACCESS_DENIED;
    case 5:
        return ERROR_SERVICE_DOES_NOT_EXIST;
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

// Empty when "systemctl <verb>" succeeded, else why not: what systemctl
// said, or its exit status.
QString ServiceControl::systemdStepFailure(const char* verb) const
{
    const QStringList arguments = SystemctlArguments(verb);
    const ProgramResult result
        = RunProgram(m_options.systemctl, arguments, m_options.commandTimeout);
    const QString command = m_options.systemctl + u' ' + arguments.join(u' ');
    if (result.error != ERROR_SUCCESS)
        return QStringLiteral("\"%1\" could not be run (error %2).").arg(command).arg(result.error);
    if (result.exitCode == 0)
        return {};
    const QString said = QString::fromLocal8Bit(result.errorOutput).trimmed();
    return said.isEmpty()
        ? QStringLiteral("\"%1\" failed with exit status %2.").arg(command).arg(result.exitCode)
        : QStringLiteral("\"%1\" failed: %2").arg(command, said);
}

// Wrapper ------------------------------------------------------------------

bool ServiceControl::wrapperIsInstalled() const
{
    const QByteArray path = QFile::encodeName(wrapperPath());
    struct stat st { };
    return ::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode)
        && ::access(path.constData(), X_OK) == 0;
}

std::optional<pid_t> ServiceControl::runningWrapperPid() const
{
    const std::optional<pid_t> pid = ReadPidFile(PidFilePath());
    if (!pid)
        return std::nullopt;
    const QString program = QFileInfo(wrapperPath()).canonicalFilePath();
    if (program.isEmpty() || ProcessProgramFile(*pid) != program)
        return std::nullopt;
    return pid;
}

LONG ServiceControl::wrapperStart()
{
    if (!wrapperIsInstalled())
        return ERROR_SERVICE_DOES_NOT_EXIST;
    if (runningWrapperPid())
        return ERROR_SERVICE_ALREADY_RUNNING;

    const QString pidFile = PidFilePath();
    if (!EnsureDirectory(QFileInfo(pidFile).path(), 0700))
        return Win32ErrorFromErrno(errno);

    const QString program = QFileInfo(wrapperPath()).canonicalFilePath();
    const pid_t pid = SpawnDetached(QFile::encodeName(program));
    if (pid < 0)
        return Win32ErrorFromErrno(-pid);
    const LONG written = WritePidFile(pidFile, pid);
    if (written != ERROR_SUCCESS) {
        // Nobody could find or stop a wrapper without its pid file.
        TerminateAndWait(pid, program, m_options.stopTimeout);
        return written;
    }
    return ERROR_SUCCESS;
}

LONG ServiceControl::wrapperStop()
{
    if (!wrapperIsInstalled())
        return ERROR_SERVICE_DOES_NOT_EXIST;
    const QString pidFile = PidFilePath();
    const std::optional<pid_t> pid = ReadPidFile(pidFile);
    const QString program = QFileInfo(wrapperPath()).canonicalFilePath();
    const LONG result
        = pid ? TerminateAndWait(*pid, program, m_options.stopTimeout) : ERROR_SERVICE_NOT_ACTIVE;
    if (result == ERROR_SUCCESS || result == ERROR_SERVICE_NOT_ACTIVE)
        RemovePidFile(pidFile);
    return result;
}

} // namespace zk
