// The real program with a Windows Media camera: a loopback peer answers a
// plain HTTP GET with ffmpeg's live ASF of 320 x 240 bars and a tone; the
// camera is stored at the default 640 x 480, so the program first learns
// the stream's size, restarts the camera at it (the sound is left out: the
// camera has none) and then serves its pictures with the bars' colours.
#include "app/RegistryHelpers.h"
#include "tests/program/ColourBarsCheck.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QImage>
#include <QTemporaryDir>

namespace zk::test::wm_camera_cases {
namespace {

const QString kName = QStringLiteral("porch");
class ProgramWmIntegration : public ProgramFixture { };

TEST_F(ProgramWmIntegration, PlainHttpAsfCameraRestartsAtItsFormatAndShowsItsPicture)
{
    QTemporaryDir logs;
    PeerProcess server(QStringLiteral("python3"),
        QStringList {SourcePath(QStringLiteral("tests/peers/wm_http_camera.py")),
            QStringLiteral("--port"), QStringLiteral("{port}"), QStringLiteral("--log"),
            logs.filePath(QStringLiteral("requests.log")), QStringLiteral("--seconds"),
            QStringLiteral("120")});
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    AddNetworkCamera(kName, server.port(), 10, QStringLiteral("/live.asf"));
    const QString key = QStringLiteral("Cameras\\") + kName;
    SetRegDword(kRegistryRoot, key, QStringLiteral("ip_device"), 6);
    SetRegString(kRegistryRoot, key, QStringLiteral("viewer"), QStringLiteral("ipid"));
    SetRegString(kRegistryRoot, key, QStringLiteral("s3cret"), QStringLiteral("ippw"));
    Start();
    // The top bars of ffmpeg's SMPTE pattern.
    ASSERT_NO_FATAL_FAILURE(ExpectBarsAtTheStreamSize(ServedPicture(kName), key, 60));
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    EXPECT_FALSE(end.errorOutput.contains(QStringLiteral("s3cret")));
}

} // namespace
} // namespace zk::test::wm_camera_cases
