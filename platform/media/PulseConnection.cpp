/*
 * Builds and tears down a connection to the sound server, and supplies the waits used with it. The
 * main loop runs on a thread of its own; callers sleep on it until a callback signals, then check
 * the state again.
 */
#include "platform/media/PulseConnection.h"

#include <pulse/pulseaudio.h>

namespace zk::pulse {

namespace {

void OnContextState(pa_context*, void* loop)
{
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

} // namespace

// Copes with a partly built connection. The thread stops first, so the context can be released
// without the lock, and the loop is freed last because the context uses its API.
void Disconnect(Connection& c)
{
    if (c.loop)
        pa_threaded_mainloop_stop(c.loop);
    if (c.context) {
        pa_context_disconnect(c.context);
        pa_context_unref(c.context);
    }
    if (c.loop)
        pa_threaded_mainloop_free(c.loop);
    c = {};
}

bool ConnectToServer(Connection& c)
{
    c.loop = pa_threaded_mainloop_new();
    if (!c.loop)
        return false;
    c.context = pa_context_new(pa_threaded_mainloop_get_api(c.loop), "ZorvKelm");
    if (!c.context) {
        Disconnect(c);
        return false;
    }
    pa_context_set_state_callback(c.context, OnContextState, c.loop);
    if (pa_context_connect(c.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0
        || pa_threaded_mainloop_start(c.loop) < 0) {
        Disconnect(c);
        return false;
    }
    pa_threaded_mainloop_lock(c.loop);
    pa_context_state_t state;
    // A wait releases the lock while it sleeps. The state is tested again after every wake, and a
    // failed or terminated context ends the loop too.
    while (
        (state = pa_context_get_state(c.context)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state))
        pa_threaded_mainloop_wait(c.loop);
    pa_threaded_mainloop_unlock(c.loop);
    if (state != PA_CONTEXT_READY) {
        Disconnect(c);
        return false;
    }
    return true;
}

void Finish(pa_threaded_mainloop* loop, pa_operation* operation)
{
    // A null operation means the request could not be issued, so no callback would come to end a
    // wait.
    if (!operation)
        return;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
        pa_threaded_mainloop_wait(loop);
    pa_operation_unref(operation);
}

bool WaitUntilReady(pa_threaded_mainloop* loop, pa_stream* stream)
{
    pa_stream_state_t state;
    while ((state = pa_stream_get_state(stream)) != PA_STREAM_READY && PA_STREAM_IS_GOOD(state))
        pa_threaded_mainloop_wait(loop);
    return state == PA_STREAM_READY;
}

// Callbacks are removed under the lock, so none can run with the owner's pointer after this
// returns.
void CloseStream(pa_threaded_mainloop* loop, pa_stream* stream)
{
    pa_threaded_mainloop_lock(loop);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    pa_threaded_mainloop_unlock(loop);
}

} // namespace zk::pulse
