// The main loop's timers with fakes for the update check, the downloader,
// the question box, the local time, the disk and the display layer:
// start-up order and keyboard table, the traffic signal, the heartbeat's
// disk space, daily check and update download, the update offers, the
// camera-set switch, the display change and bring-to-front.
#include "ui/MainFrame.h"

#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/ZorvKelmApp.h"
#include "camera/CameraWnd.h"
#include "platform/clock/Clock.h"
#include "platform/registry/Registry.h"
#include "platform/ui/ExecutionState.h"
#include "tests/app/FakeAppUi.h"
#include "tests/support/TempDataRoot.h"
#include "ui/LayoutWnd.h"
#include "ui/MainStatusBar.h"
#include "ui/accel/AccelMap.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QShortcut>

#include <functional>

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace zk::test {
namespace {

const QString kOptions = QStringLiteral("Options");

// Stands in for the update check and records each start: whether it was the daily one, and what
// the "startup" value held at that moment. It arms no timer and reports nothing back, so the tests
// play the "update found" timers 123 and 124 by hand.
struct FakeCheck : CUpdateCheck {
    void Start(bool daily, TimerHandle) override
    {
        starts.push_back(daily);
        // The progress value is read inside the call, because start-up has moved on to a later
        // number by the time the test looks.
        startupAtStart.push_back(
            GetRegDword(kRegistryRoot, QString(), QStringLiteral("startup"), 0));
    }
    QString NoticeText() const override { return notice; }
    std::vector<bool> starts;
    std::vector<DWORD> startupAtStart;
    // Two lines on purpose: the question box is expected to show the whole text, the log just the
    // part before the line break.
    QString notice = QStringLiteral("Version 9 is out\nDetails follow");
};

// What the fake downloader was asked and what it reports.
struct DownloadState {
    // Both stay empty until Start is called, so an empty localPath shows that the frame gave up
    // before it asked the downloader for anything.
    QString urlPath, localPath;
    uint32_t received = 0, total = 0;
    int status = CUpdateDownload::kRunning;
    bool startOk = true;
    bool destroyed = false;

    // Writes the file as a downloader creating it new would, with mode 0755.
    void Finish(const QByteArray& bytes, uint32_t reportedTotal)
    {
        // O_CREAT with O_EXCL fails if the name already exists, even as a dangling link. The open
        // therefore succeeds only if the frame has removed an earlier file or link of that name
        // first. The umask may take bits from the 0755 given here, which is why fchmod sets the
        // mode again below.
        const int fd = ::open(QFile::encodeName(localPath).constData(),
            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0755);
        // A failed ASSERT leaves Finish alone; the calling test carries on.
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.constData(), size_t(bytes.size())), bytes.size());
        ::fchmod(fd, 0755);
        ::close(fd);
        // The count comes from the bytes really written, while the total is whatever the caller
        // claims. Seven bytes with a claimed total of 100 make a download that ended too early.
        received = uint32_t(bytes.size());
        total = reportedTotal;
        // A test that wants a failure code sets status after this call, since Finish overwrites
        // it.
        status = CUpdateDownload::kFinished;
    }
};

// The frame owns and destroys the downloader, but the state is shared with the fixture, so a test
// can go on setting and reading it after the object is gone.
struct FakeDownload : CUpdateDownload {
    explicit FakeDownload(std::shared_ptr<DownloadState> s)
        : state(std::move(s))
    {
    }
    // Lets a test tell a destroyed downloader from one the frame has merely let go of.
    ~FakeDownload() override { state->destroyed = true; }
    bool Start(const QString& urlPath, const QString& localPath) override
    {
        // The paths are recorded even when startOk is false, so a refused start still shows what
        // was asked for.
        state->urlPath = urlPath;
        state->localPath = localPath;
        return state->startOk;
    }
    // The status sits between two counters of the same type, so swapping received and total would
    // still compile and would show up just in the figures.
    void GetProgress(uint32_t& received, int& status, uint32_t& total) override
    {
        received = state->received;
        status = state->status;
        total = state->total;
    }
    std::shared_ptr<DownloadState> state;
};

// Sets up a created frame with its outside services replaced. The tests run no event loop: they
// call OnTimer or the handlers directly and read back which timers are armed, so a tick happens
// exactly when a test says so.
class MainFrameMainLoopGui : public ::testing::Test {
protected:
    MainFrameMainLoopGui()
    {
        // The block is reset before the log and the application get a pointer to it, so nothing is
        // carried over from uninitialised or older contents.
        ResetSharedStatusBlock(*m_block);
        // The log works on the block through a raw pointer, which is why the destructor detaches
        // it before the block goes away.
        AttachMessageLog(m_block.get(), false, [] {});
        ClearLog();
        m_app.m_pStatus = m_block.get();
        m_app.m_programFolder = m_root.path();
        m_frame = std::make_unique<CMainFrame>(m_app);
        // EXPECT rather than ASSERT, because the ASSERT macros return from the function and cannot
        // be used in a constructor.
        EXPECT_TRUE(m_frame->OnCreate());
        m_app.m_pMainWnd = m_frame.get();
        m_app.running = true;
        // The fakes go in after OnCreate and before the first timer call. The lambdas capture the
        // fixture and read its members when called, so a test can change an answer, the time or
        // the disk between two ticks.
        MainFrameServices& s = m_frame->Services();
        s.updateCheck = m_check;
        // Gives out a new object per download on the same shared state. Tests that download
        // several times reset the contents of that state, not the pointer.
        s.createDownload = [this] { return std::make_unique<FakeDownload>(m_download); };
        s.askYesNo = [this](const QString& text) {
            m_questions << text;
            return m_answer;
        };
        s.localNow = [this] { return m_now; };
        // The folder asked for is ignored. An empty optional, which is also the initial value,
        // plays a failed query.
        s.diskSpace = [this](const QString&) { return m_disk; };
        s.initDisplay = [this] {
            ++m_displayInits;
            return m_displayOk;
        };
        // Records the forced flag instead of raising a window, so both the number of calls and
        // their kind can be compared.
        s.bringToForeground = [this](bool forced) { m_foreground.push_back(forced); };
    }
    // The order matters: the application forgets the window first, then the frame is destroyed
    // while the members its lambdas refer to still exist, and the log is detached last. Left to
    // the implicit destruction, members declared after m_frame would be gone before it.
    ~MainFrameMainLoopGui() override
    {
        m_app.m_pMainWnd = nullptr;
        m_frame.reset();
        DetachMessageLog();
    }

    // Writes straight to the store. The frame has already been created by then, so a test must set
    // an option before the call that is meant to read it.
    static void SetOption(const char* name, DWORD value)
    {
        ASSERT_TRUE(SetRegDword(kRegistryRoot, kOptions, QLatin1String(name), value));
    }
    // An empty result means that the timer is not armed. EXPECT_FALSE on it therefore asks for "no
    // timer", not for an interval of zero.
    std::optional<unsigned> Armed(unsigned id) const { return m_frame->ArmedInterval(id); }
    QString Part(int part) const { return m_frame->StatusBar()->PaneText(part); }
    // Collects the texts of one level. The tests look at level 0 for notices and level 2 for
    // failures; records of a source other than "App" are left out so that they cannot upset the
    // counts.
    static QStringList LogTexts(int level)
    {
        QStringList texts;
        for (const LogRecord& r : CopyLogRecords()) {
            if (r.level == level && QString::fromUtf16(r.source) == QLatin1String("App"))
                texts << QString::fromUtf16(r.text);
        }
        return texts;
    }

    // Members are built in this order and destroyed in reverse. The data root comes first and so
    // outlives the rest, and m_ui and m_clock stand before m_app because it is constructed with
    // references to them.
    TempDataRoot m_root;
    TestClock m_clock;
    FakeAppUi m_ui;
    CZorvKelmApp m_app {m_ui, m_clock};
    std::unique_ptr<SharedStatusBlock> m_block = std::make_unique<SharedStatusBlock>();
    std::unique_ptr<CMainFrame> m_frame;
    std::shared_ptr<FakeCheck> m_check = std::make_shared<FakeCheck>();
    std::shared_ptr<DownloadState> m_download = std::make_shared<DownloadState>();
    QStringList m_questions;
    // The answer to the next question; the question text is recorded in either case.
    bool m_answer = true;
    QDateTime m_now;
    std::optional<DiskSpace> m_disk;
    bool m_displayOk = true;
    int m_displayInits = 0;
    std::vector<bool> m_foreground;
};

// ---- start-up ----

TEST_F(MainFrameMainLoopGui, StartupRunsInOrderAndArmsTheHeartbeat)
{
    // This pair keeps the system awake but lets the display sleep, which is the execution state
    // expected at the end of the test.
    SetOption("nosuspend", 1);
    SetOption("nodisplay", 0);
    // Armed by hand first, so that finding it gone afterwards shows that the handler stopped it
    // and start-up cannot run twice.
    m_frame->SetTimer(CMainFrame::kStartupTimerId, 1500);
    m_frame->OnTimer(CMainFrame::kStartupTimerId);
    EXPECT_FALSE(Armed(CMainFrame::kStartupTimerId));
    EXPECT_EQ(Armed(CMainFrame::kHeartbeatTimerId), 500u);
    // The start-up update check starts after the keyboard table (1100) and
    // before the signal is set (1200).
    EXPECT_EQ(m_check->startupAtStart, (std::vector<DWORD> {1110}));
    // False marks the check made at start-up; the daily check passes true.
    EXPECT_EQ(m_check->starts, (std::vector<bool> {false}));
    // The last step's number stays in the store once start-up has run to its end.
    EXPECT_EQ(GetRegDword(kRegistryRoot, QString(), QStringLiteral("startup"), 0), 1400u);
    EXPECT_EQ(ExecutionState(), ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
}

// Each pass uses a frame of its own on the shared application and block, because restoring the
// window is a matter of the first start-up. A quiet start and a service both stay minimised, but
// just the service reports itself ready as owner.
TEST_F(MainFrameMainLoopGui, StartupRestoresTheWindowOrStaysMinimised)
{
    struct Case {
        const char* name;
        bool service;
        DWORD quiet;
        bool shown;
        bool ownerReady;
    };
    const Case cases[] = {
        {"normal", false, 0, true, false},
        {"quiet", false, 1, false, false},
        {"service", true, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetSharedStatusBlock(*m_block);
        SetOption("quiet", c.quiet);
        // Maximized and FullScreen are both stored as set, so the minimised cases show that a
        // saved window place does not bring the window up.
        SetRegDword(kRegistryRoot, QStringLiteral("WindowMetrics"), QStringLiteral("Maximized"), 1);
        SetRegDword(
            kRegistryRoot, QStringLiteral("WindowMetrics"), QStringLiteral("FullScreen"), 1);
        // The selected camera is stored by name. "Back" is second in the list below, so selecting
        // the first camera by default would not pass.
        SetRegString(kRegistryRoot, QStringLiteral("layout"), QStringLiteral("Back"),
            QStringLiteral("selcam"));
        m_app.serviceMode = c.service;
        auto frame = std::make_unique<CMainFrame>(m_app);
        ASSERT_TRUE(frame->OnCreate());
        // The list holds raw pointers. The test creates the cameras itself, so it also deletes
        // them at the end of the pass.
        std::vector<CCameraWnd*>& cameras = frame->LayoutWnd().CameraList();
        cameras.push_back(new CCameraWnd(QStringLiteral("Front")));
        cameras.push_back(new CCameraWnd(QStringLiteral("Back")));
        // Nothing of the window place is saved while minimised.
        const UniqueHKEY metrics(OpenAppSubKey(kRegistryRoot, QStringLiteral("WindowMetrics")));
        // Removes what an earlier pass may have saved. A later read that returns its fallback of
        // 12345 then shows that the value was not written again.
        RegDeleteValue(metrics.get(), QStringLiteral("Width"));
        frame->OnStartupTimer();
        EXPECT_EQ(frame->IsShown(), c.shown);
        if (c.shown) {
            EXPECT_TRUE(frame->IsMaximizedState());
        }
        EXPECT_EQ(IsOwnerReady(*m_block), c.ownerReady);
        CCameraWnd* selected = frame->LayoutWnd().GetSelectedCamera();
        // No selected camera is turned into an empty name, so one comparison covers both the shown
        // and the minimised cases.
        EXPECT_EQ(
            selected ? selected->Name() : QString(), c.shown ? QStringLiteral("Back") : QString());
        if (!c.shown) {
            EXPECT_TRUE(frame->isMinimized());
            EXPECT_EQ(GetRegDword(kRegistryRoot, QStringLiteral("WindowMetrics"),
                          QStringLiteral("Width"), 12345),
                12345u);
        }
        // The keyboard table is loaded outside service mode only.
        EXPECT_EQ(frame->AccelTable().empty(), c.service);
        for (CCameraWnd* camera : cameras)
            delete camera;
        // Emptied before the frame is destroyed at the end of the pass, so that it finds no
        // pointers to the deleted cameras.
        cameras.clear();
    }
}

// The stored table is accepted or replaced as a whole. Records take six bytes: 600 bytes are 100
// records and are accepted, 606 would be 101 and bring back the defaults. With 7 bytes the one
// full record is used and the odd byte is dropped.
TEST_F(MainFrameMainLoopGui, KeyboardTableFromTheStoreOrTheDefault)
{
    const std::vector<AccelRecord> defaults = ParseAccelTable(QByteArray::fromHex("0100200066e4"
                                                                                  "090025003ee5"
                                                                                  "090027003fe5"
                                                                                  "0900260040e5"
                                                                                  "0900280041e5"
                                                                                  "09004100e1e4"));
    // ASSERT, because an empty default list would let the fallback cases below pass without
    // showing anything.
    ASSERT_EQ(defaults.size(), 6u);
    struct Case {
        const char* name;
        // An empty optional means that no value exists at all, while an empty byte array is stored
        // as a value of length zero. Both must lead to the defaults.
        std::optional<QByteArray> stored;
        std::vector<AccelRecord> expected;
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, defaults},
        {"empty", QByteArray(), defaults},
        {"606 bytes", QByteArray(606, '\x01'), defaults},
        {"7 bytes", QByteArray::fromHex("11002000f4010a"), {{0x11, 0x20, 500}}},
        {"600 bytes", PackAccelTable(std::vector<AccelRecord>(100, {0x01, 0x70, 58475})),
            std::vector<AccelRecord>(100, {0x01, 0x70, 58475})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HKEY key = OpenAppSubKey(kRegistryRoot, QStringLiteral("AccelMap"));
        ASSERT_NE(key, nullptr);
        // Clears the value left by the previous case; otherwise "missing" would depend on the
        // order of the cases.
        RegDeleteValue(key, QStringLiteral("Default"));
        if (c.stored) {
            ASSERT_EQ(RegSetValueEx(key, QStringLiteral("Default"), REG_BINARY,
                          c.stored->constData(), DWORD(c.stored->size())),
                0);
        }
        RegCloseKey(key);
        EXPECT_EQ(LoadAccelTable(kRegistryRoot), c.expected);
    }
}

// Follows a key both ways: through the Qt shortcut the frame created for it, and through a direct
// OnAccelerator call, which returns the command number or 0 for a key that is not in the table.
TEST_F(MainFrameMainLoopGui, CtrlLeftRunsPanLeftThroughTheRouting)
{
    // Nothing is stored under AccelMap here, so start-up loads the default table and creates its
    // shortcuts.
    m_frame->OnStartupTimer();
    const QKeyCombination ctrlLeft(Qt::ControlModifier, Qt::Key_Left);
    const QKeyCombination ctrlA(Qt::ControlModifier, Qt::Key_A);
    bool found = false;
    for (QShortcut* shortcut : m_frame->findChildren<QShortcut*>()) {
        found = found || shortcut->key() == QKeySequence(ctrlLeft);
        // The frame's own share of the routing answers "select all clips".
        if (shortcut->key() == QKeySequence(ctrlA))
            emit shortcut->activated();
    }
    EXPECT_TRUE(found);
    // One call so far, from the activated signal above. The direct OnAccelerator call below brings
    // it to two, so both ways end in the same command routing.
    EXPECT_EQ(m_frame->ClipsPane().SelectAllCalls(), 1);
    EXPECT_EQ(m_frame->OnAccelerator(ctrlLeft), 58686u);
    EXPECT_EQ(m_frame->OnAccelerator(ctrlA), 58593u);
    EXPECT_EQ(m_frame->ClipsPane().SelectAllCalls(), 2);
    // The same arrow key with another modifier must not match, so the modifiers count as part of
    // the key.
    EXPECT_EQ(m_frame->OnAccelerator(QKeyCombination(Qt::AltModifier, Qt::Key_Left)), 0u);
    // A number pad key carries the keypad modifier in Qt. Without it the shortcut would stand for
    // the digit in the main row.
    EXPECT_EQ(AccelKeyCombination({0x01, 0x61, 1}), QKeyCombination(Qt::KeypadModifier, Qt::Key_1));
    // The flags add up: 0x15 is 0x01 plus 0x04 for Shift plus 0x10 for Alt.
    EXPECT_EQ(AccelKeyCombination({0x15, 0x71, 1}),
        QKeyCombination(Qt::ShiftModifier | Qt::AltModifier, Qt::Key_F2));
}

// A new table replaces the old one completely. The shortcuts must be gone when the call returns:
// no event loop runs here, so ones left to deleteLater would still be found among the frame's
// children.
TEST_F(MainFrameMainLoopGui, NewKeyboardTableTakesEffectAtOnce)
{
    m_frame->OnStartupTimer();
    const QKeyCombination altF5(Qt::AltModifier, Qt::Key_F5);
    const QKeyCombination ctrlLeft(Qt::ControlModifier, Qt::Key_Left);
    // Makes sure that the key is free in the default table, so the match further down can only
    // come from the new one.
    EXPECT_EQ(m_frame->OnAccelerator(altF5), 0u);
    // The same key twice: one shortcut, the first record wins.
    m_frame->SetAccelerators({{0x11, 0x74, 32819}, {0x11, 0x74, 58474}, {0x01, 0x20, 58470}});
    EXPECT_EQ(m_frame->OnAccelerator(altF5), 32819u);
    // Came from the default table and is gone, so the tables are not merged.
    EXPECT_EQ(m_frame->OnAccelerator(ctrlLeft), 0u);
    QStringList keys;
    for (QShortcut* shortcut : m_frame->findChildren<QShortcut*>())
        keys << shortcut->key().toString();
    keys.sort();
    // Three records give two shortcuts. Two QShortcuts on the same key would be ambiguous in Qt,
    // and neither would fire its activated signal.
    EXPECT_EQ(keys, (QStringList {"Alt+F5", "Space"}));

    m_frame->SetAccelerators({});
    EXPECT_TRUE(m_frame->findChildren<QShortcut*>().isEmpty());
    EXPECT_EQ(m_frame->OnAccelerator(altF5), 0u);

    // The time is in seconds after midnight, so 84600 is 23:30.
    m_frame->SetDailyUpdateCheck(1, 84600);
    EXPECT_EQ(m_frame->CheckAtTime(), 1);
    EXPECT_EQ(m_frame->UpdateTime(), 84600);
}

// ---- traffic signal ----

TEST_F(MainFrameMainLoopGui, CountdownShowsGoingLiveThenTurnsGreen)
{
    // A gotime of 5 still gives a countdown of 30 seconds. At 500 ms a heartbeat that is 60 ticks.
    SetOption("gogreen", 1);
    SetOption("gotime", 5);
    m_frame->OnStartupTimer();
    EXPECT_EQ(m_frame->SignalBitmap(), 227);
    EXPECT_EQ(m_frame->Button(CMainFrame::kCmdSignal)->BitmapId(), 227);
    m_frame->OnHeartbeatTimer();
    // The first tick leaves 29.5 seconds, and the display cuts the fraction off.
    EXPECT_EQ(Part(0), QStringLiteral("Going live in 0:29..."));
    // Runs ticks 2 to 59. Half a second is then left, which shows as 0:00 while the signal is
    // still paused; the 60th tick brings it to zero and turns it green.
    for (int tick = 2; tick < 60; ++tick)
        m_frame->OnHeartbeatTimer();
    EXPECT_EQ(m_block->paused, 1);
    EXPECT_EQ(Part(0), QStringLiteral("Going live in 0:00..."));
    m_frame->OnHeartbeatTimer();
    EXPECT_EQ(m_block->paused, 0);
    EXPECT_EQ(m_frame->SignalBitmap(), 172);
    EXPECT_EQ(Part(0), QStringLiteral("Click the 'i' icon for help"));
}

// The signal has three looks here: 227 while counting down, 172 when live and 170 when paused.
// Pressing during a countdown goes live at once and clears the remaining time, and a press while
// live pauses.
TEST_F(MainFrameMainLoopGui, SignalToggles)
{
    // The expected state after one press or one run of the signal timer. During a countdown paused
    // is still 1, so goTimeMs is what tells it from a plain pause.
    struct Step {
        const char* how; // "cmd" or "timer"
        uint8_t paused;
        uint32_t goTimeMs;
        int bitmap;
    };
    struct Case {
        const char* name;
        DWORD beginPaused, goGreen;
        uint8_t paused0;
        int bitmap0;
        std::vector<Step> steps;
    };
    // With both options set, beginpaused wins at start-up: the signal is paused with no countdown.
    // The first press then starts the 30 seconds and the second one ends them early.
    const Case cases[] = {
        {"countdown pressed", 0, 1, 1, 227, {{"cmd", 0, 0, 172}, {"timer", 1, 0, 170}}},
        {"begin paused", 1, 1, 1, 170, {{"cmd", 1, 30000, 227}, {"cmd", 0, 0, 172}}},
        {"no countdown", 0, 0, 0, 172,
            {{"cmd", 1, 0, 170}, {"timer", 0, 0, 172}, {"cmd", 1, 0, 170}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetSharedStatusBlock(*m_block);
        SetOption("beginpaused", c.beginPaused);
        SetOption("gogreen", c.goGreen);
        SetOption("gotime", 5);
        // The same frame goes through start-up again for each case, which sets the signal anew
        // from the options and the reset block.
        m_frame->OnStartupTimer();
        EXPECT_EQ(m_block->paused, c.paused0);
        EXPECT_EQ(m_frame->SignalBitmap(), c.bitmap0);
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.how);
            if (std::string(step.how) == "cmd") {
                m_frame->OnCmdMsg(CMainFrame::kCmdSignal);
            } else {
                // The timer toggles once and stops itself. It is armed here so that the check for
                // a stopped timer has something to find.
                m_frame->SetTimer(CMainFrame::kSignalTimerId, 10);
                m_frame->OnTimer(CMainFrame::kSignalTimerId);
                EXPECT_FALSE(Armed(CMainFrame::kSignalTimerId));
            }
            EXPECT_EQ(m_block->paused, step.paused);
            EXPECT_EQ(m_block->goTimeMs, step.goTimeMs);
            EXPECT_EQ(m_frame->SignalBitmap(), step.bitmap);
            // The button keeps a bitmap of its own, so it is compared separately from the frame's
            // value.
            EXPECT_EQ(m_frame->Button(CMainFrame::kCmdSignal)->BitmapId(), step.bitmap);
        }
    }
}

// ---- heartbeat ----

TEST_F(MainFrameMainLoopGui, DiskSpaceEverySeventhTickSaturatedAndShown)
{
    // The query answers in bytes and the block holds kilobytes in 32 bits.
    struct Case {
        const char* name;
        std::optional<DiskSpace> disk;
        uint32_t freeKb, totalKb;
        QString part1;
    };
    // 4 TiB are 2 to the power of 32 kilobytes, one more than 32 bits can hold. The last case has
    // 500 KB more free than that: cut to 32 bits it would read 500, so it must stop at the largest
    // value, shown as 4095.9G.
    const uint64_t tib = uint64_t(1) << 40;
    const Case cases[] = {
        {"small", DiskSpace {999 * 1024, 2000 * 1024}, 999, 2000, QStringLiteral("999K")},
        {"megabytes", DiskSpace {10240 * 1024, 20480 * 1024}, 10240, 20480,
            QStringLiteral("10.0M")},
        {"query fails", std::nullopt, 10240, 20480, QStringLiteral("10.0M")},
        {"5 TiB", DiskSpace {4 * tib + 500 * 1024, 5 * tib}, 0xFFFFFFFFu, 0xFFFFFFFFu,
            QStringLiteral("4095.9G")},
    };
    // The cases build on each other: a figure stays in the block until the next seventh tick, and
    // the failed query has to leave the 10240 of the case before it.
    uint32_t previousFreeKb = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_disk = c.disk;
        // Six ticks must change nothing and the seventh must update. The count runs on from case
        // to case, so a case may not add or skip ticks.
        for (int tick = 1; tick <= 6; ++tick)
            m_frame->OnHeartbeatTimer();
        EXPECT_EQ(m_block->clipsDiskFreeKb, previousFreeKb) << "only every 7th tick";
        m_frame->OnHeartbeatTimer();
        EXPECT_EQ(m_block->clipsDiskFreeKb, c.freeKb);
        previousFreeKb = c.freeKb;
        EXPECT_EQ(m_block->clipsDiskTotalKb, c.totalKb);
        EXPECT_EQ(Part(1), c.part1);
    }
}

// The day of the start counts as done even though 02:00 has passed by then. After that one check
// is due per day, at the first look at or after the set time.
TEST_F(MainFrameMainLoopGui, DailyUpdateCheckOncePerDayFromTheDayAfterStart)
{
    SetOption("checkattime", 1);
    // Seconds after midnight: 7200 is 02:00.
    SetOption("updatetime", 7200);
    const QDate d(2026, 3, 10);
    // Set before start-up, since the start day is taken from this clock.
    m_now = QDateTime(d, QTime(8, 0));
    m_frame->OnStartupTimer();
    // Drops the check that start-up itself made, so the counts below hold daily checks alone.
    m_check->starts.clear();
    struct Step {
        QDateTime at;
        size_t checks;
    };
    // The counts add up over the steps. 01:59:59 is one second early, 02:00 exactly is enough, and
    // 14:00 and 23:00 on the same day add nothing.
    const Step steps[] = {
        {QDateTime(d, QTime(8, 0)), 0},
        {QDateTime(d, QTime(23, 59)), 0},
        {QDateTime(d.addDays(1), QTime(1, 59, 59)), 0},
        {QDateTime(d.addDays(1), QTime(2, 0)), 1},
        {QDateTime(d.addDays(1), QTime(14, 0)), 1},
        {QDateTime(d.addDays(1), QTime(23, 0)), 1},
        {QDateTime(d.addDays(2), QTime(2, 0)), 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at.toString().toStdString());
        m_now = step.at;
        // Every 12th tick looks at the time.
        for (int i = 0; i < 12; ++i)
            m_frame->OnHeartbeatTimer();
        EXPECT_EQ(m_check->starts.size(), step.checks);
    }
    // Both were started as daily checks.
    EXPECT_EQ(m_check->starts, (std::vector<bool> {true, true}));
}

// A wake request passes through two ticks: the first asks for the display once and moves the
// request from 1 to 2, the second restores the lasting state and clears it. Without the second
// tick the request to keep the system awake would not be set again.
TEST_F(MainFrameMainLoopGui, WakeRequestOnceThenContinuous)
{
    SetOption("nosuspend", 1);
    SetOption("nodisplay", 0);
    m_block->wakeRequest = 1;
    m_frame->OnHeartbeatTimer();
    EXPECT_EQ(ExecutionState(), ES_DISPLAY_REQUIRED);
    EXPECT_EQ(m_block->wakeRequest, 2u);
    m_frame->OnHeartbeatTimer();
    EXPECT_EQ(ExecutionState(), ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    EXPECT_EQ(m_block->wakeRequest, 0u);
    // With nodisplay set the request is dropped in a single tick instead of going through 2.
    SetOption("nodisplay", 1);
    m_block->wakeRequest = 1;
    m_frame->OnHeartbeatTimer();
    EXPECT_EQ(m_block->wakeRequest, 0u);
}

// In console mode the requests arrive through the shared block, and the heartbeat is what picks
// them up.
TEST_F(MainFrameMainLoopGui, ConsoleBringsToFrontAndClosesOnRequest)
{
    m_app.consoleMode = true;
    SetOption("forceforeground", 1);
    m_frame->showMinimized();
    PostBringToFront(*m_block);
    m_frame->OnHeartbeatTimer();
    EXPECT_FALSE(m_frame->isMinimized());
    // Bringing the window up also asks for the display to wake; a later heartbeat carries that
    // out.
    EXPECT_EQ(m_block->wakeRequest, 1u);
    // True comes from the forceforeground option set above; without it the flag is false, as the
    // bring-to-front test further down expects.
    EXPECT_EQ(m_foreground, (std::vector<bool> {true}));
    PostClose(*m_block);
    m_frame->OnHeartbeatTimer();
    EXPECT_FALSE(m_app.running);
    // The request stays in the block; the frame ends its own loop but does not clear the flag.
    EXPECT_EQ(m_block->closeRequest, 1);
}

// ---- update ----

TEST_F(MainFrameMainLoopGui, UpdateFoundArmsTheDownloadAsAllowed)
{
    struct Case {
        unsigned timer;
        DWORD checkUpdates, autoUpdate;
        bool service, answer;
        bool asked, armed;
    };
    const Case cases[] = {
        {123, 1, 0, false, true, true, true},
        {123, 1, 1, false, false, true, false},
        {123, 0, 1, false, true, false, false},
        {123, 1, 1, true, true, false, true},
        {123, 1, 0, true, true, false, false},
        {123, 0, 1, true, true, false, false},
        {124, 0, 1, false, true, false, true},
        {124, 1, 0, true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.timer << " check " << c.checkUpdates << " auto "
                                        << c.autoUpdate << " service " << c.service);
        m_questions.clear();
        ClearLog();
        // Stops what the case before may have armed, so that it is not taken for this case's
        // result.
        m_frame->KillTimer(CMainFrame::kUpdateDownloadTimerId);
        SetOption("checkupdates", c.checkUpdates);
        SetOption("autoupdate", c.autoUpdate);
        m_app.serviceMode = c.service;
        m_answer = c.answer;
        m_frame->SetTimer(c.timer, 1000);
        m_frame->OnTimer(c.timer);
        EXPECT_FALSE(Armed(c.timer));
        EXPECT_EQ(m_questions.size(), c.asked ? 1 : 0);
        if (c.asked) {
            EXPECT_EQ(m_questions.front(), m_check->notice);
        }
        // An allowed download is not started in the handler but through its own timer, 100 ms
        // later.
        EXPECT_EQ(Armed(CMainFrame::kUpdateDownloadTimerId),
            c.armed ? std::optional<unsigned>(100) : std::nullopt);
        // The notice is logged even where the options or the answer forbid the download.
        EXPECT_EQ(LogTexts(0), QStringList {QStringLiteral("Version 9 is out")});
    }
    // A running download: nothing more.
    m_frame->KillTimer(CMainFrame::kUpdateDownloadTimerId);
    m_block->updateDownloading = 1;
    m_frame->OnTimer(124);
    EXPECT_FALSE(Armed(CMainFrame::kUpdateDownloadTimerId));
}

// Takes one update through its whole course: the timer starts the download, heartbeats show its
// progress, and the heartbeat after its end closes it. The file is left in a private folder,
// without execute rights, and the user is told where it is.
TEST_F(MainFrameMainLoopGui, DownloadedUpdateIsKeptPrivateAndNeverRun)
{
    const QString marker = m_root.file(QStringLiteral("ran"));
    // An earlier file of the same name is replaced, not written through.
    QDir().mkpath(m_frame->UpdateFolder());
    // The link's target does not exist. If the download were written through the link, the target
    // would appear, which the last check of the test looks for.
    QFile::link(m_root.file(QStringLiteral("elsewhere")),
        m_frame->UpdateFolder() + QStringLiteral("/zk_update.exe"));

    m_frame->OnTimer(CMainFrame::kUpdateDownloadTimerId);
    ASSERT_NE(m_frame->UpdateDownload(), nullptr);
    EXPECT_EQ(m_block->updateDownloading, 1);
    EXPECT_EQ(m_download->urlPath, QStringLiteral("/20/zk_update.exe"));
    EXPECT_EQ(m_download->localPath, m_frame->UpdateFolder() + QStringLiteral("/zk_update.exe"));
    // lstat describes the name itself and not what a link points to, so a link in place of the
    // folder would not pass on the rights of its target.
    struct stat folder { };
    ASSERT_EQ(::lstat(QFile::encodeName(m_frame->UpdateFolder()).constData(), &folder), 0);
    // The folder already existed with default rights, so the frame has to tighten an existing
    // folder too. The mask also covers the set-id and sticky bits.
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    // A second timer 2 while it runs does nothing.
    m_frame->OnTimer(CMainFrame::kUpdateDownloadTimerId);

    m_download->received = 2048;
    m_download->total = 10240;
    m_frame->OnHeartbeatTimer();
    // Bytes are shown in units of 1024: 2048 of 10240 read as 2k of 10k.
    EXPECT_EQ(Part(0), QStringLiteral("Downloading software update (2k/10k)"));
    EXPECT_EQ(m_block->updateBytesReceived, 2048u);

    // If run, the script would create the marker file, so the file's absence at the end shows that
    // it was not started.
    const QByteArray script = "#!/bin/sh\ntouch '" + QFile::encodeName(marker) + "'\n";
    m_download->Finish(script, uint32_t(script.size()));
    m_frame->OnHeartbeatTimer();
    EXPECT_EQ(m_block->updateDownloading, 0);
    // The heartbeat that sees the end also destroys the downloader, so the next update can start
    // afresh.
    EXPECT_EQ(m_frame->UpdateDownload(), nullptr);
    EXPECT_TRUE(m_download->destroyed);
    struct stat file { };
    ASSERT_EQ(::lstat(QFile::encodeName(m_download->localPath).constData(), &file), 0);
    // Finish left the file at 0755, so the frame has to take the execute rights and other users'
    // access away itself.
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    ASSERT_EQ(m_ui.boxes.size(), 1);
    EXPECT_EQ(m_ui.boxes.front(),
        QStringLiteral("A software update was downloaded to %1. It has not been checked or run; "
                       "install it yourself if you trust it.")
            .arg(m_download->localPath));
    EXPECT_EQ(LogTexts(0).size(), 1);
    EXPECT_TRUE(LogTexts(2).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(marker));
    EXPECT_FALSE(QFileInfo::exists(m_root.file(QStringLiteral("elsewhere"))));
}

// A failed download must leave no file, no downloader and no busy flag, and it is reported in the
// log alone, without a message box.
TEST_F(MainFrameMainLoopGui, FailedUpdateDownloadIsLoggedAndRemoved)
{
    struct Case {
        const char* name;
        bool shortFile;
        int status;
        QString logged;
    };
    // The first case reports status 1 but has 7 of 100 bytes, so comparing the sizes is what
    // catches it. The second has its full size and fails through the status, which is logged as it
    // stands.
    const Case cases[] = {
        {"short file", true, 1, QStringLiteral("Update failed: -2147467259")},
        {"failure status", false, 404, QStringLiteral("Update failed: 404")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        *m_download = DownloadState();
        m_frame->OnTimer(CMainFrame::kUpdateDownloadTimerId);
        ASSERT_NE(m_frame->UpdateDownload(), nullptr);
        m_download->Finish("partial", c.shortFile ? 100 : 7);
        // Set after Finish, which puts its own status there.
        m_download->status = c.status;
        m_frame->OnHeartbeatTimer();
        EXPECT_EQ(LogTexts(2), QStringList {c.logged});
        EXPECT_FALSE(QFileInfo::exists(m_download->localPath));
        EXPECT_EQ(m_block->updateDownloading, 0);
        EXPECT_TRUE(m_ui.boxes.isEmpty());
    }
    // A downloader that cannot start leaves nothing running.
    *m_download = DownloadState();
    // The start is refused after the frame has created the downloader, so both the object and the
    // busy flag must be taken back.
    m_download->startOk = false;
    m_frame->OnTimer(CMainFrame::kUpdateDownloadTimerId);
    EXPECT_EQ(m_frame->UpdateDownload(), nullptr);
    EXPECT_EQ(m_block->updateDownloading, 0);

    // An update folder that is a link to elsewhere is not used.
    ASSERT_TRUE(QDir(m_frame->UpdateFolder()).removeRecursively());
    ASSERT_TRUE(QDir().mkpath(m_root.file(QStringLiteral("other"))));
    ASSERT_TRUE(QFile::link(m_root.file(QStringLiteral("other")), m_frame->UpdateFolder()));
    *m_download = DownloadState();
    m_frame->OnTimer(CMainFrame::kUpdateDownloadTimerId);
    EXPECT_EQ(m_frame->UpdateDownload(), nullptr);
    // Still empty, so the frame turned the folder down before calling Start.
    EXPECT_TRUE(m_download->localPath.isEmpty());
    EXPECT_EQ(m_block->updateDownloading, 0);
}

// ---- bring to front, unknown ids ----

TEST_F(MainFrameMainLoopGui, BringToFrontAndUnknownTimers)
{
    // In service mode the timer passes the wish on through the block's flag and leaves its own
    // window alone. Otherwise it raises the window itself and leaves the flag clear.
    m_app.serviceMode = true;
    m_frame->SetTimer(CMainFrame::kBringToFrontTimerId, 250);
    m_frame->OnTimer(CMainFrame::kBringToFrontTimerId);
    EXPECT_FALSE(Armed(CMainFrame::kBringToFrontTimerId));
    EXPECT_EQ(m_block->bringToFront, 1);
    EXPECT_TRUE(m_foreground.empty());

    m_app.serviceMode = false;
    // Put back to 0, so that the check at the end is not met by the value left from service mode.
    m_block->bringToFront = 0;
    m_frame->showMinimized();
    m_frame->OnTimer(CMainFrame::kBringToFrontTimerId);
    EXPECT_FALSE(m_frame->isMinimized());
    EXPECT_EQ(m_block->wakeRequest, 1u);
    EXPECT_EQ(m_foreground, (std::vector<bool> {false}));
    EXPECT_EQ(m_block->bringToFront, 0);

    // An unknown timer number must leave the whole shared block as it was, so a copy is compared
    // byte by byte.
    const SharedStatusBlock before = *m_block;
    m_frame->OnTimer(4242);
    EXPECT_EQ(std::memcmp(&before, m_block.get(), sizeof before), 0);
}

// ---- camera sets ----

// The camera names under `path` of the application key, in key order.
QStringList CameraKeys(const QString& path)
{
    QStringList names;
    const UniqueHKEY app(OpenAppKey(kRegistryRoot));
    HKEY key = nullptr;
    // A missing key gives "(none)", which keeps it apart from a key that exists but has no cameras
    // and gives an empty list.
    if (RegOpenKeyEx(app.get(), path, 0, KEY_READ, &key) != 0)
        return {QStringLiteral("(none)")};
    const UniqueHKEY owned(key);
    QString name;
    // The enumeration ends at the first index that returns an error.
    for (DWORD i = 0; RegEnumKeyEx(key, i, &name) == 0; ++i)
        names << name;
    // Sorted so that the comparisons do not depend on the order in which the store lists its keys.
    names.sort();
    return names;
}

// Writing the values creates the key and the keys above it, so no separate step is needed for a
// new set.
void AddCameraKey(const QString& set, const QString& name)
{
    const QString key = set + QStringLiteral("\\") + name;
    SetRegDword(kRegistryRoot, key, QStringLiteral("enabled"), 0);
    SetRegDword(kRegistryRoot, key, QStringLiteral("pos"), 0);
}

// Adds the camera-set switch to the fixture. The live cameras are under "Cameras", and the saved
// copy of a set is under "Alt", its number and "Cameras".
class MainFrameCameraSetGui : public MainFrameMainLoopGui {
protected:
    // Runs the switch to `set` with the cameras' stops completing at once.
    void Switch(int set)
    {
        // The command number is 2000 plus the set, so 2003 asks for set 3.
        m_frame->OnCmdMsg(unsigned(2000 + set));
        // Choosing the current set arms no timer, so there is nothing to wait for.
        if (!Armed(CMainFrame::kCameraSetTimerId))
            return;
        // With camera windows open, the first tick has to find them still stopping and keep the
        // timer. Clearing their flags then plays the end of the stop, and the next tick does the
        // switch.
        if (!m_frame->LayoutWnd().CameraList().empty()) {
            m_frame->OnTimer(CMainFrame::kCameraSetTimerId);
            EXPECT_TRUE(Armed(CMainFrame::kCameraSetTimerId)) << "waits for the stopping cameras";
            EXPECT_EQ(m_frame->PendingConfig(), set);
            for (CCameraWnd* camera : m_frame->LayoutWnd().CameraList())
                camera->m_bStopping = false;
        }
        m_frame->OnTimer(CMainFrame::kCameraSetTimerId);
        EXPECT_FALSE(Armed(CMainFrame::kCameraSetTimerId));
        EXPECT_EQ(m_frame->PendingConfig(), -1);
    }
    // Reads the names from the open camera windows, where CameraKeys reads them from the store; a
    // switch has to change both alike.
    QStringList Listed()
    {
        QStringList names;
        for (CCameraWnd* camera : m_frame->LayoutWnd().CameraList())
            names << camera->Name();
        names.sort();
        return names;
    }
    // A missing value counts as set 0, the one in use before the first switch.
    static DWORD Current()
    {
        return GetRegDword(kRegistryRoot, QString(), QStringLiteral("CurrentConfig"), 0);
    }
};

TEST_F(MainFrameCameraSetGui, SwitchSavesTheActiveSetAndLoadsTheOther)
{
    const QString cams = QStringLiteral("Cameras");
    AddCameraKey(cams, QStringLiteral("A"));
    AddCameraKey(cams, QStringLiteral("B"));
    // What the store must hold after a switch: the live cameras and the saved copies of sets 0 and
    // 1.
    struct Step {
        const char* name;
        int set;
        std::function<void()> before;
        DWORD current;
        QStringList cameras, alt0, alt1;
    };
    const QStringList ab {QStringLiteral("A"), QStringLiteral("B")};
    const QStringList abc {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")};
    const QStringList none {QStringLiteral("(none)")};
    // The first switch saves A and B as set 0 and, set 1 being unused, starts it with the same
    // two. C is then added to the live cameras and reaches the copy of set 1 only when that set is
    // left. Going back to 0 brings A and B, and set 1 later returns with C.
    const Step steps[] = {
        {"unused set 1 starts as a copy", 1, {}, 1, ab, ab, ab},
        {"current set: nothing", 1,
            [] { AddCameraKey(QStringLiteral("Cameras"), QStringLiteral("C")); }, 1, abc, ab, ab},
        {"back to 0 saves set 1", 0, {}, 0, ab, ab, abc},
        {"to 1 again", 1, {}, 1, abc, ab, abc},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.before)
            step.before();
        Switch(step.set);
        EXPECT_EQ(Current(), step.current);
        EXPECT_EQ(CameraKeys(cams), step.cameras);
        EXPECT_EQ(CameraKeys(QStringLiteral("Alt\\0\\Cameras")), step.alt0);
        EXPECT_EQ(CameraKeys(QStringLiteral("Alt\\1\\Cameras")), step.alt1);
        // C was written to the store without a window being made, so in this step the open cameras
        // and the store differ.
        if (std::string(step.name) != "current set: nothing") {
            EXPECT_EQ(Listed(), step.cameras);
        }
    }
    // Switching between 0 and 1 creates no keys for a set that was not chosen.
    EXPECT_EQ(CameraKeys(QStringLiteral("Alt\\2\\Cameras")), none);
}

TEST_F(MainFrameCameraSetGui, SecondCommandIgnoredAndFailedCopyLosesNothing)
{
    AddCameraKey(QStringLiteral("Cameras"), QStringLiteral("A"));
    AddCameraKey(QStringLiteral("Alt\\3\\Cameras"), QStringLiteral("Z"));
    // One camera keeps the switch waiting for its stop, which leaves room for the second command.
    // The list is empty otherwise, as start-up has not run.
    m_frame->LayoutWnd().CameraList().push_back(new CCameraWnd(QStringLiteral("A")));

    m_frame->OnCmdMsg(2003);
    EXPECT_EQ(m_frame->PendingConfig(), 3);
    m_frame->OnCmdMsg(2005);
    EXPECT_EQ(m_frame->PendingConfig(), 3);
    // The ignored command must leave no trace in the store either.
    EXPECT_EQ(CameraKeys(QStringLiteral("Alt\\5")), QStringList {QStringLiteral("(none)")});

    // Loading set 3 into "Cameras" fails.
    m_frame->Services().copyTree = [](HKEY source, HKEY dest, const QString& name) -> LONG {
        HKEY app = OpenAppKey(kRegistryRoot);
        // Refuses the copy once CurrentConfig already reads 3 while the saved set 3 still holds Z.
        // Saving set 0 comes earlier, with the old number still in place, and goes to the real
        // copy. The failure thus falls between leaving one set and loading the next.
        const bool intoApp = dest && app && RegCloseKey(app) == 0
            && CameraKeys(QStringLiteral("Alt\\3\\Cameras")).contains(QStringLiteral("Z"))
            && GetRegDword(kRegistryRoot, QString(), QStringLiteral("CurrentConfig"), 0) == 3;
        if (intoApp)
            return ERROR_ACCESS_DENIED;
        return CopyRegTree(source, dest, name);
    };
    for (CCameraWnd* camera : m_frame->LayoutWnd().CameraList())
        camera->m_bStopping = false;
    ClearLog();
    m_frame->OnTimer(CMainFrame::kCameraSetTimerId);
    // After the failure the number is back at 0, the live cameras and set 3 are as before, and the
    // copy of set 0 made on the way is gone.
    EXPECT_EQ(Current(), 0u);
    EXPECT_EQ(CameraKeys(QStringLiteral("Cameras")), QStringList {QStringLiteral("A")});
    EXPECT_EQ(CameraKeys(QStringLiteral("Alt\\3\\Cameras")), QStringList {QStringLiteral("Z")});
    EXPECT_EQ(
        CameraKeys(QStringLiteral("Alt\\0\\Cameras")), QStringList {QStringLiteral("(none)")});
    // The camera windows match the store again, so the user is left with the set in use before the
    // command.
    EXPECT_EQ(Listed(), QStringList {QStringLiteral("A")});
    EXPECT_EQ(LogTexts(2).size(), 1);
    // The waiting switch is given up, so a new command can be accepted.
    EXPECT_EQ(m_frame->PendingConfig(), -1);
}

// ---- display change ----

TEST_F(MainFrameMainLoopGui, DisplayChangeWaitsForTheCamerasThenRebuilds)
{
    std::vector<CCameraWnd*>& cameras = m_frame->LayoutWnd().CameraList();
    // The cameras get the test clock, so the five seconds of waiting pass without real time. "Off"
    // is not marked as running and must be left out of the rebuild.
    cameras.push_back(new CCameraWnd(QStringLiteral("Front"), m_clock));
    cameras.push_back(new CCameraWnd(QStringLiteral("Back"), m_clock));
    cameras.push_back(new CCameraWnd(QStringLiteral("Off"), m_clock));
    cameras[0]->m_bRunning = true;
    cameras[1]->m_bRunning = true;
    struct Case {
        const char* name;
        bool backAnswers;
        bool displayOk;
        uint64_t waitMs;
        bool rebuilt;
    };
    const Case cases[] = {
        {"all answer", true, true, 100, true},
        {"one never answers", false, true, 5000, true},
        {"display fails", true, false, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        m_app.displayReset = false;
        m_displayOk = c.displayOk;
        // Takes back what the previous case left on the cameras: the answer from the engine and
        // the timer that restarts the display.
        for (CCameraWnd* camera : cameras) {
            camera->Engine()->displayPaused = false;
            camera->KillTimer(CCameraWnd::kDisplayTimerId);
        }
        // Timer 888 goes through several stages: 100 ms after the change, then 500 ms to let
        // things settle, then displayReset is set and the cameras are polled every 100 ms until
        // they have paused or time runs out.
        m_frame->OnDisplayChange();
        EXPECT_EQ(Armed(888), 100u);
        m_frame->OnTimer(888);
        EXPECT_EQ(Armed(888), 500u);
        EXPECT_FALSE(m_app.displayReset);
        m_frame->OnTimer(888);
        EXPECT_TRUE(m_app.displayReset);
        EXPECT_EQ(Armed(888), 100u);
        // Plays the cameras' answer that they have stopped drawing. The display may not be set up
        // again before that, as the count of 0 below checks.
        cameras[0]->Engine()->displayPaused = true;
        cameras[1]->Engine()->displayPaused = c.backAnswers;
        if (!c.backAnswers) {
            // 4900 ms is still within the limit, so the timer goes on polling. The further 100 ms
            // make 5000, and the frame goes ahead without the missing answer.
            m_clock.Advance(4900);
            m_frame->OnTimer(888);
            EXPECT_EQ(Armed(888), 100u);
            m_clock.Advance(100);
        }
        EXPECT_EQ(m_displayInits, 0);
        m_frame->OnTimer(888);
        EXPECT_EQ(m_displayInits, 1);
        m_displayInits = 0;
        // If the display cannot be set up, the same timer tries again after 5000 ms. displayReset
        // stays set until then, and the cameras do not get their restart timer.
        EXPECT_EQ(Armed(888), c.displayOk ? std::nullopt : std::optional<unsigned>(5000));
        EXPECT_EQ(m_app.displayReset.load(), !c.rebuilt);
        EXPECT_EQ(cameras[0]->ArmedInterval(CCameraWnd::kDisplayTimerId),
            c.rebuilt ? std::optional<unsigned>(500) : std::nullopt);
        EXPECT_FALSE(cameras[2]->ArmedInterval(CCameraWnd::kDisplayTimerId));
        const QStringList errors = LogTexts(2);
        // Going ahead without an answer is logged once, naming the late camera and not the one
        // that had paused.
        EXPECT_EQ(errors.size(), c.backAnswers ? 0 : 1);
        if (!c.backAnswers) {
            EXPECT_TRUE(errors.front().contains(QStringLiteral("Back")));
            EXPECT_FALSE(errors.front().contains(QStringLiteral("Front")));
        }
    }
    // The failing case comes last and leaves its retry armed.
    m_frame->KillTimer(888);
}

// Both axes are handled alike and apart from each other. A window that sticks out on either side
// moves to the target's left or top edge, not just far enough to fit: at x 1500 with width 800 it
// would end at 2300, beyond 1920, so x becomes 0 and not 1120. A window larger than the target is
// cut to its size.
TEST(MainFrameFitIntoMonitorTest, MovesAndCutsIntoTheTarget)
{
    struct Case {
        QRect frame, target, expected;
    };
    // The later targets start at x 1920, so a result reckoned from 0 instead of the target's own
    // edge would fail there. 2500 plus 800 is 3300, past that monitor's right edge at 3200.
    const QRect work(0, 0, 1920, 1040);
    const Case cases[] = {
        {{100, 100, 800, 600}, work, {100, 100, 800, 600}},
        {{1500, 100, 800, 600}, work, {0, 100, 800, 600}},
        {{100, 900, 800, 600}, work, {100, 0, 800, 600}},
        {{-50, -20, 800, 600}, work, {0, 0, 800, 600}},
        {{0, 0, 2500, 1200}, work, {0, 0, 1920, 1040}},
        {{100, 100, 800, 600}, {1920, 0, 1280, 1024}, {1920, 100, 800, 600}},
        {{3000, 100, 800, 600}, {1920, 0, 1280, 1024}, {1920, 100, 800, 600}},
        {{2500, 100, 800, 600}, {1920, 0, 1280, 1024}, {1920, 100, 800, 600}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frame.x() << "," << c.frame.y());
        EXPECT_EQ(CMainFrame::FitIntoMonitor(c.frame, c.target), c.expected);
    }
}

} // namespace
} // namespace zk::test
