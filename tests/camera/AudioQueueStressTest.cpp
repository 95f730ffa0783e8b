// The audio queue with a source thread and a camera thread at once: every
// byte is queued, counted as not queued or dropped, and the stamps of the
// blocks taken follow their durations.
#include "camera/AGCB.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace zk::test {
namespace {

TEST(AudioQueueStressTest, SourceAndCameraThreadKeepEveryByteAccounted)
{
    TestClock clock(5000);
    AGCB queue(&clock);
    WAVEFORMATEX format {};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 1;
    format.nSamplesPerSec = 8000;
    format.wBitsPerSample = 16;
    queue.Reset(&format);
    const int bytesPerSecond = 16000;
    constexpr uint8_t kData = 0x5A; // silence is 0x00

    std::atomic<bool> done {false};
    uint64_t input = 0;
    std::thread source([&] {
        std::mt19937 random(1);
        std::vector<uint8_t> data(8000, kData);
        for (int i = 0; i < 20000; ++i) {
            const long n = long(random() % data.size()) + 1;
            queue.BufferCB(-1.0, data.data(), n);
            input += uint64_t(n);
            // The source runs sometimes ahead of the clock, sometimes behind.
            // It does not yield: on a processor shared with busy processes
            // each yield waits for all of them, and 20,000 took minutes.
            clock.Advance(random() % 300);
        }
        done = true;
    });

    uint64_t queued = 0;
    uint64_t expectedHns = 0;
    int silenceBlocks = 0;
    bool ordered = true;
    const auto take = [&] {
        AudioBlock b;
        while (queue.Pop(&b)) {
            ordered = ordered && b.timeMs == expectedHns / 10000;
            if (b.data[0] == kData)
                queued += b.length;
            else
                ++silenceBlocks;
            expectedHns += uint64_t(MulDiv(int(b.length), 10000000, bytesPerSecond));
            queue.Pop(nullptr);
        }
    };
    while (!done) {
        queue.FillSilence();
        take();
        std::this_thread::yield();
    }
    source.join();
    // A stall after the last callback is covered with silence.
    take();
    clock.Advance(60000);
    queue.FillSilence();
    take();

    EXPECT_TRUE(ordered);
    const AGCB::Counters counters = queue.GetCounters();
    EXPECT_EQ(queued + counters.bytesNotQueued + counters.bytesDropped, input);
    EXPECT_EQ(counters.callbacks, 20000);
    EXPECT_EQ(expectedHns, counters.dueTimeHns);
    // The mix reached every path.
    EXPECT_GT(counters.bytesDropped, 0u);
    EXPECT_GT(silenceBlocks, 0);
}

} // namespace
} // namespace zk::test
