#pragma once
// CZorvKelmApp: the one application object. It decides the run mode
// (service, console, stand-alone), creates the inter-process objects of that
// mode, starts the program-wide services and the main window, and releases
// all of it in a fixed order at the end. The engine folders (camera/,
// recording/, remote/, sources/) never see it: they reach the program through
// the host interfaces beside them, which the object installs as it is made
// (app/EngineHost.h). The user interface reaches the single instance through
// ZkApp().
//
// Threading: InitInstance, ExitInstance, OnIdle and DispatchCommands run on
// the GUI thread. `running`, the run-mode flags and the status block pointer
// are read by worker threads: the flags are fixed before any worker starts,
// `running` is atomic.

#include "app/AppUi.h"
#include "app/CameraCommandAccess.h"
#include "app/ClipIndexAccess.h"
#include "app/ConnectionRecord.h"
#include "app/DirectDraw.h"
#include "app/KeyedTextTable.h"
#include "app/MainFrameAccess.h"
#include "app/NeighbourServices.h"
#include "app/ProgramServices.h"
#include "app/SharedStatusBlock.h"
#include "app/StatusPipes.h"
#include "app/XvidCodec.h"
#include "platform/clock/Clock.h"
#include "platform/ipc/Mailslot.h"
#include "platform/ipc/SharedMemory.h"
#include "platform/registry/Registry.h"
#include "platform/serial/SerialPortPool.h"
#include "platform/sync/Sync.h"
#include "platform/threads/Threads.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class CAppEngineHost;

// Process exit statuses of the program.
enum AppExitStatus : int {
    kExitClosed = 0, // closed normally, or handed over to the running instance
    kExitFailed = 1, // a start-up step ended the start
    kExitOwnerRuns = 2, // a service-mode start found another owner
};

class CZorvKelmApp {
public:
    // `ui` performs the window-creating steps; `clock` times the start-up's
    // polls and the dispatcher's waits. Both outlive the object.
    explicit CZorvKelmApp(IAppUi& ui, zk::Clock& clock = zk::SystemClock());
    ~CZorvKelmApp();
    CZorvKelmApp(const CZorvKelmApp&) = delete;
    CZorvKelmApp& operator=(const CZorvKelmApp&) = delete;

    // The start-up sequence. True: run the message loop; false: end the
    // process at once (after ExitInstance), with ExitStatus().
    bool InitInstance(const QStringList& arguments);
    // Releases the program-wide resources; returns the process exit status:
    // `loopResult` when InitInstance succeeded (the message loop ran), else
    // the status InitInstance ended with.
    int ExitInstance(int loopResult);
    // Idle processing: lets the main window refresh its controls.
    bool OnIdle(long count);

    // The "close" request from outside (SIGTERM, or the "close" command): sets
    // the console's close request and waits 2000 ms when a console is
    // connected, then closes the main window.
    void RequestClose();
    // SIGTERM: RequestClose with the close bounded in time.
    void RequestTerminate();
    // The session or the machine ends: the frame's synchronous close.
    void EndSession();
    // Shuts the web server's listening socket (the close's step 3).
    void ShutWebListening();

    // The status InitInstance ended with (meaningful after it returned false).
    int ExitStatus() const { return m_exitStatus; }
    IAppUi& Ui() { return m_ui; }
    zk::Clock& Clock() { return m_clock; }
    // The eight serial ports the cameras' PTZ heads share.
    zk::SerialPortPool& SerialPorts() { return m_serialPorts; }

    // Registers ".zkd" clip files with the program (file-type layer) on a
    // thread of its own: the desktop tools it runs take from a fraction of a
    // second to seconds, which the cameras' start should not wait for.
    void RegisterClipFileType();
    // The web server threads, through the hooks the program installs (no
    // server without them).
    void StartWebServer();
    void StopWebServer();
    std::function<void()> m_webServerStart;
    std::function<void()> m_webServerStop;
    std::function<void()> m_webServerShutListening;
    // The console video pipe's server (service mode) and client (console
    // mode) thread bodies, installed by the program (none: no pipe). Each
    // runs on the video pipe thread until `running` is cleared.
    std::function<uint32_t(CZorvKelmApp&)> m_videoPipeServer;
    std::function<uint32_t(CZorvKelmApp&)> m_videoPipeClient;
    // What the dispatcher does to camera windows; installed by the program
    // (none: the camera verbs are dropped). GUI thread.
    ICameraDispatch* m_cameraDispatch = nullptr;
    // The facts of a remote connection for the "clist" answer, called under
    // the camera-list semaphore; installed by the program (none: the answer
    // holds only the closing record). GUI thread.
    std::function<ConnectionFacts(const CRemoteConnection&)> m_connectionFacts;
    // Stops the ZorvKelm service and closes the main window.
    void StopService();
    // Points CopyRegTree's error text at the log (service mode) or a box.
    void ReportCopyRegTreeErrors();

    // --- The clip index (app/ClipIndexAccess.h says what each member does) ---
    // The program installs the index once at start-up, before any other
    // thread runs; it is guarded by m_clipIndexSemaphore and lives as long as
    // the application object. Until one is installed the members find
    // nothing and add nothing. Any thread.
    void InstallClipIndex(std::unique_ptr<IClipIndex> index);
    IClipIndex* ClipIndex() const { return m_clipIndex.get(); }
    bool AddClip(const QString& path, const std::optional<ClipScanFacts>& facts = {});
    bool RemoveClip(const QString& path);
    bool RenameClip(const QString& oldPath, const QString& newPath);
    bool GetClipPath(size_t position, QString& relativePath, zk::FILETIME& fileTime);
    // IClipIndex::Generation of the index; 0 without one.
    uint64_t ClipIndexGeneration() const;
    void BeginClipScan();
    void EndClipScan();
    // The caller holds m_clipIndexSemaphore.
    size_t FindClipByName(const QString& path) const;
    size_t FindClipByTime(zk::FILETIME fileTime) const;

    // --- Program-wide state (the names other parts use) ---

    // The main window (step 29 to the exit processing).
    IMainFrame* m_pMainWnd = nullptr;
    std::unique_ptr<IMainFrame> m_mainFrame;

    // The company key name every registry helper takes.
    QString m_registryRoot;
    bool vanilla = false;
    bool serviceMode = false;
    // Service mode through the service wrapper (not only for want of a display).
    bool startedAsService = false;
    bool consoleMode = false;
    std::atomic<bool> running {false};
    bool mmxAvailable = false;

    // The folder the program writes to and finds its files in (the data
    // root), the default web root inside it, the folder of the program file
    // itself, and the help file.
    QString m_programFolder;
    QString m_defaultWebRoot;
    QString m_programFileFolder;
    // The help pages: "help" beside the program file.
    QString m_helpFolder;
    QString m_serverAddress;
    // The port the local web server listens on (80 until it starts).
    std::atomic<int> m_webServerPort {80};
    // The file named on the command line, absolute; empty when none.
    QString m_commandLineFile;

    // Live display frame interval in ms (0: no limit), set by the main
    // window's start-up timer.
    std::atomic<int> m_liveFrameIntervalMs {0};
    // Display paused: set by the main window while it rebuilds the display
    // after a display change; camera threads then stop drawing and
    // acknowledge with their camera's display-stopped flag.
    std::atomic<bool> displayReset {false};

    // IPC objects of the owning instance or console.
    zk::Mailslot m_mailslot;
    zk::SharedMemory m_statusMemory;
    SharedStatusBlock* m_pStatus = nullptr;

    // Program-wide services: digital I/O, the Xvid codec (none when its
    // library does not load), audio devices, DDE, JPEG readiness and the
    // display objects.
    CSeaMaxDio m_dio;
    std::unique_ptr<CXvidCodec> m_pXvid;
    CAudioDeviceManager m_audioDevices;
    ::DdeServer m_dde;
    bool m_jpegReady = false;
    DirectDrawObjects m_directDraw;

    // TAPI: the result of the last LINE_REPLY, guarded by its semaphore.
    zk::Semaphore m_tapiReplySemaphore;
    int32_t m_lastTapiReply = 0;
    bool m_tapiInitialised = false;
    uint32_t m_tapiLineCount = 0;

    // The clip-index/keyed-text semaphore and the message-list semaphore.
    zk::Semaphore m_clipIndexSemaphore;
    KeyedTextTable m_keyedTexts {m_clipIndexSemaphore};
    // The clip index under that semaphore (installed by the program).
    std::unique_ptr<IClipIndex> m_clipIndex;

    // DispatchCommands' re-entry counter.
    int m_dispatchDepth = 0;
    // The workers serving the "mlist" and "clist" answers.
    StatusPipes m_statusPipes;
    zk::SerialPortPool m_serialPorts;

private:
    bool Fail(int status);
    bool RunModeAndIpc();
    bool StartService();
    bool ConsoleHandOffOrWait();
    void CreateFolders();
    void StartVideoPipeThread();

    IAppUi& m_ui;
    zk::Clock& m_clock;
    int m_exitStatus = kExitFailed;
    std::unique_ptr<zk::WorkerThread> m_videoPipeThread;
    std::unique_ptr<zk::WorkerThread> m_fileTypeThread;
    bool m_logAttached = false;
    // Why the run mode differs from what the settings asked, logged once the
    // message log is attached.
    QString m_runModeNote;
    // What the start's check found in the settings store.
    zk::RegStoreState m_storeState;
    bool m_loopRan = false;
    // The engine's hosts, installed from the constructor to the destructor.
    std::unique_ptr<CAppEngineHost> m_engineHost;
};

// The application object; must exist (main() and tests create it).
CZorvKelmApp& ZkApp();
// Null while no application object exists.
CZorvKelmApp* ZkAppOrNull();

// TAPI's line callback: stores the result of a LINE_REPLY (message 12) under
// the TAPI-reply semaphore, waiting at most 1000 ms for it; releases only
// what it acquired.
void TapiLineCallback(uint32_t device, uint32_t message, uintptr_t instance, uintptr_t param1,
    uintptr_t param2, uintptr_t param3);
