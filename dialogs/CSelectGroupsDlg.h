#pragma once
// CSelectGroupsDlg: "Select camera groups". Lists the layout's camera groups
// (without group 0, the group of all streamed cameras) and gives back the
// chosen ones as ";name;name;" in reverse list order, empty when none.
//
// Threading: GUI thread only.

#include <QDialog>
#include <QStringList>

#include <cstdint>
#include <optional>

class ILayoutWnd;
class QListWidget;

class CSelectGroupsDlg : public QDialog {
public:
    static constexpr int kDialogId = 316;
    static constexpr int kListId = 1092;

    // `groups`: the group list text (kept lower-cased); `names`: the groups
    // to offer.
    CSelectGroupsDlg(const QString& groups, const QStringList& names, QWidget* parent);

    // The current text: the input until the selection first changes.
    const QString& Groups() const { return m_groups; }
    QListWidget* List() const { return m_list; }

    // Runs the dialog on the layout's groups; the chosen text, none when
    // cancelled.
    static std::optional<QString> Run(QWidget* parent, const QString& groups);

private:
    void OnSelectionChanged();

    QString m_groups;
    QListWidget* m_list = nullptr;
};

// The group names of `layout` without group 0, taken under its camera-list
// semaphore; empty when that cannot be had within `waitMs`.
QStringList GroupNamesOf(ILayoutWnd& layout, uint32_t waitMs);
// GroupNamesOf the main window's layout (a second at most); empty without one.
QStringList LayoutGroupNames();
