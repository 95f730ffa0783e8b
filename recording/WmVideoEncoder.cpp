// The Windows Media video encoders (libavcodec's wmv1 and wmv2): 32-bit
// bottom-up frames, converted and scaled to YUV 4:2:0 by libswscale, time
// stamps given in milliseconds (the packets' in the codec's time base, one
// tick a frame). The request's gop counts ticks: key frames come that far
// apart in time, however many pictures the camera sends. The rate control
// steers by the mean bit rate (the profile's buffer window does not bound
// it).

#include "recording/CodecLayerInternal.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>

namespace zk::codec {

namespace {

bool ValidSize(int width, int height)
{
    return width >= 2 && height >= 2 && width <= 8192 && height <= 8192;
}

// Quality 100 lets the quantiser reach its finest step, lower qualities stop
// it earlier (quality 1 at the coarsest); the bit rate steers above that.
int FinestQuantiser(int quality)
{
    return std::clamp(2 + (100 - std::clamp(quality, 1, 100)) * 29 / 99, 2, 31);
}

} // namespace

EncoderInstance* OpenWmVideoEncoder(
    AVFormatContext* muxer, RecursiveMutex& codecLock, const WmVideoRequest& r)
{
    if (!ValidSize(r.sourceWidth, r.sourceHeight) || !ValidSize(r.width, r.height)
        || !(r.framesPerSecond > 0) || (r.id != CodecId::Wmv1 && r.id != CodecId::Wmv2))
        return nullptr;
    // The encoder works on whole macroblock pairs of chroma: even sizes.
    const int width = r.width & ~1;
    const int height = r.height & ~1;

    RecursiveMutexGuard lock(codecLock);
    std::unique_ptr<EncoderInstance> instance
        = detail::NewEncoderInstance(CodecNameForId(r.id, CodecRole::Encoder), muxer, 0);
    if (!instance)
        return nullptr;
    AVCodecContext* c = instance->context;
    c->codec_type = AVMEDIA_TYPE_VIDEO;
    c->width = width;
    c->height = height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick a frame: the rate control shares the bit rate out per tick.
    c->framerate = av_d2q(r.framesPerSecond, 1000000);
    c->time_base = av_inv_q(c->framerate);
    c->gop_size = std::max(1, r.gop);
    c->max_b_frames = 0;
    c->thread_count = 1;
    c->bit_rate = std::max(r.bitRate, 8000);
    // The rate control steers by the mean bit rate and the quantiser bounds
    // alone. A rate-limited buffer reckons with a picture every tick: a
    // camera sending fewer (a 10 fps camera on a 30 fps clip) or a large
    // picture at a low rate underflows it at nearly every picture even at
    // the coarsest quantiser, which libavcodec logs each time.
    c->rc_buffer_size = 0;
    c->rc_max_rate = 0;
    c->qmin = FinestQuantiser(r.quality);
    c->qmax = 31;
    if (avcodec_open2(c, instance->codec, nullptr) < 0)
        return nullptr;
    if (instance->stream) {
        instance->stream->time_base = c->time_base;
        instance->stream->avg_frame_rate = c->framerate;
        instance->stream->r_frame_rate = c->framerate;
        if (avcodec_parameters_from_context(instance->stream->codecpar, c) < 0)
            return nullptr;
    }
    instance->outputBuffer = static_cast<uint8_t*>(av_malloc(kVideoOutputBytes));
    instance->outputBufferBytes = kVideoOutputBytes;
    instance->outputCapBytes = size_t(width) * size_t(height) * 4 + 65536;
    instance->colourConverter = sws_getContext(r.sourceWidth, r.sourceHeight, AV_PIX_FMT_BGRA,
        width, height, c->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
    instance->packet = av_packet_alloc();
    instance->picturePool = PictureBlockPool::Create(
        size_t(std::max(0, av_image_get_buffer_size(c->pix_fmt, width, height, 1))));
    instance->frameCounter = -1; // no key frame yet
    instance->sourceWidth = r.sourceWidth;
    instance->sourceHeight = r.sourceHeight;
    if (!instance->outputBuffer || !instance->colourConverter || !instance->packet
        || !instance->picturePool)
        return nullptr;
    instance->picture = AllocEncoderPicture(instance.get());
    if (!instance->picture)
        return nullptr;
    return instance.release();
}

int EncodeWmVideoFrame(EncoderInstance* instance, const uint8_t* frameBits, int64_t timeMs)
{
    if (!instance || !instance->context || !instance->picture || !frameBits || instance->flushing)
        return -1;
    // Start at the last row and step upwards: the bottom-up bitmap becomes a
    // top-down picture.
    const int stride = instance->sourceWidth * 4;
    const uint8_t* source[4] = {
        frameBits + size_t(instance->sourceHeight - 1) * size_t(stride), nullptr, nullptr, nullptr};
    const int sourceStride[4] = {-stride, 0, 0, 0};
    AVFrame* frame = instance->picture->frame;
    sws_scale(instance->colourConverter, source, sourceStride, 0, instance->sourceHeight,
        frame->data, frame->linesize);
    // Milliseconds to ticks, each picture at least a tick after the last.
    const int64_t ticks = av_rescale_q(timeMs, AVRational {1, 1000}, instance->context->time_base);
    frame->pts = std::max(ticks, instance->lastPictureTicks + 1);
    instance->lastPictureTicks = frame->pts;
    // The group's length counts pictures, which a camera may send fewer of
    // than the clip's rate: the key frames follow the time, gop_size ticks
    // apart. frameCounter keeps the last one's tick.
    const int64_t lastKey = instance->frameCounter;
    const bool keyDue = lastKey < 0 || frame->pts - lastKey >= instance->context->gop_size;
    frame->pict_type = keyDue ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (!detail::SendToEncoder(instance, frame))
        return -1;
    const int bytes = detail::TakeEncodedPacket(instance);
    // No picture is held back: the packet is this picture's.
    if (bytes > 0 && instance->keyFrame)
        instance->frameCounter = int32_t(std::min<int64_t>(frame->pts, INT32_MAX));
    return bytes;
}

} // namespace zk::codec
