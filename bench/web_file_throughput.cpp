// The web server's file answers: a 1 GiB file (sparse, read once beforehand
// so the page cache serves it to both servers alike) fetched over loopback
// with curl, by one client and by 8 clients at once, each fetching the whole
// file, against `python3 -m http.server` serving the same file. Figures: MB/s
// of the bytes the clients received and server CPU seconds per GiB sent,
// each the best of --rounds runs with the two servers taking turns; also the
// clients' CPU against the wall time (near 1 per client: the client, not the
// server, sets the pace). Target: at least 1.0x the reference's throughput
// and at most 1.0x its CPU. Exits 1 when a target is missed, 2 when a client
// did not receive the whole file.
//
// The 8 clients fetch the whole file, not 8 ranges of it: http.server
// answers a range with the whole file (it has no ranges), so the reference
// would send 8 times the bytes. Ranges are clip_download's.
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

// What `clients` curl processes fetching the whole file at once took.
struct Fetched {
    double wall = 0; // seconds until all ended
    double clientCpu = 0; // the curls' user + system seconds
    bool whole = true; // every client got a 200 with every byte
};

Fetched Fetch(const QString& url, int64_t size, int clients)
{
    std::vector<std::unique_ptr<QProcess>> curls;
    Fetched fetched;
    const double cpu = zk::bench::ChildCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < clients; ++i) {
        auto curl = std::make_unique<QProcess>();
        curl->start(QStringLiteral("curl"),
            {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                QStringLiteral("%{http_code} %{size_download}"), url});
        curls.push_back(std::move(curl));
    }
    for (auto& curl : curls)
        curl->waitForFinished(600000);
    fetched.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fetched.clientCpu = zk::bench::ChildCpuSeconds() - cpu;
    for (auto& curl : curls) {
        const QByteArray report = curl->readAllStandardOutput().trimmed();
        if (report != "200 " + QByteArray::number(qlonglong(size))) {
            std::fprintf(stderr, "web_file_throughput: %s answered \"%s\"\n", qPrintable(url), report.constData());
            fetched.whole = false;
        }
    }
    return fetched;
}

// Reads the file once, so that the first fetch finds it in the page cache
// as the later ones do (making the pages of a sparse GiB takes this machine
// seconds).
bool ReadThrough(const QString& path)
{
    const int fd = ::open(qPrintable(path), O_RDONLY);
    if (fd < 0)
        return false;
    std::vector<char> buffer(1 << 20);
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
    }
    ::close(fd);
    return n == 0;
}

struct Figures {
    double mbps = 0;
    double cpuPerGiB = 1e9;
    double clientCpuShare = 0; // of the fastest round
    bool whole = true;

    void Add(const Fetched& fetched, double bytes, double serverCpu)
    {
        whole = whole && fetched.whole;
        const double mbpsNow = bytes / 1e6 / fetched.wall;
        if (mbpsNow > mbps) {
            mbps = mbpsNow;
            clientCpuShare = fetched.clientCpu / fetched.wall;
        }
        cpuPerGiB = std::min(cpuPerGiB, serverCpu / (bytes / double(1LL << 30)));
    }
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
    if (!ReadThrough(www + QStringLiteral("/big.bin")))
        return 2;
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
    bool ok = true;
    bool whole = true;
    for (int clients : {1, 8}) {
        const double bytes = double(size) * clients;
        Figures ours;
        Figures reference;
        for (int round = 0; round < rounds; ++round) {
            double cpu = SelfCpuSeconds();
            Fetched fetched = Fetch(ourUrl, size, clients);
            ours.Add(fetched, bytes, SelfCpuSeconds() - cpu);

            cpu = ProcessCpuSeconds(python.processId());
            fetched = Fetch(pyUrl, size, clients);
            reference.Add(fetched, bytes, ProcessCpuSeconds(python.processId()) - cpu);
        }
        const double speed = ours.mbps / reference.mbps;
        const double cpu = reference.cpuPerGiB > 0 ? ours.cpuPerGiB / reference.cpuPerGiB : 0;
        std::printf("%d client(s): ours %.0f MB/s, %.2f CPU s/GiB, clients' CPU %.2f of the wall; "
                    "http.server %.0f MB/s, %.2f CPU s/GiB, clients' CPU %.2f; "
                    "throughput %.2fx (target >= 1.0), CPU %.2fx (target <= 1.0)\n",
            clients, ours.mbps, ours.cpuPerGiB, ours.clientCpuShare, reference.mbps, reference.cpuPerGiB,
            reference.clientCpuShare, speed, cpu);
        ok = ok && speed >= 1.0 && cpu <= 1.0;
        whole = whole && ours.whole && reference.whole;
    }
    python.terminate();
    python.waitForFinished(3000);
    server.Stop();
    if (!whole)
        return 2;
    return zk::bench::TargetsMet(ok);
}
