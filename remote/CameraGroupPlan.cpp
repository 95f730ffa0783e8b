/*
 * Turns the cameras, in display order, and the groups left by the last rebuild into a new group
 * list, tile numbers and composite decisions. PlanGroups seeds a working group for each existing
 * one, lets the cameras join group 0 and their own groups in turn, then drops groups without
 * members and decides what each kept composite needs. Tiles are numbered in the order of joining,
 * so the camera order fixes the layout. GridForTiles sizes a composite that is remade, and
 * PlaceInTile fits a picture into one of its tiles.
 */
#include "remote/CameraGroupPlan.h"

#include <cmath>

namespace zk::groups {

GroupGrid GridForTiles(int tiles)
{
    // The grid grows a column, then a row, until it holds tiles + 1 cells.
    const int n = tiles - 1;
    if (n <= 0)
        return {};
    GroupGrid grid {1, 1, {}};
    // Ends once there are at least `tiles` cells: two tiles stop at 2x1, five pass 2x2 and stop at
    // 3x2.
    while (n >= grid.columns * grid.rows) {
        ++grid.columns;
        if (n >= grid.columns * grid.rows)
            ++grid.rows;
    }
    int width = grid.columns * kTileWidth;
    int height = grid.rows * kTileHeight;
    if (height > kMaxCompositeHeight) {
        // The width shrinks in proportion, then drops to a multiple of 16: 50 tiles make 8x7, so
        // 2560x1680 becomes 1097 and then 1088 by 720. The 64-bit product keeps the scaling from
        // overflowing an int.
        width = int(int64_t(width) * kMaxCompositeHeight / height) / 16 * 16;
        height = kMaxCompositeHeight;
    }
    grid.composite = QSize(width, height);
    return grid;
}

TileRect PlaceInTile(QSize composite, int columns, int rows, int index, double aspect)
{
    // The negated test also refuses a NaN aspect.
    if (columns <= 0 || rows <= 0 || index < 0 || !(aspect > 0))
        return {};
    const int tileWidth = composite.width() / columns;
    const int tileHeight = composite.height() / rows;
    if (tileWidth <= 0 || tileHeight <= 0)
        return {};
    TileRect rect;
    if (aspect >= double(tileWidth) / double(tileHeight)) {
        rect.width = tileWidth;
        rect.height = int(std::trunc(tileWidth / aspect));
    } else {
        rect.width = int(std::trunc(aspect * tileHeight));
        rect.height = tileHeight;
    }
    // Tiles run along a row, then down. Aspect 2 in tile 4 of a 3x2 grid of 320x240 tiles gives
    // 320x160 at x 320, y 240 + 40 = 280.
    rect.x = tileWidth * (index % columns) + (tileWidth - rect.width) / 2;
    rect.y = tileHeight * (index / columns) + (tileHeight - rect.height) / 2;
    return rect;
}

bool IsStreamed(bool hasSlot, int32_t profile, uint32_t wmStream, uint32_t jpegStream)
{
    return hasSlot && profile >= 0 && (wmStream != 0 || jpegStream != 0);
}

namespace {

struct WorkGroup {
    PlannedGroup planned;
    int id = 0; // stable while groups are inserted
    bool enabled = false;
    int previousTileCount = 0;
};

// Adds camera `camera` to `group`; a streamed camera takes its next tile.
// Returns the tile index (-1 when not streamed).
int Join(WorkGroup& group, int camera, bool streamed, int oldIndex)
{
    group.enabled = true;
    group.planned.members.push_back(camera);
    if (!streamed)
        return -1;
    const int index = group.planned.tileCount++;
    if (index != oldIndex)
        group.planned.changed = true;
    return index;
}

// The group named `name` (lower case), found from the last group towards
// group 0 or inserted at its sorted place. Returns its index.
size_t FindOrInsert(std::vector<WorkGroup>& groups, const QString& name)
{
    // The list must not be empty, or this index wraps around.
    size_t at = groups.size() - 1;
    for (;;) {
        const QString& current = groups[at].planned.name;
        const int order = current.compare(name, Qt::CaseInsensitive);
        if (order == 0)
            return at;
        // At group 0 the walk stops whatever the order, so an insertion lands at index 1 or later
        // and group 0 stays first.
        if (order > 0 && at > 0) {
            --at;
            continue;
        }
        WorkGroup added;
        // The list grows with each insertion, so new ids differ from one another; the offset keeps
        // them apart from existing groups' ids, which are their indexes.
        added.id = int(groups.size()) + 1000000;
        added.planned.name = name;
        added.planned.changed = true;
        groups.insert(groups.begin() + std::ptrdiff_t(at + 1), std::move(added));
        return at + 1;
    }
}

void DecideComposite(WorkGroup& group, bool console)
{
    PlannedGroup& planned = group.planned;
    // A new count wins over moved tiles. If the camera on tile 0 stops and another starts behind
    // the one on tile 1, the count stays 2 but both tiles change hands, so the composite is only
    // blackened.
    if (planned.tileCount != group.previousTileCount) {
        planned.action = CompositeAction::Remake;
        planned.grid = console ? GroupGrid {} : GridForTiles(planned.tileCount);
    } else if (planned.changed) {
        planned.action = CompositeAction::FillBlack;
    }
}

} // namespace

GroupPlan PlanGroups(const std::vector<ExistingGroup>& existing,
    const std::vector<CameraFacts>& cameras, bool console)
{
    std::vector<WorkGroup> groups;
    groups.reserve(existing.size() + 1);
    for (size_t i = 0; i < existing.size(); ++i) {
        WorkGroup group;
        group.planned.name = existing[i].name;
        group.planned.existing = int(i);
        group.id = int(i);
        group.previousTileCount = existing[i].previousTileCount;
        groups.push_back(std::move(group));
    }
    if (groups.empty()) {
        WorkGroup index;
        index.planned.name = QStringLiteral("index");
        groups.push_back(std::move(index));
    }
    // Group 0 is kept even when no camera is streamed.
    groups[0].enabled = true;

    // Later insertions shift the groups' indexes: keep the own group's id
    // and resolve it at the end.
    std::vector<int> ownIds(cameras.size(), -1);
    std::vector<CameraPlacement> placements(cameras.size());
    for (size_t c = 0; c < cameras.size(); ++c) {
        const CameraFacts& camera = cameras[c];
        if (camera.streamed)
            placements[c].index0 = Join(groups[0], int(c), true, camera.oldIndex0);
        const QString name = camera.group.toLower();
        if (name.isEmpty())
            continue;
        // Taken only after the insertion, which may move the groups in memory.
        WorkGroup& own = groups[FindOrInsert(groups, name)];
        placements[c].ownIndex = Join(own, int(c), camera.streamed, camera.oldOwnIndex);
        ownIds[c] = own.id;
    }

    GroupPlan plan;
    std::vector<int> keptIds;
    for (WorkGroup& group : groups) {
        if (!group.enabled) {
            if (group.planned.existing >= 0)
                plan.removed.push_back(group.planned.existing);
            continue;
        }
        DecideComposite(group, console);
        // Pushed in step with plan.groups, so a position in keptIds is also the planned group's
        // index.
        keptIds.push_back(group.id);
        plan.groups.push_back(std::move(group.planned));
    }
    for (size_t c = 0; c < cameras.size(); ++c) {
        for (size_t g = 0; g < keptIds.size() && ownIds[c] >= 0; ++g) {
            if (keptIds[g] == ownIds[c])
                placements[c].ownGroup = int(g);
        }
    }
    plan.cameras = std::move(placements);
    return plan;
}

} // namespace zk::groups
