/*
 * Converts one captured frame at a time: Convert picks a path by the frame's subtype, and that
 * path copies rows, decodes or scales into m_out, which the next frame overwrites. Planar pictures
 * meet in ToRgb32, which keeps a cached scaler. The DV and MPEG-2 decoders open on demand, keep
 * their state between calls and share m_picture and m_packet. MPEG-2 input is a byte stream, so it
 * is queued and pulled by libavformat through ReadMpeg. A failure gives an empty span.
 */
#include "sources/CaptureFrameConverter.h"
#include "platform/media/PackedScale.h"

#include "platform/media/JpegDecoder.h"
#include "platform/sync/Sync.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zk::capture {

CaptureFrameConverter::CaptureFrameConverter(int dvLowres)
    : m_dvLowres(dvLowres)
{
}

CaptureFrameConverter::~CaptureFrameConverter()
{
    sws_freeContext(m_scaler);
    if (m_dv) {
        RecursiveMutexGuard codecLock(CodecMutex());
        avcodec_free_context(&m_dv);
    }
    if (m_mpeg) {
        RecursiveMutexGuard codecLock(CodecMutex());
        avcodec_free_context(&m_mpeg);
    }
    // Closing the demuxer leaves a caller-supplied I/O context alone, so that is freed afterwards,
    // once nothing reads through it.
    avformat_close_input(&m_mpegDemux);
    if (m_mpegIo) {
        // libavformat may have replaced the buffer given at creation, so the context's current
        // pointer is the one to free.
        av_freep(&m_mpegIo->buffer);
        avio_context_free(&m_mpegIo);
    }
    av_frame_free(&m_picture);
    av_packet_free(&m_packet);
}

std::span<uint8_t> CaptureFrameConverter::Convert(const CapturedFrame& frame)
{
    // A height of zero must stop here, as Repack computes h - 1 in unsigned arithmetic. A negative
    // height passes; the paths for raw formats take its absolute value.
    if (!frame.data || frame.format.width <= 0 || frame.format.height == 0)
        return {};
    switch (SubtypeOf(frame.format.fourcc)) {
    case Subtype::YUY2:
        return Repack(frame, 2, false);
    case Subtype::RGB32:
        return Repack(frame, 4, true);
    case Subtype::RGB24:
        return Repack(frame, 3, true);
    case Subtype::MJPG:
        return DecodeJpeg(frame);
    case Subtype::NV12:
        return Scale(frame, AV_PIX_FMT_NV12);
    case Subtype::I420:
        return Scale(frame, AV_PIX_FMT_YUV420P);
    case Subtype::DV:
        return DecodeDv(frame);
    case Subtype::MPEG2:
        return DecodeMpeg(frame);
    default:
        return {};
    }
}

std::span<uint8_t> CaptureFrameConverter::Repack(
    const CapturedFrame& frame, int bytesPerPixel, bool bottomUp)
{
    const size_t w = size_t(frame.format.width);
    const size_t h = size_t(std::abs(frame.format.height));
    const size_t row = w * size_t(bytesPerPixel);
    const size_t stride = frame.format.bytesPerLine ? frame.format.bytesPerLine : row;
    // The last row may lack its padding. RGB24 at 640x480 with a stride of 2048 needs 2048 * 479 +
    // 1920 = 982912 bytes, not 983040.
    if (stride < row || frame.bytesUsed < stride * (h - 1) + row)
        return {}; // short frame
    if (!bottomUp && stride == row) {
        // Packed top-down rows go as they are; the grabber only reads them.
        return {const_cast<uint8_t*>(frame.data), row * h};
    }
    m_out.resize(row * h);
    for (size_t y = 0; y < h; ++y) {
        // With 480 rows and bottomUp, source row 0 lands in row 479.
        const size_t to = bottomUp ? h - 1 - y : y;
        std::memcpy(m_out.data() + to * row, frame.data + y * stride, row);
    }
    return m_out;
}

std::span<uint8_t> CaptureFrameConverter::Scale(const CapturedFrame& frame, int avPixelFormat)
{
    const int w = frame.format.width;
    const int h = std::abs(frame.format.height);
    const int stride = frame.format.bytesPerLine ? int(frame.format.bytesPerLine) : w;
    // Both layouts hold a full luma plane and half as much chroma.
    if (stride < w || uint64_t(frame.bytesUsed) < uint64_t(stride) * uint64_t(h) * 3 / 2)
        return {};
    // NV12 needs just these two planes, since its interleaved chroma has the luma stride.
    const uint8_t* planes[4]
        = {frame.data, frame.data + size_t(stride) * size_t(h), nullptr, nullptr};
    int strides[4] = {stride, stride, 0, 0};
    // YU12 has two chroma planes of half the stride and half the rows. At 640x480 without padding
    // the second plane starts at 307200 and the third at 307200 + 320 * 240 = 384000.
    if (avPixelFormat == AV_PIX_FMT_YUV420P) {
        planes[2] = planes[1] + size_t(stride / 2) * size_t(h / 2);
        strides[1] = strides[2] = stride / 2;
    }
    return ToRgb32(w, h, avPixelFormat, planes, strides);
}

std::span<uint8_t> CaptureFrameConverter::DecodeJpeg(const CapturedFrame& frame)
{
    jpeg::PictureSize size;
    // The buffer is sized from the JPEG data itself, not from frame.format, so a picture of
    // another size still fits.
    if (!jpeg::QuerySize(frame.data, frame.bytesUsed, size))
        return {};
    m_out.resize(size_t(size.width) * size_t(size.height) * 4);
    if (jpeg::Decode(frame.data, frame.bytesUsed, size, m_out.data(), ptrdiff_t(size.width) * 4,
            jpeg::RowOrder::BottomUp)
        == jpeg::DecodeResult::Error)
        return {};
    return m_out;
}

std::span<uint8_t> CaptureFrameConverter::ToRgb32(const AVFrame* picture)
{
    return ToRgb32(
        picture->width, picture->height, picture->format, picture->data, picture->linesize);
}

std::span<uint8_t> CaptureFrameConverter::ToRgb32(
    int w, int h, int avPixelFormat, const uint8_t* const planes[], const int strides[])
{
    // The cached context is reused while size and pixel format stay the same; otherwise it is
    // freed and replaced, so the result must go back into m_scaler. Input and output sizes are
    // equal, so only the pixel format changes.
    m_scaler = sws_getCachedContext(m_scaler, w, h, AVPixelFormat(avPixelFormat), w, h,
        AV_PIX_FMT_BGR0, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!m_scaler)
        return {};
    m_out.resize(size_t(w) * size_t(h) * 4);
    // Written from the last row up: bottom-up.
    zk::ScaleToPacked32(m_scaler, planes, strides, h, m_out.data(), w, h, true);
    return m_out;
}

std::span<uint8_t> CaptureFrameConverter::DecodeDv(const CapturedFrame& frame)
{
    if (!m_dv) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_DVVIDEO);
        if (!codec)
            return {};
        RecursiveMutexGuard codecLock(CodecMutex());
        m_dv = avcodec_alloc_context3(codec);
        if (!m_dv)
            return {};
        // The decoder reads lowres while opening, so it is set before avcodec_open2.
        m_dv->lowres = m_dvLowres;
        if (avcodec_open2(m_dv, codec, nullptr) < 0) {
            // Freeing also nulls m_dv, so the next DV frame tries to open the decoder again.
            avcodec_free_context(&m_dv);
            return {};
        }
        m_picture = av_frame_alloc();
        m_packet = av_packet_alloc();
    }
    // The frame is copied into a packet because libavcodec needs zeroed padding behind the data,
    // which av_new_packet provides.
    if (!m_picture || !m_packet || av_new_packet(m_packet, int(frame.bytesUsed)) < 0)
        return {};
    std::memcpy(m_packet->data, frame.data, frame.bytesUsed);
    const int sent = avcodec_send_packet(m_dv, m_packet);
    av_packet_unref(m_packet);
    if (sent < 0 || avcodec_receive_frame(m_dv, m_picture) < 0)
        return {};
    // The picture carries its reduced size, so 720x480 at lowres 1 gives a 360x240 result. The
    // pixels are in m_out afterwards and the picture can be released.
    const std::span<uint8_t> out = ToRgb32(m_picture);
    av_frame_unref(m_picture);
    return out;
}

namespace {

// The demuxer reads only while this much is queued, so that it never meets
// the end of the queue inside a PES packet (at most 64 KiB each).
constexpr size_t kMpegReadAhead = 72 * 1024;
// Bytes queued before the stream is probed, and the most ever queued.
constexpr size_t kMpegProbeBytes = 128 * 1024;
constexpr size_t kMpegMaxQueued = 8 * 1024 * 1024;

} // namespace

// Read callback of libavformat, run inside avformat_open_input and av_read_frame. It advances
// m_mpegRead but erases nothing; DecodeMpeg removes the consumed bytes on its next call.
int CaptureFrameConverter::ReadMpeg(void* opaque, uint8_t* buffer, int size)
{
    auto* self = static_cast<CaptureFrameConverter*>(opaque);
    const size_t left = self->m_mpegBytes.size() - self->m_mpegRead;
    if (left == 0)
        return AVERROR_EOF;
    const size_t n = std::min(left, size_t(size));
    std::memcpy(buffer, self->m_mpegBytes.data() + self->m_mpegRead, n);
    self->m_mpegRead += n;
    return int(n);
}

bool CaptureFrameConverter::OpenMpegDemuxer()
{
    constexpr int kIoBuffer = 4096;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBuffer));
    // The context keeps this as its callback argument, so the converter must stay at its address.
    m_mpegIo = buffer ? avio_alloc_context(buffer, kIoBuffer, 0, this, &ReadMpeg, nullptr, nullptr)
                      : nullptr;
    if (!m_mpegIo) {
        av_free(buffer);
        return false;
    }
    m_mpegDemux = avformat_alloc_context();
    if (!m_mpegDemux)
        return false;
    m_mpegDemux->pb = m_mpegIo;
    // Probing is limited to 64 KiB, half of the 128 KiB queued before the open.
    m_mpegDemux->probesize = int64_t(kMpegProbeBytes / 2);
    // A failed open frees the context.
    if (avformat_open_input(&m_mpegDemux, nullptr, nullptr, nullptr) < 0)
        return false;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG2VIDEO);
    if (!codec)
        return false;
    RecursiveMutexGuard codecLock(CodecMutex());
    m_mpeg = avcodec_alloc_context3(codec);
    // On failure the objects made so far stay in their members, and the destructor frees them.
    if (!m_mpeg || avcodec_open2(m_mpeg, codec, nullptr) < 0)
        return false;
    m_picture = m_picture ? m_picture : av_frame_alloc();
    m_packet = m_packet ? m_packet : av_packet_alloc();
    return m_picture && m_packet;
}

std::span<uint8_t> CaptureFrameConverter::DecodeMpeg(const CapturedFrame& frame)
{
    // A failed open is final for this converter: later MPEG-2 frames are dropped without another
    // try.
    if (m_mpegFailed)
        return {};
    // Bytes already read go; the queue stays bounded.
    m_mpegBytes.erase(m_mpegBytes.begin(), m_mpegBytes.begin() + ptrdiff_t(m_mpegRead));
    m_mpegRead = 0;
    if (m_mpegBytes.size() + frame.bytesUsed > kMpegMaxQueued)
        m_mpegBytes.clear();
    m_mpegBytes.insert(m_mpegBytes.end(), frame.data, frame.data + frame.bytesUsed);
    if (!m_mpegDemux) {
        if (m_mpegBytes.size() < kMpegProbeBytes)
            return {};
        if (!OpenMpegDemuxer()) {
            m_mpegFailed = true;
            return {};
        }
    }
    std::span<uint8_t> out;
    while (m_mpegBytes.size() - m_mpegRead >= kMpegReadAhead) {
        // The end-of-file mark is sticky, so an earlier empty read would otherwise block the bytes
        // queued since.
        m_mpegIo->eof_reached = 0;
        if (av_read_frame(m_mpegDemux, m_packet) < 0)
            break;
        // Streams can appear while reading, so the index is checked on each packet. Packets of
        // other codecs, such as sound, are skipped.
        const bool video = m_packet->stream_index >= 0
            && unsigned(m_packet->stream_index) < m_mpegDemux->nb_streams
            && m_mpegDemux->streams[m_packet->stream_index]->codecpar->codec_id
                == AV_CODEC_ID_MPEG2VIDEO;
        if (video && avcodec_send_packet(m_mpeg, m_packet) >= 0) {
            // A packet can yield no picture or several. Each conversion overwrites m_out, so the
            // last picture of the call is the one returned.
            while (avcodec_receive_frame(m_mpeg, m_picture) >= 0) {
                out = ToRgb32(m_picture);
                av_frame_unref(m_picture);
            }
        }
        av_packet_unref(m_packet);
    }
    return out;
}

} // namespace zk::capture
