#pragma once
// The program's execution state: whether the system and the display must stay
// awake (SetThreadExecutionState), and whether the screen saver is refused
// while one of the program's windows is active. The last state asked for is
// kept so callers and tests can read it; a sink installed by the power layer
// (platform/power) applies it to the desktop's inhibitors.
//
// Threading: the state may be read from any thread; setting it calls the sink
// on the calling thread, which is the GUI thread wherever the program sets it.

#include <cstdint>

namespace zk {

inline constexpr uint32_t ES_SYSTEM_REQUIRED = 0x00000001;
inline constexpr uint32_t ES_DISPLAY_REQUIRED = 0x00000002;
inline constexpr uint32_t ES_CONTINUOUS = 0x80000000;

// Applies what the program asks for.
class ExecutionStateSink {
public:
    virtual ~ExecutionStateSink() = default;
    // A state as SetThreadExecutionState takes it: with ES_CONTINUOUS it
    // replaces the lasting state, without it it is a one-off request.
    virtual void ApplyExecutionState(uint32_t flags) = 0;
    virtual void RefuseScreenSaver(bool refuse) = 0;
};

// Installs the sink (none: only recorded). The caller keeps it alive until it
// installs none again.
void SetExecutionStateSink(ExecutionStateSink* sink);

// Sets the execution state; returns the previous one (0 before the first call).
uint32_t SetThreadExecutionState(uint32_t flags);
// The state last set.
uint32_t ExecutionState();
// Refuses the screen saver (or stops refusing it).
void RefuseScreenSaver(bool refuse);
bool ScreenSaverRefused();

} // namespace zk
