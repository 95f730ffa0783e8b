#pragma once
// Where a camera window puts its picture, and the digital zoom and pan of the
// picture, as pure functions of rectangles. Rectangles are QRects used as
// Windows rectangles: right() + 1 and bottom() + 1 are the exclusive edges.

#include <QPoint>
#include <QRect>
#include <QSize>

#include <cstdint>

namespace zk::camview {

// Height of the name strip above the video when names are shown.
inline constexpr int kNameStripHeight = 15;
// A zoom factor at or above this counts as the whole image.
inline constexpr double kZoomWhole = 0.98;
inline constexpr double kZoomMin = 0.1;
inline constexpr double kZoomStep = 0.9;
inline constexpr int kWheelDelta = 120;

// The video rectangle inside `client`: the area less 2 pixels on the left,
// right and bottom and 15 (names shown) or 2 pixels at the top, filled by a
// picture of the aspect `aspect`, centred across the spare width or height.
// An aspect with a zero side (the camera has not started) takes the whole
// area.
QRect CalcVideoRect(const QRect& client, QSize aspect, bool namesShown);

// Wheel steps of a wheel delta: delta / 120, and one step in the delta's
// direction for a magnitude below 120.
int WheelSteps(int delta);

struct ZoomView {
    QRect source; // the part of the image shown, in image pixels
    double factor = 1.0; // the source's width as a fraction of the image's
};

// Moves `source` back inside the image (it keeps its size where it can), then
// limits its right and bottom to the image.
QRect ClampSource(QRect source, QSize image);

// Zooms by wheel steps around the client point `point` of the video rectangle
// `video` ((0, 0): the video's centre): each step away from the user (positive)
// divides the factor by 0.9, each step towards the user multiplies it by 0.9;
// 0.98 or more becomes 1.0, below 0.1 becomes 0.1. The image point under the
// cursor stays under it.
ZoomView ZoomAt(const ZoomView& view, QSize image, const QRect& video, int steps, QPoint point);

// Moves the source by `delta` image pixels (one screen pixel per image pixel)
// and keeps it inside the image.
QRect PanSource(const QRect& source, QSize image, QPoint delta);

} // namespace zk::camview
