/*
 * Runs one camera's trigger rules each round of its loop: it measures how long the video and audio
 * have been silent, decides whether to trigger, reconnect or restart, and passes on changes in the
 * motion and triggered states. The decisions are made by functions and small state machines that
 * see only their arguments and their own counters; CamTriggers gathers the inputs, then carries
 * out the answers on the engine, the detector, the status slot and the hooks. Begin has to run
 * first, because it fetches the slot and sets the time-out. State changes are found by comparing
 * the detector with the slot's bytes, and the resulting key values wait in a ValuePublisher until
 * the round's flush.
 */
#include "camera/CamTriggers.h"

#include "app/MainFrameAccess.h"
#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/Utilities.h"
#include "camera/CameraHost.h"
#include "camera/CameraSettings.h"
#include "camera/CameraWnd.h"

#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

constexpr uint64_t kHourMs = 3600000;
constexpr unsigned kStringNoSignal = 303;
constexpr unsigned kStringNetworkReset = 58927;
constexpr unsigned kStringCameraReset = 58928;
constexpr unsigned kStringAudioReset = 58934;

uint32_t Dword(const QString& key, const char* name, uint32_t defaultValue)
{
    return GetRegDword(
        CameraAppRoot(), key, QString::fromLatin1(name), defaultValue, KeyOpen::ExistingOnly);
}

// Clamps before the cast, so -3 becomes 0 and 300 becomes 255 and neither can spill into a
// neighbouring field of a packed value.
uint32_t Saturated(int value)
{
    return uint32_t(std::clamp(value, 0, 255));
}

} // namespace

// ---------------------------------------------------------------------------
// Pure rules

bool AutoResetDue(bool autoReset, uint32_t hours, uint64_t runningMs)
{
    // The comparison is strict: with hours at 0 or 1, a run of 3600000 ms is not yet due and
    // 3600001 ms is.
    return autoReset && runningMs > uint64_t(std::max<uint32_t>(hours, 1)) * kHourMs;
}

// The defaults passed here repeat the member initialisers of WatchdogRules, so a change to one
// needs the same change to the other.
WatchdogRules ReadWatchdogRules(const QString& keyPath)
{
    const QString key = keyPath + QStringLiteral("\\Watchdog");
    WatchdogRules r;
    r.trigger = Dword(key, "trigger", 0) != 0;
    r.continuous = Dword(key, "continuoustrigger", 0) != 0;
    r.triggerAfter = Dword(key, "triggerafter", 2);
    r.reconnect = Dword(key, "reconnect", 1) != 0;
    r.retries = Dword(key, "retries", 5);
    return r;
}

bool ColourlessPicture(const uint8_t* pixels, int width, int height)
{
    if (!pixels || width <= 0 || height <= 0)
        return false;
    int coloured = 0;
    for (int row = 0; row < kColourlessGrid; ++row) {
        const int y = int((int64_t(2 * row + 1) * height) / (2 * kColourlessGrid));
        for (int column = 0; column < kColourlessGrid; ++column) {
            const int x = int((int64_t(2 * column + 1) * width) / (2 * kColourlessGrid));
            const uint8_t* p = pixels + (size_t(y) * size_t(width) + size_t(x)) * 4;
            const auto [low, high] = std::minmax({p[0], p[1], p[2]});
            const int spread = high - low;
            // The weights 29, 150 and 77 for blue, green and red add up to 256, so the shift by 8
            // divides them out, and the 128 rounds.
            const int luma = (29 * p[0] + 150 * p[1] + 77 * p[2] + 128) >> 8;
            // Both tests must pass. Navy 9, 12, 29 has a spread of 20 and a luma of 13, and 320 >
            // 13, so it counts; a spread of 7 counts up to luma 111, as 7 * 16 = 112, and no
            // longer at 112.
            coloured += spread > kColourlessFloor && spread * kColourlessRatio > luma;
        }
    }
    // With 256 samples, up to 16 coloured ones still leave the picture colourless; 17 give 272 >
    // 256 and make it coloured.
    return coloured * kColourlessShare <= kColourlessGrid * kColourlessGrid;
}

void SignalWatchdog::Start(uint32_t timeoutS, uint64_t nowMs)
{
    m_timeoutMs = uint64_t(timeoutS) * 1000;
    // Counting from the start time gives the camera one full time-out to deliver its first frame,
    // even when the last frame time is still 0.
    m_lastTimeoutMs = nowMs;
    m_lost = m_checkPending = false;
    m_timeouts = 0;
}

// The trigger check comes before the video test because a new time-out moves m_lastTimeoutMs and
// restarts the delay. With a time-out of 30 s, triggerafter 2 and no frames, time-outs fall at 30
// and 60 s and checks at 35 and 65 s; the second check finds a count of 2 and triggers. With
// continuous set, the check at 95 s triggers too.
WatchdogActions SignalWatchdog::Step(
    const WatchdogInput& in, const std::function<WatchdogRules()>& rules)
{
    WatchdogActions out;
    if (!Enabled())
        return out;
    const uint64_t now = in.nowMs;
    // A time later than now counts as no time passed; the plain unsigned subtraction would wrap to
    // a huge age and report a stall at once.
    const auto since = [now](uint64_t then) { return now >= then ? now - then : 0; };
    std::optional<WatchdogRules> r;
    // Reads the rules at most once per step and keeps them, so both users in a round see the same
    // values and a quiet round reads nothing.
    const auto rule = [&]() -> const WatchdogRules& {
        if (!r)
            r = rules();
        return *r;
    };

    // 1. One trigger check per time-out, a while after it.
    if (m_lost && m_checkPending && since(m_lastTimeoutMs) >= kTriggerDelayMs) {
        m_checkPending = false;
        const WatchdogRules& w = rule();
        out.trigger = w.trigger
            && (m_timeouts == w.triggerAfter || (w.continuous && m_timeouts >= w.triggerAfter));
    }
    // 2. The network audio stalled.
    if (in.networkAudio && since(in.audioLastCallbackMs) >= m_timeoutMs)
        out.audioReconnect = true;
    // 3. The video stalled since the last frame or the last time-out.
    if (since(std::max(in.lastFrameMs, m_lastTimeoutMs)) >= m_timeoutMs) {
        // Moving the mark forward makes the next time-out come a full period later instead of in
        // the next round.
        m_lastTimeoutMs = now;
        // The count stops at its maximum, since a wrap to 0 would start the retries and the
        // trigger count afresh.
        if (m_timeouts < UINT32_MAX)
            ++m_timeouts;
        m_lost = m_checkPending = true;
        out.timedOut = true;
        const WatchdogRules& w = rule();
        if (w.reconnect) {
            // With retries at 5, time-outs 1 to 4 ask for a reconnect and the fifth for a reset.
            // Video without a network connection has nothing to reconnect and goes to a reset at
            // its first time-out.
            if (in.networkVideo && m_timeouts < w.retries)
                out.reconnect = true;
            else
                out.reset = true;
        }
    }
    return out;
}

// Clearing the pending check as well means a frame within the trigger delay cancels that
// time-out's trigger.
bool SignalWatchdog::FrameArrived()
{
    const bool wasLost = m_lost;
    m_lost = m_checkPending = false;
    m_timeouts = 0;
    return wasLost;
}

// With the trigger off, quiet blocks are still shifted in, so old loud blocks leave the history
// after five calls. The comparison is made in 64 bits, so a large level is not turned negative and
// a sense above 32767 gives a negative threshold that any level reaches.
uint32_t AudioHistoryStep(uint32_t history, uint32_t level, bool audioTrigger, int audioSense)
{
    history = (history << 1) & kAudioHistoryMask;
    if (audioTrigger && int64_t(level) >= int64_t(32767) - audioSense)
        history |= 1;
    return history;
}

// The loud blocks need not be adjacent: 10101 fires, 00011 does not.
bool AudioHistoryFires(uint32_t history)
{
    return std::popcount(history & kAudioHistoryMask) >= 3;
}

// Sums of opposite edges are twice the centre, which keeps half-cell positions in whole numbers. A
// rectangle with left 2, right 6, top 1 and bottom 4 gives the fields 8, 5, 8 and 6, packed as
// 0x08050806.
uint32_t PackMotionQ(const zk::motion::CellRect& r)
{
    return Saturated(r.left + r.right) << 24 | Saturated(r.top + r.bottom) << 16
        | Saturated(2 * (r.right - r.left)) << 8 | Saturated(2 * (r.bottom - r.top));
}

bool TriggerCounts(bool run, uint32_t profile, bool triggered, bool paused)
{
    return run && profile > 0 && triggered && !paused;
}

// A trigger that does not count, including one that has just ended, yields only the snapshot
// set-back. For one that counts, a clip is cut only in recording mode 1, and the window choice
// depends first on whether the camera has its own desktop window and then on service mode.
TriggerPlan PlanTrigger(const TriggerSituation& s)
{
    TriggerPlan p;
    if (!s.counts) {
        p.snapshotSetBack = true;
        return p;
    }
    p.cutClip = s.recordingMode == 1 && s.cutMotion;
    p.openEmailClip = s.hasEmailClipPath && !s.emailClipOpen && !s.signalLost;
    if (s.autoRestore) {
        if (!s.ownDesktopWindow)
            p.restore = RestoreAction::MainTimer777;
        else
            p.restore
                = s.serviceMode ? RestoreAction::SlotBringToFront : RestoreAction::CameraTimer800;
    }
    return p;
}

const char* ValuePublisher::NameOf(Name name)
{
    // The order must follow the Name enum, whose values index this table.
    static const char* const names[kNameCount]
        = {"bMotion", "bTriggered", "motion_q", "motion_blob"};
    return names[name];
}

void ValuePublisher::Flush()
{
    for (int i = 0; i < kNameCount; ++i) {
        // An empty m_written differs from any wanted value, so the first value set is written even
        // when it is 0. Setting a value back before the flush writes nothing.
        if (!m_wanted[i] || m_wanted[i] == m_written[i])
            continue;
        if (m_writer && m_writer(NameOf(Name(i)), *m_wanted[i]))
            m_written[i] = m_wanted[i];
    }
}

void DrawNoSignalNotice(uint8_t* pixels, int width, int height)
{
    if (!pixels || width <= 0 || height <= 0)
        return;
    // The image wraps the caller's buffer without copying, so the painting lands in the frame
    // itself; the buffer must hold width * height * 4 bytes.
    QImage view(pixels, width, height, width * 4, QImage::Format_RGB32);
    view.fill(QColor::fromRgb(kNoSignalGrey));
    // Text needs the font database, which only a GUI application has.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return;
    QString text;
    LoadResString(text, kStringNoSignal);
    QFont font(QStringLiteral("Lucida Sans Console"));
    // A height below 7 would give a size of 0, which Qt does not accept as a pixel size.
    font.setPixelSize(std::max(1, height / 7));
    font.setWeight(QFont::Weight(500));
    font.setStyleStrategy(QFont::PreferAntialias);
    // The frame is bottom-up: the painter works upright through a flip.
    QPainter painter(&view);
    // Maps y to height - y: in a frame 480 high, the text's top at 120 lands at memory row 360,
    // which is a quarter down once the picture is shown upright.
    painter.setTransform(QTransform(1, 0, 0, -1, 0, height));
    painter.setFont(font);
    painter.setPen(Qt::white);
    const int top = height / 4;
    painter.drawText(QRect(0, top, width, height - top), Qt::AlignHCenter | Qt::AlignTop, text);
}

// The repeat test compares the buffer's address and size, not its content. A new picture in the
// same buffer would therefore go unnoticed without Forget.
void NoSignalPainter::Paint(FrameView& frame, bool redraw)
{
    frame.source = nullptr;
    if (!redraw && frame.pixels == m_pixels && frame.width == m_width && frame.height == m_height)
        return;
    DrawNoSignalNotice(frame.pixels, frame.width, frame.height);
    // After a redraw nothing is remembered, so the first later call without redraw paints once
    // more over whatever was drawn in between.
    m_pixels = redraw ? nullptr : frame.pixels;
    m_width = frame.width;
    m_height = frame.height;
}

// ---------------------------------------------------------------------------
// The loop's part

CamTriggers::CamTriggers(CCameraWnd& camera, CamTriggerHooks hooks)
    : m_camera(camera)
    , m_hooks(std::move(hooks))
{
    // The default hooks keep this pointer, so the camera must outlive them.
    CCameraWnd* cam = &camera;
    CamTriggerHooks& h = m_hooks;
    if (!h.hasVideoConnection)
        h.hasVideoConnection = [cam] { return cam->HasVideoConnection(); };
    if (!h.reconnectVideo)
        h.reconnectVideo = [cam] { cam->RequestVideoReconnect(); };
    if (!h.audioConnection)
        h.audioConnection = [cam] { return cam->AudioConnection(); };
    if (!h.log)
        h.log = [cam](unsigned id) { LogMessageId(cam->ShortName(), id, 1); };
    if (!h.writeValue)
        h.writeValue = [cam](const char* name, uint32_t value) {
            return SetRegDword(
                CameraAppRoot(), cam->Engine()->KeyPath(), QString::fromLatin1(name), value);
        };
    if (!h.programPaused)
        h.programPaused = [] {
            SharedStatusBlock* status = CameraStatusBlock();
            return status && LoadShared(status->paused) != 0;
        };
    if (!h.serviceMode)
        h.serviceMode = [] {
            ICameraHost* host = CameraHost();
            return host && host->ServiceMode();
        };
    if (!h.mainWindowTimer)
        h.mainWindowTimer = [](unsigned id, unsigned ms) {
            if (IMainFrame* frame = CameraMainFrame())
                frame->SetFrameTimer(id, ms);
        };
    if (!h.invalidateStatusBar)
        h.invalidateStatusBar = [] {
            if (IMainFrame* frame = CameraMainFrame())
                frame->InvalidateStatusBar();
        };
    if (!h.cutClip)
        h.cutClip = [] {};
    if (!h.emailClipOpen)
        h.emailClipOpen = [] { return false; };
    if (!h.openEmailClip)
        h.openEmailClip = [] {};
    if (!h.snapshotSetBack)
        h.snapshotSetBack = [] {};
    // Has to follow the defaults above: the publisher takes its own copy of the writer, and an
    // empty one would leave each value pending for good.
    m_values = ValuePublisher(h.writeValue);
}

void CamTriggers::Begin(uint32_t timeoutS, bool autoReset, uint32_t autoResetHours, uint64_t nowMs)
{
    CCameraEngine& e = *m_camera.Engine();
    m_slot = e.slot.load();
    // A camera that has a leader runs no watchdog of its own. The Start call below still runs,
    // with 0, to clear the state of an earlier run.
    m_watchdogOn = timeoutS != 0 && m_camera.Leader() == nullptr;
    m_watchdog.Start(m_watchdogOn ? timeoutS : 0, nowMs);
    m_autoReset = autoReset;
    m_autoResetHours = autoResetHours;
    e.signalLost = false;
    e.checkPending = false;
}

// A due automatic restart ends the round before the watchdog is asked. Both ways of returning
// false arm the restart timer first, so the loop ends with its restart already scheduled.
bool CamTriggers::AutoResetAndWatchdog(uint64_t nowMs, uint64_t runningMs, uint64_t lastFrameMs)
{
    CCameraEngine& e = *m_camera.Engine();
    if (AutoResetDue(m_autoReset, m_autoResetHours, runningMs)) {
        e.ArmTimer(CCameraWnd::kAutoResetTimerId, kRestartMs);
        return false;
    }
    if (!m_watchdog.Enabled())
        return true;
    WatchdogInput in;
    in.nowMs = nowMs;
    in.lastFrameMs = lastFrameMs;
    CAServer* audio = m_hooks.audioConnection();
    in.networkAudio = audio != nullptr;
    if (audio)
        in.audioLastCallbackMs = e.audioQueue.LastCallbackMs();
    in.networkVideo = m_hooks.hasVideoConnection();
    const QString key = e.KeyPath();
    const WatchdogActions a = m_watchdog.Step(in, [&] { return ReadWatchdogRules(key); });
    // The engine's copies are refreshed each round, before any action is carried out.
    e.signalLost = m_watchdog.Lost();
    e.checkPending = m_watchdog.CheckPending();

    CMotionDetector& detector = e.motionDetector;
    if (a.trigger) {
        detector.m_bWatchdogTrigger = true;
        detector.Trigger();
    }
    if (a.audioReconnect) {
        // The next message comes one time-out later unless audio arrives.
        e.audioQueue.SetLastCallbackMs(nowMs);
        // The pointer is not null here, because Step asks for an audio reconnect only when
        // networkAudio was set from it.
        audio->RequestReconnect();
        m_hooks.log(kStringAudioReset);
    }
    if (a.timedOut)
        TimedOut();
    if (a.reconnect) {
        m_hooks.reconnectVideo();
        m_hooks.log(kStringNetworkReset);
        detector.HoldOff(kHoldOffMs);
    }
    if (a.reset) {
        m_hooks.log(kStringCameraReset);
        e.ArmTimer(CCameraWnd::kAutoResetTimerId, kRestartMs);
        return false;
    }
    return true;
}

// Clears the trigger and wipes the frame count and frame times, so figures from before the stall
// do not remain in the slot. The event count is added to, not cleared, and without a slot only the
// trigger is affected.
void CamTriggers::TimedOut()
{
    m_camera.Engine()->motionDetector.ClearTrigger();
    if (!m_slot)
        return;
    StoreShared(m_slot->framesProcessed, 0u);
    AddShared(m_slot->watchdogEvents, 1u);
    for (uint32_t& entry : m_slot->frameTimes)
        StoreShared(entry, 0u);
    StoreShared(m_slot->frameTimeCounter, 0u);
}

// Does nothing for ordinary frames; only the frame that ends a loss clears the flags and holds
// motion detection off for 8 seconds.
void CamTriggers::SignalRestored()
{
    if (!m_watchdog.FrameArrived())
        return;
    CCameraEngine& e = *m_camera.Engine();
    e.signalLost = false;
    e.checkPending = false;
    e.motionDetector.HoldOff(kHoldOffMs);
}

// The history is not cleared on firing, so the group is triggered again at each block while three
// of the last five are loud. Three loud blocks followed by quiet ones fire at blocks 3, 4 and 5
// and stop at block 6.
void CamTriggers::AudioTrigger(uint32_t level, bool audioTrigger, int audioSense)
{
    const uint32_t history
        = AudioHistoryStep(m_camera.m_audioHistory.load(), level, audioTrigger, audioSense);
    m_camera.m_audioHistory = history;
    if (!AudioHistoryFires(history))
        return;
    CMotionDetector& detector = m_camera.Engine()->motionDetector;
    detector.m_bWatchdogTrigger = false;
    // The trigger lock is released before the groups are triggered: the
    // cross-trigger takes the camera list, which comes first in lock order.
    detector.TriggerGroup();
}

// Meant for the motion and triggered fields only: without a slot, any field other than motion is
// answered from m_triggered.
uint8_t CamTriggers::SlotByte(uint8_t CameraStatus::*field) const
{
    if (m_slot)
        return LoadShared(m_slot->*field);
    return field == &CameraStatus::motion ? m_motion : m_triggered;
}

void CamTriggers::SetSlotByte(uint8_t CameraStatus::*field, uint8_t value)
{
    if (m_slot)
        StoreShared(m_slot->*field, value);
    else
        (field == &CameraStatus::motion ? m_motion : m_triggered) = value;
}

void CamTriggers::MotionAndTriggers(const CMotionDetector::Reading& reading, const FrameView& frame,
    int recordingMode, bool ownDesktopWindow)
{
    PublishRect(reading);
    if (uint8_t(reading.motion) != SlotByte(&CameraStatus::motion))
        MotionChanged(reading.motion, frame);
    const bool triggered = m_camera.Engine()->motionDetector.IsTriggered();
    if (uint8_t(triggered) != SlotByte(&CameraStatus::triggered))
        TriggerChanged(triggered, recordingMode, ownDesktopWindow);
    // Flushing each round, not just after a change, is what retries a write that failed earlier.
    m_values.Flush();
}

void CamTriggers::PublishRect(const CMotionDetector::Reading& reading)
{
    if (!reading.blobs || m_lastRect == reading.motionRect)
        return;
    m_lastRect = reading.motionRect;
    m_values.Set(ValuePublisher::kMotionQ, PackMotionQ(reading.motionRect));
    m_values.Set(ValuePublisher::kMotionBlob, MotionBlobOf(reading.cellSize));
}

// Called on changes only, so the trigger count rises once per start of motion and the alert image
// is the frame on which that motion began.
void CamTriggers::MotionChanged(bool motion, const FrameView& frame)
{
    SetSlotByte(&CameraStatus::motion, uint8_t(motion));
    m_hooks.invalidateStatusBar();
    if (motion) {
        if (m_slot)
            AddShared(m_slot->motionTriggers, 1u);
        if (frame)
            m_camera.CopyAlertImage(frame.pixels, frame.Bytes());
    }
    m_values.Set(ValuePublisher::kMotion, motion ? 1 : 0);
}

// Runs when the detector's state flips, in either direction. Settings and hooks are consulted only
// for a trigger that counts, and the clips key is read only in recording mode 1.
void CamTriggers::TriggerChanged(bool triggered, int recordingMode, bool ownDesktopWindow)
{
    CCameraEngine& e = *m_camera.Engine();
    TriggerSituation s;
    // Without a slot the profile is taken as 0, so no trigger counts.
    const uint32_t profile = m_slot ? LoadShared(m_slot->scheduleProfile) : 0;
    s.counts = TriggerCounts(e.run.load(), profile, triggered, m_hooks.programPaused());
    if (s.counts) {
        s.recordingMode = recordingMode;
        if (recordingMode == 1)
            s.cutMotion = Dword(e.KeyPath() + QStringLiteral("\\Clips"), "cutmotion", 0) != 0;
        s.hasEmailClipPath = !m_camera.EmailClipPath().isEmpty();
        s.emailClipOpen = s.hasEmailClipPath && m_hooks.emailClipOpen();
        s.signalLost = m_watchdog.Lost();
        s.autoRestore = e.motionDetector.m_bAutoRestore.load();
        s.ownDesktopWindow = ownDesktopWindow;
        s.serviceMode = s.autoRestore && m_hooks.serviceMode();
    }
    const TriggerPlan plan = PlanTrigger(s);
    if (plan.cutClip)
        m_hooks.cutClip();
    if (plan.openEmailClip)
        m_hooks.openEmailClip();
    Restore(plan.restore);
    if (plan.snapshotSetBack)
        m_hooks.snapshotSetBack();
    m_values.Set(ValuePublisher::kTriggered, s.counts ? 1 : 0);
    // The slot keeps the detector's own state while bTriggered holds whether it counts, so during
    // a pause they can differ. Storing the counted value here would make the comparison in
    // MotionAndTriggers see a change every round.
    SetSlotByte(&CameraStatus::triggered, uint8_t(triggered));
}

void CamTriggers::Restore(RestoreAction action)
{
    switch (action) {
    case RestoreAction::None:
        break;
    case RestoreAction::SlotBringToFront:
        if (m_slot)
            StoreShared(m_slot->bringToFront, uint8_t(1));
        break;
    case RestoreAction::CameraTimer800:
        m_camera.Engine()->ArmTimer(CCameraWnd::kBringToFrontTimerId, kRestartMs);
        break;
    case RestoreAction::MainTimer777:
        m_hooks.mainWindowTimer(kMainRestoreTimerId, kRestartMs);
        break;
    }
}
