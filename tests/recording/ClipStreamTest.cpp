// The zkd stream player: its range and ring arithmetic by tables, then clips
// from the clip writer played on the test clock (frames at their times and
// equal to ffmpeg's decode, speeds, catching up, ranges that wrap and end, a
// clip that grows after open, the end and playing again, the audio through
// ReadAudio) and damaged files.

#include "recording/ClipStream.h"

#include "app/WaveFormat.h"
#include "platform/clock/Clock.h"
#include "platform/sync/Sync.h"
#include "recording/MovieFile.h"
#include "recording/ZkdReader.h"
#include "recording/ZkdSource.h"
#include "tests/recording/ClipSourceTestSupport.h"
#include "tests/recording/MovieFileTestSupport.h"
#include "tests/recording/ZkdTestClip.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cstring>
#include <mutex>

using namespace zk;
using namespace zk::test;

namespace {

// --- Tables ---

TEST(ClipStreamRules, RangesAndRings)
{
    const struct {
        int64_t position, start, end;
        bool in;
    } ranges[] = {
        {100, 50, 200, true},
        {199, 50, 200, true},
        {200, 50, 200, false},
        {10, 50, 200, true}, // before the start of a plain range still plays
        {300, 200, 100, true}, // a wrapping range: past the start
        {50, 200, 100, true}, // ... and after the wrap, before the end
        {150, 200, 100, false},
        {100, 200, 100, false},
    };
    for (const auto& c : ranges)
        EXPECT_EQ(clipstream::InRange(c.position, c.start, c.end), c.in) << c.position;

    const struct {
        int64_t read, write, length, free, contiguous;
    } rings[] = {
        {0, 0, 100, 99, 0},
        {0, 99, 100, 0, 99},
        {10, 9, 100, 0, 90},
        {50, 20, 100, 29, 50},
        {20, 50, 100, 69, 30},
    };
    for (const auto& c : rings) {
        SCOPED_TRACE(c.read * 1000 + c.write);
        EXPECT_EQ(clipstream::RingFree(c.read, c.write, c.length), c.free);
        EXPECT_EQ(clipstream::RingContiguous(c.read, c.write, c.length), c.contiguous);
    }
    // Ten seconds, computed in 64 bits.
    EXPECT_EQ(clipstream::RingBytes(TestPcmFormat(8000, 1, 16)), 160000);
    EXPECT_EQ(clipstream::RingBytes(TestPcmFormat(192000, 2, 16)), 7680000);
    zkd::WaveFormatEx huge = TestPcmFormat(8000, 1, 8);
    huge.nBlockAlign = 0xFFFF;
    huge.nSamplesPerSec = 0xFFFFFFFF;
    EXPECT_EQ(clipstream::RingBytes(huge), int64_t(0xFFFF) * 0xFFFFFFFF * 10);

    // 16 kB a second: audio is dropped once it trails the clock by more
    // than 0.2 s (3,200 bytes).
    const auto f = TestPcmFormat(8000, 1, 16);
    EXPECT_FALSE(clipstream::AudioTrails(16000, 1000.0, f));
    EXPECT_FALSE(clipstream::AudioTrails(16000 - 3200, 1000.0, f));
    EXPECT_TRUE(clipstream::AudioTrails(16000 - 3201, 1000.0, f));
}

// --- Clips from the writer ---

constexpr int kW = 160;
constexpr int kH = 120;
constexpr int kFrames = 40;
constexpr int kKeyRate = 10;
constexpr uint32_t kFrameMs = 40;
constexpr uint32_t kRate = 8000;
constexpr uint32_t kSamplesPerFrame = kRate * kFrameMs / 1000;

struct VideoRecord {
    int64_t payload; // position after the header
    uint32_t flags;
};

std::vector<VideoRecord> VideoRecords(const QString& path)
{
    std::vector<VideoRecord> out;
    VisitZkdRecords(path, [&](const zkd::ZkdRecord& record) {
        if (zkd::IsStreamVideo(record.header.flags))
            out.push_back({record.PayloadPosition(), record.header.flags});
    });
    return out;
}

// `frames` pattern pictures 40 ms apart (H.264, a key frame every ten), each
// followed by 40 ms of 8 kHz mono 16-bit audio whose samples count up.
void WriteClip(const QString& path, int frames)
{
    FakePeers peers;
    CMovieFile movie(peers);
    const BITMAPINFOHEADER format = MakeRgb32Header(kW, kH);
    WAVEFORMATEX pcm {WAVE_FORMAT_PCM, 1, kRate, kRate * 2, 2, 16, 18};
    ASSERT_EQ(movie.OpenWrite(kFrameMs * 1000, kFrameMs * 1000, path, &format, &pcm, {},
                  QStringLiteral("H264"), 80, 0, 0x80, kKeyRate),
        S_OK);
    int16_t sample = 0;
    for (int i = 0; i < frames; ++i) {
        const auto frame = TestFrame(kW, kH, i * 9);
        ASSERT_EQ(movie.AddVideoFrame(frame.data(), uint32_t(i) * kFrameMs), S_OK);
        std::vector<int16_t> block(kSamplesPerFrame);
        for (int16_t& s : block)
            s = sample++;
        ASSERT_EQ(movie.AddAudio(
                      reinterpret_cast<const uint8_t*>(block.data()), uint32_t(block.size() * 2)),
            S_OK);
    }
    movie.Close(false);
}

std::vector<std::vector<uint8_t>> PayloadReference(const QString& path)
{
    const ReadClipResult clip = ReadClip(path);
    const QString raw = path + QStringLiteral(".raw");
    QFile file(raw);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    const auto payloads = VideoPayloads(clip);
    file.write(reinterpret_cast<const char*>(payloads.data()), qint64(payloads.size()));
    file.close();
    return ReferenceFrames(raw, kW, kH, {"-f", "h264"});
}

// One displayed frame: its record, the test clock then, and the picture.
struct Shown {
    int record = -1;
    uint64_t atMs = 0;
    std::vector<uint8_t> picture;
};

class ClipStreamPlay : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_root = std::make_unique<TempDataRoot>();
        WriteClip(Path(), kFrames);
        s_records = VideoRecords(Path());
        s_reference = PayloadReference(Path());
    }
    static void TearDownTestSuite()
    {
        s_reference.clear();
        s_records.clear();
        s_root.reset();
    }
    static QString Path() { return s_root->file(QStringLiteral("clip.zkd")); }
    static int RecordAt(int64_t payload)
    {
        for (size_t i = 0; i < s_records.size(); ++i) {
            if (s_records[i].payload == payload)
                return int(i);
        }
        return -1;
    }
    // The header position of record k (where a viewer would start).
    static int64_t StartOf(int k) { return s_records[size_t(k)].payload - zkd::kRecordHeaderBytes; }

    // Watches every displayed frame.
    void Watch(bool pictures = false)
    {
        m_stream.SetFrameHookForTesting([this, pictures](int64_t position) {
            Shown shown {RecordAt(position), m_clock.NowMs() - m_playStartMs, {}};
            if (pictures)
                m_stream.FrameCopy(shown.picture);
            std::lock_guard lock(m_shownMutex);
            m_shown.push_back(std::move(shown));
        });
    }
    std::vector<Shown> TakeShown()
    {
        std::lock_guard lock(m_shownMutex);
        return std::exchange(m_shown, {});
    }
    // After Play (which starts the reader): the reader has queued what it
    // can (it never waits on the test clock), so the queue stays the same for
    // a while. The decoder may have found the queue empty before; it then
    // waits one round of the clock and finds it full.
    void LetReaderFill()
    {
        size_t last = SIZE_MAX;
        int same = 0;
        WaitUntil(
            [&] {
                const size_t now = m_stream.QueuedRecords();
                same = now == last ? same + 1 : 0;
                last = now;
                return same >= 5;
            },
            15000, 30);
    }
    // The decoder has finished its round: it waits for a time still to come.
    bool DecoderIdle()
    {
        return WaitUntil([&] {
            return m_stream.Ended()
                || (m_clock.Sleepers() == 1 && m_clock.EarliestDeadlineMs() > m_clock.NowMs());
        });
    }
    // Moves the clock on in rounds of `roundMs`, each time letting the
    // decoder finish, until the stream ends or `totalMs` passed.
    void Run(uint64_t totalMs, uint64_t roundMs = 20)
    {
        ASSERT_TRUE(DecoderIdle());
        for (uint64_t done = 0; done < totalMs && !m_stream.Ended(); done += roundMs) {
            m_clock.Advance(roundMs);
            ASSERT_TRUE(DecoderIdle());
        }
    }
    // Starts the stream's threads and lets the reader fill its queue.
    void Play()
    {
        m_playStartMs = m_clock.NowMs();
        ASSERT_EQ(m_stream.Play(&m_event), S_OK);
        LetReaderFill();
    }

    static std::unique_ptr<TempDataRoot> s_root;
    static std::vector<VideoRecord> s_records;
    static std::vector<std::vector<uint8_t>> s_reference;

    TestClock m_clock;
    CClipStream m_stream {m_clock};
    Event m_event {EventReset::Auto};
    uint64_t m_playStartMs = 0;
    std::mutex m_shownMutex;
    std::vector<Shown> m_shown;
};
std::unique_ptr<TempDataRoot> ClipStreamPlay::s_root;
std::vector<VideoRecord> ClipStreamPlay::s_records;
std::vector<std::vector<uint8_t>> ClipStreamPlay::s_reference;

// Each frame is shown within one 20 ms round of its time, and it is ffmpeg's
// decode of its record. At the end the last frame stays; a seek plays again;
// the frame event was set.
TEST_F(ClipStreamPlay, FramesAtTheirTimesAreFfmpegsFrames)
{
    ASSERT_EQ(s_records.size(), size_t(kFrames));
    ASSERT_EQ(s_reference.size(), size_t(kFrames));
    Watch(true);
    ASSERT_EQ(m_stream.Open(Path(), StartOf(0), false, 0.0, 1.0), S_OK);
    EXPECT_TRUE(m_stream.HasAudio());
    EXPECT_EQ(m_stream.OutputFormat().biWidth, kW);
    Play();
    Run(kFrames * kFrameMs + 200);
    ASSERT_TRUE(WaitUntil([&] { return m_stream.Ended(); }));
    EXPECT_TRUE(m_event.Wait(0));
    const std::vector<Shown> shown = TakeShown();
    ASSERT_EQ(shown.size(), size_t(kFrames));
    for (int k = 0; k < kFrames; ++k) {
        SCOPED_TRACE(k);
        const Shown& s = shown[size_t(k)];
        EXPECT_EQ(s.record, k);
        EXPECT_GE(s.atMs, uint64_t(k) * kFrameMs);
        EXPECT_LE(s.atMs, uint64_t(k) * kFrameMs + 20);
        EXPECT_GE(PsnrBottomUpVsTopDown(s.picture.data(), s_reference[size_t(k)], kW, kH), 40.0);
    }
    // The last frame stays.
    std::vector<uint8_t> last;
    ASSERT_TRUE(m_stream.FrameCopy(last));
    EXPECT_GE(PsnrBottomUpVsTopDown(last.data(), s_reference.back(), kW, kH), 40.0);
    EXPECT_NEAR(m_stream.Position(),
        double(s_records.back().payload - m_stream.FirstRecord())
            / double(m_stream.FileEnd() - m_stream.FirstRecord()),
        1e-9);

    // Play without a seek ends at once; after a seek to the start it plays
    // from the first frame again.
    m_stream.Seek(0.0);
    EXPECT_FALSE(m_stream.Ended());
    Play();
    Run(100);
    const std::vector<Shown> again = TakeShown();
    ASSERT_GE(again.size(), 2u);
    EXPECT_EQ(again[0].record, 0);
    EXPECT_EQ(again[1].record, 1);
    // Close in the middle joins every thread.
    m_stream.Close();
    EXPECT_FALSE(m_stream.IsOpen());
    EXPECT_EQ(m_clock.Sleepers(), 0u);
}

// The clock runs at the speed: frame k shows at k x 40 / speed.
TEST_F(ClipStreamPlay, SpeedScalesTheClock)
{
    for (const double speed : {2.0, 0.5}) {
        SCOPED_TRACE(speed);
        Watch();
        ASSERT_EQ(m_stream.Open(Path(), StartOf(0), false, 0.0, 1.0), S_OK);
        ASSERT_TRUE(m_stream.SetSpeed(speed));
        Play();
        Run(uint64_t(20 * kFrameMs / speed));
        const std::vector<Shown> shown = TakeShown();
        ASSERT_GE(shown.size(), 15u);
        for (size_t i = 0; i < shown.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(shown[i].record, int(i));
            const double due = double(i) * kFrameMs / speed;
            EXPECT_GE(double(shown[i].atMs) + 0.5, due);
            EXPECT_LE(double(shown[i].atMs), due + 20 + 0.5);
        }
        m_stream.Close();
    }
}

// Off speed the audio follows the frames: each frame moves the ring's read
// index to where the reader was when it queued that frame.
TEST_F(ClipStreamPlay, OffSpeedAudioFollowsEachFrame)
{
    Watch();
    ASSERT_EQ(m_stream.Open(Path(), StartOf(0), false, 0.0, 1.0), S_OK);
    ASSERT_TRUE(m_stream.SetSpeed(2.0));
    Play();
    Run(100);
    const std::vector<Shown> shown = TakeShown();
    ASSERT_GE(shown.size(), 4u);
    // Frame k was queued after the audio of frames 0..k-1.
    std::array<int16_t, 8> block {};
    ASSERT_TRUE(m_stream.ReadAudio(sizeof block, reinterpret_cast<uint8_t*>(block.data())));
    EXPECT_EQ(block[0], int16_t(shown.back().record * int(kSamplesPerFrame)));
    m_stream.Close();
}

// A frame more than 500 ms late: the decoder skips to the next reachable key
// frame; the frames in between never show.
TEST_F(ClipStreamPlay, LateFramesSkipToTheNextKeyFrame)
{
    ASSERT_TRUE(s_records[10].flags & zkd::kFlagKeyFrame);
    ASSERT_TRUE(s_records[20].flags & zkd::kFlagKeyFrame);
    Watch();
    ASSERT_EQ(m_stream.Open(Path(), StartOf(0), false, 0.0, 1.0), S_OK);
    Play();
    Run(20);
    ASSERT_TRUE(m_clock.WaitForSleepers(1));
    m_clock.Advance(1000);
    Run(kFrames * kFrameMs);
    std::vector<int> records;
    for (const Shown& s : TakeShown())
        records.push_back(s.record);
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[0], 0);
    // At 1,020 ms the frame due at 40 is decoded, 480 ms late or more; the
    // key frame 10 (400 ms) is reachable, so 2..9 are dropped. From frame 13
    // (520 ms) on nothing is more than 500 ms late.
    EXPECT_EQ(records[1], 1);
    EXPECT_EQ(records[2], 10);
    for (const int r : records)
        EXPECT_FALSE(r >= 2 && r < 10) << r;
    EXPECT_EQ(records.back(), kFrames - 1);
}

// A range from 0.7 to 0.3 plays to the file's end, then from the first record
// up to 0.3, then ends. A range from 0.2 to 0.5 ends before 0.5.
TEST_F(ClipStreamPlay, RangesWrapAndEnd)
{
    const struct {
        double start, end;
    } cases[] = {{0.7, 0.3}, {0.2, 0.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        Watch();
        ASSERT_EQ(m_stream.Open(Path(), 0, false, c.start, c.end), S_OK);
        m_stream.Seek(c.start);
        const int64_t rangeStart = m_stream.RangeStart();
        const int64_t rangeEnd = m_stream.RangeEnd();
        Play();
        Run(3 * kFrames * kFrameMs);
        ASSERT_TRUE(WaitUntil([&] { return m_stream.Ended(); }));
        std::vector<int> expected;
        for (int k = 0; k < kFrames; ++k) {
            if (StartOf(k) >= rangeStart
                && (c.start > c.end || s_records[size_t(k)].payload < rangeEnd))
                expected.push_back(k);
        }
        if (c.start > c.end) {
            for (int k = 0; k < kFrames && s_records[size_t(k)].payload < rangeEnd; ++k)
                expected.push_back(k);
        }
        std::vector<int> records;
        for (const Shown& s : TakeShown())
            records.push_back(s.record);
        EXPECT_EQ(records, expected);
        m_stream.Close();
    }
}

// A clip that grows after open ends at the length it had then.
TEST_F(ClipStreamPlay, GrowingClipEndsAtTheLengthAtOpen)
{
    const QString growing = s_root->file(QStringLiteral("growing.zkd"));
    QFile::remove(growing);
    const ReadClipResult whole = ReadClip(Path());
    QFile source(Path());
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    const QByteArray bytes = source.readAll();
    const int64_t cut = StartOf(20);
    {
        QFile out(growing);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes.left(cut));
    }
    Watch();
    ASSERT_EQ(m_stream.Open(growing, 0, false, 0.0, 1.0), S_OK);
    {
        QFile out(growing);
        ASSERT_TRUE(out.open(QIODevice::Append));
        out.write(bytes.mid(cut));
    }
    Play();
    Run(kFrames * kFrameMs);
    ASSERT_TRUE(WaitUntil([&] { return m_stream.Ended(); }));
    std::vector<Shown> shown = TakeShown();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().record, 19);
    EXPECT_EQ(shown.size(), 20u);
}

// Without a sound device the caller takes the clip's PCM: in order, none of
// it twice.
TEST_F(ClipStreamPlay, ReadAudioDeliversThePcmInOrder)
{
    ASSERT_EQ(m_stream.Open(Path(), StartOf(0), false, 0.0, 1.0), S_OK);
    EXPECT_FALSE(m_stream.SoundStarted());
    Play();
    Run(20);
    std::vector<int16_t> taken;
    for (int round = 0; round < 120 && !m_stream.Ended(); ++round) {
        std::array<int16_t, 80> block {};
        while (m_stream.ReadAudio(sizeof block, reinterpret_cast<uint8_t*>(block.data())))
            taken.insert(taken.end(), block.begin(), block.end());
        Run(20);
    }
    std::array<int16_t, 80> block {};
    while (m_stream.ReadAudio(sizeof block, reinterpret_cast<uint8_t*>(block.data())))
        taken.insert(taken.end(), block.begin(), block.end());
    ASSERT_GE(taken.size(), size_t(kFrames - 2) * kSamplesPerFrame);
    for (size_t i = 1; i < taken.size(); ++i)
        ASSERT_EQ(int16_t(taken[i - 1] + 1), taken[i]) << i;
}

// Blocks that do not divide the ring are taken whole across its end: 11.6 s
// of sound pass through the 10 s ring in blocks of 1,500 samples.
TEST_F(ClipStreamPlay, ReadAudioTakesBlocksAcrossTheRingsEnd)
{
    constexpr int kLongFrames = 290;
    const QString path = s_root->file(QStringLiteral("long.zkd"));
    WriteClip(path, kLongFrames);
    ASSERT_EQ(m_stream.Open(path, 0, false, 0.0, 1.0), S_OK);
    // As a caller paced by the picture does: sound is taken once the first
    // picture is shown (the sound of a run starts where its first picture was
    // read).
    Play();
    Run(20);
    std::vector<int16_t> taken;
    std::vector<int16_t> block(1500);
    const auto takeAll = [&] {
        while (m_stream.ReadAudio(
            uint32_t(block.size() * 2), reinterpret_cast<uint8_t*>(block.data())))
            taken.insert(taken.end(), block.begin(), block.end());
    };
    for (int round = 0; round < kLongFrames * 2 + 20 && !m_stream.Ended(); ++round) {
        takeAll();
        Run(20);
    }
    takeAll();
    ASSERT_GE(taken.size(), size_t(kLongFrames - 2) * kSamplesPerFrame - block.size());
    for (size_t i = 1; i < taken.size(); ++i)
        ASSERT_EQ(int16_t(taken[i - 1] + 1), taken[i]) << i;
}

// --- Damaged files ---

// Open, Play and Close end in bounded time on hostile files: the fuzz corpus,
// an audio record claiming more than the ring, lengths of 0xFFFFFFFF.
TEST(ClipStreamHostile, DamagedFilesEndInBoundedTime)
{
    TempDataRoot root;
    QStringList paths;
    for (const QString& dir : {SourcePath(QStringLiteral("tests/fuzz/corpus/zkd")),
             SourcePath(QStringLiteral("tests/fixtures/zkd"))}) {
        for (const QString& name : QDir(dir).entryList({QStringLiteral("*.zkd")}, QDir::Files))
            paths << dir + u'/' + name;
    }
    ASSERT_GE(paths.size(), 5);

    ZkdTestClip clip(40000, TestPcmFormat(8000, 1, 16), TestVideoFormat(kW, kH, "H264"));
    clip.Add(zkd::kFlagKeyFrame, 0, 100);
    // An audio record as long as the ring, one of 0xFFFFFFFF, a video record
    // of 0xFFFFFFFF, then records that follow.
    for (const auto& [flags, length] : {std::pair<uint32_t, uint32_t> {zkd::kFlagAudio, 160000},
             {zkd::kFlagAudio, 0xFFFFFFFFu}, {0u, 0xFFFFFFFFu}}) {
        zkd::ZkdRecordHeader header {0, flags, 40, length};
        const auto bytes = zkd::EncodeRecordHeader(header);
        clip.bytes.insert(clip.bytes.end(), zkd::kMagic.begin(), zkd::kMagic.end());
        clip.bytes.insert(clip.bytes.end(), bytes.begin() + 4, bytes.end());
        clip.bytes.resize(clip.bytes.size() + 300, 0x11);
    }
    for (int i = 1; i < 5; ++i) {
        clip.Add(zkd::kFlagAudio, uint32_t(i * 320), 640);
        clip.Add(i == 3 ? zkd::kFlagKeyFrame : 0u, uint32_t(i * 40), 100);
    }
    const QString crafted = root.file(QStringLiteral("crafted.zkd"));
    QFile out(crafted);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(reinterpret_cast<const char*>(clip.bytes.data()), qint64(clip.bytes.size()));
    out.close();
    paths << crafted;

    for (const QString& path : paths) {
        SCOPED_TRACE(path.toStdString());
        QElapsedTimer timer;
        timer.start();
        CClipStream stream;
        Event frames(EventReset::Auto);
        if (SUCCEEDED(stream.Open(path, 0, false, 0.0, 1.0))) {
            stream.Play(&frames);
            WaitUntil([&] { return stream.Ended(); }, 3000);
            EXPECT_TRUE(stream.Ended());
        }
        stream.Close();
        EXPECT_LT(timer.elapsed(), 8000);
    }
}

} // namespace
