// The real program with cameras of the small makers' protocols: a login
// stream camera played by tests/peers/login_stream_camera.py, whose pictures
// (white over black) the web server then serves upright, and cameras of
// every model that needs a maker's viewer control, which the program does
// not have: it reports the control missing.
#include "app/RegistryHelpers.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <iterator>

namespace zk::test::maker_camera_cases {
namespace {

class ProgramMakerCameraIntegration : public ProgramFixture {
protected:
    QString ErrorText(const QString& name) const
    {
        return GetRegString(kRegistryRoot, QStringLiteral("Cameras\\") + name,
            QStringLiteral("err_text"), QString());
    }
};

TEST_F(ProgramMakerCameraIntegration, LoginStreamCameraShowsItsPicturesUpright)
{
    QTemporaryDir files;
    const QString jpeg = files.filePath(QStringLiteral("picture.jpg"));
    ASSERT_EQ(QProcess::execute(QStringLiteral("ffmpeg"),
                  {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                      QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                      QStringLiteral("color=white:s=320x120,pad=320:240:0:0:black"),
                      QStringLiteral("-frames:v"), QStringLiteral("1"), jpeg}),
        0);
    const QString log = files.filePath(QStringLiteral("camera.log"));
    PeerProcess camera(QStringLiteral("python3"),
        {SourcePath(QStringLiteral("tests/peers/login_stream_camera.py")), QStringLiteral("--port"),
            QStringLiteral("{port}"), QStringLiteral("--jpeg"), jpeg, QStringLiteral("--log"), log,
            QStringLiteral("--user"), QStringLiteral("viewer"), QStringLiteral("--password"),
            QStringLiteral("s3cret")});
    ASSERT_TRUE(camera.start()) << camera.error().toStdString();
    const QString name = QStringLiteral("gate");
    const QString key = QStringLiteral("Cameras\\") + name;
    AddNetworkCamera(name, camera.port(), 10, QString());
    SetRegDword(kRegistryRoot, key, QStringLiteral("ip_device"), 2);
    SetRegDword(kRegistryRoot, key, QStringLiteral("ip_port2"), camera.port());
    SetRegDword(kRegistryRoot, key, QStringLiteral("xres"), 320);
    SetRegDword(kRegistryRoot, key, QStringLiteral("yres"), 240);
    SetRegString(kRegistryRoot, key, QStringLiteral("viewer"), QStringLiteral("ipid"));
    SetRegString(kRegistryRoot, key, QStringLiteral("s3cret"), QStringLiteral("ippw"));
    Start();
    const QImage picture = ServedPicture(name);
    QFile file(log);
    file.open(QIODevice::ReadOnly);
    ASSERT_EQ(picture.size(), QSize(320, 240))
        << ErrorText(name).toStdString() << "\n"
        << file.readAll().toStdString() << camera.output().toStdString();
    EXPECT_GT(qGray(picture.pixel(160, 40)), 200);
    EXPECT_LT(qGray(picture.pixel(160, 200)), 50);
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

TEST_F(ProgramMakerCameraIntegration, ViewerControlModelsReportTheControlMissing)
{
    const QString expected = QStringLiteral("Choose the model \"MJPEG stream\" or \"RTSP H.264/MPEG4\"");
    // Each camera on its own port: cameras with one address share the first
    // one's connection, and only that one would connect and report.
    const int models[] = {10, 13, 20, 66, 125, 179, 184, 231, 241};
    // Connection errors go to the log (kept) rather than to the camera's
    // error value (cleared at its next start).
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 1);
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("showcxnerrors"), 0);
    for (int model : models) {
        const QString name = QStringLiteral("dlink%1").arg(model);
        AddNetworkCamera(name, 20000 + model, 10, QString());
        SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\") + name, QStringLiteral("ip_device"),
            zk::DWORD(model));
    }
    Start();
    const auto reported = [&](int model) {
        const QString name = QStringLiteral("dlink%1 ").arg(model);
        for (const QString& line : LogText().split(u'\n')) {
            if (line.contains(name) && line.contains(expected))
                return true;
        }
        return false;
    };
    WaitUntil(
        [&] { return std::all_of(std::begin(models), std::end(models), reported); }, 40000, 200);
    for (int model : models)
        EXPECT_TRUE(reported(model)) << model << "\n" << LogText().right(3000).toStdString();
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::maker_camera_cases
