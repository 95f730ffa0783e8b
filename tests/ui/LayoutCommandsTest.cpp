// The layout window's commands offscreen: full screen with timer 1 and the
// frame calls, the auto-cycle tick and header double-click, the menu states,
// the settings commands, PTZ and the tool commands on the selected camera,
// and the prompts.
#include "ui/LayoutWnd.h"

#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/SheetRequests.h"
#include "app/ZorvKelmApp.h"
#include "camera/CameraWnd.h"
#include "platform/clock/Clock.h"
#include "tests/app/FakeAppUi.h"
#include "tests/support/TempDataRoot.h"
#include "ui/CameraWidget.h"
#include "ui/LayoutCommandRules.h"
#include "ui/MainFrame.h"

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include <memory>

namespace zk::test {
namespace {

using layout::kCycleTimerId;

// Runs a real layout window against a temporary data root, a test clock and a fake application UI.
// The frame hooks only record what the window asks for, so a test sends a command or a Qt event
// and then compares registry values, shared status, the armed timer and the recorded calls.
class LayoutCommandsGui : public ::testing::Test {
protected:
    LayoutCommandsGui()
    {
        // The status block is reset and handed to the application before any control or camera is
        // created, so that everything built later finds it in place.
        ResetSharedStatusBlock(*m_block);
        m_app.m_pStatus = m_block.get();
        m_layout.SetHostState([] { return CLayoutWnd::HostState {}; });
        CLayoutWnd::FrameHooks hooks;
        hooks.sysCommand = [this](unsigned command) { m_calls.push_back(command); };
        // System commands and resizes go into one list, with 0 for a resize, so that a test can
        // also check their order.
        hooks.resizeFrame = [this] { m_calls.push_back(0); };
        hooks.setPrompt = [this](unsigned id) { m_prompts.push_back(id); };
        m_layout.SetFrameHooks(std::move(hooks));
        m_layout.CreateControls();
        m_layout.resize(800, 624);
    }

    // Adds a camera at the end of the layout's list and returns the same pointer the list holds.
    CCameraWnd* AddCamera(const QString& name, bool running = true)
    {
        // The position is the list's size before the camera is added, so the first camera gets 0
        // and the next one 1.
        SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\") + name, QStringLiteral("pos"),
            DWORD(m_layout.CameraList().size()));
        auto camera = std::make_unique<CCameraWnd>(name, m_clock);
        EXPECT_TRUE(CreateCameraWindow(*camera, &m_layout, QRect(), name, true));
        camera->m_bRunning = running;
        m_layout.CameraList().push_back(camera.get());
        // The smart pointer covers the setup only; after the release it no longer deletes the
        // camera.
        return camera.release();
    }

    // No test expects 99, so a value that was not written shows up as a mismatch.
    DWORD Read(const QString& key, const QString& value, DWORD fallback = 99)
    {
        return GetRegDword(kRegistryRoot, key, value, fallback);
    }

    // Empty when the timer is not armed, otherwise its interval in milliseconds.
    std::optional<unsigned> CycleTimer() const { return m_layout.ArmedInterval(kCycleTimerId); }

    // Only the double-click event itself is sent, without the press that comes first in real use.
    // sendEvent returns after the event is handled, so results can be checked at once.
    void DoubleClick(QPointF at)
    {
        QMouseEvent event(
            QEvent::MouseButtonDblClick, at, at, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&m_layout, &event);
    }

    void Move(QPointF at)
    {
        QMouseEvent event(QEvent::MouseMove, at, at, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(&m_layout, &event);
    }

    // The order of the members matters: the application takes the UI and the clock, so they come
    // first, and the layout is built last and destroyed first, while the objects it works with
    // still exist.
    TempDataRoot m_root;
    TestClock m_clock;
    FakeAppUi m_ui;
    CZorvKelmApp m_app {m_ui, m_clock};
    std::unique_ptr<SharedStatusBlock> m_block = std::make_unique<SharedStatusBlock>();
    std::vector<unsigned> m_calls; // SC_ values, 0 for OnSize(-1, 0, 0)
    std::vector<unsigned> m_prompts;
    CLayoutWnd m_layout {nullptr, m_clock};
};

TEST_F(LayoutCommandsGui, FullScreenWritesStateCallsTheFrameAndDrivesTimer1)
{
    AddCamera(QStringLiteral("a"));
    const QString metrics = QStringLiteral("WindowMetrics");
    const QString options = QStringLiteral("Options");
    // A frame that is already maximized gets only the resize, both on entering and on leaving.
    struct Case {
        DWORD maximized;
        DWORD liveCycle;
        std::vector<unsigned> enterCalls;
        std::vector<unsigned> leaveCalls;
    };
    // 0: OnSize(-1, 0, 0), which also follows a system command.
    const std::vector<unsigned> maximize {CMainFrame::SC_MAXIMIZE, 0};
    const std::vector<unsigned> restore {CMainFrame::SC_RESTORE, 0};
    for (const Case& c : {Case {0, 1, maximize, restore}, Case {0, 0, maximize, restore},
             Case {1, 1, {0}, {0}}, Case {1, 0, {0}, {0}}}) {
        SCOPED_TRACE(testing::Message() << c.maximized << c.liveCycle);
        // Both values are written before the command because the toggle takes its decision from
        // the stored settings.
        SetRegDword(kRegistryRoot, metrics, QStringLiteral("Maximized"), c.maximized);
        SetRegDword(kRegistryRoot, options, QStringLiteral("livecycle"), c.liveCycle);
        m_calls.clear();
        // The 5 is a marker that differs from both expected results, so an untouched value would
        // be noticed.
        StoreShared(m_block->wantedCamera, 5);
        ASSERT_TRUE(m_layout.OnCommand(32819, nullptr));
        EXPECT_TRUE(m_layout.IsFullScreen());
        EXPECT_EQ(Read(metrics, QStringLiteral("FullScreen")), 1u);
        EXPECT_EQ(m_calls, c.enterCalls);
        // "cyclesec" is not stored yet, so the 3000 ms come from a default of three seconds.
        EXPECT_EQ(CycleTimer(), c.liveCycle ? std::optional<unsigned>(3000) : std::nullopt);
        // With "livecycle" the pass narrows the wanted camera to the shown one.
        const int32_t slot = m_layout.CameraList().front()->Slot()->slotIndex;
        EXPECT_EQ(LoadShared(m_block->wantedCamera), c.liveCycle ? slot : kAllCamerasWanted);

        // Escape leaves.
        m_calls.clear();
        // The marker is set again, since without "livecycle" the field already holds the value
        // expected after leaving.
        StoreShared(m_block->wantedCamera, 5);
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(&m_layout, &escape);
        EXPECT_FALSE(m_layout.IsFullScreen());
        EXPECT_EQ(Read(metrics, QStringLiteral("FullScreen")), 0u);
        EXPECT_EQ(m_calls, c.leaveCalls);
        EXPECT_FALSE(CycleTimer());
        EXPECT_EQ(LoadShared(m_block->wantedCamera), kAllCamerasWanted);
    }

    // A double-click in full screen leaves it; "cyclesec" is clamped.
    for (const auto& [seconds, interval] :
        {std::pair {0u, 1000u}, {0xFFFFFFFFu, kTimerMaximumMs}}) {
        SetRegDword(kRegistryRoot, options, QStringLiteral("cyclesec"), seconds);
        SetRegDword(kRegistryRoot, options, QStringLiteral("livecycle"), 1);
        // Each round starts outside full screen, because the double-click of the round before has
        // left it; otherwise this toggle would leave instead of enter.
        m_layout.OnFullScreen();
        EXPECT_EQ(CycleTimer(), interval);
        DoubleClick({400, 300});
        EXPECT_FALSE(m_layout.IsFullScreen());
    }
}

TEST_F(LayoutCommandsGui, AutoCycleCommandAndTimerTick)
{
    CCameraWnd* a = AddCamera(QStringLiteral("a"));
    CCameraWnd* b = AddCamera(QStringLiteral("b"));
    AddCamera(QStringLiteral("c"));
    const QString options = QStringLiteral("Options");
    SetRegDword(kRegistryRoot, options, QStringLiteral("cyclesec"), 2);

    // Outside full screen only the flag flips.
    m_layout.OnCommand(32828, nullptr);
    // Nothing was stored before the first command, yet flipping wrote 0, so a missing "livecycle"
    // counts as on.
    EXPECT_EQ(Read(options, QStringLiteral("livecycle")), 0u);
    EXPECT_FALSE(CycleTimer());
    m_layout.OnFullScreen();
    EXPECT_FALSE(CycleTimer());
    m_layout.OnCommand(32828, nullptr);
    // Turning the cycle on inside full screen arms the timer at once: 2 seconds give 2000 ms. The
    // next command stops it again without leaving full screen.
    EXPECT_EQ(CycleTimer(), 2000u);
    m_layout.OnCommand(32828, nullptr);
    EXPECT_FALSE(CycleTimer());
    m_layout.OnCommand(32828, nullptr);

    // A tick steps on from a running selected camera in the layout.
    m_layout.SelectCamera(a);
    // The tick is called directly, so the test doesn't wait for a real interval.
    m_layout.OnTimer(kCycleTimerId);
    EXPECT_EQ(m_layout.GetSelectedCamera(), b);
    // In a desktop window or stopped: nothing.
    b->m_bDesktopWindow = true;
    // The third camera is running and free all the time, so the unchanged selection is due to the
    // state of the selected one.
    m_layout.OnTimer(kCycleTimerId);
    EXPECT_EQ(m_layout.GetSelectedCamera(), b);
    // The flag is cleared first so that the next tick tests the stopped state alone.
    b->m_bDesktopWindow = false;
    b->m_bRunning = false;
    m_layout.OnTimer(kCycleTimerId);
    EXPECT_EQ(m_layout.GetSelectedCamera(), b);
}

TEST_F(LayoutCommandsGui, HeaderDoubleClickStepsWithTwoOrMoreCameras)
{
    CCameraWnd* a = AddCamera(QStringLiteral("a"));
    DoubleClick({100, 10});
    EXPECT_EQ(m_layout.GetSelectedCamera(), a); // the only camera, unchanged
    // With a single camera GetSelectedCamera falls back to it although it is not marked as
    // selected. The second camera ends this fallback.
    EXPECT_FALSE(a->IsSelected());
    CCameraWnd* b = AddCamera(QStringLiteral("b"));
    AddCamera(QStringLiteral("c"));
    // A header double-click is a manual step and must work whether the auto-cycle is on or off.
    for (DWORD liveCycle : {0u, 1u}) {
        SetRegDword(
            kRegistryRoot, QStringLiteral("Options"), QStringLiteral("livecycle"), liveCycle);
        m_layout.SelectCamera(a);
        DoubleClick({100, 10});
        EXPECT_EQ(m_layout.GetSelectedCamera(), b) << liveCycle;
        // Below the header nothing steps.
        DoubleClick({100, 100});
        EXPECT_EQ(m_layout.GetSelectedCamera(), b) << liveCycle;
    }
    // A left press below the header de-selects; in it nothing changes.
    QMouseEvent header(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
        Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&m_layout, &header);
    EXPECT_EQ(m_layout.GetSelectedCamera(), b);
    QMouseEvent below(QEvent::MouseButtonPress, QPointF(5, 30), QPointF(5, 30), Qt::LeftButton,
        Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&m_layout, &below);
    // Null is possible here because several cameras exist; with one camera the fallback would
    // return it.
    EXPECT_EQ(m_layout.GetSelectedCamera(), nullptr);
}

TEST_F(LayoutCommandsGui, MenuStatesAndSettings)
{
    // Null entries are enough, since the menu state needs only the number of cameras. They are
    // cleared before real ones are added, which also lets the stored positions start at 0 again.
    for (int i = 0; i < 64; ++i)
        m_layout.CameraList().push_back(nullptr);
    EXPECT_FALSE(m_layout.ContextMenuItems().Find(32773)->enabled);
    m_layout.CameraList().clear();
    CCameraWnd* a = AddCamera(QStringLiteral("a"));
    CCameraWnd* b = AddCamera(QStringLiteral("b"));

    const QString layoutKey = QStringLiteral("layout");
    // A right-click opens the menu with its states; the choice runs.
    bool namesChecked = false;
    // Stands in for the popup: it records the state shown, and the id it returns is carried out
    // like a user's choice, which the stored factor of 3 proves.
    m_layout.menuRunner = [&](const menus::MenuItem& shown, QPoint) {
        namesChecked = shown.Find(32794)->checked;
        return 32871u;
    };
    QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(50, 10), QPoint(50, 10));
    QApplication::sendEvent(&m_layout, &click);
    EXPECT_TRUE(namesChecked);
    EXPECT_EQ(Read(layoutKey, QStringLiteral("factor")), 3u);
    // Choosing the same factor again keeps it, so the command sets a value and does not toggle.
    m_layout.OnCommand(32871, nullptr);
    EXPECT_EQ(Read(layoutKey, QStringLiteral("factor")), 3u);
    m_layout.OnCommand(32879, nullptr);
    EXPECT_EQ(Read(layoutKey, QStringLiteral("nup")), 2u);
    menus::MenuItem menu = m_layout.ContextMenuItems();
    EXPECT_TRUE(menu.Find(32773)->enabled);
    EXPECT_TRUE(menu.Find(32871)->checked);
    EXPECT_FALSE(menu.Find(32868)->checked);
    EXPECT_TRUE(menu.Find(32879)->checked);
    EXPECT_FALSE(menu.Find(32828)->enabled);
    // Position 9 ends up stored as 8, so the slider's path limits the factor.
    m_layout.FactorSlider().SetPos(9);
    m_layout.OnCommand(59002, &m_layout.FactorSlider());
    EXPECT_EQ(Read(layoutKey, QStringLiteral("factor")), 8u);

    // Names: every camera's strip goes, without a layout pass.
    m_layout.OnSize(0, 0);
    QWidget* widgetB = static_cast<CameraWidgetView*>(b->View())->Widget();
    const QRect placed = widgetB->geometry();
    m_layout.OnCommand(32794, nullptr);
    EXPECT_EQ(Read(layoutKey, QStringLiteral("camnames")), 0u);
    EXPECT_FALSE(a->m_bNamesShown);
    EXPECT_FALSE(b->m_bNamesShown);
    EXPECT_FALSE(m_layout.ContextMenuItems().Find(32794)->checked);
    EXPECT_EQ(widgetB->geometry(), placed);

    // Hiding disabled cameras.
    b->m_bEnabled = false;
    m_layout.OnCommand(32830, nullptr);
    EXPECT_EQ(Read(QStringLiteral("Options"), QStringLiteral("hidedisabled")), 1u);
    EXPECT_TRUE(widgetB->isHidden());
    EXPECT_TRUE(m_layout.ContextMenuItems().Find(32830)->checked);
}

TEST_F(LayoutCommandsGui, KeyboardMenuOpensWhereTheCursorIs)
{
    CCameraWnd* a = AddCamera(QStringLiteral("a"));
    // The window is shown and laid out first, so that the camera's picture has a real position on
    // the screen.
    m_layout.show();
    m_layout.OnSize(0, 0);
    CCameraWidget* widget = static_cast<CameraWidgetView*>(a->View())->Widget();
    int cameraMenus = 0;
    widget->menuRunner = [&](const menus::MenuItem&, QPoint) {
        ++cameraMenus;
        return 0u;
    };
    std::vector<QPoint> layoutMenus;
    m_layout.menuRunner = [&](const menus::MenuItem&, QPoint at) {
        layoutMenus.push_back(at);
        return 0u;
    };
    const auto keyboardMenu = [&] {
        // The event carries (0, 0) on purpose: the menu must be chosen and placed by the cursor,
        // not by the position in the event.
        QContextMenuEvent keyboard(QContextMenuEvent::Keyboard, QPoint(0, 0), QPoint(0, 0));
        QApplication::sendEvent(&m_layout, &keyboard);
    };

    // Over the camera's picture: the camera's menu.
    const QPoint video = widget->mapToGlobal(widget->VideoRect().center());
    QCursor::setPos(video);
    // Some platforms ignore setPos. The test is then skipped, as the cursor would not be over the
    // expected area.
    if (QCursor::pos() != video)
        GTEST_SKIP() << "the platform does not move the cursor";
    keyboardMenu();
    EXPECT_EQ(cameraMenus, 1);
    EXPECT_TRUE(layoutMenus.empty());

    // Over the header strip: the layout's own, at the cursor.
    const QPoint header = m_layout.mapToGlobal(QPoint(5, 10));
    QCursor::setPos(header);
    keyboardMenu();
    // The count still stands at 1, so the second key press did not open the camera's menu again.
    EXPECT_EQ(cameraMenus, 1);
    EXPECT_EQ(layoutMenus, std::vector<QPoint> {header});
}

TEST_F(LayoutCommandsGui, PtzAndToolCommandsActOnTheSelectedCamera)
{
    CCameraWnd* a = AddCamera(QStringLiteral("a"));
    CCameraWnd* b = AddCamera(QStringLiteral("b"));
    std::vector<std::pair<int, QString>> sent;
    // Both cameras report into the same list, so a command that reached the unselected one would
    // show up as an extra entry.
    for (CCameraWnd* camera : {a, b})
        camera->Engine()->ptzCommand
            = [&](int id, const QString& text) { sent.emplace_back(id, text); };
    // No selection, then a selected camera without PTZ: nothing.
    m_layout.OnCommand(58800, nullptr);
    m_layout.SelectCamera(b);
    m_layout.OnCommand(58800, nullptr);
    EXPECT_TRUE(sent.empty());
    // From here the same command gets through, so the PTZ flag alone held it back before.
    b->m_bPtzEnabled = true;
    m_layout.OnCommand(58800, nullptr);
    m_layout.OnCommand(58806, nullptr);
    m_layout.OnCommand(58690, nullptr);
    // The combo box is emptied first, so that index 0 is surely the test's own entry. Its spaces
    // are sent as plus signs.
    m_layout.PresetCombo()->clear();
    m_layout.PresetCombo()->addItem(QStringLiteral("Home pos 1"));
    m_layout.PresetCombo()->setCurrentIndex(0);
    m_layout.OnCommand(58722, m_layout.PresetCombo());
    m_layout.OnCommand(58727, nullptr);
    // A preset menu entry sends its entry of "presets" (the default list
    // "1" to "8") as the go-to-preset command.
    const std::vector<std::pair<int, QString>> expected {{58686, QString()}, {58692, QString()},
        {58690, QString()}, {58722, QStringLiteral("Home+pos+1")}, {58722, QStringLiteral("3")}};
    // The direction commands are shifted by 114 on their way to the camera: 58800 becomes 58686
    // and 58806 becomes 58692. 58690 and 58722 keep their number.
    EXPECT_EQ(sent, expected);

    // Snapshot: the selected camera's own command.
    std::vector<QString> snapshots;
    // The camera is captured by value because the loop variable changes; the recorded name then
    // tells which camera was asked.
    for (CCameraWnd* camera : {a, b})
        camera->m_commandHooks.saveSnapshot
            = [&snapshots, camera] { snapshots.push_back(camera->Name()); };
    m_layout.OnCommand(58473, nullptr);
    EXPECT_EQ(snapshots, std::vector<QString> {QStringLiteral("b")});

    // Record: the manual-recording flag; zoom one step in and out.
    m_layout.OnCommand(58500, nullptr);
    EXPECT_EQ(LoadShared(b->Slot()->manualRecording), 1);
    // A frame size and a full view at factor 1.0 give the zoom a defined start. One step in takes
    // 0.1 off the factor, and one step out adds it back.
    b->SetFrameSize({320, 240});
    b->SetZoom({QRect(0, 0, 320, 240), 1.0});
    m_layout.OnSize(0, 0);
    m_layout.OnCommand(32821, nullptr);
    EXPECT_DOUBLE_EQ(b->ZoomState().factor, 0.9);
    m_layout.OnCommand(32822, nullptr);
    EXPECT_DOUBLE_EQ(b->ZoomState().factor, 1.0);

    // No selection among two cameras: no snapshot; 58498 adds a camera
    // through the sheet.
    m_layout.SelectCamera(nullptr);
    m_layout.OnCommand(58473, nullptr);
    EXPECT_EQ(snapshots.size(), 1u);
    int sheets = 0;
    // Cancelling the sheet ends the command after it has been counted, so no settings need to be
    // filled in.
    m_layout.SetSheetRunner([&](CameraSheetRequest&) {
        ++sheets;
        return kSheetIdCancel;
    });
    m_layout.OnCommand(58498, nullptr);
    EXPECT_EQ(sheets, 1);

    // With a selected camera 58498 opens that camera's sheet.
    QString sheetOf;
    // This runner serves the sheet of an existing camera and is separate from the layout's own,
    // whose count therefore stays at 1.
    SetCameraSheetRunner([&](CameraSheetRequest& request) {
        sheetOf = request.keyName;
        return kSheetIdCancel;
    });
    m_layout.SelectCamera(a);
    m_layout.OnCommand(58498, nullptr);
    // The runner is set through a free function and refers to a local string, so it must be
    // removed before the test ends.
    SetCameraSheetRunner(nullptr);
    EXPECT_EQ(sheetOf, QStringLiteral("a"));
    EXPECT_EQ(sheets, 1);
}

TEST_F(LayoutCommandsGui, PromptsChangeOnlyWithTheArea)
{
    Move({10, 5});
    Move({50, 10});
    Move({60, 100});
    Move({70, 200});
    Move({70, 3});
    // Five moves give three prompts: two in the header, two below it and one back in the header,
    // with a prompt only at each change of area.
    EXPECT_EQ(m_prompts, (std::vector<unsigned> {58495, 58507, 58495}));
    // The pointer was last in the header, so the next move changes the area and asks for a prompt
    // again, this time the one for console mode.
    m_app.consoleMode = true;
    Move({70, 300});
    EXPECT_EQ(m_prompts.back(), 58459u);
}

TEST_F(LayoutCommandsGui, DesktopWindowStyleFollowsTheTaskBar)
{
    CCameraWnd* a = AddCamera(QStringLiteral("a"));
    CCameraWnd* b = AddCamera(QStringLiteral("b"));
    m_layout.show();
    m_layout.OnSize(0, 0);
    a->OnOpenInDesktopWindow();
    QWidget* own = static_cast<CameraWidgetView*>(a->View())->Widget();
    QWidget* inLayout = static_cast<CameraWidgetView*>(b->View())->Widget();
    // The rest makes sense only if the camera really has its own top-level window, so the test
    // stops here otherwise.
    ASSERT_TRUE(own->isWindow());
    const QRect place = own->geometry();
    // The mask removes the hint bits, so only the window type is compared.
    const auto type = [](QWidget* widget) { return widget->windowFlags() & Qt::WindowType_Mask; };

    m_layout.SetDesktopWindowStyle(false);
    EXPECT_FALSE(m_layout.InTaskBar());
    EXPECT_EQ(type(own), Qt::Tool);
    // Qt hides a widget when its window flags change, so the style change has to show it again and
    // keep its place.
    EXPECT_TRUE(own->isVisible());
    EXPECT_EQ(own->geometry(), place);
    EXPECT_FALSE(inLayout->isWindow());

    m_layout.SetDesktopWindowStyle(true);
    EXPECT_EQ(type(own), Qt::Window);
    EXPECT_TRUE(own->isVisible());
    EXPECT_EQ(own->geometry(), place);
    // The desktop window is closed here, before the fixture takes the layout down.
    a->OnClose();
}

} // namespace
} // namespace zk::test
