#pragma once
// COptsEntryList: the options pages that keep named entries as subkeys of
// one key (the web users, the mail and FTP servers). The list shows the
// first 16 entries, sorted by name ignoring case; Add proposes a free name
// and edits it, Edit... runs the page's entry dialog, Remove asks first.
// Every change is written at once, whatever the sheet does later; the pages
// have no OK step of their own.
//
// Threading: GUI thread only.

#include "dialogs/CAppPropertyPage.h"

#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

class QComboBox;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

// The questions and messages of the entry-list pages; by default message
// boxes, tests answer them.
struct EntryListHooks {
    // Yes (true) or No.
    std::function<bool(QWidget* parent, const QString& text)> ask;
    std::function<void(QWidget* parent, const QString& text)> message;

    EntryListHooks WithDefaults() const;
};

class COptsEntryList : public CAppPropertyPage {
public:
    static constexpr int kListId = 1092;
    static constexpr int kAddId = 1128;
    static constexpr int kEditId = 1131;
    static constexpr int kRemoveId = 1021;
    static constexpr int kMaxListed = 16;
    static constexpr int kMaxNameChars = 100;

    struct Column {
        QString title;
        int width;
    };
    struct Traits {
        // The page's key under the application key ("server\users").
        QString key;
        std::vector<Column> columns;
        // The name of a new entry, with "%1" for its number ("User %1").
        QString newNameFormat;
    };

    bool OnInitDialog() override;

    void OnAdd();
    void OnEdit();
    void OnRemove();

    // The key path of entry `name`.
    QString EntryKey(const QString& name) const;
    // A value stored for entry `name`, or `fallback` when there is none.
    int EntryDword(const QString& name, const char* value, int fallback) const;
    QString EntryText(const QString& name, const char* value, const QString& fallback) const;
    // The password stored Base64-encoded for entry `name`; empty when there
    // is none or it does not decode.
    QString EntryPassword(const QString& name) const;
    // The existing entry other than `ownName` whose name equals `name`
    // ignoring case; empty when there is none.
    QString ClashingEntry(const QString& name, const QString& ownName) const;
    // ClashingEntry for the entry dialog of `name` (no own name for a new
    // entry).
    std::function<QString(const QString& newName)> ClashCheck(
        const QString& name, bool isNew) const;

protected:
    COptsEntryList(int dialogId, const QString& caption, const QString& helpTopic, Traits traits,
        EntryListHooks hooks);

    // The texts of the columns after the name.
    virtual QStringList ColumnTexts(const QString& name) const = 0;
    // Runs the page's entry dialog on the stored values of `name` (none
    // stored for a new entry). The dialog refuses a name that ClashingEntry
    // reports. On OK returns the new name; the values to write are kept
    // until WriteEntry.
    virtual std::optional<QString> RunEntryDialog(const QString& name, bool isNew) = 0;
    // Writes the edited values under `keyPath` (in the caller's batch).
    virtual bool WriteEntry(const QString& keyPath) = 0;
    // Follows a rename elsewhere in the settings (in the caller's batch).
    virtual void OnRenamed(const QString& oldName, const QString& newName)
    {
        (void)oldName;
        (void)newName;
    }

    void CreateControls() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

    // Write one value of an entry under `keyPath`; false when it failed.
    static bool WriteEntryDword(const QString& keyPath, const char* value, int number);
    static bool WriteEntryText(const QString& keyPath, const char* value, const QString& content);

    const EntryListHooks& Hooks() const { return m_hooks; }
    QTreeWidget* List() const { return m_list; }

private:
    QTreeWidgetItem* InsertItem(const QString& name);
    void UpdateButtons();

    const Traits m_traits;
    const EntryListHooks m_hooks;
    QTreeWidget* m_list = nullptr;
    QPushButton* m_add = nullptr;
    QPushButton* m_edit = nullptr;
    QPushButton* m_remove = nullptr;
};

// The Add, Edit... and Remove buttons of a list page, in a row under `list`
// (which takes the page's height); the page connects them.
struct ListButtons {
    QPushButton* add;
    QPushButton* edit;
    QPushButton* remove;
};
ListButtons AddListButtons(QWidget* page, QWidget* list, int addId, int editId, int removeId);

// The entry dialogs' preset list: selects the first item that begins with
// `preset` ignoring case, the first item when none does or `preset` is empty.
void SelectPreset(QComboBox* presets, const QString& preset);

// The entry dialogs' check of a new name: when `clash` (the entry that
// already has `name`) is not empty, shows message `stringId` with both names
// and focuses `nameEdit`; true then.
bool ReportNameTaken(QWidget* dialog, QWidget* nameEdit,
    const std::function<void(QWidget* parent, const QString& text)>& message, unsigned stringId,
    const QString& name, const QString& clash);
