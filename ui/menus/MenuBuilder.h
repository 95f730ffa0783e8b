#pragma once
// Builds a QMenu from a menu table entry (res/menus): each command becomes an
// action whose objectName is its command id, submenus become QMenus, and the
// entry's enabled and checked states carry over.
//
// Threading: GUI thread only.

#include "res/menus/MenuTables.h"

#include <memory>

class QAction;
class QMenu;
class QWidget;

namespace zk::menus {

// The popup of `menu` (a submenu entry) with `parent` as its parent widget.
std::unique_ptr<QMenu> BuildMenu(const MenuItem& menu, QWidget* parent = nullptr);
// The command id an action carries (0 for none).
unsigned CommandOf(const QAction* action);

} // namespace zk::menus
