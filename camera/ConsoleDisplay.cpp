/*
 * Moves a console camera's pictures from the frame buffer in the camera window to its display
 * surface, and turns changes in the camera's slot into timers and repaints. Run calls Begin,
 * repeats Round until it returns false, the camera stops or the token goes dead, and then calls
 * End, all on one thread. The buffer, its size and its event live in the camera; they are created,
 * read out and freed under the camera-list semaphore. Slot changes are handled in each round, even
 * when no frame came.
 */
#include "camera/ConsoleDisplay.h"

#include "app/MainFrameAccess.h"
#include "app/SharedStatusBlock.h"
#include "camera/CameraHost.h"

ConsoleDisplayLoop::ConsoleDisplayLoop(CCameraWnd& camera, ConsoleDisplayHooks hooks)
    : m_camera(camera)
    , m_hooks(std::move(hooks))
{
    // Only empty hooks are filled. Each default looks up the main window or host at call time, so
    // a missing one gives the fallback: no semaphore, not shown, mode 0 or not shutting down.
    ConsoleDisplayHooks& h = m_hooks;
    CCameraWnd* cam = &camera;
    if (!h.cameraListSemaphore)
        h.cameraListSemaphore = []() -> zk::Semaphore* {
            IMainFrame* frame = CameraMainFrame();
            return frame ? &frame->Layout().CameraListSemaphore() : nullptr;
        };
    if (!h.mainWindowShown)
        h.mainWindowShown = [] {
            IMainFrame* frame = CameraMainFrame();
            return frame && frame->IsShown();
        };
    if (!h.desktopWindow)
        h.desktopWindow = [cam] { return cam->m_bDesktopWindow; };
    if (!h.displayMode)
        h.displayMode = [] {
            ICameraHost* host = CameraHost();
            return host ? host->RemoteVideoMode() : 0;
        };
    if (!h.shuttingDown)
        h.shuttingDown = [] {
            ICameraHost* host = CameraHost();
            return host && !host->Running();
        };
    if (!h.invalidateStatusBar)
        h.invalidateStatusBar = [] {
            if (IMainFrame* frame = CameraMainFrame())
                frame->InvalidateStatusBar();
        };
}

ConsoleDisplayLoop::~ConsoleDisplayLoop() = default;

zk::Semaphore& ConsoleDisplayLoop::ListSemaphore()
{
    if (zk::Semaphore* semaphore = m_hooks.cameraListSemaphore())
        return *semaphore;
    // Made at the first call that gets no layout semaphore, then reused, so Begin, Round and End
    // still lock the same object.
    if (!m_ownSemaphore)
        m_ownSemaphore.emplace(true, m_camera.Engine()->clock);
    return *m_ownSemaphore;
}

void ConsoleDisplayLoop::Begin()
{
    if (CameraStatus* slot = m_camera.Slot())
        m_slotSize = QSize(int(LoadShared(slot->captureWidth)), int(LoadShared(slot->captureHeight)));
    const QSize size = m_camera.FrameSize();
    zk::SemaphoreGuard guard(ListSemaphore());
    m_camera.m_consoleFrameEvent
        = std::make_unique<zk::Event>(zk::EventReset::Auto, false, m_camera.Engine()->clock);
    m_camera.m_consoleDibSize = size;
    // Four bytes a pixel, zeroed: 640 x 480 gives 1,228,800 bytes. The casts come before the
    // product so that it is not computed in int.
    m_camera.m_consoleDib.assign(
        size.isEmpty() ? 0 : size_t(size.width()) * size_t(size.height()) * 4, 0);
}

bool ConsoleDisplayLoop::Round()
{
    CCameraEngine& e = *m_camera.Engine();
    // The event lives until End, which runs on this thread.
    const bool gotFrame = m_camera.m_consoleFrameEvent->Wait(kWaitMs);
    const uint32_t now = e.clock.NowMs32();
    if (m_hooks.shuttingDown())
        e.displayPaused = true;

    if (CameraStatus* slot = m_camera.Slot()) {
        // Cleared before the timer is armed, so one request arms it once.
        if (LoadShared(slot->bringToFront) != 0) {
            StoreShared(slot->bringToFront, uint8_t(0));
            e.ArmTimer(CCameraWnd::kBringToFrontTimerId, kRequestDelayMs);
        }
        const bool triggered = LoadShared(slot->triggered) != 0;
        if (triggered != m_triggered) {
            m_triggered = triggered;
            m_camera.InvalidateBorder();
            m_hooks.invalidateStatusBar();
        }
        const bool selected = LoadShared(slot->selected) != 0;
        if (selected != m_selected) {
            m_selected = selected;
            m_camera.InvalidateBorder();
        }
        const QSize size(int(LoadShared(slot->captureWidth)), int(LoadShared(slot->captureHeight)));
        // The buffer still has the size Begin gave it, so the loop ends here and End frees it.
        if (size != m_slotSize) {
            // The camera engine restarts the camera for the new size.
            e.ArmTimer(CCameraWnd::kConsoleRestartTimerId, kRequestDelayMs);
            return false;
        }
    }

    // This reference keeps the surface alive until the round ends.
    const std::shared_ptr<zk::DisplaySurface> surface = m_camera.Surface();
    if (!gotFrame || e.displayPaused || !surface)
        return true;
    const int mode = m_hooks.displayMode();
    // The unsigned difference survives the clock's wrap: last 0xFFFFFF00 and now 0x100 give 512
    // ms, still too early in mode 1. m_blitted lets the first frame through.
    if (mode >= 2 || (mode == 1 && m_blitted && now - m_lastBlitMs < kSlowDisplayMs))
        return true;
    if (!m_hooks.mainWindowShown() && !m_hooks.desktopWindow()) {
        // Filled once on going hidden; later hidden frames leave the surface alone.
        if (m_drewLast)
            surface->Fill(kHiddenFill);
        m_drewLast = false;
        return true;
    }
    {
        zk::SemaphoreGuard guard(ListSemaphore());
        const QSize size = m_camera.m_consoleDibSize;
        // The write queues the repaint of the paint rectangle.
        if (surface->Write(m_camera.m_consoleDib.data(), size.width() * 4, size))
            ++m_copies;
    }
    m_lastBlitMs = now;
    m_blitted = true;
    m_drewLast = true;
    return true;
}

void ConsoleDisplayLoop::End()
{
    zk::SemaphoreGuard guard(ListSemaphore());
    m_camera.m_consoleDib.clear();
    m_camera.m_consoleDib.shrink_to_fit();
    m_camera.m_consoleDibSize = QSize();
    m_camera.m_consoleFrameEvent.reset();
}

void ConsoleDisplayLoop::Run(const CameraThreadToken* token)
{
    CCameraEngine& e = *m_camera.Engine();
    Begin();
    // Round comes last, so a stop is noticed before another wait begins.
    while (e.run && (!token || token->live) && Round()) {
    }
    End();
}

uint32_t ConsoleDisplayThread(CCameraWnd& camera, std::shared_ptr<CameraThreadToken> token)
{
    ConsoleDisplayLoop loop(camera);
    loop.Run(token.get());
    return 0;
}
