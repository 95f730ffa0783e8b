// PTZ commands on the wire: the dispatcher and the per-camera worker against
// the scripted HTTP server on loopback, which records every request line,
// header and body, and answers 200, 401 or never.
#include "tests/sources/PtzTestSupport.h"

#include "app/HttpClient.h"
#include "sources/PtzRunner.h"
#include "tests/peers/HttpScriptServer.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <thread>

using namespace zk::test;

namespace {

class PtzWireIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.Start()) << m_server.Error().toStdString();
        SetRegString(
            kRegistryRoot, kPtzCameraKey, QStringLiteral("127.0.0.1"), QStringLiteral("ip"));
        SetRegDword(kRegistryRoot, kPtzCameraKey, QStringLiteral("ip_port"), m_server.Port());
        SetRegString(kRegistryRoot, kPtzCameraKey, QStringLiteral("op"), QStringLiteral("ipid"));
        SetRegString(kRegistryRoot, kPtzCameraKey, QStringLiteral("pw"), QStringLiteral("ippw"));
        m_table.Register(kTestProtocol, TestProtocol());
    }

    // The camera's HTTP client as the camera start opens it; waits for an
    // answer at most a second.
    static std::shared_ptr<IPtzHttp> CameraClient()
    {
        auto client = std::make_shared<CHttpClient>();
        EXPECT_EQ(client->OpenSession(), zk::S_OK);
        client->SetTimeout(HttpTimeout::Send, 1000);
        client->SetTimeout(HttpTimeout::Receive, 1000);
        return MakePtzHttp(client);
    }

    std::vector<QString> Paths() const
    {
        std::vector<QString> out;
        for (const SeenRequest& r : m_server.Requests())
            out.push_back(r.path);
        return out;
    }

    TempDataRoot m_root;
    QTemporaryDir m_dir;
    ScriptServer m_server {m_dir.filePath(QStringLiteral("requests.log"))};
    PtzProtocolTable m_table;
    PtzPadPosition m_pad;
};

TEST_F(PtzWireIntegration, MenuMoveThenAutomaticStop)
{
    zk::TestClock clock(1000);
    FakePtzCamera camera(clock, CameraClient());
    PtzDispatcher dispatcher(camera, kTestProtocol, m_table, m_pad);
    m_pad.Set(QPoint(10, 90));

    dispatcher.Command(ptz::kPanLeft, QStringLiteral(""));
    EXPECT_EQ(camera.Timers(), std::vector<uint32_t> {kTestDelayMs});
    dispatcher.AutoStop(); // timer 3 fired
    const std::vector<SeenRequest> seen = m_server.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, QStringLiteral("GET"));
    EXPECT_EQ(seen[0].path, QStringLiteral("/echo?cmd=58686&x=10&y=90"));
    EXPECT_EQ(seen[0].Values(QStringLiteral("Authorization")),
        std::vector<QString> {QStringLiteral("Basic b3A6cHc=")}); // op:pw
    EXPECT_EQ(seen[1].path, kTestStopText);
    EXPECT_TRUE(dispatcher.State().stopText.isEmpty());
    EXPECT_EQ(camera.Timers().size(), 1u); // the stop arms nothing more
    EXPECT_EQ(camera.HoldOffs(), (std::vector<uint32_t> {5000, 5000}));
}

TEST_F(PtzWireIntegration, StripReleaseWaitsAQuarterSecondThenStops)
{
    zk::TestClock clock(1000);
    FakePtzCamera camera(clock, CameraClient());
    PtzDispatcher dispatcher(camera, kTestProtocol, m_table, m_pad);

    dispatcher.Command(ptz::kPanRight, std::nullopt); // press
    clock.Advance(100);
    std::thread release([&] { dispatcher.Command(ptz::kPanRight, std::nullopt); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(Paths().size(), 1u); // the release waits
    clock.Advance(150);
    release.join();
    EXPECT_EQ(
        Paths(), (std::vector<QString> {QStringLiteral("/echo?cmd=58687&x=0&y=0"), kTestStopText}));
    EXPECT_TRUE(camera.Timers().empty());

    // With no stop text the release sends nothing.
    dispatcher.Command(ptz::kTiltUp, std::nullopt);
    dispatcher.State().stopText.clear();
    clock.Advance(300);
    dispatcher.Command(ptz::kTiltUp, std::nullopt);
    EXPECT_EQ(Paths().size(), 3u);
    EXPECT_EQ(dispatcher.Pending(), 0);
}

TEST_F(PtzWireIntegration, UnauthorisedIsNoFailure)
{
    zk::TestClock clock(1000);
    FakePtzCamera camera(clock, CameraClient());
    PtzDispatcher dispatcher(camera, kTestProtocol, m_table, m_pad);
    dispatcher.Command(ptz::kPreset, QStringLiteral("/status?code=401"));
    EXPECT_EQ(Paths(), std::vector<QString> {QStringLiteral("/status?code=401")});
    EXPECT_TRUE(camera.Logs().empty());
    EXPECT_EQ(camera.Timers(), std::vector<uint32_t> {kTestDelayMs});
    EXPECT_EQ(camera.HoldOffs(), std::vector<uint32_t> {10000});
}

// Posts the commands while the main thread's event loop runs, and returns
// the longest gap between its 5 ms ticks.
qint64 LoopLatencyWhile(const std::function<void()>& work)
{
    QTimer tick;
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 worst = 0;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        worst = std::max(worst, clock.elapsed() - last);
        last = clock.elapsed();
    });
    clock.start();
    tick.start(5);
    Pump(50);
    work();
    Pump(100);
    return worst;
}

TEST_F(PtzWireIntegration, WorkerQueuesBehindAHangingCameraInOrder)
{
    auto camera = std::make_shared<FakePtzCamera>(zk::SystemClock(), CameraClient());
    PtzRunner runner(camera, kTestProtocol, m_table, m_pad);
    const qint64 worst = LoopLatencyWhile([&] {
        EXPECT_TRUE(runner.Post(ptz::kPreset, QStringLiteral("/hang")));
        for (int i = 0; i < 10; ++i)
            EXPECT_TRUE(runner.Post(ptz::kPreset, QStringLiteral("/echo?n=%1").arg(i)));
    });
    EXPECT_LT(worst, 50);
    ASSERT_TRUE(WaitUntil([&] { return Paths().size() == 11; }, 30000));
    const std::vector<QString> paths = Paths();
    EXPECT_EQ(paths[0], QStringLiteral("/hang"));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(paths[size_t(i) + 1], QStringLiteral("/echo?n=%1").arg(i));
    // The hang timed out: logged without its query, no automatic stop for it.
    EXPECT_EQ(camera->Logs().front(), std::make_pair(QStringLiteral("PTZ 12002: /hang"), 1));
    EXPECT_TRUE(WaitUntil([&] { return camera->Timers().size() == 10; }));
    EXPECT_TRUE(runner.Stop(5000));
}

TEST_F(PtzWireIntegration, WorkerDropsThe33rdWaitingAndStopsWithinItsBound)
{
    auto camera = std::make_shared<FakePtzCamera>(zk::SystemClock(), CameraClient());
    std::weak_ptr<FakePtzCamera> watch = camera;
    auto runner = std::make_unique<PtzRunner>(camera, kTestProtocol, m_table, m_pad);
    camera.reset();
    ASSERT_TRUE(runner->Post(ptz::kPreset, QStringLiteral("/hang")));
    ASSERT_TRUE(WaitUntil([&] { return Paths().size() == 1; }));
    for (size_t i = 0; i < PtzRunner::kMaxWaiting; ++i)
        EXPECT_TRUE(runner->Post(ptz::kPanLeft, QStringLiteral(""))) << i;
    EXPECT_FALSE(runner->Post(ptz::kPanLeft, QStringLiteral("")));
    EXPECT_FALSE(runner->PostAutoStop());
    const auto logs = watch.lock()->Logs();
    ASSERT_EQ(logs.size(), 1u); // one line per burst
    EXPECT_EQ(logs[0].second, 1);

    // The stop drops the queue and leaves the hanging request behind.
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_FALSE(runner->Stop(200));
    EXPECT_LT(elapsed.elapsed(), 3000);
    EXPECT_FALSE(runner->Post(ptz::kPanLeft, QStringLiteral("")));
    runner.reset();
    // The worker ends by itself once the request times out, and lets go of
    // the camera; nothing queued went out.
    EXPECT_TRUE(WaitUntil([&] { return watch.expired(); }, 30000));
    EXPECT_EQ(Paths().size(), 1u);
}

// One camera's callers on their threads at once: strip presses and releases
// on this thread, timer 3's automatic stops and timer 1000's presets, and
// the pacing thread's preset cycling. Only the worker touches the PTZ state.
TEST_F(PtzWireIntegration, CallersOnSeveralThreadsShareOneWorker)
{
    auto camera = std::make_shared<FakePtzCamera>(zk::SystemClock(), CameraClient());
    PtzRunner runner(camera, kTestProtocol, m_table, m_pad);
    std::atomic<int> accepted {0};
    const auto count = [&](bool ok) { accepted += ok ? 1 : 0; };
    std::thread timers([&] {
        for (int i = 0; i < 10; ++i) {
            count(runner.PostAutoStop());
            count(runner.Post(ptz::kPreset, QStringLiteral("/echo?dde=%1").arg(i)));
            QThread::msleep(5);
        }
    });
    std::thread pacing([&] {
        for (int i = 0; i < 10; ++i) {
            count(runner.Post(ptz::kPreset, QStringLiteral("/echo?cycle=%1").arg(i)));
            QThread::msleep(5);
        }
    });
    for (int i = 0; i < 10; ++i) {
        m_pad.Set(QPoint(i, 100 - i));
        count(runner.Post(ptz::kPanLeft, std::nullopt));
        count(runner.Post(ptz::kPanLeft, std::nullopt));
        QThread::msleep(5);
    }
    timers.join();
    pacing.join();
    // Once the queue has room again, a probe behind the rest marks the end.
    std::atomic<bool> drained {false};
    ASSERT_TRUE(WaitUntil(
        [&] { return runner.PostProbe([&](PtzDispatcher&) { drained = true; }); }, 30000));
    ASSERT_TRUE(WaitUntil([&] { return drained.load(); }, 30000));
    EXPECT_TRUE(runner.Stop(5000));
    EXPECT_GT(accepted.load(), 0);
    // Every request went out whole, with the camera's login.
    for (const SeenRequest& r : m_server.Requests()) {
        EXPECT_TRUE(r.path.startsWith(QStringLiteral("/echo?"))) << r.path.toStdString();
        EXPECT_EQ(r.Values(QStringLiteral("Authorization")),
            std::vector<QString> {QStringLiteral("Basic b3A6cHc=")});
    }
}

} // namespace
