// The main frame's timers called directly: the start-up continuation (222),
// the heartbeat (1) in the owner and in a console, and the close with its
// shutdown wait (666).
#include "ui/MainFrame.h"

#include "app/QuitRequestFilter.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/ZorvKelmApp.h"
#include "camera/CameraWnd.h"
#include "platform/clock/Clock.h"
#include "tests/app/FakeAppUi.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"
#include "ui/LayoutWnd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace zk::test {
namespace {

// Holds a created main frame over a fake UI, a test clock and its own status block, and lets the
// tests call the frame's timer handlers by hand, so a tick happens only where a test makes one.
// Tests that close a frame more than once build local ones on the same app and leave this one
// alone.
class MainFrameTimersGui : public ::testing::Test {
protected:
    MainFrameTimersGui()
    {
        ResetSharedStatusBlock(*m_block);
        m_app.m_pStatus = m_block.get();
        m_frame = std::make_unique<CMainFrame>(m_app);
        EXPECT_TRUE(m_frame->OnCreate());
        m_app.m_pMainWnd = m_frame.get();
        m_app.running = true;
    }
    ~MainFrameTimersGui() override
    {
        // The app's pointer goes first, so code reached while the frame is being destroyed cannot
        // find it through the app.
        m_app.m_pMainWnd = nullptr;
        m_frame.reset();
    }

    // The camera's stop request as its timers run it: timer 666, the worker
    // (its waits on the test clock), then the completion timer 4.
    void RunStopRequest(CCameraWnd& camera)
    {
        camera.OnTimer(CCameraWnd::kStopTimerId);
        // The clock moves only when a thread sleeps on it; otherwise this thread yields until the
        // worker has reached its next wait or has ended. The worker may sleep several times, so
        // one advance would not be enough.
        while (camera.WorkerActive()) {
            if (m_clock.Sleepers() > 0)
                m_clock.Advance(250);
            else
                std::this_thread::yield();
        }
        camera.OnTimer(CCameraWnd::kCompletionTimerId);
    }

    // ASSERT_TRUE needs a function returning void, and its failure leaves only this helper: the
    // calling test carries on, marked as failed.
    static void SetOption(const char* name, DWORD value)
    {
        ASSERT_TRUE(
            SetRegDword(kRegistryRoot, QStringLiteral("Options"), QLatin1String(name), value));
    }

    TempDataRoot m_root;
    TestClock m_clock;
    FakeAppUi m_ui;
    // The app's constructor takes the UI and the clock, so both are declared above it and outlive
    // it.
    CZorvKelmApp m_app {m_ui, m_clock};
    std::unique_ptr<SharedStatusBlock> m_block = std::make_unique<SharedStatusBlock>();
    std::unique_ptr<CMainFrame> m_frame;
};

TEST_F(MainFrameTimersGui, StartupSetsSignalLiveRateAndOwnerReady)
{
    // The DWORDs and `service` are the input, the fields from `paused` on are what one start-up
    // tick must leave behind.
    struct Case {
        const char* name;
        DWORD beginPaused, goGreen, goTime, limitLive, liveFps;
        bool service;
        uint8_t paused;
        uint32_t goTimeMs;
        int bitmap;
        int liveIntervalMs;
    };
    // A "gotime" unit is worth 6000 ms: 5 gives 30000, 2 gives 12000. "beginpaused" wins over
    // "gogreen", so the second row has no countdown despite its 5. The live interval is 1000 ms
    // divided by the rate, with the rate held between 1 and 30: 10 gives 100, 0 gives 1000, 500
    // gives 33. With "limitlive" off it is 0.
    const Case cases[] = {
        {"yellow countdown", 0, 1, 5, 1, 10, false, 1, 30000, 227, 100},
        {"begin paused", 1, 1, 5, 1, 30, false, 1, 0, 170, 33},
        {"straight to green", 0, 0, 5, 0, 10, false, 0, 0, 172, 0},
        {"service, livefps 0", 0, 1, 2, 1, 0, true, 1, 12000, 227, 1000},
        {"livefps above 30", 0, 0, 5, 1, 500, true, 0, 0, 172, 33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows run on the same frame, so the block is reset and every option is written again;
        // a value left from the row before would otherwise decide the result.
        ResetSharedStatusBlock(*m_block);
        SetOption("beginpaused", c.beginPaused);
        SetOption("gogreen", c.goGreen);
        SetOption("gotime", c.goTime);
        SetOption("limitlive", c.limitLive);
        SetOption("livefps", c.liveFps);
        m_app.serviceMode = c.service;
        m_frame->OnStartupTimer();
        EXPECT_EQ(m_block->paused, c.paused);
        EXPECT_EQ(m_block->goTimeMs, c.goTimeMs);
        EXPECT_EQ(m_frame->SignalBitmap(), c.bitmap);
        EXPECT_EQ(m_app.m_liveFrameIntervalMs.load(), c.liveIntervalMs);
        // Only the service rows end with the owner marked ready by this tick; in the others the
        // flag stays as the reset left it.
        EXPECT_EQ(IsOwnerReady(*m_block), c.service);
        EXPECT_EQ(GetRegDword(kRegistryRoot, QString(), QStringLiteral("startup"), 0), 1400u);
    }
}

TEST_F(MainFrameTimersGui, CountdownRunsDownInHalfSecondsAndTurnsGreen)
{
    // Each heartbeat takes 500 ms off. The tick that brings 500 down to 0 also clears `paused` and
    // sets the green bitmap, so no further tick is needed at zero.
    m_block->paused = 1;
    m_block->goTimeMs = 1000;
    m_frame->OnHeartbeatTimer();
    EXPECT_EQ(m_block->goTimeMs, 500u);
    EXPECT_EQ(m_block->paused, 1);
    m_frame->OnHeartbeatTimer();
    EXPECT_EQ(m_block->goTimeMs, 0u);
    EXPECT_EQ(m_block->paused, 0);
    EXPECT_EQ(m_frame->SignalBitmap(), 172);
    EXPECT_EQ(m_frame->PromptText(), QStringLiteral("Click the 'i' icon for help"));
}

TEST_F(MainFrameTimersGui, ConsoleHeartbeatServesTheOwnersRequests)
{
    m_app.consoleMode = true;
    // Both requests are pending before a single heartbeat, which must serve the two and clear
    // their flags in one go. The same tick raises `wakeRequest`.
    PostBringToFront(*m_block);
    PostOpenFile(*m_block, u"/clips/a.zkd");
    m_frame->OnHeartbeatTimer();
    EXPECT_EQ(m_block->bringToFront, 0);
    EXPECT_EQ(m_block->wakeRequest, 1u);
    EXPECT_EQ(m_block->openFileRequest, 0);
    EXPECT_EQ(m_frame->ClipViewer().Path(), QStringLiteral("/clips/a.zkd"));
    EXPECT_TRUE(m_app.running);

    PostClose(*m_block);
    m_frame->OnHeartbeatTimer();
    EXPECT_FALSE(m_app.running);
    EXPECT_FALSE(m_frame->ClipViewer().IsShown());
}

TEST_F(MainFrameTimersGui, CloseStopsTheCamerasAndTheShutdownTimerWaitsForThem)
{
    // "selcam" as the close leaves it (it held "old" before).
    struct Case {
        bool service;
        int cameras;
        const char* select; // nullptr: none selected
        const char* selcam;
    };
    // With a camera selected, the owner stores its name as the camera spells it ("Back", though
    // "back" was asked for). Cameras without a selection store an empty string. A service, or a
    // layout without cameras, leaves the old value untouched.
    for (const Case& c : {Case {false, 2, "back", "Back"}, Case {true, 2, "back", "old"},
             Case {false, 2, nullptr, ""}, Case {false, 0, nullptr, "old"}}) {
        SCOPED_TRACE(testing::Message() << c.service << c.cameras << (c.select ? c.select : "-"));
        m_app.serviceMode = c.service;
        ResetSharedStatusBlock(*m_block);
        SetOwnerReady(*m_block, true);
        auto frame = std::make_unique<CMainFrame>(m_app);
        ASSERT_TRUE(frame->OnCreate());
        m_app.running = true;
        // This is a reference to the layout's own list, not a copy, so the last check sees the
        // frame empty it.
        std::vector<CCameraWnd*>& cameras = frame->LayoutWnd().CameraList();
        for (const char* name : {"Front", "Back"}) {
            if (int(cameras.size()) < c.cameras)
                cameras.push_back(new CCameraWnd(QLatin1String(name)));
        }
        if (c.select)
            frame->LayoutWnd().SelectCameraByName(QLatin1String(c.select));
        ASSERT_EQ(frame->LayoutWnd().GetSelectedCamera() != nullptr, c.select != nullptr);
        // SetRegString takes the value before the name, while GetRegString takes the name and then
        // the default. Both are strings, so swapped arguments would still compile.
        SetRegString(kRegistryRoot, QStringLiteral("layout"), QStringLiteral("old"),
            QStringLiteral("selcam"));

        frame->OnClose();
        EXPECT_FALSE(m_app.running);
        EXPECT_EQ(IsOwnerReady(*m_block), !c.service);
        EXPECT_EQ(GetRegString(kRegistryRoot, QStringLiteral("layout"), QStringLiteral("selcam"),
                      QStringLiteral("<none>")),
            QLatin1String(c.selcam));
        // The close itself only marks the cameras; their workers are still to be ended by the stop
        // requests below.
        for (CCameraWnd* camera : cameras) {
            EXPECT_TRUE(camera->m_bStopping);
            EXPECT_TRUE(camera->m_bStopFrameInput);
        }

        // One tick comes before each camera's stop, so every tick here still finds a camera
        // running and must not post the quit. With two cameras that is tick, stop Front, tick,
        // stop Back. Indexing works because stopped cameras stay in the list until the final tick.
        for (size_t i = 0; i < size_t(c.cameras); ++i) {
            frame->OnShutdownTimer();
            EXPECT_FALSE(frame->QuitPosted());
            RunStopRequest(*cameras[i]);
        }
        // The clips pane has threads of its own that do not depend on the camera stops. They are
        // waited for here so that the next tick has nothing left to wait for.
        ASSERT_TRUE(WaitUntil([&] { return frame->ClipsPane().ThreadsStopped(); }, 10000));
        frame->OnShutdownTimer();
        EXPECT_TRUE(frame->QuitPosted());
        EXPECT_TRUE(cameras.empty());
    }
}

// Lets every sleep on the test clock pass at once while it lives.
class AutoAdvance {
public:
    explicit AutoAdvance(TestClock& clock)
        : m_thread([this, &clock] {
            while (!m_stop) {
                if (clock.Sleepers() > 0)
                    clock.Advance(250);
                else
                    std::this_thread::yield();
            }
        })
    {
    }
    ~AutoAdvance()
    {
        // The thread's loop does not block, so it sees the flag on its next round and the join
        // returns. The clock is held by reference and has to outlive this object.
        m_stop = true;
        m_thread.join();
    }

private:
    // Declared before the thread on purpose: members are initialised in this order, and the thread
    // reads the flag as soon as it starts.
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

TEST_F(MainFrameTimersGui, CloseRunsItsStepsInOrder)
{
    for (bool service : {false, true}) {
        SCOPED_TRACE(service);
        m_app.serviceMode = service;
        ResetSharedStatusBlock(*m_block);
        SetOwnerReady(*m_block, true);
        auto frame = std::make_unique<CMainFrame>(m_app);
        ASSERT_TRUE(frame->OnCreate());
        m_app.m_pMainWnd = frame.get();
        m_app.running = true;
        std::vector<CCameraWnd*>& cameras = frame->LayoutWnd().CameraList();
        cameras.push_back(new CCameraWnd(QStringLiteral("Front")));
        frame->OnCmdMsg(CMainFrame::kCmdStats);
        // The expected trace is built from whether the sheet really opened, so the order of the
        // steps is checked in either case.
        const bool sheetOpened = frame->StatusSheet() != nullptr;

        QStringList trace;
        // Everything is captured by reference and read when a hook fires, so each trace entry
        // shows how far the close had got at that moment.
        const auto state = [&] {
            return QStringLiteral("running=%1 sheet=%2 stopping=%3")
                .arg(int(m_app.running.load()))
                .arg(int(frame->StatusSheet() != nullptr && sheetOpened))
                .arg(int(cameras.empty() ? 0 : cameras[0]->m_bStopping.load()));
        };
        m_app.m_webServerShutListening = [&] { trace << QStringLiteral("web ") + state(); };
        frame->Services().removeTrayIcon = [&] { trace << QStringLiteral("tray ") + state(); };
        frame->Services().destroyTrayIcons = [&] { trace << QStringLiteral("icons"); };
        frame->Services().stopSessionMonitor = [&] { trace << QStringLiteral("sessions"); };

        frame->OnClose();
        frame->OnClose(); // a second request is ignored
        // The web server goes first, while the app still runs and the sheet is up. By the time the
        // tray icon is removed the app has stopped running, the sheet is gone and the camera is
        // stopping. Comparing the whole list also shows that the second close added nothing.
        QStringList expected {
            QStringLiteral("web running=1 sheet=%1 stopping=0").arg(int(sheetOpened)),
            QStringLiteral("tray running=0 sheet=0 stopping=1"), QStringLiteral("icons")};
        if (!service)
            expected << QStringLiteral("sessions");
        EXPECT_EQ(trace, expected);
        EXPECT_EQ(IsOwnerReady(*m_block), !service);
        // This hook refers to the pass's own `trace` and `frame`, but the app outlives both, so it
        // is cleared before they go out of scope. The main window pointer is put back for the same
        // reason.
        m_app.m_webServerShutListening = nullptr;
        m_app.m_pMainWnd = m_frame.get();
    }
}

TEST_F(MainFrameTimersGui, SessionEndStopsTheCamerasWithinSixtyPasses)
{
    // A session end that was called off must change nothing: the app runs on and no quit is
    // posted.
    m_frame->OnEndSession(false);
    EXPECT_TRUE(m_app.running);
    EXPECT_FALSE(m_frame->QuitPosted());

    struct Case {
        const char* name;
        bool stuck;
        bool overBound;
    };
    for (const Case& c :
        {Case {"cameras stop", false, false}, Case {"a worker never ends", true, true}}) {
        SCOPED_TRACE(c.name);
        auto frame = std::make_unique<CMainFrame>(m_app);
        ASSERT_TRUE(frame->OnCreate());
        m_app.running = true;
        std::vector<CCameraWnd*>& cameras = frame->LayoutWnd().CameraList();
        cameras.push_back(new CCameraWnd(QStringLiteral("Front")));
        cameras.push_back(new CCameraWnd(QStringLiteral("Back")));
        // Holding the engine keeps it reachable after the frame has dropped its cameras, and its
        // use count later tells whether a worker still has it.
        const std::shared_ptr<CCameraEngine> engine = cameras[1]->Engine();
        engine->busy = c.stuck;
        const uint64_t start = m_clock.NowMs();
        {
            // OnEndSession waits on the test clock inside the call, so another thread has to move
            // it. The block ends before `elapsed` is read, which joins that thread and leaves the
            // clock at rest.
            AutoAdvance advance(m_clock);
            frame->OnEndSession(true);
            frame->OnEndSession(true); // once only
        }
        const uint64_t elapsed = m_clock.NowMs() - start;
        EXPECT_TRUE(frame->QuitPosted());
        EXPECT_TRUE(cameras.empty());
        EXPECT_FALSE(m_app.running);
        EXPECT_GE(elapsed, uint64_t(CMainFrame::kEndSessionPassMs));
        // Every sleep passes at once here, so only the lower bound shows.
        if (c.overBound) {
            EXPECT_GE(
                elapsed, uint64_t(CMainFrame::kEndSessionPasses) * CMainFrame::kEndSessionPassMs);
        }
        // The abandoned worker ends once it is let go.
        engine->busy = false;
        AutoAdvance advance(m_clock);
        while (engine.use_count() > 1)
            std::this_thread::yield();
    }
}

TEST_F(MainFrameTimersGui, TerminateBoundsTheShutdownWait)
{
    auto frame = std::make_unique<CMainFrame>(m_app);
    ASSERT_TRUE(frame->OnCreate());
    std::vector<CCameraWnd*>& cameras = frame->LayoutWnd().CameraList();
    cameras.push_back(new CCameraWnd(QStringLiteral("Front")));
    // The camera's stop request is not run in this test, so only the time bound can end the wait.
    // One millisecond short of passes times pass length the tick still waits; at exactly that sum
    // it posts the quit and empties the list.
    frame->SendBoundedClose();
    frame->OnShutdownTimer();
    EXPECT_FALSE(frame->QuitPosted());
    m_clock.Advance(uint64_t(CMainFrame::kEndSessionPasses) * CMainFrame::kEndSessionPassMs - 1);
    frame->OnShutdownTimer();
    EXPECT_FALSE(frame->QuitPosted());
    m_clock.Advance(1);
    frame->OnShutdownTimer();
    EXPECT_TRUE(frame->QuitPosted());
    EXPECT_TRUE(cameras.empty());

    // Nothing stuck: the first tick ends the loop.
    auto idle = std::make_unique<CMainFrame>(m_app);
    ASSERT_TRUE(idle->OnCreate());
    // Both frames share one app, so the running flag is raised again before the second close.
    m_app.running = true;
    idle->SendBoundedClose();
    ASSERT_TRUE(WaitUntil([&] { return idle->ClipsPane().ThreadsStopped(); }, 10000));
    idle->OnShutdownTimer();
    EXPECT_TRUE(idle->QuitPosted());
}

TEST_F(MainFrameTimersGui, QuitRequestRunsTheSessionEnd)
{
    QuitRequestFilter filter(m_app);
    QCoreApplication::instance()->installEventFilter(&filter);
    m_frame->LayoutWnd().CameraList().push_back(new CCameraWnd(QStringLiteral("Front")));
    // Taken before the quit, because the session end empties the list and the engine could not be
    // reached through it afterwards.
    const std::shared_ptr<CCameraEngine> engine = m_frame->LayoutWnd().CameraList()[0]->Engine();
    {
        AutoAdvance advance(m_clock);
        QEvent quit(QEvent::Quit);
        // sendEvent runs the filter, and with it the whole session end, before it returns. The
        // clock must therefore already be moving on the other thread.
        QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
    }
    QCoreApplication::instance()->removeEventFilter(&filter);
    EXPECT_TRUE(m_frame->SessionEnding());
    EXPECT_TRUE(m_frame->QuitPosted());
    EXPECT_TRUE(m_frame->LayoutWnd().CameraList().empty());
    // A worker the passes left running still waits on this test's clock:
    // it ends before the clock goes.
    AutoAdvance advance(m_clock);
    while (engine.use_count() > 1)
        std::this_thread::yield();
}

} // namespace
} // namespace zk::test
