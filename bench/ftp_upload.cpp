// CFtpSession uploading a 512 MiB clip to the pyftpdlib server of the tests
// on loopback, against `curl -T` of the same file to the same server in the
// same run: throughput (target at least 0.9x) and client CPU seconds per GiB
// (target at most 1.2x). Each figure is the best of --rounds uploads, the two
// sides taking turns. Prints the figures and ratios; exits 1 when a target is
// missed.
//
//   ftp_upload_bench [--mib N] [--rounds N]

#include "BenchSupport.h"

#include "recording/FtpSession.h"
#include "tests/support/TestPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

namespace {

using zk::bench::Clock;
using zk::bench::Seconds;

// Holds the best of the rounds for one side. The CPU figure starts at a huge value so that the
// first round replaces it.
struct Run {
    double mibPerSecond = 0;
    double cpuPerGib = 1e9;

    // Keeps the two bests separately, so they may come from different rounds. For example, 512 MiB
    // in 0.5 s with 0.1 s of CPU gives 1024 MiB/s and 0.2 CPU seconds per GiB.
    void Keep(double mib, double wall, double cpu)
    {
        mibPerSecond = std::max(mibPerSecond, mib / wall);
        cpuPerGib = std::min(cpuPerGib, cpu * 1024.0 / mib);
    }
};

// Times connecting, login and transfer together, as the curl run does. The outputs are set only
// once an upload has started and ended, so they count only when the result is true.
bool SessionUpload(uint16_t port, const QString& file, double& wall, double& cpu)
{
    CFtpSession::Limits limits;
    limits.port = port;
    CFtpSession session(limits);
    const double cpuBegin = zk::bench::SelfCpuSeconds();
    const Clock::time_point begin = Clock::now();
    if (session.Connect(QStringLiteral("127.0.0.1"), QStringLiteral("bench"),
            QStringLiteral("bench"), true, false)
            != 0
        || session.StartUpload(QStringLiteral("ours.zkd"), file) != 0)
        return false;
    // Status 0 means still running and 1 means success; any other value ends the wait as a
    // failure. Sleeping between polls keeps this thread's CPU use low, at the price of up to about
    // 5 ms of extra wall time.
    while (session.Status() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    wall = Seconds(begin);
    cpu = zk::bench::SelfCpuSeconds() - cpuBegin;
    return session.Status() == 1;
}

// Blocks until curl exits, so both readings bracket its whole life, start-up included. A curl that
// cannot be started or crashes gives a negative status, which counts as failure like any other
// non-zero one.
bool CurlUpload(uint16_t port, const QString& file, double& wall, double& cpu)
{
    const double cpuBegin = zk::bench::ChildCpuSeconds();
    const Clock::time_point begin = Clock::now();
    const int status = QProcess::execute(QStringLiteral("curl"),
        {QStringLiteral("-s"), QStringLiteral("-S"), QStringLiteral("--user"),
            QStringLiteral("bench:bench"), QStringLiteral("-T"), file,
            QStringLiteral("ftp://127.0.0.1:%1/theirs.zkd").arg(port)});
    wall = Seconds(begin);
    cpu = zk::bench::ChildCpuSeconds() - cpuBegin;
    return status == 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int mib = zk::bench::Scaled(512, 32);
    int rounds = zk::bench::Scaled(3, 1);
    // Options are read in pairs: a last argument without a value is ignored, and an unknown option
    // is skipped with its value. Text that is no number becomes 0 and is raised to 1.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mib") == 0)
            mib = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
    }

    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("ftp"));
    QDir().mkpath(root);
    const QString file = dir.filePath(QStringLiteral("clip.zkd"));
    {
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly))
            return 2;
        // One random 1 MiB block is written mib times, so a large file costs little to make. The
        // fixed seed gives the same content in every run.
        std::vector<char> block(1 << 20);
        std::mt19937 random(3822);
        for (char& c : block)
            c = char(random());
        for (int i = 0; i < mib; ++i)
            out.write(block.data(), qint64(block.size()));
    }

    const uint16_t port = zk::bench::FreePort();
    QProcess server;
    server.start(zk::test::PeerPython(),
        {zk::test::SourcePath(QStringLiteral("tests/peers/ftp_server.py")),
            QStringLiteral("--port"), QString::number(port), QStringLiteral("--root"), root,
            QStringLiteral("--log"), dir.filePath(QStringLiteral("server.log")),
            QStringLiteral("--user"), QStringLiteral("bench:bench:elradfmw")});
    // The process may be running before it accepts connections, so the first upload has to wait
    // for the port. Exit code 2 marks a failed set-up or upload, apart from the 1 of a missed
    // target.
    if (!zk::bench::WaitForListener(port)) {
        std::fprintf(stderr, "the FTP server did not start\n");
        return 2;
    }

    Run ours, theirs;
    for (int r = 0; r < rounds; ++r) {
        double wall = 0, cpu = 0;
        // Curl goes first in each round and our session second, so a change in machine load tends
        // to reach both sides.
        if (!CurlUpload(port, file, wall, cpu)) {
            std::fprintf(stderr, "curl -T failed\n");
            return 2;
        }
        theirs.Keep(mib, wall, cpu);
        if (!SessionUpload(port, file, wall, cpu)) {
            std::fprintf(stderr, "CFtpSession upload failed\n");
            return 2;
        }
        ours.Keep(mib, wall, cpu);
    }
    server.kill();
    // Waits for the server to end, for at most 3 s, before the temporary folder with its root and
    // log is deleted.
    server.waitForFinished(3000);

    // The ratios point opposite ways: 950 against 1000 MiB/s gives 0.95 and meets its target,
    // while 0.25 against 0.20 CPU seconds gives 1.25 and misses. Both targets must hold.
    const double speedRatio = ours.mibPerSecond / theirs.mibPerSecond;
    const double cpuRatio = ours.cpuPerGib / theirs.cpuPerGib;
    std::printf("%-36s %10.0f MiB/s %8.3f CPU s/GiB\n", "CFtpSession upload", ours.mibPerSecond,
        ours.cpuPerGib);
    std::printf("%-36s %10.0f MiB/s %8.3f CPU s/GiB\n", "curl -T", theirs.mibPerSecond,
        theirs.cpuPerGib);
    std::printf("%-36s %10.2fx (target 0.90x)\n", "throughput ratio", speedRatio);
    std::printf("%-36s %10.2fx (target 1.20x at most)\n", "CPU ratio", cpuRatio);
    return zk::bench::TargetsMet(speedRatio >= 0.9 && cpuRatio <= 1.2);
}
