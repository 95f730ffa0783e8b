/*
 * Stateless arithmetic, in which NeedsRendererSwitch builds on IsNormalRate so that both judge
 * normal speed by one tolerance.
 */
#include "recording/ClipPlayerRules.h"

#include <cmath>

namespace zk::clip {

int32_t FrameCount30(int64_t durationHns)
{
    if (durationHns <= 0)
        return 0;
    // Multiplying before dividing keeps part seconds: 15000000 gives 45, while 333333 gives
    // 9999990 / 10000000, which truncates to 0.
    return int32_t(durationHns * 30 / 10000000);
}

QRectF NormalisedSource(const QRect& source, QSize video)
{
    if (video.isEmpty())
        return {0.0, 0.0, 1.0, 1.0};
    const double w = video.width();
    const double h = video.height();
    // QRect's right() and bottom() are inclusive: the exclusive edges are
    // left + width and top + height.
    const double left = source.left() / w;
    const double top = source.top() / h;
    const double right = (source.left() + source.width()) / w;
    const double bottom = (source.top() + source.height()) / h;
    return {QPointF(left, top), QPointF(right, bottom)};
}

bool IsNormalRate(double rate)
{
    return std::abs(rate - 1.0) <= kRateTolerance;
}

bool NeedsRendererSwitch(double oldRate, double newRate)
{
    // From 2.0 to 4.0 gives false, as neither end is normal speed; 1.0 to 2.0 gives true.
    return std::abs(newRate - oldRate) > kRateTolerance
        && (IsNormalRate(oldRate) || IsNormalRate(newRate));
}

} // namespace zk::clip
