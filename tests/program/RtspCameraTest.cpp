// The real program with an RTSP camera: GStreamer's RTSP server streams
// 320 x 240 bars in H.264 behind Digest authorisation; the camera is stored
// as the camera dialogs store an RTSP model (at the default 640 x 480), so
// the program first learns the stream's size, restarts the camera at it and
// then serves the camera's pictures with the bars' colours.
#include "app/RegistryHelpers.h"
#include "tests/program/ColourBarsCheck.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QImage>

namespace zk::test::rtsp_camera_cases {
namespace {

const QString kName = QStringLiteral("gate");
class ProgramRtspIntegration : public ProgramFixture {
protected:
    std::unique_ptr<PeerProcess> server;

    void ServeBars()
    {
        server = std::make_unique<PeerProcess>(QStringLiteral("python3"),
            QStringList {SourcePath(QStringLiteral("tests/peers/rtsp_server.py")),
                QStringLiteral("--port"), QStringLiteral("{port}"), QStringLiteral("--auth"),
                QStringLiteral("digest"), QStringLiteral("--user"), QStringLiteral("viewer"),
                QStringLiteral("--password"), QStringLiteral("s3cret"), QStringLiteral("--mount"),
                QStringLiteral("/stream"),
                QStringLiteral("( videotestsrc is-live=true pattern=smpte75 ! "
                               "video/x-raw,width=320,height=240,"
                               "framerate=10/1 ! x264enc tune=zerolatency speed-preset=ultrafast "
                               "key-int-max=10 ! "
                               "rtph264pay name=pay0 pt=96 config-interval=1 )")});
        ASSERT_TRUE(server->start()) << server->error().toStdString();
    }
};

TEST_F(ProgramRtspIntegration, DigestH264CameraRestartsAtItsSizeAndShowsItsPicture)
{
    ServeBars();
    AddNetworkCamera(kName, server->port(), 10, QStringLiteral("/stream"));
    const QString key = QStringLiteral("Cameras\\") + kName;
    SetRegDword(kRegistryRoot, key, QStringLiteral("ip_device"), 54);
    // RTSP models stream on the second port.
    SetRegDword(kRegistryRoot, key, QStringLiteral("ip_port2"), server->port());
    SetRegString(kRegistryRoot, key, QStringLiteral("viewer"), QStringLiteral("ipid"));
    SetRegString(kRegistryRoot, key, QStringLiteral("s3cret"), QStringLiteral("ippw"));
    Start();
    ASSERT_NO_FATAL_FAILURE(ExpectBarsAtTheStreamSize(ServedPicture(kName), key, 120));
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::rtsp_camera_cases
