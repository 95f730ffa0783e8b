// The real program on a desktop (Xvfb with a window manager) after a
// headless start in the same data root, as a user who first ran it on a
// server and then from a desktop session does.
#include "app/RegistryHelpers.h"
#include "tests/peers/XvfbSession.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

namespace zk::test::desktop_cases {
namespace {

const QString kName = QStringLiteral("cam");
const QString kKey = QStringLiteral("Cameras\\cam");

class ProgramDesktopIntegration : public ProgramFixture { };

TEST_F(ProgramDesktopIntegration, HeadlessStartThenDesktopStartShowsTheCameraPicture)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    MjpegCameraOptions options;
    options.pattern = QStringLiteral("red-over-blue");
    PeerProcess* camera = StartMjpegCamera(options);
    ASSERT_TRUE(camera);
    AddNetworkCamera(kName, camera->port(), 10);

    // Headless: the camera comes up at its stream's size.
    Start();
    ASSERT_TRUE(WaitUntil(
        [this] { return Fetch(QStringLiteral("/image/cam.jpg"), 12).status == 200; }, 40000));
    ProgramResult end = Terminate();
    ASSERT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    EXPECT_NE(
        GetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("service"), 0), 1u);

    // The stored size back at the default, so the desktop start restarts the
    // camera at the stream's size too.
    SetRegDword(kRegistryRoot, kKey, QStringLiteral("xres"), 640);
    SetRegDword(kRegistryRoot, kKey, QStringLiteral("yres"), 480);

    XvfbSession x;
    ASSERT_TRUE(x.Start()) << x.Error().toStdString();
    Start(QStringList {QStringLiteral("DISPLAY=") + x.Display()} + X11SanitizerEnvironment());
    EXPECT_TRUE(WaitUntil(
        [&] {
            return x
                .Xdotool({QStringLiteral("search"), QStringLiteral("--name"),
                    QStringLiteral("Zorv Kelm")})
                .has_value();
        },
        30000))
        << "no main window";

    // The camera window shows the stream: red above blue, not the eight
    // bars of a camera without video.
    EXPECT_TRUE(ScreenShowsRedOverBlue(x, 0.05, 40000));
    EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, QStringLiteral("xres"), 0), 1280u);

    end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::desktop_cases
