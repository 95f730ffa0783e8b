#pragma once
// Pixel conversions of the frame ring. Every routine works on caller memory
// (no allocation) and writes 32-bit BGRX pixels: byte 0 blue, 1 green, 2 red.
//
// YUV pictures use ITU-R BT.601 studio range in 6-bit fixed point, computed in
// 32-bit integers with an arithmetic shift and clamped to 0..255:
//   B = (74(Y-16) + 129(U-128) + 32) >> 6
//   G = (74(Y-16) - 25(U-128) - 52(V-128) + 32) >> 6
//   R = (74(Y-16) + 102(V-128) + 32) >> 6
//   fourth byte = (74(Y-16) + 32) >> 6
// Where the processor has AVX2 or SSE2 the YUY2 routines use them; the result
// is bit-identical to the portable form (the tests compare every path).
//
// Row steps are signed byte distances from one row's start to the next, so a
// negative destination step writes a bottom-up picture from its last row.

#include <cstddef>
#include <cstdint>

namespace zk::pixels {

// One YUY2 pixel pair (Y0 U Y1 V) to two BGRX pixels.
void Yuy2PairToRgb32(const uint8_t* yuyv, uint8_t* out);

// `pairs` groups of a row (Y0 U Y1 V, 4 bytes each) become 2 * pairs pixels;
// `rows` rows, the source advancing by srcStep and the destination by dstStep
// per row.
void ConvertYuy2ToRgb32(uint8_t* dst, ptrdiff_t dstStep, const uint8_t* src, ptrdiff_t srcStep,
    int pairs, int rows);
// The same, reading one 4-byte group and skipping the next: half the width.
// `pairs` counts the groups read (output pixels = 2 * pairs).
void ConvertYuy2ToRgb32Half(uint8_t* dst, ptrdiff_t dstStep, const uint8_t* src,
    ptrdiff_t srcStep, int pairs, int rows);
// The implementations of the two YUY2 routines; the routines use the best
// one the processor has. Tests compare each with the portable one.
enum class Yuy2Path { Portable, Sse2, Avx2 };
bool Yuy2PathAvailable(Yuy2Path path);
// ConvertYuy2ToRgb32 (or, with `half`, ConvertYuy2ToRgb32Half) on `path`,
// falling back to the portable form when the processor lacks it.
void ConvertYuy2With(Yuy2Path path, uint8_t* dst, ptrdiff_t dstStep, const uint8_t* src,
    ptrdiff_t srcStep, int pairs, int rows, bool half);

// Planar 4:2:0: two rows of luma sharing one row of each chroma plane give
// two rows of 2 * chromaSamples pixels.
void ConvertPlanarYuvToRgb32(uint8_t* dst0, uint8_t* dst1, const uint8_t* y0, const uint8_t* y1,
    const uint8_t* u, const uint8_t* v, int chromaSamples);

// Packed 24-bit BGR rows (srcStride bytes apart) to 32-bit pixels; the fourth
// byte of each output pixel is 0xFF.
void ConvertRgb24ToRgb32(uint8_t* dst, ptrdiff_t dstStep, const uint8_t* src, ptrdiff_t srcStep,
    int width, int rows);

// One row of 2 x 2 box averages: each byte of output pixel x is the
// truncated mean of that byte of pixels 2x and 2x + 1 of `top` and `bottom`.
void AverageRgb32Boxes(uint8_t* dst, const uint8_t* top, const uint8_t* bottom, int width);

// Copies `length` bytes, every one of them.
void CopyQwords(void* dst, const void* src, size_t length);

// Inverts every bit of each 32-bit pixel of `rows` rows of `width` pixels.
void InvertPixels(uint8_t* pixels, int width, int rows, ptrdiff_t rowStep);

// Swaps pixel j with pixel width - 1 - j of every row.
void MirrorRows(uint8_t* pixels, int width, int rows, ptrdiff_t rowStep);

} // namespace zk::pixels
