#pragma once
// CLiveStreamEncoder: encodes the frames one web connection receives into
// H.264 (encoder set "streaming 0") on its own worker thread and frames the
// output for sending: bare Annex B bytes (raw H.264), or the program's own
// framed stream (magic "zorv", a 46-byte header, or 64 bytes with audio, then
// 8-byte packet heads). Started with an audio format, it also encodes the
// PCM the producer hands in into G.711 mu-law packets.
//
// Frames change hands by ownership: the producer gives a shared pointer to
// the frame's pixels, the encoder keeps it in one of two slots until the
// worker has converted it, so the producer never copies or waits.
//
// Threading: Start and Stop run on the owning connection's thread, never
// while a producer may call PushFrame (the connection leaves its producer's
// list before it stops the encoder). PushFrame and PushAudio are called by
// one producer thread at a time; Drain by the owning thread.

#include "app/WaveFormat.h"
#include "platform/clock/Clock.h"
#include "platform/errors/Errors.h"
#include "platform/media/Bitmap.h"
#include "platform/sync/Sync.h"
#include "platform/threads/Threads.h"
#include "remote/FrameHandOff.h"

#include <QByteArray>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zk::codec {
struct EncoderInstance;
}

namespace zk::web {

// One 8-byte packet head of the program's own framed stream.
#pragma pack(push, 1)
struct OwnStreamPacket {
    uint8_t kind; // 0 video, 1 audio
    uint8_t key; // video: 1 for a key frame
    uint16_t value; // video: the position the caller gave with the frame
    uint32_t length; // payload bytes that follow
};
#pragma pack(pop)
static_assert(sizeof(OwnStreamPacket) == 8);
static_assert(offsetof(OwnStreamPacket, value) == 2);
static_assert(offsetof(OwnStreamPacket, length) == 4);

// Waits on `changed` (with `lock` held) in steps of `stepMs` of `clock`, for
// at most `timeoutMs`, until `ready` holds: true. False once `ended` holds
// (both are called with the lock held), once `keepWaiting` (when given;
// called between steps with the lock released) is false, or on the time-out.
bool SteppedWait(Clock& clock, std::unique_lock<std::mutex>& lock,
    std::condition_variable_any& changed, uint32_t timeoutMs, uint32_t stepMs,
    const std::function<bool()>& ready, const std::function<bool()>& ended,
    const std::function<bool()>& keepWaiting);

// The audio encoder behind the audio packets (G.711 mu-law from the codec
// layer; tests put in their own).
class ILiveAudioEncoder {
public:
    virtual ~ILiveAudioEncoder() = default;
    // Bytes of PCM per encoder frame; 0 when any whole number of samples goes.
    virtual int FrameBytes() const = 0;
    // Encodes from the `available` bytes at `pcm`; `consumed` gets the bytes
    // taken. Returns the bytes now at Output(), 0 when none came out.
    virtual int Encode(const uint8_t* pcm, int available, int& consumed) = 0;
    virtual const uint8_t* Output() const = 0;
};

// Opens the audio encoder for PCM of `format`; none when it cannot be opened.
using LiveAudioEncoderFactory
    = std::function<std::unique_ptr<ILiveAudioEncoder>(const WAVEFORMATEX& format)>;

// The codec layer's G.711 mu-law encoder for `format` at 32 kbit/s, opened
// under the codec mutex; none when it does not open.
std::unique_ptr<ILiveAudioEncoder> OpenMulawEncoder(const WAVEFORMATEX& format);

// The header of the program's own framed stream: "zorv", the format count
// and length, `video` with the compression "H264" and, with `audio`, the
// source's PCM format with the tag mu-law (7); 46 or 64 bytes.
std::vector<uint8_t> OwnStreamHeader(const BITMAPINFOHEADER& video, const WAVEFORMATEX* audio);

class CLiveStreamEncoder {
public:
    // Stream types: the program's own framed stream; any other value gives
    // bare H.264 (the web server uses 7).
    static constexpr int kOwnStream = 3;
    static constexpr int kRawH264 = 7;

    static constexpr size_t kOutputBytes = 512000;
    // A frame is skipped while more produced bytes than this wait to be sent.
    static constexpr size_t kSkipAboveBytes = 128000;
    // Room kept beside each video packet appended.
    static constexpr size_t kPacketSlackBytes = 32;
    static constexpr size_t kOwnHeaderBytes = 46;
    static constexpr size_t kOwnAudioHeaderBytes = 64;
    // PCM waiting for the audio encoder.
    static constexpr size_t kAudioBytes = 262144;
    // PCM the audio encoder is given at once.
    static constexpr int kAudioChunkBytes = 16384;
    static constexpr uint16_t kMulawTag = 7;
    static constexpr uint32_t kDrainWaitMs = 10000;
    static constexpr uint32_t kDrainStepMs = 50;

    explicit CLiveStreamEncoder(Clock& clock = SystemClock());
    ~CLiveStreamEncoder();
    CLiveStreamEncoder(const CLiveStreamEncoder&) = delete;
    CLiveStreamEncoder& operator=(const CLiveStreamEncoder&) = delete;

    // Stops whatever runs, opens the encoder for frames of `format` (32-bit
    // bottom-up) at `framesPerSecond` and starts the worker. With `audio`
    // (the source's PCM format) it also opens the mu-law encoder; when that
    // fails the stream goes on without audio (HasAudio is false). For
    // kOwnStream the stream header is the first output; it names the audio
    // format only when the audio encoder opened. E_FAIL (with everything
    // freed) when the video encoder cannot be opened.
    HRESULT Start(const BITMAPINFOHEADER& format, double framesPerSecond, int streamType,
        const WAVEFORMATEX* audio = nullptr);

    // Replaces the mu-law encoder the next Start opens (tests).
    void SetAudioEncoderFactory(LiveAudioEncoderFactory factory)
    {
        m_audioFactory = std::move(factory);
    }

    // Hands a frame over. `pixels` keeps the frame alive until the worker has
    // taken it. False when the frame was not queued: not running, two frames
    // already wait, more than kSkipAboveBytes wait to be sent, or `format`
    // differs in size from the started one (the stream then ends: Drain
    // gives what is left and then false).
    bool PushFrame(std::shared_ptr<const uint8_t> pixels, const BITMAPINFOHEADER& format,
        uint32_t timeMs, uint16_t value = 0);

    // Hands PCM of the started audio format over (producer thread). True
    // also when nothing was done: not running, no audio encoder, or the
    // output lacks room for the block or waits to be sent past
    // kSkipAboveBytes. False when the PCM would pass kAudioBytes.
    bool PushAudio(const uint8_t* pcm, uint32_t length);

    // Whether PushFrame would queue a frame now (for a producer that makes
    // frames only for clients that want one).
    bool WantsFrame() const;

    // Moves the produced bytes into `out` (replacing its contents). Waits for
    // them in steps of kDrainStepMs for up to kDrainWaitMs while the encoder
    // runs, the frame size held and `keepWaiting` (when given) holds. False
    // when nothing came.
    bool Drain(QByteArray& out, const std::function<bool()>& keepWaiting = {});

    // Ends a Drain wait at once (any thread).
    void WakeDrain();

    // Stops the worker and frees everything. Safe to call when stopped.
    void Stop();

    bool Running() const { return m_running.load(); }
    int StreamType() const { return m_streamType; }
    // A frame of another size was pushed.
    bool SizeChanged() const { return m_sizeChanged.load(); }
    // Encoder outputs dropped for want of room.
    uint32_t DroppedOutputs() const { return m_droppedOutputs.load(); }
    uint32_t FramesQueued() const { return m_frames.Queued(); }
    uint32_t FramesTaken() const { return m_frames.Taken(); }
    // Pictures that came out of the video encoder; audio is encoded from
    // the second on.
    uint32_t CodedPictures() const { return m_codedPictures.load(); }
    // The audio encoder opened with Start.
    bool HasAudio() const { return m_audioOpen.load(); }
    // PCM bytes waiting for the audio encoder.
    size_t AudioQueued();
    // Times the worker woke, and ran its audio step.
    uint32_t WorkerWakes() const { return m_wakes.load(); }
    uint32_t AudioSteps() const { return m_audioSteps.load(); }

private:
    struct Slot {
        std::shared_ptr<const uint8_t> pixels;
        uint32_t timeMs = 0;
        uint16_t value = 0;
    };

    uint32_t WorkerBody();
    void EncodeSlot(Slot& slot);
    // Appends one coded picture; false when it did not fit.
    bool AppendVideo(const uint8_t* bytes, size_t count, bool key, uint16_t value);
    void AppendLocked(const void* bytes, size_t count);
    void OpenAudio(const WAVEFORMATEX& format);
    void WriteOwnHeaderLocked(const BITMAPINFOHEADER& format);
    // Encodes the waiting PCM, while at least a frame (or a whole sample)
    // of it waits.
    void AudioStep();

    Clock& m_clock;
    int m_streamType = kRawH264;
    BITMAPINFOHEADER m_format {};
    codec::EncoderInstance* m_video = nullptr;
    std::unique_ptr<WorkerThread> m_worker;

    // Guards the output buffer and wakes Drain.
    std::mutex m_outputLock;
    std::condition_variable_any m_outputChanged;
    std::vector<uint8_t> m_output; // capacity kOutputBytes while started
    std::atomic<size_t> m_outputFill {0};
    bool m_drainWake = false;

    // The audio part. The PCM buffer shares the output lock: the producer
    // appends behind the fill, the worker reads the front outside the lock
    // and removes what it encoded under it.
    LiveAudioEncoderFactory m_audioFactory;
    std::unique_ptr<ILiveAudioEncoder> m_audio;
    WAVEFORMATEX m_audioFormat {};
    std::atomic<bool> m_audioOpen {false};
    std::unique_ptr<uint8_t[]> m_pcm; // kAudioBytes
    size_t m_pcmFill = 0;
    std::atomic<uint32_t> m_codedPictures {0};
    std::atomic<uint32_t> m_wakes {0};
    std::atomic<uint32_t> m_audioSteps {0};

    // The worker's wake-up: a frame or PCM queued, or a stop.
    Event m_wake {EventReset::Auto};

    std::atomic<bool> m_running {false};
    std::atomic<bool> m_sizeChanged {false};
    // The frames between the producer and the worker.
    FrameHandOff<Slot> m_frames;
    std::atomic<uint32_t> m_droppedOutputs {0};

    // Worker state.
    // The values of pictures handed to the encoder whose packets have not
    // come out yet, oldest first.
    static constexpr size_t kMaxPendingValues = 64;
    std::deque<uint16_t> m_pendingValues;
    bool m_haveOrigin = false;
    uint32_t m_originMs = 0;
    // An output was dropped: coded pictures are discarded until a key frame
    // comes out, which the next picture is asked to be.
    bool m_needKey = false;
};

} // namespace zk::web
