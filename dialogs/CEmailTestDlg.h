#pragma once
// CEmailTestDlg (dialog 219, "Email/SMS Alert Test"): sends one mail through
// the mail layer the alert senders use and logs what the send reports in the
// read-only log 1063. The send runs on its own thread; its events reach the
// dialog as queued calls on the GUI thread. "Close" (2) stops the send and
// waits for it at most 2500 ms.

#include "platform/net/SmtpJob.h"

#include <QDialog>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QPlainTextEdit;
class QPushButton;

class CEmailTestDlg : public QDialog {
public:
    static constexpr int kLogId = 1063;
    static constexpr int kCloseWaitMs = 2500;

    struct Request {
        QString server;
        QString sender;
        QString recipients;
        QString subject;
        QString body;
        QString login; // both empty when not given
        QString password;
        int port = 25;
        bool secure = false;
        // The transport regardless of the port (tests on free ports); by
        // default the port and `secure` choose it.
        std::optional<zk::SmtpTransport> transport;
        int attachMode = 0; // 0 none, 1 inline picture, other: attachment
        QString attachPath;
        zk::SmtpLimits limits; // bounds of the send
    };
    // Makes the mail layer; null when it cannot be made.
    using JobFactory = std::function<std::unique_ptr<zk::SmtpJob>()>;

    explicit CEmailTestDlg(Request request, QWidget* parent = nullptr, JobFactory factory = {},
        std::function<void(const QString&)> message = {});
    ~CEmailTestDlg() override;

    // Builds the mail and starts sending it (called by the constructor).
    void OnInitDialog();
    // "Close": stops the send, waits for it while it runs, closes.
    void reject() override;

    QString LogText() const;
    bool Busy() const { return m_busy; }
    bool Failed() const { return m_failed; }

protected:
    // Runs the calls the send's thread posts (Events).
    bool event(QEvent* event) override;

private:
    void Log(const QString& line);
    zk::MailMessage Compose();
    zk::SmtpJobEvents Events();

    Request m_request;
    JobFactory m_factory;
    std::function<void(const QString&)> m_message;
    std::unique_ptr<zk::SmtpJob> m_job;
    QPlainTextEdit* m_log = nullptr;
    QPushButton* m_close = nullptr;
    bool m_busy = true;
    bool m_failed = false;
};
