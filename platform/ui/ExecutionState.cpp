#include "platform/ui/ExecutionState.h"

#include <atomic>

namespace zk {

namespace {
std::atomic<uint32_t> g_state {0};
} // namespace

uint32_t SetThreadExecutionState(uint32_t flags)
{
    return g_state.exchange(flags);
}

uint32_t ExecutionState()
{
    return g_state.load();
}

} // namespace zk
