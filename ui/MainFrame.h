#pragma once
// CMainFrame: the program's one main window ("Zorv Kelm"). It exists in every
// run mode (in service mode it stays minimised and lays nothing out) and its
// window timers are the program's main loop: 222 finishes the start-up, 1 is
// the 500 ms heartbeat (the command dispatcher outside a console, the owner's
// requests inside one) and 666 waits for the cameras and the clips pane at
// shutdown.
//
// The window is frameless and draws its own skin: a 25-pixel caption strip
// with Shutdown, Maximize/Restore and Minimize buttons, the tool buttons
// below it, the clips pane on the right, the live layout (or the clip viewer)
// filling the rest and the status bar along the bottom. Moving and resizing
// go through hitTest and the window system's own move and resize.
//
// Threading: a GUI-thread widget. InvalidateStatusBar may be called from any
// thread; other threads otherwise arm a timer (SetTimer) instead of calling
// in. Handler logic lives in the On... methods so tests call them directly.

#include "app/MainFrameAccess.h"
#include "platform/ui/WindowTimers.h"
#include "ui/ClipViewerWnd.h"
#include "ui/ClipsPane.h"
#include "ui/MainFrameServices.h"
#include "ui/StatusLamps.h"
#include "ui/StatusSheet.h"
#include "ui/TrayIcon.h"
#include "ui/accel/AccelMap.h"
#include "ui/controls/ControlMessages.h"
#include "ui/controls/SkinButton.h"

#include <QImage>
#include <QPointer>
#include <QRect>
#include <QStringList>
#include <QWidget>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class CZorvKelmApp;
class CLayoutWnd;
class CMainStatusBar;
class IPasswordDialog;
class QDialog;
class QFileSystemWatcher;
class QMenu;
class QShortcut;
struct SharedStatusBlock;

class CMainFrame : public QWidget,
                   public IMainFrame,
                   public zk::TimerTarget,
                   public ICommandTarget,
                   public IPromptSink {
public:
    static constexpr unsigned kHeartbeatTimerId = 1;
    static constexpr unsigned kHeartbeatMs = 500;
    static constexpr unsigned kStartupTimerId = 222;
    static constexpr unsigned kShutdownTimerId = 666;
    static constexpr unsigned kShutdownPollMs = 50;
    static constexpr unsigned kCameraStopTimerMs = 100;
    // The synchronous end of the session: at most 60 passes of 500 ms.
    static constexpr unsigned kEndSessionPasses = 60;
    static constexpr unsigned kEndSessionPassMs = 500;
    static constexpr unsigned kDisplayChangeTimerId = 888;
    static constexpr unsigned kDisplayChangeMs = 100;
    static constexpr unsigned kDisplayRetryMs = 5000;
    static constexpr unsigned kDisplaySettleMs = 500;
    static constexpr unsigned kDisplayAckPollMs = 100;
    static constexpr unsigned kDisplayAckLimitMs = 5000;
    static constexpr unsigned kUpdateDownloadTimerId = 2;
    static constexpr unsigned kUpdateDownloadMs = 100;
    static constexpr unsigned kCloseViewerTimerId = 111;
    static constexpr unsigned kUpdateOfferTimerId = 123;
    static constexpr unsigned kUpdateFoundTimerId = 124;
    static constexpr unsigned kSignalTimerId = 500;
    static constexpr unsigned kSignalTimerMs = 10;
    static constexpr unsigned kCameraSetTimerId = 667;
    static constexpr unsigned kCameraSetPollMs = 500;
    static constexpr unsigned kBringToFrontTimerId = 777;
    static constexpr unsigned kBringToFrontMs = 250;
    static constexpr unsigned kFullScreenCommand = 32819;

    // Traffic-signal button bitmaps.
    static constexpr int kSignalRedBitmap = 170;
    static constexpr int kSignalGreenBitmap = 172;
    static constexpr int kSignalYellowBitmap = 227;

    // Idle prompts of status-bar part 0.
    static constexpr unsigned kIdleHelpPrompt = 58507;
    static constexpr unsigned kConsolePrompt = 58459;

    // Geometry.
    static constexpr int kMinWidth = 750;
    static constexpr int kMinHeight = 480;
    static constexpr int kCaptionHeight = 25;
    static constexpr int kToolRowHeight = 58;
    static constexpr int kSkinBitmap = 254;
    static constexpr int kCameraSetBitmap = 146;
    static constexpr int kLayoutControlId = 58466;
    // The options sheet's Macros tab, where the Macros command opens it.
    static constexpr int kMacrosTab = 6;

    // Commands of the frame and its buttons.
    enum Command : unsigned {
        kCmdAltConfigFirst = 2000,
        kCmdAltConfigLast = 2007,
        kCmdAddCamera = 32773,
        kCmdCloseApplication = 32832,
        kCmdSnapshot = 58473,
        kCmdOptions = 58474,
        kCmdHelp = 58475,
        kCmdShutdown = 58476,
        kCmdRestore = 58484,
        kCmdMinimize = 58485,
        kCmdMaximize = 58486,
        kCmdSignal = 58487,
        kCmdBrowser = 58488,
        kCmdStats = 58489,
        kCmdMacros = 58494,
        kCmdCameraProperties = 58498,
        kCmdRecord = 58500,
        kCmdSelectAllClips = 58593,
        kCmdSchedulesEnabled = 58932,
        kCmdSchedulesDisabled = 58933,
    };

    // System commands (WM_SYSCOMMAND values).
    enum SysCommandId : unsigned {
        SC_MOVE = 0xF010,
        SC_MINIMIZE = 0xF020,
        SC_MAXIMIZE = 0xF030,
        SC_CLOSE = 0xF060,
        SC_RESTORE = 0xF120,
        SC_SCREENSAVE = 0xF140,
    };

    // What a point of the window is (WM_NCHITTEST's answers that matter here).
    enum class HitArea {
        Client, // the default answer
        Caption,
        Right,
        Bottom,
        BottomRight,
    };

    // The stored window place; a missing value is empty.
    struct StoredMetrics {
        std::optional<uint32_t> left, top, width, height;
    };

    // One piece of the skin: `source` of bitmap 254 drawn into `dest`
    // (stretched when the sizes differ).
    struct SkinPiece {
        QRect dest;
        QRect source;
    };

    // What the pane placement depends on, and what it gives.
    struct PaneState {
        QSize client;
        bool vanilla = false;
        bool clipOpen = false;
        bool panesMinimized = false; // the clips pane is folded
        bool layoutFullScreen = false;
        bool viewerFullScreen = false;
        bool ptzShown = false;
        bool layoutInPreview = false; // the layout was left as the preview
    };
    struct PanePlacement {
        std::optional<QRect> layout; // none: hidden
        std::optional<QRect> viewer;
        std::optional<QRect> clipsPane;
        bool layoutInPreview = false;
        bool rehideLayout = false; // hidden and shown again (leaving the preview)
    };

    explicit CMainFrame(CZorvKelmApp& app);
    ~CMainFrame() override;

    // The window rectangle before creation (PreCreateWindow): the stored
    // place, else the work area, brought to at least 750 x 480 and, outside
    // service mode, fitted into the work area nearest to it.
    QRect PreCreateWindow() const;
    // The same from given values: `primary` is the work area of the main
    // screen, `nearest` gives the work area of the screen nearest to a
    // rectangle.
    static QRect FitWindowRect(const StoredMetrics& stored, const QRect& primary,
        const std::function<QRect(const QRect&)>& nearest, bool serviceMode);

    // Creation (LoadFrame): geometry, buttons, status bar, the layout window
    // (whose creation loads the camera list) and the clips pane. False when
    // the layout window cannot be created.
    bool OnCreate();

    // IMainFrame
    ILayoutWnd& Layout() override;
    void ShowViewer(const std::optional<QString>& path) override;
    void UpdateControls() override;
    void InvalidateStatusBar() override;
    void RestoreAndActivate() override;
    void SendClose() override;
    void HideWindow() override { hide(); }
    void ShowWindow() override { show(); }
    bool IsShown() const override { return m_bShown; }
    void PostFrameCommand(unsigned id) override;
    void SendFrameCommand(unsigned id) override { OnCmdMsg(id); }
    void SetFrameTimer(unsigned id, unsigned ms) override { SetTimer(id, ms); }
    void SetPromptId(unsigned id) override { SetPrompt(id); }
    void OpenWebPageNone() override { OpenWebPage(std::nullopt); }
    bool AskYesNo(const QString& text) override;
    void ShowStatusPage(int page) override;
    void ResizeFrame() override { OnSize(-1, 0, 0); }
    bool IsToolWindow() const override;
    void SetTrayIconShown(bool shown) override;

    CLayoutWnd& LayoutWnd() { return *m_wndLayout; }
    CClipsPane& ClipsPane() { return m_wndClipsPane; }
    CClipViewerWnd& ClipViewer() { return m_wndClipViewer; }
    CMainStatusBar* StatusBar() const { return m_wndStatusBar; }
    // The status bar's nine lamps from the shared block and the layout's
    // camera slots; nothing without a shared block.
    std::optional<StatusLampSet> CurrentLamps() const;
    CStatusSheet* StatusSheet() const { return m_pStatusSheet; }

    // IPromptSink: sets the prompt shown in status-bar part 0 (58507 becomes
    // 58459 in a console).
    void SetPrompt(unsigned id) override;
    unsigned PromptId() const { return m_nIDTracking; }
    const QString& PromptText() const { return m_strPromptText; }

    int SignalBitmap() const { return m_nSignalBitmap; }
    int StatusBarRepaints() const { return m_nStatusBarRepaints.load(); }
    bool QuitPosted() const { return m_bQuitPosted; }

    void OnTimer(unsigned id) override;
    void OnStartupTimer();
    void OnHeartbeatTimer();
    void OnShutdownTimer();
    void OnUpdateDownloadTimer();
    // Timers 123 (offer the update) and 124 (unattended download).
    void OnUpdateFoundTimer(unsigned id);
    void OnBringToFrontTimer();
    void OnDisplayChangeTimer();
    void OnCameraSetTimer();

    // The pieces of other parts the timers use (tests replace them before
    // the first timer).
    MainFrameServices& Services() { return m_services; }
    CUpdateDownload* UpdateDownload() const { return m_pUpdateDownload.get(); }
    // The folder the update is downloaded into: <data root>/update.
    QString UpdateFolder() const;
    int PendingConfig() const { return m_nPendingConfig; }

    // The keyboard table as loaded at start-up, and the command a key runs
    // through the command routing (0: the key is not in the table).
    const std::vector<zk::AccelRecord>& AccelTable() const { return m_accelTable; }
    unsigned OnAccelerator(QKeyCombination key);
    // Replaces the window's shortcuts with those of `table` at once (the
    // keyboard page's OK).
    void SetAccelerators(std::vector<zk::AccelRecord> table);
    // The daily update check as the About page's OK sets it.
    void SetDailyUpdateCheck(int checkAtTime, int updateTime);
    int CheckAtTime() const { return m_bCheckAtTime; }
    int UpdateTime() const { return m_nUpdateTime; }

    // Moves a frame rectangle into `target` (a monitor's work area, or the
    // whole monitor for a maximised frame): one reaching past the right or
    // bottom edge first goes to x or y = 0, then it is moved right or down
    // to the target's left and top, and its right and bottom are cut.
    static QRect FitIntoMonitor(const QRect& frame, const QRect& target);
    // WM_CLOSE: starts the shutdown (the window is not destroyed here).
    void OnClose();
    // IMainFrame: the close a SIGTERM asks for, bounded as the session's end
    // is: timer 666 gives up waiting 60 x 500 ms (app clock) after it.
    void SendBoundedClose() override;
    // WM_ENDSESSION: with `ending` closes, runs the cameras' stops
    // synchronously for at most 60 passes of 500 ms, deletes the cameras and
    // ends the message loop with 0.
    void OnEndSession(bool ending) override;
    bool SessionEnding() const { return m_bSessionEnding; }

    // Lays the frame out: `type` 0 restored (the size is saved), 1
    // minimised, 2 maximised, -1 only a new layout; 0 x 0 means the current
    // size.
    void OnSize(int type, int cx, int cy);
    static PanePlacement PlacePanes(const PaneState& state);
    static std::vector<SkinPiece> SkinPieces(QSize client, QSize bitmap, bool clipOpen);

    // Hit testing of a point in window coordinates.
    static HitArea HitTest(QSize size, QPoint point, bool maximised);
    HitArea hitTest(QPoint point) const;
    // The frame is maximised exactly when its maximise button shows Restore.
    bool IsMaximizedState() const { return m_nMaxButtonCommand == kCmdRestore; }

    // WM_SYSCOMMAND. Returns false when the command was refused.
    bool SysCommand(unsigned command);

    // Command routing: the clips pane, the clip viewer while shown, the
    // layout window, then the frame itself.
    bool OnCmdMsg(unsigned id);
    std::vector<ICommandTarget*> CommandRoute();
    // ICommandTarget: a button of the frame fired.
    bool OnCommand(unsigned id, QWidget* control) override;

    // The traffic signal: green -> red; red -> yellow (countdown, with
    // "gogreen") or green; yellow -> green at once.
    void OnTrafficSignal();
    // Starts the switch to camera set `set` (0 to 7).
    void OnAltConfig(int set);

    // Runs the options sheet at `page`; after OK the web server restarts.
    void ShowOptions(int page);
    // Opens the program's own web server in the desktop's browser; nothing
    // without a text.
    void OpenWebPage(const std::optional<QString>& text);
    // The web server's address as OpenWebPage opens it.
    QUrl WebPageUrl() const;

    // Dropped files: each clip or image is opened in the viewer in turn.
    void OnDropFiles(const QStringList& paths);
    // The mouse wheel: the viewer's zoom, then each camera in list order.
    bool OnMouseWheel(int delta, QPoint globalPos);
    // A display was added, removed or changed.
    void OnDisplayChange();
    // A device node came or went.
    void OnDeviceChange();
    // Watches `folders` for device changes (by default /dev and /dev/snd).
    void WatchDeviceFolders(const QStringList& folders);

    // ---- the tray icon ----
    static constexpr unsigned kTrayIconId = 58490;
    static constexpr unsigned kTrayMenu = 153;
    static constexpr int kIconNormal = 128;
    static constexpr int kIconAlert = 238;
    static constexpr int kIconRemote = 307;
    static constexpr int kTipMaxChars = 63;
    static constexpr int kTrayMenuLift = 8; // the menu opens this far above the cursor
    enum class TrayIconKind { Normal, Alert, Remote };

    // The icon the heartbeat shows: the alert icon in ticks 2 and 3 of each
    // four while a camera is triggered, else the remote icon while a remote
    // viewer is connected, else the normal one.
    static TrayIconKind ChooseTrayIcon(bool alert, bool remote, unsigned counter);
    // Adds the icon (normal, tip string 128); the icon counts as present only
    // when the desktop took it. True when present afterwards.
    bool AddTrayIcon();
    // Takes a present icon away.
    void RemoveTrayIcon();
    // The heartbeat's icon step: changes the icon only when the choice
    // changed, then counts the tick.
    void UpdateTrayIcon();
    // A click on the icon. Returns 1.
    int OnTrayNotify(TrayIcon::Click click);
    // The window comes back from the tray or the task bar: asks the restore
    // password when the tray icon is present and one is set. False (the
    // window is sent back) when it was wrong or not given.
    bool OnQueryOpen();
    // The tray menu (menu 153) as it opens now: the pause item's text
    // follows the traffic signal.
    std::unique_ptr<QMenu> BuildTrayMenu();
    bool HasTrayIcon() const { return m_bTrayIcon; }
    TrayIcon* Tray() const { return m_pTray.get(); }
    TrayIconKind TrayIconShown() const { return m_trayIconShown; }
    bool TrayMenuOpen() const { return m_bTrayMenu; }
    QDialog* PasswordDialog() const;

    // ---- remote desktop sessions ----
    static constexpr int kSessionRemoteConnect = 3;
    static constexpr int kSessionRemoteDisconnect = 4;
    // A remote session began (3) or ended (4): the remote-session flag, a
    // log line and the remote video mode.
    void OnSessionChange(int event);
    // The remote video mode from the session state: Options "remotevideo"
    // (1 when missing) in a remote session, else 0.
    void ApplyRemoteVideoMode();

    // Buttons by command id (none when not created).
    CSkinButton* Button(unsigned command) const;

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void SaveClipsPaneSettings();
    void SaveSelectedCamera();
    void CloseTrayIcon();
    void DestroyTrayIcons();
    void StopSessionMonitor();
    QIcon TrayIconImage(TrayIconKind kind) const;
    // Gathers the lamps and stores the tray's two bytes (heartbeat).
    void StoreTrayLamps();
    // A clips-pane thread, a group subscriber or a stopping camera is left.
    bool StillClosing();
    // One pass of the session end; true while something is still stopping.
    bool RunStopPass();
    // Deletes the cameras and ends the message loop with 0.
    void FinishClose(bool abandonThreads);
    void SetShown(bool shown);
    void ShowIdlePromptAgain();
    void SetSignalGreen();
    void SetSignalYellow();
    void SetSignalBitmap(int bitmap) override;
    void UpdateClipsDiskSpace();
    void LoadAccelerators();
    void BringFrameToFront();
    void ApplyExecutionState();
    void CheckDailyUpdate();
    void ServeUpdateDownload(SharedStatusBlock& block);
    void FinishUpdateDownload(uint32_t received, uint32_t total, int status);
    void SwitchCameraSetInRegistry(int current, int next);
    void FitIntoMonitor();
    void InstallDefaultServices();
    // What the clip viewer reaches of the program (MainFrameViewer.cpp).
    void InstallViewerServices();
    bool OnFrameCommand(unsigned id);
    void SetAllSchedules(bool enabled);
    void MakeButton(CSkinButton& button, int bitmap, unsigned command, QPoint pos);
    void RecreateMaxButton(bool maximised);
    void PlaceControls(int width, int height);
    std::vector<CSkinButton*> CaptionButtons();
    std::vector<CSkinButton*> ToolButtons();
    void CreateCameraSetButtons();
    void CreateToolButtons();
    void ShowStatusSheet();
    void UpdateCursor(QPoint point);

    CZorvKelmApp& m_app;

    bool m_bTrayIcon = false;
    bool m_bShown = true;
    bool m_bSizeMove = false;
    bool m_bTrayMenu = false;
    std::unique_ptr<TrayIcon> m_pTray;
    TrayIconKind m_trayIconShown = TrayIconKind::Normal;
    unsigned m_nBlinkCounter = 0;
    // The restore-password dialog while it is open.
    IPasswordDialog* m_pPasswordDlg = nullptr;
    CClipViewerWnd m_wndClipViewer;
    CClipsPane m_wndClipsPane;
    CLayoutWnd* m_wndLayout = nullptr; // child widget, owned by Qt
    CMainStatusBar* m_wndStatusBar = nullptr;
    int m_nLastCheckDay = -1;
    int m_nUpdateTime = 0;
    int m_bCheckAtTime = 0;
    int m_nPendingConfig = -1;
    bool m_bConfigButtons = false;
    std::array<CSkinButton, 8> m_btnConfig;
    CSkinButton m_btnShutdown, m_btnMinimize, m_btnMaximize;
    CSkinButton m_btnSnapshot, m_btnSignal, m_btnHelp, m_btnOptions, m_btnBrowser, m_btnStats,
        m_btnCameraProps, m_btnRecord;
    QPointer<CStatusSheet> m_pStatusSheet;
    unsigned m_nPromptShown = 0;
    unsigned m_nIDTracking = kIdleHelpPrompt;
    QString m_strPromptText;

    unsigned m_nMaxButtonCommand = kCmdMaximize;
    bool m_bLayoutInPreview = false;
    QImage m_skin;
    QFileSystemWatcher* m_deviceWatcher = nullptr;

    int m_nSignalBitmap = kSignalRedBitmap;
    MainFrameServices m_services;
    std::unique_ptr<CUpdateDownload> m_pUpdateDownload;
    QString m_updateFilePath;
    std::vector<zk::AccelRecord> m_accelTable;
    std::vector<QShortcut*> m_shortcuts;
    uint32_t m_nFreeKbShown = 0;
    // Timer 888's phases: close the viewer and settle, wait for the cameras'
    // acknowledgements, then rebuild.
    enum class DisplayPhase { Start, Settle, Acknowledge };
    DisplayPhase m_displayPhase = DisplayPhase::Start;
    uint64_t m_displayAckStartMs = 0;
    unsigned m_nTicks7 = 0;
    unsigned m_nTicks12 = 0;
    bool m_bClosing = false;
    bool m_bQuitPosted = false;
    bool m_bSessionEnding = false;
    std::optional<uint64_t> m_closeBoundStartMs;
    std::atomic<int> m_nStatusBarRepaints {0};
};

// Opens topic `topic` ("::/Welcome.htm", "::/alerts.htm#email") of the
// program's HTML help in the desktop's browser.
void OpenHelpTopic(const QString& topic);
// The address OpenHelpTopic opens: the topic's page in `helpFolder` as a
// file URL; the page's name is matched without regard to case, and the
// fragment is lower-cased as the pages name their anchors.
QUrl HelpTopicUrl(const QString& helpFolder, const QString& topic);
// Whether the program ships a page for `topic`.
bool HelpTopicExists(const QString& topic);

// The folder picker of the option pages and clip dialogs: a non-native
// folder dialog titled `title`, starting at `root` when given. A chosen
// folder goes into `result` without a trailing "/" (except "/" itself) and
// true is returned; a typed name that is no folder shows 58673 and keeps the
// dialog open; cancelling returns false, and an empty choice shows 58453.
bool BrowseForFolder(
    QWidget* owner, QString& result, const QString& title, const QString& root = QString());
