// The clip storage manager's threads and what a killed or starved move
// leaves behind (child processes), and recycling as the trash's readers see it.
#include "recording/ClipStorage.h"

#include "platform/errors/Errors.h"
#include "platform/paths/ClipAttributes.h"
#include "platform/paths/FileOps.h"
#include "platform/paths/Trash.h"
#include "platform/sync/Sync.h"
#include "recording/ClipIndex.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zk;
using namespace zk::test;

namespace clip_storage_thread_cases {
namespace {

// Uses lstat, so a symbolic link counts even if its target is gone. A failed lstat for another
// reason also reads as absent.
bool Exists(const QString& path)
{
    struct stat st { };
    return lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// The ASSERTs here end only this helper: a test that calls it records the failure but carries on
// with its next line.
void MakeClip(const QString& path, qint64 bytes, int64_t mtime = 1780315200)
{
    QDir().mkpath(path.left(path.lastIndexOf(u'/')));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray data(bytes, '\0');
    // The bytes run 7, 138, 13 and so on, repeating after 256, so a zero-filled or cut-short copy
    // gets a different hash from the source.
    for (qint64 i = 0; i < bytes; ++i)
        data[i] = char((i * 131 + 7) & 0xFF);
    file.write(data);
    file.close();
    // The times are set after the close, since flushing buffered data later would replace them
    // with the current time.
    const timespec times[2] = {{time_t(mtime), 5}, {time_t(mtime), 5}};
    ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

// Gives an empty array when the file can't be opened, which never equals the 32 hex digits of a
// real hash.
QByteArray Md5(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(&file);
    return hash.result().toHex();
}

// Shared between the test and the manager's threads. The callbacks hold a reference to it, so a
// test must declare it before the storage, which is then destroyed first.
struct Recorder {
    std::mutex mutex;
    QStringList lines;
    // Counts free-space queries rather than passes: with two folders asked about, one pass adds 2.
    int passes = 0;
};

// A manager over New and Storage of a data root, logging into `recorder`.
std::unique_ptr<CClipStorage> MakeStorage(const QString& rootPath, IClipIndex* index, Clock& clock,
    Recorder& recorder, CClipStorage::Threads threads, std::function<void()> onFreeQuery = {})
{
    ClipStorageServices services;
    services.index = index;
    services.clock = &clock;
    services.clipPauseMs = 0;
    services.settings = [] { return ClipStorageSettings {}; };
    // Counts first, then runs the hook. The inner scope drops the lock before the hook, which may
    // block for as long as the test likes, so Passes() can still be read meanwhile. No figure is
    // ever returned, so these tests give the manager no free space to judge by.
    services.freeBytes = [&recorder, onFreeQuery](const QString&) -> std::optional<uint64_t> {
        {
            std::lock_guard lock(recorder.mutex);
            ++recorder.passes;
        }
        if (onFreeQuery)
            onFreeQuery();
        return std::nullopt;
    };
    // The level goes in front of the text, so an expected line reads "1 " and then the message.
    services.log = [&recorder](const QString& text, int level) {
        std::lock_guard lock(recorder.mutex);
        recorder.lines << QStringLiteral("%1 %2").arg(level).arg(text);
    };
    return std::make_unique<CClipStorage>(std::move(services),
        ClipStorageFolders {
            rootPath + QStringLiteral("/New"), rootPath + QStringLiteral("/Storage"), true},
        threads);
}

// Takes the lock because the storage thread may be counting at the same moment.
int Passes(Recorder& r)
{
    std::lock_guard lock(r.mutex);
    return r.passes;
}

// --- Threads --------------------------------------------------------------

TEST(ClipStorageThreads, FirstPassOneSecondAfterStartThenEvery600Seconds)
{
    TempDataRoot root;
    TestClock clock;
    Semaphore lock {true, clock};
    ClipIndex index {lock, [&root] { return root.file(QStringLiteral("New")); }};
    MakeClip(root.file(QStringLiteral("New/cam1/a.zkd")), 16);
    Recorder recorder;
    auto storage = MakeStorage(root.path(), &index, clock, recorder, CClipStorage::Threads::Start);
    // One second of the storage thread: it has counted it and sleeps again.
    const auto second = [&](int64_t ticks) {
        clock.Advance(1000 - (ticks == 1 ? 1 : 0));
        ASSERT_TRUE(WaitUntil([&] { return storage->StorageTicks() == ticks; }));
        ASSERT_TRUE(clock.WaitForSleepers(2));
    };
    // Both threads must be asleep before the clock moves, or their first deadlines would be
    // reckoned from a later time than zero.
    ASSERT_TRUE(clock.WaitForSleepers(2));
    // Stops one millisecond short of the first beat, so the single millisecond added below must be
    // what sets it off.
    clock.Advance(999);
    ASSERT_TRUE(clock.WaitForSleepers(2));
    EXPECT_EQ(storage->StorageTicks(), 0);
    EXPECT_EQ(Passes(recorder), 0);
    clock.Advance(1);
    ASSERT_TRUE(WaitUntil([&] { return storage->StorageTicks() == 1; }));
    // One pass asks for the free space of both folders.
    EXPECT_EQ(Passes(recorder), 2);
    ASSERT_TRUE(clock.WaitForSleepers(2));
    // Each turn adds one second, so tick 600 falls at 600 s. The first pass ran at 1 s, so the
    // next is due at 601 s, and the query count must stay at 2 until then.
    for (int64_t ticks = 2; ticks <= 600; ++ticks)
        second(ticks);
    EXPECT_EQ(Passes(recorder), 2);
    second(601);
    EXPECT_EQ(Passes(recorder), 4);
    EXPECT_FALSE(storage->ThreadsStopped());
    // The clock doesn't move after this call, so the threads must end without waiting for their
    // next beat.
    storage->StopThreads();
    EXPECT_TRUE(WaitUntil([&] { return storage->ThreadsStopped(); }));
}

// A clip disk short of space asks for a pass: the storage thread runs it at
// once, not at its beat, waits for the clip it stored within the volume and
// removes it from Storage in the same go, saying why at each step. The clip
// is young and the folders small: only the free space takes it.
TEST(ClipStorageThreads, APassAskedForSpaceRunsAtOnceAndFreesWhatItStores)
{
    TempDataRoot root;
    TestClock clock;
    Semaphore lock {true, clock};
    ClipIndex index {lock, [&root] { return root.file(QStringLiteral("New")); }};
    const QString clip = root.file(QStringLiteral("New/cam1/a.zkd"));
    const QString stored = root.file(QStringLiteral("Storage/cam1/a.zkd"));
    MakeClip(clip, 1 << 20, int64_t(time(nullptr)) - 60);
    QDir().mkpath(root.file(QStringLiteral("Storage")));
    Recorder recorder;
    // The services are filled in here rather than by MakeStorage, whose free-space callback never
    // gives a figure.
    ClipStorageServices services;
    services.index = &index;
    services.clock = &clock;
    services.clipPauseMs = 0;
    services.settings = [] { return ClipStorageSettings {}; };
    // The answer stays at 512 KB whatever is moved or deleted. Moving the clip to Storage
    // therefore doesn't end the shortage, and the same rule goes on to take the stored copy.
    services.freeBytes = [](const QString&) { return std::optional<uint64_t>(512 * 1024); };
    services.volumeBytes = [](const QString&) { return std::optional<uint64_t>(64 << 20); };
    services.log = [&recorder](const QString& text, int level) {
        std::lock_guard lock(recorder.mutex);
        recorder.lines << QStringLiteral("%1 %2").arg(level).arg(text);
    };
    CClipStorage storage(std::move(services),
        {root.file(QStringLiteral("New")), root.file(QStringLiteral("Storage")), false},
        CClipStorage::Threads::Start);
    ASSERT_TRUE(clock.WaitForSleepers(2));
    storage.RequestPass(QStringLiteral("cam1: 512 KB free, 1024 KB needed"));
    // At once: the clock has not moved, the beat's first pass is a second away.
    ASSERT_TRUE(WaitUntil([&] { return storage.FileCommands().size() == 1u; }));
    EXPECT_EQ(storage.FileCommands()[0].id, ID_CLIP_STORE);
    EXPECT_EQ(storage.StorageTicks(), 0);
    EXPECT_FALSE(storage.PassRequested());
    // The move-queue works on its own beat; the storage thread looks for the
    // store every 100 ms and then empties Storage.
    // Time moves only while both threads sleep and none is waking.
    const auto asleep = [&] {
        return WaitUntil(
            [&] { return clock.Sleepers() == 2 && clock.EarliestDeadlineMs() > clock.NowMs(); });
    };
    // At most 100 steps of 100 ms, so 10 s of test time. The loop ends early once the clip is gone
    // from both folders, and the checks below tell success from running out of steps.
    for (int i = 0; i < 100 && (Exists(clip) || Exists(stored)); ++i) {
        ASSERT_TRUE(asleep());
        clock.Advance(100);
    }
    EXPECT_FALSE(Exists(clip));
    EXPECT_FALSE(Exists(stored));
    // The threads are still running and may log, so the lock is held while the lines are compared.
    // Being declared after the storage, the guard is released before the storage is destroyed.
    std::lock_guard guard(recorder.mutex);
    const QStringList expected {
        QStringLiteral("1 Freeing space at once: cam1: 512 KB free, 1024 KB needed"),
        QStringLiteral("1 Moving %1 by the free-space rule: 0.5 MB free on its volume, the target "
                       "is 1.0 MB")
            .arg(clip),
        QStringLiteral("1 Deleting %1 by the free-space rule: 0.5 MB free on its volume, the "
                       "target is 1.0 MB")
            .arg(stored),
    };
    // Only the first three lines are compared, in order. Later ones don't fail the test, but the
    // whole log is printed if it does.
    EXPECT_EQ(recorder.lines.mid(0, 3), expected) << recorder.lines.join(u'\n').toStdString();
}

TEST(ClipStorageThreads, ConsoleStartsNoThreads)
{
    TempDataRoot root;
    TestClock clock;
    Semaphore lock {true, clock};
    ClipIndex index {lock, [&root] { return root.file(QStringLiteral("New")); }};
    Recorder recorder;
    auto storage = MakeStorage(root.path(), &index, clock, recorder, CClipStorage::Threads::None);
    EXPECT_TRUE(storage->ThreadsStopped());
    EXPECT_EQ(clock.Sleepers(), 0u);
    // Two seconds would be enough for the first pass, due after one, if a thread were running.
    clock.Advance(2000);
    EXPECT_EQ(Passes(recorder), 0);
}

TEST(ClipStorageThreads, ThreadsStoppedOnlyAfterThePassInProgressEnds)
{
    TempDataRoot root;
    TestClock clock;
    Semaphore lock {true, clock};
    ClipIndex index {lock, [&root] { return root.file(QStringLiteral("New")); }};
    // Gives the pass clips to index, so that an empty index at the end means it was cut short and
    // not that there was nothing to do.
    for (int i = 0; i < 20; ++i)
        MakeClip(root.file(QStringLiteral("New/c%1.zkd").arg(i)), 16);
    Recorder recorder;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first {true};
    auto storage
        = MakeStorage(root.path(), &index, clock, recorder, CClipStorage::Threads::Start, [&] {
              // Only the first query blocks. Setting the promise a second time would throw, and
              // the exchange lets just one call through.
              if (first.exchange(false)) {
                  entered.set_value();
                  released.wait();
              }
          });
    ASSERT_TRUE(clock.WaitForSleepers(2));
    clock.Advance(1000);
    // Waits until the storage thread is inside the pass, so the stop below is sure to arrive in
    // the middle of it.
    entered.get_future().wait();
    storage->StopThreads();
    // An EXPECT, because returning here would skip the release below while the storage thread is
    // still waiting for it.
    EXPECT_FALSE(storage->ThreadsStopped());
    release.set_value();
    EXPECT_TRUE(WaitUntil([&] { return storage->ThreadsStopped(); }));
    // The pass ended at its first check: nothing was indexed.
    EXPECT_EQ(index.Count(), 0u);
}

TEST(ClipStorageThreads, FtpBackupQueuesWhileTheQueueMutexIsHeld)
{
    TempDataRoot root;
    Recorder recorder;
    auto storage
        = MakeStorage(root.path(), nullptr, SystemClock(), recorder, CClipStorage::Threads::None);
    // This thread keeps the mutex through all the calls below, so each must work with it already
    // held by its caller.
    RecursiveMutexGuard guard(storage->QueueMutex());
    // Paths are matched without regard to case. The second call names the same clip as the first,
    // the rename finds it again under /X, and the removal takes b.zkd by the name B.zkd, which
    // leaves the one renamed entry.
    storage->QueueFtpBackup(QStringLiteral("/x/A.zkd"));
    storage->QueueFtpBackup(QStringLiteral("/x/a.ZKD"));
    storage->QueueFtpBackup(QStringLiteral("/x/b.zkd"));
    storage->RenameFtpBackup(QStringLiteral("/X/a.zkd"), QStringLiteral("/y/a.zkd"));
    storage->RemoveFtpBackup(QStringLiteral("/x/B.zkd"));
    EXPECT_EQ(storage->FtpBackupQueue(), QStringList({QStringLiteral("/y/a.zkd")}));
}

TEST(ClipStorageThreads, FailingDestroyCostsAlmostNoProcessorTime)
{
    TempDataRoot root;
    const QString clip = root.file(QStringLiteral("New/a.zkd"));
    MakeClip(clip, 16);
    QDir().mkpath(root.file(QStringLiteral("Storage")));
    Recorder recorder;
    auto storage
        = MakeStorage(root.path(), nullptr, SystemClock(), recorder, CClipStorage::Threads::Start);
    const int writer = ::open(QFile::encodeName(clip).constData(), O_WRONLY);
    // The write lock makes the destroy fail. It lasts until the descriptor is closed at the end,
    // so the command goes on failing throughout the measurement.
    ASSERT_TRUE(LockForWriting(writer));
    storage->QueueFileCommand(clip, ID_CLIP_DESTROY);
    rusage before {};
    rusage after {};
    // Counts the processor time of the whole process, so the work of both storage threads is
    // included.
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    getrusage(RUSAGE_SELF, &after);
    const double wall
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    const double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime)
        - seconds(before.ru_stime);
    // Over three seconds this allows about 60 ms of user and system time together. Retrying
    // without a pause between tries would use far more.
    EXPECT_LT(cpu / wall, 0.02) << cpu << " s in " << wall << " s";
    EXPECT_TRUE(Exists(clip));
    // Each try takes the command out of the queue and puts it back after.
    EXPECT_TRUE(WaitUntil([&] { return storage->FileCommands().size() == 1u; }, 5000));
    ::close(writer);
}

// --- Killed and starved moves (child processes) ---------------------------

// The child half: stores New/a.zkd across volumes and kills itself once
// ZK_KILL_AT bytes are copied.
TEST(ClipStorageChild, StoreKilledMidCopy)
{
    // In an ordinary run the SIGKILL below would end the whole test program, so the body runs only
    // in a child started for it.
    if (!IsChildRun())
        GTEST_SKIP()
            << "runs as a child of ClipStorageKilled.CrossVolumeStoreNeverLeavesAPartialClip";
    const QString rootPath = qEnvironmentVariable("ZK_ROOT");
    const uint64_t killAt = qEnvironmentVariable("ZK_KILL_AT").toULongLong();
    // Forces the copying path although both folders are on one volume. With 64 KB chunks, a limit
    // of 500000 is first reached at the eighth chunk, at 524288 bytes.
    detail::SetFileOpsFaults({.forceCrossDevice = true,
        .onCopied =
            [killAt](uint64_t copied) {
                if (copied >= killAt)
                    ::raise(SIGKILL);
            },
        .chunkBytes = 65536});
    Recorder recorder;
    auto storage
        = MakeStorage(rootPath, nullptr, SystemClock(), recorder, CClipStorage::Threads::None);
    storage->QueueFileCommand(rootPath + QStringLiteral("/New/cam1/a.zkd"), ID_CLIP_STORE);
    // With no threads started, the turn runs on this thread, and the kill comes inside this call.
    storage->RunMoveQueueTurn();
}

TEST(ClipStorageKilled, CrossVolumeStoreNeverLeavesAPartialClip)
{
    TempDataRoot root;
    const QString source = root.file(QStringLiteral("New/cam1/a.zkd"));
    const QString target = root.file(QStringLiteral("Storage/cam1/a.zkd"));
    MakeClip(source, 1 << 20);
    const QByteArray md5 = Md5(source);
    // The limits run from the first bytes copied to the clip's full 1048576, where all the data is
    // written but the move isn't finished.
    for (uint64_t killAt : {1ull, 65536ull, 500000ull, 1048576ull}) {
        // The name must match the child test exactly. The child works in this test's data root, so
        // what it leaves behind can be examined here.
        const int status = RunSelfAsChild(QStringLiteral("ClipStorageChild.StoreKilledMidCopy"),
            {QStringLiteral("ZK_ROOT=") + root.path(), QStringLiteral("ZK_KILL_AT=%1").arg(killAt)},
            RunAs::Self);
        EXPECT_EQ(status, -1) << killAt; // killed
        const bool sourceWhole = Md5(source) == md5;
        const bool targetWhole = Exists(target) && Md5(target) == md5;
        EXPECT_TRUE(sourceWhole || targetWhole) << killAt;
        // The target may be missing but never partial: unfinished data belongs under the temporary
        // name only.
        if (Exists(target)) {
            EXPECT_EQ(Md5(target), md5) << killAt;
        }
        // This also lets the next round start from the same source without making the clip again.
        EXPECT_TRUE(Exists(source)) << killAt; // killed before the unlink
    }
    // The next store replaces the temporary left behind.
    ASSERT_TRUE(Exists(TempMovePath(target)));
    Recorder recorder;
    auto storage
        = MakeStorage(root.path(), nullptr, SystemClock(), recorder, CClipStorage::Threads::None);
    // Still forces a copy, but sets no callback, so this store runs to its end.
    detail::SetFileOpsFaults({.forceCrossDevice = true});
    storage->QueueFileCommand(source, ID_CLIP_STORE);
    storage->RunMoveQueueTurn();
    // The faults belong to the process and not to one storage, so they are cleared before later
    // tests run.
    detail::ClearFileOpsFaults();
    EXPECT_EQ(Md5(target), md5);
    EXPECT_FALSE(Exists(source));
    EXPECT_FALSE(Exists(TempMovePath(target)));
}

// The child half: a file-size limit below the clip's size.
TEST(ClipStorageChild, StoreUnderAFileSizeLimit)
{
    // The limit would otherwise stay in force for the tests that follow in the same process.
    if (!IsChildRun())
        GTEST_SKIP() << "runs as a child of ClipStorageKilled.FileSizeLimitFailsLikeAFullDisk";
    const QString rootPath = qEnvironmentVariable("ZK_ROOT");
    // By default this signal ends the process on a write past the limit. Once it is ignored, the
    // write fails with an error that the move can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    // Sets both the soft and the hard limit to 64 KB, well below the 300000 bytes of the parent's
    // clip, so the copy fails partway.
    const rlimit limit {65536, 65536};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    detail::SetFileOpsFaults({.forceCrossDevice = true});
    Recorder recorder;
    auto storage
        = MakeStorage(rootPath, nullptr, SystemClock(), recorder, CClipStorage::Threads::None);
    const QString source = rootPath + QStringLiteral("/New/cam1/a.zkd");
    storage->QueueFileCommand(source, ID_CLIP_STORE);
    // The turn counts as work done even though the move failed. The command is dropped and not
    // queued again, unlike a destroy that meets a locked clip.
    EXPECT_TRUE(storage->RunMoveQueueTurn());
    EXPECT_TRUE(storage->FileCommands().empty());
    // One line is logged, with 112, the Win32 code for a full disk.
    EXPECT_EQ(recorder.lines, QStringList({QStringLiteral("1 MoveFile %1: 112").arg(source)}));
}

TEST(ClipStorageKilled, FileSizeLimitFailsLikeAFullDisk)
{
    TempDataRoot root;
    const QString source = root.file(QStringLiteral("New/cam1/a.zkd"));
    const QString target = root.file(QStringLiteral("Storage/cam1/a.zkd"));
    MakeClip(source, 300000);
    const QByteArray md5 = Md5(source);
    QString output;
    // An exit status of 0 means that the child's own checks passed. Its output is printed
    // otherwise.
    EXPECT_EQ(RunSelfAsChild(QStringLiteral("ClipStorageChild.StoreUnderAFileSizeLimit"),
                  {QStringLiteral("ZK_ROOT=") + root.path()}, RunAs::Self, &output),
        0)
        << output.toStdString();
    EXPECT_EQ(Md5(source), md5);
    EXPECT_FALSE(Exists(target));
    // A move that fails cleans up its temporary, whereas one that is killed leaves it for the next
    // store.
    EXPECT_FALSE(Exists(TempMovePath(target)));
}

// --- Recycling into the trash ---------------------------------------------

// trash-list's lines: "<deletion date> <original path>".
QStringList TrashList(const QString& dataHome)
{
    QProcess list;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
    list.setProcessEnvironment(env);
    list.start(QStringLiteral("trash-list"), {});
    if (!list.waitForFinished(30000))
        return {};
    return QString::fromUtf8(list.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

// Returns 0 if the path can't be examined, so a folder must exist before its device is compared.
dev_t DeviceOf(const QString& path)
{
    struct stat st { };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_dev : 0;
}

// Shared by the home trash and the other volume's trash; only the place of the clip differs. An
// ASSERT that fails here returns to the test, which still runs its own checks.
void CheckRecycle(const QString& storageRoot, const QString& dataHome)
{
    // The spaces in the folder and file names check that the trash's record gives the path back
    // unchanged.
    const QString clip = storageRoot + QStringLiteral("/Storage/cam 1/old clip.zkd");
    MakeClip(clip, 1000);
    ASSERT_TRUE(SetClipAttributes(clip, FILE_ATTRIBUTE_ARCHIVE));
    QDir().mkpath(storageRoot + QStringLiteral("/New"));
    Recorder recorder;
    auto storage
        = MakeStorage(storageRoot, nullptr, SystemClock(), recorder, CClipStorage::Threads::None);
    // Puts the clip in the backup queue too, so the check below can show that recycling takes it
    // out.
    storage->QueueFtpBackup(clip);
    // The trash lists whole seconds. A clip recycled at 12:00:00.8 shows 12:00:00, which would be
    // earlier than a start taken at 12:00:00.5, so one second is taken off.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    storage->QueueFileCommand(clip, ID_CLIP_RECYCLE);
    EXPECT_TRUE(storage->RunMoveQueueTurn());
    EXPECT_FALSE(Exists(clip));
    EXPECT_EQ(storage->FtpBackupQueue(), QStringList());
    EXPECT_TRUE(recorder.lines.isEmpty()) << recorder.lines.join(u'\n').toStdString();
    bool listed = false;
    for (const QString& line : TrashList(dataHome)) {
        // Compares the end of the line, since the path itself contains spaces and can't be split
        // off by them. Entries for other files in the same trash are passed over.
        if (!line.endsWith(u' ' + clip))
            continue;
        // The date and time fill exactly the first 19 characters of the line.
        const QDateTime when
            = QDateTime::fromString(line.left(19), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        EXPECT_TRUE(when.isValid()) << line.toStdString();
        EXPECT_GE(when, before) << line.toStdString();
        EXPECT_LE(when, QDateTime::currentDateTime().addSecs(1)) << line.toStdString();
        listed = true;
    }
    EXPECT_TRUE(listed) << TrashList(dataHome).join(u'\n').toStdString();
}

TEST(ClipStorageRecycle, HomeTrashShowsThePathAndTime)
{
    TempDataRoot root;
    const QString dataHome = root.file(QStringLiteral("xdg"));
    // Set before the recycling, so that the trash is made inside the temporary root and the user's
    // own is left alone.
    ScopedEnv env("XDG_DATA_HOME", dataHome);
    CheckRecycle(root.path(), dataHome);
    EXPECT_TRUE(QFileInfo(HomeTrashFolder() + QStringLiteral("/files/old clip.zkd")).isFile());
}

TEST(ClipStorageRecycle, ClipOnAnotherVolumeGoesToThatVolumesTrash)
{
    TempDataRoot root;
    const QString dataHome = root.file(QStringLiteral("xdg"));
    ScopedEnv env("XDG_DATA_HOME", dataHome);
    // The folder must exist before the comparison below: DeviceOf would give 0 for a missing one,
    // and /dev/shm would then pass for a second volume even when it isn't.
    QDir().mkpath(dataHome);
    const QString shm = QStringLiteral("/dev/shm");
    if (DeviceOf(shm) == 0 || DeviceOf(shm) == DeviceOf(dataHome))
        GTEST_SKIP() << "no second file system here";
    QTemporaryDir other(shm + QStringLiteral("/zk-clip-storage-XXXXXX"));
    ASSERT_TRUE(other.isValid());
    CheckRecycle(other.path(), dataHome);
    // The trash is at the top of the volume and has the user's number in its name, so it lies
    // outside the temporary folder.
    const QString volumeTrash = shm + QStringLiteral("/.Trash-") + QString::number(::geteuid());
    EXPECT_TRUE(QFileInfo(volumeTrash + QStringLiteral("/files/old clip.zkd")).isFile());
    // The temporary folder's cleanup doesn't reach these. A file left here would let the check
    // above pass on a later run even if nothing had been recycled.
    QFile::remove(volumeTrash + QStringLiteral("/files/old clip.zkd"));
    QFile::remove(volumeTrash + QStringLiteral("/info/old clip.zkd.trashinfo"));
}

// --- Moves from another volume --------------------------------------------

int OpenDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd"))
                   .entryList(QDir::NoDotAndDotDot | QDir::System)
                   .size());
}

// A store from another volume returns once the source's name is gone; its
// blocks are freed in the background, and free space read after the store
// counts them.
TEST(ClipStorageMoveAcross, FreeSpaceAfterTheStoreCountsTheSourcesBlocks)
{
    TempDataRoot root;
    const QString shm = QStringLiteral("/dev/shm");
    if (DeviceOf(shm) == 0 || DeviceOf(shm) == DeviceOf(root.path()))
        GTEST_SKIP() << "no second file system here";
    QTemporaryDir other(shm + QStringLiteral("/zk-clip-storage-XXXXXX"));
    ASSERT_TRUE(other.isValid());
    const QString source = other.path() + QStringLiteral("/New/cam1/a.zkd");
    const QString target = root.file(QStringLiteral("Storage/cam1/a.zkd"));
    QDir().mkpath(root.file(QStringLiteral("Storage/cam1")));
    constexpr int kMegabytes = 64;
    constexpr qint64 kBytes = qint64(kMegabytes) << 20;
    QDir().mkpath(other.path() + QStringLiteral("/New/cam1"));
    QFile file(source);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray megabyte(1 << 20, '\0');
    for (int i = 0; i < kMegabytes; ++i) {
        // Gives each megabyte a different first byte, so that a lost or swapped block changes the
        // hash.
        megabyte[0] = char(i);
        ASSERT_EQ(file.write(megabyte), megabyte.size());
    }
    file.close();
    const QByteArray md5 = Md5(source);
    // Taken once the file is closed, as the figure to which every later count must return.
    const int descriptors = OpenDescriptors();
    for (int round = 0; round < 2; ++round) {
        // Other programs may take or give back space on the volume during a
        // store: the clip's blocks must show as freed in one of three tries.
        bool freed = false;
        std::string figures;
        for (int attempt = 0; attempt < 3 && !freed; ++attempt) {
            const std::optional<uint64_t> freeBefore = DiskFreeBytes(shm);
            ASSERT_TRUE(freeBefore);
            ASSERT_TRUE(MoveFileReplace(source, target)) << round;
            // Read straight after the move with no wait, so blocks that are still being freed must
            // already be counted.
            const std::optional<uint64_t> freeAfter = DiskFreeBytes(shm);
            ASSERT_TRUE(freeAfter);
            // Allows a shortfall of a sixteenth, 4 MB, so at least 60 of the 64 MB must show as
            // freed. The allowance is added on the left because subtracting unsigned figures could
            // wrap around.
            freed = *freeAfter + uint64_t(kBytes / 16) >= *freeBefore + uint64_t(kBytes);
            figures += std::to_string(*freeBefore) + " -> " + std::to_string(*freeAfter) + "; ";
            EXPECT_FALSE(Exists(source));
            // Freeing the source in the background must not leave a descriptor open.
            EXPECT_EQ(OpenDescriptors(), descriptors) << round;
            EXPECT_EQ(Md5(target), md5);
            // Puts the clip back on the other volume, so that the next attempt or round starts
            // from the same state.
            ASSERT_TRUE(MoveFileReplace(target, source)) << round; // and back, in place
        }
        // On failure the free space before and after each attempt is printed, which helps to tell
        // a steady loss from other programs' activity.
        EXPECT_TRUE(freed) << round << ": " << figures;
    }
}

} // namespace

} // namespace clip_storage_thread_cases
