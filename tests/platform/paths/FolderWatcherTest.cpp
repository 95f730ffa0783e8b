// The folder watcher on real folders (inotify) and its wait together with a
// descriptor-backed event.
#include "platform/paths/FolderWatcher.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/inotify.h>
#include <thread>

using namespace zk;

namespace {

void Touch(const QString& path, const QByteArray& bytes = "x")
{
    // Append creates a missing file and otherwise adds to it without truncating, so the same
    // helper serves as "create" on the first call and as a plain write on the second.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
    file.write(bytes);
}

TEST(FdEvent, AutoResetAndTimedWait)
{
    FdEvent event;
    EXPECT_FALSE(event.Wait(0));
    event.Set();
    event.Set();
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.Wait(20)); // one wait cleared it, however often it was set
    // The set may come before or during the wait. Either order passes, because the event stays set
    // until a wait takes it.
    std::thread setter([&] { event.Set(); });
    EXPECT_TRUE(event.Wait(5000));
    setter.join();
    FdEvent initially(true);
    EXPECT_TRUE(initially.Wait(0));
}

TEST(FolderWatcher, NameChangesWakeTheWaitWritesDoNot)
{
    QTemporaryDir root;
    const QString folder = root.filePath(QStringLiteral("New"));
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/sub")));
    // Made before watching starts, so it must not count: the first case, "nothing", still has to
    // time out.
    Touch(folder + QStringLiteral("/old.zkd"));
    FdEvent event;
    FolderWatcher watcher;
    ASSERT_TRUE(watcher.Watch(folder));

    struct Case {
        const char* what;
        std::function<void()> act;
        FolderWait want;
    };
    // The order matters, since the cases share one folder: a.zkd is created, written to, renamed
    // to b.zkd and then deleted, each step relying on the one before.
    const Case cases[] = {
        {"nothing", [] {}, FolderWait::Timeout},
        {"create", [&] { Touch(folder + QStringLiteral("/a.zkd")); }, FolderWait::Change},
        {"write to a file", [&] { Touch(folder + QStringLiteral("/a.zkd"), "more"); },
            FolderWait::Timeout},
        {"rename",
            [&] {
                QFile::rename(folder + QStringLiteral("/a.zkd"), folder + QStringLiteral("/b.zkd"));
            },
            FolderWait::Change},
        {"delete", [&] { QFile::remove(folder + QStringLiteral("/b.zkd")); }, FolderWait::Change},
        {"new folder", [&] { QDir().mkdir(folder + QStringLiteral("/c")); }, FolderWait::Change},
        {"inside a sub-folder", [&] { Touch(folder + QStringLiteral("/sub/x.zkd")); },
            FolderWait::Timeout},
        {"event", [&] { event.Set(); }, FolderWait::Event},
    };
    for (const Case& c : cases) {
        c.act();
        EXPECT_EQ(WaitForEventOrChange(event, watcher, 100), c.want) << c.what;
        // Everything was taken: the next wait times out.
        EXPECT_EQ(WaitForEventOrChange(event, watcher, 0), FolderWait::Timeout) << c.what;
    }
}

TEST(FolderWatcher, OverflowCountsAsAChangeAndARemovedFolderGoesQuiet)
{
    QTemporaryDir root;
    const QString folder = root.filePath(QStringLiteral("New"));
    ASSERT_TRUE(QDir().mkpath(folder));
    FdEvent event;
    FolderWatcher watcher;
    ASSERT_TRUE(watcher.Watch(folder));
    // More events than the kernel queues (fs.inotify.max_queued_events,
    // 16384 by default) make it drop some and say so.
    QFile limit(QStringLiteral("/proc/sys/fs/inotify/max_queued_events"));
    int queued = 16384;
    if (limit.open(QIODevice::ReadOnly))
        queued = limit.readAll().trimmed().toInt();
    // Each round causes at least two name events, a create and a delete. With a limit of 16384
    // that is 8202 rounds and 16404 events, just over the queue. Nothing reads the queue
    // meanwhile, so it overflows. A limit above 40000 skips the flood, and the test goes on with
    // the removal.
    if (queued <= 40000) {
        for (int i = 0; i < queued / 2 + 10; ++i) {
            const QString path = folder + QStringLiteral("/f%1").arg(i);
            Touch(path);
            QFile::remove(path);
        }
        EXPECT_EQ(WaitForEventOrChange(event, watcher, 100), FolderWait::Change);
    }
    ASSERT_TRUE(QDir(folder).removeRecursively());
    // The first wait takes all that the removal queued. The second shows that a watch on a
    // vanished folder neither reports a change again nor ends the wait early.
    EXPECT_EQ(WaitForEventOrChange(event, watcher, 100), FolderWait::Change);
    EXPECT_EQ(WaitForEventOrChange(event, watcher, 100), FolderWait::Timeout);
    // A failed Watch leaves the watcher without a folder. Waiting with it is still allowed and
    // then lasts until the event or the timeout.
    EXPECT_FALSE(watcher.Watch(folder));
    EXPECT_FALSE(watcher.IsWatching());
    EXPECT_EQ(WaitForEventOrChange(event, watcher, 50), FolderWait::Timeout);
}

} // namespace
