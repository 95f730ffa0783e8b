#pragma once
// CapThread ("capthread"): the camera's pacing thread. While the camera runs
// it follows the weekly schedule (switching the slot's profile, or asking for
// restart 780 when video must start or stop), cycles the PTZ presets, and
// pulls frames from the sources that do not push them (Video for Windows,
// capture cards, screen capture).
//
// CapThreadLoop holds the settings read at the thread's start and the
// working state; Round is one pass and returns how long to sleep (or that
// the loop ends), so tests run rounds on a test clock without a thread.
//
// Times: 64-bit milliseconds of the camera's clock.
//
// Threading: one thread runs the loop; what it shares with the other camera
// threads (the slot's profile, motion and trigger bytes, the reload flag) it
// reaches through the hooks, which read and write atomics.

#include <QDateTime>
#include <QSize>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

class CCameraWnd;
struct CameraThreadToken;

// The settings read when the thread starts.
struct CapThreadSettings {
    bool screenCapture = false; // "screencap"
    bool cycle = false;
    uint32_t cycleSec = 10;
    bool cycleDelay = true;
    bool cycleReverse = false;
    uint32_t cycleProfiles = 255;
    QStringList presets;
};

// Reads the settings of camera key `keyPath` ("Cameras\<name>") under `root`.
CapThreadSettings ReadCapThreadSettings(const QString& root, const QString& keyPath);

// ---- pure steps ----

// The presets of a "presets" text: the pieces ended by a line feed that are
// not empty and do not end with "-"; a text after the last line feed is not
// used.
QStringList ParsePresetList(const QString& text);

// The next preset, round or back and forth. With fewer than two presets back
// and forth goes round (there is nowhere to turn).
class PresetCycler {
public:
    int Next(int count, bool reverse);
    int Index() const { return m_index; }

private:
    int m_index = -1;
    int m_direction = 1;
};

// Whether a preset move is due: cycling on, presets listed, "cycle_sec"
// passed since the last move (none yet: due), a profile other than 0 whose
// bit is set in "cycle_profiles", and with "cycle_delay" neither motion nor
// a trigger.
bool PresetMoveDue(const CapThreadSettings& s, std::optional<uint64_t> sinceLastMoveMs, int profile,
    bool motion, bool triggered);

// The schedule's profile rule: a change when the new profile is 0 while the
// current one is above 0, or when it is not 0 and differs.
bool ProfileChanges(int next, int current);
// The change starts or stops video: the new profile is 0 and the current one
// is not negative, or the new one is not 0 and the current one is negative.
bool VideoStartsOrStops(int next, int current);

// Frames due since the pull clock started: (elapsed + half an interval) in
// whole intervals, rounded; `intervalUs` in microseconds. Counted in 64 bits:
// a camera runs for months.
int64_t FramesDue(uint64_t nowMs, uint64_t startMs, uint32_t intervalUs);
// The first millisecond at which more than `count` frames are due.
uint64_t FrameDueAtMs(uint64_t startMs, uint32_t intervalUs, int64_t count);

// The card picture sizes that make the camera restart at the card's own
// size: 0xA5000 bytes 704 x 480, 0xC6000 bytes 704 x 576.
std::optional<QSize> CardRestartSize(uint32_t bytes);
// The card's sleep after a round: the interval less 23 ms, at least 5 ms.
uint32_t CardSleepMs(uint32_t intervalMs);

enum class PullMode { None, Screen, Vfw, Card };
PullMode PullModeOf(int sourceType, bool screenCapture);

// ---- what the loop reaches outside ----

// What one screen pull gave: a 32-bit screen handed over directly, a 16- or
// 24-bit one converted, or no frame.
enum class ScreenGrab { Nothing, Direct, Converted };

struct CapThreadHooks {
    // Local time of now (the schedule's minute of the week).
    std::function<QDateTime()> localTime = [] { return QDateTime::currentDateTime(); };
    // "Motion" "defprofile" (default 1) and "InactiveVideo" (none: absent).
    std::function<int()> defaultProfile;
    std::function<std::optional<uint32_t>()> inactiveVideo;
    // The camera's schedule, when it is enabled.
    std::function<std::optional<std::vector<uint8_t>>()> schedule;
    // The slot's profile (signed), motion and trigger bytes.
    std::function<int()> profile;
    std::function<void(int)> setProfile;
    std::function<bool()> motion;
    std::function<bool()> triggered;
    // Takes the camera's reload-motion flag (and clears it).
    std::function<bool()> takeReloadMotion;
    // CMotionDetector::LoadSettings, ICaptureGraph::ApplyVideoProcAmp,
    // CMotionDetector::HoldOff.
    std::function<void(int profile)> loadMotion;
    std::function<bool(int profile)> applyProcAmp;
    std::function<void(uint32_t ms)> holdOff;
    // Writes "ddepreset" into the camera key.
    std::function<void(const QString& preset)> writeDdePreset;
    // The camera window's timers (1000, 780, 777).
    std::function<void(unsigned id, unsigned ms)> armTimer;
    // The camera's frame interval (100 ns units).
    std::function<uint32_t()> intervalHns;
    // Video for Windows: one bounded single-frame read into the ring.
    std::function<bool()> grabVfwFrame;
    // Screen capture: the program's display-reset flag (no capture while
    // set), and one frame of the screen into the ring.
    std::function<bool()> displayReset = [] { return false; };
    std::function<ScreenGrab()> captureScreen;
    // Frees what the screen pulls held (at the end).
    std::function<void()> releaseScreen = [] {};
    // Capture card: the ring's scaler for planar 4:2:2, the card's current
    // picture (size in: room, out: bytes), the picture's planes into the
    // ring, and the card's own size stored ("xres"/"yres").
    std::function<bool()> createCardScaler;
    std::function<bool(uint8_t* buffer, uint32_t& size)> cardImage;
    std::function<void(const uint8_t* const planes[3], const int pitches[3])> putCardPicture;
    std::function<QSize()> frameSize;
    std::function<void(QSize size)> storeFrameSize;
};

class CapThreadLoop {
public:
    static constexpr uint32_t kCardBufferBytes = 0xC6000;
    static constexpr uint32_t kPullSleepMs = 30;
    static constexpr uint32_t kInactiveSleepMs = 1000;
    static constexpr uint32_t kOtherSleepMs = 500;
    static constexpr unsigned kPresetTimerMs = 10;
    static constexpr unsigned kRestartDelayMs = 250;

    CapThreadLoop(CapThreadSettings settings, PullMode mode, CapThreadHooks hooks, uint64_t nowMs);

    // One round at `nowMs`: the sleep to take before the next round, or none
    // when the loop ends (restart 780 asked for).
    std::optional<uint32_t> Round(uint64_t nowMs);

    const PresetCycler& Presets() const { return m_cycler; }
    int64_t FramesPulled() const { return m_pulled; }
    bool CardBufferHeld() const { return !m_cardBuffer.empty(); }
    // The end: buffers freed.
    void End();

private:
    void CyclePresets(uint64_t nowMs, int profile);
    // False: the loop ends.
    bool FollowSchedule(int current);
    uint32_t Pull(uint64_t nowMs);
    uint32_t PullScreen(uint64_t nowMs);
    uint32_t PullCard();

    CapThreadSettings m_settings;
    PullMode m_mode;
    CapThreadHooks m_hooks;
    uint64_t m_start;
    std::optional<uint64_t> m_lastMove;
    std::optional<uint64_t> m_lastSchedule;
    PresetCycler m_cycler;
    int64_t m_pulled = 0;
    // Screen: the first frame reached the ring; the pull clock starts again
    // at the round after it.
    bool m_screenStarted = false;
    bool m_restartPullClock = false;
    bool m_cardReady = false;
    std::vector<uint8_t> m_cardBuffer;
};

// The thread's body for the camera: reads the settings, runs rounds while
// the camera runs and its token is live, sleeping on the camera's clock.
uint32_t CapThread(CCameraWnd& camera, const std::shared_ptr<CameraThreadToken>& token);
