#pragma once
// The zkd clip container: a 16-byte file header, an 18-byte WAVEFORMATEX, the
// video format block (a 40-byte BITMAPINFOHEADER and optional compressor bytes),
// then records of a 16-byte header and a payload. All integers little-endian.
//
// zkd files come from outside (the web server, dropped files, paths typed by
// users), so everything here checks lengths and keeps sizes in 64 bits. Every
// reader parses the start of a clip through ParseZkdClip and uses the caps it
// derives; the writer helpers obey the same caps, so a clip we write always
// reads back.
//
// Threading: plain functions and values; no shared state.

#include "platform/media/Bitmap.h"

#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zk::zkd {

// "ZORV": opens the file and every record.
inline constexpr std::array<uint8_t, 4> kMagic = {'Z', 'O', 'R', 'V'};

// Record flags.
inline constexpr uint32_t kFlagKeyFrame = 0x01;
inline constexpr uint32_t kFlagAudio = 0x02;
inline constexpr uint32_t kFlagFirstOfRun = 0x08;
inline constexpr uint32_t kFlagWriterEncoded = 0x10;
// Never written; scanners treat it like audio when they look for frames.
inline constexpr uint32_t kFlagOther = 0x20;

inline constexpr int64_t kFileHeaderBytes = 16;
inline constexpr int64_t kWaveFormatBytes = 18;
inline constexpr int64_t kBitmapInfoHeaderBytes = 40;
inline constexpr int64_t kRecordHeaderBytes = 16;
// 16 + 18 + 40: the smallest file a reader accepts.
inline constexpr int64_t kMinFileBytes
    = kFileHeaderBytes + kWaveFormatBytes + kBitmapInfoHeaderBytes;
// header[12] counts the audio format and the video format block.
inline constexpr uint32_t kMinFormatBytes = kWaveFormatBytes + kBitmapInfoHeaderBytes;
inline constexpr uint32_t kMaxFormatBytes = kMinFormatBytes + 65536;
inline constexpr int32_t kMaxFrameDimension = 8192;
inline constexpr uint32_t kMinAudioRate = 8000;
inline constexpr uint32_t kMaxAudioRate = 192000;
// A video record may hold at most one uncompressed 32-bit frame plus this.
inline constexpr int64_t kVideoRecordSlackBytes = 65536;
// An audio record holds at most this many seconds of the clip's format.
inline constexpr int64_t kAudioRecordSeconds = 5;

// Natural alignment gives the stored offsets of every field (checked below), so
// fields can be used directly; bytes go in and out only through the Read and
// Encode functions.
struct ZkdFileHeader {
    uint32_t magic; // 0
    uint32_t version; // 4: 32, ignored by readers
    uint32_t frameIntervalUs; // 8
    uint32_t formatBytes; // 12: 18 + video format block; records start at 16 + this
};

struct WaveFormatEx {
    uint16_t wFormatTag; // 0
    uint16_t nChannels; // 2
    uint32_t nSamplesPerSec; // 4
    uint32_t nAvgBytesPerSec; // 8
    uint16_t nBlockAlign; // 12
    uint16_t wBitsPerSample; // 14
    uint16_t cbSize; // 16: non-zero marks a format that carries audio
};

// The stored video format starts with the Windows bitmap header.
using BitmapInfoHeader = zk::BITMAPINFOHEADER;

struct ZkdRecordHeader {
    uint32_t magic; // 0
    uint32_t flags; // 4
    uint32_t time; // 8: video: scaled clip ms; audio: sample frames before the block
    uint32_t length; // 12: payload bytes
};

static_assert(sizeof(ZkdFileHeader) == 16);
static_assert(offsetof(ZkdFileHeader, version) == 4);
static_assert(offsetof(ZkdFileHeader, frameIntervalUs) == 8);
static_assert(offsetof(ZkdFileHeader, formatBytes) == 12);
// 18 bytes stored; in memory two bytes of tail padding follow cbSize.
static_assert(sizeof(WaveFormatEx) == 20);
static_assert(offsetof(WaveFormatEx, nChannels) == 2);
static_assert(offsetof(WaveFormatEx, nSamplesPerSec) == 4);
static_assert(offsetof(WaveFormatEx, nAvgBytesPerSec) == 8);
static_assert(offsetof(WaveFormatEx, nBlockAlign) == 12);
static_assert(offsetof(WaveFormatEx, wBitsPerSample) == 14);
static_assert(offsetof(WaveFormatEx, cbSize) == 16);
static_assert(sizeof(BitmapInfoHeader) == 40);
static_assert(offsetof(BitmapInfoHeader, biWidth) == 4);
static_assert(offsetof(BitmapInfoHeader, biHeight) == 8);
static_assert(offsetof(BitmapInfoHeader, biPlanes) == 12);
static_assert(offsetof(BitmapInfoHeader, biBitCount) == 14);
static_assert(offsetof(BitmapInfoHeader, biCompression) == 16);
static_assert(offsetof(BitmapInfoHeader, biSizeImage) == 20);
static_assert(offsetof(BitmapInfoHeader, biXPelsPerMeter) == 24);
static_assert(offsetof(BitmapInfoHeader, biYPelsPerMeter) == 28);
static_assert(offsetof(BitmapInfoHeader, biClrUsed) == 32);
static_assert(offsetof(BitmapInfoHeader, biClrImportant) == 36);
static_assert(sizeof(ZkdRecordHeader) == 16);
static_assert(offsetof(ZkdRecordHeader, flags) == 4);
static_assert(offsetof(ZkdRecordHeader, time) == 8);
static_assert(offsetof(ZkdRecordHeader, length) == 12);

// The fourcc of four characters, first in the low byte ("H264", "XVID").
constexpr uint32_t FourCc(const char (&text)[5])
{
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8
        | uint32_t(uint8_t(text[2])) << 16 | uint32_t(uint8_t(text[3])) << 24;
}

// Little-endian field codecs; each checks that the bytes are there.
std::optional<ZkdFileHeader> ReadFileHeader(std::span<const uint8_t> bytes);
std::optional<WaveFormatEx> ReadWaveFormat(std::span<const uint8_t> bytes);
std::optional<BitmapInfoHeader> ReadBitmapInfoHeader(std::span<const uint8_t> bytes);
std::optional<ZkdRecordHeader> ReadRecordHeader(std::span<const uint8_t> bytes);
std::array<uint8_t, 16> EncodeFileHeader(const ZkdFileHeader& header);
std::array<uint8_t, 18> EncodeWaveFormat(const WaveFormatEx& format);
std::array<uint8_t, 40> EncodeBitmapInfoHeader(const BitmapInfoHeader& header);
std::array<uint8_t, 16> EncodeRecordHeader(const ZkdRecordHeader& header);

// Whether the audio format is one the clip may use: cbSize != 0, PCM (tag 1),
// 1-2 channels, 8 or 16 bits, 8,000-192,000 Hz and nBlockAlign = channels x
// bits / 8. Any other format makes the clip count as without audio.
bool IsUsableAudioFormat(const WaveFormatEx& format);

enum class ZkdError {
    None,
    TooShort, // fewer than 74 bytes
    BadFormatLength, // header[12] outside 58..58 + 65,536
    BadFrameSize, // width or |height| outside 1..8,192
};
QString ZkdErrorText(ZkdError error);

// What every reader knows about a clip after parsing its first bytes.
struct ZkdClipInfo {
    ZkdFileHeader header {};
    WaveFormatEx audioFormat {}; // as stored, even when not usable
    BitmapInfoHeader videoFormat {};
    bool hasAudio = false; // the stored format is usable
    int64_t firstRecord = 0; // 16 + header[12]
    int64_t videoRecordCap = 0; // width x |height| x 4 + 65,536
    int64_t audioRecordCap = 0; // 5 s of the format (of the largest one without audio)

    int32_t Width() const { return videoFormat.biWidth; }
    int32_t AbsHeight() const;
    // The largest payload a record with these flags may have.
    int64_t RecordCap(uint32_t flags) const;
};

struct ZkdParseResult {
    std::optional<ZkdClipInfo> clip;
    ZkdError error = ZkdError::None;
};

// The one validator of every reader. `start` holds at least the file's first
// 74 bytes (more is ignored); `fileLength` is the file's current length.
ZkdParseResult ParseZkdClip(std::span<const uint8_t> start, int64_t fileLength);

// Writer helpers. The start of a clip: file header, audio format (all zero for
// a clip without audio) and the video format block. Refused (nullopt) when the
// result would not pass ParseZkdClip or an audio format is given that is not
// usable.
std::optional<std::vector<uint8_t>> EncodeClipStart(uint32_t frameIntervalUs,
    const std::optional<WaveFormatEx>& audioFormat, std::span<const uint8_t> videoFormatBlock);

// A record header for a payload of `length` bytes; refused when the payload is
// above the clip's cap for such a record.
std::optional<std::array<uint8_t, 16>> EncodeRecord(
    const ZkdClipInfo& clip, uint32_t flags, uint32_t time, int64_t length);

// Video record test when searching for frames: (flags & 0x22) == 0.
constexpr bool IsSearchVideo(uint32_t flags)
{
    return (flags & (kFlagAudio | kFlagOther)) == 0;
}
// Video record test for the duration and for routing while streaming.
constexpr bool IsStreamVideo(uint32_t flags)
{
    return (flags & kFlagAudio) == 0;
}

} // namespace zk::zkd
