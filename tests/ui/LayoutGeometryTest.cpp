// The live layout's geometry without widgets: the grid search and placement,
// the four placements of the layout pass, presets and the whole-word match.
#include "ui/LayoutGeometry.h"

#include <gtest/gtest.h>

#include <vector>

namespace zk::layout {
namespace {

// 640 x 480 is an aspect of 4:3. The other fields keep the defaults of LayoutCamera, so a test
// changes just the field it is about.
LayoutCamera Cam43()
{
    LayoutCamera camera;
    camera.display = QSize(640, 480);
    return camera;
}

// Tiles relative to the area's top-left.
std::vector<QRect> Relative(const std::vector<QRect>& tiles, QPoint origin)
{
    // Taking the origin off lets the tables give tiles from (0, 0), while the comparison still
    // fails if the tiles were not moved to the area's corner.
    std::vector<QRect> out;
    for (const QRect& tile : tiles)
        out.push_back(tile.translated(-origin));
    return out;
}

// Cell edges are fractions of the area cut to whole pixels, so three columns in 800 begin at 0,
// 266 and 533. In the "factor 1:2, 1-up" row the big tile takes 2 x 2 cells of the 3 x 3 grid, 533
// x 400, and the other cameras fill the free cells row by row: (533, 0), (533, 200), (0, 400).
TEST(LayoutGeometry, GridTable)
{
    // In the 2-up row each big tile spans all 3 columns and 3 of the 7 rows: 600 * 3 / 7 is 257.
    // The second starts at 257, and the small tiles share the last row from 514, 85 pixels high.
    struct Case {
        const char* what;
        QSize area;
        int n;
        uint32_t factor;
        uint32_t nup;
        int columns;
        int rows;
        std::vector<QRect> tiles;
    } cases[] = {
        {"2 x 2 wins over one column", {800, 600}, 4, 0, 0, 2, 2,
            {{0, 0, 400, 300}, {400, 0, 400, 300}, {0, 300, 400, 300}, {400, 300, 400, 300}}},
        {"three across a wide area", {1200, 300}, 3, 0, 0, 3, 1,
            {{0, 0, 400, 300}, {400, 0, 400, 300}, {800, 0, 400, 300}}},
        {"factor 1:2, 1-up: one big tile, the others in the free cells", {800, 600}, 4, 1, 0, 3, 3,
            {{0, 0, 533, 400}, {533, 0, 266, 200}, {533, 200, 266, 200}, {0, 400, 266, 200}}},
        {"factor 3, 2-up: two big tiles across the block", {800, 600}, 4, 2, 1, 3, 7,
            {{0, 0, 800, 257}, {0, 257, 800, 257}, {0, 514, 266, 85}, {266, 514, 266, 85}}},
        {"big block below 48 pixels falls back to the plain grid", {320, 180}, 6, 3, 2, 3, 2,
            {{0, 0, 106, 90}, {106, 0, 106, 90}, {213, 0, 106, 90}, {0, 90, 106, 90},
                {106, 90, 106, 90}, {213, 90, 106, 90}}},
        {"one camera fills the area whatever the settings", {800, 600}, 1, 2, 2, 1, 1,
            {{0, 0, 800, 600}}},
        {"a factor beyond 14 columns falls back to the plain grid", {800, 600}, 4, 20, 0, 2, 2,
            {{0, 0, 400, 300}, {400, 0, 400, 300}, {0, 300, 400, 300}, {400, 300, 400, 300}}},
    };
    // An origin away from zero on both axes, with x and y different, shows up tiles placed from
    // (0, 0) or with the axes swapped.
    const QPoint origin(5, 24);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Grid grid = ComputeGrid(QRect(origin, c.area), c.n, 4.0 / 3.0, c.factor, c.nup);
        EXPECT_EQ(grid.columns, c.columns);
        EXPECT_EQ(grid.rows, c.rows);
        EXPECT_EQ(Relative(grid.tiles, origin), c.tiles);
    }
}

// A display size with a zero side has no usable ratio, so 4:3 stands in for it. A height of zero
// alone is enough, which also keeps the division away from zero.
TEST(LayoutGeometry, AspectOfCamerasWithoutAFrameIsFourToThree)
{
    EXPECT_DOUBLE_EQ(DisplayAspect(QSize(0, 0)), 4.0 / 3.0);
    EXPECT_DOUBLE_EQ(DisplayAspect(QSize(640, 0)), 4.0 / 3.0);
    EXPECT_DOUBLE_EQ(DisplayAspect(QSize(1280, 720)), 16.0 / 9.0);

    // Three 4:3 cameras and one before its first frame lay out as four 4:3.
    LayoutInput in;
    // The header takes the top 24 rows, which leaves 800 x 600: exactly four 4:3 tiles of 400 x
    // 300.
    in.client = QSize(800, 624);
    in.cameras = {Cam43(), Cam43(), Cam43(), LayoutCamera {}};
    const LayoutPlan plan = PlanLayout(in);
    ASSERT_TRUE(plan.applied);
    EXPECT_EQ(plan.area, QRect(0, 24, 800, 600));
    const QRect expected[]
        = {{0, 24, 400, 300}, {400, 24, 400, 300}, {0, 324, 400, 300}, {400, 324, 400, 300}};
    // The plan lists its cameras in the order of the input, so one index serves both.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(plan.cameras[i].action, CameraPlacement::Action::Place);
        EXPECT_EQ(plan.cameras[i].rect, expected[i]);
    }
}

TEST(LayoutGeometry, PlacementsOfThePass)
{
    using Action = CameraPlacement::Action;
    // Each block starts from a fresh input of four 4:3 cameras, so no setting carries over from
    // one block to the next. Unchanged, it gives tiles of 400 x 300 below the header.
    auto base = [] {
        LayoutInput in;
        in.client = QSize(800, 624);
        for (int i = 0; i < 4; ++i)
            in.cameras.push_back(Cam43());
        return in;
    };

    {
        SCOPED_TRACE("hidedisabled: the disabled camera is hidden and not counted");
        LayoutInput in = base();
        in.cameras[1].enabled = false;
        in.cameras[1].display = QSize(100, 1000); // would change the mean
        in.hideDisabled = true;
        const LayoutPlan plan = PlanLayout(in);
        EXPECT_EQ(plan.cameras[1].action, Action::Hide);
        // Three cameras: 2 x 2 grid, the fourth cell empty.
        EXPECT_EQ(plan.cameras[0].rect, QRect(0, 24, 400, 300));
        // A hidden camera keeps its entry in the plan but takes no cell. Camera 2 therefore moves
        // up into the second cell and camera 3 into the third.
        EXPECT_EQ(plan.cameras[2].rect, QRect(400, 24, 400, 300));
        EXPECT_EQ(plan.cameras[3].rect, QRect(0, 324, 400, 300));
        in.hideDisabled = false;
        EXPECT_EQ(PlanLayout(in).cameras[1].action, Action::Place);
    }
    {
        SCOPED_TRACE("cx below 110 moves nothing");
        LayoutInput in = base();
        // 109 is the widest client that is still refused. Untouched differs from Hide: the windows
        // stay as they are, shown or not.
        in.client = QSize(109, 600);
        const LayoutPlan plan = PlanLayout(in);
        EXPECT_FALSE(plan.applied);
        for (const CameraPlacement& place : plan.cameras)
            EXPECT_EQ(place.action, Action::Untouched);
    }
    {
        SCOPED_TRACE("header button, folded clips pane, empty list");
        LayoutInput in;
        in.client = QSize(500, 300);
        LayoutPlan plan = PlanLayout(in);
        EXPECT_TRUE(plan.applied);
        // The button's left edge is 22 pixels from the right edge: 500 - 22 = 478. With the panes
        // minimised it stands 170 further left, at 308.
        EXPECT_EQ(plan.headerButton, QPoint(478, 4));
        EXPECT_TRUE(plan.headerButtonShown);
        EXPECT_FALSE(plan.ptzShown);
        in.panesMinimised = true;
        EXPECT_EQ(PlanLayout(in).headerButton, QPoint(308, 4));
        in.fullScreen = true;
        EXPECT_FALSE(PlanLayout(in).headerButtonShown);
    }
    {
        SCOPED_TRACE(
            "PTZ strip only with a taking-part PTZ camera, cy > 200, windowed, not vanilla");
        struct PtzCase {
            const char* what;
            int cy;
            bool ptz;
            bool desktop;
            bool full;
            bool vanilla;
            bool shown;
        } cases[] = {
            {"shown", 624, true, false, false, false, true},
            {"no PTZ camera", 624, false, false, false, false, false},
            {"the PTZ camera is in a desktop window", 624, true, true, false, false, false},
            {"cy 200", 200, true, false, false, false, false},
            {"cy 201", 201, true, false, false, false, true},
            {"full screen", 624, true, false, true, false, false},
            {"vanilla", 624, true, false, false, true, false},
        };
        // Each row changes one condition of the "shown" row, apart from the one that moves the
        // height just over the limit, so each condition is seen to decide alone.
        for (const PtzCase& c : cases) {
            SCOPED_TRACE(c.what);
            LayoutInput in = base();
            in.client.setHeight(c.cy);
            in.cameras[2].ptz = c.ptz;
            in.cameras[2].desktopWindow = c.desktop;
            in.fullScreen = c.full;
            in.vanilla = c.vanilla;
            const LayoutPlan plan = PlanLayout(in);
            EXPECT_EQ(plan.ptzShown, c.shown);
            const int top = c.full ? 0 : 24;
            // The area loses 24 rows to the header unless in full screen, and 72 to the strip when
            // that is shown. At cy 201 this leaves 201 - 24 - 72 = 105 rows, at cy 200 without the
            // strip 176.
            EXPECT_EQ(plan.area, QRect(0, top, 800, c.cy - top - (c.shown ? 72 : 0)));
            if (c.shown) {
                EXPECT_EQ(plan.ptzTop, c.cy - 72);
            }
        }
    }
    {
        SCOPED_TRACE("full screen with livecycle and a running selected camera");
        LayoutInput in = base();
        in.fullScreen = true;
        // The selection is an index into the camera list, while the wanted camera is given as a
        // slot index. Slot 7 on camera 2 keeps the two from being mistaken for each other.
        in.selected = 2;
        in.cameras[2].running = true;
        in.cameras[2].slotIndex = 7;
        in.cameras[3].desktopWindow = true;
        LayoutPlan plan = PlanLayout(in);
        EXPECT_EQ(plan.cameras[2].action, Action::Place);
        EXPECT_EQ(plan.cameras[2].rect, QRect(0, 0, 800, 624));
        // The flag stays false although this camera fills the window: it marks the clip viewer's
        // single camera, not the full-screen one.
        EXPECT_EQ(plan.cameras[2].shownAlone, false);
        EXPECT_EQ(plan.cameras[0].action, Action::Hide);
        EXPECT_EQ(plan.cameras[1].action, Action::Hide);
        EXPECT_EQ(plan.cameras[3].action, Action::Untouched);
        // An empty optional means the camera's flag is not to be written at all, which is not the
        // same as false.
        EXPECT_FALSE(plan.cameras[3].shownAlone.has_value());
        EXPECT_EQ(plan.wantedCamera, 7);
        // Not running, or livecycle off: the grid over the whole window.
        in.cameras[2].running = false;
        plan = PlanLayout(in);
        EXPECT_FALSE(plan.wantedCamera.has_value());
        // Camera 3 is still in a desktop window, so three cameras share a 2 x 2 grid over all 624
        // rows: tiles of 400 x 312.
        EXPECT_EQ(plan.cameras[0].rect, QRect(0, 0, 400, 312));
        in.cameras[2].running = true;
        in.liveCycle = false;
        EXPECT_EQ(PlanLayout(in).cameras[0].action, Action::Place);
    }
    {
        SCOPED_TRACE("clip viewer shown: one camera alone with the viewer-tile flag");
        LayoutInput in = base();
        in.viewerShown = true;
        in.cameras[0].desktopWindow = true;
        LayoutPlan plan = PlanLayout(in);
        // No selection: the first camera not in a desktop window.
        EXPECT_EQ(plan.cameras[0].action, Action::Untouched);
        EXPECT_EQ(plan.cameras[1].action, Action::Place);
        // Beside the viewer the camera starts at row 34 instead of 24, so 624 - 34 = 590 rows
        // remain.
        EXPECT_EQ(plan.cameras[1].rect, QRect(0, 34, 800, 590));
        EXPECT_EQ(plan.cameras[1].shownAlone, true);
        EXPECT_EQ(plan.cameras[2].action, Action::Hide);
        // Hidden cameras get an explicit false, so when the selection moves, the flag leaves the
        // former camera in the same pass.
        EXPECT_EQ(plan.cameras[2].shownAlone, false);
        in.selected = 3;
        plan = PlanLayout(in);
        EXPECT_EQ(plan.cameras[3].action, Action::Place);
        EXPECT_EQ(plan.cameras[1].action, Action::Hide);
        // A selected desktop-window camera is passed over.
        in.selected = 0;
        EXPECT_EQ(PlanLayout(in).cameras[1].shownAlone, true);
        // The grid clears the flag again; the desktop camera keeps its own.
        in.viewerShown = false;
        plan = PlanLayout(in);
        EXPECT_EQ(plan.cameras[1].shownAlone, false);
        EXPECT_FALSE(plan.cameras[0].shownAlone.has_value());
    }
}

// A line feed ends an entry and does not merely separate two. A last piece without one is dropped,
// and a lone line feed yields one empty entry.
TEST(LayoutGeometry, PresetEntriesAreThePiecesFollowedByALineFeed)
{
    using V = std::vector<QString>;
    EXPECT_EQ(PresetEntries(QStringLiteral("a\nb")), V {QStringLiteral("a")});
    EXPECT_EQ(
        PresetEntries(QStringLiteral("a\nb\n")), (V {QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(PresetEntries(QString()), V {});
    EXPECT_EQ(PresetEntries(QStringLiteral("\n")), V {QString()});
}

// The characters beside the name must not be letters or digits; '_', '.' and '-' are no obstacle,
// as "cam1_2024.zkd" and "a-cam1" show. An empty name matches nothing. The letter outside the
// basic plane takes two UTF-16 units, so looking at the single unit before the name would not
// recognise it as a letter.
TEST(LayoutGeometry, ShortNameMatchesAsAWholeWordAtItsFirstPlace)
{
    struct Case {
        const char* file;
        const char* name;
        bool match;
    } cases[] = {
        {"cam1_2024.zkd", "cam1", true},
        {"cam12.zkd", "cam1", false},
        {"xcam1.zkd", "cam1", false},
        {"cam1x_cam1.zkd", "cam1", false}, // only the first occurrence counts
        {"a-cam1", "CAM1", true}, // the short name is lowered
        {"écam1.zkd", "cam1", false}, // Unicode letters count
        {"٣cam1.zkd", "cam1", false}, // and Unicode digits
        {"cam1", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(MatchesWholeWord(QString::fromUtf8(c.file), QString::fromUtf8(c.name)), c.match);
    }
    // A letter outside the basic plane before the name.
    EXPECT_FALSE(MatchesWholeWord(QString::fromUcs4(U"\U0001D400cam1"), QStringLiteral("cam1")));
}

TEST(LayoutGeometry, InsertionSortKeepsEqualPosInOrder)
{
    // The id tells items of equal pos apart, so the final order shows whether any of them changed
    // places.
    struct Item {
        int pos;
        char id;
    };
    std::vector<Item> items
        = {{2, 'a'}, {1, 'b'}, {2, 'c'}, {0, 'd'}, {1, 'e'}, {5, 'f'}, {5, 'g'}};
    // By pos the items fall into d (0), b e (1), a c (2) and f g (5), each group in its order of
    // input, which reads "dbeacfg".
    InsertionSortByPos(items, [](const Item& item) { return item.pos; });
    std::string order;
    for (const Item& item : items)
        order += item.id;
    EXPECT_EQ(order, "dbeacfg");
}

} // namespace
} // namespace zk::layout
