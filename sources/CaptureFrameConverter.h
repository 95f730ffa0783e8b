#pragma once
// Turns a captured frame into the buffer a sample grabber hands the frame
// ring: RGB32 and RGB24 bottom-up (V4L2 rows come top-down), YUY2 top-down,
// padded rows repacked; MJPEG (TurboJPEG), NV12, YU12 (libswscale) and DV
// (libavcodec's dvvideo, at a reduced resolution when asked) and MPEG-2
// (demuxed by libavformat, decoded by mpeg2video) decoded into RGB32
// bottom-up. A raw frame shorter than its format is dropped.
//
// Threading: one converter per stream, used by its capture thread.

#include "platform/media/CaptureDevice.h"
#include "sources/CaptureFormats.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct AVCodecContext;
struct AVFormatContext;
struct AVIOContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace zk::capture {

class CaptureFrameConverter {
public:
    // `dvLowres`: libavcodec's "lowres" of the DV decoder (0, 1 or 2).
    explicit CaptureFrameConverter(int dvLowres = 0);
    ~CaptureFrameConverter();
    CaptureFrameConverter(const CaptureFrameConverter&) = delete;
    CaptureFrameConverter& operator=(const CaptureFrameConverter&) = delete;

    // The grabber's buffer for `frame`; empty when the frame is dropped
    // (short, damaged, undecodable). Valid until the next call; packed YUY2
    // is the frame's own memory.
    std::span<uint8_t> Convert(const CapturedFrame& frame);

    // Whether the grabber receives YUY2 for frames of `subtype`.
    static bool GrabsYuy2(Subtype subtype) { return subtype == Subtype::YUY2; }

private:
    std::span<uint8_t> Repack(const CapturedFrame& frame, int bytesPerPixel, bool bottomUp);
    std::span<uint8_t> Scale(const CapturedFrame& frame, int avPixelFormat);
    std::span<uint8_t> DecodeJpeg(const CapturedFrame& frame);
    std::span<uint8_t> DecodeDv(const CapturedFrame& frame);
    std::span<uint8_t> DecodeMpeg(const CapturedFrame& frame);
    bool OpenMpegDemuxer();
    static int ReadMpeg(void* opaque, uint8_t* buffer, int size);
    std::span<uint8_t> ToRgb32(const AVFrame* picture);
    // Scales a picture of the given pixel format to bottom-up RGB32 in m_out.
    std::span<uint8_t> ToRgb32(
        int w, int h, int avPixelFormat, const uint8_t* const planes[], const int strides[]);

    int m_dvLowres;
    std::vector<uint8_t> m_out;
    SwsContext* m_scaler = nullptr;
    AVCodecContext* m_dv = nullptr;
    AVFrame* m_picture = nullptr;
    AVPacket* m_packet = nullptr;
    // MPEG-2 streams (program or transport stream): libavformat demuxes the
    // bytes queued here, mpeg2video decodes.
    std::vector<uint8_t> m_mpegBytes;
    size_t m_mpegRead = 0;
    AVIOContext* m_mpegIo = nullptr;
    AVFormatContext* m_mpegDemux = nullptr;
    AVCodecContext* m_mpeg = nullptr;
    bool m_mpegFailed = false;
};

} // namespace zk::capture
