#pragma once
// The pure rules of the camera sheet's Record page: the alternative frame
// rate's text and parsing, the ranges of its tenth-unit edits, which controls
// each recording mode enables, the clip time limit and the codec a stored or
// chosen name stands for.
//
// Threading: none; plain functions.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <utility>

namespace zk::recordpage {

// The recording modes, as the radio index ("movietype" + 1).
enum RecordMode : int {
    kOnlyManually = 0,
    kEvery = 1,
    kContinuously = 2,
    kOnMotion = 3,
};

// The smallest leading number taken as an interval in 100-ns units.
inline constexpr int64_t kMinTypedInterval = 333333;

// The entries of the alternative frame-rate list.
const QStringList& FrameRateEntries();

// "%d [%.2f fps]" below 10,000,000, else "%d [%.2f sec]" (interval x 10^-7).
QString FrameRateText(uint32_t interval);

// The typed frame rate, lower-cased: a leading integer from kMinTypedInterval
// to the largest 32-bit value is the interval; else a leading decimal number
// from 0.01 to 30 is frames per second, floor(10^7 / fps + 0.5); else
// `current` stays. Numbers are read in 64 bits, so a longer number never
// wraps into a small one.
uint32_t ParseFrameRate(const QString& text, uint32_t current);

// The tenth-unit edits and their ranges.
struct TenthsRange {
    int min;
    int max;
};
inline constexpr TenthsRange kPeriodRange {0, 999};
inline constexpr TenthsRange kSnapMinutesRange {1, 14400};
inline constexpr TenthsRange kSnapSecondsRange {1, 9999};
inline constexpr TenthsRange kDurationRange {1, 9999};
inline constexpr TenthsRange kSizeLimitRange {1, 9999};

// Ranges the integer edits' spins step in; OK clamps the first two.
inline constexpr TenthsRange kPreTriggerRange {0, 50};
inline constexpr TenthsRange kQualityRange {0, 100};
inline constexpr TenthsRange kHoursRange {0, 23};
inline constexpr TenthsRange kMinutesRange {0, 59};

// What the recording mode and its two checks enable.
struct RecordEnabling {
    bool periodic = false; // period and duration edits and spins
    bool cutMotion = false; // "Cut each time the motion sensor is triggered"
    bool preTrigger = false; // pre-trigger frames edit and spin
    bool frameRate = false; // the alternative frame-rate combo
    bool combine = false; // "Combine or cut each"
    bool limits = false; // hours, minutes and size-limit edits and spins

    bool operator==(const RecordEnabling&) const = default;
};
RecordEnabling EnablingFor(int mode, bool altRate, bool combine);

// "breaktime" in seconds from whole hours and minutes; a negative part counts
// as 0 (the stored value is unsigned).
uint32_t BreakTimeSeconds(int hours, int minutes);
// Whole hours and the remaining whole minutes of a stored "breaktime".
std::pair<int, int> SplitBreakTime(uint32_t seconds);

// A stored "vcodec": "MP42" in any case reads as "H264".
QString StoredCodec(const QString& codec);
// The codec OK stores: "MJPG" in any case becomes "H264" for a picture height
// that is not a multiple of 16.
QString CodecForHeight(const QString& codec, int height);

} // namespace zk::recordpage
