// The camera thread's trigger publishing and "No signal" notice, each against
// a reference measured in the same run:
//
// 1. 64 threads, one per camera, each toggling its motion and trigger states
//    8 times a second (one of the two per step, in turn) and publishing them
//    through ValuePublisher to the camera key in the store; against a bare
//    prepared SQLite upsert of the same value by the same 64 threads, each on
//    its own connection to the same store, at the same pace. Prints the
//    median and the 99th percentile of both and their ratios (target: p99 at
//    most 1.5x).
// 2. The "No signal" step of a round at 1920 x 1080 as the loop runs it
//    (painted once, then kept while the loss lasts), and the first paint
//    alone, against memcpy of w x h x 4 bytes (target: the step at most 0.5x).
//
//   trigger_publish [--threads N] [--seconds S]

#include "app/RegistryHelpers.h"
#include "bench/BenchSupport.h"
#include "camera/CamTriggers.h"
#include "platform/registry/Registry.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QString>

#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStep = std::chrono::milliseconds(125); // 8 a second

QString CameraKey(int camera)
{
    return QStringLiteral("Cameras\\cam%1").arg(camera);
}

double Percentile(std::vector<uint32_t> ns, double fraction)
{
    if (ns.empty())
        return 0;
    const size_t at = std::min(ns.size() - 1, size_t(fraction * double(ns.size())));
    std::nth_element(ns.begin(), ns.begin() + long(at), ns.end());
    return ns[at] / 1000.0;
}

// Runs `threads` paced threads for `steps` steps each; `makeStep(t)` gives
// thread t's step (step index in, false on an error).
template <class MakeStep>
std::vector<uint32_t> Paced(int threads, int steps, std::atomic<long>& errors, MakeStep makeStep)
{
    std::vector<std::vector<uint32_t>> perThread(threads);
    std::latch start(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            auto step = makeStep(t);
            step(-1); // warm-up
            start.arrive_and_wait();
            // Threads start spread over one step, as cameras do.
            auto next = Clock::now() + kStep * t / threads;
            for (int i = 0; i < steps; ++i) {
                std::this_thread::sleep_until(next);
                next += kStep;
                const auto begin = Clock::now();
                const bool ok = step(i);
                perThread[t].push_back(uint32_t(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin)
                        .count()));
                if (!ok)
                    ++errors;
            }
        });
    }
    for (std::thread& thread : pool)
        thread.join();
    std::vector<uint32_t> all;
    for (const auto& part : perThread)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The key id of `path` under the application key, walked from the root.
int64_t FindKeyId(sqlite3* db, const QString& path)
{
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(
        db, "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2", -1, &stmt, nullptr);
    int64_t id = 1;
    for (const QString& name : (AppKeyPath(kRegistryRoot) + u'\\' + path).split(u'\\')) {
        const QByteArray folded = name.toCaseFolded().toUtf8();
        sqlite3_bind_int64(stmt, 1, id);
        sqlite3_bind_text(stmt, 2, folded.constData(), int(folded.size()), SQLITE_TRANSIENT);
        id = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    return id;
}

// The store's own upsert of one value: a prepared statement of each thread on
// one connection to the store, opened as the store opens its own (WAL,
// synchronous NORMAL, serialized), so that, like the store, the process
// writes through one connection.
class RawStore {
public:
    explicit RawStore(const QString& store)
    {
        sqlite3_open_v2(QFile::encodeName(store).constData(), &m_db,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
        sqlite3_busy_timeout(m_db, 5000);
        sqlite3_exec(m_db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL", nullptr,
            nullptr, nullptr);
    }
    ~RawStore() { sqlite3_close_v2(m_db); }
    RawStore(const RawStore&) = delete;
    RawStore& operator=(const RawStore&) = delete;
    sqlite3* Db() const { return m_db; }

private:
    sqlite3* m_db = nullptr;
};

class RawUpsert {
public:
    RawUpsert(const RawStore& store, int camera)
        : m_db(store.Db())
    {
        m_key = FindKeyId(m_db, CameraKey(camera));
        sqlite3_prepare_v3(m_db,
            "INSERT INTO vals(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
            "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data",
            -1, SQLITE_PREPARE_PERSISTENT, &m_stmt, nullptr);
    }
    ~RawUpsert() { sqlite3_finalize(m_stmt); }
    RawUpsert(const RawUpsert&) = delete;
    RawUpsert& operator=(const RawUpsert&) = delete;

    bool Write(const char* name, uint32_t value)
    {
        sqlite3_bind_int64(m_stmt, 1, m_key);
        sqlite3_bind_text(m_stmt, 2, name, -1, SQLITE_STATIC);
        sqlite3_bind_text(m_stmt, 3, name, -1, SQLITE_STATIC);
        sqlite3_bind_int(m_stmt, 4, 4); // REG_DWORD
        sqlite3_bind_blob(m_stmt, 5, &value, 4, SQLITE_TRANSIENT);
        const bool ok = sqlite3_step(m_stmt) == SQLITE_DONE;
        sqlite3_reset(m_stmt);
        return ok && m_key > 0;
    }

private:
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
    int64_t m_key = -1;
};

// Step i toggles motion (even i) or the trigger (odd i).
uint32_t StateAt(int i)
{
    return uint32_t((i / 2) & 1) ^ 1u;
}

int ArgValue(int argc, char** argv, const char* name, int fallback)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0)
            return std::max(1, std::atoi(argv[i + 1]));
    }
    return fallback;
}

int PublishBench(const QString& store, int threads, int steps)
{
    for (int t = 0; t < threads; ++t) {
        SetRegDword(kRegistryRoot, CameraKey(t), QStringLiteral("bMotion"), 0);
        SetRegDword(kRegistryRoot, CameraKey(t), QStringLiteral("bTriggered"), 0);
    }
    std::atomic<long> errors {0}, rawErrors {0};
    const auto publish = Paced(threads, steps, errors, [](int t) {
        auto failed = std::make_shared<bool>(false);
        auto values = std::make_shared<ValuePublisher>([t, failed](const char* name, uint32_t v) {
            const bool ok = SetRegDword(kRegistryRoot, CameraKey(t), QString::fromLatin1(name), v);
            *failed |= !ok;
            return ok;
        });
        return [values, failed](int i) {
            if (i < 0)
                i = 2;
            values->Set(i % 2 ? ValuePublisher::kTriggered : ValuePublisher::kMotion, StateAt(i));
            values->Flush();
            return !*failed;
        };
    });
    RawStore rawStore(store);
    const auto raw = Paced(threads, steps, rawErrors, [&rawStore](int t) {
        auto upsert = std::make_shared<RawUpsert>(rawStore, t);
        return [upsert](int i) {
            if (i < 0)
                i = 2;
            return upsert->Write(i % 2 ? "btriggered" : "bmotion", StateAt(i));
        };
    });
    const double p50 = Percentile(publish, 0.5), p99 = Percentile(publish, 0.99);
    const double r50 = Percentile(raw, 0.5), r99 = Percentile(raw, 0.99);
    std::printf("publishing, %d cameras x %d steps at 8/s:\n", threads, steps);
    std::printf("  publish step  median %8.1f us  p99 %8.1f us\n", p50, p99);
    std::printf("  bare upsert   median %8.1f us  p99 %8.1f us\n", r50, r99);
    std::printf("  ratio         median %8.2fx     p99 %8.2fx  (target p99 <= 1.5x)\n",
        r50 > 0 ? p50 / r50 : 0, r99 > 0 ? p99 / r99 : 0);
    if (errors || rawErrors) {
        std::fprintf(stderr, "trigger_publish: %ld failed publishing writes, %ld failed upserts\n",
            errors.load(), rawErrors.load());
        return 1;
    }
    return 0;
}

void NoSignalBench()
{
    constexpr int kW = 1920, kH = 1080;
    const int kRounds = zk::bench::Scaled(200, 20);
    const size_t bytes = size_t(kW) * kH * 4;
    std::vector<uint8_t> frameBytes(bytes, 0x80), copy(bytes);
    FrameView frame;
    frame.pixels = frameBytes.data();
    frame.width = kW;
    frame.height = kH;
    const auto time = [](auto&& body, int n) {
        const auto begin = Clock::now();
        for (int i = 0; i < n; ++i)
            body();
        return std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / n;
    };
    NoSignalPainter painter;
    const double first = time(
        [&] {
            painter.Forget();
            painter.Paint(frame, false);
        },
        20);
    // A loss of kRounds rounds: the first paints, the others keep it.
    const double round = time(
                             [&] {
                                 painter.Forget();
                                 for (int i = 0; i < kRounds; ++i)
                                     painter.Paint(frame, false);
                             },
                             5)
        / kRounds;
    const double memcpyUs = time(
        [&] {
            std::memcpy(copy.data(), frameBytes.data(), bytes);
            frameBytes[0] ^= copy[bytes - 1];
        },
        50);
    std::printf("\"No signal\" at %d x %d:\n", kW, kH);
    std::printf("  memcpy of w x h x 4   %8.1f us\n", memcpyUs);
    std::printf("  first paint           %8.1f us  %6.2fx\n", first, first / memcpyUs);
    std::printf("  round (%d-round loss) %8.1f us  %6.3fx  (target <= 0.5x)\n", kRounds, round,
        round / memcpyUs);
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const int threads = ArgValue(argc, argv, "--threads", 64);
    const int seconds = ArgValue(argc, argv, "--seconds", 5);
    std::string pattern = (QDir::tempPath() + QStringLiteral("/zk-bench-XXXXXX")).toStdString();
    if (!::mkdtemp(pattern.data())) {
        std::perror("trigger_publish: mkdtemp");
        return 1;
    }
    const QString root = QString::fromStdString(pattern);
    const QString store = root + QStringLiteral("/registry.db");
    zk::RegUseStore(store);
    NoSignalBench();
    const int status = PublishBench(store, threads, seconds * 8);
    zk::RegUseStore(QString());
    QDir(root).removeRecursively();
    return status;
}
