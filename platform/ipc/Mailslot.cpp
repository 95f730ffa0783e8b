#include "platform/ipc/Mailslot.h"

#include "platform/fd/UniqueFd.h"
#include "platform/ipc/ConsoleGroup.h"
#include "platform/ipc/IpcFolder.h"
#include "platform/paths/Paths.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace zk {

namespace {

// Descriptors another process could pass along with a message; they are
// closed unread.
constexpr size_t kMaxPassedFds = 16;

std::optional<QString> BaseName(const QString& name)
{
    return IpcBaseName(name, QStringLiteral("\\\\.\\mailslot\\"));
}

QByteArray SocketFileName(const QString& base)
{
    return "mailslot." + QFile::encodeName(base);
}

QByteArray LockFileName(const QString& base)
{
    return SocketFileName(base) + ".lock";
}

MailslotCreateResult CreateFailure(int err, const QString& what)
{
    MailslotCreateResult result;
    result.status = MailslotCreateStatus::Failed;
    result.errorNumber = err;
    result.win32Error = Win32ErrorFromErrno(err);
    result.errorText = QStringLiteral("%1 (%2)").arg(QString::fromLocal8Bit(::strerror(err)), what);
    return result;
}

// Closes every descriptor passed with a received message, so a writer cannot
// fill the owner's descriptor table.
void CloseReceivedFds(msghdr* msg)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            ::close(fd);
        }
    }
}

} // namespace

QString MailslotSocketPath(const QString& name)
{
    const std::optional<QString> base = BaseName(name);
    if (!base)
        return {};
    return JoinPath(IpcFolder(), QFile::decodeName(SocketFileName(*base)));
}

QString MailslotLockPath(const QString& name)
{
    const std::optional<QString> base = BaseName(name);
    if (!base)
        return {};
    return JoinPath(IpcFolder(), QFile::decodeName(LockFileName(*base)));
}

Mailslot::Mailslot(int dirFd, int lockFd, int socketFd, QByteArray socketName)
    : m_dir(dirFd)
    , m_lock(lockFd)
    , m_socket(socketFd)
    , m_ownerPid(::getpid())
    , m_socketName(std::move(socketName))
{
}

Mailslot::~Mailslot()
{
    Close();
}

Mailslot::Mailslot(Mailslot&& other) noexcept
    : m_dir(std::exchange(other.m_dir, -1))
    , m_lock(std::exchange(other.m_lock, -1))
    , m_socket(std::exchange(other.m_socket, -1))
    , m_ownerPid(std::exchange(other.m_ownerPid, -1))
    , m_socketName(std::move(other.m_socketName))
{
}

Mailslot& Mailslot::operator=(Mailslot&& other) noexcept
{
    if (this != &other) {
        Close();
        m_dir = std::exchange(other.m_dir, -1);
        m_lock = std::exchange(other.m_lock, -1);
        m_socket = std::exchange(other.m_socket, -1);
        m_ownerPid = std::exchange(other.m_ownerPid, -1);
        m_socketName = std::move(other.m_socketName);
    }
    return *this;
}

MailslotCreateResult Mailslot::Create(const QString& name)
{
    const std::optional<QString> base = BaseName(name);
    if (!base)
        return CreateFailure(EINVAL, name);

    const QString folder = IpcFolder();
    UniqueFd dir(OpenIpcFolder());
    if (!dir)
        return CreateFailure(errno, folder);
    const QByteArray nativeFolder = QFile::encodeName(folder);
    struct stat st { };

    const QByteArray lockName = LockFileName(*base);
    const QString lockPath = JoinPath(folder, QFile::decodeName(lockName));
    // Owner-only, or shared with the console group.
    const mode_t fileMode = IpcObjectMode();
    UniqueFd lock;
    // The owner removes the lock file when it closes. A file opened just
    // before that removal is locked in vain: the lock counts only while the
    // name still leads to the locked file, else the open starts again.
    for (;;) {
        lock = UniqueFd(::openat(
            dir.get(), lockName.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, fileMode));
        if (!lock)
            return CreateFailure(errno, lockPath);
        if (::fstat(lock.get(), &st) != 0)
            return CreateFailure(errno, lockPath);
        if (!S_ISREG(st.st_mode))
            return CreateFailure(EINVAL, lockPath);
        if (((st.st_mode & 07777) != fileMode && ::fchmod(lock.get(), fileMode) != 0)
            || !ShareWithConsoleGroup(lock.get()))
            return CreateFailure(errno, lockPath);
        while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR)
                continue;
            if (errno != EWOULDBLOCK)
                return CreateFailure(errno, lockPath);
            MailslotCreateResult result;
            result.status = MailslotCreateStatus::AlreadyOwned;
            result.errorNumber = EWOULDBLOCK;
            result.win32Error = ERROR_ALREADY_EXISTS;
            result.errorText = QStringLiteral("Another process owns it (%1)").arg(lockPath);
            return result;
        }
        struct stat named { };
        if (::fstatat(dir.get(), lockName.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                return CreateFailure(errno, lockPath);
            continue;
        }
        if (named.st_dev == st.st_dev && named.st_ino == st.st_ino)
            break;
    }

    // We hold the lock, so a socket still here belongs to a dead owner.
    const QByteArray socketName = SocketFileName(*base);
    const QString socketPath = JoinPath(folder, QFile::decodeName(socketName));
    if (::unlinkat(dir.get(), socketName.constData(), 0) != 0 && errno != ENOENT)
        return CreateFailure(errno, socketPath);
    UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock)
        return CreateFailure(errno, socketPath);
    const int on = 1;
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
        return CreateFailure(errno, socketPath);
    sockaddr_un addr;
    socklen_t addrLen = 0;
    if (!FillIpcAddress(&addr, &addrLen, nativeFolder, dir.get(), socketName))
        return CreateFailure(ENAMETOOLONG, socketPath);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), addrLen) != 0)
        return CreateFailure(errno, socketPath);
    // bind() applied the umask to 0777. Nobody else can reach the socket
    // before this: the folder is ours alone.
    if (::fchmodat(dir.get(), socketName.constData(), fileMode, 0) != 0
        || !ShareWithConsoleGroupAt(dir.get(), socketName.constData())) {
        const int err = errno;
        ::unlinkat(dir.get(), socketName.constData(), 0);
        return CreateFailure(err, socketPath);
    }

    MailslotCreateResult result;
    result.status = MailslotCreateStatus::Created;
    result.mailslot = Mailslot(dir.release(), lock.release(), sock.release(), socketName);
    return result;
}

bool Mailslot::NextMessageSize(size_t* sizeBytes) const
{
    if (m_socket < 0)
        return false;
    for (;;) {
        // MSG_TRUNC makes a datagram socket report the whole length.
        const ssize_t n = ::recv(m_socket, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (n >= 0) {
            if (sizeBytes)
                *sizeBytes = size_t(n);
            return true;
        }
        if (errno != EINTR)
            return false;
    }
}

std::optional<QByteArray> Mailslot::Read(MailslotSender* sender)
{
    size_t size = 0;
    if (!NextMessageSize(&size))
        return std::nullopt;
    if (size > kMailslotMaxMessageBytes) {
        // Reading into no buffer discards the datagram.
        while (::recv(m_socket, nullptr, 0, MSG_TRUNC | MSG_DONTWAIT) < 0 && errno == EINTR) { }
        errno = EMSGSIZE;
        return std::nullopt;
    }

    QByteArray bytes(qsizetype(size), Qt::Uninitialized);
    union {
        cmsghdr align;
        char buffer[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * kMaxPassedFds)];
    } control;
    iovec iov {bytes.data(), size};
    msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buffer;
    msg.msg_controllen = sizeof control.buffer;
    ssize_t n;
    do {
        n = ::recvmsg(m_socket, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return std::nullopt;
    CloseReceivedFds(&msg);
    // Only this reader takes messages off the queue, so the one read is the
    // one measured; a mismatch means something else is reading.
    if ((msg.msg_flags & MSG_TRUNC) || size_t(n) != size) {
        errno = EMSGSIZE;
        return std::nullopt;
    }
    if (sender) {
        *sender = MailslotSender();
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS
                && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                ucred cred;
                std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                sender->pid = cred.pid;
                sender->uid = cred.uid;
                sender->gid = cred.gid;
            }
        }
    }
    return bytes;
}

void Mailslot::Close()
{
    if (m_socket >= 0) {
        // Remove the names while the lock is still held, so they never remove
        // the socket or lock of a new owner; nothing stays behind.
        if (m_ownerPid == ::getpid()) {
            ::unlinkat(m_dir, m_socketName.constData(), 0);
            ::unlinkat(m_dir, (m_socketName + ".lock").constData(), 0);
        }
        ::close(m_socket);
        m_socket = -1;
    }
    if (m_lock >= 0) {
        ::close(m_lock);
        m_lock = -1;
    }
    if (m_dir >= 0) {
        ::close(m_dir);
        m_dir = -1;
    }
    m_ownerPid = -1;
}

namespace {

// A datagram socket connected to the owner of mailslot `name`; none (errno
// set) when it has no living owner. ENOENT (no mailslot) and ECONNREFUSED (a
// socket left by a dead owner) end here, without waiting.
UniqueFd ConnectToOwner(const QString& name)
{
    const std::optional<QString> base = BaseName(name);
    if (!base) {
        errno = EINVAL;
        return UniqueFd();
    }
    sockaddr_un addr;
    socklen_t addrLen = 0;
    UniqueFd dir;
    if (!IpcPeerAddress(&addr, &addrLen, SocketFileName(*base), &dir))
        return UniqueFd();
    UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock)
        return UniqueFd();
    while (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), addrLen) != 0) {
        if (errno != EINTR)
            return UniqueFd();
    }
    return sock;
}

} // namespace

bool MailslotHasOwner(const QString& name)
{
    return static_cast<bool>(ConnectToOwner(name));
}

bool MailslotSend(const QString& name, const QByteArray& message, int fullQueueWaitMs)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(fullQueueWaitMs);

    const UniqueFd sock = ConnectToOwner(name);
    if (!sock)
        return false;
    for (;;) {
        const ssize_t n = ::send(
            sock.get(), message.constData(), size_t(message.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return n == message.size();
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        // The owner's queue is full. A connected datagram socket polls
        // writable once the owner has taken a message off it.
        const auto left
            = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd pfd {sock.get(), POLLOUT, 0};
        ::poll(&pfd, 1, int(left));
    }
}

} // namespace zk
