/*
 * Converts packed and planar YUV and 24-bit rows to 32-bit pixels, and averages, inverts, mirrors
 * or copies pixel memory. A YUY2 call picks a path, Yuy2Row turns that path into one row function,
 * and ConvertYuy2 runs it over the rows. The vector row functions work in blocks and leave the
 * remaining groups to the portable loop, so both must give the same bytes for the seam within a
 * row to stay invisible. The only state kept between calls is the cached processor check and path
 * choice.
 */
#include "camera/PixelHelpers.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace zk::pixels {
namespace {

// Out-of-range luma reaches this: Y = 255 gives 17718 >> 6 = 276 and becomes 255, while Y = 0
// gives -1152 >> 6 = -18 and becomes 0. A bare cast would wrap 276 to 20.
inline uint8_t Clamp8(int32_t value)
{
    return uint8_t(std::clamp(value, 0, 255));
}

// One pixel from its luma and the pair's chroma.
inline void YuvToRgb32(int y, int u, int v, uint8_t* out)
{
    // The rounding term 32, half of 64, is added here once and so reaches all four output bytes.
    // With neutral chroma, Y = 16 gives 32 >> 6 = 0 and Y = 235 gives 16238 >> 6 = 253.
    const int32_t luma = 74 * (y - 16) + 32;
    const int32_t cu = u - 128;
    const int32_t cv = v - 128;
    out[0] = Clamp8((luma + 129 * cu) >> 6);
    out[1] = Clamp8((luma - 25 * cu - 52 * cv) >> 6);
    out[2] = Clamp8((luma + 102 * cv) >> 6);
    // The fourth byte follows the luma and is not a constant 0xFF; the vector paths compute it the
    // same way.
    out[3] = Clamp8(luma >> 6);
}

// srcGroupStep is 4 to read adjacent groups and 8 to skip every second one. The vector functions
// also call this for their remainder, where `pairs` may be 0 and nothing is read or written.
void Yuy2RowPortable(uint8_t* dst, const uint8_t* src, int pairs, int srcGroupStep)
{
    for (int i = 0; i < pairs; ++i, src += srcGroupStep, dst += 8)
        Yuy2PairToRgb32(src, dst);
}

#if defined(__SSE2__)
// Four pixels from two YUY2 groups held in the low 8 bytes of `groups`.
inline __m128i Yuy2FourPixels(__m128i groups)
{
    // The offsets can be removed in 16 bits because a byte minus 16 or 128 stays between -128 and
    // 239.
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias = _mm_setr_epi16(16, 128, 16, 128, 16, 128, 16, 128);
    // Y0 U0 Y1 V0 Y2 U1 Y3 V1 as 16-bit values with the offsets removed.
    const __m128i w = _mm_sub_epi16(_mm_unpacklo_epi8(groups, zero), bias);
    // (Y0 U0 Y1 U0 | Y2 U1 Y3 U1) and (Y0 V0 Y1 V0 | Y2 V1 Y3 V1): each pixel's
    // luma beside its chroma, for the multiply-add pairs.
    const __m128i yuPairs = _mm_shufflehi_epi16(_mm_shufflelo_epi16(w, 0x64), 0x64);
    const __m128i yvPairs = _mm_shufflehi_epi16(_mm_shufflelo_epi16(w, 0xEC), 0xEC);
    const __m128i round = _mm_set1_epi32(32);
    // Each multiply-add yields one 32-bit sum per pixel, luma times 74 plus chroma times its
    // weight, so nothing overflows 16 bits on the way.
    const __m128i b = _mm_madd_epi16(yuPairs, _mm_setr_epi16(74, 129, 74, 129, 74, 129, 74, 129));
    // Green needs both chroma values, hence two multiply-adds; the second gives luma the weight 0
    // so that it is not counted twice.
    const __m128i g = _mm_add_epi32(
        _mm_madd_epi16(yuPairs, _mm_setr_epi16(74, -25, 74, -25, 74, -25, 74, -25)),
        _mm_madd_epi16(yvPairs, _mm_setr_epi16(0, -52, 0, -52, 0, -52, 0, -52)));
    const __m128i r = _mm_madd_epi16(yvPairs, _mm_setr_epi16(74, 102, 74, 102, 74, 102, 74, 102));
    const __m128i a = _mm_madd_epi16(yuPairs, _mm_setr_epi16(74, 0, 74, 0, 74, 0, 74, 0));
    // The shift must be arithmetic: negative sums have to stay negative until the unsigned pack
    // turns them into 0.
    const __m128i bs = _mm_srai_epi32(_mm_add_epi32(b, round), 6);
    const __m128i gs = _mm_srai_epi32(_mm_add_epi32(g, round), 6);
    const __m128i rs = _mm_srai_epi32(_mm_add_epi32(r, round), 6);
    const __m128i as = _mm_srai_epi32(_mm_add_epi32(a, round), 6);
    // B0-3 R0-3 G0-3 A0-3 as bytes, clamped to 0..255.
    const __m128i planes = _mm_packus_epi16(_mm_packs_epi32(bs, rs), _mm_packs_epi32(gs, as));
    // B0 G0 B1 G1 ... R0 A0 R1 A1 ...
    const __m128i bgra = _mm_unpacklo_epi8(planes, _mm_srli_si128(planes, 8));
    // Interleaving the 16-bit B G and R A halves gives B G R A for each pixel.
    return _mm_unpacklo_epi16(bgra, _mm_srli_si128(bgra, 8));
}

void Yuy2RowSse2(uint8_t* dst, const uint8_t* src, int pairs)
{
    int i = 0;
    // One pass turns 16 source bytes into 8 pixels, using the low and then the high half of the
    // load. With pairs = 7, one pass runs and the portable loop converts the last 3 groups.
    for (; i + 4 <= pairs; i += 4, src += 16, dst += 32) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), Yuy2FourPixels(in));
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(dst + 16), Yuy2FourPixels(_mm_srli_si128(in, 8)));
    }
    Yuy2RowPortable(dst, src, pairs - i, 4);
}

void Yuy2HalfRowSse2(uint8_t* dst, const uint8_t* src, int pairs)
{
    int i = 0;
    // Eight groups in, the even four used.
    for (; i + 4 <= pairs; i += 4, src += 32, dst += 32) {
        // The shuffle reorders groups 0 1 2 3 to 0 2 1 3, which puts the two wanted ones in the
        // low 8 bytes that Yuy2FourPixels reads. The loads take in the skipped groups too, so a
        // row needs 8 * pairs readable bytes.
        const __m128i lo = _mm_shuffle_epi32(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)), _MM_SHUFFLE(3, 1, 2, 0));
        const __m128i hi = _mm_shuffle_epi32(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16)), _MM_SHUFFLE(3, 1, 2, 0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), Yuy2FourPixels(lo));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), Yuy2FourPixels(hi));
    }
    Yuy2RowPortable(dst, src, pairs - i, 8);
}
#endif

#if defined(__x86_64__) || defined(__i386__)
// Tells only that the AVX2 functions are compiled in; whether the processor can run them is
// decided by HaveAvx2 at run time.
#define ZK_HAVE_AVX2_PATH 1
// Eight pixels from four YUY2 groups: the SSE2 steps in each 128-bit lane.
__attribute__((target("avx2"))) inline __m256i Yuy2EightPixels(__m128i groups)
{
    // The raw bytes as 16-bit values; the offsets of Y, U and V and the
    // rounding go into one constant per channel.
    const __m256i w = _mm256_cvtepu8_epi16(groups);
    // Widening put groups 0 and 1 in the low lane and 2 and 3 in the high lane. The shuffles and
    // packs below stay within a lane, so the pixels come out in order without a cross-lane step.
    const __m256i yu = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(w, 0x64), 0x64);
    const __m256i yv = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(w, 0xEC), 0xEC);
    constexpr int kLuma = 32 - 74 * 16;
    // Each 32-bit constant holds the luma weight in its low half and the chroma weight in its high
    // half, matching the order of the pairs.
    const __m256i b = _mm256_madd_epi16(yu, _mm256_set1_epi32((129 << 16) | 74));
    const __m256i g = _mm256_add_epi32(_mm256_madd_epi16(yu, _mm256_set1_epi32((-25 << 16) | 74)),
        _mm256_madd_epi16(yv, _mm256_set1_epi32(-52 << 16)));
    const __m256i r = _mm256_madd_epi16(yv, _mm256_set1_epi32((102 << 16) | 74));
    const __m256i a = _mm256_madd_epi16(yu, _mm256_set1_epi32(74));
    // The constant takes back the offsets left in the raw bytes. For Y = 16 and U = 128 the
    // products are 1184 + 16512 = 17696, the constant is -1152 - 16512 = -17664, and the sum 32 >>
    // 6 is 0, as in the portable form.
    const __m256i bs = _mm256_srai_epi32(_mm256_add_epi32(b, _mm256_set1_epi32(kLuma - 129 * 128)), 6);
    const __m256i gs
        = _mm256_srai_epi32(_mm256_add_epi32(g, _mm256_set1_epi32(kLuma + 25 * 128 + 52 * 128)), 6);
    const __m256i rs = _mm256_srai_epi32(_mm256_add_epi32(r, _mm256_set1_epi32(kLuma - 102 * 128)), 6);
    const __m256i as = _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(kLuma)), 6);
    // Per lane: B0-3 R0-3 G0-3 A0-3, then reordered to B G R A per pixel.
    const __m256i planes
        = _mm256_packus_epi16(_mm256_packs_epi32(bs, rs), _mm256_packs_epi32(gs, as));
    const __m256i order = _mm256_setr_epi8(0, 8, 4, 12, 1, 9, 5, 13, 2, 10, 6, 14, 3, 11, 7, 15,
        0, 8, 4, 12, 1, 9, 5, 13, 2, 10, 6, 14, 3, 11, 7, 15);
    return _mm256_shuffle_epi8(planes, order);
}

__attribute__((target("avx2"))) void Yuy2RowAvx2(uint8_t* dst, const uint8_t* src, int pairs)
{
    int i = 0;
    // Blocks of 8 groups come first, then at most one block of 4, then up to 3 groups in the
    // portable loop: pairs = 15 splits into 8 + 4 + 3.
    for (; i + 8 <= pairs; i += 8, src += 32, dst += 64) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), Yuy2EightPixels(lo));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), Yuy2EightPixels(hi));
    }
    for (; i + 4 <= pairs; i += 4, src += 16, dst += 32) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), Yuy2EightPixels(in));
    }
    Yuy2RowPortable(dst, src, pairs - i, 4);
}

__attribute__((target("avx2"))) void Yuy2HalfRowAvx2(uint8_t* dst, const uint8_t* src, int pairs)
{
    int i = 0;
    // Eight groups in, the even four used.
    for (; i + 4 <= pairs; i += 4, src += 32, dst += 32) {
        // Within each lane this brings the even groups to the front, giving 0 2 1 3 | 4 6 5 7. The
        // 64-bit permute then joins 0 2 and 4 6 in the low half, the only part converted.
        const __m256i in = _mm256_shuffle_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)), _MM_SHUFFLE(3, 1, 2, 0));
        const __m256i even = _mm256_permute4x64_epi64(in, _MM_SHUFFLE(3, 1, 2, 0));
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(dst), Yuy2EightPixels(_mm256_castsi256_si128(even)));
    }
    Yuy2RowPortable(dst, src, pairs - i, 8);
}

// The AVX2 functions are built for that instruction set whatever the build flags are, so this must
// be true before one is called. The answer is kept after the first call.
bool HaveAvx2()
{
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif

using RowFunction = void (*)(uint8_t*, const uint8_t*, int);

void Yuy2RowPortableFull(uint8_t* dst, const uint8_t* src, int pairs)
{
    Yuy2RowPortable(dst, src, pairs, 4);
}

void Yuy2RowPortableHalf(uint8_t* dst, const uint8_t* src, int pairs)
{
    Yuy2RowPortable(dst, src, pairs, 8);
}

// Does not ask the processor, so the caller must pass a path that can run here. A path whose case
// is not compiled in falls to the portable functions.
RowFunction Yuy2Row(Yuy2Path path, bool half)
{
    switch (path) {
#if defined(ZK_HAVE_AVX2_PATH)
    case Yuy2Path::Avx2:
        return half ? Yuy2HalfRowAvx2 : Yuy2RowAvx2;
#endif
#if defined(__SSE2__)
    case Yuy2Path::Sse2:
        return half ? Yuy2HalfRowSse2 : Yuy2RowSse2;
#endif
    default:
        return half ? Yuy2RowPortableHalf : Yuy2RowPortableFull;
    }
}

Yuy2Path BestYuy2Path()
{
#if defined(ZK_HAVE_AVX2_PATH)
    if (HaveAvx2())
        return Yuy2Path::Avx2;
#endif
#if defined(__SSE2__)
    // No run-time check is needed: with __SSE2__ defined, the compiler may already use SSE2
    // anywhere in the program.
    return Yuy2Path::Sse2;
#else
    return Yuy2Path::Portable;
#endif
}

// The row function is chosen once, outside the loop. Steps are independent of `pairs`, so padded
// rows work, and with `rows` at 0 nothing is touched.
void ConvertYuy2(Yuy2Path path, bool half, uint8_t* dst, ptrdiff_t dstStep, const uint8_t* src,
    ptrdiff_t srcStep, int pairs, int rows)
{
    const RowFunction row = Yuy2Row(path, half);
    for (int r = 0; r < rows; ++r, dst += dstStep, src += srcStep)
        row(dst, src, pairs);
}

} // namespace

bool Yuy2PathAvailable(Yuy2Path path)
{
    switch (path) {
    case Yuy2Path::Portable:
        return true;
    case Yuy2Path::Sse2:
#if defined(__SSE2__)
        return true;
#else
        return false;
#endif
    case Yuy2Path::Avx2:
#if defined(ZK_HAVE_AVX2_PATH)
        return HaveAvx2();
#else
        return false;
#endif
    }
    // Reached only for a value that is none of the enumerators.
    return false;
}

void ConvertYuy2With(Yuy2Path path, uint8_t* dst, ptrdiff_t dstStep, const uint8_t* src,
    ptrdiff_t srcStep, int pairs, int rows, bool half)
{
    // The check comes before the choice because running a path the processor lacks would stop the
    // program with an illegal instruction.
    ConvertYuy2(Yuy2PathAvailable(path) ? path : Yuy2Path::Portable, half, dst, dstStep, src,
        srcStep, pairs, rows);
}

void Yuy2PairToRgb32(const uint8_t* yuyv, uint8_t* out)
{
    // Both pixels take the U and V of bytes 1 and 3; only the luma, byte 0 or 2, differs.
    YuvToRgb32(yuyv[0], yuyv[1], yuyv[3], out);
    YuvToRgb32(yuyv[2], yuyv[1], yuyv[3], out + 4);
}

void ConvertYuy2ToRgb32(uint8_t* dst, ptrdiff_t dstStep, const uint8_t* src, ptrdiff_t srcStep,
    int pairs, int rows)
{
    // Chosen on the first call and reused, so later calls go straight to the rows.
    static const Yuy2Path best = BestYuy2Path();
    ConvertYuy2(best, false, dst, dstStep, src, srcStep, pairs, rows);
}

void ConvertYuy2ToRgb32Half(uint8_t* dst, ptrdiff_t dstStep, const uint8_t* src,
    ptrdiff_t srcStep, int pairs, int rows)
{
    static const Yuy2Path best = BestYuy2Path();
    ConvertYuy2(best, true, dst, dstStep, src, srcStep, pairs, rows);
}

void ConvertPlanarYuvToRgb32(uint8_t* dst0, uint8_t* dst1, const uint8_t* y0, const uint8_t* y1,
    const uint8_t* u, const uint8_t* v, int chromaSamples)
{
    // Chroma sample i colours a 2 x 2 block, columns 2i and 2i + 1 of both rows, which starts at
    // output byte 8 * i. Each luma row must hold 2 * chromaSamples bytes.
    for (int i = 0; i < chromaSamples; ++i) {
        YuvToRgb32(y0[2 * i], u[i], v[i], dst0 + 8 * i);
        YuvToRgb32(y0[2 * i + 1], u[i], v[i], dst0 + 8 * i + 4);
        YuvToRgb32(y1[2 * i], u[i], v[i], dst1 + 8 * i);
        YuvToRgb32(y1[2 * i + 1], u[i], v[i], dst1 + 8 * i + 4);
    }
}

void ConvertRgb24ToRgb32(uint8_t* dst, ptrdiff_t dstStep, const uint8_t* src, ptrdiff_t srcStep,
    int width, int rows)
{
    for (int row = 0; row < rows; ++row, dst += dstStep, src += srcStep) {
        const uint8_t* s = src;
        uint8_t* d = dst;
        // Four bytes read per pixel, the fourth replaced; the row's last
        // pixel is read byte by byte so nothing past the row is touched.
        for (int x = 0; x + 1 < width; ++x, s += 3, d += 4) {
            // The fourth byte loaded is the next pixel's first one. The OR sets it to 0xFF, which
            // relies on little-endian order; memcpy allows the unaligned 3-byte steps.
            uint32_t v;
            std::memcpy(&v, s, 4);
            v |= 0xFF000000u;
            std::memcpy(d, &v, 4);
        }
        // A width of 1 skips the loop and is handled here alone; a width of 0 must not read at
        // all.
        if (width > 0) {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
            d[3] = 0xFF;
        }
    }
}

// `width` counts output pixels, so `top` and `bottom` must each hold 2 * width pixels.
void AverageRgb32Boxes(uint8_t* dst, const uint8_t* top, const uint8_t* bottom, int width)
{
    int x = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    // Four output pixels from eight source pixels of each row.
    for (; x + 4 <= width; x += 4, top += 32, bottom += 32, dst += 16) {
        __m128i sums[4];
        for (int half = 0; half < 2; ++half) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + 16 * half));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + 16 * half));
            // Bytes are widened first because four of them add up to as much as 1020. Dividing
            // only the full sum truncates once: 1, 2, 2 and 2 give 7 / 4 = 1, as in the scalar
            // loop.
            sums[2 * half] = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
            sums[2 * half + 1]
                = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
        }
        // Each 128-bit sum holds two neighbouring source pixels: add them.
        const __m128i first = _mm_srli_epi16(_mm_add_epi16(_mm_unpacklo_epi64(sums[0], sums[1]),
                                                 _mm_unpackhi_epi64(sums[0], sums[1])),
            2);
        const __m128i second = _mm_srli_epi16(_mm_add_epi16(_mm_unpacklo_epi64(sums[2], sums[3]),
                                                  _mm_unpackhi_epi64(sums[2], sums[3])),
            2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(first, second));
    }
#endif
    for (; x < width; ++x, top += 8, bottom += 8, dst += 4) {
        for (int c = 0; c < 4; ++c)
            dst[c] = uint8_t((top[c] + top[c + 4] + bottom[c] + bottom[c + 4]) / 4);
    }
}

// Takes lengths that are not multiples of eight; the two areas must not overlap, as memcpy
// requires.
void CopyQwords(void* dst, const void* src, size_t length)
{
    std::memcpy(dst, src, length);
}

// The fourth byte is inverted as well, so 0xFF there becomes 0. A second call restores the
// picture.
void InvertPixels(uint8_t* pixels, int width, int rows, ptrdiff_t rowStep)
{
    for (int row = 0; row < rows; ++row, pixels += rowStep) {
        for (int x = 0; x < width * 4; ++x)
            pixels[x] = uint8_t(~pixels[x]);
    }
}

void MirrorRows(uint8_t* pixels, int width, int rows, ptrdiff_t rowStep)
{
    for (int row = 0; row < rows; ++row, pixels += rowStep) {
        // Reversing whole 32-bit values keeps the byte order inside each pixel. Each row start
        // must be aligned for uint32_t.
        auto* p = reinterpret_cast<uint32_t*>(pixels);
        std::reverse(p, p + width);
    }
}

} // namespace zk::pixels
