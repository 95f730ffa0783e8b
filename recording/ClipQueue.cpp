#include "recording/ClipQueue.h"

#include <chrono>

namespace zk::recording {

bool ClipQueue::Insert(std::unique_ptr<ClipQueueNode> node)
{
    std::unique_lock lock(m_lock, std::defer_lock);
    if (!lock.try_lock_for(std::chrono::milliseconds(kInsertLockMs)))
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
    lock.unlock();
    m_changed.notify_one();
    return true;
}

std::unique_ptr<ClipQueueNode> ClipQueue::Next(const std::atomic<int32_t>& status, bool* stop)
{
    *stop = false;
    std::unique_lock lock(m_lock, std::defer_lock);
    if (!lock.try_lock_for(std::chrono::milliseconds(kWriterLockMs)))
        return nullptr;
    const auto running = [&] {
        const int32_t s = status.load();
        return s == 0 || (s == 1 && m_head);
    };
    if (!running()) {
        *stop = true;
        return nullptr;
    }
    if (!m_head) {
        m_changed.wait_for(lock, std::chrono::milliseconds(kIdleWaitMs),
            [&] { return m_head || status.load() != 0; });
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
    {
        // Taken so the writer is either before its check or inside its wait.
        std::lock_guard lock(m_lock);
    }
    m_changed.notify_all();
}

void ClipQueue::Clear()
{
    std::lock_guard lock(m_lock);
    // Unlinked one at a time: a long chain must not recurse in the destructors.
    while (m_head)
        m_head = std::move(m_head->next);
    m_length = 0;
    m_videoNodes = 0;
}

} // namespace zk::recording
