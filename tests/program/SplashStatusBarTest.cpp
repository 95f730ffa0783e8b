// The real program on an X desktop (Xvfb and openbox): its splash window
// above the maximised main window until shortly after start-up, and the
// status bar's lamps lit by a triggered camera. Screenshots land in the
// build's test-output folder.
#include "app/RegistryHelpers.h"
#include "tests/peers/XvfbSession.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QImage>

namespace zk::test::splash_status_bar_cases {
namespace {

// The splash picture (bitmap 171, 400 x 250): a green camera body with a
// light lens in its middle.
constexpr QSize kSplashSize(400, 250);
constexpr QPoint kSplashBody(150, 70);
constexpr QRgb kSplashBodyColour = qRgb(0x30, 0xA0, 0x30);
constexpr QPoint kSplashLens(200, 100);
constexpr QRgb kSplashLensColour = qRgb(0xDD, 0xE6, 0xEE);
// Lamp 6 (motion) of bitmap 163.
constexpr QRgb kMotionLampColour = qRgb(0xF0, 0x60, 0xC0);

bool Near(QRgb a, QRgb b, int tolerance = 24)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance
        && std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

class SplashStatusBarIntegration : public ProgramFixture {
protected:
    static void SetMetric(const char* name, DWORD value)
    {
        ASSERT_TRUE(SetRegDword(
            kRegistryRoot, QStringLiteral("WindowMetrics"), QLatin1String(name), value));
    }
    // The program's visible window of the splash picture's size, if one shows.
    QByteArray FindSplash() const
    {
        const auto list = m_x.Xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                       QStringLiteral("--class"), QStringLiteral("ZorvKelm")});
        if (!list)
            return {};
        for (const QByteArray& window : list->split('\n')) {
            if (!window.isEmpty() && m_x.WindowGeometry(window).size() == kSplashSize)
                return window;
        }
        return {};
    }
    QByteArray WindowState(const QByteArray& window) const
    {
        return m_x
            .Run(QStringLiteral("xprop"),
                 {QStringLiteral("-id"), QString::fromLatin1(window), QStringLiteral("_NET_WM_STATE")})
            .value_or(QByteArray());
    }

    XvfbSession m_x;
};

TEST_F(SplashStatusBarIntegration, SplashStaysAboveTheMaximisedFrameUntilItsTimer)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    ASSERT_TRUE(m_x.Start()) << m_x.Error().toStdString();
    SetMetric("Maximized", 1);
    Start(QStringList {QStringLiteral("DISPLAY=") + m_x.Display()} + X11SanitizerEnvironment());

    QByteArray splash;
    ASSERT_TRUE(WaitUntil([&] { return !(splash = FindSplash()).isEmpty(); }, 30000, 50))
        << LogText().right(1500).toStdString();
    // Centred on the screen (1280 x 1024, no panels), kept above others.
    const QRect at = m_x.WindowGeometry(splash);
    EXPECT_EQ(at.topLeft(), QPoint((1280 - 400) / 2, (1024 - 250) / 2));
    EXPECT_TRUE(WindowState(splash).contains("_NET_WM_STATE_ABOVE")) << WindowState(splash).data();

    // The frame comes up maximised underneath; while the splash lasts its
    // picture is what the screen shows in the middle.
    const QByteArray frame = FindWindow(m_x, QStringLiteral("^Zorv Kelm$"), 60000);
    ASSERT_FALSE(frame.isEmpty());
    const QImage screen = GrabScreen(m_x);
    const bool splashStill = !FindSplash().isEmpty();
    Screenshot(m_x, QStringLiteral("splash-over-frame"));
    if (splashStill && !screen.isNull()) {
        EXPECT_TRUE(Near(screen.pixel(at.topLeft() + kSplashBody), kSplashBodyColour));
        EXPECT_TRUE(Near(screen.pixel(at.topLeft() + kSplashLens), kSplashLensColour));
    }
    // Gone once its 2 s have run after start-up, the frame still there and
    // covering the screen.
    EXPECT_TRUE(WaitUntil([&] { return FindSplash().isEmpty(); }, 30000, 100));
    EXPECT_FALSE(m_x.FindWindow(QStringLiteral("^Zorv Kelm$")).isEmpty());
    EXPECT_EQ(ClientArea(m_x, frame).size(), QSize(1280, 1024));
    Screenshot(m_x, QStringLiteral("splash-gone"));

    const ProgramResult end = Terminate(60000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

TEST_F(SplashStatusBarIntegration, TriggeredCameraLightsTheMotionLamp)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    ASSERT_TRUE(m_x.Start()) << m_x.Error().toStdString();
    ASSERT_TRUE(AddMotionCamera(QStringLiteral("box"), 10, 0));
    SetMetric("Maximized", 1);
    const QByteArray frame = StartOnDesktop(m_x);
    ASSERT_FALSE(frame.isEmpty());

    // The bar lies 10 in from the frame's sides, 30 above its bottom, 22
    // high; its lamp strip fills its right 198 columns one row down.
    QPoint lamp;
    const auto lampLit = [&] {
        const QRect client = ClientArea(m_x, frame);
        const int barLeft = client.left() + 10, barTop = client.bottom() + 1 - 30;
        const int stripLeft = barLeft + client.width() - 20 - 198;
        lamp = QPoint(stripLeft + 6 * 22 + 11, barTop + 1 + 10);
        const QImage screen = GrabScreen(m_x);
        return !screen.isNull() && screen.rect().contains(lamp)
            && Near(screen.pixel(lamp), kMotionLampColour);
    };
    const bool lit = WaitUntil(lampLit, 60000, 250);
    Screenshot(m_x, QStringLiteral("status-bar-lamps"));
    EXPECT_TRUE(lit) << "lamp 6 at " << lamp.x() << ", " << lamp.y() << "\n"
                     << LogText().right(1500).toStdString();

    const ProgramResult end = Terminate(60000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::splash_status_bar_cases
