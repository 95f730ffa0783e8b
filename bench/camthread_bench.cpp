// One round of the camera thread per frame (peek, count, de-interlace, motion
// step, display copy with no display interval, ten web clients taking the
// frame, consume) for de-interlacing modes 0, 1 and 2 at 640x480 and
// 1920x1080, against memcpy of one frame (width x height x 4 bytes) measured
// in the same run. Pictures are put into the ring outside the timed part.
// Prints mean and p99 nanoseconds per frame and both as ratios to memcpy's.

#include "app/RegistryHelpers.h"
#include "bench/BenchSupport.h"
#include "camera/CamThread.h"
#include "camera/CameraWnd.h"
#include "platform/clock/Clock.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <vector>

namespace {

const int kFrames = zk::bench::Scaled(300, 20);
constexpr uint32_t kIntervalHns = 400000; // 25 frames/s

struct Stats {
    double mean = 0;
    double p99 = 0;
};

Stats Summarise(std::vector<double> ns)
{
    std::sort(ns.begin(), ns.end());
    Stats s;
    s.mean = std::accumulate(ns.begin(), ns.end(), 0.0) / double(ns.size());
    s.p99 = ns[std::min(ns.size() - 1, size_t(double(ns.size()) * 0.99))];
    return s;
}

double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
        .count();
}

} // namespace

int main(int argc, char** argv)
{
    char home[] = "/tmp/camthread_bench.XXXXXX";
    if (!::mkdtemp(home)) {
        std::perror("camthread_bench: mkdtemp");
        return 1;
    }
    ::setenv("ZORVKELM_HOME", home, 1);
    QCoreApplication app(argc, argv);

    std::printf("%-10s %-4s %12s %12s %12s %12s %8s %8s\n", "size", "mode", "round mean",
        "round p99", "memcpy mean", "memcpy p99", "x mean", "x p99");
    const struct {
        int w, h;
    } sizes[] = {{640, 480}, {1920, 1080}};
    for (const auto& size : sizes) {
        const size_t bytes = size_t(size.w) * size_t(size.h) * 4;
        std::vector<std::vector<uint8_t>> buffers(6, std::vector<uint8_t>(bytes, 0x55));
        for (int mode = 0; mode <= 2; ++mode) {
            zk::TestClock clock(1000);
            CCameraWnd camera(QStringLiteral("bench"), clock);
            CCameraEngine& engine = *camera.Engine();
            SetRegDword(kRegistryRoot, engine.KeyPath(), QStringLiteral("deint"), zk::DWORD(mode));
            engine.run = true;
            FGCB& ring = engine.frameRing;
            // The surface takes frames of the camera's frame size only.
            camera.SetFrameSize({size.w, size.h});
            if (!ring.Reset(size.w, size.h, kIntervalHns, 0) || !camera.CreateDisplaySurface()) {
                std::fprintf(stderr, "camthread_bench: no ring\n");
                return 1;
            }
            for (int i = 0; i < 10; ++i)
                engine.videoClients.push_back(reinterpret_cast<zk::live::ILiveClient*>(&buffers[0]));

            CamThreadHooks hooks;
            hooks.waitNewData = [](uint32_t, bool) {};
            hooks.mainWindowShown = [] { return true; };
            hooks.ownDesktopWindow = [] { return false; };
            hooks.displayMode = [] { return 0; };
            hooks.liveFrameIntervalMs = [] { return 0u; };
            hooks.displayReset = [] { return false; };
            hooks.audioEnabled = [] { return false; };
            hooks.postingEnabled = [] { return false; };
            // A client that takes the frame: it reads the frame time.
            volatile uint32_t taken = 0;
            hooks.wantsFrame = [](zk::live::ILiveClient*) { return true; };
            hooks.pushFrame = [&taken](zk::live::ILiveClient*, int, int, const zk::live::FramePtr& frame) {
                taken = taken + frame->TimeMs() + frame->Pixels()[0];
                return true;
            };
            CamThreadLoop loop(camera, hooks);
            loop.Begin();

            std::vector<double> roundNs, copyNs;
            for (int i = 0; i < kFrames + 10; ++i) {
                clock.Advance(kIntervalHns / 10000);
                uint8_t* picture = buffers[size_t(i % 5)].data();
                picture[0] = uint8_t(i);
                ring.BufferCB(-1, picture, long(bytes));
                auto start = std::chrono::steady_clock::now();
                loop.Round();
                const double round = Since(start);
                start = std::chrono::steady_clock::now();
                std::memcpy(buffers[5].data(), buffers[size_t((i + 1) % 5)].data(), bytes);
                const double copy = Since(start);
                if (i >= 10) { // warmed up
                    roundNs.push_back(round);
                    copyNs.push_back(copy);
                }
            }
            const Stats r = Summarise(roundNs);
            const Stats c = Summarise(copyNs);
            std::printf("%4dx%-5d %-4d %12.0f %12.0f %12.0f %12.0f %8.2f %8.2f\n", size.w, size.h,
                mode, r.mean, r.p99, c.mean, c.p99, r.mean / c.mean, r.p99 / c.p99);
            engine.run = false;
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}
