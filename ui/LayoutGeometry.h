#pragma once
// The live layout's geometry as pure functions: from the cameras' flags and
// display sizes, the layout window's client size and the layout settings to
// the rectangle, visibility and shown-alone flag of every camera window and
// the places of the header button and the PTZ strip. CLayoutWnd::OnSize
// gathers the input, calls PlanLayout and applies the result.
//
// Coordinates are client pixels of the layout window.

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zk::layout {

inline constexpr int kHeaderHeight = 24;
inline constexpr int kPtzStripHeight = 72;
inline constexpr int kViewerTopMargin = 10;
inline constexpr int kMinLayoutWidth = 110;
inline constexpr int kPtzMinHeight = 200; // cy must be above this
inline constexpr double kMinTile = 48.0;
inline constexpr int kMaxColumns = 14;
// The header button's offset from the right edge, and the further offset
// while the clips pane is folded.
inline constexpr int kHeaderButtonRight = 22;
inline constexpr int kHeaderButtonFolded = 170;
inline constexpr int kHeaderButtonTop = 4;
// The aspect ratio taken for a camera without a display size yet.
inline constexpr double kDefaultAspect = 4.0 / 3.0;

// Width over height of a display size; 4:3 when either side is zero (a
// camera before its first frame).
double DisplayAspect(QSize display);

// The grid of the layout pass for `n` cameras of mean aspect ratio `aspect`
// in `area`, with layout "factor" and "nup" as stored. `tiles` holds one
// rectangle per camera in placement order (big tiles first).
struct Grid {
    int columns = 1;
    int rows = 1;
    // The big block: bw x bh big tiles, each covering (minC / bw) x
    // (minR / bh) cells; 1 x 1 and 1 x 1 without a block.
    int bigAcross = 1;
    int bigDown = 1;
    int minColumns = 1;
    int minRows = 1;
    double tileWidth = 0;
    double tileHeight = 0;
    std::vector<QRect> tiles;
};
Grid ComputeGrid(const QRect& area, int n, double aspect, uint32_t factor, uint32_t nup);

// One camera as the layout pass sees it.
struct LayoutCamera {
    QSize display; // the display rectangle's size
    bool enabled = true; // the "enabled" setting
    bool ptz = false;
    bool desktopWindow = false; // shown in its own desktop window
    bool running = false;
    int slotIndex = -1; // -1: no status slot
};

struct LayoutInput {
    QSize client; // the layout window's client size (cx, cy)
    std::vector<LayoutCamera> cameras; // in list order
    int selected = -1; // index of GetSelectedCamera, or -1
    bool fullScreen = false;
    bool viewerShown = false; // the clip viewer is shown
    bool vanilla = false; // "/vanilla"
    bool panesMinimised = false; // the clips pane is folded
    uint32_t factor = 0; // layout "factor"
    uint32_t nup = 0; // layout "nup"
    bool hideDisabled = false; // Options "hidedisabled"
    bool liveCycle = true; // Options "livecycle"
};

// What happens to one camera window.
struct CameraPlacement {
    enum class Action {
        Untouched, // a desktop-window camera: never moved, shown or hidden
        Place, // moved to `rect` and shown
        Hide,
    };
    Action action = Action::Untouched;
    QRect rect;
    // The shown-alone (viewer-tile) flag afterwards; none: left as it is.
    std::optional<bool> shownAlone;
};

struct LayoutPlan {
    // False when cx is below 110: nothing is moved at all.
    bool applied = false;
    QRect area; // the layout area after the header, PTZ strip and viewer
    bool ptzShown = false;
    int ptzTop = 0; // B: the strip's top (the area's bottom)
    QPoint headerButton;
    bool headerButtonShown = false;
    std::vector<CameraPlacement> cameras; // one per input camera
    // The shared block's wanted-camera index to set, when the full-screen
    // placement showed one camera.
    std::optional<int> wantedCamera;
};

LayoutPlan PlanLayout(const LayoutInput& input);

// The PTZ strip: where each control goes (x, y from the strip's top B), by
// command or control id.
struct PtzControlPlace {
    unsigned id;
    int bitmap; // 0 for the combo and the slider
    bool pressAndRelease;
    int x; // from the left edge; the slider's is from the right edge
    int y; // from B
    bool fromRight;
};
const std::vector<PtzControlPlace>& PtzControlPlaces();
inline constexpr unsigned kPresetComboId = 58722;
inline constexpr unsigned kFactorSliderId = 59002;
inline constexpr QSize kSliderSize {110, 13};
inline constexpr QSize kComboSize {112, 160};
// The decorations on the strip: bitmap and offset from the strip's bottom.
struct StripDecoration {
    int bitmap;
    int x; // from the left edge, or from the right edge when fromRight
    int fromBottom;
    bool fromRight;
};
const std::vector<StripDecoration>& StripDecorations();

// Splits the PTZ "presets" text into combo entries: every piece followed by a
// line feed (text after the last line feed is not an entry).
std::vector<QString> PresetEntries(const QString& presets);

// Whether `name` (the short name, compared in lower case) occurs in the
// lower-case file name `fileName` as a whole word at its first occurrence:
// neither preceded nor followed by a Unicode letter or digit.
bool MatchesWholeWord(const QString& fileName, const QString& name);

// The camera list's sort: keeps the largest "pos" seen so far; an item whose
// "pos" is not larger moves back to just after the last earlier item whose
// "pos" is not larger than its own. Equal values keep their order.
template <class T, class PosOf> void InsertionSortByPos(std::vector<T>& items, PosOf posOf)
{
    if (items.empty())
        return;
    auto largest = posOf(items[0]);
    for (size_t i = 1; i < items.size(); ++i) {
        const auto pos = posOf(items[i]);
        if (pos >= largest) {
            largest = pos;
            continue;
        }
        size_t j = i;
        while (j > 0 && posOf(items[j - 1]) > pos)
            --j;
        T item = items[i];
        items.erase(items.begin() + std::ptrdiff_t(i));
        items.insert(items.begin() + std::ptrdiff_t(j), item);
    }
}

} // namespace zk::layout
