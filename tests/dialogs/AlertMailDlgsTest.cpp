// The e-mail and SMS alert dialogs on the offscreen platform in the test's
// data root: defaults and the store after OK, the server list over many
// profiles and none, the carrier table and its split rule, the edits' limits,
// and Test against aiosmtpd: the picture inline, attached or left out, scaled
// and at its quality, AUTH only when the profile says so, the private folder
// empty afterwards, and an SMS to "<number>@<gateway>". Both dialogs, and
// the phone and instant-message dialogs (tested with their peers in programs
// of their own), are saved as PNG pictures: grabbing a widget converts images
// on Qt's pool threads, which the ThreadSanitizer run of those programs would
// report.
#include "dialogs/CAlertEmailDlg.h"
#include "dialogs/CAlertImDlg.h"
#include "dialogs/CAlertPhoneDlg.h"
#include "dialogs/CAlertSmsDlg.h"
#include "dialogs/CEmailTestDlg.h"
#include "dialogs/MailAlertRules.h"

#include "app/Base64.h"
#include "res/binary/BinaryResources.h"
#include "tests/camera/CameraFixture.h"
#include "tests/dialogs/SheetTestSupport.h"
#include "tests/peers/MailServerPeer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFocusEvent>
#include <QImage>
#include <QJsonArray>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <optional>

namespace zk::test {
namespace {

// The doubled backslashes are C++ escapes, so the key reads Cameras\cam\Alerts. The middle part
// counts: dialogs built without a camera still show "Motion detected on camera: cam" as the
// default body.
const QString kAlerts = QStringLiteral("Cameras\\cam\\Alerts");

// Finds a control by its object name, which is the decimal text of its id, anywhere below parent.
// A wrong id or a wrong T records a failure and returns null, and the test goes on, so a caller
// that uses the result at once would then crash.
template <typename T> T* Child(QWidget* parent, int id)
{
    T* control = parent->findChild<T*>(QString::number(id));
    EXPECT_NE(control, nullptr) << id;
    return control;
}

// Edits a field by key presses instead of setText(), because setText() does not run the validator
// that limits what a user can type.
void Type(QLineEdit* edit, const QString& text)
{
    edit->selectAll();
    // Clears the field separately, since keyClicks() with an empty text sends nothing and would
    // leave the old text in place.
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
    // The dialogs are never shown here, so no real focus change happens. The event is sent by hand
    // to stand for leaving the field, at which point QLineEdit can emit editingFinished.
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(edit, &out);
}

// Renders the widget to a PNG under the build tree without showing it. The pictures are for people
// to look at; no test compares them with anything.
void Shot(QWidget* widget, const QString& name)
{
    const QString folder = BuildPath(QStringLiteral("test-output"));
    QDir().mkpath(folder);
    widget->grab().save(folder + u'/' + name + QStringLiteral(".png"));
}

QString Profile(const QString& name)
{
    return QStringLiteral("server\\email\\") + name;
}

// Stores one outgoing mail server. The defaults suit tests that never send; a test that does send
// passes the port of its running peer. Storing the same name again replaces the values, which the
// login test uses to point "Office" at a new server in each round.
void AddProfile(
    const QString& name, uint16_t port = 25, bool ssl = false, bool authenticate = false)
{
    const QString key = Profile(name);
    // SetRegString takes the value before the value's name, while SetRegDword below takes the name
    // first. Both string arguments are QStrings, so swapping them still compiles.
    SetRegString(kRegistryRoot, key, QStringLiteral("127.0.0.1"), QStringLiteral("server"));
    SetRegDword(kRegistryRoot, key, QStringLiteral("port"), port);
    SetRegDword(kRegistryRoot, key, QStringLiteral("ssl"), ssl ? 1 : 0);
    SetRegDword(kRegistryRoot, key, QStringLiteral("authenticate"), authenticate ? 1 : 0);
    SetRegString(kRegistryRoot, key, QStringLiteral("desk"), QStringLiteral("user"));
    SetRegString(
        kRegistryRoot, key, QStringLiteral("Desk <desk@x.example>"), QStringLiteral("from"));
    // The password is kept in Base64, and StartServer hands the peer the same word in clear, so
    // the two must be changed together.
    SetRegString(kRegistryRoot, key, Base64Encode(u"s3cret"), QStringLiteral("password"));
}

// A 640 x 480 picture: four coloured quarters.
QImage TestPicture()
{
    // QImage leaves its pixels unset, and the four rectangles cover the whole area. The size
    // matters too: at the default scale of 50 it gives the 320 x 240 that the sending test
    // expects.
    QImage image(640, 480, QImage::Format_RGB32);
    QPainter p(&image);
    p.fillRect(0, 0, 320, 240, Qt::red);
    p.fillRect(320, 0, 320, 240, Qt::green);
    p.fillRect(0, 240, 320, 240, Qt::blue);
    p.fillRect(320, 240, 320, 240, Qt::white);
    return image;
}

// Lists the alert pictures now in the private folder. It is read once while the test dialog is
// open and again after Test returns, which shows that the file exists for the send and is gone
// afterwards.
QStringList PrivatePictures()
{
    return QDir(zk::PrivateTempDir()).entryList({QStringLiteral("alert*.jpg")}, QDir::Files);
}

// Replaces the dialogs' outside services with recorders, so that a click on Test runs to its end
// without a user. A sending test starts the server, stores a profile with its port, sets the alert
// values and only then builds the dialog, which takes its fields from the store.
class AlertMailGui : public CameraFixture {
protected:
    AlertMailGui()
    {
        // Messages are collected instead of shown, since a real message box would wait for a click
        // that never comes.
        m_services.message = [this](const QString& text) { m_messages.append(text); };
        m_services.help = [this](const QString& topic) { m_help.append(topic); };
        // The camera passed in is ignored, so a test needs no live frames to get a picture of
        // known size.
        m_services.cameraImage = [](CCameraWnd&) { return TestPicture(); };
        // The test dialog sends as it opens; it is done once the send is.
        m_services.runModal = [this](QDialog& dialog) {
            // The cast is right only while the dialogs under test open nothing but CEmailTestDlg
            // through this hook.
            auto& test = static_cast<CEmailTestDlg&>(dialog);
            // Taken before events are processed, so the picture has to be on disk by the time the
            // test dialog is run.
            m_duringSend = PrivatePictures();
            // Turns the event loop until the send is over, for at most 60000 ms. A timeout is
            // recorded as a failure, and the log is still kept for the later messages.
            EXPECT_TRUE(WaitUntil(
                [&] {
                    QApplication::processEvents();
                    return !test.Busy();
                },
                60000));
            // The log is copied here because the test dialog belongs to the code that called the
            // hook and may be gone once it returns.
            m_testLog = test.LogText();
            ++m_tests;
            return int(QDialog::Rejected);
        };
    }
    // Starts a peer in the given mode; an empty user means that no login is set up. Call it before
    // AddProfile, which needs the port, and before Test is clicked.
    void StartServer(const QString& mode, const QString& user = {})
    {
        // The setting for the previous peer's certificate goes first, so a second call within one
        // test does not start its server under the old one.
        m_trust.reset();
        m_server.emplace(mode, user, QStringLiteral("s3cret"));
        ASSERT_TRUE(m_server->Start()) << m_server->Error().toStdString();
        // OpenSSL's default lookup reads its trusted certificates from the file named in
        // SSL_CERT_FILE. Pointing it at the peer's own authority lets the TLS modes pass
        // certificate checks.
        m_trust.emplace("SSL_CERT_FILE", m_server->CaFile());
    }

    // A test may replace single entries, but has to do so before it builds the dialog that should
    // use them.
    AlertDialogServices m_services;
    QStringList m_messages;
    QStringList m_help;
    QStringList m_duringSend;
    QString m_testLog;
    // Counts how often the test dialog was run. Zero proves that Test stopped at its own checks,
    // before any send.
    int m_tests = 0;
    std::optional<MailServerPeer> m_server;
    // Declared after m_server, so it is destroyed first and the environment no longer names the
    // peer's file when the peer goes.
    std::optional<ScopedEnv> m_trust;
};

// --- e-mail ---

TEST_F(AlertMailGui, EmailDefaultsTheListOfSixteenAndWhatOkStores)
{
    // Stores twenty profiles, more than the list takes, from "Server 19" down to "Server 00". The
    // reverse order shows that the dialog does the sorting, and the padding to two digits makes
    // text order the same as number order.
    for (int i = 19; i >= 0; --i)
        AddProfile(QStringLiteral("Server %1").arg(i, 2, 10, QLatin1Char('0')));
    CAlertEmailDlg dialog(kAlerts, nullptr, nullptr, m_services);
    EXPECT_EQ(dialog.objectName(), QStringLiteral("142"));
    auto* servers = Child<QComboBox>(&dialog, CAlertEmailDlg::kServerId);
    ASSERT_EQ(servers->count(), kMaxMailServers);
    QStringList listed;
    for (int i = 0; i < servers->count(); ++i)
        listed << servers->itemText(i);
    QStringList sorted = listed;
    sorted.sort();
    EXPECT_EQ(listed, sorted);
    // Sorting the names from MailServerNames() must give the same list, so the dialog shows
    // exactly those names and picks no others of the twenty.
    QStringList first16 = MailServerNames();
    first16.sort();
    EXPECT_EQ(listed, first16);
    EXPECT_EQ(servers->currentIndex(), 0);
    // Id 1 is the OK button, here and in the other tests.
    EXPECT_TRUE(Child<QPushButton>(&dialog, 1)->isEnabled());

    EXPECT_EQ(Child<QLineEdit>(&dialog, CAlertEmailDlg::kRecipientId)->text(),
        QStringLiteral("Alert Desk <alerts@example.com>"));
    EXPECT_EQ(Child<QLineEdit>(&dialog, CAlertEmailDlg::kSubjectId)->text(),
        QStringLiteral("Zorv Kelm alert"));
    EXPECT_EQ(Child<QPlainTextEdit>(&dialog, CAlertEmailDlg::kBodyId)->toPlainText(),
        QStringLiteral("Motion detected on camera: cam"));
    EXPECT_EQ(Child<QComboBox>(&dialog, CAlertEmailDlg::kImageId)->currentText(),
        QStringLiteral("Inline"));
    EXPECT_EQ(Child<QLineEdit>(&dialog, CAlertEmailDlg::kQualityId)->text(), QStringLiteral("50"));
    EXPECT_EQ(Child<QLineEdit>(&dialog, CAlertEmailDlg::kScaleId)->text(), QStringLiteral("50"));
    EXPECT_TRUE(Child<QLineEdit>(&dialog, CAlertEmailDlg::kQualityId)->isEnabled());
    EXPECT_TRUE(Child<QCheckBox>(&dialog, CAlertDialogBase::kBreakId)->isChecked());
    auto* breakEdit = Child<QLineEdit>(&dialog, CAlertDialogBase::kBreakTimeId);
    EXPECT_EQ(breakEdit->text(), QStringLiteral("1.0"));
    Shot(&dialog, QStringLiteral("AlertEmailDlg"));

    // A 101st subject character is refused.
    auto* subject = Child<QLineEdit>(&dialog, CAlertEmailDlg::kSubjectId);
    // The keys go through the field's own limit: 101 are typed and the last is dropped, so 100
    // characters remain and are stored below.
    Type(subject, QString(101, u's'));
    EXPECT_EQ(subject->text().size(), 100);
    // 61 is above the upper limit and becomes 60.0. The store holds tenths, so the same value
    // appears as 600 after OK.
    Type(breakEdit, QStringLiteral("61"));
    EXPECT_EQ(breakEdit->text(), QStringLiteral("60.0"));
    // Index 2 is the attachment choice, and the index itself is what OK stores in email_attach.
    Child<QComboBox>(&dialog, CAlertEmailDlg::kImageId)->setCurrentIndex(2);
    Type(Child<QLineEdit>(&dialog, CAlertEmailDlg::kQualityId), QStringLiteral("90"));
    servers->setCurrentIndex(3);
    Child<QPushButton>(&dialog, CAlertDialogBase::kHelpId)->click();
    EXPECT_EQ(m_help, QStringList({QStringLiteral("::/alerts.htm#email")}));
    Child<QPushButton>(&dialog, 1)->click();
    EXPECT_EQ(dialog.result(), int(QDialog::Accepted));

    // The server is stored by its name and not by its place in the list, so adding profiles later
    // does not change which one is meant.
    EXPECT_EQ(StoredString(kAlerts, "email_server"), listed[3]);
    EXPECT_EQ(StoredString(kAlerts, "email_subject"), QString(100, u's'));
    EXPECT_EQ(StoredString(kAlerts, "email_recipient"),
        QStringLiteral("Alert Desk <alerts@example.com>"));
    EXPECT_EQ(
        StoredString(kAlerts, "email_body"), QStringLiteral("Motion detected on camera: cam"));
    EXPECT_EQ(StoredDword(kAlerts, "email_attach"), 2u);
    EXPECT_EQ(StoredDword(kAlerts, "emailquality"), 90u);
    // The scale, the recipient and the body were never touched. OK writes their defaults too, so
    // the store is complete after the first OK.
    EXPECT_EQ(StoredDword(kAlerts, "emailscale"), 50u);
    EXPECT_EQ(StoredDword(kAlerts, "email_break"), 1u);
    EXPECT_EQ(StoredDword(kAlerts, "email_breaktime"), 600u);
}

TEST_F(AlertMailGui, EmailSelectsTheStoredProfileAndGreysThePictureEditsForNone)
{
    for (const char* name : {"Alpha", "Beta", "Gamma"})
        AddProfile(QString::fromLatin1(name));
    // Gamma sorts last, so a dialog that ignored the stored name would stand on Alpha and fail the
    // check.
    SetRegString(kRegistryRoot, kAlerts, QStringLiteral("Gamma"), QStringLiteral("email_server"));
    SetRegDword(kRegistryRoot, kAlerts, QStringLiteral("email_attach"), 0);
    CAlertEmailDlg dialog(kAlerts, nullptr, nullptr, m_services);
    EXPECT_EQ(Child<QComboBox>(&dialog, CAlertEmailDlg::kServerId)->currentText(),
        QStringLiteral("Gamma"));
    const int ids[] = {CAlertEmailDlg::kQualityId, CAlertEmailDlg::kScaleId,
        CAlertEmailDlg::kQualitySpinId, CAlertEmailDlg::kScaleSpinId};
    for (int id : ids)
        EXPECT_FALSE(Child<QWidget>(&dialog, id)->isEnabled()) << id;
    // Choosing a picture does not enable them until the dialog opens again.
    Child<QComboBox>(&dialog, CAlertEmailDlg::kImageId)->setCurrentIndex(1);
    for (int id : ids)
        EXPECT_FALSE(Child<QWidget>(&dialog, id)->isEnabled()) << id;
}

TEST_F(AlertMailGui, EmailWithoutProfilesDisablesOkAndTestAsksForAServer)
{
    CAlertEmailDlg dialog(kAlerts, nullptr, nullptr, m_services);
    EXPECT_EQ(Child<QComboBox>(&dialog, CAlertEmailDlg::kServerId)->count(), 0);
    EXPECT_FALSE(Child<QPushButton>(&dialog, 1)->isEnabled());
    // Test stays usable without a profile and answers with a message. OK is the button that is
    // disabled.
    Child<QPushButton>(&dialog, CAlertEmailDlg::kTestId)->click();
    EXPECT_EQ(m_messages,
        QStringList({QStringLiteral(
            "Please configure your outbound email server on the Email Alert page")}));
    EXPECT_EQ(m_tests, 0);

    // The servers page adds one: the list refills and OK comes on.
    m_services.showMailServers = [](QWidget*) { AddProfile(QStringLiteral("Office")); };
    CAlertEmailDlg again(kAlerts, nullptr, nullptr, m_services);
    Child<QPushButton>(&again, CAlertEmailDlg::kServersId)->click();
    auto* servers = Child<QComboBox>(&again, CAlertEmailDlg::kServerId);
    ASSERT_EQ(servers->count(), 1);
    EXPECT_EQ(servers->currentText(), QStringLiteral("Office"));
    EXPECT_TRUE(Child<QPushButton>(&again, 1)->isEnabled());
}

// One choice of picture and the mail it should give. The name becomes part of the test's name, so
// it may hold only letters, digits and underscores and must be unique.
struct PictureCase {
    const char* name;
    int attach;
    int quality;
    bool withCamera;
    const char* contentType; // of the whole mail
    // Used twice: for the files in the private folder during the send and for the JPEG parts of
    // the received mail.
    int pictures;
    const char* disposition;
};

// The fixture already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class EmailTestPictures : public AlertMailGui,
                          public ::testing::WithParamInterface<PictureCase> { };

TEST_P(EmailTestPictures, SendsThroughAiosmtpd)
{
    const PictureCase& c = GetParam();
    StartServer(QStringLiteral("plain"));
    // The port is known only once the server runs, so the profile is stored after the start.
    AddProfile(QStringLiteral("Office"), m_server->Port());
    SetRegDword(kRegistryRoot, kAlerts, QStringLiteral("email_attach"), DWORD(c.attach));
    SetRegDword(kRegistryRoot, kAlerts, QStringLiteral("emailquality"), DWORD(c.quality));
    SetRegString(kRegistryRoot, kAlerts, QStringLiteral("desk@x.example"),
        QStringLiteral("email_recipient"));
    // Without a camera there is nothing to take a picture of, and the mail must fall back to plain
    // text although email_attach asks for an inline picture.
    CCameraWnd* camera = c.withCamera ? MakeCamera(QStringLiteral("cam")) : nullptr;
    CAlertEmailDlg dialog(kAlerts, nullptr, camera, m_services);
    Child<QPushButton>(&dialog, CAlertEmailDlg::kTestId)->click();
    // The click returns only after the runModal hook has waited for the send, so the log and the
    // mails are complete from here on.
    ASSERT_EQ(m_tests, 1);
    EXPECT_TRUE(m_testLog.contains(QStringLiteral("Completed"))) << m_testLog.toStdString();
    EXPECT_EQ(m_duringSend.size(), c.pictures);
    EXPECT_TRUE(PrivatePictures().isEmpty());

    const auto mails = m_server->Messages();
    ASSERT_EQ(mails.size(), 1u);
    // AddProfile stored a user and a password but left authenticate at 0. Having credentials is
    // not enough to make the client log in.
    EXPECT_FALSE(mails[0].auth);
    EXPECT_EQ(mails[0].rcptTos, QStringList({QStringLiteral("desk@x.example")}));
    EXPECT_EQ(mails[0].parsed[QStringLiteral("content_type")].toString(),
        QString::fromLatin1(c.contentType));
    int pictures = 0;
    for (const QJsonValue& part : mails[0].parsed[QStringLiteral("parts")].toArray()) {
        const QJsonObject p = part.toObject();
        // A mail with a picture also carries its text as a part; only the JPEG parts are counted
        // and decoded.
        if (p[QStringLiteral("content_type")].toString() != QStringLiteral("image/jpeg"))
            continue;
        ++pictures;
        EXPECT_EQ(p[QStringLiteral("disposition")].toString(), QString::fromLatin1(c.disposition));
        const QByteArray jpeg
            = QByteArray::fromBase64(p[QStringLiteral("data_b64")].toString().toLatin1());
        const QImage image = QImage::fromData(jpeg, "JPEG");
        // 640 x 480 at 50 percent. The test never sets emailscale, so this also proves the default
        // scale.
        EXPECT_EQ(image.size(), QSize(320, 240));
    }
    EXPECT_EQ(pictures, c.pictures);
}

// The values 1, 2 and 0 stand for inline, attachment and no picture. The last row repeats the
// first without a camera, so the missing camera alone explains its plain text.
INSTANTIATE_TEST_SUITE_P(Choices, EmailTestPictures,
    ::testing::Values(PictureCase {"Inline", 1, 50, true, "multipart/related", 1, "inline"},
        PictureCase {"Attachment", 2, 50, true, "multipart/mixed", 1, "attachment"},
        PictureCase {"None", 0, 50, true, "text/plain", 0, ""},
        PictureCase {"AddingACamera", 1, 50, false, "text/plain", 0, ""}),
    [](const ::testing::TestParamInfo<PictureCase>& info) { return info.param.name; });

TEST_F(AlertMailGui, EmailTestQualityTenIsSmallerThanNinety)
{
    StartServer(QStringLiteral("plain"));
    AddProfile(QStringLiteral("Office"), m_server->Port());
    SetRegDword(kRegistryRoot, kAlerts, QStringLiteral("email_attach"), 2);
    SetRegString(kRegistryRoot, kAlerts, QStringLiteral("desk@x.example"),
        QStringLiteral("email_recipient"));
    CCameraWnd* camera = MakeCamera(QStringLiteral("cam"));
    // Starts at zero so that a mail without a JPEG is noticed: 0 would pass the "smaller" check
    // below, but not the check that it is above 0.
    qsizetype sizes[2] = {};
    for (int i = 0; i < 2; ++i) {
        SetRegDword(kRegistryRoot, kAlerts, QStringLiteral("emailquality"), i == 0 ? 10 : 90);
        // A new dialog in each round, because the quality just stored has to be read when the
        // dialog is built.
        CAlertEmailDlg dialog(kAlerts, nullptr, camera, m_services);
        Child<QPushButton>(&dialog, CAlertEmailDlg::kTestId)->click();
        const auto mails = m_server->Messages();
        // The peer keeps its earlier mails, so round 0 ends with one and round 1 with two, and
        // back() is the newest.
        ASSERT_EQ(mails.size(), size_t(i + 1)) << m_testLog.toStdString();
        for (const QJsonValue& part : mails.back().parsed[QStringLiteral("parts")].toArray()) {
            const QJsonObject p = part.toObject();
            if (p[QStringLiteral("content_type")].toString() == QStringLiteral("image/jpeg"))
                sizes[i]
                    = QByteArray::fromBase64(p[QStringLiteral("data_b64")].toString().toLatin1())
                          .size();
        }
    }
    EXPECT_GT(sizes[0], 0);
    EXPECT_LT(sizes[0], sizes[1]);
}

TEST_F(AlertMailGui, EmailTestLogsInOnlyWhenTheProfileAuthenticates)
{
    for (const bool authenticate : {true, false}) {
        SCOPED_TRACE(authenticate);
        StartServer(authenticate ? QStringLiteral("authtls") : QStringLiteral("starttls"),
            authenticate ? QStringLiteral("desk") : QString());
        // ssl is 1 and the credentials are stored in both rounds. Only the authenticate value in
        // the profile differs, so it alone decides whether AUTH is used.
        AddProfile(QStringLiteral("Office"), m_server->Port(), true, authenticate);
        SetRegDword(kRegistryRoot, kAlerts, QStringLiteral("email_attach"), 0);
        SetRegString(kRegistryRoot, kAlerts, QStringLiteral("desk@x.example"),
            QStringLiteral("email_recipient"));
        CAlertEmailDlg dialog(kAlerts, nullptr, nullptr, m_services);
        Child<QPushButton>(&dialog, CAlertEmailDlg::kTestId)->click();
        // The log is shown to the user, so the password must not appear in it, whether or not a
        // login took place.
        EXPECT_FALSE(m_testLog.contains(QStringLiteral("s3cret")));
        const auto mails = m_server->Messages();
        ASSERT_EQ(mails.size(), 1u) << m_testLog.toStdString();
        EXPECT_TRUE(mails[0].tls);
        EXPECT_EQ(mails[0].auth, authenticate);
        // Ends this round's peer before the next one starts; StartServer then replaces the
        // certificate setting.
        m_server.reset();
    }
}

TEST_F(AlertMailGui, PhoneAndImDialogsPictures)
{
    // Both dialogs must open without a telephone or a messenger. Exactly one message is expected,
    // from the instant-message side; the phone dialog says nothing until Test is clicked.
    m_services.telephony = [] { return std::shared_ptr<zk::Telephony>(); };
    m_services.outputDevices = [] { return QStringList {QStringLiteral("Built-in Audio")}; };
    m_services.messenger = [] { return std::shared_ptr<zk::InstantMessenger>(); };
    CAlertPhoneDlg phone(kAlerts, nullptr, m_services);
    Shot(&phone, QStringLiteral("AlertPhoneDlg"));
    CAlertImDlg im(kAlerts, nullptr, m_services);
    Shot(&im, QStringLiteral("AlertImDlg"));
    ASSERT_EQ(m_messages.size(), 1);
    EXPECT_TRUE(m_messages[0].startsWith(QStringLiteral("No instant-message account is set up.")))
        << m_messages[0].toStdString();
}

// --- SMS ---

TEST(SmsCarrierTable, ReaderAndSplitRule)
{
    // The table has 33 carriers, each with its gateway, and a last line without one, which stands
    // for a gateway typed by hand.
    const QStringList lines = CarrierLines();
    ASSERT_EQ(lines.size(), 34);
    for (int i = 0; i < 33; ++i) {
        const CarrierSplit split = SplitCarrierLine(lines[i]);
        ASSERT_TRUE(split.gateway.has_value()) << i;
        EXPECT_FALSE(split.gateway->isEmpty()) << i;
        EXPECT_FALSE(split.gateway->contains(u' ')) << i;
        EXPECT_FALSE(split.carrier.endsWith(u' ')) << i;
        // Gateways start at column 40, so a carrier's name and its padding fill the 40 characters
        // before it.
        EXPECT_EQ(lines[i].indexOf(*split.gateway), 40) << i;
    }
    EXPECT_EQ(lines[33], QStringLiteral("Other gateway"));
    EXPECT_FALSE(SplitCarrierLine(lines[33]).gateway.has_value());
    EXPECT_EQ(DefaultCarrier().carrier, SplitCarrierLine(lines[23]).carrier);
    EXPECT_EQ(SplitCarrierLine(lines[26]).carrier, QStringLiteral("Verizon"));

    // A line ends at the carriage return, and control characters are dropped. So "\x01x\ty\r"
    // gives "xy", and the text after the last return in "a\r\nlast without return" is not a line.
    struct Case {
        const char* bytes;
        QStringList lines;
    } cases[] = {
        {"a  b\r\nc\r\n", {QStringLiteral("a  b"), QStringLiteral("c")}},
        {"a\r\nlast without return", {QStringLiteral("a")}},
        {"\x01x\ty\r", {QStringLiteral("xy")}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadCarrierLines(QByteArray(c.bytes)), c.lines) << c.bytes;
    // A single blank belongs to the name and only the wider gap separates the gateway. By the same
    // rule "Other gateway" stays whole and has none.
    const CarrierSplit spaced = SplitCarrierLine(QStringLiteral("Name x   gw.example"));
    EXPECT_EQ(spaced.carrier, QStringLiteral("Name x"));
    EXPECT_EQ(spaced.gateway, QStringLiteral("gw.example"));
}

TEST_F(AlertMailGui, SmsCarrierFillsOrFreesTheGatewayAndOkStoresWithoutBlanks)
{
    AddProfile(QStringLiteral("Office"));
    CAlertSmsDlg dialog(kAlerts, nullptr, m_services);
    EXPECT_EQ(dialog.objectName(), QStringLiteral("447"));
    auto* carriers = Child<QComboBox>(&dialog, CAlertSmsDlg::kCarrierId);
    auto* gateway = Child<QLineEdit>(&dialog, CAlertSmsDlg::kGatewayId);
    EXPECT_EQ(carriers->currentIndex(), 23);
    EXPECT_EQ(gateway->text(), *DefaultCarrier().gateway);
    // While a listed carrier is chosen the gateway comes from the table and is locked; only the
    // last entry frees it.
    EXPECT_FALSE(gateway->isEnabled());
    EXPECT_EQ(Child<QLineEdit>(&dialog, CAlertSmsDlg::kToId)->text(), QStringLiteral("8005551212"));
    Shot(&dialog, QStringLiteral("AlertSmsDlg"));

    carriers->setCurrentIndex(carriers->findText(QStringLiteral("Verizon"), Qt::MatchStartsWith));
    EXPECT_EQ(gateway->text(), QStringLiteral("vtext.com"));
    EXPECT_FALSE(gateway->isEnabled());
    carriers->setCurrentIndex(carriers->count() - 1);
    EXPECT_TRUE(gateway->isEnabled());
    // Both texts hold blanks that OK has to remove. "800 555 1212" is exactly 12 characters, the
    // most the field takes, and is stored as the ten digits.
    Type(gateway, QStringLiteral("sms. gw.example"));
    Type(Child<QLineEdit>(&dialog, CAlertSmsDlg::kToId), QStringLiteral("800 555 1212"));

    // Limits: number 12, gateway 40, subject 20, text 80.
    struct Limit {
        int id;
        int max;
    };
    // Types five characters too many into each field, then puts the old text back so that the
    // checks after OK still see the earlier values.
    for (const Limit& l : {Limit {CAlertSmsDlg::kToId, 12}, Limit {CAlertSmsDlg::kSubjectId, 20}}) {
        auto* edit = Child<QLineEdit>(&dialog, l.id);
        const QString before = edit->text();
        Type(edit, QString(l.max + 5, u'7'));
        EXPECT_EQ(edit->text().size(), l.max) << l.id;
        Type(edit, before);
    }
    EXPECT_EQ(gateway->maxLength(), 40);
    auto* text = Child<QPlainTextEdit>(&dialog, CAlertSmsDlg::kTextId);
    // QPlainTextEdit has no length limit of its own, so the dialog must cut the text itself, also
    // when it is set by code: 85 characters become 80.
    text->setPlainText(QString(85, u't'));
    EXPECT_EQ(text->toPlainText().size(), 80);

    Child<QPushButton>(&dialog, 1)->click();
    EXPECT_EQ(dialog.result(), int(QDialog::Accepted));
    EXPECT_TRUE(m_messages.isEmpty()) << m_messages.join(u'|').toStdString();
    EXPECT_EQ(StoredString(kAlerts, "sms_to"), QStringLiteral("8005551212"));
    EXPECT_EQ(StoredString(kAlerts, "sms_gateway"), QStringLiteral("sms.gw.example"));
    EXPECT_EQ(StoredString(kAlerts, "sms_carrier"), QStringLiteral("Other gateway"));
    EXPECT_EQ(StoredString(kAlerts, "sms_server"), QStringLiteral("Office"));
    EXPECT_EQ(StoredString(kAlerts, "sms_text"), QString(80, u't'));
    EXPECT_EQ(StoredDword(kAlerts, "sms_breaktime"), 10u);
}

TEST_F(AlertMailGui, SmsUnknownCarrierAndAnEmptyGatewayKeepTheDialogOpen)
{
    AddProfile(QStringLiteral("Office"));
    // A carrier name missing from the table selects nothing and leaves the gateway editable, as
    // the last entry does.
    SetRegString(
        kRegistryRoot, kAlerts, QStringLiteral("Nowhere Mobile"), QStringLiteral("sms_carrier"));
    // One blank counts as empty, because blanks are removed before the gateway is checked.
    SetRegString(kRegistryRoot, kAlerts, QStringLiteral(" "), QStringLiteral("sms_gateway"));
    CAlertSmsDlg dialog(kAlerts, nullptr, m_services);
    EXPECT_EQ(Child<QComboBox>(&dialog, CAlertSmsDlg::kCarrierId)->currentIndex(), -1);
    EXPECT_TRUE(Child<QLineEdit>(&dialog, CAlertSmsDlg::kGatewayId)->isEnabled());
    Child<QPushButton>(&dialog, 1)->click();
    EXPECT_NE(dialog.result(), int(QDialog::Accepted));
    EXPECT_EQ(m_messages, QStringList({QStringLiteral("You are missing required information")}));
    EXPECT_EQ(StoredString(kAlerts, "sms_to"), QStringLiteral("<none>"));
    // Test makes the same check as OK: a second message appears and no test dialog is run.
    Child<QPushButton>(&dialog, CAlertSmsDlg::kTestId)->click();
    EXPECT_EQ(m_messages.size(), 2);
    EXPECT_EQ(m_tests, 0);
}

TEST_F(AlertMailGui, SmsTestMailsTheNumberAtTheGateway)
{
    StartServer(QStringLiteral("plain"));
    AddProfile(QStringLiteral("Office"), m_server->Port());
    // No gateway is stored, so the "vtext.com" in the address can only come from the table entry
    // for this carrier.
    SetRegString(kRegistryRoot, kAlerts, QStringLiteral("Verizon"), QStringLiteral("sms_carrier"));
    SetRegString(kRegistryRoot, kAlerts, QStringLiteral("800 555 1212"), QStringLiteral("sms_to"));
    CAlertSmsDlg dialog(kAlerts, nullptr, m_services);
    Child<QPushButton>(&dialog, CAlertSmsDlg::kTestId)->click();
    ASSERT_EQ(m_tests, 1);
    const auto mails = m_server->Messages();
    ASSERT_EQ(mails.size(), 1u) << m_testLog.toStdString();
    EXPECT_EQ(mails[0].rcptTos, QStringList({QStringLiteral("8005551212@vtext.com")}));
    EXPECT_EQ(
        mails[0].parsed[QStringLiteral("subject")].toString(), QStringLiteral("Zorv Kelm alert"));
    // Trimmed because mail text ends in a line break that the stored body does not have.
    EXPECT_EQ(mails[0].parsed[QStringLiteral("text")].toString().trimmed(),
        QStringLiteral("Motion detected on camera: cam"));
    EXPECT_EQ(
        mails[0].parsed[QStringLiteral("content_type")].toString(), QStringLiteral("text/plain"));
}

} // namespace
} // namespace zk::test
