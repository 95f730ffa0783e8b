#include "app/ZorvKelmApp.h"

#include "app/ClipCommandPaths.h"
#include "app/ClipFileType.h"
#include "app/ClipsPaneAccess.h"
#include "app/CommandMailslot.h"
#include "app/ConnectTone.h"
#include "app/DirectoryPath.h"
#include "app/EngineHost.h"
#include "app/LegacyWebUsers.h"
#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "app/ShippedSounds.h"
#include "app/StoreCheck.h"
#include "app/SipLines.h"
#include "app/StopService.h"
#include "app/WebFiles.h"
#include "platform/paths/Paths.h"
#include "platform/process/Library.h"
#include "platform/process/RunMode.h"
#include "platform/process/ServiceControl.h"
#include "res/strings/StringTable.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QDir>
#include <QFileInfo>

#include <cpuid.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

CZorvKelmApp* g_app = nullptr;

// String-table ids used here.
constexpr unsigned kIdsAppTitle = 57344;
constexpr unsigned kIdsHelpExe = 113;
constexpr unsigned kIdsSocketFailed = 58585;
constexpr unsigned kIdsLogSourceApp = 58614;
constexpr unsigned kIdsStarted = 58615;
constexpr unsigned kIdsStopped = 58641;
constexpr unsigned kIdsDefaultNewPath = 58643;
constexpr unsigned kIdsDefaultStoragePath = 58644;
constexpr unsigned kIdsServiceStarted = 58662;

constexpr unsigned kStartupTimerId = 222;
constexpr unsigned kStartupTimerMs = 1500;
constexpr unsigned kSplashTimerMs = 2000;
constexpr uint32_t kOwnerReadyPolls = 10;
constexpr uint32_t kOwnerReadyPollMs = 1000;
constexpr uint32_t kServiceStartWaitMs = 2000;
constexpr uint32_t kConsoleCloseWaitMs = 2000;
constexpr uint32_t kVideoPipeJoinMs = 5000;
// An exit does not wait long for the desktop tools of the file-type
// registration: they change nothing the next start cannot redo.
constexpr uint32_t kFileTypeJoinMs = 2000;
// The block's path field holds 259 characters and the terminator.
constexpr qsizetype kHandOffPathMaxChars = 259;

void Startup(CZorvKelmApp& app, zk::DWORD value)
{
    SetRegDword(app.m_registryRoot, QString(), QStringLiteral("startup"), value);
}

// The notice of a desktop start that started the service where no service
// manager runs: the wrapper itself, which nothing starts at boot.
QString WrapperStartedText(const QString& wrapperPath)
{
    return QStringLiteral("No service manager runs on this machine: started the service "
                          "program %1, which runs Zorv Kelm until it is stopped (it does not "
                          "start at boot). Run Zorv Kelm again to open a console.")
        .arg(QDir::toNativeSeparators(wrapperPath));
}

bool CpuHasMmx()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    return (edx & (1u << 23)) != 0;
}

// The file named on the command line: the first argument that is neither
// "/vanilla..." nor an option, made absolute against the current folder.
QString CommandLineFile(const QStringList& arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument.isEmpty() || argument.startsWith(u"/vanilla") || argument.startsWith(u'-'))
            continue;
        return QDir::cleanPath(QDir::current().absoluteFilePath(argument));
    }
    return {};
}

} // namespace

CZorvKelmApp& ZkApp()
{
    return *g_app;
}

CZorvKelmApp* ZkAppOrNull()
{
    return g_app;
}

IMainFrame* GetMainFrame()
{
    return g_app ? g_app->m_pMainWnd : nullptr;
}

CZorvKelmApp::CZorvKelmApp(IAppUi& ui, zk::Clock& clock)
    : m_registryRoot(kRegistryRoot)
    , m_tapiReplySemaphore(true, clock)
    , m_clipIndexSemaphore(true, clock)
    , m_ui(ui)
    , m_clock(clock)
{
    mmxAvailable = CpuHasMmx();
    g_app = this;
    m_engineHost = std::make_unique<CAppEngineHost>(*this);
    m_engineHost->Install();
    // "COMn" names a device through the "SerialPorts" values; a misused port
    // is reported in a box before the serial layer ends the process.
    zk::SetSerialPortMap([this](const QString& comName) {
        return GetRegString(m_registryRoot, QStringLiteral("SerialPorts"), comName, QString());
    });
    zk::SetSerialMisuseHandler(
        [this](const QString& text, const QString&) { m_ui.MessageBox(text, BoxIcon::Error); });
}

CZorvKelmApp::~CZorvKelmApp()
{
    zk::SetSerialMisuseHandler(nullptr);
    zk::SetSerialPortMap(nullptr);
    SetCopyRegTreeErrorHandler(nullptr);
    if (m_logAttached)
        DetachMessageLog();
    m_mainFrame.reset();
    m_engineHost->Remove();
    if (g_app == this)
        g_app = nullptr;
}

void CZorvKelmApp::InstallClipIndex(std::unique_ptr<IClipIndex> index)
{
    m_clipIndex = std::move(index);
}

bool CZorvKelmApp::AddClip(const QString& path, const std::optional<ClipScanFacts>& facts)
{
    return m_clipIndex && m_clipIndex->AddClip(path, facts);
}

bool CZorvKelmApp::RemoveClip(const QString& path)
{
    return m_clipIndex && m_clipIndex->RemoveClip(path);
}

bool CZorvKelmApp::RenameClip(const QString& oldPath, const QString& newPath)
{
    return m_clipIndex && m_clipIndex->RenameClip(oldPath, newPath);
}

bool CZorvKelmApp::GetClipPath(size_t position, QString& relativePath, zk::FILETIME& fileTime)
{
    return m_clipIndex && m_clipIndex->GetClipPath(position, relativePath, fileTime);
}

uint64_t CZorvKelmApp::ClipIndexGeneration() const
{
    return m_clipIndex ? m_clipIndex->Generation() : 0;
}

void CZorvKelmApp::BeginClipScan()
{
    if (m_clipIndex)
        m_clipIndex->BeginClipScan();
}

void CZorvKelmApp::EndClipScan()
{
    if (m_clipIndex)
        m_clipIndex->EndClipScan();
}

size_t CZorvKelmApp::FindClipByName(const QString& path) const
{
    return m_clipIndex ? m_clipIndex->FindClipByName(path) : 0;
}

size_t CZorvKelmApp::FindClipByTime(zk::FILETIME fileTime) const
{
    return m_clipIndex ? m_clipIndex->FindClipByTime(fileTime) : 0;
}

bool CZorvKelmApp::Fail(int status)
{
    m_exitStatus = status;
    return false;
}

bool CZorvKelmApp::InitInstance(const QStringList& arguments)
{
    // 1-5: codecs need no registration; the security descriptor is the IPC
    // folder's mode.
    for (const QString& argument : arguments.mid(1)) {
        if (argument.left(8) == u"/vanilla")
            vanilla = true;
    }
    std::srand(unsigned(std::time(nullptr)));
    m_commandLineFile = CommandLineFile(arguments);
    Startup(*this, 100);

    // The store is checked whole before anything writes it: a damaged or
    // read-only one ends the start and stays as it is.
    m_storeState = zk::RegCheckStore();
    if (const std::optional<QString> fault = StoreStartFault(m_storeState)) {
        m_ui.MessageBox(*fault, BoxIcon::Error);
        return Fail(kExitFailed);
    }

    // 8: run mode, part one. Only a start through the service wrapper marks
    // the service as the owner; a start without a display is headless but no
    // service, and a later start on a desktop must not look for one.
    if (!zk::IsWindowStationVisible()) {
        serviceMode = true;
        startedAsService = zk::IsStartedByServiceWrapper();
        if (startedAsService)
            SetRegDword(m_registryRoot, QStringLiteral("Options"), QStringLiteral("service"), 1);
    }

    // 9: the application title as the key's default value proves write access.
    const QString title = zk::LoadString(kIdsAppTitle);
    if (!SetRegString(m_registryRoot, QString(), title, QString())) {
        m_ui.MessageBox(QStringLiteral("Administrator rights are required."), BoxIcon::Error);
        return Fail(kExitFailed);
    }
    Startup(*this, 200);
    Startup(*this, 210);
    Startup(*this, 300);

    // 12-13: folders; the override string table stands for the resource library.
    m_programFileFolder = QCoreApplication::applicationDirPath();
    m_programFolder = zk::DataRoot();
    m_defaultWebRoot = zk::JoinPath(m_programFolder, u"www");
    zk::LoadStringTable();
    Startup(*this, 400);

    // 15: splash.
    if (!serviceMode && !vanilla
        && GetRegDword(m_registryRoot, QStringLiteral("Options"), QStringLiteral("quiet"), 0) == 0)
        m_ui.ShowSplash();

    if (!RunModeAndIpc())
        return false;

    Startup(*this, 700);
    m_jpegReady = StartJpegCodec();
    if (!m_jpegReady) {
        m_ui.MessageBox(
            QStringLiteral("The JPEG encoder (TurboJPEG) could not be started."), BoxIcon::Error);
        return Fail(kExitFailed);
    }
    Startup(*this, 710); // sockets need no start-up here
    Q_UNUSED(kIdsSocketFailed);
    Startup(*this, 720);
    DirectDrawOptions display;
    display.serviceMode = serviceMode || qgetenv("QT_QPA_PLATFORM") == "offscreen";
    display.showMessage
        = [this](unsigned id) { m_ui.MessageBox(zk::LoadString(id), BoxIcon::Exclamation); };
    display.clock = &m_clock;
    if (!InitDirectDraw(m_directDraw, display)) {
        m_ui.MessageBox(QStringLiteral("DirectX could not be initialized."), BoxIcon::Error);
        return Fail(kExitFailed);
    }
    Startup(*this, 730);
    CreateFolders();

    // 28: the telephone lines; every request's reply goes to the line
    // callback.
    m_tapiLineCount = StartProgramTelephony(m_registryRoot, [](uint32_t request, int32_t result) {
        TapiLineCallback(0, zk::LINE_REPLY, 0, request, uintptr_t(uint32_t(result)), 0);
    });
    m_tapiInitialised = true;

    Startup(*this, 750);
    m_mainFrame = m_ui.CreateMainFrame();
    if (!m_mainFrame)
        return Fail(kExitFailed);
    m_pMainWnd = m_mainFrame.get();

    Startup(*this, 800);
    MigrateLegacyWebUsers();
    const QString webRoot = zk::MapWindowsPath(GetRegString(
        m_registryRoot, QStringLiteral("server"), QStringLiteral("root"), m_defaultWebRoot));
    MoveShippedWebFiles(m_programFolder, webRoot);
    InstallShippedWebPages(webRoot);

    Startup(*this, 810);
    m_pXvid = std::make_unique<CXvidCodec>();
    if (!m_pXvid->Load())
        m_pXvid.reset();

    Startup(*this, 820);
    // 33: without a Motion JPEG decoder there is no installer to run here.
    HasMotionJpegDecoder();

    Startup(*this, 830);
    m_serverAddress = GetRegString(m_registryRoot, QStringLiteral("server"), QStringLiteral("ip"),
        QStringLiteral("127.0.0.1"));
    RegisterClipFileType();

    Startup(*this, 840);
    if (!consoleMode) {
        if (!m_dde.Initialize(*this))
            return Fail(kExitFailed);
        m_dio.Open();
        LogMessageId(zk::LoadString(kIdsLogSourceApp), kIdsStarted, 0);
        LogMessage(zk::LoadString(kIdsLogSourceApp),
            QStringLiteral("Data root: %1").arg(QDir::toNativeSeparators(m_programFolder)), 0);
        // The optional libraries a user supplies: each one absent is said
        // once, as information (only a user with that hardware needs it).
        for (const zk::OptionalLibrary& library : zk::OptionalLibraries()) {
            if (!zk::LibraryLoads(library.windowsName))
                LogMessage(zk::LoadString(kIdsLogSourceApp), zk::MissingLibraryText(library), 0);
        }
    }

    Startup(*this, 850);
    m_audioDevices.Enumerate();
    SetRegString(
        m_registryRoot, QStringLiteral("Install"), m_programFileFolder, QStringLiteral("AppPath"));

    Startup(*this, 860);
    if (m_ui.HasSplash())
        m_ui.ArmSplashTimer(kSplashTimerMs);

    Startup(*this, 870);
    m_ui.SetMainFrameTimer(kStartupTimerId, kStartupTimerMs);
    running = true;

    StartVideoPipeThread();
    m_exitStatus = kExitClosed;
    m_loopRan = true;
    return true;
}

// Steps 16 to 23: the mailslot decides who owns the cameras; the owner makes
// the status block, a console opens it, a second start hands over and ends.
bool CZorvKelmApp::RunModeAndIpc()
{
    const zk::DWORD serviceValue
        = GetRegDword(m_registryRoot, QStringLiteral("Options"), QStringLiteral("service"), 0);
    zk::MailslotCreateResult created = zk::Mailslot::Create(kCommandMailslotName);
    if (created.status == zk::MailslotCreateStatus::Failed) {
        m_ui.MessageBox(
            QStringLiteral("Could not create the command mailslot: %1").arg(created.errorText),
            BoxIcon::Error);
        return Fail(kExitFailed);
    }
    const bool owned = created.status == zk::MailslotCreateStatus::Created;
    if (!owned && serviceMode) {
        // Said before any log exists: the log belongs to the owner.
        std::fprintf(stderr,
            "The data root %s is in use: another ZorvKelm owns it (its command mailslot in "
            "%s). This one ends; ZORVKELM_HOME names another data root.\n",
            qPrintable(QDir::toNativeSeparators(m_programFolder)),
            qPrintable(QDir::toNativeSeparators(zk::JoinPath(m_programFolder, u"ipc"))));
        return Fail(kExitOwnerRuns);
    }
    if (owned)
        m_mailslot = std::move(created.mailslot);

    if (owned && !serviceMode && serviceValue != 0 && StartService())
        return Fail(kExitClosed);
    Startup(*this, 500);

    // 18: the help pages beside the program (a folder named after the
    // program file would clash with the program file itself).
    m_helpFolder = zk::JoinPath(m_programFileFolder, QStringLiteral("help"));

    if (!m_mailslot.isOpen()) {
        if (GetRegDword(m_registryRoot, QStringLiteral("Options"), QStringLiteral("service"), 0)
            != 0) {
            consoleMode = true;
            m_statusMemory = MapSharedStatusBlock(StatusBlockRole::Console);
            m_pStatus = StatusBlockOf(m_statusMemory);
            if (!m_pStatus) {
                m_ui.MessageBox(
                    QStringLiteral("Could not OpenFileMapping: %1\n").arg(m_statusMemory.error()),
                    BoxIcon::Error);
                return Fail(kExitFailed);
            }
        } else {
            const QString command = QStringLiteral("restore:%1").arg(m_commandLineFile);
            const bool sent = PostCommand(command);
            return Fail(sent ? kExitClosed : kExitFailed);
        }
    } else {
        m_statusMemory = MapSharedStatusBlock(StatusBlockRole::Owner);
        m_pStatus = StatusBlockOf(m_statusMemory);
        if (!m_pStatus) {
            m_ui.MessageBox(QStringLiteral("Could not MapViewOfFile."), BoxIcon::Error);
            return Fail(kExitFailed);
        }
    }
    Startup(*this, 600);

    if (consoleMode)
        return ConsoleHandOffOrWait();
    ResetSharedStatusBlock(*m_pStatus);
    AttachMessageLog(m_pStatus, false, [] {
        if (IMainFrame* frame = GetMainFrame())
            frame->InvalidateStatusBar();
    });
    m_logAttached = true;
    // Without a window the log's only reader is a terminal or the journal.
    EchoMessageLogToStandardError(
        serviceMode || QGuiApplication::platformName() == QLatin1String("offscreen"));
    if (!m_runModeNote.isEmpty())
        LogMessage(zk::LoadString(kIdsLogSourceApp), m_runModeNote, 1);
    if (const std::optional<QString> note
        = NewStoreNote(m_storeState, {NewClipsFolder(), StorageClipsFolder()}))
        LogMessage(zk::LoadString(kIdsLogSourceApp), *note, 1);
    ReportCopyRegTreeErrors();
    return true;
}

// "service" is set and this visible start holds the mailslot: the service
// owns the cameras, so it is started in place of this instance (true). When
// no service is installed, or it does not come up, the value is cleared and
// this start goes on as a stand-alone instance with the mailslot (false); a
// start that finds the mailslot taken meanwhile hands over as usual.
bool CZorvKelmApp::StartService()
{
    zk::ServiceControl service;
    QString reason;
    if (!service.isInstalled()) {
        reason = QStringLiteral("no service is installed");
    } else {
        m_mailslot.Close();
        const zk::LONG error = service.start();
        if (error == zk::ERROR_SUCCESS) {
            m_clock.Sleep(kServiceStartWaitMs);
            if (service.state() != zk::ServiceState::Stopped) {
                m_ui.TimedMessage(service.backend() == zk::ServiceBackend::Wrapper
                        ? WrapperStartedText(service.wrapperPath())
                        : zk::LoadString(kIdsServiceStarted));
                return true;
            }
            reason = QStringLiteral("the service ended at its start");
        } else {
            reason = QStringLiteral("the service could not be started (error %1)").arg(error);
        }
        zk::MailslotCreateResult created = zk::Mailslot::Create(kCommandMailslotName);
        if (created.status == zk::MailslotCreateStatus::Created)
            m_mailslot = std::move(created.mailslot);
    }
    SetRegDword(m_registryRoot, QStringLiteral("Options"), QStringLiteral("service"), 0);
    m_runModeNote = QStringLiteral("The settings named a service as the owner of the cameras, "
                                   "but %1: running as a stand-alone program")
                        .arg(reason);
    std::fprintf(stderr, "%s\n", qPrintable(m_runModeNote));
    return false;
}

bool CZorvKelmApp::ConsoleHandOffOrWait()
{
    SharedStatusBlock& block = *m_pStatus;
    if (LoadShared(block.consoleAttached) != 0) {
        // The path goes in before its request byte (PostOpenFile); a path the
        // field cannot hold whole is not handed over at all.
        if (!m_commandLineFile.isEmpty() && m_commandLineFile.size() <= kHandOffPathMaxChars)
            PostOpenFile(block, m_commandLineFile);
        PostBringToFront(block);
        return Fail(kExitClosed);
    }
    for (uint32_t poll = 0; poll < kOwnerReadyPolls && !IsOwnerReady(block); ++poll)
        m_clock.Sleep(kOwnerReadyPollMs);
    if (!IsOwnerReady(block)) {
        m_ui.MessageBox(
            QStringLiteral("The service is either starting up or shutting down."), BoxIcon::Error);
        return Fail(kExitFailed);
    }
    AttachMessageLog(m_pStatus, true, [] {
        if (IMainFrame* frame = GetMainFrame())
            frame->InvalidateStatusBar();
    });
    m_logAttached = true;
    ReportCopyRegTreeErrors();
    return true;
}

void CZorvKelmApp::CreateFolders()
{
    const QString clips = QStringLiteral("clips");
    CreateDirectoryPath(zk::MapWindowsPath(GetRegString(
        m_registryRoot, clips, QStringLiteral("path"), zk::LoadString(kIdsDefaultNewPath))));
    CreateDirectoryPath(zk::MapWindowsPath(GetRegString(
        m_registryRoot, clips, QStringLiteral("archive"), zk::LoadString(kIdsDefaultStoragePath))));
    CreateDirectoryPath(zk::JoinPath(m_programFolder, u"Cameras"));
    // The connect sound's default file.
    CreateDirectoryPath(zk::JoinPath(m_programFolder, u"Sounds"));
    WriteConnectTone(zk::JoinPath(m_programFolder, u"Sounds", u"pop.wav"));
    InstallShippedSounds(m_programFolder);
}

void CZorvKelmApp::StartVideoPipeThread()
{
    if (!serviceMode && !consoleMode)
        return;
    const bool server = serviceMode;
    m_videoPipeThread = std::make_unique<zk::WorkerThread>(
        server ? "VideoPipeServer" : "VideoPipeClient", [this, server] {
            return server ? VideoPipeServerThread(*this) : VideoPipeClientThread(*this);
        });
    m_videoPipeThread->Resume();
}

void CZorvKelmApp::RegisterClipFileType()
{
    m_fileTypeThread = std::make_unique<zk::WorkerThread>(
        "ClipFileType", [program = QCoreApplication::applicationFilePath()] {
            const QString message = RegisterClipFileTypeFor(program);
            if (!message.isEmpty())
                std::fprintf(
                    stderr, "ZorvKelm: clip file type not registered: %s\n", qPrintable(message));
            return uint32_t(message.isEmpty() ? 0 : 1);
        });
    m_fileTypeThread->Resume();
}

void CZorvKelmApp::StartWebServer()
{
    if (m_webServerStart)
        m_webServerStart();
}

void CZorvKelmApp::StopWebServer()
{
    if (m_webServerStop)
        m_webServerStop();
}

void CZorvKelmApp::ReportCopyRegTreeErrors()
{
    // Copies run on camera workers too: the service logs, an interactive
    // instance shows the text in a box on the GUI thread, never blocking the
    // copying thread.
    SetCopyRegTreeErrorHandler([this](const QString& text) {
        if (serviceMode) {
            LogMessage(zk::LoadString(kIdsLogSourceApp), text, 2);
            return;
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [this, text] { m_ui.MessageBox(text, BoxIcon::Error); },
            Qt::QueuedConnection);
    });
}

void CZorvKelmApp::StopService()
{
    StopServiceContext context;
    context.serviceMode = serviceMode;
    context.consoleMode = consoleMode;
    context.status = m_pStatus;
    if (m_pMainWnd)
        context.closeMainWindow = [frame = m_pMainWnd] { frame->SendClose(); };
    context.clock = &m_clock;
    ::StopService(context);
}

void CZorvKelmApp::ShutWebListening()
{
    if (m_webServerShutListening)
        m_webServerShutListening();
}

void CZorvKelmApp::RequestTerminate()
{
    RequestClose();
    if (m_pMainWnd)
        m_pMainWnd->SendBoundedClose();
}

void CZorvKelmApp::EndSession()
{
    if (m_pMainWnd)
        m_pMainWnd->OnEndSession(true);
    else
        QCoreApplication::exit(kExitClosed);
}

void CZorvKelmApp::RequestClose()
{
    if (!consoleMode && m_pStatus && LoadShared(m_pStatus->consoleAttached) != 0) {
        PostClose(*m_pStatus);
        m_clock.Sleep(kConsoleCloseWaitMs);
    }
    if (m_pMainWnd)
        m_pMainWnd->SendClose();
    else
        QCoreApplication::exit(kExitClosed);
}

bool CZorvKelmApp::OnIdle(long)
{
    if (m_pMainWnd)
        m_pMainWnd->UpdateControls();
    return false;
}

int CZorvKelmApp::ExitInstance(int loopResult)
{
    running = false;
    StopWebServer();
    m_jpegReady = false;
    m_mailslot.Close();
    ReleaseDirectDraw(m_directDraw);
    m_pXvid.reset();
    m_tapiInitialised = false;
    StopProgramTelephony();
    if (!consoleMode && m_pStatus) {
        LogMessageId(zk::LoadString(kIdsLogSourceApp), kIdsStopped, 0);
        ClearLog();
        m_dio.Close();
    }
    // The pipe thread may still touch the block: it ends (running is false)
    // before the block's name goes. The mapping itself stays until the
    // process ends, for threads that were left running.
    if (m_videoPipeThread) {
        m_videoPipeThread->JoinOrAbandon(kVideoPipeJoinMs, "video pipe thread did not end");
        m_videoPipeThread.reset();
    }
    if (!consoleMode)
        m_statusMemory.UnlinkName();
    m_dde.Uninitialize();
    if (m_fileTypeThread) {
        m_fileTypeThread->JoinOrAbandon(kFileTypeJoinMs, "clip file type registration did not end");
        m_fileTypeThread.reset();
    }
    m_pMainWnd = nullptr;
    m_mainFrame.reset();
    return m_loopRan ? loopResult : m_exitStatus;
}

void TapiLineCallback(uint32_t, uint32_t message, uintptr_t, uintptr_t, uintptr_t param2, uintptr_t)
{
    CZorvKelmApp* app = ZkAppOrNull();
    if (!app)
        return;
    zk::SemaphoreGuard guard(app->m_tapiReplySemaphore, 1000);
    if (message == zk::LINE_REPLY && guard)
        app->m_lastTapiReply = int32_t(param2);
}
