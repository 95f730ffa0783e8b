#pragma once
// Time as the program measures it: the 32-bit millisecond tick with wrap-safe
// comparisons, a 64-bit millisecond tick, MulDiv, Sleep, and the injectable
// Clock that every timed wait in platform/ goes through so tests can drive time.
//
// All ticks are CLOCK_MONOTONIC (the clock std::steady_clock and Qt timers use):
// they never jump with the wall clock and do not advance while the machine is
// suspended.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace zk {

// A timeout that never expires, as the Windows waits spell it.
inline constexpr uint32_t INFINITE = 0xFFFFFFFFu;

// Milliseconds of the monotonic clock, truncated to 32 bits: wraps every 49.7
// days. Compare values only through ElapsedMs / TimeReached.
uint32_t timeGetTime();

// Milliseconds of the monotonic clock; use this where no stored format fixes
// 32 bits.
uint64_t TickMs();

// Milliseconds from `then` to `now` of the 32-bit tick, correct across the wrap
// as long as less than 49.7 days lie between them.
constexpr uint32_t ElapsedMs(uint32_t now, uint32_t then)
{
    return now - then;
}

// Whether the 32-bit tick `now` has reached `deadline`. Correct across the wrap
// for deadlines less than 24.8 days (2^31 ms) away from now.
constexpr bool TimeReached(uint32_t now, uint32_t deadline)
{
    return static_cast<int32_t>(now - deadline) >= 0;
}

// number * numerator / denominator with a 64-bit intermediate, rounded half
// away from zero. Returns -1 when denominator is 0 or the magnitude of the
// result exceeds 2147483647 (so -2147483648 is also reported as -1).
int MulDiv(int number, int numerator, int denominator);

// Blocks the calling thread for ms milliseconds of real time (INFINITE: forever).
void Sleep(uint32_t ms);

// A source of milliseconds and of timed waits. Production code uses
// SystemClock(); tests pass a TestClock so that code which waits 500 ms finishes
// when the test advances the clock by 500 ms. Thread-safe.
class Clock {
public:
    virtual ~Clock() = default;

    // Milliseconds since an arbitrary start; never goes back.
    virtual uint64_t NowMs() const = 0;
    // NowMs truncated to the 32-bit tick, for code written against timeGetTime.
    uint32_t NowMs32() const { return static_cast<uint32_t>(NowMs()); }

    // Waits on cv until pred() holds or timeoutMs of this clock's time have
    // passed (INFINITE: no limit) and returns pred(). As with
    // std::condition_variable_any::wait_for, `lock` holds the mutex that guards
    // what pred reads, on entry and on return; pred runs with it held.
    virtual bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
        uint32_t timeoutMs, const std::function<bool()>& pred)
        = 0;

    // Blocks the caller for ms of this clock's time.
    virtual void Sleep(uint32_t ms);

protected:
    Clock() = default;
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;
};

// The real monotonic clock (TickMs). Lives until the process ends, so detached
// threads can still use it during shutdown.
Clock& SystemClock();

// A clock for tests whose time moves only when Advance is called. Waits and
// sleeps on it end when the advanced time reaches their deadline, without real
// sleeping. Before advancing, a test waits with WaitForSleepers until the
// thread under test has started its wait; otherwise the wait would start
// counting from the already advanced time.
class TestClock final : public Clock {
public:
    explicit TestClock(uint64_t startMs = 0);
    ~TestClock() override;

    uint64_t NowMs() const override;
    bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
        uint32_t timeoutMs, const std::function<bool()>& pred) override;

    // Moves time forward and wakes every waiter whose deadline it reaches.
    void Advance(uint64_t ms);

    // Number of threads currently blocked in WaitFor or Sleep on this clock,
    // including waits without a limit.
    size_t Sleepers() const;
    // The earliest deadline of a timed wait on this clock; UINT64_MAX when
    // none waits with a limit. A deadline at or before NowMs belongs to a
    // thread that is waking.
    uint64_t EarliestDeadlineMs() const;
    // Waits (in real time, at most realTimeoutMs) until exactly `count` threads
    // are blocked on this clock. Returns whether that happened.
    bool WaitForSleepers(size_t count, uint32_t realTimeoutMs = 10000) const;

private:
    struct Waiter {
        std::condition_variable_any* cv;
        uint64_t deadlineMs;
        bool infinite;
    };

    // Lock order: a waiter's own mutex, then m_mutex, then the waiter's
    // condition variable (inside notify).
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_sleepersChanged;
    uint64_t m_nowMs;
    std::vector<Waiter*> m_waiters;
};

} // namespace zk
