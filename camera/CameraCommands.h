#pragma once
// The rules behind the camera window's commands and input, without state:
// the reorder of a drop, the fit of a desktop window into the work area, what
// a confirmed camera sheet asks of the camera and what a double-click does.
// CCameraWnd (camera/CameraCommands.cpp) and its window half carry them out.

#include <QRect>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zk::camcmd {

// Reorders `list` for `dragged` dropped on `target`: with `swap` the two
// trade places, otherwise `dragged` leaves its place and is inserted at the
// target's index. False (nothing changed) when either is not listed or they
// are the same.
template <typename T>
bool DropReorder(std::vector<T>& list, const T& dragged, const T& target, bool swap)
{
    const auto from = std::find(list.begin(), list.end(), dragged);
    const auto to = std::find(list.begin(), list.end(), target);
    if (from == list.end() || to == list.end() || from == to)
        return false;
    const auto i = from - list.begin();
    const auto j = to - list.begin();
    if (swap) {
        std::iter_swap(from, to);
        return true;
    }
    T moved = *from;
    list.erase(list.begin() + i);
    list.insert(list.begin() + j, moved);
    return true;
}

// WindowMetrics as stored: "Left"/"Top" are signed, sizes unsigned.
struct StoredRect {
    int32_t left = 0;
    int32_t top = 0;
    uint32_t width = 320;
    uint32_t height = 240;
};

// The desktop window's rectangle inside `work`: the left edge limited to
// work left .. work right - width, the top likewise, then the sizes cut to
// the work area's (computed in 64 bits, so no stored value overflows).
QRect FitDesktopRect(const StoredRect& stored, const QRect& work);

// What a camera sheet's result asks of the camera.
struct SheetInputs {
    int result = 0; // kSheetIdOk, kSheetImported or another
    QString oldName;
    QString newName;
    QString oldShortName;
    QString newShortName;
    bool console = false;
    bool started = false;
};
struct SheetActions {
    bool deleteCamera = false; // timer 665
    bool renameFolder = false; // data folder from the old to the new short name
    bool renameCamera = false; // pending name and timer 778
    QString pendingName; // the new name with each "\" as "/"
    bool postReset = false; // "reset:<name>" to the owner
    bool localRestart = false; // restart steps 776 here
    bool clearDisplayError = false;
};
SheetActions SheetResultActions(const SheetInputs& in);

// What a double-click (or the status window's call) does.
enum class DoubleClick {
    None,
    LeaveFullScreen, // command 32819 to the layout
    ShowAloneHere, // value 0: the desktop window at the current place, wanted camera set
    ShowAloneSaved, // value 1: at the saved place
    ReturnToLayout, // shown alone: back, wanted camera reset when it is this one
    ToggleMaximise, // 58486
    DesktopWindow, // 32792
    Properties, // 32774
};
// DoDoubleClickAction's choice for Options "doubleclick".
DoubleClick DoubleClickChoice(uint32_t value, bool desktopWindow, bool shownAlone);
// OnLButtonDblClk's: full screen is left first; outside the video only a
// desktop window with value 0 or 1 acts.
DoubleClick DoubleClickAt(
    uint32_t value, bool insideVideo, bool desktopWindow, bool shownAlone, bool fullScreen);

} // namespace zk::camcmd
