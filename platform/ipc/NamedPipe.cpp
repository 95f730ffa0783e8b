/*
 * Carries a byte stream from a server to a client over a Unix stream socket that plays the part of
 * a Windows named pipe. Both ends turn the pipe name into the same file name in the ipc folder.
 * The server binds and listens in Create, takes one client in Accept, then sends with Write, which
 * waits for room, or with Queue and Pump, which keep unsent blocks for later. Its timed waits go
 * through PollFor, which also watches an optional cancel flag. Disconnect leaves the listener
 * open, so Accept can follow it again; Close ends both.
 */
#include "platform/ipc/NamedPipe.h"

#include "platform/fd/UniqueFd.h"
#include "platform/ipc/ConsoleGroup.h"
#include "platform/ipc/IpcFolder.h"
#include "platform/paths/Paths.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <linux/sockios.h>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace zk {

namespace {

// Server and client both name the file here, so different spellings of one pipe name meet at one
// socket. nullopt means the name was turned down; callers turn that into EINVAL or an empty path.
std::optional<QByteArray> SocketFileName(const QString& name)
{
    const std::optional<QString> base = IpcBaseName(name, QStringLiteral("\\\\.\\pipe\\"));
    if (!base)
        return std::nullopt;
    return "pipe." + QFile::encodeName(*base);
}

// A cancellable wait looks at its flag this often.
constexpr int64_t kCancelCheckMs = 100;

// poll() for `events` on `fd` for at most timeoutMs, across EINTR. False with
// ETIMEDOUT at the end of the time, ECANCELED once `cancel` is set.
bool PollFor(int fd, short events, int timeoutMs, const std::atomic<bool>* cancel)
{
    using Clock = std::chrono::steady_clock;
    // Fixed once, so neither a signal nor a cancel slice starts the time again.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Looked at before each poll, so a flag that is already set wins even when the descriptor
        // is ready.
        if (cancel && cancel->load()) {
            errno = ECANCELED;
            return false;
        }
        // Rounding up keeps the last fraction of a millisecond from becoming a busy loop of zero
        // waits. The clamp matters because poll() takes a negative timeout as "wait for ever".
        const int64_t left = std::max<int64_t>(
            0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
        pollfd pfd {fd, events, 0};
        // With a flag and 250 ms the slices are about 100, 100 and 50 ms; without one a single
        // poll covers the whole time.
        const int n = ::poll(&pfd, 1, int(cancel ? std::min(left, kCancelCheckMs) : left));
        // Also true for POLLERR and POLLHUP, which poll() reports unasked; the caller's next send,
        // recv or accept then finds the actual state.
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
        // `left` was taken before the poll, so the end of a slice is not a timeout. Only a poll
        // that began at the deadline and found nothing ends the wait.
        if (n == 0 && left == 0) {
            errno = ETIMEDOUT;
            return false;
        }
    }
}

} // namespace

QString NamedPipeSocketPath(const QString& name)
{
    const std::optional<QByteArray> file = SocketFileName(name);
    if (!file)
        return {};
    return JoinPath(IpcFolder(), QFile::decodeName(*file));
}

// ---- server ----

NamedPipeServer::~NamedPipeServer()
{
    Close();
}

// The -1 left in `other` makes its destructor close nothing and remove no name. The device and
// inode numbers may stay behind, as they are read only while a listener is open.
NamedPipeServer::NamedPipeServer(NamedPipeServer&& other) noexcept
    : m_dir(std::exchange(other.m_dir, -1))
    , m_listener(std::exchange(other.m_listener, -1))
    , m_client(std::exchange(other.m_client, -1))
    , m_ownerPid(std::exchange(other.m_ownerPid, -1))
    , m_dev(other.m_dev)
    , m_ino(other.m_ino)
    , m_socketName(std::move(other.m_socketName))
    , m_queue(std::move(other.m_queue))
    , m_queueHead(std::exchange(other.m_queueHead, 0))
    , m_queuedBytes(std::exchange(other.m_queuedBytes, 0))
{
}

NamedPipeServer& NamedPipeServer::operator=(NamedPipeServer&& other) noexcept
{
    if (this != &other) {
        // The old pipe has to go first: overwriting the members would leak its descriptors and
        // leave its name in the folder.
        Close();
        m_dir = std::exchange(other.m_dir, -1);
        m_listener = std::exchange(other.m_listener, -1);
        m_client = std::exchange(other.m_client, -1);
        m_ownerPid = std::exchange(other.m_ownerPid, -1);
        m_dev = other.m_dev;
        m_ino = other.m_ino;
        m_socketName = std::move(other.m_socketName);
        m_queue = std::move(other.m_queue);
        m_queueHead = std::exchange(other.m_queueHead, 0);
        m_queuedBytes = std::exchange(other.m_queuedBytes, 0);
    }
    return *this;
}

bool NamedPipeServer::Create(const QString& name)
{
    // A pipe this object already has is closed even when the new name then proves invalid.
    Close();
    const std::optional<QByteArray> file = SocketFileName(name);
    if (!file) {
        errno = EINVAL;
        return false;
    }
    UniqueFd dir(OpenIpcFolder());
    if (!dir)
        return false;
    // Whatever is left under the name is a stale socket: replace it.
    if (::unlinkat(dir.get(), file->constData(), 0) != 0 && errno != ENOENT)
        return false;
    // Accept and RefuseWaiting count on the non-blocking listener: accept4() must return EAGAIN
    // when nobody waits.
    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock)
        return false;
    sockaddr_un addr;
    socklen_t addrLen = 0;
    if (!FillIpcAddress(&addr, &addrLen, QFile::encodeName(IpcFolder()), dir.get(), *file)) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), addrLen) != 0)
        return false;
    // The order matters: clients can connect only after listen(), so mode and group are settled by
    // then. fstatat() notes which file was made, for Close to compare. The first step that fails
    // skips the rest.
    struct stat st { };
    // bind() applied the umask to 0777; the folder keeps others out meanwhile.
    if (::fchmodat(dir.get(), file->constData(), IpcObjectMode(), 0) != 0
        || !ShareWithConsoleGroupAt(dir.get(), file->constData())
        || ::fstatat(dir.get(), file->constData(), &st, AT_SYMLINK_NOFOLLOW) != 0
        || ::listen(sock.get(), 1) != 0) {
        // The clean-up may overwrite errno, and the caller needs the error of the failed step.
        const int err = errno;
        ::unlinkat(dir.get(), file->constData(), 0);
        errno = err;
        return false;
    }
    // The members take over only now that nothing can fail; until here the UniqueFd objects close
    // the descriptors on each early return.
    m_dir = dir.release();
    m_listener = sock.release();
    // A forked child inherits this object's state; the pid lets Close there leave the parent's
    // name alone.
    m_ownerPid = ::getpid();
    m_dev = st.st_dev;
    m_ino = st.st_ino;
    m_socketName = *file;
    return true;
}

bool NamedPipeServer::Accept(int timeoutMs, const std::atomic<bool>* cancel)
{
    if (m_listener < 0) {
        errno = EBADF;
        return false;
    }
    // An existing client counts as success at once, whatever the timeout or the flag.
    if (m_client >= 0)
        return true;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Trying before waiting lets a timeout of 0 still take a client that is already in line.
        // The flags are given again because Linux does not pass the listener's non-blocking mode
        // on to accepted sockets.
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            m_client = fd;
            return true;
        }
        // ECONNABORTED means that a client gave up while in line, so the wait goes on for the next
        // one.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
            return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (!PollFor(m_listener, POLLIN, int(left.count()), cancel))
            return false;
    }
}

// Sends straight to the socket, so these bytes overtake blocks still in m_queue. Each wait for
// room gets a fresh stallTimeoutMs: the limit is on one pause, not on the whole write. `cancel` is
// looked at only during such a wait.
bool NamedPipeServer::Write(
    const void* data, size_t size, int stallTimeoutMs, const std::atomic<bool>* cancel)
{
    if (m_client < 0) {
        errno = EPIPE;
        return false;
    }
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a vanished client into EPIPE; without it SIGPIPE would by default end
        // the process.
        const ssize_t n = ::send(m_client, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            bytes += n;
            size -= size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        // Full: wait until the client has read some of it.
        if (!PollFor(m_client, POLLOUT, stallTimeoutMs, cancel))
            return false;
    }
    return true;
}

void NamedPipeServer::Queue(QByteArray block)
{
    // With no empty blocks, a non-empty queue always means that bytes are still to be sent.
    if (block.isEmpty())
        return;
    // Counted before the move, which may leave `block` empty. m_queuedBytes is the sum of all
    // block sizes less m_queueHead.
    m_queuedBytes += size_t(block.size());
    m_queue.push_back(std::move(block));
}

bool NamedPipeServer::Pump(int waitMs)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (!PumpNow())
            return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        // True with blocks still queued is normal here; Backlog tells how much is left.
        if (m_queue.empty() || left.count() <= 0)
            return true;
        // Running out of time is no failure, since the rest stays queued for the next Pump.
        if (!PollFor(m_client, POLLOUT, int(left.count()), nullptr))
            return errno == ETIMEDOUT;
    }
}

bool NamedPipeServer::PumpNow()
{
    if (m_client < 0) {
        errno = EPIPE;
        return false;
    }
    // Say blocks of 10 and 5 bytes are queued and the socket takes 7: m_queueHead becomes 7 and
    // m_queuedBytes 8. The next send starts at byte 7 with 3 left, after which the block is popped
    // and the head returns to 0.
    while (!m_queue.empty()) {
        const QByteArray& block = m_queue.front();
        const size_t left = size_t(block.size()) - m_queueHead;
        const ssize_t n
            = ::send(m_client, block.constData() + m_queueHead, left, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // A full socket is success: the block stays in front and m_queueHead marks where to go
            // on.
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        m_queuedBytes -= size_t(n);
        m_queueHead += size_t(n);
        if (m_queueHead == size_t(block.size())) {
            m_queue.pop_front();
            m_queueHead = 0;
        }
    }
    return true;
}

size_t NamedPipeServer::Backlog() const
{
    // QueuedBytes gives -1 without a client or on error; the clamp keeps that out of the unsigned
    // sum.
    return m_queuedBytes + size_t(std::max(0, QueuedBytes()));
}

bool NamedPipeServer::ClientClosed() const
{
    if (m_client < 0)
        return true;
    // The zero timeout makes this a glance, not a wait. If poll() itself fails, the client counts
    // as still there.
    pollfd pfd {m_client, POLLRDHUP, 0};
    const int n = ::poll(&pfd, 1, 0);
    return n > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void NamedPipeServer::RefuseWaiting()
{
    if (m_listener < 0)
        return;
    // Ends on EAGAIN once the line is empty, or on another error. A refused client sees its
    // connect succeed and then the end of the stream; m_client is untouched.
    for (;;) {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0 && errno == EINTR)
            continue;
        if (fd < 0)
            return;
        ::close(fd);
    }
}

int NamedPipeServer::QueuedBytes() const
{
    if (m_client < 0)
        return -1;
    int queued = 0;
    if (::ioctl(m_client, SIOCOUTQ, &queued) != 0)
        return -1;
    return queued;
}

void NamedPipeServer::Disconnect()
{
    // Cleared even without a client, so that the next one never starts in the middle of a block
    // meant for another.
    m_queue.clear();
    m_queueHead = 0;
    m_queuedBytes = 0;
    if (m_client >= 0) {
        ::close(m_client);
        m_client = -1;
    }
}

void NamedPipeServer::Close()
{
    // A second Close finds each descriptor at -1 and does nothing. m_dir is closed last because
    // the name is looked up and removed through it.
    Disconnect();
    if (m_listener >= 0) {
        // Remove the name only while it is still this socket's, and only in
        // the process that made it.
        struct stat st { };
        if (m_ownerPid == ::getpid()
            && ::fstatat(m_dir, m_socketName.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0
            && st.st_dev == m_dev && st.st_ino == m_ino)
            ::unlinkat(m_dir, m_socketName.constData(), 0);
        ::close(m_listener);
        m_listener = -1;
    }
    if (m_dir >= 0) {
        ::close(m_dir);
        m_dir = -1;
    }
    m_ownerPid = -1;
}

// ---- client ----

NamedPipeClient::~NamedPipeClient()
{
    Close();
}

NamedPipeClient::NamedPipeClient(NamedPipeClient&& other) noexcept
    : m_socket(std::exchange(other.m_socket, -1))
{
}

NamedPipeClient& NamedPipeClient::operator=(NamedPipeClient&& other) noexcept
{
    if (this != &other) {
        Close();
        m_socket = std::exchange(other.m_socket, -1);
    }
    return *this;
}

bool NamedPipeClient::Connect(const QString& name, Clock& clock, int attempts, uint32_t stepMs)
{
    Close();
    const std::optional<QByteArray> file = SocketFileName(name);
    if (!file) {
        errno = EINVAL;
        return false;
    }
    const QByteArray folder = QFile::encodeName(IpcFolder());
    // The error reported when `attempts` is 0 and the loop never runs.
    int err = ENOENT;
    for (int i = 0; i < attempts; ++i) {
        // Sleeps only between tries: the default 50 attempts at 100 ms make 49 sleeps, 4.9 seconds
        // in all.
        if (i > 0)
            clock.Sleep(stepMs);
        // Opened anew on each try, since the folder may appear only when the server starts. O_PATH
        // needs no read permission on it.
        UniqueFd dir(::open(folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        sockaddr_un addr;
        socklen_t addrLen = 0;
        if (!FillIpcAddress(&addr, &addrLen, folder, dir.get(), *file)) {
            err = dir ? ENAMETOOLONG : errno;
            continue;
        }
        // A fresh socket for each try, as POSIX leaves a socket's state unspecified after a failed
        // connect. It stays blocking, which Read relies on. Failure to get a socket ends the
        // attempts at once.
        UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!sock)
            return false;
        if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), addrLen) == 0) {
            m_socket = sock.release();
            return true;
        }
        // Saved because the sleep and the closing of descriptors can change errno before the loop
        // ends.
        err = errno;
    }
    errno = err;
    return false;
}

int NamedPipeClient::Available() const
{
    if (m_socket < 0)
        return -1;
    int available = 0;
    if (::ioctl(m_socket, FIONREAD, &available) != 0)
        return -1;
    return available;
}

ssize_t NamedPipeClient::Read(void* buffer, size_t size)
{
    if (m_socket < 0) {
        errno = EBADF;
        return -1;
    }
    for (;;) {
        const ssize_t n = ::recv(m_socket, buffer, size, 0);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

ssize_t NamedPipeClient::ReadWithin(void* buffer, size_t size, int timeoutMs)
{
    if (m_socket < 0) {
        errno = EBADF;
        return -1;
    }
    if (!PollFor(m_socket, POLLIN, timeoutMs, nullptr))
        return -1;
    for (;;) {
        // MSG_DONTWAIT keeps to the time limit: should the readiness be gone by now, this fails
        // with EAGAIN instead of blocking. The end of the stream also counts as readable and gives
        // 0.
        const ssize_t n = ::recv(m_socket, buffer, size, MSG_DONTWAIT);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

QByteArray NamedPipeClient::ReadAll()
{
    QByteArray all;
    char buffer[65536];
    for (;;) {
        const ssize_t n = Read(buffer, sizeof buffer);
        // An error ends the loop just like the end of the stream, so the caller gets what arrived
        // until then and cannot tell the two apart.
        if (n <= 0)
            return all;
        all.append(buffer, qsizetype(n));
    }
}

void NamedPipeClient::Close()
{
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
}

} // namespace zk
