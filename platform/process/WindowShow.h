#pragma once
// How a started program's window is to show, as the run-program alert stores
// it (0 hidden, 1 normal, 2 minimised, 3 maximised), and the X11 step that
// puts a started program's first window in that state.
//
// Threading: PlaceProgramWindow runs a watch on a thread of its own that ends
// by itself within its bound; the watches still running are stopped and
// joined when the program exits.

#include <cstdint>
#include <sys/types.h>

namespace zk {

enum class WindowShow : int {
    Hide = 0,
    Normal = 1,
    Minimized = 2,
    Maximized = 3,
};

// The stored code as a WindowShow; codes outside 0..3 are Normal.
WindowShow WindowShowFromCode(uint32_t code);

// Watches the X display (DISPLAY) for up to `waitMs` for a shown top-level
// window of process `pid` (_NET_WM_PID) and minimises or maximises it
// (Minimized, Maximized); returns at once. Hide and Normal ask nothing, nor
// does a session without an X display, and a program whose windows do not
// name their process keeps its own placement.
void PlaceProgramWindow(pid_t pid, WindowShow show, int waitMs = 10000);

// The same watch on the calling thread; true when a window was placed.
bool PlaceProgramWindowNow(pid_t pid, WindowShow show, int waitMs);

} // namespace zk
