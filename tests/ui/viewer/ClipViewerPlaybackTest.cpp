// The clip viewer's timed playback: the slider mappings and the range rules
// by tables, then the window offscreen playing zkd clips on the stream thread
// and MP4 and AVI clips on the stepping thread, stopping at the end mark
// through timer 666, looping over crossed marks, keeping pace with the speed,
// and stopping without a deadlock when the user steps, seeks or closes.
#include "ui/ClipViewerWnd.h"

#include "app/RegistryHelpers.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"
#include "tests/ui/viewer/ClipViewerTestSupport.h"
#include "tests/ui/viewer/ViewerPlaySupport.h"
#include "ui/ClipViewerGeometry.h"
#include "ui/ClipViewerPlayRules.h"
#include "ui/PlaybackWnd.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QTime>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace zk::test {
namespace {

// --- Tables ---

TEST(ClipViewerPlayRules, SpeedAndVolumeSliders)
{
    const struct {
        int position;
        double speed;
    } speeds[] = {{-16, 0.125}, {-8, std::sqrt(8.0) / 8.0}, {0, 1.0}, {1, 1.5}, {16, 656.8408}};
    for (const auto& c : speeds)
        EXPECT_NEAR(viewer::SpeedForSlider(c.position), c.speed, 1e-4) << c.position;
    const struct {
        int position;
        int32_t level;
    } volumes[] = {{-8, -9600}, {-7, -2410}, {-4, -1200}, {0, -600}, {4, -250}, {8, 0}};
    for (const auto& c : volumes)
        EXPECT_EQ(viewer::VolumeForSlider(c.position), c.level) << c.position;
}

TEST(ClipViewerPlayRules, StartFrameBetweenTheMarks)
{
    const struct {
        int s, e, current, start;
    } cases[] = {
        // Crossed marks 100/50: the middle moves to the start mark, the last
        // three frames to 0.
        {100, 50, 0, 0},
        {100, 50, 49, 49},
        {100, 50, 50, 100},
        {100, 50, 99, 100},
        {100, 50, 100, 100},
        {100, 50, 5000, 5000},
        {100, 50, 9997, 0},
        // In order 50..100: at least the start mark; near the end mark back
        // to the start.
        {50, 100, 0, 50},
        {50, 100, 70, 70},
        {50, 100, 97, 97},
        {50, 100, 98, 50},
        {50, 100, 200, 50},
    };
    for (const auto& c : cases)
        EXPECT_EQ(viewer::StartFrame(c.current, c.s, c.e, 10000), c.start)
            << c.s << " " << c.current;
}

TEST(ClipViewerPlayRules, StepsWrapAndEnd)
{
    const struct {
        int current, s, e;
        bool past;
        int loop, end;
    } cases[] = {
        {29, 0, 30, false, 0, 29}, // the default end mark is the frame count
        {30, 0, 30, true, 0, 29},
        {31, 0, 30, true, 0, 29},
        {11, 2, 10, true, 2, 10},
        {10, 2, 10, false, 2, 10},
        // Crossed 20/10: 11..19 lies outside, so does the clip's end.
        {11, 20, 10, true, 20, 10},
        {25, 20, 10, false, 0, 29},
        {30, 20, 10, true, 0, 29},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current * 100 + c.s);
        EXPECT_EQ(viewer::PastRange(c.current, c.s, c.e, 30), c.past);
        EXPECT_EQ(viewer::LoopFrame(c.current, c.s, c.e), c.loop);
        EXPECT_EQ(viewer::EndFrame(c.current, c.s, c.e, 30), c.end);
    }
    EXPECT_NEAR(viewer::StepIntervalMs(30.0, 1.0), 33.333, 1e-3);
    EXPECT_NEAR(viewer::StepIntervalMs(30.0, 4.0), 8.333, 1e-3);
    EXPECT_NEAR(viewer::StepIntervalMs(25.0, 0.125), 320.0, 1e-9);
}

// --- The window ---

constexpr int kLongFrames = 60; // two seconds at 30 frames a second

class ClipViewerPlay : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new QTemporaryDir;
        ASSERT_TRUE(WriteZkdClip(Clip("zkd"), kClipFrames));
        ASSERT_TRUE(WriteFfmpegClip(Clip("mp4"),
            {"-c:v", "libx264", "-g", "10", "-pix_fmt", "yuv420p", "-crf", "12"}, kLongFrames));
        ASSERT_TRUE(WriteFfmpegClip(
            Clip("avi"), {"-c:v", "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj420p"}, kLongFrames));
        ASSERT_TRUE(WriteFfmpegClip(Clip("wmv"), {"-c:v", "wmv2", "-q:v", "2"}, kLongFrames));
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    static QString Clip(const char* type)
    {
        return s_dir->filePath(QStringLiteral("clip.") + type);
    }

    void SetUp() override
    {
        m_viewer.Services().registryRoot = kRegistryRoot;
        SetClips("autoplay", 0);
        m_viewer.resize(430, 390);
        m_viewer.Create(nullptr);
    }
    static void SetClips(const char* name, DWORD value)
    {
        ASSERT_TRUE(
            SetRegDword(kRegistryRoot, QStringLiteral("clips"), QString::fromLatin1(name), value));
    }
    QImage Painted()
    {
        return m_viewer.grab(m_viewer.ImageRect()).toImage().convertToFormat(QImage::Format_RGB32);
    }
    // Runs the GUI thread's events until playback stopped.
    bool PumpUntilStopped(int timeoutMs = 20000)
    {
        return Pump(timeoutMs, [&] { return !m_viewer.IsPlaying(); });
    }

    static QTemporaryDir* s_dir;
    TempDataRoot m_root;
    CClipViewerWnd m_viewer;
};
QTemporaryDir* ClipViewerPlay::s_dir = nullptr;

// Without "loop" a zkd clip plays on the stream thread to its end and stops
// by itself; the end mark's frame is shown and painted.
TEST_F(ClipViewerPlay, ZkdWithoutLoopStopsAtTheEndMark)
{
    SetClips("loop", 0);
    ASSERT_EQ(m_viewer.OpenClip(Clip("zkd")), S_OK);
    m_viewer.OnCommand(CClipViewerWnd::kPlayPause, nullptr);
    ASSERT_TRUE(m_viewer.IsPlaying());
    EXPECT_EQ(m_viewer.Engine(), CClipViewerWnd::PlayEngine::Stream);
    EXPECT_EQ(
        m_viewer.Button(CClipViewerWnd::kPlayPause)->BitmapId(), CClipViewerWnd::kPlayingBitmap);
    ASSERT_TRUE(PumpUntilStopped());
    EXPECT_EQ(m_viewer.Engine(), CClipViewerWnd::PlayEngine::None);
    EXPECT_EQ(
        m_viewer.Button(CClipViewerWnd::kPlayPause)->BitmapId(), CClipViewerWnd::kPausedBitmap);
    EXPECT_EQ(m_viewer.CurrentFrame(), CClipViewerWnd::kZkdFrames - 1);
    EXPECT_EQ(m_viewer.SeekSlider().GetPos(), CClipViewerWnd::kZkdFrames - 1);
    EXPECT_GE(Psnr(m_viewer.Frame(), QuadrantFrame(kClipFrames - 1)), 35);
    Pump(50);
    EXPECT_GE(Psnr(Painted(), QuadrantFrame(kClipFrames - 1)), 35);
}

// Crossed marks: the frames between the end and the start mark never show;
// with "loop" the range plays again and again.
TEST_F(ClipViewerPlay, CrossedMarksSkipTheMiddleAndLoop)
{
    SetClips("loop", 1);
    ASSERT_EQ(m_viewer.OpenClip(Clip("zkd")), S_OK);
    m_viewer.SetTrimMark(0, 6000);
    m_viewer.SetTrimMark(1, 3000 | viewer::kEndMarkKind);
    m_viewer.TogglePlay();
    ASSERT_EQ(m_viewer.Engine(), CClipViewerWnd::PlayEngine::Stream);
    const std::vector<int> seen = FramesSeenThenStop(m_viewer, 4000);
    int wraps = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_FALSE(seen[i] > 3100 && seen[i] < 5900) << seen[i];
        if (i > 0 && seen[i] < seen[i - 1] && seen[i] < 3100 && seen[i - 1] >= 5900)
            ++wraps;
    }
    // A second and a half of the clip's second a pass: two passes at least.
    EXPECT_GE(wraps, 2);
}

// Frames a second from the (milliseconds, frame) changes seen between the
// fifth frame and the sixth from the end. A change is seen late by however
// long the looking thread was kept from looking, never early: the rate is
// the median over pairs of changes half the run apart, so a stall at one end
// of the run does not decide it.
std::optional<double> SteadyRate(const std::vector<std::pair<qint64, int>>& changes)
{
    std::vector<std::pair<qint64, int>> steady;
    for (const auto& change : changes)
        if (change.second >= 5 && change.second <= kLongFrames - 6)
            steady.push_back(change);
    const size_t half = steady.size() / 2;
    if (half < 2 || steady.back().first - steady.front().first <= 100)
        return std::nullopt;
    std::vector<double> rates;
    for (size_t i = 0; i + half < steady.size(); ++i) {
        const auto& from = steady[i];
        const auto& to = steady[i + half];
        rates.push_back(double(to.second - from.second) * 1000.0
            / double(std::max<qint64>(1, to.first - from.first)));
    }
    std::nth_element(rates.begin(), rates.begin() + rates.size() / 2, rates.end());
    return rates[rates.size() / 2];
}

// Other clips away from normal speed step through the clip source at frames
// per second x speed and end on the end mark's frame.
TEST_F(ClipViewerPlay, OtherClipsStepAtTheirRate)
{
    SetClips("loop", 0);
    const struct {
        const char* type;
        int speedPosition;
    } cases[] = {{"mp4", 3}, {"avi", 2}, {"avi", -2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.speedPosition));
        const std::vector<QImage> reference = DecodedFrames(Clip(c.type));
        ASSERT_EQ(m_viewer.OpenClip(Clip(c.type)), S_OK);
        ASSERT_EQ(m_viewer.FrameCount(), kLongFrames);
        m_viewer.SpeedSlider().SetPos(c.speedPosition);
        m_viewer.SetSpeed();
        const double speed = viewer::SpeedForSlider(c.speedPosition);
        // When each frame number first showed, from the first frame after
        // the start to the end. The step thread sets the number before it
        // decodes; a watcher thread of its own samples it every millisecond,
        // so a busy GUI thread does not delay what is seen.
        std::vector<std::pair<qint64, int>> changes;
        std::atomic<bool> watching {true};
        QElapsedTimer timer;
        timer.start();
        std::thread watcher([&] {
            while (watching.load()) {
                const int frame = m_viewer.CurrentFrame();
                if (changes.empty() || changes.back().second != frame)
                    changes.emplace_back(timer.elapsed(), frame);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        m_viewer.TogglePlay();
        const bool engine = m_viewer.Engine() == CClipViewerWnd::PlayEngine::Step;
        const bool stopped = engine && Pump(20000, [&] { return !m_viewer.IsPlaying(); });
        watching = false;
        watcher.join();
        ASSERT_TRUE(engine);
        ASSERT_TRUE(stopped);
        const std::optional<double> rate = SteadyRate(changes);
        ASSERT_TRUE(rate);
        EXPECT_NEAR(*rate, 30.0 * speed, 30.0 * speed * 0.1);
        EXPECT_EQ(m_viewer.CurrentFrame(), kLongFrames - 1);
        EXPECT_GE(Psnr(m_viewer.Frame(), reference.back()), 35);
    }
    m_viewer.SpeedSlider().SetPos(0);
    m_viewer.SetSpeed();
}

// The frame that `frame` is of the clip's pictures (PSNR >= 35), upright;
// -1 when none.
int PictureOf(const QImage& frame, int pictures)
{
    for (int k = 0; k < pictures; ++k) {
        if (Psnr(frame, QuadrantFrame(k)) >= 35)
            return k;
    }
    return -1;
}

// Every engine hands the viewer upright frames while it plays, the seek
// slider's thumb follows them, and a click on the slider seeks: playing, the
// clip plays on from there; paused, the frame there shows. The tool tip
// gives the time at the thumb.
TEST_F(ClipViewerPlay, PlaysUprightAndTheSliderFollowsAndSeeks)
{
    SetClips("loop", 1);
    const struct {
        const char* type;
        int pictures;
        int speedPosition;
        CClipViewerWnd::PlayEngine engine;
    } cases[] = {
        {"zkd", kClipFrames, 0, CClipViewerWnd::PlayEngine::Stream},
        {"mp4", kLongFrames, 0, CClipViewerWnd::PlayEngine::Graph},
        {"avi", kLongFrames, 0, CClipViewerWnd::PlayEngine::Graph},
        {"wmv", kLongFrames, 0, CClipViewerWnd::PlayEngine::Graph},
        {"mp4", kLongFrames, -1, CClipViewerWnd::PlayEngine::Step},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " at speed " + std::to_string(c.speedPosition));
        m_viewer.Create(nullptr);
        ASSERT_EQ(m_viewer.OpenClip(Clip(c.type)), S_OK);
        m_viewer.SpeedSlider().SetPos(c.speedPosition);
        m_viewer.SetSpeed();
        m_viewer.OnCommand(CClipViewerWnd::kPlayPause, nullptr);
        ASSERT_TRUE(m_viewer.IsPlaying());
        EXPECT_EQ(m_viewer.Engine(), c.engine);
        CBitmapSlider& slider = m_viewer.SeekSlider();
        const int frames = m_viewer.FrameCount();
        // The playback window draws the frames it plays itself.
        const auto playing = [&] {
            if (CPlaybackWnd* playback = m_viewer.PlaybackWindow())
                return playback->Window()->grab().toImage().scaled(kClipWidth, kClipHeight);
            return m_viewer.Frame();
        };
        ASSERT_TRUE(Pump(3000, [&] { return PictureOf(playing(), c.pictures) > 0; }))
            << "no upright picture after the first";
        std::set<int> thumb;
        for (int i = 0; i < 6; ++i) {
            Pump(120);
            EXPECT_GE(PictureOf(playing(), c.pictures), 0) << "picture " << i << " not upright";
            thumb.insert(slider.GetCurrent());
        }
        EXPECT_GE(thumb.size(), 3u) << "the thumb did not follow";

        // A click at 60 % while playing: it plays on from there.
        const int travel = slider.width() - 14;
        const auto clickAt = [&](double share) {
            QTest::mouseClick(
                &slider, Qt::LeftButton, {}, QPoint(7 + int(share * travel), slider.height() / 2));
        };
        clickAt(0.6);
        EXPECT_TRUE(m_viewer.IsPlaying());
        EXPECT_NEAR(m_viewer.CurrentFrame(), 0.6 * frames, 0.1 * frames);
        const int sought = m_viewer.CurrentFrame();
        ASSERT_TRUE(Pump(3000, [&] { return m_viewer.CurrentFrame() > sought; }));
        EXPECT_EQ(m_viewer.Button(CClipViewerWnd::kPlayPause)->BitmapId(),
            CClipViewerWnd::kPlayingBitmap);

        // The beginning key while playing: it plays on from the start.
        m_viewer.OnCommand(CClipViewerWnd::kGoToStart, nullptr);
        EXPECT_TRUE(m_viewer.IsPlaying());
        EXPECT_LE(m_viewer.CurrentFrame(), frames / 10);
        EXPECT_LE(slider.GetCurrent(), frames / 10);

        // Paused, a click at 30 % shows the frame there, and it stays.
        m_viewer.OnCommand(CClipViewerWnd::kPlayPause, nullptr);
        ASSERT_FALSE(m_viewer.IsPlaying());
        clickAt(0.3);
        EXPECT_FALSE(m_viewer.IsPlaying());
        const int paused = m_viewer.CurrentFrame();
        EXPECT_NEAR(paused, 0.3 * frames, 0.1 * frames);
        EXPECT_EQ(slider.GetCurrent(), paused);
        // A zkd clip's positions are shares of its bytes, not of its time.
        const int picture = PictureOf(m_viewer.Frame(), c.pictures);
        EXPECT_GE(picture, 0);
        if (c.engine != CClipViewerWnd::PlayEngine::Stream)
            EXPECT_NEAR(picture, 0.3 * c.pictures, 0.1 * c.pictures + 1);
        Pump(200);
        EXPECT_EQ(m_viewer.CurrentFrame(), paused);
        EXPECT_EQ(slider.ToolTipText(), m_viewer.FrameTimeText(paused));
        EXPECT_TRUE(QTime::fromString(slider.ToolTipText(), QStringLiteral("HH:mm:ss")).isValid())
            << slider.ToolTipText().toStdString();
        m_viewer.CloseClip();
    }
    m_viewer.SpeedSlider().SetPos(0);
    m_viewer.SetSpeed();
}

// A step or closing the clip stops playback at once, as does a seek slider
// move (until the drag ends); the autoplay timer starts it when a clip opens.
TEST_F(ClipViewerPlay, UserActionsStopPlayback)
{
    SetClips("loop", 1);
    SetClips("autoplay", 1);
    const struct {
        const char* type;
        std::function<void(CClipViewerWnd&)> act;
    } cases[] = {
        {"zkd", [](CClipViewerWnd& v) { v.OnCommand(CClipViewerWnd::kStepForward, nullptr); }},
        {"zkd", [](CClipViewerWnd& v) { v.OnCommand(CClipViewerWnd::kSeekSlider, nullptr); }},
        {"zkd", [](CClipViewerWnd& v) { v.CloseClip(); }},
        {"mp4", [](CClipViewerWnd& v) { v.OnCommand(CClipViewerWnd::kStepBack, nullptr); }},
        {"mp4", [](CClipViewerWnd& v) { v.Destroy(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        m_viewer.Create(nullptr);
        ASSERT_EQ(m_viewer.OpenClip(Clip(c.type)), S_OK);
        ASSERT_TRUE(Pump(5000, [&] { return m_viewer.IsPlaying(); }));
        Pump(300);
        QElapsedTimer timer;
        timer.start();
        c.act(m_viewer);
        EXPECT_FALSE(m_viewer.IsPlaying());
        EXPECT_EQ(m_viewer.Engine(), CClipViewerWnd::PlayEngine::None);
        EXPECT_LT(timer.elapsed(), 3000);
        Pump(100);
    }
}

} // namespace
} // namespace zk::test
