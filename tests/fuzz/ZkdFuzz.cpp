// zkd clip parsing, record iteration with resynchronisation, key-frame search
// and duration scan over arbitrary bytes. Beside the sanitizers it checks that
// iteration always makes progress and that no payload larger than the clip's
// cap (or the input) is ever read.

#include "recording/ZkdPresentationClock.h"
#include "recording/ZkdReader.h"

#include <cstdlib>
#include <vector>

using namespace zk::zkd;

// Takes one input through the clip reader in two ways: first record by record up to the end, with
// the time of each video record going to a presentation clock, then by key-frame searches and a
// duration scan over the same memory source. Input that yields no clip ends the run early. A
// broken rule calls abort, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes(data, size);
    const auto parsed = ParseZkdClip(bytes, int64_t(size));
    if (!parsed.clip)
        return 0;
    const ZkdClipInfo& clip = *parsed.clip;
    ZkdMemorySource source(bytes);

    ZkdRecordIterator it(clip, source, clip.firstRecord);
    ZkdPresentationClock clock;
    std::vector<uint8_t> payload;
    for (;;) {
        const int64_t before = it.Position();
        ZkdRecord record;
        const auto step = it.Next(record);
        if (step == ZkdRecordIterator::Step::End)
            break;
        if (step == ZkdRecordIterator::Step::NoMagic) {
            if (!it.Resync())
                break;
        } else {
            // The cap depends on the record's flags. It is tested before the resize, so a length
            // taken from the input cannot size the buffer beyond it.
            if (int64_t(record.header.length) > clip.RecordCap(record.header.flags)
                || record.End() > int64_t(size))
                std::abort();
            payload.resize(record.header.length);
            if (!it.ReadPayload(record, payload))
                std::abort();
            if (IsStreamVideo(record.header.flags))
                clock.Next(record.header.time, record.header.flags);
        }
        // Holds after a read and after a resync alike; a pass that stayed in place would repeat
        // without end.
        if (it.Position() <= before)
            std::abort();
    }

    const int64_t length = int64_t(size);
    // The last position lies 0 to 4098 bytes past the first record: a size of 5000 gives 901.
    const int64_t positions[] = {
        clip.firstRecord, length / 2, length - 1, length, clip.firstRecord + int64_t(size % 4099)};
    for (int64_t p : positions) {
        for (auto start : {SearchStart::Forward, SearchStart::Backward}) {
            const auto found = FindKeyFrame(clip, source, p, start, SearchEnd::Unbounded);
            for (size_t i = 0; i < found.size(); ++i) {
                // Hits must be strictly ascending, so a duplicate fails too.
                if (found[i] < clip.firstRecord || (i > 0 && found[i] <= found[i - 1]))
                    std::abort();
                if (CheckRecordAt(clip, source, found[i]) != RecordCheck::Valid)
                    std::abort();
            }
        }
    }
    if (ScanDuration(clip, source) < 1)
        std::abort();
    return 0;
}
