// The web server's file answers: a 1 GiB file (sparse, so the page cache
// serves it) fetched over loopback with curl, once whole and as 8 concurrent
// ranges, against `python3 -m http.server` serving the same file. Figures:
// MB/s and server CPU seconds per GiB, each the best of --rounds runs with the
// two servers taking turns. Target: at least 1.0x the reference's throughput
// and at most 1.0x its CPU. Exits 1 when a target is missed.
//
//   web_file_throughput [--rounds N] [--mib N]

#include "BenchWebServer.h"

#include "app/RegistryHelpers.h"
#include "platform/registry/Registry.h"
#include "remote/WebServer.h"
#include "tests/support/TestPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using zk::bench::FreePort;
using zk::bench::SelfCpuSeconds;

double ProcessCpuSeconds(qint64 pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::vector<std::string> fields;
    size_t pos = close + 2;
    while (pos < text.size()) {
        const size_t space = text.find(' ', pos);
        fields.push_back(text.substr(pos, space - pos));
        if (space == std::string::npos)
            break;
        pos = space + 1;
    }
    // utime and stime are fields 14 and 15 (11 and 12 after the command).
    return fields.size() > 12 ? (std::stod(fields[11]) + std::stod(fields[12])) / double(sysconf(_SC_CLK_TCK)) : 0;
}

// Runs curl processes at once, each fetching one range (or the whole file);
// returns the wall seconds until all ended.
double Fetch(const QString& url, int64_t size, int parts)
{
    std::vector<std::unique_ptr<QProcess>> curls;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < parts; ++i) {
        QStringList args {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null")};
        if (parts > 1) {
            const int64_t first = size * i / parts;
            const int64_t last = size * (i + 1) / parts - 1;
            args << QStringLiteral("-r") << QStringLiteral("%1-%2").arg(first).arg(last);
        }
        args << url;
        auto curl = std::make_unique<QProcess>();
        curl->start(QStringLiteral("curl"), args);
        curls.push_back(std::move(curl));
    }
    for (auto& curl : curls)
        curl->waitForFinished(600000);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Figures {
    double mbps = 0;
    double cpuPerGiB = 1e9;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    int rounds = zk::bench::Scaled(3, 1);
    int64_t mib = zk::bench::Scaled(1024, 64);
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--mib") == 0)
            mib = std::atoll(argv[++i]);
    }
    QTemporaryDir dir;
    ::setenv("ZORVKELM_HOME", qPrintable(dir.path()), 1);
    zk::RegUseStore(dir.path() + QStringLiteral("/registry.db"));
    const QString www = dir.path() + QStringLiteral("/www");
    QDir().mkpath(www);
    const int64_t size = mib << 20;
    {
        const int fd = ::open(qPrintable(www + QStringLiteral("/big.bin")), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (fd < 0 || ::ftruncate(fd, size) != 0)
            return 2;
        ::close(fd);
    }
    zk::bench::BenchWebServer server(dir.path());
    if (!server.Start())
        return 2;

    const uint16_t pyPort = FreePort();
    QProcess python;
    python.start(zk::test::PeerPython(),
        {QStringLiteral("-m"), QStringLiteral("http.server"), QString::number(pyPort),
            QStringLiteral("--bind"), QStringLiteral("127.0.0.1"), QStringLiteral("--directory"),
            www});
    python.waitForStarted();
    QThread::msleep(800);

    const QString ourUrl = QStringLiteral("http://127.0.0.1:%1/big.bin").arg(server.Port());
    const QString pyUrl = QStringLiteral("http://127.0.0.1:%1/big.bin").arg(pyPort);
    const double gib = double(size) / double(1LL << 30);
    bool ok = true;
    for (int parts : {1, 8}) {
        Figures ours;
        Figures reference;
        for (int round = 0; round < rounds; ++round) {
            double cpu = SelfCpuSeconds();
            double wall = Fetch(ourUrl, size, parts);
            cpu = SelfCpuSeconds() - cpu;
            ours.mbps = std::max(ours.mbps, double(size) / 1e6 / wall);
            ours.cpuPerGiB = std::min(ours.cpuPerGiB, cpu / gib);

            cpu = ProcessCpuSeconds(python.processId());
            wall = Fetch(pyUrl, size, parts);
            cpu = ProcessCpuSeconds(python.processId()) - cpu;
            reference.mbps = std::max(reference.mbps, double(size) / 1e6 / wall);
            reference.cpuPerGiB = std::min(reference.cpuPerGiB, cpu / gib);
        }
        const double speed = ours.mbps / reference.mbps;
        const double cpu = reference.cpuPerGiB > 0 ? ours.cpuPerGiB / reference.cpuPerGiB : 0;
        std::printf("%d stream(s): ours %.0f MB/s, %.2f CPU s/GiB; http.server %.0f MB/s, %.2f CPU s/GiB; "
                    "throughput %.2fx (target >= 1.0), CPU %.2fx (target <= 1.0)\n",
            parts, ours.mbps, ours.cpuPerGiB, reference.mbps, reference.cpuPerGiB, speed, cpu);
        ok = ok && speed >= 1.0 && cpu <= 1.0;
    }
    python.terminate();
    python.waitForFinished(3000);
    server.Stop();
    return zk::bench::TargetsMet(ok);
}
