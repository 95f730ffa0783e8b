/*
 * Converts between packed colour values and QColor, shades colours, and paints bitmaps and edges
 * with a painter the caller supplies. The drawing routines force source-over composition for their
 * own output and then put back the painter state they changed. Nothing is kept between calls.
 */
#include "ui/controls/DrawingHelpers.h"

#include "ui/controls/BitmapResources.h"

#include <QPainter>
#include <QPalette>

#include <algorithm>

namespace zk {

QColor ColorFromColorref(COLORREF colour)
{
    return QColor(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
}

COLORREF ColorrefFromColor(const QColor& colour)
{
    return RGB(colour.red(), colour.green(), colour.blue());
}

COLORREF ShadeColor(int level, COLORREF colour)
{
    // Clamping comes first because the channel arithmetic below is unsigned, and a negative level
    // would wrap.
    level = std::clamp(level, 0, 240);
    if (level == 120)
        return colour;
    auto shade = [level](unsigned channel) -> unsigned {
        if (level < 120)
            return channel * level / 120;
        // Channel 100 at level 180 gives 100 + 155 * 60 / 120 = 177, the half dropped.
        return channel + (255 - channel) * (level - 120) / 120;
    };
    return RGB(shade(colour & 0xFF), shade((colour >> 8) & 0xFF), shade((colour >> 16) & 0xFF));
}

void DrawTransparentBitmap(QPainter& painter, const QImage& bitmap, int x, int y)
{
    if (bitmap.isNull())
        return;
    const QPainter::CompositionMode mode = painter.compositionMode();
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // A bitmap with an alpha channel is drawn by its alpha; one without is converted first.
    if (bitmap.hasAlphaChannel())
        painter.drawImage(x, y, bitmap);
    else
        painter.drawImage(x, y, MakeMagentaTransparent(bitmap));
    painter.setCompositionMode(mode);
}

void DrawSunkenEdge(QPainter& painter, const QRect& rect)
{
    if (rect.width() < 2 || rect.height() < 2)
        return;
    const QPalette palette;
    const QColor shadow = palette.color(QPalette::Dark);
    const QColor darkShadow = palette.color(QPalette::Shadow);
    const QColor light = palette.color(QPalette::Midlight);
    const QColor highlight = palette.color(QPalette::Light);
    const int l = rect.left(), t = rect.top(), r = rect.right(), b = rect.bottom();
    painter.save();
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // Outer ring: shadow above and left, highlight below and right.
    painter.setPen(shadow);
    // The dark lines stop one pixel short, which leaves the top-right and bottom-left corners to
    // the highlight.
    painter.drawLine(l, t, r - 1, t);
    painter.drawLine(l, t, l, b - 1);
    painter.setPen(highlight);
    painter.drawLine(l, b, r, b);
    painter.drawLine(r, t, r, b);
    // Inner ring.
    painter.setPen(darkShadow);
    painter.drawLine(l + 1, t + 1, r - 2, t + 1);
    painter.drawLine(l + 1, t + 1, l + 1, b - 2);
    painter.setPen(light);
    painter.drawLine(l + 1, b - 1, r - 1, b - 1);
    painter.drawLine(r - 1, t + 1, r - 1, b - 1);
    painter.restore();
}

} // namespace zk
