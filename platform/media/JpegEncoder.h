#pragma once
// JPEG pictures of bottom-up 32-bit BGRX frames: TurboJPEG compresses the
// rows where they lie (bottom-up, no flip copy); a picture of another output
// size is first scaled into a scratch frame by libswscale (area averaging
// when shrinking, bilinear when growing).
//
// Threading: one encoder per thread; it keeps its TurboJPEG handle, its
// scaler and its scratch frame between pictures.

#include <cstdint>
#include <memory>
#include <vector>

struct SwsContext;

namespace zk {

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
