// Base64 encoding and decoding of texts and bytes, against the published
// vectors and against coreutils base64.
#include "app/Base64.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryFile>

#include <random>

namespace {

// What coreutils base64 prints for the bytes, without its line breaks.
QByteArray CoreutilsBase64(const QByteArray& bytes)
{
    QProcess process;
    process.start(QStringLiteral("base64"), {QStringLiteral("-w0")});
    // The text returned on failure holds characters outside the Base64 alphabet, so it cannot
    // equal an encoder's correct output and the comparison fails instead of passing unnoticed.
    if (!process.waitForStarted(5000))
        return "<base64 did not start>";
    process.write(bytes);
    // base64 reads to the end of its input before it finishes the last group; without the closed
    // channel it would keep waiting and the wait below would run out.
    process.closeWriteChannel();
    process.waitForFinished(10000);
    return process.readAllStandardOutput();
}

TEST(Base64, EncodesTheVectors)
{
    // The inputs cover all three remainders of the length divided by three, which decide the
    // padding. For example "ab" is 61 62, or the bits 011000 010110 0010; filled up with two zero
    // bits these are 24, 22 and 8, so "YWI" and one "=".
    struct Case {
        QString text;
        QString expected;
    } cases[] = {
        {QString(), QString()},
        {QStringLiteral("a"), QStringLiteral("YQ==")},
        {QStringLiteral("ab"), QStringLiteral("YWI=")},
        {QStringLiteral("abc"), QStringLiteral("YWJj")},
        // RFC 4648 section 10.
        {QStringLiteral("f"), QStringLiteral("Zg==")},
        {QStringLiteral("fo"), QStringLiteral("Zm8=")},
        {QStringLiteral("foo"), QStringLiteral("Zm9v")},
        {QStringLiteral("foob"), QStringLiteral("Zm9vYg==")},
        {QStringLiteral("fooba"), QStringLiteral("Zm9vYmE=")},
        {QStringLiteral("foobar"), QStringLiteral("Zm9vYmFy")},
        {QStringLiteral("user:pass"), QStringLiteral("dXNlcjpwYXNz")},
        // Text goes through UTF-8.
        {QStringLiteral("é"), QStringLiteral("w6k=")},
        {QString::fromUtf8("\xe2\x82\xac"), QStringLiteral("4oKs")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Base64Encode(c.text), c.expected) << c.text.toStdString();
}

TEST(Base64, EncoderMatchesCoreutilsOnUtf8Bytes)
{
    // A fixed seed makes a failing round repeatable. Lengths up to 300 bytes give up to 400
    // characters, far past the column where base64 would break its lines without -w0.
    std::mt19937 random(1109);
    std::uniform_int_distribution<int> length(0, 300);
    std::uniform_int_distribution<int> byte(0, 255);
    QByteArray all;
    for (int round = 0; round < 8; ++round) {
        QByteArray bytes;
        for (int i = length(random); i > 0; --i)
            bytes.append(char(byte(random)));
        EXPECT_EQ(Base64EncodeBytes(bytes), CoreutilsBase64(bytes)) << bytes.size();
    }
    // The text mixes UTF-8 sequences of one to four bytes: "P", "ä", "✓" and the emoji. Base64 is
    // pure ASCII, so toLatin1 loses nothing.
    const QString text = QString::fromUtf8("pässwörd ✓ 😀 Grüße");
    EXPECT_EQ(Base64Encode(text).toLatin1(), CoreutilsBase64(text.toUtf8()));
}

TEST(Base64, DecodeTable)
{
    // Base64Decode works in place: 1 means the text was replaced by its decoded form, 0 means the
    // input was refused and left as it was, which is why the refused rows expect their own input.
    // In "QQ" each Q is 16, so 010000 010000 gives the byte 01000001, "A", and four spare bits are
    // dropped. A lone last character carries six bits, too few for a byte, so it adds nothing yet
    // still counts as success.
    struct Case {
        const char* what;
        QString input;
        int result;
        QString expected;
    } cases[] = {
        {"empty", QString(), 1, QString()},
        {"one character", QStringLiteral("Q"), 1, QString()},
        {"full group", QStringLiteral("YWJj"), 1, QStringLiteral("abc")},
        {"one = gives two bytes", QStringLiteral("YWI="), 1, QStringLiteral("ab")},
        {"two = give one byte", QStringLiteral("YQ=="), 1, QStringLiteral("a")},
        {"RFC 4648", QStringLiteral("Zm9vYmFy"), 1, QStringLiteral("foobar")},
        {"missing padding counts as =", QStringLiteral("QQ"), 1, QStringLiteral("A")},
        {"missing fourth", QStringLiteral("YWI"), 1, QStringLiteral("ab")},
        {"lone last character ignored", QStringLiteral("YWJjZ"), 1, QStringLiteral("abc")},
        {"short last group", QStringLiteral("YWJjZg"), 1, QStringLiteral("abcf")},
        {"outside the alphabet", QStringLiteral("YW*j"), 0, QStringLiteral("YW*j")},
        {"= where a value is needed", QStringLiteral("=WJj"), 0, QStringLiteral("=WJj")},
        {"character above 255", QStringLiteral("YW\u0141j"), 0, QStringLiteral("YW\u0141j")},
        {"line break", QStringLiteral("YWJj\nYWJj"), 0, QStringLiteral("YWJj\nYWJj")},
        // "AABh" is 00 00 61: the leading zero drops the whole group, "a" too.
        {"zero byte drops the rest of its group", QStringLiteral("AABhYWJj"), 1,
            QStringLiteral("abc")},
        // "YQBi" is 61 00 62: "a" kept, the zero and "b" dropped.
        {"zero byte in the middle", QStringLiteral("YQBiYw=="), 1, QStringLiteral("ac")},
        {"UTF-8", QStringLiteral("w6k="), 1, QStringLiteral("é")},
        {"old Latin-1 value", QStringLiteral("6Q=="), 1, QStringLiteral("é")},
        // "aé" + invalid 0xFF + "b": each invalid byte on its own as Latin-1.
        {"mixed", QStringLiteral("YcOp/2I="), 1, QStringLiteral("aé\u00ffb")},
    };
    for (const Case& c : cases) {
        // The decoder overwrites its argument, so it gets a copy.
        QString text = c.input;
        EXPECT_EQ(Base64Decode(text), c.result) << c.what;
        EXPECT_EQ(text, c.expected) << c.what;
    }
}

TEST(Base64, ByteDecoderKeepsNonUtf8Bytes)
{
    // These characters decode to FF EE DD CC, which is not valid UTF-8. The byte decoder must
    // return them unchanged, with no conversion to text on the way.
    QByteArray bytes("/+7dzA==");
    EXPECT_EQ(Base64DecodeBytes(bytes), 1);
    EXPECT_EQ(bytes, QByteArray("\xff\xee\xdd\xcc"));

    // "-" belongs to the URL-safe alphabet, not to this one, so the input is refused and kept.
    QByteArray bad("ab-c");
    EXPECT_EQ(Base64DecodeBytes(bad), 0);
    EXPECT_EQ(bad, QByteArray("ab-c"));
}

TEST(Base64, Utf8OrLatin1ReadsEachInvalidByteAlone)
{
    // A sequence that is not strict UTF-8 falls back byte by byte to the character with the same
    // number. C0 AF would be "/" in two bytes, ED A0 80 would be the surrogate U+D800, F4 90 80 80
    // would be U+110000, and E2 82 lacks its third byte.
    struct Case {
        const char* what;
        QByteArray bytes;
        QString expected;
    } cases[] = {
        {"ascii", "abc", QStringLiteral("abc")},
        {"two-byte", "\xc3\xa9", QStringLiteral("é")},
        {"four-byte", "\xf0\x9f\x98\x80", QString::fromUtf8("😀")},
        {"lone lead byte", "\xc3", QStringLiteral("\u00c3")},
        {"overlong", "\xc0\xaf", QStringLiteral("\u00c0\u00af")},
        {"surrogate", "\xed\xa0\x80", QStringLiteral("\u00ed\u00a0\u0080")},
        {"above U+10FFFF", "\xf4\x90\x80\x80", QStringLiteral("\u00f4\u0090\u0080\u0080")},
        {"cut at the end", "a\xe2\x82", QStringLiteral("a\u00e2\u0082")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf8OrLatin1ToString(c.bytes), c.expected) << c.what;
}

TEST(Base64, RandomUnicodeRoundTrips)
{
    std::mt19937 random(4120);
    std::uniform_int_distribution<int> length(0, 40);
    // The range starts at 1 because the decoder drops a zero byte and the rest of its group, so a
    // text with U+0000 would not come back whole.
    std::uniform_int_distribution<char32_t> bmp(1, 0xFFFF);
    std::uniform_int_distribution<char32_t> astral(0x10000, 0x10FFFF);
    for (int round = 0; round < 500; ++round) {
        std::u32string points;
        for (int i = length(random); i > 0; --i) {
            char32_t cp = random() % 4 == 0 ? astral(random) : bmp(random);
            // Surrogates are not characters on their own and have no valid UTF-8 form, so they
            // could not survive the round trip.
            if (cp >= 0xD800 && cp <= 0xDFFF)
                cp = u'x';
            points.push_back(cp);
        }
        // QString stores a point above U+FFFF as two units; the encoder has to join them into one
        // four-byte sequence for the text to come back equal.
        const QString text = QString::fromUcs4(points.data(), qsizetype(points.size()));
        QString coded = Base64Encode(text);
        ASSERT_EQ(Base64Decode(coded), 1);
        ASSERT_EQ(coded, text);
    }
}

} // namespace
