/*
 * Plays PCM through a stream on the sound server and scales it by a volume on the way. Open
 * connects, sizes the server's buffer and waits until the stream is ready; from then on the
 * server's requests arrive in OnWrite, which passes them to the owner's callback, and the owner
 * answers with Write from its own thread. Calls that touch the stream take the main loop lock,
 * while volume and underflow count are atomics and need none.
 */
#include "platform/media/PcmOutput.h"

#include "platform/media/PulseConnection.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zk {

struct PcmOutput::Server {
    pulse::Connection connection;
};

bool PcmFormat::IsValid() const
{
    return rate >= 1000 && rate <= 384000 && (channels == 1 || channels == 2)
        && (bitsPerSample == 8 || bitsPerSample == 16);
}

// A level of -2000 (-20 dB) gives 10^-1 = 0.1, and -600 gives about 0.5. The floor is cut to a
// true 0, where the formula would still leave about 0.000016.
double GainForVolume(int32_t level)
{
    if (level <= kSilentVolume)
        return 0.0;
    if (level >= 0)
        return 1.0;
    return std::pow(10.0, level / 2000.0);
}

void ApplyGain(std::span<uint8_t> pcm, uint16_t bitsPerSample, double gain)
{
    if (gain >= 1.0)
        return;
    // Unsigned samples rest at 128, so the distance from it is scaled: 228 at gain 0.5 becomes 100
    // x 0.5 + 128 = 178, and gain 0 gives 128.
    if (bitsPerSample == 8) {
        for (uint8_t& s : pcm)
            s = uint8_t(std::lround((int(s) - 128) * gain) + 128);
        return;
    }
    for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
        int16_t s;
        // Copied through a local, because a byte buffer need not be aligned for int16_t.
        std::memcpy(&s, &pcm[i], 2);
        s = int16_t(std::clamp<long>(std::lround(s * gain), -32768, 32767));
        std::memcpy(&pcm[i], &s, 2);
    }
}

PcmOutput::PcmOutput() = default;

PcmOutput::~PcmOutput()
{
    Close();
}

void PcmOutput::OnWrite(pa_stream*, size_t, void* self)
{
    auto* output = static_cast<PcmOutput*>(self);
    if (output->m_periodWanted)
        output->m_periodWanted();
}

void PcmOutput::OnUnderflow(pa_stream*, void* self)
{
    static_cast<PcmOutput*>(self)->m_underflows.fetch_add(1);
}

uint64_t PcmOutput::LatencyUs()
{
    if (!m_stream)
        return 0;
    pa_threaded_mainloop_lock(m_server->connection.loop);
    pa_usec_t usec = 0;
    int negative = 0;
    const bool known = pa_stream_get_latency(m_stream, &usec, &negative) == 0;
    pa_threaded_mainloop_unlock(m_server->connection.loop);
    // The call fails until the server has sent timing data; that and a negative latency both read
    // as 0.
    return known && !negative ? uint64_t(usec) : 0;
}

void PcmOutput::OnState(pa_stream*, void* self)
{
    auto* output = static_cast<PcmOutput*>(self);
    pa_threaded_mainloop_signal(output->m_server->connection.loop, 0);
}

bool PcmOutput::Open(const PcmFormat& format, uint32_t targetFrames, uint32_t requestFrames,
    PeriodWanted periodWanted, const QString& sinkName)
{
    Close();
    if (!format.IsValid() || targetFrames == 0 || requestFrames == 0)
        return false;
    m_server = std::make_unique<Server>();
    if (!pulse::ConnectToServer(m_server->connection)) {
        m_server.reset();
        return false;
    }
    m_format = format;
    m_periodWanted = std::move(periodWanted);
    // Counted afresh for each open, whereas m_volume carries over from one stream to the next.
    m_underflows = 0;
    pa_threaded_mainloop* loop = m_server->connection.loop;
    const pa_sample_spec spec {format.bitsPerSample == 8 ? PA_SAMPLE_U8 : PA_SAMPLE_S16LE,
        format.rate, uint8_t(format.channels)};
    pa_buffer_attr attr {};
    attr.maxlength = uint32_t(-1);
    // Frames become bytes: 4410 frames of 16-bit stereo are 4410 x 4 = 17640. With prebuf left to
    // the server, playback starts once about this much is queued.
    attr.tlength = targetFrames * format.FrameBytes();
    attr.prebuf = uint32_t(-1);
    attr.minreq = requestFrames * format.FrameBytes();
    attr.fragsize = uint32_t(-1);
    const QByteArray sink = sinkName.toUtf8();

    pa_threaded_mainloop_lock(loop);
    m_stream = pa_stream_new(m_server->connection.context, "ZorvKelm clip", &spec, nullptr);
    bool ready = false;
    if (m_stream) {
        pa_stream_set_state_callback(m_stream, OnState, this);
        pa_stream_set_write_callback(m_stream, OnWrite, this);
        pa_stream_set_underflow_callback(m_stream, OnUnderflow, this);
        // The two timing flags keep the clock updated and interpolated between updates, which
        // PlayedUs and LatencyUs read.
        const auto flags = pa_stream_flags_t(
            PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
        if (pa_stream_connect_playback(m_stream, sink.isEmpty() ? nullptr : sink.constData(), &attr,
                flags, nullptr, nullptr)
            == 0)
            ready = pulse::WaitUntilReady(loop, m_stream);
    }
    pa_threaded_mainloop_unlock(loop);
    if (!ready) {
        Close();
        return false;
    }
    return true;
}

void PcmOutput::Close()
{
    if (m_server && m_stream)
        pulse::CloseStream(m_server->connection.loop, m_stream);
    // CloseStream has released the stream, so the pointer is cleared to make IsOpen false and a
    // second Close harmless.
    m_stream = nullptr;
    if (m_server) {
        pulse::Disconnect(m_server->connection);
        m_server.reset();
    }
    m_periodWanted = nullptr;
}

size_t PcmOutput::WritableBytes()
{
    if (!m_stream)
        return 0;
    pa_threaded_mainloop_lock(m_server->connection.loop);
    const size_t n = pa_stream_writable_size(m_stream);
    pa_threaded_mainloop_unlock(m_server->connection.loop);
    // The server library reports an error as size_t(-1), which would otherwise look like endless
    // room.
    return n == size_t(-1) ? 0 : n;
}

bool PcmOutput::PlayedUs(int64_t* us)
{
    if (!m_stream)
        return false;
    pa_usec_t played = 0;
    pa_threaded_mainloop_lock(m_server->connection.loop);
    const bool ok = pa_stream_get_time(m_stream, &played) == 0;
    pa_threaded_mainloop_unlock(m_server->connection.loop);
    if (ok)
        *us = int64_t(played);
    return ok;
}

bool PcmOutput::Write(std::span<const uint8_t> pcm)
{
    if (!m_stream)
        return false;
    const size_t frame = m_format.FrameBytes();
    // With 4-byte frames, 10 bytes are cut to 8. IsValid in Open rules out a frame size of 0.
    pcm = pcm.first(pcm.size() / frame * frame);
    if (pcm.empty())
        return true;
    // The input is const, so the gain works on a copy, made before the lock is taken. The volume
    // is read once per call: a change affects later writes, not samples already queued.
    m_scaled.assign(pcm.begin(), pcm.end());
    ApplyGain(m_scaled, m_format.bitsPerSample, GainForVolume(m_volume.load()));
    pa_threaded_mainloop_lock(m_server->connection.loop);
    // Without a free callback the library copies the data, so m_scaled can be reused at once.
    const bool ok
        = pa_stream_write(m_stream, m_scaled.data(), m_scaled.size(), nullptr, 0, PA_SEEK_RELATIVE)
        == 0;
    pa_threaded_mainloop_unlock(m_server->connection.loop);
    return ok;
}

} // namespace zk
