// The real program opening a zkd clip of our writer in its viewer on a
// desktop (Xvfb + openbox), driven with xdotool and checked by the pixels of
// its window: the first frame, the transport buttons, the wheel zoom, "Zoom
// out" and "Copy to clipboard" from the context menu (read back by xclip),
// full screen, and the close button that keeps the volume; a clip that
// plays by itself when it opens, stops at its end and plays again from the
// play button; and a clip the program recorded, opened from the clips pane,
// that plays upright and seeks with the slider.
#include "app/RegistryHelpers.h"
#include "tests/peers/XvfbSession.h"
#include "tests/program/ProgramHarness.h"
#include "tests/recording/CodecTestSupport.h"
#include "tests/support/RecordedClip.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"
#include "tests/ui/viewer/ClipViewerTestSupport.h"

#include <QDir>
#include <QImage>
#include <QThread>

#include <cmath>
#include <cstring>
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

} // namespace
} // namespace zk::test::clip_viewer_cases
