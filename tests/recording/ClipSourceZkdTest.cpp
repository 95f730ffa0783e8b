// The clip playback source on zkd clips: the pure rules by tables, clips from
// the clip writer read record by record against ffmpeg's decode of the same
// payloads, pauses, positions inside payloads, clips without a readable frame,
// damaged clips and a clip that a writer child is still appending to.

#include "recording/ClipSource.h"
#include "recording/ClipSourceRules.h"

#include "app/MessageLog.h"
#include "app/SharedStatusBlock.h"
#include "platform/errors/Errors.h"
#include "recording/MovieFile.h"
#include "recording/ZkdReader.h"
#include "recording/ZkdSource.h"
#include "tests/recording/ClipSourceTestSupport.h"
#include "tests/recording/CodecTestSupport.h"
#include "tests/recording/MovieFileTestSupport.h"
#include "tests/recording/ZkdTestClip.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace zk;
using namespace zk::test;
using zk::clip::FrameSpan;
using zk::clip::Ratio;

namespace clip_source_zkd_cases {
namespace {

// --- Rules ---

TEST(ClipSourceRules, FractionToPosition)
{
    // The range runs from 100 to 1100, so 0.25 gives 100 + 0.25 * 1000 = 350. Fractions outside 0
    // to 1 are held at the nearer end, and a NaN counts as the start.
    struct Case {
        double fraction;
        int64_t position;
    } cases[] = {
        {0.0, 100},
        {0.5, 600},
        {0.25, 350},
        {1.0, 1100},
        {1.5, 1100},
        {-0.5, 100},
        {std::numeric_limits<double>::quiet_NaN(), 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fraction);
        EXPECT_EQ(clip::FractionPosition(100, 1100, c.fraction), c.position);
        // The way back is computed from the position, not from c.fraction, because clamping loses
        // the input: 1.5 became 1100, which maps back to 1.0.
        EXPECT_DOUBLE_EQ(
            clip::PositionFraction(c.position, 100, 1100), (c.position - 100) / 1000.0);
    }
    // An empty range must give its one position and the fraction 0, not a division by zero.
    EXPECT_EQ(clip::FractionPosition(100, 100, 0.5), 100);
    EXPECT_EQ(clip::PositionFraction(100, 100, 100), 0.0);
}

TEST(ClipSourceRules, TimeToFrame)
{
    // Three frames at 0, 40 and 100 (a late one), the last 40 long.
    const std::vector<FrameSpan> frames = {{0, 40}, {40, 40}, {100, 40}};
    // A frame holds until the next one starts, even past its own duration: frame 1 ends at 80, but
    // time 99 still finds it because frame 2 starts at 100. Times before the first frame find
    // frame 0. Only the last frame's duration limits the search, with its end excluded: 100 + 40 =
    // 140 finds nothing.
    struct Case {
        int64_t t;
        int frame; // -1: none
    } cases[] = {
        {-10, 0},
        {0, 0},
        {39, 0},
        {40, 1},
        {99, 1},
        {100, 2},
        {139, 2},
        {140, -1},
        {1000, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        const auto found = clip::FrameForTime(frames, c.t);
        if (c.frame < 0)
            EXPECT_FALSE(found.has_value());
        else
            EXPECT_EQ(found, std::optional<size_t>(size_t(c.frame)));
    }
    EXPECT_FALSE(clip::FrameForTime({}, 0).has_value());
    // A last frame without a duration still holds its own instant.
    const FrameSpan single[] = {{50, 0}};
    EXPECT_EQ(clip::FrameForTime(single, 50), std::optional<size_t>(0));
    EXPECT_FALSE(clip::FrameForTime(single, 51).has_value());
}

TEST(ClipSourceRules, DisplayRectangleFromAspect)
{
    // Only the width is scaled and the height stays as it is: 720 * 16 / 15 = 768, and 720 * 64 /
    // 45 = 1024. A ratio with a zero term, or one as extreme as 100 to 1 either way, leaves the
    // stored width unchanged.
    struct Case {
        int32_t width;
        int32_t height;
        Ratio sar;
        int32_t displayWidth;
    } cases[] = {
        {720, 576, {16, 15}, 768},
        {720, 576, {64, 45}, 1024},
        {720, 480, {8, 9}, 640},
        {320, 240, {1, 1}, 320},
        {320, 240, {0, 1}, 320}, // unknown
        {320, 240, {1, 0}, 320},
        {320, 240, {100, 1}, 320}, // damaged
        {320, 240, {1, 100}, 320},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sar.num);
        const clip::Rect r = clip::DisplayRect(c.width, c.height, c.sar);
        EXPECT_EQ(r, (clip::Rect {0, 0, c.displayWidth, c.height}));
    }
}

TEST(ClipSourceRules, FrameRateChoice)
{
    // The average rate wins when it is usable, then the base rate, and 30 is the last resort. A
    // zero or negative numerator makes a ratio unusable, as does a zero denominator, so -5/1 with
    // 0/0 ends at 30.
    struct Case {
        Ratio average;
        Ratio base;
        double fps;
    } cases[] = {
        {{25, 1}, {50, 1}, 25.0},
        {{30000, 1001}, {30000, 1001}, 29.97003},
        {{0, 0}, {15, 1}, 15.0}, // ASF: no average
        {{0, 1}, {0, 1}, 30.0},
        {{-5, 1}, {0, 0}, 30.0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(clip::ChooseFrameRate(c.average, c.base), c.fps, 1e-4);
    // The argument is the length of a frame in microseconds: 1000000 / 40000 = 25. A length of 0
    // falls back to 30 instead of dividing by zero.
    EXPECT_NEAR(clip::ZkdFramesPerSecond(33333), 30.0, 0.001);
    EXPECT_DOUBLE_EQ(clip::ZkdFramesPerSecond(40000), 25.0);
    EXPECT_DOUBLE_EQ(clip::ZkdFramesPerSecond(0), 30.0);
}

// A container's declared duration in microseconds, as 100 ns units: what
// cannot be counted is unknown.
TEST(ClipSourceRules, DeclaredDuration)
{
    // One microsecond is ten units, so kMax / 10 is the largest value whose tenfold still fits in
    // 64 bits. One more would overflow and therefore counts as unknown, which is reported as 0,
    // the same as for a negative value.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const struct {
        int64_t microseconds;
        int64_t hns;
    } cases[] = {
        {0, 0},
        {-1, 0},
        {std::numeric_limits<int64_t>::min(), 0}, // no duration
        {1, 10},
        {3'600'000'000, 36'000'000'000},
        {kMax / 10, kMax / 10 * 10},
        {kMax / 10 + 1, 0},
        {kMax, 0},
        {int64_t(~uint64_t(0) / 10), 0}, // the most an ASF header declares
    };
    for (const auto& c : cases)
        EXPECT_EQ(clip::DeclaredDurationHns(c.microseconds), c.hns) << c.microseconds;
}

TEST(ClipSourceRules, FrameBufferGrowth)
{
    // The buffer grows only when the record is larger than it, and then to the next multiple of
    // 16384 above the record: 200001 / 16384 is 12 whole blocks, so 13 * 16384 = 212992. A record
    // that is itself an exact multiple gets one block more, as the last case shows with 20 blocks
    // growing to 21.
    struct Case {
        size_t current;
        size_t record;
        size_t grown;
    } cases[] = {
        {200000, 100, 200000},
        {200000, 200000, 200000},
        {200000, 200001, 212992},
        {212992, 212992, 212992},
        {212992, 212993, 229376},
        {200000, 16384 * 20, 16384 * 21},
    };
    for (const Case& c : cases)
        EXPECT_EQ(clip::GrownFrameBufferBytes(c.current, c.record), c.grown) << c.record;
}

// --- Clips from the writer ---

constexpr int kW = 160;
constexpr int kH = 120;
constexpr int kFrames = 40;
constexpr int kPauseAfter = 25; // frames 0..25, a pause, then 26..39

struct VideoRecord {
    int64_t position;
    uint32_t flags;
    uint32_t length;
};

// Keeps the file order, so an index in the result is also the picture number that the tests
// compare with ffmpeg's decode.
std::vector<VideoRecord> VideoRecords(const QString& path)
{
    std::vector<VideoRecord> out;
    VisitZkdRecords(path, [&](const zkd::ZkdRecord& record) {
        if (zkd::IsSearchVideo(record.header.flags))
            out.push_back({record.position, record.header.flags, record.header.length});
    });
    return out;
}

// Writes a clip through CMovieFile: `frames` pattern pictures, a pause after
// `pauseAfter` (none when negative).
void WriteClip(const QString& path, const QString& codec, int frames, int pauseAfter, int keyRate)
{
    FakePeers peers;
    CMovieFile movie(peers);
    const BITMAPINFOHEADER format = MakeRgb32Header(kW, kH);
    // A failed ASSERT leaves only this function, and the calling test goes on. Callers therefore
    // check the record or reference count, or the result of a later open, themselves.
    ASSERT_EQ(
        movie.OpenWrite(40000, 40000, path, &format, nullptr, {}, codec, 80, 0, 0x80, keyRate),
        S_OK);
    for (int i = 0; i < frames; ++i) {
        const auto frame = TestFrame(kW, kH, i * 9);
        // Times advance by 40 ms per picture, which agrees with the frame length of 40000
        // microseconds given to OpenWrite. They keep that step across the pause.
        ASSERT_EQ(movie.AddVideoFrame(frame.data(), uint32_t(i * 40)), S_OK);
        // The pause comes after the picture has been added, so picture pauseAfter closes one run
        // and the next picture opens another, marked with kFlagFirstOfRun.
        if (i == pauseAfter)
            movie.Pause();
    }
    movie.Close(false);
}

// ffmpeg's decode of the clip's video payloads joined as a raw stream.
std::vector<std::vector<uint8_t>> PayloadReference(const QString& path, const char* rawFormat)
{
    // The joined payloads have no container around them, so ffmpeg cannot be left to find the
    // format from a header; rawFormat names it ahead of the input. The pictures come from the same
    // bytes the clip source reads, so encoder loss does not enter the comparison.
    const ReadClipResult clip = ReadClip(path);
    const QString raw = path + QStringLiteral(".raw");
    WriteBytes(raw, VideoPayloads(clip));
    return ReferenceFrames(raw, kW, kH, {"-f", rawFormat});
}

// Encodes one H264 clip for the whole suite and shares its record list and ffmpeg's pictures
// through static members, as writing and decoding it for each test would be slow. Tests must only
// read these. They rely on s_records[k] and s_reference[k] describing the same picture, which
// holds when both have kFrames entries.
class ClipSourceZkd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_root = std::make_unique<TempDataRoot>();
        WriteClip(H264Path(), QStringLiteral("H264"), kFrames, kPauseAfter, 10);
        s_records = VideoRecords(H264Path());
        s_reference = PayloadReference(H264Path(), "h264");
    }
    static void TearDownTestSuite()
    {
        s_reference.clear();
        s_records.clear();
        s_root.reset();
    }
    // Valid only between SetUpTestSuite and TearDownTestSuite, since it goes through s_root.
    static QString H264Path() { return s_root->file(QStringLiteral("h264.zkd")); }

    // Which frame of the reference the picture is; fails below 40 dB.
    static int FrameOf(const std::vector<uint8_t>& picture)
    {
        double psnr = 0;
        const size_t best = BestMatch(picture.data(), s_reference, kW, kH, &psnr);
        // A low PSNR marks the test as failed but does not stop it; the nearest index is still
        // returned, so the caller's own comparison reports as well.
        EXPECT_GE(psnr, 40.0);
        return int(best);
    }
    static int RecordIndex(int64_t position)
    {
        for (size_t i = 0; i < s_records.size(); ++i) {
            if (s_records[i].position == position)
                return int(i);
        }
        return -1;
    }

    static std::unique_ptr<TempDataRoot> s_root;
    static std::vector<VideoRecord> s_records;
    static std::vector<std::vector<uint8_t>> s_reference;
};
std::unique_ptr<TempDataRoot> ClipSourceZkd::s_root;
std::vector<VideoRecord> ClipSourceZkd::s_records;
std::vector<std::vector<uint8_t>> ClipSourceZkd::s_reference;

TEST_F(ClipSourceZkd, OpenFacts)
{
    // Both counts must match before any index comparison means something: one lost or extra
    // picture in the decode would shift all the later ones.
    ASSERT_EQ(s_records.size(), size_t(kFrames));
    ASSERT_EQ(s_reference.size(), size_t(kFrames));
    CClipSource source;
    ASSERT_EQ(source.Open(H264Path()), S_OK);
    EXPECT_DOUBLE_EQ(source.FramesPerSecond(), 25.0);
    EXPECT_FALSE(source.HasAudio());
    EXPECT_EQ(source.FrameRect(), (clip::Rect {0, 0, kW, kH}));
    EXPECT_EQ(source.DisplayRect(), source.FrameRect());
    EXPECT_EQ(source.OutputFormat().biBitCount, 32);
    EXPECT_EQ(source.OutputFormat().biSizeImage, uint32_t(kW * kH * 4));
    EXPECT_EQ(source.InputFormat().biCompression, zkd::FourCc("H264"));
    EXPECT_EQ(source.FirstRecord(), s_records.front().position);
    // The range used for fractions starts at the first video record and ends at the file size. Its
    // end therefore lies behind the start of the last record, where no further frame begins.
    EXPECT_EQ(source.FileEnd(), QFileInfo(H264Path()).size());
    EXPECT_GT(source.Duration(), 0);
    EXPECT_EQ(source.FrameBufferBytes(), clip::kInitialFrameBufferBytes);
}

// Record k read from its position is frame k of ffmpeg's decode.
TEST_F(ClipSourceZkd, EveryRecordIsFfmpegsFrame)
{
    CClipSource source;
    ASSERT_EQ(source.Open(H264Path()), S_OK);
    std::vector<uint8_t> picture(source.OutputFormat().biSizeImage);
    // From the end to the start, so every read starts its own key-frame list.
    for (int k = kFrames - 1; k >= 0; --k) {
        SCOPED_TRACE(k);
        // A picture between key frames needs the ones before it, so reading record 13 alone means
        // decoding from key record 10 onward. Only the requested picture may come out, not an
        // earlier one of its group.
        ASSERT_EQ(source.ReadFrameAt(s_records[size_t(k)].position, picture.data(), false), S_OK);
        EXPECT_EQ(FrameOf(picture), k);
        // After a read the current position is the start of the record that was shown, not the
        // place behind it. NextFrame and PreviousFrame are relative to this record.
        EXPECT_EQ(source.CurrentPosition(), s_records[size_t(k)].position);
        // The fraction is a share of the bytes and not of the time, so records of different
        // lengths move it by different amounts.
        EXPECT_DOUBLE_EQ(source.Fraction(),
            double(s_records[size_t(k)].position - source.FirstRecord())
                / double(source.FileEnd() - source.FirstRecord()));
    }
}

TEST_F(ClipSourceZkd, PositionsFractionsAndSteps)
{
    ASSERT_EQ(s_records.size(), size_t(kFrames));
    // What the cases rely on: key frames every 10, and the pause.
    ASSERT_TRUE(s_records[10].flags & zkd::kFlagKeyFrame);
    ASSERT_FALSE(s_records[9].flags & zkd::kFlagKeyFrame);
    ASSERT_TRUE(s_records[kPauseAfter + 1].flags & zkd::kFlagFirstOfRun);
    ASSERT_FALSE(s_records[kPauseAfter].flags & zkd::kFlagFirstOfRun);
    const int64_t first = s_records.front().position;
    const int64_t end = QFileInfo(H264Path()).size();
    // Half of the byte range usually falls inside a record. A forward read from there takes the
    // first record starting at or after it, which is what the loop below looks for.
    const int64_t half = clip::FractionPosition(first, end, 0.5);
    int atHalf = 0;
    while (s_records[size_t(atHalf)].position < half)
        ++atHalf;

    enum class Op { Fraction, At, AtBackwards, Next, Previous, Time };
    // A forward read accepts a record that starts exactly at the position, while a backward read
    // wants one that starts before it. So from inside record 12, forward gives 13 and backward
    // gives 12, but from the exact start of record 12 backward gives 11.
    struct Case {
        const char* name;
        int before; // a record read first, or -1
        Op op;
        double value; // fraction, or a record index (plus a byte offset in
                      // hundredths: 12.20 is 20 bytes into record 12's header)
        int frame; // -1: E_FAIL
    } cases[] = {
        {"fraction 0", -1, Op::Fraction, 0.0, 0},
        {"fraction 0.5", -1, Op::Fraction, 0.5, atHalf},
        {"fraction 1.0 falls back to the last frame", -1, Op::Fraction, 1.0, kFrames - 1},
        {"inside a payload, forward", -1, Op::At, 12.20, 13},
        {"inside a payload, backwards", -1, Op::AtBackwards, 12.20, 12},
        {"at a record, backwards", -1, Op::AtBackwards, 12.0, 11},
        {"next from the open", -1, Op::Next, 0, 0},
        {"previous from a key frame", 10, Op::Previous, 0, 9},
        {"next within a group", 13, Op::Next, 0, 14},
        {"next across the pause", kPauseAfter, Op::Next, 0, kPauseAfter + 1},
        {"previous across the pause", kPauseAfter + 1, Op::Previous, 0, kPauseAfter},
        {"next after the last frame", kFrames - 1, Op::Next, 0, -1},
        {"previous from the first frame", 0, Op::Previous, 0, -1},
        {"time of half the duration", -1, Op::Time, 0.5, atHalf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a newly opened source, so that its result depends only on the record
        // named in `before` and not on the case that ran earlier.
        CClipSource source;
        ASSERT_EQ(source.Open(H264Path()), S_OK);
        std::vector<uint8_t> picture(source.OutputFormat().biSizeImage, 0xA5);
        if (c.before >= 0) {
            ASSERT_EQ(
                source.ReadFrameAt(s_records[size_t(c.before)].position, picture.data(), false),
                S_OK);
        }
        // The preparing read has written a picture, so the pattern is laid down again. Otherwise a
        // failing step that touched the buffer could not be told from one that left it alone.
        std::fill(picture.begin(), picture.end(), 0xA5);
        const int record = int(c.value);
        // The fraction of c.value holds the byte offset in hundredths. 12.20 - 12 may come out
        // just below 0.2, so the product is rounded to 20 and not truncated to 19. The other
        // operations do not use this position.
        const int64_t at = c.op == Op::At || c.op == Op::AtBackwards
            ? s_records[size_t(record)].position + std::lround((c.value - record) * 100)
            : 0;
        // Neither S_OK nor E_FAIL, so an operation without a branch in the switch fails its case
        // whichever outcome was expected.
        HRESULT hr = E_UNEXPECTED;
        switch (c.op) {
        case Op::Fraction:
            hr = source.SeekFraction(picture.data(), c.value);
            break;
        case Op::At:
            hr = source.ReadFrameAt(at, picture.data(), false);
            break;
        case Op::AtBackwards:
            hr = source.ReadFrameAt(at, picture.data(), true);
            break;
        case Op::Next:
            hr = source.NextFrame(picture.data());
            break;
        case Op::Previous:
            hr = source.PreviousFrame(picture.data());
            break;
        case Op::Time:
            // Half of the duration is expected to show the same record as half of the byte range,
            // which is why both cases use atHalf.
            hr = source.ReadFrameAtTime(
                picture.data(), int64_t(double(source.Duration()) * c.value));
            break;
        }
        // A step past either end must report E_FAIL and leave the caller's picture as it was, so
        // the last good picture can stay on show.
        if (c.frame < 0) {
            EXPECT_EQ(hr, E_FAIL);
            EXPECT_TRUE(
                std::all_of(picture.begin(), picture.end(), [](uint8_t b) { return b == 0xA5; }));
            continue;
        }
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(FrameOf(picture), c.frame);
        EXPECT_EQ(source.CurrentPosition(), s_records[size_t(c.frame)].position);
    }
}

TEST(ClipSourceZkdClips, MjpgClipReadsFrameByFrame)
{
    TempDataRoot root;
    const QString path = root.file(QStringLiteral("mjpg.zkd"));
    // Eight pictures and no pause, as pauseAfter is negative.
    WriteClip(path, QStringLiteral("MJPG"), 8, -1, 30);
    const auto reference = PayloadReference(path, "mjpeg");
    ASSERT_EQ(reference.size(), 8u);
    CClipSource source;
    ASSERT_EQ(source.Open(path), S_OK);
    EXPECT_EQ(source.InputFormat().biCompression, zkd::FourCc("MJPG"));
    std::vector<uint8_t> picture(source.OutputFormat().biSizeImage);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        // The first step after opening shows record 0 and does not skip it, so eight steps give
        // pictures 0 to 7 and the ninth, below, fails.
        ASSERT_EQ(source.NextFrame(picture.data()), S_OK);
        double psnr = 0;
        EXPECT_EQ(BestMatch(picture.data(), reference, kW, kH, &psnr), size_t(i));
        EXPECT_GE(psnr, 40.0);
    }
    EXPECT_EQ(source.NextFrame(picture.data()), E_FAIL);
}

// An XVID clip built from ffmpeg's MPEG-4 packets (the codec layer decodes
// XVID with the MPEG-4 decoder): record k is frame k of ffmpeg's decode.
TEST(ClipSourceZkdClips, XvidClipFromMpeg4Packets)
{
    TempDataRoot root;
    const QString avi = root.file(QStringLiteral("xvid.avi"));
    // The group length of 12 has to agree with the `i % 12` below, which sets the key-frame flags:
    // of 30 pictures, 0, 12 and 24 are marked. A different value here would mark pictures that
    // cannot be decoded on their own.
    ASSERT_TRUE(MakeTestClip(
        avi, kW, kH, 25, 30, {"-c:v", "mpeg4", "-vtag", "XVID", "-g", "12", "-q:v", "3"}));
    const DemuxedStream stream = Demux(avi, MediaKind::Video);
    ASSERT_EQ(stream.packets.size(), 30u);
    const auto reference = ReferenceFrames(avi, kW, kH);
    ASSERT_EQ(reference.size(), 30u);
    ZkdTestClip clip(40000, std::nullopt, TestVideoFormat(kW, kH, "XVID"));
    std::vector<int64_t> positions;
    for (size_t i = 0; i < stream.packets.size(); ++i) {
        // Every twelfth picture is an I-VOP; each carries the stream headers
        // so that reading can start there.
        std::vector<uint8_t> payload = stream.packets[i];
        const bool key = i % 12 == 0;
        // Packet 0 is stored as it came from the demuxer; only packets 12 and 24 get the extradata
        // put in front.
        if (key && i > 0)
            payload.insert(payload.begin(), stream.extradata.begin(), stream.extradata.end());
        positions.push_back(clip.Add(key ? zkd::kFlagKeyFrame : 0, uint32_t(i * 40), payload));
    }
    const QString path = root.file(QStringLiteral("xvid.zkd"));
    WriteBytes(path, clip.bytes);
    CClipSource source;
    ASSERT_EQ(source.Open(path), S_OK);
    std::vector<uint8_t> picture(source.OutputFormat().biSizeImage);
    // The order jumps back and forth on purpose. 29 then 0 goes from the last group to the first,
    // and 11, 12, 13 crosses a group border, so a decoder state kept from the previous read would
    // show up as a wrong picture.
    for (const int k : {29, 0, 11, 12, 13, 24, 5}) {
        SCOPED_TRACE(k);
        ASSERT_EQ(source.ReadFrameAt(positions[size_t(k)], picture.data(), false), S_OK);
        double psnr = 0;
        EXPECT_EQ(BestMatch(picture.data(), reference, kW, kH, &psnr), size_t(k));
        EXPECT_GE(psnr, 40.0);
    }
}

// Clips built record by record: no readable frame, a fourcc without a
// decoder, a picture of another size than the header's.
TEST(ClipSourceZkdClips, ClipsWithoutAReadableFrame)
{
    TempDataRoot root;
    // Only audio records.
    ZkdTestClip audioOnly(40000, TestPcmFormat(8000, 1, 16));
    for (uint32_t i = 0; i < 20; ++i)
        audioOnly.Add(zkd::kFlagAudio, i * 320, 640);
    const QString audioPath = root.file(QStringLiteral("audio.zkd"));
    WriteBytes(audioPath, audioOnly.bytes);
    CClipSource source;
    ASSERT_EQ(source.Open(audioPath), S_OK);
    // Without a video record the clip still opens and reports a duration of 1, not 0. Seeks and
    // steps must then fail one by one below instead of the open failing.
    EXPECT_EQ(source.Duration(), 1);
    EXPECT_TRUE(source.HasAudio());
    std::vector<uint8_t> picture(source.OutputFormat().biSizeImage, 0xA5);
    EXPECT_EQ(source.SeekFraction(picture.data(), 0.0), E_FAIL);
    EXPECT_EQ(source.SeekFraction(picture.data(), 0.5), E_FAIL);
    EXPECT_EQ(source.SeekFraction(picture.data(), 1.0), E_FAIL);
    EXPECT_EQ(source.ReadFrameAtTime(picture.data(), 0), E_FAIL);
    EXPECT_EQ(source.NextFrame(picture.data()), E_FAIL);
    EXPECT_EQ(source.PreviousFrame(picture.data()), E_FAIL);
    EXPECT_TRUE(std::all_of(picture.begin(), picture.end(), [](uint8_t b) { return b == 0xA5; }));

    // A missing file, and one too short for the formats.
    EXPECT_EQ(
        source.Open(root.file(QStringLiteral("none.zkd"))), TopBitError(ERROR_FILE_NOT_FOUND));
    const QString shortPath = root.file(QStringLiteral("short.zkd"));
    WriteBytes(
        shortPath, std::vector<uint8_t>(audioOnly.bytes.begin(), audioOnly.bytes.begin() + 40));
    EXPECT_EQ(source.Open(shortPath), TopBitError(ERROR_HANDLE_EOF));

    // A compressor the program has no decoder for: one log line names it.
    ZkdTestClip divx(40000, std::nullopt, TestVideoFormat(kW, kH, "DIVX"));
    divx.Add(zkd::kFlagKeyFrame, 0, 100);
    const QString divxPath = root.file(QStringLiteral("divx.zkd"));
    WriteBytes(divxPath, divx.bytes);
    auto block = std::make_unique<SharedStatusBlock>();
    ResetSharedStatusBlock(*block);
    AttachMessageLog(block.get(), false, [] {});
    // Cleared after attaching, so that the one record expected below can only come from the open
    // that follows.
    ClearLog();
    EXPECT_EQ(source.Open(divxPath), E_FAIL);
    EXPECT_FALSE(source.IsOpen());
    const std::vector<LogRecord> log = CopyLogRecords();
    // The log is detached before the ASSERT that follows. A failed ASSERT returns from the test
    // and destroys the status block, which must not happen while the log is still attached to it.
    DetachMessageLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(QString::fromUtf16(log[0].source), QStringLiteral("divx.zkd"));
    EXPECT_EQ(QString::fromUtf16(log[0].text), QStringLiteral("Cannot play a clip compressed as \"DIVX\""));
    EXPECT_EQ(log[0].level, 2);

    // An H.264 clip whose header claims twice the size of its pictures: a
    // picture of another size is never written.
    const QString real = root.file(QStringLiteral("real.zkd"));
    WriteClip(real, QStringLiteral("H264"), 12, -1, 10);
    std::vector<uint8_t> bytes = ReadBytes(real);
    // The video format follows the file header and the audio format. In a BITMAPINFOHEADER the
    // width lies at byte 4 and the height at byte 8, both little-endian: the doubled width 320 is
    // written as 0x40, 0x01, 0, 0.
    const int64_t video = zkd::kFileHeaderBytes + zkd::kWaveFormatBytes;
    for (int b = 0; b < 4; ++b) {
        bytes[size_t(video + 4 + b)] = uint8_t((kW * 2) >> (8 * b));
        bytes[size_t(video + 8 + b)] = uint8_t((kH * 2) >> (8 * b));
    }
    const QString lying = root.file(QStringLiteral("lying.zkd"));
    WriteBytes(lying, bytes);
    // The open succeeds because the formats agree with each other. The wrong size shows only once
    // a picture has been decoded, so it is the read that has to fail.
    ASSERT_EQ(source.Open(lying), S_OK);
    picture.assign(source.OutputFormat().biSizeImage, 0xA5);
    EXPECT_EQ(source.SeekFraction(picture.data(), 0.0), E_FAIL);
    EXPECT_TRUE(std::all_of(picture.begin(), picture.end(), [](uint8_t b) { return b == 0xA5; }));
}

// Damaged and hostile clips: every file of the zkd fuzz corpus and fixtures
// opens or fails cleanly, and reads stay inside the output frame.
TEST(ClipSourceZkdClips, FuzzCorpusAndDamage)
{
    TempDataRoot root;
    QStringList files;
    for (const QString& dir : {SourcePath(QStringLiteral("tests/fuzz/corpus/zkd")),
             SourcePath(QStringLiteral("tests/fixtures/zkd"))}) {
        for (const QString& name : QDir(dir).entryList(QDir::Files))
            files << dir + u'/' + name;
    }
    // An empty list would mean that the directories were not found, and the test would go on
    // without the corpus.
    ASSERT_FALSE(files.isEmpty());
    // And truncations of a real clip, and its first bytes.
    const QString real = root.file(QStringLiteral("real.zkd"));
    WriteClip(real, QStringLiteral("H264"), 12, -1, 10);
    const std::vector<uint8_t> whole = ReadBytes(real);
    // The cuts end in the file header, at the smallest accepted file size, in the middle and five
    // bytes before the end.
    for (const size_t keep :
        {size_t(10), size_t(zkd::kMinFileBytes), whole.size() / 2, whole.size() - 5}) {
        const QString cut = root.file(QStringLiteral("cut%1.zkd").arg(keep));
        WriteBytes(cut, std::vector<uint8_t>(whole.begin(), whole.begin() + ptrdiff_t(keep)));
        files << cut;
    }
    for (const QString& file : files) {
        SCOPED_TRACE(file.toStdString());
        const QString copy = root.file(QStringLiteral("case.zkd"));
        // QFile::copy does not overwrite, so the copy of the previous round has to go first.
        // Working on a copy keeps the files of the source tree untouched.
        QFile::remove(copy);
        ASSERT_TRUE(QFile::copy(file, copy));
        CClipSource source;
        const HRESULT hr = source.Open(copy);
        // Refusing a damaged file is a valid result. The checks below apply to files that did
        // open.
        if (FAILED(hr))
            continue;
        ASSERT_LE(source.OutputFormat().biWidth, 8192);
        // One byte more than a picture needs. It keeps its value 0x5A unless a read writes past
        // the end of the output frame, which the check after the reads would notice.
        std::vector<uint8_t> picture(size_t(source.OutputFormat().biSizeImage) + 1, 0x5A);
        for (const double f : {0.0, 0.5, 1.0}) {
            const HRESULT read = source.SeekFraction(picture.data(), f);
            EXPECT_TRUE(read == S_OK || read == E_FAIL || read == E_OUTOFMEMORY) << read;
        }
        const HRESULT next = source.NextFrame(picture.data());
        EXPECT_TRUE(next == S_OK || next == E_FAIL || next == E_OUTOFMEMORY) << next;
        EXPECT_EQ(picture.back(), 0x5A);
        // A record header can claim any length, so the buffer must stay within a limit tied to the
        // picture size. The 16384 leaves room for one step of the block-wise growth.
        EXPECT_LE(source.FrameBufferBytes(),
            size_t(source.OutputFormat().biSizeImage) + 65536 + 16384
                + clip::kInitialFrameBufferBytes);
    }
}

// A writer child appends to a clip while it is read: only whole records are
// read, and what it appends later reads too.
TEST(ClipSourceZkdChild, AppendsInTwoSteps)
{
    // In a normal run this test skips itself. It does its work only when the parent test starts it
    // as a child, with the two paths and the cut passed in the environment.
    if (!IsChildRun())
        GTEST_SKIP() << "runs as a child of ClipSourceZkdClips.ClipBeingWritten";
    const QString from = qEnvironmentVariable("ZK_CLIP_FROM");
    const QString to = qEnvironmentVariable("ZK_CLIP_TO");
    const size_t cut = size_t(qEnvironmentVariable("ZK_CLIP_CUT").toLongLong());
    const std::vector<uint8_t> bytes = ReadBytes(from);
    ASSERT_LT(cut, bytes.size());
    QFile out(to);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    ASSERT_EQ(out.write(reinterpret_cast<const char*>(bytes.data()), qint64(cut)), qint64(cut));
    // The first part must have left QFile's buffer before the ready file appears, or the parent
    // could open a clip that is still shorter than the cut.
    ASSERT_TRUE(out.flush());
    QFile(to + QStringLiteral(".ready")).open(QIODevice::WriteOnly);
    // Holds the file open and incomplete until the parent has made its checks. The rest is then
    // appended through the same handle, so the parent's source sees its own file grow.
    ASSERT_TRUE(WaitUntil([&] { return QFile::exists(to + QStringLiteral(".go")); }, 60000));
    const qint64 rest = qint64(bytes.size() - cut);
    ASSERT_EQ(out.write(reinterpret_cast<const char*>(bytes.data() + cut), rest), rest);
    out.close();
}

TEST(ClipSourceZkdClips, ClipBeingWrittenByAChild)
{
    TempDataRoot root;
    const QString whole = root.file(QStringLiteral("whole.zkd"));
    WriteClip(whole, QStringLiteral("H264"), 20, -1, 10);
    const std::vector<VideoRecord> records = VideoRecords(whole);
    ASSERT_EQ(records.size(), 20u);
    const auto reference = PayloadReference(whole, "h264");
    ASSERT_EQ(reference.size(), 20u);
    // The child stops inside record 15's payload.
    const int64_t cut = records[15].position + zkd::kRecordHeaderBytes + records[15].length / 2;
    const QString growing = root.file(QStringLiteral("growing.zkd"));
    const int pid = StartSelfAsChild(QStringLiteral("ClipSourceZkdChild.AppendsInTwoSteps"),
        {QStringLiteral("ZK_CLIP_FROM=") + whole, QStringLiteral("ZK_CLIP_TO=") + growing,
            QStringLiteral("ZK_CLIP_CUT=%1").arg(cut)},
        RunAs::Self);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(
        WaitUntil([&] { return QFile::exists(growing + QStringLiteral(".ready")); }, 60000));

    CClipSource source;
    ASSERT_EQ(source.Open(growing), S_OK);
    std::vector<uint8_t> picture(source.OutputFormat().biSizeImage);
    const auto frameOf = [&] { return BestMatch(picture.data(), reference, kW, kH); };
    // The end of the file lies inside record 15, so the seek has to fall back to record 14, the
    // last whole one.
    ASSERT_EQ(source.SeekFraction(picture.data(), 1.0), S_OK);
    EXPECT_EQ(frameOf(), 14u);
    // Reaches record 14 a second way, by a step from 13, so that the failing step after it starts
    // from a known record.
    ASSERT_EQ(source.ReadFrameAt(records[13].position, picture.data(), false), S_OK);
    ASSERT_EQ(source.NextFrame(picture.data()), S_OK);
    EXPECT_EQ(frameOf(), 14u);
    EXPECT_EQ(source.NextFrame(picture.data()), E_FAIL); // record 15 is not whole yet

    // Given only after the failing step above; any earlier and the child might have completed
    // record 15 already.
    QFile(growing + QStringLiteral(".go")).open(QIODevice::WriteOnly);
    QString output;
    // Waiting for the child's exit makes sure the rest is written. The source is not opened again:
    // the failed step must have left it at record 14, so the same call now gives 15.
    ASSERT_EQ(WaitChild(pid, 60000, &output), 0) << output.toStdString();
    ASSERT_EQ(source.NextFrame(picture.data()), S_OK);
    EXPECT_EQ(frameOf(), 15u);
}

} // namespace

} // namespace clip_source_zkd_cases
