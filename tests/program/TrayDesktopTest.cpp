// The real program on an X desktop (Xvfb, openbox and trayer, an XEmbed
// tray) with a private bus holding the screen-saver fake: its tray icon docks
// and answers real clicks, and the screen saver is held off while its own
// windows are active. Screenshots land in the build's test-output folder.
#include "app/RegistryHelpers.h"
#include "tests/peers/PrivateBus.h"
#include "tests/peers/XvfbSession.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QElapsedTimer>
#include <QImage>
#include <QStandardPaths>

namespace zk::test::tray_desktop_cases {
namespace {

// The tray icon's body colours: normal and alert.
constexpr QRgb kNormalIcon = qRgb(0x30, 0xA0, 0x30);
constexpr QRgb kAlertIcon = qRgb(0xE0, 0x30, 0x30);

class TrayDesktopIntegration : public ProgramFixture {
protected:
    ~TrayDesktopIntegration() override
    {
        for (QProcess* process : {&m_trayer, &m_other}) {
            process->kill();
            process->waitForFinished(3000);
        }
    }
    static void SetOption(const char* name, DWORD value)
    {
        ASSERT_TRUE(
            SetRegDword(kRegistryRoot, QStringLiteral("Options"), QLatin1String(name), value));
    }
    void StartOnDisplay(QProcess& process, const QString& program, const QStringList& args)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), m_x.Display());
        process.setProcessEnvironment(env);
        process.start(program, args);
        ASSERT_TRUE(process.waitForStarted(10000));
    }
    // The tray strip (120 x 40 in the bottom right corner of the 1280 x 1024
    // screen) with a margin.
    static constexpr QRect kTrayArea {1150, 974, 130, 50};
    QImage GrabTray() const
    {
        return m_x.Grab(kTrayArea);
    }
    // The middle of the icon's pixels of `colour` on the screen, if it shows.
    std::optional<QPoint> IconInTray(QRgb colour = kNormalIcon) const
    {
        return IconIn(GrabTray(), colour);
    }
    static std::optional<QPoint> IconIn(const QImage& tray, QRgb colour)
    {
        const QRect area = tray.rect();
        const QImage& screen = tray;
        QPoint sum;
        int count = 0;
        for (int y = area.top(); y <= area.bottom() && y < screen.height(); ++y) {
            for (int x = area.left(); x <= area.right() && x < screen.width(); ++x) {
                const QRgb p = screen.pixel(x, y);
                if (std::abs(qRed(p) - qRed(colour)) < 30
                    && std::abs(qGreen(p) - qGreen(colour)) < 30
                    && std::abs(qBlue(p) - qBlue(colour)) < 30) {
                    sum += QPoint(x, y);
                    ++count;
                }
            }
        }
        if (count < 20)
            return std::nullopt;
        return kTrayArea.topLeft() + sum / count;
    }
    // Xvfb with openbox, trayer docked in the bottom right corner (120 x 40)
    // and the private bus.
    void StartDesktop()
    {
        ASSERT_TRUE(m_x.Start()) << m_x.Error().toStdString();
        ASSERT_TRUE(m_bus.Start());
        StartOnDisplay(m_trayer, QStringLiteral("trayer"),
            {QStringLiteral("--edge"), QStringLiteral("bottom"), QStringLiteral("--align"),
                QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                QStringLiteral("--width"), QStringLiteral("120"), QStringLiteral("--heighttype"),
                QStringLiteral("pixel"), QStringLiteral("--height"), QStringLiteral("40"),
                QStringLiteral("--SetDockType"), QStringLiteral("true")});
        ASSERT_TRUE(WaitUntil(
            [&] {
                return m_x
                    .Xdotool({QStringLiteral("search"), QStringLiteral("--class"),
                        QStringLiteral("trayer")})
                    .has_value();
            },
            15000));
    }
    // The program with its tray icon, in a window that leaves the tray in
    // sight.
    void StartProgram(bool tray = true)
    {
        for (const auto& [name, value] :
            {std::pair {"Left", 0}, {"Top", 0}, {"Width", 900}, {"Height", 700}})
            SetRegDword(
                kRegistryRoot, QStringLiteral("WindowMetrics"), QLatin1String(name), DWORD(value));
        SetOption("systray", tray ? 1 : 0);
        SetOption("gogreen", 0);
        Start(m_bus.Environment() + QStringList {QStringLiteral("DISPLAY=") + m_x.Display()}
            + X11SanitizerEnvironment());
    }
    static bool Skip()
    {
        return !XvfbSession::Available()
            || QStandardPaths::findExecutable(QStringLiteral("trayer")).isEmpty();
    }
    // The options sheet on its Startup page, from the main window's Options
    // button (50 x 56 at 62, 20 of its inside).
    QByteArray OpenStartupPage(const QByteArray& frame)
    {
        const QRect inside = ClientArea(m_x, frame);
        Click(inside.topLeft() + QPoint(87, 48), 1);
        const QByteArray sheet = FindWindow(m_x, QStringLiteral("^Zorv Kelm Options$"), 20000);
        if (sheet.isEmpty())
            return sheet;
        QThread::msleep(1000);
        SendKeys(m_x, sheet, QStringList(3, QStringLiteral("ctrl+Tab")));
        QThread::msleep(500);
        return sheet;
    }
    // A click on the icon that follows the last one within the double-click
    // time would reach the program as a double click, not as a button down:
    // each click waits out that time (Qt's 400 ms, with a margin) first.
    void Click(QPoint at, int button)
    {
        if (m_lastClick.isValid()) {
            const qint64 left = 700 - m_lastClick.elapsed();
            if (left > 0)
                QThread::msleep(static_cast<unsigned long>(left));
        }
        m_x.Xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
            QStringLiteral("click"), QString::number(button)});
        m_lastClick.start();
    }
    bool FrameVisible() { return !m_x.FindWindow(QStringLiteral("^Zorv Kelm$")).isEmpty(); }
    int Count(const char* call) const { return m_bus.Count(QLatin1String(call)); }

    XvfbSession m_x;
    PrivateBus m_bus;
    QProcess m_trayer;
    QProcess m_other;
    QElapsedTimer m_lastClick;
};

TEST_F(TrayDesktopIntegration, IconDocksClicksAndScreenSaverRefusal)
{
    if (Skip())
        GTEST_SKIP() << "needs Xvfb, openbox, xdotool and trayer";
    StartDesktop();
    SetOption("noscreensave", 1);
    StartProgram();
    const QByteArray frame = FindWindow(m_x, QStringLiteral("^Zorv Kelm$"), 30000);
    ASSERT_FALSE(frame.isEmpty());
    // The icon docks in the tray.
    std::optional<QPoint> icon;
    const bool docked = WaitUntil([&] { return (icon = IconInTray()).has_value(); }, 30000, 500);
    Screenshot(m_x, QStringLiteral("tray-docked"));
    ASSERT_TRUE(docked) << LogText().right(1500).toStdString();

    // The frame active: the screen saver is held off; another window
    // active: let go; the status window active: held again.
    m_x.Xdotool({QStringLiteral("windowactivate"), QString::fromLatin1(frame)});
    EXPECT_TRUE(WaitUntil([&] { return Count("ScreenSaver.Inhibit") == 1; }, 15000))
        << m_bus.Dump().toStdString();
    StartOnDisplay(m_other, QStringLiteral("xmessage"), {QStringLiteral("other window")});
    const QByteArray other = FindWindow(m_x, QStringLiteral("^xmessage$"), 15000);
    ASSERT_FALSE(other.isEmpty());
    m_x.Xdotool({QStringLiteral("windowactivate"), QString::fromLatin1(other)});
    EXPECT_TRUE(WaitUntil([&] { return Count("ScreenSaver.UnInhibit") == 1; }, 15000))
        << m_bus.Dump().toStdString();

    // Click 3: the tray menu; its fourth item opens the status window.
    Click(*icon, 3);
    QThread::msleep(800);
    Screenshot(m_x, QStringLiteral("tray-menu"));
    for (int i = 0; i < 4; ++i)
        m_x.Xdotool({QStringLiteral("key"), QStringLiteral("Down")});
    m_x.Xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    const QByteArray stats = FindWindow(m_x, QStringLiteral("^Zorv Kelm Stats$"), 15000);
    EXPECT_FALSE(stats.isEmpty());
    if (!stats.isEmpty()) {
        m_x.Xdotool({QStringLiteral("windowactivate"), QString::fromLatin1(stats)});
        EXPECT_TRUE(WaitUntil([&] { return Count("ScreenSaver.Inhibit") == 2; }, 15000))
            << m_bus.Dump().toStdString();
        m_x.Xdotool({QStringLiteral("windowactivate"), QString::fromLatin1(frame)});
        QThread::msleep(500);
        EXPECT_EQ(Count("ScreenSaver.UnInhibit"), 1);
    }

    // Click 1 hides the frame into the tray, click 1 again brings it back.
    Click(*icon, 1);
    EXPECT_TRUE(WaitUntil([&] { return !FrameVisible(); }, 15000));
    Screenshot(m_x, QStringLiteral("tray-hidden"));
    Click(*icon, 1);
    EXPECT_TRUE(WaitUntil([&] { return FrameVisible(); }, 15000));
    Screenshot(m_x, QStringLiteral("tray-restored"));

    const ProgramResult end = Terminate(60000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

// The Startup page's tray check acts at OK, without a restart: ticked, the
// icon docks; unticked, it goes.
TEST_F(TrayDesktopIntegration, StartupPageTrayCheckActsAtOk)
{
    if (Skip())
        GTEST_SKIP() << "needs Xvfb, openbox, xdotool and trayer";
    StartDesktop();
    StartProgram(false);
    const QByteArray frame = FindWindow(m_x, QStringLiteral("^Zorv Kelm$"), 30000);
    ASSERT_FALSE(frame.isEmpty());
    QThread::msleep(2000);
    ASSERT_FALSE(IconInTray().has_value());

    for (const bool ticked : {true, false}) {
        const QByteArray sheet = OpenStartupPage(frame);
        ASSERT_FALSE(sheet.isEmpty()) << LogText().right(1500).toStdString();
        Screenshot(m_x, ticked ? QStringLiteral("startup-tray-on") : QStringLiteral("startup-tray-off"));
        SendKeys(m_x, sheet, {QStringLiteral("alt+u")});
        QThread::msleep(300);
        SendKeys(m_x, sheet, {QStringLiteral("Return")});
        EXPECT_TRUE(WaitUntil([&] { return IconInTray().has_value() == ticked; }, 15000, 250))
            << "ticked " << ticked;
        EXPECT_EQ(GetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("systray"), 9),
            ticked ? 1u : 0u);
    }
    const ProgramResult end = Terminate(60000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

TEST_F(TrayDesktopIntegration, IconBlinksWhileACameraIsTriggered)
{
    if (Skip())
        GTEST_SKIP() << "needs Xvfb, openbox, xdotool and trayer";
    StartDesktop();
    // A camera whose box moves from the first picture, detected as motion.
    MjpegCameraOptions options;
    options.size = QSize(320, 240);
    options.pattern = QStringLiteral("moving");
    options.extra = {QStringLiteral("--move-at"), QStringLiteral("0")};
    PeerProcess* camera = StartMjpegCamera(options);
    ASSERT_TRUE(camera);
    AddNetworkCamera(QStringLiteral("box"), camera->port(), 10);
    SetRegDword(
        kRegistryRoot, QStringLiteral("Cameras\\box\\Motion"), QStringLiteral("enabled"), 1);
    SetRegDword(
        kRegistryRoot, QStringLiteral("Cameras\\box\\Motion"), QStringLiteral("sense"), 7000);
    StartProgram();
    ASSERT_FALSE(FindWindow(m_x, QStringLiteral("^Zorv Kelm$"), 30000).isEmpty());

    // Looked at every quarter second: the alert icon and the normal one
    // take turns.
    ASSERT_TRUE(WaitUntil([&] { return IconInTray(kAlertIcon).has_value(); }, 60000, 250));
    Screenshot(m_x, QStringLiteral("tray-alert"));
    QString seen;
    QElapsedTimer watched;
    watched.start();
    while (watched.elapsed() < 6000) {
        const QImage tray = GrabTray();
        const char shown = IconIn(tray, kAlertIcon) ? 'a' : IconIn(tray, kNormalIcon) ? 'n' : '-';
        if (seen.isEmpty() || seen.back() != QLatin1Char(shown))
            seen += QLatin1Char(shown);
        QThread::msleep(250);
    }
    EXPECT_GE(seen.count(u'a'), 2) << seen.toStdString();
    EXPECT_GE(seen.count(u'n'), 2) << seen.toStdString();

    const ProgramResult end = Terminate(60000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::tray_desktop_cases
