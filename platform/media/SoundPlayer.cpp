/*
 * Decodes a sound file in parts and feeds the samples to a PulseAudio stream. Play decodes the
 * first part, connects a corked stream, starts DecodeRest if more is left, and ends in Run, which
 * uncorks and writes. From then on Feed moves bytes from m_samples to the stream, called by the
 * write callback, by Run and by DecodeRest after it appends a part. Once the decoded file is used
 * up, Feed asks for a drain, and OnEnd turns the drain or the underflow, whichever comes first,
 * into one queued event. Stop undoes all this and is also the cleanup for a failed Play.
 */
#include "platform/media/SoundPlayer.h"

#include "platform/media/PulseConnection.h"

#include <pulse/pulseaudio.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>

namespace zk {

using pulse::Connection;
using pulse::ConnectToServer;
using pulse::Disconnect;
using pulse::Finish;

namespace {

constexpr int kOutChannels = 2;
constexpr uint32_t kTargetLatencyUs = 100000;
// Play decodes this much before the sound starts; a thread decodes the rest
// while it plays.
constexpr int kFirstPartMs = 500;
constexpr int kLaterPartMs = 250;

// Keyed by the server's sink index, so the map yields the names in index order whatever order the
// replies come in.
struct SinkList {
    pa_threaded_mainloop* loop;
    std::map<uint32_t, QString> sinks;
};

// Called with eol 0 for a sink, and with a nonzero eol once the list is over or has failed. The
// signal is sent in both of those cases, or a thread waiting for the list would sleep on.
void OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data)
{
    auto* list = static_cast<SinkList*>(data);
    if (eol == 0 && info)
        list->sinks[info->index] = QString::fromUtf8(info->name);
    if (eol != 0)
        pa_threaded_mainloop_signal(list->loop, 0);
}

QStringList SinkNames(Connection& c)
{
    // The callback writes into this local, so it has to stay in scope until the operation is
    // finished.
    SinkList list {c.loop, {}};
    pa_threaded_mainloop_lock(c.loop);
    Finish(c.loop, pa_context_get_sink_info_list(c.context, OnSinkInfo, &list));
    pa_threaded_mainloop_unlock(c.loop);
    QStringList names;
    for (const auto& [index, name] : list.sinks)
        names << name;
    return names;
}

} // namespace

// Decodes a sound file to interleaved stereo 16-bit samples at its own rate,
// a part at a time.
class SoundFileDecoder {
public:
    SoundFileDecoder() = default;
    SoundFileDecoder(const SoundFileDecoder&) = delete;
    SoundFileDecoder& operator=(const SoundFileDecoder&) = delete;
    // The FFmpeg free functions accept pointers that are still null, so this also cleans up after
    // an Open that stopped halfway.
    ~SoundFileDecoder()
    {
        swr_free(&m_resampler);
        avcodec_free_context(&m_codec);
        av_frame_free(&m_frame);
        av_packet_free(&m_packet);
        avformat_close_input(&m_format);
    }

    // S_OK, kSoundFileMissing or kSoundUndecodable.
    HRESULT Open(const QString& path)
    {
        if (!QFile::exists(path))
            return kSoundFileMissing;
        if (avformat_open_input(&m_format, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
            return kSoundUndecodable;
        m_packet = av_packet_alloc();
        m_frame = av_frame_alloc();
        const AVCodec* decoder = nullptr;
        if (avformat_find_stream_info(m_format, nullptr) >= 0)
            m_stream = av_find_best_stream(m_format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
        if (m_stream < 0 || !decoder || !m_packet || !m_frame)
            return kSoundUndecodable;
        // Input and output rate are the same, so the resampler changes only the channel layout and
        // the sample format: mono float at 22050 Hz becomes stereo 16-bit at 22050 Hz.
        m_codec = avcodec_alloc_context3(decoder);
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        if (!m_codec || avcodec_parameters_to_context(m_codec, m_format->streams[m_stream]->codecpar) < 0
            || avcodec_open2(m_codec, decoder, nullptr) < 0 || m_codec->sample_rate <= 0
            || swr_alloc_set_opts2(&m_resampler, &stereo, AV_SAMPLE_FMT_S16, m_codec->sample_rate,
                   &m_codec->ch_layout, m_codec->sample_fmt, m_codec->sample_rate, 0, nullptr)
                < 0
            || swr_init(m_resampler) < 0)
            return kSoundUndecodable;
        return S_OK;
    }
    int Rate() const { return m_codec->sample_rate; }
    // The length the file declares, in 100 ns units; -1 when it has none.
    int64_t Declared100ns() const
    {
        // FFmpeg counts the duration in microseconds: 2,500,000 becomes 25,000,000 units of 100
        // ns, which is 2.5 seconds.
        return m_format->duration == AV_NOPTS_VALUE ? -1 : m_format->duration * 10000000 / AV_TIME_BASE;
    }
    // Appends at least `frames` more frames to `out` (fewer at the end);
    // false once the file has ended or failed.
    bool Decode(std::vector<int16_t>& out, size_t frames)
    {
        // The target counts single samples, two to a frame. Whole packets are decoded, so the
        // result may overshoot it. The last samples can arrive together with a false return, so
        // callers must use `out` either way.
        const size_t target = out.size() + frames * kOutChannels;
        while (!m_ended && out.size() < target) {
            if (av_read_frame(m_format, m_packet) < 0) {
                // The null packet puts the decoder into draining, and the receive loop below then
                // collects the frames it was still holding back.
                avcodec_send_packet(m_codec, nullptr);
                m_ended = true;
            } else {
                const bool ours = m_packet->stream_index == m_stream;
                // A packet the decoder refuses ends the decoding; samples already appended stay in
                // `out`.
                if (ours && avcodec_send_packet(m_codec, m_packet) < 0)
                    m_failed = true;
                av_packet_unref(m_packet);
                if (!ours)
                    continue;
            }
            // Takes frames until the decoder has no more to give, so that it can accept the next
            // packet.
            while (!m_failed && avcodec_receive_frame(m_codec, m_frame) >= 0) {
                // This is an upper bound. `out` grows by that much, the conversion writes in
                // place, and the resize after it cuts off what was not filled.
                const int room = swr_get_out_samples(m_resampler, m_frame->nb_samples);
                const size_t old = out.size();
                out.resize(old + size_t(std::max(room, 0)) * kOutChannels);
                auto* data = reinterpret_cast<uint8_t*>(out.data() + old);
                const int got = swr_convert(m_resampler, &data, room,
                    const_cast<const uint8_t**>(m_frame->extended_data), m_frame->nb_samples);
                out.resize(old + size_t(std::max(got, 0)) * kOutChannels);
                m_failed = got < 0;
            }
            m_ended = m_ended || m_failed;
        }
        return !m_ended;
    }

private:
    AVFormatContext* m_format = nullptr;
    AVCodecContext* m_codec = nullptr;
    SwrContext* m_resampler = nullptr;
    AVPacket* m_packet = nullptr;
    AVFrame* m_frame = nullptr;
    int m_stream = -1;
    bool m_ended = false;
    bool m_failed = false;
};

QStringList EnumerateOutputDevices()
{
    Connection c;
    if (!ConnectToServer(c))
        return {};
    const QStringList names = SinkNames(c);
    Disconnect(c);
    return names;
}

CSoundPlayer::CSoundPlayer() = default;

CSoundPlayer::~CSoundPlayer()
{
    Stop();
}

// `device` is a position in the name list, not a PulseAudio index: sinks with indexes 0 and 5 are
// devices 0 and 1. The previous sound is stopped even when the number turns out to be invalid.
HRESULT CSoundPlayer::Play(int device, const QString& path)
{
    Stop();
    if (device < -1)
        return E_FAIL;
    if (device == -1)
        return Play(QString(), path);
    const QStringList sinks = EnumerateOutputDevices();
    if (device >= sinks.size())
        return E_FAIL;
    return Play(sinks[device], path);
}

HRESULT CSoundPlayer::Play(const QString& sinkName, const QString& path)
{
    Stop();
    m_path = path;
    m_running = 0;
    // Decoding comes before connecting, so a missing or undecodable file is reported without a
    // sound server being contacted.
    auto decoder = std::make_unique<SoundFileDecoder>();
    std::vector<int16_t> samples;
    HRESULT decoded = decoder->Open(path);
    bool more = false;
    if (decoded == S_OK) {
        // At 44100 Hz this asks for 44100 * 500 / 1000 = 22050 frames.
        more = decoder->Decode(samples, size_t(decoder->Rate()) * kFirstPartMs / 1000);
        if (samples.empty())
            decoded = kSoundUndecodable;
    }
    if (decoded != S_OK) {
        Stop();
        return decoded;
    }
    Connection c;
    if (!ConnectToServer(c)) {
        Stop();
        return E_FAIL;
    }
    m_loop = c.loop;
    m_context = c.context;
    const int rate = decoder->Rate();
    // The members are set without locks because neither the stream nor the decoding thread exists
    // yet.
    m_samples = std::move(samples);
    m_decoded = !more;
    m_rate = rate;
    m_channels = kOutChannels;
    m_position = 0;
    m_draining = false;
    m_ended = false;
    // The length the file declares, as the owners read it right after Play;
    // without one, what the first part held (or the whole file).
    m_duration100ns = decoder->Declared100ns();
    // 22050 frames at 44100 Hz give 5,000,000 units, or 500 ms.
    if (m_duration100ns < 0)
        m_duration100ns = int64_t(m_samples.size() / kOutChannels) * 10000000 / rate;
    // Adding half a millisecond rounds to the nearest: 12,345,678 units become 1235 ms.
    m_durationMs = int((m_duration100ns + 5000) / 10000);
    if (more)
        m_decoder = std::move(decoder);
    {
        std::lock_guard lock(m_eventMutex);
        // Drops a completion left over from the previous sound, which Stop does not clear.
        m_events.clear();
    }

    pa_threaded_mainloop_lock(m_loop);
    bool ok = true;
    const QByteArray sink = sinkName.toUtf8();
    if (!sinkName.isEmpty()) {
        // An unknown sink plays nothing, rather than the server's fallback.
        struct Found {
            pa_threaded_mainloop* loop;
            bool found = false;
        } found {m_loop};
        Finish(m_loop,
            pa_context_get_sink_info_by_name(m_context, sink.constData(),
                [](pa_context*, const pa_sink_info* info, int eol, void* data) {
                    auto* f = static_cast<Found*>(data);
                    if (eol == 0 && info)
                        f->found = true;
                    if (eol != 0)
                        pa_threaded_mainloop_signal(f->loop, 0);
                },
                &found));
        ok = found.found;
    }
    if (ok) {
        const pa_sample_spec spec {PA_SAMPLE_S16NE, uint32_t(rate), uint8_t(kOutChannels)};
        m_stream = pa_stream_new(m_context, "sound", &spec, nullptr);
        ok = m_stream != nullptr;
    }
    if (ok) {
        // The callbacks are installed before connecting, because the wait below is woken by the
        // state callback.
        pa_stream_set_state_callback(
            m_stream, [](pa_stream*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
            m_loop);
        pa_stream_set_write_callback(m_stream, OnWrite, this);
        // The buffer running dry after the last byte is the end of the sound;
        // a drain would also wait for the sink's own latency.
        pa_stream_set_underflow_callback(
            m_stream, [](pa_stream*, void* self) { static_cast<CSoundPlayer*>(self)->OnEnd(); }, this);
        pa_buffer_attr attr;
        // All bits set is the value -1 in every field, which lets the server choose. Only the
        // target length is given: 100 ms of 44100 Hz stereo is 4410 frames of 4 bytes, 17640
        // bytes.
        std::memset(&attr, 0xff, sizeof attr);
        const pa_sample_spec spec {PA_SAMPLE_S16NE, uint32_t(rate), uint8_t(kOutChannels)};
        attr.tlength = uint32_t(pa_usec_to_bytes(kTargetLatencyUs, &spec));
        // The stream starts corked and Feed writes nothing while this is set, so no sound comes
        // out before Run.
        m_corked = true;
        ok = pa_stream_connect_playback(m_stream, sinkName.isEmpty() ? nullptr : sink.constData(), &attr,
                 pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY), nullptr, nullptr)
            >= 0;
        pa_stream_state_t state = PA_STREAM_UNCONNECTED;
        // Waiting releases the main loop lock, which lets the PulseAudio thread move the state on.
        // The loop ends at READY, or when the stream has failed or terminated.
        while (ok && (state = pa_stream_get_state(m_stream)) != PA_STREAM_READY) {
            if (!PA_STREAM_IS_GOOD(state))
                ok = false;
            else
                pa_threaded_mainloop_wait(m_loop);
        }
    }
    pa_threaded_mainloop_unlock(m_loop);
    if (!ok) {
        Stop();
        return E_FAIL;
    }
    // Started only after the main loop lock is released and only if the first part did not reach
    // the end of the file.
    if (m_decoder) {
        m_stopDecoding = false;
        m_decodeThread = std::thread([this] { DecodeRest(); });
    }
    return Run();
}

void CSoundPlayer::DecodeRest()
{
    std::vector<int16_t> part;
    bool more = true;
    while (more && !m_stopDecoding.load()) {
        part.clear();
        // Decoding runs without a lock, so it does not hold up the write callback. At 44100 Hz a
        // part is 11025 frames, and Stop waits for at most the part in progress.
        more = m_decoder->Decode(part, size_t(m_rate) * kLaterPartMs / 1000);
        {
            // This lock must be gone before the main loop's is taken. Feed takes them in the
            // opposite order, and holding both here could deadlock with the write callback.
            std::lock_guard lock(m_samplesMutex);
            m_samples.insert(m_samples.end(), part.begin(), part.end());
            m_decoded = !more;
        }
        // The stream may have been waiting for these samples, or for the end.
        pa_threaded_mainloop_lock(m_loop);
        if (m_stream) {
            const size_t writable = pa_stream_writable_size(m_stream);
            // Feeding 0 bytes still matters: Feed can then notice that the last part has been
            // decoded and written, and ask for the drain.
            Feed(writable == size_t(-1) ? 0 : writable);
        }
        pa_threaded_mainloop_unlock(m_loop);
    }
}

// Also works on an empty player, where it only resets the fields. The duration and events already
// queued are kept.
HRESULT CSoundPlayer::Stop()
{
    // The join comes before the main loop lock is taken, since the decoding thread needs that lock
    // to finish its part. The decoder may be freed only after the join.
    if (m_decodeThread.joinable()) {
        m_stopDecoding = true;
        m_decodeThread.join();
    }
    m_decoder.reset();
    if (m_loop) {
        pa_threaded_mainloop_lock(m_loop);
        if (m_stream) {
            // Callbacks are removed under the lock, so none can reach this player through a stream
            // that is being torn down.
            pa_stream_set_write_callback(m_stream, nullptr, nullptr);
            pa_stream_set_underflow_callback(m_stream, nullptr, nullptr);
            pa_stream_set_state_callback(m_stream, nullptr, nullptr);
            pa_stream_disconnect(m_stream);
            pa_stream_unref(m_stream);
            m_stream = nullptr;
        }
        pa_threaded_mainloop_unlock(m_loop);
        Connection c {m_loop, m_context};
        Disconnect(c);
        m_loop = nullptr;
        m_context = nullptr;
    }
    m_samples.clear();
    m_samples.shrink_to_fit();
    m_decoded = true;
    m_path.clear();
    m_running = 0;
    return S_OK;
}

HRESULT CSoundPlayer::Rewind()
{
    if (!m_stream)
        return S_OK;
    m_running = 0;
    pa_threaded_mainloop_lock(m_loop);
    // With m_draining cleared, a drain or underflow from before the rewind has no effect until
    // Feed reaches the end again. The samples stay in memory, so nothing is decoded twice.
    ++m_generation;
    m_position = 0;
    m_draining = false;
    m_ended = false;
    // Discards what the server has buffered but not played. Dropping the reference does not cancel
    // the flush.
    pa_operation* flush = pa_stream_flush(m_stream, nullptr, nullptr);
    if (flush)
        pa_operation_unref(flush);
    pa_threaded_mainloop_unlock(m_loop);
    return S_OK;
}

HRESULT CSoundPlayer::Run()
{
    if (!m_stream)
        return S_OK;
    // Stays -1 until Rewind, Stop or another Play; reaching the end of the sound does not change
    // it.
    m_running = -1;
    pa_threaded_mainloop_lock(m_loop);
    bool ok = true;
    if (m_corked) {
        // Must be cleared before the Feed below, which returns at once while it is set.
        m_corked = false;
        Finish(m_loop,
            pa_stream_cork(m_stream, 0,
                [](pa_stream*, int, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
                m_loop));
    }
    // Write requests that came in while corked were ignored by Feed, so the space they offered is
    // filled here.
    const size_t writable = pa_stream_writable_size(m_stream);
    if (writable == size_t(-1))
        ok = false;
    else if (writable > 0)
        Feed(writable);
    pa_threaded_mainloop_unlock(m_loop);
    return ok ? S_OK : E_FAIL;
}

bool CSoundPlayer::WaitEvent(uint32_t timeoutMs, long* code)
{
    std::unique_lock lock(m_eventMutex);
    // The predicate covers both an event queued before the call and a wakeup without one. On a
    // timeout `code` is left as it was.
    if (!m_eventCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !m_events.empty(); }))
        return false;
    *code = m_events.front();
    m_events.pop_front();
    return true;
}

void CSoundPlayer::OnWrite(pa_stream*, size_t bytes, void* self)
{
    static_cast<CSoundPlayer*>(self)->Feed(bytes);
}

void CSoundPlayer::Feed(size_t bytes)
{
    if (!m_stream || m_corked)
        return;
    bool atEnd = false;
    {
        std::lock_guard lock(m_samplesMutex);
        const size_t total = m_samples.size() * sizeof(int16_t);
        // m_position never passes the end, so the subtraction cannot wrap. With 88200 bytes held,
        // 80000 written and 17640 asked for, 8200 are written. If decoding has fallen behind,
        // nothing is written and DecodeRest feeds the stream later.
        const size_t count = std::min(bytes, total - m_position);
        if (count > 0) {
            // Without a free callback PulseAudio copies the data, so m_samples may be reallocated
            // as soon as the mutex is released.
            pa_stream_write(m_stream, reinterpret_cast<const char*>(m_samples.data()) + m_position, count, nullptr,
                0, PA_SEEK_RELATIVE);
            m_position += count;
        }
        atEnd = m_decoded && m_position >= total;
    }
    // Asked for once per run through the file; further write requests at the end find m_draining
    // set.
    if (atEnd && !m_draining) {
        m_draining = true;
        m_drainGeneration = m_generation;
        if (pa_operation* drain = pa_stream_drain(m_stream, OnDrained, this))
            pa_operation_unref(drain);
    }
}

void CSoundPlayer::OnDrained(pa_stream*, int success, void* self)
{
    if (success)
        static_cast<CSoundPlayer*>(self)->OnEnd();
}

void CSoundPlayer::OnEnd()
{
    // Once per run through the file: a rewind starts a new generation.
    if (m_stream && m_draining && !m_ended && m_drainGeneration == m_generation) {
        m_ended = true;
        QueueEvent(kSoundComplete);
    }
}

void CSoundPlayer::QueueEvent(long code)
{
    {
        std::lock_guard lock(m_eventMutex);
        m_events.push_back(code);
    }
    // Notified after the mutex is released, so the woken thread can take it straight away.
    m_eventCv.notify_all();
}

} // namespace zk
