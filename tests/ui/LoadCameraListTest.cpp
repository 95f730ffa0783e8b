// The camera list loaded from the "Cameras" key into the layout window:
// which keys, in which order, when each camera starts, the group rebuild, the
// legacy migrations, and a reload while another thread walks the list.
#include "ui/LoadCameraList.h"

#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/ZorvKelmApp.h"
#include "camera/CameraWnd.h"
#include "platform/clock/Clock.h"
#include "tests/app/FakeAppUi.h"
#include "tests/support/TempDataRoot.h"
#include "ui/LayoutWnd.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zk::test {
namespace {

class LoadCameraListGui : public ::testing::Test {
protected:
    LoadCameraListGui()
    {
        ResetSharedStatusBlock(*m_block);
        AttachMessageLog(m_block.get(), false, [] {});
        ClearLog();
    }
    ~LoadCameraListGui() override
    {
        Unload();
        DetachMessageLog();
    }

    // A camera key that needs no source.
    static void AddCamera(const QString& name, DWORD pos = 0)
    {
        const QString key = QStringLiteral("Cameras\\") + name;
        ASSERT_TRUE(SetRegDword(kRegistryRoot, key, QStringLiteral("enabled"), 0));
        ASSERT_TRUE(SetRegDword(kRegistryRoot, key, QStringLiteral("pos"), pos));
    }

    void Load(const CameraCreatedHook& created = {}) { LoadCameraList(m_layout, created); }

    // Empties the list as the camera-set switch does, and frees the cameras.
    void Unload()
    {
        std::vector<CCameraWnd*> cameras;
        {
            SemaphoreGuard guard(m_layout.CameraListSemaphore());
            cameras.swap(m_layout.CameraList());
        }
        for (CCameraWnd* camera : cameras)
            delete camera;
    }

    QStringList ListedNames()
    {
        QStringList names;
        for (const CCameraWnd* camera : m_layout.CameraList())
            names << camera->Name();
        return names;
    }

    TempDataRoot m_root;
    TestClock m_clock;
    FakeAppUi m_ui;
    CZorvKelmApp m_app {m_ui, m_clock};
    std::unique_ptr<SharedStatusBlock> m_block = std::make_unique<SharedStatusBlock>();
    CLayoutWnd m_layout;
};

TEST_F(LoadCameraListGui, FirstSixtyFourKeysInNameOrderAndALongNameIsSkipped)
{
    // Mixed case: the store enumerates ignoring case.
    QStringList expected;
    for (int i = 0; i < 70; ++i) {
        const QString name = QString::asprintf(i % 2 ? "Cam%02d" : "cam%02d", i);
        AddCamera(name);
        if (i < 64)
            expected << name;
    }
    // Sorts between cam05 and Cam06.
    const QString tooLong = QStringLiteral("cam05") + QString(115, u'x');
    AddCamera(tooLong);

    Load();
    EXPECT_EQ(ListedNames(), expected);
    const std::vector<LogRecord> records = CopyLogRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 1);
    EXPECT_EQ(QString::fromUtf16(records[0].source), QLatin1String("App"));
    EXPECT_TRUE(QString::fromUtf16(records[0].text).contains(tooLong.left(60)));
}

TEST_F(LoadCameraListGui, SortedByPosKeepingKeyOrderForEqualPos)
{
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, DWORD>> keys; // any order; enumerated by name
        QStringList expected;
    } cases[] = {
        {"by pos", {{"a", 3}, {"b", 1}, {"c", 2}}, {"b", "c", "a"}},
        {"equal pos keep name order", {{"d", 0}, {"a", 1}, {"B", 0}, {"c", 1}},
            {"B", "d", "a", "c"}},
        {"all equal", {{"z", 5}, {"y", 5}, {"x", 5}}, {"x", "y", "z"}},
        {"none", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Unload();
        const LONG cleared = RegDeleteTree(
            HKEY_LOCAL_MACHINE, AppKeyPath(kRegistryRoot) + QStringLiteral("\\Cameras"));
        ASSERT_TRUE(cleared == ERROR_SUCCESS || cleared == ERROR_FILE_NOT_FOUND) << cleared;
        for (const auto& [name, pos] : c.keys)
            AddCamera(QLatin1String(name), pos);
        Load();
        EXPECT_EQ(ListedNames(), c.expected);
    }
}

TEST_F(LoadCameraListGui, CamerasStartOneAfterAnotherOnTheTestClock)
{
    constexpr int kCameras = 8;
    for (int i = 0; i < kCameras; ++i)
        AddCamera(QString::asprintf("cam%d", i), DWORD(kCameras - i));

    // Each camera's start request as the load arms it, by creation order.
    struct Created {
        CCameraWnd* camera;
        std::vector<unsigned> startArmings;
        uint64_t startedAt = 0;
    };
    std::vector<std::unique_ptr<Created>> created;
    std::mutex mutex;
    Load([&](CCameraWnd& camera) {
        auto& entry = *created.emplace_back(std::make_unique<Created>(Created {&camera, {}}));
        CCameraEngine& engine = *camera.Engine();
        engine.timerObserver = [&entry, &mutex](unsigned id, unsigned ms) {
            std::lock_guard lock(mutex);
            if (id == CCameraWnd::kStartTimerId)
                entry.startArmings.push_back(ms);
        };
        engine.start = [this, &entry, &mutex] {
            std::lock_guard lock(mutex);
            entry.startedAt = m_clock.NowMs();
            return S_OK;
        };
    });
    ASSERT_EQ(int(created.size()), kCameras);

    // Fire each start timer when its time comes on the test clock.
    std::multimap<uint64_t, Created*> due;
    const uint64_t loadedAt = m_clock.NowMs();
    for (const auto& entry : created) {
        std::lock_guard lock(mutex);
        ASSERT_EQ(entry->startArmings.size(), 1u);
        due.emplace(loadedAt + entry->startArmings.back(), entry.get());
    }
    for (const auto& [at, entry] : due) {
        m_clock.Advance(at - m_clock.NowMs());
        entry->camera->OnTimer(CCameraWnd::kStartTimerId);
        ASSERT_TRUE(entry->camera->HasWorker());
        while (entry->camera->WorkerActive())
            std::this_thread::yield();
        entry->camera->OnTimer(CCameraWnd::kCompletionTimerId);
    }
    for (int k = 0; k < kCameras; ++k) {
        SCOPED_TRACE(k);
        std::lock_guard lock(mutex);
        // The first at once, the others 200 ms apart.
        EXPECT_EQ(created[size_t(k)]->startedAt - loadedAt, 200u * unsigned(k));
    }
    // Created in key order, listed in "pos" order.
    EXPECT_EQ(created.front()->camera->Name(), QLatin1String("cam0"));
    EXPECT_EQ(m_layout.CameraList().front()->Name(), QLatin1String("cam7"));
}

// Runs the GUI thread's events for `ms` of real time. (A nested QEventLoop
// would return at once on a quit request left queued by an earlier test.)
void RunEventsFor(qint64 ms)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// CPU time the calling thread has used, in milliseconds.
// Milliseconds this thread was running or ready to run: its CPU time plus
// its time waiting for a processor (scheduler statistics), so a loaded
// machine preempting the thread does not count as the thread waiting. Without
// the statistics, the CPU time alone.
double ThreadBusyMs()
{
    QFile stats(QStringLiteral("/proc/thread-self/schedstat"));
    if (stats.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> fields = stats.readAll().simplified().split(' ');
        if (fields.size() >= 2)
            return (fields[0].toDouble() + fields[1].toDouble()) / 1e6;
    }
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

TEST_F(LoadCameraListGui, GuiThreadNeverWaitsWhileSixtyFourCamerasLoad)
{
    for (int i = 0; i < 64; ++i)
        AddCamera(QString::asprintf("cam%02d", i));

    // Between two ticks of a 10 ms probe on the GUI thread, the time the
    // thread was not working (sleeping or blocked) is the wall time minus the
    // time it was running or ready to run. Loading 64 cameras with a pause between them would
    // show as one wait of seconds; the work of creating them is no wait.
    QElapsedTimer wall;
    double lastWall = 0;
    double lastCpu = ThreadBusyMs();
    double longestWait = 0;
    double longestGap = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const double nowWall = double(wall.nsecsElapsed()) / 1e6;
        const double nowCpu = ThreadBusyMs();
        longestGap = std::max(longestGap, nowWall - lastWall);
        longestWait = std::max(longestWait, (nowWall - lastWall) - (nowCpu - lastCpu));
        lastWall = nowWall;
        lastCpu = nowCpu;
    });
    std::vector<unsigned> delays;
    QTimer::singleShot(50, [&] {
        Load([&delays](CCameraWnd& camera) {
            camera.Engine()->timerObserver = [&delays](unsigned id, unsigned ms) {
                if (id == CCameraWnd::kStartTimerId)
                    delays.push_back(ms);
            };
        });
    });
    wall.start();
    probe.start(10);
    RunEventsFor(400);
    probe.stop();

    ASSERT_EQ(m_layout.CameraList().size(), 64u);
    EXPECT_LE(longestWait, 50.0) << "longest gap between probe ticks: " << longestGap << " ms";
    ASSERT_EQ(delays.size(), 64u);
    for (size_t k = 0; k < delays.size(); ++k)
        EXPECT_EQ(delays[k], CameraStartDelayMs(int(k))) << k;
}

TEST_F(LoadCameraListGui, GroupRebuildArmedOnceOverTwoLoads)
{
    AddCamera(QStringLiteral("cam"));
    QElapsedTimer clock;
    clock.start();
    Load();
    EXPECT_TRUE(m_layout.RebuildPending());

    // A second load 500 ms later: were timer 2 armed again, the rebuild would
    // move to 1000 ms after it.
    RunEventsFor(500);
    Unload();
    Load();
    const qint64 secondLoad = clock.elapsed();
    while (m_layout.RebuildCount() == 0 && clock.elapsed() < 3000)
        RunEventsFor(2);
    const qint64 rebuiltAt = clock.elapsed();
    EXPECT_EQ(m_layout.RebuildCount(), 1);
    EXPECT_LT(rebuiltAt - secondLoad, 800);
    EXPECT_FALSE(m_layout.RebuildPending());

    // Once it has run, the next load arms it again.
    Unload();
    Load();
    EXPECT_TRUE(m_layout.RebuildPending());
}

// Every row of the store's tables, ids included, read with SQLite itself (a
// child process such as the sqlite3 tool would upset ThreadSanitizer runs).
QString DumpStore(const TempDataRoot& root)
{
    sqlite3* db = nullptr;
    const QByteArray uri = "file:" + root.registryPath().toUtf8() + "?mode=ro";
    EXPECT_EQ(
        sqlite3_open_v2(uri.constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr),
        SQLITE_OK);
    QString out;
    for (const char* sql : {"SELECT * FROM keys ORDER BY id", "SELECT * FROM vals ORDER BY id"}) {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            for (int column = 0; column < sqlite3_column_count(statement); ++column) {
                const auto* bytes
                    = static_cast<const char*>(sqlite3_column_blob(statement, column));
                out += QString::fromLatin1(
                           QByteArray(bytes, sqlite3_column_bytes(statement, column)).toHex())
                    + u'|';
            }
            out += u'\n';
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return out;
}

TEST_F(LoadCameraListGui, MigratesInListOrderAndASecondLoadChangesNothing)
{
    // "b" comes first in the list ("pos"), so its sender takes "Email 1".
    AddCamera(QStringLiteral("a"), 2);
    AddCamera(QStringLiteral("b"), 1);
    for (const char* camera : {"a", "b"}) {
        const QString alerts = QStringLiteral("Cameras\\%1\\Alerts").arg(QLatin1String(camera));
        ASSERT_TRUE(SetRegDword(kRegistryRoot, alerts, QStringLiteral("email_port"), 25));
        ASSERT_TRUE(SetRegDword(kRegistryRoot, alerts, QStringLiteral("Email"), 1));
        ASSERT_TRUE(SetRegString(kRegistryRoot, alerts,
            QStringLiteral("%1@example.com").arg(QLatin1String(camera)),
            QStringLiteral("email_sender")));
        const QString webCam = QStringLiteral("Cameras\\%1\\WebCam").arg(QLatin1String(camera));
        ASSERT_TRUE(SetRegString(
            kRegistryRoot, webCam, QStringLiteral("ftp.example.com"), QStringLiteral("ftpserver")));
        ASSERT_TRUE(SetRegString(
            kRegistryRoot, webCam, QStringLiteral("cams"), QStringLiteral("ftplogin")));
    }
    ASSERT_TRUE(SetRegString(kRegistryRoot, QStringLiteral("Clips"), QStringLiteral("arch"),
        QStringLiteral("ftplogin")));

    Load();
    EXPECT_EQ(GetRegString(kRegistryRoot, QStringLiteral("Cameras\\b\\Alerts"),
                  QStringLiteral("email_server"), QString()),
        QLatin1String("Email 1"));
    EXPECT_EQ(GetRegString(kRegistryRoot, QStringLiteral("Cameras\\a\\Alerts"),
                  QStringLiteral("email_server"), QString()),
        QLatin1String("Email 2"));
    for (const char* camera : {"a", "b"}) {
        EXPECT_EQ(GetRegString(kRegistryRoot,
                      QStringLiteral("Cameras\\%1\\WebCam").arg(QLatin1String(camera)),
                      QStringLiteral("ftpserver"), QString()),
            QLatin1String("FTP 1"));
    }
    EXPECT_EQ(GetRegString(
                  kRegistryRoot, QStringLiteral("Clips"), QStringLiteral("ftpserver"), QString()),
        QLatin1String("Archive"));

    const QString before = DumpStore(m_root);
    ASSERT_FALSE(before.isEmpty());
    Unload();
    Load();
    EXPECT_EQ(ListedNames(), (QStringList {QStringLiteral("b"), QStringLiteral("a")}));
    EXPECT_EQ(DumpStore(m_root), before);
}

TEST_F(LoadCameraListGui, ReloadWhileAnotherThreadWalksTheList)
{
    for (int i = 0; i < 16; ++i)
        AddCamera(QString::asprintf("cam%02d", i), DWORD(i % 3));
    std::atomic<bool> stop {false};
    std::atomic<int> walks {0};
    std::thread walker([&] {
        while (!stop) {
            SemaphoreGuard guard(m_layout.CameraListSemaphore());
            int sum = 0;
            for (const CCameraWnd* camera : m_layout.CameraList())
                sum += camera->Pos() + int(camera->Name().size());
            EXPECT_GE(sum, 0);
            ++walks;
        }
    });
    for (int round = 0; round < 5; ++round) {
        Unload();
        Load();
        EXPECT_EQ(m_layout.CameraList().size(), 16u);
    }
    while (walks < 10)
        std::this_thread::yield();
    stop = true;
    walker.join();
}

} // namespace
} // namespace zk::test
