// Audio decoders (camera audio: mp2, ADPCM kinds, G.711, AAC) to packed
// 16-bit PCM.

#include "recording/CodecLayerInternal.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <cstring>
#include <memory>

namespace zk::codec {

namespace {

// Converts the decoder's frame (any sample format, planar or packed) to packed
// S16 with the opened channel count, at the frame's own rate.
bool ConvertFrame(DecoderInstance* d, std::vector<uint8_t>& out)
{
    const AVFrame* f = d->frame;
    if (f->nb_samples <= 0 || f->ch_layout.nb_channels <= 0)
        return false;
    if (!d->resampler || d->resamplerFormat != f->format || d->resamplerRate != f->sample_rate
        || d->resamplerChannels != f->ch_layout.nb_channels) {
        swr_free(&d->resampler);
        AVChannelLayout outLayout {};
        av_channel_layout_default(&outLayout, d->outputChannels);
        const int ret = swr_alloc_set_opts2(&d->resampler, &outLayout, AV_SAMPLE_FMT_S16,
            f->sample_rate, const_cast<AVChannelLayout*>(&f->ch_layout), AVSampleFormat(f->format),
            f->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&outLayout);
        if (ret < 0 || swr_init(d->resampler) < 0) {
            swr_free(&d->resampler);
            return false;
        }
        d->resamplerFormat = f->format;
        d->resamplerRate = f->sample_rate;
        d->resamplerChannels = f->ch_layout.nb_channels;
    }
    out.resize(size_t(f->nb_samples) * size_t(d->outputChannels) * 2);
    uint8_t* dst[1] = {out.data()};
    const int n = swr_convert(d->resampler, dst, f->nb_samples,
        const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    if (n < 0)
        return false;
    out.resize(size_t(n) * size_t(d->outputChannels) * 2);
    return true;
}

// Writes held PCM while it fits. True when nothing is held any more.
bool WriteHeld(DecoderInstance* d, uint8_t* pcm, int roomBytes, int& produced)
{
    if (d->held.empty())
        return true;
    if (int64_t(d->held.size()) > int64_t(roomBytes) - produced)
        return false;
    std::memcpy(pcm + produced, d->held.data(), d->held.size());
    produced += int(d->held.size());
    d->held.clear();
    return true;
}

// Takes every frame the decoder has ready while the room lasts. Returns false
// when a frame had to be held.
bool DrainFrames(DecoderInstance* d, uint8_t* pcm, int roomBytes, int& produced)
{
    for (;;) {
        const int ret = avcodec_receive_frame(d->context, d->frame);
        if (ret < 0)
            return true; // EAGAIN, EOF or a damaged frame: nothing more now
        if (!ConvertFrame(d, d->held))
            d->held.clear();
        if (!WriteHeld(d, pcm, roomBytes, produced))
            return false;
    }
}

} // namespace

DecoderInstance* OpenAudioDecoder(RecursiveMutex& codecLock, CodecId id, const uint8_t* extradata,
    int extradataBytes, int sampleRate, int channels, int blockAlign)
{
    if (blockAlign < 0 || blockAlign > 65536)
        return nullptr;
    const char* name = CodecNameForId(id, CodecRole::Decoder);
    if (!name || id == CodecId::Mjpeg || id == CodecId::Mpeg4 || id == CodecId::H264)
        return nullptr;
    if (channels < 1 || channels > 8 || sampleRate < 1 || sampleRate > 384000)
        return nullptr;
    RecursiveMutexGuard lock(codecLock);
    std::unique_ptr<DecoderInstance> instance = NewDecoderInstance(name);
    if (!instance)
        return nullptr;
    AVCodecContext* c = instance->context;
    av_channel_layout_uninit(&c->ch_layout);
    av_channel_layout_default(&c->ch_layout, channels);
    c->sample_rate = sampleRate;
    c->bits_per_coded_sample = 4;
    c->block_align = blockAlign;
    c->thread_count = 1;
    instance->outputChannels = channels;
    if (!OpenDecoderContext(instance.get(), extradata, extradataBytes))
        return nullptr;
    return instance.release();
}

int DecodeAudioPacket(
    int length, const uint8_t* bytes, int* room, DecoderInstance* instance, uint8_t* pcm)
{
    if (!room)
        return AVERROR(EINVAL);
    const int roomBytes = *room;
    *room = 0;
    if (!instance || !instance->context || roomBytes < 0 || (roomBytes > 0 && !pcm))
        return AVERROR(EINVAL);
    int produced = 0;
    // First what an earlier call could not hand out, then what the decoder
    // still holds from the previous packet; only then the new packet.
    if (!WriteHeld(instance, pcm, roomBytes, produced)
        || !DrainFrames(instance, pcm, roomBytes, produced)) {
        *room = produced;
        return 0;
    }
    const int sent = SendDecoderPacket(instance, length, bytes);
    if (sent < 0) {
        *room = produced;
        return sent == AVERROR(EAGAIN) ? 0 : sent;
    }
    DrainFrames(instance, pcm, roomBytes, produced);
    *room = produced;
    return length;
}

} // namespace zk::codec
