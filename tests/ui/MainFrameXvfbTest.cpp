// The frameless main window under a real window manager (Xvfb + openbox): a
// caption drag moves it and saves "Left"/"Top", a corner drag resizes it and
// saves "Width"/"Height". The window runs in a child process on the private
// display; the parent drives the pointer with xdotool and keeps a screenshot.
#include "ui/MainFrame.h"

#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/ZorvKelmApp.h"
#include "tests/app/FakeAppUi.h"
#include "tests/peers/XvfbSession.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRect>
#include <QStandardPaths>
#include <QThread>

#include <memory>

namespace zk::test {
namespace {

// The parent sets the starting metrics under this key and the child saves its new ones there, so
// both halves have to use the same name.
const QString kMetrics = QStringLiteral("WindowMetrics");

// A value that isn't stored reads as 0xDEAD (57005). None of the expected positions or sizes is
// near that, so a missing value can't pass for a saved one.
DWORD Metric(const char* name)
{
    return GetRegDword(kRegistryRoot, kMetrics, QLatin1String(name), 0xDEAD);
}

// The child half: shows the frame until the parent writes "quit" into the
// data root.
TEST(MainFrameXvfbChild, ShowsTheFrameUntilTold)
{
    // Both halves are in the same test binary, so an ordinary run reaches this test too and has to
    // skip it.
    if (!IsChildRun())
        GTEST_SKIP() << "runs as the child of MainFrameXvfbIntegration";
    FakeAppUi ui;
    CZorvKelmApp app(ui);
    auto block = std::make_unique<SharedStatusBlock>();
    ResetSharedStatusBlock(*block);
    app.m_pStatus = block.get();
    app.m_programFolder = qEnvironmentVariable("ZORVKELM_HOME");
    // Declared after the app and the block, so it is destroyed while both still exist.
    CMainFrame frame(app);
    ASSERT_TRUE(frame.OnCreate());
    app.m_pMainWnd = &frame;
    app.running = true;
    frame.showNormal();
    const QString quit = app.m_programFolder + QStringLiteral("/quit");
    QElapsedTimer clock;
    clock.start();
    // The event loop is pumped by hand so the quit file can be checked between passes. The
    // 60-second limit ends the child even if the parent dies without writing the file.
    while (!QFile::exists(quit) && clock.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    app.running = false;
    // Cleared before the frame goes out of scope, so the app isn't left holding a pointer to a
    // destroyed window.
    app.m_pMainWnd = nullptr;
}

TEST(MainFrameXvfbIntegration, DragsMoveAndResizeTheFramelessWindow)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    TempDataRoot root;
    XvfbSession x;
    ASSERT_TRUE(x.Start()) << x.Error().toStdString();
    // All four metrics have to be stored before the child starts, because the frame is expected to
    // open with them.
    ASSERT_TRUE(SetRegDword(kRegistryRoot, kMetrics, QStringLiteral("Left"), 100));
    ASSERT_TRUE(SetRegDword(kRegistryRoot, kMetrics, QStringLiteral("Top"), 80));
    ASSERT_TRUE(SetRegDword(kRegistryRoot, kMetrics, QStringLiteral("Width"), 800));
    ASSERT_TRUE(SetRegDword(kRegistryRoot, kMetrics, QStringLiteral("Height"), 600));

    const int child = StartSelfAsChild(
        QStringLiteral("MainFrameXvfbChild.*"), x.ChildEnvironment(), RunAs::Self);
    ASSERT_GT(child, 0);
    // This has to be the path the child polls, its ZORVKELM_HOME plus "/quit". Being declared
    // after the data root and the session, this object is destroyed before either of them.
    const QuitFileChild quit(root.file(QStringLiteral("quit")), child);

    QByteArray window;
    // The child needs time to start and map its window, so the title is polled. The pattern is
    // anchored at both ends, so a window that merely contains the words doesn't match.
    ASSERT_TRUE(WaitUntil(
        [&] {
            window = x.FindWindow(QStringLiteral("^Zorv Kelm$"));
            return !window.isEmpty();
        },
        30000));
    const auto geometry = [&] { return x.WindowGeometry(window); };
    // The window can be found before it has its final place. Dragging earlier would aim at
    // coordinates that then change.
    ASSERT_TRUE(
        WaitUntil([&] { return geometry().width() == 800 && geometry().x() == 100; }, 10000))
        << geometry().x() << "," << geometry().y() << " " << geometry().width();
    // Later checks are relative to this measured rectangle, not to the stored numbers.
    const QRect start = geometry();

    // Takes a start point on the screen and a distance. The pointer is placed before the press,
    // and the pauses give the window manager and the child time to handle each step.
    const auto drag = [&](int fromX, int fromY, int dx, int dy) {
        const auto to = [&](int px, int py) {
            x.Xdotool({QStringLiteral("mousemove"), QString::number(px), QString::number(py)});
        };
        to(fromX, fromY);
        QThread::msleep(100);
        x.Xdotool({QStringLiteral("mousedown"), QStringLiteral("1")});
        QThread::msleep(150);
        for (int step = 1; step <= 5; ++step) {
            // Multiplying before dividing makes the last step land exactly on the full distance:
            // for 120 the offsets are 24, 48, 72, 96 and 120.
            to(fromX + dx * step / 5, fromY + dy * step / 5);
            QThread::msleep(60);
        }
        x.Xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
    };

    // The caption strip, left of the caption buttons.
    drag(start.x() + 200, start.y() + 10, 120, 70);
    // The child saves from its own process, so the values are polled. With a start at x = 100,
    // "Left" has to become 220.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Metric("Left") == DWORD(start.x() + 120)
                && Metric("Top") == DWORD(start.y() + 70);
        },
        10000))
        << Metric("Left") << "," << Metric("Top");
    // Measured again because the corner drag starts from the new place. The unchanged width shows
    // that the caption drag only moved the window.
    const QRect moved = geometry();
    EXPECT_EQ(moved.x(), start.x() + 120);
    EXPECT_EQ(moved.width(), 800);

    // The bottom-right corner.
    drag(moved.x() + moved.width() - 3, moved.y() + moved.height() - 3, 60, 40);
    // The corner is grabbed 3 pixels inside the window, and the sizes grow by the distance
    // dragged: 800 + 60 = 860 and 600 + 40 = 640.
    EXPECT_TRUE(WaitUntil([&] { return Metric("Width") == 860 && Metric("Height") == 640; }, 10000))
        << Metric("Width") << " x " << Metric("Height");

    const QString folder = BuildPath(QStringLiteral("test-output"));
    QDir().mkpath(folder);
    // The screenshot is an extra: where the import tool isn't installed, the test still passes
    // without it.
    if (!QStandardPaths::findExecutable(QStringLiteral("import")).isEmpty()) {
        const QString shot = folder + QStringLiteral("/mainframe-xvfb.png");
        EXPECT_TRUE(x.Run(QStringLiteral("import"),
            {QStringLiteral("-window"), QStringLiteral("root"), shot}, 15000));
        EXPECT_TRUE(QFile::exists(shot));
    }
}

} // namespace
} // namespace zk::test
