/*
 * Checks rounding in MulDiv, 32-bit tick arithmetic across its wrap, and TestClock, whose time
 * moves when a test advances it. The TestClock cases start threads that block in the clock, use
 * WaitForSleepers to see that they are blocked, and then call Advance. That order matters: time
 * advanced before a thread begins its wait would not count toward it, and the thread would sleep
 * past the moment the test expects.
 */
#include "platform/clock/Clock.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <climits>
#include <thread>

namespace zk {
namespace {

// Declared after the threads of a test, so that it runs first when an assertion
// leaves early: moves time far enough to end every wait, then the threads join.
struct EndWaitsOnExit {
    TestClock& clock;
    // A jthread joins in its destructor, so a thread still blocked in the clock would hang the
    // test there. 2^40 ms is far beyond the longest wait used here, 1000 ms.
    ~EndWaitsOnExit() { clock.Advance(uint64_t {1} << 40); }
};

TEST(MulDivTest, MatchesWin32Rounding)
{
    struct Case {
        int number, numerator, denominator, expected;
    };
    // -1 is an ordinary result (-4 * 1 / 3) but also marks failure. The accepted range is
    // symmetric, so INT_MIN * 1 / 1 fails although an int could hold it.
    const Case cases[] = {
        {10, 3, 5, 6}, // exact
        {0, 12345, 7, 0},
        {5, 1, 3, 2}, // 1.67 rounds up
        {4, 1, 3, 1}, // 1.33 rounds down
        {7, 1, 2, 4}, // 3.5: halves go away from zero
        {-7, 1, 2, -4}, // -3.5
        {10, 3, 4, 8}, // 7.5
        {-10, 3, 4, -8},
        {10, -3, 4, -8},
        {10, 3, -4, -8},
        {-10, -3, 4, 8},
        {-10, 3, -4, 8},
        {-10, -3, -4, -8},
        {-5, 1, 3, -2},
        {-4, 1, 3, -1},
        {1, 1, 3, 0},
        {-1, 1, 3, 0},
        // The product needs 64 bits.
        {INT_MAX, INT_MAX, INT_MAX, INT_MAX},
        {2000000000, 2000000000, 1000000000, -1}, // 4e9 does not fit
        {2000000000, 3, 4, 1500000000},
        {INT_MIN, 1, 2, -1073741824},
        {-INT_MAX, 1, 1, -INT_MAX},
        // Division by zero and results beyond +-2147483647.
        {1, 1, 0, -1},
        {0, 0, 0, -1},
        {INT_MAX, 2, 1, -1},
        {INT_MAX, 2, 2, INT_MAX},
        {INT_MIN, 1, 1, -1},
        {INT_MIN, -1, 1, -1},
        {INT_MIN, 1, -1, -1},
        {INT_MIN, INT_MIN, INT_MIN, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MulDiv(c.number, c.numerator, c.denominator), c.expected)
            << "MulDiv(" << c.number << ", " << c.numerator << ", " << c.denominator << ")";
    }
}

TEST(TickTest, ElapsedAndDeadlinesSurviveTheWrap)
{
    struct Elapsed {
        uint32_t now, then, expected;
    };
    // Unsigned subtraction works modulo 2^32: 0xFFFFFFFB lies 5 before the wrap and 5 lies 5 after
    // it, so 10 ms have passed.
    const Elapsed elapsed[] = {
        {100, 40, 60},
        {0, 0xFFFFFFFFu, 1},
        {5, 0xFFFFFFFBu, 10},
        {0x7FFFFFFFu, 0xFFFFFFFFu, 0x80000000u},
    };
    for (const Elapsed& e : elapsed)
        EXPECT_EQ(ElapsedMs(e.now, e.then), e.expected) << e.now << " - " << e.then;

    // A deadline 0x20 ms after 0xFFFFFFF0 lies past the wrap, at 0x10.
    const uint32_t deadline = 0xFFFFFFF0u + 0x20u;
    struct Reached {
        uint32_t now;
        bool expected;
    };
    // Half the 32-bit range counts as after the deadline. At 0x0F the difference is -1, so not
    // reached; the last row is 2^31 - 1 past it.
    const Reached reached[] = {
        {0xFFFFFFF0u, false}, {0xFFFFFFFFu, false}, {0x0Fu, false}, {0x10u, true}, {0x11u, true},
        {0x10u + 0x7FFFFFFFu, true}, // the furthest "after" that still reads as reached
    };
    for (const Reached& r : reached)
        EXPECT_EQ(TimeReached(r.now, deadline), r.expected) << "now " << r.now;
}

TEST(TickTest, SleepAdvancesBothTicks)
{
    const uint64_t start64 = TickMs();
    const uint32_t start32 = timeGetTime();
    Sleep(30);
    EXPECT_GE(TickMs() - start64, 30u);
    EXPECT_GE(ElapsedMs(timeGetTime(), start32), 30u);
    // The 5 ms allow for the time between the two reads.
    const uint32_t fromClock = SystemClock().NowMs32();
    EXPECT_LE(ElapsedMs(timeGetTime(), fromClock), 5u) << "SystemClock reads the same tick";
}

TEST(TestClockTest, SleepersWakeWhenTimeReachesTheirDeadline)
{
    TestClock clock(1000);
    constexpr uint32_t kSleepMs[] = {100, 200, 300};
    // The clock starts at 1000, so 0 can only mean that the sleeper has not woken.
    std::array<std::atomic<uint64_t>, 3> wokeAt {};
    std::array<std::jthread, 3> sleepers;
    EndWaitsOnExit endWaits {clock};

    for (size_t i = 0; i < sleepers.size(); ++i) {
        sleepers[i] = std::jthread([&, i] {
            clock.Sleep(kSleepMs[i]);
            wokeAt[i] = clock.NowMs();
        });
    }
    ASSERT_TRUE(clock.WaitForSleepers(3));

    clock.Advance(150);
    // At 1150 only the deadline 1100 has passed. The woken thread reads 1150, the time after the
    // whole step, not its deadline.
    ASSERT_TRUE(clock.WaitForSleepers(2));
    sleepers[0].join();
    EXPECT_EQ(wokeAt[0].load(), 1150u);
    EXPECT_EQ(wokeAt[1].load(), 0u);
    EXPECT_EQ(wokeAt[2].load(), 0u);

    // 1150 + 49 is 1199, one short of the second deadline, so the count has to stay at two.
    clock.Advance(49);
    EXPECT_FALSE(clock.WaitForSleepers(1, 50)) << "a sleeper woke before its deadline";

    // One step to 1300 passes both remaining deadlines, so both threads read 1300.
    clock.Advance(101);
    ASSERT_TRUE(clock.WaitForSleepers(0));
    sleepers[1].join();
    sleepers[2].join();
    EXPECT_EQ(wokeAt[1].load(), 1300u);
    EXPECT_EQ(wokeAt[2].load(), 1300u);
}

TEST(TestClockTest, WaitEndsEarlyWhenItsConditionHolds)
{
    TestClock clock;
    std::mutex mutex;
    std::condition_variable_any cv;
    bool ready = false;
    std::atomic<int> result {-1};
    std::jthread waiter, timedOut;
    EndWaitsOnExit endWaits {clock};

    waiter = std::jthread([&] {
        std::unique_lock lock(mutex);
        result = clock.WaitFor(lock, cv, 1000, [&] { return ready; }) ? 1 : 0;
    });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    {
        // The waiter tests the condition under this mutex. Setting the flag without it could fall
        // between that test and the wait, and the notification would be lost.
        std::lock_guard lock(mutex);
        ready = true;
    }
    cv.notify_all();
    ASSERT_TRUE(clock.WaitForSleepers(0));
    waiter.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(clock.NowMs(), 0u) << "no time had to pass";

    // Timed out, the wait reports its condition as it stands.
    timedOut = std::jthread([&] {
        std::unique_lock lock(mutex);
        // The result still holds 1 from the first wait, so reading 0 later proves that this wait
        // wrote it.
        result = clock.WaitFor(lock, cv, 1000, [] { return false; }) ? 1 : 0;
    });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(1000);
    timedOut.join();
    EXPECT_EQ(result.load(), 0);
}

} // namespace
} // namespace zk
