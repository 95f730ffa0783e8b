// DisplaySurface: bottom-up BGRX frames written top-down, frames of another
// size refused, and repaint requests that coalesce.
#include "platform/ui/DisplaySurface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zk {
namespace {

TEST(DisplaySurface, WriteFlipsTheRowsAndSkipsTheStridePadding)
{
    // Widths below, at and across the copy's blocks of sixteen pixels, each
    // row followed by 4 bytes of padding; the pixel in memory row r, column c
    // is B = r + 3 * c, G = 0x20 + c, R = 0x30, X = 0.
    for (const int width : {2, 16, 37}) {
        SCOPED_TRACE(testing::Message() << "width " << width);
        const int height = 3, stride = width * 4 + 4;
        std::vector<uint8_t> bits(size_t(stride * height), 0xEE);
        for (int r = 0; r < height; ++r) {
            for (int c = 0; c < width; ++c) {
                uint8_t* pixel = bits.data() + r * stride + c * 4;
                pixel[0] = uint8_t(r + 3 * c);
                pixel[1] = uint8_t(0x20 + c);
                pixel[2] = 0x30;
                pixel[3] = 0;
            }
        }
        DisplaySurface surface(QSize(width, height));
        const QImage before = surface.Image();
        ASSERT_TRUE(surface.Write(bits.data(), stride, QSize(width, height)));
        const QImage image = surface.Image();
        ASSERT_EQ(image.size(), QSize(width, height));
        ASSERT_EQ(image.format(), QImage::Format_RGB32);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                SCOPED_TRACE(testing::Message() << x << "," << y);
                const int memoryRow = height - 1 - y;
                EXPECT_EQ(image.pixel(x, y), qRgb(0x30, 0x20 + x, memoryRow + 3 * x));
            }
        }
        // An image taken before the write still shows what it showed.
        EXPECT_EQ(before.pixel(0, 0), qRgb(0, 0, 0));
    }
}

TEST(DisplaySurface, RefusesFramesItCannotReadOrOfAnotherSize)
{
    DisplaySurface surface(QSize(4, 4));
    const std::vector<uint8_t> bits(8 * 8 * 4, 0xFF);
    EXPECT_FALSE(surface.Write(nullptr, 16, QSize(4, 4)));
    EXPECT_FALSE(surface.Write(bits.data(), 15, QSize(4, 4)));
    EXPECT_FALSE(surface.Write(bits.data(), 16, QSize(0, 4)));
    // A camera restarted with a new size never writes past the image.
    EXPECT_FALSE(surface.Write(bits.data(), 32, QSize(8, 8)));
    EXPECT_FALSE(surface.Write(bits.data(), 8, QSize(2, 2)));
    EXPECT_EQ(surface.Size(), QSize(4, 4));
    EXPECT_EQ(surface.Image().pixel(0, 0), qRgb(0, 0, 0));
    EXPECT_FALSE(surface.RepaintPending());

    for (QSize bad : {QSize(0, 0), QSize(-1, 4), QSize(DisplaySurface::kMaxSide + 1, 2)}) {
        DisplaySurface invalid(bad);
        EXPECT_FALSE(invalid.IsValid());
        EXPECT_FALSE(invalid.Write(bits.data(), 16, QSize(4, 4)));
        invalid.FillTestPattern();
        invalid.Fill(0x123456);
        EXPECT_TRUE(invalid.Image().isNull());
    }
}

// Many writes from another thread with the poster never answered: one post;
// the paint's clear lets the next write post again.
TEST(DisplaySurface, RepaintRequestsCoalesceUntilThePaintTakesThem)
{
    DisplaySurface surface(QSize(16, 8));
    std::atomic<int> posts {0};
    surface.SetRepaintPoster([&] {
        ++posts;
        return true;
    });
    std::vector<uint8_t> bits(16 * 8 * 4);
    std::thread writer([&] {
        for (int i = 0; i < 100; ++i) {
            std::fill(bits.begin(), bits.end(), uint8_t(i));
            ASSERT_TRUE(surface.Write(bits.data(), 16 * 4, QSize(16, 8)));
        }
    });
    writer.join();
    EXPECT_EQ(posts.load(), 1);
    EXPECT_EQ(surface.Image().pixel(3, 3), qRgb(99, 99, 99)) << "the newest frame";
    surface.ClearRepaintPending();
    surface.Fill(0x102030);
    EXPECT_EQ(posts.load(), 2);
    EXPECT_EQ(surface.Image().pixel(0, 0), qRgb(0x10, 0x20, 0x30));

    // A poster that could not queue anything leaves the flag clear.
    surface.ClearRepaintPending();
    surface.SetRepaintPoster([&] {
        ++posts;
        return false;
    });
    surface.RequestRepaint();
    surface.RequestRepaint();
    EXPECT_EQ(posts.load(), 4);
    EXPECT_FALSE(surface.RepaintPending());
}

TEST(DisplaySurface, TestPatternHasEightBarsLeftToRight)
{
    DisplaySurface surface(QSize(80, 4));
    surface.FillTestPattern();
    const QImage image = surface.Image();
    const QRgb bars[] = {qRgb(255, 255, 255), qRgb(255, 255, 0), qRgb(0, 255, 255),
        qRgb(0, 255, 0), qRgb(255, 0, 255), qRgb(255, 0, 0), qRgb(0, 0, 255), qRgb(0, 0, 0)};
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(image.pixel(i * 10, 0), bars[i]);
        EXPECT_EQ(image.pixel(i * 10 + 9, 3), bars[i]);
    }
}

} // namespace
} // namespace zk
