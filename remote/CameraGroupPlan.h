#pragma once
// The planning half of the camera group rebuild, free of windows and locks:
// which cameras are streamed, which tile each one takes in group 0 and in its
// own group, the group list that results (group 0 first, the others sorted by
// name) and what each group's composite needs: a new size, a black fill or
// nothing. Also the composite's grid and a picture's place inside a tile.
//
// Everything here is a pure function of its arguments.

#include <QSize>
#include <QString>

#include <cstdint>
#include <vector>

namespace zk::groups {

// One tile is this many pixels before the composite is capped.
inline constexpr int kTileWidth = 320;
inline constexpr int kTileHeight = 240;
inline constexpr int kMaxCompositeHeight = 720;

struct GroupGrid {
    int columns = 0;
    int rows = 0;
    // Empty when the group keeps no composite (fewer than two tiles).
    QSize composite;
    bool operator==(const GroupGrid&) const = default;
};

// The grid and composite size for `tiles` streamed members.
GroupGrid GridForTiles(int tiles);

// The place, in top-down composite pixels, where a picture of display aspect
// `aspect` (width / height) is drawn inside tile `index`: fitted to the tile
// and centred in it.
struct TileRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const TileRect&) const = default;
};
TileRect PlaceInTile(QSize composite, int columns, int rows, int index, double aspect);

// Whether a camera gets tiles: it has a status slot whose current profile,
// read as signed, is 0 or more, and streams as Windows Media or as JPEG.
bool IsStreamed(bool hasSlot, int32_t profile, uint32_t wmStream, uint32_t jpegStream);

// A camera as the rebuild sees it, in display order.
struct CameraFacts {
    QString group; // its "group" value as stored
    bool streamed = false;
    int oldIndex0 = -1; // tile in group 0 before the rebuild
    int oldOwnIndex = -1; // tile in its own group before the rebuild
};

// A group that exists before the rebuild.
struct ExistingGroup {
    QString name;
    int previousTileCount = 0;
};

enum class CompositeAction {
    Keep, // nothing to do
    Remake, // tile count changed: drop subscribers, new composite of `grid`
    FillBlack, // a tile moved: clear the composite
};

struct PlannedGroup {
    QString name; // lower case; "index" for group 0
    int existing = -1; // index into the existing groups, -1 for a new group
    std::vector<int> members; // camera indexes, in display order
    int tileCount = 0;
    bool changed = false;
    CompositeAction action = CompositeAction::Keep;
    GroupGrid grid; // the composite's grid after the rebuild
};

struct CameraPlacement {
    int index0 = -1;
    int ownIndex = -1;
    int ownGroup = -1; // index into the planned groups
    bool operator==(const CameraPlacement&) const = default;
};

struct GroupPlan {
    std::vector<PlannedGroup> groups; // group 0 first
    std::vector<int> removed; // existing groups without members
    std::vector<CameraPlacement> cameras;
};

// Plans a rebuild. `existing` holds group 0 first and the others sorted;
// `console`: no composites are made.
GroupPlan PlanGroups(const std::vector<ExistingGroup>& existing,
    const std::vector<CameraFacts>& cameras, bool console = false);

} // namespace zk::groups
