#pragma once
// CCameraWnd, the engine half of one camera: its name, its place in the
// layout, its status slot and the flags the main window's shutdown uses.
// This is the part the main window and the layout window touch; the camera's
// threads, sources and display join it later.
//
// Threading: created, sorted, selected and deleted on the GUI thread; the
// stopping flags are atomic because the camera's threads clear them.

#include "app/NeighbourServices.h"
#include "platform/ui/WindowTimers.h"

#include <QString>

#include <atomic>
#include <cstdint>

struct CameraStatus;

class CCameraWnd : public zk::TimerTarget {
public:
    // Timer ids of the camera window.
    static constexpr unsigned kStopTimerId = 666;

    // Claims a status slot in the application's block when there is one.
    explicit CCameraWnd(QString name);
    ~CCameraWnd() override;

    const QString& Name() const { return m_name; }
    // The "pos" value of the camera's key (its place in the layout).
    int Pos() const { return m_pos; }
    void SetPos(int pos) { m_pos = pos; }
    CameraStatus* Slot() const { return m_pStatus; }

    // The selected flag of the camera's slot; a camera without a slot is
    // never selected.
    bool IsSelected() const;
    void SetSelected(bool selected);

    // Set by the main window's close, cleared when the camera has stopped.
    std::atomic<bool> m_bStopping {false};
    std::atomic<bool> m_bStopFrameInput {false};
    std::atomic<bool> m_bRunning {false};

    void OnTimer(unsigned id) override;
    // Timer 666: stops the camera's threads and source, then clears the
    // stopping flag.
    void OnStopTimer();

    // Display and window hooks of the live view.
    void CalcVideoRect() { }
    bool CreateDisplaySurface() { return true; }
    void ReleaseDisplaySurfaces() { }
    void InvalidateBorder() { }
    void ToggleRecording(bool openAfterStop) { Q_UNUSED(openAfterStop); }
    void OnOpenInDesktopWindow() { }
    void OnCameraProperties() { }
    void OnReset() { }

    // Streaming hooks: no webcast, no HLS, no video clients yet.
    int StartWebcast();
    void StopWebcast() { }
    void DropVideoClients() { }
    void NextHlsSegment() { }
    void StopHls() { }
    int m_webcastAudioStream = -1;
    int m_webcastVideoStream = -1;
    bool m_webcastRunning = false;

private:
    QString m_name;
    int m_pos = 0;
    CameraStatus* m_pStatus = nullptr;
};

// The camera's alert, posting and webcast threads; each ends by itself once
// the camera's run flag is clear.
uint32_t AltThread(CCameraWnd& camera);
uint32_t WebThread(CCameraWnd& camera);
uint32_t WmThread(CCameraWnd& camera);
// The console's display thread in place of the camera thread.
uint32_t ConsoleDisplayThread(CCameraWnd& camera);
