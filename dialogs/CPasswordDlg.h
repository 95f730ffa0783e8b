#pragma once
// CPasswordDlg (dialog 215): asks for the restore password when the main
// window comes back from the tray. Stays on top; 50 ms after it is shown
// (its timer 1, once) it brings itself to the front and puts the focus into
// the edit.

#include "platform/ui/WindowTimers.h"

#include <QDialog>

class QLineEdit;

class CPasswordDlg : public QDialog, public zk::TimerTarget {
public:
    static constexpr unsigned kFocusTimerId = 1;
    static constexpr unsigned kFocusAfterMs = 50;
    static constexpr int kMaxPasswordChars = 10;

    explicit CPasswordDlg(QWidget* parent = nullptr);

    QString Password() const;
    QLineEdit* Edit() const { return m_edit; }

    void OnTimer(unsigned id) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLineEdit* m_edit;
};
