#pragma once
// CClipStream: plays a zkd clip in real time. A reader thread reads records
// ahead (at most 50 video records queued, the audio into a ring of 10 s), a
// decoder thread decodes each video record when the playback clock reaches
// its presentation time and sets the caller's frame event, and an optional
// audio thread plays the ring through the sound server in step with the
// clock. A range of the clip is played (it may wrap past the file's end to
// its first record); the clock runs at a settable speed.
//
// Readers of the output: FrameCopy copies the latest decoded frame under the
// frame lock (32-bit BGRA of OutputFormat, bottom-up while flip is set), or
// PlanarCopy its YUV when the caller asked for that, and
// ReadAudio takes the ring's audio for callers that play it themselves.
//
// Threading: Open, Play, Seek and Close on one controlling thread; SetSpeed,
// SetVolume, Position, Ended, FrameCopy and ReadAudio from any thread. The
// decoder and audio threads measure time on the Clock given at construction.
// Lock: m_lock (count-one semaphore, 2,000 ms waits) guards the record queue
// and the audio ring; m_frameLock guards the frame; never both at once.

#include "platform/clock/Clock.h"
#include "platform/errors/Errors.h"
#include "platform/media/Bitmap.h"
#include "platform/sync/Sync.h"
#include "recording/ZkdFormat.h"
#include "recording/ZkdPresentationClock.h"
#include "recording/ZkdReader.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

struct AVFrame;
struct SwsContext;

namespace zk {
class PcmOutput;
namespace codec {
struct DecoderInstance;
}
namespace zkd {
class ZkdFileSource;
}
} // namespace zk

namespace zk::clipstream {

inline constexpr size_t kMaxQueuedRecords = 50;
inline constexpr uint32_t kLockTimeoutMs = 2000;
inline constexpr uint32_t kEmptyQueueSleepMs = 20;
inline constexpr uint32_t kMaxDecoderSleepMs = 50;
inline constexpr uint32_t kCatchUpMs = 500;
inline constexpr uint32_t kReaderRetryMs = 5;
// The reader waits for room in a full queue until the decoder takes a
// record (or the threads stop), at most this long before it looks again.
inline constexpr uint32_t kReaderRoomWaitMs = 100;
inline constexpr uint32_t kRingSeconds = 10;
// The sound server keeps two periods queued and asks for one at a time.
inline constexpr uint32_t kPeriodFrames = 2205;
inline constexpr uint32_t kTargetFrames = 2 * kPeriodFrames;

// Whether the position after a record header lies in the range to play:
// [start, end) for start <= end; a range that wraps (end < start) holds
// positions >= start and positions < end.
constexpr bool InRange(int64_t position, int64_t rangeStart, int64_t rangeEnd)
{
    if (rangeEnd >= rangeStart)
        return position < rangeEnd;
    return position >= rangeStart || position < rangeEnd;
}

// The byte size of the ring for an audio format already found usable: 10 s.
int64_t RingBytes(const zkd::WaveFormatEx& format);

// Free bytes of a ring that keeps one byte open: read - write - 1 modulo
// the length.
constexpr int64_t RingFree(int64_t read, int64_t write, int64_t length)
{
    return ((read - write - 1) % length + length) % length;
}

// Bytes that can be taken from the read index without wrapping: up to the
// write index, or up to the ring's end while the write index is behind.
constexpr int64_t RingContiguous(int64_t read, int64_t write, int64_t length)
{
    return write >= read ? write - read : length - read;
}

// Whether the audio played so far trails the clock by more than 0.2 s, so a
// tenth of a second of buffered audio is dropped to catch up.
bool AudioTrails(int64_t audioTaken, double clockMs, const zkd::WaveFormatEx& format);

} // namespace zk::clipstream

class CClipStream {
public:
    // One queued record: a video record (its payload), a preroll record
    // (decoded, never shown) or the end marker.
    struct Record {
        std::vector<uint8_t> payload;
        uint32_t time = 0; // presentation ms
        uint32_t flags = 0;
        int64_t position = 0; // after the record header
        bool firstOfRun = false;
        bool endMarker = false;
        bool preroll = false;
        int64_t ringWrite = 0; // the ring's write index when queued
    };

    // `codecLock` guards decoder opens and closes (the program's CodecMutex()
    // unless a test passes its own).
    explicit CClipStream(
        zk::Clock& clock = zk::SystemClock(), zk::RecursiveMutex* codecLock = nullptr);
    virtual ~CClipStream();
    CClipStream(const CClipStream&) = delete;
    CClipStream& operator=(const CClipStream&) = delete;

    // The sink for the sound; empty (the default) for the server's default.
    void SetSoundSink(const QString& sink) { m_sink = sink; }

    // Opens the clip positioned at the video record found from
    // `startPosition` (preroll from its key frame queued), to play the range
    // [startFraction, endFraction) of the record bytes. With `startAudio` the
    // sound plays through the sound server; without it (or without a server)
    // the audio waits for ReadAudio.
    zk::HRESULT Open(const QString& path, int64_t startPosition, bool startAudio,
        double startFraction, double endFraction);
    // Starts the reader and decoder threads; every displayed frame sets
    // `frameEvent`. E_FAIL when not open or already playing.
    zk::HRESULT Play(zk::Event* frameEvent);
    // Stops the threads and positions at `fraction` of [first record, file
    // end]; Play continues from there.
    void Seek(double fraction);
    void Close();

    // Takes `length` bytes of buffered audio into `destination` (or drops them
    // when it is null), across the ring's end where they wrap; false, taking
    // nothing, when fewer are buffered.
    bool ReadAudio(uint32_t length, uint8_t* destination);

    // The clock factor, set under the lock; false (speed unchanged) when the
    // lock could not be had within 2,000 ms.
    bool SetSpeed(double speed);
    double Speed() const { return m_speed.load(); }
    // The level in hundredths of a decibel, also on a running sound stream.
    void SetVolume(int32_t level);
    int32_t Volume() const { return m_volume.load(); }

    // The position of the last decoded record as a fraction of [first
    // record, file end].
    double Position() const;
    // Playback reached the end of its range (the last frame stays).
    bool Ended() const { return m_quit.load() == -1; }
    bool IsOpen() const { return m_open; }
    double ClockMs() const { return m_clockMs.load(); }
    // Records waiting for the decoder (preroll, frames and the end marker).
    size_t QueuedRecords() const;

    // A copy of the latest frame (OutputFormat().biSizeImage bytes); false
    // before the first frame.
    bool FrameCopy(std::vector<uint8_t>& out) const;
    // The same into `bytes` at `out`; false also when `bytes` is not the
    // frame's size. `picture`, when given, holds the number of the picture
    // the caller copied last: false (nothing copied) while the frame is
    // still that picture; a copy sets it to the copied picture's number.
    // Numbers grow with each decoded picture; records that leave the frame
    // as it was (no picture, a failed decode) keep it.
    bool FrameCopy(uint8_t* out, size_t bytes, uint64_t* picture = nullptr) const;
    void SetFlip(bool flip) { m_flip = flip; }
    // After Open: each 4:2:0 picture is kept as the decoder gave it (for
    // PlanarCopy) in place of its BGRA conversion, for callers that encode
    // JPEGs of it; pictures of other formats are converted to BGRA.
    void SetPlanarOutput(bool planar) { m_planar = planar; }
    // A copy of the latest frame kept as YUV, at JPEG levels, in one buffer
    // (zk::Yuv420Bytes of the output size) of `bytes` at `out`; false when
    // the latest frame is not YUV or `bytes` is not its size. `picture` is
    // numbered as for FrameCopy: while the frame is still the picture it
    // names, nothing is copied (true, `picture` unchanged); a copy sets it.
    bool PlanarCopy(uint8_t* out, size_t bytes, uint64_t& picture) const;
    const zk::BITMAPINFOHEADER& OutputFormat() const { return m_outputFormat; }
    const zk::zkd::WaveFormatEx& AudioFormat() const { return m_clip.audioFormat; }
    bool HasAudio() const { return !m_ring.empty(); }
    bool SoundStarted() const { return m_pcm != nullptr; }
    int64_t FirstRecord() const { return m_clip.firstRecord; }
    int64_t FileEnd() const { return m_fileEnd; }
    int64_t RangeStart() const { return m_rangeStart; }
    int64_t RangeEnd() const { return m_rangeEnd; }

    // Tests: called on the decoder thread for each displayed frame, with the
    // position after its record header, before the frame event is set.
    void SetFrameHookForTesting(std::function<void(int64_t position)> hook)
    {
        m_frameHook = std::move(hook);
    }

private:
    zk::HRESULT FailOpen(zk::HRESULT result);
    zk::HRESULT OpenDecoder();
    bool StartAudio();
    void StopThreads();
    // Runs the key-frame search from `position`: the records before the
    // target become pending preroll and the reader goes on at the target;
    // false when none was found.
    bool KeyFrameSearch(int64_t position);
    // Queues a record, waiting while the queue is full; false on quit.
    bool Enqueue(std::unique_ptr<Record> record);
    // Waits up to `ms` of the clock, ending early when the threads stop.
    void Pause(uint32_t ms);
    void ClearQueue();

    void ReaderThread();
    // False when the thread is to end.
    bool ReadAudioRecord(zk::zkd::ZkdRecordIterator& reader, const zk::zkd::ZkdRecord& record);
    // `rebase`: the record starts a run (after the wrap of a range).
    bool ReadVideoRecord(
        zk::zkd::ZkdRecordIterator& reader, const zk::zkd::ZkdRecord& record, bool rebase);
    bool QueuePreroll(uint32_t time);
    void EndReading(int64_t seekTo);
    bool WaitForRing(std::span<const uint8_t> payload);

    void DecoderThread();
    // One round of the decoder; false when the thread is to end.
    bool DecoderRound(uint64_t& previousMs);
    void Decode(const Record& record);
    void CatchUp();
    void SetEnded();

    void AudioThread();
    void FillPeriod(std::vector<uint8_t>& period);

    zk::Clock& m_clock;
    zk::RecursiveMutex& m_codecLock;
    QString m_sink;
    bool m_open = false;
    bool m_flip = true;
    bool m_planar = false;

    std::atomic<double> m_speed {1.0};
    std::atomic<int32_t> m_volume {-600};
    std::atomic<double> m_clockMs {0.0};
    std::atomic<int> m_quit {0}; // 0 running, 1 stop requested, -1 ended

    std::unique_ptr<zk::zkd::ZkdFileSource> m_file; // the reader's
    zk::zkd::ZkdClipInfo m_clip {};
    int64_t m_fileEnd = 0;
    int64_t m_rangeStart = 0;
    int64_t m_rangeEnd = 0;
    int64_t m_startPosition = 0;
    int64_t m_readPosition = 0; // where the reader goes on
    std::vector<int64_t> m_pendingPreroll; // record positions the reader queues first
    zk::zkd::ZkdPresentationClock m_presentation;
    std::atomic<int64_t> m_currentPosition {0};
    zk::BITMAPINFOHEADER m_outputFormat {};

    zk::codec::DecoderInstance* m_decoder = nullptr;
    SwsContext* m_converter = nullptr;
    std::vector<uint8_t> m_decodeBuffer; // the decoder thread's

    mutable std::mutex m_frameLock; // m_frame, m_hasFrame, m_planes, m_hasPlanes, m_pictures
    std::vector<uint8_t> m_frame;
    bool m_hasFrame = false;
    AVFrame* m_planes = nullptr; // a reference to the decoder's last 4:2:0 picture
    bool m_hasPlanes = false;
    uint64_t m_pictures = 0; // decoded pictures (either form), never reset

    mutable zk::Semaphore m_lock {true};
    // Under m_lock:
    std::deque<std::unique_ptr<Record>> m_queue;
    std::vector<uint8_t> m_ring;
    int64_t m_ringRead = 0;
    int64_t m_ringWrite = 0;
    int64_t m_audioTaken = 0;

    zk::Event* m_frameEvent = nullptr;
    std::function<void(int64_t)> m_frameHook;
    std::thread m_reader;
    std::thread m_decoderThread;

    // Sound
    std::unique_ptr<zk::PcmOutput> m_pcm;
    zk::Event m_periodWanted {zk::EventReset::Auto};
    std::thread m_audio;
    std::atomic<bool> m_closingAudio {false};
    // The sound starts with the first frame shown: before it, the periods
    // are silence, so the ring's audio is not heard ahead of its picture.
    std::atomic<bool> m_soundStarted {false};
    // Wakes the decoder's sleeps when the threads are to stop.
    std::mutex m_wakeMutex;
    std::condition_variable_any m_wake;
    // Wakes the reader's wait for room: the decoder took records, or the
    // threads are to stop.
    std::mutex m_roomMutex;
    std::condition_variable m_room;
    uint64_t m_recordsTaken = 0; // under m_roomMutex
    void RecordsTaken();
};
