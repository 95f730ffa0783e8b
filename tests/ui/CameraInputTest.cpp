// The camera window's input offscreen, on real camera windows in a real
// layout window: dragging a camera to another place (synthetic press, move
// and release), the context menu and the margin's menu, double-clicks,
// Escape and the desktop window with its shortcuts.
#include "ui/CameraWidget.h"

#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/ZorvKelmApp.h"
#include "camera/CameraStartSettings.h"
#include "camera/DeviceCaptureGraph.h"
#include "platform/media/V4l2CaptureDevice.h"
#include "tests/app/FakeAppUi.h"
#include "tests/support/FakeV4l2Kernel.h"
#include "tests/support/TempDataRoot.h"
#include "ui/LayoutWnd.h"
#include "ui/accel/AccelMap.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QShortcut>

#include <linux/videodev2.h>

#include <gtest/gtest.h>

namespace zk::test {
namespace {

// Callers append further parts to this path, as in Key("A") + "\\WindowMetrics" for the saved
// window placement.
QString Key(const QString& name)
{
    return QStringLiteral("Cameras\\") + name;
}

// The real layout window, noting the commands cameras hand to it (their
// handling is the layout's).
class SpyLayout : public CLayoutWnd {
public:
    using CLayoutWnd::CLayoutWnd;
    bool OnLayoutCommand(unsigned id) override
    {
        // The id is noted before the real handler runs, and the handler's own result is passed
        // back, so the cameras see the layout behave as usual.
        commands.push_back(id);
        return CLayoutWnd::OnLayoutCommand(id);
    }
    std::vector<unsigned> commands;
};

// The main window stand-in with the real layout window.
class LayoutFrame : public FakeMainFrame {
public:
    // The frame keeps a reference and owns nothing, so the layout must outlive it.
    explicit LayoutFrame(CLayoutWnd& real)
        : real(real)
    {
    }
    ILayoutWnd& Layout() override { return real; }
    CLayoutWnd& real;
};

// Counts the context menus that reach a widget.
class MenuCounter : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::ContextMenu)
            ++menus;
        // Returning false lets the event go on to the watched widget; the counter observes and
        // swallows nothing.
        return false;
    }
    int menus = 0;
};

class CameraInputGui : public ::testing::Test {
protected:
    CameraInputGui()
    {
        // The block is reset before the app points at it, so no camera code meets uninitialised
        // shared state.
        ResetSharedStatusBlock(*m_block);
        m_app.m_pStatus = m_block.get();
        m_app.m_pMainWnd = &m_frame;
        m_layout.SetHostState([] { return CLayoutWnd::HostState {}; });
        // Answers the layout's menu with 0 at once. A real popup would wait for a user and hang
        // the offscreen run.
        m_layout.menuRunner = [](const zk::menus::MenuItem&, QPoint) { return 0u; };
        m_layout.CreateControls();
        // A fixed size gives the tiles real areas; the drag tests aim at the centres of those
        // areas.
        m_layout.resize(800, 624);
        m_layout.show();
    }
    ~CameraInputGui() override
    {
        // The layout's list holds raw pointers and this loop is what frees them, while the layout,
        // app and status block still exist. A test that takes a camera out of the list has to
        // delete it itself.
        for (CCameraWnd* camera : m_layout.CameraList())
            delete camera;
        m_layout.CameraList().clear();
        // m_frame is declared after m_app and is therefore destroyed first, so the app must not
        // keep pointing at it.
        m_app.m_pMainWnd = nullptr;
    }

    CCameraWnd* AddCamera(const QString& name)
    {
        // The position is the list size before the add, so it equals the camera's later index: the
        // first camera gets 0, the fourth gets 3.
        const int pos = int(m_layout.CameraList().size());
        SetRegDword(kRegistryRoot, Key(name), QStringLiteral("pos"), DWORD(pos));
        auto camera = std::make_unique<CCameraWnd>(name, m_clock);
        EXPECT_TRUE(CreateCameraWindow(*camera, &m_layout, QRect(), name, true));
        m_layout.CameraList().push_back(camera.get());
        // The unique_ptr covers the steps up to here; from now on the pointer in the layout's list
        // is what the fixture's destructor deletes.
        return camera.release();
    }
    void AddFour()
    {
        for (const char* name : {"A", "B", "C", "D"})
            AddCamera(QString::fromLatin1(name));
        // The tiles are laid out once all four cameras are in the list. Centre needs this, since
        // it reads the widgets' current geometry.
        m_layout.OnSize(0, 0);
    }
    static CCameraWidget* WidgetOf(const CCameraWnd* camera)
    {
        // The cast is unchecked, so the camera must have a CameraWidgetView as its view, which
        // means its window must have been created.
        return static_cast<CameraWidgetView*>(camera->View())->Widget();
    }
    CCameraWnd* Camera(const char* name)
    {
        // The search runs over the current list, so it finds a camera wherever a drop has put it
        // and gives null for one that was taken out.
        for (CCameraWnd* camera : m_layout.CameraList()) {
            if (camera->Name() == QLatin1String(name))
                return camera;
        }
        return nullptr;
    }
    QString Order()
    {
        // One-letter names make the list order readable as a single string, such as "BCAD".
        QString order;
        for (const CCameraWnd* camera : m_layout.CameraList())
            order += camera->Name();
        return order;
    }
    // The centre of a camera's video on the screen.
    static QPoint Centre(const CCameraWnd* camera)
    {
        CCameraWidget* widget = WidgetOf(camera);
        // Worked out on each call, so after a drop and a new layout the same camera gives a
        // different point.
        return widget->mapToGlobal(widget->VideoRect().center());
    }

    // A mouse event sent to the widget as the window system would while the
    // button is held (the widget keeps the mouse from press to release).
    static void Send(CCameraWidget* widget, QEvent::Type type, QPoint global,
        Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers = {})
    {
        // During a drag the global point may lie over another tile; the local point then falls
        // outside this widget's rectangle, which is what a widget holding the mouse receives.
        const QPoint local = widget->mapFromGlobal(global);
        // Qt gives a move no causing button, while a press or release names one. The buttons
        // argument is the state after the event, hence NoButton for a release.
        QMouseEvent event(type, local, local, global,
            type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, modifiers);
        // sendEvent runs the handlers before it returns, so the stack event is long-lived enough
        // and tests can check the result on the next line.
        QApplication::sendEvent(widget, &event);
    }
    // Press on `from`, move by `path` points, release at the last.
    void Drag(CCameraWnd* from, const std::vector<QPoint>& path,
        Qt::KeyboardModifiers modifiers = {}, const std::function<void()>& beforeRelease = {})
    {
        // The path must hold at least one point, because the release reads path.back(). The
        // modifiers go with the moves and the release but not with the press.
        CCameraWidget* widget = WidgetOf(from);
        Send(widget, QEvent::MouseButtonPress, Centre(from), Qt::LeftButton);
        for (const QPoint& point : path)
            Send(widget, QEvent::MouseMove, point, Qt::LeftButton, modifiers);
        // This hook runs while the button is still down and the drag is pending; the default empty
        // function is skipped.
        if (beforeRelease)
            beforeRelease();
        Send(widget, QEvent::MouseButtonRelease, path.back(), Qt::NoButton, modifiers);
    }

    TempDataRoot m_root;
    TestClock m_clock;
    FakeAppUi m_ui;
    CZorvKelmApp m_app {m_ui, m_clock};
    std::unique_ptr<SharedStatusBlock> m_block = std::make_unique<SharedStatusBlock>();
    SpyLayout m_layout {nullptr, m_clock};
    LayoutFrame m_frame {m_layout};
};

// A is lifted out of ABCD, which leaves BCD, and is put in at C's old index 2: BCAD. This is an
// insertion, unlike the swap that Ctrl gives.
TEST_F(CameraInputGui, DropReordersAndRewritesPos)
{
    AddFour();
    CCameraWnd* a = Camera("A");
    CCameraWnd* c = Camera("C");

    // The selection follows the cursor while dragging; the image follows it.
    CCameraWidget* widget = WidgetOf(a);
    Send(widget, QEvent::MouseButtonPress, Centre(a), Qt::LeftButton);
    // The press alone selects the camera, before any drag has begun.
    EXPECT_TRUE(a->IsSelected());
    Send(widget, QEvent::MouseMove, Centre(c), Qt::LeftButton);
    ASSERT_NE(widget->DragImage(), nullptr);
    EXPECT_TRUE(widget->DragImage()->isVisible());
    EXPECT_TRUE(c->IsSelected());
    EXPECT_FALSE(a->IsSelected());
    Send(widget, QEvent::MouseButtonRelease, Centre(c), Qt::NoButton);
    // The drag image lives from the first long enough move until the release.
    EXPECT_EQ(widget->DragImage(), nullptr);
    EXPECT_EQ(Order(), QStringLiteral("BCAD"));
    // The selection had moved to C as the drop target; after the drop it belongs to the dragged
    // camera again.
    EXPECT_TRUE(a->IsSelected());
    // Every camera is checked, not just the moved one, since B and C shifted too. The fallback 99
    // matches no index, so a value that was never written fails.
    for (int i = 0; i < 4; ++i) {
        const CCameraWnd* camera = m_layout.CameraList()[size_t(i)];
        EXPECT_EQ(camera->Pos(), i);
        EXPECT_EQ(
            GetRegDword(kRegistryRoot, Key(camera->Name()), QStringLiteral("pos"), 99), DWORD(i));
    }
    // The layout placed them in the new order.
    m_layout.OnSize(0, 0);
    // The sum is a reading-order key: a row 100 px lower adds 1000, more than the 800 px layout
    // width, so an earlier row sorts first whatever its x.
    EXPECT_LT(WidgetOf(Camera("B"))->x() + WidgetOf(Camera("B"))->y() * 10,
        WidgetOf(Camera("C"))->x() + WidgetOf(Camera("C"))->y() * 10);
}

TEST_F(CameraInputGui, CtrlDropSwapsAndShortOrSelfDropsChangeNothing)
{
    AddFour();
    CCameraWnd* a = Camera("A");
    // With Ctrl held, A and C trade places and B and D stay: ABCD becomes CBAD.
    Drag(a, {Centre(Camera("C"))}, Qt::ControlModifier);
    EXPECT_EQ(Order(), QStringLiteral("CBAD"));

    // Onto itself (moved far, back over itself), and under the drag distance.
    const int distance = QApplication::startDragDistance();
    // The first point is far enough away to begin a drag, the second brings the cursor home, so
    // the release is a real drop whose target is the dragged camera.
    Drag(a, {Centre(a) + QPoint(distance * 3, 0), Centre(a)});
    EXPECT_EQ(Order(), QStringLiteral("CBAD"));
    Drag(a, {Centre(a) + QPoint(distance, distance)});
    EXPECT_EQ(WidgetOf(a)->DragImage(), nullptr);
    EXPECT_EQ(Order(), QStringLiteral("CBAD"));
    // Index 2 is what the swap stored for A; the two drops after it left the stored value alone.
    EXPECT_EQ(GetRegDword(kRegistryRoot, Key(QStringLiteral("A")), QStringLiteral("pos"), 99), 2u);
}

// The release must look the dragged camera up in the list again and do nothing when it is no
// longer there.
TEST_F(CameraInputGui, DraggedCameraDeletedBeforeReleaseMovesNothing)
{
    AddFour();
    CCameraWnd* a = Camera("A");
    CCameraWnd* c = Camera("C");
    Drag(a, {Centre(c)}, {}, [&] {
        // The camera's delete took it out of the list meanwhile.
        std::erase(m_layout.CameraList(), a);
    });
    EXPECT_EQ(Order(), QStringLiteral("BCD"));
    // The stored positions are still the original ones, B 1, C 2 and D 3, although the list
    // indexes are now 0 to 2. A renumbering by the release would show here.
    for (const char* name : {"B", "C", "D"}) {
        EXPECT_EQ(
            GetRegDword(kRegistryRoot, Key(QString::fromLatin1(name)), QStringLiteral("pos"), 99),
            DWORD(name[0] - 'A'));
    }
    // The object had to stay alive until its widget received the release. It is out of the list,
    // so the fixture would not free it.
    delete a;
}

TEST_F(CameraInputGui, ContextMenuOnTheVideoAndTheMarginsMenuOnTheLayout)
{
    CCameraWnd* camera = AddCamera(QStringLiteral("A"));
    m_layout.OnSize(0, 0);
    CCameraWidget* widget = WidgetOf(camera);
    // The margin point used below is one pixel above the video, so it exists only if the video
    // starts below the widget's top edge.
    ASSERT_GT(widget->VideoRect().top(), 0) << "the names strip leaves a margin";
    MenuCounter counter;
    m_layout.installEventFilter(&counter);
    std::vector<std::vector<unsigned>> shown;
    bool openDuringMenu = false;
    // Stands in for the popup: it records what was offered, reads the engine's menuOpen flag while
    // the menu counts as open, and answers as if 32792 had been chosen.
    widget->menuRunner = [&](const zk::menus::MenuItem& menu, QPoint) {
        shown.push_back(menu.CommandIds());
        openDuringMenu = camera->Engine()->menuOpen;
        return 32792u;
    };

    const QPoint margin(widget->VideoRect().center().x(), widget->VideoRect().top() - 1);
    QContextMenuEvent outside(QContextMenuEvent::Mouse, margin, widget->mapToGlobal(margin));
    QApplication::sendEvent(widget, &outside);
    EXPECT_TRUE(shown.empty());
    // The camera left the event unhandled, so Qt passed it on to the parent, where the filter saw
    // it.
    EXPECT_EQ(counter.menus, 1);

    const QPoint inside = widget->VideoRect().center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, inside, widget->mapToGlobal(inside));
    QApplication::sendEvent(widget, &event);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].front(), 32774u);
    EXPECT_TRUE(openDuringMenu);
    EXPECT_FALSE(camera->Engine()->menuOpen);
    // Still one: the event on the video was consumed by the camera and did not reach the layout as
    // well.
    EXPECT_EQ(counter.menus, 1);
    // The chosen command ran: the camera is a desktop window now.
    EXPECT_TRUE(camera->m_bDesktopWindow);
    EXPECT_TRUE(widget->isWindow());
    // Closing a desktop window puts the same widget back into the layout as a child; it does not
    // destroy it.
    camera->OnClose();
    EXPECT_FALSE(widget->isWindow());
    EXPECT_EQ(widget->parentWidget(), &m_layout);
}

TEST_F(CameraInputGui, PromptsViewerTileAndKeyboardMenu)
{
    CCameraWnd* a = AddCamera(QStringLiteral("A"));
    CCameraWnd* b = AddCamera(QStringLiteral("B"));
    m_layout.OnSize(0, 0);
    CCameraWidget* widget = WidgetOf(a);
    const QPoint video = widget->VideoRect().center();
    const QPoint margin(video.x(), widget->VideoRect().top() - 1);
    // The earlier prompts are cleared first, so the result holds just the ids that this one
    // buttonless move caused.
    const auto hover = [&](QPoint local) {
        m_frame.prompts.clear();
        Send(widget, QEvent::MouseMove, widget->mapToGlobal(local), Qt::NoButton);
        return m_frame.prompts;
    };
    using Ids = std::vector<unsigned>;
    EXPECT_EQ(hover(video), Ids {58478});
    // The display surface alone changes the prompt over the video, from 58478 to 58479.
    ASSERT_TRUE(a->CreateDisplaySurface());
    EXPECT_EQ(hover(video), Ids {58479});
    EXPECT_EQ(hover(margin), Ids {58507});
    // The viewer tile's prompt wins although the surface still exists.
    a->m_bViewerTile = true;
    EXPECT_EQ(hover(video), Ids {58477});

    // A press on the viewer tile arms the main window's timer 111 and
    // starts no drag.
    Send(widget, QEvent::MouseButtonPress, widget->mapToGlobal(video), Qt::LeftButton);
    Send(widget, QEvent::MouseMove, Centre(b), Qt::LeftButton);
    Send(widget, QEvent::MouseButtonRelease, Centre(b), Qt::NoButton);
    // Exactly one timer entry, from the press; the move and the release over B add nothing.
    EXPECT_EQ(m_frame.timers, (std::vector<std::pair<unsigned, unsigned>> {{111, 50}}));
    EXPECT_EQ(Order(), QStringLiteral("AB"));

    // A menu asked for from the keyboard opens where the cursor is.
    int menusOnB = 0;
    // The event below is sent to A's widget but the cursor is over B, so a count here proves that
    // the camera under the cursor opens the menu.
    WidgetOf(b)->menuRunner = [&](const zk::menus::MenuItem&, QPoint) {
        ++menusOnB;
        return 0u;
    };
    QCursor::setPos(Centre(b));
    // Some platform plugins ignore setPos; without a moved cursor the rest would test nothing.
    if (QCursor::pos() != Centre(b))
        GTEST_SKIP() << "the platform does not move the cursor";
    // Both positions are the origin, so the menu can reach B only by way of the cursor's real
    // position.
    QContextMenuEvent keyboard(QContextMenuEvent::Keyboard, QPoint(0, 0), QPoint(0, 0));
    QApplication::sendEvent(widget, &keyboard);
    EXPECT_EQ(menusOnB, 1);
}

TEST_F(CameraInputGui, DoubleClickAndEscape)
{
    CCameraWnd* camera = AddCamera(QStringLiteral("A"));
    m_layout.OnSize(0, 0);
    CCameraWidget* widget = WidgetOf(camera);
    const QPoint inside = widget->VideoRect().center();
    const auto doubleClick = [&](QPoint local) {
        // The double-click event is sent by itself, without the press and release that come before
        // it in real use.
        QMouseEvent event(QEvent::MouseButtonDblClick, local, local, widget->mapToGlobal(local),
            Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(widget, &event);
    };

    // Full screen: the layout leaves it (the camera does nothing else).
    m_layout.SetFullScreen(true);
    doubleClick(inside);
    EXPECT_FALSE(camera->m_bDesktopWindow);
    // The equality also shows that the click handed over one command and no second one.
    EXPECT_EQ(m_layout.commands, std::vector<unsigned> {32819});
    m_layout.SetFullScreen(false);

    // Mode 0 in the margin of a layout camera: nothing; on the video: shown
    // alone, maximised and frameless; Escape returns it.
    doubleClick(QPoint(inside.x(), widget->VideoRect().top() - 1));
    EXPECT_FALSE(camera->m_bDesktopWindow);
    doubleClick(inside);
    EXPECT_TRUE(camera->m_bShownAlone);
    EXPECT_TRUE(widget->isWindow());
    EXPECT_TRUE(widget->windowFlags() & Qt::FramelessWindowHint);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(widget, &escape);
    EXPECT_FALSE(camera->m_bShownAlone);
    EXPECT_FALSE(widget->isWindow());
}

TEST_F(CameraInputGui, DesktopWindowFitsTheScreenAndRunsItsShortcuts)
{
    CCameraWnd* camera = AddCamera(QStringLiteral("A"));
    m_layout.OnSize(0, 0);
    CCameraWidget* widget = WidgetOf(camera);
    const QString metrics = Key(QStringLiteral("A")) + QStringLiteral("\\WindowMetrics");
    // 5000 lies far beyond the screen, so the window can only be visible if its saved place is
    // corrected on opening.
    SetRegDword(kRegistryRoot, metrics, QStringLiteral("Left"), 5000);
    SetRegDword(kRegistryRoot, metrics, QStringLiteral("Top"), 5000);
    // Ctrl+Z (virtual key 0x5A) runs 32793, Ctrl+N runs 32792.
    const QByteArray table
        = PackAccelTable({{FVIRTKEY | FCONTROL, 0x5A, 32793}, {FVIRTKEY | FCONTROL, 0x4E, 32792}});
    HKEY key = OpenAppSubKey(kRegistryRoot, QStringLiteral("AccelMap"));
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(RegSetValueEx(key, QStringLiteral("Default"), REG_BINARY, table.constData(),
                  DWORD(table.size())),
        0);
    RegCloseKey(key);
    camera->OnCommand(32792);
    ASSERT_TRUE(widget->isWindow());
    EXPECT_EQ(widget->windowTitle(), QStringLiteral("A"));
    EXPECT_FALSE(widget->windowFlags() & Qt::WindowStaysOnTopHint);
    const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(work.contains(widget->geometry())) << widget->geometry().x();
    // No Width or Height was stored, so this is the default size.
    EXPECT_EQ(widget->size(), QSize(320, 240));
    ASSERT_EQ(widget->Shortcuts().size(), 2u);

    // A zoom other than 1.0 is set first; otherwise the check after the shortcut would pass
    // without any effect.
    camera->SetZoom({QRect(0, 0, 100, 100), 0.5});
    // The signal is emitted directly, so the test needs no keyboard focus. Index 0 is Ctrl+Z, the
    // first entry of the table.
    emit widget->Shortcuts()[0]->activated();
    EXPECT_DOUBLE_EQ(camera->ZoomState().factor, 1.0);
    camera->OnCommand(1104);
    EXPECT_TRUE(widget->windowFlags() & Qt::WindowStaysOnTopHint);
    // Qt hides a window when its flags change, so it has to be shown again after the switch to
    // topmost.
    EXPECT_TRUE(widget->isVisible());

    // The close box returns it; the shortcuts go with the desktop window.
    widget->close();
    EXPECT_FALSE(camera->m_bDesktopWindow);
    EXPECT_FALSE(widget->isWindow());
    EXPECT_TRUE(widget->Shortcuts().empty());
    // Closing leaves "spawn" at 1; the fallback 9 would tell that it was never written.
    EXPECT_EQ(GetRegDword(kRegistryRoot, Key(QStringLiteral("A")), QStringLiteral("spawn"), 9), 1u);
}

// Camera threads that end at once: the capture device's own thread is the
// graph's.
struct NoCameraThreads : ICameraThreadFactory {
    WorkerThread::Body MakeBody(
        int, CCameraWnd&, ThreadPriority, std::shared_ptr<CameraThreadToken>) override
    {
        // The body returns at once, so no camera thread touches the camera while the test reads
        // its state.
        return [] { return 0u; };
    }
};

// A capture-device camera started on a fake V4L2 device: its menu's hardware
// pages are those the open device offers, each enabled but the preview pin's
// (grey, with its reason); the stop takes them all away.
TEST_F(CameraInputGui, HardwarePagesOfferWhatTheOpenDeviceHas)
{
    // The single frame size is the same 64 by 48 that the loop stores as xres and yres.
    const FakeV4l2Format yuyv {V4L2_PIX_FMT_YUYV, {{64, 48}}};
    const FakeV4l2Control brightness {V4L2_CID_BRIGHTNESS, 0, 255, 1, 128, 128};
    const FakeV4l2Input composite {"Composite", V4L2_INPUT_TYPE_CAMERA, true};
    const FakeV4l2Input svideo {"S-Video", V4L2_INPUT_TYPE_CAMERA, true};
    const FakeV4l2Input tuner {"Television", V4L2_INPUT_TYPE_TUNER, true};
    struct Case {
        const char* name;
        std::vector<FakeV4l2Control> controls;
        std::vector<FakeV4l2Input> inputs;
        std::vector<unsigned> pages;
    };
    // The ids 58623, 58629 and 58627 are in all three rows. The row with a brightness control adds
    // 58624 and 58628, the row with three inputs adds 58630 and 58632.
    const Case cases[] = {
        {"webcam", {brightness}, {{"Camera 1"}}, {58624, 58623, 58628, 58629, 58627}},
        {"card", {}, {composite, svideo, tuner}, {58623, 58629, 58627, 58630, 58632}},
        // One input leaves nothing to choose.
        {"one input", {}, {composite}, {58623, 58629, 58627}},
    };
    m_app.running = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromLatin1(c.name);
        // The settings are written before the camera is created, so both its creation and its
        // start find them.
        for (const auto& [value, data] : {std::pair {"type", DWORD(kDirectShowSource)},
                 std::pair {"xres", DWORD(64)}, std::pair {"yres", DWORD(48)}})
            SetRegDword(kRegistryRoot, Key(name), QString::fromLatin1(value), data);
        SetRegString(
            kRegistryRoot, Key(name), QStringLiteral("Fake Camera"), QStringLiteral("dsname"));
        // The fake kernel lives for one pass of the loop and the camera's capture provider works
        // through it, so the camera is deleted before the pass ends.
        FakeV4l2Kernel kernel;
        FakeV4l2Device device;
        device.formats = {yuyv};
        device.controls = c.controls;
        device.inputs = c.inputs;
        kernel.AddDevice(std::move(device));
        CCameraWnd* camera = AddCamera(name);
        m_layout.OnSize(0, 0);
        // The thread factory and the graph have to be in place before Start, which uses them.
        camera->SetThreadFactory(std::make_shared<NoCameraThreads>());
        camera->SetCaptureGraph(std::make_unique<DeviceCaptureGraph>(
            std::vector<std::shared_ptr<ICaptureDeviceProvider>> {
                std::make_shared<V4l2CaptureProvider>(kernel.Io())}));
        CCameraWidget* widget = WidgetOf(camera);
        zk::menus::MenuItem shown;
        widget->menuRunner = [&](const zk::menus::MenuItem& menu, QPoint) {
            shown = menu;
            return 0u;
        };
        // Opens the menu anew on each call and returns a copy of its last entry, so a result taken
        // before the stop is not changed by the menu opened after it.
        const auto pages = [&] {
            const QPoint inside = widget->VideoRect().center();
            QContextMenuEvent event(QContextMenuEvent::Mouse, inside, widget->mapToGlobal(inside));
            QApplication::sendEvent(widget, &event);
            return shown.items.back();
        };

        ASSERT_EQ(camera->Start(), S_OK);
        zk::menus::MenuItem offered = pages();
        EXPECT_EQ(offered.text, QStringLiteral("&Hardware property pages..."));
        EXPECT_TRUE(offered.enabled);
        EXPECT_EQ(offered.CommandIds(), c.pages);
        for (const zk::menus::MenuItem& item : offered.items)
            EXPECT_EQ(item.enabled, item.id != 58627) << item.id;

        camera->Stop();
        // The availability bits are what the menu is built from; clearing them is why the submenu
        // below is empty and grey.
        EXPECT_EQ(camera->m_nDevicePages.load(), 0u);
        offered = pages();
        EXPECT_TRUE(offered.items.empty());
        EXPECT_FALSE(offered.enabled);
        // Taken out of the list before the delete, so the fixture does not free it again and the
        // next case starts with position 0.
        std::erase(m_layout.CameraList(), camera);
        delete camera;
    }
}

} // namespace
} // namespace zk::test
