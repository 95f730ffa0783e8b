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

#include "app/CameraCommandAccess.h"
#include "app/NeighbourServices.h"
#include "app/SheetRequests.h"
#include "app/WaveFormat.h"
#include "camera/CameraParts.h"
#include "camera/CameraStartParts.h"
#include "camera/CameraTiles.h"
#include "camera/DevicePages.h"
#include "camera/HlsRing.h"
#include "camera/OverlayItem.h"
#include "camera/Snapshot.h"
#include "platform/clock/Clock.h"
#include "platform/errors/Errors.h"
#include "platform/registry/Registry.h"
#include "platform/sync/Sync.h"
#include "platform/threads/Threads.h"
#include "platform/ui/DisplaySurface.h"
#include "platform/ui/WindowTimers.h"
#include "remote/LiveFrame.h"
#include "sources/PvPropertyDll.h"

#include <QByteArray>
#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct CameraStatus;
class CHttpClient;
class PtzRunner;
class ILayoutWnd;
namespace zk {
class ICaptureDevice;
}
class CCameraWebcastSink;
class IWebcastSink;
namespace zk::webcast {
class WebcastStream;
class WebcastWriter;
class WebcastServer;
class WebcastPush;
class IWebcastControl;
} // namespace zk::webcast
class CCameraWebcastControl;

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

    // The live display. Recomputes the video rectangle from the window's size,
    // the names-shown flag and the camera's zoom.
    virtual void CalcVideoRect() { }
    // The wheel at a screen point: true when the camera took it for its zoom.
    virtual bool OnMouseWheel(int delta, int globalX, int globalY)
    {
        Q_UNUSED(delta);
        Q_UNUSED(globalX);
        Q_UNUSED(globalY);
        return false;
    }
    // Zoom by wheel steps around a client point ((0, 0): the video's centre).
    virtual void ZoomAt(int steps, int x, int y)
    {
        Q_UNUSED(steps);
        Q_UNUSED(x);
        Q_UNUSED(y);
    }

    // The desktop window. Its rectangle and the work area of the screen
    // nearest to a rectangle, on the screen.
    virtual QRect WindowRect() const { return {}; }
    virtual QRect WorkAreaNear(const QRect& rect) const { return rect; }
    struct DesktopWindowSpec {
        QRect rect;
        QString title;
        bool topmost = false;
        bool maximised = false; // maximised or shown alone: frameless
    };
    // Detaches the window and shows it as a top-level window with the
    // desktop window's keyboard shortcuts.
    virtual void ShowAsDesktopWindow(const DesktopWindowSpec& spec) { Q_UNUSED(spec); }
    // Back into the layout; the shortcuts go.
    virtual void ReturnToLayout() { }
    virtual void SetMaximised(bool maximised) { Q_UNUSED(maximised); }
    virtual void SetTopmost(bool topmost) { Q_UNUSED(topmost); }
    virtual bool IsTopmost() const { return false; }
    virtual void SetTitle(const QString& title) { Q_UNUSED(title); }
    virtual void Minimise() { }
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
    // The posting thread sent the Startup folder to its FTP server in this
    // program run; not reset by restarts.
    std::atomic<bool> startupPosted {false};
    // The posting thread's inputs, here so that a posting thread given up on
    // by the stop still finds them: the "enable" value read at the start, and
    // the pending image under the member-list semaphore (the camera's
    // m_memberListSemaphore and m_pendingPost refer to these).
    std::atomic<bool> postingEnabled {false};
    zk::Semaphore memberListSemaphore {true, clock};
    std::unique_ptr<QImage> pendingPost;
    // The worker has started (or restarted) the camera: a stop request that
    // comes now stops the fresh run.
    std::atomic<bool> workerStarted {false};
    std::atomic<bool> live {false};
    std::atomic<bool> busy {false};
    std::atomic<bool> menuOpen {false};
    std::atomic<uint32_t> showErrors {1};
    std::atomic<bool> signalLost {false};
    std::atomic<bool> checkPending {false};
    std::atomic<int> sourceType {0};
    // The camera thread's active time when it ended, and the part of it the
    // next camera thread starts with: kept only by a restart at a new
    // picture size (777), after which the camera is as active as before and
    // records "while active" at once.
    std::atomic<uint64_t> activeMsAtEnd {0};
    std::atomic<uint64_t> carriedActiveMs {0};
    // Display stopped: the camera thread's acknowledgement of the program's
    // display-paused flag; it draws nothing while this is set.
    std::atomic<bool> displayPaused {false};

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
    // Joins every thread within boundMs each (after telling it to end through
    // its token), leaving one that overruns detached.
    void EndThreads(uint32_t boundMs);
    bool ThreadActive(int index);
    // Whether a thread object is attached at `index` (running or ended).
    bool HasThread(int index);
    // Sets the quit flag of the two connection threads.
    void QuitConnections();
    // Sleeps up to `ms` of the camera's clock, ending early once `stopped`
    // holds; true when it does. A thread between rounds waits so instead of
    // looking at its run flag now and again: every stop wakes it
    // (WakeSleepers). `stopped` reads atomics only.
    bool SleepUnlessStopped(uint32_t ms, const std::function<bool()>& stopped);
    // Wakes the threads in SleepUnlessStopped to look at their flags again;
    // called after the run flag or a thread's token was cleared.
    void WakeSleepers();

    // The web client lists, guarded by the client-list semaphore. A client
    // stays valid while it is listed: it removes itself before it goes.
    zk::Semaphore clientListSemaphore;
    // The connection failure logged last; empty while pictures come.
    std::mutex connectionErrorMutex;
    QString connectionError;
    std::vector<zk::live::ILiveClient*> videoClients;
    std::vector<zk::live::ILiveClient*> audioClients;
    bool ClientListsEmpty();
    // Each takes the client-list semaphore. Removal takes the last occurrence,
    // if any.
    void AddVideoClient(zk::live::ILiveClient* client);
    void RemoveVideoClient(zk::live::ILiveClient* client);
    void AddAudioClient(zk::live::ILiveClient* client);
    void RemoveAudioClient(zk::live::ILiveClient* client);
    // Tells every video client, from the last, that it is dropped, then
    // empties the list; audio clients stay.
    void DropVideoClients();
    // The HLS ring, under the client-list semaphore too.
    zk::hls::HlsRing hls {clientListSemaphore, clock};

    // The camera's window timers (any thread).
    zk::TimerHandle timers;
    void ArmTimer(unsigned id, unsigned ms);
    // Tests watch the timers armed through ArmTimer.
    std::function<void(unsigned id, unsigned ms)> timerObserver;

    // Start and Stop of the camera's source and threads; tests replace them.
    // The camera's own run under ownerMutex, so a camera being destroyed
    // waits for a Start or Stop in progress and is never entered after.
    std::function<zk::HRESULT()> start;
    std::function<void()> stop;
    std::mutex ownerMutex;
    CCameraWnd* owner = nullptr;
    // The subtree copy of a rename (CopyRegTree); tests make it fail.
    std::function<zk::LONG(zk::HKEY source, zk::HKEY destParent, const QString& name)> copyTree;
    // PtzCommand (camera, command id, text; a null text is no text): the
    // camera installs it (camera/CameraPtz.cpp), tests replace it. Any thread.
    std::function<void(int command, const QString& text)> ptzCommand;
    // Timer 3's automatic stop: the PTZ worker sends 58690 with the stop text
    // it holds then.
    std::function<void()> ptzAutoStop;
    // The PTZ worker of the camera's run; none while PTZ is off or the camera
    // is stopped. Any thread.
    std::shared_ptr<PtzRunner> PtzWorker() const;
    void SetPtzWorker(std::shared_ptr<PtzRunner> runner);

    // Logs the error under the short name and, while show-errors is set, also
    // makes it the camera's error state. Any thread.
    void SetError(zk::HRESULT code, const QString& text);
    // The error shown as SetError shows it (logged when `log`), without
    // stopping the camera.
    void ShowConnectionError(zk::HRESULT code, const QString& text, bool log = true);
    // A failure of the video connection, which its thread retries: shown at
    // every try, logged once for each new failure (across the camera's
    // restarts). Any thread.
    void ReportConnectionFailure(zk::HRESULT code, const QString& text);
    // The connection gives pictures: after a reported failure, logged once
    // and the error no longer shown. Any thread.
    void ReportConnectionRestored();

    // Repaints another thread asks of the window, carried to the GUI thread by
    // the poster the window half installs (none: dropped). Any thread.
    enum RepaintKind : unsigned {
        kRepaintVideo = 1, // the paint rectangle: a new frame is in the surface
        kRepaintBorder = 2, // the border and name strip
        kRepaintWhole = 4, // the whole window: its status text changed
    };
    bool PostRepaint(unsigned kinds);
    // `owner` tags the poster so that only its owner removes it.
    void SetRepaintPoster(const void* owner, std::function<void(unsigned kinds)> poster);
    void ClearRepaintPoster(const void* owner);
    // Set by the border request that posts, cleared by the window before it
    // repaints the border: one queued border repaint at a time.
    std::atomic<bool> borderPending {false};
    // The display error code of the last CreateDisplaySurface (0: none); a
    // console keeps it here, as the owner's slot is not its to write.
    std::atomic<int32_t> displayError {0};

    CMotionDetector motionDetector;
    FGCB frameRing;
    AGCB audioQueue;
    CAudioSource audioSource;
    // The live audio playback: the camera thread appends, the GUI thread
    // starts and stops it.
    CLiveAudio liveAudio;
    // A start's request for live audio made before the audio queue was
    // active (ForAudio): the camera thread, once it is, arms
    // kLiveAudioTimerId (Armed) and the window tries again. A stop of the
    // playback or a toggle drops the request (None).
    enum class LiveAudioWait : uint8_t { None, ForAudio, Armed };
    std::atomic<LiveAudioWait> liveAudioWait {LiveAudioWait::None};

private:
    friend uint32_t CameraRestartThread(std::shared_ptr<CCameraEngine> engine);
    struct ThreadEntry {
        std::unique_ptr<zk::WorkerThread> thread;
        std::shared_ptr<CameraThreadToken> token;
    };
    mutable std::mutex m_mutex;
    std::mutex m_posterMutex;
    const void* m_posterOwner = nullptr;
    std::function<void(unsigned)> m_poster;
    QString m_name;
    // "Cameras\<name>", kept with the name: the web pages look it up for
    // every camera of every request.
    QString m_keyPath = QStringLiteral("Cameras\\");
    QString m_newName;
    QString m_shortName;
    std::array<ThreadEntry, kCameraThreadCount> m_threads;
    // SleepUnlessStopped's sleepers; after m_mutex where both are held.
    std::mutex m_sleepMutex;
    std::condition_variable_any m_sleepWake;
    mutable std::mutex m_ptzMutex;
    std::shared_ptr<PtzRunner> m_ptzRunner;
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
        kLiveAudioTimerId = 104,
        kDeleteTimerId = 665,
        kStopTimerId = 666,
        kRestartTimerId = 776,
        kResetTimerId = 777,
        kRenameTimerId = 778,
        kConsoleRestartTimerId = 779,
        kAutoResetTimerId = 780,
        // A console's camera waiting for the owner's camera to clear its error.
        kConsoleErrorWatchTimerId = 781,
        kBringToFrontTimerId = 800,
        kTopmostTimerId = 999,
        kPtzPresetTimerId = 1000,
    };
    static constexpr uint32_t kWorkerPollMs = 250;
    static constexpr uint32_t kForceQuitMs = 30000;
    // How long a camera deleted with its threads still running waits for each.
    static constexpr uint32_t kDestroyJoinMs = 5000;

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
    // The camera's tiles in the group composites.
    CameraTiles m_tiles;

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
    // The session ends: the destructor leaves a worker and threads still
    // running detached at once (they hold the engine) instead of waiting.
    void AbandonThreadsOnDelete() { m_bAbandonThreads = true; }
    bool WorkerActive() const { return m_worker && m_worker->IsStillActive(); }

    void SetView(std::unique_ptr<ICameraView> view) { m_view = std::move(view); }
    ICameraView* View() const { return m_view.get(); }

    // ---- the live display (the window half paints, zooms and pans) ----
    // Recomputes the video rectangle and its paint copies (GUI thread).
    void CalcVideoRect();
    // Sets the names-shown flag, recomputes the video rectangle and repaints
    // the whole window (GUI thread).
    void SetShowNames(bool show);
    // The display surface of the frame size, filled with the test pattern.
    // False, storing E_INVALIDARG (empty size) or E_OUTOFMEMORY (a size the
    // surface cannot hold) as the display error code, when it cannot be made.
    // In service mode there is no surface and the result is true.
    bool CreateDisplaySurface();
    // Drops the display surface and the screen-capture buffer. Any thread.
    void ReleaseDisplaySurfaces();
    // Repaints the border and the name strip without the video. Any thread:
    // the repaint is queued, at most one at a time.
    void InvalidateBorder();
    // The newest frame, upright: from the frame ring, in a console a copy of
    // the display surface; null when there is none.
    QImage GetCurrentImage();
    // Wheel zoom around a client point ((0, 0): the video's centre).
    void ZoomAt(int16_t steps, int x, int y)
    {
        if (m_view)
            m_view->ZoomAt(steps, x, y);
    }
    // Command 32793 "Zoom out": the whole image again.
    void OnZoomOut();
    static constexpr unsigned kZoomOutCommand = 32793;
    // The part of the image shown (image pixels) and its width as a fraction
    // of the image's; the whole image and 1.0 when not zoomed. Any thread.
    struct Zoom {
        QRect source;
        double factor = 1.0;
    };
    Zoom ZoomState() const;
    void SetZoom(const Zoom& zoom);
    // Options "gdi": kept, selects nothing.
    bool m_bSystemMemorySurface = false;

    // Console only: the frame the video pipe client fills (bottom-up BGRX of
    // the image size) and the event it sets for each frame. Both exist while
    // the console display thread runs and are created, written and destroyed
    // only under the layout's camera-list semaphore.
    std::vector<uint8_t> m_consoleDib;
    QSize m_consoleDibSize;
    std::unique_ptr<zk::Event> m_consoleFrameEvent;
    // Opens the camera sheet on this camera (with the other cameras' names
    // taken under the camera-list semaphore) and returns its result; the
    // sheet's names are left in `request`. kSheetIdCancel when the list could
    // not be had. Command 32774 (OnCommand) then applies the result.
    int OnCameraProperties(CameraSheetRequest& request);
    // ---- live audio (camera/CameraLiveAudio.cpp), GUI thread ----
    // Plays the camera's audio on the sound output: E_FAIL unless the camera
    // runs with audio of a usable format, or without a sound server.
    zk::HRESULT StartLiveAudio();
    // Clears the playing flag and ends the playback (bounded waits).
    void StopLiveAudio();
    // Command 32820: toggles the playback (in a console, asks the owning
    // instance with "audio:<name>") and writes the flag as "audio_playlive".
    void OnPlayLiveAudio();
    // The start's live audio (on the camera's worker): on when "autoaudio" is
    // set and the camera is selected, or else when "audio_playlive" is set
    // (RequestLiveAudio).
    void PlayStoredLiveAudio();
    // Turns the playback on; playing already changes nothing, and
    // "audio_playlive" is never written. Before the audio queue is active the
    // request waits for it (liveAudioWait); a failure that stays is logged.
    void RequestLiveAudio();
    // Timer kLiveAudioTimerId: the waiting request, now that audio runs.
    void RetryLiveAudio();
    // With "Options" "autoaudio" set, toggles the playback when its state
    // differs from `wanted`.
    void FollowAutoAudio(bool wanted);
    // The playing flag of the status slot.
    bool LiveAudioPlaying() const;
    // The sink the playback uses (empty: the default one); tests name theirs.
    QString m_liveAudioSink;

    // ---- commands and input (camera/CameraCommands.cpp) ----
    // The one entry of the camera window's commands: its menu, accelerators,
    // the layout, the status window and the dispatcher. False for an id that
    // is not the camera's.
    bool OnCommand(unsigned id);
    // The PTZ commands of the window: 58686 to 58721 with the text "",
    // 58800 to 58806 as id - 114 with no text, and the presets 58725 to 58740
    // (entry id - 58725 of "presets", each ended by "\n") as 58722.
    void OnPtzCommand(unsigned id);
    void OnPtzCommandAlt(unsigned id);
    void OnPtzPreset(unsigned id);
    // Starts or stops a manual recording; after a stop with `openAfterStop`
    // the clip may open in the viewer.
    void ToggleRecording(bool openAfterStop);
    // The action chosen by Options "doubleclick".
    void DoDoubleClickAction();
    // Command 32792: desktop window on or off.
    void OnOpenInDesktopWindow();
    // Back from the desktop window to the layout (also its close box).
    void OnClose();
    void OnMaximize();
    void OnKeepOnTop();
    // Escape: a shown-alone window returns, a maximised one is restored; in
    // full screen the layout leaves it.
    void OnEscape();
    // What the camera does with the sheet's result (command 32774).
    void ApplySheetResult(int result, const CameraSheetRequest& request);
    void OnReset();
    void OnEnabled();
    // A drop of this camera on `target` (the layout's selection); with
    // `swap` the two trade places. Rewrites every "pos" under the camera-list
    // semaphore; true when the order changed.
    bool DropOn(CCameraWnd* target, bool swap);
    // The desktop window was moved or resized by the user (screen rectangle).
    void OnDesktopMoved(const QRect& rect);
    void OnDesktopResized(const QRect& rect);
    // Activation of the desktop window selects the camera.
    void OnActivate();
    // The camera data folder of a short name (in the "Cameras" folder).
    static QString DataFolder(const QString& shortName);
    // With "Options" "persist" set: deletes the saved state file of `suffix`
    // ("filters" when empty; "crossbar" and "crossbar2" hold the input) in
    // the short name's data folder and, when `device` has such a state,
    // writes it anew. Without "persist" nothing is touched.
    static void SaveFilterState(
        const QString& shortName, const QString& suffix, zk::ICaptureDevice* device);
    // With "persist" set: puts the saved input ("crossbar") and then the
    // saved controls and standard ("filters") back on the device; a missing
    // or damaged file changes nothing.
    static void RestoreFilterStates(const QString& shortName, zk::ICaptureDevice& device);
    // The device commands 58623 to 58638 (camera/DeviceStates.cpp): the
    // device's property pages around a stop and run, or a stop, tear-down and
    // restart (timer 776 in 250 ms), its format read back into "xres", "yres"
    // and "interval" and its state saved. Failures end a command silently.
    void OnDeviceProperties(unsigned id);

    // What the commands reach outside the camera; the program installs the
    // real forms, tests fakes.
    struct ManualClip {
        bool open = false; // the writer is open
        QString path;
        bool zkd = false; // a zkd file (closes with the writer at once)
    };
    struct CommandHooks {
        // Replaces OnDeviceProperties.
        std::function<void(unsigned id)> deviceProperties;
        // Replaces the installed device property frame.
        DevicePageFrame devicePages;
        std::function<void()> playLiveAudio; // OnPlayLiveAudio
        std::function<void()> saveSnapshot; // SaveSnapshot
        // The manual clip's writer, asked again while waiting for it to close.
        std::function<ManualClip()> manualClip;
    };
    CommandHooks m_commandHooks;
    // The manual snapshot (command 58473, camera/CameraSnapshot.cpp). In a
    // console it posts "snap:<name>" to the owning instance. Otherwise the
    // ring's newest frame, redrawn at the display size, is written as a
    // snapshot file; with "clips" "vsnap" and outside service mode it is
    // shown in the clip viewer before the clip index hears of it; with the
    // camera's "qsnap" it becomes the posting thread's pending image when
    // none is pending (member-list semaphore, waited for at most 2000 ms).
    // Nothing happens before the first frame. GUI thread.
    void SaveSnapshot();
    static constexpr uint32_t kSnapshotQueueWaitMs = 2000;
    // The clip index, clips pane and clock of this camera's snapshots, also
    // the camera thread's; tests set fakes.
    SnapshotHooks m_snapshotHooks;
    // Availability bits of the device pages (zk::camview::kDevicePages,
    // camera/DevicePages.h): set by the capture graph's build from the open
    // device, cleared at its release; read by the GUI thread's menu.
    std::atomic<uint32_t> m_nDevicePages {0};
    // Remembered PTZ indices, -1 when unknown.
    int m_nPtzContrast = -1;
    int m_nPtzMode = -1;
    int m_nPtzBrightness = -1;
    bool Maximised() const { return m_bMaximized; }
    // The mouse wheel over the live view (`delta` in 1/120 steps, `x`/`y` on
    // the screen); true when the camera took it for its zoom.
    bool OnMouseWheel(int delta, int x, int y)
    {
        return m_view && m_view->OnMouseWheel(delta, x, y);
    }

    // The webcast (CameraWebcast.cpp): builds and starts the encoding and
    // its sink ("push" or the camera's port); its HRESULT. Holds the webcast
    // semaphore throughout.
    int StartWebcast();
    // Stops and releases everything; clears the client count, the start
    // result and the writing flag, both inputs -1.
    void StopWebcast();
    // What the camera thread feeds.
    IWebcastSink& WebcastSink();
    // The keep-alive thread's view of the webcast.
    zk::webcast::IWebcastControl& WebcastControl();
    // The port the webcast listens on (the system's pick for 0).
    int WebcastPort() const { return m_nWebcastPort.load(); }
    // The port as the camera's start reads it ("wmportnumber").
    void SetWebcastPort(int port) { m_nWebcastPort = port; }
    uint32_t WebcastClientCount() const { return m_webcastClientCount.load(); }
    int WebcastResult() const { return m_nWebcastResult.load(); }
    bool WebcastWriting() const { return m_webcastRunning.load(); }
    // A publishing point's error (push sink status): with the camera running
    // and the start result not negative, logged and stored as the start
    // result so that the keep-alive thread starts again.
    void OnWebcastPushError(int32_t result);
    // The web client lists (on the engine, so a connection holding the engine
    // outlives the camera safely).
    void AddVideoClient(zk::live::ILiveClient* client) { m_engine->AddVideoClient(client); }
    void RemoveVideoClient(zk::live::ILiveClient* client) { m_engine->RemoveVideoClient(client); }
    void AddAudioClient(zk::live::ILiveClient* client) { m_engine->AddAudioClient(client); }
    void RemoveAudioClient(zk::live::ILiveClient* client) { m_engine->RemoveAudioClient(client); }
    void DropVideoClients() { m_engine->DropVideoClients(); }
    // The HLS ring (on the engine, beside the client lists): a playlist or
    // segment request, the playlist's segment lines, a held segment's bytes,
    // the segment switch (client-list semaphore held) and the stop.
    void TouchHls() { m_engine->hls.Touch(HlsInput()); }
    void WriteHlsPlaylist(QString& out, const QString& host, const QString& portSuffix)
    {
        m_engine->hls.WritePlaylist(out, Name(), host, portSuffix, ShortName());
    }
    std::optional<QByteArray> GetHlsSegment(uint32_t number) { return m_engine->hls.Get(number); }
    void NextHlsSegment() { m_engine->hls.Next(); }
    void StopHls() { m_engine->hls.Stop(); }
    // What the ring's writers encode: the frame ring's size, the frame
    // interval and, with "audio_webcast" set, the audio format.
    zk::hls::HlsSource HlsInput() const;
    std::atomic<int> m_webcastAudioStream {-1};
    std::atomic<int> m_webcastVideoStream {-1};
    std::atomic<bool> m_webcastRunning {false};
    std::atomic<uint32_t> m_webcastClientCount {0};
    std::atomic<bool> m_webcastPush {false};
    // Under the webcast semaphore.
    std::shared_ptr<zk::webcast::WebcastStream> m_webcastStream;
    std::unique_ptr<zk::webcast::WebcastWriter> m_webcastWriter;
    std::unique_ptr<zk::webcast::WebcastServer> m_webcastServer;
    std::unique_ptr<zk::webcast::WebcastPush> m_webcastPushSink;
    std::unique_ptr<IWebcastSink> m_webcastSink;
    std::unique_ptr<zk::webcast::IWebcastControl> m_webcastControl;
    void StopWebcastLocked();
    friend class CCameraWebcastSink;
    friend class CCameraWebcastControl;

    // Members the camera owns. Whether it is enabled is also read by the
    // console video pipe's threads.
    std::atomic<bool> m_bEnabled {true};
    bool m_bPtzEnabled = false;
    bool m_bGroupLeader = false;
    bool m_bShownAlone = false;
    // The window shows the clip viewer's tile: a click opens the viewer.
    bool m_bViewerTile = false;
    // Shown in its own desktop window: the live layout leaves it alone.
    bool m_bDesktopWindow = false;
    bool m_bNamesShown = false;
    int m_nPtzProtocol = 0;
    std::vector<std::unique_ptr<COverlayItem>> m_overlays;
    std::vector<uint8_t> m_schedule;
    CChannelGrabberCB m_channelCallback;
    // Start of the clip being recorded (seconds since 1970).
    std::atomic<int64_t> m_clipStartTime {0};
    WebcastState m_webcast;
    IMediaControl* m_pMediaControl = nullptr;
    zk::Semaphore& m_memberListSemaphore {m_engine->memberListSemaphore};
    zk::Semaphore m_webcastSemaphore;
    zk::Semaphore m_liveAudioSemaphore;
    zk::Event m_secondEvent {zk::EventReset::Auto};
    zk::Event m_newDataEvent {zk::EventReset::Auto};
    std::vector<CCameraWnd*> m_members;
    // The reload-motion flag: the capture pacing thread reloads the motion
    // settings within a second when it is set.
    std::atomic<bool> m_bReloadMotion {false};
    // The posting thread's pending image; under the member-list semaphore.
    std::unique_ptr<QImage>& m_pendingPost {m_engine->pendingPost};
    // The audio level the status display reads: the peak of the last window
    // and the loud-window history bits.
    std::atomic<uint32_t> m_audioPeakLevel {0};
    std::atomic<uint32_t> m_audioHistory {0};
    bool PostingEnabled() const { return m_engine->postingEnabled.load(); }

    // ---- start and stop (CameraStart.cpp), run by the worker ----
    // Reads the camera's settings afresh, opens its source and starts its
    // threads. S_OK, E_FAIL, E_OUTOFMEMORY (ring) or the source's code; the
    // result is also left in the slot and in "err_num", "err_sect" and
    // "err_text".
    zk::HRESULT Start();
    // Tears the source down after the threads have ended. 0.
    int Stop();

    // What Start reaches in other parts; tests give fakes.
    void SetCaptureGraph(std::unique_ptr<ICaptureGraph> graph);
    ICaptureGraph& CaptureGraph() const { return *m_captureGraph; }
    void SetThreadFactory(std::shared_ptr<ICameraThreadFactory> factory);
    CameraStartHooks m_hooks;

    // The source as other cameras' starts compare it (under the layout's
    // camera-list semaphore). Any thread.
    QString DeviceName() const;
    QString DevicePath() const;
    QSize FrameSize() const;
    // Start sets the frame size; the display tests set it directly.
    void SetFrameSize(QSize size);
    // The display size of `frameSize`; with `resetZoom` also the whole image
    // at factor 1.0. Start sets it.
    void SetDisplayGeometry(QSize frameSize, bool resetZoom);
    uint32_t IntervalHns() const;
    // The camera leads a network connection (its CXServer thread exists).
    bool HasVideoConnection() { return m_engine->HasThread(kXServerThread); }
    // Asks the network video connection, if any, to reconnect. Any thread
    // while the camera runs.
    void RequestVideoReconnect()
    {
        if (m_videoConnection)
            m_videoConnection->RequestReconnect();
    }
    // The network video and audio connections, or none.
    std::shared_ptr<CXServer> VideoConnection() const { return m_videoConnection; }
    CAServer* AudioConnection() const { return m_audioConnection.get(); }
    std::shared_ptr<CAServer> AudioConnectionObject() const { return m_audioConnection; }
    // The camera whose device or connection this one shares, or none.
    CCameraWnd* Leader() const { return m_pLeader.load(); }
    // The member list, copied under the member-list semaphore.
    std::vector<CCameraWnd*> Members();

    // What the last Start set up.
    QSize DisplaySize() const;
    int CardIndex() const { return m_nCardIndex; }
    int InputChannel() const { return m_nInputChannel; }
    bool AudioEnabled() const { return m_bAudioEnabled; }
    int AudioType() const { return m_nAudioType; }
    const WAVEFORMATEX& AudioFormat() const { return m_audioFormat; }
    // Sets the audio as a source's start does; for producers that stand in
    // for a source. Before the camera's threads run.
    void SetAudio(bool enabled, const WAVEFORMATEX& format)
    {
        m_bAudioEnabled = enabled;
        m_audioFormat = format;
    }
    const QString& FileTemplate() const { return m_fileTemplate; }
    const QString& EmailClipPath() const { return m_emailClipPath; }
    // Sets the clip names as the start does. Before the camera's threads run.
    void SetClipNames(QString fileTemplate, QString emailClipPath)
    {
        m_fileTemplate = std::move(fileTemplate);
        m_emailClipPath = std::move(emailClipPath);
    }
    const std::vector<uint8_t>& AlertImage() const { return m_alertImage; }
    // The alert image at a motion start: a frame of the image's size is
    // copied under m_alertImageMutex, which the e-mail sender also takes,
    // and m_alertImageReady set. False when the camera has no alert image or
    // the frame does not fit it.
    bool CopyAlertImage(const uint8_t* pixels, size_t bytes);
    std::mutex m_alertImageMutex;
    std::atomic<bool> m_alertImageReady {false};
    const std::vector<uint8_t>& CodecState() const { return m_codecState; }
    const QStringList& Filters() const { return m_filters; }
    const std::vector<uint8_t>& ScreenBuffer() const { return m_screenBuffer; }
    const zk::V4l2Format& VfwFormat() const { return m_vfwFormat; }
    bool VfwConnected() const { return m_vfwDevice != nullptr; }
    bool ScheduleEnabled() const { return m_bScheduleEnabled.load(); }
    // Any thread; the capture thread reads the flag while the camera runs.
    void SetScheduleEnabled(bool enabled) { m_bScheduleEnabled = enabled; }
    // The Video for Windows (V4L2) device, the capture window of
    // VfwFrameCallback.
    zk::V4l2Device* VfwDevice() const { return m_vfwDevice.get(); }
    std::shared_ptr<zk::DisplaySurface> Surface() const;
    bool Ivc100() const { return m_bIvc100; }
    bool Composition() const { return m_bComposition; }
    int RingSize() const { return m_nRingSize; }
    int RingDelay() const { return m_nRingDelay; }
    std::atomic<bool> m_bCaptureSubtype {false};
    // The capture card's property library (PV cards).
    CPvPropertyDll m_pvProperty;

private:
    // Steps of Start.
    zk::HRESULT OpenSource(int& type, int profile);
    zk::HRESULT OpenDirectShow();
    zk::HRESULT OpenNetwork();
    zk::HRESULT OpenVideoForWindows();
    // Writes "xres", "yres" and, when given, "interval" to the camera key.
    void WriteFrameSettings(QSize size, std::optional<uint32_t> intervalHns);
    // Takes `other`'s frame size, interval and subtype and writes them.
    void AdoptSource(CCameraWnd* other);
    // AdoptSource, then joins `leader`'s member list.
    void JoinLeader(CCameraWnd* leader);
    // Takes the layout's camera-list semaphore (at most 5000 ms); on a
    // time-out the slot's error text is "Camera list busy" and false.
    bool LockCameraList(ILayoutWnd* layout, std::optional<zk::SemaphoreGuard>& guard);
    // Requests restart 776 of every member but the first.
    void RestartMembers();
    void StartCameraThread(int index, ThreadPriority priority);
    void SetSlotErrorText(const QString& text);

    mutable std::mutex m_sourceMutex; // guards the four fields below and the display geometry
    QString m_deviceName;
    QString m_devicePath;
    QSize m_frameSize {320, 240};
    uint32_t m_intervalHns = 2000000;

    std::atomic<CCameraWnd*> m_pLeader {nullptr};
    std::unique_ptr<ICaptureGraph> m_captureGraph;
    std::shared_ptr<ICameraThreadFactory> m_threadFactory;
    std::shared_ptr<CXServer> m_videoConnection;
    std::shared_ptr<CAServer> m_audioConnection;
    std::shared_ptr<CHttpClient> m_ptzClient;
    std::unique_ptr<zk::V4l2Device> m_vfwDevice;
    zk::V4l2Format m_vfwFormat;
    mutable std::mutex m_surfaceMutex;
    std::shared_ptr<zk::DisplaySurface> m_surface; // under m_surfaceMutex
    std::vector<uint8_t> m_screenBuffer;
    std::vector<uint8_t> m_alertImage;
    std::vector<uint8_t> m_codecState;
    QStringList m_filters;
    QString m_fileTemplate;
    QString m_emailClipPath;
    QSize m_displaySize {320, 240};
    QRect m_zoomRect;
    double m_zoomFactor = 1.0;
    WAVEFORMATEX m_audioFormat {};
    bool m_bAudioEnabled = false;
    int m_nAudioType = -1;
    bool m_bIvc100 = false;
    bool m_bComposition = false;
    std::atomic<bool> m_bScheduleEnabled {false};
    bool m_bMaximized = false;
    int m_nCardIndex = 0;
    int m_nInputChannel = 0;
    int m_nWebPort = 0;
    std::atomic<int> m_nWebcastPort {0};
    int m_nRingSize = 200;
    int m_nRingDelay = 100;
    std::atomic<int> m_nWebcastResult {0};
    bool m_bIntervalLogged = false;

    void StopRequest(unsigned id);
    void StartWorker();
    void OnCompletion();
    // Removes the camera from the layout's list under its semaphore; false
    // when the semaphore could not be had in time.
    bool RemoveFromLayout();
    // Timer 1000: the preset of "ddepreset" (cut at "*", held back while
    // motion is triggered).
    void OnDdePreset();
    // The PTZ worker of a run (camera/CameraPtz.cpp): started at the end of a
    // successful Start when PTZ is on, ended first thing in Stop.
    void StartPtz();
    void StopPtz();
    void InstallPtz();

    std::unique_ptr<zk::WorkerThread> m_worker;
    bool m_bAbandonThreads = false;
    // A request that stopped the camera after its worker had started it,
    // carried out when the worker has ended (0: none).
    unsigned m_deferredRequest = 0;
    std::unique_ptr<ICameraView> m_view;
    int m_pos = 0;
    bool m_removalPending = false;
};

// The worker of one lifecycle request. Returns 0.
uint32_t CameraRestartThread(std::shared_ptr<CCameraEngine> engine);

// The camera's webcast thread (camera/CameraWebcast.cpp); it ends by itself
// once the camera's run flag or the token's quit flag is cleared. The alert
// thread is remote/AltThread, the posting thread camera/WebThread.
uint32_t WmThread(CCameraWnd& camera, std::shared_ptr<CameraThreadToken> token);
// The console's display thread in place of the camera thread
// (camera/ConsoleDisplay.h).
uint32_t ConsoleDisplayThread(CCameraWnd& camera, std::shared_ptr<CameraThreadToken> token);
