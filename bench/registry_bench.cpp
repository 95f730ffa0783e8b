// Latency of GetRegDword (open the application subkey, read four bytes, close)
// from many threads while a second process keeps writing other values of the
// same store, against a prepared SQLite SELECT of the same row, one connection
// per thread (WAL, same file), measured in the same run. Prints the median and
// the 99th percentile of both and their ratios. Exits 1 when any read or write
// failed; the 2x target on the median is reported, not enforced.
//
//   registry_bench [--threads N] [--calls N] [--rounds N]
//   registry_bench --writer <store>     (the writer process; started by the bench)

#include "app/RegistryHelpers.h"
#include "bench/BenchSupport.h"
#include "platform/registry/Registry.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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
#include <utility>
#include <vector>

// Handed to posix_spawn so that the writer process inherits this environment, including the
// ZORVKELM_HOME that main sets before it starts the writer.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Both measured readers compare what they read with this value, so a read that yields anything
// else counts as an error.
constexpr zk::DWORD kBenchValue = 0x2A2B2C2D;
const QString kSubKey = QStringLiteral("Options");
// RawReader binds this name as a literal with an explicit length of 5, already in lower case;
// change both together.
const QString kValueName = QStringLiteral("bench");

// The signal handler writes this and the writer's loop polls it; volatile sig_atomic_t is the type
// a handler may portably set.
volatile sig_atomic_t g_stop = 0;

// --- The writer process -------------------------------------------------------

// Sets values of its own key as fast as it can until SIGTERM, then prints its
// counts. Says "ready" once it has written its first hundred values.
int RunWriter(const char* store)
{
    // The handler is installed before the store is opened, so from here on SIGTERM ends the loop
    // and the counts still get printed, where the default action would kill the process.
    struct sigaction action { };
    action.sa_handler = [](int) { g_stop = 1; };
    ::sigaction(SIGTERM, &action, nullptr);
    zk::RegUseStore(QFile::decodeName(store));

    long writes = 0;
    long failures = 0;
    for (zk::DWORD i = 0; !g_stop; ++i) {
        // The names cycle through w0 to w999, so after the first thousand turns the writer
        // replaces values and the key stops growing, while the data keeps changing with i.
        if (!SetRegDword(
                kRegistryRoot, QStringLiteral("Writer"), QStringLiteral("w%1").arg(i % 1000), i))
            ++failures;
        // Counts attempts, failed ones included, and is true exactly once. Stdout is a pipe here
        // and so fully buffered; without the flush StartWriter would keep waiting for the line.
        if (++writes == 100) {
            std::printf("ready\n");
            std::fflush(stdout);
        }
    }
    // StopWriter parses these two numbers in this order from the same pipe, after the "ready" line
    // that StartWriter has consumed.
    std::printf("%ld %ld\n", writes, failures);
    return failures == 0 ? 0 : 1;
}

// A pid of -1 means there is no usable writer, and main then measures nothing. The output stream
// is the parent's read end of the writer's stdout.
struct Writer {
    pid_t pid = -1;
    FILE* output = nullptr;
};

// Runs this same executable again with --writer, its stdout on a pipe, and blocks until it says
// "ready", so measuring begins only when writes are under way.
Writer StartWriter(const QString& store)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the order they are added: the write end must become stdout before the two
    // original descriptors are closed in the child.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    // Kept in a named variable because argv points into its bytes, which must live until
    // posix_spawn returns.
    const QByteArray native = QFile::encodeName(store);
    char self[] = "/proc/self/exe";
    char flag[] = "--writer";
    char* argv[] = {self, flag, const_cast<char*>(native.constData()), nullptr};
    Writer writer;
    if (posix_spawn(&writer.pid, self, &actions, nullptr, argv, environ) != 0)
        writer.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    writer.output = ::fdopen(fds[0], "r");
    // The parent's own copy of the write end is closed by now, so a writer that dies early gives
    // end of file in fgets; with that copy open the read would block for good.
    char line[64] = {};
    if (writer.pid < 0 || !std::fgets(line, sizeof line, writer.output)
        || std::strcmp(line, "ready\n") != 0) {
        std::fprintf(stderr, "registry_bench: the writer did not start\n");
        writer.pid = -1;
    }
    return writer;
}

// Stops the writer; returns its writes and failures (-1 when it went wrong).
std::pair<long, long> StopWriter(Writer& writer)
{
    long writes = -1;
    long failures = -1;
    ::kill(writer.pid, SIGTERM);
    // Blocks until the writer has left its loop and printed its counts, so the signal has to be
    // sent first. The stream is closed only after both numbers are in.
    if (std::fscanf(writer.output, "%ld %ld", &writes, &failures) != 2)
        writes = failures = -1;
    std::fclose(writer.output);
    int status = 0;
    ::waitpid(writer.pid, &status, 0);
    // A writer ended by a signal has no exit status of its own; the -1 makes main treat the run as
    // failed even if counts were read.
    if (!WIFEXITED(status))
        failures = -1;
    return {writes, failures};
}

// --- Measuring ----------------------------------------------------------------

struct Samples {
    std::vector<uint32_t> ns;
    long errors = 0;
};

// Runs `threads` threads that each call `call` (returns false on an error)
// `calls` times after a warm-up, all starting together.
template <class MakeCall> Samples Measure(int threads, int calls, MakeCall makeCall)
{
    // Sized before any thread starts and never resized, so each thread can fill its own element
    // without a lock.
    std::vector<std::vector<uint32_t>> perThread(threads);
    std::atomic<long> errors {0};
    std::latch start(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // Called inside the thread, so each thread builds, uses and destroys its own callable;
            // for RawReader that means one connection per thread.
            auto call = makeCall();
            // These calls run before the latch and their results are dropped, so opening costs and
            // cold caches stay out of the samples, and errors here are not counted.
            for (int i = 0; i < 200; ++i)
                call();
            std::vector<uint32_t>& out = perThread[t];
            // Reserved up front so that push_back does not reallocate between measured calls.
            out.reserve(calls);
            // Counted locally and added once at the end, which keeps the shared atomic out of the
            // measured loop.
            long localErrors = 0;
            start.arrive_and_wait();
            for (int i = 0; i < calls; ++i) {
                const auto begin = Clock::now();
                const bool ok = call();
                const auto end = Clock::now();
                out.push_back(uint32_t(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count()));
                localErrors += ok ? 0 : 1;
            }
            errors += localErrors;
        });
    }
    for (std::thread& thread : pool)
        thread.join();
    Samples samples;
    for (const auto& part : perThread)
        samples.ns.insert(samples.ns.end(), part.begin(), part.end());
    samples.errors = errors;
    return samples;
}

// Returns microseconds and reorders ns. The samples must not be empty, since size() - 1 would
// wrap. With 10 samples, 0.5 picks index 5 and 0.99 gives 9.9, cut to index 9, the largest; the
// min covers a fraction of 1.
double Percentile(std::vector<uint32_t>& ns, double fraction)
{
    const size_t at = std::min(ns.size() - 1, size_t(fraction * double(ns.size())));
    std::nth_element(ns.begin(), ns.begin() + long(at), ns.end());
    return ns[at] / 1000.0;
}

// A raw reader: its own connection, the store's own query for one value by
// key id and folded name.
class RawReader {
public:
    RawReader(const QString& store, int64_t keyId)
        : m_keyId(keyId)
    {
        // Without SQLite's own mutex the connection must stay with one thread at a time, which
        // Measure ensures. Results are not checked here: if preparing fails, m_stmt stays null, no
        // step returns a row and every call counts as an error.
        sqlite3_open_v2(QFile::encodeName(store).constData(), &m_db,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        sqlite3_busy_timeout(m_db, 5000);
        sqlite3_exec(m_db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
        // Prepared once per connection, so the timed call covers binding, stepping, copying and
        // resetting but no SQL parsing.
        sqlite3_prepare_v3(m_db, "SELECT type, data FROM vals WHERE key = ?1 AND folded = ?2", -1,
            SQLITE_PREPARE_PERSISTENT, &m_stmt, nullptr);
    }
    ~RawReader()
    {
        // The statement goes first, because sqlite3_close refuses to close a connection that still
        // has unfinalized statements.
        sqlite3_finalize(m_stmt);
        sqlite3_close(m_db);
    }
    // Leaves the source with null handles, for which finalize and close do nothing, so each handle
    // is released once.
    RawReader(RawReader&& other) noexcept
        : m_db(std::exchange(other.m_db, nullptr))
        , m_stmt(std::exchange(other.m_stmt, nullptr))
        , m_keyId(other.m_keyId)
    {
    }
    RawReader(const RawReader&) = delete;
    RawReader& operator=(const RawReader&) = delete;
    RawReader& operator=(RawReader&&) = delete;

    bool operator()()
    {
        sqlite3_bind_int64(m_stmt, 1, m_keyId);
        sqlite3_bind_text(m_stmt, 2, "bench", 5, SQLITE_STATIC);
        zk::DWORD value = 0;
        bool ok = false;
        // Checking for exactly four bytes first keeps the memcpy from reading a null or short
        // blob.
        if (sqlite3_step(m_stmt) == SQLITE_ROW && sqlite3_column_bytes(m_stmt, 1) == 4) {
            std::memcpy(&value, sqlite3_column_blob(m_stmt, 1), 4);
            ok = value == kBenchValue;
        }
        // Must come after the copy, as it invalidates the blob pointer. It also ends the read, so
        // the next call sees the writer's newer commits and does not hold on to an old snapshot.
        sqlite3_reset(m_stmt);
        return ok;
    }

private:
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
    int64_t m_keyId;
};

// The id of the key of the benchmark's value, walked from the root.
int64_t FindKeyId(const QString& store)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(QFile::encodeName(store).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(
        db, "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2", -1, &stmt, nullptr);
    // The walk starts from id 1 as the root's id; each id found becomes the parent for the next
    // name. A missing name gives -1, and main goes on only with a positive id.
    int64_t id = 1;
    const QString path = AppKeyPath(kRegistryRoot) + u'\\' + kSubKey;
    for (const QString& name : path.split(u'\\')) {
        const QByteArray folded = name.toCaseFolded().toUtf8();
        sqlite3_bind_int64(stmt, 1, id);
        // SQLITE_TRANSIENT makes SQLite copy the text, since folded lives for one turn only. The
        // reset below is needed before the next turn can bind again.
        sqlite3_bind_text(stmt, 2, folded.constData(), int(folded.size()), SQLITE_TRANSIENT);
        id = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return id;
}

// A store the size of a real installation: cameras with their settings and a
// large Options key holding the benchmark's value.
bool Populate()
{
    // Opened before the first write and committed after the last: 32 cameras with 40 values, 200
    // options and the benchmark's value make 1481 values. Any failed write returns before Commit
    // is reached.
    zk::RegBatch batch;
    for (int camera = 0; camera < 32; ++camera) {
        const QString key = QStringLiteral("Cameras\\Camera %1").arg(camera);
        for (int value = 0; value < 40; ++value) {
            if (!SetRegDword(
                    kRegistryRoot, key, QStringLiteral("setting%1").arg(value), zk::DWORD(value)))
                return false;
        }
    }
    for (int value = 0; value < 200; ++value) {
        if (!SetRegDword(
                kRegistryRoot, kSubKey, QStringLiteral("option%1").arg(value), zk::DWORD(value)))
            return false;
    }
    return SetRegDword(kRegistryRoot, kSubKey, kValueName, kBenchValue)
        && batch.Commit() == zk::ERROR_SUCCESS;
}

// The first match wins, and a flag without a following argument is ignored. Text that atoi reads
// as 0 becomes 1, so "--calls x" means one call; this lower bound also keeps the samples non-empty
// for Percentile.
int ArgValue(int argc, char** argv, const char* name, int fallback)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0)
            return std::max(1, std::atoi(argv[i + 1]));
    }
    return fallback;
}

} // namespace

int main(int argc, char** argv)
{
    // Checked before anything else, so the child works on the store it was given and creates no
    // directory of its own.
    if (argc == 3 && std::strcmp(argv[1], "--writer") == 0)
        return RunWriter(argv[2]);
    const int threads = ArgValue(argc, argv, "--threads", 16);
    const int calls = ArgValue(argc, argv, "--calls", zk::bench::Scaled(20000, 2000));
    const int rounds = ArgValue(argc, argv, "--rounds", zk::bench::Scaled(3, 1));

    // mkdtemp replaces the X characters in place, so from then on pattern holds the real
    // directory.
    std::string pattern = (QDir::tempPath() + QStringLiteral("/zk-bench-XXXXXX")).toStdString();
    if (!::mkdtemp(pattern.data())) {
        std::perror("registry_bench: mkdtemp");
        return 1;
    }
    const QString root = QString::fromStdString(pattern);
    ::setenv("ZORVKELM_HOME", pattern.c_str(), 1);
    const QString store = root + QStringLiteral("/registry.db");
    zk::RegUseStore(store);

    int exitCode = 0;
    // The store is filled and the key looked up before the writer starts, so neither competes with
    // it; a failure in either skips the writer and leads to the error branch.
    const int64_t keyId = Populate() ? FindKeyId(store) : -1;
    Writer writer = keyId > 0 ? StartWriter(store) : Writer {};
    if (writer.pid < 0) {
        std::fprintf(stderr, "registry_bench: cannot set up the store or the writer\n");
        exitCode = 1;
    } else {
        Samples raw, helper;
        // Each round measures both readers in turn under the same writer, so a slow change in
        // machine load falls on both sides of the ratio.
        for (int round = 0; round < rounds; ++round) {
            Samples r = Measure(threads, calls, [&] { return RawReader(store, keyId); });
            // The outer lambda is the factory that Measure calls once per thread; the inner one is
            // the timed call.
            Samples h = Measure(threads, calls, [] {
                return [] {
                    return GetRegDword(kRegistryRoot, kSubKey, kValueName, 0) == kBenchValue;
                };
            });
            raw.ns.insert(raw.ns.end(), r.ns.begin(), r.ns.end());
            raw.errors += r.errors;
            helper.ns.insert(helper.ns.end(), h.ns.begin(), h.ns.end());
            helper.errors += h.errors;
        }
        const auto [writes, writerFailures] = StopWriter(writer);

        const double rawMedian = Percentile(raw.ns, 0.5), rawP99 = Percentile(raw.ns, 0.99);
        const double helperMedian = Percentile(helper.ns, 0.5);
        const double helperP99 = Percentile(helper.ns, 0.99);
        std::printf("registry_bench: %d threads x %d calls x %d rounds; writer process: %ld writes "
                    "meanwhile\n",
            threads, calls, rounds, writes);
        std::printf("%-28s %10s %10s\n", "", "median", "p99");
        std::printf("%-28s %8.2f us %8.2f us\n", "raw SQLite SELECT", rawMedian, rawP99);
        std::printf("%-28s %8.2f us %8.2f us\n", "GetRegDword", helperMedian, helperP99);
        std::printf("%-28s %9.2fx %9.2fx\n", "ratio GetRegDword / raw", helperMedian / rawMedian,
            helperP99 / rawP99);
        std::printf("errors: raw %ld, GetRegDword %ld, writer %ld\n", raw.errors, helper.errors,
            writerFailures);
        const bool clean = raw.errors == 0 && helper.errors == 0 && writerFailures == 0;
        std::printf("target (median within 2x of raw, no errors): %s\n",
            clean && helperMedian <= 2 * rawMedian ? "met" : "NOT met");
        exitCode = clean ? 0 : 1;
    }
    zk::RegUseStore(QString());
    QDir(root).removeRecursively();
    return exitCode;
}
