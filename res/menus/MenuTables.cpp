/*
 * Builds the context and tray menus as trees of MenuItem values and hands them out by resource id.
 * Small factory functions make the commands, separators and submenus, one builder per menu
 * assembles them, and LoadMenu looks the result up in a map that is filled on first use. Each
 * builder returns the same shape: an untitled submenu as the bar, holding one titled popup with
 * the entries. Find and CommandIds walk such a tree recursively from the item they are called on.
 * An id is looked up within one tree, so the same number may stand in several menus, even with
 * another text.
 */
#include "res/menus/MenuTables.h"

#include <map>

namespace zk::menus {

// Leaves `kind` at its default, so this relies on Kind::Command staying the default in the struct.
MenuItem MenuItem::Command(unsigned id, QString text, bool enabled)
{
    MenuItem item;
    item.id = id;
    item.text = std::move(text);
    item.enabled = enabled;
    return item;
}

// The id stays 0, which Find and CommandIds never see because they read ids from commands only.
MenuItem MenuItem::Separator()
{
    MenuItem item;
    item.kind = Kind::Separator;
    return item;
}

// An empty `items` is allowed and gives a popup to be filled later. The submenu gets no id of its
// own, so Find reaches the commands below it but not the submenu itself.
MenuItem MenuItem::Submenu(QString text, std::vector<MenuItem> items, bool enabled)
{
    MenuItem item;
    item.kind = Kind::Submenu;
    item.text = std::move(text);
    item.items = std::move(items);
    item.enabled = enabled;
    return item;
}

MenuItem* MenuItem::Find(unsigned wanted)
{
    // as_const selects the const overload; without it this function would call itself without end.
    // Casting the const away again is valid because the object was reached through a non-const
    // `this`.
    return const_cast<MenuItem*>(std::as_const(*this).Find(wanted));
}

// Searches depth first in menu order, so if an id occurs twice in a tree the earlier item wins.
// The pointer refers into this tree and stops being valid when the vector holding the item
// reallocates or is destroyed.
const MenuItem* MenuItem::Find(unsigned wanted) const
{
    if (kind == Kind::Command)
        return id == wanted ? this : nullptr;
    // A separator has no children, so it skips the loop and yields null like a submenu without a
    // match.
    for (const MenuItem& item : items) {
        if (const MenuItem* found = item.Find(wanted))
            return found;
    }
    return nullptr;
}

// Flattens the tree: a submenu's ids appear where the submenu stands. In the clips menu, 32823 is
// followed by 32785 and 32786 from Export, then 32803 and 32804 from Delete, then 1052. Repeated
// ids are kept.
std::vector<unsigned> MenuItem::CommandIds() const
{
    std::vector<unsigned> ids;
    if (kind == Kind::Command) {
        ids.push_back(id);
        return ids;
    }
    for (const MenuItem& item : items) {
        const std::vector<unsigned> more = item.CommandIds();
        ids.insert(ids.end(), more.begin(), more.end());
    }
    return ids;
}

namespace {

using M = MenuItem;

// Gives the texts consecutive ids by position, so inserting or reordering a text changes the ids
// of those after it.
std::vector<MenuItem> Range(unsigned first, const QStringList& texts)
{
    std::vector<MenuItem> items;
    for (qsizetype i = 0; i < texts.size(); ++i)
        items.push_back(M::Command(first + unsigned(i), texts[i]));
    return items;
}

// The number in the label starts at 0 and is also the offset from `first`: with first 58697 and
// count 16, "Brightness 0" is 58697 and "Brightness 15" is 58712.
std::vector<MenuItem> Numbered(unsigned first, int count, const QString& prefix)
{
    std::vector<MenuItem> items;
    for (int i = 0; i < count; ++i)
        items.push_back(M::Command(first + unsigned(i), prefix + QString::number(i)));
    return items;
}

MenuItem CameraMenu()
{
    // Takes ids 32868 (1:1) to 32875 (1:8). The next group starts at 32877, so 32876 belongs to
    // neither. LayoutMenu repeats both groups, and a change here has to be made there too.
    std::vector<MenuItem> layout = Range(32868,
        {QStringLiteral("1:1"), QStringLiteral("1:2"), QStringLiteral("1:3"), QStringLiteral("1:4"),
            QStringLiteral("1:5"), QStringLiteral("1:6"), QStringLiteral("1:7"),
            QStringLiteral("1:8")});
    layout.push_back(M::Separator());
    // The loop keeps the temporary vector alive until it ends, so its items can be moved out
    // instead of copied.
    for (MenuItem& item :
        Range(32877, {QStringLiteral("1-up"), QStringLiteral("2-up"), QStringLiteral("4-up")}))
        layout.push_back(std::move(item));

    // The four directions take 58686 to 58689; zoom continues at 58691, so it is added by explicit
    // id rather than through Range.
    std::vector<MenuItem> ptz = Range(58686,
        {QStringLiteral("Pan left"), QStringLiteral("Pan right"), QStringLiteral("Tilt up"),
            QStringLiteral("Tilt down")});
    ptz.push_back(M::Separator());
    ptz.push_back(M::Command(58691, QStringLiteral("Zoom in")));
    ptz.push_back(M::Command(58692, QStringLiteral("Zoom out")));
    ptz.push_back(M::Separator());
    ptz.push_back(M::Command(58720, QStringLiteral("IR LEDs On")));
    ptz.push_back(M::Command(58721, QStringLiteral("IR LEDs Off")));
    ptz.push_back(M::Submenu(QStringLiteral("Mode"),
        Range(58694,
            {QStringLiteral("Mode 50Hz"), QStringLiteral("Mode 60Hz"),
                QStringLiteral("Mode Outdoor")})));
    // The blocks lie edge to edge: 58697 + 16 = 58713, where Contrast starts, and 58713 + 7 =
    // 58720, the id of "IR LEDs On". Raising either count would make ids collide, and Find would
    // then return whichever item comes first in the menu.
    ptz.push_back(M::Submenu(
        QStringLiteral("Brightness"), Numbered(58697, 16, QStringLiteral("Brightness "))));
    ptz.push_back(
        M::Submenu(QStringLiteral("Contrast"), Numbered(58713, 7, QStringLiteral("Contrast "))));
    // The preset names are filled in when the menu opens.
    ptz.push_back(M::Submenu(QStringLiteral("Preset position"), {}));

    std::vector<MenuItem> items {
        M::Command(32774, QStringLiteral("&Camera properties...")),
        M::Command(32801, QStringLiteral("S&tats")),
        M::Command(32820, QStringLiteral("&Play live audio")),
        M::Separator(),
        M::Command(58473, QStringLiteral("&Snapshot")),
        M::Command(58500, QStringLiteral("&Video record start/stop")),
        M::Separator(),
        M::Command(32798, QStringLiteral("&Enabled")),
        M::Command(58491, QStringLiteral("&Reset camera")),
        M::Command(32795, QStringLiteral("&Delete camera")),
        M::Command(32773, QStringLiteral("&Add new camera")),
        M::Separator(),
        M::Command(32792, QStringLiteral("&Open in desktop window")),
        M::Command(1104, QStringLiteral("Keep window on top")),
        M::Command(58485, QStringLiteral("&Minimize")),
        M::Command(58486, QStringLiteral("Ma&ximize")),
        M::Command(32793, QStringLiteral("&Zoom out")),
        M::Separator(),
        M::Command(32819, QStringLiteral("&Full screen video")),
        M::Command(32828, QStringLiteral("Auto-c&ycle camera view")),
        M::Command(32830, QStringLiteral("H&ide disabled cameras")),
        M::Command(32794, QStringLiteral("Show camera &names")),
        M::Submenu(QStringLiteral("&Layout"), std::move(layout)),
        M::Separator(),
        // Enabled for a PTZ camera when the menu opens.
        M::Submenu(QStringLiteral("PTZ"), std::move(ptz), false),
        // Filled with the camera's device pages when the menu opens.
        M::Submenu(QStringLiteral("&Hardware property pages..."), {}),
    };
    // The outer submenu is the bar, so the entries sit two levels down, at items[0].items of the
    // returned item.
    return M::Submenu(QString(), {M::Submenu(QStringLiteral("Camera"), std::move(items))});
}

// The clip viewer's context menu.
MenuItem ClipViewerMenu()
{
    using M = MenuItem;
    // Here 32791 is the copy command, while ClipsMenu uses the same number for a sort order. A
    // handler therefore has to know which menu an id came from.
    std::vector<MenuItem> items {
        M::Command(32819, QStringLiteral("&Full screen video")),
        M::Command(32793, QStringLiteral("&Zoom out")),
        M::Separator(),
        M::Command(32823, QStringLiteral("&Print...")),
        M::Command(58473, QStringLiteral("&Snapshot")),
        M::Command(32802, QStringLiteral("&Trim/export...")),
        M::Command(32791, QStringLiteral("&Copy to clipboard")),
    };
    return M::Submenu(QString(), {M::Submenu(QStringLiteral("Viewer"), std::move(items))});
}

// The clips pane's context menu. The labels of Store, Protect and Archive and
// every state are set when it opens.
MenuItem ClipsMenu()
{
    std::vector<MenuItem> items {
        M::Command(32780, QStringLiteral("&View")),
        M::Command(32818, QStringLiteral("&Store")),
        M::Command(32815, QStringLiteral("&Protect")),
        M::Command(32812, QStringLiteral("&Archive")),
        M::Command(32810, QStringLiteral("&Move to another folder...")),
        M::Command(32823, QStringLiteral("P&rint...")),
        M::Submenu(QStringLiteral("&Export"),
            {M::Command(32785, QStringLiteral("&Copy to...")),
                M::Command(32786, QStringLiteral("&Move to..."))}),
        M::Submenu(QStringLiteral("&Delete"),
            {M::Command(32803, QStringLiteral("Move to &Trash")),
                M::Command(32804, QStringLiteral("&Destroy"))}),
        M::Separator(),
        M::Command(1052, QStringLiteral("&Goto folder...")),
        M::Command(32782, QStringLiteral("&View storage")),
        M::Command(32816, QStringLiteral("Protect entire folder")),
        M::Separator(),
        M::Command(58593, QStringLiteral("&Select all clips in this folder")),
        M::Separator(),
        M::Command(32799, QStringLiteral("Show clips from all cameras")),
        M::Command(32800, QStringLiteral("Only show clips from selected camera(s)")),
        M::Separator(),
        M::Command(32790, QStringLiteral("Sort by oldest first")),
        M::Command(32791, QStringLiteral("Sort by newest first")),
    };
    return M::Submenu(QString(), {M::Submenu(QStringLiteral("Clips"), std::move(items))});
}

// Offers the same layout ids as CameraMenu, but directly in the popup instead of in a nested
// Layout submenu.
MenuItem LayoutMenu()
{
    std::vector<MenuItem> items {
        M::Command(32773, QStringLiteral("&Add new camera")),
        M::Separator(),
        M::Command(32819, QStringLiteral("&Full screen video")),
        M::Command(32828, QStringLiteral("Auto-c&ycle camera view")),
        M::Command(32830, QStringLiteral("H&ide disabled cameras")),
        M::Command(32794, QStringLiteral("Show camera &names")),
        M::Separator(),
    };
    for (MenuItem& item : Range(32868,
             {QStringLiteral("1:1"), QStringLiteral("1:2"), QStringLiteral("1:3"),
                 QStringLiteral("1:4"), QStringLiteral("1:5"), QStringLiteral("1:6"),
                 QStringLiteral("1:7"), QStringLiteral("1:8")}))
        items.push_back(std::move(item));
    items.push_back(M::Separator());
    for (MenuItem& item :
        Range(32877, {QStringLiteral("1-up"), QStringLiteral("2-up"), QStringLiteral("4-up")}))
        items.push_back(std::move(item));
    return M::Submenu(QString(), {M::Submenu(QStringLiteral("&Layout"), std::move(items))});
}

MenuItem TrayMenu()
{
    // 58485 and 58486 also stand in the camera menu, there with mnemonics in their texts.
    std::vector<MenuItem> items {
        M::Command(58475, QStringLiteral("Help")),
        M::Command(58487, QStringLiteral("Pause")),
        M::Command(58474, QStringLiteral("Options")),
        M::Command(58489, QStringLiteral("Open stats window")),
        M::Separator(),
        M::Command(58484, QStringLiteral("Restore")),
        M::Command(58485, QStringLiteral("Minimize")),
        M::Command(58486, QStringLiteral("Maximize")),
        M::Separator(),
        M::Command(32832, QStringLiteral("Close Application")),
    };
    return M::Submenu(QString(), {M::Submenu(QStringLiteral("Tray"), std::move(items))});
}

// Builds all five menus together on the first call, whichever one is wanted. The language runs the
// initializer of a local static once, even when several threads arrive at the same time.
const std::map<unsigned, MenuItem>& Menus()
{
    // The ids used as keys must differ, as a map keeps a single entry per key.
    static const std::map<unsigned, MenuItem> menus {
        {kCameraMenu, CameraMenu()},
        {kClipViewerMenu, ClipViewerMenu()},
        {kClipsMenu, ClipsMenu()},
        {kLayoutMenu, LayoutMenu()},
        {kTrayMenu, TrayMenu()},
    };
    return menus;
}

} // namespace

// The result points at the shared entry itself, which the table owns: callers must not delete it,
// and it keeps its address because the map never changes after it is built.
const MenuItem* LoadMenu(unsigned id)
{
    const auto& menus = Menus();
    const auto it = menus.find(id);
    return it == menus.end() ? nullptr : &it->second;
}

} // namespace zk::menus
