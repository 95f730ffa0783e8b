// The camera's lifecycle: the requests of its timers, the worker, timer 4,
// the threads the worker gives up on, and the other camera timers.
#include "camera/CameraStartSettings.h"
#include "tests/camera/CameraFixture.h"

#include <QDir>
#include <QFile>

#include <future>

namespace zk::test {
namespace {

using CameraLifecycle = CameraFixture;

TEST_F(CameraLifecycle, RequestsStartStopAndCompleteAsTheirCodesSay)
{
    struct Case {
        const char* name;
        unsigned request;
        // A camera thread that runs until released, so the worker is still
        // joining when `duringJoin` (0: none) arrives.
        bool runningThread;
        unsigned duringJoin;
        bool quitPending;
        const char* newName;
        int starts, stops;
        int workers;
        int codeAtCompletion;
        QString nameAfter;
        bool cameraDeleted;
    };
    const QString door = QStringLiteral("door");
    const Case cases[] = {
        {"timer 1 starts once", 1, false, 1, false, nullptr, 1, 0, 1, 1, door, false},
        {"777 during a join only stops; 776 decides", 776, true, 777, false, nullptr, 1, 1, 1, 776,
            door, false},
        {"666 during the join of 780: restarts once", 780, true, 666, false, nullptr, 1, 1, 1, 780,
            door, false},
        {"666 never restarts", 666, true, 0, false, nullptr, 0, 1, 1, 666, door, false},
        {"777 restarts", 777, false, 0, false, nullptr, 1, 1, 1, 777, door, false},
        {"779 restarts", 779, false, 0, false, nullptr, 1, 1, 1, 779, door, false},
        {"quit pending skips rename and restart", 778, true, 0, true, "Gate", 0, 1, 1, 778, door,
            false},
        {"quit pending: 777 does not restart", 777, false, 0, true, nullptr, 0, 1, 1, 777, door,
            false},
        {"778 restarts under the new name", 778, false, 0, false, "Gate", 1, 1, 1, 776,
            QStringLiteral("Gate"), false},
        {"665 deletes", 665, true, 0, false, nullptr, 0, 1, 1, 665, door, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetSharedStatusBlock(*m_block);
        m_starts = m_stops = 0;
        m_startNames.clear();
        m_armed.clear();
        RegDeleteTree(HKEY_LOCAL_MACHINE, AppKeyPath(kRegistryRoot) + QStringLiteral("\\Cameras"));
        SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\door\\PTZ"), QStringLiteral("type"), 2);
        const QString folder = m_root.file(QStringLiteral("Cameras/door"));
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile(folder + QStringLiteral("/a.zkd")).open(QIODevice::WriteOnly);

        CCameraWnd* camera = MakeCamera(door, door);
        CameraStatus* slot = camera->Slot();
        ASSERT_NE(slot, nullptr);
        std::shared_ptr<FakeCameraThread> fake;
        if (c.runningThread)
            fake = AttachBlockingThread(*camera, kCamThread);
        if (c.newName)
            camera->SetNewName(QString::fromLatin1(c.newName));
        camera->m_bStopping = c.quitPending;

        camera->OnTimer(c.request);
        EXPECT_EQ(LoadShared(slot->pendingRequest), int32_t(c.request));
        EXPECT_EQ(camera->Engine()->stateCode, int(c.request));
        if (c.request != 1) {
            EXPECT_FALSE(camera->m_bRunning);
        }
        if (c.runningThread) {
            ASSERT_TRUE(WaitWorkerAsleep());
        }
        if (c.duringJoin) {
            camera->Engine()->run = true;
            camera->OnTimer(c.duringJoin);
            if (c.duringJoin != 1) {
                EXPECT_FALSE(camera->m_bRunning);
            }
            EXPECT_EQ(camera->Engine()->stateCode, int(c.request));
        }
        if (fake)
            fake->Release();
        RunWorker(*camera);
        EXPECT_EQ(camera->Engine()->stateCode, c.codeAtCompletion);
        EXPECT_EQ(m_starts, c.starts);
        EXPECT_EQ(m_stops, c.stops);
        EXPECT_EQ(ArmCount(CCameraWnd::kCompletionTimerId), c.workers);
        if (c.starts) {
            EXPECT_EQ(m_startNames.back(), c.nameAfter);
        }

        const std::shared_ptr<CCameraEngine> engine = camera->Engine();
        Complete(*camera);
        EXPECT_EQ(engine->stateCode, 0);
        EXPECT_FALSE(engine->quitPending);
        EXPECT_EQ(engine->Name(), c.nameAfter);
        EXPECT_EQ(KeyExists(door), !c.cameraDeleted && c.nameAfter == door);
        EXPECT_EQ(KeyExists(QStringLiteral("Gate")), c.nameAfter == u"Gate");
        EXPECT_EQ(QFileInfo::exists(folder), !c.cameraDeleted);
        EXPECT_EQ(m_frame.layout.cameras.empty(), c.cameraDeleted);
        EXPECT_EQ(m_viewCalls->destroys, c.cameraDeleted ? 1 : 0);
        if (c.cameraDeleted) {
            // The slot went with the camera.
            EXPECT_EQ(LoadShared(slot->inUse), 0u);
        } else {
            EXPECT_EQ(LoadShared(slot->pendingRequest), 0);
            EXPECT_FALSE(camera->HasWorker());
        }
        for (CCameraWnd* each : m_frame.layout.cameras)
            delete each;
        m_frame.layout.cameras.clear();
        m_viewCalls->destroys = 0;
    }
}

// A request that arrives while the worker is still joining is covered by
// the worker's own request. One that arrives after the worker has started
// the camera stopped that fresh run: it is carried out once the worker has
// ended, so a camera asking for a restart at a new picture size right after
// its start does not stay stopped.
TEST_F(CameraLifecycle, ARequestThatStoppedAFreshStartIsCarriedOutAfterTheWorker)
{
    struct Case {
        const char* name;
        unsigned first, second;
        bool quitPending;
        unsigned rearmed; // 0: none
    };
    const Case cases[] = {
        {"777 right after the start", 1, 777, false, 777},
        {"779 after a restart's start", 780, 779, false, 779},
        {"a stop stays ahead of a restart", 1, 666, false, 666},
        {"closing: nothing more", 1, 777, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_armed.clear();
        CCameraWnd* camera = MakeCamera(QStringLiteral("door"), QStringLiteral("door"));
        CCameraEngine& engine = *camera->Engine();
        // The start waits until the test has sent the second request.
        std::promise<void> started;
        std::promise<void> release;
        std::shared_future<void> go = release.get_future().share();
        bool first = true;
        engine.start = [&] {
            ++m_starts;
            engine.run = true;
            if (std::exchange(first, false)) {
                started.set_value();
                go.wait();
            }
            return S_OK;
        };
        camera->OnTimer(c.first);
        std::future<void> inStart = started.get_future();
        while (inStart.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            if (m_clock.Sleepers() > 0)
                m_clock.Advance(CCameraWnd::kWorkerPollMs);
        }
        camera->m_bStopping = c.quitPending;
        camera->OnTimer(c.second);
        if (c.second == 666)
            camera->OnTimer(777); // a restart after the stop does not replace it
        EXPECT_FALSE(engine.run.load()) << "the request stops the fresh run at once";
        release.set_value();
        RunWorker(*camera);
        m_armed.clear();
        Complete(*camera);
        EXPECT_EQ(engine.stateCode, 0);
        EXPECT_EQ(ArmCount(777) + ArmCount(779) + ArmCount(666), c.rearmed ? 1 : 0);
        if (c.rearmed) {
            EXPECT_TRUE(Armed(c.rearmed, 250));
        }
        for (CCameraWnd* each : m_frame.layout.cameras)
            delete each;
        m_frame.layout.cameras.clear();
    }
}

TEST_F(CameraLifecycle, DeleteRetriesOnlyTheRemovalWhileTheListIsHeld)
{
    CCameraWnd* camera = MakeCamera(QStringLiteral("door"), QStringLiteral("door"));
    camera->OnTimer(CCameraWnd::kDeleteTimerId);
    RunWorker(*camera);
    {
        // Timer 4 waits 100 ms for the list, then re-arms itself.
        SemaphoreGuard held(m_frame.layout.semaphore);
        m_armed.clear();
        camera->OnTimer(CCameraWnd::kCompletionTimerId);
        EXPECT_EQ(m_frame.layout.cameras.size(), 1u);
        EXPECT_EQ(ArmCount(CCameraWnd::kCompletionTimerId), 1);
        EXPECT_FALSE(KeyExists(QStringLiteral("door")));
    }
    // The retry only removes the camera: nothing is deleted twice.
    SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\door"), QStringLiteral("pos"), 1);
    Complete(*camera);
    EXPECT_TRUE(m_frame.layout.cameras.empty());
    EXPECT_TRUE(KeyExists(QStringLiteral("door")));
}

// A network camera restarting at a new picture size (777) starts again as
// soon as its threads have ended, without the pauses a capture device is
// given to settle, and its next camera thread keeps the active time; any
// other restart or source pauses and starts afresh.
TEST_F(CameraLifecycle, ANetworkCamerasSizeRestartStartsAgainAtOnceKeepingItsActiveTime)
{
    struct Case {
        const char* name;
        unsigned request;
        int sourceType;
        bool quick;
    };
    const Case cases[] = {
        {"network camera, new size", 777, kNetworkSource, true},
        {"network camera, other restart", 776, kNetworkSource, false},
        {"capture device, new size", 777, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_starts = 0;
        CCameraWnd* camera = MakeCamera(QStringLiteral("door"));
        const std::shared_ptr<CCameraEngine> engine = camera->Engine();
        engine->sourceType = c.sourceType;
        engine->activeMsAtEnd = 7000;
        camera->OnTimer(c.request);
        const uint64_t waited = RunWorker(*camera);
        EXPECT_EQ(m_starts, 1);
        if (c.quick) {
            EXPECT_EQ(waited, 0u);
        } else {
            EXPECT_GE(waited, 550u);
        }
        EXPECT_EQ(engine->carriedActiveMs.load(), c.quick ? 7000u : 0u);
        Complete(*camera);
        m_frame.layout.cameras.clear();
        delete camera;
    }
}

TEST_F(CameraLifecycle, AThreadThatNeverEndsIsAbandonedAfter30Seconds)
{
    CCameraWnd* camera = MakeCamera(QStringLiteral("door"), QStringLiteral("Door_1"));
    std::shared_ptr<FakeCameraThread> fake = AttachBlockingThread(*camera, kCamThread);
    const std::shared_ptr<CCameraEngine> engine = camera->Engine();

    camera->OnTimer(CCameraWnd::kRestartTimerId);
    const uint64_t waited = RunWorker(*camera);
    EXPECT_GE(waited, CCameraWnd::kForceQuitMs);
    EXPECT_EQ(m_starts, 1);
    EXPECT_TRUE(engine->run);

    const std::vector<LogRecord> log = CopyLogRecords();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(
        QString::fromUtf16(log.back().text), QStringLiteral("FORCE quitting camthread thread"));
    EXPECT_EQ(QString::fromUtf16(log.back().source), QStringLiteral("Door_1"));
    EXPECT_EQ(log.back().level, 2);

    // The camera goes away; the abandoned thread still holds the engine.
    Complete(*camera);
    m_frame.layout.cameras.clear();
    delete camera;
    // A timer request for the camera that is gone is dropped.
    EXPECT_FALSE(engine->timers.SetTimer(CCameraWnd::kRestartTimerId, 250));
    fake->Release();
    ASSERT_TRUE(fake->WaitFinished());
    EXPECT_FALSE(fake->touchedEngine);
    // Deleting the camera told whatever still runs of it to end.
    EXPECT_FALSE(engine->run);
}

TEST_F(CameraLifecycle, TheWorkerWaitsForTheSheetThenDropsWebClientsAfter30Seconds)
{
    CCameraWnd* camera = MakeCamera(QStringLiteral("door"), QStringLiteral("door"));
    CCameraEngine& engine = *camera->Engine();
    // The stop drops video clients at once; an audio client stays until the
    // worker gives up on it.
    struct Client : zk::live::ILiveClient {
        bool WantsFrame() const override { return false; }
        bool PushFrame(int, int, const zk::live::FramePtr&) override { return false; }
        bool PushAudio(const uint8_t*, uint32_t) override { return true; }
        void Drop() override { ++drops; }
        int drops = 0;
    } video, audio;
    engine.videoClients.push_back(&video);
    engine.audioClients.push_back(&audio);
    engine.busy = true;

    camera->OnTimer(CCameraWnd::kStopTimerId);
    EXPECT_EQ(video.drops, 1);
    EXPECT_TRUE(engine.videoClients.empty());
    EXPECT_EQ(audio.drops, 0);
    // While the settings sheet is open the worker only waits, without bound.
    for (int i = 0; i < 400; ++i) {
        ASSERT_TRUE(WaitWorkerAsleep());
        m_clock.Advance(CCameraWnd::kWorkerPollMs);
        m_clock.WaitForSleepers(0, 5);
    }
    EXPECT_TRUE(camera->WorkerActive());
    EXPECT_EQ(m_stops, 0);
    EXPECT_TRUE(CopyLogRecords().empty());

    engine.busy = false;
    const uint64_t waited = RunWorker(*camera);
    EXPECT_GE(waited, CCameraWnd::kForceQuitMs);
    EXPECT_EQ(m_stops, 1);
    EXPECT_TRUE(engine.audioClients.empty());
    const std::vector<LogRecord> log = CopyLogRecords();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].level, 2);
    Complete(*camera);
    EXPECT_EQ(engine.stateCode, 0);
}

TEST_F(CameraLifecycle, OtherTimers)
{
    CCameraWnd* camera = MakeCamera(QStringLiteral("door"));
    CCameraEngine& engine = *camera->Engine();
    std::vector<std::pair<int, QString>> ptz;
    engine.ptzCommand = [&](int command, const QString& text) { ptz.emplace_back(command, text); };

    // 3: the automatic stop.
    int autoStops = 0;
    engine.ptzAutoStop = [&] { ++autoStops; };
    camera->OnTimer(CCameraWnd::kPtzTimerId);
    EXPECT_EQ(autoStops, 1);
    EXPECT_TRUE(ptz.empty());

    // 1000: "ddepreset", cut at "*" and held back while triggered.
    struct Preset {
        const char* text;
        bool triggered;
        const char* sent; // nullptr: nothing sent
    };
    const Preset presets[] = {
        {"Home*x", false, "Home"},
        {"Home*x", true, nullptr},
        {"Home", true, "Home"},
        {"*x", true, "*x"},
    };
    for (const Preset& p : presets) {
        SCOPED_TRACE(p.text);
        ptz.clear();
        SetRegString(kRegistryRoot, QStringLiteral("Cameras\\door"), QString::fromLatin1(p.text),
            QStringLiteral("ddepreset"));
        engine.motionDetector.m_bTriggered = p.triggered;
        camera->OnTimer(CCameraWnd::kPtzPresetTimerId);
        if (p.sent) {
            ASSERT_EQ(ptz.size(), 1u);
            EXPECT_EQ(ptz[0], std::make_pair(58722, QString::fromLatin1(p.sent)));
        } else {
            EXPECT_TRUE(ptz.empty());
        }
    }

    // 800: wake request and bring to front, forced with "forceforeground".
    for (DWORD force : {0u, 1u}) {
        SetRegDword(
            kRegistryRoot, QStringLiteral("Options"), QStringLiteral("forceforeground"), force);
        StoreShared(m_block->wakeRequest, 0u);
        camera->OnTimer(CCameraWnd::kBringToFrontTimerId);
        EXPECT_EQ(LoadShared(m_block->wakeRequest), 1u);
        EXPECT_EQ(m_viewCalls->fronts.back(), force != 0);
    }

    // 999: the stay-on-top hint.
    camera->OnTimer(CCameraWnd::kTopmostTimerId);
    EXPECT_EQ(m_viewCalls->topmost, 1);

    // 2: a screen-capture camera whose pacing thread runs restarts instead.
    engine.sourceType = 0;
    std::shared_ptr<FakeCameraThread> pacing = AttachBlockingThread(*camera, kCapThread);
    camera->OnTimer(CCameraWnd::kDisplayTimerId);
    EXPECT_TRUE(Armed(CCameraWnd::kRestartTimerId, 250));
    pacing->Release();
    ASSERT_TRUE(pacing->WaitFinished());
    while (engine.ThreadActive(kCapThread))
        std::this_thread::yield();
    m_armed.clear();
    camera->OnTimer(CCameraWnd::kDisplayTimerId);
    EXPECT_EQ(ArmCount(CCameraWnd::kRestartTimerId), 0);

    // 100 to 103 need no worker and change no request.
    for (unsigned id : {100u, 101u, 102u, 103u})
        camera->OnTimer(id);
    EXPECT_EQ(engine.stateCode, 0);
    EXPECT_FALSE(camera->HasWorker());
}

TEST_F(CameraLifecycle, The65thCameraHasNoSlot)
{
    std::vector<std::unique_ptr<CCameraWnd>> cameras;
    for (int i = 0; i < kCameraSlotCount; ++i) {
        cameras.push_back(std::make_unique<CCameraWnd>(QString::number(i), m_clock));
        ASSERT_NE(cameras.back()->Slot(), nullptr);
    }
    CCameraWnd extra(QStringLiteral("extra"), m_clock);
    EXPECT_EQ(extra.Slot(), nullptr);
    cameras.pop_back();
    CCameraWnd again(QStringLiteral("again"), m_clock);
    EXPECT_NE(again.Slot(), nullptr);
}

} // namespace
} // namespace zk::test
