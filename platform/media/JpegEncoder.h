#pragma once
// JPEG pictures of bottom-up 32-bit BGRX frames: TurboJPEG compresses the
// rows where they lie (bottom-up, no flip copy); a picture of another output
// size is first scaled into a scratch frame by libswscale (area averaging
// when shrinking, bilinear when growing).
//
// Threading: one encoder per thread; it keeps its TurboJPEG handle, its
// scaler and its scratch frame between pictures.
//
// A picture may also come as YUV 4:2:0 planes at JPEG levels (Yuv420Bytes,
// one buffer: the Y plane, then Cb, then Cr, top row first, chroma planes
// of half the width and height rounded up): TurboJPEG then takes the planes
// as they are, with no colour conversion on either side.

#include <cstdint>
#include <memory>
#include <vector>

struct SwsContext;

namespace zk {

// The bytes of a YUV 4:2:0 picture of `width` x `height` in one buffer.
constexpr size_t Yuv420Bytes(int width, int height)
{
    const size_t chroma = size_t((width + 1) / 2) * size_t((height + 1) / 2);
    return size_t(width) * size_t(height) + 2 * chroma;
}

// Converts a YUV 4:2:0 picture at JPEG levels into `height` bottom-up rows
// of `width` BGRX pixels (stride width*4). False when a library call fails.
bool Yuv420ToBgrx(const uint8_t* planes, int width, int height, uint8_t* pixels);

class JpegEncoder {
public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // Encodes `height` bottom-up rows of `width` BGRX pixels (stride width*4)
    // at `quality` (1..100, clamped) into `out`, scaled to outWidth x
    // outHeight (the source size when either is 0 or less). False, with
    // `out` empty, when a size is not positive or a library call fails.
    bool Encode(const uint8_t* pixels, int width, int height, int outWidth, int outHeight,
        int quality, std::vector<uint8_t>& out);

    // Encodes a YUV 4:2:0 picture at JPEG levels (Yuv420Bytes of them) of
    // `width` x `height` at `quality` into `out`, at its own size.
    bool EncodeYuv420(const uint8_t* planes, int width, int height, int quality,
        std::vector<uint8_t>& out);

    // Scales `height` bottom-up rows of `width` BGRX pixels as Encode does
    // before encoding, into `out` (outWidth x outHeight, stride outWidth*4).
    // False, with `out` empty, when a size is not positive or the scaler fails.
    bool ScaleFrame(const uint8_t* pixels, int width, int height, int outWidth, int outHeight,
        std::vector<uint8_t>& out);

    // Gives back the scratch frame (with its scaler and the compressed
    // picture's buffer) when larger than `keepBytes`, and the compressed
    // picture's buffer when that is; smaller ones are kept for the next
    // picture. Whether any was given back.
    bool ReleaseBuffersOver(size_t keepBytes);

private:
    bool Scale(const uint8_t* pixels, int width, int height, int outWidth, int outHeight);

    void* m_tj = nullptr;
    unsigned char* m_jpeg = nullptr;
    unsigned long m_jpegBytes = 0;
    SwsContext* m_sws = nullptr;
    int m_swsKey[4] = {};
    std::unique_ptr<uint8_t[]> m_scratch;
    size_t m_scratchBytes = 0;
};

} // namespace zk
