// The PTZ page on the real camera sheet in a data root of its own: the
// protocol table's lines as the page reads them (a synthetic table and the
// program's own), the stored protocol selected or written back, the sorted
// preset names with their toolbar, the clamps and the profile bits of OK,
// and the enabling cascades by control id. The page is saved as a PNG.
#include "dialogs/CCamPTZ.h"

#include "dialogs/CCameraProps.h"
#include "platform/serial/SerialPort.h"
#include "res/binary/BinaryResources.h"
#include "tests/camera/CameraFixture.h"
#include "tests/dialogs/SheetTestSupport.h"
#include "tests/support/TestPaths.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QToolBar>

namespace zk::test::cam_ptz_cases {
namespace {

// The PTZ subkey of the camera that Open() names "cam". The four helpers below all work on it:
// tests seed with Store() and StoreText() before Open(), and read with Stored() and StoredText()
// after Ok().
const QString kPtz = QStringLiteral("Cameras\\cam\\PTZ");

void Store(const char* name, DWORD value)
{
    SetRegDword(kRegistryRoot, kPtz, QString::fromLatin1(name), value);
}

void StoreText(const char* name, const QString& text)
{
    // The text goes before the value name here, the reverse of SetRegDword above.
    SetRegString(kRegistryRoot, kPtz, text, QString::fromLatin1(name));
}

DWORD Stored(const char* name)
{
    return StoredDword(kPtz, name);
}

QString StoredText(const char* name)
{
    return StoredString(kPtz, name);
}

TEST(PtzProtocolTable, LinesEndAtCarriageReturnsAndCarryTheirIds)
{
    // The last member of an item tells whether the line carried an id. It separates "Plain", which
    // has none and holds 0 as a filler, from "Generic:0", whose id really is 0.
    struct Case {
        const char* name;
        QByteArray table;
        std::vector<PtzProtocolItem> items;
    };
    // A carriage return closes a line, so "Bar:7" without one is lost. In the second table the
    // first two returns close empty lines, which are dropped; the line feed, the tab and the \x01
    // are skipped, leaving "A:1". "Cam:a:3" splits at its first colon, and the rest, "a:3", is no
    // number and reads as 0. "Y:z" likewise gives 0, but still counts as carrying an id.
    const Case cases[] = {
        {"the last line without CR is dropped", QByteArray("Generic:0\r\nFoo:5\r\nBar:7"),
            {{QStringLiteral("Generic"), 0, true}, {QStringLiteral("Foo"), 5, true}}},
        {"control bytes are skipped, empty lines dropped",
            QByteArray("\r\r\n\tA\x01:1\r\nB:-2\r\n"),
            {{QStringLiteral("A"), 1, true}, {QStringLiteral("B"), -2, true}}},
        {"a colon first or none keeps the line whole",
            QByteArray(":5\r\nPlain\r\nX:12 \r\nY:z\r\n"),
            {{QStringLiteral(":5"), 0, false}, {QStringLiteral("Plain"), 0, false},
                {QStringLiteral("X"), 12, true}, {QStringLiteral("Y"), 0, true}}},
        {"only the first colon splits", QByteArray("Cam:a:3\r\n"),
            {{QStringLiteral("Cam"), 0, true}}},
        {"8-bit names", QByteArray("Caf\xE9:4\r\n"), {{QStringLiteral("Caf\u00e9"), 4, true}}},
        {"nothing", QByteArray(), {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParsePtzProtocols(c.table), c.items) << c.name;

    // The first line carrying an id wins; lines without one never match.
    const auto items = ParsePtzProtocols(QByteArray("None\r\nA:3\r\nB:0\r\nC:0\r\n"));
    // "None" also holds 0 but has no id and is passed over, so the search stops at "B", index 2,
    // before it reaches "C". An id that is not listed gives -1.
    EXPECT_EQ(FindPtzProtocol(items, 0), 2);
    EXPECT_EQ(FindPtzProtocol(items, 3), 1);
    EXPECT_EQ(FindPtzProtocol(items, 9), -1);
}

TEST(PtzPresetNames, OnlyNamesEndedByALineFeedAndSortedWithoutCase)
{
    // The line feed ends a name rather than separating two: "b" has none and is dropped. In the
    // next case the empty name between two line feeds is kept.
    EXPECT_EQ(SplitPresetNames(QStringLiteral("a\nb")), QStringList {QStringLiteral("a")});
    EXPECT_EQ(SplitPresetNames(QStringLiteral("a\n\nb\n")),
        (QStringList {QStringLiteral("a"), QString(), QStringLiteral("b")}));
    EXPECT_TRUE(SplitPresetNames(QString()).isEmpty());
    const QStringList names {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("door")};
    // The result is the index at which the new name would be inserted. Names compare as text, so
    // "10" goes between "1" and "2". "Zone" is the case that shows letter case is ignored: by
    // character code "Z" comes before "d" and it would land at 2, not 3.
    EXPECT_EQ(SortedPresetPosition(names, QStringLiteral("10")), 1);
    EXPECT_EQ(SortedPresetPosition(names, QStringLiteral("Attic")), 2);
    EXPECT_EQ(SortedPresetPosition(names, QStringLiteral("Zone")), 3);
}

// A test stores values, calls Open(), works the page by control id and calls Ok(), then reads the
// store. Open() can be repeated within a test; each call makes a new sheet that shows what the
// last OK left behind, and m_page and pointers to its controls from before are then stale.
class CamPtzGui : public CameraFixture {
protected:
    // Destroys the sheet before the other members and the base fixture go.
    ~CamPtzGui() override { m_sheet.reset(); }

    // Without an argument the page keeps the program's own table. An empty byte array is not the
    // same thing: it counts as a given table and leaves the page with no protocols.
    void Open(std::optional<QByteArray> table = std::nullopt)
    {
        m_request = CameraSheetRequest();
        m_request.keyName = m_request.newName = QStringLiteral("cam");
        m_request.shortName = QStringLiteral("Cam1");
        m_sheet = std::make_unique<CCameraProps>(m_request);
        // The page is fetched before CreateSheet(), so that the table and the device list are
        // handed over before the sheet is created. The devices come from m_devices, which keeps
        // the test independent of the ports of the machine it runs on.
        m_page = static_cast<CCamPTZ*>(m_sheet->Page(CCameraProps::kPtzPage));
        ASSERT_NE(m_page, nullptr);
        if (table)
            m_page->SetProtocolTable(*table);
        m_page->SetSerialDevices(m_devices);
        m_sheet->CreateSheet();
        ASSERT_TRUE(m_sheet->SetActivePage(CCameraProps::kPtzPage));
    }
    template <typename T> T* Control(int id)
    {
        T* control = m_page->findChild<T*>(QString::number(id));
        EXPECT_NE(control, nullptr) << id;
        return control;
    }
    QComboBox* Combo(int id) { return Control<QComboBox>(id); }
    QCheckBox* Check(int id) { return Control<QCheckBox>(id); }
    QLineEdit* Edit(int id) { return Control<QLineEdit>(id); }
    // Looks the control up as a plain QWidget, so it serves every kind of control. isEnabled() is
    // also false when a parent is disabled.
    bool Enabled(int id) { return Control<QWidget>(id)->isEnabled(); }
    int Ok()
    {
        // The click is queued before exec(), which blocks until the sheet ends.
        WhenModal([this] { m_sheet->OkButton()->click(); });
        return m_sheet->exec();
    }
    QStringList Presets()
    {
        QStringList names;
        QComboBox* combo = Combo(CCamPTZ::kPresetsId);
        for (int i = 0; i < combo->count(); ++i)
            names << combo->itemText(i);
        return names;
    }
    void SetPresetText(const QString& text)
    {
        // Inserting over the selection replaces the text in the edit field without choosing a list
        // item. With an empty string it just deletes what was there.
        Combo(CCamPTZ::kPresetsId)->lineEdit()->selectAll();
        Combo(CCamPTZ::kPresetsId)->lineEdit()->insert(text);
    }

    // The machine's serial devices as the page is told them.
    QStringList m_devices {
        QStringLiteral("/dev/ttyS0"), QStringLiteral("/dev/ttyS1"), QStringLiteral("/dev/ttyUSB0")};
    CameraSheetRequest m_request;
    std::unique_ptr<CCameraProps> m_sheet;
    CCamPTZ* m_page = nullptr;
};

// The program's table as plain lines: "name:id" ending in CR LF.
std::vector<std::pair<QString, int>> ShippedTable()
{
    std::vector<std::pair<QString, int>> rows;
    // The resource is split by hand here instead of through ParsePtzProtocols(), so the comparison
    // does not test the parser against itself.
    const QString text = QString::fromLatin1(LoadBinaryResource(CCamPTZ::kProtocolResource));
    for (const QString& line : text.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
        // The search starts at index 1, so a colon in first place stays part of the name, as in
        // the parser.
        const qsizetype colon = line.indexOf(u':', 1);
        rows.emplace_back(line.left(colon), line.mid(colon + 1).toInt());
    }
    return rows;
}

TEST_F(CamPtzGui, ACameraWithoutAPtzKeyShowsTheDefaultsAndOkStoresThem)
{
    Open();
    const auto shipped = ShippedTable();
    // The counts are asserted, not just expected, because the loop below indexes both lists up to
    // 119.
    ASSERT_EQ(shipped.size(), 120u);
    QComboBox* protocols = Combo(CCamPTZ::kProtocolId);
    ASSERT_EQ(protocols->count(), 120);
    // With nothing stored the protocol is 0, and the first entry with that id should be selected.
    // Its place is worked out from the table rather than written down as a number.
    int firstZero = -1;
    for (int i = 0; i < 120; ++i) {
        EXPECT_EQ(protocols->itemText(i), shipped[size_t(i)].first) << i;
        EXPECT_EQ(protocols->itemData(i).toInt(), shipped[size_t(i)].second) << i;
        if (firstZero < 0 && shipped[size_t(i)].second == 0)
            firstZero = i;
    }
    EXPECT_EQ(protocols->currentIndex(), firstZero);
    EXPECT_FALSE(Check(CCamPTZ::kEnableId)->isChecked());
    EXPECT_TRUE(Control<QRadioButton>(CCamPTZ::kNetworkId)->isChecked());
    EXPECT_FALSE(Control<QWidget>(CCamPTZ::kAutoBrightId)->isVisibleTo(m_page));
    EXPECT_EQ(Edit(CCamPTZ::kLidId)->text(), QStringLiteral("1"));
    EXPECT_EQ(Edit(CCamPTZ::kCycleSecId)->text(), QStringLiteral("10"));
    EXPECT_EQ(Edit(CCamPTZ::kTravelId)->text(), QStringLiteral("10"));
    EXPECT_EQ(Combo(CCamPTZ::kComPortId)->currentText(), QStringLiteral("/dev/ttyS0"));
    EXPECT_EQ(Combo(CCamPTZ::kBaudRateId)->currentText(), QStringLiteral("9600,8,N,1"));
    EXPECT_EQ(Combo(CCamPTZ::kPelcoId)->currentText(), QStringLiteral("Pelco-D"));
    EXPECT_EQ(Presets(), QStringList({"1", "2", "3", "4", "5", "6", "7", "8"}));
    EXPECT_EQ(Combo(CCamPTZ::kPresetsId)->currentText(), QStringLiteral("1"));
    EXPECT_FALSE(Check(CCamPTZ::kCycleId)->isChecked());
    for (int id : CCamPTZ::kProfileCheckIds)
        EXPECT_TRUE(Check(id)->isChecked()) << id;
    const QString folder = BuildPath(QStringLiteral("test-output"));
    QDir().mkpath(folder);
    // PTZ is switched on only for the picture. The second click switches it off again, which is
    // why "enabled" is expected as 0 after OK.
    Check(CCamPTZ::kEnableId)->click();
    m_sheet->grab().save(folder + QStringLiteral("/CamPTZ.png"));
    Check(CCamPTZ::kEnableId)->click();

    EXPECT_EQ(Ok(), kSheetIdOk);
    // 254 in "cycle_profiles" is bits 1 to 7 set, one for each ticked profile, with bit 0 clear.
    for (const auto& [name, value] :
        std::vector<std::pair<const char*, DWORD>> {{"revh", 0}, {"revv", 0}, {"enabled", 0},
            {"protocol", 0}, {"type", 1}, {"useport", 0}, {"admin", 0}, {"autobright", 0},
            {"lid", 1}, {"pelco", 0}, {"presettime", 10}, {"cycle", 0}, {"cycle_sec", 10},
            {"cycle_delay", 1}, {"cycle_reverse", 0}, {"cycle_profiles", 254}})
        EXPECT_EQ(Stored(name), value) << name;
    // The last name has its line feed too; without it the name would be lost on the next reading.
    EXPECT_EQ(StoredText("presets"), QStringLiteral("1\n2\n3\n4\n5\n6\n7\n8\n"));
    EXPECT_EQ(StoredText("altip"), QStringLiteral(":80"));
    // The list showed the device path /dev/ttyS0, but what is stored is its COM name.
    EXPECT_EQ(StoredText("comport"), QStringLiteral("COM1"));
    EXPECT_EQ(StoredText("baudrate"), QStringLiteral("9600,8,N,1"));
}

TEST_F(CamPtzGui, TheStoredProtocolIsSelectedOrWrittenBack)
{
    // Three entries, not four: "Bar:7" has no carriage return. "Also zero" shares id 0 with
    // "Generic" so that the first match can be told from a later one.
    const QByteArray table("Generic:0\r\nFoo:5\r\nAlso zero:0\r\nBar:7");
    struct Case {
        const char* name;
        int stored;
        std::optional<QByteArray> table;
        int index; // selected item
        bool directShow;
    };
    // With index -1 nothing is selected, and OK must still write back the id it read. The ids -1
    // and -2 stand for no table line: they check the DirectShow button, and OK then stores type 0
    // in place of the 1 seeded below.
    const Case cases[] = {
        {"the first id-0 item", 0, table, 0, false},
        {"a listed id", 5, table, 1, false},
        {"the line without CR is not listed", 7, table, -1, false},
        {"camera control", -1, table, -1, true},
        {"serial head", -2, table, -1, true},
        {"no table", 5, QByteArray(), -1, false},
        {"the program's table, an id it lacks", 99999, std::nullopt, -1, false},
    };
    for (const Case& c : cases) {
        // A negative id is stored as its unsigned bit pattern, -1 as 0xFFFFFFFF, and the
        // comparison after OK uses the same conversion.
        Store("protocol", DWORD(c.stored));
        // Seeded again in every round, because a DirectShow round leaves 0 behind.
        Store("type", 1);
        Open(c.table);
        EXPECT_EQ(Combo(CCamPTZ::kProtocolId)->currentIndex(), c.index) << c.name;
        EXPECT_EQ(Control<QRadioButton>(CCamPTZ::kDirectShowId)->isChecked(), c.directShow)
            << c.name;
        EXPECT_EQ(Ok(), kSheetIdOk);
        EXPECT_EQ(Stored("protocol"), DWORD(c.stored)) << c.name;
        EXPECT_EQ(Stored("type"), c.directShow ? 0u : 1u) << c.name;
    }

    // Choosing another protocol stores its id.
    Store("enabled", 1);
    Store("protocol", 0);
    Open(table);
    QComboBox* protocols = Combo(CCamPTZ::kProtocolId);
    ASSERT_EQ(protocols->count(), 3);
    EXPECT_EQ(protocols->itemText(2), QStringLiteral("Also zero"));
    protocols->setCurrentIndex(1);
    // Qt emits activated() only for a choice made by the user, not for setCurrentIndex(), so the
    // signal is sent by hand.
    emit protocols->activated(1);
    EXPECT_EQ(Ok(), kSheetIdOk);
    EXPECT_EQ(Stored("protocol"), 5u);
}

TEST_F(CamPtzGui, PresetNamesStaySortedAndTheToolbarFollowsTheText)
{
    Store("enabled", 1);
    Open();
    // Both actions belong to the page of this Open() and must not be used after the next one.
    QAction* save = m_page->SaveAction();
    QAction* remove = m_page->DeleteAction();
    struct Case {
        const char* text;
        bool save;
        bool remove;
    };
    // Saving is offered for a new name, deleting for a listed one, and neither for empty text. "8
    // " with its trailing space is not the listed "8" and so counts as new.
    for (const Case& c : std::initializer_list<Case> {
             {"", false, false}, {"Door", true, false}, {"3", false, true}, {"8 ", true, false}}) {
        SetPresetText(QString::fromLatin1(c.text));
        EXPECT_EQ(save->isEnabled(), c.save) << c.text;
        EXPECT_EQ(remove->isEnabled(), c.remove) << c.text;
    }
    SetPresetText(QStringLiteral("Door"));
    save->trigger();
    SetPresetText(QStringLiteral("10"));
    save->trigger();
    EXPECT_EQ(Combo(CCamPTZ::kPresetsId)->currentText(), QStringLiteral("10"));
    // Listed whatever the case: no second "door".
    SetPresetText(QStringLiteral("DOOR"));
    EXPECT_FALSE(save->isEnabled());
    EXPECT_TRUE(remove->isEnabled());
    // Triggering the action while it is disabled must leave the list as it is.
    save->trigger();
    // The order is that of text, not of numbers: "10" stands before "2".
    EXPECT_EQ(Presets(), QStringList({"1", "10", "2", "3", "4", "5", "6", "7", "8", "Door"}));
    // Deleting selects the first name.
    SetPresetText(QStringLiteral("5"));
    remove->trigger();
    EXPECT_EQ(Combo(CCamPTZ::kPresetsId)->currentText(), QStringLiteral("1"));
    EXPECT_EQ(Ok(), kSheetIdOk);
    EXPECT_EQ(StoredText("presets"), QStringLiteral("1\n10\n2\n3\n4\n6\n7\n8\nDoor\n"));

    // A name without its line feed is lost on OK.
    StoreText("presets", QStringLiteral("a\nb"));
    Open();
    EXPECT_EQ(Presets(), QStringList {QStringLiteral("a")});
    EXPECT_EQ(Ok(), kSheetIdOk);
    EXPECT_EQ(StoredText("presets"), QStringLiteral("a\n"));
}

TEST_F(CamPtzGui, TheToolbarShowsItsIconsWithoutMagenta)
{
    Store("enabled", 1);
    Open();
    QToolBar* toolbar = m_page->Toolbar();
    ASSERT_NE(toolbar, nullptr);
    EXPECT_FALSE(m_page->SaveAction()->icon().isNull());
    EXPECT_FALSE(m_page->DeleteAction()->icon().isNull());
    // Laid out, the toolbar sits at the hidden marker button, 2 pixels up.
    m_sheet->grab();
    auto* marker = Control<QWidget>(CCamPTZ::kToolbarPlaceId);
    EXPECT_FALSE(marker->isVisibleTo(m_page));
    // pos() is relative to the parent, so comparing the two positions only means something when
    // both share one.
    EXPECT_EQ(toolbar->parentWidget(), marker->parentWidget());
    EXPECT_EQ(toolbar->pos(), marker->pos() - QPoint(0, 2));
    // Shows that the layout has really run; before it the marker could still sit at the origin.
    EXPECT_GT(marker->pos().x(), 0);
    const QImage grab = toolbar->grab().toImage();
    // Asserted, because an empty picture would give a magenta count of 0 and pass.
    ASSERT_FALSE(grab.isNull());
    int magenta = 0;
    int red = 0;
    for (int y = 0; y < grab.height(); ++y) {
        for (int x = 0; x < grab.width(); ++x) {
            const QRgb pixel = grab.pixel(x, y);
            // Each comparison adds 0 or 1, so the sums count pixels. The thresholds take in near
            // shades as well as the pure colour.
            magenta += qRed(pixel) > 0xE0 && qGreen(pixel) < 0x30 && qBlue(pixel) > 0xE0;
            red += qRed(pixel) > 0xB0 && qGreen(pixel) < 0x50 && qBlue(pixel) < 0x50;
        }
    }
    EXPECT_EQ(magenta, 0);
    // The delete cross is there (the grab holds the icons).
    EXPECT_GT(red, 5);
    EXPECT_EQ(m_page->SaveAction()->text(), QStringLiteral("Save preset name"));
    EXPECT_EQ(m_page->DeleteAction()->text(), QStringLiteral("Delete preset name"));
}

TEST_F(CamPtzGui, OkClampsTheNumbersAndStoresTheTickedProfiles)
{
    // Each row is one OK: every edit typed, then every value read back.
    struct Row {
        const char* lid;
        const char* cycleSec;
        const char* travel;
        DWORD storedLid;
        DWORD storedCycleSec;
        DWORD storedTravel;
    };
    // Typed text on the left, stored value on the right. The address 300 is cut to 255 and 0 stays
    // 0; the cycle time is held within 4 to 999 (2 becomes 4, 5000 becomes 999) and the travel
    // time within 2 to 60 (0 becomes 2, 99999 becomes 60). The last row lies inside all three
    // ranges and passes unchanged.
    const Row rows[] = {
        {"300", "2", "0", 255, 4, 2},
        {"0", "5000", "99999", 0, 999, 60},
        {"17", "30", "25", 17, 30, 25},
    };
    for (const Row& row : rows) {
        // A new sheet for each row, since Ok() has ended the one before.
        Open();
        Edit(CCamPTZ::kLidId)->setText(QString::fromLatin1(row.lid));
        Edit(CCamPTZ::kCycleSecId)->setText(QString::fromLatin1(row.cycleSec));
        Edit(CCamPTZ::kTravelId)->setText(QString::fromLatin1(row.travel));
        EXPECT_EQ(Ok(), kSheetIdOk);
        EXPECT_EQ(Stored("lid"), row.storedLid) << row.lid;
        EXPECT_EQ(Stored("cycle_sec"), row.storedCycleSec) << row.cycleSec;
        EXPECT_EQ(Stored("presettime"), row.storedTravel) << row.travel;
    }

    // The auto-brightness choice is not offered, and a stored one is kept.
    Store("autobright", 1);
    Open();
    QCheckBox* bright = Check(CCamPTZ::kAutoBrightId);
    EXPECT_TRUE(bright->isHidden());
    // The box is hidden and disabled, so the 1 found after OK can only be the stored value carried
    // through.
    EXPECT_FALSE(bright->isEnabled());
    EXPECT_TRUE(bright->toolTip().contains(QStringLiteral("no brightness command")));
    EXPECT_EQ(Ok(), kSheetIdOk);
    EXPECT_EQ(Stored("autobright"), 1u);

    // Profiles 2, 5 and 7 only.
    Store("cycle_profiles", (1 << 2) | (1 << 5) | (1 << 7) | 1);
    Open();
    // Profile n is bit n of the stored mask but entry n - 1 of kProfileCheckIds. The seeded value
    // is 4 + 32 + 128 + 1 = 165.
    for (int profile = 1; profile <= 7; ++profile)
        EXPECT_EQ(Check(CCamPTZ::kProfileCheckIds[profile - 1])->isChecked(),
            profile == 2 || profile == 5 || profile == 7)
            << profile;
    Check(CCamPTZ::kProfileCheckIds[0])->setChecked(true);
    Check(CCamPTZ::kProfileCheckIds[6])->setChecked(false);
    EXPECT_EQ(Ok(), kSheetIdOk);
    // Profile 1 was ticked and 7 cleared, giving 2 + 4 + 32 = 38. Bit 0, which was set in the
    // seeded value and belongs to no box, is gone.
    EXPECT_EQ(Stored("cycle_profiles"), DWORD((1 << 1) | (1 << 2) | (1 << 5)));
}

// The port list built from the machine's devices and the stored value, with
// COM3 mapped to the USB adapter by the serial layer's map.
TEST(PtzSerialPorts, DevicesByPathStoredValueKeptAndAMissingOneShown)
{
    // The map is shared state outside this test, so it is set back to empty at the end.
    SetSerialPortMap([](const QString& name) {
        return name == QLatin1String("COM3") ? QStringLiteral("/dev/ttyUSB0") : QString();
    });
    const QStringList devices {QStringLiteral("/dev/ttyS0"), QStringLiteral("/dev/ttyS1"),
        QStringLiteral("/dev/ttyUSB0"), QStringLiteral("/dev/ttyACM0")};
    // The COM name to be looked up through the map. It resolves to /dev/ttyUSB0, which is why that
    // device carries the value COM3 below.
    const QStringList mapped {QStringLiteral("COM3")};
    // What each device keeps when chosen: COM names where the layer has them.
    const std::vector<SerialPortItem> plain {{"/dev/ttyS0", "COM1"}, {"/dev/ttyS1", "COM2"},
        {"/dev/ttyUSB0", "COM3"}, {"/dev/ttyACM0", "/dev/ttyACM0"}};
    // Gives a copy of the plain list with one entry replaced. An index equal to the size, 4,
    // appends a new entry instead.
    const auto with = [&](int index, const char* text, const char* value) {
        std::vector<SerialPortItem> items = plain;
        if (index == int(items.size()))
            items.push_back({});
        items[size_t(index)] = {QString::fromLatin1(text), QString::fromLatin1(value)};
        return items;
    };
    // The entry that matches the stored text keeps that text as its value, so OK changes nothing:
    // "com2" finds COM2 whatever the case and stays "com2". COM5 stands for /dev/ttyS4, one number
    // lower, and is added as not found. "LPT1" maps to no device path and is shown as it is. An
    // empty text adds nothing and selects nothing.
    struct Case {
        const char* stored;
        int selected;
        std::vector<SerialPortItem> items;
    } const cases[] = {
        {"COM1", 0, plain},
        {"com2", 1, with(1, "/dev/ttyS1", "com2")},
        {"COM3", 2, plain},
        {"/dev/ttyUSB0", 2, with(2, "/dev/ttyUSB0", "/dev/ttyUSB0")},
        {"/dev/ttyACM0", 3, plain},
        {"COM5", 4, with(4, "/dev/ttyS4 (not found)", "COM5")},
        {"/dev/ttyUSB7", 4, with(4, "/dev/ttyUSB7 (not found)", "/dev/ttyUSB7")},
        {"LPT1", 4, with(4, "LPT1", "LPT1")},
        {"", -1, plain},
    };
    for (const Case& c : cases) {
        // Starts at -2, which no case expects, so a call that never sets it is noticed. -1 would
        // not do, as it is a valid answer.
        int selected = -2;
        EXPECT_EQ(
            SerialPortItems(devices, mapped, QString::fromLatin1(c.stored), selected), c.items)
            << c.stored;
        EXPECT_EQ(selected, c.selected) << c.stored;
    }
    // No device at all: the stored port alone, still selected.
    int selected = -2;
    // COM1 is still turned into its device path for display, and marked as not found because the
    // device list is empty.
    EXPECT_EQ(SerialPortItems({}, {}, QStringLiteral("COM1"), selected),
        (std::vector<SerialPortItem> {{"/dev/ttyS0 (not found)", "COM1"}}));
    EXPECT_EQ(selected, 0);
    SetSerialPortMap({});
}

TEST_F(CamPtzGui, SerialTextsNotListedAreWrittenBack)
{
    StoreText("comport", QStringLiteral("COM9"));
    StoreText("baudrate", QStringLiteral("115200,8,N,1"));
    StoreText("altip", QStringLiteral("cam.local:8080"));
    Store("pelco", 2);
    Store("enabled", 1);
    Store("type", 2);
    Open();
    // The port that is gone stays shown and selected.
    QComboBox* ports = Combo(CCamPTZ::kComPortId);
    // The three devices from m_devices plus the missing port, which is added at the end. COM9
    // stands for /dev/ttyS8.
    ASSERT_EQ(ports->count(), 4);
    EXPECT_EQ(ports->currentIndex(), 3);
    EXPECT_EQ(ports->currentText(), QStringLiteral("/dev/ttyS8 (not found)"));
    EXPECT_TRUE(ports->isEnabled());
    const QString folder = BuildPath(QStringLiteral("test-output"));
    QDir().mkpath(folder);
    m_sheet->grab().save(folder + QStringLiteral("/CamPTZ-serial.png"));
    // Unlike the port, an unlisted baud rate is not added to the list. Nothing is selected, and OK
    // must still write the stored text back.
    EXPECT_EQ(Combo(CCamPTZ::kBaudRateId)->currentIndex(), -1);
    EXPECT_EQ(Combo(CCamPTZ::kPelcoId)->currentText(), QStringLiteral("VISCA"));
    EXPECT_EQ(Ok(), kSheetIdOk);
    EXPECT_EQ(StoredText("comport"), QStringLiteral("COM9"));
    EXPECT_EQ(StoredText("baudrate"), QStringLiteral("115200,8,N,1"));
    EXPECT_EQ(StoredText("altip"), QStringLiteral("cam.local:8080"));
    EXPECT_EQ(Stored("pelco"), 2u);

    // A listed one is chosen by the user and stored: a first-port device by
    // its COM name, a USB adapter by its path, or by the name the
    // application's "SerialPorts" map gives it.
    const QStringList shown {QStringLiteral("/dev/ttyS0"), QStringLiteral("/dev/ttyS1"),
        QStringLiteral("/dev/ttyUSB0"), QStringLiteral("/dev/ttyS8 (not found)")};
    const auto choose = [&](int index, const char* stored) {
        Open();
        QComboBox* combo = Combo(CCamPTZ::kComPortId);
        QStringList texts;
        for (int i = 0; i < combo->count(); ++i)
            texts << combo->itemText(i);
        EXPECT_EQ(texts, shown) << stored;
        combo->setCurrentIndex(index);
        EXPECT_EQ(Ok(), kSheetIdOk);
        EXPECT_EQ(StoredText("comport"), QString::fromLatin1(stored));
        // Puts COM9 back, so that the next round again starts from the four entries in `shown`.
        // Without it the missing port would no longer be listed.
        StoreText("comport", QStringLiteral("COM9"));
    };
    choose(1, "COM2");
    choose(2, "/dev/ttyUSB0");
    // Captures nothing, so it can outlive this scope, and it reads the registry at each lookup.
    // The entry stored right after it therefore still counts for the Open() in the next round.
    SetSerialPortMap([](const QString& name) {
        return GetRegString(kRegistryRoot, QStringLiteral("SerialPorts"), name, QString());
    });
    SetRegString(kRegistryRoot, QStringLiteral("SerialPorts"), QStringLiteral("/dev/ttyUSB0"),
        QStringLiteral("COM3"));
    // The same device as two calls earlier, this time stored by its mapped name instead of its
    // path.
    choose(2, "COM3");
    SetSerialPortMap({});
}

TEST_F(CamPtzGui, EnableInterfaceAndCyclingCascade)
{
    using P = CCamPTZ;
    // These follow the enable box alone. The groups after them need PTZ on and one more condition
    // each: the network interface, the serial interface, or cycling.
    const std::vector<int> withPtz {P::kDirectShowId, P::kNetworkId, P::kSerialId, P::kAdminId,
        P::kReverseVerticalId, P::kReverseHorizontalId, P::kPresetsId, P::kTravelId,
        P::kTravelSpinId, P::kCycleId};
    const std::vector<int> network {P::kUsePortId, P::kProtocolId};
    const std::vector<int> serial {
        P::kLidId, P::kLidSpinId, P::kComPortId, P::kBaudRateId, P::kPelcoId};
    // Not const, because the seven profile boxes are appended to it below.
    std::vector<int> cycling {
        P::kCycleDelayId, P::kCycleReverseId, P::kCycleSecId, P::kCycleSecSpinId};
    cycling.insert(cycling.end(), std::begin(P::kProfileCheckIds), std::end(P::kProfileCheckIds));

    // The arguments describe the state the page should be in, and every control is checked against
    // them. The alternative address needs three things at once: PTZ on, type 1 and the use-port
    // box. The enable box must stay usable in every state, or PTZ could not be switched on again.
    const auto expectState
        = [&](bool on, int type, bool cycle, bool usePort, const std::string& how) {
              for (int id : withPtz)
                  EXPECT_EQ(Enabled(id), on) << how << " " << id;
              EXPECT_EQ(m_page->Toolbar()->isEnabled(), on) << how;
              for (int id : network)
                  EXPECT_EQ(Enabled(id), on && type == 1) << how << " " << id;
              for (int id : serial)
                  EXPECT_EQ(Enabled(id), on && type == 2) << how << " " << id;
              for (int id : cycling)
                  EXPECT_EQ(Enabled(id), on && cycle) << how << " " << id;
              EXPECT_EQ(Enabled(P::kAltIpId), on && type == 1 && usePort) << how;
              EXPECT_TRUE(Enabled(P::kEnableId)) << how;
          };
    // Indexed by the stored type: 0 DirectShow, 1 network, 2 serial.
    const int radios[3] = {P::kDirectShowId, P::kNetworkId, P::kSerialId};
    for (int enabled = 0; enabled < 2; ++enabled) {
        for (int type = 0; type < 3; ++type) {
            for (int cycle = 0; cycle < 2; ++cycle) {
                // All four values are seeded for each of the 12 combinations. Ok() is never called
                // here, so the clicks below do not reach the store.
                Store("enabled", DWORD(enabled));
                Store("type", DWORD(type));
                Store("cycle", DWORD(cycle));
                Store("useport", 1);
                Open(QByteArray("Generic:0\r\n"));
                const std::string how = "stored " + std::to_string(enabled) + "/"
                    + std::to_string(type) + "/" + std::to_string(cycle);
                expectState(enabled, type, cycle, true, how);
                // The same by clicks: the other interface, the use-port
                // check, cycling, then PTZ itself.
                const int other = (type + 1) % 3;
                // With PTZ off these controls are disabled, and click() does nothing on a disabled
                // button. Only the enable box is tried then.
                if (enabled) {
                    Control<QRadioButton>(radios[other])->click();
                    expectState(true, other, cycle, true, how + " radio");
                    // The use-port box is itself enabled only for the network interface. The
                    // second click ticks it again, so the later checks can go on passing true.
                    if (other == 1) {
                        Check(P::kUsePortId)->click();
                        expectState(true, other, cycle, false, how + " useport");
                        Check(P::kUsePortId)->click();
                    }
                    Check(P::kCycleId)->click();
                    expectState(true, other, !cycle, true, how + " cycle");
                }
                Check(P::kEnableId)->click();
                // If PTZ was on, the clicks above have changed both interface and cycling; if it
                // was off, the stored ones still hold. Stored 1/0/0, for example, is now off with
                // type 1 and cycling ticked, while 0/0/0 is now on with type 0 and no cycling.
                expectState(!enabled, enabled ? other : type, enabled ? !cycle : cycle, true,
                    how + " enable");
            }
        }
    }
}

} // namespace
} // namespace zk::test::cam_ptz_cases
