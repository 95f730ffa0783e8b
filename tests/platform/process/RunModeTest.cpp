/*
 * Checks how the environment alone decides whether the window station is visible. A table of
 * variable sets goes through IsWindowStationVisible: "1" or "0" in ZORVKELM_SERVICE settles the
 * answer, and with another value or none, a non-empty DISPLAY or WAYLAND_DISPLAY makes the station
 * visible.
 */
#include "platform/process/RunMode.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

namespace zk {
namespace {

// Starts from an empty environment, not the process's own, so the display of the machine running
// the tests has no influence. An empty value is stored as set but empty, which differs from a
// variable left out.
QProcessEnvironment Environment(std::initializer_list<std::pair<const char*, const char*>> vars)
{
    QProcessEnvironment env;
    for (const auto& [name, value] : vars)
        env.insert(QString::fromLatin1(name), QString::fromLatin1(value));
    return env;
}

TEST(RunMode, WindowStationVisibility)
{
    const struct {
        const char* what;
        QProcessEnvironment env;
        bool visible;
    } cases[] = {
        {"nothing set: a headless start", Environment({}), false},
        {"X11 display", Environment({{"DISPLAY", ":0"}}), true},
        {"Wayland display", Environment({{"WAYLAND_DISPLAY", "wayland-0"}}), true},
        {"both displays", Environment({{"DISPLAY", ":1"}, {"WAYLAND_DISPLAY", "wayland-0"}}), true},
        {"empty displays count as unset", Environment({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}),
            false},
        {"the wrapper forces service mode on a desktop",
            Environment({{"ZORVKELM_SERVICE", "1"}, {"DISPLAY", ":0"}}), false},
        {"the user forces a visible station without a display",
            Environment({{"ZORVKELM_SERVICE", "0"}}), true},
        {"empty override: the displays decide",
            Environment({{"ZORVKELM_SERVICE", ""}, {"WAYLAND_DISPLAY", "wayland-0"}}), true},
        {"unknown override: the displays decide", Environment({{"ZORVKELM_SERVICE", "yes"}}),
            false},
        {"unknown override on a desktop",
            Environment({{"ZORVKELM_SERVICE", "true"}, {"DISPLAY", ":0"}}), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsWindowStationVisible(c.env), c.visible) << c.what;
}

} // namespace
} // namespace zk
