// ZorvKelmService: keeps ZorvKelm running headless while the service runs.
//
// It starts "ZorvKelm" from its own folder in service mode, starts it again
// whenever it ends, and on SIGTERM or SIGINT asks it to close through its
// command mailslot, then ends once it has gone. Its status goes to the
// service manager through sd_notify(3)'s socket when NOTIFY_SOCKET is set.
//
// One thread: a poll loop over a signalfd (SIGTERM and SIGINT stop, SIGHUP
// sends the status again) and the running program's pidfd.
//
// "ZorvKelmService --print-unit" prints the systemd unit that runs this
// wrapper for the data root of the environment, the text the program's
// Startup page installs, and ends.
#include "platform/process/ServiceUnitText.h"
#include "service/ServiceShared.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using zk::service::DataRootFromEnvironment;

// The states of the service status record.
enum : uint32_t { kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4 };

struct ServiceStatus {
    uint32_t serviceType = 0x30;
    uint32_t currentState = kStartPending;
    uint32_t controlsAccepted = 1;
    uint32_t win32ExitCode = 0;
    uint32_t serviceExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
};

// The bounds, in milliseconds; ZORVKELM_SERVICE_BOUNDS_MS ("close,kill,
// fast,backoff") shortens them for tests.
struct Bounds {
    int64_t closeMs = 60000; // after "close", until SIGTERM
    int64_t killMs = 40000; // after SIGTERM, until SIGKILL
    int64_t fastEndMs = 5000; // an end this soon after its start is a fast end
    int64_t backoffMs = 30000; // the wait after five fast ends in a row
};
constexpr int64_t kMinStartGapMs = 1000;
constexpr int kFastEndsBeforeBackoff = 5;

Bounds ReadBounds()
{
    Bounds b;
    const char* text = std::getenv("ZORVKELM_SERVICE_BOUNDS_MS");
    if (!text)
        return b;
    int64_t* fields[] = {&b.closeMs, &b.killMs, &b.fastEndMs, &b.backoffMs};
    for (int64_t* field : fields) {
        char* end = nullptr;
        const long long value = std::strtoll(text, &end, 10);
        if (end == text)
            break;
        if (value >= 0)
            *field = value;
        if (*end != ',')
            break;
        text = end + 1;
    }
    return b;
}

// This program's file; empty when it cannot be read.
std::string OwnPath()
{
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, size_t(n)) : std::string();
}

// The folder holding this program's file; empty when it cannot be read.
std::string OwnFolder()
{
    std::string folder = OwnPath();
    if (!folder.empty())
        folder.resize(folder.rfind('/') == 0 ? 1 : folder.rfind('/'));
    return folder;
}

// "/a/b" + "/" + name, without a doubled slash at the root.
std::string InFolder(const std::string& folder, const char* name)
{
    return (folder == "/" ? std::string() : folder) + "/" + name;
}

// How a program ended, from its wait status: "with exit status 3" or "by
// signal 9 (Killed)".
std::string EndText(int status)
{
    if (WIFEXITED(status))
        return "with exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char* name = strsignal(WTERMSIG(status));
        return "by signal " + std::to_string(WTERMSIG(status))
            + (name ? std::string(" (") + name + ")" : "");
    }
    return "with wait status " + std::to_string(status);
}

int64_t NowMs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class Wrapper {
public:
    int Run();

private:
    int LogStatus(const char* text, int number);
    int LogLine(const std::string& line);
    bool ReportServiceStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint);
    bool Notify(const std::string& message);
    bool SetUpSignals();
    bool Spawn();
    void OnStop();
    void OnSignal();
    void OnProgramEnd();
    void OnTimeout(int64_t now);
    std::string IpcPath(const char* name) const;

    ServiceStatus m_status;
    uint32_t m_checkPointCounter = 1;
    Bounds m_bounds = ReadBounds();
    std::string m_root = DataRootFromEnvironment();
    std::string m_folder;
    std::string m_program;
    int m_signalFd = -1;
    int m_pidFd = -1;
    pid_t m_pid = 0;
    int m_mailslotLock = -1; // kept for life once owned
    int64_t m_lastStart = -1;
    int m_fastEnds = 0;
    int64_t m_nextStart = 0;
    int64_t m_termAt = -1; // when SIGTERM goes to a program asked to close
    int64_t m_killAt = -1;
    bool m_killed = false;
    bool m_done = false;
    int m_exit = 0;
};

int Wrapper::LogStatus(const char* text, int number)
{
    return LogLine(std::string(text) + " " + std::to_string(number));
}

// A line on standard error (the journal under systemd) and in the status
// file under the data root.
int Wrapper::LogLine(const std::string& text)
{
    std::fprintf(stderr, "%s\n", text.c_str());
    if (m_root.empty())
        return -1;
    ::mkdir(m_root.c_str(), 0700);
    ::mkdir((m_root + "/log").c_str(), 0700);
    const std::string path = m_root + "/" + zk::service::kStatusFile;
    const int fd = ::open(
        path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return -1;
    const std::string line = text + "\r\n";
    const bool written = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
    ::close(fd);
    return written ? 0 : -1;
}

bool Wrapper::Notify(const std::string& message)
{
    const char* socketPath = std::getenv("NOTIFY_SOCKET");
    if (!socketPath || !*socketPath)
        return true;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(socketPath);
    if (length >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, socketPath, length);
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const auto size = socklen_t(offsetof(sockaddr_un, sun_path) + length);
    const bool sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&address), size)
        == ssize_t(message.size());
    ::close(fd);
    return sent;
}

bool Wrapper::ReportServiceStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint)
{
    m_status.currentState = state;
    m_status.win32ExitCode = exitCode;
    m_status.waitHint = waitHint;
    m_status.controlsAccepted = state == kStartPending ? 0 : 1;
    m_status.checkPoint = (state == kRunning || state == kStopped) ? 0 : m_checkPointCounter++;
    std::string message;
    if (state == kRunning)
        message = "READY=1\n";
    else if (state == kStopPending)
        message = "STOPPING=1\n";
    message += "STATUS=state " + std::to_string(state) + " checkpoint "
        + std::to_string(m_status.checkPoint);
    return Notify(message);
}

bool Wrapper::SetUpSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return false;
    m_signalFd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    return m_signalFd >= 0;
}

std::string Wrapper::IpcPath(const char* name) const
{
    return m_root + "/" + zk::service::kIpcFolder + "/" + name;
}

bool Wrapper::Spawn()
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addchdir_np(&actions, m_folder.c_str());
    sigset_t none;
    sigemptyset(&none);
    sigset_t ours;
    sigemptyset(&ours);
    sigaddset(&ours, SIGTERM);
    sigaddset(&ours, SIGINT);
    sigaddset(&ours, SIGHUP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &ours);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // Our environment, with the service mode set.
    const std::string modeEntry = std::string(zk::service::kServiceModeVariable) + "=1";
    const size_t prefix = std::strlen(zk::service::kServiceModeVariable) + 1;
    std::vector<char*> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, modeEntry.c_str(), prefix) != 0)
            env.push_back(*e);
    env.push_back(const_cast<char*>(modeEntry.c_str()));
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(m_program.c_str()), nullptr};

    pid_t pid = 0;
    const int error = posix_spawn(&pid, m_program.c_str(), &actions, &attributes, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        LogStatus("ZorvKelm start error", error);
        return false;
    }
    m_pid = pid;
    m_pidFd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (m_pidFd < 0) {
        // Without its pidfd the program cannot be watched: end it.
        LogStatus("ZorvKelm watch error", errno);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        m_pid = 0;
        return false;
    }
    m_lastStart = NowMs();
    return true;
}

void Wrapper::OnStop()
{
    if (m_status.currentState != kRunning)
        return;
    ReportServiceStatus(kStopPending, 0, 0);
    if (m_pid == 0) {
        // Between two starts: nothing to close.
        m_done = true;
        return;
    }
    if (m_root.empty()) {
        // No data root, so no mailslot to reach: the bounded close at once.
        m_termAt = NowMs();
        return;
    }
    ::mkdir(m_root.c_str(), 0700);
    ::mkdir((m_root + "/" + zk::service::kIpcFolder).c_str(), 0700);
    const std::string lockPath = IpcPath(zk::service::kMailslotLock);
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0) {
        // No owner yet: holding it makes a starting ZorvKelm in service mode
        // end by itself.
        m_mailslotLock = lock;
    } else {
        if (lock >= 0)
            ::close(lock);
        const std::string socketPath = IpcPath(zk::service::kMailslotSocket);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        if (socketPath.size() < sizeof(address.sun_path)) {
            std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
            const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd >= 0) {
                static const char kClose[] = "close"; // sent with its zero byte
                ::sendto(fd, kClose, sizeof kClose, MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address), sizeof address);
                ::close(fd);
            }
        }
    }
    m_termAt = NowMs() + m_bounds.closeMs;
}

void Wrapper::OnSignal()
{
    signalfd_siginfo info {};
    while (::read(m_signalFd, &info, sizeof info) == ssize_t(sizeof info)) {
        if (info.ssi_signo == SIGHUP)
            ReportServiceStatus(m_status.currentState, m_status.win32ExitCode, 0);
        else
            OnStop();
    }
}

void Wrapper::OnProgramEnd()
{
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    ::close(m_pidFd);
    m_pidFd = -1;
    m_pid = 0;
    if (m_status.currentState != kRunning) {
        if (m_killed) {
            LogStatus("ZorvKelm did not close, killed", int(m_bounds.closeMs + m_bounds.killMs));
            m_exit = 1;
        }
        m_done = true;
        return;
    }
    LogLine("ZorvKelm ended " + EndText(status) + "; starting it again");
    const int64_t now = NowMs();
    m_fastEnds = now - m_lastStart < m_bounds.fastEndMs ? m_fastEnds + 1 : 0;
    m_nextStart = std::max(now, m_lastStart + kMinStartGapMs);
    if (m_fastEnds >= kFastEndsBeforeBackoff) {
        LogStatus(
            "ZorvKelm ended soon after each start, restart delayed ms", int(m_bounds.backoffMs));
        m_nextStart = std::max(m_nextStart, now + m_bounds.backoffMs);
        m_fastEnds = 0;
    }
}

void Wrapper::OnTimeout(int64_t now)
{
    if (m_pid == 0)
        return;
    if (m_termAt >= 0 && now >= m_termAt) {
        ::kill(m_pid, SIGTERM);
        m_termAt = -1;
        m_killAt = now + m_bounds.killMs;
    } else if (m_killAt >= 0 && now >= m_killAt) {
        ::kill(m_pid, SIGKILL);
        m_killAt = -1;
        m_killed = true;
    }
}

int Wrapper::Run()
{
    if (!SetUpSignals()) {
        LogStatus("ZorvKelm RegisterServiceCtrlHandler failed", errno);
        return 1;
    }
    m_folder = OwnFolder();
    if (!m_folder.empty())
        m_program = InFolder(m_folder, zk::service::kProgramName);

    // Running is sent directly.
    if (!ReportServiceStatus(kRunning, 0, 0))
        LogStatus("ZorvKelm SetServiceStatus error", errno);

    while (!m_done) {
        const int64_t now = NowMs();
        if (m_pid == 0 && m_status.currentState == kRunning && now >= m_nextStart) {
            if (!Spawn()) {
                m_exit = 1;
                break;
            }
            continue;
        }
        int64_t wake = -1;
        if (m_pid == 0)
            wake = m_nextStart;
        else if (m_termAt >= 0)
            wake = m_termAt;
        else if (m_killAt >= 0)
            wake = m_killAt;
        const int timeout = wake < 0 ? -1 : int(std::max<int64_t>(0, wake - now));
        pollfd fds[2] = {{m_signalFd, POLLIN, 0}, {m_pidFd, POLLIN, 0}};
        const int ready = ::poll(fds, m_pidFd >= 0 ? 2 : 1, timeout);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0 && (fds[0].revents & POLLIN))
            OnSignal();
        if (ready > 0 && m_pidFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP)))
            OnProgramEnd();
        OnTimeout(NowMs());
    }

    ReportServiceStatus(kStopped, 0, 0);
    return m_exit;
}

// The unit for this wrapper's file and the data root of the environment.
int PrintUnit()
{
    const std::string self = OwnPath();
    const std::string root = DataRootFromEnvironment();
    const std::optional<std::string> text = self.empty()
        ? std::nullopt
        : zk::unit::UnitText(zk::unit::CurrentUnitSettings(self, root));
    if (!text) {
        std::fprintf(stderr,
            "ZorvKelmService: no unit for \"%s\" with the data root \"%s\": a systemd unit "
            "cannot carry a control character there, nor a quote or backslash in the path\n",
            self.c_str(), root.c_str());
        return 1;
    }
    std::fputs(text->c_str(), stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--print-unit") == 0)
        return PrintUnit();
    if (argc > 1) {
        std::fprintf(stderr,
            "Usage: ZorvKelmService [--print-unit]\n"
            "Runs ZorvKelm in service mode and starts it again whenever it ends;\n"
            "--print-unit prints the systemd unit that runs it for the data root\n"
            "($ZORVKELM_HOME, else ~/.local/share/ZorvKelm).\n");
        return std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
    }
    Wrapper wrapper;
    return wrapper.Run();
}
