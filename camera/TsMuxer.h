#pragma once
// A camera's MPEG transport stream writer for the HLS ring: the camera's
// frames become H.264 ("streaming 0") and, when the camera sends audio to web
// clients, its PCM becomes AAC; libavformat's "mpegts" muxer writes both into
// one segment held in memory. Encoding runs on the writer's own worker
// thread; the camera thread only converts a frame into the encoder's picture.
//
// Threading: Open and Close run under the camera's client-list semaphore (on
// the camera thread or a web request thread); PushFrame and PushAudio on the
// camera thread under the same semaphore; the worker touches only the
// encoders, the muxer and its segment. A segment is read by request threads
// at any time through its own lock.

#include "app/WaveFormat.h"
#include "platform/errors/Errors.h"
#include "platform/sync/Sync.h"
#include "platform/threads/Threads.h"

#include <QByteArray>
#include <QSize>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

struct AVFormatContext;
struct AVIOContext;

namespace zk::codec {
struct EncoderInstance;
}

namespace zk::hls {

// The length of one segment, by frame time or by PCM bytes.
inline constexpr uint32_t kSegmentMs = 5000;
// A transport stream packet; a segment read while written is cut to whole ones.
inline constexpr int kTsPacketBytes = 188;

// The AAC bit rate for PCM of `sampleRate` and `channels`, as the value the
// codec layer multiplies by 1024: 64, halved while value x 1048576 / rate
// exceeds 6144 x channels.
int AacBitrateValue(int sampleRate, int channels);
// PCM bytes of five seconds of `format`.
int AudioSegmentBytes(const WAVEFORMATEX& format);

// The segment boundary of a writer without audio: every kSegmentMs of frame
// time from the first frame, whatever the wall time.
class FrameMark {
public:
    // True when `timeMs` reaches the next boundary (the boundary then moves on).
    bool Reached(uint32_t timeMs);
    void Start(uint32_t timeMs) { m_start = timeMs; }

private:
    uint32_t m_start = 0;
};

// The segment boundary of a writer with audio: every `segmentBytes` of PCM.
class AudioMark {
public:
    explicit AudioMark(int segmentBytes = 0)
        : m_segmentBytes(segmentBytes)
    {
    }
    bool Add(int bytes);

private:
    int m_segmentBytes = 0;
    int m_since = 0;
};

// What a writer encodes: the camera's frame size and interval and, when the
// camera sends audio to web clients, its PCM format.
struct HlsSource {
    QSize frameSize;
    uint32_t intervalHns = 0;
    bool audio = false;
    WAVEFORMATEX audioFormat {};
    double FramesPerSecond() const;
};
// The source of a camera with `keyPath` ("Cameras\<name>"): audio when it has
// audio and its "audio_webcast" value (default 1) is set.
HlsSource MakeHlsSource(QSize frameSize, uint32_t intervalHns, bool audioEnabled,
    const WAVEFORMATEX& audioFormat, const QString& keyPath);

// The time line one run of the ring shares across its segments, so that each
// segment's time stamps continue the one before: the first frame's time and
// the PCM bytes handed to writers since. Camera thread (under the client-list
// semaphore).
struct HlsTimeline {
    bool originSet = false;
    uint32_t originMs = 0;
    int64_t audioBytes = 0;
};

// The bytes of one segment. The writer appends; readers copy.
class HlsSegment {
public:
    // False when the bytes cannot be held.
    bool Append(const uint8_t* bytes, int length);
    void Finish();
    bool Finished() const;
    // Finished: the bytes themselves (shared); open: a copy of the whole
    // packets written so far.
    QByteArray Read() const;

private:
    mutable std::mutex m_lock;
    QByteArray m_bytes;
    bool m_finished = false;
};

} // namespace zk::hls

// One segment's writer.
class CTsMuxer {
public:
    CTsMuxer();
    virtual ~CTsMuxer();
    CTsMuxer(const CTsMuxer&) = delete;
    CTsMuxer& operator=(const CTsMuxer&) = delete;

    // The audio queue of the worker.
    static constexpr int kAudioBufferBytes = 256000;
    // Audio frames encoded per wake at most.
    static constexpr int kAudioBurst = 12;

    // Opens the encoders and the muxer on `segment` and starts the worker. 0,
    // or E_FAIL (the writer is then closed and not running).
    virtual zk::HRESULT Open(const zk::hls::HlsSource& source,
        std::shared_ptr<zk::hls::HlsSegment> segment, zk::hls::HlsTimeline* timeline);
    // Takes the frame (32-bit bottom-up, the source's size) when running and
    // the worker has taken the one before. True when taken.
    virtual bool PushFrame(uint32_t frameTimeMs, const void* pixels);
    // Queues PCM; true also when nothing is done (not running, no audio).
    virtual bool PushAudio(const void* bytes, int length);
    // Stops the worker (waiting for it) and frees everything; harmless when
    // closed. The writer may be opened again.
    virtual void Close();
    // The worker runs and takes frames.
    virtual bool Running() const { return m_running.load(); }
    // Tells the worker to finish the segment (trailer) and end, without
    // waiting. The segment switch.
    virtual void Finish();

    // Set when the segment's end is reached; the camera thread clears it and
    // switches segments.
    std::atomic<bool> newSegmentRequested {false};
    // The worker has not ended yet: the writer must not be freed.
    std::atomic<bool> inUse {false};

    // Test seam: starting the worker fails.
    std::function<bool(zk::WorkerThread&)> resumeWorker;

    // The muxer's write callback: appends to the segment; an error when the
    // bytes cannot be held.
    static int Write(void* opaque, uint8_t* bytes, int length);

private:
    bool OpenMuxer();
    bool OpenAudio();
    bool StartWorker();
    uint32_t WorkerBody();
    void EncodePendingFrame();
    void EncodeQueuedAudio();
    void FlushEncoders();
    void WritePacket(zk::codec::EncoderInstance* encoder, int bytes, int64_t ptsOffset);
    void WriteTrailer();
    void FreeMuxer();

    zk::hls::HlsSource m_source;
    std::shared_ptr<zk::hls::HlsSegment> m_segment;
    zk::hls::HlsTimeline* m_timeline = nullptr;
    int m_framesEncoded = 0;
    std::unique_ptr<uint8_t[]> m_audioBuffer;
    int m_audioFill = 0;
    zk::hls::FrameMark m_frameMark;
    zk::hls::AudioMark m_audioMark;
    bool m_firstFrame = true;
    // PCM bytes of the ring's run before this segment's first.
    int64_t m_audioBase = 0;
    zk::codec::EncoderInstance* m_video = nullptr;
    zk::codec::EncoderInstance* m_audio = nullptr;
    AVFormatContext* m_format = nullptr;
    AVIOContext* m_io = nullptr;
    bool m_trailerDue = false;
    std::mutex m_audioLock;
    zk::Event m_event {zk::EventReset::Auto};
    std::unique_ptr<zk::WorkerThread> m_worker;
    std::atomic<bool> m_running {false};
    uint32_t m_pendingFrameTime = 0;
    std::atomic<bool> m_frameTaken {true};
};
