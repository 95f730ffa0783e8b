// The clip viewer window offscreen: clips of every type against ffmpeg's
// decode, steps, zoom and pan with real mouse events, trim marks, the
// context menu's states, snapshot, clipboard, print, the replace steps of
// trim/export with a fake dialog, and dropped files.
#include "ui/ClipViewerWnd.h"

#include "app/RegistryHelpers.h"
#include "platform/media/JpegDecoder.h"
#include "platform/paths/ClipAttributes.h"
#include "platform/paths/FileOps.h"
#include "recording/WmProfile.h"
#include "res/menus/MenuTables.h"
#include "tests/recording/CodecTestSupport.h"
#include "tests/recording/MovieFileTestSupport.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestLoops.h"
#include "tests/support/WaitUntil.h"
#include "tests/ui/viewer/ClipViewerTestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QPrinter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zk::test {
namespace {

// A client whose image rectangle is exactly the clip's 320 x 240:
// the fit area is 420 x 240 at (5, 41), the picture centred at (55, 41).
constexpr QSize kClient(430, 390);
const QRect kImage(55, 41, 320, 240);

// Encodes the clips once for all tests and gives each test its own viewer. The viewer's services
// are replaced with recorders: added clips, messages, close requests and full-screen changes end
// up in the members below, where a test compares them with what it expects.
class ClipViewerGui : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new QTemporaryDir;
        ASSERT_TRUE(WriteZkdClip(Clip("zkd"), kClipFrames));
        // Ten frames instead of thirty, so that the replace test can tell this clip's bytes from
        // those of the clip it replaces.
        ASSERT_TRUE(WriteZkdClip(Clip("short.zkd"), 10));
        ASSERT_TRUE(WriteFfmpegClip(
            Clip("mp4"), {"-c:v", "libx264", "-g", "10", "-pix_fmt", "yuv420p", "-crf", "12"}));
        ASSERT_TRUE(WriteFfmpegClip(Clip("wmv"), {"-c:v", "wmv2", "-q:v", "2", "-f", "asf"}));
        ASSERT_TRUE(
            WriteFfmpegClip(Clip("avi"), {"-c:v", "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj420p"}));
        // At 15 frames a second: its frames are the index's, not its seconds
        // at 30 a second.
        ASSERT_TRUE(WriteFfmpegClip(
            Clip("slow.avi"), {"-r", "15", "-c:v", "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj420p"}));
        // A picture every third frame of a 30 fps time base (a 10 fps camera
        // recorded at the dialogs' 30): empty chunks between the pictures.
        ASSERT_TRUE(WriteFfmpegClip(Clip("gaps.avi"),
            {"-vf", "setpts=3*PTS", "-r", "30", "-fps_mode", "passthrough", "-c:v", "mjpeg", "-q:v",
                "2", "-pix_fmt", "yuvj420p"}));
        // One picture only; "-update 1" lets ffmpeg write it to a plain file name without a number
        // pattern.
        ASSERT_TRUE(WriteFfmpegClip(Clip("jpg"), {"-q:v", "2", "-update", "1"}, 1));
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    static QString Clip(const char* type)
    {
        // The argument is whatever follows "clip.", so "slow.avi" gives clip.slow.avi next to
        // clip.avi.
        return s_dir->filePath(QStringLiteral("clip.") + type);
    }

    void SetUp() override
    {
        m_viewer.Services().registryRoot = kRegistryRoot;
        m_viewer.Services().addClip = [this](const QString& p) {
            m_added << p;
            return true;
        };
        m_viewer.Services().message = [this](const QString& text) { m_messages << text; };
        m_viewer.Services().requestClose = [this] { ++m_closeRequests; };
        m_viewer.Services().fullScreenChanged = [this](bool full) { m_fullScreen.push_back(full); };
        m_viewer.resize(kClient);
        m_viewer.Create(nullptr);
        // kImage and the slider positions in the tests are worked out for this client size, so a
        // window that came out different would make them all meaningless.
        ASSERT_EQ(m_viewer.size(), kClient);
    }

    // The picture the window paints in its image rectangle.
    QImage Painted()
    {
        // Grabbing runs the window's own painting, so this checks scaling and placement too, where
        // Frame() gives just the picture held.
        return m_viewer.grab(m_viewer.ImageRect()).toImage().convertToFormat(QImage::Format_RGB32);
    }
    QPoint Global(QPoint local) const { return m_viewer.mapToGlobal(local); }

    static QTemporaryDir* s_dir;
    // Declared before the viewer and therefore destroyed after it, so the directory outlives a
    // viewer that still has a clip from it open.
    TempDataRoot m_root;
    CClipViewerWnd m_viewer;
    QStringList m_added;
    QStringList m_messages;
    int m_closeRequests = 0;
    std::vector<bool> m_fullScreen;
};

QTemporaryDir* ClipViewerGui::s_dir = nullptr;

// --- Opening by type, frames and steps ---

TEST_F(ClipViewerGui, EveryTypeShowsFfmpegsFrame)
{
    const struct {
        const char* type;
        int frames;
        int n; // the frame shown
        // Thirty frames last one second at 30 a second; the clip at 15 a second overrides this
        // with 2.
        int64_t seconds = 1;
    } cases[] = {
        {"mp4", 30, 7},
        {"wmv", 30, 7},
        {"avi", 30, 7},
        {"slow.avi", 30, 7, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const std::vector<QImage> reference = DecodedFrames(Clip(c.type));
        // The expected pictures are indexed by frame number below, which works only if ffmpeg
        // decodes exactly one picture for each frame.
        ASSERT_EQ(int(reference.size()), kClipFrames);
        ASSERT_EQ(m_viewer.OpenClip(Clip(c.type)), S_OK);
        EXPECT_TRUE(m_viewer.IsOpen(Clip(c.type).toUpper())); // without case
        EXPECT_EQ(m_viewer.FrameCount(), c.frames);
        EXPECT_EQ(m_viewer.Duration(), c.seconds);
        EXPECT_EQ(m_viewer.ImageRect(), kImage);
        EXPECT_EQ(m_viewer.TrimMarks()[0], 0u);
        // A mark holds its frame in the low bits and its kind in the high ones. The untouched end
        // mark is the frame count, 30, and not the last frame, 29.
        EXPECT_EQ(m_viewer.TrimMarks()[1], uint32_t(c.frames) | 0x20000000u);
        EXPECT_GE(Psnr(m_viewer.Frame(), reference[0]), 35);
        // The mp4 clip has key frames ten apart, so frame 7 normally comes out right only if
        // decoding starts at an earlier frame.
        ASSERT_EQ(m_viewer.ShowFrame(c.n), S_OK);
        EXPECT_GE(Psnr(m_viewer.Frame(), reference[size_t(c.n)]), 35);
        EXPECT_GE(Psnr(Painted(), reference[size_t(c.n)]), 35);
        // Steps wrap at both ends.
        const struct {
            void (CClipViewerWnd::*step)();
            int frame;
        } steps[] = {
            {&CClipViewerWnd::StepForward, c.n + 1},
            {&CClipViewerWnd::StepBack, c.n},
            {&CClipViewerWnd::StepBack, c.n - 1},
            {&CClipViewerWnd::GoToEnd, c.frames - 1},
            {&CClipViewerWnd::StepForward, 0},
            {&CClipViewerWnd::StepBack, c.frames - 1},
            {&CClipViewerWnd::GoToStart, 0},
        };
        // The rows are one walk, each starting where the one before ended: from 7 to 8, 7, 6, then
        // 29, over the end to 0, back over the start to 29, and to 0. Reordering them changes the
        // expected frames.
        for (const auto& s : steps) {
            (m_viewer.*s.step)();
            EXPECT_EQ(m_viewer.CurrentFrame(), s.frame);
            EXPECT_EQ(m_viewer.SeekSlider().GetPos(), s.frame);
            EXPECT_GE(Psnr(m_viewer.Frame(), reference[size_t(s.frame)]), 35) << s.frame;
        }
    }
}

// Steps through an AVI clip's empty chunks go from picture to picture, not
// from one 30 fps slot to the next.
TEST_F(ClipViewerGui, AviStepsFromPictureToPicture)
{
    const std::vector<QImage> reference = DecodedFrames(Clip("gaps.avi"));
    ASSERT_EQ(int(reference.size()), kClipFrames);
    ASSERT_EQ(m_viewer.OpenClip(Clip("gaps.avi")), S_OK);
    // Pictures at frames 0, 3, ... 87.
    const int last = (kClipFrames - 1) * 3;
    // The count ends with the slot of the last picture: 29 * 3 + 1 = 88, not 90.
    ASSERT_EQ(m_viewer.FrameCount(), last + 1);
    const struct {
        const char* what;
        std::function<void()> act;
        int frame;
    } steps[] = {
        {"forward", [&] { m_viewer.StepForward(); }, 3},
        {"forward", [&] { m_viewer.StepForward(); }, 6},
        {"back", [&] { m_viewer.StepBack(); }, 3},
        {"back", [&] { m_viewer.StepBack(); }, 0},
        // From between two pictures (the one before is shown).
        {"seek between", [&] { m_viewer.ShowFrame(13); }, 13},
        {"forward from between", [&] { m_viewer.StepForward(); }, 15},
        {"seek between", [&] { m_viewer.ShowFrame(13); }, 13},
        {"back from between", [&] { m_viewer.StepBack(); }, 9},
        {"end", [&] { m_viewer.GoToEnd(); }, last},
        {"back from the end", [&] { m_viewer.StepBack(); }, last - 3},
        {"forward to the end", [&] { m_viewer.StepForward(); }, last},
        {"forward past the end", [&] { m_viewer.StepForward(); }, 0},
        {"back past the start", [&] { m_viewer.StepBack(); }, last},
    };
    // These rows are one walk too. From 13, with the picture of frame 12 on screen, forward goes
    // to 15, but back goes to 9, because 12 is the picture already shown.
    for (const auto& s : steps) {
        s.act();
        EXPECT_EQ(m_viewer.CurrentFrame(), s.frame) << s.what;
        EXPECT_EQ(m_viewer.SeekSlider().GetPos(), s.frame) << s.what;
        // Integer division finds the picture that a slot shows: 13 / 3 = 4, the picture at frame
        // 12, which stays up until frame 15.
        EXPECT_GE(Psnr(m_viewer.Frame(), reference[size_t(s.frame / 3)]), 35) << s.what;
    }
}

// An AVI and a WMV clip the clip writer is still writing (a 10 fps camera on
// the dialogs' 30 fps time base): while paused, the viewer's slider, its end
// mark and the length follow the growing clip once a second; the frame shown
// keeps its place, and the frames written since read.
TEST_F(ClipViewerGui, FollowsAnAviOrWmvClipBeingWritten)
{
    const BITMAPINFOHEADER format = MakeRgb32Header(kClipWidth, kClipHeight);
    for (const char* extension : {"avi", "wmv"}) {
        SCOPED_TRACE(extension);
        FakePeers peers;
        CMovieFile writer(peers);
        const QString path = m_root.file(QStringLiteral("New/live.") + QLatin1String(extension));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        wm::WmProfile profile;
        // Both writers get the same two intervals, 33333 for the time base and 100000 for the
        // camera, but their parameters stand in a different order.
        ASSERT_EQ(QLatin1String(extension) == QLatin1String("avi")
                ? writer.OpenWrite(33333, 100000, path, &format, nullptr, {},
                    QStringLiteral("H264"), 0, 0, 0x80, 30)
                : writer.OpenWmv(path, &format, nullptr, 100000, 0, &profile, 0x80, 33333),
            S_OK);
        int sent = 0;
        // The counter lives outside the lambda, so a second batch carries on where the first
        // stopped: its first frame is number 30 with time 3000, and times keep rising through the
        // whole clip.
        const auto send = [&](int count) {
            for (int i = 0; i < count; ++i, ++sent) {
                ASSERT_EQ(writer.AddVideoFrame(TestFrame(kClipWidth, kClipHeight, sent * 5).data(),
                              uint32_t(sent * 100)),
                    S_OK);
            }
        };
        send(30);
        // Opening is retried because the file may not be readable yet while the writer is at work.
        // Thirty pictures 100 ms apart cover about 90 slots of the 30 fps base; waiting for 60
        // leaves room for what has not reached the file.
        ASSERT_TRUE(WaitUntil(
            [&] { return m_viewer.OpenClip(path) == S_OK && m_viewer.FrameCount() >= 60; }, 20000,
            50))
            << m_viewer.FrameCount();
        const int opened = m_viewer.FrameCount();
        // A frame in the middle is neither the first nor the last, so a viewer that jumped to
        // either end while following the clip would be noticed.
        ASSERT_EQ(m_viewer.ShowFrame(opened / 2), S_OK);
        const QImage shown = m_viewer.Frame();
        send(30);
        ASSERT_TRUE(WaitUntil(
            [&] {
                // The timer's handler is called directly, so the test does not depend on the
                // window's timer firing while it waits.
                m_viewer.OnTimer(CClipViewerWnd::kGrowTimer);
                // The second batch adds 30 * 3 = 90 slots; 75 again allows for the part still on
                // its way to the file.
                return m_viewer.FrameCount() >= opened + 75;
            },
            20000, 50))
            << opened << " then " << m_viewer.FrameCount();
        EXPECT_EQ(m_viewer.SeekSlider().Maximum(), m_viewer.FrameCount() - 1);
        // The end mark was never moved by hand, so it has to travel with the clip's end and keep
        // its kind bits.
        EXPECT_EQ(m_viewer.TrimMarks()[1], uint32_t(m_viewer.FrameCount()) | 0x20000000u);
        // Sixty pictures 100 ms apart make six seconds; one second is left for frames not yet
        // readable.
        EXPECT_GE(m_viewer.Duration(), 5);
        EXPECT_EQ(m_viewer.CurrentFrame(), opened / 2);
        EXPECT_EQ(m_viewer.SeekSlider().GetPos(), opened / 2);
        EXPECT_GE(Psnr(m_viewer.Frame(), shown), 40);
        // The last frame is one written since the open.
        m_viewer.GoToEnd();
        EXPECT_EQ(m_viewer.CurrentFrame(), m_viewer.FrameCount() - 1);
        // Here a low value is wanted: a viewer still showing the old picture, or clamping to the
        // old end, would score high.
        EXPECT_LT(Psnr(m_viewer.Frame(), shown), 30);
        m_viewer.CloseClip();
        writer.Close(false);
    }
}

// Positions in a zkd clip run over a fixed scale of 10000 whatever its number of pictures. The
// test therefore identifies pictures by their content and asks of the position only that it rises
// and falls with the steps, apart from the two ends, which are exact.
TEST_F(ClipViewerGui, ZkdStepsRecordByRecord)
{
    ASSERT_EQ(m_viewer.OpenClip(Clip("zkd")), S_OK);
    EXPECT_TRUE(m_viewer.IsZkd());
    EXPECT_EQ(m_viewer.FrameCount(), CClipViewerWnd::kZkdFrames);
    EXPECT_EQ(m_viewer.TrimMarks()[0], 0u);
    EXPECT_EQ(m_viewer.TrimMarks()[1], 10000u | 0x20000000u);
    EXPECT_EQ(m_viewer.SeekSlider().Maximum(), 9999);
    EXPECT_GE(Psnr(m_viewer.Frame(), QuadrantFrame(0)), 35);
    EXPECT_GE(Psnr(Painted(), QuadrantFrame(0)), 35);
    // Forward record by record, then back.
    int last = 0;
    for (int n = 1; n < 5; ++n) {
        m_viewer.StepForward();
        // The bound tells neighbouring frames apart: the block's move by 8 pixels changes 256 of
        // the 76800 pixels, which in the left half already brings the PSNR down to about 26.5.
        EXPECT_GE(Psnr(m_viewer.Frame(), QuadrantFrame(n)), 35) << n;
        EXPECT_GT(m_viewer.CurrentFrame(), last);
        last = m_viewer.CurrentFrame();
    }
    m_viewer.StepBack();
    EXPECT_GE(Psnr(m_viewer.Frame(), QuadrantFrame(3)), 35);
    EXPECT_LT(m_viewer.CurrentFrame(), last);
    m_viewer.GoToEnd();
    EXPECT_EQ(m_viewer.CurrentFrame(), 9999);
    EXPECT_GE(Psnr(m_viewer.Frame(), QuadrantFrame(kClipFrames - 1)), 35);
    m_viewer.GoToStart();
    EXPECT_EQ(m_viewer.CurrentFrame(), 0);
    EXPECT_GE(Psnr(m_viewer.Frame(), QuadrantFrame(0)), 35);
    // A fraction in the middle shows a frame from the middle.
    ASSERT_EQ(m_viewer.ShowFrame(5000), S_OK);
    const QImage middle = m_viewer.Frame();
    double best = 0;
    int bestFrame = -1;
    // The exact picture at half the bytes depends on how the encoder spread them, so the closest
    // of the thirty patterns is looked up and only its rough place is checked.
    for (int n = 0; n < kClipFrames; ++n) {
        const double psnr = Psnr(middle, QuadrantFrame(n));
        if (psnr > best) {
            best = psnr;
            bestFrame = n;
        }
    }
    EXPECT_GE(best, 35);
    // Fractions are of the file's bytes, and key frames are larger.
    EXPECT_GT(bestFrame, 5);
    EXPECT_LT(bestFrame, 25);
}

// A picture file goes through the same OpenClip as a clip, but has zero frames and zero duration.
// What depends on frames is refused or switched off, while copying and printing, which need just
// the picture, stay available.
TEST_F(ClipViewerGui, JpegIsASnapshotWithoutFrames)
{
    ASSERT_EQ(m_viewer.OpenClip(Clip("jpg")), S_OK);
    EXPECT_TRUE(m_viewer.IsOpen());
    EXPECT_EQ(m_viewer.Duration(), 0);
    EXPECT_EQ(m_viewer.FrameCount(), 0);
    // The duration is 0, for which DurationText gives "Snapshot" instead of a time.
    EXPECT_TRUE(m_viewer.InfoLine().endsWith(QStringLiteral("  Snapshot")));
    EXPECT_TRUE(m_viewer.InfoLine().startsWith(QStringLiteral("clip  ")));
    EXPECT_GE(Psnr(m_viewer.Frame(), DecodedFrames(Clip("jpg")).at(0)), 35);
    // This compares with the drawn pattern and not with ffmpeg's decode, so the JPEG's own loss
    // counts as well and the bound is lower.
    EXPECT_GE(Psnr(Painted(), QuadrantFrame(0)), 30);
    // No frames: the transport does nothing and snapshot is off.
    EXPECT_EQ(m_viewer.ShowFrame(0), E_FAIL);
    const menus::MenuItem menu = m_viewer.ContextMenuItems();
    EXPECT_FALSE(menu.Find(CClipViewerWnd::kSnapshot)->enabled);
    EXPECT_TRUE(menu.Find(CClipViewerWnd::kCopy)->enabled);
    EXPECT_TRUE(menu.Find(CClipViewerWnd::kPrint)->enabled);
}

TEST_F(ClipViewerGui, DamagedFilesPaintTheirStatus)
{
    const QString damaged = s_dir->filePath(QStringLiteral("damaged.mp4"));
    QFile file(damaged);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // A run of one repeated byte has no container header, so opening has to fail on the content
    // although the extension is a known one.
    file.write(QByteArray(4096, '\x5a'));
    file.close();
    const QString badJpeg = s_dir->filePath(QStringLiteral("bad.jpg"));
    QFile::copy(damaged, badJpeg);
    // A picture larger than any clip frame is refused before its image is
    // allocated (this one would take 17 GB).
    const QString hugeJpeg = s_dir->filePath(QStringLiteral("huge.jpg"));
    // Only the size claimed in the file is large: 65500 * 65500 pixels at 4 bytes each are the 17
    // GB.
    WriteBytes(hugeJpeg, JpegClaiming(65500, 65500));
    for (const QString& path :
        {damaged, badJpeg, hugeJpeg, s_dir->filePath(QStringLiteral("none.zkd"))}) {
        SCOPED_TRACE(path.toStdString());
        // A good clip is opened before each bad one. The checks after it then prove that a failed
        // open clears the earlier picture, marks and open state, and not merely that they were
        // empty from the start.
        ASSERT_EQ(m_viewer.OpenClip(Clip("mp4")), S_OK);
        const HRESULT hr = m_viewer.OpenClip(path);
        EXPECT_TRUE(FAILED(hr));
        EXPECT_EQ(m_viewer.OpenStatus(), hr);
        EXPECT_FALSE(m_viewer.IsOpen());
        EXPECT_TRUE(m_viewer.Frame().isNull());
        // Zero means that the kind bits are gone too; a mark at frame 0 of an open clip would read
        // 0x20000000.
        EXPECT_EQ(m_viewer.TrimMarks()[1], 0u);
        // White text in the otherwise black image area.
        const QImage painted = Painted();
        // Counting bright pixels shows that some text is painted without tying the test to its
        // font or wording.
        int white = 0;
        for (int y = 0; y < painted.height(); ++y)
            for (int x = 0; x < painted.width(); ++x)
                white += qGray(painted.pixel(x, y)) > 200;
        EXPECT_GT(white, 20);
    }
}

// --- Zoom, pan, marks ---

TEST_F(ClipViewerGui, WheelZoomsIntoTheQuadrantAndDragPans)
{
    ASSERT_EQ(m_viewer.OpenClip(Clip("mp4")), S_OK);
    // Five steps towards the user over the top-left corner of the picture.
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(m_viewer.OnMouseWheel(-120, Global(kImage.topLeft() + QPoint(2, 2))));
    // Each step towards the user multiplies the factor by 0.9, and 0.9^5 = 0.59049.
    EXPECT_NEAR(m_viewer.ZoomFactor(), 0.59049, 1e-6);
    for (int i = 0; i < 10; ++i)
        m_viewer.OnMouseWheel(-120, Global(kImage.topLeft() + QPoint(2, 2)));
    // Fifteen steps in all give 0.9^15, about 0.206.
    EXPECT_GT(m_viewer.ZoomFactor(), 0.2);
    EXPECT_LT(m_viewer.ZoomFactor(), 0.3);
    // With the cursor 2 pixels into the picture, one step of 0.9 would shift the source by at most
    // 0.2 of a pixel, so in whole pixels its corner stays at the origin.
    EXPECT_EQ(m_viewer.SourceRect().topLeft(), QPoint(0, 0));
    // The image area is all red.
    QImage painted = Painted();
    const QRgb red = QuadrantColour(0);
    // The source is now about 66 x 49 frame pixels, well inside the red quadrant of 160 x 120, so
    // points at both ends and in the middle of the image must be red.
    for (QPoint p : {QPoint(5, 5), QPoint(160, 120), QPoint(315, 235)}) {
        EXPECT_NEAR(qRed(painted.pixel(p)), qRed(red), 20);
        EXPECT_LT(qGreen(painted.pixel(p)) + qBlue(painted.pixel(p)), 40);
    }
    // Outside the picture the wheel is not the viewer's.
    EXPECT_FALSE(m_viewer.OnMouseWheel(-120, Global(QPoint(2, 2))));

    // A drag to the upper left moves the picture with the mouse: the source
    // goes right and down, and stops at the frame's far edge.
    const QPoint start = kImage.center();
    QTest::mousePress(&m_viewer, Qt::LeftButton, {}, start);
    EXPECT_TRUE(m_viewer.IsPanning());
    QTest::mouseMove(&m_viewer, start - QPoint(100, 100));
    // Built by hand so that the held left button and the global position are stated outright, and
    // sent straight to the window, so the drag does not rest on the platform's cursor.
    QMouseEvent move(QEvent::MouseMove, QPointF(start - QPoint(100, 100)),
        QPointF(Global(start - QPoint(100, 100))), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(&m_viewer, &move);
    const QRect panned = m_viewer.SourceRect();
    EXPECT_GT(panned.left(), 0);
    EXPECT_GT(panned.top(), 0);
    // The last call is 3050 pixels away from the press. The source has about 254 frame pixels to
    // travel, each nearly 5 screen pixels wide, so some 1230 would do, and the rest tests the
    // clamp.
    for (int i = 0; i < 60; ++i)
        m_viewer.OnMouseMove(start - QPoint(100 + 50 * i, 100 + 50 * i));
    // QRect's right and bottom are inclusive: a source that touches the far edge of 320 ends at
    // 319.
    EXPECT_EQ(m_viewer.SourceRect().right(), kClipWidth - 1);
    EXPECT_EQ(m_viewer.SourceRect().bottom(), kClipHeight - 1);
    QTest::mouseRelease(&m_viewer, Qt::LeftButton, {}, start);
    EXPECT_FALSE(m_viewer.IsPanning());
    painted = Painted();
    EXPECT_NEAR(qRed(painted.pixel(160, 120)), 255, 20); // yellow
    EXPECT_NEAR(qGreen(painted.pixel(160, 120)), 255, 20);

    EXPECT_TRUE(m_viewer.ContextMenuItems().Find(CClipViewerWnd::kZoomOut)->enabled);
    ASSERT_TRUE(m_viewer.OnCommand(CClipViewerWnd::kZoomOut, nullptr));
    // One command goes back to the whole frame from any zoom; it does not undo single wheel steps.
    // With the whole frame shown, its menu entry goes off again.
    EXPECT_EQ(m_viewer.ZoomFactor(), 1.0);
    EXPECT_EQ(m_viewer.SourceRect(), QRect(0, 0, kClipWidth, kClipHeight));
    EXPECT_FALSE(m_viewer.ContextMenuItems().Find(CClipViewerWnd::kZoomOut)->enabled);
    EXPECT_GE(Psnr(Painted(), DecodedFrames(Clip("mp4")).at(0)), 35);
}

TEST_F(ClipViewerGui, DraggedMarkShowsItsFrameAndEnablesTrim)
{
    // A factory that yields no dialog is enough, because this test reads the state of the menu
    // entry and never runs the command.
    m_viewer.Services().trimExportDialog = [] { return std::unique_ptr<ITrimExportDialog>(); };
    ASSERT_EQ(m_viewer.OpenClip(Clip("mp4")), S_OK);
    const std::vector<QImage> reference = DecodedFrames(Clip("mp4"));
    EXPECT_TRUE(m_viewer.ContextMenuItems().Find(CClipViewerWnd::kTrimExport)->enabled);
    // Both marks on the first frame: nothing to trim.
    m_viewer.SetTrimMark(1, 0x20000000u);
    EXPECT_FALSE(m_viewer.ContextMenuItems().Find(CClipViewerWnd::kTrimExport)->enabled);
    // Puts the end mark back at the frame count, where the drag below expects to find it.
    m_viewer.SetTrimMark(1, 30u | 0x20000000u);

    // The end mark sits below the slider's right end; drag it half way back.
    const QRect slider = m_viewer.SeekSlider().geometry();
    // The press point is derived from this rectangle: the slider starts at (5, 288) and is 420
    // wide and 13 high.
    EXPECT_EQ(slider, QRect(5, kClient.height() - 102, kClient.width() - 10, 13));
    // The first terms follow MarkX for the last position: 5 + 405 + 2 = 412. Six more pixels to
    // the right and six below the slider land on the mark instead of beside it.
    const QPoint press(slider.left() + (slider.width() - 15) + 2 + 6, slider.bottom() + 6);
    QTest::mousePress(&m_viewer, Qt::LeftButton, {}, press);
    ASSERT_EQ(m_viewer.DraggingMark(), 1);
    // The usable travel is 420 - 14 = 406 pixels for 30 frames, so moving back by 203 takes the
    // end mark from 30 to 15.
    const int w = slider.width() - 14;
    const QPoint to = press - QPoint(w / 2, 0);
    QMouseEvent move(
        QEvent::MouseMove, QPointF(to), QPointF(Global(to)), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(&m_viewer, &move);
    QTest::mouseRelease(&m_viewer, Qt::LeftButton, {}, to);
    const uint32_t mark = m_viewer.TrimMarks()[1];
    // The top four bits are the kind and the lower 28 the frame. The drag may change only the
    // frame, or the end mark would stop being one.
    EXPECT_EQ(mark & 0xF0000000u, 0x20000000u);
    EXPECT_EQ(int(mark & 0x0FFFFFFF), 15);
    // Dragging a mark also seeks: slider, current frame and picture all follow it, so the user
    // sees the frame being cut at.
    EXPECT_EQ(m_viewer.SeekSlider().GetPos(), 15);
    EXPECT_EQ(m_viewer.CurrentFrame(), 15);
    EXPECT_GE(Psnr(m_viewer.Frame(), reference[15]), 35);
    EXPECT_TRUE(m_viewer.ContextMenuItems().Find(CClipViewerWnd::kTrimExport)->enabled);
    // Without a dialog in the program the entry stays off.
    m_viewer.Services().trimExportDialog = nullptr;
    EXPECT_FALSE(m_viewer.ContextMenuItems().Find(CClipViewerWnd::kTrimExport)->enabled);
}

// Escape has two meanings that depend on the state: in full screen it only goes back to the
// window, and otherwise it asks the owner to close. The close button is the second way to such a
// request.
TEST_F(ClipViewerGui, FullScreenEscapeAndClose)
{
    ASSERT_EQ(m_viewer.OpenClip(Clip("mp4")), S_OK);
    EXPECT_FALSE(m_viewer.ContextMenuItems().Find(CClipViewerWnd::kFullScreen)->checked);
    QTest::mouseDClick(&m_viewer, Qt::LeftButton, {}, kImage.center());
    EXPECT_TRUE(m_viewer.m_bFullScreen);
    EXPECT_TRUE(m_viewer.ContextMenuItems().Find(CClipViewerWnd::kFullScreen)->checked);
    QTest::keyClick(&m_viewer, Qt::Key_Escape);
    EXPECT_FALSE(m_viewer.m_bFullScreen);
    EXPECT_EQ(m_fullScreen, (std::vector<bool> {true, false}));
    EXPECT_EQ(m_closeRequests, 0);
    QTest::keyClick(&m_viewer, Qt::Key_Escape);
    EXPECT_EQ(m_closeRequests, 1);
    // The close button keeps the volume.
    m_viewer.VolumeSlider().SetPos(-3);
    CSkinButton* close = m_viewer.Button(CClipViewerWnd::kClose);
    ASSERT_TRUE(close);
    // Press and release go straight to the button at the same point, which makes one click.
    close->OnLButtonDown({2, 2});
    close->OnLButtonUp({2, 2});
    EXPECT_EQ(m_closeRequests, 2);
    // The registry value is unsigned, so -3 comes back as 0xFFFFFFFD and needs the cast. The
    // default of 99 could not pass for a stored volume.
    EXPECT_EQ(int32_t(GetRegDword(kRegistryRoot, "clips", "volume", 99)), -3);
}

// --- Snapshot, clipboard, print ---

TEST_F(ClipViewerGui, SnapshotIsUprightAtQuality95AndIndexed)
{
    const QString clip = m_root.file(QStringLiteral("a.zkd"));
    ASSERT_TRUE(QFile::copy(Clip("zkd"), clip));
    // An empty file is enough to occupy the first name, so the proposal has to move on to a_2.jpg.
    QFile(m_root.file(QStringLiteral("a_1.jpg"))).open(QIODevice::WriteOnly);
    ASSERT_EQ(m_viewer.OpenClip(clip), S_OK);
    QString proposed;
    // Accepting the proposal unchanged makes the written file's name known to the checks below; an
    // empty optional, used further down, stands for Cancel.
    m_viewer.Services().askSnapshotPath = [&proposed](const QString& proposal) {
        proposed = proposal;
        return std::optional<QString>(proposal);
    };
    m_viewer.SaveSnapshot();
    EXPECT_EQ(proposed, m_root.file(QStringLiteral("a_2.jpg")));
    EXPECT_EQ(m_added, QStringList {proposed});
    EXPECT_TRUE(m_messages.isEmpty());
    QProcess identify;
    // ImageMagick prints the quality it estimates from the file, followed by width and height, so
    // one string checks all three.
    identify.start("identify", {"-format", "%Q %w %h", proposed});
    ASSERT_TRUE(identify.waitForFinished(20000));
    EXPECT_EQ(identify.readAllStandardOutput().trimmed(), "95 320 240");
    // Upright, and the frame shown (the encoder halves the chroma, which
    // costs a few dB at the saturated quadrant edges).
    const QImage saved(proposed);
    EXPECT_GE(Psnr(saved, m_viewer.Frame()), 30);
    // Red belongs at the top left and blue below it. A file saved upside down would have them
    // swapped.
    EXPECT_GT(qRed(saved.pixel(40, 40)), 200);
    EXPECT_GT(qBlue(saved.pixel(40, 200)), 200);
    EXPECT_LT(qRed(saved.pixel(40, 200)), 60);
    // Cancelled: nothing written.
    m_viewer.Services().askSnapshotPath = [](const QString&) { return std::optional<QString>(); };
    m_viewer.SaveSnapshot();
    // Still the one entry from the first snapshot: a cancelled one must not be added to the clip
    // list.
    EXPECT_EQ(m_added.size(), 1);
}

// The write has to fail part way without harming the old file. The size limit applies to a whole
// process, so it is set in a forked child, and the parent, which stays unlimited, inspects the
// directory afterwards.
TEST_F(ClipViewerGui, SnapshotOnAFullDiskKeepsTheFileThatWasThere)
{
    ASSERT_EQ(m_viewer.OpenClip(Clip("mp4")), S_OK);
    const QString path = m_root.file(QStringLiteral("full.jpg"));
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old picture");
    }
    // A child that may write no file larger than 256 bytes: the JPEG does
    // not fit.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // SIGXFSZ is ignored first because by default it ends the process; with it ignored, a
        // write past the limit fails with an error the program can report.
        const struct rlimit limit {
            256, 256
        };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The child works on its own copy of the open viewer. It reports through its exit status,
        // 0 only if the message has the expected start, and leaves with _exit so that the test
        // program's cleanup does not run twice.
        const std::optional<QString> error = m_viewer.WriteSnapshot(path);
        ::_exit(error && error->startsWith(QStringLiteral("Unable to save")) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Separates a child that crashed from one that ended normally with the wrong answer.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "no message for the full disk";
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), "old picture");
    // Hidden files are listed as well, so a partly written temporary file with "full" in its name
    // would show up here.
    EXPECT_EQ(QDir(m_root.path()).entryList({"*full*"}, QDir::Files | QDir::Hidden),
        QStringList {"full.jpg"});
    // Without the limit the same call writes it.
    EXPECT_FALSE(m_viewer.WriteSnapshot(path));
    EXPECT_EQ(QImage(path).size(), QSize(kClipWidth, kClipHeight));
}

TEST_F(ClipViewerGui, ClipboardAndPrintAreUpright)
{
    ASSERT_EQ(m_viewer.OpenClip(Clip("mp4")), S_OK);
    const QImage frame = DecodedFrames(Clip("mp4")).at(0);
    ASSERT_TRUE(m_viewer.OnCommand(CClipViewerWnd::kCopy, nullptr));
    EXPECT_GE(Psnr(QApplication::clipboard()->image(), frame), 35);

    // One PDF page, rendered by pdftoppm: the frame centred at 4:3.
    const QString pdf = m_root.file(QStringLiteral("page.pdf"));
    // The service receives a function that paints onto any paged device. Handing it a PDF printer
    // replaces the print dialog and leaves a page that can be measured.
    m_viewer.Services().print = [&pdf](const std::function<bool(QPagedPaintDevice&)>& print) {
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(pdf);
        // Without margins the centre of the printable area is the centre of the sheet, which the
        // checks below measure against.
        printer.setPageMargins(QMarginsF(0, 0, 0, 0));
        return print(printer);
    };
    m_viewer.PrintFrame();
    EXPECT_TRUE(m_messages.isEmpty());
    QProcess render;
    // At 40 dots per inch the page stays small enough to scan pixel by pixel; "-singlefile" gives
    // page.png without a page number in its name.
    render.start("pdftoppm", {"-png", "-r", "40", "-singlefile", pdf, m_root.file("page")});
    ASSERT_TRUE(render.waitForFinished(30000));
    const QImage page(m_root.file(QStringLiteral("page.png")));
    ASSERT_FALSE(page.isNull());
    // The coloured part of the page.
    QRect coloured;
    // Each quadrant colour has one channel near 0 and the paper has none, so the lowest channel
    // separates them. The frame's white block is skipped, but the quadrants around it still
    // stretch the rectangle to the full picture.
    for (int y = 0; y < page.height(); ++y)
        for (int x = 0; x < page.width(); ++x)
            if (qMin(
                    qRed(page.pixel(x, y)), qMin(qGreen(page.pixel(x, y)), qBlue(page.pixel(x, y))))
                < 200)
                coloured |= QRect(x, y, 1, 1);
    ASSERT_FALSE(coloured.isEmpty());
    EXPECT_NEAR(double(coloured.width()) / coloured.height(), 4.0 / 3.0, 0.03);
    EXPECT_NEAR(coloured.center().x(), page.width() / 2.0, 2);
    EXPECT_NEAR(coloured.center().y(), page.height() / 2.0, 2);
    // Upright: red on top left, blue below it.
    const QImage shown = page.copy(coloured).scaled(kClipWidth, kClipHeight);
    // The cut-out is scaled back to 320 x 240, so the quadrants can be probed at clip coordinates.
    EXPECT_GT(qRed(shown.pixel(40, 40)), 200);
    EXPECT_LT(qBlue(shown.pixel(40, 40)), 60);
    EXPECT_GT(qBlue(shown.pixel(40, 200)), 200);
    EXPECT_LT(qRed(shown.pixel(40, 200)), 60);
}

// --- Trim/export's replace steps ---

// Stands in for the trim/export dialog: writes a copy of `source` as the
// export and answers OK with "replace".
class FakeTrimDialog : public ITrimExportDialog {
public:
    FakeTrimDialog(QString source, QString exported)
        : m_source(std::move(source))
        , m_exported(std::move(exported))
    {
    }
    TrimExportResult Run(const QString&, uint32_t start, uint32_t end) override
    {
        EXPECT_NE(start, end);
        // QFile::copy refuses to overwrite, so an export left from an earlier run has to go first.
        QFile::remove(m_exported);
        EXPECT_TRUE(QFile::copy(m_source, m_exported));
        return {true, true, m_exported};
    }

private:
    QString m_source;
    QString m_exported;
};

QByteArray Contents(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, so comparing with known clip bytes also fails
    // when the file is missing.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Each row runs the whole replacement once in a fresh folder, with the fake dialog supplying the
// export. The rows cover a plain replacement, a change of extension, a name already taken with
// both answers, and a move that fails. In the last two refusals, No and the failed move, both the
// original and the export must survive.
TEST_F(ClipViewerGui, TrimExportReplaces)
{
    enum class Fault { None, MoveFails };
    const struct {
        const char* name;
        const char* exportType; // the export's own extension
        bool otherExists; // a different clip already has the new name
        bool answerYes;
        Fault fault;
        const char* openAfter; // the clip open afterwards
        // Means the original's bytes. In the "same extension" row a.zkd still exists afterwards
        // but holds the export, so this is false there.
        bool originalKept;
        bool exportKept; // under its own name
        bool messaged;
        bool asked;
    } cases[] = {
        {"same extension", "zkd", false, true, Fault::None, "a.zkd", false, false, false, false},
        {"zkd to avi, a.avi there, No", "avi", true, false, Fault::None, "a.zkd", true, true, true,
            true},
        {"zkd to avi, a.avi there, Yes", "avi", true, true, Fault::None, "a.avi", false, false,
            false, true},
        {"move fails", "avi", false, true, Fault::MoveFails, "a.zkd", true, true, true, false},
        {"zkd to avi", "avi", false, true, Fault::None, "a.avi", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir dir(m_root.file(QStringLiteral("New")));
        // The folder is emptied for each row, because a file left by the row before would change
        // which names are taken.
        dir.removeRecursively();
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        const QString original = dir.filePath("a.zkd");
        ASSERT_TRUE(QFile::copy(Clip("zkd"), original));
        // Attributes, mode and time are set to values that a newly written file would hardly have,
        // so finding them on the replacement shows they were carried over.
        ASSERT_TRUE(SetClipAttributes(original, 0x21));
        ::chmod(QFile::encodeName(original).constData(), 0600);
        const QDateTime old = QDateTime::currentDateTime().addDays(-3);
        {
            QFile f(original);
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            ASSERT_TRUE(f.setFileTime(old, QFileDevice::FileModificationTime));
        }
        const QByteArray originalBytes = Contents(original);
        const QString other = dir.filePath("a.avi");
        if (c.otherExists) {
            // The bytes of the mp4 clip under an avi name differ from both the original and the
            // export, so the later comparison shows whether this file was touched.
            ASSERT_TRUE(QFile::copy(Clip("mp4"), other));
        }
        const QString exported = dir.filePath(QStringLiteral("a-export.") + c.exportType);
        // The export also differs from the original in content: the avi clip, or the zkd clip with
        // ten frames.
        const QString exportSource
            = c.exportType == QStringLiteral("avi") ? Clip("avi") : Clip("short.zkd");

        bool asked = false;
        m_messages.clear();
        m_viewer.Services().askYesNo = [&](const QString& text) {
            asked = true;
            // The question has to name the file that would be overwritten.
            EXPECT_TRUE(text.contains(other)) << text.toStdString();
            return c.answerYes;
        };
        m_viewer.Services().trimExportDialog
            = [&] { return std::make_unique<FakeTrimDialog>(exportSource, exported); };
        // Makes moving the export fail with ENOSPC before a byte is copied, as on a full disk. It
        // has to be set before TrimExport runs.
        if (c.fault == Fault::MoveFails) {
            detail::FileOpsFaults faults;
            faults.forceCrossDevice = true;
            faults.failAfterBytes = 0;
            faults.failErrno = ENOSPC;
            detail::SetFileOpsFaults(faults);
        }
        ASSERT_EQ(m_viewer.OpenClip(original), S_OK);
        // Moves the start mark to 100 of 10000, so the dialog gets a real part of the clip and not
        // the whole of it.
        m_viewer.SetTrimMark(0, 100);
        m_viewer.TrimExport();
        // Cleared before any check, so that neither the checks nor the next row run with the fault
        // still set.
        detail::ClearFileOpsFaults();

        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(!m_messages.isEmpty(), c.messaged) << m_messages.join("|").toStdString();
        if (c.messaged) {
            // The export is kept under its own name when it could not replace the clip, so the
            // message has to say which file that is.
            EXPECT_TRUE(m_messages.front().contains(exported)) << m_messages.front().toStdString();
        }
        EXPECT_TRUE(m_viewer.IsOpen(dir.filePath(c.openAfter)));
        EXPECT_EQ(QFileInfo::exists(exported), c.exportKept);
        if (c.originalKept) {
            EXPECT_EQ(Contents(original), originalBytes);
        } else if (QString(c.openAfter) != "a.zkd") {
            // The extension changed, so the old name must be gone. With the same extension the
            // name lives on with new content and is left to the comparison below.
            EXPECT_FALSE(QFileInfo::exists(original));
        }
        if (c.otherExists && !c.answerYes) {
            // After the answer No, the clip that already had the name must be unchanged.
            EXPECT_EQ(Contents(other), Contents(Clip("mp4")));
        }
        if (!c.originalKept) {
            // The replacement carries the replaced clip's times, mode and attributes.
            const QString replaced = dir.filePath(c.openAfter);
            EXPECT_EQ(Contents(replaced), Contents(exportSource));
            // Compared in whole seconds, as file systems keep different fractions. The original
            // was dated three days back, so a fresh time cannot match.
            EXPECT_EQ(
                QFileInfo(replaced).lastModified().toSecsSinceEpoch(), old.toSecsSinceEpoch());
            EXPECT_EQ(GetClipAttributes(replaced), std::optional<uint32_t>(0x21));
            // The original had mode 0600. A group read bit here would mean that the replacement
            // kept the export's mode.
            EXPECT_EQ(QFileInfo(replaced).permissions() & QFile::ReadGroup, QFile::Permissions());
        }
    }
}

// --- Drops ---

TEST_F(ClipViewerGui, DropsOpenOnlyClipFiles)
{
    const QString text = m_root.file(QStringLiteral("x.txt"));
    QFile(text).open(QIODevice::WriteOnly);
    const QString avi = m_root.file(QStringLiteral("a.avi"));
    const QString zkd = m_root.file(QStringLiteral("b.zkd"));
    ASSERT_TRUE(QFile::copy(Clip("avi"), avi));
    ASSERT_TRUE(QFile::copy(Clip("zkd"), zkd));
    // A folder with a clip's extension: the name alone must not make it count as a clip.
    const QString folder = m_root.file(QStringLiteral("c.zkd"));
    ASSERT_TRUE(QDir().mkpath(folder));

    QMimeData data;
    // Two usable clips stand among entries to be passed over: a text file, a folder and an address
    // that is not a local file.
    data.setUrls({QUrl::fromLocalFile(text), QUrl::fromLocalFile(avi), QUrl::fromLocalFile(zkd),
        QUrl::fromLocalFile(folder), QUrl(QStringLiteral("http://example.invalid/d.zkd"))});
    // Qt delivers the drop to the widget that took the drag's entry.
    QDragEnterEvent enter(kImage.center(), Qt::CopyAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(&m_viewer, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(kImage.center()), Qt::CopyAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(&m_viewer, &drop);
    // Of the two clips the later one is open at the end, and the folder and the address that
    // follow it neither replace it nor leave a failed status.
    EXPECT_TRUE(m_viewer.IsOpen(zkd)) << m_viewer.Path().toStdString();
    EXPECT_EQ(m_viewer.OpenStatus(), S_OK);

    // Here the unusable file comes last, and it must not close the clip opened before it.
    m_viewer.OnDropFiles({avi, text});
    EXPECT_TRUE(m_viewer.IsOpen(avi));
}

} // namespace
} // namespace zk::test
