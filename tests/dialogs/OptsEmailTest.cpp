// The Email servers page on the real options sheet in a data root of its
// own, and its server dialog: the provider presets and the rules between the
// fields, what OK stores and in which order, the cameras' alert settings
// following a rename, and Test sending one mail to aiosmtpd over implicit
// TLS. The page and the dialog are saved as PNG pictures.
#include "dialogs/COptsEmail.h"

#include "app/Base64.h"
#include "dialogs/COptions.h"
#include "platform/net/SmtpClient.h"
#include "tests/dialogs/OptsServersSupport.h"
#include "tests/peers/MailServerPeer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <optional>

namespace zk::test {
namespace {

const QString kEmail = QStringLiteral("server\\email");

// The name becomes the last part of a registry path, where a backslash separates keys. That is why
// the page stores an entry typed as "a\b" under "a/b".
QString EntryKey(const QString& name)
{
    return kEmail + u'\\' + name;
}

QString AlertsKey(const QString& camera)
{
    return QStringLiteral("Cameras\\") + camera + QStringLiteral("\\Alerts");
}

// Open shows the real page with canned answers: questions are answered with yes, and messages are
// collected. The sheet is reset in the destructor because its hooks use m_messages, m_requests and
// m_cameras, which are declared after it and so would be destroyed before it.
class OptsEmailGui : public ::testing::Test {
protected:
    ~OptsEmailGui() override { m_sheet.reset(); }

    void Open()
    {
        EntryListHooks hooks;
        hooks.ask = [](QWidget*, const QString&) { return true; };
        hooks.message = [this](QWidget*, const QString& text) { m_messages << text; };
        EmailServerServices services = Services();
        m_sheet = std::make_unique<COptions>(COptions::kEmailTab, nullptr,
            [=, this](int tab, const COptions::PageInfo&) -> CAppPropertyPage* {
                if (tab != COptions::kEmailTab)
                    return nullptr;
                // The camera list is handed over as a function, so the page sees what m_cameras
                // holds at the time of the call.
                m_page = new COptsEmail(hooks, services, [this] { return m_cameras; });
                return m_page;
            });
        m_sheet->CreateSheet();
        // A failed ASSERT leaves just this function, not the calling test, which would go on with
        // a null page.
        ASSERT_TRUE(m_page && m_page->IsCreated());
    }
    EmailServerServices Services()
    {
        EmailServerServices services;
        services.message = [this](QWidget*, const QString& text) { m_messages << text; };
        // Recording the request instead of opening the test dialog lets a test inspect what would
        // be sent, without a network or a second modal window.
        services.runTest = [this](QWidget*, const CEmailTestDlg::Request& request) {
            m_requests.push_back(request);
        };
        return services;
    }
    QTreeWidget* List() { return Child<QTreeWidget>(m_page, COptsEntryList::kListId); }
    // Edit works on the current item, so this has to come before it. Requiring exactly one match
    // also catches an entry listed twice.
    void Select(const QString& name)
    {
        const QList<QTreeWidgetItem*> found = List()->findItems(name, Qt::MatchExactly);
        ASSERT_EQ(found.size(), 1) << name.toStdString();
        List()->setCurrentItem(found.first());
    }
    // The click opens the modal dialog, and `act` runs on it while it is open. `act` must close
    // the dialog itself, with OK or reject. True does not mean that OK was pressed: a test that
    // rejects the dialog expects true as well.
    bool Edit(const std::function<void(CEmailServerDlg&)>& act, bool add = false)
    {
        return WithModal<CEmailServerDlg>(act, [&] {
            Child<QPushButton>(m_page, add ? COptsEntryList::kAddId : COptsEntryList::kEditId)
                ->click();
        });
    }

    TempDataRoot m_root;
    std::unique_ptr<COptions> m_sheet;
    COptsEmail* m_page = nullptr;
    QStringList m_cameras;
    QStringList m_messages;
    std::vector<CEmailTestDlg::Request> m_requests;
};

struct Fields {
    QString server;
    int port;
    bool ssl;
    bool authenticate;
    bool serverEnabled;
};

// Reads the controls, not the dialog's members, so the result is what the user would see. A port
// text that is not a number comes back as 0.
Fields Read(CEmailServerDlg& d)
{
    return {Child<QLineEdit>(&d, CEmailServerDlg::kServerId)->text(),
        Child<QLineEdit>(&d, CEmailServerDlg::kPortId)->text().toInt(),
        Child<QCheckBox>(&d, CEmailServerDlg::kSslId)->isChecked(),
        Child<QCheckBox>(&d, CEmailServerDlg::kAuthenticateId)->isChecked(),
        Child<QLineEdit>(&d, CEmailServerDlg::kServerId)->isEnabled()};
}

// Imitates a user's choice. Qt emits activated for user action but not for setCurrentIndex, so the
// signal is sent by hand after the index has changed. The text must match an item exactly.
void ChoosePreset(CEmailServerDlg& d, const QString& text)
{
    auto* list = Child<QComboBox>(&d, CEmailServerDlg::kPresetId);
    const int index = list->findText(text);
    ASSERT_GE(index, 0) << text.toStdString();
    list->setCurrentIndex(index);
    emit list->activated(index);
}

// The matching differs by entry: "gmail" fails because that name is compared as a whole and with
// case, while "Windows Zoho" is accepted because it contains "Windows". As two entries fit that
// last text, the order of the checks decides, and the result is 587 and not 465.
TEST(MailPresets, ListOrderAndTableTestedInOrder)
{
    EXPECT_EQ(MailPresetNames(),
        Names({"User defined", "AOL Mail", "GMail", "Windows Live Hotmail", "Yahoo", "Zoho"}));
    const struct {
        const char* text;
        int port; // 0: no preset
    } cases[] = {
        {"GMail", 465},
        {"gmail", 0}, // "equals" is exact
        {"Windows Live Hotmail", 587},
        {"AOL Mail", 587},
        {"Zoho", 465},
        {"Yahoo", 465},
        {"Windows Zoho", 587}, // "Windows" is tested first
        {"User defined", 0},
    };
    for (const auto& c : cases) {
        const std::optional<MailPreset> preset = MailPresetFor(QString::fromLatin1(c.text));
        // An absent preset is mapped to port 0, so one column of the table covers both outcomes.
        EXPECT_EQ(preset ? preset->port : 0, c.port) << c.text;
        if (preset) {
            EXPECT_FALSE(preset->host.isEmpty()) << c.text;
            EXPECT_TRUE(preset->ssl && preset->authenticate) << c.text;
        }
    }
}

TEST_F(OptsEmailGui, PresetsFillTheServerFieldsWhichOnlyUserDefinedEnables)
{
    CEmailServerDlg d(Services());
    d.m_description = QStringLiteral("Mine");
    d.m_server = QStringLiteral("relay.example.net");
    d.m_from = QStringLiteral("Me <me@example.org>");
    d.OnInitDialog();
    Fields f = Read(d);
    EXPECT_EQ(f.server, QStringLiteral("relay.example.net"));
    // No port was set on the dialog, so this is its default for a new entry.
    EXPECT_EQ(f.port, 25);
    EXPECT_TRUE(f.serverEnabled);
    EXPECT_FALSE(Child<QLineEdit>(&d, CEmailServerDlg::kLoginId)->isEnabled());

    const struct {
        const char* preset;
        int port;
    } cases[] = {{"GMail", 465}, {"Windows Live Hotmail", 587}, {"AOL Mail", 587}, {"Zoho", 465},
        {"Yahoo", 465}};
    for (const auto& c : cases) {
        ChoosePreset(d, QString::fromLatin1(c.preset));
        f = Read(d);
        // The expected host comes from the same table the dialog uses. This checks that the dialog
        // copies it into the field, not what the host is.
        EXPECT_EQ(f.server, MailPresetFor(QString::fromLatin1(c.preset))->host) << c.preset;
        EXPECT_EQ(f.port, c.port) << c.preset;
        EXPECT_TRUE(f.ssl && f.authenticate) << c.preset;
        EXPECT_FALSE(f.serverEnabled) << c.preset;
        for (int id :
            {CEmailServerDlg::kPortId, CEmailServerDlg::kSslId, CEmailServerDlg::kAuthenticateId})
            EXPECT_FALSE(d.findChild<QWidget*>(QString::number(id))->isEnabled()) << c.preset;
        // A preset turns authentication on, and that in turn frees the login field, although the
        // authentication box itself is locked.
        EXPECT_TRUE(Child<QLineEdit>(&d, CEmailServerDlg::kLoginId)->isEnabled()) << c.preset;
    }
    // User defined keeps what the last preset set, and frees the fields.
    ChoosePreset(d, QStringLiteral("User defined"));
    f = Read(d);
    // The last row of the table above is the one left in the fields, so reordering the rows
    // changes what has to be expected here.
    EXPECT_EQ(f.server, MailPresetFor(QStringLiteral("Yahoo"))->host);
    EXPECT_EQ(f.port, 465);
    EXPECT_TRUE(f.ssl && f.authenticate && f.serverEnabled);
    SaveShot(&d, QStringLiteral("EmailServerDlg"));
}

// Switching TLS moves the port just between well-known values. Turning it off changes 465 or 587
// to 25, and turning it on changes 25 to 465. With TLS being turned on, 587 stays, as it serves
// encrypted mail too, and a port of the user's own such as 2525 is left alone.
TEST_F(OptsEmailGui, TlsSetsThePortAndAuthenticateTheLogin)
{
    const struct {
        int port;
        bool sslBefore;
        int portAfter;
    } cases[] = {
        {587, true, 25}, {465, true, 25}, {25, false, 465}, {587, false, 587}, {2525, false, 2525}};
    for (const auto& c : cases) {
        // A new dialog for each row, since the click below toggles the box and would carry its
        // state into the next row.
        CEmailServerDlg d(Services());
        d.m_port = c.port;
        d.m_ssl = c.sslBefore;
        d.OnInitDialog();
        Child<QCheckBox>(&d, CEmailServerDlg::kSslId)->click();
        EXPECT_EQ(Read(d).port, c.portAfter) << c.port << " " << c.sslBefore;
    }
    CEmailServerDlg d(Services());
    d.OnInitDialog();
    auto* login = Child<QLineEdit>(&d, CEmailServerDlg::kLoginId);
    auto* password = Child<QLineEdit>(&d, CEmailServerDlg::kPasswordId);
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    Child<QCheckBox>(&d, CEmailServerDlg::kAuthenticateId)->click();
    EXPECT_TRUE(login->isEnabled() && password->isEnabled());
    Child<QCheckBox>(&d, CEmailServerDlg::kAuthenticateId)->click();
    EXPECT_FALSE(login->isEnabled() || password->isEnabled());
}

// Text made of blanks counts as missing, as the rows with a blank description and a blank server
// show. OK and Test follow the same rule.
TEST_F(OptsEmailGui, OkAndTestNeedADescriptionAServerAndASender)
{
    const struct {
        const char* description;
        const char* server;
        const char* from;
        bool ok;
    } cases[] = {
        {"Mail", "smtp.example.net", "a@example.org", true},
        {"", "smtp.example.net", "a@example.org", false},
        {"Mail", "  ", "a@example.org", false},
        {"Mail", "smtp.example.net", "", false},
        {" ", "smtp.example.net", "a@example.org", false},
    };
    // One dialog serves all rows. That works because each row sets all three fields again, and it
    // also shows the buttons going back and forth as the text changes.
    CEmailServerDlg d(Services());
    d.OnInitDialog();
    for (const auto& c : cases) {
        Child<QLineEdit>(&d, CEmailServerDlg::kDescriptionId)
            ->setText(QString::fromLatin1(c.description));
        Child<QLineEdit>(&d, CEmailServerDlg::kServerId)->setText(QString::fromLatin1(c.server));
        Child<QLineEdit>(&d, CEmailServerDlg::kFromId)->setText(QString::fromLatin1(c.from));
        EXPECT_EQ(d.OkButton()->isEnabled(), c.ok)
            << c.description << "|" << c.server << "|" << c.from;
        EXPECT_EQ(d.TestButton()->isEnabled(), c.ok);
    }
}

TEST_F(OptsEmailGui, AddStoresTheValuesInOrderWithSlashesForBackslashes)
{
    Open();
    QString proposedServer;
    QString proposedFrom;
    ASSERT_TRUE(Edit(
        [&](CEmailServerDlg& d) {
            EXPECT_EQ(Child<QLineEdit>(&d, CEmailServerDlg::kDescriptionId)->text(),
                QStringLiteral("Email 1"));
            // Copied out because the dialog no longer exists when the proposals are checked below.
            // They must be read before the fields are overwritten.
            proposedServer = Child<QLineEdit>(&d, CEmailServerDlg::kServerId)->text();
            proposedFrom = Child<QLineEdit>(&d, CEmailServerDlg::kFromId)->text();
            Child<QLineEdit>(&d, CEmailServerDlg::kDescriptionId)
                ->setText(QStringLiteral(" a\\b "));
            Child<QLineEdit>(&d, CEmailServerDlg::kServerId)
                ->setText(QStringLiteral(" smtp.example.net "));
            Child<QLineEdit>(&d, CEmailServerDlg::kPortId)->setText(QStringLiteral("2525"));
            Child<QCheckBox>(&d, CEmailServerDlg::kAuthenticateId)->click();
            Child<QLineEdit>(&d, CEmailServerDlg::kLoginId)->setText(QStringLiteral(" dom\\user "));
            Child<QLineEdit>(&d, CEmailServerDlg::kPasswordId)->setText(QStringLiteral("s3cret"));
            Child<QLineEdit>(&d, CEmailServerDlg::kFromId)
                ->setText(QStringLiteral(" Desk <d@example.org> "));
            d.OkButton()->click();
        },
        true));
    // Reserved example names for a new entry.
    EXPECT_TRUE(proposedServer.endsWith(QLatin1String(".example.com")));
    EXPECT_TRUE(proposedFrom.endsWith(QLatin1String("@example.com>")));
    const QString key = EntryKey(QStringLiteral("a/b"));
    EXPECT_EQ(ValueOrder(key),
        Names({"Server", "port", "ssl", "authenticate", "from", "preset", "user", "password"}));
    // The value was written as "Server" and is asked for as "server": value names are found
    // regardless of case.
    EXPECT_EQ(StoredString(key, "server"), QStringLiteral("smtp.example.net"));
    EXPECT_EQ(StoredDword(key, "port"), 2525u);
    EXPECT_EQ(StoredDword(key, "ssl"), 0u);
    EXPECT_EQ(StoredDword(key, "authenticate"), 1u);
    EXPECT_EQ(StoredString(key, "from"), QStringLiteral("Desk <d@example.org>"));
    EXPECT_EQ(StoredString(key, "preset"), QStringLiteral("User defined"));
    EXPECT_EQ(StoredString(key, "user"), QStringLiteral("dom/user"));
    // The password is kept in Base64 form, unlike the other texts, so the comparison encodes the
    // typed one.
    EXPECT_EQ(StoredString(key, "password"), Base64Encode(u"s3cret"));
    EXPECT_EQ(StoredString(EntryKey(QStringLiteral("a")), "server"), QStringLiteral("<none>"));
    ASSERT_EQ(List()->topLevelItemCount(), 1);
    EXPECT_EQ(List()->topLevelItem(0)->text(0), QStringLiteral("a/b"));
    EXPECT_EQ(List()->topLevelItem(0)->text(1), QStringLiteral("User defined"));
    EXPECT_EQ(List()->topLevelItem(0)->text(2), QStringLiteral("smtp.example.net"));
    SaveShot(m_sheet.get(), QStringLiteral("OptsEmail"));
}

// The stored host and port differ from what the preset would fill in. Loading must select the
// preset's name without applying it, or opening and confirming an entry would silently change its
// server. The preset still locks the server field.
TEST_F(OptsEmailGui, AStoredPresetKeepsItsStoredServerAndPort)
{
    const QString key = EntryKey(QStringLiteral("Office"));
    SetRegString(kRegistryRoot, key, QStringLiteral("relay.example.net"), QStringLiteral("Server"));
    SetRegDword(kRegistryRoot, key, QStringLiteral("port"), 2465);
    SetRegDword(kRegistryRoot, key, QStringLiteral("ssl"), 1);
    SetRegString(kRegistryRoot, key, QStringLiteral("GMail"), QStringLiteral("preset"));
    // The letter outside ASCII shows that the text survives encoding and decoding with its
    // characters intact.
    SetRegString(kRegistryRoot, key, Base64Encode(u"pässword"), QStringLiteral("password"));
    Open();
    Select(QStringLiteral("Office"));
    ASSERT_TRUE(Edit([&](CEmailServerDlg& d) {
        const Fields f = Read(d);
        EXPECT_EQ(Child<QComboBox>(&d, CEmailServerDlg::kPresetId)->currentText(),
            QStringLiteral("GMail"));
        EXPECT_EQ(f.server, QStringLiteral("relay.example.net"));
        EXPECT_EQ(f.port, 2465);
        EXPECT_FALSE(f.serverEnabled);
        EXPECT_EQ(
            Child<QLineEdit>(&d, CEmailServerDlg::kPasswordId)->text(), QStringLiteral("pässword"));
        // Leaves without OK, so the port checked afterwards must be the one stored at the start.
        d.reject();
    }));
    EXPECT_EQ(StoredDword(key, "port"), 2465u);
}

TEST_F(OptsEmailGui, RenameRewritesTheCamerasExactMatchesOnly)
{
    SetRegString(kRegistryRoot, EntryKey(QStringLiteral("Mail A")),
        QStringLiteral("smtp.example.net"), QStringLiteral("Server"));
    SetRegString(kRegistryRoot, EntryKey(QStringLiteral("Mail A")), QStringLiteral("a@example.org"),
        QStringLiteral("from"));
    // Set before the rename, which asks for this list to know whose alert settings to go through.
    m_cameras = Names({"front", "back", "side"});
    // Takes the value name before the text and swaps them for SetRegString, which wants the text
    // first.
    const auto set = [](const char* camera, const char* value, const char* text) {
        SetRegString(kRegistryRoot, AlertsKey(QString::fromLatin1(camera)),
            QString::fromLatin1(text), QString::fromLatin1(value));
    };
    set("front", "email_server", "Mail A");
    set("front", "sms_server", "Mail A");
    set("back", "email_server", "mail a");
    set("back", "sms_server", "Other");
    Open();
    Select(QStringLiteral("Mail A"));
    ASSERT_TRUE(Edit([&](CEmailServerDlg& d) {
        Child<QLineEdit>(&d, CEmailServerDlg::kDescriptionId)->setText(QStringLiteral("Mail B"));
        d.OkButton()->click();
    }));
    const auto stored = [](const char* camera, const char* value) {
        return StoredString(AlertsKey(QString::fromLatin1(camera)), value);
    };
    EXPECT_EQ(stored("front", "email_server"), QStringLiteral("Mail B"));
    EXPECT_EQ(stored("front", "sms_server"), QStringLiteral("Mail B"));
    EXPECT_EQ(stored("back", "email_server"), QStringLiteral("mail a"));
    EXPECT_EQ(stored("back", "sms_server"), QStringLiteral("Other"));
    EXPECT_EQ(stored("side", "email_server"), QStringLiteral("<none>"));
    // A rename moves the entry: the old key no longer answers, and the server is found under the
    // new name.
    EXPECT_EQ(StoredString(EntryKey(QStringLiteral("Mail A")), "server"), QStringLiteral("<none>"));
    EXPECT_EQ(StoredString(EntryKey(QStringLiteral("Mail B")), "server"),
        QStringLiteral("smtp.example.net"));
}

TEST_F(OptsEmailGui, TestHandsTheSenderAsTheOnlyRecipientAndTheLoginOnlyWithAuthenticate)
{
    for (const bool authenticate : {true, false}) {
        // The vector belongs to the fixture and would still hold the first pass's request, which
        // would break the count of one below.
        m_requests.clear();
        CEmailServerDlg d(Services());
        // Description, server and sender must be filled in, because Test stays disabled otherwise
        // and a click on a disabled button does nothing.
        d.m_description = QStringLiteral("Mail");
        d.m_server = QStringLiteral("smtp.example.net");
        d.m_from = QStringLiteral("Desk <d@example.org>");
        d.m_port = 587;
        d.m_ssl = 1;
        d.m_authenticate = authenticate;
        d.m_login = QStringLiteral("dom\\desk");
        d.m_password = QStringLiteral("s3cret");
        d.OnInitDialog();
        d.TestButton()->click();
        ASSERT_EQ(m_requests.size(), 1u);
        const CEmailTestDlg::Request& r = m_requests[0];
        EXPECT_EQ(r.server, QStringLiteral("smtp.example.net"));
        EXPECT_EQ(r.sender, QStringLiteral("Desk <d@example.org>"));
        // The recipient is the bare address taken out of the sender's angle brackets; the display
        // name stays in the sender field.
        EXPECT_EQ(r.recipients, QStringLiteral("d@example.org"));
        EXPECT_EQ(r.subject, QStringLiteral("Zorv Kelm alert"));
        EXPECT_EQ(r.body, QStringLiteral("This is only a test message."));
        // The login gets the same change from backslash to slash as when it is stored. Without
        // authentication both login and password are handed over empty, although the dialog still
        // holds them.
        EXPECT_EQ(r.login, authenticate ? QStringLiteral("dom/desk") : QString());
        EXPECT_EQ(r.password, authenticate ? QStringLiteral("s3cret") : QString());
        EXPECT_EQ(r.port, 587);
        EXPECT_TRUE(r.secure);
        EXPECT_EQ(r.attachMode, 0);
    }
}

// The real test dialog against aiosmtpd with TLS from the first byte: the
// transport port 465 selects, on the server's free port.
TEST_F(OptsEmailGui, TestSendsOneMailOverImplicitTls)
{
    MailServerPeer server(
        QStringLiteral("implicit"), QStringLiteral("desk"), QStringLiteral("s3cret"));
    ASSERT_TRUE(server.Start()) << server.Error().toStdString();
    // Points the TLS library at the test server's own certificate authority, so that its
    // certificate can be verified. It has to be in place before the first connection is made.
    ScopedEnv trust("SSL_CERT_FILE", server.CaFile().toLocal8Bit().constData());
    QString log;
    EmailServerServices services = Services();
    services.runTest = [&](QWidget* parent, const CEmailTestDlg::Request& request) {
        CEmailTestDlg::Request r = request;
        // The transport is chosen while r.port is still 465. Done after the next line, the choice
        // would be based on the server's free port and might not be TLS from the first byte.
        r.transport = ChooseSmtpTransport(r.port, r.secure);
        r.port = server.Port();
        r.server = QStringLiteral("127.0.0.1");
        CEmailTestDlg dialog(r, parent);
        // No exec() is running for this dialog, so the condition itself has to process Qt events;
        // otherwise the dialog could not learn of its progress. The wait ends after 60 seconds at
        // the latest.
        EXPECT_TRUE(WaitUntil(
            [&] {
                QApplication::processEvents();
                return !dialog.Busy();
            },
            60000));
        log = dialog.LogText();
    };
    // The authenticated pass comes first, and the check on `auth` below relies on it: mail 0 is
    // expected with a login and mail 1 without.
    for (const bool authenticate : {true, false}) {
        CEmailServerDlg d(services);
        d.m_description = QStringLiteral("Mail");
        d.m_server = QStringLiteral("localhost");
        d.m_from = QStringLiteral("Desk <desk@x.example>");
        d.m_port = 465;
        d.m_ssl = 1;
        d.m_authenticate = authenticate;
        d.m_login = QStringLiteral("desk");
        d.m_password = QStringLiteral("s3cret");
        d.OnInitDialog();
        d.TestButton()->click();
        // The log is shown to the user, so the password must not appear in it, including in the
        // pass that really logs in.
        EXPECT_FALSE(log.contains(QStringLiteral("s3cret")));
    }
    // The server keeps a message once it has answered it.
    WaitUntil([&] { return server.Messages().size() >= 2; }, 15000);
    const auto mails = server.Messages();
    ASSERT_EQ(mails.size(), 2u) << log.toStdString();
    for (size_t i = 0; i < mails.size(); ++i) {
        // The envelope carries the bare address, not the "Desk" display name typed as the sender.
        EXPECT_EQ(mails[i].mailFrom, QStringLiteral("desk@x.example"));
        EXPECT_EQ(mails[i].rcptTos, QStringList {QStringLiteral("desk@x.example")});
        EXPECT_TRUE(mails[i].tls);
        EXPECT_EQ(mails[i].auth, i == 0);
        EXPECT_EQ(mails[i].parsed.value(QStringLiteral("subject")).toString(),
            QStringLiteral("Zorv Kelm alert"));
        // Trimmed because a mail body can arrive with a line break at its end.
        EXPECT_EQ(mails[i].parsed.value(QStringLiteral("text")).toString().trimmed(),
            QStringLiteral("This is only a test message."));
    }
}

} // namespace
} // namespace zk::test
