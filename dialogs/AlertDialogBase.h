#pragma once
// The parts the alert dialogs share: the key they read and write, their
// services, the read-only file path with its browse button, the "Wait at
// least" break-time line, the mail dialogs' server list, the dialog's layout
// with its Test button and its OK, Cancel and Help buttons.
//
// Threading: GUI thread only.

#include "dialogs/AlertDialogServices.h"
#include "dialogs/NumberEdits.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QHBoxLayout;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

class CAlertDialogBase : public QDialog {
public:
    static constexpr int kBreakId = 1070;
    static constexpr int kBreakTimeId = 1021;
    static constexpr int kBreakSpinId = 1022;
    static constexpr int kHelpId = 1248;
    // Break times in tenths of a minute: the arrows reach 20.0, typing and
    // loading stop at 10.0.
    static constexpr CTenthsEdit::TimeRange kBreakRange {0, 100, 0, 200, false};
    // Tenths of a minute, 0.0 to 60.0.
    static constexpr CTenthsEdit::TimeRange kBreakRange600 {0, 600, 0, 600, false};

    const QString& KeyPath() const { return m_keyPath; }
    // A control's objectName: its decimal id.
    static QString Name(int id) { return QString::number(id); }

    // Runs the mail server profiles dialog, then fills the server list again
    // keeping the chosen server.
    void OnServers();

protected:
    CAlertDialogBase(const QString& keyPath, QWidget* parent, AlertDialogServices services,
        const QString& helpTopic);

    zk::DWORD ReadDword(const char* name, zk::DWORD fallback) const;
    QString ReadString(const char* name, const QString& fallback) const;
    void WriteDword(const char* name, zk::DWORD value) const;
    void WriteString(const char* name, const QString& value) const;

    // The read-only path edit (m_pathEdit, named `pathId`) and its "..."
    // button (named `browseId`).
    QPushButton* AddPathEdit(int pathId, int browseId);
    // A time edit with its up-down (named `id` and `spinId`) in `row`.
    CTenthsEdit* AddTimeEdit(
        QHBoxLayout* row, int id, int spinId, const CTenthsEdit::TimeRange& range);
    // "Wait at least" [edit] `unit`, as a row.
    QHBoxLayout* BreakRow(const QString& unit, const CTenthsEdit::TimeRange& range = kBreakRange);
    // `top` over `timer`, then a Test button (named `testId`) on its own row
    // and OK, Cancel and Help; Test runs OnTest, OK runs OnOK.
    void LayOut(QGroupBox* top, QGroupBox* timer, int testId);
    // "Outgoing (SMTP) server": the server list (m_serverList, named `listId`)
    // and its "..." button (named `buttonId`), which runs OnServers. OK is
    // enabled while a server is chosen.
    QGroupBox* AddServerGroup(int listId, int buttonId);
    // A mail dialog's layout: `servers` over `message` in a frameless box,
    // then the "Timer" group with the break in minutes, then LayOut.
    void LayOutMail(QGroupBox* servers, QGroupBox* message, int testId);
    // OK is enabled while a server is chosen.
    void EnableServerOk();
    virtual void OnTest() = 0;
    virtual void OnOK() = 0;
    // Takes the break box's state into the break-time controls' enabling.
    void EnableBreak();

    const QString m_keyPath;
    const AlertDialogServices m_services;
    QCheckBox* m_breakCheck = nullptr;
    CTenthsEdit* m_breakEdit = nullptr;
    QLineEdit* m_pathEdit = nullptr;
    QComboBox* m_serverList = nullptr;

private:
    void AddButtons(QVBoxLayout* layout);

    const QString m_helpTopic;
};
