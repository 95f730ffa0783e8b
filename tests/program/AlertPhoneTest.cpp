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

// The Call-ID of each message that `method` starts (a retransmission counted
// once), or of every message whose CSeq names it.
QStringList CallIds(const QStringList& messages, const QString& method)
{
    QStringList ids;
    for (const QString& message : messages) {
        if (!message.startsWith(method + u' '))
            continue;
        for (const QString& line : message.split(u'\n')) {
            if (line.startsWith(QLatin1String("Call-ID:"), Qt::CaseInsensitive))
                ids << line.section(u':', 1).trimmed();
        }
    }
    ids.removeDuplicates();
    ids.sort();
    return ids;
}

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

TEST_F(ProgramAlertPhoneIntegration, StoppingWhileACallRingsCancelsItAndPlacesNoOther)
{
    // Four cameras alert on the one line, each call ringing unanswered for
    // its 3 s: while one rings the others wait for the line, which the
    // ringing camera's stop frees.
    QTemporaryDir peerFolder;
    SipCallee callee(peerFolder.path(), QStringLiteral("ring"), 20);
    ASSERT_TRUE(callee.Start()) << callee.Error().toStdString();
    const QString line = QStringLiteral("server\\sip\\Desk");
    SetRegString(kRegistryRoot, line, QStringLiteral("127.0.0.1:%1").arg(callee.Port()), QStringLiteral("proxy"));
    SetRegString(kRegistryRoot, line, QStringLiteral("zk.test"), QStringLiteral("domain"));
    for (const QString name :
        {QStringLiteral("yard"), QStringLiteral("gate"), QStringLiteral("shed"), QStringLiteral("barn")}) {
        ASSERT_TRUE(AddMotionCamera(name, kRate, 3));
        const QString alerts = QStringLiteral("Cameras\\") + name + QStringLiteral("\\Alerts");
        SetRegDword(kRegistryRoot, alerts, QStringLiteral("phone"), 1);
        SetRegDword(kRegistryRoot, alerts, QStringLiteral("phone_duration"), 3);
        SetRegString(kRegistryRoot, alerts, QStringLiteral("555-0100"), QStringLiteral("phone_number"));
    }
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);
    Start();
    // The second call: the line has passed from one camera to another, and
    // the cameras whose motion began meanwhile wait for it.
    ASSERT_TRUE(WaitUntil([&] { return CallIds(callee.Received(), QStringLiteral("INVITE")).size() >= 2; }, 90000))
        << "no second call";
    const QStringList ringing = CallIds(callee.Received(), QStringLiteral("INVITE"));
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    // The program is gone: what it sent has arrived within moments.
    WaitUntil([&] {
        return CallIds(callee.Received(), QStringLiteral("CANCEL")).size()
            + CallIds(callee.Received(), QStringLiteral("BYE")).size()
            >= qsizetype(CallIds(callee.Received(), QStringLiteral("INVITE")).size());
    }, 3000);
    const QStringList received = callee.Received();
    const QStringList invited = CallIds(received, QStringLiteral("INVITE"));
    EXPECT_EQ(invited.join(u' ').toStdString(), ringing.join(u' ').toStdString()) << "no call placed after the stop began";
    QStringList ended = CallIds(received, QStringLiteral("CANCEL")) + CallIds(received, QStringLiteral("BYE"));
    ended.removeDuplicates();
    ended.sort();
    EXPECT_EQ(ended.join(u' ').toStdString(), invited.join(u' ').toStdString()) << "every call cancelled or hung up before the exit:\n"
                              << received.join(QStringLiteral("\n---\n")).toStdString();
}

} // namespace
} // namespace zk::test::alert_phone_cases
