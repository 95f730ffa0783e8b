// The clip writer at 1080p, each figure against a reference measured in the
// same run:
// - CPU per frame of both threads, from AddVideoFrame to the zkd record
//   (H.264, "recording" settings), against ffmpeg -threads 1 encoding the same
//   BGRA frames with the same x264 options to null;
// - the caller's share (colour conversion and queueing) against sws_scale
//   alone on the same frames in this process;
// - frames lost to the 150-record queue limit when frames arrive in real time
//   at 15 and 30 frames per second;
// - the container's cost: CPU per frame of H.264 recording into AVI and MP4
//   against the same frames into zkd;
// - the AVI writer's throughput with large MJPG payloads against a plain
//   write() loop of the same bytes.
// Prints each pair and its ratio.

#include "BenchSupport.h"

#include "platform/process/RunProgram.h"
#include "recording/MovieFile.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <utility>
#include <vector>

using namespace zk;

namespace {

using bench::ChildCpuSeconds;
using bench::Ffmpeg;

constexpr int kW = 1920;
constexpr int kH = 1080;
const int kUniqueFrames = zk::bench::Scaled(30, 8);
const int kRepeats = zk::bench::Scaled(4, 1); // frames encoded: kUniqueFrames x kRepeats
constexpr size_t kFrameBytes = size_t(kW) * kH * 4;

void Report(const char* what, double ours, double reference, const char* unit)
{
    std::printf("%-34s ours %9.2f %s  reference %9.2f %s  ratio %.2f\n", what, ours, unit,
        reference, unit, ours / reference);
}

// A clip writer whose records are counted as the writer thread takes them.
struct CountedMovie {
    CountedMovie()
    {
        movie.SetWriteHookForTesting(
            [this](const recording::ClipQueueNode&) { written.fetch_add(1); });
    }
    std::atomic<int> written {0};
    CMovieFile movie;
};

// Both threads from the first AddVideoFrame to the last record, and the
// caller's thread alone. The caller keeps at most a few pictures queued so
// nothing is dropped.
void BenchWriter(const QTemporaryDir& dir, const std::vector<uint8_t>& frames, const QString& raw)
{
    const BITMAPINFOHEADER format = MakeRgb32Header(kW, kH);
    CountedMovie counted;
    CMovieFile& movie = counted.movie;
    if (movie.OpenWrite(33333, 33333, dir.filePath(QStringLiteral("bench.zkd")), &format, nullptr,
            {}, QStringLiteral("H264"), 0, 0, 0x80, 30)
        != S_OK) {
        std::fprintf(stderr, "OpenWrite failed\n");
        return;
    }
    const int total = kUniqueFrames * kRepeats;
    double caller = 0;
    const double start = bench::ClockCpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < total; ++i) {
        while (i - counted.written.load() > 4)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double before = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        movie.AddVideoFrame(
            frames.data() + size_t(i % kUniqueFrames) * kFrameBytes, uint32_t(i * 100 / 3));
        caller += bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID) - before;
    }
    movie.Close(false);
    const double both = bench::ClockCpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - start;

    const double childBefore = ChildCpuSeconds();
    Ffmpeg(QStringList {"-threads", "1", "-stream_loop", QString::number(kRepeats - 1), "-f",
               "rawvideo", "-pix_fmt", "bgra", "-s", QStringLiteral("%1x%2").arg(kW).arg(kH), "-r",
               "30", "-i", raw, "-vf", "vflip", "-sws_flags", "bicubic", "-pix_fmt", "yuv420p"}
        + bench::RecordingX264Options() + QStringList {"-f", "null", "-"});
    const double reference = ChildCpuSeconds() - childBefore;
    Report("1080p frame to zkd record", both / total * 1000, reference / total * 1000, "ms/frame");

    // sws_scale alone: the same bottom-up frames into a YUV 4:2:0 frame.
    SwsContext* sws = sws_getContext(kW, kH, AV_PIX_FMT_BGRA, kW, kH, AV_PIX_FMT_YUV420P,
        SWS_BICUBIC, nullptr, nullptr, nullptr);
    AVFrame* out = av_frame_alloc();
    out->format = AV_PIX_FMT_YUV420P;
    out->width = kW;
    out->height = kH;
    av_frame_get_buffer(out, 0);
    const double swsStart = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < total; ++i) {
        const uint8_t* bits = frames.data() + size_t(i % kUniqueFrames) * kFrameBytes;
        const uint8_t* src[4] = {bits + size_t(kH - 1) * kW * 4, nullptr, nullptr, nullptr};
        const int stride[4] = {-kW * 4, 0, 0, 0};
        sws_scale(sws, src, stride, 0, kH, out->data, out->linesize);
    }
    const double swsOnly = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID) - swsStart;
    av_frame_free(&out);
    sws_freeContext(sws);
    Report("caller's share per frame", caller / total * 1000, swsOnly / total * 1000, "ms/frame");
}

// CPU of both threads per frame, from the first AddVideoFrame to the closed
// clip, for H.264 into the container of `name`.
double WriterCpuPerFrame(const QTemporaryDir& dir, const std::vector<uint8_t>& frames,
    const QString& name)
{
    const BITMAPINFOHEADER format = MakeRgb32Header(kW, kH);
    CountedMovie counted;
    CMovieFile& movie = counted.movie;
    if (movie.OpenWrite(33333, 33333, dir.filePath(name), &format, nullptr, {},
            QStringLiteral("H264"), 0, 0, 0x80, 30)
        != S_OK) {
        std::fprintf(stderr, "OpenWrite %s failed\n", qPrintable(name));
        return 0;
    }
    const int total = kUniqueFrames * kRepeats;
    const double start = bench::ClockCpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < total; ++i) {
        while (i - counted.written.load() > 4)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        movie.AddVideoFrame(
            frames.data() + size_t(i % kUniqueFrames) * kFrameBytes, uint32_t(i * 100 / 3));
    }
    movie.Close(false);
    return (bench::ClockCpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - start) / total * 1000;
}

void BenchContainers(const QTemporaryDir& dir, const std::vector<uint8_t>& frames)
{
    // Six times each, in turns, so a slow pass does not count against one
    // container only; the lowest figure of each counts.
    double zkd = 1e9, avi = 1e9, mp4 = 1e9;
    for (int pass = 0; pass < 6; ++pass) {
        // A different order each pass.
        for (int k = 0; k < 3; ++k) {
            switch ((pass + k) % 3) {
            case 0:
                zkd = std::min(zkd, WriterCpuPerFrame(dir, frames, QStringLiteral("c.zkd")));
                break;
            case 1:
                avi = std::min(avi, WriterCpuPerFrame(dir, frames, QStringLiteral("c.avi")));
                break;
            default:
                mp4 = std::min(mp4, WriterCpuPerFrame(dir, frames, QStringLiteral("c.mp4")));
            }
        }
    }
    Report("1080p H.264 AVI vs zkd", avi, zkd, "ms/frame");
    Report("1080p H.264 MP4 vs zkd", mp4, zkd, "ms/frame");
}

// The AVI writer alone: 150 MJPG frames are compressed and queued while the
// writer is held, then the writer drains them to the file; the seconds from
// the writer's first record to the closed clip. `payloads` (when given) gets a copy of
// each payload, `bytes` their total.
double AviDrainSeconds(const QTemporaryDir& dir, const std::vector<uint8_t>& frames,
    std::vector<std::vector<uint8_t>>* payloads, size_t* bytes)
{
    const BITMAPINFOHEADER format = MakeRgb32Header(kW, kH);
    std::mutex mutex;
    std::condition_variable released;
    bool go = false;
    *bytes = 0;
    CMovieFile movie;
    // The clock starts when the writer thread takes its first record after
    // the release (not when the scheduler gets round to waking it).
    std::chrono::steady_clock::time_point start;
    bool started = false;
    movie.SetWriteHookForTesting([&](const recording::ClipQueueNode&) {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return go; });
        if (!std::exchange(started, true))
            start = std::chrono::steady_clock::now();
    });
    movie.SetPayloadHookForTesting([&](bool, uint32_t, const uint8_t* data, size_t size) {
        *bytes += size;
        if (payloads)
            payloads->emplace_back(data, data + size);
    });
    if (movie.OpenWrite(33333, 33333, dir.filePath(QStringLiteral("t.avi")), &format, nullptr,
            {}, QStringLiteral("MJPG"), 100, 0, 0x80, 30)
        != S_OK) {
        std::fprintf(stderr, "OpenWrite MJPG failed\n");
        return 0;
    }
    for (int i = 0; i < recording::ClipQueue::kMaxVideoNodes; ++i)
        movie.AddVideoFrame(
            frames.data() + size_t(i % kUniqueFrames) * kFrameBytes, uint32_t(i * 100 / 3));
    {
        std::lock_guard lock(mutex);
        go = true;
    }
    released.notify_all();
    movie.Close(false);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// write() of the same payloads, one call each, into a file in the same folder.
double PlainWriteSeconds(const QTemporaryDir& dir, const std::vector<std::vector<uint8_t>>& payloads)
{
    const QByteArray plain = QFile::encodeName(dir.filePath(QStringLiteral("plain.bin")));
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(plain.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (const auto& p : payloads) {
        if (::write(fd, p.data(), p.size()) != ssize_t(p.size()))
            std::fprintf(stderr, "plain write failed\n");
    }
    ::close(fd);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BenchAviThroughput(const QTemporaryDir& dir, const std::vector<uint8_t>& frames)
{
    // A first run collects the payloads (MJPG output is the same each run);
    // then the best of five of each.
    std::vector<std::vector<uint8_t>> payloads;
    size_t bytes = 0;
    AviDrainSeconds(dir, frames, &payloads, &bytes);
    double avi = 1e9, plain = 1e9;
    for (int pass = 0; pass < 5; ++pass) {
        avi = std::min(avi, AviDrainSeconds(dir, frames, nullptr, &bytes));
        plain = std::min(plain, PlainWriteSeconds(dir, payloads));
    }
    std::printf("%-34s %zu frames, %.1f KB each\n", "AVI MJPG payloads", payloads.size(),
        double(bytes) / double(std::max<size_t>(payloads.size(), 1)) / 1024);
    Report("AVI writer throughput", double(bytes) / avi / 1e6, double(bytes) / plain / 1e6,
        "MB/s");
}

// Frames handed in at a real-time rate, as a camera does; the writer drops
// what does not fit the queue.
void BenchDrops(const QTemporaryDir& dir, const std::vector<uint8_t>& frames, int fps, int seconds)
{
    const BITMAPINFOHEADER format = MakeRgb32Header(kW, kH);
    CountedMovie counted;
    CMovieFile& movie = counted.movie;
    if (movie.OpenWrite(1000000 / fps, 1000000 / fps,
            dir.filePath(QStringLiteral("drops%1.zkd").arg(fps)), &format, nullptr, {},
            QStringLiteral("H264"), 0, 0, 0x80, 30)
        != S_OK)
        return;
    const int total = fps * seconds;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < total; ++i) {
        std::this_thread::sleep_until(
            start + std::chrono::microseconds(int64_t(i) * 1000000 / fps));
        movie.AddVideoFrame(
            frames.data() + size_t(i % kUniqueFrames) * kFrameBytes, uint32_t(i * 1000 / fps));
    }
    movie.Close(false);
    std::printf("%-34s %d of %d frames dropped at %d fps\n", "queue limit",
        total - counted.written.load(), total, fps);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    qputenv("ZORVKELM_HOME", dir.path().toUtf8());
    const QString raw = dir.filePath(QStringLiteral("frames.bgra"));
    const std::vector<uint8_t> frames = zk::bench::TestSourceFrames(raw, kW, kH, kUniqueFrames);
    if (frames.empty())
        return 1;
    BenchWriter(dir, frames, raw);
    BenchDrops(dir, frames, 15, zk::bench::Scaled(10, 1));
    BenchDrops(dir, frames, 30, zk::bench::Scaled(10, 1));
    BenchContainers(dir, frames);
    BenchAviThroughput(dir, frames);
    return 0;
}
