#pragma once
// The Windows "is the window station visible" test. A process whose window
// station is not visible runs as the service: it owns the cameras headless and
// serves consoles. Here that means no display to draw on, unless the service
// wrapper or the user says otherwise through ZORVKELM_SERVICE.
//
// The functions keep no state and may be called from any thread.

#include <QProcessEnvironment>

namespace zk {

// The variable the service wrapper sets for the program: "1" forces service
// mode, "0" forces a visible window station.
inline constexpr char kServiceModeVariable[] = "ZORVKELM_SERVICE";

// Decides from `environment` alone:
//  - ZORVKELM_SERVICE "1": not visible; "0": visible;
//  - otherwise (unset, empty or any other text): visible when DISPLAY or
//    WAYLAND_DISPLAY is set to a non-empty value.
bool IsWindowStationVisible(const QProcessEnvironment& environment);

// The same decision for the current process environment.
bool IsWindowStationVisible();

// Whether the service wrapper started this process: ZORVKELM_SERVICE is "1".
// A start that is headless only for want of a display is not the service.
bool IsStartedByServiceWrapper(const QProcessEnvironment& environment);
bool IsStartedByServiceWrapper();

} // namespace zk
