#include "recording/ZkdReader.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zk::zkd {

namespace {

// Blocks overlap by 3 bytes so that a magic across a block border is seen.
constexpr int64_t kForwardStep = kSearchBlockBytes - 3;
constexpr int64_t kDurationStep = kSearchBlockBytes - 4;

bool MagicAt(const uint8_t* p)
{
    return std::memcmp(p, kMagic.data(), kMagic.size()) == 0;
}

struct Block {
    std::array<uint8_t, kSearchBlockBytes> bytes;
    size_t size = 0;
};

void ReadBlock(ZkdSource& source, int64_t start, Block& block)
{
    block.size = source.ReadAt(start, block.bytes);
}

// Backward scan of one block from offset `from` down to 0. Adds every valid
// video record below the lowest one listed (the list is kept descending here
// and reversed at the end). True when a key frame was added.
enum class Scan { KeyFrame, Continue, TooMany };

Scan ScanDown(const ZkdClipInfo& clip, ZkdSource& source, int64_t blockStart, const Block& block,
    int64_t from, std::vector<int64_t>& found)
{
    for (int64_t i = from; i >= 0; --i) {
        if (!MagicAt(&block.bytes[size_t(i)]))
            continue;
        const int64_t position = blockStart + i;
        if (!found.empty() && position >= found.back())
            continue;
        ZkdRecord record;
        if (CheckRecordAt(clip, source, position, &record) != RecordCheck::Valid
            || !IsSearchVideo(record.header.flags))
            continue;
        if (found.size() >= kMaxSearchRecords)
            return Scan::TooMany;
        found.push_back(position);
        if (record.header.flags & kFlagKeyFrame)
            return Scan::KeyFrame;
    }
    return Scan::Continue;
}

} // namespace

RecordCheck CheckRecordAt(
    const ZkdClipInfo& clip, ZkdSource& source, int64_t position, ZkdRecord* record)
{
    // The file header opens with the magic too; records only follow the formats.
    if (position < clip.firstRecord)
        return RecordCheck::NoMagic;
    std::array<uint8_t, kRecordHeaderBytes> bytes {};
    const size_t n = source.ReadAt(position, bytes);
    if (n < kMagic.size())
        return RecordCheck::Incomplete;
    if (!MagicAt(bytes.data()))
        return RecordCheck::NoMagic;
    if (n < bytes.size())
        return RecordCheck::Incomplete;
    ZkdRecord r {position, *ReadRecordHeader(bytes)};
    if (int64_t(r.header.length) > clip.RecordCap(r.header.flags))
        return RecordCheck::NoMagic;
    if (r.End() > source.Length() && r.End() > source.RefreshLength())
        return RecordCheck::Incomplete;
    if (record)
        *record = r;
    return RecordCheck::Valid;
}

ZkdRecordIterator::ZkdRecordIterator(const ZkdClipInfo& clip, ZkdSource& source, int64_t position)
    : m_clip(clip)
    , m_source(source)
    , m_position(position)
{
}

ZkdRecordIterator::Step ZkdRecordIterator::Next(ZkdRecord& record)
{
    switch (CheckRecordAt(m_clip, m_source, m_position, &record)) {
    case RecordCheck::Valid:
        m_position = record.End();
        return Step::Record;
    case RecordCheck::NoMagic:
        return Step::NoMagic;
    case RecordCheck::Incomplete:
        break;
    }
    return Step::End;
}

bool ZkdRecordIterator::ReadPayload(const ZkdRecord& record, std::span<uint8_t> out)
{
    if (out.size() < record.header.length)
        return false;
    return m_source.ReadAt(record.PayloadPosition(), out.first(record.header.length))
        == record.header.length;
}

bool ZkdRecordIterator::Resync()
{
    Block block;
    int64_t start = m_position + 1;
    for (;;) {
        ReadBlock(m_source, start, block);
        if (block.size < kMagic.size()) {
            m_position = std::max(start, m_source.Length() - int64_t(kMagic.size()) + 1);
            return false;
        }
        for (size_t i = 0; i + kMagic.size() <= block.size; ++i) {
            if (!MagicAt(&block.bytes[i]))
                continue;
            const RecordCheck check = CheckRecordAt(m_clip, m_source, start + int64_t(i));
            if (check == RecordCheck::NoMagic)
                continue;
            m_position = start + int64_t(i);
            return check == RecordCheck::Valid;
        }
        start += int64_t(block.size) - int64_t(kMagic.size()) + 1;
    }
}

std::vector<int64_t> FindKeyFrame(const ZkdClipInfo& clip, ZkdSource& source, int64_t position,
    SearchStart searchStart, SearchEnd searchEnd)
{
    std::vector<int64_t> found; // descending while searching
    Block block;
    int64_t blockStart = std::max<int64_t>(0, position);
    Scan scan = Scan::Continue;

    if (searchStart == SearchStart::Forward) {
        // Phase 1: forward to the first video record at or after the position.
        // The block at the position itself is always scanned; only the blocks
        // after it stop near the end. (Stopping before the first block would
        // leave a clip shorter than 2 KB unplayable from anywhere but 0.)
        const int64_t lastStart = std::max<int64_t>(0, source.RefreshLength() - kSearchBlockBytes);
        int64_t hit = -1;
        while (hit < 0) {
            if (searchEnd == SearchEnd::StopNearEnd && blockStart > lastStart
                && blockStart != std::max<int64_t>(0, position))
                return {};
            ReadBlock(source, blockStart, block);
            if (block.size < 5)
                return {};
            for (size_t i = 0; i + kMagic.size() <= block.size && hit < 0; ++i) {
                ZkdRecord record;
                if (MagicAt(&block.bytes[i])
                    && CheckRecordAt(clip, source, blockStart + int64_t(i), &record)
                        == RecordCheck::Valid
                    && IsSearchVideo(record.header.flags))
                    hit = int64_t(i);
            }
            if (hit < 0)
                blockStart += kForwardStep;
        }
        // Phase 2 starts in the same block, at the hit.
        scan = ScanDown(clip, source, blockStart, block, hit, found);
    } else {
        // Already backward: from the last byte before the position.
        blockStart = std::max<int64_t>(0, position - kSearchBlockBytes);
        ReadBlock(source, blockStart, block);
        const int64_t from = std::min<int64_t>(
            int64_t(block.size) - int64_t(kMagic.size()), position - 1 - blockStart);
        scan = ScanDown(clip, source, blockStart, block, from, found);
    }

    while (scan == Scan::Continue && blockStart > 0) {
        blockStart = blockStart <= kForwardStep - 1 ? 0 : blockStart - kForwardStep;
        ReadBlock(source, blockStart, block);
        scan = ScanDown(
            clip, source, blockStart, block, int64_t(block.size) - int64_t(kMagic.size()), found);
    }
    if (scan != Scan::KeyFrame)
        return {};
    std::reverse(found.begin(), found.end());
    return found;
}

int64_t ScanDuration(const ZkdClipInfo& clip, ZkdSource& source)
{
    Block block;
    int64_t blockStart = std::max<int64_t>(0, source.RefreshLength() - kSearchBlockBytes);
    for (;;) {
        ReadBlock(source, blockStart, block);
        int64_t lastTime = -1;
        for (size_t i = 0; i + kMagic.size() <= block.size; ++i) {
            ZkdRecord record;
            if (MagicAt(&block.bytes[i])
                && CheckRecordAt(clip, source, blockStart + int64_t(i), &record)
                    == RecordCheck::Valid
                && IsStreamVideo(record.header.flags))
                lastTime = record.header.time;
        }
        if (lastTime >= 0)
            return std::max<int64_t>(1, lastTime * 10000);
        if (blockStart == 0)
            return 1;
        blockStart = std::max<int64_t>(0, blockStart - kDurationStep);
    }
}

} // namespace zk::zkd
