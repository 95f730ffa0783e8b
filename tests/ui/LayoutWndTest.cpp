// The live layout window offscreen: the layout pass on real camera windows
// and strip controls, selection, the PTZ controls, the file-name match under
// the list semaphore, sorting, adding a camera through a fake sheet, and the
// painting of the header and the PTZ strip.
#include "ui/LayoutWnd.h"

#include "app/CommandMailslot.h"
#include "app/NeighbourServices.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/ZorvKelmApp.h"
#include "camera/CameraSettings.h"
#include "camera/CameraWnd.h"
#include "platform/clock/Clock.h"
#include "platform/ipc/Mailslot.h"
#include "tests/app/FakeAppUi.h"
#include "tests/support/TempDataRoot.h"
#include "ui/CameraWidget.h"
#include "ui/LayoutGeometry.h"
#include "ui/controls/BitmapResources.h"

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

namespace zk::test {
namespace {

// The path is relative to the application's root key. Subkeys such as "\\PTZ" or "\\WebCam" are
// appended to it by the callers.
QString Key(const QString& name)
{
    return QStringLiteral("Cameras\\") + name;
}

// Fixture with a real layout window over a temporary data root, a hand-driven clock and a status
// block of its own. Tests change m_host, the registry or a camera's flags and then call OnSize or
// another handler directly, since no event loop does it for them.
class LayoutWndGui : public ::testing::Test {
protected:
    LayoutWndGui()
    {
        ResetSharedStatusBlock(*m_block);
        m_app.m_pStatus = m_block.get();
        // The layout asks for the host's state through this callback, so a test only has to change
        // m_host before the next pass.
        m_layout.SetHostState([this] { return m_host; });
        m_layout.CreateControls();
        // This is the size the expected numbers rest on: 24 header rows and 600 rows for cameras,
        // or 528 once the PTZ strip takes its 72.
        m_layout.resize(800, 624);
    }
    // The bitmap overrides are set through free functions and do not belong to the fixture, so
    // without this they would outlive the test that set them.
    ~LayoutWndGui() override { ClearBitmapOverrides(); }

    // A camera with a window in the layout, appended to the list.
    CCameraWnd* AddCamera(const QString& name, int pos = 0, bool ptz = false)
    {
        // The settings go into the registry before the camera is built, so that it finds its
        // position and PTZ switch there from the start.
        SetRegDword(kRegistryRoot, Key(name), QStringLiteral("pos"), DWORD(pos));
        SetRegDword(kRegistryRoot, Key(name) + QStringLiteral("\\PTZ"), QStringLiteral("enabled"),
            ptz ? 1 : 0);
        auto camera = std::make_unique<CCameraWnd>(name, m_clock);
        EXPECT_TRUE(CreateCameraWindow(*camera, &m_layout, QRect(), name, true));
        // The list holds plain pointers. Once the camera is released here the layout owns it, and
        // a test that takes one out of the list must delete it itself.
        m_layout.CameraList().push_back(camera.get());
        return camera.release();
    }

    static QWidget* WidgetOf(const CCameraWnd* camera)
    {
        // The cast is unchecked, so this is only for cameras whose window came from
        // CreateCameraWindow, as it does in AddCamera.
        return static_cast<CameraWidgetView*>(camera->View())->Widget();
    }

    QWidget* Control(unsigned id)
    {
        // A strip control carries its decimal id as object name. Searching direct children only
        // keeps widgets inside the camera windows out, and an unknown id gives null.
        return m_layout.findChild<QWidget*>(QString::number(id), Qt::FindDirectChildrenOnly);
    }

    QStringList ListedNames()
    {
        // The names come in the order of the list itself, which need not follow pos until the list
        // is sorted.
        QStringList names;
        for (const CCameraWnd* camera : m_layout.CameraList())
            names << camera->Name();
        return names;
    }

    // The order of these members matters: the layout is declared last, so it is destroyed first,
    // while the clock, host state, status block and application it was set up with still exist.
    TempDataRoot m_root;
    TestClock m_clock;
    FakeAppUi m_ui;
    CZorvKelmApp m_app {m_ui, m_clock};
    std::unique_ptr<SharedStatusBlock> m_block = std::make_unique<SharedStatusBlock>();
    CLayoutWnd::HostState m_host;
    CLayoutWnd m_layout {nullptr, m_clock};
};

TEST_F(LayoutWndGui, EmptyListHintHeaderButtonAndRightClickAdds)
{
    // With zeros the pass takes the window's present size, 800 x 624 here, while other values are
    // used as given. The header button then lands at 800 - 22 = 778.
    m_layout.OnSize(0, 0);
    CSkinButton& header = m_layout.HeaderButton();
    EXPECT_EQ(header.pos(), QPoint(778, 4));
    EXPECT_FALSE(header.isHidden());
    for (unsigned id : {58802u, 58690u, 58722u, 59002u})
        EXPECT_TRUE(Control(id)->isHidden()) << id;
    m_host.panesMinimised = true;
    m_layout.OnSize(0, 0);
    EXPECT_EQ(header.pos(), QPoint(608, 4));

    // The hint: light pixels inside the shrunk rectangle, none outside it
    // below the header.
    const QImage image = m_layout.grab().toImage();
    // In the 800 x 624 window this is the rectangle from (10, 32), 780 wide and 492 high.
    const QRect hint = m_layout.rect().adjusted(10, 32, -10, -100);
    int inside = 0;
    int outside = 0;
    // The count starts below the 24 header rows, whose own light pixels would otherwise be taken
    // for stray text.
    for (int y = 24; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // Only brightness is looked at, so the check does not depend on the font or on how its
            // edges are smoothed.
            if (qGray(image.pixel(x, y)) > 128)
                ++(hint.contains(x, y) ? inside : outside);
        }
    }
    EXPECT_GT(inside, 20);
    EXPECT_EQ(outside, 0);

    // A right-click on the empty layout opens the sheet: its context-menu
    // event does, not the press.
    int sheets = 0;
    // The runner takes the place of the modal sheet. Answering Cancel leaves the list empty, so
    // the steps after this start without a camera.
    m_layout.SetSheetRunner([&](CameraSheetRequest& sheet) {
        ++sheets;
        EXPECT_EQ(sheet.keyName, QStringLiteral("My Camera 1"));
        return kSheetIdCancel;
    });
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(100, 100), QPointF(100, 100),
        Qt::RightButton, Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(&m_layout, &press);
    EXPECT_EQ(sheets, 0);
    QContextMenuEvent menu(
        QContextMenuEvent::Mouse, QPoint(100, 100), m_layout.mapToGlobal(QPoint(100, 100)));
    QApplication::sendEvent(&m_layout, &menu);
    EXPECT_EQ(sheets, 1);

    // Below 110 pixels wide nothing moves.
    CCameraWnd* camera = AddCamera(QStringLiteral("a"));
    m_layout.OnSize(0, 0);
    const QRect placed = WidgetOf(camera)->geometry();
    EXPECT_EQ(placed, QRect(0, 24, 800, 600));
    // Only the pass is given this size; the widget itself stays 800 wide. The camera and the
    // header button must both keep their earlier places.
    m_layout.OnSize(109, 300);
    EXPECT_EQ(WidgetOf(camera)->geometry(), placed);
    EXPECT_EQ(header.pos(), QPoint(608, 4));
    QMouseEvent again(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::RightButton,
        Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(&m_layout, &again);
    EXPECT_EQ(sheets, 1);
}

TEST_F(LayoutWndGui, PtzStripControlsAtTheTablesPlaces)
{
    CCameraWnd* plain = AddCamera(QStringLiteral("plain"), 0);
    CCameraWnd* ptz = AddCamera(QStringLiteral("ptz"), 1, true);
    m_layout.OnSize(0, 0);
    ASSERT_TRUE(m_layout.PtzShown());
    // Two 4:3 cameras in 800 x 528: side by side.
    EXPECT_EQ(WidgetOf(plain)->geometry(), QRect(0, 24, 400, 528));
    // Side by side, a 4:3 picture fits at 400 x 300. Stacked tiles of 800 x 264 would hold only
    // 352 x 264, so two columns win.
    EXPECT_EQ(WidgetOf(ptz)->geometry(), QRect(400, 24, 400, 528));
    // The top row of the strip, 552. The table's places are offsets from it, so 58690 stands at
    // (18, 566).
    const int b = 624 - 72;
    const struct {
        unsigned id;
        QPoint pos;
    } expected[] = {
        {58802, {20, b + 1}},
        {58690, {18, b + 14}},
        {58800, {3, b + 17}},
        {58801, {63, b + 17}},
        {58803, {20, b + 57}},
        {58805, {105, b + 3}},
        {58693, {105, b + 15}},
        {58806, {105, b + 59}},
        {58722, {158, b + 30}},
        {59002, {690, b + 12}},
    };
    std::vector<QRect> rects;
    for (const auto& e : expected) {
        QWidget* control = Control(e.id);
        ASSERT_NE(control, nullptr) << e.id;
        EXPECT_EQ(control->pos(), e.pos) << e.id;
        EXPECT_FALSE(control->isHidden()) << e.id;
        const QRect r = control->geometry();
        // QRect::bottom() is the last row inside the rectangle, so 623 is the lowest row of a
        // window 624 high.
        EXPECT_LE(r.bottom(), 623) << e.id;
        // 58722 takes no part in the overlap check in either direction: it is not compared, and
        // its rectangle is not kept for the controls after it.
        if (e.id != 58722) {
            for (const QRect& other : rects)
                EXPECT_FALSE(r.intersects(other)) << e.id;
            rects.push_back(r);
        }
    }
    // Starting at x 690, a width of 110 reaches exactly to the right edge at 800.
    EXPECT_EQ(Control(59002)->size(), QSize(110, 13));
    // Layout "factor" missing: position 1 of 1 to 9.
    EXPECT_EQ(m_layout.FactorSlider().GetPos(), 1);
    EXPECT_EQ(m_layout.FactorSlider().GetCurrent(), 1);
    EXPECT_EQ(m_layout.FactorSlider().Maximum(), 9);
    EXPECT_EQ(Control(58722)->width(), 112);
    EXPECT_EQ(m_layout.PtzButton(0).Style(), CSkinButton::kFireOnDown);
    EXPECT_EQ(m_layout.PtzButton(1).Style(), 0u);

    // No PTZ camera taking part: hidden, and the area keeps its bottom.
    ptz->m_bDesktopWindow = true;
    // Setting the flag moves nothing by itself; the next pass reads it.
    m_layout.OnSize(0, 0);
    EXPECT_FALSE(m_layout.PtzShown());
    EXPECT_EQ(WidgetOf(plain)->geometry(), QRect(0, 24, 800, 600));
    for (const auto& e : expected)
        EXPECT_TRUE(Control(e.id)->isHidden()) << e.id;
    ptz->m_bDesktopWindow = false;
    // From here each cause is undone before the next is tried, so each is seen to hide the strip
    // alone. A height of 200 is the largest that still goes without it.
    m_layout.OnSize(800, 200);
    EXPECT_FALSE(m_layout.PtzShown());
    m_host.vanilla = true;
    m_layout.OnSize(0, 0);
    EXPECT_FALSE(m_layout.PtzShown());
    m_host.vanilla = false;
    m_layout.SetFullScreen(true);
    m_layout.OnSize(0, 0);
    EXPECT_FALSE(m_layout.PtzShown());
    EXPECT_TRUE(m_layout.HeaderButton().isHidden());
}

TEST_F(LayoutWndGui, FullScreenViewerAndDesktopWindows)
{
    CCameraWnd* a = AddCamera(QStringLiteral("a"), 0);
    CCameraWnd* b = AddCamera(QStringLiteral("b"), 1);
    CCameraWnd* desk = AddCamera(QStringLiteral("desk"), 2);
    desk->m_bDesktopWindow = true;
    // The flag, the odd rectangle and the hidden state are values no pass would produce here, so a
    // pass that touched this camera would show at the end.
    desk->m_bShownAlone = true;
    WidgetOf(desk)->setGeometry(5, 6, 7, 8);
    WidgetOf(desk)->hide();

    m_layout.SetFullScreen(true);
    m_layout.SelectCamera(b);
    // Only the flag is set and no camera thread runs; the flag is what the pass looks at.
    b->m_bRunning = true;
    // Starting from another value proves that the slot index found below was written by the pass.
    m_block->wantedCamera = kAllCamerasWanted;
    m_layout.OnSize(0, 0);
    EXPECT_EQ(WidgetOf(b)->geometry(), QRect(0, 0, 800, 624));
    EXPECT_FALSE(WidgetOf(b)->isHidden());
    EXPECT_TRUE(WidgetOf(a)->isHidden());
    EXPECT_EQ(m_block->wantedCamera, b->Slot()->slotIndex);

    // With none selected in full screen, SelectCamera lays out again: the
    // grid over the whole window (one column of two beats two columns).
    m_layout.SelectCamera(nullptr);
    EXPECT_FALSE(WidgetOf(a)->isHidden());
    // Stacked tiles of 800 x 312 hold a 4:3 picture of 416 x 312, while two columns of 400 x 624
    // would hold 400 x 300.
    EXPECT_EQ(WidgetOf(a)->geometry(), QRect(0, 0, 800, 312));
    EXPECT_EQ(WidgetOf(b)->geometry(), QRect(0, 312, 800, 312));

    // The clip viewer: the first non-desktop camera alone, flagged.
    m_layout.SetFullScreen(false);
    m_host.viewerShown = true;
    m_layout.OnSize(0, 0);
    EXPECT_EQ(WidgetOf(a)->geometry(), QRect(0, 34, 800, 590));
    EXPECT_TRUE(a->m_bShownAlone);
    EXPECT_TRUE(WidgetOf(b)->isHidden());
    EXPECT_FALSE(b->m_bShownAlone);
    m_layout.SelectCamera(b);
    m_layout.OnSize(0, 0);
    EXPECT_TRUE(b->m_bShownAlone);
    EXPECT_FALSE(a->m_bShownAlone);
    EXPECT_TRUE(WidgetOf(a)->isHidden());
    // Leaving the viewer does not clear the flag at once; the grid pass that follows does.
    m_host.viewerShown = false;
    m_layout.OnSize(0, 0);
    EXPECT_FALSE(b->m_bShownAlone);

    // The desktop-window camera was never moved, shown or hidden.
    EXPECT_EQ(WidgetOf(desk)->geometry(), QRect(5, 6, 7, 8));
    EXPECT_TRUE(WidgetOf(desk)->isHidden());
    EXPECT_TRUE(desk->m_bShownAlone);
}

TEST_F(LayoutWndGui, SelectionWalksFromTheEndAndSkipsCamerasWithoutASlot)
{
    CCameraWnd* a = AddCamera(QStringLiteral("Alpha"));
    EXPECT_EQ(m_layout.GetSelectedCamera(), a); // the only camera
    CCameraWnd* b = AddCamera(QStringLiteral("Beta"));
    CCameraWnd* c = AddCamera(QStringLiteral("Gamma"));
    // With several cameras there is no fallback: without a selection the answer is null.
    EXPECT_EQ(m_layout.GetSelectedCamera(), nullptr);

    // Setting the flags directly gives two selected cameras at once, a state SelectCamera would
    // not leave behind, to show which of them counts.
    a->SetSelected(true);
    c->SetSelected(true);
    EXPECT_EQ(m_layout.GetSelectedCamera(), c); // the last selected
    // The return value is the camera that was selected before, found from the end of the list. The
    // call then leaves the new one as the only selection, so Alpha's flag goes as well.
    EXPECT_EQ(m_layout.SelectCamera(b), c);
    EXPECT_FALSE(a->IsSelected());
    EXPECT_TRUE(b->IsSelected());
    EXPECT_FALSE(c->IsSelected());

    // The name is compared without regard to case, and unlike SelectCamera this returns the camera
    // it found.
    EXPECT_EQ(m_layout.SelectCameraByName(QStringLiteral("gAMMA")), c);
    EXPECT_TRUE(c->IsSelected());
    EXPECT_FALSE(b->IsSelected());
    // A name that matches no camera still clears the selection.
    EXPECT_EQ(m_layout.SelectCameraByName(QStringLiteral("none")), nullptr);
    EXPECT_EQ(m_layout.GetSelectedCamera(), nullptr);

    // A camera without a slot is skipped: its flag stays as it was.
    CameraStatus* slot = a->Slot();
    StoreShared(slot->selected, uint8_t(1));
    // The status slot stays in memory with its flag set to 1 and only the engine's pointer to it
    // goes, so the flag can be checked after the camera is passed over.
    a->Engine()->slot = nullptr;
    m_layout.SelectCamera(b);
    EXPECT_EQ(slot->selected, 1);
    EXPECT_EQ(m_layout.GetSelectedCamera(), b);
    // The camera gets its slot back before the fixture is torn down.
    a->Engine()->slot = slot;
}

TEST_F(LayoutWndGui, RecordCommandTogglesTheSelectedCamerasManualRecording)
{
    // Two cameras are needed here: a single one would count as selected without any selection.
    CCameraWnd* a = AddCamera(QStringLiteral("Alpha"));
    CCameraWnd* b = AddCamera(QStringLiteral("Beta"));
    // No selection: taken, nothing done.
    EXPECT_TRUE(m_layout.OnLayoutCommand(CLayoutWnd::kCmdRecord));
    EXPECT_EQ(LoadShared(a->Slot()->manualRecording), 0);
    EXPECT_EQ(LoadShared(b->Slot()->manualRecording), 0);

    ASSERT_EQ(m_layout.SelectCameraByName(QStringLiteral("beta")), b);
    EXPECT_TRUE(m_layout.OnLayoutCommand(CLayoutWnd::kCmdRecord));
    EXPECT_EQ(LoadShared(a->Slot()->manualRecording), 0);
    EXPECT_EQ(LoadShared(b->Slot()->manualRecording), 1);
    // Without a picture the snapshot does nothing, but the command is taken.
    EXPECT_TRUE(m_layout.OnLayoutCommand(CLayoutWnd::kCmdSnapshot));
}

TEST_F(LayoutWndGui, PtzControlsFollowTheSelectedCamera)
{
    CCameraWnd* plain = AddCamera(QStringLiteral("plain"));
    CCameraWnd* ptz = AddCamera(QStringLiteral("ptz"), 1, true);
    // The eight buttons and the preset list go on and off together. Anything in between fails
    // here, so callers need only the one answer.
    auto enabled = [this] {
        int on = 0;
        for (size_t i = 0; i < 8; ++i)
            on += m_layout.PtzButton(i).isEnabled() ? 1 : 0;
        EXPECT_TRUE(on == 0 || on == 8);
        EXPECT_EQ(m_layout.PresetCombo()->isEnabled(), on == 8);
        return on == 8;
    };
    auto entries = [this] {
        QStringList items;
        for (int i = 0; i < m_layout.PresetCombo()->count(); ++i)
            items << m_layout.PresetCombo()->itemText(i);
        return items;
    };
    m_layout.UpdatePtzControls();
    EXPECT_FALSE(enabled());
    m_layout.SelectCamera(plain);
    EXPECT_FALSE(enabled());

    const struct {
        const char* presets;
        QStringList items;
    } cases[] = {
        {"a\nb", {"a"}},
        {"a\nb\n", {"a", "b"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        // The presets change after the camera was built, so the list has to be read from the
        // registry at the moment of selection.
        SetRegString(kRegistryRoot, Key(QStringLiteral("ptz")) + QStringLiteral("\\PTZ"),
            QString::fromUtf8(c.presets), QStringLiteral("presets"));
        // Selecting the other camera first makes every round a real change of selection. The empty
        // text comes after a round with two entries, so entries left over from it would be seen.
        m_layout.SelectCamera(plain);
        m_layout.SelectCamera(ptz);
        EXPECT_TRUE(enabled());
        EXPECT_EQ(entries(), c.items) << c.presets;
    }
    m_layout.SelectCamera(plain);
    EXPECT_FALSE(enabled());
    EXPECT_EQ(m_layout.PresetCombo()->count(), 0);
}

TEST_F(LayoutWndGui, MatchesSelectedCamera)
{
    CCameraWnd* only = AddCamera(QStringLiteral("One"));
    // The short name decides the match, not the camera's own name "One", and its capital letter
    // does not matter.
    only->Engine()->SetShortName(QStringLiteral("Cam1"));
    // The only camera matches without a selection.
    EXPECT_TRUE(m_layout.MatchesSelectedCamera(QStringLiteral("cam1_2024.zkd")));
    CCameraWnd* other = AddCamera(QStringLiteral("Two"));
    other->Engine()->SetShortName(QStringLiteral("Cam2"));
    // With a second camera listed the fallback to the only camera is gone, so nothing matches
    // until one is selected.
    EXPECT_FALSE(m_layout.MatchesSelectedCamera(QStringLiteral("cam1_2024.zkd")));
    m_layout.SelectCamera(only);
    const struct {
        const char* file;
        bool match;
    } cases[] = {
        {"cam1_2024.zkd", true},
        {"cam12.zkd", false},
        {"xcam1.zkd", false},
        {"cam1x_cam1.zkd", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m_layout.MatchesSelectedCamera(QString::fromUtf8(c.file)), c.match) << c.file;

    // Held elsewhere past 2000 ms: false, and the holder keeps its lock.
    Semaphore& semaphore = m_layout.CameraListSemaphore();
    ASSERT_TRUE(semaphore.Acquire(0));
    // The call blocks on the semaphore, so it runs on another thread while this one holds the
    // semaphore and moves the clock.
    auto result = std::async(std::launch::async,
        [this] { return m_layout.MatchesSelectedCamera(QStringLiteral("cam1_2024.zkd")); });
    // The clock may only move once the waiter sleeps on it; advanced earlier, the time would not
    // count towards its 2000 ms.
    ASSERT_TRUE(m_clock.WaitForSleepers(1));
    m_clock.Advance(1999);
    // The 50 ms are real time, enough to notice a waiter that gave up one millisecond early on the
    // test clock.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    m_clock.Advance(1);
    EXPECT_FALSE(result.get());
    // The waiter must not release what it never got. If it had, this Acquire would succeed.
    EXPECT_FALSE(semaphore.Acquire(0));
    EXPECT_TRUE(semaphore.Release());
    EXPECT_TRUE(m_layout.MatchesSelectedCamera(QStringLiteral("cam1_2024.zkd")));
}

TEST_F(LayoutWndGui, SortCamerasKeepsEqualPosInListOrder)
{
    AddCamera(QStringLiteral("a"), 2);
    AddCamera(QStringLiteral("b"), 1);
    AddCamera(QStringLiteral("c"), 2);
    AddCamera(QStringLiteral("d"), 1);
    std::vector<CCameraWnd*> sorted;
    // This fills a separate vector and leaves the layout's list alone, while SortCameras below
    // reorders the list itself. Both put pos 1 (b, d) before pos 2 (a, c).
    m_layout.GetSortedCameras(sorted);
    QStringList names;
    for (const CCameraWnd* camera : sorted)
        names << camera->Name();
    EXPECT_EQ(names, (QStringList {"b", "d", "a", "c"}));
    EXPECT_EQ(ListedNames(), (QStringList {"a", "b", "c", "d"}));
    m_layout.SortCameras();
    EXPECT_EQ(ListedNames(), (QStringList {"b", "d", "a", "c"}));
}

TEST_F(LayoutWndGui, AddCameraThroughTheSheet)
{
    struct Call {
        QString key;
        QString name;
        QString shortName;
    };
    std::vector<Call> calls;
    // The stand-in page confirms what it was given.
    // The sheet confirms what it was given; the other cameras it sees are
    // every listed camera.
    std::function<int(CameraSheetRequest&)> next = [this](CameraSheetRequest& sheet) {
        EXPECT_EQ(sheet.camera, nullptr);
        EXPECT_EQ(sheet.otherCameras.size(), m_layout.CameraList().size());
        for (const CameraNames& other : sheet.otherCameras) {
            EXPECT_NE(other.name.compare(sheet.newName, Qt::CaseInsensitive), 0);
            EXPECT_NE(other.shortName.compare(sheet.shortName, Qt::CaseInsensitive), 0);
        }
        return kSheetIdOk;
    };
    m_layout.SetSheetRunner([&](CameraSheetRequest& sheet) {
        calls.push_back({sheet.keyName, sheet.newName, sheet.shortName});
        return next(sheet);
    });
    for (int i = 1; i <= 6; ++i)
        m_layout.OnAddCamera();
    ASSERT_EQ(calls.size(), 6u);
    for (int i = 1; i <= 6; ++i) {
        // The number in both proposals goes up with each camera added, so neither the name nor the
        // short name meets one already listed.
        EXPECT_EQ(calls[i - 1].key, QStringLiteral("My Camera %1").arg(i));
        EXPECT_EQ(calls[i - 1].shortName, QStringLiteral("Cam%1").arg(i));
    }
    // Each new camera goes first.
    EXPECT_EQ(ListedNames().front(), QStringLiteral("My Camera 6"));
    EXPECT_EQ(m_layout.GetSelectedCamera()->Name(), QStringLiteral("My Camera 6"));

    // Delete the second: the next proposal takes 2 again.
    {
        auto& list = m_layout.CameraList();
        auto it = std::find_if(list.begin(), list.end(),
            [](CCameraWnd* c) { return c->Name() == QStringLiteral("My Camera 2"); });
        ASSERT_NE(it, list.end());
        CCameraWnd* gone = *it;
        // The camera leaves the list before it is deleted, so the list never holds a dangling
        // pointer. Its registry key goes too, so that nothing is left holding the number 2.
        list.erase(it);
        delete gone;
        ASSERT_TRUE(
            RegDeleteTree(AppKeyPath(kRegistryRoot) + QStringLiteral("\\Cameras\\My Camera 2")));
    }
    // OK with a changed name: the proposed key is copied over a stale key of
    // the same name, then removed.
    SetRegDword(kRegistryRoot, Key(QStringLiteral("Porch")), QStringLiteral("stale"), 1);
    next = [](CameraSheetRequest& sheet) {
        // The marker stands for the settings the sheet's pages write under the proposed key.
        // Finding it under "Porch" later proves the copy.
        SetRegDword(kRegistryRoot, Key(sheet.keyName), QStringLiteral("marker"), 7);
        sheet.newName = QStringLiteral("Porch");
        return kSheetIdOk;
    };
    m_layout.OnAddCamera();
    EXPECT_EQ(calls.back().key, QStringLiteral("My Camera 2"));
    EXPECT_EQ(calls.back().shortName, QStringLiteral("Cam2"));
    EXPECT_EQ(
        GetRegDword(kRegistryRoot, Key(QStringLiteral("Porch")), QStringLiteral("marker"), 0), 7u);
    // The default of 0 comes back, so the old key was replaced as a whole and not merged with the
    // new settings.
    EXPECT_EQ(
        GetRegDword(kRegistryRoot, Key(QStringLiteral("Porch")), QStringLiteral("stale"), 0), 0u);
    EXPECT_FALSE(UniqueHKEY(
        OpenAppSubKey(kRegistryRoot, Key(QStringLiteral("My Camera 2")), KeyOpen::ExistingOnly)));
    const QStringList listed = ListedNames();
    ASSERT_EQ(listed.size(), 6);
    EXPECT_EQ(listed.front(), QStringLiteral("Porch"));
    for (int i = 0; i < listed.size(); ++i) {
        // Putting a camera in front renumbers all of them, in the registry and in the objects
        // alike. The default of 99 would reveal a position that was not written.
        EXPECT_EQ(GetRegDword(kRegistryRoot, Key(listed[i]), QStringLiteral("pos"), 99), DWORD(i));
        EXPECT_EQ(m_layout.CameraList()[size_t(i)]->Pos(), i);
    }
    EXPECT_EQ(m_layout.ArmedInterval(CLayoutWnd::kGroupRebuildTimerId), 1000u);
    EXPECT_EQ(m_layout.GetSelectedCamera(), m_layout.CameraList().front());

    // OK with an empty name, and Cancel: the proposed key goes, nothing added.
    for (int result : {kSheetIdOk, kSheetIdCancel}) {
        next = [result](CameraSheetRequest& sheet) {
            // Writing a value makes sure the proposed key exists, so the check below sees it
            // removed and not merely never created.
            SetRegDword(kRegistryRoot, Key(sheet.keyName), QStringLiteral("marker"), 1);
            sheet.newName.clear();
            return result;
        };
        m_layout.OnAddCamera();
        EXPECT_EQ(calls.back().key, QStringLiteral("My Camera 2"));
        EXPECT_FALSE(UniqueHKEY(OpenAppSubKey(
            kRegistryRoot, Key(QStringLiteral("My Camera 2")), KeyOpen::ExistingOnly)));
        EXPECT_EQ(m_layout.CameraList().size(), 6u);
    }

    // An import: the sheet opens again on the imported name.
    int round = 0;
    // The first round answers as an import that brings its own names; the second confirms them
    // unchanged. The last recorded call is then the second sheet, which has to open on the
    // imported key.
    next = [&round](CameraSheetRequest& sheet) {
        SetRegDword(kRegistryRoot, Key(sheet.keyName), QStringLiteral("marker"), 1);
        if (round++ == 0) {
            sheet.newName = QStringLiteral("Imported");
            sheet.shortName = QStringLiteral("imp");
            return kSheetImported;
        }
        return kSheetIdOk;
    };
    m_layout.OnAddCamera();
    ASSERT_EQ(round, 2);
    EXPECT_EQ(calls.back().key, QStringLiteral("Imported"));
    EXPECT_EQ(calls.back().shortName, QStringLiteral("imp"));
    EXPECT_FALSE(UniqueHKEY(
        OpenAppSubKey(kRegistryRoot, Key(QStringLiteral("My Camera 2")), KeyOpen::ExistingOnly)));
    EXPECT_EQ(ListedNames().front(), QStringLiteral("Imported"));

    // A change of case alone keeps the key (the store ignores case).
    next = [](CameraSheetRequest& sheet) {
        // Both spellings name the same key, so copying to the new name and then removing the old
        // one would delete the settings just written. The marker must survive.
        SetRegDword(kRegistryRoot, Key(sheet.keyName), QStringLiteral("marker"), 5);
        sheet.newName = sheet.keyName.toUpper();
        return kSheetIdOk;
    };
    m_layout.OnAddCamera();
    EXPECT_EQ(
        GetRegDword(kRegistryRoot, Key(QStringLiteral("My Camera 2")), QStringLiteral("marker"), 0),
        5u);
    // The camera is listed under the proposed spelling, not the upper-case one the sheet returned.
    EXPECT_EQ(ListedNames().front(), QStringLiteral("My Camera 2"));

    // The same for an import under the proposal in other case.
    round = 0;
    next = [&round](CameraSheetRequest& sheet) {
        if (round++ == 0) {
            // The marker is written in the first round only, so finding 6 at the end means the key
            // lived through the change of name.
            SetRegDword(kRegistryRoot, Key(sheet.keyName), QStringLiteral("marker"), 6);
            sheet.newName = sheet.keyName.toUpper();
            return kSheetImported;
        }
        return kSheetIdOk;
    };
    m_layout.OnAddCamera();
    const QString imported = calls.back().key;
    // The last two calls are the proposal and the sheet opened after the import. Unlike a plain
    // OK, the import does take over the new spelling, and the camera is listed under it.
    EXPECT_EQ(imported, calls[calls.size() - 2].key.toUpper());
    EXPECT_NE(imported, calls[calls.size() - 2].key);
    EXPECT_EQ(GetRegDword(kRegistryRoot, Key(imported), QStringLiteral("marker"), 0), 6u);
    EXPECT_EQ(ListedNames().front(), imported);
}

TEST_F(LayoutWndGui, ConsolePostsAddcamBelow1020BytesAndWaitsOnTheClock)
{
    m_app.consoleMode = true;
    // The test owns the receiving end, so it can read what OnAddCamera posts.
    MailslotCreateResult created = Mailslot::Create(kCommandMailslotName);
    ASSERT_EQ(created.status, MailslotCreateStatus::Created);
    // "addcam:" and the name with its terminator: 7 + 501 + 1 characters are
    // 1018 bytes (posted), 7 + 502 + 1 are 1020 (not posted).
    const struct {
        int length;
        bool posted;
    } cases[] = {{501, true}, {502, false}};
    for (const auto& c : cases) {
        const QString name(c.length, u'n');
        m_layout.SetSheetRunner([&](CameraSheetRequest& sheet) {
            sheet.newName = name;
            return kSheetIdOk;
        });
        const size_t before = m_layout.CameraList().size();
        size_t listedDuringWait = 0;
        // OnAddCamera sleeps on the test clock in this thread, so another thread has to move the
        // clock on or the call would never return.
        std::thread advancer([&] {
            ASSERT_TRUE(m_clock.WaitForSleepers(1));
            // Read while the other thread sleeps in its wait, this shows that the camera joins the
            // list only after the wait is over.
            listedDuringWait = m_layout.CameraList().size();
            m_clock.Advance(CLayoutWnd::kAddCamWaitMs);
        });
        m_layout.OnAddCamera();
        // The join comes before the checks because the other thread writes listedDuringWait.
        advancer.join();
        EXPECT_EQ(listedDuringWait, before) << c.length;
        // A name too long to post is still added here, and after the same wait.
        EXPECT_EQ(m_layout.CameraList().size(), before + 1);
        EXPECT_EQ(m_layout.CameraList().front()->Name(), name);
        if (c.posted) {
            const std::optional<QByteArray> message = created.mailslot.Read();
            ASSERT_TRUE(message);
            EXPECT_EQ(*message, EncodeCommand(QStringLiteral("addcam:") + name));
        }
        EXPECT_FALSE(created.mailslot.HasMessage()) << c.length;
    }
}

TEST_F(LayoutWndGui, PaintsHeaderAndStripFromTheirBitmaps)
{
    // The header bitmap has three parts: 96 red columns, 40 green and 24 blue. In a window 800
    // wide the red part must stay at the left, the blue one at 776 to 799, and green must fill
    // everything between.
    QImage header(160, 24, QImage::Format_RGB32);
    header.fill(Qt::green);
    for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 96; ++x)
            header.setPixel(x, y, qRgb(255, 0, 0));
        for (int x = 136; x < 160; ++x)
            header.setPixel(x, y, qRgb(0, 0, 255));
    }
    OverrideBitmapResource(192, header);
    QImage strip(400, 300, QImage::Format_RGB32);
    strip.fill(Qt::cyan);
    for (int y = 0; y < 300; ++y) {
        for (int x = 0; x < 100; ++x)
            strip.setPixel(x, y, qRgb(255, 255, 0));
    }
    OverrideBitmapResource(254, strip);
    // Three different colours show which small bitmap was drawn at which place.
    const QRgb marks[] = {qRgb(10, 20, 30), qRgb(40, 50, 60), qRgb(70, 80, 90)};
    const int ids[] = {273, 272, 326};
    for (int i = 0; i < 3; ++i) {
        QImage mark(4, 4, QImage::Format_RGB32);
        mark.fill(marks[i]);
        OverrideBitmapResource(ids[i], mark);
    }

    m_layout.OnSize(0, 0);
    QImage image = m_layout.grab().toImage();
    EXPECT_EQ(image.pixel(10, 10), qRgb(255, 0, 0));
    EXPECT_EQ(image.pixel(95, 23), qRgb(255, 0, 0));
    EXPECT_EQ(image.pixel(96, 10), qRgb(0, 255, 0));
    EXPECT_EQ(image.pixel(700, 10), qRgb(0, 255, 0));
    EXPECT_EQ(image.pixel(775, 10), qRgb(0, 255, 0));
    // This point and the next lie clear of the header button at (778, 4), which is part of the
    // grabbed picture.
    EXPECT_EQ(image.pixel(776, 20), qRgb(0, 0, 255));
    EXPECT_EQ(image.pixel(799, 2), qRgb(0, 0, 255));
    // Rows 24 and 620 lie above and below the rectangle of the empty-list hint, so the background
    // must be plain black there.
    EXPECT_EQ(image.pixel(400, 24), qRgb(0, 0, 0));
    EXPECT_EQ(image.pixel(400, 620), qRgb(0, 0, 0));

    AddCamera(QStringLiteral("ptz"), 0, true)->m_bDesktopWindow = false;
    m_layout.OnSize(0, 0);
    ASSERT_TRUE(m_layout.PtzShown());
    image = m_layout.grab().toImage();
    const int bottom = 624;
    EXPECT_EQ(image.pixel(95, bottom - 71), qRgb(255, 255, 0));
    EXPECT_EQ(image.pixel(300, bottom - 70), qRgb(0, 255, 255));
    // Column 600 is beyond the bitmap's 400 columns, so the strip must be covered across the whole
    // window.
    EXPECT_EQ(image.pixel(600, bottom - 1), qRgb(0, 255, 255));
    // The strip begins at row 552, so this mark is checked 11 rows into it and the next two 17 and
    // 9 rows in.
    EXPECT_EQ(image.pixel(89, bottom - 61), marks[0]);
    EXPECT_EQ(image.pixel(158, bottom - 55), marks[1]);
    EXPECT_EQ(image.pixel(651, bottom - 63), marks[2]);
}

TEST_F(LayoutWndGui, GroupRebuildFillsGroupsTilesAndCrossTrigger)
{
    const char* const groups[] = {"Yard", "yard", "front", ""};
    std::vector<CCameraWnd*> cameras;
    for (int i = 0; i < 4; ++i) {
        const QString name = QStringLiteral("cam%1").arg(i);
        SetRegString(
            kRegistryRoot, Key(name), QString::fromUtf8(groups[i]), QStringLiteral("group"));
        cameras.push_back(AddCamera(name, i));
    }
    // The last camera streams by neither way: no tile.
    SetRegDword(kRegistryRoot, Key(QStringLiteral("cam3")) + QStringLiteral("\\WebCam"),
        QStringLiteral("jpegstream"), 0);
    // Scheduling marks the rebuild as pending, and the timer's handler is then called by hand
    // instead of waiting for the timer.
    m_layout.ScheduleGroupRebuild();
    m_layout.OnGroupRebuildTimer();
    EXPECT_FALSE(m_layout.RebuildPending());
    QStringList names;
    for (const CCameraGroup* group : m_layout.GroupList())
        names << group->name;
    // Group 0 is the built-in "index" of all cameras. "Yard" and "yard" became one group under the
    // lower-case name.
    EXPECT_EQ(names, (QStringList {"index", "front", "yard"}));
    const CCameraGroup* all = m_layout.GroupList()[0];
    EXPECT_EQ(all->tileCount, 3);
    // Tiles are 320 x 240. Three need two columns and two rows, 640 x 480, and the pair in "yard"
    // one row, 640 x 240. "front" has a single camera and so no composite.
    EXPECT_EQ(all->compositeSize, QSize(640, 480));
    EXPECT_EQ(m_layout.GroupList()[2]->compositeSize, QSize(640, 240));
    EXPECT_TRUE(m_layout.GroupList()[1]->compositeSize.isEmpty());
    EXPECT_EQ(cameras[1]->m_tiles.ownGroup, m_layout.GroupList()[2]);
    // This is the place within the camera's own group: cam1 is the second of "yard". Without a
    // tile in group 0, cam3 has -1 as its index there.
    EXPECT_EQ(cameras[1]->m_tiles.ownIndex, 1);
    EXPECT_EQ(cameras[3]->m_tiles.index0, -1);

    // ";yard;" triggers the running cameras of "yard" except the source;
    // ";Yard;" matches nothing.
    for (CCameraWnd* camera : cameras)
        camera->m_bRunning = camera != cameras[1];
    // Had this matched, the running cam0 would be triggered and the first check below would fail.
    m_layout.CrossTriggerGroup(cameras[2]->Engine()->motionDetector, QStringLiteral(";Yard;"));
    // From cam0 only cam2 is reached: cam0 is the source, cam1 is not running and cam3 belongs to
    // no group.
    m_layout.CrossTriggerGroup(
        cameras[0]->Engine()->motionDetector, QStringLiteral(";yard;front;"));
    EXPECT_FALSE(cameras[0]->Engine()->motionDetector.IsTriggered());
    EXPECT_FALSE(cameras[1]->Engine()->motionDetector.IsTriggered());
    EXPECT_TRUE(cameras[2]->Engine()->motionDetector.IsTriggered());
    EXPECT_FALSE(cameras[3]->Engine()->motionDetector.IsTriggered());
    // The flags were set by hand with no camera thread behind them, so they are taken back before
    // the next rebuild and the teardown.
    for (CCameraWnd* camera : cameras)
        camera->m_bRunning = false;

    // Without members the group goes at the next rebuild.
    SetRegString(
        kRegistryRoot, Key(QStringLiteral("cam2")), QStringLiteral(""), QStringLiteral("group"));
    m_layout.ScheduleGroupRebuild();
    m_layout.OnGroupRebuildTimer();
    // cam2 was the only member of "front", so "index" and "yard" remain.
    EXPECT_EQ(m_layout.GroupList().size(), 2u);
}

TEST_F(LayoutWndGui, SweepDrivesTheUsersConnectedIndicator)
{
    int invalidations = 0;
    std::vector<QString> lines;
    CLayoutWnd::PeerHooks hooks;
    hooks.announcer.log = [&](const QString&, const QString& text, int) { lines.push_back(text); };
    hooks.statusBlock = [this] { return m_block.get(); };
    hooks.invalidateStatusBar = [&] { ++invalidations; };
    m_layout.SetPeerHooks(hooks);
    m_clock.Advance(10000);
    {
        // The list semaphore is held around RegisterConnection here, and given back before the
        // sweep, which needs it itself.
        SemaphoreGuard guard(m_layout.CameraListSemaphore());
        ASSERT_NE(m_layout.RegisterConnection(0x0500000A, QStringLiteral("cam")), nullptr);
    }
    ASSERT_FALSE(lines.empty());
    // The address has its first part in the lowest byte: 0x0500000A reads 0x0A, 0, 0, 5, which is
    // 10.0.0.5.
    EXPECT_EQ(lines[0], QStringLiteral("Connected: 10.0.0.5 "));
    m_layout.SweepConnectionsIfDue();
    EXPECT_EQ(m_block->remoteActive, 1);
    EXPECT_EQ(invalidations, 1);
    // Within 2000 ms of the last sweep nothing runs.
    m_clock.Advance(14000);
    m_layout.SweepConnectionsIfDue();
    m_clock.Advance(1500);
    m_layout.SweepConnectionsIfDue();
    EXPECT_EQ(m_block->remoteActive, 1);
    m_clock.Advance(1000);
    m_layout.SweepConnectionsIfDue();
    EXPECT_EQ(m_block->remoteActive, 0);
    // The status bar is redrawn only when the indicator changes, so four calls have led to two
    // redraws.
    EXPECT_EQ(invalidations, 2);
    // A busy list: the sweep waits for a later frame.
    m_clock.Advance(3000);
    {
        SemaphoreGuard guard(m_layout.CameraListSemaphore());
        m_layout.RegisterConnection(0x0600000A, QStringLiteral("cam"));
        // The sweep must come back at once when the semaphore is taken: this same thread holds it,
        // and nobody would move the test clock during a wait.
        m_layout.SweepConnectionsIfDue();
    }
    EXPECT_EQ(m_block->remoteActive, 0);
    // The clock has not moved since the attempt that found the list busy, so that attempt did not
    // use up the 2000 ms interval.
    m_layout.SweepConnectionsIfDue();
    EXPECT_EQ(m_block->remoteActive, 1);
    EXPECT_EQ(invalidations, 3);
}

} // namespace
} // namespace zk::test
