// The real program serving recorded clips: clips lie in the New folder of its
// data root as a recording leaves them (a zkd from the program's own writer,
// an AVI from ffmpeg), and curl fetches a clip's frame, its thumbnail, the
// framed stream and the clip file itself; a page listing the clips follows
// the snapshots a camera takes.
#include "app/RegistryHelpers.h"
#include "recording/MovieFile.h"
#include "tests/program/ProgramHarness.h"
#include "tests/recording/MovieFileTestSupport.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace zk::test::clip_web_cases {
namespace {

constexpr int kW = 320;
constexpr int kH = 240;

// Frame i is a flat colour whose red level is 2 x i.
std::vector<uint8_t> FlatFrame(int i)
{
    std::vector<uint8_t> pixels(size_t(kW) * kH * 4);
    for (size_t p = 0; p < pixels.size(); p += 4) {
        pixels[p] = 40; // blue
        pixels[p + 1] = 80; // green
        pixels[p + 2] = uint8_t(2 * i); // red
        pixels[p + 3] = 0;
    }
    return pixels;
}

bool WriteZkd(const QString& path)
{
    FakePeers peers;
    CMovieFile movie(peers);
    const BITMAPINFOHEADER format = MakeRgb32Header(kW, kH);
    // With 8 kHz sound: a quiet hum.
    const WAVEFORMATEX pcm {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 2};
    if (movie.OpenWrite(
            100000, 100000, path, &format, &pcm, {}, QStringLiteral("H264"), 80, 0, 0x80, 10)
        != S_OK)
        return false;
    std::vector<int16_t> sound(800);
    for (size_t s = 0; s < sound.size(); ++s)
        sound[s] = int16_t(s % 16 < 8 ? 1000 : -1000);
    for (int i = 0; i < 100; ++i) {
        const std::vector<uint8_t> frame = FlatFrame(i);
        movie.AddVideoFrame(frame.data(), uint32_t(i * 100));
        movie.AddAudio(reinterpret_cast<const uint8_t*>(sound.data()), uint32_t(sound.size() * 2));
    }
    movie.Close(false);
    return QFileInfo(path).size() > 10000;
}

class ProgramClipWebIntegration : public ProgramFixture { };

TEST_F(ProgramClipWebIntegration, ServesFramesThumbnailsStreamsAndFilesOfItsClips)
{
    const QString folder = m_root.file(QStringLiteral("New/cam"));
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(WriteZkd(folder + QStringLiteral("/cam.zkd")));
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"),
            QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("testsrc=size=320x240:rate=10:duration=10"), QStringLiteral("-c:v"),
            QStringLiteral("mjpeg"), folder + QStringLiteral("/cam.avi")});
    ASSERT_TRUE(ffmpeg.waitForFinished(60000));
    ASSERT_EQ(ffmpeg.exitCode(), 0);
    Start();
    ASSERT_TRUE(WaitUntil([this] { return WebServerUp(); }, 30000));

    // One frame of the chosen moment: frame 50, red 100.
    HttpAnswer answer = Fetch(QStringLiteral("/file/clips/cam/cam.zkd?time=5000&speed=0"));
    ASSERT_EQ(answer.status, 200);
    QImage picture;
    ASSERT_TRUE(picture.loadFromData(answer.body, "JPG"));
    EXPECT_EQ(picture.size(), QSize(kW, kH));
    EXPECT_NEAR(qRed(picture.pixel(kW / 2, kH / 2)), 100, 5);

    // The same moment at the default speed.
    answer = Fetch(QStringLiteral("/file/clips/cam/cam.zkd?time=5000"));
    ASSERT_EQ(answer.status, 200);
    ASSERT_TRUE(picture.loadFromData(answer.body, "JPG"));
    EXPECT_NEAR(qRed(picture.pixel(kW / 2, kH / 2)), 100, 5);

    answer = Fetch(QStringLiteral("/file/clips/cam/cam.avi?time=3000"));
    ASSERT_EQ(answer.status, 200);
    ASSERT_TRUE(picture.loadFromData(answer.body, "JPG"));
    EXPECT_EQ(picture.size(), QSize(kW, kH));

    for (const char* name : {"cam.zkd", "cam.avi"}) {
        answer = Fetch(QStringLiteral("/thumbs/cam/") + QLatin1String(name));
        ASSERT_EQ(answer.status, 200) << name;
        ASSERT_TRUE(picture.loadFromData(answer.body, "JPG")) << name;
        EXPECT_EQ(picture.size(), QSize(133, 100)) << name;
    }

    // Two seconds of the framed stream: the header and H.264 packets.
    answer = Fetch(QStringLiteral("/file/clips/cam/cam.zkd"), 2);
    EXPECT_TRUE(answer.body.startsWith("zorv")) << answer.body.left(16).toHex().toStdString();
    EXPECT_GT(answer.body.size(), 46 + 8);
    ASSERT_GT(answer.body.size(), 5);
    EXPECT_EQ(answer.body[4], 1); // video only
    // Asked for, the clip's sound comes along: a second format, mu-law.
    answer = Fetch(QStringLiteral("/file/clips/cam/cam.zkd?aduio=1"), 2);
    ASSERT_TRUE(answer.body.startsWith("zorv")) << answer.body.left(16).toHex().toStdString();
    EXPECT_EQ(answer.body[4], 2);
    EXPECT_EQ(answer.body.mid(46, 2), QByteArray("\x07\x00", 2));

    // The clip file itself.
    answer = Fetch(QStringLiteral("/clips/cam/cam.zkd"));
    ASSERT_EQ(answer.status, 200);
    QFile clip(folder + QStringLiteral("/cam.zkd"));
    ASSERT_TRUE(clip.open(QIODevice::ReadOnly));
    EXPECT_EQ(answer.body, clip.readAll());

    EXPECT_EQ(Fetch(QStringLiteral("/thumbs/%2e%2e/registry.db")).status, 400);
    EXPECT_EQ(Fetch(QStringLiteral("/file/clips/cam/missing.zkd")).status, 404);

    const ProgramResult result = Terminate();
    EXPECT_EQ(result.exitCode, 0) << result.errorOutput.toStdString();
}

// A page listing the clips, asked for while periodic snapshots of a camera
// come in: each new snapshot shows in the list.
TEST_F(ProgramClipWebIntegration, TheClipListPageFollowsNewClips)
{
    ASSERT_TRUE(AddRedOverBlueCamera(QStringLiteral("cam")));
    const QString clips = QStringLiteral("Cameras\\cam\\Clips");
    SetRegDword(kRegistryRoot, clips, QStringLiteral("snapperiodic"), 1);
    SetRegDword(kRegistryRoot, clips, QStringLiteral("snapmin"), 1);
    SetRegDword(kRegistryRoot, clips, QStringLiteral("movietype"), 2);
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);
    const QString page = m_root.file(QStringLiteral("www/list.htm"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(page).path()));
    QFile file(page);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<select>%%CLIPLIST%%</select>");
    file.close();
    Start();
    ASSERT_TRUE(WaitUntil([this] { return WebServerUp(); }, 30000));

    const auto snapshots = [this] {
        return QDir(m_root.file(QStringLiteral("New")))
            .entryList({QStringLiteral("*.jpg")}, QDir::Files, QDir::Name);
    };
    // The page lists these snapshots and nothing else.
    QByteArray body;
    const auto lists = [&](const QStringList& names) {
        body = Fetch(QStringLiteral("/list.htm")).body;
        if (body.count("<option") != names.size())
            return false;
        return std::all_of(names.begin(), names.end(), [&](const QString& name) {
            return body.contains("/clips/" + QUrl::toPercentEncoding(name) + '"');
        });
    };
    ASSERT_TRUE(WaitUntil([&] { return !snapshots().isEmpty(); }, 60000)) << "no snapshot";
    EXPECT_TRUE(WaitUntil([&] { return lists(snapshots()); }, 10000)) << body.constData();
    const qsizetype first = snapshots().size();
    ASSERT_TRUE(WaitUntil([&] { return snapshots().size() > first; }, 30000)) << "no second snapshot";
    EXPECT_TRUE(WaitUntil([&] { return lists(snapshots()); }, 10000)) << body.constData();

    const ProgramResult result = Terminate();
    EXPECT_EQ(result.exitCode, 0) << result.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::clip_web_cases
