/*
 * Converts between bytes or text and Base64. Both decoders share DecodeUnits, which differs only
 * in how a character is read, and build their result in a separate buffer that replaces the
 * caller's text only on success. The text forms add a conversion step around the byte forms, and
 * Utf8OrLatin1ToString turns decoded bytes into text without ever rejecting any.
 */
#include "app/Base64.h"

#include "platform/text/Text.h"

#include <array>
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 6-bit value of each byte, or -1 for a byte outside the alphabet.
constexpr std::array<int8_t, 256> MakeDecodeTable()
{
    std::array<int8_t, 256> table {};
    for (auto& v : table)
        v = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return table;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

// Decodes `length` units read through `at` (each 0..0xFFFF; above 255 is
// outside the alphabet). Returns false on a character outside the alphabet.
template <typename At> bool DecodeUnits(qsizetype length, At at, QByteArray& out)
{
    out.clear();
    if (length < 2)
        return true;
    out.reserve(length / 4 * 3 + 3);
    // The bound length - 1 skips a lone last character: 5 characters give one group, 6 give two.
    for (qsizetype start = 0; start < length - 1; start += 4) {
        // A character missing at the end of the text counts as "=".
        auto unit = [&](qsizetype i) -> unsigned {
            return start + i < length ? at(start + i) : unsigned('=');
        };
        // A group yielding n bytes needs n + 1 characters, and only those are looked up. After a
        // third "=" the fourth character is therefore not checked.
        const int bytes = unit(2) == '=' ? 1 : unit(3) == '=' ? 2 : 3;
        uint32_t bits = 0;
        for (int i = 0; i <= bytes; ++i) {
            const unsigned c = unit(i);
            const int v = c < 256 ? kDecode[c] : -1;
            if (v < 0)
                return false;
            // The four values fill 24 bits from the top: "TWFu" has 19, 22, 5 and 46, giving
            // 0x4D616E, the bytes of "Man".
            bits |= uint32_t(v) << (18 - 6 * i);
        }
        for (int i = 0; i < bytes; ++i) {
            const char byte = static_cast<char>((bits >> (16 - 8 * i)) & 0xFF);
            if (byte == 0)
                break;
            out.append(byte);
        }
    }
    return true;
}

} // namespace

QByteArray Base64EncodeBytes(QByteArrayView bytes)
{
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const qsizetype n = bytes.size();
    QByteArray out;
    // Every started group of three bytes takes four characters, so 4, 5 and 6 bytes all give 8.
    // The writes below fill exactly this size.
    out.resize((n + 2) / 3 * 4);
    char* o = out.data();
    qsizetype i = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned b0 = in[i], b1 = in[i + 1], b2 = in[i + 2];
        *o++ = kAlphabet[b0 >> 2];
        *o++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        *o++ = kAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
        *o++ = kAlphabet[b2 & 63];
    }
    // Missing low bits are zero: the single byte 0x41 gives 16 and 16, hence "QQ==".
    if (n - i == 1) {
        const unsigned b0 = in[i];
        *o++ = kAlphabet[b0 >> 2];
        *o++ = kAlphabet[(b0 & 3) << 4];
        *o++ = '=';
        *o++ = '=';
    } else if (n - i == 2) {
        const unsigned b0 = in[i], b1 = in[i + 1];
        *o++ = kAlphabet[b0 >> 2];
        *o++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        *o++ = kAlphabet[(b1 & 15) << 2];
        *o++ = '=';
    }
    return out;
}

QString Base64Encode(QStringView text)
{
    return QString::fromLatin1(Base64EncodeBytes(zk::ToAnsi(text)));
}

int Base64DecodeBytes(QByteArray& text)
{
    QByteArray out;
    const char* data = text.constData();
    if (!DecodeUnits(
            text.size(),
            [data](qsizetype i) { return unsigned(static_cast<unsigned char>(data[i])); }, out))
        return 0;
    // Replaced only now, since `data` points into the old text during decoding and a failure must
    // leave it unchanged.
    text = std::move(out);
    return 1;
}

int Base64Decode(QString& text)
{
    QByteArray out;
    const char16_t* data = reinterpret_cast<const char16_t*>(text.utf16());
    if (!DecodeUnits(
            text.size(), [data](qsizetype i) { return unsigned(data[i]); }, out))
        return 0;
    text = Utf8OrLatin1ToString(out);
    return 1;
}

QString Utf8OrLatin1ToString(QByteArrayView bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const qsizetype n = bytes.size();
    QString out;
    out.reserve(n);
    qsizetype i = 0;
    while (i < n) {
        const unsigned b0 = p[i];
        // Length, smallest code point and range of the second byte of a valid
        // sequence starting with b0 (Unicode table 3-7).
        int len = 0;
        // The narrower second-byte ranges shut out overlong forms (after E0 and F0), surrogates
        // (after ED) and values above U+10FFFF (after F4). Lead bytes that match no branch keep
        // length 0 and are invalid.
        unsigned lo = 0x80, hi = 0xBF;
        if (b0 < 0x80)
            len = 1;
        else if (b0 >= 0xC2 && b0 <= 0xDF)
            len = 2;
        else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            if (b0 == 0xE0)
                lo = 0xA0;
            else if (b0 == 0xED)
                hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0)
                lo = 0x90;
            else if (b0 == 0xF4)
                hi = 0x8F;
        }
        bool valid = len > 0 && i + len <= n;
        for (int k = 1; valid && k < len; ++k) {
            const unsigned b = p[i + k];
            valid = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        }
        if (!valid) {
            // Only this one byte is consumed, so a valid sequence starting at the next byte is
            // still recognised. A lone E9 at the end becomes U+00E9.
            out.append(QChar(char16_t(b0)));
            ++i;
            continue;
        }
        char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        for (int k = 1; k < len; ++k)
            cp = (cp << 6) | (p[i + k] & 0x3F);
        if (cp >= 0x10000) {
            // QString holds UTF-16, so these code points need a surrogate pair: U+1F600 leaves
            // 0xF600, which gives D83D and DE00.
            const char32_t v = cp - 0x10000;
            out.append(QChar(char16_t(0xD800 + (v >> 10))));
            out.append(QChar(char16_t(0xDC00 + (v & 0x3FF))));
        } else {
            out.append(QChar(char16_t(cp)));
        }
        i += len;
    }
    return out;
}
