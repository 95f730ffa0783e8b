#pragma once
// COptsKeyboard: the options sheet's "Keyboard shortcuts" page. It edits a
// working copy of the keyboard table (the stored one, else the default);
// OK with a change stores it under "AccelMap" "Default" and gives the main
// window the new shortcuts at once. The table holds at most 100 records,
// the room every reader has: Add is disabled at that size.
//
// Threading: GUI thread only.

#include "dialogs/CAppPropertyPage.h"
#include "ui/accel/AccelMap.h"

#include <functional>
#include <optional>
#include <vector>

class QPushButton;
class QTreeWidget;

class COptsKeyboard : public CAppPropertyPage {
public:
    static constexpr int kDialogId = 220;
    static constexpr int kListId = 1092;
    static constexpr int kAddId = 1128;
    static constexpr int kEditId = 1131;
    static constexpr int kRemoveId = 1021;

    // Runs the entry dialog on `entry`; the edited entry, or none when
    // cancelled. By default CAccelEntryDlg.
    using EntryEditor
        = std::function<std::optional<zk::AccelRecord>(QWidget* parent, const zk::AccelRecord&)>;
    // Gives the main window the table's shortcuts; by default the running
    // main window's, when there is one.
    using TableApplier = std::function<void(const std::vector<zk::AccelRecord>&)>;

    explicit COptsKeyboard(EntryEditor editor = {}, TableApplier apply = {});

    bool OnInitDialog() override;
    void OnOK() override;
    void OnAdd();
    void OnEdit();
    void OnRemove();

    const std::vector<zk::AccelRecord>& Table() const { return m_table; }
    bool IsChanged() const { return m_bChanged; }
    QTreeWidget* List() const { return m_list; }

protected:
    void CreateControls() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FillList();
    // Selects and shows the row of record `index`.
    void SelectRecord(int index);
    // The record indexes of the selected rows, in row order.
    std::vector<int> SelectedRecords() const;
    void UpdateButtons();

    EntryEditor m_editor;
    TableApplier m_apply;
    bool m_bChanged = false;
    std::vector<zk::AccelRecord> m_table;
    QTreeWidget* m_list = nullptr;
    QPushButton* m_add = nullptr;
    QPushButton* m_edit = nullptr;
    QPushButton* m_remove = nullptr;
};
