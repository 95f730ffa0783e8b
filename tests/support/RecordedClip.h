#pragma once
// Checks a recorded zkd clip as an outside reader would: every record read
// by the program's own clip reader without resynchronising, the H.264
// payloads joined into a stream that ffprobe and ffmpeg take, and the
// picture numbers the test cameras stamp into their pictures (16 blocks of
// 32 x 32 pixels along the top, lowest bit first, white for 1) read back.

#include "recording/ZkdFormat.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zk::test {

struct RecordedClip {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> videoTimes;
    QByteArray h264; // the video payloads, joined
};

// A clip file read whole and checked by the program's own validator: `clip`
// is empty (after a test failure) when the file cannot be read or is refused.
struct ClipFile {
    QByteArray bytes;
    std::optional<zk::zkd::ZkdClipInfo> clip;

    std::span<const uint8_t> Data() const
    {
        return {reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())};
    }
};
ClipFile ReadClipFile(const QString& path);

// Reads every record of a clip (test failures for a clip the reader refuses
// or a record that needs resynchronising).
RecordedClip ReadRecordedClip(const QString& path);

// Runs a tool: its standard output; its error output into `errors`.
QByteArray RunTool(const QString& program, const QStringList& args, QByteArray* errors = nullptr);

// The stamped picture numbers of a clip's pictures after checking its video
// with ffprobe (size and picture count) and ffmpeg (decodes without a word).
std::vector<int> CheckedStamps(const QString& clipPath);

// The numbers of the pictures a test camera sent, from the file it was
// given with --sent-log ("number time" lines), as stamped: 16 bits.
std::vector<int> SentStamps(const QString& sentLogPath);

// Expects `stamps` (the pictures of one clip, or of clips one after the
// other) to be every picture the camera sent from the first of them to the
// last, in order: none lost or repeated. The camera itself skips pictures
// for a reader that is late, as cameras do; that is no loss of the program's.
void ExpectEverySentPicture(const std::vector<int>& stamps, const std::vector<int>& sent);

// The number stamped into the top rows of one top-down 8-bit grey picture.
int StampOf(const uint8_t* grey, int width);

} // namespace zk::test
