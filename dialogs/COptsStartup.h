#pragma once
// COptsStartup: the options sheet's "Startup" page. It edits how the program
// starts and behaves towards the system (the values under "Options"), and on
// OK also acts at once: the remote video mode, always-on-top for the main
// window, the tray icon, and installing or removing the service when its
// check changed.
//
// Threading: GUI thread only.

#include "dialogs/CAppPropertyPage.h"
#include "platform/process/ServiceControl.h"

#include <functional>

class CTenthsEdit;
class CSpinButton;
class QCheckBox;
class QComboBox;
class QLineEdit;

// What OK does outside the page; each defaults to the program's own action
// (see COptsStartup.cpp), tests record them.
struct StartupPageHooks {
    std::function<bool()> inRemoteSession;
    std::function<void(int mode)> applyRemoteVideoMode;
    std::function<void(bool topmost)> setTopmost;
    std::function<void()> addTrayIcon;
    std::function<void()> removeTrayIcon;
    std::function<zk::ServiceInstallResult()> installService;
    std::function<zk::ServiceRemoveResult()> removeService;
    // Whether this process is a console of the service.
    std::function<bool()> inConsole;
    // Closes the main window (the console goes when its service has gone).
    std::function<void()> closeFrame;
    // The stored form of a restore password (HashPassword).
    std::function<QString(const QString& password)> hashPassword;
    // Shows a message; `error` chooses the icon.
    std::function<void(const QString& text, bool error)> message;
    // Adds a record to the program's log (level 0 information, 2 error).
    std::function<void(const QString& text, int level)> log;

    StartupPageHooks WithDefaults() const;
};

class COptsStartup : public CAppPropertyPage {
public:
    static constexpr int kDialogId = 154;
    static constexpr int kServiceId = 1107;
    static constexpr int kAutoConnectId = 1098;
    static constexpr int kBeginPausedId = 1096;
    static constexpr int kGoGreenId = 1105;
    static constexpr int kGoTimeId = 1147;
    static constexpr int kGoTimeSpinId = 1148;
    static constexpr int kQuietId = 1101;
    static constexpr int kTopmostId = 1104;
    static constexpr int kTrayId = 1100;
    static constexpr int kPasswordId = 1048;
    static constexpr int kNoScreenSaveId = 1102;
    static constexpr int kNoDisplayOffId = 1106;
    static constexpr int kNoSuspendId = 1103;
    static constexpr int kRemoteVideoId = 1206;
    static constexpr int kMaxGoTime = 600;
    static constexpr int kMaxPasswordChars = 10;
    static constexpr unsigned kIdsInstalled = 58659;
    static constexpr unsigned kIdsInstallFailed = 58660;
    // Installed where nothing starts the service at boot (no service manager).
    static constexpr char kInstalledNoBoot[]
        = "Service has been installed.  Restart Zorv Kelm to start the service (no service "
          "manager runs on this machine, so it does not start at boot).";

    explicit COptsStartup(StartupPageHooks hooks = {});

    bool OnInitDialog() override;
    void OnOK() override;
    void OnTrayIcon();
    void OnGreenDelay();

    // The page's values, with the defaults of a missing value.
    int m_service = 0;
    int m_autoConnect = 0;
    int m_beginPaused = 0;
    int m_goGreen = 1;
    int m_goTime = 5;
    int m_quiet = 0;
    int m_topmost = 0;
    int m_systray = 0;
    int m_noScreenSave = 0;
    int m_noDisplayOff = 0;
    int m_noSuspend = 1;
    int m_remoteVideo = 1;
    QString m_password; // the edit's text
    QString m_storedPassword; // "password" as read

protected:
    void CreateControls() override;
    void DoDataExchange(CDataExchange& dx) override;

private:
    void InstallService(int oldService);

    StartupPageHooks m_hooks;
    QCheckBox* m_serviceCheck = nullptr;
    QCheckBox* m_autoConnectCheck = nullptr;
    QCheckBox* m_beginPausedCheck = nullptr;
    QCheckBox* m_goGreenCheck = nullptr;
    CTenthsEdit* m_goTimeEdit = nullptr;
    CSpinButton* m_goTimeSpin = nullptr;
    QCheckBox* m_quietCheck = nullptr;
    QCheckBox* m_topmostCheck = nullptr;
    QCheckBox* m_trayCheck = nullptr;
    QLineEdit* m_passwordEdit = nullptr;
    QCheckBox* m_noScreenSaveCheck = nullptr;
    QCheckBox* m_noDisplayOffCheck = nullptr;
    QCheckBox* m_noSuspendCheck = nullptr;
    QComboBox* m_remoteVideoList = nullptr;
};
