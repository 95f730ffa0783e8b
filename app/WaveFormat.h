#pragma once
// The PCM audio format record of the program's audio settings (WAVEFORMATEX,
// 18 bytes) and the format index of the audio pages.

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct WAVEFORMATEX {
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
    uint16_t cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(offsetof(WAVEFORMATEX, nSamplesPerSec) == 4);
static_assert(offsetof(WAVEFORMATEX, cbSize) == 16);

inline constexpr uint16_t WAVE_FORMAT_PCM = 1;

// Fills `format` for a format index: index / 4 chooses the rate (0: 11025,
// 1: 22050, 2: 44100; any other leaves the caller's rate), index % 4 the
// channels and bits (mono 8, stereo 8, mono 16, stereo 16). Returns 18, the
// size of the record.
int MakeWaveFormat(int index, WAVEFORMATEX& format);

// Whether `format` is PCM the audio queue and the stream writers can take:
// 1 to 8 channels of 8 or 16 bits at 1,000 to 192,000 samples a second. The
// block alignment and bytes per second are not looked at; whoever keeps the
// format derives them (WithDerivedSizes).
bool IsUsablePcmFormat(const WAVEFORMATEX& format);
// `format` with block alignment and bytes per second derived from its
// channels, bits and rate.
WAVEFORMATEX WithDerivedSizes(WAVEFORMATEX format);
