// Throughput of LogMessage from 1 and 64 threads, in records per second,
// against references run in the same threads of the same process:
//  - "LogEnable" 1: the same lines (time text, "%d %s %-20s %s\r\n", UTF-8)
//    appended by open, write and close of the same file under one mutex;
//    target at least 0.7x;
//  - "LogEnable" 0: the same threads formatting only the time text; target at
//    least 0.5x.
// Each figure is the best of --rounds runs. Prints the figures and ratios;
// exits 1 when a target is missed.
//
//   log_bench [--messages N per thread] [--rounds N]

#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "bench/BenchSupport.h"
#include "platform/registry/Registry.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Runs `work(thread, index)` `messages` times in each of `threads` threads,
// started together; returns calls per second.
double Rate(int threads, int messages, const std::function<void(int, int)>& work)
{
    std::latch start(threads + 1);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < messages; ++i)
                work(t, i);
        });
    }
    const Clock::time_point begin = Clock::now();
    start.arrive_and_wait();
    for (std::thread& thread : pool)
        thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return double(threads) * messages / seconds;
}

double Best(int rounds, const std::function<double()>& run)
{
    double best = 0;
    for (int r = 0; r < rounds; ++r)
        best = std::max(best, run());
    return best;
}

QString SourceOf(int thread)
{
    return QStringLiteral("Camera %1").arg(thread);
}
QString TextOf(int index)
{
    return QStringLiteral("Motion detected, clip %1 started").arg(index);
}

} // namespace

int main(int argc, char** argv)
{
    int messages = 2000;
    int rounds = zk::bench::Scaled(3, 1);
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--messages"))
            messages = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--rounds"))
            rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    QCoreApplication app(argc, argv);

    std::string root = (QDir::tempPath() + QStringLiteral("/zk-log-bench-XXXXXX")).toStdString();
    if (!::mkdtemp(root.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    ::setenv("ZORVKELM_HOME", root.c_str(), 1);
    const QString rootPath = QString::fromStdString(root);
    zk::RegUseStore(rootPath + QStringLiteral("/registry.db"));

    zk::SharedMemory memory = MapSharedStatusBlock(StatusBlockRole::Owner);
    SharedStatusBlock* block = StatusBlockOf(memory);
    if (!block) {
        std::fprintf(stderr, "no status block\n");
        return 1;
    }
    ResetSharedStatusBlock(*block);
    AttachMessageLog(block, false, [] {});

    const QString logPath = LogFilePath();
    const QByteArray referencePath = QFile::encodeName(rootPath + QStringLiteral("/reference.txt"));
    std::mutex referenceMutex;
    // What the log does for a file line, done plainly.
    auto referenceLine = [&](int t, int i) {
        const QString time = FormatLocaleDateTime(QDateTime::currentDateTime());
        const QByteArray line = QStringLiteral("%1 %2 %3 %4\r\n")
                                    .arg(i % 3)
                                    .arg(time, SourceOf(t).leftJustified(20), TextOf(i))
                                    .toUtf8();
        std::lock_guard lock(referenceMutex);
        const int fd
            = ::open(referencePath.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (fd >= 0) {
            if (::write(fd, line.constData(), size_t(line.size())) < 0)
                std::perror("write");
            ::close(fd);
        }
    };
    auto logLine = [](int t, int i) { LogMessage(SourceOf(t), TextOf(i), i % 3); };
    auto timeOnly = [](int, int) {
        const QString time = FormatLocaleDateTime(QDateTime::currentDateTime());
        if (time.isEmpty())
            std::abort();
    };

    bool ok = true;
    std::printf("log_bench: %d messages per thread, best of %d rounds\n", messages, rounds);
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 1);
    ReloadLogSettings();
    for (int threads : {1, 64}) {
        const int n = std::max(1, messages / (threads == 1 ? 1 : 8));
        const double reference = Best(rounds, [&] { return Rate(threads, n, referenceLine); });
        const double log = Best(rounds, [&] { return Rate(threads, n, logLine); });
        const double ratio = log / reference;
        std::printf("LogEnable 1, %2d threads: LogMessage %9.0f records/s, open-write-close %9.0f "
                    "lines/s, ratio %.2f (target >= 0.70)\n",
            threads, log, reference, ratio);
        ok = ok && ratio >= 0.7;
        QFile::remove(logPath);
        QFile::remove(QFile::decodeName(referencePath));
    }
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 0);
    ReloadLogSettings();
    {
        const int threads = 64;
        const int n = std::max(1, messages / 8);
        const double reference = Best(rounds, [&] { return Rate(threads, n, timeOnly); });
        const double log = Best(rounds, [&] { return Rate(threads, n, logLine); });
        const double ratio = log / reference;
        std::printf("LogEnable 0, %2d threads: LogMessage %9.0f records/s, time text only %9.0f "
                    "texts/s, ratio %.2f (target >= 0.50)\n",
            threads, log, reference, ratio);
        ok = ok && ratio >= 0.5;
    }

    DetachMessageLog();
    ClearLog();
    memory = zk::SharedMemory();
    QDir(rootPath).removeRecursively();
    return zk::bench::TargetsMet(ok);
}
