// The clip storage manager: storage passes over real folders with injected
// free space and file times, the move-queue's file commands, and its threads.
#include "recording/ClipStorage.h"

#include "platform/errors/Errors.h"
#include "platform/paths/ClipAttributes.h"
#include "platform/paths/FileOps.h"
#include "platform/paths/Trash.h"
#include "platform/sync/Sync.h"
#include "recording/ClipIndex.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// Runs storage passes and file commands over real folders in a temporary data root and checks what
// gets queued, logged and moved. The ClipStorageTest fixture owns the folders, the index, the
// clock and the space figures; Make builds a manager on them, Pass runs one storage pass that
// queues commands, and Drain works the commands that are due. Make must come before Pass or Drain,
// since no manager exists until then. The space and log callbacks share one mutex with the
// accessors the tests use. The rule tests at the top need no files and call the manager's static
// functions directly.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

using namespace zk;
using namespace zk::test;

namespace {

// 2026-06-01 12:00:00 UTC.
constexpr int64_t kBaseSeconds = 1780315200;
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;
constexpr uint64_t kMiB = 1048576;

// Sets the access and the modification time to the same value, down to the nanosecond. A symbolic
// link is followed, so the times land on its target.
bool SetTimes(const QString& path, timespec mtime)
{
    const timespec times[2] = {mtime, mtime};
    return utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// A sparse file of `bytes` bytes written `ageSeconds` before the base time.
void MakeClip(const QString& path, int64_t ageSeconds, uint64_t bytes = 16)
{
    // The parent folders are made on the way, so tests can name clips in folders that do not exist
    // yet. A failed ASSERT below ends this helper but not the test that called it.
    QDir().mkpath(path.left(path.lastIndexOf(u'/')));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("clip");
    ASSERT_TRUE(file.resize(qint64(bytes)));
    file.close();
    // Set after the file is closed, because writing and resizing would put the current time back.
    ASSERT_TRUE(SetTimes(path, {time_t(kBaseSeconds - ageSeconds), 0}));
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool Exists(const QString& path)
{
    struct stat st { };
    return lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Gives an empty array when the file can't be opened. Two missing files would therefore compare
// equal, so the expected hash has to be taken while the clip is there.
QByteArray Md5(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(&file);
    return hash.result().toHex();
}

class ClipStorageTest : public ::testing::Test {
protected:
    // Injected faults live outside the fixture; clearing them here keeps them from the next test
    // even when an assertion ends this one early.
    ~ClipStorageTest() override { detail::ClearFileOpsFaults(); }

    // Builds a manager with an empty command queue on the fixture's index, clock and settings. The
    // folder paths are handed over at this point, so a test that changes storeDir must do it
    // before the call. Without threads, passes and commands run in the test's own thread.
    void Make(bool ftpBackup = false, CClipStorage::Threads threads = CClipStorage::Threads::None)
    {
        ClipStorageServices services;
        services.index = &index;
        // Reads the member at every call, so SetFree takes effect on a manager that is already
        // built. The lock covers a manager working on threads of its own.
        services.freeBytes = [this](const QString&) {
            std::lock_guard lock(m_mutex);
            return m_free;
        };
        services.volumeBytes = [this](const QString&) {
            std::lock_guard lock(m_mutex);
            return m_volume;
        };
        // Each entry is the level, a space and the text, which is why expected log lines begin
        // with 0 or 1. The log belongs to the fixture and carries on across several Make calls.
        services.log = [this](const QString& text, int level) {
            std::lock_guard lock(m_mutex);
            m_log << QStringLiteral("%1 %2").arg(level).arg(text);
        };
        services.clock = &clock;
        services.clipPauseMs = 0;
        services.settings = [this] { return settings; };
        services.now = [] { return Now(); };
        // The new manager is fully built before the assignment destroys the old one. Tests that
        // want the old one gone first set storage to nullptr.
        storage = std::make_unique<CClipStorage>(
            std::move(services), ClipStorageFolders {newDir, storeDir, ftpBackup}, threads);
    }

    // The fixed base time as an OLE date, which counts in days: moving it by 0.6 seconds means
    // adding or subtracting 0.6 / 86400.0.
    static double Now() { return OleDateFromUnixSeconds(kBaseSeconds).days; }
    void SetFree(std::optional<uint64_t> bytes)
    {
        std::lock_guard lock(m_mutex);
        m_free = bytes;
    }
    void SetVolume(std::optional<uint64_t> bytes)
    {
        std::lock_guard lock(m_mutex);
        m_volume = bytes;
    }
    QStringList Log()
    {
        std::lock_guard lock(m_mutex);
        return m_log;
    }
    QString New(const QString& relative) const { return newDir + u'/' + relative; }
    QString Store(const QString& relative) const { return storeDir + u'/' + relative; }
    // The queued commands of `id`, as paths relative to the data root.
    QStringList Queued(uint32_t id, bool sorted = false)
    {
        QStringList out;
        for (const CClipStorage::FileCommand& c : storage->FileCommands()) {
            if (c.id == id)
                out << c.path.mid(root.path().size() + 1);
        }
        // Unsorted, the result keeps the order of the queue, so comparing it also checks that the
        // oldest clip comes first.
        if (sorted)
            out.sort();
        return out;
    }
    QStringList Indexed()
    {
        QStringList out;
        QString path;
        FILETIME time = 0;
        // Positions run from 0 until the index reports that there is none.
        for (size_t i = 0; index.GetClipPath(i, path, time); ++i)
            out << path;
        out.sort();
        return out;
    }
    // Plans and queues but carries out no file command; a test that wants the clips moved calls
    // Drain afterwards.
    void Pass() { storage->RunStoragePass(Now(), settings); }
    // Works every due command.
    void Drain()
    {
        // Ends even when a command keeps failing, because a failed one is not due again until the
        // test clock is advanced, and nothing here advances it.
        while (storage->RunMoveQueueTurn()) { }
    }

    // Declared first because the initializers below build their paths from it. In the same way
    // clock has to precede lock, and lock has to precede index.
    TempDataRoot root;
    // Recycled clips go to a trash of the test's own.
    ScopedEnv dataHome {"XDG_DATA_HOME", root.file(QStringLiteral("xdg"))};
    QString newDir = root.file(QStringLiteral("New"));
    QString storeDir = root.file(QStringLiteral("Storage"));
    TestClock clock {1000};
    Semaphore lock {true, clock};
    ClipIndex index {lock, [this] { return newDir; }};
    ClipStorageSettings settings;
    std::unique_ptr<CClipStorage> storage;

private:
    std::mutex m_mutex;
    // Empty until a test calls SetFree. Unknown free space switches the free-space rule off, which
    // leaves age and size to decide.
    std::optional<uint64_t> m_free;
    std::optional<uint64_t> m_volume;
    QStringList m_log;
};

// --- The rules ------------------------------------------------------------

TEST(ClipStorageRules, AgeRoundsHalfASecondAwayFromZero)
{
    const double now = 50000.0;
    const auto ago = [now](double seconds) { return OleDateTime {now - seconds / 86400.0, true}; };
    // The seconds are rounded to the nearest whole one first, then cut to whole days toward zero.
    // 7 days less 0.6 s is 604,799.4 s, rounds to 604,799 and gives 6; less 0.4 s it rounds to
    // 604,800 and gives 7. For a clip from the future, -86,399.6 s gives -1 and -86,399.4 s gives
    // 0.
    struct Case {
        double seconds;
        int64_t days;
    } cases[] = {
        {7 * kDay - 0.4, 7},
        {7 * kDay - 0.6, 6},
        {7 * kDay + 0.4, 7},
        {8 * kDay - 0.6, 7},
        {0.0, 0},
        {-0.4, 0},
        {-kDay + 0.4, -1},
        {-kDay + 0.6, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CClipStorage::AgeDays(now, ago(c.seconds)), c.days) << c.seconds;
}

// Which clips a walk takes (oldest first), and by which rule, on a volume of
// a size and free space: the age limit 7 days, the size limit 1,000 MB.
TEST(ClipStorageRules, WalkTakesOldestFirstUntilWithinLimitsAndFreeSpaceTarget)
{
    using Clip = CClipStorage::RuleClip;
    using By = CClipStorage::TakenBy;
    constexpr uint64_t kGiB = 1024 * kMiB;
    // One day old and unprotected, so the age limit of 7 never takes it and size or free space
    // must decide.
    const auto young = [](uint64_t bytes) { return Clip {1, bytes, false}; };
    struct Case {
        const char* what;
        std::optional<uint64_t> volume;
        std::optional<uint64_t> free;
        std::vector<Clip> clips;
        std::vector<By> taken; // the clips taken, from the oldest on
        // The free space the walk aims for: a tenth of the volume, but at most 1,024 MB and at
        // least 1 MB, or 1,024 MB when the volume size is unknown. A 600 MB card gives 60 MB: 10
        // MB free plus one clip of 50 MB reaches it, so the second clip stays. If the clips can't
        // reach the target it falls to 1 MB, and if they can't reach that either, to 0.
        uint64_t target;
    } cases[] = {
        {"within every limit", 100 * kGiB, 2 * kGiB, {young(kMiB), young(kMiB)}, {}, kGiB},
        {"old", std::nullopt, std::nullopt, {{7, 16, false}, {6, 16, false}}, {By::Age}, kGiB},
        {"large: MB truncated", std::nullopt, std::nullopt,
            {young(1 * kMiB), young(1000 * kMiB), young(kMiB - 1)}, {By::Size}, kGiB},
        {"large volume: more than 1,023 MB free", 100 * kGiB, 1015 * kMiB,
            {young(4 * kMiB), young(4 * kMiB), young(4 * kMiB), young(4 * kMiB)},
            {By::FreeSpace, By::FreeSpace, By::FreeSpace}, kGiB},
        {"exactly 1,024 MB free", 100 * kGiB, kGiB, {young(kMiB)}, {}, kGiB},
        {"a byte less", 100 * kGiB, kGiB - 1, {young(kMiB), young(kMiB)}, {By::FreeSpace}, kGiB},
        {"unknown volume size", std::nullopt, kGiB - 1, {young(kMiB), young(kMiB)}, {By::FreeSpace},
            kGiB},
        {"64 MB volume: a tenth", 64 * kMiB, kMiB / 2,
            {young(4 * kMiB), young(4 * kMiB), young(4 * kMiB), young(4 * kMiB)},
            {By::FreeSpace, By::FreeSpace}, 64 * kMiB / 10},
        {"600 MB card", 600 * kMiB, 10 * kMiB, {young(50 * kMiB), young(50 * kMiB)},
            {By::FreeSpace}, 60 * kMiB},
        {"5 MB volume: what a recording needs", 5 * kMiB, 0, {young(kMiB), young(kMiB)},
            {By::FreeSpace}, kMiB},
        // A partition filled by other files: its clips cannot free 1,024 MB,
        // so they are kept while a recording has room.
        {"full partition, room", 500 * kGiB, 200 * kMiB, {young(300 * kMiB)}, {}, kMiB},
        {"full partition, no room", 500 * kGiB, kMiB / 2,
            {young(300 * kMiB), young(300 * kMiB), young(300 * kMiB)}, {By::FreeSpace}, kMiB},
        // Taking every clip would not let a recording go on: none goes.
        {"out of reach", 64 * kMiB, kMiB / 4, {young(kMiB / 4), young(kMiB / 4)}, {}, 0},
        {"out of reach, old clip still goes", 64 * kMiB, 0, {{9, 16, false}, young(16)}, {By::Age},
            0},
        // The newest clip goes for the free space only once no older one
        // stays (a protected one).
        {"newest after a protected one", 64 * kMiB, 0,
            {{1, 4 * kMiB, true}, young(kMiB / 2), young(kMiB * 3 / 4)}, {By::None, By::FreeSpace},
            kMiB},
        {"newest after the others went", 64 * kMiB, 0, {young(kMiB / 2), young(kMiB * 3 / 4)},
            {By::FreeSpace, By::FreeSpace}, kMiB},
    };
    for (const Case& c : cases) {
        const CClipStorage::WalkPlan plan
            = CClipStorage::PlanWalk(c.clips, 7, 1000, {c.free, c.volume});
        std::vector<By> taken;
        for (const CClipStorage::RuleStep& step : plan.steps)
            taken.push_back(step.by);
        std::vector<By> expected = c.taken;
        // The table lists the taken clips from the oldest on; filling up with None makes the
        // comparison also prove that the later ones stay.
        expected.resize(c.clips.size(), By::None);
        EXPECT_EQ(taken, expected) << c.what;
        EXPECT_EQ(plan.targetBytes, c.target) << c.what;
    }
}

// --- The New folder -------------------------------------------------------

TEST_F(ClipStorageTest, OldestYoungClipsAreStoredUntilNewFitsItsSize)
{
    // Twelve young clips of 100 MB: 1,200 MB, the defaults allow 1,000.
    for (int i = 0; i < 12; ++i)
        MakeClip(New(QStringLiteral("cam1/%1.zkd").arg(i, 2, 10, QChar(u'0'))), (i + 1) * kHour,
            100 * kMiB);
    Make();
    Pass();
    // Clip 11 is the oldest at 12 hours. Taking it leaves 1,100 MB, and taking 10 leaves exactly
    // 1,000 MB, which is within the limit, so the walk stops there.
    EXPECT_EQ(Queued(ID_CLIP_STORE), QStringList({"New/cam1/11.zkd", "New/cam1/10.zkd"}));
    // The next pass finds them queued still and queues nothing twice.
    Pass();
    EXPECT_EQ(Queued(ID_CLIP_STORE), QStringList({"New/cam1/11.zkd", "New/cam1/10.zkd"}));
}

TEST_F(ClipStorageTest, ClipsAreStoredUntilMoreThan1023MbAreFree)
{
    for (int i = 0; i < 5; ++i)
        MakeClip(New(QStringLiteral("c%1.zkd").arg(i)), (i + 1) * kHour, 4 * kMiB);
    Make();
    SetFree(1015 * kMiB); // 1,015 + 4 + 4 = 1,023: still too little, + 4 is enough
    Pass();
    EXPECT_EQ(Queued(ID_CLIP_STORE), QStringList({"New/c4.zkd", "New/c3.zkd", "New/c2.zkd"}));
    // Young clips in a small folder: only the free space took them, and the
    // log says so for each, with the space it found.
    const QStringList log = Log();
    ASSERT_EQ(log.size(), 3) << log.join(u'\n').toStdString();
    EXPECT_EQ(log[0],
        QStringLiteral("1 Moving %1 by the free-space rule: 1015 MB free on its volume, the "
                       "target is 1024 MB")
            .arg(New(QStringLiteral("c4.zkd"))));
    // Nothing has been moved yet: the 1,023 MB are the reported 1,015 plus the 8 MB of the two
    // clips taken before this one. The walk counts planned removals as free space.
    EXPECT_TRUE(log[2].contains(QStringLiteral(": 1023 MB free")) && log[2].contains(u"c2.zkd"))
        << log[2].toStdString();
}

TEST_F(ClipStorageTest, ExactlyTheSpaceLimitFreeStoresOneClip)
{
    for (int i = 0; i < 3; ++i)
        MakeClip(New(QStringLiteral("c%1.zkd").arg(i)), (i + 1) * kHour, kMiB);
    Make();
    SetFree(1023 * kMiB);
    Pass();
    // One clip of 1 MB brings 1,023 MB to the target of 1,024 MB, and reaching it exactly is
    // enough.
    EXPECT_EQ(Queued(ID_CLIP_STORE), QStringList({"New/c2.zkd"}));
}

TEST_F(ClipStorageTest, ProtectedOldClipStaysAndStillCounts)
{
    const QString kept = New(QStringLiteral("p.zkd"));
    // The four clips add up to 1,300 MB. This one is past the age limit and would be the first to
    // go without its attribute.
    MakeClip(kept, 9 * kDay, 600 * kMiB);
    MakeClip(New(QStringLiteral("a.zkd")), 8 * kDay, 100 * kMiB);
    MakeClip(New(QStringLiteral("b.zkd")), 2 * kDay, 500 * kMiB);
    MakeClip(New(QStringLiteral("c.zkd")), 1 * kDay, 100 * kMiB);
    ASSERT_TRUE(SetClipAttributes(kept, FILE_ATTRIBUTE_READONLY));
    Make();
    Pass();
    // p stays but its 600 MB keep the total at 1,200 after a: b goes too
    // (700 MB left), and the walk ends at c.
    EXPECT_EQ(Queued(ID_CLIP_STORE), QStringList({"New/a.zkd", "New/b.zkd"}));
}

TEST_F(ClipStorageTest, AgeLimitIsWholeDaysRoundedToTheHalfSecond)
{
    const QString older = New(QStringLiteral("older.zkd"));
    const QString younger = New(QStringLiteral("younger.zkd"));
    MakeClip(older, 0);
    MakeClip(younger, 0);
    // 7 days less 0.4 s is 7 days; 7 days less 0.6 s is 6.
    ASSERT_TRUE(SetTimes(older, {time_t(kBaseSeconds - 7 * kDay), 400000000}));
    ASSERT_TRUE(SetTimes(younger, {time_t(kBaseSeconds - 7 * kDay), 600000000}));
    Make();
    // The index keys clips on whole seconds (both are 7 days old); the
    // pass's "now" carries the fraction.
    storage->RunStoragePass(Now(), settings);
    EXPECT_EQ(Queued(ID_CLIP_STORE, true), QStringList({"New/older.zkd", "New/younger.zkd"}));
    // A fresh manager has an empty queue, so the commands of the pass before can't show up in the
    // next check.
    storage = nullptr;
    Make();
    // Both clips count as exactly 7 days old at the base time. With now 0.6 s earlier their age
    // rounds to 604,799 s, one second short of the limit, and neither is taken.
    storage->RunStoragePass(Now() - 0.6 / 86400.0, settings);
    EXPECT_EQ(Queued(ID_CLIP_STORE), QStringList());
    storage = nullptr;
    Make();
    // At 0.4 s earlier the age rounds back up to 604,800 s, so both are due again.
    storage->RunStoragePass(Now() - 0.4 / 86400.0, settings);
    EXPECT_EQ(Queued(ID_CLIP_STORE, true), QStringList({"New/older.zkd", "New/younger.zkd"}));
}

TEST_F(ClipStorageTest, ProtectedFoldersStorageInsideNewAndEmptyFolders)
{
    // With a limit of one day and clips three days old, the age rule would take every clip in New.
    // One that is not queued was held back by something else.
    settings.archDays = 1;
    MakeClip(New(QStringLiteral("ro/a.zkd")), 3 * kDay);
    MakeClip(New(QStringLiteral("sys/b.zkd")), 3 * kDay);
    MakeClip(New(QStringLiteral("cam1/locked.zkd")), 3 * kDay);
    MakeClip(New(QStringLiteral("cam1/free.zkd")), 3 * kDay);
    MakeClip(New(QStringLiteral("cam2/c.zkd")), 3 * kDay);
    MakeClip(New(QStringLiteral("Storage/d.zkd")), 3 * kDay);
    MakeClip(New(QStringLiteral("notes.txt")), 3 * kDay);
    ASSERT_TRUE(QDir().mkpath(New(QStringLiteral("empty/deeper"))));
    ASSERT_TRUE(SetClipAttributes(New(QStringLiteral("ro")), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(SetClipAttributes(New(QStringLiteral("sys")), FILE_ATTRIBUTE_SYSTEM));
    ASSERT_TRUE(SetClipAttributes(New(QStringLiteral("cam1/locked.zkd")), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(QDir().mkpath(storeDir));
    ASSERT_EQ(::symlink(QFile::encodeName(New(QStringLiteral("cam1/free.zkd"))).constData(),
                  QFile::encodeName(New(QStringLiteral("link.zkd"))).constData()),
        0);

    // Storage inside New: that folder is not walked.
    storeDir = New(QStringLiteral("Storage"));
    // Built after storeDir was changed, because the manager gets its folders here.
    Make();
    Pass();
    EXPECT_EQ(Queued(ID_CLIP_STORE, true), QStringList({"New/cam1/free.zkd", "New/cam2/c.zkd"}));
    // Being indexed and being movable are separate: the locked clip is indexed but not queued.
    // Clips in the read-only and the system folder, the link and the text file are in neither
    // list.
    EXPECT_EQ(Indexed(), QStringList({"cam1/free.zkd", "cam1/locked.zkd", "cam2/c.zkd"}));
    // The deepest empty folder goes at this pass, its parent at the next.
    EXPECT_FALSE(Exists(New(QStringLiteral("empty/deeper"))));
    Pass();
    EXPECT_FALSE(Exists(New(QStringLiteral("empty"))));
    EXPECT_TRUE(Exists(New(QStringLiteral("ro/a.zkd"))));
    EXPECT_TRUE(Exists(New(QStringLiteral("sys/b.zkd"))));
    EXPECT_TRUE(Exists(New(QStringLiteral("Storage/d.zkd"))));
}

TEST_F(ClipStorageTest, ReadOnlyFolderProtectsTheClipsDirectlyInside)
{
    settings.archDays = 1;
    MakeClip(New(QStringLiteral("a.zkd")), 3 * kDay);
    MakeClip(New(QStringLiteral("sub/b.zkd")), 3 * kDay);
    ASSERT_TRUE(SetClipAttributes(newDir, FILE_ATTRIBUTE_READONLY));
    Make();
    Pass();
    // The attribute on New guards a.zkd, which lies directly in it, but does not reach down to the
    // clip in sub.
    EXPECT_EQ(Queued(ID_CLIP_STORE), QStringList({"New/sub/b.zkd"}));
}

TEST_F(ClipStorageTest, EmptyRootFoldersStay)
{
    ASSERT_TRUE(QDir().mkpath(newDir));
    ASSERT_TRUE(QDir().mkpath(storeDir));
    Make();
    Pass();
    // Empty folders go one level per pass, so a second pass is needed to show that the roots are
    // not removed later either.
    Pass();
    EXPECT_TRUE(QFileInfo(newDir).isDir());
    EXPECT_TRUE(QFileInfo(storeDir).isDir());
}

TEST_F(ClipStorageTest, IndexHoldsExactlyNewsClipsAndArchiveClipsAreQueuedOnce)
{
    MakeClip(New(QStringLiteral("cam1/a.zkd")), kHour);
    MakeClip(New(QStringLiteral("cam1/b.jpg")), kHour);
    MakeClip(New(QStringLiteral("cam2/c.MP4")), kHour);
    MakeClip(Store(QStringLiteral("cam1/s.zkd")), kHour);
    const QString gone = New(QStringLiteral("gone.zkd"));
    ASSERT_TRUE(index.AddClip(gone)); // indexed earlier, no longer there
    for (const QString& p : {New(QStringLiteral("cam1/a.zkd")), New(QStringLiteral("cam2/c.MP4")),
             Store(QStringLiteral("cam1/s.zkd"))})
        ASSERT_TRUE(SetClipAttributes(p, FILE_ATTRIBUTE_ARCHIVE));
    // With the backup on, a pass also queues clips that carry the archive attribute, from New and
    // Storage alike. b.jpg does not carry it and must be missing from that queue.
    Make(true);
    Pass();
    Pass();
    // The pass adds the clips it finds, drops the entry whose file is gone and leaves the Storage
    // clip out. The capital extension of c.MP4 still counts as a clip.
    EXPECT_EQ(Indexed(), QStringList({"cam1/a.zkd", "cam1/b.jpg", "cam2/c.MP4"}));
    EXPECT_TRUE(index.CheckConsistency());
    QStringList queued = storage->FtpBackupQueue();
    queued.sort();
    EXPECT_EQ(queued,
        QStringList({New(QStringLiteral("cam1/a.zkd")), New(QStringLiteral("cam2/c.MP4")),
            Store(QStringLiteral("cam1/s.zkd"))}));
    EXPECT_EQ(Queued(ID_CLIP_STORE), QStringList());
}

// --- The Storage folder ---------------------------------------------------

TEST_F(ClipStorageTest, OldStorageClipsAreRecycledOrDestroyedByUseBin)
{
    MakeClip(Store(QStringLiteral("x.zkd")), 20 * kDay);
    MakeClip(Store(QStringLiteral("sub/y.zkd")), 20 * kDay); // same time, found later
    MakeClip(Store(QStringLiteral("z.zkd")), 15 * kDay);
    MakeClip(Store(QStringLiteral("p.zkd")), 30 * kDay);
    MakeClip(Store(QStringLiteral("young.zkd")), kDay);
    ASSERT_TRUE(SetClipAttributes(Store(QStringLiteral("p.zkd")), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(QDir().mkpath(newDir));
    for (uint32_t useBin : {1u, 0u}) {
        settings.useBin = useBin;
        // No command is carried out in this loop, so the second round finds the same clips and
        // starts with a new, empty queue.
        Make();
        Pass();
        const QStringList expected {"Storage/x.zkd", "Storage/sub/y.zkd", "Storage/z.zkd"};
        EXPECT_EQ(Queued(useBin ? ID_CLIP_RECYCLE : ID_CLIP_DESTROY), expected) << useBin;
        EXPECT_EQ(Queued(useBin ? ID_CLIP_DESTROY : ID_CLIP_RECYCLE), QStringList()) << useBin;
        // Each removal says why; the space left is not asked (unknown).
        const QString verb = useBin ? QStringLiteral("Recycling") : QStringLiteral("Deleting");
        const QStringList log = Log();
        // The log still holds the lines of the round before, so the last three are the ones to
        // compare. They follow the queue: x and y have the same time and keep the order they were
        // found in.
        EXPECT_EQ(log.mid(log.size() - 3),
            QStringList(
                {QStringLiteral("0 %1 %2 by the age rule: 20 days old, the limit is 14 days")
                        .arg(verb, Store(QStringLiteral("x.zkd"))),
                    QStringLiteral("0 %1 %2 by the age rule: 20 days old, the limit is 14 days")
                        .arg(verb, Store(QStringLiteral("sub/y.zkd"))),
                    QStringLiteral("0 %1 %2 by the age rule: 15 days old, the limit is 14 days")
                        .arg(verb, Store(QStringLiteral("z.zkd")))}))
            << useBin;
    }
}

TEST_F(ClipStorageTest, EqualTimesKeepTheWalkOrderWhenOnlySomeMustGo)
{
    settings.recyMb = 1;
    MakeClip(Store(QStringLiteral("first.zkd")), kDay, kMiB);
    MakeClip(Store(QStringLiteral("sub/second.zkd")), kDay, kMiB);
    ASSERT_TRUE(QDir().mkpath(newDir));
    Make();
    Pass();
    // Two clips of 1 MB make 2 MB against a limit of 1 MB. Removing one is enough, and with equal
    // times it is the one found first, in the folder itself rather than in sub.
    EXPECT_EQ(Queued(ID_CLIP_DESTROY), QStringList({"Storage/first.zkd"}));
    EXPECT_EQ(Log(),
        QStringList({QStringLiteral(
            "0 Deleting %1 by the size rule: the folder holds 2 MB, the limit is 1 MB")
                         .arg(Store(QStringLiteral("first.zkd")))}));
    // A second pass before the command was carried out queues and logs
    // nothing again.
    Pass();
    EXPECT_EQ(Queued(ID_CLIP_DESTROY), QStringList({"Storage/first.zkd"}));
    EXPECT_EQ(Log().size(), 1);
}

// A 64 MB volume with 0.5 MB free: the clips go oldest first, each by the
// first rule that asks for it, until the folder fits and a tenth of the
// volume is free; the newer clips stay.
TEST_F(ClipStorageTest, SmallVolumeFreesATenthOfItAndEachDeletionNamesItsRule)
{
    settings.recyMb = 20;
    MakeClip(Store(QStringLiteral("cam1/ancient.zkd")), 20 * kDay, kMiB);
    for (int i = 0; i < 6; ++i)
        MakeClip(
            Store(QStringLiteral("cam1/%1.zkd").arg(char('a' + i))), (6 - i) * kHour, 4 * kMiB);
    ASSERT_TRUE(QDir().mkpath(newDir));
    Make();
    SetVolume(64 * kMiB);
    SetFree(kMiB / 2);
    Pass();
    // The folder holds 25 MB. The ancient clip goes by age, which leaves 24 MB and 1.5 MB free.
    // Clip a goes by size, since 24 is over 20, which leaves 20 MB and 5.5 MB free. The size now
    // fits, but 5.5 MB is below the target of 6.4, so b goes for the free space. That makes 9.5
    // MB, and c to f stay.
    EXPECT_EQ(Queued(ID_CLIP_DESTROY),
        QStringList({"Storage/cam1/ancient.zkd", "Storage/cam1/a.zkd", "Storage/cam1/b.zkd"}));
    EXPECT_EQ(Log(),
        QStringList({QStringLiteral(
                         "0 Deleting %1 by the age rule: 20 days old, the limit is 14 days")
                         .arg(Store(QStringLiteral("cam1/ancient.zkd"))),
            QStringLiteral(
                "0 Deleting %1 by the size rule: the folder holds 24 MB, the limit is 20 MB")
                .arg(Store(QStringLiteral("cam1/a.zkd"))),
            QStringLiteral("1 Deleting %1 by the free-space rule: 5.5 MB free on its volume, the "
                           "target is 6.4 MB")
                .arg(Store(QStringLiteral("cam1/b.zkd")))}));
}

// With too little free and too few clips to free what a recording needs,
// the free space takes none of them, and the log says why.
TEST_F(ClipStorageTest, ClipsThatCannotFreeWhatARecordingNeedsStay)
{
    MakeClip(Store(QStringLiteral("a.zkd")), kHour, kMiB / 4);
    ASSERT_TRUE(QDir().mkpath(newDir));
    Make();
    SetVolume(64 * kMiB);
    SetFree(kMiB / 2);
    Pass();
    // 0.5 MB free plus the single clip of 0.25 MB is 0.75 MB, less than the 1 MB a recording
    // needs, so deleting the clip would gain nothing. New has no clips and adds no line to the
    // log.
    EXPECT_EQ(Queued(ID_CLIP_DESTROY), QStringList());
    EXPECT_EQ(Log(),
        QStringList({QStringLiteral("1 Low disk space (0.5 MB free) in %1: all its clips would "
                                    "not free the 1.0 MB a recording needs, the free-space rule "
                                    "takes none")
                         .arg(storeDir)}));
}

// --- The move-queue -------------------------------------------------------

class ClipStorageMoveTest : public ClipStorageTest, public ::testing::WithParamInterface<bool> { };

TEST_P(ClipStorageMoveTest, StoreKeepsTimesAndAttributesAndFollowsInIndexAndFtpQueue)
{
    // The test runs once with each value: false moves within one volume, true makes the move
    // behave as if Storage were on another, so the clip has to be copied.
    detail::SetFileOpsFaults({.forceCrossDevice = GetParam()});
    const QString source = New(QStringLiteral("cam1/a.zkd"));
    const QString target = Store(QStringLiteral("cam1/a.zkd"));
    MakeClip(source, kHour, 100000);
    // The nanoseconds are not zero, so a move that keeps whole seconds alone would fail the
    // comparison below.
    const timespec mtime {time_t(kBaseSeconds - kHour), 123456789};
    ASSERT_TRUE(SetTimes(source, mtime));
    // Read-only keeps a clip from being recycled or destroyed, but a store command still moves it,
    // and the attribute has to arrive with it.
    ASSERT_TRUE(SetClipAttributes(source, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY));
    const QByteArray md5 = Md5(source);
    ASSERT_TRUE(QDir().mkpath(storeDir));
    Make(true);
    ASSERT_TRUE(index.AddClip(source));
    storage->QueueFtpBackup(source);

    storage->QueueFileCommand(source, ID_CLIP_STORE);
    Drain();
    EXPECT_FALSE(Exists(source));
    ASSERT_TRUE(Exists(target));
    EXPECT_EQ(Md5(target), md5);
    struct stat st { };
    ASSERT_EQ(stat(QFile::encodeName(target).constData(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, mtime.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, mtime.tv_nsec);
    EXPECT_EQ(GetClipAttributes(target), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(index.CopyClip(source));
    EXPECT_EQ(storage->FtpBackupQueue(), QStringList({target}));
    EXPECT_FALSE(Exists(TempMovePath(target)));
    EXPECT_EQ(Log(), QStringList());

    // And back: indexed again.
    storage->QueueFileCommand(target, ID_CLIP_STORE);
    // The same command works in both directions: for a path inside Storage it takes the clip back
    // to the matching place in New.
    Drain();
    EXPECT_TRUE(Exists(source));
    EXPECT_FALSE(Exists(target));
    EXPECT_TRUE(index.CopyClip(source));
    EXPECT_EQ(Md5(source), md5);
    EXPECT_EQ(storage->FtpBackupQueue(), QStringList({source}));
}

INSTANTIATE_TEST_SUITE_P(SameAndAcrossVolumes, ClipStorageMoveTest, ::testing::Bool());

TEST_F(ClipStorageTest, DestroyRemovesClipAndSidecarAndMissingClipIsDone)
{
    // Makes the attributes go to a separate file at SidecarPath, which the destroy has to remove
    // along with the clip.
    detail::ForceClipAttributeSidecar(true);
    const QString clip = New(QStringLiteral("cam1/a.zkd"));
    MakeClip(clip, kHour);
    ASSERT_TRUE(SetClipAttributes(clip, FILE_ATTRIBUTE_ARCHIVE));
    ASSERT_TRUE(Exists(SidecarPath(clip)));
    Make(true);
    ASSERT_TRUE(index.AddClip(clip));
    storage->QueueFtpBackup(clip);
    storage->QueueFileCommand(clip, ID_CLIP_DESTROY);
    Drain();
    detail::ForceClipAttributeSidecar(false);
    EXPECT_FALSE(Exists(clip));
    EXPECT_FALSE(Exists(SidecarPath(clip)));
    EXPECT_FALSE(index.CopyClip(clip));
    EXPECT_EQ(storage->FtpBackupQueue(), QStringList());

    // Gone already: done, index and backup queue updated, never retried.
    const QString missing = New(QStringLiteral("cam1/missing.zkd"));
    MakeClip(missing, kHour);
    ASSERT_TRUE(index.AddClip(missing));
    ASSERT_TRUE(QFile::remove(missing));
    storage->QueueFtpBackup(missing);
    storage->QueueFileCommand(missing, ID_CLIP_DESTROY);
    Drain();
    EXPECT_FALSE(index.CopyClip(missing));
    EXPECT_EQ(storage->FtpBackupQueue(), QStringList());
    EXPECT_TRUE(storage->FileCommands().empty());
    EXPECT_EQ(Log(), QStringList());
}

TEST_F(ClipStorageTest, BadPathsAreRefusedLoggedOnceAndLeftAlone)
{
    const QString outside = root.file(QStringLiteral("outside.zkd"));
    const QString protectedClip = New(QStringLiteral("p.zkd"));
    const QString notAClip = New(QStringLiteral("notes.txt"));
    const QString link = New(QStringLiteral("link.zkd"));
    MakeClip(outside, kHour);
    MakeClip(protectedClip, kHour);
    MakeClip(notAClip, kHour);
    ASSERT_TRUE(SetClipAttributes(protectedClip, FILE_ATTRIBUTE_READONLY));
    ASSERT_EQ(
        ::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(link).constData()), 0);
    QDir().mkpath(storeDir);
    const QString registry = root.registryPath();
    // Creates the file if it is missing; append mode leaves existing content as it is.
    QFile(registry).open(QIODevice::WriteOnly | QIODevice::Append);
    // The path is what the command names, and untouched is the file that must survive it. They
    // differ for the link, the path with two dots and the relative path, which lead to another
    // file or are spelled differently.
    struct Case {
        QString path;
        uint32_t id;
        QString untouched;
    } cases[] = {
        {registry, ID_CLIP_DESTROY, registry},
        {outside, ID_CLIP_DESTROY, outside},
        {New(QStringLiteral("../outside.zkd")), ID_CLIP_DESTROY, outside},
        {link, ID_CLIP_DESTROY, outside},
        {link, ID_CLIP_STORE, outside},
        {notAClip, ID_CLIP_DESTROY, notAClip},
        {protectedClip, ID_CLIP_RECYCLE, protectedClip},
        {protectedClip, ID_CLIP_DESTROY, protectedClip},
        {QStringLiteral("New/p.zkd"), ID_CLIP_DESTROY, protectedClip},
    };
    Make();
    for (const Case& c : cases) {
        const QStringList before = Log();
        storage->QueueFileCommand(c.path, c.id);
        Drain();
        EXPECT_TRUE(Exists(c.untouched)) << c.path.toStdString();
        // Exactly one more line per command: a refusal is logged and the command is dropped, not
        // kept for another try.
        EXPECT_EQ(Log().size(), before.size() + 1) << c.path.toStdString();
        EXPECT_TRUE(Log().last().startsWith(u"1 Refused")) << c.path.toStdString();
        EXPECT_TRUE(storage->FileCommands().empty());
    }
    EXPECT_TRUE(Exists(link));
}

TEST_F(ClipStorageTest, ClipBeingWrittenIsRetriedUntilTheWriterIsGone)
{
    const QString clip = New(QStringLiteral("cam1/a.zkd"));
    MakeClip(clip, kHour, 4096);
    QDir().mkpath(storeDir);
    Make();
    const int writer = ::open(QFile::encodeName(clip).constData(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);
    // The lock is what marks the clip as being written. While this descriptor holds it, all three
    // commands fail and stay queued.
    ASSERT_TRUE(LockForWriting(writer));
    for (uint32_t id : {ID_CLIP_RECYCLE, ID_CLIP_DESTROY, ID_CLIP_STORE})
        storage->QueueFileCommand(clip, id);
    for (int turn = 0; turn < 5; ++turn) {
        Drain();
        ASSERT_EQ(::write(writer, "more", 4), 4);
        clock.Advance(CClipStorage::kRetryDelayMs);
    }
    EXPECT_TRUE(Exists(clip));
    EXPECT_EQ(QFileInfo(clip).size(), 4096 + 5 * 4);
    EXPECT_EQ(storage->FileCommands().size(), 3u);
    // Failed tries are silent; a line is logged when a command is given up, which five turns do
    // not reach.
    EXPECT_EQ(Log(), QStringList());
    ::close(writer);
    // The writer is gone: the store (alone now) goes through.
    storage = nullptr;
    // The new manager has an empty queue. The old one still held a recycle and a destroy for this
    // clip, and either could have removed it before the store.
    Make();
    storage->QueueFileCommand(clip, ID_CLIP_STORE);
    Drain();
    EXPECT_TRUE(Exists(Store(QStringLiteral("cam1/a.zkd"))));
    EXPECT_EQ(QFileInfo(Store(QStringLiteral("cam1/a.zkd"))).size(), 4096 + 5 * 4);
}

TEST_F(ClipStorageTest, FailingCommandWaitsBetweenTriesAndIsDroppedAfter600Seconds)
{
    const QString clip = New(QStringLiteral("a.zkd"));
    MakeClip(clip, kHour);
    Make();
    const int writer = ::open(QFile::encodeName(clip).constData(), O_WRONLY);
    ASSERT_TRUE(LockForWriting(writer));
    storage->QueueFileCommand(clip, ID_CLIP_DESTROY);
    EXPECT_TRUE(storage->RunMoveQueueTurn());
    EXPECT_FALSE(storage->RunMoveQueueTurn()); // not due for a second
    EXPECT_EQ(storage->MsUntilNextCommand(), CClipStorage::kRetryDelayMs);
    int tries = 1;
    // The cap on tries ends the loop if the command is never dropped.
    while (!storage->FileCommands().empty() && tries < 2000) {
        clock.Advance(CClipStorage::kRetryDelayMs);
        EXPECT_TRUE(storage->RunMoveQueueTurn());
        EXPECT_FALSE(storage->RunMoveQueueTurn());
        ++tries;
    }
    ::close(writer);
    // The first try is made at 0 s and then one follows each second. The command survives the
    // tries up to 599 s and is dropped at the one after 600 s, which makes 601.
    EXPECT_EQ(tries, 601);
    EXPECT_EQ(Log().size(), 1);
    EXPECT_TRUE(Exists(clip));
}

TEST_F(ClipStorageTest, FullDiskDuringTheCopyLeavesTheSourceAndLogsOnce)
{
    const QString source = New(QStringLiteral("cam1/a.zkd"));
    const QString target = Store(QStringLiteral("cam1/a.zkd"));
    MakeClip(source, kHour, 3 * kMiB);
    const QByteArray md5 = Md5(source);
    QDir().mkpath(storeDir);
    Make();
    for (int err : {ENOSPC, EIO}) {
        // The copy works in chunks of 1 MB and fails 17 bytes into the second one. Part of the
        // clip has been written by then, so the checks below show that the partial copy is removed
        // and the source is left whole.
        detail::SetFileOpsFaults({.forceCrossDevice = true,
            .failAfterBytes = kMiB + 17,
            .failErrno = err,
            .chunkBytes = kMiB});
        storage->QueueFileCommand(source, ID_CLIP_STORE);
        Drain();
        EXPECT_EQ(Md5(source), md5);
        EXPECT_FALSE(Exists(target));
        EXPECT_FALSE(Exists(TempMovePath(target)));
        // Unlike a clip that is being written, a failed copy is not tried again: the command is
        // gone after one turn, without advancing the clock.
        EXPECT_TRUE(storage->FileCommands().empty());
    }
    // The log carries Win32 error codes, not errno values; 112 stands for the ENOSPC of the first
    // round.
    EXPECT_EQ(Log(),
        QStringList({QStringLiteral("1 MoveFile %1: 112").arg(source),
            QStringLiteral("1 MoveFile %1: %2").arg(source).arg(Win32ErrorFromErrno(EIO))}));
    // Space is back: the next pass queues it again and it moves.
    detail::ClearFileOpsFaults();
    // The clip is one hour old, which is 0 whole days, and a limit of 0 takes it by age. The
    // change reaches the existing manager because Pass hands the settings over each time.
    settings.archDays = 0;
    Pass();
    Drain();
    EXPECT_EQ(Md5(target), md5);
    EXPECT_FALSE(Exists(source));
}

} // namespace
