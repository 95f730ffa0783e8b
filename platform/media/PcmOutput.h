#pragma once
// A PCM playback stream on the default PulseAudio sink or a named one, fed by
// its owner a period at a time: the owner names how much the server keeps
// queued (the target) and how much it asks for at once (the request), and a
// callback says when the server wants more. 8- or 16-bit samples, one or two
// channels, any rate. The volume is applied to the samples as a gain, in
// hundredths of a decibel (-9600 and below: silence).
//
// Threading: Open, Close and the destructor on the owner's thread; Write,
// WritableBytes, PlayedUs and SetVolume from any one thread while open. The
// callback runs on the sound server's thread with its lock held: it may only
// signal (set an event), never call back into the output.

#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

struct pa_stream;

namespace zk {

struct PcmFormat {
    uint32_t rate = 44100;
    uint16_t channels = 2; // 1 or 2
    uint16_t bitsPerSample = 16; // 8 (unsigned) or 16 (signed, little-endian)

    uint32_t FrameBytes() const { return uint32_t(channels) * bitsPerSample / 8; }
    bool IsValid() const;
};

// The quietest level: silence.
inline constexpr int32_t kSilentVolume = -9600;

// The linear gain of a level in hundredths of a decibel: 10^(level / 2000);
// 0 at kSilentVolume and below, 1 at 0 and above.
double GainForVolume(int32_t level);

// Scales samples of `bitsPerSample` in place by `gain` (8-bit around 128,
// 16-bit with clipping).
void ApplyGain(std::span<uint8_t> pcm, uint16_t bitsPerSample, double gain);

class PcmOutput {
public:
    using PeriodWanted = std::function<void()>;

    PcmOutput();
    ~PcmOutput();
    PcmOutput(const PcmOutput&) = delete;
    PcmOutput& operator=(const PcmOutput&) = delete;

    // Connects and starts a stream. `targetFrames` and `requestFrames` are in
    // sample frames. False (and closed) without a server, with an unknown
    // sink or an invalid format.
    bool Open(const PcmFormat& format, uint32_t targetFrames, uint32_t requestFrames,
        PeriodWanted periodWanted, const QString& sinkName = {});
    void Close();
    bool IsOpen() const { return m_stream != nullptr; }
    const PcmFormat& Format() const { return m_format; }

    // The bytes the server takes now.
    size_t WritableBytes();
    // Queues samples of the opened format, scaled by the volume; the length
    // is cut to whole frames. False when the stream failed.
    bool Write(std::span<const uint8_t> pcm);
    // Microseconds of the stream played out of the speakers so far (the
    // server's latency taken off); false before the server reported any.
    bool PlayedUs(int64_t* us);
    void SetVolume(int32_t level) { m_volume.store(level); }
    // Times the server ran out of samples since the open.
    uint64_t Underflows() const { return m_underflows.load(); }
    // What the server holds ahead of the speaker now, in microseconds; 0
    // when unknown.
    uint64_t LatencyUs();
    int32_t Volume() const { return m_volume.load(); }

private:
    static void OnWrite(pa_stream* stream, size_t bytes, void* self);
    static void OnState(pa_stream* stream, void* self);
    static void OnUnderflow(pa_stream* stream, void* self);

    struct Server;
    std::unique_ptr<Server> m_server;
    pa_stream* m_stream = nullptr;
    PcmFormat m_format;
    PeriodWanted m_periodWanted;
    std::atomic<int32_t> m_volume {0};
    std::atomic<uint64_t> m_underflows {0};
    std::vector<uint8_t> m_scaled; // the writing thread's scratch
};

} // namespace zk
