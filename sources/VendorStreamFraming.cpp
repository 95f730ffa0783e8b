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

int StripF5Records(uint8_t* p, int held, bool* waiting)
{
    if (waiting)
        *waiting = false;
    for (int i = 0; i < held - 40;) {
        if (!(p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == 0xF5)) {
            ++i;
            continue;
        }
        const int length = std::max<int>(ReadLe16(p + i + 4), 6);
        if (i + length > held) {
            if (waiting)
                *waiting = true;
            break;
        }
        std::memmove(p + i, p + i + length, size_t(held - i - length));
        held -= length;
    }
    return held;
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
