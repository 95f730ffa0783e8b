// The live JPEG routes end to end: a test camera's real camera thread hands
// frames to the web server, and curl, ffprobe, raw sockets, a Python parser
// and headless Chromium read them.

#include "app/RegistryHelpers.h"
#include "platform/media/JpegDecoder.h"
#include "platform/media/JpegEncoder.h"
#include "remote/LiveRoutes.h"
#include "remote/WebServer.h"
#include "tests/peers/PeerProcess.h"
#include "tests/remote/LiveTestCamera.h"
#include "tests/remote/LiveTestServer.h"
#include "tests/support/RawHttpClient.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

using namespace zk::web;
using zk::test::CounterPicture;
using zk::test::WaitUntil;

const QString kServer = QStringLiteral("server");
const QString kWebCam = QStringLiteral("Cameras\\cam\\WebCam");

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Resident memory of this process in KiB.
long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return 0;
}

using Client = zk::test::RawHttpClient;

std::optional<uint32_t> CounterOf(const QByteArray& jpeg, int* width = nullptr, int* height = nullptr)
{
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    if (!zk::test::DecodeJpeg(reinterpret_cast<const uint8_t*>(jpeg.constData()), size_t(jpeg.size()), rgb, w, h))
        return std::nullopt;
    if (width)
        *width = w;
    if (height)
        *height = h;
    return CounterPicture::Read(rgb, w, h);
}

QString RunTool(const QString& program, const QStringList& args, int timeoutMs = 30000)
{
    QProcess process;
    // Errors show in the failure message.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    process.waitForFinished(timeoutMs);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

class LiveStreamIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        QDir().mkpath(m_data.file(QStringLiteral("www")));
        m_port = zk::test::FreeLoopbackPort();
        SetRegDword(kRegistryRoot, kServer, QStringLiteral("port"), zk::DWORD(m_port));
        SetRegDword(kRegistryRoot, kServer, QStringLiteral("autoip"), 0);
        m_camera = std::make_unique<zk::test::LiveTestCamera>(QStringLiteral("cam"));
    }
    void TearDown() override
    {
        if (m_server)
            m_server->Stop();
        m_camera->Stop();
        EXPECT_TRUE(zk::test::EndConnections(m_running))
            << ActiveConnections() << " connections outlived the server";
        m_server.reset();
        m_camera.reset();
    }

    void StartServer(zk::Clock* clock = &zk::SystemClock())
    {
        m_server = zk::test::StartLiveTestServer(kRegistryRoot, m_data.path(), m_running,
            [this] { return &m_camera->layout; }, clock);
        ASSERT_TRUE(zk::test::WaitListening(*m_server, m_port));
    }
    void StartAll(int width = 640, int height = 480)
    {
        ASSERT_TRUE(m_camera->Start(width, height));
        StartServer();
    }
    QString Url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path); }

    // Fetches with curl into a file; returns its path ("" on failure).
    QString Fetch(const QString& path)
    {
        const QString file = m_data.file(QStringLiteral("fetch%1.jpg").arg(++m_fetches));
        QProcess curl;
        curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-f"), QStringLiteral("-o"), file, Url(path)});
        if (!curl.waitForFinished(20000) || curl.exitCode() != 0)
            return {};
        return file;
    }
    static QString ProbeSize(const QString& file)
    {
        return RunTool(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
            QStringLiteral("stream=width,height"), QStringLiteral("-of"), QStringLiteral("csv=p=0:s=x"), file});
    }
    QByteArray StatusOf(const QByteArray& path)
    {
        Client client(m_port);
        client.Get(path);
        return client.Head().split('\r').value(0);
    }

    zk::test::TempDataRoot m_data;
    // Outlives the server and its connection threads.
    zk::TestClock m_testClock {1000};
    std::atomic<bool> m_running {true};
    int m_port = 0;
    int m_fetches = 0;
    std::unique_ptr<zk::test::LiveTestCamera> m_camera;
    std::unique_ptr<CWebServerControl> m_server;
};

TEST_F(LiveStreamIntegration, ImageSizesByCurlAndFfprobe)
{
    StartAll();
    struct Row {
        const char* path;
        const char* size;
    };
    const Row rows[] = {
        {"/image/cam", "640x480"},
        {"/image/cam.jpg", "640x480"},
        {"/image/cam?w=320", "320x240"},
        {"/image/cam?h=120", "160x120"},
        {"/image/cam?s=50", "320x240"},
        {"/image/cam?w=320&h=100", "320x100"},
    };
    for (const Row& row : rows) {
        const QString file = Fetch(QString::fromLatin1(row.path));
        ASSERT_FALSE(file.isEmpty()) << row.path;
        EXPECT_EQ(ProbeSize(file), QString::fromLatin1(row.size)) << row.path;
    }
    const QString low = Fetch(QStringLiteral("/image/cam?q=10"));
    const QString high = Fetch(QStringLiteral("/image/cam?q=95"));
    EXPECT_LT(QFileInfo(low).size() * 2, QFileInfo(high).size());

    // The one-picture head.
    Client client(m_port);
    client.Get("/image/cam");
    const QByteArray head = client.Head();
    EXPECT_TRUE(head.startsWith("HTTP/1.1 200 OK\r\n")) << head.constData();
    for (const char* line : {"Content-Type: image/jpeg\r\n", "Connection: close\r\n", "Cache-Control: no-cache\r\n",
             "Pragma: no-cache\r\n", "Last-Modified: "})
        EXPECT_TRUE(head.contains(line)) << line;
    ASSERT_TRUE(client.ReadToClose());
    EXPECT_TRUE(head.contains("Content-Length: " + QByteArray::number(client.Buffer().size()) + "\r\n"));
    EXPECT_TRUE(CounterOf(client.Buffer()).has_value());
}

TEST_F(LiveStreamIntegration, ImageFollowsTheCameraScaleAndQuality)
{
    SetRegDword(kRegistryRoot, kWebCam, QStringLiteral("scalefactor"), 50);
    SetRegDword(kRegistryRoot, kWebCam, QStringLiteral("castquality"), 20);
    StartAll();
    EXPECT_EQ(ProbeSize(Fetch(QStringLiteral("/image/cam?w=320&h=100"))), QStringLiteral("320x240"));
    EXPECT_EQ(ProbeSize(Fetch(QStringLiteral("/image/cam"))), QStringLiteral("320x240"));
    EXPECT_EQ(ProbeSize(Fetch(QStringLiteral("/image/cam?s=100"))), QStringLiteral("640x480"));
    // "q=abc" is no number: the camera's quality 20, far below 95.
    const qint64 fallback = QFileInfo(Fetch(QStringLiteral("/image/cam?q=abc&s=100"))).size();
    const qint64 at20 = QFileInfo(Fetch(QStringLiteral("/image/cam?q=20&s=100"))).size();
    const qint64 at95 = QFileInfo(Fetch(QStringLiteral("/image/cam?q=95&s=100"))).size();
    EXPECT_LT(std::abs(fallback - at20), at20 / 5);
    EXPECT_LT(fallback * 2, at95);
}

TEST_F(LiveStreamIntegration, HugeWidthIsBoundedWithoutAHugeAllocation)
{
    StartAll();
    const long before = ResidentKiB();
    const QString file = Fetch(QStringLiteral("/image/cam?w=100000"));
    ASSERT_FALSE(file.isEmpty());
    EXPECT_EQ(ProbeSize(file), QStringLiteral("4096x3072"));
    // 4096 x 3072 x 4 bytes of scratch are 48 MiB; 100000 x 75000 would be 28 GiB.
    EXPECT_LT(ResidentKiB() - before, 256L * 1024);
}

TEST_F(LiveStreamIntegration, UnavailableAnswers)
{
    StartAll();
    auto other = std::make_unique<CCameraWnd>(QStringLiteral("off"));
    other->Engine()->SetShortName(QStringLiteral("off"));
    other->Engine()->live = false;
    auto hidden = std::make_unique<CCameraWnd>(QStringLiteral("hidden"));
    hidden->Engine()->SetShortName(QStringLiteral("hidden"));
    hidden->Engine()->live = true;
    SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\hidden\\WebCam"), QStringLiteral("jpegstream"), 0);
    {
        zk::SemaphoreGuard guard(m_camera->layout.semaphore);
        m_camera->layout.cameras.push_back(other.get());
        m_camera->layout.cameras.push_back(hidden.get());
    }
    const QByteArray unavailable = "HTTP/1.1 503 Service Unavailable";
    for (const char* path : {"/image/nosuch", "/mjpg/nosuch", "/video/nosuch", "/image/off", "/mjpg/off",
             "/video/off", "/image/hidden", "/mjpg/hidden", "/video/hidden", "/h264/off/5.ts",
             "/h264/hidden/list.m3u8", "/h264/nosuch/x.M"})
        EXPECT_EQ(StatusOf(path), unavailable) << path;

    // A user whose groups do not hold the camera is refused it.
    SetRegDword(kRegistryRoot, kServer, QStringLiteral("authenticate"), 1);
    const QString user = QStringLiteral("server\\users\\ann");
    SetRegString(kRegistryRoot, user, QStringLiteral("YW5u"), QStringLiteral("password")); // "ann" in Base64
    SetRegDword(kRegistryRoot, user, QStringLiteral("usegroups"), 1);
    SetRegString(kRegistryRoot, user, QStringLiteral(";yard;"), QStringLiteral("selgroups"));
    for (const char* path : {"/image/cam", "/mjpg/cam", "/video/cam"}) {
        Client client(m_port);
        const QByteArray request = QByteArray("GET ") + path + " HTTP/1.1\r\nHost: h\r\nAuthorization: Basic YW5uOmFubg==\r\n\r\n";
        client.Send(request);
        // The first login turns the stored password into a slow hash
        // (600 000 rounds), which a loaded machine takes seconds for.
        EXPECT_EQ(client.Head(30000).split('\r').value(0), unavailable) << path;
    }
    {
        zk::SemaphoreGuard guard(m_camera->layout.semaphore);
        m_camera->layout.cameras.resize(1);
    }
}

// The first picture must come within the route's time-out (test clock); a
// camera's picture waits 2 s, or two frame intervals of a slower camera.
TEST_F(LiveStreamIntegration, NoFirstFrameInTimeAnswersUnavailable)
{
    const struct {
        uint32_t intervalHns;
        uint32_t waitMs;
    } waits[] = {{0, kImageWaitMs}, {666666, 2000}, {10000000, 2000}, {25000000, 5000},
        {100000000, kImageWaitMs}};
    for (const auto& w : waits)
        EXPECT_EQ(ImageWaitMs(w.intervalHns), w.waitMs) << w.intervalHns;

    zk::TestClock& clock = m_testClock;
    m_camera->Engine().live = true; // active, but no frame comes
    StartServer(&clock);
    const struct {
        const char* path;
        uint32_t waitMs;
    } rows[] = {{"/image/cam", ImageWaitMs(m_camera->Camera().IntervalHns())},
        {"/mjpg/cam", kMjpegWaitMs}, {"/video/cam", kFrameStreamWaitMs}};
    for (const auto& row : rows) {
        Client client(m_port);
        client.Get(row.path);
        // Only the route's wait sleeps on the clock once the head is read.
        ASSERT_TRUE(clock.WaitForSleepers(1, 5000)) << row.path;
        clock.Advance(row.waitMs - 1);
        EXPECT_FALSE(client.Fill(1, 200)) << row.path;
        clock.Advance(1);
        EXPECT_EQ(client.Head().split('\r').value(0), "HTTP/1.1 503 Service Unavailable") << row.path;
        EXPECT_TRUE(client.ReadToClose()) << row.path;
    }
}

// The camera stops (a restart drops its clients) while a route waits for
// its first picture: the client is told 503, not left with a bare close.
TEST_F(LiveStreamIntegration, ACameraStoppingBeforeTheFirstFrameAnswersUnavailable)
{
    zk::TestClock& clock = m_testClock;
    m_camera->Engine().live = true;
    StartServer(&clock);
    for (const char* path : {"/image/cam", "/mjpg/cam", "/video/cam"}) {
        Client client(m_port);
        client.Get(path);
        ASSERT_TRUE(clock.WaitForSleepers(1, 5000)) << path;
        m_camera->Engine().DropVideoClients();
        EXPECT_EQ(client.Head().split('\r').value(0), "HTTP/1.1 503 Service Unavailable") << path;
        EXPECT_TRUE(client.ReadToClose()) << path;
    }
}

TEST_F(LiveStreamIntegration, MjpegReadByFfprobeAndByTheByte)
{
    StartAll();
    const QString probe = RunTool(QStringLiteral("ffprobe"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("mpjpeg"),
            QStringLiteral("-read_intervals"), QStringLiteral("%+#12"), QStringLiteral("-count_frames"),
            QStringLiteral("-show_entries"), QStringLiteral("stream=width,height,nb_read_frames"), QStringLiteral("-of"),
            QStringLiteral("csv=p=0"), Url(QStringLiteral("/mjpg/cam"))});
    const QStringList fields = probe.split(u',');
    ASSERT_EQ(fields.size(), 3) << probe.toStdString();
    EXPECT_EQ(fields[0], QStringLiteral("640"));
    EXPECT_EQ(fields[1], QStringLiteral("480"));
    EXPECT_GE(fields[2].toInt(), 10);

    Client client(m_port);
    client.Get("/mjpg/cam?w=320");
    const QByteArray head = client.Head();
    EXPECT_TRUE(head.startsWith("HTTP/1.1 200 OK\r\nServer: ZorvKelm-HTTP/1.1\r\nDate: ")) << head.constData();
    EXPECT_TRUE(head.endsWith("\r\nContent-Type: multipart/x-mixed-replace;boundary=ccboundary\r\n\r\n"))
        << head.constData();
    std::optional<uint32_t> last;
    for (int i = 0; i < 3; ++i) {
        QByteArray partHead, jpeg;
        ASSERT_TRUE(client.Part(partHead, jpeg));
        EXPECT_EQ(partHead, "--ccboundary\r\nContent-Type: image/jpeg\r\nContent-Length: " + QByteArray::number(jpeg.size())
                + "\r\n\r\n");
        int width = 0;
        const std::optional<uint32_t> counter = CounterOf(jpeg, &width);
        ASSERT_TRUE(counter.has_value());
        EXPECT_EQ(width, 320);
        if (last) {
            EXPECT_GT(*counter, *last);
        }
        last = counter;
    }
    // Every JPEG sent is a unit on the peer's record.
    {
        zk::SemaphoreGuard guard(m_camera->layout.semaphore);
        ASSERT_EQ(m_camera->layout.connections.size(), 1u);
        EXPECT_GE(m_camera->layout.connections[0]->UnitsSent(), 3u);
        EXPECT_EQ(m_camera->layout.connections[0]->Object(), QStringLiteral("cam"));
    }
}

// A reader taking one part a second gets a recent frame each time, never a
// backlog, and the server holds no queue for it.
TEST_F(LiveStreamIntegration, SlowMjpegReaderGetsRecentFrames)
{
    StartAll();
    // Its receive buffer holds less than a part (a big one, at quality 100),
    // so what waits for it is what the server chose to send.
    Client client(m_port, 4096);
    client.Get("/mjpg/cam?q=100");
    client.Head();
    QByteArray partHead, jpeg;
    // One part may already wait behind the first one.
    ASSERT_TRUE(client.Part(partHead, jpeg));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(client.Part(partHead, jpeg));
    const long before = ResidentKiB();
    std::optional<uint32_t> previous = CounterOf(jpeg);
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ASSERT_TRUE(client.Part(partHead, jpeg));
        const std::optional<uint32_t> counter = CounterOf(jpeg);
        ASSERT_TRUE(counter && previous);
        const uint32_t now = m_camera->Counter();
        // Frames are skipped (about 25 a second go by) ...
        EXPECT_GE(*counter - *previous, 12u) << i;
        // ... and what arrives is no older than the reader's own pace.
        EXPECT_LE(now - *counter, 40u) << i;
        previous = counter;
    }
    // The address sanitizer keeps freed frames in its quarantine; without it
    // the resident size stays put.
    if (!kAddressSanitizer) {
        EXPECT_LT(ResidentKiB() - before, 32L * 1024);
    }
}

TEST_F(LiveStreamIntegration, FrameStreamCheckedByPython)
{
    StartAll();
    const QString out = RunTool(QStringLiteral("/usr/bin/python3"),
        {zk::test::SourcePath(QStringLiteral("tests/remote/live_streams.py")), QStringLiteral("framestream"), QStringLiteral("127.0.0.1"),
            QString::number(m_port), QStringLiteral("/video/cam"), QStringLiteral("12")});
    const QJsonObject result = QJsonDocument::fromJson(out.toUtf8()).object();
    ASSERT_FALSE(result.isEmpty()) << out.toStdString();
    EXPECT_EQ(result[QStringLiteral("status")].toString(), QStringLiteral("HTTP/1.1 200 OK"));
    EXPECT_EQ(result[QStringLiteral("contentType")].toString(), QStringLiteral("video/mpeg"));
    EXPECT_EQ(result[QStringLiteral("magic")].toString(), QStringLiteral("342e302e3100"));
    EXPECT_EQ(result[QStringLiteral("frames")].toInt(), 12);
    EXPECT_EQ(result[QStringLiteral("decoded")].toInt(), 12);
    EXPECT_EQ(result[QStringLiteral("width")].toInt(), 640);
    EXPECT_EQ(result[QStringLiteral("height")].toInt(), 480);
    EXPECT_EQ(result[QStringLiteral("decodeErrors")].toString(), QString());
}

TEST_F(LiveStreamIntegration, ChromiumShowsTheMjpegStream)
{
    QFile page(m_data.file(QStringLiteral("www/live.htm")));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.write("<!DOCTYPE html><html><body><img id=\"cam\" src=\"/mjpg/cam\"></body></html>\n");
    page.close();
    StartAll();
    const QString out = RunTool(QStringLiteral("/usr/bin/python3"),
        {zk::test::SourcePath(QStringLiteral("tests/remote/live_streams.py")), QStringLiteral("chromium"), QString::number(m_port),
            QStringLiteral("live.htm")},
        60000);
    const QJsonObject result = QJsonDocument::fromJson(out.toUtf8()).object();
    ASSERT_FALSE(result.isEmpty()) << out.toStdString();
    EXPECT_EQ(result[QStringLiteral("naturalWidth")].toInt(), 640);
    EXPECT_LT(result[QStringLiteral("shownAfterMs")].toDouble(), 5000);
    const QJsonObject first = result[QStringLiteral("first")].toObject();
    const QJsonObject second = result[QStringLiteral("second")].toObject();
    const auto near = [](const QJsonValue& pixel, int r, int g, int b) {
        const QJsonArray p = pixel.toArray();
        return p.size() == 3 && std::abs(p[0].toInt() - r) < 40 && std::abs(p[1].toInt() - g) < 40
            && std::abs(p[2].toInt() - b) < 40;
    };
    EXPECT_TRUE(near(first[QStringLiteral("red")], 255, 0, 0)) << out.toStdString();
    EXPECT_TRUE(near(first[QStringLiteral("green")], 0, 255, 0)) << out.toStdString();
    EXPECT_TRUE(near(first[QStringLiteral("blue")], 0, 0, 255)) << out.toStdString();
    const int c1 = first[QStringLiteral("counter")].toInt();
    const int c2 = second[QStringLiteral("counter")].toInt();
    EXPECT_GT(c1, 0);
    EXPECT_GT(c2, c1) << out.toStdString();
    EXPECT_LE(uint32_t(c2), m_camera->Counter());
}

// A camera stop ends every stream at once; after a restart with a new size
// new clients get the new size.
TEST_F(LiveStreamIntegration, StopEndsStreamsAndRestartServesTheNewSize)
{
    StartAll();
    std::vector<std::unique_ptr<Client>> clients;
    for (const char* path : {"/mjpg/cam", "/mjpg/cam?w=320", "/mjpg/cam", "/video/cam"}) {
        clients.push_back(std::make_unique<Client>(m_port));
        clients.back()->Get(path);
        QByteArray head = clients.back()->Head();
        ASSERT_TRUE(head.startsWith("HTTP/1.1 200 OK")) << path;
    }
    ASSERT_TRUE(WaitUntil([&] { return m_camera->Engine().videoClients.size() == 4; }, 5000));
    const auto start = std::chrono::steady_clock::now();
    m_camera->Stop();
    for (auto& client : clients)
        EXPECT_TRUE(client->ReadToClose(1000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(m_camera->Engine().videoClients.empty());
    clients.clear();
    ASSERT_TRUE(WaitForConnectionsToEnd(3000));

    ASSERT_TRUE(m_camera->Start(320, 240));
    Client client(m_port);
    client.Get("/mjpg/cam");
    client.Head();
    QByteArray partHead, jpeg;
    ASSERT_TRUE(client.Part(partHead, jpeg));
    int width = 0, height = 0;
    CounterOf(jpeg, &width, &height);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);
}

// Frames of another size than the stream started with are not sent: the
// stream closes after its last whole part and the client reconnects.
// A camera group's composite picture as the layout would hand it out: the
// counter over the composite's whole width.
zk::live::FramePtr Composite(QSize size, uint32_t counter)
{
    std::vector<uint8_t> pixels(size_t(size.width()) * size_t(size.height()) * 4);
    CounterPicture::Paint(pixels.data(), size.width(), size.height(), counter);
    return std::make_shared<const zk::live::Frame>(size.width(), size.height(), counter, pixels.data());
}

// Size and counter of a composite JPEG ("" when it does not decode).
QString CompositeOf(const QByteArray& jpeg)
{
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    if (!zk::test::DecodeJpeg(reinterpret_cast<const uint8_t*>(jpeg.constData()), size_t(jpeg.size()), rgb, w, h))
        return {};
    const std::optional<uint32_t> counter = CounterPicture::Read(rgb, w, h, w, h);
    return QStringLiteral("%1x%2 #%3").arg(w).arg(h).arg(counter ? qint64(*counter) : -1);
}

// The composite size of the test groups.
const QSize kCompositeSize(960, 480);

// Camera groups holding the test camera, listed in its layout for the
// length of a test.
class TestGroups {
public:
    TestGroups(zk::test::LiveTestCamera& camera, zk::TestClock& clock)
        : m_camera(camera)
        , m_clock(clock)
    {
    }
    ~TestGroups()
    {
        zk::SemaphoreGuard guard(m_camera.layout.semaphore);
        m_camera.layout.groups.clear();
    }
    // A group with a composite of kCompositeSize, or none.
    CCameraGroup& Add(const QString& name, bool composite = true)
    {
        auto group = std::make_unique<CCameraGroup>(name, m_clock);
        group->members.push_back(&m_camera.Camera());
        if (composite)
            group->compositeSize = kCompositeSize;
        zk::SemaphoreGuard guard(m_camera.layout.semaphore);
        m_camera.layout.groups.push_back(group.get());
        m_groups.push_back(std::move(group));
        return *m_groups.back();
    }

private:
    zk::test::LiveTestCamera& m_camera;
    zk::TestClock& m_clock;
    std::vector<std::unique_ptr<CCameraGroup>> m_groups;
};

// Hands a new composite of `size` to the group's subscribers every 10 ms,
// moving the test clock past the group's hand-out interval each time.
class CompositePusher {
public:
    CompositePusher(CCameraGroup& group, zk::TestClock& clock, QSize size)
        : m_thread([&group, &clock, size, this] {
            for (uint32_t n = 1; m_pushing.load(); ++n) {
                clock.Advance(70);
                group.HandOutComposite(Composite(size, n));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        })
    {
    }
    ~CompositePusher()
    {
        m_pushing = false;
        m_thread.join();
    }

private:
    std::atomic<bool> m_pushing {true};
    std::thread m_thread;
};

// A group found by name (any case) takes its subscribers before any camera
// of that name: they get its composite, as JPEGs of the composite's size,
// until the group drops them.
TEST_F(LiveStreamIntegration, GroupSubscribersGetTheCompositeUntilDropped)
{
    StartAll();
    const QSize size = kCompositeSize;
    TestGroups groups(*m_camera, m_testClock);
    CCameraGroup& group = groups.Add(QStringLiteral("cam"));

    Client mjpeg(m_port);
    mjpeg.Get("/mjpg/CAM");
    Client image(m_port);
    image.Get("/image/cam.jpg");
    ASSERT_TRUE(WaitUntil([&] { return group.SubscriberCount() == 2; }));
    {
        zk::SemaphoreGuard guard(m_camera->layout.semaphore);
        const auto& records = m_camera->layout.connections;
        EXPECT_TRUE(std::any_of(records.begin(), records.end(),
            [](CRemoteConnection* record) { return record->Object() == u"cam"; }));
    }
    // The first hand-out waits a full interval from the group's creation.
    EXPECT_FALSE(group.HandOutComposite(Composite(size, 1)));
    m_testClock.Advance(70);
    ASSERT_TRUE(group.HandOutComposite(Composite(size, 7)));

    EXPECT_TRUE(image.Head().startsWith("HTTP/1.1 200 OK\r\n"));
    ASSERT_TRUE(image.ReadToClose());
    EXPECT_EQ(CompositeOf(image.Buffer()), QStringLiteral("960x480 #7"));
    // One picture: the image connection has left the subscribers.
    EXPECT_TRUE(WaitUntil([&] { return group.SubscriberCount() == 1; }));

    const QByteArray head = mjpeg.Head();
    EXPECT_TRUE(head.startsWith("HTTP/1.1 200 OK\r\n")) << head.constData();
    QByteArray partHead, jpeg;
    ASSERT_TRUE(mjpeg.Part(partHead, jpeg));
    EXPECT_EQ(CompositeOf(jpeg), QStringLiteral("960x480 #7"));
    m_testClock.Advance(70);
    ASSERT_TRUE(group.HandOutComposite(Composite(size, 8)));
    ASSERT_TRUE(mjpeg.Part(partHead, jpeg));
    EXPECT_EQ(CompositeOf(jpeg), QStringLiteral("960x480 #8"));

    EXPECT_EQ(group.DropSubscribers(), 1);
    EXPECT_TRUE(mjpeg.ReadToClose());
    EXPECT_EQ(group.SubscriberCount(), 0);
    EXPECT_EQ(group.LastPush(), 0u);
}

// Group access decides between the group and the camera of the same name:
// a refused group falls through to the camera lookup, and a refused camera
// then answers 503. Admin users may watch any group, but no more cameras.
TEST_F(LiveStreamIntegration, RefusedGroupFallsThroughToTheCamera)
{
    StartAll();
    TestGroups groups(*m_camera, m_testClock);
    CCameraGroup& composite = groups.Add(QStringLiteral("cam"));
    // Only gives the camera a group; no composite, so never served.
    groups.Add(QStringLiteral("yard"), false);
    const CompositePusher pusher(composite, m_testClock, kCompositeSize);

    SetRegDword(kRegistryRoot, kServer, QStringLiteral("authenticate"), 1);
    struct Row {
        const char* user;
        const char* groups; // "" for no group list
        int admin;
        const char* answer; // picture size, or the status line
    };
    const Row rows[] = {
        {"ann", ";yard;", 0, "640x480"},
        {"cid", ";none;", 0, "HTTP/1.1 503 Service Unavailable"},
        {"dan", ";none;", 1, "960x480"},
        {"eve", ";cam;", 0, "960x480"},
    };
    for (const Row& row : rows) {
        const QString user = QStringLiteral("server\\users\\") + QLatin1String(row.user);
        const QByteArray name(row.user);
        SetRegString(kRegistryRoot, user, QString::fromLatin1(name.toBase64()), QStringLiteral("password"));
        SetRegDword(kRegistryRoot, user, QStringLiteral("usegroups"), *row.groups ? 1 : 0);
        SetRegString(kRegistryRoot, user, QLatin1String(row.groups), QStringLiteral("selgroups"));
        SetRegDword(kRegistryRoot, user, QStringLiteral("admin"), zk::DWORD(row.admin));
        Client client(m_port);
        client.Send("GET /image/cam HTTP/1.1\r\nHost: h\r\nAuthorization: Basic " + (name + ":" + name).toBase64() + "\r\n\r\n");
        // Each first login hashes the stored password (slow on purpose).
        const QByteArray status = client.Head(30000).split('\r').value(0);
        if (status != "HTTP/1.1 200 OK") {
            EXPECT_EQ(status, QByteArray(row.answer)) << row.user;
            continue;
        }
        ASSERT_TRUE(client.ReadToClose()) << row.user;
        EXPECT_TRUE(CompositeOf(client.Buffer()).startsWith(QLatin1String(row.answer) + u' '))
            << row.user << " " << CompositeOf(client.Buffer()).toStdString();
    }
}

// The encoded streams of a group are made from its composite; a connection
// that goes leaves the group's subscribers.
TEST_F(LiveStreamIntegration, GroupOwnStreamHasTheCompositeSize)
{
    StartAll();
    const QSize size = kCompositeSize;
    TestGroups groups(*m_camera, m_testClock);
    CCameraGroup& group = groups.Add(QStringLiteral("cam"));
    const CompositePusher pusher(group, m_testClock, size);
    {
        Client client(m_port);
        client.Get("/video/cam/2");
        const QByteArray head = client.Head();
        EXPECT_TRUE(head.startsWith("HTTP/1.1 200 OK\r\n")) << head.constData();
        const QByteArray header = client.Take(46);
        ASSERT_EQ(header.size(), 46);
        EXPECT_EQ(header.left(4), QByteArray("zorv"));
        zk::BITMAPINFOHEADER format {};
        std::memcpy(&format, header.constData() + 6, sizeof format);
        EXPECT_EQ(format.biWidth, size.width());
        EXPECT_EQ(format.biHeight, size.height());
        EXPECT_EQ(group.SubscriberCount(), 1);
    }
    // The encoder's end may take seconds under a sanitizer.
    EXPECT_TRUE(WaitUntil([&] { return group.SubscriberCount() == 0; }, 15000));
}

TEST_F(LiveStreamIntegration, AStreamClosesWhenTheFrameSizeChanges)
{
    StartAll();
    Client client(m_port);
    client.Get("/video/cam");
    client.Head();
    ASSERT_EQ(client.Take(6), QByteArray("4.0.1\0", 6));
    // The ring changes size under the running camera thread.
    m_camera->Engine().frameRing.Reset(320, 240, 400000, 0);
    ASSERT_TRUE(client.ReadToClose(12000));
    // Whole frames only, each of the old size.
    QByteArray& rest = client.Buffer();
    while (rest.size() >= 4) {
        const uint32_t length = uint8_t(rest[0]) | uint8_t(rest[1]) << 8 | uint8_t(rest[2]) << 16 | uint32_t(uint8_t(rest[3])) << 24;
        ASSERT_GE(rest.size(), qsizetype(4 + length));
        int width = 0;
        CounterOf(rest.mid(4, length), &width);
        EXPECT_EQ(width, 640);
        rest.remove(0, 4 + length);
    }
    EXPECT_TRUE(rest.isEmpty());
}

// A client that never reads changes neither the others' frame rate nor the
// camera thread's hand-off. The rates are the reader's share of the pictures
// the camera handed on in the same time, so a machine that slows the camera
// slows both sides of the comparison alike.
// A stream has no end of its own: a client that shut its sending side is
// gone for it, whether it reads on or sits unread behind a full window, and
// its connection ends (its thread free again) within a few seconds.
TEST_F(LiveStreamIntegration, AStreamEndsWhenItsClientShutsItsSendingSide)
{
    StartAll();
    const struct {
        const char* path;
        int receiveBuffer; // 0: the system's
        bool reads;
    } rows[] = {
        {"/mjpg/cam", 0, true},
        {"/video/cam", 0, true},
        {"/mjpg/cam", 4096, false},
        {"/video/cam", 4096, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.path) + (row.reads ? " read" : " unread"));
        Client client(m_port, row.receiveBuffer);
        client.Get(row.path);
        if (row.reads)
            ASSERT_TRUE(client.Head().startsWith("HTTP/1.1 200 OK\r\n"));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the stream's buffers fill
        client.ShutSending();
        EXPECT_TRUE(zk::test::WaitUntil([] { return ActiveConnections() == 0; }, 5000));
        if (row.reads)
            EXPECT_TRUE(client.ReadToClose(5000));
    }
}

TEST_F(LiveStreamIntegration, AStuckClientSlowsNobody)
{
    StartAll();
    const auto share = [&](double* handOffUs) {
        Client reader(m_port);
        reader.Get("/mjpg/cam");
        reader.Head();
        QByteArray partHead, jpeg;
        reader.Part(partHead, jpeg);
        const int64_t handOffs = m_camera->m_handOffs.load();
        const int64_t handOffNs = m_camera->m_handOffNs.load();
        const auto start = std::chrono::steady_clock::now();
        int parts = 0;
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
            if (!reader.Part(partHead, jpeg))
                break;
            ++parts;
        }
        const int64_t handed = std::max<int64_t>(1, m_camera->m_handOffs.load() - handOffs);
        *handOffUs = double(m_camera->m_handOffNs.load() - handOffNs) / 1000.0 / double(handed);
        EXPECT_GT(handed, 20) << "pictures the camera handed on in 1.5 s";
        return double(parts) / double(handed);
    };
    double quietHandOff = 0, stuckHandOff = 0;
    const double quiet = share(&quietHandOff);
    Client stuck(m_port, 4096);
    stuck.Get("/mjpg/cam");
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // its buffers fill
    const double withStuck = share(&stuckHandOff);
    EXPECT_GT(quiet, 0.9);
    EXPECT_GT(withStuck, quiet - 0.1);
    // The hand-off stays a copy and a few pointer stores (well under a frame time).
    EXPECT_LT(stuckHandOff, std::max(3 * quietHandOff, 2000.0)) << quietHandOff;
}

// Many readers of one camera, at two sizes, each get every picture once,
// and each before the camera has its next one (most of their parts sent by
// the connection that made the picture's JPEG). A slow reader with a small
// receive buffer beside them (parts it is sent in part) gets whole parts of
// recent pictures and holds nobody up.
TEST_F(LiveStreamIntegration, ManyReadersEachGetEveryPictureOnceAsItComes)
{
    // Two pictures a second: room for the sanitizers' slowing beside other
    // tests.
    m_camera = std::make_unique<zk::test::LiveTestCamera>(QStringLiteral("cam"), 2);
    StartAll();
    constexpr size_t kReaders = 10;
    constexpr size_t kParts = 8;
    std::vector<std::vector<uint32_t>> pictures(kReaders);
    std::vector<size_t> newest(kReaders, 0); // read before the camera's next picture
    std::vector<uint32_t> slow;
    std::thread slowReader([&] {
        Client client(m_port, 4096);
        client.Get("/mjpg/cam");
        client.Head();
        QByteArray partHead, jpeg;
        for (int i = 0; i < 5 && client.Part(partHead, jpeg); ++i) {
            const std::optional<uint32_t> counter = CounterOf(jpeg);
            if (!counter)
                break;
            slow.push_back(*counter);
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        }
    });
    std::vector<std::thread> readers;
    for (size_t r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            Client client(m_port);
            client.Get(r % 2 ? "/mjpg/cam?w=320" : "/mjpg/cam");
            client.Head();
            QByteArray partHead, jpeg;
            while (pictures[r].size() < kParts && client.Part(partHead, jpeg)) {
                const uint32_t camera = m_camera->Counter();
                const std::optional<uint32_t> counter = CounterOf(jpeg);
                if (!counter)
                    break;
                pictures[r].push_back(*counter);
                newest[r] += *counter == camera ? 1 : 0;
            }
        });
    }
    for (std::thread& reader : readers)
        reader.join();
    slowReader.join();
    for (size_t r = 0; r < kReaders; ++r) {
        SCOPED_TRACE(r);
        ASSERT_EQ(pictures[r].size(), kParts);
        for (size_t i = 1; i < kParts; ++i)
            EXPECT_EQ(pictures[r][i], pictures[r][i - 1] + 1) << i;
        EXPECT_GE(newest[r], kParts - 1);
    }
    ASSERT_EQ(slow.size(), 5u);
    for (size_t i = 1; i < slow.size(); ++i)
        EXPECT_GT(slow[i], slow[i - 1]) << i;
}

// Pictures whose JPEG is there when they are handed out (here composites
// carrying their own JPEG, as a network camera's frames do): many readers
// each get every picture once, the very bytes of that JPEG, while other
// readers join and leave around them (before their first picture, after
// the head, part way through a part).
TEST_F(LiveStreamIntegration, AJpegThatIsThereReachesEveryReaderOnceWhileOthersComeAndGo)
{
    StartAll();
    TestGroups groups(*m_camera, m_testClock);
    CCameraGroup& group = groups.Add(QStringLiteral("own"));
    constexpr size_t kReaders = 8;
    constexpr uint32_t kPictures = 12;
    zk::JpegEncoder encoder;
    std::vector<zk::jpeg::SourceJpegPtr> sources;
    std::vector<zk::live::FramePtr> composites;
    for (uint32_t n = 1; n <= kPictures; ++n) {
        std::vector<uint8_t> pixels(size_t(kCompositeSize.width()) * size_t(kCompositeSize.height()) * 4);
        CounterPicture::Paint(pixels.data(), kCompositeSize.width(), kCompositeSize.height(), n);
        std::vector<uint8_t> jpeg;
        ASSERT_TRUE(encoder.Encode(pixels.data(), kCompositeSize.width(), kCompositeSize.height(), 0, 0, 80, jpeg));
        sources.push_back(zk::jpeg::MakeSourceJpeg(jpeg.data(), jpeg.size()));
        // At or under the stream's quality (85): the JPEG is sent as it is.
        ASSERT_LE(sources.back()->quality, 85);
        composites.push_back(std::make_shared<const zk::live::Frame>(
            kCompositeSize.width(), kCompositeSize.height(), n, pixels.data(), nullptr, sources.back()));
    }

    std::vector<std::vector<QByteArray>> got(kReaders);
    std::vector<std::atomic<size_t>> counts(kReaders);
    std::vector<std::thread> readers;
    for (size_t r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            Client client(m_port);
            client.Get("/mjpg/own");
            client.Head();
            QByteArray partHead, jpeg;
            while (got[r].size() < kPictures && client.Part(partHead, jpeg)) {
                got[r].push_back(jpeg);
                ++counts[r];
            }
        });
    }
    // Every reader is subscribed before the others start coming and going,
    // so the count waited for is of the readers alone (a reader subscribed
    // after a picture is handed out waits for the next one).
    ASSERT_TRUE(WaitUntil([&] { return group.SubscriberCount() >= int(kReaders); }));
    std::atomic<bool> pushed {false};
    std::atomic<int> comings {0};
    std::thread churn;
    // An assertion that ends the case early still ends and joins every
    // thread (the readers' receives time out).
    struct JoinAll {
        std::atomic<bool>& pushed;
        std::thread& churn;
        std::vector<std::thread>& readers;
        ~JoinAll()
        {
            pushed = true;
            if (churn.joinable())
                churn.join();
            for (std::thread& reader : readers)
                if (reader.joinable())
                    reader.join();
        }
    } joinAll {pushed, churn, readers};
    churn = std::thread([&] {
        for (int i = 0; !pushed.load(); ++i) {
            Client client(m_port, 0, 1000);
            client.Get("/mjpg/own");
            if (i % 3 > 0)
                client.Head();
            if (i % 3 > 1)
                client.Fill(client.Buffer().size() + 1000);
            ++comings;
        }
    });
    for (uint32_t n = 1; n <= kPictures; ++n) {
        m_testClock.Advance(70);
        ASSERT_TRUE(group.HandOutComposite(composites[n - 1]));
        ASSERT_TRUE(WaitUntil([&] {
            return std::all_of(counts.begin(), counts.end(), [&](const std::atomic<size_t>& c) { return c.load() >= n; });
        })) << "picture " << n;
    }
    pushed = true;
    churn.join();
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_GT(comings.load(), 0);
    for (size_t r = 0; r < kReaders; ++r) {
        SCOPED_TRACE(r);
        ASSERT_EQ(got[r].size(), size_t(kPictures));
        for (uint32_t n = 1; n <= kPictures; ++n) {
            EXPECT_EQ(CompositeOf(got[r][n - 1]), QStringLiteral("960x480 #%1").arg(n));
            EXPECT_TRUE(got[r][n - 1] == QByteArray::fromRawData(
                            reinterpret_cast<const char*>(sources[n - 1]->bytes.data()),
                            qsizetype(sources[n - 1]->bytes.size())))
                << n;
        }
    }
}

// Clients come and go while the camera restarts (run under the sanitizers).
TEST_F(LiveStreamIntegration, ClientsComeAndGoWhileTheCameraRestarts)
{
    StartAll();
    std::atomic<bool> stop {false};
    std::atomic<int> parts {0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&, i] {
            const char* paths[] = {"/mjpg/cam", "/video/cam", "/image/cam?w=160", "/mjpg/cam?s=50"};
            while (!stop.load()) {
                Client client(m_port);
                client.Get(paths[i % 4]);
                if (client.Head().startsWith("HTTP/1.1 200") && client.Fill(client.Buffer().size() + 1000, 2000))
                    ++parts;
            }
        });
    }
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        m_camera->Stop();
        ASSERT_TRUE(m_camera->Start(round % 2 ? 640 : 320, round % 2 ? 480 : 240));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    stop = true;
    for (std::thread& t : threads)
        t.join();
    EXPECT_GT(parts.load(), 16);
}

} // namespace
