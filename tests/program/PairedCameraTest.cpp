// The real program with cameras of the two protocols that pair a command
// connection with data connections, played by tests/peers/paired_camera.py:
// a JPEG camera whose pictures (white over black) come on the data
// connection the command connection announces, and an MPEG-4 camera whose
// video connection goes to the port named in its login reply. Each is
// stored as the camera dialogs store its model, at 320 x 240.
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

class ProgramPairedCamera : public ProgramFixture {
protected:
    std::unique_ptr<PeerProcess> camera;
    // The camera's own files, apart from the program's data root.
    QTemporaryDir files;

    bool Ffmpeg(const QStringList& args)
    {
        return QProcess::execute(QStringLiteral("ffmpeg"),
                   QStringList {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y")}
                       + args)
            == 0;
    }
    void StartCamera(const QStringList& options)
    {
        camera = std::make_unique<PeerProcess>(QStringLiteral("python3"),
            QStringList {SourcePath(QStringLiteral("tests/peers/paired_camera.py")),
                QStringLiteral("--port"), QStringLiteral("{port}"), QStringLiteral("--log"),
                files.filePath(QStringLiteral("camera.log"))}
                + options);
        ASSERT_TRUE(camera->start()) << camera->error().toStdString();
    }
    void AddCamera(const QString& name, int model, bool videoPort)
    {
        AddNetworkCamera(name, videoPort ? 1 : camera->port(), 10, QString());
        const QString key = QStringLiteral("Cameras\\") + name;
        SetRegDword(kRegistryRoot, key, QStringLiteral("ip_device"), zk::DWORD(model));
        if (videoPort)
            SetRegDword(kRegistryRoot, key, QStringLiteral("ip_port2"), camera->port());
        SetRegDword(kRegistryRoot, key, QStringLiteral("xres"), 320);
        SetRegDword(kRegistryRoot, key, QStringLiteral("yres"), 240);
        SetRegString(kRegistryRoot, key, QStringLiteral("viewer"), QStringLiteral("ipid"));
        SetRegString(kRegistryRoot, key, QStringLiteral("s3cret"), QStringLiteral("ippw"));
    }
    // What the camera was sent, by connection (on failures).
    std::string CameraLog()
    {
        QFile file(files.filePath(QStringLiteral("camera.log")));
        if (!file.open(QIODevice::ReadOnly))
            return "no camera log";
        return file.readAll().left(4000).toStdString() + camera->output().toStdString();
    }
};

TEST_F(ProgramPairedCamera, MoCameraShowsItsJpegPicturesUpright)
{
    const QString jpeg = files.filePath(QStringLiteral("picture.jpg"));
    ASSERT_TRUE(Ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
        QStringLiteral("color=white:s=320x120,pad=320:240:0:0:black"), QStringLiteral("-frames:v"),
        QStringLiteral("1"), jpeg}));
    StartCamera({QStringLiteral("--protocol"), QStringLiteral("mo"), QStringLiteral("--jpeg"), jpeg});
    AddCamera(QStringLiteral("yard"), 35, false);
    Start();
    const QImage picture = ServedPicture(QStringLiteral("yard"));
    ASSERT_EQ(picture.size(), QSize(320, 240))
        << GetRegString(kRegistryRoot, QStringLiteral("Cameras\\yard"), QStringLiteral("err_text"),
               QString())
               .toStdString()
        << "\n"
        << CameraLog();
    EXPECT_GT(qGray(picture.pixel(160, 40)), 200);
    EXPECT_LT(qGray(picture.pixel(160, 200)), 50);
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

TEST_F(ProgramPairedCamera, AragornCameraShowsItsMpeg4Pictures)
{
    const QString m4v = files.filePath(QStringLiteral("video.m4v"));
    ASSERT_TRUE(Ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
        QStringLiteral("color=white:s=320x120:rate=10,pad=320:240:0:0:black"), QStringLiteral("-t"),
        QStringLiteral("1"), QStringLiteral("-c:v"), QStringLiteral("mpeg4"), QStringLiteral("-f"),
        QStringLiteral("m4v"), m4v}));
    StartCamera({QStringLiteral("--protocol"), QStringLiteral("aragorn"), QStringLiteral("--m4v"), m4v});
    AddCamera(QStringLiteral("porch"), 11, true);
    Start();
    const QImage picture = ServedPicture(QStringLiteral("porch"));
    ASSERT_EQ(picture.size(), QSize(320, 240))
        << GetRegString(kRegistryRoot, QStringLiteral("Cameras\\porch"), QStringLiteral("err_text"),
               QString())
               .toStdString();
    EXPECT_GT(qGray(picture.pixel(160, 40)), 200);
    EXPECT_LT(qGray(picture.pixel(160, 200)), 50);
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test
