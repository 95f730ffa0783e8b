#pragma once
// CMotionDetector, one per camera: at most every 500 ms (125 ms while motion
// is seen or the camera is triggered) it reduces the frame to cell
// signatures, compares them with a slowly adapting background, finds the
// largest blob of changed cells and turns the changed area into a fraction of
// the unmasked picture. A fraction at or above the threshold is motion;
// motion lasting the make time triggers the camera, and the trigger lasts the
// break time after the last motion. A digital input, the external trigger and
// the camera groups' cross-trigger also trigger it. The arithmetic lives in
// camera/MotionAnalysis.h, the mask layout in camera/MotionMask.h.
//
// Times are 64-bit milliseconds of the camera's clock.
//
// Threading: one analysis mutex covers the analysis state and settings
// (ProcessFrame, LoadSettings, ApplyMask, SetMask, the setters, HoldOff,
// Allocate, Free, Read), so the schedule may reload the settings while the
// camera thread analyses. The trigger lock covers the triggered flag and the
// trigger time; Trigger takes only that lock. The cross-trigger is called
// with neither held (lock order: camera list, then a detector's trigger
// lock). Other threads read the public atomics without a lock.

#include "camera/MotionAnalysis.h"
#include "platform/clock/Clock.h"
#include "platform/errors/Errors.h"
#include "platform/media/Bitmap.h"
#include "platform/sync/Sync.h"

#include <QSize>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

class CMotionDetector {
public:
    using CellRect = zk::motion::CellRect;

    // What the detector reaches outside the camera. Set before the camera
    // starts; the defaults reach the application's digital inputs and the
    // layout window's cross-trigger.
    struct Links {
        // The input bits of the digital I/O (bit n = input n).
        std::function<uint8_t()> dioInputs;
        // Triggers the other cameras of the groups in `groups` (";a;b;").
        std::function<void(CMotionDetector& detector, const QString& groups)> crossTrigger;
    };

    // What the camera thread draws and publishes, read together.
    struct Reading {
        double value = 0;
        double threshold = 0;
        CellRect motionRect;
        int cellSize = 0;
        bool showMotion = false;
        bool blobs = false;
        // The last analyses saw motion.
        bool motion = false;
    };

    explicit CMotionDetector(zk::Clock& clock = zk::SystemClock());
    virtual ~CMotionDetector();
    CMotionDetector(const CMotionDetector&) = delete;
    CMotionDetector& operator=(const CMotionDetector&) = delete;

    void SetLinks(Links links);

    // Buffers for frames of `format` (16, 24 or 32 bits, at least 160 x 120);
    // E_FAIL, with the buffers freed, otherwise.
    zk::HRESULT Allocate(const zk::BITMAPINFOHEADER& format);
    // The settings of camera `camera` for schedule profile `profile`; E_FAIL
    // before Allocate.
    zk::HRESULT LoadSettings(const QString& camera, int profile);
    // Sets the mask-on flag and rebuilds the pixel map; relearns.
    void ApplyMask(bool maskOn);
    // Takes new mask bits of exactly width x height / 8 bytes; others are
    // ignored.
    void SetMask(std::span<const uint8_t> bits);
    // The step for one frame (none: the idle step). Paints changed cells into
    // the frame with show motion. True when an analysis ran.
    bool ProcessFrame(uint8_t* pixels);
    // Suspends detection for at least `ms` and relearns afterwards.
    void HoldOff(uint32_t ms);
    // Triggers the camera now.
    void Trigger();
    // Trigger, and the cross-trigger of the camera groups when enabled.
    void TriggerGroup();
    // Ends the trigger at once and clears the motion value (the video was
    // lost).
    void ClearTrigger();
    void SetLuminanceOnly(bool on);
    void SetBlobs(bool on);
    void SetShowMotion(bool on);
    void SetEnabled(bool on);
    void SetContrast(int contrast);
    void SetSensitivity(int sense);
    // Frees the buffers and ends motion and the trigger.
    void Free();

    // The grid of the mask: the frame size given to Allocate (empty before).
    QSize GridSize() const;
    // Whether the analysis counts picture pixel (x, y), row 0 at the top:
    // false where the applied mask masks it out, and before Allocate.
    bool PixelCounted(int x, int y) const;

    bool IsTriggered() const { return m_bTriggered.load(); }
    Reading Read() const;

    // Read by other threads without a lock.
    std::atomic<bool> m_bTriggered {false};
    std::atomic<bool> m_bNoAlerts {false};
    // The current trigger came from the watchdog.
    std::atomic<bool> m_bWatchdogTrigger {false};
    std::atomic<bool> m_bContinuous {false};
    std::atomic<bool> m_bAutoRestore {false};

private:
    struct Settings;
    static Settings ReadSettings(const QString& camera, int profile);
    void ApplySettings(const Settings& s);
    void ApplyMaskLocked(bool maskOn);
    void ReleaseBuffers();
    void ClearDetection();
    void ChangeEnabled(bool enabled);
    void DioStep(uint64_t now);
    bool AnalysisStep(const uint8_t* pixels, uint64_t now, uint64_t gap);
    double Analyse(const uint8_t* pixels);
    bool TriggerStep(uint64_t now);
    void EndTrigger(uint64_t now, bool clearMotion);
    void SetTriggered(uint64_t time);

    zk::Clock& m_clock;
    Links m_links;
    mutable zk::RecursiveMutex m_mutex;
    // The trigger lock: m_bTriggered and m_triggerTime.
    zk::Semaphore m_lock;

    // Guarded by m_mutex.
    bool m_ready = false;
    int32_t m_analyses = 0;
    zk::BITMAPINFOHEADER m_format {};
    int64_t m_makeTime = 500;
    int64_t m_breakTime = 5000;
    double m_threshold = 0.01;
    double m_value = 0;
    std::vector<uint8_t> m_maskBits;
    bool m_maskOn = false;
    bool m_motion = false;
    bool m_blobs = false;
    bool m_enabled = false;
    bool m_luminanceOnly = false;
    bool m_showMotion = false;
    uint64_t m_lastAnalysis = 0;
    std::optional<uint64_t> m_motionStart;
    uint64_t m_lastMotion = 0;
    uint64_t m_holdOff = 0;
    int32_t m_cellSize = 16;
    std::vector<uint8_t> m_pixelMap;
    std::vector<uint8_t> m_counters;
    std::vector<uint16_t> m_signatures;
    std::vector<uint16_t> m_background;
    CellRect m_motionRect;
    int32_t m_contrast = 0;
    int64_t m_activePixels = 0;
    bool m_triggerGroups = false;
    QString m_groupList;
    bool m_dioTrigger = false;
    int32_t m_dioInput = 0;
    // Derived from the format and the pixel map.
    zk::motion::FrameShape m_shape;
    zk::motion::CellGrid m_grid;
    std::vector<zk::motion::CellCover> m_covers;
    std::vector<uint64_t> m_sums;
    zk::motion::BlobScanner m_blobScanner;

    // Guarded by m_lock.
    uint64_t m_triggerTime = 0;
};
