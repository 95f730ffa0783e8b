#pragma once
// Media helpers for the codec tests: ffmpeg/ffprobe as the reference, a small
// demuxer over libavformat for files ffmpeg made, and comparisons.

#include "tests/support/TestLoops.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace zk::test {

// Runs ffmpeg (quiet, overwriting) or ffprobe; fails the test on an error.
bool RunFfmpeg(const QStringList& args);
QByteArray RunFfprobe(const QStringList& args);

std::vector<uint8_t> ReadBytes(const QString& path);
void WriteBytes(const QString& path, const std::vector<uint8_t>& bytes);

// A small baseline JPEG (8 x 8 pixels of data) whose frame header claims
// width x height.
std::vector<uint8_t> JpegClaiming(int width, int height);

struct DemuxedStream {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> extradata;
    int width = 0;
    int height = 0;
    int sampleRate = 0;
    int channels = 0;
    int blockAlign = 0;
};
// The packets of the file's first video or audio stream.
enum class MediaKind { Video, Audio };
DemuxedStream Demux(const QString& path, MediaKind kind);

// Splits an H.264 Annex B stream into NAL units, each with its start code.
std::vector<std::vector<uint8_t>> SplitAnnexB(const std::vector<uint8_t>& stream);

std::vector<int16_t> Tone(
    int sampleRate, int channels, double hz, double seconds, double amplitude);
std::vector<int16_t> AsSamples(const std::vector<uint8_t>& bytes);

} // namespace zk::test
