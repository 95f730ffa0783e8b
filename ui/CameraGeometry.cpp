/*
 * Works out where the picture goes in client pixels and which part of the image it shows in image
 * pixels. ZoomAt needs both: it takes the video rectangle and the present source and returns the
 * next ZoomView. ZoomAt and PanSource only propose a source and leave it to ClampSource to bring
 * it back to the image. Nothing is kept between calls, so the caller passes the last view in
 * again.
 */
#include "ui/CameraGeometry.h"

#include "platform/clock/Clock.h"

#include <cmath>
#include <cstdlib>

namespace zk::camview {

QRect CalcVideoRect(const QRect& client, QSize aspect, bool namesShown)
{
    const int left = client.left() + 2;
    const int top = client.top() + (namesShown ? kNameStripHeight : 2);
    const int w = std::max(0, client.width() - 4);
    const int h = std::max(0, client.bottom() + 1 - 2 - top);
    const double aw = aspect.width();
    const double ah = aspect.height();
    if (aw <= 0 || ah <= 0)
        return QRect(left, top, w, h);
    const double W = w;
    const double H = h;
    // A 400 x 400 area with a 640 x 480 aspect gives 533 > 400: the picture is 400 x 300, moved
    // down by 50.
    if (H * aw / ah > W) {
        // Limited by the width: bands above and below.
        const int pictureHeight = int(W * ah / aw);
        const int offset = int((H - pictureHeight) * 0.5);
        return QRect(left, top + offset, w, pictureHeight);
    }
    const int pictureWidth = int(H * aw / ah);
    const int offset = int((W - pictureWidth) * 0.5);
    return QRect(left + offset, top, pictureWidth, h);
}

int WheelSteps(int delta)
{
    // The division alone would lose small deltas: 30 counts as one step, while 300 gives 2.
    if (delta != 0 && std::abs(delta) < kWheelDelta)
        return delta > 0 ? 1 : -1;
    return delta / kWheelDelta;
}

QRect ClampSource(QRect source, QSize image)
{
    if (source.left() < 0)
        source.moveLeft(0);
    else if (source.right() + 1 > image.width())
        source.moveLeft(source.left() - (source.right() + 1 - image.width()));
    if (source.top() < 0)
        source.moveTop(0);
    else if (source.bottom() + 1 > image.height())
        source.moveTop(source.top() - (source.bottom() + 1 - image.height()));
    if (source.right() + 1 > image.width())
        source.setRight(image.width() - 1);
    if (source.bottom() + 1 > image.height())
        source.setBottom(image.height() - 1);
    return source;
}

ZoomView ZoomAt(const ZoomView& view, QSize image, const QRect& video, int steps, QPoint point)
{
    if (point == QPoint(0, 0))
        point = QPoint(video.left() + video.width() / 2, video.top() + video.height() / 2);
    // At least 1, because both sides are divisors below.
    const int vw = std::max(1, video.width());
    const int vh = std::max(1, video.height());
    // The cursor's distance from the source's corner in image pixels: 100 pixels into a video 500
    // wide that shows 1000 image pixels is 200.
    const int dx = MulDiv(point.x() - video.left(), view.source.width(), vw);
    const int dy = MulDiv(point.y() - video.top(), view.source.height(), vh);

    double zoom = view.factor;
    const double factor = std::pow(kZoomStep, std::abs(steps));
    // The factor is the share of the image shown, so positive steps show more and negative steps
    // magnify.
    if (steps > 0)
        zoom /= factor;
    else if (steps < 0)
        zoom *= factor;
    if (zoom >= kZoomWhole)
        zoom = 1.0;
    else if (zoom < kZoomMin)
        zoom = kZoomMin;

    const int width = int(std::floor(image.width() * zoom));
    const int height = int(std::floor(image.height() * zoom));
    // Sets the corner so that the same image point stays under the cursor. With the numbers above,
    // a source at 0 and one step of -1, the width becomes 900 and left is 0 + 200 - 180 = 20.
    const int left = view.source.left() + dx
        - int(std::floor(double(width) * (point.x() - video.left()) / vw + 0.5));
    const int top = view.source.top() + dy
        - int(std::floor(double(height) * (point.y() - video.top()) / vh + 0.5));
    return {ClampSource(QRect(left, top, width, height), image), zoom};
}

QRect PanSource(const QRect& source, QSize image, QPoint delta)
{
    return ClampSource(source.translated(delta), image);
}

} // namespace zk::camview
