/*
 * Carries DDE transactions over a Unix stream socket as length-prefixed frames, with a server
 * driven by Qt socket notifiers and a client that waits for each reply up to a deadline. On the
 * server, bytes gather in a connection's input, ParseDdeFrame cuts frames from it, the callback
 * answers, and the answer leaves through the connection's output. Replies carry no identifier, so
 * they match requests by order alone. A file lock beside the socket decides which process serves a
 * name. The callback may unregister the server, so connections are found again by descriptor after
 * it returns.
 */
#include "platform/ipc/DdeServer.h"

#include "platform/fd/UniqueFd.h"
#include "platform/ipc/ConsoleGroup.h"
#include "platform/ipc/IpcFolder.h"
#include "platform/paths/Paths.h"

#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zk {

namespace {

// The socket keeps the service name's case ("dde.ZorvKelm"); clients name
// the service as it is registered.
std::optional<QString> BaseName(const QString& service)
{
    // IpcBaseName serves here as a validity check; its result is dropped because the name it gives
    // need not keep the case.
    if (!IpcBaseName(service, QString()))
        return std::nullopt;
    return service;
}

QByteArray SocketFileName(const QString& base)
{
    return "dde." + QFile::encodeName(base);
}

// Little-endian whatever the host's byte order, and p needs no alignment. The bytes 10 01 00 00
// (hex) give 0x110, which is 272. Going through unsigned char keeps bytes from 0x80 up from being
// sign-extended.
uint32_t ReadU32(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

void AppendU32(QByteArray& out, uint32_t v)
{
    const char b[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF),
        char((v >> 24) & 0xFF)};
    out.append(b, 4);
}

void AppendField(QByteArray& out, const QByteArray& field)
{
    AppendU32(out, uint32_t(field.size()));
    out.append(field);
}

// Reads the fields of one frame body in turn.
class BodyReader {
public:
    BodyReader(const char* p, size_t size)
        : m_p(p)
        , m_left(size)
    {
    }
    bool Field(QByteArray* out)
    {
        uint32_t len = 0;
        // The length comes from the peer, so it is compared with what is left before the pointer
        // moves. With 3 bytes left, a field claiming 4 fails.
        if (!Number(&len) || len > m_left)
            return false;
        *out = QByteArray(m_p, qsizetype(len));
        m_p += len;
        m_left -= len;
        return true;
    }
    bool Number(uint32_t* out)
    {
        if (m_left < 4)
            return false;
        *out = ReadU32(m_p);
        m_p += 4;
        m_left -= 4;
        return true;
    }
    bool AtEnd() const { return m_left == 0; }

private:
    const char* m_p;
    size_t m_left;
};

bool SetNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

} // namespace

// Looks at the front of the buffer without changing it; the caller removes `consumed` bytes. The
// length counts the operation byte and the fields but not its own four bytes. An Execute with the
// data "ab" has length 1 + 4 + 2 = 7 and consumes 11 bytes. `frame` and `consumed` are written
// only when a whole valid frame is found, and either may be null.
DdeParse ParseDdeFrame(const char* bytes, size_t size, DdeFrame* frame, size_t* consumed)
{
    if (size < 4)
        return DdeParse::NeedMore;
    const uint32_t length = ReadU32(bytes);
    // Zero leaves no room for the operation byte, and would make length - 1 below wrap around. An
    // oversized length is rejected at once, rather than answered with NeedMore, so that the caller
    // does not go on buffering for it.
    if (length == 0 || length > kDdeMaxFrameBytes)
        return DdeParse::Bad;
    if (size - 4 < length)
        return DdeParse::NeedMore;
    BodyReader body(bytes + 5, length - 1);
    DdeFrame f;
    const auto op = static_cast<uint8_t>(bytes[4]);
    bool ok = false;
    switch (op) {
    case uint8_t(DdeOp::Connect):
        ok = body.Field(&f.service) && body.Field(&f.topic);
        break;
    case uint8_t(DdeOp::Request):
    case uint8_t(DdeOp::AdviseStart):
    case uint8_t(DdeOp::AdviseStop):
        ok = body.Field(&f.item) && body.Number(&f.format);
        break;
    case uint8_t(DdeOp::Poke):
        ok = body.Field(&f.item) && body.Number(&f.format) && body.Field(&f.data);
        break;
    case uint8_t(DdeOp::Execute):
        ok = body.Field(&f.data);
        break;
    case uint8_t(DdeOp::Disconnect):
        ok = true;
        break;
    default:
        return DdeParse::Bad;
    }
    // Bytes left over after the expected fields make the frame bad too, so both ends must agree on
    // the exact layout of each operation.
    if (!ok || !body.AtEnd())
        return DdeParse::Bad;
    f.op = static_cast<DdeOp>(op);
    if (frame)
        *frame = std::move(f);
    if (consumed)
        *consumed = 4 + size_t(length);
    return DdeParse::Frame;
}

// The field order must mirror the switch in ParseDdeFrame. A Request for the item "AB" has a body
// of 1 + 4 + 2 + 4 = 11 bytes and goes out as 15, starting 0B 00 00 00.
QByteArray EncodeDdeFrame(const DdeFrame& frame)
{
    QByteArray body;
    body.append(char(frame.op));
    switch (frame.op) {
    case DdeOp::Connect:
        AppendField(body, frame.service);
        AppendField(body, frame.topic);
        break;
    case DdeOp::Request:
    case DdeOp::AdviseStart:
    case DdeOp::AdviseStop:
        AppendField(body, frame.item);
        AppendU32(body, frame.format);
        break;
    case DdeOp::Poke:
        AppendField(body, frame.item);
        AppendU32(body, frame.format);
        AppendField(body, frame.data);
        break;
    case DdeOp::Execute:
        AppendField(body, frame.data);
        break;
    case DdeOp::Disconnect:
        break;
    }
    QByteArray out;
    AppendU32(out, uint32_t(body.size()));
    out.append(body);
    return out;
}

QString DdeSocketPath(const QString& service)
{
    const std::optional<QString> base = BaseName(service);
    if (!base)
        return {};
    return JoinPath(IpcFolder(), QFile::decodeName(SocketFileName(*base)));
}

// ---- server ----

struct DdeServer::Impl {
    // One accepted client. `input` holds received bytes not yet cut into frames, `output` answers
    // the socket has not yet taken. `topic` is the one given in the accepted CONNECT and is passed
    // along with each later transaction.
    struct Connection {
        UniqueFd fd;
        std::unique_ptr<QSocketNotifier> readNotifier;
        std::unique_ptr<QSocketNotifier> writeNotifier;
        QByteArray input;
        QByteArray output;
        bool connected = false; // CONNECT accepted
        QByteArray topic;
    };

    QString service;
    DdeCallbackFn callback;
    UniqueFd dir;
    UniqueFd lock;
    UniqueFd listener;
    QByteArray socketName;
    // The process that registered. After a fork the child holds copies of these descriptors, and
    // this tells it apart from the owner when the files are to be removed.
    pid_t ownerPid = -1;
    std::unique_ptr<QSocketNotifier> acceptNotifier;
    std::map<int, std::unique_ptr<Connection>> connections;
    QString errorText;
    // Depth of the notifier handlers running: a notifier is deleted later
    // while one of them may be the one signalling.
    int handlerDepth = 0;

    // Counts a handler in for as long as it runs. The destructor writes to the Impl, so a callback
    // may unregister the server but must not destroy it while a handler is still on the stack.
    struct HandlerScope {
        explicit HandlerScope(Impl& impl)
            : m(impl)
        {
            ++m.handlerDepth;
        }
        ~HandlerScope() { --m.handlerDepth; }
        Impl& m;
    };

    // Disabling comes first, so a notifier waiting for deleteLater raises no more events for a
    // descriptor that is about to go.
    void DeleteNotifier(std::unique_ptr<QSocketNotifier>& notifier)
    {
        if (!notifier)
            return;
        notifier->setEnabled(false);
        if (handlerDepth > 0)
            notifier.release()->deleteLater();
        else
            notifier.reset();
    }

    // Undoes a partly finished Register and returns false so that callers can return it directly.
    // `err` is passed by value, so the closing below cannot change the error reported. The lock
    // file itself stays in the folder.
    bool Fail(int err, const QString& what)
    {
        errorText = QStringLiteral("%1 (%2)").arg(QString::fromLocal8Bit(::strerror(err)), what);
        lock.reset();
        dir.reset();
        listener.reset();
        return false;
    }

    void OnAccept()
    {
        HandlerScope scope(*this);
        for (;;) {
            if (!listener)
                return;
            const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR)
                    continue;
                return; // EAGAIN, or a client gone before it was taken
            }
            // A client over the limit is accepted and closed at once. Left in the backlog, it
            // would keep the listener readable and the accept notifier firing.
            if (int(connections.size()) >= kDdeMaxConnections) {
                ::close(fd);
                continue;
            }
            auto c = std::make_unique<Connection>();
            c->fd = UniqueFd(fd);
            c->readNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
            // The handlers capture the descriptor and not the Connection, so a late event finds no
            // entry in the map instead of a dangling pointer.
            QObject::connect(c->readNotifier.get(), &QSocketNotifier::activated,
                [this, fd] { OnReadable(fd); });
            c->writeNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
            c->writeNotifier->setEnabled(false);
            QObject::connect(c->writeNotifier.get(), &QSocketNotifier::activated,
                [this, fd] { OnWritable(fd); });
            connections.emplace(fd, std::move(c));
        }
    }

    // Does nothing for a descriptor no longer in the map, so callers need not know whether the
    // callback has already dropped it. The notifiers go before the entry that owns the descriptor.
    void Drop(int fd)
    {
        auto it = connections.find(fd);
        if (it == connections.end())
            return;
        DeleteNotifier(it->second->readNotifier);
        DeleteNotifier(it->second->writeNotifier);
        connections.erase(it);
    }

    void OnReadable(int fd)
    {
        HandlerScope scope(*this);
        auto it = connections.find(fd);
        if (it == connections.end())
            return;
        Connection& c = *it->second;
        char buffer[16384];
        bool closed = false;
        // Read at most one frame's worth per event, so one client cannot keep
        // the thread from its other events.
        size_t budget = kDdeMaxFrameBytes + 4;
        while (budget > 0) {
            const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, budget), MSG_DONTWAIT);
            if (n > 0) {
                c.input.append(buffer, qsizetype(n));
                budget -= size_t(n);
                if (size_t(c.input.size()) > 2 * (kDdeMaxFrameBytes + 4))
                    break;
                continue;
            }
            // End of stream does not discard what came before it: whole frames already received
            // still run in ProcessInput below, and the connection is dropped afterwards.
            if (n == 0) {
                closed = true;
                break;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                closed = true;
            break;
        }
        // The connection's buffer may be gone: the callback may have
        // unregistered the server.
        if (!ProcessInput(fd) || closed)
            Drop(fd);
    }

    // Runs every whole frame in the connection's input; false when the
    // connection is to be closed.
    bool ProcessInput(int fd)
    {
        for (;;) {
            auto it = connections.find(fd);
            if (it == connections.end())
                return true; // dropped while the callback ran
            Connection& c = *it->second;
            DdeFrame frame;
            size_t used = 0;
            const DdeParse parsed
                = ParseDdeFrame(c.input.constData(), size_t(c.input.size()), &frame, &used);
            if (parsed == DdeParse::NeedMore)
                return true;
            if (parsed == DdeParse::Bad)
                return false;
            // The frame leaves the buffer before it runs, because the callback may drop the
            // connection, and because a callback that runs an event loop could otherwise see the
            // same frame executed twice.
            c.input.remove(0, qsizetype(used));
            if (frame.op == DdeOp::Disconnect)
                return false;
            if (!Run(fd, frame))
                return false;
        }
    }

    // Runs one transaction and queues its answer; false when the connection
    // is to be closed. The callback may unregister the server: nothing of
    // the connection is touched after it without finding it again.
    bool Run(int fd, const DdeFrame& frame)
    {
        Connection* c = connections.at(fd).get();
        DdeTransaction t;
        t.op = frame.op;
        DdeReply reply;
        // CONNECT reaches the callback when the service name matches, ignoring case; otherwise the
        // default reply stands. A zero result leaves the connection open but unconnected, and this
        // also holds for a second CONNECT on a connection that was already accepted.
        if (frame.op == DdeOp::Connect) {
            if (QString::fromUtf8(frame.service).compare(service, Qt::CaseInsensitive) == 0) {
                t.topic = frame.topic;
                reply = Call(t);
                reply.data.reset();
            }
            if (!(c = Find(fd)))
                return true;
            c->connected = reply.result != 0;
            c->topic = c->connected ? frame.topic : QByteArray();
        } else if (c->connected) {
            t.topic = c->topic;
            t.item = frame.item;
            t.format = frame.format;
            t.data = frame.data;
            reply = Call(t);
            // Data is meaningful in answer to a Request alone; for the other operations whatever
            // the callback put there is not sent.
            if (frame.op != DdeOp::Request)
                reply.data.reset();
            if (!Find(fd))
                return true;
        }
        return Queue(fd, reply);
    }

    Connection* Find(int fd)
    {
        auto it = connections.find(fd);
        return it == connections.end() ? nullptr : it->second.get();
    }

    DdeReply Call(const DdeTransaction& t)
    {
        // A copy: the callback may unregister the server and drop its own.
        const DdeCallbackFn fn = callback;
        return fn ? fn(t) : DdeReply {};
    }

    // Queues the answer and writes what the socket takes now; false when the
    // client left too much unread.
    bool Queue(int fd, const DdeReply& reply)
    {
        Connection& c = *connections.at(fd);
        QByteArray body;
        AppendU32(body, reply.result);
        // The result and the field's length take 8 bytes of the body, so longer data is cut to
        // keep the frame within the limit that ReadReply enforces.
        if (reply.data)
            AppendField(body, reply.data->left(qsizetype(kDdeMaxFrameBytes - 8)));
        AppendU32(c.output, uint32_t(body.size()));
        c.output.append(body);
        if (!Flush(c))
            return false;
        // Measured after the flush, so a large answer the socket takes at once does not count
        // against the client.
        return size_t(c.output.size()) <= kDdeMaxPendingOutput;
    }

    // Sends until the buffer is empty or the socket is full; false means the connection has
    // failed. MSG_NOSIGNAL turns a write to a departed client into an error instead of a SIGPIPE
    // that could end the process.
    bool Flush(Connection& c)
    {
        while (!c.output.isEmpty()) {
            const ssize_t n = ::send(c.fd.get(), c.output.constData(), size_t(c.output.size()),
                MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                c.output.remove(0, qsizetype(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            return false;
        }
        // A socket with room is nearly always writable, so the notifier is on just while something
        // waits; otherwise it would fire without pause.
        c.writeNotifier->setEnabled(!c.output.isEmpty());
        return true;
    }

    void OnWritable(int fd)
    {
        HandlerScope scope(*this);
        auto it = connections.find(fd);
        if (it == connections.end())
            return;
        if (!Flush(*it->second))
            Drop(fd);
    }

    // Also used when nothing is registered, where it has nothing to close. Drop erases the entry
    // it is given, which is what ends the loop.
    void CloseAll()
    {
        while (!connections.empty())
            Drop(connections.begin()->first);
        DeleteNotifier(acceptNotifier);
        if (listener) {
            // The files are removed while the lock is still held. Were it released first, a new
            // owner could create its socket and have it deleted here. A forked child skips this,
            // so it does not take the names away from its parent.
            if (ownerPid == ::getpid()) {
                ::unlinkat(dir.get(), socketName.constData(), 0);
                ::unlinkat(dir.get(), (socketName + ".lock").constData(), 0);
            }
            listener.reset();
        }
        lock.reset();
        dir.reset();
        ownerPid = -1;
    }
};

DdeServer::DdeServer()
    : m(std::make_unique<Impl>())
{
}

DdeServer::~DdeServer()
{
    Unregister();
}

// Gives up any earlier registration first, even if the new one then fails. The order is lock,
// stale socket, bind, mode and group, listen. The notifiers belong to the calling thread, whose Qt
// event loop must run for clients to be served.
bool DdeServer::Register(const QString& service, DdeCallbackFn callback)
{
    Unregister();
    m->errorText.clear();
    const std::optional<QString> base = BaseName(service);
    if (!base)
        return m->Fail(EINVAL, service);
    const QString folder = IpcFolder();
    m->dir = UniqueFd(OpenIpcFolder());
    if (!m->dir)
        return m->Fail(errno, folder);
    const int dir = m->dir.get();
    const QByteArray socketName = SocketFileName(*base);
    const QByteArray lockName = socketName + ".lock";
    const QString lockPath = JoinPath(folder, QFile::decodeName(lockName));
    const QString socketPath = JoinPath(folder, QFile::decodeName(socketName));
    const mode_t fileMode = IpcObjectMode();

    // The lock decides the owner; a lock file removed by the owner that
    // closed just now is opened again (as Mailslot::Create does).
    struct stat st { };
    for (;;) {
        m->lock = UniqueFd(::openat(
            dir, lockName.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, fileMode));
        if (!m->lock)
            return m->Fail(errno, lockPath);
        if (::fstat(m->lock.get(), &st) != 0)
            return m->Fail(errno, lockPath);
        if (!S_ISREG(st.st_mode))
            return m->Fail(EINVAL, lockPath);
        // The umask may have narrowed the mode at creation, and an existing file may carry an
        // older one, so it is set explicitly when it differs.
        if (((st.st_mode & 07777) != fileMode && ::fchmod(m->lock.get(), fileMode) != 0)
            || !ShareWithConsoleGroup(m->lock.get()))
            return m->Fail(errno, lockPath);
        while (::flock(m->lock.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR)
                continue;
            if (errno == EWOULDBLOCK) {
                // Fail is called for its cleanup; its text is then replaced by one that names the
                // real cause.
                m->Fail(EWOULDBLOCK, lockPath);
                m->errorText = QStringLiteral("Another process owns it (%1)").arg(lockPath);
                return false;
            }
            return m->Fail(errno, lockPath);
        }
        // Having the lock is not enough: the owner may have unlinked the file between openat and
        // flock, leaving us a lock on a nameless inode while another process creates and locks a
        // new file. The lock counts only if the name still leads to the same device and inode; if
        // not, the loop opens the file again.
        struct stat named { };
        if (::fstatat(dir, lockName.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                return m->Fail(errno, lockPath);
            continue;
        }
        if (named.st_dev == st.st_dev && named.st_ino == st.st_ino)
            break;
    }

    // The lock is ours, so a socket still here was left by a dead owner.
    if (::unlinkat(dir, socketName.constData(), 0) != 0 && errno != ENOENT)
        return m->Fail(errno, socketPath);
    m->listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!m->listener)
        return m->Fail(errno, socketPath);
    sockaddr_un addr;
    socklen_t addrLen = 0;
    if (!FillIpcAddress(&addr, &addrLen, QFile::encodeName(folder), dir, socketName))
        return m->Fail(ENAMETOOLONG, socketPath);
    // From here the socket file exists, but connect() is refused until listen(), which therefore
    // comes after the mode and the group are set.
    if (::bind(m->listener.get(), reinterpret_cast<const sockaddr*>(&addr), addrLen) != 0)
        return m->Fail(errno, socketPath);
    // bind() applied the umask to 0777; nobody else reaches the socket before
    // this, the folder being ours alone.
    if (::fchmodat(dir, socketName.constData(), fileMode, 0) != 0
        || !ShareWithConsoleGroupAt(dir, socketName.constData())
        || ::listen(m->listener.get(), 64) != 0) {
        // Saved before unlinkat, which may overwrite errno.
        const int err = errno;
        ::unlinkat(dir, socketName.constData(), 0);
        return m->Fail(err, socketPath);
    }

    // Set once everything that can fail has succeeded. Clients arriving before the notifier exists
    // wait in the listen backlog.
    m->service = service;
    m->callback = std::move(callback);
    m->socketName = socketName;
    m->ownerPid = ::getpid();
    m->acceptNotifier = std::make_unique<QSocketNotifier>(m->listener.get(), QSocketNotifier::Read);
    QObject::connect(m->acceptNotifier.get(), &QSocketNotifier::activated, [this] {
        m->OnAccept();
    });
    return true;
}

void DdeServer::Unregister()
{
    m->CloseAll();
    m->callback = nullptr;
}

bool DdeServer::IsRegistered() const
{
    return bool(m->listener);
}

// Includes clients that have not yet sent CONNECT or were refused, as they take up a place under
// kDdeMaxConnections too.
int DdeServer::ConnectionCount() const
{
    return int(m->connections.size());
}

QString DdeServer::errorText() const
{
    return m->errorText;
}

// ---- client ----

namespace {

using Clock = std::chrono::steady_clock;

// Rounded up, so 0.4 ms left gives 1 and not a zero that would count as expired. Never negative,
// which poll() would take as "wait forever".
int LeftMs(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// Reads exactly `size` bytes before the deadline.
bool ReadExactly(int fd, char* out, size_t size, Clock::time_point deadline)
{
    while (size > 0) {
        const ssize_t n = ::recv(fd, out, size, MSG_DONTWAIT);
        if (n > 0) {
            out += n;
            size -= size_t(n);
            continue;
        }
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        const int left = LeftMs(deadline);
        if (left == 0)
            return false;
        // The result of poll is not needed: the next recv tells data, a closed peer and an empty
        // socket apart, and the deadline is checked again after it.
        pollfd pfd {fd, POLLIN, 0};
        ::poll(&pfd, 1, left);
    }
    return true;
}

} // namespace

// Closes without a Disconnect frame; the server notices the end of the stream and drops the
// connection.
DdeClient::~DdeClient()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool DdeClient::Connect(const QString& service, const QByteArray& topic, int timeoutMs)
{
    Disconnect();
    const std::optional<QString> base = BaseName(service);
    if (!base) {
        errno = EINVAL;
        return false;
    }
    sockaddr_un addr;
    socklen_t addrLen = 0;
    UniqueFd dir;
    if (!IpcPeerAddress(&addr, &addrLen, SocketFileName(*base), &dir))
        return false;
    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock)
        return false;
    // The socket is still blocking here, so connect() waits if the server's backlog is full. It
    // becomes non-blocking afterwards, for the transfers with a deadline.
    while (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), addrLen) != 0) {
        if (errno != EINTR)
            return false;
    }
    if (!SetNonBlocking(sock.get()))
        return false;
    // Transact works on m_fd, so the descriptor is handed over before the handshake. From here a
    // failure must go through Disconnect to close it.
    m_fd = sock.release();
    DdeFrame frame;
    frame.op = DdeOp::Connect;
    frame.service = service.toUtf8();
    frame.topic = topic;
    const std::optional<DdeReply> reply = Transact(frame, timeoutMs);
    if (!reply || reply->result == 0) {
        Disconnect();
        return false;
    }
    return true;
}

std::optional<QByteArray> DdeClient::Request(const QByteArray& item, uint32_t format, int timeoutMs)
{
    DdeFrame frame;
    frame.op = DdeOp::Request;
    frame.item = item;
    frame.format = format;
    const std::optional<DdeReply> reply = Transact(frame, timeoutMs);
    // nullopt covers both a failed exchange and a reply without data. An item that exists but is
    // empty comes back as an empty array.
    return reply ? reply->data : std::nullopt;
}

std::optional<uint32_t> DdeClient::Poke(
    const QByteArray& item, uint32_t format, const QByteArray& data, int timeoutMs)
{
    DdeFrame frame;
    frame.op = DdeOp::Poke;
    frame.item = item;
    frame.format = format;
    frame.data = data;
    const std::optional<DdeReply> reply = Transact(frame, timeoutMs);
    // nullopt means no valid reply arrived; a zero is the server's own answer. Execute and Advise
    // follow the same rule.
    return reply ? std::optional<uint32_t>(reply->result) : std::nullopt;
}

std::optional<uint32_t> DdeClient::Execute(const QByteArray& data, int timeoutMs)
{
    DdeFrame frame;
    frame.op = DdeOp::Execute;
    frame.data = data;
    const std::optional<DdeReply> reply = Transact(frame, timeoutMs);
    return reply ? std::optional<uint32_t>(reply->result) : std::nullopt;
}

std::optional<uint32_t> DdeClient::Advise(
    bool start, const QByteArray& item, uint32_t format, int timeoutMs)
{
    DdeFrame frame;
    frame.op = start ? DdeOp::AdviseStart : DdeOp::AdviseStop;
    frame.item = item;
    frame.format = format;
    const std::optional<DdeReply> reply = Transact(frame, timeoutMs);
    return reply ? std::optional<uint32_t>(reply->result) : std::nullopt;
}

// The farewell is best effort and its outcome is ignored. The server sends no reply to it, so none
// is read. Calling this while disconnected does nothing.
void DdeClient::Disconnect()
{
    if (m_fd < 0)
        return;
    DdeFrame frame;
    frame.op = DdeOp::Disconnect;
    SendRaw(EncodeDdeFrame(frame));
    ::close(m_fd);
    m_fd = -1;
}

bool DdeClient::SendRaw(const QByteArray& bytes)
{
    if (m_fd < 0)
        return false;
    const char* p = bytes.constData();
    size_t left = size_t(bytes.size());
    // Sending has a fixed bound of its own, separate from the timeout callers give for the reply.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (left > 0) {
        const ssize_t n = ::send(m_fd, p, left, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            left -= size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && LeftMs(deadline) > 0) {
            pollfd pfd {m_fd, POLLOUT, 0};
            ::poll(&pfd, 1, LeftMs(deadline));
            continue;
        }
        return false;
    }
    return true;
}

std::optional<DdeReply> DdeClient::ReadReply(int timeoutMs)
{
    if (m_fd < 0)
        return std::nullopt;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char head[4];
    if (!ReadExactly(m_fd, head, 4, deadline))
        return std::nullopt;
    const uint32_t length = ReadU32(head);
    // Four bytes is the smallest reply, a bare result. The upper limit is checked before that much
    // memory is allocated.
    if (length < 4 || length > kDdeMaxFrameBytes)
        return std::nullopt;
    QByteArray body(qsizetype(length), Qt::Uninitialized);
    if (!ReadExactly(m_fd, body.data(), length, deadline))
        return std::nullopt;
    DdeReply reply;
    reply.result = ReadU32(body.constData());
    // Length 4 means no data, 8 means data that is present but empty, and 11 means three bytes of
    // data. Lengths 5 to 7 cannot hold a field's length and fail.
    if (length > 4) {
        BodyReader rest(body.constData() + 4, length - 4);
        QByteArray data;
        if (!rest.Field(&data) || !rest.AtEnd())
            return std::nullopt;
        reply.data = data;
    }
    return reply;
}

// Sends one frame and waits for its answer before returning, so at most one request is under way.
// It must not be used for Disconnect, which gets no reply.
std::optional<DdeReply> DdeClient::Transact(const DdeFrame& frame, int timeoutMs)
{
    if (!SendRaw(EncodeDdeFrame(frame)))
        return std::nullopt;
    return ReadReply(timeoutMs);
}

} // namespace zk
