#pragma once
// Window timers: SetTimer(id, ms) / KillTimer(id) from any thread, delivered as
// OnTimer(id) on the thread that created the target (the GUI thread for
// windows; any thread running a Qt event loop works). Needs QtCore only.
//
// Delivery guarantee. Each SetTimer and KillTimer starts a new "arming" of its
// id at once, under a lock, whatever thread calls it; the Qt timer itself is
// adjusted on the target's thread afterwards. Before every OnTimer the target's
// thread checks, under the same lock, that the Qt timer still belongs to the
// current arming. Hence:
//  - once SetTimer(id, ...) or KillTimer(id) returns, the target's thread starts
//    no further delivery of an earlier arming of that id; the new interval
//    counts from when the target's thread applies the change;
//  - only an OnTimer(id) whose check had already passed when another thread
//    called KillTimer can still run (or finish) after KillTimer returns. Called
//    on the target's own thread, including from inside OnTimer, KillTimer is
//    exact: no OnTimer of the killed arming follows.
// A target must be destroyed on its own thread. TimerHandle copies taken from it
// stay safe to use afterwards: their calls are dropped and return false.

#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace zk {

namespace detail {
struct TimerShared;
class TimerDispatcher;
} // namespace detail

// Intervals are clamped to [10 ms, 0x7FFFFFFF ms], as USER_TIMER_MINIMUM and
// USER_TIMER_MAXIMUM clamp them.
inline constexpr unsigned kTimerMinimumMs = 10;
inline constexpr unsigned kTimerMaximumMs = 0x7FFFFFFF;

// A copyable reference to a target's timers for other threads to keep. It does
// not keep the target alive. Thread-safe.
class TimerHandle {
public:
    TimerHandle() = default;

    // (Re)arms timer id to fire every ms. Returns false when the target is gone.
    bool SetTimer(unsigned id, unsigned ms) const;
    // Stops timer id. Returns false when the id was not armed or the target is gone.
    bool KillTimer(unsigned id) const;
    // Whether the target still exists.
    bool IsAlive() const;
    // The interval of timer id while it is armed (after clamping); none when it
    // is not armed or the target is gone.
    std::optional<unsigned> ArmedInterval(unsigned id) const;

private:
    friend class TimerTarget;
    explicit TimerHandle(std::shared_ptr<detail::TimerShared> shared);
    // Applies `change` to the armings under the lock (false: nothing changed),
    // then has the target's thread apply the new arming of `id`.
    bool ChangeArming(unsigned id, const std::function<bool(detail::TimerShared&)>& change) const;
    std::shared_ptr<detail::TimerShared> m_shared;
};

// Receives window timers. A window-like class derives from it and overrides
// OnTimer, or owns one built with a handler. Keep the handler's work in a method
// that tests can call directly; OnTimer is public for the same reason.
class TimerTarget {
public:
    using Handler = std::function<void(unsigned id)>;

    // Timers are delivered on the calling thread, which needs a Qt event loop.
    TimerTarget();
    explicit TimerTarget(Handler handler);
    // Stops every timer; later calls through handles are dropped.
    virtual ~TimerTarget();
    TimerTarget(const TimerTarget&) = delete;
    TimerTarget& operator=(const TimerTarget&) = delete;

    // Callable from any thread; see TimerHandle.
    bool SetTimer(unsigned id, unsigned ms) { return m_handle.SetTimer(id, ms); }
    bool KillTimer(unsigned id) { return m_handle.KillTimer(id); }
    TimerHandle Handle() const { return m_handle; }
    std::optional<unsigned> ArmedInterval(unsigned id) const { return m_handle.ArmedInterval(id); }

    // Called on the target's thread for each firing. The default calls the
    // handler given at construction, if any.
    virtual void OnTimer(unsigned id);

private:
    Handler m_handler;
    TimerHandle m_handle;
    std::unique_ptr<detail::TimerDispatcher> m_dispatcher;
};

} // namespace zk
