/*
 * Turns a stream of camera frames into a motion value and a triggered flag. ProcessFrame drives
 * it: it polls the digital input, analyses the frame when the cadence allows, starts or renews the
 * trigger once motion has lasted the make time, and ends it after the break time. Allocate has to
 * succeed before LoadSettings is accepted or a frame is analysed. Setting m_analyses to 0 is the
 * shared way to restart learning. Where both locks are needed, m_mutex is taken before m_lock.
 */
#include "camera/MotionDetector.h"

#include "app/MainFrameAccess.h"
#include "app/RegistryHelpers.h"
#include "camera/CameraHost.h"
#include "camera/MotionMask.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace {

using zk::motion::CellRect;

constexpr uint64_t kIdleCadenceMs = 500;
constexpr uint64_t kActiveCadenceMs = 125;
constexpr uint64_t kStallMs = 5000;
// The first five analyses after a restart only copy the signatures into the background; at the
// idle cadence the sixth, the first to compare, comes about 2.5 s after the first.
constexpr int32_t kLearningAnalyses = 5;
constexpr uint64_t kMaxLapseMs = 1000;

// Milliseconds from `then` to `now`; 0 when another thread stamped `then`
// after this thread read `now`.
uint64_t Since(uint64_t now, uint64_t then)
{
    return now > then ? now - then : 0;
}

double ThresholdOf(int sense)
{
    // A sense of 4000 gives 2^-4 = 0.0625, so 6.25 % of the unmasked picture has to change; 1000
    // more halves that.
    return std::pow(2.0, -double(sense) / 1000.0);
}

uint8_t ApplicationDioInputs()
{
    ICameraHost* host = CameraHost();
    return host ? host->DioInputs() : 0;
}

void LayoutCrossTrigger(CMotionDetector& detector, const QString& groups)
{
    if (IMainFrame* frame = CameraMainFrame())
        frame->Layout().CrossTriggerGroup(detector, groups);
}

} // namespace

struct CMotionDetector::Settings {
    bool enabled = false;
    int64_t maskWidth = 320, maskHeight = 240;
    std::vector<uint8_t> maskBits;
    bool mask = false;
    int sense = 4000;
    int contrast = 30;
    bool showMotion = false, luminanceOnly = false, blobs = true;
    int64_t makeTime = 500, breakTime = 5000;
    bool noAlerts = false, continuous = false, autoRestore = false;
    bool groups = false;
    QString groupList;
    bool dio = false;
    int32_t dioInput = 0;
};

CMotionDetector::CMotionDetector(zk::Clock& clock)
    : m_clock(clock)
    , m_links {ApplicationDioInputs, LayoutCrossTrigger}
    , m_mutex(clock)
    , m_lock(true, clock)
{
}

CMotionDetector::~CMotionDetector() = default;

void CMotionDetector::SetLinks(Links links)
{
    // The links are called without a test for empty, and calling an empty std::function throws, so
    // the default takes its place.
    if (!links.dioInputs)
        links.dioInputs = ApplicationDioInputs;
    if (!links.crossTrigger)
        links.crossTrigger = LayoutCrossTrigger;
    m_links = std::move(links);
}

void CMotionDetector::ReleaseBuffers()
{
    m_ready = false;
    m_pixelMap = {};
    m_counters = {};
    m_signatures = {};
    m_background = {};
    m_covers = {};
    m_sums = {};
    m_blobScanner.Free();
}

zk::HRESULT CMotionDetector::Allocate(const zk::BITMAPINFOHEADER& format)
{
    zk::RecursiveMutexGuard guard(m_mutex);
    ReleaseBuffers();
    m_analyses = 0;
    m_contrast = 30;
    m_format = format;
    const int width = format.biWidth;
    const int height = format.biHeight;
    const int bits = format.biBitCount;
    // The area is computed in 64 bits and has to fit 32. A top-down bitmap, which carries a
    // negative height, fails the height test.
    if ((bits != 16 && bits != 24 && bits != 32) || height < 120 || width < 160
        || int64_t(width) * height > std::numeric_limits<int32_t>::max())
        return zk::E_FAIL;
    m_cellSize = zk::motion::CellSize(width, height);
    m_shape = zk::motion::DibShape(width, height, bits);
    // Integer division drops a partial cell at the edge: with 16-pixel cells, 360 pixel rows give
    // 22 cell rows and 8 pixel rows belong to none.
    m_grid = {m_cellSize, width / m_cellSize, height / m_cellSize};
    const size_t cells = m_grid.Cells();
    try {
        m_pixelMap.assign(size_t(width) * size_t(height), 1);
        m_counters.assign(cells, 0);
        m_signatures.assign(cells, 0);
        m_background.assign(cells, 0);
        m_covers.assign(cells, zk::motion::CellCover::Full);
        m_sums.assign(3 * size_t(m_grid.cols), 0);
    } catch (const std::bad_alloc&) {
        ReleaseBuffers();
        return zk::E_FAIL;
    }
    if (!m_blobScanner.Allocate(m_grid.cols, m_grid.rows)) {
        ReleaseBuffers();
        return zk::E_FAIL;
    }
    m_activePixels = int64_t(width) * height;
    m_lastAnalysis = m_clock.NowMs();
    m_holdOff = 0;
    m_ready = true;
    return zk::S_OK;
}

CMotionDetector::Settings CMotionDetector::ReadSettings(const QString& camera, int profile)
{
    const QString motionKey = QStringLiteral("Cameras\\") + camera + QStringLiteral("\\Motion");
    // Profiles 0 and 1 share the motion key itself; profile 2 reads its subkey "1", profile 3 its
    // subkey "2".
    const QString key
        = profile <= 1 ? motionKey : motionKey + u'\\' + QString::number(profile - 1);
    const auto dword = [](const QString& subKey, const char* name, zk::DWORD fallback) {
        return GetRegDword(
            kRegistryRoot, subKey, QString::fromLatin1(name), fallback, KeyOpen::ExistingOnly);
    };
    const auto flag
        = [&](const char* name, zk::DWORD fallback) { return dword(key, name, fallback) != 0; };
    Settings s;
    s.enabled = dword(motionKey, "enabled", 0) != 0 && profile != 0;
    s.maskWidth = dword(motionKey, "maskw", 320);
    s.maskHeight = dword(motionKey, "maskh", 240);
    GetRegBinary(kRegistryRoot, key, QStringLiteral("maskbits"), s.maskBits, KeyOpen::ExistingOnly);
    s.mask = flag("mask", 0);
    s.sense = int32_t(dword(key, "sense", 4000));
    s.contrast = int32_t(dword(key, "contrast", 30));
    s.showMotion = flag("showmotion", 0);
    s.luminanceOnly = flag("luminance", 0);
    s.blobs = flag("blobs", 1);
    // The store holds tenths of a second: the default 5 becomes 500 ms.
    s.makeTime = int64_t(dword(key, "maketime", 5)) * 100;
    s.breakTime = int64_t(dword(key, "breaktime", 50)) * 100;
    if (s.enabled) {
        s.noAlerts = flag("noalerts", 0);
        s.continuous = flag("continuous", 0);
        s.autoRestore = flag("autorestore", 0);
    }
    s.groups = flag("groups", 0);
    s.groupList = GetRegString(
        kRegistryRoot, key, QStringLiteral("selgroups"), QString(), KeyOpen::ExistingOnly)
                      .toLower();
    s.dio = flag("dio", 0);
    // The settings page stores "dio_number"; "dionum" is the older name.
    s.dioInput = int32_t(dword(key, "dio_number", dword(key, "dionum", 0)));
    return s;
}

zk::HRESULT CMotionDetector::LoadSettings(const QString& camera, int profile)
{
    {
        zk::RecursiveMutexGuard guard(m_mutex);
        if (!m_ready)
            return zk::E_FAIL;
    }
    // The store is read without the lock, so the analysis never waits on it.
    const Settings settings = ReadSettings(camera, std::max(profile, 0));
    zk::RecursiveMutexGuard guard(m_mutex);
    // Free may have run while the store was being read, so readiness is tested again.
    if (!m_ready)
        return zk::E_FAIL;
    ApplySettings(settings);
    return zk::S_OK;
}

void CMotionDetector::ApplySettings(const Settings& s)
{
    ChangeEnabled(s.enabled);
    const int64_t width = m_format.biWidth;
    const int64_t height = m_format.biHeight;
    // The stored mask is used only if it was made for exactly this frame size, with 9600 bytes for
    // 320 x 240. Otherwise the bits become all ones, which masks nothing.
    const bool fits = int64_t(s.maskBits.size()) == s.maskWidth * s.maskHeight / 8
        && s.maskWidth == width && s.maskHeight == height;
    if (fits && !s.maskBits.empty())
        m_maskBits = s.maskBits;
    else
        m_maskBits.assign(size_t(width * height / 8), 0xFF);
    m_threshold = ThresholdOf(s.sense);
    m_contrast = s.contrast;
    m_showMotion = s.showMotion;
    m_luminanceOnly = s.luminanceOnly;
    m_blobs = s.blobs;
    m_makeTime = s.makeTime;
    m_breakTime = s.breakTime;
    m_bNoAlerts = s.noAlerts;
    m_bContinuous = s.continuous;
    m_bAutoRestore = s.autoRestore;
    m_triggerGroups = s.groups;
    m_groupList = s.groupList;
    m_dioTrigger = s.dio;
    m_dioInput = s.dioInput;
    // This comes last because it builds the pixel map from the m_maskBits set above. It also
    // restarts learning, so a reload costs five analyses.
    ApplyMaskLocked(s.mask);
}

void CMotionDetector::ApplyMask(bool maskOn)
{
    zk::RecursiveMutexGuard guard(m_mutex);
    ApplyMaskLocked(maskOn);
}

// Called with m_mutex held. The map is rebuilt from all ones, so pixels that a new mask no longer
// covers count again, and m_activePixels is recounted along with it. Before Allocate only the flag
// is kept.
void CMotionDetector::ApplyMaskLocked(bool maskOn)
{
    m_maskOn = maskOn;
    m_analyses = 0;
    if (!m_ready)
        return;
    const int width = m_format.biWidth;
    const int height = m_format.biHeight;
    m_activePixels = int64_t(width) * height;
    std::fill(m_pixelMap.begin(), m_pixelMap.end(), 1);
    const size_t bytes = zk::mask::ByteCount(width, height);
    if (maskOn && m_maskBits.size() == bytes) {
        // Bits run from the picture's top row down; the map is bottom-up.
        for (size_t i = 0; i < bytes * 8; ++i) {
            if (zk::mask::CellActive(m_maskBits, i))
                continue;
            const size_t top = i / size_t(width);
            const size_t x = i % size_t(width);
            // In a 320 x 240 frame, bit 325 is column 5 of row 1 from the top; it lands in map row
            // 238, at index 76165.
            m_pixelMap[(size_t(height) - 1 - top) * size_t(width) + x] = 0;
            --m_activePixels;
        }
    }
    zk::motion::CellCovers(m_pixelMap.data(), m_shape, m_grid, m_covers.data());
}

void CMotionDetector::SetMask(std::span<const uint8_t> bits)
{
    zk::RecursiveMutexGuard guard(m_mutex);
    const size_t bytes = zk::mask::ByteCount(m_format.biWidth, m_format.biHeight);
    if (bytes == 0 || bits.size() != bytes)
        return;
    m_maskBits.assign(bits.begin(), bits.end());
    ApplyMaskLocked(m_maskOn);
}

// Flag and time change together under m_lock, so EndTrigger cannot judge a new trigger by an old
// time. A call while already triggered moves the time and so prolongs the trigger.
void CMotionDetector::SetTriggered(uint64_t time)
{
    zk::SemaphoreGuard lock(m_lock);
    m_bTriggered = true;
    m_triggerTime = time;
}

void CMotionDetector::DioStep(uint64_t now)
{
    if (!m_dioTrigger || m_dioInput < 0 || m_dioInput > 7)
        return;
    // An input that stays on renews the time on each frame, so the break time runs from its
    // release. Input 3 is on when the bits hold 0x08.
    if ((m_links.dioInputs() >> m_dioInput) & 1)
        SetTriggered(now);
}

void CMotionDetector::ClearDetection()
{
    m_value = 0;
    m_motion = false;
    m_motionStart.reset();
    m_analyses = 0;
    std::fill(m_counters.begin(), m_counters.end(), 0);
}

double CMotionDetector::Analyse(const uint8_t* pixels)
{
    namespace zm = zk::motion;
    const bool masked = m_activePixels < int64_t(m_shape.width) * m_shape.height;
    zm::Signatures(pixels, m_shape, m_grid, masked ? m_pixelMap.data() : nullptr,
        masked ? m_covers.data() : nullptr, m_signatures.data(), m_sums.data(),
        zm::BestSumPath());
    if (m_analyses < kLearningAnalyses) {
        m_motionRect = {};
        std::fill(m_counters.begin(), m_counters.end(), 0);
        m_background = m_signatures;
        return 0;
    }
    zm::CompareRule rule;
    rule.contrast = m_contrast;
    rule.luminanceOnly = m_luminanceOnly;
    rule.active = m_motion || m_bTriggered;
    rule.cellPixels = m_cellSize * m_cellSize;
    const int64_t changed = zm::CompareCells(m_signatures.data(), m_background.data(),
        m_counters.data(), m_grid.Cells(), rule);
    const double fraction = zm::ChangedFraction(changed, m_activePixels);
    // The replacement follows the comparison, so this analysis still reports its change and the
    // next one compares with the new scene.
    if (zm::RelearnsBackground(fraction))
        m_background = m_signatures;
    if (!m_blobs) {
        m_motionRect = {};
        return fraction;
    }
    const zm::BlobMotion blob = zm::MotionOfBlobs(
        m_blobScanner.Scan(m_counters.data()), m_grid, m_activePixels, fraction);
    m_motionRect = blob.rect;
    return blob.value;
}

// Returns true only if Analyse ran. The time stamp is renewed on the early exits too, so the gap
// runs between steps, not between comparisons.
bool CMotionDetector::AnalysisStep(const uint8_t* pixels, uint64_t now, uint64_t gap)
{
    m_lastAnalysis = now;
    if (gap >= kStallMs) {
        // The camera stalled: start over rather than compare with an old picture.
        ClearDetection();
        return false;
    }
    if (m_holdOff > 0) {
        // Taking the smaller value stops the unsigned count at 0, as when 300 ms remain and 500
        // have passed. The step that uses up the hold-off still analyses nothing.
        m_holdOff -= std::min(m_holdOff, gap);
        ClearDetection();
        return false;
    }
    m_value = Analyse(pixels);
    if (m_value >= m_threshold) {
        m_motion = true;
        m_lastMotion = now;
        // Only the first hit of a run sets the start, because TriggerStep measures the make time
        // from there.
        if (!m_motionStart)
            m_motionStart = now;
    }
    // Motion survives pauses of half the make time, at most 1000 ms. A make time of 500 allows 250
    // ms, so with analyses 125 ms apart two quiet ones are tolerated and the third ends the
    // motion.
    const uint64_t lapse = std::min<uint64_t>(uint64_t(std::max<int64_t>(m_makeTime, 0)) / 2, kMaxLapseMs);
    if (m_motion && now - m_lastMotion > lapse) {
        m_motion = false;
        m_motionStart.reset();
    }
    if (m_analyses < std::numeric_limits<int32_t>::max())
        ++m_analyses;
    return true;
}

// Runs on frames without an analysis too, and returns true on each one once motion has lasted the
// make time, so the cross-trigger repeats until the motion ends.
bool CMotionDetector::TriggerStep(uint64_t now)
{
    if (!m_motion || !m_motionStart || int64_t(Since(now, *m_motionStart)) < m_makeTime)
        return false;
    // The stamp is the last motion rather than this frame, so the break time counts from there.
    SetTriggered(m_lastMotion);
    m_bWatchdogTrigger = false;
    return true;
}

void CMotionDetector::EndTrigger(uint64_t now, bool clearMotion)
{
    if (!m_bTriggered)
        return;
    zk::SemaphoreGuard lock(m_lock);
    // Tested again under the lock, since another thread may have renewed or cleared the trigger
    // after the first look. With a break time of 5000, a trigger stamped 10000 ends on the first
    // frame at 15000 or later.
    if (!m_bTriggered || int64_t(Since(now, m_triggerTime)) < m_breakTime)
        return;
    m_bTriggered = false;
    if (clearMotion) {
        m_motion = false;
        m_motionStart.reset();
    }
}

bool CMotionDetector::ProcessFrame(uint8_t* pixels)
{
    const uint64_t now = m_clock.NowMs();
    bool analysed = false;
    std::optional<QString> crossTrigger;
    {
        zk::RecursiveMutexGuard guard(m_mutex);
        DioStep(now);
        if (!m_enabled || !m_ready || !pixels) {
            // A digital input or an external call can trigger a camera whose detection is off, so
            // the trigger has to run out here as well.
            EndTrigger(now, false);
            return false;
        }
        const uint64_t gap = Since(now, m_lastAnalysis);
        if (gap >= (m_motion || m_bTriggered ? kActiveCadenceMs : kIdleCadenceMs))
            analysed = AnalysisStep(pixels, now, gap);
        // TriggerStep goes before EndTrigger so that continuing motion renews the time before it
        // is tested.
        if (TriggerStep(now) && m_triggerGroups)
            crossTrigger = m_groupList;
        EndTrigger(now, true);
        // Painting waits until the analysis has read the pixels, so the marks do not enter this
        // frame's signatures.
        if (m_showMotion)
            zk::motion::PaintChangedCells(pixels, m_shape, m_grid, m_counters.data());
    }
    if (crossTrigger)
        m_links.crossTrigger(*this, *crossTrigger);
    return analysed;
}

void CMotionDetector::HoldOff(uint32_t ms)
{
    zk::RecursiveMutexGuard guard(m_mutex);
    if (!m_enabled || !m_ready)
        return;
    // A shorter request does not cut a longer one short. A running trigger is left to run out its
    // break time.
    m_holdOff = std::max<uint64_t>(m_holdOff, ms);
    m_value = 0;
    m_motion = false;
    m_analyses = 0;
    m_motionRect = {};
    std::fill(m_counters.begin(), m_counters.end(), 0);
}

void CMotionDetector::Trigger()
{
    SetTriggered(m_clock.NowMs());
}

void CMotionDetector::TriggerGroup()
{
    Trigger();
    std::optional<QString> groups;
    {
        zk::RecursiveMutexGuard guard(m_mutex);
        if (m_triggerGroups)
            groups = m_groupList;
    }
    if (groups)
        m_links.crossTrigger(*this, *groups);
}

void CMotionDetector::ClearTrigger()
{
    zk::RecursiveMutexGuard guard(m_mutex);
    m_value = 0;
    zk::SemaphoreGuard lock(m_lock);
    m_bTriggered = false;
}

void CMotionDetector::ChangeEnabled(bool enabled)
{
    // Reloading settings with the same switch leaves a running trigger alone; an actual change
    // ends it.
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    m_holdOff = 0;
    m_motion = false;
    m_analyses = 0;
    zk::SemaphoreGuard lock(m_lock);
    m_bTriggered = false;
}

void CMotionDetector::SetLuminanceOnly(bool on)
{
    zk::RecursiveMutexGuard guard(m_mutex);
    m_luminanceOnly = on;
    m_analyses = 0;
}

void CMotionDetector::SetBlobs(bool on)
{
    zk::RecursiveMutexGuard guard(m_mutex);
    m_blobs = on;
}

void CMotionDetector::SetShowMotion(bool on)
{
    zk::RecursiveMutexGuard guard(m_mutex);
    m_showMotion = on;
}

void CMotionDetector::SetEnabled(bool on)
{
    zk::RecursiveMutexGuard guard(m_mutex);
    ChangeEnabled(on);
}

void CMotionDetector::SetContrast(int contrast)
{
    zk::RecursiveMutexGuard guard(m_mutex);
    m_contrast = contrast;
}

void CMotionDetector::SetSensitivity(int sense)
{
    zk::RecursiveMutexGuard guard(m_mutex);
    m_threshold = ThresholdOf(sense);
}

void CMotionDetector::Free()
{
    zk::RecursiveMutexGuard guard(m_mutex);
    ReleaseBuffers();
    m_motion = false;
    m_motionStart.reset();
    // A zero format makes GridSize empty and SetMask ignore its input, while the mask bits and the
    // enabled flag are kept.
    m_format = {};
    zk::SemaphoreGuard lock(m_lock);
    m_bTriggered = false;
    m_triggerTime = 0;
}

CMotionDetector::Reading CMotionDetector::Read() const
{
    zk::RecursiveMutexGuard guard(m_mutex);
    return {m_value, m_threshold, m_motionRect, m_cellSize, m_showMotion, m_blobs, m_motion};
}

QSize CMotionDetector::GridSize() const
{
    zk::RecursiveMutexGuard guard(m_mutex);
    return {int(m_format.biWidth), int(m_format.biHeight)};
}

bool CMotionDetector::PixelCounted(int x, int y) const
{
    zk::RecursiveMutexGuard guard(m_mutex);
    const int width = m_format.biWidth;
    const int height = m_format.biHeight;
    if (!m_ready || x < 0 || y < 0 || x >= width || y >= height)
        return false;
    // The map is bottom-up: in a frame 240 high, picture row 0 is map row 239.
    return m_pixelMap[size_t(height - 1 - y) * size_t(width) + size_t(x)] != 0;
}
