#pragma once
// A camera with its application object, status block, main window stand-in,
// a test clock, a fake Start/Stop and fake camera threads that end only when
// the test releases them.

#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/ZorvKelmApp.h"
#include "camera/CameraWnd.h"
#include "platform/clock/Clock.h"
#include "tests/app/FakeAppUi.h"
#include "tests/support/TempDataRoot.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zk::test {

// A camera thread that blocks until released, then touches the engine only
// while its token is live.
struct FakeCameraThread {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    bool finished = false;
    bool touchedEngine = false;

    void Release()
    {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    }
    bool WaitFinished()
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [this] { return finished; });
    }
};

struct FakeView : ICameraView {
    struct Calls {
        int invalidates = 0, focus = 0, destroys = 0, topmost = 0;
        std::vector<bool> fronts;
    };
    explicit FakeView(std::shared_ptr<Calls> calls)
        : calls(std::move(calls))
    {
    }
    void Invalidate() override { ++calls->invalidates; }
    void TakeFocus() override { ++calls->focus; }
    void BringToFront(bool force) override { calls->fronts.push_back(force); }
    void ResetTopmost() override { ++calls->topmost; }
    void Destroy() override { ++calls->destroys; }
    std::shared_ptr<Calls> calls;
};

class CameraFixture : public ::testing::Test {
protected:
    CameraFixture()
    {
        ResetSharedStatusBlock(*m_block);
        m_app.m_pStatus = m_block.get();
        m_app.m_pMainWnd = &m_frame;
        m_app.running = true;
        AttachMessageLog(m_block.get(), false, [] {});
        ClearLog();
    }
    ~CameraFixture() override
    {
        for (CCameraWnd* camera : m_frame.layout.cameras)
            delete camera;
        m_frame.layout.cameras.clear();
        DetachMessageLog();
        m_app.m_pMainWnd = nullptr;
    }

    // A camera named `name` with the fakes wired in, listed in the layout.
    CCameraWnd* MakeCamera(const QString& name, const QString& shortName = {})
    {
        if (!shortName.isEmpty())
            SetRegString(kRegistryRoot, QStringLiteral("Cameras\\") + name, shortName,
                QStringLiteral("shortname"));
        auto* camera = new CCameraWnd(name, m_clock);
        camera->ReadKeySettings();
        camera->SetView(std::make_unique<FakeView>(m_viewCalls));
        CCameraEngine& engine = *camera->Engine();
        engine.start = [this, &engine] {
            ++m_starts;
            m_startNames.push_back(engine.Name());
            engine.run = true;
            return S_OK;
        };
        engine.stop = [this] { ++m_stops; };
        engine.timerObserver = [this](unsigned id, unsigned ms) {
            std::lock_guard lock(m_timerMutex);
            m_armed.push_back({id, ms});
        };
        m_frame.layout.cameras.push_back(camera);
        return camera;
    }

    // Attaches a fake camera thread that runs until released.
    std::shared_ptr<FakeCameraThread> AttachBlockingThread(CCameraWnd& camera, int index)
    {
        auto fake = std::make_shared<FakeCameraThread>();
        auto token = std::make_shared<CameraThreadToken>();
        std::shared_ptr<CCameraEngine> engine = camera.Engine();
        auto thread = std::make_unique<WorkerThread>("fakethread", [fake, token, engine] {
            std::unique_lock lock(fake->mutex);
            fake->cv.wait(lock, [&] { return fake->released; });
            if (token->live) {
                // What a camera thread does on its way out of a live run.
                engine->run = false;
                fake->touchedEngine = true;
            }
            fake->finished = true;
            fake->cv.notify_all();
            return 0u;
        });
        EXPECT_TRUE(thread->Resume());
        engine->AttachThread(index, std::move(thread), token);
        return fake;
    }

    // Waits (real time) until the worker is asleep on the test clock.
    bool WaitWorkerAsleep() { return m_clock.WaitForSleepers(1); }

    // Lets the worker run to its end, advancing the test clock whenever it
    // sleeps on it. Returns the test-clock milliseconds that passed.
    uint64_t RunWorker(CCameraWnd& camera)
    {
        const uint64_t start = m_clock.NowMs();
        while (camera.WorkerActive()) {
            if (m_clock.Sleepers() == 0) {
                std::this_thread::yield();
                continue;
            }
            m_clock.Advance(CCameraWnd::kWorkerPollMs);
            // Until the worker has woken: the next advance is for its next
            // sleep. A worker that is asleep again at once just times this out;
            // the clock may then run ahead of its rounds, never behind.
            m_clock.WaitForSleepers(0, 5);
        }
        return m_clock.NowMs() - start;
    }

    // Timer 4 as the worker armed it, and the queued deletion after it.
    void Complete(CCameraWnd& camera)
    {
        camera.OnTimer(CCameraWnd::kCompletionTimerId);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    }

    int ArmCount(unsigned id)
    {
        std::lock_guard lock(m_timerMutex);
        int count = 0;
        for (const auto& [armedId, ms] : m_armed)
            count += armedId == id;
        return count;
    }
    bool Armed(unsigned id, unsigned ms)
    {
        std::lock_guard lock(m_timerMutex);
        for (const auto& armed : m_armed) {
            if (armed.first == id && armed.second == ms)
                return true;
        }
        return false;
    }

    static bool KeyExists(const QString& name)
    {
        HKEY key = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE,
                AppKeyPath(kRegistryRoot) + QStringLiteral("\\Cameras\\") + name, 0, KEY_READ, &key)
            != ERROR_SUCCESS)
            return false;
        RegCloseKey(key);
        return true;
    }

    TempDataRoot m_root;
    TestClock m_clock;
    FakeAppUi m_ui;
    CZorvKelmApp m_app {m_ui, m_clock};
    std::unique_ptr<SharedStatusBlock> m_block = std::make_unique<SharedStatusBlock>();
    FakeMainFrame m_frame;
    std::shared_ptr<FakeView::Calls> m_viewCalls = std::make_shared<FakeView::Calls>();
    int m_starts = 0;
    int m_stops = 0;
    std::vector<QString> m_startNames;
    std::mutex m_timerMutex;
    std::vector<std::pair<unsigned, unsigned>> m_armed;
};

} // namespace zk::test
