// The power layer and the session monitor against fakes of systemd-logind and
// the desktop's screen saver on a private bus, which stands for both the
// system and the session bus.
#include "platform/power/PowerLayer.h"
#include "platform/session/SessionMonitor.h"
#include "tests/peers/PrivateBus.h"
#include "tests/support/WaitUntil.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace zk::test {
namespace {

// With ES_CONTINUOUS a request lasts until the next one that carries the flag. Without it a
// request is one-off.
constexpr uint32_t kLasting = ES_CONTINUOUS;

class PowerLayerIntegration : public ::testing::Test {
protected:
    // Comes first in a test: until it has run, m_connection is empty and MakeLayer() would
    // dereference nothing. The options go to the fake services.
    void StartBus(const QStringList& options = {})
    {
        ASSERT_TRUE(m_bus.Start(options));
        static int connections = 0;
        // Qt keeps bus connections by name for the whole process, so the counter gives each test
        // its own: power-test-1, power-test-2 and so on. A reused name would return the earlier
        // connection, which belongs to another test's bus.
        m_name = QStringLiteral("power-test-%1").arg(++connections);
        m_connection = QDBusConnection::connectToBus(m_bus.Address(), m_name);
        ASSERT_TRUE(m_connection->isConnected());
    }
    ~PowerLayerIntegration() override
    {
        // Qt closes a connection once its last handle is gone, so the member lets go before the
        // name is given up. The name is empty if the bus failed to start.
        m_connection.reset();
        if (!m_name.isEmpty())
            QDBusConnection::disconnectFromBus(m_name);
    }
    std::unique_ptr<PowerLayer> MakeLayer(bool screenSaver = true)
    {
        // One connection serves as both system and session bus. The log callback writes into the
        // fixture, so a layer must not outlive the test that made it.
        return std::make_unique<PowerLayer>(PowerLayer::Options {screenSaver,
            [this](const QString& text) { m_log << text; }, *m_connection, *m_connection});
    }
    // The cookies of the screen saver's Inhibit calls, in order.
    QList<int> Cookies(const QString& call) const
    {
        QList<int> cookies;
        for (const QJsonObject& record : m_bus.Records()) {
            if (record.value(QLatin1String("call")).toString() == call)
                cookies << record.value(QLatin1String("cookie")).toInt();
        }
        return cookies;
    }
    // Counts the Inhibit calls made so far, not the locks held now: a released lock still counts.
    // The screen saver's calls are recorded under another name, so they do not mix in.
    int SleepLocks() const
    {
        int locks = 0;
        for (const QJsonObject& record : m_bus.Records()) {
            if (record.value(QLatin1String("call")).toString() == QLatin1String("Inhibit")) {
                const QJsonArray args = record.value(QLatin1String("args")).toArray();
                EXPECT_EQ(args.at(0).toString(), QStringLiteral("sleep"));
                EXPECT_EQ(args.at(3).toString(), QStringLiteral("block"));
                ++locks;
            }
        }
        return locks;
    }

    PrivateBus m_bus;
    QString m_name;
    std::optional<QDBusConnection> m_connection;
    QStringList m_log;
};

TEST_F(PowerLayerIntegration, SleepLockFollowsTheLastingState)
{
    StartBus();
    auto layer = MakeLayer();
    layer->ApplyExecutionState(kLasting | ES_SYSTEM_REQUIRED);
    layer->ApplyExecutionState(kLasting | ES_SYSTEM_REQUIRED); // still the one lock
    EXPECT_TRUE(layer->HoldsSleepLock());
    EXPECT_EQ(SleepLocks(), 1);

    layer->ApplyExecutionState(kLasting);
    EXPECT_FALSE(layer->HoldsSleepLock());
    // A logind lock is a descriptor, and closing it brings no reply, so the release is waited for
    // instead of being read at once.
    EXPECT_TRUE(WaitUntil([&] { return m_bus.Has(QStringLiteral("lock-released")); }))
        << m_bus.Dump().toStdString();

    layer->ApplyExecutionState(kLasting | ES_SYSTEM_REQUIRED);
    EXPECT_TRUE(layer->HoldsSleepLock());
    EXPECT_EQ(SleepLocks(), 2);
    EXPECT_TRUE(m_log.isEmpty()) << m_log.join(u'\n').toStdString();
}

TEST_F(PowerLayerIntegration, ScreenSaverHeldWhileTheDisplayOrAWindowWantsIt)
{
    StartBus();
    auto layer = MakeLayer();
    layer->ApplyExecutionState(kLasting | ES_DISPLAY_REQUIRED);
    ASSERT_EQ(Cookies(QStringLiteral("ScreenSaver.Inhibit")), QList<int> {7});
    // The refusing window shares the one inhibition.
    layer->RefuseScreenSaver(true);
    // The display request ends, but the window's refusal still stands, so cookie 7 stays held.
    // UnInhibit follows when the second reason goes too, with that same cookie.
    layer->ApplyExecutionState(kLasting);
    EXPECT_EQ(layer->ScreenSaverCookie(), std::optional<uint32_t>(7));
    EXPECT_TRUE(Cookies(QStringLiteral("ScreenSaver.UnInhibit")).isEmpty());
    layer->RefuseScreenSaver(false);
    EXPECT_EQ(Cookies(QStringLiteral("ScreenSaver.UnInhibit")), QList<int> {7});
    EXPECT_FALSE(layer->ScreenSaverCookie());

    // A one-off display request wakes the display and holds nothing.
    layer->ApplyExecutionState(ES_DISPLAY_REQUIRED);
    EXPECT_TRUE(WaitUntil(
        [&] { return m_bus.Count(QStringLiteral("ScreenSaver.SimulateUserActivity")) == 1; }));
    EXPECT_FALSE(layer->ScreenSaverCookie());
}

TEST_F(PowerLayerIntegration, ServiceModeLeavesTheScreenSaverAlone)
{
    StartBus();
    auto layer = MakeLayer(false);
    // The lasting request, the one-off request and the refusing window would each reach the screen
    // saver in the normal mode. Here just the sleep lock may result.
    layer->ApplyExecutionState(kLasting | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED);
    layer->ApplyExecutionState(ES_DISPLAY_REQUIRED);
    layer->RefuseScreenSaver(true);
    EXPECT_TRUE(layer->HoldsSleepLock());
    EXPECT_FALSE(layer->ScreenSaverCookie());
    EXPECT_FALSE(m_bus.Dump().contains(QStringLiteral("ScreenSaver")));
}

TEST_F(PowerLayerIntegration, MissingServicesAreReportedOnceAndLogindIsUsedWhenItAppears)
{
    StartBus({QStringLiteral("--no-logind"), QStringLiteral("--no-screensaver")});
    auto layer = MakeLayer();
    // RefuseScreenSaver gets true, false, true, so the last round leaves the sleep, display and
    // window requests all standing. Three rounds of failures must still log one line for each
    // service.
    for (int i = 0; i < 3; ++i) {
        layer->ApplyExecutionState(kLasting | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED);
        layer->RefuseScreenSaver(i % 2 == 0);
    }
    EXPECT_FALSE(layer->HoldsSleepLock());
    ASSERT_EQ(m_log.size(), 2) << m_log.join(u'\n').toStdString();
    EXPECT_TRUE(m_log[0].startsWith(QStringLiteral("The sleep lock was not granted")));
    EXPECT_TRUE(m_log[1].startsWith(QStringLiteral("The screen saver cannot be held off")));

    // No request follows the start of the services: the layer has to take up the standing ones by
    // itself, with a single Inhibit call.
    ASSERT_TRUE(m_bus.StartMore({QStringLiteral("--no-manager")}));
    EXPECT_TRUE(Pump(15000, [&] { return layer->HoldsSleepLock() && layer->ScreenSaverCookie(); }))
        << m_bus.Dump().toStdString();
    EXPECT_EQ(SleepLocks(), 1);
    EXPECT_EQ(m_log.size(), 2);
}

TEST_F(PowerLayerIntegration, SessionMonitorReportsRemoteChanges)
{
    StartBus();
    QList<int> events;
    SessionMonitor monitor([&](int event) { events << event; }, *m_connection);
    ASSERT_TRUE(monitor.Start());
    // systemd writes a leading digit in an object path as its hex code, so session "1" becomes
    // _31.
    EXPECT_EQ(monitor.SessionPath(), QStringLiteral("/org/freedesktop/login1/session/_31"));
    m_bus.Emit("remote-on");
    EXPECT_TRUE(Pump(15000, [&] { return events.size() == 1; }));
    m_bus.Emit("remote-on"); // no change: nothing
    m_bus.Emit("remote-off");
    EXPECT_TRUE(Pump(15000, [&] { return events.size() == 2; }));
    // Had the repeated remote-on been reported, the list would read 3, 3 here instead of 3, 4.
    EXPECT_EQ(events, (QList<int> {3, 4}));

    monitor.Stop();
    m_bus.Emit("remote-on");
    // There is no event to wait for, so a fixed time is given in which an unwanted one could still
    // arrive.
    Pump(300);
    EXPECT_EQ(events.size(), 2);
}

TEST_F(PowerLayerIntegration, SessionMonitorWithoutLogindWatchesNothing)
{
    StartBus({QStringLiteral("--no-logind")});
    SessionMonitor monitor([](int) {}, *m_connection);
    EXPECT_FALSE(monitor.Start());
    EXPECT_FALSE(monitor.Watching());
}

} // namespace
} // namespace zk::test
