#pragma once
// The encoded live streams of a camera: raw H.264 ("/h264/<camera>", no
// HTTP head at all), the program's own framed stream ("/video/<camera>/2",
// with mu-law audio when asked for and allowed) and live WAV ("/audio/<camera>"), with the sinks
// that take frames and audio from the camera on the connection's behalf and the refills that send
// the later parts.
//
// Threading: the routes and refills run on the connection's thread; the
// sinks' PushFrame, PushAudio and WantsFrame on the camera thread under its
// client semaphore, never blocking.

#include "app/WaveFormat.h"
#include "platform/clock/Clock.h"
#include "remote/LiveStream.h"
#include "remote/LiveStreamEncoder.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace zk::web {

class CWebConnection;

// How long the first and the later audio of a WAV stream may take.
inline constexpr uint32_t kAudioFirstWaitMs = 5000;
inline constexpr uint32_t kAudioWaitMs = 10000;

// Frames of an H.264 stream go to the connection's encoder.
class CEncoderSink final : public ILiveSink {
public:
    explicit CEncoderSink(Clock& clock);
    CLiveStreamEncoder& Encoder() { return m_encoder; }

    bool WantsFrame() const override { return m_encoder.WantsFrame(); }
    bool PushFrame(const zk::live::FramePtr& frame) override;
    bool PushAudio(const uint8_t* data, uint32_t length) override
    {
        return m_encoder.PushAudio(data, length);
    }
    void Wake() override { m_encoder.WakeDrain(); }
    // The value the next frames' packets carry (a played clip's position);
    // set by the producer before it pushes.
    void SetPacketValue(uint16_t value) { m_value.store(value); }

private:
    CLiveStreamEncoder m_encoder;
    std::atomic<uint16_t> m_value {0};
};

// The PCM waiting to be sent on a WAV stream.
class CLiveAudioBuffer final : public ILiveSink {
public:
    static constexpr size_t kBufferBytes = 65536;
    // Audio goes out once at least this much waits.
    static constexpr size_t kSendMinBytes = 1024;
    static constexpr uint32_t kPollMs = 20;

    explicit CLiveAudioBuffer(Clock& clock);

    // Appends a block when it fits within kBufferBytes; false (dropped)
    // otherwise.
    bool PushAudio(const uint8_t* data, uint32_t length) override;
    void Wake() override;

    // Waits, looking every kPollMs, until at least kSendMinBytes wait and
    // moves all of them into `out`. False on the time-out, after a Wake, or
    // once `keepWaiting` (when given) is false.
    bool WaitAudio(
        uint32_t timeoutMs, QByteArray& out, const std::function<bool()>& keepWaiting = {});

private:
    Clock& m_clock;
    std::mutex m_lock;
    std::condition_variable_any m_changed;
    std::vector<uint8_t> m_pcm;
    bool m_woken = false;
};

// The 44-byte header of live WAV: the camera's PCM format, with the RIFF and
// data sizes 0xFFFFFFFF as the length is unknown.
QByteArray LiveWavHeader(const WAVEFORMATEX& format);

// The routes. Each answers "503 Service Unavailable" when the camera is
// missing, inactive, not streamed or refused, and when the first output
// does not come in time.
void ServeH264Stream(CWebConnection& connection, const QString& name);
// A camera's stream carries audio when the camera has audio, its
// "audio_webcast" value (default 1) is set, the query "audio" is present and
// not 0, and the user has the remote-audio right.
void ServeOwnVideoStream(CWebConnection& connection, const QString& name);
// Also needs the camera's audio, its "audio_webcast" value and the user's
// remote-audio right.
void ServeLiveAudio(CWebConnection& connection, const QString& name);

// Registers the refills of stream types 3, 6 and 7.
void InstallEncodedRefills();

} // namespace zk::web
