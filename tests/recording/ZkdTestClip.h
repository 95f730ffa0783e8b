/*
 * Each clip is held as raw bytes together with the info parsed from them, and Add appends records
 * that the writer accepts for that info. Tests may edit the bytes directly, but the parsed info is
 * not refreshed. VisitZkdRecords does the opposite job and walks a clip stored in a file.
 */
#pragma once
// Builds zkd clips in memory for the reader tests, through the writer helpers.

#include "recording/ZkdFormat.h"
#include "recording/ZkdReader.h"
#include "recording/ZkdSource.h"

#include <QString>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zk::test {

// The array type admits exactly four characters plus the terminator; other literal lengths do not
// compile.
inline zkd::BitmapInfoHeader TestVideoFormat(int32_t width, int32_t height, const char (&fourcc)[5])
{
    zkd::BitmapInfoHeader h {};
    h.biSize = 40;
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = 24;
    h.biCompression = zkd::FourCc(fourcc);
    // A negative height is turned positive first: 176 by -144 gives 76032 bytes.
    h.biSizeImage = uint32_t(width * (height < 0 ? -height : height) * 3);
    return h;
}

inline zkd::WaveFormatEx TestPcmFormat(uint32_t rate, uint16_t channels, uint16_t bits)
{
    // One 16-bit channel gives 2 bytes per sample frame, and 8000 Hz then makes 16000 bytes per
    // second.
    const uint16_t align = uint16_t(channels * bits / 8);
    return {1, channels, rate, rate * align, align, bits, 18};
}

class ZkdTestClip {
public:
    explicit ZkdTestClip(uint32_t intervalUs = 33333,
        std::optional<zkd::WaveFormatEx> audio = std::nullopt,
        zkd::BitmapInfoHeader video = TestVideoFormat(320, 240, "H264"),
        std::vector<uint8_t> extra = {})
    {
        const auto block = zkd::EncodeBitmapInfoHeader(video);
        std::vector<uint8_t> format(block.begin(), block.end());
        format.insert(format.end(), extra.begin(), extra.end());
        // value() throws if the writer refuses the format, so an invalid clip start cannot be
        // built this way.
        bytes = zkd::EncodeClipStart(intervalUs, audio, format).value();
        clip = zkd::ParseZkdClip(bytes, int64_t(bytes.size())).clip.value();
    }

    // Appends a record and returns its position.
    int64_t Add(uint32_t flags, uint32_t time, const std::vector<uint8_t>& payload)
    {
        const int64_t position = int64_t(bytes.size());
        // Encoding comes before the appends, so a refused record throws and leaves bytes
        // unchanged.
        const auto header = zkd::EncodeRecord(clip, flags, time, int64_t(payload.size())).value();
        bytes.insert(bytes.end(), header.begin(), header.end());
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return position;
    }
    int64_t Add(uint32_t flags, uint32_t time, size_t payloadBytes, uint8_t fill = 0x55)
    {
        return Add(flags, time, std::vector<uint8_t>(payloadBytes, fill));
    }
    int64_t Add(uint32_t flags, uint32_t time, const std::string& payload)
    {
        return Add(flags, time, std::vector<uint8_t>(payload.begin(), payload.end()));
    }

    std::vector<uint8_t> bytes;
    zkd::ZkdClipInfo clip;
};

// Calls `visit` with each record of the zkd clip at `path`, in file order.
inline void VisitZkdRecords(
    const QString& path, const std::function<void(const zkd::ZkdRecord&)>& visit)
{
    zkd::ZkdFileSource source;
    // A failed assertion returns from this function only; the caller carries on without any
    // visits.
    ASSERT_EQ(source.Open(path), 0);
    std::vector<uint8_t> start(static_cast<size_t>(zkd::kMinFileBytes));
    source.ReadAt(0, start);
    const auto clip = zkd::ParseZkdClip(start, source.Length()).clip.value();
    zkd::ZkdRecordIterator it(clip, source, clip.firstRecord);
    zkd::ZkdRecord record;
    // Stops at the end or at the first damaged record, without resynchronising.
    while (it.Next(record) == zkd::ZkdRecordIterator::Step::Record)
        visit(record);
}

} // namespace zk::test
