/*
 * Converts between a small format index and a PCM record, and checks or completes records from
 * elsewhere.
 */
#include "app/WaveFormat.h"

int MakeWaveFormat(int index, WAVEFORMATEX& format)
{
    static constexpr uint32_t kRates[] = {11025, 22050, 44100};
    // Index 7 gives rate 1 (22050) and layout 3 (stereo, 16 bits), so 4 bytes a block and 88200 a
    // second.
    const int rate = index / 4;
    if (rate >= 0 && rate < 3)
        format.nSamplesPerSec = kRates[rate];
    // The remainder of a negative index is negative in C++; adding 4 brings it back to 0 to 3.
    const int layout = ((index % 4) + 4) % 4;
    format.nChannels = (layout & 1) ? 2 : 1;
    format.wBitsPerSample = (layout & 2) ? 16 : 8;
    format.nBlockAlign = uint16_t(format.nChannels * format.wBitsPerSample / 8);
    format.nAvgBytesPerSec = format.nBlockAlign * format.nSamplesPerSec;
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.cbSize = 18;
    return 18;
}

bool IsUsablePcmFormat(const WAVEFORMATEX& format)
{
    return format.wFormatTag == WAVE_FORMAT_PCM && format.nChannels >= 1 && format.nChannels <= 8
        && (format.wBitsPerSample == 8 || format.wBitsPerSample == 16)
        && format.nSamplesPerSec >= 1000 && format.nSamplesPerSec <= 192000;
}

WAVEFORMATEX WithDerivedSizes(WAVEFORMATEX format)
{
    format.nBlockAlign = uint16_t(format.nChannels * format.wBitsPerSample / 8);
    format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
    return format;
}
