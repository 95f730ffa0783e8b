// The clip storage manager against a clip that a real writer (CMovieFile in a
// child process) is still recording: no command touches it until the writer
// is gone, and the store afterwards moves every byte.
#include "recording/ClipIndex.h"
#include "recording/ClipStorage.h"
#include "tests/recording/MovieFileTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#include <csignal>

using namespace zk;
using namespace zk::test;

namespace {

// Runs the storage manager against a clip that a child process is still recording, then against
// the same clip once the child is killed. The first manager gets three commands and must leave
// them queued while the file keeps growing; the second gets a single store and must move the clip
// unchanged. Both come from one helper that asks for no threads, so a command is tried when the
// test calls for a queue turn.
QByteArray Md5(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(&file);
    return hash.result().toHex();
}

std::unique_ptr<CClipStorage> Manager(const TempDataRoot& root, IClipIndex& index, Clock& clock)
{
    ClipStorageServices services;
    services.index = &index;
    services.clock = &clock;
    services.clipPauseMs = 0;
    // No value means the free space is unknown, so the outcome does not depend on the disk the
    // test runs on.
    services.freeBytes = [](const QString&) { return std::optional<uint64_t>(); };
    services.log = [](const QString&, int) {};
    return std::make_unique<CClipStorage>(std::move(services),
        ClipStorageFolders {
            root.file(QStringLiteral("New")), root.file(QStringLiteral("Storage")), false},
        CClipStorage::Threads::None);
}

TEST(ClipStorageRecorder, CommandsWaitForTheWriterAndTheStoreMovesEveryByte)
{
    TempDataRoot root;
    ScopedEnv dataHome("XDG_DATA_HOME", root.file(QStringLiteral("xdg")));
    const QString clip = root.file(QStringLiteral("New/cam1/rec.zkd"));
    const QString stored = root.file(QStringLiteral("Storage/cam1/rec.zkd"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(clip).path()));
    TestClock clock;
    Semaphore lock {true, clock};
    ClipIndex index {lock, [&root] { return root.file(QStringLiteral("New")); }};
    const int pid = StartSelfAsChild(QStringLiteral("MovieFileRecorderChild.RecordsUntilKilled"),
        {QStringLiteral("ZK_TEST_CLIP=") + clip}, RunAs::Self);
    ASSERT_GT(pid, 0);
    const bool started = WaitUntil([&] { return ReadClip(clip).records.size() >= 10; }, 30000);
    if (!started) {
        ::kill(pid_t(pid), SIGKILL);
        WaitChild(pid, 30000);
        FAIL() << "the recorder wrote nothing";
    }
    {
        // The inner scope drops this manager and its three commands before the writer dies; a
        // destroy left in the queue could otherwise take the clip before the store.
        auto storage = Manager(root, index, clock);
        for (uint32_t id : {ID_CLIP_STORE, ID_CLIP_RECYCLE, ID_CLIP_DESTROY})
            storage->QueueFileCommand(clip, id);
        qint64 size = QFileInfo(clip).size();
        for (int turn = 0; turn < 3; ++turn) {
            while (storage->RunMoveQueueTurn()) { }
            EXPECT_EQ(storage->FileCommands().size(), 3u);
            // Growth after the tries shows that the recorder still writes to this path.
            EXPECT_TRUE(WaitUntil([&] { return QFileInfo(clip).size() > size; }, 10000));
            size = QFileInfo(clip).size();
            // A command that failed is not due again until this delay has passed on the test
            // clock.
            clock.Advance(CClipStorage::kRetryDelayMs);
        }
    }
    ::kill(pid_t(pid), SIGKILL);
    WaitChild(pid, 30000);
    // Counted and hashed after the child has ended, since a record written in between would break
    // the comparison below.
    const size_t records = ReadClip(clip).records.size();
    const QByteArray md5 = Md5(clip);

    auto storage = Manager(root, index, clock);
    storage->QueueFileCommand(clip, ID_CLIP_STORE);
    EXPECT_TRUE(storage->RunMoveQueueTurn());
    EXPECT_FALSE(QFileInfo::exists(clip));
    EXPECT_EQ(Md5(stored), md5);
    const ReadClipResult moved = ReadClip(stored);
    EXPECT_TRUE(moved.parsed);
    EXPECT_EQ(moved.records.size(), records);
}

} // namespace
