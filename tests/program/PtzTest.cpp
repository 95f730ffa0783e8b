// PTZ commands in the real program: a network camera with PTZ switched on in
// the store, its PTZ requests sent to another loopback address through
// "useport"/"altip", and commands given through the program's command
// mailslot (the dispatcher's "ptz" route). The program's protocol table holds
// only the camera control (-1) so far: a make protocol with nothing
// registered sends nothing, the camera streams on, and the camera's PTZ
// worker ends with the program.
#include "app/CommandMailslot.h"
#include "app/RegistryHelpers.h"
#include "tests/peers/HttpScriptServer.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QTemporaryDir>
#include <QThread>

namespace zk::test {
namespace {

class ProgramPtzIntegration : public ProgramFixture { };

TEST_F(ProgramPtzIntegration, CommandsReachTheCameraWorkerAndEndWithTheProgram)
{
    QTemporaryDir dir;
    ScriptServer ptzPeer(dir.filePath(QStringLiteral("ptz.log")));
    ASSERT_TRUE(ptzPeer.Start()) << ptzPeer.Error().toStdString();
    PeerProcess* camera = StartMjpegCamera({QSize(320, 240), 10});
    ASSERT_TRUE(camera);
    AddNetworkCamera(QStringLiteral("cam"), camera->port(), 10);
    const QString ptz = QStringLiteral("Cameras\\cam\\PTZ");
    SetRegDword(kRegistryRoot, ptz, QStringLiteral("enabled"), 1);
    SetRegDword(kRegistryRoot, ptz, QStringLiteral("type"), 1);
    SetRegDword(kRegistryRoot, ptz, QStringLiteral("protocol"), 0);
    SetRegDword(kRegistryRoot, ptz, QStringLiteral("useport"), 1);
    SetRegString(kRegistryRoot, ptz, QStringLiteral("127.0.0.1:%1").arg(ptzPeer.Port()),
        QStringLiteral("altip"));
    Start();
    ASSERT_TRUE(WaitUntil([&] { return FramesOfSlot(DataRoot(), 0) > 5; }, 60000)) << "no pictures";

    // Menu-style, press-and-release, preset and stop commands.
    for (const char16_t* command : {u"ptz:cam:58686:", u"ptz:cam:58800:(null)",
             u"ptz:cam:58800:(null)", u"ptz:cam:58722:Gate", u"ptz:cam:58690:/stop"})
        ASSERT_TRUE(PostCommand(command));
    QThread::msleep(2000); // the dispatcher runs every 500 ms
    const uint32_t frames = FramesOfSlot(DataRoot(), 0);
    EXPECT_TRUE(WaitUntil([&] { return FramesOfSlot(DataRoot(), 0) > frames; }, 10000));
    EXPECT_TRUE(ptzPeer.Requests().empty());

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    EXPECT_FALSE(end.errorOutput.contains(QStringLiteral("ptz thread")));
}

} // namespace
} // namespace zk::test
