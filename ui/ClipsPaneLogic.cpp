/*
 * Does the arithmetic of the clips list on plain values, without a widget or a lock: row counts,
 * control positions, caret and selection moves, and the state of the context menu. MoveCaret,
 * SelectCaret and Click change a Caret in place, so the caller copies the state in and back out.
 * Rows rounds down and decides whether scrolling is needed, while TopLimit rounds up and bounds
 * the first shown entry; LayOut combines the two.
 */
#include "ui/ClipsPaneLogic.h"

#include "res/strings/StringTable.h"

#include <algorithm>

namespace zk::clipspane {

int ClampItemHeight(int64_t stored)
{
    // Clamped in 64 bits before the cast, so a huge stored value cannot wrap into the range.
    return int(std::clamp<int64_t>(stored, kMinItemHeight, kMaxItemHeight));
}

int ZoomIn(int itemHeight)
{
    const int doubled = 2 * itemHeight;
    // 25 becomes 50 and 50 becomes the maximum; 49 gives 98, which is below the limit and is kept.
    return doubled >= 99 ? kMaxItemHeight : doubled;
}

int ZoomOut(int itemHeight)
{
    return std::max(kMinItemHeight, itemHeight / 2);
}

int Rows(int clientHeight, int itemHeight)
{
    // Counts whole rows only. With the list at y = 60, a height of 500 and 100-pixel rows give 440
    // / 100 = 4. The inner max avoids a division by zero.
    return std::max(0, clientHeight - kListTop) / std::max(1, itemHeight);
}

int TopLimit(int n, int clientHeight, int itemHeight)
{
    const int area = std::max(0, clientHeight - kListTop);
    const int h = std::max(1, itemHeight);
    // Rounds up, so a partly visible row counts: 440 pixels of 100-pixel rows show 5, and 10
    // entries give a limit of 5. At least one row is assumed, which keeps the limit below n for
    // any filled list.
    const int shown = std::max(1, (area + h - 1) / h);
    return std::max(0, n - shown);
}

Layout LayOut(QSize client, bool minimized, int itemHeight, int visibleCount, int topIndex)
{
    Layout out;
    const int w = client.width();
    if (minimized) {
        out.restoreShown = true;
        out.restore = QPoint(w - 22, 4);
    } else {
        out.closeShown = out.storageShown = out.sortShown = true;
        out.close = QPoint(w - 22, 4);
        out.storage = QPoint(w - 39, 33);
        out.sort = QPoint(w - 22, 33);
    }
    out.scrollBar = QRect(
        w - kScrollBarWidth, kListTop, kScrollBarWidth, std::max(0, client.height() - kListTop));
    out.zoomInEnabled = itemHeight < kMaxItemHeight;
    out.zoomOutEnabled = itemHeight > kZoomOutAbove;
    out.rows = Rows(client.height(), itemHeight);
    // Only a list with more entries than whole rows scrolls. Otherwise scrollEnabled and topIndex
    // keep the defaults of Layout.
    if (out.rows < visibleCount) {
        out.scrollEnabled = true;
        out.topIndex = std::clamp(topIndex, 0, TopLimit(visibleCount, client.height(), itemHeight));
    }
    return out;
}

namespace {

void SelectRange(Caret& caret)
{
    std::fill(caret.selected.begin(), caret.selected.end(), false);
    // An anchor of -1 counts as the first entry, so anchor -1 and focus 3 select entries 0 to 3.
    const int from = std::max(0, std::min(caret.anchor, caret.focus));
    const int to = std::max(caret.anchor, caret.focus);
    for (int i = from; i <= to && i < int(caret.selected.size()); ++i)
        caret.selected[size_t(i)] = true;
}

} // namespace

void MoveCaret(Caret& caret, CaretKey key, bool shift, int rows)
{
    const int last = int(caret.selected.size()) - 1;
    if (last < 0)
        return;
    // A focus of -1 is a valid start: Up and Down both lead to entry 0. Upward moves are bounded
    // only at 0 and downward ones only at last, so the focus must not lie beyond the list on
    // entry.
    int& f = caret.focus;
    switch (key) {
    case CaretKey::Up:
        f = std::max(f - 1, 0);
        break;
    case CaretKey::Down:
        f = std::min(f + 1, last);
        break;
    case CaretKey::PageUp:
        f = std::max(f - rows, 0);
        break;
    case CaretKey::PageDown:
        f = std::min(f + rows, last);
        break;
    case CaretKey::Home:
        f = 0;
        break;
    case CaretKey::End:
        f = last;
        break;
    }
    if (shift) {
        SelectRange(caret);
    } else {
        std::fill(caret.selected.begin(), caret.selected.end(), false);
        caret.selected[size_t(f)] = true;
        caret.anchor = f;
    }
}

void SelectCaret(Caret& caret)
{
    if (caret.focus < 0 || caret.focus >= int(caret.selected.size()))
        return;
    std::fill(caret.selected.begin(), caret.selected.end(), false);
    caret.selected[size_t(caret.focus)] = true;
    caret.anchor = caret.focus;
}

void Click(Caret& caret, int hit, Button button, bool shift, bool ctrl)
{
    // A click beside the entries clears the focus and the selection but leaves the anchor.
    if (hit < 0 || hit >= int(caret.selected.size())) {
        caret.focus = -1;
        std::fill(caret.selected.begin(), caret.selected.end(), false);
        return;
    }
    caret.focus = hit;
    if (button == Button::Right) {
        // A right click on a selected entry keeps the whole selection, so the context menu applies
        // to all of it.
        if (!caret.selected[size_t(hit)]) {
            std::fill(caret.selected.begin(), caret.selected.end(), false);
            caret.selected[size_t(hit)] = true;
        }
    } else if (shift) {
        SelectRange(caret);
    } else {
        if (!ctrl)
            std::fill(caret.selected.begin(), caret.selected.end(), false);
        // Without ctrl the flags were just cleared, so this selects the entry; with ctrl it
        // toggles only this one.
        caret.selected[size_t(hit)] = !caret.selected[size_t(hit)];
    }
    caret.anchor = caret.focus;
}

int ScrollCaretIntoView(int topIndex, int focus, int itemHeight, int listHeight)
{
    if (focus < 0)
        return topIndex;
    int top = topIndex;
    if (focus - top < 1)
        top = focus - 1;
    // Keeps one more row free below the caret. With 100-pixel rows, a 400-pixel list, top 0 and
    // focus 5, top rises to 3 and the caret sits at offset 200. The top < focus test ends the loop
    // in a list too low for two rows.
    while ((focus - top) * itemHeight > listHeight - 2 * itemHeight && top < focus)
        ++top;
    return top;
}

void ApplyMenuFacts(menus::MenuItem& popup, const MenuFacts& facts)
{
    // An id that the popup lacks gives null and is passed over.
    const auto item = [&popup](unsigned id) { return popup.Find(id); };
    const auto label = [&](unsigned id, unsigned off, unsigned on, bool which) {
        if (menus::MenuItem* entry = item(id))
            entry->text = LoadString(which ? on : off);
    };
    // Without a reference clip both flags are false, so the labels take their "off" texts.
    const bool readOnly = facts.hasReference && (facts.referenceAttributes & 0x1);
    const bool archive = facts.hasReference && (facts.referenceAttributes & 0x20);
    label(kCmdStore, 58596, 58597, facts.showStorage);
    label(kCmdProtect, 58681, 58682, readOnly);
    label(kCmdArchive, 58684, 58685, archive);

    const auto enable = [&](unsigned id, bool on) {
        if (menus::MenuItem* entry = item(id))
            entry->enabled = on;
    };
    const int n = facts.selectedCount;
    enable(kCmdView, n == 1);
    // Follows the snapshots rather than the count, as PrintSnapshots ignores other clips.
    enable(kCmdPrint, facts.snapshotSelected);
    for (unsigned id : {kCmdStore, kCmdMoveToFolder, kCmdProtect, kCmdArchive, kCmdMail,
             kCmdExportCopy, kCmdExportMove, kCmdRecycle, kCmdDestroy})
        enable(id, n >= 1);

    const auto check = [&](unsigned id, bool on) {
        if (menus::MenuItem* entry = item(id))
            entry->checked = on;
    };
    check(kCmdViewStorage, facts.showStorage);
    check(kCmdProtectFolder, facts.folderReadOnly);
    check(kCmdSortOldest, facts.sortOrder == 0);
    check(kCmdSortNewest, facts.sortOrder == 1);
    check(kCmdAllCameras, facts.cameraFilter == 0);
    check(kCmdSelectedCameras, facts.cameraFilter == 1);
}

} // namespace zk::clipspane
