/*
 * Splits an AAC payload into its access units from the header section in front of them, and checks
 * audio formats against fixed limits.
 */
#include "sources/RtpAudio.h"

namespace {

constexpr int kAuHeaderBits = 16; // sizeLength 13 + indexLength 3
constexpr int kMinRate = 8000;
constexpr int kMaxRate = 192000;

} // namespace

std::vector<AacAccessUnit> AacAccessUnits(const uint8_t* payload, int length)
{
    std::vector<AacAccessUnit> units;
    if (length < 2)
        return units;
    const int headerBits = (payload[0] << 8) | payload[1];
    const int headerBytes = (headerBits + 7) / 8;
    if (headerBits == 0 || headerBits % kAuHeaderBits != 0 || 2 + headerBytes > length)
        return units;
    // Unit data follows all headers: 32 header bits mean two units, starting at byte 6.
    int at = 2 + headerBytes;
    for (int h = 0; h < headerBits / kAuHeaderBits; ++h) {
        const uint8_t* header = payload + 2 + 2 * h;
        // The low three bits are the index: 0x0A 0x40 gives 320 | 8 = 328 bytes.
        const int size = (header[0] << 5) | (header[1] >> 3);
        if (size == 0 || at + size > length)
            return {};
        units.push_back({at, size});
        at += size;
    }
    return units;
}

bool UsableCameraAudio(int rate, int channels)
{
    return rate >= kMinRate && rate <= kMaxRate && (channels == 1 || channels == 2);
}
