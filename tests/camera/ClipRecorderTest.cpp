// Recording control: the rules as tables (decision, periodic grid, time
// limits, names, failure texts) and the recorder through the camera thread's
// rounds on the test clock, with clip writers that record what they are
// given: opening and its failures, writing and its failure, the frames from
// before a trigger with their silence, the size limit, the e-mail clip, and
// the closer that ends clips off the camera thread.
#include "camera/ClipRecorder.h"
#include "app/ExpandMacros.h"
#include "camera/CameraStartSettings.h"
#include "platform/paths/Paths.h"
#include "tests/camera/CamThreadFixture.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>

namespace zk::test {
namespace {

// ---------------------------------------------------------------------------
// Rules

TEST(ClipRecorderRules, DecisionTable)
{
    struct Row {
        bool manual, active, continuous;
        int mode;
        uint64_t activeMs;
        bool triggered, grid, open, combine;
        RecordStep step;
    };
    using S = RecordStep;
    const Row rows[] = {
        {true, false, false, 2, 0, false, false, false, false, S::Record}, // manual, even inactive
        {false, false, true, 1, 5000, true, true, true, true,
            S::Close}, // inactive: never, not paused
        {false, false, false, 2, 0, false, false, false, false, S::Skip},
        {false, true, true, 2, 0, false, false, false, false, S::Record}, // continuous
        {false, true, false, 1, 1000, false, false, false, false, S::Skip}, // mode 1: not yet
        {false, true, false, 1, 1001, false, false, false, false, S::Record},
        {false, true, false, 2, 9000, false, false, true, false, S::Close}, // not triggered
        {false, true, false, 2, 9000, false, false, true, true, S::Pause}, // combined
        {false, true, false, 2, 0, true, false, false, false, S::Record},
        {false, true, false, 0, 0, false, true, false, false, S::Record}, // grid
        {false, true, false, 0, 0, true, false, true, true, S::Pause},
        {false, true, false, 3, 5000, true, true, true, false, S::Close}, // no such mode
    };
    for (const Row& r : rows) {
        RecordInputs in;
        in.manual = r.manual;
        in.active = r.active;
        in.continuous = r.continuous;
        in.mode = r.mode;
        in.activeMs = r.activeMs;
        in.triggered = r.triggered;
        in.gridRecords = r.grid;
        in.clipOpen = r.open;
        in.combine = r.combine;
        EXPECT_EQ(DecideRecording(in), r.step)
            << r.manual << r.active << r.continuous << " mode " << r.mode << " active "
            << r.activeMs << " trig " << r.triggered << r.grid << r.open << r.combine;
    }
}

// "period" 100 and "duration" 50 on a grid aligned to local midnight: five
// seconds of recording at every ten-minute mark.
TEST(ClipRecorderRules, PeriodicGrid)
{
    constexpr uint64_t kPeriod = 100 * 6000;
    constexpr uint64_t kDuration = 50 * 100;
    constexpr uint64_t kMinute = 60000;
    // Now is 00:03 local on the camera clock 10 000 000.
    const uint64_t now = 10000000;
    uint64_t grid = AlignedGridStart(now, kPeriod, 3 * kMinute);
    EXPECT_EQ(grid, now - 3 * kMinute);
    const uint64_t midnight = grid;
    struct Step {
        uint64_t at; // after midnight
        bool records;
    };
    for (const Step& s :
        {Step {3 * kMinute, false}, Step {10 * kMinute - 1, false}, Step {10 * kMinute, true},
            Step {10 * kMinute + 4999, true}, Step {10 * kMinute + 5000, false},
            Step {19 * kMinute, false}, Step {20 * kMinute, true}, Step {70 * kMinute + 2000, true},
            Step {71 * kMinute, false}}) {
        EXPECT_EQ(GridRecords(midnight + s.at, grid, kPeriod, kDuration), s.records) << s.at;
    }

    // A period that does not divide a day starts from now.
    const uint64_t seven = 70 * 6000;
    uint64_t fromNow = AlignedGridStart(now, seven, 3 * kMinute);
    EXPECT_EQ(fromNow, now);
    EXPECT_FALSE(GridRecords(now + seven - 1, fromNow, seven, kDuration));
    EXPECT_TRUE(GridRecords(now + seven, fromNow, seven, kDuration));

    // An inactive camera's grid moves on by whole periods.
    uint64_t idle = midnight;
    KeepGridCurrent(midnight + 35 * kMinute, idle, kPeriod);
    EXPECT_EQ(idle, midnight + 30 * kMinute);
    KeepGridCurrent(midnight + 39 * kMinute, idle, kPeriod);
    EXPECT_EQ(idle, midnight + 30 * kMinute);
}

// Seconds since 1970 of a local time in the zone set for the test.
int64_t Local(int year, int month, int day, int hour, int minute, int second, int dst = -1)
{
    std::tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = dst;
    return int64_t(mktime(&tm));
}

TEST(ClipRecorderRules, TimeLimitsInLocalTime)
{
    ScopedZone zone("Europe/Berlin");
    struct Case {
        const char* name;
        uint32_t breakTime;
        int64_t start, notYet, cut;
    };
    const int64_t start = Local(2024, 1, 31, 10, 20, 0);
    const Case cases[] = {
        {"hour slots", 3600, start, Local(2024, 1, 31, 10, 59, 59), Local(2024, 1, 31, 11, 0, 0)},
        {"age", 5000, start, start + 5000, start + 5001},
        {"two days", 172800, Local(2024, 1, 31, 13, 0, 0), Local(2024, 2, 1, 23, 59, 59),
            Local(2024, 2, 2, 0, 0, 0)},
        // The clocks go from 02:00 to 03:00: the 02:00 mark is 03:00.
        {"two hours over the spring change", 7200, Local(2024, 3, 31, 0, 30, 0),
            Local(2024, 3, 31, 1, 59, 59), Local(2024, 3, 31, 3, 0, 0)},
        {"a day", 86400, Local(2024, 3, 30, 23, 0, 0), Local(2024, 3, 30, 23, 59, 59),
            Local(2024, 3, 31, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(TimeLimitReached(c.start, c.notYet, c.breakTime, SystemLocalTime));
        EXPECT_TRUE(TimeLimitReached(c.start, c.cut, c.breakTime, SystemLocalTime));
    }
    EXPECT_EQ(Local(2024, 3, 31, 3, 0, 0) - Local(2024, 3, 31, 1, 59, 59), 1);
}

TEST(ClipRecorderRules, NamesBecomePathsOrAreRefused)
{
    TempDataRoot root;
    const QString folder = root.file(QStringLiteral("New"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QSet<QString> taken;
    const auto exists = [&](const QString& path) { return taken.contains(path); };
    const QString name
        = PrepareFileTemplate(QStringLiteral("&CAM.%Y%m%d_%H%M%S"), QStringLiteral("Door"));
    QString expanded = name;
    ExpandMacros(expanded, Local(2024, 1, 31, 23, 59, 59));
    EXPECT_EQ(expanded, QStringLiteral("Door.20240131_235959"));

    struct Case {
        QString name;
        QString path; // empty: refused
    };
    const Case cases[] = {
        {expanded, folder + QStringLiteral("/Door.20240131_235959.zkd")},
        {QStringLiteral("day\\Door"), folder + QStringLiteral("/day/Door.zkd")},
        {QStringLiteral("X:\\clips\\Door"), root.file(QStringLiteral("drive_x/clips/Door.zkd"))},
        {QStringLiteral("/srv/cams/Door"), QStringLiteral("/srv/cams/Door.zkd")},
        {QStringLiteral("../outside"), QString()},
        {QStringLiteral("day\\..\\..\\x"), QString()},
        {QStringLiteral("/srv/../etc/x"), QString()},
        {QStringLiteral("Door\nnext"), QString()},
        {QString(), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const ClipPath path = MakeClipPath(folder, c.name, QStringLiteral(".zkd"), exists);
        EXPECT_EQ(path.path, c.path);
        EXPECT_EQ(path.error, c.path.isEmpty() ? zk::E_ACCESSDENIED : 0);
    }

    // A name taken gets the first free number.
    taken << folder + QStringLiteral("/Door.zkd") << folder + QStringLiteral("/Door_2.zkd");
    EXPECT_EQ(MakeClipPath(folder, QStringLiteral("Door"), QStringLiteral(".zkd"), exists).path,
        folder + QStringLiteral("/Door_3.zkd"));
}

TEST(ClipRecorderRules, FailureTexts)
{
    struct Case {
        zk::HRESULT code;
        bool writing;
        QString text;
    };
    const Case cases[] = {
        {zk::E_NOINTERFACE, false, QStringLiteral("ABCD codec missing -- reinstall")},
        {zk::E_ACCESSDENIED, false, QStringLiteral("trouble creating file")},
        {zk::E_OUTOFMEMORY, true, QStringLiteral("out of memory")},
        {zk::E_NOTIMPL, false,
            QStringLiteral("Create clip: 80004001, this clip format is not available")},
        {zk::E_FAIL, true, QStringLiteral("Write clip: 80004005, the clip could not be written")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ClipFailureText(c.code, QStringLiteral("ABCD"), c.writing), c.text);
}

// ---------------------------------------------------------------------------
// The recorder through the camera thread

// What a writer was given, kept past the writer's own end.
struct WriterLog {
    struct Open {
        uint32_t recordingUs, cameraUs;
        QString path, codec;
        int quality, frameSize, keyRate;
        uint32_t attributes;
        bool audio;
    };
    mutable std::mutex mutex;
    std::optional<Open> open;
    std::vector<std::pair<uint8_t, uint32_t>> frames; // first byte, time
    std::vector<std::vector<uint8_t>> audio;
    int pauses = 0;
    std::optional<bool> closedAborted;
    std::atomic<bool> closing {false};
    std::optional<uint64_t> abortAskedMs; // the clock when an abort was asked
    // The result of the frames from now on, when the writer's own is S_OK.
    std::atomic<zk::HRESULT> frameResult {0};

    // How the closer thread ended the clip: aborted or not, none yet.
    std::optional<bool> Closed() const
    {
        std::lock_guard lock(mutex);
        return closedAborted;
    }
};

// A clip writer that records what it is given. Its open result, frame result
// and the time its normal close takes (on the test clock) are set by the test.
class FakeWriter final : public CMovieFile {
public:
    FakeWriter(std::shared_ptr<WriterLog> log, zk::Clock& clock, zk::HRESULT openResult,
        zk::HRESULT frameResult, uint32_t drainMs)
        : m_log(std::move(log))
        , m_clock(clock)
        , m_openResult(openResult)
        , m_frameResult(frameResult)
        , m_drainMs(drainMs)
    {
    }
    zk::HRESULT OpenWrite(uint32_t recordingUs, uint32_t cameraUs, const QString& path,
        const zk::BITMAPINFOHEADER*, const WAVEFORMATEX* audio, CodecState, const QString& codec,
        int quality, int frameSize, uint32_t attributes, int keyRate) override
    {
        std::lock_guard lock(m_log->mutex);
        m_log->open = WriterLog::Open {recordingUs, cameraUs, path, codec, quality, frameSize,
            keyRate, attributes, audio != nullptr};
        m_path = path;
        m_opened = m_openResult >= 0;
        return m_openResult;
    }
    zk::HRESULT AddVideoFrame(const uint8_t* bits, uint32_t timeMs) override
    {
        std::lock_guard lock(m_log->mutex);
        m_log->frames.push_back({bits[0], timeMs});
        m_content = true;
        const zk::HRESULT result = m_frameResult < 0 ? m_frameResult : m_log->frameResult.load();
        if (result < 0)
            m_status = result;
        return result;
    }
    zk::HRESULT AddAudio(const uint8_t* bytes, uint32_t length) override
    {
        std::lock_guard lock(m_log->mutex);
        m_log->audio.emplace_back(bytes, bytes + length);
        return 0;
    }
    void Pause() override
    {
        std::lock_guard lock(m_log->mutex);
        ++m_log->pauses;
        m_content = false;
    }
    zk::HRESULT Close(bool abort) override
    {
        m_log->closing = true;
        bool abortRequested = false;
        {
            std::unique_lock lock(m_mutex);
            if (!abort)
                m_clock.WaitFor(lock, m_aborted, m_drainMs, [this] { return m_abortRequested; });
            abortRequested = m_abortRequested;
        }
        std::lock_guard lock(m_log->mutex);
        m_log->closedAborted = abort || abortRequested;
        if (m_log->closedAborted.value_or(false) && m_status == 0)
            m_status = 2;
        m_opened = false;
        return 0;
    }
    void RequestAbort() override
    {
        {
            std::lock_guard log(m_log->mutex);
            if (!m_log->abortAskedMs)
                m_log->abortAskedMs = m_clock.NowMs();
        }
        std::lock_guard lock(m_mutex);
        m_abortRequested = true;
        m_aborted.notify_all();
    }
    bool IsOpen() const override { return m_opened; }
    bool HasContent() const override { return m_opened && m_content; }
    QString Path() const override { return m_path; }
    zk::HRESULT Status() const override { return m_status; }

private:
    std::shared_ptr<WriterLog> m_log;
    zk::Clock& m_clock;
    zk::HRESULT m_openResult;
    zk::HRESULT m_frameResult;
    uint32_t m_drainMs;
    QString m_path;
    bool m_opened = false;
    bool m_content = false;
    std::atomic<zk::HRESULT> m_status {0};
    std::mutex m_mutex;
    std::condition_variable_any m_aborted;
    bool m_abortRequested = false;
};

class ClipRecorderRound : public CamThreadRound {
protected:
    ClipRecorderRound()
    {
        SetRegString(kRegistryRoot, QStringLiteral("clips"), m_root.file(QStringLiteral("New")),
            QStringLiteral("path"));
        SetKey("\\Clips", "movieformat", 1);
        m_camera->SetClipNames(
            QStringLiteral("Yard"), m_root.file(QStringLiteral("alert_Yard.mp4")));
        ClipRecorderHooks& h = m_hooks.recorder;
        h.makeWriter = [this]() -> std::unique_ptr<CMovieFile> {
            auto log = std::make_shared<WriterLog>();
            m_writers.push_back(log);
            return std::make_unique<FakeWriter>(
                log, m_clock, m_openResult, m_frameResult, m_drainMs);
        };
        h.fileBytes = [this](const QString&) { return m_fileBytes.load(); };
        h.epochSeconds = [this] { return int64_t(1700000000 + m_clock.NowMs() / 1000); };
        h.freeBytes = [this](const QString& folder) -> std::optional<uint64_t> {
            m_measured = folder;
            const int64_t free = m_freeBytes.load();
            return free < 0 ? std::nullopt : std::optional<uint64_t>(uint64_t(free));
        };
        h.needSpace = [this](const QString& reason) { m_spaceAsked.push_back(reason); };
    }
    // Starts the loop on a ring of 16 x 8 at `fps` frames per second.
    std::unique_ptr<CamThreadLoop> Loop(int extra = 0, int fps = 5)
    {
        EXPECT_TRUE(Ring().Reset(16, 8, uint32_t(10000000 / fps), extra));
        return MakeLoop();
    }
    // A frame of `value` handled by one round, then `ms` later.
    void Frame(CamThreadLoop& loop, uint8_t value, uint64_t ms = 200)
    {
        Push(value);
        ASSERT_TRUE(loop.Round());
        m_clock.Advance(ms);
    }
    // The clip lines of the log, oldest first.
    std::vector<std::string> ClipLog() const
    {
        std::vector<std::string> lines;
        for (const LogRecord& r : CopyLogRecords()) {
            if (QString::fromUtf16(r.source) == u"Yard/Clip")
                lines.insert(lines.begin(), QString::fromUtf16(r.text).toStdString());
        }
        return lines;
    }

    std::vector<std::shared_ptr<WriterLog>> m_writers;
    zk::HRESULT m_openResult = 0;
    zk::HRESULT m_frameResult = 0;
    uint32_t m_drainMs = 0;
    std::atomic<int64_t> m_fileBytes {0};
    // The clip disk's free bytes (-1: unknown), the folder last measured and
    // the storage manager's passes asked for.
    std::atomic<int64_t> m_freeBytes {int64_t(1) << 40};
    QString m_measured;
    std::vector<QString> m_spaceAsked;
};

TEST_F(ClipRecorderRound, ManualRecordingNeedsFreeSpaceAndWritesEveryFrame)
{
    StoreShared(Slot().manualRecording, uint8_t(1));
    m_freeBytes = 1023 * 1024;
    auto loop = Loop();
    Frame(*loop, 1, ClipRecorder::kSpaceCheckMs);
    EXPECT_TRUE(m_writers.empty());
    m_freeBytes = 1024 * 1024;
    Frame(*loop, 2);
    Frame(*loop, 3);
    ASSERT_EQ(m_writers.size(), 1u);
    const WriterLog& clip = *m_writers[0];
    ASSERT_TRUE(clip.open);
    EXPECT_EQ(clip.open->path, m_root.file(QStringLiteral("New/Yard.zkd")));
    EXPECT_EQ(clip.open->codec, QStringLiteral("H264"));
    EXPECT_EQ(clip.open->attributes, 0x80u);
    EXPECT_EQ(clip.frames.size(), 2u);
    EXPECT_EQ(ReadStatusText(Slot().clipPath), clip.open->path);
    EXPECT_EQ(Slot().clipsRecorded, 1u);
    EXPECT_EQ(Slot().recording, 1);

    // Manual off, not combining: the clip goes to the closer, the path is cleared.
    StoreShared(Slot().manualRecording, uint8_t(0));
    Frame(*loop, 4);
    EXPECT_TRUE(WaitUntil([&] { return clip.Closed().has_value(); }));
    EXPECT_EQ(clip.Closed(), false);
    EXPECT_EQ(ReadStatusText(Slot().clipPath), QString());
    EXPECT_EQ(Slot().recording, 0);
}

// Recording "while active" starts once the camera has been active for a
// second; a camera thread after a restart at a new picture size starts with
// the active time its predecessor ended with, so its first frame is recorded.
// Every camera thread leaves its active time for the next.
TEST_F(ClipRecorderRound, WhileActiveRecordsOnceActiveForASecondOrAtOnceWithTheTimeCarried)
{
    struct Case {
        const char* name;
        uint64_t carriedMs;
        size_t framesAtFirstRound;
    };
    const Case cases[] = {
        {"a fresh start waits a second", 0, 0},
        {"carried past the second", 4000, 1},
    };
    SetKey("\\Clips", "movietype", 1);
    StoreShared(Slot().scheduleProfile, 1u);
    StoreShared(m_block->paused, uint8_t(0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_writers.clear();
        Engine().carriedActiveMs = c.carriedMs;
        auto loop = Loop();
        EXPECT_EQ(Engine().carriedActiveMs.load(), 0u) << "taken by this thread alone";
        Frame(*loop, 1);
        EXPECT_EQ(m_writers.empty() ? 0 : m_writers[0]->frames.size(), c.framesAtFirstRound);
        for (uint8_t v = 2; v <= 8; ++v)
            Frame(*loop, v);
        ASSERT_EQ(m_writers.size(), 1u);
        const uint64_t active = loop->ActiveMs();
        loop->End();
        EXPECT_EQ(Engine().activeMsAtEnd.load(), active);
        EXPECT_GT(active, c.carriedMs + 1000);
    }
}

// A clip disk short of space, measured or met by a write, while the camera
// records (a camera that does not record has nothing to pause): the open clip is
// finished whole (drained, not dropped) so that the storage manager can take
// it, the storage manager is asked at once and again every ten seconds while
// the pause lasts, and the first check that finds the space again records
// into a new clip. Manual recording stays on throughout.
TEST_F(ClipRecorderRound, AFullClipDiskEndsTheClipAndRecordingResumesInANewOne)
{
    const QString newFolder = m_root.file(QStringLiteral("New"));
    const zk::HRESULT kDiskFull = zk::TopBitError(zk::ERROR_DISK_FULL);
    struct Case {
        const char* name;
        bool writeFails; // else the check measures less than 1024 KB
        const char* paused;
    };
    const Case cases[] = {
        {"measured", false, "Recording paused: 1023 KB free in %1, 1024 KB needed"},
        {"write failed", true,
            "Recording paused: writing %1/Yard.zkd failed, the disk is full, 1024 KB needed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_writers.clear();
        m_spaceAsked.clear();
        ClearLog();
        // Not recording: nothing to pause, nothing asked of the storage manager.
        StoreShared(Slot().manualRecording, uint8_t(0));
        m_freeBytes = 1000 * 1024;
        auto loop = Loop();
        Frame(*loop, 0, ClipRecorder::kSpaceCheckMs);
        EXPECT_FALSE(loop->Recorder()->PausedForSpace());
        EXPECT_TRUE(m_spaceAsked.empty());
        m_freeBytes = int64_t(50) << 20;
        StoreShared(Slot().manualRecording, uint8_t(1));
        Frame(*loop, 1, ClipRecorder::kSpaceCheckMs);
        ASSERT_EQ(m_writers.size(), 1u);
        EXPECT_EQ(m_measured, newFolder);
        if (c.writeFails)
            m_writers[0]->frameResult = kDiskFull;
        else
            m_freeBytes = 1023 * 1024;
        Frame(*loop, 2, ClipRecorder::kSpaceCheckMs);
        EXPECT_TRUE(loop->Recorder()->PausedForSpace());
        EXPECT_TRUE(WaitUntil([&] { return m_writers[0]->Closed().has_value(); }));
        EXPECT_EQ(m_writers[0]->Closed(), false) << "finished whole";
        EXPECT_EQ(m_writers[0]->frames.size(), c.writeFails ? 2u : 1u);
        EXPECT_EQ(ReadStatusText(Slot().clipPath), QString());
        EXPECT_EQ(Slot().recording, 0);
        ASSERT_EQ(m_spaceAsked.size(), 1u);
        EXPECT_TRUE(m_spaceAsked[0].startsWith(u"Yard: ")) << m_spaceAsked[0].toStdString();

        // Still short of space: no clip, and the storage manager is asked
        // again ten seconds after the pause.
        m_freeBytes = 1000 * 1024;
        for (uint64_t ms = ClipRecorder::kSpaceCheckMs; ms < ClipRecorder::kSpaceRequestMs;
             ms += ClipRecorder::kSpaceCheckMs)
            Frame(*loop, 3, ClipRecorder::kSpaceCheckMs);
        EXPECT_EQ(m_writers.size(), 1u);
        EXPECT_EQ(m_spaceAsked.size(), 1u);
        Frame(*loop, 3, ClipRecorder::kSpaceCheckMs);
        EXPECT_EQ(m_spaceAsked.size(), 2u);
        EXPECT_EQ(Slot().manualRecording, 1);

        m_freeBytes = 5 * 1024 * 1024;
        Frame(*loop, 4);
        EXPECT_FALSE(loop->Recorder()->PausedForSpace());
        ASSERT_EQ(m_writers.size(), 2u);
        EXPECT_EQ(m_writers[1]->frames.size(), 1u);
        EXPECT_EQ(Slot().recording, 1);
        EXPECT_EQ(ClipLog(),
            (std::vector<std::string> {QString::fromLatin1(c.paused).arg(newFolder).toStdString(),
                QStringLiteral("Recording resumed: 5120 KB free in %1")
                    .arg(newFolder)
                    .toStdString()}));
        loop->End();
    }
}

TEST_F(ClipRecorderRound, OpenFailuresAreLoggedOncePerTenSecondsAndStopManualRecording)
{
    SetKey("\\Clips", "movieformat", 1);
    SetRegString(kRegistryRoot, QStringLiteral("Cameras\\yard\\Clips"), QStringLiteral("ABCD"),
        QStringLiteral("vcodec"));
    auto loop = Loop();
    for (zk::HRESULT code :
        {zk::E_NOINTERFACE, zk::E_ACCESSDENIED, zk::E_OUTOFMEMORY, zk::E_NOTIMPL}) {
        m_openResult = code;
        StoreShared(Slot().manualRecording, uint8_t(1));
        Frame(*loop, 1);
        EXPECT_EQ(Slot().manualRecording, 0) << code;
        // A second failure within ten seconds is not logged.
        StoreShared(Slot().manualRecording, uint8_t(1));
        Frame(*loop, 2);
        m_clock.Advance(10000);
    }
    EXPECT_EQ(ClipLog(),
        (std::vector<std::string> {"ABCD codec missing -- reinstall", "trouble creating file",
            "out of memory", "Create clip: 80004001, this clip format is not available"}));
    EXPECT_EQ(ReadStatusText(Slot().clipPath), QString());
}

TEST_F(ClipRecorderRound, AWriteFailureAbortsTheClip)
{
    m_frameResult = zk::E_FAIL;
    StoreShared(Slot().manualRecording, uint8_t(1));
    auto loop = Loop();
    Frame(*loop, 1);
    ASSERT_EQ(m_writers.size(), 1u);
    EXPECT_EQ(m_writers[0]->Closed(), true);
    EXPECT_EQ(ClipLog(),
        std::vector<std::string> {"Write clip: 80004005, the clip could not be written"});
    EXPECT_EQ(Slot().manualRecording, 0);
    EXPECT_EQ(ReadStatusText(Slot().clipPath), QString());
}

// Mode 2 with "movieroll" 10: the clip starts with the nine frames before the
// triggering one, each followed by one frame of silence when audio is
// recorded; also when the thread lags behind the ring.
TEST_F(ClipRecorderRound, ATriggeredClipStartsWithTheFramesBeforeTheTrigger)
{
    struct Case {
        const char* name;
        int bits; // 0: no audio
        int lag; // frames waiting behind the triggering one
    };
    for (const Case& c : {Case {"no audio", 0, 0}, Case {"8-bit", 8, 0}, Case {"16-bit", 16, 0},
             Case {"lagging", 16, 2}}) {
        SCOPED_TRACE(c.name);
        m_writers.clear();
        // No e-mail clip: the counting trigger would open its writer too.
        m_camera->SetClipNames(QStringLiteral("Yard"), QString());
        m_camera->SetAudio(c.bits != 0, MakePcmFormat(1, 8000, c.bits ? c.bits : 16));
        SetKey("", "audio", c.bits != 0);
        SetKey("", "audio_record", 1);
        SetKey("\\Clips", "movietype", 2);
        StoreShared(Slot().scheduleProfile, 1u);
        StoreShared(m_block->paused, uint8_t(0));
        Engine().motionDetector.m_bTriggered = false;
        auto loop = Loop(10);
        for (uint8_t v = 1; v <= 12; ++v)
            Frame(*loop, v);
        EXPECT_TRUE(m_writers.empty());
        Engine().motionDetector.m_bTriggered = true;
        for (int i = 0; i <= c.lag; ++i) {
            Push(uint8_t(13 + i));
            m_clock.Advance(200);
        }
        ASSERT_TRUE(loop->Round());
        ASSERT_EQ(m_writers.size(), 1u);
        const WriterLog& clip = *m_writers[0];
        std::vector<uint8_t> firsts;
        for (const auto& [first, time] : clip.frames)
            firsts.push_back(first);
        EXPECT_EQ(firsts, (std::vector<uint8_t> {4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
        for (size_t i = 1; i < clip.frames.size(); ++i)
            EXPECT_LT(clip.frames[i - 1].second, clip.frames[i].second);
        if (c.bits == 0) {
            EXPECT_TRUE(clip.audio.empty());
        } else {
            // 200 ms at 8000 Hz: 1600 samples.
            ASSERT_EQ(clip.audio.size(), 9u);
            for (const auto& block : clip.audio) {
                EXPECT_EQ(block.size(), size_t(1600 * c.bits / 8));
                EXPECT_EQ(block.front(), c.bits == 8 ? 0x80 : 0x00);
                EXPECT_EQ(
                    std::count(block.begin(), block.end(), block.front()), qsizetype(block.size()));
            }
        }
        // The lagging frames come next, in order, not a second time.
        for (int i = 0; i < c.lag; ++i)
            ASSERT_TRUE(loop->Round());
        EXPECT_EQ(clip.frames.size(), size_t(10 + c.lag));
        loop->End();
    }
}

TEST_F(ClipRecorderRound, TheSizeLimitIsCheckedEveryTwoSecondsAndCutsPast4500Megabytes)
{
    SetKey("\\Clips", "moviegroup", 1);
    StoreShared(Slot().manualRecording, uint8_t(1));
    auto loop = Loop();
    m_fileBytes = int64_t(4500) * 1024 * 1024 + 1024 * 1024 - 1; // 4500 MB
    for (int i = 0; i < 15; ++i)
        Frame(*loop, 1);
    ASSERT_EQ(m_writers.size(), 1u);
    EXPECT_FALSE(m_writers[0]->closing);
    // 4501 MB right after a check: noticed at the next check, 2000 ms later.
    m_fileBytes = int64_t(4501) * 1024 * 1024;
    int framesUntilCut = 0;
    while (m_writers.size() == 1 && framesUntilCut < 20) {
        Frame(*loop, 2);
        ++framesUntilCut;
    }
    EXPECT_GE(framesUntilCut, 2);
    EXPECT_LE(framesUntilCut, 11);
    ASSERT_EQ(m_writers.size(), 2u) << "the next frame opened a new clip";
    EXPECT_TRUE(WaitUntil([&] { return m_writers[0]->Closed() == false; }));
}

TEST_F(ClipRecorderRound, EmailClipTakesAFrameEvery90MsForTenSeconds)
{
    SetRegDword(
        kRegistryRoot, QStringLiteral("Cameras\\yard\\Alerts"), QStringLiteral("emailquality"), 35);
    auto loop = Loop(0, 20);
    Frame(*loop, 1, 50);
    ASSERT_EQ(loop->Recorder()->OpenEmailClip(), 0);
    EXPECT_TRUE(loop->Recorder()->EmailClipOpen());
    EXPECT_EQ(loop->Recorder()->OpenEmailClip(), zk::S_FALSE) << "one at a time";
    ASSERT_EQ(m_writers.size(), 1u);
    const WriterLog& clip = *m_writers[0];
    ASSERT_TRUE(clip.open);
    EXPECT_EQ(clip.open->path, m_root.file(QStringLiteral("alert_Yard.mp4")));
    EXPECT_EQ(clip.open->recordingUs, 1000000u);
    EXPECT_EQ(clip.open->cameraUs, 1000000u);
    EXPECT_EQ(clip.open->codec, QStringLiteral("H264"));
    EXPECT_EQ(clip.open->quality, 35);
    EXPECT_EQ(clip.open->attributes, 0x80u);
    EXPECT_EQ(clip.open->keyRate, 60);
    // Frames every 50 ms: one in two is 90 ms or more after the last written.
    int rounds = 0;
    while (!clip.closing && rounds < 400) {
        Push(uint8_t(rounds));
        ASSERT_TRUE(loop->Round());
        m_clock.Advance(50);
        ++rounds;
    }
    // The closer thread may take the clip only after the last round.
    ASSERT_TRUE(WaitUntil([&] { return clip.closing.load(); }));
    for (size_t i = 1; i < clip.frames.size(); ++i)
        EXPECT_GE(clip.frames[i].second - clip.frames[i - 1].second, 90u);
    EXPECT_GE(clip.frames.back().second - clip.frames.front().second, 9900u);
    EXPECT_LE(clip.frames.back().second - clip.frames.front().second, 10000u);
    EXPECT_TRUE(WaitUntil([&] { return loop->Recorder()->EmailClipStatus() == 0; }));
    EXPECT_FALSE(loop->Recorder()->EmailClipOpen());
}

// A counting trigger opens the e-mail clip on a new file: a sender still
// reading the previous clip keeps it whole.
TEST_F(ClipRecorderRound, CountingTriggerOpensTheEmailClipOnANewFile)
{
    const QString path = m_root.file(QStringLiteral("alert_Yard.mp4"));
    QFile previous(path);
    ASSERT_TRUE(previous.open(QIODevice::WriteOnly));
    ASSERT_EQ(previous.write("previous clip"), 13);
    previous.close();
    QFile sender(path);
    ASSERT_TRUE(sender.open(QIODevice::ReadOnly));
    StoreShared(Slot().scheduleProfile, 1u);
    StoreShared(m_block->paused, uint8_t(0));
    auto loop = Loop(0, 20);
    Frame(*loop, 1, 50);
    EXPECT_TRUE(m_writers.empty());
    Engine().motionDetector.m_bTriggered = true;
    Frame(*loop, 2, 50);
    // The triggered clip and the e-mail clip.
    int emailWriters = 0;
    for (const auto& writer : m_writers)
        emailWriters += writer->open && writer->open->path == path;
    EXPECT_EQ(emailWriters, 1);
    EXPECT_TRUE(loop->Recorder()->EmailClipOpen());
    EXPECT_FALSE(QFile::exists(path)) << "the old file is unlinked before the new one";
    EXPECT_EQ(sender.readAll(), QByteArray("previous clip"));
}

// A clip that takes two seconds to drain does not hold the camera thread up;
// the end of the thread waits for it at most three seconds, then aborts it.
TEST_F(ClipRecorderRound, TheCloserDrainsOffTheThreadAndTheEndAbortsAfterThreeSeconds)
{
    for (uint32_t drain : {1000u, 5000u}) {
        SCOPED_TRACE(drain);
        m_writers.clear();
        m_drainMs = drain;
        StoreShared(Slot().manualRecording, uint8_t(1));
        auto loop = Loop();
        Frame(*loop, 1);
        StoreShared(Slot().manualRecording, uint8_t(0));
        Frame(*loop, 2); // hands the clip over
        StoreShared(Slot().manualRecording, uint8_t(1));
        Frame(*loop, 3); // a new clip at once, the first still draining
        ASSERT_EQ(m_writers.size(), 2u);
        EXPECT_TRUE(WaitUntil([&] { return m_writers[0]->closing.load(); }));
        EXPECT_FALSE(m_writers[0]->Closed().has_value());

        const uint64_t start = m_clock.NowMs();
        auto done = std::async(std::launch::async, [&] { loop->End(); });
        // The first clip's drain and the end's wait both sleep on the clock;
        // time moves to one deadline at a time.
        ASSERT_TRUE(m_clock.WaitForSleepers(2));
        if (drain < 3000) {
            // Each clip drains in turn, well inside the end's three seconds.
            m_clock.Advance(drain);
            ASSERT_TRUE(WaitUntil([&] { return m_writers[0]->Closed().has_value(); }));
            ASSERT_TRUE(m_clock.WaitForSleepers(2));
            m_clock.Advance(drain);
            ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            EXPECT_EQ(m_writers[0]->Closed(), false);
            EXPECT_EQ(m_writers[1]->Closed(), false);
        } else {
            // At three seconds the end asks the writers to drop the rest.
            m_clock.Advance(2999);
            m_clock.Advance(1);
            ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            EXPECT_EQ(m_writers[0]->Closed(), true);
            ASSERT_TRUE(m_writers[0]->abortAskedMs);
            EXPECT_EQ(*m_writers[0]->abortAskedMs - start, 3000u);
        }
        EXPECT_EQ(ReadStatusText(Slot().clipPath), QString());
    }
}

} // namespace
} // namespace zk::test
