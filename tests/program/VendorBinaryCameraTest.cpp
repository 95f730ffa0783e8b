// The real program with cameras of the makers' binary logins and streams,
// played by tests/peers/vendor_binary_camera.py: an MPEG-4 camera whose
// frames carry 16-byte headers with resolution codes, and a JPEG camera that
// sends one picture per request on its video port. Each is stored as the
// camera dialogs store its model, at 320 x 240; its pictures (white over
// black) are read back from the program's web server.
#include "app/RegistryHelpers.h"
#include "tests/program/PeerCameraFixture.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

namespace zk::test::vendor_binary_camera_cases {
namespace {

class ProgramVendorBinaryCameraIntegration : public PeerCameraFixture {
protected:
    // White over black, 320 x 240: one second of MPEG-4, or one JPEG picture.
    QString Payload(bool jpeg)
    {
        const QString path = files.filePath(jpeg ? QStringLiteral("picture.jpg") : QStringLiteral("video.m4v"));
        QStringList args {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("color=white:s=320x120:rate=10,pad=320:240:0:0:black")};
        if (jpeg)
            args += {QStringLiteral("-frames:v"), QStringLiteral("1"), path};
        else
            args += {QStringLiteral("-t"), QStringLiteral("1"), QStringLiteral("-pix_fmt"),
                QStringLiteral("yuv420p"), QStringLiteral("-c:v"), QStringLiteral("mpeg4"),
                QStringLiteral("-g"), QStringLiteral("5"), QStringLiteral("-threads"),
                QStringLiteral("1"), QStringLiteral("-f"), QStringLiteral("m4v"), path};
        EXPECT_TRUE(Ffmpeg(args));
        return path;
    }
    void StartCamera(const QStringList& options)
    {
        StartPeer("tests/peers/vendor_binary_camera.py",
            QStringList {QStringLiteral("--user"), QStringLiteral("viewer"), QStringLiteral("--password"),
                QStringLiteral("s3cret"), QStringLiteral("--fps"), QStringLiteral("10")}
                + options);
    }
    void AddCamera(const QString& name, int model)
    {
        AddNetworkCamera(name, camera->port(), 10, QString());
        StoreModel(name, model);
        // The video port of the models that use one.
        SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\") + name, QStringLiteral("ip_port2"),
            zk::DWORD(camera->port()));
    }
};

TEST_F(ProgramVendorBinaryCameraIntegration, FramedMpeg4CameraShowsItsPictures)
{
    StartCamera({QStringLiteral("--family"), QStringLiteral("6"), QStringLiteral("--m4v"), Payload(false)});
    AddCamera(QStringLiteral("yard"), 18);
    Start();
    ExpectWhiteOverBlack(QStringLiteral("yard"));
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

TEST_F(ProgramVendorBinaryCameraIntegration, PicturePerRequestCameraShowsItsPictures)
{
    StartCamera({QStringLiteral("--family"), QStringLiteral("98"), QStringLiteral("--jpeg"), Payload(true),
        QStringLiteral("--pace-requests")});
    AddCamera(QStringLiteral("door"), 98);
    Start();
    ExpectWhiteOverBlack(QStringLiteral("door"));
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    // One request per picture: never one while a picture was owed.
    QFile log(files.filePath(QStringLiteral("camera.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    EXPECT_TRUE(text.contains("\"requests\": 2")) << text.left(2000).toStdString();
    EXPECT_FALSE(text.contains("\"overlap\": 1")) << text.left(2000).toStdString();
}

} // namespace
} // namespace zk::test::vendor_binary_camera_cases
