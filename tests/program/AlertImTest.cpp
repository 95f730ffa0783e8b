// The real program with an instant-message alert on motion. With no account
// (a fresh install) nothing can be sent, and the log says why once, however
// many alerts the moving picture fires. With a server that never answers, the
// message waits out its bound while the camera's other alerts keep their
// times.
#include "app/Base64.h"
#include "app/RegistryHelpers.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QThread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zk::test::alert_im_cases {
namespace {

class ProgramAlertImIntegration : public ProgramFixture { };

// A loopback listener that never accepts: the kernel completes the
// connections, and nothing ever answers on them.
class SilentListener {
public:
    SilentListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) != 0
            || ::listen(m_fd, 8) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        m_port = ntohs(address.sin_port);
    }
    ~SilentListener()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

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

// The account's server takes connections and never says a word. A run
// alert every 6 s goes on starting while the first message waits its 30 s;
// the message's failure is then logged once.
TEST_F(ProgramAlertImIntegration, ASilentServerHoldsOnlyTheMessage)
{
    const SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    const QString im = QStringLiteral("server\\im");
    SetRegString(kRegistryRoot, im, QStringLiteral("127.0.0.1:%1").arg(silent.port()),
        QStringLiteral("server"));
    SetRegString(kRegistryRoot, im, QStringLiteral("tx@localhost"), QStringLiteral("user"));
    SetRegString(kRegistryRoot, im, Base64Encode(u"tx-pw"), QStringLiteral("password"));

    const QString folder = DataRoot() + QStringLiteral("/spy");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString starts = folder + QStringLiteral("/starts");
    const QString spy = folder + QStringLiteral("/spy.sh");
    QFile script(spy);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("#!/bin/sh\necho started >> '%1'\n").arg(starts).toUtf8());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    ASSERT_TRUE(AddMotionCamera(QStringLiteral("gate"), 10, 2));
    const QString alerts = QStringLiteral("Cameras\\gate\\Alerts");
    SetRegDword(kRegistryRoot, alerts, QStringLiteral("run"), 1);
    SetRegDword(kRegistryRoot, alerts, QStringLiteral("run_breaktime"), 1); // 6 s
    SetRegString(kRegistryRoot, alerts, spy, QStringLiteral("run_path"));
    SetRegDword(kRegistryRoot, alerts, QStringLiteral("im"), 1);
    SetRegString(
        kRegistryRoot, alerts, QStringLiteral("rx@localhost"), QStringLiteral("im_contact"));
    SetRegString(
        kRegistryRoot, alerts, QStringLiteral("Motion at the gate"), QStringLiteral("im_text"));
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);
    Start();
    const auto startCount = [&] {
        QFile file(starts);
        return file.open(QIODevice::ReadOnly) ? file.readAll().count('\n') : 0;
    };
    ASSERT_TRUE(WaitUntil([&] { return startCount() >= 1; }, 60000)) << "no motion alert";
    // The first run and the first message share a tick; 32 s on, the runs
    // of 6, 12, 18, 24 and 30 s have followed and the message has given up.
    QThread::msleep(32000);
    const int runs = startCount();
    const ProgramResult end = Terminate(30000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    EXPECT_GE(runs, 5);
    const QString why = QStringLiteral(
        "Instant message not sent: The instant-message server did not answer within 30 s.");
    EXPECT_EQ(end.errorOutput.count(why), 1) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::alert_im_cases
