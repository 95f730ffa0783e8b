// The codec layer's records and the id table.

#include "recording/CodecLayer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace zk::codec {

namespace {

// One row per id. Encoder and decoder names are kept apart because they can differ: H264 is
// encoded by "libx264" but decoded by "h264".
struct CodecNames {
    CodecId id;
    const char* encoder;
    const char* decoder;
};

// FFmpeg 5.1 gives 8, 13 and 28 to other codecs, so ids never reach FFmpeg.
constexpr CodecNames kCodecNames[] = {
    {CodecId::Mjpeg, "mjpeg", "mjpeg"},
    {CodecId::Mpeg4, "mpeg4", "mpeg4"},
    {CodecId::H264, "libx264", "h264"},
    {CodecId::Aac, "aac", "aac"},
    {CodecId::PcmMulaw, "pcm_mulaw", "pcm_mulaw"},
    {CodecId::Mp2, "mp2", "mp2"},
    {CodecId::AdpcmImaWs, "adpcm_ima_ws", "adpcm_ima_ws"},
    {CodecId::AdpcmMs, "adpcm_ms", "adpcm_ms"},
    {CodecId::AdpcmImaAmv, "adpcm_ima_amv", "adpcm_ima_amv"},
    {CodecId::Wmv1, "wmv1", "wmv1"},
    {CodecId::Wmv2, "wmv2", "wmv2"},
    {CodecId::Wmav1, "wmav1", "wmav1"},
    {CodecId::Wmav2, "wmav2", "wmav2"},
};

} // namespace

// The names are string literals, so the result stays valid for the whole run and is never freed.
// An id without a row gives nullptr in either role.
const char* CodecNameForId(CodecId id, CodecRole role)
{
    for (const auto& names : kCodecNames) {
        if (names.id == id)
            return role == CodecRole::Encoder ? names.encoder : names.decoder;
    }
    return nullptr;
}

EncoderPicture::~EncoderPicture()
{
    av_frame_free(&frame);
}

// The context goes first, so the encoder drops its own references to picture blocks before the
// picture is deleted. The picture pool is a member and is therefore destroyed only after this
// body, when the picture has given up its block.
EncoderInstance::~EncoderInstance()
{
    avcodec_free_context(&context);
    av_freep(&outputBuffer);
    sws_freeContext(colourConverter);
    delete picture;
    swr_free(&resampler);
    av_frame_free(&audioFrame);
    av_packet_free(&packet);
    // Packets collected but never handed out still belong to the instance. Only the loop's copy of
    // each pointer is nulled; the deque itself goes right afterwards.
    for (AVPacket* p : pending)
        av_packet_free(&p);
}

DecoderInstance::~DecoderInstance()
{
    // avcodec_free_context frees the context's extradata, our padded copy.
    avcodec_free_context(&context);
    av_frame_free(&frame);
    av_packet_free(&packet);
    swr_free(&resampler);
}

// Takes the codec lock itself, around the delete, because the destructor closes the codec context.
// A null instance returns before the lock is touched.
void CloseEncoder(EncoderInstance* instance, RecursiveMutex& codecLock)
{
    if (!instance)
        return;
    RecursiveMutexGuard lock(codecLock);
    delete instance;
}

void CloseDecoder(RecursiveMutex& codecLock, DecoderInstance* instance)
{
    if (!instance)
        return;
    RecursiveMutexGuard lock(codecLock);
    delete instance;
}

} // namespace zk::codec
