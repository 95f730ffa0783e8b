/*
 * Checks how camera facts and the groups that already exist become a plan of groups, tiles and
 * composite actions. The first tests pin the arithmetic alone: the grid for a tile count, a
 * picture's place in its tile, and what makes a camera streamed. The later ones pass literal lists
 * to PlanGroups and compare the plan it returns, with Camera filling in the facts and Names
 * reducing a plan to its group names in order. Members are positions in the camera list and own
 * groups are positions in plan.groups, so the expected numbers hold only for the order of the
 * literals.
 */
#include "remote/CameraGroupPlan.h"

#include <gtest/gtest.h>

using namespace zk::groups;

namespace {

TEST(CameraGroupPlanTest, GridAndCompositeSizeFollowTheStreamedCount)
{
    struct Row {
        int tiles;
        GroupGrid grid;
    };
    // Zero or one tile gives an empty grid, as a single picture needs no composite. From two on, a
    // tile is 320 x 240: 5 tiles take 3 x 2, so 960 x 480, and 17 take 5 x 4, whose 1600 x 960
    // shrinks by 720 / 960 to 1200 x 720.
    const Row rows[] = {
        {0, {}},
        {1, {}},
        {2, {2, 1, {640, 240}}},
        {3, {2, 2, {640, 480}}},
        {4, {2, 2, {640, 480}}},
        {5, {3, 2, {960, 480}}},
        {10, {4, 3, {1280, 720}}},
        // 4 x 4 would be 1280 x 960: capped to 720 high, the width to a
        // multiple of 16.
        {16, {4, 4, {960, 720}}},
        {17, {5, 4, {1200, 720}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tiles);
        EXPECT_EQ(GridForTiles(row.tiles), row.grid);
    }
}

TEST(CameraGroupPlanTest, PictureIsFittedAndCentredInItsTile)
{
    struct Row {
        const char* name;
        int index;
        double aspect;
        TileRect rect;
    };
    // A 2 x 2 grid of 320 x 240 tiles (aspect 4:3).
    const Row rows[] = {
        {"equal", 0, 4.0 / 3.0, {0, 0, 320, 240}},
        {"wider", 1, 16.0 / 9.0, {320, 30, 320, 180}},
        {"narrower", 2, 1.0, {40, 240, 240, 240}},
        {"narrower truncates", 3, 0.9, {320 + 52, 240, 216, 240}},
    };
    // At 16:9 the full width of 320 gives a height of 180 and bars of (240 - 180) / 2 = 30; at 0.9
    // the full height of 240 gives a width of 216 and bars of 52.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(PlaceInTile({640, 480}, 2, 2, row.index, row.aspect), row.rect);
    }
    EXPECT_EQ(PlaceInTile({640, 480}, 0, 0, 0, 1.0), TileRect {});
    EXPECT_EQ(PlaceInTile({640, 480}, 2, 2, 0, 0.0), TileRect {});
}

TEST(CameraGroupPlanTest, StreamedNeedsSlotNonNegativeProfileAndAStream)
{
    // One of the last two arguments is enough. Each false row breaks exactly one of the three
    // conditions.
    EXPECT_TRUE(IsStreamed(true, 0, 0, 1));
    EXPECT_TRUE(IsStreamed(true, 3, 1, 0));
    EXPECT_FALSE(IsStreamed(false, 0, 1, 1));
    // A profile stored as 0xFFFFFFFF reads as -1.
    EXPECT_FALSE(IsStreamed(true, int32_t(0xFFFFFFFFu), 1, 1));
    EXPECT_FALSE(IsStreamed(true, 0, 0, 0));
}

// By default the camera is streamed and held no tile before: old0 is its former tile in group 0,
// oldOwn the one in its own group, and -1 stands for none.
CameraFacts Camera(const char* group, bool streamed = true, int old0 = -1, int oldOwn = -1)
{
    return {QString::fromUtf8(group), streamed, old0, oldOwn};
}

std::vector<QString> Names(const GroupPlan& plan)
{
    std::vector<QString> names;
    for (const PlannedGroup& group : plan.groups)
        names.push_back(group.name);
    return names;
}

const std::vector<ExistingGroup> kOnlyIndex {{QStringLiteral("index"), 0}};

TEST(CameraGroupPlanTest, NamesDifferingInCaseFormOneLowerCaseGroup)
{
    const GroupPlan plan = PlanGroups(kOnlyIndex, {Camera("Yard"), Camera("YARD"), Camera("yard")});
    ASSERT_EQ(Names(plan), (std::vector<QString> {"index", "yard"}));
    EXPECT_EQ(plan.groups[1].members, (std::vector<int> {0, 1, 2}));
    EXPECT_EQ(plan.groups[1].tileCount, 3);
    EXPECT_EQ(plan.groups[0].tileCount, 3);
    EXPECT_EQ(plan.cameras[2], (CameraPlacement {2, 2, 1}));
    EXPECT_EQ(plan.groups[1].action, CompositeAction::Remake);
    EXPECT_EQ(plan.groups[1].grid, GridForTiles(3));
}

TEST(CameraGroupPlanTest, IndexAsGroupNameTakesASecondTileInGroupZero)
{
    const GroupPlan plan = PlanGroups(kOnlyIndex, {Camera("yard"), Camera("index")});
    // Group 0 is reached when every other group sorts after "index".
    ASSERT_EQ(Names(plan), (std::vector<QString> {"index", "yard"}));
    // The fields are the tile in group 0, the tile in the own group and the own group's index.
    // This camera takes tile 1 as every streamed camera does and tile 2 as a member of "index", so
    // it is listed twice below.
    EXPECT_EQ(plan.cameras[1], (CameraPlacement {1, 2, 0}));
    EXPECT_EQ(plan.groups[0].tileCount, 3);
    EXPECT_EQ(plan.groups[0].members, (std::vector<int> {0, 1, 1}));
}

TEST(CameraGroupPlanTest, CamerasNotStreamedJoinWithoutTiles)
{
    const GroupPlan plan
        = PlanGroups(kOnlyIndex, {Camera("yard", false), Camera("yard"), Camera("")});
    EXPECT_EQ(plan.cameras[0], (CameraPlacement {-1, -1, 1}));
    EXPECT_EQ(plan.cameras[1], (CameraPlacement {0, 0, 1}));
    EXPECT_EQ(plan.cameras[2], (CameraPlacement {1, -1, -1}));
    EXPECT_EQ(plan.groups[1].members, (std::vector<int> {0, 1}));
    EXPECT_EQ(plan.groups[1].tileCount, 1);
    // One tile: no composite.
    EXPECT_EQ(plan.groups[1].grid, GroupGrid {});
}

TEST(CameraGroupPlanTest, GroupsAfterGroupZeroStaySorted)
{
    const std::vector<ExistingGroup> existing {{"index", 0}, {"back", 0}, {"side", 0}};
    const GroupPlan plan = PlanGroups(existing,
        {Camera("side"), Camera("Front"), Camera("yard"), Camera("alley"), Camera("back")});
    EXPECT_EQ(
        Names(plan), (std::vector<QString> {"index", "alley", "back", "front", "side", "yard"}));
    EXPECT_TRUE(plan.removed.empty());
    EXPECT_EQ(plan.groups[2].existing, 1);
    EXPECT_EQ(plan.groups[4].existing, 2);
    EXPECT_EQ(plan.groups[3].existing, -1);
    EXPECT_EQ(plan.cameras[1].ownGroup, 3);
}

TEST(CameraGroupPlanTest, CompositeActionsFollowCountsAndMovedTiles)
{
    struct Row {
        const char* name;
        std::vector<ExistingGroup> existing;
        std::vector<CameraFacts> cameras;
        std::vector<int> removed;
        std::vector<CompositeAction> actions;
    };
    // Removed groups are given by their position in the existing list. Swapped tiles need black
    // because drawing leaves the bars beside a picture untouched, and the former picture would
    // show there. In the last row "yard" falls from two tiles to one, which counts as a changed
    // size.
    const Row rows[] = {
        {"a group without members is removed", {{"index", 1}, {"back", 2}, {"yard", 0}},
            {Camera("", true, 0)}, {1, 2}, {CompositeAction::Keep}},
        {"a changed tile count re-makes the composite", {{"index", 2}},
            {Camera("", true, 0), Camera("", true, 1), Camera("", true)}, {},
            {CompositeAction::Remake}},
        {"a moved tile with the same count fills black", {{"index", 2}},
            {Camera("", true, 1), Camera("", true, 0)}, {}, {CompositeAction::FillBlack}},
        {"nothing moved", {{"index", 2}, {"yard", 2}},
            {Camera("yard", true, 0, 0), Camera("yard", true, 1, 1)}, {},
            {CompositeAction::Keep, CompositeAction::Keep}},
        {"a camera leaving its group moves the other's tile", {{"index", 2}, {"yard", 2}},
            {Camera("", true, 0, 0), Camera("yard", true, 1, 1)}, {},
            {CompositeAction::Keep, CompositeAction::Remake}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const GroupPlan plan = PlanGroups(row.existing, row.cameras);
        EXPECT_EQ(plan.removed, row.removed);
        ASSERT_EQ(plan.groups.size(), row.actions.size());
        for (size_t g = 0; g < row.actions.size(); ++g)
            EXPECT_EQ(plan.groups[g].action, row.actions[g]) << g;
    }
}

TEST(CameraGroupPlanTest, ConsoleMakesNoComposite)
{
    // The last argument asks for the console's plan: the count still goes from 0 to 3, hence
    // Remake, but the grid stays empty.
    const GroupPlan plan = PlanGroups(kOnlyIndex, {Camera(""), Camera(""), Camera("")}, true);
    EXPECT_EQ(plan.groups[0].action, CompositeAction::Remake);
    EXPECT_EQ(plan.groups[0].grid, GroupGrid {});
}

} // namespace
