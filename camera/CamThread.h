#pragma once
// CamThread ("camthread"): the camera's processing thread. Each round takes
// the due audio blocks from the camera's AGCB and the next frame from its
// FGCB and feeds everything downstream: motion, overlays, the display
// surface, the layout, the web clients, the HLS writer, the webcast, and the
// posting image.
//
// CamThreadLoop holds the thread's settings (read once at its start) and its
// working state; Round is one pass of the loop and does no waiting of its
// own: the two waits on the new-data event (idle and presentation) go
// through CamThreadHooks::waitNewData, so tests run rounds on a test clock.
// The triggers, the watchdog and the automatic restart go through the loop's
// CamTriggers (camera/CamTriggers.h); live audio is a named member with an
// empty body; recording goes through the loop's ClipRecorder, snapshots
// through WriteSnapshotFile (camera/Snapshot.h).
//
// Times: 64-bit milliseconds of the camera's clock. Frame stamps and "now"
// are compared as milliseconds since the ring's stream start.
//
// Threading: one thread runs the loop. Flags other threads write (run, quit,
// display paused, signal lost, the slot's flags, the shared block's paused
// flag and free-space word) are read as atomics; the slot's counters are
// written through std::atomic_ref (AddShared/StoreShared).

#include "app/NeighbourServices.h"
#include "camera/CamTriggers.h"
#include "camera/CameraParts.h"
#include "camera/ClipRecorder.h"
#include "camera/FGCB.h"
#include "camera/TsMuxer.h"
#include "camera/Webcast.h"
#include "camera/Snapshot.h"
#include "platform/media/Bitmap.h"
#include "remote/LiveFrame.h"

#include <QImage>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class CCameraWnd;
class CMovieFile;
struct CameraStatus;
struct CameraThreadToken;

// The settings the thread reads once when it starts.
struct CamThreadSettings {
    int deinterlace = 0; // 0 off, 1 line averaging, 2 field doubling
    int audioSense = 10000;
    bool audioRecord = true;
    bool audioTrigger = false;
    bool timed = true;
    bool motionPost = false;
    bool useTimer = true;
    int postWidth = 0;
    int postHeight = 0;
    uint32_t rateS = 10;
    uint32_t motionTimeS = 10;
    int scaleFactor = 100;
    int castQuality = 85;
    int webcastAudioOffsetMs = 0;
    int movieType = 2;
    bool snapMotion = false;
    bool snapPeriodic = false;
    uint32_t snapSec = 10; // tenths of a second
    uint32_t snapMin = 100; // tenths of a minute
    int snapQuality = 50;
    int movieGroup = 0;
    int frameSize = 50;
    int movieQuality = 70;
    QString videoCodec = QStringLiteral("H264");
    uint32_t period = 100; // tenths of a minute
    uint32_t duration = 50; // tenths of a second
    uint32_t groupGb = 45;
    uint32_t breakTimeS = 28800;
    int movieFormat = 0;
    // Recording interval in microseconds.
    uint32_t recordingIntervalUs = 200000;
    uint32_t watchdogTimeoutS = 30; // 0: watchdog off
    // A picture without colour counts as no picture for the watchdog.
    bool colourlessIsLoss = false;
    bool autoReset = false;
    uint32_t autoResetHours = 24;
};

// Reads the settings of camera key `keyPath` ("Cameras\<name>").
// `cameraIntervalHns` is the camera's frame interval; the audio values are
// read only with `audioEnabled`, the posting values only with
// `postingEnabled`.
CamThreadSettings ReadCamThreadSettings(
    const QString& keyPath, uint32_t cameraIntervalHns, bool audioEnabled, bool postingEnabled);

// ---- pure steps ----

// De-interlaces a frame in place: `height` rows of `width` pixels of
// `bytesPerPixel` (3 or 4) bytes, rows in memory order. Frames of fewer than
// 480 rows are left alone; only the first three bytes of a pixel change.
// Mode 1 averages each odd row from 1 to the third-last of its neighbours
// (rounded down); mode 2 spreads the first half of the rows over the frame.
void DeinterlaceFrame(uint8_t* pixels, int width, int height, int bytesPerPixel, int mode);

// Level of one audio block: 8-bit mean |s - 128| * 128, 16-bit mean |s|.
uint32_t AudioBlockLevel(const uint8_t* data, size_t bytes, int bitsPerSample);

// The peak audio level within windows of 334 ms.
class AudioPeakMeter {
public:
    static constexpr uint64_t kWindowMs = 334;
    // A block's level at `nowMs`: a new window starts with this level once
    // the old one has lasted kWindowMs.
    void Add(uint32_t level, uint64_t nowMs);
    uint32_t Peak() const { return m_peak; }
    void Reset(uint64_t nowMs)
    {
        m_peak = 0;
        m_windowStart = nowMs;
    }

private:
    uint32_t m_peak = 0;
    uint64_t m_windowStart = 0;
};

// How long the loop holds a frame stamped `frameMs` (since the ring's stream
// start) when the stream is at `streamNowMs` and the frame before was taken
// `sinceLastMs` ago, at a camera interval of `intervalMs`: until the frame is
// due, but not past half an interval (at least kEarlyMs) after the frame
// before; none when that leaves less than kEarlyMs; at most kIdleWaitMs. The
// ring's schedule starts at the first picture's arrival, so a camera whose
// first picture came late has every later one stamped ahead by as much: those
// are taken as they come, one interval apart, while pictures that crowd in
// (a burst after a stall) are still spread out. A camera faster than its
// setting has every second, third... picture kept, the gaps between them
// varying by one of its own pictures (133 or 200 ms at 15 a second on a
// setting of 5): those are taken as they come too. A late picture holds back
// only the few after it.
uint32_t EarlyFrameWaitMs(uint64_t frameMs, uint64_t streamNowMs, uint64_t sinceLastMs, uint64_t intervalMs);

// Start of a grid of `periodMs` at `nowMs`: when the period divides a day,
// aligned so its points fall on local multiples of the period from midnight
// (`msOfDay`: local milliseconds since midnight); else `nowMs`.
uint64_t AlignedGridStart(uint64_t nowMs, uint64_t periodMs, uint64_t msOfDay);

// Whether a posting image is due.
bool PostingDue(const CamThreadSettings& s, uint32_t profile, bool paused, bool triggered,
    uint64_t sinceLastPostMs);

// The posting image: the upright frame scaled smoothly to "postwidth" x
// "postheight" (each 0 or less: the display size).
QImage MakePostingImage(const FrameView& frame, const CamThreadSettings& s, QSize displaySize);

// ---- what the loop reaches outside ----

// IWebcastSink, the webcast writer as the loop feeds it: camera/Webcast.h.

// The display mode camera threads see when their hooks name none: handed
// in by the application at its start (its remote-video mode), 0 until then.
// Any thread.
void SetCamThreadDisplayModeSource(std::function<int()> source);

// Every member has a default reaching the real program; tests replace
// single members.
struct CamThreadHooks {
    // Waits on the new-data event: `early` for a frame stamped ahead of now,
    // else the idle wait.
    std::function<void(uint32_t ms, bool early)> waitNewData;
    // The main window is shown; the camera has its own desktop window.
    std::function<bool()> mainWindowShown;
    std::function<bool()> ownDesktopWindow;
    // The program's display mode (0 live, 1 slow, 2 and up: none) and its
    // live frame-rate limit as an interval (ms).
    std::function<int()> displayMode;
    std::function<uint32_t()> liveFrameIntervalMs;
    // The program's display-reset flag.
    std::function<bool()> displayReset;
    // The camera's audio and posting as its last start set them up.
    std::function<bool()> audioEnabled;
    std::function<bool()> postingEnabled;
    // CMotionDetector::ProcessFrame, which may paint changed cells into the
    // frame, and CMotionDetector::Read after it.
    std::function<bool(uint8_t* pixels)> processMotion;
    std::function<CMotionDetector::Reading()> motionReading;
    // ILiveClient::WantsFrame / PushFrame / PushAudio on an entry of the
    // client lists. A frame is copied out of the ring only when some video
    // client wants it, once for all of them.
    std::function<bool(zk::live::ILiveClient* client)> wantsFrame;
    std::function<bool(zk::live::ILiveClient* client, int scalePercent, int quality,
        const zk::live::FramePtr& frame)>
        pushFrame;
    std::function<void(zk::live::ILiveClient* client, const uint8_t* data, uint32_t length)> pushAudio;
    // CTsMuxer::PushFrame / PushAudio, and the camera's NextHlsSegment.
    std::function<void(CTsMuxer& writer, uint32_t timeMs, const uint8_t* pixels)> hlsPushFrame;
    std::function<void(CTsMuxer& writer, const uint8_t* data, uint32_t length)> hlsPushAudio;
    std::function<void()> nextHlsSegment;
    // CLayoutWnd::OnCameraFrame and the video rectangle's invalidation.
    std::function<void(const FrameView& frame)> layoutFrame;
    std::function<void()> invalidateVideo;
    // The webcast, or none.
    IWebcastSink* webcast = nullptr;
    // The clip writers, files and clocks of the recorder.
    ClipRecorderHooks recorder;
    // The clip index, clips pane and clock of the automatic snapshots (each
    // member left empty: the camera's own m_snapshotHooks member).
    SnapshotHooks snapshot;
    // The watchdog's and the triggers' outside calls (each member left
    // empty: the real program; the recorder's and snapshot members: this
    // loop's).
    CamTriggerHooks triggers;
};

class CamThreadLoop {
public:
    static constexpr uint32_t kIdleWaitMs = 500;
    static constexpr uint64_t kEarlyMs = 10;
    static constexpr uint32_t kLockWaitMs = 2000;
    static constexpr uint32_t kClipDrainMs = 3000;
    static constexpr uint32_t kSlowDisplayMs = 20000;
    static constexpr uint32_t kGreyFill = 0x404040;

    CamThreadLoop(CCameraWnd& camera, CamThreadHooks hooks = {});
    ~CamThreadLoop();

    // Start of the thread: settings, clocks and grids, audio level fields.
    void Begin();
    // One round; false when the loop ends (run flag clear).
    bool Round();
    // End of the thread: clips closed (3000 ms drain, then abort), the
    // slot's clip path cleared.
    void End();
    // The recording control (after Begin).
    ClipRecorder* Recorder() const { return m_recorder.get(); }
    // The thread's loop: Begin, rounds while the camera runs and no quit is
    // pending, End.
    void Run(const CameraThreadToken* token);

    const CamThreadSettings& Settings() const { return m_s; }
    uint64_t LastFrameMs() const { return m_lastFrameMs; }
    // The last frame that showed a signal (with "colourlessIsLoss", the last
    // one with colour): the watchdog's clock.
    uint64_t LastSignalMs() const { return m_lastSignalMs; }
    uint64_t RunningMs() const { return m_runningMs; }
    uint64_t ActiveMs() const { return m_activeMs; }
    uint64_t AudioSampleFrames() const { return m_audioSampleFrames; }
    const AudioPeakMeter& Meter() const { return m_meter; }
    const CamTriggers& Triggers() const { return *m_triggers; }
    // A trigger that does not count (inactive profile, pause): the motion
    // snapshot time goes back one interval, so that the first snapshot of the
    // next counting trigger is taken at once.
    void MotionSnapshotSetBack();
    uint64_t SnapshotGridMs() const { return m_snapshotGridMs; }

private:
    void ProcessAudio(uint64_t now);
    void HandAudioOn(const AudioBlock& block);
    void CountFrame(FrameView& frame, uint64_t now);
    void DrawIntoFrame(FrameView& frame);
    void Display(const FrameView& frame, uint64_t now);
    void Distribute(const FrameView& frame);
    // The live frame of a ring frame for the web clients: the slot's pixels
    // lent to it (copied only when a client needs them), else copied.
    zk::live::FramePtr LiveFrame(const FrameView& frame, uint32_t timeMs);
    void Post(const FrameView& frame, uint64_t now);
    void RetireSpareHls();
    void HlsSegmentRequest(CTsMuxer& writer);
    // A bounded lock wait that timed out: logged once per start.
    void LockTimedOut(const char* what);
    bool ProgramPaused() const;

    // Appends the block to the live audio ring while the camera plays it.
    void LiveAudio(const AudioBlock& block);
    void RecordAudio(const AudioBlock& block);
    void DrawNoSignal(FrameView& frame);
    void Snapshots(const FrameView& frame, uint64_t now);
    void Recording(const FrameView& frame, uint64_t now);

    CCameraWnd& m_camera;
    CamThreadHooks m_hooks;
    CamThreadSettings m_s;
    CameraStatus* m_slot = nullptr;

    bool m_noFrame = true;
    uint64_t m_lastRoundMs = 0;
    uint64_t m_lastFrameMs = 0;
    uint64_t m_lastSignalMs = 0;
    uint64_t m_lastDisplayMs = 0;
    uint64_t m_lastPostMs = 0;
    uint64_t m_snapshotGridMs = 0;
    // The last motion snapshot (signed: set back before the clock's start).
    int64_t m_lastMotionSnapMs = 0;
    zk::JpegEncoder m_snapshotEncoder;
    uint64_t m_clipGridMs = 0;
    uint64_t m_runningMs = 0;
    uint64_t m_activeMs = 0;
    bool m_active = false;
    bool m_greyFilled = false;
    // The detector's state after the last frame counted.
    CMotionDetector::Reading m_motion;
    bool m_lockTimeoutLogged = false;
    AudioPeakMeter m_meter;
    uint64_t m_audioSampleFrames = 0;
    // Buffers of the frames' copies for web clients, reused once they let go.
    std::shared_ptr<zk::live::FrameBufferPool> m_framePool = std::make_shared<zk::live::FrameBufferPool>();
    std::unique_ptr<ClipRecorder> m_recorder;
    std::unique_ptr<CamTriggers> m_triggers;
    NoSignalPainter m_noSignal;
};

// The camera thread's body. Returns 0.
uint32_t CamThread(CCameraWnd& camera, std::shared_ptr<CameraThreadToken> token);
