#pragma once
// CSelectGroupsDlg: "Select camera groups". Lists the layout's camera groups
// (without group 0, the group of all streamed cameras) and gives back the
// chosen ones as ";name;name;" in reverse list order, empty when none.
//
// Threading: GUI thread only.

#include <QDialog>
#include <QStringList>

#include <optional>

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

// The layout's camera group names without group 0; empty when there is no
// layout or its camera list cannot be had within a second.
QStringList LayoutGroupNames();
