#include "tests/support/TestLoops.h"

#include <algorithm>
#include <cmath>

// Under the sanitizers the loops run uninstrumented and tell the runtime
// once per call of the whole span they read or write (the same check a
// memcpy gets): checked byte by byte, painting the test frames was a third of
// a recording test program's time under ThreadSanitizer and a fifth of a
// movie writer case's under AddressSanitizer. The loops call nothing: GCC
// does not inline a checked function into an unchecked one, so each call from
// them would be a checked call per element.
#if defined(__SANITIZE_THREAD__)
#define ZK_LOOPS_TSAN 1
#elif defined(__SANITIZE_ADDRESS__)
#define ZK_LOOPS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZK_LOOPS_TSAN 1
#elif __has_feature(address_sanitizer)
#define ZK_LOOPS_ASAN 1
#endif
#endif

#ifdef ZK_LOOPS_TSAN
extern "C" void __tsan_read_range(void* addr, unsigned long size);
extern "C" void __tsan_write_range(void* addr, unsigned long size);
#define ZK_LOOP __attribute__((no_sanitize("thread")))
#elif defined(ZK_LOOPS_ASAN)
// The runtime's checks of an access of any size, which report as any other.
extern "C" void __asan_loadN(uintptr_t addr, uintptr_t size);
extern "C" void __asan_storeN(uintptr_t addr, uintptr_t size);
#define ZK_LOOP __attribute__((no_sanitize("address", "undefined")))
#else
#define ZK_LOOP
#endif

namespace zk::test {
namespace {

#ifdef ZK_LOOPS_TSAN
void Read(const void* p, size_t n)
{
    __tsan_read_range(const_cast<void*>(p), n);
}
void Write(void* p, size_t n)
{
    __tsan_write_range(p, n);
}
#elif defined(ZK_LOOPS_ASAN)
void Read(const void* p, size_t n)
{
    if (n)
        __asan_loadN(reinterpret_cast<uintptr_t>(p), n);
}
void Write(void* p, size_t n)
{
    if (n)
        __asan_storeN(reinterpret_cast<uintptr_t>(p), n);
}
#else
void Read(const void*, size_t)
{
}
void Write(void*, size_t)
{
}
#endif

} // namespace

ZK_LOOP void PaintCounterPicture(
    uint8_t* pixels, int width, int height, uint32_t counter, bool counterOnly, int bits, int block)
{
    const int rows = counterOnly ? std::min(block, height) : height;
    if (rows <= 0 || width <= 0)
        return;
    const size_t stride = size_t(width) * 4;
    Write(pixels + size_t(height - rows) * stride, size_t(rows) * stride);
    const int rampSpan = width > 1 ? width - 1 : 1;
    for (int y = 0; y < rows; ++y) {
        uint32_t* row = reinterpret_cast<uint32_t*>(pixels + size_t(height - 1 - y) * stride);
        for (int x = 0; x < width; ++x) {
            // Fine diagonal stripes under the blocks give the encoder's
            // quality something to keep; a smooth ramp follows.
            const uint32_t ramp = uint32_t(x * 255 / rampSpan);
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

namespace {

ZK_LOOP void FillTestFrame(uint8_t* bits, int w, int h, int seed)
{
    Write(bits, size_t(w) * size_t(h) * 4);
    for (int y = 0; y < h; ++y) {
        uint8_t* p = bits + size_t(y) * size_t(w) * 4;
        for (int x = 0; x < w; ++x, p += 4) {
            p[0] = uint8_t(x * 4 + seed);
            p[1] = uint8_t(y * 4 + seed * 3);
            p[2] = uint8_t((x ^ y) + seed * 7);
            p[3] = 255;
        }
    }
}

// The sums of r squared and of (r - t) squared over n samples, exact in
// integers (a square of a difference of two samples is below 2^32), so the
// compiler can add them several samples at a time.
ZK_LOOP void SumSquares(const int16_t* r, const int16_t* t, size_t n, double& signal, double& noise)
{
    uint64_t s = 0, e = 0;
    for (size_t i = 0; i < n; ++i) {
        const int32_t a = r[i];
        const uint32_t d = uint32_t(a - int32_t(t[i]));
        s += uint32_t(a * a);
        e += d * d;
    }
    signal = double(s);
    noise = double(e);
}

} // namespace

std::vector<uint8_t> TestFrame(int w, int h, int seed)
{
    std::vector<uint8_t> bits(size_t(w) * h * 4);
    if (!bits.empty())
        FillTestFrame(bits.data(), w, h, seed);
    return bits;
}

double SnrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& test, int maxShift,
    size_t compareSamples)
{
    const auto compared = [&](int shift) {
        size_t n = std::min(
            reference.size(), test.size() > size_t(shift) ? test.size() - size_t(shift) : 0);
        return compareSamples ? std::min(n, compareSamples) : n;
    };
    // The spans every shift reads, told to the runtime once.
    size_t referenceRead = 0, testRead = 0;
    for (int shift = 0; shift <= maxShift; ++shift) {
        const size_t n = compared(shift);
        referenceRead = std::max(referenceRead, n);
        if (n)
            testRead = std::max(testRead, size_t(shift) + n);
    }
    Read(reference.data(), referenceRead * sizeof(int16_t));
    Read(test.data(), testRead * sizeof(int16_t));
    double best = -1000;
    for (int shift = 0; shift <= maxShift; ++shift) {
        const size_t n = compared(shift);
        if (n == 0)
            continue;
        double signal = 0, noise = 0;
        SumSquares(reference.data(), test.data() + shift, n, signal, noise);
        best = std::max(best, 10 * std::log10(signal / std::max(noise, 1e-9)));
    }
    return best;
}

namespace {

ZK_LOOP double SquaredColourError(
    const uint8_t* bottomUp, const uint8_t* topDown, int width, int height)
{
    const size_t stride = size_t(width) * 4;
    Read(bottomUp, stride * size_t(height));
    Read(topDown, stride * size_t(height));
    double sum = 0;
    for (int y = 0; y < height; ++y) {
        const uint8_t* a = bottomUp + size_t(height - 1 - y) * stride;
        const uint8_t* b = topDown + size_t(y) * stride;
        for (size_t x = 0; x < stride; ++x) {
            if (x % 4 == 3)
                continue;
            const double d = double(a[x]) - double(b[x]);
            sum += d * d;
        }
    }
    return sum;
}

} // namespace

double PsnrBottomUpVsTopDown(
    const uint8_t* bottomUp, const std::vector<uint8_t>& topDown, int width, int height)
{
    const size_t stride = size_t(width) * 4;
    if (topDown.size() < stride * size_t(height))
        return 0.0;
    const double sum = SquaredColourError(bottomUp, topDown.data(), width, height);
    const double mse = sum / (double(width) * height * 3);
    return mse <= 0 ? 100.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

ZK_LOOP ColourCount CountColour(
    const uint8_t* rows, size_t stride, int width, int height, uint32_t rgb, int tolerance)
{
    ColourCount found;
    if (width <= 0 || height <= 0)
        return found;
    Read(rows, size_t(height - 1) * stride + size_t(width) * 4);
    const int red = int(rgb >> 16 & 0xFF), green = int(rgb >> 8 & 0xFF), blue = int(rgb & 0xFF);
    for (int y = 0; y < height; ++y) {
        const auto* line = reinterpret_cast<const uint32_t*>(rows + size_t(y) * stride);
        for (int x = 0; x < width; ++x) {
            const uint32_t p = line[x];
            const int dr = int(p >> 16 & 0xFF) - red, dg = int(p >> 8 & 0xFF) - green,
                      db = int(p & 0xFF) - blue;
            if (dr <= tolerance && -dr <= tolerance && dg <= tolerance && -dg <= tolerance
                && db <= tolerance && -db <= tolerance) {
                ++found.count;
                found.rowSum += y;
            }
        }
    }
    return found;
}

ZK_LOOP Box BrightBox(
    const uint8_t* bottomUp, int width, int height, int firstRow, int step, int level)
{
    Box box {width, height, -1, -1};
    firstRow = std::max(firstRow, 0);
    if (width <= 0 || firstRow >= height || step <= 0)
        return box;
    // Picture rows firstRow on are the first height - firstRow rows in memory.
    Read(bottomUp, size_t(width) * size_t(height - firstRow) * 4);
    for (int y = firstRow; y < height; y += step) {
        const uint8_t* row = bottomUp + size_t(height - 1 - y) * size_t(width) * 4;
        for (int x = 0; x < width; x += step) {
            const uint8_t* p = row + size_t(x) * 4;
            if (p[0] > level && p[1] > level && p[2] > level) {
                box.left = x < box.left ? x : box.left;
                box.right = x > box.right ? x : box.right;
                box.top = y < box.top ? y : box.top;
                box.bottom = y > box.bottom ? y : box.bottom;
            }
        }
    }
    return box;
}

namespace {

ZK_LOOP void CopyChannel(
    const uint8_t* bottomUp, int width, int height, int rows, int channel, uint8_t* out)
{
    Read(bottomUp + size_t(height - rows) * size_t(width) * 4, size_t(rows) * size_t(width) * 4);
    Write(out, size_t(rows) * size_t(width));
    for (int y = 0; y < rows; ++y) {
        const uint8_t* row = bottomUp + size_t(height - 1 - y) * size_t(width) * 4 + channel;
        for (int x = 0; x < width; ++x)
            *out++ = row[size_t(x) * 4];
    }
}

} // namespace

std::vector<uint8_t> ChannelOfTopRows(
    const uint8_t* bottomUp, int width, int height, int rows, int channel)
{
    rows = std::min(rows, height);
    if (width <= 0 || rows <= 0)
        return {};
    std::vector<uint8_t> out(size_t(width) * size_t(rows));
    CopyChannel(bottomUp, width, height, rows, channel, out.data());
    return out;
}

ZK_LOOP void FillNoise(uint8_t* bytes, size_t n, uint32_t seed)
{
    Write(bytes, n);
    uint32_t state = (seed * 2654435761u) | 1u; // odd, so never 0, which xorshift keeps
    for (size_t i = 0; i < n; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = uint8_t(state >> 24);
    }
}

bool LoopSpansCheckedByAddressSanitizer()
{
#ifdef ZK_LOOPS_ASAN
    return true;
#else
    return false;
#endif
}

ZK_LOOP void MakeOpaque(uint32_t* pixels, size_t count)
{
    Read(pixels, count * 4);
    Write(pixels, count * 4);
    for (size_t i = 0; i < count; ++i)
        pixels[i] |= 0xFF000000u;
}

} // namespace zk::test
