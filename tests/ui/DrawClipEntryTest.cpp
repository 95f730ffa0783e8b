// One clip list item painted into an image (offscreen): backgrounds, the
// thumbnail box, the size bar, the state icons, and the texts as tables.
#include "ui/DrawClipEntry.h"
#include "app/Utilities.h"
#include "recording/ClipEntry.h"
#include "ui/controls/BitmapResources.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLocale>
#include <QPainter>

#include <cstdlib>

using namespace zk;
using namespace zk::clip;

namespace {

// The pixel columns in the tests below are worked out for this width, such as the bar's right
// limit 295 and the icon columns from 280, so changing it means recomputing them.
constexpr int kWidth = 300;

struct Rgb {
    int r, g, b;
};

::testing::AssertionResult Near(const QColor& c, Rgb want, int tolerance = 2)
{
    // Each channel is compared on its own: with tolerance 2, (42, 38, 40) passes for (40, 40, 40),
    // but (43, 40, 40) does not.
    if (std::abs(c.red() - want.r) <= tolerance && std::abs(c.green() - want.g) <= tolerance
        && std::abs(c.blue() - want.b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
        << "got (" << c.red() << "," << c.green() << "," << c.blue() << ") want (" << want.r << ","
        << want.g << "," << want.b << ")";
}

// The entry is taken by non-const reference because drawing sets its painted flag, which a test
// reads afterwards.
QImage Paint(CClipEntry& entry, int height, const ClipPaintContext& context = {})
{
    QImage image(kWidth, height, QImage::Format_RGB32);
    // A new QImage has uninitialised pixels, so the fill gives a known black wherever the drawing
    // leaves a gap.
    image.fill(Qt::black);
    QPainter painter(&image);
    DrawClipEntry(entry, painter, QRect(0, 0, kWidth, height), context);
    return image;
}

// The flat thumbnail colour lets a single pixel prove where the thumbnail landed. It is also not
// green by the rule of BarEnd, since 180 is below 200 + 10, so it cannot be taken for the size
// bar.
CClipEntry MovieEntry()
{
    CClipEntry entry;
    entry.path = QStringLiteral("/data/New/cam1/a.zkd");
    entry.title = QStringLiteral("a");
    entry.startTime = OleDateFromUnixSeconds(1780315200);
    entry.duration = 65;
    entry.size = 500 * 1024;
    entry.thumbnail = QImage(133, 100, QImage::Format_RGB32);
    entry.thumbnail.fill(QColor(200, 180, 20));
    entry.thumbWidth = 133;
    entry.thumbHeight = 100;
    return entry;
}

class DrawClipEntryTest : public ::testing::Test {
protected:
    // The default locale is process-wide, so it is pinned here to keep locale-dependent text the
    // same on every machine.
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void TearDown() override
    {
        // This undoes the icon strip override of StateIconsFromTheRight even when an expectation
        // there fails, so later tests don't see the plain cells.
        ClearBitmapOverrides();
        QLocale::setDefault(QLocale::c());
    }
};

TEST_F(DrawClipEntryTest, BottomRowColours)
{
    // Selection wins over the viewer mark: the row with both flags expects the same colour as the
    // row with selection alone.
    struct Case {
        bool selected;
        bool inViewer;
        Rgb colour;
    } cases[] = {
        {false, false, {40, 40, 40}},
        {true, false, {74, 73, 138}},
        {false, true, {142, 146, 141}},
        {true, true, {74, 73, 138}},
    };
    for (int height : {25, 50, 100}) {
        for (const Case& c : cases) {
            CClipEntry entry = MovieEntry();
            entry.selected = c.selected;
            ClipPaintContext context;
            // The upper-case copy checks that the viewer's path is matched without regard to case.
            if (c.inViewer)
                context.viewerPath = entry.path.toUpper();
            const QImage image = Paint(entry, height, context);
            // The last row of the gradient, right of the text.
            EXPECT_TRUE(Near(image.pixelColor(kWidth - 30, height - 2), c.colour))
                << height << " selected " << c.selected << " viewer " << c.inViewer;
            // The top row is expected to be the same dark grey in all four states, so only the
            // lower part of the gradient tells them apart.
            EXPECT_TRUE(Near(image.pixelColor(kWidth - 30, 0), {16, 16, 16}, 3));
            // The frame's bottom line.
            EXPECT_TRUE(Near(image.pixelColor(kWidth - 30, height - 1), {64, 64, 64}));
            EXPECT_TRUE(entry.painted);
        }
    }
}

TEST_F(DrawClipEntryTest, ThumbnailBoxAndGrowingFrame)
{
    // Height 100: inner rectangle 5..294 x 8..91, H = 84, g = 112; the 133 x
    // 100 thumbnail is wider than g: box 112 x 84, at (5, 8).
    CClipEntry entry = MovieEntry();
    QImage image = Paint(entry, 100);
    EXPECT_TRUE(Near(image.pixelColor(60, 50), {200, 180, 20}, 4));
    // Column 4 is just left of the box. The wide tolerance makes this negative check stricter, as
    // even a roughly red pixel fails it.
    EXPECT_FALSE(Near(image.pixelColor(4, 50), {255, 0, 0}, 40));

    entry.growing = true;
    image = Paint(entry, 100);
    // The growing frame lies one pixel outside the box at (5, 8), hence column 4 and row 7. The
    // thumbnail inside must keep its colour.
    EXPECT_TRUE(Near(image.pixelColor(4, 50), {255, 0, 0}));
    EXPECT_TRUE(Near(image.pixelColor(60, 7), {255, 0, 0}));
    EXPECT_TRUE(Near(image.pixelColor(60, 50), {200, 180, 20}, 4));

    // Without a thumbnail: a dotted box over the cell.
    CClipEntry bare = MovieEntry();
    bare.thumbnail = QImage();
    bare.thumbWidth = bare.thumbHeight = 0;
    image = Paint(bare, 100);
    // Sixty rows of the box's left edge are counted. A solid line would give 60 and 0, so more
    // than 15 of each kind proves a broken one; the dark centre pixel then shows that the box is
    // not filled.
    int white = 0;
    int dark = 0;
    for (int y = 20; y < 80; ++y) {
        if (image.pixelColor(5, y).red() > 200)
            ++white;
        else
            ++dark;
    }
    EXPECT_GT(white, 15);
    EXPECT_GT(dark, 15);
    EXPECT_LT(image.pixelColor(60, 50).red(), 100);
}

// The rightmost clearly green pixel of the size bar's bottom row.
int BarEnd(const QImage& image, int y)
{
    // Stays -1 when no pixel is green. The margin of 10 leaves out greys, whose channels are about
    // equal.
    int end = -1;
    for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (c.green() > c.red() + 10 && c.green() > c.blue() + 10)
            end = x;
    }
    return end;
}

TEST_F(DrawClipEntryTest, SizeBarIsProportional)
{
    // Text column x = 5 + 112 + 5 = 122; inner right 295; bar rows 60..74.
    const int x = 122;
    const int span = 295 - x;
    for (const double share : {1.0, 0.5, 0.25}) {
        CClipEntry entry = MovieEntry();
        ClipPaintContext context;
        context.largestSize = 1000000;
        entry.size = uint64_t(share * 1000000);
        const QImage image = Paint(entry, 100, context);
        // For share 0.5 this is 122 + int(86.5) = 208, for 0.25 it is 165 and for 1.0 it is 295.
        const int expectedEnd = x + int(span * share) + 1 - 1;
        EXPECT_NEAR(BarEnd(image, 74), expectedEnd, 2) << share;
    }
    CClipEntry entry = MovieEntry();
    EXPECT_EQ(BarEnd(Paint(entry, 100), 74), -1); // no largest size: no bar
}

TEST_F(DrawClipEntryTest, StateIconsFromTheRight)
{
    // A strip of three plain cells: protected red, audio green, archive blue.
    QImage strip(54, 18, QImage::Format_RGB32);
    strip.fill(Qt::black);
    QPainter p(&strip);
    p.fillRect(0, 0, 18, 18, QColor(255, 0, 0));
    p.fillRect(18, 0, 18, 18, QColor(0, 255, 0));
    p.fillRect(36, 0, 18, 18, QColor(0, 0, 255));
    // Painting ends before the strip is handed over, so no painter is still active on the image at
    // that point.
    p.end();
    OverrideBitmapResource(242, strip);

    // Icon cells end 2 pixels inside the item: 280..297 x 80..97.
    auto dominant = [](const QColor& c) {
        if (c.red() > c.green() + 60 && c.red() > c.blue() + 60)
            return 'r';
        if (c.green() > c.red() + 60 && c.green() > c.blue() + 60)
            return 'g';
        if (c.blue() > c.red() + 60 && c.blue() > c.green() + 60)
            return 'b';
        return '-';
    };
    // The archive cell needs both the backup setting and bit 0x20, and bit 0x01 gives the
    // protected cell. Icons close up to the right: without the backup setting, 0x21 with audio
    // puts green at 280 and red at 262, with no gap for the archive.
    struct Case {
        bool ftp;
        uint32_t attributes;
        bool audio;
        const char* cells; // from the right: cells at 280, 262, 244
    } cases[] = {
        {true, 0x21, true, "bgr"},
        {false, 0x21, true, "gr-"},
        {true, 0x20, false, "b--"},
        {false, 0x01, false, "r--"},
        {true, 0x00, true, "g--"},
        {false, 0x00, false, "---"},
    };
    for (const Case& c : cases) {
        CClipEntry entry = MovieEntry();
        entry.attributes = c.attributes;
        entry.hasAudio = c.audio;
        ClipPaintContext context;
        context.ftpBackup = c.ftp;
        const QImage image = Paint(entry, 100, context);
        std::string got;
        // Each sample lies 8 pixels into an 18-pixel cell, for example 280 + 8 = 288, away from
        // the cell borders.
        for (int x : {288, 270, 252})
            got += dominant(image.pixelColor(x, 88));
        EXPECT_EQ(got, c.cells) << c.attributes << " ftp " << c.ftp << " audio " << c.audio;
        // Drawn at 67 % over the background.
        if (c.cells[0] == 'r') {
            // The mix comes to 170.85 + 11.55, about 182, where a fully opaque icon would give
            // 255.
            EXPECT_NEAR(image.pixelColor(288, 88).red(), 0.67 * 255 + 0.33 * 35, 12);
        }
    }
    // A two-line item has no icons.
    CClipEntry entry = MovieEntry();
    entry.attributes = 0x01;
    EXPECT_EQ(Paint(entry, 50).pixelColor(288, 40).red() > 150, false);
}

TEST(ClipItemTexts, Durations)
{
    // Leading units that are zero are left out, while the seconds stay. From one day on the ending
    // shortens from "sec" to "s": 90000 is 86400 + 3600, so "1d01h00m00s". Days are not padded.
    struct Case {
        int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "00sec"},
        {5, "05sec"},
        {59, "59sec"},
        {60, "01m00sec"},
        {3599, "59m59sec"},
        {3600, "01h00m00sec"},
        {86399, "23h59m59sec"},
        {90000, "1d01h00m00s"},
        {864000 + 3725, "10d01h02m05s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LongDurationText(c.seconds).toStdString(), c.text) << c.seconds;
    // The two-line item's form: minutes 0-59.
    EXPECT_EQ(FormatDuration(3725, QStringLiteral("%Mm%Ssec")).toStdString(), "02m05sec");
    // 90061 is 86400 + 3600 + 60 + 1, so each field is 1; the day has no leading zero and "%%"
    // yields one percent sign.
    EXPECT_EQ(
        FormatDuration(90061, QStringLiteral("%D/%H/%M/%S %%")).toStdString(), "1/01/01/01 %");
}

TEST(ClipItemTexts, Sizes)
{
    EXPECT_EQ(SizeText(0).toStdString(), "0K");
    EXPECT_EQ(SizeText(1023).toStdString(), "0K");
    // Kilobytes are cut, not rounded: one byte short of 1000K still reads "999K". From 1000K on
    // the text equals that of FormatSize, which is given kilobytes.
    EXPECT_EQ(SizeText(999 * 1024 + 1023).toStdString(), "999K");
    EXPECT_EQ(SizeText(1000 * 1024), FormatSize(1000));
    EXPECT_EQ(SizeText(uint64_t(5) << 30), FormatSize(5u << 20));
}

TEST(ClipItemTexts, LinesByHeight)
{
    struct Case {
        int itemHeight;
        ItemLines lines;
    } cases[] = {
        {25, ItemLines::One}, // inner 21
        {36, ItemLines::One}, // inner 30
        {37, ItemLines::Two}, // inner 31
        {50, ItemLines::Two}, // inner 42
        {84, ItemLines::Two}, // inner 70
        {85, ItemLines::Three}, // inner 71
        {100, ItemLines::Three}, // inner 84
    };
    for (const Case& c : cases) {
        // The rule takes the inner height, with a twelfth of the item removed at top and bottom in
        // integer division: 85 - 2 * 7 = 71. The cases sit on both sides of the limits 30/31 and
        // 70/71.
        const int inner = c.itemHeight - 2 * (c.itemHeight / 12);
        EXPECT_EQ(ItemLinesForHeight(inner), c.lines) << c.itemHeight;
    }
}

// Every form paints its texts right of the thumbnail cell.
TEST_F(DrawClipEntryTest, TextsArePainted)
{
    for (int height : {25, 50, 100}) {
        CClipEntry entry = MovieEntry();
        const QImage image = Paint(entry, height);
        // The count stands in for reading glyphs, which depend on the font. The thumbnail has
        // lightness (200 + 20) / 2 = 110 and the plain background is darker still, so neither
        // passes 180.
        int whiteish = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 130; x < 280; ++x)
                whiteish += image.pixelColor(x, y).lightness() > 180;
        }
        EXPECT_GT(whiteish, 50) << height;
    }
}

} // namespace
