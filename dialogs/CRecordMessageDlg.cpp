/*
 * Records from a capture device into a temporary WAV file, plays that file in a loop and, on OK,
 * moves it to a chosen path. m_fileName names the file throughout and takes the chosen path only
 * after the move has worked, when m_saved is set too; until then closing the dialog deletes the
 * file. m_recordingOn is set from a successful start until OnStop, which uses it to tell recording
 * from playback. The device manager owns the inputs and must outlive the dialog.
 */
#include "dialogs/CRecordMessageDlg.h"

#include "app/AudioDevices.h"
#include "app/RegistryHelpers.h"
#include "app/TempFileName.h"
#include "app/ZorvKelmApp.h"
#include "camera/CameraSettings.h"
#include "dialogs/AudioPageRules.h"
#include "platform/media/SoundPlayer.h"
#include "platform/paths/Paths.h"
#include "res/strings/StringTable.h"
#include "ui/MainFrame.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSaveFile>
#include <QVBoxLayout>

#include <cstdio>

namespace {

const QString kRecorderKey = QStringLiteral("AudioRecorder");

// Without an application object the manager is a default-constructed static one, so the reference
// kept in m_devices stays valid for the life of the dialog.
CAudioDeviceManager& ProgramDevices()
{
    if (CZorvKelmApp* app = ZkAppOrNull())
        return app->m_audioDevices;
    static CAudioDeviceManager none;
    return none;
}

// A rename replaces an existing target in one step but fails across file systems, which is the
// case the copy in MoveOrCopyFile covers.
bool RenameOver(const QString& from, const QString& to)
{
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

} // namespace

std::optional<QString> PickSaveFile(QWidget* owner, const QString& title, const QString& folder,
    const QString& filter, const QString& suffix)
{
    QFileDialog dialog(owner, title, folder, filter);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(suffix);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

// Works on a copy and leaves the caller's set unchanged. An empty tick stays empty and is handed
// to MakeTempFileName as it is.
RecordMessageServices RecordMessageServices::WithDefaults() const
{
    RecordMessageServices s = *this;
    if (!s.pickSaveFile)
        s.pickSaveFile = PickSaveFile;
    if (!s.help)
        s.help = [](const QString& topic) { OpenHelpTopic(topic); };
    if (!s.move)
        s.move = RenameOver;
    return s;
}

bool MoveOrCopyFile(const QString& from, const QString& to,
    const std::function<bool(const QString&, const QString&)>& move)
{
    if (move(from, to))
        return true;
    // Copied through a temporary file beside the target, which replaces the
    // target only once it is whole.
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly))
        return false;
    QSaveFile target(to);
    if (!target.open(QIODevice::WriteOnly))
        return false;
    while (!source.atEnd()) {
        // Copies in pieces of 1 << 16 = 65536 bytes, so a long recording is not held in memory
        // whole. An empty piece before the end means a read error and gives up the copy, as a
        // short write does.
        const QByteArray chunk = source.read(1 << 16);
        if (chunk.isEmpty() || target.write(chunk) != chunk.size()) {
            target.cancelWriting();
            return false;
        }
    }
    if (!target.commit())
        return false;
    // The source goes only after the commit, so a whole copy exists at every moment.
    QFile::remove(from);
    return true;
}

CRecordMessageDlg::CRecordMessageDlg(
    QWidget* parent, CAudioDeviceManager* devices, RecordMessageServices services)
    : QDialog(parent)
    , m_devices(devices ? *devices : ProgramDevices())
    , m_services(services.WithDefaults())
{
    setObjectName(QStringLiteral("CRecordMessageDlg"));
    setWindowTitle(QStringLiteral("Record Message"));
    // An empty name is provided for: OnRecord then refuses to start, and the clean-up has nothing
    // to remove.
    m_fileName = MakeTempFileName(QStringLiteral("wav"), m_services.tick);
    m_playTimer.setInterval(kPlayPollMs);
    connect(&m_playTimer, &QTimer::timeout, this, [this] { OnPlayTick(); });

    m_device = int(GetRegDword(
        CameraAppRoot(), kRecorderKey, QStringLiteral("device"), 0, KeyOpen::ExistingOnly));
    m_format = int(GetRegDword(
        CameraAppRoot(), kRecorderKey, QStringLiteral("format"), 0, KeyOpen::ExistingOnly));
    CreateControls();
    for (const auto& device : m_devices.CaptureDevices())
        m_deviceCombo->addItem(device->Name());
    // A stored index past the end of the list, such as 3 with two inputs, selects nothing; Record
    // then does nothing until the user picks an input.
    m_deviceCombo->setCurrentIndex(m_device < m_deviceCombo->count() ? m_device : -1);
    m_formatCombo->setCurrentIndex(m_format < m_formatCombo->count() ? m_format : -1);
    // Play and OK become available through SetButtons(false), once the first recording has been
    // stopped.
    m_okButton->setEnabled(false);
    m_stopButton->setEnabled(false);
    m_playButton->setEnabled(false);
}

// Repeats the clean-up of reject because the dialog can be destroyed without it. Recording and
// playback stop before the file is removed, so neither is still using it.
CRecordMessageDlg::~CRecordMessageDlg()
{
    m_playTimer.stop();
    if (m_player)
        m_player->Stop();
    if (m_recordingOn)
        m_recordingOn->StopRecording();
    // A recording nobody saved does not outlive the dialog.
    if (!m_saved && !m_fileName.isEmpty())
        QFile::remove(m_fileName);
}

void CRecordMessageDlg::CreateControls()
{
    // Returns the widget with its own type, so the result fits the typed members without a cast.
    const auto named = [](auto* widget, int id) {
        widget->setObjectName(QString::number(id));
        return widget;
    };
    m_deviceCombo = named(new QComboBox(this), kDeviceId);
    m_formatCombo = named(new QComboBox(this), kFormatId);
    m_formatCombo->addItems(zk::audiopage::RecordFormatTexts());
    QFont fixed(QStringLiteral("Monospace"));
    fixed.setStyleHint(QFont::TypeWriter);
    m_formatCombo->setFont(fixed);
    m_recordButton = named(new QPushButton(QStringLiteral("Record"), this), kRecordId);
    m_playButton = named(new QPushButton(QStringLiteral("Play"), this), kPlayId);
    m_stopButton = named(new QPushButton(QStringLiteral("Stop"), this), kStopId);

    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(QStringLiteral("Microphone:"), this), 0, 0);
    grid->addWidget(m_deviceCombo, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Format:"), this), 1, 0);
    grid->addWidget(m_formatCombo, 1, 1);
    auto* row = new QHBoxLayout;
    row->addWidget(m_recordButton);
    row->addWidget(m_playButton);
    row->addWidget(m_stopButton);
    row->addStretch(1);

    auto* buttons = new QDialogButtonBox(
        QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Help, this);
    m_okButton = buttons->button(QDialogButtonBox::Ok);
    m_okButton->setObjectName(QStringLiteral("1"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("2"));
    buttons->button(QDialogButtonBox::Help)->setObjectName(QString::number(kHelpId));
    connect(buttons, &QDialogButtonBox::accepted, this, &CRecordMessageDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CRecordMessageDlg::reject);
    connect(buttons, &QDialogButtonBox::helpRequested, this,
        [this] { m_services.help(QString::fromLatin1(kHelpTopic)); });

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(row);
    layout->addWidget(buttons);

    connect(m_recordButton, &QPushButton::clicked, this, [this] { OnRecord(); });
    connect(m_playButton, &QPushButton::clicked, this, [this] { OnPlay(); });
    connect(m_stopButton, &QPushButton::clicked, this, [this] { OnStop(); });
}

// Running means recording or playback alike. OK is switched on at the first stop and not switched
// off here again; pressed during a later recording, it first goes through OnStop in accept.
void CRecordMessageDlg::SetButtons(bool running)
{
    m_stopButton->setEnabled(running);
    m_playButton->setEnabled(!running);
    m_recordButton->setEnabled(!running);
    if (!running)
        m_okButton->setEnabled(true);
}

void CRecordMessageDlg::OnRecord()
{
    // accept stores these two members, so what is remembered is the choice last tried with Record,
    // not a later change in the boxes.
    m_device = m_deviceCombo->currentIndex();
    m_format = m_formatCombo->currentIndex();
    const auto& devices = m_devices.CaptureDevices();
    if (m_recordingOn || m_device < 0 || size_t(m_device) >= devices.size() || m_format < 0
        || m_fileName.isEmpty())
        return;
    // Override cursors stack up, so each path from here on has to reach restoreOverrideCursor; an
    // early return would leave the wait cursor showing.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    CAudioCaptureDevice& device = *devices[size_t(m_device)];
    // The format is prepared before the file is opened, and a failure there skips the file
    // altogether.
    bool running = zk::SUCCEEDED(device.PrepareCapture(m_format))
        && zk::SUCCEEDED(device.OpenWaveFile(m_fileName));
    // An input that is already capturing is not started a second time; with the file open it
    // counts as running.
    if (running && !device.Capturing())
        running = zk::SUCCEEDED(device.StartCapture());
    if (running) {
        m_recordingOn = &device;
        SetButtons(true);
    } else {
        // Nothing records: the input is left as it was found.
        device.StopRecording();
    }
    QApplication::restoreOverrideCursor();
}

void CRecordMessageDlg::OnPlay()
{
    if (m_recordingOn)
        return;
    if (!m_player)
        m_player = std::make_unique<zk::CSoundPlayer>();
    // Only S_OK itself counts as playing; with another result the timer stays off and the buttons
    // stay as they were.
    if (m_player->Play(-1, m_fileName) == zk::S_OK) {
        m_playTimer.start();
        SetButtons(true);
    }
}

void CRecordMessageDlg::OnPlayTick()
{
    // The player plays a sound once: each end starts it again.
    long code = 0;
    // A wait of 0 keeps the GUI thread from blocking, and the loop empties the event queue so that
    // nothing piles up between ticks.
    while (m_player && m_player->WaitEvent(0, &code)) {
        if (code == zk::kSoundComplete) {
            m_player->Rewind();
            m_player->Run();
        }
    }
}

bool CRecordMessageDlg::Playing() const
{
    return m_player && !m_player->IsEmpty();
}

// accept and reject call this even when nothing runs. It then takes the playback branch, where
// stopping an idle timer has no effect and a player not yet made is skipped.
void CRecordMessageDlg::OnStop()
{
    if (m_recordingOn) {
        m_recordingOn->StopRecording();
        m_recordingOn = nullptr;
    } else {
        m_playTimer.stop();
        if (m_player)
            m_player->Stop();
    }
    SetButtons(false);
}

void CRecordMessageDlg::accept()
{
    // Ends a recording first, so the file is not moved while it is still being written.
    OnStop();
    const std::optional<QString> chosen = m_services.pickSaveFile(this, zk::LoadString(kIdsTitle),
        zk::DataRoot() + QStringLiteral("/Sounds"), zk::LoadString(kIdsFilter),
        QStringLiteral("wav"));
    // A cancelled picker or a failed move leaves the dialog open, with the recording under its
    // temporary name, ready to be saved again.
    if (!chosen || chosen->isEmpty())
        return;
    if (!MoveOrCopyFile(m_fileName, *chosen, m_services.move))
        return;
    m_fileName = *chosen;
    // From here on m_fileName is the user's own file, and this flag keeps the destructor from
    // deleting it.
    m_saved = true;
    SetRegDword(CameraAppRoot(), kRecorderKey, QStringLiteral("device"), zk::DWORD(m_device));
    SetRegDword(CameraAppRoot(), kRecorderKey, QStringLiteral("format"), zk::DWORD(m_format));
    QDialog::accept();
}

void CRecordMessageDlg::reject()
{
    OnStop();
    // Removing the file here means it is gone once the dialog closes, even if the object lives on.
    if (!m_saved && !m_fileName.isEmpty())
        QFile::remove(m_fileName);
    QDialog::reject();
}
