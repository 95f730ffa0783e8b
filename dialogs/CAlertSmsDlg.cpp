/*
 * Loads a camera's SMS alert from the settings under the given key, tries it out by mail and
 * writes it back on OK. The constructor reads stored values or defaults, fills the controls and
 * takes them back into the members, so both sides hold the same shortened texts. Later, Test and
 * OK start with TakeControls to refresh the members; the carrier is the exception, kept up to date
 * by OnCarrier. The message travels as mail to the number at the carrier's gateway, so Test needs
 * a mail server profile.
 */
#include "dialogs/CAlertSmsDlg.h"

#include "camera/CameraSettings.h"
#include "dialogs/CAlertEmailDlg.h"
#include "dialogs/CEmailTestDlg.h"
#include "dialogs/MailAlertRules.h"
#include "remote/AlertSenders.h"
#include "res/strings/StringTable.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QVBoxLayout>

CAlertSmsDlg::CAlertSmsDlg(const QString& keyPath, QWidget* parent, AlertDialogServices services)
    : CAlertDialogBase(keyPath, parent, std::move(services), QString::fromLatin1(kHelpTopic))
{
    setObjectName(Name(kDialogId));
    setWindowTitle(QStringLiteral("Configure SMS Alert"));
    // The edits and the carrier list are null until this call, so it must come before the fills
    // below.
    CreateControls();

    const CarrierSplit fallback = DefaultCarrier();
    m_server = ReadString("sms_server", QString());
    m_to = ReadString("sms_to", QStringLiteral("8005551212"));
    m_carrier = ReadString("sms_carrier", fallback.carrier);
    m_gateway = ReadString("sms_gateway", fallback.gateway.value_or(QString()));
    m_subject = ReadString("sms_subject", zk::LoadString(kIdsSubject));
    // The camera's name replaces "%s" in the default text alone; a stored text is used as it was
    // saved.
    m_text = ReadString("sms_text",
        zk::LoadString(kIdsText).replace(QStringLiteral("%s"), CameraNameOfAlertsKey(keyPath)));
    m_break = int(ReadDword("sms_break", 1));
    m_breakTime = int(ReadDword("sms_breaktime", 10));

    m_carrierList->addItems(CarrierLines());
    FillMailServerList(m_serverList, m_server);
    // With no matching line the index stays -1, which clears the selection that addItems made, and
    // OnCarrier then leaves m_carrier as stored.
    int carrier = -1;
    for (int i = 0; i < m_carrierList->count(); ++i) {
        if (m_carrierList->itemText(i).startsWith(m_carrier, Qt::CaseInsensitive)) {
            carrier = i;
            break;
        }
    }
    m_carrierList->setCurrentIndex(carrier);
    m_toEdit->setText(m_to.left(kMaxTo));
    m_gatewayEdit->setText(m_gateway.left(kMaxGateway));
    m_subjectEdit->setText(m_subject.left(kMaxSubject));
    m_textEdit->setPlainText(m_text.left(kMaxText));
    m_breakCheck->setChecked(m_break != 0);
    m_breakEdit->Load(m_breakTime);
    TakeControls();

    EnableBreak();
    OnCarrier();
    EnableServerOk();
    // Connected last, so that filling and selecting above does not run OnCarrier before the
    // gateway edit holds the stored gateway.
    connect(m_carrierList, &QComboBox::currentIndexChanged, this, [this] { OnCarrier(); });
}

void CAlertSmsDlg::CreateControls()
{
    QGroupBox* serverGroup = AddServerGroup(kServerId, kServersId);

    auto* message = new QGroupBox(QStringLiteral("Message"), this);
    auto* form = new QFormLayout(message);
    m_toEdit = new QLineEdit(this);
    m_toEdit->setObjectName(Name(kToId));
    m_toEdit->setMaxLength(kMaxTo);
    m_carrierList = new QComboBox(this);
    m_carrierList->setObjectName(Name(kCarrierId));
    m_gatewayEdit = new QLineEdit(this);
    m_gatewayEdit->setObjectName(Name(kGatewayId));
    m_gatewayEdit->setMaxLength(kMaxGateway);
    m_subjectEdit = new QLineEdit(this);
    m_subjectEdit->setObjectName(Name(kSubjectId));
    m_subjectEdit->setMaxLength(kMaxSubject);
    m_textEdit = new QPlainTextEdit(this);
    m_textEdit->setObjectName(Name(kTextId));
    m_textEdit->setMaximumHeight(60);
    form->addRow(QStringLiteral("To phone#:"), m_toEdit);
    auto* carrierRow = new QHBoxLayout;
    carrierRow->addWidget(m_carrierList, 1);
    carrierRow->addWidget(m_gatewayEdit, 1);
    form->addRow(QStringLiteral("Carrier:"), carrierRow);
    form->addRow(QStringLiteral("Subject:"), m_subjectEdit);
    form->addRow(QStringLiteral("Text:"), m_textEdit);

    LayOutMail(serverGroup, message, kTestId);
    // The text holds at most kMaxText characters; more typed are dropped.
    connect(m_textEdit, &QPlainTextEdit::textChanged, this, [this] {
        // setPlainText sends textChanged again; that second pass finds at most 80 characters and
        // returns, which ends the recursion. A paste that makes 95 characters loses the last 15,
        // and the cursor, reset by setPlainText, is put back at the end.
        const QString text = m_textEdit->toPlainText();
        if (text.size() <= kMaxText)
            return;
        m_textEdit->setPlainText(text.left(kMaxText));
        m_textEdit->moveCursor(QTextCursor::End);
    });
}

void CAlertSmsDlg::TakeControls()
{
    // Parsed first, so that Value below reflects a break time that is still being typed.
    m_breakEdit->ParseText();
    m_server = m_serverList->currentText();
    m_to = m_toEdit->text();
    m_gateway = m_gatewayEdit->text();
    m_subject = m_subjectEdit->text();
    m_text = m_textEdit->toPlainText();
    m_break = m_breakCheck->isChecked() ? 1 : 0;
    m_breakTime = m_breakEdit->Value();
}

void CAlertSmsDlg::OnCarrier()
{
    // The edit is read first so that a typed gateway survives when the chosen line has none of its
    // own. Going from a line with a gateway to one without keeps the former gateway in the edit
    // and unlocks it as a starting point for typing.
    m_gateway = m_gatewayEdit->text();
    const CarrierSplit split = SplitCarrierLine(m_carrierList->currentText());
    // Without a selection the stored carrier stays as it was.
    if (m_carrierList->currentIndex() >= 0)
        m_carrier = split.carrier;
    if (split.gateway)
        m_gateway = *split.gateway;
    m_gatewayEdit->setEnabled(!split.gateway);
    m_gatewayEdit->setText(m_gateway);
}

void CAlertSmsDlg::OnTest()
{
    TakeControls();
    MailProfile profile;
    if (m_server.isEmpty() || !ReadMailProfile(CameraAppRoot(), m_server, profile)) {
        m_services.message(zk::LoadString(kIdsNoServer));
        return;
    }
    // Local copies, so the members and the edits keep the typed form after a test.
    const QString to = WithoutBlanks(m_to);
    const QString gateway = WithoutBlanks(m_gateway);
    if (to.isEmpty() || gateway.isEmpty() || profile.server.host.isEmpty()) {
        m_services.message(zk::LoadString(kIdsMissing));
        return;
    }
    CEmailTestDlg::Request r;
    r.server = profile.server.host;
    r.sender = profile.from;
    r.recipients = to + u'@' + gateway;
    r.subject = m_subject;
    r.body = m_text;
    r.login = profile.server.user;
    r.password = profile.server.password;
    r.port = profile.server.port;
    r.secure = profile.server.tls;
    CEmailTestDlg dialog(r, this);
    m_services.runModal(dialog);
}

void CAlertSmsDlg::OnOK()
{
    TakeControls();
    m_to = WithoutBlanks(m_to);
    m_gateway = WithoutBlanks(m_gateway);
    // On a refusal nothing has been written and the dialog stays open, the edits still showing
    // what was typed.
    if (m_to.isEmpty() || m_gateway.isEmpty()) {
        m_services.message(zk::LoadString(kIdsMissing));
        return;
    }
    WriteDword("sms_break", zk::DWORD(m_break));
    WriteDword("sms_breaktime", zk::DWORD(m_breakTime));
    WriteString("sms_to", m_to);
    WriteString("sms_server", m_server);
    WriteString("sms_carrier", m_carrier);
    WriteString("sms_subject", m_subject);
    WriteString("sms_gateway", m_gateway);
    WriteString("sms_text", m_text);
    accept();
}
