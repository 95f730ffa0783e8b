/*
 * Keeps PCM in a ring of fixed-size blocks between the audio source and the camera thread. Reset
 * with a usable format has to come first, as it allocates the blocks and activates the queue. The
 * first BufferCB call then fixes time zero, from which BufferCB, FillSilence and Pop measure
 * elapsed time. BufferCB and FillSilence both advance one running due time, so sound and silence
 * follow each other on the same time line. Equal read and write indexes mean empty, so one place
 * stays unused and at most 127 blocks are queued.
 */
#include "camera/AGCB.h"

#include "app/MessageLog.h"
#include "camera/CameraWnd.h"

#include <algorithm>
#include <cstring>
#include <new>

using zk::SystemClock;

namespace {

constexpr uint64_t kHnsPerMs = 10000;
constexpr int kHnsPerSecond = 10000000;

} // namespace

AGCB::AGCB(zk::Clock* clock)
    : m_pClock(clock)
{
}

AGCB::~AGCB()
{
    Reset();
}

zk::Clock& AGCB::QueueClock() const
{
    if (m_pClock)
        return *m_pClock;
    if (CCameraWnd* camera = m_pCamera)
        return camera->Engine()->clock;
    return SystemClock();
}

// The caller holds the lock. Clearing the counters also sets the callback count to 0, which makes
// the next BufferCB call take a new stream start; the format is kept.
void AGCB::FreeLocked()
{
    m_blocks.reset();
    m_blockSize = 0;
    m_active = false;
    m_read = m_write = 0;
    std::fill(std::begin(m_lengths), std::end(m_lengths), 0u);
    m_counters = {};
}

void AGCB::Reset(const WAVEFORMATEX* format)
{
    // The failure is only noted under the lock and logged after its release, so that logging never
    // runs while the queue is held.
    bool logFailure = false;
    {
        std::lock_guard lock(m_lock);
        FreeLocked();
        if (!format || !IsUsablePcmFormat(*format))
            return;
        const WAVEFORMATEX usable = WithDerivedSizes(*format);
        // A fifth of a second: 44100 Hz, 16-bit stereo is 176400 bytes per second, so a block has
        // 35280 bytes and all 128 take about 4.5 MB.
        const uint32_t blockSize = usable.nAvgBytesPerSec / 5;
        uint8_t* blocks = (m_failAllocation && m_failAllocation())
            ? nullptr
            : new (std::nothrow) uint8_t[size_t(blockSize) * kBlockCount]();
        if (!blocks) {
            // The flag is never cleared, so repeated failures log once in the life of the queue.
            logFailure = !std::exchange(m_allocationLogged, true);
        } else {
            m_blocks.reset(blocks);
            m_blockSize = blockSize;
            m_format = usable;
            m_active = true;
            m_lastCallbackMs = QueueClock().NowMs();
        }
    }
    if (logFailure) {
        CCameraWnd* camera = m_pCamera;
        LogMessage(camera ? camera->ShortName() : QString(),
            QStringLiteral("Audio queue: no memory for %1 blocks").arg(kBlockCount), 1);
    }
}

// The caller holds the lock, has checked that the queue is not full and has already filled the
// block at the write index.
void AGCB::CommitLocked(uint64_t timeMs, uint32_t length)
{
    m_times[m_write] = timeMs;
    m_lengths[m_write] = length;
    m_write = (m_write + 1) % kBlockCount;
    if (CCameraWnd* camera = m_pCamera)
        camera->m_newDataEvent.Set();
}

long AGCB::BufferCB(double, uint8_t* buffer, long length)
{
    std::lock_guard lock(m_lock);
    const uint64_t now = QueueClock().NowMs();
    m_lastCallbackMs = now;
    if (m_counters.callbacks == 0) {
        m_streamStartMs = now;
        m_counters.dueTimeHns = 0;
    }
    uint64_t remaining = buffer && length > 0 ? uint64_t(length) : 0;
    if (m_active) {
        const uint64_t elapsed = now - m_streamStartMs;
        while (remaining > 0 && !FullLocked()) {
            const uint32_t n = uint32_t(std::min<uint64_t>(remaining, m_blockSize));
            const uint64_t dueMs = m_counters.dueTimeHns / kHnsPerMs;
            // With 0 ms elapsed, a block stamped 2499 ms is queued and one stamped 2500 ms is
            // dropped. Dropped bytes do not advance the due time, so queueing resumes once the
            // clock has caught up.
            if (dueMs < elapsed + kAheadLimitMs) {
                std::memcpy(BlockLocked(m_write), buffer, n);
                CommitLocked(dueMs, n);
                // Advances by the duration of the bytes queued: 35280 bytes at 176400 per second
                // add 2000000 units, or 200 ms.
                m_counters.dueTimeHns
                    += uint64_t(zk::MulDiv(int(n), kHnsPerSecond, int(m_format.nAvgBytesPerSec)));
            } else {
                m_counters.bytesDropped += n;
            }
            remaining -= n;
            buffer += n;
        }
    }
    ++m_counters.callbacks;
    m_counters.bytesNotQueued += remaining;
    return 0;
}

void AGCB::FillSilence()
{
    std::lock_guard lock(m_lock);
    if (!m_active || m_counters.callbacks == 0)
        return;
    const uint64_t elapsed = QueueClock().NowMs() - m_streamStartMs;
    // 8-bit PCM is unsigned with its midpoint at 0x80; wider samples are signed, with silence at
    // 0.
    const uint8_t silence = m_format.wBitsPerSample == 8 ? 0x80 : 0x00;
    uint64_t dueMs = m_counters.dueTimeHns / kHnsPerMs;
    // The first test keeps the unsigned subtraction from wrapping. With 2000 ms elapsed and the
    // due time at 0, blocks go in at 0, 200 and 400 ms; at 600 the gap is 1400 ms and filling
    // stops.
    while (dueMs < elapsed && elapsed - dueMs > kSilenceGapMs && !FullLocked()) {
        std::memset(BlockLocked(m_write), silence, m_blockSize);
        CommitLocked(dueMs, m_blockSize);
        m_counters.dueTimeHns += kSilenceBlockHns;
        dueMs = m_counters.dueTimeHns / kHnsPerMs;
    }
}

bool AGCB::Pop(AudioBlock* block)
{
    std::lock_guard lock(m_lock);
    if (!m_active || m_read == m_write)
        return false;
    const uint64_t elapsed = QueueClock().NowMs() - m_streamStartMs;
    // A block stamped 1000 ms becomes due when more than 500 ms have elapsed. The test applies to
    // removal as well as to peeking.
    if (m_times[m_read] >= elapsed + kDueLeadMs)
        return false;
    if (block) {
        block->data = BlockLocked(m_read);
        block->length = m_lengths[m_read];
        block->timeMs = m_times[m_read];
    } else {
        m_read = (m_read + 1) % kBlockCount;
        // An empty queue starts again at the first block place, so that a
        // queue the camera thread keeps up with writes the same few places,
        // still in the cache, instead of walking all 128.
        if (m_read == m_write)
            m_read = m_write = 0;
    }
    return true;
}

WAVEFORMATEX AGCB::Format() const
{
    std::lock_guard lock(m_lock);
    return m_format;
}

bool AGCB::Active() const
{
    std::lock_guard lock(m_lock);
    return m_active;
}

AudioStreamStart AGCB::StreamStart() const
{
    std::lock_guard lock(m_lock);
    return {m_counters.callbacks, m_streamStartMs};
}

uint64_t AGCB::LastCallbackMs() const
{
    std::lock_guard lock(m_lock);
    return m_lastCallbackMs;
}

void AGCB::SetLastCallbackMs(uint64_t ms)
{
    std::lock_guard lock(m_lock);
    m_lastCallbackMs = ms;
}

AGCB::Counters AGCB::GetCounters() const
{
    std::lock_guard lock(m_lock);
    Counters c = m_counters;
    // Adding the block count handles a wrapped write index: write 3 and read 126 give (3 - 126 +
    // 128) % 128 = 5.
    c.queuedBlocks = (m_write - m_read + kBlockCount) % kBlockCount;
    return c;
}
