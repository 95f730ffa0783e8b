#include "platform/media/PackedScale.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstring>
#include <vector>

namespace zk {

namespace {

// Room after each scratch row and after the last: more than the 60 bytes
// the converters were seen to write past a row.
constexpr size_t kRowRoomBytes = 64;

} // namespace

bool PackedWidthWritesInPlace(int width)
{
    return width % 16 == 0;
}

int ScaleToPacked32(SwsContext* context, const uint8_t* const source[], const int sourceStride[],
    int sourceHeight, uint8_t* pixels, int width, int height, bool bottomUp)
{
    if (!context || !pixels || width <= 0 || height <= 0)
        return 0;
    const size_t rowBytes = size_t(width) * 4;
    if (PackedWidthWritesInPlace(width)) {
        uint8_t* planes[4] = {bottomUp ? pixels + size_t(height - 1) * rowBytes : pixels, nullptr, nullptr, nullptr};
        const int strides[4] = {bottomUp ? -int(rowBytes) : int(rowBytes), 0, 0, 0};
        return sws_scale(context, source, sourceStride, 0, sourceHeight, planes, strides);
    }
    // Rows of a multiple of 64 bytes with room behind each, top-down.
    const size_t scratchStride = (rowBytes + kRowRoomBytes + 63) / 64 * 64;
    thread_local std::vector<uint8_t> scratch;
    const size_t needed = scratchStride * size_t(height) + kRowRoomBytes;
    if (scratch.size() < needed)
        scratch.resize(needed);
    uint8_t* planes[4] = {scratch.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {int(scratchStride), 0, 0, 0};
    const int rows = sws_scale(context, source, sourceStride, 0, sourceHeight, planes, strides);
    for (int y = 0; y < rows && y < height; ++y) {
        uint8_t* to = pixels + size_t(bottomUp ? height - 1 - y : y) * rowBytes;
        std::memcpy(to, scratch.data() + size_t(y) * scratchStride, rowBytes);
    }
    return rows;
}

} // namespace zk
