/*
 * Turns each group of four characters into one 24-bit number and writes its bytes from the top
 * down. A character's place in the alphabet string is also its 6-bit value, and "=" at place 64
 * marks padding.
 */
#include "sources/Base64DecodeNarrow.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
constexpr int kPad = 64;

} // namespace

int Base64AlphabetIndex(QChar c)
{
    const char16_t u = c.unicode();
    // The bound of 65 leaves out the string's closing zero, so U+0000 gives -1.
    for (int i = 0; i < 65; ++i) {
        if (u == char16_t(kAlphabet[i]))
            return i;
    }
    return -1;
}

int Base64DecodeNarrow(QStringView text, uint8_t* out, int& capacity)
{
    const qsizetype length = text.size();
    if (length % 4 != 0 || capacity < length / 4 * 3 + 1)
        return 0;
    int written = 0;
    for (qsizetype group = 0; group < length; group += 4) {
        int v[4];
        for (int k = 0; k < 4; ++k) {
            v[k] = Base64AlphabetIndex(text[group + k]);
            if (v[k] < 0)
                return 0;
        }
        const bool last = group + 4 == length;
        // Padding only as the last one or two characters of the text.
        if (v[0] == kPad || v[1] == kPad || (v[2] == kPad && v[3] != kPad)
            || (!last && (v[2] == kPad || v[3] == kPad)))
            return 0;
        // "TWE=" gives 19, 22, 4 and the pad: 0x4D and 0x61 are written, and the third byte is
        // left out.
        const uint32_t bits = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12
            | uint32_t(v[2] == kPad ? 0 : v[2]) << 6 | uint32_t(v[3] == kPad ? 0 : v[3]);
        out[written++] = uint8_t(bits >> 16);
        if (v[2] != kPad)
            out[written++] = uint8_t(bits >> 8);
        if (v[3] != kPad)
            out[written++] = uint8_t(bits);
    }
    capacity = written;
    return 1;
}
