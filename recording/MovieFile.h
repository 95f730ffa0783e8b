#pragma once
// CMovieFile: the one object through which the program writes a video clip.
// The caller (a camera thread, the trim/export worker) hands in 32-bit
// bottom-up frames and PCM blocks with millisecond times; the object turns
// them into zkd records and a writer thread of its own appends them to the
// clip file.
//
// Containers: ".zkd" is written here; ".avi" and every other container
// libavformat knows by the extension (".mp4", ".mkv" and the like, with
// "H264" video and AAC audio) go through a libavformat muxer over the
// writer's own file (MovieFileMuxer.cpp). WMV clips (OpenWmv,
// MovieFileWmv.cpp) are encoded and written in the caller's thread through
// the "asf" muxer; no writer thread runs for them. Any other extension with a
// codec other than "H264" gets a writer thread without output (its records
// are dropped).
//
// Video: "H264" is colour-converted into an encoder picture in the caller's
// thread and encoded by the "recording" encoder in the writer thread; "MJPG"
// and "XVID" are compressed in the caller's thread (Compressor.h); any other
// codec fails the open with E_NOINTERFACE.
//
// Timing: frames get a position (frame number) from the recording interval and
// a clip time in milliseconds with the time of every pause removed; clips
// without audio recorded at 2 s or more per frame are slowed (time scale) so
// they play at 2 frames per second, or 20 in time-lapse.
//
// File: created with an open-file-description write lock held while it is
// written (platform/paths IsOpenForWriting), header and formats first, then
// records in queue order, header and payload as separate writes, so a reader
// sees a growing file of whole records plus at most one incomplete one. An
// existing clip whose attributes hold read-only is never truncated. AVI and
// the muxer outputs write through the same locked descriptor, by way of an
// I/O context of ours with a 65,536-byte buffer. AVI stays below 1 GB of
// payload (AVI 1.0, no OpenDML), and a write failure of any container stops
// the clip with the Win32 error (top bit set) as its status, readable after
// Close, so a clip cut short is never taken for a good one.
//
// Threading: one caller thread uses the object (OpenWrite, AddVideoFrame,
// AddAudio, Pause, Close); the writer thread owns the output file and the
// encoding. The status word is shared by both (atomic). Close joins the
// writer thread without a limit.

#include "app/ClipsPaneAccess.h"
#include "app/WaveFormat.h"
#include "platform/errors/Errors.h"
#include "platform/media/Bitmap.h"
#include "recording/ClipQueue.h"
#include "recording/Compressor.h"
#include "recording/ZkdFormat.h"

#include <QString>

#include <functional>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <vector>

class CClipSource;
class CXvidCodec;
struct AVFormatContext;
struct AVIOContext;

namespace zk {
class WorkerThread;
}
namespace zk::wm {
struct WmProfile;
}
namespace zk::recording {
class AviIndexReader;
}

// What a clip writer tells the rest of the program, and the xvidcore binding
// it encodes with. The default reaches the application object (clip index,
// xvidcore) and the registered clips pane; tests pass their own.
class ClipWriterPeers {
public:
    virtual ~ClipWriterPeers() = default;
    // Adds the clip to the clip index or refreshes its entry. Called from the
    // caller's and the writer's thread.
    virtual void AddClip(const QString& path);
    // The clips pane (FTP backup queue, New folder test), or none.
    virtual IClipsPane* ClipsPane();
    // The loaded xvidcore binding, or none (the application object's, loaded
    // at start-up when the library is present).
    virtual CXvidCodec* Xvid();

    // The peers of the running program.
    static ClipWriterPeers& Program();
};

class CMovieFile {
public:
    // Saved Video for Windows codec state: kept with the clip's settings and
    // ignored by the codec-layer compressors.
    struct CodecState {
        const void* data = nullptr;
        uint32_t length = 0;
    };

    // Record flags and close attributes use the zkd and file-attribute words.
    static constexpr uint32_t kFrameBufferMinBytes = 262144;
    // An AVI clip takes no frame once its writer has taken this many payload
    // bytes (97 % of 2^30): the file stays an AVI 1.0 file.
    static constexpr uint64_t kAviByteLimit = 1041529569;
    // The muxer outputs' I/O buffer and audio gathering buffer.
    static constexpr int kIoBufferBytes = 65536;
    static constexpr int kAudioGatherBytes = 65536;

    // The AAC bit-rate value of a clip with this audio (x 1,024 bits per
    // second): 32 for low rates, 64 otherwise.
    static int AacBitrateValue(uint32_t samplesPerSec, uint32_t channels);

    explicit CMovieFile(ClipWriterPeers& peers = ClipWriterPeers::Program());
    virtual ~CMovieFile();
    CMovieFile(const CMovieFile&) = delete;
    CMovieFile& operator=(const CMovieFile&) = delete;

    // Opens a clip for writing. Intervals in microseconds; `inputFormat` is a
    // 32-bit bottom-up header that must stay valid while the clip is open;
    // `audioFormat` is none or a PCM format with cbSize != 0. The codec name's
    // first four characters form the fourcc. Returns S_OK, E_NOINTERFACE
    // (codec), E_OUTOFMEMORY, E_FAIL (also: a container libavformat does not
    // know, or its encoders or header failed) or, when a muxer clip's file
    // cannot be created, the Win32 error with the top bit set; on a failure
    // the object is closed. Every open first closes with abort.
    virtual zk::HRESULT OpenWrite(uint32_t recordingIntervalUs, uint32_t cameraIntervalUs,
        const QString& path, const zk::BITMAPINFOHEADER* inputFormat,
        const WAVEFORMATEX* audioFormat, CodecState codecState, const QString& codecName,
        int quality, int frameSizeHint, uint32_t closeAttributes, int keyRate);

    // Opens a WMV clip. `inputFormat` (32-bit bottom-up frames) stays valid
    // while the clip is open; `audioFormat` is none or PCM with cbSize != 0
    // and gives the clip audio only when the profile has 2 streams. Audio
    // written later goes to the file `audioOffsetMs` later (a negative offset
    // drops the audio of its first ms). Clips without audio at 500,000 us or
    // more per frame are slowed as OpenWrite's; the video is described at
    // min(recording interval, 500,000 us) per frame. Returns S_OK, E_FAIL
    // (also: an encoder the profile's values refuse), E_OUTOFMEMORY or, when
    // the file cannot be created, the Win32 error with the top bit set.
    virtual zk::HRESULT OpenWmv(const QString& path, const zk::BITMAPINFOHEADER* inputFormat,
        const WAVEFORMATEX* audioFormat, uint32_t cameraIntervalUs, int audioOffsetMs,
        const zk::wm::WmProfile* profile, uint32_t closeAttributes, uint32_t recordingIntervalUs);

    // One frame of the input format at a millisecond time. S_OK also when the
    // frame is dropped (out of order, queue full, time-lapse, compressor
    // without result); E_FAIL when nothing is open, the status is not 0,
    // bits are missing or an AVI clip reached kAviByteLimit (error text "AVI
    // 1GB limitation"); E_OUTOFMEMORY when no record can be made.
    virtual zk::HRESULT AddVideoFrame(const uint8_t* bits, uint32_t timeMs);

    // One block of PCM in the clip's audio format. S_OK also when dropped
    // before the first frame of a run; E_FAIL when the status is not 0, the
    // length is 0, no writer runs, the clip has no audio format or the block
    // is longer than a record may be.
    virtual zk::HRESULT AddAudio(const uint8_t* bytes, uint32_t length);

    // The recording stops inside the clip: audio is padded with silence up to
    // the video's length, and the next frame starts a new run that continues
    // the clip's timeline.
    virtual void Pause();

    // Finishes the clip: `abort` false writes what is queued (and what the
    // H.264 encoder still holds), true drops it. Then the clip gets its close
    // attributes (with the current read-only bit), is queued for backup when
    // they hold archive and refreshed in the clip index when it lies in New,
    // provided a frame was accepted since the open. Always returns 0.
    virtual zk::HRESULT Close(bool abort);

    // Any thread: a normal close in progress (or the next one) drops what is
    // still queued instead of writing it, as an abort does.
    virtual void RequestAbort();

    // Opens a clip for reading frames: ".jpg" is one frame (a picture that
    // does not decode: 0x80000570); ".avi" must pass the RIFF structure check
    // (0x80000570, E_ACCESSDENIED); AVI and every other clip the clip source
    // plays are read through it (its failure). Afterwards ReadHeader,
    // FramesPerSecond, FrameCount (at least 1), DurationHns and HasAudio
    // describe the clip. Closes first.
    virtual zk::HRESULT OpenRead(const QString& path);
    // Frame n as 32-bit bottom-up pixels of ReadHeader's format. E_FAIL when
    // nothing is open for reading or the frame cannot be read; the
    // destination is then left as it was.
    virtual zk::HRESULT ReadFrame(int32_t n, uint8_t* destination);
    const zk::BITMAPINFOHEADER& ReadHeader() const { return m_readHeader; }
    int32_t FrameCount() const { return m_frameCount; }
    // The frame a step from frame n lands on, forward or back: the next or
    // the previous picture of an indexed AVI clip (its empty samples show the
    // picture before them), else n + 1 or n - 1. -1 past either end.
    int32_t StepFrame(int32_t n, bool forward) const;
    // A clip still being written and read without an index (an AVI has none
    // until it is finished): its length is taken again, frame numbers keep
    // their times. True when FrameCount and DurationHns grew.
    bool RefreshLength();
    // Tests: packets an AVI clip's decoder was given since the open.
    int AviDecodeCallsForTesting() const;
    int64_t DurationHns() const { return m_durationHns; }
    bool HasAudio() const { return m_hasAudio; }

    virtual bool IsOpen() const { return m_open; }
    // Open and a frame was accepted since the last start of a run.
    virtual bool HasContent() const { return m_open && m_frameInRun; }
    // The open clip's file.
    virtual QString Path() const { return m_path; }

    // 0 running, 1 draining, 2 aborting, else the writer's failure code. A
    // failure stays readable after Close, until the next open.
    virtual zk::HRESULT Status() const { return m_status.load(); }
    // The text of the last failure ("AVI 1GB limitation", "Write ..."), kept
    // after Close until the next open.
    virtual QString ErrorText() const;
    double FramesPerSecond() const { return m_framesPerSecond; }

    // Tests: called in the writer thread before each record is written.
    void SetWriteHookForTesting(std::function<void(const zk::recording::ClipQueueNode&)> hook)
    {
        m_writeHook = std::move(hook);
    }

    // Tests: called in the writer thread with each payload as it goes to the
    // file (after the H.264 encoder for pictures).
    void SetPayloadHookForTesting(
        std::function<void(bool audio, uint32_t flags, const uint8_t*, size_t)> hook)
    {
        m_payloadHook = std::move(hook);
    }
    // Tests: every write to an AVI or muxer clip file goes through `seam`
    // (returns the bytes written or -1 with errno set), in place of write().
    void SetFileWriteSeamForTesting(std::function<ssize_t(int, const uint8_t*, size_t)> seam)
    {
        m_writeSeam = std::move(seam);
    }
    // Tests: the AVI payload count starts at `bytes` for the next AVI clip.
    void SetAviBytesForTesting(uint64_t bytes) { m_aviBytesStart = bytes; }

private:
    zk::HRESULT FailOpen(zk::HRESULT result);
    void SetErrorText(const QString& text);
    void SetFailure(zk::HRESULT failure);
    void ApplyCloseAttributes();
    zk::HRESULT Queue(std::unique_ptr<zk::recording::ClipQueueNode> node);

    // Writer thread.
    uint32_t WriterThread();
    bool CreateClipFile();
    void CloseClipFile();
    void WriteNode(zk::recording::ClipQueueNode& node);
    void WriteRecord(uint32_t flags, uint32_t time, const uint8_t* payload, int64_t length);
    void FlushEncoder();
    void SetWriteFailure();
    void WritePayload(const zk::recording::ClipQueueNode& node, uint32_t flags, uint32_t time,
        const uint8_t* payload, int64_t length);

    // Reading (MovieFileRead.cpp).
    zk::HRESULT OpenJpeg(const QString& path);
    zk::HRESULT OpenClipSource(const QString& path);
    zk::HRESULT OpenAvi(const QString& path);
    void CloseReader();

    // WMV (MovieFileWmv.cpp), all in the caller's thread.
    zk::HRESULT SetupWmWriter(const QString& path, const zk::BITMAPINFOHEADER* inputFormat,
        const WAVEFORMATEX* audioFormat, uint32_t frameIntervalUs,
        const zk::wm::WmProfile& profile);
    zk::HRESULT WriteWmvFrame(const uint8_t* bits, uint32_t scaledTime, int32_t position);
    zk::HRESULT WriteWmvAudio(const uint8_t* bytes, uint32_t length);
    void FinishWmv();

    // AVI and muxer outputs (MovieFileMuxer.cpp).
    zk::HRESULT OpenMuxerClip(const QString& extension); // caller, in OpenWrite
    bool OpenClipFileForMuxer();
    bool CreateAviClip(); // writer thread
    bool OpenIoContext();
    void WriteAviNode(const zk::recording::ClipQueueNode& node, uint32_t flags,
        const uint8_t* payload, int64_t length);
    void WriteMuxerVideo(uint32_t flags, const uint8_t* payload, int64_t length);
    void WriteMuxerAudio(const uint8_t* bytes, int64_t length);
    void WriteMuxerPacket(int streamIndex, const uint8_t* payload, int64_t length, bool key,
        int64_t pts, int64_t dts, const zk::recording::ClipQueueNode* node);
    void FlushAudioEncoder();
    void PadAviAudio();
    void FinishMuxer(); // writer thread, at its end
    void FreeMuxer(); // after the writer ended
    bool CheckMuxerResult(int result, bool audio, int32_t position, int64_t size);
    static int IoWrite(void* opaque, uint8_t* buffer, int size);
    static int64_t IoSeek(void* opaque, int64_t offset, int whence);

    ClipWriterPeers& m_peers;

    // Shared by both threads.
    std::atomic<int32_t> m_status {0};
    zk::recording::ClipQueue m_queue;
    std::atomic<bool> m_fileCreated {false};
    // Payload bytes an AVI writer took from the queue (read by the caller).
    std::atomic<uint64_t> m_aviBytes {0};
    mutable std::mutex m_errorLock;
    QString m_errorText;

    // Fixed while a clip is open (set before the writer starts).
    std::unique_ptr<zk::WorkerThread> m_writer;
    QString m_path;
    uint32_t m_closeAttributes = 0;
    bool m_open = false;
    uint32_t m_fourcc = 0;
    int m_quality = 0;
    int m_frameSizeHint = 0;
    int m_keyRate = 0;
    double m_timeScale = 1.0;
    bool m_isZkd = false;
    bool m_isAvi = false;
    bool m_timeLapse = false;
    uint32_t m_cameraIntervalUs = 0;
    uint32_t m_recordingIntervalUs = 0;
    uint32_t m_headerIntervalUs = 0;
    double m_framesPerSecond = 30.0;
    const zk::BITMAPINFOHEADER* m_inputFormat = nullptr;
    zk::BITMAPINFOHEADER m_outputFormat {};
    std::optional<zk::zkd::WaveFormatEx> m_audioFormat;
    std::vector<uint8_t> m_codecState;
    std::vector<uint8_t> m_clipStart; // file header and formats
    zk::zkd::ZkdClipInfo m_clip {}; // the record caps of the clip

    // Caller's thread.
    std::vector<uint8_t> m_frameBuffer;
    std::unique_ptr<zk::recording::FrameCompressor> m_compressor;
    bool m_runStarted = false;
    bool m_frameInRun = false;
    bool m_frameSinceOpen = false;
    uint32_t m_firstTime = 0;
    uint32_t m_lastTime = 0;
    uint32_t m_clockOffset = 0;
    uint32_t m_lastIndexRefresh = 0;
    int32_t m_nextPosition = 0;
    uint32_t m_audioSamples = 0;

    // The H.264 encoder: pictures are converted in the caller's thread and
    // encoded in the writer thread; opened and closed by the caller.
    zk::codec::EncoderInstance* m_videoEncoder = nullptr;

    // The AAC encoder of a muxer clip (writer thread once started).
    zk::codec::EncoderInstance* m_audioEncoder = nullptr;

    // The muxer of AVI and the other libavformat outputs: made in OpenWrite
    // (MP4 and the like) or by the writer thread (AVI), used by the writer
    // thread, freed by Close after the writer ended.
    AVFormatContext* m_muxer = nullptr;
    AVIOContext* m_io = nullptr;
    bool m_muxerHeaderWritten = false;
    // Added to the audio encoder's time stamps (stream units): a WMV clip's
    // audio offset and the time of its first written block.
    int64_t m_muxerAudioShift = 0;
    bool m_isWmv = false;
    bool m_wmAudioStarted = false;
    int m_wmAudioOffsetMs = 0;
    int m_aviVideoStream = -1;
    int m_aviAudioStream = -1;

    // Reading.
    bool m_reading = false;
    zk::BITMAPINFOHEADER m_readHeader {};
    int32_t m_frameCount = 1;
    int64_t m_durationHns = 0;
    bool m_hasAudio = false;
    int32_t m_lastReadFrame = -1;
    std::vector<uint8_t> m_jpegPixels; // a JPEG's one frame, bottom-up
    std::unique_ptr<CClipSource> m_source;
    std::unique_ptr<zk::recording::AviIndexReader> m_avi; // an indexed AVI clip

    // Writer thread.
    int m_fd = -1;
    uint32_t m_lastVideoTime = 0;
    int32_t m_aviBase = 0;
    int32_t m_aviNextFrame = 0;
    bool m_aviFirstWritten = false;
    int64_t m_aviAudioPosition = 0;
    std::vector<uint8_t> m_gather;
    std::function<void(const zk::recording::ClipQueueNode&)> m_writeHook;
    std::function<void(bool, uint32_t, const uint8_t*, size_t)> m_payloadHook;
    std::function<ssize_t(int, const uint8_t*, size_t)> m_writeSeam;
    int m_ioErrno = 0; // the errno of the failed file write
    uint64_t m_aviBytesStart = 0;
};
