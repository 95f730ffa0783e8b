#include "ui/MainFrame.h"

#include "app/CommandMailslot.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/ZorvKelmApp.h"
#include "camera/CameraWnd.h"
#include "platform/paths/Paths.h"
#include "res/strings/StringTable.h"
#include "ui/LayoutWnd.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QVBoxLayout>

#include <algorithm>
#include <sys/statvfs.h>

namespace {

const QString kOptions = QStringLiteral("Options");
constexpr unsigned kIdsAppTitle = 57344;
constexpr uint32_t kCountdownStepMs = 500;
constexpr uint32_t kGoTimeUnitMs = 6000;

} // namespace

CMainFrame::CMainFrame(CZorvKelmApp& app)
    : m_app(app)
{
    setObjectName(QStringLiteral("CMainFrame"));
    setWindowTitle(zk::LoadString(kIdsAppTitle));
    setMinimumSize(750, 480);
    m_bConfigButtons
        = GetRegDword(m_app.m_registryRoot, QString(), QStringLiteral("ConfigButtons"), 0) != 0;
}

CMainFrame::~CMainFrame() = default;

bool CMainFrame::OnCreate()
{
    m_wndLayout = new CLayoutWnd(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 25, 10, 34);
    layout->addWidget(m_wndLayout);
    return m_wndLayout->OnCreate();
}

ILayoutWnd& CMainFrame::Layout()
{
    return *m_wndLayout;
}

void CMainFrame::OnSize(int, int, int)
{
    if (!m_app.running || m_app.serviceMode)
        return;
    update();
}

void CMainFrame::SetShown(bool shown)
{
    m_bShown = shown;
    if (m_app.consoleMode && m_app.m_pStatus)
        StoreShared(m_app.m_pStatus->consoleVisible, uint8_t(shown ? 1 : 0));
}

void CMainFrame::ShowViewer(const std::optional<QString>& path)
{
    if (path) {
        const bool created = !m_wndClipViewer.IsShown();
        m_wndClipViewer.OpenClip(*path);
        if (created)
            OnSize(-1, 0, 0);
    } else if (m_wndClipViewer.IsShown()) {
        m_wndClipViewer.Close();
        OnSize(-1, 0, 0);
    }
}

void CMainFrame::SetPrompt(unsigned id)
{
    if (id == kIdleHelpPrompt && m_app.consoleMode)
        id = kConsolePrompt;
    if (id != m_nIDTracking) {
        m_nIDTracking = id;
        UpdateControls();
    }
}

void CMainFrame::ShowIdlePromptAgain()
{
    // Replaces the countdown text even when the prompt id did not change.
    m_nIDTracking = m_app.consoleMode ? kConsolePrompt : kIdleHelpPrompt;
    m_nPromptShown = 0;
    UpdateControls();
}

void CMainFrame::UpdateControls()
{
    if (m_nIDTracking != m_nPromptShown) {
        m_strPromptText = zk::LoadString(m_nIDTracking).section(u'\n', 0, 0);
        m_nPromptShown = m_nIDTracking;
    }
}

void CMainFrame::InvalidateStatusBar()
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            ++m_nStatusBarRepaints;
            update();
        },
        Qt::QueuedConnection);
}

void CMainFrame::RestoreAndActivate()
{
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
}

void CMainFrame::SendClose()
{
    OnClose();
}

void CMainFrame::closeEvent(QCloseEvent* event)
{
    // Closing runs through the shutdown timer; the window goes when the
    // message loop ends.
    event->ignore();
    OnClose();
}

void CMainFrame::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && m_app.running)
        SetShown(!isMinimized() && isVisible());
}

void CMainFrame::OnTimer(unsigned id)
{
    switch (id) {
    case kStartupTimerId:
        OnStartupTimer();
        break;
    case kHeartbeatTimerId:
        OnHeartbeatTimer();
        break;
    case kShutdownTimerId:
        OnShutdownTimer();
        break;
    default:
        break;
    }
}

void CMainFrame::SetSignalGreen()
{
    SharedStatusBlock& block = *m_app.m_pStatus;
    StoreShared(block.goTimeMs, uint32_t(0));
    StoreShared(block.paused, uint8_t(0));
    m_nSignalBitmap = kSignalGreenBitmap;
}

void CMainFrame::SetSignalYellow()
{
    SharedStatusBlock& block = *m_app.m_pStatus;
    const zk::DWORD goTime
        = GetRegDword(m_app.m_registryRoot, kOptions, QStringLiteral("gotime"), 5);
    StoreShared(block.paused, uint8_t(1));
    StoreShared(block.goTimeMs, uint32_t(goTime * kGoTimeUnitMs));
    m_nSignalBitmap = kSignalYellowBitmap;
}

void CMainFrame::OnStartupTimer()
{
    const QString& root = m_app.m_registryRoot;
    SetRegDword(root, QString(), QStringLiteral("startup"), 1000);
    KillTimer(kStartupTimerId);

    const bool quiet = GetRegDword(root, kOptions, QStringLiteral("quiet"), 0) != 0;
    if (!m_app.serviceMode && !quiet) {
        OnSize(-1, 0, 0);
        if (GetRegDword(root, QStringLiteral("WindowMetrics"), QStringLiteral("Maximized"), 0))
            showMaximized();
        else
            showNormal();
        SetShown(true);
        m_wndLayout->SelectCameraByName(
            GetRegString(root, QStringLiteral("layout"), QStringLiteral("selcam"), QString()));
    } else {
        showMinimized();
        SetShown(false);
    }

    SetRegDword(root, QString(), QStringLiteral("startup"), 1100);
    SetRegDword(root, QString(), QStringLiteral("startup"), 1110);
    if (!m_app.consoleMode)
        m_app.StartWebServer();

    if (!m_app.consoleMode && m_app.m_pStatus) {
        if (GetRegDword(root, kOptions, QStringLiteral("beginpaused"), 0) != 0) {
            m_nSignalBitmap = kSignalRedBitmap;
        } else if (GetRegDword(root, kOptions, QStringLiteral("gogreen"), 1) != 0) {
            SetSignalYellow();
        } else {
            SetSignalGreen();
        }
    }

    SetRegDword(root, QString(), QStringLiteral("startup"), 1200);
    if (!m_app.serviceMode && !m_app.m_commandLineFile.isEmpty())
        ShowViewer(m_app.m_commandLineFile);

    m_bCheckAtTime = int(GetRegDword(root, kOptions, QStringLiteral("checkattime"), 0));
    m_nUpdateTime = int(GetRegDword(root, kOptions, QStringLiteral("updatetime"), 7200));
    SetTimer(kHeartbeatTimerId, kHeartbeatMs);

    SetRegDword(root, QString(), QStringLiteral("startup"), 1300);
    // The options page stores 1 to 30; anything else is brought into that
    // range so the interval stays defined.
    int interval = 0;
    if (GetRegDword(root, kOptions, QStringLiteral("limitlive"), 1) != 0) {
        const zk::DWORD fps = std::clamp<zk::DWORD>(
            GetRegDword(root, kOptions, QStringLiteral("livefps"), 10), 1, 30);
        interval = int(1000 / fps);
    }
    m_app.m_liveFrameIntervalMs = interval;

    if (m_app.serviceMode && m_app.m_pStatus)
        SetOwnerReady(*m_app.m_pStatus, true);
    SetRegDword(root, QString(), QStringLiteral("startup"), 1400);
}

void CMainFrame::UpdateClipsDiskSpace()
{
    const QString folder = zk::MapWindowsPath(GetRegString(m_app.m_registryRoot,
        QStringLiteral("clips"), QStringLiteral("path"), zk::LoadString(58643)));
    struct statvfs info { };
    if (::statvfs(QFile::encodeName(folder).constData(), &info) != 0)
        return;
    const uint64_t unit = info.f_frsize ? info.f_frsize : info.f_bsize;
    StoreShared(m_app.m_pStatus->clipsDiskFreeKb, uint32_t(uint64_t(info.f_bavail) * unit / 1024));
    StoreShared(m_app.m_pStatus->clipsDiskTotalKb, uint32_t(uint64_t(info.f_blocks) * unit / 1024));
}

void CMainFrame::OnHeartbeatTimer()
{
    SharedStatusBlock* block = m_app.m_pStatus;
    if (m_app.consoleMode) {
        InvalidateStatusBar();
        if (block) {
            const bool counting = LoadShared(block->goTimeMs) > 0;
            const bool paused = LoadShared(block->paused) != 0;
            const int bitmap = counting ? kSignalYellowBitmap
                : paused                ? kSignalRedBitmap
                                        : kSignalGreenBitmap;
            if (!paused && m_nSignalBitmap == kSignalYellowBitmap)
                ShowIdlePromptAgain();
            m_nSignalBitmap = bitmap;
            if (TakeBringToFront(*block)) {
                StoreShared(block->wakeRequest, uint32_t(1));
                RestoreAndActivate();
            }
            if (LoadShared(block->closeRequest) != 0) {
                SendClose();
                return;
            }
            if (std::optional<QString> path = TakeOpenFile(*block))
                ShowViewer(*path);
        }
        return;
    }

    DispatchCommands(m_app);
    if (!block)
        return;
    const uint32_t wake = LoadShared(block->wakeRequest);
    if (wake == 1) {
        const bool noDisplay
            = GetRegDword(m_app.m_registryRoot, kOptions, QStringLiteral("nodisplay"), 0) != 0;
        StoreShared(block->wakeRequest, uint32_t(noDisplay ? 0 : 2));
    } else if (wake == 2) {
        StoreShared(block->wakeRequest, uint32_t(0));
    }
    if (++m_nTicks7 >= 7) {
        m_nTicks7 = 0;
        UpdateClipsDiskSpace();
    }
    if (++m_nTicks12 >= 12) {
        m_nTicks12 = 0;
        if (m_app.serviceMode)
            SetRegDword(m_app.m_registryRoot, kOptions, QStringLiteral("service"), 1);
    }
    const uint32_t goTime = LoadShared(block->goTimeMs);
    if (goTime > 0) {
        const uint32_t left = goTime > kCountdownStepMs ? goTime - kCountdownStepMs : 0;
        StoreShared(block->goTimeMs, left);
        if (left == 0) {
            SetSignalGreen();
            ShowIdlePromptAgain();
        }
    }
}

void CMainFrame::OnClose()
{
    if (m_bClosing)
        return;
    m_bClosing = true;
    const QString& root = m_app.m_registryRoot;
    if (m_wndClipsPane.m_bSettingsChanged) {
        SetRegDword(root, QStringLiteral("clips"), QStringLiteral("sortfolder"),
            m_wndClipsPane.m_nSortFolder);
        SetRegDword(root, QStringLiteral("Defaults"), QStringLiteral("StampHeight"),
            m_wndClipsPane.m_nStampHeight);
        SetRegDword(root, QStringLiteral("clips"), QStringLiteral("minimized"),
            m_wndClipsPane.m_bMinimized ? 1 : 0);
        m_wndClipsPane.m_bSettingsChanged = false;
    }
    ShowViewer(std::nullopt);

    m_app.running = false;
    if (m_app.serviceMode && m_app.m_pStatus)
        SetOwnerReady(*m_app.m_pStatus, false);

    std::vector<CCameraWnd*>& cameras = m_wndLayout->CameraList();
    if (!m_app.serviceMode && !cameras.empty()) {
        CCameraWnd* selected = m_wndLayout->GetSelectedCamera();
        SetRegString(root, QStringLiteral("layout"), selected ? selected->Name() : QString(),
            QStringLiteral("selcam"));
        m_wndLayout->SelectCamera(nullptr);
    }
    for (CCameraWnd* camera : cameras) {
        camera->m_bStopping = true;
        camera->m_bStopFrameInput = true;
        camera->SetTimer(CCameraWnd::kStopTimerId, kCameraStopTimerMs);
    }
    std::vector<CCameraGroup*>& groups = m_wndLayout->GroupList();
    for (auto it = groups.rbegin(); it != groups.rend(); ++it)
        (*it)->DropSubscribers();

    KillTimer(kHeartbeatTimerId);
    SetTimer(kShutdownTimerId, kShutdownPollMs);
}

void CMainFrame::OnShutdownTimer()
{
    if (!m_wndClipsPane.ThreadsStopped())
        return;
    for (const CCameraGroup* group : m_wndLayout->GroupList()) {
        if (group->subscribers.load() > 0)
            return;
    }
    std::vector<CCameraWnd*>& cameras = m_wndLayout->CameraList();
    for (const CCameraWnd* camera : cameras) {
        if (camera->m_bStopping)
            return;
    }
    KillTimer(kShutdownTimerId);
    {
        zk::SemaphoreGuard guard(m_wndLayout->CameraListSemaphore());
        for (CCameraWnd* camera : cameras)
            delete camera;
        cameras.clear();
    }
    m_bQuitPosted = true;
    QCoreApplication::exit(0);
}
