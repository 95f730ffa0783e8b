/*
 * Reduces a frame to one 16-bit signature per cell and measures how far the cells have moved from
 * a background. Signatures adds up the channels one cell row at a time through AddRow and a sum
 * function chosen by path. CompareCells then updates the caller's background and change counters,
 * which carry the state from frame to frame. BlobScanner::Scan and PaintChangedCells read those
 * counters, so they belong after CompareCells. MotionOfBlobs turns the scan's best rectangle into
 * the final rectangle and motion value.
 */
#include "camera/MotionAnalysis.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Says that the AVX2 code is built in, not that the processor can run it; HaveAvx2 asks that at
// run time.
#define ZK_MOTION_AVX2 1
#endif

namespace zk::motion {
namespace {

// Channel sums of a run of pixels: blue, green, red.
struct Sums {
    uint32_t b = 0, g = 0, r = 0;
};

// The map advances one byte per pixel while p advances `step` bytes, so one loop serves 24-bit (3)
// and 32-bit (4) rows. It also finishes the pixels left over by the vector versions.
void SumPortable(const uint8_t* p, const uint8_t* map, int n, int step, Sums& s)
{
    for (int i = 0; i < n; ++i, p += step) {
        if (map && !map[i])
            continue;
        s.b += p[0];
        s.g += p[1];
        s.r += p[2];
    }
}

#if defined(__SSE2__)
// 16-bit lanes hold at most 2 values of 255 per 4 pixels: 512 pixels fit.
constexpr int kSse2Chunk = 512;

// Four map bytes, each spread over the four bytes of its pixel: 0xFF where
// the pixel does not count.
inline __m128i Sse2Masked(const uint8_t* map)
{
    uint32_t bits;
    // memcpy reads the four map bytes at any alignment.
    std::memcpy(&bits, map, 4);
    __m128i m = _mm_cvtsi32_si128(int(bits));
    // Doubling the bytes and then the 16-bit pairs repeats each map byte four times: a b c d
    // becomes aaaa bbbb cccc dddd.
    m = _mm_unpacklo_epi8(m, m);
    m = _mm_unpacklo_epi16(m, m);
    return _mm_cmpeq_epi8(m, _mm_setzero_si128());
}

void SumSse2(const uint8_t* p, const uint8_t* map, int n, Sums& s)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i total = zero;
    int i = 0;
    while (i + 4 <= n) {
        // A chunk is at most 128 turns, and a turn adds up to 2 x 255 to a lane: 65280, still
        // below 65536. The mask keeps whole groups of four, so n = 10 ends at 8 and leaves two
        // pixels for the tail.
        const int end = std::min(n, i + kSse2Chunk) & ~3;
        __m128i acc = zero;
        for (; i < end; i += 4) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * i));
            if (map)
                v = _mm_andnot_si128(Sse2Masked(map + i), v);
            acc = _mm_add_epi16(acc, _mm_unpacklo_epi8(v, zero));
            acc = _mm_add_epi16(acc, _mm_unpackhi_epi8(v, zero));
        }
        // Widens the lanes to 32 bits before the next chunk starts again from zero. Both halves of
        // acc are ordered B, G, R, fourth byte, so they add up lane by lane.
        total = _mm_add_epi32(total, _mm_unpacklo_epi16(acc, zero));
        total = _mm_add_epi32(total, _mm_unpackhi_epi16(acc, zero));
    }
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), total);
    // lanes[3] holds the sum of the fourth bytes and is dropped.
    s.b += lanes[0];
    s.g += lanes[1];
    s.r += lanes[2];
    SumPortable(p + 4 * i, map ? map + i : nullptr, n - i, 4, s);
}
#endif

#if defined(ZK_MOTION_AVX2)
// Eight pixels a turn, four in each 128-bit lane, so a 16-bit lane again takes 128 x 2 x 255 =
// 65280 at most.
constexpr int kAvx2Chunk = 1024;

// Only this function is compiled for AVX2, so the rest of the program still runs on processors
// without it. Call it only after HaveAvx2 has said yes.
__attribute__((target("avx2"))) void SumAvx2(const uint8_t* p, const uint8_t* map, int n, Sums& s)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4,
        4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7);
    __m256i total = zero;
    int i = 0;
    while (i + 8 <= n) {
        const int end = std::min(n, i + kAvx2Chunk) & ~7;
        __m256i acc = zero;
        for (; i < end; i += 8) {
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * i));
            if (map) {
                int64_t bits;
                std::memcpy(&bits, map + i, 8);
                // Each lane's shuffle reads its own copy of the eight bytes.
                const __m256i m = _mm256_shuffle_epi8(_mm256_set1_epi64x(bits), spread);
                v = _mm256_andnot_si256(_mm256_cmpeq_epi8(m, zero), v);
            }
            // The unpacks work within each 128-bit lane, so pixels are not taken in row order; for
            // a sum that makes no difference.
            acc = _mm256_add_epi16(acc, _mm256_unpacklo_epi8(v, zero));
            acc = _mm256_add_epi16(acc, _mm256_unpackhi_epi8(v, zero));
        }
        total = _mm256_add_epi32(total, _mm256_unpacklo_epi16(acc, zero));
        total = _mm256_add_epi32(total, _mm256_unpackhi_epi16(acc, zero));
    }
    // Both 128-bit halves hold B, G, R and fourth-byte sums, so adding them folds the total into
    // one set.
    const __m128i half
        = _mm_add_epi32(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), half);
    s.b += lanes[0];
    s.g += lanes[1];
    s.r += lanes[2];
    // Up to seven pixels remain: SumSse2 takes four of them if it can and passes the rest to
    // SumPortable.
    SumSse2(p + 4 * i, map ? map + i : nullptr, n - i, s);
}

bool HaveAvx2()
{
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif

using SumFunction = void (*)(const uint8_t*, const uint8_t*, int, Sums&);

void SumPortable32(const uint8_t* p, const uint8_t* map, int n, Sums& s)
{
    SumPortable(p, map, n, 4, s);
}

// A path that is not built in falls through to the portable function. The processor is not asked
// here; Signatures does that first.
SumFunction Sum32(SumPath path)
{
    switch (path) {
#if defined(ZK_MOTION_AVX2)
    case SumPath::Avx2:
        return SumAvx2;
#endif
#if defined(__SSE2__)
    case SumPath::Sse2:
        return SumSse2;
#endif
    default:
        return SumPortable32;
    }
}

// Adds one memory row of every cell of a cell row to `sums` (B, G, R per
// column). The portable path reads the map of every cell; the others skip
// cells the map leaves whole or empty, which gives the same sums.
void AddRow(const uint8_t* row, const uint8_t* map, const CellCover* covers, const FrameShape& f,
    const CellGrid& grid, SumPath path, uint64_t* sums)
{
    const int m = grid.size;
    const int bytes = f.bits / 8;
    // 24-bit rows go through SumPortable whatever the path, as the vector versions expect four
    // bytes per pixel.
    const SumFunction sum32 = f.bits == 32 ? Sum32(path) : nullptr;
    for (int c = 0; c < grid.cols; ++c) {
        const uint8_t* cellMap = map ? map + size_t(c) * size_t(m) : nullptr;
        if (path != SumPath::Portable && covers) {
            if (covers[c] == CellCover::Empty)
                continue;
            // With a null map the sum function skips the masking. This relies on the covers having
            // been computed from the same map.
            if (covers[c] == CellCover::Full)
                cellMap = nullptr;
        }
        Sums s;
        const uint8_t* p = row + size_t(c) * size_t(m) * size_t(bytes);
        if (sum32)
            sum32(p, cellMap, m, s);
        else
            SumPortable(p, cellMap, m, bytes, s);
        sums[3 * c] += s.b;
        sums[3 * c + 1] += s.g;
        sums[3 * c + 2] += s.r;
    }
}

// YUY2: the average of a cell's Y bytes and of its V bytes (odd pixels).
void Yuy2Signatures(const uint8_t* pixels, const FrameShape& f, const CellGrid& grid,
    uint16_t* signatures, uint64_t* sums)
{
    const int m = grid.size;
    for (int r = 0; r < grid.rows; ++r) {
        // Two entries per column are used here, Y and V, which fit in the scratch of three per
        // column.
        std::fill(sums, sums + 2 * size_t(grid.cols), 0);
        for (int y = 0; y < m; ++y) {
            const uint8_t* row = pixels + (size_t(r) * size_t(m) + size_t(y)) * f.stride;
            for (int c = 0; c < grid.cols; ++c) {
                uint64_t ySum = 0, vSum = 0;
                // x counts from the frame's left edge, not the cell's, because the place of the V
                // bytes depends on the pixel's position in the row. For x = 1 the Y is byte 2 and
                // the V byte 3.
                for (int x = c * m; x < (c + 1) * m; ++x) {
                    ySum += row[2 * size_t(x)];
                    if (x & 1)
                        vSum += row[2 * size_t(x) + 1];
                }
                sums[2 * c] += ySum;
                sums[2 * c + 1] += vSum;
            }
        }
        for (int c = 0; c < grid.cols; ++c) {
            int odd = 0;
            for (int x = c * m; x < (c + 1) * m; ++x)
                odd += x & 1;
            // With an odd cell size the number of odd pixels varies by column: at size 5, column 0
            // covers x 0..4 with two of them and column 1 covers 5..9 with three. At size 1 the
            // even columns have none, hence the test for zero below.
            const uint64_t vCount = uint64_t(odd) * uint64_t(m);
            const uint64_t y = sums[2 * c] / (uint64_t(m) * uint64_t(m));
            const uint64_t v = vCount ? sums[2 * c + 1] / vCount : 0;
            // Both averages are at most 255, so they fill the high and low byte without overlap.
            // The low byte is the V average here, where RGB frames carry a hue.
            signatures[size_t(r) * size_t(grid.cols) + size_t(c)] = uint16_t(y * 256 + v);
        }
    }
}

// The right and bottom ends are taken as exclusive, so a default rectangle is empty, and so is one
// whose first and last column are the same.
bool Empty(const CellRect& r)
{
    return r.right <= r.left || r.bottom <= r.top;
}

// No cell is inside a default rectangle, so Scan needs no separate test before it has found a
// first region.
bool Inside(const CellRect& r, int col, int row)
{
    return r.left <= col && col < r.right && r.top <= row && row < r.bottom;
}

// Rectangles that merely share an edge do not meet.
bool Meet(const CellRect& a, const CellRect& b)
{
    return std::max(a.left, b.left) < std::min(a.right, b.right)
        && std::max(a.top, b.top) < std::min(a.bottom, b.bottom);
}

// An empty side is ignored, so a default rectangle at 0,0 does not stretch the result to the
// origin.
CellRect Union(const CellRect& a, const CellRect& b)
{
    if (Empty(a))
        return b;
    if (Empty(b))
        return a;
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
        std::max(a.bottom, b.bottom)};
}

} // namespace

// Searches upwards from a 32nd of the height for a size that divides both sides. 640 x 480 starts
// at 15, which does not divide 640, and takes 16, giving 40 x 30 cells. 1920 x 1080 starts at 33
// and takes 40.
int CellSize(int width, int height)
{
    int c = std::max(1, height / 32);
    while (c < height && (height % c != 0 || width % c != 0))
        ++c;
    if (c < height)
        return c;
    if (height % 8 == 0 && width % 8 == 0)
        return 8;
    if (height % 10 == 0 && width % 10 == 0)
        return 10;
    // This size need not divide the frame: 1366 x 768 ends here, and two pixel columns fall
    // outside the cells.
    return 4;
}

FrameShape DibShape(int width, int height, int bits)
{
    // Rounds the row's bits up to 32-bit units: 5 pixels of 24 bits are 120 bits, so 4 units or 16
    // bytes.
    return {width, height, bits, (size_t(width) * size_t(bits) + 31) / 32 * 4};
}

void CellCovers(
    const uint8_t* pixelMap, const FrameShape& frame, const CellGrid& grid, CellCover* covers)
{
    const int m = grid.size;
    const int whole = m * m;
    for (int r = 0; r < grid.rows; ++r) {
        for (int c = 0; c < grid.cols; ++c) {
            int counted = 0;
            for (int y = 0; y < m; ++y) {
                // Map rows are `width` bytes apart without padding, unlike the frame's rows, which
                // are `stride` apart.
                const uint8_t* map = pixelMap + (size_t(r) * size_t(m) + size_t(y)) * size_t(frame.width)
                    + size_t(c) * size_t(m);
                for (int x = 0; x < m; ++x)
                    counted += map[x] != 0;
            }
            covers[size_t(r) * size_t(grid.cols) + size_t(c)]
                = counted == whole ? CellCover::Full : counted == 0 ? CellCover::Empty : CellCover::Mixed;
        }
    }
}

uint8_t HueOfSums(uint64_t red, uint64_t green, uint64_t blue, int size)
{
    const int64_t r = int64_t(red), g = int64_t(green), b = int64_t(blue);
    // The grey tolerance, scaled to sums over a whole cell. At size 16 it is 65536 / 28 = 2340,
    // about 9 levels per pixel over 256 pixels. Red is compared with green and with blue. In a
    // partly masked cell the sums are smaller but the tolerance is not, so it reads as grey
    // sooner.
    const int64_t k = int64_t(size) * size * 256 / 28;
    if ((std::llabs(r - g) <= k && std::llabs(r - b) <= k) || (r == g && g == b))
        return 0;
    // The channels are not all equal past this point, so the largest one exceeds `low` and no
    // division below is by zero.
    const int64_t low = std::min({r, g, b});
    double h6;
    if (r >= g && r >= b) {
        h6 = double(g - b) / double(r - low);
        if (h6 < 0)
            h6 += 6;
    } else if (g >= b) {
        h6 = 2 + double(b - r) / double(g - low);
    } else {
        h6 = 4 + double(r - g) / double(b - low);
    }
    // Maps the six sextants onto one byte: pure green is 2, giving 85, and pure blue is 4, giving
    // 170. Pure red gives 0 and is raised to 1, because 0 stands for grey.
    const int hue = int(std::floor(h6 * 42.666));
    return uint8_t(std::clamp(hue, 1, 255));
}

uint16_t SignatureOfSums(uint64_t red, uint64_t green, uint64_t blue, int size)
{
    // The weights add up to 256, so the quotient is the luminance times 256 and its high byte is
    // already in place. Averages of 100 in all three channels give 25600, which is 100 in the high
    // byte.
    const uint64_t luminance
        = (76 * red + 150 * green + 30 * blue) / (uint64_t(size) * uint64_t(size));
    return uint16_t((std::min<uint64_t>(luminance, 0xFFFF) & 0xFF00) | HueOfSums(red, green, blue, size));
}

bool SumPathAvailable(SumPath path)
{
    switch (path) {
    case SumPath::Portable:
        return true;
    case SumPath::Sse2:
#if defined(__SSE2__)
        return true;
#else
        return false;
#endif
    case SumPath::Avx2:
#if defined(ZK_MOTION_AVX2)
        return HaveAvx2();
#else
        return false;
#endif
    }
    return false;
}

SumPath BestSumPath()
{
    // Settled at the first call and kept, as the processor does not change while the program runs.
    static const SumPath best = SumPathAvailable(SumPath::Avx2) ? SumPath::Avx2
        : SumPathAvailable(SumPath::Sse2)                        ? SumPath::Sse2
                                                                 : SumPath::Portable;
    return best;
}

void Signatures(const uint8_t* pixels, const FrameShape& frame, const CellGrid& grid,
    const uint8_t* pixelMap, const CellCover* covers, uint16_t* signatures, uint64_t* sums,
    SumPath path)
{
    if (frame.bits == 16) {
        Yuy2Signatures(pixels, frame, grid, signatures, sums);
        return;
    }
    // Keeps a caller's choice from running instructions the processor lacks; the sums come out the
    // same on the portable path.
    if (!SumPathAvailable(path))
        path = SumPath::Portable;
    const int m = grid.size;
    for (int r = 0; r < grid.rows; ++r) {
        std::fill(sums, sums + 3 * size_t(grid.cols), 0);
        // Covers are per cell and so stay the same for the m pixel rows below, while the map
        // pointer moves with each line.
        const CellCover* rowCovers = covers ? covers + size_t(r) * size_t(grid.cols) : nullptr;
        for (int y = 0; y < m; ++y) {
            const size_t line = size_t(r) * size_t(m) + size_t(y);
            AddRow(pixels + line * frame.stride,
                pixelMap ? pixelMap + line * size_t(frame.width) : nullptr, rowCovers, frame,
                grid, path, sums);
        }
        uint16_t* out = signatures + size_t(r) * size_t(grid.cols);
        // The sums are stored blue, green, red, but SignatureOfSums takes red first.
        for (int c = 0; c < grid.cols; ++c)
            out[c] = SignatureOfSums(sums[3 * c + 2], sums[3 * c + 1], sums[3 * c], m);
    }
}

bool CellChanged(uint16_t current, uint16_t background, int contrast, bool luminanceOnly)
{
    const int luminance = current >> 8;
    // A luminance difference is enough by itself; hue is looked at only when this test fails.
    if (std::abs(luminance - (background >> 8)) >= contrast)
        return true;
    const int hue = current & 0xFF;
    const int backgroundHue = background & 0xFF;
    // Hue is left out for dark cells and when either side is grey, since 0 is a marker and not a
    // position on the hue circle.
    if (luminanceOnly || luminance <= 64 || hue == 0 || backgroundHue == 0)
        return false;
    // Hue wraps round, so the shorter way counts: 250 and 5 differ by 245, which becomes 10. The
    // distance is at most 127, so a contrast above that cannot be met by hue.
    int d = std::abs(hue - backgroundHue);
    if (d >= 128)
        d = 255 - d;
    return d >= contrast;
}

int64_t CompareCells(const uint16_t* signatures, uint16_t* background, uint8_t* counters,
    size_t cells, const CompareRule& rule)
{
    // The counter is tested before it is raised. With 5, six changed frames bring it to 6 and the
    // seventh is absorbed, though it still counts as changed; with 12 it is the fourteenth. If the
    // cell keeps changing after that, the background follows it each frame until a comparison
    // finds no change.
    const int absorbAfter = rule.active ? 12 : 5;
    int64_t changedPixels = 0;
    for (size_t i = 0; i < cells; ++i) {
        const bool changed
            = CellChanged(signatures[i], background[i], rule.contrast, rule.luminanceOnly);
        if (counters[i] > absorbAfter)
            background[i] = signatures[i];
        if (changed) {
            // Wrapping to 0 would make a long-changed cell look unchanged to the blob scan and the
            // painting.
            if (counters[i] < 255)
                ++counters[i];
            changedPixels += rule.cellPixels;
        } else {
            counters[i] = 0;
        }
    }
    return changedPixels;
}

double ChangedFraction(int64_t changedPixels, int64_t activePixels)
{
    return activePixels > 0 ? double(changedPixels) / double(activePixels) : 0.0;
}

// Both limits are strict. A frame without active pixels has fraction 0 and so relearns.
bool RelearnsBackground(double fraction)
{
    return fraction < 0.01 || fraction > 0.95;
}

bool BlobScanner::Allocate(int cols, int rows)
{
    try {
        // One entry more than there are cells per line: entry 0 stays 0, and Scan builds the
        // running counts up from it.
        m_rowRuns.assign(size_t(rows) * (size_t(cols) + 1), 0);
        m_colRuns.assign(size_t(cols) * (size_t(rows) + 1), 0);
    } catch (const std::bad_alloc&) {
        // With zero rows and columns left, a later Scan returns an empty result without touching
        // the tables.
        Free();
        return false;
    }
    m_cols = cols;
    m_rows = rows;
    return true;
}

void BlobScanner::Free()
{
    m_rowRuns = {};
    m_colRuns = {};
    m_cols = m_rows = 0;
}

int BlobScanner::RowCount(int row, int first, int last) const
{
    const int32_t* runs = m_rowRuns.data() + size_t(row) * (size_t(m_cols) + 1);
    return runs[last + 1] - runs[first];
}

int BlobScanner::ColumnCount(int col, int first, int last) const
{
    const int32_t* runs = m_colRuns.data() + size_t(col) * (size_t(m_rows) + 1);
    return runs[last + 1] - runs[first];
}

// Grows a region from a seed in passes until none joins anything: the
// columns beside it, the row below its top, and a row past its last row
// while that last row is at least half changed.
CellRect BlobScanner::Grow(int col, int row) const
{
    CellRect g {col, row, col, row};
    for (;;) {
        bool joined = false;
        const int h = g.bottom - g.top + 1;
        // A neighbouring column joins when at least half its cells beside the region are changed,
        // rounded up: 2 of 3, or 2 of 4.
        if (g.left > 0 && ColumnCount(g.left - 1, g.top, g.bottom) >= (h + 1) / 2) {
            --g.left;
            joined = true;
        }
        if (g.right + 1 < m_cols && ColumnCount(g.right + 1, g.top, g.bottom) >= (h + 1) / 2) {
            ++g.right;
            joined = true;
        }
        // Measured after the columns have joined, so the row tests use the new width.
        const int w = g.right - g.left + 1;
        if (g.top > 0 && RowCount(g.top - 1, g.left, g.right) >= (w + 1) / 2) {
            --g.top;
            joined = true;
        }
        if (g.bottom + 1 < m_rows && RowCount(g.bottom, g.left, g.right) >= (w + 1) / 2) {
            ++g.bottom;
            joined = true;
        }
        // A pass that joins something enlarges the region within the grid, so the loop must end.
        if (!joined)
            return g;
    }
}

BlobScan BlobScanner::Scan(const uint8_t* counters)
{
    // Borrowed for the length of the scan, because Changed reads through it; it needs an entry for
    // each cell of the allocated grid.
    m_counters = counters;
    const size_t rowStep = size_t(m_cols) + 1;
    const size_t colStep = size_t(m_rows) + 1;
    for (int r = 0; r < m_rows; ++r) {
        for (int c = 0; c < m_cols; ++c) {
            const int32_t changed = Changed(c, r) ? 1 : 0;
            m_rowRuns[size_t(r) * rowStep + size_t(c) + 1] = m_rowRuns[size_t(r) * rowStep + size_t(c)] + changed;
            m_colRuns[size_t(c) * colStep + size_t(r) + 1] = m_colRuns[size_t(c) * colStep + size_t(r)] + changed;
        }
    }
    BlobScan scan;
    for (int r = 0; r < m_rows; ++r) {
        if (RowCount(r, 0, m_cols - 1) == 0)
            continue;
        for (int c = 0; c < m_cols;) {
            if (!Changed(c, r)) {
                ++c;
                continue;
            }
            if (Inside(scan.best, c, r)) {
                // Goes past the rectangle's last column, so cells already covered do not grow the
                // same region again.
                c = scan.best.right + 1;
                continue;
            }
            // Grow marks nothing as visited, so several seeds can yield overlapping regions;
            // merging with the best rectangle below absorbs those that lie close to it.
            const CellRect region = Grow(c, r);
            const int64_t cells = int64_t(region.right - region.left + 1) * (region.bottom - region.top + 1);
            // Regions of three cells or fewer are neither counted nor merged.
            if (cells > 3) {
                ++scan.blobs;
                const CellRect& b = scan.best;
                // Widens the best rectangle by four cells on each side, so that nearby regions
                // merge. With its right at 10 the limit is 14, and a region two or more columns
                // wide may start as late as 13 if the rows overlap.
                const CellRect near = b == CellRect {} ? CellRect {-4, -4, 4, 4}
                                                       : CellRect {b.left - 4, b.top - 4, b.right + 4, b.bottom + 4};
                if (Meet(near, region)) {
                    // The region became part of the best rectangle, so the count just added is
                    // taken back.
                    --scan.blobs;
                    scan.best = Union(scan.best, region);
                } else if (cells > int64_t(b.right - b.left) * (b.bottom - b.top)) {
                    scan.best = region;
                }
            }
            ++c;
        }
    }
    m_counters = nullptr;
    return scan;
}

BlobMotion MotionOfBlobs(
    const BlobScan& scan, const CellGrid& grid, int64_t activePixels, double fraction)
{
    if (Empty(scan.best))
        return {scan.best, fraction};
    // Turns memory rows into rows from the top, which also swaps the two ends: with 30 rows, 2..5
    // becomes 24..27.
    CellRect turned {scan.best.left, grid.rows - scan.best.bottom - 1, scan.best.right,
        grid.rows - scan.best.top - 1};
    int64_t area = int64_t(turned.right - turned.left) * (turned.bottom - turned.top);
    if (scan.blobs > 31 && area < 8) {
        turned = {};
        area = 0;
    }
    // Columns 4..8 and rows 24..27 give an area of 4 x 3 = 12. With cells of 16 that is 12 x 256 /
    // 2 = 1536 pixels, or 0.005 of 307200 active ones.
    const int64_t pixels = area * grid.size * grid.size / 2;
    return {turned, activePixels > 0 ? double(pixels) / double(activePixels) : 0.0};
}

// Overwrites the pixels that Signatures reads, so it must run after the signatures of this frame
// are taken. The fourth byte of 32-bit pixels is left as it was.
void PaintChangedCells(
    uint8_t* pixels, const FrameShape& frame, const CellGrid& grid, const uint8_t* counters)
{
    if (frame.bits != 24 && frame.bits != 32)
        return;
    const int bytes = frame.bits / 8;
    const int m = grid.size;
    for (int r = 0; r < grid.rows; ++r) {
        for (int c = 0; c < grid.cols; ++c) {
            if (!counters[size_t(r) * size_t(grid.cols) + size_t(c)])
                continue;
            for (int y = 0; y < m; ++y) {
                uint8_t* p = pixels + (size_t(r) * size_t(m) + size_t(y)) * frame.stride
                    + size_t(c) * size_t(m) * size_t(bytes);
                for (int x = 0; x < m; ++x, p += bytes) {
                    p[0] = 255;
                    p[1] = 0;
                    p[2] = 0;
                }
            }
        }
    }
}

} // namespace zk::motion
