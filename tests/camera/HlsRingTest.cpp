// The HLS ring's rules by tables, and the ring itself with fake writers on a
// test clock: starting, the playlist lines, the idle stop, fetching and a
// failed open.

#include "camera/HlsRing.h"
#include "camera/TsMuxer.h"
#include "platform/clock/Clock.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace {

using namespace zk::hls;

TEST(HlsRules, AacBitRateByRateAndChannels)
{
    // Of these rows only 8000 Hz mono gets 32. A second channel or a higher rate lifts the value
    // to 64, where it stays: 44100 Hz stereo gets no more than 16000 Hz mono.
    struct Row {
        int rate;
        int channels;
        int value;
    };
    const Row rows[] = {{8000, 1, 32}, {16000, 1, 64}, {8000, 2, 64}, {44100, 2, 64},
        {11025, 1, 64}, {22050, 2, 64}, {48000, 1, 64}};
    for (const Row& row : rows)
        EXPECT_EQ(AacBitrateValue(row.rate, row.channels), row.value)
            << row.rate << " Hz x" << row.channels;
}

TEST(HlsRules, FrameMarkEveryFiveSecondsOfFrameTime)
{
    // Frame times (not wall time) decide; wrapping tick counts too.
    struct Row {
        uint32_t start;
        std::vector<uint32_t> times;
        std::vector<bool> marks;
    };
    // A mark falls once 5000 ms have passed since the last one: from 1000, 5999 is too early and
    // 6000 marks. The base then moves on by one segment, not to the frame's own time. That is why
    // 12000 and 12010 both mark from a start of 0: the base goes to 5000, which 12010 has also
    // passed by 5000 or more. In the last row the unsigned difference carries over the wrap:
    // 0xFFFFFFFF is 4095 ms after the start, 0x00000F88 is 8072 ms after it.
    const Row rows[] = {
        {1000, {1000, 5999, 6000, 10999, 11000}, {false, false, true, false, true}},
        // A gap of two segments marks once, then again on the next frame.
        {0, {12000, 12010}, {true, true}},
        {0xFFFFF000u, {0xFFFFFFFFu, 0x00000F88u}, {false, true}},
    };
    for (const Row& row : rows) {
        FrameMark mark;
        mark.Start(row.start);
        std::vector<bool> got;
        for (uint32_t t : row.times)
            got.push_back(mark.Reached(t));
        EXPECT_EQ(got, row.marks) << row.start;
    }
}

TEST(HlsRules, AudioMarkEveryFiveSecondsOfPcm)
{
    const WAVEFORMATEX mono8k {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    const WAVEFORMATEX stereo44 {WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
    // Five seconds of the format's average bytes per second: 16000 * 5 and 176400 * 5.
    EXPECT_EQ(AudioSegmentBytes(mono8k), 80000);
    EXPECT_EQ(AudioSegmentBytes(stereo44), 882000);
    AudioMark mark(AudioSegmentBytes(mono8k));
    int marks = 0;
    // 80000 / 3200 = 25, so each 25th block completes a segment and 100 blocks give exactly four
    // marks.
    for (int i = 0; i < 100; ++i) // 100 blocks of 200 ms: 20 s
        marks += mark.Add(3200) ? 1 : 0;
    EXPECT_EQ(marks, 4);
}

TEST(HlsRules, OpenSegmentIsReadInWholePackets)
{
    HlsSegment segment;
    // Three whole packets and 100 bytes of a fourth. While the segment is open, Read holds the
    // tail back, so a player never gets a cut packet; after Finish it returns all 664 bytes.
    // Reading takes nothing away, as the second Read starts from the beginning again.
    std::vector<uint8_t> bytes(188 * 3 + 100, 0x47);
    ASSERT_TRUE(segment.Append(bytes.data(), int(bytes.size())));
    EXPECT_EQ(segment.Read().size(), 188 * 3);
    segment.Finish();
    EXPECT_EQ(segment.Read().size(), qsizetype(bytes.size()));
    EXPECT_FALSE(segment.Append(bytes.data(), 1)); // finished bytes stay as they are
}

// A writer that writes one marker byte run per segment and never encodes.
class FakeWriter final : public CTsMuxer {
public:
    explicit FakeWriter(bool fail)
        : m_fail(fail)
    {
    }
    zk::HRESULT Open(const HlsSource&, std::shared_ptr<HlsSegment> segment, HlsTimeline*) override
    {
        // A failing writer leaves before it takes the segment, so Finish and Close must cope with
        // a null m_segment.
        if (m_fail)
            return zk::E_FAIL;
        m_segment = std::move(segment);
        // The 7 odd bytes let a test tell the segment's state by its size: 376 bytes while open,
        // 383 once finished.
        std::vector<uint8_t> packet(188 * 2 + 7, 0x47);
        m_segment->Append(packet.data(), int(packet.size()));
        m_running = true;
        return zk::S_OK;
    }
    bool Running() const override { return m_running; }
    void Finish() override
    {
        m_running = false;
        if (m_segment)
            m_segment->Finish();
    }
    void Close() override { Finish(); }

private:
    bool m_fail;
    bool m_running = false;
    std::shared_ptr<HlsSegment> m_segment;
};

class HlsRingTest : public ::testing::Test {
protected:
    HlsRingTest()
    {
        m_clock.Advance(100000);
        m_ring.makeWriter = [this]() -> std::unique_ptr<CTsMuxer> {
            ++m_opens;
            // Each failure uses up one of m_failOpens. The first comparison keeps the counter from
            // falling below zero once opens succeed.
            return std::make_unique<FakeWriter>(m_failOpens > 0 && m_failOpens-- > 0);
        };
        m_ring.log = [this](const QString& text) { m_log << text; };
    }
    QString Playlist()
    {
        QString out;
        m_ring.WritePlaylist(out, QStringLiteral("Tür 1"), QStringLiteral("example.test"),
            QStringLiteral(":8080"), QStringLiteral("cam"));
        return out;
    }
    // The camera thread's switch at a segment's end.
    void Switch()
    {
        // Next runs with the ring's lock held. A ring that has stopped has no writer, and then
        // there is nothing to switch.
        zk::SemaphoreGuard guard(m_lock);
        if (m_ring.writer)
            m_ring.Next();
    }

    // The order matters: the lock is built on the clock and the ring on both, so they must be
    // declared before it and outlive it.
    zk::TestClock m_clock;
    zk::Semaphore m_lock {true, m_clock};
    HlsRing m_ring {m_lock, m_clock};
    int m_opens = 0;
    int m_failOpens = 0;
    QStringList m_log;
};

TEST_F(HlsRingTest, RequestAfterPauseStartsSegmentAndSteadyPlayerSeesThirteen)
{
    EXPECT_EQ(Playlist(), QString());
    m_ring.Touch({});
    // The open segment gives the sequence number but no entry of its own, as only finished
    // segments are listed.
    EXPECT_EQ(Playlist(), QStringLiteral("#EXT-X-MEDIA-SEQUENCE:1\r\n"));
    // A player asking every 5 s; each segment ends 5 s after it began.
    for (int i = 0; i < 14; ++i) {
        // The switch comes before the request here, so the ring sees its last request 5 s ago and
        // must still go on.
        m_clock.Advance(5000);
        Switch();
        m_ring.Touch({});
    }
    // 15 opened: 13 finished (2 to 14) and the open one.
    QString expected = QStringLiteral("#EXT-X-MEDIA-SEQUENCE:2\r\n");
    for (int n = 2; n <= 14; ++n)
        expected += QStringLiteral("#EXTINF:5,Tür 1\r\nhttp://example.test:8080/h264/cam/%1.ts\r\n")
                        .arg(n);
    EXPECT_EQ(Playlist(), expected);
    EXPECT_EQ(m_ring.Counter(), 15u);
}

TEST_F(HlsRingTest, IdleRingStopsAtNextSwitchAndNumbersGoOnRising)
{
    m_ring.Touch({});
    m_clock.Advance(5000);
    Switch(); // 5 s since the request: goes on
    EXPECT_EQ(m_ring.Counter(), 2u);
    m_clock.Advance(4000);
    // The idle limit is checked only at a switch and lies between the 5 s that passed above and
    // these 9 s. Stopping drops the held segments too, so number 1 can no longer be fetched.
    Switch(); // 9 s: stops
    EXPECT_EQ(m_ring.writer, nullptr);
    EXPECT_EQ(m_ring.previous, nullptr);
    EXPECT_EQ(Playlist(), QString());
    EXPECT_FALSE(m_ring.Get(1).has_value());
    m_ring.Touch({});
    // Numbers 1 and 2 are not given out again, so a player with an old playlist can't take a new
    // segment for one it already has.
    EXPECT_EQ(Playlist(), QStringLiteral("#EXT-X-MEDIA-SEQUENCE:3\r\n"));
}

TEST_F(HlsRingTest, FetchingHeldOpenOlderAndUnopenedNumbers)
{
    m_ring.Touch({});
    for (int i = 0; i < 15; ++i) {
        m_clock.Advance(5000);
        m_ring.Touch({});
        Switch();
    }
    // Held: 3 to 16, 16 open.
    struct Row {
        uint32_t number;
        qsizetype bytes; // -1: none
    };
    // 16 segments were opened and the ring keeps 13 finished ones beside the open one, so 2 is
    // gone and 3 is the oldest. Number 16 can be fetched although no playlist lists it yet, but
    // only in whole packets, without the 7 odd bytes.
    const Row rows[]
        = {{2, -1}, {3, 188 * 2 + 7}, {15, 188 * 2 + 7}, {16, 188 * 2}, {17, -1}, {0, -1}};
    for (const Row& row : rows) {
        const std::optional<QByteArray> got = m_ring.Get(row.number);
        EXPECT_EQ(got ? got->size() : -1, row.bytes) << row.number;
    }
}

TEST_F(HlsRingTest, FailedOpenIsRetriedAtNextRequestAndLoggedOnce)
{
    // Both failing requests try to open, yet the second adds no log line, so a player that keeps
    // asking doesn't flood the log.
    m_failOpens = 2;
    m_ring.Touch({});
    EXPECT_EQ(Playlist(), QString());
    m_clock.Advance(1000);
    m_ring.Touch({});
    EXPECT_EQ(m_opens, 2);
    EXPECT_EQ(m_log, QStringList {QStringLiteral("80004005 = CTsMuxer::Open")});
    m_clock.Advance(1000);
    m_ring.Touch({});
    EXPECT_EQ(m_opens, 3);
    // Failed opens use up no number: the third try still starts at 1.
    EXPECT_EQ(Playlist(), QStringLiteral("#EXT-X-MEDIA-SEQUENCE:1\r\n"));
    // A running writer is left alone.
    m_ring.Touch({});
    EXPECT_EQ(m_opens, 3);
}

TEST(HlsPlaylist, HeadLinesExact)
{
    EXPECT_EQ(PlaylistHead(),
        QByteArrayLiteral("#EXTM3U\r\n#EXT-X-ALLOW-CACHE:NO\r\n#EXT-X-TARGETDURATION:5\r\n"));
}

TEST(TsMuxerTeardown, CloseTwiceAndWorkerThatFailsToStart)
{
    CTsMuxer muxer;
    // Close must work on a muxer that was never opened, and again after that.
    muxer.Close();
    muxer.Close();
    // Makes the worker's start fail, so Open has to undo what it set up and return a failure,
    // which as an HRESULT is negative. Frames are then refused and Close can still be called
    // twice.
    muxer.resumeWorker = [](zk::WorkerThread&) { return false; };
    HlsSource source;
    source.frameSize = QSize(64, 48);
    source.intervalHns = 666666;
    HlsTimeline timeline;
    EXPECT_LT(muxer.Open(source, std::make_shared<HlsSegment>(), &timeline), 0);
    EXPECT_FALSE(muxer.Running());
    std::vector<uint8_t> frame(64 * 48 * 4);
    EXPECT_FALSE(muxer.PushFrame(0, frame.data()));
    muxer.Close();
    muxer.Close();
}

} // namespace
