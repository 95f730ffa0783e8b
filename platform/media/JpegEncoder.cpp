/*
 * Turns BGRX frames or planar YUV 4:2:0 pictures into JPEG bytes, and converts such planes to
 * BGRX. A frame passes through Scale when the output size differs, and the compressor then reads
 * the scratch frame instead of the caller's rows. Both encoding paths share one compressor handle,
 * made on first use, and one JPEG buffer, from which the finished bytes are copied to the caller's
 * vector. The next picture overwrites this state, so calls on one encoder must not overlap.
 */
#include "platform/media/JpegEncoder.h"
#include "platform/media/PackedScale.h"

#include <turbojpeg.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>

namespace zk {

JpegEncoder::JpegEncoder() = default;

JpegEncoder::~JpegEncoder()
{
    if (m_tj)
        tjDestroy(m_tj);
    tjFree(m_jpeg);
    sws_freeContext(m_sws);
}

bool JpegEncoder::ReleaseBuffersOver(size_t keepBytes)
{
    // The compressed picture of a large scaled frame goes with the frame.
    const bool scratch = m_scratchBytes > keepBytes;
    if (scratch) {
        m_scratch.reset();
        m_scratchBytes = 0;
        sws_freeContext(m_sws);
        // A null context makes the next Scale build a new one, so m_swsKey may keep its old sizes.
        m_sws = nullptr;
    }
    // The JPEG buffer goes with the scratch even when small itself: with keepBytes at 1000000,
    // releasing a 1280x720 scratch of 3686400 bytes also frees a 200000-byte JPEG buffer.
    const bool jpeg = m_jpeg && (scratch || m_jpegBytes > keepBytes);
    if (jpeg) {
        tjFree(m_jpeg);
        m_jpeg = nullptr;
        m_jpegBytes = 0;
    }
    return scratch || jpeg;
}

bool JpegEncoder::Scale(const uint8_t* pixels, int width, int height, int outWidth, int outHeight)
{
    const int key[4] = {width, height, outWidth, outHeight};
    // A context fits one set of sizes, so it is reused only while all four match. If making one
    // fails, m_sws stays null and the next call tries again, whatever the key holds.
    if (!m_sws || !std::equal(key, key + 4, m_swsKey)) {
        sws_freeContext(m_sws);
        // The areas are compared in 64 bits because a product of two ints could overflow.
        // 1920x1080 to 640x480 compares 307200 with 2073600 and averages; equal areas average too.
        const bool shrink = int64_t(outWidth) * outHeight <= int64_t(width) * height;
        m_sws = sws_getContext(width, height, AV_PIX_FMT_BGR0, outWidth, outHeight, AV_PIX_FMT_BGR0,
            shrink ? SWS_AREA : SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!m_sws)
            return false;
        std::copy(key, key + 4, m_swsKey);
    }
    const size_t bytes = size_t(outWidth) * size_t(outHeight) * 4;
    if (m_scratchBytes < bytes) {
        m_scratch.reset();
        m_scratch = std::make_unique_for_overwrite<uint8_t[]>(bytes);
        m_scratchBytes = bytes;
    }
    // Rows keep their bottom-up order: the scaler does not care which way up
    // the picture is.
    const uint8_t* source[4] = {pixels, nullptr, nullptr, nullptr};
    const int sourceStride[4] = {width * 4, 0, 0, 0};
    uint8_t* target[4] = {m_scratch.get(), nullptr, nullptr, nullptr};
    const int targetStride[4] = {outWidth * 4, 0, 0, 0};
    return sws_scale(m_sws, source, sourceStride, 0, height, target, targetStride) == outHeight;
}

bool JpegEncoder::ScaleFrame(const uint8_t* pixels, int width, int height, int outWidth,
    int outHeight, std::vector<uint8_t>& out)
{
    out.clear();
    if (!pixels || width <= 0 || height <= 0 || outWidth <= 0 || outHeight <= 0)
        return false;
    if (!Scale(pixels, width, height, outWidth, outHeight))
        return false;
    // The scratch may be larger than this picture, so the length comes from the output size, not
    // from m_scratchBytes.
    out.assign(m_scratch.get(), m_scratch.get() + size_t(outWidth) * size_t(outHeight) * 4);
    return true;
}

bool JpegEncoder::Encode(const uint8_t* pixels, int width, int height, int outWidth, int outHeight,
    int quality, std::vector<uint8_t>& out)
{
    out.clear();
    if (!pixels || width <= 0 || height <= 0)
        return false;
    // One missing side discards the other: 640x0 for a 1920x1080 frame encodes at 1920x1080,
    // unscaled.
    if (outWidth <= 0 || outHeight <= 0) {
        outWidth = width;
        outHeight = height;
    }
    const uint8_t* rows = pixels;
    if (outWidth != width || outHeight != height) {
        if (!Scale(pixels, width, height, outWidth, outHeight))
            return false;
        rows = m_scratch.get();
    }
    if (!m_tj && !(m_tj = tjInitCompress()))
        return false;
    // TurboJPEG's own buffer is kept and grown between pictures; only the
    // bytes made are copied out.
    unsigned long size = m_jpegBytes;
    if (tjCompress2(m_tj, rows, outWidth, outWidth * 4, outHeight, TJPF_BGRX, &m_jpeg, &size,
            TJSAMP_420, std::clamp(quality, 1, 100), TJFLAG_BOTTOMUP)
        != 0) {
        return false;
    }
    // After the call, size is the length of this JPEG, not the buffer's room. Keeping the larger
    // value remembers the room: 300000 bytes followed by 120000 leaves 300000 for the next call.
    m_jpegBytes = std::max(m_jpegBytes, size);
    out.assign(m_jpeg, m_jpeg + size);
    return true;
}

bool JpegEncoder::EncodeYuv420(
    const uint8_t* planes, int width, int height, int quality, std::vector<uint8_t>& out)
{
    out.clear();
    if (!planes || width <= 0 || height <= 0)
        return false;
    if (!m_tj && !(m_tj = tjInitCompress()))
        return false;
    const int chromaWidth = (width + 1) / 2;
    const size_t lumaBytes = size_t(width) * size_t(height);
    const size_t chromaBytes = size_t(chromaWidth) * size_t((height + 1) / 2);
    // For a 5x3 picture, luma takes 15 bytes and each chroma plane 3x2 = 6, so Cb starts at 15 and
    // Cr at 21.
    const unsigned char* rows[3] = {planes, planes + lumaBytes, planes + lumaBytes + chromaBytes};
    const int strides[3] = {width, chromaWidth, chromaWidth};
    unsigned long size = m_jpegBytes;
    if (tjCompressFromYUVPlanes(m_tj, rows, width, strides, height, TJSAMP_420, &m_jpeg, &size,
            std::clamp(quality, 1, 100), 0)
        != 0) {
        return false;
    }
    m_jpegBytes = std::max(m_jpegBytes, size);
    out.assign(m_jpeg, m_jpeg + size);
    return true;
}

bool Yuv420ToBgrx(const uint8_t* planes, int width, int height, uint8_t* pixels)
{
    if (!planes || !pixels || width <= 0 || height <= 0)
        return false;
    // YUVJ420P is the full-range form of 4:2:0, which matches JPEG levels. Both sizes are equal,
    // so only the chroma planes are enlarged.
    SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_YUVJ420P, width, height,
        AV_PIX_FMT_BGR0, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws)
        return false;
    const int chromaWidth = (width + 1) / 2;
    const size_t lumaBytes = size_t(width) * size_t(height);
    const size_t chromaBytes = size_t(chromaWidth) * size_t((height + 1) / 2);
    const uint8_t* source[4] = {planes, planes + lumaBytes, planes + lumaBytes + chromaBytes, nullptr};
    const int sourceStride[4] = {width, chromaWidth, chromaWidth, 0};
    // Bottom-up: the picture's top row goes last in memory.
    const bool done = ScaleToPacked32(sws, source, sourceStride, height, pixels, width, height, true) == height;
    sws_freeContext(sws);
    return done;
}

} // namespace zk
