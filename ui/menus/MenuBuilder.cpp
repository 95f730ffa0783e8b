/*
 * Turns a tree of menu entries into nested Qt menus by recursion, storing each command's id as
 * decimal text in the action's object name. The lookup from a triggered action reads that text
 * back, so renaming an action loses its id.
 */
#include "ui/menus/MenuBuilder.h"

#include <QAction>
#include <QMenu>

namespace zk::menus {

namespace {

void AddItems(QMenu& menu, const MenuItem& entry)
{
    for (const MenuItem& item : entry.items) {
        switch (item.kind) {
        case MenuItem::Kind::Separator:
            menu.addSeparator();
            break;
        case MenuItem::Kind::Submenu: {
            // The parent menu owns the submenu.
            QMenu* sub = menu.addMenu(item.text);
            sub->setEnabled(item.enabled);
            AddItems(*sub, item);
            break;
        }
        case MenuItem::Kind::Command: {
            QAction* action = menu.addAction(item.text);
            action->setObjectName(QString::number(item.id));
            action->setEnabled(item.enabled);
            if (!item.tip.isEmpty()) {
                action->setStatusTip(item.tip);
                action->setToolTip(item.tip);
                // QMenu hides action tooltips by default.
                menu.setToolTipsVisible(true);
            }
            if (item.checked) {
                // Must come first: QAction ignores setChecked while it is not checkable.
                action->setCheckable(true);
                action->setChecked(true);
            }
            break;
        }
        }
    }
}

} // namespace

std::unique_ptr<QMenu> BuildMenu(const MenuItem& menu, QWidget* parent)
{
    auto built = std::make_unique<QMenu>(menu.text, parent);
    built->setEnabled(menu.enabled);
    AddItems(*built, menu);
    return built;
}

unsigned CommandOf(const QAction* action)
{
    // toUInt yields 0 for an empty or non-numeric name, as on separators.
    return action ? action->objectName().toUInt() : 0;
}

} // namespace zk::menus
