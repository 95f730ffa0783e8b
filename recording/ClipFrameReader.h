#pragma once
// Single frames of any clip libavformat can read (AVI, MP4/MOV, ASF/WMV,
// MPEG-PS/TS, FLV and whatever else probing recognises): open with the stream
// facts, then a frame at a time. A read seeks to the key frame at or before
// the time and decodes forward to the frame whose display interval holds it;
// packets before the first key frame after the seek are passed over where the
// container marks key frames.
//
// The file is read through a read-only descriptor of our own that never locks,
// so reading never blocks a writer. Clips come from outside: frame sizes are
// checked before the decoder opens, and a decoded picture whose size differs
// from the opened one is never written.
//
// Threading: one thread uses an object at a time; the decoder opens and closes
// under the codec lock the caller passes.

#include "platform/errors/Errors.h"
#include "platform/sync/Sync.h"
#include "recording/ClipSourceRules.h"

#include <QString>

#include <cstdint>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
struct SwsContext;

namespace zk::clip {

struct StreamFacts {
    bool hasVideo = false;
    bool canDecode = false; // a decoder for the video stream opened
    int32_t width = 0;
    int32_t height = 0;
    double framesPerSecond = kDefaultFramesPerSecond;
    int32_t customFrameRate = 0; // "WM/CustomFrameRate", 0 when absent
    int64_t durationHns = 0;
    bool hasAudio = false;
    bool interlaced = true; // cleared only when the stream says progressive
    Rect displayRect;
};

// Converts a decoded picture to 32-bit BGRA at destination (four bytes a
// pixel, rows packed), bottom-up through a negative stride when asked, with
// the bicubic scaler kept in *converter between calls. E_FAIL when it cannot.
// With an output size (both non-zero) the picture is averaged down (or
// scaled) to it straight from its own pixel format.
HRESULT ConvertToBgra(SwsContext** converter, const AVFrame* picture, uint8_t* destination,
    bool bottomUp, int outputWidth = 0, int outputHeight = 0);

// Copies a decoded 4:2:0 picture (YUV420P, whose studio levels are widened
// to JPEG levels, or YUVJ420P) into one packed buffer at destination: the
// Y plane, then Cb, then Cr, top row first, chroma planes of half the width
// and height rounded up (zk::Yuv420Bytes). E_FAIL for other formats.
HRESULT CopyYuv420AtJpegLevels(const AVFrame* picture, uint8_t* destination);

// How much of a file's end the duration scan reads when the container gives
// no duration (a recording whose writer was killed). AVI, whose packets carry
// no times, is read from the start instead.
inline constexpr int64_t kTailScanBytes = 16 << 20;

class ClipFrameReader {
public:
    ClipFrameReader() = default;
    ~ClipFrameReader();
    ClipFrameReader(const ClipFrameReader&) = delete;
    ClipFrameReader& operator=(const ClipFrameReader&) = delete;

    // S_OK, or a failure with its reason in `error`: the file's error with the
    // top bit set when it cannot be opened, else E_FAIL. A clip whose video cannot
    // be decoded (or that has only audio) opens, with canDecode false.
    HRESULT Open(const QString& path, RecursiveMutex& codecLock, QString* error);
    void Close(RecursiveMutex& codecLock);
    bool IsOpen() const { return m_format != nullptr; }
    const StreamFacts& Facts() const { return m_facts; }

    // The frame whose display interval holds `timeHns` (100 ns from the clip's
    // start) as 32-bit BGRA of the opened size into `destination`, bottom-up
    // when `bottomUp`. E_FAIL when no frame holds the time or none decodes;
    // the destination is then untouched.
    HRESULT ReadFrameAtTime(int64_t timeHns, uint8_t* destination, bool bottomUp);
    // A clip still being written: a clip whose container told no length has
    // its packets read again (an AVI on from the last picture known, others
    // from their tail) and keeps the longer duration, which is returned; a
    // clip whose container gave its length keeps that one.
    int64_t RefreshDuration();
    // Frames come out scaled to width x height instead of the opened size
    // (0 x 0: the opened size again).
    void SetOutputSize(int width, int height);

private:
    bool OpenFile(const QString& path);
    bool ProbeStreams(const QString& path, QString* error);
    void ReadFacts();
    int64_t ContainerDurationHns() const;
    // `from` (stream time base) is where an AVI's packets are read on from;
    // without one they are read from the start.
    int64_t ScanTailDurationHns(int64_t from = INT64_MIN);
    bool OpenDecoder(RecursiveMutex& codecLock);
    bool Seek(int64_t streamTime);
    // From the first picture; `byBytes` from byte 0, for demuxers whose time
    // seek cannot reach it.
    bool SeekToStart(bool byBytes);
    void ResetSeekState();
    // The time of the first picture, which is time 0 of the clip.
    void FindFirstPicture();
    // Decodes from the seek point to the picture holding `target`; false when
    // the first picture already lies after it or none follows the seek point
    // (the seek landed too late).
    bool DecodeTo(int64_t target, uint8_t* destination, bool bottomUp, HRESULT* result);
    // The next decoded picture; false at the end of the stream.
    bool NextPicture(AVFrame* frame);
    // Whether a video packet goes to the decoder: after a seek only from a
    // key frame on, in a container that marks them (a decoder started
    // elsewhere draws the moving parts on grey).
    bool TakeAfterSeek(const AVPacket* packet);
    HRESULT Convert(const AVFrame* frame, uint8_t* destination, bool bottomUp);
    int64_t PictureTime(const AVFrame* frame, const FrameSpan* previous) const;
    int64_t PictureDuration(const AVFrame* frame) const;

    static int ReadCallback(void* opaque, uint8_t* buffer, int size);
    static int64_t SeekCallback(void* opaque, int64_t offset, int whence);

    int m_fd = -1;
    int64_t m_filePosition = 0;
    AVIOContext* m_io = nullptr;
    AVFormatContext* m_format = nullptr;
    AVCodecContext* m_decoder = nullptr;
    AVPacket* m_packet = nullptr;
    AVFrame* m_held = nullptr;
    AVFrame* m_next = nullptr;
    // The first picture, decoded while opening to learn its time, kept for a
    // read of time 0 until a read asks for another time.
    AVFrame* m_first = nullptr;
    int m_outputWidth = 0;
    int m_outputHeight = 0;
    SwsContext* m_converter = nullptr;
    int m_stream = -1;
    int64_t m_startPts = 0; // of the first picture, stream time base
    int64_t m_frameTicks = 1; // one frame in stream time base
    bool m_draining = false;
    int64_t m_firstDts = 0; // of the first packet after the last seek
    int64_t m_picturesSinceSeek = 0;
    bool m_decodeOrderTimes = false; // the container stores decode times only
    bool m_waitForKey = false; // a seek was made and no key frame read since
    bool m_keysMarked = false; // a video packet with the key flag was read
    StreamFacts m_facts;
    bool m_lengthScanned = false; // the duration came from the packets
};

} // namespace zk::clip
