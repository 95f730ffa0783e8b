#pragma once
// The clips pane's rules without a window: its layout, the caret and
// selection machine of its keys and clicks, scrolling the caret into view,
// zoom steps and the states of its context menu. CClipsPane applies them.
//
// Threading: plain functions; any thread.

#include "res/menus/MenuTables.h"

#include <QPoint>
#include <QRect>
#include <QSize>

#include <cstdint>
#include <vector>

namespace zk::clipspane {

inline constexpr int kHeaderHeight = 24;
inline constexpr int kListTop = 60; // the band ends here and the list starts
inline constexpr int kScrollBarWidth = 19;
inline constexpr int kMinItemHeight = 25;
inline constexpr int kMaxItemHeight = 100;
// The zoom-out button works while items are taller than this.
inline constexpr int kZoomOutAbove = 30;

// Commands of the pane's header, band and context menu.
enum Command : unsigned {
    kCmdView = 32780,
    kCmdViewStorage = 32782,
    kCmdExportCopy = 32785,
    kCmdExportMove = 32786,
    kCmdMail = 32787,
    kCmdSortOldest = 32790,
    kCmdSortNewest = 32791,
    kCmdAllCameras = 32799,
    kCmdSelectedCameras = 32800,
    kCmdRecycle = 32803,
    kCmdDestroy = 32804,
    kCmdMoveToFolder = 32810,
    kCmdArchive = 32812,
    kCmdProtect = 32815,
    kCmdProtectFolder = 32816,
    kCmdStore = 32818,
    kCmdPrint = 32823,
    kCmdGotoFolder = 1052,
    kCmdSelectAll = 58593,
    kCmdClose = 58492,
    kCmdRestore = 58499,
    kCmdSort = 58678,
    kCmdFolderCombo = 58675,
    kCmdZoomIn = 58452,
    kCmdZoomOut = 58451,
};

// "StampHeight" as the pane uses it: within 25 to 100 (a stored 0 would
// leave no rows at all).
int ClampItemHeight(int64_t stored);
// Zoom in: twice as tall, or 100 from 50 up. Zoom out: half, at least 25.
int ZoomIn(int itemHeight);
int ZoomOut(int itemHeight);

// Whole rows of the list area of a client `height` (0 when folded).
int Rows(int clientHeight, int itemHeight);
// The largest `topIndex` for n visible entries: the last entry is then at
// least partly shown in the last (possibly partial) row.
int TopLimit(int n, int clientHeight, int itemHeight);

// Where the pane's parts go for a client size.
struct Layout {
    bool closeShown = false, restoreShown = false, storageShown = false, sortShown = false;
    QPoint close, restore, storage, sort;
    QRect scrollBar;
    bool zoomInEnabled = false, zoomOutEnabled = false;
    int rows = 0;
    bool scrollEnabled = false; // more entries than rows
    int topIndex = 0;
    friend bool operator==(const Layout&, const Layout&) = default;
};
Layout LayOut(QSize client, bool minimized, int itemHeight, int visibleCount, int topIndex);

// The caret (focus), the selection anchor and each entry's `selected`.
struct Caret {
    int focus = -1;
    int anchor = -1;
    std::vector<bool> selected;
    friend bool operator==(const Caret&, const Caret&) = default;
};

enum class CaretKey { Up, Down, PageUp, PageDown, Home, End };
// A caret key with `rows` whole rows visible.
void MoveCaret(Caret& caret, CaretKey key, bool shift, int rows);
// Enter: the caret entry becomes the only selected one and the anchor.
void SelectCaret(Caret& caret);

enum class Button { Left, Right };
// A click on entry `hit` (-1: outside every entry).
void Click(Caret& caret, int hit, Button button, bool shift, bool ctrl);

// The top entry that shows the caret with a row of context above and below
// it; `listHeight` is the list area's height.
int ScrollCaretIntoView(int topIndex, int focus, int itemHeight, int listHeight);

// What the context menu's states depend on.
struct MenuFacts {
    int selectedCount = 0; // selected entries that are not hidden
    bool snapshotSelected = false;
    bool hasReference = false; // the first selected entry in display order
    uint32_t referenceAttributes = 0;
    bool showStorage = false;
    bool folderReadOnly = false;
    int sortOrder = 1;
    int cameraFilter = 0;
};
// Sets the labels, enables and checks of menu 152's popup from the facts.
void ApplyMenuFacts(menus::MenuItem& popup, const MenuFacts& facts);

} // namespace zk::clipspane
