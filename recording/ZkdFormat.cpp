/*
 * Converts the container's headers between stored bytes and structs, validates the start of a clip
 * and derives the payload limits for its records. ParseZkdClip turns the first bytes into a
 * ZkdClipInfo, which gives the first record's offset and, through RecordCap, the bound for a
 * record's length. On the writing side, EncodeClipStart runs its own output through ParseZkdClip,
 * and EncodeRecord needs a ZkdClipInfo to check against. The Read functions test only that enough
 * bytes are there, not what the values mean.
 */
#include "recording/ZkdFormat.h"

#include <cstring>

namespace zk::zkd {

namespace {

uint16_t Le16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

uint32_t Le32(const uint8_t* p)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more shifted by
    // 24 would reach the sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void Put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// 5 s of 192 kHz stereo 16-bit: the audio cap of a clip without usable audio,
// so its stray audio records can still be stepped over.
constexpr int64_t kLargestAudioCap = int64_t(kMaxAudioRate) * 4 * kAudioRecordSeconds;

} // namespace

std::optional<ZkdFileHeader> ReadFileHeader(std::span<const uint8_t> bytes)
{
    if (bytes.size() < 16)
        return std::nullopt;
    const uint8_t* p = bytes.data();
    return ZkdFileHeader {Le32(p), Le32(p + 4), Le32(p + 8), Le32(p + 12)};
}

std::optional<WaveFormatEx> ReadWaveFormat(std::span<const uint8_t> bytes)
{
    if (bytes.size() < 18)
        return std::nullopt;
    const uint8_t* p = bytes.data();
    // Built field by field, in the struct's declaration order, because the struct takes 20 bytes
    // in memory but 18 in the file.
    return WaveFormatEx {
        Le16(p), Le16(p + 2), Le32(p + 4), Le32(p + 8), Le16(p + 12), Le16(p + 14), Le16(p + 16)};
}

std::optional<BitmapInfoHeader> ReadBitmapInfoHeader(std::span<const uint8_t> bytes)
{
    if (bytes.size() < 40)
        return std::nullopt;
    const uint8_t* p = bytes.data();
    return BitmapInfoHeader {Le32(p), int32_t(Le32(p + 4)), int32_t(Le32(p + 8)), Le16(p + 12),
        Le16(p + 14), Le32(p + 16), Le32(p + 20), int32_t(Le32(p + 24)), int32_t(Le32(p + 28)),
        Le32(p + 32), Le32(p + 36)};
}

std::optional<ZkdRecordHeader> ReadRecordHeader(std::span<const uint8_t> bytes)
{
    if (bytes.size() < 16)
        return std::nullopt;
    const uint8_t* p = bytes.data();
    // The fields come back as stored; the caller has to compare magic and hold length against
    // RecordCap before relying on them.
    return ZkdRecordHeader {Le32(p), Le32(p + 4), Le32(p + 8), Le32(p + 12)};
}

std::array<uint8_t, 16> EncodeFileHeader(const ZkdFileHeader& h)
{
    std::array<uint8_t, 16> out {};
    Put32(&out[0], h.magic);
    Put32(&out[4], h.version);
    Put32(&out[8], h.frameIntervalUs);
    Put32(&out[12], h.formatBytes);
    return out;
}

std::array<uint8_t, 18> EncodeWaveFormat(const WaveFormatEx& f)
{
    std::array<uint8_t, 18> out {};
    Put16(&out[0], f.wFormatTag);
    Put16(&out[2], f.nChannels);
    Put32(&out[4], f.nSamplesPerSec);
    Put32(&out[8], f.nAvgBytesPerSec);
    Put16(&out[12], f.nBlockAlign);
    Put16(&out[14], f.wBitsPerSample);
    Put16(&out[16], f.cbSize);
    return out;
}

std::array<uint8_t, 40> EncodeBitmapInfoHeader(const BitmapInfoHeader& h)
{
    std::array<uint8_t, 40> out {};
    Put32(&out[0], h.biSize);
    // Negative values wrap to their two's complement pattern: -240 is stored as 0xFFFFFF10, and
    // the cast in ReadBitmapInfoHeader restores it.
    Put32(&out[4], uint32_t(h.biWidth));
    Put32(&out[8], uint32_t(h.biHeight));
    Put16(&out[12], h.biPlanes);
    Put16(&out[14], h.biBitCount);
    Put32(&out[16], h.biCompression);
    Put32(&out[20], h.biSizeImage);
    Put32(&out[24], uint32_t(h.biXPelsPerMeter));
    Put32(&out[28], uint32_t(h.biYPelsPerMeter));
    Put32(&out[32], h.biClrUsed);
    Put32(&out[36], h.biClrImportant);
    return out;
}

std::array<uint8_t, 16> EncodeRecordHeader(const ZkdRecordHeader& h)
{
    std::array<uint8_t, 16> out {};
    Put32(&out[0], h.magic);
    Put32(&out[4], h.flags);
    Put32(&out[8], h.time);
    Put32(&out[12], h.length);
    return out;
}

bool IsUsableAudioFormat(const WaveFormatEx& f)
{
    // The all-zero block of a clip without audio already fails on cbSize. For 16-bit stereo,
    // nBlockAlign must be 2 x 16 / 8 = 4.
    return f.cbSize != 0 && f.wFormatTag == 1 && (f.nChannels == 1 || f.nChannels == 2)
        && (f.wBitsPerSample == 8 || f.wBitsPerSample == 16) && f.nSamplesPerSec >= kMinAudioRate
        && f.nSamplesPerSec <= kMaxAudioRate && f.nBlockAlign == f.nChannels * f.wBitsPerSample / 8;
}

QString ZkdErrorText(ZkdError error)
{
    switch (error) {
    case ZkdError::None:
        return QString();
    case ZkdError::TooShort:
        return QStringLiteral("The clip is shorter than its headers (74 bytes).");
    case ZkdError::BadFormatLength:
        // The limits are written out in these texts, so a change to the constants has to be
        // repeated here.
        return QStringLiteral("The clip's format block length is outside 58 to 65,594 bytes.");
    case ZkdError::BadFrameSize:
        return QStringLiteral("The clip's frame size is outside 1 to 8,192 pixels a side.");
    }
    return QString();
}

int32_t ZkdClipInfo::AbsHeight() const
{
    // Relies on ParseZkdClip having limited the height to 8,192 either way up, since negating
    // INT32_MIN would overflow.
    return videoFormat.biHeight < 0 ? -videoFormat.biHeight : videoFormat.biHeight;
}

int64_t ZkdClipInfo::RecordCap(uint32_t flags) const
{
    // The audio bit alone decides, so a record flagged only kFlagOther gets the video cap.
    return (flags & kFlagAudio) ? audioRecordCap : videoRecordCap;
}

ZkdParseResult ParseZkdClip(std::span<const uint8_t> start, int64_t fileLength)
{
    ZkdParseResult result;
    // Both lengths must reach 74 bytes; this is what lets the three reads below be dereferenced
    // without a test.
    if (fileLength < kMinFileBytes || int64_t(start.size()) < kMinFileBytes) {
        result.error = ZkdError::TooShort;
        return result;
    }
    ZkdClipInfo clip;
    clip.header = *ReadFileHeader(start);
    clip.audioFormat = *ReadWaveFormat(start.subspan(kFileHeaderBytes));
    clip.videoFormat = *ReadBitmapInfoHeader(start.subspan(kFileHeaderBytes + kWaveFormatBytes));
    if (clip.header.formatBytes < kMinFormatBytes || clip.header.formatBytes > kMaxFormatBytes) {
        result.error = ZkdError::BadFormatLength;
        return result;
    }
    // Widened before negating: biHeight may be INT32_MIN.
    const int64_t width = clip.videoFormat.biWidth;
    const int64_t height = clip.videoFormat.biHeight < 0 ? -int64_t(clip.videoFormat.biHeight)
                                                         : int64_t(clip.videoFormat.biHeight);
    if (width < 1 || width > kMaxFrameDimension || height < 1 || height > kMaxFrameDimension) {
        result.error = ZkdError::BadFrameSize;
        return result;
    }
    // Steps over any compressor bytes too. With a bare 40-byte bitmap header this is 16 + 58 = 74.
    clip.firstRecord = kFileHeaderBytes + clip.header.formatBytes;
    // 640 x 480 gives 1,228,800 + 65,536 = 1,294,336 bytes. The size limits above keep the largest
    // cap at 268,500,992, which fits the 32-bit length field.
    clip.videoRecordCap = width * height * 4 + kVideoRecordSlackBytes;
    clip.hasAudio = IsUsableAudioFormat(clip.audioFormat);
    // 44.1 kHz 16-bit stereo gives 44,100 x 4 x 5 = 882,000 bytes.
    clip.audioRecordCap = clip.hasAudio ? int64_t(clip.audioFormat.nSamplesPerSec)
            * clip.audioFormat.nBlockAlign * kAudioRecordSeconds
                                        : kLargestAudioCap;
    result.clip = clip;
    return result;
}

std::optional<std::vector<uint8_t>> EncodeClipStart(uint32_t frameIntervalUs,
    const std::optional<WaveFormatEx>& audioFormat, std::span<const uint8_t> videoFormatBlock)
{
    if (audioFormat && !IsUsableAudioFormat(*audioFormat))
        return std::nullopt;
    // The block may take at most 65,594 - 18 = 65,576 bytes, which also keeps the 32-bit cast of
    // the format length below lossless.
    if (videoFormatBlock.size() < size_t(kBitmapInfoHeaderBytes)
        || videoFormatBlock.size() > size_t(kMaxFormatBytes - kWaveFormatBytes))
        return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(kFileHeaderBytes + kWaveFormatBytes + videoFormatBlock.size());
    const ZkdFileHeader header {
        FourCc("ZORV"), 32, frameIntervalUs, uint32_t(kWaveFormatBytes + videoFormatBlock.size())};
    const auto h = EncodeFileHeader(header);
    out.insert(out.end(), h.begin(), h.end());
    const auto a = EncodeWaveFormat(audioFormat.value_or(WaveFormatEx {}));
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), videoFormatBlock.begin(), videoFormatBlock.end());
    // The lengths are settled by now, so what this can still refuse is a width or height outside
    // the limits.
    if (!ParseZkdClip(out, int64_t(out.size())).clip)
        return std::nullopt;
    return out;
}

std::optional<std::array<uint8_t, 16>> EncodeRecord(
    const ZkdClipInfo& clip, uint32_t flags, uint32_t time, int64_t length)
{
    // An empty payload is accepted. For a clip from ParseZkdClip, the cap also ensures that
    // narrowing length to 32 bits loses nothing.
    if (length < 0 || length > clip.RecordCap(flags))
        return std::nullopt;
    // The cap alone would let such a record through, because a clip without audio still has a
    // non-zero audio cap for stepping over stray records.
    if ((flags & kFlagAudio) && !clip.hasAudio)
        return std::nullopt;
    return EncodeRecordHeader({FourCc("ZORV"), flags, time, uint32_t(length)});
}

} // namespace zk::zkd
