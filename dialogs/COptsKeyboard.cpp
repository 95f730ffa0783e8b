/*
 * Edits the shortcuts held in m_table, with the tree widget as a view that is rebuilt after each
 * change. Each row carries its record's index in the table, and editing and removal work through
 * that index, so FillList must run whenever the table changes. Buttons, double click, keys and
 * right click all end in OnAdd, OnEdit or OnRemove, which set m_bChanged once the table has
 * changed. OnOK does nothing while that flag is false; otherwise it packs the table for the
 * registry and hands it to the main window.
 */
#include "dialogs/COptsKeyboard.h"

#include "app/MainFrameAccess.h"
#include "app/RegistryHelpers.h"
#include "dialogs/CAccelEntryDlg.h"
#include "dialogs/COptsEntryList.h"
#include "dialogs/CameraPage.h"
#include "res/binary/BinaryResources.h"
#include "ui/MainFrame.h"
#include "ui/accel/AccelKeys.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QTreeWidget>

using zk::pages::Named;

namespace {

const QString kAccelKey = QStringLiteral("AccelMap");
const QString kDefaultValue = QStringLiteral("Default");

// No value means cancelled; OnAdd and OnEdit then leave the table and m_bChanged alone.
std::optional<zk::AccelRecord> RunEntryDialog(QWidget* parent, const zk::AccelRecord& entry)
{
    CAccelEntryDlg dialog(entry, parent);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.Entry();
}

void ApplyTableToMainFrame(const std::vector<zk::AccelRecord>& table)
{
    if (auto* frame = dynamic_cast<CMainFrame*>(GetMainFrame()))
        frame->SetAccelerators(table);
}

} // namespace

// Empty arguments fall back to the real dialog and the running main window, so m_editor and
// m_apply can be called without a test.
COptsKeyboard::COptsKeyboard(EntryEditor editor, TableApplier apply)
    : CAppPropertyPage(
        kDialogId, QStringLiteral("Keyboard shortcuts"), QStringLiteral("::/Options.htm#KEYBOARD"))
    , m_editor(editor ? std::move(editor) : EntryEditor(RunEntryDialog))
    , m_apply(apply ? std::move(apply) : TableApplier(ApplyTableToMainFrame))
{
    setObjectName(QStringLiteral("COptsKeyboard"));
}

void COptsKeyboard::CreateControls()
{
    m_list = Named(new QTreeWidget(this), kListId);
    m_list->setColumnCount(2);
    m_list->setHeaderLabels({QStringLiteral("Function"), QStringLiteral("Keyboard shortcut")});
    m_list->setColumnWidth(0, 200);
    m_list->setColumnWidth(1, 150);
    m_list->setMinimumSize(380, 220);
    m_list->setRootIsDecorated(false);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Both objects need the filter: key presses arrive at the list itself, mouse events at its
    // viewport.
    m_list->installEventFilter(this);
    m_list->viewport()->installEventFilter(this);
    const ListButtons buttons = AddListButtons(this, m_list, kAddId, kEditId, kRemoveId);
    m_add = buttons.add;
    m_edit = buttons.edit;
    m_remove = buttons.remove;
    connect(m_add, &QPushButton::clicked, this, [this] { OnAdd(); });
    connect(m_edit, &QPushButton::clicked, this, [this] { OnEdit(); });
    connect(m_remove, &QPushButton::clicked, this, [this] { OnRemove(); });
    connect(m_list, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateButtons(); });
    // With several rows selected Edit is disabled, and a double click then does nothing.
    connect(m_list, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (m_edit->isEnabled())
            OnEdit();
    });
}

bool COptsKeyboard::OnInitDialog()
{
    // A missing table and a stored one without records are treated alike: both load the default
    // resource. m_bChanged stays false, so OK on an untouched page does not store the defaults.
    m_table = zk::ReadStoredAccelTable(kRegistryRoot).value_or(std::vector<zk::AccelRecord> {});
    if (m_table.empty())
        m_table = zk::ParseAccelTable(zk::LoadBinaryResource(zk::kDefaultAccelResource));
    const bool ok = CAppPropertyPage::OnInitDialog();
    FillList();
    return ok;
}

void COptsKeyboard::FillList()
{
    // Clearing drops the selection, so a caller that wants a row selected calls SelectRecord
    // afterwards.
    m_list->clear();
    for (size_t i = 0; i < m_table.size(); ++i) {
        const zk::AccelRecord& record = m_table[i];
        auto* item = new QTreeWidgetItem(m_list);
        item->setText(0, zk::GetCommandShortName(record.command));
        item->setText(1, zk::FormatAccelKey(record));
        item->setData(0, Qt::UserRole, int(i));
    }
    UpdateButtons();
}

// Compares the index stored in the row, not the row number; an index that no row carries leaves
// the selection as it is.
void COptsKeyboard::SelectRecord(int index)
{
    for (int row = 0; row < m_list->topLevelItemCount(); ++row) {
        QTreeWidgetItem* item = m_list->topLevelItem(row);
        if (item->data(0, Qt::UserRole).toInt() == index) {
            m_list->setCurrentItem(item);
            m_list->scrollToItem(item);
            return;
        }
    }
}

std::vector<int> COptsKeyboard::SelectedRecords() const
{
    std::vector<int> indexes;
    for (int row = 0; row < m_list->topLevelItemCount(); ++row) {
        QTreeWidgetItem* item = m_list->topLevelItem(row);
        if (item->isSelected())
            indexes.push_back(item->data(0, Qt::UserRole).toInt());
    }
    return indexes;
}

// This keeps the table's size limit: at 99 records Add is still enabled, at 100 it is not. OnAdd
// and the Insert key both go by the button's state.
void COptsKeyboard::UpdateButtons()
{
    const size_t selected = SelectedRecords().size();
    m_add->setEnabled(m_table.size() < size_t(zk::kAccelMaxRecords));
    m_edit->setEnabled(selected == 1);
    m_remove->setEnabled(selected >= 1);
}

// The button's state is tested again because callers other than the button can get here. The
// editor starts from a default record.
void COptsKeyboard::OnAdd()
{
    if (!m_add->isEnabled())
        return;
    const std::optional<zk::AccelRecord> entry = m_editor(this, zk::AccelRecord {});
    if (!entry)
        return;
    m_table.push_back(*entry);
    m_bChanged = true;
    FillList();
    for (size_t i = 0; i < m_table.size(); ++i) {
        if (m_table[i].command == entry->command && m_table[i].key == entry->key) {
            SelectRecord(int(i));
            break;
        }
    }
}

void COptsKeyboard::OnEdit()
{
    const std::vector<int> selected = SelectedRecords();
    if (selected.size() != 1 || selected.front() < 0 || size_t(selected.front()) >= m_table.size())
        return;
    const int index = selected.front();
    const std::optional<zk::AccelRecord> entry = m_editor(this, m_table[size_t(index)]);
    if (!entry)
        return;
    // The record is replaced in place, so its index is still right after the list has been
    // rebuilt.
    m_table[size_t(index)] = *entry;
    m_bChanged = true;
    FillList();
    SelectRecord(index);
}

void COptsKeyboard::OnRemove()
{
    const std::vector<int> selected = SelectedRecords();
    if (selected.empty())
        return;
    // The indexes refer to the table as it was when the rows were selected, so they go in as one
    // set. Removing records singly would shift the rest: once record 2 is gone, record 5 is number
    // 4.
    zk::RemoveAccelRecords(m_table, selected);
    FillList();
    m_bChanged = true;
}

// A handled key stops here, while a key whose button is disabled goes on to the base class.
bool COptsKeyboard::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_list && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Insert && m_add->isEnabled()) {
            OnAdd();
            return true;
        }
        if (key == Qt::Key_Delete && m_remove->isEnabled()) {
            OnRemove();
            return true;
        }
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && m_edit->isEnabled()) {
            OnEdit();
            return true;
        }
    }
    // m_list is null until CreateControls has run, hence the test before viewport(). Acting on the
    // release means the press has already selected the row under the pointer. The release is
    // consumed even when Edit is disabled.
    if (m_list && watched == m_list->viewport() && event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent*>(event)->button() == Qt::RightButton) {
        if (m_edit->isEnabled())
            OnEdit();
        return true;
    }
    return CAppPropertyPage::eventFilter(watched, event);
}

void COptsKeyboard::OnOK()
{
    if (!m_bChanged)
        return;
    const QByteArray bytes = zk::PackAccelTable(m_table);
    // If the key cannot be opened nothing is stored, but the main window still gets the table
    // below.
    if (zk::HKEY key = OpenAppSubKey(kRegistryRoot, kAccelKey)) {
        zk::RegSetValueEx(
            key, kDefaultValue, zk::REG_BINARY, bytes.constData(), zk::DWORD(bytes.size()));
        zk::RegCloseKey(key);
    }
    m_apply(m_table);
}
