#include "platform/threads/UiThreadLoop.h"

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

namespace zk {

uint32_t UiThreadLoop::Run(const Handlers& handlers)
{
    // Creating the event loop gives an adopted thread its event dispatcher.
    QEventLoop eventLoop;
    QAbstractEventDispatcher* dispatcher = QThread::currentThread()->eventDispatcher();
    m_dispatcher.store(dispatcher);

    QTimer idleTimer;
    idleTimer.setSingleShot(true);
    idleTimer.setInterval(kIdleWaitMs);

    bool running = !handlers.initInstance || handlers.initInstance();
    while (running && !m_quit.load()) {
        bool busy = handlers.onIdle && handlers.onIdle(1);
        if (m_quit.load())
            break;
        busy |= DeliverMessages(handlers);
        if (dispatcher)
            busy |= dispatcher->processEvents(QEventLoop::AllEvents);
        if (handlers.afterEvents)
            handlers.afterEvents();
        if (busy || m_quit.load() || !dispatcher)
            continue;
        std::unique_lock lock(m_mutex);
        const bool pending = !m_messages.empty();
        lock.unlock();
        if (pending)
            continue;
        idleTimer.start();
        dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
        idleTimer.stop();
    }
    {
        std::lock_guard lock(m_mutex);
        m_dispatcher.store(nullptr);
    }
    return handlers.exitInstance ? handlers.exitInstance() : 0;
}

bool UiThreadLoop::DeliverMessages(const Handlers& handlers)
{
    std::deque<int> messages;
    {
        std::lock_guard lock(m_mutex);
        messages.swap(m_messages);
    }
    for (int message : messages) {
        if (handlers.onMessage)
            handlers.onMessage(message);
    }
    return !messages.empty();
}

void UiThreadLoop::Quit()
{
    m_quit.store(true);
    Wake();
}

void UiThreadLoop::PostThreadMessage(int message)
{
    {
        std::lock_guard lock(m_mutex);
        m_messages.push_back(message);
    }
    Wake();
}

void UiThreadLoop::Wake()
{
    // The dispatcher lives as long as the loop's thread runs Run; a wake that
    // comes before or after finds the flags and queue checked at every turn.
    std::lock_guard lock(m_mutex);
    if (QAbstractEventDispatcher* dispatcher = m_dispatcher.load())
        dispatcher->wakeUp();
}

} // namespace zk
