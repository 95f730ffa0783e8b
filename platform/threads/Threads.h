#pragma once
// Worker threads in the CWinThread mould: created suspended, resumed, asked
// whether they are still active, and joined with a bounded wait. There is no
// forced termination. Where a thread does not end in time it is logged and left
// running detached; the body must therefore own everything it touches through
// shared ownership (std::shared_ptr captured by value), never through a pointer
// to an object that the waiting side may destroy.

#include "platform/clock/Clock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace zk {

// Names the calling thread for debuggers and `top -H`. Linux keeps at most 15
// bytes; longer names are cut there, at a UTF-8 character boundary.
void SetCurrentThreadName(std::string_view name);
// The calling thread's name as the system holds it.
std::string CurrentThreadName();
// Waits, at most `timeoutMs` on the steady clock, until no thread of this
// process is named `name` (as the system holds it: at most 15 bytes), and says
// whether none is left. For threads a library starts and ends without a handle
// to join: the system lists a thread until it has wholly ended.
bool WaitForThreadsNamedToEnd(std::string_view name, uint32_t timeoutMs);

// One worker thread running a body that returns an exit code.
//
// Threading: the owning thread calls Resume, Join, JoinOrAbandon and destroys
// the object. IsStillActive, ExitCode and IsCurrentThread may be called from any
// thread. An exception escaping the body ends the program, as with std::thread.
class WorkerThread {
public:
    using Body = std::function<uint32_t()>;

    // The longest the destructor waits for a running thread before it logs and
    // leaves the thread detached.
    static constexpr uint32_t kDestroyJoinMs = 5000;

    // Does not start the body: the thread is suspended until Resume. Joins
    // measure their bound on `clock`.
    WorkerThread(std::string name, Body body, Clock& clock = SystemClock());
    // Joins a running thread for at most kDestroyJoinMs, then detaches it with a
    // warning. A body that was never resumed never runs. Never blocks longer
    // and never terminates the thread.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Starts the body. Returns false if it was already started or the system
    // could not create a thread (the object then stays suspended).
    bool Resume();

    // True until the body has returned, including while suspended (as
    // GetExitCodeThread reports STILL_ACTIVE for a suspended thread).
    bool IsStillActive() const;
    // The body's return value once it has returned.
    std::optional<uint32_t> ExitCode() const;
    // Whether the caller is this worker's own thread.
    bool IsCurrentThread() const;
    const std::string& Name() const { return m_name; }

    // Waits at most timeoutMs for the body to return; returns whether it did.
    // Returns false at once for a thread never resumed and when called from the
    // worker itself.
    bool Join(uint32_t timeoutMs);
    // Join; when the thread has not ended in time, logs logText (a qWarning, which
    // the application routes to its log) and leaves the thread running detached.
    // Returns whether the thread ended. The state stays queryable afterwards.
    bool JoinOrAbandon(uint32_t timeoutMs, std::string_view logText);

private:
    struct State;

    std::string m_name;
    Clock& m_clock;
    // Shared with the thread's own function, which keeps it alive after an abandon.
    std::shared_ptr<State> m_state;
    std::thread m_thread;
    bool m_started = false;
};

} // namespace zk
