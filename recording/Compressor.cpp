/*
 * Turns 32-bit bottom-up frames into Motion JPEG or XVID packets behind one interface.
 * OpenCompressor checks the frame size, picks the class by four-character code and hands the
 * object out only once its Open has succeeded, so Compress can rely on a working encoder. Each
 * Compress call writes at most one packet into the caller's buffer and returns its bytes, or 0
 * when there is none. Both classes derive a fixed quantiser from the requested quality when they
 * open and use it for each frame.
 */
#include "recording/Compressor.h"

#include "platform/clock/Clock.h"
#include "platform/sync/Sync.h"
#include "recording/CodecLayer.h"
#include "recording/CodecLayerInternal.h"
#include "app/XvidCodec.h"
#include "recording/ZkdFormat.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

namespace zk::recording {

namespace {

// Negative heights, which mark top-down bitmaps, are refused here; the Motion JPEG row arithmetic
// depends on a positive height.
bool SizeOk(const BITMAPINFOHEADER& h)
{
    return h.biWidth >= 2 && h.biWidth <= zkd::kMaxFrameDimension && h.biHeight >= 2
        && h.biHeight <= zkd::kMaxFrameDimension && h.biBitCount == 32;
}

BITMAPINFOHEADER WithFourCc(const BITMAPINFOHEADER& input, uint32_t fourcc)
{
    BITMAPINFOHEADER h = input;
    h.biCompression = fourcc;
    return h;
}

// Motion JPEG through libavcodec: full-range 4:2:0 at a fixed quantiser.
class MjpegCompressor final : public FrameCompressor {
public:
    // Also cleans up after an Open that stopped halfway: members not yet set are null, which these
    // calls accept. CloseEncoder takes the codec lock itself.
    ~MjpegCompressor() override
    {
        av_frame_free(&m_frame);
        av_packet_free(&m_packet);
        sws_freeContext(m_converter);
        codec::CloseEncoder(m_encoder, CodecMutex());
    }

    bool Open(const CompressorRequest& r)
    {
        m_outputFormat = WithFourCc(r.input, zkd::FourCc("MJPG"));
        const int w = r.input.biWidth;
        const int h = r.input.biHeight;
        {
            // The lock covers only creating and opening the context. The instance is declared
            // after the guard, so on an early return it is destroyed first, still under the lock.
            RecursiveMutexGuard lock(CodecMutex());
            auto instance = codec::detail::NewEncoderInstance(
                codec::CodecNameForId(codec::CodecId::Mjpeg, codec::CodecRole::Encoder), nullptr,
                0);
            if (!instance)
                return false;
            AVCodecContext* c = instance->context;
            c->width = w;
            c->height = h;
            c->pix_fmt = AV_PIX_FMT_YUVJ420P;
            c->time_base = AVRational {1, 30};
            // With a single thread the encoder does not hold frames back for parallel work, so the
            // packet for a frame can be fetched in the same Compress call.
            c->thread_count = 1;
            c->flags |= AV_CODEC_FLAG_QSCALE;
            // The quantiser is scaled to libavcodec's lambda units, as the QSCALE flag expects;
            // without that flag the encoder would steer by bit rate instead.
            m_lambda = QuantiserForQuality(r.quality) * FF_QP2LAMBDA;
            c->global_quality = m_lambda;
            if (avcodec_open2(c, instance->codec, nullptr) < 0)
                return false;
            m_encoder = instance.release();
        }
        m_converter = sws_getContext(w, h, AV_PIX_FMT_BGRA, w, h, AV_PIX_FMT_YUVJ420P, SWS_BICUBIC,
            nullptr, nullptr, nullptr);
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
        if (!m_converter || !m_frame || !m_packet)
            return false;
        // Format and size must be set before the buffer is requested, since the plane sizes are
        // computed from them.
        m_frame->format = AV_PIX_FMT_YUVJ420P;
        m_frame->width = w;
        m_frame->height = h;
        return av_frame_get_buffer(m_frame, 0) >= 0;
    }

    int Compress(
        const uint8_t* bits, int frameNumber, std::span<uint8_t> out, bool* keyFrame) override
    {
        *keyFrame = false;
        // The encoder may still hold a reference to the previous picture; in that case the frame
        // gets a new buffer here instead of being overwritten.
        if (av_frame_make_writable(m_frame) < 0)
            return 0;
        const int w = m_outputFormat.biWidth;
        const int h = m_outputFormat.biHeight;
        // Bottom-up rows: start at the last row and step upwards.
        const int stride = w * 4;
        // For 640 x 480 the stride is 2,560 and the first source row lies at byte 479 x 2,560 =
        // 1,226,240; the negative stride then walks back to byte 0, which flips the picture
        // upright.
        const uint8_t* source[4]
            = {bits + size_t(h - 1) * size_t(stride), nullptr, nullptr, nullptr};
        const int sourceStride[4] = {-stride, 0, 0, 0};
        sws_scale(m_converter, source, sourceStride, 0, h, m_frame->data, m_frame->linesize);
        // The encoder wants rising time stamps; a frame that repeats a
        // position (two in one slot) still gets its own.
        m_lastPts = std::max<int64_t>(frameNumber, m_lastPts + 1);
        // Frame numbers 5, 5, 6 become stamps 5, 6, 7.
        m_frame->pts = m_lastPts;
        m_frame->quality = m_lambda;
        m_frame->pict_type = AV_PICTURE_TYPE_I;
        if (avcodec_send_frame(m_encoder->context, m_frame) < 0)
            return 0;
        int bytes = 0;
        // Receiving until the encoder has no more leaves it ready for the next frame. A packet
        // larger than the caller's buffer is not copied, so the call returns 0 as if nothing came
        // out.
        while (avcodec_receive_packet(m_encoder->context, m_packet) >= 0) {
            if (bytes == 0 && m_packet->size > 0 && size_t(m_packet->size) <= out.size()) {
                std::memcpy(out.data(), m_packet->data, size_t(m_packet->size));
                bytes = m_packet->size;
            }
            av_packet_unref(m_packet);
        }
        *keyFrame = bytes > 0; // every Motion JPEG frame stands alone
        return bytes;
    }

private:
    codec::EncoderInstance* m_encoder = nullptr;
    SwsContext* m_converter = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    int m_lambda = 0;
    int64_t m_lastPts = -1;
};

// The binding is borrowed, not owned, and is used again in the destructor, so it must outlive the
// compressor.
class XvidCompressor final : public FrameCompressor {
public:
    explicit XvidCompressor(CXvidCodec* binding)
        : m_binding(binding)
    {
    }
    ~XvidCompressor() override
    {
        if (m_handle)
            xvid::DestroyEncoder(m_binding, m_handle);
    }

    bool Open(const CompressorRequest& r)
    {
        m_outputFormat = WithFourCc(r.input, zkd::FourCc("XVID"));
        m_quantiser = QuantiserForQuality(r.quality);
        // An interval of 40,000 microseconds gives 25 frames per second. A zero interval counts as
        // 1 to avoid dividing by zero, and intervals above half a second are held at 2 frames per
        // second.
        const double fps = std::max(2.0, 1000000.0 / std::max<uint32_t>(r.recordingIntervalUs, 1));
        xvid::CreateEncoder(m_binding, &m_handle, r.keyRate, fps, r.input);
        return m_handle != nullptr;
    }

    int Compress(
        const uint8_t* bits, int /*frameNumber*/, std::span<uint8_t> out, bool* keyFrame) override
    {
        // Encode works on a copy, so the stored output format stays as opened; the packet size is
        // read back from the copy's biSizeImage.
        BITMAPINFOHEADER result = m_outputFormat;
        uint32_t flags = 0;
        *keyFrame = false;
        if (xvid::Encode(
                m_binding, m_handle, result, out.data(), int(out.size()), &flags, m_quantiser, bits)
            != 0)
            return 0;
        *keyFrame = (flags & 0x10) != 0;
        return int(result.biSizeImage);
    }

private:
    CXvidCodec* m_binding;
    void* m_handle = nullptr;
    int m_quantiser = 0;
};

} // namespace

// Maps quality linearly and inverted: 100 gives 2, the finest, and 0 gives 2 + 29 = 31, the
// coarsest. Nothing is clamped, so callers must keep quality within 0 to 100.
int QuantiserForQuality(int quality)
{
    return 2 + MulDiv(100 - quality, 29, 100);
}

// The result pointer is cleared first, so after any failure the caller holds null rather than an
// earlier compressor.
HRESULT OpenCompressor(
    const CompressorRequest& request, CXvidCodec* xvid, std::unique_ptr<FrameCompressor>* out)
{
    out->reset();
    if (!SizeOk(request.input))
        return E_NOINTERFACE;
    if (request.fourcc == zkd::FourCc("MJPG")) {
        auto c = std::make_unique<MjpegCompressor>();
        if (!c->Open(request))
            return E_NOINTERFACE;
        *out = std::move(c);
        return S_OK;
    }
    if (request.fourcc == zkd::FourCc("XVID")) {
        // Only XVID needs the binding; Motion JPEG opens with a null one.
        if (!xvid || !xvid->IsLoaded())
            return E_NOINTERFACE;
        auto c = std::make_unique<XvidCompressor>(xvid);
        if (!c->Open(request))
            return E_NOINTERFACE;
        *out = std::move(c);
        return S_OK;
    }
    return E_NOINTERFACE;
}

} // namespace zk::recording
