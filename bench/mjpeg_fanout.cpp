// Motion JPEG fan-out: a test producer feeds 1280x720 frames at 25 fps into a
// camera's frame ring (no capture or decoding cost), the real camera thread
// hands them to the web server's "/mjpg/" connections, and a child process
// reads the streams with 50 counting readers. Figure: the server process's
// CPU time (user + system) per source frame. Reference: the same with one
// reader, in the same run. Also reported: the share of the frames each reader
// got and the camera thread's hand-off time per frame.
//
// The child mode ("--readers N PORT WARMUP SECONDS") is this program re-run.

#include "app/RegistryHelpers.h"
#include "bench/BenchMjpegReaders.h"
#include "bench/BenchWebServer.h"
#include "remote/WebServer.h"
#include "tests/remote/LiveTestCamera.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 25;

struct Result {
    double cpuPerFrameMs = 0;
    double minShare = 0;
    double meanShare = 0;
    double handOffUs = 0;
    double handOffMaxUs = 0;
};

bool Measure(int readers, int port, zk::test::LiveTestCamera& camera, Result& result)
{
    const double warmup = zk::bench::Scaled(2.0, 1.0);
    const double seconds = zk::bench::Scaled(6.0, 2.0);
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
        {QStringLiteral("--readers"), QString::number(readers), QString::number(port), QString::number(warmup),
            QString::number(seconds)});
    if (!child.waitForStarted(5000))
        return false;
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    const double cpu0 = zk::bench::SelfCpuSeconds();
    const uint32_t frames0 = camera.Counter();
    const int64_t handOffNs0 = camera.m_handOffNs.load();
    const int64_t handOffs0 = camera.m_handOffs.load();
    camera.m_handOffMaxNs = 0;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = zk::bench::SelfCpuSeconds() - cpu0;
    const uint32_t frames = camera.Counter() - frames0;
    const int64_t handOffs = std::max<int64_t>(1, camera.m_handOffs.load() - handOffs0);
    result.handOffUs = double(camera.m_handOffNs.load() - handOffNs0) / 1000.0 / double(handOffs);
    result.handOffMaxUs = double(camera.m_handOffMaxNs.load()) / 1000.0;
    if (!child.waitForFinished(30000) || child.exitCode() != 0) {
        std::fprintf(stderr, "mjpeg_fanout: the reader process failed (%d)\n", child.exitCode());
        return false;
    }
    const QStringList counts = QString::fromLatin1(child.readAllStandardOutput()).simplified().split(u' ', Qt::SkipEmptyParts);
    if (counts.size() != readers || frames == 0) {
        std::fprintf(stderr, "mjpeg_fanout: %lld counts for %d readers, %u frames\n", (long long)counts.size(), readers,
            frames);
        return false;
    }
    result.cpuPerFrameMs = cpu * 1000.0 / double(frames);
    const double expected = kFps * seconds;
    result.minShare = 1e9;
    double sum = 0;
    for (const QString& c : counts) {
        const double share = c.toDouble() / expected;
        result.minShare = std::min(result.minShare, share);
        sum += share;
    }
    result.meanShare = sum / readers;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::strcmp(argv[1], "--readers") == 0)
        return zk::bench::RunMjpegReaders(
            std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]), std::atof(argv[5]), "/mjpg/cam");

    QCoreApplication application(argc, argv);
    QTemporaryDir dir;
    ::setenv("ZORVKELM_HOME", qPrintable(dir.path()), 1);

    zk::test::LiveTestCamera camera(QStringLiteral("cam"), kFps);
    if (!camera.Start(kWidth, kHeight)) {
        std::fprintf(stderr, "mjpeg_fanout: no frame ring\n");
        return 1;
    }
    zk::bench::BenchWebServer server(dir.path(), [&camera] { return &camera.layout; });
    if (!server.Start()) {
        std::fprintf(stderr, "mjpeg_fanout: the server does not listen\n");
        return 1;
    }
    const int port = server.Port();

    // The size of one JPEG of the stream, for the figures' scale.
    long jpegBytes = 0;
    {
        QProcess curl;
        curl.start(QStringLiteral("curl"),
            {QStringLiteral("-s"), QStringLiteral("http://127.0.0.1:%1/image/cam").arg(port)});
        curl.waitForFinished(10000);
        jpegBytes = long(curl.readAllStandardOutput().size());
    }
    Result one, many;
    const int fanOut = argc > 1 ? std::atoi(argv[1]) : 50;
    if (!Measure(1, port, camera, one) || !Measure(fanOut, port, camera, many)) {
        std::fprintf(stderr, "mjpeg_fanout: a reader run failed\n");
        return 1;
    }
    std::printf("mjpeg_fanout: %dx%d at %d fps (JPEG %ld bytes), server CPU (user+system) per source frame\n",
        kWidth, kHeight, kFps, jpegBytes);
    std::printf("  %-12s %10s %12s %12s %14s %14s\n", "readers", "CPU ms", "min share", "mean share", "hand-off us",
        "hand-off max");
    for (const auto& [name, r] : {std::pair {"1 (ref)", one}, std::pair {"50", many}})
        std::printf("  %-12s %10.2f %11.1f%% %11.1f%% %14.1f %14.1f\n", name, r.cpuPerFrameMs, r.minShare * 100,
            r.meanShare * 100, r.handOffUs, r.handOffMaxUs);
    std::printf("  ratio 50 readers / 1 reader: %.2fx (target <= 1.5x; each reader >= 90%% of the frames)\n",
        many.cpuPerFrameMs / one.cpuPerFrameMs);
    server.Stop();
    camera.Stop();
    return 0;
}
