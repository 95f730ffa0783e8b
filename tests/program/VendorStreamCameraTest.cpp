// The real program with cameras of the makers' own HTTP-borne framings,
// played by tests/peers/vendor_camera.py: a camera that logs in with HTTP
// Digest (the program reconnects with the authorised request) and sends
// MPEG-4 in 32-byte records, and an H.264 camera whose elementary stream
// carries records of its own. Each is stored as the camera dialogs store its
// model, at 320 x 240; its pictures (white over black) are read back from
// the program's web server.
#include "app/RegistryHelpers.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

namespace zk::test {
namespace {

class ProgramVendorCamera : public ProgramFixture {
protected:
    std::unique_ptr<PeerProcess> camera;
    QTemporaryDir files;

    bool Ffmpeg(const QStringList& args)
    {
        return QProcess::execute(QStringLiteral("ffmpeg"),
                   QStringList {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y")}
                       + args)
            == 0;
    }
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
        camera = std::make_unique<PeerProcess>(QStringLiteral("python3"),
            QStringList {SourcePath(QStringLiteral("tests/peers/vendor_camera.py")),
                QStringLiteral("--port"), QStringLiteral("{port}"), QStringLiteral("--log"),
                files.filePath(QStringLiteral("camera.log")), QStringLiteral("--user"),
                QStringLiteral("viewer"), QStringLiteral("--password"), QStringLiteral("s3cret")}
                + options);
        ASSERT_TRUE(camera->start()) << camera->error().toStdString();
    }
    void AddCamera(const QString& name, int model)
    {
        AddNetworkCamera(name, camera->port(), 10, QString());
        const QString key = QStringLiteral("Cameras\\") + name;
        SetRegDword(kRegistryRoot, key, QStringLiteral("ip_device"), zk::DWORD(model));
        SetRegDword(kRegistryRoot, key, QStringLiteral("xres"), 320);
        SetRegDword(kRegistryRoot, key, QStringLiteral("yres"), 240);
        SetRegString(kRegistryRoot, key, QStringLiteral("viewer"), QStringLiteral("ipid"));
        SetRegString(kRegistryRoot, key, QStringLiteral("s3cret"), QStringLiteral("ippw"));
    }
    std::string CameraLog()
    {
        QFile file(files.filePath(QStringLiteral("camera.log")));
        if (!file.open(QIODevice::ReadOnly))
            return "no camera log";
        return file.readAll().left(4000).toStdString() + camera->output().toStdString();
    }
    void ExpectWhiteOverBlack(const QString& name)
    {
        const QImage picture = ServedPicture(name);
        ASSERT_EQ(picture.size(), QSize(320, 240))
            << GetRegString(kRegistryRoot, QStringLiteral("Cameras\\") + name,
                   QStringLiteral("err_text"), QString())
                   .toStdString()
            << "\n"
            << CameraLog();
        EXPECT_GT(qGray(picture.pixel(160, 40)), 200);
        EXPECT_LT(qGray(picture.pixel(160, 200)), 50);
    }
};

TEST_F(ProgramVendorCamera, DigestCameraShowsItsPicturesAfterTheReconnect)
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

TEST_F(ProgramVendorCamera, H264CameraShowsItsPictures)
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
} // namespace zk::test
