#pragma once
// Scaling and colour conversion into packed 32-bit pixels (BGRA, BGR0)
// that writes nothing outside the caller's rows.
//
// libswscale's converters from planar YUV to packed RGB write up to 60
// bytes past the end of each row when the width is not a multiple of 16
// pixels (measured for every width from 1 to 4096): past the last row of an
// exactly sized buffer that is a heap overflow, and with bottom-up rows it
// overwrites the start of the row above. Such widths go through a scratch
// picture whose rows have room, and are copied; widths that are multiples
// of 16 are written in place.
//
// Threading: any thread; the scratch picture is the calling thread's own.

#include <cstdint>

struct SwsContext;

namespace zk {

// Runs `context` over the whole source (`sourceHeight` rows) into `width` x
// `height` pixels of 4 bytes at `pixels`, rows of width * 4 bytes, the top
// row first or (bottomUp) last in memory. Returns the rows written, as
// sws_scale does.
int ScaleToPacked32(SwsContext* context, const uint8_t* const source[], const int sourceStride[],
    int sourceHeight, uint8_t* pixels, int width, int height, bool bottomUp);

// Whether a packed 32-bit picture of this width may be written in place.
bool PackedWidthWritesInPlace(int width);

} // namespace zk
