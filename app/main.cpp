// ZorvKelm program entry. The run mode is decided before the Qt application
// object exists, because it chooses the platform: service mode, and a visible
// mode without a display, run on the offscreen platform, so the main window
// and its timers exist headless.
#include "app/AppWebServer.h"
#include "app/ClipsPaneAccess.h"
#include "app/MessageLog.h"
#include "app/QuitRequestFilter.h"
#include "app/TerminationSignal.h"
#include "app/ZorvKelmApp.h"
#include "camera/CamThread.h"
#include "camera/VideoPipe.h"
#include "dialogs/CDSAdvanced.h"
#include "dialogs/CDevicePropertyFrame.h"
#include "dialogs/SheetRunners.h"
#include "platform/fd/FileLimit.h"
#include "platform/paths/Paths.h"
#include "platform/power/PowerLayer.h"
#include "platform/process/CryptoLifetime.h"
#include "platform/process/MemoryPolicy.h"
#include "platform/process/RunMode.h"
#include "platform/session/DisplayLoss.h"
#include "platform/session/SessionEnd.h"
#include "platform/threads/Threads.h"
#include "recording/ClipIndex.h"
#include "remote/ConnectionFacts.h"
#include "res/strings/StringTable.h"
#include "ui/CameraDispatch.h"
#include "ui/ZkAppUi.h"

#include <QScopeGuard>
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QFile>
#include <QSessionManager>

extern "C" {
#include <libavutil/log.h>
}

#include <csignal>
#include <cstdlib>
#include <memory>

namespace {

bool HasDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY")
        || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

#if defined(__SANITIZE_ADDRESS__)
#define ZK_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZK_LEAK_CHECKED 1
#endif
#endif

#ifdef ZK_LEAK_CHECKED
// Qt D-Bus ends its connection thread in its global destructors, which return
// once the thread's loop has stopped, before the thread has wholly ended: the
// leak check of a sanitized build, which runs after them, could find the
// thread's data being freed and report it lost. Registered before anything
// uses D-Bus, this runs after that destructor and waits for the thread.
void WaitForBusThreadEnd()
{
    zk::WaitForThreadsNamedToEnd("QDBusConnection", 2000);
}
#endif

constexpr unsigned kLogSourceApp = 58614; // "App"
// How long the end of the program waits for the web connections to end.
constexpr int kWebConnectionsEndMs = 8000;

} // namespace

int main(int argc, char** argv)
{
    zk::KeepCryptoStateUntilProcessEnd();
    zk::SetAllocationPolicy();
#ifdef ZK_LEAK_CHECKED
    std::atexit(WaitForBusThreadEnd);
#endif
    std::signal(SIGPIPE, SIG_IGN);
    // Every camera, clip and web connection costs descriptors: the soft
    // limit a service manager or shell leaves is raised as far as allowed
    // (the web server sizes its connection cap from it and logs both).
    zk::ReserveLowDescriptors(4); // for the instant-message library's sockets
    zk::RaiseOpenFileLimit();
    // The codec library's notes (encoder banners, stream details) are not the
    // program's output; its errors still show.
    av_log_set_level(AV_LOG_ERROR);
    if (!zk::IsWindowStationVisible() || !HasDisplay())
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // A start outside a login session has no runtime folder; Qt wants one.
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        if (const QString runtime = zk::PrivateRuntimeDir(); !runtime.isEmpty())
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    }

    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    InstallSheetRunners();
    InstallDevicePropertyFrame();
    InstallAdvancedDialog();
    ZkAppUi ui;
    CZorvKelmApp app(ui);
    InstallTerminationHandler([&app] { app.RequestTerminate(); });
    app.InstallClipIndex(std::make_unique<ClipIndex>(app.m_clipIndexSemaphore, NewClipsFolder));

    // The web server reads its settings when it starts, after the start-up
    // has fixed the registry root and the run mode.
    std::unique_ptr<zk::web::CWebServerControl> webServer;
    app.m_webServerStart = [&app, &webServer] {
        if (!webServer)
            webServer = std::make_unique<zk::web::CWebServerControl>(
                zk::web::AppWebServerEnvironment(app));
        webServer->Start();
        app.m_serverAddress = webServer->ServerAddress();
    };
    // Called as the program ends, its running flag already false. The
    // connection threads count what they send in the layout's connection
    // records, which go with the main window after this: they are waited
    // for.
    app.m_webServerStop = [&webServer] {
        if (!webServer)
            return;
        webServer->Stop();
        if (!zk::web::WaitForConnectionsToEnd(kWebConnectionsEndMs))
            qWarning("%d web connections did not end within %d ms", zk::web::ActiveConnections(),
                kWebConnectionsEndMs);
    };
    app.m_webServerShutListening = [&webServer] {
        if (webServer)
            webServer->ShutListening();
    };

    // Camera threads follow the remote-video mode the Startup page sets; the
    // source goes before the application object does.
    SetCamThreadDisplayModeSource([&app] { return int(app.m_directDraw.remoteVideo.load()); });
    const auto forgetDisplayMode = qScopeGuard([] { SetCamThreadDisplayModeSource({}); });

    app.m_videoPipeServer = [](CZorvKelmApp& owner) {
        return RunVideoPipeServer(owner.m_pStatus, owner.Clock(), owner.running);
    };
    app.m_videoPipeClient = [](CZorvKelmApp& owner) {
        return RunVideoPipeClient(owner.m_pStatus, owner.Clock(), owner.running);
    };

    CameraDispatch cameraDispatch;
    app.m_cameraDispatch = &cameraDispatch;
    app.m_connectionFacts = [&app](const CRemoteConnection& connection) {
        return ConnectionFactsOf(connection, app.m_keyedTexts);
    };

    int loopResult = kExitFailed;
    zk::SessionEndWatch sessionEnd({[&app] { app.EndSession(); },
        [](const QString& text) { LogMessage(zk::LoadString(kLogSourceApp), text, 1); }});
    QuitRequestFilter quitFilter(app);
    std::unique_ptr<zk::PowerLayer> power;
    if (app.InitInstance(QCoreApplication::arguments())) {
        // Without a system bus the shutdown and sleep locks cannot be had:
        // said once, as information, in place of a warning from each.
        if (const std::optional<QString> note = zk::NoSystemBusNote())
            LogMessage(zk::LoadString(kLogSourceApp), *note, 0);
        sessionEnd.Start(!app.serviceMode, QStringLiteral("zorvkelm"));
        // The execution state the program asks for, applied to logind and
        // the desktop's screen saver from here on.
        power = std::make_unique<zk::PowerLayer>(zk::PowerLayer::Options {!app.serviceMode,
            [](const QString& text) { LogMessage(zk::LoadString(kLogSourceApp), text, 1); }});
        zk::SetExecutionStateSink(power.get());
        if (const uint32_t state = zk::ExecutionState(); state != 0)
            power->ApplyExecutionState(state);
        application.installEventFilter(&quitFilter);
        // Idle processing: each time the event loop runs out of work, the
        // main window's prompt and tool buttons follow the state (a button
        // that can do nothing shows disabled).
        if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance()) {
            QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, &application,
                [&app] { app.OnIdle(0); });
        }
        QObject::connect(
            &application, &QGuiApplication::commitDataRequest, [](QSessionManager& manager) {
                manager.setRestartHint(QSessionManager::RestartNever);
            });
        {
            // Qt ends the process as soon as this returns: the cameras are
            // stopped and their clips closed first, within the session end's
            // bound.
            zk::DisplayLossWatch displayLoss([&app] {
                app.EndSession();
                app.ExitInstance(kExitFailed);
            });
            loopResult = QApplication::exec();
        }
        sessionEnd.AnswerEndSession();
    }
    const int status = app.ExitInstance(loopResult);
    zk::SetExecutionStateSink(nullptr);
    power.reset();
    app.m_webServerStart = nullptr;
    app.m_webServerStop = nullptr;
    app.m_cameraDispatch = nullptr;
    app.m_connectionFacts = nullptr;
    app.m_webServerShutListening = nullptr;
    app.m_videoPipeServer = nullptr;
    app.m_videoPipeClient = nullptr;
    return status;
}
