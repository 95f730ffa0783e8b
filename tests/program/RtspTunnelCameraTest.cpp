// The real program with a camera that carries RTSP inside HTTP: GStreamer's
// RTSP server streams 320 x 240 bars in H.264 on its port, which takes the
// tunnel's GET and POST halves; the camera is stored as a user would store a
// tunnelling model at the stream's size, recording continuously. Its clip
// holds the tunnel's pictures.
#include "app/RegistryHelpers.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/RecordedClip.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QThread>

namespace zk::test::rtsp_tunnel_camera_cases {
namespace {

// Runs the program against a local RTSP server and checks the clip it leaves on disk. The test
// starts the server, writes the camera's settings to the registry, starts the program, waits for a
// clip, then ends the program and reads the clip back. The settings have to be stored before the
// program starts, and the server must be up before them because its port goes into them.
const QString kName = QStringLiteral("tunnel");

class ProgramRtspTunnelIntegration : public ProgramFixture {
protected:
    std::unique_ptr<PeerProcess> server;

    // Lists this camera's clips oldest first: QDir::Time alone puts the newest first, and Reversed
    // turns that round.
    QStringList Clips() const
    {
        return QDir(m_root.file(QStringLiteral("New")))
            .entryList(
                {kName + QStringLiteral(".*.zkd")}, QDir::Files, QDir::Time | QDir::Reversed);
    }
};

TEST_F(ProgramRtspTunnelIntegration, TunnelledCameraRecordsItsPictures)
{
    // At 10 frames a second, key-int-max=10 gives a key frame at least once a second, so a client
    // that joins the live stream soon has a picture it can decode from.
    server = std::make_unique<PeerProcess>(QStringLiteral("python3"),
        QStringList {SourcePath(QStringLiteral("tests/peers/rtsp_server.py")),
            QStringLiteral("--port"), QStringLiteral("{port}"), QStringLiteral("--auth"),
            QStringLiteral("basic"), QStringLiteral("--user"), QStringLiteral("viewer"),
            QStringLiteral("--password"), QStringLiteral("s3cret"), QStringLiteral("--mount"),
            QStringLiteral("/stream"),
            QStringLiteral("( videotestsrc is-live=true pattern=smpte75 ! "
                           "video/x-raw,width=320,height=240,framerate=10/1 ! x264enc "
                           "tune=zerolatency speed-preset=ultrafast key-int-max=10 ! "
                           "rtph264pay name=pay0 pt=96 config-interval=1 )")});
    ASSERT_TRUE(server->start()) << server->error().toStdString();
    AddNetworkCamera(kName, server->port(), 10, QStringLiteral("/stream"));
    const QString key = QStringLiteral("Cameras\\") + kName;
    SetRegDword(kRegistryRoot, key, QStringLiteral("ip_device"), 123);
    SetRegDword(kRegistryRoot, key, QStringLiteral("ip_port2"), server->port());
    // SetRegString takes the value before the name, the other way round from SetRegDword. Both
    // values must match the server's --user and --password.
    SetRegString(kRegistryRoot, key, QStringLiteral("viewer"), QStringLiteral("ipid"));
    SetRegString(kRegistryRoot, key, QStringLiteral("s3cret"), QStringLiteral("ippw"));
    SetRegDword(kRegistryRoot, key, QStringLiteral("xres"), 320);
    SetRegDword(kRegistryRoot, key, QStringLiteral("yres"), 240);
    // These two values must agree with Clips(), which finds only .zkd files.
    SetRegDword(kRegistryRoot, key + QStringLiteral("\\Clips"), QStringLiteral("movietype"), 1);
    SetRegDword(kRegistryRoot, key + QStringLiteral("\\Clips"), QStringLiteral("movieformat"), 1);
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);
    Start();
    ASSERT_TRUE(WaitUntil([&] { return !Clips().isEmpty(); }, 40000))
        << "no clip; "
        << GetRegString(kRegistryRoot, key, QStringLiteral("err_text"), QString()).toStdString();
    // Five seconds at 10 pictures a second is about 50, well above the 20 expected below.
    QThread::msleep(5000);
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    const QStringList names = Clips();
    ASSERT_FALSE(names.isEmpty());
    const RecordedClip clip = ReadRecordedClip(m_root.file(QStringLiteral("New/") + names[0]));
    EXPECT_EQ(clip.width, 320);
    EXPECT_EQ(clip.height, 240);
    EXPECT_GE(clip.videoTimes.size(), 20u) << "pictures recorded";
}

} // namespace
} // namespace zk::test::rtsp_tunnel_camera_cases
