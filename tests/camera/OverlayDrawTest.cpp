// Overlay placement by tables, and drawing checked by pixels: frames are
// drawn bottom-up through the flipped painter the camera thread uses and
// read back upright.
#include "camera/OverlayRecord.h"
#include "camera/OverlayRenderer.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QFile>
#include <QImage>

#include <fcntl.h>
#include <sys/stat.h>

namespace zk::test {
namespace {

constexpr uint32_t kMagentaRef = 0xFF00FF; // COLORREF of (255, 0, 255)

// Draws `items` from the last to the first into a bottom-up copy of the
// upright `frame`, as the camera thread does, and returns it upright.
QImage DrawItems(const QImage& frame, const std::vector<COverlayItem*>& items)
{
    // mirrored() flips top to bottom by default, so row 0 of the upright frame becomes the last
    // row here.
    QImage bottomUp = frame.convertToFormat(QImage::Format_RGB32).mirrored();
    {
        // The block ends the painter before the image is read back; an image should not be copied
        // while a painter is still active on it.
        QPainter painter(&bottomUp);
        // Maps y to height - y: upright y = 0 lands on the lower edge of the buffer, so Draw can
        // work in upright coordinates while the rows are stored bottom-up.
        painter.setTransform(QTransform(1, 0, 0, -1, 0, bottomUp.height()));
        // The reverse walk paints items[0] last, which leaves it on top where items overlap. Draw
        // also fills in each item's m_rc fields, which the tests read afterwards to find where to
        // sample.
        for (auto it = items.rbegin(); it != items.rend(); ++it)
            COverlayRenderer::Draw(painter, **it, bottomUp.rect());
    }
    return bottomUp.mirrored();
}

QImage Filled(int width, int height, QColor colour)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// The place is in thousandths of the frame, not pixels: left 100 is x = 64 in a 640-pixel frame.
// White text with a background opacity of 0 is what lets LitBox find the glyphs on a black frame.
// The alignment keeps its default unless a test sets it.
COverlayItem TextItem(const QString& text, TrackerRect place)
{
    COverlayItem item;
    item.m_left = place.left;
    item.m_top = place.top;
    item.m_right = place.right;
    item.m_bottom = place.bottom;
    item.m_text = text;
    item.m_font = QStringLiteral("OCR A Extended");
    item.m_colour = 0xFFFFFF;
    item.m_opacity = 0;
    return item;
}

void ExpectColour(QRgb actual, QColor expected, int tolerance = 0)
{
    EXPECT_NEAR(qRed(actual), expected.red(), tolerance);
    EXPECT_NEAR(qGreen(actual), expected.green(), tolerance);
    EXPECT_NEAR(qBlue(actual), expected.blue(), tolerance);
}

// The box of pixels brighter than `level` in every channel.
QRect LitBox(const QImage& image, int level = 128)
{
    // A null QRect adds nothing to a union, so the box starts at the first lit pixel and stays
    // empty if there is none. Its right() and bottom() are the last lit column and row.
    QRect box;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (qRed(p) > level && qGreen(p) > level && qBlue(p) > level)
                box |= QRect(x, y, 1, 1);
        }
    }
    return box;
}

TEST(OverlayGeometry, TextRectFollowsTheAlignment)
{
    // Alignment 255 is left, 0 centre and 1 right. Left: 100 - 10 = 90 and 100 + 60 + 10 + 1 =
    // 171. Centre: the middle 200 gives 200 - 30 - 10 = 160 and 240. Right: 300 - 60 - 10 - 1 =
    // 229 and 310. A tracker narrower than the text does not shrink it: centred on 110, it reaches
    // from 70 to 150.
    struct Case {
        TrackerRect tracker;
        uint32_t alignment;
        TrackerRect expected;
    };
    // Text 60 wide in a 640-pixel frame: widened by 10 and by 1.
    const Case cases[] = {
        {{100, 50, 300, 80}, 255, {90, 49, 171, 81}},
        {{100, 50, 300, 80}, 0, {160, 49, 240, 81}},
        {{100, 50, 300, 80}, 1, {229, 49, 310, 81}},
        {{100, 50, 120, 80}, 255, {90, 49, 171, 81}},
        {{100, 50, 120, 80}, 0, {70, 49, 150, 81}},
        {{100, 50, 120, 80}, 1, {49, 49, 130, 81}},
        // Only the low byte counts.
        {{100, 50, 300, 80}, 0x1FF, {90, 49, 171, 81}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alignment * 1000 + c.tracker.right);
        EXPECT_EQ(OverlayTextRect(c.tracker, 60, c.alignment, 640), c.expected);
    }
}

TEST(OverlayGeometry, DrawnTextSitsAtTheAlignedEdge)
{
    const QImage black = Filled(640, 480, Qt::black);
    // In pixels these places run from x = 128 to 512 and from 288 to 352, one wide and one narrow.
    for (const TrackerRect place :
        {TrackerRect {200, 100, 800, 200}, TrackerRect {450, 100, 550, 200}}) {
        for (const uint32_t alignment : {255u, 0u, 1u}) {
            SCOPED_TRACE(alignment * 1000 + place.left);
            COverlayItem item = TextItem(QStringLiteral("HHHH"), place);
            item.m_alignment = alignment;
            const QImage drawn = DrawItems(black, {&item});
            const QRect lit = LitBox(drawn);
            ASSERT_FALSE(lit.isEmpty());
            const int margin = 640 / 64;
            // A glyph does not start exactly at its cell's edge, so the side checks allow a fifth
            // of the item's height. H is symmetric and its side gaps cancel out, so the centre
            // check needs just 2 pixels.
            const int slack = (item.m_rcBottom - item.m_rcTop) / 5;
            if (alignment == 255)
                EXPECT_NEAR(lit.left(), item.m_rcLeft - margin, slack);
            else if (alignment == 1)
                EXPECT_NEAR(lit.right(), item.m_rcRight + margin, slack);
            else
                EXPECT_NEAR(lit.center().x(), (item.m_rcLeft + item.m_rcRight) / 2, 2);
        }
    }
}

TEST(OverlayGeometry, AdjustRectByHandle)
{
    struct Case {
        const char* rule;
        int handle;
        TrackerRect rect;
        TrackerRect expected;
    };
    // The first flag marks a picture and the second keeps its proportions. The number is width
    // over height, and the function gives a text's width for a height; pictures leave it empty.
    const AdjustRule picture {true, false, 2.0, {}};
    const AdjustRule keep {true, true, 2.0, {}};
    const AdjustRule text {false, false, 2.5, [](int height) { return height * 3; }};
    const AdjustRule flatText {false, false, 0.0, [](int height) { return height * 3; }};
    const TrackerRect r {100, 100, 200, 140};
    // With proportions kept, r is 40 high, so 80 wide: handle 0 moves the left edge to 200 - 80 =
    // 120, handle 2 the right edge to 180, handle 4 centres on 150. Side handle 5 first sets the
    // height to 100 / 2 = 50. For text, handle 5 on a width of 100 gives height 100 / 2.5 = 40,
    // then width 3 * 40 = 120. The smallest size of 10 applies before the width follows: a height
    // of 4 becomes 10, and text is 30 wide.
    const Case cases[] = {
        // Free pictures only keep the smallest size.
        {"picture", 0, r, r},
        {"picture", 5, r, r},
        {"picture", 8, r, r},
        {"picture", 2, {100, 100, 105, 103}, {100, 100, 110, 110}},
        // Proportions: sides set the height from the width, then the width
        // follows the height by the handle.
        {"keep", 0, r, {120, 100, 200, 140}},
        {"keep", 1, r, {100, 100, 180, 140}},
        {"keep", 2, r, {100, 100, 180, 140}},
        {"keep", 3, r, {120, 100, 200, 140}},
        {"keep", 4, r, {110, 100, 190, 140}},
        {"keep", 5, r, {100, 100, 200, 150}},
        {"keep", 6, r, {110, 100, 190, 140}},
        {"keep", 7, r, {100, 100, 200, 150}},
        {"keep", 8, r, {100, 100, 180, 140}},
        {"keep", 2, {100, 100, 103, 104}, {100, 100, 120, 110}},
        // Text takes its measured width (3 x height here).
        {"text", 0, r, {80, 100, 200, 140}},
        {"text", 1, r, {100, 100, 220, 140}},
        {"text", 2, r, {100, 100, 220, 140}},
        {"text", 3, r, {80, 100, 200, 140}},
        {"text", 4, r, {90, 100, 210, 140}},
        {"text", 5, {100, 100, 200, 120}, {100, 100, 220, 140}},
        {"text", 6, r, {90, 100, 210, 140}},
        {"text", 7, {100, 100, 200, 120}, {80, 100, 200, 140}},
        {"text", 8, r, {100, 100, 220, 140}},
        {"text", 2, {100, 100, 200, 104}, {100, 100, 130, 110}},
        // An aspect of 0 leaves the bottom alone.
        {"flat", 5, {100, 100, 200, 130}, {100, 100, 190, 130}},
        {"flat", 7, {100, 100, 200, 130}, {110, 100, 200, 130}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " handle " + std::to_string(c.handle));
        const std::string name = c.rule;
        const AdjustRule& rule = name == "picture" ? picture
            : name == "keep"                       ? keep
            : name == "text"                       ? text
                                                   : flatText;
        // AdjustTrackerRect changes its argument in place, so it works on a copy and the table
        // stays const.
        TrackerRect rect = c.rect;
        AdjustTrackerRect(rule, c.handle, rect);
        EXPECT_EQ(rect, c.expected);
    }

    // The item supplies the picture's proportions and the text's width.
    COverlayItem pictureItem;
    pictureItem.m_pImage = std::make_shared<OverlayPicture>();
    pictureItem.m_pImage->image = Filled(40, 20, Qt::red);
    // For a picture, m_outline switches on the kept proportions; for text the same field draws the
    // outline. A 40 x 20 image has ratio 2, so the result is that of the "keep" row for handle 0.
    pictureItem.m_outline = 1;
    TrackerRect rect = r;
    pictureItem.AdjustRect(0, rect);
    EXPECT_EQ(rect, (TrackerRect {120, 100, 200, 140}));

    COverlayItem textItem = TextItem(QStringLiteral("%%Gate"), {});
    textItem.m_aspect = 2.5;
    rect = r;
    textItem.AdjustRect(2, rect);
    // The width is measured on the expanded text, where %% has become a single %, with two spaces
    // added at the end. Measuring m_text as stored would give another width.
    EXPECT_EQ(rect.right - rect.left,
        OverlayTextWidth(OverlayFont(textItem, 40), QStringLiteral("%Gate  ")));
    // Half height halves the font, not the rectangle: the box stays 40 high while the text is
    // measured at 20.
    textItem.m_halfHeight = true;
    rect = r;
    textItem.AdjustRect(2, rect);
    EXPECT_EQ(rect.right - rect.left,
        OverlayTextWidth(OverlayFont(textItem, 20), QStringLiteral("%Gate  ")));
}

TEST(OverlayPixels, OutlineSurroundsTheText)
{
    // Grey lies between the two thresholds below, above 40 and under 250, so an untouched pixel
    // counts as neither text nor outline. White text blended into grey never gets darker than 128,
    // which is why no dark pixel may appear without an outline.
    const QImage grey = Filled(640, 480, QColor(128, 128, 128));
    for (const uint32_t outline : {0u, 1u}) {
        SCOPED_TRACE(outline);
        COverlayItem item = TextItem(QStringLiteral("HOLA"), {100, 100, 900, 300});
        item.m_outline = outline;
        const QImage drawn = DrawItems(grey, {&item});
        int white = 0, blackNextToWhite = 0, black = 0;
        for (int y = item.m_rcTop; y < item.m_rcBottom; ++y) {
            for (int x = 1; x < 639; ++x) {
                const QRgb p = drawn.pixel(x, y);
                if (qRed(p) > 250) {
                    ++white;
                    continue;
                }
                // Dark: the outline, antialiased as the text is.
                if (qRed(p) > 40)
                    continue;
                ++black;
                // Within two pixels of white: antialiased edges lie between.
                for (int dx = -2; dx <= 2; ++dx) {
                    // The range check is needed at the ends: x = 1 with dx = -2 would read column
                    // -1, and x = 638 with dx = 2 would read column 640.
                    if (x + dx >= 0 && x + dx < 640 && qRed(drawn.pixel(x + dx, y)) > 250) {
                        ++blackNextToWhite;
                        // Stops at the first white neighbour, so a dark pixel is counted once
                        // however many it has.
                        break;
                    }
                }
            }
        }
        // Without this check a frame with no text drawn at all would pass the case without an
        // outline.
        EXPECT_GT(white, 100);
        if (outline) {
            EXPECT_GT(blackNextToWhite, 50);
        } else {
            EXPECT_EQ(black, 0);
        }
    }
}

TEST(OverlayPixels, BackgroundOpacity)
{
    struct Case {
        int opacity;
        QColor expected;
        int tolerance;
    };
    // At 50, red over green gives about half of each; the tolerance of 3 leaves room for rounding.
    // At 0 and 100 the result must be exact.
    const Case cases[] = {
        {0, QColor(0, 255, 0), 0},
        {50, QColor(128, 128, 0), 3},
        {100, QColor(255, 0, 0), 0},
    };
    const QImage green = Filled(640, 480, QColor(0, 255, 0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opacity);
        COverlayItem item = TextItem(QStringLiteral("I"), {100, 100, 500, 200});
        item.m_backColour = 0x0000FF; // red
        item.m_opacity = c.opacity;
        // Left alignment fixes the background's left edge at m_rcLeft - 10, whatever the width of
        // the text. With m_rcLeft at 64 the edge is at 54, and the samples below sit at 56 and 52,
        // on either side of it.
        item.m_alignment = 255;
        const QImage drawn = DrawItems(green, {&item});
        // Inside the widened margin, left of the text.
        const int y = (item.m_rcTop + item.m_rcBottom) / 2;
        ExpectColour(drawn.pixel(item.m_rcLeft - 640 / 64 + 2, y), c.expected, c.tolerance);
        // Outside the text rectangle the frame is untouched.
        ExpectColour(drawn.pixel(item.m_rcLeft - 640 / 64 - 2, y), QColor(0, 255, 0));
    }
}

class OverlayPictures : public ::testing::Test {
protected:
    // A 40 x 20 picture: magenta left half, `right` right half.
    void WritePicture(QColor right)
    {
        QImage image = Filled(40, 20, right);
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x)
                image.setPixel(x, y, qRgb(255, 0, 255));
        // The suffix of `path` selects PNG, which is lossless, so the magenta comes back exactly
        // and can match the colour key. A failed ASSERT leaves this helper but not the test that
        // called it.
        ASSERT_TRUE(image.save(path));
    }
    // Sets the file's modification time to `seconds` since 1970.
    void Touch(int64_t seconds)
    {
        // The first entry is the access time, the second the modification time; both get whole
        // seconds.
        const struct timespec times[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    }
    // The item fills (40, 20)-(80, 40) of a 400 x 200 frame, one to one.
    COverlayItem Item()
    {
        COverlayItem item;
        // 100 to 200 thousandths of 400 x 200 is 40 x 20 pixels, the picture's own size. Nothing
        // is scaled, so no blended colours appear where magenta meets the right half.
        item.m_left = 100;
        item.m_top = 100;
        item.m_right = 200;
        item.m_bottom = 200;
        item.m_text = path;
        item.m_backColour = kMagentaRef;
        item.m_alignment = 1; // key on
        item.m_opacity = 100;
        // ASSERT macros return without a value and cannot be used in a function that returns one,
        // so a failed load is recorded and the test goes on.
        EXPECT_TRUE(item.LoadPicture());
        return item;
    }
    QImage Draw(COverlayItem& item) { return DrawItems(Filled(400, 200, Qt::green), {&item}); }

    TempDataRoot root;
    // Built from `root`, so it has to be declared after it: members are initialised in the order
    // of declaration.
    const QString path = root.file(QStringLiteral("logo.png"));
};

TEST_F(OverlayPictures, ColourKeyAndOpacity)
{
    WritePicture(Qt::blue);
    struct Case {
        bool key;
        int opacity;
        QColor left, right;
        int tolerance;
    };
    // A keyed pixel leaves the frame's green in place at either opacity. Blue at 50 over green
    // gives (0, 128, 128). With the key off, the magenta is drawn like any other colour.
    const Case cases[] = {
        {true, 100, QColor(0, 255, 0), QColor(0, 0, 255), 0},
        {true, 50, QColor(0, 255, 0), QColor(0, 128, 128), 3},
        {false, 100, QColor(255, 0, 255), QColor(0, 0, 255), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opacity + c.key * 1000);
        COverlayItem item = Item();
        // For a picture m_alignment is the switch of the colour key, not an alignment as it is for
        // text.
        item.m_alignment = c.key ? 1 : 0;
        item.m_opacity = c.opacity;
        const QImage drawn = Draw(item);
        // Column 45 of the frame is column 5 of the picture, in the magenta half; 75 is column 35,
        // in the other half.
        ExpectColour(drawn.pixel(45, 30), c.left, c.tolerance);
        ExpectColour(drawn.pixel(75, 30), c.right, c.tolerance);
        // Around the picture the frame stays.
        ExpectColour(drawn.pixel(38, 30), QColor(0, 255, 0));
        ExpectColour(drawn.pixel(81, 30), QColor(0, 255, 0));
        ExpectColour(drawn.pixel(60, 41), QColor(0, 255, 0));
    }
}

TEST_F(OverlayPictures, ReplacedFileIsReloadedAndDeletedFileKeepsTheLastImage)
{
    WritePicture(Qt::blue);
    // Fixed times far apart keep the two versions distinct even if both writes fall within one
    // tick of the file system's clock.
    Touch(1000);
    COverlayItem item = Item();
    const COverlayItem copy = item; // shares the picture
    ExpectColour(Draw(item).pixel(75, 30), Qt::blue);

    WritePicture(Qt::yellow);
    Touch(2000);
    ExpectColour(Draw(item).pixel(75, 30), Qt::yellow);
    // m_fileTime counts nanoseconds since 1970, so 2000 seconds are 2000 * 1,000,000,000. The
    // reload has to install a new picture object, since changing the shared one would also alter
    // `copy`.
    EXPECT_EQ(item.m_fileTime, int64_t(2000) * 1'000'000'000);
    // The copy still holds the picture it shared.
    EXPECT_EQ(copy.m_pImage->image.pixelColor(30, 5), QColor(Qt::blue));

    // Once an image has been loaded, a missing file does not fall back to drawing the path as the
    // item in the next test does.
    ASSERT_TRUE(QFile::remove(path));
    ExpectColour(Draw(item).pixel(75, 30), Qt::yellow);
}

TEST_F(OverlayPictures, MissingPictureAtStartDrawsItsPath)
{
    const QString cameraKey = QStringLiteral("Software\\Test\\Cameras\\door");
    OverlayList items;
    auto picture = std::make_unique<COverlayItem>(TextItem(path, {0, 0, 1000, 500}));
    // The item holds a picture object without an image, and nothing was written to `path`, so
    // loading finds no file to read.
    picture->m_pImage = std::make_shared<OverlayPicture>();
    items.push_back(std::move(picture));
    ASSERT_EQ(SaveOverlayItems(cameraKey, items), ERROR_SUCCESS);

    const OverlayList loaded = LoadOverlayItems(cameraKey);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_FALSE(loaded[0]->HasPicture());
    const QImage black = Filled(640, 480, Qt::black);
    const QImage drawn = DrawItems(black, {loaded[0].get()});
    COverlayItem text = TextItem(path, {0, 0, 1000, 500});
    // Guards the comparison below, which two blank frames would pass as well.
    EXPECT_FALSE(LitBox(drawn).isEmpty());
    EXPECT_EQ(drawn, DrawItems(black, {&text}));
}

TEST(OverlayPixels, MacrosAreExpanded)
{
    const QImage black = Filled(640, 480, Qt::black);
    COverlayItem macro = TextItem(QStringLiteral("%Y"), {100, 100, 900, 300});
    COverlayItem literal
        = TextItem(QString::number(QDate::currentDate().year()), {100, 100, 900, 300});
    const QImage drawn = DrawItems(black, {&macro});
    EXPECT_FALSE(LitBox(drawn).isEmpty());
    EXPECT_EQ(drawn, DrawItems(black, {&literal}));

    // The override replaces the text.
    const QString override = QStringLiteral("%Y");
    COverlayItem other = TextItem(QStringLiteral("other"), {100, 100, 900, 300});
    QImage bottomUp = black.mirrored();
    {
        QPainter painter(&bottomUp);
        painter.setTransform(QTransform(1, 0, 0, -1, 0, 480));
        // This overload takes its text from the pointer in place of m_text. The result must equal
        // the frame drawn from a "%Y" item, so macros in the override are expanded too.
        COverlayRenderer::Draw(&override, other, painter, bottomUp.rect());
    }
    EXPECT_EQ(bottomUp.mirrored(), drawn);
}

TEST(OverlayPixels, ItemZeroEndsOnTopAndSelectedItemsShowHandles)
{
    TempDataRoot root;
    const QString cameraKey = QStringLiteral("Software\\Test\\Cameras\\door");
    OverlayList items;
    // The lowest byte is red, so 0x0000FF is red and 0xFF0000 is blue. Both items share one place
    // and are opaque, so the colour seen there tells which was painted last.
    for (const uint32_t colour : {0x0000FFu, 0xFF0000u}) { // red "0", blue "1"
        auto item
            = std::make_unique<COverlayItem>(TextItem(QStringLiteral("I"), {100, 100, 500, 200}));
        item->m_backColour = colour;
        item->m_opacity = 100;
        item->m_alignment = 255;
        items.push_back(std::move(item));
    }
    ASSERT_EQ(SaveOverlayItems(cameraKey, items), ERROR_SUCCESS);
    const OverlayList loaded = LoadOverlayItems(cameraKey);
    ASSERT_EQ(loaded.size(), 2u);
    const QImage drawn = DrawItems(Filled(640, 480, Qt::green), {loaded[0].get(), loaded[1].get()});
    // Eight pixels left of m_rcLeft is still inside the 10-pixel margin, where the background
    // shows without the letter. Red there also proves that saving and loading kept the order of
    // the items.
    const int y = (loaded[0]->m_rcTop + loaded[0]->m_rcBottom) / 2;
    ExpectColour(drawn.pixel(loaded[0]->m_rcLeft - 8, y), Qt::red);

    loaded[1]->m_selected = true;
    const QImage selected = DrawItems(Filled(640, 480, Qt::green), {loaded[1].get()});
    // Two pixels inside the item's lower right corner, far from the left-aligned letter and its
    // blue background. The frame is green there, so black can come only from the handle.
    const QPoint corner(loaded[1]->m_rcRight - 2, loaded[1]->m_rcBottom - 2);
    ExpectColour(selected.pixel(corner), Qt::black);
}

} // namespace
} // namespace zk::test
