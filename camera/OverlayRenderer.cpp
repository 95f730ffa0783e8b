#include "camera/OverlayRenderer.h"

#include "app/ExpandMacros.h"
#include "platform/paths/Paths.h"

#include <QFile>
#include <QFontMetrics>
#include <QTextLayout>
#include <QTextOption>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr int kHandleSize = 5;

QRect ToQRect(const TrackerRect& r)
{
    return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top);
}

// The picture's modification time, or -1 when the file cannot be read.
int64_t PictureFileTime(const QString& windowsPath)
{
    struct stat st { };
    if (::stat(QFile::encodeName(zk::MapWindowsPath(windowsPath)).constData(), &st) != 0)
        return -1;
    return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The picture with every pixel of `key` (COLORREF) transparent.
QImage KeyedPicture(const QImage& image, uint32_t key)
{
    QImage keyed = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QRgb match = ColorFromColorref(key).rgb() & 0xFFFFFF;
    for (int y = 0; y < keyed.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(keyed.scanLine(y));
        for (int x = 0; x < keyed.width(); ++x) {
            if ((line[x] & 0xFFFFFF) == match)
                line[x] = 0;
        }
    }
    return keyed;
}

// A painter that only mirrors and moves (the camera thread's flip of the
// bottom-up frame) lets images be blitted in device space, which is far
// cheaper than drawing through a general transform.
struct DeviceBlit {
    bool direct = false;
    bool mirrorX = false;
    bool mirrorY = false;
};

DeviceBlit BlitOf(const QPainter& painter)
{
    const QTransform t = painter.deviceTransform();
    DeviceBlit blit;
    blit.direct = t.type() <= QTransform::TxScale && std::abs(t.m11()) == 1.0
        && std::abs(t.m22()) == 1.0 && t.dx() == std::floor(t.dx()) && t.dy() == std::floor(t.dy());
    blit.mirrorX = blit.direct && t.m11() < 0;
    blit.mirrorY = blit.direct && t.m22() < 0;
    return blit;
}

// Draws `image`, already mirrored as `blit` says, into the logical `target`.
void DrawMirrored(
    QPainter& painter, const DeviceBlit& blit, const QRect& target, const QImage& image)
{
    if (!blit.direct) {
        painter.drawImage(target, image);
        return;
    }
    const QRect device = painter.deviceTransform().mapRect(QRectF(target)).toRect();
    painter.save();
    painter.resetTransform();
    painter.setViewTransformEnabled(false);
    if (device.size() == image.size())
        painter.drawImage(device.topLeft(), image);
    else
        painter.drawImage(device, image);
    painter.restore();
}

QImage Mirrored(const QImage& image, const OverlayOrientation& o)
{
    return o.mirrorX || o.mirrorY ? image.mirrored(o.mirrorX, o.mirrorY) : image;
}

// Reloads the picture when its file changed, and prepares it for this
// painter and key. A new picture object is made rather than the shared one
// changed, since copies of the item may draw on other threads.
void RefreshPicture(COverlayItem& item, const DeviceBlit& blit, QSize size)
{
    const int64_t fileTime = PictureFileTime(item.m_text);
    if (fileTime >= 0 && fileTime != item.m_fileTime)
        item.LoadPicture();
    // Through a general transform the painter scales the picture itself.
    OverlayOrientation wanted {item.ColourKeyOn(), item.ColourKeyOn() ? item.m_backColour : 0,
        blit.mirrorX, blit.mirrorY, blit.direct ? size : QSize()};
    const OverlayPicture& current = *item.m_pImage;
    if (!current.ready.isNull() && current.readyFor == wanted)
        return;
    auto picture = std::make_shared<OverlayPicture>();
    picture->image = current.image;
    // Keyed before scaling, so the key's edges blend instead of leaving a
    // fringe of almost-key pixels.
    QImage ready = wanted.keyOn ? KeyedPicture(current.image, wanted.key) : current.image;
    if (wanted.size.isValid() && wanted.size != ready.size())
        ready = ready.scaled(wanted.size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    picture->ready = Mirrored(ready, wanted);
    picture->readyFor = wanted;
    item.m_pImage = std::move(picture);
}

void DrawPicture(COverlayItem& item, QPainter& painter)
{
    const QRect target(item.m_rcLeft, item.m_rcTop, item.m_rcRight - item.m_rcLeft,
        item.m_rcBottom - item.m_rcTop);
    if (target.isEmpty())
        return;
    const DeviceBlit blit = BlitOf(painter);
    RefreshPicture(item, blit, target.size());
    painter.save();
    if (item.m_opacity < 100)
        painter.setOpacity(std::max(item.m_opacity, 0) / 100.0);
    DrawMirrored(painter, blit, target, item.m_pImage->ready);
    painter.restore();
}

// Copies `source` into `target` as `o` mirrors it, reusing `target`'s
// buffer when it has the size: a fresh buffer for every new text would cost
// more in page faults than the copy.
void MirrorInto(const QImage& source, const OverlayOrientation& o, QImage& target)
{
    if (o.mirrorX) {
        target = source.mirrored(o.mirrorX, o.mirrorY);
        return;
    }
    if (target.size() != source.size() || target.format() != source.format())
        target = QImage(source.size(), source.format());
    const int height = source.height();
    const size_t rowBytes = size_t(source.bytesPerLine());
    for (int y = 0; y < height; ++y)
        std::memcpy(
            target.scanLine(o.mirrorY ? height - 1 - y : y), source.constScanLine(y), rowBytes);
}

// x / 255, rounded, for x up to 255 * 255 (16-bit lanes, so the compiler
// can vectorise the loops below).
inline uint16_t Div255(uint16_t x)
{
    x = uint16_t(x + 128);
    return uint16_t((x + (x >> 8)) >> 8);
}

// The loops of ComposeOutline: the coverage with a border of one empty pixel
// (`pitch` = width + 2), so that every pixel has four neighbours, and which
// of its rows hold any; then the rows. Inlined into a baseline and an AVX2
// build of the loop, chosen by the processor.
[[gnu::always_inline]] inline void ComposeRows(std::vector<uint8_t>& coverage,
    std::vector<uint8_t>& inked, std::vector<uint8_t>& alphaRow, const QImage& text, bool mirrorY,
    QImage& target)
{
    const int width = text.width();
    const int height = text.height();
    const size_t pitch = size_t(width) + 2;
    for (int y = 0; y < height; ++y) {
        const auto* in = reinterpret_cast<const uint32_t*>(text.constScanLine(y));
        uint8_t* out = coverage.data() + pitch * size_t(y + 1) + 1;
        uint8_t any = 0;
        for (int x = 0; x < width; ++x) {
            out[x] = uint8_t(in[x] >> 24);
            any |= out[x];
        }
        inked[size_t(y + 1)] = any;
    }
    for (int y = 0; y < height; ++y) {
        auto* __restrict out
            = reinterpret_cast<uint32_t*>(target.scanLine(mirrorY ? height - 1 - y : y));
        if (!inked[size_t(y)] && !inked[size_t(y + 1)] && !inked[size_t(y + 2)]) {
            std::memset(out, 0, size_t(width) * sizeof(uint32_t));
            continue;
        }
        const uint8_t* __restrict above = coverage.data() + pitch * size_t(y) + 1;
        const uint8_t* __restrict row = above + pitch;
        const uint8_t* __restrict below = row + pitch;
        uint8_t* __restrict alpha = alphaRow.data();
        for (int x = 0; x < width; ++x) {
            uint16_t clear = Div255(uint16_t((255 - above[x]) * (255 - below[x])));
            clear = Div255(uint16_t(clear * (255 - row[x - 1])));
            clear = Div255(uint16_t(clear * (255 - row[x + 1])));
            const uint16_t a = row[x];
            alpha[x] = uint8_t(a + Div255(uint16_t((255 - clear) * (255 - a))));
        }
        const auto* __restrict in = reinterpret_cast<const uint32_t*>(text.constScanLine(y));
        for (int x = 0; x < width; ++x)
            out[x] = uint32_t(alpha[x]) << 24 | (in[x] & 0xFFFFFFu);
    }
}

[[gnu::target("avx2")]] void ComposeRowsAvx2(std::vector<uint8_t>& coverage,
    std::vector<uint8_t>& inked, std::vector<uint8_t>& alphaRow, const QImage& text, bool mirrorY,
    QImage& target)
{
    ComposeRows(coverage, inked, alphaRow, text, mirrorY, target);
}

void ComposeRowsBaseline(std::vector<uint8_t>& coverage, std::vector<uint8_t>& inked,
    std::vector<uint8_t>& alphaRow, const QImage& text, bool mirrorY, QImage& target)
{
    ComposeRows(coverage, inked, alphaRow, text, mirrorY, target);
}

// Puts the text's black outline under the text, as drawing the text four
// times in opaque black, moved one pixel down, up, right and left, and then
// once in its colour would: `text` holds the text alone (premultiplied, its
// alpha the glyph coverage). The outline's coverage at a pixel is the union
// of its four neighbours' coverage, 1 - (1-u)(1-d)(1-l)(1-r); the text then
// goes over it, so the colour channels stay the text's (black adds none) and
// the alpha becomes a + A(1-a). Rows are written in the order `mirrorY` asks,
// into `target`, which is reused while it has the size.
void ComposeOutline(const QImage& text, bool mirrorY, QImage& target)
{
    thread_local std::vector<uint8_t> coverage;
    thread_local std::vector<uint8_t> inked;
    thread_local std::vector<uint8_t> alphaRow;
    const int width = text.width();
    const int height = text.height();
    if (target.size() != text.size() || target.format() != text.format())
        target = QImage(text.size(), text.format());
    const size_t pitch = size_t(width) + 2;
    coverage.assign(pitch * size_t(height + 2), 0);
    inked.assign(size_t(height + 2), 0);
    alphaRow.resize(size_t(width));
    if (__builtin_cpu_supports("avx2"))
        ComposeRowsAvx2(coverage, inked, alphaRow, text, mirrorY, target);
    else
        ComposeRowsBaseline(coverage, inked, alphaRow, text, mirrorY, target);
}

// Rasterises the text with its outline into an image covering the text
// rectangle of `size` and what glyphs and outline draw beyond it. The glyphs
// are drawn once; the outline is made from their coverage.
void RenderTextLayer(OverlayTextLayer& layer, const QFont& font, QSize size)
{
    const int margin = 2 + layer.height / 4;
    const int below = std::max(0, QFontMetrics(font).height() - size.height());
    layer.bounds
        = QRect(-margin, -margin, size.width() + 2 * margin, size.height() + below + 2 * margin);
    if (layer.scratch.size() != layer.bounds.size())
        layer.scratch = QImage(layer.bounds.size(), QImage::Format_ARGB32_Premultiplied);
    // Transparent: all bytes 0 (a plain memset; fill() with a colour is
    // several times slower).
    std::memset(layer.scratch.bits(), 0, size_t(layer.scratch.sizeInBytes()));

    QTextLayout textLayout(layer.text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    textLayout.setTextOption(option);
    textLayout.beginLayout();
    QTextLine line = textLayout.createLine();
    if (line.isValid())
        line.setLineWidth(std::max<qreal>(size.width(), 1));
    textLayout.endLayout();
    const qreal width = line.isValid() ? line.naturalTextWidth() : 0;
    qreal x = margin;
    switch (layer.alignment & 0xFF) {
    case COverlayItem::kAlignLeft:
        break;
    case COverlayItem::kAlignRight:
        x += size.width() - width;
        break;
    default:
        x += (size.width() - width) / 2;
        break;
    }
    {
        QPainter painter(&layer.scratch);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setPen(ColorFromColorref(layer.colour));
        textLayout.draw(&painter, QPointF(x, margin));
    }
    const OverlayOrientation& o = layer.orientation;
    if (layer.outline == 0) {
        MirrorInto(layer.scratch, o, layer.image);
        return;
    }
    ComposeOutline(layer.scratch, o.mirrorY && !o.mirrorX, layer.image);
    if (o.mirrorX)
        layer.image = layer.image.mirrored(o.mirrorX, o.mirrorY);
}

bool DrawText(const QString* textOverride, COverlayItem& item, QPainter& painter, int frameWidth)
{
    TrackerRect tracker {item.m_rcLeft, item.m_rcTop, item.m_rcRight, item.m_rcBottom};
    if (item.m_halfHeight)
        tracker.bottom = tracker.top + (tracker.bottom - tracker.top) / 2;
    const int height = tracker.bottom - tracker.top;
    if (height <= 0)
        return false;
    QString text = textOverride ? *textOverride : item.m_text;
    ExpandMacros(text);
    // One line: line breaks count as spaces, for measuring and drawing.
    text.replace(u'\n', u' ').replace(u'\r', u' ').replace(QChar::LineSeparator, u' ');
    const QFont font = OverlayFont(item, height);
    const int textWidth = OverlayTextWidth(font, text);
    const QRect rect = ToQRect(OverlayTextRect(tracker, textWidth, item.m_alignment, frameWidth));

    if (item.m_opacity > 0) {
        const int alpha = (std::min(item.m_opacity, 100) * 255 + 50) / 100;
        painter.fillRect(rect, ColorFromColorref(item.m_backColour, alpha));
    }
    const DeviceBlit blit = BlitOf(painter);
    OverlayTextLayer& layer = item.m_textLayer;
    const OverlayOrientation orientation {false, 0, blit.mirrorX, blit.mirrorY};
    if (layer.image.isNull() || layer.text != text || layer.face != font.family()
        || layer.height != height || layer.weight != item.m_weight || layer.colour != item.m_colour
        || layer.outline != item.m_outline || layer.alignment != item.m_alignment
        || layer.textWidth != textWidth || layer.rectSize != rect.size()
        || !(layer.orientation == orientation)) {
        layer.text = text;
        layer.face = font.family();
        layer.height = height;
        layer.weight = item.m_weight;
        layer.colour = item.m_colour;
        layer.outline = item.m_outline;
        layer.alignment = item.m_alignment;
        layer.textWidth = textWidth;
        layer.rectSize = rect.size();
        layer.orientation = orientation;
        RenderTextLayer(layer, font, rect.size());
    }
    DrawMirrored(painter, blit, layer.bounds.translated(rect.topLeft()), layer.image);
    return true;
}

// The tracker's frame and its eight handles, inside the rectangle.
void DrawTracker(const COverlayItem& item, QPainter& painter)
{
    const QRect r(item.m_rcLeft, item.m_rcTop, item.m_rcRight - item.m_rcLeft,
        item.m_rcBottom - item.m_rcTop);
    painter.save();
    painter.setPen(QPen(Qt::black, 1, Qt::DotLine));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(r.adjusted(0, 0, -1, -1));
    const int xs[]
        = {r.left(), r.left() + (r.width() - kHandleSize) / 2, r.right() - kHandleSize + 1};
    const int ys[]
        = {r.top(), r.top() + (r.height() - kHandleSize) / 2, r.bottom() - kHandleSize + 1};
    for (int ix = 0; ix < 3; ++ix) {
        for (int iy = 0; iy < 3; ++iy) {
            if (ix != 1 || iy != 1)
                painter.fillRect(QRect(xs[ix], ys[iy], kHandleSize, kHandleSize), Qt::black);
        }
    }
    painter.restore();
}

} // namespace

QColor ColorFromColorref(uint32_t colorref, int alpha)
{
    return QColor(
        int(colorref & 0xFF), int((colorref >> 8) & 0xFF), int((colorref >> 16) & 0xFF), alpha);
}

QFont OverlayFont(const COverlayItem& item, int pixelHeight)
{
    QFont font(item.FontFace());
    font.setPixelSize(std::max(pixelHeight, 1));
    // Font weights share the 1..1000 scale; 0 asks for the normal weight.
    font.setWeight(QFont::Weight(item.m_weight > 0 ? std::min(item.m_weight, 1000) : 400));
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

int OverlayTextWidth(const QFont& font, const QString& text)
{
    return QFontMetrics(font).horizontalAdvance(text);
}

TrackerRect OverlayTextRect(
    const TrackerRect& tracker, int textWidth, uint32_t alignment, int frameWidth)
{
    TrackerRect r = tracker;
    switch (alignment & 0xFF) {
    case COverlayItem::kAlignLeft:
        r.right = r.left + textWidth + 1;
        break;
    case COverlayItem::kAlignRight:
        r.left = r.right - textWidth - 1;
        break;
    default: {
        const int middle = (r.left + r.right) / 2;
        r.left = middle - textWidth / 2;
        r.right = middle + textWidth / 2;
        break;
    }
    }
    const int widen = frameWidth / 64;
    r.left -= widen;
    r.right += widen;
    r.top -= 1;
    r.bottom += 1;
    return r;
}

bool COverlayRenderer::Draw(
    const QString* textOverride, COverlayItem& item, QPainter& painter, const QRect& frame)
{
    item.ScaleToRect(frame);
    bool drawn = true;
    if (item.HasPicture())
        DrawPicture(item, painter);
    else
        drawn = DrawText(textOverride, item, painter, frame.width());
    if (item.m_selected)
        DrawTracker(item, painter);
    return drawn;
}
