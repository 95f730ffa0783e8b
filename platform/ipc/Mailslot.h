#pragma once
// The command mailslot: a named one-reader message queue between processes.
// One process owns a mailslot and reads it; any process of the same user
// writes to it, one whole message at a time, and message boundaries are kept.
//
// A mailslot named "vurovu" (or "\\.\mailslot\vurovu"; names ignore case) is
// the Unix datagram socket "<data root>/ipc/mailslot.vurovu". Ownership is an
// exclusive flock(2) on "mailslot.vurovu.lock" beside it, held for the life of
// the owner: the kernel drops it when the owner dies, however it dies, so the
// next creator takes over, removes the stale socket and binds a new one. The
// folder is created 0700 and the socket and lock file are 0600, whatever the
// umask. Paths longer than a socket address can hold are reached through the
// folder's descriptor (/proc/self/fd/<fd>/<name>).
//
// The kernel queues at most net.unix.max_dgram_qlen messages (10 by default)
// for the owner; a writer that finds the queue full waits for room (see
// MailslotSend).

#include "platform/errors/Errors.h"

#include <QByteArray>
#include <QString>

#include <sys/types.h>

#include <cstddef>
#include <optional>

namespace zk {

// The largest message the owner accepts. Larger ones are taken off the queue
// and dropped by Mailslot::Read, so a writer cannot make the owner allocate
// what it likes.
constexpr size_t kMailslotMaxMessageBytes = 64 * 1024;

// How long MailslotSend waits for room in a full queue before it gives up.
constexpr int kMailslotFullQueueWaitMs = 1000;

// The socket and lock file of a mailslot name under the current data root;
// empty when the name is not valid (empty, longer than 64 bytes in UTF-8, or
// holding "/", "\" or NUL after the optional "\\.\mailslot\" prefix).
QString MailslotSocketPath(const QString& name);
QString MailslotLockPath(const QString& name);

// Who wrote a message, as the kernel reports it (SO_PASSCRED). The pid is as
// seen from the owner's pid namespace.
struct MailslotSender {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

enum class MailslotCreateStatus {
    Created,
    AlreadyOwned, // a live process owns the mailslot (Windows ERROR_ALREADY_EXISTS)
    Failed, // anything else; see errorNumber and errorText
};

struct MailslotCreateResult;

// The owner's end of a mailslot. Move-only; destruction closes it (Close).
//
// Threading: Create may run on any thread. The reading functions never block
// (the socket is non-blocking) and must be called by one thread at a time,
// normally the GUI thread; the object has no locks of its own. Its
// descriptors are close-on-exec, so a started program never holds the
// ownership, but a fork() child without exec shares it until it exits.
class Mailslot {
public:
    Mailslot() = default;
    ~Mailslot();
    Mailslot(Mailslot&& other) noexcept;
    Mailslot& operator=(Mailslot&& other) noexcept;
    Mailslot(const Mailslot&) = delete;
    Mailslot& operator=(const Mailslot&) = delete;

    // Takes ownership of the mailslot `name`: creates "<data root>/ipc" when
    // missing, locks the lock file, removes a socket left by a dead owner and
    // binds a new one. Never waits for another owner.
    static MailslotCreateResult Create(const QString& name);

    bool isOpen() const { return m_socket >= 0; }
    // The socket, for a read notifier; reading stays with the functions below.
    int socketDescriptor() const { return m_socket; }

    // The size in bytes of the next message, as GetMailslotInfo reports it.
    // False when no message is waiting (a message of 0 bytes is a message).
    bool NextMessageSize(size_t* sizeBytes) const;
    bool HasMessage() const { return NextMessageSize(nullptr); }

    // Takes the next message off the queue: its exact bytes, no terminator
    // added. `sender` receives who wrote it, when given. Nothing when no
    // message is waiting, or when the next one was larger than
    // kMailslotMaxMessageBytes: that one is dropped (errno EMSGSIZE), so a
    // reader looping on HasMessage() always makes progress.
    std::optional<QByteArray> Read(MailslotSender* sender = nullptr);

    // Removes the socket, then gives up the ownership. Writers that connect
    // afterwards fail at once. The lock file stays: removing it would let two
    // processes lock two different files of the same name. Only the process
    // that created the mailslot removes the socket, not a fork() child.
    void Close();

private:
    Mailslot(int dirFd, int lockFd, int socketFd, QByteArray socketName);

    int m_dir = -1; // the ipc folder, for the *at() calls
    int m_lock = -1;
    int m_socket = -1;
    pid_t m_ownerPid = -1;
    QByteArray m_socketName;
};

struct MailslotCreateResult {
    MailslotCreateStatus status = MailslotCreateStatus::Failed;
    // Open only when status is Created.
    Mailslot mailslot;
    // errno of the step that failed (EWOULDBLOCK when already owned).
    int errorNumber = 0;
    // ERROR_ALREADY_EXISTS when already owned, else the mapping of errorNumber.
    LONG win32Error = ERROR_SUCCESS;
    // The reason with the path concerned, for "Could not create the command
    // mailslot: %s"; empty on success.
    QString errorText;
};

// Writes one message to the mailslot `name`, as a writer that opened it
// "existing only". False at once when the mailslot does not exist or has no
// living owner (or the message is larger than the kernel takes in one
// datagram). When the owner's queue is full, waits up to `fullQueueWaitMs`
// for it to read, then gives up with false. errno tells why it failed.
// Any thread, any process; it keeps nothing between calls.
bool MailslotSend(
    const QString& name, const QByteArray& message, int fullQueueWaitMs = kMailslotFullQueueWaitMs);

// Whether a living owner has the mailslot `name` open now (its socket takes
// a connection). Sends nothing. Any thread, any process.
bool MailslotHasOwner(const QString& name);

} // namespace zk
