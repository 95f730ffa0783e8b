#pragma once
// The PTZ worker of one camera run: a thread with an event loop (sockets a
// protocol makes live there) on which the camera's PTZ commands run one after
// another. Callers (menus, the strip, timers 3 and 1000, the command
// dispatcher, the pacing thread) only post, so a camera that never answers
// holds up nobody but its own queue.
//
// Threading: Post and PostAutoStop from any thread; Stop from the camera's
// owner (its start and stop). A worker that does not end within the bound is
// left detached; it owns what it touches (the camera's PTZ side is shared)
// and runs no further command.

#include "platform/threads/Threads.h"
#include "sources/PtzCommand.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class PtzRunner {
public:
    // Commands that may wait at most; further ones are dropped (one log line
    // per burst).
    static constexpr size_t kMaxWaiting = 32;

    // Starts the worker, which builds its dispatcher for `protocol` on the
    // camera.
    PtzRunner(std::shared_ptr<IPtzCamera> camera, int protocol,
        PtzProtocolTable& table = PtzProtocolTable::Default(), PtzPadPosition& pad = PtzPad());
    // Stop with WorkerThread::kDestroyJoinMs.
    ~PtzRunner();
    PtzRunner(const PtzRunner&) = delete;
    PtzRunner& operator=(const PtzRunner&) = delete;

    // False when the command was dropped (queue full or stopped).
    bool Post(int command, std::optional<QString> text);
    // Timer 3: the worker sends 58690 with the stop text it holds then.
    bool PostAutoStop();
    // Ends the worker: queued commands are dropped, a command in progress is
    // waited for up to `boundMs`, then left running detached. Returns whether
    // the worker ended.
    bool Stop(uint32_t boundMs);

    // Runs `probe` on the worker after the commands posted before it (tests
    // look at the dispatcher there).
    bool PostProbe(std::function<void(PtzDispatcher&)> probe);

private:
    struct Shared;
    bool PostTask(std::function<void(PtzDispatcher&)> task);

    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<zk::WorkerThread> m_thread;
};
