#pragma once
// The program's menu resources by id: each menu is a bar of popups, each item
// a command (text and id), a separator or a submenu, and an item may start
// disabled. ui/menus builds a QMenu from an entry; code that changes a menu
// before it shows (texts, states, inserted items) works on a copy of the
// entry.
//
// Threading: the tables are built once on first use and read-only after.

#include <QString>
#include <QStringList>

#include <vector>

namespace zk::menus {

struct MenuItem {
    enum class Kind { Command, Separator, Submenu };
    Kind kind = Kind::Command;
    unsigned id = 0; // commands only
    QString text;
    bool enabled = true;
    bool checked = false;
    QString tip; // commands only: the status and tool tip, such as why one is grey
    std::vector<MenuItem> items; // submenus only

    static MenuItem Command(unsigned id, QString text, bool enabled = true);
    static MenuItem Separator();
    static MenuItem Submenu(QString text, std::vector<MenuItem> items, bool enabled = true);

    // The first command item with `id` in this item's tree, or none.
    MenuItem* Find(unsigned id);
    const MenuItem* Find(unsigned id) const;
    // Every command id of the tree in menu order.
    std::vector<unsigned> CommandIds() const;
};

// The menu resource `id` (a bar of popups), or none when there is no such
// menu.
const MenuItem* LoadMenu(unsigned id);

// The camera window's context menu.
inline constexpr unsigned kCameraMenu = 151;
// The clip viewer's context menu.
inline constexpr unsigned kClipViewerMenu = 154;
// The clips pane's context menu.
inline constexpr unsigned kClipsMenu = 152;
// The live layout's context menu.
inline constexpr unsigned kLayoutMenu = 155;
// The main window's tray icon menu.
inline constexpr unsigned kTrayMenu = 153;

} // namespace zk::menus
