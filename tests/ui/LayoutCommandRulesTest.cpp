// The layout's command rules as tables: the auto-cycle's choice, timer 1's
// interval, the full-screen toggle and the context menu's states.
#include "ui/LayoutCommandRules.h"

#include "platform/ui/WindowTimers.h"

#include <gtest/gtest.h>

namespace zk::layout {
namespace {

// The flags stand in the order running, desktop window, motion.
constexpr CycleCamera R {true, false, false}; // running
constexpr CycleCamera RM {true, false, true}; // running, motion
constexpr CycleCamera RMD {true, true, true}; // running, motion, desktop window
constexpr CycleCamera S {false, false, true}; // stopped (its motion is stale)

// An empty selected means that no camera is selected; an empty next means that the selection must
// stay as it is.
struct CycleCase {
    const char* name;
    std::optional<size_t> selected;
    std::vector<CycleCamera> cameras;
    bool preferMotion;
    std::optional<size_t> next;
};

// The search begins one place after the selected camera, wraps round and reaches the selected one
// last. With preferMotion a running camera with motion wins over a nearer one without; if there is
// none, the next running camera is taken. In {S, R, S} from index 1 the stale motion of the
// stopped cameras is ignored, so the result is 1 again.
TEST(LayoutCommandRules, NextCycleIndex)
{
    const CycleCase cases[] = {
        {"none selected starts after index 0", std::nullopt, {R, R, R}, true, 1},
        {"motion two places on comes first", 0, {R, R, RM}, true, 2},
        {"without cyclemotion the next running", 0, {R, R, RM}, false, 1},
        {"desktop window skipped, trigger taken", 0, {R, RMD, RM}, true, 2},
        {"the only running camera stays", 1, {S, R, S}, true, 1},
        {"none running: no change", 0, {S, S, S}, true, std::nullopt},
        {"wraps to index 0 last", 2, {R, S, R}, true, 0},
        {"empty list", std::nullopt, {}, true, std::nullopt},
    };
    for (const CycleCase& c : cases)
        EXPECT_EQ(NextCycleIndex(c.cameras, c.selected, c.preferMotion), c.next) << c.name;
}

TEST(LayoutCommandRules, CycleIntervalIsClamped)
{
    // Seconds become milliseconds, with a floor of one second, so a stored 0 cannot give a timer
    // without a pause.
    EXPECT_EQ(CycleIntervalMs(3), 3000u);
    EXPECT_EQ(CycleIntervalMs(0), 1000u);
    EXPECT_EQ(CycleIntervalMs(1), 1000u);
    // 4294968 s x 1000 wraps in 32 bits to a few hundred ms.
    EXPECT_EQ(CycleIntervalMs(4294968u), kTimerMaximumMs);
    // This product would wrap to 4294966296, which is still large; the case above wraps to 704 and
    // so catches a limit applied only after a 32-bit multiplication.
    EXPECT_EQ(CycleIntervalMs(0xFFFFFFFFu), kTimerMaximumMs);
}

// The first three flags are the state before the toggle, the rest is the expected step.
struct FullScreenCase {
    bool fullScreen, maximized, liveCycle;
    bool nowFull;
    FrameCall call;
    bool arm;
};

// Maximize and Restore are used only when the frame was not maximized; otherwise a resize is
// enough in both directions. The cycle timer is armed only on entering with the live cycle on,
// never on leaving.
TEST(LayoutCommandRules, FullScreenToggle)
{
    const FullScreenCase cases[] = {
        {false, false, false, true, FrameCall::Maximize, false},
        {false, false, true, true, FrameCall::Maximize, true},
        {false, true, false, true, FrameCall::Resize, false},
        {false, true, true, true, FrameCall::Resize, true},
        {true, false, false, false, FrameCall::Restore, false},
        {true, false, true, false, FrameCall::Restore, false},
        {true, true, false, false, FrameCall::Resize, false},
        {true, true, true, false, FrameCall::Resize, false},
    };
    for (const FullScreenCase& c : cases) {
        const FullScreenStep step = ToggleFullScreen(c.fullScreen, c.maximized, c.liveCycle);
        SCOPED_TRACE(testing::Message() << c.fullScreen << c.maximized << c.liveCycle);
        EXPECT_EQ(step.fullScreen, c.nowFull);
        EXPECT_EQ(step.frameCall, c.call);
        EXPECT_EQ(step.armCycleTimer, c.arm);
        // A repaint is asked for just in the steps that restore the frame.
        EXPECT_EQ(step.invalidate, c.call == FrameCall::Restore);
    }
    // The auto-cycle command: only in full screen and turning it on arms.
    EXPECT_TRUE(AutoCycleArmsTimer(true, false));
    // The second argument is the flag before the command flips it, so true here means that the
    // cycle is being turned off.
    EXPECT_FALSE(AutoCycleArmsTimer(true, true));
    EXPECT_FALSE(AutoCycleArmsTimer(false, false));
    EXPECT_FALSE(AutoCycleArmsTimer(false, true));
}

TEST(LayoutCommandRules, MenuStates)
{
    const menus::MenuItem* bar = menus::LoadMenu(menus::kLayoutMenu);
    // The lambda below dereferences the menu, so the test has to stop here if it did not load.
    ASSERT_NE(bar, nullptr);
    const auto states = [&](const LayoutMenuState& state) {
        // Each state is applied to a fresh copy, so check marks from one state cannot leak into
        // the next.
        menus::MenuItem menu = bar->items.front();
        ApplyLayoutMenuState(menu, state);
        return menu;
    };
    LayoutMenuState state;
    // 64 cameras disable command 32773, while 63 in the second state leave it enabled, which pins
    // the limit from both sides.
    state.cameraCount = 64;
    state.factor = 3;
    state.nup = 2;
    menus::MenuItem menu = states(state);
    EXPECT_FALSE(menu.Find(32773)->enabled);
    EXPECT_FALSE(menu.Find(32819)->checked);
    EXPECT_FALSE(menu.Find(32828)->enabled); // outside full screen
    EXPECT_TRUE(menu.Find(32794)->checked);
    EXPECT_FALSE(menu.Find(32830)->checked);
    // The eight factor items form a radio group: factor 3 checks 32868 + 3 = 32871 and no other.
    // The three nup items work the same way, with 32877 + 2 = 32879.
    for (unsigned id = 32868; id <= 32875; ++id)
        EXPECT_EQ(menu.Find(id)->checked, id == 32871) << id;
    for (unsigned id = 32877; id <= 32879; ++id)
        EXPECT_EQ(menu.Find(id)->checked, id == 32879) << id;

    // Starting over from defaults puts factor and nup back, so the first item of each group is the
    // one checked at the end.
    state = {};
    state.cameraCount = 63;
    state.fullScreen = true;
    state.liveCycle = false;
    state.hideDisabled = true;
    state.cameraNames = false;
    menu = states(state);
    EXPECT_TRUE(menu.Find(32773)->enabled);
    EXPECT_TRUE(menu.Find(32819)->checked);
    EXPECT_TRUE(menu.Find(32828)->enabled);
    // Enabled and checked are separate: full screen makes the item usable, while its mark follows
    // liveCycle.
    EXPECT_FALSE(menu.Find(32828)->checked);
    EXPECT_TRUE(menu.Find(32830)->checked);
    EXPECT_FALSE(menu.Find(32794)->checked);
    EXPECT_TRUE(menu.Find(32868)->checked);
    EXPECT_TRUE(menu.Find(32877)->checked);
}

} // namespace
} // namespace zk::layout
