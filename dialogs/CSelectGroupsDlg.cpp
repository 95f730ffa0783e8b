/*
 * Offers camera group names in a sorted list and turns the selection into one text with semicolons
 * round the names. LayoutGroupNames copies the names out under the layout's semaphore before the
 * dialog is built, so the lock is not held while the user chooses. The group text comes in through
 * the constructor, selects the matching rows and leaves through Groups.
 */
#include "dialogs/CSelectGroupsDlg.h"

#include "app/MainFrameAccess.h"
#include "app/NeighbourServices.h"
#include "dialogs/CameraPage.h"
#include "platform/sync/Sync.h"

#include <QDialogButtonBox>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

using zk::pages::Named;

QStringList GroupNamesOf(ILayoutWnd& layout, uint32_t waitMs)
{
    QStringList names;
    zk::SemaphoreGuard guard(layout.CameraListSemaphore(), waitMs);
    if (!guard)
        return names;
    const std::vector<CCameraGroup*>& groups = layout.GroupList();
    // Starting at 1, an empty list and a list with group 0 alone both give no names.
    for (size_t i = 1; i < groups.size(); ++i)
        names << groups[i]->name;
    return names;
}

QStringList LayoutGroupNames()
{
    IMainFrame* frame = GetMainFrame();
    return frame ? GroupNamesOf(frame->Layout(), 1000) : QStringList();
}

CSelectGroupsDlg::CSelectGroupsDlg(const QString& groups, const QStringList& names, QWidget* parent)
    : QDialog(parent)
    , m_groups(groups.toLower())
{
    setObjectName(QStringLiteral("CSelectGroupsDlg"));
    setWindowTitle(QStringLiteral("Select camera groups"));
    m_list = Named(new QListWidget(this), kListId);
    m_list->setSelectionMode(QAbstractItemView::MultiSelection);
    m_list->setSortingEnabled(true);
    for (const QString& name : names)
        m_list->addItem(name);
    for (int row = 0; row < m_list->count(); ++row) {
        QListWidgetItem* item = m_list->item(row);
        // The semicolons on both sides make this a whole-name match: ";gate;" is not found in
        // ";gate 2;". Both texts are in lower case, so case does not matter.
        const QString mark = u';' + item->text().toLower() + u';';
        item->setSelected(m_groups.contains(mark));
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("1"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("2"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_list);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Connected after the rows have been selected; earlier, each setSelected would rebuild
    // m_groups and spoil the text the loop is still searching.
    connect(m_list, &QListWidget::itemSelectionChanged, this, [this] { OnSelectionChanged(); });
}

void CSelectGroupsDlg::OnSelectionChanged()
{
    m_groups.clear();
    // With Attic and Yard selected the text becomes ";Yard;Attic;". Names are written in their
    // listed case, and input names missing from the list drop out.
    for (int row = m_list->count() - 1; row >= 0; --row) {
        QListWidgetItem* item = m_list->item(row);
        if (!item->isSelected())
            continue;
        if (m_groups.isEmpty())
            m_groups = QStringLiteral(";");
        m_groups += item->text() + u';';
    }
}

std::optional<QString> CSelectGroupsDlg::Run(QWidget* parent, const QString& groups)
{
    CSelectGroupsDlg dialog(groups, LayoutGroupNames(), parent);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.Groups();
}
