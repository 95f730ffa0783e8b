// The audio queue on the test clock: cutting and stamping, the 2.5 s limit,
// silence, the due test of Pop, a full and an inactive queue, resets and the
// formats it refuses.
#include "app/MessageLog.h"
#include "app/SharedStatusBlock.h"
#include "camera/AGCB.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <memory>

#include <vector>

namespace zk::test {
namespace {

// Runs the audio queue on one thread with a clock the tests move by hand, so every stamp and due
// time can be worked out exactly. The fixture resets the queue to 8 kHz mono 16-bit. Feed passes
// bytes to BufferCB, and Drain looks at each due block with Pop(&b) and removes it with
// Pop(nullptr). A usable format must be set by Reset before data is fed, or the bytes are only
// counted as not queued. The tests compare the blocks taken with the queue's counters, whose
// dueTimeHns is the running end of the queued audio.
WAVEFORMATEX Pcm(uint32_t rate, uint16_t channels, uint16_t bits)
{
    WAVEFORMATEX f {};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    f.nBlockAlign = uint16_t(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    f.cbSize = 18;
    return f;
}

const WAVEFORMATEX k8kMono16 = Pcm(8000, 1, 16); // 16,000 bytes/s, blocks of 3,200

struct Block {
    uint64_t timeMs;
    uint32_t length;
    bool operator==(const Block&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Block
// for failures to print readable values.
std::ostream& operator<<(std::ostream& os, const Block& b)
{
    return os << "{" << b.timeMs << " ms, " << b.length << "}";
}

class AudioQueueTest : public ::testing::Test {
protected:
    AudioQueueTest() { m_queue.Reset(&k8kMono16); }

    // BufferCB is expected to return 0 even when the queue is full or inactive, so refused bytes
    // show only in the counters. With 0 bytes this still counts as a callback and starts the
    // stream.
    void Feed(size_t bytes, uint8_t value = 0x11)
    {
        std::vector<uint8_t> data(bytes, value);
        EXPECT_EQ(m_queue.BufferCB(-1.0, data.data(), long(data.size())), 0);
    }
    // Takes every block that is due, as the camera thread does.
    std::vector<Block> Drain()
    {
        std::vector<Block> out;
        AudioBlock b;
        // The loop ends at the first block that is not due yet, so callers advance the clock
        // first. Stamp and length are copied before Pop(nullptr) gives the block's place back to
        // the queue.
        while (m_queue.Pop(&b)) {
            out.push_back({b.timeMs, b.length});
            EXPECT_TRUE(m_queue.Pop(nullptr));
        }
        return out;
    }

    TestClock m_clock {1000};
    AGCB m_queue {&m_clock};
};

TEST_F(AudioQueueTest, CallbacksAreCutIntoStampedBlocks)
{
    // At 16,000 bytes/s a block of 3,200 bytes lasts 200 ms. Callbacks are not joined: in "odd
    // pieces" the 100 bytes last 6.25 ms and stay a block of their own, the 3,300 are cut into
    // 3,200 and 100, and the stamps 6.25 and 206.25 ms are cut to whole milliseconds. The clock
    // ends at 212.5 ms, read as 212. In "3 s at once" the two dropped blocks make 6,400 bytes and
    // do not move the clock past 2,600 ms.
    const struct {
        const char* name;
        std::vector<size_t> callbacks; // at the stream start
        std::vector<Block> blocks; // due within 10 s
        uint64_t dueTimeMs;
        uint64_t dropped;
    } cases[] = {
        {"10,000 bytes", {10000}, {{0, 3200}, {200, 3200}, {400, 3200}, {600, 400}}, 625, 0},
        {"block by block", {3200, 3200}, {{0, 3200}, {200, 3200}}, 400, 0},
        {"odd pieces", {100, 3300}, {{0, 100}, {6, 3200}, {206, 100}}, 212, 0},
        // 15 blocks: 13 stamped 0 to 2,400 ms, the rest more than 2.5 s ahead.
        {"3 s at once", {48000}, {}, 2600, 6400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_queue.Reset();
        // Restarts the stamps and counters at zero, which each row relies on because the test
        // clock keeps the time of the rows before.
        m_queue.Reset(&k8kMono16);
        for (size_t bytes : c.callbacks)
            Feed(bytes);
        const AGCB::Counters counters = m_queue.GetCounters();
        EXPECT_EQ(counters.dueTimeHns / 10000, c.dueTimeMs);
        EXPECT_EQ(counters.bytesDropped, c.dropped);
        EXPECT_EQ(counters.bytesNotQueued, 0u);
        EXPECT_EQ(counters.callbacks, int32_t(c.callbacks.size()));
        // Moved only after feeding, since the 2.5 s limit is judged against the time at which the
        // data arrives.
        m_clock.Advance(10000);
        std::vector<Block> blocks = Drain();
        // An empty list stands for the long row, where only the count and the two ends are
        // checked.
        if (c.blocks.empty()) {
            ASSERT_EQ(blocks.size(), 13u);
            EXPECT_EQ(blocks.front(), (Block {0, 3200}));
            EXPECT_EQ(blocks.back(), (Block {2400, 3200}));
        } else {
            EXPECT_EQ(blocks, c.blocks);
        }
    }
}

TEST_F(AudioQueueTest, StreamStartIsTheFirstCallbackAfterAReset)
{
    EXPECT_EQ(m_queue.StreamStart().callbacks, 0);
    m_clock.Advance(250);
    Feed(10);
    m_clock.Advance(100);
    Feed(10);
    const AudioStreamStart start = m_queue.StreamStart();
    EXPECT_EQ(start.callbacks, 2);
    // The first callback comes at 1000 + 250 ms and fixes the start; the second moves only
    // LastCallbackMs, to 1350.
    EXPECT_EQ(start.startMs, 1250u);
    EXPECT_EQ(m_queue.LastCallbackMs(), 1350u);
}

TEST_F(AudioQueueTest, SilenceFillsAStalledSourceToWithin1500Ms)
{
    struct Case {
        const char* name;
        WAVEFORMATEX format;
        uint8_t silence;
    } cases[] = {
        {"16-bit", k8kMono16, 0x00},
        {"8-bit", Pcm(8000, 1, 8), 0x80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_queue.Reset(&c.format);
        // Nothing before the first callback.
        m_clock.Advance(5000);
        m_queue.FillSilence();
        EXPECT_EQ(m_queue.GetCounters().queuedBlocks, 0);

        // An empty callback starts the stream without adding audio, so the silence begins at stamp
        // 0.
        Feed(0);
        m_clock.Advance(5000);
        m_queue.FillSilence();
        const AGCB::Counters counters = m_queue.GetCounters();
        // 18 blocks of 200 ms reach 3,600 ms, 1,400 behind the 5,000 that have passed. With 17 the
        // gap would be 1,600 ms, over the limit of 1,500.
        EXPECT_EQ(counters.queuedBlocks, 18);
        EXPECT_EQ(5000 - counters.dueTimeHns / 10000, 1400u);
        AudioBlock b;
        uint64_t expected = 0;
        // A fifth of a second: 3,200 bytes for 16-bit and 1,600 for 8-bit. Silence in 8-bit PCM is
        // the middle value 0x80, as its samples are unsigned.
        const uint32_t blockSize = c.format.nAvgBytesPerSec / 5;
        while (m_queue.Pop(&b)) {
            EXPECT_EQ(b.timeMs, expected);
            ASSERT_EQ(b.length, blockSize);
            EXPECT_EQ(std::vector<uint8_t>(b.data, b.data + b.length),
                std::vector<uint8_t>(blockSize, c.silence));
            m_queue.Pop(nullptr);
            expected += 200;
        }
        EXPECT_EQ(expected, 18u * 200);
        // Real audio continues the same clock.
        Feed(10);
        m_clock.Advance(10000);
        ASSERT_TRUE(m_queue.Pop(&b));
        // The real audio is stamped where the silence ended, 18 * 200 ms, and not at the 5,000 ms
        // at which it arrived.
        EXPECT_EQ(b.timeMs, 3600u);
    }
}

TEST_F(AudioQueueTest, PopGivesABlockFrom500MsBeforeItsTime)
{
    Feed(4 * 3200); // blocks at 0, 200, 400 and 600 ms
    // At 200 ms the block stamped 600 is 400 ms ahead, so all four blocks of the first callback
    // can be taken.
    m_clock.Advance(200);
    Feed(3200); // at 800 ms
    AudioBlock b;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(m_queue.Pop(&b));
        m_queue.Pop(nullptr);
    }
    m_clock.Advance(100); // 300 ms since the start
    // The block at 800 ms is exactly 500 ms ahead here and is still held back, for removal as well
    // as for a look. One millisecond later it is 499 ms ahead and is given.
    EXPECT_FALSE(m_queue.Pop(&b));
    EXPECT_FALSE(m_queue.Pop(nullptr));
    m_clock.Advance(1);
    ASSERT_TRUE(m_queue.Pop(&b));
    EXPECT_EQ(b.timeMs, 800u);
}

TEST_F(AudioQueueTest, PeekLeavesTheBlockAndRemoveAdvances)
{
    Feed(3200, 0x01);
    Feed(3200, 0x02);
    AudioBlock first;
    AudioBlock again;
    // No clock step is needed: the stamps 0 and 200 ms are both less than 500 ms ahead of the
    // stream start.
    ASSERT_TRUE(m_queue.Pop(&first));
    ASSERT_TRUE(m_queue.Pop(&again));
    EXPECT_EQ(first.data, again.data);
    EXPECT_EQ(first.data[0], 0x01);
    ASSERT_TRUE(m_queue.Pop(nullptr));
    AudioBlock second;
    ASSERT_TRUE(m_queue.Pop(&second));
    EXPECT_EQ(second.data[0], 0x02);
    EXPECT_EQ(second.timeMs, 200u);
    ASSERT_TRUE(m_queue.Pop(nullptr));
    EXPECT_FALSE(m_queue.Pop(&second));
}

TEST_F(AudioQueueTest, AFullQueueCountsTheRestAndKeepsItsClock)
{
    // 127 blocks of 100 bytes fill the queue (6.25 ms each, all due).
    for (int i = 0; i < 127; ++i)
        Feed(100);
    AGCB::Counters counters = m_queue.GetCounters();
    EXPECT_EQ(counters.queuedBlocks, 127);
    const uint64_t clock = counters.dueTimeHns;
    Feed(5000);
    m_queue.FillSilence();
    counters = m_queue.GetCounters();
    EXPECT_EQ(counters.queuedBlocks, 127);
    EXPECT_EQ(counters.bytesNotQueued, 5000u);
    // Refused audio takes up no time, so the stamps that follow leave no gap for the 5,000 bytes.
    EXPECT_EQ(counters.dueTimeHns, clock);
    // Room again: the next block carries on from the same clock.
    ASSERT_TRUE(m_queue.Pop(nullptr));
    Feed(100);
    EXPECT_EQ(m_queue.GetCounters().dueTimeHns, clock + 62500);
}

TEST_F(AudioQueueTest, AnEmptiedQueueStartsOverAndStillHoldsAFullRing)
{
    // Emptied part way round the ring: the next blocks reuse the first place,
    // and the queue still takes 127 blocks, handed out in order.
    for (int i = 0; i < 3; ++i)
        Feed(100, 0x01);
    AudioBlock first;
    // Keeps the address of the first place in the ring, to compare with after the queue has been
    // emptied.
    ASSERT_TRUE(m_queue.Pop(&first));
    EXPECT_EQ(Drain().size(), 3u);
    // The first 127 callbacks fit and the last three are refused, which gives the 300 bytes. The
    // fill value is the callback's index, so the order can be read from the data.
    for (int i = 0; i < 130; ++i)
        Feed(100, uint8_t(i));
    EXPECT_EQ(m_queue.GetCounters().queuedBlocks, 127);
    EXPECT_EQ(m_queue.GetCounters().bytesNotQueued, 300u);
    m_clock.Advance(1000); // all due
    AudioBlock b;
    ASSERT_TRUE(m_queue.Pop(&b));
    EXPECT_EQ(b.data, first.data);
    for (int i = 0; i < 127; ++i) {
        ASSERT_TRUE(m_queue.Pop(&b));
        ASSERT_EQ(b.data[0], uint8_t(i));
        // The three earlier blocks moved the clock to 187,500 units of 100 ns, so emptying the
        // queue does not restart it: block 0 is stamped 18 ms (18.75) and block 1 is stamped 25.
        ASSERT_EQ(b.timeMs, uint64_t(187500 + 62500 * i) / 10000) << i; // 6.25 ms each
        ASSERT_TRUE(m_queue.Pop(nullptr));
    }
    EXPECT_FALSE(m_queue.Pop(nullptr));
}

TEST_F(AudioQueueTest, UnusableOrNoFormatLeavesTheQueueInactive)
{
    // Changes one field of a format that is otherwise usable, so each row is refused for that
    // reason alone.
    const auto with = [](auto change) {
        WAVEFORMATEX f = k8kMono16;
        change(f);
        return f;
    };
    const struct {
        const char* name;
        WAVEFORMATEX format;
    } cases[] = {
        {"rate 0", with([](WAVEFORMATEX& f) { f.nSamplesPerSec = 0; })},
        {"rate 4", with([](WAVEFORMATEX& f) { f.nSamplesPerSec = 4; })},
        {"rate 999", with([](WAVEFORMATEX& f) { f.nSamplesPerSec = 999; })},
        {"rate 192,001", with([](WAVEFORMATEX& f) { f.nSamplesPerSec = 192001; })},
        {"0 channels", with([](WAVEFORMATEX& f) { f.nChannels = 0; })},
        {"9 channels", with([](WAVEFORMATEX& f) { f.nChannels = 9; })},
        {"12 bits", with([](WAVEFORMATEX& f) { f.wBitsPerSample = 12; })},
        {"not PCM", with([](WAVEFORMATEX& f) { f.wFormatTag = 2; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_queue.Reset(&c.format);
        EXPECT_FALSE(m_queue.Active());
        Feed(10000);
        Feed(3);
        m_clock.Advance(5000);
        m_queue.FillSilence();
        const AGCB::Counters counters = m_queue.GetCounters();
        // 10,000 + 3 bytes. The sum is the same in every row because Reset also clears the
        // counters.
        EXPECT_EQ(counters.bytesNotQueued, 10003u);
        EXPECT_EQ(counters.queuedBlocks, 0);
        EXPECT_FALSE(m_queue.Pop(nullptr));
    }
    // Without a format everything is counted too.
    m_queue.Reset();
    Feed(777);
    EXPECT_EQ(m_queue.GetCounters().bytesNotQueued, 777u);
    EXPECT_EQ(m_queue.StreamStart().callbacks, 1);
}

TEST_F(AudioQueueTest, SizesAreDerivedFromTheFormatNotTrusted)
{
    WAVEFORMATEX f = Pcm(48000, 2, 16);
    f.nAvgBytesPerSec = 3; // would give blocks of 0 bytes
    f.nBlockAlign = 0;
    m_queue.Reset(&f);
    ASSERT_TRUE(m_queue.Active());
    // 48,000 frames of 4 bytes give 192,000 bytes/s and blocks of 38,400, so the 40,000 bytes fed
    // below are cut into 38,400 and 1,600.
    EXPECT_EQ(m_queue.Format().nAvgBytesPerSec, 192000u);
    EXPECT_EQ(m_queue.Format().nBlockAlign, 4);
    Feed(40000);
    m_clock.Advance(1000);
    EXPECT_EQ(Drain(), (std::vector<Block> {{0, 38400}, {200, 1600}}));
}

TEST_F(AudioQueueTest, ResetOverHeldBlocksFreesThemFirst)
{
    Feed(10000);
    WAVEFORMATEX stereo = Pcm(44100, 2, 16);
    m_queue.Reset(&stereo); // over the blocks of the first format
    EXPECT_EQ(m_queue.GetCounters().queuedBlocks, 0);
    EXPECT_EQ(m_queue.StreamStart().callbacks, 0);
    Feed(40000);
    m_clock.Advance(1000);
    // 44,100 * 4 / 5 gives blocks of 35,280 bytes, which leaves 4,720. Stamps from 0 show that
    // nothing of the first format's timing remains.
    EXPECT_EQ(Drain(), (std::vector<Block> {{0, 35280}, {200, 4720}}));

    // A failed allocation leaves the queue inactive and is logged once.
    m_queue.m_failAllocation = [] { return true; };
    m_queue.Reset(&k8kMono16);
    m_queue.Reset(&k8kMono16);
    EXPECT_FALSE(m_queue.Active());
    Feed(100);
    EXPECT_EQ(m_queue.GetCounters().bytesNotQueued, 100u);
}

// The failed allocation's warning goes into the program's log once for the
// queue's life, however often a reset fails again.
TEST(AudioQueueLog, AFailedAllocationIsLoggedOnce)
{
    TempDataRoot root;
    auto block = std::make_unique<SharedStatusBlock>();
    ResetSharedStatusBlock(*block);
    AttachMessageLog(block.get(), false, [] {});
    // Cleared after attaching, because the test ends by expecting exactly one record in the whole
    // log.
    ClearLog();
    const auto warnings = [] {
        int count = 0;
        for (const LogRecord& record : CopyLogRecords()) {
            const QString text = QString::fromUtf16(record.text);
            if (text == QStringLiteral("Audio queue: no memory for 128 blocks")
                && record.level == 1)
                ++count;
        }
        return count;
    };

    AGCB queue;
    bool fail = true;
    // Captured by reference, so changing the flag switches the outcome of later resets.
    queue.m_failAllocation = [&fail] { return fail; };
    const WAVEFORMATEX format = Pcm(8000, 1, 16);
    queue.Reset(&format);
    EXPECT_EQ(warnings(), 1);
    queue.Reset(&format);
    // A reset that succeeds between two failures must not make the warning appear a second time.
    fail = false;
    queue.Reset(&format);
    EXPECT_TRUE(queue.Active());
    fail = true;
    queue.Reset(&format);
    EXPECT_FALSE(queue.Active());
    EXPECT_EQ(warnings(), 1);
    EXPECT_EQ(CopyLogRecords().size(), 1u);

    // The log was given a plain pointer to the block, so it is detached before the block is
    // destroyed at the end of the test.
    DetachMessageLog();
    ClearLog();
}

} // namespace
} // namespace zk::test
