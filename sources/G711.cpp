/*
 * Converts audio samples between linear PCM and the two G.711 byte codes. Expansion of buffers
 * uses 256-entry tables; compression finds the segment of the magnitude, keeps four bits below its
 * leading part and inverts bits with a mask that also carries the sign. Conversion between the two
 * codes goes through linear PCM.
 */
#include "sources/G711.h"

#include <array>

namespace {

constexpr int kSignBit = 0x80;
constexpr int kQuantMask = 0x0F;
constexpr int kSegmentMask = 0x70;
constexpr int kSegmentShift = 4;
constexpr int kMuLawBias = 0x84;
// Largest magnitude mu-law codes (14-bit scale, before the bias).
constexpr int kMuLawClip = 8159;

// Upper ends of the eight segments, in 13-bit (A-law) and 14-bit (mu-law,
// biased) magnitudes.
constexpr int kALawSegmentEnds[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
constexpr int kMuLawSegmentEnds[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};

// The first segment whose end is at least `value`; 8 above the last.
int Segment(int value, const int (&ends)[8])
{
    for (int i = 0; i < 8; ++i) {
        if (value <= ends[i])
            return i;
    }
    return 8;
}

// The 256 values of a byte conversion.
constexpr std::array<int16_t, 256> TableOf(int16_t (*expand)(uint8_t))
{
    std::array<int16_t, 256> table {};
    for (int i = 0; i < 256; ++i)
        table[size_t(i)] = expand(uint8_t(i));
    return table;
}

} // namespace

void ExpandALaw(const uint8_t* alaw, size_t count, int16_t* pcm)
{
    // Built at compile time; TableOf's parameter type picks the single-byte overload of
    // ExpandALaw.
    static constexpr std::array<int16_t, 256> kTable = TableOf(ExpandALaw);
    for (size_t i = 0; i < count; ++i)
        pcm[i] = kTable[alaw[i]];
}

void ExpandMuLaw(const uint8_t* ulaw, size_t count, int16_t* pcm)
{
    static constexpr std::array<int16_t, 256> kTable = TableOf(ExpandMuLaw);
    for (size_t i = 0; i < count; ++i)
        pcm[i] = kTable[ulaw[i]];
}

// Example: 1000 >> 3 is 125, in segment 2; 125 >> 2 leaves 15 in the low four bits, and 0x2F ^
// 0xD5 gives 0xFA.
uint8_t LinearToALaw(int pcm)
{
    int value = pcm >> 3;
    int mask = 0xD5; // positive: sign bit set
    if (value < 0) {
        mask = 0x55;
        // Maps -1 to 0 and -4096 to 4095, so the lowest 16-bit sample still fits the last segment.
        value = -value - 1;
    }
    const int segment = Segment(value, kALawSegmentEnds);
    if (segment >= 8)
        return uint8_t(0x7F ^ mask);
    const int quant = (segment < 2 ? value >> 1 : value >> segment) & kQuantMask;
    return uint8_t(((segment << kSegmentShift) | quant) ^ mask);
}

int ALawToLinear(uint8_t alaw)
{
    return ExpandALaw(alaw);
}

uint8_t LinearToMuLaw(int pcm)
{
    int value = pcm >> 2;
    int mask = 0xFF;
    if (value < 0) {
        value = -value;
        mask = 0x7F;
    }
    if (value > kMuLawClip)
        value = kMuLawClip;
    // The bias is 33 on this scale. For 1000, 250 + 33 = 283 lies in segment 3, and 0x31 ^ 0xFF
    // gives 0xCE. A clipped value becomes 8192, one above the last end, and takes the largest code
    // below.
    value += kMuLawBias >> 2;
    const int segment = Segment(value, kMuLawSegmentEnds);
    if (segment >= 8)
        return uint8_t(0x7F ^ mask);
    return uint8_t(((segment << kSegmentShift) | ((value >> (segment + 1)) & kQuantMask)) ^ mask);
}

int MuLawToLinear(uint8_t ulaw)
{
    return ExpandMuLaw(ulaw);
}

uint8_t ALawToMuLaw(uint8_t alaw)
{
    return LinearToMuLaw(ALawToLinear(alaw));
}

uint8_t MuLawToALaw(uint8_t ulaw)
{
    return LinearToALaw(MuLawToLinear(ulaw));
}
