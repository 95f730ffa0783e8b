// The H.264 encoder (libx264 through libavcodec): settings, colour conversion,
// real-time pacing.

#include "app/RegistryHelpers.h"
#include "recording/CodecLayerInternal.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace zk::codec {

namespace {

// Sets a private libx264 option; these replaced the context fields the
// settings were once written to.
bool SetX264Option(AVCodecContext* context, const char* name, const char* value)
{
    return av_opt_set(context->priv_data, name, value, 0) >= 0;
}

} // namespace

VideoEncoderSettings ReadVideoEncoderSettings(const QString& settingsName, int keyRate, int quality)
{
    const QString key = QStringLiteral("encoders\\") + settingsName;
    const bool recording = settingsName.contains(QStringLiteral("recording"));
    VideoEncoderSettings s;
    s.objective = GetRegDword(kRegistryRoot, key, QStringLiteral("objective"), recording ? 0 : 1);
    s.quality = GetRegDword(kRegistryRoot, key, QStringLiteral("quality"), recording ? 70 : 50);
    s.bitrateKbps = GetRegDword(kRegistryRoot, key, QStringLiteral("bitrate"), 512);
    s.gop = GetRegDword(kRegistryRoot, key, QStringLiteral("gop"), recording ? 30 : 300);
    s.bframes = GetRegDword(kRegistryRoot, key, QStringLiteral("bframes"), 0);
    if (keyRate != 0)
        s.gop = uint32_t(keyRate);
    if (quality != 0)
        s.quality = uint32_t(quality);
    // Registry values are outside input too: keep them inside what x264 takes.
    s.quality = std::min<uint32_t>(s.quality, 100);
    s.gop = std::clamp<uint32_t>(s.gop, 1, 100000);
    s.bframes = std::min<uint32_t>(s.bframes, 16);
    s.bitrateKbps = std::clamp<uint32_t>(s.bitrateKbps, 1, 1000000);
    return s;
}

EncoderInstance* OpenVideoEncoder(AVFormatContext* muxer, RecursiveMutex& codecLock, int width,
    int height, const QString& settingsName, int keyRate, int quality, double framesPerSecond)
{
    if (width < 2 || height < 2 || width > 8192 || height > 8192 || !(framesPerSecond > 0))
        return nullptr;
    const VideoEncoderSettings s = ReadVideoEncoderSettings(settingsName, keyRate, quality);

    RecursiveMutexGuard lock(codecLock);
    std::unique_ptr<EncoderInstance> instance
        = detail::NewEncoderInstance(CodecNameForId(CodecId::H264, CodecRole::Encoder), muxer, 0);
    if (!instance)
        return nullptr;
    AVCodecContext* c = instance->context;

    c->gop_size = int(s.gop);
    c->keyint_min = std::max(1, int(s.gop) / 10);
    c->qmin = 10;
    c->qmax = 51;
    c->max_qdiff = 4;
    c->max_b_frames = int(s.bframes);
    c->me_subpel_quality = 1;
    c->me_range = 16;
    c->i_quant_factor = 0.8f;
    c->intra_dc_precision = 0;
    c->refs = 1;
    c->trellis = 0;
    c->thread_count = 1;
    c->codec_type = AVMEDIA_TYPE_VIDEO;
    c->width = c->coded_width = width;
    c->height = c->coded_height = height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational {4, std::max(120, int(std::floor(framesPerSecond * 4 + 0.5)))};
    // A stream without a container (zkd and AVI clips, the raw live streams)
    // has no timing but its sequence header's: players take the frame rate
    // from there. x264 writes the frame rate it is given only for
    // constant-rate input; otherwise it writes the time base (1/30 s at
    // most), and a 10 fps stream plays three times too fast. In a container
    // the packets' time stamps time the frames.
    const bool constantRate = s.objective == 0 || !muxer;
    if (!muxer)
        c->framerate = av_d2q(framesPerSecond, 1001000);
    c->bit_rate = c->bit_rate_tolerance = int64_t(s.bitrateKbps) * 1000;

    // The fields FFmpeg moved into libx264's own options.
    bool options = SetX264Option(c, "motion-est", "dia") && SetX264Option(c, "b_strategy", "0")
        && SetX264Option(c, "sc_threshold", "0") && SetX264Option(c, "coder", "cavlc")
        && SetX264Option(c, "partitions", "p4x4") && SetX264Option(c, "direct-pred", "spatial")
        && SetX264Option(c, "weightp", "none") && SetX264Option(c, "aq-mode", "none")
        && SetX264Option(c, "rc-lookahead", "0") && SetX264Option(c, "qp", "-1")
        && SetX264Option(c, "fast-pskip", "1") && SetX264Option(c, "b-pyramid", "none")
        && SetX264Option(c, "weightb", "0") && SetX264Option(c, "mixed-refs", "0")
        && SetX264Option(c, "8x8dct", "0")
        && SetX264Option(c, "mbtree", "0")
        // "deblock=0" would keep the filter on at strength 0:0.
        && SetX264Option(
            c, "x264-params", constantRate ? "no-deblock=1:force-cfr=1" : "no-deblock=1");

    // In quality mode x264 takes the input as constant-rate: with variable-rate
    // input it holds every picture back by one to learn its duration, and the
    // clip writer needs each picture's packet (and key-frame mark) at once. In
    // bit-rate mode into a container the time stamps steer the rate control,
    // so paced pictures (gaps in the time stamps) still get their share of the
    // bit rate, at one picture of delay.
    if (s.objective == 0) {
        c->qcompress = 0.8f;
        const double crf = (100.0 - s.quality) * 0.43 + 8;
        c->qmin = std::min(10, int(std::floor(crf + 0.5)));
        c->rc_min_rate = c->rc_max_rate = 0;
        options = options && av_opt_set_double(c->priv_data, "crf", crf, 0) >= 0;
    } else {
        c->qcompress = 0.3f;
        c->rc_min_rate = 0;
        c->rc_max_rate = c->bit_rate * 11 / 10;
    }
    c->rc_buffer_size = int(s.bitrateKbps * 1000);
    c->rc_initial_buffer_occupancy = c->rc_buffer_size * 7 / 10;

    if (!options || avcodec_open2(c, instance->codec, nullptr) < 0)
        return nullptr;
    if (instance->stream) {
        instance->stream->sample_aspect_ratio = c->sample_aspect_ratio;
        instance->stream->time_base = c->time_base;
        if (avcodec_parameters_from_context(instance->stream->codecpar, c) < 0)
            return nullptr;
    }
    instance->outputBuffer = static_cast<uint8_t*>(av_malloc(kVideoOutputBytes));
    instance->outputBufferBytes = kVideoOutputBytes;
    instance->outputCapBytes = size_t(width) * size_t(height) * 4 + 65536;
    instance->picturePool = PictureBlockPool::Create(
        size_t(std::max(0, av_image_get_buffer_size(c->pix_fmt, width, height, 1))));
    instance->packet = av_packet_alloc();
    if (!instance->outputBuffer || !instance->picturePool || !instance->packet)
        return nullptr;
    instance->picture = AllocEncoderPicture(instance.get());
    if (!instance->picture)
        return nullptr;
    return instance.release();
}

EncoderPicture* AllocEncoderPicture(EncoderInstance* instance)
{
    if (!instance || !instance->context || !instance->picturePool)
        return nullptr;
    const AVCodecContext* c = instance->context;
    const int size = av_image_get_buffer_size(c->pix_fmt, c->width, c->height, 1);
    if (size <= 0 || size_t(size) != instance->picturePool->BlockBytes())
        return nullptr;
    auto picture = std::make_unique<EncoderPicture>();
    picture->frame = av_frame_alloc();
    if (!picture->frame)
        return nullptr;
    AVFrame* f = picture->frame;
    f->buf[0] = instance->picturePool->Get();
    if (!f->buf[0])
        return nullptr;
    f->format = c->pix_fmt;
    f->width = c->width;
    f->height = c->height;
    if (av_image_fill_arrays(
            f->data, f->linesize, f->buf[0]->data, c->pix_fmt, c->width, c->height, 1)
        < 0)
        return nullptr;
    return picture.release();
}

void ConvertToEncoderPicture(
    EncoderPicture* picture, EncoderInstance* instance, const uint8_t* frameBits)
{
    if (!instance || !instance->context || !frameBits)
        return;
    if (!picture)
        picture = instance->picture;
    const AVCodecContext* c = instance->context;
    AVFrame* f = picture ? picture->frame : nullptr;
    if (f && f->width == c->width && f->height == c->height)
        ConvertBgraToYuv420(frameBits, f);
}

void ConvertBgraToYuv420(const uint8_t* frameBits, AVFrame* picture)
{
    if (!frameBits || !picture || picture->format != AV_PIX_FMT_YUV420P || picture->width < 1
        || picture->height < 1)
        return;
    // libyuv's ARGB is BGRA in memory. A negative height reads the rows from
    // the last up: the bottom-up bitmap becomes a top-down picture.
    uint8_t* const* planes = picture->data;
    const int* pitches = picture->linesize;
    libyuv::ARGBToI420(frameBits, picture->width * 4, planes[0], pitches[0], planes[1], pitches[1],
        planes[2], pitches[2], picture->width, -picture->height);
}

int EncodeVideoFrame(EncoderPicture* picture, EncoderInstance* instance, uint32_t timeMs)
{
    if (!instance || !instance->context || instance->flushing)
        return 0;
    if (!picture)
        picture = instance->picture;
    const AVRational tb = instance->context->time_base;
    const double lag = timeMs * 0.001 / (double(tb.num) / tb.den) - instance->frameCounter;
    if (lag < -1.1)
        return 0; // faster than the time base: dropped
    const int step = lag > 1.1 ? int(std::floor(lag)) : 1;
    instance->frameCounter += step;
    picture->frame->pict_type = instance->forceKeyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    picture->frame->pts = instance->frameCounter - 1;
    if (!detail::SendToEncoder(instance, picture->frame))
        return 0;
    instance->forceKeyFrame = false;
    return detail::TakeEncodedPacket(instance);
}

} // namespace zk::codec
