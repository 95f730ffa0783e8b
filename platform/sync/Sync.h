#pragma once
// Locks and signals in the shape the program's threads use them: a count-one
// semaphore with a guard, auto- and manual-reset events with a wait for any of
// several, a timed re-entrant mutex, and the program-wide codec mutex.
//
// Every timed wait measures its timeout on the Clock given at construction
// (SystemClock by default), so tests can drive time outs with a TestClock.
// All members are thread-safe. None of these objects may be destroyed while a
// thread still waits on it.

#include "platform/clock/Clock.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace zk {

// A semaphore with a maximum count of one: a lock that any thread may release,
// not only the one that acquired it.
class Semaphore {
public:
    explicit Semaphore(bool available = true, Clock& clock = SystemClock());
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Takes the count, waiting at most timeoutMs (INFINITE: no limit).
    bool Acquire(uint32_t timeoutMs);
    // Gives the count back and wakes one waiter. Returns false (and changes
    // nothing) when the count is already available.
    bool Release();

private:
    static constexpr int kSpinCount = 64;

    // Takes the count when it is available; never blocks.
    bool TryTake();

    std::atomic<bool> m_available;
    std::atomic<int> m_waiters {0};
    std::mutex m_mutex; // only for sleeping waiters
    std::condition_variable_any m_cv;
    Clock& m_clock;
};

// Acquires a semaphore for a scope, with a timeout, and releases it at the end
// of the scope only if this guard acquired it: a guard that timed out never
// releases a count another holder owns.
class SemaphoreGuard {
public:
    explicit SemaphoreGuard(Semaphore& semaphore, uint32_t timeoutMs = INFINITE);
    ~SemaphoreGuard();
    SemaphoreGuard(const SemaphoreGuard&) = delete;
    SemaphoreGuard& operator=(const SemaphoreGuard&) = delete;

    bool Acquired() const { return m_acquired; }
    explicit operator bool() const { return m_acquired; }
    // Releases early, if acquired; the destructor then does nothing.
    void Release();

private:
    Semaphore& m_semaphore;
    bool m_acquired;
};

enum class EventReset {
    Auto, // a successful wait clears the event; Set releases one waiter
    Manual, // the event stays set until Reset; Set releases every waiter
};

namespace detail {
struct AnyWaiter;
}

// A Windows-style event.
class Event {
public:
    explicit Event(EventReset reset, bool initiallySet = false, Clock& clock = SystemClock());
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // Waits at most timeoutMs (INFINITE: no limit; 0: only looks) for the event to
    // be set. Returns true when it was; an auto-reset event is then cleared.
    bool Wait(uint32_t timeoutMs);

private:
    friend int WaitForAny(std::span<Event* const> events, uint32_t timeoutMs);
    // Clears an auto-reset event; returns whether the event was set. Needs m_mutex.
    bool TakeLocked();

    std::mutex m_mutex;
    std::condition_variable_any m_cv;
    const EventReset m_reset;
    bool m_set;
    Clock& m_clock;
    // Threads in WaitForAny that include this event. Lock order: m_mutex, then
    // the waiter's mutex.
    std::vector<detail::AnyWaiter*> m_anyWaiters;
};

inline constexpr int kWaitTimeout = -1;

// Waits at most timeoutMs (measured on the first event's clock) until one of the
// events is set, and returns its index, or kWaitTimeout. When several are set,
// the lowest index wins and only that event is cleared if it is auto-reset.
// An empty list returns kWaitTimeout at once.
int WaitForAny(std::span<Event* const> events, uint32_t timeoutMs);

// A mutex that its owner may lock again (each Lock needs its Unlock), with
// timed waits. Also usable with std::lock_guard / std::unique_lock.
class RecursiveMutex {
public:
    explicit RecursiveMutex(Clock& clock = SystemClock());
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    // Waits at most timeoutMs (INFINITE: no limit) for ownership.
    bool Lock(uint32_t timeoutMs = INFINITE);
    // Returns false when the calling thread does not own the mutex.
    bool Unlock();
    bool HeldByCurrentThread();

    void lock() { Lock(INFINITE); }
    bool try_lock() { return Lock(0); }
    void unlock() { Unlock(); }

private:
    std::mutex m_mutex;
    std::condition_variable_any m_cv;
    std::thread::id m_owner;
    uint32_t m_depth = 0;
    Clock& m_clock;
};

// Locks a RecursiveMutex for a scope, with a timeout; unlocks only if it locked.
class RecursiveMutexGuard {
public:
    explicit RecursiveMutexGuard(RecursiveMutex& mutex, uint32_t timeoutMs = INFINITE);
    ~RecursiveMutexGuard();
    RecursiveMutexGuard(const RecursiveMutexGuard&) = delete;
    RecursiveMutexGuard& operator=(const RecursiveMutexGuard&) = delete;

    bool Locked() const { return m_locked; }
    explicit operator bool() const { return m_locked; }

private:
    RecursiveMutex& m_mutex;
    bool m_locked;
};

// The one mutex every codec open and close holds (the codec libraries' global
// state is not thread-safe there). Callers wait without a limit:
//     RecursiveMutexGuard codecLock(CodecMutex());
// Never destroyed, so threads still running at exit can use it.
RecursiveMutex& CodecMutex();

} // namespace zk
