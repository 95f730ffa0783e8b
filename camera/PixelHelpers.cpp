#include "camera/PixelHelpers.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zk::pixels {
namespace {

inline uint8_t Clamp8(int32_t value)
{
    return uint8_t(std::clamp(value, 0, 255));
}

// One pixel from its luma and the pair's chroma.
inline void YuvToRgb32(int y, int u, int v, uint8_t* out)
{
    const int32_t luma = 74 * (y - 16) + 32;
    const int32_t cu = u - 128;
    const int32_t cv = v - 128;
    out[0] = Clamp8((luma + 129 * cu) >> 6);
    out[1] = Clamp8((luma - 25 * cu - 52 * cv) >> 6);
    out[2] = Clamp8((luma + 102 * cv) >> 6);
    out[3] = Clamp8(luma >> 6);
}

void Yuy2RowPortable(uint8_t* dst, const uint8_t* src, int pairs, int srcGroupStep)
{
    for (int i = 0; i < pairs; ++i, src += srcGroupStep, dst += 8)
        Yuy2PairToRgb32(src, dst);
}

#if defined(__SSE2__)
// Four pixels from two YUY2 groups held in the low 8 bytes of `groups`.
inline __m128i Yuy2FourPixels(__m128i groups)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias = _mm_setr_epi16(16, 128, 16, 128, 16, 128, 16, 128);
    // Y0 U0 Y1 V0 Y2 U1 Y3 V1 as 16-bit values with the offsets removed.
    const __m128i w = _mm_sub_epi16(_mm_unpacklo_epi8(groups, zero), bias);
    // (Y0 U0 Y1 U0 | Y2 U1 Y3 U1) and (Y0 V0 Y1 V0 | Y2 V1 Y3 V1): each pixel's
    // luma beside its chroma, for the multiply-add pairs.
    const __m128i yuPairs = _mm_shufflehi_epi16(_mm_shufflelo_epi16(w, 0x64), 0x64);
    const __m128i yvPairs = _mm_shufflehi_epi16(_mm_shufflelo_epi16(w, 0xEC), 0xEC);
    const __m128i round = _mm_set1_epi32(32);
    const __m128i b = _mm_madd_epi16(yuPairs, _mm_setr_epi16(74, 129, 74, 129, 74, 129, 74, 129));
    const __m128i g = _mm_add_epi32(
        _mm_madd_epi16(yuPairs, _mm_setr_epi16(74, -25, 74, -25, 74, -25, 74, -25)),
        _mm_madd_epi16(yvPairs, _mm_setr_epi16(0, -52, 0, -52, 0, -52, 0, -52)));
    const __m128i r = _mm_madd_epi16(yvPairs, _mm_setr_epi16(74, 102, 74, 102, 74, 102, 74, 102));
    const __m128i a = _mm_madd_epi16(yuPairs, _mm_setr_epi16(74, 0, 74, 0, 74, 0, 74, 0));
    const __m128i bs = _mm_srai_epi32(_mm_add_epi32(b, round), 6);
    const __m128i gs = _mm_srai_epi32(_mm_add_epi32(g, round), 6);
    const __m128i rs = _mm_srai_epi32(_mm_add_epi32(r, round), 6);
    const __m128i as = _mm_srai_epi32(_mm_add_epi32(a, round), 6);
    // B0-3 R0-3 G0-3 A0-3 as bytes, clamped to 0..255.
    const __m128i planes = _mm_packus_epi16(_mm_packs_epi32(bs, rs), _mm_packs_epi32(gs, as));
    // B0 G0 B1 G1 ... R0 A0 R1 A1 ...
    const __m128i bgra = _mm_unpacklo_epi8(planes, _mm_srli_si128(planes, 8));
    return _mm_unpacklo_epi16(bgra, _mm_srli_si128(bgra, 8));
}

void Yuy2RowSse2(uint8_t* dst, const uint8_t* src, int pairs)
{
    int i = 0;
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

} // namespace

void Yuy2PairToRgb32(const uint8_t* yuyv, uint8_t* out)
{
    YuvToRgb32(yuyv[0], yuyv[1], yuyv[3], out);
    YuvToRgb32(yuyv[2], yuyv[1], yuyv[3], out + 4);
}

void ConvertYuy2Portable(uint8_t* dst, ptrdiff_t dstStep, const uint8_t* src, ptrdiff_t srcStep,
    int pairs, int rows, bool half)
{
    for (int row = 0; row < rows; ++row, dst += dstStep, src += srcStep)
        Yuy2RowPortable(dst, src, pairs, half ? 8 : 4);
}

void ConvertYuy2ToRgb32(uint8_t* dst, ptrdiff_t dstStep, const uint8_t* src, ptrdiff_t srcStep,
    int pairs, int rows)
{
#if defined(__SSE2__)
    for (int row = 0; row < rows; ++row, dst += dstStep, src += srcStep)
        Yuy2RowSse2(dst, src, pairs);
#else
    ConvertYuy2Portable(dst, dstStep, src, srcStep, pairs, rows, false);
#endif
}

void ConvertYuy2ToRgb32Half(uint8_t* dst, ptrdiff_t dstStep, const uint8_t* src,
    ptrdiff_t srcStep, int pairs, int rows)
{
#if defined(__SSE2__)
    for (int row = 0; row < rows; ++row, dst += dstStep, src += srcStep)
        Yuy2HalfRowSse2(dst, src, pairs);
#else
    ConvertYuy2Portable(dst, dstStep, src, srcStep, pairs, rows, true);
#endif
}

void ConvertPlanarYuvToRgb32(uint8_t* dst0, uint8_t* dst1, const uint8_t* y0, const uint8_t* y1,
    const uint8_t* u, const uint8_t* v, int chromaSamples)
{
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
        for (int x = 0; x < width; ++x, s += 3, d += 4) {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
            d[3] = 0xFF;
        }
    }
}

void CopyQwords(void* dst, const void* src, size_t length)
{
    std::memcpy(dst, src, length);
}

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
        auto* p = reinterpret_cast<uint32_t*>(pixels);
        std::reverse(p, p + width);
    }
}

} // namespace zk::pixels
