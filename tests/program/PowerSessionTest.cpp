// The real program on a private bus with fakes of systemd-logind (and its
// session) and of the desktop's screen saver, started as a desktop program on
// the offscreen platform: the sleep lock and the screen-saver inhibition it
// holds, services that are missing or appear late, and a remote desktop
// session beginning and ending.
#include "app/RegistryHelpers.h"
#include "tests/peers/PrivateBus.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QJsonArray>

namespace zk::test::power_session_cases {
namespace {

// Each check rests on one of two witnesses: the calls that the fakes on the bus recorded, or the
// program's own log text.
class PowerSessionIntegration : public ProgramFixture {
protected:
    static void SetOption(const char* name, DWORD value)
    {
        ASSERT_TRUE(
            SetRegDword(kRegistryRoot, QStringLiteral("Options"), QLatin1String(name), value));
    }
    // A desktop start (not service mode) on the offscreen platform.
    void StartOnBus()
    {
        // Logged and LoggedCount read the program's log, so logging has to be on before it starts.
        SetOption("LogEnable", 1);
        SetOption("gogreen", 0);
        Start(m_bus.Environment() + QStringList {QStringLiteral("ZORVKELM_SERVICE=0")});
    }
    int SleepLocks() const
    {
        // Counts the requests for a lock, not the locks now held: a released one still counts.
        // logind's Inhibit takes what, who, why and mode, so arguments 0 and 3 are compared; a
        // "sleep" request in "delay" mode is passed over, as is a record with too few arguments,
        // whose missing entries read as empty text.
        int locks = 0;
        for (const QJsonObject& record : m_bus.Records()) {
            const QJsonArray args = record.value(QLatin1String("args")).toArray();
            if (record.value(QLatin1String("call")).toString() == QLatin1String("Inhibit")
                && args.at(0).toString() == QLatin1String("sleep")
                && args.at(3).toString() == QLatin1String("block"))
                ++locks;
        }
        return locks;
    }
    bool Logged(const QString& text) const { return LogText().contains(text); }
    int LoggedCount(const QString& text) const { return int(LogText().count(text)); }

    PrivateBus m_bus;
};

TEST_F(PowerSessionIntegration, HoldsItsLocksAndFollowsRemoteSessions)
{
    ASSERT_TRUE(m_bus.Start());
    SetOption("nodisplay", 1);
    SetOption("remotevideo", 2);
    StartOnBus();
    ASSERT_TRUE(WaitUntil(
        [&] { return SleepLocks() == 1 && m_bus.Has(QStringLiteral("ScreenSaver.Inhibit")); },
        60000))
        << m_bus.Dump().toStdString();
    // A session signal sent before the program has looked up its session could go unheard, so the
    // lookup is awaited first.
    ASSERT_TRUE(WaitUntil([&] { return m_bus.Has(QStringLiteral("GetSessionByPID")); }, 30000));

    m_bus.Emit("remote-on");
    EXPECT_TRUE(WaitUntil([&] { return Logged(QStringLiteral("Remote Session Begins")); }, 30000))
        << LogText().right(2000).toStdString();
    m_bus.Emit("remote-off");
    EXPECT_TRUE(WaitUntil([&] { return Logged(QStringLiteral("Remote Session Ends")); }, 30000))
        << LogText().right(2000).toStdString();

    const ProgramResult end = Terminate(60000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    // Since SleepLocks counts requests, 1 here means the remote session's beginning and end asked
    // for no second lock.
    EXPECT_EQ(SleepLocks(), 1);
    // A logind lock lasts until its file descriptor is closed, which the fake notices in its own
    // time, hence the wait.
    EXPECT_TRUE(WaitUntil([&] { return m_bus.Has(QStringLiteral("lock-released")); }, 10000));
    EXPECT_TRUE(m_bus.Has(QStringLiteral("ScreenSaver.UnInhibit")));
}

TEST_F(PowerSessionIntegration, MissingServicesAreLoggedOnceAndLogindIsUsedWhenItAppears)
{
    ASSERT_TRUE(m_bus.Start({QStringLiteral("--no-logind"), QStringLiteral("--no-screensaver")}));
    SetOption("nodisplay", 1);
    StartOnBus();
    const QString noLock = QStringLiteral("The sleep lock was not granted");
    const QString noSaver = QStringLiteral("The screen saver cannot be held off");
    // Both refusals must be in the log before logind appears, or the first request might already
    // succeed.
    ASSERT_TRUE(WaitUntil([&] { return Logged(noLock) && Logged(noSaver); }, 60000))
        << LogText().right(2000).toStdString();

    ASSERT_TRUE(
        m_bus.StartMore({QStringLiteral("--no-manager"), QStringLiteral("--no-screensaver")}));
    EXPECT_TRUE(WaitUntil([&] { return SleepLocks() == 1; }, 30000)) << m_bus.Dump().toStdString();
    const ProgramResult end = Terminate(60000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    // The lock came from a later request than the refused one, so a count of 1 shows that trying
    // again does not repeat the message.
    EXPECT_EQ(LoggedCount(noLock), 1);
    EXPECT_EQ(LoggedCount(noSaver), 1);
}

} // namespace
} // namespace zk::test::power_session_cases
