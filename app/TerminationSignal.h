#pragma once
// SIGTERM and SIGINT (Ctrl+C) ask the program to close, as the "close"
// command does; SIGPIPE is ignored. The signal handler only writes a byte to
// a pipe; a notifier on the GUI thread reads it and calls the handler given
// here.

#include <functional>

class QObject;

// Installs the handlers. `onTerminate` runs on the calling (GUI) thread's
// event loop for each received SIGTERM or SIGINT (signals that arrive before
// it runs are served by one call). Call once, after the Qt application object
// exists.
void InstallTerminationHandler(std::function<void()> onTerminate);
