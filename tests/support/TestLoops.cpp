#include "tests/support/TestLoops.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace zk::test {

void PaintCounterPicture(
    uint8_t* pixels, int width, int height, uint32_t counter, bool counterOnly, int bits, int block)
{
    for (int y = 0; y < (counterOnly ? block : height); ++y) {
        uint32_t* row
            = reinterpret_cast<uint32_t*>(pixels + size_t(height - 1 - y) * size_t(width) * 4);
        for (int x = 0; x < width; ++x) {
            // Fine diagonal stripes under the blocks give the encoder's
            // quality something to keep; a smooth ramp follows.
            const uint32_t ramp = uint32_t(x * 255 / std::max(1, width - 1));
            uint32_t colour = y < height / 4 ? (((x + y) & 4) ? 0xC0C0C0 : 0x404040)
                                             : (ramp << 16 | ramp << 8 | (255 - ramp));
            if (y < block) {
                const int bit = x / block;
                const bool set = bit < bits && (counter >> (bits - 1 - bit)) & 1u;
                colour = set ? 0xFFFF00 : 0x000000;
            } else if (y >= height / 2) {
                colour = x < width / 3 ? 0xFF0000 : x < 2 * width / 3 ? 0x00FF00 : 0x0000FF;
            }
            row[x] = colour; // BGRX in memory: 0x00RRGGBB little-endian
        }
    }
}

std::vector<uint8_t> TestFrame(int w, int h, int seed)
{
    std::vector<uint8_t> bits(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &bits[(size_t(y) * w + x) * 4];
            p[0] = uint8_t(x * 4 + seed);
            p[1] = uint8_t(y * 4 + seed * 3);
            p[2] = uint8_t((x ^ y) + seed * 7);
            p[3] = 255;
        }
    }
    return bits;
}

double SnrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& test, int maxShift,
    size_t compareSamples)
{
    double best = -1000;
    for (int shift = 0; shift <= maxShift; ++shift) {
        size_t n = std::min(
            reference.size(), test.size() > size_t(shift) ? test.size() - size_t(shift) : 0);
        if (compareSamples)
            n = std::min(n, compareSamples);
        if (n == 0)
            continue;
        double signal = 0, noise = 0;
        for (size_t i = 0; i < n; ++i) {
            const double r = reference[i];
            const double d = r - test[i + size_t(shift)];
            signal += r * r;
            noise += d * d;
        }
        best = std::max(best, 10 * std::log10(signal / std::max(noise, 1e-9)));
    }
    return best;
}

double PsnrBottomUpVsTopDown(
    const uint8_t* bottomUp, const std::vector<uint8_t>& topDown, int width, int height)
{
    const size_t stride = size_t(width) * 4;
    if (topDown.size() < stride * size_t(height))
        return 0.0;
    double sum = 0;
    for (int y = 0; y < height; ++y) {
        const uint8_t* a = bottomUp + size_t(height - 1 - y) * stride;
        const uint8_t* b = topDown.data() + size_t(y) * stride;
        for (size_t x = 0; x < stride; ++x) {
            if (x % 4 == 3)
                continue;
            const double d = double(a[x]) - double(b[x]);
            sum += d * d;
        }
    }
    const double mse = sum / (double(width) * height * 3);
    return mse <= 0 ? 100.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

ColourCount CountColour(
    const uint8_t* rows, size_t stride, int width, int height, uint32_t rgb, int tolerance)
{
    const auto near = [tolerance](uint32_t a, uint32_t b, int shift) {
        return std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) <= tolerance;
    };
    ColourCount found;
    for (int y = 0; y < height; ++y) {
        const auto* line = reinterpret_cast<const uint32_t*>(rows + size_t(y) * stride);
        for (int x = 0; x < width; ++x) {
            const uint32_t p = line[x];
            if (near(p, rgb, 16) && near(p, rgb, 8) && near(p, rgb, 0)) {
                ++found.count;
                found.rowSum += y;
            }
        }
    }
    return found;
}

void MakeOpaque(uint32_t* pixels, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        pixels[i] |= 0xFF000000u;
}

} // namespace zk::test
