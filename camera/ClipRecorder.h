#pragma once
// Recording control: each frame the camera thread handles, the recorder
// decides whether the camera records, opens and ends clips, writes the frames
// from before a trigger at the start of a triggered clip, cuts clips at their
// size and time limits, and feeds the short e-mail clip.
//
// Clips are ended off the camera thread: a clip that is cut, paused without
// combining, or finished is handed to the camera's ClipCloser, which writes
// what its queue still holds on a thread of its own, so the camera thread
// opens the next clip at once and loses no frames. The camera's stop waits
// for the closer a bounded time and then aborts what is left.
//
// A clip disk short of space (less than kMinFreeKb free, measured every
// kSpaceCheckMs of the camera clock, or a write that failed for lack of space)
// pauses the recording: the open clip goes to the closer, which finishes it
// into a whole clip the storage manager can move or remove, and the storage
// manager is asked for a pass at once (again every kSpaceRequestMs while the
// pause lasts). The first check that finds the space again resumes the
// recording in a new clip. Pause and resume are logged with the free space.
//
// Threading: the recorder runs on the camera thread. The closer's thread only
// closes the writers handed to it.

#include "camera/FGCB.h"
#include "platform/clock/Clock.h"
#include "platform/errors/Errors.h"
#include "recording/MovieFile.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class CCameraWnd;
struct AudioBlock;
struct CameraStatus;
struct CamThreadSettings;

// ---- the rules, without state ----

enum class RecordStep {
    Skip, // nothing to do this frame
    Record, // open a clip when none is open, and write the frame
    Pause, // keep the clip, paused (combine mode)
    Close, // end the clip
};

struct RecordInputs {
    bool manual = false; // the slot's manual-recording flag
    bool active = false; // schedule profile 1 or more and the program not paused
    bool continuous = false; // the detector's profile records continuously
    int mode = 2; // "movietype": 0 periodic, 1 while active, 2 on trigger
    uint64_t activeMs = 0;
    bool triggered = false;
    bool gridRecords = false; // mode 0: the grid is in its recording part
    bool clipOpen = false;
    bool combine = false; // "moviegroup" set and "breaktime" not 0
};

// What the camera does with its clip this frame (the free-space check comes
// first and is the caller's).
RecordStep DecideRecording(const RecordInputs& in);

// Whether the periodic grid records at `nowMs`: it records from one period
// after `gridStartMs` for `durationMs`, and the start moves on by whole
// periods once a period and its recording are over.
bool GridRecords(uint64_t nowMs, uint64_t& gridStartMs, uint64_t periodMs, uint64_t durationMs);
// An inactive camera's grid: moved on by whole periods until `nowMs` lies in
// its current period.
void KeepGridCurrent(uint64_t nowMs, uint64_t& gridStartMs, uint64_t periodMs);

// The local calendar date and time of day of a moment.
struct LocalTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int secondsOfDay = 0;
};
using LocalTimeFn = std::function<LocalTime(int64_t epochSeconds)>;
LocalTime SystemLocalTime(int64_t epochSeconds);

// Whether a clip started at `startS` is past its time limit `breakTimeS` at
// `nowS` (seconds since 1970): whole days are counted in local dates, a
// divisor of a day in slots of local time from midnight, anything else as
// the clip's age.
bool TimeLimitReached(int64_t startS, int64_t nowS, uint32_t breakTimeS, const LocalTimeFn& local);

// A clip's file path, or the refusal of the name.
struct ClipPath {
    QString path;
    zk::HRESULT error = 0;
};
// Names tried after the first when a clip of that name exists ("_2" up to).
inline constexpr int kMaxClipNameSuffix = 9999;
// The checked path of `expandedName` without an extension, by the rules of
// MakeClipPath below.
ClipPath ClipBasePath(const QString& folder, const QString& expandedName);
// Candidate `n` of the free-name rule: the base and extension for n 1, else
// the base, "_n" and the extension.
QString NumberedClipPath(const QString& base, int n, const QString& extension);
// The path of clip `expandedName` (the file-name template after its macros)
// in `folder`, with `extension`. "\" separates like "/". A name starting
// with "/" or a drive ("X:") is a full path (drives mapped into the data
// root); any other stays inside the folder. Names with a ".." component or a
// control character, or that leave the folder, are refused with
// E_ACCESSDENIED. A path that `exists` gets "_2", "_3", ... before the
// extension: no clip overwrites another.
ClipPath MakeClipPath(const QString& folder, const QString& expandedName, const QString& extension,
    const std::function<bool(const QString&)>& exists);

// The logged text of a clip that could not be opened (`writing` false) or
// written.
QString ClipFailureText(zk::HRESULT code, const QString& videoCodec, bool writing);

// The container extension of "movieformat"; empty: no recording.
QString ClipExtension(int movieFormat);

// The bytes of silence for one frame of `format` recorded at
// `recordingIntervalUs`, and the byte it is made of (0x80 for 8-bit PCM).
uint32_t SilenceBytes(const WAVEFORMATEX& format, uint32_t recordingIntervalUs);
uint8_t SilenceByte(const WAVEFORMATEX& format);

// ---- the closer ----

// A clip being written: the writer and the frame format it was opened with,
// which must live as long as the writer.
struct OpenClip {
    std::unique_ptr<CMovieFile> writer;
    zk::BITMAPINFOHEADER format {};
    int64_t startS = 0; // the clip's start, seconds since 1970
    uint64_t firstFrameMs = 0; // frame time of its first frame
    uint64_t lastFrameMs = 0; // frame time of the last frame written
    bool started = false; // a frame was written
    bool triggered = false; // opened by a trigger: starts with the frames before it
    // Told on the closer's thread how the close went: 0 written whole, the
    // writer's failure, or E_ABORT when what was queued was dropped.
    std::function<void(zk::HRESULT)> closed;
};

// Ends clips off the camera thread, one after the other, each with its
// queue written.
class ClipCloser {
public:
    explicit ClipCloser(zk::Clock& clock);
    // Aborts what is still draining and waits for it.
    ~ClipCloser();
    ClipCloser(const ClipCloser&) = delete;
    ClipCloser& operator=(const ClipCloser&) = delete;

    void Hand(std::unique_ptr<OpenClip> clip);
    // Whether `writer` is still being closed.
    bool Closing(const CMovieFile* writer) const;
    bool Idle() const;
    // Waits up to `ms` of the clock for every drain to end, then aborts the
    // rest and waits for them.
    void Finish(uint32_t ms);

private:
    void Run();

    zk::Clock& m_clock;
    mutable std::mutex m_mutex;
    std::condition_variable_any m_changed;
    std::deque<std::unique_ptr<OpenClip>> m_queue;
    std::unique_ptr<OpenClip> m_current;
    bool m_quit = false;
    std::thread m_thread;
};

// ---- the recorder ----

// What the recorder reaches outside the camera; every member has a default
// reaching the real program.
struct ClipRecorderHooks {
    std::function<std::unique_ptr<CMovieFile>()> makeWriter;
    // The clip file's size in bytes (-1 when unknown).
    std::function<int64_t(const QString& path)> fileBytes;
    std::function<bool(const QString& path)> exists;
    LocalTimeFn localTime;
    // Seconds since 1970 (clip starts and time limits).
    std::function<int64_t()> epochSeconds;
    // The file-name template after its macros, at `epochSeconds`.
    std::function<QString(const QString& nameTemplate, int64_t epochSeconds)> expandName;
    // The camera's border and the main window's camera status pane.
    std::function<void()> refreshIndicators;
    // Free bytes of the volume of a folder; nothing when unknown.
    std::function<std::optional<uint64_t>(const QString& folder)> freeBytes;
    // Asks the storage manager for a pass at once; `reason` goes to its log.
    std::function<void(const QString& reason)> needSpace;
};

class ClipRecorder {
public:
    static constexpr uint32_t kMinFreeKb = 1024;
    static constexpr uint64_t kSpaceCheckMs = 250;
    static constexpr uint64_t kSpaceRequestMs = 10000;
    static constexpr uint64_t kSizeCheckMs = 2000;
    static constexpr uint64_t kErrorLogMs = 10000;
    static constexpr uint64_t kEmailSpacingMs = 90;
    static constexpr uint64_t kEmailLengthMs = 10000;

    ClipRecorder(CCameraWnd& camera, const CamThreadSettings& settings, CameraStatus* slot,
        ClipRecorderHooks hooks = {});
    ~ClipRecorder();
    ClipRecorder(const ClipRecorder&) = delete;
    ClipRecorder& operator=(const ClipRecorder&) = delete;

    // One handled frame at `now` (the camera clock) with the loop's active
    // state and its clip grid.
    void Frame(
        const FrameView& frame, uint64_t now, bool active, uint64_t activeMs, uint64_t& clipGridMs);
    // An audio block for both open clips.
    void Audio(const AudioBlock& block);

    // Opens the e-mail clip on the camera's e-mail clip path (at a counting
    // trigger). Nothing while one is open or still draining.
    zk::HRESULT OpenEmailClip();
    // Hands the running clip to the closer (which drains it) and clears the
    // slot's clip path: the next trigger starts a new clip.
    void CutClip() { EndClip(); }
    // An e-mail clip is open or still draining.
    bool EmailClipOpen() const;
    // How the last e-mail clip ended: 0 written whole, else its failure
    // (E_ABORT when the end of the thread dropped what was queued). 1 while
    // none has ended yet.
    zk::HRESULT EmailClipStatus() const { return m_emailStatus->load(); }

    // The recording waits for space on the clip disk.
    bool PausedForSpace() const { return m_spacePaused; }

    // The open clip's writer, for tests.
    CMovieFile* Writer() const { return m_clip ? m_clip->writer.get() : nullptr; }
    ClipCloser& Closer() { return m_closer; }

    // End of the thread: both clips handed over, drained for at most `ms`,
    // then aborted; the slot's clip path cleared.
    void End(uint32_t ms);

private:
    // Whether the clip disk has room to record, measured every
    // kSpaceCheckMs; pauses the recording when it is `wanted` (a clip is open
    // or the frame would be recorded) and resumes it as the space comes back.
    bool SpaceToRecord(uint64_t now, bool wanted);
    void PauseForSpace(uint64_t now, const QString& reason);
    // The folder whose volume is measured: the open clip's, else New's.
    QString SpaceFolder() const;
    void LogClip(const QString& text, int level);
    void Open(bool triggered, uint64_t now);
    void Write(const FrameView& frame, uint64_t now);
    void WritePreTrigger(const FrameView& current);
    void Silence();
    void CheckLimits(uint64_t now);
    void EndClip();
    void Failed(zk::HRESULT code, bool writing, uint64_t now);
    void UpdateIndicator();
    void EmailFrame(const FrameView& frame);
    void EndEmailClip();
    const WAVEFORMATEX* RecordedAudio() const;

    CCameraWnd& m_camera;
    const CamThreadSettings& m_s;
    CameraStatus* m_slot;
    ClipRecorderHooks m_hooks;
    zk::Clock& m_clock;
    ClipCloser m_closer;
    std::unique_ptr<OpenClip> m_clip;
    std::unique_ptr<OpenClip> m_email;
    bool m_emailHanded = false; // an e-mail clip went to the closer
    std::shared_ptr<std::atomic<zk::HRESULT>> m_emailStatus
        = std::make_shared<std::atomic<zk::HRESULT>>(1);
    uint64_t m_lastErrorMs = 0;
    bool m_errorLogged = false;
    uint64_t m_lastSizeCheckMs = 0;
    bool m_indicator = false;
    bool m_spacePaused = false;
    bool m_spaceChecked = false;
    bool m_spaceLow = false;
    QString m_spaceText; // the last measure: "<n> KB free in <folder>"
    uint64_t m_lastSpaceCheckMs = 0;
    uint64_t m_lastSpaceRequestMs = 0;
    // "clips" "path", read at the start and at each open.
    QString m_clipsFolder;
    std::vector<uint8_t> m_silence;
};
