#pragma once
// An asynchronous socket with the notification rules of the Windows class the
// program was written against, on a non-blocking POSIX socket watched by Qt
// socket notifiers. The thread that creates (or attaches) the socket owns it:
// every call and every notification runs there, and that thread runs a Qt
// event loop. Other threads reach it only through a Poster, which queues a call
// to the owner and drops it once the socket is closed.
//
// Notification rules:
// - FD_READ: OnReceive is offered while unread data waits, but only after a
//   Receive with room > 0 re-armed it; a handler that reads nothing gets no
//   further OnReceive until it reads (no spin). AsyncSelect re-arms. A
//   handler whose Receive filled its whole buffer is offered again at once
//   (a few rounds per wake-up), so that offer may find nothing left (10035).
// - FD_WRITE: one OnSend after a connect, and one per AsyncSelect that asks for
//   it, once the socket can send and the queue of refused bytes is flushed.
// - FD_CLOSE: one OnClose(0) after an orderly close, once the data before it
//   was read; OnClose(10054) at once on a reset. Queued bytes that fail to
//   go after the close was reported are told through OnSend(error).
// - FD_CONNECT: OnConnect(error) exactly once per Connect; a connect still
//   pending after kConnectTimeoutMs of the socket's clock reports 10060.
// - FD_ACCEPT: OnAccept once, re-armed by AcceptDescriptor.
// Send never loses bytes: what the kernel refuses is queued in order (at most
// kSendQueueCap bytes) and flushed when the socket is writable.
//
// Errors are reported as the Winsock numbers through GetLastError, which is
// per thread as Winsock's is.

#include "platform/clock/Clock.h"

#include <QString>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zk {

// Winsock error numbers the program logs.
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAHOST_NOT_FOUND = 11001;

// Event mask bits of AsyncSelect.
inline constexpr long FD_READ = 0x01;
inline constexpr long FD_WRITE = 0x02;
inline constexpr long FD_OOB = 0x04;
inline constexpr long FD_ACCEPT = 0x08;
inline constexpr long FD_CONNECT = 0x10;
inline constexpr long FD_CLOSE = 0x20;
inline constexpr long FD_ALL_EVENTS = 0x3F;

inline constexpr int SOCKET_ERROR = -1;

// The Winsock number for an errno value (unknown values pass through as
// 10000 + errno, so they stay distinguishable in a log).
int WinsockErrorFromErrno(int err);
// A few words a user understands for a connection's socket error ("connection
// refused"); empty for errors without them.
const char* SocketErrorWords(int error);
// What a user reads when a connection to host:port fails or breaks:
// "Cannot connect to 192.0.2.10:80: connection refused",
// "Connection to 192.0.2.10:80 lost: connection reset". An error without
// words gives its number ("... (socket error 10050)"), error 0 no reason; an
// empty host says no address is set, port 0 leaves the port out.
QString ConnectFailedText(const QString& host, int port, int error);
QString ConnectionLostText(const QString& host, int port, int error);
// The calling thread's last socket error (Winsock number).
int WSAGetLastError();
void WSASetLastError(int error);

class AsyncSocket {
public:
    static constexpr uint32_t kConnectTimeoutMs = 21000;
    static constexpr size_t kSendQueueCap = 1u << 20;

    // Hands calls from other threads to the owning thread. Copyable; safe to
    // keep after the socket is gone (posts are then dropped).
    class Poster {
    public:
        Poster() = default;
        // Queues fn to run on the owner thread while the socket is open.
        // Returns false when the socket is already closed.
        bool Post(std::function<void()> fn) const;

    private:
        friend class AsyncSocket;
        struct Shared;
        std::shared_ptr<Shared> m_shared;
    };

    explicit AsyncSocket(Clock& clock = SystemClock());
    virtual ~AsyncSocket();
    AsyncSocket(const AsyncSocket&) = delete;
    AsyncSocket& operator=(const AsyncSocket&) = delete;

    // Creates a socket (SOCK_STREAM or SOCK_DGRAM), binds it to `port` on
    // `address` (every interface when empty) and selects `events`.
    // SO_REUSEADDR is set on stream sockets that bind a port.
    bool Create(uint16_t port = 0, int type = SOCK_STREAM, long events = FD_ALL_EVENTS,
        const std::string& address = {});
    // Takes over a connected descriptor (made non-blocking here).
    bool Attach(int fd, long events = FD_ALL_EVENTS);
    // Gives the descriptor up without closing it; no notification follows.
    int Detach();
    int Handle() const { return m_fd; }

    // The system's largest backlog by default: a burst of clients (a page of
    // camera tiles reconnecting) must not overflow the listen queue.
    bool Listen(int backlog = SOMAXCONN);
    // Accepts one pending connection as a bare descriptor (non-blocking,
    // close on exec), for the thread that will Attach it; -1 with the error
    // set when there is none. Re-arms OnAccept.
    int AcceptDescriptor(sockaddr_in* peer = nullptr);
    // IPv4 only; the name is resolved here. Returns false with 10035 while
    // the connect is in progress (OnConnect follows), 10022 for a name that
    // does not resolve.
    bool Connect(const std::string& host, uint16_t port);
    // The host and port the last Connect was given (what an error names).
    QString PeerHost() const { return QString::fromStdString(m_peerHost); }
    uint16_t PeerPort() const { return m_peerPort; }

    // Replaces the event mask (0 stops all notifications).
    bool AsyncSelect(long events = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE);

    // Bytes read; 0 on orderly close; SOCKET_ERROR (10035 when nothing waits).
    // flags may hold MSG_PEEK. len 0 reads nothing and does not re-arm.
    int Receive(void* buffer, int len, int flags = 0);
    // Accepts every byte it can (queueing what the kernel refuses) and returns
    // their number; SOCKET_ERROR with 10055 when the queue is full.
    int Send(const void* buffer, int len, int flags = 0);
    // Sends up to `count` bytes of the open file `fileFd` from `offset` (which
    // advances) without copying them through user space; only while nothing
    // waits in the queue. Bytes sent, 0 at the file's end, or SOCKET_ERROR
    // (10035 while the socket or the queue is full).
    int64_t SendFile(int fileFd, int64_t& offset, int64_t count);
    int SendTo(const void* buffer, int len, uint16_t port, const std::string& host);
    int ReceiveFrom(void* buffer, int len, std::string& host, uint16_t& port, int flags = 0);

    // how: 0 receive, 1 send, 2 both.
    bool ShutDown(int how = 1);
    // Idempotent; nothing is delivered after it.
    void Close();

    bool SetKeepAlive(bool on);
    // SO_DONTLINGER: with `on`, closing does not linger (SO_LINGER off).
    bool SetDontLinger(bool on);
    bool SetSockOpt(int level, int name, const void* value, socklen_t len);
    // FIONREAD: bytes (or, for a datagram socket, the next datagram's size)
    // waiting to be read.
    bool IOCtlReadable(unsigned long& count);
    bool GetPeerName(std::string& address, uint16_t& port) const;
    bool GetSockName(std::string& address, uint16_t& port) const;
    // Bytes accepted by Send that wait for the kernel.
    size_t QueuedBytes() const { return m_queue.size() - m_queueHead; }
    // Blocks the owner thread until the queued bytes are handed to the
    // kernel, at most `timeoutMs` of real time; `stop` (looked at every
    // 20 ms) ends the wait early. True when nothing is left queued.
    bool WaitQueueSent(uint32_t timeoutMs, const std::function<bool()>& stop = {});
    // Blocks the owner thread until the socket can send, at most `timeoutMs`
    // of real time (no notification is delivered meanwhile). True when it can.
    bool WaitWritable(uint32_t timeoutMs);

    // A handle other threads use to run calls on the owner.
    Poster GetPoster() const;

protected:
    virtual void OnReceive(int /*error*/) { }
    virtual void OnSend(int /*error*/) { }
    virtual void OnClose(int /*error*/) { }
    virtual void OnConnect(int /*error*/) { }
    virtual void OnAccept(int /*error*/) { }

private:
    class Notifiers;
    friend class Notifiers;

    bool SetUp(int fd, long events);
    void UpdateNotifiers();
    // The checks every receive starts with: a value when the call ends there.
    std::optional<int> BeginReceive(int len);
    void ReadReady();
    // Unread bytes wait on the stream (FIONREAD).
    bool DataWaits() const;
    void WriteReady();
    void CheckConnectTimeout();
    void FinishConnect(int error);
    bool FlushQueue();
    void Fail(int err) const;
    // The address and port getpeername or getsockname gives.
    using NameQuery = int (*)(int, sockaddr*, socklen_t*);
    bool SocketName(NameQuery query, std::string& address, uint16_t& port) const;

    Clock& m_clock;
    int m_fd = -1;
    int m_type = SOCK_STREAM;
    long m_events = 0;
    bool m_listening = false;
    bool m_readArmed = true;
    bool m_inReadHandler = false;
    // The last Receive filled the whole buffer it was given.
    bool m_filledBuffer = false;
    bool m_acceptArmed = true;
    bool m_writeWanted = false;
    bool m_connecting = false;
    bool m_closeReported = false;
    uint64_t m_connectDeadline = 0;
    std::string m_queue;
    std::string m_peerHost;
    uint16_t m_peerPort = 0;
    size_t m_queueHead = 0;
    Notifiers* m_notifiers = nullptr;
    std::shared_ptr<Poster::Shared> m_shared;
    // Guards against use of `this` after a handler deleted the socket.
    std::shared_ptr<bool> m_alive;
};

} // namespace zk
