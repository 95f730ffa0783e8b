// Moving encoded packets from libavcodec into an encoder's output buffer.

#include "recording/CodecLayerInternal.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <cstring>

namespace zk::codec::detail {

// Frames go into libavcodec through SendToEncoder, which drains each finished packet into the
// instance's pending queue. TakeEncodedPacket then copies the oldest usable one into the output
// buffer, along with its key flag and timestamps. FlushEncoder ends the input and hands out what
// remains, one packet a call. Creation here yields null for a null or unknown codec name, and adds
// a stream only when a muxer is given.
std::unique_ptr<EncoderInstance> NewEncoderInstance(
    const char* codecName, AVFormatContext* muxer, int streamId)
{
    auto instance = std::make_unique<EncoderInstance>();
    instance->codec = codecName ? avcodec_find_encoder_by_name(codecName) : nullptr;
    if (!instance->codec)
        return nullptr;
    if (muxer) {
        instance->stream = avformat_new_stream(muxer, nullptr);
        if (!instance->stream)
            return nullptr;
        instance->stream->id = streamId;
    }
    instance->context = avcodec_alloc_context3(instance->codec);
    if (!instance->context)
        return nullptr;
    // Such containers store the codec headers once, up front; the flag takes effect only if set
    // before the codec is opened.
    if (muxer && (muxer->oformat->flags & AVFMT_GLOBALHEADER))
        instance->context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    return instance;
}

namespace {

// x264 at the program's settings gives one packet per picture; more than this
// waiting means the caller stopped taking them.
constexpr size_t kMaxPendingPackets = 64;

// True means drained: the encoder wants more input (EAGAIN) or has ended (EOF). Packets queued
// before a failure stay in pending.
bool ReceiveAll(EncoderInstance* instance)
{
    for (;;) {
        const int ret = avcodec_receive_packet(instance->context, instance->packet);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return true;
        if (ret < 0)
            return false;
        // With 64 waiting, the newest packet is dropped, but the loop goes on emptying the encoder
        // so that it can accept input again.
        if (instance->pending.size() >= kMaxPendingPackets) {
            av_packet_unref(instance->packet);
            continue;
        }
        AVPacket* kept = av_packet_alloc();
        if (!kept) {
            av_packet_unref(instance->packet);
            return false;
        }
        // Moves the payload without a copy and leaves instance->packet blank for the next receive;
        // pending owns `kept` until TakeEncodedPacket frees it.
        av_packet_move_ref(kept, instance->packet);
        instance->pending.push_back(kept);
    }
}

} // namespace

bool SendToEncoder(EncoderInstance* instance, const AVFrame* frame)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int ret = avcodec_send_frame(instance->context, frame);
        // EAGAIN means the frame was not consumed: draining the output makes room, and the second
        // attempt sends the same frame.
        if (ret == AVERROR(EAGAIN)) {
            if (!ReceiveAll(instance))
                return false;
            continue;
        }
        if (ret < 0 && ret != AVERROR_EOF)
            return false;
        return ReceiveAll(instance);
    }
    return false;
}

// Returns the byte count, or 0 once pending is empty; empty or oversized packets are freed and
// skipped. With a 1000-byte buffer and a 4000-byte cap, a 3000-byte packet grows the buffer to
// 3000, while a 5000-byte one is passed over.
int TakeEncodedPacket(EncoderInstance* instance)
{
    while (!instance->pending.empty()) {
        AVPacket* packet = instance->pending.front();
        instance->pending.pop_front();
        const size_t size = size_t(packet->size);
        bool fits = size <= instance->outputBufferBytes;
        if (!fits && size <= instance->outputCapBytes) {
            // A larger packet grows the buffer instead of losing the frame
            // (and, for a key frame, its whole group).
            uint8_t* grown = static_cast<uint8_t*>(av_realloc(instance->outputBuffer, size));
            // A failed av_realloc leaves the old block valid, so pointer and size change only on
            // success.
            if (grown) {
                instance->outputBuffer = grown;
                instance->outputBufferBytes = size;
                fits = true;
            }
        }
        if (fits && size > 0) {
            std::memcpy(instance->outputBuffer, packet->data, size);
            instance->keyFrame = (packet->flags & AV_PKT_FLAG_KEY) != 0;
            instance->packetPts = packet->pts;
            instance->packetDts = packet->dts;
        }
        av_packet_free(&packet);
        if (fits && size > 0)
            return int(size);
    }
    return 0;
}

} // namespace zk::codec::detail

namespace zk::codec {

// Call until it returns 0. The null frame that ends the input is sent on the first call only.
int FlushEncoder(EncoderInstance* instance)
{
    if (!instance || !instance->context)
        return 0;
    if (!instance->flushing) {
        instance->flushing = true;
        detail::SendToEncoder(instance, nullptr);
    }
    return detail::TakeEncodedPacket(instance);
}

} // namespace zk::codec
