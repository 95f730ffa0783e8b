#pragma once
// The motion mask's layout and the pure geometry of its editor, shared by the
// mask editor and CMotionDetector so both read the bits one way.
//
// Layout: a grid of width x height cells has width * height / 8 bytes (integer
// division). Cell k = row from the top * width + column is bit k % 8 of byte
// k / 8, least significant bit first; 1 takes part in detection, 0 is masked
// out. Bits run across rows without padding; the last cells of a grid whose
// cell count is not a multiple of 8 have no bit and stay active.
//
// Images: the mask image is a grid-sized QImage::Format_RGB32, white
// (0xFFFFFFFF) where a cell is active and opaque black (0xFF000000) where it
// is masked. The display image is the camera image with masked cells black.
//
// Threading: plain functions over their arguments; any thread.

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zk::mask {

inline constexpr uint32_t kActivePixel = 0xFFFFFFFFu;
inline constexpr uint32_t kMaskedPixel = 0xFF000000u;
// The camera image's stand-in while no grid-sized frame has come.
inline constexpr uint32_t kNoFramePixel = 0xFF808080u;

// Bytes of the mask of a grid; 0 for an empty or negative grid.
size_t ByteCount(int width, int height);
size_t ByteCount(QSize grid);

// Where cell (x, y) lives: byte and bit.
struct BitPosition {
    size_t byte = 0;
    int bit = 0;
};
BitPosition CellBit(int width, int x, int y);

// Whether cell `cell` takes part in detection: its bit, or true for a cell
// with no bit in `bits`.
bool CellActive(std::span<const uint8_t> bits, size_t cell);

// The mask image of `bits` over a grid (cells without a bit are white).
QImage MaskImageFromBits(std::span<const uint8_t> bits, QSize grid);
// Fills a grid-sized Format_RGB32 image in place, as MaskImageFromBits.
void FillMaskImage(std::span<const uint8_t> bits, QImage& mask);
// The bytes of a mask image: a bit 1 where a pixel's colour (low 24 bits) is
// not 0; no partial last byte.
std::vector<uint8_t> BitsFromMaskImage(const QImage& mask);
// The same into `bits`, reusing its storage.
void StoreMaskImage(const QImage& mask, std::vector<uint8_t>& bits);
// Replaces `display` by the camera image with the mask image's black cells
// black; both images must have the grid's size.
void ComposeDisplay(const QImage& camera, const QImage& mask, QImage& display);

// Both images from the bytes in one pass: `mask` (grid-sized, Format_RGB32)
// as FillMaskImage and `display` as ComposeDisplay over `camera`.
void RebuildImages(
    std::span<const uint8_t> bits, const QImage& camera, QImage& mask, QImage& display);
// The same for a `mask` that holds `bits` already (StoreMaskImage has just
// made them from it): only `display` is made again; the cells without a bit
// are set active in `mask` as RebuildImages sets them.
void RedrawDisplay(
    std::span<const uint8_t> bits, const QImage& camera, QImage& mask, QImage& display);

// Image cells per window pixel, horizontally and vertically.
struct CellScale {
    double sx = 0;
    double sy = 0;
};
// None for an empty window or image: nothing maps.
std::optional<CellScale> ScaleOf(QSize image, QSize client);
// The cell under window point `p`.
QPoint CellOfPoint(QPoint p, CellScale scale);

// The brush square around window point `p` (17 window pixels square, the
// pointer 7 pixels in from its top-left corner) in cells, clipped to the
// grid; empty when it lies outside.
QRect BrushCells(QPoint p, CellScale scale, QSize grid);
// The rectangle spanned by two window points, in cells, clipped to the grid.
QRect RectangleCells(QPoint a, QPoint b, CellScale scale, QSize grid);
// The window points of a stroke from `from` to `to`, one window pixel apart
// along the longer axis, both ends included.
std::vector<QPoint> StrokePoints(QPoint from, QPoint to);

// Fills `cells` of `image` with `argb`.
void FillCells(QImage& image, const QRect& cells, uint32_t argb);
// Copies `cells` of `from` into `to` (images of one size).
void CopyCells(const QImage& from, QImage& to, const QRect& cells);

} // namespace zk::mask
