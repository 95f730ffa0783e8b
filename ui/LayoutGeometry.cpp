/*
 * Turns the window size, camera flags and layout settings into rectangles without touching a
 * window. PlanLayout cuts the header and PTZ strip off the client area, then takes one of three
 * routes: one camera in full screen, one camera while the clip viewer is shown, or the grid. The
 * grid route hands the mean aspect ratio to ComputeGrid, which settles the big block, lets
 * SearchGrid choose the column count and lays the tiles out in camera order. Fixed tables for the
 * PTZ strip and a whole-word file name test complete it.
 */
#include "ui/LayoutGeometry.h"

#include "sources/PtzProtocol.h"

#include <algorithm>

namespace zk::layout {

namespace {

// The grid search of one pass: the column count with the largest tile of the
// given aspect ratio, among at least minC columns and minR rows.
// False when no column count from minC to 14 gives minR rows (a factor
// beyond the column limit).
bool SearchGrid(Grid& grid, const QRect& area, int n, int cells, double aspect)
{
    const double w = area.width();
    const double h = area.height();
    double best = 0;
    grid.columns = 1;
    grid.rows = 1;
    if (n >= 2) {
        for (int c = grid.minColumns; c <= kMaxColumns; ++c) {
            const int r = (cells + c - 1) / c;
            double tw = w / c;
            double th = h / r;
            // The cell is shrunk to the aspect ratio so that picture areas are compared. For 4
            // cells in 1200 x 800 at 4:3, 2 columns give 533 x 400 and 3 columns give 400 x 300,
            // so 2 columns win.
            if (tw / th > aspect)
                tw = th * aspect;
            else
                th = tw / aspect;
            if (tw * th > best && r >= grid.minRows) {
                best = tw * th;
                grid.columns = c;
                grid.rows = r;
            }
        }
    }
    // The tile takes the whole cell, not the shrunk size used for ranking.
    grid.tileWidth = w / grid.columns;
    grid.tileHeight = h / grid.rows;
    return n < 2 || best > 0;
}

// A 1 x 1 block of one cell makes the first camera an ordinary tile, so ComputeGrid needs no
// separate path for a plain grid.
void NoBigBlock(Grid& grid)
{
    grid.bigAcross = grid.bigDown = grid.minColumns = grid.minRows = 1;
}

} // namespace

double DisplayAspect(QSize display)
{
    if (display.width() <= 0 || display.height() <= 0)
        return kDefaultAspect;
    return double(display.width()) / double(display.height());
}

Grid ComputeGrid(const QRect& area, int n, double aspect, uint32_t factor, uint32_t nup)
{
    Grid grid;
    if (n < 1)
        return grid;
    // Capping before the conversion keeps the row and cell products below well inside the range of
    // int.
    const int f = int(std::min<uint32_t>(factor, 1000)) + 1;
    grid.bigAcross = nup == 2 ? 2 : 1;
    grid.bigDown = nup == 1 || nup == 2 ? 2 : 1;
    grid.minColumns = f;
    grid.minRows = (f * grid.bigDown) / grid.bigAcross;
    // The block counts with all the cells it covers, less the cameras it holds. With f = 2, nup 0
    // and 6 cameras that is 4 - 1 + 6 = 9 cells, enough for a 3 x 3 grid.
    int cells = grid.minRows * grid.minColumns - grid.bigAcross * grid.bigDown + n;
    // The block is dropped when it would hold all the cameras or when its tiles would be no larger
    // than one cell.
    if (n <= grid.bigAcross * grid.bigDown || f <= grid.bigAcross || grid.minRows <= grid.bigDown) {
        NoBigBlock(grid);
        cells = n;
    }
    // A block that fits no grid, or squeezes tiles under 48 pixels either way, is given up. The
    // second result is not tested, so the plain grid may still have smaller tiles.
    const bool found = SearchGrid(grid, area, n, cells, aspect);
    if (!found || grid.tileWidth < kMinTile || grid.tileHeight < kMinTile) {
        NoBigBlock(grid);
        SearchGrid(grid, area, n, n, aspect);
    }

    const double tw = grid.tileWidth;
    const double th = grid.tileHeight;
    const int big = grid.bigAcross * grid.bigDown;
    int c = 0;
    for (int k = 0; k < n; ++k) {
        if (k < big) {
            const int column = k % grid.bigAcross;
            const int row = k / grid.bigAcross;
            grid.tiles.emplace_back(
                area.left() + int(tw * grid.minColumns * column / grid.bigAcross),
                area.top() + int(th * grid.minRows * row / grid.bigDown),
                int(grid.minColumns * tw / grid.bigAcross), int(grid.minRows * th / grid.bigDown));
            continue;
        }
        // Steps over the cells under the block at the top left. In a 3 x 3 grid with a 2 x 2 block
        // the small tiles land in cells 2, 5, 6, 7 and 8; without a block only cell 0 is skipped,
        // which the first camera already has.
        while ((c % grid.columns) < grid.minColumns && (c / grid.columns) < grid.minRows)
            ++c;
        const int column = c % grid.columns;
        const int row = c / grid.columns;
        grid.tiles.emplace_back(
            area.left() + int(tw * column), area.top() + int(th * row), int(tw), int(th));
        ++c;
    }
    return grid;
}

LayoutPlan PlanLayout(const LayoutInput& in)
{
    LayoutPlan plan;
    const int cx = in.client.width();
    const int cy = in.client.height();
    plan.cameras.resize(in.cameras.size());
    if (cx < kMinLayoutWidth)
        return plan;
    plan.applied = true;
    plan.area = QRect(0, 0, cx, cy);
    if (!in.fullScreen)
        plan.area.setTop(kHeaderHeight);

    // Who takes part, their count and mean aspect ratio.
    std::vector<bool> takesPart(in.cameras.size(), false);
    int n = 0;
    double aspectSum = 0;
    for (size_t i = 0; i < in.cameras.size(); ++i) {
        const LayoutCamera& camera = in.cameras[i];
        // This test decides both n and takesPart, and the grid route relies on that: it gets one
        // tile per camera counted here.
        if (camera.desktopWindow || (in.hideDisabled && !camera.enabled))
            continue;
        takesPart[i] = true;
        ++n;
        aspectSum += DisplayAspect(camera.display);
        if (camera.ptz && cy > kPtzMinHeight && !in.fullScreen && !in.vanilla)
            plan.ptzShown = true;
    }
    if (plan.ptzShown)
        plan.area.setBottom(plan.area.bottom() - kPtzStripHeight);
    // QRect::bottom is the last row inside the area, hence the + 1: with cy = 600 the area ends at
    // 527 and the strip starts at 528.
    plan.ptzTop = plan.area.bottom() + 1;

    const LayoutCamera* selected = in.selected >= 0 && size_t(in.selected) < in.cameras.size()
        ? &in.cameras[size_t(in.selected)]
        : nullptr;
    if (!in.cameras.empty()) {
        if (in.fullScreen && in.liveCycle && selected && selected->running
            && !selected->desktopWindow) {
            for (size_t i = 0; i < in.cameras.size(); ++i) {
                if (in.cameras[i].desktopWindow)
                    continue;
                CameraPlacement& place = plan.cameras[i];
                if (int(i) == in.selected) {
                    place.action = CameraPlacement::Action::Place;
                    place.rect = plan.area;
                    place.shownAlone = false;
                } else {
                    place.action = CameraPlacement::Action::Hide;
                    place.shownAlone = false;
                }
            }
            plan.wantedCamera = selected->slotIndex;
        } else if (!in.fullScreen && in.viewerShown) {
            plan.area.setTop(plan.area.top() + kViewerTopMargin);
            // Without a usable selection the first camera outside a desktop window is shown. If
            // there is none, this stays -1 and no camera is placed.
            int alone = -1;
            if (selected && !selected->desktopWindow)
                alone = in.selected;
            for (size_t i = 0; alone < 0 && i < in.cameras.size(); ++i) {
                if (!in.cameras[i].desktopWindow)
                    alone = int(i);
            }
            for (size_t i = 0; i < in.cameras.size(); ++i) {
                if (in.cameras[i].desktopWindow)
                    continue;
                CameraPlacement& place = plan.cameras[i];
                if (int(i) == alone) {
                    place.action = CameraPlacement::Action::Place;
                    place.rect = plan.area;
                    place.shownAlone = true;
                } else {
                    place.action = CameraPlacement::Action::Hide;
                    place.shownAlone = false;
                }
            }
        } else {
            const double aspect = n > 0 ? aspectSum / n : kDefaultAspect;
            const Grid grid = ComputeGrid(plan.area, n, aspect, in.factor, in.nup);
            size_t k = 0;
            for (size_t i = 0; i < in.cameras.size(); ++i) {
                if (in.cameras[i].desktopWindow)
                    continue;
                CameraPlacement& place = plan.cameras[i];
                place.shownAlone = false;
                if (!takesPart[i]) {
                    place.action = CameraPlacement::Action::Hide;
                    continue;
                }
                place.action = CameraPlacement::Action::Place;
                // k moves on only for cameras that take part, so it stays below n, the number of
                // tiles. With n = 0 there are no tiles and this line is not reached.
                place.rect = grid.tiles[k++];
            }
        }
    }

    plan.headerButton = QPoint(
        cx - kHeaderButtonRight - (in.panesMinimised ? kHeaderButtonFolded : 0), kHeaderButtonTop);
    plan.headerButtonShown = !in.fullScreen;
    return plan;
}

const std::vector<PtzControlPlace>& PtzControlPlaces()
{
    // Built on the first call and kept until exit, so the returned reference stays valid.
    static const std::vector<PtzControlPlace> places = {
        {58802, 243, true, 20, 1, false}, // tilt up
        {58690, 245, false, 18, 14, false}, // direct pan/tilt
        {58800, 247, true, 3, 17, false}, // pan left
        {58801, 248, true, 63, 17, false}, // pan right
        {58803, 246, true, 20, 57, false}, // tilt down
        {58805, 271, true, 105, 3, false}, // zoom in
        {58693, 249, false, 105, 15, false}, // direct zoom
        {58806, 270, true, 105, 59, false}, // zoom out
        {kPresetComboId, 0, false, 158, 30, false},
        {kFactorSliderId, 0, false, 110, 12, true},
    };
    return places;
}

const std::vector<StripDecoration>& StripDecorations()
{
    static const std::vector<StripDecoration> decorations = {
        {273, 88, 62, false},
        {272, 157, 56, false},
        {326, 150, 64, true},
    };
    return decorations;
}

std::vector<QString> PresetEntries(const QString& presets)
{
    return PtzPresetEntries(presets);
}

namespace {

// Whether the code point ending just before `at` (or starting at `at`) is a
// letter or digit; surrogate pairs count as one character.
bool LetterOrDigitBefore(const QString& text, qsizetype at)
{
    if (at <= 0)
        return false;
    const QChar low = text.at(at - 1);
    // Half of a surrogate pair is no letter by itself, so without joining the two a letter beyond
    // the 16-bit range would pass as a word boundary.
    if (low.isLowSurrogate() && at >= 2 && text.at(at - 2).isHighSurrogate())
        return QChar::isLetterOrNumber(QChar::surrogateToUcs4(text.at(at - 2), low));
    return low.isLetterOrNumber();
}

bool LetterOrDigitAt(const QString& text, qsizetype at)
{
    if (at >= text.size())
        return false;
    const QChar high = text.at(at);
    if (high.isHighSurrogate() && at + 1 < text.size() && text.at(at + 1).isLowSurrogate())
        return QChar::isLetterOrNumber(QChar::surrogateToUcs4(high, text.at(at + 1)));
    return high.isLetterOrNumber();
}

} // namespace

bool MatchesWholeWord(const QString& fileName, const QString& name)
{
    const QString word = name.toLower();
    if (word.isEmpty())
        return false;
    const qsizetype at = fileName.indexOf(word);
    if (at < 0)
        return false;
    // Only the first occurrence is tested. "cam1" matches "cam1_2.avi", since an underscore is no
    // letter or digit, but not "cam12.avi". Only the name is lowered here, so the file name must
    // arrive in lower case.
    return !LetterOrDigitBefore(fileName, at) && !LetterOrDigitAt(fileName, at + word.size());
}

} // namespace zk::layout
