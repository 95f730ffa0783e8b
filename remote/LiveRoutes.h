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

// How long the first and the later JPEG of a stream may take.
inline constexpr uint32_t kImageWaitMs = 10000;
inline constexpr uint32_t kMjpegWaitMs = 5000;
inline constexpr uint32_t kFrameStreamWaitMs = 10000;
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
