// The real program mailing an alert: a camera whose box starts to move after
// a few seconds, motion detection and the e-mail alert on, an outgoing
// server profile pointing at aiosmtpd, as a user would set them up: in the
// store, or headless with the settings command alone, texts included.
#include "app/Base64.h"
#include "app/RegistryHelpers.h"
#include "tests/peers/MailServerPeer.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>

#include <cstdio>

#include <optional>

namespace zk::test::alert_mail_cases {
namespace {

constexpr int kRate = 10;

class ProgramAlertMailIntegration : public ProgramFixture {
protected:
    // The camera "yard" mailing its motion alerts through the profile
    // "Office" at `server`, logging in as "cam" with `password`, with the
    // profile's secure-connection box off.
    bool SetUpYardMail(const MailServerPeer& server, const QString& password)
    {
        if (!AddMotionCamera(QStringLiteral("yard"), kRate, 3))
            return false;
        const QString alerts = QStringLiteral("Cameras\\yard\\Alerts");
        SetRegDword(kRegistryRoot, alerts, QStringLiteral("email"), 1);
        SetRegString(
            kRegistryRoot, alerts, QStringLiteral("Office"), QStringLiteral("email_server"));
        SetRegString(kRegistryRoot, alerts, QStringLiteral("guard@x.example"),
            QStringLiteral("email_recipient"));
        const QString profile = QStringLiteral("server\\email\\Office");
        SetRegString(kRegistryRoot, profile, QStringLiteral("127.0.0.1"), QStringLiteral("server"));
        SetRegDword(kRegistryRoot, profile, QStringLiteral("port"), server.Port());
        SetRegDword(kRegistryRoot, profile, QStringLiteral("ssl"), 0);
        SetRegDword(kRegistryRoot, profile, QStringLiteral("authenticate"), 1);
        SetRegString(kRegistryRoot, profile, QStringLiteral("cam"), QStringLiteral("user"));
        SetRegString(kRegistryRoot, profile, Base64Encode(password), QStringLiteral("password"));
        SetRegString(
            kRegistryRoot, profile, QStringLiteral("Yard <cam@x.example>"), QStringLiteral("from"));
        SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);
        SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 1);
        return true;
    }
};

// The secure-connection box off and a server offering STARTTLS under a
// certificate nothing vouches for: the mail still goes, and the password
// only after TLS is up.
TEST_F(ProgramAlertMailIntegration, PlainProfileLogsInOnlyAfterOfferedTls)
{
    MailServerPeer server(
        QStringLiteral("offertls"), QStringLiteral("cam"), QStringLiteral("s3cret"));
    ASSERT_TRUE(server.Start()) << server.Error().toStdString();
    ASSERT_TRUE(SetUpYardMail(server, QStringLiteral("s3cret")));
    Start();
    ASSERT_TRUE(WaitUntil([&] { return !server.Messages().empty(); }, 90000))
        << "no mail\n"
        << LogText().toStdString();
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    const auto mails = server.Messages();
    EXPECT_TRUE(mails[0].tls);
    EXPECT_TRUE(mails[0].auth);
    const auto logins = server.Logins();
    ASSERT_FALSE(logins.empty());
    for (const MailLogin& login : logins)
        EXPECT_TRUE(login.tls);
}

// A server refusing the login: the program's log names the server, the step
// and the server's answer.
TEST_F(ProgramAlertMailIntegration, RefusedLoginIsLoggedWithServerStepAndAnswer)
{
    MailServerPeer server(QStringLiteral("plain"), QStringLiteral("cam"), QStringLiteral("s3cret"));
    ASSERT_TRUE(server.Start()) << server.Error().toStdString();
    ASSERT_TRUE(SetUpYardMail(server, QStringLiteral("wrong")));
    Start();
    const QString line
        = QStringLiteral("SMTP send failed: 127.0.0.1:%1, login: 535 ").arg(server.Port());
    ASSERT_TRUE(WaitUntil([&] { return LogText().contains(line); }, 90000))
        << LogText().toStdString();
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    EXPECT_TRUE(server.Messages().empty());
    EXPECT_FALSE(LogText().contains(QStringLiteral("wrong")));
}

// Whether a connection to loopback port `port` is established
// (/proc/net/tcp, the remote port of an entry in state 01).
bool ConnectedTo(uint16_t port)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray remote = QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields[2].endsWith(":" + remote) && fields[3] == "01")
            return true;
    }
    return false;
}

// A mail server that takes the connection and never answers: a stop while
// the alert mail waits on it ends within seconds, not after the send's own
// bound of a minute of silence.
TEST_F(ProgramAlertMailIntegration, AStopWhileTheServerIsSilentEndsWithinSeconds)
{
    MailServerPeer server(QStringLiteral("silent"));
    ASSERT_TRUE(server.Start()) << server.Error().toStdString();
    ASSERT_TRUE(SetUpYardMail(server, QStringLiteral("s3cret")));
    Start();
    ASSERT_TRUE(WaitUntil([&] { return ConnectedTo(server.Port()); }, 90000))
        << "the alert never reached the server\n"
        << LogText().toStdString();
    QElapsedTimer stopping;
    stopping.start();
    const ProgramResult end = Terminate(60000);
    const double seconds = stopping.elapsed() / 1000.0;
    std::printf("the stop took %.1f s with the mail server silent\n", seconds);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    EXPECT_LT(seconds, 10.0);
}

TEST_F(ProgramAlertMailIntegration, MotionSendsAnAlertMail)
{
    MailServerPeer server(QStringLiteral("plain"));
    ASSERT_TRUE(server.Start()) << server.Error().toStdString();
    ASSERT_TRUE(AddMotionCamera(QStringLiteral("yard"), kRate, 3));
    const QString cameraKey = QStringLiteral("Cameras\\yard");
    const QString alerts = cameraKey + QStringLiteral("\\Alerts");
    SetRegDword(kRegistryRoot, alerts, QStringLiteral("email"), 1);
    SetRegString(kRegistryRoot, alerts, QStringLiteral("Office"), QStringLiteral("email_server"));
    SetRegString(kRegistryRoot, alerts, QStringLiteral("guard@x.example"),
        QStringLiteral("email_recipient"));
    SetRegString(
        kRegistryRoot, alerts, QStringLiteral("Motion in the yard"), QStringLiteral("email_body"));
    const QString profile = QStringLiteral("server\\email\\Office");
    SetRegString(kRegistryRoot, profile, QStringLiteral("127.0.0.1"), QStringLiteral("server"));
    SetRegDword(kRegistryRoot, profile, QStringLiteral("port"), server.Port());
    SetRegString(
        kRegistryRoot, profile, QStringLiteral("Yard <cam@x.example>"), QStringLiteral("from"));
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);
    Start();
    ASSERT_TRUE(WaitUntil([&] { return !server.Messages().empty(); }, 90000)) << "no mail";
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    const auto mails = server.Messages();
    ASSERT_GE(mails.size(), 1u);
    EXPECT_EQ(mails[0].mailFrom, QStringLiteral("cam@x.example"));
    EXPECT_EQ(mails[0].rcptTos, QStringList({QStringLiteral("guard@x.example")}));
    EXPECT_EQ(
        mails[0].parsed[QStringLiteral("subject")].toString(), QStringLiteral("Zorv Kelm alert"));
    EXPECT_TRUE(mails[0].parsed[QStringLiteral("text")].toString().startsWith(
        QStringLiteral("Motion in the yard")));
}

// Mail and SMS alerts set up with nothing but `zkconfig set`: each message
// carries the subject and text the command stored.
TEST_F(ProgramAlertMailIntegration, AlertsSetUpWithTheCommandCarryItsTexts)
{
    MailServerPeer server(QStringLiteral("plain"));
    ASSERT_TRUE(server.Start()) << server.Error().toStdString();
    ASSERT_TRUE(AddMotionCamera(QStringLiteral("yard"), kRate, 3));
    const QString alerts = QStringLiteral("Cameras\\yard\\Alerts");
    const QString profile = QStringLiteral("server\\email\\Office");
    const QString port = QString::number(server.Port());
    const struct {
        QString key;
        const char* name;
        const char* option;
        QString value;
    } settings[] = {
        {alerts, "email", "--dword", "1"},
        {alerts, "email_server", "--sz", "Office"},
        {alerts, "email_recipient", "--sz", "guard@x.example"},
        {alerts, "email_subject", "--sz", "Yard watch"},
        {alerts, "email_body", "--sz", "Motion in the yard"},
        {alerts, "sms", "--dword", "1"},
        {alerts, "sms_server", "--sz", "Office"},
        {alerts, "sms_to", "--sz", "5550100"},
        {alerts, "sms_gateway", "--sz", "sms.example"},
        {alerts, "sms_subject", "--sz", "Yard SMS"},
        {alerts, "sms_text", "--sz", "Look at the yard"},
        {profile, "server", "--sz", "127.0.0.1"},
        {profile, "port", "--dword", port},
        {profile, "from", "--sz", "Yard <cam@x.example>"},
        {QStringLiteral("Options"), "gogreen", "--dword", "0"},
    };
    for (const auto& v : settings) {
        const CommandRun set = Zkconfig({QStringLiteral("set"), v.key, QString::fromLatin1(v.name),
            QString::fromLatin1(v.option), v.value});
        ASSERT_EQ(set.exitCode, 0) << v.name << ": " << set.errors.toStdString();
    }
    Start();
    const auto to = [&](const char* recipient) -> std::optional<ReceivedMail> {
        for (const ReceivedMail& mail : server.Messages()) {
            if (mail.rcptTos == QStringList {QString::fromLatin1(recipient)})
                return mail;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(
        WaitUntil([&] { return to("guard@x.example") && to("5550100@sms.example"); }, 90000))
        << "mails: " << server.Messages().size();
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    const QJsonObject mail = to("guard@x.example")->parsed;
    EXPECT_EQ(mail[QStringLiteral("subject")].toString(), QStringLiteral("Yard watch"));
    EXPECT_TRUE(
        mail[QStringLiteral("text")].toString().startsWith(QStringLiteral("Motion in the yard")));
    const QJsonObject sms = to("5550100@sms.example")->parsed;
    EXPECT_EQ(sms[QStringLiteral("subject")].toString(), QStringLiteral("Yard SMS"));
    EXPECT_TRUE(
        sms[QStringLiteral("text")].toString().startsWith(QStringLiteral("Look at the yard")));
}

} // namespace
} // namespace zk::test::alert_mail_cases
