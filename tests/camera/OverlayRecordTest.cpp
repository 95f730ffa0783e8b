// Overlay records: the stored bytes against golden files written by
// tests/fixtures/overlay/make_overlay_records.py, damaged sizes, and the
// "Overlay" key as the camera start reads it and the Video page writes it.
#include "camera/OverlayRecord.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>

#include <cstring>

namespace zk::test {
namespace {

// A file that cannot be opened fails the check with its name and then yields an empty vector,
// because readAll on a closed file returns nothing. A fatal ASSERT cannot stand here, since the
// function returns a value.
std::vector<uint8_t> Golden(const char* name)
{
    QFile file(SourcePath(QStringLiteral("tests/fixtures/overlay/") + QLatin1String(name)));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    const QByteArray data = file.readAll();
    return std::vector<uint8_t>(data.begin(), data.end());
}

// Gives a written record the type that Golden returns, so one EXPECT_EQ compares length and
// content together.
std::vector<uint8_t> Bytes(const OverlayRecordBytes& record)
{
    return std::vector<uint8_t>(record.begin(), record.end());
}

// The values a fixture must decode to. The strings are UTF-16 literals, so U+1F600 stands here as
// the surrogate pair the record holds. The picture flag is compared with the reader's return
// value, not with a member of the item.
struct Fields {
    int left, top, right, bottom;
    const char16_t* text;
    const char16_t* font;
    bool picture;
    int weight;
    uint32_t colour, backColour;
    int opacity;
    uint32_t alignment, outline;
};

// The picture flag is an argument of its own because ReadOverlayRecord returns it. The checks are
// non-fatal, so one run lists all the fields that differ.
void ExpectFields(const COverlayItem& item, bool picture, const Fields& f)
{
    EXPECT_EQ(item.m_left, f.left);
    EXPECT_EQ(item.m_top, f.top);
    EXPECT_EQ(item.m_right, f.right);
    EXPECT_EQ(item.m_bottom, f.bottom);
    EXPECT_EQ(item.m_text, QString::fromUtf16(f.text));
    EXPECT_EQ(item.m_font, QString::fromUtf16(f.font));
    EXPECT_EQ(picture, f.picture);
    EXPECT_EQ(item.m_weight, f.weight);
    EXPECT_EQ(item.m_colour, f.colour);
    EXPECT_EQ(item.m_backColour, f.backColour);
    EXPECT_EQ(item.m_opacity, f.opacity);
    EXPECT_EQ(item.m_alignment, f.alignment);
    EXPECT_EQ(item.m_outline, f.outline);
}

TEST(OverlayRecord, GoldenRecordsReadAndWriteBackAs692Bytes)
{
    struct Case {
        const char* file;
        // Differs from the input for the 368-byte form alone: that one is read in the old layout
        // and written back in the 692-byte layout, so it needs a second golden file.
        const char* writtenFile;
        Fields fields;
    };
    const Case cases[] = {
        {"text692.bin", "text692.bin",
            {500, 930, 900, 985, u"%c Cam\u00e9ra \U0001F600", u"OCR A Extended", false, 400,
                0xFFFFFF, 0x000080, 50, 255, 1}},
        {"picture692.bin", "picture692.bin",
            {10, 20, 300, 400, u"C:\\ZorvKelm\\logo.png", u"", true, 0, 0, 0xFF00FF, 75, 1, 1}},
        {"old368.bin", "old368_as692.bin",
            {100, 200, 300, 400, u"Gate 1 %Y", u"Arial", false, 700, 0x00FF00, 0x0000FF, 100, 0,
                0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        COverlayItem item;
        const bool picture = ReadOverlayRecord(Golden(c.file), item);
        ExpectFields(item, picture, c.fields);
        // The picture flag is written from a loaded picture.
        if (picture) {
            // No picture is attached to the item yet, so the flag is written as 0 although the
            // record just read had it set. Offset 664 fits 16 bytes for four 32-bit edges, 520
            // bytes for 260 text units and 128 bytes for 64 font units in front of it.
            EXPECT_EQ(WriteOverlayRecord(item)[664], 0);
            // An empty OverlayPicture is enough to turn the flag on; the writer does not need
            // pixels in it.
            item.m_pImage = std::make_shared<OverlayPicture>();
        }
        // Whole records are compared, so the bytes behind the string terminators have to match as
        // well as the fields.
        EXPECT_EQ(Bytes(WriteOverlayRecord(item)), Golden(c.writtenFile));
    }
}

TEST(OverlayRecord, DamagedValuesReadSafely)
{
    // Sizes around and far beyond the record; only 368 is the older form.
    const std::vector<uint8_t> full = Golden("text692.bin");
    // 100 ends inside the text field, 691 and 693 lie one byte either side of the full record, and
    // 4096 is a value much longer than any record.
    for (const size_t size : {size_t(0), size_t(100), size_t(691), size_t(693), size_t(4096)}) {
        SCOPED_TRACE(size);
        // Exactly the size asked for, so ASan sees any read past it.
        std::vector<uint8_t> value(size, 0x41);
        // The smaller of the two sizes keeps the copy inside both buffers: at 100 it copies 100
        // bytes, at 4096 it copies 692 and leaves 3404 bytes of 0x41 behind the record.
        std::copy_n(full.begin(), std::min(size, full.size()), value.begin());
        COverlayItem item;
        ReadOverlayRecord(value, item);
        // What a short value does not reach reads as zero or empty. At 100 bytes the left edge and
        // the text are there but the font is beyond the cut; at 691 the one byte lost is behind
        // the font, so the font is still whole.
        if (size == 0) {
            EXPECT_EQ(item.m_text, QString());
            EXPECT_EQ(item.m_opacity, 0);
        } else if (size == 100) {
            EXPECT_EQ(item.m_left, 500);
            EXPECT_EQ(item.m_text, QString::fromUtf16(u"%c Cam\u00e9ra \U0001F600"));
            EXPECT_EQ(item.m_font, QString());
        } else {
            EXPECT_EQ(item.m_font, QStringLiteral("OCR A Extended"));
        }
    }

    // Strings without a terminator end at their field's end; opacity and
    // alignment out of range are brought back.
    OverlayRecord record;
    // Clears the whole struct, padding included, so that the fields not set below have known
    // values.
    std::memset(&record, 0, sizeof(record));
    std::fill(std::begin(record.text), std::end(record.text), u'x');
    std::fill(std::begin(record.font), std::end(record.font), u'f');
    // 0x1FF is 511 and is limited to 100, not cut to its low byte, which would be 255. Alignment 7
    // is none of the values used in the golden records (0, 1 and 255) and falls back to 0.
    record.opacity = 0x1FF;
    record.alignment = 7;
    COverlayItem item;
    ReadOverlayRecord(std::span(reinterpret_cast<const uint8_t*>(&record), sizeof(record)), item);
    EXPECT_EQ(item.m_text, QString(260, u'x'));
    EXPECT_EQ(item.m_font, QString(64, u'f'));
    // m_font keeps all 64 units of the field, while FontFace gives the first 31, which is what a
    // Windows LOGFONT face name of 32 units can hold with its terminator.
    EXPECT_EQ(item.FontFace(), QString(31, u'f'));
    EXPECT_EQ(item.m_opacity, 100);
    EXPECT_EQ(item.m_alignment, 0u);

    // The old form stores one byte per character. The item is the one just read into, so each
    // value checked below must replace the earlier one: the x and f strings have to be gone.
    OverlayRecordOld old;
    std::memset(&old, 0, sizeof(old));
    std::fill(std::begin(old.text), std::end(old.text), 'y');
    std::fill(std::begin(old.font), std::end(old.font), 'g');
    old.opacity = 300; // one byte read: 44
    old.alignment = 0x1FF; // low byte 255: left
    ReadOverlayRecord(std::span(reinterpret_cast<const uint8_t*>(&old), sizeof(old)), item);
    EXPECT_EQ(item.m_text, QString(260, u'y'));
    EXPECT_EQ(item.m_font, QString(64, u'g'));
    EXPECT_EQ(item.m_opacity, 44);
    EXPECT_EQ(item.m_alignment, 255u);

    // Writing cuts long strings to leave the terminator, without splitting a
    // surrogate pair.
    item.m_text = QString(258, u'a') + QString::fromUtf16(u"\U0001F600");
    // The font field has 64 units: 63 letters stay, at indexes 0 to 62, and the terminator takes
    // index 63.
    item.m_font = QString(100, u'b');
    const OverlayRecordBytes written = WriteOverlayRecord(item);
    OverlayRecord back;
    std::memcpy(&back, written.data(), sizeof(back));
    EXPECT_EQ(back.text[257], u'a');
    EXPECT_EQ(back.text[258], u'\0');
    EXPECT_EQ(back.font[62], u'b');
    EXPECT_EQ(back.font[63], u'\0');
}

// Works on the "Overlay" key below one test camera. SaveOverlayItems and LoadOverlayItems are what
// is tested; SetValue plants values those do not write, ValueNames shows the stored order and
// Texts the order of a loaded list.
class OverlayStore : public ::testing::Test {
protected:
    const QString cameraKey = QStringLiteral("Software\\Test\\Cameras\\door");
    const QString overlayKey = cameraKey + QStringLiteral("\\Overlay");

    // Creates the key if it is not there yet, so a test can plant values without saving a list
    // first. The ASSERT leaves this helper alone; the calling test runs on.
    void SetValue(const QString& name, DWORD type, const void* data, DWORD size)
    {
        HKEY key = nullptr;
        ASSERT_EQ(
            RegCreateKeyEx(HKEY_LOCAL_MACHINE, overlayKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueEx(key, name, type, data, size), ERROR_SUCCESS);
        RegCloseKey(key);
    }

    // The value names of "Overlay" in enumeration order.
    QStringList ValueNames()
    {
        QStringList names;
        HKEY key = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, overlayKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
            return names;
        QString name;
        // The index runs from 0 to the first call that does not succeed, so an error part way also
        // ends the list. A key that cannot be opened gives an empty list.
        for (DWORD i = 0; RegEnumValue(key, i, &name, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
             ++i)
            names << name;
        RegCloseKey(key);
        return names;
    }

    static std::unique_ptr<COverlayItem> TextItem(const QString& text)
    {
        auto item = std::make_unique<COverlayItem>();
        item->m_text = text;
        return item;
    }

    static QStringList Texts(const OverlayList& items)
    {
        QStringList texts;
        for (const auto& item : items)
            texts << item->m_text;
        return texts;
    }

    TempDataRoot root;
};

TEST_F(OverlayStore, WrittenLastToFirstAndReadBackInListOrder)
{
    OverlayList items;
    for (const char* text : {"zero", "one", "two"})
        items.push_back(TextItem(QString::fromLatin1(text)));
    ASSERT_EQ(SaveOverlayItems(cameraKey, items), ERROR_SUCCESS);
    // Values are named after the list index but created from the last item to the first, so
    // enumeration meets "2" first. Loading has to turn this round to give the list order back.
    EXPECT_EQ(ValueNames(), (QStringList {"2", "1", "0"}));
    EXPECT_EQ(Texts(LoadOverlayItems(cameraKey)), (QStringList {"zero", "one", "two"}));

    // A second write replaces the records, leaving none of the old ones.
    items.pop_back();
    ASSERT_EQ(SaveOverlayItems(cameraKey, items), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(), (QStringList {"1", "0"}));
}

// Texts and fonts keep every code unit through the record and the store,
// also a leading U+FEFF or U+FFFE (a byte-order mark to a UTF-16 decoder).
TEST_F(OverlayStore, TextsComeBackUnitForUnit)
{
    const QString texts[] = {
        QStringLiteral("Door %c"),
        QString(QChar(0xFEFF)) + QStringLiteral("Door %c"),
        QString(QChar(0xFFFE)) + QStringLiteral("Door %c"),
        QString(QChar(0xFEFF)),
        QString(),
    };
    OverlayList items;
    // Each text first goes through a record alone, in both string fields, and later through the
    // key with the others. A loss in the loop points at the record, a loss in the last check alone
    // at the store.
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        COverlayItem item;
        item.m_text = text;
        item.m_font = text;
        COverlayItem back;
        ReadOverlayRecord(Bytes(WriteOverlayRecord(item)), back);
        EXPECT_EQ(back.m_text, text);
        EXPECT_EQ(back.m_font, text);
        items.push_back(TextItem(text));
    }
    ASSERT_EQ(SaveOverlayItems(cameraKey, items), ERROR_SUCCESS);
    EXPECT_EQ(Texts(LoadOverlayItems(cameraKey)), QStringList(std::begin(texts), std::end(texts)));
}

TEST_F(OverlayStore, ReadingSkipsOtherTypesAndStopsAtOneHundred)
{
    const OverlayRecordBytes record = WriteOverlayRecord(*TextItem(QStringLiteral("kept")));
    const DWORD number = 5;
    SetValue(QStringLiteral("0"), REG_BINARY, record.data(), DWORD(record.size()));
    SetValue(QStringLiteral("1"), REG_DWORD, &number, sizeof(number));
    // Ten bytes are the four letters and the terminator at two bytes each.
    SetValue(QStringLiteral("2"), REG_SZ, u"text", 10);
    EXPECT_EQ(Texts(LoadOverlayItems(cameraKey)), QStringList {"kept"});

    // Values 3 to 119 bring the key to 120. The limit counts values looked at, not items made, so
    // the two of other types use up places and 98 items come back instead of 100.
    for (int i = 3; i < 120; ++i)
        SetValue(QString::number(i), REG_BINARY, record.data(), DWORD(record.size()));
    // 100 values looked at, two of them not binary.
    EXPECT_EQ(LoadOverlayItems(cameraKey).size(), 98u);
    EXPECT_TRUE(LoadOverlayItems(cameraKey + QStringLiteral("\\none")).empty());
}

TEST_F(OverlayStore, FailedWriteInsideTheBatchLeavesTheOldRecords)
{
    OverlayList old;
    old.push_back(TextItem(QStringLiteral("old0")));
    old.push_back(TextItem(QStringLiteral("old1")));
    ASSERT_EQ(SaveOverlayItems(cameraKey, old), ERROR_SUCCESS);

    OverlayList items;
    for (const char* text : {"new0", "new1", "new2"})
        items.push_back(TextItem(QString::fromLatin1(text)));
    int writes = 0;
    // Stands in for the function that writes one value. The first call really stores its record,
    // so a new record is already in the key when the second call fails and has to be undone along
    // with the removal of the old ones.
    const auto failSecond = [&](HKEY key, const QString& name, const OverlayRecordBytes& data) {
        if (++writes == 2)
            return ERROR_ACCESS_DENIED;
        return RegSetValueEx(key, name, REG_BINARY, data.data(), DWORD(data.size()));
    };
    EXPECT_EQ(SaveOverlayItems(cameraKey, items, failSecond), ERROR_ACCESS_DENIED);
    // Two calls for three items: nothing more is written after the failure.
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(Texts(LoadOverlayItems(cameraKey)), (QStringList {"old0", "old1"}));
    EXPECT_EQ(ValueNames(), (QStringList {"1", "0"}));
}

TEST_F(OverlayStore, PicturesLoadAtReadingOrFallBackToText)
{
    const QString good = root.file(QStringLiteral("logo.png"));
    QImage image(8, 4, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(good));
    QFile bad(root.file(QStringLiteral("bad.png")));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("not a picture");
    bad.close();

    OverlayList items;
    // One picture that decodes, one file that exists but is no picture, and one path with no file.
    // The path is the item's text, which is where the record keeps it.
    for (const QString& path : {good, bad.fileName(), root.file(QStringLiteral("missing.png"))}) {
        auto item = TextItem(path);
        item->m_pImage = std::make_shared<OverlayPicture>(); // written as a picture
        items.push_back(std::move(item));
    }
    ASSERT_EQ(SaveOverlayItems(cameraKey, items), ERROR_SUCCESS);
    const OverlayList loaded = LoadOverlayItems(cameraKey);
    ASSERT_EQ(loaded.size(), 3u);
    // Fatal, because the next lines go through m_pImage, which is null when the picture was not
    // loaded.
    ASSERT_TRUE(loaded[0]->HasPicture());
    EXPECT_EQ(loaded[0]->m_pImage->image.size(), QSize(8, 4));
    EXPECT_EQ(loaded[0]->m_pImage->image.format(), QImage::Format_RGB32);
    EXPECT_NE(loaded[0]->m_fileTime, 0);
    EXPECT_FALSE(loaded[1]->HasPicture());
    // An item whose picture cannot be loaded stays in the list, with the path as its text.
    EXPECT_FALSE(loaded[2]->HasPicture());
    EXPECT_EQ(loaded[2]->m_text, items[2]->m_text);
}

TEST(OverlayRecord, DefaultItemSitsLowerForHalfHeightFrames)
{
    struct Case {
        QSize frame;
        int top;
    };
    // The top edge is 875 when the width is at least 640 and the height at most 288, else 930. One
    // column fewer (639) or one row more (289) is enough to change it.
    const Case cases[] = {
        {{640, 288}, 875},
        {{720, 240}, 875},
        {{640, 289}, 930},
        {{639, 288}, 930},
        {{640, 480}, 930},
        {{320, 240}, 930},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame.width() * 1000 + c.frame.height());
        const auto item = MakeDefaultOverlayItem(c.frame);
        // Only the top edge moves. With the bottom at 985 the box is 110 units high for the
        // half-height frames and 55 for the others, twice the height.
        EXPECT_EQ(item->m_top, c.top);
        EXPECT_EQ(item->m_left, 500);
        EXPECT_EQ(item->m_right, 900);
        EXPECT_EQ(item->m_bottom, 985);
    }
    const auto item = MakeDefaultOverlayItem({640, 480});
    EXPECT_EQ(item->m_text, QStringLiteral("%c"));
    EXPECT_EQ(item->m_font, QStringLiteral("OCR A Extended"));
    EXPECT_EQ(item->m_weight, 400);
    EXPECT_EQ(item->m_colour, 0xFFFFFFu);
    EXPECT_EQ(item->m_backColour, 0u);
    EXPECT_EQ(item->m_opacity, 0);
    EXPECT_EQ(item->m_alignment, 0u);
    EXPECT_EQ(item->m_outline, 1u);
}

} // namespace
} // namespace zk::test
