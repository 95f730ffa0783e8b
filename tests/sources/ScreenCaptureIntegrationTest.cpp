// The X11 screen source on a private Xvfb display: a window of four colour
// blocks at the screen's corner reaches the frame ring upright and in place.

#include "sources/CaptureGraph.h"
#include "tests/peers/XvfbSession.h"
#include "tests/support/WaitUntil.h"

#include "camera/FGCB.h"
#include "platform/clock/Clock.h"
#include "platform/media/ScreenCaptureDevice.h"

#include <gtest/gtest.h>

// Last: Xlib defines macros (None, Status, Bool) other headers use as names.
#include <X11/Xlib.h>

using namespace zk;

namespace {

// Closing the connection also removes the windows made through it, so the blocks stay on screen
// only while the returned pointer lives.
struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// A borderless window at 0,0 of 640x480 in four blocks: red, green (top),
// blue, white (bottom), each block a child window with its own background.
std::unique_ptr<Display, DisplayCloser> ShowBlocks(const QString& display)
{
    // Stays empty when the display cannot be opened, which the test checks before going on.
    std::unique_ptr<Display, DisplayCloser> d(XOpenDisplay(display.toLatin1().constData()));
    if (!d)
        return d;
    const int screen = DefaultScreen(d.get());
    XSetWindowAttributes attrs {};
    // Keeps a window manager from moving or framing the window, so the blocks lie exactly at the
    // corner.
    attrs.override_redirect = True;
    attrs.background_pixel = 0;
    const Window top = XCreateWindow(d.get(), RootWindow(d.get(), screen), 0, 0, 640, 480, 0,
        CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    const unsigned long colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    // Column is i % 2 and row i / 2: the third colour, i = 2, lands at 0,240, the lower left.
    for (int i = 0; i < 4; ++i) {
        const Window block = XCreateSimpleWindow(
            d.get(), top, (i % 2) * 320, (i / 2) * 240, 320, 240, 0, 0, colours[i]);
        // A child stays unseen until its parent is mapped, so mapping the parent last shows all
        // four together.
        XMapWindow(d.get(), block);
    }
    XMapRaised(d.get(), top);
    // Waits until the server has handled every request; otherwise the capture could start before
    // the window exists.
    XSync(d.get(), False);
    return d;
}

// Samples the middle of each quarter, in the order of the colours above. For 320x240 these are
// 80,60, then 240,60, 80,180 and 240,180, far from the edges where averaging mixes neighbours. The
// mask removes alpha.
std::vector<uint32_t> Blocks(const QImage& image)
{
    std::vector<uint32_t> colours;
    for (const QPoint p : {QPoint(1, 1), QPoint(3, 1), QPoint(1, 3), QPoint(3, 3)}) {
        const QRgb c = image.pixel(p.x() * image.width() / 4, p.y() * image.height() / 4);
        colours.push_back(uint32_t(c) & 0xFFFFFF);
    }
    return colours;
}

// The grab callback holds a reference to the ring, so the ring must outlive the graph; both tests
// declare it first.
CaptureGraphServices Services(std::shared_ptr<ICaptureDeviceProvider> provider, FGCB& ring)
{
    CaptureGraphServices s;
    // Answers the size settings with 320 and 240 and leaves any other setting at its fallback.
    s.readDword = [](const QString& name, uint32_t fallback) {
        if (name == QLatin1String("xres"))
            return 320u;
        if (name == QLatin1String("yres"))
            return 240u;
        return fallback;
    };
    s.grab = [&ring](uint8_t* buffer, long length) { ring.BufferCB(-1, buffer, length); };
    s.providers = {std::move(provider)};
    return s;
}

} // namespace

TEST(ScreenCaptureIntegration, BlocksArriveUprightAndInPlace)
{
    if (!zk::test::XvfbSession::Available())
        GTEST_SKIP() << "Xvfb is not installed";
    zk::test::XvfbSession xvfb;
    ASSERT_TRUE(xvfb.Start(QStringLiteral("1024x768"))) << xvfb.Error().toStdString();
    // Held to the end of the test, as dropping it would take the window away during capture.
    const auto window = ShowBlocks(xvfb.Display());
    ASSERT_TRUE(window);

    TestClock clock;
    FGCB ring(&clock);
    auto provider = std::make_shared<ScreenCaptureProvider>(
        xvfb.Display().toLatin1(), ScreenCaptureSettings {640, 480, 10});
    CCaptureGraph graph(Services(provider, ring));
    CCaptureGraph::Camera camera;
    camera.deviceName = QStringLiteral("UScreenCapture");
    QSize size;
    ASSERT_EQ(graph.BuildCaptureGraph(camera, false, size), S_OK);
    // 320x240 asked: the device delivers twice the size, the ring averages.
    CaptureFormat format;
    ASSERT_TRUE(graph.Device()->GetFormat(format));
    EXPECT_EQ(format.width, 640);
    EXPECT_EQ(format.height, 480);
    EXPECT_EQ(size, QSize(320, 240));
    // 1000000 units of 100 ns match the 10 pictures a second asked of the provider.
    ASSERT_TRUE(ring.Reset(320, 240, 1000000, 0));
    ASSERT_TRUE(zk::test::WaitUntil([&] { return ring.WriteCount() >= 1; }, 10000));
    FrameView view;
    ASSERT_TRUE(ring.ReadFrame(&view, false));
    EXPECT_EQ(view.width, 320);
    // An upside-down picture would give blue, white, red, green; swapped red and blue would show
    // in the first and third.
    EXPECT_EQ(
        Blocks(view.ToImage()), (std::vector<uint32_t> {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF}));
    EXPECT_EQ(graph.StopCaptureGraph(), S_OK);
}

TEST(ScreenCaptureIntegration, WithoutDisplayTheScreenIsNotListed)
{
    TestClock clock;
    FGCB ring(&clock);
    auto provider = std::make_shared<ScreenCaptureProvider>(
        QByteArray(":4711"), ScreenCaptureSettings {640, 480, 10});
    EXPECT_TRUE(provider->Enumerate().empty());
    CCaptureGraph graph(Services(provider, ring));
    CCaptureGraph::Camera camera;
    camera.deviceName = QStringLiteral("UScreenCapture");
    QSize size;
    // With nothing listed the build must fail with exactly this code, not merely fail.
    EXPECT_EQ(graph.BuildCaptureGraph(camera, false, size), HRESULT(0x8000048F));
}
