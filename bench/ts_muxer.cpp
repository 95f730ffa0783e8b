// The HLS segment writer at 25 frames a second with 8000 Hz mono PCM handed
// in with each frame:
// - the whole path (conversion, H.264 "streaming 0", AAC, the transport
//   stream muxer into a segment) at 1280x720 and 1920x1080, CPU per frame
//   against ffmpeg -threads 1 with the same x264 options and AAC bit rate
//   writing MPEG-TS from the same frames and samples (user + system CPU),
//   also less ffmpeg's own reading of those inputs (-c copy -f null);
// - PushFrame on the camera thread per 1280x720 frame against a memcpy of it;
// - the segment switch on the camera thread (finish the open writer, retire
//   the one before, open the next) through the ring itself.
// The writer takes only raw frames and PCM, so there is no muxing-only figure.

#include "bench/BenchSupport.h"
#include "camera/HlsRing.h"
#include "camera/TsMuxer.h"

#include "platform/clock/Clock.h"
#include "platform/sync/Sync.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

extern "C" {
#include <libavutil/log.h>
}

#include <cmath>
#include <cstring>

using namespace zk::bench;
using zk::hls::HlsSource;

namespace {

constexpr int kFps = 25;
constexpr WAVEFORMATEX kAudio {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
constexpr int kPcmPerFrame = int(kAudio.nAvgBytesPerSec) / kFps;

// The same frames and samples for both sides: in memory for ours, in files
// for ffmpeg.
struct Input {
    int width = 0;
    int height = 0;
    int count = 0;
    std::vector<uint8_t> frames;
    std::vector<uint8_t> pcm;
    QString framesPath;
    QString pcmPath;
    size_t FrameBytes() const { return size_t(width) * size_t(height) * 4; }
};

double Median(std::vector<double> values)
{
    std::nth_element(
        values.begin(), values.begin() + std::ptrdiff_t(values.size() / 2), values.end());
    return values[values.size() / 2];
}

HlsSource Source(const Input& in)
{
    HlsSource source;
    source.frameSize = QSize(in.width, in.height);
    source.intervalHns = 10000000 / kFps;
    source.audio = true;
    source.audioFormat = kAudio;
    return source;
}

// A 1 kHz tone, one frame's share of PCM per frame.
std::vector<uint8_t> Tone(const QString& path, int frames)
{
    std::vector<int16_t> samples(size_t(frames) * kPcmPerFrame / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t(8000 * std::sin(2 * M_PI * 1000 * double(i) / kAudio.nSamplesPerSec));
    std::vector<uint8_t> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
    return bytes;
}

Input MakeInput(const QTemporaryDir& dir, int width, int height, int count)
{
    Input in {width, height, count, {}, {},
        dir.filePath(QStringLiteral("frames%1.bgra").arg(height)),
        dir.filePath(QStringLiteral("tone%1.pcm").arg(count))};
    in.frames = TestSourceFrames(in.framesPath, width, height, count);
    in.pcm = Tone(in.pcmPath, count);
    return in;
}

void Nap()
{
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Pushes `count` frames with their PCM from frame `first` on, retrying a frame
// while the worker still holds the one before; the accepted PushFrame calls'
// wall nanoseconds go to `pushNs`.
void Feed(CTsMuxer& muxer, const Input& in, int first, int count, std::vector<double>* pushNs)
{
    for (int n = first; n < first + count; ++n) {
        const int i = n % in.count;
        muxer.PushAudio(in.pcm.data() + size_t(i) * kPcmPerFrame, kPcmPerFrame);
        const uint8_t* bits = in.frames.data() + size_t(i) * in.FrameBytes();
        for (;;) {
            const auto start = Clock::now();
            if (muxer.PushFrame(uint32_t(n * 1000 / kFps), bits)) {
                if (pushNs)
                    pushNs->push_back(
                        std::chrono::duration<double, std::nano>(Clock::now() - start).count());
                break;
            }
            Nap();
        }
    }
}

// The whole path: every frame and its PCM through one writer into one
// segment; CPU seconds of the whole process from Open to Close.
double OursCpu(const Input& in, int count, std::vector<double>* pushNs)
{
    CTsMuxer muxer;
    zk::hls::HlsTimeline timeline;
    const double cpu = SelfCpuSeconds();
    if (muxer.Open(Source(in), std::make_shared<zk::hls::HlsSegment>(), &timeline) != zk::S_OK) {
        std::fprintf(stderr, "CTsMuxer::Open failed\n");
        return 0;
    }
    Feed(muxer, in, 0, count, pushNs);
    muxer.Close();
    return SelfCpuSeconds() - cpu;
}

QStringList FfmpegInputs(const Input& in)
{
    return {"-threads", "1", "-f", "rawvideo", "-pix_fmt", "bgra", "-s",
        QStringLiteral("%1x%2").arg(in.width).arg(in.height), "-r", QString::number(kFps), "-i",
        in.framesPath, "-f", "s16le", "-ar", "8000", "-ac", "1", "-i", in.pcmPath};
}

double FfmpegCpu(const QStringList& args)
{
    const double before = ChildCpuSeconds();
    Ffmpeg(args);
    return ChildCpuSeconds() - before;
}

// ffmpeg with the x264 options of "streaming 0" (bit-rate mode at 512 kbit/s,
// GOP 300, no B-frames), AAC at the writer's rate for 8000 Hz mono, MPEG-TS
// with the same maximum delay. The frames are bottom-up, so they are flipped
// as the writer's conversion does.
double FfmpegMuxCpu(const Input& in)
{
    return FfmpegCpu(FfmpegInputs(in)
        + QStringList {"-vf", "vflip", "-sws_flags", "bicubic", "-pix_fmt", "yuv420p", "-c:v",
            "libx264", "-threads", "1", "-g", "300", "-keyint_min", "30", "-qmin", "10", "-qmax",
            "51", "-qdiff", "4", "-bf", "0", "-refs", "1", "-me_range", "16", "-subq", "1",
            "-i_qfactor", "0.8", "-trellis", "0", "-qcomp", "0.3", "-b:v", "512k", "-maxrate",
            "563.2k", "-bufsize", "512k", "-motion-est", "dia", "-sc_threshold", "0", "-coder",
            "cavlc", "-partitions", "p4x4", "-direct-pred", "spatial", "-weightp", "none",
            "-aq-mode", "none", "-rc-lookahead", "0", "-fast-pskip", "1", "-b-pyramid", "none",
            "-weightb", "0", "-mixed-refs", "0", "-8x8dct", "0", "-mbtree", "0", "-x264-params",
            "no-deblock=1", "-c:a", "aac", "-b:a",
            QString::number(zk::hls::AacBitrateValue(8000, 1) * 1024), "-max_delay", "700000", "-f",
            "mpegts", "/dev/null"});
}

// ffmpeg only reading the same files (ours has them in memory).
double FfmpegReadCpu(const Input& in)
{
    return FfmpegCpu(FfmpegInputs(in)
        + QStringList {"-map", "0", "-map", "1", "-c", "copy", "-f", "null", "/dev/null"});
}

void WholePath(const Input& in, std::vector<double>* pushNs)
{
    OursCpu(in, std::min(in.count, 20), nullptr); // warm-up
    // Runs take turns, five of each; the median of each kind counts.
    std::vector<double> ours, reference, reading;
    for (int round = 0; round < 5; ++round) {
        reference.push_back(FfmpegMuxCpu(in));
        reading.push_back(FfmpegReadCpu(in));
        ours.push_back(OursCpu(in, in.count, pushNs));
    }
    const double o = Median(ours), r = Median(reference), read = Median(reading);
    const auto perFrameMs = [&](double cpu) { return cpu * 1000 / in.count; };
    std::printf("%dx%d whole path, CPU per frame: ours %.2f ms, ffmpeg %.2f ms (ratio %.2f), "
                "ffmpeg less its reading %.2f ms (ratio %.2f)\n",
        in.width, in.height, perFrameMs(o), perFrameMs(r), o / r, perFrameMs(r - read),
        o / (r - read));
}

// Wall time of the ring's switch, with a few frames into each segment so
// every writer has pictures to finish.
double SwitchMedianMs(const Input& in)
{
    zk::Semaphore lock;
    zk::hls::HlsRing ring(lock, zk::SystemClock());
    ring.Touch(Source(in));
    std::vector<double> ms;
    int n = 0;
    for (int round = 0; round < zk::bench::Scaled(15, 2); ++round) {
        zk::SemaphoreGuard guard(lock);
        if (!ring.writer || !ring.writer->Running())
            break;
        Feed(*ring.writer, in, n, 10, nullptr);
        n += 10;
        // The camera thread retires the writer before last once it has ended.
        while (ring.previous && ring.previous->inUse.load())
            Nap();
        const auto start = Clock::now();
        ring.Next();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    ring.Stop();
    return ms.empty() ? 0 : Median(ms);
}

void PushAndSwitch(const Input& in, const std::vector<double>& pushNs)
{
    std::vector<uint8_t> copy(in.FrameBytes());
    size_t at = 0;
    const double copyNs = MedianNs(zk::bench::Scaled(101, 11), [&] {
        std::memcpy(copy.data(), in.frames.data() + at, copy.size());
        at = (at + copy.size()) % in.frames.size();
    });
    const double push = Median(pushNs);
    std::printf("%dx%d PushFrame %.0f us per frame, memcpy of the frame %.0f us, ratio %.2f\n",
        in.width, in.height, push / 1000, copyNs / 1000, push / copyNs);
    const double switchMs = SwitchMedianMs(in);
    std::printf("%dx%d segment switch %.2f ms (%.2f frame intervals at %d fps)\n", in.width,
        in.height, switchMs, switchMs * kFps / 1000, kFps);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    av_log_set_level(AV_LOG_ERROR);
    QTemporaryDir dir;
    qputenv("ZORVKELM_HOME", dir.path().toUtf8());
    {
        const Input in = MakeInput(dir, 1280, 720, zk::bench::Scaled(100, 12));
        if (in.frames.empty())
            return 1;
        std::vector<double> pushNs;
        WholePath(in, &pushNs);
        PushAndSwitch(in, pushNs);
    }
    const Input in = MakeInput(dir, 1920, 1080, zk::bench::Scaled(60, 8));
    if (in.frames.empty())
        return 1;
    WholePath(in, nullptr);
    return 0;
}
