// The engine's side of the live display: the display surface, the zoom state
// and the repaint requests that other threads send to the window half.
#include "camera/CameraWnd.h"

#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "camera/CameraHost.h"
#include "camera/CameraSettings.h"

// ---------------------------------------------------------------------------
// Repaint requests

bool CCameraEngine::PostRepaint(unsigned kinds)
{
    std::lock_guard lock(m_posterMutex);
    if (!m_poster)
        return false;
    m_poster(kinds);
    return true;
}

void CCameraEngine::SetRepaintPoster(const void* owner, std::function<void(unsigned)> poster)
{
    std::lock_guard lock(m_posterMutex);
    m_posterOwner = owner;
    m_poster = std::move(poster);
}

void CCameraEngine::ClearRepaintPoster(const void* owner)
{
    std::lock_guard lock(m_posterMutex);
    if (m_posterOwner != owner)
        return;
    m_posterOwner = nullptr;
    m_poster = nullptr;
}

// ---------------------------------------------------------------------------
// The surface

std::shared_ptr<zk::DisplaySurface> CCameraWnd::Surface() const
{
    std::lock_guard lock(m_surfaceMutex);
    return m_surface;
}

bool CCameraWnd::CreateDisplaySurface()
{
    CCameraEngine& e = *m_engine;
    m_bSystemMemorySurface
        = GetRegDword(CameraAppRoot(), QStringLiteral("Options"), QStringLiteral("gdi"), 0) != 0;
    ICameraHost* host = CameraHost();
    if (host && host->ServiceMode()) {
        // A service instance draws nothing.
        e.displayPaused = false;
        return true;
    }
    const QSize size = FrameSize();
    auto surface = std::make_shared<zk::DisplaySurface>(size);
    zk::HRESULT code = zk::S_OK;
    if (size.isEmpty())
        code = zk::E_INVALIDARG;
    else if (!surface->IsValid())
        code = zk::E_OUTOFMEMORY;
    CameraStatus* slot = Slot();
    // A surface made at last takes back only the display's own error: a
    // connection error the camera's threads set meanwhile stays on the tile.
    const auto storeCode = [&](zk::HRESULT value) {
        const int32_t previous = e.displayError.exchange(int32_t(value));
        if (!slot || e.console)
            return;
        if (value != zk::S_OK)
            StoreShared(slot->errorCode, int32_t(value));
        else if (previous != 0 && LoadShared(slot->errorCode) == previous)
            StoreShared(slot->errorCode, int32_t(0));
    };
    if (code != zk::S_OK) {
        storeCode(code);
        return false;
    }
    storeCode(zk::S_OK);
    // The window learns of each new frame through the engine, which outlives
    // any surface a thread still holds.
    surface->SetRepaintPoster([weak = std::weak_ptr<CCameraEngine>(m_engine)] {
        auto engine = weak.lock();
        return engine && engine->PostRepaint(CCameraEngine::kRepaintVideo);
    });
    {
        std::lock_guard lock(m_surfaceMutex);
        m_surface = surface;
    }
    surface->FillTestPattern();
    e.displayPaused = false;
    return true;
}

void CCameraWnd::ReleaseDisplaySurfaces()
{
    std::shared_ptr<zk::DisplaySurface> released;
    {
        std::lock_guard lock(m_surfaceMutex);
        released.swap(m_surface);
    }
    // A thread that still holds the old surface writes into it unseen.
    if (released)
        released->SetRepaintPoster(nullptr);
    m_screenBuffer.clear();
}

QImage CCameraWnd::GetCurrentImage()
{
    if (!m_engine->console)
        return m_engine->frameRing.GrabBitmap();
    const std::shared_ptr<zk::DisplaySurface> surface = Surface();
    return surface ? surface->Image().copy() : QImage();
}

// ---------------------------------------------------------------------------
// Geometry and zoom

CCameraWnd::Zoom CCameraWnd::ZoomState() const
{
    std::lock_guard lock(m_sourceMutex);
    return {m_zoomRect, m_zoomFactor};
}

void CCameraWnd::SetZoom(const Zoom& zoom)
{
    std::lock_guard lock(m_sourceMutex);
    m_zoomRect = zoom.source;
    m_zoomFactor = zoom.factor;
}

void CCameraWnd::CalcVideoRect()
{
    if (m_view)
        m_view->CalcVideoRect();
}

void CCameraWnd::SetShowNames(bool show)
{
    m_bNamesShown = show;
    CalcVideoRect();
    if (m_view)
        m_view->Invalidate();
}

void CCameraWnd::OnZoomOut()
{
    SetZoom({QRect(QPoint(0, 0), FrameSize()), 1.0});
    CalcVideoRect();
    if (m_view)
        m_view->Invalidate();
}

void CCameraWnd::InvalidateBorder()
{
    if (!m_engine->borderPending.exchange(true)
        && !m_engine->PostRepaint(CCameraEngine::kRepaintBorder))
        m_engine->borderPending = false;
}
