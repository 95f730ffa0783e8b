#pragma once
// CZorvKelmApp::StopService's work: stops the ZorvKelm service and closes
// the main window. The application object fills StopServiceContext with its
// run mode, its status block and a way to close its main window.
//
// Threading: the GUI thread.

#include "platform/clock/Clock.h"
#include "platform/process/ServiceControl.h"

#include <functional>

struct SharedStatusBlock;

struct StopServiceContext {
    bool serviceMode = false;
    bool consoleMode = false;
    SharedStatusBlock* status = nullptr;
    // Sends the main window its close command (SC_CLOSE); empty when there is
    // no main window.
    std::function<void()> closeMainWindow;
    zk::ServiceControl* control = nullptr; // nullptr: a default ServiceControl.
    zk::Clock* clock = &zk::SystemClock();
};

inline constexpr uint32_t kStopServicePollMs = 1000;
inline constexpr uint32_t kStopServiceMaxWaitMs = 60000;

// 1. In service mode posts the close request to a console.
// 2. In service or console mode stops the service; after a successful stop
//    waits 1000 ms and, in console mode, polls the state every 1000 ms while
//    it is stop-pending, at most 60 s (then logs and goes on).
// 3. Closes the main window when there is one.
void StopService(const StopServiceContext& context);
