// The real program mailing an alert: a camera whose box starts to move after
// a few seconds, motion detection and the e-mail alert on, an outgoing
// server profile pointing at aiosmtpd, as a user would set them up.
#include "app/Base64.h"
#include "app/RegistryHelpers.h"
#include "tests/peers/MailServerPeer.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

namespace zk::test::alert_mail_cases {
namespace {

constexpr int kRate = 10;

class ProgramAlertMailIntegration : public ProgramFixture { };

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

} // namespace
} // namespace zk::test::alert_mail_cases
