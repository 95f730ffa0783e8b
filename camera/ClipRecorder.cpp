/*
 * Turns a camera's frames and audio blocks into clip files. Frame collects the recording inputs,
 * asks the rule functions and the free-space check what to do, and then opens, feeds, pauses or
 * ends the current clip. An ended clip is handed to ClipCloser, whose own thread closes the
 * writer, so a new clip can start while the old one is still being finished. A clip that fails
 * while writing is instead aborted on the spot. The e-mail clip runs beside the normal one with
 * its own timing and reports its result through a shared atomic. End hands over both clips before
 * it waits for the closer.
 */
#include "camera/ClipRecorder.h"

#include "app/ClipsPaneAccess.h"
#include "app/DirectoryPath.h"
#include "app/ExpandMacros.h"
#include "app/MainFrameAccess.h"
#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "camera/CamThread.h"
#include "camera/CameraHost.h"
#include "camera/CameraSettings.h"
#include "camera/CameraWnd.h"
#include "platform/paths/ClipAttributes.h"
#include "platform/paths/Paths.h"
#include "recording/WmProfile.h"
#include "res/strings/StringTable.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

using zk::HRESULT;

namespace {

constexpr unsigned kIdsClipsFolder = 58643;
constexpr HRESULT kAborted = HRESULT(0x80004004u); // E_ABORT
// How a writer reports a write that found no space (ENOSPC, EDQUOT).
constexpr HRESULT kDiskFull = zk::TopBitError(zk::ERROR_DISK_FULL);
constexpr int64_t kDaySeconds = 86400;

// The New clips folder of "clips" "path".
QString ClipsFolder()
{
    return zk::MapWindowsPath(GetRegString(CameraAppRoot(), QStringLiteral("clips"),
        QStringLiteral("path"), zk::LoadString(kIdsClipsFolder)));
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int year, int month, int day)
{
    // Years are counted from March, so January and February belong to the year before and the leap
    // day comes last.
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yoe = year - era * 400;
    // Day within the March-based year: March 1 gives 0, April 1 gives (153 * 1 + 2) / 5 = 31.
    const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days. For 1970-01-01 the era is 4 and doe is 135080, so
    // 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

int64_t LocalDays(const LocalTime& t)
{
    return DaysFromCivil(t.year, t.month, t.day);
}

// The text of a writer's failure code in a log line.
QString CodeText(HRESULT code)
{
    // Compared as unsigned, because a failure HRESULT is negative and would not match these
    // labels.
    switch (uint32_t(code)) {
    case 0x80004001u:
        return QStringLiteral("this clip format is not available");
    case 0x80004005u:
        return QStringLiteral("the clip could not be written");
    case 0x80070057u:
        return QStringLiteral("invalid clip settings");
    default:
        return QStringLiteral("clip writer error");
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Rules

RecordStep DecideRecording(const RecordInputs& in)
{
    // The first matching rule wins: manual recording works even on an inactive camera, inactivity
    // stops the rest, and continuous recording overrides the mode. Mode 1 needs more than 1000 ms
    // of activity, mode 2 a trigger, mode 0 an open grid window; another mode does not record.
    bool record;
    if (in.manual)
        record = true;
    else if (!in.active)
        record = false;
    else if (in.continuous)
        record = true;
    else if (in.mode == 1)
        record = in.activeMs > 1000;
    else if (in.mode == 2)
        record = in.triggered;
    else
        record = in.mode == 0 && in.gridRecords;
    if (record)
        return RecordStep::Record;
    if (!in.clipOpen)
        return RecordStep::Skip;
    // Only an active camera with combining on keeps the clip open for the next event; going
    // inactive closes it either way.
    return in.active && in.combine ? RecordStep::Pause : RecordStep::Close;
}

// Recording is due from one period after the grid start until the duration has passed. With start
// 0, period 60000 and duration 10000, the window runs from 60000 up to but not including 70000.
bool GridRecords(uint64_t nowMs, uint64_t& gridStartMs, uint64_t periodMs, uint64_t durationMs)
{
    // A period of 0 would divide by zero below.
    periodMs = std::max<uint64_t>(periodMs, 1);
    // With a start in the future the unsigned subtractions below would wrap to huge values.
    if (nowMs < gridStartMs)
        return false;
    // Moves the start on by whole periods, keeping the phase. At 125000 in the example above,
    // (125000 - 10000) / 60000 = 1, so the start becomes 60000 and the second window is open.
    if (nowMs - gridStartMs >= periodMs + durationMs)
        gridStartMs += (nowMs - gridStartMs - durationMs) / periodMs * periodMs;
    return nowMs - gridStartMs >= periodMs;
}

// Run while the camera is inactive, so that it does not wake up inside a window. With start 0,
// period 60000 and now 130000 the start moves to 120000, and the next window opens at 180000.
void KeepGridCurrent(uint64_t nowMs, uint64_t& gridStartMs, uint64_t periodMs)
{
    periodMs = std::max<uint64_t>(periodMs, 1);
    if (nowMs >= gridStartMs)
        gridStartMs += (nowMs - gridStartMs) / periodMs * periodMs;
}

LocalTime SystemLocalTime(int64_t epochSeconds)
{
    const time_t t = time_t(epochSeconds);
    std::tm tm {};
    localtime_r(&t, &tm);
    // struct tm counts years from 1900 and months from 0.
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
        tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec};
}

// The limit is applied in one of three ways, depending on how it divides into days: by local date,
// by local clock slot, or by plain elapsed time.
bool TimeLimitReached(int64_t startS, int64_t nowS, uint32_t breakTimeS, const LocalTimeFn& local)
{
    // Zero means no limit; without this return it would pass as a whole number of days and cut at
    // the next midnight.
    if (breakTimeS == 0)
        return false;
    const int64_t limit = breakTimeS;
    // Whole days count local midnights, not hours: with 86400 a clip begun at 23:59 is cut a
    // minute later.
    if (limit % kDaySeconds == 0) {
        const LocalTime start = local(startS);
        const LocalTime now = local(nowS);
        return start.day != now.day && LocalDays(now) - LocalDays(start) >= limit / kDaySeconds;
    }
    // A limit that divides the day evenly cuts on the clock. With 3600, a clip begun at 10:50 is
    // in slot 39000 / 3600 = 10 and is cut at 11:00, when the slot becomes 11.
    if (kDaySeconds % limit == 0) {
        const LocalTime start = local(startS);
        const LocalTime now = local(nowS);
        return LocalDays(start) != LocalDays(now)
            || start.secondsOfDay / limit != now.secondsOfDay / limit;
    }
    // Other limits, such as 7000 seconds, count from the start of the clip.
    return nowS - startS > limit;
}

ClipPath ClipBasePath(const QString& folder, const QString& expandedName)
{
    QString name = expandedName;
    // Must come first, so that the checks below see a single kind of separator.
    name.replace(u'\\', u'/');
    const auto refused = [] { return ClipPath {QString(), zk::E_ACCESSDENIED}; };
    if (name.isEmpty())
        return refused();
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return refused();
    }
    // Only a whole component of two dots is refused, so "a..b" passes. The test precedes the
    // absolute forms and therefore applies to them too.
    for (const QStringView part : QStringView(name).split(u'/')) {
        if (part == u"..")
            return refused();
    }
    // Absolute paths and drive-letter paths may lead out of the clips folder; only relative names
    // are tied to it.
    if (name.startsWith(u'/'))
        return {name, 0};
    if (name.size() >= 2 && name.at(1) == u':')
        return {zk::MapWindowsPath(name), 0};
    const std::optional<QString> inside = zk::PathInsideFolder(folder, name);
    if (!inside)
        return refused();
    return {*inside, 0};
}

QString NumberedClipPath(const QString& base, int n, const QString& extension)
{
    // The first name carries no number: "gate.avi" is followed by "gate_2.avi".
    return n < 2 ? base + extension : base + QStringLiteral("_%1").arg(n) + extension;
}

ClipPath MakeClipPath(const QString& folder, const QString& expandedName, const QString& extension,
    const std::function<bool(const QString&)>& exists)
{
    const ClipPath base = ClipBasePath(folder, expandedName);
    if (base.error != 0)
        return base;
    QString path = NumberedClipPath(base.path, 1, extension);
    // An empty exists function accepts the first name untested.
    for (int n = 2; exists && exists(path); ++n) {
        // Bounds the search; the name with the suffix kMaxClipNameSuffix is still tried before
        // giving up.
        if (n > kMaxClipNameSuffix)
            return {QString(), zk::E_FAIL};
        path = NumberedClipPath(base.path, n, extension);
    }
    return {path, 0};
}

QString ClipFailureText(HRESULT code, const QString& videoCodec, bool writing)
{
    switch (uint32_t(code)) {
    case 0x80004002u: // E_NOINTERFACE
        return videoCodec + QStringLiteral(" codec missing -- reinstall");
    case 0x80070005u: // E_ACCESSDENIED
        return QStringLiteral("trouble creating file");
    case 0x8007000Eu: // E_OUTOFMEMORY
        return QStringLiteral("out of memory");
    default:
        // Other codes are shown as eight hex digits with their text, for example "Create clip:
        // 80004005, the clip could not be written".
        return QStringLiteral("%1 clip: %2, %3")
            .arg(writing ? QStringLiteral("Write") : QStringLiteral("Create"))
            .arg(uint32_t(code), 8, 16, QChar(u'0'))
            .arg(CodeText(code));
    }
}

QString ClipExtension(int movieFormat)
{
    // An unknown format yields an empty extension, which Open takes as a reason to open nothing.
    switch (movieFormat) {
    case 0:
        return QStringLiteral(".avi");
    case 1:
        return QStringLiteral(".zkd");
    case 2:
        return QStringLiteral(".wmv");
    default:
        return {};
    }
}

uint32_t SilenceBytes(const WAVEFORMATEX& format, uint32_t recordingIntervalUs)
{
    // Samples in one recording interval: 40000 us at 8000 Hz gives 320, which is 640 bytes at a
    // block size of 2.
    const int samples = zk::MulDiv(int(recordingIntervalUs), int(format.nSamplesPerSec), 1000000);
    return samples > 0 ? uint32_t(samples) * format.nBlockAlign : 0;
}

uint8_t SilenceByte(const WAVEFORMATEX& format)
{
    // 8-bit PCM is unsigned with its midpoint at 0x80; wider integer samples are signed and rest
    // at 0.
    return format.wBitsPerSample == 8 ? 0x80 : 0x00;
}

// ---------------------------------------------------------------------------
// ClipCloser

ClipCloser::ClipCloser(zk::Clock& clock)
    : m_clock(clock)
    , m_thread([this] { Run(); })
{
}

ClipCloser::~ClipCloser()
{
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
        // Run takes the writer out of m_current only under this mutex, so the pointer stays valid
        // during the call.
        if (m_current)
            m_current->writer->RequestAbort();
        m_changed.notify_all();
    }
    // Run returns only with an empty queue, so before the join completes it closes the remaining
    // clips with the abort flag.
    m_thread.join();
    // What never reached the thread is dropped unwritten.
    for (auto& clip : m_queue)
        clip->writer->Close(true);
}

void ClipCloser::Hand(std::unique_ptr<OpenClip> clip)
{
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(clip));
    // Run and Finish wait on the same condition, so waking just one thread could miss the one
    // concerned.
    m_changed.notify_all();
}

bool ClipCloser::Closing(const CMovieFile* writer) const
{
    std::lock_guard lock(m_mutex);
    // A clip being closed has already left the queue, so both places have to be searched.
    if (m_current && m_current->writer.get() == writer)
        return true;
    return std::any_of(m_queue.begin(), m_queue.end(),
        [&](const std::unique_ptr<OpenClip>& clip) { return clip->writer.get() == writer; });
}

bool ClipCloser::Idle() const
{
    std::lock_guard lock(m_mutex);
    return !m_current && m_queue.empty();
}

void ClipCloser::Finish(uint32_t ms)
{
    std::unique_lock lock(m_mutex);
    // Gives the clips up to ms to be written out completely; a return here means that nothing was
    // cut short.
    if (m_clock.WaitFor(lock, m_changed, ms, [this] { return !m_current && m_queue.empty(); }))
        return;
    // Past the bound: whatever is left is dropped, not written.
    if (m_current)
        m_current->writer->RequestAbort();
    // m_quit is not set here, so Run still calls Close(false) on these clips; the request is what
    // tells their writers to stop.
    for (auto& clip : m_queue)
        clip->writer->RequestAbort();
    m_clock.WaitFor(
        lock, m_changed, zk::INFINITE, [this] { return !m_current && m_queue.empty(); });
}

void ClipCloser::Run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_quit || !m_queue.empty(); });
        if (m_queue.empty())
            return;
        m_current = std::move(m_queue.front());
        m_queue.pop_front();
        // Read under the lock. When quitting, the loop goes on through the queue but aborts each
        // clip instead of finishing it.
        const bool abort = m_quit;
        // The close runs unlocked, so Hand, Closing and Idle do not wait for it. m_current stays
        // set meanwhile, so the clip still counts as closing.
        lock.unlock();
        CMovieFile& writer = *m_current->writer;
        writer.Close(abort);
        if (m_current->closed) {
            const HRESULT status = writer.Status();
            // The callback gets a negative status unchanged, kAborted for status 2, and 0
            // otherwise. It runs on the closer's thread.
            m_current->closed(status < 0 ? status : status == 2 ? kAborted : 0);
        }
        lock.lock();
        // The writer and its format go together, after the close.
        std::unique_ptr<OpenClip> done = std::move(m_current);
        lock.unlock();
        done.reset();
        lock.lock();
        // Sent after the clip is destroyed, to wake a waiting Finish.
        m_changed.notify_all();
    }
}

// ---------------------------------------------------------------------------
// ClipRecorder

ClipRecorder::ClipRecorder(CCameraWnd& camera, const CamThreadSettings& settings,
    CameraStatus* slot, ClipRecorderHooks hooks)
    : m_camera(camera)
    , m_s(settings)
    , m_slot(slot)
    , m_hooks(std::move(hooks))
    , m_clock(camera.Engine()->clock)
    , m_closer(camera.Engine()->clock)
{
    // Fills in the hooks left empty, so the methods below can call them without testing.
    ClipRecorderHooks& h = m_hooks;
    if (!h.makeWriter)
        h.makeWriter = [] { return std::make_unique<CMovieFile>(); };
    if (!h.fileBytes) {
        h.fileBytes = [](const QString& path) -> int64_t {
            // -1 marks a file that cannot be examined; CheckLimits then leaves the size out of its
            // decision.
            struct stat st { };
            return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int64_t(st.st_size) : -1;
        };
    }
    if (!h.exists)
        h.exists = [](const QString& path) { return QFileInfo::exists(path); };
    if (!h.localTime)
        h.localTime = SystemLocalTime;
    if (!h.epochSeconds)
        h.epochSeconds = [] { return int64_t(std::time(nullptr)); };
    if (!h.expandName) {
        h.expandName = [](const QString& nameTemplate, int64_t epochSeconds) {
            QString name = nameTemplate;
            ExpandMacros(name, epochSeconds);
            return name;
        };
    }
    if (!h.refreshIndicators) {
        // A plain pointer is captured, so the camera must outlive this hook.
        CCameraWnd* cam = &camera;
        h.refreshIndicators = [cam] {
            cam->InvalidateBorder();
            if (IMainFrame* frame = CameraMainFrame())
                frame->InvalidateStatusBar();
        };
    }
    if (!h.freeBytes) {
        // Straight from the volume: the camera thread does not wait for the
        // blocks of moved clips still being freed (DiskFreeBytes does).
        h.freeBytes = [](const QString& folder) -> std::optional<uint64_t> {
            struct statvfs vfs { };
            if (::statvfs(QFile::encodeName(folder).constData(), &vfs) != 0)
                return std::nullopt;
            // f_bavail leaves out the blocks reserved for root, and it counts in units of
            // f_frsize.
            return uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
        };
    }
    if (!h.needSpace) {
        h.needSpace = [](const QString& reason) {
            // Without a pane the request is lost, but SpaceToRecord repeats it while the shortage
            // lasts.
            if (IClipsPane* pane = GetClipsPane())
                pane->RequestStoragePass(reason);
        };
    }
    m_lastErrorMs = m_clock.NowMs();
    // Needed by SpaceFolder before the first clip; Open reads the setting again.
    m_clipsFolder = ClipsFolder();
}

ClipRecorder::~ClipRecorder()
{
    // Allows no time for writing, so a clip still open here is normally aborted. To keep it, End
    // must be called earlier with a longer bound.
    End(0);
}

const WAVEFORMATEX* ClipRecorder::RecordedAudio() const
{
    // Null stands for a clip without sound, and callers pass it on to the writer as such.
    if (!m_s.audioRecord || !m_camera.AudioEnabled())
        return nullptr;
    return &m_camera.AudioFormat();
}

QString ClipRecorder::SpaceFolder() const
{
    // The file name template can put a clip on another volume than the clips folder, so an open
    // clip is judged by its own folder.
    if (m_clip)
        return QFileInfo(m_clip->writer->Path()).path();
    return m_clipsFolder;
}

void ClipRecorder::LogClip(const QString& text, int level)
{
    LogMessage(m_camera.ShortName() + QStringLiteral("/Clip"), text, level);
}

bool ClipRecorder::SpaceToRecord(uint64_t now, bool wanted)
{
    // The first call measures; after that the result is reused until kSpaceCheckMs has passed,
    // which avoids a volume query per frame.
    if (!m_spaceChecked || now - m_lastSpaceCheckMs >= kSpaceCheckMs) {
        m_spaceChecked = true;
        m_lastSpaceCheckMs = now;
        const QString folder = SpaceFolder();
        // Unknown free space (the folder is not there yet) counts as enough.
        const std::optional<uint64_t> free = m_hooks.freeBytes(folder);
        m_spaceLow = free && *free / 1024 < kMinFreeKb;
        m_spaceText = free ? QStringLiteral("%1 KB free in %2").arg(*free / 1024).arg(folder)
                           : QStringLiteral("the free space of %1 is unknown").arg(folder);
    }
    if (m_spaceLow) {
        const QString reason = m_spaceText + QStringLiteral(", %1 KB needed").arg(kMinFreeKb);
        // The pause is declared once, and only when there is something to record. Later calls just
        // repeat the request every kSpaceRequestMs.
        if (wanted && !m_spacePaused) {
            PauseForSpace(now, reason);
        } else if (m_spacePaused && now - m_lastSpaceRequestMs >= kSpaceRequestMs) {
            m_lastSpaceRequestMs = now;
            m_hooks.needSpace(m_camera.ShortName() + QStringLiteral(": ") + reason);
        }
        return false;
    }
    if (m_spacePaused) {
        m_spacePaused = false;
        LogClip(QStringLiteral("Recording resumed: ") + m_spaceText, 0);
    }
    return true;
}

void ClipRecorder::PauseForSpace(uint64_t now, const QString& reason)
{
    m_spacePaused = true;
    // Starts the repeat interval, since the first request goes out below.
    m_lastSpaceRequestMs = now;
    LogClip(QStringLiteral("Recording paused: ") + reason, 1);
    // Finished by the closer into a whole clip: an open clip can be neither
    // moved nor removed, so it would hold its space for as long as it runs.
    EndClip();
    m_hooks.needSpace(m_camera.ShortName() + QStringLiteral(": ") + reason);
}

void ClipRecorder::Frame(
    const FrameView& frame, uint64_t now, bool active, uint64_t activeMs, uint64_t& clipGridMs)
{
    // Comes before the recording decision, so the e-mail clip gets its frames even when normal
    // recording is inactive or paused for space.
    if (m_email)
        EmailFrame(frame);

    // The period is in units of 6000 ms, so 10 means one minute; the duration below is in units of
    // 100 ms, so 50 means 5 seconds.
    const uint64_t periodMs = uint64_t(std::max<uint32_t>(m_s.period, 1)) * 6000;
    bool gridRecords = false;
    if (!active)
        KeepGridCurrent(now, clipGridMs, periodMs);
    else if (m_s.movieType == 0)
        gridRecords = GridRecords(now, clipGridMs, periodMs, uint64_t(m_s.duration) * 100);

    const CMotionDetector& detector = m_camera.Engine()->motionDetector;
    RecordInputs in;
    in.manual = m_slot && LoadShared(m_slot->manualRecording) != 0;
    in.active = active;
    in.continuous = detector.m_bContinuous.load();
    in.mode = m_s.movieType;
    in.activeMs = activeMs;
    in.triggered = detector.IsTriggered();
    in.gridRecords = gridRecords;
    in.clipOpen = m_clip != nullptr;
    // Without a time limit events are not combined: each one ends its own clip, and CheckLimits is
    // not run.
    in.combine = m_s.movieGroup != 0 && m_s.breakTimeS != 0;

    const RecordStep step = DecideRecording(in);
    // An open clip counts as wanted even on a frame that would pause it, so a shortage ends it
    // too. The step decided above is then dropped.
    if (!SpaceToRecord(now, step == RecordStep::Record || m_clip)) {
        UpdateIndicator();
        return;
    }
    switch (step) {
    case RecordStep::Record:
        // Earlier frames are added only when the trigger alone caused the recording, not under
        // manual or continuous recording.
        if (!m_clip)
            Open(!in.manual && !in.continuous && in.mode == 2, now);
        // Open can fail and leave m_clip empty.
        if (m_clip)
            Write(frame, now);
        break;
    case RecordStep::Pause:
        // Pause is chosen only with a clip open, and the branch that may have ended it since has
        // already returned.
        m_clip->writer->Pause();
        break;
    case RecordStep::Close:
        EndClip();
        break;
    case RecordStep::Skip:
        break;
    }
    // Also runs on paused frames, so a combined clip is cut on time while nothing is happening.
    if (m_clip && in.combine)
        CheckLimits(now);
    UpdateIndicator();
}

void ClipRecorder::Open(bool triggered, uint64_t now)
{
    const QString extension = ClipExtension(m_s.movieFormat);
    if (extension.isEmpty())
        return;
    const QString root = CameraAppRoot();
    const QString clipsFolder = ClipsFolder();
    m_clipsFolder = clipsFolder;
    // One time serves both the expanded name and the provisional start; Write replaces the start
    // at the first frame.
    const int64_t startS = m_hooks.epochSeconds();
    const QString name = m_hooks.expandName(m_camera.FileTemplate(), startS);
    const ClipPath clipPath = MakeClipPath(clipsFolder, name, extension, m_hooks.exists);
    if (clipPath.error != 0) {
        Failed(clipPath.error, false, now);
        return;
    }
    // A name with folders in it, or a path outside the clips folder, needs its whole directory
    // chain; otherwise the clips folder is enough, created for its owner only.
    if (name.contains(u'/') || name.contains(u'\\') || !clipPath.path.startsWith(clipsFolder))
        CreateDirectoryPath(QFileInfo(clipPath.path).path() + u'/');
    else
        zk::EnsureDirectory(clipsFolder, 0700);

    const QString key = m_camera.Engine()->KeyPath() + QStringLiteral("\\Clips");
    uint32_t attributes = 0;
    if (GetRegDword(root, key, QStringLiteral("protect"), 0, KeyOpen::ExistingOnly))
        attributes |= zk::FILE_ATTRIBUTE_READONLY;
    if (GetRegDword(root, key, QStringLiteral("archive"), 0, KeyOpen::ExistingOnly))
        attributes |= zk::FILE_ATTRIBUTE_ARCHIVE;
    // The normal attribute is valid only on its own, so it is used when no other was set.
    if (attributes == 0)
        attributes = zk::FILE_ATTRIBUTE_NORMAL;

    auto clip = std::make_unique<OpenClip>();
    clip->writer = m_hooks.makeWriter();
    // The writer is given the address of this header, so both live in the same OpenClip. Moving
    // the unique_ptr later does not change that address.
    clip->format = zk::MakeRgb32Header(
        m_camera.Engine()->frameRing.Width(), m_camera.Engine()->frameRing.Height());
    clip->startS = startS;
    clip->triggered = triggered;
    // From 100 ns units to microseconds: 400000 becomes 40000.
    const uint32_t cameraIntervalUs = m_camera.IntervalHns() / 10;
    const WAVEFORMATEX* audio = RecordedAudio();
    HRESULT hr;
    if (m_s.movieFormat == 2) {
        // Video, and audio when the camera records it.
        const zk::wm::WmProfile profile = zk::wm::CreateWebcastProfile(root,
            m_camera.Engine()->KeyPath(), QStringLiteral("Clips"), audio ? 2 : 1,
            m_camera.IntervalHns(), clip->format.biWidth, std::abs(clip->format.biHeight));
        hr = clip->writer->OpenWmv(clipPath.path, &clip->format, audio, cameraIntervalUs,
            int(GetRegDword(root, key, QStringLiteral("wm_aoffset"), 0, KeyOpen::ExistingOnly)),
            &profile, attributes, m_s.recordingIntervalUs);
    } else {
        const std::vector<uint8_t>& state = m_camera.CodecState();
        hr = clip->writer->OpenWrite(m_s.recordingIntervalUs, cameraIntervalUs, clipPath.path,
            &clip->format, audio, {state.data(), uint32_t(state.size())}, m_s.videoCodec,
            m_s.movieQuality, m_s.frameSize, attributes,
            int(GetRegDword(root, key, QStringLiteral("keyrate"), 30, KeyOpen::ExistingOnly)));
    }
    // The local clip is destroyed on return and m_clip stays empty, so the next frame that should
    // be recorded tries again.
    if (hr < 0) {
        Failed(hr, false, now);
        return;
    }
    m_clip = std::move(clip);
    // Puts off the first size check by a full interval.
    m_lastSizeCheckMs = now;
    if (m_slot)
        WriteStatusText(m_slot->clipPath, clipPath.path);
}

void ClipRecorder::Write(const FrameView& frame, uint64_t now)
{
    OpenClip& clip = *m_clip;
    // The clip starts with its first frame, not with Open: the time limit, the camera's start time
    // and the clip counter all follow from here.
    if (!clip.started) {
        clip.started = true;
        clip.firstFrameMs = frame.timeMs;
        clip.startS = m_hooks.epochSeconds();
        m_camera.m_clipStartTime = clip.startS;
        if (m_slot)
            AddShared(m_slot->clipsRecorded, 1u);
        // Must precede the current frame, because these frames are older.
        if (clip.triggered)
            WritePreTrigger(frame);
    }
    // The status is read before and after adding, so an error the writer already holds is noticed
    // on this frame.
    HRESULT hr = clip.writer->Status();
    if (hr == 0)
        hr = clip.writer->AddVideoFrame(frame.pixels, uint32_t(frame.timeMs));
    if (hr == 0)
        hr = clip.writer->Status();
    if (hr == kDiskFull) {
        // The writer stopped at the full disk: the closer finishes what it
        // wrote, and the recording waits for the space.
        const QString path = clip.writer->Path();
        // Enters the result of a check that found no space. A fresh query could still report
        // enough, for example when a quota is exhausted, and recording would resume at once.
        m_spaceChecked = true;
        m_lastSpaceCheckMs = now;
        m_spaceLow = true;
        PauseForSpace(now,
            QStringLiteral("writing %1 failed, the disk is full, %2 KB needed")
                .arg(path)
                .arg(kMinFreeKb));
        return;
    }
    // Positive codes count as failures here too, unlike in Open.
    if (hr != 0) {
        // The clip is lost: dropped, not drained.
        std::unique_ptr<OpenClip> failed = std::move(m_clip);
        failed->writer->Close(true);
        if (m_slot)
            WriteStatusText(m_slot->clipPath, u"");
        Failed(hr, true, now);
        return;
    }
    clip.lastFrameMs = frame.timeMs;
}

void ClipRecorder::WritePreTrigger(const FrameView& current)
{
    FGCB& ring = m_camera.Engine()->frameRing;
    ring.RewindPreTrigger();
    FrameView earlier;
    while (ring.ReadFrame(&earlier, true)) {
        // The slot and the time together identify the triggering frame, since a ring slot is
        // reused. Write adds that frame itself, so going on would store it twice.
        if (earlier.slot == current.slot && earlier.timeMs == current.timeMs)
            break;
        m_clip->writer->AddVideoFrame(earlier.pixels, uint32_t(earlier.timeMs));
        // One interval of silence per earlier frame keeps the sound in step with the pictures.
        Silence();
        // The reader has caught up with the writer, so no earlier frame is left.
        if (ring.ReadCount() >= ring.WriteCount())
            break;
        ring.ReadFrame(nullptr, false);
    }
}

void ClipRecorder::Silence()
{
    const WAVEFORMATEX* audio = RecordedAudio();
    if (!audio)
        return;
    const uint32_t bytes = SilenceBytes(*audio, m_s.recordingIntervalUs);
    if (bytes == 0)
        return;
    m_silence.assign(bytes, SilenceByte(*audio));
    m_clip->writer->AddAudio(m_silence.data(), bytes);
}

void ClipRecorder::CheckLimits(uint64_t now)
{
    bool cut = false;
    // Looks at the file only every kSizeCheckMs instead of on each frame.
    if (now - m_lastSizeCheckMs >= kSizeCheckMs) {
        m_lastSizeCheckMs = now;
        const int64_t bytes = m_hooks.fileBytes(m_clip->writer->Path());
        // The setting counts in units of 100 MB: 20 allows 2000 MB. The division drops fractions,
        // so the cut comes at 2001.
        cut = bytes >= 0 && bytes / 1024 / 1024 > int64_t(m_s.groupGb) * 100;
    }
    // A clip without a first frame has no real start time yet, so it is left out.
    cut = cut
        || (m_clip->started
            && TimeLimitReached(
                m_clip->startS, m_hooks.epochSeconds(), m_s.breakTimeS, m_hooks.localTime));
    if (cut)
        EndClip();
}

void ClipRecorder::EndClip()
{
    if (!m_clip)
        return;
    // The move empties m_clip, so the next frame can open a new clip at once.
    m_closer.Hand(std::move(m_clip));
    if (m_slot)
        WriteStatusText(m_slot->clipPath, u"");
}

void ClipRecorder::Failed(HRESULT code, bool writing, uint64_t now)
{
    // The first failure is logged immediately, later ones at most every kErrorLogMs, because a
    // failing open may be repeated with each frame.
    if (!m_errorLogged || now - m_lastErrorMs >= kErrorLogMs) {
        m_errorLogged = true;
        m_lastErrorMs = now;
        LogMessage(m_camera.ShortName() + QStringLiteral("/Clip"),
            ClipFailureText(code, m_s.videoCodec, writing), 2);
    }
    // Ends a manual recording, which would otherwise keep retrying.
    if (m_slot)
        StoreShared(m_slot->manualRecording, uint8_t(0));
    m_hooks.refreshIndicators();
}

void ClipRecorder::UpdateIndicator()
{
    // An opened clip counts as recording only once its writer has content.
    const bool recording = m_clip && m_clip->writer->HasContent();
    if (recording == m_indicator)
        return;
    m_indicator = recording;
    if (m_slot)
        StoreShared(m_slot->recording, uint8_t(recording ? 1 : 0));
    m_hooks.refreshIndicators();
}

void ClipRecorder::Audio(const AudioBlock& block)
{
    // Sound that arrives before the first picture is dropped, so it cannot run ahead of the video.
    if (m_clip && m_clip->started)
        m_clip->writer->AddAudio(block.data, block.length);
    if (m_email && m_email->started)
        m_email->writer->AddAudio(block.data, block.length);
}

bool ClipRecorder::EmailClipOpen() const
{
    // After the hand-over, the status 1 means that the closer has not reported yet.
    return m_email || (m_emailHanded && m_emailStatus->load() == 1);
}

HRESULT ClipRecorder::OpenEmailClip()
{
    if (EmailClipOpen())
        return zk::S_FALSE;
    const QString path = m_camera.EmailClipPath();
    if (path.isEmpty())
        return zk::E_FAIL;
    // A new file, never the old one truncated in place: a sender still
    // holding the previous clip keeps it whole.
    QFile::remove(path);
    const QString root = CameraAppRoot();
    auto clip = std::make_unique<OpenClip>();
    clip->writer = m_hooks.makeWriter();
    clip->format = zk::MakeRgb32Header(
        m_camera.Engine()->frameRing.Width(), m_camera.Engine()->frameRing.Height());
    const std::vector<uint8_t>& state = m_camera.CodecState();
    const int quality
        = int(GetRegDword(root, m_camera.Engine()->KeyPath() + QStringLiteral("\\Alerts"),
            QStringLiteral("emailquality"), 50, KeyOpen::ExistingOnly));
    // Both intervals are one second, in microseconds, whatever rate the camera runs at.
    const HRESULT hr = clip->writer->OpenWrite(1000000, 1000000, path, &clip->format,
        RecordedAudio(), {state.data(), uint32_t(state.size())}, QStringLiteral("H264"), quality,
        m_s.frameSize, zk::FILE_ATTRIBUTE_NORMAL, 60);
    if (hr < 0) {
        m_emailStatus->store(hr);
        return hr;
    }
    // A fresh result for this clip: 1 until its close reports.
    m_emailStatus = std::make_shared<std::atomic<HRESULT>>(1);
    // The callback shares ownership of the status and does not touch the recorder, so it can run
    // on the closer's thread.
    clip->closed = [status = m_emailStatus](HRESULT result) { status->store(result); };
    m_email = std::move(clip);
    return 0;
}

void ClipRecorder::EmailFrame(const FrameView& frame)
{
    OpenClip& clip = *m_email;
    if (!clip.started) {
        clip.started = true;
        clip.firstFrameMs = clip.lastFrameMs = frame.timeMs;
        clip.writer->AddVideoFrame(frame.pixels, uint32_t(frame.timeMs));
    } else if (frame.timeMs >= clip.lastFrameMs + kEmailSpacingMs) {
        // The spacing is measured from the last frame taken, so skipped frames do not shift it.
        clip.lastFrameMs = frame.timeMs;
        clip.writer->AddVideoFrame(frame.pixels, uint32_t(frame.timeMs));
    }
    // The length is tested only when a frame arrives; if none come, the clip stays open until End.
    if (frame.timeMs >= clip.firstFrameMs + kEmailLengthMs)
        EndEmailClip();
}

void ClipRecorder::EndEmailClip()
{
    if (!m_email)
        return;
    // The move below empties m_email, so from then on EmailClipOpen relies on this flag and the
    // status.
    m_emailHanded = true;
    m_closer.Hand(std::move(m_email));
}

void ClipRecorder::End(uint32_t ms)
{
    // Both clips must be queued first, because Finish waits only for what the closer already has.
    EndClip();
    EndEmailClip();
    m_closer.Finish(ms);
    if (m_slot)
        WriteStatusText(m_slot->clipPath, u"");
    if (m_indicator) {
        m_indicator = false;
        if (m_slot)
            StoreShared(m_slot->recording, uint8_t(0));
    }
}
