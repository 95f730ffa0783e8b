// The motion detector's arithmetic over small synthetic frames and cell
// grids: cell sizes, signatures (every SIMD path against the portable one),
// the comparison with the background, the fraction and the blob scan.
#include "camera/MotionAnalysis.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zk::motion {
namespace {

TEST(MotionCells, CellSizeTable)
{
    const struct {
        int width, height, cell;
    } rows[] = {
        {320, 240, 8},
        {640, 480, 16},
        {352, 288, 16},
        {1366, 768, 4}, // no divisor from 24 up: neither 8 nor 10 fits 1366
        {1920, 1080, 40},
        {1280, 720, 40},
        {3840, 2160, 80},
        {296, 328, 8}, // no common divisor from 10 up, both multiples of 8
        {1010, 1000, 10}, // nor from 31 up, multiples of 10 only
    };
    for (const auto& r : rows)
        EXPECT_EQ(CellSize(r.width, r.height), r.cell) << r.width << "x" << r.height;
}

// A 32-bit bottom-up frame of one cell size's grid, painted cell by cell.
struct Frame {
    Frame(int width, int height, int bits = 32)
        : shape(DibShape(width, height, bits))
        , pixels(shape.stride * size_t(height), 0)
    {
    }
    uint8_t* At(int x, int memoryRow) { return &pixels[size_t(memoryRow) * shape.stride + size_t(x) * size_t(shape.bits / 8)]; }
    void Fill(int x0, int y0, int w, int h, uint8_t b, uint8_t g, uint8_t r)
    {
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x) {
                uint8_t* p = At(x, y);
                p[0] = b;
                p[1] = g;
                p[2] = r;
            }
    }
    FrameShape shape;
    std::vector<uint8_t> pixels;
};

uint16_t OneCellSignature(Frame& frame, const uint8_t* map = nullptr)
{
    const CellGrid grid {8, 1, 1};
    uint16_t signature = 0;
    std::vector<uint64_t> sums(3);
    Signatures(frame.pixels.data(), frame.shape, grid, map, nullptr, &signature, sums.data(),
        SumPath::Portable);
    return signature;
}

// One 8 x 8 cell: luminance (76 R + 150 G + 30 B) / 64 in the high byte, the
// hue in sextants x 42.666 (at least 1) in the low byte, 0 for grey.
TEST(MotionCells, SignatureTable)
{
    const struct {
        const char* name;
        uint8_t left[3], right[3]; // B, G, R of the cell's left and right halves
        uint16_t signature;
    } rows[] = {
        {"grey", {100, 100, 100}, {100, 100, 100}, 0x6400},
        {"pure red", {0, 0, 255}, {0, 0, 255}, 0x4B01},
        {"pure green", {0, 255, 0}, {0, 255, 0}, 0x9555},
        {"pure blue", {255, 0, 0}, {255, 0, 0}, 0x1DAA},
        // Red and blue tie for the largest sum: red's sextant, (G - B) / (R - min)
        // = -1, taken mod 6 = 5.
        {"red beside blue", {0, 0, 255}, {255, 0, 0}, 0x34D5},
        // Within 256 / 28 levels of grey on average: no hue.
        {"nearly grey", {100, 100, 109}, {100, 100, 109}, 0x6600},
        {"just coloured", {100, 100, 110}, {100, 100, 110}, 0x6601},
    };
    for (const auto& r : rows) {
        Frame frame(8, 8);
        frame.Fill(0, 0, 4, 8, r.left[0], r.left[1], r.left[2]);
        frame.Fill(4, 0, 4, 8, r.right[0], r.right[1], r.right[2]);
        EXPECT_EQ(OneCellSignature(frame), r.signature) << r.name;
    }
}

TEST(MotionCells, MaskedPixelsCountAsBlackAndYuy2TakesNoMask)
{
    // White left half masked out: the grey right half's sums over the whole
    // cell's area, so half its luminance.
    Frame frame(8, 8);
    frame.Fill(0, 0, 4, 8, 255, 255, 255);
    frame.Fill(4, 0, 4, 8, 100, 100, 100);
    std::vector<uint8_t> map(64, 1);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 4; ++x)
            map[size_t(y) * 8 + size_t(x)] = 0;
    EXPECT_EQ(OneCellSignature(frame, map.data()), 0x3200);

    // YUY2: the average Y (80 and 120) and the average V.
    Frame yuy2(8, 8, 16);
    for (int y = 0; y < 8; ++y)
        for (int pair = 0; pair < 4; ++pair) {
            uint8_t* p = yuy2.At(2 * pair, y);
            p[0] = 80;
            p[1] = 90;
            p[2] = 120;
            p[3] = 200;
        }
    const std::vector<uint8_t> none(64, 0);
    EXPECT_EQ(OneCellSignature(yuy2), 0x64C8);
    EXPECT_EQ(OneCellSignature(yuy2, none.data()), 0x64C8);
}

// Every SIMD path gives the portable path's signatures: random pictures at
// cell sizes whose rows leave tails past the vector width, with no mask, a
// mask of whole and mixed cells, and cells masked out entirely.
TEST(MotionCells, SimdSignaturesMatchPortable)
{
    std::vector<SumPath> paths;
    for (SumPath path : {SumPath::Sse2, SumPath::Avx2})
        if (SumPathAvailable(path))
            paths.push_back(path);
    ASSERT_FALSE(paths.empty()) << "no SIMD path on this processor";
    std::mt19937 random(7);
    const struct {
        int width, height;
    } sizes[] = {{320, 240}, {352, 288}, {1366, 768}, {400, 300}, {1010, 1000}, {296, 328}};
    for (const auto& size : sizes) {
        Frame frame(size.width, size.height);
        for (uint8_t& byte : frame.pixels)
            byte = uint8_t(random());
        const CellGrid grid {CellSize(size.width, size.height), 0, 0};
        const CellGrid cells {grid.size, size.width / grid.size, size.height / grid.size};
        std::vector<uint8_t> map(size_t(size.width) * size_t(size.height), 1);
        // A masked band through the middle rows, and scattered pixels.
        for (size_t i = 0; i < map.size(); ++i)
            if ((i / size_t(size.width)) % 97 < 40 || random() % 13 == 0)
                map[i] = 0;
        std::vector<CellCover> covers(cells.Cells());
        CellCovers(map.data(), frame.shape, cells, covers.data());
        std::vector<uint64_t> sums(3 * size_t(cells.cols));
        for (const uint8_t* pixelMap : {static_cast<const uint8_t*>(nullptr), static_cast<const uint8_t*>(map.data())}) {
            std::vector<uint16_t> slow(cells.Cells());
            Signatures(frame.pixels.data(), frame.shape, cells, pixelMap, nullptr, slow.data(),
                sums.data(), SumPath::Portable);
            for (SumPath path : paths) {
                std::vector<uint16_t> fast(cells.Cells());
                Signatures(frame.pixels.data(), frame.shape, cells, pixelMap,
                    pixelMap ? covers.data() : nullptr, fast.data(), sums.data(), path);
                ASSERT_EQ(fast, slow) << size.width << "x" << size.height << " path " << int(path)
                                      << (pixelMap ? " masked" : "");
            }
        }
    }
}

TEST(MotionCompare, ChangedTable)
{
    const struct {
        const char* name;
        uint16_t current, background;
        int contrast;
        bool luminanceOnly, changed;
    } rows[] = {
        {"luminance 30 apart, contrast 29", 0x8000, 0x6200, 29, false, true},
        {"luminance 30 apart, contrast 30", 0x8000, 0x6200, 30, false, true},
        {"luminance 30 apart, contrast 31", 0x8000, 0x6200, 31, false, false},
        {"darker by 30", 0x6200, 0x8000, 30, false, true},
        {"hue 112 apart", 0x8010, 0x8080, 30, false, true},
        {"hue 112 apart, luminance only", 0x8010, 0x8080, 30, true, false},
        {"hue 240 apart folds to 15", 0x800A, 0x80FA, 30, false, false},
        {"hue 240 apart folds to 15, contrast 15", 0x800A, 0x80FA, 15, false, true},
        {"hue 128 apart folds to 127", 0x800A, 0x808A, 30, false, true},
        {"hue 127 apart", 0x800A, 0x8089, 127, false, true},
        {"luminance 64: no hue test", 0x4010, 0x4080, 30, false, false},
        {"luminance 65", 0x4110, 0x4080, 30, false, true},
        {"current grey", 0x8000, 0x8080, 30, false, false},
        {"background grey", 0x8080, 0x8000, 30, false, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(CellChanged(r.current, r.background, r.contrast, r.luminanceOnly), r.changed)
            << r.name;
}

// A change that lasts is taken into the background at the analysis after
// its counter passed 5 (12 while motion or a trigger is on); that analysis
// still counts it.
TEST(MotionCompare, LastingChangeIsAbsorbed)
{
    for (const bool active : {false, true}) {
        SCOPED_TRACE(active);
        const uint16_t current = 0xC000;
        uint16_t background = 0x4000;
        uint8_t counter = 0;
        CompareRule rule;
        rule.active = active;
        rule.cellPixels = 64;
        const int absorbedAt = active ? 14 : 7;
        for (int analysis = 1; analysis < absorbedAt; ++analysis) {
            ASSERT_EQ(CompareCells(&current, &background, &counter, 1, rule), 64) << analysis;
            ASSERT_EQ(background, 0x4000) << analysis;
        }
        EXPECT_EQ(CompareCells(&current, &background, &counter, 1, rule), 64);
        EXPECT_EQ(background, current);
        EXPECT_EQ(counter, absorbedAt);
        EXPECT_EQ(CompareCells(&current, &background, &counter, 1, rule), 0);
        EXPECT_EQ(counter, 0);
    }
}

TEST(MotionCompare, CounterStopsAt255)
{
    const uint16_t current = 0xC000;
    CompareRule rule;
    rule.cellPixels = 1;
    uint8_t counter = 254;
    for (int i = 0; i < 3; ++i) {
        uint16_t background = 0x4000; // the change never ends
        CompareCells(&current, &background, &counter, 1, rule);
    }
    EXPECT_EQ(counter, 255) << "a wrapped counter would read as unchanged";
}

TEST(MotionCompare, FractionAndRelearning)
{
    EXPECT_EQ(ChangedFraction(64, 0), 0.0);
    EXPECT_EQ(ChangedFraction(4800, 76800), 0.0625);
    const struct {
        double fraction;
        bool relearns;
    } rows[] = {{0.0, true}, {0.0099, true}, {0.01, false}, {0.5, false}, {0.95, false}, {0.9501, true}};
    for (const auto& r : rows)
        EXPECT_EQ(RelearnsBackground(r.fraction), r.relearns) << r.fraction;
}

// A grid of change counters drawn as the picture shows it: the first line is
// the top row, '#' a changed cell.
struct BlobCase {
    const char* name;
    std::vector<std::string> picture;
    CellRect rect;
    int blobs;
    double areaCells; // value x active pixels / cell pixels; -1: the fraction
};

constexpr int kCell = 8;

void CheckBlobs(const BlobCase& c)
{
    SCOPED_TRACE(c.name);
    const int rows = int(c.picture.size());
    const int cols = int(c.picture[0].size());
    std::vector<uint8_t> counters(size_t(rows) * size_t(cols));
    int changed = 0;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const bool on = c.picture[size_t(y)][size_t(x)] == '#';
            counters[size_t(rows - 1 - y) * size_t(cols) + size_t(x)] = on ? 3 : 0;
            changed += on;
        }
    const CellGrid grid {kCell, cols, rows};
    const int64_t active = int64_t(cols) * rows * kCell * kCell;
    const double fraction = ChangedFraction(int64_t(changed) * kCell * kCell, active);
    BlobScanner scanner;
    ASSERT_TRUE(scanner.Allocate(cols, rows));
    const BlobScan scan = scanner.Scan(counters.data());
    EXPECT_EQ(scan.blobs, c.blobs);
    const BlobMotion motion = MotionOfBlobs(scan, grid, active, fraction);
    EXPECT_EQ(motion.rect, c.rect) << motion.rect.left << "," << motion.rect.top << ","
                                   << motion.rect.right << "," << motion.rect.bottom;
    const double expected = c.areaCells < 0 ? fraction : c.areaCells * kCell * kCell / 2 / double(active);
    EXPECT_DOUBLE_EQ(motion.value, expected);
}

// Away from the edges: each region grows one row past its last half-changed
// row, which lies above it in the picture; the area counts the rectangle's
// ends as half-open.
TEST(MotionBlobs, SingleShapes)
{
    const BlobCase cases[] = {
        {"one cell: one column, two rows, no blob",
            {"..........", "..........", "..........", "....#.....", "..........", "..........",
                "..........", ".........."},
            {}, 0, -1},
        {"two side by side: a blob of 2 x 2, area 1",
            {"..........", "..........", "..........", "....##....", "..........", "..........",
                "..........", ".........."},
            {4, 2, 5, 3}, 1, 1},
        {"two stacked: one column, three rows, no blob",
            {"..........", "..........", "....#.....", "....#.....", "..........", "..........",
                "..........", ".........."},
            {}, 0, -1},
        {"a 2 x 2 square: 2 columns, 3 rows, area 2",
            {"..........", "..........", "....##....", "....##....", "..........", "..........",
                "..........", ".........."},
            {4, 1, 5, 3}, 1, 2},
    };
    for (const BlobCase& c : cases)
        CheckBlobs(c);
}

TEST(MotionBlobs, TwoBlobs)
{
    const BlobCase cases[] = {
        // Scanned from the bottom: the upper square comes later and replaces
        // the lower one (6 cells against an area of 2).
        {"squares in different rows: the later wins",
            {"..............", "..............", "..##..........", "..##..........",
                "..............", "..............", "..............", "..............",
                "..........##..", "..........##..", "..............", ".............."},
            {2, 1, 3, 3}, 2, 2},
        // A region meeting the best enlarged by 4 merges into it. The ends
        // count as half-open: best right 6 + 4 reaches column 9, not 10.
        {"two columns apart: merged",
            {"..............", "..............", "..............", ".....##..##...",
                ".....##..##...", "..............", "..............", ".............."},
            {5, 2, 10, 4}, 1, 10},
        // Side by side, each square's second row seeds it again while the
        // other is the best: counted twice each, the later still wins.
        {"three columns apart: the later wins",
            {"..............", "..............", "..............", ".....##...##..",
                ".....##...##..", "..............", "..............", ".............."},
            {10, 2, 11, 4}, 4, 2},
    };
    for (const BlobCase& c : cases)
        CheckBlobs(c);
}

TEST(MotionBlobs, PictureEdges)
{
    const BlobCase cases[] = {
        // A strip along the top row cannot grow past it: 4 x 1 cells is a blob
        // whose half-open rectangle is empty, so the value stays the fraction
        // and the rectangle is kept as scanned (rows not turned). Being empty,
        // it never holds a cell: each of its cells seeds it again.
        {"strip along the top",
            {"...####...", "..........", "..........", "..........", "..........", ".........."},
            {3, 5, 6, 5}, 4, -1},
        // Near the bottom-left corner a region meets the empty best's
        // (-4, -4, 4, 4): it is taken, and counted as a merge.
        {"square in the bottom-left corner",
            {"..........", "..........", "..........", "..........", "##........", "##........"},
            {0, 3, 1, 5}, 0, 2},
        // Three cells grow to four, a blob one column wide: empty again.
        {"column along the right edge",
            {"..........", ".........#", ".........#", ".........#", "..........", ".........."},
            {9, 2, 9, 5}, 3, -1},
    };
    for (const BlobCase& c : cases)
        CheckBlobs(c);
}

// Pairs of changed cells, each more than 4 cells from the one before, in rows
// 4 cells apart: every pair is a blob that becomes the best in turn.
std::vector<std::string> ScatteredPairs(int pairs)
{
    std::vector<std::string> picture(30, std::string(40, '.'));
    int placed = 0;
    for (int memoryRow = 4; memoryRow < 30 && placed < pairs; memoryRow += 5)
        for (int col = 0; col + 1 < 40 && placed < pairs; col += 5, ++placed)
            picture[size_t(29 - memoryRow)].replace(size_t(col), 2, "##");
    return picture;
}

TEST(MotionBlobs, ThirtyTwoBlobsOfNoSizeAreNoise)
{
    // The last pair (memory row 19, columns 35..36) is the best, area 1.
    CheckBlobs({"31 blobs: the best stands", ScatteredPairs(31), {30, 9, 31, 10}, 31, 1});
    CheckBlobs({"32 blobs: emptied, value 0", ScatteredPairs(32), {}, 32, 0});
}

} // namespace
} // namespace zk::motion
