// The real program closed from outside while it records a camera: SIGTERM
// and Ctrl+C (SIGINT), the end of the machine (logind's PrepareForShutdown)
// and of the desktop session (the session manager's EndSession) on a private
// bus with fakes of both, and an X server that goes away under it. Each end leaves the clip
// being recorded closed and readable.
#include "app/CommandMailslot.h"
#include "app/RegistryHelpers.h"
#include "tests/peers/PrivateBus.h"
#include "tests/peers/XvfbSession.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/RecordedClip.h"
#include "tests/support/SignalProcess.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>

namespace zk::test::session_end_cases {
namespace {

class SessionEndIntegration : public ProgramFixture {
protected:
    // A 10 fps camera stamping its picture numbers, recorded continuously
    // into zkd clips from the start.
    void AddRecordingCamera()
    {
        MjpegCameraOptions options;
        options.size = QSize(320, 240);
        options.pattern = QStringLiteral("counter");
        PeerProcess* camera = StartMjpegCamera(options);
        ASSERT_TRUE(camera);
        AddNetworkCamera(QStringLiteral("cam"), camera->port(), 10);
        const QString clips = QStringLiteral("Cameras\\cam\\Clips");
        SetRegDword(kRegistryRoot, clips, QStringLiteral("movietype"), 1);
        SetRegDword(kRegistryRoot, clips, QStringLiteral("movieformat"), 1);
        SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);
        SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 1);
    }
    // Whether the log has the program's "Stopped" line.
    bool LoggedStopped() const
    {
        const QStringList lines = LogText().split(u'\n');
        return std::any_of(lines.begin(), lines.end(), [](const QString& line) {
            return line.contains(QStringLiteral("App")) && line.contains(QStringLiteral("Stopped"));
        });
    }
    QStringList Clips() const
    {
        return QDir(m_root.file(QStringLiteral("New")))
            .entryList({QStringLiteral("*.zkd")}, QDir::Files);
    }
    // The program on the desktop of `x`, recording its camera, once its
    // first clip is there.
    void StartRecordingOnDesktop(XvfbSession& x)
    {
        ASSERT_TRUE(x.Start()) << x.Error().toStdString();
        AddRecordingCamera();
        ASSERT_FALSE(StartOnDesktop(x).isEmpty());
        ASSERT_TRUE(WaitForClip());
    }
    bool WaitForClip() const
    {
        return WaitUntil([&] { return !Clips().isEmpty(); }, 40000)
            && (QThread::msleep(2000), true);
    }
    // Waits for the program's own end (within the 30 s bound and its work).
    ProgramResult WaitForEnd(int timeoutMs = 60000)
    {
        ProgramResult result = FinishProgram(*m_program, timeoutMs);
        m_program.reset();
        return result;
    }
    void ExpectReadableClip()
    {
        const QStringList names = Clips();
        ASSERT_EQ(names.size(), 1) << names.join(u' ').toStdString();
        EXPECT_GE(CheckedStamps(m_root.file(QStringLiteral("New/") + names[0])).size(), 10u);
    }
    QString SelectedCamera() const
    {
        return GetRegString(kRegistryRoot, QStringLiteral("layout"), QStringLiteral("selcam"),
            QStringLiteral("<none>"));
    }
};

TEST_F(SessionEndIntegration, SigtermOnTheDesktopClosesTheClipAndExitsZero)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "no Xvfb";
    XvfbSession x;
    ASSERT_NO_FATAL_FAILURE(StartRecordingOnDesktop(x));
    const ProgramResult end = Terminate(60000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    EXPECT_EQ(SelectedCamera(), QStringLiteral("cam"));
    EXPECT_TRUE(LoggedStopped()) << LogText().right(2000).toStdString();
    ExpectReadableClip();
}

// The "close" command with a web client watching the camera: its stream
// ends, the program exits 0 in time and the clip is closed.
TEST_F(SessionEndIntegration, CloseCommandEndsAWatchingClientAndThenTheProgram)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "no Xvfb";
    XvfbSession x;
    ASSERT_NO_FATAL_FAILURE(StartRecordingOnDesktop(x));
    QProcess curl;
    curl.setStandardOutputFile(QProcess::nullDevice());
    curl.start(QStringLiteral("curl"),
        {QStringLiteral("-s"), QStringLiteral("-N"), Url(QStringLiteral("/mjpg/cam"))});
    ASSERT_TRUE(curl.waitForStarted(5000));
    EXPECT_FALSE(curl.waitForFinished(2000)) << "the stream ended early";

    ASSERT_TRUE(PostCommand(u"close"));
    EXPECT_TRUE(curl.waitForFinished(10000)) << "the stream goes on";
    const ProgramResult end = WaitForEnd(10000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    EXPECT_EQ(SelectedCamera(), QStringLiteral("cam"));
    EXPECT_TRUE(LoggedStopped()) << LogText().right(2000).toStdString();
    ExpectReadableClip();
}

TEST_F(SessionEndIntegration, SigtermInServiceModeWritesNoSelectedCamera)
{
    AddRecordingCamera();
    Start({QStringLiteral("ZORVKELM_SERVICE=1")});
    ASSERT_TRUE(WaitForClip());
    const ProgramResult end = Terminate(60000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    EXPECT_EQ(SelectedCamera(), QStringLiteral("<none>"));
    EXPECT_TRUE(LoggedStopped()) << LogText().right(2000).toStdString();
    ExpectReadableClip();
}

// Ctrl+C in the terminal that started the headless program: the same clean
// stop as SIGTERM, the clip closed, the "Stopped" line logged, exit 0.
TEST_F(SessionEndIntegration, CtrlCInServiceModeStopsAsSigtermDoes)
{
    AddRecordingCamera();
    Start({QStringLiteral("ZORVKELM_SERVICE=1")});
    ASSERT_TRUE(WaitForClip());
    ASSERT_TRUE(SignalProcess(*m_program, SIGINT));
    const ProgramResult end = WaitForEnd();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    EXPECT_TRUE(end.errorOutput.contains(QStringLiteral("App: Stopped")))
        << end.errorOutput.right(2000).toStdString();
    EXPECT_TRUE(LoggedStopped()) << LogText().right(2000).toStdString();
    ExpectReadableClip();
}

TEST_F(SessionEndIntegration, ShutdownOnTheSystemBusEndsTheProgramBeforeTheLockGoes)
{
    PrivateBus bus;
    ASSERT_TRUE(bus.Start());
    AddRecordingCamera();
    Start(bus.Environment());
    ASSERT_TRUE(WaitUntil([&] { return bus.Has(QStringLiteral("Inhibit")); }, 30000));
    EXPECT_EQ(bus.First(QStringLiteral("Inhibit"))
                  .value(QStringLiteral("args"))
                  .toVariant()
                  .toStringList(),
        (QStringList {QStringLiteral("shutdown"), QStringLiteral("Zorv Kelm"),
            QStringLiteral("Closing the cameras and their clips"), QStringLiteral("delay")}));
    ASSERT_TRUE(WaitForClip());
    EXPECT_FALSE(bus.Has(QStringLiteral("lock-released")));

    bus.Emit("shutdown");
    const ProgramResult end = WaitForEnd();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    EXPECT_TRUE(WaitUntil([&] { return bus.Has(QStringLiteral("lock-released")); }, 10000));
    ExpectReadableClip();
}

TEST_F(SessionEndIntegration, SessionManagerEndSessionIsAnsweredAndEndsTheProgram)
{
    // The desktop session manager is asked only by a program on a display.
    if (!XvfbSession::Available())
        GTEST_SKIP() << "no Xvfb";
    XvfbSession x;
    ASSERT_TRUE(x.Start()) << x.Error().toStdString();
    PrivateBus bus;
    ASSERT_TRUE(bus.Start({QStringLiteral("--no-logind")}));
    AddRecordingCamera();
    Start(bus.Environment() + QStringList {QStringLiteral("DISPLAY=") + x.Display()}
        + X11SanitizerEnvironment());
    ASSERT_TRUE(WaitUntil([&] { return bus.Has(QStringLiteral("RegisterClient")); }, 30000));
    EXPECT_EQ(bus.First(QStringLiteral("RegisterClient"))
                  .value(QStringLiteral("args"))
                  .toVariant()
                  .toStringList(),
        (QStringList {QStringLiteral("zorvkelm"), QString()}));
    ASSERT_TRUE(WaitForClip());

    bus.Emit("query");
    ASSERT_TRUE(WaitUntil([&] { return bus.Has(QStringLiteral("EndSessionResponse")); }, 10000))
        << bus.Dump().toStdString();
    EXPECT_EQ(bus.First(QStringLiteral("EndSessionResponse"))
                  .value(QStringLiteral("args"))
                  .toVariant()
                  .toList(),
        (QVariantList {true, QString()}));
    EXPECT_EQ(m_program->state(), QProcess::Running);

    bus.Emit("end");
    const ProgramResult end = WaitForEnd();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    const QList<QJsonObject> records = bus.Records();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                  [](const QJsonObject& r) {
                      return r.value(QStringLiteral("call"))
                          == QStringLiteral("EndSessionResponse");
                  }),
        2);
    ExpectReadableClip();
}

// The X server goes away under the program: the window system's library
// ends the process, and the cameras still close their clips on the way out.
TEST_F(SessionEndIntegration, TheXServerGoingAwayStillClosesTheClip)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "no Xvfb";
    XvfbSession x;
    ASSERT_NO_FATAL_FAILURE(StartRecordingOnDesktop(x));
    x.Stop();
    const ProgramResult end = WaitForEnd();
    EXPECT_NE(end.exitCode, -1) << "no end of its own";
    for (const char* report : {"Sanitizer", "runtime error"})
        EXPECT_FALSE(end.errorOutput.contains(QLatin1String(report)))
            << end.errorOutput.toStdString();
    EXPECT_TRUE(LoggedStopped()) << LogText().right(2000).toStdString();
    ExpectReadableClip();
}

TEST_F(SessionEndIntegration, AnEmptyBusIsNoHindrance)
{
    PrivateBus bus;
    ASSERT_TRUE(bus.Start({QStringLiteral("--no-logind"), QStringLiteral("--no-manager")}));
    Start(bus.Environment());
    ASSERT_TRUE(WaitUntil([&] { return WebServerUp(); }, 30000));
    const ProgramResult end = Terminate(30000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::session_end_cases
