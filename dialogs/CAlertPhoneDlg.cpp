/*
 * Edits the settings of a telephone alert and can place a test call with them. The constructor
 * loads the stored values, lists the lines able to call and fills the controls; TakeControls
 * copies the controls back into the members before Test or OK uses them. Test opens the line,
 * requests the call, optionally plays the message file into it and shows a modal dialog that
 * watches the call, then releases everything in a fixed order. Failures to open or call are turned
 * into text by LineOpenText and MakeCallText.
 */
#include "dialogs/CAlertPhoneDlg.h"

#include "app/SipLines.h"
#include "dialogs/CPhoneTestDlg.h"
#include "platform/paths/Paths.h"
#include "platform/telephony/CallMessagePlayer.h"
#include "platform/telephony/Telephony.h"
#include "res/strings/StringTable.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <optional>

namespace {

// Puts a result code into a string resource in place of its "%08x" marker, as eight lower-case hex
// digits. The cast to unsigned shows a negative code as its bit pattern: -1 becomes "ffffffff" and
// 16 becomes "00000010".
QString WithResult(unsigned id, int32_t result)
{
    return zk::LoadString(id).replace(QStringLiteral("%08x"),
        QStringLiteral("%1").arg(uint32_t(result), 8, 16, QLatin1Char('0')));
}

// The wait cursor while the test call is being set up.
class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    // A copy would restore the override cursor twice for a single set, so copying is ruled out.
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

} // namespace

CAlertPhoneDlg::CAlertPhoneDlg(
    const QString& keyPath, QWidget* parent, AlertDialogServices services)
    : CAlertDialogBase(keyPath, parent, std::move(services), QString::fromLatin1(kHelpTopic))
{
    setObjectName(Name(kDialogId));
    setWindowTitle(QStringLiteral("Configure Phone Alert"));
    CreateControls();

    m_device = int(ReadDword("phone_device", 0));
    m_number = ReadString("phone_number", QString());
    m_number2 = ReadString("phone_number2", QString());
    m_audio = int(ReadDword("phone_audio", 0));
    m_audioDevice = int(ReadDword("phone_audiodevice", 0));
    m_soundPath = ReadString("phone_soundpath", QString());
    m_duration = int(ReadDword("phone_duration", 30));
    m_retries = int(ReadDword("phone_retries", 1));
    m_break = int(ReadDword("phone_break", 1));
    m_breakTime = int(ReadDword("phone_breaktime", 10));

    // Every line that has a name and can place calls, by its number.
    QStringList withoutProxy;
    if (const std::shared_ptr<zk::Telephony> telephony = m_services.telephony()) {
        for (uint32_t device = 0; device < telephony->LineCount(); ++device) {
            QString name;
            bool canCall = false;
            // Lines that cannot be queried or have no name are left out altogether, and do not
            // appear in the text about missing proxies either.
            if (!telephony->LineDevCaps(device, &name, &canCall) || name.isEmpty())
                continue;
            if (canCall)
                m_lineList->addItem(name, device);
            else
                withoutProxy << name;
        }
    }
    // Looks up the stored number, not a position: with the entries 0 and 2, a stored 2 selects
    // position 1. A number that is not listed gives -1 and leaves the list without a selection.
    m_lineList->setCurrentIndex(m_lineList->findData(uint32_t(m_device)));
    if (m_lineList->count() == 0) {
        // The text is built once, here, and Test shows it later. A line set up while the dialog is
        // open is noticed only when the dialog is opened again.
        m_noLineText = NoLineText(withoutProxy);
        m_lineList->setPlaceholderText(QStringLiteral("No SIP line can call (Test says why)"));
        m_lineList->setToolTip(m_noLineText);
    }
    m_audioList->addItems(m_services.outputDevices());
    // The call carries the message: no sound device is needed.
    m_audioList->setPlaceholderText(
        QStringLiteral("None (not needed: the call carries the message)"));
    // Here the stored value is a list position. One outside the present devices selects nothing,
    // so the placeholder shows.
    m_audioList->setCurrentIndex(
        m_audioDevice >= 0 && m_audioDevice < m_audioList->count() ? m_audioDevice : -1);

    m_numberEdit->setText(m_number);
    m_number2Edit->setText(m_number2);
    m_audioCheck->setChecked(m_audio != 0);
    m_pathEdit->setText(m_soundPath);
    m_breakCheck->setChecked(m_break != 0);
    m_durationEdit->Load(m_duration);
    m_retriesEdit->Load(m_retries);
    m_breakEdit->Load(m_breakTime);
    // Reads the controls back so that the members agree with what is displayed, for instance after
    // a stored device was not found.
    TakeControls();
    EnableBreak();
}

void CAlertPhoneDlg::CreateControls()
{
    auto* connection = new QGroupBox(QStringLiteral("Connection"), this);
    auto* form = new QFormLayout(connection);
    m_lineList = new QComboBox(this);
    m_lineList->setObjectName(Name(kLineId));
    m_numberEdit = new QLineEdit(this);
    m_numberEdit->setObjectName(Name(kNumberId));
    m_number2Edit = new QLineEdit(this);
    m_number2Edit->setObjectName(Name(kNumber2Id));
    form->addRow(QStringLiteral("Device"), m_lineList);
    auto* numberRow = new QHBoxLayout;
    numberRow->addWidget(m_numberEdit, 1);
    numberRow->addWidget(new QLabel(QStringLiteral("See Help for format"), this));
    form->addRow(QStringLiteral("Phone #"), numberRow);
    form->addRow(QStringLiteral("Alt #"), m_number2Edit);

    auto* message = new QGroupBox(QStringLiteral("Message"), this);
    auto* messageForm = new QFormLayout(message);
    m_audioCheck = new QCheckBox(QStringLiteral("Play audio file"), this);
    m_audioCheck->setObjectName(Name(kAudioId));
    m_audioList = new QComboBox(this);
    m_audioList->setObjectName(Name(kAudioDeviceId));
    // m_pathEdit is placed in the row below together with the browse button returned here.
    QPushButton* browse = AddPathEdit(kPathId, kBrowseId);
    auto* record = new QPushButton(QStringLiteral("Record..."), this);
    record->setObjectName(Name(kRecordId));
    // Keeps Enter in a text field from opening the recorder.
    record->setAutoDefault(false);
    messageForm->addRow(m_audioCheck);
    messageForm->addRow(QStringLiteral("Device"), m_audioList);
    auto* fileRow = new QHBoxLayout;
    fileRow->addWidget(m_pathEdit, 1);
    fileRow->addWidget(browse);
    fileRow->addWidget(record);
    messageForm->addRow(QStringLiteral("File"), fileRow);

    auto* top = new QGroupBox(this);
    top->setFlat(true);
    auto* topLayout = new QVBoxLayout(top);
    topLayout->setContentsMargins(0, 0, 0, 0);
    topLayout->addWidget(connection);
    topLayout->addWidget(message);

    auto* timer = new QGroupBox(QStringLiteral("Timer"), this);
    auto* timerLayout = new QVBoxLayout(timer);
    auto* durationRow = new QHBoxLayout;
    durationRow->addWidget(new QLabel(QStringLiteral("Hang-up after"), this));
    // The edit and its spin control have separate ids but share one range, in whole seconds.
    m_durationEdit = AddTimeEdit(durationRow, kDurationId, kDurationSpinId, kDurationRange);
    durationRow->addWidget(new QLabel(QStringLiteral("sec."), this));
    durationRow->addStretch(1);
    timerLayout->addLayout(durationRow);
    auto* retriesRow = new QHBoxLayout;
    retriesRow->addWidget(new QLabel(QStringLiteral("Connection attempts"), this));
    m_retriesEdit = AddTimeEdit(retriesRow, kRetriesId, kRetriesSpinId, kRetriesRange);
    retriesRow->addWidget(new QLabel(QStringLiteral("(30sec auto-redial)"), this));
    retriesRow->addStretch(1);
    timerLayout->addLayout(retriesRow);
    timerLayout->addLayout(BreakRow(QStringLiteral("min. between alerts"), kPhoneBreakRange));

    LayOut(top, timer, kTestId);

    connect(browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
    connect(record, &QPushButton::clicked, this, [this] { OnRecord(); });
}

void CAlertPhoneDlg::TakeControls()
{
    // The three edits parse their text before their values are read below, so that typed input
    // counts even if it was not yet taken in.
    m_durationEdit->ParseText();
    m_retriesEdit->ParseText();
    m_breakEdit->ParseText();
    // Stores the line number carried by the entry, not its position. Without a selection the
    // number is 0, the same as the default for a missing setting.
    m_device = m_lineList->currentIndex() >= 0 ? int(m_lineList->currentData().toUInt()) : 0;
    m_number = m_numberEdit->text();
    m_number2 = m_number2Edit->text();
    m_audio = m_audioCheck->isChecked() ? 1 : 0;
    // No selection is index -1, which is stored as 0.
    m_audioDevice = std::max(m_audioList->currentIndex(), 0);
    m_soundPath = m_pathEdit->text();
    m_duration = m_durationEdit->Value();
    m_retries = m_retriesEdit->Value();
    m_break = m_breakCheck->isChecked() ? 1 : 0;
    m_breakTime = m_breakEdit->Value();
}

void CAlertPhoneDlg::OnBrowse()
{
    const std::optional<QString> chosen = m_services.pickFile(this, zk::LoadString(kIdsTitle),
        zk::DataRoot() + QStringLiteral("/Sounds"), zk::LoadString(kIdsFilter),
        QStringLiteral("wav"));
    // An empty result means that nothing was chosen, and the present path stays.
    if (!chosen)
        return;
    m_soundPath = *chosen;
    // The edit must be updated along with the member, because TakeControls reads the path back
    // from the edit.
    m_pathEdit->setText(m_soundPath);
}

void CAlertPhoneDlg::OnRecord()
{
    const std::optional<QString> recorded = m_services.recordMessage(this);
    if (!recorded)
        return;
    m_soundPath = *recorded;
    m_pathEdit->setText(m_soundPath);
}

// Distinguishes three cases: no unusable lines at all means that no account is stored, while one
// or several are named in a singular or plural sentence, such as "The SIP lines Home, Office have
// no proxy". The setup instructions follow each.
QString CAlertPhoneDlg::NoLineText(const QStringList& withoutProxy)
{
    QString missing;
    if (withoutProxy.isEmpty())
        missing = QStringLiteral("No telephone line is set up: phone alerts call through a SIP "
                                 "account, and none is stored.");
    else if (withoutProxy.size() == 1)
        missing = QStringLiteral("The SIP line %1 has no proxy, so it cannot place calls.")
                      .arg(withoutProxy.constFirst());
    else
        missing = QStringLiteral("The SIP lines %1 have no proxy, so they cannot place calls.")
                      .arg(withoutProxy.join(QStringLiteral(", ")));
    return missing + QStringLiteral("\n\n") + SipLineSetupText();
}

QString CAlertPhoneDlg::LineOpenText(int32_t result) const
{
    // A busy line gets a sentence with its name as shown in the list; other codes go into the
    // general line error text.
    if (result == zk::LINEERR_ALLOCATED)
        return QStringLiteral("The line \"%1\" is busy with another call (error %2).")
            .arg(m_lineList->currentText())
            .arg(uint32_t(result), 8, 16, QLatin1Char('0'));
    return WithResult(kIdsLineError, result);
}

QString CAlertPhoneDlg::MakeCallText(int32_t result) const
{
    if (result == zk::LINEERR_INVALADDRESS) {
        // The same error code covers an empty and a malformed number, so the number itself decides
        // which advice is given. One of blanks only counts as empty.
        if (m_number.trimmed().isEmpty())
            return QStringLiteral("Enter the phone number to call in Phone #.");
        return QStringLiteral("The number \"%1\" cannot be dialled: use digits, +, * and # "
                              "(blanks, -, ., ( and ) are left out).")
            .arg(m_number);
    }
    return WithResult(kIdsCallError, result);
}

// Tries the values now in the controls, saved or not, and calls only the first number. Once the
// line is open, every way out has to close it.
void CAlertPhoneDlg::OnTest()
{
    TakeControls();
    if (m_lineList->count() == 0) {
        m_services.message(m_noLineText);
        return;
    }
    // Held in an optional so that the cursor can be restored early, before a message or the modal
    // dialog appears.
    std::optional<WaitCursor> waiting(std::in_place);
    const std::shared_ptr<zk::Telephony> telephony = m_services.telephony();
    uint32_t line = 0;
    // A missing telephony service is reported like a bad device, so both share one error path.
    const int32_t opened
        = telephony ? telephony->LineOpen(uint32_t(m_device), &line) : zk::LINEERR_BADDEVICEID;
    if (opened != 0) {
        waiting.reset();
        m_services.message(LineOpenText(opened));
        return;
    }
    // Cleared before the call is requested, so that a reply left from an earlier call is not taken
    // for this one.
    m_services.clearLastReply();
    // Stays 0 until a call handle is stored, and must outlive the request and the dialog that
    // watches it. It is read again after the dialog closes.
    std::atomic<uint32_t> call {0};
    const int32_t request = telephony->LineMakeCall(line, &call, m_number);
    // Only negative results are errors. Others identify the request and are passed on to the
    // dialog.
    if (request < 0) {
        telephony->LineClose(line);
        waiting.reset();
        m_services.message(MakeCallText(request));
        return;
    }
    // Declared outside the dialog's block because the dialog receives a pointer to it, which must
    // stay valid until the dialog is gone.
    zk::CallMessagePlayer player;
    if (m_audio) {
        player.SetLine(telephony.get(), line);
        player.Play(m_audioDevice, zk::MapWindowsPath(m_soundPath));
    }
    CPhoneTestDlg::Services watch;
    watch.lastReply = m_services.lastReply;
    // The lambda holds its own reference to the telephony object, so status queries stay valid for
    // as long as the dialog keeps the function.
    watch.callStatus = [telephony](uint32_t handle, zk::LineCallStatus* status) {
        return telephony->LineGetCallStatus(handle, status);
    };
    waiting.reset();
    {
        CPhoneTestDlg dialog(call, request, m_audio ? &player : nullptr, this, watch);
        m_services.runModal(dialog);
    }
    // The player works on the open line through a raw pointer, so it stops first. The call is
    // dropped next, if a handle ever arrived, and the line is closed last.
    player.Stop();
    if (const uint32_t handle = call.load())
        telephony->LineDrop(handle);
    telephony->LineClose(line);
}

void CAlertPhoneDlg::OnOK()
{
    // Takes in the latest edits, so that the values written are those on screen.
    TakeControls();
    WriteDword("phone_audio", zk::DWORD(m_audio));
    WriteDword("phone_break", zk::DWORD(m_break));
    WriteDword("phone_device", zk::DWORD(m_device));
    WriteDword("phone_retries", zk::DWORD(m_retries));
    WriteDword("phone_duration", zk::DWORD(m_duration));
    WriteDword("phone_breaktime", zk::DWORD(m_breakTime));
    WriteDword("phone_audiodevice", zk::DWORD(m_audioDevice));
    WriteString("phone_number", m_number);
    WriteString("phone_number2", m_number2);
    WriteString("phone_soundpath", m_soundPath);
    accept();
}
