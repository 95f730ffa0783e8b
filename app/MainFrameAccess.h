#pragma once
// How engine code reaches the main window and its live layout window without
// seeing a widget. ui/ implements both interfaces (CMainFrame, CLayoutWnd);
// the application object keeps the one main window as its main window
// pointer, and engine code asks for it through GetMainFrame().
//
// Threading: every member runs on the GUI thread unless it says otherwise.
// Other threads arm a window timer instead of calling into the frame.

#include "platform/sync/Sync.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

class CCameraWnd;
class CRemoteConnection;
class CCameraGroup;
class CMotionDetector;

// The live layout window as the engine uses it: the master camera list, the
// remote connection list and the camera groups, all three guarded by the
// camera-list semaphore (count 1; lock order: before any camera's own locks).
class ILayoutWnd {
public:
    virtual ~ILayoutWnd() = default;

    virtual zk::Semaphore& CameraListSemaphore() = 0;
    // The lists themselves; change or walk them only under the semaphore,
    // except on the GUI thread where the layout window itself reads them.
    virtual std::vector<CCameraWnd*>& CameraList() = 0;
    virtual std::vector<CRemoteConnection*>& ConnectionList() = 0;
    virtual std::vector<CCameraGroup*>& GroupList() = 0;

    // Stable insertion sort of the camera list by each camera's "pos", under
    // the semaphore.
    virtual void SortCameras() = 0;
    // The last camera whose slot is selected, else the only camera, else none.
    virtual CCameraWnd* GetSelectedCamera() = 0;
    // Selects every camera whose display name equals `name` ignoring case and
    // de-selects the others; returns the matched camera or none.
    virtual CCameraWnd* SelectCameraByName(const QString& name) = 0;
    // Arms the group rebuild (layout timer 2, 1000 ms) once. Any thread.
    virtual void ScheduleGroupRebuild() = 0;
    // Any thread, the camera-list semaphore held: the record of the peer
    // `address` now watching `object` (found, started again or created, and
    // put first when it is new or returning; a new one is announced). None
    // when the layout keeps no records or the list is full of active ones.
    virtual CRemoteConnection* RegisterConnection(uint32_t address, const QString& object)
    {
        (void)address;
        (void)object;
        return nullptr;
    }
    // Camera thread, for every frame (bottom-up 32-bit rows): draws it into
    // the camera's group tiles, then sweeps the remote peers when due. Never
    // waits for a lock.
    virtual void OnCameraFrame(CCameraWnd& camera, const uint8_t* pixels, int width, int height)
    {
        (void)camera;
        (void)pixels;
        (void)width;
        (void)height;
    }
    // Any thread. The current picture of capture-card channel `channel`
    // from the cards' library the layout window holds, into `buffer`
    // (`size`: its room in, the picture's bytes out); false when the library
    // is not loaded or gave no picture.
    virtual bool CaptureCardImage(int channel, uint8_t* buffer, uint32_t& size)
    {
        (void)channel;
        (void)buffer;
        (void)size;
        return false;
    }
    // Refreshes the PTZ controls for the selected camera.
    virtual void UpdatePtzControls() { }
    // Lays the cameras out again (WM_SIZE to the layout window).
    virtual void SendSize() { }
    // Any thread. Triggers every other running camera whose group name, with a ";"
    // before and after it, occurs in `groups`. Called by a camera's motion
    // detector with none of its locks held; takes the camera-list semaphore
    // and then each target detector's trigger lock.
    virtual void CrossTriggerGroup(CMotionDetector& detector, const QString& groups)
    {
        (void)detector;
        (void)groups;
    }
    // Selects `camera` (none de-selects all); returns a camera that was
    // selected before.
    virtual CCameraWnd* SelectCamera(CCameraWnd* camera)
    {
        (void)camera;
        return nullptr;
    }
    virtual bool IsFullScreen() const { return false; }
    // A command the layout window handles (full screen, auto-cycle, hidden
    // cameras, names; snapshot 58473 and manual recording 58500 of the
    // selected camera); false when it does not.
    virtual bool OnLayoutCommand(unsigned id)
    {
        (void)id;
        return false;
    }
    // The keyboard focus to the layout window.
    virtual void TakeFocus() { }
    // Any thread. Whether a lower-cased clip file name holds the short name of
    // the selected camera (of the only camera when there is one) as a whole
    // word; takes the camera-list semaphore, so no lock after it may be held.
    virtual bool MatchesSelectedCamera(const QString& fileName)
    {
        (void)fileName;
        return false;
    }
};

// The main window as the engine uses it.
class IMainFrame {
public:
    virtual ~IMainFrame() = default;

    virtual ILayoutWnd& Layout() = 0;
    // With a path opens that file in the clip viewer; with none closes the
    // viewer. The keyboard focus then goes to the clips pane.
    virtual void ShowViewer(const std::optional<QString>& path) = 0;
    // Refreshes the prompt text and the tool buttons (idle processing).
    virtual void UpdateControls() = 0;
    // Repaints the status bar. Any thread: the repaint is queued.
    virtual void InvalidateStatusBar() = 0;
    // Restores a minimised window and brings it to the foreground (the
    // "restore" command).
    virtual void RestoreAndActivate() = 0;
    // The system command SC_CLOSE: starts the orderly shutdown (OnClose).
    virtual void SendClose() = 0;
    // Hides the main window, or shows it again (the "hide" and "show"
    // commands).
    virtual void HideWindow() { }
    virtual void ShowWindow() { }
    // The close a SIGTERM asks for, bounded in time.
    virtual void SendBoundedClose() { SendClose(); }
    // WM_ENDSESSION: the session or the machine ends (`ending`).
    virtual void OnEndSession(bool ending) { (void)ending; }
    // Whether the window is shown (not minimised or hidden).
    virtual bool IsShown() const = 0;

    // What the camera windows' commands ask of the main window.
    // Runs command `id` through the command routing after the current event.
    virtual void PostFrameCommand(unsigned id) { (void)id; }
    // Runs command `id` through the command routing now.
    virtual void SendFrameCommand(unsigned id) { (void)id; }
    // Arms the main window's timer `id`.
    virtual void SetFrameTimer(unsigned id, unsigned ms)
    {
        (void)id;
        (void)ms;
    }
    // The prompt of status-bar part 0 (string id).
    virtual void SetPromptId(unsigned id) { (void)id; }
    // OpenWebPage with no page.
    virtual void OpenWebPageNone() { }
    // A Yes/No question; true on Yes.
    virtual bool AskYesNo(const QString& text)
    {
        (void)text;
        return false;
    }
    // Shows page `page` of the status window when it exists.
    virtual void ShowStatusPage(int page) { (void)page; }
    // Lays the main window out again (WM_SIZE).
    virtual void ResizeFrame() { }
    // Redraws the traffic-signal button with bitmap `bitmap`.
    virtual void SetSignalBitmap(int bitmap) { (void)bitmap; }
    // The main window is a tool window (no task-bar button).
    virtual bool IsToolWindow() const { return false; }
    // Shows the tray icon (`shown`) or takes it away.
    virtual void SetTrayIconShown(bool shown) { (void)shown; }
};

// The application object's main window, or none before step 29 of the
// start-up and after the exit processing.
IMainFrame* GetMainFrame();
