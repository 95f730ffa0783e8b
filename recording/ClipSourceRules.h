#pragma once
// The arithmetic of the clip playback source, kept apart so it can be checked
// by tables: where a fraction of a zkd clip lies, which frame shows at a time,
// the display size from the sample aspect ratio, the frame rate a clip
// reports, and how far the zkd frame buffer grows.
//
// Threading: plain functions; no state.

#include <cstdint>
#include <optional>
#include <span>

namespace zk::clip {

// A rectangle as the program's frame formats give it: left, top, right, bottom.
struct Rect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;

    int32_t Width() const { return right - left; }
    int32_t Height() const { return bottom - top; }
    bool operator==(const Rect&) const = default;
};

struct Ratio {
    int num = 0;
    int den = 0;

    bool Valid() const { return num > 0 && den > 0; }
};

inline constexpr double kDefaultFramesPerSecond = 30.0;
// A frame of a clip has 1..8,192 pixels on each side.
inline constexpr int32_t kMaxClipDimension = 8192;

// The byte position of `fraction` of [firstRecord, fileEnd]: a fraction below
// 0 (or not a number) gives firstRecord, one above 1 gives fileEnd.
int64_t FractionPosition(int64_t firstRecord, int64_t fileEnd, double fraction);

// (position - firstRecord) / (fileEnd - firstRecord); 0 for an empty range.
double PositionFraction(int64_t position, int64_t firstRecord, int64_t fileEnd);

// One frame's display interval in stream time: [pts, pts + duration). The
// interval ends at the next frame's pts when one follows.
struct FrameSpan {
    int64_t pts = 0;
    int64_t duration = 0;
};

// The frame whose display interval holds `t`, of frames in display order: a
// time before the first frame gives the first; a time at or after the end of
// the last frame gives none.
std::optional<size_t> FrameForTime(std::span<const FrameSpan> frames, int64_t t);

// The display rectangle: the frame's width scaled by the sample aspect ratio
// (rounded), the frame's height. A missing ratio, or one beyond 1:16..16:1
// (damaged headers), leaves the frame rectangle.
Rect DisplayRect(int32_t width, int32_t height, Ratio sampleAspect);

// Frames per second: the container's average rate, else the stream's base rate
// (ASF gives no average), else 30.
double ChooseFrameRate(Ratio averageRate, Ratio baseRate);

// A container's declared duration in microseconds as 100 ns units. The
// header's number is whatever the file claims: none, one not above 0, and one
// too long to count in 100 ns units are all unknown (0).
int64_t DeclaredDurationHns(int64_t microseconds);

// zkd: 1,000,000 / the header's frame interval in microseconds; 30 for 0.
double ZkdFramesPerSecond(uint32_t frameIntervalUs);

// The zkd frame buffer: 200,000 bytes at open; a larger record grows it to the
// next multiple of 16,384 above the record.
inline constexpr size_t kInitialFrameBufferBytes = 200000;
size_t GrownFrameBufferBytes(size_t currentBytes, size_t recordBytes);

// Whether both sides lie in 1..8,192.
constexpr bool IsClipFrameSize(int64_t width, int64_t height)
{
    return width >= 1 && width <= kMaxClipDimension && height >= 1 && height <= kMaxClipDimension;
}

} // namespace zk::clip
