/*
 * Pure arithmetic that answers empty ranges and unusable header values with a fallback instead of
 * an error.
 */
#include "recording/ClipSourceRules.h"

#include <algorithm>
#include <cmath>

namespace zk::clip {

int64_t FractionPosition(int64_t firstRecord, int64_t fileEnd, double fraction)
{
    // The negated comparison also catches NaN, which a test for fraction <= 0.0 would let through.
    if (fileEnd <= firstRecord || !(fraction > 0.0))
        return firstRecord;
    if (fraction >= 1.0)
        return fileEnd;
    const double span = double(fileEnd - firstRecord);
    const int64_t offset = int64_t(span * fraction);
    // A span above 2^53 is rounded as a double and could carry the sum past the end.
    return std::min(fileEnd, firstRecord + offset);
}

double PositionFraction(int64_t position, int64_t firstRecord, int64_t fileEnd)
{
    if (fileEnd <= firstRecord)
        return 0.0;
    // Not clamped: a position outside the range gives a value below 0 or above 1.
    return double(position - firstRecord) / double(fileEnd - firstRecord);
}

std::optional<size_t> FrameForTime(std::span<const FrameSpan> frames, int64_t t)
{
    if (frames.empty())
        return std::nullopt;
    if (t < frames.front().pts)
        return 0;
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
        // The next pts ends the interval, not the duration: with frames at 0 and 40, time 25 gives
        // the first even if it lasts 10.
        if (t >= frames[i].pts && t < frames[i + 1].pts)
            return i;
    }
    const FrameSpan& last = frames.back();
    // A last frame without a duration counts as 1 long, so its own pts still finds it.
    if (t >= last.pts && t < last.pts + std::max<int64_t>(1, last.duration))
        return frames.size() - 1;
    return std::nullopt;
}

Rect DisplayRect(int32_t width, int32_t height, Ratio sampleAspect)
{
    Rect frame {0, 0, width, height};
    if (!sampleAspect.Valid())
        return frame;
    const double ratio = double(sampleAspect.num) / double(sampleAspect.den);
    if (ratio < 1.0 / 16.0 || ratio > 16.0)
        return frame;
    // A width of 720 at 16:11 gives 1047.27, rounded to 1047.
    frame.right = int32_t(std::lround(double(width) * ratio));
    return frame;
}

double ChooseFrameRate(Ratio averageRate, Ratio baseRate)
{
    if (averageRate.Valid())
        return double(averageRate.num) / double(averageRate.den);
    if (baseRate.Valid())
        return double(baseRate.num) / double(baseRate.den);
    return kDefaultFramesPerSecond;
}

int64_t DeclaredDurationHns(int64_t microseconds)
{
    int64_t hns = 0;
    if (microseconds <= 0 || __builtin_mul_overflow(microseconds, int64_t(10), &hns))
        return 0;
    return hns;
}

double ZkdFramesPerSecond(uint32_t frameIntervalUs)
{
    if (frameIntervalUs == 0)
        return kDefaultFramesPerSecond;
    return 1000000.0 / double(frameIntervalUs);
}

size_t GrownFrameBufferBytes(size_t currentBytes, size_t recordBytes)
{
    if (recordBytes <= currentBytes)
        return currentBytes;
    constexpr size_t kStep = 16384;
    // An exact multiple also moves up a step: 212992 is 13 steps and gives 14, or 229376.
    return (recordBytes / kStep + 1) * kStep;
}

} // namespace zk::clip
