// The camera window under a real window manager (Xvfb + openbox), driven by
// xdotool: a drag from one tile to another reorders the cameras and shows the
// tile's picture under the cursor; the desktop window opens inside the work
// area, turns into a utility window at its place while the main window is in
// the tray, moves and resizes with its settings saved, stays on top, maximises by
// its keyboard shortcut, returns on Escape and on its close. The windows run
// in a child process on the private display; the parent sends it camera
// commands through a file in the data root and keeps screenshots.
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/ZorvKelmApp.h"
#include "tests/app/FakeAppUi.h"
#include "tests/peers/XvfbSession.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"
#include "ui/CameraWidget.h"
#include "ui/LayoutWnd.h"
#include "ui/accel/AccelMap.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

namespace zk::test::camera_window_xvfb_cases {
namespace {

QString Key(const QString& name)
{
    // The child and the parent process build the same path, and so meet at the same stored
    // settings.
    return QStringLiteral("Cameras\\") + name;
}

DWORD Value(const QString& key, const char* name)
{
    // The fallback 0xDEAD equals none of the values compared here, so a missing value can't pass
    // as 0 or 1.
    return GetRegDword(kRegistryRoot, key, QLatin1String(name), 0xDEAD);
}

DWORD Metric(const char* name)
{
    // Reads camera A's placement only; B does not leave the layout in this test.
    return Value(Key(QStringLiteral("A")) + QStringLiteral("\\WindowMetrics"), name);
}

class ChildFrame : public FakeMainFrame {
public:
    explicit ChildFrame(CLayoutWnd& real)
        : real(real)
    {
    }
    ILayoutWnd& Layout() override { return real; }
    CLayoutWnd& real;
};

// The child half: the layout with cameras A and B, each showing its test
// pattern; runs "<camera> <command>" from the file "command" ("taskbar 0/1":
// the layout's desktop window style) and writes the tiles' video rectangles
// (screen) into "tiles".
TEST(CameraWindowXvfbChild, ShowsTheCamerasUntilTold)
{
    // In an ordinary run of all tests this one would wait for commands that nobody sends, so it
    // works only when started as the child.
    if (!IsChildRun())
        GTEST_SKIP() << "runs as the child of CameraWindowXvfbIntegration";
    FakeAppUi ui;
    CZorvKelmApp app(ui);
    auto block = std::make_unique<SharedStatusBlock>();
    ResetSharedStatusBlock(*block);
    app.m_pStatus = block.get();
    app.m_directDraw.ready = true;
    // Declared before the frame that refers to it and before the cameras, whose widgets are its
    // children, so it is destroyed after them.
    CLayoutWnd layout;
    ChildFrame frame(layout);
    app.m_pMainWnd = &frame;
    layout.setWindowTitle(QStringLiteral("ZK layout"));
    layout.SetHostState([] { return CLayoutWnd::HostState {}; });
    layout.CreateControls();
    layout.setGeometry(0, 0, 800, 624);
    std::vector<std::unique_ptr<CCameraWnd>> cameras;
    for (const QString& name : {QStringLiteral("A"), QStringLiteral("B")}) {
        auto camera = std::make_unique<CCameraWnd>(name);
        ASSERT_TRUE(CreateCameraWindow(*camera, &layout, QRect(), name, true));
        // Stops the timer that would start the camera; the test needs windows and pictures, not a
        // running source.
        camera->KillTimer(CCameraWnd::kStartTimerId);
        // The console's picture is its display surface: the drag image
        // shows it.
        camera->Engine()->console = true;
        ASSERT_TRUE(camera->CreateDisplaySurface());
        layout.CameraList().push_back(camera.get());
        cameras.push_back(std::move(camera));
    }
    layout.show();
    layout.OnSize(0, 0);
    app.running = true;

    // The data root comes through the environment; it is the folder in which both processes
    // exchange "command", "tiles" and "quit".
    const QString root = qEnvironmentVariable("ZORVKELM_HOME");
    const auto writeTiles = [&] {
        // Written under another name and renamed when complete, so the parent can't read half a
        // list.
        QFile file(root + QStringLiteral("/tiles.tmp"));
        if (!file.open(QIODevice::WriteOnly))
            return;
        for (const auto& camera : cameras) {
            auto* widget = static_cast<CameraWidgetView*>(camera->View())->Widget();
            const QRect video = widget->VideoRect();
            const QPoint at = widget->mapToGlobal(video.topLeft());
            file.write(QStringLiteral("%1 %2 %3 %4 %5\n")
                           .arg(camera->Name())
                           .arg(at.x())
                           .arg(at.y())
                           .arg(video.width())
                           .arg(video.height())
                           .toUtf8());
        }
        file.close();
        // QFile::rename does not overwrite an existing file, so an older list has to go first.
        QFile::remove(root + QStringLiteral("/tiles"));
        QFile::rename(root + QStringLiteral("/tiles.tmp"), root + QStringLiteral("/tiles"));
    };
    QElapsedTimer clock;
    clock.start();
    bool tilesWritten = false;
    // The time limit ends the child after two minutes if the parent died without leaving the quit
    // file.
    while (!QFile::exists(root + QStringLiteral("/quit")) && clock.elapsed() < 120000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // The delay of half a second gives the window manager time to place the window; positions
        // taken earlier could be out of date. The list is written once, so it keeps the places
        // from before any drag.
        if (!tilesWritten && layout.isVisible() && clock.elapsed() > 500) {
            writeTiles();
            tilesWritten = true;
        }
        QFile command(root + QStringLiteral("/command"));
        if (!command.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> parts = command.readAll().trimmed().split(' ');
        command.close();
        // Both forms have two words, so the fixed word "taskbar" is tested before the first word
        // is taken as a camera name. An unknown name runs nothing, yet its file is still removed.
        if (parts.size() == 2 && parts[0] == "taskbar") {
            layout.SetDesktopWindowStyle(parts[1] == "1");
        } else if (parts.size() == 2) {
            for (const auto& camera : cameras) {
                if (camera->Name() == QString::fromLatin1(parts[0]))
                    camera->OnCommand(parts[1].toUInt());
            }
        }
        // Removing the file is the answer the parent waits for, so it must come after the command
        // has run.
        QFile::remove(root + QStringLiteral("/command"));
    }
    app.running = false;
    // The pointers leave the layout's list before the cameras are destroyed, so the layout is not
    // left with dangling ones. The app lets go of the frame last, before the frame's own
    // destruction.
    for (const auto& camera : cameras)
        std::erase(layout.CameraList(), camera.get());
    cameras.clear();
    app.m_pMainWnd = nullptr;
}

class CameraWindowXvfbIntegration : public ::testing::Test {
protected:
    QByteArray FindWindow(const QString& name) { return m_x.FindWindow(name); }
    QRect GeometryOf(const QByteArray& window) { return m_x.WindowGeometry(window); }
    // Runs a camera command in the child and waits until it has.
    bool Command(const QString& camera, unsigned id)
    {
        // Builds a line such as "A 32792", which the child splits at the space.
        return Command(QStringLiteral("%1 %2").arg(camera).arg(id));
    }
    bool Command(const QString& text)
    {
        // The text is complete before the file gets the name the child looks for, so a command is
        // not read half written.
        QFile file(m_root.file(QStringLiteral("command.tmp")));
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(text.toUtf8());
        file.close();
        QFile::rename(file.fileName(), m_root.file(QStringLiteral("command")));
        // Waiting for the file to vanish keeps the commands strictly one after another and lets
        // callers read the stored values straight away. It gives up after ten seconds and returns
        // false.
        return WaitUntil(
            [&] { return !QFile::exists(m_root.file(QStringLiteral("command"))); }, 10000);
    }
    QByteArray Property(const QByteArray& window, const QString& name)
    {
        // A failed xprop call gives an empty array, which the callers' polling treats like a
        // property that is not there yet.
        return m_x
            .Run(
                QStringLiteral("xprop"), {QStringLiteral("-id"), QString::fromLatin1(window), name})
            .value_or(QByteArray());
    }
    void MouseTo(int x, int y)
    {
        m_x.Xdotool({QStringLiteral("mousemove"), QString::number(x), QString::number(y)});
    }
    // Press at (x, y), move by (dx, dy) in steps; the release is the caller's.
    void PressAndMove(int x, int y, int dx, int dy)
    {
        // The pauses let the child see the pointer arrive, then the press, then separate moves;
        // sent in one burst, the moves could merge into one.
        MouseTo(x, y);
        QThread::msleep(100);
        m_x.Xdotool({QStringLiteral("mousedown"), QStringLiteral("1")});
        QThread::msleep(150);
        for (int step = 1; step <= 5; ++step) {
            // Multiplying before dividing makes the last step land exactly on the target: a dx of
            // 60 gives 12, 24, 36, 48 and 60.
            MouseTo(x + dx * step / 5, y + dy * step / 5);
            QThread::msleep(60);
        }
    }
    void Release() { m_x.Xdotool({QStringLiteral("mouseup"), QStringLiteral("1")}); }
    void Press(const QByteArray& window, const QString& key)
    {
        // The key goes to whichever window is active, so the call waits until the wanted one is.
        m_x.Xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"),
            QString::fromLatin1(window)});
        QThread::msleep(100);
        m_x.Xdotool({QStringLiteral("key"), key});
    }
    std::optional<QImage> Screenshot(const QString& name)
    {
        const QString folder = BuildPath(QStringLiteral("test-output"));
        QDir().mkpath(folder);
        // The shot stays in the build's test-output folder after the run, where a failure can be
        // looked at.
        const QString shot = folder + u'/' + name;
        if (!m_x.Run(QStringLiteral("import"),
                {QStringLiteral("-window"), QStringLiteral("root"), shot}, 15000))
            return std::nullopt;
        QImage image(shot);
        // Import may succeed and still leave a file that Qt can't read; that counts as no
        // screenshot too.
        if (image.isNull())
            return std::nullopt;
        return image;
    }

    TempDataRoot m_root;
    XvfbSession m_x;
};

// Mean absolute difference of the grey values of two equally sized parts.
double MeanDifference(const QImage& a, const QRect& ra, const QImage& b, const QRect& rb)
{
    double sum = 0;
    int count = 0;
    // Every second pixel in both directions is enough and costs a quarter of the work. The size
    // comes from the first rectangle and the second gives only its origin, so both areas must lie
    // inside their images.
    for (int y = 0; y < ra.height(); y += 2) {
        for (int x = 0; x < ra.width(); x += 2) {
            sum += std::abs(
                qGray(a.pixel(ra.x() + x, ra.y() + y)) - qGray(b.pixel(rb.x() + x, rb.y() + y)));
            ++count;
        }
    }
    // An empty area counts as the greatest possible difference, so a check for similarity fails
    // instead of passing on nothing.
    return count ? sum / count : 255;
}

TEST_F(CameraWindowXvfbIntegration, TilesDragAndTheDesktopWindowUnderAWindowManager)
{
    if (!XvfbSession::Available()
        || QStandardPaths::findExecutable(QStringLiteral("import")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("xprop")).isEmpty())
        GTEST_SKIP() << "needs Xvfb, openbox, xdotool, import and xprop";
    ASSERT_TRUE(m_x.Start(QStringLiteral("1280x1024"))) << m_x.Error().toStdString();
    const QString metrics = Key(QStringLiteral("A")) + QStringLiteral("\\WindowMetrics");
    // All settings are stored before the child starts, so its cameras find their positions,
    // placement and shortcut table when they are created.
    ASSERT_TRUE(SetRegDword(kRegistryRoot, Key(QStringLiteral("A")), QStringLiteral("pos"), 0));
    ASSERT_TRUE(SetRegDword(kRegistryRoot, Key(QStringLiteral("B")), QStringLiteral("pos"), 1));
    ASSERT_TRUE(SetRegDword(kRegistryRoot, metrics, QStringLiteral("Left"), 5000));
    ASSERT_TRUE(SetRegDword(kRegistryRoot, metrics, QStringLiteral("Top"), 5000));
    // Ctrl+M maximises a desktop window.
    const QByteArray table = PackAccelTable({{FVIRTKEY | FCONTROL, 0x4D, 58486}});
    HKEY accel = OpenAppSubKey(kRegistryRoot, QStringLiteral("AccelMap"));
    ASSERT_NE(accel, nullptr);
    ASSERT_EQ(RegSetValueEx(accel, QStringLiteral("Default"), REG_BINARY, table.constData(),
                  DWORD(table.size())),
        0);
    RegCloseKey(accel);

    const int child = StartSelfAsChild(
        QStringLiteral("CameraWindowXvfbChild.*"), m_x.ChildEnvironment(), RunAs::Self);
    ASSERT_GT(child, 0);
    // Held until the end of the test and created ahead of the further assertions, since the quit
    // file is what ends the child's loop.
    const QuitFileChild quit(m_root.file(QStringLiteral("quit")), child);

    ASSERT_TRUE(
        WaitUntil([&] { return QFile::exists(m_root.file(QStringLiteral("tiles"))); }, 30000));
    QThread::msleep(500);
    std::map<QString, QRect> tiles;
    {
        QFile file(m_root.file(QStringLiteral("tiles")));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QList<QByteArray> p = line.split(' ');
            // The list ends with a line break, so the split leaves an empty last piece; this check
            // drops it.
            if (p.size() == 5)
                tiles[QString::fromLatin1(p[0])]
                    = QRect(p[1].toInt(), p[2].toInt(), p[3].toInt(), p[4].toInt());
        }
    }
    ASSERT_EQ(tiles.size(), 2u);
    const QRect a = tiles[QStringLiteral("A")];
    const QRect b = tiles[QStringLiteral("B")];

    // ---- A dragged onto B: the image of A's tile follows the cursor. ----
    const std::optional<QImage> before = Screenshot(QStringLiteral("camera-tiles.png"));
    ASSERT_TRUE(before);
    const QPoint press = a.center();
    // Aims beside the centre of B, so a picture that snapped to the tile instead of following the
    // cursor would be out of place.
    const QPoint target = b.center() + QPoint(37, 23);
    PressAndMove(press.x(), press.y(), target.x() - press.x(), target.y() - press.y());
    QThread::msleep(300);
    const std::optional<QImage> dragging = Screenshot(QStringLiteral("camera-drag.png"));
    // The button is let go before the screenshot is checked; a failed assertion would otherwise
    // leave it pressed on the display.
    Release();
    ASSERT_TRUE(dragging);
    // The grabbed point of the tile stays under the cursor. With a tile at (0, 20) pressed at
    // (200, 170), the offset is (200, 150), so a target of (600, 200) puts the picture's corner at
    // (400, 50).
    const QRect image(target - (press - a.topLeft()), a.size());
    // Four pixels are cut from each side to leave out the edges, and the clip to the screen keeps
    // every pixel read inside the screenshot.
    const QRect inner = image.adjusted(4, 4, -4, -4).intersected(QRect(0, 0, 1280, 1024));
    // The same part, shifted back to where A's tile stood in the first screenshot.
    const QRect source = inner.translated(a.topLeft() - image.topLeft());
    // The two checks belong together: the area must look like A's tile, and it must no longer look
    // as it did before the drag. The first alone would pass if both tiles looked alike.
    EXPECT_LT(MeanDifference(*dragging, inner, *before, source), 12.0);
    EXPECT_GT(MeanDifference(*dragging, inner, *before, inner), 12.0) << "no image over B";
    // The drop is handled in the other process, so the stored positions are polled rather than
    // read once.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Value(Key(QStringLiteral("A")), "pos") == 1
                && Value(Key(QStringLiteral("B")), "pos") == 0;
        },
        10000));

    // ---- The desktop window: pulled into the work area. ----
    ASSERT_TRUE(Command(QStringLiteral("A"), 32792));
    QByteArray window;
    // The search assigns its result inside the condition, so the window found by the last attempt
    // is the one used afterwards.
    ASSERT_TRUE(
        WaitUntil([&] { return !(window = FindWindow(QStringLiteral("^A$"))).isEmpty(); }, 10000));
    ASSERT_TRUE(WaitUntil([&] { return GeometryOf(window).width() == 320; }, 10000));
    QRect g = GeometryOf(window);
    // From 5000 the window is pulled back just far enough to fit. Being 320 wide on a 1280 screen,
    // it starts near 960 at most, and so beyond 800; the height works the same way.
    EXPECT_GT(g.x(), 800);
    EXPECT_LE(g.x() + g.width(), 1280);
    EXPECT_GT(g.y(), 600);
    EXPECT_LE(g.y() + g.height(), 1024);
    EXPECT_EQ(Value(Key(QStringLiteral("A")), "spawn"), 1u);
    Screenshot(QStringLiteral("camera-desktop.png"));

    // ---- Main window in the tray: a utility window (its first type). ----
    const auto windowType = [&] {
        // The window is searched for on each attempt, because a change of type can give it a new X
        // id. The geometry checks that follow use the id stored here.
        window = FindWindow(QStringLiteral("^A$"));
        // The text after the equals sign is the list of types. For the utility window only its
        // start is compared, since more types may follow; the normal one must stand alone.
        const QByteArray types = Property(window, QStringLiteral("_NET_WM_WINDOW_TYPE"));
        return window.isEmpty() ? QByteArray() : types.mid(types.indexOf('=') + 1).trimmed();
    };
    ASSERT_TRUE(Command(QStringLiteral("taskbar 0")));
    EXPECT_TRUE(
        WaitUntil([&] { return windowType().startsWith("_NET_WM_WINDOW_TYPE_UTILITY"); }, 10000))
        << windowType().toStdString();
    EXPECT_TRUE(WaitUntil([&] { return GeometryOf(window) == g; }, 10000))
        << "moved from its place";
    Screenshot(QStringLiteral("camera-desktop-tool.png"));
    ASSERT_TRUE(Command(QStringLiteral("taskbar 1")));
    EXPECT_TRUE(WaitUntil([&] { return windowType() == "_NET_WM_WINDOW_TYPE_NORMAL"; }, 10000))
        << windowType().toStdString();
    EXPECT_TRUE(WaitUntil([&] { return GeometryOf(window) == g; }, 10000));

    // An oversized width is cut to the work area's.
    ASSERT_TRUE(Command(QStringLiteral("A"), 32792));
    EXPECT_EQ(Value(Key(QStringLiteral("A")), "spawn"), 0u);
    // Read as a signed number this would be -16, so the check also shows that it is taken as very
    // wide and not as negative.
    SetRegDword(kRegistryRoot, metrics, QStringLiteral("Width"), 0xFFFFFFF0u);
    ASSERT_TRUE(Command(QStringLiteral("A"), 32792));
    ASSERT_TRUE(
        WaitUntil([&] { return !(window = FindWindow(QStringLiteral("^A$"))).isEmpty(); }, 10000));
    EXPECT_TRUE(WaitUntil([&] { return GeometryOf(window).width() > 1200; }, 10000));
    EXPECT_LE(GeometryOf(window).width(), 1280);
    // Back in the layout before new metrics are stored, so that the next opening is what reads
    // them.
    ASSERT_TRUE(Command(QStringLiteral("A"), 32792));

    // ---- Moved beyond 12 px and resized: the metrics follow. ----
    SetRegDword(kRegistryRoot, metrics, QStringLiteral("Left"), 100);
    SetRegDword(kRegistryRoot, metrics, QStringLiteral("Top"), 100);
    SetRegDword(kRegistryRoot, metrics, QStringLiteral("Width"), 320);
    ASSERT_TRUE(Command(QStringLiteral("A"), 32792));
    ASSERT_TRUE(
        WaitUntil([&] { return !(window = FindWindow(QStringLiteral("^A$"))).isEmpty(); }, 10000));
    ASSERT_TRUE(WaitUntil([&] { return GeometryOf(window).width() == 320; }, 10000));
    QThread::msleep(300);
    g = GeometryOf(window);
    // The starting values come from the settings and not from the X geometry, so the size of the
    // window's frame does not matter; only the change of 60 and 40 is compared.
    const DWORD left = Metric("Left");
    const DWORD top = Metric("Top");
    // The press is on the middle of the picture, so the window is moved by its content and not by
    // a title bar.
    PressAndMove(g.x() + g.width() / 2, g.y() + g.height() / 2, 60, 40);
    Release();
    EXPECT_TRUE(
        WaitUntil([&] { return Metric("Left") == left + 60 && Metric("Top") == top + 40; }, 10000))
        << Metric("Left") << "," << Metric("Top") << " from " << left << "," << top;
    m_x.Xdotool({QStringLiteral("windowsize"), QString::fromLatin1(window), QStringLiteral("400"),
        QStringLiteral("300")});
    EXPECT_TRUE(WaitUntil([&] { return Metric("Width") == 400 && Metric("Height") == 300; }, 10000))
        << Metric("Width") << " x " << Metric("Height");

    // ---- Keep on top: the window manager's above state. ----
    ASSERT_TRUE(Command(QStringLiteral("A"), 1104));
    EXPECT_EQ(Metric("alwaysontop"), 1u);
    EXPECT_TRUE(WaitUntil(
        [&] {
            // Keeping on top changes the window's flags, so the id found earlier may no longer
            // exist.
            window = FindWindow(QStringLiteral("^A$"));
            return !window.isEmpty()
                && m_x.Run(QStringLiteral("xprop"),
                          {QStringLiteral("-id"), QString::fromLatin1(window),
                              QStringLiteral("_NET_WM_STATE")})
                       .value_or(QByteArray())
                       .contains("_NET_WM_STATE_ABOVE");
        },
        10000));

    // ---- The shortcut maximises, Escape restores. ----
    // Maximising changes the window's flags, for which Qt makes a new X
    // window: the search runs again until the visible one spans the screen.
    const auto shownMaximised = [&] {
        return WaitUntil(
            [&] {
                window = FindWindow(QStringLiteral("^A$"));
                return !window.isEmpty() && GeometryOf(window).width() > 1200;
            },
            10000);
    };
    Press(window, QStringLiteral("ctrl+m"));
    EXPECT_TRUE(WaitUntil([&] { return Metric("maximize") == 1; }, 10000));
    ASSERT_TRUE(shownMaximised());
    Screenshot(QStringLiteral("camera-maximised.png"));
    // shownMaximised has just stored the id of the maximised window, which is the one that must
    // receive Escape.
    Press(window, QStringLiteral("Escape"));
    EXPECT_TRUE(WaitUntil([&] { return Metric("maximize") == 0; }, 10000));

    // ---- The window's close returns it to the layout; "spawn" stays. ----
    ASSERT_TRUE(
        WaitUntil([&] { return !(window = FindWindow(QStringLiteral("^A$"))).isEmpty(); }, 10000));
    Press(window, QStringLiteral("alt+F4"));
    EXPECT_TRUE(WaitUntil([&] { return FindWindow(QStringLiteral("^A$")).isEmpty(); }, 10000));
    // Unlike the toggle above, which stored 0, closing leaves the value at 1.
    EXPECT_EQ(Value(Key(QStringLiteral("A")), "spawn"), 1u);

    // ---- A double-click shows it alone (maximised); Escape returns it. ----
    // A now sits in B's old place.
    const QPoint tile = b.center();
    MouseTo(tile.x(), tile.y());
    QThread::msleep(100);
    // Two clicks 80 ms apart fall within the usual double-click interval.
    m_x.Xdotool({QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"),
        QStringLiteral("--delay"), QStringLiteral("80"), QStringLiteral("1")});
    ASSERT_TRUE(shownMaximised());
    Screenshot(QStringLiteral("camera-alone.png"));
    Press(window, QStringLiteral("Escape"));
    EXPECT_TRUE(WaitUntil([&] { return FindWindow(QStringLiteral("^A$")).isEmpty(); }, 10000));
    // Showing the camera alone and returning from it does not touch the stored choice of a desktop
    // window.
    EXPECT_EQ(Value(Key(QStringLiteral("A")), "spawn"), 1u);
}

} // namespace
} // namespace zk::test::camera_window_xvfb_cases
