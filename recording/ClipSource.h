#pragma once
// CClipSource: random access to single frames of a clip, by byte position, by
// fraction of the clip, by time, and one frame forward or back. zkd clips are
// read record by record with the key-frame search and the codec layer's
// decoders ("H264", "XVID" through the MPEG-4 decoder, "MJPG"); every other
// clip goes through the libav frame reader (ClipFrameReader.h), which also
// probes files whose extension it does not know.
//
// Frames come out as 32-bit BGRA of the output format, bottom-up while `flip`
// is set. A frame is written into the caller's destination only when it
// decoded completely, so a failed read leaves the destination untouched; a
// clip without a readable frame opens, and each of its reads fails with E_FAIL.
//
// zkd byte positions (current position, file end, first record, the fraction)
// mean something only for zkd clips; the libav reader is read by time.
//
// Threading: one thread uses an object at a time. Decoders open and close
// under the program's codec mutex, so objects on different threads may open
// and close at once.

#include "platform/errors/Errors.h"
#include "platform/media/Bitmap.h"
#include "recording/ClipSourceRules.h"
#include "recording/ZkdFormat.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct AVFrame;
struct SwsContext;

namespace zk {
class RecursiveMutex;
namespace codec {
struct DecoderInstance;
enum class CodecId : int32_t;
} // namespace codec
namespace zkd {
class ZkdFileSource;
}
namespace clip {
class ClipFrameReader;
// The codec layer's decoder for a zkd clip's fourcc ("H264", "XVID" through
// the MPEG-4 decoder, "MJPG"), or none.
std::optional<codec::CodecId> ZkdDecoderForFourCc(uint32_t fourcc);
// The fourcc as text, '?' for what does not print.
QString FourCcText(uint32_t fourcc);
// Opens a zkd clip and parses its start into `clip`: S_OK, the Win32 error
// with the top bit set, or E_FAIL (logged) for a start that does not parse.
HRESULT OpenZkdFile(const QString& path, zkd::ZkdFileSource& file, zkd::ZkdClipInfo& clip);
} // namespace clip
} // namespace zk

class CClipSource {
public:
    // `codecLock` guards every decoder open and close (the program's
    // CodecMutex() unless a test passes its own).
    explicit CClipSource(zk::RecursiveMutex* codecLock = nullptr);
    virtual ~CClipSource();
    CClipSource(const CClipSource&) = delete;
    CClipSource& operator=(const CClipSource&) = delete;

    // Opens any clip: ".zkd" through OpenZkd, anything else through the libav
    // reader. Failures close the object and return the failing result.
    zk::HRESULT Open(const QString& path);
    zk::HRESULT OpenZkd(const QString& path);

    // zkd: the video record found from `position` (forward: the first at or
    // after it; backwards: the last before it), decoded from its key frame.
    // S_OK, E_FAIL or E_OUTOFMEMORY.
    zk::HRESULT ReadFrameAt(int64_t position, uint8_t* destination, bool searchBackwards);
    // zkd: the frame at `fraction` of [first record, file end]; at the end
    // (1.0) it falls back to the last frame before the position.
    zk::HRESULT SeekFraction(uint8_t* destination, double fraction);
    // The frame shown at `timeHns` (100 ns). zkd: SeekFraction(time /
    // duration). Others: the frame whose display interval holds the time; a
    // time before the first frame gives the first, one at or past the end of
    // the last frame gives E_FAIL.
    zk::HRESULT ReadFrameAtTime(uint8_t* destination, int64_t timeHns);
    // zkd: the next frame after the last one read, and the one before it.
    zk::HRESULT NextFrame(uint8_t* destination);
    zk::HRESULT PreviousFrame(uint8_t* destination);
    // (current position - first record) / (file end - first record).
    double Fraction() const;
    // Takes the length of a clip still being written again. zkd: the file
    // end, the duration and with them every fraction follow it; others: the
    // duration (frame times stay). True when the clip grew.
    bool RefreshLength();
    void Close();

    bool IsOpen() const { return m_open; }
    const QString& Path() const { return m_path; }
    double FramesPerSecond() const { return m_framesPerSecond; }
    int32_t CustomFrameRate() const { return m_customFrameRate; }
    int64_t Duration() const { return m_duration; } // 100 ns
    bool HasAudio() const { return m_hasAudio; }
    bool Interlaced() const { return m_interlaced; }
    bool Flip() const { return m_flip; }
    void SetFlip(bool flip) { m_flip = flip; }
    const zk::clip::Rect& FrameRect() const { return m_frameRect; }
    const zk::clip::Rect& DisplayRect() const { return m_displayRect; }
    const zk::BITMAPINFOHEADER& InputFormat() const { return m_inputFormat; }
    // 32 bits, the frame size (or the output size); biSizeImage is what a
    // destination must hold.
    const zk::BITMAPINFOHEADER& OutputFormat() const { return m_outputFormat; }
    // Frames come out scaled to width x height (averaged down when smaller)
    // until the clip is closed; 0 x 0 gives the frame size again. Call after
    // opening.
    void SetOutputSize(int width, int height);
    const zk::zkd::WaveFormatEx& AudioFormat() const { return m_audioFormat; }
    int64_t CurrentPosition() const { return m_currentPosition; }
    int64_t FileEnd() const { return m_fileEnd; }
    int64_t FirstRecord() const { return m_firstRecord; }
    size_t FrameBufferBytes() const { return m_frameBuffer.size(); }

private:
    zk::HRESULT FailOpen(zk::HRESULT result);
    zk::HRESULT OpenZkdDecoder();
    void SetFrameSize(int32_t width, int32_t height);
    // Reads one record's header and payload into the frame buffer.
    zk::HRESULT ReadRecord(int64_t position, uint32_t* length);
    // Sends the payload to the decoder; keeps the last picture that came out.
    zk::HRESULT DecodeRecord(uint32_t length, bool* gotPicture);
    bool DrainDecoder(bool* gotPicture);
    zk::HRESULT ConvertPicture(uint8_t* destination);

    zk::RecursiveMutex& m_codecLock;
    QString m_path;
    double m_framesPerSecond = zk::clip::kDefaultFramesPerSecond;
    int32_t m_customFrameRate = 0;
    int64_t m_duration = 0;
    bool m_hasAudio = false;
    bool m_interlaced = true;
    bool m_flip = true;
    zk::zkd::WaveFormatEx m_audioFormat {};
    zk::clip::Rect m_frameRect;
    zk::clip::Rect m_displayRect;
    zk::BITMAPINFOHEADER m_inputFormat {};
    zk::BITMAPINFOHEADER m_outputFormat {};
    int64_t m_currentPosition = 0;
    int64_t m_fileEnd = 0;
    int64_t m_firstRecord = 0;
    std::vector<uint8_t> m_frameBuffer;
    bool m_open = false;

    // zkd
    std::unique_ptr<zk::zkd::ZkdFileSource> m_file;
    zk::zkd::ZkdClipInfo m_clip {};
    zk::codec::DecoderInstance* m_decoder = nullptr;
    AVFrame* m_picture = nullptr; // the last picture of a key-frame list
    SwsContext* m_converter = nullptr;
    int m_outputWidth = 0;
    int m_outputHeight = 0;
    int64_t m_readEnd = 0; // the end of the last record read: where NextFrame goes on

    // Every other clip
    std::unique_ptr<zk::clip::ClipFrameReader> m_reader;
};
