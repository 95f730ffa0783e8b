#pragma once
// The motion detector's arithmetic, free of state and locks: the cell size of
// a frame, the cell signatures, the comparison with the background, the
// changed fraction, the blob scan and the painting of changed cells.
//
// Cells are squares of `size` pixels laid out in memory row order: cell row 0
// covers the frame's first memory rows, which are the bottom of a bottom-up
// picture. Pixels right of the last whole column and above the last whole row
// belong to no cell.
//
// A signature is 16 bits: the high byte the cell's average luminance (0..255),
// the low byte its hue (1..255, 0 for grey). The sums behind the signatures of
// 32-bit frames use SSE2 or AVX2 where the processor has them; the result is
// bit-identical to the portable form (the tests compare every path).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zk::motion {

// The side of a cell for a frame of `width` x `height` pixels (height >= 32).
int CellSize(int width, int height);

// A frame as the detector reads it: rows bottom-up, `stride` bytes apart.
// Bits 32: BGRX; 24: BGR; 16: YUY2 (Y0 U Y1 V).
struct FrameShape {
    int width = 0;
    int height = 0;
    int bits = 0;
    size_t stride = 0;
};
// The shape of a DIB of that size: rows padded to four bytes.
FrameShape DibShape(int width, int height, int bits);

struct CellGrid {
    int size = 0;
    int cols = 0;
    int rows = 0;
    size_t Cells() const { return size_t(cols) * size_t(rows); }
};

// How much of a cell the pixel map lets through.
enum class CellCover : uint8_t { Full, Empty, Mixed };
// One entry per cell from a pixel map (width x height bytes, 1 = counted).
void CellCovers(const uint8_t* pixelMap, const FrameShape& frame, const CellGrid& grid,
    CellCover* covers);

// The signature of a cell from the sums of its counted pixels' channels;
// `size` is the cell's side (the luminance divides by its square whatever
// was counted).
uint16_t SignatureOfSums(uint64_t red, uint64_t green, uint64_t blue, int size);
// The hue byte of a signature's sums (0: grey).
uint8_t HueOfSums(uint64_t red, uint64_t green, uint64_t blue, int size);

enum class SumPath { Portable, Sse2, Avx2 };
bool SumPathAvailable(SumPath path);
SumPath BestSumPath();

// Every cell's signature. The pixel map and covers apply to 24- and 32-bit
// frames (none: every pixel counts); 16-bit frames take no map. `sums` is
// scratch of 3 x cols entries.
void Signatures(const uint8_t* pixels, const FrameShape& frame, const CellGrid& grid,
    const uint8_t* pixelMap, const CellCover* covers, uint16_t* signatures, uint64_t* sums,
    SumPath path);

// Whether a cell whose signature is `current` differs from `background`.
bool CellChanged(uint16_t current, uint16_t background, int contrast, bool luminanceOnly);

struct CompareRule {
    int contrast = 30;
    bool luminanceOnly = false;
    // Motion or a trigger is on: a change is absorbed later.
    bool active = false;
    int cellPixels = 0;
};
// Compares every cell, absorbs long-lasting changes into the background and
// counts consecutive changes (saturating at 255). Returns the changed pixels.
int64_t CompareCells(const uint16_t* signatures, uint16_t* background, uint8_t* counters,
    size_t cells, const CompareRule& rule);

// changed / active, 0 without active pixels.
double ChangedFraction(int64_t changedPixels, int64_t activePixels);
// A fraction this small (noise) or this large (the light changed) makes the
// current signatures the whole background.
bool RelearnsBackground(double fraction);

// A rectangle of cells: first and last column and row, both ends included
// (though the blob tests treat the ends as half-open).
struct CellRect {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const CellRect&) const = default;
};

struct BlobScan {
    CellRect best; // rows in memory order
    int blobs = 0;
};

// The blob scan over the change counters (a cell takes part when its counter
// is not 0). Keeps the row and column counts it needs between scans, sized
// once by Allocate.
class BlobScanner {
public:
    // False when the memory cannot be had.
    bool Allocate(int cols, int rows);
    void Free();
    BlobScan Scan(const uint8_t* counters);

private:
    bool Changed(int col, int row) const { return m_counters[size_t(row) * size_t(m_cols) + size_t(col)] != 0; }
    // Changed cells of row `row` in columns first..last, and of column `col`
    // in rows first..last.
    int RowCount(int row, int first, int last) const;
    int ColumnCount(int col, int first, int last) const;
    CellRect Grow(int col, int row) const;

    int m_cols = 0;
    int m_rows = 0;
    const uint8_t* m_counters = nullptr;
    // Running counts: row r's entry c is the changed cells left of column c;
    // column c's entry r the changed cells below row r.
    std::vector<int32_t> m_rowRuns;
    std::vector<int32_t> m_colRuns;
};

struct BlobMotion {
    CellRect rect; // rows counted from the top, unless left as scanned
    double value = 0;
};
// The motion rectangle and value of a scan: an empty best rectangle leaves
// the fraction; else the rows are turned and the value is half the
// rectangle's area over the active pixels (0 for 32 or more blobs whose
// rectangle is smaller than 8).
BlobMotion MotionOfBlobs(const BlobScan& scan, const CellGrid& grid, int64_t activePixels,
    double fraction);

// Bytes 0, 1 and 2 of every pixel of every cell whose counter is not 0 become
// 255, 0 and 0 (24- and 32-bit frames; 16-bit frames are left alone).
void PaintChangedCells(uint8_t* pixels, const FrameShape& frame, const CellGrid& grid,
    const uint8_t* counters);

} // namespace zk::motion
