// Camera group composites.
//  1. Tile draw: CCameraGroup::DrawCameraTile of 1920x1080 into a 320x240
//     tile and of 1280x720 into a 240x180 tile, against a bare sws_scale of
//     the same sizes and flags (context made once). Target <= 1.15x.
//  2. Sixteen cameras of 1280x720 at 15 fps draw their tiles into group 0
//     (4x4 tiles, 960x720) as the layout's camera-frame step does (drawing
//     lock tried shared, tile draw, hand-out when due); four "/mjpg/index"
//     readers in a child process. Figure: the server's CPU time (process
//     CPU less the camera threads', all read at the same two moments) per
//     composite handed out, against one bare TurboJPEG encode of that
//     composite. Target <= 1.5x. The bare encode is measured twice: on a
//     quiet machine after the run, and during the run at the hand-out rate
//     on a thread of its own (a fresh copy of the composite each time), that
//     is under the same load as the server's encodes. Also: the camera
//     thread's CPU time per frame in the step. Readers: 4, or the first
//     argument.
//  3. The peer sweep's hold time (the list semaphore is held for it) with
//     1000 records.
//
// The child mode ("--readers N PORT WARMUP SECONDS") is this program re-run.

#include "app/NeighbourServices.h"
#include "app/RegistryHelpers.h"
#include "bench/BenchMjpegReaders.h"
#include "bench/BenchWebServer.h"
#include "platform/media/TileScaler.h"
#include "remote/CameraGroupPlan.h"
#include "remote/PeerRegister.h"
#include "remote/RemoteConnection.h"
#include "tests/remote/LiveTestCamera.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <turbojpeg.h>

#include <pthread.h>
#include <ctime>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cstring>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

using zk::bench::Clock;

std::vector<uint8_t> TestPicture(int width, int height)
{
    std::vector<uint8_t> picture(size_t(width) * size_t(height) * 4);
    zk::test::CounterPicture::Paint(picture.data(), width, height, 0x5A5A);
    return picture;
}

// Thread CPU seconds of the calling thread.
double ThreadCpu()
{
    return zk::bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
}

// Mean thread CPU seconds of `step` over rounds of `count` calls; the best
// round. CPU time, not wall time: the machine may be shared.
template <typename Step>
double BestMean(int rounds, int count, Step step)
{
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        const double begin = ThreadCpu();
        for (int i = 0; i < count; ++i)
            step();
        best = std::min(best, (ThreadCpu() - begin) / count);
    }
    return best;
}

struct TileFigure {
    double drawUs = 0;
    double bareUs = 0;
};

TileFigure MeasureTile(int width, int height, int tiles)
{
    const zk::groups::GroupGrid grid = zk::groups::GridForTiles(tiles);
    CCameraGroup group(QStringLiteral("index"));
    group.MakeComposite(grid);
    const int tileWidth = grid.composite.width() / grid.columns;
    const int tileHeight = grid.composite.height() / grid.rows;
    const std::vector<uint8_t> picture = TestPicture(width, height);
    // The tile's own aspect: the picture fills it, as in the bare scale.
    const double aspect = double(tileWidth) / double(tileHeight);
    zk::TileScaler scaler;

    SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_BGR0, tileWidth, tileHeight,
        AV_PIX_FMT_BGR0, zk::TileScaler::Flags(), nullptr, nullptr, nullptr);
    std::vector<uint8_t> out(size_t(tileWidth) * size_t(tileHeight) * 4);
    const uint8_t* const in[4] = {picture.data(), nullptr, nullptr, nullptr};
    const int inStride[4] = {width * 4, 0, 0, 0};
    uint8_t* const outRows[4] = {out.data(), nullptr, nullptr, nullptr};
    const int outStride[4] = {tileWidth * 4, 0, 0, 0};

    TileFigure figure;
    // Interleaved rounds: a change of machine load touches both alike.
    figure.drawUs = 1e9;
    figure.bareUs = 1e9;
    for (int round = 0; round < zk::bench::Scaled(5, 1); ++round) {
        figure.drawUs = std::min(figure.drawUs, 1e6 * BestMean(1, 200, [&] {
            group.DrawCameraTile(scaler, picture.data(), width, height, aspect, tiles - 1);
        }));
        figure.bareUs = std::min(figure.bareUs, 1e6 * BestMean(1, 200, [&] {
            sws_scale(sws, in, inStride, 0, height, outRows, outStride);
        }));
    }
    sws_freeContext(sws);
    return figure;
}

struct FanFigure {
    double serverMsPerComposite = 0;
    double encodeMs = 0;
    double stepUs = 0;
    double stepMaxUs = 0;
    long composites = 0;
    double cameraFps = 0;
    double loadedEncodeMs = 0;
};

bool MeasureGroup(const QString& dataRoot, int readers, FanFigure& figure)
{
    constexpr int kCameras = 16;
    constexpr int kWidth = 1280;
    constexpr int kHeight = 720;
    constexpr int kFps = 15;
    const double kWarmup = zk::bench::Scaled(2.0, 1.0);
    const double kSeconds = zk::bench::Scaled(8.0, 3.0);

    // The cameras' group 0 in a layout the server serves.
    zk::test::LiveTestLayout layout;
    CCameraGroup group(QStringLiteral("index"));
    const zk::groups::GroupGrid grid = zk::groups::GridForTiles(kCameras);
    group.MakeComposite(grid);
    std::vector<std::unique_ptr<CCameraWnd>> cameras;
    for (int i = 0; i < kCameras; ++i) {
        cameras.push_back(std::make_unique<CCameraWnd>(QStringLiteral("cam%1").arg(i)));
        group.members.push_back(cameras.back().get());
    }
    layout.groups.push_back(&group);
    std::shared_mutex drawingLock;

    zk::bench::BenchWebServer server(dataRoot, [&layout] { return &layout; });
    if (!server.Start())
        return false;

    std::atomic<bool> running {true};
    std::atomic<bool> counting {false};
    std::atomic<int64_t> stepNs {0};
    std::atomic<int64_t> steps {0};
    std::atomic<int64_t> stepMaxNs {0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kCameras; ++i) {
        threads.emplace_back([&, i] {
            std::vector<uint8_t> picture = TestPicture(kWidth, kHeight);
            zk::TileScaler scaler;
            const double aspect = double(kWidth) / double(kHeight);
            // The cameras' frames come spread over the frame time.
            auto due = Clock::now() + std::chrono::microseconds(i * 1000000 / kFps / kCameras);
            while (running.load()) {
                std::this_thread::sleep_until(due);
                due += std::chrono::microseconds(1000000 / kFps);
                const double begin = ThreadCpu();
                {
                    std::shared_lock drawing(drawingLock, std::try_to_lock);
                    if (drawing && group.SubscriberCount() > 0)
                        group.DrawCameraTile(scaler, picture.data(), kWidth, kHeight, aspect, i);
                }
                const auto ns = int64_t((ThreadCpu() - begin) * 1e9);
                if (counting.load()) {
                    stepNs += ns;
                    steps += 1;
                    int64_t seen = stepMaxNs.load();
                    while (ns > seen && !stepMaxNs.compare_exchange_weak(seen, ns)) {
                    }
                }
            }
        });
    }
    // The reference under the same load: a bare TurboJPEG encode of a fresh
    // copy of the composite at the hand-out rate, on a thread of its own
    // whose CPU, like the cameras', is not the server's.
    std::atomic<int64_t> loadedEncodeNs {0};
    std::atomic<int64_t> loadedEncodes {0};
    threads.emplace_back([&] {
        tjhandle tj = tjInitCompress();
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        auto due = Clock::now();
        while (running.load()) {
            due += std::chrono::milliseconds(zk::live::SubscriberList::kMinPushIntervalMs);
            std::this_thread::sleep_until(due);
            const zk::live::FramePtr composite = group.CopyComposite();
            if (!composite)
                continue;
            const int w = composite->Width();
            const double begin = ThreadCpu();
            tjCompress2(tj, composite->Pixels(), w, w * 4, composite->Height(), TJPF_BGRX, &jpeg, &size,
                TJSAMP_420, 85, TJFLAG_BOTTOMUP);
            const auto ns = int64_t((ThreadCpu() - begin) * 1e9);
            if (counting.load()) {
                loadedEncodeNs += ns;
                loadedEncodes += 1;
            }
        }
        tjFree(jpeg);
        tjDestroy(tj);
    });
    // The camera threads' CPU clocks, read from here at the same moments as
    // the process's: the server's share is the difference over one window.
    std::vector<clockid_t> cameraClocks(threads.size());
    for (size_t i = 0; i < threads.size(); ++i)
        pthread_getcpuclockid(threads[i].native_handle(), &cameraClocks[i]);
    const auto cameraCpu = [&cameraClocks] {
        double sum = 0;
        for (clockid_t clock : cameraClocks)
            sum += zk::bench::ClockCpuSeconds(clock);
        return sum;
    };

    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
        {QStringLiteral("--readers"), QString::number(readers), QString::number(server.Port()),
            QString::number(kWarmup), QString::number(kSeconds)});
    bool ok = child.waitForStarted(5000);
    std::this_thread::sleep_for(std::chrono::duration<double>(kWarmup));
    counting = true;
    const double cameras0 = cameraCpu();
    const double cpu0 = zk::bench::ClockCpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    const double cpu = zk::bench::ClockCpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    const double cameraThreads = cameraCpu() - cameras0;
    counting = false;
    running = false;
    for (std::thread& thread : threads)
        thread.join();
    ok = ok && child.waitForFinished(30000) && child.exitCode() == 0;
    const QStringList counts
        = QString::fromLatin1(child.readAllStandardOutput()).simplified().split(u' ', Qt::SkipEmptyParts);
    group.DropSubscribers();
    server.Stop();
    {
        zk::SemaphoreGuard guard(layout.semaphore);
        layout.groups.clear();
    }
    if (!ok || counts.size() != readers)
        return false;
    for (const QString& count : counts)
        figure.composites = std::max(figure.composites, count.toLong());
    if (figure.composites == 0)
        return false;
    figure.serverMsPerComposite = (cpu - cameraThreads) * 1000.0 / double(figure.composites);
    figure.stepUs = double(stepNs.load()) / 1000.0 / double(std::max<int64_t>(1, steps.load()));
    figure.stepMaxUs = double(stepMaxNs.load()) / 1000.0;
    figure.cameraFps = double(steps.load()) / kSeconds / kCameras;
    figure.loadedEncodeMs = double(loadedEncodeNs.load()) / 1e6 / double(std::max<int64_t>(1, loadedEncodes.load()));

    // The reference: one TurboJPEG encode of the composite as it is now, at
    // the server's quality and subsampling.
    const zk::live::FramePtr composite = group.CopyComposite();
    if (!composite)
        return false;
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int w = composite->Width();
    const int h = composite->Height();
    figure.encodeMs = 1000.0 * BestMean(5, 40, [&] {
        tjCompress2(tj, composite->Pixels(), w, w * 4, h, TJPF_BGRX, &jpeg, &size, TJSAMP_420, 85,
            TJFLAG_BOTTOMUP);
    });
    tjFree(jpeg);
    tjDestroy(tj);
    return true;
}

// The sweep of 1000 records, half of them silent past the limit.
double MeasureSweepUs()
{
    zk::TestClock clock(100000);
    std::vector<CRemoteConnection*> list;
    double best = 1e9;
    for (int round = 0; round < 20; ++round) {
        for (CRemoteConnection* record : list)
            delete record;
        list.clear();
        for (uint32_t i = 0; i < 1000; ++i) {
            bool isNew = false;
            zk::web::RegisterPeer(list, 0x0A000000u + i, QStringLiteral("cam"), clock, isNew);
            if (i == 499)
                clock.Advance(zk::web::kPeerSilenceMs + 1000);
        }
        const double begin = ThreadCpu();
        zk::web::SweepPeers(list, clock.NowMs32());
        best = std::min(best, (ThreadCpu() - begin) * 1e6);
    }
    for (CRemoteConnection* record : list)
        delete record;
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::strcmp(argv[1], "--readers") == 0)
        return zk::bench::RunMjpegReaders(
            std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]), std::atof(argv[5]), "/mjpg/index");

    QCoreApplication application(argc, argv);
    QTemporaryDir dir;
    ::setenv("ZORVKELM_HOME", qPrintable(dir.path()), 1);

    std::printf("group_tiles: tile draw against a bare sws_scale of the same sizes and flags\n");
    const struct {
        int width, height, tiles;
    } sizes[] = {{1920, 1080, 4}, {1280, 720, 16}};
    for (const auto& size : sizes) {
        const TileFigure tile = MeasureTile(size.width, size.height, size.tiles);
        const zk::groups::GroupGrid grid = zk::groups::GridForTiles(size.tiles);
        std::printf("  %dx%d -> %dx%d: draw %.1f us, bare %.1f us, ratio %.2fx (target <= 1.15x)\n", size.width,
            size.height, grid.composite.width() / grid.columns, grid.composite.height() / grid.rows, tile.drawUs,
            tile.bareUs, tile.drawUs / tile.bareUs);
    }

    // Readers of group 0: 4 unless given.
    const int readers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
    FanFigure fan;
    if (!MeasureGroup(dir.path(), readers, fan)) {
        std::fprintf(stderr, "group_tiles: the group run failed\n");
        return 1;
    }
    std::printf("group_tiles: 16 cameras 1280x720 at 15 fps into group 0 (960x720), %d MJPEG readers\n", readers);
    std::printf("  composites handed out %ld (%.1f/s), camera frames %.1f/s each\n", fan.composites,
        double(fan.composites) / 8.0, fan.cameraFps);
    std::printf("  server CPU per composite %.2f ms, bare TurboJPEG encode %.2f ms, ratio %.2fx (target <= 1.5x)\n",
        fan.serverMsPerComposite, fan.encodeMs, fan.serverMsPerComposite / fan.encodeMs);
    std::printf("  bare TurboJPEG encode under the same load %.2f ms, ratio %.2fx\n", fan.loadedEncodeMs,
        fan.serverMsPerComposite / fan.loadedEncodeMs);
    std::printf("  camera thread CPU per frame in the tile step: mean %.1f us, longest %.1f us\n", fan.stepUs,
        fan.stepMaxUs);
    std::printf("group_tiles: sweep of 1000 records held the list for %.1f us\n", MeasureSweepUs());
    return 0;
}
