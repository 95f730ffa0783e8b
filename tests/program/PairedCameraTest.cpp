// The real program with cameras of the two protocols that pair a command
// connection with data connections, played by tests/peers/paired_camera.py:
// a JPEG camera whose pictures (white over black) come on the data
// connection the command connection announces, and an MPEG-4 camera whose
// video connection goes to the port named in its login reply. Each is
// stored as the camera dialogs store its model, at 320 x 240.
#include "app/RegistryHelpers.h"
#include "tests/program/PeerCameraFixture.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

namespace zk::test::paired_camera_cases {
namespace {

class ProgramPairedCameraIntegration : public PeerCameraFixture {
protected:
    void StartCamera(const QStringList& options)
    {
        StartPeer("tests/peers/paired_camera.py", options);
    }
    void AddCamera(const QString& name, int model, bool videoPort)
    {
        AddNetworkCamera(name, videoPort ? 1 : camera->port(), 10, QString());
        StoreModel(name, model);
        if (videoPort)
            SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\") + name, QStringLiteral("ip_port2"),
                camera->port());
    }
};

TEST_F(ProgramPairedCameraIntegration, MoCameraShowsItsJpegPicturesUpright)
{
    const QString jpeg = files.filePath(QStringLiteral("picture.jpg"));
    ASSERT_TRUE(Ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
        QStringLiteral("color=white:s=320x120,pad=320:240:0:0:black"), QStringLiteral("-frames:v"),
        QStringLiteral("1"), jpeg}));
    StartCamera({QStringLiteral("--protocol"), QStringLiteral("mo"), QStringLiteral("--jpeg"), jpeg});
    AddCamera(QStringLiteral("yard"), 35, false);
    Start();
    ASSERT_NO_FATAL_FAILURE(ExpectWhiteOverBlack(QStringLiteral("yard")));
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

TEST_F(ProgramPairedCameraIntegration, AragornCameraShowsItsMpeg4Pictures)
{
    const QString m4v = files.filePath(QStringLiteral("video.m4v"));
    ASSERT_TRUE(Ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
        QStringLiteral("color=white:s=320x120:rate=10,pad=320:240:0:0:black"), QStringLiteral("-t"),
        QStringLiteral("1"), QStringLiteral("-c:v"), QStringLiteral("mpeg4"), QStringLiteral("-f"),
        QStringLiteral("m4v"), m4v}));
    StartCamera({QStringLiteral("--protocol"), QStringLiteral("aragorn"), QStringLiteral("--m4v"), m4v});
    AddCamera(QStringLiteral("porch"), 11, true);
    Start();
    ASSERT_NO_FATAL_FAILURE(ExpectWhiteOverBlack(QStringLiteral("porch")));
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::paired_camera_cases
