#pragma once
// CPhoneTestDlg (dialog 180, "Test phone alert"): watches a call that its
// caller has placed and logs the call's states in the read-only log 1063
// while the alert message plays into the call. Every 50 ms: a non-zero last
// line reply is logged once and stops the polling; otherwise, once the call
// handle is known, the message repeats at its end and the call's state gives
// a line, logged only when it differs from the last. "Close" (2) closes.
//
// The caller opens the line, clears the last line reply, places the call and
// starts the player; after the dialog it stops the player, drops the call and
// closes the line.

#include "platform/telephony/Telephony.h"

#include <QDialog>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>

class QPlainTextEdit;
class QTimer;

namespace zk {
class CallMessagePlayer;
}

class CPhoneTestDlg : public QDialog {
public:
    static constexpr int kLogId = 1063;
    static constexpr int kTickMs = 50;

    // What the dialog reads of the program; empty members take the
    // application's.
    struct Services {
        std::function<int32_t()> lastReply;
        std::function<int32_t(uint32_t call, zk::LineCallStatus* status)> callStatus;
    };

    CPhoneTestDlg(const std::atomic<uint32_t>& call, int32_t request, zk::CallMessagePlayer* player,
        QWidget* parent = nullptr, Services services = {});
    ~CPhoneTestDlg() override;

    // One timer tick.
    void OnTimer();
    QString LogText() const;
    bool Polling() const;

    // The log line of a call state and disconnect mode.
    static QString StateLine(const zk::LineCallStatus& status);

private:
    void Log(const QString& line);

    const std::atomic<uint32_t>& m_call;
    zk::CallMessagePlayer* m_player;
    Services m_services;
    QPlainTextEdit* m_log = nullptr;
    QTimer* m_timer = nullptr;
    QString m_last;
};
