#include "sources/XServer.h"
#include "tests/sources/XServerTestSupport.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include "platform/threads/Threads.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

namespace {

using namespace zk::test;

struct XServerFixture : ::testing::Test {
    TempDataRoot root;
    FakeCamera camera;
    StepClock clock;
    std::shared_ptr<HttpScript> script = std::make_shared<HttpScript>();
    ConnectionFactory factory;
    RecordingConnections connections;
    std::shared_ptr<RecordingHandOff> handOff = std::make_shared<RecordingHandOff>(clock);
    std::vector<QString> resolved;

    XServerServices Services(zk::Clock& useClock)
    {
        XServerServices s;
        s.camera = &camera;
        s.clock = &useClock;
        s.makeHttp = [this] { return std::make_unique<FakeHttp>(script); };
        s.resolve = [this](const QString& host) -> std::optional<QString> {
            resolved.push_back(host);
            if (host == "localhost")
                return QStringLiteral("127.0.0.1");
            return std::nullopt;
        };
        s.factory = &factory;
        s.handOff = handOff;
        return s;
    }
    void SetUp() override
    {
        script->clock = &clock;
        connections.RegisterAll(factory);
        SetCameraText("ip", "10.1.2.3");
        SetCameraText("ippw", "s3cret");
    }
};

TEST_F(XServerFixture, PollingDeliversTheFirstImageAtOnceThenFollowsTheFrameRate)
{
    SetCameraNumber("ip_device", 0);
    SetCameraText("ip_path", "/snap.jpg");
    SetCameraText("ip_params", "q=1");
    CXServer server(Services(clock));
    const uint64_t start = clock.NowMs();
    server.Connect();
    ASSERT_TRUE(server.Polling());
    for (int i = 0; i < 26; ++i)
        EXPECT_TRUE(server.OnIdle(1));
    ASSERT_GE(handOff->times.size(), 2u);
    // The first image counts from the connect: one request of 10 ms.
    EXPECT_EQ(handOff->times[0] - start, 10u);
    // Then 5 per second: one every 200 ms, no drift.
    for (size_t i = 1; i < handOff->times.size(); ++i)
        EXPECT_EQ(handOff->times[i] - handOff->times[0], 200 * i) << i;
    EXPECT_EQ(handOff->times.size(), 26u);
    // Sleep = wait (200 ms) minus the 10 ms average of the requests.
    EXPECT_EQ(clock.waits.front(), 190u);
    EXPECT_EQ(server.SkippedPolls(), 0);
    EXPECT_TRUE(script->log.contains("IMAGE /snap.jpg?q=1"));
}

TEST_F(XServerFixture, EarlyImagesAreSkippedNotDelivered)
{
    camera.interval = 1000000; // 10 fps
    script->latencies = {100, 1};
    CXServer server(Services(clock));
    server.Connect();
    for (int i = 0; i < 10; ++i)
        server.OnIdle(1);
    EXPECT_GE(server.SkippedPolls(), 1);
    EXPECT_EQ(handOff->times.size() + size_t(server.SkippedPolls()), 10u);
    // A reconnect starts the pacing afresh.
    server.Connect();
    EXPECT_EQ(server.SkippedPolls(), 0);
    const size_t before = handOff->times.size();
    server.OnIdle(1);
    EXPECT_EQ(handOff->times.size(), before + 1);
}

TEST_F(XServerFixture, AFailingFirstPollStopsPollingALaterOneOnlyPauses)
{
    script->failFrom = 0;
    CXServer server(Services(clock));
    server.Connect();
    EXPECT_FALSE(server.OnIdle(1));
    EXPECT_FALSE(server.Polling());
    ASSERT_EQ(camera.Errors().size(), 1u);
    EXPECT_EQ(camera.Errors()[0].first, zk::HRESULT(0x80000000u));
    EXPECT_EQ(camera.Errors()[0].second, "Check port,user,password");
    EXPECT_EQ(clock.waits.back(), 500u);
    EXPECT_FALSE(server.OnIdle(1)); // nothing left to poll

    script->imageCalls = 0;
    script->failFrom = 2;
    camera.errors.clear();
    clock.waits.clear();
    server.Connect();
    EXPECT_TRUE(server.OnIdle(1));
    EXPECT_TRUE(server.OnIdle(1));
    EXPECT_TRUE(server.OnIdle(1));
    EXPECT_TRUE(server.Polling());
    EXPECT_TRUE(camera.Errors().empty());
    EXPECT_EQ(clock.waits.back(), 500u);
}

TEST_F(XServerFixture, APictureOfAnotherSizeStoresItAndRestartsTheCamera)
{
    handOff->nextSize = QSize(640, 480);
    CXServer server(Services(clock));
    server.Connect();
    EXPECT_FALSE(server.OnIdle(1));
    EXPECT_EQ(GetRegDword(kRegistryRoot, kCameraKey, "xres", 0), 640u);
    EXPECT_EQ(GetRegDword(kRegistryRoot, kCameraKey, "yres", 0), 480u);
    ASSERT_EQ(camera.timers.size(), 1u);
    EXPECT_EQ(camera.timers[0], (std::pair<unsigned, unsigned> {777, 250}));
}

TEST_F(XServerFixture, TinyIntervalsDoNotHang)
{
    script->latencies = {0};
    for (uint32_t interval : {0u, 5u}) {
        camera.interval = interval;
        CXServer server(Services(clock));
        server.Connect();
        for (int i = 0; i < 50; ++i)
            server.OnIdle(1);
        EXPECT_GT(handOff->Count(), 0u) << interval;
    }
}

TEST_F(XServerFixture, LineBreaksInPathOrParametersSendNothing)
{
    for (int code : {0, 1, 29}) {
        SetCameraNumber("ip_device", uint32_t(code));
        SetCameraText("ip_path", "/a\r\nX-Injected: 1");
        camera.errors.clear();
        script->log.clear();
        CXServer server(Services(clock));
        server.Connect();
        ASSERT_EQ(camera.Errors().size(), 1u) << code;
        const QString& text = camera.Errors()[0].second;
        EXPECT_TRUE(text.startsWith(QStringLiteral("Cannot connect to 10.1.2.3:")))
            << text.toStdString();
        EXPECT_TRUE(text.endsWith(QStringLiteral(": the path or parameters hold a line break")))
            << text.toStdString();
        EXPECT_TRUE(script->log.isEmpty());
        EXPECT_TRUE(connections.Built().empty());
        EXPECT_FALSE(server.Polling());
    }
}

TEST_F(XServerFixture, OnlySomeCodesResolveTheHostName)
{
    SetCameraText("ip", "  localhost ");
    for (int code : {2, 29, 9}) {
        SetCameraNumber("ip_device", uint32_t(code));
        CXServer server(Services(clock));
        server.Connect();
        EXPECT_EQ(connections.Built().back().plan.host, code == 29 ? "localhost" : "127.0.0.1")
            << code;
    }
    EXPECT_EQ(resolved, (std::vector<QString> {"localhost", "localhost"}));
    // A name that does not resolve goes on unchanged.
    SetCameraText("ip", "nosuchcamera.invalid");
    SetCameraNumber("ip_device", 2);
    CXServer server(Services(clock));
    server.Connect();
    EXPECT_EQ(connections.Built().back().plan.host, "nosuchcamera.invalid");
}

TEST(XServerResolve, LocalhostGivesTheDottedLoopback)
{
    EXPECT_EQ(ResolveIpv4("localhost"), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(ResolveIpv4("127.0.0.7"), QStringLiteral("127.0.0.7"));
}

TEST_F(XServerFixture, ProbeErrorsEndTheConnect)
{
    struct Case {
        zk::HRESULT result;
        const char* text;
    };
    SetCameraNumber("ip_device", 1);
    SetCameraText("ip_path", "/video");
    for (const Case& c : std::vector<Case> {{401, "HTTP: 401 Unauthorized\n"},
             {12002, "HTTP: 12002 Timeout\n"}, {12007, "HTTP: 12007 Name not resolved\n"}}) {
        script->answers[QStringLiteral("/")] = {c.result, {}};
        camera.errors.clear();
        connections.built.clear();
        CXServer server(Services(clock));
        server.Connect();
        ASSERT_EQ(camera.Errors().size(), 1u);
        EXPECT_EQ(camera.Errors()[0],
            (std::pair<zk::HRESULT, QString>(zk::HRESULT(0x80000000u), c.text)));
        EXPECT_TRUE(connections.Built().empty());
    }
    script->answers[QStringLiteral("/")] = {404, {}};
    script->headers = QStringLiteral("HTTP/1.1 404 Not Found\r\nSet-Cookie: sid=77a; path=/\r\n");
    camera.errors.clear();
    CXServer server(Services(clock));
    server.Connect();
    EXPECT_TRUE(camera.Errors().empty());
    ASSERT_EQ(connections.Built().size(), 1u);
    EXPECT_EQ(connections.Built()[0].model, 1);
    EXPECT_EQ(GetRegString(kRegistryRoot, kCameraKey, "ip_cookie", {}), "sid=77a");
}

TEST_F(XServerFixture, FamiliesWithoutObjectsReportTheirFailure)
{
    ConnectionFactory empty;
    XServerServices s = Services(clock);
    s.factory = &empty;
    struct Case {
        int code;
        zk::HRESULT result;
        const char* text;
    };
    for (const Case& c : std::vector<Case> {{29, zk::HRESULT(0x80000000u), "Failed to connect"},
             {5, zk::HRESULT(0x80000000u), "Failed to connect"},
             {10, zk::HRESULT(0x80040154u), nullptr}}) {
        SetCameraNumber("ip_device", uint32_t(c.code));
        camera.errors.clear();
        CXServer server(s);
        server.Connect();
        EXPECT_FALSE(server.HasMainConnection());
        ASSERT_EQ(camera.Errors().size(), 1u) << c.code;
        EXPECT_EQ(camera.Errors()[0],
            (std::pair<zk::HRESULT, QString>(
                c.result, c.text ? QString::fromUtf8(c.text) : kViewerControlMissingText)));
    }
    // The program's own factory has no viewer control: every model that
    // needs one reports it missing and builds nothing.
    s.factory = &ConnectionFactory::Default();
    EXPECT_TRUE(ConnectionFactory::Default().Has(ConnectionFamily::LoginStream));
    EXPECT_TRUE(ConnectionFactory::Default().Has(ConnectionFamily::Veo));
    for (int code : {10, 13, 20, 66, 125, 179, 184, 231, 241}) {
        SetCameraNumber("ip_device", uint32_t(code));
        camera.errors.clear();
        CXServer server(s);
        server.Connect();
        EXPECT_FALSE(server.HasMainConnection()) << code;
        ASSERT_EQ(camera.Errors().size(), 1u) << code;
        EXPECT_EQ(camera.Errors()[0],
            (std::pair<zk::HRESULT, QString>(zk::HRESULT(0x80040154u),
                kViewerControlMissingText)))
            << code;
    }
    // A socket connect that fails reports its error with the top bit.
    ConnectionFactory failing;
    RecordingConnections refused;
    refused.RegisterAll(failing, 10061);
    s.factory = &failing;
    SetCameraNumber("ip_device", 29);
    camera.errors.clear();
    CXServer server(s);
    server.Connect();
    ASSERT_EQ(camera.Errors().size(), 1u);
    EXPECT_EQ(camera.Errors()[0].first, zk::HRESULT(10061u | 0x80000000u));
}

TEST(XServerRetry, ThePauseIsASecondTenTimesThenDoublesUpToThirty)
{
    const std::vector<std::pair<uint32_t, uint32_t>> cases {{0, 1000}, {1, 1000}, {10, 1000},
        {11, 2000}, {12, 4000}, {13, 8000}, {14, 16000}, {15, 30000}, {16, 30000},
        {1000, 30000}, {UINT32_MAX, 30000}};
    for (const auto& [failures, ms] : cases)
        EXPECT_EQ(ReconnectDelayMs(failures), ms) << failures;
}

// A camera that is not up: every connect fails; the thread goes on trying
// with a growing pause, says so once, and once pictures come says that once.
TEST_F(XServerFixture, AFailingConnectIsRetriedWithAGrowingPauseAndReportedOnce)
{
    ConnectionFactory failing;
    RecordingConnections refused;
    refused.RegisterAll(failing, 10061);
    XServerServices s = Services(clock);
    s.factory = &failing;
    SetCameraNumber("ip_device", 29);
    CXServer server(s);
    server.Connect();
    std::vector<uint64_t> connectTimes {clock.NowMs()};
    // Step the idle turns as the loop does, 100 ms apart, for two minutes.
    for (int turn = 0; turn < 1200; ++turn) {
        clock.Advance(100);
        const uint64_t before = server.Connects();
        server.OnIdle(1);
        if (server.Connects() != before)
            connectTimes.push_back(clock.NowMs());
    }
    ASSERT_GE(connectTimes.size(), 17u);
    std::vector<uint64_t> pauses;
    for (size_t i = 1; i < connectTimes.size(); ++i)
        pauses.push_back(connectTimes[i] - connectTimes[i - 1]);
    // Each failure is noticed at the next turn (100 ms), then the pause.
    std::vector<uint64_t> expected(10, 1100);
    expected.insert(expected.end(), {2100, 4100, 8100, 16100, 30100, 30100});
    EXPECT_EQ(std::vector<uint64_t>(pauses.begin(), pauses.begin() + 16), expected);
    EXPECT_GE(server.Failures() + 1, uint32_t(connectTimes.size()));
    // The same failure every time: the camera heard of it once.
    ASSERT_EQ(camera.Errors().size(), 1u);
    EXPECT_EQ(camera.Errors()[0].first, zk::HRESULT(10061u | 0x80000000u));

    // The camera comes up: the next connect builds its object, a picture
    // arrives and the failures are over.
    s.factory = &factory;
    server.SetServices(s);
    const uint64_t before = server.Connects();
    for (int turn = 0; turn < 3 && server.Connects() == before; ++turn) {
        clock.Advance(30000);
        server.OnIdle(1);
    }
    EXPECT_EQ(server.Connects(), before + 1);
    EXPECT_TRUE(server.HasMainConnection());
    // A stream, not a poll: the frame ring never slows its reading.
    EXPECT_FALSE(server.Polling());
    QSize size;
    server.Services().handOff->Deliver("jpeg", {QSize(320, 240)}, size);
    server.OnIdle(1);
    EXPECT_EQ(server.Failures(), 0u);
    EXPECT_FALSE(server.RetryAtMs().has_value());
}

// The camera closes a connection that delivered: the thread connects again
// at the next turn, not after the watchdog; a failure then waits 1 s.
TEST_F(XServerFixture, AConnectionTheCameraClosesIsMadeAgainAtOnce)
{
    SetCameraNumber("ip_device", 29);
    CXServer server(Services(clock));
    server.Connect();
    QSize size;
    server.Services().handOff->Deliver("jpeg", {QSize(320, 240)}, size);
    EXPECT_FALSE(server.OnIdle(1));
    EXPECT_EQ(server.Connects(), 1u);

    connections.ended = true;
    EXPECT_TRUE(server.OnIdle(1));
    EXPECT_EQ(server.Connects(), 2u);
    // Not back yet: the new connection is closed as well, and without
    // pictures that is a failure.
    EXPECT_FALSE(server.OnIdle(1));
    EXPECT_EQ(server.Failures(), 1u);
    ASSERT_TRUE(server.RetryAtMs().has_value());
    EXPECT_EQ(*server.RetryAtMs() - clock.NowMs(), 1000u);
    connections.ended = false;
    clock.Advance(1000);
    EXPECT_TRUE(server.OnIdle(1));
    EXPECT_EQ(server.Connects(), 3u);
    EXPECT_EQ(connections.Built().size(), 3u);
    // A closed connection is no error of the camera's.
    EXPECT_TRUE(camera.Errors().empty());
}

// A camera that accepts the connection and sends nothing: the connection
// has failed once the first picture is 10 s late (two frame intervals for a
// slow camera), and the thread tries again after the usual pause; a picture
// in time keeps it.
TEST_F(XServerFixture, ASilentConnectionFailsWhenItsFirstPictureIsLate)
{
    struct Case {
        uint32_t intervalHns;
        uint64_t waitMs;
    };
    for (const Case c : {Case {1000000, 10000}, Case {100000000, 20000}}) {
        SCOPED_TRACE(c.intervalHns);
        EXPECT_EQ(FirstPictureWaitMs(c.intervalHns), c.waitMs);
    }

    SetCameraNumber("ip_device", 29);
    CXServer server(Services(clock));
    server.Connect();
    clock.Advance(kFirstPictureMs - 100);
    EXPECT_FALSE(server.OnIdle(1));
    EXPECT_EQ(server.Failures(), 0u);
    EXPECT_TRUE(camera.Errors().empty());
    clock.Advance(100);
    EXPECT_FALSE(server.OnIdle(1));
    EXPECT_EQ(server.Failures(), 1u);
    ASSERT_EQ(camera.Errors().size(), 1u);
    EXPECT_TRUE(camera.Errors()[0].second.contains(QStringLiteral("No pictures within 10 s")))
        << camera.Errors()[0].second.toStdString();
    clock.Advance(kFirstRetryMs);
    EXPECT_TRUE(server.OnIdle(1));
    EXPECT_EQ(server.Connects(), 2u);

    // This time a picture comes just in time: nothing fails.
    clock.Advance(kFirstPictureMs - 1);
    QSize size;
    server.Services().handOff->Deliver("jpeg", {QSize(320, 240)}, size);
    EXPECT_FALSE(server.OnIdle(1));
    clock.Advance(kStallMinMs - 1);
    EXPECT_FALSE(server.OnIdle(1));
    EXPECT_EQ(server.Connects(), 2u);
    EXPECT_EQ(server.Failures(), 0u);
}

// Pictures that do not decode are counted and told in the camera's log a
// minute after the first of them, once, with the count; the count goes on
// across the connection being made again, and a minute without any tells
// nothing.
TEST_F(XServerFixture, UndecodablePicturesAreToldOnceAMinuteWithTheirCount)
{
    SetCameraNumber("ip_device", 29);
    CXServer server(Services(clock));
    server.Connect();
    QSize size;
    const auto pictures = [&](int good, int bad) {
        handOff->undecodable = false;
        for (int i = 0; i < good; ++i)
            server.Services().handOff->Deliver("jpeg", {QSize(320, 240)}, size);
        handOff->undecodable = true;
        for (int i = 0; i < bad; ++i)
            server.Services().handOff->Deliver("garbage", {QSize(320, 240)}, size);
        server.OnIdle(1);
    };
    pictures(2, 3);
    clock.Advance(40000);
    server.OnIdle(1);
    pictures(1, 2);
    clock.Advance(kUndecodableReportMs - 40000 - 1);
    pictures(1, 0);
    EXPECT_TRUE(camera.Logged().empty());
    clock.Advance(1);
    pictures(1, 0);
    EXPECT_EQ(camera.Logged(),
        std::vector<QString> {
            QStringLiteral("5 pictures that could not be decoded in the last minute, dropped")});
    EXPECT_GT(server.Connects(), 1u);

    clock.Advance(3 * kUndecodableReportMs);
    pictures(1, 0);
    EXPECT_EQ(camera.Logged().size(), 1u);
    pictures(0, 1);
    clock.Advance(kUndecodableReportMs);
    pictures(1, 0);
    ASSERT_EQ(camera.Logged().size(), 2u);
    EXPECT_EQ(camera.Logged()[1],
        QStringLiteral("1 picture that could not be decoded in the last minute, dropped"));
}

// Damaged pictures, delivered as far as they decoded, are counted into the
// same line a minute after the first bad picture of either kind.
TEST_F(XServerFixture, DamagedPicturesAreToldWithTheUndecodableOnes)
{
    struct Case {
        const char* name;
        int undecodable, damaged;
        const char* told;
    };
    const Case cases[] = {
        {"damaged alone", 0, 4,
            "4 damaged pictures in the last minute, kept as far as they decoded"},
        {"both kinds", 2, 1,
            "2 pictures that could not be decoded in the last minute, dropped; "
            "1 damaged picture in the last minute, kept as far as it decoded"},
    };
    SetCameraNumber("ip_device", 29);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(camera.mutex);
            camera.logged.clear();
        }
        CXServer server(Services(clock));
        server.Connect();
        QSize size;
        const size_t before = handOff->Count();
        handOff->damaged = true;
        for (int i = 0; i < c.damaged; ++i)
            server.Services().handOff->Deliver("jpeg", {QSize(320, 240)}, size);
        handOff->damaged = false;
        handOff->undecodable = true;
        for (int i = 0; i < c.undecodable; ++i)
            server.Services().handOff->Deliver("garbage", {QSize(320, 240)}, size);
        handOff->undecodable = false;
        EXPECT_EQ(handOff->Count(), before + size_t(c.damaged + c.undecodable));
        server.OnIdle(1);
        clock.Advance(kUndecodableReportMs);
        server.OnIdle(1);
        EXPECT_EQ(camera.Logged(), std::vector<QString> {QString::fromLatin1(c.told)});
    }
}

// A camera that gave pictures and holds the connection open with nothing
// more: three frame intervals later (5-10 s; two intervals for a slower
// camera) the connection is made again at once, and each stall reaches the
// camera once.
TEST_F(XServerFixture, AConnectionWhosePicturesStopIsMadeAgainAtOnce)
{
    struct Case {
        uint32_t intervalHns;
        uint64_t waitMs;
    };
    for (const Case c : {Case {666666, 5000}, Case {10000000, 5000}, Case {25000000, 7500},
             Case {50000000, 10000}, Case {100000000, 20000}}) {
        SCOPED_TRACE(c.intervalHns);
        EXPECT_EQ(StallWaitMs(c.intervalHns), c.waitMs);
    }

    SetCameraNumber("ip_device", 29);
    CXServer server(Services(clock));
    server.Connect();
    QSize size;
    const auto picture = [&] { server.Services().handOff->Deliver("jpeg", {QSize(320, 240)}, size); };
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        picture();
        EXPECT_FALSE(server.OnIdle(1));
        clock.Advance(4000);
        picture();
        EXPECT_FALSE(server.OnIdle(1));
        clock.Advance(kStallMinMs - 1);
        EXPECT_FALSE(server.OnIdle(1));
        EXPECT_EQ(server.Connects(), uint64_t(round));
        clock.Advance(1);
        EXPECT_TRUE(server.OnIdle(1));
        EXPECT_EQ(server.Connects(), uint64_t(round + 1));
        EXPECT_EQ(server.Failures(), 0u);
        ASSERT_EQ(camera.Errors().size(), size_t(round));
        EXPECT_TRUE(camera.Errors().back().second.startsWith(QStringLiteral("Stalled: no pictures for 5 s")))
            << camera.Errors().back().second.toStdString();
    }
    // A new connection that stays silent is a late first picture, with the
    // usual pause before the next try.
    clock.Advance(kFirstPictureMs);
    EXPECT_FALSE(server.OnIdle(1));
    EXPECT_EQ(server.Failures(), 1u);
    ASSERT_TRUE(server.RetryAtMs().has_value());
}

TEST_F(XServerFixture, PendingRequestGoesToTheNextMainObjectOnce)
{
    SetCameraNumber("ip_device", 29);
    CXServer server(Services(clock));
    server.SetPendingRequest("GET /again");
    server.Connect();
    server.Connect();
    const auto built = connections.Built();
    ASSERT_EQ(built.size(), 2u);
    EXPECT_EQ(built[0].pending, "GET /again");
    EXPECT_TRUE(built[1].pending.isEmpty());
}

TEST_F(XServerFixture, PairedCodesBuildACompanionAndCode35KeepsAlive)
{
    for (int code : {142, 71}) {
        SCOPED_TRACE(code);
        {
            std::lock_guard lock(connections.mutex);
            connections.built.clear();
            connections.sent.clear();
        }
        SetCameraNumber("ip_device", uint32_t(code));
        auto server = std::make_shared<CXServer>(Services(clock));
        zk::WorkerThread thread("xserver", [server] { return server->RunThread(); });
        ASSERT_TRUE(thread.Resume());
        ASSERT_TRUE(WaitUntil([&] { return connections.Built().size() == 2; }, 5000, 2));
        const auto built = connections.Built();
        EXPECT_EQ(built[0].role, ConnectionRole::Companion);
        EXPECT_EQ(built[0].model, code == 71 ? 1071 : 1035);
        EXPECT_EQ(built[1].model, code == 71 ? 71 : 35);
        // A connection that gives pictures is kept alive; a silent one would
        // have failed long before the minute is up.
        QSize size;
        server->Services().handOff->Deliver("jpeg", {QSize(320, 240)}, size);
        clock.Advance(60001);
        const bool sent = WaitUntil(
            [&] {
                std::lock_guard lock(connections.mutex);
                return !connections.sent.empty();
            },
            code == 71 ? 300 : 5000, 2);
        EXPECT_EQ(sent, code != 71);
        if (sent) {
            std::lock_guard lock(connections.mutex);
            EXPECT_EQ(connections.sent[0], QByteArray("MO_O", 4) + QByteArray(19, '\0'));
        }
        server->RequestQuit();
        EXPECT_TRUE(thread.Join(1000));
    }
}

// Real threads and the real clock: the waits end on the flags, not on time.
TEST_F(XServerFixture, ReconnectFromAnotherThreadReconnectsAtOnceWithNewSettings)
{
    SetCameraNumber("ip_device", 29);
    SetCameraText("ip_path", "/first");
    auto server = std::make_shared<CXServer>(Services(zk::SystemClock()));
    zk::WorkerThread thread("xserver", [server] { return server->RunThread(); });
    ASSERT_TRUE(thread.Resume());
    ASSERT_TRUE(WaitUntil([&] { return connections.Built().size() == 1; }, 5000, 1));
    QThread::msleep(150); // the loop now waits for events
    SetCameraText("ip_path", "/second");
    QElapsedTimer timer;
    std::thread other([&] {
        timer.start();
        server->RequestReconnect();
    });
    other.join();
    ASSERT_TRUE(WaitUntil([&] { return connections.Built().size() == 2; }, 5000, 1));
    EXPECT_LT(timer.elapsed(), 100);
    EXPECT_EQ(connections.Built()[1].plan.path, "/second");
    server->RequestQuit();
    EXPECT_TRUE(thread.Join(1000));
}

TEST_F(XServerFixture, QuitDuringAPacingWaitJoinsAtOnce)
{
    script->clock = nullptr;
    camera.interval = 10000000; // 1 fps: about a second between polls
    auto realHandOff = std::make_shared<RecordingHandOff>(zk::SystemClock());
    XServerServices s = Services(zk::SystemClock());
    s.handOff = realHandOff;
    auto server = std::make_shared<CXServer>(s);
    zk::WorkerThread thread("xserver", [server] { return server->RunThread(); });
    ASSERT_TRUE(thread.Resume());
    ASSERT_TRUE(WaitUntil([&] { return realHandOff->Count() == 1; }, 5000, 1));
    QThread::msleep(50);
    QElapsedTimer timer;
    timer.start();
    server->RequestQuit();
    EXPECT_TRUE(thread.Join(1000));
    EXPECT_LT(timer.elapsed(), 100);
    EXPECT_EQ(realHandOff->Count(), 1u);
}

TEST_F(XServerFixture, TheOwnersQuitFlagEndsTheThread)
{
    script->clock = nullptr;
    camera.interval = 10000000;
    std::atomic<bool> ownerQuit {false};
    XServerServices s = Services(zk::SystemClock());
    s.stopRequested = [&ownerQuit] { return ownerQuit.load(); };
    auto server = std::make_shared<CXServer>(s);
    zk::WorkerThread thread("xserver", [server] { return server->RunThread(); });
    ASSERT_TRUE(thread.Resume());
    ASSERT_TRUE(WaitUntil([&] { return handOff->Count() == 1; }, 5000, 1));
    QElapsedTimer timer;
    timer.start();
    ownerQuit = true;
    EXPECT_TRUE(thread.Join(1000));
    EXPECT_LT(timer.elapsed(), 200);
}

} // namespace
