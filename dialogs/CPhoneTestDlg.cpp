/*
 * Polls a telephone call from a repeating timer and turns what it finds into log lines. Each tick
 * goes through up to three stages: the last line reply, the player's events and the call status.
 * The reply and the status come from function objects, which fall back on the program's own when
 * the caller leaves them empty. The call handle and the player belong to the caller and are read
 * on each tick, so both must outlive the dialog.
 */
#include "dialogs/CPhoneTestDlg.h"

#include "app/SipLines.h"
#include "app/ZorvKelmApp.h"
#include "dialogs/AlertDialogServices.h"
#include "platform/telephony/CallMessagePlayer.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The wait happens inside the timer slot, so it can hold up the GUI thread for two tick intervals
// of 50 ms.
constexpr uint32_t kPlayerWaitMs = 100;

// The local shared_ptr keeps the telephony object alive for the whole query. Without telephony the
// result is an error code, which OnTimer logs as a number like any other failure.
int32_t AppCallStatus(uint32_t call, zk::LineCallStatus* status)
{
    std::shared_ptr<zk::Telephony> telephony = ProgramTelephony();
    if (!telephony)
        return zk::LINEERR_INVALCALLHANDLE;
    return telephony->LineGetCallStatus(call, status);
}

// Pads with zeros to eight digits: 0x8000 gives 00008000.
QString Hex8(uint32_t value)
{
    return QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0'));
}

} // namespace

CPhoneTestDlg::CPhoneTestDlg(const std::atomic<uint32_t>& call, int32_t, zk::CallMessagePlayer* player,
    QWidget* parent, Services services)
    : QDialog(parent)
    , m_call(call)
    , m_player(player)
    , m_services(std::move(services))
{
    setObjectName(QStringLiteral("180"));
    setWindowTitle(QStringLiteral("Test phone alert"));
    m_log = new QPlainTextEdit(this);
    m_log->setObjectName(QString::number(kLogId));
    m_log->setReadOnly(true);
    m_log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    close->setObjectName(QStringLiteral("2"));
    connect(close, &QPushButton::clicked, this, &CPhoneTestDlg::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_log);
    layout->addWidget(close, 0, Qt::AlignRight);
    // Each service is tested by itself, so a caller can replace one and keep the program's for the
    // other.
    if (!m_services.lastReply)
        m_services.lastReply = AppLastReply;
    if (!m_services.callStatus)
        m_services.callStatus = AppCallStatus;
    m_timer = new QTimer(this);
    m_timer->setInterval(kTickMs);
    connect(m_timer, &QTimer::timeout, this, &CPhoneTestDlg::OnTimer);
    m_timer->start();
}

CPhoneTestDlg::~CPhoneTestDlg() = default;

QString CPhoneTestDlg::LogText() const
{
    return m_log->toPlainText();
}

bool CPhoneTestDlg::Polling() const
{
    return m_timer->isActive();
}

void CPhoneTestDlg::Log(const QString& line)
{
    // Only the line just before is compared: Idle, Busy, Idle gives three lines, while Busy on
    // twenty ticks gives one.
    if (line == m_last)
        return;
    m_last = line;
    // Text goes in at the cursor, which a click in the log can move, so it is first put back to
    // the end.
    m_log->moveCursor(QTextCursor::End);
    m_log->insertPlainText(line + QStringLiteral("\r\n"));
    QScrollBar* bar = m_log->verticalScrollBar();
    // The scroll bar clamps the value to its range, so overshooting ends at the newest line.
    bar->setValue(bar->value() + 100 * bar->singleStep());
}

QString CPhoneTestDlg::StateLine(const zk::LineCallStatus& status)
{
    switch (status.state) {
    case zk::LINECALLSTATE_IDLE: return QStringLiteral("Idle");
    case zk::LINECALLSTATE_DIALTONE: return QStringLiteral("Dialtone");
    case zk::LINECALLSTATE_DIALING: return QStringLiteral("Dialing...");
    case zk::LINECALLSTATE_RINGBACK: return QStringLiteral("Ringing");
    case zk::LINECALLSTATE_BUSY: return QStringLiteral("Busy");
    case zk::LINECALLSTATE_CONNECTED: return QStringLiteral("Connected");
    case zk::LINECALLSTATE_PROCEEDING: return QStringLiteral("Proceeding...");
    // The mode counts in this state alone; one without a text of its own is shown as a decimal
    // number.
    case zk::LINECALLSTATE_DISCONNECTED:
        if (status.mode == zk::LINEDISCONNECTMODE_BUSY)
            return QStringLiteral("Disconnected (busy)");
        if (status.mode == zk::LINEDISCONNECTMODE_NOANSWER)
            return QStringLiteral("Disconnected (no answer)");
        return QStringLiteral("Disconnected (%1)").arg(status.mode);
    default: return QStringLiteral("Status: ") + Hex8(status.state);
    }
}

void CPhoneTestDlg::OnTimer()
{
    if (!m_timer->isActive())
        return;
    const int32_t reply = m_services.lastReply();
    if (reply != 0) {
        if (reply == zk::LINEERR_INVALMEDIAMODE)
            Log(QStringLiteral("Modem cannot play audio; disable option."));
        else
            Log(QStringLiteral("LINE_REPLY==") + Hex8(uint32_t(reply)));
        // Nothing here starts the timer again, so the log keeps this line as its last while the
        // dialog stays open.
        m_timer->stop();
        return;
    }
    // Read once, so that the zero test and the status query work on the same handle even if it
    // changes in between.
    const uint32_t call = m_call.load(std::memory_order_acquire);
    if (call == 0)
        return;
    if (m_player && !m_player->IsEmpty()) {
        long code = 0;
        // At most one event is taken per tick; a code other than 1 is used up without effect.
        if (m_player->WaitEvent(kPlayerWaitMs, &code) && code == 1) {
            m_player->Rewind();
            m_player->Run();
        }
    }
    zk::LineCallStatus status;
    const int32_t result = m_services.callStatus(call, &status);
    if (result != 0)
        Log(QStringLiteral("lineGetCallStatus()==%1").arg(result));
    else
        Log(StateLine(status));
}
