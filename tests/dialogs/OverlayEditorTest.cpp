// The overlay layout editor and its text and picture dialogs offscreen, with
// pickers given by the test: the display aspect, the fit, thousandths and
// hit codes as tables; the dialogs' defaults, lists, pickers and previews;
// the editor's selection, drags, Escape, Delete, right-click edits, adding,
// OK and Cancel. Screenshots go to the build's test-output folder.
#include "app/RegistryHelpers.h"
#include "camera/OverlayRenderer.h"
#include "dialogs/COverlayDialogs.h"
#include "dialogs/COverlayLayoutDlg.h"
#include "dialogs/NumberEdits.h"
#include "dialogs/OverlayEditorRules.h"
#include "tests/dialogs/SheetTestSupport.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <ctime>

namespace zk::test {
namespace {

using namespace zk::overlay;

// grab() paints the widget into a pixmap itself, so this works on the offscreen platform too. The
// pictures are for the eye only; no test compares them.
void Shot(QWidget* widget, const QString& name)
{
    const QString folder = BuildPath(QStringLiteral("test-output"));
    QDir().mkpath(folder);
    widget->grab().save(folder + u'/' + name + QStringLiteral(".png"));
}

// ---------------------------------------------------------------------------
// Rules

TEST(OverlayEditorRules, DisplayAspect)
{
    // The size a picture is shown at. 240 and 288 lines are doubled in height, widths of 320 and
    // 480 at 480 lines become 640, and 640x480 stays. If either side is zero the answer is the
    // bare ratio 4:3, so code that divides by the result meets no zero.
    const struct {
        QSize picture;
        QSize shown;
    } cases[] = {
        {{704, 240}, {704, 480}},
        {{320, 480}, {640, 480}},
        {{480, 480}, {640, 480}},
        {{640, 480}, {640, 480}},
        {{640, 288}, {640, 576}},
        {{0, 0}, {4, 3}},
        {{640, 0}, {4, 3}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DisplayAspect(c.picture), c.shown)
            << c.picture.width() << "x" << c.picture.height();
}

TEST(OverlayEditorRules, WindowCentredInTheArea)
{
    // The picture's display shape is fitted into the area and centred, keeping the area's own
    // offset. For the area (10, 20, 300, 600) and a picture shown as 640x480, the width is 300,
    // the height 300 * 480 / 640 = 225, and the top 20 + (600 - 225) / 2 = 207 with the half
    // dropped.
    const struct {
        QRect area;
        QSize picture;
        QRect window;
    } cases[] = {
        // Wider than the picture: full height, centred across.
        {{0, 0, 800, 480}, {640, 480}, {80, 0, 640, 480}},
        // Taller: full width, centred down.
        {{0, 0, 704, 700}, {640, 480}, {0, 86, 704, 528}},
        {{0, 0, 704, 528}, {704, 240}, {0, 24, 704, 480}},
        {{10, 20, 300, 600}, {320, 480}, {10, 207, 300, 225}},
        // No picture shows as 4:3; an empty area stays as it is.
        {{0, 0, 704, 528}, {0, 0}, {0, 0, 704, 528}},
        {{0, 0, 0, 0}, {640, 480}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(COverlayLayoutDlg::PlaceFor(c.area, c.picture), c.window);
}

TEST(OverlayEditorRules, RectToPerMille)
{
    // Right and bottom are taken as left + width and top + height, not QRect::right(), which is
    // one less; a full rectangle therefore ends at 1000. In the third case the bottom is (53 + 53)
    // * 1000 / 528 = 200.8, rounded to 201, while the top is 100.4 and becomes 100.
    const struct {
        QRect rect;
        QSize area;
        int left, top, right, bottom;
    } cases[] = {
        {{0, 0, 640, 480}, {640, 480}, 0, 0, 1000, 1000},
        {{160, 48, 320, 48}, {640, 480}, 250, 100, 750, 200},
        {{176, 53, 352, 53}, {704, 528}, 250, 100, 750, 201},
        // Halves round up: 1 of 2 is 500, 1 of 3 is 333, 2 of 3 is 667.
        {{1, 1, 1, 1}, {2, 3}, 500, 333, 1000, 667},
        {{1, 0, 0, 0}, {2000, 3}, 1, 0, 1, 0},
        {{0, 0, 1, 1}, {2000, 2000}, 0, 0, 1, 1},
    };
    for (const auto& c : cases) {
        COverlayItem item;
        item.m_rect = c.rect;
        item.RectToPerMille(QRect(QPoint(0, 0), c.area));
        EXPECT_EQ(item.m_left, c.left);
        EXPECT_EQ(item.m_top, c.top);
        EXPECT_EQ(item.m_right, c.right);
        EXPECT_EQ(item.m_bottom, c.bottom);
    }
    // An empty area leaves the position.
    COverlayItem item;
    // 7 is a value the rectangle could not give, so it shows whether the position was touched.
    // QRect() has no size, and dividing by it must not be tried.
    item.m_left = 7;
    item.m_rect = QRect(1, 1, 5, 5);
    item.RectToPerMille(QRect());
    EXPECT_EQ(item.m_left, 7);
}

TEST(OverlayEditorRules, PositionsFollowTheWindowSize)
{
    COverlayItem item;
    item.m_left = 250;
    item.m_top = 100;
    item.m_right = 750;
    item.m_bottom = 200;
    // ScaleToRect() goes from thousandths to pixels. At 704 wide, 250 gives 176; at 333 wide, a
    // quarter is 83.25 and has to be rounded, hence the tolerance of one pixel.
    for (const QSize size : {QSize(640, 480), QSize(704, 528), QSize(333, 250)}) {
        item.ScaleToRect(QRect(QPoint(0, 0), size));
        EXPECT_NEAR(item.m_rect.left(), size.width() / 4, 1);
        EXPECT_NEAR(item.m_rect.left() + item.m_rect.width(), size.width() * 3 / 4, 1);
    }
    // Pixels to thousandths and back moves no edge by more than a pixel.
    for (const QSize size : {QSize(704, 528), QSize(1920, 1080), QSize(37, 19)}) {
        const QRect client(QPoint(0, 0), size);
        for (int i = 0; i < 200; ++i) {
            // Spreads the rectangles over the area without random numbers, so a failure repeats. l
            // and t stay below the size, which keeps both divisors in the next step at 1 or more.
            const int l = (i * 37) % size.width();
            const int t = (i * 53) % size.height();
            // Width and height are at least 1 and never pass the area's edge. For i = 1 in 37x19:
            // l = 0, t = 53 % 19 = 15, width 1 + 11 = 12, height 1 + 7 % 4 = 4, ending exactly at
            // 19.
            const QRect r(
                l, t, 1 + (i * 11) % (size.width() - l), 1 + (i * 7) % (size.height() - t));
            COverlayItem round;
            round.m_rect = r;
            round.RectToPerMille(client);
            round.ScaleToRect(client);
            // In a picture 1920 wide one thousandth covers 1.92 pixels, so rounding to the nearest
            // is off by almost a pixel at worst. That is why a difference of 1 is accepted.
            EXPECT_LE(std::abs(round.m_rect.left() - r.left()), 1);
            EXPECT_LE(std::abs(round.m_rect.top() - r.top()), 1);
            EXPECT_LE(std::abs(round.m_rect.right() - r.right()), 1);
            EXPECT_LE(std::abs(round.m_rect.bottom() - r.bottom()), 1);
        }
    }
}

TEST(OverlayEditorRules, HitCodesAndCursors)
{
    const QRect r(10, 10, 100, 50); // right and bottom pixels 109 and 59
    // The handles reach inward from the edge: (12, 57) still counts as the bottom-left corner and
    // (60, 11) as the top. They do not reach outward: one pixel beyond, at x = 9 or x = 110,
    // nothing is hit. The side points lie at the middle of their side.
    const struct {
        QPoint p;
        int hit;
        Qt::CursorShape shape;
    } cases[] = {
        {{10, 10}, CRectDrag::hitTopLeft, Qt::SizeFDiagCursor},
        {{109, 10}, CRectDrag::hitTopRight, Qt::SizeBDiagCursor},
        {{109, 59}, CRectDrag::hitBottomRight, Qt::SizeFDiagCursor},
        {{12, 57}, CRectDrag::hitBottomLeft, Qt::SizeBDiagCursor},
        {{60, 11}, CRectDrag::hitTop, Qt::SizeVerCursor},
        {{60, 58}, CRectDrag::hitBottom, Qt::SizeVerCursor},
        {{10, 35}, CRectDrag::hitLeft, Qt::SizeHorCursor},
        {{108, 35}, CRectDrag::hitRight, Qt::SizeHorCursor},
        {{40, 30}, CRectDrag::hitMiddle, Qt::OpenHandCursor}, // cursor 143
        {{9, 30}, CRectDrag::hitNothing, Qt::ArrowCursor},
        {{110, 30}, CRectDrag::hitNothing, Qt::ArrowCursor},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CRectDrag::HitTest(r, c.p), c.hit) << c.p.x() << "," << c.p.y();
        EXPECT_EQ(CRectDrag::CursorFor(c.hit).shape(), c.shape);
    }
    // Too low for side handles: the sides are the inside.
    EXPECT_EQ(CRectDrag::HitTest(QRect(0, 0, 100, 12), QPoint(0, 6)), CRectDrag::hitMiddle);
    // The same for a rectangle only 12 pixels wide: the point at the middle of its top edge moves
    // the item instead of resizing it.
    EXPECT_EQ(CRectDrag::HitTest(QRect(0, 0, 12, 100), QPoint(6, 0)), CRectDrag::hitMiddle);
}

TEST(OverlayEditorRules, InsertFormat)
{
    // An entry is a format followed by an example in brackets. The text from " (" on is cut off,
    // and the format is appended after a space, or without one if the text is still empty. An
    // entry with no example is taken whole.
    const struct {
        const char* text;
        const char* entry;
        const char* result;
    } cases[] = {
        {"abc", "%a %Y-%m-%d (Mon 2026-12-14)", "abc %a %Y-%m-%d"},
        {"", "%a %Y-%m-%d (Mon 2026-12-14)", "%a %Y-%m-%d"},
        {"x", "%H:%M:%S", "x %H:%M:%S"},
        // " (" right at the start is not a separator.
        {"", " (x)", " (x)"},
        {"", "%c (12/14/26 12:00:00)", "%c"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InsertFormat(QString::fromUtf8(c.text), QString::fromUtf8(c.entry)),
            QString::fromUtf8(c.result));
}

TEST(OverlayEditorRules, FontRecordAndQFont)
{
    LogFont record;
    // In a Windows font record a negative height means the height of the characters, which matches
    // a pixel size of 24. Weights use the same scale on both sides.
    record.height = -24;
    record.weight = 700;
    record.face = QStringLiteral("DejaVu Sans");
    const QFont font = FontFromLogFont(record);
    EXPECT_EQ(font.pixelSize(), 24);
    EXPECT_EQ(int(font.weight()), 700);
    EXPECT_EQ(font.family(), QStringLiteral("DejaVu Sans"));

    // The way back: the pixel size returns as a negative height, 40 to -40, and the Thin weight as
    // 100.
    QFont picked(QStringLiteral("Liberation Serif"));
    picked.setPixelSize(40);
    picked.setWeight(QFont::Thin);
    LogFont back;
    LogFontFromFont(picked, back);
    EXPECT_EQ(back.height, -40);
    EXPECT_EQ(back.weight, 100);
    EXPECT_EQ(back.face, QStringLiteral("Liberation Serif"));
    EXPECT_EQ(back.outPrecision, 4);
    EXPECT_EQ(back.quality, 4);
    EXPECT_EQ(back.pitchAndFamily, 2);

    // Faces are cut to 31 characters, never inside a surrogate pair.
    EXPECT_EQ(CutFace(QString(40, u'a')).size(), 31);
    // 30 letters and one character made of two UTF-16 units, 32 units in all. A cut at 31 would
    // leave half of the pair, so the whole character goes and 30 letters remain.
    const QString pair = QString(30, u'a') + QString::fromUcs4(U"\U0001F600");
    EXPECT_EQ(CutFace(pair), QString(30, u'a'));
    // The colour number has red in its lowest byte and blue in its third, the reverse of the usual
    // RRGGBB notation: (1, 2, 3) becomes 0x030201.
    EXPECT_EQ(ColorrefOf(QColor(255, 0, 0)), 0x0000FFu);
    EXPECT_EQ(ColorrefOf(QColor(1, 2, 3)), 0x030201u);
}

// ---------------------------------------------------------------------------
// The dialogs

// Pickers that answer from the test and count their calls.
class OverlayGui : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // A reference to the shared defaults, which the dialogs in these tests use because nobody
        // hands them services of their own. What is set here therefore stays in force for later
        // dialogs until TearDown() puts it back.
        OverlayDialogServices& s = OverlayDialogDefaults();
        // An empty m_file stands for a cancelled chooser; m_colour and m_font work the same way.
        // The lambdas read the members at each call, so a test can change the answer while a
        // dialog is open.
        s.pickFile = [this](QWidget*, const QString&, const QString&, const QString&,
                         const QString&) -> std::optional<QString> {
            ++m_fileCalls;
            return m_file;
        };
        s.pickColour = [this](QWidget*, const QColor&) { return m_colour; };
        s.pickFont = [this](QWidget*, const QFont&) { return m_font; };
        // A fixed clock, so the example dates and times in the format lists can be compared as
        // text.
        s.now = [] { return int64_t(1797249600); }; // Mon 2026-12-14 12:00:00 UTC
        s.help = [](const QString&) {};
    }
    // The pickers capture this fixture, so they have to be dropped before it is destroyed.
    void TearDown() override { OverlayDialogDefaults() = {}; }

    // Looks a control up by its number, stored as its object name. It returns null without a word
    // if there is none.
    template <typename W = QWidget> static W* Child(QWidget* parent, int id)
    {
        return parent->findChild<W*>(QString::number(id));
    }
    // Writes a one-colour picture without alpha to the temporary folder and returns its path; the
    // suffix of the name decides the file format.
    QString Picture(const QString& name, QSize size, QColor colour)
    {
        QImage image(size, QImage::Format_RGB32);
        image.fill(colour);
        const QString path = m_dir.filePath(name);
        EXPECT_TRUE(image.save(path));
        return path;
    }
    // Sends real key events, unlike setText(), so the field's own input handling takes part as it
    // does for a user. The old content is cleared first because the keys would otherwise add to
    // it.
    static void Type(QLineEdit* edit, const QString& text)
    {
        edit->setFocus();
        edit->clear();
        QTest::keyClicks(edit, text);
    }

    TempDataRoot m_root;
    QTemporaryDir m_dir;
    int m_fileCalls = 0;
    std::optional<QString> m_file;
    std::optional<QColor> m_colour;
    std::optional<QFont> m_font;
};

TEST_F(OverlayGui, TextDialogDefaultsAndStoredDefaults)
{
    {
        // Built while nothing is stored, so these are the built-in defaults. They are read in the
        // constructor: OnInitDialog() has not been called.
        CTextOverlayDlg dialog;
        EXPECT_EQ(dialog.m_font.height, -24);
        EXPECT_EQ(dialog.m_font.weight, 400);
        EXPECT_EQ(dialog.m_font.face, QStringLiteral("OCR A Extended"));
        EXPECT_EQ(dialog.m_textColour, 0xFFFFFFu);
        EXPECT_EQ(dialog.m_backColour, 0u);
        EXPECT_EQ(dialog.m_opacity, 0);
        EXPECT_EQ(dialog.m_alignment, 1);
        EXPECT_EQ(dialog.m_outline, 1);
    }
    const QString defaults = QStringLiteral("Defaults");
    // The store holds unsigned numbers. -30 is written as its 32-bit pattern and has to come back
    // as a negative height.
    ASSERT_TRUE(SetRegDword(kRegistryRoot, defaults, QStringLiteral("FontHeight"), zk::DWORD(-30)));
    ASSERT_TRUE(SetRegDword(kRegistryRoot, defaults, QStringLiteral("FontWeight"), 700));
    // 40 letters are stored and 31 come back: the limit for faces applies to stored names too.
    ASSERT_TRUE(
        SetRegString(kRegistryRoot, defaults, QString(40, u'F'), QStringLiteral("FontName")));
    CTextOverlayDlg dialog;
    EXPECT_EQ(dialog.m_font.height, -30);
    EXPECT_EQ(dialog.m_font.weight, 700);
    EXPECT_EQ(dialog.m_font.face, QString(31, u'F'));
}

TEST_F(OverlayGui, TextDialogFormatListsInsertTheFormatOnly)
{
    // The examples in the lists depend on the time zone and the locale. Both are fixed before
    // OnInitDialog() fills the lists, so that the clock's value reads as 12:00:00 with English day
    // names.
    const ScopedEnv zone("TZ", "UTC");
    const ScopedEnv locale("LC_ALL", "C");
    ::tzset();
    CTextOverlayDlg dialog;
    // Set before OnInitDialog(), which copies the members into the controls.
    dialog.m_text = QStringLiteral("abc");
    dialog.OnInitDialog();
    dialog.show();
    auto* dates = Child<QComboBox>(&dialog, CTextOverlayDlg::kDateListId);
    auto* times = Child<QComboBox>(&dialog, CTextOverlayDlg::kTimeListId);
    auto* text = Child<QLineEdit>(&dialog, CTextOverlayDlg::kTextId);
    ASSERT_TRUE(dates && times && text);
    EXPECT_EQ(dates->itemText(4), QStringLiteral("%a %Y-%m-%d (Mon 2026-12-14)"));
    EXPECT_EQ(times->itemText(0), QStringLiteral("%H:%M:%S (12:00:00)"));
    EXPECT_EQ(times->itemText(1), QStringLiteral("%I:%M:%S %p (12:00:00 PM)"));

    dialog.OnDateList(4);
    EXPECT_EQ(text->text(), QStringLiteral("abc %a %Y-%m-%d"));
    // The list goes back to no selection after each choice, so the same entry can be picked again,
    // as happens below.
    EXPECT_EQ(dates->currentIndex(), -1);
    QTest::mouseClick(Child<QPushButton>(&dialog, CTextOverlayDlg::kClearId), Qt::LeftButton);
    EXPECT_TRUE(text->text().isEmpty());
    dialog.OnDateList(4);
    // After Clear the text is empty, so the format comes in without a leading space.
    EXPECT_EQ(text->text(), QStringLiteral("%a %Y-%m-%d"));
    ::tzset();
}

TEST_F(OverlayGui, TextDialogPickersOpacityAndPreview)
{
    CTextOverlayDlg dialog;
    dialog.m_text = QStringLiteral("WWWW");
    dialog.m_font.face = QStringLiteral("DejaVu Sans");
    dialog.m_font.height = -40;
    dialog.OnInitDialog();
    dialog.show();

    m_colour = QColor(255, 0, 0);
    QTest::mouseClick(Child<QPushButton>(&dialog, CTextOverlayDlg::kTextColourId), Qt::LeftButton);
    EXPECT_EQ(dialog.m_textColour, 0x0000FFu);
    m_colour.reset(); // a cancelled picker changes nothing
    QTest::mouseClick(Child<QPushButton>(&dialog, CTextOverlayDlg::kBackColourId), Qt::LeftButton);
    EXPECT_EQ(dialog.m_backColour, 0u);

    // The preview shows the text in its colour.
    QApplication::processEvents();
    // Counts clearly red pixels in the picture of the preview. The thresholds leave out the
    // blended pixels at the edges of the letters, and asking for more than 100 avoids relying on
    // the exact shapes a font gives.
    const QImage grab = Child(&dialog, CTextOverlayDlg::kPreviewId)->grab().toImage();
    int red = 0;
    for (int y = 0; y < grab.height(); ++y)
        for (int x = 0; x < grab.width(); ++x) {
            const QRgb p = grab.pixel(x, y);
            red += qRed(p) > 200 && qGreen(p) < 60 && qBlue(p) < 60;
        }
    EXPECT_GT(red, 100);
    Shot(&dialog, QStringLiteral("overlay-text-dialog"));

    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(30);
    font.setWeight(QFont::Bold);
    m_font = font;
    // The picked font reaches the members as a font record: 30 pixels as height -30, Bold as
    // weight 700.
    QTest::mouseClick(Child<QPushButton>(&dialog, CTextOverlayDlg::kFontId), Qt::LeftButton);
    EXPECT_EQ(dialog.m_font.height, -30);
    EXPECT_EQ(dialog.m_font.weight, 700);
    EXPECT_EQ(dialog.m_font.face, QStringLiteral("Liberation Sans"));

    auto* opacity = Child<QLineEdit>(&dialog, CTextOverlayDlg::kOpacityId);
    Type(opacity, QStringLiteral("150"));
    // Button 1 is OK. The opacity is limited only when the dialog is accepted: 150 was typed and
    // 100 is stored.
    QTest::mouseClick(Child<QPushButton>(&dialog, 1), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.m_opacity, 100);
    EXPECT_EQ(dialog.m_text, QStringLiteral("WWWW"));
}

TEST_F(OverlayGui, GraphicDialogNewItemOpensTheChooser)
{
    // With no path set the item counts as new, and OnInitDialog() asks for a file at once. m_file
    // is empty, so this chooser is cancelled and OK stays disabled for want of a picture.
    CGraphicOverlayDlg dialog;
    dialog.OnInitDialog();
    EXPECT_EQ(m_fileCalls, 1);
    EXPECT_FALSE(dialog.OkButton()->isEnabled());
    EXPECT_FALSE(dialog.HasPicture());

    // A stored file that exists is loaded without asking.
    const QString path = Picture(QStringLiteral("p.png"), QSize(8, 4), Qt::red);
    CGraphicOverlayDlg stored;
    stored.m_path = path;
    stored.OnInitDialog();
    // Still 1 from the first dialog: the stored path was enough.
    EXPECT_EQ(m_fileCalls, 1);
    EXPECT_TRUE(stored.OkButton()->isEnabled());
    ASSERT_TRUE(stored.HasPicture());
    stored.show();
    Type(Child<QLineEdit>(&stored, CGraphicOverlayDlg::kOpacityId), QStringLiteral("150"));
    QTest::mouseClick(stored.OkButton(), Qt::LeftButton);
    EXPECT_EQ(stored.m_opacity, 100);
    // Hands the picture over to the caller; the dialog has none afterwards.
    const auto picture = stored.TakePicture();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->image.size(), QSize(8, 4));
    EXPECT_FALSE(stored.HasPicture());
}

TEST_F(OverlayGui, GraphicDialogDropsAlphaAndKeysBlack)
{
    // Left half opaque red, right half fully transparent green.
    QImage source(40, 20, QImage::Format_ARGB32);
    // Transparent everywhere at first, with green hidden behind the zero alpha; the loop then
    // makes the left 20 columns solid red.
    source.fill(qRgba(0, 255, 0, 0));
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x)
            source.setPixel(x, y, qRgba(255, 0, 0, 255));
    const QString path = m_dir.filePath(QStringLiteral("alpha.png"));
    ASSERT_TRUE(source.save(path));
    m_file = path;

    CGraphicOverlayDlg dialog;
    // Set before OnInitDialog(), as the dialog takes its start values from the members.
    dialog.m_useKey = 1;
    dialog.OnInitDialog();
    dialog.show();
    EXPECT_TRUE(dialog.OkButton()->isEnabled());
    EXPECT_EQ(dialog.m_path, path);
    ASSERT_TRUE(dialog.HasPicture());

    // The preview fits the 2:1 picture over the full width: rows 30 to 149.
    const QImage preview = dialog.Preview()->Image();
    ASSERT_EQ(preview.size(), QSize(240, 180));
    // The picture is 40x20, so at 240 wide it is 120 high, with (180 - 120) / 2 = 30 rows above
    // it. x = 60 falls in its red half and x = 180 in the transparent one.
    EXPECT_EQ(preview.pixel(60, 90), qRgb(255, 0, 0));
    const QRgb through = preview.pixel(180, 90);
    EXPECT_GT(qRed(through), 100) << "the black key shows the gradient";
    // The gradient behind is grey, so red and blue are equal where it shows through.
    EXPECT_EQ(qRed(through), qBlue(through));
    Shot(&dialog, QStringLiteral("overlay-graphic-dialog"));

    QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
    const auto picture = dialog.TakePicture();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->image.format(), QImage::Format_RGB32);
    // x = 30 is in the half that was transparent. It is stored as black, not as the hidden green,
    // and the key colour has not changed the image itself: keying happens only when it is drawn.
    EXPECT_EQ(picture->image.pixel(30, 10), qRgb(0, 0, 0));
    EXPECT_EQ(picture->image.pixel(5, 10), qRgb(255, 0, 0));
}

TEST_F(OverlayGui, GraphicDialogUndecodableFile)
{
    const QString path = m_dir.filePath(QStringLiteral("broken.png"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a picture");
    // Closed before the dialog opens it, so the bytes are really in the file.
    file.close();
    m_file = path;
    CGraphicOverlayDlg dialog;
    dialog.OnInitDialog();
    // A file that cannot be decoded is still accepted: OK is enabled and HasPicture() is true, but
    // there are no pixels to draw.
    EXPECT_TRUE(dialog.OkButton()->isEnabled());
    ASSERT_TRUE(dialog.HasPicture());
    const QImage preview = dialog.Preview()->Image();
    // The gradient alone: grey everywhere, lighter at the top.
    const QRgb top = preview.pixel(120, 2);
    const QRgb middle = preview.pixel(120, 90);
    EXPECT_EQ(qRed(middle), qGreen(middle));
    EXPECT_EQ(qRed(middle), qBlue(middle));
    EXPECT_GT(qRed(top), qRed(middle));
}

// ---------------------------------------------------------------------------
// The layout editor

class OverlayLayoutGui : public OverlayGui {
protected:
    // Opens the editor on m_items with a dark blue background. The editor works on copies, so
    // after this call a test has to look at At() for the state of the items; m_items stays as it
    // was.
    void Open(OverlayEditorCamera camera = {{640, 480}, {640, 480}})
    {
        m_background = QImage(640, 480, QImage::Format_RGB32);
        m_background.fill(QColor(0, 0, 128));
        m_dialog = std::make_unique<COverlayLayoutDlg>(camera, m_background, m_items);
        m_dialog->show();
        m_wnd = m_dialog->LayoutWnd();
        ASSERT_EQ(m_wnd->objectName(), QStringLiteral("58468"));
        // The pixel positions in the tests below rest on this size: 250 thousandths are 176 pixels
        // across and 132 down.
        ASSERT_EQ(m_wnd->size(), QSize(704, 528));
    }
    // A picture item over the thousandths given, proportions free.
    void AddPicture(const QString& name, QColor colour, int l, int t, int r, int b)
    {
        auto item = std::make_unique<COverlayItem>();
        // For a picture item the text is the path of its file, so it has to be set before
        // LoadPicture().
        item->m_text = Picture(name, QSize(64, 32), colour);
        item->m_outline = 0;
        item->m_left = l;
        item->m_top = t;
        item->m_right = r;
        item->m_bottom = b;
        ASSERT_TRUE(item->LoadPicture());
        m_items.push_back(std::move(item));
    }
    void AddText(const QString& text, int l, int t, int r, int b)
    {
        auto item = std::make_unique<COverlayItem>();
        item->m_text = text;
        item->m_font = QStringLiteral("DejaVu Sans");
        // Red and green full, blue empty in this byte order, which is yellow.
        item->m_colour = 0x00FFFF;
        item->m_outline = 1;
        item->m_left = l;
        item->m_top = t;
        item->m_right = r;
        item->m_bottom = b;
        m_items.push_back(std::move(item));
    }
    // An item of the editor's own list. Place 0 is the front, and a click or an added item changes
    // the order, so an index may mean another item afterwards.
    COverlayItem& At(int i) { return *m_dialog->Items()[size_t(i)]; }
    void Press(QPoint p, Qt::MouseButton button = Qt::LeftButton)
    {
        QTest::mousePress(m_wnd, button, {}, p);
    }
    void MoveTo(QPoint p) { QTest::mouseMove(m_wnd, p); }
    void Release(QPoint p) { QTest::mouseRelease(m_wnd, Qt::LeftButton, {}, p); }

    // The caller's list, filled before Open().
    OverlayList m_items;
    QImage m_background;
    std::unique_ptr<COverlayLayoutDlg> m_dialog;
    // Belongs to m_dialog and goes with it; Open() sets it again.
    COverlayLayoutWnd* m_wnd = nullptr;
};

TEST_F(OverlayLayoutGui, ClickSelectsTheFrontItemAndBringsItForward)
{
    // The list starts as x, a, b from front to back. a covers 100 to 500 and b 300 to 700, so both
    // lie under the point at 400; x is elsewhere.
    AddPicture(QStringLiteral("x.png"), Qt::white, 800, 800, 900, 900);
    AddPicture(QStringLiteral("a.png"), Qt::red, 100, 100, 500, 500);
    AddPicture(QStringLiteral("b.png"), Qt::green, 300, 300, 700, 700);
    Open();
    // The paths identify the items, since the click is about to change their places.
    const QString a = At(1).m_text;
    const QString b = At(2).m_text;
    const QPoint overlap(704 * 4 / 10, 528 * 4 / 10);
    Press(overlap);
    Release(overlap);
    // a was in front of b, so a is hit and moves to place 0. x slides to place 1 and b stays last.
    EXPECT_EQ(At(0).m_text, a);
    EXPECT_TRUE(At(0).m_selected);
    EXPECT_EQ(At(2).m_text, b);
    EXPECT_FALSE(At(1).m_selected);
    EXPECT_FALSE(At(2).m_selected);
    // A click leaves the rectangle where it was (its thousandths are taken
    // again from its pixels).
    const QRect before = At(0).m_rect;
    At(0).ScaleToRect(m_wnd->rect());
    EXPECT_EQ(At(0).m_rect, before);
    // 100 thousandths of 704 are 70.4 pixels, drawn at 70; taken back from the pixels that is
    // 99.4, stored as 99. The rectangle on screen is the same, and only the number has moved by
    // one.
    EXPECT_NEAR(At(0).m_left, 100, 1);
    Shot(m_dialog.get(), QStringLiteral("overlay-layout-editor"));
}

TEST_F(OverlayLayoutGui, DragsMoveResizeAndEscapeRestores)
{
    AddPicture(QStringLiteral("a.png"), Qt::red, 250, 250, 500, 500);
    AddText(QStringLiteral("%Y caption"), 100, 800, 600, 900);
    Open();
    // Draws the kept picture once before anything moves, so that the comparison at the end covers
    // every later partial restore.
    m_wnd->Compose();
    m_wnd->setFocus();
    const QRect start(176, 132, 176, 132);
    At(0).ScaleToRect(m_wnd->rect());
    ASSERT_EQ(At(0).m_rect, start);

    // Move by (70, 40): the thousandths of the moved rectangle.
    Press(QPoint(250, 200));
    // Two steps that add up to (70, 40), so the movement has to be right over several mouse events
    // and not just for one.
    MoveTo(QPoint(290, 220));
    MoveTo(QPoint(320, 240));
    Release(QPoint(320, 240));
    // The expected values go through the same conversion as the item, which makes the comparison
    // exact in spite of rounding.
    COverlayItem want;
    want.m_rect = start.translated(70, 40);
    want.RectToPerMille(m_wnd->rect());
    EXPECT_EQ(At(0).m_left, want.m_left);
    EXPECT_EQ(At(0).m_top, want.m_top);
    EXPECT_EQ(At(0).m_right, want.m_right);
    EXPECT_EQ(At(0).m_bottom, want.m_bottom);

    // The bottom-right corner by (30, 20) resizes.
    At(0).ScaleToRect(m_wnd->rect());
    const QRect moved = At(0).m_rect;
    // One pixel inside the corner, still within its handle.
    const QPoint corner = moved.bottomRight() - QPoint(1, 1);
    // Moves without a button: the cursor follows what lies under the mouse before any drag begins.
    MoveTo(corner);
    EXPECT_EQ(m_wnd->cursor().shape(), Qt::SizeFDiagCursor);
    MoveTo(moved.center());
    EXPECT_EQ(m_wnd->cursor().shape(), CRectDrag::CursorFor(CRectDrag::hitMiddle).shape());
    MoveTo(QPoint(5, 5));
    EXPECT_EQ(m_wnd->cursor().shape(), Qt::ArrowCursor);
    Press(corner);
    MoveTo(corner + QPoint(30, 20));
    Release(corner + QPoint(30, 20));
    At(0).ScaleToRect(m_wnd->rect());
    EXPECT_EQ(At(0).m_rect.topLeft(), moved.topLeft());
    // The new edges were stored as thousandths and scaled back to pixels, which may cost a pixel.
    EXPECT_NEAR(At(0).m_rect.width(), moved.width() + 30, 1);
    EXPECT_NEAR(At(0).m_rect.height(), moved.height() + 20, 1);

    // Escape in the middle of a drag puts the item back.
    const int left = At(0).m_left;
    const int top = At(0).m_top;
    Press(moved.center());
    MoveTo(moved.center() + QPoint(100, 100));
    // The item's position changes during the drag, not just at the release. Escape therefore has
    // to restore it actively.
    EXPECT_NE(At(0).m_left, left);
    QTest::keyClick(m_wnd, Qt::Key_Escape);
    EXPECT_FALSE(m_wnd->Drag().Active());
    EXPECT_EQ(At(0).m_left, left);
    EXPECT_EQ(At(0).m_top, top);
    // The button is still down after Escape. Letting it go must not finish the drag that was given
    // up.
    Release(moved.center() + QPoint(100, 100));
    EXPECT_EQ(At(0).m_left, left);

    // The kept picture, restored only where items were, equals one drawn
    // afresh once the text is gone too.
    m_dialog->Items().pop_back();
    const QImage kept = m_wnd->Compose();
    // A second window on the same items and background that has never drawn anything else. If the
    // first one had left traces of old positions or of the removed text, the two images would
    // differ.
    COverlayLayoutWnd fresh(m_background, m_dialog->Items(), nullptr);
    // Positions scale with the window, so only equal sizes can give equal images.
    fresh.resize(m_wnd->size());
    EXPECT_TRUE(kept == fresh.Compose());
}

TEST_F(OverlayLayoutGui, DeleteKeyAndButton)
{
    AddPicture(QStringLiteral("a.png"), Qt::red, 0, 0, 300, 300);
    AddPicture(QStringLiteral("b.png"), Qt::green, 600, 600, 900, 900);
    Open();
    m_wnd->setFocus();
    // Nothing is selected yet, so the key has nothing to delete.
    QTest::keyClick(m_wnd, Qt::Key_Delete);
    EXPECT_EQ(m_dialog->Items().size(), 2u);
    Press(QPoint(50, 50));
    Release(QPoint(50, 50));
    QTest::keyClick(m_wnd, Qt::Key_Delete);
    ASSERT_EQ(m_dialog->Items().size(), 1u);
    // b is left and was never clicked, so its thousandths are exactly those it was given.
    EXPECT_EQ(At(0).m_left, 600);
    // Nothing selected now: the button does nothing either, then deletes.
    auto* remove = Child<QPushButton>(m_dialog.get(), COverlayLayoutDlg::kDeleteId);
    QTest::mouseClick(remove, Qt::LeftButton);
    EXPECT_EQ(m_dialog->Items().size(), 1u);
    // b covers about 422 to 633 across and 316 to 475 down, so this point selects it.
    Press(QPoint(600, 450));
    Release(QPoint(600, 450));
    QTest::mouseClick(remove, Qt::LeftButton);
    EXPECT_TRUE(m_dialog->Items().empty());
}

TEST_F(OverlayLayoutGui, RightClickEditsText)
{
    AddText(QStringLiteral("old"), 100, 100, 400, 200);
    Open();
    // The pixel rectangle is worked out from the thousandths here, so that the click and the later
    // comparison use the current one.
    At(0).ScaleToRect(m_wnd->rect());
    const QRect old = At(0).m_rect;
    int seenHeight = 0;
    // Set up before the click, because the right click returns only when the dialog it opens has
    // closed.
    WhenModal([&] {
        auto* dialog = dynamic_cast<CTextOverlayDlg*>(QApplication::activeModalWidget());
        ASSERT_TRUE(dialog);
        seenHeight = dialog->m_font.height;
        dialog->findChild<QLineEdit*>(QString::number(CTextOverlayDlg::kTextId))
            ->setText(QStringLiteral("new text, longer"));
        dialog->findChild<QPushButton*>(QStringLiteral("1"))->click();
    });
    QTest::mouseClick(m_wnd, Qt::RightButton, {}, old.center());
    // The dialog starts with the height of the item on screen as its font height, negative as in a
    // font record, and not with the default of -24.
    EXPECT_EQ(seenHeight, -old.height());
    EXPECT_EQ(At(0).m_text, QStringLiteral("new text, longer"));
    EXPECT_TRUE(At(0).m_selected);
    At(0).ScaleToRect(m_wnd->rect());
    // New text changes the width only: height, top and the middle stay. The middle may be off by
    // 2, as the left and right edges are rounded separately.
    EXPECT_NEAR(At(0).m_rect.height(), old.height(), 1);
    EXPECT_NEAR(At(0).m_rect.top(), old.top(), 1);
    EXPECT_NEAR(At(0).m_rect.center().x(), old.center().x(), 2);
}

TEST_F(OverlayLayoutGui, RightClickEditsPicture)
{
    AddPicture(QStringLiteral("a.png"), Qt::red, 100, 100, 400, 400);
    Open();
    At(0).ScaleToRect(m_wnd->rect());
    const QRect old = At(0).m_rect;
    // What the chooser will return when the step calls OnBrowse(); the item itself still names
    // a.png.
    m_file = Picture(QStringLiteral("tall.png"), QSize(10, 40), Qt::blue);
    WhenModal([&] {
        auto* dialog = dynamic_cast<CGraphicOverlayDlg*>(QApplication::activeModalWidget());
        ASSERT_TRUE(dialog);
        // The item was made with free proportions, so this click turns the constraint on.
        dialog->findChild<QCheckBox*>(QString::number(CGraphicOverlayDlg::kConstrainId))->click();
        dialog->OnBrowse();
        dialog->OkButton()->click();
    });
    QTest::mouseClick(m_wnd, Qt::RightButton, {}, old.center());
    EXPECT_EQ(m_fileCalls, 1) << "the stored file is there: no chooser at first";
    EXPECT_EQ(At(0).m_text, *m_file);
    ASSERT_TRUE(At(0).HasPicture());
    EXPECT_EQ(At(0).m_pImage->image.size(), QSize(10, 40));
    // Proportions now kept: the width from the picture's aspect, around the
    // old centre.
    TrackerRect want {old.left(), old.top(), old.left() + old.width(), old.top() + old.height()};
    // AdjustRect() changes `want` in place to the item's proportions, which gives the size
    // expected after the edit.
    At(0).AdjustRect(6, want);
    At(0).ScaleToRect(m_wnd->rect());
    EXPECT_NEAR(At(0).m_rect.width(), want.right - want.left, 1);
    EXPECT_NEAR(At(0).m_rect.height(), old.height(), 1);
    // The picture is 10x40, so the height is four times the width. One pixel of rounding in the
    // width counts four times here, hence the tolerance of 4.
    EXPECT_NEAR(At(0).m_rect.width() * 4, At(0).m_rect.height(), 4);
}

TEST_F(OverlayLayoutGui, AddImageAndText)
{
    Open({{640, 480}, {640, 960}});
    m_file = Picture(QStringLiteral("logo.png"), QSize(64, 32), Qt::green);
    WhenModal([] {
        auto* dialog = dynamic_cast<CGraphicOverlayDlg*>(QApplication::activeModalWidget());
        ASSERT_TRUE(dialog);
        // A new picture starts with its proportions kept; the click turns that off, and m_outline
        // is 0 below.
        dialog->findChild<QCheckBox*>(QString::number(CGraphicOverlayDlg::kConstrainId))->click();
        dialog->OkButton()->click();
    });
    QTest::mouseClick(
        Child<QPushButton>(m_dialog.get(), COverlayLayoutDlg::kAddImageId), Qt::LeftButton);
    ASSERT_EQ(m_dialog->Items().size(), 1u);
    // A new picture gets a box of 10x100 pixels whatever the file's size is. Its left edge is at
    // the middle, 704 / 2 = 352, and it is centred down: (528 - 100) / 2 = 214.
    EXPECT_EQ(At(0).m_rect, QRect(352, 214, 10, 100));
    EXPECT_EQ(At(0).m_outline, 0u);
    ASSERT_TRUE(At(0).HasPicture());

    WhenModal([] {
        auto* dialog = dynamic_cast<CTextOverlayDlg*>(QApplication::activeModalWidget());
        ASSERT_TRUE(dialog);
        dialog->findChild<QLineEdit*>(QString::number(CTextOverlayDlg::kTextId))
            ->setText(QStringLiteral("%Y"));
        dialog->findChild<QPushButton*>(QStringLiteral("1"))->click();
    });
    QTest::mouseClick(
        Child<QPushButton>(m_dialog.get(), COverlayLayoutDlg::kAddTextId), Qt::LeftButton);
    ASSERT_EQ(m_dialog->Items().size(), 2u);
    // The new text goes to the front, place 0, and pushes the picture to place 1.
    EXPECT_EQ(At(0).m_text, QStringLiteral("%Y"));
    EXPECT_TRUE(At(0).m_halfHeight) << "the display is taller than the frame";
    // The height of 24 is the default font height, and the box is centred down: (528 - 24) / 2 =
    // 252.
    EXPECT_EQ(At(0).m_rect.top(), (528 - 24) / 2);
    EXPECT_EQ(At(0).m_rect.height(), 24);
    EXPECT_NEAR(At(0).m_rect.center().x(), 352, 1);
    EXPECT_EQ(At(1).m_text, *m_file);
    Shot(m_dialog.get(), QStringLiteral("overlay-layout-added"));
}

TEST_F(OverlayLayoutGui, CancelKeepsTheCallersItemsOkHandsThemOver)
{
    AddPicture(QStringLiteral("a.png"), Qt::red, 0, 0, 300, 300);
    AddText(QStringLiteral("cap"), 500, 500, 900, 600);
    // Kept to tell by identity whether the caller's item still has the very same picture object.
    const auto picture = m_items[0]->m_pImage;
    Open();
    EXPECT_NE(At(0).m_pImage, picture) << "the editor loads its own copy";
    Press(QPoint(50, 50));
    Release(QPoint(50, 50));
    QTest::keyClick(m_wnd, Qt::Key_Delete);
    // The item is deleted in the editor's list only. After reject() the caller still has both
    // items, with the same picture and without the selection made in the editor.
    m_dialog->reject();
    m_dialog.reset();
    ASSERT_EQ(m_items.size(), 2u);
    EXPECT_EQ(m_items[0]->m_pImage, picture);
    EXPECT_FALSE(m_items[0]->m_selected);

    Open();
    Press(QPoint(50, 50));
    Release(QPoint(50, 50));
    QTest::keyClick(m_wnd, Qt::Key_Delete);
    m_dialog->accept();
    // OK does not write to m_items by itself: the caller takes the edited list, and the dialog is
    // left with an empty one.
    m_items = m_dialog->TakeItems();
    ASSERT_EQ(m_items.size(), 1u);
    EXPECT_EQ(m_items[0]->m_text, QStringLiteral("cap"));
    EXPECT_TRUE(m_dialog->Items().empty());
}

} // namespace
} // namespace zk::test
