// The main frame's close: OnClose's steps in their order, the shutdown wait
// (timer 666), the bound a SIGTERM puts on it, and the synchronous end of the
// session.
#include "ui/MainFrame.h"

#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/SipLines.h"
#include "app/ZorvKelmApp.h"
#include "camera/CameraWnd.h"
#include "ui/LayoutWnd.h"

#include <QCoreApplication>

// Closes the main frame in two stages: a first step asks the cameras and groups to stop without
// waiting for them, then the shutdown timer polls until nothing is left running, deletes the
// cameras and ends the event loop. A bounded close takes the same path but records a start time,
// after which the poll finishes even with cameras still stopping. The end of a session runs the
// stop passes itself in a sleeping loop, because timers do not fire while it holds the thread. Two
// flags, m_bClosing and m_bQuitPosted, let the start and the end happen once each.
void CMainFrame::OnClose()
{
    if (m_bClosing)
        return;
    m_bClosing = true;
    SaveClipsPaneSettings();
    ShowViewer(std::nullopt);
    m_app.ShutWebListening();
    m_app.running = false;
    // Before the cameras stop: a camera whose alert waits for the line must
    // not place a call when another camera's stop frees it.
    StopProgramCalls();
    if (m_app.serviceMode && m_app.m_pStatus)
        SetOwnerReady(*m_app.m_pStatus, false);
    if (m_pStatusSheet)
        delete m_pStatusSheet.data();
    SaveSelectedCamera();
    for (CCameraWnd* camera : m_wndLayout->CameraList()) {
        camera->m_bStopping = true;
        camera->m_bStopFrameInput = true;
        camera->SetTimer(CCameraWnd::kStopTimerId, kCameraStopTimerMs);
    }
    std::vector<CCameraGroup*>& groups = m_wndLayout->GroupList();
    for (auto it = groups.rbegin(); it != groups.rend(); ++it)
        (*it)->DropSubscribers();
    CloseTrayIcon();
    DestroyTrayIcons();
    if (!m_app.serviceMode)
        StopSessionMonitor();
    KillTimer(kHeartbeatTimerId);
    SetTimer(kShutdownTimerId, kShutdownPollMs);
}

void CMainFrame::SaveClipsPaneSettings()
{
    if (!m_wndClipsPane.m_bSettingsChanged)
        return;
    const QString& root = m_app.m_registryRoot;
    SetRegDword(
        root, QStringLiteral("clips"), QStringLiteral("sortfolder"), m_wndClipsPane.m_nSortFolder);
    SetRegDword(root, QStringLiteral("Defaults"), QStringLiteral("StampHeight"),
        m_wndClipsPane.m_nStampHeight);
    SetRegDword(root, QStringLiteral("clips"), QStringLiteral("minimized"),
        m_wndClipsPane.m_bMinimized ? 1 : 0);
    m_wndClipsPane.m_bSettingsChanged = false;
}

void CMainFrame::SaveSelectedCamera()
{
    // With no cameras, or in service mode, the stored name stays as it was; with cameras but no
    // selection an empty name is stored.
    if (m_app.serviceMode || m_wndLayout->CameraList().empty())
        return;
    CCameraWnd* selected = m_wndLayout->GetSelectedCamera();
    SetRegString(m_app.m_registryRoot, QStringLiteral("layout"),
        selected ? selected->Name() : QString(), QStringLiteral("selcam"));
    m_wndLayout->SelectCamera(nullptr);
}

void CMainFrame::CloseTrayIcon()
{
    if (m_services.removeTrayIcon)
        m_services.removeTrayIcon();
}

void CMainFrame::DestroyTrayIcons()
{
    if (m_services.destroyTrayIcons)
        m_services.destroyTrayIcons();
}

void CMainFrame::StopSessionMonitor()
{
    if (m_services.stopSessionMonitor)
        m_services.stopSessionMonitor();
}

bool CMainFrame::StillClosing()
{
    if (!m_wndClipsPane.ThreadsStopped())
        return true;
    for (const CCameraGroup* group : m_wndLayout->GroupList()) {
        if (group->SubscriberCount() > 0)
            return true;
    }
    for (const CCameraWnd* camera : m_wndLayout->CameraList()) {
        if (camera->m_bStopping)
            return true;
    }
    return false;
}

void CMainFrame::OnShutdownTimer()
{
    // The cast makes the product 64-bit, like the clock values it is compared with.
    const bool bounded = m_closeBoundStartMs
        && m_app.Clock().NowMs() - *m_closeBoundStartMs
            >= uint64_t(kEndSessionPasses) * kEndSessionPassMs;
    if (!bounded && StillClosing())
        return;
    FinishClose(bounded);
}

void CMainFrame::FinishClose(bool abandonThreads)
{
    if (m_bQuitPosted)
        return;
    KillTimer(kShutdownTimerId);
    std::vector<CCameraWnd*>& cameras = m_wndLayout->CameraList();
    {
        // The list is emptied under its semaphore, so another holder cannot meet a pointer to a
        // deleted camera.
        zk::SemaphoreGuard guard(m_wndLayout->CameraListSemaphore());
        for (CCameraWnd* camera : cameras) {
            // Only a camera still stopping gives up its threads; one that has finished is deleted
            // normally, even when abandonThreads is true.
            if (abandonThreads && camera->m_bStopping)
                camera->AbandonThreadsOnDelete();
            delete camera;
        }
        cameras.clear();
    }
    m_bQuitPosted = true;
    QCoreApplication::exit(0);
}

void CMainFrame::SendBoundedClose()
{
    // OnClose returns at once if a close is already under way, so this also puts a bound on that
    // one. A repeated call keeps the first start time and cannot extend the wait.
    OnClose();
    if (!m_closeBoundStartMs)
        m_closeBoundStartMs = m_app.Clock().NowMs();
}

// Does by hand what the timers would do, and reports what was busy when the pass began: a camera
// that completes during this pass still counts, so one more pass confirms it.
bool CMainFrame::RunStopPass()
{
    bool busy = false;
    for (CCameraWnd* camera : m_wndLayout->CameraList()) {
        if (!camera->m_bStopping)
            continue;
        busy = true;
        // The camera's own timers do not run while this thread sleeps: its
        // stop step, and its completion once the restart worker has ended.
        if (!camera->WorkerActive() && !camera->HasWorker())
            camera->OnTimer(CCameraWnd::kStopTimerId);
        if (camera->HasWorker() && !camera->WorkerActive())
            camera->OnTimer(CCameraWnd::kCompletionTimerId);
    }
    if (!m_wndClipsPane.ThreadsStopped())
        busy = true;
    for (const CCameraGroup* group : m_wndLayout->GroupList()) {
        if (group->SubscriberCount() > 0)
            busy = true;
    }
    return busy;
}

void CMainFrame::OnEndSession(bool ending)
{
    if (!ending || m_bSessionEnding || m_bQuitPosted)
        return;
    m_bSessionEnding = true;
    OnClose();
    for (unsigned pass = 0; pass < kEndSessionPasses; ++pass) {
        const bool busy = RunStopPass();
        m_app.Clock().Sleep(kEndSessionPassMs);
        if (!busy)
            break;
    }
    // Reached when idle or when the passes are used up.
    FinishClose(true);
}
