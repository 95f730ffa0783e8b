#pragma once
// Reading zkd records: checking a record header, stepping through records,
// the key-frame search that starts playback, seeks and resynchronises, and the
// duration scan. Everything trusts only what ParseZkdClip validated: a record
// whose payload is above the clip's cap counts as no record at all, and one
// whose payload runs past the file's current end is not written yet, so it is
// neither returned nor decoded.
//
// Threading: the functions keep no state; an iterator belongs to one thread.

#include "recording/ZkdFormat.h"
#include "recording/ZkdSource.h"

#include <cstdint>
#include <span>
#include <vector>

namespace zk::zkd {

inline constexpr int64_t kSearchBlockBytes = 2048;
// A key-frame search gives up when a group holds more video records than this
// (no camera writes groups that long; a damaged file could claim millions).
inline constexpr size_t kMaxSearchRecords = 65536;

struct ZkdRecord {
    int64_t position = 0; // of the record header
    ZkdRecordHeader header {};

    int64_t PayloadPosition() const { return position + kRecordHeaderBytes; }
    int64_t End() const { return PayloadPosition() + header.length; }
};

enum class RecordCheck {
    Valid,
    NoMagic, // no magic, or a payload above the cap
    Incomplete, // header or payload not (yet) complete in the file
};

// Checks the record header at `position`. A payload that seems to run past the
// end makes the source look at its length again before Incomplete is given.
RecordCheck CheckRecordAt(
    const ZkdClipInfo& clip, ZkdSource& source, int64_t position, ZkdRecord* record = nullptr);

// Steps through the records that follow each other from a position.
class ZkdRecordIterator {
public:
    enum class Step { Record, NoMagic, End };

    ZkdRecordIterator(const ZkdClipInfo& clip, ZkdSource& source, int64_t position);

    // Record: `record` is filled and the position moves past its payload.
    // NoMagic and End leave the position where it was.
    Step Next(ZkdRecord& record);
    // Reads a record's payload; `out` must hold header.length bytes.
    bool ReadPayload(const ZkdRecord& record, std::span<uint8_t> out);
    // Moves forward, byte by byte from position + 1, to the next valid record.
    // False when none follows (the position is then the first place from which
    // a record could still be completed).
    bool Resync();

    int64_t Position() const { return m_position; }
    void Seek(int64_t position) { m_position = position; }

private:
    const ZkdClipInfo& m_clip;
    ZkdSource& m_source;
    int64_t m_position;
};

enum class SearchStart {
    Forward, // the first video record at or after the position, from its key frame
    Backward, // the last video record before the position, from its key frame
};
enum class SearchEnd {
    Unbounded, // trim and export
    StopNearEnd, // player and playback source: no block may start beyond length - 2,048
};

// Ascending positions of video records from a key frame to the target record;
// empty when there is no key frame (or the group is longer than
// kMaxSearchRecords).
std::vector<int64_t> FindKeyFrame(const ZkdClipInfo& clip, ZkdSource& source, int64_t position,
    SearchStart start = SearchStart::Forward, SearchEnd end = SearchEnd::StopNearEnd);

// The clip's duration in 100-ns units from the last video record time found
// near the end of the file; 1 for a clip without a video record.
int64_t ScanDuration(const ZkdClipInfo& clip, ZkdSource& source);

} // namespace zk::zkd
