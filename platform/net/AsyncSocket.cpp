#include "platform/net/AsyncSocket.h"

#include "platform/net/ReservedNames.h"

#include "platform/threads/HappensBefore.h"
#include "platform/threads/PostEvent.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

namespace zk {

namespace {

thread_local int t_lastError = 0;

// Interval of the real-time check of a pending connect against the clock.
constexpr int kConnectPollMs = 100;
// Offers of OnReceive one read notification makes at most while the handler
// keeps filling its buffer.
constexpr int kReadRoundsPerNotification = 16;

bool ResolveIpv4(const std::string& host, in_addr& out)
{
    if (host.empty()) {
        out.s_addr = htonl(INADDR_ANY);
        return true;
    }
    if (inet_pton(AF_INET, host.c_str(), &out) == 1)
        return true;
    if (IsNeverResolvedName(host))
        return false;
    addrinfo hints {};
    hints.ai_family = AF_INET;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result)
        return false;
    out = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
    freeaddrinfo(result);
    return true;
}

bool MakeNonBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && ((flags & O_NONBLOCK) != 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
}

std::string AddressText(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

} // namespace

int WinsockErrorFromErrno(int err)
{
    switch (err) {
    case 0: return 0;
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEWOULDBLOCK;
    case EINTR: return WSAEINTR;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETUNREACH: return WSAENETUNREACH;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS: return WSAENOBUFS;
    case ENOTCONN: return WSAENOTCONN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case EBADF:
    case ENOTSOCK: return WSAENOTSOCK;
    default: return 10000 + err;
    }
}

const char* SocketErrorWords(int error)
{
    switch (error) {
    case WSAECONNREFUSED: return "connection refused";
    case WSAETIMEDOUT: return "connection timed out";
    case WSAEHOSTUNREACH: return "host unreachable";
    case WSAENETUNREACH: return "network unreachable";
    case WSAECONNRESET: return "connection reset";
    case WSAHOST_NOT_FOUND: return "name not resolved";
    default: return "";
    }
}

namespace {

QString PeerName(const QString& host, int port)
{
    if (port <= 0)
        return host;
    // An IPv6 literal is bracketed before its port.
    return (host.contains(u':') ? u'[' + host + u']' : host) + u':' + QString::number(port);
}

QString WithReason(QString text, int error)
{
    if (error == 0)
        return text;
    if (const char* words = SocketErrorWords(error); *words)
        return text + QStringLiteral(": ") + QLatin1String(words);
    return text + QStringLiteral(" (socket error %1)").arg(error);
}

} // namespace

QString ConnectFailedText(const QString& host, int port, int error)
{
    if (host.trimmed().isEmpty())
        return QStringLiteral("Cannot connect: no address is set");
    return WithReason(QStringLiteral("Cannot connect to ") + PeerName(host, port), error);
}

QString ConnectionLostText(const QString& host, int port, int error)
{
    return WithReason(QStringLiteral("Connection to %1 lost").arg(PeerName(host, port)), error);
}

int WSAGetLastError()
{
    return t_lastError;
}

void WSASetLastError(int error)
{
    t_lastError = error;
}

namespace {

// The event that has the owner thread run the calls waiting in a Poster's
// queue. It carries nothing: the calls pass through the queue under its
// std::mutex, from the posting thread to the owner.
QEvent::Type RunPostedCallsEvent()
{
    static const QEvent::Type type = QEvent::Type(QEvent::registerEventType());
    return type;
}

} // namespace

// The calls other threads post, waiting for the owner thread. Each call is
// the posting thread's until it is queued and the owner's from then on; the
// queue's lock orders the two.
struct AsyncSocket::Poster::Shared {
    std::mutex mutex;
    QObject* target = nullptr; // null once the socket is closed
    std::deque<std::function<void()>> calls;

    // Owner thread: runs the queued calls, one at a time without the lock
    // (a call may post again or close the socket).
    void RunAll()
    {
        for (;;) {
            std::function<void()> call;
            {
                std::lock_guard lock(mutex);
                if (!target || calls.empty())
                    return;
                call = std::move(calls.front());
                calls.pop_front();
            }
            call();
        }
    }

    // Owner thread: no more calls; those still queued are dropped unrun.
    void Close()
    {
        std::deque<std::function<void()>> dropped;
        std::lock_guard lock(mutex);
        target = nullptr;
        dropped.swap(calls);
        // `dropped` goes after the lock, so a capture's destructor may post.
    }
};

// The owner thread's side: notifiers, the connect-time check, and the target
// of posted calls.
class AsyncSocket::Notifiers : public QObject {
public:
    Notifiers(AsyncSocket& socket, int fd, std::shared_ptr<Poster::Shared> posted)
        : m_posted(std::move(posted))
        , m_read(QSocketNotifier::Read, this)
        , m_write(QSocketNotifier::Write, this)
    {
        // Made without a socket, so that they start disabled: no watch is
        // added to the event loop before the owner asks for one.
        m_read.setSocket(fd);
        m_write.setSocket(fd);
        QObject::connect(&m_read, &QSocketNotifier::activated, this, [&socket] { socket.ReadReady(); });
        QObject::connect(&m_write, &QSocketNotifier::activated, this, [&socket] { socket.WriteReady(); });
        m_connectTimer.setInterval(kConnectPollMs);
        QObject::connect(&m_connectTimer, &QTimer::timeout, this, [&socket] { socket.CheckConnectTimeout(); });
    }

    bool event(QEvent* event) override
    {
        AcquireFromOtherThread(event);
        if (event->type() != RunPostedCallsEvent())
            return QObject::event(event);
        // A call may close the socket, which deletes this object: the queue
        // is kept by a copy, and nothing of this object is used after it.
        const std::shared_ptr<Poster::Shared> posted = m_posted;
        posted->RunAll();
        return true;
    }

    const std::shared_ptr<Poster::Shared> m_posted;
    QSocketNotifier m_read;
    QSocketNotifier m_write;
    QTimer m_connectTimer;
};

bool AsyncSocket::Poster::Post(std::function<void()> fn) const
{
    if (!m_shared)
        return false;
    std::lock_guard lock(m_shared->mutex);
    if (!m_shared->target)
        return false;
    // One event stands for all the calls queued until the owner runs them.
    const bool first = m_shared->calls.empty();
    m_shared->calls.push_back(std::move(fn));
    if (first) {
        auto* run = new QEvent(RunPostedCallsEvent());
        PostToOtherThread(m_shared->target, run);
    }
    return true;
}

AsyncSocket::AsyncSocket(Clock& clock)
    : m_clock(clock)
{
}

AsyncSocket::~AsyncSocket()
{
    Close();
}

void AsyncSocket::Fail(int err) const
{
    WSASetLastError(WinsockErrorFromErrno(err));
}

bool AsyncSocket::SetUp(int fd, long events)
{
    m_fd = fd;
    m_events = events;
    m_readArmed = m_acceptArmed = true;
    m_inReadHandler = false;
    m_writeWanted = (events & FD_WRITE) != 0;
    m_closeReported = m_connecting = m_listening = false;
    m_queue.clear();
    m_queueHead = 0;
    m_alive = std::make_shared<bool>(true);
    m_shared = std::make_shared<Poster::Shared>();
    m_notifiers = new Notifiers(*this, fd, m_shared);
    m_shared->target = m_notifiers;
    UpdateNotifiers();
    return true;
}

bool AsyncSocket::Create(uint16_t port, int type, long events, const std::string& address)
{
    if (m_fd >= 0) {
        WSASetLastError(WSAEINVAL);
        return false;
    }
    in_addr ip {};
    if (!ResolveIpv4(address, ip)) {
        WSASetLastError(WSAEINVAL);
        return false;
    }
    const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Fail(errno);
        return false;
    }
    if (type == SOCK_STREAM && port != 0) {
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (port != 0 || !address.empty() || type == SOCK_DGRAM) {
        sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        local.sin_addr = ip;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            const int err = errno;
            ::close(fd);
            Fail(err);
            return false;
        }
    }
    m_type = type;
    return SetUp(fd, events);
}

bool AsyncSocket::Attach(int fd, long events)
{
    if (m_fd >= 0 || fd < 0 || !MakeNonBlocking(fd)) {
        WSASetLastError(WSAEINVAL);
        return false;
    }
    int type = SOCK_STREAM;
    socklen_t len = sizeof type;
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
    m_type = type;
    return SetUp(fd, events);
}

int AsyncSocket::Detach()
{
    const int fd = m_fd;
    if (m_shared)
        m_shared->Close();
    m_shared.reset();
    delete m_notifiers;
    m_notifiers = nullptr;
    if (m_alive)
        *m_alive = false;
    m_alive.reset();
    m_fd = -1;
    m_queue.clear();
    m_queueHead = 0;
    return fd;
}

void AsyncSocket::Close()
{
    const int fd = Detach();
    if (fd >= 0)
        ::close(fd);
}

bool AsyncSocket::Listen(int backlog)
{
    if (::listen(m_fd, backlog) != 0) {
        Fail(errno);
        return false;
    }
    m_listening = true;
    m_acceptArmed = true;
    UpdateNotifiers();
    return true;
}

int AsyncSocket::AcceptDescriptor(sockaddr_in* peer)
{
    if (m_fd < 0) {
        WSASetLastError(WSAENOTSOCK);
        return -1;
    }
    m_acceptArmed = true;
    UpdateNotifiers();
    sockaddr_in address {};
    socklen_t len = sizeof address;
    const int fd = ::accept4(m_fd, reinterpret_cast<sockaddr*>(&address), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        Fail(errno);
        return -1;
    }
    if (peer)
        *peer = address;
    return fd;
}

bool AsyncSocket::Connect(const std::string& host, uint16_t port)
{
    m_peerHost = host;
    m_peerPort = port;
    in_addr ip {};
    if (m_fd < 0 || host.empty()) {
        WSASetLastError(WSAEINVAL);
        return false;
    }
    if (!ResolveIpv4(host, ip)) {
        WSASetLastError(WSAHOST_NOT_FOUND);
        return false;
    }
    sockaddr_in remote {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr = ip;
    m_connecting = true;
    m_connectDeadline = m_clock.NowMs() + kConnectTimeoutMs;
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) {
        // Reported through OnConnect like every other outcome.
        const int error = WinsockErrorFromErrno(errno);
        m_connecting = false;
        std::weak_ptr<bool> alive = m_alive;
        QMetaObject::invokeMethod(m_notifiers, [this, alive, error] {
            if (alive.lock())
                FinishConnect(error);
        }, Qt::QueuedConnection);
        WSASetLastError(WSAEWOULDBLOCK);
        return false;
    }
    m_notifiers->m_connectTimer.start();
    UpdateNotifiers();
    WSASetLastError(WSAEWOULDBLOCK);
    return false;
}

bool AsyncSocket::AsyncSelect(long events)
{
    if (m_fd < 0) {
        WSASetLastError(WSAENOTSOCK);
        return false;
    }
    m_events = events;
    m_readArmed = true;
    m_acceptArmed = true;
    m_writeWanted = (events & FD_WRITE) != 0;
    UpdateNotifiers();
    return true;
}

void AsyncSocket::UpdateNotifiers()
{
    if (!m_notifiers)
        return;
    bool read = false;
    if (m_listening)
        read = (m_events & FD_ACCEPT) && m_acceptArmed;
    else if (!m_connecting)
        read = ((m_events & FD_READ) && m_readArmed)
            || ((m_events & FD_CLOSE) && !(m_events & FD_READ) && m_readArmed && !m_closeReported);
    const bool write = m_connecting || QueuedBytes() > 0 || (m_writeWanted && (m_events & FD_WRITE));
    if (m_notifiers->m_read.isEnabled() != read)
        m_notifiers->m_read.setEnabled(read);
    if (m_notifiers->m_write.isEnabled() != write)
        m_notifiers->m_write.setEnabled(write);
}

void AsyncSocket::ReadReady()
{
    std::weak_ptr<bool> alive = m_alive;
    if (m_listening) {
        // As with reads: a handler that accepts re-arms the notifier before
        // it is switched off, so each connection costs no notifier changes.
        if (m_inReadHandler && !m_acceptArmed)
            return;
        m_acceptArmed = false;
        m_inReadHandler = true;
        OnAccept(0);
        if (alive.lock()) {
            m_inReadHandler = false;
            UpdateNotifiers();
        }
        return;
    }
    if (m_inReadHandler && !m_readArmed)
        return;
    // The read notifier is only switched off when the handler did not re-arm
    // it by reading: a handler that reads costs no notifier changes. The
    // guard keeps a nested event loop in a handler from a second offer.
    m_readArmed = false;
    m_inReadHandler = true;
    if (m_type != SOCK_STREAM) {
        if (m_events & FD_READ)
            OnReceive(0);
        if (alive.lock()) {
            m_inReadHandler = false;
            UpdateNotifiers();
        }
        return;
    }
    // FIONREAD is the cheaper look; only when it finds nothing does a peek
    // tell the end of the stream from a notification with nothing behind it.
    char probe;
    const ssize_t n = DataWaits() ? 1 : ::recv(m_fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
        // Without FD_READ the data waits; the next AsyncSelect looks again.
        // A handler that filled its whole buffer most likely left more
        // behind: while it does, it is offered again here (a bounded number
        // of rounds, so other sockets of the thread get their turn) instead
        // of through another wait of the event loop. Such an offer costs no
        // look of its own, so when the data ended exactly at the buffer's
        // end the handler's Receive finds nothing (10035, or 0 at the end of
        // the stream), which Winsock's FD_READ allows as well.
        for (int round = 1;; ++round) {
            m_filledBuffer = false;
            if (m_events & FD_READ)
                OnReceive(0);
            if (!alive.lock())
                return;
            if (round == kReadRoundsPerNotification || !m_filledBuffer || !m_readArmed || m_fd < 0
                || !(m_events & FD_READ))
                break;
            m_readArmed = false;
        }
        m_inReadHandler = false;
        UpdateNotifiers();
        return;
    }
    m_inReadHandler = false;
    UpdateNotifiers();
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        m_readArmed = true;
        UpdateNotifiers();
        return;
    }
    // End of stream or an error: the close, reported once.
    const int error = n == 0 ? 0 : WinsockErrorFromErrno(errno);
    if (m_closeReported)
        return;
    m_closeReported = true;
    if (m_events & FD_CLOSE)
        OnClose(error);
    if (alive.lock())
        UpdateNotifiers();
}

bool AsyncSocket::DataWaits() const
{
    int count = 0;
    return ::ioctl(m_fd, FIONREAD, &count) == 0 && count > 0;
}

void AsyncSocket::WriteReady()
{
    std::weak_ptr<bool> alive = m_alive;
    if (m_connecting) {
        int error = 0;
        socklen_t len = sizeof error;
        getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &len);
        FinishConnect(WinsockErrorFromErrno(error));
        return;
    }
    if (!FlushQueue()) {
        const int error = WSAGetLastError();
        m_queue.clear();
        m_queueHead = 0;
        m_writeWanted = false;
        UpdateNotifiers();
        if (!m_closeReported) {
            m_closeReported = true;
            if (m_events & FD_CLOSE)
                OnClose(error);
        } else if (m_events & FD_WRITE) {
            // The close was told already (the peer shut its side): the bytes
            // that now cannot go are the sender's to hear of.
            OnSend(error);
        }
        return;
    }
    if (QueuedBytes() > 0) {
        UpdateNotifiers();
        return;
    }
    const bool offer = m_writeWanted && (m_events & FD_WRITE);
    m_writeWanted = false;
    if (!offer) {
        UpdateNotifiers();
        return;
    }
    // The notifier is settled after the handler: one that sends and asks
    // for FD_WRITE again costs no notifier changes.
    OnSend(0);
    if (alive.lock())
        UpdateNotifiers();
}

void AsyncSocket::CheckConnectTimeout()
{
    if (m_connecting && m_clock.NowMs() >= m_connectDeadline)
        FinishConnect(WSAETIMEDOUT);
}

void AsyncSocket::FinishConnect(int error)
{
    std::weak_ptr<bool> alive = m_alive;
    if (m_notifiers)
        m_notifiers->m_connectTimer.stop();
    m_connecting = false;
    m_writeWanted = error == 0 && (m_events & FD_WRITE);
    m_readArmed = true;
    if (error != 0 && m_notifiers) {
        // A failed attempt offers nothing more until the owner acts.
        m_notifiers->m_read.setEnabled(false);
        m_notifiers->m_write.setEnabled(false);
        m_closeReported = true;
    } else {
        UpdateNotifiers();
    }
    if (m_events & FD_CONNECT)
        OnConnect(error);
}

bool AsyncSocket::FlushQueue()
{
    while (QueuedBytes() > 0) {
        const ssize_t n = ::send(m_fd, m_queue.data() + m_queueHead, QueuedBytes(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN)
                return true;
            Fail(errno);
            return false;
        }
        m_queueHead += static_cast<size_t>(n);
    }
    m_queue.clear();
    m_queueHead = 0;
    return true;
}

bool AsyncSocket::WaitQueueSent(uint32_t timeoutMs, const std::function<bool()>& stop)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_fd >= 0 && QueuedBytes() > 0) {
        if (!FlushQueue())
            return false;
        if (QueuedBytes() == 0)
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0 || (stop && stop()))
            return false;
        WaitWritable(uint32_t(std::min<int64_t>(left, 20)));
    }
    return QueuedBytes() == 0;
}

bool AsyncSocket::WaitWritable(uint32_t timeoutMs)
{
    if (m_fd < 0)
        return false;
    pollfd writable {m_fd, POLLOUT, 0};
    int n;
    do
        n = ::poll(&writable, 1, int(timeoutMs));
    while (n < 0 && errno == EINTR);
    return n > 0 && (writable.revents & POLLOUT) != 0;
}

std::optional<int> AsyncSocket::BeginReceive(int len)
{
    if (m_fd < 0) {
        WSASetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    if (len <= 0)
        return 0;
    if (!m_readArmed) {
        m_readArmed = true;
        UpdateNotifiers();
    }
    return std::nullopt;
}

int AsyncSocket::Receive(void* buffer, int len, int flags)
{
    if (const std::optional<int> done = BeginReceive(len))
        return *done;
    for (;;) {
        const ssize_t n = ::recv(m_fd, buffer, static_cast<size_t>(len), flags | MSG_DONTWAIT);
        if (n >= 0) {
            m_filledBuffer = n == len && !(flags & MSG_PEEK);
            return static_cast<int>(n);
        }
        if (errno != EINTR) {
            Fail(errno);
            return SOCKET_ERROR;
        }
    }
}

int AsyncSocket::Send(const void* buffer, int len, int flags)
{
    if (m_fd < 0) {
        WSASetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    if (len <= 0)
        return 0;
    const char* bytes = static_cast<const char*>(buffer);
    size_t sent = 0;
    if (QueuedBytes() == 0) {
        for (;;) {
            const ssize_t n = ::send(m_fd, bytes, static_cast<size_t>(len), flags | MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                sent = static_cast<size_t>(n);
                break;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN)
                break;
            Fail(errno);
            return SOCKET_ERROR;
        }
    }
    const size_t rest = static_cast<size_t>(len) - sent;
    const size_t room = kSendQueueCap > QueuedBytes() ? kSendQueueCap - QueuedBytes() : 0;
    const size_t queued = std::min(rest, room);
    if (queued > 0) {
        if (m_queueHead > 0 && m_queueHead >= m_queue.size() / 2) {
            m_queue.erase(0, m_queueHead);
            m_queueHead = 0;
        }
        m_queue.append(bytes + sent, queued);
        UpdateNotifiers();
    }
    const size_t accepted = sent + queued;
    if (accepted == 0) {
        WSASetLastError(WSAENOBUFS);
        return SOCKET_ERROR;
    }
    return static_cast<int>(accepted);
}

int64_t AsyncSocket::SendFile(int fileFd, int64_t& offset, int64_t count)
{
    if (m_fd < 0) {
        WSASetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    if (QueuedBytes() > 0) {
        WSASetLastError(WSAEWOULDBLOCK);
        return SOCKET_ERROR;
    }
    off_t position = offset;
    for (;;) {
        const ssize_t n = ::sendfile(m_fd, fileFd, &position, static_cast<size_t>(std::max<int64_t>(count, 0)));
        if (n >= 0) {
            offset = position;
            return n;
        }
        if (errno != EINTR) {
            Fail(errno);
            return SOCKET_ERROR;
        }
    }
}

int AsyncSocket::SendTo(const void* buffer, int len, uint16_t port, const std::string& host)
{
    in_addr ip {};
    if (m_fd < 0 || !ResolveIpv4(host, ip)) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    sockaddr_in remote {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr = ip;
    const ssize_t n = ::sendto(m_fd, buffer, static_cast<size_t>(std::max(len, 0)), MSG_NOSIGNAL | MSG_DONTWAIT,
        reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    if (n < 0) {
        Fail(errno);
        return SOCKET_ERROR;
    }
    return static_cast<int>(n);
}

int AsyncSocket::ReceiveFrom(void* buffer, int len, std::string& host, uint16_t& port, int flags)
{
    if (const std::optional<int> done = BeginReceive(len))
        return *done;
    sockaddr_in remote {};
    socklen_t addressLen = sizeof remote;
    const ssize_t n = ::recvfrom(m_fd, buffer, static_cast<size_t>(len), flags | MSG_DONTWAIT,
        reinterpret_cast<sockaddr*>(&remote), &addressLen);
    if (n < 0) {
        Fail(errno);
        return SOCKET_ERROR;
    }
    host = AddressText(remote);
    port = ntohs(remote.sin_port);
    return static_cast<int>(n);
}

bool AsyncSocket::ShutDown(int how)
{
    if (m_fd < 0) {
        WSASetLastError(WSAENOTSOCK);
        return false;
    }
    if (how != 0)
        FlushQueue();
    const int mode = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
    if (::shutdown(m_fd, mode) != 0) {
        Fail(errno);
        return false;
    }
    return true;
}

bool AsyncSocket::SetSockOpt(int level, int name, const void* value, socklen_t len)
{
    if (m_fd < 0 || setsockopt(m_fd, level, name, value, len) != 0) {
        Fail(m_fd < 0 ? EBADF : errno);
        return false;
    }
    return true;
}

bool AsyncSocket::SetKeepAlive(bool on)
{
    const int value = on ? 1 : 0;
    return SetSockOpt(SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value);
}

bool AsyncSocket::SetDontLinger(bool on)
{
    linger value {};
    value.l_onoff = on ? 0 : 1;
    value.l_linger = 0;
    return SetSockOpt(SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

bool AsyncSocket::IOCtlReadable(unsigned long& count)
{
    int value = 0;
    if (m_fd < 0 || ::ioctl(m_fd, FIONREAD, &value) != 0) {
        Fail(m_fd < 0 ? EBADF : errno);
        return false;
    }
    count = static_cast<unsigned long>(value);
    return true;
}

bool AsyncSocket::SocketName(NameQuery query, std::string& address, uint16_t& port) const
{
    sockaddr_in name {};
    socklen_t len = sizeof name;
    if (m_fd < 0 || query(m_fd, reinterpret_cast<sockaddr*>(&name), &len) != 0) {
        Fail(m_fd < 0 ? EBADF : errno);
        return false;
    }
    address = AddressText(name);
    port = ntohs(name.sin_port);
    return true;
}

bool AsyncSocket::GetPeerName(std::string& address, uint16_t& port) const
{
    return SocketName(::getpeername, address, port);
}

bool AsyncSocket::GetSockName(std::string& address, uint16_t& port) const
{
    return SocketName(::getsockname, address, port);
}

AsyncSocket::Poster AsyncSocket::GetPoster() const
{
    Poster poster;
    poster.m_shared = m_shared;
    return poster;
}

} // namespace zk
