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

    // A steady 100 ms tick bounds every wait for events; it stays armed, so an
    // idle turn costs one wake and no timer registration.
    QTimer idleTick;
    idleTick.setInterval(kIdleWaitMs);
    idleTick.start();

    bool running = !handlers.initInstance || handlers.initInstance();
    while (running && !m_quit.load()) {
        bool busy = handlers.onIdle && handlers.onIdle(1);
        if (m_quit.load())
            break;
        busy |= DeliverMessages(handlers);
        if (dispatcher && !m_quit.load()) {
            // Busy: handle what is pending and go on. Idle: wait for events
            // (or the next tick).
            dispatcher->processEvents(busy ? QEventLoop::AllEvents : QEventLoop::WaitForMoreEvents);
            DeliverMessages(handlers);
        } else if (!busy && !m_quit.load()) {
            QThread::msleep(kIdleWaitMs);
        }
        if (handlers.afterEvents)
            handlers.afterEvents();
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
