/*
 * Turns a sound file into G.711 mu-law bytes with FFmpeg and plays them into a telephone line's
 * call. DecodeToMulaw decodes and resamples the whole file into memory and then encodes it, so
 * nothing is streamed from disk during the call. Play puts the result into a CallAudio shared with
 * the Telephony line, which the call's RTP thread reads. SetLine comes before Play, since it fixes
 * the line that Play and Stop address.
 */
#include "platform/telephony/CallMessagePlayer.h"

#include "platform/media/SoundPlayer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <QFile>

#include <vector>

namespace zk {

namespace {

// Shared by the resampler's output and the encoder, which must agree. At one byte per mu-law
// sample, a second of message is 8000 bytes.
constexpr int kCallRate = 8000;

// Owns the FFmpeg objects shared by the decoding steps, so that an early return at any point frees
// them; the free calls accept members that are still null.
struct Decoding {
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    AVCodecContext* encoder = nullptr;
    SwrContext* resampler = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    ~Decoding()
    {
        av_frame_free(&frame);
        av_packet_free(&packet);
        swr_free(&resampler);
        avcodec_free_context(&encoder);
        avcodec_free_context(&decoder);
        avformat_close_input(&format);
    }
};

// Mu-law through FFmpeg's G.711 encoder.
bool EncodeMulaw(Decoding& d, const std::vector<int16_t>& pcm, QByteArray* out)
{
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PCM_MULAW);
    if (!codec || !(d.encoder = avcodec_alloc_context3(codec)))
        return false;
    d.encoder->sample_rate = kCallRate;
    d.encoder->sample_fmt = AV_SAMPLE_FMT_S16;
    d.encoder->ch_layout = AV_CHANNEL_LAYOUT_MONO;
    if (avcodec_open2(d.encoder, codec, nullptr) < 0)
        return false;
    constexpr int kChunk = 1600;
    AVFrame* frame = av_frame_alloc();
    bool ok = frame != nullptr;
    for (size_t at = 0; ok && at < pcm.size(); at += kChunk) {
        const int n = int(std::min<size_t>(kChunk, pcm.size() - at));
        // The unref clears the frame's fields along with its buffer, so size, format, rate and
        // layout are set anew for each chunk. A message of 4000 samples goes in as 1600, 1600 and
        // 800.
        av_frame_unref(frame);
        frame->nb_samples = n;
        frame->format = AV_SAMPLE_FMT_S16;
        frame->sample_rate = kCallRate;
        av_channel_layout_copy(&frame->ch_layout, &d.encoder->ch_layout);
        ok = av_frame_get_buffer(frame, 0) >= 0;
        if (!ok)
            break;
        std::memcpy(frame->data[0], pcm.data() + at, size_t(n) * 2);
        ok = avcodec_send_frame(d.encoder, frame) >= 0;
        while (ok && avcodec_receive_packet(d.encoder, d.packet) >= 0) {
            out->append(reinterpret_cast<const char*>(d.packet->data), d.packet->size);
            av_packet_unref(d.packet);
        }
    }
    av_frame_free(&frame);
    return ok;
}

} // namespace

HRESULT DecodeToMulaw(const QString& path, QByteArray* mulaw)
{
    mulaw->clear();
    if (!QFile::exists(path))
        return kSoundFileMissing;
    Decoding d;
    if (!d.packet || !d.frame
        || avformat_open_input(&d.format, QFile::encodeName(path).constData(), nullptr, nullptr) < 0
        || avformat_find_stream_info(d.format, nullptr) < 0)
        return kSoundUndecodable;
    const AVCodec* codec = nullptr;
    const int stream = av_find_best_stream(d.format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream < 0 || !codec || !(d.decoder = avcodec_alloc_context3(codec))
        || avcodec_parameters_to_context(d.decoder, d.format->streams[stream]->codecpar) < 0
        || avcodec_open2(d.decoder, codec, nullptr) < 0 || d.decoder->sample_rate <= 0)
        return kSoundUndecodable;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&d.resampler, &mono, AV_SAMPLE_FMT_S16, kCallRate, &d.decoder->ch_layout,
            d.decoder->sample_fmt, d.decoder->sample_rate, 0, nullptr)
            < 0
        || swr_init(d.resampler) < 0)
        return kSoundUndecodable;

    std::vector<int16_t> pcm;
    auto convert = [&](const uint8_t** in, int count) {
        // This is an upper bound, so the vector grows by it and is then cut back to what
        // swr_convert wrote: 1000 samples with room for 500 and 480 written end as 1480. A
        // conversion error counts as 0 and keeps the earlier samples.
        const int room = swr_get_out_samples(d.resampler, count);
        if (room <= 0)
            return;
        const size_t old = pcm.size();
        pcm.resize(old + size_t(room));
        auto* data = reinterpret_cast<uint8_t*>(pcm.data() + old);
        const int got = swr_convert(d.resampler, &data, room, in, count);
        pcm.resize(old + size_t(std::max(got, 0)));
    };
    bool ended = false;
    while (!ended) {
        if (av_read_frame(d.format, d.packet) < 0) {
            // A null packet makes the decoder give out the frames it still holds, which the loop
            // below collects before the outer loop ends. A read error is taken as the end as well.
            avcodec_send_packet(d.decoder, nullptr);
            ended = true;
        } else {
            const bool ours = d.packet->stream_index == stream;
            const bool sent = !ours || avcodec_send_packet(d.decoder, d.packet) >= 0;
            av_packet_unref(d.packet);
            if (!sent)
                return kSoundUndecodable;
            if (!ours)
                continue;
        }
        while (avcodec_receive_frame(d.decoder, d.frame) >= 0)
            convert(const_cast<const uint8_t**>(d.frame->extended_data), d.frame->nb_samples);
    }
    convert(nullptr, 0); // what the resampler still holds
    if (pcm.empty() || !EncodeMulaw(d, pcm, mulaw))
        return kSoundUndecodable;
    return S_OK;
}

CallMessagePlayer::~CallMessagePlayer()
{
    Stop();
}

void CallMessagePlayer::SetLine(Telephony* telephony, uint32_t line)
{
    // Runs before the members change, because Stop clears the audio of the line stored in them.
    Stop();
    m_telephony = telephony;
    m_line = line;
}

HRESULT CallMessagePlayer::Play(int, const QString& path)
{
    Stop();
    QByteArray mulaw;
    const HRESULT result = DecodeToMulaw(path, &mulaw);
    if (result != S_OK)
        return result;
    // Loaded before the line gets it, and silent until Run. If decoding failed, the player stays
    // empty, as Stop has already run.
    m_audio = std::make_shared<CallAudio>();
    m_audio->Load(std::move(mulaw));
    if (m_telephony)
        m_telephony->SetLineAudio(m_line, m_audio);
    return Run();
}

HRESULT CallMessagePlayer::Stop()
{
    if (m_audio) {
        // Halted before it is detached, since the RTP thread may hold its own reference for a
        // packet under way.
        m_audio->Halt();
        if (m_telephony)
            m_telephony->SetLineAudio(m_line, nullptr);
        m_audio.reset();
    }
    return S_OK;
}

// Moves the position only. A message that reached its end has also stopped, so hearing it again
// takes Rewind and then Run.
HRESULT CallMessagePlayer::Rewind()
{
    if (m_audio)
        m_audio->Rewind();
    return S_OK;
}

HRESULT CallMessagePlayer::Run()
{
    if (m_audio)
        m_audio->Run();
    return S_OK;
}

bool CallMessagePlayer::WaitEvent(uint32_t timeoutMs, long* code)
{
    return m_audio && m_audio->WaitEvent(timeoutMs, code);
}

} // namespace zk
