// The command mailslot: ownership, file layout and modes, message bytes and
// boundaries, writers without an owner or with a full queue, and takeover
// after an owner is killed.
#include "platform/ipc/Mailslot.h"

#include "platform/paths/Paths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace mailslot_cases {
namespace {

using zk::Mailslot;
using zk::MailslotCreateResult;
using zk::MailslotCreateStatus;
using zk::MailslotSend;
using zk::MailslotSender;
using zk::test::TempDataRoot;

// Drives the mailslot through its public calls and compares the results with what is on disk and
// in errno. Each test makes its own temporary data root before it creates a slot, so the one name
// used nearly throughout never meets files of another test. Sends go by name and reads go through
// the owner's object, mostly in one thread because messages queue until they are read. Threads are
// added where owners compete or a writer must wait. For ownership across processes the program
// starts itself again as a child, which runs one of the child tests near the end.
const QString kName = QStringLiteral("vurovu");

// A command as the posting side writes it: FF FE, UTF-16LE text, 00 00.
QByteArray Utf16Command(const QString& text)
{
    // The sizes are given because the literals hold bytes that a plain C string would misread or
    // stop at, such as the closing zeros.
    QByteArray bytes("\xFF\xFE", 2);
    for (QChar c : text) {
        // Low byte first for each UTF-16 unit: U+00E9 becomes E9 00. A character outside the basic
        // plane is two units and so four bytes.
        bytes.append(char(c.unicode() & 0xFF));
        bytes.append(char(c.unicode() >> 8));
    }
    bytes.append("\0\0", 2);
    return bytes;
}

QByteArray Native(const QString& path)
{
    return QFile::encodeName(path);
}

// st_mode of the path itself (links not followed); 0 when it does not exist.
mode_t ModeOf(const QString& path)
{
    struct stat st { };
    return ::lstat(Native(path).constData(), &st) == 0 ? st.st_mode : 0;
}

std::string Describe(const MailslotCreateResult& r)
{
    return "status " + std::to_string(int(r.status)) + ", errno " + std::to_string(r.errorNumber)
        + ", " + r.errorText.toStdString();
}

// Uses EXPECT because a function that returns a value cannot use ASSERT. After a failure the
// caller still gets the result's mailslot, so tests that depend on it check isOpen.
Mailslot CreateOwner(const QString& name = kName)
{
    MailslotCreateResult r = Mailslot::Create(name);
    EXPECT_EQ(r.status, MailslotCreateStatus::Created) << Describe(r);
    EXPECT_TRUE(r.errorText.isEmpty());
    return std::move(r.mailslot);
}

// One send, with what errno said right after it and how long it took.
struct Sent {
    bool ok = false;
    int err = 0;
    qint64 elapsedMs = 0;
};

Sent TimedSend(const QByteArray& message)
{
    QElapsedTimer timer;
    timer.start();
    // Cleared first, so a value left by an earlier call cannot be taken for this send's error.
    errno = 0;
    Sent sent;
    sent.ok = MailslotSend(kName, message);
    // Saved before any other call can change errno.
    sent.err = errno;
    sent.elapsedMs = timer.elapsed();
    return sent;
}

// The umask belongs to the whole process, so it is restored on every way out of a scope, also when
// an ASSERT returns early.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask)
        : m_previous(::umask(mask))
    {
    }
    ~ScopedUmask() { ::umask(m_previous); }

private:
    mode_t m_previous;
};

TEST(Mailslot, NamesMapToFilesInTheIpcFolder)
{
    TempDataRoot root;
    const QString socket = root.file(QStringLiteral("ipc/mailslot.vurovu"));
    // The device prefix is dropped and case folded, so both spellings of the name lead to one
    // file. 64 characters are accepted and 65 are not. An empty name, path separators and an
    // embedded zero give an empty path, so a name can never point outside the folder.
    struct Case {
        QString name;
        QString socketPath;
    } cases[] = {
        {QStringLiteral("vurovu"), socket},
        {QStringLiteral("\\\\.\\mailslot\\VuRoVu"), socket},
        {QString(64, u'a'), root.file(QStringLiteral("ipc/mailslot.") + QString(64, u'a'))},
        {QString(), QString()},
        {QStringLiteral("\\\\.\\mailslot\\"), QString()},
        {QString(65, u'a'), QString()},
        {QStringLiteral("../x"), QString()},
        {QStringLiteral("\\\\.\\mailslot\\sub\\x"), QString()},
        {QStringLiteral("a") + QChar(0) + QStringLiteral("b"), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(zk::MailslotSocketPath(c.name), c.socketPath);
        EXPECT_EQ(zk::MailslotLockPath(c.name),
            c.socketPath.isEmpty() ? QString() : c.socketPath + QStringLiteral(".lock"));
        // A name without a path must be refused by both ends, and creating reports EINVAL.
        if (c.socketPath.isEmpty()) {
            const MailslotCreateResult r = Mailslot::Create(c.name);
            EXPECT_EQ(r.status, MailslotCreateStatus::Failed);
            EXPECT_EQ(r.errorNumber, EINVAL);
            EXPECT_FALSE(MailslotSend(c.name, "x"));
        }
    }
}

// Modes are exact whatever the umask; a folder that others could enter is
// closed to them.
TEST(Mailslot, FolderSocketAndLockFileAreOwnerOnly)
{
    struct Case {
        const char* what;
        mode_t existingFolderMode; // 0: no folder yet
        mode_t expectedFolderMode;
    } cases[] = {
        {"new folder", 0, 0700},
        {"folder open to others", 0757, 0750},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDataRoot root;
        const QString folder = root.file(QStringLiteral("ipc"));
        // With nothing masked, mkdir below sets exactly the mode asked for, and the modes of the
        // slot's files cannot be a by-product of the umask.
        ScopedUmask umask(0);
        if (c.existingFolderMode) {
            ASSERT_EQ(::mkdir(Native(folder).constData(), c.existingFolderMode), 0);
        }

        Mailslot slot = CreateOwner();
        ASSERT_TRUE(slot.isOpen());
        EXPECT_TRUE(S_ISDIR(ModeOf(folder)));
        // An existing folder loses only the bits for others: 0757 becomes 0750, with the group's
        // bits kept. A new one is made 0700.
        EXPECT_EQ(ModeOf(folder) & 07777, c.expectedFolderMode);
        const mode_t socketMode = ModeOf(zk::MailslotSocketPath(kName));
        EXPECT_TRUE(S_ISSOCK(socketMode));
        EXPECT_EQ(socketMode & 07777, 0600u);
        const mode_t lockMode = ModeOf(zk::MailslotLockPath(kName));
        EXPECT_TRUE(S_ISREG(lockMode));
        EXPECT_EQ(lockMode & 07777, 0600u);
    }
}

TEST(Mailslot, SecondOwnerIsRefusedUntilTheFirstCloses)
{
    TempDataRoot root;
    Mailslot first = CreateOwner();

    const MailslotCreateResult second = Mailslot::Create(kName);
    EXPECT_EQ(second.status, MailslotCreateStatus::AlreadyOwned) << Describe(second);
    // Callers that know only Win32 codes must be able to tell "already owned" from other failures.
    EXPECT_EQ(second.win32Error, zk::ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(second.errorText.isEmpty());
    EXPECT_FALSE(second.mailslot.isOpen());

    // The refused attempt left the first owner's socket alone.
    ASSERT_TRUE(MailslotSend(kName, "close"));
    EXPECT_EQ(first.Read(), QByteArray("close"));

    // Closing removes both files, so a later send finds no socket and the name is free for the
    // third owner.
    first.Close();
    EXPECT_FALSE(QFileInfo::exists(zk::MailslotSocketPath(kName)));
    EXPECT_FALSE(QFileInfo::exists(zk::MailslotLockPath(kName)));
    EXPECT_FALSE(MailslotSend(kName, "close"));
    EXPECT_FALSE(first.HasMessage());

    Mailslot third = CreateOwner();
    EXPECT_TRUE(MailslotSend(kName, "show"));
    EXPECT_EQ(third.Read(), QByteArray("show"));
}

// Owners that come and go while others try to take over: the closing owner
// removes its lock file, and an attempt that opened the file just before must
// not count its lock on the removed file. Never two owners at once.
TEST(Mailslot, OwnersTakingTurnsAreNeverTwo)
{
    TempDataRoot root;
    std::atomic<int> owners {0};
    std::atomic<int> most {0};
    std::atomic<int> turns {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1500; ++i) {
                MailslotCreateResult created = Mailslot::Create(kName);
                // Losing the race is normal here; the attempt is simply used up, so the number of
                // turns varies from run to run.
                if (created.status != MailslotCreateStatus::Created)
                    continue;
                const int now = ++owners;
                int seen = most.load();
                // Raises the maximum without a lock. When the exchange fails, seen is reloaded
                // with the current value, and the loop ends once that is at least as large as now.
                while (now > seen && !most.compare_exchange_weak(seen, now)) { }
                // Holding the slot for a moment gives the other threads time to try while it is
                // owned.
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                // Counted down before the close: afterwards another thread could already be an
                // owner, and the counter would show two where there was one.
                --owners;
                ++turns;
                created.mailslot.Close();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(most.load(), 1);
    // A floor that shows the slot really changed hands; without it a run in which almost every
    // attempt failed would pass.
    EXPECT_GT(turns.load(), 8);
    EXPECT_FALSE(QFileInfo::exists(zk::MailslotLockPath(kName)));
}

TEST(Mailslot, KeepsMessageBoundariesAndExactBytes)
{
    TempDataRoot root;
    Mailslot slot = CreateOwner();

    QByteArray large(8000, '\0');
    // 7 is odd, so the low byte of i * 7 runs through all 256 values before it repeats. Lost,
    // shifted or altered bytes therefore show up.
    for (qsizetype i = 0; i < large.size(); ++i)
        large[i] = char(i * 7);
    const struct Case {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"UTF-16 with terminator", Utf16Command(QStringLiteral("restore:/clips/Gate \u00e9.zkd"))},
        {"8-bit with terminator", QByteArray("close\0", 6)},
        {"unterminated", QByteArray("reset:Gate")},
        {"odd length", QByteArray("\xFF\xFE\x41", 3)},
        {"empty", QByteArray()},
        {"several KiB", large},
        {"zeros inside", QByteArray("a\0b\0\0c", 6)},
    };
    // All messages are queued before the first is read, so two that ran together or changed places
    // would be noticed.
    for (const Case& c : cases)
        ASSERT_TRUE(MailslotSend(kName, c.bytes)) << c.what;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A value that no case has, so the empty message proves that 0 was really written.
        size_t next = 12345;
        ASSERT_TRUE(slot.NextMessageSize(&next));
        EXPECT_EQ(next, size_t(c.bytes.size()));
        MailslotSender sender;
        const std::optional<QByteArray> got = slot.Read(&sender);
        // An empty message is a value of length 0, unlike no message, which gives no value.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->size(), c.bytes.size());
        EXPECT_EQ(*got, c.bytes);
        // Writer and owner are the same process here; the integration test covers a different one.
        EXPECT_EQ(sender.pid, ::getpid());
        EXPECT_EQ(sender.uid, ::geteuid());
    }
    size_t next = 0;
    EXPECT_FALSE(slot.NextMessageSize(&next));
    EXPECT_FALSE(slot.HasMessage());
    EXPECT_FALSE(slot.Read().has_value());
}

TEST(Mailslot, DropsOversizedMessageAndReadsTheNextOne)
{
    TempDataRoot root;
    Mailslot slot = CreateOwner();
    const QByteArray tooLarge(qsizetype(zk::kMailslotMaxMessageBytes) + 1, 'x');
    const QByteArray largest(qsizetype(zk::kMailslotMaxMessageBytes), 'y');
    // The writer is not told that a message is too large; the limit is applied when the owner
    // reads.
    ASSERT_TRUE(MailslotSend(kName, tooLarge));
    ASSERT_TRUE(MailslotSend(kName, largest));
    ASSERT_TRUE(MailslotSend(kName, "hide"));

    errno = 0;
    // The oversized message is used up by this read, which reports EMSGSIZE with no value. The
    // next read returns the message of exactly the maximum size, so the limit itself is allowed.
    EXPECT_FALSE(slot.Read().has_value());
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(slot.Read(), largest);
    EXPECT_EQ(slot.Read(), QByteArray("hide"));
    EXPECT_FALSE(slot.HasMessage());
}

// A socket file whose owner is gone, as a crashed owner leaves it.
void LeaveDeadSocket(const QString& path)
{
    ASSERT_TRUE(zk::EnsureDirectory(QFileInfo(path).path(), 0700));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const QByteArray native = Native(path);
    // Strictly smaller, so that the zeroed address keeps a terminating zero after the path.
    ASSERT_LT(size_t(native.size()), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, native.constData(), size_t(native.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

TEST(Mailslot, SendWithoutLivingOwnerFailsAtOnce)
{
    const struct Case {
        const char* what;
        // Run after the case's data root exists, since the paths are worked out from the current
        // root and differ from case to case.
        std::function<void(const TempDataRoot&)> setUp;
        int expectedErrno;
    } cases[] = {
        {"no ipc folder", [](const TempDataRoot&) {}, ENOENT},
        {"folder without socket",
            [](const TempDataRoot& root) {
                ASSERT_TRUE(zk::EnsureDirectory(root.file(QStringLiteral("ipc")), 0700));
            },
            ENOENT},
        {"socket of a dead owner",
            [](const TempDataRoot&) { LeaveDeadSocket(zk::MailslotSocketPath(kName)); },
            ECONNREFUSED},
        {"closed owner", [](const TempDataRoot&) { CreateOwner().Close(); }, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDataRoot root;
        c.setUp(root);
        const Sent sent = TimedSend(Utf16Command(QStringLiteral("restore:")));
        EXPECT_FALSE(sent.ok);
        // ENOENT means there is no socket file, ECONNREFUSED that there is one without a living
        // owner behind it.
        EXPECT_EQ(sent.err, c.expectedErrno);
        // Far below the one second a full queue is given, so these errors must not lead into that
        // wait.
        EXPECT_LT(sent.elapsedMs, 200);
    }
}

TEST(Mailslot, FullQueueWaitsForTheOwnerThenGivesUpAfterOneSecond)
{
    TempDataRoot root;
    Mailslot slot = CreateOwner();
    const QByteArray command = Utf16Command(QStringLiteral("reset:Gate"));

    // The owner never reads: sends succeed until the queue is full, then the
    // next one waits its second and fails.
    int accepted = 0;
    Sent sent;
    // The result is tested before the count, so the failed send is not counted and its details
    // stay in sent. The bound of 10000 ends the loop if the queue never fills.
    while ((sent = TimedSend(command)).ok && accepted < 10000)
        ++accepted;
    EXPECT_GE(accepted, 1);
    EXPECT_FALSE(sent.ok);
    EXPECT_EQ(sent.err, ETIMEDOUT);
    // Slightly under a second to allow for timer rounding; the upper bound leaves room for a busy
    // machine.
    EXPECT_GE(sent.elapsedMs, 950);
    EXPECT_LT(sent.elapsedMs, 2500);

    // A waiting writer goes through as soon as the owner takes a message.
    std::thread reader([&slot] {
        // The delay lets the send below find the queue still full and start waiting before one
        // place is freed.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(slot.Read(), Utf16Command(QStringLiteral("reset:Gate")));
    });
    sent = TimedSend("last");
    // Joined before this thread reads, so the slot is never read from two threads at once.
    reader.join();
    EXPECT_TRUE(sent.ok);
    EXPECT_LT(sent.elapsedMs, 900);

    // Starts at 1 because the reader thread took one message. With 11 accepted, 10 commands are
    // left here, and "last" follows them in order.
    for (int i = 1; i < accepted; ++i)
        ASSERT_EQ(slot.Read(), command);
    EXPECT_EQ(slot.Read(), QByteArray("last"));
    EXPECT_FALSE(slot.HasMessage());
}

TEST(Mailslot, WorksUnderADataRootLongerThanASocketAddress)
{
    TempDataRoot root;
    QString deep = root.path();
    // 140 bytes are well beyond what sun_path holds (108 on Linux). The name of each added folder
    // contains the length so far. Nothing here creates these folders; that is left to the slot's
    // creation.
    while (Native(deep).size() <= 140)
        deep += QStringLiteral("/long-folder-name-%1").arg(deep.size());
    qputenv("ZORVKELM_HOME", Native(deep));
    ASSERT_EQ(zk::DataRoot(), deep);
    const QString socketPath = zk::MailslotSocketPath(kName);
    // Makes sure the case is really met: with a path that fits, the checks below would prove
    // nothing about long ones.
    ASSERT_GT(Native(socketPath).size(), qsizetype(sizeof(sockaddr_un::sun_path)));

    Mailslot slot = CreateOwner();
    ASSERT_TRUE(slot.isOpen());
    EXPECT_TRUE(S_ISSOCK(ModeOf(socketPath)));
    EXPECT_EQ(ModeOf(socketPath) & 07777, 0600u);
    EXPECT_EQ(Mailslot::Create(kName).status, MailslotCreateStatus::AlreadyOwned);

    const QByteArray command = Utf16Command(QStringLiteral("snap:Gate"));
    ASSERT_TRUE(MailslotSend(kName, command));
    EXPECT_EQ(slot.Read(), command);

    slot.Close();
    EXPECT_FALSE(QFileInfo::exists(socketPath));
    // After the close the error must be the usual ENOENT, not one about the length of the path.
    const Sent sent = TimedSend(command);
    EXPECT_FALSE(sent.ok);
    EXPECT_EQ(sent.err, ENOENT);
}

TEST(Mailslot, CreateFailuresNameTheirCause)
{
    const struct Case {
        const char* what;
        std::function<void(const TempDataRoot&)> setUp;
        int expectedErrno;
        const char* pathInText;
    } cases[] = {
        {"data root is a file",
            [](const TempDataRoot& root) {
                const QString file = root.file(QStringLiteral("file"));
                // The temporary QFile creates an empty file and closes it at the end of the
                // statement.
                QFile(file).open(QIODevice::WriteOnly);
                qputenv("ZORVKELM_HOME", Native(file));
            },
            ENOTDIR, "/file/ipc"},
        {"ipc is a file",
            [](const TempDataRoot& root) {
                QFile(root.file(QStringLiteral("ipc"))).open(QIODevice::WriteOnly);
            },
            ENOTDIR, "/ipc"},
        {"ipc is a link to a folder",
            [](const TempDataRoot& root) {
                QDir(root.path()).mkdir(QStringLiteral("elsewhere"));
                // A link is refused although it leads to a real folder, so the slot's files cannot
                // be redirected to another place.
                QFile::link(
                    root.file(QStringLiteral("elsewhere")), root.file(QStringLiteral("ipc")));
            },
            ENOTDIR, "/ipc"},
        {"lock file is a folder",
            [](const TempDataRoot& root) {
                // Makes the ipc folder on the way, so creation gets as far as the lock file before
                // it fails.
                QDir(root.path()).mkpath(QStringLiteral("ipc/mailslot.vurovu.lock"));
            },
            EISDIR, "/ipc/mailslot.vurovu.lock"},
        {"socket name taken by a folder",
            [](const TempDataRoot& root) {
                // The inner folder x keeps the one in the socket's place from being empty, so it
                // cannot simply be cleared away like a stale socket.
                QDir(root.path()).mkpath(QStringLiteral("ipc/mailslot.vurovu/x"));
            },
            EISDIR, "/ipc/mailslot.vurovu"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDataRoot root;
        c.setUp(root);
        const MailslotCreateResult r = Mailslot::Create(kName);
        EXPECT_EQ(r.status, MailslotCreateStatus::Failed) << Describe(r);
        EXPECT_EQ(r.errorNumber, c.expectedErrno) << Describe(r);
        // The three views of the error must agree: the errno value, its Win32 counterpart, and a
        // text with the system's message and the path concerned.
        EXPECT_EQ(r.win32Error, zk::Win32ErrorFromErrno(c.expectedErrno));
        EXPECT_TRUE(r.errorText.contains(QString::fromLocal8Bit(::strerror(c.expectedErrno))))
            << r.errorText.toStdString();
        EXPECT_TRUE(r.errorText.contains(QLatin1String(c.pathInText))) << r.errorText.toStdString();
        EXPECT_FALSE(r.mailslot.isOpen());
    }
}

// Children started by the integration tests below; skipped in a normal run.

// Owns the mailslot, says so through the file $ZK_TEST_READY and then waits
// on its standard input, which stays open until the parent ends or kills it.
TEST(MailslotOwnerChild, HoldsTheMailslot)
{
    if (!zk::test::IsChildRun())
        GTEST_SKIP() << "runs only as a child of MailslotIntegration";
    // The result stays in scope until the test ends, so the slot is held for as long as the read
    // below blocks.
    MailslotCreateResult r = Mailslot::Create(kName);
    ASSERT_EQ(r.status, MailslotCreateStatus::Created) << Describe(r);
    // Created only after the slot is owned; its existence is the whole signal to the parent.
    QFile ready(qEnvironmentVariable("ZK_TEST_READY"));
    ASSERT_TRUE(ready.open(QIODevice::WriteOnly));
    ready.close();
    char c;
    while (::read(STDIN_FILENO, &c, 1) < 0 && errno == EINTR) { }
}

TEST(MailslotSenderChild, SendsOneCommand)
{
    if (!zk::test::IsChildRun())
        GTEST_SKIP() << "runs only as a child of MailslotIntegration";
    // The parent learns of a failure through the exit code of this process.
    EXPECT_TRUE(MailslotSend(kName, Utf16Command(QStringLiteral("mlist"))));
}

TEST(MailslotNobodyChild, CannotCreateWithoutWriteAccess)
{
    if (!zk::test::IsChildRun())
        GTEST_SKIP() << "runs only as a child of MailslotIntegration";
    const MailslotCreateResult r = Mailslot::Create(kName);
    EXPECT_EQ(r.status, MailslotCreateStatus::Failed) << Describe(r);
    // The parent has left the data root enterable but not writable for this user, so making the
    // ipc folder is what fails.
    EXPECT_EQ(r.errorNumber, EACCES) << Describe(r);
    EXPECT_EQ(r.win32Error, zk::ERROR_ACCESS_DENIED);
    EXPECT_TRUE(r.errorText.contains(zk::DataRoot() + QStringLiteral("/ipc")))
        << r.errorText.toStdString();
}

// Waits (bounded) until `path` exists.
bool WaitForFile(const QString& path, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!QFileInfo::exists(path)) {
        // The file is looked for before the clock is read, so one that is already there counts
        // even with a timeout of 0.
        if (timer.elapsed() > timeoutMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(MailslotIntegration, OwnerKilledWithSigkillIsReplaced)
{
    TempDataRoot root;
    const QString ready = root.file(QStringLiteral("owner.ready"));
    const int pid = zk::test::StartSelfAsChild(QStringLiteral("MailslotOwnerChild.*"),
        {QStringLiteral("ZK_TEST_READY=") + ready}, zk::test::RunAs::Self);
    ASSERT_GT(pid, 0);
    if (!WaitForFile(ready, 20000)) {
        QString output;
        // Collects the child's output for the failure message, as its own checks are the best hint
        // at why it never became ready.
        zk::test::WaitChild(pid, 1000, &output);
        FAIL() << "the owner did not start: " << output.toStdString();
    }

    // A live owner in another process.
    const MailslotCreateResult refused = Mailslot::Create(kName);
    EXPECT_EQ(refused.status, MailslotCreateStatus::AlreadyOwned) << Describe(refused);
    EXPECT_EQ(refused.win32Error, zk::ERROR_ALREADY_EXISTS);
    // Goes into the queue of the child, which never reads it; the empty queue checked further down
    // shows that it is not passed on to the next owner.
    EXPECT_TRUE(MailslotSend(kName, "restore:"));

    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ(zk::test::WaitChild(pid, 10000), -1);

    // Its socket is still there, but nobody serves it.
    EXPECT_TRUE(S_ISSOCK(ModeOf(zk::MailslotSocketPath(kName))));
    const Sent sent = TimedSend("restore:");
    EXPECT_FALSE(sent.ok);
    // The file still exists, so the error is a refused connection and not a missing path.
    EXPECT_EQ(sent.err, ECONNREFUSED);
    EXPECT_LT(sent.elapsedMs, 200);

    // No lock is left in force once the process is dead, so the leftover files must not stop a new
    // owner.
    Mailslot slot = CreateOwner();
    ASSERT_TRUE(slot.isOpen());
    EXPECT_FALSE(slot.HasMessage()) << "a new socket, not the dead owner's queue";
    ASSERT_TRUE(MailslotSend(kName, "close"));
    EXPECT_EQ(slot.Read(), QByteArray("close"));
}

TEST(MailslotIntegration, ReportsTheWritingProcess)
{
    TempDataRoot root;
    Mailslot slot = CreateOwner();
    const int pid = zk::test::StartSelfAsChild(
        QStringLiteral("MailslotSenderChild.*"), {}, zk::test::RunAs::Self);
    ASSERT_GT(pid, 0);
    QString output;
    // The writer has already ended when the message is read, so both the message and the sender's
    // identity must outlive it.
    ASSERT_EQ(zk::test::WaitChild(pid, 30000, &output), 0) << output.toStdString();

    MailslotSender sender;
    EXPECT_EQ(slot.Read(&sender), Utf16Command(QStringLiteral("mlist")));
    EXPECT_EQ(sender.pid, pid);
    EXPECT_NE(sender.pid, ::getpid());
    EXPECT_EQ(sender.uid, ::geteuid());
}

TEST(MailslotIntegration, CreateWithoutWriteAccessFails)
{
    if (!zk::test::CanRunAsNobody())
        GTEST_SKIP() << "needs root and setpriv to run a child as nobody";
    TempDataRoot root;
    // Nobody may enter the data root but not create the ipc folder in it.
    ASSERT_EQ(::chmod(Native(root.path()).constData(), 0755), 0);
    QString output;
    const int rc = zk::test::RunSelfAsChild(
        QStringLiteral("MailslotNobodyChild.*"), {}, zk::test::RunAs::Nobody, &output);
    EXPECT_EQ(rc, 0) << output.toStdString();
    // A skipped child also exits with 0, so its output is searched to make sure that the check
    // really ran.
    EXPECT_FALSE(output.contains(QLatin1String("[  SKIPPED ]"))) << output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(root.file(QStringLiteral("ipc"))));
}

} // namespace

} // namespace mailslot_cases
