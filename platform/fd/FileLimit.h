#pragma once
// The process's open-file limit: raised once at start, read by whoever sizes
// a pool of descriptors, and a check that a few are still free before a step
// that cannot survive their lack (a thread's event loop).

#include <cstdint>

namespace zk {

struct OpenFileLimit {
    uint64_t soft = 0; // the limit in force (0: not known)
    uint64_t hard = 0;
};

// The most the soft limit is raised to, whatever the hard limit allows.
inline constexpr uint64_t kMostOpenFiles = 1u << 20;

// Raises the soft open-file limit to the hard one (at most kMostOpenFiles)
// and returns the limits then in force. The limits the process was started
// with are kept for the programs it starts (RestoreStartedOpenFileLimit).
OpenFileLimit RaiseOpenFileLimit();
// Sets the open-file limits back to those the process was started with,
// when RaiseOpenFileLimit changed them: for a child between fork and exec,
// so that a program this one starts does not inherit the raised limit.
// Async-signal-safe (one system call).
void RestoreStartedOpenFileLimit();
// The limits in force.
OpenFileLimit CurrentOpenFileLimit();
// Whether `count` more descriptors can be opened now (each is opened and
// closed again). Another thread may take them before the caller does: ask
// for a few more than the step needs.
bool DescriptorsAvailable(int count);

// Descriptor numbers a library that waits with select() can use: such a
// library aborts on a descriptor numbered FD_SETSIZE (1024) or more, which a
// raised limit hands out once that many are open.
inline constexpr int kSelectableDescriptors = 1024;

// Holds `count` low descriptor numbers open (each on /dev/null) for
// LowDescriptorTurn; called at start, while the numbers are low.
void ReserveLowDescriptors(int count);

// While it lives, the next descriptor the calling thread opens gets a low
// number: one held number is closed when the lowest free number is not low,
// and the reserve is filled again at the end. Turns of several threads take
// place one at a time; another thread that opens a descriptor meanwhile may
// still take the freed number, so a caller checks what it got.
class LowDescriptorTurn {
public:
    LowDescriptorTurn();
    ~LowDescriptorTurn();
    LowDescriptorTurn(const LowDescriptorTurn&) = delete;
    LowDescriptorTurn& operator=(const LowDescriptorTurn&) = delete;
};

} // namespace zk
