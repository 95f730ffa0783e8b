// The command mailslot's verbs: the pure argument parsers and records, and
// each verb's effect on recording fakes, sent through the real socket by the
// Python client as a user's script would (UTF-16 and 8-bit text); the "mlist"
// and "clist" answers read back by the same client.
#include "app/CommandVerbs.h"

#include "app/ClipCommandPaths.h"
#include "app/ClipsPaneAccess.h"
#include "app/ConnectionRecord.h"
#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/ZorvKelmApp.h"
#include "platform/ipc/NamedPipe.h"
#include "platform/paths/Paths.h"
#include "tests/app/FakeAppUi.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <thread>

namespace zk::test {
namespace {

// ---- pure parts ----

TEST(CommandVerbs, RenameSplitsAtTheFirstTildeUnlessItLeads)
{
    // The first tilde splits only from index 1 on, so "Porch~Yard~2" gives "Porch" and "Yard~2"
    // with the later tilde kept. With a tilde at index 0 the whole text is the old name and the
    // new name is empty, even though "~a~b" has a second tilde. An empty new name therefore stands
    // both for "Porch" and for "Porch~".
    const struct {
        const char* argument;
        const char* oldName;
        const char* newName;
    } cases[] = {
        {"Porch~Yard", "Porch", "Yard"},
        {"Porch~Yard~2", "Porch", "Yard~2"},
        {"~a~b", "~a~b", ""},
        {"Porch", "Porch", ""},
        {"Porch~", "Porch", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        const RenameArgument got = ParseRenameArgument(QString::fromUtf8(c.argument));
        EXPECT_EQ(got.oldName, QString::fromUtf8(c.oldName));
        EXPECT_EQ(got.newName, QString::fromUtf8(c.newName));
    }
}

TEST(CommandVerbs, AddCamRefusesNamesNoCameraKeyCanHold)
{
    // The length limit lies between 99 characters, accepted, and 100, refused. An empty name,
    // control characters (the tab and U+0085, which lies outside ASCII) and a backslash are
    // refused too, the last because it would read as a step down to a subkey. Spaces, slashes and
    // accented letters pass.
    const struct {
        QString name;
        bool refused;
    } cases[] = {
        {QStringLiteral("Yard"), false},
        {QStringLiteral("K\u00e4m 2/West"), false},
        {QString(99, u'x'), false},
        {QString(100, u'x'), true},
        {QString(), true},
        {QStringLiteral("a\tb"), true},
        {QStringLiteral("a\u0085b"), true},
        {QStringLiteral("Cameras\\x"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        // The check yields an optional fault, so the table compares only whether there is one and
        // leaves the wording free.
        EXPECT_EQ(AddCamNameFault(c.name).has_value(), c.refused);
    }
}

TEST(ConnectionRecordTest, FieldsSitAtTheirOffsetsAndTextsAreCut)
{
    // The values are picked to show up a wrong layout: a user name longer than its field, a
    // negative rate that must stay signed, and fractions that must travel as doubles.
    ConnectionFacts facts;
    facts.active = true;
    facts.address = 0x0401A8C0; // 192.168.1.4
    facts.user = QString(70, u'u');
    facts.object = QStringLiteral("Porch");
    facts.kbps = -5;
    facts.framesPerSecond = 12.5;
    facts.secondsConnected = 3600;
    facts.connectTime = 46000.25;
    facts.previousSeconds = 42;
    facts.units = 1234;
    facts.visits = 3;
    const ConnectionRecord record = MakeConnectionRecord(facts);
    const QByteArray bytes = RecordBytes(&record, 1);
    ASSERT_EQ(bytes.size(), 312);
    // The second argument only selects the type to read; its value is overwritten. Copying with
    // memcpy permits a read at any offset without alignment or aliasing trouble.
    const auto at = [&](int offset, auto value) {
        std::memcpy(&value, bytes.constData() + offset, sizeof value);
        return value;
    };
    // Byte 0 marks the closing record and is 0 in a record that carries a connection; byte 1 is
    // the active flag.
    EXPECT_EQ(at(0, uint8_t()), 0);
    EXPECT_EQ(at(1, uint8_t()), 1);
    EXPECT_EQ(uint8_t(bytes[4]), 0xC0);
    EXPECT_EQ(uint8_t(bytes[7]), 0x04);
    // 62 characters and the terminator.
    EXPECT_EQ(at(8 + 61 * 2, char16_t()), u'u');
    EXPECT_EQ(at(8 + 62 * 2, char16_t()), 0);
    EXPECT_EQ(at(136, char16_t()), u'P');
    EXPECT_EQ(at(136 + 5 * 2, char16_t()), 0);
    EXPECT_EQ(at(264, int32_t()), -5);
    EXPECT_EQ(at(272, double()), 12.5);
    EXPECT_EQ(at(280, int32_t()), 3600);
    EXPECT_EQ(at(288, double()), 46000.25);
    EXPECT_EQ(at(296, int32_t()), 42);
    EXPECT_EQ(at(300, uint32_t()), 1234u);
    EXPECT_EQ(at(304, uint32_t()), 3u);
    // These offsets are the gaps between fields. The user text takes 63 units from offset 8 and
    // ends at 134, two bytes before the object text at 136; that one ends at 262, before the rate
    // at 264. The gaps at 268 and 284 align the doubles at 272 and 288, and the one at 308 fills
    // the record up to 312. They must be zero because the record is handed on as raw bytes, which
    // would otherwise carry leftover memory.
    for (int zero : {2, 134, 262, 268, 284, 308})
        EXPECT_EQ(at(zero, uint16_t()), 0) << zero;

    // The list ends with a record whose first byte is 1 and whose other 311 bytes are zero, so a
    // reader can tell the end without knowing the count beforehand.
    const ConnectionRecord closing = ClosingConnectionRecord();
    const QByteArray end = RecordBytes(&closing, 1);
    EXPECT_EQ(end, QByteArray(1, '\1') + QByteArray(311, '\0'));
}

// ---- the verbs against fakes ----

struct FakeCamera {
    // Stands in for a camera window. Its address is passed around as a CCameraWnd pointer, so it
    // has to stay put for as long as a layout lists it.
    QString name;
};

// The result is an opaque handle: it may be stored, compared and given back to NameOf, but never
// used as a real CCameraWnd, since there is no such object behind it.
CCameraWnd* Handle(FakeCamera& camera)
{
    return reinterpret_cast<CCameraWnd*>(&camera);
}

QString NameOf(CCameraWnd* camera)
{
    return reinterpret_cast<FakeCamera*>(camera)->name;
}

// Every fake writes what was asked of it into one log, in order.
class NamedLayout : public FakeLayout {
public:
    // The semaphore starts free and takes its time from the clock passed in, so a test can end a
    // wait by advancing that clock. The log is held by reference and must outlive the layout.
    NamedLayout(QStringList& log, Clock& clock)
        : listSemaphore(true, clock)
        , m_log(log)
    {
    }
    zk::Semaphore& CameraListSemaphore() override { return listSemaphore; }
    // The name is logged as it was asked for, before the search, so a failed lookup leaves a trace
    // too. The search ignores case: "snap:porch" logs "select porch" and still finds "Porch". The
    // first match wins, and no match gives null.
    CCameraWnd* SelectCameraByName(const QString& name) override
    {
        m_log << QStringLiteral("select ") + name;
        for (CCameraWnd* camera : cameras) {
            if (NameOf(camera).compare(name, Qt::CaseInsensitive) == 0)
                return camera;
        }
        return nullptr;
    }
    bool OnLayoutCommand(unsigned id) override
    {
        m_log << QStringLiteral("layout %1").arg(id);
        return true;
    }
    void ScheduleGroupRebuild() override { m_log << QStringLiteral("rebuild"); }
    void SendSize() override { m_log << QStringLiteral("size"); }

    zk::Semaphore listSemaphore;

private:
    QStringList& m_log;
};

class VerbFrame : public FakeMainFrame {
public:
    VerbFrame(QStringList& log, Clock& clock)
        : named(log, clock)
        , m_log(log)
    {
    }
    // Hands out the recording layout in place of the base class's own, so tests must add cameras
    // and connections to `named`, or the verbs won't see them.
    ILayoutWnd& Layout() override { return named; }
    // The hook runs after the log entry and while the "hide" verb is still being carried out,
    // which lets a test call the dispatcher again from inside itself.
    void HideWindow() override
    {
        m_log << QStringLiteral("hide");
        if (onHide)
            onHide();
    }
    void ShowWindow() override { m_log << QStringLiteral("show"); }

    NamedLayout named;
    std::function<void()> onHide;

private:
    QStringList& m_log;
};

// Logs the camera's stored name, not the name in the command, so "reset:PORCH" shows up as "timer
// Porch 777 250" and proves which camera was reached.
class RecordingDispatch : public ICameraDispatch {
public:
    explicit RecordingDispatch(QStringList& log)
        : m_log(log)
    {
    }
    QString Name(CCameraWnd& camera) override { return NameOf(&camera); }
    void ArmTimer(CCameraWnd& camera, unsigned id, unsigned ms) override
    {
        m_log << QStringLiteral("timer %1 %2 %3").arg(NameOf(&camera)).arg(id).arg(ms);
    }
    void SetNewName(CCameraWnd& camera, const QString& name) override
    {
        m_log << QStringLiteral("newname %1 %2").arg(NameOf(&camera), name);
    }
    void OnCommand(CCameraWnd& camera, unsigned id) override
    {
        m_log << QStringLiteral("command %1 %2").arg(NameOf(&camera)).arg(id);
    }
    void PtzCommand(CCameraWnd& camera, int id, const QString& text) override
    {
        m_log << QStringLiteral("ptz %1 %2 %3").arg(NameOf(&camera)).arg(id).arg(text);
    }
    // Creates and logs the camera but doesn't list it in the layout; placing it there is left to
    // the verb, and the addcam tests check that it does so.
    CCameraWnd* CreateCamera(const QString& name) override
    {
        m_log << QStringLiteral("create ") + name;
        created.push_back({name});
        return Handle(created.back());
    }

    // A deque keeps its elements in place when it grows at the end, so handles given out earlier
    // stay valid. A vector would move them.
    std::deque<FakeCamera> created;

private:
    QStringList& m_log;
};

class RecordingPane : public IClipsPane {
public:
    explicit RecordingPane(QStringList& log)
        : m_log(log)
    {
    }
    void QueueFtpBackup(const QString&) override { }
    bool IsInNewFolder(const QString&) override { return false; }
    // Only the request is recorded and no file is touched, so the clip tests see the command id
    // and path that the verb chose.
    void QueueFileCommand(const QString& path, uint32_t id) override
    {
        m_log << QStringLiteral("file %1 %2").arg(id).arg(path);
    }
    void ReloadFolders() override { m_log << QStringLiteral("reload"); }

private:
    QStringList& m_log;
};

QString ClientScript()
{
    return SourcePath(QStringLiteral("tests/app/command_client.py"));
}

// The client is a separate process and is told this folder on its command line, so it reaches the
// sockets of the test's own data root.
QString IpcFolder()
{
    return QDir::cleanPath(DataRoot() + QStringLiteral("/ipc"));
}

// Runs the client to its end; its standard output.
QByteArray RunClient(const QStringList& args)
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty()) {
        ADD_FAILURE() << "needs python3";
        return {};
    }
    QProcess client;
    // Waits up to 30 seconds for the client to end, so a sent message has been delivered before
    // the caller goes on. A failure is recorded without stopping the test, because the fatal gtest
    // assertions can't be used in a function that returns a value; the caller then gets empty
    // output.
    client.start(python, QStringList {ClientScript()} + args);
    if (!client.waitForFinished(30000) || client.exitCode() != 0) {
        ADD_FAILURE() << "client failed: " << client.readAllStandardError().toStdString();
        return {};
    }
    return client.readAllStandardOutput();
}

// Runs a real application object, mailslot and message log against recording fakes. All fakes
// share m_log, so the order of calls across the frame, the dispatch and the pane can be compared
// as one list.
class VerbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MailslotCreateResult created = Mailslot::Create(kCommandMailslotName);
        ASSERT_EQ(created.status, MailslotCreateStatus::Created);
        m_app.m_mailslot = std::move(created.mailslot);
        m_app.m_pMainWnd = &m_frame;
        m_app.m_pStatus = m_block.get();
        m_app.m_cameraDispatch = &m_dispatch;
        m_app.m_webServerStart = [this] { m_log << QStringLiteral("webserver"); };
        RegisterClipsPane(&m_pane);
        // The log is attached to the fixture's status block and then emptied, so that line counts
        // in a test start from zero.
        AttachMessageLog(m_block.get(), false, [] {});
        ClearLog();
        for (FakeCamera& camera : m_cameras)
            m_frame.named.cameras.push_back(Handle(camera));
    }
    // This runs before any member is destroyed. The block is declared last and so goes first,
    // which is why the log has to let go of it here. The pipe workers are stopped while the
    // application still exists.
    void TearDown() override
    {
        DetachMessageLog();
        UnregisterClipsPane(&m_pane);
        m_app.m_statusPipes.Stop();
        m_app.m_pMainWnd = nullptr;
    }

    // Sends `text` in the given form through the client, dispatches, and
    // returns what the fakes were asked.
    QStringList Dispatch(const QString& text, const char* form)
    {
        // Entries from setup or from an earlier message are dropped, so the result holds the
        // effects of this one message. The client has ended before the dispatcher runs, hence one
        // dispatcher call is enough and the mailslot must be empty afterwards.
        m_log.clear();
        RunClient({QStringLiteral("send"), IpcFolder(), QString::fromLatin1(form), text});
        DispatchCommands(m_app);
        EXPECT_FALSE(m_app.m_mailslot.HasMessage());
        return m_log;
    }

    // Keeps the records whose source is "App", where the verbs' refusals are logged, and leaves
    // out lines that a test logs itself under another source. The newest comes first, so index 0
    // is the latest refusal.
    std::vector<LogRecord> AppLines()
    {
        std::vector<LogRecord> lines;
        for (const LogRecord& r : CopyLogRecords()) {
            if (QString::fromUtf16(r.source) == u"App")
                lines.push_back(r);
        }
        return lines;
    }

    // The order of declaration matters: the log and the clock come before the fakes that hold
    // references to them, and the fakes before the application that points to them, so that
    // destruction in reverse order leaves nothing dangling.
    TempDataRoot m_root;
    TestClock m_clock;
    FakeAppUi m_ui;
    QStringList m_log;
    VerbFrame m_frame {m_log, m_clock};
    RecordingDispatch m_dispatch {m_log};
    RecordingPane m_pane {m_log};
    // The second camera's name starts with a tilde, so that "rename:~a~b" can find a camera by the
    // whole argument and be refused only for want of a new name.
    std::deque<FakeCamera> m_cameras {{QStringLiteral("Porch")}, {QStringLiteral("~a~b")}};
    CZorvKelmApp m_app {m_ui, m_clock};
    std::unique_ptr<SharedStatusBlock> m_block = std::make_unique<SharedStatusBlock>();
};

TEST_F(VerbTest, EachVerbReachesItsTarget)
{
    // Verbs compare by exact case, so "RESET:Porch" and "Snap:Porch" do nothing, while camera
    // names ignore case. A verb without a colon gets an empty argument, hence "reset" asks for the
    // camera "". The audio verb finds its camera without selecting it. For ptz, just the first two
    // colons after the verb's own text are separators: in "ptz:porch:100:a:b" the id is 100 and
    // the text "a:b". Id 58730 goes out as a plain command, 100 and 58686 as PTZ commands, and a
    // missing id becomes 0.
    const struct {
        const char* text;
        QStringList effect;
    } cases[] = {
        {"hide", {"hide"}},
        {"show", {"show"}},
        {"sortcams", {"size"}},
        {"snap:porch", {"select porch", "layout 58473"}},
        {"snap:nobody", {"select nobody"}},
        {"video:Porch", {"select Porch", "layout 58500"}},
        {"areset:Porch", {"select Porch", "timer Porch 780 50"}},
        {"reset:PORCH", {"select PORCH", "timer Porch 777 250"}},
        {"delcam:Porch", {"select Porch", "timer Porch 665 50"}},
        {"reset", {"select "}},
        {"RESET:Porch", {}},
        {"rename:Porch~Yard", {"select Porch", "newname Porch Yard", "timer Porch 778 250"}},
        {"rename:~a~b", {"select ~a~b"}},
        {"rename:Nobody~Yard", {"select Nobody"}},
        {"server", {"webserver", "reload"}},
        {"audio:PORCH", {"command Porch 32820"}},
        {"audio:nobody", {}},
        {"ptz:porch:58730", {"select porch", "command Porch 58730"}},
        {"ptz:porch:100:a:b", {"select porch", "ptz Porch 100 a:b"}},
        {"ptz:porch:58686:(null)", {"select porch", "ptz Porch 58686 (null)"}},
        {"ptz:porch", {"select porch", "ptz Porch 0 "}},
        {"ptz:nobody:58730", {"select nobody"}},
        {"unknown:x", {}},
        {"Snap:Porch", {}},
        {"", {}},
    };
    // The whole table runs once in each text form, since a message must mean the same whether it
    // arrives as UTF-16 or as 8-bit text.
    for (const char* form : {"utf16", "8bit"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(form) + " " + c.text);
            EXPECT_EQ(Dispatch(QString::fromUtf8(c.text), form), c.effect);
        }
    }
}

TEST_F(VerbTest, MresetClearsTheLog)
{
    // One line is logged first, so that the empty log at the end is the verb's doing and not just
    // the starting state.
    LogMessage(QStringLiteral("Test"), QStringLiteral("one"), 0);
    ASSERT_FALSE(CopyLogRecords().empty());
    Dispatch(QStringLiteral("mreset"), "8bit");
    EXPECT_TRUE(CopyLogRecords().empty());
}

TEST_F(VerbTest, RenameWithoutANewNameIsRefused)
{
    // The camera is looked up before the new name is judged, so the selection is logged, but
    // neither a new name nor a timer follows. One line of level 1 reports the refusal.
    EXPECT_EQ(Dispatch(QStringLiteral("rename:Porch~"), "utf16"),
        QStringList {QStringLiteral("select Porch")});
    ASSERT_EQ(AppLines().size(), 1u);
    EXPECT_EQ(AppLines()[0].level, 1);
}

TEST_F(VerbTest, ReenteredDispatcherReturnsAtOnce)
{
    bool pendingInside = false;
    // The inner call comes while the outer one is busy with "hide". It must return without
    // reading, so "show" is still waiting when the hook looks, and the outer call takes it
    // afterwards. Had the inner call read on, the flag would be false.
    m_frame.onHide = [&] {
        DispatchCommands(m_app);
        pendingInside = m_app.m_mailslot.HasMessage();
    };
    // Both messages are sent by one client run, so the second is already waiting while the first
    // is dispatched.
    RunClient({QStringLiteral("send"), IpcFolder(), QStringLiteral("utf16"), QStringLiteral("hide"),
        QStringLiteral("show")});
    DispatchCommands(m_app);
    EXPECT_TRUE(pendingInside) << "the inner call took the next message";
    EXPECT_EQ(m_log, (QStringList {QStringLiteral("hide"), QStringLiteral("show")}));
}

TEST_F(VerbTest, AddCamPutsTheCameraFirstAndLaysOut)
{
    // The camera is created first, then the groups are rebuilt and the layout is resized, so those
    // two steps already see the new camera.
    EXPECT_EQ(Dispatch(QStringLiteral("addcam:Yard"), "utf16"),
        (QStringList {
            QStringLiteral("create Yard"), QStringLiteral("rebuild"), QStringLiteral("size")}));
    ASSERT_EQ(m_frame.named.cameras.size(), 3u);
    EXPECT_EQ(NameOf(m_frame.named.cameras.front()), QStringLiteral("Yard"));
    // A zero wait succeeds only if the verb has given the semaphore back. It is released again to
    // leave it as found.
    EXPECT_TRUE(m_frame.named.listSemaphore.Acquire(0)) << "the list semaphore stayed taken";
    m_frame.named.listSemaphore.Release();
}

TEST_F(VerbTest, AddCamRefusals)
{
    // Fills the list from the fixture's 2 cameras to 63, with names c2 to c62, which leaves room
    // for exactly one more. The cameras live in the dispatch's deque, so their handles hold.
    while (m_frame.named.cameras.size() < 63)
        m_frame.named.cameras.push_back(Handle(m_dispatch.created.emplace_back(
            FakeCamera {QStringLiteral("c%1").arg(m_frame.named.cameras.size())})));
    m_log.clear();
    // The rows run in this order against one growing list. "PORCH" is refused because "Porch"
    // exists and names ignore case, "Yard" takes the last slot, and "Field" is a good name that
    // fails just because the list is full.
    const struct {
        QString text;
        bool added;
    } cases[] = {
        {QStringLiteral("addcam:"), false}, {QStringLiteral("addcam:a\x01z"), false},
        {QStringLiteral("addcam:Cameras\\Yard"), false},
        {QStringLiteral("addcam:") + QString(100, u'y'), false},
        {QStringLiteral("addcam:PORCH"), false}, {QStringLiteral("addcam:Yard"), true}, // the 64th
        {QStringLiteral("addcam:Field"), false}, // a 65th has no slot
    };
    // The message log isn't cleared between rows, so the expected count grows by one with each
    // refusal and stays put for the row that is added.
    size_t lines = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const size_t before = m_frame.named.cameras.size();
        const QStringList effect = Dispatch(c.text, "utf16");
        EXPECT_EQ(m_frame.named.cameras.size(), before + (c.added ? 1 : 0));
        EXPECT_EQ(effect.contains(QStringLiteral("rebuild")), c.added);
        lines += c.added ? 0 : 1;
        EXPECT_EQ(AppLines().size(), lines);
    }
    for (const LogRecord& r : AppLines())
        EXPECT_EQ(r.level, 1);
}

TEST_F(VerbTest, BusyCameraListDropsTheVerbWithALine)
{
    // The test holds the list semaphore itself, as another user of the list would, so each of the
    // three verbs has to wait for it and give up.
    ASSERT_TRUE(m_frame.named.listSemaphore.Acquire(0));
    for (const char* text : {"addcam:Yard", "audio:Porch", "clist"}) {
        SCOPED_TRACE(text);
        m_log.clear();
        RunClient({QStringLiteral("send"), IpcFolder(), QStringLiteral("utf16"),
            QString::fromUtf8(text)});
        // The dispatcher gets its own thread because it blocks on the test clock, which only this
        // thread moves.
        std::thread dispatcher([&] { DispatchCommands(m_app); });
        // The clock may be advanced only once the dispatcher is waiting on it. Advanced earlier,
        // the step would pass before the wait began and the wait would not end.
        ASSERT_TRUE(m_clock.WaitForSleepers(1));
        m_clock.Advance(kDispatchWaitMs);
        dispatcher.join();
        EXPECT_TRUE(m_log.isEmpty()) << m_log.join(u',').toStdString();
    }
    m_frame.named.listSemaphore.Release();
    // One line for each dropped verb. The "clist" request gave up before opening its pipe, so no
    // socket is left behind.
    EXPECT_EQ(AppLines().size(), 3u);
    EXPECT_FALSE(QFile::exists(NamedPipeSocketPath(kConnectionListPipeName)));
}

// ---- clip verbs ----

class ClipVerbTest : public VerbTest {
protected:
    void SetUp() override
    {
        VerbTest::SetUp();
        m_new = m_root.path() + QStringLiteral("/New");
        m_storage = m_root.path() + QStringLiteral("/Storage");
        m_outside = m_root.path() + QStringLiteral("/Outside");
        // Creates the three folders together with a directory named "sub.avi" in each, which has a
        // clip's extension but is no file.
        for (const QString& folder : {m_new, m_storage, m_outside})
            ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/sub.avi")));
        // Two of the folders are stored as the clip folder and the archive. The third is left out
        // of the registry and serves as the place no verb may reach.
        SetRegString(kRegistryRoot, QStringLiteral("clips"), m_new, QStringLiteral("path"));
        SetRegString(kRegistryRoot, QStringLiteral("clips"), m_storage, QStringLiteral("archive"));
        for (const QString& file : {m_new + QStringLiteral("/a.avi"),
                 m_storage + QStringLiteral("/b.zkd"), m_outside + QStringLiteral("/c.avi")}) {
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("clip");
        }
        // The link lies inside a clip folder but leads to a file outside, so a check of the path
        // text alone would let it through.
        ASSERT_EQ(::symlink(QFile::encodeName(m_outside + QStringLiteral("/c.avi")).constData(),
                      QFile::encodeName(m_new + QStringLiteral("/link.avi")).constData()),
            0);
    }

    QString m_new;
    QString m_storage;
    QString m_outside;
};

TEST_F(ClipVerbTest, FilesOfTheClipFoldersAreQueued)
{
    const QString a = m_new + QStringLiteral("/a.avi");
    const QString b = m_storage + QStringLiteral("/b.zkd");
    EXPECT_EQ(Dispatch(QStringLiteral("recycle:") + a, "utf16"),
        QStringList {QStringLiteral("file 32803 ") + a});
    // The clip verbs ignore case, unlike the camera verbs. The ids tell them apart: 32803 for
    // recycle, 32804 for destroy and 32818 for store.
    EXPECT_EQ(Dispatch(QStringLiteral("RECYCLE:") + a, "8bit"),
        QStringList {QStringLiteral("file 32803 ") + a});
    EXPECT_EQ(Dispatch(QStringLiteral("Destroy:") + b, "utf16"),
        QStringList {QStringLiteral("file 32804 ") + b});
    EXPECT_EQ(Dispatch(QStringLiteral("store:") + a, "8bit"),
        QStringList {QStringLiteral("file 32818 ") + a});
    EXPECT_TRUE(AppLines().empty());
}

TEST_F(ClipVerbTest, AnythingElseIsRefusedAndLeftIntact)
{
    // Each path fails for its own reason: it climbs out with "..", leaves through a link, lies
    // outside from the start, names a directory, names nothing, or is relative.
    const QString refused[] = {
        m_new + QStringLiteral("/../Outside/c.avi"),
        m_new + QStringLiteral("/link.avi"),
        QStringLiteral("/etc/hostname"),
        m_new + QStringLiteral("/sub.avi"),
        m_new + QStringLiteral("/missing.avi"),
        QStringLiteral("New/a.avi"),
    };
    size_t lines = 0;
    for (const QString& path : refused) {
        for (const char* verb : {"recycle:", "destroy:", "STORE:"}) {
            SCOPED_TRACE((QString::fromLatin1(verb) + path).toStdString());
            EXPECT_TRUE(Dispatch(QString::fromLatin1(verb) + path, "utf16").isEmpty());
            ASSERT_EQ(AppLines().size(), ++lines);
            EXPECT_EQ(AppLines()[0].level, 1);
            // The message names the verb in lower case without its colon, so "STORE:" is looked
            // for as "store".
            EXPECT_TRUE(QString::fromUtf16(AppLines()[0].text)
                            .contains(QString::fromLatin1(verb).toLower().chopped(1)));
        }
    }
    QFile c(m_outside + QStringLiteral("/c.avi"));
    ASSERT_TRUE(c.open(QIODevice::ReadOnly));
    EXPECT_EQ(c.readAll(), QByteArray("clip"));
    EXPECT_TRUE(QFileInfo(m_new + QStringLiteral("/link.avi")).isSymLink());
    EXPECT_TRUE(QFileInfo(QStringLiteral("/etc/hostname")).exists());
}

// ---- the status pipes ----

struct FakeConnection {
    // Its address is handed out as a CRemoteConnection pointer, and the function set as
    // m_connectionFacts casts it back. Nothing else may look behind the pointer.
    ConnectionFacts facts;
};

class PipeTest : public VerbTest {
protected:
    QJsonArray Ask(const char* verb)
    {
        QProcess client;
        // The client is started without waiting for its end, because it needs an answer from the
        // dispatcher, which runs on this thread. Waiting for the client first would leave both
        // stuck. Each 20 ms timeout in the loop gives the dispatcher a turn.
        client.start(QStandardPaths::findExecutable(QStringLiteral("python3")),
            {ClientScript(), QString::fromLatin1(verb), IpcFolder()});
        // The dispatcher runs as the main window's timer would.
        while (!client.waitForFinished(20))
            DispatchCommands(m_app);
        EXPECT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
        return QJsonDocument::fromJson(client.readAllStandardOutput()).array();
    }
};

TEST_F(PipeTest, MessageListStreamsTheLogNewestFirst)
{
    ClearLog();
    EXPECT_TRUE(Ask("mlist").isEmpty());

    for (int i = 0; i < 1000; ++i)
        LogMessage(QStringLiteral("Src"), QStringLiteral("line %1").arg(i), i % 3);
    const QJsonArray records = Ask("mlist");
    ASSERT_EQ(records.size(), 1000);
    for (int i = 0; i < 1000; ++i) {
        const QJsonObject r = records[i].toObject();
        SCOPED_TRACE(i);
        EXPECT_EQ(r["source"].toString(), QStringLiteral("Src"));
        EXPECT_EQ(r["text"].toString(), QStringLiteral("line %1").arg(999 - i));
        EXPECT_EQ(r["level"].toInt(), (999 - i) % 3);
        EXPECT_FALSE(r["time"].toString().isEmpty());
        EXPECT_EQ(r["next"].toInteger() == 0, i == 999) << "only the last record is marked";
    }
}

TEST_F(PipeTest, ConnectionListDecodesEveryField)
{
    // With no connections the answer is still one record, the closing one, whereas an empty
    // message log gives no records at all.
    QJsonArray records = Ask("clist");
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].toObject()["last"].toInt(), 1);

    FakeConnection connections[3];
    for (int i = 0; i < 3; ++i) {
        ConnectionFacts& f = connections[i].facts;
        f.active = i != 1;
        // The address is read low byte first, so adding i to the top byte changes the fourth
        // number: i = 2 gives 0x0300007F, which is 127.0.0.3.
        f.address = 0x0100007F + (uint32_t(i) << 24); // 127.0.0.1 + i
        f.user = i == 2 ? QString() : QStringLiteral("user%1").arg(i);
        f.object = QStringLiteral("Cam %1").arg(i);
        f.kbps = 100 * i;
        f.framesPerSecond = 2.5 * i;
        f.secondsConnected = 60 * i;
        f.connectTime = 46000.5 + i;
        f.previousSeconds = 7 * i;
        f.units = 1000u + uint32_t(i);
        f.visits = uint32_t(i) + 1;
        m_frame.named.connections.push_back(reinterpret_cast<CRemoteConnection*>(&connections[i]));
    }
    // Gives the application a way to read a connection's facts, undoing the cast made when the
    // handle was added.
    m_app.m_connectionFacts = [](const CRemoteConnection& c) {
        return reinterpret_cast<const FakeConnection&>(c).facts;
    };
    records = Ask("clist");
    ASSERT_EQ(records.size(), 4);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const QJsonObject r = records[i].toObject();
        const ConnectionFacts& f = connections[i].facts;
        EXPECT_EQ(r["last"].toInt(), 0);
        EXPECT_EQ(r["active"].toInt(), f.active ? 1 : 0);
        EXPECT_EQ(r["address"].toString(), QStringLiteral("127.0.0.%1").arg(i + 1));
        EXPECT_EQ(r["user"].toString(), f.user);
        EXPECT_EQ(r["object"].toString(), f.object);
        EXPECT_EQ(r["kbps"].toInt(), f.kbps);
        EXPECT_EQ(r["fps"].toDouble(), f.framesPerSecond);
        EXPECT_EQ(r["seconds"].toInt(), f.secondsConnected);
        EXPECT_EQ(r["connectTime"].toDouble(), f.connectTime);
        EXPECT_EQ(r["previous"].toInt(), f.previousSeconds);
        EXPECT_EQ(r["units"].toInteger(), f.units);
        EXPECT_EQ(r["visits"].toInteger(), f.visits);
    }
    EXPECT_EQ(records[3].toObject()["last"].toInt(), 1);
}

TEST_F(PipeTest, WithoutAClientNothingWaitsAndThePipeGoes)
{
    std::atomic<bool> stop {false};
    std::atomic<int> logged {0};
    std::vector<std::thread> loggers;
    // Many threads keep logging while the pipe has no client, to show that a waiting pipe worker
    // does not hold up those who write to the log.
    for (int i = 0; i < 64; ++i) {
        loggers.emplace_back([&] {
            while (!stop) {
                LogMessage(QStringLiteral("T"), QStringLiteral("x"), 0);
                ++logged;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    const QString socket = NamedPipeSocketPath(kMessageListPipeName);
    QElapsedTimer timer;
    timer.start();
    // Posted from within the process, so the timer measures the dispatcher and not the start of a
    // Python client.
    ASSERT_TRUE(PostCommand(u"mlist"));
    DispatchCommands(m_app);
    EXPECT_LT(timer.elapsed(), 2000) << "the dispatcher waited for a client";
    struct stat st { };
    // The socket itself is examined without following links: it must exist as soon as the
    // dispatcher returns, and only its owner may read or write it.
    ASSERT_EQ(::lstat(QFile::encodeName(socket).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const int before = logged;
    // 640 further lines are ten for each of the 64 threads on average, which a blocked log could
    // not produce.
    EXPECT_TRUE(WaitUntil([&] { return logged > before + 640; }, 10000)) << "logging stalled";
    // Without a client the worker gives up by itself and removes the socket. The lower bound of
    // 4.5 seconds shows that it really left time for one to connect.
    EXPECT_TRUE(WaitUntil([&] { return !QFile::exists(socket); }, 15000));
    EXPECT_GE(timer.elapsed(), 4500);
    stop = true;
    for (std::thread& t : loggers)
        t.join();
}

TEST_F(PipeTest, SecondRequestWhileServedIsIgnored)
{
    ClearLog();
    LogMessage(QStringLiteral("Src"), QStringLiteral("first"), 0);
    ASSERT_TRUE(PostCommand(u"mlist"));
    DispatchCommands(m_app);
    // Logged after the first request was dispatched but before a client connects, so it would
    // appear if the records were collected late or if the second request replaced the first.
    LogMessage(QStringLiteral("Src"), QStringLiteral("second"), 0);
    ASSERT_TRUE(PostCommand(u"mlist"));
    DispatchCommands(m_app);

    NamedPipeClient client;
    ASSERT_TRUE(client.Connect(kMessageListPipeName));
    const QByteArray bytes = client.ReadAll();
    // Exactly one record arrives, so the answer is the log as it stood at the first request.
    ASSERT_EQ(bytes.size(), qsizetype(sizeof(LogRecord)));
    LogRecord record;
    std::memcpy(&record, bytes.constData(), sizeof record);
    EXPECT_EQ(QString::fromUtf16(record.text), QStringLiteral("first"));
    client.Close();
    // The worker closes the pipe (its socket goes) and then ends.
    EXPECT_TRUE(WaitUntil(
        [&] { return !QFile::exists(NamedPipeSocketPath(kMessageListPipeName)); }, 10000));
    EXPECT_TRUE(WaitUntil([&] { return !m_app.m_statusPipes.Busy(kMessageListPipeName); }, 10000));
}

} // namespace
} // namespace zk::test
