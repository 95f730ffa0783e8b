#pragma once
// ITU-T G.711 sample conversions: the byte-wise expansions every audio receive
// loop calls, their buffer forms, and the reference converters (linear to
// A-law and mu-law by a search over the eight segment ends, and transcoding
// between the two laws). Pure functions without state.

#include <cstddef>
#include <cstdint>

// A-law byte to 16-bit linear.
constexpr int16_t ExpandALaw(uint8_t alaw)
{
    const int a = alaw ^ 0x55;
    const int segment = (a & 0x70) >> 4;
    int magnitude = ((a & 0x0F) << 4) + (segment == 0 ? 8 : 0x108);
    if (segment > 1)
        magnitude <<= segment - 1;
    return int16_t((a & 0x80) ? magnitude : -magnitude);
}

// Mu-law byte to 16-bit linear.
constexpr int16_t ExpandMuLaw(uint8_t ulaw)
{
    const int u = ~ulaw & 0xFF;
    const int segment = (u & 0x70) >> 4;
    const int t = (((u & 0x0F) << 3) + 0x84) << segment;
    return int16_t((u & 0x80) ? 0x84 - t : t - 0x84);
}

// `count` bytes into `count` samples, through tables the functions above
// fill.
void ExpandALaw(const uint8_t* alaw, size_t count, int16_t* pcm);
void ExpandMuLaw(const uint8_t* ulaw, size_t count, int16_t* pcm);

// 16-bit linear to A-law: the top 13 bits are coded.
uint8_t LinearToALaw(int pcm);
int ALawToLinear(uint8_t alaw);
// 16-bit linear to mu-law: the top 14 bits are coded.
uint8_t LinearToMuLaw(int pcm);
int MuLawToLinear(uint8_t ulaw);
// Transcoding between the laws through the linear value.
uint8_t ALawToMuLaw(uint8_t alaw);
uint8_t MuLawToALaw(uint8_t ulaw);
