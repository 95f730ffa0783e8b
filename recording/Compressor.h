#pragma once
// The clip writer's compressors that run in the caller's thread: a small table
// from the clip's fourcc to an encoder over the codec layer, in place of the
// Video for Windows compressors.
//   "MJPG": libavcodec's Motion JPEG at a fixed quantiser, every frame a key
//           frame;
//   "XVID": the xvidcore binding;
//   any other fourcc: none (E_NOINTERFACE).
// H.264 is not here: it is encoded in the writer thread (MovieFile).
//
// Threading: a compressor is used by one thread at a time; opening and
// closing hold the program's codec lock.

#include "platform/errors/Errors.h"
#include "platform/media/Bitmap.h"

#include <cstdint>
#include <memory>
#include <span>

class CXvidCodec;

namespace zk::recording {

// The fixed quantiser of MJPG and XVID clips: 2 + MulDiv(100 - quality, 29,
// 100), so quality 100 gives 2 and quality 0 gives 31.
int QuantiserForQuality(int quality);

class FrameCompressor {
public:
    virtual ~FrameCompressor() = default;

    // The compressed format the clip stores: the caller's 40-byte header with
    // the compressor's fourcc.
    const BITMAPINFOHEADER& OutputFormat() const { return m_outputFormat; }

    // Compresses one 32-bit bottom-up frame of the input format into `out`.
    // Returns the bytes written, 0 on a failure or an empty result (the frame
    // is then dropped); *keyFrame tells whether the result is a key frame.
    virtual int Compress(
        const uint8_t* bits, int frameNumber, std::span<uint8_t> out, bool* keyFrame)
        = 0;

protected:
    BITMAPINFOHEADER m_outputFormat {};
};

struct CompressorRequest {
    uint32_t fourcc = 0;
    BITMAPINFOHEADER input {}; // 32-bit, bottom-up
    int quality = 0; // 0-100
    int keyRate = 0; // XVID: key-frame interval in frames
    uint32_t recordingIntervalUs = 0;
};

// Opens the compressor for the request's fourcc. S_OK with *out set, or
// E_NOINTERFACE (unknown fourcc, xvidcore not loaded, or the encoder could not
// be opened for this frame size).
HRESULT OpenCompressor(
    const CompressorRequest& request, CXvidCodec* xvid, std::unique_ptr<FrameCompressor>* out);

} // namespace zk::recording
