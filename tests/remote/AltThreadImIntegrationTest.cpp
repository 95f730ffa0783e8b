// The alert thread's instant message end to end: ticks on a test clock with
// the program's own messenger (the "server\im" account of the test's registry
// store) against a private prosody server and a slixmpp receiver.
#include "remote/AltThread.h"

#include "app/Base64.h"
#include "app/ProgramMessenger.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "tests/peers/ProsodyServer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using zk::test::ProsodyServer;
using zk::test::ScopedEnv;
using zk::test::TempDataRoot;
using zk::test::WaitUntil;
using zk::test::XmppReceiver;

const QString kCamera = QStringLiteral("Front door");
const QString kAlertsKey = QStringLiteral("Cameras\\Front door\\Alerts");
const QString kSender = QStringLiteral("tx@localhost");
const QString kSenderPassword = QStringLiteral("tx-pw \u00e9");
const QString kText = QStringLiteral("Bewegung an der T\u00fcr \u2013 \U0001F6A8 <&> \"x\"");

struct TickRun {
    uint64_t testMs = 0; // test-clock time the tick took
    qint64 realMs = 0;
    bool lampSeen = false; // the messenger lamp was lit while the tick ran
};

class AltThreadImIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_server.AddAccount(QStringLiteral("tx"), kSenderPassword);
        m_server.AddAccount(QStringLiteral("rx"), QStringLiteral("rx-pw"));
        if (!m_server.start())
            GTEST_SKIP() << m_server.error().toStdString();
        ASSERT_TRUE(m_receiver.start(m_server, QStringLiteral("rx"), QStringLiteral("rx-pw")))
            << m_receiver.error().toStdString();
        m_trust.emplace("SSL_CERT_FILE", m_server.caFile());
        const QString key = QStringLiteral("server\\im");
        ASSERT_TRUE(SetRegString(kRegistryRoot, key, m_server.address(), QStringLiteral("server")));
        ASSERT_TRUE(SetRegString(kRegistryRoot, key, kSender, QStringLiteral("user")));
        ASSERT_TRUE(SetRegString(
            kRegistryRoot, key, Base64Encode(kSenderPassword), QStringLiteral("password")));
        StoreShared(m_slot.scheduleProfile, 1u);
        StoreShared(m_slot.triggered, uint8_t(1));
        // A session the program messenger may hold from another test's
        // server is closed by the new account.
        ASSERT_NE(ProgramMessenger(), nullptr);
        ASSERT_EQ(SettledStatus(), zk::kImSignedOut);
    }

    // Stores the camera's instant-message alert settings and starts an alert
    // thread that reads them; the messenger is the program's own.
    std::unique_ptr<AltThread> StartAlerts(bool autoOn, bool autoOff, uint32_t imBoundMs = 30000)
    {
        SetRegDword(kRegistryRoot, kAlertsKey, QStringLiteral("im"), 1);
        SetRegDword(kRegistryRoot, kAlertsKey, QStringLiteral("im_autoon"), autoOn ? 1 : 0);
        SetRegDword(kRegistryRoot, kAlertsKey, QStringLiteral("im_autooff"), autoOff ? 1 : 0);
        SetRegString(kRegistryRoot, kAlertsKey, kText, QStringLiteral("im_text"));
        SetRegString(kRegistryRoot, kAlertsKey, QStringLiteral("Guard Rx (rx@localhost)"),
            QStringLiteral("im_contact"));
        AltThreadLink link;
        link.clock = &m_clock;
        link.root = kRegistryRoot;
        link.name = kCamera;
        link.shortName = QStringLiteral("front");
        link.slot = &m_slot;
        link.running = [] { return true; };
        link.paused = [] { return false; };
        link.repaint = [] { };
        link.log = [](const QString&, int) { };
        link.imBoundMs = imBoundMs;
        return std::make_unique<AltThread>(
            std::move(link), ReadAlertSettings(kRegistryRoot, kCamera, m_data.path()));
    }

    // Runs one alert: a tick starts the message's thread, and a tick after
    // the thread has ended notes its outcome. Whenever the thread sleeps on
    // the test clock, the clock moves on by a tick, at most five times faster
    // than real time so that the server's real answers keep pace with it.
    TickRun RunTick(AltThread& alt)
    {
        TickRun run;
        const uint64_t start = m_clock.NowMs();
        QElapsedTimer timer;
        timer.start();
        alt.Tick(m_clock.NowMs32());
        while (alt.SenderExists(AlertSender::Im) && !alt.SenderFinished(AlertSender::Im)) {
            run.lampSeen = run.lampSeen || Lamp() != 0;
            if (m_clock.Sleepers() == 1) {
                std::this_thread::sleep_for(20ms);
                m_clock.Advance(AltThread::kTickMs);
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
        alt.Tick(m_clock.NowMs32());
        run.testMs = m_clock.NowMs() - start;
        run.realMs = timer.elapsed();
        return run;
    }

    static int SettledStatus()
    {
        const std::shared_ptr<zk::InstantMessenger> messenger = ProgramMessenger();
        if (!messenger)
            return 0;
        WaitUntil([&] { return !zk::IsTransitionalImStatus(messenger->Status()); }, 10000, 10);
        return messenger->Status();
    }

    uint8_t Lamp() const { return LoadShared(m_slot.alertActivity[kAlertImActive]); }

    // Waits until the receiver holds `count` messages, then a little longer
    // for one too many.
    QVector<XmppReceiver::Message> Received(int count)
    {
        WaitUntil([&] { return m_receiver.messages().size() >= count; }, 10000);
        QThread::msleep(150);
        return m_receiver.messages();
    }

    TempDataRoot m_data;
    ProsodyServer m_server;
    XmppReceiver m_receiver;
    std::optional<ScopedEnv> m_trust;
    zk::TestClock m_clock {0};
    CameraStatus m_slot {};
};

// A motion alert from a signed-out messenger, by im_autoon and im_autooff:
// off, the alert is dropped without signing in; on, it signs in and sends the
// text verbatim to the contact's address, then signs out or keeps the session.
TEST_F(AltThreadImIntegration, MotionAlertFromSignedOutMessenger)
{
    struct Case {
        bool autoOn, autoOff;
        bool delivered;
        int statusAfter;
    } cases[] = {
        {false, true, false, zk::kImSignedOut},
        {true, true, true, zk::kImSignedOut},
        {true, false, true, zk::kImSignedIn},
    };
    int sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "im_autoon " << c.autoOn << " im_autooff " << c.autoOff);
        ASSERT_EQ(SettledStatus(), zk::kImSignedOut);
        const std::unique_ptr<AltThread> alt = StartAlerts(c.autoOn, c.autoOff);
        const TickRun run = RunTick(*alt);
        EXPECT_EQ(Lamp(), 0);
        EXPECT_LT(run.testMs, 30000u);
        if (c.delivered) {
            // Signing in takes a while, and the lamp is lit meanwhile.
            EXPECT_TRUE(run.lampSeen);
            ++sent;
        } else {
            EXPECT_EQ(run.testMs, 0u);
        }
        const QVector<XmppReceiver::Message> got = Received(sent);
        ASSERT_EQ(got.size(), sent);
        // One session per delivered alert; none for a dropped one.
        EXPECT_EQ(m_server.log().count(QStringLiteral("Authenticated as tx@localhost")), sent);
        if (c.delivered) {
            EXPECT_EQ(got.back().from, kSender);
            EXPECT_EQ(got.back().type, QStringLiteral("chat"));
            EXPECT_EQ(got.back().body, kText);
        }
        EXPECT_EQ(SettledStatus(), c.statusAfter);
    }
}

// The server goes away: an alert while the session was held and one that has
// to sign in again both drop the message within the alert's bound, and the
// lamp goes out.
TEST_F(AltThreadImIntegration, StoppedServerDropsTheMessageWithinItsBound)
{
    {
        const std::unique_ptr<AltThread> alt = StartAlerts(true, false);
        RunTick(*alt);
        ASSERT_EQ(Received(1).size(), 1);
        ASSERT_EQ(SettledStatus(), zk::kImSignedIn);
    }
    m_server.stop();
    const uint32_t boundMs = 1000;
    for (const char* when : {"session held when the server stopped", "signing in anew"}) {
        SCOPED_TRACE(when);
        const std::unique_ptr<AltThread> alt = StartAlerts(true, false, boundMs);
        const TickRun run = RunTick(*alt);
        EXPECT_LE(run.testMs, boundMs);
        EXPECT_LT(run.realMs, 3000);
        EXPECT_EQ(Lamp(), 0);
        EXPECT_EQ(SettledStatus(), zk::kImSignedOut);
    }
    EXPECT_EQ(m_receiver.messages().size(), 1);
}

} // namespace
