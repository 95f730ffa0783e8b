// The clips pane's folder scan: its pure rules as tables, then its thread on
// real temporary folders (real inotify, a real recorder in a child process).
#include "recording/ClipFolderScan.h"
#include "platform/paths/ClipAttributes.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

using namespace zk;
using namespace zk::clipscan;
using namespace zk::test;

namespace {

// --- tables ---

TEST(ClipFolderScanRules, ComboContents)
{
    struct Case {
        QString sub;
        QStringList names;
        FolderCombo want;
    };
    // The items are shown with the last part of the root path, so /data/New becomes New. At the
    // root the folder itself comes first and is selected as 0; in a subfolder ".." goes ahead of
    // it, so the selection is 1.
    const Case cases[] = {
        {{}, {}, {{"New"}, 0}},
        {{}, {"cam1", "cam2"}, {{"New", "New/cam1", "New/cam2"}, 0}},
        {"/cam1", {"old"}, {{"..", "New/cam1", "New/cam1/old"}, 1}},
        {"/cam1/old", {}, {{"..", "New/cam1/old"}, 1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ComboContents(QStringLiteral("/data/New"), c.sub, c.names), c.want)
            << c.sub.toStdString();
}

// The title also makes the path, and an entry counts as seen unless the test says otherwise, so a
// plain call gives one that the merge keeps.
std::unique_ptr<CClipEntry> Entry(const char* title, double start, bool seen = true)
{
    auto entry = std::make_unique<CClipEntry>();
    entry->title = QString::fromUtf8(title);
    entry->path = QStringLiteral("/n/") + entry->title;
    entry->startTime = {start, true};
    entry->seen = seen;
    return entry;
}

// Entries not seen are dropped, then the new ones are put in by start time. With the oldest first
// a new entry goes behind its equals: x and y, both at 2, follow b in the order they came. With
// the newest first it goes before them, so y, added last, ends up ahead of x and b.
TEST(ClipFolderScanRules, MergeInsertsByStartTimeAndDropsUnseen)
{
    struct Case {
        const char* what;
        int sortOrder;
        std::vector<std::tuple<const char*, double, bool>> existing;
        std::vector<std::pair<const char*, double>> added;
        QStringList want;
        bool changed;
    };
    const Case cases[] = {
        {"oldest first: after equals", 0, {{"a", 1, true}, {"b", 2, true}, {"c", 3, true}},
            {{"x.zkd", 2}, {"y.zkd", 2}, {"z.zkd", 9}, {"w.zkd", 0}},
            {"w", "a", "b", "x", "y", "c", "z"}, true},
        {"newest first: before equals", 1, {{"c", 3, true}, {"b", 2, true}, {"a", 1, true}},
            {{"x.zkd", 2}, {"y.zkd", 2}, {"z.zkd", 9}, {"w.zkd", 0}},
            {"z", "c", "y", "x", "b", "a", "w"}, true},
        {"unseen go", 1, {{"c", 3, false}, {"b", 2, true}, {"a", 1, false}}, {}, {"b"}, true},
        {"nothing new", 0, {{"a", 1, true}}, {}, {"a"}, false},
        {"title cut at the first dot", 0, {}, {{"cam1.2024.zkd", 1}}, {"cam1"}, true},
    };
    for (const Case& c : cases) {
        std::vector<CClipEntry*> entries;
        // The list holds bare owning pointers, so ownership is released into it here and the
        // entries that survive the merge are deleted by hand at the end.
        for (const auto& [title, start, seen] : c.existing)
            entries.push_back(Entry(title, start, seen).release());
        std::vector<std::unique_ptr<CClipEntry>> added;
        for (const auto& [title, start] : c.added)
            added.push_back(Entry(title, start));
        // Both start out of range on purpose. No entry is focused, so the focus must become -1,
        // and the anchor is pulled back to the last index: 6 in a list of seven, 0 in a list of
        // one.
        int focus = 5, anchor = 9;
        const bool changed = MergeEntries(entries, std::move(added), c.sortOrder, focus, anchor);
        QStringList titles;
        for (CClipEntry* e : entries)
            titles << e->title;
        EXPECT_EQ(titles, c.want) << c.what;
        EXPECT_EQ(changed, c.changed) << c.what;
        EXPECT_EQ(focus, -1) << c.what;
        EXPECT_EQ(anchor, int(entries.size()) - 1) << c.what;
        for (CClipEntry* e : entries)
            delete e;
    }
}

// The focus follows the flag on the entry, not the old index. Dropping b would move c from 2 to 1,
// and d going in at the front moves it back to 2. The anchor is still within the list and stays as
// it was.
TEST(ClipFolderScanRules, MergeFollowsTheFocusedEntry)
{
    std::vector<CClipEntry*> entries {
        Entry("a", 1).release(), Entry("b", 2, false).release(), Entry("c", 3).release()};
    entries[2]->focused = true;
    std::vector<std::unique_ptr<CClipEntry>> added;
    added.push_back(Entry("d", 0));
    int focus = 2, anchor = 1;
    MergeEntries(entries, std::move(added), 0, focus, anchor);
    EXPECT_EQ(focus, 2); // d, a, c
    EXPECT_EQ(anchor, 1);
    for (CClipEntry* e : entries)
        delete e;
}

TEST(ClipFolderScanRules, RefreshDecision)
{
    struct Case {
        const char* what;
        bool inUse, growing, thumb;
        uint64_t size, newSize;
        RefreshDecision want;
    };
    // The size change from 100 to 200 sets both flags, but a first size, 0 to 100, sets only the
    // second. An entry that is in use gets only the first, even though it is growing as well.
    const Case cases[] = {
        {"unchanged", false, false, true, 100, 100, {false, false}},
        {"grew", false, false, true, 100, 200, {true, true}},
        {"still growing, same size", false, true, true, 100, 100, {false, true}},
        {"in use", true, true, true, 100, 100, {true, false}},
        {"first size", false, false, true, 0, 100, {false, true}},
        {"no thumbnail", false, false, false, 100, 100, {false, true}},
    };
    for (const Case& c : cases) {
        CClipEntry e;
        e.inUse = c.inUse;
        e.growing = c.growing;
        e.size = c.size;
        // Only whether there is a picture matters here, so a small unfilled one will do.
        if (c.thumb)
            e.thumbnail = QImage(4, 4, QImage::Format_RGB32);
        EXPECT_EQ(DecideRefresh(e, c.newSize), c.want) << c.what;
    }
    // 0x80 is masked out, so 0xA1 becomes 0x21. With the second argument true, 0x20 goes as well.
    EXPECT_EQ(EntryAttributes(0x80 | 0x20 | 0x1, false), 0x21u);
    EXPECT_EQ(EntryAttributes(0x20, true), 0u);
}

// --- the thread on real folders ---

void Write(const QString& path, const QByteArray& bytes = QByteArray(100, 'c'), int64_t age = 0)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    if (age) {
        // The age is in seconds before now and is set as both access and modification time, to
        // give files a known order. It has to follow the close, since writing would set the time
        // again.
        const timespec when {time(nullptr) - age, 0};
        const timespec times[2] = {when, when};
        ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    }
}

// Runs the real scan thread on a New and a Storage folder below a temporary directory. The tests
// change files or settings and then poll the entries under the shared mutex until the thread has
// caught up.
class ClipFolderScanThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_new = m_dir.filePath(QStringLiteral("New"));
        m_storage = m_dir.filePath(QStringLiteral("Storage"));
        QDir().mkpath(m_new);
        QDir().mkpath(m_storage);
    }
    void Start(int sortOrder = 1, int filter = 0)
    {
        ClipFolderScanServices services;
        // The word boundaries make cam1 match but not cam12. The pattern is case-sensitive, so the
        // test that expects "Cam1 2024.zkd" relies on the scan passing names in lower case.
        services.matchesCamera = [](const QString& name) {
            return name.contains(QRegularExpression(QStringLiteral("\\bcam1\\b")));
        };
        // Called by the scan while the test reads the counts, hence the atomics. Slot 0 counts the
        // repaint timer, slot 1 every other id.
        services.setTimer = [this](unsigned id) { ++m_timers[id == kRepaintTimerId ? 0 : 1]; };
        m_scan = std::make_unique<CClipFolderScan>(
            m_mutex, std::move(services), ClipStorageFolders {m_new, m_storage, false});
        // Order and filter are set before the thread starts, so its first pass already uses them.
        m_scan->SetSortOrder(sortOrder);
        m_scan->SetCameraFilter(filter);
        m_scan->StartThread();
    }
    // More than a getter: it also marks each entry as painted. Some tests call it for that effect
    // alone.
    QStringList Names()
    {
        std::lock_guard lock(m_mutex);
        QStringList names;
        for (CClipEntry* e : m_scan->entries) {
            names << e->name;
            e->painted = true; // as if all were on screen
        }
        return names;
    }
    template <typename F> auto Locked(F f)
    {
        std::lock_guard lock(m_mutex);
        return f();
    }

    QTemporaryDir m_dir;
    QString m_new, m_storage;
    // Must be recursive: some tests call Names(), which locks it, from inside Locked().
    RecursiveMutex m_mutex;
    std::atomic<int> m_timers[2] {0, 0};
    // Declared last so that it is destroyed first, while the mutex, the counters and the folders
    // it uses still exist.
    std::unique_ptr<CClipFolderScan> m_scan;
};

TEST_F(ClipFolderScanThread, ANewClipIsListedAtOnceFirstOrLastBySortOrder)
{
    for (int order : {1, 0}) {
        // An hour and half an hour old, so the order of the three clips doesn't hang on how fast
        // they are written.
        Write(m_new + QStringLiteral("/old1.zkd"), QByteArray(100, 'c'), 3600);
        Write(m_new + QStringLiteral("/old2.zkd"), QByteArray(100, 'c'), 1800);
        Start(order);
        ASSERT_TRUE(WaitUntil([&] { return Names().size() == 2; }, 5000));
        QElapsedTimer timer;
        timer.start();
        Write(m_new + QStringLiteral("/new.zkd"));
        ASSERT_TRUE(WaitUntil([&] { return Names().size() == 3; }, 5000));
        // Far less than the thread's 2,000 ms wait, so the clip must have been noticed through the
        // folder watch and not by the next timed pass.
        EXPECT_LT(timer.elapsed(), 500) << order;
        EXPECT_EQ(Names(),
            order == 1 ? QStringList({"new.zkd", "old2.zkd", "old1.zkd"})
                       : QStringList({"old1.zkd", "old2.zkd", "new.zkd"}));
        // The scan is ended first; then the new clip goes, so the second round starts from two
        // files again.
        m_scan.reset();
        QFile::remove(m_new + QStringLiteral("/new.zkd"));
    }
}

TEST_F(ClipFolderScanThread, ExtensionsInAnyCaseAndTheCameraFilter)
{
    for (const char* name : {"A.ZKD", "b.Mp4", "c.jpg", "d.avi", "e.wmv", "f.mov", "g.m2t",
             "a.zkd.part", "a.jpeg", "e.txt"})
        Write(m_new + u'/' + QString::fromUtf8(name));
    Start();
    // Waits for seven or more, not exactly seven, so that a wrongly listed file shows up in the
    // comparison below and not as a timeout.
    ASSERT_TRUE(WaitUntil([&] { return Names().size() >= 7; }, 5000));
    QStringList names = Names();
    // The files are written in one go and their times may be equal, so the names are sorted before
    // comparing.
    names.sort();
    EXPECT_EQ(names, QStringList({"A.ZKD", "b.Mp4", "c.jpg", "d.avi", "e.wmv", "f.mov", "g.m2t"}));
    m_scan.reset();

    Write(m_storage + QStringLiteral("/Cam1 2024.zkd"));
    Write(m_storage + QStringLiteral("/cam12 x.zkd"));
    Start(1, 1);
    m_scan->SetView({true, {}});
    ASSERT_TRUE(WaitUntil([&] { return Names() == QStringList {"Cam1 2024.zkd"}; }, 5000));
}

TEST_F(ClipFolderScanThread, AttributesComeFromTheAttributeOrItsSidecar)
{
    Write(m_new + QStringLiteral("/a.zkd"), QByteArray(100, 'c'), 60);
    Write(m_new + QStringLiteral("/b.zkd"), QByteArray(100, 'c'), 30);
    Write(m_new + QStringLiteral("/c.zkd"));
    ASSERT_TRUE(SetClipAttributes(m_new + QStringLiteral("/a.zkd"), 0x21));
    // The switch is global to the process. It is turned back before the result is asserted, so a
    // failure can't leave it on for later tests.
    detail::ForceClipAttributeSidecar(true);
    const bool sidecar = SetClipAttributes(m_new + QStringLiteral("/b.zkd"), 0x1);
    detail::ForceClipAttributeSidecar(false);
    ASSERT_TRUE(sidecar);
    Start();
    ASSERT_TRUE(WaitUntil([&] { return Names().size() == 3; }, 5000));
    // The words are copied out under the lock, because the thread may change the entries at any
    // time.
    const auto words = Locked([&] {
        std::map<QString, uint32_t> out;
        for (const CClipEntry* e : m_scan->entries)
            out[e->name] = e->attributes;
        return out;
    });
    EXPECT_EQ(words.at(QStringLiteral("a.zkd")), 0x21u);
    EXPECT_EQ(words.at(QStringLiteral("b.zkd")), 0x1u);
    EXPECT_EQ(words.at(QStringLiteral("c.zkd")), 0u);
}

TEST_F(ClipFolderScanThread, TheComboOffersSubFoldersButNotTheOtherRoot)
{
    // The storage root is moved inside New before the start, so the scan meets it as an ordinary
    // subfolder and has to leave it out of the combo.
    m_storage = m_new + QStringLiteral("/Storage");
    QDir().mkpath(m_storage);
    QDir().mkpath(m_new + QStringLiteral("/cam1/old"));
    Start();
    const FolderCombo top {{"New", "New/cam1"}, 0};
    ASSERT_TRUE(WaitUntil([&] { return m_scan->Combo() == top; }, 5000))
        << m_scan->Combo().items.join(u',').toStdString();
    m_scan->SetView({false, QStringLiteral("/cam1")});
    const FolderCombo sub {{"..", "New/cam1", "New/cam1/old"}, 1};
    EXPECT_TRUE(WaitUntil([&] { return m_scan->Combo() == sub; }, 5000));
}

TEST_F(ClipFolderScanThread, DeletingTheFocusedClipLeavesNoCaret)
{
    Write(m_new + QStringLiteral("/a.zkd"), QByteArray(100, 'c'), 60);
    Write(m_new + QStringLiteral("/b.zkd"), QByteArray(100, 'c'), 30);
    Start();
    ASSERT_TRUE(WaitUntil([&] { return Names().size() == 2; }, 5000));
    Locked([&] {
        // With the newest first, index 1 is a.zkd, the older one. The flag and both indexes are
        // set together, as the merge finds the focus by the flag.
        m_scan->entries[1]->focused = true;
        m_scan->focusIndex = 1;
        m_scan->anchorIndex = 1;
        return 0;
    });
    ASSERT_TRUE(QFile::remove(m_new + QStringLiteral("/a.zkd")));
    ASSERT_TRUE(WaitUntil([&] { return Names().size() == 1; }, 5000));
    // The focused entry is gone, so there is no focus, while the anchor falls from 1 to 0, the
    // last index left.
    EXPECT_EQ(Locked([&] { return m_scan->focusIndex; }), -1);
    EXPECT_EQ(Locked([&] { return m_scan->anchorIndex; }), 0);
}

TEST_F(ClipFolderScanThread, ARemovedFolderEmptiesListAndComboAndCostsNothing)
{
    Write(m_new + QStringLiteral("/a.zkd"));
    QDir().mkpath(m_new + QStringLiteral("/cam1"));
    Start();
    ASSERT_TRUE(WaitUntil([&] { return Names().size() == 1; }, 5000));
    ASSERT_TRUE(QDir(m_new).removeRecursively());
    ASSERT_TRUE(
        WaitUntil([&] { return Names().isEmpty() && m_scan->Combo() == FolderCombo {}; }, 5000));
    rusage before {}, after {};
    // Measures the processor time of the whole process over five seconds. A thread that kept
    // retrying the missing folder without waiting would use far more than the 0.25 s allowed,
    // which is 5 % of one core.
    getrusage(RUSAGE_SELF, &before);
    QThread::msleep(5000);
    getrusage(RUSAGE_SELF, &after);
    const auto seconds = [](const rusage& r) {
        return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec)
            + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    EXPECT_LT(seconds(after) - seconds(before), 0.25);
}

TEST_F(ClipFolderScanThread, ReloadAndViewMoveTheWatchToStorage)
{
    Start();
    // The first view has to be in place before it is changed, or the test wouldn't show that the
    // watch moves.
    ASSERT_TRUE(WaitUntil([&] { return m_scan->Combo().items == QStringList {"New"}; }, 5000));
    m_scan->SetView({true, {}});
    ASSERT_TRUE(WaitUntil([&] { return m_scan->Combo().items == QStringList {"Storage"}; }, 5000));
    // Written to the folder no longer shown; the exact comparison below fails if it is still
    // listed.
    Write(m_new + QStringLiteral("/in-new.zkd"));
    Write(m_storage + QStringLiteral("/stored.zkd"));
    ASSERT_TRUE(WaitUntil([&] { return Names() == QStringList {"stored.zkd"}; }, 2000));
    const QString moved = m_dir.filePath(QStringLiteral("Elsewhere"));
    QDir().mkpath(moved);
    // The view stays on storage while its root changes, so the list must empty and then follow the
    // new folder.
    m_scan->ReloadFolders({m_new, moved, false});
    ASSERT_TRUE(WaitUntil([&] { return Names().isEmpty(); }, 5000));
    Write(moved + QStringLiteral("/later.zkd"));
    EXPECT_TRUE(WaitUntil([&] { return Names() == QStringList {"later.zkd"}; }, 2000));
}

TEST_F(ClipFolderScanThread, DropThumbnailMakesANewOneAtTheNextRefresh)
{
    const QString path = m_new + QStringLiteral("/snap.jpg");
    const auto snapshot = [&](QColor colour) {
        QImage picture(320, 240, QImage::Format_RGB32);
        picture.fill(colour);
        ASSERT_TRUE(picture.save(path, "JPG"));
    };
    snapshot(Qt::red);
    Start();
    const auto thumbColour = [&] {
        return Locked([&] {
            // Called only to mark the entries as painted.
            Names();
            const CClipEntry* e = m_scan->entries.empty() ? nullptr : m_scan->entries[0];
            // With no thumbnail yet an invalid colour is returned. Its red and blue are 0, so the
            // waits simply go on.
            return e && !e->thumbnail.isNull() ? QColor(e->thumbnail.pixel(10, 10)) : QColor();
        });
    };
    // JPEG doesn't keep pure colours exactly, so above 200 counts as red or blue.
    ASSERT_TRUE(WaitUntil([&] { return thumbColour().red() > 200; }, 10000));
    snapshot(Qt::blue);
    EXPECT_GT(thumbColour().red(), 200); // kept until dropped
    // The upper-case path shows that the entry is found whatever the case of its letters.
    m_scan->DropThumbnail(path.toUpper());
    EXPECT_TRUE(WaitUntil([&] { return thumbColour().blue() > 200; }, 10000));
    EXPECT_GT(m_timers[0] + m_timers[1], 0);
}

TEST_F(ClipFolderScanThread, AClipStillRecordedGrowsOverRefreshes)
{
    const QString clip = m_new + QStringLiteral("/rec.zkd");
    // Another run of this test program records the clip as a child process, so the scan meets a
    // writer outside its own process. The child gets the path through its environment and records
    // until it is killed.
    const int pid = StartSelfAsChild(QStringLiteral("MovieFileRecorderChild.RecordsUntilKilled"),
        {QStringLiteral("ZK_TEST_CLIP=") + clip}, RunAs::Self);
    ASSERT_GT(pid, 0);
    Start();
    // The GUI's share meanwhile: painting reads every entry under the mutex
    // and marks it painted.
    std::atomic<bool> painting {true};
    // From here until the join no ASSERT may be used: leaving the test with a joinable thread
    // would end the whole program. The results are kept in listed and grew and checked last.
    std::thread painter([&] {
        while (painting) {
            {
                std::lock_guard lock(m_mutex);
                for (CClipEntry* e : m_scan->entries) {
                    // volatile keeps the compiler from dropping these reads, so the painter really
                    // touches the fields while the scan updates them.
                    volatile uint64_t seen = e->size + uint64_t(e->duration) + e->attributes;
                    (void)seen;
                    if (!e->thumbnail.isNull())
                        (void)e->thumbnail.pixel(0, 0);
                    e->painted = true;
                }
            }
            // Sleeps outside the lock, which gives the scan its turn at the mutex.
            QThread::msleep(5);
        }
    });
    const auto facts = [&] {
        return Locked([&] {
            Names();
            const CClipEntry* e = m_scan->entries.empty() ? nullptr : m_scan->entries[0];
            return e ? std::tuple(e->size, e->duration, e->growing || e->inUse)
                     : std::tuple(uint64_t(0), int64_t(0), false);
        });
    };
    const bool listed = WaitUntil([&] { return std::get<0>(facts()) > 0; }, 30000);
    uint64_t size = std::get<0>(facts());
    int64_t duration = std::get<1>(facts());
    bool grew = listed;
    // Size and duration must both rise twice, each time above the values last read, with the entry
    // still marked growing or in use. The first wait that fails ends the loop.
    for (int refresh = 0; grew && refresh < 2; ++refresh) {
        grew = WaitUntil(
            [&] {
                const auto [s, d, growing] = facts();
                return s > size && d > duration && growing;
            },
            15000);
        size = std::get<0>(facts());
        duration = std::get<1>(facts());
    }
    painting = false;
    painter.join();
    ::kill(pid_t(pid), SIGKILL);
    // Collects the killed child, so that it doesn't stay behind as a zombie.
    WaitChild(pid, 30000);
    EXPECT_TRUE(listed);
    EXPECT_TRUE(grew);
}

TEST_F(ClipFolderScanThread, StopEndsTheThreadAtOnce)
{
    Start();
    ASSERT_TRUE(WaitUntil([&] { return m_scan->Combo().items == QStringList {"New"}; }, 5000));
    QThread::msleep(50); // inside its 2,000 ms wait
    QElapsedTimer timer;
    timer.start();
    m_scan->StopThread();
    ASSERT_TRUE(WaitUntil([&] { return m_scan->ThreadStopped(); }, 5000));
    // The 200 ms limit is a tenth of the wait the thread sits in, so stopping has to wake it and
    // can't just let the wait run out.
    EXPECT_LT(timer.elapsed(), 200);
}

} // namespace
