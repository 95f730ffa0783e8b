#pragma once
// A PulseAudio threaded main loop with a connected context, shared by the
// sound players of this folder.
//
// Threading: Connect and Disconnect run on the owner's thread; Finish runs
// with the main loop locked by the caller.

struct pa_threaded_mainloop;
struct pa_context;
struct pa_operation;
struct pa_stream;

namespace zk::pulse {

struct Connection {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
};

// Connects to the server PULSE_SERVER names (or the user's); false, with
// nothing left allocated, when no server answers.
bool ConnectToServer(Connection& c);
void Disconnect(Connection& c);
// Runs an operation to its end; the loop is locked by the caller.
void Finish(pa_threaded_mainloop* loop, pa_operation* operation);
// Waits until a stream whose connect call succeeded is ready or has failed
// (its state callback signals the loop); the loop is locked by the caller.
// True when the stream is ready.
bool WaitUntilReady(pa_threaded_mainloop* loop, pa_stream* stream);
// Takes the callbacks off a stream, disconnects and releases it; locks the
// loop itself.
void CloseStream(pa_threaded_mainloop* loop, pa_stream* stream);

} // namespace zk::pulse
