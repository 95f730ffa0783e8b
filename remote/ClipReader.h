#pragma once
// CClipReader: a clip read frame by frame for the web server's "/file/"
// route. Frames are numbered from 0; a zkd clip's frames are its video
// records (listed once at the open), every other clip's frames are its
// duration cut at its frame rate, an AVI clip's frames its index's samples
// (read through the clip opener, CMovieFile). Frames come out as 32-bit
// bottom-up BGRX of OutputFormat().
//
// Threading: one thread uses an object at a time (the route, then the
// clip's stream thread).

#include "platform/errors/Errors.h"
#include "platform/media/Bitmap.h"
#include "recording/ClipSource.h"
#include "recording/MovieFile.h"
#include "recording/ZkdFormat.h"

#include <QString>

#include <cstdint>
#include <vector>

class CClipReader {
public:
    // A zkd clip lists at most this many frames.
    static constexpr size_t kMaxFrames = 50'000'000;

    // S_OK, or the failure of the clip's open (nothing is open then). A clip
    // without a frame does not open.
    zk::HRESULT OpenRead(const QString& path);
    void Close();

    // Reads frame `frame` into `destination` (OutputFormat().biSizeImage
    // bytes) and makes it the current frame. E_FAIL outside the clip or
    // when the frame cannot be decoded (the destination is then untouched).
    zk::HRESULT ReadFrame(int64_t frame, uint8_t* destination);

    int64_t FrameCount() const { return m_frameCount; }
    int64_t CurrentFrame() const { return m_currentFrame; }
    void SetCurrentFrame(int64_t frame) { m_currentFrame = frame; }
    double FramesPerSecond() const
    {
        return m_avi ? m_movie.FramesPerSecond() : m_source.FramesPerSecond();
    }
    const zk::BITMAPINFOHEADER& OutputFormat() const
    {
        return m_avi ? m_movie.ReadHeader() : m_source.OutputFormat();
    }
    bool IsZkd() const { return m_zkd; }
    const QString& Path() const { return m_path; }
    // zkd: the frame whose record holds `payloadPosition` (a position after
    // a record header), clamped to the clip's frames; 0 for other clips.
    int64_t FrameAtPosition(int64_t payloadPosition) const;
    bool HasAudio() const { return m_avi ? m_movie.HasAudio() : m_source.HasAudio(); }
    const zk::zkd::WaveFormatEx& AudioFormat() const { return m_source.AudioFormat(); }

private:
    bool ListZkdFrames(const QString& path);

    CClipSource m_source;
    CMovieFile m_movie;
    QString m_path;
    bool m_zkd = false;
    bool m_avi = false;
    std::vector<int64_t> m_records; // zkd: the video records' positions
    int64_t m_frameCount = 0;
    int64_t m_currentFrame = 0;
};
