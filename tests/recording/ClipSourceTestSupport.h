#pragma once
// Helpers for the clip playback source tests: ffmpeg run through fork and exec
// (the thread sanitizer cannot follow QProcess starts), media files made by
// ffmpeg, ffmpeg's own decode as the reference, and picture comparisons.

#include "tests/support/TestLoops.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace zk::test {

// Runs ffmpeg (quiet, overwriting, no input from the terminal); true when it
// exited with 0.
bool ForkFfmpeg(const QStringList& args);
// Starts ffmpeg without waiting; its pid, or -1.
int StartFfmpeg(const QStringList& args);

// Makes `path` from the testsrc2 source (with its frame counter) at the given
// size and rate: `frames` pictures, then `codecArgs` (codec, gop and muxer
// options).
bool MakeTestClip(
    const QString& path, int width, int height, int fps, int frames, const QStringList& codecArgs);

// ffmpeg's decode of a file as top-down BGRA pictures, every picture as it
// comes out (no frame rate conversion). `inputArgs` go before "-i" (a raw
// stream's format).
std::vector<std::vector<uint8_t>> ReferenceFrames(
    const QString& path, int width, int height, const QStringList& inputArgs = {});

// The index of the reference picture most like the bottom-up picture.
size_t BestMatch(const uint8_t* bottomUp, const std::vector<std::vector<uint8_t>>& references,
    int width, int height, double* psnr = nullptr);

} // namespace zk::test
