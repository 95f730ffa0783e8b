#include "camera/CameraWnd.h"

#include "app/SharedStatusBlock.h"
#include "app/ZorvKelmApp.h"
#include "platform/errors/Errors.h"

#include <ctime>

CCameraWnd::CCameraWnd(QString name)
    : m_name(std::move(name))
{
    CZorvKelmApp* app = ZkAppOrNull();
    if (app && app->m_pStatus && !app->consoleMode) {
        m_pStatus = ClaimCameraSlot(*app->m_pStatus, int64_t(std::time(nullptr)));
        if (m_pStatus)
            WriteStatusText(m_pStatus->name, m_name);
    }
}

CCameraWnd::~CCameraWnd()
{
    if (m_pStatus)
        ReleaseCameraSlot(*m_pStatus);
}

bool CCameraWnd::IsSelected() const
{
    return m_pStatus && LoadShared(m_pStatus->selected) != 0;
}

void CCameraWnd::SetSelected(bool selected)
{
    if (m_pStatus)
        StoreShared(m_pStatus->selected, uint8_t(selected ? 1 : 0));
}

void CCameraWnd::OnTimer(unsigned id)
{
    if (id == kStopTimerId)
        OnStopTimer();
}

void CCameraWnd::OnStopTimer()
{
    KillTimer(kStopTimerId);
    m_bRunning = false;
    m_bStopping = false;
}

int CCameraWnd::StartWebcast()
{
    m_webcastRunning = false;
    m_webcastAudioStream = -1;
    m_webcastVideoStream = -1;
    return zk::E_NOTIMPL;
}

uint32_t AltThread(CCameraWnd&)
{
    return 0;
}

uint32_t WebThread(CCameraWnd&)
{
    return 0;
}

uint32_t WmThread(CCameraWnd&)
{
    return 0;
}

uint32_t ConsoleDisplayThread(CCameraWnd&)
{
    return 0;
}
