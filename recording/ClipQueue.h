#pragma once
// The clip writer's queue: records handed from the caller's thread to the
// writer thread, sorted by time (video by scaled clip milliseconds, audio by
// milliseconds of audio), with arrival order kept among equal times.
//
// Threading: Insert from the caller's thread, Next from the writer thread,
// Clear once the writer has ended. The queue lock is a count-one semaphore: an
// insert waits at most 2,000 ms for it and then drops the record; the writer
// waits 10,000 ms and tries again. An insert or Wake ends the writer's idle
// wait through an auto-reset event.

#include "platform/sync/Sync.h"
#include "recording/CodecLayer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace zk::recording {

struct ClipQueueNode {
    std::unique_ptr<ClipQueueNode> next;
    // The compressed payload (empty for a picture still to be encoded).
    std::vector<uint8_t> data;
    // H.264: the picture the writer thread encodes (flag 0x10).
    std::unique_ptr<codec::EncoderPicture> picture;
    uint8_t audio = 0; // 1 for an audio block
    int32_t position = 0; // video: frame position; audio: sample frames before it
    int32_t units = 1; // video 1; audio: sample frames in the block
    int32_t size = 0; // payload bytes; -1 for a picture still to be encoded
    uint32_t flags = 0; // zkd record flags
    uint32_t time = 0; // sort key and record time
};

class ClipQueue {
public:
    // Video records queued at most; audio is never dropped for length.
    static constexpr int kMaxVideoNodes = 150;
    static constexpr uint32_t kInsertLockMs = 2000;
    static constexpr uint32_t kWriterLockMs = 10000;
    // The longest the writer sleeps on an empty queue.
    static constexpr uint32_t kIdleWaitMs = 33;

    ClipQueue() = default;
    ~ClipQueue() { Clear(); }
    ClipQueue(const ClipQueue&) = delete;
    ClipQueue& operator=(const ClipQueue&) = delete;

    // Nodes and video nodes queued (read without the lock).
    int Length() const { return m_length.load(); }
    int VideoNodes() const { return m_videoNodes.load(); }

    // Inserts after the last node whose time is <= the node's time and wakes
    // the writer. False when the lock was not had in time (the node is freed).
    bool Insert(std::unique_ptr<ClipQueueNode> node);

    // Writer side: the head node, waiting up to kIdleWaitMs while the queue is
    // empty. `status` is the writer's status word: the wait ends when it is
    // neither 0 nor 1 with a non-empty queue (returns nullptr and sets *stop).
    // nullptr without *stop: nothing yet, ask again.
    std::unique_ptr<ClipQueueNode> Next(const std::atomic<int32_t>& status, bool* stop);

    // Ends the writer's idle wait at once (the status changed).
    void Wake();

    // Frees every node still queued.
    void Clear();

private:
    zk::Semaphore m_lock;
    zk::Event m_changed {zk::EventReset::Auto};
    std::unique_ptr<ClipQueueNode> m_head;
    std::atomic<int> m_length {0};
    std::atomic<int> m_videoNodes {0};
};

} // namespace zk::recording
