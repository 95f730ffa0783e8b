#include "platform/sync/Sync.h"

#include <algorithm>
#include <new>
#include <thread>

namespace zk {

Semaphore::Semaphore(bool available, Clock& clock)
    : m_available(available)
    , m_clock(clock)
{
}

bool Semaphore::TryTake()
{
    bool expected = true;
    return m_available.compare_exchange_strong(expected, false);
}

bool Semaphore::Acquire(uint32_t timeoutMs)
{
    // A holder keeps the count only briefly, so spin a little before sleeping:
    // a sleep and a wake-up cost far more than the work most holders do.
    for (int spin = 0; spin < kSpinCount; ++spin) {
        if (TryTake())
            return true;
        if (!m_available.load(std::memory_order_relaxed))
            std::this_thread::yield();
    }
    if (timeoutMs == 0)
        return false;

    std::unique_lock lock(m_mutex);
    // Announce the wait before the last look at the count; Release() reads the
    // waiter count after it makes the count available (both sequentially
    // consistent), so either this look sees the count or Release() notifies.
    m_waiters.fetch_add(1);
    const bool taken = m_clock.WaitFor(lock, m_cv, timeoutMs, [this] { return TryTake(); });
    m_waiters.fetch_sub(1);
    return taken;
}

bool Semaphore::Release()
{
    bool expected = false;
    if (!m_available.compare_exchange_strong(expected, true))
        return false;
    if (m_waiters.load() > 0) {
        std::lock_guard lock(m_mutex);
        m_cv.notify_one();
    }
    return true;
}

SemaphoreGuard::SemaphoreGuard(Semaphore& semaphore, uint32_t timeoutMs)
    : m_semaphore(semaphore)
    , m_acquired(semaphore.Acquire(timeoutMs))
{
}

SemaphoreGuard::~SemaphoreGuard()
{
    Release();
}

void SemaphoreGuard::Release()
{
    if (m_acquired) {
        m_acquired = false;
        m_semaphore.Release();
    }
}

namespace detail {

// One thread blocked in WaitForAny. Every event in its list flags it when set.
struct AnyWaiter {
    std::mutex mutex;
    std::condition_variable_any cv;
    bool signaled = false;
};

} // namespace detail

Event::Event(EventReset reset, bool initiallySet, Clock& clock)
    : m_reset(reset)
    , m_set(initiallySet)
    , m_clock(clock)
{
}

void Event::Set()
{
    // Notifying under the lock keeps the event alive for the notify even when a
    // woken waiter destroys it right after its wait returns.
    std::lock_guard lock(m_mutex);
    m_set = true;
    if (m_reset == EventReset::Auto)
        m_cv.notify_one();
    else
        m_cv.notify_all();
    for (detail::AnyWaiter* waiter : m_anyWaiters) {
        std::lock_guard waiterLock(waiter->mutex);
        waiter->signaled = true;
        waiter->cv.notify_all();
    }
}

void Event::Reset()
{
    std::lock_guard lock(m_mutex);
    m_set = false;
}

bool Event::TakeLocked()
{
    if (!m_set)
        return false;
    if (m_reset == EventReset::Auto)
        m_set = false;
    return true;
}

bool Event::Wait(uint32_t timeoutMs)
{
    std::unique_lock lock(m_mutex);
    if (!m_clock.WaitFor(lock, m_cv, timeoutMs, [this] { return m_set; }))
        return false;
    return TakeLocked();
}

int WaitForAny(std::span<Event* const> events, uint32_t timeoutMs)
{
    if (events.empty())
        return kWaitTimeout;

    detail::AnyWaiter waiter;
    for (Event* event : events) {
        std::lock_guard lock(event->m_mutex);
        event->m_anyWaiters.push_back(&waiter);
    }
    struct Unregister {
        std::span<Event* const> events;
        detail::AnyWaiter* waiter;
        ~Unregister()
        {
            for (Event* event : events) {
                std::lock_guard lock(event->m_mutex);
                auto& list = event->m_anyWaiters;
                list.erase(std::find(list.begin(), list.end(), waiter));
            }
        }
    } unregister {events, &waiter};

    // Registered before the first look, so a Set after the look flags the waiter
    // and the wait below cannot miss it.
    Clock& clock = events.front()->m_clock;
    const uint64_t startMs = clock.NowMs();
    for (;;) {
        for (size_t i = 0; i < events.size(); ++i) {
            std::lock_guard lock(events[i]->m_mutex);
            if (events[i]->TakeLocked())
                return static_cast<int>(i);
        }
        uint32_t remainingMs = INFINITE;
        if (timeoutMs != INFINITE) {
            const uint64_t elapsedMs = clock.NowMs() - startMs;
            if (elapsedMs >= timeoutMs)
                return kWaitTimeout;
            remainingMs = static_cast<uint32_t>(timeoutMs - elapsedMs);
        }
        std::unique_lock lock(waiter.mutex);
        clock.WaitFor(lock, waiter.cv, remainingMs, [&] { return waiter.signaled; });
        waiter.signaled = false;
    }
}

RecursiveMutex::RecursiveMutex(Clock& clock)
    : m_clock(clock)
{
}

bool RecursiveMutex::Lock(uint32_t timeoutMs)
{
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(m_mutex);
    if (m_depth > 0 && m_owner == self) {
        ++m_depth;
        return true;
    }
    if (!m_clock.WaitFor(lock, m_cv, timeoutMs, [this] { return m_depth == 0; }))
        return false;
    m_owner = self;
    m_depth = 1;
    return true;
}

bool RecursiveMutex::Unlock()
{
    std::lock_guard lock(m_mutex);
    if (m_depth == 0 || m_owner != std::this_thread::get_id())
        return false;
    if (--m_depth == 0) {
        m_owner = std::thread::id();
        m_cv.notify_one();
    }
    return true;
}

bool RecursiveMutex::HeldByCurrentThread()
{
    std::lock_guard lock(m_mutex);
    return m_depth > 0 && m_owner == std::this_thread::get_id();
}

RecursiveMutexGuard::RecursiveMutexGuard(RecursiveMutex& mutex, uint32_t timeoutMs)
    : m_mutex(mutex)
    , m_locked(mutex.Lock(timeoutMs))
{
}

RecursiveMutexGuard::~RecursiveMutexGuard()
{
    if (m_locked)
        m_mutex.Unlock();
}

RecursiveMutex& CodecMutex()
{
    // Built in static storage and never destroyed: threads left running at exit
    // may still open or close codecs while static destructors run.
    alignas(RecursiveMutex) static unsigned char storage[sizeof(RecursiveMutex)];
    static RecursiveMutex* const mutex = new (storage) RecursiveMutex();
    return *mutex;
}

} // namespace zk
