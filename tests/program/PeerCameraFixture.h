#pragma once
// A program fixture with a fake network camera of tests/peers: the peer's own
// files apart from the program's data root, payloads made by ffmpeg, the
// camera stored as the camera dialogs store its model at 320 x 240, and its
// pictures (white over black) read back from the program's web server.
#include "app/RegistryHelpers.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/TestPaths.h"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

namespace zk::test {

class PeerCameraFixture : public ProgramFixture {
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
    // Starts the peer script on a port of its own, logging to camera.log.
    void StartPeer(const char* script, const QStringList& options)
    {
        camera = std::make_unique<PeerProcess>(QStringLiteral("python3"),
            QStringList {SourcePath(QString::fromLatin1(script)), QStringLiteral("--port"),
                QStringLiteral("{port}"), QStringLiteral("--log"),
                files.filePath(QStringLiteral("camera.log"))}
                + options);
        ASSERT_TRUE(camera->start()) << camera->error().toStdString();
    }
    // The model, its 320 x 240 size and the login of a camera already added.
    void StoreModel(const QString& name, int model)
    {
        const QString key = QStringLiteral("Cameras\\") + name;
        SetRegDword(kRegistryRoot, key, QStringLiteral("ip_device"), zk::DWORD(model));
        SetRegDword(kRegistryRoot, key, QStringLiteral("xres"), 320);
        SetRegDword(kRegistryRoot, key, QStringLiteral("yres"), 240);
        SetRegString(kRegistryRoot, key, QStringLiteral("viewer"), QStringLiteral("ipid"));
        SetRegString(kRegistryRoot, key, QStringLiteral("s3cret"), QStringLiteral("ippw"));
    }
    // What the camera was sent (on failures).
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

} // namespace zk::test
