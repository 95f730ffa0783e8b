#pragma once
// JPEG pictures of known content for the decoder, hand-off and receive tests:
// four coloured quadrants (or one colour), made with TurboJPEG.

#include <QByteArray>

#include <turbojpeg.h>

#include <cstdint>
#include <vector>

namespace zk::test {

struct Rgb {
    uint8_t r, g, b;
};

// Quadrants: top-left, top-right, bottom-left, bottom-right.
inline QByteArray MakeJpeg(int width, int height, Rgb tl, Rgb tr, Rgb bl, Rgb br, int quality = 95)
{
    std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool right = x >= width / 2;
            const bool bottom = y >= height / 2;
            const Rgb c = bottom ? (right ? br : bl) : (right ? tr : tl);
            uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
    }
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    QByteArray jpeg;
    if (tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, quality, 0) == 0)
        jpeg = QByteArray(reinterpret_cast<const char*>(out), qsizetype(size));
    tjFree(out);
    tjDestroy(handle);
    return jpeg;
}

inline QByteArray MakeJpeg(int width, int height, Rgb colour)
{
    return MakeJpeg(width, height, colour, colour, colour, colour);
}

inline const Rgb kRed {220, 20, 20};
inline const Rgb kGreen {20, 200, 20};
inline const Rgb kBlue {20, 20, 220};
inline const Rgb kWhite {235, 235, 235};

// Pixel (x, y from the top) of BGRX rows in memory order; bottomUp: the
// first memory row is the picture's last.
inline Rgb PixelAt(const uint8_t* rows, int width, int height, int x, int y, bool bottomUp)
{
    const int row = bottomUp ? height - 1 - y : y;
    const uint8_t* p = rows + (size_t(row) * size_t(width) + size_t(x)) * 4;
    return {p[2], p[1], p[0]};
}

inline bool Near(Rgb a, Rgb b, int tolerance = 12)
{
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance
        && std::abs(a.b - b.b) <= tolerance;
}

} // namespace zk::test
