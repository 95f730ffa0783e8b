// MakeWaveFormat over every format index of the audio pages.
#include "app/WaveFormat.h"

#include <gtest/gtest.h>

namespace {

// Indexes 0 to 11 follow a pattern: each group of four doubles the rate from 11025, the upper two
// of a group have 16 bits, and odd ones are stereo. Index 6 is thus 22050 Hz, mono, 16 bits.
TEST(WaveFormat, EveryIndexGivesItsPcmFormat)
{
    struct Case {
        int index;
        uint32_t rate;
        uint16_t channels, bits, align;
    };
    const Case cases[] = {
        {0, 11025, 1, 8, 1},
        {1, 11025, 2, 8, 2},
        {2, 11025, 1, 16, 2},
        {3, 11025, 2, 16, 4},
        {4, 22050, 1, 8, 1},
        {5, 22050, 2, 8, 2},
        {6, 22050, 1, 16, 2},
        {7, 22050, 2, 16, 4},
        {8, 44100, 1, 8, 1},
        {9, 44100, 2, 8, 2},
        {10, 44100, 1, 16, 2},
        {11, 44100, 2, 16, 4},
        // No rate of its own: the caller's rate stays.
        {12, 8000, 1, 8, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        WAVEFORMATEX format {};
        // Preset to a rate that no index from 0 to 11 yields, so index 12 can show that it is
        // kept.
        format.nSamplesPerSec = 8000;
        EXPECT_EQ(MakeWaveFormat(c.index, format), 18);
        EXPECT_EQ(format.wFormatTag, WAVE_FORMAT_PCM);
        EXPECT_EQ(format.nSamplesPerSec, c.rate);
        EXPECT_EQ(format.nChannels, c.channels);
        EXPECT_EQ(format.wBitsPerSample, c.bits);
        EXPECT_EQ(format.nBlockAlign, c.align);
        EXPECT_EQ(format.nAvgBytesPerSec, c.align * c.rate);
        EXPECT_EQ(format.cbSize, 18);
    }
}

} // namespace

TEST(WaveFormat, UsablePcmFormatsAndDerivedSizes)
{
    // Block align and byte rate stay zero here, so the usable cases also show that the check does
    // not depend on them.
    const auto pcm = [](uint16_t channels, uint32_t rate, uint16_t bits) {
        WAVEFORMATEX f {};
        f.wFormatTag = WAVE_FORMAT_PCM;
        f.nChannels = channels;
        f.nSamplesPerSec = rate;
        f.wBitsPerSample = bits;
        return f;
    };
    // The cases sit on the limits: 8 channels pass and 9 fail, 1000 to 192000 Hz pass and one
    // beyond either end fails, and 12 or 24 bits are refused.
    const struct {
        WAVEFORMATEX format;
        bool usable;
    } cases[] = {
        {pcm(1, 8000, 16), true},
        {pcm(8, 192000, 8), true},
        {pcm(2, 1000, 16), true},
        {pcm(0, 8000, 16), false},
        {pcm(9, 8000, 16), false},
        {pcm(1, 999, 16), false},
        {pcm(1, 192001, 16), false},
        {pcm(1, 8000, 12), false},
        {pcm(1, 8000, 24), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsUsablePcmFormat(c.format), c.usable)
            << c.format.nChannels << " " << c.format.nSamplesPerSec << " "
            << c.format.wBitsPerSample;
    // Everything but the tag is usable, so the tag alone causes the refusal.
    WAVEFORMATEX adpcm = pcm(1, 8000, 16);
    adpcm.wFormatTag = 2;
    EXPECT_FALSE(IsUsablePcmFormat(adpcm));

    // Wrong sizes must be replaced, not kept: 2 channels of 2 bytes make 4 per block, and 4 *
    // 44100 is 176400 bytes per second.
    WAVEFORMATEX lying = pcm(2, 44100, 16);
    lying.nAvgBytesPerSec = 3;
    lying.nBlockAlign = 1;
    const WAVEFORMATEX derived = WithDerivedSizes(lying);
    EXPECT_EQ(derived.nBlockAlign, 4);
    EXPECT_EQ(derived.nAvgBytesPerSec, 176400u);
}
