/*
 * Converts between UTF-16 text and UTF-8 bytes, and fills and reads fixed-size char16_t fields.
 * Two walkers drive the conversions: ForEachUtf8 turns UTF-16 into encoded sequences and
 * ForEachCodePoint turns bytes into code points, each handing its results to a caller's sink.
 * Measuring and converting run the same walker, so a measured length also accounts for replaced
 * invalid input. WideToAnsi and AnsiToWide measure first and write all or nothing, while CopyAnsi
 * makes a single pass and keeps the part that fits.
 */
#include "platform/text/Text.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace zk {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One code point encoded as UTF-8.
struct Utf8Sequence {
    // Not terminated: only the first `size` bytes belong to the sequence.
    char bytes[4];
    int size;
};

// Expects a code point up to U+10FFFF that is not a surrogate; ForEachUtf8 replaces lone
// surrogates before calling. U+20AC takes the three-byte branch and gives E2 82 AC.
Utf8Sequence EncodeCodePoint(char32_t cp)
{
    if (cp < 0x80)
        return {{char(cp)}, 1};
    if (cp < 0x800)
        return {{char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))}, 2};
    if (cp < 0x10000)
        return {
            {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))},
            3};
    return {{char(0xF0 | (cp >> 18)), char(0x80 | ((cp >> 12) & 0x3F)),
                char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))},
        4};
}

// Calls sink(sequence) for each code point of `text`; a surrogate without its
// partner becomes U+FFFD. The sink returns false to stop.
template <typename Sink> void ForEachUtf8(QStringView text, Sink&& sink)
{
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size;) {
        const char16_t unit = text[i].unicode();
        char32_t cp = unit;
        qsizetype units = 1;
        // The bound check comes first, so a high surrogate in the last unit never reads past the
        // view. A lone surrogate consumes one unit only: D83D 0041 gives U+FFFD and then 'A'.
        if (QChar::isHighSurrogate(unit) && i + 1 < size
            && QChar::isLowSurrogate(text[i + 1].unicode())) {
            cp = QChar::surrogateToUcs4(unit, text[i + 1].unicode());
            units = 2;
        } else if (QChar::isSurrogate(unit)) {
            cp = kReplacement;
        }
        if (!sink(EncodeCodePoint(cp)))
            return;
        i += units;
    }
}

// Decodes one code point at `p` (p < end). Returns it and the bytes it took;
// an invalid sequence gives U+FFFD and the length of its maximal subpart (the
// longest start of a valid sequence), at least one byte.
struct Decoded {
    char32_t cp;
    qsizetype bytes;
};

Decoded DecodeCodePoint(const unsigned char* p, const unsigned char* end)
{
    const unsigned char lead = p[0];
    if (lead < 0x80)
        return {lead, 1};
    int trail;
    unsigned char low = 0x80, high = 0xBF; // Allowed range of the first trail byte.
    char32_t cp;
    // C0 and C1 could start only overlong forms, and F5 and up only values above U+10FFFF. They
    // fall to the last branch along with stray trail bytes, each replaced singly.
    if (lead >= 0xC2 && lead <= 0xDF) {
        trail = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trail = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0; // Overlong below U+0800.
        else if (lead == 0xED)
            high = 0x9F; // Surrogates U+D800..U+DFFF.
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trail = 3;
        cp = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90; // Overlong below U+10000.
        else if (lead == 0xF4)
            high = 0x8F; // Above U+10FFFF.
    } else {
        return {kReplacement, 1};
    }
    qsizetype used = 1;
    for (int k = 0; k < trail; ++k) {
        // The offending byte is not counted in `used`, so the caller decodes it afresh. E2 82 41
        // gives U+FFFD for two bytes and then 'A'; ED A0 80 fails at A0 and gives three U+FFFD.
        if (p + used >= end)
            return {kReplacement, used};
        const unsigned char byte = p[used];
        if (byte < low || byte > high)
            return {kReplacement, used};
        cp = (cp << 6) | (byte & 0x3F);
        ++used;
        // The narrowed range applies to the first trail byte only; later ones may be anything from
        // 80 to BF.
        low = 0x80;
        high = 0xBF;
    }
    return {cp, used};
}

// Calls sink(codePoint) for each decoded code point of the bytes.
template <typename Sink> void ForEachCodePoint(const char* data, qsizetype bytes, Sink&& sink)
{
    if (!data)
        return;
    // A negative length needs a NUL somewhere in the data; the null check above must precede
    // strlen.
    if (bytes < 0)
        bytes = qsizetype(std::strlen(data));
    auto* p = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* end = p + bytes;
    while (p < end) {
        const Decoded d = DecodeCodePoint(p, end);
        sink(d.cp);
        p += d.bytes;
    }
}

qsizetype Utf8Length(QStringView text)
{
    qsizetype length = 0;
    ForEachUtf8(text, [&](const Utf8Sequence& s) {
        length += s.size;
        return true;
    });
    return length;
}

qsizetype Utf16Length(const char* data, qsizetype bytes)
{
    qsizetype length = 0;
    ForEachCodePoint(
        data, bytes, [&](char32_t cp) { length += QChar::requiresSurrogates(cp) ? 2 : 1; });
    return length;
}

} // namespace

namespace detail {

void SetFixedText(char16_t* field, std::size_t units, QStringView text)
{
    // `units` must be at least 1 or the subtraction wraps; the template in the header asserts it.
    // With 4 units and 'a', 'b' plus a surrogate pair, n starts at 3, ends on the high half and
    // drops to 2.
    std::size_t n = std::min<std::size_t>(std::size_t(text.size()), units - 1);
    // A high surrogate at the cut would lose its low half: leave it out too.
    if (n > 0 && n < std::size_t(text.size()) && QChar::isHighSurrogate(text[n - 1].unicode()))
        --n;
    std::copy_n(text.utf16(), n, field);
    std::fill(field + n, field + units, char16_t(0));
}

QString FixedText(const char16_t* field, std::size_t units)
{
    // Without a zero unit, find returns the field's end, so the whole field becomes the text.
    const char16_t* end = std::find(field, field + units, char16_t(0));
    return Utf16Text(field, end - field);
}

} // namespace detail

QByteArray ToAnsi(QStringView text)
{
    QByteArray out;
    out.reserve(Utf8Length(text));
    ForEachUtf8(text, [&](const Utf8Sequence& s) {
        out.append(s.bytes, s.size);
        return true;
    });
    return out;
}

QString FromAnsi(const char* data, qsizetype bytes)
{
    QString out;
    out.reserve(Utf16Length(data, bytes));
    ForEachCodePoint(data, bytes, [&](char32_t cp) {
        if (QChar::requiresSurrogates(cp)) {
            out += QChar(QChar::highSurrogate(cp));
            out += QChar(QChar::lowSurrogate(cp));
        } else {
            out += QChar(char16_t(cp));
        }
    });
    return out;
}

int AnsiByteLength(QStringView text)
{
    const qsizetype length = Utf8Length(text);
    // Empty text also gives 0, so the result alone does not tell it from an oversized one.
    return length > INT_MAX ? 0 : int(length);
}

int AnsiUtf16Length(const char* data, qsizetype bytes)
{
    const qsizetype length = Utf16Length(data, bytes);
    return length > INT_MAX ? 0 : int(length);
}

int WideToAnsi(QStringView text, char* dst, int dstBytes)
{
    const int needed = AnsiByteLength(text);
    // Answered before `dst` is looked at, so a size query may pass null.
    if (dstBytes == 0)
        return needed;
    if (!dst || dstBytes < needed || needed == 0)
        return 0;
    char* out = dst;
    // No bound check is needed here: `needed` came from the same walk and was compared with
    // dstBytes.
    ForEachUtf8(text, [&](const Utf8Sequence& s) {
        out = std::copy_n(s.bytes, s.size, out);
        return true;
    });
    return needed;
}

int AnsiToWide(const char* data, qsizetype bytes, char16_t* dst, int dstUnits)
{
    const int needed = AnsiUtf16Length(data, bytes);
    if (dstUnits == 0)
        return needed;
    // Nothing has been written yet, so a failed call leaves the buffer as it was.
    if (!dst || dstUnits < needed || needed == 0)
        return 0;
    char16_t* out = dst;
    ForEachCodePoint(data, bytes, [&](char32_t cp) {
        if (QChar::requiresSurrogates(cp)) {
            *out++ = QChar::highSurrogate(cp);
            *out++ = QChar::lowSurrogate(cp);
        } else {
            *out++ = char16_t(cp);
        }
    });
    return needed;
}

std::size_t CopyAnsi(char* dst, std::size_t dstBytes, QStringView text)
{
    if (!dst || dstBytes == 0)
        return 0;
    const std::size_t room = dstBytes - 1;
    std::size_t used = 0;
    ForEachUtf8(text, [&](const Utf8Sequence& s) {
        // `used` never exceeds `room`, so the subtraction cannot wrap. Stopping instead of
        // skipping keeps the result a prefix: with 4 bytes, a text of 1-, 2- and 3-byte sequences
        // keeps the first two and returns 3.
        if (std::size_t(s.size) > room - used)
            return false;
        std::memcpy(dst + used, s.bytes, std::size_t(s.size));
        used += std::size_t(s.size);
        return true;
    });
    // At least one byte remains, since `used` is at most dstBytes - 1; this fill therefore also
    // writes the terminator.
    std::memset(dst + used, 0, dstBytes - used);
    return used;
}

} // namespace zk
