// The real program with a Windows Media camera: a loopback peer answers a
// plain HTTP GET with ffmpeg's live ASF of 320 x 240 bars and a tone; the
// camera is stored at the default 640 x 480, so the program first learns
// the stream's size, restarts the camera at it (the sound is left out: the
// camera has none) and then serves its pictures with the bars' colours.
#include "app/RegistryHelpers.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QImage>
#include <QTemporaryDir>

namespace zk::test {
namespace {

const QString kName = QStringLiteral("porch");
// The top bars of ffmpeg's SMPTE pattern, at 75 %.
const QRgb kBars[7] = {qRgb(191, 191, 191), qRgb(191, 191, 0), qRgb(0, 191, 191), qRgb(0, 191, 0),
    qRgb(191, 0, 191), qRgb(191, 0, 0), qRgb(0, 0, 191)};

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
    const QImage picture = ServedPicture(kName);
    ASSERT_EQ(picture.size(), QSize(320, 240))
        << "no 320 x 240 picture; "
        << GetRegString(kRegistryRoot, key, QStringLiteral("err_text"), QString()).toStdString();
    EXPECT_EQ(GetRegDword(kRegistryRoot, key, QStringLiteral("xres"), 0), 320u);
    EXPECT_EQ(GetRegDword(kRegistryRoot, key, QStringLiteral("yres"), 0), 240u);
    for (int i = 0; i < 7; ++i) {
        const QRgb got = picture.pixel((2 * i + 1) * 320 / 14, 60);
        EXPECT_NEAR(qRed(got), qRed(kBars[i]), 30) << "bar " << i;
        EXPECT_NEAR(qGreen(got), qGreen(kBars[i]), 30) << "bar " << i;
        EXPECT_NEAR(qBlue(got), qBlue(kBars[i]), 30) << "bar " << i;
    }
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    EXPECT_FALSE(end.errorOutput.contains(QStringLiteral("s3cret")));
}

} // namespace
} // namespace zk::test
