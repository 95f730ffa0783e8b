/*
 * Edits one camera's alert switches, disarm delay and digital output, driven by the kRows table
 * that ties each alert type to its controls, registry value and member. OnInitDialog loads the
 * members from the registry, DoDataExchange moves them to and from the controls, and OnOK writes
 * them back. A Configure button runs OnConfigure, which gets a dialog from MakeDialog and ticks
 * the type's box when that dialog is accepted. MakeDialog asks the factory first and falls back to
 * the sound and run dialogs built here.
 */
#include "dialogs/CCamAlerts.h"

#include "app/RegistryHelpers.h"
#include "camera/CameraSettings.h"
#include "dialogs/CAlertEmailDlg.h"
#include "dialogs/CAlertImDlg.h"
#include "dialogs/CAlertPhoneDlg.h"
#include "dialogs/CAlertRunDlg.h"
#include "dialogs/CAlertSmsDlg.h"
#include "dialogs/CAlertSoundDlg.h"
#include "dialogs/CCameraProps.h"
#include "dialogs/CameraPage.h"
#include "dialogs/DataExchange.h"
#include "dialogs/EditParsing.h"
#include "dialogs/NumberEdits.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

using zk::pages::Id;

// The order matters twice: OnConfigure uses int(type) as the index, so the rows must follow the
// AlertType enumerators, and CreateControls puts the first three rows in the local group and the
// rest in the Internet group.
const CCamAlerts::Row CCamAlerts::kRows[6] = {
    {AlertType::Sound, kSoundId, kSoundConfigureId,
        "Sound an alarm using the computer's sound device", "sound", &CCamAlerts::m_sound},
    {AlertType::Phone, kPhoneId, kPhoneConfigureId, "Place a phone call through a SIP account",
        "phone", &CCamAlerts::m_phone},
    {AlertType::Run, kRunId, kRunConfigureId, "Run a program or execute a script", "run",
        &CCamAlerts::m_run},
    {AlertType::Sms, kSmsId, kSmsConfigureId, "Send an SMS text message to a cell phone", "sms",
        &CCamAlerts::m_sms},
    {AlertType::Email, kEmailId, kEmailConfigureId, "Send an email message via SMTP server",
        "email", &CCamAlerts::m_email},
    {AlertType::Im, kImId, kImConfigureId, "Send an XMPP instant message", "im", &CCamAlerts::m_im},
};

CCamAlerts::CCamAlerts()
    : CCameraPage(kDialogId, QStringLiteral("Alerts"), QStringLiteral("::/alerts.htm"))
{
    setObjectName(QStringLiteral("CCamAlerts"));
    // The services are read when a dialog is made, not now, so SetDialogServices still takes
    // effect after construction.
    m_factory
        = [this](const AlertDialogRequest& request) { return MakeAlertDialog(request, m_services); };
}

QString CCamAlerts::KeyPath() const
{
    return CameraSubkeyPath(u"Alerts");
}

void CCamAlerts::CreateControls()
{

    auto* disarming = new QGroupBox(QStringLiteral("Disarming"), this);
    auto* disarmRow = new QHBoxLayout(disarming);
    CSpinButton* delaySpin = nullptr;
    m_delayEdit = NumberEdit(kDelayId, kDelaySpinId, 0, kMaxDelay, 60, Typing::AnyText, delaySpin);
    disarmRow->addWidget(Label("Allow disarm time by delaying alerts"));
    disarmRow->addWidget(m_delayEdit);
    disarmRow->addWidget(delaySpin);
    disarmRow->addWidget(Label("sec."));
    disarmRow->addStretch(1);

    auto* local = new QGroupBox(QStringLiteral("Using this computer"), this);
    auto* internet = new QGroupBox(QStringLiteral("Using the Internet"), this);
    auto* localGrid = new QGridLayout(local);
    auto* internetGrid = new QGridLayout(internet);
    for (int i = 0; i < 6; ++i) {
        const Row& row = kRows[i];
        m_checks[i] = new QCheckBox(QString::fromUtf8(row.caption), this);
        m_checks[i]->setObjectName(Id(row.checkId));
        m_configure[i] = new QPushButton(QStringLiteral("Configure..."), this);
        m_configure[i]->setObjectName(Id(row.configureId));
        // Inside a dialog a push button is auto-default, so Enter in an edit field could otherwise
        // open a configuration dialog.
        m_configure[i]->setAutoDefault(false);
        // Row 4, e-mail, lands in the Internet grid at 4 % 3 = 1, its second line.
        QGridLayout* grid = i < 3 ? localGrid : internetGrid;
        grid->addWidget(m_checks[i], i % 3, 0);
        grid->addWidget(m_configure[i], i % 3, 1);
        const AlertType type = row.type;
        connect(m_configure[i], &QPushButton::clicked, this, [this, type] { OnConfigure(type); });
    }

    auto* output = new QGroupBox(QStringLiteral("External Digital Output"), this);
    auto* outputRow = new QHBoxLayout(output);
    m_dioCheck = new QCheckBox(QStringLiteral("Set digital output number "), this);
    m_dioCheck->setObjectName(Id(kDioId));
    m_dioEdit = NumberEdit(
        kDioNumberId, kDioNumberSpinId, 0, kMaxDioNumber, 60, Typing::AnyText, m_dioSpin);
    outputRow->addWidget(m_dioCheck);
    outputRow->addWidget(m_dioEdit);
    outputRow->addWidget(m_dioSpin);
    outputRow->addStretch(1);
    // clicked comes from the user alone; setChecked during a data exchange does not emit it, so
    // OnDio is not re-entered.
    connect(m_dioCheck, &QCheckBox::clicked, this, [this] { OnDio(); });

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(disarming);
    layout->addWidget(local);
    layout->addWidget(internet);
    layout->addWidget(output);
    layout->addStretch(1);
}

void CCamAlerts::DoDataExchange(CDataExchange& dx)
{
    for (int i = 0; i < 6; ++i)
        DDX_Check(dx, m_checks[i], this->*kRows[i].member);
    DDX_Check(dx, m_dioCheck, m_dio);
    DDX_Text(dx, m_delayEdit, m_delay);
    DDX_Text(dx, m_dioEdit, m_dioNumber);
}

bool CCamAlerts::OnInitDialog()
{
    const QString key = KeyPath();
    const auto read = [&](const char* name) {
        return int(
            GetRegDword(CameraAppRoot(), key, QString::fromLatin1(name), 0, KeyOpen::ExistingOnly));
    };
    // The members are filled before the base call, and the controls are touched only after it.
    // OnDio below copies the controls back into the members, so the loaded values must have
    // reached the controls by then. A missing value reads as 0, meaning off or no delay.
    for (const Row& row : kRows)
        this->*row.member = read(row.value);
    m_delay = read("delay");
    m_dio = read("dio");
    m_dioNumber = read("dio_number");
    CAppPropertyPage::OnInitDialog();

    // The four dialogs of the factory's types open only with a factory.
    for (int i = 0; i < 6; ++i) {
        const AlertType type = kRows[i].type;
        m_configure[i]->setEnabled(type == AlertType::Sound || type == AlertType::Run || m_factory);
    }
    OnDio();
    return true;
}

void CCamAlerts::OnDio()
{
    UpdateData(true);
    // The box itself is asked, not m_dio, so the enabling does not depend on how the exchange
    // above went.
    const bool on = m_dioCheck->isChecked();
    m_dioEdit->setEnabled(on);
    m_dioSpin->setEnabled(on);
}

std::unique_ptr<QDialog> MakeAlertDialog(
    const AlertDialogRequest& request, const AlertDialogServices& services)
{
    switch (request.type) {
    case AlertType::Email:
        return std::make_unique<CAlertEmailDlg>(
            request.keyPath, request.parent, request.camera, services);
    case AlertType::Sms:
        return std::make_unique<CAlertSmsDlg>(request.keyPath, request.parent, services);
    case AlertType::Phone:
        return std::make_unique<CAlertPhoneDlg>(request.keyPath, request.parent, services);
    case AlertType::Im:
        return std::make_unique<CAlertImDlg>(request.keyPath, request.parent, services);
    // Sound and run give null, which sends MakeDialog on to its own dialogs.
    default:
        return nullptr;
    }
}

std::unique_ptr<QDialog> CCamAlerts::MakeDialog(AlertType type)
{
    CameraSheetRequest& request = Props()->Request();
    const bool takesCamera = type == AlertType::Run || type == AlertType::Email;
    const AlertDialogRequest what {type, KeyPath(), this, takesCamera ? request.camera : nullptr};
    // A factory may replace any type, sound and run included. Null from it falls through to the
    // dialogs below, and for the other four types to no dialog at all.
    if (m_factory) {
        if (std::unique_ptr<QDialog> dialog = m_factory(what))
            return dialog;
    }
    if (type == AlertType::Sound)
        return std::make_unique<CAlertSoundDlg>(what.keyPath, this, m_services);
    if (type == AlertType::Run)
        return std::make_unique<CAlertRunDlg>(
            what.keyPath, this, what.camera, m_services, request.shortName);
    return nullptr;
}

void CCamAlerts::OnConfigure(AlertType type)
{
    // The boxes as they are now survive the dialog.
    if (!UpdateData(true)) {
        FocusFailedControl();
        return;
    }
    std::unique_ptr<QDialog> dialog = MakeDialog(type);
    // Without a dialog, or after Cancel, the type's box stays as it was.
    if (!dialog || dialog->exec() != QDialog::Accepted)
        return;
    // Accepting a configuration switches its type on: for Sms the index is 3 and m_sms becomes 1.
    // UpdateData(false) then refreshes the controls from the members, which is why the current
    // entries had to be read into them first.
    this->*kRows[int(type)].member = 1;
    UpdateData(false);
}

void CCamAlerts::OnOK()
{
    CAppPropertyPage::OnOK();
    // An empty key name leaves no camera subkey to write under.
    if (Props()->Request().keyName.isEmpty())
        return;
    // Stored unsigned, a negative delay would hold alerts back for ever.
    m_delay = std::clamp(m_delay, 0, kMaxDelay);
    const QString key = KeyPath();
    const auto write = [&](const char* name, int value) {
        SetRegDword(CameraAppRoot(), key, QString::fromLatin1(name), zk::DWORD(value));
    };
    write("im", m_im);
    write("run", m_run);
    write("sms", m_sms);
    write("sound", m_sound);
    write("email", m_email);
    write("phone", m_phone);
    write("dio", m_dio);
    write("dio_number", m_dioNumber);
    write("delay", m_delay);
}
