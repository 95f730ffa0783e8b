// The real program answering a script's DDE client (zkdde): camera and
// signal requests, camera verbs, the signal and macros poked, as a
// home-automation script would; the socket owner-only.
#include "app/RegistryHelpers.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>

#include <sys/stat.h>

namespace zk::test::dde_service_cases {
namespace {

struct ClientRun {
    int exitCode = -1;
    QByteArray output;
};

class ProgramDdeIntegration : public ProgramFixture {
protected:
    ClientRun Zkdde(const QStringList& args)
    {
        QProcess client;
        client.setProcessEnvironment(ProgramEnvironment(m_root.path(), {}));
        client.start(BuildPath(QStringLiteral(ZK_ZKDDE_PATH)), args);
        ClientRun run;
        if (!client.waitForFinished(30000)) {
            ADD_FAILURE() << "zkdde did not end";
            client.kill();
            client.waitForFinished(5000);
            return run;
        }
        run.exitCode = client.exitStatus() == QProcess::NormalExit ? client.exitCode() : -1;
        run.output = client.readAllStandardOutput();
        return run;
    }
    ClientRun Request(const char* topic, const char* item, bool raw = false)
    {
        QStringList args {QStringLiteral("request"), QString::fromUtf8(topic),
            QString::fromUtf8(item)};
        if (raw)
            args << QStringLiteral("--raw");
        return Zkdde(args);
    }
    int Poke(const char* topic, const char* item, const QString& data, bool unicode = false)
    {
        QStringList args {QStringLiteral("poke"), QString::fromUtf8(topic),
            QString::fromUtf8(item), data};
        if (unicode)
            args << QStringLiteral("--unicode");
        return Zkdde(args).exitCode;
    }
    zk::DWORD Dword(const QString& key, const char* name)
    {
        return GetRegDword(kRegistryRoot, key, QString::fromLatin1(name), 99, KeyOpen::ExistingOnly);
    }
    // The countdown left in the program's status block (-1: no block).
    double GoTimeMsLeft() const
    {
        return ReadStatusBlock(DataRoot())
            .value(QStringLiteral("header"))
            .toObject()
            .value(QStringLiteral("goTimeMs"))
            .toDouble(-1);
    }
    QString Text(const QString& key, const char* name)
    {
        return GetRegString(kRegistryRoot, key, QString::fromLatin1(name),
            QStringLiteral("<none>"), KeyOpen::ExistingOnly);
    }
};

TEST_F(ProgramDdeIntegration, ScriptRequestsAndPokes)
{
    // Two cameras whose peer is not there: they stay named in the layout.
    AddNetworkCamera(QStringLiteral("Front"), 1, 5);
    AddNetworkCamera(QStringLiteral("Back"), 1, 5);
    SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\Front"), QStringLiteral("enabled"), 1);
    SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\Back"), QStringLiteral("enabled"), 0);
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gotime"), 5);
    Start();

    const QString socket = m_root.file(QStringLiteral("ipc/dde.ZorvKelm"));
    ASSERT_TRUE(WaitUntil([&] { return Request("camera", "front").exitCode == 0; }, 60000))
        << "the service never answered";
    struct stat st { };
    ASSERT_EQ(::lstat(QFile::encodeName(socket).constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(m_root.file(QStringLiteral("ipc"))).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Requests.
    EXPECT_EQ(Request("camera", "front", true).output, QByteArray("Enabled", 8));
    EXPECT_EQ(Request("camera", "BACK").output, QByteArray("Disabled\n"));
    EXPECT_EQ(Request("Camera", "front").exitCode, 1) << "topics are case-sensitive";
    EXPECT_EQ(Request("camera", "Side").exitCode, 1);

    // The signal in each state, once the start-up has set its own (the
    // countdown of "gotime"), which it does after the service is up.
    ASSERT_TRUE(WaitUntil([&] { return Request("global", "signal").output == "2\n"; }, 60000))
        << "the start-up never set the signal";
    EXPECT_EQ(Poke("global", "signal", QStringLiteral("2")), 0);
    EXPECT_EQ(Request("global", "signal").output, QByteArray("2\n"));
    EXPECT_EQ(Poke("global", "signal", QStringLiteral("7")), 1);
    EXPECT_EQ(Poke("global", "signal", QStringLiteral("0")), 0);
    EXPECT_EQ(Request("global", "signal").output, QByteArray("0\n"));
    EXPECT_EQ(Poke("global", "signal", QStringLiteral("1")), 0);
    EXPECT_EQ(Request("global", "signal").output, QByteArray("1\n"));

    // Camera verbs that write the store.
    const QString back = QStringLiteral("Cameras\\Back");
    EXPECT_EQ(Poke("camera", "back", QStringLiteral("ENABLE")), 0);
    EXPECT_EQ(Dword(back, "enabled"), 1u);
    EXPECT_EQ(Request("camera", "Back").output, QByteArray("Enabled\n"));
    EXPECT_EQ(Poke("camera", "Back", QStringLiteral("ptzpreset=4")), 0);
    EXPECT_EQ(Text(back, "ddepreset"), QStringLiteral("4"));
    EXPECT_EQ(Poke("camera", "Back", QStringLiteral("alerts=0")), 0);
    EXPECT_EQ(Dword(back + QStringLiteral("\\Motion"), "noalerts"), 1u);
    EXPECT_EQ(Poke("camera", "Back", QStringLiteral("profile=3")), 0);
    EXPECT_EQ(Dword(back + QStringLiteral("\\Motion"), "defprofile"), 3u);
    EXPECT_EQ(Dword(back, "TimerEnabled"), 0u);
    EXPECT_EQ(Poke("camera", "Back", QStringLiteral("trigger")), 0);
    EXPECT_EQ(Poke("camera", "Back", QStringLiteral("jump")), 1);
    EXPECT_EQ(Poke("camera", "Side", QStringLiteral("trigger")), 1);

    // Macros, as 8-bit text and as UTF-16.
    EXPECT_EQ(Poke("macro", "1", QStringLiteral("abc")), 0);
    EXPECT_EQ(Poke("macro", "9", QStringLiteral("abc"), true), 0);
    EXPECT_EQ(Poke("macro", "10", QStringLiteral("abc")), 1);
    EXPECT_EQ(Poke("macro", "0", QStringLiteral("abc")), 1);
    EXPECT_EQ(Text(QStringLiteral("macros"), "%1"), QStringLiteral("abc"));
    EXPECT_EQ(Text(QStringLiteral("macros"), "%9"), QStringLiteral("abc"));

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    EXPECT_FALSE(QFileInfo::exists(socket)) << "the socket outlived the program";
    EXPECT_EQ(Request("camera", "front").exitCode, 3);
}

// A headless root set up as the README's first steps do: live at once, no
// "gotime" stored. A script's "signal 2" starts the same countdown the
// start-up would (the default half minute), runs it down in the owner's
// heartbeat and ends green, recording again.
TEST_F(ProgramDdeIntegration, SignalTwoWithoutAStoredGoTimeCountsDownToGreen)
{
    const CommandRun live = Zkconfig({QStringLiteral("set"), QStringLiteral("Options"),
        QStringLiteral("gogreen"), QStringLiteral("--dword"), QStringLiteral("0")});
    ASSERT_EQ(live.exitCode, 0) << live.errors.toStdString();
    ASSERT_EQ(GetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gotime"), 99,
                  KeyOpen::ExistingOnly),
        99u)
        << "the root must have no \"gotime\"";
    Start({QStringLiteral("ZORVKELM_SERVICE=1")});
    // The owner is ready once its start-up has set the signal (green here).
    ASSERT_TRUE(WaitUntil(
        [&] {
            return ReadStatusBlock(DataRoot())
                       .value(QStringLiteral("header"))
                       .toObject()
                       .value(QStringLiteral("ownerReady"))
                       .toInt()
                == 1;
        },
        60000))
        << "the start-up never ended";
    ASSERT_TRUE(WaitUntil([&] { return Request("global", "signal").exitCode == 0; }, 60000))
        << "the service never answered";
    ASSERT_EQ(Request("global", "signal").output, QByteArray("1\n"));

    QElapsedTimer sincePoke;
    sincePoke.start();
    ASSERT_EQ(Poke("global", "signal", QStringLiteral("2")), 0);
    const double first = GoTimeMsLeft();
    EXPECT_GT(first, 20000) << "no countdown started";
    EXPECT_LE(first, 30000);
    EXPECT_EQ(Request("global", "signal").output, QByteArray("2\n"));
    // The heartbeat takes half a second off at each tick.
    EXPECT_TRUE(WaitUntil([&] { return GoTimeMsLeft() <= first - 1000; }, 10000))
        << "the countdown does not run: " << GoTimeMsLeft();
    EXPECT_EQ(Request("global", "signal").output, QByteArray("2\n"));

    ASSERT_TRUE(WaitUntil([&] { return Request("global", "signal").output == "1\n"; }, 60000))
        << "the signal never turned green; left " << GoTimeMsLeft();
    // Sixty half-second ticks, the first within half a second of the poke.
    EXPECT_GE(sincePoke.elapsed(), 29000) << "the countdown ended early";
    EXPECT_EQ(GoTimeMsLeft(), 0);

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::dde_service_cases
