#pragma once
// Frames of an AVI clip by the samples of its index: frame n is sample n of
// the video stream. A read that does not follow the last one starts again at
// the nearest key frame at or before n and decodes the frames before n as
// preroll; reading n + 1 right after n decodes only what n + 1 needs. Empty
// samples (frames the writer had no picture for) count as time: the clip's
// frames run to its last picture's sample, and an empty one shows the
// picture before it. Pictures come out as 32-bit BGRA, bottom-up when asked.
//
// A clip without an index (a recording whose writer was killed) does not
// open here; the caller reads it by scanning instead.
//
// Threading: one thread uses an object; the decoder opens and closes under
// the codec lock the caller passes.

#include "platform/errors/Errors.h"
#include "platform/sync/Sync.h"

#include <QString>

#include <cstdint>
#include <vector>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwsContext;

namespace zk::recording {

class AviIndexReader {
public:
    AviIndexReader() = default;
    ~AviIndexReader();
    AviIndexReader(const AviIndexReader&) = delete;
    AviIndexReader& operator=(const AviIndexReader&) = delete;

    // S_OK, or E_FAIL when the file has no indexed video stream the codec
    // layer can decode.
    HRESULT Open(const QString& path, RecursiveMutex& codecLock);
    void Close(RecursiveMutex& codecLock);

    int Width() const { return m_width; }
    int Height() const { return m_height; }
    double FramesPerSecond() const { return m_framesPerSecond; }
    int32_t FrameCount() const { return int32_t(m_samples.size()); }
    int64_t DurationHns() const { return m_durationHns; }
    bool HasAudio() const { return m_hasAudio; }

    // The frame of the next picture after the one frame n shows, and of the
    // picture before it (empty samples are passed over); -1 when there is
    // none.
    int32_t NextPicture(int32_t n) const;
    int32_t PreviousPicture(int32_t n) const;

    // Frame n into `destination` (Width x Height x 4 bytes). E_FAIL when it
    // cannot be read or decoded; the destination is then untouched.
    HRESULT ReadFrame(int32_t n, uint8_t* destination, bool bottomUp);

    // Packets handed to the decoder since the open (tests).
    int DecodeCalls() const { return m_decodeCalls; }

private:
    struct Sample {
        int64_t size = 0;
        bool key = false;
    };
    bool ReadSamples(AVStream* st, int entries);
    // The sample whose picture frame n shows: n, or the last one before it
    // that holds a picture.
    int32_t PictureSample(int32_t n) const;
    bool Restart(int32_t key);
    int ReadVideoPacket(); // 1 a packet, 0 the end, -1 an error
    HRESULT Convert(const AVFrame* picture, uint8_t* destination, bool bottomUp);

    AVFormatContext* m_format = nullptr;
    AVCodecContext* m_decoder = nullptr;
    AVFrame* m_frame = nullptr;
    AVFrame* m_shown = nullptr; // the last picture that came out
    AVPacket* m_packet = nullptr;
    SwsContext* m_converter = nullptr;
    int m_stream = -1;
    int m_width = 0;
    int m_height = 0;
    double m_framesPerSecond = 0;
    int64_t m_durationHns = 0;
    bool m_hasAudio = false;
    std::vector<Sample> m_samples;
    // The frame number the next picture out of the decoder has; -1 when the
    // decoder must start again at a key frame.
    int32_t m_nextOut = -1;
    bool m_draining = false;
    int32_t m_sentSample = -1; // the sample of the last packet sent
    int32_t m_shownSample = -1; // the sample of m_shown

    int m_decodeCalls = 0;
};

} // namespace zk::recording
