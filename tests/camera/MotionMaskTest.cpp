// The motion mask's layout and the editor's geometry as tables: byte counts,
// cell bits, the images both ways, the point and brush mapping with clipping,
// the stroke walk; and a real detector applying bits set by that layout.
#include "camera/MotionMask.h"

#include "camera/MotionDetector.h"
#include "tests/camera/CameraFixture.h"

#include <gtest/gtest.h>

#include <set>

namespace zk::test {
namespace {

using namespace zk::mask;

// A cell's index is y * width + x; the byte is that index / 8 and the bit is the index % 8, lowest
// bit first. Rows are not padded, so a row may begin inside a byte.
TEST(MotionMaskLayout, ByteCountsAndCellBits)
{
    // ByteCount rounds down: 322 x 241 is 77,602 cells, and 77,602 / 8 gives 9,700 with 2 cells
    // left over. Seven cells give no byte at all, and a zero or negative side gives 0 rather than
    // a wrapped size_t.
    struct Case {
        int width, height;
        size_t bytes;
    };
    for (const Case& c : {Case {320, 240, 9600}, Case {322, 241, 9700}, Case {7, 1, 0},
             Case {0, 240, 0}, Case {-8, 8, 0}, Case {1920, 1080, 259200}})
        EXPECT_EQ(ByteCount(c.width, c.height), c.bytes) << c.width << 'x' << c.height;

    struct Bit {
        int width, x, y;
        size_t byte;
        int bit;
    };
    // At width 322, (0, 1) is cell 322, so byte 40 bit 2. The last row names byte 9700, one past
    // the 9,700 bytes of that grid: CellBit does not check the size, so the byte must be compared
    // with the buffer's length before it is used.
    for (const Bit& c : {Bit {320, 0, 0, 0, 0}, Bit {320, 319, 239, 9599, 7}, Bit {320, 9, 0, 1, 1},
             Bit {322, 0, 1, 40, 2}, Bit {322, 321, 240, 9700, 1}}) {
        const BitPosition at = CellBit(c.width, c.x, c.y);
        EXPECT_EQ(at.byte, c.byte) << c.x << ',' << c.y;
        EXPECT_EQ(at.bit, c.bit) << c.x << ',' << c.y;
    }
}

TEST(MotionMaskLayout, ImagesRoundTripAndCellsWithoutBitStayActive)
{
    // 322 x 241: 77,602 cells, 9,700 bytes, the last 2 cells have no bit.
    const QSize grid(322, 241);
    // A clear bit masks, so zeroed bytes mask each cell that has a bit.
    std::vector<uint8_t> bits(ByteCount(grid), 0x00);
    const QImage mask = MaskImageFromBits(bits, grid);
    ASSERT_EQ(mask.format(), QImage::Format_RGB32);
    EXPECT_EQ(mask.pixel(0, 0), kMaskedPixel);
    // Cell (319, 240) has index 240 * 322 + 319 = 77,599, the last one with a bit (byte 9699, bit
    // 7). Its right neighbour is 77,600, past the end of the buffer, and counts as active.
    EXPECT_EQ(mask.pixel(319, 240), kMaskedPixel);
    EXPECT_EQ(mask.pixel(320, 240), kActivePixel);
    EXPECT_EQ(mask.pixel(321, 240), kActivePixel);
    EXPECT_TRUE(CellActive(bits, 77600));
    EXPECT_FALSE(CellActive(bits, 77599));

    // A pattern survives image and back; the top-left cell is byte 0 bit 0.
    for (size_t i = 0; i < bits.size(); ++i)
        bits[i] = uint8_t(i * 37 + 11);
    // 0xFE clears bit 0 alone, so (0, 0) is masked while (1, 0), bit 1 of the same byte, is
    // active. With the bits taken from the high end, cell 7 would be masked instead.
    bits[0] = 0xFE;
    const QImage patterned = MaskImageFromBits(bits, grid);
    EXPECT_EQ(patterned.pixel(0, 0), kMaskedPixel);
    EXPECT_EQ(patterned.pixel(1, 0), kActivePixel);
    EXPECT_EQ(BitsFromMaskImage(patterned), bits);
    // Any colour counts as active, only black masks.
    QImage coloured = patterned.copy();
    // One step of blue is enough to stop being black, so bit 0 is set again and byte 0 goes from
    // 0xFE to 0xFF.
    coloured.setPixel(0, 0, 0xFF000001u);
    EXPECT_EQ(BitsFromMaskImage(coloured)[0], 0xFF);
}

TEST(MotionMaskLayout, AllOnesMasksNothingAndTheDisplayBlackensMaskedCells)
{
    const QSize grid(320, 240);
    QImage camera(grid, QImage::Format_RGB32);
    camera.fill(0xFF123456u);
    std::vector<uint8_t> bits(ByteCount(grid), 0xFF);
    // ComposeDisplay gets a null image here and has to give it the camera's size itself.
    QImage display;
    ComposeDisplay(camera, MaskImageFromBits(bits, grid), display);
    EXPECT_EQ(display, camera);
    // The bottom-right cell is byte 9599 bit 7.
    bits[9599] = 0x7F;
    // Clearing bit 7 of byte 9599 masks cell 9599 * 8 + 7 = 76,799, which is (319, 239); its left
    // neighbour must keep the camera's colour.
    ComposeDisplay(camera, MaskImageFromBits(bits, grid), display);
    EXPECT_EQ(display.pixel(319, 239), kMaskedPixel);
    EXPECT_EQ(display.pixel(318, 239), 0xFF123456u);
}

TEST(MotionMaskLayout, OnePassRebuildAgreesWithTheImagesOneByOne)
{
    for (const QSize grid : {QSize(322, 241), QSize(320, 240), QSize(9, 1)}) {
        std::vector<uint8_t> bits(ByteCount(grid));
        for (size_t i = 0; i < bits.size(); ++i)
            bits[i] = uint8_t(i * 73 + 5);
        QImage camera(grid, QImage::Format_RGB32);
        // Blue is 7 throughout, so no camera pixel is black and a masked cell cannot be mistaken
        // for camera content.
        for (int y = 0; y < grid.height(); ++y)
            for (int x = 0; x < grid.width(); ++x)
                camera.setPixel(x, y, qRgb(x & 0xFF, y & 0xFF, 7));
        QImage expectedDisplay;
        const QImage expectedMask = MaskImageFromBits(bits, grid);
        ComposeDisplay(camera, expectedMask, expectedDisplay);
        // The mask comes in with the right size and format but uninitialised pixels, so the
        // comparison relies on the pass writing the cells without a bit too. The display starts
        // null.
        QImage mask(grid, QImage::Format_RGB32);
        QImage display;
        RebuildImages(bits, camera, mask, display);
        EXPECT_EQ(mask, expectedMask) << grid.width();
        EXPECT_EQ(display, expectedDisplay) << grid.width();
        EXPECT_EQ(BitsFromMaskImage(mask), bits) << grid.width();
    }
}

TEST(MotionMaskLayout, RedrawOverAMaskThatHoldsTheBitsMatchesTheFullRebuild)
{
    // The cells without a bit (322 x 241 and 9 x 1 leave some) are masked in
    // the mask given: both passes set them active. A camera image of another
    // format or size takes the full rebuild.
    for (const QSize grid : {QSize(322, 241), QSize(320, 240), QSize(9, 1)}) {
        QImage mask(grid, QImage::Format_RGB32);
        for (int y = 0; y < grid.height(); ++y)
            for (int x = 0; x < grid.width(); ++x)
                mask.setPixel(x, y, (x * 7 + y * 3) % 5 == 0 ? kMaskedPixel : kActivePixel);
        // In the 322 x 241 and 9 x 1 grids this cell has no bit, so BitsFromMaskImage loses its
        // masking. At 320 x 240 it is byte 9599 bit 7 and stays masked.
        mask.setPixel(grid.width() - 1, grid.height() - 1, kMaskedPixel);
        const std::vector<uint8_t> bits = BitsFromMaskImage(mask);
        QImage camera(grid, QImage::Format_RGB32);
        for (int y = 0; y < grid.height(); ++y)
            for (int x = 0; x < grid.width(); ++x)
                camera.setPixel(x, y, qRgb(x & 0xFF, y & 0xFF, 9));
        for (const QImage& frame : {camera, camera.convertToFormat(QImage::Format_RGB888)}) {
            QImage expectedMask = mask.copy();
            QImage expectedDisplay;
            RebuildImages(bits, frame, expectedMask, expectedDisplay);
            QImage redrawnMask = mask.copy();
            QImage display(grid, QImage::Format_RGB32);
            // The camera's blue is 9 and this fill's is 3, so a pixel the redraw skipped would
            // show up in the comparison.
            display.fill(0xFF010203u);
            RedrawDisplay(bits, frame, redrawnMask, display);
            EXPECT_EQ(redrawnMask, expectedMask) << grid.width() << ' ' << frame.format();
            EXPECT_EQ(display, expectedDisplay) << grid.width() << ' ' << frame.format();
        }
    }
}

TEST(MotionMaskGeometry, BrushAndRectanglesMapAndClip)
{
    const QSize grid(320, 240);
    // Two view pixels fall on one cell in each direction. ScaleOf gives an empty result for a size
    // without area, so it may be dereferenced only when both sizes are valid.
    const CellScale half = *ScaleOf(grid, QSize(640, 480));
    const CellScale one = *ScaleOf(grid, QSize(320, 240));
    struct Case {
        const char* what;
        QRect cells;
        QRect expected;
    };
    // Point (100, 50) halves to cell (50, 25), and the brush covers 46 to 53 by 21 to 28.
    // Rectangle corners are put in order first: the origin is 40 / 2 - 1 = 19 and 20 / 2 - 1 = 9,
    // the width (200 - 40) / 2 = 80. QRect compares coordinates, so an empty result must equal
    // QRect() itself, not just be empty.
    const Case cases[] = {
        {"brush at (7,7), 640 wide", BrushCells({7, 7}, half, grid), QRect(0, 0, 8, 8)},
        {"brush at (100,50)", BrushCells({100, 50}, half, grid), QRect(46, 21, 8, 8)},
        {"brush top-left corner", BrushCells({0, 0}, one, grid), QRect(0, 0, 10, 10)},
        {"brush bottom-right corner", BrushCells({319, 239}, one, grid), QRect(311, 231, 9, 9)},
        {"brush far outside", BrushCells({-500, 900}, one, grid), QRect()},
        {"rectangle any corner order", RectangleCells({200, 100}, {40, 20}, half, grid),
            QRect(19, 9, 80, 40)},
        {"rectangle past the grid", RectangleCells({-50, -50}, {1000, 1000}, half, grid),
            QRect(0, 0, 320, 240)},
        {"rectangle of no width", RectangleCells({10, 10}, {10, 90}, half, grid), QRect()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.cells, c.expected) << c.what;

    EXPECT_EQ(CellOfPoint({639, 479}, half), QPoint(319, 239));
    EXPECT_FALSE(ScaleOf(grid, QSize(0, 480)));
    EXPECT_FALSE(ScaleOf(QSize(), QSize(640, 480)));
}

TEST(MotionMaskGeometry, StrokesStepOnePixelAlongTheLongerAxis)
{
    struct Case {
        QPoint from, to;
    };
    for (const Case& c : {Case {{0, 0}, {0, 0}}, Case {{0, 0}, {10, 3}}, Case {{50, 40}, {-20, 90}},
             Case {{5, 5}, {5, -30}}}) {
        const std::vector<QPoint> points = StrokePoints(c.from, c.to);
        ASSERT_FALSE(points.empty());
        EXPECT_EQ(points.front(), c.from);
        EXPECT_EQ(points.back(), c.to);
        // The longer axis sets the number of steps: (50, 40) to (-20, 90) is 70 across and 50
        // down, so 71 points with both ends. Equal ends give a single point.
        const int steps
            = std::max(std::abs(c.to.x() - c.from.x()), std::abs(c.to.y() - c.from.y()));
        EXPECT_EQ(points.size(), size_t(steps) + 1);
        for (size_t i = 1; i < points.size(); ++i) {
            EXPECT_LE(std::abs(points[i].x() - points[i - 1].x()), 1);
            EXPECT_LE(std::abs(points[i].y() - points[i - 1].y()), 1);
        }
    }
    // Wild pointer positions are held, so the walk stays bounded.
    EXPECT_LE(StrokePoints({0, 0}, {INT32_MAX, 0}).size(), size_t(1 << 16) + 1);
}

// Bits set through the layout, handed to a real detector, mask exactly the
// cells they mark.
class MotionMaskAgreement : public CameraFixture { };

TEST_F(MotionMaskAgreement, TheDetectorMasksExactlyTheMarkedCells)
{
    CMotionDetector detector(m_clock);
    ASSERT_EQ(detector.Allocate(MakeRgb32Header(320, 240)), S_OK);
    const QSize grid(320, 240);
    QImage mask = MaskImageFromBits(std::vector<uint8_t>(ByteCount(grid), 0xFF), grid);
    const QRect painted = BrushCells({100, 60}, *ScaleOf(grid, QSize(640, 480)), grid);
    FillCells(mask, painted, kMaskedPixel);
    // This block touches the right and bottom edges, so it takes in (319, 239), the last bit of
    // the buffer.
    FillCells(mask, QRect(318, 230, 2, 10), kMaskedPixel);
    const std::vector<uint8_t> bits = BitsFromMaskImage(mask);
    detector.SetMask(bits);
    detector.ApplyMask(true);
    std::set<std::pair<int, int>> masked;
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x)
            if (!detector.PixelCounted(x, y))
                masked.insert({x, y});
    std::set<std::pair<int, int>> expected;
    // right() and bottom() of a QRect are the last column and row inside it, hence the <=.
    // Comparing whole sets catches cells masked in excess as well as cells missed.
    for (const QRect& r : {painted, QRect(318, 230, 2, 10)})
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                expected.insert({x, y});
    EXPECT_EQ(masked, expected);
    detector.ApplyMask(false);
    EXPECT_TRUE(detector.PixelCounted(100, 50));
    // Bits of another length are refused; the mask stays.
    detector.ApplyMask(true);
    // This grid needs 9,600 bytes. Had the 100 zero bytes been taken, (0, 0) would be masked; had
    // the old mask been dropped, the painted cell would be counted.
    detector.SetMask(std::vector<uint8_t>(100, 0));
    EXPECT_TRUE(detector.PixelCounted(0, 0));
    EXPECT_FALSE(detector.PixelCounted(painted.left(), painted.top()));
}

} // namespace
} // namespace zk::test
