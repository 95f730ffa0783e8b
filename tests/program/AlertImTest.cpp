// The real program with an instant-message alert on motion and no account
// (a fresh install): nothing can be sent, and the log says why once, however
// many alerts the moving picture fires.
#include "app/RegistryHelpers.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QJsonObject>
#include <QThread>

namespace zk::test::alert_im_cases {
namespace {

class ProgramAlertImIntegration : public ProgramFixture { };

TEST_F(ProgramAlertImIntegration, WithoutAnAccountMotionLogsWhyOnce)
{
    ASSERT_TRUE(AddMotionCamera(QStringLiteral("gate"), 10, 2));
    const QString alerts = QStringLiteral("Cameras\\gate\\Alerts");
    SetRegDword(kRegistryRoot, alerts, QStringLiteral("im"), 1);
    // No break between messages: every tick of the trigger is an alert.
    SetRegDword(kRegistryRoot, alerts, QStringLiteral("im_break"), 0);
    SetRegString(kRegistryRoot, alerts, QStringLiteral("guard@example.org"), QStringLiteral("im_contact"));
    SetRegString(kRegistryRoot, alerts, QStringLiteral("Motion at the gate"), QStringLiteral("im_text"));
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);
    Start();
    const auto triggers = [&] {
        for (const QJsonValue& slot : ReadStatusBlock(DataRoot(), {0}).value(u"slots").toObject()) {
            if (slot.toObject().value(u"name").toString() == u"gate")
                return slot.toObject().value(u"motionTriggers").toInt();
        }
        return 0;
    };
    ASSERT_TRUE(WaitUntil([&] { return triggers() >= 1; }, 60000)) << "no motion";
    // The box keeps moving: a few seconds of alerts, tens of ticks.
    QThread::msleep(3000);
    const ProgramResult end = Terminate(30000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    const QString why = QStringLiteral(
        "Instant message not sent: No instant-message account is set up. Set it with zkconfig "
        "under 'server\\im' (user, password, server).");
    EXPECT_EQ(end.errorOutput.count(why), 1) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::alert_im_cases
