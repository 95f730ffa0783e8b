/*
 * Edits the stored SMTP servers through a modal dialog and keeps the cameras' alert settings in
 * step with renamed entries. RunEntryDialog fills the public members of a CEmailServerDlg from one
 * entry, exec copies them into the controls, and accept leaves trimmed, checked values in the same
 * members. The page then keeps a copy of them, because WriteEntry is given only a key path. Inside
 * the dialog the members mirror the controls: handlers call ReadControls first, so a member
 * changed without updating its control is lost at the next read.
 */
#include "dialogs/COptsEmail.h"

#include "app/Base64.h"
#include "app/MainFrameAccess.h"
#include "app/RegistryHelpers.h"
#include "camera/CameraWnd.h"
#include "dialogs/CameraPage.h"
#include "dialogs/DataExchange.h"
#include "platform/net/MailMessage.h"
#include "platform/sync/Sync.h"
#include "res/strings/StringTable.h"
#include "ui/MessageBox.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

using zk::pages::Named;

namespace {

// Must stay the first name in the list, since OnPreset recognises it by index 0 and not by its
// text.
const QString kUserDefined = QStringLiteral("User defined");

} // namespace

QStringList MailPresetNames()
{
    return {kUserDefined, QStringLiteral("AOL Mail"), QStringLiteral("GMail"),
        QStringLiteral("Windows Live Hotmail"), QStringLiteral("Yahoo"), QStringLiteral("Zoho")};
}

std::optional<MailPreset> MailPresetFor(const QString& text)
{
    // The providers' documented submission hosts.
    if (text == QLatin1String("GMail"))
        return MailPreset {QStringLiteral("smtp.gmail.com"), 465};
    // A substring is enough here, so "Windows Live Hotmail" matches. The braces set only host and
    // port; ssl and authenticate keep the struct's defaults of true, so choosing a provider ticks
    // both boxes.
    if (text.contains(QLatin1String("Windows")))
        return MailPreset {QStringLiteral("smtp-mail.outlook.com"), 587};
    if (text.contains(QLatin1String("AOL")))
        return MailPreset {QStringLiteral("smtp.aol.com"), 587};
    if (text.contains(QLatin1String("Zoho")))
        return MailPreset {QStringLiteral("smtp.zoho.com"), 465};
    if (text.contains(QLatin1String("Yahoo")))
        return MailPreset {QStringLiteral("smtp.mail.yahoo.com"), 465};
    // "User defined" and an empty preset end here, and OnPreset then leaves the server fields as
    // they are.
    return std::nullopt;
}

EmailServerServices EmailServerServices::WithDefaults() const
{
    // Works on a copy and fills only the empty hooks, so the caller's own hooks stay and the
    // dialog can call all three without testing them. The default clash check returns an empty
    // string, which means that the name is free.
    EmailServerServices s = *this;
    if (!s.clashingName)
        s.clashingName = [](const QString&) { return QString(); };
    if (!s.runTest) {
        s.runTest = [](QWidget* parent, const CEmailTestDlg::Request& request) {
            CEmailTestDlg dialog(request, parent);
            dialog.exec();
        };
    }
    if (!s.message)
        s.message = [](QWidget*, const QString& text) { ZkMessageBox(text, BoxIcon::Exclamation); };
    return s;
}

CEmailServerDlg::CEmailServerDlg(EmailServerServices services, QWidget* parent)
    : QDialog(parent)
    , m_services(services.WithDefaults())
{
    setObjectName(QStringLiteral("CEmailServerDlg"));
    setWindowTitle(QStringLiteral("Edit email server"));
    CreateControls();
}

void CEmailServerDlg::CreateControls()
{
    const auto edit = [this](int id) { return Named(new QLineEdit(this), id); };
    m_descriptionEdit = edit(kDescriptionId);
    m_presetList = Named(new QComboBox(this), kPresetId);
    m_presetList->addItems(MailPresetNames());
    m_serverEdit = edit(kServerId);
    m_portEdit = edit(kPortId);
    // Lets only digits be typed, but sets no limit on their number and accepts an empty field.
    m_portEdit->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_portEdit));
    m_sslCheck = Named(
        new QCheckBox(QStringLiteral("Use a secure connection (TLS/SSL required)"), this), kSslId);
    m_authenticateCheck
        = Named(new QCheckBox(QStringLiteral("Authenticate:"), this), kAuthenticateId);
    m_loginEdit = edit(kLoginId);
    m_passwordEdit = edit(kPasswordId);
    m_passwordEdit->setEchoMode(QLineEdit::Password);
    m_fromEdit = edit(kFromId);

    auto* top = new QGridLayout;
    top->addWidget(new QLabel(QStringLiteral("Description:"), this), 0, 0);
    top->addWidget(m_descriptionEdit, 0, 1);
    top->addWidget(new QLabel(QStringLiteral("Preset:"), this), 1, 0);
    top->addWidget(m_presetList, 1, 1);
    top->addWidget(new QLabel(QStringLiteral("From email:"), this), 2, 0);
    top->addWidget(m_fromEdit, 2, 1);
    auto* group = new QGroupBox(QStringLiteral("Outgoing (SMTP) server"), this);
    auto* grid = new QGridLayout(group);
    grid->addWidget(new QLabel(QStringLiteral("Server address:"), this), 0, 0);
    grid->addWidget(m_serverEdit, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Port:"), this), 0, 2);
    grid->addWidget(m_portEdit, 0, 3);
    grid->addWidget(m_sslCheck, 1, 0, 1, 4);
    grid->addWidget(m_authenticateCheck, 2, 0, 1, 4);
    grid->addWidget(new QLabel(QStringLiteral("Login:"), this), 3, 0);
    grid->addWidget(m_loginEdit, 3, 1, 1, 3);
    grid->addWidget(new QLabel(QStringLiteral("Password:"), this), 4, 0);
    grid->addWidget(m_passwordEdit, 4, 1, 1, 3);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    m_ok->setObjectName(QStringLiteral("1"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("2"));
    // ActionRole gives the button no accept or reject effect, so a test runs while the dialog
    // stays open.
    m_test
        = Named(buttons->addButton(QStringLiteral("Test"), QDialogButtonBox::ActionRole), kTestId);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(group);
    layout->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::accepted, this, &CEmailServerDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_test, &QPushButton::clicked, this, [this] { OnTest(); });
    // activated and clicked fire for user actions only. Filling the controls from code therefore
    // doesn't run these handlers; otherwise ShowServerFields could set off OnSsl and replace the
    // stored port.
    connect(m_presetList, &QComboBox::activated, this, [this] { OnPreset(); });
    connect(m_sslCheck, &QCheckBox::clicked, this, [this] { OnSsl(); });
    connect(m_authenticateCheck, &QCheckBox::clicked, this, [this] { UpdateLogin(); });
    // textChanged, in contrast, also fires on setText, so a server filled in by a preset updates
    // the buttons too.
    for (QLineEdit* e : {m_descriptionEdit, m_serverEdit, m_fromEdit})
        connect(e, &QLineEdit::textChanged, this, [this] { UpdateOk(); });
}

// Overwrites every value member with what the controls show. A port that is empty or too large for
// an int reads as 0 here, which is why accept reads the port separately.
void CEmailServerDlg::ReadControls()
{
    m_description = m_descriptionEdit->text();
    m_preset = m_presetList->currentText();
    m_server = m_serverEdit->text();
    m_port = m_portEdit->text().toInt();
    m_from = m_fromEdit->text();
    m_ssl = m_sslCheck->isChecked() ? 1 : 0;
    m_authenticate = m_authenticateCheck->isChecked() ? 1 : 0;
    m_login = m_loginEdit->text();
    m_password = m_passwordEdit->text();
}

// Shows the four values that a preset can set. Call it after changing those members and before the
// next ReadControls, which would undo the change.
void CEmailServerDlg::ShowServerFields()
{
    m_serverEdit->setText(m_server);
    m_portEdit->setText(QString::number(m_port));
    m_sslCheck->setChecked(m_ssl != 0);
    m_authenticateCheck->setChecked(m_authenticate != 0);
}

void CEmailServerDlg::OnInitDialog()
{
    m_descriptionEdit->setText(m_description);
    // A stored preset selects the first entry that begins with it.
    SelectPreset(m_presetList, m_preset);
    ShowServerFields();
    m_fromEdit->setText(m_from);
    m_loginEdit->setText(m_login);
    m_passwordEdit->setText(m_password);
    // Has to follow the filling of all controls, because its ReadControls would replace members
    // not yet shown with blank text. If the stored preset is a full list name, nothing counts as
    // changed and the stored server and port stay. A shortened "Windows" selects "Windows Live
    // Hotmail", differs from it, and so loads that preset's values.
    OnPreset();
    UpdateOk();
}

int CEmailServerDlg::exec()
{
    OnInitDialog();
    return QDialog::exec();
}

void CEmailServerDlg::OnPreset()
{
    // Taken before ReadControls overwrites m_preset, to tell a new choice from the same one picked
    // again. Going from "User defined" to "GMail" sets smtp.gmail.com, port 465 and both flags,
    // and locks the four fields. Going back unlocks them with those values still in place, ready
    // for editing.
    const QString remembered = m_preset;
    ReadControls();
    const bool userDefined = m_presetList->currentIndex() == 0;
    zk::pages::SetEnabled({m_serverEdit, m_portEdit, m_sslCheck, m_authenticateCheck}, userDefined);
    if (m_preset != remembered) {
        if (const std::optional<MailPreset> preset = MailPresetFor(m_preset)) {
            m_server = preset->host;
            m_port = preset->port;
            m_ssl = preset->ssl ? 1 : 0;
            m_authenticate = preset->authenticate ? 1 : 0;
            ShowServerFields();
        }
    }
    // Comes last because the preset may just have ticked the authenticate box, which decides
    // whether login and password can be edited.
    UpdateLogin();
}

// Moves the port along with the box. Clearing it sets 25 whatever was there; ticking it changes
// only 25, to 465, so another port such as 587 survives. Clearing and ticking again with 587
// therefore ends at 465.
void CEmailServerDlg::OnSsl()
{
    ReadControls();
    if (!m_ssl)
        m_port = 25;
    else if (m_port == 25)
        m_port = 465;
    m_portEdit->setText(QString::number(m_port));
}

// Disabling the two edits keeps their text, so accept still returns login and password when
// authentication is off.
void CEmailServerDlg::UpdateLogin()
{
    ReadControls();
    const bool on = m_authenticate != 0;
    m_loginEdit->setEnabled(on);
    m_passwordEdit->setEnabled(on);
}

// Text made of spaces counts as missing. The enabled state set here is also what accept checks
// before it does anything.
void CEmailServerDlg::UpdateOk()
{
    const bool ok = !m_descriptionEdit->text().trimmed().isEmpty()
        && !m_serverEdit->text().trimmed().isEmpty() && !m_fromEdit->text().trimmed().isEmpty();
    m_ok->setEnabled(ok);
    m_test->setEnabled(ok);
}

void CEmailServerDlg::OnTest()
{
    ReadControls();
    // The Test button is already disabled for a blank server, but OnTest is public and can be
    // called without it.
    if (m_server.trimmed().isEmpty())
        return;
    CEmailTestDlg::Request r;
    r.server = m_server.trimmed();
    r.sender = m_from.trimmed();
    // The sender's address alone: the recipient list takes no display name,
    // and "Name <address>" would leave the mail without a recipient.
    QString name;
    QString address;
    zk::ParseMailSender(r.sender, name, address);
    // If no address could be parsed, the whole sender text serves as the recipient.
    r.recipients = address.isEmpty() ? r.sender : address;
    r.subject = QStringLiteral("Zorv Kelm alert");
    r.body = QStringLiteral("This is only a test message.");
    if (m_authenticate) {
        r.login = m_login.trimmed().replace(u'\\', u'/');
        r.password = m_password.trimmed();
    }
    r.port = m_port;
    r.secure = m_ssl != 0;
    m_services.runTest(this, r);
}

void CEmailServerDlg::accept()
{
    if (!m_ok->isEnabled())
        return;
    CDataExchange dx(true);
    // Read into a local, so a failed transfer leaves m_port alone and the dialog open with the
    // focus on the field.
    int port = m_port;
    DDX_Text(dx, m_portEdit, port);
    if (dx.Failed()) {
        dx.FailedControl()->setFocus();
        return;
    }
    ReadControls();
    // Puts the checked port back after ReadControls has set m_port by its own plain conversion.
    m_port = port;
    m_login = m_login.trimmed().replace(u'\\', u'/');
    m_password = m_password.trimmed();
    m_from = m_from.trimmed();
    m_server = m_server.trimmed();
    // A '\' would make a nested key.
    m_description = m_description.trimmed().replace(u'\\', u'/');
    // The check runs on the final name, so "A\B" is compared as "A/B". When the name is taken the
    // dialog stays open, with the members already trimmed.
    if (ReportNameTaken(this, m_descriptionEdit, m_services.message, kIdsNameTaken, m_description,
            m_services.clashingName(m_description)))
        return;
    QDialog::accept();
}

QStringList LayoutCameraNames()
{
    QStringList names;
    IMainFrame* frame = GetMainFrame();
    if (!frame)
        return names;
    ILayoutWnd& layout = frame->Layout();
    // The guard has to live until the loop ends, as it protects the camera list. The wait is
    // bounded; if it fails the result is empty, just as without a main frame.
    zk::SemaphoreGuard guard(layout.CameraListSemaphore(), 1000);
    if (!guard)
        return names;
    for (CCameraWnd* camera : layout.CameraList())
        names << camera->Name();
    return names;
}

void FollowRename(
    const QString& key, const QString& value, const QString& oldName, const QString& newName)
{
    // A camera without the value reads as empty, which doesn't match a real entry name, so nothing
    // is written for it. Note that the write takes the new text before the value name.
    if (GetRegString(kRegistryRoot, key, value, QString(), KeyOpen::ExistingOnly) == oldName)
        SetRegString(kRegistryRoot, key, newName, value);
}

// The services are stored as given; the dialog's constructor adds the defaults. The columns after
// "Description" must match the order of ColumnTexts.
COptsEmail::COptsEmail(
    EntryListHooks hooks, EmailServerServices services, std::function<QStringList()> cameraNames)
    : COptsEntryList(kDialogId, QStringLiteral("Email servers"),
        QStringLiteral("::/options.htm#EMAIL"),
        {QStringLiteral("server\\email"),
            {{QStringLiteral("Description"), 150}, {QStringLiteral("Preset"), 150},
                {QStringLiteral("Server"), 200}},
            QStringLiteral("Email %1")},
        std::move(hooks))
    , m_services(std::move(services))
    , m_cameraNames(cameraNames ? std::move(cameraNames) : LayoutCameraNames)
{
    setObjectName(QStringLiteral("COptsEmail"));
}

QStringList COptsEmail::ColumnTexts(const QString& name) const
{
    return {EntryText(name, "preset", QString()), EntryText(name, "server", QString())};
}

std::optional<QString> COptsEmail::RunEntryDialog(const QString& name, bool isNew)
{
    EmailServerServices services = m_services;
    // Set on a copy for this run, because the check depends on the entry being edited.
    services.clashingName = ClashCheck(name, isNew);
    CEmailServerDlg dialog(services, this);
    dialog.m_description = name;
    dialog.m_server = EntryText(name, "server", zk::LoadString(kIdsPlaceholderServer));
    dialog.m_port = EntryDword(name, "port", 25);
    dialog.m_ssl = EntryDword(name, "ssl", 0);
    dialog.m_authenticate = EntryDword(name, "authenticate", 0);
    dialog.m_login = EntryText(name, "user", QString());
    dialog.m_password = EntryPassword(name);
    dialog.m_from = EntryText(name, "from", zk::LoadString(kIdsPlaceholderSender));
    dialog.m_preset = EntryText(name, "preset", QString());
    // Cancel returns before the page's members are touched. On OK the returned description may
    // differ from `name`, which makes it a rename.
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    m_server = dialog.m_server;
    m_port = dialog.m_port;
    m_ssl = dialog.m_ssl;
    m_authenticate = dialog.m_authenticate;
    m_from = dialog.m_from;
    m_preset = dialog.m_preset;
    m_login = dialog.m_login;
    m_password = dialog.m_password;
    return dialog.m_description;
}

bool COptsEmail::WriteEntry(const QString& keyPath)
{
    const auto dword = [&keyPath](const char* value, int number) {
        return WriteEntryDword(keyPath, value, number);
    };
    const auto text = [&keyPath](const char* value, const QString& content) {
        return WriteEntryText(keyPath, value, content);
    };
    // `&& ok` stands on the right so that each write is attempted even after a failure. If the
    // server fails and the port succeeds, `ok` stays false.
    bool ok = text("Server", m_server);
    ok = dword("port", m_port) && ok;
    ok = dword("ssl", m_ssl) && ok;
    ok = dword("authenticate", m_authenticate) && ok;
    ok = text("from", m_from) && ok;
    ok = text("preset", m_preset) && ok;
    ok = text("user", m_login) && ok;
    ok = text("password", Base64Encode(m_password)) && ok;
    return ok;
}

void COptsEmail::OnRenamed(const QString& oldName, const QString& newName)
{
    // The two values are compared separately: renaming "Email 1" to "Office" changes email_server
    // where it holds "Email 1" and leaves an sms_server that names another entry.
    for (const QString& camera : m_cameraNames()) {
        const QString key = QStringLiteral("Cameras\\") + camera + QStringLiteral("\\Alerts");
        FollowRename(key, QStringLiteral("sms_server"), oldName, newName);
        FollowRename(key, QStringLiteral("email_server"), oldName, newName);
    }
}
