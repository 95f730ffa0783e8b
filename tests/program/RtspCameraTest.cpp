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

#include <QElapsedTimer>
#include <QImage>
#include <QThread>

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

// A 1280 x 720 H.264 camera at 15 pictures a second, added by `zkconfig
// camera add` while it is up, started twice. The cameras start with the
// program, and the first picture is served soon after the program's start
// (not after the 30 s watchdog). At the first start the camera is stored at
// the default 640 x 480: it restarts at the stream's size, and the restarted
// camera's connection, made before its frame ring, still has its pictures
// converted; that restart costs a second RTSP session and the wait for its
// first key frame (up to 2 s more in the sanitized build). At the second
// start it is stored at the stream's size: within 5 s.
TEST_F(ProgramRtspIntegration, AnH264CameraShowsItsFirstPictureWithinFiveSecondsOfTheProgramsStart)
{
    server = std::make_unique<PeerProcess>(QStringLiteral("python3"),
        QStringList {SourcePath(QStringLiteral("tests/peers/rtsp_server.py")),
            QStringLiteral("--port"), QStringLiteral("{port}"), QStringLiteral("--mount"),
            QStringLiteral("/stream"),
            QStringLiteral("( videotestsrc is-live=true pattern=smpte75 ! "
                           "video/x-raw,width=1280,height=720,framerate=15/1 ! "
                           "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 ! "
                           "rtph264pay name=pay0 pt=96 config-interval=1 )")});
    ASSERT_TRUE(server->start()) << server->error().toStdString();
    const CommandRun added = ZkconfigCameraAdd(kName,
        QStringLiteral("rtsp://127.0.0.1:%1/stream").arg(server->port()), QStringLiteral("rtsp"));
    ASSERT_EQ(added.exitCode, 0) << added.errors.toStdString();
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 1);

    struct Run {
        const char* name;
        double maxFirstS;
    };
    const Run runs[] = {
        {"stored at 640 x 480: restarts at 1280 x 720", 5.0 + 2.0},
        {"stored at 1280 x 720", 5.0},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.name);
        const QString startedLine = QStringLiteral("Camera \"gate\" started");
        const qsizetype startsBefore = LogText().count(startedLine);
        QElapsedTimer since;
        since.start();
        Start();
        double started = -1;
        double first = -1;
        while (first < 0 && since.elapsed() < 40000) {
            if (started < 0 && LogText().count(startedLine) > startsBefore)
                started = double(since.elapsed()) / 1000.0;
            if (Fetch(QStringLiteral("/image/gate.jpg"), 5).status == 200)
                first = double(since.elapsed()) / 1000.0;
            else
                QThread::msleep(100);
        }
        std::printf(
            "%s: camera started by %.2f s, first picture %.2f s after the program's start\n",
            run.name, started, first);
        EXPECT_GE(first, 0) << LogText().toStdString();
        EXPECT_LE(first, run.maxFirstS) << LogText().toStdString();
        EXPECT_FALSE(LogText().contains(QStringLiteral("Watchdog timeout")))
            << LogText().toStdString();
        const QImage picture = ServedPicture(kName, QSize(1280, 720), 10000);
        EXPECT_EQ(picture.size(), QSize(1280, 720));
        ASSERT_EQ(Terminate().exitCode, 0);
    }
}

// Two RTSP cameras behind one address, told apart only by their RTSP port
// (as port forwards on one router give them), each added by `zkconfig camera
// add`: each camera opens its own connection and shows its own stream.
TEST_F(ProgramRtspIntegration, CamerasOnOneAddressWithDifferentRtspPortsShowTheirOwnStreams)
{
    const auto serve = [](int width, int height) {
        auto peer = std::make_unique<PeerProcess>(QStringLiteral("python3"),
            QStringList {SourcePath(QStringLiteral("tests/peers/rtsp_server.py")),
                QStringLiteral("--port"), QStringLiteral("{port}"), QStringLiteral("--mount"),
                QStringLiteral("/stream"),
                QStringLiteral("( videotestsrc is-live=true pattern=smpte75 ! "
                               "video/x-raw,width=%1,height=%2,framerate=10/1 ! "
                               "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 ! "
                               "rtph264pay name=pay0 pt=96 config-interval=1 )")
                    .arg(width)
                    .arg(height)});
        return peer;
    };
    const struct {
        QString name;
        QSize size;
    } cameras[]
        = {{QStringLiteral("front"), QSize(320, 240)}, {QStringLiteral("back"), QSize(352, 288)}};
    std::vector<std::unique_ptr<PeerProcess>> servers;
    for (const auto& camera : cameras) {
        servers.push_back(serve(camera.size.width(), camera.size.height()));
        ASSERT_TRUE(servers.back()->start()) << servers.back()->error().toStdString();
        const CommandRun added = ZkconfigCameraAdd(camera.name,
            QStringLiteral("rtsp://127.0.0.1:%1/stream").arg(servers.back()->port()),
            QStringLiteral("rtsp"));
        ASSERT_EQ(added.exitCode, 0) << added.errors.toStdString();
    }
    Start();
    for (const auto& camera : cameras) {
        SCOPED_TRACE(camera.name.toStdString());
        EXPECT_EQ(ServedPicture(camera.name, camera.size, 30000).size(), camera.size);
    }
    ASSERT_EQ(Terminate().exitCode, 0);
}

} // namespace
} // namespace zk::test::rtsp_camera_cases
