#pragma once
// The clip player's small rules: the clip length in thirtieths of a second,
// a zoom rectangle as fractions of the picture, and when a rate change swaps
// the sound between the speakers and the discarding path.

#include <QRect>
#include <QRectF>
#include <QSize>

#include <cstdint>

namespace zk::clip {

// Rates this close count as equal.
inline constexpr double kRateTolerance = 0.01;

// duration (100 ns) x 30 / 10^7, truncated; 0 for a negative duration.
int32_t FrameCount30(int64_t durationHns);

// `source` (picture pixels) as fractions of `video`: (left / W, top / H,
// right / W, bottom / H). The whole picture (0, 0, 1, 1) for an empty video.
QRectF NormalisedSource(const QRect& source, QSize video);

// True when the rate moves to or away from normal speed: the two differ by
// more than the tolerance and either is 1 within it.
bool NeedsRendererSwitch(double oldRate, double newRate);

// Whether a rate is normal speed (sound is heard only then).
bool IsNormalRate(double rate);

} // namespace zk::clip
