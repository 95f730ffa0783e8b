// The main window's status bar drawn offscreen with synthetic bitmaps of one
// colour per region: the background's fixed right end, the wells at a third
// of full opacity, each lamp from its source, the texts, a narrow bar and
// missing bitmaps; the prompts and the double-click on the messages lamp;
// and the splash window.
#include "ui/MainStatusBar.h"

#include "app/SharedStatusBlock.h"
#include "remote/AltThread.h"
#include "ui/SplashWnd.h"
#include "ui/StatusLamps.h"
#include "ui/ZkAppUi.h"
#include "ui/controls/BitmapResources.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace zk::test {
namespace {

const QRgb kLeftColour = qRgb(0x20, 0x40, 0x80);  // 255: stretched columns
const QRgb kRightColour = qRgb(0x80, 0x20, 0x20); // 255: the right 180 columns
const QRgb kRightMark = qRgb(0x10, 0xF0, 0x10);   // 255: its column 10 from the right end
const QRgb kWellColour = qRgb(0xF0, 0xF0, 0x00);  // 162: non-white pixels

// Runs from (40, 200, 30) for lamp 0 to (200, 80, 230) for lamp 8. Neighbours differ by at least
// 15 in each channel, far beyond the tolerance of Near, so a lamp drawn in the wrong cell is
// noticed.
QRgb LampColour(int k)
{
    return qRgb(40 + 20 * k, 200 - 15 * k, 30 + 25 * k);
}

// 255: 300 x 22, columns 0-119 one colour, the right 180 another with one
// marked column 10 from the right end.
QImage Background()
{
    QImage image(300, 22, QImage::Format_RGB32);
    image.fill(kLeftColour);
    QPainter p(&image);
    p.fillRect(QRect(120, 0, 180, 22), QColor(kRightColour));
    // Column 290 is 300 - 10. A single marked column shows whether the right end was shifted or
    // scaled, which a plain colour would hide.
    p.fillRect(QRect(290, 0, 1, 22), QColor(kRightMark));
    return image;
}

// 162: 198 x 22 white with a well colour square in the middle of each cell.
QImage Wells()
{
    QImage image(198, 22, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    // Each square covers columns and rows 6 to 15 of its 22-pixel cell, so the cell's centre is
    // coloured and its edges stay white.
    for (int k = 0; k < 9; ++k)
        p.fillRect(QRect(22 * k + 6, 6, 10, 10), QColor(kWellColour));
    return image;
}

// 163: nine cells of their own colour each, magenta in each cell's top 3 rows.
QImage Lamps()
{
    QImage image(198, 22, QImage::Format_RGB32);
    QPainter p(&image);
    // The nine cells cover all 198 columns, so no pixel of the otherwise uninitialised image is
    // left unset. The magenta has to be painted after them or they would cover it.
    for (int k = 0; k < 9; ++k)
        p.fillRect(QRect(22 * k, 0, 22, 22), QColor(LampColour(k)));
    p.fillRect(QRect(0, 0, 198, 3), QColor(0xFF, 0x00, 0xFF));
    return image;
}

// Compares each channel by itself and ignores alpha. The small tolerance absorbs the rounding of
// blended colours.
bool Near(QRgb a, QRgb b, int tolerance = 2)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance
        && std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// The colour expected when one is painted over another, rounded to the nearest integer. Red 240
// over 128 at 0.33 gives 79.2 + 85.76 = 164.96, so 165.
QRgb Mix(QRgb over, QRgb under, double opacity)
{
    const auto mix = [opacity](int a, int b) { return int(a * opacity + b * (1 - opacity) + 0.5); };
    return qRgb(mix(qRed(over), qRed(under)), mix(qGreen(over), qGreen(under)),
                mix(qBlue(over), qBlue(under)));
}

::testing::AssertionResult PixelNear(const QImage& image, int x, int y, QRgb expected)
{
    const QRgb got = image.pixel(x, y);
    if (Near(got, expected))
        return ::testing::AssertionSuccess();
    // The mask drops the alpha byte, so the message shows plain red, green and blue in hex.
    return ::testing::AssertionFailure()
        << "pixel (" << x << ", " << y << ") is " << std::hex << (got & 0xFFFFFF) << ", expected "
        << (expected & 0xFFFFFF);
}

// Gives each test a bar at its narrowest tested width, the synthetic bitmaps and a reset status
// block. Tests change the block, the bitmaps or the size, then look at a fresh Paint() or at the
// ids the hooks recorded.
class MainStatusBarTest : public ::testing::Test {
protected:
    MainStatusBarTest()
    {
        OverrideBitmapResource(CMainStatusBar::kBackgroundBitmap, Background());
        OverrideBitmapResource(CMainStatusBar::kWellsBitmap, Wells());
        OverrideBitmapResource(CMainStatusBar::kLampsBitmap, Lamps());
        ResetSharedStatusBlock(*m_block);
        // The hooks read the members when they are called, so a test can change the block or
        // m_withBlock between paints without setting them again.
        m_bar.SetHooks({
            .lamps = [this]() -> std::optional<StatusLampSet> {
                if (!m_withBlock)
                    return std::nullopt;
                // The empty middle slot has to be tolerated. Camera 5 sits in slot 2, so its lamps
                // light only if the slot's pointer is followed and not its index.
                std::vector<const CameraStatus*> cameraSlots {
                    &m_block->cameras[0], nullptr, &m_block->cameras[5]};
                return ComputeStatusLamps(*m_block, cameraSlots);
            },
            .setPrompt = [this](unsigned id) { m_prompts.push_back(id); },
            .sendCommand = [this](unsigned id) { m_commands.push_back(id); },
        });
        // 730 is the sum of the three parts at this size: 450 + 82 + 198.
        m_bar.resize(730, 22);
    }
    // The overrides outlive the fixture unless they are cleared, and would then reach later tests
    // such as those of the splash window.
    ~MainStatusBarTest() override { ClearBitmapOverrides(); }

    QImage Paint()
    {
        // grab() renders the widget without showing it. The fixed format lets pixels from
        // different paints be compared directly.
        return m_bar.grab().toImage().convertToFormat(QImage::Format_RGB32);
    }
    // The background alone at the bar's size, painted by a bar of its own.
    QImage BackgroundAlone() const
    {
        // An empty image takes the wells out, and the second bar has no hooks and so no lamps. The
        // wells are put back before returning, so a test that wants them gone has to remove them
        // after this call.
        OverrideBitmapResource(CMainStatusBar::kWellsBitmap, QImage());
        CMainStatusBar plain(nullptr);
        plain.resize(m_bar.size());
        const QImage image = plain.grab().toImage().convertToFormat(QImage::Format_RGB32);
        OverrideBitmapResource(CMainStatusBar::kWellsBitmap, Wells());
        return image;
    }
    // Part 2's left edge, its row 1 the top of the wells and lamps.
    int StripLeft() const { return m_bar.width() - 198; }

    // Declared before the bar, so the block still exists while the bar is being destroyed.
    std::unique_ptr<SharedStatusBlock> m_block = std::make_unique<SharedStatusBlock>();
    bool m_withBlock = true;
    CMainStatusBar m_bar {nullptr};
    std::vector<unsigned> m_prompts;
    std::vector<unsigned> m_commands;
};

TEST_F(MainStatusBarTest, BackgroundKeepsItsRightEndAndStretchesTheRest)
{
    // Lamps off, wells gone: only the background.
    OverrideBitmapResource(CMainStatusBar::kWellsBitmap, QImage());
    // The same distances from the right edge have to hold at both widths. At 730 the stretched
    // part is 550 columns wide and at 1500 it is 1320, both from the same 120 source columns.
    for (int width : {730, 1500}) {
        SCOPED_TRACE(width);
        m_bar.resize(width, 22);
        const QImage image = Paint();
        ASSERT_EQ(image.width(), width);
        EXPECT_TRUE(PixelNear(image, width - 10, 11, kRightMark));
        // The plain columns on either side prove that the mark is still one pixel wide.
        EXPECT_TRUE(PixelNear(image, width - 9, 11, kRightColour));
        EXPECT_TRUE(PixelNear(image, width - 11, 11, kRightColour));
        // These two columns lie on either side of the seam, 550 and 549 at width 730, so a fixed
        // part one column too wide or too narrow fails.
        EXPECT_TRUE(PixelNear(image, width - 180, 11, kRightColour));
        EXPECT_TRUE(PixelNear(image, width - 181, 11, kLeftColour));
        EXPECT_TRUE(PixelNear(image, (width - 180) / 2, 11, kLeftColour));
        EXPECT_TRUE(PixelNear(image, 0, 21, kLeftColour));
    }
}

TEST_F(MainStatusBarTest, WellsAreAThirdOpaqueWithWhiteLeftOut)
{
    // The expected colours are read from this image because the background differs along the
    // strip: at this width cell 0's centre is column 543, left of the seam at 550, and cell 4's is
    // 631, right of it.
    const QImage below = BackgroundAlone();
    const QImage image = Paint();
    const int left = StripLeft();
    for (int k : {0, 4, 8}) {
        // The well square's centre (cell row 11 drawn one row down) and a
        // white pixel of the cell.
        const int x = left + 22 * k + 11;
        // Cell row 11 lies inside the square's rows 6 to 15, so this pixel is blended.
        EXPECT_TRUE(PixelNear(image, x, 12, Mix(kWellColour, below.pixel(x, 12), 0.33)));
        // Nine columns left of the centre is column 2 of the cell, outside the square.
        EXPECT_TRUE(PixelNear(image, x - 9, 12, below.pixel(x - 9, 12)));
    }
}

TEST_F(MainStatusBarTest, EachSourceLightsItsOwnLampOnly)
{
    // Has to come before the wells are removed, because BackgroundAlone() puts them back.
    const QImage below = BackgroundAlone();
    OverrideBitmapResource(CMainStatusBar::kWellsBitmap, QImage());
    SharedStatusBlock& b = *m_block;
    CameraStatus& cam = b.cameras[5];
    // The setter takes the value, so the same row can light its lamp and put it out again.
    struct Case {
        const char* name;
        int lamp;
        std::function<void(uint8_t)> set;
    };
    // Posting and e-mail have two rows each, because either of two sources alone has to light
    // them. The rows use cameras 0 and 5, so both filled slots are covered.
    const Case cases[] = {
        {"phone", kLampPhone, [&](uint8_t v) { cam.alertActivity[kAlertPhoneActive] = v; }},
        {"posting", kLampPosting, [&](uint8_t v) { b.cameras[0].postingActivity = v; }},
        {"ftp backup", kLampPosting, [&](uint8_t v) { b.ftpBackupRunning = v; }},
        {"messenger", kLampMessenger, [&](uint8_t v) { cam.alertActivity[kAlertImActive] = v; }},
        {"sound", kLampSound, [&](uint8_t v) { cam.alertActivity[kAlertSoundActive] = v; }},
        {"e-mail", kLampEmail, [&](uint8_t v) { cam.alertActivity[kAlertEmailActive] = v; }},
        {"sms", kLampEmail, [&](uint8_t v) { cam.alertActivity[kAlertSmsActive] = v; }},
        {"recording", kLampRecording, [&](uint8_t v) { cam.recording = v; }},
        {"triggered", kLampMotion, [&](uint8_t v) { b.cameras[0].triggered = v; }},
        {"viewers", kLampRemoteViewers, [&](uint8_t v) { b.remoteActive = v; }},
        {"warnings", kLampMessages, [&](uint8_t v) { b.logAlertCount = v ? 3 : 0; }},
    };
    const int left = StripLeft();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.set(1);
        const QImage image = Paint();
        // Reset before the checks, so the next case starts with this source off.
        c.set(0);
        for (int k = 0; k < kLampCount; ++k) {
            SCOPED_TRACE(k);
            const int x = left + 22 * k + 11;
            // All the lamps are checked for each source, so one that also lights a neighbour
            // fails. A lit lamp shows its full colour, with none of the background mixed in.
            EXPECT_TRUE(PixelNear(image, x, 12, k == c.lamp ? LampColour(k) : below.pixel(x, 12)));
            // The cell's magenta rows show what lies below.
            EXPECT_TRUE(PixelNear(image, x, 2, below.pixel(x, 2)));
        }
    }
}

TEST_F(MainStatusBarTest, PaintingWritesNothingToTheBlock)
{
    // Both sources are on so that painting has lamps to light. The two fields checked at the end
    // start at 0, so a paint that copied the lit state into them would show.
    m_block->cameras[0].triggered = 1;
    m_block->remoteActive = 1;
    m_block->anyMotion = 0;
    m_block->remoteActivePainted = 0;
    Paint();
    // The block is checked after an offscreen grab, after a repaint while visible and after one
    // while hidden, where Qt paints nothing.
    m_bar.show();
    m_bar.repaint();
    m_bar.hide();
    m_bar.repaint();
    EXPECT_EQ(m_block->anyMotion, 0);
    EXPECT_EQ(m_block->remoteActivePainted, 0);
}

TEST_F(MainStatusBarTest, TextsOfPartsZeroAndOneAreDrawnInWhite)
{
    // Without its background the bar is black, so any bright pixel in the text parts comes from
    // the text.
    OverrideBitmapResource(CMainStatusBar::kBackgroundBitmap, QImage());
    m_bar.SetPaneText(0, QStringLiteral("Going live in 0:29..."));
    m_bar.SetPaneText(1, QStringLiteral("512K"));
    const QImage image = Paint();
    // Counts the pixels brighter than half. QRect's bottom() and right() are the last row and
    // column inside it, hence the <= in both loops.
    const auto brightIn = [&image](const QRect& r) {
        int count = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                count += qGray(image.pixel(x, y)) > 128;
        return count;
    };
    // The limits are low because the exact number of bright pixels depends on the font. They only
    // ask that some text was drawn in each part.
    EXPECT_GT(brightIn(m_bar.PartRect(0)), 20);
    EXPECT_GT(brightIn(m_bar.PartRect(1)), 10);
    // Nothing left of the 6-pixel inset.
    EXPECT_EQ(brightIn(QRect(0, 0, 6, 22)), 0);
    EXPECT_EQ(brightIn(QRect(m_bar.PartRect(1).left(), 0, 6, 22)), 0);
}

TEST_F(MainStatusBarTest, NarrowestBarKeepsTheWholeStripInPartTwo)
{
    // The parts join without a gap: 0 + 450 = 450, 450 + 82 = 532 and 532 + 198 = 730, the bar's
    // width.
    EXPECT_EQ(m_bar.PartRect(0), QRect(0, 0, 450, 22));
    EXPECT_EQ(m_bar.PartRect(1), QRect(450, 0, 82, 22));
    EXPECT_EQ(m_bar.PartRect(2), QRect(532, 0, 198, 22));
    // These light the last and the first lamp, the two that a strip that didn't fit would cut off.
    m_block->logAlertCount = 1;
    m_block->cameras[0].alertActivity[kAlertPhoneActive] = 1;
    const QImage image = Paint();
    EXPECT_TRUE(PixelNear(image, 532 + 11, 12, LampColour(0)));
    // Column 531 is the last of part 1. It still shows the background, so the strip doesn't spill
    // over to the left.
    EXPECT_TRUE(PixelNear(image, 531, 12, kLeftColour));
    EXPECT_TRUE(PixelNear(image, 729, 12, LampColour(8)));
}

TEST_F(MainStatusBarTest, MissingBitmapsAndBlockLeaveTheirLayersOut)
{
    // The warning stays set through the whole test, so the messages lamp is dark first for want of
    // a bitmap and later for want of a block.
    m_block->logAlertCount = 1;
    for (int id : {CMainStatusBar::kBackgroundBitmap, CMainStatusBar::kWellsBitmap,
                   CMainStatusBar::kLampsBitmap})
        OverrideBitmapResource(id, QImage());
    const QImage image = Paint();
    // Column 729 is in the messages lamp's cell and column 10 is in part 0. Both are black when no
    // layer is drawn.
    EXPECT_TRUE(PixelNear(image, 729, 12, qRgb(0, 0, 0)));
    EXPECT_TRUE(PixelNear(image, 10, 12, qRgb(0, 0, 0)));
    // Bitmaps back, no block: background and wells only.
    ClearBitmapOverrides();
    OverrideBitmapResource(CMainStatusBar::kBackgroundBitmap, Background());
    OverrideBitmapResource(CMainStatusBar::kLampsBitmap, Lamps());
    OverrideBitmapResource(CMainStatusBar::kWellsBitmap, QImage());
    m_bar.resize(731, 22); // the layers are rebuilt
    m_withBlock = false;
    // Column 730 is the last one of the widened bar, where the lit messages lamp would be if the
    // block were still read.
    EXPECT_TRUE(PixelNear(Paint(), 730, 12, kRightColour));
}

TEST_F(MainStatusBarTest, MovesOverLampsSetTheirPrompts)
{
    const int left = StripLeft();
    // The event goes straight to the bar and is handled before sendEvent() returns, so no window
    // has to be shown and no event loop has to run.
    const auto move = [this](QPoint p) {
        QMouseEvent event(QEvent::MouseMove, p, m_bar.mapToGlobal(p), Qt::NoButton, Qt::NoButton,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(&m_bar, &event);
    };
    std::vector<unsigned> expected;
    for (int k = 0; k < kLampCount; ++k) {
        move(QPoint(left + 22 * k + 11, 5));
        // Prompt ids follow the lamp order: lamp 0 gives 58911 and lamp 8 gives 58919.
        expected.push_back(58911 + unsigned(k));
    }
    // These points are just right of the strip, just left of it, one row below the bar and inside
    // part 0.
    for (QPoint p : {QPoint(left + 198, 5), QPoint(left - 1, 5), QPoint(left + 11, 22),
                     QPoint(10, 5)}) {
        move(p);
        expected.push_back(CMainStatusBar::kIdlePrompt);
    }
    // Comparing the whole list also checks the count: each move reports one prompt, even when it
    // repeats the one before.
    EXPECT_EQ(m_prompts, expected);
}

TEST_F(MainStatusBarTest, DoubleClickOnTheMessagesLampOpensTheStatusWindowOnlyWithWarnings)
{
    const int left = StripLeft();
    const auto doubleClick = [this](QPoint p) {
        QMouseEvent event(QEvent::MouseButtonDblClick, p, m_bar.mapToGlobal(p), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&m_bar, &event);
    };
    // 187 is 8 * 22 + 11, the middle of the messages lamp. Without warnings the double-click has
    // to do nothing.
    doubleClick(QPoint(left + 187, 5));
    EXPECT_TRUE(m_commands.empty());
    m_block->logAlertCount = 3;
    // With warnings present, the last column of the cell before and the row just below the bar
    // still have to be ignored.
    doubleClick(QPoint(left + 175, 5)); // lamp 7
    doubleClick(QPoint(left + 187, 22));
    EXPECT_TRUE(m_commands.empty());
    // The cell runs from column 176 to 197 and the bar's last row is 21, so these two clicks hit
    // opposite edges of the active area.
    doubleClick(QPoint(left + 176, 5));
    doubleClick(QPoint(left + 197, 21));
    EXPECT_EQ(m_commands, (std::vector<unsigned> {58489, 58489}));
}

TEST(SplashWnd, ShowsThePictureCentredUntilItsTimer)
{
    // The window takes its size from the picture, so these numbers come back in the size check.
    QImage picture(320, 200, QImage::Format_RGB32);
    picture.fill(qRgb(0x30, 0x90, 0x30));
    OverrideBitmapResource(CSplashWnd::kPictureBitmap, picture);
    CSplashWnd splash;
    EXPECT_FALSE(splash.IsShown());
    splash.Show();
    EXPECT_TRUE(splash.IsShown());
    EXPECT_TRUE(splash.isVisible());
    EXPECT_EQ(splash.size(), QSize(320, 200));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Centres are whole pixels, so halving an odd difference may put the window one pixel off.
    EXPECT_LE(std::abs(splash.geometry().center().x() - area.center().x()), 1);
    EXPECT_LE(std::abs(splash.geometry().center().y() - area.center().y()), 1);
    EXPECT_TRUE(splash.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // The splash may stay on top but mustn't take the focus from the window the user is working
    // in.
    EXPECT_TRUE(splash.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(PixelNear(splash.grab().toImage(), 160, 100, qRgb(0x30, 0x90, 0x30)));

    splash.SetTimer(CSplashWnd::kCloseTimerId, 2000);
    EXPECT_EQ(splash.ArmedInterval(CSplashWnd::kCloseTimerId), 2000u);
    // The timer's handler is called directly, so the test doesn't wait two seconds. Firing has to
    // disarm the timer as well as hide the window.
    splash.OnTimer(CSplashWnd::kCloseTimerId);
    EXPECT_FALSE(splash.ArmedInterval(CSplashWnd::kCloseTimerId));
    EXPECT_FALSE(splash.IsShown());
    EXPECT_FALSE(splash.isVisible());
    ClearBitmapOverrides();
}

TEST(SplashWnd, MissingPictureShowsNothingAndArmsNoTimer)
{
    OverrideBitmapResource(CSplashWnd::kPictureBitmap, QImage());
    ZkAppUi ui;
    ui.ShowSplash();
    // The splash object exists even without a picture, so HasSplash() has to go by whether it is
    // shown. Arming then has no effect.
    ASSERT_TRUE(ui.Splash());
    EXPECT_FALSE(ui.Splash()->isVisible());
    EXPECT_FALSE(ui.HasSplash());
    ui.ArmSplashTimer(2000);
    EXPECT_FALSE(ui.Splash()->ArmedInterval(CSplashWnd::kCloseTimerId));
    ClearBitmapOverrides();
}

TEST(SplashWnd, AppArmsTheTimerOfAShownSplash)
{
    // No picture is overridden here, so this test needs the program's own one to load.
    ZkAppUi ui;
    ui.ShowSplash();
    ASSERT_TRUE(ui.HasSplash());
    ui.ArmSplashTimer(2000);
    EXPECT_EQ(ui.Splash()->ArmedInterval(CSplashWnd::kCloseTimerId), 2000u);
    ui.Splash()->OnTimer(CSplashWnd::kCloseTimerId);
    EXPECT_FALSE(ui.HasSplash());
}

} // namespace
} // namespace zk::test
