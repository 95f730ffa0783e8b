// CLayoutWnd's commands, mouse and keys: the context menu, full screen and
// the auto-cycle, the layout settings, the PTZ strip and the tool commands
// on the selected camera.
#include "ui/LayoutWnd.h"

#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/ZorvKelmApp.h"
#include "camera/CameraSettings.h"
#include "camera/CameraWnd.h"
#include "ui/CameraWidget.h"
#include "ui/LayoutCommandRules.h"
#include "ui/LayoutGeometry.h"
#include "ui/MainFrame.h"
#include "ui/menus/MenuBuilder.h"

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCursor>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>

#include <memory>

using namespace zk::layout;

namespace {

constexpr unsigned kCmdFullScreen = 32819;
constexpr unsigned kCmdAutoCycle = 32828;
constexpr unsigned kCmdHideDisabled = 32830;
constexpr unsigned kCmdCameraNames = 32794;
// An id's distance from the first of its range is the value that gets stored: 32870 stores factor
// 2, and 32879 stores nup 2.
constexpr unsigned kCmdFactorFirst = 32868;
constexpr unsigned kCmdFactorLast = 32875;
constexpr unsigned kCmdNUpFirst = 32877;
constexpr unsigned kCmdNUpLast = 32879;
constexpr unsigned kCmdAddCameraButton = 58498;
constexpr unsigned kCmdSnapshot = 58473;
constexpr unsigned kCmdRecord = 58500;
constexpr unsigned kCmdZoomIn = 32821;
constexpr unsigned kCmdZoomOut = 32822;
constexpr unsigned kCmdPtzButtonFirst = 58800;
constexpr unsigned kCmdPtzButtonLast = 58806;
// Maps the strip's buttons onto the PTZ commands: 58800 becomes 58686 and 58806 becomes 58692,
// which is one short of the last command.
constexpr unsigned kPtzButtonOffset = 114;
constexpr unsigned kCmdPtzFirst = 58686;
constexpr unsigned kCmdPtzLast = 58693;
constexpr unsigned kCmdPresetFirst = 58725;
constexpr unsigned kCmdPresetLast = 58740;
constexpr unsigned kCameraPropertiesCommand = 32774;
constexpr unsigned kPromptHeader = 58495;
constexpr unsigned kPromptIdle = 58507;
constexpr unsigned kPromptConsole = 58459;

QString Options()
{
    return QStringLiteral("Options");
}

QString LayoutKey()
{
    return QStringLiteral("layout");
}

bool ReadFlag(const QString& key, const QString& value, uint32_t fallback)
{
    // Any value other than 0 counts as on; the fallback applies while nothing is stored.
    return GetRegDword(CameraAppRoot(), key, value, fallback) != 0;
}

QWidget* CameraWidgetOf(const CCameraWnd* camera)
{
    // The cast gives null for a camera without a view or with a view of another kind, so callers
    // must test the result.
    auto* view = dynamic_cast<CameraWidgetView*>(camera->View());
    return view ? view->Widget() : nullptr;
}

bool InMotionOrTriggered(const CCameraWnd* camera)
{
    // A camera without a status slot counts as still.
    const CameraStatus* slot = camera->Slot();
    return slot && (LoadShared(slot->motion) != 0 || LoadShared(slot->triggered) != 0);
}

} // namespace

bool CLayoutWnd::RunLayoutCommand(unsigned id, QWidget* control)
{
    // The id ranges do not overlap and are tried before the single commands. The result says
    // whether the id belongs to the layout, not whether anything happened: a snapshot with no
    // camera selected still returns true.
    if (id >= kCmdFactorFirst && id <= kCmdFactorLast) {
        OnFactor(id);
        return true;
    }
    if (id >= kCmdNUpFirst && id <= kCmdNUpLast) {
        OnNUp(id);
        return true;
    }
    if (id >= kCmdPtzButtonFirst && id <= kCmdPtzButtonLast) {
        OnPtzCommand(id - kPtzButtonOffset, QString());
        return true;
    }
    if (id >= kCmdPtzFirst && id <= kCmdPtzLast) {
        OnPtzCommand(id, QString());
        return true;
    }
    if (id >= kCmdPresetFirst && id <= kCmdPresetLast) {
        OnPtzPreset(id);
        return true;
    }
    switch (id) {
    case kCmdAddCamera:
        OnAddCamera();
        return true;
    case kCmdFullScreen:
        OnFullScreen();
        return true;
    case kCmdAutoCycle:
        OnAutoCycle();
        return true;
    case kCmdHideDisabled:
        OnHideDisabled();
        return true;
    case kCmdCameraNames:
        OnCameraNames();
        return true;
    case kFactorSliderId:
        OnSliderFactor();
        return true;
    case kCmdAddCameraButton:
        OnAddCameraButton();
        return true;
    case kCmdSnapshot:
        OnSnapshot();
        return true;
    case kCmdRecord:
        OnRecord();
        return true;
    case kCmdZoomIn:
    case kCmdZoomOut:
        OnZoomCommand(id);
        return true;
    case kPresetComboId:
        // Only the combo's own selection changes; the id may also come from
        // elsewhere.
        if (control == m_presetCombo)
            OnPresetSelected();
        // False for any other sender, so the caller can treat the id as not handled here.
        return control == m_presetCombo;
    default:
        return false;
    }
}

// ---- the main window ----

void CLayoutWnd::CallFrameSysCommand(unsigned command)
{
    // A hook, where one is set, replaces the call to the main window. With neither a hook nor a
    // CMainFrame as parent the call does nothing.
    if (m_frameHooks.sysCommand)
        m_frameHooks.sysCommand(command);
    else if (auto* frame = dynamic_cast<CMainFrame*>(parentWidget()))
        frame->SysCommand(command);
}

void CLayoutWnd::CallFrameResize()
{
    if (m_frameHooks.resizeFrame)
        m_frameHooks.resizeFrame();
    else if (auto* frame = dynamic_cast<CMainFrame*>(parentWidget()))
        frame->OnSize(-1, 0, 0);
}

void CLayoutWnd::SetFramePrompt(unsigned id)
{
    // Mouse moves ask for the same prompt over and over; only a change goes on to the frame.
    if (id == m_nLastPrompt)
        return;
    m_nLastPrompt = id;
    if (m_frameHooks.setPrompt)
        m_frameHooks.setPrompt(id);
    else if (auto* frame = dynamic_cast<CMainFrame*>(parentWidget()))
        frame->SetPrompt(id);
}

// ---- full screen and the auto-cycle ----

void CLayoutWnd::ArmCycleTimer()
{
    // Read at each arming, so a changed setting counts from the next time the timer is armed. The
    // fallback of 3 seconds gives 3000 ms.
    const uint32_t seconds = GetRegDword(CameraAppRoot(), Options(), QStringLiteral("cyclesec"), 3);
    SetTimer(kCycleTimerId, CycleIntervalMs(seconds));
}

void CLayoutWnd::OnFullScreen()
{
    setFocus(Qt::OtherFocusReason);
    const QString root = CameraAppRoot();
    const bool maximized
        = GetRegDword(root, QStringLiteral("WindowMetrics"), QStringLiteral("Maximized"), 0) != 0;
    const bool liveCycle = ReadFlag(Options(), QStringLiteral("livecycle"), 1);
    // ToggleFullScreen only decides. The steps below carry its answer out in a set order: state
    // and stored setting first, then the frame, then the timer.
    const FullScreenStep step = ToggleFullScreen(m_bFullScreen, maximized, liveCycle);
    // Must come before the frame calls, so that any layout pass they set off already sees the new
    // state.
    m_bFullScreen = step.fullScreen;
    SetRegDword(
        root, QStringLiteral("WindowMetrics"), QStringLiteral("FullScreen"), m_bFullScreen ? 1 : 0);
    switch (step.frameCall) {
    case FrameCall::Resize:
        CallFrameResize();
        break;
    case FrameCall::Maximize:
    case FrameCall::Restore:
        CallFrameSysCommand(step.frameCall == FrameCall::Maximize ? CMainFrame::SC_MAXIMIZE
                                                                  : CMainFrame::SC_RESTORE);
        // A frame that already has the size it is given gets no resize
        // event: it places its panes for the new state at once.
        CallFrameResize();
        break;
    }
    if (step.invalidate)
        update();
    if (step.armCycleTimer)
        ArmCycleTimer();
    else
        KillTimer(kCycleTimerId);
    // Done on the way into full screen and out of it alike, and skipped when there is no app
    // object or status block.
    if (CZorvKelmApp* app = ZkAppOrNull(); app && app->m_pStatus)
        StoreShared(app->m_pStatus->wantedCamera, kAllCamerasWanted);
    // The frame's own pass may not reach the layout when its size stays.
    OnSize(0, 0);
}

void CLayoutWnd::OnAutoCycle()
{
    // Holds the state before the flip, which is also what AutoCycleArmsTimer expects. Outside full
    // screen the command changes the setting but leaves the timer off; OnFullScreen arms it later
    // if the setting is on.
    const bool before = ReadFlag(Options(), QStringLiteral("livecycle"), 1);
    SetRegDword(CameraAppRoot(), Options(), QStringLiteral("livecycle"), before ? 0 : 1);
    if (AutoCycleArmsTimer(m_bFullScreen, before))
        ArmCycleTimer();
    else
        KillTimer(kCycleTimerId);
    OnSize(0, 0);
}

void CLayoutWnd::OnCycleTimer()
{
    // The cycle pauses while no camera is selected, or while the selected one is stopped or in its
    // own desktop window. The timer is not killed, so a later tick carries on once that has
    // changed.
    CCameraWnd* selected = GetSelectedCamera();
    if (!selected || !selected->m_bRunning.load() || selected->m_bDesktopWindow)
        return;
    NextCycleCamera();
    OnSize(0, 0);
}

void CLayoutWnd::NextCycleCamera()
{
    const bool preferMotion = ReadFlag(Options(), QStringLiteral("cyclemotion"), 1);
    CCameraWnd* chosen = nullptr;
    {
        // The list is held only while the cameras are read and one is chosen. SelectCamera runs
        // after the guard has gone, so it cannot end up waiting for a semaphore this call still
        // holds.
        zk::SemaphoreGuard guard(m_cameraListSemaphore);
        CCameraWnd* selected = GetSelectedCamera();
        std::optional<size_t> selectedIndex;
        std::vector<CycleCamera> cameras;
        cameras.reserve(m_cameras.size());
        for (size_t i = 0; i < m_cameras.size(); ++i) {
            const CCameraWnd* camera = m_cameras[i];
            if (camera == selected)
                selectedIndex = i;
            // Unsuitable cameras are added too. That keeps the indexes equal to those of
            // m_cameras, which the lookup below relies on.
            cameras.push_back(
                {camera->m_bRunning.load(), camera->m_bDesktopWindow, InMotionOrTriggered(camera)});
        }
        // The result can be the selected camera itself when no other one qualifies.
        if (const auto next = NextCycleIndex(cameras, selectedIndex, preferMotion))
            chosen = m_cameras[*next];
    }
    if (chosen)
        SelectCamera(chosen);
}

// ---- settings ----

void CLayoutWnd::SetLayoutFlag(const QString& key, const QString& value, bool on)
{
    SetRegDword(CameraAppRoot(), key, value, on ? 1 : 0);
}

void CLayoutWnd::OnHideDisabled()
{
    const QString value = QStringLiteral("hidedisabled");
    // With nothing stored the flag reads as off, so the first use turns it on.
    SetLayoutFlag(Options(), value, !ReadFlag(Options(), value, 0));
    OnSize(0, 0);
}

void CLayoutWnd::OnCameraNames()
{
    // The member holds the current state; the setting and the cameras are brought into line with
    // it.
    m_bCameraNames = !m_bCameraNames;
    SetLayoutFlag(LayoutKey(), QStringLiteral("camnames"), m_bCameraNames);
    for (auto it = m_cameras.rbegin(); it != m_cameras.rend(); ++it)
        (*it)->SetShowNames(m_bCameraNames);
}

void CLayoutWnd::OnFactor(unsigned id)
{
    // Command 32868 stores 0 and 32875 stores 7, the same numbers ApplyLayoutMenuState compares
    // when it places the check mark.
    SetRegDword(CameraAppRoot(), LayoutKey(), QStringLiteral("factor"), id - kCmdFactorFirst);
    OnSize(0, 0);
}

void CLayoutWnd::OnNUp(unsigned id)
{
    SetRegDword(CameraAppRoot(), LayoutKey(), QStringLiteral("nup"), id - kCmdNUpFirst);
    OnSize(0, 0);
}

void CLayoutWnd::OnSliderFactor()
{
    // The slider counts from 1 and the stored factor from 0, so position 3 stores 2. Without the
    // lower limit a position of 0 would give -1, which wraps to a huge unsigned value.
    const int position = std::max(m_factorSlider.GetPos(), 1);
    SetRegDword(CameraAppRoot(), LayoutKey(), QStringLiteral("factor"), zk::DWORD(position - 1));
    OnSize(0, 0);
}

// ---- the selected camera ----

void CLayoutWnd::OnAddCameraButton()
{
    // One button with two uses: it opens the selected camera's properties, or adds a camera when
    // none is selected.
    if (CCameraWnd* camera = GetSelectedCamera())
        camera->OnCommand(kCameraPropertiesCommand);
    else
        OnAddCamera();
}

void CLayoutWnd::OnSnapshot()
{
    // The camera's own command, so both routes take the snapshot alike.
    if (CCameraWnd* camera = GetSelectedCamera())
        camera->OnCommand(kCmdSnapshot);
}

void CLayoutWnd::OnRecord()
{
    if (CCameraWnd* camera = GetSelectedCamera())
        camera->ToggleRecording(true);
}

void CLayoutWnd::OnZoomCommand(unsigned id)
{
    if (CCameraWnd* camera = GetSelectedCamera())
        // Wheel steps: a step towards the user zooms in; (0, 0) is the
        // video's centre.
        camera->ZoomAt(id == kCmdZoomIn ? -1 : 1, 0, 0);
}

void CLayoutWnd::OnPtzCommand(unsigned id, const QString& text)
{
    CCameraWnd* camera = GetSelectedCamera();
    // PTZ commands are dropped without a message when no camera is selected or its PTZ is off.
    if (!camera || !camera->m_bPtzEnabled)
        return;
    // The engine and its command function are both optional, so each is tested before the call.
    if (const auto& engine = camera->Engine(); engine && engine->ptzCommand)
        engine->ptzCommand(int(id), text);
}

void CLayoutWnd::OnPtzPreset(unsigned id)
{
    CCameraWnd* camera = GetSelectedCamera();
    // Presets go through the camera's own command handler with their id unchanged, unlike the
    // other PTZ commands, which go straight to the engine.
    if (camera && camera->m_bPtzEnabled)
        camera->OnCommand(id);
}

void CLayoutWnd::OnPresetSelected()
{
    // The index is -1 while the combo has no current entry, for example after it has been cleared.
    if (!m_presetCombo || m_presetCombo->currentIndex() < 0)
        return;
    QString text = m_presetCombo->currentText();
    // A preset called "North Gate" goes out as "North+Gate", together with the combo's own id.
    text.replace(u' ', u'+');
    OnPtzCommand(kPresetComboId, text);
}

// ---- the context menu, mouse and keys ----

zk::menus::MenuItem CLayoutWnd::ContextMenuItems()
{
    const zk::menus::MenuItem* bar = zk::menus::LoadMenu(zk::menus::kLayoutMenu);
    // A copy, so the states set below do not reach the loaded menu table. The table must hold at
    // least one entry.
    zk::menus::MenuItem menu = bar->items.front();
    const QString root = CameraAppRoot();
    LayoutMenuState state;
    state.cameraCount = m_cameras.size();
    state.fullScreen = m_bFullScreen;
    // The fallbacks have to match those the commands use, or a check mark would disagree with what
    // the command flips.
    state.liveCycle = ReadFlag(Options(), QStringLiteral("livecycle"), 1);
    state.hideDisabled = ReadFlag(Options(), QStringLiteral("hidedisabled"), 0);
    state.cameraNames = m_bCameraNames;
    state.factor = GetRegDword(root, LayoutKey(), QStringLiteral("factor"), 0);
    state.nup = GetRegDword(root, LayoutKey(), QStringLiteral("nup"), 0);
    ApplyLayoutMenuState(menu, state);
    return menu;
}

void CLayoutWnd::ShowContextMenu(const QPoint& globalPos)
{
    setFocus(Qt::OtherFocusReason);
    const zk::menus::MenuItem items = ContextMenuItems();
    unsigned id = 0;
    // A runner, where one is set, takes the place of the popup and returns the chosen command id.
    if (menuRunner) {
        id = menuRunner(items, globalPos);
    } else {
        const std::unique_ptr<QMenu> menu = zk::menus::BuildMenu(items, this);
        menu->setObjectName(QString::number(zk::menus::kLayoutMenu));
        id = zk::menus::CommandOf(menu->exec(globalPos));
    }
    // An id of 0 means nothing was chosen.
    if (id != 0)
        OnCommand(id, nullptr);
}

void CLayoutWnd::contextMenuEvent(QContextMenuEvent* event)
{
    if (event->reason() == QContextMenuEvent::Keyboard) {
        // Re-sent to the widget under the cursor, at the cursor.
        const QPoint global = QCursor::pos();
        QWidget* under = QApplication::widgetAt(global);
        if (under && under != this) {
            // Sent with the mouse as its reason. If the widget ignores it and Qt passes it up to
            // the layout, it takes the mouse route below instead of being sent round again.
            QContextMenuEvent again(QContextMenuEvent::Mouse, under->mapFromGlobal(global), global);
            QApplication::sendEvent(under, &again);
            return;
        }
        ShowContextMenu(global);
        return;
    }
    // With no cameras a right click goes straight to adding one, without a menu.
    if (m_cameras.empty()) {
        OnAddCamera();
        return;
    }
    ShowContextMenu(event->globalPos());
}

void CLayoutWnd::OnDoubleClick(const QPoint& pos)
{
    // In full screen a double click anywhere on the layout leaves it. Otherwise only the header
    // band reacts, and only with two or more cameras to step between.
    if (m_bFullScreen) {
        OnFullScreen();
        return;
    }
    if (m_cameras.size() >= 2 && pos.y() < kHeaderHeight) {
        NextCycleCamera();
        OnSize(0, 0);
    }
}

void CLayoutWnd::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        OnDoubleClick(event->position().toPoint());
}

void CLayoutWnd::mouseMoveEvent(QMouseEvent* event)
{
    // The header's prompt wins over the console one, and the idle prompt is left when neither
    // applies.
    unsigned id = kPromptIdle;
    if (event->position().y() < kHeaderHeight)
        id = kPromptHeader;
    else if (CZorvKelmApp* app = ZkAppOrNull(); app && app->consoleMode)
        id = kPromptConsole;
    SetFramePrompt(id);
    QWidget::mouseMoveEvent(event);
}

void CLayoutWnd::keyPressEvent(QKeyEvent* event)
{
    // Escape is used up only in full screen; otherwise it goes to the base class like any other
    // key.
    if (event->key() == Qt::Key_Escape && m_bFullScreen) {
        OnFullScreen();
        return;
    }
    QWidget::keyPressEvent(event);
}

// ---- desktop windows ----

void CLayoutWnd::SetDesktopWindowStyle(bool inTaskBar)
{
    m_bInTaskBar = inTaskBar;
    for (auto it = m_cameras.rbegin(); it != m_cameras.rend(); ++it) {
        CCameraWnd* camera = *it;
        QWidget* widget = CameraWidgetOf(camera);
        // Inside the layout the window styles mean nothing to a child widget.
        if (!widget || !camera->m_bDesktopWindow || !widget->isWindow())
            continue;
        const Qt::WindowFlags flags = widget->windowFlags();
        // A tool window normally gets no task bar entry, while a plain window does.
        const Qt::WindowType wanted = inTaskBar ? Qt::Window : Qt::Tool;
        // Windows that already have the right type are left alone, which spares them being hidden
        // and shown again.
        if ((flags & Qt::WindowType_Mask) == wanted)
            continue;
        // Changing the flags hides the window: it is shown again as it was.
        const bool shown = widget->isVisible();
        const bool maximised = widget->isMaximized();
        const QRect geometry = widget->geometry();
        // Only the type bits are replaced; the window's other flags stay.
        widget->setWindowFlags((flags & ~Qt::WindowType_Mask) | wanted);
        if (maximised) {
            widget->showMaximized();
            continue;
        }
        // A hidden window gets its place back too but stays hidden.
        widget->setGeometry(geometry);
        if (shown)
            widget->show();
    }
}
