#pragma once
// A DDEML-shaped conversation server on a Unix stream socket, and its client.
//
// A service named "ZorvKelm" is the socket "<data root>/ipc/dde.ZorvKelm",
// owned like a mailslot (Mailslot.h): an exclusive flock(2) on
// "dde.ZorvKelm.lock" held for the owner's life, a socket left by a dead
// owner removed, the socket 0600 in the 0700 folder (0660 and 0770 with the
// console group, ConsoleGroup.h).
//
// Each connection carries one conversation. Frames in both directions are a
// little-endian 32-bit body length (at most kDdeMaxFrameBytes) and the body.
// A request body is an operation byte and its fields; a variable field is a
// little-endian 32-bit length and its bytes, a format is a little-endian
// 32-bit number:
//   CONNECT    service, topic
//   REQUEST    item, format
//   POKE       item, format, data
//   EXECUTE    data
//   ADVSTART   item, format
//   ADVSTOP    item, format
//   DISCONNECT (no fields)
// Every operation but DISCONNECT gets one answer: a little-endian 32-bit
// result and, for a request answered with data, a field holding the data.
// docs/design/dde-protocol.md describes the protocol for clients.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace zk {

constexpr size_t kDdeMaxFrameBytes = 64 * 1024;
// Connections held at once; more are closed as soon as they are accepted.
constexpr int kDdeMaxConnections = 32;
// Answers waiting for a client that does not read; beyond this the
// connection is closed.
constexpr size_t kDdeMaxPendingOutput = 256 * 1024;

constexpr uint32_t kCfText = 1;
constexpr uint32_t kCfUnicodeText = 13;
constexpr uint32_t kDdeFack = 0x8000;

enum class DdeOp : uint8_t {
    Connect = 1,
    Request = 2,
    Poke = 3,
    Execute = 4,
    AdviseStart = 5,
    AdviseStop = 6,
    Disconnect = 7,
};

// One decoded request frame.
struct DdeFrame {
    DdeOp op = DdeOp::Disconnect;
    QByteArray service; // CONNECT
    QByteArray topic; // CONNECT
    QByteArray item; // REQUEST, POKE, ADVSTART, ADVSTOP
    uint32_t format = 0; // the same
    QByteArray data; // POKE, EXECUTE
};

enum class DdeParse {
    NeedMore, // not a whole frame yet
    Frame, // one frame decoded; `consumed` bytes belong to it
    Bad, // oversize length, a field beyond its frame, an unknown operation,
         // bytes left over after the last field
};

// Decodes the frame at the start of `bytes`. Pure.
DdeParse ParseDdeFrame(const char* bytes, size_t size, DdeFrame* frame, size_t* consumed);

// The frame of `frame`, as a client sends it.
QByteArray EncodeDdeFrame(const DdeFrame& frame);

// What a transaction is, as the callback sees it.
struct DdeTransaction {
    DdeOp op = DdeOp::Connect; // Connect, Request, Poke, Execute, AdviseStart, AdviseStop
    QByteArray topic;
    QByteArray item;
    uint32_t format = 0;
    QByteArray data;
};

// The callback's answer: its result, and for a request its data (none: no
// answer).
struct DdeReply {
    uint32_t result = 0;
    std::optional<QByteArray> data;
};

using DdeCallbackFn = std::function<DdeReply(const DdeTransaction&)>;

// The path of the service's socket under the current data root; empty for a
// name that cannot be a file name (see IpcBaseName).
QString DdeSocketPath(const QString& service);

// The owner's server. It runs on the thread that called Register (normally
// the GUI thread) through Qt socket notifiers, so that thread needs an event
// loop; the callback runs there, between events. Nothing in it blocks on a
// client: sockets are non-blocking, input and output per connection are
// capped, and a connection that breaks the protocol is closed alone.
class DdeServer {
public:
    DdeServer();
    ~DdeServer();
    DdeServer(const DdeServer&) = delete;
    DdeServer& operator=(const DdeServer&) = delete;

    // Takes ownership of the service's socket and starts serving. False with
    // errorText when another live process owns it or a step failed.
    bool Register(const QString& service, DdeCallbackFn callback);
    // Closes every connection, removes the socket and gives up the
    // ownership. Also done by the destructor.
    void Unregister();

    bool IsRegistered() const;
    int ConnectionCount() const;
    QString errorText() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// A blocking client of one conversation, for tools and tests. Each call
// waits at most `timeoutMs` for its answer.
class DdeClient {
public:
    DdeClient() = default;
    ~DdeClient();
    DdeClient(const DdeClient&) = delete;
    DdeClient& operator=(const DdeClient&) = delete;

    // Opens the service's socket and starts the conversation on `topic`.
    // False when there is no server or it refused the conversation.
    bool Connect(const QString& service, const QByteArray& topic, int timeoutMs = 10000);
    // The callback's answer; none when the server gave no data or the
    // connection failed.
    std::optional<QByteArray> Request(
        const QByteArray& item, uint32_t format = kCfText, int timeoutMs = 10000);
    // The callback's result; none when the connection failed.
    std::optional<uint32_t> Poke(const QByteArray& item, uint32_t format, const QByteArray& data,
        int timeoutMs = 10000);
    std::optional<uint32_t> Execute(const QByteArray& data, int timeoutMs = 10000);
    std::optional<uint32_t> Advise(
        bool start, const QByteArray& item, uint32_t format, int timeoutMs = 10000);
    void Disconnect();

    // Sends raw bytes (tests of broken frames). False when the send failed.
    bool SendRaw(const QByteArray& bytes);
    // One answer frame (result and data), none on time-out or a closed
    // connection.
    std::optional<DdeReply> ReadReply(int timeoutMs);
    int socketDescriptor() const { return m_fd; }

private:
    std::optional<DdeReply> Transact(const DdeFrame& frame, int timeoutMs);
    int m_fd = -1;
};

} // namespace zk
