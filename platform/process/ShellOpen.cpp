/*
 * Starts a program, or xdg-open for a document, and turns the outcome into one of the shell's
 * result numbers. ShellOpen picks the case and prepares argv; Start forks twice, and the forked
 * processes send StartFailure records through a pipe that Start reads until it closes. Success
 * therefore means that no step up to execve reported a failure, not that the program did its work.
 * For a program started directly, the reported pid then goes to PlaceProgramWindow.
 */
#include "platform/process/ShellOpen.h"

#include "platform/fd/FileLimit.h"

#include "platform/process/WindowShow.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace zk {

namespace {

// What the starting child reports back when it fails: the step and errno.
struct StartFailure {
    int step;
    int error;
};
constexpr int kStepFork = 1;
constexpr int kStepFolder = 2;
constexpr int kStepExec = 3;
// Not a failure: the started program's process id (in `error`).
constexpr int kStepStarted = 4;

// Maps the errno of stat, access or execve: ENOENT gives 2 and EACCES gives 5, while an unlisted
// one, such as ENOEXEC for a file the kernel cannot run, gives 31.
int ResultForFile(int error)
{
    if (error == EACCES || error == EPERM)
        return kShellAccessDenied;
    if (error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG)
        return kShellFileNotFound;
    return kShellNoAssociation;
}

void Report(int fd, int step, int error)
{
    // One small write is atomic on a pipe, so the records of child and grandchild never mix.
    const StartFailure failure {step, error};
    [[maybe_unused]] const ssize_t written = ::write(fd, &failure, sizeof failure);
}

// This process's environment, without the display's variables when the
// program is to have no window.
std::vector<QByteArray> Environment(bool noDisplay)
{
    std::vector<QByteArray> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        const QByteArray variable(*entry);
        // The "=" is part of the match: "DISPLAY=:0" is dropped, "DISPLAY_MODE=1" stays.
        if (noDisplay
            && (variable.startsWith("DISPLAY=") || variable.startsWith("WAYLAND_DISPLAY=")))
            continue;
        env.push_back(variable);
    }
    return env;
}

// Starts `path` as a grandchild, so that the program is never a child of
// this process. Only async-signal-safe calls run after fork. `startedPid`
// receives the program's process id.
int Start(const QByteArray& path, const std::vector<QByteArray>& argv, const QByteArray& folder,
    const std::vector<QByteArray>& environment, pid_t* startedPid = nullptr)
{
    // Both pointer arrays are built before fork, because allocating in the child could deadlock on
    // a lock that another thread held. They borrow the bytes of argv and environment.
    std::vector<char*> args;
    for (const QByteArray& arg : argv)
        args.push_back(const_cast<char*>(arg.constData()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const QByteArray& variable : environment)
        envp.push_back(const_cast<char*>(variable.constData()));
    envp.push_back(nullptr);
    const char* const folderPath = folder.isEmpty() ? nullptr : folder.constData();

    int report[2];
    // Close-on-exec is how success shows: a working execve closes the last write end, and the
    // parent reads end of file without a failure record.
    if (::pipe2(report, O_CLOEXEC) != 0)
        return kShellNoAssociation;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return kShellNoAssociation;
    }
    if (child == 0) {
        // The child exits right after this second fork, which orphans the grandchild, so another
        // process adopts and reaps it.
        const pid_t grandchild = ::fork();
        if (grandchild < 0) {
            Report(report[1], kStepFork, errno);
            ::_exit(1);
        }
        if (grandchild > 0) {
            Report(report[1], kStepStarted, int(grandchild));
            ::_exit(0);
        }
        ::setsid();
        // Blocked and ignored signals survive exec; without this reset the program could start
        // with SIGTERM blocked or SIGPIPE ignored.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        RestoreStartedOpenFileLimit();
        // The program reads nothing of ours and writes nowhere we keep (its
        // output would fill our log), and it gets only the standard
        // descriptors: ours close at exec.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
                // If a standard descriptor was closed here, open may itself return 0, 1 or 2; that
                // one is already in place and must stay open.
                if (null != fd)
                    ::dup2(null, fd);
            }
            if (null > STDERR_FILENO)
                ::close(null);
        }
        ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
        // The descriptors above 2 are only marked close-on-exec, so the pipe can still carry a
        // failure of chdir or execve.
        if (folderPath && ::chdir(folderPath) != 0) {
            Report(report[1], kStepFolder, errno);
            ::_exit(127);
        }
        ::execve(path.constData(), args.data(), envp.data());
        Report(report[1], kStepExec, errno);
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    // The started program's id, then a failure if any.
    StartFailure failure {0, 0};
    // Child and grandchild write independently, so either record may come first. A program file
    // that vanished gives both {4, pid} and {3, ENOENT}. Our own write end had to be closed before
    // this loop, or read would never see end of file.
    for (;;) {
        StartFailure record {0, 0};
        ssize_t got = 0;
        do {
            got = ::read(report[0], &record, sizeof record);
        } while (got < 0 && errno == EINTR);
        if (got != ssize_t(sizeof record))
            break;
        if (record.step == kStepStarted) {
            if (startedPid)
                *startedPid = pid_t(record.error);
        } else {
            failure = record;
        }
    }
    ::close(report[0]);
    if (failure.step == 0)
        return kShellOpenStarted;
    // The pid was reported before exec was tried; after a failure it names no running program.
    if (startedPid)
        *startedPid = 0;
    switch (failure.step) {
    case kStepFolder:
        return failure.error == EACCES ? kShellAccessDenied : kShellPathNotFound;
    case kStepExec:
        return ResultForFile(failure.error);
    default:
        return kShellNoAssociation;
    }
}

} // namespace

int ShellOpen(const QString& file, const QStringList& arguments, const QString& workingFolder,
    WindowShow show)
{
    // Hidden: the program gets no display to open a window on.
    const std::vector<QByteArray> environment = Environment(show == WindowShow::Hide);
    const auto run = [&](const QByteArray& path, const std::vector<QByteArray>& argv) {
        pid_t pid = 0;
        const int result = Start(path, argv, QFile::encodeName(workingFolder), environment, &pid);
        if (result == kShellOpenStarted)
            PlaceProgramWindow(pid, show);
        return result;
    };
    if (file.isEmpty())
        return kShellFileNotFound;
    const QByteArray folder = QFile::encodeName(workingFolder);
    // argv[0] stays the name the caller gave, even when the PATH lookup finds a full path.
    std::vector<QByteArray> argv {QFile::encodeName(file)};

    if (!file.contains(u'/')) {
        const QString program = QStandardPaths::findExecutable(file);
        if (program.isEmpty())
            return kShellFileNotFound;
        for (const QString& argument : arguments)
            argv.push_back(argument.toUtf8());
        return run(QFile::encodeName(program), argv);
    }

    const QByteArray path = QFile::encodeName(file);
    struct stat st { };
    if (::stat(path.constData(), &st) != 0)
        return ResultForFile(errno);
    // Folders usually carry the execute bit too, so the file type is tested as well; a folder goes
    // on to xdg-open.
    if (S_ISREG(st.st_mode) && ::access(path.constData(), X_OK) == 0) {
        for (const QString& argument : arguments)
            argv.push_back(argument.toUtf8());
        return run(path, argv);
    }
    if (::access(path.constData(), R_OK) != 0)
        return ResultForFile(errno);
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty())
        return kShellNoAssociation;
    // The path is made absolute because xdg-open runs in workingFolder, where a relative one would
    // name another file.
    const std::vector<QByteArray> openerArgv {
        QByteArrayLiteral("xdg-open"), QFile::encodeName(QFileInfo(file).absoluteFilePath())};
    // The pid is not asked for and no window is placed, since it would be that of xdg-open and not
    // of the viewer.
    return Start(QFile::encodeName(opener), openerArgv, folder, Environment(false));
}

} // namespace zk
