#pragma once
// The program's execution state: whether the system and the display must stay
// awake (SetThreadExecutionState). The power handling that applies it to the
// desktop's inhibitors comes with the tray and power handling; until then the
// last state asked for is kept so callers and tests can read it.
//
// Threading: any thread.

#include <cstdint>

namespace zk {

inline constexpr uint32_t ES_SYSTEM_REQUIRED = 0x00000001;
inline constexpr uint32_t ES_DISPLAY_REQUIRED = 0x00000002;
inline constexpr uint32_t ES_CONTINUOUS = 0x80000000;

// Sets the execution state; returns the previous one (0 before the first call).
uint32_t SetThreadExecutionState(uint32_t flags);
// The state last set.
uint32_t ExecutionState();

} // namespace zk
