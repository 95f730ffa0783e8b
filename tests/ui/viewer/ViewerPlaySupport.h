#pragma once
// Steps the clip viewer's playback tests share.

#include "tests/support/WaitUntil.h"
#include "ui/ClipViewerWnd.h"

#include <gtest/gtest.h>

#include <vector>

namespace zk::test {

// The frames a playing `viewer` shows over `ms` of the GUI thread's events;
// it must still be playing then, and Play/Pause stops it.
inline std::vector<int> FramesSeenThenStop(CClipViewerWnd& viewer, int ms)
{
    std::vector<int> seen;
    Pump(ms, [&] {
        seen.push_back(viewer.CurrentFrame());
        return false;
    });
    EXPECT_TRUE(viewer.IsPlaying());
    viewer.TogglePlay();
    EXPECT_FALSE(viewer.IsPlaying());
    return seen;
}

} // namespace zk::test
