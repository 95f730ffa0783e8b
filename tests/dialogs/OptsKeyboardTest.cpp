// The Keyboard shortcuts page on the real options sheet in a data root of
// its own, with the real entry and key capture dialogs: the rows of the
// default table, Add with a captured Alt+F5, removal, what OK stores and what
// it gives the main window; and the key tables behind them (key texts, the
// Qt key to virtual-key mapping, the function names). The page and both
// dialogs are saved as PNG pictures.
#include "dialogs/COptsKeyboard.h"

#include "app/RegistryHelpers.h"
#include "dialogs/CAccelEntryDlg.h"
#include "dialogs/COptions.h"
#include "tests/dialogs/SheetTestSupport.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"
#include "ui/accel/AccelKeys.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace zk::test {
namespace {

// Subkey of the registry root that holds the shortcut table; StoreMap writes its "Default" value
// and StoredMap reads it.
const QString kAccelMap = QStringLiteral("AccelMap");

// Puts raw bytes into the registry without going through PackAccelTable, so a test can plant
// values that are not whole records. The ASSERT macros return from this helper only; the calling
// test goes on after a failure here.
void StoreMap(const QByteArray& bytes)
{
    HKEY key = OpenAppSubKey(kRegistryRoot, kAccelMap);
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(RegSetValueEx(key, QStringLiteral("Default"), REG_BINARY, bytes.constData(),
                  DWORD(bytes.size())),
        0);
    RegCloseKey(key);
}

// Tells two cases apart: nullopt when the value cannot be read, and an empty array when it exists
// with no bytes. Comparing the result with QByteArray() therefore fails for a missing value, which
// RemoveSelectedThenEverything relies on.
std::optional<QByteArray> StoredMap()
{
    std::vector<unsigned char> bytes;
    if (!GetRegBinary(
            kRegistryRoot, kAccelMap, QStringLiteral("Default"), bytes, KeyOpen::ExistingOnly))
        return std::nullopt;
    // This QByteArray constructor copies, so the result outlives the local vector. With no bytes
    // the vector's pointer may be null, which together with size 0 gives an empty array.
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

// Renders the widget itself with grab(), so no other window can get into the picture. The result
// of save() is not checked: a picture that cannot be written does not fail a test.
void SavePicture(QWidget* widget, const char* name)
{
    const QString folder = BuildPath(QStringLiteral("test-output"));
    QDir().mkpath(folder);
    widget->grab().save(folder + QLatin1Char('/') + QString::fromLatin1(name));
}

// Runs the page inside a real COptions sheet whose page factory answers for one tab only. A test
// calls Open, works the page through Button, SelectRows and the dialogs, then calls OnOK on the
// sheet and compares the stored bytes with the tables collected in m_applied.
class OptsKeyboardGui : public ::testing::Test {
protected:
    // Members die in reverse order, so m_applied would go before m_sheet. Resetting the sheet in
    // the destructor body ends it while the page's callback target and the data root still exist.
    ~OptsKeyboardGui() override { m_sheet.reset(); }

    // Builds a new sheet and page from whatever the registry holds now, so values a test wants
    // shown must be stored before this call.
    void Open()
    {
        // On a second Open in the same test the pointer still refers to the earlier sheet's page.
        // Clearing it makes the assertion below fail if the factory is not asked for the keyboard
        // tab this time.
        m_page = nullptr;
        m_sheet = std::make_unique<COptions>(COptions::kKeyboardTab, nullptr,
            [this](int tab, const COptions::PageInfo&) -> CAppPropertyPage* {
                if (tab != COptions::kKeyboardTab)
                    return nullptr;
                // The callback takes the place of the main window. It appends each table it is
                // given, so the size of m_applied is also the number of calls.
                m_page = new COptsKeyboard({},
                    [this](const std::vector<AccelRecord>& table) { m_applied.push_back(table); });
                return m_page;
            });
        m_sheet->CreateSheet();
        // The keyboard tab is the start tab, so its controls have to exist as soon as CreateSheet
        // returns; Button and Rows depend on them.
        ASSERT_TRUE(m_page && m_page->IsCreated());
    }
    // Finds controls by object name, which is the numeric control id written as text. An id
    // without a button gives null, and the callers use the result without a check.
    QPushButton* Button(int id) const
    {
        return m_page->findChild<QPushButton*>(QString::number(id));
    }
    // Gives the rows in display order as pairs of function name and key text, so one comparison
    // covers order, count and both columns.
    std::vector<std::pair<QString, QString>> Rows() const
    {
        std::vector<std::pair<QString, QString>> rows;
        QTreeWidget* list = m_page->List();
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            rows.emplace_back(list->topLevelItem(i)->text(0), list->topLevelItem(i)->text(1));
        return rows;
    }
    // Makes the selection exactly the given rows: the old one is cleared first, and an empty list
    // leaves nothing selected. Each index must exist, since topLevelItem returns null outside the
    // list.
    void SelectRows(const std::vector<int>& rows)
    {
        m_page->List()->clearSelection();
        for (int row : rows)
            m_page->List()->topLevelItem(row)->setSelected(true);
    }

    // Declared first and so destroyed last: the data root outlasts the sheet that reads and writes
    // in it.
    TempDataRoot m_root;
    std::unique_ptr<COptions> m_sheet;
    // Points at the page made by the factory in Open; the fixture does not delete it. After
    // m_sheet.reset() it must not be used until Open has run again.
    COptsKeyboard* m_page = nullptr;
    // An empty outer vector means nothing was handed over; one empty inner vector means a table
    // without shortcuts was. The tests treat these as different results.
    std::vector<std::vector<AccelRecord>> m_applied;
};

// Nothing is stored in the new data root, so the page shows the six default records.
TEST_F(OptsKeyboardGui, DefaultRowsAndButtonsFollowTheSelection)
{
    Open();
    const std::vector<std::pair<QString, QString>> expected = {
        {"Play/Pause", "Space"},
        {"Pan left", "Ctrl+Left"},
        {"Pan right", "Ctrl+Right"},
        {"Tilt up", "Ctrl+Up"},
        {"Tilt down", "Ctrl+Down"},
        {"Select all clips", "Ctrl+A"},
    };
    EXPECT_EQ(Rows(), expected);
    QTreeWidget* list = m_page->List();
    EXPECT_EQ(list->objectName(), QStringLiteral("1092"));
    EXPECT_EQ(list->headerItem()->text(0), QStringLiteral("Function"));
    EXPECT_EQ(list->headerItem()->text(1), QStringLiteral("Keyboard shortcut"));
    EXPECT_EQ(list->columnWidth(0), 200);
    EXPECT_EQ(list->columnWidth(1), 150);
    EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
    SavePicture(m_sheet.get(), "OptsKeyboard.png");

    struct Case {
        std::vector<int> rows;
        bool edit;
        bool remove;
    };
    // Edit needs exactly one selected row, Remove at least one, and Add does not depend on the
    // selection. Rows 1 and 4 together therefore give Edit off and Remove on.
    const std::vector<Case> cases = {{{}, false, false}, {{2}, true, true}, {{1, 4}, false, true}};
    for (const Case& c : cases) {
        SelectRows(c.rows);
        EXPECT_TRUE(Button(COptsKeyboard::kAddId)->isEnabled());
        EXPECT_EQ(Button(COptsKeyboard::kEditId)->isEnabled(), c.edit) << c.rows.size();
        EXPECT_EQ(Button(COptsKeyboard::kRemoveId)->isEnabled(), c.remove) << c.rows.size();
    }

    // OK without a change writes nothing and leaves the main window alone.
    StoreMap(QByteArray("sentinel"));
    // The marker went in after the page had loaded its table, so even writing back the unchanged
    // defaults would replace it and show up here.
    m_sheet->OnOK();
    EXPECT_EQ(StoredMap(), QByteArray("sentinel"));
    EXPECT_TRUE(m_applied.empty());
}

// Works two nested modal dialogs. Each WhenModal callback has to be set up before the click that
// opens its dialog, because that click returns only once the dialog has closed.
TEST_F(OptsKeyboardGui, AddCapturesAltF5ForFullScreen)
{
    Open();
    // An ASSERT inside the callback leaves only the callback. This flag stays false if the
    // callback never ran or stopped early, and the test ends on it after the click.
    bool checked = false;
    WhenModal([&] {
        auto* dialog = dynamic_cast<CAccelEntryDlg*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Edit aceelerator map entry..."));
        QComboBox* functions = dialog->Functions();
        ASSERT_EQ(functions->count(), kAssignableCommandCount);
        EXPECT_EQ(functions->currentIndex(), -1);
        EXPECT_FALSE(dialog->OkButton()->isEnabled()) << "OK with neither function nor key";
        // findText gives -1 for an unknown text, which would leave no function chosen; the command
        // check on the next line catches that.
        functions->setCurrentIndex(functions->findText(QStringLiteral("Full screen")));
        EXPECT_EQ(dialog->Entry().command, 32819);
        EXPECT_FALSE(dialog->OkButton()->isEnabled()) << "OK without a key";

        // Set up now for the capture dialog, which opens only at the click on the type-key button
        // below.
        WhenModal([&] {
            auto* type = dynamic_cast<CTypeCommandDlg*>(QApplication::activeModalWidget());
            ASSERT_NE(type, nullptr);
            SavePicture(type, "TypeCommandDlg.png");
            // Modifiers alone capture nothing.
            QTest::keyClick(type, Qt::Key_Alt, Qt::AltModifier);
            QTest::keyClick(type, Qt::Key_Shift, Qt::ShiftModifier);
            QTest::keyClick(type, Qt::Key_Control, Qt::ControlModifier);
            // Still being visible is the proof that the dialog keeps waiting after Alt, Shift and
            // Control were each pressed alone.
            EXPECT_TRUE(type->isVisible()) << "a modifier alone ended the capture";
            QTest::keyClick(type, Qt::Key_F5, Qt::AltModifier);
            // The key press itself accepts the dialog; no OK button is involved.
            EXPECT_EQ(type->result(), QDialog::Accepted);
        });
        dialog->findChild<QPushButton*>(QString::number(CAccelEntryDlg::kTypeKeyId))->click();
        // 0x11 is FVIRTKEY (0x01) plus FALT (0x10), and 0x74 is the virtual-key code of F5.
        EXPECT_EQ(dialog->Entry().flags, 0x11);
        EXPECT_EQ(dialog->Entry().key, 0x74);
        EXPECT_EQ(dialog->findChild<QLineEdit*>(QString::number(CAccelEntryDlg::kKeyId))->text(),
            QStringLiteral("Alt+F5"));
        EXPECT_TRUE(dialog->OkButton()->isEnabled());
        SavePicture(dialog, "AccelEntryDlg.png");
        // Set before the OK click, since that click closes the dialog this callback is working on.
        checked = true;
        dialog->OkButton()->click();
    });
    Button(COptsKeyboard::kAddId)->click();
    ASSERT_TRUE(checked);
    // Six default records plus the new one, which goes to the end of the table and of the list.
    ASSERT_EQ(m_page->Table().size(), 7u);
    EXPECT_EQ(m_page->Table().back(), (AccelRecord {0x11, 0x74, 32819}));
    EXPECT_EQ(
        Rows().back(), std::make_pair(QStringLiteral("Full screen"), QStringLiteral("Alt+F5")));
    ASSERT_NE(m_page->List()->currentItem(), nullptr);
    // The row's user data is its index in the table: the seventh record has index 6. The new row
    // is also made the current one.
    EXPECT_EQ(m_page->List()->currentItem()->data(0, Qt::UserRole).toInt(), 6);

    m_sheet->OnOK();
    const std::optional<QByteArray> stored = StoredMap();
    ASSERT_TRUE(stored);
    // Seven records of three 16-bit fields, 6 bytes each, make 42 bytes.
    EXPECT_EQ(stored->size(), 42);
    // The fields are stored low byte first: flags 0x0011 as 11 00, key 0x0074 as 74 00, and
    // command 32819, which is 0x8033, as 33 80.
    EXPECT_TRUE(stored->endsWith(QByteArray::fromHex("110074003380"))) << stored->toHex().data();
    ASSERT_EQ(m_applied.size(), 1u);
    EXPECT_EQ(m_applied.front(), m_page->Table());
}

// Rows 1 and 3 are Pan left and Tilt up. Both indexes count in the table as it was before the
// removal, so rows 0, 2, 4 and 5 remain.
TEST_F(OptsKeyboardGui, RemoveSelectedThenEverything)
{
    Open();
    SelectRows({1, 3});
    Button(COptsKeyboard::kRemoveId)->click();
    const std::vector<std::pair<QString, QString>> left = {{"Play/Pause", "Space"},
        {"Pan right", "Ctrl+Right"}, {"Tilt down", "Ctrl+Down"}, {"Select all clips", "Ctrl+A"}};
    EXPECT_EQ(Rows(), left);
    EXPECT_TRUE(m_page->IsChanged());

    m_page->List()->selectAll();
    Button(COptsKeyboard::kRemoveId)->click();
    EXPECT_TRUE(Rows().empty());
    m_sheet->OnOK();
    // An emptied table is written as a value with no bytes; the value is not deleted. Loading such
    // a value gives the six defaults, so the empty table handed to the main window lasts only for
    // the current run.
    EXPECT_EQ(StoredMap(), QByteArray());
    ASSERT_EQ(m_applied.size(), 1u);
    EXPECT_TRUE(m_applied.front().empty()) << "shortcuts left in the main window";
    // The next start uses the default table again.
    EXPECT_EQ(LoadAccelTable(kRegistryRoot).size(), 6u);
}

TEST_F(OptsKeyboardGui, StoredValuesShown)
{
    struct Case {
        const char* name;
        QByteArray stored;
        size_t rows;
        bool addEnabled;
    };
    // 7 bytes hold one whole 6-byte record, and the odd byte is ignored. 606 bytes would be 101
    // records, above the limit of 100, so the six defaults show instead. A table of exactly 100 is
    // accepted but full, which turns Add off; 99 leaves room for one more.
    const std::vector<Case> cases = {
        {"7 bytes", QByteArray::fromHex("110074003380ff"), 1, true},
        {"606 bytes", QByteArray(606, '\x01'), 6, true},
        {"100 records", PackAccelTable(std::vector<AccelRecord>(100, {0x01, 0x70, 58475})), 100,
            false},
        {"99 records", PackAccelTable(std::vector<AccelRecord>(99, {0x01, 0x70, 58475})), 99, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreMap(c.stored);
        Open();
        EXPECT_EQ(Rows().size(), c.rows);
        EXPECT_EQ(Button(COptsKeyboard::kAddId)->isEnabled(), c.addEnabled);
        // Only the 7-byte case has a single row; its record must come through unharmed by the
        // stray byte behind it.
        if (c.rows == 1) {
            EXPECT_EQ(Rows().front(),
                std::make_pair(QStringLiteral("Full screen"), QStringLiteral("Alt+F5")));
        }
        // Ends this sheet before the next round stores other bytes and opens a new one.
        m_sheet.reset();
    }
}

// ---- the tables behind the page ----

TEST(AccelKeys, KeyTexts)
{
    // The record's three numbers are flags, key and command. The command is 1 throughout because
    // the key text does not depend on it.
    struct Case {
        AccelRecord record;
        const char* text;
    };
    // Flags add up: 0x1D is Alt 0x10, Ctrl 0x08, Shift 0x04 and virtual key 0x01, and the text
    // names the modifiers in that order. Without 0x01 the key is a character code: 'a' stays a
    // small letter, and the control character 1 reads as Ctrl+A.
    const Case cases[] = {
        {{0x1D, 0x41, 1}, "Alt+Ctrl+Shift+A"},
        {{0x15, 0x74, 1}, "Alt+Shift+F5"},
        {{0x01, 0x21, 1}, "PgUp"},
        {{0x01, 0x22, 1}, "PgDn"},
        {{0x01, 0x23, 1}, "End"},
        {{0x01, 0x24, 1}, "Home"},
        {{0x01, 0x25, 1}, "Left"},
        {{0x01, 0x26, 1}, "Up"},
        {{0x01, 0x27, 1}, "Right"},
        {{0x01, 0x28, 1}, "Down"},
        {{0x01, 0x20, 1}, "Space"},
        {{0x01, 0x0D, 1}, "Enter"},
        {{0x01, 0x60, 1}, "Num 0"},
        {{0x01, 0x6B, 1}, "Num +"},
        {{0x01, 0x87, 1}, "F24"},
        {{0x01, 0xBA, 1}, ";"},
        {{0x00, 'a', 1}, "a"},
        {{0x10, 'a', 1}, "Alt+a"},
        {{0x00, 1, 1}, "Ctrl+A"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatAccelKey(c.record), QString::fromLatin1(c.text)) << c.text;
    QString appended = QStringLiteral("x ");
    // This overload appends to the string it is given and must keep the text already there.
    FormatAccelKey(appended, {0x09, 0x41, 1});
    EXPECT_EQ(appended, QStringLiteral("x Ctrl+A"));
}

TEST(AccelKeys, QtKeysToVirtualKeys)
{
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        std::optional<uint16_t> vk;
    };
    // The keypad modifier decides between 0x37 and 0x67 for the digit 7, and between 0xBB and 0x6B
    // for plus. Qt reports Shift+1 as Key_Exclam, which has to lead back to the digit key 0x31. A
    // key without a virtual-key code gives nullopt.
    const Case cases[] = {
        {Qt::Key_A, {}, 0x41},
        {Qt::Key_7, {}, 0x37},
        {Qt::Key_7, Qt::KeypadModifier, 0x67},
        {Qt::Key_Plus, Qt::KeypadModifier, 0x6B},
        {Qt::Key_Plus, Qt::ShiftModifier, 0xBB},
        {Qt::Key_Exclam, Qt::ShiftModifier, 0x31},
        {Qt::Key_Enter, Qt::KeypadModifier, 0x0D},
        {Qt::Key_F5, Qt::AltModifier, 0x74},
        {Qt::Key_Escape, {}, 0x1B},
        {Qt::Key_Alt, Qt::AltModifier, 0x12},
        {Qt::Key_Meta, {}, std::nullopt},
        {Qt::Key_VolumeUp, {}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VirtualKeyOfQtKey(c.key, c.modifiers), c.vk) << c.key;

    // Every code the main window maps to a Qt key maps back to itself, so
    // every captured and saved key fires.
    int mapped = 0;
    for (uint16_t vk = 1; vk < 0x100; ++vk) {
        const std::optional<QKeyCombination> key = AccelKeyCombination({FVIRTKEY, vk, 1});
        // Codes without a Qt key have no way back to compare and are left out of the count.
        if (!key)
            continue;
        ++mapped;
        EXPECT_EQ(VirtualKeyOfQtKey(key->key(), key->keyboardModifiers()), vk) << vk;
    }
    // Without this count the loop would also pass if AccelKeyCombination returned nothing for
    // every code.
    EXPECT_GT(mapped, 90);

    // 16, 17 and 18 are Shift, Control and Alt; 19 is Pause, 20 Caps Lock, and 21 and 25 are
    // input-method keys.
    for (uint16_t vk : {16, 17, 18, 19, 20, 21, 25})
        EXPECT_FALSE(IsCapturableVirtualKey(vk)) << vk;
    // 15 and 26 lie just outside the refused codes and mark the edges. Escape, 27, can be captured
    // like other keys.
    for (uint16_t vk : {8, 13, 15, 26, 27, 0x41, 0x74})
        EXPECT_TRUE(IsCapturableVirtualKey(vk)) << vk;
}

// Rebuilds the whole name list in table order, so a command that is moved, added or renamed in
// kAssignableCommands has to be changed here too.
TEST(AccelKeys, FunctionsInOrderWithTheirNames)
{
    QStringList names;
    for (uint16_t command : kAssignableCommands)
        names << GetCommandShortName(command);
    QStringList expected = {"Camera titles", "Fit to window"};
    for (int n = 2; n <= 8; ++n)
        expected << QStringLiteral("1 camera %1x size").arg(n);
    expected << "Full screen"
             << "Digital zoom in"
             << "Digital zoom out"
             << "Digital zoom out fully"
             << "Show storage folders"
             << "Sort order"
             << "Clips--all cams"
             << "Clips--selected cam"
             << "Add camera"
             << "Camera properties"
             << "Macros"
             << "Options"
             << "Browser"
             << "Stats"
             << "Snapshot"
             << "Record Start/Stop"
             << "Traffic signal"
             << "Help"
             << "Select all clips"
             << "Pan left"
             << "Pan right"
             << "Tilt up"
             << "Tilt down"
             << "Zoom in"
             << "Zoom out";
    for (int n = 1; n <= 8; ++n)
        expected << QStringLiteral("PTZ Preset %1").arg(n);
    expected << "All camera schedules ENABLED"
             << "All camera schedules DISABLED"
             << "Play/Pause"
             << "Step Backward"
             << "Step Forward"
             << "Beginning"
             << "End"
             << "Mode 50Hz"
             << "Mode 60Hz"
             << "Mode Outdoor";
    for (int n = 0; n <= 15; ++n)
        expected << QStringLiteral("Brightness %1").arg(n);
    for (int n = 0; n <= 6; ++n)
        expected << QStringLiteral("Contrast %1").arg(n);
    expected << "IR LEDs On"
             << "IR LEDs Off";
    // Checked first so that a missing or extra command shows up as a plain count before the lists
    // are compared.
    ASSERT_EQ(expected.size(), kAssignableCommandCount);
    EXPECT_EQ(names, expected);
    // The short name is taken from behind a line break in the command's string; without one the
    // result is empty.
    EXPECT_EQ(GetCommandShortName(1), QString()) << "a string without a line break";
}

TEST(AccelKeys, RemoveZeroesThenDeletesFromTheEnd)
{
    struct Case {
        const char* name;
        std::vector<uint16_t> commands;
        std::vector<int> removed;
        std::vector<uint16_t> left;
    };
    // The indexes refer to the table before any removal: taking 1 and 3 from {1, 2, 3, 4} leaves
    // {1, 3}. A record whose command is already 0 goes as well, so removing index 2 from {1, 0, 3}
    // leaves {1}. Negative indexes and those past the end change nothing.
    const Case cases[] = {
        {"two", {1, 2, 3, 4}, {1, 3}, {1, 3}},
        {"all", {1, 2, 3}, {0, 1, 2}, {}},
        {"stale zero dropped too", {1, 0, 3}, {2}, {1}},
        {"out of range ignored", {1, 2}, {-1, 5}, {1, 2}},
    };
    for (const Case& c : cases) {
        std::vector<AccelRecord> table;
        // The records share one key, so only the command number tells which of them survived.
        for (uint16_t command : c.commands)
            table.push_back({FVIRTKEY, 0x41, command});
        RemoveAccelRecords(table, c.removed);
        std::vector<uint16_t> left;
        for (const AccelRecord& r : table)
            left.push_back(r.command);
        EXPECT_EQ(left, c.left) << c.name;
    }
}

} // namespace
} // namespace zk::test
