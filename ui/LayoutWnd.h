#pragma once
// CLayoutWnd: the live layout window inside the main window (window name
// "live"). It owns the master camera list and its count-1 semaphore, the
// remote connection list and the camera groups (group 0 "index"), and
// schedules the group rebuild with its timer 2. It arranges the camera
// windows (the geometry is in ui/LayoutGeometry), draws the header strip with
// its full-screen button and, while a PTZ camera takes part, the PTZ strip
// with its buttons, preset combo and factor slider, keeps the selection and
// adds cameras.
//
// Threading: a GUI-thread widget. Other threads use the lists only under
// CameraListSemaphore(); ScheduleGroupRebuild may be called from any thread,
// MatchesSelectedCamera from the clips pane's scan thread. The layout pass,
// selection and painting run on the GUI thread without the semaphore; the
// list is changed only on the GUI thread, under the semaphore.
// Lock order: the camera-list semaphore before any camera's own locks.

#include "app/MainFrameAccess.h"
#include "app/SheetRequests.h"
#include "platform/sync/Sync.h"
#include "platform/ui/WindowTimers.h"
#include "remote/PeerRegister.h"
#include "res/menus/MenuTables.h"
#include "sources/Ds40xxSdk.h"
#include "ui/controls/BitmapSlider.h"
#include "ui/controls/ControlMessages.h"
#include "ui/controls/SkinButton.h"

#include <QFont>
#include <QPixmap>
#include <QWidget>

#include <array>
#include <atomic>
#include <functional>
#include <shared_mutex>
#include <vector>

class QComboBox;
struct SharedStatusBlock;

class CLayoutWnd : public QWidget,
                   public ILayoutWnd,
                   public zk::TimerTarget,
                   public ICommandTarget {
public:
    static constexpr unsigned kGroupRebuildTimerId = 2;
    static constexpr unsigned kGroupRebuildMs = 1000;

    static constexpr unsigned kCmdAddCamera = 32773;
    static constexpr unsigned kCmdHeaderButton = 32819;
    // The selected camera's snapshot and manual recording.
    static constexpr unsigned kCmdSnapshot = 58473;
    static constexpr unsigned kCmdRecord = 58500;
    static constexpr int kHeaderBitmap = 192;
    static constexpr int kHeaderButtonBitmap = 288;
    static constexpr int kStripBitmap = 254;
    static constexpr int kSliderTrackBitmap = 425;
    static constexpr int kSliderThumbBitmap = 266;
    static constexpr unsigned kIdsHint = 111;
    static constexpr unsigned kIdsProposedName = 58929;
    static constexpr unsigned kIdsProposedShortName = 58930;
    // MatchesSelectedCamera's wait for the semaphore.
    static constexpr uint32_t kMatchWaitMs = 2000;
    // A console's wait after posting "addcam".
    static constexpr uint32_t kAddCamWaitMs = 2000;
    // "addcam:<name>" is posted only when its UTF-16 size with the terminator
    // is below this.
    static constexpr int kMaxAddCamBytes = 1020;

    // What the layout reads of the main window and the program.
    struct HostState {
        bool viewerShown = false; // the clip viewer is shown
        bool panesMinimised = false; // the clips pane is folded
        bool vanilla = false; // started with "/vanilla"
    };

    // The semaphore's timed waits run on `clock`.
    explicit CLayoutWnd(QWidget* parent = nullptr, zk::Clock& clock = zk::SystemClock());
    // Deletes the connections and groups, closes the capture-card binding and
    // frees any camera the main window's shutdown has not deleted.
    ~CLayoutWnd() override;

    // Creation: reads layout "camnames", loads the camera list, creates the
    // header button, the PTZ strip's controls (off-screen until the layout
    // pass places them) and opens the capture-card binding.
    bool OnCreate();
    // The controls alone (OnCreate's share; tests call it without a load).
    void CreateControls();

    // The layout pass for a client size of cx x cy (0, 0: the current size).
    // Nothing moves when cx is below 110.
    void OnSize(int cx, int cy);
    void SendSize() override { OnSize(0, 0); }

    zk::Semaphore& CameraListSemaphore() override { return m_cameraListSemaphore; }
    std::vector<CCameraWnd*>& CameraList() override { return m_cameras; }
    std::vector<CRemoteConnection*>& ConnectionList() override { return m_connections; }
    std::vector<CCameraGroup*>& GroupList() override { return m_groups; }
    CRemoteConnection* RegisterConnection(uint32_t address, const QString& object) override;
    void OnCameraFrame(CCameraWnd& camera, const uint8_t* pixels, int width, int height) override;
    void CrossTriggerGroup(CMotionDetector& detector, const QString& groups) override;
    // The short names of the cameras a web user limited to the group list
    // `groups` may not see: ";" followed by "name;" entries.
    QString GetUserCameraList(const QString& groups);
    // What announcing peers and the users-connected indicator use of the
    // program (by default the message log, the keyed-text table, the status
    // block and the main window); tests give their own.
    struct PeerHooks {
        zk::web::PeerAnnouncer announcer;
        std::function<SharedStatusBlock*()> statusBlock;
        std::function<void()> invalidateStatusBar;
    };
    void SetPeerHooks(PeerHooks hooks) { m_peerHooks = std::move(hooks); }
    // The connection sweep when it is due (OnCameraFrame's second step).
    void SweepConnectionsIfDue();

    void SortCameras() override;
    CCameraWnd* GetSelectedCamera() override;
    CCameraWnd* SelectCameraByName(const QString& name) override;
    void ScheduleGroupRebuild() override;

    // Selects `camera` (none de-selects all); returns a camera that was
    // selected before the call. With none in full screen it lays out again.
    CCameraWnd* SelectCamera(CCameraWnd* camera) override;
    // Enables the PTZ strip's buttons and combo exactly for a selected PTZ
    // camera and fills the combo from its "presets".
    void UpdatePtzControls() override;
    // The cameras ordered by "pos" (equal "pos" in list order). Takes no
    // lock: the caller holds the semaphore or runs on the GUI thread.
    void GetSortedCameras(std::vector<CCameraWnd*>& sorted) const;
    // Whether the selected camera's short name (or the only camera's) occurs
    // as a whole word at its first place in the lower-case `fileName`. Waits
    // at most 2000 ms for the semaphore; false when the wait fails. Any
    // thread.
    bool MatchesSelectedCamera(const QString& fileName) override;
    // Any thread: a picture of a card channel, never while the cards close.
    bool CaptureCardImage(int channel, uint8_t* buffer, uint32_t& size) override;
    // After the selection changed: the PTZ controls and the clips pane's
    // camera filter follow it.
    void OnSelectionChanged();
    // Command 32773 (also a right-click on an empty layout): proposes a name,
    // runs the camera sheet and adds the camera it confirms.
    void OnAddCamera();

    void OnTimer(unsigned id) override;
    // Timer 2: rebuilds the camera groups used for streaming.
    void OnGroupRebuildTimer();

    // Every camera re-checks its capture graph, in list order (a device came
    // or went).
    void CheckCameraGraphs();
    // Whether the main window shows in the task bar (false while it sits in
    // the tray): a camera in its own desktop window becomes a tool window
    // (no task-bar entry) while it does not, and a normal window again when
    // it does; either change keeps the window shown at its place.
    void SetDesktopWindowStyle(bool inTaskBar);
    bool InTaskBar() const { return m_bInTaskBar; }
    // The layout's share of the main window's command routing.
    bool OnCommand(unsigned id, QWidget* control) override;

    // ---- commands, mouse and keys (ui/LayoutCommands.cpp) ----
    // What the commands ask of the main window; by default the parent
    // CMainFrame's SysCommand, OnSize(-1, 0, 0) and SetPrompt. Tests give
    // recording fakes.
    struct FrameHooks {
        std::function<void(unsigned command)> sysCommand;
        std::function<void()> resizeFrame;
        std::function<void(unsigned promptId)> setPrompt;
    };
    void SetFrameHooks(FrameHooks hooks) { m_frameHooks = std::move(hooks); }
    // Command 32819 (also the header button, Escape and a double-click in
    // full screen).
    void OnFullScreen();
    // Command 32828: flips "livecycle"; in full screen timer 1 starts or
    // stops at once.
    void OnAutoCycle();
    void OnHideDisabled();
    // Command 32794: flips "camnames" and every camera's name strip; no
    // layout pass.
    void OnCameraNames();
    void OnFactor(unsigned id);
    void OnNUp(unsigned id);
    void OnSliderFactor();
    void OnAddCameraButton();
    void OnSnapshot();
    void OnRecord();
    void OnZoomCommand(unsigned id);
    void OnPtzCommand(unsigned id, const QString& text);
    void OnPtzPreset(unsigned id);
    void OnPresetSelected();
    // One auto-cycle step: selects the next camera (motion first with
    // "cyclemotion"); nothing changes when no camera qualifies. Takes the
    // camera-list semaphore.
    void NextCycleCamera();
    // Timer 1: one step and a layout pass while the selected camera runs in
    // the layout.
    void OnCycleTimer();
    // The context menu's items with their states as they are now.
    zk::menus::MenuItem ContextMenuItems();
    // Shows the context menu at `globalPos` and runs the chosen command.
    void ShowContextMenu(const QPoint& globalPos);
    // Shows the menu and returns the chosen command (0: none); by default a
    // QMenu at the point. Tests give their own.
    std::function<unsigned(const zk::menus::MenuItem& menu, QPoint globalPos)> menuRunner;
    // The double-click in the layout (client point).
    void OnDoubleClick(const QPoint& pos);

    // The controls, for the commands' handlers and tests.
    CSkinButton& HeaderButton() { return m_btnHeader; }
    CSkinButton& PtzButton(size_t index) { return m_btnPtz[index]; }
    QComboBox* PresetCombo() const { return m_presetCombo; }
    CBitmapSlider& FactorSlider() { return m_factorSlider; }

    // Where the host state comes from (by default the parent main window and
    // the application object); tests give their own.
    void SetHostState(std::function<HostState()> host) { m_hostState = std::move(host); }
    // Runs the camera sheet; by default the installed runner. Tests give a
    // fake.
    void SetSheetRunner(std::function<int(CameraSheetRequest& sheet)> runner)
    {
        m_runSheet = std::move(runner);
    }
    // A new camera window `name` with an empty rectangle, in no list yet
    // (the command mailslot's "addcam"); none when its window cannot be
    // created.
    CCameraWnd* CreateCamera(const QString& name);
    // Called for a camera that OnAddCamera creates, before its window.
    void SetCameraCreatedHook(std::function<void(CCameraWnd& camera)> hook)
    {
        m_cameraCreated = std::move(hook);
    }
    // Full screen and the PTZ strip under the cameras, as the main window's
    // layout reads them.
    bool IsFullScreen() const override { return m_bFullScreen; }
    // The commands a camera window hands to the layout (32819, 32828,
    // 32830, 32794): the layout's own command routing.
    bool OnLayoutCommand(unsigned id) override { return OnCommand(id, nullptr); }
    void TakeFocus() override { setFocus(Qt::OtherFocusReason); }
    void SetFullScreen(bool on) { m_bFullScreen = on; }
    bool PtzShown() const { return m_bPtzShown; }
    void SetPtzShown(bool shown) { m_bPtzShown = shown; }

    bool RebuildPending() const { return m_bRebuildPending.load(); }
    int RebuildCount() const { return m_nRebuildCounter; }
    bool CameraNames() const { return m_bCameraNames; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // The layout's menu; on the empty layout a right-click opens the new
    // camera's sheet instead. It is this event, not the button press, that
    // opens the sheet: a sheet run from the press left this event to find
    // the camera just added, and the menu popped up after OK.
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    HostState CurrentHostState() const;
    // Proposed name and short name "My Camera %d" / "Cam%d" with the first i
    // that no camera has (either name, ignoring case).
    void ProposeNames(QString& name, QString& shortName) const;
    // Creates the camera `name`, puts it first in the list and renumbers
    // "pos"; then lays out, arms the group rebuild and selects it.
    void InsertNewCamera(const QString& name);
    void PlacePtzControls(bool shown, int stripTop);
    void PaintBackground(QPainter& painter);
    // The command handlers' dispatch (false: not a layout command).
    bool RunLayoutCommand(unsigned id, QWidget* control);
    void ArmCycleTimer();
    void CallFrameSysCommand(unsigned command);
    void CallFrameResize();
    void SetFramePrompt(unsigned id);
    void SetLayoutFlag(const QString& key, const QString& value, bool on);
    // The rebuild's share under the camera-list semaphore.
    void RebuildGroups();
    PeerHooks DefaultPeerHooks();
    FrameHooks m_frameHooks;
    unsigned m_nLastPrompt = 0;

    zk::Clock& m_clock;
    zk::Semaphore m_cameraListSemaphore;
    int m_nRebuildCounter = 0;
    std::atomic<bool> m_bRebuildPending {false};
    // Camera threads hold it shared while they draw tiles (and only try to);
    // the rebuild holds it exclusively while it changes groups and tiles.
    // Lock order: before the camera-list semaphore.
    std::shared_mutex m_drawingLock;
    PeerHooks m_peerHooks;
    zk::web::ConnectSound m_connectSound;
    std::atomic<uint32_t> m_lastSweepMs {0};
    std::vector<CCameraWnd*> m_cameras;
    std::vector<CRemoteConnection*> m_connections;
    std::vector<CCameraGroup*> m_groups;
    bool m_bPtzShown = false;
    bool m_bCameraNames = true;
    bool m_bFullScreen = false;
    bool m_bInTaskBar = true;
    CDs40xxSdk m_ds40xx;
    // Shared by the pacing threads' pulls, exclusive while the cards open
    // and close.
    std::shared_mutex m_cardLock;

    QFont m_presetFont;
    CSkinButton m_btnHeader;
    std::array<CSkinButton, 8> m_btnPtz;
    QComboBox* m_presetCombo = nullptr;
    CBitmapSlider m_factorSlider;
    // The stretched header and strip backgrounds, cached per width.
    QPixmap m_headerCache;
    QPixmap m_stripCache;

    std::function<HostState()> m_hostState;
    std::function<int(CameraSheetRequest& sheet)> m_runSheet;
    std::function<void(CCameraWnd& camera)> m_cameraCreated;
};
