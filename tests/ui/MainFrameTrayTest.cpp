// The main frame's tray icon with a recording fake in place of the desktop's
// tray: the blinking icon, the lamps behind it, clicks with and without the
// restore password (the real password dialog, driven with QTest), the tray
// menu, and the remote session's effect on live video.
#include "ui/MainFrame.h"

#include "app/Base64.h"
#include "app/MessageLog.h"
#include "app/PasswordHash.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/SheetRequests.h"
#include "app/ZorvKelmApp.h"
#include "camera/CameraWnd.h"
#include "dialogs/SheetRunners.h"
#include "platform/ui/ExecutionState.h"
#include "remote/AltThread.h"
#include "tests/app/FakeAppUi.h"
#include "tests/support/TempDataRoot.h"
#include "ui/LayoutWnd.h"
#include "ui/MainStatusBar.h"
#include "ui/StatusLamps.h"
#include "ui/StatusSheet.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace zk::test {
namespace {

// Records what the frame asks of its tray. The frame owns the fake, so the record lives outside
// it, in the fixture, where the tests can set it up before the fake exists and read it without
// going through the frame.
class FakeTray : public TrayIcon {
public:
    struct Log {
        // What Add answers; false plays a desktop that refuses the icon. It must be set before the
        // frame is created, since the icon is added then.
        bool accept = true;
        int adds = 0;
        int removes = 0;
        int iconChanges = 0;
        QString tip;
    };
    explicit FakeTray(Log& log)
        : m_log(log)
    {
    }
    bool Add(const QIcon&, const QString& tip) override
    {
        ++m_log.adds;
        m_log.tip = tip;
        return m_log.accept;
    }
    void SetIcon(const QIcon&) override { ++m_log.iconChanges; }
    void Remove() override { ++m_log.removes; }

private:
    Log& m_log;
};

using Kind = CMainFrame::TrayIconKind;

// Gives each test a message log on its own status block and a frame whose tray, tray menu and
// foreground call are replaced by hooks. A test sets its options first, calls Create, then plays
// the user through OnTrayNotify and reads the result from the frame, the block or the recorded
// members.
class MainFrameTrayGui : public ::testing::Test {
protected:
    MainFrameTrayGui()
    {
        InstallSheetRunners();
        ResetSharedStatusBlock(*m_block);
        AttachMessageLog(m_block.get(), false, [] {});
        ClearLog();
        m_app.m_pStatus = m_block.get();
        m_app.m_programFolder = m_root.path();
    }
    ~MainFrameTrayGui() override
    {
        m_app.m_pMainWnd = nullptr;
        // The frame has to go here, not with the members: `m_tray` and the menu lists are declared
        // after it and would be destroyed before it, while its fake tray and hooks still refer to
        // them. The log is detached last, so it is still there while the frame shuts down.
        m_frame.reset();
        DetachMessageLog();
    }
    // A created frame whose tray is the fake; with `systray` the icon is
    // added at creation.
    CMainFrame& Create(bool systray = true)
    {
        // The option and the hooks come before OnCreate, which reads the one and uses the others
        // to add the icon. Calling Create again destroys the previous frame, so references
        // returned earlier are dead from then on.
        SetOption("systray", systray ? 1 : 0);
        m_frame = std::make_unique<CMainFrame>(m_app);
        m_frame->Services().createTrayIcon = [this] { return std::make_unique<FakeTray>(m_tray); };
        // Stands in for the popup: it notes the entries and returns at once with the command the
        // test has chosen, 0 meaning none. An action carries its command id as a decimal object
        // name.
        m_frame->Services().runTrayMenu = [this](QMenu& menu, QPoint) {
            m_menuIds.clear();
            m_menuTexts.clear();
            for (const QAction* action : menu.actions()) {
                if (action->isSeparator())
                    continue;
                m_menuIds << action->objectName().toUInt();
                m_menuTexts << action->text();
            }
            return m_menuChoice;
        };
        m_frame->Services().bringToForeground = [](bool) {};
        EXPECT_TRUE(m_frame->OnCreate());
        m_app.m_pMainWnd = m_frame.get();
        m_app.running = true;
        return *m_frame;
    }
    static void SetOption(const char* name, DWORD value)
    {
        ASSERT_TRUE(
            SetRegDword(kRegistryRoot, QStringLiteral("Options"), QLatin1String(name), value));
    }
    static void SetPassword(const QString& stored)
    {
        ASSERT_TRUE(SetRegString(
            kRegistryRoot, QStringLiteral("Options"), stored, QStringLiteral("password")));
    }
    static QString StoredPassword()
    {
        return GetRegString(
            kRegistryRoot, QStringLiteral("Options"), QStringLiteral("password"), QString());
    }
    // Answers the password dialog once it opens: types `text` and presses OK,
    // or closes it without an answer (no text). `whileOpen` runs first.
    void AnswerPassword(std::optional<QString> text, std::function<void()> whileOpen = {})
    {
        // The click that follows opens the dialog and does not return until it is closed, so the
        // answer must be queued beforehand. The zero timer then fires inside the dialog's own
        // event loop. With the frame as context, it is dropped if the frame dies first.
        QTimer::singleShot(0, m_frame.get(), [this, text, whileOpen] {
            QDialog* dialog = m_frame->PasswordDialog();
            ASSERT_TRUE(dialog);
            ++m_dialogsSeen;
            if (whileOpen)
                whileOpen();
            if (!text) {
                dialog->reject();
                return;
            }
            auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("1048"));
            // A failed ASSERT leaves only this lambda, not the test, and the dialog would then
            // stay open.
            ASSERT_TRUE(edit);
            QTest::keyClicks(edit, *text);
            QTest::keyClick(edit, Qt::Key_Return);
        });
    }
    bool InTray() const
    {
        // Four facts must agree: the widget is hidden, it has the tool window flag, the frame's
        // own state says not shown, and the layout is off the task bar. Shown() asks for the
        // opposite of each, so a half-finished switch fails both.
        return m_frame->isHidden() && m_frame->windowFlags().testFlag(Qt::Tool)
            && !m_frame->IsShown() && !m_frame->LayoutWnd().InTaskBar();
    }
    bool Shown() const
    {
        return m_frame->isVisible() && !m_frame->windowFlags().testFlag(Qt::Tool)
            && m_frame->IsShown() && m_frame->LayoutWnd().InTaskBar();
    }
    static QStringList AppLog()
    {
        QStringList texts;
        // Keeps the order of CopyLogRecords and drops other sources and levels, so unrelated
        // records cannot upset a comparison of the whole list.
        for (const LogRecord& r : CopyLogRecords()) {
            if (r.level == 0 && QString::fromUtf16(r.source) == QLatin1String("App"))
                texts << QString::fromUtf16(r.text);
        }
        return texts;
    }

    TempDataRoot m_root;
    TestClock m_clock;
    FakeAppUi m_ui;
    CZorvKelmApp m_app {m_ui, m_clock};
    std::unique_ptr<SharedStatusBlock> m_block = std::make_unique<SharedStatusBlock>();
    std::unique_ptr<CMainFrame> m_frame;
    FakeTray::Log m_tray;
    QList<unsigned> m_menuIds;
    QStringList m_menuTexts;
    unsigned m_menuChoice = 0;
    int m_dialogsSeen = 0;
};

TEST(TrayIconChoice, AlertBlinksOverRemoteAndNormal)
{
    // The alert picture shows while the counter's bit of value 2 is set: 2, 3 and 6 have it, 0, 1
    // and 5 do not. In the off phase the icon falls back to the remote picture, or to the normal
    // one. A remote session without an alert does not blink.
    struct Case {
        bool alert, remote;
        unsigned counter;
        Kind expected;
    } cases[] = {
        {true, false, 2, Kind::Alert},
        {true, false, 3, Kind::Alert},
        {true, false, 6, Kind::Alert},
        {true, false, 0, Kind::Normal},
        {true, false, 1, Kind::Normal},
        {true, false, 5, Kind::Normal},
        {true, true, 0, Kind::Remote},
        {true, true, 3, Kind::Alert},
        {false, true, 0, Kind::Remote},
        {false, true, 2, Kind::Remote},
        {false, true, 3, Kind::Remote},
        {false, false, 2, Kind::Normal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.alert << c.remote << c.counter);
        EXPECT_EQ(CMainFrame::ChooseTrayIcon(c.alert, c.remote, c.counter), c.expected);
    }
}

TEST(StatusLamps, EachFactLightsItsLamp)
{
    auto block = std::make_unique<SharedStatusBlock>();
    // Eleven facts share nine lamps: the FTP backup lights the posting lamp and SMS the e-mail
    // lamp. `set` gets the block and one camera's status, and uses whichever of them holds the
    // fact.
    struct Case {
        const char* name;
        std::function<void(SharedStatusBlock&, CameraStatus&)> set;
        int lamp;
    } cases[] = {
        {"phone", [](auto&, CameraStatus& s) { s.alertActivity[kAlertPhoneActive] = 1; },
            kLampPhone},
        {"posting", [](auto&, CameraStatus& s) { s.postingActivity = 1; }, kLampPosting},
        {"ftp backup", [](SharedStatusBlock& b, auto&) { b.ftpBackupRunning = 1; }, kLampPosting},
        {"messenger", [](auto&, CameraStatus& s) { s.alertActivity[kAlertImActive] = 1; },
            kLampMessenger},
        {"sound", [](auto&, CameraStatus& s) { s.alertActivity[kAlertSoundActive] = 1; },
            kLampSound},
        {"e-mail", [](auto&, CameraStatus& s) { s.alertActivity[kAlertEmailActive] = 1; },
            kLampEmail},
        {"sms", [](auto&, CameraStatus& s) { s.alertActivity[kAlertSmsActive] = 1; }, kLampEmail},
        {"recording", [](auto&, CameraStatus& s) { s.recording = 1; }, kLampRecording},
        {"triggered", [](auto&, CameraStatus& s) { s.triggered = 1; }, kLampMotion},
        {"viewers", [](SharedStatusBlock& b, auto&) { b.remoteActive = 1; }, kLampRemoteViewers},
        {"messages", [](SharedStatusBlock& b, auto&) { b.logAlertCount = 3; }, kLampMessages},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetSharedStatusBlock(*block);
        c.set(*block, block->cameras[5]);
        // The null entry is a camera without a status slot and must be passed over. The fact is
        // set on the last entry, so the scan has to get past the others.
        const CameraStatus* cameraSlots[] = {nullptr, &block->cameras[1], &block->cameras[5]};
        StatusLampSet expected {};
        expected[size_t(c.lamp)] = true;
        // Comparing the whole set also proves that no second lamp came on.
        EXPECT_EQ(ComputeStatusLamps(*block, cameraSlots), expected);
        // A camera outside the layout counts for nothing.
        if (c.lamp != kLampRemoteViewers && c.lamp != kLampMessages
            && std::string(c.name) != "ftp backup") {
            // The shortened span ends before camera 5, which holds the fact. The three facts kept
            // in the block itself are left out of this check, as they do not depend on the camera
            // list.
            EXPECT_EQ(ComputeStatusLamps(*block, std::span(cameraSlots, 2)), StatusLampSet {});
        }
    }
}

TEST_F(MainFrameTrayGui, HeartbeatStoresTheTrayLampsWhileHidden)
{
    CMainFrame& frame = Create();
    auto* camera = new CCameraWnd(QStringLiteral("Front"));
    // Ties the camera to a status slot in the fixture's block, so the test can set its state
    // directly. The pointer is taken back at the end, before the frame and the block go.
    camera->Engine()->slot = &m_block->cameras[0];
    frame.LayoutWnd().CameraList().push_back(camera);
    frame.show();
    frame.OnTrayNotify(TrayIcon::Click::Left);
    ASSERT_TRUE(InTray());

    // With the window in the tray, the heartbeat itself must work out the two stored bytes. Each
    // is checked both set and cleared, so a value that merely stuck from an earlier tick would
    // fail.
    m_block->cameras[0].triggered = 1;
    frame.OnHeartbeatTimer();
    EXPECT_EQ(m_block->anyMotion, 1);
    EXPECT_EQ(m_block->remoteActivePainted, 0);
    m_block->cameras[0].triggered = 0;
    m_block->remoteActive = 1;
    frame.OnHeartbeatTimer();
    EXPECT_EQ(m_block->anyMotion, 0);
    EXPECT_EQ(m_block->remoteActivePainted, 1);
    // Warnings alone light lamp 8 only: the tray stays normal.
    m_block->remoteActive = 0;
    m_block->logAlertCount = 2;
    frame.OnHeartbeatTimer();
    EXPECT_EQ(m_block->anyMotion, 0);
    EXPECT_EQ(m_block->remoteActivePainted, 0);
    EXPECT_EQ(frame.TrayIconShown(), Kind::Normal);
    camera->Engine()->slot = nullptr;
}

TEST_F(MainFrameTrayGui, StatusBarPromptsAndDoubleClickReachTheFrame)
{
    CMainFrame& frame = Create(false);
    auto* camera = new CCameraWnd(QStringLiteral("Front"));
    camera->Engine()->slot = &m_block->cameras[0];
    frame.LayoutWnd().CameraList().push_back(camera);
    m_block->cameras[0].recording = 1;
    const std::optional<StatusLampSet> lamps = frame.CurrentLamps();
    ASSERT_TRUE(lamps);
    EXPECT_TRUE((*lamps)[kLampRecording]);
    EXPECT_FALSE((*lamps)[kLampMessages]);

    frame.show();
    CMainStatusBar* bar = frame.StatusBar();
    ASSERT_TRUE(bar);
    // Lamp 8 lies 176 to 198 pixels into part 2, at the bar's size of the
    // moment (the frame's layout sets it).
    const auto doubleClick = [bar] {
        // The position is worked out at each call, because the parts move when the bar is resized.
        // Lamps are 22 pixels wide and counted from 0, so 22 * 8 + 4 = 180 falls just inside lamp
        // 8.
        const QPoint at(bar->PartRect(2).left() + 22 * 8 + 4, 5);
        QMouseEvent event(QEvent::MouseButtonDblClick, at, bar->mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(bar, &event);
    };
    // A move over lamp 5 shows its prompt in part 0 (the frame beneath
    // does not see the move), elsewhere the idle one.
    const QPoint onLamp5(bar->PartRect(2).left() + 5 * 22 + 4, 5);
    QMouseEvent move(QEvent::MouseMove, onLamp5, bar->mapToGlobal(onLamp5), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(bar, &move);
    EXPECT_EQ(frame.PromptId(), 58916u);
    EXPECT_EQ(bar->PaneText(0), QStringLiteral("Illuminated when Zorv Kelm is recording a clip."));
    QMouseEvent away(QEvent::MouseMove, QPoint(20, 5), bar->mapToGlobal(QPoint(20, 5)),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(bar, &away);
    EXPECT_EQ(frame.PromptId(), 58507u);

    // The same double click is made twice: with the message lamp dark it opens nothing, with three
    // alerts logged it opens the status sheet.
    doubleClick();
    EXPECT_EQ(frame.StatusSheet(), nullptr);
    m_block->logAlertCount = 3;
    EXPECT_TRUE((*frame.CurrentLamps())[kLampMessages]);
    doubleClick();
    ASSERT_NE(frame.StatusSheet(), nullptr);
    EXPECT_TRUE(frame.StatusSheet()->isVisible());

    camera->Engine()->slot = nullptr;
}

TEST_F(MainFrameTrayGui, SteadyAlertChangesTheIconEveryOtherTick)
{
    CMainFrame& frame = Create();
    ASSERT_TRUE(frame.HasTrayIcon());
    EXPECT_EQ(m_tray.tip, QStringLiteral("Zorv Kelm"));
    m_block->anyMotion = 1;
    QList<int> changedAt;
    for (int tick = 0; tick < 10; ++tick) {
        const int before = m_tray.iconChanges;
        frame.UpdateTrayIcon();
        if (m_tray.iconChanges != before)
            changedAt << tick;
    }
    // Ticks 0 and 1 want the normal picture, which is already there, so nothing is sent. Tick 2
    // turns to the alert, 4 back to normal, 6 to the alert and 8 back again. The ticks between
    // choose the same picture and send no change.
    EXPECT_EQ(changedAt, (QList<int> {2, 4, 6, 8}));

    // A refused icon is never updated.
    m_tray = {};
    // The line above puts `accept` back to true along with the counts, so the refusal has to be
    // set after it and before Create.
    m_tray.accept = false;
    CMainFrame& refused = Create();
    EXPECT_FALSE(refused.HasTrayIcon());
    for (int tick = 0; tick < 4; ++tick)
        refused.OnHeartbeatTimer();
    refused.UpdateTrayIcon();
    EXPECT_EQ(m_tray.iconChanges, 0);
}

TEST_F(MainFrameTrayGui, LeftClicksHideAndRestoreWithoutPassword)
{
    CMainFrame& frame = Create();
    frame.show();
    EXPECT_EQ(frame.OnTrayNotify(TrayIcon::Click::Left), 1);
    EXPECT_TRUE(InTray());
    frame.OnTrayNotify(TrayIcon::Click::Left);
    EXPECT_TRUE(Shown());
    EXPECT_EQ(m_dialogsSeen, 0);
}

TEST_F(MainFrameTrayGui, RestorePasswordGuardsTheWayBack)
{
    // Only the way back asks for the password. The first click, which hides the window, has no
    // answer queued and must go through without a dialog.
    SetPassword(HashPassword(QStringLiteral("s3cret"), 1000));
    CMainFrame& frame = Create();
    frame.show();
    frame.OnTrayNotify(TrayIcon::Click::Left);
    ASSERT_TRUE(InTray());

    // Wrong, then cancelled: the window stays in the tray.
    AnswerPassword(QStringLiteral("guess"));
    frame.OnTrayNotify(TrayIcon::Click::Left);
    EXPECT_TRUE(InTray());
    AnswerPassword(std::nullopt);
    frame.OnTrayNotify(TrayIcon::Click::Left);
    EXPECT_TRUE(InTray());
    EXPECT_EQ(m_dialogsSeen, 2);

    // The menu would restore it past the password: a right click does nothing.
    m_menuIds = {1};
    frame.OnTrayNotify(TrayIcon::Click::Right);
    EXPECT_EQ(m_menuIds, QList<unsigned> {1});

    // A click while the dialog is open raises it; no second dialog.
    AnswerPassword(QStringLiteral("s3cret"), [&] {
        frame.OnTrayNotify(TrayIcon::Click::Left);
        frame.OnTrayNotify(TrayIcon::Click::Right);
        EXPECT_EQ(frame.findChildren<QDialog*>().size(), 1);
    });
    frame.OnTrayNotify(TrayIcon::Click::Left);
    EXPECT_TRUE(Shown());
    EXPECT_EQ(m_dialogsSeen, 3);
    EXPECT_FALSE(frame.PasswordDialog());
}

TEST_F(MainFrameTrayGui, OldBase64PasswordMatchesAndIsRewrittenAsHash)
{
    // An entry in the older form must still open the window once, and the successful match
    // replaces it in the registry. The prefix checked at the end shows that the stored text is now
    // a hash.
    SetPassword(Base64Encode(QStringLiteral("abc")));
    CMainFrame& frame = Create();
    frame.show();
    frame.OnTrayNotify(TrayIcon::Click::Left);
    AnswerPassword(QStringLiteral("abc"));
    frame.OnTrayNotify(TrayIcon::Click::Left);
    EXPECT_TRUE(Shown());
    EXPECT_TRUE(StoredPassword().startsWith(QStringLiteral("$pbkdf2-sha256$")));
}

TEST_F(MainFrameTrayGui, WithoutTrayIconNoPasswordIsAskedAndMinimiseUsesTheTaskBar)
{
    SetPassword(HashPassword(QStringLiteral("s3cret"), 1000));
    CMainFrame& frame = Create(false);
    frame.show();
    EXPECT_FALSE(frame.HasTrayIcon());
    // With no tray icon the window must stay reachable, so it is minimised and not hidden.
    // Restoring it asks nothing although a password is stored.
    frame.SysCommand(CMainFrame::SC_MINIMIZE);
    EXPECT_TRUE(frame.isMinimized());
    EXPECT_FALSE(frame.isHidden());
    EXPECT_TRUE(frame.SysCommand(CMainFrame::SC_RESTORE));
    EXPECT_TRUE(frame.IsShown());
    EXPECT_EQ(m_dialogsSeen, 0);
    // Shutdown closes the program instead of hiding it.
    EXPECT_TRUE(frame.OnCmdMsg(CMainFrame::kCmdShutdown));
    EXPECT_FALSE(m_app.running);
}

TEST_F(MainFrameTrayGui, OffscreenDesktopHasNoTray)
{
    SetOption("systray", 1);
    // Builds the frame without Create, so the tray hook is not replaced and the frame's own way of
    // making an icon is tried.
    m_frame = std::make_unique<CMainFrame>(m_app);
    ASSERT_TRUE(m_frame->OnCreate());
    EXPECT_FALSE(m_frame->HasTrayIcon());
}

TEST_F(MainFrameTrayGui, TrayMenuCarriesItsCommands)
{
    SetOption("gogreen", 0);
    CMainFrame& frame = Create();
    frame.show();
    frame.OnTrayNotify(TrayIcon::Click::Right);
    EXPECT_EQ(
        m_menuIds, (QList<unsigned> {58475, 58487, 58474, 58489, 58484, 58485, 58486, 32832}));
    // Entry 1 is the pause item, 58487 in the list above. Which of the two texts comes first
    // depends on the signal, so the test remembers it and later asks for a change.
    const QString pauseText = m_menuTexts.value(1);
    EXPECT_TRUE(pauseText == QStringLiteral("Pause cameras")
        || pauseText == QStringLiteral("Un-pause cameras"));
    EXPECT_FALSE(frame.TrayMenuOpen());

    // The pause item toggles the signal, and its text follows it.
    const int signal = frame.SignalBitmap();
    m_menuChoice = CMainFrame::kCmdSignal;
    frame.OnTrayNotify(TrayIcon::Click::Right);
    EXPECT_NE(frame.SignalBitmap(), signal);
    // Choosing nothing opens the menu only to read its text again; a second choice of the signal
    // command would toggle it back.
    m_menuChoice = 0;
    frame.OnTrayNotify(TrayIcon::Click::Right);
    EXPECT_NE(m_menuTexts.value(1), pauseText);
    EXPECT_EQ(m_menuTexts.value(1),
        frame.SignalBitmap() == CMainFrame::kSignalGreenBitmap
            ? QStringLiteral("Pause cameras")
            : QStringLiteral("Un-pause cameras"));

    m_menuChoice = CMainFrame::kCmdStats;
    frame.OnTrayNotify(TrayIcon::Click::Right);
    EXPECT_TRUE(frame.StatusSheet());
    m_menuChoice = CMainFrame::kCmdMinimize;
    frame.OnTrayNotify(TrayIcon::Click::Right);
    EXPECT_TRUE(InTray());
    // Shown again (no password): the close item closes.
    m_menuChoice = CMainFrame::kCmdRestore;
    frame.OnTrayNotify(TrayIcon::Click::Right);
    EXPECT_TRUE(Shown());
    m_menuChoice = CMainFrame::kCmdCloseApplication;
    frame.OnTrayNotify(TrayIcon::Click::Right);
    EXPECT_FALSE(m_app.running);
}

TEST_F(MainFrameTrayGui, ConsoleKeepsTheWindowShownByte)
{
    m_app.consoleMode = true;
    CMainFrame& frame = Create();
    frame.show();
    frame.OnTrayNotify(TrayIcon::Click::Left);
    EXPECT_EQ(m_block->consoleVisible, 0);
    frame.OnTrayNotify(TrayIcon::Click::Left);
    EXPECT_EQ(m_block->consoleVisible, 1);
}

TEST_F(MainFrameTrayGui, QuietStartGoesIntoTheTray)
{
    SetOption("quiet", 1);
    CMainFrame& frame = Create();
    // The frame has not been shown before this, so the start-up tick alone has to bring about the
    // complete tray state, from which an ordinary click can restore it.
    frame.OnStartupTimer();
    EXPECT_TRUE(InTray());
    frame.OnTrayNotify(TrayIcon::Click::Left);
    EXPECT_TRUE(Shown());
}

TEST_F(MainFrameTrayGui, RemoteSessionSetsTheVideoMode)
{
    // The option takes effect only for the length of the remote session: the mode becomes 2 on
    // connect and goes back to 0 on disconnect, though the option still says 2.
    SetOption("remotevideo", 2);
    CMainFrame& frame = Create(false);
    frame.OnSessionChange(CMainFrame::kSessionRemoteConnect);
    EXPECT_TRUE(m_app.m_directDraw.remoteSession.load());
    EXPECT_EQ(m_app.m_directDraw.remoteVideo.load(), 2u);
    frame.OnSessionChange(CMainFrame::kSessionRemoteDisconnect);
    EXPECT_FALSE(m_app.m_directDraw.remoteSession.load());
    EXPECT_EQ(m_app.m_directDraw.remoteVideo.load(), 0u);
    // Newest first.
    EXPECT_EQ(AppLog(),
        (QStringList {
            QStringLiteral("Remote Session Ends"), QStringLiteral("Remote Session Begins")}));
}

class RecordingSink : public ExecutionStateSink {
public:
    // Registered for exactly as long as the object lives. The lists are built before this body
    // runs, so they can take calls at once. In the tests the sink leaves before the fixture's
    // frame does, so the frame's teardown reports to no sink.
    RecordingSink() { SetExecutionStateSink(this); }
    ~RecordingSink() override { SetExecutionStateSink(nullptr); }
    void ApplyExecutionState(uint32_t flags) override { states << flags; }
    void RefuseScreenSaver(bool refuse) override { refusals << refuse; }
    QList<uint32_t> states;
    QList<bool> refusals;
};

TEST_F(MainFrameTrayGui, ExecutionStateReachesThePowerLayer)
{
    RecordingSink sink;
    CMainFrame& frame = Create(false);
    // Answers OK without showing a sheet, so ShowOptions goes straight on to apply whatever the
    // registry holds at that moment.
    SetOptionsSheetRunner([](int, QWidget*) { return kSheetIdOk; });
    SetOption("nosuspend", 0);
    SetOption("nodisplay", 1);
    frame.ShowOptions(0);
    SetOption("nosuspend", 1);
    SetOption("nodisplay", 0);
    frame.ShowOptions(0);
    SetOptionsSheetRunner(nullptr);
    // The display wake: once the display alone, then the lasting state again.
    m_block->wakeRequest = 1;
    frame.OnHeartbeatTimer();
    frame.OnHeartbeatTimer();
    // "nodisplay" gives the display flag and "nosuspend" the system flag, each with ES_CONTINUOUS.
    // The wake sends the display flag without it, so the lasting state has to be sent once more.
    // The full comparison also shows that creating the frame applied nothing.
    EXPECT_EQ(sink.states,
        (QList<uint32_t> {ES_CONTINUOUS | ES_DISPLAY_REQUIRED, ES_CONTINUOUS | ES_SYSTEM_REQUIRED,
            ES_DISPLAY_REQUIRED, ES_CONTINUOUS | ES_SYSTEM_REQUIRED}));
}

TEST_F(MainFrameTrayGui, ScreenSaverIsRefusedWhileOwnWindowsAreActive)
{
    RecordingSink sink;
    SetOption("noscreensave", 1);
    CMainFrame& frame = Create(false);
    QWidget other;
    // Window activation arrives through events, some time after the request, so the lambda waits
    // until the application reports this window as active.
    const auto activate = [](QWidget& window) {
        window.show();
        window.activateWindow();
        return QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; }, 5000);
    };
    ASSERT_TRUE(activate(frame));
    QTest::qWait(20);
    EXPECT_TRUE(ScreenSaverRefused());
    ASSERT_TRUE(activate(other));
    EXPECT_TRUE(QTest::qWaitFor([] { return !ScreenSaverRefused(); }, 5000));
    frame.OnCmdMsg(CMainFrame::kCmdStats);
    ASSERT_TRUE(frame.StatusSheet());
    ASSERT_TRUE(activate(*frame.StatusSheet()));
    EXPECT_TRUE(QTest::qWaitFor([] { return ScreenSaverRefused(); }, 5000));
    // One entry for each change: refused for the frame, released for the foreign window, refused
    // again for the status sheet, which counts as one of the program's own.
    EXPECT_EQ(sink.refusals, (QList<bool> {true, false, true}));

    // Without "noscreensave" an active window refuses nothing.
    SetOption("noscreensave", 0);
    ASSERT_TRUE(activate(frame));
    EXPECT_TRUE(QTest::qWaitFor([] { return !ScreenSaverRefused(); }, 5000));
    other.hide();
}

} // namespace
} // namespace zk::test
