// The camera window's context menu as tables: the camera's state in, the
// items, grey items, check marks and texts out; and the QMenu built from it.
#include "ui/CameraMenu.h"

#include "ui/menus/MenuBuilder.h"

#include <QAction>
#include <QMenu>

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace zk::test {
namespace {

using zk::camview::CameraMenuState;
using zk::menus::MenuItem;

// Walks the tree depth first. A command gives its own id or nothing; any other kind of item gives
// what its children hold, so separators and submenus add no id of their own.
std::set<unsigned> CheckedIds(const MenuItem& item)
{
    std::set<unsigned> ids;
    if (item.kind == MenuItem::Kind::Command) {
        if (item.checked)
            ids.insert(item.id);
        return ids;
    }
    for (const MenuItem& child : item.items)
        ids.merge(CheckedIds(child));
    return ids;
}

// Found by its place, second from the end, just before the hardware pages. The result refers into
// the argument, so a temporary menu may be used only within the same full expression.
const MenuItem& Ptz(const MenuItem& menu)
{
    return menu.items[menu.items.size() - 2];
}

// The presets are the last entry of the PTZ submenu; the same lifetime rule holds as for Ptz.
const MenuItem& Presets(const MenuItem& menu)
{
    return Ptz(menu).items.back();
}

// A started camera among four, well below the limit of 64. Each case changes only the fields it is
// about, and the rest keep their defaults.
CameraMenuState Base()
{
    CameraMenuState state;
    state.cameraCount = 4;
    state.started = true;
    state.running = true;
    return state;
}

TEST(CameraMenu, StateGivesGreyItemsChecksAndTexts)
{
    struct Case {
        const char* name;
        // Edits a fresh Base() state, so no case sees the changes of another.
        std::function<void(CameraMenuState&)> set;
        std::vector<unsigned> grey;
        std::vector<unsigned> enabled;
        std::set<unsigned> checked; // every checked id
        std::vector<std::pair<unsigned, QString>> texts;
    };
    const std::set<unsigned> base {32828, 32868, 32877}; // livecycle, factor 0, nup 0
    // Limits are tested from both sides: a zoom of 0.995 is still grey but 0.9 is not, and 63
    // cameras allow 32773 but 64 do not. Radio groups count up from their first id: factor 3
    // checks 32868 + 3 = 32871 and nup 2 checks 32877 + 2 = 32879, while factor 9 checks none. The
    // PTZ row sets three values and gains just two check marks.
    const std::vector<Case> cases {
        {"defaults", [](CameraMenuState&) {}, {32793, 58485, 58486, 1104, 32828, 32820},
            {32773, 58473, 58500, 32792, 32774}, base,
            {{58500, QStringLiteral("Start manual video recording")},
                {32798, QStringLiteral("Disable")}}},
        {"zoom 0.995 still grey", [](CameraMenuState& s) { s.zoom = 0.995; }, {32793}, {}, base,
            {}},
        {"zoom 0.9", [](CameraMenuState& s) { s.zoom = 0.9; }, {}, {32793}, base, {}},
        {"64 cameras", [](CameraMenuState& s) { s.cameraCount = 64; }, {32773}, {}, base, {}},
        {"63 cameras", [](CameraMenuState& s) { s.cameraCount = 63; }, {}, {32773}, base, {}},
        {"not started",
            [](CameraMenuState& s) {
                s.started = false;
                s.running = false;
            },
            {58473, 58500}, {}, base, {}},
        {"manual recording", [](CameraMenuState& s) { s.manualRecording = true; }, {}, {}, base,
            {{58500, QStringLiteral("STOP manual video recording")}}},
        {"disabled camera", [](CameraMenuState& s) { s.enabled = false; }, {}, {}, base,
            {{32798, QStringLiteral("Enable")}}},
        {"desktop window", [](CameraMenuState& s) { s.desktopWindow = true; }, {},
            {58485, 58486, 1104}, {32828, 32868, 32877, 32792}, {}},
        {"shown alone and topmost",
            [](CameraMenuState& s) {
                s.desktopWindow = true;
                s.shownAlone = true;
                s.topmost = true;
            },
            {}, {58486}, {32828, 32868, 32877, 32792, 58486, 1104}, {}},
        {"full screen, livecycle off",
            [](CameraMenuState& s) {
                s.fullScreen = true;
                s.liveCycle = false;
            },
            {}, {32828}, {32819, 32868, 32877}, {}},
        {"full screen", [](CameraMenuState& s) { s.fullScreen = true; }, {}, {32828},
            {32819, 32828, 32868, 32877}, {}},
        {"factor 3, nup 2, names, hidden",
            [](CameraMenuState& s) {
                s.factor = 3;
                s.nup = 2;
                s.namesShown = true;
                s.hideDisabled = true;
            },
            {}, {}, {32828, 32871, 32879, 32794, 32830}, {}},
        {"factor out of range checks none", [](CameraMenuState& s) { s.factor = 9; }, {}, {},
            {32828, 32877}, {}},
        {"audio running and playing",
            [](CameraMenuState& s) {
                s.hasAudio = true;
                s.liveAudio = true;
            },
            {}, {32820}, {32828, 32868, 32877, 32820}, {}},
        {"remembered PTZ values",
            [](CameraMenuState& s) {
                s.ptz = true;
                s.contrast = 2;
                s.mode = -1;
                s.brightness = 5;
            },
            {}, {}, {32828, 32868, 32877, 58715, 58702}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraMenuState state = Base();
        c.set(state);
        // The menu is kept in a variable because Find returns pointers into it.
        const MenuItem menu = zk::camview::CameraMenu(state);
        for (unsigned id : c.grey) {
            // An assertion rather than an expectation, since the next line dereferences the
            // pointer.
            ASSERT_NE(menu.Find(id), nullptr) << id;
            EXPECT_FALSE(menu.Find(id)->enabled) << id;
        }
        for (unsigned id : c.enabled)
            EXPECT_TRUE(menu.Find(id)->enabled) << id;
        // The whole set is compared, so a check mark too many fails as well as a missing one.
        EXPECT_EQ(CheckedIds(menu), c.checked);
        for (const auto& [id, text] : c.texts)
            EXPECT_EQ(menu.Find(id)->text, text) << id;
    }
}

TEST(CameraMenu, PtzSubmenuAndPresets)
{
    CameraMenuState state = Base();
    // Without PTZ the submenu keeps its place and is only greyed; Ptz relies on that when it
    // counts from the end.
    EXPECT_FALSE(Ptz(zk::camview::CameraMenu(state)).enabled);

    struct Case {
        QString presets;
        QStringList names;
    };
    // A name counts only when a line break ends it: "a\nb" gives just "a", and a lone "\n" gives
    // one preset with an empty name. The empty string gives no preset, which greys the submenu.
    const std::vector<Case> cases {
        {QString(), {}},
        {QStringLiteral("a\nb"), {QStringLiteral("a")}},
        {QStringLiteral("a\nb\nc\n"),
            {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}},
        {QStringLiteral("\n"), {QString()}},
    };
    state.ptz = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.presets.toStdString());
        state.presets = c.presets;
        const MenuItem menu = zk::camview::CameraMenu(state);
        EXPECT_TRUE(Ptz(menu).enabled);
        const MenuItem& presets = Presets(menu);
        EXPECT_EQ(presets.text, QStringLiteral("Preset position"));
        EXPECT_EQ(presets.enabled, !c.names.isEmpty());
        // Stops the test on a wrong count, before the loop indexes the items.
        ASSERT_EQ(presets.items.size(), size_t(c.names.size()));
        for (qsizetype i = 0; i < c.names.size(); ++i) {
            // The ids follow the order of the names: the first is 58725, the second 58726.
            EXPECT_EQ(presets.items[size_t(i)].id, 58725u + unsigned(i));
            EXPECT_EQ(presets.items[size_t(i)].text, c.names[i]);
        }
    }
    // More than 16 names: the ids stop at 58740.
    state.presets = QString(QStringLiteral("p\n")).repeated(20);
    // 58725 + 15 = 58740, the sixteenth id; the remaining four of the 20 names get no higher one.
    EXPECT_EQ(Presets(zk::camview::CameraMenu(state)).items.back().id, 58740u);
}

TEST(CameraMenu, DevicePagesFollowTheAvailabilityBitsInOrder)
{
    struct Case {
        int sourceType;
        uint32_t bits;
        std::vector<unsigned> ids;
    };
    // The bits count for source type 2 alone: type 0 offers nothing even with all of them set, and
    // type 1 has two fixed entries with none. 0x3FFF sets the 14 bits 0 to 13, one for each id in
    // the order listed, which is not numeric. So bits 0, 6 and 13 in the last row pick 58624,
    // 58630 and 58638.
    const std::vector<Case> cases {
        {0, 0xFFFF, {}},
        {1, 0, {32776, 32777}},
        {2, 0, {}},
        {2, 0x3FFF,
            {58624, 58623, 58625, 58628, 58629, 58627, 58630, 58631, 58632, 58633, 58634, 58635,
                58637, 58638}},
        {2, (1u << 13) | (1u << 6) | 1u, {58624, 58630, 58638}},
    };
    for (const Case& c : cases) {
        CameraMenuState state = Base();
        state.sourceType = c.sourceType;
        state.devicePages = c.bits;
        const MenuItem menu = zk::camview::CameraMenu(state);
        // The submenu is the last entry even when it has no pages; it is then grey.
        const MenuItem& pages = menu.items.back();
        EXPECT_EQ(pages.text, QStringLiteral("&Hardware property pages..."));
        EXPECT_EQ(pages.CommandIds(), c.ids) << c.sourceType << " " << c.bits;
        EXPECT_EQ(pages.enabled, !c.ids.empty());
        // Every page offered is enabled but the preview pin's, which says why.
        for (const MenuItem& item : pages.items) {
            EXPECT_EQ(item.enabled, item.id != 58627) << item.id;
            EXPECT_EQ(item.tip.contains(QStringLiteral("one video stream")), item.id == 58627)
                << item.id;
        }
    }
}

TEST(MenuBuilderGui, ActionsCarryTheirIdsAndStates)
{
    // Each setting serves a check below: the two presets give an action with id 58726, and full
    // screen gives 32819 its check mark.
    CameraMenuState state = Base();
    state.ptz = true;
    state.presets = QStringLiteral("Door\nGate\n");
    state.fullScreen = true;
    const std::unique_ptr<QMenu> menu = zk::menus::BuildMenu(zk::camview::CameraMenu(state));
    // Each action's object name is its id in decimal. findChild searches the children recursively,
    // so it also reaches actions inside submenus.
    const auto find = [&](unsigned id) { return menu->findChild<QAction*>(QString::number(id)); };
    ASSERT_NE(find(32774), nullptr);
    EXPECT_EQ(find(32774)->text(), QStringLiteral("&Camera properties..."));
    EXPECT_EQ(zk::menus::CommandOf(find(58726)), 58726u);
    EXPECT_EQ(find(58726)->text(), QStringLiteral("Gate"));
    EXPECT_TRUE(find(32819)->isChecked());
    EXPECT_FALSE(find(32793)->isEnabled());
    // An item that is not a toggle must not become checkable, or Qt would draw and flip a check
    // mark on it.
    EXPECT_FALSE(find(32774)->isCheckable());
    // Separators and submenus in place: the last two entries are submenus.
    const QList<QAction*> actions = menu->actions();
    ASSERT_GE(actions.size(), 2);
    ASSERT_NE(actions.back()->menu(), nullptr);
    EXPECT_EQ(actions[actions.size() - 2]->menu()->title(), QStringLiteral("PTZ"));
    EXPECT_TRUE(actions[actions.size() - 2]->isEnabled());
    EXPECT_TRUE(actions[3]->isSeparator());
    // An unknown menu id gives null rather than an empty menu.
    EXPECT_EQ(zk::menus::LoadMenu(999), nullptr);
}

TEST(MenuBuilderGui, AGreyPreviewPinCarriesItsReasonAsTips)
{
    CameraMenuState state = Base();
    state.sourceType = 2;
    // Bits 4 and 5 stand for 58629 and 58627, so the grey item can be compared with a normal one
    // beside it.
    state.devicePages = (1u << 4) | (1u << 5);
    const std::unique_ptr<QMenu> menu = zk::menus::BuildMenu(zk::camview::CameraMenu(state));
    const auto find = [&](unsigned id) { return menu->findChild<QAction*>(QString::number(id)); };
    ASSERT_NE(find(58627), nullptr);
    ASSERT_NE(find(58629), nullptr);
    EXPECT_FALSE(find(58627)->isEnabled());
    EXPECT_TRUE(find(58627)->statusTip().contains(QStringLiteral("preview output")));
    // The reason is set as both texts, so it appears in a status bar as well as in a tooltip.
    EXPECT_EQ(find(58627)->toolTip(), find(58627)->statusTip());
    EXPECT_TRUE(find(58629)->isEnabled());
    EXPECT_TRUE(find(58629)->statusTip().isEmpty());
}

} // namespace
} // namespace zk::test
