/*
 * Paces one camera thread in rounds: a round may move a PTZ preset, compares the profile with the
 * schedule about once a second, and then pulls a frame when the source has to be asked for it.
 * CapThread reads the settings, builds the hooks and sleeps for as long as Round answers; an empty
 * answer ends the loop. Round reaches the registry, slot, ring and devices through the hooks. The
 * settings, pull mode and schedule are taken once at the start, so a change to them needs a new
 * thread. Pull times come from a frame count and a start time, so rounding errors do not add up.
 */
#include "camera/CapThread.h"

#include "app/MainFrameAccess.h"
#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "camera/CameraHost.h"
#include "camera/CameraSettings.h"
#include "camera/CameraStartSettings.h"
#include "camera/CameraWnd.h"
#include "camera/CapThreadScreen.h"
#include "platform/clock/Clock.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>

namespace {

constexpr unsigned kPresetTimerId = 1000;
constexpr unsigned kScheduleRestartTimerId = 780;
constexpr unsigned kSizeRestartTimerId = 777;
constexpr uint32_t kCardGrabCostMs = 23;
constexpr uint32_t kCardMinSleepMs = 5;
// Compared with a strict "greater than", so checks lie at least 1000 ms apart.
constexpr uint64_t kScheduleCheckMs = 999;
constexpr uint32_t kVfwGrabTimeoutMs = 200;

// Each number, the 8 included, ends with a line feed, because ParsePresetList drops text after the
// last one.
QString DefaultPresets()
{
    QString text;
    for (int n = 1; n <= 8; ++n)
        text += QString::number(n) + u'\n';
    return text;
}

} // namespace

CapThreadSettings ReadCapThreadSettings(const QString& root, const QString& keyPath)
{
    const QString ptz = keyPath + QStringLiteral("\\PTZ");
    const auto dword = [&](const QString& key, const char* name, zk::DWORD fallback) {
        return GetRegDword(root, key, QString::fromLatin1(name), fallback, KeyOpen::ExistingOnly);
    };
    CapThreadSettings s;
    s.screenCapture = dword(keyPath, "screencap", 0) != 0;
    s.cycle = dword(ptz, "cycle", 0) != 0;
    s.cycleSec = dword(ptz, "cycle_sec", 10);
    s.cycleDelay = dword(ptz, "cycle_delay", 1) != 0;
    s.cycleReverse = dword(ptz, "cycle_reverse", 0) != 0;
    // 255 sets bits 0 to 7. PresetMoveDue refuses profile 0, so by default profiles 1 to 7 cycle.
    s.cycleProfiles = dword(ptz, "cycle_profiles", 255);
    s.presets = ParsePresetList(GetRegString(
        root, ptz, QStringLiteral("presets"), DefaultPresets(), KeyOpen::ExistingOnly));
    return s;
}

// Example: "1\n\n3-\n4" gives just "1". The second piece is empty, "3-" ends with the dash, and
// "4" has no line feed after it.
QStringList ParsePresetList(const QString& text)
{
    QStringList presets;
    qsizetype from = 0;
    for (qsizetype end = text.indexOf(u'\n'); end >= 0; end = text.indexOf(u'\n', from)) {
        const QString piece = text.mid(from, end - from);
        if (!piece.isEmpty() && !piece.endsWith(u'-'))
            presets.append(piece);
        from = end + 1;
    }
    return presets;
}

// Starts before the first entry, so the first call gives 0. Back and forth over three presets
// gives 0, 1, 2, 1, 0, 1: the end entries are not repeated at a turn.
int PresetCycler::Next(int count, bool reverse)
{
    // With an empty list the result is -1, which must not be used as an index; CyclePresets is
    // kept from this by the isEmpty test in PresetMoveDue.
    if (count <= 0)
        return m_index = -1;
    if (!reverse || count < 2) {
        m_index = (m_index + 1) % count;
        return m_index;
    }
    int next = m_index + m_direction;
    if (next < 0 || next >= count) {
        // Past either end, step the other way from the current entry and keep that direction. At
        // index 2 of 3 going up, next would be 3, so it becomes 1.
        next = m_index - m_direction;
        m_direction = -m_direction;
    }
    // An index left by a longer list starts over.
    m_index = std::clamp(next, 0, count - 1);
    return m_index;
}

bool PresetMoveDue(const CapThreadSettings& s, std::optional<uint64_t> sinceLastMoveMs, int profile,
    bool motion, bool triggered)
{
    // The limits 1 to 31 also keep the shift below within the 32 bits of cycleProfiles.
    if (!s.cycle || s.presets.isEmpty() || profile <= 0 || profile > 31)
        return false;
    // Widened to 64 bits before the multiplication, so a large "cycle_sec" cannot overflow.
    if (sinceLastMoveMs && *sinceLastMoveMs < uint64_t(s.cycleSec) * 1000)
        return false;
    // With 255, profile 3 gives 255 >> 3 = 31, whose low bit is set; profile 8 gives 0, so no
    // move.
    if (!((s.cycleProfiles >> profile) & 1))
        return false;
    return !s.cycleDelay || (!motion && !triggered);
}

// From 2 to 0 is a change, but from -1 to 0 is not: a negative profile stays until a nonzero one
// comes.
bool ProfileChanges(int next, int current)
{
    return (next == 0 && current > 0) || (next != 0 && next != current);
}

// FollowSchedule asks this only after ProfileChanges said yes. From 2 to 0 and from -1 to 1 give
// true, from 2 to 3 gives false.
bool VideoStartsOrStops(int next, int current)
{
    return (next == 0 && current >= 0) || (next != 0 && current < 0);
}

// Example at 33333 us: at 1 ms elapsed is 1 + 16 = 17, and (17000 + 16666) / 33333 = 1, so the
// first frame is due almost at once. The second follows at 34 ms. An interval of 0 makes no frame
// due.
int64_t FramesDue(uint64_t nowMs, uint64_t startMs, uint32_t intervalUs)
{
    if (intervalUs == 0)
        return 0;
    // Signed, so that a start later than now gives a negative elapsed time and not a huge one.
    const int64_t elapsed = int64_t(nowMs) + intervalUs / 2000 - int64_t(startMs);
    if (elapsed <= 0)
        return 0;
    return (elapsed * 1000 + intervalUs / 2) / intervalUs;
}

// The inverse of FramesDue; the two must be changed together. For count 1 at 33333 us: target is
// 66666 - 16666 = 50000, elapsed 50, and the result is start + 50 - 16 = start + 34.
uint64_t FrameDueAtMs(uint64_t startMs, uint32_t intervalUs, int64_t count)
{
    if (intervalUs == 0)
        return UINT64_MAX;
    // The least elapsed time (with the half interval) at which FramesDue
    // reaches count + 1.
    const int64_t target = (std::max<int64_t>(count, 0) + 1) * intervalUs - intervalUs / 2;
    // Rounded up to whole milliseconds, and at least 1 because FramesDue returns 0 for an elapsed
    // time of 0 or less.
    const int64_t elapsed = std::max<int64_t>((target + 999) / 1000, 1);
    return uint64_t(int64_t(startMs) + elapsed - intervalUs / 2000);
}

// Both sizes are width x height x 2, the two bytes per pixel of 4:2:2: 704 x 480 x 2 = 675840 =
// 0xA5000.
std::optional<QSize> CardRestartSize(uint32_t bytes)
{
    if (bytes == 0xA5000)
        return QSize(704, 480);
    if (bytes == 0xC6000)
        return QSize(704, 576);
    return std::nullopt;
}

uint32_t CardSleepMs(uint32_t intervalMs)
{
    // Tested before subtracting, since the unsigned difference would wrap for short intervals. 40
    // ms gives 17, 28 ms or less gives 5.
    return intervalMs > kCardGrabCostMs + kCardMinSleepMs ? intervalMs - kCardGrabCostMs
                                                          : kCardMinSleepMs;
}

PullMode PullModeOf(int sourceType, bool screenCapture)
{
    switch (sourceType) {
    case 0:
        return screenCapture ? PullMode::Screen : PullMode::None;
    case 1:
        return PullMode::Vfw;
    case 3:
        return PullMode::Card;
    default:
        return PullMode::None;
    }
}

CapThreadLoop::CapThreadLoop(
    CapThreadSettings settings, PullMode mode, CapThreadHooks hooks, uint64_t nowMs)
    : m_settings(std::move(settings))
    , m_mode(mode)
    , m_hooks(std::move(hooks))
    , m_start(nowMs)
{
}

// The order matters: presets use the profile as it was at the start of the round, the schedule may
// then change it, and the later steps read it again. The first round always checks the schedule,
// as no check time is stored yet.
std::optional<uint32_t> CapThreadLoop::Round(uint64_t nowMs)
{
    const int profile = m_hooks.profile();
    CyclePresets(nowMs, profile);
    if (!m_lastSchedule || nowMs - *m_lastSchedule > kScheduleCheckMs) {
        m_lastSchedule = nowMs;
        if (!FollowSchedule(profile))
            return std::nullopt;
    }
    // The profile is read anew here because FollowSchedule may just have switched it.
    if (m_hooks.takeReloadMotion())
        m_hooks.loadMotion(m_hooks.profile());
    // A negative profile means no pulling; the loop goes on with slow rounds so that the schedule
    // can bring the camera back.
    if (m_hooks.profile() < 0)
        return kInactiveSleepMs;
    return Pull(nowMs);
}

void CapThreadLoop::CyclePresets(uint64_t nowMs, int profile)
{
    const std::optional<uint64_t> since
        = m_lastMove ? std::optional<uint64_t>(nowMs - *m_lastMove) : std::nullopt;
    if (!PresetMoveDue(m_settings, since, profile, m_hooks.motion(), m_hooks.triggered()))
        return;
    const int index = m_cycler.Next(int(m_settings.presets.size()), m_settings.cycleReverse);
    // Written before the timer is armed, so the value is in place when the timer fires.
    m_hooks.writeDdePreset(m_settings.presets[index]);
    m_hooks.armTimer(kPresetTimerId, kPresetTimerMs);
    // Set only on a real move. A move held back by motion or a trigger therefore goes out in the
    // first round after they clear, without waiting another "cycle_sec".
    m_lastMove = nowMs;
}

bool CapThreadLoop::FollowSchedule(int current)
{
    int next = m_hooks.defaultProfile();
    if (const std::optional<std::vector<uint8_t>> schedule = m_hooks.schedule()) {
        const QDateTime now = m_hooks.localTime();
        // Qt counts Monday as 1 to Sunday as 7; the remainder makes Sunday 0 and leaves Saturday
        // 6.
        next = ScheduleProfile(
            *schedule, now.date().dayOfWeek() % 7, now.time().hour(), now.time().minute());
    }
    if (!ProfileChanges(next, current))
        return true;
    const std::optional<uint32_t> inactiveVideo = m_hooks.inactiveVideo();
    // Only a stored 0 leads to the restart; an absent value does not count as 0. The profile is
    // left unchanged on this path, and the loop ends.
    if (inactiveVideo && *inactiveVideo == 0 && VideoStartsOrStops(next, current)) {
        m_hooks.armTimer(kScheduleRestartTimerId, kRestartDelayMs);
        return false;
    }
    m_hooks.setProfile(next);
    m_hooks.loadMotion(next);
    if (m_hooks.applyProcAmp(next))
        m_hooks.holdOff(2000);
    return true;
}

uint32_t CapThreadLoop::Pull(uint64_t nowMs)
{
    switch (m_mode) {
    case PullMode::Screen:
        return PullScreen(nowMs);
    case PullMode::Vfw:
        // One frame a round at most, so a backlog is worked off over several rounds. The count
        // goes up even when the grab fails, so a lost frame is not asked for again.
        if (m_pulled < FramesDue(nowMs, m_start, m_hooks.intervalHns() / 10)) {
            m_hooks.grabVfwFrame();
            ++m_pulled;
        }
        return kPullSleepMs;
    case PullMode::Card:
        return PullCard();
    case PullMode::None:
        break;
    }
    return kOtherSleepMs;
}

uint32_t CapThreadLoop::PullScreen(uint64_t nowMs)
{
    const uint32_t intervalUs = m_hooks.intervalHns() / 10;
    if (m_restartPullClock) {
        // The ring's schedule starts at its first frame. Counted from the
        // thread's start instead, a late first pull (the display opening)
        // makes the frames that catch up arrive ahead of the ring's
        // schedule, and the ring drops them as early.
        m_restartPullClock = false;
        m_start = nowMs;
        // The frame that started the ring counts as the first, so the next is due one interval
        // later: 34 ms at 33333 us.
        m_pulled = 1;
    }
    if (m_pulled >= FramesDue(nowMs, m_start, intervalUs)) {
        // Awake again when the next frame is due, not up to 30 ms later.
        const uint64_t due = FrameDueAtMs(m_start, intervalUs, m_pulled);
        // At least 1, because 0 would make CapThread run the next round without sleeping. An
        // interval of 0 has no due time and ends up at 30 ms.
        return due > nowMs ? uint32_t(std::min<uint64_t>(due - nowMs, kPullSleepMs)) : 1;
    }
    // Counted before the grab, so a pull lost to a display reset or an empty capture uses up its
    // turn.
    ++m_pulled;
    if (m_hooks.displayReset() || m_hooks.captureScreen() == ScreenGrab::Nothing)
        return kPullSleepMs;
    if (!m_screenStarted) {
        m_screenStarted = true;
        m_restartPullClock = true;
    }
    // A converted frame goes on at once too: a 30 ms rest after each would
    // hold a 30 fps camera to 1 / (grab + 30 ms).
    return 0;
}

uint32_t CapThreadLoop::PullCard()
{
    // The first round only prepares the buffer and the scaler; pictures are asked for from the
    // second round on.
    if (!m_cardReady) {
        m_cardReady = true;
        m_cardBuffer.assign(kCardBufferBytes, 0);
        m_hooks.createCardScaler();
    } else {
        // Set again each round, since the hook overwrites the room with the picture's byte count.
        uint32_t size = kCardBufferBytes;
        if (m_hooks.cardImage(m_cardBuffer.data(), size)) {
            const QSize frame = m_hooks.frameSize();
            const int w = frame.width();
            const int h = frame.height();
            if (int64_t(size) == int64_t(w) * h * 2) {
                // Planar 4:2:2: a full plane, then two of half width and full height. At 704 x 576
                // they start at 0, 405504 and 608256 and end at 811008, exactly the buffer's size.
                const uint8_t* const planes[3] = {m_cardBuffer.data(), m_cardBuffer.data() + w * h,
                    m_cardBuffer.data() + w * h * 3 / 2};
                const int pitches[3] = {w, w / 2, w / 2};
                m_hooks.putCardPicture(planes, pitches);
            } else if (const std::optional<QSize> own = CardRestartSize(size)) {
                m_hooks.storeFrameSize(*own);
                m_hooks.armTimer(kSizeRestartTimerId, kRestartDelayMs);
                return 0;
            }
        }
    }
    return CardSleepMs(m_hooks.intervalHns() / 10000);
}

void CapThreadLoop::End()
{
    m_hooks.releaseScreen();
    m_cardBuffer = {};
    // Emptying a vector may keep its capacity, so the memory has to be given back separately.
    m_cardBuffer.shrink_to_fit();
}

namespace {

// The hooks share ownership of the engine but hold the camera by reference, so the camera must
// outlive their calls. The slot pointer is read once, here. The default profile and
// "InactiveVideo" are read from the registry at each call.
CapThreadHooks CameraCapHooks(CCameraWnd& camera, const QString& root)
{
    const std::shared_ptr<CCameraEngine> engine = camera.Engine();
    const QString key = engine->KeyPath();
    CameraStatus* slot = engine->slot.load();
    CapThreadHooks h;
    h.defaultProfile = [root, key] {
        return int(GetRegDword(root, key + QStringLiteral("\\Motion"), QStringLiteral("defprofile"),
            1, KeyOpen::ExistingOnly));
    };
    h.inactiveVideo = [root, key]() -> std::optional<uint32_t> {
        // Stands for a missing value; a stored 0xFFFFFFFF therefore reads as absent too.
        constexpr zk::DWORD kAbsent = 0xFFFFFFFFu;
        const zk::DWORD value = GetRegDword(
            root, key, QStringLiteral("InactiveVideo"), kAbsent, KeyOpen::ExistingOnly);
        return value == kAbsent ? std::nullopt : std::optional<uint32_t>(value);
    };
    std::optional<std::vector<uint8_t>> schedule;
    if (camera.ScheduleEnabled())
        schedule = camera.m_schedule;
    h.schedule = [schedule] { return schedule; };
    // A camera without a slot (a console's) keeps its profile here.
    auto own = std::make_shared<std::atomic<int>>(1);
    // The slot keeps the number unsigned; the signed cast brings a stored -1 back as negative,
    // which Round tests for.
    h.profile
        = [slot, own] { return slot ? int32_t(LoadShared(slot->scheduleProfile)) : own->load(); };
    h.setProfile = [slot, own](int profile) {
        if (slot)
            StoreShared(slot->scheduleProfile, uint32_t(profile));
        else
            own->store(profile);
    };
    h.motion = [slot] { return slot && LoadShared(slot->motion) != 0; };
    h.triggered = [slot] { return slot && LoadShared(slot->triggered) != 0; };
    // Read and cleared in one atomic step, so a request set just after it stays for the next
    // round.
    h.takeReloadMotion = [&camera] { return camera.m_bReloadMotion.exchange(false); };
    h.loadMotion = [engine, &camera](int profile) {
        if (camera.m_hooks.loadMotionSettings)
            camera.m_hooks.loadMotionSettings(camera, profile);
        else
            engine->motionDetector.LoadSettings(camera.Name(), profile);
    };
    h.applyProcAmp = [&camera](int profile) {
        return camera.CaptureGraph().ApplyVideoProcAmp(camera, profile);
    };
    h.holdOff = [engine, &camera](uint32_t ms) {
        if (camera.m_hooks.holdOffMotion)
            camera.m_hooks.holdOffMotion(camera, ms);
        else
            engine->motionDetector.HoldOff(ms);
    };
    h.writeDdePreset = [root, key](const QString& preset) {
        SetRegString(root, key, preset, QStringLiteral("ddepreset"));
    };
    h.armTimer = [engine](unsigned id, unsigned ms) { engine->ArmTimer(id, ms); };
    h.intervalHns = [&camera] { return camera.IntervalHns(); };
    h.grabVfwFrame = [&camera] {
        zk::V4l2Device* device = camera.VfwDevice();
        return device && device->GrabFrameNoStop(kVfwGrabTimeoutMs);
    };
    h.displayReset = [] {
        ICameraHost* host = CameraHost();
        return host && host->DisplayReset();
    };
    // Shared by the capture and release hooks, so End releases the same screen object that the
    // pulls used.
    auto screen = std::make_shared<CapThreadScreen>(QByteArray(), [&camera] {
        LogMessage(camera.ShortName(),
            QStringLiteral("capthread: no X display, the screen is not captured"), 1);
    });
    h.captureScreen = [screen, engine, &camera] {
        return screen->Capture(camera.FrameSize(), engine->frameRing);
    };
    h.releaseScreen = [screen] { screen->Release(); };
    h.createCardScaler = [engine] { return engine->frameRing.CreateScaler(AV_PIX_FMT_YUV422P); };
    // The cards' library belongs to the layout window.
    h.cardImage = [engine](uint8_t* buffer, uint32_t& size) {
        IMainFrame* frame = CameraMainFrame();
        return frame
            && frame->Layout().CaptureCardImage(engine->frameRing.m_inputChannel, buffer, size);
    };
    h.frameSize = [&camera] { return camera.FrameSize(); };
    h.putCardPicture = [engine, &camera](const uint8_t* const planes[3], const int pitches[3]) {
        // The frame only borrows the planes: no buffer references are set, so av_frame_free frees
        // the frame and leaves the pixels to the loop's card buffer, which the next picture
        // overwrites.
        AVFrame* frame = av_frame_alloc();
        if (!frame)
            return;
        const QSize size = camera.FrameSize();
        frame->format = AV_PIX_FMT_YUV422P;
        frame->width = size.width();
        frame->height = size.height();
        for (int i = 0; i < 3; ++i) {
            frame->data[i] = const_cast<uint8_t*>(planes[i]);
            frame->linesize[i] = pitches[i];
        }
        engine->frameRing.PutDecodedPicture(frame);
        av_frame_free(&frame);
    };
    h.storeFrameSize = [root, key](QSize size) {
        SetRegDword(root, key, QStringLiteral("xres"), zk::DWORD(size.width()));
        SetRegDword(root, key, QStringLiteral("yres"), zk::DWORD(size.height()));
    };
    return h;
}

} // namespace

uint32_t CapThread(CCameraWnd& camera, const std::shared_ptr<CameraThreadToken>& token)
{
    const std::shared_ptr<CCameraEngine> engine = camera.Engine();
    const QString root = CameraAppRoot();
    const CapThreadSettings settings = ReadCapThreadSettings(root, engine->KeyPath());
    const PullMode mode = PullModeOf(engine->sourceType.load(), settings.screenCapture);
    zk::Clock& clock = engine->clock;
    CapThreadLoop loop(settings, mode, CameraCapHooks(camera, root), clock.NowMs());
    // Both must hold: the token for this thread and the engine's run flag. The sleep tests the
    // same condition.
    const auto running = [&] { return token->live.load() && engine->run.load(); };
    while (running()) {
        const std::optional<uint32_t> sleepMs = loop.Round(clock.NowMs());
        if (!sleepMs)
            break;
        // A stop wakes the sleep (the engine's WakeSleepers).
        if (*sleepMs > 0)
            engine->SleepUnlessStopped(*sleepMs, [&] { return !running(); });
    }
    // With a token no longer live, neither the screen release nor the Disconnect is run; the
    // loop's destructor still frees its buffer and hooks. A loop ended by the schedule, with its
    // token live, goes on to both steps.
    if (!token->live.load())
        return 0;
    loop.End();
    if (mode == PullMode::Vfw) {
        if (zk::V4l2Device* device = camera.VfwDevice())
            device->Disconnect();
    }
    return 0;
}
