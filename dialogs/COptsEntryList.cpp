/*
 * Shows the subkeys of one registry key as list rows and lets the user add, edit and remove them;
 * what an entry holds is left to the derived page. OnInitDialog fills the list, and then buttons,
 * keys and mouse lead to OnAdd, OnEdit and OnRemove, the last two acting on the selected row.
 * OnAdd only makes a marked row and hands over to OnEdit, which calls RunEntryDialog, then
 * OnRenamed and WriteEntry inside one registry batch. The derived page keeps the edited values
 * between these calls, so WriteEntry must follow an accepted dialog.
 */
#include "dialogs/COptsEntryList.h"

#include "app/Base64.h"
#include "app/RegistryHelpers.h"
#include "dialogs/CameraPage.h"
#include "platform/registry/Registry.h"
#include "res/strings/StringTable.h"
#include "ui/MessageBox.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

using zk::pages::Named;

namespace {

// The new-entry mark: set on the row Add makes until its first edit ends.
constexpr int kNewEntryRole = Qt::UserRole + 1;

// Orders rows by name whatever column the tree sorts on. The comparison goes character by
// character, so "FTP 10" comes before "ftp 2".
class EntryItem : public QTreeWidgetItem {
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    bool operator<(const QTreeWidgetItem& other) const override
    {
        return text(0).compare(other.text(0), Qt::CaseInsensitive) < 0;
    }
};

} // namespace

EntryListHooks EntryListHooks::WithDefaults() const
{
    EntryListHooks h = *this;
    if (!h.ask) {
        h.ask = [](QWidget* parent, const QString& text) {
            return QMessageBox::question(parent, QStringLiteral("Zorv Kelm"), text,
                       QMessageBox::Yes | QMessageBox::No)
                == QMessageBox::Yes;
        };
    }
    if (!h.message) {
        h.message = [](QWidget*, const QString& text) { ZkMessageBox(text, BoxIcon::Exclamation); };
    }
    return h;
}

COptsEntryList::COptsEntryList(int dialogId, const QString& caption, const QString& helpTopic,
    Traits traits, EntryListHooks hooks)
    : CAppPropertyPage(dialogId, caption, helpTopic)
    , m_traits(std::move(traits))
    , m_hooks(hooks.WithDefaults())
{
}

// For the key "server\ftp" and the name "FTP 1" this gives "server\ftp\FTP 1". A backslash inside
// the name would add another level, so names must come here without one.
QString COptsEntryList::EntryKey(const QString& name) const
{
    return m_traits.key + u'\\' + name;
}

// Opens with ExistingOnly because reading must not create the key: OnAdd takes a name as used as
// soon as its key exists.
int COptsEntryList::EntryDword(const QString& name, const char* value, int fallback) const
{
    return int(GetRegDword(kRegistryRoot, EntryKey(name), QString::fromLatin1(value),
        zk::DWORD(fallback), KeyOpen::ExistingOnly));
}

QString COptsEntryList::EntryText(
    const QString& name, const char* value, const QString& fallback) const
{
    return GetRegString(
        kRegistryRoot, EntryKey(name), QString::fromLatin1(value), fallback, KeyOpen::ExistingOnly);
}

QString COptsEntryList::EntryPassword(const QString& name) const
{
    QString password = EntryText(name, "password", QString());
    // Decodes in place, so a failed decode must clear the string or the raw stored text would show
    // up as the password.
    if (!Base64Decode(password))
        password.clear();
    return password;
}

bool COptsEntryList::WriteEntryDword(const QString& keyPath, const char* value, int number)
{
    return SetRegDword(kRegistryRoot, keyPath, QString::fromLatin1(value), zk::DWORD(number));
}

bool COptsEntryList::WriteEntryText(
    const QString& keyPath, const char* value, const QString& content)
{
    // SetRegString takes the content before the value name, the reverse of this method's own
    // order.
    return SetRegString(kRegistryRoot, keyPath, content, QString::fromLatin1(value));
}

ListButtons AddListButtons(QWidget* page, QWidget* list, int addId, int editId, int removeId)
{
    ListButtons b {Named(new QPushButton(QStringLiteral("Add"), page), addId),
        Named(new QPushButton(QStringLiteral("Edit..."), page), editId),
        Named(new QPushButton(QStringLiteral("Remove"), page), removeId)};
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(b.add);
    buttons->addWidget(b.edit);
    buttons->addWidget(b.remove);
    buttons->addStretch(1);
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(list, 1);
    layout->addLayout(buttons);
    return b;
}

void SelectPreset(QComboBox* presets, const QString& preset)
{
    int index = -1;
    if (!preset.isEmpty()) {
        for (int i = 0; i < presets->count(); ++i) {
            // The first match wins, so with a short preset text the order of the items decides
            // which one is selected.
            if (presets->itemText(i).startsWith(preset, Qt::CaseInsensitive)) {
                index = i;
                break;
            }
        }
    }
    presets->setCurrentIndex(index < 0 ? 0 : index);
}

bool ReportNameTaken(QWidget* dialog, QWidget* nameEdit,
    const std::function<void(QWidget* parent, const QString& text)>& message, unsigned stringId,
    const QString& name, const QString& clash)
{
    // The caller has already looked for the clash; an empty one means the name is free and the
    // dialog may close.
    if (clash.isEmpty())
        return false;
    QString text = zk::LoadString(stringId);
    // The first "%s" of the message takes the wanted name, and the one then left takes the
    // existing entry's name.
    text.replace(text.indexOf(QLatin1String("%s")), 2, name);
    text.replace(text.indexOf(QLatin1String("%s")), 2, clash);
    message(dialog, text);
    nameEdit->setFocus();
    return true;
}

void COptsEntryList::CreateControls()
{
    m_list = Named(new QTreeWidget(this), kListId);
    m_list->setRootIsDecorated(false);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setAllColumnsShowFocus(true);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    QStringList titles;
    for (const Column& column : m_traits.columns)
        titles << column.title;
    // The labels set the number of columns, so the widths have to come after them.
    m_list->setHeaderLabels(titles);
    for (size_t i = 0; i < m_traits.columns.size(); ++i)
        m_list->setColumnWidth(int(i), m_traits.columns[i].width);
    m_list->setSortingEnabled(true);
    m_list->sortByColumn(0, Qt::AscendingOrder);
    // setSortingEnabled turns on both clickable sections and the sort indicator, so these two
    // calls must follow it. With them off the user cannot change the order by name.
    m_list->header()->setSectionsClickable(false);
    m_list->header()->setSortIndicatorShown(false);
    m_list->installEventFilter(this);

    const ListButtons buttons = AddListButtons(this, m_list, kAddId, kEditId, kRemoveId);
    m_add = buttons.add;
    m_edit = buttons.edit;
    m_remove = buttons.remove;
    m_edit->setEnabled(false);
    m_remove->setEnabled(false);

    connect(m_list, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateButtons(); });
    connect(m_list, &QTreeWidget::itemDoubleClicked, this, [this] { OnEdit(); });
    // A right click opens the entry dialog in place of a menu. Like the other ways in, it works on
    // the selection, not on the clicked point.
    connect(m_list, &QTreeWidget::customContextMenuRequested, this, [this] { OnEdit(); });
    connect(m_add, &QPushButton::clicked, this, [this] { OnAdd(); });
    connect(m_edit, &QPushButton::clicked, this, [this] { OnEdit(); });
    connect(m_remove, &QPushButton::clicked, this, [this] { OnRemove(); });
}

// Sees the list's keys before the list does. Returning true ends the handling there, so Enter
// edits the entry and does not go on to a dialog's default button.
bool COptsEntryList::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_list && event->type() == QEvent::KeyPress) {
        switch (static_cast<QKeyEvent*>(event)->key()) {
        case Qt::Key_Insert:
            OnAdd();
            return true;
        case Qt::Key_Delete:
            OnRemove();
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            OnEdit();
            return true;
        default:
            break;
        }
    }
    return CAppPropertyPage::eventFilter(watched, event);
}

bool COptsEntryList::OnInitDialog()
{
    CAppPropertyPage::OnInitDialog();
    zk::UniqueHKEY key(OpenAppSubKey(kRegistryRoot, m_traits.key));
    if (key) {
        QString name;
        // The limit counts in enumeration order and the list sorts afterwards, so the 16 rows need
        // not be the first 16 by name. A name of 100 characters or more ends the loop just as the
        // end of the key does; 99 still pass.
        for (zk::DWORD index = 0; index < zk::DWORD(kMaxListed); ++index) {
            if (zk::RegEnumKeyEx(key.get(), index, &name) != zk::ERROR_SUCCESS
                || name.size() >= kMaxNameChars)
                break;
            InsertItem(name);
        }
    }
    UpdateButtons();
    return true;
}

// ColumnTexts reads the stored values at this moment, so an edited entry must be written before
// its row is made. Sorting is on, so the tree puts the row in its place.
QTreeWidgetItem* COptsEntryList::InsertItem(const QString& name)
{
    auto* item = new EntryItem(QStringList {name} + ColumnTexts(name));
    m_list->addTopLevelItem(item);
    return item;
}

void COptsEntryList::UpdateButtons()
{
    const bool selected = !m_list->selectedItems().isEmpty();
    m_edit->setEnabled(selected);
    m_remove->setEnabled(selected);
}

std::function<QString(const QString& newName)> COptsEntryList::ClashCheck(
    const QString& name, bool isNew) const
{
    const QString ownName = isNew ? QString() : name;
    // The function captures this page, so it must not be called after the page is gone.
    return [this, ownName](const QString& newName) { return ClashingEntry(newName, ownName); };
}

QString COptsEntryList::ClashingEntry(const QString& name, const QString& ownName) const
{
    // An entry never clashes with itself, which also lets the user change just the case of its
    // name, as from "ftp 1" to "FTP 1".
    if (name.compare(ownName, Qt::CaseInsensitive) == 0)
        return {};
    zk::UniqueHKEY key(OpenAppSubKey(kRegistryRoot, m_traits.key, KeyOpen::ExistingOnly));
    if (!key)
        return {};
    QString existing;
    // Goes through the whole key without the limit of 16, so entries the list does not show count
    // as well. The stored spelling is returned for the message.
    for (zk::DWORD index = 0; zk::RegEnumKeyEx(key.get(), index, &existing) == zk::ERROR_SUCCESS;
         ++index) {
        if (existing.compare(name, Qt::CaseInsensitive) == 0)
            return existing;
    }
    return {};
}

void COptsEntryList::OnAdd()
{
    // A name is free when no key has it: a marking value alone would take an
    // entry written without that value for a free one.
    QString name;
    // With "FTP 1" and "FTP 3" stored, the loop stops at "FTP 2": gaps are filled first.
    for (int n = 1;; ++n) {
        name = m_traits.newNameFormat.arg(n);
        zk::UniqueHKEY existing(
            OpenAppSubKey(kRegistryRoot, EntryKey(name), KeyOpen::ExistingOnly));
        if (!existing)
            break;
    }
    QTreeWidgetItem* item = InsertItem(name);
    item->setData(0, kNewEntryRole, 1);
    // OnEdit works on the selected row, so the new row has to be selected before the call.
    m_list->setCurrentItem(item);
    OnEdit();
}

// Runs the dialog for the selected row, then replaces both the stored key and the row. The row is
// touched only after the outcome of the write is known.
void COptsEntryList::OnEdit()
{
    const QList<QTreeWidgetItem*> selected = m_list->selectedItems();
    if (selected.isEmpty())
        return;
    QTreeWidgetItem* item = selected.first();
    const QString oldName = item->text(0);
    const bool isNew = item->data(0, kNewEntryRole).toInt() == 1;

    const std::optional<QString> newName = RunEntryDialog(oldName, isNew);
    if (!newName) {
        // A cancelled Add leaves no row; no key was written for it.
        if (isNew)
            delete item;
        UpdateButtons();
        return;
    }

    // The old key goes and the new one comes in one transaction, so a failed
    // write loses neither.
    bool written = false;
    {
        zk::RegBatch batch;
        // The old key is deleted even when the name stays the same, so WriteEntry starts from an
        // empty key and no earlier value is left over.
        if (!isNew) {
            zk::UniqueHKEY parent(OpenAppSubKey(kRegistryRoot, m_traits.key));
            if (parent)
                zk::RegDeleteTree(parent.get(), oldName);
        }
        // This comparison minds case, so a change from "ftp 1" to "FTP 1" counts as a rename too.
        if (!isNew && *newName != oldName)
            OnRenamed(oldName, *newName);
        written = WriteEntry(EntryKey(*newName));
        if (!written)
            batch.Rollback();
        else
            written = batch.Commit() == zk::ERROR_SUCCESS;
    }
    if (!written) {
        if (isNew)
            delete item;
        UpdateButtons();
        return;
    }
    // A fresh row reads the new column texts, sorts under the new name and carries no new-entry
    // mark.
    delete item;
    QTreeWidgetItem* added = InsertItem(*newName);
    m_list->setCurrentItem(added);
    UpdateButtons();
}

void COptsEntryList::OnRemove()
{
    const QList<QTreeWidgetItem*> selected = m_list->selectedItems();
    if (selected.isEmpty())
        return;
    QTreeWidgetItem* item = selected.first();
    const QString name = item->text(0);
    if (!m_hooks.ask(this, QStringLiteral("Delete \"%1\" ... are you sure?").arg(name)))
        return;
    // RegDeleteTree takes the parent key and the entry's name, so the page's key is opened here,
    // not the entry's own.
    zk::UniqueHKEY parent(OpenAppSubKey(kRegistryRoot, m_traits.key));
    if (parent)
        zk::RegDeleteTree(parent.get(), name);
    delete item;
    UpdateButtons();
}
