#pragma once
// One entry point of a library held by a CDllHolder, looked up on its first
// call and kept until the holder lets the library go. A call through a
// missing library or a missing export does nothing and returns a zero result.
//
// Threading: Call may run on several threads at once (the pacing threads of
// capture-card cameras pull pictures concurrently); the lookup happens once,
// under the entry point's own mutex. Forget must not race with Call: the
// bindings forget their entry points only when the library is released.

#include "app/DllHolder.h"

#include <atomic>
#include <cstdint>
#include <mutex>

class LazyEntryPoint {
public:
    explicit LazyEntryPoint(const char* name)
        : m_name(name)
    {
    }
    LazyEntryPoint(const LazyEntryPoint&) = delete;
    LazyEntryPoint& operator=(const LazyEntryPoint&) = delete;

    // The bound function of `holder`'s library, or nullptr.
    void* Resolve(const CDllHolder& holder)
    {
        if (m_marker.load(std::memory_order_acquire) == kResolved)
            return m_proc.load(std::memory_order_relaxed);
        std::lock_guard lock(m_mutex);
        if (m_marker.load(std::memory_order_relaxed) != kResolved) {
            if (!holder.IsLoaded())
                return nullptr;
            m_proc.store(holder.GetProc(m_name), std::memory_order_relaxed);
            m_marker.store(kResolved, std::memory_order_release);
        }
        return m_proc.load(std::memory_order_relaxed);
    }

    // Calls the entry point as `Fn`; a zero result when it is not bound.
    template <typename Fn, typename... Args> auto Call(const CDllHolder& holder, Args... args)
    {
        using Result = decltype(static_cast<Fn>(nullptr)(args...));
        auto fn = reinterpret_cast<Fn>(Resolve(holder));
        return fn ? fn(args...) : Result {};
    }

    // Drops the lookup (the library was freed; a later load may map it
    // elsewhere).
    void Forget()
    {
        std::lock_guard lock(m_mutex);
        m_proc.store(nullptr, std::memory_order_relaxed);
        m_marker.store(0, std::memory_order_release);
    }

private:
    static constexpr uint16_t kResolved = 3456;
    const char* const m_name;
    std::atomic<void*> m_proc {nullptr};
    std::atomic<uint16_t> m_marker {0};
    std::mutex m_mutex;
};
