/*
 * Works out the effect of the layout's commands without touching a window, a setting or a timer.
 * The functions answer from their arguments alone, and the caller carries the answer out;
 * ApplyLayoutMenuState instead writes into the menu it is given.
 */
#include "ui/LayoutCommandRules.h"

#include "platform/ui/WindowTimers.h"

#include <algorithm>

namespace zk::layout {

std::optional<size_t> NextCycleIndex(
    const std::vector<CycleCamera>& cameras, std::optional<size_t> selected, bool preferMotion)
{
    const size_t n = cameras.size();
    if (n == 0)
        return std::nullopt;
    const size_t start = selected.value_or(0);
    const auto look = [&](bool needMotion) -> std::optional<size_t> {
        // With four cameras and index 2 selected the order is 3, 0, 1, 2, so a lone suitable
        // camera is found again.
        for (size_t step = 1; step <= n; ++step) {
            const size_t i = (start + step) % n;
            const CycleCamera& camera = cameras[i];
            if (camera.running && !camera.desktopWindow && (!needMotion || camera.motionOrTrigger))
                return i;
        }
        return std::nullopt;
    };
    if (preferMotion) {
        if (const auto found = look(true))
            return found;
    }
    return look(false);
}

unsigned CycleIntervalMs(uint32_t cycleSec)
{
    // In 32 bits 5,000,000 seconds would wrap to about 705,000,000 ms instead of reaching the
    // upper limit.
    const uint64_t ms = uint64_t(cycleSec) * 1000;
    return unsigned(std::clamp<uint64_t>(ms, kMinCycleMs, zk::kTimerMaximumMs));
}

FullScreenStep ToggleFullScreen(bool fullScreen, bool maximized, bool liveCycle)
{
    FullScreenStep step;
    step.fullScreen = !fullScreen;
    // A maximized frame keeps its size in both directions and needs only a new layout.
    if (maximized)
        step.frameCall = FrameCall::Resize;
    else if (step.fullScreen)
        step.frameCall = FrameCall::Maximize;
    else {
        step.frameCall = FrameCall::Restore;
        step.invalidate = true;
    }
    step.armCycleTimer = step.fullScreen && liveCycle;
    return step;
}

bool AutoCycleArmsTimer(bool fullScreen, bool liveCycleBefore)
{
    // The flag is the one before the flip, so false means the cycle is now on.
    return fullScreen && !liveCycleBefore;
}

namespace {

void SetState(zk::menus::MenuItem& menu, unsigned id, bool enabled, bool checked)
{
    // An id the menu lacks is skipped.
    if (zk::menus::MenuItem* item = menu.Find(id)) {
        item->enabled = enabled;
        item->checked = checked;
    }
}

} // namespace

void ApplyLayoutMenuState(zk::menus::MenuItem& menu, const LayoutMenuState& state)
{
    SetState(menu, 32773, state.cameraCount < 64, false);
    SetState(menu, 32819, true, state.fullScreen);
    // The cycle's timer runs in full screen only, and so does its menu item.
    SetState(menu, 32828, state.fullScreen, state.liveCycle);
    SetState(menu, 32830, true, state.hideDisabled);
    SetState(menu, 32794, true, state.cameraNames);
    for (unsigned i = 0; i < 8; ++i)
        SetState(menu, 32868 + i, true, state.factor == i);
    for (unsigned i = 0; i < 3; ++i)
        SetState(menu, 32877 + i, true, state.nup == i);
}

} // namespace zk::layout
