/*
 * Plays live PCM blocks that arrive unevenly through an output that drains at a steady rate.
 * Append copies each block into a ring, and the playback thread takes it out half a buffer at a
 * time when the output has room, filling gaps with silence and skipping ahead when too much has
 * piled up. The session holds what both sides share and lives by shared pointer, so it can outlast
 * a Stop that gave up waiting for the thread. Two locks are taken one after the other, not nested:
 * m_mutex for the session pointer, the session's own lock for the ring.
 */
#include "camera/LiveAudio.h"

#include "camera/CameraStartParts.h"
#include "platform/media/PcmOutput.h"
#include "platform/sync/Sync.h"
#include "platform/threads/Threads.h"

#include <algorithm>
#include <cstring>

LiveAudioSizes LiveAudioSizesFor(const WAVEFORMATEX& format)
{
    LiveAudioSizes s;
    const uint32_t align = format.nBlockAlign;
    // Dividing first keeps a half at whole frames: 11025 Hz at 2 bytes a frame gives 2204. A rate
    // below 10 Hz gives 0, which Start refuses.
    s.half = align * (format.nSamplesPerSec / 10);
    s.buffer = 2 * s.half;
    s.ring = align * format.nSamplesPerSec * 10;
    s.silence = align * format.nSamplesPerSec / 10;
    return s;
}

uint32_t LiveAudioRing::Available() const
{
    if (bytes.empty())
        return 0;
    // Equal positions mean empty. With size 100, read 90 and write 10, 20 bytes are held.
    return write >= read ? write - read : Size() - read + write;
}

uint32_t LiveAudioRing::Free() const
{
    if (bytes.empty())
        return 0;
    // One byte stays unused, as a completely full ring would have equal positions and look empty.
    return Size() - Available() - 1;
}

namespace {

// Copies `data` into the ring at `at`, wrapping once; returns the new position.
uint32_t CopyIn(LiveAudioRing& ring, uint32_t at, const uint8_t* data, uint32_t length)
{
    // Callers check Free first, so `length` is less than the ring size and one wrap is enough.
    const uint32_t first = std::min(length, ring.Size() - at);
    std::memcpy(ring.bytes.data() + at, data, first);
    std::memcpy(ring.bytes.data(), data + first, length - first);
    return (at + length) % ring.Size();
}

uint32_t FillIn(LiveAudioRing& ring, uint32_t at, uint8_t value, uint32_t length)
{
    const uint32_t first = std::min(length, ring.Size() - at);
    std::memset(ring.bytes.data() + at, value, first);
    std::memset(ring.bytes.data(), value, length - first);
    return (at + length) % ring.Size();
}

} // namespace

bool LiveRingAppend(LiveAudioRing& ring, std::span<const uint8_t> block)
{
    // A block goes in whole or not at all; when there is no room the new block is dropped and the
    // old audio stays.
    if (ring.bytes.empty() || block.size() > ring.Free())
        return false;
    ring.write = CopyIn(ring, ring.write, block.data(), uint32_t(block.size()));
    return true;
}

LiveRefill LiveRingRefill(
    LiveAudioRing& ring, std::span<uint8_t> half, uint32_t silenceBytes, uint8_t silence)
{
    LiveRefill result;
    if (ring.bytes.empty())
        return result;
    const uint32_t halfSize = uint32_t(half.size());
    uint32_t available = ring.Available();
    // With halves of a tenth of a second, a backlog of two seconds is cut to the newest half
    // second: at 1600 bytes a half, 32000 waiting become 8000. Adding the ring size first keeps
    // the unsigned difference from going below zero.
    if (uint64_t(available) >= 20ull * halfSize && 5ull * halfSize < ring.Size()) {
        ring.read = (ring.write + ring.Size() - 5 * halfSize) % ring.Size();
        available = 5 * halfSize;
        result.skipped = true;
    }
    const uint32_t take = std::min(available, halfSize);
    const uint32_t first = std::min(take, ring.Size() - ring.read);
    std::memcpy(half.data(), ring.bytes.data() + ring.read, first);
    std::memcpy(half.data() + first, ring.bytes.data(), take - first);
    ring.read = (ring.read + take) % ring.Size();
    result.copied = take;
    // The rest of `half` is not written here; FillHalf has filled it with silence beforehand. The
    // silence queued in the ring delays the audio that follows, which gives later blocks time to
    // arrive.
    if (take < halfSize && silenceBytes <= ring.Free()) {
        ring.write = FillIn(ring, ring.write, silence, silenceBytes);
        result.silence = silenceBytes;
    }
    return result;
}

// ---------------------------------------------------------------------------
// The player

struct CLiveAudio::Session {
    WAVEFORMATEX format {};
    LiveAudioSizes sizes;
    uint8_t silence = 0;
    zk::Semaphore lock {true};
    LiveAudioRing ring; // under `lock`
    bool active = false; // under `lock`: appends are taken
    std::atomic<bool> stopRequest {false};
    zk::Event wanted {zk::EventReset::Auto};
    zk::PcmOutput output;
    std::function<bool()> running;
    std::atomic<uint64_t> halves {0};
    std::atomic<uint64_t> shortHalves {0};
    std::vector<uint8_t> half; // the playback thread's

    // Fills and queues one half.
    void FillHalf()
    {
        std::fill(half.begin(), half.end(), silence);
        {
            zk::SemaphoreGuard guard(lock, kLockWaitMs);
            if (guard && active) {
                const LiveRefill r = LiveRingRefill(ring, half, sizes.silence, silence);
                if (r.copied < sizes.half)
                    shortHalves.fetch_add(1);
            } else {
                shortHalves.fetch_add(1);
            }
        }
        output.Write(half);
        halves.fetch_add(1);
    }
};

namespace {

uint32_t LiveAudioThread(const std::shared_ptr<CLiveAudio::Session>& s)
{
    RaiseCurrentThreadPriority();
    while (!s->stopRequest.load() && s->running()) {
        // Bounded, so that a stalled server never keeps the thread from
        // seeing the stop request.
        s->wanted.Wait(200);
        if (s->stopRequest.load() || !s->running())
            break;
        // One wake-up may stand for several requests, since an auto-reset event does not count
        // them, so every half that fits is written.
        while (!s->stopRequest.load() && s->output.WritableBytes() >= s->sizes.half)
            s->FillHalf();
    }
    return 0;
}

} // namespace

CLiveAudio::CLiveAudio() = default;

CLiveAudio::~CLiveAudio()
{
    Stop();
}

zk::HRESULT CLiveAudio::Start(
    const WAVEFORMATEX& format, std::function<bool()> running, const QString& sink)
{
    Stop();
    const WAVEFORMATEX f = WithDerivedSizes(format);
    if (!IsUsablePcmFormat(f) || f.nBlockAlign == 0 || f.nChannels > 2)
        return zk::E_FAIL;
    auto s = std::make_shared<Session>();
    s->format = f;
    s->sizes = LiveAudioSizesFor(f);
    s->silence = SilenceByteFor(f.wBitsPerSample);
    s->running = std::move(running);
    if (s->sizes.half == 0)
        return zk::E_FAIL;
    s->ring.bytes.assign(s->sizes.ring, s->silence);
    s->half.assign(s->sizes.half, s->silence);
    const zk::PcmFormat pcm {f.nSamplesPerSec, f.nChannels, f.wBitsPerSample};
    const uint32_t halfFrames = s->sizes.half / f.nBlockAlign;
    // A plain pointer, since a shared one held by the session's own output would keep the session
    // alive through itself.
    Session* raw = s.get();
    if (!s->output.Open(pcm, 2 * halfFrames, halfFrames, [raw] { raw->wanted.Set(); }, sink))
        return zk::E_FAIL;
    // The buffer starts as silence, as a looping buffer would.
    std::vector<uint8_t> silence(s->sizes.buffer, s->silence);
    s->output.Write(silence);
    {
        zk::SemaphoreGuard guard(s->lock, kLockWaitMs);
        s->active = true;
    }
    auto thread = std::make_unique<zk::WorkerThread>(
        "liveaudio", [s] { return LiveAudioThread(s); });
    if (!thread->Resume())
        return zk::E_FAIL;
    // Published only after the thread has started, so a failed Start leaves Started false and
    // Append refusing blocks.
    std::lock_guard lock(m_mutex);
    m_session = std::move(s);
    m_thread = std::move(thread);
    return zk::S_OK;
}

void CLiveAudio::Stop()
{
    std::shared_ptr<Session> s;
    std::unique_ptr<zk::WorkerThread> thread;
    {
        std::lock_guard lock(m_mutex);
        // Taken out under the mutex, so that of two concurrent calls only one does the stopping;
        // the join then runs without the mutex and does not block Append.
        s = std::move(m_session);
        thread = std::move(m_thread);
    }
    if (!s)
        return;
    {
        zk::SemaphoreGuard guard(s->lock, kLockWaitMs);
        if (guard)
            s->active = false;
    }
    s->stopRequest = true;
    s->wanted.Set();
    if (thread)
        thread->JoinOrAbandon(kJoinWaitMs, "live audio thread did not end; left running");
    // A thread left running keeps the session (and its output) alive.
    thread.reset();
}

bool CLiveAudio::Started() const
{
    std::lock_guard lock(m_mutex);
    return m_session != nullptr;
}

bool CLiveAudio::Append(std::span<const uint8_t> block)
{
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(m_mutex);
        // The copy keeps the session alive if Stop runs meanwhile.
        s = m_session;
    }
    if (!s)
        return false;
    zk::SemaphoreGuard guard(s->lock, kLockWaitMs);
    if (!guard || !s->active)
        return false;
    return LiveRingAppend(s->ring, block);
}

CLiveAudio::Counters CLiveAudio::GetCounters() const
{
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(m_mutex);
        s = m_session;
    }
    if (!s)
        return {};
    return {s->halves.load(), s->shortHalves.load(), s->output.Underflows(), s->output.LatencyUs()};
}
