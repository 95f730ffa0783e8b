// Video decoders (Motion JPEG, MPEG-4, H.264) for camera and clip packets.

#include "recording/CodecLayerInternal.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <cstring>
#include <memory>

namespace zk::codec {

namespace {

// Copies a packet into a reference-counted buffer with the zero padding the
// decoders read past the end; the caller's bytes may end at a page boundary.
int FillPacket(AVPacket* packet, int length, const uint8_t* bytes)
{
    // av_new_packet overwrites the packet's fields without freeing what they pointed to, so a
    // buffer still held here would leak.
    av_packet_unref(packet);
    const int ret = av_new_packet(packet, length);
    if (ret < 0)
        return ret;
    if (length > 0)
        std::memcpy(packet->data, bytes, size_t(length));
    return 0;
}

} // namespace

// Must run before avcodec_open2, which reads the extradata. Having none is a success; 1048576
// bytes are still accepted, 1048577 give EINVAL.
int CopyExtradata(AVCodecContext* context, const uint8_t* extradata, int extradataBytes)
{
    if (!extradata || extradataBytes <= 0)
        return 0;
    if (extradataBytes > (1 << 20))
        return AVERROR(EINVAL);
    // The context owns this padded copy and frees it with itself.
    context->extradata
        = static_cast<uint8_t*>(av_mallocz(size_t(extradataBytes) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context->extradata)
        return AVERROR(ENOMEM);
    std::memcpy(context->extradata, extradata, size_t(extradataBytes));
    // The size leaves out the zeroed padding behind the data.
    context->extradata_size = extradataBytes;
    return 0;
}

// Returns the context still unopened, so that the caller can set its fields before
// OpenDecoderContext.
std::unique_ptr<DecoderInstance> NewDecoderInstance(const char* codecName)
{
    auto instance = std::make_unique<DecoderInstance>();
    instance->codec = avcodec_find_decoder_by_name(codecName);
    if (!instance->codec)
        return nullptr;
    instance->context = avcodec_alloc_context3(instance->codec);
    if (!instance->context)
        return nullptr;
    return instance;
}

bool OpenDecoderContext(DecoderInstance* instance, const uint8_t* extradata, int extradataBytes)
{
    AVCodecContext* c = instance->context;
    if (CopyExtradata(c, extradata, extradataBytes) < 0)
        return false;
    if (avcodec_open2(c, instance->codec, nullptr) < 0)
        return false;
    // Set as soon as the codec is open, so it stays true even when an allocation below fails and
    // the function returns false.
    instance->opened = true;
    instance->frame = av_frame_alloc();
    instance->packet = av_packet_alloc();
    return instance->frame && instance->packet;
}

int SendDecoderPacket(DecoderInstance* instance, int length, const uint8_t* bytes)
{
    if (length < 0 || (length > 0 && !bytes))
        return AVERROR(EINVAL);
    const int ret = FillPacket(instance->packet, length, bytes);
    if (ret < 0)
        return ret;
    const int sent = avcodec_send_packet(instance->context, instance->packet);
    // The decoder holds its own reference to what it accepted. After EAGAIN nothing was taken, and
    // the caller has to send the same bytes again, which copies them anew.
    av_packet_unref(instance->packet);
    return sent;
}

// Returns an instance the caller owns, or null on any failure. The lock is held from the codec
// lookup until the decoder is open.
DecoderInstance* OpenVideoDecoder(int width, RecursiveMutex& codecLock, CodecId id,
    const uint8_t* extradata, int extradataBytes, int height)
{
    const char* name = CodecNameForId(id, CodecRole::Decoder);
    if (!name || (id != CodecId::Mjpeg && id != CodecId::Mpeg4 && id != CodecId::H264))
        return nullptr;
    RecursiveMutexGuard lock(codecLock);
    std::unique_ptr<DecoderInstance> instance = NewDecoderInstance(name);
    if (!instance)
        return nullptr;
    AVCodecContext* c = instance->context;
    // A size outside 1 to 8192 is not an error: the fields keep their defaults.
    if (width > 0 && height > 0 && width <= 8192 && height <= 8192) {
        c->width = c->coded_width = width;
        c->height = c->coded_height = height;
    }
    // Only a hint: every decoded frame carries its own format and size.
    c->pix_fmt = id == CodecId::Mjpeg ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    // Lets a packet end in the middle of a picture instead of at a frame boundary.
    c->flags2 |= AV_CODEC_FLAG2_CHUNKS;
    // Frame threading would hold pictures back by several packets.
    c->thread_count = 1;
    if (!OpenDecoderContext(instance.get(), extradata, extradataBytes))
        return nullptr;
    return instance.release();
}

// Returns the packet's length on success, with or without a picture, and a negative AVERROR on
// failure; only gotPicture tells whether instance->frame holds a new picture.
int DecodeVideoPacket(int length, const uint8_t* bytes, DecoderInstance* instance, int* gotPicture)
{
    if (gotPicture)
        *gotPicture = 0;
    if (!instance || !instance->context)
        return AVERROR(EINVAL);
    int sent = SendDecoderPacket(instance, length, bytes);
    bool got = false;
    if (sent == AVERROR(EAGAIN)) {
        // A picture from an earlier packet is still waiting: take it first.
        const int ret = avcodec_receive_frame(instance->context, instance->frame);
        if (ret < 0)
            return ret;
        got = true;
        sent = SendDecoderPacket(instance, length, bytes);
    }
    if (sent < 0)
        return sent;
    // Skipped when a picture was taken above: another receive would first release that frame. The
    // picture of the packet just sent then waits for a later call.
    if (!got) {
        const int ret = avcodec_receive_frame(instance->context, instance->frame);
        // EAGAIN here only means that the decoder needs more input before it can give a picture.
        if (ret >= 0)
            got = true;
        else if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF)
            return ret;
    }
    if (got) {
        ++instance->pictureCount;
        if (gotPicture)
            *gotPicture = 1;
    }
    return length;
}

} // namespace zk::codec
