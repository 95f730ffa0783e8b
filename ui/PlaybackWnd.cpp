/*
 * Plays a stretch of a clip: the player hands each frame to a sink, which copies it into a surface
 * that the video window displays. Create must succeed before Play can run. Volume and rate may be
 * set earlier, as they are kept and handed to the player at each Create.
 */
#include "ui/PlaybackWnd.h"

#include "recording/ClipPlayerRules.h"

using namespace zk;

CPlaybackWnd::CPlaybackWnd()
    : m_player(std::make_unique<clip::ClipPlayer>())
{
}

CPlaybackWnd::~CPlaybackWnd()
{
    Close();
}

// Closes the previous clip first, so the object can be reused. If Open fails there is no window
// and the frame count is 0.
HRESULT CPlaybackWnd::Create(QWidget* parent, const QRect& rect, const QString& path,
    int64_t startHns, int64_t stopHns, uint32_t /*fourcc*/)
{
    Close();
    m_player->SetVolume(m_volume);
    m_player->SetRate(m_rate);
    const HRESULT hr = m_player->Open(path, startHns, stopHns);
    if (FAILED(hr))
        return hr;
    const clip::PlayerFacts facts = m_player->Facts();
    m_videoRect = QRect(QPoint(0, 0), facts.videoSize);
    m_frameCount30 = clip::FrameCount30(facts.durationHns);
    m_decoderUsed = facts.decoderUsed;
    // A clip without a picture size still gets a surface of one pixel, so the window has something
    // to hold.
    auto surface = std::make_shared<DisplaySurface>(
        facts.videoSize.isEmpty() ? QSize(1, 1) : facts.videoSize);
    surface->Fill(0);
    m_window = std::make_unique<CVideoWindow>(parent, QStringLiteral("Playback"), surface);
    m_window->hide();
    m_window->setGeometry(rect);
    // The player's thread writes into the surface, which it keeps alive.
    m_player->SetFrameSink([surface](const uint8_t* bits, int stride, QSize size) {
        surface->WriteTopDown(bits, stride, size);
    });
    return S_OK;
}

HRESULT CPlaybackWnd::Play()
{
    if (!m_player->IsOpen())
        return E_FAIL;
    return m_player->Run();
}

void CPlaybackWnd::SetRate(double rate)
{
    // Compares with the old rate, so m_rate may change only at the end. A player that was not
    // running is not started.
    const bool restart = clip::NeedsRendererSwitch(m_rate, rate) && m_player->IsRunning();
    if (restart)
        m_player->Stop();
    m_player->SetRate(rate);
    if (restart)
        m_player->Run();
    m_rate = rate;
}

void CPlaybackWnd::SetVolume(int32_t level)
{
    m_volume = level;
    m_player->SetVolume(level);
}

void CPlaybackWnd::UpdateVideoPosition(const QRect& rect)
{
    if (!m_window)
        return;
    m_window->setGeometry(rect);
    m_window->lower();
    m_window->update();
}

void CPlaybackWnd::SetSourceRect(const QRect& rect)
{
    if (m_window)
        m_window->SetSourceRect(rect);
}

void CPlaybackWnd::Close()
{
    // The player is closed before the window is released. Volume and rate stay for the next
    // Create.
    m_player->Close();
    m_window.reset();
    m_decoderUsed = false;
    m_frameCount30 = 0;
    m_videoRect = {};
}
