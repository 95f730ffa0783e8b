/*
 * Records the last requested flags and screen saver choice in process-wide atomics, then forwards
 * requests to the sink, if one is installed, on the caller's thread.
 */
#include "platform/ui/ExecutionState.h"

#include <atomic>

namespace zk {

namespace {
std::atomic<uint32_t> g_state {0};
std::atomic<bool> g_screenSaverRefused {false};
std::atomic<ExecutionStateSink*> g_sink {nullptr};
} // namespace

void SetExecutionStateSink(ExecutionStateSink* sink)
{
    // Nothing is replayed: the new sink hears only of later calls.
    g_sink.store(sink);
}

uint32_t SetThreadExecutionState(uint32_t flags)
{
    const uint32_t previous = g_state.exchange(flags);
    // Repeated flags are forwarded too, since without ES_CONTINUOUS each call is a separate
    // one-off request.
    if (ExecutionStateSink* sink = g_sink.load())
        sink->ApplyExecutionState(flags);
    return previous;
}

uint32_t ExecutionState()
{
    return g_state.load();
}

void RefuseScreenSaver(bool refuse)
{
    // Only a change goes on: refusing twice in a row calls the sink once.
    if (g_screenSaverRefused.exchange(refuse) == refuse)
        return;
    if (ExecutionStateSink* sink = g_sink.load())
        sink->RefuseScreenSaver(refuse);
}

bool ScreenSaverRefused()
{
    return g_screenSaverRefused.load();
}

} // namespace zk
