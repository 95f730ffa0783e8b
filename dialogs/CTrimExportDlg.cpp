/*
 * Exports the marked part of a clip, or the clip without it, on a worker thread while the dialog
 * shows progress. Run stores the clip and its marks, exec loads the remembered choices, OnOK
 * builds the job and starts the thread, and OnTimer watches for its end, joins it and closes the
 * dialog. The worker reports through two flags and a locked message queue and leaves the widgets
 * to the GUI thread. SetClip has to come before exec, because the proposed file name is made from
 * the clip path.
 */
#include "dialogs/CTrimExportDlg.h"

#include "app/RegistryHelpers.h"
#include "dialogs/CAppPropertySheet.h"
#include "dialogs/CameraPage.h"
#include "res/strings/StringTable.h"
#include "ui/ClipViewerGeometry.h"
#include "ui/MessageBox.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr unsigned kSaveTitle = 58656;
const QString kDefaults = QStringLiteral("Defaults");
const QString kExportKey = QStringLiteral("Clips\\Export");

using zk::pages::Id;

// Ties a registry value name to a member of WmFormatValues and its default. OnProperties loads and
// stores through the same table, so a row added to it is handled in both directions.
struct WmValue {
    const char* name;
    int WmFormatValues::*field;
    int defaultValue;
};
constexpr WmValue kWmValues[] = {
    {"wm_xres", &WmFormatValues::width, 0},
    {"wm_yres", &WmFormatValues::height, 0},
    {"wm_acodec", &WmFormatValues::audioCodec, -1},
    {"wm_vcodec", &WmFormatValues::videoCodec, -1},
    {"wm_aformat", &WmFormatValues::audioFormat, -1},
    {"wm_vquality", &WmFormatValues::quality, 80},
    {"wm_vbitrate", &WmFormatValues::videoBitRate, 196608},
    {"wm_keyframes", &WmFormatValues::keyFrames, 8},
    {"wm_vbuffer", &WmFormatValues::videoBuffer, 3000},
    {"wm_abuffer", &WmFormatValues::audioBuffer, 3000},
    {"wm_aoffset", &WmFormatValues::audioOffset, 0},
};

} // namespace

CTrimExportDlg::CTrimExportDlg(const QString& registryRoot, QWidget* parent)
    : QDialog(parent)
    , m_registryRoot(registryRoot)
{
    setObjectName(QStringLiteral("CTrimExportDlg"));
    setWindowTitle(QStringLiteral("Trim/Export"));
    setFont(CAppPropertySheet::DialogFont());
    CreateControls();
    m_timer = new QTimer(this);
    m_timer->setInterval(kTimerMs);
    connect(m_timer, &QTimer::timeout, this, [this] { OnTimer(); });
    m_message = [](const QString& text) { ZkMessageBox(text, BoxIcon::Exclamation); };
}

// Destroying a joinable std::thread ends the program, so the destructor waits for the worker. The
// cancel flag is set first, or the wait could last for the rest of the export. The job itself is
// freed only after the join, since the worker is using it.
CTrimExportDlg::~CTrimExportDlg()
{
    if (m_job)
        m_job->cancel.store(true);
    if (m_worker.joinable())
        m_worker.join();
}

void CTrimExportDlg::CreateControls()
{
    auto* layout = new QVBoxLayout(this);

    auto* formatBox = new QGroupBox(QStringLiteral("Format"), this);
    auto* formatRow = new QHBoxLayout(formatBox);
    m_aviButton = new QRadioButton(QStringLiteral("AVI"), formatBox);
    m_aviButton->setObjectName(Id(kAviId));
    m_wmvButton = new QRadioButton(QStringLiteral("Windows Media"), formatBox);
    m_wmvButton->setObjectName(Id(kWindowsMediaId));
    m_properties = new QPushButton(QStringLiteral("Properties..."), formatBox);
    m_properties->setObjectName(Id(kPropertiesId));
    formatRow->addWidget(m_aviButton);
    formatRow->addWidget(m_wmvButton);
    formatRow->addStretch();
    formatRow->addWidget(m_properties);
    layout->addWidget(formatBox);

    auto* outputBox = new QGroupBox(QStringLiteral("Output"), this);
    auto* outputGrid = new QGridLayout(outputBox);
    m_replaceButton = new QRadioButton(QStringLiteral("Replace current file"), outputBox);
    m_replaceButton->setObjectName(Id(kReplaceId));
    m_newFileButton = new QRadioButton(QStringLiteral("Create a new file..."), outputBox);
    m_newFileButton->setObjectName(Id(kNewFileId));
    m_path = new QLineEdit(outputBox);
    m_path->setObjectName(Id(kPathId));
    m_path->setMinimumWidth(320);
    m_browse = new QPushButton(QStringLiteral("..."), outputBox);
    m_browse->setObjectName(Id(kBrowseId));
    outputGrid->addWidget(m_replaceButton, 0, 0, 1, 2);
    outputGrid->addWidget(m_newFileButton, 1, 0, 1, 2);
    outputGrid->addWidget(m_path, 2, 0);
    outputGrid->addWidget(m_browse, 2, 1);
    layout->addWidget(outputBox);

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(Id(kProgressId));
    layout->addWidget(m_progress);

    auto* buttons = new QDialogButtonBox(this);
    m_ok = buttons->addButton(QDialogButtonBox::Ok);
    m_ok->setObjectName(Id(kOkId));
    m_cancel = buttons->addButton(QDialogButtonBox::Cancel);
    m_cancel->setObjectName(Id(kCancelId));
    layout->addWidget(buttons);

    auto* formats = new QButtonGroup(this);
    formats->addButton(m_aviButton, 0);
    formats->addButton(m_wmvButton, 1);
    auto* replace = new QButtonGroup(this);
    replace->addButton(m_replaceButton, 0);
    replace->addButton(m_newFileButton, 1);
    // The clicked signal is not sent by setChecked, so OnFormat and OnInitDialog can set the
    // buttons without calling back into these handlers.
    connect(m_aviButton, &QRadioButton::clicked, this, [this] { OnFormat(0); });
    connect(m_wmvButton, &QRadioButton::clicked, this, [this] { OnFormat(1); });
    connect(m_replaceButton, &QRadioButton::clicked, this, [this] { m_replace = 0; });
    connect(m_newFileButton, &QRadioButton::clicked, this, [this] { m_replace = 1; });
    connect(m_browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
    connect(m_properties, &QPushButton::clicked, this, [this] { OnProperties(); });
    // OK and Cancel go through OnOK and OnCancel (accept and reject below).
    connect(m_ok, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
}

void CTrimExportDlg::SetClip(const QString& path, uint32_t startMark, uint32_t endMark)
{
    m_clipPath = path;
    // The mark words carry the mark's kind in their top bits.
    startMark &= zk::viewer::kMarkFrameMask;
    endMark &= zk::viewer::kMarkFrameMask;
    // Marks in reverse order cut the marked part out.
    m_cutOut = startMark > endMark;
    // Sorted here, so m_first is not greater than m_last whatever the order of the marks. Start
    // 500 and end 200 give 200 to 500 with m_cutOut set; equal marks do not count as reversed.
    m_first = int32_t(std::min(startMark, endMark));
    m_last = int32_t(std::max(startMark, endMark));
}

TrimExportResult CTrimExportDlg::Run(const QString& path, uint32_t startMark, uint32_t endMark)
{
    SetClip(path, startMark, endMark);
    TrimExportResult result;
    result.ok = exec() == QDialog::Accepted;
    // This and the path are filled in after a cancel too, so a caller has to look at ok first.
    result.replace = m_replace == 0;
    result.exportedPath = OutputPath();
    return result;
}

int CTrimExportDlg::exec()
{
    OnInitDialog();
    return QDialog::exec();
}

void CTrimExportDlg::OnInitDialog()
{
    // A stored value other than 0 counts as 1. Without a stored value the dialog starts with
    // replacing the current file and with AVI.
    m_replace = int(GetRegDword(m_registryRoot, kDefaults, QStringLiteral("TrimReplace"), 0)) == 0 ? 0 : 1;
    m_format = int(GetRegDword(m_registryRoot, kDefaults, QStringLiteral("TrimFormat"), 0)) == 0 ? 0 : 1;
    m_replaceButton->setChecked(m_replace == 0);
    m_newFileButton->setChecked(m_replace == 1);
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    // Comes last because it also proposes the output name and sets the state of the Properties
    // button.
    OnFormat(m_format);
}

void CTrimExportDlg::OnFormat(int format)
{
    m_format = format;
    m_aviButton->setChecked(format == 0);
    m_wmvButton->setChecked(format == 1);
    const QFileInfo info(m_clipPath);
    // Takes off the suffix and its dot. For /clips/a.xyz that is 3 + 1 characters, leaving
    // /clips/a; if /clips/a_1.avi exists, the AVI proposal is /clips/a_2.avi.
    const QString base = m_clipPath.left(m_clipPath.size() - info.suffix().size()
        - (info.suffix().isEmpty() ? 0 : 1));
    const QString extension = format == 0 ? QStringLiteral("avi") : QStringLiteral("wmv");
    for (int n = 1;; ++n) {
        const QString name = QStringLiteral("%1_%2.%3").arg(base).arg(n).arg(extension);
        if (!QFileInfo::exists(name)) {
            m_proposedName = name;
            break;
        }
    }
    // Choosing a format, even the same one again, replaces a typed or browsed path with a new
    // proposal.
    m_path->setText(m_proposedName);
    m_properties->setEnabled(format == 1);
}

// In replace mode the job still writes to the free proposed name and not over the clip it reads.
// The text in the path box is ignored then.
QString CTrimExportDlg::OutputPath() const
{
    return m_replace == 0 ? m_proposedName : m_path->text();
}

void CTrimExportDlg::OnBrowse()
{
    std::optional<QString> chosen;
    if (m_askSavePath) {
        chosen = m_askSavePath(m_path->text());
    } else {
        const bool avi = m_format == 0;
        QFileDialog dialog(this, zk::LoadString(kSaveTitle), QFileInfo(m_clipPath).path(),
            avi ? QStringLiteral("AVI files (*.avi)") : QStringLiteral("WMV files (*.wmv)"));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setDefaultSuffix(avi ? QStringLiteral("avi") : QStringLiteral("wmv"));
        dialog.selectFile(QFileInfo(m_path->text()).fileName());
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            chosen = dialog.selectedFiles().front();
    }
    if (chosen) {
        m_path->setText(*chosen);
        // A browsed path would be ignored in replace mode, so the choice moves to a new file. The
        // member is set by hand because setChecked does not run the click handler.
        m_replace = 1;
        m_newFileButton->setChecked(true);
    }
}

void CTrimExportDlg::OnProperties()
{
    WmFormatValues values;
    // Defaults pass through the registry call as unsigned numbers: -1 goes in as 4294967295 and is
    // turned back into -1 by the int32_t cast.
    for (const WmValue& v : kWmValues)
        values.*v.field = int(int32_t(
            GetRegDword(m_registryRoot, kExportKey, QLatin1String(v.name), uint32_t(v.defaultValue))));
    bool accepted;
    if (m_runWmFormat) {
        accepted = m_runWmFormat(values);
    } else {
        CWmFormatDlg dialog(this);
        dialog.m_values = values;
        accepted = dialog.exec() == QDialog::Accepted;
        values = dialog.m_values;
    }
    // A cancelled format dialog leaves the registry untouched; the changed values exist only in
    // the local copy.
    if (!accepted)
        return;
    for (const WmValue& v : kWmValues)
        SetRegDword(m_registryRoot, kExportKey, QLatin1String(v.name), uint32_t(values.*v.field));
}

// Cancel is not in the list, so a running export can still be stopped. Properties also depends on
// the format, so it gets its own line.
void CTrimExportDlg::SetControlsEnabled(bool enabled)
{
    for (QWidget* w : std::initializer_list<QWidget*> {m_ok, m_browse, m_aviButton, m_wmvButton,
             m_replaceButton, m_newFileButton, m_path})
        w->setEnabled(enabled);
    m_properties->setEnabled(enabled && m_format == 1);
}

void CTrimExportDlg::OnOK()
{
    // Assigning a new thread to m_worker while it is still joinable would end the program, so a
    // second start is turned away.
    if (IsRunning())
        return;
    const QString output = OutputPath();
    if (output.isEmpty())
        return;
    SetControlsEnabled(false);
    zk::trim::TrimRequest request;
    request.clipPath = m_clipPath;
    request.outputPath = output;
    request.format = m_format == 0 ? zk::trim::TrimFormat::Avi : zk::trim::TrimFormat::WindowsMedia;
    request.first = m_first;
    request.last = m_last;
    request.cutOut = m_cutOut;
    request.registryRoot = m_registryRoot;
    // The job may report from the worker thread, so its texts go into the queue through
    // PostMessage instead of straight to a message box.
    m_job = std::make_unique<zk::trim::TrimExportJob>(
        request, [this](const QString& text) { PostMessage(text); });
    // The last point at which the job can be changed without the worker already using it.
    if (m_prepareJob)
        m_prepareJob(*m_job);
    // Both flags are cleared before the thread exists; cleared later, they could wipe out the
    // result of a quick export.
    m_workerEnded.store(false);
    m_jobSucceeded.store(false);
    // On Linux, setpriority with a thread id changes that thread alone, so the GUI thread keeps
    // its priority.
    m_worker = std::thread([this] {
        // Below normal: the export never slows the cameras.
        setpriority(PRIO_PROCESS, pid_t(gettid()), 5);
        // The result is stored before the end flag, so OnTimer finds it in place once it sees the
        // flag.
        m_jobSucceeded.store(m_job->Run());
        m_workerEnded.store(true);
    });
    m_timer->start();
}

void CTrimExportDlg::OnTimer()
{
    if (m_job)
        m_progress->setValue(m_job->progress.load());
    if (!m_worker.joinable() || !m_workerEnded.load())
        return;
    // The end flag is the worker's last act, so this join returns almost at once and does not
    // freeze the dialog.
    m_worker.join();
    // Stopped before the messages are shown: a message box can run its own event loop, in which
    // another tick could arrive.
    m_timer->stop();
    // Shows what is left before the dialog closes. Calls still queued by PostMessage then find the
    // queue empty and return.
    ShowMessages();
    // A cancel request outweighs a job that succeeded before it noticed the request.
    m_succeeded = m_jobSucceeded.load() && !m_cancelRequested;
    m_job.reset();
    if (m_succeeded) {
        // The choices are remembered only after a successful export.
        SetRegDword(m_registryRoot, kDefaults, QStringLiteral("TrimFormat"), uint32_t(m_format));
        SetRegDword(m_registryRoot, kDefaults, QStringLiteral("TrimReplace"), uint32_t(m_replace));
        done(QDialog::Accepted);
    } else {
        done(QDialog::Rejected);
    }
}

void CTrimExportDlg::OnCancel()
{
    // During an export this only asks the job to stop. The dialog stays open until OnTimer sees
    // the worker end, and the button is greyed because one request is enough.
    if (IsRunning()) {
        m_cancelRequested = true;
        if (m_job)
            m_job->cancel.store(true);
        m_cancel->setEnabled(false);
        return;
    }
    done(QDialog::Rejected);
}

void CTrimExportDlg::accept()
{
    OnOK();
}

// Escape arrives here, so it cancels a running export instead of closing the dialog while the
// worker still uses it.
void CTrimExportDlg::reject()
{
    OnCancel();
}

void CTrimExportDlg::closeEvent(QCloseEvent* event)
{
    // The close is refused during an export and treated as Cancel; OnTimer closes the dialog
    // afterwards.
    if (IsRunning()) {
        OnCancel();
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// Runs on the thread that reports the text. The lock covers only the push, and the queued call
// makes ShowMessages run on the dialog's thread.
void CTrimExportDlg::PostMessage(const QString& text)
{
    {
        std::lock_guard lock(m_messageLock);
        m_messages.push_back(text);
    }
    QMetaObject::invokeMethod(this, [this] { ShowMessages(); }, Qt::QueuedConnection);
}

// Takes one text at a time, oldest first, and shows it with the lock released, so the worker can
// go on posting while a message box is open. Texts added meanwhile are picked up by the same loop.
void CTrimExportDlg::ShowMessages()
{
    for (;;) {
        QString text;
        {
            std::lock_guard lock(m_messageLock);
            if (m_messages.empty())
                return;
            text = m_messages.front();
            m_messages.pop_front();
        }
        if (m_message)
            m_message(text);
    }
}
