#pragma once
// The camera thread's trigger rules: the automatic restart after an up-time,
// the signal-loss watchdog (trigger, reconnect, reset), the audio-level
// trigger, the "No signal" notice, and the publishing of the motion and
// trigger states (status slot, camera key values, window behaviour).
//
// The rules themselves are pure (SignalWatchdog, AudioHistoryStep,
// PackMotionQ, TriggerCounts, PlanTrigger); CamTriggers applies them inside
// the loop through CamTriggerHooks, so tests drive it with a test clock and
// fakes.
//
// Times are 64-bit milliseconds of the camera's clock. Everything here runs
// on the camera thread; the detector's triggered state is shared with other
// threads and changed only through the detector's own calls.

#include "camera/FGCB.h"
#include "camera/MotionDetector.h"

#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

class CAServer;
class CCameraWnd;
struct CameraStatus;

// ---- automatic restart ----

// Whether a camera running `runningMs` is due for its automatic restart
// ("autoresethrs" below 1 counts as 1; the product is taken in 64 bits).
bool AutoResetDue(bool autoReset, uint32_t hours, uint64_t runningMs);

// ---- the watchdog ----

// The camera key's "Watchdog" values read at each use.
struct WatchdogRules {
    bool trigger = false;
    bool continuous = false;
    uint32_t triggerAfter = 2;
    bool reconnect = true;
    uint32_t retries = 5;
};
WatchdogRules ReadWatchdogRules(const QString& keyPath);

// Whether a picture has no colour, as a capture card's picture of a lost
// signal: of a grid of kColourlessGrid x kColourlessGrid pixels spread over
// the picture, at most one in kColourlessShare has colour (a small coloured
// logo or a caption leaves a picture colourless). A pixel has colour when
// its channels are more than kColourlessFloor apart and more than a
// kColourlessRatio-th of its luma (BT.601) apart: colour is judged against
// brightness, so a dark scene (navy 9, 12, 29) or a grey day's scene
// (concrete 134, 128, 120) has colour, while a card's black, grey or white
// screen and its colourless static, whose channels differ by rounding only,
// do not. A picture with no colour and detail (a black-and-white camera) is
// monochrome video too. `pixels` holds `height` rows of `width` 32-bit BGRX
// pixels; an empty picture is not colourless.
inline constexpr int kColourlessGrid = 16;
inline constexpr int kColourlessFloor = 6;
inline constexpr int kColourlessRatio = 16;
inline constexpr int kColourlessShare = 16;
bool ColourlessPicture(const uint8_t* pixels, int width, int height);

// What one watchdog step sees of the camera.
struct WatchdogInput {
    uint64_t nowMs = 0;
    uint64_t lastFrameMs = 0;
    bool networkVideo = false; // the camera leads a network video connection
    bool networkAudio = false; // the camera has a network audio connection
    uint64_t audioLastCallbackMs = 0;
};

// What the loop does after a step, in this order.
struct WatchdogActions {
    bool trigger = false; // trigger the camera (a watchdog trigger)
    bool audioReconnect = false; // reconnect the audio; its callback time is now
    bool timedOut = false; // the video timed out: clear the detection, count in the slot
    bool reconnect = false; // reconnect the video, suspend motion detection
    bool reset = false; // restart the camera and leave the loop
};

// The signal-loss state machine: receiving -> lost (a time-out; count 1, 2,
// ...) -> receiving (the next due frame). The two consecutive-time-out counts
// ("retries" and "triggerafter") rise and clear together, so one count
// serves both.
class SignalWatchdog {
public:
    static constexpr uint64_t kTriggerDelayMs = 5000;

    // A time-out of 0 turns the watchdog off.
    void Start(uint32_t timeoutS, uint64_t nowMs);
    bool Enabled() const { return m_timeoutMs != 0; }
    // One round; `rules` is asked only when a value is needed.
    WatchdogActions Step(const WatchdogInput& in, const std::function<WatchdogRules()>& rules);
    // A due frame arrived; true when it ended a signal loss.
    bool FrameArrived();

    bool Lost() const { return m_lost; }
    bool CheckPending() const { return m_checkPending; }
    uint32_t Timeouts() const { return m_timeouts; }

private:
    uint64_t m_timeoutMs = 0;
    uint64_t m_lastTimeoutMs = 0;
    bool m_lost = false;
    bool m_checkPending = false;
    uint32_t m_timeouts = 0;
};

// ---- the audio trigger ----

inline constexpr uint32_t kAudioHistoryMask = 0x1F;
// Shifts one block into the 5-bit loud-block history: loud when the
// trigger is on and `level` reaches 32767 - `audioSense`.
uint32_t AudioHistoryStep(uint32_t history, uint32_t level, bool audioTrigger, int audioSense);
// Three or more loud blocks of the last five.
bool AudioHistoryFires(uint32_t history);

// ---- publishing ----

// "motion_q": bits 31-24 left + right, 23-16 top + bottom, 15-8 2 x width,
// 7-0 2 x height, in cells, each field saturated at 255.
uint32_t PackMotionQ(const zk::motion::CellRect& rect);
// "motion_blob": half the cell size in pixels.
inline uint32_t MotionBlobOf(int cellSize)
{
    return uint32_t(cellSize > 0 ? cellSize / 2 : 0);
}

// A trigger counts while the camera runs, its profile is above 0, the
// detector is triggered and the program is not paused.
bool TriggerCounts(bool run, uint32_t profile, bool triggered, bool paused);

struct TriggerSituation {
    bool counts = false;
    int recordingMode = 0; // "movietype"
    bool cutMotion = false; // "Clips" "cutmotion"
    bool hasEmailClipPath = false;
    bool emailClipOpen = false;
    bool signalLost = false;
    bool autoRestore = false;
    bool ownDesktopWindow = false;
    bool serviceMode = false;
};
enum class RestoreAction { None, SlotBringToFront, CameraTimer800, MainTimer777 };
struct TriggerPlan {
    bool cutClip = false;
    bool openEmailClip = false;
    RestoreAction restore = RestoreAction::None;
    // The trigger does not count: the motion snapshot clock goes back.
    bool snapshotSetBack = false;
};
TriggerPlan PlanTrigger(const TriggerSituation& s);

// Camera key values written only when they change. A write that fails stays
// pending and is tried again at the next Flush.
class ValuePublisher {
public:
    enum Name { kMotion, kTriggered, kMotionQ, kMotionBlob, kNameCount };
    static const char* NameOf(Name name);
    // The store write (value name, value); false when it failed.
    using Writer = std::function<bool(const char* name, uint32_t value)>;

    explicit ValuePublisher(Writer writer = {})
        : m_writer(std::move(writer))
    {
    }
    void Set(Name name, uint32_t value) { m_wanted[name] = value; }
    void Flush();

private:
    Writer m_writer;
    std::array<std::optional<uint32_t>, kNameCount> m_wanted;
    std::array<std::optional<uint32_t>, kNameCount> m_written;
};

// ---- the "No signal" notice ----

inline constexpr uint32_t kNoSignalGrey = 0x404040;
// Paints the notice into a bottom-up 32-bit frame: a grey fill and string
// 303 in white, centred, its top a quarter down the upright picture.
void DrawNoSignalNotice(uint8_t* pixels, int width, int height);

// Paints the notice into the frame a signal loss repeats. The same frame is
// painted once and kept, unless something else draws into it each round
// (`redraw`); Forget after a new frame took its place.
class NoSignalPainter {
public:
    void Paint(FrameView& frame, bool redraw);
    void Forget() { m_pixels = nullptr; }

private:
    const uint8_t* m_pixels = nullptr;
    int m_width = 0;
    int m_height = 0;
};

// ---- the loop's part ----

// What CamTriggers reaches outside; every member empty falls back to the
// real program.
struct CamTriggerHooks {
    // The camera leads a network video connection; its reconnect request.
    std::function<bool()> hasVideoConnection;
    std::function<void()> reconnectVideo;
    // The camera's network audio connection, or none.
    std::function<CAServer*()> audioConnection;
    // A watchdog or audio log line at level 1 under the short name
    // (string id).
    std::function<void(unsigned stringId)> log;
    // A camera key value ("bMotion", ...); false when the write failed.
    std::function<bool(const char* name, uint32_t value)> writeValue;
    std::function<bool()> programPaused;
    std::function<bool()> serviceMode;
    std::function<void(unsigned id, unsigned ms)> mainWindowTimer;
    std::function<void()> invalidateStatusBar;
    // The recorder's clip cut, e-mail clip state and opening.
    std::function<void()> cutClip;
    std::function<bool()> emailClipOpen;
    std::function<void()> openEmailClip;
    // The motion snapshot clock goes back one interval.
    std::function<void()> snapshotSetBack;
};

class CamTriggers {
public:
    static constexpr uint32_t kHoldOffMs = 8000;
    static constexpr unsigned kRestartMs = 250;
    static constexpr unsigned kMainRestoreTimerId = 777;

    CamTriggers(CCameraWnd& camera, CamTriggerHooks hooks);

    // The thread's start: "timeout", "autoreset", "autoresethrs".
    void Begin(uint32_t timeoutS, bool autoReset, uint32_t autoResetHours, uint64_t nowMs);
    // Automatic restart and the watchdog; false when the loop is to end.
    bool AutoResetAndWatchdog(uint64_t nowMs, uint64_t runningMs, uint64_t lastFrameMs);
    // One audio block's level.
    void AudioTrigger(uint32_t level, bool audioTrigger, int audioSense);
    // A due frame.
    void SignalRestored();
    // The motion and trigger states after this round; `frame` (may be
    // empty) is the frame of the round.
    void MotionAndTriggers(const CMotionDetector::Reading& reading, const FrameView& frame,
        int recordingMode, bool ownDesktopWindow);

    const SignalWatchdog& Watchdog() const { return m_watchdog; }

private:
    void TimedOut();
    void PublishRect(const CMotionDetector::Reading& reading);
    void MotionChanged(bool motion, const FrameView& frame);
    void TriggerChanged(bool triggered, int recordingMode, bool ownDesktopWindow);
    void Restore(RestoreAction action);
    uint8_t SlotByte(uint8_t CameraStatus::*field) const;
    void SetSlotByte(uint8_t CameraStatus::*field, uint8_t value);

    CCameraWnd& m_camera;
    CamTriggerHooks m_hooks;
    CameraStatus* m_slot = nullptr;
    SignalWatchdog m_watchdog;
    bool m_watchdogOn = false;
    bool m_autoReset = false;
    uint32_t m_autoResetHours = 24;
    ValuePublisher m_values;
    std::optional<zk::motion::CellRect> m_lastRect;
    // The slot's motion and triggered bytes when the camera has no slot.
    uint8_t m_motion = 0;
    uint8_t m_triggered = 0;
};
