/*
 * Pure arithmetic behind the clip viewer: sizes, rectangles, mark positions and short texts, with
 * no state kept between calls. FitImage does the centring for window and printed page alike, and
 * ZoomSource and PanSource both end in KeepInside, so a source rectangle cannot leave the frame.
 * Products that could pass 32 bits are formed in int64_t.
 */
#include "ui/ClipViewerGeometry.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace zk::viewer {

QSize DisplaySize(QSize frame)
{
    int w = frame.width();
    int h = frame.height();
    // The tests run in order on values already changed: 640x240 becomes 640x480, 320x480 becomes
    // 640x480, and a square 240x240 becomes 320x240.
    if (w > 639 && h <= 288)
        h *= 2;
    if (h > 479 && w <= 320)
        w *= 2;
    if (w == h)
        w = h * 4 / 3;
    return {w, h};
}

QRect FitArea(QSize client)
{
    return QRect(5, 41, client.width() - 10, client.height() - 41 - 109);
}

QRect FitImage(const QRect& area, QSize display)
{
    // A small window makes FitArea's size negative; the empty result also tells ZoomSource that no
    // picture is shown.
    if (area.width() <= 0 || area.height() <= 0 || display.isEmpty())
        return QRect(area.topLeft(), QSize(0, 0));
    // Compare area.w / area.h with display.w / display.h without rounding.
    const int64_t lhs = int64_t(area.width()) * display.height();
    const int64_t rhs = int64_t(area.height()) * display.width();
    int w = area.width();
    int h = area.height();
    // The area is the wider shape, so its height limits: 640x480 in 800x400 gives 533x400, moved
    // 133 to the right.
    if (lhs > rhs)
        w = int(int64_t(area.height()) * display.width() / display.height());
    else
        h = int(int64_t(area.width()) * display.height() / display.width());
    return QRect(area.left() + (area.width() - w) / 2, area.top() + (area.height() - h) / 2, w, h);
}

int WheelSteps(int delta)
{
    const int steps = delta / 120;
    if (steps == 0 && delta != 0)
        return delta > 0 ? 1 : -1;
    return steps;
}

double ZoomAfterSteps(double zoom, int steps)
{
    // Positive steps widen the view: from 0.81 one step gives 0.9, the next about 1.0, where the
    // snap removes the rounding error.
    zoom *= std::pow(0.9, -steps);
    if (zoom >= kWholeFrameZoom)
        return 1.0;
    return std::max(zoom, kMinZoom);
}

namespace {

// Moves `start` so that [start, start + size) lies in [0, limit).
int Inside(int start, int size, int limit)
{
    return std::clamp(start, 0, std::max(0, limit - size));
}

QRect KeepInside(QSize frame, QRect r)
{
    // The size is cut before the move, because Inside can only keep a rectangle within the frame
    // if it fits there.
    r.setWidth(std::min(r.width(), frame.width()));
    r.setHeight(std::min(r.height(), frame.height()));
    r.moveLeft(Inside(r.left(), r.width(), frame.width()));
    r.moveTop(Inside(r.top(), r.height(), frame.height()));
    return r;
}

} // namespace

QRect ZoomSource(QSize frame, const QRect& source, const QRect& image, QPoint cursor, double zoom)
{
    const int w = std::max(1, int(std::floor(zoom * frame.width())));
    const int h = std::max(1, int(std::floor(zoom * frame.height())));
    if (image.isEmpty() || source.isEmpty())
        return KeepInside(frame, QRect(0, 0, w, h));
    // The cursor's relative place in the image, and the frame point there.
    const double rx = double(cursor.x() - image.left()) / image.width();
    const double ry = double(cursor.y() - image.top()) / image.height();
    const double fx = source.left() + rx * source.width();
    const double fy = source.top() + ry * source.height();
    // Puts the point back at the same share of the new width: with rx 0.25, fx 160 and w 320, left
    // is 80.
    const QRect r(int(std::lround(fx - rx * w)), int(std::lround(fy - ry * h)), w, h);
    return KeepInside(frame, r);
}

QRect PanSource(QSize frame, const QRect& source, QPoint by)
{
    return KeepInside(frame, source.translated(by));
}

int MarkX(int sliderLeft, int sliderWidth, uint32_t mark, int frames)
{
    if (frames <= 0)
        return sliderLeft + 2;
    const int64_t frame = mark & kMarkFrameMask;
    return sliderLeft + int(int64_t(sliderWidth - 15) * frame / frames) + 2;
}

uint32_t DragMark(uint32_t mark, int frames, int pressPos, int width, int x, int x0)
{
    if (frames <= 0 || width <= 0)
        return mark;
    const int64_t f = frames;
    const int64_t w = width;
    // Turns the press position into pixels, adds the drag and rounds back: of 1000 frames on 500
    // pixels, 200 lies at 100, and 10 pixels more give 220.
    int64_t frame = (f * (int64_t(pressPos) * w / f + x - x0) + w / 2) / w;
    frame = std::clamp<int64_t>(frame, 0, f);
    return (mark & kMarkKindMask) | uint32_t(frame);
}

QString SnapshotProposal(const QString& clipPath, const std::function<bool(const QString&)>& exists)
{
    const QFileInfo info(clipPath);
    const QString folder = info.path();
    // The path without its extension (the last dot of the file name).
    const QString name = info.fileName();
    // A dot in first place belongs to the name and starts no extension.
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString stem = folder + u'/' + (dot > 0 ? name.left(dot) : name);
    for (int n = 1;; ++n) {
        const QString candidate = QStringLiteral("%1_%2.jpg").arg(stem).arg(n);
        if (!exists(candidate))
            return candidate;
    }
}

QString DurationText(int64_t seconds)
{
    if (seconds == 0)
        return QStringLiteral("Snapshot");
    const auto two = [](int64_t v) { return QStringLiteral("%1").arg(v, 2, 10, QChar(u'0')); };
    const int64_t s = seconds % 60;
    const int64_t m = seconds / 60 % 60;
    const int64_t h = seconds / 3600 % 24;
    const int64_t d = seconds / 86400;
    if (seconds < 60)
        return two(s) + QStringLiteral("sec");
    if (seconds < 3600)
        return two(m) + u'm' + two(s) + QStringLiteral("sec");
    if (seconds < 86400)
        return two(h) + u'h' + two(m) + u'm' + two(s) + QStringLiteral("sec");
    return QString::number(d) + u'd' + two(h) + u'h' + two(m) + u'm' + two(s) + u's';
}

int64_t DurationSeconds(int64_t lengthHns)
{
    // Half a second is added before the division, so 1.5 seconds gives 2. The minimum of 1 keeps
    // movies off 0, which DurationText shows as Snapshot.
    return std::max<int64_t>(1, (lengthHns + 5000000) / 10000000);
}

QRect PrintRect(const QRect& page, QSize frame, int dpiX, int dpiY)
{
    if (frame.isEmpty() || dpiX <= 0 || dpiY <= 0)
        return page;
    // The frame's size in page dots when its pixels are square on paper.
    const QSize shown(
        int(int64_t(frame.width()) * dpiX / 100), int(int64_t(frame.height()) * dpiY / 100));
    // Only the ratio of shown counts: 640x480 at 600 by 300 dots per inch is fitted as 3840x1440.
    return FitImage(page, shown);
}

} // namespace zk::viewer
