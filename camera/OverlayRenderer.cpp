#include "camera/OverlayRenderer.h"

#include "app/ExpandMacros.h"
#include "platform/paths/Paths.h"

#include <QFile>
#include <QFontMetrics>

#include <sys/stat.h>

#include <algorithm>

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

// Reloads the picture when its file changed, and keys it by the item's key.
// A new picture object is made rather than the shared one changed, since
// copies of the item may draw on other threads.
void RefreshPicture(COverlayItem& item)
{
    const int64_t fileTime = PictureFileTime(item.m_text);
    if (fileTime >= 0 && fileTime != item.m_fileTime)
        item.LoadPicture();
    const OverlayPicture& current = *item.m_pImage;
    if (!item.ColourKeyOn() || (!current.keyed.isNull() && current.keyedFor == item.m_backColour))
        return;
    auto picture = std::make_shared<OverlayPicture>();
    picture->image = current.image;
    picture->keyed = KeyedPicture(current.image, item.m_backColour);
    picture->keyedFor = item.m_backColour;
    item.m_pImage = std::move(picture);
}

void DrawPicture(COverlayItem& item, QPainter& painter)
{
    RefreshPicture(item);
    const OverlayPicture& picture = *item.m_pImage;
    painter.save();
    if (item.m_opacity < 100)
        painter.setOpacity(std::max(item.m_opacity, 0) / 100.0);
    const QRect target(item.m_rcLeft, item.m_rcTop, item.m_rcRight - item.m_rcLeft,
        item.m_rcBottom - item.m_rcTop);
    painter.drawImage(target, item.ColourKeyOn() ? picture.keyed : picture.image);
    painter.restore();
}

Qt::Alignment TextAlignment(uint32_t alignment)
{
    switch (alignment & 0xFF) {
    case COverlayItem::kAlignLeft:
        return Qt::AlignLeft;
    case COverlayItem::kAlignRight:
        return Qt::AlignRight;
    default:
        return Qt::AlignHCenter;
    }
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
    const QFont font = OverlayFont(item, height);
    const QRect rect = ToQRect(
        OverlayTextRect(tracker, OverlayTextWidth(font, text), item.m_alignment, frameWidth));

    painter.save();
    if (item.m_opacity > 0) {
        const int alpha = (std::min(item.m_opacity, 100) * 255 + 50) / 100;
        painter.fillRect(rect, ColorFromColorref(item.m_backColour, alpha));
    }
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font);
    const int flags = Qt::TextSingleLine | Qt::TextDontClip | Qt::AlignTop
        | int(TextAlignment(item.m_alignment));
    if (item.m_outline != 0) {
        painter.setPen(Qt::black);
        for (const QPoint shift : {QPoint(0, 1), QPoint(0, -1), QPoint(1, 0), QPoint(-1, 0)})
            painter.drawText(rect.translated(shift), flags, text);
    }
    painter.setPen(ColorFromColorref(item.m_colour));
    painter.drawText(rect, flags, text);
    painter.restore();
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
