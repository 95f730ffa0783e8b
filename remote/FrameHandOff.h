#pragma once
// Frames handed from one producer thread to one worker thread through two
// slots, without a lock: frame n goes into slot n % 2. A slot is the
// producer's while its frame is not queued and the worker's from then until
// the worker gives it back, so the two threads never touch the same slot at
// the same time. The counters carry the order: the producer's release of
// `queued` publishes the frame it wrote, the worker's release of `taken`
// publishes that it is done with the slot, each read with acquire by the other.
//
// Threading: HasRoom and Put by one producer at a time (a later producer must
// be ordered after the earlier one by its caller); Front and Pop by the worker;
// Clear only while neither runs.

#include <atomic>
#include <cstdint>
#include <utility>

namespace zk::web {

template <typename Frame>
class FrameHandOff {
public:
    static constexpr uint32_t kSlots = 2;

    // Producer: whether Put would queue a frame now.
    bool HasRoom() const
    {
        return m_queued.load(std::memory_order_relaxed) - m_taken.load(std::memory_order_acquire)
            < kSlots;
    }

    // Producer: moves `frame` into the next slot and queues it. False, leaving
    // `frame` as it was, while both slots wait for the worker.
    bool Put(Frame&& frame)
    {
        const uint32_t queued = m_queued.load(std::memory_order_relaxed);
        if (queued - m_taken.load(std::memory_order_acquire) >= kSlots)
            return false;
        m_slots[queued % kSlots] = std::move(frame);
        m_queued.store(queued + 1, std::memory_order_release);
        return true;
    }

    // Worker: the oldest queued frame, or nullptr when none waits.
    Frame* Front()
    {
        const uint32_t taken = m_taken.load(std::memory_order_relaxed);
        if (taken == m_queued.load(std::memory_order_acquire))
            return nullptr;
        return &m_slots[taken % kSlots];
    }

    // Worker: empties the slot Front gave (releasing what the frame holds on
    // this thread) and hands it back to the producer.
    void Pop()
    {
        const uint32_t taken = m_taken.load(std::memory_order_relaxed);
        m_slots[taken % kSlots] = Frame();
        m_taken.store(taken + 1, std::memory_order_release);
    }

    // Empties both slots and, with `resetCounts`, starts the counts again.
    void Clear(bool resetCounts)
    {
        for (Frame& slot : m_slots)
            slot = Frame();
        if (resetCounts) {
            m_queued.store(0);
            m_taken.store(0);
        }
    }

    uint32_t Queued() const { return m_queued.load(); }
    uint32_t Taken() const { return m_taken.load(); }

private:
    Frame m_slots[kSlots];
    std::atomic<uint32_t> m_queued {0};
    std::atomic<uint32_t> m_taken {0};
};

} // namespace zk::web
