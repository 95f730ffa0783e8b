// The embedded bitmaps: every id the main window and the controls use is there
// at a size that fits their places, with magenta turned transparent; tests can
// replace any of them.
#include "ui/controls/BitmapResources.h"

#include "tests/ui/controls/ControlsFixture.h"

namespace zk::test {
namespace {

TEST(BitmapResourcesGui, EveryBitmapIsEmbeddedAndFitsItsPlace)
{
    enum Kind { Caption, Tool, Arrow, Other };
    struct Case {
        int id;
        Kind kind;
    };
    const Case cases[] = {
        {142, Caption}, {143, Caption}, {144, Caption}, {145, Caption}, {146, Caption},
        {148, Arrow}, {149, Arrow}, {150, Arrow}, {151, Arrow}, {259, Arrow}, {260, Arrow},
        {170, Tool}, {172, Tool}, {174, Tool}, {175, Tool}, {184, Tool}, {186, Tool},
        {196, Tool}, {200, Tool}, {202, Tool}, {227, Tool},
        {254, Other}, {256, Other}, {258, Other}, {426, Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const QImage image = LoadBitmapResource(c.id);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.format(), QImage::Format_ARGB32_Premultiplied);
        const int frameW = image.width() / 4;
        switch (c.kind) {
        case Caption:
            // 18 pixels apart, inside the 25-pixel caption strip from y = 8.
            EXPECT_LE(frameW, 18);
            EXPECT_LE(8 + image.height(), 25);
            break;
        case Tool:
            // 54 pixels apart from y = 20, ending above the panes at y = 83.
            EXPECT_LE(frameW, 54);
            EXPECT_LT(20 + image.height(), 83);
            break;
        case Arrow:
            EXPECT_LE(std::max(frameW, image.height()), 19);
            break;
        case Other:
            break;
        }
        if (c.kind != Other) {
            EXPECT_EQ(image.width() % 4, 0);
            // Four distinct frames.
            for (int f = 1; f < 4; ++f)
                EXPECT_NE(image.copy(f * frameW, 0, frameW, image.height()),
                    image.copy(0, 0, frameW, image.height()))
                    << f;
            // Rounded frames: the corner is magenta, so transparent.
            EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
        }
    }
    const QImage skin = LoadBitmapResource(254);
    EXPECT_GE(skin.width(), 310);
    EXPECT_GE(skin.height(), 240);
    EXPECT_EQ(LoadBitmapResource(256).width(), 19);
    EXPECT_EQ(LoadBitmapResource(258).width(), 15);
    EXPECT_EQ(LoadBitmapResource(426).size(), QSize(13, 13));
    EXPECT_TRUE(LoadBitmapResource(1).isNull());
}

TEST(BitmapResourcesGui, OverridesReplaceAnIdAndGoThroughTheMagentaConversion)
{
    BitmapOverrides overrides;
    QImage synthetic(4, 1, QImage::Format_RGB32);
    synthetic.fill(Qt::magenta);
    synthetic.setPixelColor(3, 0, Qt::red);
    overrides.Set(254, synthetic);
    const QImage image = LoadBitmapResource(254);
    EXPECT_EQ(image.size(), QSize(4, 1));
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    EXPECT_EQ(image.pixel(3, 0), qRgb(255, 0, 0));
    overrides.Set(254, QImage());
    EXPECT_TRUE(LoadBitmapResource(254).isNull());
    ClearBitmapOverrides();
    EXPECT_EQ(LoadBitmapResource(254).width(), 400);
}

TEST(BitmapResourcesGui, CursorResourcesAreTheHands)
{
    EXPECT_EQ(LoadCursorResource(kCursorDragging).shape(), Qt::ClosedHandCursor);
    EXPECT_EQ(LoadCursorResource(kCursorCanDrag).shape(), Qt::OpenHandCursor);
    EXPECT_EQ(LoadCursorResource(kCursorHand).shape(), Qt::PointingHandCursor);
    EXPECT_EQ(LoadCursorResource(7).shape(), Qt::ArrowCursor);
}

} // namespace
} // namespace zk::test
