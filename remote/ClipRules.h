#pragma once
// The pure rules of the clip routes and the clip list tokens: the start
// frame of "/file/", the frame due while a clip plays, the audio due, a
// clip's camera name, day counting, the option text of the clip list, and
// the URLs the tokens give. No files, no sockets, no registry.

#include "platform/clock/FileTime.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <ctime>
#include <optional>

namespace zk::web {

// Where "/file/" starts: the frame and whether the answer becomes one JPEG.
struct ClipStart {
    int64_t frame = 0;
    bool oneJpeg = false; // "time" was given
};
// "pos" (clamped to 0..10000) gives MulDiv(pos, count - 1, 10000); else
// "time" in ms gives floor(time x fps / 1000) modulo the count (never
// negative, 64-bit); else frame 0. `frameCount` of 0 counts as 1.
ClipStart ClipStartFrame(std::optional<int32_t> pos, std::optional<int32_t> timeMs,
    double framesPerSecond, int64_t frameCount);

// The fastest a clip plays, forwards or backwards, in percent (100 times
// its own speed); a "speed" beyond is taken as this.
inline constexpr int32_t kMaxClipSpeedPercent = 10000;
// The shortest wait of a playing clip's stream thread between two turns
// (ClipShortestTurnMs makes it longer for a clip played faster than it may
// make pictures).
inline constexpr uint32_t kMinClipTurnMs = 16;
// The most pictures a second a playing clip's stream makes, whatever its
// speed: as many as the clip has at its own speed, at most this many. A
// fast clip costs what a viewer at the clip's own speed costs.
inline constexpr double kMaxClipPicturesPerSecond = 30.0;
// The shortest turn of a clip's stream thread playing at `rate` frames a
// second (ClipPlayRate) a clip of `framesPerSecond`: kMinClipTurnMs, or one
// picture's share of a second when the rate is beyond the pictures a
// second the clip may make.
uint32_t ClipShortestTurnMs(double rate, double framesPerSecond);
// The query's "speed" (100 without one), clamped to the fastest speeds.
int32_t ClipSpeed(std::optional<int32_t> query);
// How long the stream thread sleeps before its next turn when the next
// frame falls due at `nextMs` and it is `nowMs` now: until 10 ms before the
// frame, at least `shortestMs` and at most a minute.
uint32_t ClipTurnWaitMs(uint64_t nextMs, uint64_t nowMs, uint32_t shortestMs = kMinClipTurnMs);

// Frames per second a clip plays at for `speed` percent: |speed| x fps /
// 100, with a rate below 0.1 taken as 24.
double ClipPlayRate(int32_t speed, double framesPerSecond);

// One step of the frame clock of a playing clip.
struct DueFrame {
    int64_t frame = 0;
    bool restarted = false; // the clock restarts now from `frame`
};
// The frame due `elapsedMs` after the clock started at `referenceFrame`:
// forward adds, backward subtracts floor(rate x elapsed / 1000). Past either
// end the clip wraps round (forward from frame 0, backward from the last
// frame, however far past the end the steps went) and the clock restarts.
DueFrame ClipDueFrame(
    int64_t referenceFrame, double rate, uint64_t elapsedMs, bool forward, int64_t frameCount);
// Milliseconds after the clock's start at which step `steps` + 1 falls due.
uint64_t ClipNextDueMs(int64_t steps, double rate);

// The position sent with each packet of the framed stream: frame x 10000 /
// max(1, count - 1), clamped to 0..10000.
uint16_t ClipPositionValue(int64_t frame, int64_t frameCount);

// Audio bytes due at `positionMs` of the player: floor(position x block
// align x samples per second / 1000).
int64_t ClipAudioBytesDue(int64_t positionMs, int blockAlign, int samplesPerSecond);
// The audio block a played zkd clip hands on at once: a fifth of a second
// (average bytes per second / 5), in whole sample frames, at least one.
uint32_t ClipAudioBlockBytes(uint32_t averageBytesPerSecond, uint16_t blockAlign);

// Whether a clip plays through the zkd player (else frame by frame from the
// reader): zkd clips at a speed from 1 to 200.
bool ClipPlaysThroughPlayer(bool zkd, int32_t speed);
// Whether a played clip's framed stream carries its audio: speed exactly
// 100, a zkd clip with audio, "aduio" asked for and the remote-audio right.
bool ClipAudioWanted(int32_t speed, bool zkdWithAudio, bool asked, bool remoteAudio);

// A clip's camera: the file name without its folder and its last 4
// characters, cut at the first ".".
QString ClipCameraName(QStringView relativePath);
// The same as a view into `relativePath`.
QStringView ClipCameraNameView(QStringView relativePath);
// Whether ";" + camera + ";" occurs in the exclusion list.
bool CameraExcluded(const QString& exclusionList, QStringView camera);

// Counts distinct days along the clip list: starts at -1 and grows whenever
// a clip's local day of the year differs from the previous clip's.
class DayCounter {
public:
    int Next(zk::FILETIME fileTime);
    // The same with the clip's local day of the year given.
    int NextDay(int dayOfYear);

private:
    int m_index = -1;
    int m_lastDay = -1;
};
// The local day of the year (0..365) of a clip time (localtime_r).
int LocalDayOfYear(zk::FILETIME fileTime);

// "%m/%d/%y %H:%M" of the clip time, local.
QString ClipTimeText(zk::FILETIME fileTime);

// Local times of many clip times, as localtime_r gives them, for a list: the
// zone's offset from UTC is looked up once per UTC hour that the times fall
// in, and where it is the same at both ends of the hour (zones change their
// offset at most once an hour) the fields are worked out from it. An hour
// whose offset changes, or whose fields the offset does not give (a zone
// with leap seconds), is read through localtime_r for each time.
class LocalTimes {
public:
    std::tm At(zk::FILETIME fileTime);

private:
    int64_t m_hour = INT64_MIN;
    bool m_uniform = false;
    std::tm m_start {};
    // The date fields of the last local day worked out (days since 1970).
    int64_t m_day = INT64_MIN;
    std::tm m_dayFields {};
};

// "%m/%d/%y %H:%M" of a local time, written to `out` (14 characters).
void ClipTimeText(const std::tm& local, char16_t (&out)[14]);
// "%-8.8s %-16.16s %-3.3s" with camera, time text and the path's last 3
// characters (characters, never bytes), HTML-escaped, then every space
// turned into "&nbsp;".
QString ClipOptionText(const QString& camera, const QString& timeText, QStringView relativePath);
// ClipOptionText appended to `out` in UTF-8.
void AppendClipOptionText(
    QByteArray& out, QStringView camera, QStringView timeText, QStringView relativePath);

// The relative path percent-encoded so that the server's two decodings give
// it back: "/" and unreserved characters stay, "%" is encoded twice, every
// other byte of its UTF-8 once.
QByteArray ClipUrlPath(QStringView relativePath);
// The same appended to `out`.
void AppendClipUrlPath(QByteArray& out, QStringView relativePath);
// "http://<host><port suffix>/clips/<path>"
QByteArray ClipUrl(const QString& host, const QString& portSuffix, QStringView relativePath);
// "/thumbs/<path>"
QByteArray ThumbUrl(QStringView relativePath);

// A path part from a URL fit to name a file: no "..", no NUL or other
// control character.
bool UrlPathAcceptable(QStringView path);
// Whether the file is a page (".htm" or ".html", any case): never a clip.
bool IsPageName(QStringView path);

} // namespace zk::web
