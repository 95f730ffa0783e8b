#pragma once
// The live routes of the web server: "/image/" (one JPEG), "/mjpg/" (Motion
// JPEG), "/video/" (the JPEG frame stream, or the program's own framed
// stream for version 2), "/h264/" (raw H.264; HLS names answer 503) and
// "/audio/" (live WAV), with the refills that produce the later parts of a
// stream when the connection can send again.
//
// Threading: everything runs on the connection's thread.

#include "remote/RequestRouting.h"

#include <QString>

#include <cstdint>

namespace zk::web {

class CWebConnection;

// The kinds of answer of a connection.
enum StreamTypes : int {
    kStreamNone = 0,
    kStreamJpeg = 1,
    kStreamJpegFrames = 2,
    kStreamOwn = 3,
    kStreamMjpeg = 4,
    kStreamPtz = 5,
    kStreamWav = 6,
    kStreamH264 = 7,
    kStreamSegment = 8,
    kStreamPlaylist = 9,
};

// Whether an answer of this kind is a stream of pictures or sound (live, or
// a clip played) that goes on until the client leaves, rather than a
// finite answer.
constexpr bool IsEndlessStream(int type)
{
    return type == kStreamJpegFrames || type == kStreamOwn || type == kStreamMjpeg || type == kStreamWav
        || type == kStreamH264;
}

// How long the first and the later JPEG of a stream may take.
inline constexpr uint32_t kImageWaitMs = 10000;
inline constexpr uint32_t kMjpegWaitMs = 5000;
inline constexpr uint32_t kFrameStreamWaitMs = 10000;
// A camera's picture (/image/) waits for the camera's next frame 2 s, or two
// frame intervals of a slower camera (at most kImageWaitMs, a group's wait):
// a camera with no picture answers 503 then.
inline constexpr uint32_t kImageQuickWaitMs = 2000;
uint32_t ImageWaitMs(uint32_t intervalHns);
// The later parts of a Motion JPEG stream wait longer: its readers keep
// their connection while the camera's is made again (up to about 15 s), and
// get its pictures when it is back.
inline constexpr uint32_t kMjpegReconnectWaitMs = 20000;
// A live JPEG socket reports room for the next part only once fewer bytes
// than this wait in it untransmitted (bytes in flight do not count, so a
// distant client is not slowed): a slow reader gets a recent frame, not a
// backlog.
inline constexpr int kLiveBacklogBytes = 16 * 1024;

// The text after a route's prefix up to the next "/" and the rest after it.
struct LiveName {
    QString name;
    QString rest;
};
LiveName SplitLiveName(const QString& path, qsizetype prefixLength);
// "/image/" names: a final ".jpg" (any case) goes, then everything from the
// last "/" on.
QString ImageName(const QString& path);
// "/h264/" segment names: the extension after the last "." of the segment
// part, lower-cased (empty when none).
QString SegmentExtension(const QString& segment);

// Registers the refills of every stream type (once).
void InstallStreamRefills();

// Answers a request for one of the live routes.
void ServeLiveRoute(CWebConnection& connection, Route route);

} // namespace zk::web
