/*
 * Edits one camera's e-mail alert settings and can send a test message from them. The constructor
 * builds the controls, reads the stored values into the members, loads the controls from those and
 * reads them back. From then on TakeControls is the one path from controls to members, and both
 * OnTest and OnOK start with it. OnTest uses the values on screen without saving them, while OnOK
 * writes them to the key before closing.
 */
#include "dialogs/CAlertEmailDlg.h"

#include "camera/CameraSettings.h"
#include "dialogs/CEmailTestDlg.h"
#include "dialogs/MailAlertRules.h"
#include "remote/AlertSenders.h"
#include "res/strings/StringTable.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

QString CameraNameOfAlertsKey(const QString& keyPath)
{
    // For "Cameras\Porch\Alerts" the backslashes are at 7 and 13, so mid(8, 5) gives "Porch". With
    // no backslash, or only one at the very start, the name is empty; the check also keeps last -
    // 1 from becoming -1, which lastIndexOf takes as the last character.
    const qsizetype last = keyPath.lastIndexOf(u'\\');
    if (last <= 0)
        return QString();
    const qsizetype before = keyPath.lastIndexOf(u'\\', last - 1);
    return keyPath.mid(before + 1, last - before - 1);
}

CAlertEmailDlg::CAlertEmailDlg(
    const QString& keyPath, QWidget* parent, CCameraWnd* camera, AlertDialogServices services)
    : CAlertDialogBase(keyPath, parent, std::move(services), QString::fromLatin1(kHelpTopic))
    , m_camera(camera)
{
    setObjectName(Name(kDialogId));
    setWindowTitle(QStringLiteral("Configure Email Alert"));
    // Has to come before the loading below, which uses the control pointers set there, the break
    // controls and server list included.
    CreateControls();

    m_server = ReadString("email_server", QString());
    m_recipient = ReadString("email_recipient", zk::LoadString(kIdsSampleRecipient));
    m_subject = ReadString("email_subject", zk::LoadString(kIdsSubject));
    // Only the fallback text has its %s replaced by the camera's name; a stored body gets no
    // substitution here.
    m_body = ReadString("email_body",
        zk::LoadString(kIdsBody).replace(QStringLiteral("%s"), CameraNameOfAlertsKey(keyPath)));
    m_attach = int(ReadDword("email_attach", 1));
    m_quality = int(ReadDword("emailquality", 50));
    m_scale = int(ReadDword("emailscale", 50));
    m_break = int(ReadDword("email_break", 1));
    // The break time is in tenths of a minute, so the fallback of 10 means 1.0 minute.
    m_breakTime = int(ReadDword("email_breaktime", 10));

    FillMailServerList(m_serverList, m_server);
    m_recipientEdit->setText(m_recipient);
    m_subjectEdit->setText(m_subject.left(kMaxSubject));
    m_bodyEdit->setPlainText(m_body);
    // A stored choice outside the list selects nothing, and TakeControls then turns that into 0: a
    // stored 7 becomes index -1 and then "None".
    m_imageList->setCurrentIndex(m_attach >= 0 && m_attach < m_imageList->count() ? m_attach : -1);
    m_qualityEdit->SetValue(m_quality);
    m_scaleEdit->SetValue(m_scale);
    m_breakCheck->setChecked(m_break != 0);
    m_breakEdit->Load(m_breakTime);
    // Reading back makes the members match what the controls hold, such as a subject cut to 100
    // characters. It also settles m_attach before the picture controls are enabled from it.
    TakeControls();

    EnableBreak();
    // Set once from the stored choice; changing the choice leaves them.
    const bool picture = m_attach != 0;
    // The up-downs are separate widgets placed beside their edits, so they are enabled or disabled
    // along with them.
    for (QWidget* w : {static_cast<QWidget*>(m_qualityEdit), static_cast<QWidget*>(m_scaleEdit),
             static_cast<QWidget*>(m_qualityEdit->Buddy()),
             static_cast<QWidget*>(m_scaleEdit->Buddy())})
        w->setEnabled(picture);
    EnableServerOk();
}

void CAlertEmailDlg::CreateControls()
{
    QGroupBox* serverGroup = AddServerGroup(kServerId, kServersId);

    auto* message = new QGroupBox(QStringLiteral("Message"), this);
    auto* form = new QFormLayout(message);
    m_recipientEdit = new QLineEdit(this);
    m_recipientEdit->setObjectName(Name(kRecipientId));
    m_subjectEdit = new QLineEdit(this);
    m_subjectEdit->setObjectName(Name(kSubjectId));
    m_subjectEdit->setMaxLength(kMaxSubject);
    m_bodyEdit = new QPlainTextEdit(this);
    m_bodyEdit->setObjectName(Name(kBodyId));
    m_bodyEdit->setMaximumHeight(80);
    m_imageList = new QComboBox(this);
    m_imageList->setObjectName(Name(kImageId));
    // The row index is the value stored as email_attach, from 0 for "None" to 3 for the movie.
    // Reordering the rows would change the meaning of settings already saved.
    m_imageList->addItems({QStringLiteral("None"), QStringLiteral("Inline"),
        QStringLiteral("Attachment"), QStringLiteral("10sec MP4 movie")});
    m_qualityEdit = new CDigitsEdit(0, 100, this);
    m_qualityEdit->setObjectName(Name(kQualityId));
    m_qualityEdit->setMaximumWidth(50);
    m_qualityEdit->Buddy()->setObjectName(Name(kQualitySpinId));
    m_scaleEdit = new CDigitsEdit(0, 100, this);
    m_scaleEdit->setObjectName(Name(kScaleId));
    m_scaleEdit->setMaximumWidth(50);
    m_scaleEdit->Buddy()->setObjectName(Name(kScaleSpinId));
    form->addRow(QStringLiteral("Recipient(s):"), m_recipientEdit);
    form->addRow(QStringLiteral("Subject:"), m_subjectEdit);
    form->addRow(QStringLiteral("Body:"), m_bodyEdit);
    auto* imageRow = new QHBoxLayout;
    imageRow->addWidget(m_imageList);
    imageRow->addWidget(new QLabel(QStringLiteral("quality (%):"), this));
    imageRow->addWidget(m_qualityEdit);
    imageRow->addWidget(m_qualityEdit->Buddy());
    imageRow->addWidget(new QLabel(QStringLiteral("scale (%):"), this));
    imageRow->addWidget(m_scaleEdit);
    imageRow->addWidget(m_scaleEdit->Buddy());
    imageRow->addStretch(1);
    form->addRow(QStringLiteral("Image:"), imageRow);

    LayOutMail(serverGroup, message, kTestId);
}

void CAlertEmailDlg::TakeControls()
{
    // The number edits parse their text before Value is called further down, so that what was
    // typed goes into the values.
    m_breakEdit->ParseText();
    m_qualityEdit->ParseText();
    m_scaleEdit->ParseText();
    m_server = m_serverList->currentText();
    m_recipient = m_recipientEdit->text();
    m_subject = m_subjectEdit->text();
    m_body = m_bodyEdit->toPlainText();
    // No selection is index -1, which is kept as 0, "None", so a negative number is never stored.
    m_attach = std::max(m_imageList->currentIndex(), 0);
    m_quality = m_qualityEdit->Value();
    m_scale = m_scaleEdit->Value();
    m_break = m_breakCheck->isChecked() ? 1 : 0;
    m_breakTime = m_breakEdit->Value();
}

void CAlertEmailDlg::OnTest()
{
    TakeControls();
    MailProfile profile;
    // The order matters: the profile is read only when a server is named, and its fields are
    // looked at only after the read succeeded. A missing sender, recipient or host ends the test
    // with the same message as a missing server.
    if (m_server.isEmpty() || !ReadMailProfile(CameraAppRoot(), m_server, profile)
        || profile.from.isEmpty() || m_recipient.isEmpty() || profile.server.host.isEmpty()) {
        m_services.message(zk::LoadString(kIdsNoServer));
        return;
    }
    // The picture lives in the private folder until the test dialog is done;
    // without one the mail goes without a picture.
    std::optional<zk::TempFile> picture;
    if (m_attach != 0 && m_camera)
        picture = WriteTestPicture(m_services.cameraImage(*m_camera), m_scale, m_quality);

    // Server, sender and login come from the stored profile; recipients, subject and body come
    // from the dialog as it stands, saved or not.
    CEmailTestDlg::Request r;
    r.server = profile.server.host;
    r.sender = profile.from;
    r.recipients = m_recipient;
    r.subject = m_subject;
    r.body = m_body;
    r.login = profile.server.user;
    r.password = profile.server.password;
    r.port = profile.server.port;
    r.secure = profile.server.tls;
    // Mode and path are chosen by the same test, so the request never asks for a picture without
    // giving a file.
    r.attachMode = picture ? m_attach : 0;
    r.attachPath = picture ? picture->path() : QString();
    CEmailTestDlg dialog(r, this);
    m_services.runModal(dialog);
}

void CAlertEmailDlg::OnOK()
{
    TakeControls();
    // Keeps both percentages within 0 to 100 before the conversion to DWORD, where a negative
    // number would become a huge one.
    m_scale = std::clamp(m_scale, 0, 100);
    m_quality = std::clamp(m_quality, 0, 100);
    WriteDword("email_break", zk::DWORD(m_break));
    WriteDword("email_attach", zk::DWORD(m_attach));
    WriteDword("email_breaktime", zk::DWORD(m_breakTime));
    WriteDword("emailquality", zk::DWORD(m_quality));
    WriteDword("emailscale", zk::DWORD(m_scale));
    WriteString("email_server", m_server);
    WriteString("email_subject", m_subject);
    WriteString("email_recipient", m_recipient);
    WriteString("email_body", m_body);
    // Comes last, so that the settings are already written when the caller sees the dialog
    // accepted.
    accept();
}
