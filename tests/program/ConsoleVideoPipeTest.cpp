// The service-mode program serving its camera's frames to a console through
// the video pipe, read by a Python console (video_pipe_console.py) that keeps
// the status block's heartbeat as a console does.
#include "app/SharedStatusBlock.h"
#include "platform/ipc/NamedPipe.h"
#include "platform/ipc/SharedMemory.h"
#include "tests/peers/XvfbSession.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/SignalProcess.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <csignal>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zk::test::console_video_pipe_cases {
namespace {

class ProgramVideoPipeIntegration : public ProgramFixture {
protected:
    // Runs the Python console for `seconds`, keeping the heartbeat fresh for
    // the first `beatSeconds`; its report.
    QJsonObject Console(double seconds, double beatSeconds)
    {
        QProcess console;
        RunConsole(console, seconds, beatSeconds);
        if (console.exitCode() != 0) {
            ADD_FAILURE() << "console failed: " << console.readAllStandardError().toStdString();
            return {};
        }
        return QJsonDocument::fromJson(console.readAllStandardOutput()).object();
    }
    // Runs the Python console to its end; `runAs` (setpriv's options) runs it
    // as another user.
    void RunConsole(
        QProcess& console, double seconds, double beatSeconds, const QStringList& runAs = {})
    {
        // The test's data root is the program's.
        const QString socket = NamedPipeSocketPath(QStringLiteral("\\\\.\\pipe\\ZorvVideo"));
        const QStringList consoleArgs = {QStandardPaths::findExecutable(QStringLiteral("python3")),
            SourcePath(QStringLiteral("tests/program/video_pipe_console.py")), socket,
            QStringLiteral("/dev/shm") + SharedMemoryName(kStatusBlockMappingName, DataRoot()),
            QStringLiteral("320"), QString::number(seconds), QString::number(beatSeconds)};
        if (runAs.isEmpty())
            console.start(consoleArgs.first(), consoleArgs.mid(1));
        else
            console.start(QStringLiteral("setpriv"), runAs + consoleArgs);
        if (!console.waitForFinished(int(seconds * 1000) + 30000))
            ADD_FAILURE() << "console did not end";
    }
    uint32_t Header(const char* field)
    {
        return uint32_t(ReadStatusBlock(DataRoot())
                            .value(QStringLiteral("header"))
                            .toObject()
                            .value(QString::fromLatin1(field))
                            .toDouble(-1));
    }
};

bool Near(const QJsonValue& bgr, int b, int g, int r)
{
    const QJsonArray c = bgr.toArray();
    return c.size() == 3 && std::abs(c[0].toInt() - b) < 60 && std::abs(c[1].toInt() - g) < 60
        && std::abs(c[2].toInt() - r) < 60;
}

TEST_F(ProgramVideoPipeIntegration, ConsoleGetsTheCamerasFramesAndASilentOneIsDropped)
{
    ASSERT_TRUE(AddRedOverBlueCamera(QStringLiteral("cam")));
    Start({QStringLiteral("ZORVKELM_SERVICE=1")});
    ASSERT_TRUE(WaitUntil([&] { return FramesOfSlot(DataRoot(), 0) > 10; }, 60000))
        << "the camera shows no frames";

    // Four seconds of a 10 fps camera: its frames, not the 30 passes a second.
    const QJsonObject first = Console(4, 4);
    const int frames = first.value(QStringLiteral("frames")).toObject().value(u"0").toInt();
    EXPECT_GE(frames, 25) << QJsonDocument(first).toJson().toStdString();
    EXPECT_LE(frames, 50);
    EXPECT_EQ(first.value(QStringLiteral("bytes")).toObject().value(u"0").toInt(), 320 * 240 * 4);
    // Bottom-up rows: the first row is the picture's bottom (blue).
    EXPECT_TRUE(Near(first.value(QStringLiteral("bottom")).toObject().value(u"0"), 255, 0, 0))
        << QJsonDocument(first).toJson().toStdString();
    EXPECT_TRUE(Near(first.value(QStringLiteral("top")).toObject().value(u"0"), 0, 0, 255));

    // A console whose heartbeat stops is dropped after about 2 s.
    const QJsonObject silent = Console(15, 1);
    EXPECT_TRUE(silent.value(QStringLiteral("ended")).toBool())
        << QJsonDocument(silent).toJson().toStdString();
    EXPECT_EQ(Header("consoleAttached"), 0u);
    // The next console is served.
    const QJsonObject next = Console(3, 3);
    EXPECT_GE(next.value(QStringLiteral("frames")).toObject().value(u"0").toInt(), 10);

    const ProgramResult end = Terminate(30000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

// A console on the desktop shows the service's camera through the pipe; one
// killed outright is dropped by the owner and the next console is served.
TEST_F(ProgramVideoPipeIntegration, DesktopConsoleShowsTheCameraAndAKilledOneIsDropped)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "no Xvfb";
    XvfbSession x;
    ASSERT_TRUE(x.Start()) << x.Error().toStdString();
    ASSERT_TRUE(AddRedOverBlueCamera(QStringLiteral("cam")));
    Start({QStringLiteral("ZORVKELM_SERVICE=1")});
    ASSERT_TRUE(WaitUntil([&] { return FramesOfSlot(DataRoot(), 0) > 10; }, 60000))
        << "the camera shows no frames";
    ASSERT_TRUE(WaitUntil([&] { return Header("ownerReady") == 1; }, 30000));

    std::unique_ptr<QProcess> console = StartProgram(ProgramEnvironment(DataRoot(),
        QStringList {QStringLiteral("ZORVKELM_SERVICE=0"), QStringLiteral("DISPLAY=") + x.Display()}
            + X11SanitizerEnvironment()));
    EXPECT_TRUE(WaitUntil([&] { return Header("consoleAttached") == 1; }, 60000));
    EXPECT_TRUE(ScreenShowsRedOverBlue(x, 0.02, 60000));
    Screenshot(x, QStringLiteral("video-pipe-console"));

    SignalProcess(*console, SIGKILL);
    console->waitForFinished(10000);
    EXPECT_TRUE(WaitUntil([&] { return Header("consoleAttached") == 0; }, 15000));
    const QJsonObject next = Console(3, 3);
    EXPECT_GE(next.value(QStringLiteral("frames")).toObject().value(u"0").toInt(), 10);

    const ProgramResult end = Terminate(30000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

// With ZORVKELM_CONSOLE_GROUP, a console run by another user of that group
// attaches to the service and gets its frames; without it, that user is
// refused and the service runs on.
TEST_F(ProgramVideoPipeIntegration, ConsoleOfAnotherUserAttachesThroughTheConsoleGroup)
{
    const group* users = ::getgrnam("users");
    if (!CanRunAsNobody() || !users)
        GTEST_SKIP() << "needs root, setpriv, a group \"users\" and a tree nobody may read";
    // The data root is the administrator's to open to the group.
    ASSERT_EQ(::chown(QFile::encodeName(DataRoot()).constData(), uid_t(-1), users->gr_gid), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(DataRoot()).constData(), 0750), 0);
    for (QString up = QFileInfo(DataRoot()).path(); up != QStringLiteral("/");
         up = QFileInfo(up).path()) {
        struct stat st { };
        if (::stat(QFile::encodeName(up).constData(), &st) == 0 && (st.st_mode & 0001) == 0)
            GTEST_SKIP() << up.toStdString() << " is closed to other users";
    }
    const QStringList nobodyInUsers
        = {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
            QStringLiteral("--groups=") + QString::number(users->gr_gid)};
    ASSERT_TRUE(AddRedOverBlueCamera(QStringLiteral("cam")));

    Start({QStringLiteral("ZORVKELM_SERVICE=1")});
    ASSERT_TRUE(WaitUntil([&] { return FramesOfSlot(DataRoot(), 0) > 10; }, 60000));
    QProcess refused;
    RunConsole(refused, 3, 3, nobodyInUsers);
    EXPECT_NE(refused.exitCode(), 0);
    EXPECT_TRUE(refused.readAllStandardError().contains("PermissionError"));
    EXPECT_EQ(Header("consoleAttached"), 0u);
    EXPECT_GE(Console(2, 2).value(QStringLiteral("frames")).toObject().value(u"0").toInt(), 5);
    EXPECT_EQ(Terminate(30000).exitCode, 0);

    Start({QStringLiteral("ZORVKELM_SERVICE=1"), QStringLiteral("ZORVKELM_CONSOLE_GROUP=users")});
    ASSERT_TRUE(WaitUntil([&] { return FramesOfSlot(DataRoot(), 0) > 10; }, 60000));
    QProcess grouped;
    RunConsole(grouped, 3, 3, nobodyInUsers);
    ASSERT_EQ(grouped.exitCode(), 0) << grouped.readAllStandardError().toStdString();
    const QJsonObject report = QJsonDocument::fromJson(grouped.readAllStandardOutput()).object();
    EXPECT_GE(report.value(QStringLiteral("frames")).toObject().value(u"0").toInt(), 10)
        << QJsonDocument(report).toJson().toStdString();
    const ProgramResult end = Terminate(30000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::console_video_pipe_cases
