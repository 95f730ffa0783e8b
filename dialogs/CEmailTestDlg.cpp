/*
 * Sends one test mail as soon as the dialog is constructed and logs the progress until the user
 * closes it. OnInitDialog composes the mail and starts the job with the callbacks from Events().
 * Those run on the sending thread, where they only wrap their work in a QueuedCallEvent; event()
 * unwraps it on the dialog's thread, so the log and the m_busy and m_failed flags are changed
 * there alone. reject() stops the job and keeps delivering events, because the flags it waits for
 * change only through them.
 */
#include "dialogs/CEmailTestDlg.h"

#include "platform/threads/PostEvent.h"
#include "ui/MessageBox.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QThread>
#include <QVBoxLayout>

namespace {

const QString kNotInstalled = QStringLiteral("SMTP component is not properly installed");

} // namespace

CEmailTestDlg::CEmailTestDlg(Request request, QWidget* parent, JobFactory factory,
    std::function<void(const QString&)> message)
    : QDialog(parent)
    , m_request(std::move(request))
    , m_factory(std::move(factory))
    , m_message(std::move(message))
{
    setObjectName(QStringLiteral("219"));
    setWindowTitle(QStringLiteral("Email/SMS Alert Test"));
    m_log = new QPlainTextEdit(this);
    m_log->setObjectName(QString::number(kLogId));
    m_log->setReadOnly(true);
    m_log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_close = new QPushButton(QStringLiteral("Close"), this);
    m_close->setObjectName(QStringLiteral("2"));
    connect(m_close, &QPushButton::clicked, this, &CEmailTestDlg::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_log);
    layout->addWidget(m_close, 0, Qt::AlignRight);
    // The defaults for both callbacks must be in place, and the log must exist, before
    // OnInitDialog runs, since it uses them without testing.
    if (!m_factory)
        m_factory = [] { return std::make_unique<zk::SmtpJob>(); };
    if (!m_message)
        m_message = [](const QString& text) { ZkMessageBox(text); };
    OnInitDialog();
}

CEmailTestDlg::~CEmailTestDlg() = default;

QString CEmailTestDlg::LogText() const
{
    return m_log->toPlainText();
}

// Appends at the end wherever the user has put the cursor, because insertPlainText writes at the
// cursor. The scroll bar limits the value to its maximum, so the large step normally ends at the
// last line.
void CEmailTestDlg::Log(const QString& line)
{
    m_log->moveCursor(QTextCursor::End);
    m_log->insertPlainText(line + QStringLiteral("\r\n"));
    QScrollBar* bar = m_log->verticalScrollBar();
    bar->setValue(bar->value() + 100 * bar->singleStep());
}

// Turns the request into a mail. With a path given, mode 1 embeds the picture in the body, mode 0
// ignores the path and any other mode, such as 2, attaches the file.
zk::MailMessage CEmailTestDlg::Compose()
{
    const Request& r = m_request;
    zk::MailMessage m;
    zk::ParseMailSender(r.sender, m.fromName, m.fromAddress);
    m.body = r.body;
    if (!r.attachPath.isEmpty() && r.attachMode == 1) {
        const QByteArray cid = m.AddInlineImage(r.attachPath);
        // The image tag refers to the embedded part by the content id just returned, and the body
        // must be marked as HTML for the tag to be shown as a picture.
        m.body += QStringLiteral("<p><img src=\"cid:%1\">").arg(QString::fromLatin1(cid));
        m.html = true;
    } else if (!r.attachPath.isEmpty() && r.attachMode != 0) {
        m.AddAttachment(r.attachPath);
    }
    m.subject = r.subject;
    m.recipients = zk::SplitMailRecipients(r.recipients);
    return m;
}

namespace {

// A call the send's thread hands to the dialog's thread.
class QueuedCallEvent : public QEvent {
public:
    explicit QueuedCallEvent(std::function<void()> call)
        : QEvent(Type())
        , m_call(std::move(call))
    {
    }
    static QEvent::Type Type()
    {
        // The type is registered once and shared by all instances; a new number per call would
        // keep event() from recognising the events. Initialising a local static is thread-safe in
        // C++, which matters as either thread may get here first.
        static const int type = QEvent::registerEventType();
        return QEvent::Type(type);
    }
    void Run() const { m_call(); }

private:
    std::function<void()> m_call;
};

} // namespace

bool CEmailTestDlg::event(QEvent* event)
{
    zk::AcquireFromOtherThread(event);
    // The type test is what justifies the cast below; everything else goes on to the normal dialog
    // handling.
    if (event->type() != QueuedCallEvent::Type())
        return QDialog::event(event);
    static_cast<QueuedCallEvent*>(event)->Run();
    return true;
}

zk::SmtpJobEvents CEmailTestDlg::Events()
{
    // Each event runs on the send's thread; the dialog hears of it as a
    // posted call, dropped with the dialog's other posted events once the
    // dialog is gone.
    auto queued = [this](std::function<void()> call) {
        zk::PostToOtherThread(this, new QueuedCallEvent(std::move(call)));
    };
    zk::SmtpJobEvents e;
    e.completed = [this, queued] {
        queued([this] {
            // A completion that follows an error ends the wait but does not log success.
            if (!m_failed)
                Log(QStringLiteral("Completed"));
            m_busy = false;
        });
    };
    e.progress = [this, queued](uint64_t sent, uint64_t total) {
        queued(
            [this, sent, total] { Log(QStringLiteral("Sending %1/%2 ...").arg(sent).arg(total)); });
    };
    e.error = [this, queued](int code, const QString& text) {
        queued([this, code, text] {
            m_failed = true;
            m_busy = false;
            // Without a text the code is shown instead, so code 5 gives "Error 5".
            Log(text.isEmpty() ? QStringLiteral("Error %1").arg(code) : text);
        });
    };
    e.connected = [this, queued] { queued([this] { Log(QStringLiteral("Connected")); }); };
    e.authenticated = [this, queued] { queued([this] { Log(QStringLiteral("Authenticated")); }); };
    return e;
}

void CEmailTestDlg::OnInitDialog()
{
    m_busy = true;
    m_failed = false;
    m_job = m_factory();
    if (!m_job) {
        m_message(kNotInstalled);
        return;
    }
    const Request& r = m_request;
    zk::MailMessage message = Compose();
    zk::SmtpServer server;
    server.host = r.server;
    server.port = r.port;
    server.tls = r.secure;
    server.transport = r.transport;
    // Login and password are handed over only as a pair and with a server name; a login without a
    // password leaves both unset.
    if (!r.login.isEmpty() && !r.password.isEmpty() && !r.server.isEmpty()) {
        server.user = r.login;
        server.password = r.password;
    }
    if (r.secure && !zk::SmtpJob::TlsReady()) {
        Log(QStringLiteral("Initialize SSL/TLS Plus failed"));
        return;
    }
    m_job->Start(std::move(server), std::move(message), Events(), r.limits);
    // This line comes before anything the job reports, even if the job is already running, because
    // its reports wait in this thread's event queue until control returns there.
    Log(QStringLiteral("Proceeding"));
}

void CEmailTestDlg::reject()
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The button is disabled because the loop below processes events and could deliver a second
    // click; repaint draws that at once.
    m_close->setEnabled(false);
    m_close->repaint();
    if (m_job)
        m_job->Stop();
    QElapsedTimer waited;
    waited.start();
    // Ends when the job completes or fails, or after 2500 ms. Without processEvents the queued
    // completion would never clear m_busy and each close of a running send would take the full
    // time; the 10 ms sleep keeps the loop from spinning.
    while (m_job && m_busy && !m_failed && waited.elapsed() < kCloseWaitMs) {
        QApplication::processEvents(QEventLoop::AllEvents, 100);
        QThread::msleep(10);
    }
    QApplication::restoreOverrideCursor();
    QDialog::reject();
}
