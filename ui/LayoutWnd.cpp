#include "ui/LayoutWnd.h"

#include "app/NeighbourServices.h"
#include "app/RegistryHelpers.h"
#include "camera/CameraWnd.h"
#include "ui/LoadCameraList.h"

#include <algorithm>

CLayoutWnd::CLayoutWnd(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("live"));
    m_cameras.reserve(64);
    m_groups.reserve(16);
    m_groups.push_back(new CCameraGroup(QStringLiteral("index")));
}

CLayoutWnd::~CLayoutWnd()
{
    for (auto it = m_connections.rbegin(); it != m_connections.rend(); ++it)
        delete *it;
    for (auto it = m_groups.rbegin(); it != m_groups.rend(); ++it)
        delete *it;
    m_ds40xx.Close();
    for (CCameraWnd* camera : m_cameras)
        delete camera;
}

bool CLayoutWnd::OnCreate()
{
    m_bCameraNames
        = GetRegDword(kRegistryRoot, QStringLiteral("layout"), QStringLiteral("camnames"), 1) != 0;
    LoadCameraList(*this);
    m_ds40xx.Init();
    return true;
}

void CLayoutWnd::SortCameras()
{
    zk::SemaphoreGuard guard(m_cameraListSemaphore);
    std::stable_sort(m_cameras.begin(), m_cameras.end(),
        [](const CCameraWnd* a, const CCameraWnd* b) { return a->Pos() < b->Pos(); });
}

CCameraWnd* CLayoutWnd::GetSelectedCamera()
{
    for (auto it = m_cameras.rbegin(); it != m_cameras.rend(); ++it) {
        if ((*it)->IsSelected())
            return *it;
    }
    return m_cameras.size() == 1 ? m_cameras.front() : nullptr;
}

CCameraWnd* CLayoutWnd::SelectCamera(CCameraWnd* camera)
{
    CCameraWnd* before = nullptr;
    bool changed = false;
    for (auto it = m_cameras.rbegin(); it != m_cameras.rend(); ++it) {
        CCameraWnd* each = *it;
        if (!each->Slot())
            continue;
        const bool wanted = each == camera;
        if (each->IsSelected() && !before)
            before = each;
        if (each->IsSelected() != wanted) {
            each->SetSelected(wanted);
            changed = true;
        }
    }
    if (changed)
        UpdatePtzControls();
    return before;
}

CCameraWnd* CLayoutWnd::SelectCameraByName(const QString& name)
{
    CCameraWnd* matched = nullptr;
    bool changed = false;
    for (auto it = m_cameras.rbegin(); it != m_cameras.rend(); ++it) {
        CCameraWnd* each = *it;
        if (!each->Slot())
            continue;
        const bool wanted = each->Name().compare(name, Qt::CaseInsensitive) == 0;
        if (wanted && !matched)
            matched = each;
        if (each->IsSelected() != wanted) {
            each->SetSelected(wanted);
            changed = true;
        }
    }
    if (changed)
        UpdatePtzControls();
    return matched;
}

void CLayoutWnd::CheckCameraGraphs()
{
    for (CCameraWnd* camera : m_cameras)
        camera->CheckGraph();
}

bool CLayoutWnd::OnCommand(unsigned, QWidget*)
{
    return false;
}

void CLayoutWnd::ScheduleGroupRebuild()
{
    if (!m_bRebuildPending.exchange(true))
        SetTimer(kGroupRebuildTimerId, kGroupRebuildMs);
}

void CLayoutWnd::OnTimer(unsigned id)
{
    if (id == kGroupRebuildTimerId)
        OnGroupRebuildTimer();
}

void CLayoutWnd::OnGroupRebuildTimer()
{
    KillTimer(kGroupRebuildTimerId);
    // The groups themselves are rebuilt by the streaming groups' owner.
    ++m_nRebuildCounter;
    m_bRebuildPending = false;
}
