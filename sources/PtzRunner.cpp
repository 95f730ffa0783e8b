/*
 * Runs a camera's PTZ commands one at a time on a worker thread. Posting puts a task in a bounded
 * queue and then wakes the worker's event loop with one message, and each message takes one task
 * and runs it on the worker's dispatcher. Stopping marks the shared state, empties the queue, and
 * only then quits the loop and waits for the thread.
 */
#include "sources/PtzRunner.h"

#include "platform/threads/UiThreadLoop.h"

#include <deque>
#include <mutex>

// Owned jointly by the runner and the thread's function, so a worker left detached still has valid
// state. The table and pad are plain pointers and must outlive the worker.
struct PtzRunner::Shared {
    std::shared_ptr<IPtzCamera> camera;
    int protocol = 0;
    PtzProtocolTable* table = nullptr;
    PtzPadPosition* pad = nullptr;

    zk::UiThreadLoop loop;
    std::mutex mutex;
    // The mutex guards this queue and the two flags below it.
    std::deque<std::function<void(PtzDispatcher&)>> waiting;
    bool stopped = false;
    bool dropLogged = false;

    // One waiting task, none once stopped.
    std::function<void(PtzDispatcher&)> Next()
    {
        // The lock ends with this function, before the task runs, so a slow command does not block
        // posting or stopping.
        std::lock_guard lock(mutex);
        if (stopped || waiting.empty())
            return {};
        auto task = std::move(waiting.front());
        waiting.pop_front();
        return task;
    }

    uint32_t Run()
    {
        // Lives on the worker's stack, so it is created, used and destroyed on that thread and
        // needs no lock.
        PtzDispatcher dispatcher(*camera, protocol, *table, *pad);
        zk::UiThreadLoop::Handlers handlers;
        handlers.onMessage = [this, &dispatcher](int) {
            if (auto task = Next())
                task(dispatcher);
        };
        return loop.Run(handlers);
    }
};

PtzRunner::PtzRunner(
    std::shared_ptr<IPtzCamera> camera, int protocol, PtzProtocolTable& table, PtzPadPosition& pad)
    : m_shared(std::make_shared<Shared>())
{
    // Run reads these fields without the lock, so they must be set before the thread is resumed.
    m_shared->camera = std::move(camera);
    m_shared->protocol = protocol;
    m_shared->table = &table;
    m_shared->pad = &pad;
    m_thread = std::make_unique<zk::WorkerThread>(
        "ptz", [shared = m_shared] { return shared->Run(); }, m_shared->camera->Clock());
    m_thread->Resume();
}

PtzRunner::~PtzRunner()
{
    Stop(zk::WorkerThread::kDestroyJoinMs);
}

bool PtzRunner::PostTask(std::function<void(PtzDispatcher&)> task)
{
    {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->stopped)
            return false;
        // The running task has already left the queue and does not count: 32 can wait behind it,
        // and the next is refused. The log flag resets once a post is accepted, which gives one
        // line per burst.
        if (m_shared->waiting.size() >= kMaxWaiting) {
            if (!m_shared->dropLogged) {
                m_shared->dropLogged = true;
                m_shared->camera->Log(QStringLiteral("PTZ commands dropped: queue full"), 1);
            }
            return false;
        }
        m_shared->dropLogged = false;
        m_shared->waiting.push_back(std::move(task));
    }
    // Posted after the task is queued, so the message finds it there.
    m_shared->loop.PostThreadMessage(0);
    return true;
}

bool PtzRunner::Post(int command, std::optional<QString> text)
{
    return PostTask(
        [command, text = std::move(text)](PtzDispatcher& d) { d.Command(command, text); });
}

bool PtzRunner::PostAutoStop()
{
    return PostTask([](PtzDispatcher& d) { d.AutoStop(); });
}

bool PtzRunner::PostProbe(std::function<void(PtzDispatcher&)> probe)
{
    return PostTask(std::move(probe));
}

bool PtzRunner::Stop(uint32_t boundMs)
{
    {
        std::lock_guard lock(m_shared->mutex);
        // A repeated call, such as the destructor's after an explicit Stop, returns true at once,
        // even if the first one abandoned the worker.
        if (m_shared->stopped && !m_thread)
            return true;
        // Set before the loop quits, so messages still pending get no task from Next.
        m_shared->stopped = true;
        m_shared->waiting.clear();
    }
    m_shared->loop.Quit();
    if (!m_thread)
        return true;
    const bool ended = m_thread->JoinOrAbandon(boundMs, "FORCE quitting ptz thread");
    m_thread.reset();
    return ended;
}
