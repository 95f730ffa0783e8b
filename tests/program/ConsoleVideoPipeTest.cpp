// The service-mode program serving its camera's frames to a console through
// the video pipe, read by a Python console (video_pipe_console.py) that keeps
// the status block's heartbeat as a console does.
#include "app/SharedStatusBlock.h"
#include "platform/ipc/NamedPipe.h"
#include "platform/ipc/SharedMemory.h"
#include "tests/peers/XvfbSession.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <csignal>

namespace zk::test {
namespace {

class ProgramVideoPipeIntegration : public ProgramFixture {
protected:
    // Runs the Python console for `seconds`, keeping the heartbeat fresh for
    // the first `beatSeconds`; its report.
    QJsonObject Console(double seconds, double beatSeconds)
    {
        QProcess console;
        // The test's data root is the program's.
        const QString socket = NamedPipeSocketPath(QStringLiteral("\\\\.\\pipe\\ZorvVideo"));
        console.start(QStandardPaths::findExecutable(QStringLiteral("python3")),
            {SourcePath(QStringLiteral("tests/program/video_pipe_console.py")), socket,
                QStringLiteral("/dev/shm") + SharedMemoryName(kStatusBlockMappingName, DataRoot()),
                QStringLiteral("320"), QString::number(seconds), QString::number(beatSeconds)});
        if (!console.waitForFinished(int(seconds * 1000) + 30000) || console.exitCode() != 0) {
            ADD_FAILURE() << "console failed: " << console.readAllStandardError().toStdString();
            return {};
        }
        return QJsonDocument::fromJson(console.readAllStandardOutput()).object();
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

    ::kill(pid_t(console->processId()), SIGKILL);
    console->waitForFinished(10000);
    EXPECT_TRUE(WaitUntil([&] { return Header("consoleAttached") == 0; }, 15000));
    const QJsonObject next = Console(3, 3);
    EXPECT_GE(next.value(QStringLiteral("frames")).toObject().value(u"0").toInt(), 10);

    const ProgramResult end = Terminate(30000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test
