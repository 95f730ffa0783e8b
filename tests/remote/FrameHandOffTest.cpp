// The live encoder's two-slot hand-off of frames between a producer and the
// worker: the order and the room rule, what a popped slot lets go, and 100000
// frames between two threads, each of which must arrive whole and in order.
// scripts/test-tsan runs the load case under ThreadSanitizer, which checks
// every slot written by the producer and read by the worker.

#include "remote/FrameHandOff.h"
#include "tests/support/HandOffTurns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace zk::web {
namespace {

// A frame as the encoder queues one: its pixels, its time and its position.
struct TestFrame {
    std::shared_ptr<const uint8_t> pixels;
    uint32_t timeMs = 0;
    uint16_t value = 0;
};

constexpr size_t kPixelBytes = 64;

// Frame n: every pixel byte, the time and the position derive from n.
TestFrame MakeFrame(uint32_t n)
{
    auto bytes = std::shared_ptr<uint8_t[]>(new uint8_t[kPixelBytes]);
    for (size_t i = 0; i < kPixelBytes; ++i)
        bytes[i] = uint8_t(n * 31 + i);
    return {std::shared_ptr<const uint8_t>(bytes, bytes.get()), n * 40, uint16_t(n)};
}

// What is wrong with `frame` as frame n, or "".
std::string Mismatch(const TestFrame& frame, uint32_t n)
{
    if (!frame.pixels)
        return "frame " + std::to_string(n) + " has no pixels";
    for (size_t i = 0; i < kPixelBytes; ++i) {
        if (frame.pixels.get()[i] != uint8_t(n * 31 + i))
            return "frame " + std::to_string(n) + " pixel byte " + std::to_string(i) + " differs";
    }
    if (frame.timeMs != n * 40 || frame.value != uint16_t(n))
        return "frame " + std::to_string(n) + " came with time " + std::to_string(frame.timeMs)
            + " and position " + std::to_string(frame.value);
    return {};
}

TEST(FrameHandOff, TwoFramesWaitAtMostAndLeaveInTheirOrder)
{
    FrameHandOff<TestFrame> frames;
    EXPECT_EQ(frames.Front(), nullptr);
    EXPECT_TRUE(frames.HasRoom());
    EXPECT_TRUE(frames.Put(MakeFrame(0)));
    EXPECT_TRUE(frames.Put(MakeFrame(1)));
    EXPECT_FALSE(frames.HasRoom());
    TestFrame third = MakeFrame(2);
    EXPECT_FALSE(frames.Put(std::move(third)));
    EXPECT_EQ(Mismatch(third, 2), "") << "a refused frame stays with the producer";
    EXPECT_EQ(frames.Queued(), 2u);

    for (uint32_t n = 0; n < 3; ++n) {
        TestFrame* front = frames.Front();
        ASSERT_NE(front, nullptr);
        EXPECT_EQ(Mismatch(*front, n), "");
        frames.Pop();
        if (n == 0) {
            EXPECT_TRUE(frames.Put(std::move(third)));
        }
    }
    EXPECT_EQ(frames.Front(), nullptr);
    EXPECT_EQ(frames.Taken(), 3u);
}

TEST(FrameHandOff, PopAndClearLetThePixelsGo)
{
    FrameHandOff<TestFrame> frames;
    TestFrame first = MakeFrame(7);
    const std::weak_ptr<const uint8_t> firstPixels = first.pixels;
    TestFrame second = MakeFrame(8);
    const std::weak_ptr<const uint8_t> secondPixels = second.pixels;
    ASSERT_TRUE(frames.Put(std::move(first)));
    ASSERT_TRUE(frames.Put(std::move(second)));
    EXPECT_FALSE(firstPixels.expired());
    frames.Pop();
    EXPECT_TRUE(firstPixels.expired());

    frames.Clear(false);
    EXPECT_TRUE(secondPixels.expired());
    EXPECT_EQ(frames.Queued(), 2u);
    EXPECT_EQ(frames.Taken(), 1u);
    frames.Clear(true);
    EXPECT_EQ(frames.Queued(), 0u);
    EXPECT_EQ(frames.Taken(), 0u);
    EXPECT_TRUE(frames.HasRoom());
}

TEST(FrameHandOff, EveryFrameArrivesWholeAndInOrderBetweenTwoThreads)
{
    constexpr uint32_t kFrames = 100000;
    FrameHandOff<TestFrame> frames;
    std::atomic<bool> failed {false};
    std::string fault;
    uint32_t received = 0;
    zk::test::HandOffTurns turns;
    std::thread worker([&] {
        int idle = 0;
        while (received < kFrames && !failed.load()) {
            const uint32_t seen = turns.Seen();
            TestFrame* front = frames.Front();
            if (!front) {
                turns.Idle(seen, ++idle);
                continue;
            }
            idle = 0;
            fault = Mismatch(*front, received);
            frames.Pop();
            turns.Pass();
            if (!fault.empty())
                failed = true;
            ++received;
        }
    });
    uint32_t refused = 0;
    int idle = 0;
    for (uint32_t n = 0; n < kFrames && !failed.load();) {
        const uint32_t seen = turns.Seen();
        TestFrame frame = MakeFrame(n);
        if (frames.Put(std::move(frame))) {
            turns.Pass();
            idle = 0;
            ++n;
        } else {
            ++refused;
            turns.Idle(seen, ++idle);
        }
    }
    worker.join();
    EXPECT_EQ(fault, "");
    EXPECT_EQ(received, kFrames);
    EXPECT_EQ(frames.Queued(), kFrames);
    EXPECT_EQ(frames.Taken(), kFrames);
    EXPECT_EQ(frames.Front(), nullptr);
    // The producer met both slots full at times, so the room rule was at work.
    EXPECT_GT(refused, 0u);
}

} // namespace
} // namespace zk::web
