#pragma once
// SIGTERM asks the program to close, as the "close" command does; SIGPIPE is
// ignored. The signal handler only writes a byte to a pipe; a notifier on the
// GUI thread reads it and calls the handler given here.

#include <functional>

class QObject;

// Installs the handlers. `onTerminate` runs on the calling (GUI) thread's
// event loop once per received SIGTERM. Call once, after the Qt application
// object exists.
void InstallTerminationHandler(std::function<void()> onTerminate);
