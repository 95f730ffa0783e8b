/*
 * Runs one update check off the GUI thread and turns its outcome into a message, a question or a
 * silent end. The first show event queues OnInitDialog, which sets the check timer; its tick
 * starts the worker and a polling timer. The poll that finds m_answered set joins the worker and
 * passes m_offer to Answer. Until then m_offer belongs to the worker. Cancel stops both timers, so
 * an answer that comes later is not handled.
 */
#include "ui/UpdateCheckDlg.h"

#include "app/Utilities.h"
#include "res/strings/StringTable.h"
#include "ui/MessageBox.h"
#include "ui/WaitCursor.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

constexpr unsigned kIdsTrouble = 58620;
const QString kNoSourceText = QStringLiteral(
    "No update source is configured.\nSet the Options value \"updatehost\" to check for updates.");
constexpr unsigned kIdsUpToDate = 58667;
constexpr unsigned kIdsAlreadyDownloading = 58758;

} // namespace

CUpdateCheckDlg::CUpdateCheckDlg(
    bool downloadRunning, zk::TimerHandle frame, QWidget* parent, Services services)
    : QDialog(parent)
    , m_downloadRunning(downloadRunning)
    , m_frame(std::move(frame))
    , m_services(std::move(services))
    , m_cancelButton(new QPushButton(QStringLiteral("Cancel"), this))
{
    setObjectName(QString::number(kDialogId));
    setWindowTitle(QStringLiteral("Checking for update..."));
    m_cancelButton->setObjectName(QStringLiteral("2"));
    connect(m_cancelButton, &QPushButton::clicked, this, [this] { reject(); });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("One moment please..."), this));
    layout->addWidget(m_cancelButton, 0, Qt::AlignRight);
    if (!m_services.check)
        m_services.check = [] { return CheckForUpdate(GetExeVersion()); };
    if (!m_services.show)
        m_services.show = [](const QString& text) { ZkMessageBox(text, BoxIcon::Information); };
    if (!m_services.askYesNo) {
        m_services.askYesNo = [this](const QString& text) {
            // Where boxes cannot be modal the question is only reported and counts as No, so no
            // download starts without the user's consent.
            if (!MessageBoxesAreModal()) {
                ReportUnshownBox(text, 0);
                return false;
            }
            // The release notes come from the network: never rich text.
            QMessageBox box(QMessageBox::Question, windowTitle(), text,
                QMessageBox::Yes | QMessageBox::No, this);
            box.setTextFormat(Qt::PlainText);
            return box.exec() == QMessageBox::Yes;
        };
    }
}

CUpdateCheckDlg::~CUpdateCheckDlg()
{
    // The worker uses m_services, m_offer and m_answered, so it must end before they are
    // destroyed; a std::thread destroyed while joinable would also end the program. After a Cancel
    // this waits until the running check returns.
    JoinWorker();
}

void CUpdateCheckDlg::JoinWorker()
{
    if (m_worker.joinable())
        m_worker.join();
}

void CUpdateCheckDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A dialog hidden and shown again must not start a second check.
    if (m_started)
        return;
    m_started = true;
    // After show() returned, so that a dialog run by exec() can end at once.
    QMetaObject::invokeMethod(
        this, [this] { OnInitDialog(); }, Qt::QueuedConnection);
}

void CUpdateCheckDlg::OnInitDialog()
{
    // Set here too, so that a direct call before the first show keeps showEvent from queuing a
    // second start.
    m_started = true;
    if (m_downloadRunning) {
        m_services.show(zk::LoadString(kIdsAlreadyDownloading));
        done(kResultDone);
        return;
    }
    SetTimer(kCheckTimerId, kCheckMs);
}

void CUpdateCheckDlg::reject()
{
    KillTimer(kCheckTimerId);
    KillTimer(kAnswerTimerId);
    // Gives the normal cursor back now; the destructor may first have to wait for the worker.
    m_waitCursor.reset();
    done(kResultDownload); // IDCANCEL
}

void CUpdateCheckDlg::OnTimer(unsigned id)
{
    if (id == kCheckTimerId) {
        KillTimer(kCheckTimerId);
        // Assigning to a std::thread that is still joinable would end the program.
        if (m_worker.joinable())
            return;
        m_waitCursor = std::make_unique<WaitCursor>();
        m_worker = std::thread([this] {
            m_offer = m_services.check();
            // Set last, so that the GUI thread joins only a worker that is about to end and does
            // not block on the check.
            m_answered.store(true);
        });
        SetTimer(kAnswerTimerId, kAnswerMs);
        return;
    }
    if (id != kAnswerTimerId || !m_answered.load())
        return;
    KillTimer(kAnswerTimerId);
    JoinWorker();
    m_waitCursor.reset();
    Answer(m_offer);
}

void CUpdateCheckDlg::Answer(const UpdateOffer& offer)
{
    switch (offer.outcome) {
    case UpdateOutcome::NoSession:
        // Both timers are stopped and the worker is joined by now, so nothing more happens until
        // the user closes the dialog.
        return; // the dialog stays open
    case UpdateOutcome::Trouble:
        m_services.show(zk::LoadString(kIdsTrouble));
        done(kResultDone);
        return;
    case UpdateOutcome::NoSource:
        m_services.show(kNoSourceText);
        done(kResultDone);
        return;
    case UpdateOutcome::Silent:
        done(kResultDone);
        return;
    case UpdateOutcome::UpToDate:
        m_services.show(zk::LoadString(kIdsUpToDate));
        done(kResultDone);
        return;
    case UpdateOutcome::Newer:
        if (m_services.askYesNo(UpdateQuestion(offer))) {
            // The timer is set on the main window, so it outlives this dialog. Cancel ends with
            // the same result, 2, so the result alone does not show that a download was chosen;
            // this timer does.
            m_frame.SetTimer(kFrameDownloadTimerId, kFrameDownloadMs);
            done(kResultDownload);
        } else {
            done(kResultDone);
        }
        return;
    }
}
