// The rules behind the camera window's commands as tables: the reorder of a
// drop, the fit of a desktop window, the camera sheet's result and the
// double-click choice.
#include "camera/CameraCommands.h"

#include "app/SheetRequests.h"

#include <gtest/gtest.h>

namespace zk::test {
namespace {

using namespace zk::camcmd;

// Without swap, the dragged camera takes the index the target had and those between move one
// place: A onto C gives BCAD, D onto A gives DABC. With swap the two trade places and the rest
// stay put, so A onto C gives CBAD. A drop on itself, or one where either camera is no longer in
// the list, must leave the order as it was.
TEST(CameraCommandRules, DropReorder)
{
    struct Case {
        char dragged;
        char target;
        bool swap;
        std::string result; // "" : unchanged
    };
    const std::vector<Case> cases {
        {'A', 'C', false, "BCAD"}, {'A', 'C', true, "CBAD"}, {'D', 'A', false, "DABC"},
        {'D', 'B', true, "ADCB"}, {'C', 'D', false, "ABDC"}, {'B', 'B', false, ""},
        {'B', 'B', true, ""}, {'X', 'C', false, ""}, // the dragged camera was deleted meanwhile
        {'A', 'X', true, ""}, // the target was
    };
    for (const Case& c : cases) {
        // Each row needs a fresh list, because DropReorder changes it in place.
        std::vector<char> list {'A', 'B', 'C', 'D'};
        const bool changed = DropReorder(list, c.dragged, c.target, c.swap);
        // The return value must agree with the list: true exactly when the order changed.
        EXPECT_EQ(changed, !c.result.empty()) << c.dragged << c.target << c.swap;
        EXPECT_EQ(std::string(list.begin(), list.end()), c.result.empty() ? "ABCD" : c.result)
            << c.dragged << c.target << c.swap;
    }
}

// The size is cut to the work area first, then the position is clamped so that the whole window
// lies inside. A 320x240 window stored at 5000,5000 lands at 1024 - 320 = 704 and 740 - 240 = 500.
TEST(CameraCommandRules, DesktopRectangleFitsTheWorkArea)
{
    const QRect work(0, 0, 1024, 740);
    // A work area whose origin isn't 0,0 shows that the origin counts in both limits: the left
    // edge runs from 1024 to 1024 + 800 - 320 = 1504, the top from 100 to 100 + 600 - 240 = 460.
    const QRect right(1024, 100, 800, 600);
    struct Case {
        StoredRect stored;
        QRect work;
        QRect fitted;
    };
    // The extreme rows guard the arithmetic: 0xFFFFFFF0 must count as a huge width, not as -16,
    // and INT32_MAX plus a height must not wrap round. Width and height are cut separately, so
    // 2000x200 becomes 1024x200 and keeps its top of 10.
    const std::vector<Case> cases {
        {{0, 0, 320, 240}, work, QRect(0, 0, 320, 240)},
        {{100, 50, 320, 240}, work, QRect(100, 50, 320, 240)},
        {{5000, 5000, 320, 240}, work, QRect(704, 500, 320, 240)},
        {{-300, -20, 320, 240}, work, QRect(0, 0, 320, 240)},
        {{10, 10, 0xFFFFFFF0u, 0xFFFFFFF0u}, work, QRect(0, 0, 1024, 740)},
        {{10, 10, 2000, 200}, work, QRect(0, 10, 1024, 200)},
        {{INT32_MIN, INT32_MAX, 320, 240}, work, QRect(0, 500, 320, 240)},
        {{0, 0, 320, 240}, right, QRect(1024, 100, 320, 240)},
        {{5000, 5000, 320, 240}, right, QRect(1504, 460, 320, 240)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FitDesktopRect(c.stored, c.work), c.fitted)
            << c.stored.left << "," << c.stored.top << " " << c.stored.width << "x"
            << c.stored.height;
    }
}

TEST(CameraCommandRules, SheetResultActions)
{
    const QString cam = QStringLiteral("Cam");
    const QString short1 = QStringLiteral("c1");
    struct Case {
        const char* name;
        SheetInputs in;
        SheetActions out;
    };
    // The old names are fixed at "Cam" and "c1", so a row differs from them only by the new names
    // it passes. By default the camera is no console and is started.
    const auto in = [&](int result, QString newName, QString newShort, bool console = false,
                        bool started = true) {
        return SheetInputs {result, cam, newName, short1, newShort, console, started};
    };
    // The order of the decisions matters. Cancel wins over an empty name and a changed short name,
    // and an empty name with OK only deletes, with no folder rename or restart. A new camera name
    // goes into pendingName, with backslashes turned into slashes, and takes the place of the
    // local restart even when the short name changes too.
    const std::vector<Case> cases {
        {"same names: restart", in(kSheetIdOk, cam, short1), {.localRestart = true}},
        {"import as OK", in(kSheetImported, cam, short1), {.localRestart = true}},
        {"cancel", in(kSheetIdCancel, QString(), QStringLiteral("x")), {}},
        {"empty name: delete", in(kSheetIdOk, QString(), QStringLiteral("x")),
            {.deleteCamera = true}},
        {"new short name", in(kSheetIdOk, cam, QStringLiteral("c2")),
            {.renameFolder = true, .localRestart = true}},
        {"new name", in(kSheetIdOk, QStringLiteral("a\\b"), short1),
            {.renameCamera = true, .pendingName = QStringLiteral("a/b")}},
        {"both", in(kSheetImported, QStringLiteral("New"), QStringLiteral("c2")),
            {.renameFolder = true, .renameCamera = true, .pendingName = QStringLiteral("New")}},
        {"console, started", in(kSheetIdOk, cam, short1, true, true), {.postReset = true}},
        {"console, not started", in(kSheetIdOk, cam, short1, true, false),
            {.postReset = true, .localRestart = true, .clearDisplayError = true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The result only describes what to do, so the rule can be checked without a camera or a
        // sheet.
        const SheetActions a = SheetResultActions(c.in);
        EXPECT_EQ(a.deleteCamera, c.out.deleteCamera);
        EXPECT_EQ(a.renameFolder, c.out.renameFolder);
        EXPECT_EQ(a.renameCamera, c.out.renameCamera);
        EXPECT_EQ(a.pendingName, c.out.pendingName);
        EXPECT_EQ(a.postReset, c.out.postReset);
        EXPECT_EQ(a.localRestart, c.out.localRestart);
        EXPECT_EQ(a.clearDisplayError, c.out.clearDisplayError);
    }
}

TEST(CameraCommandRules, DoubleClickChoice)
{
    using D = DoubleClick;
    // The enumerators index the table columns, so their order must match that of the columns.
    enum Place { Layout, Desktop, Alone, FullScreen };
    // Rows: "doubleclick" 0..4; columns: the four places, inside the video.
    const D inside[5][4] = {
        {D::ShowAloneHere, D::ToggleMaximise, D::ReturnToLayout, D::LeaveFullScreen},
        {D::ShowAloneSaved, D::ToggleMaximise, D::ReturnToLayout, D::LeaveFullScreen},
        {D::DesktopWindow, D::DesktopWindow, D::DesktopWindow, D::LeaveFullScreen},
        {D::Properties, D::Properties, D::Properties, D::LeaveFullScreen},
        {D::None, D::None, D::None, D::LeaveFullScreen},
    };
    // Outside the video only a desktop window with 0 or 1 acts.
    const D outside[5][4] = {
        {D::None, D::ToggleMaximise, D::ReturnToLayout, D::LeaveFullScreen},
        {D::None, D::ToggleMaximise, D::ReturnToLayout, D::LeaveFullScreen},
        {D::None, D::None, D::None, D::LeaveFullScreen},
        {D::None, D::None, D::None, D::LeaveFullScreen},
        {D::None, D::None, D::None, D::LeaveFullScreen},
    };
    for (uint32_t value = 0; value < 5; ++value) {
        for (int place : {Layout, Desktop, Alone, FullScreen}) {
            // A camera shown alone counts as a desktop window too, so Alone sets both flags, while
            // FullScreen sets neither of them.
            const bool desktop = place == Desktop || place == Alone;
            const bool alone = place == Alone;
            const bool full = place == FullScreen;
            // The second argument tells whether the click was inside the video. Full screen gives
            // LeaveFullScreen for each value, inside or outside.
            EXPECT_EQ(DoubleClickAt(value, true, desktop, alone, full), inside[value][place])
                << value << " " << place;
            EXPECT_EQ(DoubleClickAt(value, false, desktop, alone, full), outside[value][place])
                << value << " " << place;
        }
    }
    // A stored value beyond 4 must fall back to doing nothing.
    EXPECT_EQ(DoubleClickChoice(0xFFFFFFFFu, false, false), D::None);
}

} // namespace
} // namespace zk::test
