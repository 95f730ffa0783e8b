#pragma once
// Two threads of a test that hand work to each other without a lock between
// them (a lock would order their memory and hide what the test looks for):
// each counts a turn when it has made a change the other may wait for, and a
// thread that finds nothing to do checks again at once a few dozen times,
// then sleeps until the other's next turn. The count is a relaxed atomic and
// the sleep a bare futex, neither of which orders memory for the thread
// sanitizer. A yield in place of the sleep gives the processor to every
// other runnable process: on cores busy with other tests each yield lasted a
// time slice, and a case of 100,000 hand-offs took over ten minutes.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>

namespace zk::test {

class HandOffTurns {
public:
    // Checks a thread makes before it sleeps.
    static constexpr int kEagerChecks = 64;

    // The turns so far, taken before looking for the other thread's change.
    uint32_t Seen() const { return m_turns.load(std::memory_order_relaxed); }
    // Called by a thread that found nothing to do for the `idle`-th time in a
    // row since `seen`: sleeps from the kEagerChecks-th on, until a turn
    // after `seen` (a millisecond at most).
    void Idle(uint32_t seen, int idle)
    {
        if (idle < kEagerChecks)
            return;
        timespec most {0, 1000000};
        syscall(SYS_futex, &m_turns, FUTEX_WAIT_PRIVATE, seen, &most, nullptr, 0);
    }
    // Counts a turn and wakes a sleeping thread.
    void Pass()
    {
        m_turns.fetch_add(1, std::memory_order_relaxed);
        syscall(SYS_futex, &m_turns, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }

private:
    std::atomic<uint32_t> m_turns {0};
};

} // namespace zk::test
