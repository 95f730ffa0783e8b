#include "platform/clock/Clock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <new>
#include <time.h>
#include <unistd.h>

namespace zk {

uint64_t TickMs()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u
        + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

uint32_t timeGetTime()
{
    return static_cast<uint32_t>(TickMs());
}

int MulDiv(int number, int numerator, int denominator)
{
    if (denominator == 0)
        return -1;
    // |number * numerator| < 2^62, so neither the product nor its negation overflows.
    int64_t product = static_cast<int64_t>(number) * numerator;
    int64_t divisor = denominator;
    if (divisor < 0) {
        product = -product;
        divisor = -divisor;
    }
    // Division truncates toward zero; adding half the divisor away from zero first
    // rounds halves away from zero.
    const int64_t half = divisor / 2;
    const int64_t result = product >= 0 ? (product + half) / divisor : (product - half) / divisor;
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    if (result > kMax || result < -kMax)
        return -1;
    return static_cast<int>(result);
}

void Sleep(uint32_t ms)
{
    if (ms == INFINITE) {
        for (;;)
            ::pause();
    }
    timespec remaining {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) { }
}

void Clock::Sleep(uint32_t ms)
{
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    WaitFor(lock, cv, ms, [] { return false; });
}

namespace {

class MonotonicClock final : public Clock {
public:
    uint64_t NowMs() const override { return TickMs(); }

    bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
        uint32_t timeoutMs, const std::function<bool()>& pred) override
    {
        if (timeoutMs == INFINITE) {
            cv.wait(lock, pred);
            return true;
        }
        return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
    }

    void Sleep(uint32_t ms) override { zk::Sleep(ms); }
};

// Holds a waiter's own lock and the test clock's lock as one lockable, so that
// condition_variable_any releases both atomically with starting the wait. An
// Advance, which notifies under the clock's lock, can then not slip in between
// the deadline check and the wait.
class BothLocks {
public:
    BothLocks(std::unique_lock<std::mutex>& outer, std::unique_lock<std::mutex>& inner)
        : m_outer(outer)
        , m_inner(inner)
    {
    }
    void lock()
    {
        m_outer.lock();
        m_inner.lock();
    }
    void unlock()
    {
        m_inner.unlock();
        m_outer.unlock();
    }

private:
    std::unique_lock<std::mutex>& m_outer;
    std::unique_lock<std::mutex>& m_inner;
};

} // namespace

Clock& SystemClock()
{
    // Built in static storage and never destroyed: threads that were left running
    // at exit may still wait on it while static destructors run.
    alignas(MonotonicClock) static unsigned char storage[sizeof(MonotonicClock)];
    static MonotonicClock* const clock = new (storage) MonotonicClock();
    return *clock;
}

TestClock::TestClock(uint64_t startMs)
    : m_nowMs(startMs)
{
}

TestClock::~TestClock() = default;

uint64_t TestClock::NowMs() const
{
    std::lock_guard lock(m_mutex);
    return m_nowMs;
}

bool TestClock::WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
    uint32_t timeoutMs, const std::function<bool()>& pred)
{
    if (pred())
        return true;
    if (timeoutMs == 0)
        return false;

    std::unique_lock clockLock(m_mutex);
    Waiter waiter {&cv, m_nowMs + timeoutMs, timeoutMs == INFINITE};
    m_waiters.push_back(&waiter);
    m_sleepersChanged.notify_all();

    BothLocks both(lock, clockLock);
    bool satisfied = false;
    while (waiter.infinite || m_nowMs < waiter.deadlineMs) {
        cv.wait(both);
        // pred reads state guarded by the caller's lock only; it may use this clock.
        clockLock.unlock();
        satisfied = pred();
        clockLock.lock();
        if (satisfied)
            break;
    }
    m_waiters.erase(std::find(m_waiters.begin(), m_waiters.end(), &waiter));
    m_sleepersChanged.notify_all();
    clockLock.unlock();
    return satisfied || pred();
}

void TestClock::Advance(uint64_t ms)
{
    std::lock_guard lock(m_mutex);
    m_nowMs += ms;
    for (Waiter* waiter : m_waiters) {
        if (!waiter->infinite && waiter->deadlineMs <= m_nowMs)
            waiter->cv->notify_all();
    }
}

size_t TestClock::Sleepers() const
{
    std::lock_guard lock(m_mutex);
    return m_waiters.size();
}

uint64_t TestClock::EarliestDeadlineMs() const
{
    std::lock_guard lock(m_mutex);
    uint64_t earliest = UINT64_MAX;
    for (const Waiter* waiter : m_waiters) {
        if (!waiter->infinite)
            earliest = std::min(earliest, waiter->deadlineMs);
    }
    return earliest;
}

bool TestClock::WaitForSleepers(size_t count, uint32_t realTimeoutMs) const
{
    std::unique_lock lock(m_mutex);
    return m_sleepersChanged.wait_for(
        lock, std::chrono::milliseconds(realTimeoutMs), [&] { return m_waiters.size() == count; });
}

} // namespace zk
