// Draws the program's bitmaps into <folder>/<id>.png. Run once after changing
// a drawing and commit the PNGs:
//   ninja -C <build> zk_draw_images && <build>/res/images/zk_draw_images res/images
//
// Everything is flat colours. Magenta (0xFF00FF) marks pixels that are drawn
// transparently. Button bitmaps are strips of four frames side by side:
// normal, pressed, hover, disabled.
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <cstdio>
#include <functional>

namespace {

const QColor kMagenta(0xFF, 0x00, 0xFF);
const QColor kCaption(0x22, 0x30, 0x3E);
const QColor kBody(0x34, 0x46, 0x5A);
const QColor kEdge(0x4F, 0x6A, 0x85);
const QColor kShade(0x1A, 0x24, 0x2F);

// The four looks of a button: face, border, glyph colour and glyph offset.
struct Look {
    QColor face;
    QColor border;
    QColor glyph;
    int shift;
};

const Look kLooks[4] = {
    {QColor(0x3C, 0x4E, 0x60), QColor(0x56, 0x6E, 0x86), QColor(0xDD, 0xE6, 0xEE), 0}, // normal
    {QColor(0x16, 0x20, 0x2A), QColor(0x0E, 0x15, 0x1C), QColor(0xFF, 0xFF, 0xFF), 1}, // pressed
    {QColor(0x5A, 0x78, 0x96), QColor(0x9C, 0xC4, 0xEA), QColor(0xFF, 0xFF, 0xFF), 0}, // hover
    {QColor(0x2E, 0x38, 0x42), QColor(0x3A, 0x46, 0x52), QColor(0x66, 0x73, 0x7F), 0}, // disabled
};

// Draws a glyph into the frame rectangle with the look's colours; `frame` is
// the frame index (0..3), for glyphs that colour themselves.
using Glyph = std::function<void(QPainter&, const QRectF&, const Look&, int frame)>;

QImage Strip(int frameW, int frameH, qreal radius, const Glyph& glyph)
{
    QImage image(frameW * 4, frameH, QImage::Format_RGB32);
    image.fill(kMagenta);
    for (int f = 0; f < 4; ++f) {
        const Look& look = kLooks[f];
        QPainter p(&image);
        // No antialiasing on the outline: an edge pixel is either face or
        // magenta, never a blend with magenta.
        p.setRenderHint(QPainter::Antialiasing, false);
        const QRect r(f * frameW, 0, frameW, frameH);
        p.setPen(look.border);
        p.setBrush(look.face);
        if (radius > 0)
            p.drawRoundedRect(QRectF(r).adjusted(0, 0, -1, -1), radius, radius);
        else
            p.drawRect(QRectF(r).adjusted(0, 0, -1, -1));
        p.setRenderHint(QPainter::Antialiasing, true);
        glyph(p, QRectF(r).translated(look.shift, look.shift), look, f);
    }
    return image;
}

QPen GlyphPen(const Look& look, qreal width)
{
    QPen pen(look.glyph, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// --- caption and camera-set glyphs (16 x 14 frames) ---

void CloseGlyph(QPainter& p, const QRectF& r, const Look& look, int)
{
    p.setPen(GlyphPen(look, 1.8));
    const QPointF c = r.center();
    p.drawLine(c + QPointF(-3.5, -3.5), c + QPointF(3.5, 3.5));
    p.drawLine(c + QPointF(-3.5, 3.5), c + QPointF(3.5, -3.5));
}

void MaximizeGlyph(QPainter& p, const QRectF& r, const Look& look, int)
{
    p.setPen(GlyphPen(look, 1.4));
    p.setBrush(Qt::NoBrush);
    const QPointF c = r.center();
    p.drawRect(QRectF(c.x() - 4, c.y() - 3.5, 8, 7));
    p.drawLine(QPointF(c.x() - 4, c.y() - 2.5), QPointF(c.x() + 4, c.y() - 2.5));
}

void RestoreGlyph(QPainter& p, const QRectF& r, const Look& look, int)
{
    p.setPen(GlyphPen(look, 1.2));
    p.setBrush(Qt::NoBrush);
    const QPointF c = r.center();
    p.drawRect(QRectF(c.x() - 2, c.y() - 4.5, 6, 5));
    p.setBrush(look.face);
    p.drawRect(QRectF(c.x() - 4.5, c.y() - 1.5, 6, 5));
}

void MinimizeGlyph(QPainter& p, const QRectF& r, const Look& look, int)
{
    p.setPen(GlyphPen(look, 1.8));
    const QPointF c = r.center();
    p.drawLine(QPointF(c.x() - 4, c.y() + 3), QPointF(c.x() + 4, c.y() + 3));
}

void CameraSetGlyph(QPainter& p, const QRectF& r, const Look& look, int)
{
    p.setPen(Qt::NoPen);
    p.setBrush(look.glyph);
    const QPointF c = r.center();
    for (int i = 0; i < 4; ++i)
        p.drawRect(QRectF(c.x() - 4.5 + (i % 2) * 5, c.y() - 4 + (i / 2) * 4.5, 4, 3.5));
}

// --- tool-button glyphs (50 x 56 frames) ---

void CameraBody(QPainter& p, const QPointF& c, const Look& look)
{
    p.setPen(GlyphPen(look, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(c.x() - 14, c.y() - 8, 28, 19), 3, 3);
    p.drawRect(QRectF(c.x() - 5, c.y() - 12, 10, 4));
    p.drawEllipse(c + QPointF(0, 1.5), 6, 6);
}

void CameraPropsGlyph(QPainter& p, const QRectF& r, const Look& look, int)
{
    const QPointF c = r.center() + QPointF(-2, -2);
    CameraBody(p, c, look);
    // A small wrench across the lower right corner.
    p.setPen(GlyphPen(look, 3));
    p.drawLine(c + QPointF(9, 14), c + QPointF(17, 22));
}

void OptionsGlyph(QPainter& p, const QRectF& r, const Look& look, int)
{
    const QPointF c = r.center();
    p.setPen(Qt::NoPen);
    p.setBrush(look.glyph);
    for (int i = 0; i < 8; ++i) {
        p.save();
        p.translate(c);
        p.rotate(i * 45.0);
        p.drawRect(QRectF(-3, -15, 6, 6));
        p.restore();
    }
    p.drawEllipse(c, 11, 11);
    p.setBrush(look.face);
    p.drawEllipse(c, 4.5, 4.5);
}

void BrowserGlyph(QPainter& p, const QRectF& r, const Look& look, int)
{
    const QPointF c = r.center();
    p.setPen(GlyphPen(look, 2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(c, 14, 14);
    p.drawEllipse(c, 6, 14);
    p.drawLine(c + QPointF(-14, 0), c + QPointF(14, 0));
    p.drawLine(c + QPointF(-12, -7), c + QPointF(12, -7));
    p.drawLine(c + QPointF(-12, 7), c + QPointF(12, 7));
}

void StatsGlyph(QPainter& p, const QRectF& r, const Look& look, int)
{
    const QPointF c = r.center();
    p.setPen(Qt::NoPen);
    p.setBrush(look.glyph);
    const qreal heights[3] = {12, 22, 17};
    for (int i = 0; i < 3; ++i)
        p.drawRect(QRectF(c.x() - 13 + i * 9.5, c.y() + 12 - heights[i], 7, heights[i]));
    p.setPen(GlyphPen(look, 2));
    p.drawLine(c + QPointF(-15, 13), c + QPointF(15, 13));
}

void SnapshotGlyph(QPainter& p, const QRectF& r, const Look& look, int)
{
    const QPointF c = r.center() + QPointF(0, 2);
    CameraBody(p, c, look);
    // The flash: three short rays above the body.
    p.setPen(GlyphPen(look, 1.6));
    p.drawLine(c + QPointF(10, -13), c + QPointF(13, -17));
    p.drawLine(c + QPointF(14, -10), c + QPointF(18, -12));
}

void RecordGlyph(QPainter& p, const QRectF& r, const Look& look, int frame)
{
    const QPointF c = r.center();
    p.setPen(GlyphPen(look, 2));
    p.setBrush(frame == 3 ? look.glyph : QColor(0xE0, 0x30, 0x30));
    p.drawEllipse(c, 12, 12);
}

void HelpGlyph(QPainter& p, const QRectF& r, const Look& look, int)
{
    const QPointF c = r.center();
    p.setPen(GlyphPen(look, 2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(c, 14, 14);
    p.setPen(Qt::NoPen);
    p.setBrush(look.glyph);
    p.drawEllipse(c + QPointF(0, -7.5), 2.3, 2.3);
    p.drawRoundedRect(QRectF(c.x() - 2, c.y() - 2.5, 4, 12), 1, 1);
}

// The traffic signal with lamp `lit` (0 red, 1 yellow, 2 green) lit.
Glyph SignalGlyph(int lit)
{
    return [lit](QPainter& p, const QRectF& r, const Look& look, int frame) {
        const QPointF c = r.center();
        p.setPen(GlyphPen(look, 1.5));
        p.setBrush(kShade);
        p.drawRoundedRect(QRectF(c.x() - 9, c.y() - 22, 18, 44), 5, 5);
        const QColor on[3]
            = {QColor(0xF0, 0x30, 0x30), QColor(0xF5, 0xC8, 0x20), QColor(0x30, 0xD0, 0x50)};
        const QColor off[3]
            = {QColor(0x50, 0x22, 0x22), QColor(0x50, 0x46, 0x1C), QColor(0x1E, 0x46, 0x26)};
        p.setPen(Qt::NoPen);
        for (int i = 0; i < 3; ++i) {
            QColor lamp = i == lit ? on[i] : off[i];
            if (frame == 3)
                lamp = i == lit ? look.glyph : kLooks[3].face;
            p.setBrush(lamp);
            p.drawEllipse(c + QPointF(0, -13 + i * 13), 5.2, 5.2);
        }
    };
}

// --- scroll-bar pieces ---

// An arrow glyph pointing at `angle` degrees (0 up, 90 right, 180 down, 270 left).
Glyph ArrowGlyph(qreal angle)
{
    return [angle](QPainter& p, const QRectF& r, const Look& look, int) {
        p.save();
        p.translate(r.center());
        p.rotate(angle);
        p.setPen(Qt::NoPen);
        p.setBrush(look.glyph);
        QPainterPath path;
        path.moveTo(0, -3.5);
        path.lineTo(4.5, 2.5);
        path.lineTo(-4.5, 2.5);
        path.closeSubpath();
        p.drawPath(path);
        p.restore();
    };
}

Glyph ZoomGlyph(bool in)
{
    return [in](QPainter& p, const QRectF& r, const Look& look, int) {
        const QPointF c = r.center();
        p.setPen(GlyphPen(look, 1.8));
        p.drawLine(c + QPointF(-4, 0), c + QPointF(4, 0));
        if (in)
            p.drawLine(c + QPointF(0, -4), c + QPointF(0, 4));
    };
}

// Bitmap 256: the scroll bar's background, 19 wide. Top 4 rows and bottom 3
// rows are caps; rows from 4 are stretched; the 9 rows starting 44 above the
// bottom end the track.
QImage ScrollTrack()
{
    const int w = 19, h = 96;
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(kBody);
    QPainter p(&image);
    // The groove (columns 0..14) with a dark left and a light right edge.
    p.fillRect(QRect(0, 0, 15, h), QColor(0x1E, 0x28, 0x33));
    p.fillRect(QRect(0, 0, 1, h), kShade);
    p.fillRect(QRect(14, 0, 1, h), kEdge);
    p.fillRect(QRect(0, 0, w, 4), kCaption);
    p.fillRect(QRect(0, h - 3, w, 3), kCaption);
    // Track end cap.
    p.fillRect(QRect(0, h - 44, 15, 9), kCaption);
    p.fillRect(QRect(0, h - 44, 15, 1), kEdge);
    // Below the track end: the body behind the arrow and zoom buttons.
    p.fillRect(QRect(0, h - 35, w, 32), kBody);
    return image;
}

// Bitmap 258: the thumb, 15 wide: 10 rows of rounded top, 12 of rounded
// bottom, the rows between stretched.
QImage ScrollThumb()
{
    const int w = 15, h = 30;
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(kMagenta);
    QPainter p(&image);
    p.setPen(QColor(0xA8, 0xC0, 0xD8));
    p.setBrush(QColor(0x7D, 0x98, 0xB3));
    p.drawRoundedRect(QRectF(1, 0, 12, h - 1), 5, 5);
    // Grip lines in the middle rows (they stretch into longer lines).
    p.setPen(QColor(0x5A, 0x74, 0x8E));
    p.drawLine(5, 12, 5, 17);
    p.drawLine(9, 12, 9, 17);
    return image;
}

// Bitmap 426: the round slider thumb, 13 x 13.
QImage SliderThumb()
{
    QImage image(13, 13, QImage::Format_RGB32);
    image.fill(kMagenta);
    QPainter p(&image);
    p.setPen(QColor(0x2B, 0x3A, 0x4A));
    p.setBrush(QColor(0xE8, 0xEE, 0xF4));
    p.drawEllipse(QRect(0, 0, 12, 12));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x6E, 0xC7, 0xEE));
    p.drawEllipse(QRect(4, 4, 4, 4));
    return image;
}

// Bitmap 254: the main window's skin, 400 x 300. Everything the frame
// stretches is uniform along the stretch; lines run across it.
QImage Skin()
{
    const int w = 400, h = 300;
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(kBody);
    QPainter p(&image);
    // Caption strip and its lower edge.
    p.fillRect(QRect(0, 0, w, 25), kCaption);
    p.fillRect(QRect(0, 24, w, 1), kEdge);
    // Lower edge of the tool-button band.
    p.fillRect(QRect(0, 83, w, 1), kShade);
    // Status band at the bottom.
    p.fillRect(QRect(0, h - 34, w, 34), kCaption);
    p.fillRect(QRect(0, h - 34, w, 1), kEdge);
    // Thin inner edges of the side columns (left 10, right 10, separator).
    p.fillRect(QRect(9, 84, 1, h - 118), kShade);
    p.fillRect(QRect(w - 10, 84, 1, h - 118), kShade);
    p.fillRect(QRect(w - 310, 84, 1, h - 118), kShade);
    p.fillRect(QRect(w - 301, 84, 1, h - 118), kShade);
    // The divider above the live preview while a clip is open (290 x 10 from
    // (w - 300, h - 100)).
    p.fillRect(QRect(w - 300, h - 100, 290, 10), kBody);
    p.fillRect(QRect(w - 300, h - 96, 290, 2), kEdge);
    // Window outline.
    p.setPen(kShade);
    p.setBrush(Qt::NoBrush);
    p.drawRect(0, 0, w - 1, h - 1);
    return image;
}

// --- live layout: header strip, full-screen button and the PTZ strip ---

// Bitmap 192: the layout's header strip, 160 x 24: the left 96 columns and the
// right 24 are drawn as they are, the columns between are stretched.
QImage HeaderStrip()
{
    const int w = 160, h = 24;
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(kCaption);
    QPainter p(&image);
    p.fillRect(QRect(0, h - 1, w, 1), kEdge);
    p.fillRect(QRect(0, 0, w, 1), kShade);
    // A "live" mark at the left: a lit dot and three bars.
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xE0, 0x30, 0x30));
    p.drawEllipse(QPointF(12, 12), 4, 4);
    p.setBrush(kEdge);
    for (int i = 0; i < 3; ++i)
        p.drawRect(QRectF(24 + i * 8, 8, 5, 8));
    return image;
}

void FullScreenGlyph(QPainter& p, const QRectF& r, const Look& look, int)
{
    p.setPen(GlyphPen(look, 1.4));
    const QPointF c = r.center();
    // Four corner brackets.
    for (int sx : {-1, 1}) {
        for (int sy : {-1, 1}) {
            const QPointF corner = c + QPointF(sx * 5, sy * 4);
            p.drawLine(corner, corner - QPointF(sx * 3, 0));
            p.drawLine(corner, corner - QPointF(0, sy * 2.5));
        }
    }
}

// The pan/tilt pad: a cross hair in a circle.
void PadGlyph(QPainter& p, const QRectF& r, const Look& look, int)
{
    const QPointF c = r.center();
    p.setPen(GlyphPen(look, 1.4));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(c, 15, 15);
    p.drawLine(c + QPointF(-18, 0), c + QPointF(18, 0));
    p.drawLine(c + QPointF(0, -18), c + QPointF(0, 18));
    p.setPen(Qt::NoPen);
    p.setBrush(look.glyph);
    p.drawEllipse(c, 3, 3);
}

// The direct zoom bar: a wedge from narrow (top) to wide (bottom).
void ZoomBarGlyph(QPainter& p, const QRectF& r, const Look& look, int)
{
    const QPointF c = r.center();
    p.setPen(Qt::NoPen);
    p.setBrush(look.glyph);
    QPainterPath path;
    path.moveTo(c + QPointF(-2, -17));
    path.lineTo(c + QPointF(2, -17));
    path.lineTo(c + QPointF(9, 17));
    path.lineTo(c + QPointF(-9, 17));
    path.closeSubpath();
    p.drawPath(path);
}

// Bitmap 273: the zoom scale between the pad and the zoom buttons, 14 x 52.
QImage ZoomScale()
{
    const int w = 14, h = 52;
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(kMagenta);
    QPainter p(&image);
    p.setPen(kEdge);
    p.drawLine(7, 0, 7, h - 1);
    for (int y = 2; y < h; y += 7)
        p.drawLine(y % 14 == 2 ? 1 : 4, y, y % 14 == 2 ? 13 : 10, y);
    return image;
}

// Bitmap 272: the mark above the preset combo, 112 x 12: three list rows
// with bullets and a rule along the combo.
QImage PresetMark()
{
    const int w = 112, h = 12;
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(kMagenta);
    QPainter p(&image);
    const QColor light(0xDD, 0xE6, 0xEE);
    for (int row = 0; row < 3; ++row) {
        p.fillRect(QRect(1, 1 + row * 4, 2, 2), light);
        p.fillRect(QRect(5, 1 + row * 4, 12, 2), kEdge);
    }
    p.fillRect(QRect(22, 10, w - 22, 1), kEdge);
    return image;
}

// Bitmap 326: the big-tile factor mark left of the slider, 36 x 24: one big
// tile and three small ones.
QImage FactorMark()
{
    const int w = 36, h = 24;
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(kMagenta);
    QPainter p(&image);
    p.setPen(QColor(0xDD, 0xE6, 0xEE));
    p.setBrush(kEdge);
    p.drawRect(2, 2, 18, 18);
    p.drawRect(23, 2, 9, 8);
    p.drawRect(23, 12, 9, 8);
    return image;
}

// Bitmap 425: the factor slider's track, 110 x 13; its end columns are
// drawn as they are, the middle is stretched.
QImage FactorTrack()
{
    const int w = 110, h = 13;
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(kMagenta);
    QPainter p(&image);
    p.setPen(kShade);
    p.setBrush(QColor(0x1E, 0x28, 0x33));
    p.drawRoundedRect(QRect(0, 4, w - 1, 4), 2, 2);
    p.setPen(kEdge);
    p.drawLine(2, 7, w - 3, 7);
    return image;
}

// Bitmap 266: the factor slider's thumb, 9 x 13: a pointer.
QImage FactorThumb()
{
    const int w = 9, h = 13;
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(kMagenta);
    QPainter p(&image);
    p.setPen(QColor(0x2B, 0x3A, 0x4A));
    p.setBrush(QColor(0xE8, 0xEE, 0xF4));
    const QPoint points[] = {{0, 0}, {8, 0}, {8, 8}, {4, 12}, {0, 8}};
    p.drawPolygon(points, 5);
    return image;
}

// The clip viewer's transport glyphs: triangles pointing left (-1) or
// right (1), with a bar beyond the tip (beginning and end, bar 1), behind
// the base (steps, bar -1) or none (play).
Glyph TransportGlyph(int direction, int bar)
{
    return [direction, bar](QPainter& p, const QRectF& r, const Look& look, int) {
        const QPointF c = r.center();
        const qreal s = std::min(r.width(), r.height()) / 4.0;
        p.setPen(Qt::NoPen);
        p.setBrush(look.glyph);
        QPainterPath path;
        path.moveTo(c.x() + direction * s, c.y());
        path.lineTo(c.x() - direction * s, c.y() - s);
        path.lineTo(c.x() - direction * s, c.y() + s);
        path.closeSubpath();
        p.drawPath(path);
        if (bar != 0) {
            const qreal x = c.x() + bar * direction * (s + 2);
            p.drawRect(QRectF(x - 1.5, c.y() - s, 3, 2 * s));
        }
    };
}

// The pause glyph: two upright bars.
void PauseGlyph(QPainter& p, const QRectF& r, const Look& look, int)
{
    const QPointF c = r.center();
    const qreal s = std::min(r.width(), r.height()) / 4.0;
    p.setPen(Qt::NoPen);
    p.setBrush(look.glyph);
    p.drawRect(QRectF(c.x() - s, c.y() - s, s * 0.7, 2 * s));
    p.drawRect(QRectF(c.x() + s * 0.3, c.y() - s, s * 0.7, 2 * s));
}

// Bitmaps 193 and 267: the clip viewer's background above the controls
// and its control band (109 rows), both stretched.
QImage ViewerBackground(int h, const QColor& colour)
{
    QImage image(16, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Bitmap 265: the seek slider's track, stretched to the slider's width.
QImage SeekTrack()
{
    const int w = 200, h = 13;
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(kMagenta);
    QPainter p(&image);
    p.setPen(kShade);
    p.setBrush(QColor(0x1E, 0x28, 0x33));
    p.drawRoundedRect(QRect(0, 3, w - 1, 6), 3, 3);
    return image;
}

// Bitmaps 244, 238 and 239: the trim marks, 12 x 12 triangles pointing up
// at the slider: green for the start, yellow for a middle mark, red for the
// end.
QImage TrimMark(const QColor& colour)
{
    QImage image(12, 12, QImage::Format_RGB32);
    image.fill(kMagenta);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(colour.darker(160));
    p.setBrush(colour);
    const QPoint points[] = {{6, 0}, {11, 11}, {0, 11}};
    p.drawPolygon(points, 3);
    return image;
}

// A 32 x 32 cursor on magenta; `draw` paints in black with a white halo.
QImage Cursor(const std::function<void(QPainter&)>& draw)
{
    QImage image(32, 32, QImage::Format_RGB32);
    image.fill(kMagenta);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    draw(p);
    p.setPen(QPen(Qt::black, 1));
    draw(p);
    return image;
}

// The mask brush: the 17-pixel square it paints, the hot spot 7 pixels in.
void BrushCursorShape(QPainter& p)
{
    p.drawRect(1, 1, 16, 16);
    p.drawLine(8, 5, 8, 11);
    p.drawLine(5, 8, 11, 8);
}

// The mask rectangles: a cross on the hot spot and a small rectangle.
void RectangleCursorShape(QPainter& p)
{
    p.drawLine(1, 8, 15, 8);
    p.drawLine(8, 1, 8, 15);
    p.drawRect(12, 12, 14, 10);
}

// Bitmap 242: the clip list's state icons, three 18 x 18 cells: 0
// protected (a padlock), 18 audio (a speaker), 36 waiting for FTP backup (an
// arrow up out of a tray).
QImage ClipStateIcons()
{
    const int cell = 18;
    QImage image(cell * 3, cell, QImage::Format_RGB32);
    image.fill(kMagenta);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, false);
    // Padlock: a shackle over a body.
    const QColor gold(0xF2, 0xC1, 0x2E);
    p.setPen(QPen(gold, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRect(6, 3, 5, 6));
    p.setPen(Qt::NoPen);
    p.setBrush(gold);
    p.drawRect(QRect(4, 8, 10, 7));
    p.setBrush(QColor(0x6B, 0x52, 0x0C));
    p.drawRect(QRect(8, 10, 2, 3));
    // Speaker: a box, a cone and two waves.
    const QColor blue(0x8C, 0xC8, 0xF0);
    p.setBrush(blue);
    p.drawRect(QRect(cell + 3, 7, 3, 5));
    const QPoint cone[] = {{cell + 6, 7}, {cell + 10, 3}, {cell + 10, 15}, {cell + 6, 11}};
    p.drawPolygon(cone, 4);
    p.setPen(QPen(blue, 1));
    p.drawLine(cell + 12, 7, cell + 12, 11);
    p.drawLine(cell + 14, 5, cell + 14, 13);
    // Backup: an arrow up out of a tray.
    const QColor orange(0xF0, 0x8A, 0x24);
    p.setPen(Qt::NoPen);
    p.setBrush(orange);
    const QPoint arrow[] = {{2 * cell + 9, 2}, {2 * cell + 14, 7}, {2 * cell + 11, 7},
        {2 * cell + 11, 12}, {2 * cell + 7, 12}, {2 * cell + 7, 7}, {2 * cell + 4, 7}};
    p.drawPolygon(arrow, 7);
    p.drawRect(QRect(2 * cell + 2, 14, 14, 2));
    p.drawRect(QRect(2 * cell + 2, 11, 2, 3));
    p.drawRect(QRect(2 * cell + 14, 11, 2, 3));
    return image;
}

// --- the clips pane: header strip and buttons ---

// Bitmap 191: the clips pane's header, 140 x 24: the left 92 columns and the
// right 20 are drawn as they are, the columns between are stretched.
QImage ClipsHeaderStrip()
{
    const int w = 140, h = 24;
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(kCaption);
    QPainter p(&image);
    p.fillRect(QRect(0, h - 1, w, 1), kEdge);
    p.fillRect(QRect(0, 0, w, 1), kShade);
    // A film strip mark at the left.
    p.setPen(Qt::NoPen);
    p.setBrush(kEdge);
    p.drawRect(QRect(8, 6, 22, 12));
    p.setBrush(kCaption);
    for (int i = 0; i < 4; ++i) {
        p.drawRect(QRect(10 + i * 5, 7, 3, 2));
        p.drawRect(QRect(10 + i * 5, 15, 3, 2));
    }
    return image;
}

// A folder with a box: the Storage folder.
void StorageGlyph(QPainter& p, const QRectF& r, const Look& look, int)
{
    p.setPen(GlyphPen(look, 1.2));
    const QPointF c = r.center();
    p.drawRect(QRectF(c.x() - 5, c.y() - 3, 10, 7));
    p.drawLine(c + QPointF(-5, -3), c + QPointF(-3, -5));
    p.drawLine(c + QPointF(-3, -5), c + QPointF(0, -5));
    p.drawLine(c + QPointF(-2, 0), c + QPointF(2, 0));
}

// Three bars growing down (oldest first) or up (newest first).
Glyph SortGlyph(bool newestFirst)
{
    return [newestFirst](QPainter& p, const QRectF& r, const Look& look, int) {
        p.setPen(GlyphPen(look, 1.4));
        const QPointF c = r.center();
        for (int i = 0; i < 3; ++i) {
            const int len = newestFirst ? 8 - 3 * i : 2 + 3 * i;
            const qreal y = c.y() - 4 + 4 * i;
            p.drawLine(QPointF(c.x() - 5, y), QPointF(c.x() - 5 + len, y));
        }
    };
}

// --- the PTZ page ---

// Bitmap 433: the preset toolbar's two 16 x 16 images on magenta: 0 save a
// preset name (a disk), 1 delete it (a red cross).
QImage PresetToolbarImages()
{
    const int cell = 16;
    QImage image(cell * 2, cell, QImage::Format_RGB32);
    image.fill(kMagenta);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(Qt::NoPen);
    // A disk: body, label and shutter.
    p.setBrush(QColor(0x2E, 0x5C, 0xA8));
    p.drawRect(QRect(2, 2, 12, 12));
    p.setBrush(QColor(0xF4, 0xF4, 0xF4));
    p.drawRect(QRect(4, 3, 8, 5));
    p.setBrush(QColor(0xB8, 0xC4, 0xD4));
    p.drawRect(QRect(5, 10, 6, 4));
    p.setBrush(QColor(0x2E, 0x5C, 0xA8));
    p.drawRect(QRect(9, 11, 1, 2));
    // A cross of two thick strokes.
    p.setPen(QPen(QColor(0xD0, 0x28, 0x28), 3, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(cell + 3, 3, cell + 12, 12);
    p.drawLine(cell + 12, 3, cell + 3, 12);
    return image;
}

// --- main window: status bar and splash ---

// The lamp colours of bitmap 163, one per 22-pixel cell (phone, posting,
// messenger, sound, e-mail, recording, motion, viewers, messages).
const QColor kLampColours[9] = {
    QColor(0x30, 0xC0, 0x30), QColor(0x30, 0x90, 0xF0), QColor(0x20, 0xD0, 0xD0),
    QColor(0xF0, 0xA0, 0x20), QColor(0xE0, 0xE0, 0x30), QColor(0xF0, 0x30, 0x30),
    QColor(0xF0, 0x60, 0xC0), QColor(0x90, 0x60, 0xF0), QColor(0xF0, 0xF0, 0xF0),
};

// Bitmap 255: the status bar's background, 400 x 22. The right 180 columns
// (the free-space and lamp panel) are drawn as they are; the columns left of
// them are stretched and flat along the stretch.
QImage StatusBackground()
{
    const int w = 400, h = 22;
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    for (int y = 0; y < h; ++y)
        p.fillRect(QRect(0, y, w, 1), kCaption.lighter(100 + 3 * (h - y)));
    // The panel: a recessed well with a light edge on its left.
    p.fillRect(QRect(w - 180, 0, 1, h), kEdge);
    p.fillRect(QRect(w - 179, 1, 178, h - 2), kShade);
    p.fillRect(QRect(w - 179, h - 1, 178, 1), kEdge);
    return image;
}

// Bitmap 162: the lamp strip's unlit wells, 198 x 22, on white (white is the
// key colour made transparent when drawn at a third of full opacity).
QImage LampWells()
{
    QImage image(198, 22, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QColor(0x60, 0x70, 0x80));
    p.setBrush(QColor(0x40, 0x48, 0x50));
    for (int k = 0; k < 9; ++k)
        p.drawEllipse(QRect(22 * k + 5, 5, 12, 12));
    return image;
}

// Bitmap 163: the nine lit lamps, one 22 x 22 cell each, on magenta.
QImage LampCells()
{
    QImage image(198, 22, QImage::Format_RGB32);
    image.fill(kMagenta);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, false);
    for (int k = 0; k < 9; ++k) {
        p.setPen(kLampColours[k].darker(150));
        p.setBrush(kLampColours[k]);
        p.drawEllipse(QRect(22 * k + 4, 4, 14, 14));
    }
    return image;
}

// Bitmap 171: the splash picture, 400 x 250.
QImage Splash()
{
    const int w = 400, h = 250;
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(kCaption);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.fillRect(QRect(0, h - 40, w, 40), kBody);
    p.setPen(QPen(kEdge, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(1, 1, w - 2, h - 2));
    // A camera body with its lens, in the tray icon's green.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x30, 0xA0, 0x30));
    p.drawRoundedRect(QRectF(140, 60, 120, 80), 10, 10);
    p.drawRect(QRectF(180, 48, 40, 14));
    p.setBrush(kCaption);
    p.drawEllipse(QPointF(200, 100), 28, 28);
    p.setBrush(QColor(0xDD, 0xE6, 0xEE));
    p.drawEllipse(QPointF(200, 100), 16, 16);
    // Three bars under it, as a wordmark stand-in.
    p.setBrush(QColor(0xDD, 0xE6, 0xEE));
    for (int i = 0; i < 3; ++i)
        p.drawRect(QRectF(130 + 50 * i, 170, 40, 8));
    return image;
}

bool Save(const QDir& dir, int id, const QImage& image)
{
    const QString path = dir.filePath(QStringLiteral("%1.png").arg(id));
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%d.png %dx%d\n", id, image.width(), image.height());
    return true;
}

// Icons 128, 238 and 307: the main window's tray icon, normal, alert and
// remote viewers. A 32 x 32 camera body in one flat colour each (green,
// red, blue) with a dark lens, on a transparent ground.
QImage TrayIcon(QColor body)
{
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(Qt::NoPen);
    p.setBrush(body);
    p.drawRect(2, 8, 28, 20);
    p.drawRect(8, 4, 10, 4);
    p.setBrush(QColor(0x20, 0x20, 0x20));
    p.drawEllipse(QPoint(16, 18), 7, 7);
    p.setBrush(body.lighter(150));
    p.drawEllipse(QPoint(16, 18), 3, 3);
    return image;
}

bool SaveNamed(const QDir& dir, const QString& name, const QImage& image)
{
    const QString path = dir.filePath(name);
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s %dx%d\n", qPrintable(name), image.width(), image.height());
    return true;
}

bool SaveIcon(const QDir& dir, int id, const QImage& image)
{
    const QString path = dir.filePath(QStringLiteral("icon%1.png").arg(id));
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("icon%d.png %dx%d\n", id, image.width(), image.height());
    return true;
}

// The message levels of the status window: information, warning, error, each
// 16 x 16 on magenta.
QImage MessageLevelIcons()
{
    QImage image(48, 16, QImage::Format_RGB32);
    image.fill(kMagenta);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Information: a blue disc with "i".
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x30, 0x60, 0xD0));
    p.drawEllipse(QRectF(1, 1, 14, 14));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(7, 7, 2, 5));
    p.drawRect(QRectF(7, 4, 2, 2));
    // Warning: a yellow triangle with "!".
    p.setPen(QColor(0x80, 0x60, 0x00));
    p.setBrush(QColor(0xF0, 0xC8, 0x20));
    const QPointF triangle[] = {{24, 1}, {31, 15}, {17, 15}};
    p.drawPolygon(triangle, 3);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawRect(QRectF(23, 5, 2, 6));
    p.drawRect(QRectF(23, 12, 2, 2));
    // Error: a red disc with a white cross.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xD0, 0x20, 0x20));
    p.drawEllipse(QRectF(33, 1, 14, 14));
    p.setPen(QPen(Qt::white, 2));
    p.drawLine(QPointF(37, 5), QPointF(43, 11));
    p.drawLine(QPointF(43, 5), QPointF(37, 11));
    return image;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    const int kCaptionW = 16, kCaptionH = 14;
    const int kToolW = 50, kToolH = 56;
    const int kBarW = 19, kArrowH = 16;
    struct Entry {
        int id;
        QImage image;
    };
    const Entry entries[] = {
        {142, Strip(kCaptionW, kCaptionH, 3, CloseGlyph)},
        {143, Strip(kCaptionW, kCaptionH, 3, MaximizeGlyph)},
        {144, Strip(kCaptionW, kCaptionH, 3, RestoreGlyph)},
        {145, Strip(kCaptionW, kCaptionH, 3, MinimizeGlyph)},
        {146, Strip(kCaptionW, kCaptionH, 3, CameraSetGlyph)},
        {148, Strip(kArrowH, kBarW, 2, ArrowGlyph(270))},
        {149, Strip(kArrowH, kBarW, 2, ArrowGlyph(90))},
        {150, Strip(kBarW, kArrowH, 2, ZoomGlyph(true))},
        {151, Strip(kBarW, kArrowH, 2, ZoomGlyph(false))},
        {170, Strip(kToolW, kToolH, 6, SignalGlyph(0))},
        {172, Strip(kToolW, kToolH, 6, SignalGlyph(2))},
        {174, Strip(kToolW, kToolH, 6, CameraPropsGlyph)},
        {175, Strip(kToolW, kToolH, 6, HelpGlyph)},
        {184, Strip(kToolW, kToolH, 6, BrowserGlyph)},
        {186, Strip(kToolW, kToolH, 6, StatsGlyph)},
        {196, Strip(kToolW, kToolH, 6, OptionsGlyph)},
        {200, Strip(kToolW, kToolH, 6, RecordGlyph)},
        {202, Strip(kToolW, kToolH, 6, SnapshotGlyph)},
        {227, Strip(kToolW, kToolH, 6, SignalGlyph(1))},
        {254, Skin()},
        {256, ScrollTrack()},
        {258, ScrollThumb()},
        {259, Strip(kBarW, kArrowH, 2, ArrowGlyph(0))},
        {260, Strip(kBarW, kArrowH, 2, ArrowGlyph(180))},
        {426, SliderThumb()},
        // The live layout.
        {192, HeaderStrip()},
        {243, Strip(40, 13, 2, ArrowGlyph(0))},
        {245, Strip(44, 43, 4, PadGlyph)},
        {246, Strip(40, 13, 2, ArrowGlyph(180))},
        {247, Strip(15, 37, 2, ArrowGlyph(270))},
        {248, Strip(15, 37, 2, ArrowGlyph(90))},
        {249, Strip(40, 44, 4, ZoomBarGlyph)},
        {266, FactorThumb()},
        {270, Strip(40, 12, 2, ZoomGlyph(false))},
        {271, Strip(40, 12, 2, ZoomGlyph(true))},
        {272, PresetMark()},
        {273, ZoomScale()},
        {288, Strip(18, 16, 3, FullScreenGlyph)},
        {326, FactorMark()},
        {425, FactorTrack()},
        // The status bar and the splash window.
        {162, LampWells()},
        {163, LampCells()},
        {171, Splash()},
        {255, StatusBackground()},
        // The clip list.
        {242, ClipStateIcons()},
        // The clip viewer.
        {193, ViewerBackground(16, QColor(0x20, 0x2A, 0x34))},
        {267, ViewerBackground(109, kBody)},
        {265, SeekTrack()},
        {269, Strip(30, 22, 4, TransportGlyph(-1, 1))},
        {423, Strip(34, 26, 4, TransportGlyph(-1, -1))},
        {422, Strip(36, 36, 6, TransportGlyph(1, 0))},
        {421, Strip(36, 36, 6, PauseGlyph)},
        {420, Strip(34, 26, 4, TransportGlyph(1, -1))},
        {268, Strip(30, 22, 4, TransportGlyph(1, 1))},
        {194, Strip(18, 16, 3, CloseGlyph)},
        {244, TrimMark(QColor(0x40, 0xC0, 0x40))},
        {238, TrimMark(QColor(0xE0, 0xC0, 0x30))},
        {239, TrimMark(QColor(0xE0, 0x40, 0x40))},
        // The clips pane.
        {191, ClipsHeaderStrip()},
        {197, Strip(kCaptionW, kCaptionH, 3, RestoreGlyph)},
        {240, Strip(16, 16, 3, StorageGlyph)},
        {1146, Strip(16, 16, 3, SortGlyph(false))},
        {147, Strip(16, 16, 3, SortGlyph(true))},
        // The PTZ page.
        {433, PresetToolbarImages()},
        // The status window's message list.
        {195, MessageLevelIcons()},
    };
    bool ok = true;
    for (const Entry& e : entries)
        ok = Save(dir, e.id, e.image) && ok;
    // The motion mask editor's cursors (cursor resources 138 and 171).
    ok = SaveNamed(dir, QStringLiteral("cursor138.png"), Cursor(BrushCursorShape)) && ok;
    ok = SaveNamed(dir, QStringLiteral("cursor171.png"), Cursor(RectangleCursorShape)) && ok;
    ok = SaveIcon(dir, 128, TrayIcon(QColor(0x30, 0xA0, 0x30))) && ok;
    ok = SaveIcon(dir, 238, TrayIcon(QColor(0xE0, 0x30, 0x30))) && ok;
    ok = SaveIcon(dir, 307, TrayIcon(QColor(0x30, 0x60, 0xE0))) && ok;
    return ok ? 0 : 1;
}
