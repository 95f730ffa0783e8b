// The settings command beside a running headless program: a camera added by
// `zkconfig camera add` is started by the program at once and served by its
// web server, with no restart and nothing but the command.
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

namespace zk::test::zkconfig_camera_cases {
namespace {

class ProgramZkconfigIntegration : public ProgramFixture {};

TEST_F(ProgramZkconfigIntegration, CameraAddedByTheCommandStreamsFromTheRunningService)
{
    Start();
    ASSERT_TRUE(WaitUntil([&] { return WebServerUp(); }, 60000));
    MjpegCameraOptions options;
    options.size = QSize(320, 240);
    options.pattern = QStringLiteral("red-over-blue");
    PeerProcess* camera = StartMjpegCamera(options);
    ASSERT_NE(camera, nullptr);

    const CommandRun added = Zkconfig({QStringLiteral("camera"), QStringLiteral("add"),
        QStringLiteral("porch"), QStringLiteral("--url"),
        QStringLiteral("http://127.0.0.1:%1/video.mjpg").arg(camera->port())});
    ASSERT_EQ(added.exitCode, 0) << added.errors.toStdString();
    EXPECT_TRUE(added.errors.contains(QStringLiteral("starts it now"))) << added.errors.toStdString();

    const QImage picture = ServedPicture(QStringLiteral("porch"));
    ASSERT_EQ(picture.size(), QSize(320, 240)) << LogText().toStdString();
    EXPECT_GT(qRed(picture.pixel(160, 40)), 150);
    EXPECT_GT(qBlue(picture.pixel(160, 200)), 150);
    const CommandRun listed = Zkconfig({QStringLiteral("camera"), QStringLiteral("list")});
    EXPECT_TRUE(listed.output.startsWith(QStringLiteral("porch\tporch\tnetwork camera\tMJPEG stream")))
        << listed.output.toStdString();

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::zkconfig_camera_cases
