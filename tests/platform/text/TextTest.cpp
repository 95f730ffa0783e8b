/*
 * Checks conversions of QString text to and from fixed-size UTF-16 fields and UTF-8 byte strings,
 * which is the encoding the Ansi functions handle here. Tables pair each input with its exact
 * result, and the length functions are held to the same numbers as the conversions they measure.
 * Buffers are filled beforehand with marker values, so that missing zero fill, partial writes and
 * writes past the end show up. Other inputs sit in heap blocks of their exact size to expose reads
 * past the end.
 */
#include "platform/text/Text.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace zk {
namespace {

using namespace Qt::Literals::StringLiterals;

// U+1F600 as a surrogate pair, and the same in UTF-8.
const QString kEmoji = QString::fromUtf16(u"\U0001F600");
// Four bytes plus the literal's own NUL, so the array has five elements. The copy test relies on
// that fifth byte as the terminator.
constexpr char kEmojiUtf8[] = "\xF0\x9F\x98\x80";

std::string Hex(const QByteArray& bytes)
{
    return bytes.toHex(' ').toStdString();
}
std::string Hex(const QString& text)
{
    // Shows the UTF-16 units as they lie in memory, two bytes each, so on a little-endian machine
    // the letter a prints as 61 00.
    return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2)
        .toHex(' ')
        .toStdString();
}

// A heap block of exactly `size` bytes, so AddressSanitizer reports any read
// past the end of the input.
std::unique_ptr<char[]> ExactCopy(const QByteArray& bytes)
{
    // No terminator is added, so the caller has to pass the length along with the pointer.
    auto block = std::make_unique<char[]>(std::size_t(bytes.size()));
    std::memcpy(block.get(), bytes.constData(), std::size_t(bytes.size()));
    return block;
}

TEST(TextFixed, SetCutsWholeUnitsAndZeroFills)
{
    using Field = std::array<char16_t, 5>;
    struct Case {
        const char* name;
        QString text;
        Field expected;
    };
    // Four units fit beside the terminator. The text abc plus the emoji needs five, so the high
    // surrogate would take the fourth slot alone; the pair is dropped whole and that slot stays
    // zero. Text after a dropped pair must not move up into the gap.
    const Case cases[] = {
        {"empty", u""_s, {0, 0, 0, 0, 0}},
        {"short", u"abc"_s, {'a', 'b', 'c', 0, 0}},
        {"exact fit", u"abcd"_s, {'a', 'b', 'c', 'd', 0}},
        {"too long", u"abcdef"_s, {'a', 'b', 'c', 'd', 0}},
        {"BMP letters", u"\u00E9\u20AC"_s, {0x00E9, 0x20AC, 0, 0, 0}},
        {"pair that fits", u"ab"_s + kEmoji, {'a', 'b', 0xD83D, 0xDE00, 0}},
        {"pair cut at the end", u"abc"_s + kEmoji, {'a', 'b', 'c', 0, 0}},
        {"pair cut, more after", u"abc"_s + kEmoji + u"z"_s, {'a', 'b', 'c', 0, 0}},
    };
    for (const Case& c : cases) {
        char16_t field[5];
        std::fill(std::begin(field), std::end(field), char16_t(0xAAAA)); // Stale content.
        SetFixedText(field, c.text);
        EXPECT_TRUE(std::equal(std::begin(field), std::end(field), c.expected.begin())) << c.name;
        // The expected text is the source cut at the field's first zero. For abcdef that zero is
        // at index 4, giving abcd; for the cut pair it is at index 3, giving abc.
        EXPECT_EQ(FixedText(field),
            c.text.left(
                int(std::find(c.expected.begin(), c.expected.end(), 0) - c.expected.begin())))
            << c.name;
    }

    // A field of one unit has room for the terminator alone, so the old x must be replaced by zero
    // and nothing of the text kept.
    char16_t one[1] = {u'x'};
    SetFixedText(one, u"abc");
    EXPECT_EQ(one[0], 0);
}

TEST(TextFixed, ReadStopsAtZeroOrAtTheEndOfTheField)
{
    // The field on the heap, exactly its size, so a read past it is caught.
    auto block = std::make_unique<char16_t[]>(4);
    // FixedText gets no length argument, so the bound of four has to come from the array type. The
    // cast gives the heap block that type.
    auto& field = *reinterpret_cast<char16_t(*)[4]>(block.get());
    struct Case {
        std::array<char16_t, 4> units;
        QString expected;
    };
    const Case cases[] = {
        {{'a', 'b', 'c', 'd'}, u"abcd"_s}, // Full field, no terminator.
        {{'a', 0, 'c', 'd'}, u"a"_s},
        {{0, 'b', 'c', 'd'}, u""_s},
    };
    for (const Case& c : cases) {
        std::copy(c.units.begin(), c.units.end(), field);
        EXPECT_EQ(FixedText(field), c.expected) << Hex(c.expected);
    }
}

// Texts that convert both ways.
struct RoundTrip {
    const char* name;
    QString text;
    QByteArray utf8;
};

std::vector<RoundTrip> RoundTrips()
{
    // The euro sign's bytes and the 5 are separate literals because a hex escape takes in every
    // hex digit that follows, and AC5 would be read as one number. The embedded NUL case passes
    // its length of 3, since otherwise the text would end at the NUL.
    return {
        {"empty", u""_s, ""},
        {"ASCII", u"Camera 1"_s, "Camera 1"},
        {"two-byte", u"Caf\u00E9"_s, "Caf\xC3\xA9"},
        {"three-byte", u"\u20AC5"_s,
            "\xE2\x82\xAC"
            "5"},
        {"surrogate pair", kEmoji, kEmojiUtf8},
        {"embedded NUL", QString::fromUtf16(u"a\0b", 3), QByteArray("a\0b", 3)},
    };
}

TEST(TextAnsi, ConvertsBothWaysWithByteLengths)
{
    for (const RoundTrip& c : RoundTrips()) {
        EXPECT_EQ(ToAnsi(c.text), c.utf8) << c.name;
        // Counts bytes, not units: the accented word has 4 units but 5 bytes, and the emoji 2
        // units but 4 bytes.
        EXPECT_EQ(AnsiByteLength(c.text), c.utf8.size()) << c.name;
        EXPECT_EQ(FromAnsi(c.utf8), c.text) << c.name;
        EXPECT_EQ(AnsiUtf16Length(c.utf8.constData(), c.utf8.size()), c.text.size()) << c.name;
    }
}

TEST(TextAnsi, UnpairedSurrogatesEncodeAsReplacement)
{
    const QByteArray replacement = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        QString text;
        QByteArray utf8;
    };
    // Each surrogate without a partner becomes one three-byte U+FFFD. In the reversed pair the low
    // half comes first, so the two do not combine and give six bytes.
    const Case cases[] = {
        {"lone high", QString(QChar(0xD800)) + u"a"_s, replacement + "a"},
        {"lone low", QString(QChar(0xDC00)), replacement},
        {"high at the end", u"a"_s + QChar(0xD83D), "a" + replacement},
        {"reversed pair", QString(QChar(0xDE00)) + QChar(0xD83D), replacement + replacement},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToAnsi(c.text), c.utf8) << c.name;
        EXPECT_EQ(AnsiByteLength(c.text), c.utf8.size()) << c.name;
    }
}

TEST(TextAnsi, InvalidInputDecodesToReplacementWithoutOverRead)
{
    const QChar r(0xFFFD);
    struct Case {
        const char* name;
        QByteArray utf8;
        QString expected;
    };
    // The number of replacements follows how far a sequence was valid. E2 82 is a correct start
    // that was cut off and gives one. In E0 80 AF the 80 may not follow E0, so each of the three
    // bytes fails by itself and gives three.
    const Case cases[] = {
        {"lone continuation",
            "a\x80"
            "b",
            u"a"_s + r + u"b"_s},
        {"invalid byte", "\xFF", QString(r)},
        {"cut two-byte", "\xC3", QString(r)},
        {"cut three-byte", "\xE2\x82", QString(r)},
        {"cut four-byte then ASCII",
            "\xF0\x9F\x98"
            "a",
            r + u"a"_s},
        {"overlong slash", "\xC0\xAF", QString(2, r)},
        {"overlong three-byte", "\xE0\x80\xAF", QString(3, r)},
        {"encoded surrogate", "\xED\xA0\x80", QString(3, r)},
        {"above U+10FFFF", "\xF4\x90\x80\x80", QString(4, r)},
        {"bad trail byte", "\xE2\x41", r + u"A"_s},
    };
    for (const Case& c : cases) {
        // A QByteArray keeps a NUL behind its data, which would hide a read one byte too far. The
        // exact copy has nothing there.
        const auto exact = ExactCopy(c.utf8);
        EXPECT_EQ(FromAnsi(exact.get(), c.utf8.size()), c.expected) << c.name;
        EXPECT_EQ(AnsiUtf16Length(exact.get(), c.utf8.size()), c.expected.size()) << c.name;
    }
}

TEST(TextAnsi, LengthArguments)
{
    EXPECT_EQ(FromAnsi("abc\0def", -1), u"abc"_s); // Negative: up to the first NUL.
    EXPECT_EQ(FromAnsi("abc", 0), u""_s);
    // A null pointer gives empty text even with a positive length, so the length must not lead to
    // a read.
    EXPECT_EQ(FromAnsi(nullptr, 5), u""_s);
    EXPECT_EQ(AnsiUtf16Length("\xC3\xA9", -1), 1);
}

TEST(TextAnsi, BufferConversionsReportSizesLikeWin32)
{
    for (const RoundTrip& c : RoundTrips()) {
        // For empty text the size is 0, which could not be told from the failure result, and one
        // less would be a negative capacity.
        if (c.text.isEmpty())
            continue;
        const int bytes = int(c.utf8.size());
        const int units = int(c.text.size());
        // A null buffer with capacity 0 asks for the size needed and writes nothing.
        EXPECT_EQ(WideToAnsi(c.text, nullptr, 0), bytes) << c.name;
        EXPECT_EQ(AnsiToWide(c.utf8.constData(), c.utf8.size(), nullptr, 0), units) << c.name;

        // Exact fit writes everything; one less writes nothing and gives 0.
        std::vector<char> narrow(std::size_t(bytes) + 1, '#');
        // Every text that gets here has at least two bytes and two units, so the short capacity
        // stays above 0, the value used for the size query.
        EXPECT_EQ(WideToAnsi(c.text, narrow.data(), bytes - 1), 0) << c.name;
        EXPECT_EQ(narrow[0], '#') << c.name;
        EXPECT_EQ(WideToAnsi(c.text, narrow.data(), bytes), bytes) << c.name;
        EXPECT_EQ(QByteArray(narrow.data(), bytes), c.utf8) << c.name;
        // The element past the stated capacity keeps its marker, which shows that no terminator is
        // added after the converted text.
        EXPECT_EQ(narrow[std::size_t(bytes)], '#') << c.name;

        std::vector<char16_t> wide(std::size_t(units) + 1, u'#');
        EXPECT_EQ(AnsiToWide(c.utf8.constData(), c.utf8.size(), wide.data(), units - 1), 0)
            << c.name;
        EXPECT_EQ(wide[0], u'#') << c.name;
        EXPECT_EQ(AnsiToWide(c.utf8.constData(), c.utf8.size(), wide.data(), units), units)
            << c.name;
        EXPECT_EQ(QString::fromUtf16(wide.data(), units), c.text) << c.name;
        EXPECT_EQ(wide[std::size_t(units)], u'#') << c.name;
    }
    EXPECT_EQ(WideToAnsi(u"", nullptr, 0), 0);
}

TEST(TextAnsi, CopyNeverCutsASequenceAndAlwaysTerminates)
{
    struct Case {
        const char* name;
        QString text;
        std::size_t dstBytes;
        QByteArray expected; // The whole buffer.
    };
    // The letter a and the euro sign need 1 + 3 bytes plus a terminator, so 5 bytes hold both.
    // With 4, only two bytes remain after the a and the terminator; the sign is left out whole and
    // the rest is zero filled.
    const Case cases[] = {
        {"room to spare", u"abc"_s, 6, QByteArray("abc\0\0\0", 6)},
        {"exact fit", u"abc"_s, 4, QByteArray("abc\0", 4)},
        {"cut ASCII", u"abc"_s, 3, QByteArray("ab\0", 3)},
        {"two-byte does not fit", u"\u00E9"_s, 2, QByteArray(2, '\0')},
        {"two-byte after ASCII", u"a\u00E9"_s, 3, QByteArray("a\0\0", 3)},
        {"three-byte fits", u"a\u20AC"_s, 5, QByteArray("a\xE2\x82\xAC\0", 5)},
        {"three-byte one short", u"a\u20AC"_s, 4, QByteArray("a\0\0\0", 4)},
        {"pair fits", kEmoji, 5, QByteArray(kEmojiUtf8, 5)},
        {"pair one short", kEmoji, 4, QByteArray(4, '\0')},
        {"empty text", u""_s, 3, QByteArray(3, '\0')},
        {"terminator only", u"abc"_s, 1, QByteArray(1, '\0')},
    };
    for (const Case& c : cases) {
        // One guard byte after the buffer must stay untouched.
        std::vector<char> buffer(c.dstBytes + 1, '#');
        const std::size_t copied = CopyAnsi(buffer.data(), c.dstBytes, c.text);
        EXPECT_EQ(QByteArray(buffer.data(), qsizetype(c.dstBytes)), c.expected)
            << c.name << ": " << Hex(QByteArray(buffer.data(), qsizetype(c.dstBytes)));
        // The returned count leaves out the terminator. Measuring with strlen works because no
        // text in this table contains a NUL.
        EXPECT_EQ(copied, std::strlen(c.expected.constData())) << c.name;
        EXPECT_EQ(buffer[c.dstBytes], '#') << c.name;
    }

    char untouched = '#';
    // With no room even for the terminator, the buffer must not be touched at all.
    EXPECT_EQ(CopyAnsi(&untouched, 0, u"abc"), 0u);
    EXPECT_EQ(untouched, '#');
}

} // namespace
} // namespace zk
