/*
 * Exercises reading of zkd clips: key-frame search, duration, presentation time, record iteration
 * and the file source beneath them. Clips are built in memory and read through a memory source or,
 * where file behaviour matters, written to a temporary file first. Tests compare record positions,
 * the byte offsets returned by Add, so a search or walk must land exactly on a header. The
 * iterator, the presentation clock and the file source's window keep state between calls, so the
 * order of steps in their tests matters.
 */
#include "recording/ZkdReader.h"
#include "recording/ZkdPresentationClock.h"
#include "tests/recording/ZkdTestClip.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <QFile>

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

using namespace zk::zkd;
using zk::test::TestPcmFormat;
using zk::test::TestVideoFormat;
using zk::test::ZkdTestClip;

namespace {

// Twelve video records of 700 payload bytes, key frames at 0, 4 and 8, with an
// audio block after every third frame: about 12 KB, so searches cross blocks.
struct GroupClip {
    ZkdTestClip clip {33333, TestPcmFormat(8000, 1, 16)};
    // Positions of the video records only, indexed by frame number; audio positions are not kept.
    std::vector<int64_t> video;

    explicit GroupClip(bool keyFrames = true, int falseMagicIn = -1)
    {
        for (int i = 0; i < 12; ++i) {
            const uint32_t flags
                = (keyFrames && i % 4 == 0 ? kFlagKeyFrame : 0) | kFlagWriterEncoded;
            std::vector<uint8_t> payload(700, uint8_t(i));
            if (i == falseMagicIn) {
                // A key-frame header inside a payload whose length is above the cap.
                const auto fake
                    = EncodeRecordHeader({FourCc("ZORV"), kFlagKeyFrame, 0, 0x7FFFFFFF});
                std::copy(fake.begin(), fake.end(), payload.begin() + 300);
            }
            video.push_back(
                clip.Add(flags | (i == 0 ? kFlagFirstOfRun : 0), uint32_t(i * 33), payload));
            // 33 ms at 8000 Hz is 264 samples or 528 bytes, so i * 264 is the sample count at
            // frame i.
            if (i % 3 == 2)
                clip.Add(kFlagAudio, uint32_t(i * 264), 528);
        }
    }
    int64_t Length() const { return int64_t(clip.bytes.size()); }
};

// Turns frame numbers into file positions; the indices must lie within the list, as they are not
// checked.
std::vector<int64_t> Pick(const std::vector<int64_t>& all, std::initializer_list<int> indices)
{
    std::vector<int64_t> out;
    for (int i : indices)
        out.push_back(all[size_t(i)]);
    return out;
}

// A search yields the video records from the key frame up to the target, without the audio between
// them. Forward takes the first whole video record at or after the position, backward the last one
// before it: from inside frame 6, forward gives 4 to 7 and backward 4 to 6. With no target or no
// key frame the list is empty.
TEST(ZkdReader, KeyFrameSearchTable)
{
    const GroupClip clip;
    const GroupClip noKeys(false);
    // Searching from 100 bytes into frame 5 meets the planted header at payload offset 300, must
    // reject it, and goes on past the audio block to frame 6.
    const GroupClip falseMagic(true, 5);
    GroupClip truncated;
    // Keeps the 16-byte header and 600 of 700 payload bytes, and also drops the audio block that
    // followed.
    truncated.clip.bytes.resize(size_t(truncated.video[11]) + 16 + 600); // frame 11 cut short

    ZkdTestClip small; // under 2 KB
    std::vector<int64_t> smallVideo;
    for (int i = 0; i < 6; ++i)
        smallVideo.push_back(
            small.Add(i == 0 || i == 4 ? kFlagKeyFrame : 0, uint32_t(i * 40), 100));
    ASSERT_LT(small.bytes.size(), 2048u);

    struct Case {
        const char* name;
        // A reference, so the clips above must outlive the table.
        const ZkdTestClip& clip;
        int64_t position;
        SearchStart start;
        SearchEnd end;
        std::vector<int64_t> expected;
    } cases[] = {
        {"at a key frame", clip.clip, clip.video[4], SearchStart::Forward, SearchEnd::StopNearEnd,
            Pick(clip.video, {4})},
        {"mid-group", clip.clip, clip.video[6], SearchStart::Forward, SearchEnd::StopNearEnd,
            Pick(clip.video, {4, 5, 6})},
        {"inside a payload", clip.clip, clip.video[6] + 200, SearchStart::Forward,
            SearchEnd::StopNearEnd, Pick(clip.video, {4, 5, 6, 7})},
        {"from the first record", clip.clip, clip.clip.clip.firstRecord, SearchStart::Forward,
            SearchEnd::StopNearEnd, Pick(clip.video, {0})},
        {"backward from inside a payload", clip.clip, clip.video[6] + 200, SearchStart::Backward,
            SearchEnd::StopNearEnd, Pick(clip.video, {4, 5, 6})},
        {"past the last record", clip.clip, clip.Length(), SearchStart::Forward,
            SearchEnd::Unbounded, {}},
        {"past the last record, backward", clip.clip, clip.Length(), SearchStart::Backward,
            SearchEnd::StopNearEnd, Pick(clip.video, {8, 9, 10, 11})},
        {"in the last 2 KB, after the first block", clip.clip, clip.video[11] - 10,
            SearchStart::Forward, SearchEnd::StopNearEnd, Pick(clip.video, {8, 9, 10, 11})},
        {"no key frame", noKeys.clip, noKeys.video[6], SearchStart::Forward, SearchEnd::Unbounded,
            {}},
        {"false magic in a payload", falseMagic.clip, falseMagic.video[5] + 100,
            SearchStart::Forward, SearchEnd::StopNearEnd, Pick(falseMagic.video, {4, 5, 6})},
        {"truncated last record", truncated.clip, truncated.video[11], SearchStart::Forward,
            SearchEnd::Unbounded, {}},
        {"truncated last record, backward", truncated.clip, truncated.Length(),
            SearchStart::Backward, SearchEnd::StopNearEnd, Pick(truncated.video, {8, 9, 10})},
        {"clip under 2 KB", small, smallVideo[2], SearchStart::Forward, SearchEnd::StopNearEnd,
            Pick(smallVideo, {0, 1, 2})},
        {"clip under 2 KB, second group", small, smallVideo[5] - 3, SearchStart::Forward,
            SearchEnd::StopNearEnd, Pick(smallVideo, {4, 5})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZkdMemorySource source(c.clip.bytes);
        EXPECT_EQ(FindKeyFrame(c.clip.clip, source, c.position, c.start, c.end), c.expected);
    }
}

// The duration is the time of the last video record, without adding that frame's own display time.
// The long clip ends with an audio record whose time is 2904, yet the result comes from frame 11
// at 363 ms. A clip without video gives 1, not 0.
TEST(ZkdReader, DurationTable)
{
    ZkdTestClip headerOnly;
    ZkdTestClip audioOnly(33333, TestPcmFormat(8000, 1, 16));
    for (int i = 0; i < 40; ++i)
        audioOnly.Add(kFlagAudio, uint32_t(i * 100), 200);
    ZkdTestClip shortClip;
    for (int i = 0; i < 5; ++i)
        shortClip.Add(i == 0 ? kFlagKeyFrame : 0, uint32_t(i * 500), 30);
    const GroupClip longClip;
    struct Case {
        const char* name;
        const ZkdTestClip& clip;
        // In units of 100 ns, 10000 to the millisecond.
        int64_t expected;
    } cases[] = {
        {"header only", headerOnly, 1},
        {"audio only", audioOnly, 1},
        {"short clip", shortClip, 2000 * 10000LL},
        {"long clip", longClip.clip, 11 * 33 * 10000LL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZkdMemorySource source(c.clip.bytes);
        EXPECT_EQ(ScanDuration(c.clip.clip, source), c.expected);
    }
}

// The first record of a run repeats the current presentation time, and later ones add their
// distance from the record before. After 66, the run starting at 5000 stays at 66 and 5033 gives
// 99. The run starting at 90 stays at 166, so the drop from 5100 is never subtracted.
TEST(ZkdReader, PresentationTimeContinuesAcrossRuns)
{
    struct Step {
        uint32_t time;
        uint32_t flags;
        uint32_t expected;
    } steps[] = {
        {1000, kFlagKeyFrame | kFlagFirstOfRun, 0}, // the first record read starts at 0
        {1033, 0, 33},
        {1066, 0, 66},
        {5000, kFlagKeyFrame | kFlagFirstOfRun, 66}, // after a pause: continues
        {5033, 0, 99},
        {5100, 0, 166},
        {90, kFlagFirstOfRun, 166}, // a run whose times start lower
        {100, 0, 176},
    };
    // One clock serves all steps; each expected value depends on the steps before it.
    ZkdPresentationClock clock;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.time);
        EXPECT_EQ(clock.Next(s.time, s.flags), s.expected);
        EXPECT_EQ(clock.Current(), s.expected);
    }
}

TEST(ZkdReader, IteratorResynchronisesAfterDamage)
{
    GroupClip clip;
    // Damage the magic of frame 3: the iterator stops there and resynchronises
    // at frame 4.
    clip.clip.bytes[size_t(clip.video[3])] = 'X';
    ZkdMemorySource source(clip.clip.bytes);
    // The walk starts at the first record and reaches the damage after frames 0 to 2 and one audio
    // block.
    ZkdRecordIterator it(clip.clip.clip, source, clip.clip.clip.firstRecord);
    std::vector<int64_t> seen;
    int resyncs = 0;
    for (;;) {
        ZkdRecord record;
        const auto step = it.Next(record);
        if (step == ZkdRecordIterator::Step::End)
            break;
        if (step == ZkdRecordIterator::Step::NoMagic) {
            ++resyncs;
            // Resync moves the iterator to the next valid record; if there is none, the walk is
            // over.
            if (!it.Resync())
                break;
            // This step returned no record, so the check below must be skipped.
            continue;
        }
        // Audio records are left out so that the list can be compared with clip.video.
        if (IsStreamVideo(record.header.flags))
            seen.push_back(record.position);
    }
    // A single resync must clear the whole of frame 3, whose payload is intact but has lost its
    // header.
    EXPECT_EQ(resyncs, 1);
    EXPECT_EQ(seen, Pick(clip.video, {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11}));
}

// A record may carry no payload: reading its empty payload copies nothing
// (the reader's buffer has no storage yet) and the records around it read
// whole, from memory and from the file alike.
TEST(ZkdReader, ZeroLengthRecordReadsEmpty)
{
    ZkdTestClip clip;
    // Braced initialisers are evaluated from left to right, so the records are appended in the
    // order listed.
    const std::vector<int64_t> records = {clip.Add(kFlagKeyFrame, 0, std::vector<uint8_t> {}),
        clip.Add(0, 33, 300, 0x11), clip.Add(0, 66, std::vector<uint8_t> {}),
        clip.Add(0, 99, 5, 0x22)};
    const std::vector<uint32_t> lengths = {0, 300, 0, 5};
    zk::test::TempDataRoot root;
    const QString path = root.file(QStringLiteral("empty-records.zkd"));
    {
        // The inner scope closes the file, which flushes it before the reader opens the path.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char*>(clip.bytes.data()), qint64(clip.bytes.size()));
    }
    ZkdMemorySource memory(clip.bytes);
    ZkdFileSource file;
    ASSERT_EQ(file.Open(path), 0);
    for (ZkdSource* source : {static_cast<ZkdSource*>(&memory), static_cast<ZkdSource*>(&file)}) {
        SCOPED_TRACE(source == &memory ? "memory" : "file");
        ZkdRecordIterator it(clip.clip, *source, clip.clip.firstRecord);
        std::vector<uint8_t> payload; // no storage until a payload needs some
        size_t n = 0;
        ZkdRecord record;
        while (it.Next(record) == ZkdRecordIterator::Step::Record) {
            ASSERT_LT(n, records.size());
            EXPECT_EQ(record.position, records[n]);
            EXPECT_EQ(record.header.length, lengths[n]);
            // The payload's size tells the reader how many bytes to fetch, so it is set before the
            // call.
            payload.resize(record.header.length);
            EXPECT_TRUE(it.ReadPayload(record, payload));
            // Calling front() on an empty vector is undefined; only records 1 and 3 carry bytes.
            if (!payload.empty())
                EXPECT_EQ(payload.front(), n == 1 ? 0x11 : 0x22);
            ++n;
        }
        // The loop also ends on damage, so the count shows that all four records were reached.
        EXPECT_EQ(n, records.size());
        std::vector<uint8_t> none;
        EXPECT_EQ(source->ReadAt(0, none), 0u);
        EXPECT_EQ(source->ReadAt(records[1], none), 0u);
    }
}

// A reader opens the clip read-only while the writer still appends; a record
// whose payload is not written yet is neither returned nor searched.
TEST(ZkdReader, ReadsAGrowingFile)
{
    zk::test::TempDataRoot root;
    const QString path = root.file(QStringLiteral("growing.zkd"));
    ZkdTestClip clip;
    const int64_t key = clip.Add(kFlagKeyFrame, 0, 500);
    const int64_t second = clip.Add(0, 33, 500);
    const QByteArray name = path.toUtf8();
    // Plain write calls have no buffer in user space, so the reader can see each part as soon as
    // the call returns.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // The header is complete, but only 100 of its 500 payload bytes are there.
    const size_t firstPart = size_t(second) + 16 + 100; // the second payload cut short
    ASSERT_EQ(::write(fd, clip.bytes.data(), firstPart), ssize_t(firstPart));

    ZkdFileSource source;
    ASSERT_EQ(source.Open(path), 0);
    // The key frame is whole, but the target is not, so there is no group to return.
    EXPECT_EQ(FindKeyFrame(clip.clip, source, second, SearchStart::Forward, SearchEnd::Unbounded),
        std::vector<int64_t> {});
    ZkdRecordIterator it(clip.clip, source, clip.clip.firstRecord);
    ZkdRecord record;
    EXPECT_EQ(it.Next(record), ZkdRecordIterator::Step::Record);
    EXPECT_EQ(record.position, key);
    // End leaves the iterator at the unfinished record instead of moving past it.
    EXPECT_EQ(it.Next(record), ZkdRecordIterator::Step::End);

    const size_t rest = clip.bytes.size() - firstPart;
    ASSERT_EQ(::write(fd, clip.bytes.data() + firstPart, rest), ssize_t(rest));
    // The same iterator and source pick up the record once its last 400 bytes arrive, without
    // reopening the file.
    EXPECT_EQ(it.Next(record), ZkdRecordIterator::Step::Record);
    EXPECT_EQ(record.position, second);
    EXPECT_EQ(FindKeyFrame(clip.clip, source, second, SearchStart::Forward, SearchEnd::Unbounded),
        (std::vector<int64_t> {key, second}));
    ::close(fd);
}

} // namespace

namespace {

// A front-to-back walk with the large window: every read and every view gives
// the file's bytes, wherever it falls against the window's edges, and nothing
// is served past the end.
TEST(ZkdFileSource, SequentialWindowGivesTheFileBytes)
{
    zk::test::TempDataRoot root;
    const QString path = root.file(QStringLiteral("bytes.zkd"));
    std::vector<uint8_t> bytes(300000);
    // With i * 7 alone the bytes would repeat every 256; the second term shifts the pattern so
    // that reads from a wrong offset are noticed.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 7 + i / 251);
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
    }
    ZkdFileSource source;
    ASSERT_EQ(source.Open(path), 0);
    source.SetSequentialReadAhead(131072); // pieces up to 32 KiB come from the window
    // The steps share one source, so each runs against the window that earlier ones left behind.
    // The second read from 131000 ends at 132000, past the first window's end at 131072.
    struct Step {
        int64_t offset;
        size_t length;
        bool served; // whole
    } steps[] = {
        {0, 16, true},
        {16, 30000, true}, // inside the first window
        {131000, 1000, true}, // across its end: a new window
        {132000, 40000, true}, // above a quarter: read directly
        {140000, 32768, true},
        {299990, 10, true}, // the last bytes
        {299995, 10, false}, // runs past the end
        {300000, 1, false},
        {1000, 500, true}, // back before the window
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.offset);
        // Clamped to the file's end: 10 bytes from 299995 leave 5, and 1 byte from 300000 leaves
        // none.
        const std::vector<uint8_t> want(bytes.begin() + std::min<int64_t>(s.offset, 300000),
            bytes.begin() + std::min<int64_t>(s.offset + int64_t(s.length), 300000));
        std::vector<uint8_t> read(s.length);
        // Shrinking to the returned count lets a short read be compared with the clamped bytes.
        read.resize(source.ReadAt(s.offset, read));
        EXPECT_EQ(read, want);
        // A view is all or nothing: at 299995 ReadAt gives 5 bytes, but the view is empty. It is
        // also empty above 32768 bytes, where ReadAt still succeeds.
        const auto view = source.View(s.offset, s.length);
        if (s.served && s.length <= 32768)
            EXPECT_EQ(std::vector<uint8_t>(view.begin(), view.end()), want);
        else
            EXPECT_TRUE(view.empty());
    }
}

} // namespace
