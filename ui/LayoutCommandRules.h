#pragma once
// The live layout's command rules as pure functions: which camera the
// auto-cycle steps to, the auto-cycle timer's interval, what a full-screen
// toggle writes and asks of the main window, and the states of the layout's
// context menu. CLayoutWnd gathers the input and applies the result.

#include "res/menus/MenuTables.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace zk::layout {

// Layout window timer 1: the auto-cycle.
inline constexpr unsigned kCycleTimerId = 1;
inline constexpr uint32_t kMinCycleMs = 1000;

// One camera as the auto-cycle sees it.
struct CycleCamera {
    bool running = false;
    bool desktopWindow = false; // in its own desktop window
    bool motionOrTrigger = false; // its status shows motion or a trigger
};

// The list index the auto-cycle selects after `selected` (none: start as if
// index 0 were selected); none when no camera qualifies. With `preferMotion`
// a running camera in motion (or triggered) outside a desktop window comes
// first, else the next running camera outside a desktop window. The look
// walks the list circularly from selected + 1 and ends with selected itself.
std::optional<size_t> NextCycleIndex(
    const std::vector<CycleCamera>& cameras, std::optional<size_t> selected, bool preferMotion);

// Timer 1's interval for "cyclesec": seconds x 1000 in 64 bits, at least
// 1000 ms, at most the timer layer's maximum.
unsigned CycleIntervalMs(uint32_t cycleSec);

// What the full-screen toggle does.
enum class FrameCall {
    Resize, // the frame lays itself out again at its own size
    Maximize,
    Restore,
};
struct FullScreenStep {
    bool fullScreen = false; // the new state, also written to "FullScreen"
    FrameCall frameCall = FrameCall::Resize;
    bool armCycleTimer = false; // otherwise timer 1 is killed
    bool invalidate = false; // the layout repaints
};
FullScreenStep ToggleFullScreen(bool fullScreen, bool maximized, bool liveCycle);

// What the auto-cycle command does to timer 1: arm (true) or kill (false),
// given whether "livecycle" was on before the flip.
bool AutoCycleArmsTimer(bool fullScreen, bool liveCycleBefore);

struct LayoutMenuState {
    size_t cameraCount = 0;
    bool fullScreen = false;
    bool liveCycle = true;
    bool hideDisabled = false;
    bool cameraNames = true;
    uint32_t factor = 0;
    uint32_t nup = 0;
};
// Sets enabled and checked on the layout menu's items (`menu` is a copy of
// the entry).
void ApplyLayoutMenuState(zk::menus::MenuItem& menu, const LayoutMenuState& state);

} // namespace zk::layout
