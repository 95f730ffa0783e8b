#pragma once
// Live audio of a camera on the default sound output: the camera thread
// appends each audio block to a 10-second ring, and a playback thread refills
// a PCM output stream of 0.2 s (two halves of 0.1 s) from it, one half each
// time the sound server asks for more.
//
// The ring arithmetic is plain functions over a LiveAudioRing, so that it can
// be checked without sound.
//
// Threading: Start and Stop on the GUI thread; Append on the camera thread;
// the refill on the playback thread. The ring positions are only touched
// under the session lock (a bounded wait; a time-out skips that turn).

#include "app/WaveFormat.h"
#include "platform/errors/Errors.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace zk {
class WorkerThread;
}

// The sizes of a playback: half = block alignment x (rate / 10), buffer =
// two halves, ring = 10 s, silence = 0.1 s (block alignment x rate / 10).
struct LiveAudioSizes {
    uint32_t half = 0;
    uint32_t buffer = 0;
    uint32_t ring = 0;
    uint32_t silence = 0;
};
LiveAudioSizes LiveAudioSizesFor(const WAVEFORMATEX& format);

// The byte of silence: 0x80 for 8-bit samples, 0 otherwise.
inline uint8_t SilenceByteFor(uint16_t bitsPerSample) { return bitsPerSample == 8 ? 0x80 : 0x00; }

struct LiveAudioRing {
    std::vector<uint8_t> bytes;
    uint32_t read = 0;
    uint32_t write = 0;

    uint32_t Size() const { return uint32_t(bytes.size()); }
    // Bytes waiting to be played, across the ring's end.
    uint32_t Available() const;
    // Bytes that can be appended (one byte always stays free).
    uint32_t Free() const;
};

// Copies `block` in at the write position, wrapping at the end. A block that
// does not fit whole is dropped: false.
bool LiveRingAppend(LiveAudioRing& ring, std::span<const uint8_t> block);

struct LiveRefill {
    uint32_t copied = 0; // bytes of the half taken from the ring
    bool skipped = false; // the read position jumped ahead to the last 0.5 s
    uint32_t silence = 0; // bytes of silence put into the ring for a new lead
};

// Fills `half` (half size bytes, already silence) from the ring. With 2 s or
// more waiting the read position first jumps to 5 halves before the write
// position. When the half could not be filled, `silenceBytes` of `silence`
// go into the ring, when they fit, so that playback regains a lead.
LiveRefill LiveRingRefill(
    LiveAudioRing& ring, std::span<uint8_t> half, uint32_t silenceBytes, uint8_t silence);

// One camera's live audio player.
class CLiveAudio {
public:
    // How long the lock and the thread's end are waited for.
    static constexpr uint32_t kLockWaitMs = 2000;
    static constexpr uint32_t kJoinWaitMs = 2000;

    CLiveAudio();
    ~CLiveAudio();
    CLiveAudio(const CLiveAudio&) = delete;
    CLiveAudio& operator=(const CLiveAudio&) = delete;

    // Opens the output (the default sink, or `sink`) in `format` and starts
    // the playback thread, which runs while `running` says so. E_FAIL for an
    // unusable format or without a sound server.
    zk::HRESULT Start(const WAVEFORMATEX& format, std::function<bool()> running,
        const QString& sink = {});
    // Ends the thread (bounded wait; one that does not end is left detached
    // with what it uses) and closes the output.
    void Stop();
    bool Started() const;
    // Appends a block in the playback's format; false when not playing, when
    // the lock wait timed out or the ring is full.
    bool Append(std::span<const uint8_t> block);

    // Underruns (halves not filled completely) and halves played since the
    // start.
    struct Counters {
        uint64_t halves = 0;
        uint64_t shortHalves = 0;
        uint64_t underflows = 0; // the server ran dry
        uint64_t latencyUs = 0; // queued at the server now
    };
    Counters GetCounters() const;

    struct Session;

private:
    mutable std::mutex m_mutex; // guards m_session (not the ring)
    std::shared_ptr<Session> m_session;
    std::unique_ptr<zk::WorkerThread> m_thread;
};
