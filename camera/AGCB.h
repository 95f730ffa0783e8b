#pragma once
// AGCB: the object every audio source of a camera hands its PCM to, and the
// camera's audio queue of 128 blocks of at most a fifth of a second. Sources
// call BufferCB with any amount of PCM; it is cut into blocks stamped from
// the running sample count. A source that stalls is covered by silence
// blocks (FillSilence); the camera thread takes blocks when they are due
// (Pop). The frame ring takes the queue's stream start as its own when audio
// came first, so both share one time base.
//
// Threading: BufferCB runs on the audio source's thread, FillSilence and Pop
// on the camera thread, Reset on the camera's worker. Each holds the queue
// lock for its whole work, the copy of one callback's data included; no other
// lock is taken under it but the camera's new-data event. A block Pop gave
// with its data stays valid until Pop removes it or the queue is reset.

#include "app/WaveFormat.h"
#include "camera/FGCB.h"
#include "platform/clock/Clock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class CCameraWnd;

// The audio queue's start as the frame ring adopts it: the number of
// callbacks since the queue's reset (0: no audio yet) and the clock value
// (ms) of the first one.
struct AudioStreamStart {
    int32_t callbacks = 0;
    uint64_t startMs = 0;
};

// One block of the audio queue: PCM in the queue's format, stamped in
// milliseconds since the stream start.
struct AudioBlock {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    uint64_t timeMs = 0;
};

class AGCB final : public ISampleGrabberCB {
public:
    static constexpr int kBlockCount = 128;
    // Audio further ahead of the clock than this is dropped.
    static constexpr uint64_t kAheadLimitMs = 2500;
    // A gap longer than this behind the clock is filled with silence.
    static constexpr uint64_t kSilenceGapMs = 1500;
    // A block is due this long before its time.
    static constexpr uint64_t kDueLeadMs = 500;
    // Duration of a silence block, in 100-ns units.
    static constexpr uint64_t kSilenceBlockHns = 2000000;

    // What the queue has seen since its last reset.
    struct Counters {
        int32_t callbacks = 0;
        uint64_t bytesNotQueued = 0; // inactive or full queue
        uint64_t bytesDropped = 0; // more than kAheadLimitMs ahead
        uint64_t dueTimeHns = 0; // audio queued since the stream start
        int queuedBlocks = 0;
    };

    // Timed work runs on `clock`; without one, on the owning camera's clock,
    // or the system clock without a camera.
    explicit AGCB(zk::Clock* clock = nullptr);
    ~AGCB() override;
    AGCB(const AGCB&) = delete;
    AGCB& operator=(const AGCB&) = delete;

    // The owning camera: its clock, short name and new-data event.
    CCameraWnd* m_pCamera = nullptr;
    // Tests make the block allocation fail: true fails it.
    std::function<bool()> m_failAllocation;

    // Queues `length` bytes of PCM in the queue's format. The sample time is
    // not used. Returns 0 always.
    long BufferCB(double sampleTime, uint8_t* buffer, long length) override;

    // Without a format: empties the queue, frees its blocks and makes it
    // inactive. With one: the same, then, when the format is usable PCM
    // (IsUsablePcmFormat), allocates the blocks and makes it active; the
    // queue stays inactive otherwise.
    void Reset(const WAVEFORMATEX* format = nullptr);
    // Queues silence blocks while the audio clock lags the camera clock by
    // more than kSilenceGapMs (after the first callback only).
    void FillSilence();
    // The oldest block when it is due: with `block` it stays queued (peek),
    // without it is removed. False when none is due.
    bool Pop(AudioBlock* block);

    // The format of the last reset with a usable one (sizes derived).
    WAVEFORMATEX Format() const;
    bool Active() const;
    AudioStreamStart StreamStart() const;
    // Clock value (ms) of the latest callback, or of the last reset with a
    // format.
    uint64_t LastCallbackMs() const;
    // Moves that time on (the watchdog after an audio time-out).
    void SetLastCallbackMs(uint64_t ms);
    Counters GetCounters() const;

    // The audio side of the compressed pre-trigger history. Nothing creates
    // its buffer, so these do nothing.
    void MarkHistory() { }
    void AlignHistory() { }
    bool GetHistoryAudio(int index, const uint8_t** data, uint32_t* length) const
    {
        (void)index, (void)data, (void)length;
        return false;
    }

private:
    zk::Clock& QueueClock() const;
    bool FullLocked() const { return (m_write + 1) % kBlockCount == m_read; }
    uint8_t* BlockLocked(int index) const { return m_blocks.get() + size_t(index) * m_blockSize; }
    // Advances the write index and sets the camera's new-data event.
    void CommitLocked(uint64_t timeMs, uint32_t length);
    void FreeLocked();

    zk::Clock* m_pClock;
    mutable std::mutex m_lock;
    WAVEFORMATEX m_format {};
    bool m_active = false;
    bool m_allocationLogged = false;
    std::unique_ptr<uint8_t[]> m_blocks;
    uint32_t m_blockSize = 0;
    int m_read = 0;
    int m_write = 0;
    uint32_t m_lengths[kBlockCount] = {};
    uint64_t m_times[kBlockCount] = {};
    uint64_t m_streamStartMs = 0;
    uint64_t m_lastCallbackMs = 0;
    Counters m_counters;
};
