// The HLS routes end to end: a test camera's real camera thread feeds the
// ring, curl reads the playlist's exact bytes and segments, and ffmpeg plays
// the playlist as a live player does, and so does headless Chromium where it
// plays HLS itself.

#include "app/RegistryHelpers.h"
#include "camera/HlsRing.h"
#include "remote/WebServer.h"
#include "tests/peers/PeerProcess.h"
#include "tests/remote/LiveTestCamera.h"
#include "tests/remote/LiveTestServer.h"
#include "tests/remote/LoopbackClient.h"
#include "tests/support/HostileHosts.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

namespace {

using namespace zk::web;
using zk::test::WaitUntil;

const QString kServer = QStringLiteral("server");
constexpr int kFps = 15;

class HlsIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        QDir().mkpath(m_data.file(QStringLiteral("www")));
        m_port = zk::test::FreeLoopbackPort();
        SetRegDword(kRegistryRoot, kServer, QStringLiteral("port"), zk::DWORD(m_port));
        SetRegDword(kRegistryRoot, kServer, QStringLiteral("autoip"), 0);
        m_camera = std::make_unique<zk::test::LiveTestCamera>(QStringLiteral("cam"), kFps);
        m_camera->Engine().SetName(QStringLiteral("Tür 1"));
        ASSERT_TRUE(m_camera->Start(640, 480));
        m_server = zk::test::StartLiveTestServer(
            kRegistryRoot, m_data.path(), m_running, [this] { return &m_camera->layout; });
        ASSERT_TRUE(zk::test::WaitListening(*m_server, m_port));
    }
    void TearDown() override
    {
        m_server->Stop();
        m_camera->Stop();
        m_camera->Camera().StopHls();
        EXPECT_TRUE(zk::test::EndConnections(m_running))
            << ActiveConnections() << " connections outlived the server";
        m_server.reset();
        m_camera.reset();
    }

    QString Url(const QString& path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
    }
    // curl's output (head and body with `-i`) and exit code.
    QByteArray Curl(const QString& path, QStringList extra = {}, int* exitCode = nullptr)
    {
        QProcess process;
        process.start(
            QStringLiteral("curl"), QStringList {"-s", "--max-time", "20"} + extra << Url(path));
        process.waitForFinished(40000);
        if (exitCode)
            *exitCode = process.exitCode();
        return process.readAllStandardOutput();
    }
    QByteArray Playlist() { return Curl(QStringLiteral("/h264/cam/x.m3u8")); }

    zk::test::TempDataRoot m_data;
    std::atomic<bool> m_running {true};
    int m_port = 0;
    std::unique_ptr<zk::test::LiveTestCamera> m_camera;
    std::unique_ptr<CWebServerControl> m_server;
};

TEST_F(HlsIntegration, PlaylistBytesAndSegmentsOverHttp)
{
    // The first request starts the ring: only the sequence line.
    const QByteArray first = Curl(QStringLiteral("/h264/cam/x.m3u8"), {"-i"});
    const qsizetype split = first.indexOf("\r\n\r\n");
    ASSERT_GT(split, 0) << first.constData();
    const QByteArray head = first.left(split);
    const QByteArray body = first.mid(split + 4);
    EXPECT_TRUE(head.startsWith("HTTP/1.1 200")) << head.constData();
    EXPECT_TRUE(head.contains("Content-Type: application/vnd.apple.mpegurl\r\n"))
        << head.constData();
    EXPECT_TRUE(head.contains("Content-Length: " + QByteArray::number(body.size()) + "\r\n"))
        << head.constData();
    const QByteArray start = "#EXTM3U\r\n#EXT-X-ALLOW-CACHE:NO\r\n#EXT-X-TARGETDURATION:5\r\n";
    EXPECT_TRUE(body.startsWith(start + "#EXT-X-MEDIA-SEQUENCE:")) << body.constData();

    // Once a segment is finished it is listed with the display name (UTF-8,
    // counted in bytes) and this request's host.
    QByteArray listed;
    ASSERT_TRUE(WaitUntil(
        [&] {
            return (listed = Curl(QStringLiteral("/h264/cam/x.m"), {"-i"})).contains(".ts\r\n");
        },
        30000));
    const QByteArray listedBody = listed.mid(listed.indexOf("\r\n\r\n") + 4);
    EXPECT_TRUE(
        listed.contains("Content-Length: " + QByteArray::number(listedBody.size()) + "\r\n"));
    const QRegularExpression line(
        QStringLiteral("#EXTINF:5,Tür 1\r\nhttp://127\\.0\\.0\\.1:%1/h264/cam/(\\d+)\\.ts\r\n")
            .arg(m_port));
    const QRegularExpressionMatch match = line.match(QString::fromUtf8(listedBody));
    ASSERT_TRUE(match.hasMatch()) << listedBody.constData();
    EXPECT_FALSE(listedBody.contains("#EXT-X-ENDLIST"));

    // The segment: a transport stream of whole packets.
    const QByteArray segment
        = Curl(QStringLiteral("/h264/cam/%1.ts").arg(match.captured(1)), {"-i"});
    EXPECT_TRUE(segment.contains("Content-Type: video/MP2T\r\n"));
    const QByteArray ts = segment.mid(segment.indexOf("\r\n\r\n") + 4);
    ASSERT_GT(ts.size(), 188 * 10);
    EXPECT_EQ(ts.size() % 188, 0);
    EXPECT_EQ(ts.at(0), char(0x47));

    // A hostile host is refused, or written into the segment lines encoded.
    for (const zk::test::HostileHost& row : zk::test::HostileHosts()) {
        SCOPED_TRACE(row.name);
        zk::test::LoopbackClient client(m_port);
        client.Send(zk::test::HostileRequest(row, "/h264/cam/x.m3u8"));
        const QByteArray answer = client.Read(10000);
        EXPECT_EQ(zk::test::HostileAnswerFault(row, answer), "") << answer.constData();
        if (!row.refused)
            EXPECT_TRUE(answer.contains(".ts\r\n")) << answer.constData();
    }

    // A number not held is not found.
    EXPECT_TRUE(Curl(QStringLiteral("/h264/cam/999999.ts"), {"-i"}).startsWith("HTTP/1.1 404"));
    // An unknown camera.
    EXPECT_TRUE(Curl(QStringLiteral("/h264/nocam/x.m3u8"), {"-i"}).startsWith("HTTP/1.1 503"));
}

TEST_F(HlsIntegration, FfmpegPlaysThePlaylistLive)
{
    // A player opens the playlist once a segment is listed.
    ASSERT_TRUE(WaitUntil([&] { return Playlist().contains(".ts\r\n"); }, 30000));
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
        {"-v", "error", "-i", Url(QStringLiteral("/h264/cam/x.m3u8")), "-t", "30", "-map", "0:v",
            "-f", "framecrc", "-"});
    ASSERT_TRUE(ffmpeg.waitForFinished(120000));
    EXPECT_EQ(ffmpeg.exitCode(), 0);
    EXPECT_EQ(QString::fromUtf8(ffmpeg.readAllStandardError()), QString());
    int frames = 0;
    for (const QByteArray& row : ffmpeg.readAllStandardOutput().split('\n'))
        if (row.startsWith("0,"))
            ++frames;
    EXPECT_GE(frames, int(30 * kFps * 0.95));
}

// A page with a bare video element on the playlist: no player script.
constexpr char kVideoPage[] = R"(<!DOCTYPE html>
<html><body><video id="v" src="/h264/cam/x.m3u8" muted autoplay></video></body></html>
)";

// What the browser says it plays, then, where it plays HLS itself, how far the
// video's time runs in the 20 s after its first picture, its width and any
// error.
constexpr char kVideoProbe[] = R"(new Promise(done => {
  const v = document.getElementById('v');
  const can = {
    hls: v.canPlayType('application/vnd.apple.mpegurl'),
    h264: v.canPlayType('video/mp4; codecs="avc1.42E01E"'),
    aac: v.canPlayType('audio/mp4; codecs="mp4a.40.2"')
  };
  if (!can.hls) { done(JSON.stringify({can})); return; }
  let error = v.error ? v.error.code : 0, message = v.error ? v.error.message : '';
  v.addEventListener('error', () => {
    error = v.error ? v.error.code : -1;
    message = v.error ? v.error.message : '';
  });
  const began = performance.now();
  let first = null, firstAt = 0;
  const look = () => {
    const now = performance.now();
    if (first === null && v.currentTime > 0) { first = v.currentTime; firstAt = now; }
    const ran = first === null ? 0 : v.currentTime - first;
    const late = first === null ? now - began > 30000 : now - firstAt > 20000;
    if (ran >= 15 || error || late) {
      done(JSON.stringify({can, ran, width: v.videoWidth, error, message}));
      return;
    }
    setTimeout(look, 100);
  };
  look();
}))";

TEST_F(HlsIntegration, ChromiumPlaysThePlaylistInAVideoElement)
{
    QFile page(m_data.file(QStringLiteral("www/video.html")));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.write(kVideoPage);
    page.close();
    QFile probe(m_data.file(QStringLiteral("probe.js")));
    ASSERT_TRUE(probe.open(QIODevice::WriteOnly));
    probe.write(kVideoProbe);
    probe.close();
    ASSERT_TRUE(WaitUntil([&] { return Playlist().count(".ts\r\n") >= 4; }, 60000));
    // A second viewer asks for the playlist every 2 s while Chromium plays.
    // Chromium may take every listed segment at once and then not ask again
    // for longer than the ring's idle stop (nine seconds); the ring would
    // then stop and start again empty, which is the ring's rule, not what
    // this case is about.
    QProcess viewer;
    viewer.start(QStringLiteral("sh"),
        {"-c",
            QStringLiteral("while :; do curl -s -o /dev/null --max-time 5 %1; sleep 2; done")
                .arg(Url(QStringLiteral("/h264/cam/x.m3u8")))});
    ASSERT_TRUE(viewer.waitForStarted());
    // Chromium on a loaded machine sometimes gives up before its first
    // picture ("DEMUXER_ERROR_COULD_NOT_PARSE" right after fetching the
    // listed segments and the playlist once more), on the same bytes that
    // it plays in other runs: such a run is tried again once the next
    // segment is listed, at most twice.
    QJsonObject result;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) {
            const QByteArray before = Playlist();
            ASSERT_TRUE(WaitUntil([&] { return Playlist() != before; }, 15000));
        }
        QProcess chromium;
        chromium.start(QStringLiteral("python3"),
            {zk::test::SourcePath(QStringLiteral("tests/peers/chromium_page.py")),
                QString::number(m_port), QStringLiteral("video.html"), probe.fileName()});
        ASSERT_TRUE(chromium.waitForFinished(120000));
        const QByteArray output = chromium.readAllStandardOutput();
        result = QJsonDocument::fromJson(output).object();
        ASSERT_FALSE(result.isEmpty())
            << output.toStdString() << chromium.readAllStandardError().toStdString();
        const bool gaveUpAtOnce = result.value(QStringLiteral("error")).toInt() != 0
            && result.value(QStringLiteral("ran")).toDouble() == 0;
        if (!gaveUpAtOnce)
            break;
    }
    viewer.kill();
    viewer.waitForFinished();
    const QJsonObject can = result.value(QStringLiteral("can")).toObject();
    if (can.value(QStringLiteral("hls")).toString().isEmpty())
        GTEST_SKIP() << "this Chromium does not play HLS in a video element (H.264: \""
                     << can.value(QStringLiteral("h264")).toString().toStdString() << "\", AAC: \""
                     << can.value(QStringLiteral("aac")).toString().toStdString() << "\")";
    EXPECT_EQ(result.value(QStringLiteral("error")).toInt(), 0)
        << result.value(QStringLiteral("message")).toString().toStdString();
    EXPECT_EQ(result.value(QStringLiteral("width")).toInt(), 640);
    EXPECT_GE(result.value(QStringLiteral("ran")).toDouble(), 15.0)
        << QJsonDocument(result).toJson().toStdString();
}

} // namespace
