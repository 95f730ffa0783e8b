#pragma once
// CMovieFile: the one object through which the program writes a video clip.
// The caller (a camera thread, the trim/export worker) hands in 32-bit
// bottom-up frames and PCM blocks with millisecond times; the object turns
// them into zkd records and a writer thread of its own appends them to the
// clip file.
//
// Containers: ".zkd" is written here. AVI, the libavformat outputs (".mp4" and
// the like with "H264") and WMV are not built yet: OpenWrite and OpenWmv
// return E_NOTIMPL for them and create nothing. Any other extension with a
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
// existing clip whose attributes hold read-only is never truncated.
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
#include <optional>
#include <vector>

class CXvidCodec;

namespace zk {
class WorkerThread;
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

    explicit CMovieFile(ClipWriterPeers& peers = ClipWriterPeers::Program());
    virtual ~CMovieFile();
    CMovieFile(const CMovieFile&) = delete;
    CMovieFile& operator=(const CMovieFile&) = delete;

    // Opens a clip for writing. Intervals in microseconds; `inputFormat` is a
    // 32-bit bottom-up header that must stay valid while the clip is open;
    // `audioFormat` is none or a PCM format with cbSize != 0. The codec name's
    // first four characters form the fourcc. Returns S_OK, E_NOTIMPL (AVI,
    // MP4), E_NOINTERFACE (codec), E_OUTOFMEMORY or E_FAIL; on a failure the
    // object is closed. Every open first closes with abort.
    virtual zk::HRESULT OpenWrite(uint32_t recordingIntervalUs, uint32_t cameraIntervalUs,
        const QString& path, const zk::BITMAPINFOHEADER* inputFormat,
        const WAVEFORMATEX* audioFormat, CodecState codecState, const QString& codecName,
        int quality, int frameSizeHint, uint32_t closeAttributes, int keyRate);

    // WMV clips: not built yet; E_NOTIMPL and nothing is created.
    virtual zk::HRESULT OpenWmv(const QString& path, const zk::BITMAPINFOHEADER* inputFormat,
        const WAVEFORMATEX* audioFormat, uint32_t cameraIntervalUs, int audioOffsetMs,
        const void* profile, uint32_t closeAttributes, uint32_t recordingIntervalUs);

    // One frame of the input format at a millisecond time. S_OK also when the
    // frame is dropped (out of order, queue full, time-lapse, compressor
    // without result); E_FAIL when nothing is open, the status is not 0 or
    // bits are missing; E_OUTOFMEMORY when no record can be made.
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

    virtual bool IsOpen() const { return m_open; }
    // Open and a frame was accepted since the last start of a run.
    virtual bool HasContent() const { return m_open && m_frameInRun; }
    // The open clip's file.
    virtual QString Path() const { return m_path; }

    // 0 running, 1 draining, 2 aborting, else the writer's failure code.
    virtual zk::HRESULT Status() const { return m_status.load(); }
    double FramesPerSecond() const { return m_framesPerSecond; }

    // Tests: called in the writer thread before each record is written.
    void SetWriteHookForTesting(std::function<void(const zk::recording::ClipQueueNode&)> hook)
    {
        m_writeHook = std::move(hook);
    }

private:
    zk::HRESULT FailOpen(zk::HRESULT result);
    void ApplyCloseAttributes();
    zk::HRESULT Queue(std::unique_ptr<zk::recording::ClipQueueNode> node);

    // Writer thread.
    uint32_t WriterThread();
    bool CreateClipFile();
    void WriteNode(zk::recording::ClipQueueNode& node);
    void WriteRecord(uint32_t flags, uint32_t time, const uint8_t* payload, int64_t length);
    void FlushEncoder();
    void SetWriteFailure();

    ClipWriterPeers& m_peers;

    // Shared by both threads.
    std::atomic<int32_t> m_status {0};
    zk::recording::ClipQueue m_queue;
    std::atomic<bool> m_fileCreated {false};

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
    bool m_timeLapse = false;
    uint32_t m_cameraIntervalUs = 0;
    uint32_t m_recordingIntervalUs = 0;
    uint32_t m_headerIntervalUs = 0;
    double m_framesPerSecond = 30.0;
    const zk::BITMAPINFOHEADER* m_inputFormat = nullptr;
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

    // Writer thread.
    int m_fd = -1;
    uint32_t m_lastVideoTime = 0;
    std::function<void(const zk::recording::ClipQueueNode&)> m_writeHook;
};
