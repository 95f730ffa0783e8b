// The status window: its rules as tables (frame rate of a ring, spans, the
// Cameras rows, the Connections update choice, answer records) and the pages
// offscreen on a real layout with real camera windows, groups and remote
// connections. The console's pages are in StatusConsoleTest.cpp.
#include "ui/StatusSheet.h"

#include "app/KeyedTextTable.h"
#include "app/NeighbourServices.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/SheetRequests.h"
#include "app/ZorvKelmApp.h"
#include "camera/CameraWnd.h"
#include "platform/clock/Clock.h"
#include "remote/ConnectionFacts.h"
#include "remote/RemoteConnection.h"
#include "res/strings/StringTable.h"
#include "tests/app/FakeAppUi.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"
#include "ui/CameraWidget.h"
#include "ui/LayoutWnd.h"
#include "ui/StatusRules.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTableView>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <ctime>
#include <memory>

namespace zk::test {
namespace {

using namespace zk::status;

// ------------------------------------------------------------------ rules

TEST(StatusRules, FramesPerSecondOfRings)
{
    // Ticks are millisecond stamps. The expected rate is the number of intervals over the time
    // they cover: 1000, 2000, 3000 are two intervals in 2 s, so 1.0.
    struct Case {
        const char* name;
        std::vector<uint32_t> ticks; // written in order from entry 0
        double fps;
    };
    std::vector<uint32_t> steady;
    std::vector<uint32_t> wrapped;
    // Both series hold 59 intervals of 100 ms, or 5900 ms, which gives 10 fps. The second starts
    // 3050 below 2^32, so entry 30 is 50 below the wrap and entry 31 is 50 after it. Only unsigned
    // 32-bit subtraction gets 5900 out of its last and first entries.
    for (uint32_t i = 0; i < 60; ++i) {
        steady.push_back(5000 + i * 100);
        wrapped.push_back(uint32_t(0xFFFFFFFFu - 3049u + i * 100)); // crosses 2^32, never 0
    }
    // The cases without a usable time span (no entry, one entry, equal entries) must come out as
    // 0.0, not as a division by zero.
    const Case cases[] = {
        {"one entry", {1000}, 0.0},
        {"no entry", {}, 0.0},
        {"three a second apart", {1000, 2000, 3000}, 1.0},
        {"equal entries", {1000, 1000}, 0.0},
        {"sixty 100 ms apart", steady, 10.0},
        {"sixty across the wrap", wrapped, 10.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Zeroed for each case, so entries beyond the case's ticks read as 0, as in a ring that
        // has not been filled yet. The longest case needs room for 60 entries.
        uint32_t ring[kFrameTimeRingSize] = {};
        for (size_t i = 0; i < c.ticks.size(); ++i)
            ring[i] = c.ticks[i];
        // The third argument is the index of the newest entry, not a count. An empty case passes
        // 0, as size() - 1 would wrap to a huge index.
        const size_t newest = c.ticks.empty() ? 0 : c.ticks.size() - 1;
        EXPECT_NEAR(FramesPerSecond(ring, kFrameTimeRingSize, newest), c.fps, 1e-9);
    }
    // The slot's ring is read from its write counter.
    auto block = std::make_unique<SharedStatusBlock>();
    ResetSharedStatusBlock(*block);
    CameraStatus& slot = block->cameras[0];
    // The counter counts writes and is reduced modulo the ring size only for indexing, so
    // afterwards it stands one past the newest entry. Steps of 50 ms give 20 fps. The last tick is
    // 0xFFFF0000 + 4450, still below 2^32, so this part does not depend on the wrap.
    for (uint32_t i = 0; i < 90; ++i) {
        slot.frameTimes[slot.frameTimeCounter % kFrameTimeRingSize] = 0xFFFF0000u + i * 50;
        ++slot.frameTimeCounter;
    }
    EXPECT_NEAR(SlotFramesPerSecond(slot), 20.0, 1e-9);
}

TEST(StatusRules, FormatSpanFields)
{
    // Days are printed without padding, the other fields with two digits: 5400 s is 0 days, 1
    // hour, 30 minutes.
    const QString format = QStringLiteral("%D:%H:%M:%S");
    EXPECT_EQ(FormatSpan(90 * 60, format), QStringLiteral("0:01:30:00"));
    EXPECT_EQ(FormatSpan(0, format), QStringLiteral("0:00:00:00"));
    EXPECT_EQ(
        FormatSpan(3 * 86400 + 23 * 3600 + 59 * 60 + 59, format), QStringLiteral("3:23:59:59"));
    // A negative span, as when a start time lies slightly in the future, is shown as zero and not
    // with minus signs.
    EXPECT_EQ(FormatSpan(-5, format), QStringLiteral("0:00:00:00"));
    // 61 s is one minute and one second. "%%" gives a single percent sign and the unknown "%x"
    // stays as it is, so the pieces are "01", "%", "01", "%x".
    EXPECT_EQ(FormatSpan(61, QStringLiteral("%M%%%S%x")), QStringLiteral("01%01%x"));
}

TEST(StatusRules, CameraRowsFromGroupsAndCameras)
{
    auto block = std::make_unique<SharedStatusBlock>();
    ResetSharedStatusBlock(*block);
    CameraStatus* used = &block->cameras[1];
    StoreShared(used->inUse, 1u);
    // A slot pointer alone is not enough: the row gets a slot only if the slot's in-use flag is
    // set. Camera b carries this pointer and must still end up with a null slot.
    CameraStatus* free = &block->cameras[2]; // index 2 but not in use
    const QString other = QStringLiteral("Other cameras");
    // The last field says whether the camera belongs to a group of its own. Only a has it set, so
    // only a is left out of the "Other cameras" rows below.
    const RowCamera a {QStringLiteral("A"), QStringLiteral("a"), used, true};
    const RowCamera b {QStringLiteral("B"), QStringLiteral("b"), free, false};
    const RowCamera c {QStringLiteral("C"), QStringLiteral("c"), nullptr, false};
    // Flattens rows to prefixed strings, so that one comparison checks the kind, the order and the
    // text of the whole list.
    const auto texts = [](const std::vector<StatusCameraRow>& rows) {
        QStringList out;
        for (const StatusCameraRow& row : rows)
            out << (row.isGroup ? QStringLiteral("G:") : QStringLiteral("C:")) + row.text;
        return out;
    };

    // Without groups only camera rows, own-group flags aside.
    std::vector<StatusCameraRow> rows = BuildCameraRows({}, {b, c}, other);
    EXPECT_EQ(texts(rows), (QStringList {"C:B (b)", "C:C (c)"}));
    EXPECT_EQ(rows[0].slot, nullptr);

    // The second list holds a as well, but a may appear just once, under its group. The others
    // keep the order of that list, c before b, under the heading passed as the last argument.
    rows = BuildCameraRows({{QStringLiteral("yard"), {a}}}, {c, a, b}, other);
    EXPECT_EQ(
        texts(rows), (QStringList {"G:+yard", "C:A (a)", "G:Other cameras", "C:C (c)", "C:B (b)"}));
    EXPECT_EQ(rows[1].slot, used);
    EXPECT_EQ(rows[3].slot, nullptr);
    EXPECT_EQ(rows[4].slot, nullptr);
}

// Makes a record that differs from a default one only in address and active flag, the two things
// the update choice looks at here.
ConnectionRecord Record(uint32_t address, bool active)
{
    ConnectionFacts facts;
    facts.address = address;
    facts.active = active;
    return MakeConnectionRecord(facts);
}

TEST(StatusRules, ConnectionsUpdateChoice)
{
    struct Case {
        const char* name;
        std::vector<ConnectionRecord> records;
        ConnectionsUpdate::Kind kind;
        // Compared only for RedrawLeading; in the rows of the other kinds the 0 is a filler.
        int leading;
        // The count to remember for next time: active records from the front up to the first
        // inactive one. In the last case two records are active, but the first is not, so it is 0.
        int activeAfter;
    };
    // Memory before each case: addresses {1, 2, 3}, 2 active.
    const Case cases[] = {
        {"count changed", {Record(1, true), Record(2, true)}, ConnectionsUpdate::Reset, 0, 2},
        {"an address changed", {Record(1, true), Record(9, true), Record(3, false)},
            ConnectionsUpdate::RedrawAll, 0, 2},
        {"fewer active", {Record(1, true), Record(2, false), Record(3, false)},
            ConnectionsUpdate::RedrawLeading, 2, 1},
        {"more active", {Record(1, true), Record(2, true), Record(3, true)},
            ConnectionsUpdate::RedrawLeading, 3, 3},
        {"active after an inactive does not lead",
            {Record(1, false), Record(2, true), Record(3, true)}, ConnectionsUpdate::RedrawLeading,
            2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each case because the call below changes both variables. The redraw must
        // cover the larger of the old and the new leading count: going from 2 to 1 needs two rows,
        // so that the row which just ended loses its active look, and going from 2 to 3 needs
        // three.
        std::vector<uint32_t> addresses {1, 2, 3};
        int active = 2;
        const ConnectionsUpdate update = ChooseConnectionsUpdate(addresses, active, c.records);
        EXPECT_EQ(update.kind, c.kind);
        if (c.kind == ConnectionsUpdate::RedrawLeading) {
            EXPECT_EQ(update.leadingRows, c.leading);
        }
        // The memory must follow the new records whatever the kind of update, or the next
        // comparison would be made against a stale list.
        EXPECT_EQ(active, c.activeAfter);
        std::vector<uint32_t> expected;
        for (const ConnectionRecord& r : c.records)
            expected.push_back(r.address);
        EXPECT_EQ(addresses, expected);
    }
}

TEST(StatusRules, AnswerRecordsStopAtMarkerCutAndLimit)
{
    // The closing record ends the list and is not itself returned, so address 3 behind it must not
    // appear.
    std::vector<ConnectionRecord> records {
        Record(1, true), Record(2, false), ClosingConnectionRecord(), Record(3, true)};
    QByteArray bytes = RecordBytes(records.data(), records.size());
    EXPECT_EQ(ParseConnectionRecords(bytes).size(), 2u);
    // Cut in the second record: the whole one only.
    EXPECT_EQ(ParseConnectionRecords(bytes.left(312 + 100)).size(), 1u);
    // No marker: at most the limit.
    std::vector<ConnectionRecord> many(1100, Record(7, true));
    // 1100 records without a closing one give 1024, so an answer that never ends cannot grow the
    // list without bound.
    EXPECT_EQ(ParseConnectionRecords(RecordBytes(many.data(), many.size())).size(), 1024u);

    // Log records have no closing record: a nonzero "next" says that another one follows. The
    // record with "next" 0 is still returned, so the result is the first two, and the third is
    // ignored although its bytes are there.
    LogRecord log[3] = {};
    log[0].next = 1;
    log[1].next = 0;
    log[2].next = 1;
    const QByteArray logBytes(reinterpret_cast<const char*>(log), sizeof log);
    EXPECT_EQ(ParseLogRecords(logBytes).size(), 2u);
    // One whole record of 368 bytes and 10 bytes of the second: the first announces a successor,
    // but the cut one must be dropped and not read past the end.
    EXPECT_EQ(ParseLogRecords(logBytes.left(368 + 10)).size(), 1u);
    // Each record announces another, so only the limit of 1000 stops the parser.
    std::vector<LogRecord> endless(1200);
    for (LogRecord& r : endless)
        r.next = 1;
    EXPECT_EQ(ParseLogRecords(QByteArray(reinterpret_cast<const char*>(endless.data()),
                                  qsizetype(endless.size() * sizeof(LogRecord))))
                  .size(),
        1000u);
}

// ------------------------------------------------------------ owner pages

QString Key(const QString& name)
{
    return QStringLiteral("Cameras\\") + name;
}

// Gives each test its own data root, status block, application object and layout. Cameras are
// written to the registry, created on the layout and put in its list by AddCamera; pages then read
// them through m_sources. The layout's list holds plain pointers, and the destructor deletes what
// is in it.
class StatusPagesGui : public ::testing::Test {
protected:
    StatusPagesGui()
    {
        // The block is put in its initial state before the application object points to it, and
        // both happen before a test can add a camera, as AddCamera expects each camera to get a
        // slot.
        ResetSharedStatusBlock(*m_block);
        m_app.m_pStatus = m_block.get();
        m_layout.SetHostState([] { return CLayoutWnd::HostState {}; });
        m_layout.CreateControls();
        m_layout.resize(800, 624);
        m_sources.layout = &m_layout;
    }
    ~StatusPagesGui() override
    {
        // A test's runner may capture its local variables by reference, so it must not stay
        // installed once the test body has ended.
        SetCameraSheetRunner({});
        // Runs before the members are destroyed, so the layout, the block and the clock still
        // exist while the cameras go. The list is cleared afterwards so the layout is not left
        // with dangling pointers.
        for (CCameraWnd* camera : m_layout.CameraList())
            delete camera;
        m_layout.CameraList().clear();
    }

    // Creates a camera from registry values, which must be stored before ReadKeySettings runs. An
    // empty group writes no "group" value, which leaves the camera ungrouped.
    CCameraWnd* AddCamera(const QString& name, int pos, const QString& group = {})
    {
        SetRegDword(kRegistryRoot, Key(name), QStringLiteral("pos"), DWORD(pos));
        // Mind the argument order: SetRegString takes the value first and the value's name last,
        // while SetRegDword takes the name first.
        SetRegString(
            kRegistryRoot, Key(name), QStringLiteral("s") + name, QStringLiteral("shortname"));
        if (!group.isEmpty())
            SetRegString(kRegistryRoot, Key(name), group, QStringLiteral("group"));
        // Held by the unique_ptr until the list has the pointer; release() then leaves the
        // deletion to the fixture's destructor, or to a test that takes the camera out of the list
        // itself.
        auto camera = std::make_unique<CCameraWnd>(name, m_clock);
        EXPECT_TRUE(CreateCameraWindow(*camera, &m_layout, QRect(), name, true));
        camera->ReadKeySettings();
        // Tests dereference Slot() without a check of their own.
        EXPECT_NE(camera->Slot(), nullptr);
        m_layout.CameraList().push_back(camera.get());
        return camera.release();
    }
    // Calls the timer's handler directly, so the groups are there on return without waiting for
    // the timer or running the event loop.
    void RebuildGroups()
    {
        m_layout.ScheduleGroupRebuild();
        m_layout.OnGroupRebuildTimer();
    }
    // Unlike the rules test above, camera rows get no prefix here; only group rows are marked with
    // "G:".
    static QStringList RowTexts(CStatusCameras& page)
    {
        QStringList texts;
        for (const StatusCameraRow& row : page.Model().Rows())
            texts << (row.isGroup ? QStringLiteral("G:") : QString()) + row.text;
        return texts;
    }

    // Members are built in this order and destroyed in reverse. The data root comes first so that
    // it is there before the application object and the layout and outlives them, and the clock
    // and m_ui precede the objects that keep using them.
    TempDataRoot m_root;
    TestClock m_clock;
    FakeAppUi m_ui;
    CZorvKelmApp m_app {m_ui, m_clock};
    std::unique_ptr<SharedStatusBlock> m_block = std::make_unique<SharedStatusBlock>();
    CLayoutWnd m_layout {nullptr, m_clock};
    // Tests fill in further callbacks, such as connectionFacts or savePath, before they construct
    // a page with it.
    StatusSources m_sources;
};

TEST_F(StatusPagesGui, SheetHasThreePagesAndRefreshesOnlyTheActiveOne)
{
    // Stored before the sheet is made, as the sheet acts on this option by itself; the test never
    // tells it to go on top.
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("alwaysontop"), 1);
    auto* sheet = new CStatusSheet(nullptr, m_sources);
    EXPECT_EQ(sheet->windowTitle(), QStringLiteral("Zorv Kelm Stats"));
    EXPECT_TRUE(sheet->testAttribute(Qt::WA_DeleteOnClose));
    ASSERT_EQ(sheet->Tabs()->count(), 3);
    EXPECT_EQ(sheet->Tabs()->widget(0), &sheet->Messages());
    EXPECT_EQ(sheet->Tabs()->widget(1), &sheet->Cameras());
    EXPECT_EQ(sheet->Tabs()->widget(2), &sheet->Connections());
    EXPECT_EQ(sheet->Tabs()->currentIndex(), 0);
    // Messages is the current page, so the Cameras page must not be polling yet. Timer 1 is each
    // page's refresh timer.
    EXPECT_FALSE(sheet->Cameras().Timers().ArmedInterval(1).has_value());

    // The camera's Stats command shows the Cameras page: its timer runs.
    sheet->ShowPage(CStatusSheet::kCamerasPage);
    EXPECT_EQ(sheet->Cameras().Timers().ArmedInterval(1), std::optional<unsigned>(1000));
    sheet->ShowPage(CStatusSheet::kConnectionsPage);
    // Leaving a page must stop its timer, or hidden pages would go on refreshing. Cameras runs at
    // 1000 ms, Connections at 2000 ms.
    EXPECT_FALSE(sheet->Cameras().Timers().ArmedInterval(1).has_value());
    EXPECT_EQ(sheet->Connections().Timers().ArmedInterval(1), std::optional<unsigned>(2000));

    // "alwaysontop": on top once timer 1 has fired (the window itself is
    // shown under Xvfb below).
    EXPECT_FALSE(sheet->windowFlags() & Qt::WindowStaysOnTopHint);
    // Runs the event loop for up to 10 s until the condition holds, since the flag is changed from
    // a timer and not in the constructor.
    ASSERT_TRUE(Pump(10000, [&] { return bool(sheet->windowFlags() & Qt::WindowStaysOnTopHint); }));
    // WA_DeleteOnClose acts only on a close, which does not happen here, so the test deletes the
    // sheet.
    delete sheet;
}

TEST_F(StatusPagesGui, RowsWithoutAndWithGroups)
{
    // Added as d, b, c, a, e with positions 4, 2, 3, 1, 0, so the order of creation cannot pass
    // for the order by position.
    AddCamera(QStringLiteral("d"), 4);
    AddCamera(QStringLiteral("b"), 2, QStringLiteral("B"));
    AddCamera(QStringLiteral("c"), 3);
    AddCamera(QStringLiteral("a"), 1, QStringLiteral("A"));
    AddCamera(QStringLiteral("e"), 0, QStringLiteral("A"));
    CStatusCameras page(m_sources, nullptr);
    page.Refresh();
    // No group rebuild yet: no groups, camera rows in "pos" order.
    EXPECT_EQ(RowTexts(page), (QStringList {"e (se)", "a (sa)", "b (sb)", "c (sc)", "d (sd)"}));

    RebuildGroups();
    page.Refresh();
    // The five cameras are the same as before; the new groups alone must cause a rebuild.
    EXPECT_TRUE(page.LastRefreshRebuilt());
    // The group stored as "A" is shown as "+a". Cameras inside a group keep the position order, so
    // e (0) stands before a (1).
    EXPECT_EQ(RowTexts(page),
        (QStringList {
            "G:+a", "e (se)", "a (sa)", "G:+b", "b (sb)", "G:Other cameras", "c (sc)", "d (sd)"}));
}

TEST_F(StatusPagesGui, CellsAndTheirPixels)
{
    CCameraWnd* ok = AddCamera(QStringLiteral("ok"), 0);
    CCameraWnd* broken = AddCamera(QStringLiteral("broken"), 1);
    CCameraWnd* idle = AddCamera(QStringLiteral("idle"), 2);
    CCameraWnd* gone = AddCamera(QStringLiteral("gone"), 3);
    CameraStatus& s = *ok->Slot();
    // Taken from the real wall clock and not from m_clock, so the elapsed time may already be one
    // second more when the cell is read; the check below accepts both.
    StoreShared(s.creationTime, int64_t(std::time(nullptr)) - 90 * 60);
    // Must not be 0, or the row would be drawn in red like the idle camera's.
    StoreShared(s.framesProcessed, 100u);
    for (uint32_t i = 0; i < 3; ++i)
        s.frameTimes[i] = 1000 + i * 1000;
    // With three ticks written, the newest is entry 2: two intervals in 2000 ms give the "1.00
    // fps" expected below.
    s.frameTimeCounter = 3;
    s.motionTriggers = 7;
    // The five alert counters share one column, so it must show 1 + 2 + 3 + 4 + 5 = 15. Different
    // values make a missing or doubled one visible in the sum.
    s.smsSent = 1;
    s.programsRun = 2;
    s.soundsPlayed = 3;
    s.callsMade = 4;
    s.emailsSent = 5;
    s.imagesPosted = 8;
    s.clipsRecorded = 9;
    s.webFramesSent = 10;
    s.watchdogEvents = 11;
    s.triggered = 1;
    s.alertActivity[3] = 1;
    s.postingActivity = 1;
    s.recording = 1;
    CameraStatus& b = *broken->Slot();
    StoreShared(b.framesProcessed, 5u);
    StoreShared(b.errorCode, int32_t(0x80004005));
    WriteStatusText(b.errorText, QStringLiteral("Device lost: no answer from the camera"));
    EXPECT_EQ(LoadShared(idle->Slot()->framesProcessed), 0u); // red: no frame yet
    // The camera still exists and keeps its slot pointer, but with the flag cleared its row counts
    // as having no slot.
    StoreShared(gone->Slot()->inUse, 0u);

    CStatusCameras page(m_sources, nullptr);
    page.resize(900, 300);
    page.show();
    page.Refresh();
    // Lets the pending show and layout events through, so that the cell rectangles used below are
    // final.
    QApplication::processEvents();
    StatusCamerasModel& model = page.Model();
    const auto cell = [&](int row, int column) {
        return model.data(model.index(row, column), Qt::DisplayRole).toString();
    };
    const QString elapsed = cell(0, 1);
    EXPECT_TRUE(elapsed == "0:01:30:00" || elapsed == "0:01:30:01") << elapsed.toStdString();
    EXPECT_EQ(cell(0, 2), QStringLiteral("1.00 fps"));
    EXPECT_EQ(cell(0, 3), QStringLiteral("7"));
    EXPECT_EQ(cell(0, 4), QStringLiteral("15"));
    EXPECT_EQ(cell(0, 5), QStringLiteral("8"));
    EXPECT_EQ(cell(0, 8), QStringLiteral("11"));
    EXPECT_EQ(cell(1, 1), QStringLiteral("Device lost: no answer from the camera"));
    // Blank because the error text from column 1 is drawn across it; the pixel check further down
    // looks for that text here.
    EXPECT_EQ(cell(1, 2), QString());
    // A slot without frames still shows a rate, unlike a row with an error or without a slot.
    EXPECT_EQ(cell(2, 2), QStringLiteral("0.00 fps"));
    EXPECT_EQ(cell(3, 0), QStringLiteral("gone (sgone)"));
    EXPECT_EQ(cell(3, 1), QString());

    QTableView& list = *page.List();
    // A focused view may mark its current cell, which would disturb the pixel counts.
    list.clearFocus();
    const QImage image = list.viewport()->grab().toImage();
    // Counts the matching pixels of a cell, one pixel in from each side to keep the borders out.
    // QRect's right() and bottom() lie inside the rectangle, hence the <= in the loops.
    const auto count = [&](int row, int column, auto&& match) {
        const QRect r = list.visualRect(model.index(row, column)).adjusted(1, 1, -1, -1);
        int n = 0;
        for (int y = r.top(); y <= r.bottom(); ++y) {
            for (int x = r.left(); x <= r.right(); ++x)
                n += match(QColor(image.pixel(x, y))) ? 1 : 0;
        }
        return n;
    };
    // The colour tests are ranges because smoothed text blends into its background; only the empty
    // cells are checked for an exact white.
    const auto isBlack = [](QColor c) { return c.red() < 40 && c.green() < 40 && c.blue() < 40; };
    const auto isRed = [](QColor c) { return c.red() > 150 && c.green() < 90 && c.blue() < 90; };
    const auto isWhite = [](QColor c) { return c == Qt::white; };
    const auto isGrey = [](QColor c) {
        return c.red() > 90 && c.red() < 200 && c.red() == c.green() && c.green() == c.blue();
    };
    const QRect motionCell = list.visualRect(model.index(0, 3));
    // The inset area of one cell, the same size that count() scans. Half of it is the bar for
    // "filled black", which leaves room for the white digits.
    const int area = (motionCell.width() - 2) * (motionCell.height() - 2);
    // White on black while triggered, an alert active, posting, recording.
    for (int column : {3, 4, 5, 6}) {
        EXPECT_GT(count(0, column, isBlack), area / 2) << column;
        // The idle camera has none of these flags set, so its cells show that the black comes from
        // the state and not from the column.
        EXPECT_EQ(count(2, column, isBlack), 0) << column;
    }
    // Column 7 has no active state to show, so it must stay unfilled even in this busy row.
    EXPECT_EQ(count(0, 7, isBlack) > area / 2, false);
    // The error text in red, across the following columns.
    EXPECT_GT(count(1, 1, isRed), 10);
    EXPECT_GT(count(1, 2, isRed), 10);
    EXPECT_EQ(count(1, 3, isBlack), 0);
    // A camera with frame counter 0 is red too; one without a slot grey
    // with empty cells.
    EXPECT_GT(count(2, 0, isRed), 5);
    EXPECT_GT(count(3, 0, isGrey), 5);
    EXPECT_EQ(count(3, 0, isRed), 0);
    // Requires each inset pixel to be white, so neither text nor a fill may be left in a row
    // without a slot.
    for (int column = 1; column < 9; ++column) {
        const QRect r = list.visualRect(model.index(3, column));
        EXPECT_EQ(count(3, column, isWhite), (r.width() - 2) * (r.height() - 2)) << column;
    }
}

TEST_F(StatusPagesGui, GroupRowColoursAndRedrawOrRebuild)
{
    AddCamera(QStringLiteral("a"), 0, QStringLiteral("A"));
    AddCamera(QStringLiteral("b"), 1);
    RebuildGroups();
    CStatusCameras page(m_sources, nullptr);
    page.resize(900, 300);
    page.show();
    page.Refresh();
    QApplication::processEvents();
    EXPECT_EQ(RowTexts(page), (QStringList {"G:+a", "a (sa)", "G:Other cameras", "b (sb)"}));
    const QImage image = page.List()->viewport()->grab().toImage();
    const QRect group = page.List()->visualRect(page.Model().index(0, 5));
    // Column 5 is well away from the name, so this shows that the group colour runs along the row
    // and not just behind its text.
    EXPECT_EQ(QColor(image.pixel(group.center())), QColor(110, 141, 153));

    // Same cameras: only redrawn, from the first to the last slotted row.
    QSignalSpy resets(&page.Model(), &QAbstractItemModel::modelReset);
    // Both spies start after the first refresh, so its reset is not in their counts.
    QSignalSpy changes(&page.Model(), &QAbstractItemModel::dataChanged);
    page.Refresh();
    EXPECT_FALSE(page.LastRefreshRebuilt());
    EXPECT_EQ(resets.count(), 0);
    ASSERT_EQ(changes.count(), 1);
    // Rows 1 and 3 are the cameras a and b. The leading group row 0 lies outside the range; group
    // row 2 is redrawn only because it stands between them.
    EXPECT_EQ(changes[0][0].toModelIndex().row(), 1);
    EXPECT_EQ(changes[0][1].toModelIndex().row(), 3);

    // A camera added: rebuilt.
    AddCamera(QStringLiteral("c"), 2);
    page.Refresh();
    EXPECT_TRUE(page.LastRefreshRebuilt());
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(RowTexts(page).back(), QStringLiteral("c (sc)"));

    // A camera-set switch with the same count: rebuilt with the new names.
    {
        // The camera list is changed under its semaphore. The inner block ends the guard before
        // the next camera is added and the page refreshed.
        SemaphoreGuard guard(m_layout.CameraListSemaphore());
        delete m_layout.CameraList().back();
        m_layout.CameraList().pop_back();
    }
    // Three cameras before and after, and the same position, so comparing counts would miss the
    // switch and leave the old name on screen.
    AddCamera(QStringLiteral("z"), 2);
    page.Refresh();
    EXPECT_TRUE(page.LastRefreshRebuilt());
    EXPECT_EQ(RowTexts(page).back(), QStringLiteral("z (sz)"));
    // Nothing has changed since, so the refresh must go back to redrawing.
    page.Refresh();
    EXPECT_FALSE(page.LastRefreshRebuilt());
}

// Long camera names, in a group and without: the name column is as wide as
// the longest, so each is drawn whole; a camera with a longer name added
// later widens it again.
TEST_F(StatusPagesGui, NameColumnFitsTheLongestName)
{
    // A row shows "<name> (<short name>)"; AddCamera's short name is "s" and
    // the name, its blanks stored as "_".
    const auto rowText = [](const QString& name) {
        // "My Camera in the yard 2" gives "My Camera in the yard 2 (sMy_Camera_in_the_yard_2)".
        // QString::replace changes its object, so it works on a copy.
        return QStringLiteral("%1 (s%2)").arg(name, QString(name).replace(u' ', u'_'));
    };
    const QString yard = QStringLiteral("My Camera in the yard 2");
    const QString garage = QStringLiteral("The camera above the garage door");
    AddCamera(yard, 0, QStringLiteral("Yard"));
    AddCamera(QStringLiteral("a"), 1);
    RebuildGroups();
    CStatusCameras page(m_sources, nullptr);
    page.resize(900, 300);
    page.show();
    page.Refresh();
    QTableView& list = *page.List();
    list.clearFocus();
    // The rightmost pixel of the row's name that is not background reaches
    // (nearly) as far right as the whole text needs.
    const auto drawnWhole = [&](const QString& text) -> testing::AssertionResult {
        // The column may be resized through posted events, so they are handled before anything is
        // measured.
        QApplication::processEvents();
        const int row = int(RowTexts(page).indexOf(text));
        if (row < 0)
            return testing::AssertionFailure() << "no row " << text.toStdString() << " in "
                                               << RowTexts(page).join(u'|').toStdString();
        const QRect cell = list.visualRect(page.Model().index(row, 0));
        const QImage image = list.viewport()->grab().toImage();
        // Stays at -1 if nothing is drawn, which then fails the check below.
        int rightmost = -1;
        for (int y = cell.top(); y <= cell.bottom(); ++y) {
            for (int x = cell.left(); x <= cell.right(); ++x) {
                // These cameras have no frame yet, so their names are red: pure red has a
                // lightness of about 127 and counts as text, white with 255 does not.
                if (QColor(image.pixel(x, y)).lightness() < 200)
                    rightmost = std::max(rightmost, x);
            }
        }
        const int needed = list.fontMetrics().horizontalAdvance(text);
        // Both conditions are needed: the column could be wide enough while the text is still cut
        // short. The 3 px allow for the blank edge that the advance width includes after the last
        // character.
        if (list.columnWidth(0) < needed || rightmost - cell.left() < needed - 3)
            return testing::AssertionFailure()
                << text.toStdString() << ": needs " << needed << " px, column "
                << list.columnWidth(0) << " px, drawn to " << rightmost - cell.left();
        return testing::AssertionSuccess();
    };
    EXPECT_TRUE(drawnWhole(rowText(yard)));
    EXPECT_TRUE(drawnWhole(rowText(QStringLiteral("a"))));

    AddCamera(garage, 2);
    page.Refresh();
    ASSERT_TRUE(page.LastRefreshRebuilt());
    EXPECT_TRUE(drawnWhole(rowText(garage)));
    // The width must be that of the longest name on the page, so a later camera may not make an
    // earlier name too wide for it.
    EXPECT_TRUE(drawnWhole(rowText(yard)));
}

TEST_F(StatusPagesGui, DoubleAndRightClicksActOnTheRowsCamera)
{
    AddCamera(QStringLiteral("a"), 0, QStringLiteral("A"));
    CCameraWnd* b = AddCamera(QStringLiteral("b"), 1);
    RebuildGroups();
    // With 2, a double-click on a camera opens its desktop window, which the last part of this
    // test relies on.
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("doubleclick"), 2);
    std::vector<CCameraWnd*> sheets;
    // Stands in for the camera's settings sheet: it records which camera was asked for and answers
    // as if cancelled, so no modal window blocks the test.
    SetCameraSheetRunner([&](CameraSheetRequest& request) {
        sheets.push_back(request.camera);
        return kSheetIdCancel;
    });
    CStatusCameras page(m_sources, nullptr);
    page.resize(900, 300);
    page.show();
    page.Refresh();
    QApplication::processEvents();
    QTableView& list = *page.List();
    const auto at = [&](int row) { return list.visualRect(page.Model().index(row, 0)).center(); };
    // Sends the event straight to the viewport, where item views receive mouse input. sendEvent
    // returns after the handling, so the results can be checked at once.
    const auto click = [&](QEvent::Type type, Qt::MouseButton button, int row) {
        QMouseEvent event(
            type, at(row), list.viewport()->mapToGlobal(at(row)), button, button, Qt::NoModifier);
        QApplication::sendEvent(list.viewport(), &event);
    };

    // Group rows do nothing.
    click(QEvent::MouseButtonPress, Qt::RightButton, 0);
    // The rows are "+a", a, "Other cameras", b, so 0 and 2 are the group rows. The press goes
    // before the double-click, as with a real mouse.
    click(QEvent::MouseButtonPress, Qt::LeftButton, 2);
    click(QEvent::MouseButtonDblClick, Qt::LeftButton, 2);
    EXPECT_TRUE(sheets.empty());
    EXPECT_FALSE(b->m_bDesktopWindow);

    // Row 3 is "b (sb)": the sheet for b, and its desktop window.
    click(QEvent::MouseButtonPress, Qt::RightButton, 3);
    EXPECT_EQ(sheets, std::vector<CCameraWnd*> {b});
    click(QEvent::MouseButtonPress, Qt::LeftButton, 3);
    click(QEvent::MouseButtonDblClick, Qt::LeftButton, 3);
    EXPECT_TRUE(b->m_bDesktopWindow);
    // The text is matched ignoring case.
    EXPECT_EQ(page.CameraOfRow(1), m_layout.CameraList()[0]);
}

TEST_F(StatusPagesGui, ConnectionsFromTheLayoutsRecords)
{
    // Declared before the table that uses it, so it is destroyed after it.
    zk::Semaphore keyedLock;
    KeyedTextTable users(keyedLock);
    const uint32_t address = 192u | 168u << 8 | 1u << 16 | 4u << 24;
    users.SetKeyedText(address, QStringLiteral("ann"));
    // Counted in days: 45000.0 is midnight of 15 March 2023, the start date expected in column 5.
    // The connections read it by reference, so a later change moves their time.
    double now = 45000.0; // OLE date
    auto active = std::make_unique<CRemoteConnection>(address, m_clock, [&] { return now; });
    active->SetObject(QStringLiteral("cam1"));
    auto ended = std::make_unique<CRemoteConnection>(0x0100007Fu, m_clock, [&] { return now; });
    ended->SetObject(QStringLiteral("clip"));
    // 90 minutes are 90 / 1440 = 0.0625 days, the "0:01:30:00" in column 4.
    now += 90.0 / (24 * 60);
    // One sample per 100 ms gives the rate of 10.00, and the twelve calls give the 12 in column 8.
    for (int i = 0; i < 12; ++i) {
        m_clock.Advance(100);
        active->AddSample(1000);
    }
    // Stopped without a single sample, so its rates are 0 and it is the inactive second row.
    ended->Stop();
    // The list does not take ownership here; the unique_ptrs keep the connections.
    m_layout.ConnectionList() = {active.get(), ended.get()};
    m_sources.connectionFacts
        = [&](const CRemoteConnection& c) { return ConnectionFactsOf(c, users); };

    CStatusConnections page(m_sources, nullptr);
    // Unlike in the cameras test, the spies are there before the first refresh, which counts as a
    // reset because the list grows from none to two.
    QSignalSpy resets(&page.Model(), &QAbstractItemModel::modelReset);
    QSignalSpy changes(&page.Model(), &QAbstractItemModel::dataChanged);
    page.Refresh();
    EXPECT_EQ(resets.count(), 1);
    StatusConnectionsModel& model = page.Model();
    ASSERT_EQ(model.rowCount(), 2);
    const auto cell = [&](int row, int column) {
        return model.data(model.index(row, column), Qt::DisplayRole).toString();
    };
    EXPECT_EQ(cell(0, 0), QStringLiteral("192.168.1.4"));
    EXPECT_EQ(cell(0, 1), QStringLiteral("ann"));
    EXPECT_FALSE(cell(0, 2).isEmpty());
    EXPECT_EQ(cell(0, 3), QStringLiteral("10.00"));
    EXPECT_EQ(cell(0, 4), QStringLiteral("0:01:30:00"));
    EXPECT_EQ(cell(0, 5), FormatLocaleDateTime(QDateTime(QDate(2023, 3, 15), QTime(0, 0))));
    EXPECT_EQ(cell(0, 6), QStringLiteral("1"));
    EXPECT_EQ(cell(0, 8), QStringLiteral("12"));
    EXPECT_EQ(cell(0, 9), QStringLiteral("cam1"));
    EXPECT_EQ(cell(1, 0), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(cell(1, 2), QString()); // rate 0 is blank
    EXPECT_EQ(cell(1, 3), QString());

    // Same list: the leading active row only; then the first one ends too.
    page.Refresh();
    EXPECT_EQ(resets.count(), 1);
    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(changes[0][1].toModelIndex().row(), 0);
    active->Stop();
    page.Refresh();
    // The leading count falls from 1 to 0, and the larger of the two decides: row 0 is redrawn
    // once more.
    ASSERT_EQ(changes.count(), 2); // the row that was active is redrawn grey
    EXPECT_EQ(changes[1][1].toModelIndex().row(), 0);
    // Emptied before the unique_ptrs destroy the connections, so the layout, which outlives them,
    // keeps no dangling pointers.
    m_layout.ConnectionList().clear();
}

TEST_F(StatusPagesGui, MessagesIconsClearLogFileAndPath)
{
    AttachMessageLog(m_block.get(), false, {});
    // Starts from an empty log, so the three messages below are the only ones the page can list.
    ClearLog();
    LogMessage(QStringLiteral("app"), QStringLiteral("info"), 0);
    LogMessage(QStringLiteral("cam"), QStringLiteral("warn"), 1);
    LogMessage(QStringLiteral("cam"), QStringLiteral("bad"), 2);
    int chosen = 0;
    // Takes the place of the file dialog. It checks the suggested folder, counts its calls and
    // answers with a fixed path.
    m_sources.savePath = [&](QWidget*, const QString& folder, const QString&) {
        ++chosen;
        EXPECT_EQ(folder, m_root.path());
        return m_root.file(QStringLiteral("chosen.txt"));
    };
    CStatusMessages page(m_sources, nullptr);
    QTreeWidget& list = *page.List();
    // No refresh was asked for, so the constructor must have filled the list already.
    ASSERT_EQ(list.topLevelItemCount(), 3);
    for (int i = 0; i < 3; ++i) {
        // Newest first: levels 2, 1, 0, each with its own icon.
        EXPECT_EQ(list.topLevelItem(i)->data(0, Qt::UserRole).toInt(), 2 - i);
        EXPECT_FALSE(list.topLevelItem(i)->icon(0).isNull());
    }
    EXPECT_EQ(list.topLevelItem(0)->text(3), QStringLiteral("bad"));
    EXPECT_EQ(list.topLevelItem(2)->text(2), QStringLiteral("app"));
    const QImage error = list.topLevelItem(0)->icon(0).pixmap(16, 16).toImage();
    const QImage info = list.topLevelItem(2)->icon(0).pixmap(16, 16).toImage();
    // One pixel near the left edge at mid-height is enough to tell the two icons apart.
    EXPECT_NE(error.pixel(3, 8), info.pixel(3, 8));
    // The icon, time and object columns show their texts whole.
    for (int column = 0; column < 3; ++column) {
        for (int i = 0; i < 3; ++i) {
            const QTreeWidgetItem* item = list.topLevelItem(i);
            // Column 0 is measured by its icon, the other two by their text.
            const int needed = column == 0
                ? list.iconSize().width()
                : list.fontMetrics().horizontalAdvance(item->text(column));
            EXPECT_GE(list.columnWidth(column), needed) << column << " " << i;
        }
    }

    page.OnClear();
    EXPECT_EQ(list.topLevelItemCount(), 0);
    // Clearing must reach the shared block as well, or the next fill would bring the old records
    // back.
    EXPECT_EQ(LoadShared(m_block->logCount), 0u);
    EXPECT_EQ(LoadShared(m_block->logAlertCount), 0u);
    // Nothing in the log and an empty list: a refresh does nothing.
    page.Fill();
    EXPECT_EQ(list.topLevelItemCount(), 0);

    // "...": the chosen path goes into the edit and "LogPath".
    page.OnBrowseLogPath();
    EXPECT_EQ(chosen, 1);
    const QString path = m_root.file(QStringLiteral("chosen.txt"));
    EXPECT_EQ(GetRegString(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogPath"), {}),
        path);
    // "Log to file:" is stored at once and the next message reaches the file.
    page.LogCheck()->click();
    EXPECT_EQ(
        GetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 0), 1u);
    // Sent right after the click, without reopening the page or attaching the log again, so the
    // switch must take effect at once.
    LogMessage(QStringLiteral("app"), QStringLiteral("to the file"), 0);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("to the file"));
    // Switches file logging off again, then the log is detached while the block it was attached to
    // still exists.
    page.LogCheck()->click();
    DetachMessageLog();
    ClearLog();
}

} // namespace
} // namespace zk::test
