// The clips' FTP backup: its rules by tables, and its turns against a
// pyftpdlib server with real clip files, queues and attributes.
#include "recording/ClipFtpBackup.h"

#include "app/Base64.h"
#include "app/RegistryHelpers.h"
#include "platform/clock/Clock.h"
#include "platform/paths/ClipAttributes.h"
#include "tests/recording/FtpTestSupport.h"
#include "tests/support/WaitUntil.h"

#include <QElapsedTimer>

#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace zk;
using namespace zk::ftpbackup;
using namespace zk::test;

namespace {

// A relative folder is trimmed and joined with one slash, which is added only where the profile's
// folder lacks it: "clips" gives "/web/clips" behind both "/web/" and "/web". An absolute folder
// replaces the profile's, and an empty or blank one stays empty instead of turning into the
// profile's folder.
TEST(ClipFtpBackupRules, FolderJoinsARelativeFtpFolderToTheProfiles)
{
    const struct {
        const char* ftpFolder;
        const char* profileFolder;
        const char* folder;
    } cases[] = {
        {"clips", "/web/", "/web/clips"},
        {"clips", "/web", "/web/clips"},
        {"  clips ", "/web/", "/web/clips"},
        {"clips", "", "clips"},
        {"a/b", "web", "web/a/b"},
        {"/abs", "/web/", "/abs"},
        {"", "/web/", ""},
        {"   ", "/web/", ""},
        {"clips", "/", "/clips"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BackupFolder(QString::fromUtf8(c.ftpFolder), QString::fromUtf8(c.profileFolder)),
            QString::fromUtf8(c.folder))
            << c.ftpFolder;
    }
}

// Of the clip's local path only the last part goes to the server, so "New/cam" leaves no trace
// there. With an empty folder the result is the bare name without a leading slash, which keeps it
// relative to the login folder.
TEST(ClipFtpBackupRules, RemotePathIsTheClipsNameBehindTheFolder)
{
    const struct {
        const char* clip;
        const char* folder;
        const char* remote;
    } cases[] = {
        {"/d/New/cam/a.zkd", "/web/clips", "/web/clips/a.zkd"},
        {"/d/New/cam/a.zkd", "", "a.zkd"},
        {"/d/New/cam/a.zkd", "clips", "clips/a.zkd"},
        {"a.zkd", "x", "x/a.zkd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RemotePath(QString::fromUtf8(c.clip), QString::fromUtf8(c.folder)),
            QString::fromUtf8(c.remote))
            << c.clip;
    }
}

// Value 1 stores, 2 recycles, 3 destroys; 0 and the unknown 4 do nothing. The read-only attribute
// holds back the two commands that remove a clip but not the store, and a clip already in the
// storage folder isn't stored again, though it can still be recycled.
TEST(ClipFtpBackupRules, AfterUploadCommandFollowsFtpDeleteWithItsExceptions)
{
    const struct {
        uint32_t ftpDelete;
        bool inStorage;
        uint32_t attributes;
        std::optional<uint32_t> command;
    } cases[] = {
        {0, false, FILE_ATTRIBUTE_ARCHIVE, std::nullopt},
        {1, false, FILE_ATTRIBUTE_ARCHIVE, ID_CLIP_STORE},
        {1, true, FILE_ATTRIBUTE_ARCHIVE, std::nullopt},
        {1, false, FILE_ATTRIBUTE_READONLY, ID_CLIP_STORE},
        {2, true, FILE_ATTRIBUTE_ARCHIVE, ID_CLIP_RECYCLE},
        {2, false, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE, std::nullopt},
        {3, false, FILE_ATTRIBUTE_ARCHIVE, ID_CLIP_DESTROY},
        {3, false, FILE_ATTRIBUTE_READONLY, std::nullopt},
        {4, false, FILE_ATTRIBUTE_ARCHIVE, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AfterUploadCommand(c.ftpDelete, c.inStorage, c.attributes), c.command)
            << c.ftpDelete << " " << c.inStorage << " " << c.attributes;
    }
}

TEST(ClipFtpBackupRules, ErrorTextsByStageAndServerReply)
{
    // 304 characters long, so the expected texts show the cut: the first 250 are kept, "550 " and
    // 246 times "x".
    const QString longReply = QStringLiteral("550 ") + QString(300, u'x');
    const struct {
        Stage stage;
        LONG error;
        QString text;
    } cases[] = {
        {Stage::Connect, 12003, QStringLiteral("FTP 12003: 550, ") + longReply.left(250)},
        {Stage::Start, 12003, QStringLiteral("FTP 12003: 550, ") + longReply.left(250)},
        {Stage::Send, 12003, QStringLiteral("FTP 12003: 550, ") + longReply.left(250)},
        {Stage::Connect, 12029, QStringLiteral("FTP Connect: 12029")},
        {Stage::Start, 123, QStringLiteral("FTP PutFile: 123")},
        {Stage::Send, 38, QStringLiteral("FTP send error: 38")},
    };
    // Each case gets the same reply code and text. Only error 12003 puts them into the message,
    // whatever the stage; the last three rows show that other errors leave them out and are worded
    // by stage.
    for (const auto& c : cases)
        EXPECT_EQ(ErrorText(c.stage, c.error, 550, longReply), c.text);
}

// The pause is 5000 ms doubled for each further failure: the sixth gives 5000 * 32 = 160000. The
// seventh would give 320000 and is held at 300000. The row with 1000 failures makes sure that the
// doubling doesn't overflow on a long run.
TEST(ClipFtpBackupRules, FailuresInARowDoubleThePauseUpToFiveMinutes)
{
    const struct {
        int failures;
        uint32_t pauseMs;
    } cases[] = {{1, 5000}, {2, 10000}, {3, 20000}, {6, 160000}, {7, 300000}, {1000, 300000}};
    for (const auto& c : cases)
        EXPECT_EQ(RetryPause(c.failures), c.pauseMs) << c.failures;
}

TEST(ClipFtpBackupRules, ServerIsNamedWithItsPort)
{
    EXPECT_EQ(ServerName(QStringLiteral("127.0.0.1"), 21), QStringLiteral("127.0.0.1:21"));
    EXPECT_EQ(ServerName(QStringLiteral(" ftp.example.net "), 2121),
        QStringLiteral("ftp.example.net:2121"));
    // An IPv6 address needs the brackets, since its own colons would otherwise run into the one
    // before the port.
    EXPECT_EQ(ServerName(QStringLiteral("::1"), 21), QStringLiteral("[::1]:21"));
}

// The prefix is compared with its case: "temp_b.zkd" is taken as it is, while "Temp_b.zkd" counts
// as an ordinary name and gets the prefix in front.
TEST(ClipFtpBackupRules, TemporaryNameUnlessTheNameIsOneAlready)
{
    EXPECT_EQ(CFtpSession::UploadName(QStringLiteral("a.zkd"), true), QStringLiteral("temp_a.zkd"));
    EXPECT_EQ(CFtpSession::UploadName(QStringLiteral("a.zkd"), false), QStringLiteral("a.zkd"));
    EXPECT_EQ(
        CFtpSession::UploadName(QStringLiteral("temp_b.zkd"), true), QStringLiteral("temp_b.zkd"));
    EXPECT_EQ(CFtpSession::UploadName(QStringLiteral("Temp_b.zkd"), true),
        QStringLiteral("temp_Temp_b.zkd"));
}

// Runs a backup against the fixture's server and records what it reports. By default it has no
// thread, so a test drives it turn by turn with BackUp or RunTurn. The backup asks for settings
// and profile through callbacks that read the fields below, so a test steers the next turn by
// changing those fields.
class ClipFtpBackupTest : public FtpFixture {
protected:
    void SetUp() override
    {
        // The server has to run first, because MakeBackup asks it for its port.
        FtpFixture::SetUp();
        MakeBackup();
    }
    // Builds a new backup and puts settings and profile back to their defaults, so a test makes
    // its changes to them after this call. The log and the on/off records are not cleared and go
    // on growing across calls.
    void MakeBackup(int stallChecks = 300, zk::Clock* clock = &zk::SystemClock(),
        CClipFtpBackup::Threads threads = CClipFtpBackup::Threads::None)
    {
        backup.reset();
        // An existing storage is kept along with its queues. A test that wants empty queues resets
        // the storage before calling.
        if (!storage) {
            storage = std::make_unique<CClipStorage>(ClipStorageServices {},
                ClipStorageFolders {newDir, storeDir, true}, CClipStorage::Threads::None);
        }
        ClipFtpBackupServices s;
        s.storage = storage.get();
        s.settings = [this] {
            std::lock_guard lock(m_mutex);
            return settings;
        };
        s.profile = [this](const QString& name) -> std::optional<FtpServerProfile> {
            std::lock_guard lock(m_mutex);
            // "srv" is the one name that is known. Resetting the field `profile` makes it unknown
            // too, which is how a test plays a missing profile.
            if (name != QLatin1String("srv") || !profile)
                return std::nullopt;
            return profile;
        };
        s.log = [this](const QString& text, int level) {
            std::lock_guard lock(m_mutex);
            EXPECT_EQ(level, 1);
            m_log << text;
        };
        // Looks at `backup` when called, not here, where it doesn't exist yet. Noting the
        // session's status with "on" lets a test see that the session had already reached status 1
        // when the run was announced.
        s.setRunning = [this](bool on) {
            std::lock_guard lock(m_mutex);
            m_running << (on ? QStringLiteral("on, status %1").arg(backup->Session().Status())
                             : QStringLiteral("off"));
        };
        s.clock = clock;
        s.limits.port = server->Port();
        s.stallChecks = stallChecks;
        backup = std::make_unique<CClipFtpBackup>(std::move(s), threads);
        // Joined with the profile's "/web" below, this folder makes "/web/clips", where the tests
        // look for their uploads.
        settings = {0, QStringLiteral("srv"), QStringLiteral("clips")};
        profile = FtpServerProfile {QStringLiteral("127.0.0.1"), QStringLiteral("u"), kFtpPassword,
            QStringLiteral("/web"), true, true};
    }
    void TearDown() override
    {
        // The backup has to go here and not with the members: the mutex and the lists its
        // callbacks use are declared after it and so would be destroyed before it.
        backup.reset();
        FtpFixture::TearDown();
    }

    // A clip to back up: `bytes` bytes with the archive attribute.
    QString MakeClip(const QString& relative, qint64 bytes = 70000, uint32_t attributes = 0x20)
    {
        const QString path = root.file(relative);
        QDir().mkpath(path.left(path.lastIndexOf(u'/')));
        // QFile::rename doesn't overwrite, so a clip left by an earlier round of a table has to go
        // first.
        QFile::remove(path);
        EXPECT_TRUE(QFile::rename(MakeFile(QStringLiteral("clip"), bytes), path));
        EXPECT_TRUE(SetClipAttributes(path, attributes));
        return path;
    }
    // Attributes that can't be read count as 0. A check for a set bit therefore also proves that
    // the clip is still there; a check for a cleared bit does not.
    uint32_t Attributes(const QString& path) { return GetClipAttributes(path).value_or(0); }
    QStringList Log()
    {
        // Returns a copy made under the lock, since the backup's thread may add a line while the
        // test looks.
        std::lock_guard lock(m_mutex);
        return m_log;
    }
    QStringList Running()
    {
        std::lock_guard lock(m_mutex);
        return m_running;
    }
    std::vector<std::pair<QString, uint32_t>> Commands()
    {
        // Reduces the queued commands to path and id, so that a test can compare them with a plain
        // list.
        std::vector<std::pair<QString, uint32_t>> out;
        for (const CClipStorage::FileCommand& c : storage->FileCommands())
            out.emplace_back(c.path, c.id);
        return out;
    }
    // Queues the clip and runs one turn on the system clock.
    uint32_t BackUp(const QString& path)
    {
        // The result is the pause the turn asks for in milliseconds: 0 after an upload or a
        // skipped clip, kErrorPauseMs after a first failure.
        storage->QueueFtpBackup(path);
        return backup->RunTurn(zk::SystemClock());
    }

public:
    // Set by the cases of the tables below.
    QString newDir = root.file(QStringLiteral("New"));
    // Whether a clip counts as stored follows from its path: the tests put it under this folder or
    // under newDir.
    QString storeDir = root.file(QStringLiteral("Storage"));
    TestClock testClock;
    std::unique_ptr<CClipStorage> storage;
    std::unique_ptr<CClipFtpBackup> backup;
    FtpBackupSettings settings;
    std::optional<FtpServerProfile> profile;

private:
    std::mutex m_mutex;
    QStringList m_log;
    QStringList m_running;
};

TEST_F(ClipFtpBackupTest, ClipGoesUpIntoTheJoinedFolderAndLosesItsArchiveBit)
{
    const QString clip = MakeClip(QStringLiteral("New/cam/a.zkd"));
    EXPECT_EQ(BackUp(clip), 0u);
    EXPECT_EQ(Sha256(Served(QStringLiteral("web/clips/a.zkd"))), Sha256(clip));
    // The folder is entered one part at a time from the root. The clip travels under its temporary
    // name and gets its own only by the rename, so a half-sent file doesn't appear under the final
    // name.
    EXPECT_EQ(server->Wire({"CWD", "STOR", "RNTO"}),
        QStringList({"CWD /", "CWD web", "CWD clips", "STOR temp_a.zkd", "RNTO a.zkd"}));
    EXPECT_EQ(Attributes(clip) & FILE_ATTRIBUTE_ARCHIVE, 0u);
    EXPECT_EQ(Running(), QStringList({"on, status 1", "off"}));
    EXPECT_EQ(backup->Session().BytesSent(), 70000u + 3);
    EXPECT_TRUE(Log().isEmpty());
    EXPECT_TRUE(storage->FtpBackupQueue().isEmpty());

    // An empty "ftpfolder" stores into the login folder.
    settings.folder.clear();
    // No new backup is built here: the changed folder takes effect because the settings are asked
    // for again in the next turn.
    const QString b = MakeClip(QStringLiteral("New/cam/b.zkd"));
    EXPECT_EQ(BackUp(b), 0u);
    EXPECT_EQ(Sha256(Served(QStringLiteral("b.zkd"))), Sha256(b));
}

TEST_F(ClipFtpBackupTest, ClipsThatNeedNoBackupAreSkippedSilently)
{
    const struct {
        const char* name;
        std::function<void(ClipFtpBackupTest&, const QString&)> prepare;
    } cases[] = {
        {"archive bit cleared",
            [](ClipFtpBackupTest&, const QString& p) { SetClipAttributes(p, 0x80); }},
        {"file gone", [](ClipFtpBackupTest&, const QString& p) { QFile::remove(p); }},
        {"no ftpserver", [](ClipFtpBackupTest& t, const QString&) { t.settings.server.clear(); }},
        {"missing profile", [](ClipFtpBackupTest& t, const QString&) { t.profile.reset(); }},
    };
    // Each round starts with MakeBackup, because two of the cases empty the server name or the
    // profile and would otherwise spoil the rounds after them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MakeBackup();
        const QString clip = MakeClip(QStringLiteral("New/a.zkd"));
        c.prepare(*this, clip);
        EXPECT_EQ(BackUp(clip), 0u);
        EXPECT_TRUE(storage->FtpBackupQueue().isEmpty());
    }
    // Checked once for the four cases together: without a USER command the server saw no login, so
    // the reasons to skip are found before connecting.
    EXPECT_TRUE(server->Wire({"USER", "STOR"}).isEmpty());

    // A clip a writer still holds: logged in, nothing sent, nothing logged.
    const QString clip = MakeClip(QStringLiteral("New/held.zkd"));
    const int fd = ::open(QFile::encodeName(clip).constData(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(LockForWriting(fd));
    EXPECT_EQ(BackUp(clip), 0u);
    ::close(fd);
    EXPECT_TRUE(server->Wire({"STOR"}).isEmpty());
    EXPECT_NE(Attributes(clip) & FILE_ATTRIBUTE_ARCHIVE, 0u);
    EXPECT_TRUE(Log().isEmpty());
}

TEST_F(ClipFtpBackupTest, FtpDeleteQueuesTheFileCommandWithItsExceptions)
{
    const struct {
        uint32_t ftpDelete;
        const char* clip;
        uint32_t attributes;
        std::optional<uint32_t> command;
    } cases[] = {
        {0, "New/a0.zkd", 0x20, std::nullopt},
        {1, "New/cam/a1.zkd", 0x20, ID_CLIP_STORE},
        {1, "Storage/cam/s1.zkd", 0x20, std::nullopt},
        {2, "Storage/a2.zkd", 0x20, ID_CLIP_RECYCLE},
        {2, "New/r2.zkd", 0x21, std::nullopt},
        {3, "New/a3.zkd", 0x20, ID_CLIP_DESTROY},
        {3, "New/r3.zkd", 0x21, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clip);
        storage.reset(); // a fresh file command queue
        MakeBackup();
        settings.ftpDelete = c.ftpDelete;
        const QString clip = MakeClip(QString::fromUtf8(c.clip), 1000, c.attributes);
        EXPECT_EQ(BackUp(clip), 0u);
        // With the archive bit gone, 0x21 leaves the read-only bit 0x1. From 0x20 nothing is left,
        // and a file without other attributes reads as FILE_ATTRIBUTE_NORMAL, 0x80.
        EXPECT_EQ(Attributes(clip), c.attributes & 0x1 ? 0x1u : 0x80u);
        // Stays empty for the cases without a command, so the comparison also proves that nothing
        // was queued.
        std::vector<std::pair<QString, uint32_t>> expected;
        if (c.command)
            expected.emplace_back(clip, *c.command);
        EXPECT_EQ(Commands(), expected);
    }
}

TEST_F(ClipFtpBackupTest, FailuresAreLoggedAndTheClipKeepsItsArchiveBit)
{
    // `log` is only the beginning of the expected line, since the server's wording and its address
    // follow. The first three cases fail by a reply of the server, the fourth before anything is
    // stored, the last while connecting.
    const struct {
        const char* name;
        std::function<void(ClipFtpBackupTest&)> prepare;
        const char* clip;
        QString log;
    } cases[] = {
        {"read-only user",
            [](ClipFtpBackupTest& t) {
                t.profile->user = QStringLiteral("ro");
                t.profile->password = QStringLiteral("ro");
            },
            "New/a.zkd", QStringLiteral("FTP 12003: 550, 550 ")},
        {"wrong password",
            [](ClipFtpBackupTest& t) { t.profile->password = QStringLiteral("wrong"); },
            "New/a.zkd", QStringLiteral("FTP 12003: 530, 530 ")},
        {"folder refused",
            [](ClipFtpBackupTest& t) { t.settings.folder = QStringLiteral("/missing"); },
            "New/a.zkd", QStringLiteral("FTP 12003: 550, 550 ")},
        {"name with a line feed", [](ClipFtpBackupTest&) {}, "New/a\nDELE x.zkd",
            QStringLiteral("FTP PutFile: 123")},
        {"no server", [](ClipFtpBackupTest& t) { t.profile->server = QStringLiteral("127.0.0.2"); },
            "New/a.zkd", QStringLiteral("FTP Connect: 12029")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new backup per case also starts the count of failures again; otherwise the pause below
        // would grow from case to case.
        MakeBackup();
        c.prepare(*this);
        const QString clip = MakeClip(QString::fromUtf8(c.clip));
        // The log keeps the lines of earlier cases, so the test counts from here.
        const qsizetype logged = Log().size();
        EXPECT_EQ(BackUp(clip), CClipFtpBackup::kErrorPauseMs);
        ASSERT_EQ(Log().size(), logged + 1);
        EXPECT_TRUE(Log().last().startsWith(c.log)) << Log().last().toStdString();
        EXPECT_FALSE(Log().last().contains(kFtpPassword));
        EXPECT_NE(Attributes(clip) & FILE_ATTRIBUTE_ARCHIVE, 0u);
        // A failed clip leaves the queue and isn't tried again by itself. What remains is its
        // archive bit, which still marks it as not backed up.
        EXPECT_TRUE(storage->FtpBackupQueue().isEmpty());
        EXPECT_TRUE(Commands().empty());
        // The first part covers a run that was not announced at all; once one was announced, it
        // must also have been ended.
        EXPECT_TRUE(Running().isEmpty() || Running().last() == QLatin1String("off"));
    }
    // Sent as it is, the line feed would end the STOR command and make "DELE x.zkd" a command of
    // its own. The two checks look for it as part of a name and as a separate command.
    EXPECT_TRUE(server->Wire({"STOR", "RNTO"}).filter(QStringLiteral("DELE x")).isEmpty());
    EXPECT_TRUE(server->Wire({"DELE"}).filter(QStringLiteral("x.zkd")).isEmpty());
}

TEST_F(ClipFtpBackupTest, ProfileFromTheStoreWithAnAwkwardPasswordLogsIn)
{
    const QString key = QStringLiteral("server\\ftp\\srv");
    // SetRegString takes the value before the name of the entry. The password is stored in Base64.
    // No entries are written for the folder and the passive mode, so the checks below show their
    // defaults, "/" and on.
    ASSERT_TRUE(
        SetRegString(kRegistryRoot, key, QStringLiteral("127.0.0.1"), QStringLiteral("server")));
    ASSERT_TRUE(SetRegString(kRegistryRoot, key, QStringLiteral("u"), QStringLiteral("user")));
    ASSERT_TRUE(
        SetRegString(kRegistryRoot, key, Base64Encode(kFtpPassword), QStringLiteral("password")));
    ASSERT_TRUE(SetRegDword(kRegistryRoot, key, QStringLiteral("tempfiles"), 0));
    const std::optional<FtpServerProfile> read = FtpServerProfile::Read(QStringLiteral("srv"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->password, kFtpPassword);
    EXPECT_EQ(read->folder, QStringLiteral("/"));
    EXPECT_TRUE(read->passive);
    EXPECT_FALSE(read->tempFiles);
    EXPECT_FALSE(FtpServerProfile::Read(QStringLiteral("other")));
    // A name that climbs out of the profiles' key is refused, not looked up.
    EXPECT_FALSE(FtpServerProfile::Read(QStringLiteral("..\\srv")));

    profile = read;
    // The profile's folder is "/" here, so the clip goes to "/clips". That folder has to exist: a
    // missing one fails the backup, as the "folder refused" case shows.
    QDir().mkpath(Served(QStringLiteral("clips")));
    const QString clip = MakeClip(QStringLiteral("New/a.zkd"));
    EXPECT_EQ(BackUp(clip), 0u);
    // With "tempfiles" off the clip is stored under its own name at once, and no rename follows.
    EXPECT_EQ(server->Wire({"STOR", "RNTO"}), QStringList({"STOR a.zkd"}));
    EXPECT_EQ(backup->Session().BytesSent(), 70000u + 2);
    EXPECT_TRUE(QFile::exists(Served(QStringLiteral("clips/a.zkd"))));
}

class ClipFtpBackupSlowServerTest : public ClipFtpBackupTest {
protected:
    void SetUp() override
    {
        // Starts the server with a limit of 256 KiB per second in place of the base class's SetUp.
        // At that rate a clip of 64 MiB takes about 256 s, so an upload is surely still under way
        // when a test stops the server.
        StartServer(256 * 1024);
        // Five checks without progress end an upload. At 100 ms each that is the "0.5 s" of the
        // expected message, counted on the test clock.
        MakeBackup(5, &testClock);
    }
    TestClock& clock = testClock;
};

TEST_F(ClipFtpBackupSlowServerTest, StalledUploadIsCancelledAndLoggedAndTheNextClipGoesThrough)
{
    const QString clip = MakeClip(QStringLiteral("New/big.zkd"), 64 << 20);
    storage->QueueFtpBackup(clip);
    std::atomic<bool> done {false};
    // Starts with a value that is neither success nor the error pause, so that a turn that sets
    // nothing is noticed.
    uint32_t pause = 1;
    std::thread turn([&] {
        pause = backup->RunTurn(clock);
        done = true;
    });
    // `done` is watched too, so a turn that fails before its first byte doesn't keep the test
    // waiting.
    ASSERT_TRUE(WaitUntil([&] { return backup->Session().BytesSent() > 0 || done; }));
    // A stopped process keeps its connections open, and the system goes on accepting data until
    // the buffers are full. The upload therefore sees no error, only a lack of progress.
    ASSERT_TRUE(server->Signal(SIGSTOP));
    // Once the buffers are full nothing moves: the checks count to the limit.
    while (!done) {
        // Time moves on only when the turn is really asleep between two checks. Advancing
        // regardless would let the clock run ahead while data still flows into the buffers.
        if (clock.WaitForSleepers(1, 200))
            clock.Advance(CClipFtpBackup::kCheckMs);
    }
    // The join comes before `pause` is read: it's a plain variable written by the other thread.
    turn.join();
    server->Signal(SIGCONT);
    EXPECT_EQ(pause, CClipFtpBackup::kErrorPauseMs);
    ASSERT_EQ(Log().size(), 1);
    EXPECT_TRUE(Log().first().startsWith(QLatin1String("FTP send error: no progress for 0.5 s, ")))
        << Log().first().toStdString();
    EXPECT_TRUE(Log().first().endsWith(
        QStringLiteral(" of 67108864 bytes sent, server 127.0.0.1:%1").arg(server->Port())))
        << Log().first().toStdString();
    EXPECT_NE(Attributes(clip) & FILE_ATTRIBUTE_ARCHIVE, 0u);
    EXPECT_EQ(Running(), QStringList({"on, status 1", "off"}));

    // Uses the same backup and session as the cancelled clip, to show that the cancelled transfer
    // leaves nothing behind that hinders the next one.
    const QString next = MakeClip(QStringLiteral("New/next.zkd"), 1000);
    storage->QueueFtpBackup(next);
    EXPECT_EQ(backup->RunTurn(clock), 0u);
    EXPECT_EQ(Sha256(Served(QStringLiteral("web/clips/next.zkd"))), Sha256(next));
}

// A server that stops answering does not hold the program's stop: neither
// in the login nor in the middle of a clip.
TEST_F(ClipFtpBackupSlowServerTest, StopEndsTheThreadAtOnceWhileTheServerIsSilent)
{
    for (const bool inUpload : {false, true}) {
        SCOPED_TRACE(inUpload ? "upload" : "login");
        // The stall limit of 300 checks would take 30 s on a clock that the test doesn't advance
        // during the transfer, so only StopThread can end the wait.
        MakeBackup(300, &clock, CClipFtpBackup::Threads::Start);
        storage->QueueFtpBackup(MakeClip(QStringLiteral("New/big.zkd"), 64 << 20));
        if (!inUpload) {
            // Stopped before the thread wakes from its first pause: the system still accepts the
            // connection, but no greeting comes, and the login hangs.
            ASSERT_TRUE(server->Signal(SIGSTOP));
        }
        ASSERT_TRUE(clock.WaitForSleepers(1));
        clock.Advance(CClipFtpBackup::kTurnPauseMs);
        ASSERT_TRUE(clock.WaitForSleepers(0));
        if (inUpload) {
            ASSERT_TRUE(WaitUntil([&] { return backup->Session().BytesSent() > 0; }));
            ASSERT_TRUE(server->Signal(SIGSTOP));
        }
        QElapsedTimer timer;
        timer.start();
        backup->StopThread();
        EXPECT_TRUE(WaitUntil([&] { return backup->ThreadStopped(); }, 10000));
        // Measured in real time. The wait above allows more than this limit, so a stop that is
        // merely slow is reported with its duration.
        EXPECT_LT(timer.elapsed(), 2000);
        // An upload broken off by the stop is not a failure and leaves no line in the log.
        EXPECT_TRUE(Log().isEmpty()) << Log().join(u'\n').toStdString();
        backup.reset();
        // The server has to run again for the next round, which needs a working login.
        server->Signal(SIGCONT);
    }
}

TEST_F(ClipFtpBackupTest, ThreadPausesFiveSecondsAfterAnErrorAndStopsAtOnce)
{
    TestClock& clock = testClock;
    MakeBackup(300, &clock, CClipFtpBackup::Threads::Start);
    // Refused for each clip, so each failure is logged.
    profile->user = profile->password = QStringLiteral("ro");
    storage->QueueFtpBackup(MakeClip(QStringLiteral("New/a.zkd")));
    storage->QueueFtpBackup(MakeClip(QStringLiteral("New/b.zkd")));
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(CClipFtpBackup::kTurnPauseMs);
    ASSERT_TRUE(WaitUntil([&] { return Log().size() == 1; }));
    ASSERT_TRUE(clock.WaitForSleepers(1));
    // One millisecond short of the pause: the thread must still be asleep and the second clip
    // still queued. The first has already left the queue with its failure.
    clock.Advance(CClipFtpBackup::kErrorPauseMs - 1);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(storage->FtpBackupQueue().size(), 1);
    clock.Advance(1);
    // Then the next turn's pause, and the next clip fails in its turn.
    ASSERT_TRUE(WaitUntil([&] {
        // Small steps, because the thread sleeps several times on the way: first the turn's pause,
        // then possibly between the checks of a transfer.
        if (clock.WaitForSleepers(1, 50))
            clock.Advance(100);
        return Log().size() == 2;
    }));
    EXPECT_TRUE(storage->FtpBackupQueue().isEmpty());
    backup->StopThread();
    EXPECT_TRUE(WaitUntil([&] { return backup->ThreadStopped(); }, 5000));
}

// The thread's naps on the test clock, as the loop takes them.
std::vector<uint64_t> Naps(TestClock& clock, int count)
{
    std::vector<uint64_t> naps;
    // Ends early when no new sleep begins in time. The caller then gets a shorter list, and its
    // comparison fails instead of hanging.
    for (int i = 0; i < count; ++i) {
        // A sleeper whose deadline has come is still waking.
        if (!WaitUntil([&] {
                return clock.Sleepers() == 1 && clock.EarliestDeadlineMs() > clock.NowMs();
            }))
            break;
        // Advances by exactly the time left, so each entry is one whole sleep and the thread wakes
        // just at its deadline.
        const uint64_t nap = clock.EarliestDeadlineMs() - clock.NowMs();
        naps.push_back(nap);
        clock.Advance(nap);
    }
    return naps;
}

TEST_F(ClipFtpBackupTest, RefusedLoginIsLoggedOnceAndRetriesBackOff)
{
    TestClock& clock = testClock;
    MakeBackup(300, &clock, CClipFtpBackup::Threads::Start);
    profile->password = QStringLiteral("wrong");
    for (const char* name : {"New/a.zkd", "New/b.zkd", "New/c.zkd"})
        storage->QueueFtpBackup(MakeClip(QString::fromUtf8(name)));
    // Each turn's own pause, then the pause after its failure.
    EXPECT_EQ(Naps(clock, 6), (std::vector<uint64_t> {2000, 5000, 2000, 10000, 2000, 20000}));
    // Waits until the thread sleeps again, so that the counts below are taken between two turns.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(server->Wire({"USER"}).size(), 3);
    // Three refused logins, one line: the same failure isn't repeated in the log while the run of
    // failures lasts.
    ASSERT_EQ(Log().size(), 1);
    EXPECT_EQ(Log().first(),
        QStringLiteral("FTP 12003: 530, 530 Authentication failed., server 127.0.0.1:%1")
            .arg(server->Port()));

    // A clip that goes up ends the run: the next refusal is said again and
    // paced from the start.
    storage->QueueFtpBackup(MakeClip(QStringLiteral("New/d.zkd")));
    profile->password = kFtpPassword;
    EXPECT_EQ(Naps(clock, 1), std::vector<uint64_t> {2000});
    // Waits for the final name, which appears only with the rename, not for the temporary file.
    ASSERT_TRUE(
        WaitUntil([&] { return QFile::exists(Served(QStringLiteral("web/clips/d.zkd"))); }));
    storage->QueueFtpBackup(MakeClip(QStringLiteral("New/e.zkd")));
    profile->password = QStringLiteral("wrong");
    // 5000 instead of 40000, the pause a fourth failure in a row would bring: the upload has set
    // the count back. The second log line below shows the same for the message.
    EXPECT_EQ(Naps(clock, 2), (std::vector<uint64_t> {2000, 5000}));
    EXPECT_EQ(Log().size(), 2);
    backup->StopThread();
    EXPECT_TRUE(WaitUntil([&] { return backup->ThreadStopped(); }, 5000));
}

} // namespace

namespace {

// A link slower than the stall check is long: 0.8 MB at 40 kB/s against a
// check of 6 s. curl reads the whole clip into its buffers within the first
// second; the server takes it over more than 10 s.
class ClipFtpBackupSlowLinkTest : public ClipFtpBackupTest {
protected:
    static constexpr int kBytesPerSecond = 40 * 1000;
    static constexpr int kStallChecks = 60;
    void SetUp() override
    {
        StartServer(kBytesPerSecond);
        // Runs on the system clock, so the stall limit is 60 checks of 100 ms in real time, and
        // the test takes as long as the transfer.
        MakeBackup(kStallChecks);
    }
};

TEST_F(ClipFtpBackupSlowLinkTest, ClipTheLinkCarriesIsFinishedAndRenamed)
{
    const QString clip = MakeClip(QStringLiteral("New/cam/slow.zkd"), 800 * 1000);
    // The clip is read to its end long before the server has it, and the time between exceeds the
    // stall limit. Success therefore shows that progress is judged by what the link carries, not
    // by what is read from the file.
    EXPECT_EQ(BackUp(clip), 0u);
    EXPECT_EQ(Sha256(Served(QStringLiteral("web/clips/slow.zkd"))), Sha256(clip));
    EXPECT_FALSE(QFile::exists(Served(QStringLiteral("web/clips/temp_slow.zkd"))));
    EXPECT_EQ(server->Wire({"STOR", "RNTO"}), QStringList({"STOR temp_slow.zkd", "RNTO slow.zkd"}));
    EXPECT_EQ(Attributes(clip) & FILE_ATTRIBUTE_ARCHIVE, 0u);
    EXPECT_TRUE(Log().isEmpty()) << Log().join(u'\n').toStdString();
}

} // namespace
