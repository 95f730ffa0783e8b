// The real program opening a zkd clip of our writer in its viewer on a
// desktop (Xvfb + openbox), driven with xdotool and checked by the pixels of
// its window: the first frame, the transport buttons, the wheel zoom, "Zoom
// out" and "Copy to clipboard" from the context menu (read back by xclip),
// full screen, and the close button that keeps the volume; a clip that
// plays by itself when it opens, stops at its end and plays again from the
// play button; a clip the program recorded, opened from the clips pane,
// that plays upright and seeks with the slider; and clips recorded in each
// format from cameras slower than their settings say, whole in the viewer
// from the first picture to the last, as long in other players as they were
// recorded, and followed by the viewer while they are still being recorded.
#include "app/RegistryHelpers.h"
#include "tests/peers/XvfbSession.h"
#include "tests/program/ProgramHarness.h"
#include "tests/recording/CodecTestSupport.h"
#include "tests/support/RecordedClip.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"
#include "tests/ui/viewer/ClipViewerTestSupport.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace zk::test::clip_viewer_cases {
namespace {

const QString kMetrics = QStringLiteral("WindowMetrics");

class ProgramClipViewerIntegration : public ProgramFixture {
protected:
    // Starts the program with `clip`, which plays to its end by itself
    // ("loop" 0), stays there, and plays again from the play button.
    void PlaysToTheEndAndAgain(XvfbSession& x, const QString& clip, const QString& shot);
    // The window as the screen shows it.
    QImage Grab() const
    {
        return m_x->Grab(ClientArea(*m_x, m_frame));
    }
    // Where the viewer draws the picture in the main window: the viewer
    // stands at (10, 83) and reaches 320 short of the right edge and 30 of
    // the bottom; the picture is fitted 4:3 into it less 5, 41 and 109.
    QRect ImageRect() const
    {
        const QRect viewer = ViewerRect();
        const QRect area(
            viewer.left() + 5, viewer.top() + 41, viewer.width() - 10, viewer.height() - 150);
        int w = area.width();
        int h = area.height();
        if (w * 3 > h * 4)
            w = h * 4 / 3;
        else
            h = w * 3 / 4;
        return QRect(
            area.left() + (area.width() - w) / 2, area.top() + (area.height() - h) / 2, w, h);
    }
    QRect ViewerRect() const
    {
        const QSize window = m_x->WindowGeometry(m_frame).size();
        return QRect(10, 83, window.width() - 320, window.height() - 113);
    }
    // Waits until the picture area shows `expected` (PSNR >= 35 dB).
    testing::AssertionResult Shows(const QImage& expected, int timeoutMs = 20000)
    {
        double psnr = 0;
        QRect shown;
        const bool seen = WaitUntil(
            [&] {
                shown = ImageRect();
                QImage picture = Grab().copy(shown);
                if (picture.size() != expected.size())
                    picture = picture.scaled(expected.size());
                psnr = Psnr(picture, expected);
                return psnr >= 35;
            },
            timeoutMs, 300);
        if (seen)
            return testing::AssertionSuccess();
        return testing::AssertionFailure()
            << "PSNR " << psnr << " in " << shown.width() << "x" << shown.height() << " at "
            << shown.x() << "," << shown.y();
    }
    // Clicks a point of the main window.
    void Click(QPoint at, const QString& button = QStringLiteral("1"))
    {
        const QRect window = m_x->WindowGeometry(m_frame);
        m_x->Xdotool({QStringLiteral("mousemove"), QString::number(window.x() + at.x()),
            QString::number(window.y() + at.y())});
        QThread::msleep(150);
        m_x->Xdotool({QStringLiteral("click"), button});
    }
    // A button of the viewer's control band: its place from the bottom of
    // the viewer and its size.
    void ClickButton(int x, int fromBottom, QSize size)
    {
        const QRect viewer = ViewerRect();
        Click(QPoint(viewer.left() + x + size.width() / 2,
            viewer.bottom() + 1 - fromBottom + size.height() / 2));
    }

    // A desktop, and a main window whose viewer fits the 320 x 240 clip at
    // its own size.
    testing::AssertionResult StartDesktop(XvfbSession& x)
    {
        if (!x.Start())
            return testing::AssertionFailure() << x.Error().toStdString();
        m_x = &x;
        SetRegDword(kRegistryRoot, kMetrics, QStringLiteral("Left"), 20);
        SetRegDword(kRegistryRoot, kMetrics, QStringLiteral("Top"), 20);
        SetRegDword(kRegistryRoot, kMetrics, QStringLiteral("Width"), 750);
        SetRegDword(kRegistryRoot, kMetrics, QStringLiteral("Height"), 503);
        if (!QDir().mkpath(m_root.file(QStringLiteral("New"))))
            return testing::AssertionFailure() << "no New folder";
        return testing::AssertionSuccess();
    }

    XvfbSession* m_x = nullptr;
    QByteArray m_frame;
};

TEST_F(ProgramClipViewerIntegration, OpensAZkdClipStepsZoomsAndCloses)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    XvfbSession x;
    ASSERT_TRUE(StartDesktop(x));
    // Stays on its first frame when it opens.
    SetRegDword(kRegistryRoot, QStringLiteral("clips"), QStringLiteral("autoplay"), 0);
    const QString clip = m_root.file(QStringLiteral("New/clip.zkd"));
    ASSERT_TRUE(WriteZkdClip(clip, kClipFrames));

    m_frame = StartOnDesktop(x, {clip});
    ASSERT_FALSE(m_frame.isEmpty()) << "no main window";
    EXPECT_EQ(ImageRect().size(), QSize(kClipWidth, kClipHeight));
    EXPECT_TRUE(Shows(QuadrantFrame(0), 30000)) << "frame 0";
    Screenshot(x, QStringLiteral("ClipViewerOpen"));

    // The transport, record by record: step forward twice, the end, the
    // beginning.
    ClickButton(130, 57, {34, 26});
    EXPECT_TRUE(Shows(QuadrantFrame(1))) << "step forward";
    ClickButton(130, 57, {34, 26});
    EXPECT_TRUE(Shows(QuadrantFrame(2))) << "step forward";
    ClickButton(51, 57, {34, 26});
    EXPECT_TRUE(Shows(QuadrantFrame(1))) << "step back";
    ClickButton(171, 55, {30, 22});
    EXPECT_TRUE(Shows(QuadrantFrame(kClipFrames - 1))) << "end";
    ClickButton(16, 55, {30, 22});
    EXPECT_TRUE(Shows(QuadrantFrame(0))) << "beginning";

    // The wheel towards the user over the top-left quadrant fills the picture
    // with its red.
    const QRect image = ImageRect();
    const QRect window = x.WindowGeometry(m_frame);
    x.Xdotool({QStringLiteral("mousemove"), QString::number(window.x() + image.left() + 4),
        QString::number(window.y() + image.top() + 4)});
    for (int i = 0; i < 15; ++i)
        x.Xdotool({QStringLiteral("click"), QStringLiteral("5")});
    QImage red(kClipWidth, kClipHeight, QImage::Format_RGB32);
    red.fill(QuadrantColour(0));
    EXPECT_TRUE(Shows(red)) << "zoomed into the red quadrant";

    // "Zoom out" from the context menu shows the whole frame again.
    Click(image.center(), QStringLiteral("3"));
    QThread::msleep(500);
    x.Xdotool({QStringLiteral("key"), QStringLiteral("z")});
    EXPECT_TRUE(Shows(QuadrantFrame(0))) << "zoomed out";

    // "Copy to clipboard": another X client reads the frame back upright.
    Click(image.center(), QStringLiteral("3"));
    QThread::msleep(500);
    x.Xdotool({QStringLiteral("key"), QStringLiteral("c")});
    double copied = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::optional<QByteArray> png = x.Run(QStringLiteral("xclip"),
                {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"),
                    QStringLiteral("image/png"), QStringLiteral("-o")});
            copied = png ? Psnr(QImage::fromData(*png), QuadrantFrame(0)) : 0;
            return copied >= 35;
        },
        15000, 300))
        << "clipboard PSNR " << copied;

    // Full screen fills the main window with the viewer, which then maximises.
    const QSize before = x.WindowGeometry(m_frame).size();
    Click(image.center());
    x.Xdotool({QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"),
        QStringLiteral("--delay"), QStringLiteral("80"), QStringLiteral("1")});
    EXPECT_TRUE(
        WaitUntil([&] { return x.WindowGeometry(m_frame).width() > before.width(); }, 15000, 200))
        << "not maximised";
    SendKeys(x, m_frame, {QStringLiteral("Escape")});
    EXPECT_TRUE(WaitUntil([&] { return x.WindowGeometry(m_frame).size() == before; }, 15000, 200))
        << "not restored";
    EXPECT_TRUE(Shows(QuadrantFrame(0))) << "back in its pane";

    // The close button (top right of the viewer) closes it and keeps the
    // volume.
    const QRect viewer = ViewerRect();
    Click(QPoint(viewer.right() + 1 - 22 + 9, viewer.top() + 4 + 8));
    EXPECT_TRUE(WaitUntil(
        [&] {
            const QImage area = Grab().copy(ImageRect());
            return Psnr(area, QuadrantFrame(0)) < 15;
        },
        15000, 300))
        << "the viewer did not close";
    Screenshot(x, QStringLiteral("ClipViewerClosed"));
    const ProgramResult result = Terminate(20000);
    EXPECT_EQ(result.exitCode, 0) << result.errorOutput.toStdString();
    EXPECT_EQ(
        GetRegDword(kRegistryRoot, QStringLiteral("clips"), QStringLiteral("volume"), 99), 0u);
}

// "Trim/export..." from the context menu on a freshly opened clip (the marks
// span it): OK with the stored choices (AVI, replace the clip) copies the
// clip's frames into an AVI that takes the clip's place in the viewer.
TEST_F(ProgramClipViewerIntegration, TrimExportReplacesTheClipWithAnAvi)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    XvfbSession x;
    ASSERT_TRUE(StartDesktop(x));
    SetRegDword(kRegistryRoot, QStringLiteral("clips"), QStringLiteral("autoplay"), 0);
    const QString clip = m_root.file(QStringLiteral("New/clip.zkd"));
    ASSERT_TRUE(WriteZkdClip(clip, kClipFrames));
    m_frame = StartOnDesktop(x, {clip});
    ASSERT_FALSE(m_frame.isEmpty()) << "no main window";
    EXPECT_TRUE(Shows(QuadrantFrame(0), 30000)) << "frame 0";

    Click(ImageRect().center(), QStringLiteral("3"));
    QThread::msleep(500);
    x.Xdotool({QStringLiteral("key"), QStringLiteral("t")});
    QThread::msleep(1500);
    Screenshot(x, QStringLiteral("TrimExportDialog"));
    x.Xdotool({QStringLiteral("key"), QStringLiteral("Return")});

    const QString avi = m_root.file(QStringLiteral("New/clip.avi"));
    EXPECT_TRUE(WaitUntil([&] { return QFile::exists(avi) && !QFile::exists(clip); }, 30000, 200))
        << "the export did not replace the clip";
    EXPECT_TRUE(Shows(QuadrantFrame(0), 30000)) << "the AVI in the viewer";
    const QByteArray probe = RunFfprobe({QStringLiteral("-v"), QStringLiteral("error"),
        QStringLiteral("-select_streams"), QStringLiteral("v:0"), QStringLiteral("-count_packets"),
        QStringLiteral("-show_entries"), QStringLiteral("stream=nb_read_packets"),
        QStringLiteral("-of"), QStringLiteral("csv=p=0"), avi});
    EXPECT_EQ(probe.trimmed().toInt(), kClipFrames);
    EXPECT_EQ(GetRegDword(kRegistryRoot, QStringLiteral("Defaults"), QStringLiteral("TrimFormat"), 7), 0u);
    const ProgramResult result = Terminate(20000);
    EXPECT_EQ(result.exitCode, 0) << result.errorOutput.toStdString();
}

// "autoplay" (the default) plays the clip when it opens; with "loop" 0 it
// stops on the last frame; the play button plays it again from the start.
// 38 frames: the last one's white block stands where no other's does.
constexpr int kLongFrames = (kClipWidth - 16) / 8;

void ProgramClipViewerIntegration::PlaysToTheEndAndAgain(
    XvfbSession& x, const QString& clip, const QString& shot)
{
    m_frame = StartOnDesktop(x, {clip});
    ASSERT_FALSE(m_frame.isEmpty()) << "no main window";
    const QImage last = QuadrantFrame(kLongFrames - 1);
    EXPECT_TRUE(Shows(last, 40000)) << "played to the end";
    Screenshot(x, shot);
    // Stopped there: it stays.
    QThread::msleep(1000);
    EXPECT_TRUE(Shows(last, 1000)) << "stays on the last frame";

    // The play button plays from the start again: other frames show, then
    // the last one again.
    ClickButton(89, 65, {36, 36});
    EXPECT_TRUE(WaitUntil([&] { return Psnr(Grab().copy(ImageRect()), last) < 30; }, 15000, 100))
        << "did not play again";
    EXPECT_TRUE(Shows(last, 40000)) << "played to the end again";
    const ProgramResult result = Terminate(20000);
    EXPECT_EQ(result.exitCode, 0) << result.errorOutput.toStdString();
}

// A zkd clip of our writer plays on the stream player.
TEST_F(ProgramClipViewerIntegration, PlaysByItselfStopsAtTheEndAndPlaysAgain)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    XvfbSession x;
    ASSERT_TRUE(StartDesktop(x));
    SetRegDword(kRegistryRoot, QStringLiteral("clips"), QStringLiteral("loop"), 0);
    const QString clip = m_root.file(QStringLiteral("New/long.zkd"));
    ASSERT_TRUE(WriteZkdClip(clip, kLongFrames));
    PlaysToTheEndAndAgain(x, clip, QStringLiteral("ClipViewerPlayedToTheEnd"));
}

// An MP4 made by ffmpeg plays at normal speed through the playback window.
TEST_F(ProgramClipViewerIntegration, PlaysAnMp4ThroughThePlaybackWindow)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    XvfbSession x;
    ASSERT_TRUE(StartDesktop(x));
    SetRegDword(kRegistryRoot, QStringLiteral("clips"), QStringLiteral("loop"), 0);
    const QString clip = m_root.file(QStringLiteral("New/movie.mp4"));
    ASSERT_TRUE(WriteFfmpegClip(
        clip, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-crf", "12"}, kLongFrames));
    PlaysToTheEndAndAgain(x, clip, QStringLiteral("ClipViewerPlayedAnMp4"));
}

// The picture number the camera stamped into the top row of the picture the
// viewer shows (its 640 x 480 pictures are shown at half size); -1 when the
// picture is not red above blue, as the camera sends it.
int ShownStamp(const QImage& shown)
{
    const int half = shown.height() / 2;
    const ColourShare red = FindColour(shown.copy(0, 0, shown.width(), half), qRgb(255, 0, 0));
    const ColourShare blue = FindColour(shown.copy(0, half, shown.width(), half), qRgb(0, 0, 255));
    if (red.share < 0.6 || blue.share < 0.8)
        return -1;
    const QImage grey = shown.scaled(640, 480).convertToFormat(QImage::Format_Grayscale8);
    std::vector<uint8_t> rows(size_t(640) * 32);
    for (int y = 0; y < 32; ++y)
        std::memcpy(rows.data() + size_t(y) * 640, grey.constScanLine(y), 640);
    return StampOf(rows.data(), 640);
}

// A 10 fps camera whose picture is red above blue, each picture's number
// stamped in its top row, records a clip; in the next run the clip opens from
// the clips pane with a double-click, as a user opens it. It plays upright;
// with playback paused a click at 60 % of the seek slider shows the picture
// there, play goes on from it, and a click while playing plays on from the
// place clicked.
TEST_F(ProgramClipViewerIntegration, PlaysARecordedClipUprightAndSeeksWithTheSlider)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    XvfbSession x;
    ASSERT_TRUE(StartDesktop(x));
    MjpegCameraOptions options;
    options.size = QSize(640, 480);
    options.pattern = QStringLiteral("red-over-blue");
    options.extra = {QStringLiteral("--stamp")};
    PeerProcess* camera = StartMjpegCamera(options);
    ASSERT_TRUE(camera);
    AddNetworkCamera(QStringLiteral("cam"), camera->port(), 10);
    RecordContinuously(QStringLiteral("cam"));
    const QDir folder(m_root.file(QStringLiteral("New")));
    const auto recorded = [&] { return folder.entryList({QStringLiteral("*.zkd")}, QDir::Files); };
    Start();
    ASSERT_TRUE(WaitUntil([&] { return !recorded().isEmpty(); }, 40000)) << "no clip";
    QThread::msleep(10000);
    ProgramResult end = Terminate(20000);
    ASSERT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    ASSERT_EQ(recorded().size(), 1);
    const std::vector<int> stamps = CheckedStamps(folder.filePath(recorded().value(0)));
    ASSERT_GE(stamps.size(), 80u);
    const int first = stamps.front();
    const double span = stamps.back() - first;
    const auto at = [&](double share) { return first + share * span; };

    // The next run records on a trigger only, which never comes.
    SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\cam\\Clips"), QStringLiteral("movietype"), 2);
    m_frame = StartOnDesktop(x);
    ASSERT_FALSE(m_frame.isEmpty()) << "no main window";
    const QRect window = ClientArea(x, m_frame);
    const QRect viewer = ViewerRect();
    const QRect pane(window.x() + viewer.right() + 1, window.y() + viewer.top(),
        window.width() - viewer.right() - 1, viewer.height());
    QRect thumbnail;
    ASSERT_TRUE(WaitUntil(
        [&] {
            thumbnail = RedOverBlueIn(x.Grab(), pane);
            return thumbnail.width() > 30 && thumbnail.height() > 20;
        },
        40000, 500))
        << "no thumbnail of the clip in the pane";
    x.Xdotool({QStringLiteral("mousemove"), QString::number(thumbnail.center().x()),
        QString::number(thumbnail.center().y())});
    QThread::msleep(200);
    x.Xdotool({QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"),
        QStringLiteral("--delay"), QStringLiteral("80"), QStringLiteral("1")});

    // It plays by itself: pictures one after the other, each upright.
    int stamp = -1;
    const auto shown = [&] { return stamp = ShownStamp(Grab().copy(ImageRect())); };
    ASSERT_TRUE(WaitUntil([&] { return shown() >= 0; }, 30000, 100)) << "no upright picture";
    Screenshot(x, QStringLiteral("ClipViewerPlayingARecording"));
    std::vector<int> played;
    for (int i = 0; i < 8; ++i) {
        const QImage picture = Grab().copy(ImageRect());
        stamp = ShownStamp(picture);
        EXPECT_GE(stamp, 0) << "picture " << i << " not upright";
        if (stamp < 0)
            picture.save(BuildPath(QStringLiteral("test-output/ClipViewerNotUpright.png")));
        played.push_back(stamp);
        QThread::msleep(250);
    }
    EXPECT_NE(played.front(), played.back()) << "not playing";

    // Paused and back at the beginning, a click at 60 % of the seek slider
    // shows the picture there.
    const QRect slider(viewer.left() + 5, viewer.bottom() + 1 - 102, viewer.width() - 10, 13);
    const auto clickSlider = [&](double share) {
        Click(QPoint(slider.left() + 7 + int(share * (slider.width() - 14)), slider.center().y()));
    };
    ClickButton(89, 65, {36, 36});
    QThread::msleep(500);
    ClickButton(16, 55, {30, 22});
    EXPECT_TRUE(WaitUntil([&] { return std::abs(shown() - first) <= 2; }, 15000, 200))
        << "shows " << stamp << " at the beginning, not " << first;
    clickSlider(0.6);
    EXPECT_TRUE(WaitUntil([&] { return std::abs(shown() - at(0.6)) <= span * 0.1; }, 15000, 200))
        << "shows " << stamp << ", 60 % is " << at(0.6);
    Screenshot(x, QStringLiteral("ClipViewerSeekedTo60"));
    const int sought = stamp;
    QThread::msleep(1000);
    EXPECT_EQ(shown(), sought) << "paused, yet it moved";

    // Play goes on from there.
    ClickButton(89, 65, {36, 36});
    EXPECT_TRUE(WaitUntil([&] { return shown() > sought; }, 10000, 100))
        << "shows " << stamp << " after " << sought;
    EXPECT_LE(stamp, sought + 30) << "not from where it was sought";

    // A click at 30 % while playing plays on from there.
    clickSlider(0.3);
    EXPECT_TRUE(WaitUntil([&] { return std::abs(shown() - at(0.3)) <= span * 0.1; }, 10000, 100))
        << "shows " << stamp << ", 30 % is " << at(0.3);
    const int replayed = stamp;
    EXPECT_TRUE(WaitUntil([&] { return shown() > replayed; }, 10000, 100))
        << "stopped at " << replayed;
    Screenshot(x, QStringLiteral("ClipViewerPlaysOnFrom30"));
    end = Terminate(20000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}


// A camera that sends fewer pictures a second than the 30 its settings name
// records in each format the program writes; the clip then opens in the
// viewer. Its first picture is whole, the slider spans the whole clip, End
// and Home reach the last and first picture, and playback reaches the end.
struct RecordedCase {
    const char* name;
    uint32_t movieFormat; // the Record page's format: 0 AVI, 1 zkd, 2 WMV
    const char* extension;
    int rate; // pictures a second the camera sends
};

void PrintTo(const RecordedCase& c, std::ostream* out)
{
    *out << c.name;
}

class RecordedClipViewingIntegration : public ProgramClipViewerIntegration,
                            public testing::WithParamInterface<RecordedCase> {
protected:
    // The stamps of the clip's pictures, in order.
    std::vector<int> ClipStamps(const QString& path) const
    {
        if (path.endsWith(QStringLiteral(".zkd")))
            return CheckedStamps(path);
        const QByteArray grey = RunTool(QStringLiteral("ffmpeg"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path,
                QStringLiteral("-fps_mode"), QStringLiteral("passthrough"), QStringLiteral("-vf"),
                QStringLiteral("crop=640:32:0:0"), QStringLiteral("-f"), QStringLiteral("rawvideo"),
                QStringLiteral("-pix_fmt"), QStringLiteral("gray"), QStringLiteral("-")});
        std::vector<int> stamps;
        constexpr qsizetype kRows = qsizetype(640) * 32;
        for (qsizetype at = 0; at + kRows <= grey.size(); at += kRows)
            stamps.push_back(StampOf(reinterpret_cast<const uint8_t*>(grey.constData() + at), 640));
        return stamps;
    }
    // ffprobe's view of the clip's video: its duration and its key frames'
    // times in seconds.
    double ProbedDuration(const QString& path) const
    {
        return RunTool(QStringLiteral("ffprobe"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                QStringLiteral("format=duration"), QStringLiteral("-of"),
                QStringLiteral("csv=p=0"), path})
            .trimmed()
            .toDouble();
    }
    // The times of the clip's pictures, or of its key frames only.
    std::vector<double> PictureTimes(const QString& path, bool keysOnly) const
    {
        const QByteArray lines = RunTool(QStringLiteral("ffprobe"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                QStringLiteral("v:0"), QStringLiteral("-show_entries"),
                QStringLiteral("packet=pts_time,dts_time,flags"), QStringLiteral("-of"),
                QStringLiteral("csv=p=0"), path});
        // pts, dts and flags; an AVI's packets have no pts.
        std::vector<double> times;
        for (const QByteArray& line : lines.split('\n')) {
            const QList<QByteArray> fields = line.trimmed().split(',');
            if (fields.size() >= 3 && (!keysOnly || fields[2].startsWith('K')))
                times.push_back((fields[0] == "N/A" ? fields[1] : fields[0]).toDouble());
        }
        return times;
    }
    // When the camera sent each stamped picture (its --sent-log), seconds.
    std::map<int, double> SentTimes(const QString& sentLog) const
    {
        QFile file(sentLog);
        std::map<int, double> times;
        if (!file.open(QIODevice::ReadOnly))
            return times;
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() == 2)
                times.emplace(fields[0].toInt() & 0xFFFF, fields[1].toDouble());
        }
        return times;
    }
    // The stamp of the picture the viewer shows (-1: not the camera's
    // picture, as a grey or half-drawn one).
    int Shown() { return ShownStamp(Grab().copy(ImageRect())); }
    // Waits until the viewer shows a stamp within `slack` of `stamp`.
    testing::AssertionResult ShowsStamp(int stamp, int slack, int timeoutMs = 15000)
    {
        int seen = -1;
        if (WaitUntil([&] { return std::abs((seen = Shown()) - stamp) <= slack; }, timeoutMs, 100))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "shows " << seen << ", not " << stamp;
    }
    void PressKey(const QString& key)
    {
        SendKeys(*m_x, m_frame, {key});
    }
};

TEST_P(RecordedClipViewingIntegration, PlaysWholeFromItsFirstPictureToItsLast)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    const RecordedCase& c = GetParam();
    XvfbSession x;
    ASSERT_TRUE(StartDesktop(x));
    MjpegCameraOptions options;
    options.size = QSize(640, 480);
    options.rate = c.rate;
    options.pattern = QStringLiteral("red-over-blue");
    const QString sentLog = m_root.file(QStringLiteral("sent.log"));
    options.extra = {QStringLiteral("--stamp"), QStringLiteral("--sent-log"), sentLog};
    PeerProcess* camera = StartMjpegCamera(options);
    ASSERT_TRUE(camera);
    // The camera's stored rate stays at the dialogs' 30 a second.
    AddNetworkCamera(QStringLiteral("cam"), camera->port(), 30);
    RecordContinuously(QStringLiteral("cam"));
    const QString clips = QStringLiteral("Cameras\\cam\\Clips");
    SetRegDword(kRegistryRoot, clips, QStringLiteral("movieformat"), c.movieFormat);
    // A key frame every 2 s, as the Windows Media format dialog sets it.
    SetRegDword(kRegistryRoot, clips, QStringLiteral("wm_keyframes"), 2);
    const QDir folder(m_root.file(QStringLiteral("New")));
    const QString pattern = QStringLiteral("*.") + QLatin1String(c.extension);
    const auto recorded = [&] { return folder.entryList({pattern}, QDir::Files); };
    Start();
    ASSERT_TRUE(WaitUntil([&] { return !recorded().isEmpty(); }, 40000)) << "no clip";
    QThread::msleep(9000);
    ProgramResult end = Terminate(20000);
    ASSERT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    // The encoder's rate control reports a lasting problem once, if at all.
    EXPECT_LE(end.errorOutput.count(QStringLiteral("rc buffer underflow")), 1);
    ASSERT_EQ(recorded().size(), 1);
    const QString clip = folder.filePath(recorded().value(0));
    const std::vector<int> stamps = ClipStamps(clip);
    ASSERT_GE(stamps.size(), size_t(c.rate * 5));
    const int first = stamps.front();
    const int last = stamps.back();
    const std::map<int, double> sent = SentTimes(sentLog);
    ASSERT_TRUE(sent.count(first) && sent.count(last)) << "pictures not in the camera's log";
    // The time recorded: from the first picture to the end of the last.
    const double seconds = sent.at(last) - sent.at(first) + 1.0 / c.rate;
    if (c.movieFormat != 1) {
        // Other players read the clip's length right: its end lies a tick
        // of its own rate past its last picture (an AVI's empty chunks count
        // as time), and the clip lasts about as long as the camera took to
        // send its pictures (a time base read wrong is 3 times off; the
        // duration case below holds a clip to 2 % of it).
        const std::vector<double> times = PictureTimes(clip, false);
        ASSERT_EQ(times.size(), stamps.size());
        const double duration = ProbedDuration(clip);
        EXPECT_NEAR(duration, times.back() - times.front() + 1.0 / 30, 0.02 * duration);
        EXPECT_NEAR(duration, seconds, 0.2 * seconds) << "sent in " << seconds << " s";
    }
    if (c.movieFormat == 2) {
        // A key frame every 2 s: the first picture 2 s or more after the
        // one before (pictures the camera sent late leave a longer gap).
        const std::vector<double> keys = PictureTimes(clip, true);
        const std::vector<double> all = PictureTimes(clip, false);
        ASSERT_GE(keys.size(), 3u);
        for (size_t i = 1; i < keys.size(); ++i) {
            const auto key = std::lower_bound(all.begin(), all.end(), keys[i] - 1e-6);
            ASSERT_NE(key, all.begin());
            EXPECT_GE(keys[i] - keys[i - 1], 2.0 - 1.0 / 30 - 1e-6) << "key frame " << i;
            EXPECT_LT(*(key - 1) - keys[i - 1], 2.0 - 1e-6)
                << "key frame " << i << " at " << keys[i] << " after a picture at " << *(key - 1);
        }
    }

    // The next run records on a trigger only, which never comes; the clip
    // opens paused on its first picture and plays once.
    SetRegDword(kRegistryRoot, clips, QStringLiteral("movietype"), 2);
    SetRegDword(kRegistryRoot, QStringLiteral("clips"), QStringLiteral("autoplay"), 0);
    SetRegDword(kRegistryRoot, QStringLiteral("clips"), QStringLiteral("loop"), 0);
    m_frame = StartOnDesktop(x, {clip});
    ASSERT_FALSE(m_frame.isEmpty()) << "no main window";
    EXPECT_TRUE(ShowsStamp(first, 0, 30000)) << "the first picture";
    Screenshot(x, QStringLiteral("RecordedClip_%1_First").arg(QLatin1String(c.name)));

    // The slider spans the clip: 95 % of it is near its end.
    const QRect viewer = ViewerRect();
    const QRect slider(viewer.left() + 5, viewer.bottom() + 1 - 102, viewer.width() - 10, 13);
    Click(QPoint(slider.left() + 7 + int(0.95 * (slider.width() - 14)), slider.center().y()));
    EXPECT_TRUE(ShowsStamp(first + int(0.95 * (last - first)), std::max(2, (last - first) / 10)))
        << "95 % of the slider";

    // Home and End, with the keyboard focus where a click on the picture
    // leaves it.
    Click(ImageRect().center());
    PressKey(QStringLiteral("Home"));
    EXPECT_TRUE(ShowsStamp(first, 0)) << "Home";
    PressKey(QStringLiteral("End"));
    EXPECT_TRUE(ShowsStamp(last, 0)) << "End";
    PressKey(QStringLiteral("Home"));
    EXPECT_TRUE(ShowsStamp(first, 0)) << "Home again";

    // Played from the start it reaches the last picture and stays there.
    ClickButton(89, 65, {36, 36});
    EXPECT_TRUE(WaitUntil([&] { return Shown() > first; }, 10000, 100)) << "does not play";
    EXPECT_TRUE(ShowsStamp(last, 0, int(seconds * 1000) + 20000)) << "played to the end";
    Screenshot(x, QStringLiteral("RecordedClip_%1_Last").arg(QLatin1String(c.name)));
    QThread::msleep(1000);
    EXPECT_EQ(Shown(), last) << "moved on after the end";

    // Home while playing plays on from the first picture.
    ClickButton(89, 65, {36, 36});
    EXPECT_TRUE(WaitUntil([&] { return Shown() >= 0 && Shown() < last; }, 10000, 100))
        << "does not play again";
    EXPECT_TRUE(WaitUntil([&] { return Shown() > first + c.rate; }, 20000, 100));
    const int pressedAt = Shown();
    PressKey(QStringLiteral("Home"));
    std::vector<int> seen;
    EXPECT_TRUE(WaitUntil(
        [&] {
            seen.push_back(Shown());
            return std::abs(seen.back() - first) <= c.rate;
        },
        15000, 100))
        << "Home while playing at " << pressedAt << ": shows " << testing::PrintToString(seen)
        << ", not " << first;
    const int restarted = Shown();
    EXPECT_TRUE(WaitUntil([&] { return Shown() > restarted; }, 10000, 100)) << "stopped after Home";
    end = Terminate(20000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

// A camera added as a user adds one (`zkconfig camera add`, the frame
// interval the dialogs store, 30 a second) that sends 10 pictures a second
// records AVI and WMV clips that other players find as long as the recording
// was: from the first picture's sending to the last one's, and a tick of the
// file's own rate for the last.
class RecordedDurationIntegration : public RecordedClipViewingIntegration { };

TEST_P(RecordedDurationIntegration, OtherPlayersReadTheTimeRecorded)
{
    const RecordedCase& c = GetParam();
    MjpegCameraOptions options;
    options.size = QSize(640, 480);
    options.rate = c.rate;
    options.pattern = QStringLiteral("red-over-blue");
    const QString sentLog = m_root.file(QStringLiteral("sent.log"));
    options.extra = {QStringLiteral("--stamp"), QStringLiteral("--sent-log"), sentLog};
    PeerProcess* camera = StartMjpegCamera(options);
    ASSERT_TRUE(camera);
    const QString clips = QStringLiteral("Cameras\\cam\\Clips");
    for (const QStringList& args : {
             QStringList {QStringLiteral("camera"), QStringLiteral("add"), QStringLiteral("cam"),
                 QStringLiteral("--url"),
                 QStringLiteral("http://127.0.0.1:%1/video.mjpg").arg(camera->port())},
             // The frame interval the camera dialogs store.
             QStringList {QStringLiteral("set"), QStringLiteral("Cameras\\cam"),
                 QStringLiteral("interval"), QStringLiteral("--dword"), QStringLiteral("333333")},
             QStringList {QStringLiteral("set"), QStringLiteral("Options"),
                 QStringLiteral("gogreen"), QStringLiteral("--dword"), QStringLiteral("0")},
             QStringList {QStringLiteral("set"), clips, QStringLiteral("movietype"),
                 QStringLiteral("--dword"), QStringLiteral("1")},
             QStringList {QStringLiteral("set"), clips, QStringLiteral("movieformat"),
                 QStringLiteral("--dword"), QString::number(c.movieFormat)},
         }) {
        const CommandRun run = Zkconfig(args);
        ASSERT_EQ(run.exitCode, 0)
            << args.join(u' ').toStdString() << ": " << run.errors.toStdString();
    }
    const QDir folder(m_root.file(QStringLiteral("New")));
    const QString pattern = QStringLiteral("*.") + QLatin1String(c.extension);
    const auto recorded = [&] { return folder.entryList({pattern}, QDir::Files); };
    Start();
    ASSERT_TRUE(WaitUntil([&] { return !recorded().isEmpty(); }, 40000)) << "no clip";
    QThread::msleep(12000);
    const ProgramResult end = Terminate(20000);
    ASSERT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    ASSERT_EQ(recorded().size(), 1);
    const QString clip = folder.filePath(recorded().value(0));
    const std::vector<int> stamps = ClipStamps(clip);
    ASSERT_GE(stamps.size(), size_t(c.rate * 8));
    const std::map<int, double> sent = SentTimes(sentLog);
    ASSERT_TRUE(sent.count(stamps.front()) && sent.count(stamps.back()))
        << "pictures not in the camera's log";
    const double seconds = sent.at(stamps.back()) - sent.at(stamps.front()) + 1.0 / 30;
    const double duration = ProbedDuration(clip);
    const std::vector<double> times = PictureTimes(clip, false);
    ASSERT_EQ(times.size(), stamps.size());
    std::printf("%s: ffprobe's duration %.3f s, recorded %.3f s (%+.2f %%); the first second's "
                "pictures span %.3f s of the clip\n",
        c.name, duration, seconds, (duration - seconds) / seconds * 100,
        times[size_t(c.rate)] - times.front());
    EXPECT_NEAR(duration, seconds, 0.02 * seconds)
        << stamps.size() << " pictures sent in " << seconds << " s";
    // Its start plays at the pace it was sent too (a clip whose first
    // pictures were stamped closer together ran through them three times
    // too fast).
    ASSERT_TRUE(sent.count(stamps[size_t(c.rate)]));
    const double start = sent.at(stamps[size_t(c.rate)]) - sent.at(stamps.front());
    EXPECT_NEAR(times[size_t(c.rate)] - times.front(), start, 0.1) << "sent in " << start << " s";
}

INSTANTIATE_TEST_SUITE_P(Formats, RecordedDurationIntegration,
    testing::Values(
        RecordedCase {"avi_10fps", 0, "avi", 10}, RecordedCase {"wmv_10fps", 2, "wmv", 10}),
    [](const auto& info) { return std::string(info.param.name); });

// A clip still being recorded in each format, opened from the clips pane:
// the slider follows its growth (a click lands where the clip now is), and a
// pause keeps the picture that was playing.
struct GrowingCase {
    const char* name;
    uint32_t movieFormat; // the Record page's format: 0 AVI, 1 zkd, 2 WMV
    const char* extension;
};

void PrintTo(const GrowingCase& c, std::ostream* out)
{
    *out << c.name;
}

class GrowingClipViewingIntegration : public ProgramClipViewerIntegration,
                                      public testing::WithParamInterface<GrowingCase> { };

TEST_P(GrowingClipViewingIntegration, FollowsAClipStillBeingRecorded)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    const GrowingCase& c = GetParam();
    XvfbSession x;
    ASSERT_TRUE(StartDesktop(x));
    MjpegCameraOptions options;
    options.size = QSize(640, 480);
    options.pattern = QStringLiteral("red-over-blue");
    const QString sentLog = m_root.file(QStringLiteral("sent.log"));
    options.extra = {QStringLiteral("--stamp"), QStringLiteral("--sent-log"), sentLog};
    PeerProcess* camera = StartMjpegCamera(options);
    ASSERT_TRUE(camera);
    AddNetworkCamera(QStringLiteral("cam"), camera->port(), 10);
    RecordContinuously(QStringLiteral("cam"));
    SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\cam\\Clips"), QStringLiteral("movieformat"),
        c.movieFormat);
    SetRegDword(kRegistryRoot, QStringLiteral("clips"), QStringLiteral("autoplay"), 0);
    SetRegDword(kRegistryRoot, QStringLiteral("clips"), QStringLiteral("loop"), 0);
    const QDir folder(m_root.file(QStringLiteral("New")));
    m_frame = StartOnDesktop(x);
    ASSERT_FALSE(m_frame.isEmpty()) << "no main window";
    const QString pattern = QStringLiteral("*.") + QLatin1String(c.extension);
    ASSERT_TRUE(WaitUntil([&] { return !folder.entryList({pattern}).isEmpty(); }, 40000))
        << "no clip";
    QThread::msleep(5000);
    // The newest clip heads the pane's list.
    const QRect window = ClientArea(x, m_frame);
    const QRect viewer = ViewerRect();
    const QPoint entry(window.x() + viewer.right() + 1 + (window.width() - viewer.right() - 1) / 2,
        window.y() + viewer.top() + 60 + 12);
    x.Xdotool({QStringLiteral("mousemove"), QString::number(entry.x()),
        QString::number(entry.y())});
    QThread::msleep(200);
    x.Xdotool({QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"),
        QStringLiteral("--delay"), QStringLiteral("80"), QStringLiteral("1")});
    const auto shown = [&] { return ShownStamp(Grab().copy(ImageRect())); };
    if (!WaitUntil([&] { return shown() >= 0; }, 30000, 100)) {
        Screenshot(x, QStringLiteral("ClipViewerGrowingClipNotOpen_%1").arg(QLatin1String(c.name)));
        FAIL() << "the clip did not open";
    }
    Screenshot(x, QStringLiteral("ClipViewerGrowingClip_%1").arg(QLatin1String(c.name)));
    const int first = shown();
    const auto latestSent = [&] {
        QFile file(sentLog);
        if (!file.open(QIODevice::ReadOnly))
            return -1;
        const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
        return lines.last().split(' ').value(0).toInt() & 0xFFFF;
    };

    // Seconds later the clip is longer: 90 % of the slider lies at 90 % of
    // what was recorded by now.
    QThread::msleep(5000);
    const QRect slider(viewer.left() + 5, viewer.bottom() + 1 - 102, viewer.width() - 10, 13);
    const int latest = latestSent();
    Click(QPoint(slider.left() + 7 + int(0.9 * (slider.width() - 14)), slider.center().y()));
    const double expected = first + 0.9 * (latest - first);
    int stamp = -1;
    EXPECT_TRUE(WaitUntil(
        [&] { return std::abs((stamp = shown()) - expected) <= 0.1 * (latest - first); }, 15000,
        200))
        << "shows " << stamp << ", 90 % of " << first << ".." << latest << " is " << expected;

    // Played from a third of the way a while, then paused: the picture
    // playing stays.
    Click(QPoint(slider.left() + 7 + int(0.3 * (slider.width() - 14)), slider.center().y()));
    QThread::msleep(1000);
    const int from = shown();
    ClickButton(89, 65, {36, 36});
    ASSERT_TRUE(WaitUntil([&] { return shown() > from; }, 10000, 100)) << "does not play";
    QThread::msleep(2000);
    const int playing = shown();
    ClickButton(89, 65, {36, 36});
    QThread::msleep(1500);
    const int paused = shown();
    const QString seen = QStringLiteral("clip from %1, %2 recorded at the click, played from %3")
                             .arg(first)
                             .arg(latest)
                             .arg(from);
    EXPECT_GE(paused, playing) << "the pause went back; " << seen.toStdString();
    // Playback goes on while the click comes, and a screenshot takes its
    // time on a busy machine.
    EXPECT_LE(paused, playing + 30) << "the pause went ahead; " << seen.toStdString();
    QThread::msleep(1000);
    EXPECT_EQ(shown(), paused) << "paused, yet it moved";
    const ProgramResult end = Terminate(20000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Formats, RecordedClipViewingIntegration,
    testing::Values(RecordedCase {"zkd_5fps", 1, "zkd", 5}, RecordedCase {"zkd_10fps", 1, "zkd", 10},
        RecordedCase {"zkd_25fps", 1, "zkd", 25}, RecordedCase {"avi_5fps", 0, "avi", 5},
        RecordedCase {"avi_10fps", 0, "avi", 10}, RecordedCase {"avi_25fps", 0, "avi", 25},
        RecordedCase {"wmv_5fps", 2, "wmv", 5}, RecordedCase {"wmv_10fps", 2, "wmv", 10},
        RecordedCase {"wmv_25fps", 2, "wmv", 25}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Formats, GrowingClipViewingIntegration,
    testing::Values(GrowingCase {"zkd", 1, "zkd"}, GrowingCase {"avi", 0, "avi"},
        GrowingCase {"wmv", 2, "wmv"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace zk::test::clip_viewer_cases
