// The motion mask editor offscreen with a synthetic 320 x 240 camera image in
// a 640 x 480 window, driven by synthetic mouse events: the brush square,
// fast strokes, Ctrl rectangles, strokes just before OK, clipping at the
// edges, Clear and Invert, no frame at all, Cancel, and the placement of the
// drawing window.
#include "dialogs/CMotionMaskDlg.h"

#include "camera/MotionMask.h"
#include "tests/support/TestPaths.h"

#include <QApplication>
#include <QDir>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <gtest/gtest.h>

namespace zk::test {
namespace {

using zk::mask::kMaskedPixel;

// Paints on the mask editor with made-up mouse events and compares its images with the mask bytes
// it stores. The window is 640 x 480 over a 320 x 240 grid, so window point (x, y) falls in cell
// (x / 2, y / 2). A mask has one bit per cell, 9600 bytes in all, where a set bit leaves the cell
// active and a cleared one masks it. Strokes go into the editor's images first and reach the bytes
// on Refresh, on Invert or on OK, while Cancel puts the opening bytes back. The dialog works
// directly on the fixture's m_bits and asks for m_frame through a callback.
constexpr QSize kGrid(320, 240);

// A camera picture with no black pixel: every cell its own colour.
QImage Picture()
{
    QImage image(kGrid, QImage::Format_RGB32);
    // Red and green run from 40 to 239 and blue is 90, so a camera pixel cannot be mistaken for a
    // masked black one.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(40 + x % 200, 40 + y % 200, 90));
    return image;
}

bool CellMasked(const std::vector<uint8_t>& bits, int x, int y)
{
    // Cells are counted row by row, so cell (8, 0) is the first of the second byte and cell (0, 1)
    // is number 320. Within a byte the lowest bit is the leftmost cell.
    return !zk::mask::CellActive(bits, size_t(y) * 320 + size_t(x));
}

// The bytes and the frame are declared before the dialog that uses them, so they outlive it. The
// drawing window belongs to the dialog, and m_wnd has to be fetched again whenever Open makes a
// new one.
class MotionMaskDlgGui : public ::testing::Test {
protected:
    // The default of 9600 bytes is 320 * 240 / 8, and with all bits set nothing is masked.
    void Open(std::vector<uint8_t> bits = std::vector<uint8_t>(9600, 0xFF), bool frame = true)
    {
        m_bits = std::move(bits);
        m_frame = frame ? Picture() : QImage();
        MaskEditorSource source;
        // Reads m_frame at each call, so a test delivers a new camera picture by assigning m_frame
        // and calling Refresh. A null image stands for no frame.
        source.currentImage = [this] { return m_frame; };
        source.grid = kGrid;
        m_dialog = std::make_unique<CMotionMaskDlg>(source, m_bits);
        // Records the topic, so pressing Help in a test opens nothing.
        m_dialog->SetHelpOpener([this](const QString& topic) { m_help << topic; });
        m_dialog->show();
        m_wnd = m_dialog->MaskWnd();
        ASSERT_EQ(m_wnd->objectName(), QStringLiteral("58468"));
    }
    void Mouse(QEvent::Type type, QPoint p, Qt::KeyboardModifiers modifiers = {})
    {
        // Follows Qt's convention: a move names no button of its own but reports the left one as
        // held, and a release names the left one with none held any more.
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        const Qt::MouseButtons buttons
            = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(
            type, QPointF(p), m_wnd->mapToGlobal(QPointF(p)), button, buttons, modifiers);
        // Delivered directly and at once, so points outside the window arrive too, as they do
        // while a real drag holds the mouse.
        QApplication::sendEvent(m_wnd, &event);
    }
    // Needs at least one point. With a single one it is a press and a release in the same place,
    // without a move.
    void Stroke(std::initializer_list<QPoint> points, Qt::KeyboardModifiers modifiers = {})
    {
        auto it = points.begin();
        Mouse(QEvent::MouseButtonPress, *it, modifiers);
        for (++it; it != points.end(); ++it)
            Mouse(QEvent::MouseMove, *it, modifiers);
        Mouse(QEvent::MouseButtonRelease, *(points.end() - 1), modifiers);
    }
    void Click(int id) { m_dialog->findChild<QAbstractButton*>(QString::number(id))->click(); }
    // The widget as painted, in 640 x 480 window pixels and including a drag outline.
    // DisplayImage, in contrast, has one pixel per cell. RGB32 makes the pixel values comparable
    // with the source images.
    QImage Grab() { return m_wnd->grab().toImage().convertToFormat(QImage::Format_RGB32); }

    std::vector<uint8_t> m_bits;
    QImage m_frame;
    std::unique_ptr<CMotionMaskDlg> m_dialog;
    CMotionMaskWnd* m_wnd = nullptr;
    QStringList m_help;
};

TEST_F(MotionMaskDlgGui, ABrushPressBlackensAnEightCellSquareOnScreenAndInTheBytes)
{
    Open();
    EXPECT_EQ(m_wnd->geometry(), QRect(1, 1, 640, 480));
    EXPECT_EQ(m_wnd->DisplayImage(), Picture());
    EXPECT_TRUE(m_wnd->RefreshTimer().isActive());
    EXPECT_EQ(m_wnd->RefreshTimer().interval(), 500);
    // Window point (7, 7) is cell (3, 3), and the brush covers cells 0 to 7 both ways, which are
    // window pixels 0 to 15.
    Stroke({{7, 7}});
    const QImage grab = Grab();
    ASSERT_EQ(grab.size(), QSize(640, 480));
    for (const QPoint& p : {QPoint(0, 0), QPoint(15, 15), QPoint(0, 15), QPoint(15, 0)})
        EXPECT_EQ(grab.pixel(p), kMaskedPixel) << p.x() << ',' << p.y();
    // Window pixel (16, 16) belongs to cell (8, 8), the first one diagonally outside the square.
    EXPECT_EQ(grab.pixel(16, 16), Picture().pixel(8, 8));
    EXPECT_EQ(m_bits, std::vector<uint8_t>(9600, 0xFF)); // not stored before a refresh or OK
    m_dialog->accept();
    // Two cells beyond the square are checked as well, so a brush that is too large fails too.
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x)
            EXPECT_EQ(CellMasked(m_bits, x, y), x < 8 && y < 8) << x << ',' << y;
}

TEST_F(MotionMaskDlgGui, AFastDiagonalStrokeLeavesNoGapAndIsStoredJustBeforeOk)
{
    Open();
    // A single move jumps 580 pixels across and 400 down, so the editor has to fill in everything
    // between the two points itself.
    Stroke({{20, 20}, {600, 420}});
    m_wnd->Refresh(); // a timer tick stores the drawing
    // A copy, because the stroke below changes m_bits again.
    const std::vector<uint8_t> atTick = m_bits;
    for (int step = 0; step <= 580; ++step) {
        // Walks the ideal line pixel by pixel, and the added 290 is half of 580, to round to the
        // nearest row. Step 290 gives (310, 220), which is cell (155, 110).
        const QPoint p(20 + step, 20 + (400 * step + 290) / 580);
        EXPECT_TRUE(CellMasked(atTick, p.x() / 2, p.y() / 2)) << p.x() << ',' << p.y();
    }
    // A stroke right before OK (no tick in between) is kept.
    Stroke({{600, 40}});
    m_dialog->accept();
    EXPECT_TRUE(CellMasked(m_bits, 300, 20));
    // The cell was free at the tick, so only the later stroke can have masked it.
    EXPECT_FALSE(CellMasked(atTick, 300, 20));
}

TEST_F(MotionMaskDlgGui, ATickShowsTheNewFrameUnderTheStrokesDrawnSoFar)
{
    std::vector<uint8_t> bits(9600, 0xFF);
    bits[0] = 0x0F; // cells 4-7 of the top row masked when the dialog opened
    Open(bits);
    Stroke({{100, 100}, {300, 100}});
    // Covers the start of the first stroke around cell (50, 50) but stays clear of cell (100, 50),
    // which must remain masked.
    Stroke({{99, 99}, {120, 120}}, Qt::ControlModifier); // erases part of it
    const QImage maskBefore = m_wnd->MaskImage();
    QImage next(kGrid, QImage::Format_RGB32);
    for (int y = 0; y < kGrid.height(); ++y)
        for (int x = 0; x < kGrid.width(); ++x)
            next.setPixel(x, y, qRgb(200 - x % 150, 30 + y % 100, 170));
    // The editor picks up the new frame only when Refresh asks for it.
    m_frame = next;
    m_wnd->Refresh();
    EXPECT_EQ(m_wnd->CameraImage(), next);
    // A tick replaces the picture underneath and must leave the mask as it was drawn.
    EXPECT_EQ(m_wnd->MaskImage(), maskBefore);
    EXPECT_EQ(m_bits, zk::mask::BitsFromMaskImage(maskBefore));
    for (int y = 0; y < kGrid.height(); ++y)
        for (int x = 0; x < kGrid.width(); ++x) {
            const bool masked = CellMasked(m_bits, x, y);
            // An ASSERT, so that a wrong image stops at its first bad cell instead of reporting up
            // to 76800 of them.
            ASSERT_EQ(m_wnd->DisplayImage().pixel(x, y), masked ? kMaskedPixel : next.pixel(x, y))
                << x << ',' << y;
        }
    EXPECT_TRUE(CellMasked(m_bits, 5, 0));
    EXPECT_TRUE(CellMasked(m_bits, 100, 50));
    EXPECT_FALSE(CellMasked(m_bits, 50, 50));
}

TEST_F(MotionMaskDlgGui, CtrlRectangleOverAMaskedAreaRestoresTheCameraAndSetsTheBits)
{
    Open(std::vector<uint8_t>(9600, 0x00));
    EXPECT_EQ(m_wnd->DisplayImage().pixel(100, 100), kMaskedPixel);
    Click(CMotionMaskDlg::kRectanglesId);
    EXPECT_EQ(m_wnd->Tool(), CMotionMaskWnd::kRectangles);
    Mouse(QEvent::MouseButtonPress, {100, 100}, Qt::ControlModifier);
    Mouse(QEvent::MouseMove, {300, 200}, Qt::ControlModifier);
    // While dragging the outline shows, and nothing is drawn into the images.
    const QImage dragging = Grab();
    // Window pixel (100, 150) lies on the left edge of the outline, halfway down.
    EXPECT_NE(dragging.pixel(100, 150), kMaskedPixel);
    // Given in cells: (100, 100) is window point (200, 200), on the lower edge of the outline. The
    // outline is painted on the window only, so the image is still masked there.
    EXPECT_EQ(m_wnd->DisplayImage().pixel(100, 100), kMaskedPixel);
    Mouse(QEvent::MouseButtonRelease, {300, 200}, Qt::ControlModifier);
    // Cells (49, 49) to (148, 98).
    const QImage picture = Picture();
    // The drag of 200 x 100 window pixels frees 100 x 50 cells. These points lie at the corners
    // and inside, the next three just beyond the left, right and lower edges.
    for (const QPoint& cell : {QPoint(49, 49), QPoint(148, 98), QPoint(100, 70)})
        EXPECT_EQ(m_wnd->DisplayImage().pixel(cell), picture.pixel(cell));
    for (const QPoint& cell : {QPoint(48, 49), QPoint(149, 98), QPoint(100, 99)})
        EXPECT_EQ(m_wnd->DisplayImage().pixel(cell), kMaskedPixel);
    m_dialog->accept();
    EXPECT_FALSE(CellMasked(m_bits, 49, 49));
    EXPECT_FALSE(CellMasked(m_bits, 148, 98));
    EXPECT_TRUE(CellMasked(m_bits, 48, 49));
    EXPECT_TRUE(CellMasked(m_bits, 149, 98));
}

TEST_F(MotionMaskDlgGui, StrokesAtTheEdgesAreClipped)
{
    Open();
    // Leaves the window on all four sides, so the brush and the lines between points reach outside
    // the grid.
    Stroke({{0, 0}, {-40, -40}, {700, -5}, {660, 500}, {-30, 520}, {0, 0}});
    Click(CMotionMaskDlg::kRectanglesId);
    // Larger than the window on every side: clipped to the grid it masks every cell, whatever the
    // brush did before.
    Stroke({{-100, -100}, {900, 900}});
    // A rectangle without extent on the last pixel must do no harm to the full mask.
    Stroke({{639, 479}, {639, 479}});
    m_dialog->accept();
    EXPECT_EQ(m_bits, std::vector<uint8_t>(9600, 0x00));
}

TEST_F(MotionMaskDlgGui, InvertOfAllOnesThenOkStoresAllZero)
{
    Open();
    EXPECT_EQ(m_wnd->DisplayImage(), Picture()) << "all 0xFF masks nothing";
    Click(CMotionMaskDlg::kInvertId);
    // OK stores the inverted mask as it stands and must not turn it round a second time.
    m_dialog->accept();
    EXPECT_EQ(m_bits, std::vector<uint8_t>(9600, 0x00));
}

TEST_F(MotionMaskDlgGui, InvertClearAndHelp)
{
    Open();
    Click(CMotionMaskDlg::kInvertId);
    EXPECT_EQ(m_wnd->DisplayImage().pixel(5, 5), kMaskedPixel);
    // Invert writes the bytes at once, without a tick or OK.
    EXPECT_EQ(m_bits, std::vector<uint8_t>(9600, 0x00));
    Click(CMotionMaskDlg::kClearId);
    EXPECT_EQ(m_wnd->DisplayImage(), Picture());
    Stroke({{7, 7}});
    // Invert takes the strokes not yet stored along.
    Click(CMotionMaskDlg::kInvertId);
    // The stroke had masked cells 0 to 7 both ways and was not yet in the bytes. After Invert that
    // square alone is free, and cell (8, 8) next to it is masked.
    EXPECT_FALSE(CellMasked(m_bits, 0, 0));
    EXPECT_TRUE(CellMasked(m_bits, 8, 8));
    // The tools' cursors are the drawn bitmaps 138 and 171.
    EXPECT_EQ(m_wnd->cursor().shape(), Qt::BitmapCursor);
    EXPECT_EQ(m_wnd->cursor().hotSpot(), QPoint(8, 8));
    const QImage brushCursor = m_wnd->cursor().pixmap().toImage();
    Click(CMotionMaskDlg::kRectanglesId);
    EXPECT_NE(m_wnd->cursor().pixmap().toImage(), brushCursor);
    Click(CMotionMaskDlg::kHelpId);
    EXPECT_EQ(m_help, QStringList {QStringLiteral("::/motion.htm#mask")});
    m_dialog->accept();
    EXPECT_FALSE(CellMasked(m_bits, 0, 0));
}

TEST_F(MotionMaskDlgGui, WithoutAFrameTheToolsWorkOnTheMaskOverGrey)
{
    std::vector<uint8_t> bits(9600, 0xFF);
    // Masks cells 0 to 7 of the top row, which shows that an existing mask is drawn even without a
    // picture.
    bits[0] = 0x00;
    Open(bits, false);
    EXPECT_EQ(m_wnd->DisplayImage().pixel(0, 0), kMaskedPixel);
    EXPECT_EQ(m_wnd->DisplayImage().pixel(100, 100), zk::mask::kNoFramePixel);
    m_wnd->Refresh();
    // A tick without a frame must leave the mask bytes unchanged.
    EXPECT_EQ(m_bits, bits);
    m_dialog->accept();
    EXPECT_EQ(m_bits, bits);

    Open(bits, false);
    Stroke({{300, 300}});
    m_dialog->accept();
    EXPECT_TRUE(CellMasked(m_bits, 150, 150));
    // Cell 7 is the last one of the cleared first byte and cell 8 the first of the next, so the
    // old mask survives next to the new stroke.
    EXPECT_TRUE(CellMasked(m_bits, 7, 0));
    EXPECT_FALSE(CellMasked(m_bits, 8, 0));
}

TEST_F(MotionMaskDlgGui, CancelPutsBackTheBytesTheDialogOpenedWith)
{
    Open();
    Stroke({{100, 100}, {200, 200}});
    m_wnd->Refresh();
    // The tick has already put the stroke into the bytes, so Cancel really has something to undo.
    EXPECT_NE(m_bits, std::vector<uint8_t>(9600, 0xFF));
    // A frame of another size changes nothing.
    m_frame = QImage(QSize(160, 120), QImage::Format_RGB32);
    m_frame.fill(Qt::white);
    m_wnd->Refresh();
    EXPECT_EQ(m_wnd->CameraImage(), Picture());
    // Cancel restores the bytes from the opening, not those of the last tick.
    m_dialog->reject();
    EXPECT_EQ(m_bits, std::vector<uint8_t>(9600, 0xFF));
}

// The editor with a mask as a picture in the build's test-output folder.
TEST_F(MotionMaskDlgGui, ScreenshotWithAMask)
{
    const QString folder = BuildPath(QStringLiteral("test-output"));
    ASSERT_TRUE(QDir().mkpath(folder));
    Open();
    Stroke({{40, 40}, {300, 120}, {500, 60}});
    Click(CMotionMaskDlg::kRectanglesId);
    // Drawn with the rectangle tool, so the picture shows the work of both tools.
    Stroke({{380, 260}, {600, 440}});
    QApplication::processEvents();
    const QString path = folder + QStringLiteral("/motion-mask-editor.png");
    EXPECT_TRUE(m_dialog->grab().save(path)) << path.toStdString();
}

TEST(MotionMaskDlg, TheDrawingWindowFitsTheGridAspect)
{
    struct Case {
        QRect area;
        QSize grid;
        QRect expected;
    };
    // The window is the largest one of the grid's shape, centred in the area. A 352 x 240 grid
    // takes the full width of 640 and a height of 640 * 240 / 352 = 436, which leaves 22 above. A
    // 160 x 240 grid takes the full height and a width of 320, with 160 to the left. A grid
    // without width gives an empty rectangle instead of a division by zero.
    for (const Case& c : {Case {{1, 1, 640, 480}, {320, 240}, {1, 1, 640, 480}},
             Case {{0, 0, 640, 480}, {352, 240}, {0, 22, 640, 436}},
             Case {{0, 0, 640, 480}, {160, 240}, {160, 0, 320, 480}},
             Case {{0, 0, 640, 480}, {0, 240}, {0, 0, 0, 0}}})
        EXPECT_EQ(CMotionMaskDlg::FitToAspect(c.area, c.grid), c.expected) << c.grid.width();

    // A grid of nothing: a window of no size, and events do nothing.
    std::vector<uint8_t> bits;
    CMotionMaskDlg dialog(MaskEditorSource {{}, QSize(), true}, bits);
    EXPECT_TRUE(dialog.MaskWnd()->size().isEmpty());
    // With no cells there is nothing to refresh, so the timer is not started.
    EXPECT_FALSE(dialog.MaskWnd()->RefreshTimer().isActive());
    QTest::mouseClick(dialog.MaskWnd(), Qt::LeftButton, {}, QPoint(0, 0));
    dialog.accept();
    // OK must not make up any mask bytes for a grid that has no cells.
    EXPECT_TRUE(bits.empty());
}

} // namespace
} // namespace zk::test
