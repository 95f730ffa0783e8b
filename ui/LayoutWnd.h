#pragma once
// CLayoutWnd: the live layout window inside the main window (window name
// "live"). It owns the master camera list and its count-1 semaphore, the
// remote connection list and the camera groups (group 0 "index"), and
// schedules the group rebuild with its timer 2.
//
// Threading: a GUI-thread widget. Other threads use the lists only under
// CameraListSemaphore(); ScheduleGroupRebuild may be called from any thread.
// Lock order: the camera-list semaphore before any camera's own locks.

#include "app/MainFrameAccess.h"
#include "platform/sync/Sync.h"
#include "platform/ui/WindowTimers.h"
#include "sources/Ds40xxSdk.h"
#include "ui/controls/ControlMessages.h"

#include <QWidget>

#include <atomic>
#include <vector>

class CLayoutWnd : public QWidget,
                   public ILayoutWnd,
                   public zk::TimerTarget,
                   public ICommandTarget {
public:
    static constexpr unsigned kGroupRebuildTimerId = 2;
    static constexpr unsigned kGroupRebuildMs = 1000;

    explicit CLayoutWnd(QWidget* parent = nullptr);
    // Deletes the connections and groups, closes the capture-card binding and
    // frees any camera the main window's shutdown has not deleted.
    ~CLayoutWnd() override;

    // Creation: reads layout "camnames", loads the camera list and opens the
    // capture-card binding.
    bool OnCreate();

    zk::Semaphore& CameraListSemaphore() override { return m_cameraListSemaphore; }
    std::vector<CCameraWnd*>& CameraList() override { return m_cameras; }
    std::vector<CRemoteConnection*>& ConnectionList() override { return m_connections; }
    std::vector<CCameraGroup*>& GroupList() override { return m_groups; }

    void SortCameras() override;
    CCameraWnd* GetSelectedCamera() override;
    CCameraWnd* SelectCameraByName(const QString& name) override;
    void ScheduleGroupRebuild() override;

    // Selects `camera` (none de-selects all); returns a camera that was
    // selected before the call.
    CCameraWnd* SelectCamera(CCameraWnd* camera);
    // Refreshes the PTZ strip for the selected camera.
    void UpdatePtzControls() override { }

    void OnTimer(unsigned id) override;
    // Timer 2: rebuilds the camera groups used for streaming.
    void OnGroupRebuildTimer();

    // Every camera re-checks its capture graph, in list order (a device came
    // or went).
    void CheckCameraGraphs();
    // Whether the main window shows in the task bar (false while it sits in
    // the tray). Cameras get their own desktop windows later; until then the
    // layout only keeps the setting.
    void SetDesktopWindowStyle(bool inTaskBar) { m_bInTaskBar = inTaskBar; }
    bool InTaskBar() const { return m_bInTaskBar; }
    // The layout's share of the main window's command routing.
    bool OnCommand(unsigned id, QWidget* control) override;
    // Full screen and the PTZ strip under the cameras, as the main window's
    // layout reads them.
    bool IsFullScreen() const { return m_bFullScreen; }
    void SetFullScreen(bool on) { m_bFullScreen = on; }
    bool PtzShown() const { return m_bPtzShown; }
    void SetPtzShown(bool shown) { m_bPtzShown = shown; }

    bool RebuildPending() const { return m_bRebuildPending.load(); }
    int RebuildCount() const { return m_nRebuildCounter; }
    bool CameraNames() const { return m_bCameraNames; }

private:
    zk::Semaphore m_cameraListSemaphore;
    int m_nRebuildCounter = 0;
    std::atomic<bool> m_bRebuildPending {false};
    std::atomic<int> m_nFramesInFlight {0};
    std::vector<CCameraWnd*> m_cameras;
    std::vector<CRemoteConnection*> m_connections;
    std::vector<CCameraGroup*> m_groups;
    bool m_bPtzShown = false;
    bool m_bCameraNames = true;
    bool m_bFullScreen = false;
    bool m_bInTaskBar = true;
    CDs40xxSdk m_ds40xx;
};
