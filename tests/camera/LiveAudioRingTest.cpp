// The live audio ring: sizes, append and refill as functions of the ring.

#include "camera/AudioSource.h"
#include "camera/LiveAudio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace {

WAVEFORMATEX Format(uint32_t rate, uint16_t channels, uint16_t bits)
{
    WAVEFORMATEX f {};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    return WithDerivedSizes(f);
}

// A ring of `size` bytes holding `waiting` bytes counted up from 1, starting
// at `read`.
LiveAudioRing RingWith(uint32_t size, uint32_t read, uint32_t waiting)
{
    LiveAudioRing ring;
    ring.bytes.assign(size, 0);
    ring.read = read;
    ring.write = read;
    for (uint32_t i = 0; i < waiting; ++i) {
        ring.bytes[ring.write] = uint8_t(1 + i % 250);
        ring.write = (ring.write + 1) % size;
    }
    return ring;
}

} // namespace

TEST(LiveAudioRing, SizesFollowTheFormat)
{
    struct Case {
        WAVEFORMATEX format;
        uint32_t half, buffer, ring;
        uint8_t silence;
    };
    const Case cases[] = {
        {Format(8000, 1, 16), 1600, 3200, 160000, 0x00},
        {Format(11025, 1, 8), 1102, 2204, 110250, 0x80},
        {Format(44100, 2, 16), 17640, 35280, 1764000, 0x00},
    };
    for (const Case& c : cases) {
        const LiveAudioSizes s = LiveAudioSizesFor(c.format);
        EXPECT_EQ(s.half, c.half);
        EXPECT_EQ(s.buffer, c.buffer);
        EXPECT_EQ(s.ring, c.ring);
        EXPECT_EQ(SilenceByteFor(c.format.wBitsPerSample), c.silence);
    }
}

TEST(LiveAudioRing, AppendTakesFreeSpaceAcrossTheEndAndDropsWhatDoesNotFit)
{
    // 100 bytes, read at 90, write at 95: 94 free, wrapping.
    LiveAudioRing ring = RingWith(100, 90, 5);
    EXPECT_EQ(ring.Free(), 94u);
    std::vector<uint8_t> block(20);
    std::iota(block.begin(), block.end(), uint8_t(100));
    ASSERT_TRUE(LiveRingAppend(ring, block));
    EXPECT_EQ(ring.write, 15u);
    EXPECT_EQ(ring.bytes[95], 100);
    EXPECT_EQ(ring.bytes[99], 104);
    EXPECT_EQ(ring.bytes[0], 105);
    EXPECT_EQ(ring.bytes[14], 119);
    EXPECT_EQ(ring.Free(), 74u);
    // One byte always stays free: 74 fit, 75 do not and change nothing.
    std::vector<uint8_t> big(75, 7);
    EXPECT_FALSE(LiveRingAppend(ring, big));
    EXPECT_EQ(ring.write, 15u);
    big.resize(74);
    EXPECT_TRUE(LiveRingAppend(ring, big));
    EXPECT_EQ(ring.Free(), 0u);
}

TEST(LiveAudioRing, RefillCases)
{
    const WAVEFORMATEX f = Format(8000, 1, 16);
    const LiveAudioSizes s = LiveAudioSizesFor(f);
    std::vector<uint8_t> half(s.half);

    // 3 s waiting: the read position jumps to the last 0.5 s first.
    {
        LiveAudioRing ring = RingWith(s.ring, 1000, 48000);
        const LiveRefill r = LiveRingRefill(ring, half, s.silence, 0);
        EXPECT_TRUE(r.skipped);
        EXPECT_EQ(r.copied, s.half);
        EXPECT_EQ(ring.Available(), 4 * s.half);
        EXPECT_EQ(r.silence, 0u);
        // The half holds the bytes that were 0.5 s before the write position.
        EXPECT_EQ(half[0], uint8_t(1 + (48000 - 5 * s.half) % 250));
    }
    // Less than 2 s waiting: no jump.
    {
        LiveAudioRing ring = RingWith(s.ring, 0, 20 * s.half - 2);
        EXPECT_FALSE(LiveRingRefill(ring, half, s.silence, 0).skipped);
    }
    // A nearly full ring that wraps: everything waiting counts, the half is
    // filled across the end, no silence runs over unplayed audio.
    {
        const uint32_t waiting = s.ring - 2;
        LiveAudioRing ring = RingWith(s.ring, s.ring - 100, waiting);
        LiveAudioRing before = ring;
        const LiveRefill r = LiveRingRefill(ring, half, s.silence, 0);
        EXPECT_TRUE(r.skipped);
        EXPECT_EQ(r.silence, 0u);
        // Nothing but the read position moved.
        EXPECT_EQ(ring.write, before.write);
        EXPECT_EQ(ring.bytes, before.bytes);
        EXPECT_EQ(ring.Available(), 4 * s.half);
    }
    // Wrapped with 0.15 s waiting: 0.1 s is played across the end, no
    // silence goes in.
    {
        LiveAudioRing ring = RingWith(s.ring, s.ring - 100, 2400);
        const LiveRefill r = LiveRingRefill(ring, half, s.silence, 0);
        EXPECT_FALSE(r.skipped);
        EXPECT_EQ(r.copied, s.half);
        EXPECT_EQ(r.silence, 0u);
        for (uint32_t i = 0; i < s.half; ++i)
            ASSERT_EQ(half[i], uint8_t(1 + i % 250)) << i;
        EXPECT_EQ(ring.Available(), 800u);
    }
}

TEST(LiveAudioRing, BurstsPlayAfterTheSilenceOfAnUnderrun)
{
    // 1-second bursts: between them the refill runs dry, plays what is left
    // and puts 0.1 s of silence in; each burst then plays whole, in order.
    const WAVEFORMATEX f = Format(8000, 1, 16);
    const LiveAudioSizes s = LiveAudioSizesFor(f);
    LiveAudioRing ring;
    ring.bytes.assign(s.ring, 0);
    std::vector<uint8_t> half(s.half);
    std::vector<uint8_t> played;
    int underruns = 0;
    for (int second = 0; second < 3; ++second) {
        // The gap before the burst.
        for (int h = 0; h < 3; ++h) {
            std::fill(half.begin(), half.end(), 0);
            underruns += LiveRingRefill(ring, half, s.silence, 0).copied < s.half;
            played.insert(played.end(), half.begin(), half.end());
        }
        std::vector<uint8_t> burst(16000, uint8_t(10 + second));
        ASSERT_TRUE(LiveRingAppend(ring, burst));
        for (int h = 0; h < 10; ++h) {
            std::fill(half.begin(), half.end(), 0);
            const LiveRefill r = LiveRingRefill(ring, half, s.silence, 0);
            underruns += r.copied < s.half;
            played.insert(played.end(), half.begin(), half.end());
        }
    }
    for (int h = 0; h < 3; ++h) {
        std::fill(half.begin(), half.end(), 0);
        LiveRingRefill(ring, half, s.silence, 0);
        played.insert(played.end(), half.begin(), half.end());
    }
    // Each second's refills take the silence in front, then 10 halves of
    // burst: the bytes of every burst come out, in order.
    std::vector<uint8_t> loud;
    for (uint8_t b : played) {
        if (b)
            loud.push_back(b);
    }
    EXPECT_EQ(loud.size(), 3u * 16000);
    for (int second = 0; second < 3; ++second)
        EXPECT_EQ(std::count(loud.begin(), loud.end(), 10 + second), 16000);
    EXPECT_TRUE(std::is_sorted(loud.begin(), loud.end()));
    EXPECT_GT(underruns, 0);
}

TEST(LiveAudioRing, EmptyRingPlaysSilenceAndRegainsALead)
{
    LiveAudioRing ring;
    ring.bytes.assign(160000, 0x80);
    std::vector<uint8_t> half(1600, 0x80);
    const LiveRefill r = LiveRingRefill(ring, half, 1600, 0x80);
    EXPECT_EQ(r.copied, 0u);
    EXPECT_EQ(r.silence, 1600u);
    EXPECT_EQ(ring.Available(), 1600u);
}
