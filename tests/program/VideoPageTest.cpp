// The real program on a desktop (Xvfb with a window manager), driven with
// real input: a right-click on the empty layout opens the camera sheet, the
// user names the camera, opens the "Video" tab, picks "Screen capture" and
// confirms. The store holds the screen source at half the X screen's size
// with the new camera's date overlay, and the camera shows the screen.
#include "app/RegistryHelpers.h"
#include "camera/OverlayRecord.h"
#include "tests/peers/XvfbSession.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QThread>

namespace zk::test::video_page_cases {
namespace {

const QString kKey = QStringLiteral("Cameras\\Desk");

class ProgramVideoPageIntegration : public ProgramFixture { };

TEST_F(ProgramVideoPageIntegration, AScreenCaptureCameraAddedOnTheVideoPageShowsTheScreen)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    XvfbSession x;
    ASSERT_TRUE(x.Start(QStringLiteral("1280x1024"))) << x.Error().toStdString();
    const QByteArray frame = StartOnDesktop(x);
    ASSERT_FALSE(frame.isEmpty()) << "no main window";

    const QByteArray sheet
        = OpenNewCameraVideoPage(x, frame, QStringLiteral("Desk"), QStringLiteral("desk"));
    ASSERT_FALSE(sheet.isEmpty()) << "no camera sheet";
    // "Screen capture" on the Video page.
    SendKeys(x, sheet, {QStringLiteral("alt+s")});
    QThread::msleep(300);
    Screenshot(x, QStringLiteral("video-page-xvfb-1-screen"));
    SendKeys(x, sheet, {QStringLiteral("Return")});
    ASSERT_TRUE(
        WaitUntil([&] { return FindWindow(x, QStringLiteral("^Desk$"), 0).isEmpty(); }, 10000))
        << "the sheet stayed open";

    // The program copies the sheet's key to the camera's name once the sheet
    // has closed: the copy is complete when the overlay has arrived.
    const QString keyPath = AppKeyPath(kRegistryRoot) + QStringLiteral("\\") + kKey;
    ASSERT_TRUE(WaitUntil([&] { return !LoadOverlayItems(keyPath).empty(); }, 10000))
        << "no overlay stored";
    // Half the 1280 x 1024 screen, the first size the page offers.
    const struct {
        const char* value;
        DWORD expected;
    } dwords[] = {{"type", 0}, {"xres", 640}, {"yres", 512}, {"screencap", 0},
        {"interval", 2000000}, {"input_port", 0}};
    for (const auto& d : dwords)
        EXPECT_EQ(
            GetRegDword(kRegistryRoot, kKey, QString::fromLatin1(d.value), 0xDEAD), d.expected)
            << d.value;
    // The new camera's one overlay: the date and time at the bottom right.
    const OverlayList overlays = LoadOverlayItems(keyPath);
    ASSERT_EQ(overlays.size(), 1u);
    EXPECT_EQ(overlays[0]->m_text, QStringLiteral("%c"));
    EXPECT_EQ(overlays[0]->m_top, 930);

    // The camera captures the screen: its frame counter rises.
    ASSERT_TRUE(WaitUntil([&] { return FramesOfSlot(DataRoot(), 0) > 0; }, 40000))
        << "no frame from the screen";
    const uint32_t frames = FramesOfSlot(DataRoot(), 0);
    EXPECT_TRUE(WaitUntil([&] { return FramesOfSlot(DataRoot(), 0) > frames; }, 10000)) << frames;
    Screenshot(x, QStringLiteral("video-page-xvfb-2-running"));

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::video_page_cases
