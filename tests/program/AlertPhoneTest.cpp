// The real program calling on an alert: a camera whose box starts to move
// after a few seconds, motion detection and the telephone alert on, a SIP
// line set up as a user would set it (with a password), sipp answering the
// call with its media at an RTP recorder.
#include "app/Base64.h"
#include "app/RegistryHelpers.h"
#include "tests/peers/SipCallee.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace zk::test::alert_phone_cases {
namespace {

constexpr int kRate = 10;

class ProgramAlertPhoneIntegration : public ProgramFixture { };

TEST_F(ProgramAlertPhoneIntegration, MotionPlacesACallThatPlaysTheMessage)
{
    QTemporaryDir peerFolder;
    SipCallee callee(peerFolder.path(), QStringLiteral("auth"),
        1, {{QStringLiteral("auth_user"), QStringLiteral("alarm")},
               {QStringLiteral("auth_password"), QStringLiteral("Sip-s3cret")}});
    ASSERT_TRUE(callee.Start()) << callee.Error().toStdString();
    const QString tone = DataRoot() + QStringLiteral("/message.wav");
    QProcess::execute(QStringLiteral("ffmpeg"),
        {"-v", "error", "-y", "-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*1000*t):s=8000:d=1", tone});

    ASSERT_TRUE(AddMotionCamera(QStringLiteral("yard"), kRate, 3));
    const QString cameraKey = QStringLiteral("Cameras\\yard");
    const QString alerts = cameraKey + QStringLiteral("\\Alerts");
    SetRegDword(kRegistryRoot, alerts, QStringLiteral("phone"), 1);
    SetRegDword(kRegistryRoot, alerts, QStringLiteral("phone_audio"), 1);
    SetRegDword(kRegistryRoot, alerts, QStringLiteral("phone_duration"), 3);
    SetRegDword(kRegistryRoot, alerts, QStringLiteral("phone_device"), 1);
    SetRegString(kRegistryRoot, alerts, QStringLiteral("+1 (425) 555-0100"), QStringLiteral("phone_number"));
    SetRegString(kRegistryRoot, alerts, tone, QStringLiteral("phone_soundpath"));
    // Two lines; the alert uses the second in name order.
    const QString unused = QStringLiteral("server\\sip\\Annex");
    SetRegString(kRegistryRoot, unused, QStringLiteral("127.0.0.1:9"), QStringLiteral("proxy"));
    const QString line = QStringLiteral("server\\sip\\Desk");
    SetRegString(kRegistryRoot, line, QStringLiteral("127.0.0.1:%1").arg(callee.Port()), QStringLiteral("proxy"));
    SetRegString(kRegistryRoot, line, QStringLiteral("zk.test"), QStringLiteral("domain"));
    SetRegString(kRegistryRoot, line, QStringLiteral("alarm"), QStringLiteral("user"));
    SetRegString(kRegistryRoot, line, Base64Encode(u"Sip-s3cret"), QStringLiteral("password"));
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);
    Start();
    ASSERT_TRUE(WaitUntil([&] { return !callee.Running(); }, 90000)) << "no call";
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    EXPECT_EQ(callee.ExitCode(), 0) << "the digest was right and the call went as sipp expects";
    QStringList methods;
    for (const QString& request : callee.RequestLines())
        methods << request.section(u' ', 0, 1);
    methods.removeDuplicates();
    EXPECT_EQ(methods.join(u'|'),
        QStringLiteral("INVITE sip:+14255550100@zk.test|ACK sip:+14255550100@zk.test|ACK sip:callee@127.0.0.1:%1|BYE "
                       "sip:callee@127.0.0.1:%1")
            .arg(callee.Port()));
    const std::vector<RtpPacket> packets = callee.Packets();
    EXPECT_GT(packets.size(), 100u) << "about 2.5 s of message";
    EXPECT_NE(callee.Payloads().count(char(0xFF)), callee.Payloads().size()) << "not silence";

    // The password is nowhere in the clear: not in the log, not in any file.
    QDirIterator files(DataRoot(), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray data = file.readAll();
        EXPECT_FALSE(data.contains("Sip-s3cret")) << file.fileName().toStdString();
        EXPECT_FALSE(data.contains(QStringLiteral("Sip-s3cret").toUtf8().toHex())) << file.fileName().toStdString();
    }
}

} // namespace
} // namespace zk::test::alert_phone_cases
