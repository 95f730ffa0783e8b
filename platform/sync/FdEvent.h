#pragma once
// FdEvent: an auto-reset event backed by a descriptor (eventfd), so that one
// poll can wait on it together with other descriptors (a folder watcher).
// Set makes it signalled; a successful wait clears it, so of several waiters
// one returns.
//
// Threading: every member may be called from any thread. The object must
// outlive every wait on it.

#include <cstdint>

namespace zk {

class FdEvent {
public:
    explicit FdEvent(bool initiallySet = false);
    ~FdEvent();
    FdEvent(const FdEvent&) = delete;
    FdEvent& operator=(const FdEvent&) = delete;

    void Set();
    // Waits at most timeoutMs (INFINITE: no limit; 0: only looks); true when
    // the event was set (it is then cleared).
    bool Wait(uint32_t timeoutMs);
    // Clears the event; true when it was set.
    bool Take();
    // Readable while the event is set. For poll only; never read it directly.
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
};

} // namespace zk
