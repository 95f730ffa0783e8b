// The settings store as a user meets it: zkconfig refusing what the program
// would not use, a damaged store stopping the program with its reason and
// left as it is, a store lost while the program ran said at the next start,
// and a camera removed just before the service stops staying removed.
#include "tests/program/ProgramHarness.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace zk::test::settings_store_cases {
namespace {

QStringList Words(std::initializer_list<const char*> words)
{
    QStringList list;
    for (const char* w : words)
        list << QString::fromUtf8(w);
    return list;
}

QByteArray FileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class ProgramSettingsStoreIntegration : public ProgramFixture { };

TEST(ProgramZkconfigRefusalsIntegration, WhatTheProgramWouldNotUseIsRefusedAndNothingChanges)
{
    TempDataRoot root;
    ASSERT_EQ(Zkconfig(Words({"camera", "add", "front", "--url",
                              "http://viewer:pw@127.0.0.1:9/video.mjpg"}))
                  .exitCode,
        0);
    const QString before = Zkconfig(Words({"export", "--show-passwords"})).output;

    const struct {
        std::initializer_list<const char*> args;
        const char* says;
    } refused[] = {
        {{"set", "Option", "gogreen", "--dword", "0"},
            "no key \"Option\" (did you mean \"Options\"?)"},
        {{"set", "Options", "gogren", "--dword", "0"},
            "no value \"gogren\" (did you mean \"gogreen\"?)"},
        {{"set", "server", "port", "--sz", "abc"}, "\"port\" is a number"},
        {{"set", "server", "port", "--dword", "70000"},
            "port 70000 is out of the range the program takes (1-65535)"},
        {{"set", "server", "port", "--dword", "0"}, "(1-65535)"},
        {{"set", "Cameras\\front", "interval", "--sz", "fast"}, "\"interval\" is a number"},
        {{"set", "Cameras\\ghost", "interval", "--dword", "1000000"},
            "there is no camera \"ghost\""},
        {{"set", "Cameras\\front\\Clip", "movieformat", "--dword", "1"},
            "no key \"Clip\" (did you mean \"Clips\"?)"},
        {{"set", "Cameras\\front\\Clips", "movieformat", "--dword", "5"}, "(0-2)"},
        {{"set", "Cameras\\front", "shortname", "--dword", "1"}, "\"shortname\" is a text"},
        // A name the program reads under another key would change nothing
        // it does (here logins would stay off): refused, saying where it
        // belongs.
        {{"set", "Options", "authenticate", "--dword", "1"},
            "\"authenticate\" is not a setting of Options; it belongs under server"},
        {{"set", "server", "prot", "--dword", "8080"}, "(did you mean \"port\"?)"},
    };
    for (const auto& r : refused) {
        const QStringList args = Words(r.args);
        SCOPED_TRACE(args.join(u' ').toStdString());
        const CommandRun run = Zkconfig(args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.errors.contains(QString::fromUtf8(r.says))) << run.errors.toStdString();
        EXPECT_TRUE(run.errors.contains(QStringLiteral("--force"))) << run.errors.toStdString();
    }
    EXPECT_EQ(Zkconfig(Words({"export", "--show-passwords"})).output, before);

    // In range, under its own key, or forced, it is written.
    EXPECT_EQ(Zkconfig(Words({"set", "server", "port", "--dword", "65535"})).exitCode, 0);
    EXPECT_EQ(Zkconfig(Words({"set", "server", "authenticate", "--dword", "1"})).exitCode, 0);
    EXPECT_EQ(Zkconfig(Words({"get", "server", "authenticate"})).output, QStringLiteral("1\n"));
    EXPECT_EQ(
        Zkconfig(Words({"set", "Options", "gogren", "--dword", "0", "--force"})).exitCode, 0);
    EXPECT_EQ(Zkconfig(Words({"get", "Options", "gogren"})).output, QStringLiteral("0\n"));

    const CommandRun help = Zkconfig(Words({"-h"}));
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.output.startsWith(QStringLiteral("usage: zkconfig")))
        << help.output.toStdString();
    const CommandRun listed = Zkconfig(Words({"camera", "list"}));
    EXPECT_EQ(listed.output,
        QStringLiteral("front\tfront\tnetwork camera\tMJPEG stream\t127.0.0.1:9/video.mjpg\n"));
    // A plain export leaves the camera's password out, and says so.
    const CommandRun exported = Zkconfig(Words({"export"}));
    EXPECT_EQ(exported.exitCode, 0);
    EXPECT_FALSE(exported.output.contains(QStringLiteral("\"pw\"")));
    EXPECT_TRUE(exported.errors.contains(QStringLiteral("1 passwords left out")))
        << exported.errors.toStdString();
}

// A store cut short or with a stretch of noise in it: the program does not
// start, names the file and SQLite's reason, and changes nothing in it; the
// settings command reports it too.
TEST(ProgramDamagedStoreIntegration, StopsTheStartWithItsReasonAndIsLeftAsItIs)
{
    const struct {
        const char* damage;
        bool cut;
    } cases[] = {{"cut to half", true}, {"4 KB of noise over its middle", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage);
        TempDataRoot root;
        for (const char* name : {"front", "yard", "porch"}) {
            ASSERT_EQ(Zkconfig({QStringLiteral("camera"), QStringLiteral("add"),
                                      QString::fromLatin1(name), QStringLiteral("--url"),
                                      QStringLiteral("http://127.0.0.1:9/video.mjpg")})
                          .exitCode,
                0);
        }
        const QString path = root.registryPath();
        ASSERT_FALSE(QFile::exists(path + QStringLiteral("-wal"))
            && QFileInfo(path + QStringLiteral("-wal")).size() > 0);
        QByteArray bytes = FileBytes(path);
        ASSERT_GE(bytes.size(), 3 * 4096);
        if (c.cut) {
            bytes.truncate(bytes.size() / 2);
        } else {
            QRandomGenerator noise(141);
            for (qsizetype i = bytes.size() / 2 - 2048; i < bytes.size() / 2 + 2048; ++i)
                bytes[i] = char(noise.generate() & 0xff);
        }
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            ASSERT_EQ(file.write(bytes), bytes.size());
        }

        const ProgramResult run = RunProgramToEnd(ProgramEnvironment(root.path()));
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.errorOutput.contains(path + QStringLiteral(" is damaged (")))
            << run.errorOutput.toStdString();
        EXPECT_FALSE(run.errorOutput.contains(QStringLiteral("Administrator")))
            << run.errorOutput.toStdString();
        EXPECT_EQ(FileBytes(path), bytes);

        const CommandRun listed = Zkconfig({QStringLiteral("camera"), QStringLiteral("list")});
        EXPECT_EQ(listed.exitCode, 1);
        EXPECT_TRUE(listed.errors.contains(path + QStringLiteral(" is damaged: ")))
            << listed.errors.toStdString();
        EXPECT_EQ(FileBytes(path), bytes);
    }
}

// A web port and a camera's frame interval the program cannot use, written
// with --force: each is said at the start with what is used instead, and the
// log names the port the web server really listens on.
TEST_F(ProgramSettingsStoreIntegration, StoredValuesThatCannotBeUsedAreSaidAtStart)
{
    ASSERT_EQ(
        Zkconfig(Words({"camera", "add", "porch", "--url", "http://127.0.0.1:9/video.mjpg"}))
            .exitCode,
        0);
    ASSERT_EQ(Zkconfig(Words({"set", "Cameras\\porch", "interval", "--sz", "fast", "--force"}))
                  .exitCode,
        0);
    ASSERT_EQ(
        Zkconfig(Words({"set", "server", "port", "--dword", "70000", "--force"})).exitCode, 0);
    Start();
    QString said;
    const QRegularExpression listening(QStringLiteral("Listening on 0\\.0\\.0\\.0:(\\d+) "));
    ASSERT_TRUE(WaitUntil(
        [&] {
            Program()->waitForReadyRead(100);
            said += QString::fromUtf8(Program()->readAllStandardError());
            return listening.match(said).hasMatch()
                && said.contains(QStringLiteral("Setting interval is not a number"));
        },
        60000))
        << said.toStdString();
    EXPECT_TRUE(
        said.contains(QStringLiteral("Setting port 70000 is out of range (1-65535): using 80")))
        << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral(
        "Setting interval is not a number (stored as type 1, 10 bytes): using 2000000")))
        << said.toStdString();
    // The port the log names is the one that answers.
    m_webPort = uint16_t(listening.match(said).captured(1).toUInt());
    EXPECT_NE(m_webPort, 4464);
    EXPECT_TRUE(WebServerUp()) << said.toStdString();
    EXPECT_EQ(Terminate().exitCode, 0);
}

// The store deleted while the program ran: the next start makes a new one
// and says so, since the data root holds clips.
TEST_F(ProgramSettingsStoreIntegration, StoreLostWhileRunningIsSaidAtTheNextStart)
{
    Start();
    ASSERT_TRUE(WaitUntil([&] { return WebServerUp(); }, 60000));
    for (const char* suffix : {"", "-wal", "-shm"})
        QFile::remove(m_root.registryPath() + QLatin1String(suffix));
    ASSERT_EQ(Terminate().exitCode, 0);
    ASSERT_TRUE(QDir().mkpath(m_root.file(QStringLiteral("New/front"))));
    QFile clip(m_root.file(QStringLiteral("New/front/front.20261217_120000.zkd")));
    ASSERT_TRUE(clip.open(QIODevice::WriteOnly));
    clip.write("clip");
    clip.close();

    Start();
    QString said;
    EXPECT_TRUE(WaitUntil(
        [&] {
            Program()->waitForReadyRead(100);
            said += QString::fromUtf8(Program()->readAllStandardError());
            return said.contains(QStringLiteral("new, empty settings store"));
        },
        60000))
        << said.toStdString();
    EXPECT_TRUE(said.contains(m_root.registryPath())) << said.toStdString();
    EXPECT_EQ(Terminate().exitCode, 0);
}

// "camera remove" handed to the running service, and the service stopped at
// once: the command returns only when the camera is gone from the store, and
// the next start has no such camera.
TEST_F(ProgramSettingsStoreIntegration, CameraRemovedAsTheServiceStopsIsGoneAtTheNextStart)
{
    ASSERT_EQ(
        Zkconfig(Words({"camera", "add", "porch", "--url", "http://127.0.0.1:9/video.mjpg"}))
            .exitCode,
        0);
    Start();
    ASSERT_TRUE(WaitUntil([&] { return WebServerUp(); }, 60000));

    QProcess remove;
    remove.start(BuildPath(QStringLiteral(ZK_ZKCONFIG_PATH)), Words({"camera", "remove", "porch"}));
    ASSERT_TRUE(remove.waitForStarted(10000));
    const ProgramResult stopped = Terminate(30000);
    EXPECT_EQ(stopped.exitCode, 0) << stopped.errorOutput.toStdString();
    ASSERT_TRUE(remove.waitForFinished(60000));
    EXPECT_EQ(remove.exitCode(), 0) << remove.readAllStandardError().toStdString();
    EXPECT_EQ(Zkconfig(Words({"list", "Cameras\\porch"})).exitCode, 1);

    Start();
    ASSERT_TRUE(WaitUntil([&] { return WebServerUp(); }, 60000));
    EXPECT_NE(Fetch(QStringLiteral("/image/porch.jpg")).status, 200);
    EXPECT_EQ(Terminate().exitCode, 0);
    EXPECT_EQ(Zkconfig(Words({"camera", "list"})).output, QString());
}

} // namespace
} // namespace zk::test::settings_store_cases
