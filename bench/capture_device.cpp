// Local capture devices, each figure a ratio against a reference on the same
// frames:
// - 1080p MJPEG from the fake V4L2 device through the capture graph into the
//   frame ring (capture thread, decode, BufferCB, a consumer draining the
//   ring), against a bare TurboJPEG decode loop: frames per CPU-second.
// - 640x480 YUYV the same way, against FGCB::BufferCB called in a loop.
// - The X11 screen source grabbing 1920x1080 of an Xvfb screen, against
//   ffmpeg -f x11grab of the same screen: CPU per frame.
// --short runs smaller counts for a quick check.

#include "bench/BenchSupport.h"
#include "camera/FGCB.h"
#include "platform/clock/Clock.h"
#include "platform/media/ScreenCaptureDevice.h"
#include "platform/media/V4l2CaptureDevice.h"
#include "sources/CaptureGraph.h"
#include "tests/support/FakeV4l2Kernel.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <linux/videodev2.h>
#include <signal.h>
#include <sys/wait.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

using namespace zk;

std::vector<uint8_t> ReadAll(const QString& path)
{
    std::ifstream in(path.toStdString(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// `count` JPEG pictures of ffmpeg's test source, one per entry.
std::vector<std::vector<uint8_t>> JpegFrames(const QString& dir, int w, int h, int count)
{
    const QString pattern = dir + QStringLiteral("/f%03d.jpg");
    if (!bench::Ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("testsrc2=size=%1x%2:rate=30").arg(w).arg(h),
            QStringLiteral("-frames:v"), QString::number(count), QStringLiteral("-q:v"),
            QStringLiteral("4"), pattern}))
        return {};
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 1; i <= count; ++i)
        frames.push_back(ReadAll(dir + QString::asprintf("/f%03d.jpg", i)));
    return frames;
}

std::vector<std::vector<uint8_t>> RawFrames(const QString& dir, int w, int h, int count)
{
    const QString path = dir + QStringLiteral("/yuyv.raw");
    if (!bench::Ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("testsrc2=size=%1x%2:rate=30").arg(w).arg(h),
            QStringLiteral("-frames:v"), QString::number(count), QStringLiteral("-pix_fmt"),
            QStringLiteral("yuyv422"), QStringLiteral("-f"), QStringLiteral("rawvideo"), path}))
        return {};
    const std::vector<uint8_t> all = ReadAll(path);
    const size_t size = size_t(w) * size_t(h) * 2;
    std::vector<std::vector<uint8_t>> frames;
    for (size_t at = 0; at + size <= all.size(); at += size)
        frames.emplace_back(all.begin() + ptrdiff_t(at), all.begin() + ptrdiff_t(at + size));
    return frames;
}

// Every frame is due: the ring's test clock moves one interval per frame, and
// the frame is consumed at once, so the ring never fills or drops.
constexpr uint32_t kIntervalHns = 333333;
constexpr uint64_t kStepMs = 34;

void Deliver(FGCB& ring, TestClock& clock, uint8_t* buffer, long length)
{
    clock.Advance(kStepMs);
    ring.BufferCB(-1, buffer, length);
    ring.ReadFrame(nullptr, false);
}

// Frames through the graph into the ring: CPU seconds of the capture thread
// per frame (dequeue, conversion, BufferCB), from its first frame to its
// `count`th.
double GraphCpuPerFrame(
    uint32_t fourcc, int w, int h, std::vector<std::vector<uint8_t>> frames, int count, bool yuy2)
{
    test::FakeV4l2Kernel kernel;
    test::FakeV4l2Device device;
    device.formats = {test::FakeV4l2Format {fourcc, {{uint32_t(w), uint32_t(h)}}}};
    kernel.AddDevice(std::move(device));
    kernel.SetFeed(0, std::move(frames));

    TestClock clock;
    FGCB ring(&clock);
    ring.m_bSourceYuy2 = yuy2;
    ring.Reset(w, h, kIntervalHns, 0);
    std::atomic<int> grabbed {0};
    std::atomic<double> first {0};
    std::atomic<double> last {0};
    CaptureGraphServices s;
    s.readDword = [&](const QString& name, uint32_t fallback) {
        return name == QLatin1String("xres") ? uint32_t(w)
            : name == QLatin1String("yres")  ? uint32_t(h)
                                             : fallback;
    };
    s.grab = [&](uint8_t* buffer, long length) {
        Deliver(ring, clock, buffer, length);
        const int n = ++grabbed;
        if (n == 1)
            first = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        else if (n == count)
            last = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    };
    s.fillNextSlot = [&](long length, const SlotFill& fill, const SlotSource& source) {
        clock.Advance(kStepMs);
        const SlotFillResult result = ring.DecodeIntoSlot(length, fill, source);
        ring.ReadFrame(nullptr, false);
        const int n = ++grabbed;
        if (n == 1)
            first = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        else if (n == count)
            last = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        return result;
    };
    s.providers = {std::make_shared<V4l2CaptureProvider>(kernel.Io())};
    CCaptureGraph graph(std::move(s));
    CCaptureGraph::Camera camera;
    camera.deviceName = QStringLiteral("Fake Camera");
    camera.intervalHns = kIntervalHns;
    QSize size;
    if (graph.BuildCaptureGraph(camera, false, size) < 0) {
        std::fprintf(stderr, "capture_device: build failed\n");
        return 0;
    }
    while (grabbed < count)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    graph.StopCaptureGraph();
    return (last - first) / (count - 1);
}

double TurboJpegCpuPerFrame(
    const std::vector<std::vector<uint8_t>>& frames, int w, int h, int count)
{
    tjhandle tj = tjInitDecompress();
    std::vector<uint8_t> out(size_t(w) * size_t(h) * 4);
    const double cpu0 = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < count; ++i) {
        const auto& f = frames[size_t(i) % frames.size()];
        tjDecompress2(tj, f.data(), f.size(), out.data(), w, w * 4, h, TJPF_BGRX, TJFLAG_BOTTOMUP);
    }
    const double cpu = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    tjDestroy(tj);
    return cpu / count;
}

double BufferCbCpuPerFrame(std::vector<std::vector<uint8_t>> frames, int w, int h, int count)
{
    TestClock clock;
    FGCB ring(&clock);
    ring.m_bSourceYuy2 = true;
    ring.Reset(w, h, kIntervalHns, 0);
    const double cpu0 = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < count; ++i) {
        auto& f = frames[size_t(i) % frames.size()];
        Deliver(ring, clock, f.data(), long(f.size()));
    }
    return (bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0) / count;
}

// CPU seconds per frame of the screen source at 30 frames/s for `seconds`,
// and of ffmpeg x11grab of the same screen.
std::pair<double, double> ScreenCpuPerFrame(int seconds)
{
    std::string display;
    const pid_t xvfb = zk::bench::StartXvfb(display);
    if (xvfb < 0)
        return {0, 0};
    ScreenCaptureDevice device(QByteArray::fromStdString(display), {1920, 1080, 30});
    std::atomic<int> frames {0};
    const double cpu0 = bench::SelfCpuSeconds();
    device.StartStreaming([&](const CapturedFrame&) { ++frames; });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    device.StopStreaming();
    const double ours = (bench::SelfCpuSeconds() - cpu0) / std::max(1, frames.load());

    const double child0 = bench::ChildCpuSeconds();
    const int ffmpegFrames = seconds * 30;
    bench::Ffmpeg({QStringLiteral("-f"), QStringLiteral("x11grab"), QStringLiteral("-framerate"),
        QStringLiteral("30"), QStringLiteral("-video_size"), QStringLiteral("1920x1080"),
        QStringLiteral("-i"), QString::fromStdString(display), QStringLiteral("-frames:v"),
        QString::number(ffmpegFrames), QStringLiteral("-f"), QStringLiteral("null"),
        QStringLiteral("-")});
    const double reference = (bench::ChildCpuSeconds() - child0) / ffmpegFrames;
    ::kill(xvfb, SIGTERM);
    ::waitpid(xvfb, nullptr, 0);
    return {ours, reference};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const bool quick = (argc > 1 && std::strcmp(argv[1], "--short") == 0) || zk::bench::Smoke();
    QTemporaryDir dir;
    const int count = quick ? 60 : 600;

    const auto jpegs = JpegFrames(dir.path(), 1920, 1080, 30);
    if (jpegs.empty())
        return 1;
    // Rounds alternate between the two; the best of each counts (the machine
    // may be shared).
    double mjpegGraph = 1e9;
    double mjpegBare = 1e9;
    for (int round = 0; round < 3; ++round) {
        mjpegBare = std::min(mjpegBare, TurboJpegCpuPerFrame(jpegs, 1920, 1080, count / 2));
        mjpegGraph = std::min(
            mjpegGraph, GraphCpuPerFrame(V4L2_PIX_FMT_MJPEG, 1920, 1080, jpegs, count / 2, false));
    }
    std::printf("1080p MJPEG into the ring: %.2f ms CPU/frame, bare TurboJPEG %.2f ms: ratio %.2f "
                "(>= 0.85)\n",
        mjpegGraph * 1e3, mjpegBare * 1e3, mjpegBare / mjpegGraph);

    const auto raw = RawFrames(dir.path(), 640, 480, 30);
    if (raw.empty())
        return 1;
    double yuyvGraph = 1e9;
    double yuyvBare = 1e9;
    for (int round = 0; round < 3; ++round) {
        yuyvBare = std::min(yuyvBare, BufferCbCpuPerFrame(raw, 640, 480, count * 2));
        yuyvGraph = std::min(
            yuyvGraph, GraphCpuPerFrame(V4L2_PIX_FMT_YUYV, 640, 480, raw, count * 2, true));
    }
    std::printf("640x480 YUYV into the ring: %.3f ms CPU/frame, BufferCB loop %.3f ms: ratio %.2f "
                "(>= 0.9)\n",
        yuyvGraph * 1e3, yuyvBare * 1e3, yuyvBare / yuyvGraph);

    const auto [screen, x11grab] = ScreenCpuPerFrame(quick ? 2 : 6);
    if (screen > 0 && x11grab > 0)
        std::printf(
            "1080p screen grab: %.2f ms CPU/frame, ffmpeg x11grab %.2f ms: ratio %.2f (<= 1.3)\n",
            screen * 1e3, x11grab * 1e3, screen / x11grab);
    return 0;
}
