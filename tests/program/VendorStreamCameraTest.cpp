// The real program with cameras of the makers' own HTTP-borne framings,
// played by tests/peers/vendor_camera.py: a camera that logs in with HTTP
// Digest (the program reconnects with the authorised request) and sends
// MPEG-4 in 32-byte records, and an H.264 camera whose elementary stream
// carries records of its own. Each is stored as the camera dialogs store its
// model, at 320 x 240; its pictures (white over black) are read back from
// the program's web server.
#include "app/RegistryHelpers.h"
#include "tests/program/PeerCameraFixture.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

namespace zk::test::vendor_stream_camera_cases {
namespace {

class ProgramVendorCameraIntegration : public PeerCameraFixture {
protected:
    QString Video(const char* codec, const char* format, const char* name)
    {
        const QString path = files.filePath(QString::fromLatin1(name));
        EXPECT_TRUE(Ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("color=white:s=320x120:rate=10,pad=320:240:0:0:black"),
            QStringLiteral("-t"), QStringLiteral("1"), QStringLiteral("-pix_fmt"),
            QStringLiteral("yuv420p"), QStringLiteral("-c:v"), QString::fromLatin1(codec),
            QStringLiteral("-g"), QStringLiteral("5"), QStringLiteral("-f"),
            QString::fromLatin1(format), path}));
        return path;
    }
    void StartCamera(const QStringList& options)
    {
        StartPeer("tests/peers/vendor_camera.py",
            QStringList {QStringLiteral("--user"), QStringLiteral("viewer"), QStringLiteral("--password"),
                QStringLiteral("s3cret")}
                + options);
    }
    void AddCamera(const QString& name, int model)
    {
        AddNetworkCamera(name, camera->port(), 10, QString());
        StoreModel(name, model);
    }
};

TEST_F(ProgramVendorCameraIntegration, DigestCameraShowsItsPicturesAfterTheReconnect)
{
    StartCamera({QStringLiteral("--family"), QStringLiteral("16"), QStringLiteral("--m4v"),
        Video("mpeg4", "m4v", "video.m4v")});
    AddCamera(QStringLiteral("gate"), 48);
    Start();
    ExpectWhiteOverBlack(QStringLiteral("gate"));
    // The login took one challenge and one authorised request.
    QFile log(files.filePath(QStringLiteral("camera.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    EXPECT_TRUE(text.contains("\"auth\": true")) << text.toStdString();
    EXPECT_FALSE(text.contains("\"auth\": false")) << text.toStdString();
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

TEST_F(ProgramVendorCameraIntegration, H264CameraShowsItsPictures)
{
    StartCamera({QStringLiteral("--family"), QStringLiteral("242"), QStringLiteral("--h264"),
        Video("libx264", "h264", "video.h264")});
    AddCamera(QStringLiteral("lane"), 242);
    Start();
    ExpectWhiteOverBlack(QStringLiteral("lane"));
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::vendor_stream_camera_cases
