/*
 * Converts a motion mask between packed bits and a 32-bit image, blends it with the camera picture
 * for display, and maps window points to mask cells for drawing. Cells run row by row from the
 * top, lowest bit first; a set bit means the cell counts, and cells beyond the last stored bit
 * count too. Bits become a mask image, FillCells and CopyCells change images within rectangles of
 * cells, and StoreMaskImage packs an image back. The functions keep no state between calls, and
 * the SSE2 loops give the same result as the plain loops after them.
 */
#include "camera/MotionMask.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zk::mask {

namespace {

// Window points further out than this are held to it, so a stroke's walk
// stays bounded whatever the pointer reports.
constexpr int kPointLimit = 1 << 16;

// Drops the fraction towards zero, so 7.9 gives 7 and -0.9 gives 0. Converting a double outside
// the range of int is undefined, hence the clamp.
int Trunc(double value)
{
    constexpr double kMax = std::numeric_limits<int>::max();
    constexpr double kMin = std::numeric_limits<int>::min();
    // NaN is the one value that differs from itself, and it would pass through the clamp
    // unchanged.
    if (!(value == value))
        return 0;
    return int(std::clamp(value, kMin, kMax));
}

// Right and bottom are exclusive and summed in 64 bits, so a large left plus width cannot
// overflow. In a grid 320 wide, left -5 with width 17 becomes columns 0 to 11; a rectangle fully
// outside gives an empty one.
QRect ClipToGrid(int left, int top, int width, int height, QSize grid)
{
    if (width <= 0 || height <= 0)
        return {};
    const int64_t right = std::min<int64_t>(int64_t(left) + width, grid.width());
    const int64_t bottom = std::min<int64_t>(int64_t(top) + height, grid.height());
    const int x0 = std::max(left, 0);
    const int y0 = std::max(top, 0);
    if (x0 >= right || y0 >= bottom)
        return {};
    return QRect(x0, y0, int(right - x0), int(bottom - y0));
}

QPoint Bounded(QPoint p)
{
    return {
        std::clamp(p.x(), -kPointLimit, kPointLimit), std::clamp(p.y(), -kPointLimit, kPointLimit)};
}

// The pixels of a 32-bit image as one run: 32-bit rows need no padding.
const uint32_t* Pixels(const QImage& image)
{
    return reinterpret_cast<const uint32_t*>(image.constBits());
}

uint32_t* Pixels(QImage& image)
{
    // Unlike constBits, bits detaches a QImage that shares its data, so writing here leaves other
    // copies unchanged.
    return reinterpret_cast<uint32_t*>(image.bits());
}

} // namespace

size_t ByteCount(int width, int height)
{
    // A negative size would turn into a huge number when cast to size_t.
    if (width <= 0 || height <= 0)
        return 0;
    // Rounds down: a grid of 60 cells has 7 bytes, and its last 4 cells have no bit.
    return size_t(width) * size_t(height) / 8;
}

size_t ByteCount(QSize grid)
{
    return ByteCount(grid.width(), grid.height());
}

// With width 320, cell (5, 1) is number 325: byte 40, bit 5. The coordinates are not checked and
// have to lie inside the grid.
BitPosition CellBit(int width, int x, int y)
{
    const size_t cell = size_t(y) * size_t(width) + size_t(x);
    return {cell / 8, int(cell % 8)};
}

bool CellActive(std::span<const uint8_t> bits, size_t cell)
{
    // A cell without a stored bit counts, so an empty mask masks nothing.
    if (cell / 8 >= bits.size())
        return true;
    return (bits[cell / 8] >> (cell % 8)) & 1;
}

QImage MaskImageFromBits(std::span<const uint8_t> bits, QSize grid)
{
    if (grid.isEmpty())
        return {};
    // A new QImage has undefined pixels; FillMaskImage writes each of them, including those
    // without a bit.
    QImage mask(grid, QImage::Format_RGB32);
    if (mask.isNull())
        return {};
    FillMaskImage(bits, mask);
    return mask;
}

void FillMaskImage(std::span<const uint8_t> bits, QImage& mask)
{
    if (mask.isNull() || mask.depth() != 32)
        return;
    uint32_t* out = Pixels(mask);
    const size_t cells = size_t(mask.width()) * size_t(mask.height());
    // Limits the loops to bytes that exist and whose eight pixels all fit the image, so neither a
    // short nor a long mask runs over an end.
    const size_t whole = std::min(cells / 8, bits.size());
    size_t i = 0;
#if defined(__SSE2__)
    // Each byte becomes eight pixels: a lane is all ones where its bit is
    // set, then the alpha byte is forced on.
    const __m128i low = _mm_setr_epi32(1, 2, 4, 8);
    const __m128i high = _mm_setr_epi32(16, 32, 64, 128);
    const __m128i alpha = _mm_set1_epi32(int(kMaskedPixel));
    for (; i < whole; ++i) {
        const __m128i byte = _mm_set1_epi32(bits[i]);
        // For byte 5 the AND leaves 1, 0, 4, 0, so lanes 0 and 2 match their bit and turn all
        // ones; lanes 1 and 3 stay 0 and receive only the masked pixel's value.
        const __m128i a = _mm_or_si128(_mm_cmpeq_epi32(_mm_and_si128(byte, low), low), alpha);
        const __m128i b = _mm_or_si128(_mm_cmpeq_epi32(_mm_and_si128(byte, high), high), alpha);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 8), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 8 + 4), b);
    }
#endif
    // With SSE2 nothing is left for this loop; without it, it does all the work.
    for (; i < whole; ++i) {
        const unsigned byte = bits[i];
        uint32_t* run = out + i * 8;
        for (int bit = 0; bit < 8; ++bit)
            run[bit] = (byte >> bit) & 1 ? kActivePixel : kMaskedPixel;
    }
    std::fill(out + whole * 8, out + cells, kActivePixel);
}

std::vector<uint8_t> BitsFromMaskImage(const QImage& mask)
{
    std::vector<uint8_t> bits;
    StoreMaskImage(mask, bits);
    return bits;
}

void StoreMaskImage(const QImage& mask, std::vector<uint8_t>& bits)
{
    // A null image clears the mask, which then lets all cells count.
    if (mask.isNull()) {
        bits.clear();
        return;
    }
    const QImage rgb
        = mask.format() == QImage::Format_RGB32 || mask.format() == QImage::Format_ARGB32
        ? mask
        : mask.convertToFormat(QImage::Format_RGB32);
    const size_t bytes = ByteCount(rgb.width(), rgb.height());
    // Every byte is written below: a refresh's bytes keep their storage
    // without a fill.
    bits.resize(bytes);
    const uint32_t* in = Pixels(rgb);
    size_t i = 0;
#if defined(__SSE2__)
    // A pixel is masked where its colour is 0: the sign bits of the lanes
    // equal to zero give the masked cells of four pixels.
    const __m128i colour = _mm_set1_epi32(0x00FFFFFF);
    const __m128i zero = _mm_setzero_si128();
    for (; i < bytes; ++i) {
        const __m128i a
            = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * 8)), colour);
        const __m128i b = _mm_and_si128(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * 8 + 4)), colour);
        // If only pixels 0 and 2 of the eight are black, masked is 5 and the stored byte is its
        // complement, 0xFA.
        const int masked = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, zero)))
            | (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(b, zero))) << 4);
        bits[i] = uint8_t(~masked);
    }
#endif
    for (; i < bytes; ++i) {
        const uint32_t* run = in + i * 8;
        unsigned byte = 0;
        // Alpha is ignored and any colour other than black makes the cell active.
        for (int bit = 0; bit < 8; ++bit)
            byte |= unsigned((run[bit] & 0xFFFFFFu) != 0) << bit;
        bits[i] = uint8_t(byte);
    }
}

void ComposeDisplay(const QImage& camera, const QImage& mask, QImage& display)
{
    if (camera.size() != mask.size() || camera.isNull())
        return;
    const QImage rgb = camera.format() == QImage::Format_RGB32
        ? camera
        : camera.convertToFormat(QImage::Format_RGB32);
    // A display image that already fits is reused, so repeated refreshes need no new allocation.
    if (display.size() != camera.size() || display.format() != QImage::Format_RGB32)
        display = QImage(camera.size(), QImage::Format_RGB32);
    if (display.isNull())
        return;
    const uint32_t* from = Pixels(rgb);
    const uint32_t* cells = Pixels(mask);
    uint32_t* out = Pixels(display);
    const size_t count = size_t(camera.width()) * size_t(camera.height());
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i colour = _mm_set1_epi32(0x00FFFFFF);
    const __m128i black = _mm_set1_epi32(int(kMaskedPixel));
    const __m128i zero = _mm_setzero_si128();
    // Four pixels at a time; the plain loop below takes the up to three that remain.
    for (; i + 4 <= count; i += 4) {
        const __m128i masked = _mm_cmpeq_epi32(
            _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + i)), colour),
            zero);
        const __m128i pixel = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
            _mm_or_si128(_mm_andnot_si128(masked, pixel), _mm_and_si128(masked, black)));
    }
#endif
    for (; i < count; ++i)
        out[i] = cells[i] & 0xFFFFFFu ? from[i] : kMaskedPixel;
}

namespace {

// The one pass of RebuildImages over grid-sized Format_RGB32 images; the
// mask's cells are written only with kWriteCells (a mask that holds the
// bits already keeps its own), but those without a bit are set active
// either way.
template <bool kWriteCells>
void RebuildPass(std::span<const uint8_t> bits, const QImage& camera, QImage& mask, QImage& display)
{
    if (display.size() != camera.size() || display.format() != QImage::Format_RGB32)
        display = QImage(camera.size(), QImage::Format_RGB32);
    if (display.isNull())
        return;
    const uint32_t* from = Pixels(camera);
    uint32_t* cells = Pixels(mask);
    uint32_t* out = Pixels(display);
    const size_t count = size_t(mask.width()) * size_t(mask.height());
    const size_t whole = std::min(count / 8, bits.size());
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i low = _mm_setr_epi32(1, 2, 4, 8);
    const __m128i high = _mm_setr_epi32(16, 32, 64, 128);
    const __m128i black = _mm_set1_epi32(int(kMaskedPixel));
    for (; i < whole; ++i) {
        const __m128i byte = _mm_set1_epi32(bits[i]);
        const __m128i onA = _mm_cmpeq_epi32(_mm_and_si128(byte, low), low);
        const __m128i onB = _mm_cmpeq_epi32(_mm_and_si128(byte, high), high);
        const size_t at = i * 8;
        if constexpr (kWriteCells) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(cells + at), _mm_or_si128(onA, black));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(cells + at + 4), _mm_or_si128(onB, black));
        }
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 4));
        // Lanes with a set bit take the camera pixel, the others the masked pixel. The bits are
        // used directly, so the mask image need not be read back.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at),
            _mm_or_si128(_mm_and_si128(onA, a), _mm_andnot_si128(onA, black)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at + 4),
            _mm_or_si128(_mm_and_si128(onB, b), _mm_andnot_si128(onB, black)));
    }
#endif
    for (; i < whole; ++i) {
        const unsigned byte = bits[i];
        for (size_t bit = 0; bit < 8; ++bit) {
            const size_t at = i * 8 + bit;
            const bool on = (byte >> bit) & 1;
            if constexpr (kWriteCells)
                cells[at] = on ? kActivePixel : kMaskedPixel;
            out[at] = on ? from[at] : kMaskedPixel;
        }
    }
    for (size_t at = whole * 8; at < count; ++at) {
        cells[at] = kActivePixel;
        out[at] = from[at];
    }
}

// Whether the one pass applies: a Format_RGB32 camera image of the mask's
// size and a 32-bit mask.
bool OnePass(const QImage& camera, const QImage& mask)
{
    return !camera.isNull() && camera.size() == mask.size() && mask.depth() == 32
        && camera.format() == QImage::Format_RGB32;
}

} // namespace

// Gives what FillMaskImage followed by ComposeDisplay would, but in one walk over the pixels;
// images that do not qualify take those two steps.
void RebuildImages(
    std::span<const uint8_t> bits, const QImage& camera, QImage& mask, QImage& display)
{
    if (!OnePass(camera, mask)) {
        FillMaskImage(bits, mask);
        ComposeDisplay(camera, mask, display);
        return;
    }
    RebuildPass<true>(bits, camera, mask, display);
}

// For a mask image that already holds these bits: only the display is redrawn from them. In the
// fallback the mask's cells are rewritten as well.
void RedrawDisplay(
    std::span<const uint8_t> bits, const QImage& camera, QImage& mask, QImage& display)
{
    if (!OnePass(camera, mask)) {
        RebuildImages(bits, camera, mask, display);
        return;
    }
    RebuildPass<false>(bits, camera, mask, display);
}

// The scale is image cells per window pixel: an image 320 wide in a window 640 wide gives 0.5. An
// empty size yields nullopt, which avoids dividing by zero.
std::optional<CellScale> ScaleOf(QSize image, QSize client)
{
    if (image.isEmpty() || client.isEmpty())
        return std::nullopt;
    return CellScale {
        double(image.width()) / client.width(), double(image.height()) / client.height()};
}

// The result is not clipped, so a point outside the window can give a cell outside the grid.
QPoint CellOfPoint(QPoint p, CellScale scale)
{
    return {Trunc(p.x() * scale.sx), Trunc(p.y() * scale.sy)};
}

// The brush covers 17 window pixels, starting 7 before the point. At scale 0.5 and point (100,
// 100) it starts at cell 46 and is 8 cells wide and high. A scale below 1/17 leaves no whole cell
// and gives an empty rectangle.
QRect BrushCells(QPoint p, CellScale scale, QSize grid)
{
    p = Bounded(p);
    return ClipToGrid(Trunc((p.x() - 7) * scale.sx - 0.5), Trunc((p.y() - 7) * scale.sy - 0.5),
        Trunc(17 * scale.sx), Trunc(17 * scale.sy), grid);
}

// The corners may come in any order. At scale 0.5, (40, 20) and (20, 60) give a rectangle at cell
// (9, 9), 10 wide and 20 high. Corners sharing a column or row give an empty one.
QRect RectangleCells(QPoint a, QPoint b, CellScale scale, QSize grid)
{
    a = Bounded(a);
    b = Bounded(b);
    const int left = std::min(a.x(), b.x());
    const int right = std::max(a.x(), b.x());
    const int top = std::min(a.y(), b.y());
    const int bottom = std::max(a.y(), b.y());
    return ClipToGrid(Trunc(scale.sx * left - 0.5), Trunc(scale.sy * top - 0.5),
        Trunc(scale.sx * (right - left)), Trunc(scale.sy * (bottom - top)), grid);
}

// Walks one pixel at a time along the longer axis, so the stroke has no gaps, and includes both
// ends. From (0, 0) to (4, 2) it gives (0, 0), (1, 1), (2, 1), (3, 2), (4, 2).
std::vector<QPoint> StrokePoints(QPoint from, QPoint to)
{
    from = Bounded(from);
    to = Bounded(to);
    const int dx = to.x() - from.x();
    const int dy = to.y() - from.y();
    const int steps = std::max(std::abs(dx), std::abs(dy));
    std::vector<QPoint> points;
    points.reserve(size_t(steps) + 1);
    for (int i = 0; i <= steps; ++i) {
        // Equal ends give zero steps and one point; the test avoids 0 / 0.
        const double t = steps ? double(i) / steps : 0.0;
        points.emplace_back(
            int(std::floor(from.x() + dx * t + 0.5)), int(std::floor(from.y() + dy * t + 0.5)));
    }
    return points;
}

void FillCells(QImage& image, const QRect& cells, uint32_t argb)
{
    const QRect area = cells.intersected(image.rect());
    if (area.isEmpty() || image.depth() != 32)
        return;
    // QRect's bottom is the last row inside the rectangle, hence <=.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        uint32_t* row = reinterpret_cast<uint32_t*>(image.scanLine(y));
        std::fill_n(row + area.left(), area.width(), argb);
    }
}

void CopyCells(const QImage& from, QImage& to, const QRect& cells)
{
    // Clipped to both images, because the cells are copied to the same position and the two may
    // differ in size.
    const QRect area = cells.intersected(to.rect()).intersected(from.rect());
    if (area.isEmpty() || from.depth() != 32 || to.depth() != 32)
        return;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const uint32_t* in = reinterpret_cast<const uint32_t*>(from.constScanLine(y));
        uint32_t* out = reinterpret_cast<uint32_t*>(to.scanLine(y));
        std::memcpy(out + area.left(), in + area.left(), size_t(area.width()) * 4);
    }
}

} // namespace zk::mask
