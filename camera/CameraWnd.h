#pragma once
// CCameraWnd, one per camera: the owner of everything the camera runs and its
// timer-driven lifecycle. Every change of the camera's life is requested by
// arming one of its window timers and carried out by OnTimer on the GUI
// thread; blocking work (joining the camera's threads, Start, Stop, the
// rename) runs on the short-lived worker CameraRestartThread, which arms
// timer 4 when it ends.
//
// Threading: the camera's threads and the worker reach the camera only through
// its CCameraEngine, which each of them holds by std::shared_ptr; a thread left
// running after a time-out therefore never touches freed memory, even after
// the camera itself is deleted. Each camera thread also has a token whose
// `live` flag is cleared when the worker gives up on it; such a thread must
// return without touching anything of the engine.
//
// The widget half (the child window "Camera Window") lives in ui/ and reaches
// the camera through ICameraView.

#include "app/NeighbourServices.h"
#include "camera/CameraParts.h"
#include "camera/OverlayItem.h"
#include "platform/clock/Clock.h"
#include "platform/errors/Errors.h"
#include "platform/registry/Registry.h"
#include "platform/sync/Sync.h"
#include "platform/threads/Threads.h"
#include "platform/ui/WindowTimers.h"

#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct CameraStatus;

// The camera's threads, in the order the worker reports the ones that do not
// end.
enum CameraThreadIndex : int {
    kCamThread,
    kCapThread,
    kWebThread,
    kAltThread,
    kWmThread,
    kXServerThread,
    kAServerThread,
    kCameraThreadCount,
};

// Shared between one camera thread and the camera.
struct CameraThreadToken {
    // Cleared when the worker gives up waiting for the thread: from then on the
    // thread must return without touching the camera.
    std::atomic<bool> live {true};
    // The connection threads' quit flag (set by every stop request).
    std::atomic<bool> quit {false};
};

// What the window half does for the engine. Every member runs on the GUI
// thread.
class ICameraView {
public:
    virtual ~ICameraView() = default;
    virtual void Invalidate() = 0;
    virtual void TakeFocus() = 0;
    // SC_RESTORE when minimised and foreground activation (forced or plain).
    virtual void BringToFront(bool force) = 0;
    // Clears and sets the stay-on-top hint of the camera's desktop window.
    virtual void ResetTopmost() = 0;
    // Destroys the window (the camera is being deleted).
    virtual void Destroy() = 0;
};

// The camera state that the camera's threads and the worker share.
class CCameraEngine {
public:
    explicit CCameraEngine(zk::Clock& clock);

    zk::Clock& clock;

    // The pending lifecycle request: 0 none, 1 start, 665 delete, 666 stop,
    // 776 to 780 restart reasons, 778 rename.
    std::atomic<int> stateCode {0};
    std::atomic<bool> run {false};
    std::atomic<bool> quitPending {false};
    std::atomic<bool> live {false};
    std::atomic<bool> busy {false};
    std::atomic<bool> menuOpen {false};
    std::atomic<uint32_t> showErrors {1};
    std::atomic<bool> signalLost {false};
    std::atomic<bool> checkPending {false};
    std::atomic<int> sourceType {0};

    // The camera's slot in the shared status block, or none.
    std::atomic<CameraStatus*> slot {nullptr};
    bool console = false;

    QString Name() const;
    QString NewName() const;
    QString ShortName() const;
    void SetName(const QString& name);
    void SetNewName(const QString& name);
    void SetShortName(const QString& shortName);
    // "Cameras\" and the camera name.
    QString KeyPath() const;

    // The camera's threads. Start (and tests) attach them; the worker joins
    // and deletes them.
    void AttachThread(int index, std::unique_ptr<zk::WorkerThread> thread,
        std::shared_ptr<CameraThreadToken> token);
    bool AnyThreadActive();
    bool ThreadActive(int index);
    // Sets the quit flag of the two connection threads.
    void QuitConnections();

    // The web client lists, guarded by the client-list semaphore.
    zk::Semaphore clientListSemaphore;
    std::vector<void*> videoClients;
    std::vector<void*> audioClients;
    bool ClientListsEmpty();

    // The camera's window timers (any thread).
    zk::TimerHandle timers;
    void ArmTimer(unsigned id, unsigned ms);
    // Tests watch the timers armed through ArmTimer.
    std::function<void(unsigned id, unsigned ms)> timerObserver;

    // Start and Stop of the camera's source and threads; tests replace them.
    std::function<zk::HRESULT()> start;
    std::function<void()> stop;
    // The subtree copy of a rename (CopyRegTree); tests make it fail.
    std::function<zk::LONG(zk::HKEY source, zk::HKEY destParent, const QString& name)> copyTree;
    // PtzCommand (camera, command id, text); replaced by the PTZ code.
    std::function<void(int command, const QString& text)> ptzCommand;

    // The error state, or a log line when show-errors is clear. Any thread.
    void SetError(zk::HRESULT code, const QString& text);

    CMotionDetector motionDetector;
    FGCB frameRing;
    AGCB audioQueue;
    CAudioSource audioSource;

private:
    friend uint32_t CameraRestartThread(std::shared_ptr<CCameraEngine> engine);
    struct ThreadEntry {
        std::unique_ptr<zk::WorkerThread> thread;
        std::shared_ptr<CameraThreadToken> token;
    };
    mutable std::mutex m_mutex;
    QString m_name;
    QString m_newName;
    QString m_shortName;
    std::array<ThreadEntry, kCameraThreadCount> m_threads;
};

// Holds the engine so that it exists before the members that refer into it.
struct CameraEngineHolder {
    explicit CameraEngineHolder(zk::Clock& clock)
        : m_engine(std::make_shared<CCameraEngine>(clock))
    {
    }
    std::shared_ptr<CCameraEngine> m_engine;
};

class CCameraWnd : public zk::TimerTarget, private CameraEngineHolder {
public:
    // Timer ids of the camera window.
    enum : unsigned {
        kStartTimerId = 1,
        kDisplayTimerId = 2,
        kPtzTimerId = 3,
        kCompletionTimerId = 4,
        kRecordTimerId = 100,
        kRecStartTimerId = 101,
        kRecStopTimerId = 102,
        kTriggerTimerId = 103,
        kDeleteTimerId = 665,
        kStopTimerId = 666,
        kRestartTimerId = 776,
        kResetTimerId = 777,
        kRenameTimerId = 778,
        kConsoleRestartTimerId = 779,
        kAutoResetTimerId = 780,
        kBringToFrontTimerId = 800,
        kTopmostTimerId = 999,
        kPtzPresetTimerId = 1000,
    };
    static constexpr uint32_t kWorkerPollMs = 250;
    static constexpr uint32_t kForceQuitMs = 30000;

    // Claims a status slot in the application's block when there is one
    // (outside a console). Timed waits of the worker run on `clock`.
    explicit CCameraWnd(QString name);
    CCameraWnd(QString name, zk::Clock& clock);
    ~CCameraWnd() override;

    // The camera key's settings ("pos", "PTZ" "enabled", "enabled",
    // "shortname", "groupleader"), read when the window is created.
    void ReadKeySettings();

    QString Name() const { return m_engine->Name(); }
    QString ShortName() const { return m_engine->ShortName(); }
    int Pos() const { return m_pos; }
    void SetPos(int pos) { m_pos = pos; }
    CameraStatus* Slot() const { return m_engine->slot.load(); }
    const std::shared_ptr<CCameraEngine>& Engine() const { return m_engine; }

    bool IsSelected() const;
    void SetSelected(bool selected);

    // The quit-pending flag (set by the main window's close, cleared when a
    // request completes), the frame ring's stop flag and the run flag.
    std::atomic<bool>& m_bStopping;
    std::atomic<bool>& m_bStopFrameInput;
    std::atomic<bool>& m_bRunning;

    void OnTimer(unsigned id) override;
    // Arms timer 1 (5000 ms): the start request.
    void OnCreate();

    void SetError(zk::HRESULT code, const QString& text) { m_engine->SetError(code, text); }
    // Requests restart 776 when the device has failed (WM_DEVICECHANGE).
    void CheckGraph();
    // Sets the pending rename target (timer 778 then renames).
    void SetNewName(const QString& name) { m_engine->SetNewName(name); }

    // Whether the restart worker exists (it may have ended already).
    bool HasWorker() const { return m_worker != nullptr; }
    bool WorkerActive() const { return m_worker && m_worker->IsStillActive(); }

    void SetView(std::unique_ptr<ICameraView> view) { m_view = std::move(view); }
    ICameraView* View() const { return m_view.get(); }

    // Display and window hooks of the live view.
    void CalcVideoRect() { }
    bool CreateDisplaySurface() { return true; }
    void ReleaseDisplaySurfaces() { }
    void InvalidateBorder() { }
    void ToggleRecording(bool openAfterStop) { Q_UNUSED(openAfterStop); }
    void OnOpenInDesktopWindow() { }
    void OnCameraProperties() { }
    void OnReset() { }
    void StopLiveAudio() { }

    // Streaming hooks: no webcast, no HLS, no video clients yet.
    int StartWebcast();
    void StopWebcast() { }
    void DropVideoClients() { }
    void NextHlsSegment() { }
    void StopHls() { }
    int m_webcastAudioStream = -1;
    int m_webcastVideoStream = -1;
    bool m_webcastRunning = false;

    // Members the camera owns.
    bool m_bEnabled = true;
    bool m_bPtzEnabled = false;
    bool m_bGroupLeader = false;
    bool m_bShownAlone = false;
    bool m_bNamesShown = false;
    int m_nPtzProtocol = 0;
    QString m_ptzText;
    std::vector<std::unique_ptr<COverlayItem>> m_overlays;
    std::vector<uint8_t> m_schedule;
    CChannelGrabberCB m_channelCallback;
    CMovieFile m_movie;
    CMovieFile m_emailMovie;
    LiveAudioState m_liveAudio;
    WebcastState m_webcast;
    IMediaControl* m_pMediaControl = nullptr;
    zk::Semaphore m_memberListSemaphore;
    zk::Semaphore m_webcastSemaphore;
    zk::Semaphore m_liveAudioSemaphore;
    zk::Event m_secondEvent {zk::EventReset::Auto};
    zk::Event m_newDataEvent {zk::EventReset::Auto};
    std::vector<CCameraWnd*> m_members;
    // The reload-motion flag: the capture pacing thread reloads the motion
    // settings within a second when it is set.
    std::atomic<bool> m_bReloadMotion {false};

private:
    void StopRequest(unsigned id);
    void StartWorker();
    void OnCompletion();
    // Removes the camera from the layout's list under its semaphore; false
    // when the semaphore could not be had in time.
    bool RemoveFromLayout();
    void OnPtzPreset();

    std::unique_ptr<zk::WorkerThread> m_worker;
    std::unique_ptr<ICameraView> m_view;
    int m_pos = 0;
    bool m_removalPending = false;
};

// The worker of one lifecycle request. Returns 0.
uint32_t CameraRestartThread(std::shared_ptr<CCameraEngine> engine);

// The camera's alert, posting and webcast threads; each ends by itself once
// the camera's run flag is clear.
uint32_t AltThread(CCameraWnd& camera);
uint32_t WebThread(CCameraWnd& camera);
uint32_t WmThread(CCameraWnd& camera);
// The console's display thread in place of the camera thread.
uint32_t ConsoleDisplayThread(CCameraWnd& camera);
