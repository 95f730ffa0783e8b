// ZorvKelm program entry. The run mode is decided before the Qt application
// object exists, because it chooses the platform: service mode, and a visible
// mode without a display, run on the offscreen platform, so the main window
// and its timers exist headless.
#include "app/TerminationSignal.h"
#include "app/ZorvKelmApp.h"
#include "platform/process/RunMode.h"
#include "ui/ZkAppUi.h"

#include <QApplication>

#include <csignal>
#include <cstdlib>

namespace {

bool HasDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY")
        || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (!zk::IsWindowStationVisible() || !HasDisplay())
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    ZkAppUi ui;
    CZorvKelmApp app(ui);
    InstallTerminationHandler([&app] { app.RequestClose(); });

    int loopResult = kExitFailed;
    if (app.InitInstance(QCoreApplication::arguments()))
        loopResult = QApplication::exec();
    return app.ExitInstance(loopResult);
}
