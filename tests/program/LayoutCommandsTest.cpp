// The real program on a desktop (Xvfb with a window manager), driven with
// real input through the layout's context menu: "&Full screen video"
// maximises the frame and the camera spans it, Escape brings the earlier
// geometry back, and the "1:4" item stores the layout's factor. Started
// in full screen with the auto-cycle, it shows the cameras in turn.
#include "app/RegistryHelpers.h"
#include "tests/peers/XvfbSession.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QJsonObject>
#include <QThread>

#include <set>

namespace zk::test::layout_commands_cases {
namespace {

const QString kLayout = QStringLiteral("layout");

class ProgramLayoutCommandsIntegration : public ProgramFixture {
protected:
    QImage Screen(XvfbSession& x)
    {
        return x.Grab();
    }
    // Whether the camera's red-over-blue picture reaches both sides of
    // `area` (a few pixels in) a quarter from its top and its bottom: the
    // picture keeps its aspect, so the screen's other sides may be bars.
    bool PictureAtCorners(XvfbSession& x, const QRect& area)
    {
        const QImage screen = Screen(x);
        if (screen.isNull())
            return false;
        const QRect in = area.adjusted(6, area.height() / 4, -6, -area.height() / 4);
        const auto red = [&](QPoint p) {
            const QRgb c = screen.pixel(p);
            return qRed(c) > 200 && qGreen(c) < 60 && qBlue(c) < 60;
        };
        const auto blue = [&](QPoint p) {
            const QRgb c = screen.pixel(p);
            return qBlue(c) > 200 && qRed(c) < 60 && qGreen(c) < 60;
        };
        return red(in.topLeft()) && red(in.topRight()) && blue(in.bottomLeft())
            && blue(in.bottomRight());
    }
    // A right-click in the layout's header strip, then the menu's keys. The
    // layout sits 10 pixels in, below the caption (25) and the tool row
    // (58); its header is its first 24 rows.
    void HeaderMenu(
        XvfbSession& x, const QRect& frame, const QStringList& keys, const QString& shot)
    {
        const QPoint at = frame.topLeft() + QPoint(10 + (frame.width() - 320) / 3, 25 + 58 + 12);
        x.Xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
        QThread::msleep(200);
        x.Xdotool({QStringLiteral("click"), QStringLiteral("3")});
        QThread::msleep(700);
        Screenshot(x, shot);
        for (const QString& key : keys) {
            x.Xdotool({QStringLiteral("key"), key});
            QThread::msleep(80);
        }
    }
    // The camera slot the program wants on its pipe (-1: every camera), or
    // nullopt when the status block cannot be read.
    std::optional<int> WantedCamera()
    {
        const QJsonValue value = ReadStatusBlock(DataRoot())
                                     .value(QStringLiteral("header"))
                                     .toObject()
                                     .value(QStringLiteral("wantedCamera"));
        return value.isDouble() ? std::optional<int>(value.toInt()) : std::nullopt;
    }
};

TEST_F(ProgramLayoutCommandsIntegration, FullScreenFromTheMenuAndBackWithEscape)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    ASSERT_TRUE(AddRedOverBlueCamera(QStringLiteral("cam")));
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("livecycle"), 1);
    // A normal frame smaller than the screen.
    const QString metrics = QStringLiteral("WindowMetrics");
    for (const auto& [value, number] :
        {std::pair {"Left", 60}, {"Top", 40}, {"Width", 1000}, {"Height", 760}, {"Maximized", 0}})
        SetRegDword(kRegistryRoot, metrics, QString::fromLatin1(value), DWORD(number));

    XvfbSession x;
    ASSERT_TRUE(x.Start()) << x.Error().toStdString();
    Start(QStringList {QStringLiteral("DISPLAY=") + x.Display()} + X11SanitizerEnvironment());
    const QByteArray frame = FindWindow(x, QStringLiteral("^Zorv Kelm$"), 30000);
    ASSERT_FALSE(frame.isEmpty()) << "no main window";
    ASSERT_TRUE(ScreenShowsRedOverBlue(x, 0.05, 40000)) << "no camera picture";
    const QRect normal = x.WindowGeometry(frame);
    Screenshot(x, QStringLiteral("layout-commands-program-1"));

    // ---- "&Full screen video": maximised, the camera over the whole window. ----
    HeaderMenu(x, normal, {QStringLiteral("f")}, QStringLiteral("layout-commands-program-2"));
    EXPECT_TRUE(WaitUntil(
        [&] {
            return GetRegDword(kRegistryRoot, QStringLiteral("WindowMetrics"),
                       QStringLiteral("FullScreen"), 0)
                == 1;
        },
        5000));
    QRect full;
    EXPECT_TRUE(WaitUntil(
        [&] {
            full = x.WindowGeometry(frame);
            return full.width() > normal.width() && full.height() > normal.height();
        },
        10000))
        << "not maximised";
    EXPECT_TRUE(WaitUntil([&] { return PictureAtCorners(x, full); }, 10000))
        << "the camera does not fill the window";
    Screenshot(x, QStringLiteral("layout-commands-program-3"));

    // ---- Escape: the earlier geometry and the grid again. ----
    x.Xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
    EXPECT_TRUE(WaitUntil([&] { return x.WindowGeometry(frame) == normal; }, 10000))
        << "the geometry did not return";
    EXPECT_EQ(GetRegDword(
                  kRegistryRoot, QStringLiteral("WindowMetrics"), QStringLiteral("FullScreen"), 9),
        0u);
    // The layout is painted again after the geometry comes back.
    EXPECT_TRUE(WaitUntil([&] { return !PictureAtCorners(x, normal); }, 10000))
        << "still full screen";
    Screenshot(x, QStringLiteral("layout-commands-program-4"));

    // ---- "1:4" (eight items up from the menu's end) stores factor 3. ----
    QStringList up(8, QStringLiteral("Up"));
    up << QStringLiteral("Return");
    HeaderMenu(x, normal, up, QStringLiteral("layout-commands-program-5"));
    EXPECT_TRUE(WaitUntil(
        [&] { return GetRegDword(kRegistryRoot, kLayout, QStringLiteral("factor"), 0) == 3; },
        5000));

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

TEST_F(ProgramLayoutCommandsIntegration, StartsInFullScreenAndCyclesThroughTheCameras)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    const QStringList names {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    for (const QString& name : names)
        ASSERT_TRUE(AddRedOverBlueCamera(name));
    // Left in full screen with the auto-cycle every second, "b" selected,
    // the frame normal and smaller than the screen.
    const QString options = QStringLiteral("Options");
    SetRegDword(kRegistryRoot, options, QStringLiteral("livecycle"), 1);
    SetRegDword(kRegistryRoot, options, QStringLiteral("cyclesec"), 1);
    SetRegString(kRegistryRoot, kLayout, QStringLiteral("b"), QStringLiteral("selcam"));
    const QString metrics = QStringLiteral("WindowMetrics");
    for (const auto& [value, number] : {std::pair {"Left", 60}, {"Top", 40}, {"Width", 1000},
             {"Height", 760}, {"Maximized", 0}, {"FullScreen", 1}})
        SetRegDword(kRegistryRoot, metrics, QString::fromLatin1(value), DWORD(number));

    XvfbSession x;
    ASSERT_TRUE(x.Start()) << x.Error().toStdString();
    Start(QStringList {QStringLiteral("DISPLAY=") + x.Display()} + X11SanitizerEnvironment());
    const QByteArray frame = FindWindow(x, QStringLiteral("^Zorv Kelm$"), 30000);
    ASSERT_FALSE(frame.isEmpty()) << "no main window";

    // Maximised at once, one camera over the whole window.
    QRect full;
    EXPECT_TRUE(WaitUntil(
        [&] {
            full = x.WindowGeometry(frame);
            return full.width() > 1000 && full.height() > 760;
        },
        20000))
        << "not maximised";
    EXPECT_TRUE(WaitUntil([&] { return PictureAtCorners(x, full); }, 40000))
        << "no camera over the whole window";
    Screenshot(x, QStringLiteral("layout-commands-program-6"));

    // The wanted camera follows the shown one: every camera's slot in turn.
    std::set<int> shown;
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::optional<int> wanted = WantedCamera();
            if (wanted && *wanted >= 0)
                shown.insert(*wanted);
            return shown.size() == 3;
        },
        60000, 100))
        << shown.size() << " cameras shown";

    // Escape, with the focus left on the frame when the cycle hid the camera
    // that had it: the grid again, every camera wanted.
    x.Xdotool(
        {QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::fromLatin1(frame)});
    x.Xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
    EXPECT_TRUE(WaitUntil(
        [&] { return GetRegDword(kRegistryRoot, metrics, QStringLiteral("FullScreen"), 9) == 0; },
        10000));
    EXPECT_TRUE(WaitUntil([&] { return WantedCamera() == -1; }, 10000));

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::layout_commands_cases
