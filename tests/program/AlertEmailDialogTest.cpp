// The real program on a desktop (Xvfb with a window manager) given an e-mail
// alert through the camera sheet's "Alerts" page with real input: the e-mail
// alert's "Configure..." opens "Configure Email Alert" with the one server
// profile selected, its OK ticks the box and stores the profile, the sheet's
// OK stores the box and restarts the camera; the camera's moving box then
// mails an alert with the dialog's body through that profile to aiosmtpd.
#include "app/Base64.h"
#include "app/RegistryHelpers.h"
#include "tests/peers/MailServerPeer.h"
#include "tests/peers/XvfbSession.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QThread>

namespace zk::test::alert_email_dialog_cases {
namespace {

const QString kName = QStringLiteral("mail");
const QString kAlerts = QStringLiteral("Cameras\\mail\\Alerts");

class ProgramAlertEmailDialogIntegration : public ProgramFixture { };

TEST_F(ProgramAlertEmailDialogIntegration, AnEmailAlertSetInItsDialogMailsOnMotion)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    MailServerPeer server(QStringLiteral("plain"));
    ASSERT_TRUE(server.Start()) << server.Error().toStdString();
    ASSERT_TRUE(AddMotionCamera(kName, 10, 2, QSize(640, 480)));
    SetRegString(kRegistryRoot, kAlerts, QStringLiteral("guard@x.example"),
        QStringLiteral("email_recipient"));
    const QString profile = QStringLiteral("server\\email\\Office");
    SetRegString(kRegistryRoot, profile, QStringLiteral("127.0.0.1"), QStringLiteral("server"));
    SetRegDword(kRegistryRoot, profile, QStringLiteral("port"), server.Port());
    SetRegString(
        kRegistryRoot, profile, QStringLiteral("Yard <cam@x.example>"), QStringLiteral("from"));
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);

    XvfbSession x;
    ASSERT_TRUE(x.Start()) << x.Error().toStdString();
    const QByteArray frame = StartOnDesktop(x);
    ASSERT_FALSE(frame.isEmpty()) << "no main window";
    ASSERT_TRUE(WaitUntil([&] { return FramesOfSlot(DataRoot(), 0) > 0; }, 40000)) << "no picture";

    const QByteArray sheet = OpenCameraSheetPage(x, frame, QStringLiteral("^mail$"), 7);
    ASSERT_FALSE(sheet.isEmpty()) << "no camera sheet";
    // From the delay: sound, phone, run and SMS with their "Configure...",
    // the e-mail box, then its "Configure...".
    SendKeys(x, sheet, QStringList(10, QStringLiteral("Tab")) << QStringLiteral("space"));
    const QByteArray dialog = FindWindow(x, QStringLiteral("^Configure Email Alert$"), 10000);
    ASSERT_FALSE(dialog.isEmpty()) << "no e-mail alert dialog";
    QThread::msleep(300);
    Screenshot(x, QStringLiteral("alert-email-xvfb-1-dialog"));
    SendKeys(x, dialog, {QStringLiteral("Return")});
    ASSERT_TRUE(WaitUntil(
        [&] { return FindWindow(x, QStringLiteral("^Configure Email Alert$"), 0).isEmpty(); },
        10000));
    EXPECT_EQ(GetRegString(kRegistryRoot, kAlerts, QStringLiteral("email_server"), {}),
        QStringLiteral("Office"));
    EXPECT_EQ(GetRegDword(kRegistryRoot, kAlerts, QStringLiteral("email_attach"), 0xDEAD), 1u);
    EXPECT_TRUE(server.Messages().empty());

    SendKeys(x, sheet, {QStringLiteral("Return")});
    ASSERT_TRUE(
        WaitUntil([&] { return FindWindow(x, QStringLiteral("^mail$"), 0).isEmpty(); }, 10000))
        << "the sheet stayed open";
    EXPECT_EQ(GetRegDword(kRegistryRoot, kAlerts, QStringLiteral("email"), 0xDEAD), 1u);

    ASSERT_TRUE(WaitUntil([&] { return !server.Messages().empty(); }, 90000)) << "no mail";
    const auto mails = server.Messages();
    EXPECT_EQ(mails[0].rcptTos, QStringList({QStringLiteral("guard@x.example")}));
    EXPECT_TRUE(mails[0].parsed[QStringLiteral("text")].toString().contains(
        QStringLiteral("Motion detected on camera")))
        << mails[0].parsed[QStringLiteral("text")].toString().toStdString();
    EXPECT_EQ(mails[0].mailFrom, QStringLiteral("cam@x.example"));

    const ProgramResult end = Terminate(30000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::alert_email_dialog_cases
