/*
 * Runs a camera's processing: repeated rounds take audio blocks and the next ring frame and pass
 * them to motion analysis, drawing, the display, live clients, the webcast, recording and posting.
 * Run calls Begin, which reads the settings and resets the clocks, then Round until a flag or the
 * watchdog stops it, then End. The frame is changed in place inside its ring slot, so later
 * receivers in a round see what earlier steps drew, and the slot is given up last. Semaphores
 * guard the client lists, the webcast and the pending posting image; a lock wait that times out
 * skips that hand-over.
 */
#include "camera/CamThread.h"

#include "app/MainFrameAccess.h"
#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "camera/CameraHost.h"
#include "camera/CameraSettings.h"
#include "camera/CameraStartSettings.h"
#include "camera/CameraWnd.h"

#include <QPainter>

#include <mutex>
#include <QPen>
#include <QTime>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Milliseconds in a day; AlignedGridStart aligns a period only when it divides this without
// remainder.
constexpr uint64_t kDayMs = 86400000;
// The window's next try at live audio once the audio queue is active.
constexpr unsigned kLiveAudioRetryMs = 10;

// a and b byte-wise averaged (rounded down) in the first three bytes of each
// 32-bit pixel; the fourth byte of `keep` stays.
inline uint32_t MeanKeepFourth(uint32_t a, uint32_t b, uint32_t keep)
{
    // The bits both values share, plus half of those that differ. The mask clears the lowest bit
    // of each byte, so the shift cannot push it into the neighbouring byte. For bytes 5 and 8: 0 +
    // (13 & 0xFE) / 2 = 6, the mean 6.5 rounded down.
    const uint32_t mean = (a & b) + (((a ^ b) & 0xFEFEFEFEu) >> 1);
    return (mean & 0x00FFFFFFu) | (keep & 0xFF000000u);
}

// Averages two rows into dst. With 4-byte pixels dst is read as well, because its own fourth byte
// has to survive; with 3-byte pixels every byte is averaged.
void MeanRow(uint8_t* dst, const uint8_t* a, const uint8_t* b, int width, int bytesPerPixel)
{
    if (bytesPerPixel == 4) {
        for (int x = 0; x < width; ++x) {
            uint32_t pa, pb, pd;
            // memcpy instead of a cast: the row pointers carry no promise of 4-byte alignment.
            std::memcpy(&pa, a + 4 * x, 4);
            std::memcpy(&pb, b + 4 * x, 4);
            std::memcpy(&pd, dst + 4 * x, 4);
            pd = MeanKeepFourth(pa, pb, pd);
            std::memcpy(dst + 4 * x, &pd, 4);
        }
        return;
    }
    for (int i = 0; i < width * bytesPerPixel; ++i)
        dst[i] = uint8_t((unsigned(a[i]) + unsigned(b[i])) >> 1);
}

// Field doubling of one row pair: `copy` becomes `top`, `mean` the mean of
// `top` and `above`; both sources are read once.
void DoubleRow(uint8_t* copy, uint8_t* mean, const uint8_t* top, const uint8_t* above, int width,
    int bytesPerPixel)
{
    // Both results come from one load of the sources, which spares a second pass over them. Each
    // target row keeps its own fourth bytes, so a plain memcpy would not do here.
    if (bytesPerPixel == 4) {
        for (int x = 0; x < width; ++x) {
            uint32_t a, b, c, m;
            std::memcpy(&a, top + 4 * x, 4);
            std::memcpy(&b, above + 4 * x, 4);
            std::memcpy(&c, copy + 4 * x, 4);
            std::memcpy(&m, mean + 4 * x, 4);
            m = MeanKeepFourth(a, b, m);
            c = (a & 0x00FFFFFFu) | (c & 0xFF000000u);
            std::memcpy(mean + 4 * x, &m, 4);
            std::memcpy(copy + 4 * x, &c, 4);
        }
        return;
    }
    MeanRow(mean, top, above, width, bytesPerPixel);
    std::memcpy(copy, top, size_t(width) * size_t(bytesPerPixel));
}

// Shared reader of the numeric settings. The caller names the default with each value, so changing
// a default here in the .cpp also means checking the matching initialiser in CamThreadSettings.
uint32_t Dword(const QString& key, const char* name, uint32_t defaultValue)
{
    return GetRegDword(
        CameraAppRoot(), key, QString::fromLatin1(name), defaultValue, KeyOpen::ExistingOnly);
}

// The engine pointer is dereferenced unchecked: the camera must have its engine for as long as a
// loop works on it.
CCameraEngine& EngineOf(CCameraWnd& camera)
{
    return *camera.Engine();
}

} // namespace

// ---------------------------------------------------------------------------
// Settings

CamThreadSettings ReadCamThreadSettings(
    const QString& key, uint32_t cameraIntervalHns, bool audioEnabled, bool postingEnabled)
{
    CamThreadSettings s;
    const QString web = key + QStringLiteral("\\WebCam");
    const QString clips = key + QStringLiteral("\\Clips");
    const QString watchdog = key + QStringLiteral("\\Watchdog");
    s.deinterlace = int(Dword(key, "deint", 0));
    s.audioSense = int(Dword(key, "audio_sense", 10000));
    // With audio off both fields keep the struct's defaults, so audioRecord stays true. Round asks
    // audioEnabled again before it touches any audio.
    if (audioEnabled) {
        s.audioRecord = Dword(key, "audio_record", 1) != 0;
        s.audioTrigger = Dword(key, "audio_trigger", 0) != 0;
    }
    // With posting off `timed` likewise stays true; it is the postingEnabled check in Post that
    // holds the posting back.
    if (postingEnabled) {
        s.timed = Dword(web, "timed", 1) != 0;
        s.motionPost = Dword(web, "motion", 0) != 0;
    }
    s.useTimer = Dword(web, "usetimer", 1) != 0;
    s.postWidth = int(Dword(web, "postwidth", 0));
    s.postHeight = int(Dword(web, "postheight", 0));
    s.rateS = Dword(web, "rate", 10);
    s.motionTimeS = Dword(web, "motiontime", 10);
    s.scaleFactor = int(Dword(web, "scalefactor", 100));
    s.castQuality = int(Dword(web, "castquality", 85));
    s.webcastAudioOffsetMs = int(Dword(web, "wm_aoffset", 0));
    s.movieType = int(Dword(clips, "movietype", 2));
    s.snapMotion = Dword(clips, "snapmotion", 0) != 0;
    s.snapPeriodic = Dword(clips, "snapperiodic", 0) != 0;
    // A stored 0 is raised to 1, so the periodic grid is never shorter than 1 * 6000 ms.
    s.snapSec = std::max<uint32_t>(Dword(clips, "snapsec", 10), 1);
    s.snapMin = std::max<uint32_t>(Dword(clips, "snapmin", 100), 1);
    s.snapQuality = int(Dword(clips, "snapquality", 50));
    s.movieGroup = int(Dword(clips, "moviegroup", 0));
    s.frameSize = int(Dword(clips, "framesize", 50));
    s.movieQuality = int(Dword(clips, "moviequality", 70));
    s.videoCodec = GetRegString(CameraAppRoot(), clips, QStringLiteral("vcodec"),
        QStringLiteral("H264"), KeyOpen::ExistingOnly);
    // A stored MP42 is taken as H264. The comparison is exact, so other spellings pass through
    // unchanged.
    if (s.videoCodec == u"MP42")
        s.videoCodec = QStringLiteral("H264");
    s.period = Dword(clips, "period", 100);
    s.duration = Dword(clips, "duration", 50);
    s.groupGb = Dword(clips, "groupgb", 45);
    s.breakTimeS = Dword(clips, "breaktime", 28800);
    // A container the program does not know falls back to the default (the
    // start logged it).
    const uint32_t movieFormat = Dword(clips, "movieformat", kDefaultMovieFormat);
    s.movieFormat = int(KnownMovieFormat(movieFormat) ? movieFormat : kDefaultMovieFormat);
    // Both sources are in units of 100 ns and become microseconds by the division: the default
    // 2000000 gives 200000 us, or five pictures a second.
    s.recordingIntervalUs = Dword(clips, "altrate", 0) ? Dword(clips, "interval", 2000000) / 10
                                                       : cameraIntervalHns / 10;
    // A disabled watchdog is expressed as time-out 0, which also switches off the colourless test
    // in CountFrame.
    s.watchdogTimeoutS = Dword(watchdog, "enabled", 1) ? Dword(watchdog, "timeout", 30) : 0;
    s.colourlessIsLoss = Dword(watchdog, "monochrome", 0) != 0;
    s.autoReset = Dword(watchdog, "autoreset", 0) != 0;
    s.autoResetHours = Dword(watchdog, "autoresethrs", 24);
    return s;
}

// ---------------------------------------------------------------------------
// Pure steps

void DeinterlaceFrame(uint8_t* pixels, int width, int height, int bytesPerPixel, int mode)
{
    // The row lambda assumes tightly packed rows, width * bytesPerPixel apart with no padding. Any
    // other pixel size leaves the frame as it is.
    if (!pixels || height < 480 || width <= 0 || (bytesPerPixel != 3 && bytesPerPixel != 4))
        return;
    const size_t stride = size_t(width) * size_t(bytesPerPixel);
    const auto row = [&](int r) { return pixels + size_t(r) * stride; };
    // Only odd rows are written and only even rows read, so no mean is built on an earlier mean.
    // At 480 rows the last one written is 477, from rows 476 and 478; row 479 has no row below it.
    if (mode == 1) {
        for (int r = 1; r <= height - 3; r += 2)
            MeanRow(row(r), row(r - 1), row(r + 1), width, bytesPerPixel);
    } else if (mode == 2) {
        // Works from the last row backwards, because the targets lie in the same buffer as the
        // sources. At 480 rows, k = 0 turns rows 239 and 238 into rows 479 and 478, and k = 238
        // turns rows 1 and 0 into rows 3 and 2. A target is always further down than the sources
        // still to be read; running forwards would overwrite rows before their use.
        const int half = height / 2;
        for (int k = 0; k <= half - 2; ++k) {
            const int top = half - 1 - k;
            DoubleRow(row(height - 1 - 2 * k), row(height - 2 - 2 * k), row(top), row(top - 1),
                width, bytesPerPixel);
        }
    }
}

// Averages the distance from silence over all samples, channels mixed together. Any sample size
// other than 8 bits is read as 16-bit.
uint32_t AudioBlockLevel(const uint8_t* data, size_t bytes, int bitsPerSample)
{
    if (!data || bytes == 0)
        return 0;
    uint64_t sum = 0;
    if (bitsPerSample == 8) {
        for (size_t i = 0; i < bytes; ++i)
            sum += uint64_t(std::abs(int(data[i]) - 128));
        // Multiplying before dividing keeps the fraction of quiet blocks: a deviation sum of 1
        // over 3 bytes gives 128 / 3 = 42, where dividing first would give 0.
        return uint32_t(sum * 128 / bytes);
    }
    // A trailing odd byte is dropped, and a single byte counts as no sample at all.
    const size_t samples = bytes / 2;
    if (samples == 0)
        return 0;
    for (size_t i = 0; i < samples; ++i) {
        int16_t s;
        std::memcpy(&s, data + 2 * i, 2);
        // Widened to int first, so that -32768 has a positive counterpart, 32768.
        sum += uint64_t(std::abs(int(s)));
    }
    return uint32_t(sum / samples);
}

void AudioPeakMeter::Add(uint32_t level, uint64_t nowMs)
{
    // Windows are opened by blocks, not by a timer. After a start at 1000 a block at 1333 can only
    // raise the peak, while one at 1334 replaces it even with a lower level. Without new blocks
    // the old peak stays readable.
    if (nowMs - m_windowStart >= kWindowMs) {
        m_windowStart = nowMs;
        m_peak = level;
    } else {
        m_peak = std::max(m_peak, level);
    }
}

// Takes the smaller of two waits: until the frame's stamp is reached, and until the spacing to the
// previous frame is large enough. At an interval of 200 ms slack and spacing are both 100; a frame
// 150 ms ahead, 30 ms after the last one, waits min(150, 70) = 70 ms. When 133 ms have passed, the
// spacing is met and the result is 0.
uint32_t EarlyFrameWaitMs(uint64_t frameMs, uint64_t streamNowMs, uint64_t sinceLastMs, uint64_t intervalMs)
{
    const uint64_t ahead = frameMs > streamNowMs ? frameMs - streamNowMs : 0;
    const uint64_t slack = std::max<uint64_t>(CamThreadLoop::kEarlyMs, intervalMs / 2);
    // The subtractions are unsigned, so each is guarded. For intervals of 10 ms or less the slack
    // uses up the whole interval, and frames are never held.
    const uint64_t spacing = intervalMs > slack ? intervalMs - slack : 0;
    const uint64_t untilSpaced = spacing > sinceLastMs ? spacing - sinceLastMs : 0;
    const uint64_t wait = std::min(ahead, untilSpaced);
    if (wait < CamThreadLoop::kEarlyMs)
        return 0;
    return uint32_t(std::min<uint64_t>(wait, CamThreadLoop::kIdleWaitMs));
}

// Finds how far `nowMs` lies past the last grid point and goes back by that much. With a period of
// 600000 ms at 14:23:45.250, the whole seconds leave 225000 ms and the rest adds 250, so the grid
// starts 225250 ms earlier, at 14:20:00.
uint64_t AlignedGridStart(uint64_t nowMs, uint64_t periodMs, uint64_t msOfDay)
{
    // A period such as 7 minutes does not fit into a day evenly, so its points would shift from
    // day to day; it simply counts from now. The zero test must come first, as it protects the
    // remainder.
    if (periodMs == 0 || kDayMs % periodMs != 0)
        return nowMs;
    const uint64_t back = ((msOfDay / 1000) * 1000) % periodMs + msOfDay % 1000;
    // A camera clock younger than the step back would wrap below zero; the grid then starts at 0.
    return nowMs >= back ? nowMs - back : 0;
}

// Timed and motion posting share one elapsed time, so a post of either kind delays the next of
// both. The comparisons are strict: a rate of 10 s is due from 10001 ms on. Profile 0 blocks
// posting only when the timer is in use, a pause blocks it always.
bool PostingDue(const CamThreadSettings& s, uint32_t profile, bool paused, bool triggered,
    uint64_t sinceLastPostMs)
{
    if ((s.useTimer && profile == 0) || paused)
        return false;
    // Widened before multiplying, because large second counts would overflow 32 bits as
    // milliseconds.
    return (s.timed && sinceLastPostMs > uint64_t(s.rateS) * 1000)
        || (s.motionPost && triggered && sinceLastPostMs > uint64_t(s.motionTimeS) * 1000);
}

// Width and height fall back to the display size separately, and the aspect ratio is not kept, so
// setting just one of them can stretch the picture. A frame that yields no image gives a null
// image; without a usable size the frame goes out unscaled.
QImage MakePostingImage(const FrameView& frame, const CamThreadSettings& s, QSize displaySize)
{
    const QImage upright = frame.ToImage();
    if (upright.isNull())
        return {};
    const int w = s.postWidth > 0 ? s.postWidth : displaySize.width();
    const int h = s.postHeight > 0 ? s.postHeight : displaySize.height();
    if (w <= 0 || h <= 0)
        return upright;
    return upright.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// ---------------------------------------------------------------------------
// The loop

namespace {

// Guards the source below, which the application may replace while camera threads fetch it.
std::mutex g_displayModeMutex;
std::function<int()> g_displayModeSource;

// The source the application handed in, or one that says 0.
std::function<int()> DisplayModeSource()
{
    // Returns a copy, so the lock is released before the source runs. A source can therefore be
    // called by several camera threads at once, and once more after it has been replaced.
    std::lock_guard lock(g_displayModeMutex);
    if (g_displayModeSource)
        return g_displayModeSource;
    return [] { return 0; };
}

} // namespace

// Running loops pick the new source up at their next display check, since the default hook fetches
// it on each call. An empty function brings back mode 0.
void SetCamThreadDisplayModeSource(std::function<int()> source)
{
    std::lock_guard lock(g_displayModeMutex);
    g_displayModeSource = std::move(source);
}

// Fills each empty hook with its default, so the rest of the loop calls hooks without testing
// them; `webcast` alone may stay null. The defaults hold the camera's address and some hold
// `this`, so the camera must outlive the loop.
CamThreadLoop::CamThreadLoop(CCameraWnd& camera, CamThreadHooks hooks)
    : m_camera(camera)
    , m_hooks(std::move(hooks))
{
    CCameraWnd* cam = &camera;
    CamThreadHooks& h = m_hooks;
    if (!h.waitNewData)
        h.waitNewData = [cam](uint32_t ms, bool) { cam->m_newDataEvent.Wait(ms); };
    if (!h.mainWindowShown)
        h.mainWindowShown = [] {
            IMainFrame* frame = CameraMainFrame();
            return frame && frame->IsShown();
        };
    if (!h.ownDesktopWindow)
        h.ownDesktopWindow = [cam] { return cam->m_bShownAlone; };
    // The source is looked up on each call rather than kept, so that a later
    // SetCamThreadDisplayModeSource still takes effect.
    if (!h.displayMode)
        h.displayMode = [] { return DisplayModeSource()(); };
    if (!h.liveFrameIntervalMs)
        h.liveFrameIntervalMs = [] {
            ICameraHost* host = CameraHost();
            return host ? uint32_t(std::max(0, host->LiveFrameIntervalMs())) : 0u;
        };
    if (!h.displayReset)
        h.displayReset = [] {
            ICameraHost* host = CameraHost();
            return host && host->DisplayReset();
        };
    if (!h.audioEnabled)
        h.audioEnabled = [cam] { return cam->AudioEnabled(); };
    if (!h.postingEnabled)
        h.postingEnabled = [cam] { return cam->PostingEnabled(); };
    if (!h.processMotion)
        h.processMotion = [cam](uint8_t* pixels) {
            return EngineOf(*cam).motionDetector.ProcessFrame(pixels);
        };
    if (!h.motionReading)
        h.motionReading = [cam] { return EngineOf(*cam).motionDetector.Read(); };
    if (!h.wantsFrame)
        h.wantsFrame = [](zk::live::ILiveClient* client) { return client->WantsFrame(); };
    if (!h.pushFrame)
        h.pushFrame = [](zk::live::ILiveClient* client, int scale, int quality,
                          const zk::live::FramePtr& frame) {
            return client->PushFrame(scale, quality, frame);
        };
    if (!h.pushAudio)
        h.pushAudio = [](zk::live::ILiveClient* client, const uint8_t* data, uint32_t length) {
            client->PushAudio(data, length);
        };
    if (!h.hlsPushFrame)
        h.hlsPushFrame = [](CTsMuxer& w, uint32_t timeMs, const uint8_t* pixels) {
            w.PushFrame(timeMs, pixels);
        };
    if (!h.hlsPushAudio)
        h.hlsPushAudio = [](CTsMuxer& w, const uint8_t* data, uint32_t length) {
            w.PushAudio(data, int(length));
        };
    if (!h.nextHlsSegment)
        h.nextHlsSegment = [cam] { cam->NextHlsSegment(); };
    if (!h.layoutFrame)
        h.layoutFrame = [cam](const FrameView& frame) {
            if (IMainFrame* main = CameraMainFrame())
                main->Layout().OnCameraFrame(*cam, frame.pixels, frame.width, frame.height);
        };
    // The surface's write queues the repaint of the video itself.
    if (!h.invalidateVideo)
        h.invalidateVideo = [] {};
    // Taken from the camera at construction. Should these be empty as well, Snapshots falls back
    // to the program's peers and the system time.
    if (!h.snapshot.peers)
        h.snapshot.peers = camera.m_snapshotHooks.peers;
    if (!h.snapshot.epochSeconds)
        h.snapshot.epochSeconds = camera.m_snapshotHooks.epochSeconds;
    CamTriggerHooks& t = h.triggers;
    // The recorder is tested at the time of the call: it does not exist before Begin, and each
    // Begin replaces it.
    if (!t.cutClip)
        t.cutClip = [this] {
            if (m_recorder)
                m_recorder->CutClip();
        };
    if (!t.emailClipOpen)
        t.emailClipOpen = [this] { return m_recorder && m_recorder->EmailClipOpen(); };
    if (!t.openEmailClip)
        t.openEmailClip = [this] {
            if (m_recorder)
                m_recorder->OpenEmailClip();
        };
    if (!t.snapshotSetBack)
        t.snapshotSetBack = [this] { MotionSnapshotSetBack(); };
    // Comes last, because the triggers are handed the hooks and need them with their defaults
    // filled in.
    m_triggers = std::make_unique<CamTriggers>(camera, t);
}

CamThreadLoop::~CamThreadLoop() = default;

// Resets everything a run accumulates, so the same loop object can begin again. The settings are
// read here and nowhere else: a changed value counts from the next start.
void CamThreadLoop::Begin()
{
    CCameraEngine& e = EngineOf(m_camera);
    m_slot = e.slot.load();
    m_s = ReadCamThreadSettings(
        e.KeyPath(), m_camera.IntervalHns(), m_hooks.audioEnabled(), m_hooks.postingEnabled());
    const uint64_t now = e.clock.NowMs();
    // All intervals count from the start, so neither the watchdog nor a timed post is due before
    // its full time has passed.
    m_lastRoundMs = m_lastFrameMs = m_lastSignalMs = m_lastDisplayMs = m_lastPostMs = now;
    const QTime local = QTime::currentTime();
    const uint64_t msOfDay = uint64_t(local.msecsSinceStartOfDay());
    // Tenths of a minute to milliseconds: 100 * 6000 = 600000, ten minutes.
    m_snapshotGridMs = AlignedGridStart(now, uint64_t(m_s.snapMin) * 6000, msOfDay);
    m_clipGridMs = AlignedGridStart(now, uint64_t(m_s.period) * 6000, msOfDay);
    // The first triggered frame is due at once.
    m_lastMotionSnapMs = int64_t(now) - int64_t(MotionSnapshotIntervalMs(m_s.snapSec));
    m_runningMs = 0;
    // Taken and cleared in one step, so carried-over active time is credited to a single run.
    m_activeMs = e.carriedActiveMs.exchange(0);
    // The first round thus opens with the idle step and a wait for data.
    m_noFrame = true;
    m_greyFilled = false;
    m_noSignal.Forget();
    m_lockTimeoutLogged = false;
    m_audioSampleFrames = 0;
    m_meter.Reset(now);
    m_camera.m_audioPeakLevel = 0;
    m_camera.m_audioHistory = 0;
    // Destroys the old recorder before the new one is built; plain assignment would have both
    // alive for a moment.
    m_recorder.reset();
    m_recorder = std::make_unique<ClipRecorder>(m_camera, m_s, m_slot, m_hooks.recorder);
    m_triggers->Begin(m_s.watchdogTimeoutS, m_s.autoReset, m_s.autoResetHours, now);
}

// Each call goes back one further interval, so repeated calls add up. The time is signed because
// it may fall below 0 shortly after the clock's start.
void CamThreadLoop::MotionSnapshotSetBack()
{
    m_lastMotionSnapMs -= int64_t(MotionSnapshotIntervalMs(m_s.snapSec));
}

// Takes at most one snapshot per frame, even when the periodic and the motion kind are due
// together. The frame already carries the overlays drawn earlier in the round.
void CamThreadLoop::Snapshots(const FrameView& frame, uint64_t now)
{
    // While inactive nothing is written, yet the grid still goes through its upkeep with the same
    // period as the active case.
    if (!m_active) {
        KeepGridCurrent(now, m_snapshotGridMs, PeriodicSnapshotIntervalMs(m_s.snapMin));
        return;
    }
    const bool periodic
        = m_s.snapPeriodic && PeriodicSnapshotDue(now, m_snapshotGridMs, m_s.snapMin);
    const bool motion = m_s.snapMotion
        && MotionSnapshotDue(
            now, m_lastMotionSnapMs, m_s.snapSec, EngineOf(m_camera).motionDetector.IsTriggered());
    if (!periodic && !motion)
        return;
    const int64_t epochSeconds = m_hooks.snapshot.epochSeconds ? m_hooks.snapshot.epochSeconds()
                                                               : int64_t(std::time(nullptr));
    const SnapshotTarget target = ReadSnapshotTarget(EngineOf(m_camera).KeyPath(),
        m_camera.FileTemplate(), m_camera.DisplaySize(), m_s.snapQuality, epochSeconds);
    ClipWriterPeers& peers
        = m_hooks.snapshot.peers ? *m_hooks.snapshot.peers : ClipWriterPeers::Program();
    // A failure is silent: the next due snapshot is tried all the same.
    WriteSnapshotFile(
        m_snapshotEncoder, SnapshotFrame {frame.pixels, frame.width, frame.height}, target, peers);
    // The grid moves on only for a periodic snapshot, whereas the motion time below restarts after
    // either kind: a periodic snapshot also postpones the next motion one. Both happen whether or
    // not the file was written.
    if (periodic)
        m_snapshotGridMs = NextSnapshotGridMs(now, m_snapshotGridMs, m_s.snapMin);
    m_lastMotionSnapMs = int64_t(now);
}

void CamThreadLoop::Recording(const FrameView& frame, uint64_t now)
{
    if (m_recorder)
        m_recorder->Frame(frame, now, m_active, m_activeMs, m_clipGridMs);
}

void CamThreadLoop::RecordAudio(const AudioBlock& block)
{
    if (m_recorder)
        m_recorder->Audio(block);
}

// Without a shared status block the program counts as not paused.
bool CamThreadLoop::ProgramPaused() const
{
    SharedStatusBlock* status = CameraStatusBlock();
    return status && LoadShared(status->paused) != 0;
}

// One flag serves all locks: after the first time-out, of whichever lock, later ones stay silent
// until the next Begin.
void CamThreadLoop::LockTimedOut(const char* what)
{
    if (m_lockTimeoutLogged)
        return;
    m_lockTimeoutLogged = true;
    LogMessage(m_camera.ShortName(),
        QStringLiteral("camthread: %1 busy, skipped").arg(QLatin1String(what)), 1);
}

bool CamThreadLoop::Round()
{
    CCameraEngine& e = EngineOf(m_camera);
    FGCB& ring = e.frameRing;

    // 1. A display change: stop drawing until the display is rebuilt.
    if (m_hooks.displayReset())
        e.displayPaused = true;

    // 2. Nothing last round: idle motion step and a bounded wait.
    if (m_noFrame) {
        // A call without pixels is the detector's idle step, so it keeps being called while no
        // pictures arrive.
        m_hooks.processMotion(nullptr);
        m_hooks.waitNewData(kIdleWaitMs, false);
        m_noFrame = false;
    }

    // 3. Running time.
    uint64_t now = e.clock.NowMs();
    // Covers the whole previous round with its waits, so the sums below follow real time and not
    // the number of frames.
    const uint64_t roundMs = now - m_lastRoundMs;
    m_lastRoundMs = now;
    m_runningMs += roundMs;

    // 4. The previous HLS writer, once it is idle.
    RetireSpareHls();

    // 5. Active time.
    if (m_slot && LoadShared(m_slot->scheduleProfile) >= 1 && !ProgramPaused()) {
        m_activeMs += roundMs;
        m_active = true;
    } else {
        // Active time is one unbroken span: a single round with profile 0 or a pause discards it,
        // including what was carried over from the run before.
        m_activeMs = 0;
        m_active = false;
    }

    // 6. Automatic restart and watchdog.
    if (!m_triggers->AutoResetAndWatchdog(now, m_runningMs, m_lastSignalMs))
        return false;

    // 7. Audio.
    if (m_hooks.audioEnabled())
        ProcessAudio(now);

    // 8. The next frame, left in the ring.
    FrameView frame;
    const bool haveFrame = ring.ReadFrame(&frame, true);
    if (!haveFrame)
        m_noFrame = true;

    if (haveFrame) {
        // 9. A frame stamped ahead: one wait on the new-data event, bounded.
        const uint64_t start = ring.StreamStartMs();
        // A stream start later than `now` counts as stream time 0 instead of wrapping.
        const uint64_t streamNow = now >= start ? now - start : 0;
        if (const uint32_t wait = EarlyFrameWaitMs(
                frame.timeMs, streamNow, now - m_lastFrameMs, ring.Interval() / 10000)) {
            // Waits once at most. The event may end the wait early, and the frame is then handled
            // all the same; the time is read again because the steps below store it.
            m_hooks.waitNewData(wait, true);
            now = e.clock.NowMs();
        }
        // 10. Every frame taken is counted and analysed.
        m_noSignal.Forget();
        CountFrame(frame, now);
    } else if (e.signalLost) {
        // 11. Signal lost: the last frame again, with the notice.
        if (ring.PeekLastRead(&frame)) {
            // The notice is drawn into the slot a live frame may still borrow.
            ring.Reclaim(frame);
            DrawNoSignal(frame);
        }
    }

    // 12. Hand the frame on.
    if (frame) {
        // Drawing comes before every hand-over, so display, layout and clients get the same
        // picture. A repeated picture with the notice passes through here too, but is never
        // recorded, posted or taken as a snapshot.
        DrawIntoFrame(frame);
        Display(frame, now);
        m_hooks.layoutFrame(frame);
        Distribute(frame);
    }

    // 13. Motion state and triggers.
    m_triggers->MotionAndTriggers(m_motion, frame, m_s.movieType, m_hooks.ownDesktopWindow());

    // 14. A handled frame: snapshots, recording, posting, then consume it.
    if (haveFrame) {
        Snapshots(frame, now);
        Recording(frame, now);
        Post(frame, now);
        // Gives up the slot only now, because `frame.pixels` points into it and the steps above
        // still read it.
        ring.ReadFrame(nullptr, false);
    }

    // 15.
    return e.run.load();
}

// A replaced writer is kept until its inUse flag clears, then closed and freed. If it is still
// busy, or the lock is not obtained, the next round tries again.
void CamThreadLoop::RetireSpareHls()
{
    CCameraEngine& e = EngineOf(m_camera);
    zk::SemaphoreGuard guard(e.clientListSemaphore, kLockWaitMs);
    if (!guard) {
        LockTimedOut("client list");
        return;
    }
    std::unique_ptr<CTsMuxer>& previous = e.hls.previous;
    if (previous && !previous->inUse.load()) {
        previous->Close();
        previous.reset();
    }
}

// The exchange takes the request and clears it in one step, so one request leads to one new
// segment. Both callers hold the client list semaphore, so the hook runs under it.
void CamThreadLoop::HlsSegmentRequest(CTsMuxer& writer)
{
    if (writer.newSegmentRequested.exchange(false))
        m_hooks.nextHlsSegment();
}

// Works off all queued blocks in one go, all stamped with the round's `now`. The run flag is
// checked for each block, so a long backlog does not delay a stop.
void CamThreadLoop::ProcessAudio(uint64_t now)
{
    CCameraEngine& e = EngineOf(m_camera);
    AGCB& queue = e.audioQueue;
    // A start's live audio request waits for the queue: the window tries again.
    auto waiting = CCameraEngine::LiveAudioWait::ForAudio;
    // The compare-exchange turns a waiting request into an armed one in a single step, so the
    // timer is armed once per request. The queue is asked first: while it is inactive the request
    // keeps waiting.
    if (queue.Active()
        && e.liveAudioWait.compare_exchange_strong(waiting, CCameraEngine::LiveAudioWait::Armed))
        e.ArmTimer(CCameraWnd::kLiveAudioTimerId, kLiveAudioRetryMs);
    queue.FillSilence();
    const WAVEFORMATEX format = queue.Format();
    AudioBlock block;
    while (e.run.load() && queue.Pop(&block)) {
        const uint32_t level = AudioBlockLevel(block.data, block.length, format.wBitsPerSample);
        m_meter.Add(level, now);
        m_camera.m_audioPeakLevel = m_meter.Peak();
        // The trigger gets the level of this block alone, not the windowed peak shown to others.
        m_triggers->AudioTrigger(level, m_s.audioTrigger, m_s.audioSense);
        HandAudioOn(block);
        LiveAudio(block);
        if (m_s.audioRecord)
            RecordAudio(block);
        // nBlockAlign is the size of one sample across all channels: 4096 bytes of 16-bit stereo
        // add 4096 / 4 = 1024. The test avoids a division by zero when no format is set.
        if (format.nBlockAlign)
            m_audioSampleFrames += block.length / format.nBlockAlign;
        // The call without a block comes after all receivers, which read `block.data` until here.
        queue.Pop(nullptr);
    }
}

void CamThreadLoop::LiveAudio(const AudioBlock& block)
{
    CameraStatus* slot = m_camera.Slot();
    if (!slot || LoadShared(slot->liveAudio) == 0 || !block.data)
        return;
    // A full ring or a lock wait that timed out drops the block.
    EngineOf(m_camera).liveAudio.Append({block.data, block.length});
}

void CamThreadLoop::HandAudioOn(const AudioBlock& block)
{
    CCameraEngine& e = EngineOf(m_camera);
    {
        // The guard's own scope ends before the webcast lock is taken, so the two are not held
        // together. A time-out here does not keep the block from the webcast.
        zk::SemaphoreGuard guard(e.clientListSemaphore, kLockWaitMs);
        if (!guard) {
            LockTimedOut("client list");
        } else {
            for (auto it = e.audioClients.rbegin(); it != e.audioClients.rend(); ++it)
                m_hooks.pushAudio(*it, block.data, block.length);
            if (CTsMuxer* writer = e.hls.writer.get()) {
                m_hooks.hlsPushAudio(*writer, block.data, block.length);
                HlsSegmentRequest(*writer);
            }
        }
    }
    IWebcastSink* webcast = m_hooks.webcast;
    if (webcast && webcast->Live() && webcast->HasAudioStream()) {
        zk::SemaphoreGuard guard(m_camera.m_webcastSemaphore, kLockWaitMs);
        if (!guard) {
            LockTimedOut("webcast");
            return;
        }
        // The offset may be negative, and blocks that would land before time 0 are left out. With
        // -300, a block at 200 ms is dropped and one at 500 ms is written at 200 ms, or 2000000
        // units of 100 ns.
        const int64_t timeMs = int64_t(m_s.webcastAudioOffsetMs) + int64_t(block.timeMs);
        // Writing is asked under the lock, since the state may have changed after the Live check
        // above.
        if (webcast->Writing() && timeMs >= 0)
            webcast->WriteAudio(block.data, block.length, timeMs * 10000);
    }
}

void CamThreadLoop::CountFrame(FrameView& frame, uint64_t now)
{
    CCameraEngine& e = EngineOf(m_camera);
    if (m_slot) {
        AddShared(m_slot->framesProcessed, 1u);
        const uint32_t count = LoadShared(m_slot->frameTimeCounter);
        // Keeps the low 32 bits of the time, which start again from 0 after about 49.7 days. The
        // entry is written before the counter moves on, so the counter tells how many entries have
        // been filled in.
        StoreShared(m_slot->frameTimes[count % kFrameTimeRingSize], uint32_t(now));
        StoreShared(m_slot->frameTimeCounter, count + 1);
    }
    // Reference for the spacing of the next frame in EarlyFrameWaitMs.
    m_lastFrameMs = now;
    e.showErrors = 0;
    // A picture without colour, when that counts as a lost signal, leaves
    // the watchdog's clock where it was: the time-out comes as if no picture
    // had come, while the pictures are still shown and recorded.
    const bool colourless = m_s.colourlessIsLoss && m_s.watchdogTimeoutS != 0
        && ColourlessPicture(frame.pixels, frame.width, frame.height);
    if (!colourless) {
        m_lastSignalMs = now;
        m_triggers->SignalRestored();
    }
    // Done before motion analysis, so the detector sees the picture as it will be shown. The
    // camera's own JPEG still holds the interlaced picture and is dropped, otherwise clients could
    // be served that one.
    if (m_s.deinterlace != 0) {
        DeinterlaceFrame(frame.pixels, frame.width, frame.height, 4, m_s.deinterlace);
        frame.source = nullptr;
    }
    const bool analysed = m_hooks.processMotion(frame.pixels);
    m_motion = m_hooks.motionReading();
    // Painted changed cells: the camera's own JPEG no longer shows the frame.
    if (m_motion.showMotion)
        frame.source = nullptr;
    // Published as a multiple of the threshold: 40 at a threshold of 20 gives 2, and 1 means
    // exactly at it. A threshold of 0 gives 0 instead of a division by zero.
    if (analysed && m_slot) {
        const double value = m_motion.threshold != 0 ? m_motion.value / m_motion.threshold : 0;
        StoreShared(m_slot->motionValue, value);
    }
}

void CamThreadLoop::DrawNoSignal(FrameView& frame)
{
    // Overlays and the blob rectangle are drawn into the frame each round:
    // then the notice goes under them afresh.
    const bool drawnOver = !m_camera.m_overlays.empty() || (m_motion.showMotion && m_motion.blobs);
    m_noSignal.Paint(frame, drawnOver);
}

void CamThreadLoop::DrawIntoFrame(FrameView& frame)
{
    const bool blob = m_motion.showMotion && m_motion.blobs && m_motion.motionRect.right > 0;
    if (!blob && m_camera.m_overlays.empty())
        return;
    // What is painted now is missing from the camera's own JPEG, so that can no longer stand for
    // this frame.
    frame.source = nullptr;
    // The slot is bottom-up: the painter works upright through a flip.
    QImage view(frame.pixels, frame.width, frame.height, frame.width * 4, QImage::Format_RGB32);
    QPainter painter(&view);
    // Maps y to height - y: at 480 rows an upright y of 10 lands at 470 in memory.
    painter.setTransform(QTransform(1, 0, 0, -1, 0, frame.height));
    if (blob) {
        const auto& r = m_motion.motionRect;
        const int cell = m_motion.cellSize;
        painter.setPen(QPen(Qt::red, 2));
        painter.setBrush(Qt::NoBrush);
        // The rectangle is given in cells with right and bottom included, hence the + 1: columns 2
        // to 4 at 16 pixels span 32 to 80.
        painter.drawRect(QRectF(QPointF(r.left * cell, r.top * cell),
            QPointF((r.right + 1) * cell, (r.bottom + 1) * cell)));
    }
    const QRect frameRect(0, 0, frame.width, frame.height);
    // Drawn from the last entry to the first, so the first overlay in the list ends up on top.
    for (auto it = m_camera.m_overlays.rbegin(); it != m_camera.m_overlays.rend(); ++it)
        COverlayRenderer::Draw(painter, **it, frameRect);
}

void CamThreadLoop::Display(const FrameView& frame, uint64_t now)
{
    CCameraEngine& e = EngineOf(m_camera);
    if (e.displayPaused.load())
        return;
    // Holding a shared pointer keeps the surface alive through the write, even if the camera lets
    // go of it meanwhile.
    const std::shared_ptr<zk::DisplaySurface> surface = m_camera.Surface();
    if (!surface)
        return;
    if (!m_hooks.mainWindowShown() && !m_hooks.ownDesktopWindow()) {
        // While nobody can see the video it is painted grey once, not on every frame; the flag is
        // cleared as soon as a window is visible again.
        if (!m_greyFilled) {
            // A surface that has no size yet takes that of the frame.
            const QSize size
                = surface->Size().isEmpty() ? QSize(frame.width, frame.height) : surface->Size();
            std::vector<uint32_t> grey(size_t(size.width()) * size_t(size.height()), kGreyFill);
            surface->Write(reinterpret_cast<const uint8_t*>(grey.data()), size.width() * 4, size);
            m_greyFilled = true;
        }
        return;
    }
    m_greyFilled = false;
    const int mode = m_hooks.displayMode();
    if (mode >= 2)
        return;
    const uint64_t interval = mode == 1 ? kSlowDisplayMs : m_hooks.liveFrameIntervalMs();
    // Frames arriving too soon are dropped, not queued. At a limit of 40 ms, pictures every 33 ms
    // are shown at 66 ms, then 132 ms. An interval of 0 shows every one.
    if (now - m_lastDisplayMs < interval)
        return;
    surface->Write(frame.pixels, frame.width * 4, QSize(frame.width, frame.height));
    m_lastDisplayMs = now;
    m_hooks.invalidateVideo();
}

void CamThreadLoop::Distribute(const FrameView& frame)
{
    CCameraEngine& e = EngineOf(m_camera);
    // Live clients and the HLS writer get a 32-bit stamp; the webcast below uses the full 64-bit
    // time.
    const uint32_t timeMs = uint32_t(frame.timeMs);
    {
        zk::SemaphoreGuard guard(e.clientListSemaphore, kLockWaitMs);
        if (!guard) {
            LockTimedOut("client list");
        } else {
            // One frame, shared by every client that wants it; none is made
            // while nobody wants a frame. It borrows the ring slot's pixels
            // and copies them only when a client needs them (a client served
            // by the camera's own JPEG does not).
            zk::live::FramePtr shared;
            for (auto it = e.videoClients.rbegin(); it != e.videoClients.rend(); ++it) {
                if (!m_hooks.wantsFrame(*it))
                    continue;
                if (!shared)
                    shared = LiveFrame(frame, timeMs);
                // Counts only frames a client accepted, once per client, so one picture can add
                // several.
                if (m_hooks.pushFrame(*it, m_s.scaleFactor, m_s.castQuality, shared) && m_slot)
                    AddShared(m_slot->webFramesSent, 1u);
            }
            if (CTsMuxer* writer = e.hls.writer.get()) {
                // The HLS writer gets every frame directly from the slot, whether or not a live
                // client wants one.
                m_hooks.hlsPushFrame(*writer, timeMs, frame.pixels);
                HlsSegmentRequest(*writer);
            }
        }
    }
    IWebcastSink* webcast = m_hooks.webcast;
    if (webcast && webcast->Live() && webcast->HasVideoStream()) {
        zk::SemaphoreGuard guard(m_camera.m_webcastSemaphore, kLockWaitMs);
        if (!guard) {
            LockTimedOut("webcast");
            return;
        }
        if (webcast->Writing())
            webcast->WriteVideo(
                frame.pixels, uint32_t(frame.Bytes()), int64_t(frame.timeMs) * 10000);
    }
}

zk::live::FramePtr CamThreadLoop::LiveFrame(const FrameView& frame, uint32_t timeMs)
{
    // An empty result from Lend selects the copy below. Round reclaims a lent slot before it draws
    // the no-signal notice into it.
    if (std::shared_ptr<zk::live::LentPixels> lent
        = EngineOf(m_camera).frameRing.Lend(frame, m_framePool))
        return std::make_shared<const zk::live::Frame>(
            frame.width, frame.height, timeMs, std::move(lent), frame.source, m_s.castQuality);
    // A view of a ring since reset: copied.
    return std::make_shared<const zk::live::Frame>(
        frame.width, frame.height, timeMs, frame.pixels, m_framePool, frame.source);
}

// Leaves the finished image in m_pendingPost for others to collect. Without a slot the profile
// counts as 0, which blocks posting when the timer is in use.
void CamThreadLoop::Post(const FrameView& frame, uint64_t now)
{
    if (!m_hooks.postingEnabled())
        return;
    const uint32_t profile = m_slot ? LoadShared(m_slot->scheduleProfile) : 0;
    const bool triggered = EngineOf(m_camera).motionDetector.IsTriggered();
    if (!PostingDue(m_s, profile, ProgramPaused(), triggered, now - m_lastPostMs))
        return;
    zk::SemaphoreGuard guard(m_camera.m_memberListSemaphore, kLockWaitMs);
    if (!guard) {
        LockTimedOut("member list");
        return;
    }
    // An image not yet collected is kept and this one skipped. The post time stays as it was, as
    // after a lock time-out, so the next frame tries again.
    if (m_camera.m_pendingPost)
        return;
    m_lastPostMs = now;
    // Scaling happens with the member list semaphore held, so large posting sizes lengthen the
    // wait of others on it.
    m_camera.m_pendingPost
        = std::make_unique<QImage>(MakePostingImage(frame, m_s, m_camera.DisplaySize()));
}

// The clip path is cleared after the recorder has ended, so it remains in the slot while clips are
// still being closed.
void CamThreadLoop::End()
{
    EngineOf(m_camera).activeMsAtEnd = m_activeMs;
    if (m_recorder)
        m_recorder->End(kClipDrainMs);
    if (m_slot)
        WriteStatusText(m_slot->clipPath, u"");
}

// Without a token only the engine's run and quit flags decide. They are tested between rounds, so
// a stop takes effect after the current round, including its waits.
void CamThreadLoop::Run(const CameraThreadToken* token)
{
    CCameraEngine& e = EngineOf(m_camera);
    const auto going
        = [&] { return (!token || token->live.load()) && e.run.load() && !e.quitPending.load(); };
    Begin();
    while (going()) {
        if (!Round())
            break;
    }
    // A thread whose token is no longer live leaves without End: the saved active time and the
    // slot's clip path stay untouched.
    if (token && !token->live.load())
        return;
    End();
}

// Holds its own share of the token until the loop is done, because Run works with the bare
// pointer.
uint32_t CamThread(CCameraWnd& camera, std::shared_ptr<CameraThreadToken> token)
{
    CamThreadHooks hooks;
    hooks.webcast = &camera.WebcastSink();
    CamThreadLoop loop(camera, std::move(hooks));
    loop.Run(token.get());
    return 0;
}
