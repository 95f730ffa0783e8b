// The Schedule page and the schedule editing it shares with the engine: the
// range operations on the bit planes, the grid's runs and their tip text as
// tables; then the page on the real camera sheet in a data root of its own:
// the default week drawn and written, set and clear through the buttons, a
// run picked and hovered with the mouse, the Enable check, Cancel, and 300
// random operations checked minute by minute against the engine's reading
// of the stored bytes. The page is saved as PNG pictures.
#include "dialogs/CCamTimer.h"

#include "app/SharedStatusBlock.h"
#include "camera/CameraWnd.h"
#include "dialogs/CCameraProps.h"
#include "dialogs/CProfileCombo.h"
#include "tests/camera/CameraFixture.h"
#include "tests/dialogs/SheetTestSupport.h"
#include "tests/support/TestPaths.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QTimeEdit>

#include <array>
#include <clocale>
#include <random>

namespace zk::test {
namespace {

using Week = std::array<std::array<int, kMinutesPerDay>, 7>;

// The profile of every minute as ScheduleProfile reads `bytes`.
Week ReadWeek(std::span<const uint8_t> bytes)
{
    Week week {};
    for (int day = 0; day < 7; ++day)
        for (int m = 0; m < kMinutesPerDay; ++m)
            week[size_t(day)][size_t(m)] = ScheduleProfile(bytes, day, m / 60, m % 60);
    return week;
}

// The minutes a range covers, as a user reads the buttons.
std::vector<int> RangeMinutes(int from, int to)
{
    std::vector<int> minutes;
    // Equal ends need their own branch, because the loop below would stop before its first minute
    // and give an empty range instead of the whole day.
    if (from == to) {
        for (int m = 0; m < kMinutesPerDay; ++m)
            minutes.push_back(m);
    } else {
        for (int m = from; m != to; m = (m + 1) % kMinutesPerDay)
            minutes.push_back(m);
    }
    return minutes;
}

TEST(ScheduleEditing, MinutesAreBitsOfThreePlanes)
{
    std::vector<uint8_t> bytes(kScheduleBytes, 0);
    // Monday 08:00 is minute 1,920 of the week: byte 240, bit 0 of each plane.
    ASSERT_TRUE(SetScheduleRange(bytes, 1, 480, 481, 7));
    for (int plane = 0; plane < 3; ++plane) {
        // Profile 7 has all three bits set, so one minute puts one bit into each plane. The count
        // of zero bytes proves that nothing else in the buffer was touched.
        EXPECT_EQ(bytes[size_t(plane * kSchedulePlaneBytes + 240)], 0x01) << plane;
        EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), kScheduleBytes - 3);
    }
    // Profile 5 is planes 0 and 2.
    ASSERT_TRUE(SetScheduleRange(bytes, 1, 480, 481, 5));
    EXPECT_EQ(bytes[240], 0x01);
    EXPECT_EQ(bytes[size_t(kSchedulePlaneBytes + 240)], 0x00);
    EXPECT_EQ(bytes[size_t(2 * kSchedulePlaneBytes + 240)], 0x01);
    EXPECT_EQ(ScheduleProfile(bytes, 1, 8, 0), 5);
    // Saturday 23:59 is the last bit of each plane.
    ASSERT_TRUE(SetScheduleRange(bytes, 6, 1439, 0, 2));
    EXPECT_EQ(bytes[size_t(2 * kSchedulePlaneBytes - 1)], 0x80);
    EXPECT_EQ(bytes[size_t(kSchedulePlaneBytes - 1)], 0x00);
}

TEST(ScheduleEditing, RangesCoverTheDayOrWrapOnTheSameRow)
{
    struct Case {
        const char* name;
        int from;
        int to;
    };
    // The end is exclusive and midnight as an end is written 0, so 1439 to 0 is the single minute
    // 23:59, while 0 to 1439 leaves just that minute out.
    const Case cases[] = {
        {"from = to is the whole day", 600, 600},
        {"midnight to midnight", 0, 0},
        {"a plain range", 480, 1020},
        {"across midnight", 1320, 360},
        {"one minute", 1439, 0},
        {"all but the last minute", 0, 1439},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = DefaultSchedule();
        ASSERT_TRUE(SetScheduleRange(bytes, 3, c.from, c.to, 6)) << c.name;
        // The expected week starts from the default one, with only Wednesday changed. Comparing
        // whole weeks therefore also catches a range that spills into Tuesday or Thursday when it
        // wraps.
        Week expected = ReadWeek(DefaultSchedule());
        for (int m : RangeMinutes(c.from, c.to))
            expected[3][size_t(m)] = 6;
        EXPECT_EQ(ReadWeek(bytes), expected) << c.name;
        // Clear runs on the bytes that Set has just changed, and the same minutes must go to 0
        // while the rest of the row keeps profile 1.
        ASSERT_TRUE(ClearScheduleRange(bytes, 3, c.from, c.to)) << c.name;
        for (int m : RangeMinutes(c.from, c.to))
            expected[3][size_t(m)] = 0;
        EXPECT_EQ(ReadWeek(bytes), expected) << c.name;
    }
    // The whole-day calls are tried on the first and the last row, where a wrong offset would run
    // off the end of a plane. Monday is checked as an untouched row.
    std::vector<uint8_t> bytes = DefaultSchedule();
    ASSERT_TRUE(SetScheduleDay(bytes, 0, 4));
    ASSERT_TRUE(ClearScheduleDay(bytes, 6));
    const Week week = ReadWeek(bytes);
    EXPECT_EQ(std::count(week[0].begin(), week[0].end(), 4), kMinutesPerDay);
    EXPECT_EQ(std::count(week[6].begin(), week[6].end(), 0), kMinutesPerDay);
    EXPECT_EQ(std::count(week[1].begin(), week[1].end(), 1), kMinutesPerDay);
}

TEST(ScheduleEditing, ValuesOutsideTheirRangesChangeNothing)
{
    const std::vector<uint8_t> before = DefaultSchedule();
    std::vector<uint8_t> bytes = before;
    // The two ends are equal here, which would mean the whole day, so the limits have to be
    // checked before that shorthand is applied.
    EXPECT_FALSE(SetScheduleRange(bytes, 0, -1, -1, 2));
    EXPECT_FALSE(ClearScheduleRange(bytes, 0, -1, 60));
    // 1440 is refused as an end: a range that runs to midnight has to pass 0.
    EXPECT_FALSE(SetScheduleRange(bytes, 0, 0, 1440, 2));
    EXPECT_FALSE(SetScheduleRange(bytes, 7, 0, 60, 2));
    EXPECT_FALSE(ClearScheduleRange(bytes, -1, 0, 60));
    // Profile 0 means no profile and cannot be set; removing one is the job of the Clear calls.
    // The valid numbers are 1 to 7, which is what three bits can hold.
    EXPECT_FALSE(SetScheduleRange(bytes, 0, 0, 60, 0));
    EXPECT_FALSE(SetScheduleRange(bytes, 0, 0, 60, 8));
    EXPECT_FALSE(SetScheduleDay(bytes, 0, 9));
    EXPECT_FALSE(ClearScheduleDay(bytes, 7));
    EXPECT_EQ(bytes, before);
    // One byte short of a week is refused whatever the range. Minutes 0 to 10 of Sunday would fit
    // in this buffer in all three planes, so the second call shows that the size itself is tested.
    std::vector<uint8_t> shorter(kScheduleBytes - 1, 0xFF);
    EXPECT_FALSE(ClearScheduleDay(shorter, 6));
    EXPECT_FALSE(SetScheduleRange(shorter, 0, 0, 10, 1));
}

TEST(ScheduleGrid, RunsFollowTheIntegerFormulas)
{
    std::vector<uint8_t> bytes(kScheduleBytes, 0);
    SetScheduleRange(bytes, 2, 480, 600, 2); // 08:00-10:00
    SetScheduleRange(bytes, 2, 600, 1020, 3); // 10:00-17:00, adjacent
    SetScheduleRange(bytes, 4, 0, 1, 5); // one minute at midnight
    SetScheduleRange(bytes, 4, 1, 2, 6); // the next minute
    SetScheduleRange(bytes, 6, 1439, 0, 7); // the last minute
    const int width = 434, height = 170; // W' 432, R 20
    const std::vector<ScheduleRun> runs = ScheduleRuns(bytes, width, height);
    // The fields are left, top, right, bottom, day, start, end and profile. Left is 1 + start *
    // 432 / 1440 in integers, so 480 gives 145. Right is 1 + (end + 1) * 432 / 1440, so 1020 gives
    // 307. A run narrower than two pixels is widened to two: minute 0 would span 1 to 1 and
    // becomes 1 to 3, and the last minute reaches 434.
    const std::vector<ScheduleRun> expected {
        {145, 51, 181, 71, 2, 480, 600, 2},
        {181, 51, 307, 71, 2, 600, 1020, 3},
        {1, 100, 3, 120, 4, 0, 1, 5},
        {1, 100, 3, 120, 4, 1, 2, 6},
        {432, 148, 434, 168, 6, 1439, 1440, 7},
    };
    // Adjacent ranges with different profiles stay separate runs. The list is ordered by day and
    // then by start, and the picking below depends on that order.
    EXPECT_EQ(runs, expected);
    // The last run that holds the point is picked.
    EXPECT_EQ(PickScheduleRun(runs, 1, 100), 3);
    // Right and bottom edges are exclusive: x 180 is still the first run, 181 is already the
    // second, and y 71 is below both. A point that hits nothing gives -1.
    EXPECT_EQ(PickScheduleRun(runs, 180, 60), 0);
    EXPECT_EQ(PickScheduleRun(runs, 181, 60), 1);
    EXPECT_EQ(PickScheduleRun(runs, 181, 71), -1);
    EXPECT_EQ(PickScheduleRun(runs, 100, 60), -1);
    // The default week: seven whole rows.
    const std::vector<ScheduleRun> full = ScheduleRuns(DefaultSchedule(), width, height);
    ASSERT_EQ(full.size(), 7u);
    for (const ScheduleRun& run : full) {
        EXPECT_EQ(run.left, 1);
        // The division gives 432, so a whole row ends at 433, one pixel short of the widened last
        // minute above.
        EXPECT_EQ(run.right, 1 + 1441 * 432 / 1440);
        EXPECT_EQ(run.top, ScheduleRowTop(run.day, height));
        EXPECT_EQ(run.profile, 1);
    }
}

TEST(ScheduleGrid, TipsNameTheDayAndTheTwelveHourTimes)
{
    // The day names and the AM/PM marks are compared as English text, so the time locale is fixed
    // before any tip is made.
    std::setlocale(LC_TIME, "C");
    struct Case {
        ScheduleRun run;
        const char* tip;
    };
    // Only day, start and end matter for the tip, so the rectangles are left at 0. An end of 1440
    // has to read as 12:00AM, noon as PM, and a day outside 0 to 6 gives an empty text.
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 480, 1020, 2}, "Sunday 08:00AM-05:00PM"},
        {{0, 0, 0, 0, 6, 1320, 1440, 1}, "Saturday 10:00PM-12:00AM"},
        {{0, 0, 0, 0, 3, 0, 1, 4}, "Wednesday 12:00AM-12:01AM"},
        {{0, 0, 0, 0, 1, 719, 721, 4}, "Monday 11:59AM-12:01PM"},
        {{0, 0, 0, 0, 7, 0, 1, 4}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ScheduleRunTip(c.run), QString::fromLatin1(c.tip)) << c.tip;
}

TEST(ScheduleGrid, PickerFormatsDropSecondsAndKeepTwelveHourClocksMarked)
{
    // A lower-case h without a marker would make 08:00 and 20:00 look alike, so " AP" is appended
    // to it. An existing marker keeps its case, and an upper-case H is a 24-hour clock that needs
    // none.
    EXPECT_EQ(ScheduleTimeFormat(QStringLiteral("HH:mm:ss")), QStringLiteral("HH:mm"));
    EXPECT_EQ(ScheduleTimeFormat(QStringLiteral("h:mm:ss AP")), QStringLiteral("h:mm AP"));
    EXPECT_EQ(ScheduleTimeFormat(QStringLiteral("h.mm")), QStringLiteral("h.mm AP"));
    EXPECT_EQ(ScheduleTimeFormat(QStringLiteral("hh:mm ap")), QStringLiteral("hh:mm ap"));
    EXPECT_EQ(ScheduleTimeFormat(QStringLiteral("H:mm")), QStringLiteral("H:mm"));
}

// Opens the real camera sheet on its Schedule page and drives it as a user would, through its
// controls. Stored values have to be in place before Open, and Run ends the sheet with OK or
// Cancel, after which the tests look at what was stored.
class CamTimerGui : public CameraFixture {
protected:
    CamTimerGui() { std::setlocale(LC_TIME, "C"); }
    // Destroys the sheet while the request, the camera pointer and the base fixture still exist.
    ~CamTimerGui() override { m_sheet.reset(); }

    // Can be called again within a test to see how the page reads changed data. The new sheet is
    // built before the assignment destroys the old one, so pointers to the old page or its
    // controls must not be kept across a call. The camera is made once and reused.
    void Open(bool withCamera = false)
    {
        if (withCamera && !m_camera)
            m_camera = MakeCamera(QStringLiteral("cam"), QStringLiteral("Cam1"));
        m_request = CameraSheetRequest();
        m_request.camera = withCamera ? m_camera : nullptr;
        m_request.keyName = m_request.newName = QStringLiteral("cam");
        m_request.shortName = QStringLiteral("Cam1");
        m_sheet = std::make_unique<CCameraProps>(m_request);
        // The cast is unchecked and relies on kSchedulePage being the index of the CCamTimer page.
        m_page = static_cast<CCamTimer*>(m_sheet->Page(CCameraProps::kSchedulePage));
        ASSERT_NE(m_page, nullptr);
        m_sheet->CreateSheet();
        ASSERT_TRUE(m_sheet->SetActivePage(CCameraProps::kSchedulePage));
    }
    // Controls carry their numeric id as object name. T must be the control's class or a base of
    // it, otherwise nothing is found. EXPECT is used because ASSERT cannot leave a function that
    // returns a value.
    template <typename T> T* Control(int id)
    {
        T* control = m_page->findChild<T*>(QString::number(id));
        EXPECT_NE(control, nullptr) << id;
        return control;
    }
    QLabel* Picture() { return Control<QLabel>(CCamTimer::kGridPictureId); }
    void Click(int id) { Control<QPushButton>(id)->click(); }
    // Indices 0 to 6 are Sunday to Saturday and 7 is the choice of all days.
    void ChooseDay(int day) { Control<QRadioButton>(CCamTimer::kDayRadioIds[day])->click(); }
    // Item 0 is profile 1. setCurrentIndex does not emit activated, which Qt keeps for a choice by
    // the user, so the signal is sent by hand.
    void ChooseProfile(int profile)
    {
        auto* combo = Control<QComboBox>(CCamTimer::kProfileId);
        combo->setCurrentIndex(profile - 1);
        emit combo->activated(profile - 1);
    }
    // Takes minutes of the day from 0 to 1439; 1320 becomes 22:00. A value of 1440 would make an
    // invalid QTime.
    void ChooseRange(int from, int to)
    {
        Control<QTimeEdit>(CCamTimer::kFromId)->setTime(QTime(from / 60, from % 60));
        Control<QTimeEdit>(CCamTimer::kToId)->setTime(QTime(to / 60, to % 60));
    }
    // The position is in the picture's own coordinates, the same ones the runs use. A move is sent
    // with no button held, which makes it a hover and not a drag. sendEvent delivers at once, so
    // the result can be checked on the next line.
    void Mouse(QEvent::Type type, QPoint at)
    {
        QMouseEvent event(type, QPointF(at), Picture()->mapToGlobal(QPointF(at)),
            type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
            type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(Picture(), &event);
    }
    // The click has to be arranged before exec(), which does not return until the sheet is closed.
    int Run(QPushButton* button)
    {
        WhenModal([button] { button->click(); });
        return m_sheet->exec();
    }
    // An empty optional means that the value could not be read, which keeps "nothing was written"
    // apart from a value with no bytes.
    std::optional<std::vector<uint8_t>> StoredBytes()
    {
        std::vector<unsigned char> bytes;
        if (!GetRegBinary(kRegistryRoot, QStringLiteral("Cameras\\cam"),
                QStringLiteral("TimerData"), bytes, KeyOpen::ExistingOnly))
            return std::nullopt;
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }
    // Creates the camera's key if it does not exist yet, so a test can plant data of any size
    // before the first Open.
    void StoreBytes(const std::vector<uint8_t>& bytes)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE,
                      AppKeyPath(kRegistryRoot) + QStringLiteral("\\Cameras\\cam"), 0,
                      MAXIMUM_ALLOWED, &key),
            ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueEx(key, QStringLiteral("TimerData"), REG_BINARY, bytes.data(),
                      DWORD(bytes.size())),
            ERROR_SUCCESS);
        RegCloseKey(key);
    }
    void Shot(const QString& name)
    {
        const QString folder = BuildPath(QStringLiteral("test-output"));
        QDir().mkpath(folder);
        m_sheet->grab().save(folder + u'/' + name + QStringLiteral(".png"));
    }

    CCameraWnd* m_camera = nullptr;
    CameraSheetRequest m_request;
    std::unique_ptr<CCameraProps> m_sheet;
    CCamTimer* m_page = nullptr;
};

TEST_F(CamTimerGui, WithoutTimerDataEveryRowIsProfileOneAndOkWritesTheDefaultWeek)
{
    Open();
    // With nothing stored, the timer is off, inactive video is on and the day choice is all days.
    EXPECT_FALSE(Control<QCheckBox>(CCamTimer::kEnableId)->isChecked());
    EXPECT_TRUE(Control<QCheckBox>(CCamTimer::kInactiveVideoId)->isChecked());
    EXPECT_TRUE(Control<QRadioButton>(CCamTimer::kDayRadioIds[7])->isChecked());
    EXPECT_EQ(Control<QComboBox>(CCamTimer::kProfileId)->currentIndex(), 0);
    const QImage grab = Picture()->grab().toImage();
    ASSERT_EQ(grab.size(), QSize(CCamTimer::kGridWidth, CCamTimer::kGridHeight));
    for (int day = 0; day < 7; ++day) {
        // Ten pixels down is the middle of a 20-pixel row. The x positions avoid the two-hourly
        // lines, which stand at 1 + 36 * n, such as 109 and 181.
        const int y = ScheduleRowTop(day, CCamTimer::kGridHeight) + 10;
        for (int x : {10, 100, 200, 300, 400}) {
            const QRgb pixel = grab.pixel(x, y);
            EXPECT_EQ(qRed(pixel), 0x30) << day << " " << x;
            EXPECT_EQ(qGreen(pixel), 0xA0) << day << " " << x;
            EXPECT_EQ(qBlue(pixel), 0x30) << day << " " << x;
        }
    }
    // The two-hourly lines are XORed over the run: 0x30A030 ^ 0x080808.
    EXPECT_EQ(grab.pixel(432 * 2 / 24 + 1, 20) & 0xFFFFFF, 0x38A838u);
    // Where no run is: the shaded background with the 06:00 line over it.
    EXPECT_NE(grab.pixel(432 * 6 / 24 + 1, 1), grab.pixel(432 * 6 / 24 + 2, 1));

    EXPECT_EQ(Run(m_sheet->OkButton()), kSheetIdOk);
    const auto stored = StoredBytes();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), size_t(kScheduleBytes));
    // Profile 1 is plane 0 alone: its 1,260 bytes are full and the 2,520 bytes of the other two
    // planes are 0. OK writes the week even though the timer is off.
    EXPECT_EQ(std::count(stored->begin(), stored->begin() + 1260, 0xFF), 1260);
    EXPECT_EQ(std::count(stored->begin() + 1260, stored->end(), 0), 2520);
    EXPECT_EQ(StoredDword(QStringLiteral("Cameras\\cam"), "TimerEnabled"), 0u);
    EXPECT_EQ(StoredDword(QStringLiteral("Cameras\\cam"), "InactiveVideo"), 1u);
}

TEST_F(CamTimerGui, SetAndClearActOnTheChosenDaysAndRange)
{
    // Without this the editor opens greyed, and click() on a disabled button does nothing.
    SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\cam"), QStringLiteral("TimerEnabled"), 1);
    Open();
    // All days, 22:00 to 06:00, profile 3.
    ChooseRange(22 * 60, 6 * 60);
    ChooseProfile(3);
    Click(CCamTimer::kSetId);
    Week expected = ReadWeek(DefaultSchedule());
    // The wrapped range changes minutes 1320 to 1439 and 0 to 359 of each row; it does not run on
    // into the next day.
    for (auto& day : expected) {
        for (int m : RangeMinutes(1320, 360))
            day[size_t(m)] = 3;
    }
    EXPECT_EQ(ReadWeek(m_page->Schedule()), expected);
    // From = To on Tuesday: Set fills the day, Clear empties it.
    ChooseDay(2);
    ChooseRange(600, 600);
    ChooseProfile(6);
    Click(CCamTimer::kSetId);
    expected[2].fill(6);
    EXPECT_EQ(ReadWeek(m_page->Schedule()), expected);
    Click(CCamTimer::kClearId);
    expected[2].fill(0);
    EXPECT_EQ(ReadWeek(m_page->Schedule()), expected);
    // The day buttons.
    ChooseDay(5);
    // The day buttons ignore the 10:00 to 10:00 range still in the pickers and use the chosen day.
    Click(CCamTimer::kClearDayId);
    expected[5].fill(0);
    ChooseDay(6);
    ChooseProfile(7);
    Click(CCamTimer::kSetDayId);
    expected[6].fill(7);
    EXPECT_EQ(ReadWeek(m_page->Schedule()), expected);
    // The grid shows it: no run on Tuesday and Friday.
    for (const ScheduleRun& run : m_page->Runs())
        EXPECT_TRUE(run.day != 2 && run.day != 5) << run.day;
    Shot(QStringLiteral("CamTimer-week"));

    EXPECT_EQ(Run(m_sheet->OkButton()), kSheetIdOk);
    const auto stored = StoredBytes();
    ASSERT_TRUE(stored);
    EXPECT_EQ(ReadWeek(*stored), expected);
    // Profile 3 is planes 0 and 1: Monday 23:00 has bits in both, none in 2.
    const int bit = (1440 + 23 * 60);
    EXPECT_TRUE((*stored)[size_t(bit / 8)] & (1 << (bit % 8)));
    EXPECT_TRUE((*stored)[size_t(1260 + bit / 8)] & (1 << (bit % 8)));
    EXPECT_FALSE((*stored)[size_t(2520 + bit / 8)] & (1 << (bit % 8)));
    EXPECT_EQ(StoredDword(QStringLiteral("Cameras\\cam"), "TimerEnabled"), 1u);
}

TEST_F(CamTimerGui, RandomOperationsStoreWhatTheEngineReadsBack)
{
    SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\cam"), QStringLiteral("TimerEnabled"), 1);
    Open();
    // The fixed seed repeats the same operations on every run, so a failure can be reproduced.
    // Adding or reordering draws below changes the whole sequence.
    std::mt19937 random(20260);
    Week model = ReadWeek(DefaultSchedule());
    for (int i = 0; i < 300; ++i) {
        const int choice = int(random() % 8);
        const int from = int(random() % kMinutesPerDay);
        // Often a range that ends where it starts, or wraps.
        const int to = random() % 5 == 0 ? from : int(random() % kMinutesPerDay);
        const int profile = 1 + int(random() % 7);
        const int operation = int(random() % 4);
        ChooseDay(choice);
        ChooseRange(from, to);
        ChooseProfile(profile);
        // The order ties in with the model below: 0 and 1 act on the whole day, 2 and 3 on the
        // range, and the even ones clear.
        const int ids[4] = {
            CCamTimer::kClearDayId, CCamTimer::kSetDayId, CCamTimer::kClearId, CCamTimer::kSetId};
        Click(ids[operation]);
        for (int day = 0; day < 7; ++day) {
            if (choice != 7 && choice != day)
                continue;
            auto& row = model[size_t(day)];
            if (operation < 2)
                row.fill(operation == 0 ? 0 : profile);
            else
                for (int m : RangeMinutes(from, to))
                    row[size_t(m)] = operation == 2 ? 0 : profile;
        }
    }
    // The page's own copy is compared before OK, so a mistake in editing can be told from one in
    // storing.
    EXPECT_EQ(ReadWeek(m_page->Schedule()), model);
    EXPECT_EQ(Run(m_sheet->OkButton()), kSheetIdOk);
    const auto stored = StoredBytes();
    ASSERT_TRUE(stored);
    EXPECT_EQ(ReadWeek(*stored), model);
}

TEST_F(CamTimerGui, AdjacentRunsAreDrawnPickedAndHovered)
{
    std::vector<uint8_t> bytes(kScheduleBytes, 0);
    SetScheduleRange(bytes, 0, 480, 1020, 2); // Sunday 08:00-17:00
    SetScheduleRange(bytes, 3, 480, 600, 4); // Wednesday 08:00-10:00
    SetScheduleRange(bytes, 3, 600, 1020, 5); // and 10:00-17:00
    StoreBytes(bytes);
    SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\cam"), QStringLiteral("TimerEnabled"), 1);
    Open();
    const std::vector<ScheduleRun> runs = m_page->Runs();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[1].start, 480);
    EXPECT_EQ(runs[2].start, 600);
    // The two runs share an edge at x 181 without a gap or an overlap, so each pixel of the row
    // belongs to one of them at most.
    EXPECT_EQ(runs[1].right, runs[2].left);
    const QImage grab = Picture()->grab().toImage();
    for (size_t i : {size_t(1), size_t(2)}) {
        const ScheduleRun& run = runs[i];
        // Inside the frame, clear of the two-hourly lines.
        const QPoint inside(run.left + 3, run.top + 5);
        EXPECT_EQ(grab.pixel(inside) & 0xFFFFFF,
            ColorFromColorref(MotionProfileColour(run.profile)).rgb() & 0xFFFFFF)
            << run.profile;
        // Each run's own light edge starts at its first minute (08:00 and
        // 10:00 fall on two-hourly lines, XORed over the edge).
        EXPECT_EQ(grab.pixel(run.left, run.top + 5) & 0xFFFFFF,
            (ColorFromColorref(ShadeColor(150, MotionProfileColour(run.profile))).rgb() ^ 0x080808)
                & 0xFFFFFF)
            << run.profile;
        // Start 480 gives 432 * 4 / 12 + 1 = 145 and 600 gives 181, which are line positions; this
        // is why the edge colour above is expected with the XOR.
        EXPECT_EQ(run.left, 432 * (run.start / 120) / 12 + 1) << run.profile;
    }

    // A click on the second run takes its range, day and profile.
    const QPoint second((runs[2].left + runs[2].right) / 2, runs[2].top + 5);
    Mouse(QEvent::MouseButtonPress, second);
    EXPECT_EQ(Control<QTimeEdit>(CCamTimer::kFromId)->time(), QTime(10, 0));
    EXPECT_EQ(Control<QTimeEdit>(CCamTimer::kToId)->time(), QTime(17, 0));
    EXPECT_TRUE(Control<QRadioButton>(CCamTimer::kDayRadioIds[3])->isChecked());
    // Index 4 is profile 5, that of the second run.
    EXPECT_EQ(Control<QComboBox>(CCamTimer::kProfileId)->currentIndex(), 4);
    // What was picked is what Set then uses.
    ChooseDay(1);
    Click(CCamTimer::kSetId);
    EXPECT_EQ(ScheduleProfile(m_page->Schedule(), 1, 12, 0), 5);
    EXPECT_EQ(ScheduleProfile(m_page->Schedule(), 1, 17, 0), 0);

    // Hovering over the Sunday run shows its tip; leaving it hides it.
    const QPoint sunday((runs[0].left + runs[0].right) / 2, runs[0].top + 5);
    Mouse(QEvent::MouseMove, sunday);
    EXPECT_TRUE(m_page->TipShown());
    EXPECT_EQ(m_page->TipText(), QStringLiteral("Sunday 08:00AM-05:00PM"));
    // x 5 is on the same row but well left of the run, which starts at 145.
    Mouse(QEvent::MouseMove, QPoint(5, runs[0].top + 5));
    EXPECT_FALSE(m_page->TipShown());
}

TEST_F(CamTimerGui, EnableOffGreysTheEditorAndCancelWritesNothing)
{
    // The Enable check is not in the list, since it has to stay usable to switch the others on.
    const std::vector<int> editors {CCamTimer::kClearDayId, CCamTimer::kSetDayId,
        CCamTimer::kClearId, CCamTimer::kSetId, CCamTimer::kFromId, CCamTimer::kToId,
        CCamTimer::kInactiveVideoId, CCamTimer::kProfileId};
    std::vector<int> all = editors;
    all.insert(all.end(), std::begin(CCamTimer::kDayRadioIds), std::end(CCamTimer::kDayRadioIds));
    Open();
    // The controls are of several classes, so they are looked up as QWidget.
    for (int id : all)
        EXPECT_FALSE(Control<QWidget>(id)->isEnabled()) << id;
    Control<QCheckBox>(CCamTimer::kEnableId)->click();
    for (int id : all)
        EXPECT_TRUE(Control<QWidget>(id)->isEnabled()) << id;
    // All days is still chosen, so one click empties the whole week. That gives Cancel a real
    // change to throw away.
    Click(CCamTimer::kClearDayId);
    EXPECT_TRUE(m_page->Runs().empty());
    Shot(QStringLiteral("CamTimer"));
    EXPECT_EQ(Run(m_sheet->CancelButton()), kSheetIdCancel);
    EXPECT_FALSE(StoredBytes());
    EXPECT_EQ(StoredDword(QStringLiteral("Cameras\\cam"), "TimerEnabled"), 0xDEADu);
}

TEST_F(CamTimerGui, TheCurrentProfileIsSelectedAndOddSizedDataIsHandled)
{
    // The bytes are all 0, so taking the first week of them would show an empty schedule and could
    // not be mistaken for the default.
    std::vector<uint8_t> longer(kScheduleBytes + 1, 0);
    StoreBytes(longer);
    Open(true);
    // The first Open was needed to make the camera and its slot. The page is opened again so that
    // it picks up the new status.
    StoreShared(m_camera->Slot()->scheduleProfile, 4u);
    Open(true);
    EXPECT_EQ(Control<QComboBox>(CCamTimer::kProfileId)->currentIndex(), 3);
    EXPECT_EQ(m_page->m_profile, 4);
    // Longer than a week: the default week.
    EXPECT_EQ(m_page->Schedule(), DefaultSchedule());
    // The status of a camera that is not running names no profile.
    StoreShared(m_camera->Slot()->scheduleProfile, uint32_t(-1));
    Open(true);
    EXPECT_EQ(Control<QComboBox>(CCamTimer::kProfileId)->currentIndex(), 0);
    // A shorter value is read into the start of the week.
    StoreBytes(std::vector<uint8_t>(10, 0));
    Open();
    std::vector<uint8_t> expected = DefaultSchedule();
    std::fill_n(expected.begin(), 10, 0);
    EXPECT_EQ(m_page->Schedule(), expected);
}

} // namespace
} // namespace zk::test
