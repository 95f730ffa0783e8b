#include "sources/VendorStreamFraming.h"

#include <algorithm>
#include <cstring>

int FindStartCode(const uint8_t* p, int held, int from, bool (*accept)(uint8_t next))
{
    for (int i = std::max(from, 0); i + 3 < held; ++i) {
        if (p[i + 2] > 1) {
            i += 2;
            continue;
        }
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && accept(p[i + 3]))
            return i;
    }
    return -1;
}

int FindVideoObjectStart(const uint8_t* p, int held, bool layerBehind)
{
    for (int at = FindStartCode(p, held, 0, [](uint8_t b) { return b == 0x00; }); at >= 0;
         at = FindStartCode(p, held, at + 1, [](uint8_t b) { return b == 0x00; })) {
        if (!layerBehind)
            return at;
        if (at + 7 < held && p[at + 7] == 0x20)
            return at;
        if (at + 7 >= held)
            return -1;
    }
    return -1;
}

int Mpeg4FrameEnd(const uint8_t* p, int held, bool zeroEnds)
{
    const int picture = FindStartCode(p, held, 0, [](uint8_t b) { return b == 0xB6; });
    if (picture < 0)
        return -1;
    if (zeroEnds)
        return FindStartCode(p, held, picture + 4,
            [](uint8_t b) { return b == 0xB0 || b == 0xB6 || b == 0x00; });
    return FindStartCode(p, held, picture + 4, [](uint8_t b) { return b == 0xB0 || b == 0xB6; });
}

int H264UnitEnd(const uint8_t* p, int held)
{
    return FindStartCode(p, held, 4, [](uint8_t b) {
        const int type = b & 0x1F;
        return type >= 1 && type <= 23;
    });
}

int CapHeld(uint8_t* p, int held)
{
    if (held < kCapThreshold)
        return held;
    std::memmove(p, p + (held - kCapKeep), size_t(kCapKeep));
    return kCapKeep;
}

int StripF5Records(uint8_t* p, int held, bool* waiting, int* moved)
{
    if (waiting)
        *waiting = false;
    int movedBytes = 0;
    // One pass: the bytes behind a removed record move once, however many
    // records follow.
    int write = 0;
    int read = 0;
    const int scanEnd = held - 40;
    while (read < scanEnd) {
        const uint8_t* at = static_cast<const uint8_t*>(
            std::memchr(p + read, 0xF5, size_t(std::min(held, scanEnd + 3) - read)));
        int record = -1;
        for (; at; at = static_cast<const uint8_t*>(std::memchr(at + 1, 0xF5,
                   size_t(std::min(held, scanEnd + 3) - (at + 1 - p))))) {
            const int i = int(at - p) - 3;
            if (i >= read && i < scanEnd && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
                record = i;
                break;
            }
            if (at + 1 >= p + std::min(held, scanEnd + 3))
                break;
        }
        if (record < 0)
            break;
        const int length = std::max<int>(ReadLe16(p + record + 4), 6);
        if (record + length > held) {
            if (waiting)
                *waiting = true;
            break;
        }
        if (write != read) {
            std::memmove(p + write, p + read, size_t(record - read));
            movedBytes += record - read;
        }
        write += record - read;
        read = record + length;
    }
    if (write != read) {
        std::memmove(p + write, p + read, size_t(held - read));
        movedBytes += held - read;
    }
    if (moved)
        *moved = movedBytes;
    return held - (read - write);
}

int RemoveZeroRunTails(uint8_t* p, int& held, int& frameEnd)
{
    int removed = 0;
    for (int i = 4; i < frameEnd - 4; ++i) {
        if (p[i] != 0)
            continue;
        int k = 0;
        while (i + k < frameEnd - 4 && p[i + k] == 0)
            ++k;
        if (k < 4) {
            i += k - 1;
            continue;
        }
        // Only bytes of the frame are taken.
        const int take = std::min(k, frameEnd - (i + k));
        std::memmove(p + i + k, p + i + k + take, size_t(held - (i + k + take)));
        held -= take;
        frameEnd -= take;
        removed += take;
    }
    return removed;
}
