/*
 * Exercises the semaphore, events, multi-wait and recursive mutex through acquiring, timing out,
 * handing over and re-entering. Most timed cases share one pattern on a TestClock: a second thread
 * starts a wait, the test blocks in WaitForSleepers until that wait is registered, and only then
 * signals or advances the clock. The result therefore depends on the order of calls and not on
 * scheduling. Zero-length waits serve as probes of the current state, but a successful probe also
 * takes what it finds.
 */
#include "platform/sync/Sync.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <thread>

namespace zk {
namespace sync_cases {
namespace {

// Declared after a test's threads, so that it runs first when an assertion
// leaves early: moves time far enough to end every wait, then the threads join.
struct EndWaitsOnExit {
    // Held by reference, so the clock must be declared before this object and outlive it.
    TestClock& clock;
    // 2^40 ms is roughly 35 years, far beyond the 500 and 10000 ms waits used here. The uint64_t
    // is needed because shifting a 32-bit int by 40 is undefined.
    ~EndWaitsOnExit() { clock.Advance(uint64_t {1} << 40); }
};

// Runs fn on another thread and returns its result.
bool OnOtherThread(const std::function<bool()>& fn)
{
    bool result = false;
    // Joining in the same statement keeps the captured locals alive while fn runs and makes the
    // plain bool safe to read afterwards. An exception escaping fn would end the whole program.
    std::thread([&] { result = fn(); }).join();
    return result;
}

TEST(SemaphoreTest, GuardReleasesOnlyWhatItAcquired)
{
    TestClock clock;
    Semaphore semaphore(true, clock);
    {
        // The initial count of one is there to take, so a zero timeout succeeds without touching
        // the clock.
        SemaphoreGuard held(semaphore, 0);
        ASSERT_TRUE(held);

        // Starting at -1 separates a thread that never stored a result from a failed acquire (0)
        // and a successful one (1).
        std::atomic<int> lateAcquired {-1};
        std::jthread late;
        EndWaitsOnExit endWaits {clock};
        // The thread is assigned only after endWaits exists. Starting it in the declaration above
        // would leave a gap in which nothing could end its wait on an early exit.
        late = std::jthread([&] {
            SemaphoreGuard guard(semaphore, 500);
            lateAcquired = guard.Acquired();
        });
        ASSERT_TRUE(clock.WaitForSleepers(1));
        clock.Advance(500);
        late.join();
        EXPECT_EQ(lateAcquired.load(), 0);
        // The late guard has been destroyed by now. Had its destructor released without having
        // acquired, the count would be one and this probe would succeed.
        EXPECT_FALSE(semaphore.Acquire(0)) << "the timed-out guard released the holder's count";
    }
    // This success takes the count again, which is why a Release has to follow before the next
    // block can acquire.
    EXPECT_TRUE(semaphore.Acquire(0)) << "the holding guard did not release";

    // An early Release is not repeated by the destructor: the count that this
    // thread then takes directly must survive the guard.
    ASSERT_TRUE(semaphore.Release());
    {
        SemaphoreGuard guard(semaphore);
        ASSERT_TRUE(guard);
        guard.Release();
        EXPECT_FALSE(guard.Acquired());
        ASSERT_TRUE(semaphore.Acquire(0));
    }
    // The count taken directly inside the block is still out. A second release by the guard's
    // destructor would have put it back and let this succeed.
    EXPECT_FALSE(semaphore.Acquire(0));
}

TEST(SemaphoreTest, CountNeverExceedsOneAndReleaseWakesAWaiter)
{
    Semaphore semaphore(false);
    // The count runs 0, 1, 1, 0 through these calls: the refused second Release leaves it at one,
    // so exactly one of the two following acquires succeeds.
    EXPECT_FALSE(semaphore.Acquire(0));
    EXPECT_TRUE(semaphore.Release());
    EXPECT_FALSE(semaphore.Release()) << "a second release would raise the count to two";
    EXPECT_TRUE(semaphore.Acquire(0));
    EXPECT_FALSE(semaphore.Acquire(0));

    // Released by a thread that never acquired it, as the callers do.
    TestClock clock;
    Semaphore handOver(false, clock);
    std::atomic<int> acquired {-1};
    std::jthread waiter;
    EndWaitsOnExit endWaits {clock};
    waiter = std::jthread([&] { acquired = handOver.Acquire(10000); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_TRUE(handOver.Release());
    waiter.join();
    EXPECT_EQ(acquired.load(), 1);
    // Time never moved, so the waiter was woken by Release and not by reaching its 10000 ms bound.
    EXPECT_EQ(clock.NowMs(), 0u);
}

TEST(EventTest, AutoResetReleasesExactlyOneWaiter)
{
    TestClock clock;
    Event event(EventReset::Auto, false, clock);
    std::atomic<int> released {0};
    std::array<std::jthread, 4> waiters;
    EndWaitsOnExit endWaits {clock};
    // A released wait adds 1 and a timed-out one adds 0, so the sum is the number of waiters the
    // event let through.
    for (std::jthread& waiter : waiters)
        waiter = std::jthread([&] { released += event.Wait(10000) ? 1 : 0; });
    ASSERT_TRUE(clock.WaitForSleepers(waiters.size()));

    event.Set();
    // The sleepers must drop from four to three before time moves. Advancing earlier could time
    // out the waiter that Set was meant to release. The advance then ends the other three waits
    // unsignalled.
    ASSERT_TRUE(clock.WaitForSleepers(waiters.size() - 1));
    clock.Advance(10000);
    for (std::jthread& waiter : waiters)
        waiter.join();
    EXPECT_EQ(released.load(), 1);
    EXPECT_FALSE(event.Wait(0)) << "the released waiter did not clear the event";

    // Without a waiter the event stays set until one wait takes it; setting it
    // twice still releases only one wait.
    event.Set();
    event.Set();
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.Wait(0));
}

TEST(EventTest, ManualResetReleasesEveryWaiterAndStaysSet)
{
    TestClock clock;
    Event event(EventReset::Manual, false, clock);
    std::atomic<int> released {0};
    std::array<std::jthread, 4> waiters;
    EndWaitsOnExit endWaits {clock};
    for (std::jthread& waiter : waiters)
        waiter = std::jthread([&] { released += event.Wait(10000) ? 1 : 0; });
    ASSERT_TRUE(clock.WaitForSleepers(waiters.size()));

    event.Set();
    ASSERT_TRUE(clock.WaitForSleepers(0)) << "every waiter wakes without time passing";
    for (std::jthread& waiter : waiters)
        waiter.join();
    EXPECT_EQ(released.load(), 4);
    EXPECT_TRUE(event.Wait(0));
    EXPECT_TRUE(event.Wait(0));
    event.Reset();
    EXPECT_FALSE(event.Wait(0));
    // An event created as set needs no Set call before its first wait.
    EXPECT_TRUE(Event(EventReset::Manual, true).Wait(0));
}

TEST(SyncTest, TimedWaitsEndExactlyAtTheirBound)
{
    // Each case starts a 500 ms wait on something that is never signalled.
    struct Case {
        const char* name;
        // Returns whether the wait was satisfied, so false is the expected result for each case.
        std::function<bool(Clock&)> wait;
    };
    const Case cases[] = {
        {"Event::Wait", [](Clock& c) { return Event(EventReset::Auto, false, c).Wait(500); }},
        {"Semaphore::Acquire", [](Clock& c) { return Semaphore(false, c).Acquire(500); }},
        {"SemaphoreGuard",
            [](Clock& c) {
                Semaphore semaphore(false, c);
                return SemaphoreGuard(semaphore, 500).Acquired();
            }},
        {"WaitForAny",
            [](Clock& c) {
                Event a(EventReset::Auto, false, c);
                Event b(EventReset::Manual, false, c);
                Event* events[] = {&a, &b};
                // Turns the returned index into a bool, where only a timeout counts as false.
                return WaitForAny(events, 500) != kWaitTimeout;
            }},
        {"RecursiveMutex::Lock",
            [](Clock& c) {
                RecursiveMutex mutex(c);
                mutex.Lock();
                // The lock attempt needs a different thread, since the owner would re-enter at
                // once. The waiter thread itself blocks in a join, not on the clock, so there is
                // still just one sleeper.
                return OnOtherThread([&] { return mutex.Lock(500); });
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClock clock;
        std::atomic<int> result {-1};
        std::jthread waiter;
        EndWaitsOnExit endWaits {clock};
        waiter = std::jthread([&] { result = c.wait(clock) ? 1 : 0; });
        ASSERT_TRUE(clock.WaitForSleepers(1));
        clock.Advance(499);
        // At 499 of 500 ms the sleeper must still be there. The 30 limits how long this check
        // waits for it to vanish; the next single millisecond then completes the bound.
        EXPECT_FALSE(clock.WaitForSleepers(0, 30)) << "ended before its bound";
        clock.Advance(1);
        waiter.join();
        EXPECT_EQ(result.load(), 0);
    }
}

TEST(SyncTest, TimedWaitOnTheSystemClockTakesRealTime)
{
    Event event(EventReset::Manual);
    const uint64_t start = TickMs();
    EXPECT_FALSE(event.Wait(30));
    // Only a lower bound is checked, because a loaded machine may wake the thread later than
    // asked.
    EXPECT_GE(TickMs() - start, 30u);
}

TEST(WaitForAnyTest, LowestSetIndexWinsAndOnlyItIsTaken)
{
    Event first(EventReset::Auto);
    Event second(EventReset::Auto);
    Event third(EventReset::Manual);
    Event* events[] = {&first, &second, &third};

    EXPECT_EQ(WaitForAny(events, 0), kWaitTimeout);
    third.Set();
    second.Set();
    // The third event was set first, yet index 1 is returned: position in the array decides, not
    // the order of the Set calls. Taking it clears the second event, which leaves index 2 for the
    // next two calls.
    EXPECT_EQ(WaitForAny(events, 0), 1);
    EXPECT_EQ(WaitForAny(events, 0), 2) << "the auto-reset event was not cleared";
    EXPECT_EQ(WaitForAny(events, 0), 2) << "the manual-reset event must stay set";
    EXPECT_TRUE(third.Wait(0));
    // With no events to wait for, the call reports a timeout instead of an index.
    EXPECT_EQ(WaitForAny(std::span<Event* const>(), 0), kWaitTimeout);
}

TEST(WaitForAnyTest, WakesForAnEventSetByAnotherThread)
{
    TestClock clock;
    Event stop(EventReset::Auto, false, clock);
    Event frame(EventReset::Auto, false, clock);
    Event* events[] = {&stop, &frame};
    // Starts at a value that is neither index, so a waiter that never stored a result cannot pass
    // for a match.
    std::atomic<int> result {-2};
    std::jthread waiter;
    EndWaitsOnExit endWaits {clock};
    waiter = std::jthread([&] { result = WaitForAny(events, 10000); });
    ASSERT_TRUE(clock.WaitForSleepers(1));

    frame.Set();
    waiter.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(clock.NowMs(), 0u);
    EXPECT_FALSE(frame.Wait(0)) << "the auto-reset event it returned is taken";

    // The event stays usable on its own once the multi-wait is over.
    stop.Set();
    EXPECT_TRUE(stop.Wait(0));
}

TEST(RecursiveMutexTest, OwnerReentersAndOthersWaitForTheLastUnlock)
{
    RecursiveMutex mutex;
    // Gives back what it locks, on the same thread, so it can be called repeatedly without
    // changing the mutex for later checks.
    auto otherCanLock = [&] {
        return OnOtherThread([&] {
            if (!mutex.Lock(0))
                return false;
            mutex.Unlock();
            return true;
        });
    };

    ASSERT_TRUE(mutex.Lock(0));
    ASSERT_TRUE(mutex.Lock(0)) << "the owner must re-enter";
    EXPECT_TRUE(mutex.HeldByCurrentThread());
    EXPECT_FALSE(otherCanLock());
    EXPECT_FALSE(OnOtherThread([&] { return mutex.Unlock(); })) << "only the owner unlocks";
    // Two Locks need two Unlocks: the hold goes from 2 to 1 here, and only the second call frees
    // the mutex for others.
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_FALSE(otherCanLock()) << "one Lock is still held";
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_FALSE(mutex.HeldByCurrentThread());
    EXPECT_TRUE(otherCanLock());
    EXPECT_FALSE(mutex.Unlock()) << "unlocking an unowned mutex";

    // A guard that timed out leaves the other thread's hold alone.
    ASSERT_TRUE(mutex.Lock());
    EXPECT_FALSE(OnOtherThread([&] { return RecursiveMutexGuard(mutex, 0).Locked(); }));
    EXPECT_TRUE(mutex.HeldByCurrentThread());
    {
        // Raises the hold from 1 to 2 and brings it back to 1 at the end of the block, so the
        // mutex must still be closed to other threads after it.
        RecursiveMutexGuard nested(mutex, 0);
        EXPECT_TRUE(nested);
    }
    EXPECT_FALSE(otherCanLock()) << "the nested guard unlocked the outer hold";
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_TRUE(otherCanLock());
}

TEST(RecursiveMutexTest, CodecMutexIsOneProgramWideRecursiveLock)
{
    RecursiveMutex& codec = CodecMutex();
    EXPECT_EQ(&codec, &CodecMutex());
    RecursiveMutexGuard open(codec);
    // Without re-entry this line would block forever, as the same thread already holds the mutex
    // through the first guard. Both guards release at the end of the test.
    RecursiveMutexGuard nested(CodecMutex());
    EXPECT_TRUE(open && nested);
    EXPECT_FALSE(OnOtherThread([] { return CodecMutex().Lock(0); }));
}

} // namespace
} // namespace sync_cases
} // namespace zk
