// DisplaySurface: bottom-up BGRX frames written top-down.
#include "platform/ui/DisplaySurface.h"

#include <gtest/gtest.h>

#include <vector>

namespace zk {
namespace {

TEST(DisplaySurface, WriteFlipsTheRowsAndSkipsTheStridePadding)
{
    // 2 x 3 pixels, stride 12 (4 bytes of padding per row); the pixel in
    // memory row r, column c is B = 10 * r + c, G = 0x20, R = 0x30.
    const int width = 2, height = 3, stride = 12;
    std::vector<uint8_t> bits(size_t(stride * height), 0xEE);
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            uint8_t* pixel = bits.data() + r * stride + c * 4;
            pixel[0] = uint8_t(10 * r + c);
            pixel[1] = 0x20;
            pixel[2] = 0x30;
            pixel[3] = 0;
        }
    }
    DisplaySurface surface(QSize(640, 480));
    ASSERT_TRUE(surface.Write(bits.data(), stride, QSize(width, height)));
    const QImage image = surface.Image();
    ASSERT_EQ(image.size(), QSize(width, height));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            SCOPED_TRACE(testing::Message() << x << "," << y);
            const int memoryRow = height - 1 - y;
            EXPECT_EQ(image.pixel(x, y), qRgb(0x30, 0x20, 10 * memoryRow + x));
        }
    }
}

TEST(DisplaySurface, RefusesFramesItCannotRead)
{
    DisplaySurface surface(QSize(4, 4));
    const std::vector<uint8_t> bits(64, 0xFF);
    EXPECT_FALSE(surface.Write(nullptr, 16, QSize(4, 4)));
    EXPECT_FALSE(surface.Write(bits.data(), 15, QSize(4, 4)));
    EXPECT_FALSE(surface.Write(bits.data(), 16, QSize(0, 4)));
    EXPECT_EQ(surface.Size(), QSize(4, 4));
    EXPECT_EQ(surface.Image().pixel(0, 0), qRgb(0, 0, 0));
}

} // namespace
} // namespace zk
