// The main window's tray icon, its restore password and the remote desktop
// session's effect on live video.
#include "ui/MainFrame.h"

#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/ZorvKelmApp.h"
#include "camera/CameraWnd.h"
#include "res/menus/MenuTables.h"
#include "res/strings/StringTable.h"
#include "ui/LayoutWnd.h"
#include "ui/RestorePassword.h"
#include "ui/StatusLamps.h"
#include "ui/menus/MenuBuilder.h"

#include <QAction>
#include <QCursor>
#include <QDialog>
#include <QMenu>

#include <vector>

namespace {

constexpr unsigned kIdsAppTitle = 128;
constexpr unsigned kIdsRemoteBegins = 310;
constexpr unsigned kIdsRemoteEnds = 311;
constexpr unsigned kIdsUnpause = 58604;
constexpr unsigned kIdsPause = 58605;
constexpr unsigned kIdsLogSourceApp = 58614;
const QString kOptions = QStringLiteral("Options");

} // namespace

// The alert picture takes phases 2 and 3 of a four-step cycle, so a lasting alert shows two steps
// of the ordinary icon, then two of the alert one. With alert set, counter 5 gives phase 1 and the
// ordinary icon, counter 6 gives phase 2 and Alert. Without an alert the counter has no effect.
CMainFrame::TrayIconKind CMainFrame::ChooseTrayIcon(bool alert, bool remote, unsigned counter)
{
    const unsigned phase = counter % 4;
    if (alert && (phase == 2 || phase == 3))
        return TrayIconKind::Alert;
    return remote ? TrayIconKind::Remote : TrayIconKind::Normal;
}

QIcon CMainFrame::TrayIconImage(TrayIconKind kind) const
{
    const int id = kind == TrayIconKind::Alert ? kIconAlert
        : kind == TrayIconKind::Remote         ? kIconRemote
                                               : kIconNormal;
    return QIcon(QStringLiteral(":/images/icon%1.png").arg(id));
}

// Returns true at once if the icon is already in the tray. The tray object is created on first use
// and kept by RemoveTrayIcon, so its click handler is set only once. Without a factory, or when it
// gives null, the result is false and a later call tries again.
bool CMainFrame::AddTrayIcon()
{
    if (m_bTrayIcon)
        return true;
    if (!m_pTray) {
        m_pTray = m_services.createTrayIcon ? m_services.createTrayIcon() : nullptr;
        if (!m_pTray)
            return false;
        m_pTray->onClick = [this](TrayIcon::Click click) { OnTrayNotify(click); };
    }
    m_bTrayIcon = m_pTray->Add(
        TrayIconImage(TrayIconKind::Normal), zk::LoadString(kIdsAppTitle).left(kTipMaxChars));
    // Must match the picture just added. An icon removed while it showed Alert would otherwise
    // still count as Alert, and UpdateTrayIcon would skip the change it needs.
    m_trayIconShown = TrayIconKind::Normal;
    return m_bTrayIcon;
}

void CMainFrame::RemoveTrayIcon()
{
    if (!m_bTrayIcon)
        return;
    if (m_pTray)
        m_pTray->Remove();
    m_bTrayIcon = false;
}

void CMainFrame::SetTrayIconShown(bool shown)
{
    if (shown) {
        AddTrayIcon();
        return;
    }
    // Has to be read before RemoveTrayIcon, which clears m_bTrayIcon. Qt::Tool marks a window that
    // went into the tray; OnQueryOpen takes the flag off again on the way back.
    const bool inTray = m_bTrayIcon && windowFlags().testFlag(Qt::Tool);
    RemoveTrayIcon();
    // A window hidden into the tray would have no way back: it goes to the
    // task bar, still minimised.
    if (inTray) {
        setWindowFlag(Qt::Tool, false);
        if (m_wndLayout)
            m_wndLayout->SetDesktopWindowStyle(true);
        // Only the full-screen bit is dropped; a maximised bit survives for the later restore. The
        // show() below is needed because changing a window flag hides the window in Qt.
        setWindowState((windowState() & ~Qt::WindowFullScreen) | Qt::WindowMinimized);
        show();
    }
}

// Gives nothing without a shared status block. Without a layout window the lamps are still
// computed, from an empty camera list.
std::optional<StatusLampSet> CMainFrame::CurrentLamps() const
{
    const SharedStatusBlock* block = m_app.m_pStatus;
    if (!block)
        return std::nullopt;
    std::vector<const CameraStatus*> cameraSlots;
    if (m_wndLayout) {
        for (const CCameraWnd* camera : m_wndLayout->CameraList())
            cameraSlots.push_back(camera->Slot());
    }
    return ComputeStatusLamps(*block, cameraSlots);
}

void CMainFrame::StoreTrayLamps()
{
    SharedStatusBlock* block = m_app.m_pStatus;
    if (!block || !m_wndLayout)
        return;
    // The leading :: picks the free function; the plain name would find this member, which takes
    // no arguments.
    if (const std::optional<StatusLampSet> lamps = CurrentLamps())
        ::StoreTrayLamps(*block, *lamps);
}

// Each call is one blink step, so the caller's timing sets the blink rate. The counter stands
// still while no icon is in the tray.
void CMainFrame::UpdateTrayIcon()
{
    if (!m_bTrayIcon || !m_pTray)
        return;
    const SharedStatusBlock* block = m_app.m_pStatus;
    const bool alert = block && LoadShared(block->anyMotion) != 0;
    const bool remote = block && LoadShared(block->remoteActivePainted) != 0;
    const TrayIconKind kind = ChooseTrayIcon(alert, remote, m_nBlinkCounter);
    // The system tray is touched only on a change: during a steady alert that is every second
    // call, not each one.
    if (kind != m_trayIconShown) {
        m_pTray->SetIcon(TrayIconImage(kind));
        m_trayIconShown = kind;
    }
    ++m_nBlinkCounter;
}

QDialog* CMainFrame::PasswordDialog() const
{
    return m_pPasswordDlg ? &m_pPasswordDlg->Dialog() : nullptr;
}

// Every path returns 1. While the restore password is being asked, a click only brings that dialog
// forward, so a second restore cannot start on top of the first.
int CMainFrame::OnTrayNotify(TrayIcon::Click click)
{
    if (m_pPasswordDlg) {
        QDialog& dialog = m_pPasswordDlg->Dialog();
        dialog.raise();
        dialog.activateWindow();
        return 1;
    }
    // A window in the tray is hidden, so it counts as minimised even if its state bit does not say
    // so.
    const bool minimised = isMinimized() || !isVisible();
    switch (click) {
    case TrayIcon::Click::Left:
        SysCommand(minimised ? SC_RESTORE : SC_MINIMIZE);
        // m_bShown is tested after the command, so the window comes forward only if it is shown
        // once the command is done.
        if (m_bShown && m_services.bringToForeground)
            m_services.bringToForeground(false);
        break;
    case TrayIcon::Click::Right: {
        // The menu could restore the window past its password.
        if (minimised && HasRestorePassword(m_app.m_registryRoot))
            break;
        // Set from before the window comes forward until the menu has closed, and cleared before
        // OnCmdMsg, so the chosen command does not run with it set.
        m_bTrayMenu = true;
        if (m_services.bringToForeground && !minimised)
            m_services.bringToForeground(false);
        std::unique_ptr<QMenu> menu = BuildTrayMenu();
        const QPoint at = QCursor::pos() - QPoint(0, kTrayMenuLift);
        const unsigned command = m_services.runTrayMenu ? m_services.runTrayMenu(*menu, at) : 0;
        m_bTrayMenu = false;
        // 0 stands for no choice, and also for no menu runner.
        if (command != 0)
            OnCmdMsg(command);
        break;
    }
    }
    return 1;
}

// Always gives a menu for OnTrayNotify to dereference; an empty one stands in when the table has
// no entries.
std::unique_ptr<QMenu> CMainFrame::BuildTrayMenu()
{
    const zk::menus::MenuItem* bar = zk::menus::LoadMenu(kTrayMenu);
    if (!bar || bar->items.empty())
        return std::make_unique<QMenu>(this);
    // A copy, so the new label below does not reach the loaded menu table.
    zk::menus::MenuItem popup = bar->items.front();
    if (zk::menus::MenuItem* pause = popup.Find(kCmdSignal))
        pause->text
            = zk::LoadString(m_nSignalBitmap == kSignalGreenBitmap ? kIdsPause : kIdsUnpause);
    return zk::menus::BuildMenu(popup, this);
}

// Decides whether the window may open. The password is asked only with an icon in the tray and a
// password stored; a dialog that could not be created counts as a refusal, and the window is
// minimised again.
bool CMainFrame::OnQueryOpen()
{
    if (m_bTrayIcon && HasRestorePassword(m_app.m_registryRoot)) {
        std::unique_ptr<IPasswordDialog> dialog = CreatePasswordDialog(this);
        bool accepted = false;
        QString entered;
        if (dialog) {
            // exec() runs a nested event loop in which tray clicks still arrive, and OnTrayNotify
            // finds the dialog through this pointer. It does not own the dialog and is cleared
            // before the unique_ptr destroys it.
            m_pPasswordDlg = dialog.get();
            accepted = dialog->Dialog().exec() == QDialog::Accepted;
            entered = dialog->Password();
            m_pPasswordDlg = nullptr;
        }
        if (!accepted || !CheckRestorePassword(m_app.m_registryRoot, entered)) {
            SysCommand(SC_MINIMIZE);
            return false;
        }
    }
    // Back from the tray: a normal window on the task bar again. Qt hides a
    // window whose flags change, so it is shown by the caller's restore.
    if (windowFlags().testFlag(Qt::Tool)) {
        hide();
        setWindowFlag(Qt::Tool, false);
    }
    SetShown(true);
    if (m_wndLayout)
        m_wndLayout->SetDesktopWindowStyle(true);
    return true;
}

// The session flag is stored before ApplyRemoteVideoMode reads it. Other events log nothing and
// only reread the registry setting.
void CMainFrame::OnSessionChange(int event)
{
    const QString source = zk::LoadString(kIdsLogSourceApp);
    if (event == kSessionRemoteConnect) {
        m_app.m_directDraw.remoteSession.store(true);
        LogMessageId(source, kIdsRemoteBegins, 0);
    } else if (event == kSessionRemoteDisconnect) {
        m_app.m_directDraw.remoteSession.store(false);
        LogMessageId(source, kIdsRemoteEnds, 0);
    }
    ApplyRemoteVideoMode();
}

void CMainFrame::ApplyRemoteVideoMode()
{
    // A local session always gives 0. A remote one gives the stored "remotevideo" value, or 1 if
    // none is stored.
    m_app.m_directDraw.remoteVideo = m_app.m_directDraw.remoteSession.load()
        ? GetRegDword(m_app.m_registryRoot, kOptions, QStringLiteral("remotevideo"), 1)
        : 0;
}
