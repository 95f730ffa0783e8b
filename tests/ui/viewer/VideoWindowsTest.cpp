// The clip viewer's two video windows offscreen: the bitmap renderer with
// frames of both row orders, handed over from a thread while the GUI paints;
// the playback window with ffmpeg's clips, zoomed; the mouse passing through
// to the parent; and the viewer playing other files through the playback
// window at normal speed.
#include "ui/BitmapRendererWnd.h"
#include "ui/ClipViewerWnd.h"
#include "ui/PlaybackWnd.h"

#include "app/RegistryHelpers.h"
#include "platform/media/SoundPlayer.h"
#include "tests/recording/ClipPlayerFixtures.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"
#include "tests/ui/viewer/ClipViewerTestSupport.h"
#include "tests/ui/viewer/ViewerPlaySupport.h"
#include "ui/ClipViewerGeometry.h"
#include "ui/ClipViewerPlayRules.h"

#include <QFile>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zk::test {
namespace {

QString Folder()
{
    static QTemporaryDir dir;
    return dir.path();
}

QImage Grab(QWidget* window)
{
    return window->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// A w x h frame, top half `top`, bottom half `bottom` as seen upright, in
// the row order of `bottomUp`.
std::vector<uint32_t> HalvesFrame(int w, int h, QRgb top, QRgb bottom, bool bottomUp)
{
    std::vector<uint32_t> bits(size_t(w) * h);
    for (int y = 0; y < h; ++y) {
        const bool upper = bottomUp ? y >= h / 2 : y < h / 2;
        std::fill_n(bits.begin() + ptrdiff_t(y) * w, w, upper ? top : bottom);
    }
    return bits;
}

bool Near(QRgb a, QRgb b)
{
    return std::abs(qRed(a) - qRed(b)) < 40 && std::abs(qGreen(a) - qGreen(b)) < 40
        && std::abs(qBlue(a) - qBlue(b)) < 40;
}

class VideoWindows : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_parent.resize(640, 480);
        m_parent.show();
    }
    QWidget m_parent;
};

// Both row orders show upright; a frame is copied before SignalFrame
// returns; after ReleaseGraph frames are ignored.
TEST_F(VideoWindows, BitmapRendererShowsFramesUpright)
{
    for (const bool bottomUp : {true, false}) {
        SCOPED_TRACE(bottomUp);
        CBitmapRendererWnd renderer;
        BITMAPINFOHEADER format = MakeRgb32Header(64, bottomUp ? 48 : -48);
        ASSERT_EQ(renderer.Create(&m_parent, QRect(10, 10, 320, 240), format), S_OK);
        ASSERT_NE(renderer.Window(), nullptr);
        EXPECT_EQ(renderer.Window()->objectName(), "BitmapRenderer");
        EXPECT_EQ(renderer.VideoRect(), QRect(0, 0, 64, 48));
        auto frame = HalvesFrame(64, 48, qRgb(255, 0, 0), qRgb(0, 0, 255), bottomUp);
        renderer.SignalFrame(reinterpret_cast<const uint8_t*>(frame.data()));
        // The caller's buffer is free at once.
        std::fill(frame.begin(), frame.end(), qRgb(0, 255, 0));
        Pump(50);
        QImage shown = Grab(renderer.Window());
        EXPECT_EQ(shown.size(), QSize(320, 240));
        EXPECT_TRUE(Near(shown.pixel(160, 20), qRgb(255, 0, 0)));
        EXPECT_TRUE(Near(shown.pixel(160, 220), qRgb(0, 0, 255)));

        renderer.ReleaseGraph();
        renderer.SignalFrame(reinterpret_cast<const uint8_t*>(frame.data()));
        Pump(50);
        shown = Grab(renderer.Window());
        EXPECT_TRUE(Near(shown.pixel(160, 20), qRgb(255, 0, 0)));
    }
}

TEST_F(VideoWindows, BitmapRendererRefusesOtherFormats)
{
    BITMAPINFOHEADER rgb24 = MakeRgb32Header(64, 48);
    rgb24.biBitCount = 24;
    BITMAPINFOHEADER jpeg = MakeRgb32Header(64, 48);
    jpeg.biCompression = 0x47504A4D; // "MJPG"
    const BITMAPINFOHEADER cases[] = {rgb24, jpeg, MakeRgb32Header(0, 0),
        MakeRgb32Header(20000, 48), MakeRgb32Header(64, -20000)};
    for (const BITMAPINFOHEADER& format : cases) {
        CBitmapRendererWnd renderer;
        EXPECT_EQ(renderer.Create(&m_parent, QRect(0, 0, 100, 100), format), E_INVALIDARG);
        EXPECT_EQ(renderer.Window(), nullptr);
        renderer.SignalFrame(nullptr);
    }
    EXPECT_TRUE(m_parent.findChildren<QWidget*>("BitmapRenderer").isEmpty());
}

// 2,000 frames from a thread while the GUI thread paints: the last one is
// shown, and repaints coalesce (never more paints than frames).
TEST_F(VideoWindows, BitmapRendererTakesFramesFromAThread)
{
    CBitmapRendererWnd renderer;
    ASSERT_EQ(renderer.Create(&m_parent, QRect(0, 0, 160, 120), MakeRgb32Header(32, 24)), S_OK);
    constexpr int kFrames = 2000;
    std::atomic<bool> done {false};
    std::thread feeder([&] {
        std::vector<uint32_t> frame(32 * 24);
        for (int i = 1; i <= kFrames; ++i) {
            std::fill(frame.begin(), frame.end(), qRgb(i & 0xFF, (i >> 8) & 0xFF, 77));
            renderer.SignalFrame(reinterpret_cast<const uint8_t*>(frame.data()));
        }
        done = true;
    });
    ASSERT_TRUE(Pump(60000, [&] {
        renderer.Window()->repaint();
        return done.load();
    }));
    feeder.join();
    Pump(100);
    const int paints = renderer.Window()->PaintCount();
    EXPECT_GT(paints, 0);
    EXPECT_LE(paints, kFrames + 2 * 60000 / 10);
    const QImage shown = Grab(renderer.Window());
    EXPECT_EQ(shown.pixel(80, 60), qRgb(kFrames & 0xFF, (kFrames >> 8) & 0xFF, 77));
}

// Left to itself (no forced repaints) the window paints at most once per
// frame.
TEST_F(VideoWindows, BitmapRendererRepaintsCoalesce)
{
    CBitmapRendererWnd renderer;
    ASSERT_EQ(renderer.Create(&m_parent, QRect(0, 0, 160, 120), MakeRgb32Header(32, 24)), S_OK);
    Pump(50);
    const int before = renderer.Window()->PaintCount();
    std::vector<uint32_t> frame(32 * 24, qRgb(1, 2, 3));
    std::thread feeder([&] {
        for (int i = 0; i < 2000; ++i)
            renderer.SignalFrame(reinterpret_cast<const uint8_t*>(frame.data()));
    });
    Pump(2000, [&] { return false; });
    feeder.join();
    Pump(100);
    EXPECT_LE(renderer.Window()->PaintCount() - before, 2000);
    EXPECT_EQ(Grab(renderer.Window()).pixel(5, 5), qRgb(1, 2, 3));
}

// The rectangle (160, 120, 480, 360) of a 640 x 480 picture fills the window
// with the middle quarter, in both windows.
TEST_F(VideoWindows, ZoomShowsTheMiddleQuarter)
{
    // Quadrants red, green, blue, yellow with a white middle quarter frame
    // border missing: the corners of the zoomed view show the four colours,
    // the whole view shows the frame-number strip at the top.
    CBitmapRendererWnd renderer;
    ASSERT_EQ(renderer.Create(&m_parent, QRect(0, 0, 320, 240), MakeRgb32Header(640, -480)), S_OK);
    std::vector<uint32_t> frame(640 * 480);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            const bool inner = x >= 160 && x < 480 && y >= 120 && y < 360;
            frame[size_t(y) * 640 + x]
                = inner ? QuadrantColour((y >= 240) * 2 + (x >= 320)) : qRgb(255, 255, 255);
        }
    renderer.SignalFrame(reinterpret_cast<const uint8_t*>(frame.data()));
    renderer.SetSourceRect(QRect(QPoint(160, 120), QPoint(479, 359)));
    Pump(50);
    const QImage zoomed = Grab(renderer.Window());
    EXPECT_TRUE(Near(zoomed.pixel(3, 3), QuadrantColour(0)));
    EXPECT_TRUE(Near(zoomed.pixel(316, 3), QuadrantColour(1)));
    EXPECT_TRUE(Near(zoomed.pixel(3, 236), QuadrantColour(2)));
    EXPECT_TRUE(Near(zoomed.pixel(316, 236), QuadrantColour(3)));

    const QString path = WritePlayerFixture(Folder(), PlayerFixtureNamed("h264.mp4"));
    ASSERT_FALSE(path.isEmpty());
    CPlaybackWnd playback;
    ASSERT_EQ(playback.Create(&m_parent, QRect(0, 0, 320, 240), path, 0, 10000000), S_OK);
    playback.Window()->show();
    ASSERT_EQ(playback.Play(), S_OK);
    ASSERT_TRUE(playback.WaitForEvent(20000));
    Pump(50);
    // Unzoomed: the frame-number strip along the top.
    QImage whole = Grab(playback.Window());
    EXPECT_FALSE(Near(whole.pixel(3, 3), QuadrantColour(0)));
    playback.SetSourceRect(QRect(QPoint(160, 120), QPoint(479, 359)));
    Pump(50);
    const QImage zoomedClip = Grab(playback.Window());
    EXPECT_TRUE(Near(zoomedClip.pixel(3, 3), qRgb(255, 0, 0)));
    EXPECT_TRUE(Near(zoomedClip.pixel(316, 3), qRgb(0, 255, 0)));
    EXPECT_TRUE(Near(zoomedClip.pixel(3, 236), qRgb(0, 0, 255)));
    EXPECT_TRUE(Near(zoomedClip.pixel(316, 236), qRgb(255, 255, 0)));
}

// The five mouse messages reach the parent, in the parent's coordinates.
TEST_F(VideoWindows, MouseReachesTheParent)
{
    struct Parent : QWidget {
        std::vector<std::pair<QEvent::Type, QPoint>> seen;
        void mousePressEvent(QMouseEvent* e) override
        {
            seen.emplace_back(e->type(), e->position().toPoint());
        }
        void mouseReleaseEvent(QMouseEvent* e) override
        {
            seen.emplace_back(e->type(), e->position().toPoint());
        }
        void mouseDoubleClickEvent(QMouseEvent* e) override
        {
            seen.emplace_back(e->type(), e->position().toPoint());
        }
        void mouseMoveEvent(QMouseEvent* e) override
        {
            seen.emplace_back(e->type(), e->position().toPoint());
        }
    } parent;
    parent.setMouseTracking(true);
    parent.resize(640, 480);
    parent.show();
    CBitmapRendererWnd renderer;
    ASSERT_EQ(renderer.Create(&parent, QRect(100, 50, 320, 240), MakeRgb32Header(32, 24)), S_OK);
    QWidget* window = renderer.Window();
    const QPoint at(10, 20);
    const QPoint expected(110, 70);
    QTest::mouseMove(window, at);
    QTest::mousePress(window, Qt::LeftButton, {}, at);
    QTest::mouseRelease(window, Qt::LeftButton, {}, at);
    QTest::mouseDClick(window, Qt::LeftButton, {}, at);
    QTest::mousePress(window, Qt::RightButton, {}, at);
    Pump(50);
    for (const QEvent::Type type : {QEvent::MouseMove, QEvent::MouseButtonPress,
             QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick}) {
        const auto hit = std::find_if(
            parent.seen.begin(), parent.seen.end(), [&](const auto& e) { return e.first == type; });
        ASSERT_NE(hit, parent.seen.end()) << type;
        EXPECT_EQ(hit->second, expected) << type;
    }
    // The right button's press is the last one.
    const auto last = std::find_if(parent.seen.rbegin(), parent.seen.rend(),
        [](const auto& e) { return e.first == QEvent::MouseButtonPress; });
    EXPECT_EQ(last->second, expected);
}

// Opening: the window exists only when the file opened; the facts are the
// clip's.
TEST_F(VideoWindows, PlaybackWindowOpens)
{
    const QString path = WritePlayerFixture(Folder(), PlayerFixtureNamed("wmv2.wmv"));
    CPlaybackWnd playback;
    EXPECT_EQ(playback.Volume(), -600);
    EXPECT_EQ(playback.Create(&m_parent, QRect(0, 0, 320, 240), Folder() + "/none.mp4", 0, 0),
        kSoundFileMissing);
    EXPECT_EQ(playback.Window(), nullptr);
    const QString text = Folder() + "/text.mp4";
    QFile file(text);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a movie\n");
    file.close();
    EXPECT_EQ(playback.Create(&m_parent, QRect(0, 0, 320, 240), text, 0, 0), kSoundUndecodable);
    EXPECT_EQ(playback.Window(), nullptr);
    EXPECT_EQ(playback.Play(), E_FAIL);

    ASSERT_EQ(playback.Create(&m_parent, QRect(0, 0, 320, 240), path, 0, 0), S_OK);
    ASSERT_NE(playback.Window(), nullptr);
    EXPECT_EQ(playback.Window()->objectName(), "Playback");
    EXPECT_EQ(playback.VideoRect(), QRect(0, 0, 320, 240));
    EXPECT_NEAR(playback.FrameCount30(), 90, 2);
    EXPECT_TRUE(playback.DecoderUsed());
    playback.SetRate(2.0);
    EXPECT_DOUBLE_EQ(playback.Rate(), 2.0);
    playback.Close();
    EXPECT_EQ(playback.Window(), nullptr);
}

// --- The viewer ---

constexpr int kViewerFrames = 60;

class ViewerPlaybackWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(WriteFfmpegClip(Clip("mp4"),
            {"-c:v", "libx264", "-g", "10", "-pix_fmt", "yuv420p", "-crf", "12"}, kViewerFrames));
    }
    static QString Clip(const char* type) { return Folder() + "/viewer." + type; }
    void SetUp() override
    {
        m_viewer.Services().registryRoot = kRegistryRoot;
        SetClips("autoplay", 0);
        // In a parent never shown: the viewer lays out and plays but never
        // paints (its own smooth scaling runs on Qt's pool threads, which
        // ThreadSanitizer cannot follow).
        m_parent.resize(430, 390);
        m_viewer.resize(430, 390);
        m_viewer.Create(&m_parent);
    }
    static void SetClips(const char* name, DWORD value)
    {
        ASSERT_TRUE(
            SetRegDword(kRegistryRoot, QStringLiteral("clips"), QString::fromLatin1(name), value));
    }

    TempDataRoot m_root;
    QWidget m_parent;
    CClipViewerWnd m_viewer;
};

// At 1x an MP4 plays through the playback window, the seek slider follows,
// and without "loop" it stops at the end mark through timer 666.
TEST_F(ViewerPlaybackWindow, PlaysAtNormalSpeedAndStopsAtTheEnd)
{
    SetClips("loop", 0);
    ASSERT_EQ(m_viewer.OpenClip(Clip("mp4")), S_OK);
    m_viewer.TogglePlay();
    ASSERT_TRUE(m_viewer.IsPlaying());
    ASSERT_EQ(m_viewer.Engine(), CClipViewerWnd::PlayEngine::Graph);
    CPlaybackWnd* playback = m_viewer.PlaybackWindow();
    ASSERT_NE(playback, nullptr);
    EXPECT_FALSE(playback->Window()->isHidden());
    EXPECT_EQ(playback->Window()->geometry(), m_viewer.ImageRect());
    EXPECT_EQ(playback->Volume(), m_viewer.VolumeLevel());
    std::vector<int> slider;
    ASSERT_TRUE(Pump(20000, [&] {
        slider.push_back(m_viewer.SeekSlider().GetPos());
        return !m_viewer.IsPlaying();
    }));
    EXPECT_EQ(m_viewer.Engine(), CClipViewerWnd::PlayEngine::None);
    EXPECT_EQ(m_viewer.PlaybackWindow(), nullptr);
    EXPECT_TRUE(std::is_sorted(slider.begin(), slider.end()));
    EXPECT_GT(
        std::count_if(slider.begin(), slider.end(), [](int p) { return p > 10 && p < 50; }), 0);
    EXPECT_EQ(m_viewer.CurrentFrame(), kViewerFrames - 1);
}

// With "loop" the range between the marks plays again from the start mark.
TEST_F(ViewerPlaybackWindow, LoopReplaysFromTheStartMark)
{
    SetClips("loop", 1);
    ASSERT_EQ(m_viewer.OpenClip(Clip("mp4")), S_OK);
    m_viewer.SetTrimMark(0, 20);
    m_viewer.SetTrimMark(1, 40 | viewer::kEndMarkKind);
    m_viewer.TogglePlay();
    ASSERT_EQ(m_viewer.Engine(), CClipViewerWnd::PlayEngine::Graph);
    const std::vector<int> seen = FramesSeenThenStop(m_viewer, 3000);
    int wraps = 0;
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GE(seen[i], 19) << i;
        EXPECT_LE(seen[i], 41) << i;
        if (seen[i] < seen[i - 1])
            ++wraps;
    }
    EXPECT_GE(wraps, 2); // two thirds of a second a pass
}

// A movie clip's frames show through the renderer window over the image
// rectangle, stepped or played; closing the clip takes the window away.
TEST_F(ViewerPlaybackWindow, RendererShowsTheClipsFrames)
{
    SetClips("loop", 1);
    PlayerFixture small = PlayerFixtureNamed("h264.mp4");
    small.name = "small.mp4";
    small.size = QSize(160, 120);
    const QString path = WritePlayerFixture(Folder(), small, 2);
    ASSERT_EQ(m_viewer.OpenClip(path), S_OK);
    CBitmapRendererWnd* renderer = m_viewer.RendererWindow();
    ASSERT_NE(renderer, nullptr);
    EXPECT_EQ(renderer->Window()->objectName(), "BitmapRenderer");
    EXPECT_EQ(renderer->Window()->geometry(), m_viewer.ImageRect());
    EXPECT_EQ(ReadFrameNumber(Grab(renderer->Window())), 0);
    ASSERT_EQ(m_viewer.ShowFrame(40), S_OK);
    EXPECT_EQ(ReadFrameNumber(Grab(renderer->Window())), 40);

    // Played on the stepping thread, the frames shown move on.
    m_viewer.SpeedSlider().SetPos(2);
    m_viewer.SetSpeed();
    m_viewer.TogglePlay();
    ASSERT_EQ(m_viewer.Engine(), CClipViewerWnd::PlayEngine::Step);
    // A busy machine may hold the stepping thread back: the frames are
    // looked at until one other than 40 shows.
    std::vector<int> shown;
    Pump(10000, [&] {
        shown.push_back(ReadFrameNumber(Grab(renderer->Window())));
        return shown.back() != 40;
    });
    m_viewer.TogglePlay();
    ASSERT_FALSE(shown.empty());
    EXPECT_NE(shown.back(), 40);
    EXPECT_EQ(ReadFrameNumber(Grab(renderer->Window())), m_viewer.CurrentFrame());

    m_viewer.CloseClip();
    EXPECT_EQ(m_viewer.RendererWindow(), nullptr);
}

// A file the playback window refuses (here: gone from the disk since the
// viewer opened it) plays on the stepping thread from the open clip source.
TEST_F(ViewerPlaybackWindow, RefusedFilePlaysOnTheSteppingThread)
{
    SetClips("loop", 1);
    const QString gone = Folder() + "/gone.mp4";
    QFile::remove(gone);
    ASSERT_TRUE(QFile::copy(Clip("mp4"), gone));
    ASSERT_EQ(m_viewer.OpenClip(gone), S_OK);
    ASSERT_TRUE(QFile::remove(gone));
    m_viewer.TogglePlay();
    ASSERT_TRUE(m_viewer.IsPlaying());
    EXPECT_EQ(m_viewer.Engine(), CClipViewerWnd::PlayEngine::Step);
    EXPECT_EQ(m_viewer.PlaybackWindow(), nullptr);
    const std::vector<int> seen = FramesSeenThenStop(m_viewer, 1000);
    ASSERT_FALSE(seen.empty());
    EXPECT_GT(seen.back(), seen.front());
}

// A speed change moves playback to the stepping thread, and back at 1x the
// next start uses the window again; the volume reaches the window.
TEST_F(ViewerPlaybackWindow, SpeedChangeRestartsOnTheSteppingThread)
{
    SetClips("loop", 1);
    ASSERT_EQ(m_viewer.OpenClip(Clip("mp4")), S_OK);
    m_viewer.TogglePlay();
    ASSERT_EQ(m_viewer.Engine(), CClipViewerWnd::PlayEngine::Graph);
    m_viewer.VolumeSlider().SetPos(8);
    m_viewer.SetVolume();
    EXPECT_EQ(m_viewer.PlaybackWindow()->Volume(), 0);
    m_viewer.SpeedSlider().SetPos(2);
    m_viewer.SetSpeed();
    EXPECT_TRUE(m_viewer.IsPlaying());
    EXPECT_EQ(m_viewer.Engine(), CClipViewerWnd::PlayEngine::Step);
    EXPECT_EQ(m_viewer.PlaybackWindow(), nullptr);
    m_viewer.TogglePlay();
    m_viewer.SpeedSlider().SetPos(0);
    m_viewer.SetSpeed();
    m_viewer.TogglePlay();
    EXPECT_EQ(m_viewer.Engine(), CClipViewerWnd::PlayEngine::Graph);
    m_viewer.TogglePlay();
    EXPECT_FALSE(m_viewer.IsPlaying());
}

} // namespace
} // namespace zk::test
