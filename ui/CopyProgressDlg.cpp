/*
 * Showing the dialog starts a worker thread for the copy and a timer on the GUI thread that
 * follows it. The worker touches no widget: it leaves its position and its end in atomics, and the
 * copy's callback reads the cancel flag to decide whether to go on. The first tick that sees the
 * end joins the thread, reports a failure and closes the dialog.
 */
#include "ui/CopyProgressDlg.h"

#include "platform/paths/FileOps.h"
#include "res/strings/StringTable.h"
#include "ui/MessageBox.h"

#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

CCopyProgressDlg::CCopyProgressDlg(const QString& sourcePath, const QString& targetPath,
    QWidget* parent, std::function<void(const QString& text)> error)
    : QDialog(parent)
    , m_progress(new QProgressBar(this))
    , m_cancelButton(new QPushButton(QStringLiteral("Cancel"), this))
    , m_targetPath(targetPath)
    , m_sourcePath(sourcePath)
    , m_error(std::move(error))
{
    setObjectName(QString::number(kDialogId));
    setWindowTitle(QStringLiteral("Copying..."));
    m_progress->setObjectName(QString::number(kProgressId));
    m_progress->setRange(0, kRange);
    m_progress->setValue(0);
    m_cancelButton->setObjectName(QStringLiteral("2"));
    connect(m_cancelButton, &QPushButton::clicked, this, [this] { Cancel(); });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_progress);
    layout->addWidget(m_cancelButton, 0, Qt::AlignRight);
    // Tests the member, since the parameter has been moved from.
    if (!m_error)
        m_error = [](const QString& text) { ZkMessageBox(text, BoxIcon::Error); };
}

CCopyProgressDlg::~CCopyProgressDlg()
{
    m_cancelled = true;
    if (m_copyThread.joinable())
        m_copyThread.join();
}

void CCopyProgressDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A second show must not start a second copy: assigning to a joinable std::thread ends the
    // program.
    if (m_copyThread.joinable() || m_ended)
        return;
    m_copyThread = std::thread([this] { CopyThread(); });
    SetTimer(kPollTimerId, kPollMs);
}

void CCopyProgressDlg::reject()
{
    Cancel();
}

void CCopyProgressDlg::CopyThread()
{
    const bool copied = zk::CopyFileWithProgress(
        m_sourcePath, m_targetPath, [this](uint64_t done, uint64_t total) {
            // For example 3 of 12 million bytes gives 2500; an empty source stays at 0.
            m_position = total ? int(done * kRange / total) : 0;
            return !m_cancelled;
        });
    if (!copied && !m_cancelled) {
        m_failed = true;
        m_cancelled = true;
    }
    // Set last, so a tick that sees it also finds the result flags final.
    m_ended = true;
}

void CCopyProgressDlg::OnTimer(unsigned id)
{
    if (id != kPollTimerId)
        return;
    m_progress->setValue(m_position);
    if (!m_ended)
        return;
    KillTimer(kPollTimerId);
    if (m_copyThread.joinable())
        m_copyThread.join();
    if (m_failed)
        m_error(zk::LoadString(kCopyFailed));
    done(m_cancelled ? QDialog::Rejected : QDialog::Accepted);
}
