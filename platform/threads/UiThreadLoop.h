#pragma once
// The loop of a user-interface thread: a Qt event loop of its own on the
// calling thread, an idle handler run again at once while it asks for more
// work, and otherwise a wait of at most kIdleWaitMs for events. Thread
// messages posted from any thread are queued and handed to the thread's
// message handler; posting one also wakes the loop. There are no thread
// priorities here (a documented no-op) and no COM initialisation.

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

class QAbstractEventDispatcher;

namespace zk {

class UiThreadLoop {
public:
    // The longest an idle turn waits for an event.
    static constexpr int kIdleWaitMs = 100;

    struct Handlers {
        // Run once before the loop; false ends the thread (exitInstance still runs).
        std::function<bool()> initInstance;
        // Idle work; nonzero asks for another turn at once.
        std::function<bool(int idleCount)> onIdle;
        // A posted thread message, on the loop's thread.
        std::function<void(int message)> onMessage;
        // After the events of a turn were handled (every turn).
        std::function<void()> afterEvents;
        // Run once after the loop; its result is Run's.
        std::function<uint32_t()> exitInstance;
    };

    UiThreadLoop() = default;
    UiThreadLoop(const UiThreadLoop&) = delete;
    UiThreadLoop& operator=(const UiThreadLoop&) = delete;

    // Runs the loop on the calling thread until Quit. Needs a Qt application
    // object in the process.
    uint32_t Run(const Handlers& handlers);

    // Any thread. Ends the loop after the current turn.
    void Quit();
    bool QuitRequested() const { return m_quit.load(); }
    // Any thread. Queues `message` for the handler and wakes the loop.
    void PostThreadMessage(int message);
    // Any thread. Wakes a loop that waits for events.
    void Wake();

private:
    // Hands the queued messages over; true when there were some.
    bool DeliverMessages(const Handlers& handlers);

    std::atomic<bool> m_quit {false};
    std::atomic<QAbstractEventDispatcher*> m_dispatcher {nullptr};
    std::mutex m_mutex;
    std::deque<int> m_messages;
};

} // namespace zk
