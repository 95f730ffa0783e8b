// The pacing thread's screen pull: a 1920x1080 Xvfb root (24 and 16 bits)
// into 1280x720 frames of a camera's ring.
// - CPU per captured frame of the pull (CapThreadLoop rounds with the screen
//   hook, on a thread of its own at 30 fps) against a bare XShmGetImage plus
//   sws_scale of the same sizes in this program.
// - Delivered against configured frame rate at 5, 15 and 30 fps.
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
};

// The pull at `fps` for `seconds` on this thread: CPU per frame in the ring
// and the delivered rate.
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
    loop.Round(clock.NowMs()); // opens the display
    while (ring.ReadFrame(&view, false)) { }
    const int64_t first = ring.WriteCount();
    const double cpu0 = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const auto begin = bench::Clock::now();
    while (bench::Seconds(begin) < seconds) {
        const std::optional<uint32_t> sleep = loop.Round(clock.NowMs());
        while (ring.ReadFrame(&view, false)) { }
        if (sleep && *sleep)
            clock.Sleep(*sleep);
    }
    const double cpu = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    const double elapsed = bench::Seconds(begin);
    const int64_t frames = ring.WriteCount() - first;
    loop.End();
    return {frames ? cpu / double(frames) : 0, double(frames) / elapsed / fps};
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
    const bool quick = argc > 1 && std::strcmp(argv[1], "--short") == 0;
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
        if (depth == 24) {
            for (const int fps : {5, 15, 30}) {
                const double rate = fps == 30 ? at30.rate : Pull(display, fps, seconds).rate;
                std::printf(
                    "%d bits, %d fps: delivered/configured %.3f (0.95-1.05)\n", depth, fps, rate);
            }
        }
        ::kill(xvfb, SIGTERM);
        ::waitpid(xvfb, nullptr, 0);
    }
    return 0;
}
