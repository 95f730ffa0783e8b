// The pacing thread's screen pull on private Xvfb displays of 24 and 16 bits
// whose root window shows four colour blocks: frames reach the ring upright
// and scaled, at the camera's rate, and not while the display is reset.

#include "camera/CapThreadScreen.h"
#include "camera/CapThread.h"
#include "camera/FGCB.h"
#include "platform/clock/Clock.h"
#include "tests/peers/XvfbSession.h"
#include "tests/support/ScreenPull.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

// Last: Xlib defines macros (None, Status, Bool) other headers use as names.
#include <X11/Xlib.h>

namespace {

constexpr std::array<QRgb, 4> kBlocks {0xFF0000, 0x00FF00, 0x0000FF, 0x808080};

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// The root window's background as four blocks: red, green (top), blue, grey
// (bottom). The connection stays open while the picture is needed.
DisplayPtr PaintRoot(const QString& name)
{
    DisplayPtr d(XOpenDisplay(name.toLatin1().constData()));
    if (!d)
        return d;
    const int screen = DefaultScreen(d.get());
    const Window root = RootWindow(d.get(), screen);
    const int w = DisplayWidth(d.get(), screen);
    const int h = DisplayHeight(d.get(), screen);
    const Pixmap pixmap = XCreatePixmap(
        d.get(), root, unsigned(w), unsigned(h), unsigned(DefaultDepth(d.get(), screen)));
    const GC gc = XCreateGC(d.get(), pixmap, 0, nullptr);
    for (int i = 0; i < 4; ++i) {
        XColor colour {};
        colour.red = uint16_t(qRed(kBlocks[size_t(i)]) * 257);
        colour.green = uint16_t(qGreen(kBlocks[size_t(i)]) * 257);
        colour.blue = uint16_t(qBlue(kBlocks[size_t(i)]) * 257);
        XAllocColor(d.get(), DefaultColormap(d.get(), screen), &colour);
        XSetForeground(d.get(), gc, colour.pixel);
        XFillRectangle(d.get(), pixmap, gc, (i % 2) * w / 2, (i / 2) * h / 2, unsigned(w / 2),
            unsigned(h / 2));
    }
    XFreeGC(d.get(), gc);
    XSetWindowBackgroundPixmap(d.get(), root, pixmap);
    XClearWindow(d.get(), root);
    XFreePixmap(d.get(), pixmap);
    XSync(d.get(), False);
    return d;
}

bool Near(QRgb a, QRgb b, int tolerance)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance
        && std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

struct Depth {
    const char* size;
    int tolerance;
    ScreenGrab grab;
};

class CapThreadScreenTest : public ::testing::TestWithParam<Depth> {
protected:
    void SetUp() override
    {
        if (!zk::test::XvfbSession::Available())
            GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_TRUE(m_xvfb.Start(QString::fromLatin1(GetParam().size)))
            << m_xvfb.Error().toStdString();
        m_painter = PaintRoot(m_xvfb.Display());
        ASSERT_TRUE(m_painter);
    }

    zk::test::XvfbSession m_xvfb;
    DisplayPtr m_painter;
};

TEST_P(CapThreadScreenTest, TheRootArrivesUprightAndScaled)
{
    zk::TestClock clock;
    FGCB ring(&clock);
    ASSERT_TRUE(ring.Reset(640, 480, 2000000, 0));
    int noDisplay = 0;
    CapThreadScreen screen(m_xvfb.Display().toLatin1(), [&] { ++noDisplay; });
    EXPECT_EQ(screen.Capture(QSize(640, 480), ring), GetParam().grab);
    EXPECT_EQ(noDisplay, 0);
    FrameView view;
    ASSERT_TRUE(ring.ReadFrame(&view, false));
    ASSERT_EQ(view.width, 640);
    const std::array<QRgb, 4> seen = zk::test::Quarters(view.ToImage());
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_TRUE(Near(seen[i], kBlocks[i], GetParam().tolerance))
            << i << ": " << std::hex << seen[i];
}

TEST_P(CapThreadScreenTest, FramesComeAtTheCameraRateAndPauseWhileTheDisplayResets)
{
    for (const uint32_t fps : {5u, 15u}) {
        zk::TestClock clock;
        FGCB ring(&clock);
        const uint32_t interval = 10000000 / fps;
        ASSERT_TRUE(ring.Reset(640, 480, interval, 0));
        CapThreadScreen screen(m_xvfb.Display().toLatin1(), {});
        bool displayReset = false;
        CapThreadHooks hooks = zk::test::ScreenPullHooks(screen, ring, QSize(640, 480), interval);
        hooks.displayReset = [&displayReset] { return displayReset; };
        CapThreadLoop loop({}, PullMode::Screen, std::move(hooks), clock.NowMs());
        // Three seconds of rounds, each followed by its sleep (a round that
        // goes on at once still takes a millisecond), the ring read as the
        // camera thread would.
        const auto run = [&](uint64_t ms) {
            FrameView view;
            for (const uint64_t end = clock.NowMs() + ms; clock.NowMs() < end;) {
                const std::optional<uint32_t> sleep = loop.Round(clock.NowMs());
                ASSERT_TRUE(sleep);
                clock.Advance(std::max<uint32_t>(*sleep, 1));
                while (ring.ReadFrame(&view, false)) { }
            }
        };
        run(3000);
        const double expected = 3.0 * fps;
        EXPECT_NEAR(double(ring.WriteCount()), expected, expected * 0.1) << fps << " fps";

        // While the display resets, frames are counted as pulled, none taken.
        const int64_t before = ring.WriteCount();
        const int64_t pulled = loop.FramesPulled();
        displayReset = true;
        run(1000);
        EXPECT_EQ(ring.WriteCount(), before);
        EXPECT_GE(loop.FramesPulled(), pulled + int64_t(fps) - 1);
        displayReset = false;
        run(1000);
        EXPECT_GT(ring.WriteCount(), before);
        loop.End();
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, CapThreadScreenTest,
    ::testing::Values(Depth {"1024x768x24", 4, ScreenGrab::Direct},
        Depth {"1024x768x16", 8, ScreenGrab::Converted}),
    [](const auto& info) { return info.param.grab == ScreenGrab::Direct ? "Bits24" : "Bits16"; });

TEST(CapThreadScreenNoDisplay, NothingIsCapturedAndThatIsToldOnce)
{
    zk::TestClock clock;
    FGCB ring(&clock);
    ASSERT_TRUE(ring.Reset(320, 240, 2000000, 0));
    int told = 0;
    CapThreadScreen screen(QByteArray(":4711"), [&] { ++told; });
    EXPECT_EQ(screen.Capture(QSize(320, 240), ring), ScreenGrab::Nothing);
    EXPECT_EQ(screen.Capture(QSize(320, 240), ring), ScreenGrab::Nothing);
    EXPECT_EQ(told, 1);
    EXPECT_EQ(ring.WriteCount(), 0);
}

} // namespace
