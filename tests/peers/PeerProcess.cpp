#include "tests/peers/PeerProcess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <map>
#include <thread>
#include <vector>

namespace zk::test {

namespace {

sockaddr_in Loopback(uint16_t port, uint32_t host = INADDR_LOOPBACK)
{
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(host);
    return addr;
}

bool Accepts(uint16_t port, uint32_t host)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr = Loopback(port, host);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A port the kernel gives a bind to port 0, released at once.
uint16_t KernelFreePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// The list of handed-out ports: a line "port seconds" for each, the time it
// was handed out.
constexpr int64_t kHeldSeconds = 300;
using HeldPorts = std::map<uint16_t, int64_t>;

HeldPorts ReadHeldPorts(int fd, int64_t now)
{
    HeldPorts held;
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        return held;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() != 2)
            continue;
        const int64_t at = fields[1].toLongLong();
        if (now - at < kHeldSeconds)
            held[uint16_t(fields[0].toUInt())] = at;
    }
    return held;
}

// Where the list cannot be written, the ports on it are only as free as
// the kernel makes them, as without the list.
void WriteHeldPorts(int fd, const HeldPorts& held)
{
    QByteArray text;
    for (const auto& [port, at] : held)
        text += QByteArray::number(port) + ' ' + QByteArray::number(qlonglong(at)) + '\n';
    if (::ftruncate(fd, 0) == 0)
        (void)::pwrite(fd, text.constData(), size_t(text.size()), 0);
}

} // namespace

uint16_t FreeLoopbackPort()
{
    // A port is free from the moment it is handed out until its user binds
    // it, and in that time the kernel may give it to another test process
    // too (some calls in a thousand): two peers then race for it, and the
    // loser's readiness check reaches the winner, so its test talks to
    // another test's peer. The test processes of a user therefore share the
    // list of ports handed out in the last minutes, under a lock, and none
    // is handed out twice while on it; once bound, the kernel keeps it.
    const QByteArray path
        = (QDir::tempPath() + QStringLiteral("/zk-test-ports-%1").arg(::getuid())).toLocal8Bit();
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return KernelFreePort();
    uint16_t port = 0;
    if (::flock(fd, LOCK_EX) == 0) {
        const int64_t now = ::time(nullptr);
        HeldPorts held = ReadHeldPorts(fd, now);
        for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
            const uint16_t candidate = KernelFreePort();
            if (candidate == 0 || !held.count(candidate))
                port = candidate;
        }
        if (port != 0) {
            held[port] = now;
            WriteHeldPorts(fd, held);
        }
    } else {
        port = KernelFreePort();
    }
    ::close(fd); // and with it the lock
    return port;
}

PeerProcess::PeerProcess(QString program, QStringList args, Ready ready)
    : m_program(std::move(program))
    , m_args(std::move(args))
    , m_ready(ready)
{
}

PeerProcess::~PeerProcess()
{
    stop();
}

bool PeerProcess::start(int timeoutMs)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (startOnce(timeoutMs))
            return true;
        stop();
        if (m_fixedPort != 0)
            break;
    }
    return false;
}

bool PeerProcess::startOnce(int timeoutMs)
{
    m_port = m_fixedPort != 0 ? m_fixedPort : FreeLoopbackPort();
    if (m_port == 0) {
        m_error = QStringLiteral("no free loopback port");
        return false;
    }
    m_logPath = QDir::tempPath() + QStringLiteral("/zk-peer-%1-%2.log").arg(::getpid()).arg(m_port);

    std::vector<QByteArray> argBytes;
    argBytes.push_back(m_program.toLocal8Bit());
    for (QString arg : m_args)
        argBytes.push_back(
            arg.replace(QStringLiteral("{port}"), QString::number(m_port)).toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& a : argBytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const QByteArray log = m_logPath.toLocal8Bit();

    pid_t pid = ::fork();
    if (pid < 0) {
        m_error = QStringLiteral("fork failed");
        return false;
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        int fd = ::open(log.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
        }
        if (devnull >= 0)
            ::dup2(devnull, STDIN_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    m_pid = pid;
    return waitReady(timeoutMs);
}

bool PeerProcess::waitReady(int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        if (reap(false)) {
            m_error = QStringLiteral("%1 exited before it was ready: %2").arg(m_program, output());
            return false;
        }
        if (m_ready == Ready::Started || Accepts(m_port, m_host))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_error = QStringLiteral("%1 was not ready after %2 ms: %3")
                  .arg(m_program)
                  .arg(timeoutMs)
                  .arg(output());
    return false;
}

bool PeerProcess::reap(bool block)
{
    if (m_pid <= 0)
        return true;
    int status = 0;
    pid_t r = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
    if (r == m_pid || (r < 0 && errno == ECHILD)) {
        m_exitCode = r == m_pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        m_pid = -1;
        return true;
    }
    return false;
}

bool PeerProcess::ended(int* exitCode)
{
    if (m_pid > 0 && !reap(false))
        return false;
    if (exitCode)
        *exitCode = m_exitCode;
    return true;
}

bool PeerProcess::running() const
{
    return m_pid > 0 && ::kill(m_pid, 0) == 0;
}

bool PeerProcess::signal(int signal) const
{
    return m_pid > 0 && ::kill(m_pid, signal) == 0;
}

void PeerProcess::stop()
{
    if (m_pid > 0) {
        ::kill(-m_pid, SIGTERM);
        QElapsedTimer timer;
        timer.start();
        while (!reap(false) && timer.elapsed() < 3000)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (m_pid > 0) {
            ::kill(-m_pid, SIGKILL);
            reap(true);
        }
    }
    if (!m_logPath.isEmpty())
        QFile::remove(m_logPath);
}

QString PeerProcess::output() const
{
    QFile file(m_logPath);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLocal8Bit(file.read(64 * 1024));
}

} // namespace zk::test
