// The real program on a desktop (Xvfb with a window manager) with the X
// screen as one of its cameras ("UScreenCapture", a camera of type 0 as the
// Video page stores it): a window of four colour blocks covering the screen
// becomes the camera's picture, served as its JPEG by the web server, and
// leaves it again when the window closes. The camera's picture comes either
// from the screen source pushing frames or, with "screencap" set, from the
// camera's pacing thread pulling them.
#include "app/RegistryHelpers.h"
#include "tests/peers/XvfbSession.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/ScreenPull.h"
#include "tests/support/WaitUntil.h"

#include <QImage>
#include <QScopeGuard>
#include <QThread>

#include <array>

// Last: Xlib defines macros (None, Status, Bool) other headers use as names.
#include <X11/Xlib.h>

namespace zk::test::screen_capture_cases {
namespace {

constexpr std::array<QRgb, 4> kBlocks {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// A borderless window over the whole screen in four blocks: red, green
// (top), blue, white (bottom), each a child window with its background.
class BlocksWindow {
public:
    explicit BlocksWindow(const QString& display)
        : m_display(XOpenDisplay(display.toLatin1().constData()))
    {
        if (!m_display)
            return;
        Display* d = m_display.get();
        const int screen = DefaultScreen(d);
        const int width = DisplayWidth(d, screen);
        const int height = DisplayHeight(d, screen);
        XSetWindowAttributes attrs {};
        attrs.override_redirect = True;
        attrs.background_pixel = 0;
        m_window = XCreateWindow(d, RootWindow(d, screen), 0, 0, unsigned(width), unsigned(height),
            0, CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel,
            &attrs);
        for (int i = 0; i < 4; ++i) {
            const Window block
                = XCreateSimpleWindow(d, m_window, (i % 2) * width / 2, (i / 2) * height / 2,
                    unsigned(width / 2), unsigned(height / 2), 0, 0, kBlocks[size_t(i)]);
            XMapWindow(d, block);
        }
        XMapRaised(d, m_window);
        XSync(d, False);
    }
    bool Shown() const { return m_display && m_window; }
    void Hide()
    {
        if (!Shown())
            return;
        XUnmapWindow(m_display.get(), m_window);
        XSync(m_display.get(), False);
    }
    // Above every other window again.
    void Raise()
    {
        if (!Shown())
            return;
        XRaiseWindow(m_display.get(), m_window);
        XSync(m_display.get(), False);
    }

private:
    std::unique_ptr<Display, DisplayCloser> m_display;
    Window m_window = 0;
};

bool Near(QRgb a, QRgb b)
{
    return std::abs(qRed(a) - qRed(b)) < 40 && std::abs(qGreen(a) - qGreen(b)) < 40
        && std::abs(qBlue(a) - qBlue(b)) < 40;
}

class ProgramScreenCaptureIntegration : public ProgramFixture {
protected:
    // A screen camera of 640 x 480 at ten frames a second, pulled by its
    // pacing thread when `pulled`.
    void AddScreenCamera(bool pulled)
    {
        const QString key = QStringLiteral("Cameras\\screen");
        SetRegDword(kRegistryRoot, key, QStringLiteral("type"), 0);
        SetRegString(kRegistryRoot, key, QStringLiteral("screen"), QStringLiteral("shortname"));
        SetRegDword(kRegistryRoot, key, QStringLiteral("interval"), 1000000); // 10 a second
        SetRegDword(kRegistryRoot, key, QStringLiteral("xres"), 640);
        SetRegDword(kRegistryRoot, key, QStringLiteral("yres"), 480);
        if (pulled)
            SetRegDword(kRegistryRoot, key, QStringLiteral("screencap"), 1);
        SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);
    }

    // The program on a desktop shows the blocks window as the camera's
    // picture, and the picture follows the screen when the window goes.
    void ExpectThePictureFollowsTheScreen(const QString& shots);
};

void ProgramScreenCaptureIntegration::ExpectThePictureFollowsTheScreen(const QString& shots)
{
    XvfbSession x;
    ASSERT_TRUE(x.Start()) << x.Error().toStdString();
    // The program goes before the display does.
    const auto stop = qScopeGuard([&] {
        if (m_program) {
            m_program->kill();
            m_program->waitForFinished(5000);
        }
    });
    const QByteArray frame = StartOnDesktop(x);
    ASSERT_FALSE(frame.isEmpty()) << "no main window";
    BlocksWindow blocks(x.Display());
    ASSERT_TRUE(blocks.Shown());

    QImage picture;
    std::array<QRgb, 4> seen {};
    const bool shown = WaitUntil(
        [&] {
            blocks.Raise();
            const HttpAnswer answer = Fetch(QStringLiteral("/image/screen.jpg"), 10);
            if (answer.status != 200 || !picture.loadFromData(answer.body, "JPG"))
                return false;
            seen = Quarters(picture);
            for (size_t i = 0; i < seen.size(); ++i) {
                if (!Near(seen[i], kBlocks[i]))
                    return false;
            }
            return true;
        },
        60000, 500);
    Screenshot(x, shots);
    EXPECT_TRUE(shown) << std::hex << seen[0] << " " << seen[1] << " " << seen[2] << " " << seen[3]
                       << " in a " << std::dec << picture.width() << "x" << picture.height()
                       << " picture";
    // The picture follows the screen: without the window, the blocks go.
    blocks.Hide();
    EXPECT_TRUE(WaitUntil(
        [&] {
            const HttpAnswer answer = Fetch(QStringLiteral("/image/screen.jpg"), 10);
            if (answer.status != 200 || !picture.loadFromData(answer.body, "JPG"))
                return false;
            seen = Quarters(picture);
            return !Near(seen[0], kBlocks[0]) && !Near(seen[1], kBlocks[1])
                && !Near(seen[2], kBlocks[2]);
        },
        30000, 500))
        << std::hex << seen[0] << " " << seen[1] << " " << seen[2];
    Screenshot(x, shots + QStringLiteral("-hidden"));

    // The capture thread stops with the camera; the sanitized program may
    // take a while to close on a loaded machine.
    const ProgramResult end = Terminate(30000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

TEST_F(ProgramScreenCaptureIntegration, TheScreenCameraShowsTheWindowOnTheScreen)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    AddScreenCamera(false);
    ExpectThePictureFollowsTheScreen(QStringLiteral("screen-capture-program"));
}

TEST_F(ProgramScreenCaptureIntegration, ThePacingThreadPullsTheScreenIntoTheCamera)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    AddScreenCamera(true);
    ExpectThePictureFollowsTheScreen(QStringLiteral("screen-capture-pulled"));
}

// The screen source runs as a capture device: the camera menu's hardware
// pages offer its format page, and choosing it shows the device's property
// frame (titled with the device's name) over the camera; the camera serves
// its picture again after the frame closes.
TEST_F(ProgramScreenCaptureIntegration, TheCameraMenuOpensTheScreenSourcesFormatPage)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    AddScreenCamera(false);
    XvfbSession x;
    ASSERT_TRUE(x.Start()) << x.Error().toStdString();
    const auto stop = qScopeGuard([&] {
        if (m_program) {
            m_program->kill();
            m_program->waitForFinished(5000);
        }
    });
    const QByteArray frame = StartOnDesktop(x);
    ASSERT_FALSE(frame.isEmpty()) << "no main window";
    const auto served
        = [&] { return Fetch(QStringLiteral("/image/screen.jpg"), 10).status == 200; };
    ASSERT_TRUE(WaitUntil(served, 60000, 500)) << "the camera did not start";

    // The only camera fills the layout: a right-click in the middle, then
    // the submenu's key and its first page.
    const QPoint at = x.WindowGeometry(frame).center();
    x.Xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
    QThread::msleep(200);
    x.Xdotool({QStringLiteral("click"), QStringLiteral("3")});
    QThread::msleep(600);
    x.Xdotool({QStringLiteral("key"), QStringLiteral("h")});
    QThread::msleep(400);
    Screenshot(x, QStringLiteral("screen-capture-pages-menu"));
    x.Xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    const QByteArray page = FindWindow(x, QStringLiteral("^UScreenCapture$"), 15000);
    Screenshot(x, QStringLiteral("screen-capture-format-page"));
    ASSERT_FALSE(page.isEmpty()) << "no format page";

    x.Xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
    EXPECT_TRUE(WaitUntil(
        [&] { return x.FindWindow(QStringLiteral("^UScreenCapture$")).isEmpty(); }, 10000, 200))
        << "the format page stayed";
    EXPECT_TRUE(WaitUntil(served, 30000, 500)) << "the camera did not start again";
    const ProgramResult end = Terminate(30000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::screen_capture_cases
