// Audio encoders (AAC, G.711 mu-law) over the caller's packed PCM.

#include "recording/CodecLayerInternal.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <memory>

namespace zk::codec {

namespace {

// The encoder's own sample format: AAC takes only planar float, G.711 only
// signed 16-bit; the first format the encoder lists is its own.
AVSampleFormat EncoderSampleFormat(const AVCodec* codec)
{
    // An encoder that lists no formats gets signed 16-bit input.
    return codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
}

} // namespace

// Opens the encoder and builds everything EncodeAudio reuses on later calls: the packet, the
// frame, the output buffer and a sample-format converter. The instance stays in a unique_ptr until
// the end, so an early return releases it; on success the caller owns the returned pointer.
EncoderInstance* OpenAudioEncoder(AVFormatContext* muxer, RecursiveMutex& codecLock, CodecId id,
    int sampleRate, int bitsPerSample, int channels, int bitrateValue)
{
    const char* name = CodecNameForId(id, CodecRole::Encoder);
    if (!name
        || (id != CodecId::Aac && id != CodecId::PcmMulaw && id != CodecId::Wmav1
            && id != CodecId::Wmav2))
        return nullptr;
    if (sampleRate < 1000 || sampleRate > 192000 || (channels != 1 && channels != 2)
        || (bitsPerSample != 8 && bitsPerSample != 16))
        return nullptr;

    RecursiveMutexGuard lock(codecLock);
    std::unique_ptr<EncoderInstance> instance = detail::NewEncoderInstance(name, muxer, 1);
    if (!instance)
        return nullptr;
    AVCodecContext* c = instance->context;
    c->codec_type = AVMEDIA_TYPE_AUDIO;
    c->sample_rate = sampleRate;
    c->sample_fmt = EncoderSampleFormat(instance->codec);
    // Stereo for two channels, front centre for one.
    av_channel_layout_uninit(&c->ch_layout);
    av_channel_layout_default(&c->ch_layout, channels);
    // The value counts units of 1024 bits per second: 128 gives 131072, and 0 falls back to 64,
    // which is 65536.
    c->bit_rate = int64_t(bitrateValue ? bitrateValue : 64) * 1024;
    // One tick is one sample, which lets EncodeAudio use its running sample count as the time
    // stamp.
    c->time_base = AVRational {1, sampleRate};
    if (avcodec_open2(c, instance->codec, nullptr) < 0)
        return nullptr;
    if (instance->stream) {
        // This has to follow avcodec_open2, because opening fills in the frame size and any codec
        // header data that the stream parameters carry.
        instance->stream->time_base = c->time_base;
        if (avcodec_parameters_from_context(instance->stream->codecpar, c) < 0)
            return nullptr;
    }

    instance->inputBits = bitsPerSample;
    instance->channels = channels;
    // Input bytes for one encoder frame: an AAC frame of 1024 samples in 16-bit stereo takes 2 *
    // 1024 * 2 = 4096. It is 0 for codecs without a frame size, and EncodeAudio then doesn't use
    // it.
    instance->frameBytes = bitsPerSample / 8 * c->frame_size * channels;
    instance->outputBuffer = static_cast<uint8_t*>(av_malloc(kAudioOutputBytes));
    instance->outputBufferBytes = instance->outputCapBytes = kAudioOutputBytes;
    instance->packet = av_packet_alloc();
    instance->audioFrame = av_frame_alloc();
    const AVSampleFormat input = bitsPerSample == 8 ? AV_SAMPLE_FMT_U8 : AV_SAMPLE_FMT_S16;
    // Rate and layout are the same on both sides, so only the sample format changes and each input
    // sample yields one output sample. EncodeAudio relies on that count.
    if (swr_alloc_set_opts2(&instance->resampler, &c->ch_layout, c->sample_fmt, sampleRate,
            &c->ch_layout, input, sampleRate, 0, nullptr)
            < 0
        || swr_init(instance->resampler) < 0)
        return nullptr;
    if (!instance->outputBuffer || !instance->packet || !instance->audioFrame)
        return nullptr;
    return instance.release();
}

// On entry *bytes is the PCM available, on return the part consumed, so the caller can advance by
// it. It is 0 when the input is refused, too short or fails to convert.
int EncodeAudio(EncoderInstance* instance, int frameCountToAdd, int* bytes, const uint8_t* pcm)
{
    if (!instance || !instance->context || !bytes || !pcm || *bytes <= 0 || instance->flushing) {
        if (bytes)
            *bytes = 0;
        return 0;
    }
    AVCodecContext* c = instance->context;
    // Bytes of one sample across all channels, 4 for 16-bit stereo.
    const int sampleBytes = instance->inputBits / 8 * instance->channels;
    int samples;
    if (c->frame_size > 1) {
        // Frame codecs take exactly one frame per call.
        if (*bytes < instance->frameBytes) {
            *bytes = 0;
            return 0;
        }
        samples = c->frame_size;
    } else {
        // Codecs without a frame size take every whole sample, as many as the
        // output buffer holds at one byte per sample and channel.
        samples = std::min(*bytes / sampleBytes, int(kAudioOutputBytes) / instance->channels);
        if (samples <= 0) {
            *bytes = 0;
            return 0;
        }
    }
    AVFrame* f = instance->audioFrame;
    // The frame must hold no buffer before av_frame_get_buffer gives it a new one; the encoder may
    // still keep a reference to the previous one.
    av_frame_unref(f);
    f->nb_samples = samples;
    f->format = c->sample_fmt;
    f->sample_rate = c->sample_rate;
    if (av_channel_layout_copy(&f->ch_layout, &c->ch_layout) < 0 || av_frame_get_buffer(f, 0) < 0) {
        *bytes = 0;
        return 0;
    }
    const uint8_t* in[1] = {pcm};
    if (swr_convert(instance->resampler, f->data, samples, in, samples) != samples) {
        *bytes = 0;
        return 0;
    }
    // The stamp is the number of samples sent before this frame: 0, 1024, 2048 for AAC.
    f->pts = instance->samplesSent;
    instance->samplesSent += samples;
    instance->frameCounter += frameCountToAdd;
    *bytes = samples * sampleBytes;
    // The input already counts as consumed here, so a failed send returns 0 with *bytes still set.
    if (!detail::SendToEncoder(instance, f))
        return 0;
    return detail::TakeEncodedPacket(instance);
}

} // namespace zk::codec
