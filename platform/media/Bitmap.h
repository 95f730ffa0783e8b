#pragma once
// The device-independent bitmap header that frames, clip formats and the frame
// ring describe pictures with: the 40-byte Windows layout, kept byte for byte
// because clip files store it. A frame is 32-bit BGRX, bottom-up when biHeight
// is positive; rows are padded to 4 bytes.

#include <cstddef>
#include <cstdint>

namespace zk {

struct BITMAPINFOHEADER {
    uint32_t biSize; // 0
    int32_t biWidth; // 4
    int32_t biHeight; // 8: negative for top-down
    uint16_t biPlanes; // 12
    uint16_t biBitCount; // 14
    uint32_t biCompression; // 16: fourcc, first character in the low byte
    uint32_t biSizeImage; // 20
    int32_t biXPelsPerMeter; // 24
    int32_t biYPelsPerMeter; // 28
    uint32_t biClrUsed; // 32
    uint32_t biClrImportant; // 36
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);
static_assert(offsetof(BITMAPINFOHEADER, biCompression) == 16);
static_assert(offsetof(BITMAPINFOHEADER, biClrImportant) == 36);

inline constexpr uint32_t BI_RGB = 0;

// Bytes per row of a bitmap of this width and bit depth (rows end on 4 bytes).
constexpr uint32_t DibStride(int32_t width, int bitCount)
{
    const int64_t w = width < 0 ? -int64_t(width) : int64_t(width);
    return uint32_t(((w * bitCount + 31) / 32) * 4);
}

// The header of an uncompressed bottom-up 32-bit frame of width x height.
constexpr BITMAPINFOHEADER MakeRgb32Header(int32_t width, int32_t height)
{
    BITMAPINFOHEADER h {};
    h.biSize = sizeof(BITMAPINFOHEADER);
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = 32;
    h.biCompression = BI_RGB;
    const int64_t rows = height < 0 ? -int64_t(height) : int64_t(height);
    h.biSizeImage = uint32_t(DibStride(width, 32) * rows);
    return h;
}

} // namespace zk
