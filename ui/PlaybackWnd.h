#pragma once
// CPlaybackWnd: the clip viewer's child window that plays a video file with
// its sound through the clip player (recording/ClipPlayer.h), the picture
// stretched over the window. The fourcc a caller passes chooses nothing: the
// file's content decides how it is read.
//
// Sound is heard at normal speed only: a rate change to or away from 1x
// stops the player and runs it again with the sound on or off.
//
// Threading: GUI thread, except the player operations (Run, Stop,
// SetPositions, GetCurrentPosition, WaitForEvent), which a watcher thread
// may call while the window exists.

#include "platform/errors/Errors.h"
#include "recording/ClipPlayer.h"
#include "ui/VideoWindow.h"

#include <QString>

#include <cstdint>
#include <memory>

class CPlaybackWnd {
public:
    static constexpr unsigned kWindowId = 58204;
    static constexpr int32_t kInitialVolume = -600;

    CPlaybackWnd();
    ~CPlaybackWnd();
    CPlaybackWnd(const CPlaybackWnd&) = delete;
    CPlaybackWnd& operator=(const CPlaybackWnd&) = delete;

    // Creates the hidden window "Playback" at `rect` in `parent` and opens
    // `path` positioned at `startHns` (100 ns), to stop at `stopHns` (0:
    // the end). The clip player's results; on failure no window remains.
    zk::HRESULT Create(QWidget* parent, const QRect& rect, const QString& path, int64_t startHns,
        int64_t stopHns, uint32_t fourcc = 0);
    // E_FAIL without a file.
    zk::HRESULT Play();
    void SetRate(double rate);
    void SetVolume(int32_t level);
    // Places the window at the bottom of its siblings, the picture fitted.
    void UpdateVideoPosition(const QRect& rect);
    // The part of the picture shown, in picture pixels.
    void SetSourceRect(const QRect& rect);
    void Close();

    int32_t FrameCount30() const { return m_frameCount30; }
    bool DecoderUsed() const { return m_decoderUsed; }
    double Rate() const { return m_rate; }
    int32_t Volume() const { return m_volume; }
    QRect VideoRect() const { return m_videoRect; }
    CVideoWindow* Window() const { return m_window.get(); }
    zk::clip::ClipPlayer& Player() { return *m_player; }

    // The player operations.
    zk::HRESULT Run() { return m_player->Run(); }
    zk::HRESULT Stop() { return m_player->Stop(); }
    // A stop position below 0 keeps the current one.
    zk::HRESULT SetPositions(int64_t startHns, int64_t stopHns)
    {
        return m_player->SetPositions(startHns, stopHns);
    }
    int64_t GetCurrentPosition() const { return m_player->CurrentPosition(); }
    // True when playback completed (at the stop position or the end).
    bool WaitForEvent(uint32_t timeoutMs) { return m_player->WaitForEvent(timeoutMs); }

private:
    std::unique_ptr<zk::clip::ClipPlayer> m_player;
    std::unique_ptr<CVideoWindow> m_window;
    int32_t m_frameCount30 = 0;
    double m_rate = 1.0;
    int32_t m_volume = kInitialVolume;
    QRect m_videoRect;
    bool m_decoderUsed = false;
};
