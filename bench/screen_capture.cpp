// The pacing thread's screen pull: a 1920x1080 Xvfb root (24 and 16 bits)
// into 1280x720 frames of a camera's ring.
// - CPU per captured frame of the pull (CapThreadLoop rounds with the screen
//   hook, on a thread of its own at 30 fps) against a bare XShmGetImage plus
//   sws_scale of the same sizes in this program.
// - Delivered against configured frame rate at 5, 15 and 30 fps (24 bits)
//   and 30 fps (16 bits), measured from the first frame in the ring on.
// --short runs shorter.

#include "bench/BenchSupport.h"
#include "camera/CapThread.h"
#include "camera/CapThreadScreen.h"
#include "camera/FGCB.h"
#include "platform/clock/Clock.h"
#include "platform/media/ScreenGrabber.h"
#include "tests/support/ScreenPull.h"

#include <QCoreApplication>

#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <vector>

// Last: Xlib defines macros (None, Status, Bool) other headers use as names.
#include <X11/Xlib.h>

namespace {

using namespace zk;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

struct PullFigures {
    double cpuPerFrame = 0; // seconds
    double rate = 0; // delivered / configured
    int64_t pulled = 0; // frames counted by the loop
    int64_t delivered = 0; // frames in the ring
    int32_t early = 0; // frames the ring dropped as early
};

// The pull at `fps` for `seconds` on this thread: CPU per frame in the ring
// and the delivered rate. The rounds before the first frame reaches the ring
// (the display opening, the scaler's set-up) are not measured.
PullFigures Pull(const std::string& display, int fps, double seconds)
{
    Clock& clock = SystemClock();
    FGCB ring(&clock);
    const uint32_t interval = uint32_t(10000000 / fps);
    ring.Reset(kWidth, kHeight, interval, 0);
    CapThreadScreen screen(QByteArray::fromStdString(display), {});
    CapThreadLoop loop({}, PullMode::Screen,
        test::ScreenPullHooks(screen, ring, QSize(kWidth, kHeight), interval), clock.NowMs());
    FrameView view;
    const auto round = [&] {
        const std::optional<uint32_t> sleep = loop.Round(clock.NowMs());
        while (ring.ReadFrame(&view, false)) { }
        if (sleep && *sleep)
            clock.Sleep(*sleep);
    };
    for (const auto start = bench::Clock::now(); ring.WriteCount() == 0;) {
        if (bench::Seconds(start) > 10)
            return {};
        round();
    }
    // The rate is taken between the first frame and the last one, so that
    // where the measured time starts and ends between two frames does not
    // count.
    const int64_t first = ring.WriteCount();
    const int64_t pulled = loop.FramesPulled();
    const double cpu0 = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const auto begin = bench::Clock::now();
    int64_t written = first;
    double lastAt = 0;
    while (bench::Seconds(begin) < seconds) {
        round();
        if (ring.WriteCount() != written) {
            written = ring.WriteCount();
            lastAt = bench::Seconds(begin);
        }
    }
    const double cpu = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    PullFigures f;
    f.delivered = written - first;
    f.pulled = loop.FramesPulled() - pulled;
    f.early = ring.Dropped();
    f.cpuPerFrame = f.delivered ? cpu / double(f.delivered) : 0;
    f.rate = lastAt > 0 ? double(f.delivered) / lastAt / fps : 0;
    loop.End();
    return f;
}

// XShmGetImage plus sws_scale of the same sizes, `count` times: CPU per frame.
double Bare(const std::string& display, int count)
{
    XDisplayPtr d = OpenXDisplay(QByteArray::fromStdString(display));
    if (!d)
        return 0;
    const int screen = DefaultScreen(d.get());
    ScreenGrabber grabber(d.get(), DisplayWidth(d.get(), screen), DisplayHeight(d.get(), screen));
    ScreenScaler scaler;
    std::vector<uint8_t> out(size_t(kWidth) * kHeight * 4);
    const double cpu0 = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < count; ++i) {
        const XImage* image = grabber.Grab();
        if (image)
            scaler.Convert(*image, out.data(), kWidth, kHeight, false);
    }
    return (bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0) / count;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const bool quick = (argc > 1 && std::strcmp(argv[1], "--short") == 0) || zk::bench::Smoke();
    const double seconds = quick ? 2 : 6;
    std::printf("screen_capture: 1920x1080 root to %dx%d frames (machine shared and loaded)\n",
        kWidth, kHeight);
    for (const int depth : {24, 16}) {
        std::string display;
        const pid_t xvfb = bench::StartXvfb(display, depth);
        if (xvfb < 0) {
            std::printf("Xvfb did not start\n");
            return 1;
        }
        const double bare = Bare(display, quick ? 30 : 120);
        const PullFigures at30 = Pull(display, 30, seconds);
        std::printf("%d bits: pull %.2f ms CPU/frame, bare XShmGetImage+sws_scale %.2f ms: "
                    "ratio %.2f (<= 1.2)\n",
            depth, at30.cpuPerFrame * 1e3, bare * 1e3, bare > 0 ? at30.cpuPerFrame / bare : 0);
        // Every rate at 24 bits; 30 fps at 16 bits.
        for (const int fps : {5, 15, 30}) {
            if (depth == 24 || fps == 30) {
                const PullFigures f = fps == 30 ? at30 : Pull(display, fps, seconds);
                std::printf("%d bits, %d fps: delivered/configured %.3f (0.95-1.05); "
                            "%lld pulled, %lld in the ring, %d dropped by it as early\n",
                    depth, fps, f.rate, (long long)f.pulled, (long long)f.delivered, f.early);
            }
        }
        ::kill(xvfb, SIGTERM);
        ::waitpid(xvfb, nullptr, 0);
    }
    return 0;
}
