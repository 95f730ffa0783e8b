#pragma once
// CTimedMessageDlg (dialog 330): a notice with the information icon that
// closes itself after 5000 ms (its timer 1) or on OK.

#include "platform/ui/WindowTimers.h"

#include <QDialog>

class CTimedMessageDlg : public QDialog, public zk::TimerTarget {
public:
    static constexpr unsigned kCloseTimerId = 1;
    static constexpr unsigned kCloseAfterMs = 5000;

    explicit CTimedMessageDlg(const QString& text, QWidget* parent = nullptr);

    void OnTimer(unsigned id) override;
    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;
};
