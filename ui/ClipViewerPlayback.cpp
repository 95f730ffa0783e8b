// The clip viewer's timed playback: play and pause, the range between the
// trim marks with or without looping, the speed and the volume. zkd clips play
// through the stream player on the play thread; every other clip (and a zkd
// clip the stream player cannot open) steps frame by frame through the clip
// source on the stepping thread, except that other files at normal speed play
// with their sound through the playback window, watched by the graph thread. The end of a range without looping comes
// back to the GUI thread through timer 666.
#include "ui/ClipViewerWnd.h"

#include "app/RegistryHelpers.h"
#include "platform/clock/Clock.h"
#include "platform/paths/ClipAttributes.h"
#include "platform/sync/Sync.h"
#include "recording/ClipSourceRules.h"
#include "recording/ClipStream.h"
#include "ui/ClipViewerGeometry.h"
#include "ui/ClipViewerPlayRules.h"
#include "ui/PlaybackWnd.h"

#include "platform/threads/HappensBefore.h"
#include "platform/threads/PostEvent.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>

#include <algorithm>
#include <cmath>

using namespace zk;

namespace {

// The stream player's frame wait, and the stepping thread's pause.
constexpr uint32_t kFrameWaitMs = 250;
constexpr uint32_t kStepSleepMs = 20;
// A looping pass that showed no frame (an empty range) waits this long
// before it plays the range again.
constexpr uint32_t kEmptyPassMs = 50;
constexpr unsigned kTimerDelayMs = 50;
// The graph thread's wait for the playback window's completion.
constexpr uint32_t kGraphWaitMs = 100;

QEvent::Type PlaybackUpdateEventType()
{
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

} // namespace

void CClipViewerWnd::TogglePlay()
{
    if (!m_bOpen || !m_bHasFormat)
        return;
    if (!m_bPlaying) {
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
        StartPlay();
        QGuiApplication::restoreOverrideCursor();
        if (m_bPlaying) {
            if (CSkinButton* button = Button(kPlayPause))
                button->SetBitmap(kPlayingBitmap);
        }
        UpdateButtons();
    } else {
        StopPlay();
        UpdateButtons();
        if (CSkinButton* button = Button(kPlayPause))
            button->SetBitmap(kPausedBitmap);
    }
    FocusAway();
}

void CClipViewerWnd::StartPlay()
{
    if (m_playThread.joinable() || !m_bHasFormat || m_nFrames <= 0)
        return;
    // A clip still being written plays to its length now.
    if (!m_bZkd && m_timers.ArmedInterval(kGrowTimer))
        FollowGrowth();
    const int s = int(m_marks[0] & viewer::kMarkFrameMask);
    const int e = int(m_marks[1] & viewer::kMarkFrameMask);
    const int current = viewer::StartFrame(m_nCurrentFrame.load(), s, e, m_nFrames);
    if (current != m_nCurrentFrame.load())
        ShowFrame(current);
    const bool loop
        = GetRegDword(m_services.registryRoot, QStringLiteral("clips"), QStringLiteral("loop"), 1)
        != 0;
    m_bPlaying = true;
    if (m_bZkd && StartStream(s, e)) {
        m_engine = PlayEngine::Stream;
        m_playThread = std::thread(
            [this, stream = m_stream.get(), loop, s, e] { ViewerPlayThread(stream, loop, s, e); });
    } else if (!m_bZkd && !m_bJpeg && std::abs(m_dSpeed.load() - 1.0) <= 0.01
        && StartPlaybackWindow(s, e)) {
        m_engine = PlayEngine::Graph;
        m_playThread = std::thread(
            [this, playback = m_playback.get(), loop, s, e] { ViewerGraphThread(playback, loop, s, e); });
    } else {
        m_engine = PlayEngine::Step;
        m_playThread = std::thread([this, loop, s, e] { ViewerStepThread(loop, s, e); });
    }
}

bool CClipViewerWnd::StartStream(int s, int e)
{
    // The stream opens with the clip's length now: the source takes the
    // same, so that their fractions agree.
    FollowGrowth();
    auto stream = std::make_unique<CClipStream>();
    const double frames = m_nFrames;
    const int64_t start = clip::FractionPosition(
        m_source.FirstRecord(), m_source.FileEnd(), m_nCurrentFrame.load() / frames);
    if (FAILED(stream->Open(m_path, start, true, s / frames, e / frames)))
        return false;
    // Top-down, as the clip source's frames and the renderer take them. Open
    // sets the stream's default (bottom-up) again, so this comes after it.
    stream->SetFlip(false);
    stream->SetSpeed(m_dSpeed.load());
    stream->SetVolume(m_nVolume.load());
    m_stream = std::move(stream);
    return true;
}

int64_t CClipViewerWnd::FrameTimeHns(int frame) const
{
    const double perSecond = std::max(m_nFrameStep, 1) * (m_dFrameRate > 0 ? m_dFrameRate : 30.0);
    return int64_t(std::llround(frame * 1e7 / perSecond));
}

bool CClipViewerWnd::StartPlaybackWindow(int s, int e)
{
    const int current = m_nCurrentFrame.load();
    const int64_t start = FrameTimeHns(current);
    const int64_t stop = (e >= s || current < s) ? FrameTimeHns(e) : 0;
    auto playback = std::make_unique<CPlaybackWnd>();
    if (FAILED(playback->Create(this, m_imageRect, m_path, start, stop)))
        return false;
    playback->SetVolume(m_nVolume.load());
    playback->UpdateVideoPosition(m_imageRect);
    playback->SetSourceRect(m_sourceRect);
    playback->Window()->raise();
    playback->Window()->show();
    if (FAILED(playback->Play()))
        return false;
    m_playback = std::move(playback);
    return true;
}

void CClipViewerWnd::ClosePlaybackWindow()
{
    if (!m_playback)
        return;
    m_playback->Window()->hide();
    m_playback->Stop();
    m_playback.reset();
}

void CClipViewerWnd::StopPlay()
{
    m_bPlaying = false;
    if (!m_playThread.joinable())
        return;
    // The play threads never wait on the GUI thread, so the join is bounded
    // by their longest wait (a quarter of a second; a second for the
    // playback window's state changes).
    m_playThread.join();
    m_stream.reset();
    ClosePlaybackWindow();
    m_engine = PlayEngine::None;
    ShowFrame(m_nCurrentFrame.load());
}

void CClipViewerWnd::SetSpeed()
{
    const double speed = viewer::SpeedForSlider(m_speedSlider.GetPos());
    m_dSpeed = speed;
    // The playback window plays at normal speed only: the stepping thread
    // takes over.
    if (m_engine == PlayEngine::Graph && std::abs(speed - 1.0) > 0.01) {
        StopPlay();
        StartPlay();
    }
    if (m_playback)
        m_playback->SetRate(speed);
    // A stream whose lock cannot be had keeps its speed; the next slider
    // move applies.
    if (m_stream)
        m_stream->SetSpeed(speed);
    FocusAway();
}

void CClipViewerWnd::SetVolume()
{
    const int32_t level = viewer::VolumeForSlider(m_volumeSlider.GetPos());
    m_nVolume = level;
    if (m_stream)
        m_stream->SetVolume(level);
    if (m_playback)
        m_playback->SetVolume(level);
}

void CClipViewerWnd::OnTimer(unsigned id)
{
    if (id == kAutoplayTimer) {
        m_timers.KillTimer(kAutoplayTimer);
        if (!m_bPlaying)
            TogglePlay();
    } else if (id == kEndTimer) {
        m_timers.KillTimer(kEndTimer);
        if (m_bPlaying)
            TogglePlay();
    } else if (id == kGrowTimer) {
        // While the stream plays, it and the source keep the length it
        // opened with; the next start takes the new one.
        if (!IsOpenForWriting(m_path))
            m_timers.KillTimer(kGrowTimer);
        if (!m_bPlaying)
            FollowGrowth();
    }
}

// --- Play threads ---

void CClipViewerWnd::PostFrame(const QImage& frame)
{
    SetFrame(frame);
}

void CClipViewerWnd::PostPlaybackUpdate()
{
    if (m_bUpdatePosted.exchange(true))
        return;
    auto* update = new QEvent(PlaybackUpdateEventType());
    PostToOtherThread(this, update);
}

bool CClipViewerWnd::event(QEvent* event)
{
    AcquireFromOtherThread(event);
    if (event->type() != PlaybackUpdateEventType())
        return QWidget::event(event);
    m_bUpdatePosted = false;
    ShowSliderAt(m_nCurrentFrame.load());
    update(m_imageRect);
    return true;
}

void CClipViewerWnd::ViewerPlayThread(CClipStream* stream, bool loop, int s, int e)
{
    Event frameEvent(EventReset::Auto);
    const BITMAPINFOHEADER format = stream->OutputFormat();
    const int width = format.biWidth;
    const int height = std::abs(format.biHeight);
    const int frames = m_nFrames;
    std::vector<uint8_t> bits;
    while (m_bPlaying) {
        if (FAILED(stream->Play(&frameEvent)))
            break;
        bool shown = false;
        while (m_bPlaying) {
            // The end is set after the last frame's event: seen ended, every
            // frame event is already there.
            const bool ended = stream->Ended();
            if (!frameEvent.Wait(ended ? 0 : kFrameWaitMs)) {
                if (ended)
                    break;
                continue;
            }
            shown = true;
            m_nCurrentFrame
                = std::clamp(int(std::lround(stream->Position() * frames)), 0, frames - 1);
            if (stream->FrameCopy(bits))
                PostFrame(
                    QImage(bits.data(), width, height, width * 4, QImage::Format_RGB32).copy());
        }
        if (!m_bPlaying)
            break;
        const int current = m_nCurrentFrame.load();
        if (!loop) {
            m_nCurrentFrame = viewer::EndFrame(current, s, e, frames);
            PostPlaybackUpdate();
            m_timers.SetTimer(kEndTimer, kTimerDelayMs);
            break;
        }
        if (!shown)
            zk::Sleep(kEmptyPassMs);
        const int next = viewer::LoopFrame(current, s, e);
        m_nCurrentFrame = next;
        stream->Seek(double(next) / frames);
    }
    stream->Close();
}

void CClipViewerWnd::ViewerStepThread(bool loop, int s, int e)
{
    const int frames = m_nFrames;
    double t = double(zk::TickMs());
    while (m_bPlaying) {
        const double interval = viewer::StepIntervalMs(m_dFrameRate, m_dSpeed.load());
        int current = m_nCurrentFrame.load();
        bool advanced = false;
        while (double(zk::TickMs()) - t > interval) {
            t += interval;
            ++current;
            advanced = true;
        }
        if (advanced) {
            if (viewer::PastRange(current, s, e, frames)) {
                if (!loop) {
                    m_nCurrentFrame = viewer::EndFrame(current, s, e, frames);
                    PostPlaybackUpdate();
                    m_timers.SetTimer(kEndTimer, kTimerDelayMs);
                    return;
                }
                current = viewer::LoopFrame(current, s, e);
            }
            m_nCurrentFrame = current;
            if (SUCCEEDED(ReadFrame(current)))
                TakeSourceFrame();
            PostPlaybackUpdate();
        }
        zk::Sleep(kStepSleepMs);
    }
}

void CClipViewerWnd::ViewerGraphThread(CPlaybackWnd* playback, bool loop, int s, int e)
{
    const int frames = m_nFrames;
    const double framesPerHns = std::max(m_nFrameStep, 1) * m_dFrameRate * 1e-7;
    const auto follow = [&] {
        const int current = int(double(playback->GetCurrentPosition()) * framesPerHns);
        m_nCurrentFrame = std::clamp(current, 0, std::max(frames - 1, 0));
        PostPlaybackUpdate();
        return current;
    };
    while (m_bPlaying) {
        const int current = follow();
        const bool completed = current >= frames || playback->WaitForEvent(kGraphWaitMs);
        if (!completed || !m_bPlaying)
            continue;
        if (!loop) {
            m_nCurrentFrame = viewer::EndFrame(m_nCurrentFrame.load(), s, e, frames);
            PostPlaybackUpdate();
            m_timers.SetTimer(kEndTimer, kTimerDelayMs);
            return;
        }
        playback->Stop();
        playback->SetPositions(FrameTimeHns(s), e >= s ? FrameTimeHns(e) : -1);
        if (FAILED(playback->Run()))
            break;
    }
    follow();
}
