// The small controls and helpers: the text progress bar, ShadeColor,
// DrawTransparentBitmap, the hyperlink and the list-font combo box.
#include "ui/controls/DrawingHelpers.h"
#include "ui/controls/FontComboBox.h"
#include "ui/controls/HyperLink.h"
#include "ui/controls/TextProgressCtrl.h"

#include "tests/ui/controls/ControlsFixture.h"

#include <QDesktopServices>
#include <QPainter>

namespace zk::test {
namespace {

// Checks small controls and drawing helpers by reading pixels, text and colours back from them,
// largely through tables of cases. The progress bar changes its look with its range: a small one
// is a plain meter that turns red when full, a large one prints kilobytes and a percentage. The
// link test puts a catcher in place of the desktop's URL opening, so what a click would open is
// recorded instead. The catcher removes its handlers when it is destroyed.
TEST(TextProgressCtrlGui, LevelMeterTurnsRedWhenFullAndLargeRangesShowKilobytes)
{
    CTextProgressCtrl bar;
    bar.resize(200, 20);
    bar.SetRange32(0, 1000);
    bar.SetPos(1000);
    QImage shown = bar.grab().toImage();
    EXPECT_EQ(shown.pixelColor(100, 10), QColor(255, 0, 0));
    EXPECT_EQ(shown.pixelColor(195, 10), QColor(255, 0, 0));
    EXPECT_EQ(CTextProgressCtrl::ProgressText(1000, 1000), QString());

    // Half way: the highlight bar over half the width, the face beyond it.
    bar.SetPos(500);
    shown = bar.grab().toImage();
    EXPECT_EQ(shown.pixelColor(50, 10), bar.palette().color(QPalette::Highlight));
    EXPECT_EQ(shown.pixelColor(150, 10), bar.palette().color(QPalette::Button));

    struct Case {
        int p, u;
        const char* text;
    };
    // The numbers are divided by 1000 and cut, not rounded: 2147483647 shows as 2147483K. 30000000
    // x 100 is 3000000000, above the 32-bit int limit of 2147483647. A position of 0, a small
    // range and a range of 0 give no text; for the last there is nothing to divide by.
    const Case cases[] = {
        {1024000, 2048000, "1024/2048K (50%)"},
        {30000000, 60000000, "30000/60000K (50%)"}, // p x 100 needs 64 bits
        {2147483647, 2147483647, "2147483/2147483K (100%)"},
        {0, 2048000, ""},
        {500, 1000, ""},
        {5, 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CTextProgressCtrl::ProgressText(c.p, c.u), QString::fromLatin1(c.text)) << c.p;

    // A large range draws white text on black; at 0 there is no text at all.
    bar.SetRange32(0, 2048000);
    bar.SetPos(0);
    shown = bar.grab().toImage();
    bool anyWhite = false;
    for (int x = 2; x < 198; ++x)
        anyWhite = anyWhite || shown.pixelColor(x, 8) == QColor(Qt::white);
    EXPECT_FALSE(anyWhite);
    EXPECT_EQ(shown.pixelColor(100, 3), QColor(Qt::black));
    // SetPos returns the position from before the call, here 0, and holds a larger value at the
    // upper end of the range.
    EXPECT_EQ(bar.SetPos(5000000), 0);
    EXPECT_EQ(bar.GetPos(), 2048000);
}

TEST(DrawingHelpers, ShadeColorDarkensAndLightensEachChannel)
{
    struct Case {
        int level;
        COLORREF in, out;
    };
    // Level 120 leaves a channel as it is. Below it the channel is multiplied by level / 120: 255
    // x 60 / 120 = 127, or 0x7F. Above it the gap to 255 shrinks by (level - 120) / 120, so 240
    // gives white.
    const Case cases[] = {
        {60, 0xFFFFFF, 0x7F7F7F},
        {240, 0x123456, 0xFFFFFF},
        {240, 0x000000, 0xFFFFFF},
        {120, 0x123456, 0x123456},
        {100, 0x0080FF, 0x006AD4}, // 128*100/120 = 106, 255*100/120 = 212
        {150, 0x000000, 0x3F3F3F}, // 255*30/120 = 63
        {0, 0xABCDEF, 0x000000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ShadeColor(c.level, c.in), c.out) << c.level << " " << std::hex << c.in;
}

TEST(DrawingHelpersGui, MagentaPixelsOfATransparentBitmapShowTheBackground)
{
    QImage bitmap(3, 1, QImage::Format_RGB32);
    bitmap.setPixelColor(0, 0, QColor(0xFF, 0x00, 0xFF));
    bitmap.setPixelColor(1, 0, Qt::blue);
    bitmap.setPixelColor(2, 0, QColor(0xFE, 0x00, 0xFF)); // close is not the same
    QImage target(5, 3, QImage::Format_RGB32);
    target.fill(Qt::green);
    {
        // The enclosing block ends the painter before the pixels of the target are read.
        QPainter painter(&target);
        DrawTransparentBitmap(painter, bitmap, 1, 1);
        // A bitmap from the loader has been converted already.
        DrawTransparentBitmap(painter, MakeMagentaTransparent(bitmap), 1, 2);
    }
    // Both rows must match: row 1 is drawn from the raw bitmap, row 2 from a converted one. Drawn
    // at x = 1, the three pixels land in columns 1 to 3.
    for (int y : {1, 2}) {
        EXPECT_EQ(target.pixelColor(1, y), QColor(Qt::green)) << y;
        EXPECT_EQ(target.pixelColor(2, y), QColor(Qt::blue)) << y;
        EXPECT_EQ(target.pixelColor(3, y), QColor(0xFE, 0x00, 0xFF)) << y;
    }
    EXPECT_EQ(target.pixelColor(1, 0), QColor(Qt::green));
}

// Receives the URLs the desktop would open.
class UrlCatcher : public QObject {
    Q_OBJECT

public:
    UrlCatcher()
    {
        // Handlers are process-wide and set per scheme. Schemes the link must refuse are
        // registered too, so that opening one by mistake is recorded here instead of starting a
        // program. Keep this list equal to the destructor's.
        for (const char* scheme : {"http", "https", "mailto", "file", "javascript", "ftp"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "Open");
    }
    ~UrlCatcher() override
    {
        // Without this, Qt would keep a pointer to the destroyed catcher.
        for (const char* scheme : {"http", "https", "mailto", "file", "javascript", "ftp"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }

    std::vector<QUrl> opened;

public Q_SLOTS:
    // Qt calls this by the name given to setUrlHandler, so it must remain a slot with that
    // spelling and a QUrl parameter.
    void Open(const QUrl& url) { opened.push_back(url); }
};

TEST(HyperLinkGui, OpensOnlyWebAndMailLinks)
{
    UrlCatcher catcher;
    struct Case {
        const char* link;
        const char* opens; // empty: nothing opens
    };
    // A web address without a scheme gets http in front. The host with a port is the delicate
    // case: parsed as a URL, the part before its colon would be taken for the scheme.
    const Case cases[] = {
        {"http://www.example.com/a?b=1", "http://www.example.com/a?b=1"},
        {"https://example.com", "https://example.com"},
        {"mailto:support@example.com", "mailto:support@example.com"},
        {"www.example.com", "http://www.example.com"},
        {"localhost:8080/x", "http://localhost:8080/x"},
        {"support", ""},                  // neither "." nor ":"
        {"file:///etc/passwd", ""},
        {"javascript:alert(1)", ""},
        {"ftp://example.com/f", ""},
        {"/usr/bin/xterm.sh", ""},        // a local path, no host
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        catcher.opened.clear();
        CHyperLink link;
        link.SetLink(QString::fromLatin1(c.link), QStringLiteral("Visit"));
        const bool opens = *c.opens != 0;
        EXPECT_EQ(link.OnClicked(), opens);
        if (opens) {
            ASSERT_EQ(catcher.opened.size(), 1u);
            EXPECT_EQ(catcher.opened[0], QUrl(QString::fromLatin1(c.opens)));
        } else {
            EXPECT_TRUE(catcher.opened.empty());
        }
    }

    CHyperLink link;
    link.SetLink(QStringLiteral("www.example.com"));
    EXPECT_TRUE(link.font().underline());
    // Setting a link without a text leaves the label empty; the address is not shown in its place.
    EXPECT_EQ(link.text(), QString());
    EXPECT_EQ(link.palette().color(QPalette::WindowText), QColor(0x00, 0x66, 0xCC));
    EXPECT_EQ(link.cursor().shape(), Qt::PointingHandCursor);
}

TEST(FontComboBoxGui, UsesTheListFont)
{
    CFontComboBox combo;
    // QFont::family returns the requested family, so this holds even where that font is not
    // installed.
    EXPECT_EQ(combo.font().family(), QStringLiteral("Lucida Sans Console"));
    EXPECT_EQ(combo.font().pixelSize(), 12);
    EXPECT_EQ(combo.font().weight(), QFont::Normal);
}

} // namespace
} // namespace zk::test

#include "SmallControlsTest.moc"
