#include "recording/ClipQueue.h"

namespace zk::recording {

bool ClipQueue::Insert(std::unique_ptr<ClipQueueNode> node)
{
    SemaphoreGuard lock(m_lock, kInsertLockMs);
    if (!lock)
        return false;
    const bool video = node->audio == 0;
    std::unique_ptr<ClipQueueNode>* link = &m_head;
    while (*link && (*link)->time <= node->time)
        link = &(*link)->next;
    node->next = std::move(*link);
    *link = std::move(node);
    ++m_length;
    if (video)
        ++m_videoNodes;
    lock.Release();
    m_changed.Set();
    return true;
}

std::unique_ptr<ClipQueueNode> ClipQueue::Next(const std::atomic<int32_t>& status, bool* stop)
{
    *stop = false;
    SemaphoreGuard lock(m_lock, kWriterLockMs);
    if (!lock)
        return nullptr;
    const int32_t s = status.load();
    if (!(s == 0 || (s == 1 && m_head))) {
        *stop = true;
        return nullptr;
    }
    if (!m_head) {
        lock.Release();
        // An insert or Wake after the release leaves the event set, so this
        // wait ends at once: no wake-up is lost.
        m_changed.Wait(kIdleWaitMs);
        return nullptr;
    }
    std::unique_ptr<ClipQueueNode> node = std::move(m_head);
    m_head = std::move(node->next);
    --m_length;
    if (node->audio == 0)
        --m_videoNodes;
    return node;
}

void ClipQueue::Wake()
{
    m_changed.Set();
}

void ClipQueue::Clear()
{
    SemaphoreGuard lock(m_lock);
    // Unlinked one at a time: a long chain must not recurse in the destructors.
    while (m_head)
        m_head = std::move(m_head->next);
    m_length = 0;
    m_videoNodes = 0;
}

} // namespace zk::recording
