/*
 * Exercises the clip index against real files in a temporary folder, whose modification times are
 * set by hand so the time order is known beforehand. Most tests share a fixture that joins the
 * index to a semaphore on a test clock and to a folder that can change between calls; they add,
 * rename, remove or rescan clips, then compare the newest-first listing, the name positions and
 * the consistency check. The later tests leave the fixture: one starts this program again as a
 * child that holds locks on movies, one runs eight threads on a single index, and the last goes
 * through the application object and a movie writer.
 */
#include "recording/ClipIndex.h"
#include "app/ClipsPaneAccess.h"
#include "app/ZorvKelmApp.h"
#include "platform/clock/Clock.h"
#include "platform/errors/Errors.h"
#include "platform/media/Bitmap.h"
#include "platform/paths/ClipAttributes.h"
#include "platform/sync/Sync.h"
#include "recording/MovieFile.h"
#include "tests/app/FakeAppUi.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <future>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Readable failure messages.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

using namespace zk;
using namespace zk::test;

namespace {

// 2026-06-01 12:00:00 UTC and times around it.
constexpr int64_t kBaseSeconds = 1780315200;

// Sets access and modification time together and returns false when the system call fails, for
// example on a missing file.
bool SetMtime(const QString& path, int64_t unixSeconds)
{
    // The nanoseconds are zero, so the time read back equals a key made from whole seconds.
    const timespec times[2] = {{time_t(unixSeconds), 0}, {time_t(unixSeconds), 0}};
    return utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// Creates the file (and its folders) with `bytes` bytes and the given mtime.
void MakeFile(const QString& path, int64_t mtime, qint64 bytes = 16)
{
    QDir().mkpath(path.left(path.lastIndexOf(u'/')));
    QFile file(path);
    // A failed assertion here returns from this helper only; the calling test goes on.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(bytes, 'x'));
    file.close();
    // The time is set after the close, because writing the bytes would move it to the present.
    ASSERT_TRUE(SetMtime(path, mtime));
}

FILETIME Key(int64_t unixSeconds)
{
    return FileTimeFromUnixSeconds(unixSeconds);
}

// Members are built in the order they stand and destroyed in reverse: the index needs the lock,
// and the lock needs the clock. The index's lambda reads m_new at each call, so a test can change
// the folder under a living index.
class ClipIndexTest : public ::testing::Test {
protected:
    QString New(const QString& relative) const { return m_new + u'/' + relative; }
    // The index listed as GetClipPath walks it.
    QStringList Listing()
    {
        QStringList out;
        QString path;
        FILETIME time = 0;
        // The loop ends at the first false. GetClipPath also returns false when it gives up on the
        // lock, so a list cut short can mean a held lock as well as the end.
        for (size_t i = 0; index.GetClipPath(i, path, time); ++i)
            out << path;
        return out;
    }

    TempDataRoot root;
    QString m_new = root.file(QStringLiteral("New"));
    TestClock clock;
    // Waits on this lock run on the test clock, so a timeout passes only when a test advances it.
    Semaphore lock {true, clock};
    ClipIndex index {lock, [this] { return m_new; }};
};

TEST_F(ClipIndexTest, AddingAgainRefreshesOnlyTheTimeWhenTheFileChanged)
{
    const QString a = New(QStringLiteral("cam1/a.zkd"));
    const QString b = New(QStringLiteral("cam1/b.zkd"));
    MakeFile(a, kBaseSeconds);
    MakeFile(b, kBaseSeconds + 60);
    ASSERT_TRUE(index.AddClip(a, ClipScanFacts {true, 16, FILE_ATTRIBUTE_ARCHIVE}));
    ASSERT_TRUE(index.AddClip(b));
    // b is 60 seconds newer than a, so it comes first although it was added last.
    EXPECT_EQ(Listing(), QStringList({"cam1/b.zkd", "cam1/a.zkd"}));

    const CClipEntry first = index.CopyClip(a).value();
    EXPECT_EQ(first.fileTime, Key(kBaseSeconds));
    EXPECT_EQ(first.startTime, OleDateFromUnixSeconds(kBaseSeconds));
    EXPECT_EQ(first.lastWriteTime, first.startTime);
    EXPECT_EQ(first.attributes, FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_TRUE(first.seen);

    // Unchanged: the same entry, nothing different.
    ASSERT_TRUE(index.AddClip(a));
    const CClipEntry same = index.CopyClip(a).value();
    EXPECT_EQ(same.fileTime, first.fileTime);
    EXPECT_EQ(same.startTime, first.startTime);
    // The second add carried no scan facts, and the archive attribute from the first one must
    // survive it.
    EXPECT_EQ(same.attributes, first.attributes);
    EXPECT_EQ(index.Count(), 2u);

    // b's time moves before a's: only b's times and place change.
    ASSERT_TRUE(SetMtime(b, kBaseSeconds - 3600));
    ASSERT_TRUE(index.AddClip(b));
    const CClipEntry moved = index.CopyClip(b).value();
    EXPECT_EQ(moved.fileTime, Key(kBaseSeconds - 3600));
    EXPECT_EQ(moved.startTime, OleDateFromUnixSeconds(kBaseSeconds - 3600));
    // The last write time keeps the value of the first add, base + 60, while the file time and
    // start time drop to base - 3600.
    EXPECT_EQ(moved.lastWriteTime, OleDateFromUnixSeconds(kBaseSeconds + 60));
    EXPECT_EQ(Listing(), QStringList({"cam1/a.zkd", "cam1/b.zkd"}));
    EXPECT_EQ(index.Count(), 2u);
    EXPECT_TRUE(index.CheckConsistency());
}

TEST_F(ClipIndexTest, EqualTimesListTheLaterAddedFirst)
{
    // The folders are out of order on purpose: with equal times, a tie broken by path would give
    // cam1, cam2, cam3 or its reverse, not the cam3, cam1, cam2 expected below.
    const QStringList names = {"cam2/x.zkd", "cam1/y.zkd", "cam3/z.jpg"};
    for (const QString& name : names) {
        MakeFile(New(name), kBaseSeconds);
        ASSERT_TRUE(index.AddClip(New(name)));
    }
    EXPECT_EQ(Listing(), QStringList({"cam3/z.jpg", "cam1/y.zkd", "cam2/x.zkd"}));
    EXPECT_TRUE(index.CheckConsistency());
}

TEST_F(ClipIndexTest, PathsCompareWithoutCase)
{
    const QString lower = New(QStringLiteral("cam1/a.zkd"));
    MakeFile(lower, kBaseSeconds);
    ASSERT_TRUE(index.AddClip(lower));
    const QString upper = New(QStringLiteral("CAM1/A.ZKD"));
    const auto found = index.CopyClip(upper);
    ASSERT_TRUE(found.has_value());
    // The lookup ignores case, but the entry gives back the spelling it was added with.
    EXPECT_EQ(found->path, lower);

    // A second file that differs only in case shares the entry (this file
    // system tells them apart; the index does not).
    const QString other = New(QStringLiteral("cam1/A.zkd"));
    MakeFile(other, kBaseSeconds + 5);
    ASSERT_TRUE(index.AddClip(other));
    EXPECT_EQ(index.Count(), 1u);
    EXPECT_EQ(index.CopyClip(other)->path, lower);

    // Folding covers more than ASCII.
    const QString accented = New(QString::fromUtf8("cam1/Überwachung-Ä.zkd"));
    MakeFile(accented, kBaseSeconds);
    ASSERT_TRUE(index.AddClip(accented));
    EXPECT_TRUE(index.CopyClip(New(QString::fromUtf8("CAM1/üBERWACHUNG-ä.ZKD"))).has_value());

    EXPECT_TRUE(index.RemoveClip(upper));
    EXPECT_FALSE(index.RemoveClip(upper));
    // The one left is the accented clip; both spellings of a.zkd shared the entry just removed.
    EXPECT_EQ(index.Count(), 1u);
    EXPECT_TRUE(index.CheckConsistency());
}

TEST_F(ClipIndexTest, GetClipPathListsRelativeToNewAndFullOutside)
{
    const QString inNew = New(QStringLiteral("cam1/a.zkd"));
    const QString outside = root.file(QStringLiteral("Storage/cam1/b.zkd"));
    MakeFile(inNew, kBaseSeconds + 10);
    MakeFile(outside, kBaseSeconds);
    ASSERT_TRUE(index.AddClip(inNew));
    ASSERT_TRUE(index.AddClip(outside));
    // A path that only begins with the New folder's name is not inside it.
    const QString sibling = root.file(QStringLiteral("Newer/c.zkd"));
    MakeFile(sibling, kBaseSeconds - 10);
    ASSERT_TRUE(index.AddClip(sibling));

    // The three files are 10 seconds apart, so the rows follow the listing from newest to oldest.
    // Position 3 is one past the end, and size_t(-1) is the largest value the type holds, which
    // would wrap to 0 if the range check added one to it.
    struct Case {
        size_t position;
        bool found;
        QString path;
        FILETIME time;
    } cases[] = {
        {0, true, QStringLiteral("cam1/a.zkd"), Key(kBaseSeconds + 10)},
        {1, true, outside, Key(kBaseSeconds)},
        {2, true, sibling, Key(kBaseSeconds - 10)},
        {3, false, {}, 0},
        {size_t(-1), false, {}, 0},
    };
    for (const Case& c : cases) {
        QString path;
        FILETIME time = 0;
        EXPECT_EQ(index.GetClipPath(c.position, path, time), c.found) << c.position;
        if (c.found) {
            EXPECT_EQ(path, c.path);
            EXPECT_EQ(time, c.time);
        }
    }
    // The New folder's own case does not matter.
    m_new = m_new.toUpper();
    EXPECT_EQ(Listing().first(), QStringLiteral("cam1/a.zkd"));
}

TEST_F(ClipIndexTest, GetClipPathGivesUpAfterTwoSecondsOnAHeldLock)
{
    const QString a = New(QStringLiteral("cam1/a.zkd"));
    MakeFile(a, kBaseSeconds);
    ASSERT_TRUE(index.AddClip(a));
    ASSERT_TRUE(lock.Acquire(INFINITE));
    // The async policy forces a second thread. A deferred call would run inside get() on this
    // thread, which holds the lock itself.
    auto listing = std::async(std::launch::async, [this] {
        QString path;
        FILETIME time = 0;
        return index.GetClipPath(0, path, time);
    });
    // The clock may move only once the other thread is waiting. Advanced earlier, the time would
    // pass before the wait began, and its two seconds would start from the later moment.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(1999);
    // At 1999 ms the call must still be blocked; the 50 ms here are real time, giving a wrong
    // early return a chance to show. One more millisecond reaches 2000 and ends the wait.
    EXPECT_EQ(listing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    clock.Advance(1);
    EXPECT_FALSE(listing.get());
    lock.Release();
    // With the lock free the clip is listed, so the false above came from the lock and not from a
    // missing entry.
    EXPECT_EQ(Listing(), QStringList({"cam1/a.zkd"}));
}

TEST_F(ClipIndexTest, RenameKeepsTheTimePlace)
{
    for (int i = 0; i < 3; ++i) {
        const QString path = New(QStringLiteral("cam1/%1.zkd").arg(i));
        MakeFile(path, kBaseSeconds + i);
        ASSERT_TRUE(index.AddClip(path));
    }
    EXPECT_EQ(Listing(), QStringList({"cam1/2.zkd", "cam1/1.zkd", "cam1/0.zkd"}));
    EXPECT_TRUE(
        index.RenameClip(New(QStringLiteral("CAM1/1.zkd")), New(QStringLiteral("cam9/z.zkd"))));
    // The same rename fails the second time, since the first one took the old name out of the
    // index.
    EXPECT_FALSE(
        index.RenameClip(New(QStringLiteral("cam1/1.zkd")), New(QStringLiteral("cam9/y.zkd"))));
    EXPECT_EQ(Listing(), QStringList({"cam1/2.zkd", "cam9/z.zkd", "cam1/0.zkd"}));
    EXPECT_FALSE(index.CopyClip(New(QStringLiteral("cam1/1.zkd"))).has_value());
    // By name the entries are now cam1/0, cam1/2 and cam9/z, so z stands at 2, though by time it
    // stands at 1.
    EXPECT_EQ(index.FindClipByName(New(QStringLiteral("cam9/z.zkd"))), 2u);
    // Renaming onto an indexed path replaces that entry, as the file system
    // replaces the file.
    EXPECT_TRUE(
        index.RenameClip(New(QStringLiteral("cam1/2.zkd")), New(QStringLiteral("cam1/0.zkd"))));
    // The renamed clip brings its own time, base + 2, and stays first. The older entry that held
    // the name is gone, which takes the count from three to two.
    EXPECT_EQ(Listing(), QStringList({"cam1/0.zkd", "cam9/z.zkd"}));
    EXPECT_EQ(index.Count(), 2u);
    EXPECT_TRUE(index.CheckConsistency());
}

TEST_F(ClipIndexTest, FindPositions)
{
    for (const char* name : {"b.zkd", "d.zkd"}) {
        MakeFile(New(QLatin1String(name)), kBaseSeconds);
        ASSERT_TRUE(index.AddClip(New(QLatin1String(name))));
    }
    MakeFile(New(QStringLiteral("c.zkd")), kBaseSeconds - 100);
    ASSERT_TRUE(index.AddClip(New(QStringLiteral("c.zkd"))));
    // The caller holds the lock.
    SemaphoreGuard guard(lock);
    // The position is the number of clips that sort before the name, whether or not the name is
    // indexed. Over b, c, d, the absent bb gives 1, where it would be inserted, and e gives 3, the
    // size of the list.
    struct NameCase {
        const char* name;
        size_t position;
    } names[]
        = {{"a.zkd", 0}, {"B.ZKD", 0}, {"bb.zkd", 1}, {"c.zkd", 1}, {"d.zkd", 2}, {"e.zkd", 3}};
    for (const NameCase& c : names)
        EXPECT_EQ(index.FindClipByName(New(QLatin1String(c.name))), c.position) << c.name;
    // By time, newest first: d, b (same time, d added later), c.
    struct TimeCase {
        int64_t seconds;
        size_t position;
    } times[] = {{kBaseSeconds + 1, 0}, {kBaseSeconds, 0}, {kBaseSeconds - 1, 2},
        {kBaseSeconds - 100, 2}, {kBaseSeconds - 101, 3}};
    for (const TimeCase& c : times)
        EXPECT_EQ(index.FindClipByTime(Key(c.seconds)), c.position) << c.seconds;
}

// The index keeps each folder once and compares its clips by name; the order
// must stay that of the whole folded paths, also where one folder's path
// begins another's, sorts between them, or differs only in case.
TEST_F(ClipIndexTest, NestedAndLookalikeFoldersKeepThePathOrder)
{
    // In character order '!' and '.' come before '/', and '0' after it. So cam1!/b.zkd sorts
    // before everything in cam1, cam1/sub.zkd before the clips in cam1/sub, and cam10 after them
    // all, while the clips directly in cam1 lie on both sides of those in cam1/sub.
    const QStringList names
        = {"cam1/x.zkd", "cam1/sub/a.zkd", "cam1!/b.zkd", "cam1/z.zkd", "cam1/.zkd", "Cam1/y.zkd",
            "cam1/sub/!.zkd", "cam10/a.zkd", "cam/1.zkd", "top.zkd", "cam1/sub.zkd"};
    std::vector<QString> paths;
    for (const QString& name : names) {
        paths.push_back(New(name));
        MakeFile(paths.back(), kBaseSeconds);
    }
    // A fixed seed repeats the same add order from run to run, so a failure can be reproduced.
    std::mt19937 random(7);
    std::shuffle(paths.begin(), paths.end(), random);
    for (const QString& path : paths)
        ASSERT_TRUE(index.AddClip(path)) << qPrintable(path);
    EXPECT_TRUE(index.CheckConsistency());
    std::vector<QString> sorted = paths;
    // Sorting whole folded paths gives the expected order without any knowledge of how the index
    // splits off folders.
    std::sort(sorted.begin(), sorted.end(),
        [](const QString& a, const QString& b) { return a.toCaseFolded() < b.toCaseFolded(); });
    {
        SemaphoreGuard guard(lock);
        for (size_t i = 0; i < sorted.size(); ++i)
            EXPECT_EQ(index.FindClipByName(sorted[i]), i) << qPrintable(sorted[i]);
    }
    // Each entry keeps the path it was added with, case and all.
    for (const QString& path : paths)
        EXPECT_EQ(index.CopyClip(path.toUpper())->path, path);

    // Moving clips between folders, into new ones and out of emptied ones.
    ASSERT_TRUE(
        index.RenameClip(New(QStringLiteral("cam1/sub/a.zkd")), New(QStringLiteral("new/a.zkd"))));
    ASSERT_TRUE(
        index.RenameClip(New(QStringLiteral("cam1/sub/!.zkd")), New(QStringLiteral("cam1/!.zkd"))));
    // The two renames above took both clips out of cam1/sub, so this one moves into a folder that
    // has just been emptied.
    ASSERT_TRUE(
        index.RenameClip(New(QStringLiteral("top.zkd")), New(QStringLiteral("cam1/sub/top.zkd"))));
    EXPECT_TRUE(index.RemoveClip(New(QStringLiteral("CAM10/A.ZKD"))));
    EXPECT_TRUE(index.CheckConsistency());
    EXPECT_EQ(
        index.CopyClip(New(QStringLiteral("NEW/A.zkd")))->path, New(QStringLiteral("new/a.zkd")));
    EXPECT_EQ(index.CopyClip(New(QStringLiteral("cam1/sub/top.zkd")))->path,
        New(QStringLiteral("cam1/sub/top.zkd")));
    EXPECT_FALSE(index.CopyClip(New(QStringLiteral("cam1/sub/a.zkd"))).has_value());
    // Renames keep the number of entries; only the removal of the cam10 clip lowers it, from 11 to
    // 10.
    EXPECT_EQ(index.Count(), names.size() - 1);
    const QStringList listed = Listing();
    EXPECT_TRUE(listed.contains(QStringLiteral("new/a.zkd")));
    EXPECT_TRUE(listed.contains(QStringLiteral("Cam1/y.zkd")));
}

TEST_F(ClipIndexTest, ARescanRemovesEveryVanishedClipInOneSweep)
{
    QStringList paths;
    for (int i = 0; i < 6; ++i) {
        paths << New(QStringLiteral("cam%1/clip%2.zkd").arg(i % 2).arg(i));
        // The offsets for i = 0 to 5 are 0, 2, 4, 1, 3, 0: the time order differs from the order
        // of adding, and clips 0 and 5 tie.
        MakeFile(paths.last(), kBaseSeconds + i * 7 % 5);
        ASSERT_TRUE(index.AddClip(paths.last()));
    }
    // These take clip 0 from folder cam0 and clips 3 and 5 from cam1, so both folders lose
    // something and both keep something.
    const QStringList vanished = {paths[0], paths[3], paths[5]};
    for (const QString& path : vanished)
        ASSERT_TRUE(QFile::remove(path));

    index.BeginClipScan();
    // A deleted file yields no times and is not added, which is how the scan leaves it unmarked.
    for (const QString& path : paths) {
        // The scan's own reading of the file's times serves as the key.
        if (const auto times = ReadFileTimes(path)) {
            ASSERT_TRUE(index.AddClip(path, ClipScanFacts {true, times->sizeBytes, 0, times}));
        }
    }
    // Times given by the scan are used as they are.
    const CClipEntry kept = index.CopyClip(paths[1]).value();
    EXPECT_EQ(kept.fileTime, Key(kBaseSeconds + 7 % 5));
    EXPECT_EQ(kept.size, 16u);
    // Nothing is dropped while the scan runs: the three vanished clips stay until EndClipScan
    // removes what was not added since BeginClipScan.
    EXPECT_EQ(index.Count(), 6u);
    index.EndClipScan();
    EXPECT_EQ(index.Count(), 3u);
    for (const QString& path : vanished)
        EXPECT_FALSE(index.CopyClip(path).has_value()) << qPrintable(path);
    const QStringList listed = Listing();
    EXPECT_EQ(listed.size(), 3);
    // Clips in the New folder are listed relative to it, so the folder and its slash are cut off
    // before comparing.
    for (const QString& path : vanished)
        EXPECT_FALSE(listed.contains(path.mid(m_new.size() + 1))) << qPrintable(path);
    EXPECT_TRUE(index.CheckConsistency());
}

// The generation moves exactly when what GetClipPath gives changes.
TEST_F(ClipIndexTest, GenerationMovesWithTheListingOnly)
{
    const QString a = New(QStringLiteral("cam1/a.zkd"));
    const QString b = New(QStringLiteral("cam1/b.zkd"));
    MakeFile(a, kBaseSeconds);
    MakeFile(b, kBaseSeconds + 60);
    struct Step {
        const char* what;
        std::function<void()> run;
        bool changes;
    };
    // The steps build on each other and must run in this order. Moving a to base + 120 puts it
    // ahead of b at base + 60 and so changes the listing; after the rename, b no longer exists to
    // be removed, and the second scan drops c because it adds only a.
    const Step steps[] = {
        {"add a", [&] { index.AddClip(a); }, true},
        {"add b", [&] { index.AddClip(b); }, true},
        {"add a again, unchanged", [&] { index.AddClip(a, ClipScanFacts {true, 99, 0}); }, false},
        {"a scan that finds both", [&] {
             index.BeginClipScan();
             index.AddClip(a, ClipScanFacts {true, 16, 0});
             index.AddClip(b, ClipScanFacts {true, 16, 0});
             index.EndClipScan();
         }, false},
        {"a's time moves", [&] { SetMtime(a, kBaseSeconds + 120), index.AddClip(a); }, true},
        {"rename b", [&] { index.RenameClip(b, New(QStringLiteral("cam1/c.zkd"))); }, true},
        {"remove what is not there", [&] { index.RemoveClip(b); }, false},
        {"a scan that misses c", [&] {
             index.BeginClipScan();
             index.AddClip(a, ClipScanFacts {true, 16, 0});
             index.EndClipScan();
         }, true},
        {"remove a", [&] { index.RemoveClip(a); }, true},
    };
    uint64_t generation = index.Generation();
    EXPECT_NE(generation, 0u);
    for (const Step& step : steps) {
        const QStringList before = Listing();
        step.run();
        // This checks the table itself, that the step changes the listing as claimed, before the
        // generation is held to the same answer.
        EXPECT_EQ(Listing() != before, step.changes) << step.what;
        EXPECT_EQ(index.Generation() != generation, step.changes) << step.what;
        // Taking the new value each time judges every step alone, not against the start.
        generation = index.Generation();
    }
}

// --- Writers in another process ---

constexpr char kHeldVariable[] = "ZK_CLIP_INDEX_HELD";

// The writer of WriterHeldClipsAreIndexedOnceReleased: takes the writer's lock
// on every file named in the variable, says so, and waits to be killed.
TEST(ClipIndexWriterChild, HoldsTheClips)
{
    // Without this skip an ordinary run of all tests would hang in the endless loop below.
    if (!IsChildRun())
        GTEST_SKIP() << "runs only as a child of WriterHeldClipsAreIndexedOnceTheWriterDies";
    const QStringList paths = qEnvironmentVariable(kHeldVariable).split(u'|');
    std::vector<int> fds;
    for (const QString& path : paths) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(LockForWriting(fd));
        // The descriptors are kept and not closed, so the locks last until the process ends.
        fds.push_back(fd);
    }
    // The ready file appears only after every lock is taken. Written sooner, it would let the
    // parent try the clips while some were still free.
    QFile ready(paths.first() + QStringLiteral(".ready"));
    ASSERT_TRUE(ready.open(QIODevice::WriteOnly));
    ready.close();
    // pause() returns after a handled signal, so the loop puts the process back to sleep.
    for (;;)
        pause();
}

TEST_F(ClipIndexTest, WriterHeldClipsAreIndexedOnceTheWriterDies)
{
    const QString avi = New(QStringLiteral("cam1/a.avi"));
    // The upper case extension checks that the kind of movie is recognised without regard to case.
    const QString wmv = New(QStringLiteral("cam1/b.WMV"));
    const QString mp4 = New(QStringLiteral("cam1/c.mp4"));
    for (const QString& path : {avi, wmv, mp4})
        MakeFile(path, kBaseSeconds);
    // The child runs only the holder test and gets the three paths joined by '|', so no path may
    // contain that character.
    const int pid = StartSelfAsChild(QStringLiteral("ClipIndexWriterChild.*"),
        {QLatin1String(kHeldVariable) + u'=' + avi + u'|' + wmv + u'|' + mp4}, RunAs::Self);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitUntil([&] { return QFile::exists(avi + QStringLiteral(".ready")); }));

    // The child holds all three files alike, yet only the AVI and WMV are refused.
    EXPECT_FALSE(index.AddClip(avi));
    EXPECT_FALSE(index.AddClip(wmv));
    // Other movies are listed while they grow.
    EXPECT_TRUE(index.AddClip(mp4));
    EXPECT_EQ(index.Count(), 1u);

    // SIGKILL gives the writer no chance to clean up, so the locks can only go with the process
    // itself.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Waiting for the end comes before the next adds, because the locks may still be held until
    // the child is gone.
    EXPECT_EQ(WaitChild(pid, 10000), -1);
    EXPECT_TRUE(index.AddClip(avi));
    EXPECT_TRUE(index.AddClip(wmv));
    EXPECT_EQ(index.Count(), 3u);
    // A missing AVI cannot be read either.
    EXPECT_FALSE(index.AddClip(New(QStringLiteral("cam1/none.avi"))));
}

// --- Many threads ---

TEST(ClipIndexThreads, ConcurrentCallersKeepBothListsWhole)
{
    TempDataRoot root;
    const QString folder = root.file(QStringLiteral("New"));
    Semaphore lock;
    ClipIndex index(lock, [folder] { return folder; });
    constexpr int kPaths = 200;
    QStringList paths;
    for (int i = 0; i < kPaths; ++i) {
        paths << folder + QStringLiteral("/cam%1/clip%2.zkd").arg(i % 10).arg(i);
        // There are only 17 different times for 200 clips, so many entries tie and the time order
        // is under strain as well as the name order.
        MakeFile(paths.last(), kBaseSeconds + i % 17);
    }
    // Each thread runs a fixed number of operations (about a second's worth
    // on a free machine), or for five seconds where the machine or a
    // sanitizer's runtime is slower: a run bound only by time kept every
    // core of a loaded machine busy for all five.
    constexpr int kOperationsPerThread = 4000;
    // The deadline is set once, before any thread starts, and all of them share it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::atomic<long> operations {0};
    auto worker = [&](unsigned seed) {
        // Each thread has its own generator, seeded 1 to 8, since std::mt19937 may not be shared
        // without a lock.
        std::mt19937 random(seed);
        for (int done = 0; done < kOperationsPerThread && std::chrono::steady_clock::now() < end;
             ++done) {
            const QString& path = paths[int(random() % kPaths)];
            // Two in five operations add, and one in five each remove, rename or read. The files
            // stay on disk throughout, so a removed clip can come back with a later add.
            switch (random() % 5) {
            case 0:
            case 1:
                index.AddClip(path, ClipScanFacts {true, random() % 1000, uint32_t(random() % 2)});
                break;
            case 2:
                index.RemoveClip(path);
                break;
            // If the path is not indexed, the first rename fails and the second tries to bring it
            // back from its moved name; both fail when another thread has removed the clip.
            case 3:
                // Back and forth between two spellings of the path.
                if (!index.RenameClip(path, path + QStringLiteral(".moved")))
                    index.RenameClip(path + QStringLiteral(".moved"), path);
                break;
            default: {
                QString listed;
                FILETIME time = 0;
                // The position may lie past the end of the shrinking list, so the result is not
                // checked; the call is here to run against the writers.
                index.GetClipPath(random() % kPaths, listed, time);
                if (const auto copy = index.CopyClip(path)) {
                    // The entry found must still begin with the path asked for; one mixed up by a
                    // concurrent change would not.
                    EXPECT_EQ(copy->path.toCaseFolded().left(path.size()), path.toCaseFolded());
                }
            }
            }
            ++operations;
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t)
        threads.emplace_back(worker, t + 1);
    for (std::thread& thread : threads)
        thread.join();
    // The full run is 8 times 4000, or 32000 operations. This lower bound catches a run that hit
    // the deadline before doing enough to mean anything.
    EXPECT_GT(operations.load(), 1000);
    EXPECT_TRUE(index.CheckConsistency());
    // A scan that adds nothing leaves every entry unmarked, so ending it must empty the index, the
    // moved spellings included.
    index.BeginClipScan();
    index.EndClipScan();
    EXPECT_EQ(index.Count(), 0u);
}

} // namespace

namespace {

// The program's wiring: the application object forwards to the installed
// index, and a clip writer's AddClip reaches it.
TEST(ClipIndexProgram, TheClipWriterReachesTheInstalledIndex)
{
    TempDataRoot root;
    FakeAppUi ui;
    CZorvKelmApp app(ui);
    const QString folder = NewClipsFolder();
    const QString path = folder + QStringLiteral("/cam1/a.zkd");
    QDir().mkpath(folder + QStringLiteral("/cam1"));
    QString listed;
    FILETIME time = 0;
    EXPECT_FALSE(app.AddClip(path)); // no index yet
    EXPECT_FALSE(app.GetClipPath(0, listed, time));

    // The index works on the application's own semaphore and asks NewClipsFolder for the folder,
    // as the fixture's lambda does above.
    app.InstallClipIndex(std::make_unique<ClipIndex>(app.m_clipIndexSemaphore, NewClipsFolder));
    // The movie is handed neither the application nor the index, so an entry that turns up later
    // must have come through the program's own wiring.
    CMovieFile movie; // the program's peers
    const BITMAPINFOHEADER format = MakeRgb32Header(32, 32);
    ASSERT_EQ(movie.OpenWrite(40000, 40000, path, &format, nullptr, {}, QStringLiteral("MJPG"), 80,
                  0, 0x80, 10),
        S_OK);
    // 32 by 32 pixels at 4 bytes each make 4096 bytes, a plain grey frame.
    std::vector<uint8_t> frame(32 * 32 * 4, 0x80);
    ASSERT_EQ(movie.AddVideoFrame(frame.data(), 0), S_OK);
    movie.Close(false);
    ASSERT_TRUE(app.GetClipPath(0, listed, time));
    EXPECT_EQ(listed, QStringLiteral("cam1/a.zkd"));
    // Nothing at position 1 means that the writer's clip was indexed once and not twice.
    EXPECT_FALSE(app.GetClipPath(1, listed, time));

    // An empty scan through the application drops the clip, which shows that both scan calls are
    // forwarded too.
    app.BeginClipScan();
    app.EndClipScan();
    EXPECT_FALSE(app.GetClipPath(0, listed, time));
}

} // namespace
