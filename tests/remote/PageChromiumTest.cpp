// The shipped camera page in headless Chromium: the server's root leads to
// it, the test camera's Motion JPEG shows, and an MP4 clip of the clip list
// plays in a video element, on from a seek to its middle, served in ranges.
// A zkd clip plays on the page's canvas as the JPEG frame stream, its frame
// numbers climbing. With an iPhone's user agent the root leads to the iPhone
// page.

#include "app/RegistryHelpers.h"
#include "app/WebFiles.h"
#include "recording/MovieFile.h"
#include "remote/WebServer.h"
#include "tests/peers/PeerProcess.h"
#include "tests/recording/MovieFileTestSupport.h"
#include "tests/remote/LiveTestCamera.h"
#include "tests/remote/LiveTestServer.h"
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

namespace {

using namespace zk::web;

// Waits for the live picture, picks the MP4 clip, lets it play past one
// second, seeks to its middle and lets it play on.
constexpr char kProbe[] = R"((async () => {
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  const until = async (test, ms) => {
    const end = performance.now() + ms;
    while (!test() && performance.now() < end) await sleep(50);
    return test();
  };
  const live = document.getElementById('live');
  await until(() => live.naturalWidth > 0, 30000);
  const clip = document.getElementById('clip');
  const option = [...clip.options].find(o => o.value.endsWith('.mp4'));
  const shown = e => e.offsetWidth > 0 && e.offsetHeight > 0;
  const thumbs = [...document.querySelectorAll('#thumbs img')];
  const result = {path: location.pathname, liveWidth: live.naturalWidth, listed: !!option,
                  thumbs: thumbs.length, thumbRows: new Set(thumbs.map(t => t.offsetTop)).size,
                  idlePlayer: shown(document.getElementById('movie'))
                      || shown(document.getElementById('player'))};
  if (!option) return JSON.stringify(result);
  // Muted: a page may start a muted video without a click.
  const v = document.getElementById('movie');
  v.muted = true;
  clip.value = option.value;
  clip.dispatchEvent(new Event('change'));
  result.can = v.canPlayType('video/mp4; codecs="avc1.42E01E"');
  result.played = !!(await until(() => v.currentTime > 1 || v.error, 30000)) && !v.error;
  result.movieShown = shown(v) && !shown(document.getElementById('player'));
  result.state = [v.src, v.readyState, v.networkState, v.error ? v.error.message : ''].join(' ');
  result.duration = v.duration;
  const middle = v.duration / 2;
  v.currentTime = middle;
  v.play();
  result.resumed = await until(() => v.currentTime > middle + 1, 30000);
  result.time = v.currentTime;
  result.error = v.error ? v.error.code : 0;
  // The zkd clip on the canvas: the frame number painted into each picture,
  // read every 100 ms once the first frame shows.
  const zkd = [...clip.options].find(o => o.value.endsWith('.zkd'));
  result.frames = [];
  if (!zkd) return JSON.stringify(result);
  clip.value = zkd.value;
  clip.dispatchEvent(new Event('change'));
  const canvas = document.getElementById('player');
  await until(() => canvas.width >= 640, 30000);
  const g = canvas.getContext('2d');
  const counterOf = () => {
    let counter = 0;
    for (let bit = 0; bit < 16; ++bit) {
      const p = g.getImageData(bit * 40 + 20, 20, 1, 1).data;
      if ((p[0] + p[1]) / 2 > 160) counter |= 1 << (15 - bit);
    }
    return counter;
  };
  for (let i = 0; i < 15 && canvas.width >= 640; ++i) {
    result.frames.push(counterOf());
    await sleep(100);
  }
  return JSON.stringify(result);
})())";

// One server and one camera serve two browser runs. The first runs kProbe on the page and prints a
// JSON object of what it saw; the second reports the path an iPhone is led to. Server, camera and
// connections are stopped before the results are checked, so a failed check on the page does not
// return while connection threads still use these locals.
TEST(PageChromium, RootLandsOnTheCameraPageWhichShowsLiveAndPlaysAClip)
{
    // Locals are destroyed in reverse order, so data and running outlive the camera and the
    // server, which are given their path and address further down.
    zk::test::TempDataRoot data;
    std::atomic<bool> running {true};
    // This is the port asked for; the one handed to the browser comes from WaitListening, since
    // the server may have moved on.
    SetRegDword(kRegistryRoot, QStringLiteral("server"), QStringLiteral("port"),
        zk::DWORD(zk::test::FreeLoopbackPort()));
    SetRegDword(kRegistryRoot, QStringLiteral("server"), QStringLiteral("autoip"), 0);
    ASSERT_EQ(InstallShippedWebPages(data.file(QStringLiteral("www"))), 4);

    // getClipPath below names the clips relative to New: New/cam/clip.mp4 is listed as
    // cam/clip.mp4.
    const QString folder = data.file(QStringLiteral("New/cam"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QProcess ffmpeg;
    // Six seconds at 10 frames a second. A key frame at least every 10 frames keeps the seek to 3
    // s close to one, yuv420p is a pixel format browsers decode, and faststart puts the index
    // ahead of the media data so that playback can begin before the whole file is fetched.
    ffmpeg.start(QStringLiteral("ffmpeg"),
        {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=6", "-c:v",
            "libx264", "-pix_fmt", "yuv420p", "-g", "10", "-movflags", "+faststart",
            folder + QStringLiteral("/clip.mp4")});
    ASSERT_TRUE(ffmpeg.waitForFinished(60000));
    ASSERT_EQ(ffmpeg.exitCode(), 0);
    // The writer's zkd: 60 numbered pictures at 10 a second.
    {
        // The block ends the writer and its peers before the server starts, so the page reads a
        // finished file.
        zk::test::FakePeers peers;
        CMovieFile movie(peers);
        // The size has to fit the probe's sampling points: 16 blocks of 40 pixels fill the width
        // of 640, and the probe reads pixel 20 of each, from x = 20 to x = 620.
        const zk::BITMAPINFOHEADER format = zk::MakeRgb32Header(640, 480);
        ASSERT_EQ(movie.OpenWrite(100000, 100000, folder + QStringLiteral("/cam.zkd"), &format,
                      nullptr, {}, QStringLiteral("H264"), 80, 0, 0x80, 10),
            zk::S_OK);
        std::vector<uint8_t> picture(size_t(640) * 480 * 4);
        for (uint32_t i = 0; i < 60; ++i) {
            // The numbers run from 0 to 59 and the times from 0 to 5900 ms; the upper check on the
            // canvas numbers below rests on this.
            zk::test::CounterPicture::Paint(picture.data(), 640, 480, i);
            movie.AddVideoFrame(picture.data(), i * 100);
        }
        movie.Close(false);
    }

    zk::test::LiveTestCamera camera(QStringLiteral("cam"), 10);
    // The width of 640 is what the probe must report as the live picture's natural width.
    ASSERT_TRUE(camera.Start(640, 480));
    WebServerEnvironment environment;
    environment.registryRoot = kRegistryRoot;
    environment.dataRoot = data.path();
    environment.running = &running;
    environment.log = [](const QString&, int) {};
    environment.layout = [&camera]() -> ILayoutWnd* { return &camera.layout; };
    environment.getClipPath = [](size_t position, QString& relativePath, zk::FILETIME& fileTime) {
        // Two clips exist, at positions 0 and 1; false for a later position marks the end of the
        // list.
        if (position > 1)
            return false;
        relativePath
            = position == 0 ? QStringLiteral("cam/clip.mp4") : QStringLiteral("cam/cam.zkd");
        // A FILETIME counts 100 ns steps, so 600000000 of them make the zkd one minute older than
        // the MP4.
        fileTime = zk::FILETIME(133000000000000000ULL) - zk::FILETIME(position) * 600000000;
        return true;
    };
    CWebServerControl server(environment);
    server.Start();
    int port = 0;
    ASSERT_TRUE(zk::test::WaitListening(server, port));

    QFile probe(data.file(QStringLiteral("probe.js")));
    ASSERT_TRUE(probe.open(QIODevice::WriteOnly));
    probe.write(kProbe);
    // Closing flushes the script to disk before the Python process opens it.
    probe.close();
    QProcess chromium;
    // The page as it opens, photographed into the build's test-output folder.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    ASSERT_TRUE(QDir().mkpath(zk::test::BuildPath(QStringLiteral("test-output"))));
    env.insert(QStringLiteral("ZK_SCREENSHOT"),
        zk::test::BuildPath(QStringLiteral("test-output/jpegpush-page.png")));
    // This replaces the child's whole environment, which is why env starts as a copy of the
    // system's. The iPhone run sets none, so it does not write over the screenshot.
    chromium.setProcessEnvironment(env);
    chromium.start(QStringLiteral("python3"),
        {zk::test::SourcePath(QStringLiteral("tests/peers/chromium_page.py")),
            QString::number(port), QStringLiteral("jpegpush.htm"), probe.fileName(), QString()});
    // The probe can wait four times 30 s and then samples for at least 1.5 s, about 122 s
    // together. The limit must stay above that, or a slow page is cut off before it can print its
    // partial result.
    ASSERT_TRUE(chromium.waitForFinished(150000));
    const QByteArray output = chromium.readAllStandardOutput();
    // Output that is not JSON gives an empty object here, which the ASSERT_FALSE below turns into
    // a failure showing the raw output and the error stream.
    const QJsonObject result = QJsonDocument::fromJson(output).object();

    QFile where(data.file(QStringLiteral("where.js")));
    ASSERT_TRUE(where.open(QIODevice::WriteOnly));
    where.write("JSON.stringify({path: location.pathname})");
    where.close();
    QProcess iphone;
    iphone.start(QStringLiteral("python3"),
        {zk::test::SourcePath(QStringLiteral("tests/peers/chromium_page.py")),
            QString::number(port), QStringLiteral("iphone.htm"), where.fileName(), QString(),
            QStringLiteral("Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) "
                           "AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Mobile/15E148 "
                           "Safari/604.1")});
    ASSERT_TRUE(iphone.waitForFinished(150000));
    const QByteArray iphoneOutput = iphone.readAllStandardOutput();
    const QJsonObject iphoneResult = QJsonDocument::fromJson(iphoneOutput).object();
    server.Stop();
    // Stop drops the video clients before the wait below, which gives the connection threads up to
    // 10 s to end while the camera and its layout still exist.
    camera.Stop();
    WaitForConnectionsToEnd(10000);
    ASSERT_FALSE(result.isEmpty())
        << output.toStdString() << chromium.readAllStandardError().toStdString();
    EXPECT_EQ(result.value(QStringLiteral("path")).toString(), QStringLiteral("/jpegpush.htm"));
    EXPECT_TRUE(QFile::exists(zk::test::BuildPath(QStringLiteral("test-output/jpegpush-page.png"))));
    EXPECT_EQ(result.value(QStringLiteral("liveWidth")).toInt(), 640);
    EXPECT_TRUE(result.value(QStringLiteral("listed")).toBool()) << output.toStdString();
    EXPECT_EQ(result.value(QStringLiteral("thumbs")).toInt(), 4);
    // No player shows until a clip plays, and then only the one it plays in;
    // the thumbnails stand in one row.
    EXPECT_FALSE(result.value(QStringLiteral("idlePlayer")).toBool()) << output.toStdString();
    EXPECT_EQ(result.value(QStringLiteral("thumbRows")).toInt(), 1) << output.toStdString();
    EXPECT_TRUE(result.value(QStringLiteral("movieShown")).toBool()) << output.toStdString();
    EXPECT_TRUE(result.value(QStringLiteral("played")).toBool()) << output.toStdString();
    EXPECT_NEAR(result.value(QStringLiteral("duration")).toDouble(), 6.0, 0.5);
    // The middle of a 6 s clip is 3 s, so this needs the player's clock to pass 4 s after the
    // seek.
    EXPECT_TRUE(result.value(QStringLiteral("resumed")).toBool()) << output.toStdString();
    // The probe writes 0 for no error; the codes of a media error start at 1.
    EXPECT_EQ(result.value(QStringLiteral("error")).toInt(), 0);
    // The frame numbers climb (a slow page skips some, never goes back).
    const QJsonArray frames = result.value(QStringLiteral("frames")).toArray();
    // The probe takes up to 15 samples, and none if the canvas does not reach 640 pixels. Stopping
    // here also keeps first() and last() off an empty array.
    ASSERT_GE(frames.size(), 5) << output.toStdString();
    for (qsizetype i = 1; i < frames.size(); ++i)
        EXPECT_GE(frames[i].toInt(), frames[i - 1].toInt()) << output.toStdString();
    // A frozen picture would pass the loop above with equal numbers; this asks for real progress.
    EXPECT_GT(frames.last().toInt(), frames.first().toInt()) << output.toStdString();
    // A number past 59 was not painted by the writer: a wrongly lit first block alone would add
    // 32768.
    EXPECT_LT(frames.last().toInt(), 60) << output.toStdString();
    EXPECT_EQ(iphoneResult.value(QStringLiteral("path")).toString(), QStringLiteral("/iphone.htm"))
        << iphoneOutput.toStdString() << iphone.readAllStandardError().toStdString();
}

} // namespace
