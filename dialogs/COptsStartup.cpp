/*
 * Edits how the program starts and applies part of it at once on OK: remote video mode, window on
 * top, tray icon and the system service. Effects outside the settings store go through a set of
 * replaceable functions, completed with defaults in the constructor, so OnOK calls them untested.
 * OnInitDialog loads the members, lets the base class fill the controls, then sets the delay edit
 * and the enabling. OnOK writes all values first, applies the immediate ones next and deals with
 * the service last, since that step can return early. The stored password is a hash and is
 * represented in the edit by a placeholder.
 */
#include "dialogs/COptsStartup.h"

#include "app/GoTime.h"
#include "app/MainFrameAccess.h"
#include "app/MessageLog.h"
#include "app/PasswordHash.h"
#include "app/RegistryHelpers.h"
#include "app/ZorvKelmApp.h"
#include "dialogs/CameraPage.h"
#include "dialogs/DataExchange.h"
#include "dialogs/NumberEdits.h"
#include "res/strings/StringTable.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>

using zk::pages::Named;

namespace {

const QString kSection = QStringLiteral("Options");
constexpr unsigned kIdsLogSourceApp = 58614; // "App"
// Shown in place of a stored password, which is a hash: as long as the edit
// holds it, the stored value stays.
const QString kPasswordPlaceholder(COptsStartup::kMaxPasswordChars, QChar(0x00B7));

// Finds the main window by its object name, so renaming that object breaks the lookup without a
// compile error. Gives null when there is no such top-level window; the callers then do nothing,
// or show their message box without a parent.
QWidget* MainFrame()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("CMainFrame"))
            return w;
    return nullptr;
}

} // namespace

// Works on a copy and fills only the empty functions, so a caller can replace one and keep the
// real behaviour of the others. A hook added to the struct needs its default here, because the
// page calls hooks without testing them.
StartupPageHooks StartupPageHooks::WithDefaults() const
{
    StartupPageHooks h = *this;
    // The running program's session state, its video mode and the main
    // window's tray icon.
    if (!h.inRemoteSession)
        h.inRemoteSession = [] {
            // Without an application object the session counts as local.
            CZorvKelmApp* app = ZkAppOrNull();
            return app && app->m_directDraw.remoteSession.load();
        };
    if (!h.applyRemoteVideoMode)
        h.applyRemoteVideoMode = [](int mode) {
            // A combo box with nothing selected has index -1; the max turns that into 0 before the
            // unsigned conversion, which would otherwise make it 4294967295.
            if (CZorvKelmApp* app = ZkAppOrNull())
                app->m_directDraw.remoteVideo.store(uint32_t(std::max(0, mode)));
        };
    if (!h.addTrayIcon)
        h.addTrayIcon = [] {
            if (IMainFrame* frame = GetMainFrame())
                frame->SetTrayIconShown(true);
        };
    if (!h.removeTrayIcon)
        h.removeTrayIcon = [] {
            if (IMainFrame* frame = GetMainFrame())
                frame->SetTrayIconShown(false);
        };
    if (!h.setTopmost) {
        h.setTopmost = [](bool topmost) {
            QWidget* frame = MainFrame();
            if (!frame)
                return;
            // Changing a window flag makes Qt hide the window and may move it, so position and
            // visibility are taken beforehand and put back afterwards. A window that was hidden,
            // for example in the tray, stays hidden.
            const QRect geometry = frame->geometry();
            const bool visible = frame->isVisible();
            frame->setWindowFlag(Qt::WindowStaysOnTopHint, topmost);
            frame->setGeometry(geometry);
            if (visible)
                frame->show();
        };
    }
    if (!h.hashPassword)
        h.hashPassword = [](const QString& password) { return HashPassword(password); };
    if (!h.installService)
        h.installService = [] { return zk::ServiceControl().install(); };
    if (!h.removeService) {
        h.removeService = [] {
            // The service may take a while to stop: a wait cursor, and the
            // events keep running between the looks.
            zk::ServiceControlOptions options;
            // Replaces a plain sleep with a loop that handles events for up to 50 ms and then
            // sleeps 10 ms, until the requested time has passed. It can overrun by about one
            // round, and a wait of 0 returns at once. Other handlers can run in here while the
            // removal is still in progress.
            options.wait = [](std::chrono::milliseconds ms) {
                QElapsedTimer timer;
                timer.start();
                while (timer.elapsed() < ms.count()) {
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
                    QThread::msleep(10);
                }
            };
            // Override cursors form a stack, so this call needs exactly one restore; a return
            // added between the two would leave the wait cursor on.
            QApplication::setOverrideCursor(Qt::WaitCursor);
            const zk::ServiceRemoveResult result = zk::ServiceControl(options).remove();
            QApplication::restoreOverrideCursor();
            return result;
        };
    }
    // By default the page is not in a console, so a removal closes the main window only if the
    // creator of the page supplied this hook.
    if (!h.inConsole)
        h.inConsole = [] { return false; };
    if (!h.closeFrame) {
        // Posted and not sent, so the window closes from the event loop and not in the middle of
        // OnOK. The event must be on the heap because the queue takes ownership of it.
        h.closeFrame = [] {
            if (QWidget* frame = MainFrame())
                QApplication::postEvent(frame, new QEvent(QEvent::Close));
        };
    }
    if (!h.log) {
        h.log = [](const QString& text, int level) {
            LogMessage(zk::LoadString(kIdsLogSourceApp), text, level);
        };
    }
    // The box is modal: OnOK waits here until the user dismisses it.
    if (!h.message) {
        h.message = [](const QString& text, bool error) {
            QMessageBox box(error ? QMessageBox::Critical : QMessageBox::Information,
                QStringLiteral("Zorv Kelm"), text, QMessageBox::Ok, MainFrame());
            box.exec();
        };
    }
    return h;
}

COptsStartup::COptsStartup(StartupPageHooks hooks)
    : CAppPropertyPage(
        kDialogId, QStringLiteral("Startup"), QStringLiteral("::/options.htm#startup"))
    , m_hooks(hooks.WithDefaults())
{
    setObjectName(QStringLiteral("COptsStartup"));
}

void COptsStartup::CreateControls()
{
    const auto check = [this](int id, const char* text) {
        return Named(new QCheckBox(QString::fromUtf8(text), this), id);
    };
    m_serviceCheck = check(kServiceId,
        "Run Zorv Kelm as a system service  (no user account or interface--advanced use)");
    m_autoConnectCheck
        = check(kAutoConnectId, "Attempt to connect to the Internet if not already connected");
    // The system's network manager brings the connections up: the stored
    // choice is shown and kept, with nothing here to dial.
    m_autoConnectCheck->setEnabled(false);
    m_autoConnectCheck->setToolTip(
        QStringLiteral("Zorv Kelm does not bring up network connections:\nthe system's network "
                       "manager (NetworkManager or systemd-networkd)\nconnects this computer."));
    m_beginPausedCheck
        = check(kBeginPausedId, "Begin with a red traffic signal (recording and alerts paused)");
    m_goGreenCheck = check(kGoGreenId, "Delay a green signal by displaying a yellow signal for");
    m_goTimeEdit
        = Named(new CTenthsEdit(CTenthsEdit::TimeRange {0, kMaxGoTime, 1, kMaxGoTime, false}, this),
            kGoTimeId);
    m_goTimeEdit->setFixedWidth(60);
    // The spin is the edit's own partner, so stepping follows the range given to the edit and
    // needs no separate limits.
    m_goTimeSpin = Named(m_goTimeEdit->Buddy(), kGoTimeSpinId);
    m_quietCheck = check(kQuietId, "Run quietly (no splash) and minimized");
    m_topmostCheck = check(kTopmostId, "Zorv Kelm window always on top");
    m_trayCheck = check(kTrayId, "&Use a \"system tray\" icon when minimized; password to restore:");
    m_passwordEdit = Named(new QLineEdit(this), kPasswordId);
    m_passwordEdit->setEchoMode(QLineEdit::Password);
    m_passwordEdit->setFixedWidth(100);
    m_noScreenSaveCheck = check(kNoScreenSaveId,
        "Prevent the screen saver while Zorv Kelm is the foreground application");
    m_noDisplayOffCheck
        = check(kNoDisplayOffId, "Prevent power management from turning off the display");
    m_noSuspendCheck = check(kNoSuspendId, "Prevent power management from suspending the computer");
    m_remoteVideoList = Named(new QComboBox(this), kRemoteVideoId);
    // The position is the number stored as "remotevideo": 0 unrestricted, 1 an update every 20
    // seconds, 2 no video. OnOK also relies on 0 meaning unrestricted when the session is local,
    // so keep the order.
    m_remoteVideoList->addItems(
        {QStringLiteral("Unrestricted"), QStringLiteral("20-sec update"), QStringLiteral("No")});
    m_remoteVideoList->setToolTip(
        QStringLiteral("A session logged in from another computer (remote desktop, VNC or "
                       "forwarded X), as the login manager reports it."));

    auto* application = new QGroupBox(QStringLiteral("Application"), this);
    auto* grid = new QGridLayout(application);
    grid->addWidget(m_serviceCheck, 0, 0, 1, 4);
    grid->addWidget(m_autoConnectCheck, 1, 0, 1, 4);
    grid->addWidget(m_beginPausedCheck, 2, 0, 1, 4);
    grid->addWidget(m_goGreenCheck, 3, 0);
    grid->addWidget(m_goTimeEdit, 3, 1);
    grid->addWidget(m_goTimeSpin, 3, 2);
    grid->addWidget(new QLabel(QStringLiteral("min."), this), 3, 3);
    grid->addWidget(m_quietCheck, 4, 0, 1, 4);
    grid->addWidget(m_topmostCheck, 5, 0, 1, 4);
    grid->addWidget(m_trayCheck, 6, 0);
    grid->addWidget(m_passwordEdit, 6, 1, 1, 3);
    grid->setColumnStretch(4, 1);

    auto* system = new QGroupBox(QStringLiteral("Operating System"), this);
    auto* systemLayout = new QVBoxLayout(system);
    systemLayout->addWidget(m_noScreenSaveCheck);
    systemLayout->addWidget(m_noDisplayOffCheck);
    systemLayout->addWidget(m_noSuspendCheck);
    auto* remote = new QHBoxLayout;
    remote->addWidget(
        new QLabel(QStringLiteral("Display video while the desktop session is remote:"), this));
    remote->addWidget(m_remoteVideoList);
    remote->addStretch(1);
    systemLayout->addLayout(remote);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(application);
    layout->addWidget(system);
    layout->addStretch(1);

    // These run on user clicks only, so OnInitDialog calls both handlers itself once the boxes are
    // filled.
    connect(m_trayCheck, &QCheckBox::clicked, this, [this] { OnTrayIcon(); });
    connect(m_beginPausedCheck, &QCheckBox::clicked, this, [this] { OnGreenDelay(); });
    connect(m_goGreenCheck, &QCheckBox::clicked, this, [this] { OnGreenDelay(); });
}

void COptsStartup::DoDataExchange(CDataExchange& dx)
{
    DDX_Check(dx, m_serviceCheck, m_service);
    DDX_Check(dx, m_autoConnectCheck, m_autoConnect);
    DDX_Check(dx, m_beginPausedCheck, m_beginPaused);
    DDX_Check(dx, m_goGreenCheck, m_goGreen);
    DDX_Check(dx, m_quietCheck, m_quiet);
    DDX_Check(dx, m_topmostCheck, m_topmost);
    DDX_Check(dx, m_trayCheck, m_systray);
    DDX_Check(dx, m_noScreenSaveCheck, m_noScreenSave);
    DDX_Check(dx, m_noDisplayOffCheck, m_noDisplayOff);
    DDX_Check(dx, m_noSuspendCheck, m_noSuspend);
    DDX_CBIndex(dx, m_remoteVideoList, m_remoteVideo);
    DDX_Text(dx, m_passwordEdit, m_password);
    // The placeholder is exactly kMaxPasswordChars long, so an untouched edit passes this check; a
    // longer placeholder would block OK.
    DDV_MaxChars(dx, m_passwordEdit, m_password, kMaxPasswordChars);
    // The delay is exchanged here only when saving, and only if the fields before it were
    // accepted. ParseText comes first so that Value reflects the text now in the edit. The other
    // direction is the SetValue call in OnInitDialog.
    if (dx.m_bSaveAndValidate && !dx.Failed()) {
        m_goTimeEdit->ParseText();
        m_goTime = m_goTimeEdit->Value();
    }
}

bool COptsStartup::OnInitDialog()
{
    const auto read = [](const char* name, int fallback) {
        return int(GetRegDword(kRegistryRoot, kSection, QString::fromLatin1(name),
            zk::DWORD(fallback), KeyOpen::ExistingOnly));
    };
    m_remoteVideo = read("remotevideo", 1);
    m_topmost = read("alwaysontop", 0);
    m_quiet = read("quiet", 0);
    m_service = read("service", 0);
    m_systray = read("systray", 0);
    m_beginPaused = read("beginpaused", 0);
    m_autoConnect = read("autoconnect", 0);
    m_noSuspend = read("nosuspend", 1);
    m_noDisplayOff = read("nodisplay", 0);
    m_noScreenSave = read("noscreensave", 0);
    // The hash itself is kept in m_storedPassword and does not go to the edit. With nothing stored
    // the edit starts empty, which lets the user see whether a password is set.
    m_storedPassword = GetRegString(
        kRegistryRoot, kSection, QStringLiteral("password"), QString(), KeyOpen::ExistingOnly);
    m_password = m_storedPassword.isEmpty() ? QString() : kPasswordPlaceholder;
    // A stored delay outside the range is pulled to the nearest end, so a negative one becomes 0,
    // before it reaches the edit.
    m_goTime = std::clamp(read("gotime", int(kDefaultGoTime)), 0, kMaxGoTime);
    m_goGreen = read("gogreen", 1);

    CAppPropertyPage::OnInitDialog();
    // Must follow the base call, since the edit has to exist, and DoDataExchange does not fill it.
    m_goTimeEdit->SetValue(m_goTime);
    OnTrayIcon();
    OnGreenDelay();
    return true;
}

// The password applies only to restoring from the tray, so it is greyed without the tray icon. The
// greyed text is still saved by OnOK.
void COptsStartup::OnTrayIcon()
{
    m_passwordEdit->setEnabled(m_trayCheck->isChecked());
}

void COptsStartup::OnGreenDelay()
{
    const bool on = m_goGreenCheck->isChecked();
    m_goTimeEdit->setEnabled(on);
    m_goTimeSpin->setEnabled(on);
}

void COptsStartup::OnOK()
{
    // Spaces around the password are dropped before it is compared or hashed, so one made only of
    // spaces counts as empty and clears the stored password.
    m_password = m_password.trimmed();
    // Must be read before the loop below overwrites "service"; afterwards old and new would be
    // equal and the service would be neither installed nor removed. A value that was not stored
    // counts as 0, no service.
    const int oldService = int(
        GetRegDword(kRegistryRoot, kSection, QStringLiteral("service"), 0, KeyOpen::ExistingOnly));

    // The names must match those read in OnInitDialog, or a setting is saved but not found again.
    const struct {
        const char* name;
        int value;
    } values[] = {{"gotime", m_goTime}, {"gogreen", m_goGreen}, {"remotevideo", m_remoteVideo},
        {"alwaysontop", m_topmost}, {"quiet", m_quiet}, {"service", m_service},
        {"systray", m_systray}, {"beginpaused", m_beginPaused}, {"autoconnect", m_autoConnect},
        {"nosuspend", m_noSuspend}, {"nodisplay", m_noDisplayOff},
        {"noscreensave", m_noScreenSave}};
    for (const auto& v : values)
        SetRegDword(kRegistryRoot, kSection, QString::fromLatin1(v.name), zk::DWORD(v.value));

    // The chosen mode takes effect only in a remote session. With "No" (2) selected at the local
    // desktop, 2 is stored but 0 is applied, so video is not restricted there.
    m_hooks.applyRemoteVideoMode(m_hooks.inRemoteSession() ? m_remoteVideo : 0);

    // The password is kept as a salted hash; the placeholder leaves the
    // stored value as it is.
    if (m_password != kPasswordPlaceholder || m_storedPassword.isEmpty()) {
        // An emptied edit stores an empty string and not the hash of one, since OnInitDialog takes
        // an empty value to mean no password. If nothing was stored before, text equal to the
        // placeholder was typed by the user and is hashed like any other.
        const QString stored = m_password.isEmpty() ? QString() : m_hooks.hashPassword(m_password);
        SetRegString(kRegistryRoot, kSection, stored, QStringLiteral("password"));
        // Keeps the member equal to the stored value, so another OK on the same page compares
        // against what was just written.
        m_storedPassword = stored;
    }

    m_hooks.setTopmost(m_topmost != 0);
    if (m_systray)
        m_hooks.addTrayIcon();
    else
        m_hooks.removeTrayIcon();

    // Installing or removing happens only when the choice changed, so an ordinary OK leaves the
    // service alone. Code added below this line is skipped in that case, so put unrelated work
    // above it.
    if (m_service == oldService)
        return;
    if (m_service) {
        // The old value goes along because the new one is already stored and has to be undone if
        // the installation fails.
        InstallService(oldService);
        return;
    }
    // A console closes whatever the removal gave: the service it served is
    // stopped.
    switch (m_hooks.removeService()) {
    case zk::ServiceRemoveResult::NoManager:
        m_hooks.message(QStringLiteral("Could not open service manager."), true);
        break;
    case zk::ServiceRemoveResult::NotRemoved:
        m_hooks.message(QStringLiteral("Could not remove service."), true);
        break;
    case zk::ServiceRemoveResult::Removed:
        break;
    }
    if (m_hooks.inConsole())
        m_hooks.closeFrame();
}

// A failed install says why, in the box and the log, and leaves the service
// value as it was: the next start must not look for a service.
void COptsStartup::InstallService(int oldService)
{
    const zk::ServiceInstallResult result = m_hooks.installService();
    if (result.installed) {
        // Installed and starting with the machine are separate results: if only the first holds,
        // the user still gets an information box, but with the text for that case.
        m_hooks.message(result.startsAtBoot ? zk::LoadString(kIdsInstalled)
                                            : QString::fromLatin1(kInstalledNoBoot),
            false);
        return;
    }
    // The loop in OnOK has already stored 1, so a first installation that fails puts 0 back. The
    // check box is not touched; if it stays ticked, the next OK again sees a change from 0 to 1
    // and retries.
    SetRegDword(kRegistryRoot, kSection, QStringLiteral("service"), zk::DWORD(oldService));
    m_service = oldService;
    const QString failed = zk::LoadString(kIdsInstallFailed);
    // The log gets the reason on the same line, while the box below sets it apart with a blank
    // line.
    m_hooks.log(failed + u' ' + result.reason, 2);
    m_hooks.message(failed + QStringLiteral("\n\n") + result.reason, true);
}
