// The clips pane: its rules as tables, then the window offscreen with
// entries put into its list directly (no scan thread runs without an
// application object).
#include "ui/ClipsPane.h"
#include "tests/support/TempDataRoot.h"
#include "ui/controls/BitmapResources.h"
#include "ui/menus/MenuBuilder.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QTest>
#include <QWheelEvent>

using namespace zk;
using namespace zk::clipspane;

namespace {

// --- rules ---

TEST(ClipsPaneRules, LayoutInBothFoldStates)
{
    // The arguments are pane size, folded flag, row height, entry count and requested top index.
    // The list takes what is left below y 60, 510 - 60 = 450 pixels, so at height 100 there are 4
    // whole rows, and the requested top 9 is pulled back to 5. The buttons and the scroll bar hang
    // off the right edge: 290 - 22 = 268 and 290 - 19 = 271.
    const Layout open = LayOut({290, 510}, false, 100, 10, 9);
    EXPECT_TRUE(open.closeShown && open.storageShown && open.sortShown);
    EXPECT_FALSE(open.restoreShown);
    EXPECT_EQ(open.close, QPoint(268, 4));
    EXPECT_EQ(open.storage, QPoint(251, 33));
    EXPECT_EQ(open.sort, QPoint(268, 33));
    EXPECT_EQ(open.scrollBar, QRect(271, 60, 19, 450));
    EXPECT_EQ(open.rows, 4);
    EXPECT_TRUE(open.scrollEnabled);
    EXPECT_EQ(open.topIndex, 5); // 10 entries, 4.5 rows
    EXPECT_FALSE(open.zoomInEnabled);
    EXPECT_TRUE(open.zoomOutEnabled);

    // Restore sits at the same offset from the right edge as close does when open: 170 - 22 = 148.
    // Row height 25 is already the smallest zoom step.
    const Layout folded = LayOut({170, 24}, true, 25, 3, 2);
    EXPECT_TRUE(folded.restoreShown);
    EXPECT_FALSE(folded.closeShown || folded.storageShown || folded.sortShown);
    EXPECT_EQ(folded.restore, QPoint(148, 4));
    EXPECT_FALSE(folded.zoomOutEnabled);

    // 4 rows of 100 need 400 of the 450 pixels, so there is nothing to scroll and a top index of 3
    // left from a longer list must fall back to 0.
    const Layout fits = LayOut({290, 510}, false, 100, 4, 3);
    EXPECT_FALSE(fits.scrollEnabled);
    EXPECT_EQ(fits.topIndex, 0);
    // Whole rows only: the last entry is still reachable.
    EXPECT_EQ(TopLimit(10, 460, 100), 6);
}

TEST(ClipsPaneRules, ZoomStepsAndStoredHeights)
{
    // Zooming halves or doubles the height and then limits it to 25..100, so 60 goes to 100 and
    // not 120. A stored height inside the range is kept even when it is no regular step, which is
    // why 40 and 70 are valid inputs.
    EXPECT_EQ(ZoomOut(100), 50);
    EXPECT_EQ(ZoomOut(50), 25);
    EXPECT_EQ(ZoomOut(25), 25);
    EXPECT_EQ(ZoomIn(25), 50);
    EXPECT_EQ(ZoomIn(50), 100);
    EXPECT_EQ(ZoomIn(40), 80);
    EXPECT_EQ(ZoomIn(60), 100);
    EXPECT_EQ(ClampItemHeight(0), 25);
    EXPECT_EQ(ClampItemHeight(500), 100);
    EXPECT_EQ(ClampItemHeight(70), 70);
}

// Builds the selection flags for n entries with the listed indexes set. Each index must be from 0
// to n - 1, as the write below is unchecked.
std::vector<bool> Sel(int n, std::initializer_list<int> on)
{
    std::vector<bool> s(size_t(n), false);
    for (int i : on)
        s[size_t(i)] = true;
    return s;
}

TEST(ClipsPaneRules, CaretKeys)
{
    struct Case {
        const char* what;
        // A Caret is written as focus index, anchor index, selection flags; -1 as focus means no
        // caret.
        Caret before;
        CaretKey key;
        bool shift;
        Caret want;
    };
    // Without shift the anchor follows the caret and only the target stays selected. With shift
    // the anchor stays put and the whole span between the two is selected: shift+home from 4 gives
    // caret 0, anchor 4 and entries 0 to 4. Moves stop at the first and last entry, and Down
    // without a caret lands on entry 0.
    const Case cases[] = {
        {"shift+down from anchor 3, caret 5", {5, 3, Sel(10, {3, 4, 5})}, CaretKey::Down, true,
            {6, 3, Sel(10, {3, 4, 5, 6})}},
        {"down", {5, 3, Sel(10, {})}, CaretKey::Down, false, {6, 6, Sel(10, {6})}},
        {"down at the end", {9, 9, Sel(10, {})}, CaretKey::Down, false, {9, 9, Sel(10, {9})}},
        {"page down by rows", {0, 0, Sel(10, {})}, CaretKey::PageDown, false, {4, 4, Sel(10, {4})}},
        {"page down stops at the end", {8, 8, Sel(10, {})}, CaretKey::PageDown, false,
            {9, 9, Sel(10, {9})}},
        {"page up", {6, 6, Sel(10, {})}, CaretKey::PageUp, false, {2, 2, Sel(10, {2})}},
        {"home", {6, 6, Sel(10, {})}, CaretKey::Home, false, {0, 0, Sel(10, {0})}},
        {"end", {2, 2, Sel(10, {})}, CaretKey::End, false, {9, 9, Sel(10, {9})}},
        {"up at 0", {0, 0, Sel(10, {})}, CaretKey::Up, false, {0, 0, Sel(10, {0})}},
        {"shift+home", {4, 4, Sel(10, {})}, CaretKey::Home, true, {0, 4, Sel(10, {0, 1, 2, 3, 4})}},
        {"no caret, down", {-1, -1, Sel(3, {})}, CaretKey::Down, false, {0, 0, Sel(3, {0})}},
    };
    for (const Case& c : cases) {
        Caret caret = c.before;
        // The 4 is the number of whole rows, which is the page step: 0 goes to 4 and 6 goes to 2,
        // while 8 stops at 9 because there are only 10 entries.
        MoveCaret(caret, c.key, c.shift, 4);
        EXPECT_EQ(caret, c.want) << c.what;
    }
}

TEST(ClipsPaneRules, Clicks)
{
    struct Case {
        const char* what;
        Caret before;
        // Index of the entry under the mouse, or -1 when the click hits none.
        int hit;
        Button button;
        bool shift, ctrl;
        Caret want;
    };
    // A shift-click replaces the selection with the span from the old anchor to the hit, then
    // moves the anchor to the hit, unlike shift with a key. With anchor 3 and hit 1, entries 1 to
    // 3 are selected, 4 to 6 are dropped and the anchor becomes 1. Ctrl-click moves caret and
    // anchor even when it removes the entry. A click outside clears caret and selection but leaves
    // the anchor.
    const Case cases[] = {
        {"click", {1, 1, Sel(5, {1, 2})}, 3, Button::Left, false, false, {3, 3, Sel(5, {3})}},
        {"shift-click from the anchor", {6, 3, Sel(10, {3, 4, 5, 6})}, 1, Button::Left, true, false,
            {1, 1, Sel(10, {1, 2, 3})}},
        {"ctrl-click adds", {1, 1, Sel(5, {1})}, 3, Button::Left, false, true,
            {3, 3, Sel(5, {1, 3})}},
        {"ctrl-click removes", {1, 1, Sel(5, {1, 3})}, 3, Button::Left, false, true,
            {3, 3, Sel(5, {1})}},
        {"right-click inside the selection keeps it", {1, 1, Sel(5, {1, 2, 3})}, 2, Button::Right,
            false, false, {2, 2, Sel(5, {1, 2, 3})}},
        {"right-click outside it", {1, 1, Sel(5, {1, 2})}, 4, Button::Right, false, false,
            {4, 4, Sel(5, {4})}},
        {"outside every entry", {1, 1, Sel(5, {1, 2})}, -1, Button::Left, false, false,
            {-1, 1, Sel(5, {})}},
    };
    for (const Case& c : cases) {
        Caret caret = c.before;
        Click(caret, c.hit, c.button, c.shift, c.ctrl);
        EXPECT_EQ(caret, c.want) << c.what;
    }
}

TEST(ClipsPaneRules, CaretIntoViewKeepsARowOfContext)
{
    // top, focus, item height, list height -> top
    const int cases[][5] = {
        {0, 0, 100, 450, -1},
        {0, 3, 100, 450, 1},
        {0, 2, 100, 450, 0},
        {5, 5, 100, 450, 4},
        {5, 3, 100, 450, 2},
        {0, 9, 50, 450, 2},
        {3, -1, 100, 450, 3},
    };
    // A caret next to an edge scrolls one row further, so its neighbour shows too. With 4 whole
    // rows, focus 3 gives top 3 - 4 + 2 = 1; going up, top becomes focus - 1. The result is not
    // limited to the list: focus 0 yields -1, so a caller has to clamp it. Without a caret the top
    // stays as it was.
    for (const auto& c : cases)
        EXPECT_EQ(ScrollCaretIntoView(c[0], c[1], c[2], c[3]), c[4]) << c[0] << " " << c[1];
}

TEST(ClipsPaneRules, MenuLabelsEnablesAndChecks)
{
    const menus::MenuItem* menu = menus::LoadMenu(menus::kClipsMenu);
    // Must stop the test here, since the loop below dereferences the menu.
    ASSERT_NE(menu, nullptr);
    struct Case {
        const char* what;
        MenuFacts facts;
        QStringList labels; // store, protect, archive
        std::vector<unsigned> enabled;
        std::vector<unsigned> checked;
    };
    // The commands whose enabled state is compared. One that a case leaves out of its enabled list
    // must be disabled, so enabling too much fails as well as enabling too little.
    const std::vector<unsigned> all {
        32780, 32818, 32815, 32812, 32810, 32823, 32785, 32786, 32803, 32804};
    // In the second case 0x21 combines two attribute bits, 0x1 for protected and 0x20 for
    // archived, and each flips its own label. Command 32780 needs exactly one selected clip, so it
    // is off for none and for two.
    const Case cases[] = {
        {"nothing selected", {0, false, false, 0, false, false, 1, 0},
            {"&Store", "&Protect", "&Archive"}, {}, {32791, 32799}},
        {"one clip, protected and archived, storage shown",
            {1, false, true, 0x21, true, true, 0, 1}, {"&Un-store", "Un&protect", "Don't archive"},
            {32780, 32818, 32815, 32812, 32810, 32785, 32786, 32803, 32804},
            {32782, 32816, 32790, 32800}},
        {"two with a snapshot", {2, true, true, 0, false, false, 1, 0},
            {"&Store", "&Protect", "&Archive"},
            {32818, 32815, 32812, 32810, 32823, 32785, 32786, 32803, 32804}, {32791, 32799}},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so labels and checks applied for one case do not carry over
        // into the next.
        menus::MenuItem popup = menu->items.front();
        ApplyMenuFacts(popup, c.facts);
        EXPECT_EQ(QStringList(
                      {popup.Find(32818)->text, popup.Find(32815)->text, popup.Find(32812)->text}),
            c.labels)
            << c.what;
        for (unsigned id : all) {
            const bool want = std::find(c.enabled.begin(), c.enabled.end(), id) != c.enabled.end();
            EXPECT_EQ(popup.Find(id)->enabled, want) << c.what << " " << id;
        }
        // Goes through every command of the popup and not just the list above, so a stray check
        // mark on any other item fails too.
        for (unsigned id : popup.CommandIds()) {
            const bool want = std::find(c.checked.begin(), c.checked.end(), id) != c.checked.end();
            EXPECT_EQ(popup.Find(id)->checked, want) << c.what << " " << id;
        }
    }
}

// --- the window ---

class PromptRecorder : public IPromptSink {
public:
    // Keeps the whole history; the tests look at the last element to see which prompt is current.
    void SetPrompt(unsigned id) override { prompts.push_back(id); }
    std::vector<unsigned> prompts;
};

// Hosts a real pane in a parent widget and stands in for the frame around it: the callbacks record
// what the pane asks for. Member order matters. The data root is built before the pane and
// outlives it, and the pane is destroyed before the parent widget.
class ClipsPaneGui : public ::testing::Test {
protected:
    ClipsPaneGui()
    {
        m_parent.resize(400, 600);
        m_pane.Create(&m_parent);
        m_pane.setGeometry(0, 0, 290, 510); // a 450-pixel list area
        // An empty path is the request to close the viewer. It is logged as a marker text so that
        // opens and closes share one ordered list.
        m_pane.PaneHost().showViewer = [this](const std::optional<QString>& path) {
            m_opened.push_back(path.value_or(QStringLiteral("<closed>")));
            m_viewer = path;
        };
        // Returns what showViewer last stored, so the pane sees the effect of its own open and
        // close requests.
        m_pane.PaneHost().viewerPath = [this] { return m_viewer; };
        // Only counts the request. No geometry changes, so a test that folds the pane has to
        // resize it itself.
        m_pane.PaneHost().layOutFrame = [this] { ++m_frameLayouts; };
        SetPromptSink(&m_prompts);
    }
    // The sink is a fixture member, so it is unregistered here, before the members are destroyed.
    ~ClipsPaneGui() override { SetPromptSink(nullptr); }

    void Fill(int n)
    {
        // Held until the function returns, so Relayout also runs under the queue lock.
        std::lock_guard lock(m_pane.Scan().QueueMutex());
        for (int i = 0; i < n; ++i) {
            auto* e = new CClipEntry();
            e->path = QStringLiteral("/clips/New/c%1.zkd").arg(i);
            e->name = e->title = QStringLiteral("c%1").arg(i);
            // Any size above zero will do; a clip of size 0 would not open.
            e->size = 1000;
            m_pane.Scan().entries.push_back(e);
        }
        m_pane.Relayout();
    }
    CClipEntry& At(int i) { return *m_pane.Scan().entries[size_t(i)]; }
    std::vector<int> Selected()
    {
        std::vector<int> out;
        for (size_t i = 0; i < m_pane.Scan().entries.size(); ++i)
            if (At(int(i)).selected)
                out.push_back(int(i));
        return out;
    }
    // A point 10 pixels into the row, for the current scroll position and zoom. With top 5 and
    // height 100, index 6 gives y = 60 + 100 + 10 = 170. The row has to be in view for a click
    // there to hit it.
    QPoint RowPoint(int index) const
    {
        return QPoint(20, 60 + (index - m_pane.TopIndex()) * int(m_pane.m_nStampHeight) + 10);
    }

    test::TempDataRoot m_root;
    QWidget m_parent;
    CClipsPane m_pane;
    std::vector<QString> m_opened;
    std::optional<QString> m_viewer;
    int m_frameLayouts = 0;
    PromptRecorder m_prompts;
};

TEST_F(ClipsPaneGui, ScrollRangeZoomAndTopIndex)
{
    EXPECT_EQ(m_pane.objectName(), QStringLiteral("58462"));
    Fill(10);
    EXPECT_EQ(m_pane.ScrollBar().Minimum(), 0);
    // The range covers the entry indexes 0 to 9, but the top index stops earlier, at 5, where the
    // end of the list is reached. A further line down must not move it.
    EXPECT_EQ(m_pane.ScrollBar().Maximum(), 9);
    EXPECT_EQ(m_pane.ScrollBar().Page(), 4);
    m_pane.OnVScroll(SB_BOTTOM);
    EXPECT_EQ(m_pane.TopIndex(), 5);
    m_pane.OnVScroll(SB_LINEDOWN);
    EXPECT_EQ(m_pane.TopIndex(), 5);

    // The pane starts at height 100, so two steps reach the minimum and two more lead back to the
    // maximum; the matching button is disabled at each end.
    for (int want : {50, 25}) {
        m_pane.OnCommand(kCmdZoomOut, nullptr);
        EXPECT_EQ(int(m_pane.m_nStampHeight), want);
    }
    EXPECT_FALSE(m_pane.ScrollBar().ZoomOutButton().isEnabled());
    EXPECT_TRUE(m_pane.m_bSettingsChanged);
    for (int want : {50, 100}) {
        m_pane.OnCommand(kCmdZoomIn, nullptr);
        EXPECT_EQ(int(m_pane.m_nStampHeight), want);
    }
    EXPECT_FALSE(m_pane.ScrollBar().ZoomInButton().isEnabled());
}

TEST_F(ClipsPaneGui, KeysAndClicksMoveTheCaretAndSelection)
{
    Fill(10);
    {
        // Sets only the indexes and selects nothing, so the next key must build the range 3 to 6
        // from the anchor and not from existing flags. The block releases the lock before the key
        // event is sent.
        std::lock_guard lock(m_pane.Scan().QueueMutex());
        m_pane.Scan().anchorIndex = 3;
        m_pane.Scan().focusIndex = 5;
    }
    QTest::keyClick(&m_pane, Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(Selected(), (std::vector<int> {3, 4, 5, 6}));
    EXPECT_TRUE(At(6).focused);
    QTest::mouseClick(&m_pane, Qt::LeftButton, Qt::ShiftModifier, RowPoint(m_pane.TopIndex() + 1));
    // The key press may have scrolled the list, so the expected range is worked out from the entry
    // actually hit. Taking min and max covers a click on either side of anchor 3.
    const int clicked = m_pane.Scan().focusIndex;
    EXPECT_EQ(m_pane.Scan().anchorIndex, clicked);
    std::vector<int> range;
    for (int i = std::min(3, clicked); i <= std::max(3, clicked); ++i)
        range.push_back(i);
    EXPECT_EQ(Selected(), range);

    QTest::keyClick(&m_pane, Qt::Key_Home);
    EXPECT_EQ(m_pane.Scan().focusIndex, 0);
    QTest::keyClick(&m_pane, Qt::Key_Up);
    EXPECT_EQ(m_pane.Scan().focusIndex, 0);
    QTest::keyClick(&m_pane, Qt::Key_PageDown);
    EXPECT_EQ(m_pane.Scan().focusIndex, 4);
    QTest::keyClick(&m_pane, Qt::Key_End);
    EXPECT_EQ(m_pane.Scan().focusIndex, 9);
    // The row of context alone would ask for top 9 - 4 + 2 = 7; the scroll limit brings it back to
    // 5. Likewise Home below ends at 0 and not at -1.
    EXPECT_EQ(m_pane.TopIndex(), 5);
    QTest::keyClick(&m_pane, Qt::Key_Home);
    EXPECT_EQ(m_pane.TopIndex(), 0);

    QTest::mouseClick(&m_pane, Qt::LeftButton, {}, RowPoint(1));
    QTest::mouseClick(&m_pane, Qt::LeftButton, Qt::ControlModifier, RowPoint(2));
    EXPECT_EQ(Selected(), (std::vector<int> {1, 2}));
    QTest::mouseClick(&m_pane, Qt::LeftButton, Qt::ControlModifier, RowPoint(1));
    EXPECT_EQ(Selected(), (std::vector<int> {2}));
    QTest::mouseClick(&m_pane, Qt::LeftButton, Qt::ControlModifier, RowPoint(3));
    // The press alone applies the selection rule. Entry 2 is already part of the selection, so
    // entry 3 stays selected as well.
    QTest::mousePress(&m_pane, Qt::RightButton, {}, RowPoint(2));
    EXPECT_EQ(Selected(), (std::vector<int> {2, 3}));
    QTest::mouseClick(&m_pane, Qt::LeftButton, {}, QPoint(20, 40)); // the band
    EXPECT_EQ(m_pane.Scan().focusIndex, -1);
    EXPECT_TRUE(Selected().empty());
}

TEST_F(ClipsPaneGui, AWheelNotchOfAnySizeScrollsOneLine)
{
    Fill(10);
    for (int want : {1, 2}) {
        // An angle delta of -30 is a quarter of the usual 120 per notch. Each event still moves
        // one whole line, with no adding up of small deltas.
        QWheelEvent wheel(QPointF(20, 100), m_pane.mapToGlobal(QPointF(20, 100)), {}, {0, -30},
            Qt::NoButton, {}, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(&m_pane, &wheel);
        EXPECT_EQ(m_pane.TopIndex(), want);
    }
}

// An empty clip does not open; one still being recorded does (the viewer
// follows it).
TEST_F(ClipsPaneGui, EnterAndDoubleClickOpenReadableClipsEscCloses)
{
    Fill(3);
    At(1).size = 0;
    // Its size stays 1000, so this checks that being in use does not block opening.
    At(2).inUse = true;
    for (int i : {0, 1, 2}) {
        // The click puts the caret on the entry, which gives Return its target. Return and the
        // double-click then each open it once, hence two paths per readable clip and none for
        // entry 1.
        QTest::mouseClick(&m_pane, Qt::LeftButton, {}, RowPoint(i));
        QTest::keyClick(&m_pane, Qt::Key_Return);
        QTest::mouseDClick(&m_pane, Qt::LeftButton, {}, RowPoint(i));
    }
    EXPECT_EQ(m_opened, (std::vector<QString> {At(0).path, At(0).path, At(2).path, At(2).path}));
    QTest::keyClick(&m_pane, Qt::Key_Escape);
    EXPECT_EQ(m_opened.back(), QStringLiteral("<closed>"));
    EXPECT_FALSE(m_viewer);
}

TEST_F(ClipsPaneGui, FoldingAndPrompts)
{
    QTest::mouseMove(&m_pane, QPoint(30, 200));
    EXPECT_EQ(m_prompts.prompts.back(), CClipsPane::kOpenPrompt);
    m_pane.OnCommand(kCmdClose, nullptr);
    EXPECT_TRUE(m_pane.m_bMinimized);
    EXPECT_TRUE(m_pane.m_bSettingsChanged);
    EXPECT_EQ(m_frameLayouts, 1);
    // The layout callback only counts, so the folded size is set by hand before the mouse moves
    // over the strip.
    m_pane.setGeometry(0, 0, 170, 24);
    QTest::mouseMove(&m_pane, QPoint(30, 10));
    EXPECT_EQ(m_prompts.prompts.back(), CClipsPane::kFoldedPrompt);
    QTest::mouseDClick(&m_pane, Qt::LeftButton, {}, QPoint(30, 10));
    EXPECT_FALSE(m_pane.m_bMinimized);
    EXPECT_EQ(m_frameLayouts, 2);
}

TEST_F(ClipsPaneGui, ContextMenuStateAndHoverPrompts)
{
    Fill(3);
    // Two entries are selected but one is hidden and must not count. That leaves one, which is
    // what enables 32780.
    At(0).selected = At(1).selected = true;
    At(1).hidden = true;
    At(0).attributes = 0x1;
    const menus::MenuItem popup = m_pane.ContextMenuState();
    EXPECT_TRUE(popup.Find(32780)->enabled); // one visible selected entry
    EXPECT_EQ(popup.Find(32815)->text, QStringLiteral("Un&protect"));
    std::unique_ptr<QMenu> menu = m_pane.MakeContextMenu();
    QAction* view = nullptr;
    for (QAction* action : menu->actions())
        if (menus::CommandOf(action) == 32780)
            view = action;
    ASSERT_NE(view, nullptr);
    // Hovering the action triggers the prompt without showing the menu. As it never opens, the
    // hide signal below is emitted by hand to bring back the idle prompt.
    view->hover();
    EXPECT_EQ(m_prompts.prompts.back(), 32780u);
    Q_EMIT menu->aboutToHide();
    EXPECT_EQ(m_prompts.prompts.back(), kIdlePromptId);
    // Delete goes to destroy unless "usebin".
    EXPECT_TRUE(m_pane.OnCommand(32804, nullptr));
}

TEST_F(ClipsPaneGui, PaintingMarksExactlyTheVisibleRows)
{
    QImage empty = m_pane.grab().toImage();
    int white = 0;
    // Counts light pixels in an 80 by 16 area where the text is expected. The low threshold of 20
    // checks that something is drawn there without depending on the exact glyphs.
    for (int y = 60 + 10; y < 60 + 26; ++y)
        for (int x = 10; x < 90; ++x)
            white += QColor(empty.pixel(x, y)).lightness() > 200 ? 1 : 0;
    EXPECT_GT(white, 20); // "Empty list."
    EXPECT_EQ(QColor(empty.pixel(5, 65)), QColor(Qt::black));

    Fill(10);
    m_pane.OnVScroll(SB_LINEDOWN);
    m_pane.OnVScroll(SB_LINEDOWN);
    ASSERT_EQ(m_pane.TopIndex(), 2);
    // Called for its side effect: rendering the pane sets the painted flags.
    m_pane.grab();
    // From top 2, the 450 pixels hold rows 2 to 5 in full and half of row 6, which counts as
    // visible. Row 7 would start at 500, below the list.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(At(i).painted, i >= 2 && i <= 6) << i;
}

} // namespace
