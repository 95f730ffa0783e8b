#pragma once
// Named pipes: an outbound byte stream from one server to one client at a
// time. The pipe "\\.\pipe\ZorvStats" (or "ZorvStats"; names ignore case) is
// the Unix stream socket "<data root>/ipc/pipe.zorvstats", in the folder of
// the mailslots and with their modes (folder 0700, socket 0600 whatever the
// umask). Creating a pipe replaces whatever socket is left under its name;
// closing the server removes the name when it is still its own. Only the
// instance that owns the command mailslot creates pipes, so two live servers
// of one name do not meet.
//
// Threading: each object is used by one thread at a time; the objects have no
// locks of their own. Descriptors are close-on-exec.

#include "platform/clock/Clock.h"

#include <QByteArray>
#include <QString>

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace zk {

// The socket of a pipe name under the current data root; empty when the name
// is not valid (empty, longer than 64 bytes in UTF-8, or holding "/", "\" or
// NUL after the optional "\\.\pipe\" prefix).
QString NamedPipeSocketPath(const QString& name);

// The server's end. Move-only; destruction closes it.
class NamedPipeServer {
public:
    NamedPipeServer() = default;
    ~NamedPipeServer();
    NamedPipeServer(NamedPipeServer&& other) noexcept;
    NamedPipeServer& operator=(NamedPipeServer&& other) noexcept;
    NamedPipeServer(const NamedPipeServer&) = delete;
    NamedPipeServer& operator=(const NamedPipeServer&) = delete;

    // Binds the pipe's socket (creating the ipc folder when missing) and
    // listens for one client. False with errno when it cannot.
    bool Create(const QString& name);
    bool isOpen() const { return m_listener >= 0; }

    // Waits at most timeoutMs for the client (ConnectNamedPipe). True once one
    // is connected; false with errno ETIMEDOUT when none came, ECANCELED soon
    // after another thread sets `cancel`. Later clients are not accepted
    // while one is connected.
    bool Accept(int timeoutMs, const std::atomic<bool>* cancel = nullptr);
    bool HasClient() const { return m_client >= 0; }

    // Writes all of `data` to the client, waiting for room as the client
    // reads. Gives up (false, errno ETIMEDOUT) when the client takes nothing
    // for stallTimeoutMs, (false, errno EPIPE) when it has gone, and (false,
    // ECANCELED) soon after another thread sets `cancel`.
    bool Write(const void* data, size_t size, int stallTimeoutMs,
        const std::atomic<bool>* cancel = nullptr);
    bool Write(
        const QByteArray& data, int stallTimeoutMs, const std::atomic<bool>* cancel = nullptr)
    {
        return Write(data.constData(), size_t(data.size()), stallTimeoutMs, cancel);
    }
    // What the client has not read yet (SIOCOUTQ): the kernel's buffers that
    // hold it, so at least the unread bytes and 0 once all is read; -1
    // without a client.
    int QueuedBytes() const;

    // The send queue: Queue appends a block (taking it over, no copy) and
    // Pump writes what the socket takes, going on as the client reads for at
    // most waitMs (0: no waiting) while anything is queued. Pump is false
    // (errno EPIPE or the send error) once the client has gone. Backlog is what the
    // client has not read yet: the queued bytes plus SIOCOUTQ, so a caller
    // can bound it well above the socket's own buffer.
    void Queue(QByteArray block);
    bool Pump(int waitMs = 0);
    size_t Backlog() const;
    // Whether the client has closed its end or the connection broke.
    bool ClientClosed() const;
    // Accepts and closes at once every client waiting for the pipe while
    // one is served.
    void RefuseWaiting();

    // Ends the client's connection; what it has not read yet stays readable
    // for it, then it reads the end of the stream (DisconnectNamedPipe).
    // Drops the send queue.
    void Disconnect();
    // Disconnects, stops listening and removes the name.
    void Close();

private:
    bool PumpNow();

    int m_dir = -1;
    int m_listener = -1;
    int m_client = -1;
    pid_t m_ownerPid = -1;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    QByteArray m_socketName;
    std::deque<QByteArray> m_queue;
    size_t m_queueHead = 0; // bytes of the first block already sent
    size_t m_queuedBytes = 0;
};

// The client's end, for the console and tests. Move-only.
class NamedPipeClient {
public:
    static constexpr int kConnectAttempts = 50;
    static constexpr uint32_t kConnectStepMs = 100;

    NamedPipeClient() = default;
    ~NamedPipeClient();
    NamedPipeClient(NamedPipeClient&& other) noexcept;
    NamedPipeClient& operator=(NamedPipeClient&& other) noexcept;
    NamedPipeClient(const NamedPipeClient&) = delete;
    NamedPipeClient& operator=(const NamedPipeClient&) = delete;

    // Connects to the pipe, trying `attempts` times with a sleep of `stepMs`
    // on `clock` after each failed try. False with errno when it never could.
    bool Connect(const QString& name, Clock& clock = SystemClock(), int attempts = kConnectAttempts,
        uint32_t stepMs = kConnectStepMs);
    bool isOpen() const { return m_socket >= 0; }

    // Bytes that can be read now (FIONREAD); -1 when not connected.
    int Available() const;
    // Reads up to `size` bytes, waiting for at least one. 0 at the end of the
    // stream, -1 with errno on failure.
    ssize_t Read(void* buffer, size_t size);
    // Reads up to `size` bytes, waiting at most timeoutMs for one. -1 with
    // errno ETIMEDOUT when none came.
    ssize_t ReadWithin(void* buffer, size_t size, int timeoutMs);
    // Reads everything up to the end of the stream.
    QByteArray ReadAll();
    void Close();

private:
    int m_socket = -1;
};

} // namespace zk
