// The live stream encoder of one web connection, through its whole path
// (push, worker, drain on a reader thread) with the "streaming 0" settings:
// - frames per CPU-second at 1280x720 and 1920x1080 against ffmpeg -threads 1
//   with the same x264 options writing raw H.264 to a pipe (user + system CPU);
// - the same with mu-law audio (8000 Hz mono 16-bit handed in with each
//   frame) against the video-only figure;
// - push-to-drain latency of each picture (median, p95);
// - how many audio-and-video clients of one 1280x720 camera at 25 frames a
//   second two cores hold, from the audio-and-video figure.

#include "bench/BenchSupport.h"
#include "remote/LiveStreamEncoder.h"

#include "platform/media/Bitmap.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <atomic>
#include <cstring>
#include <mutex>

using namespace zk::bench;
using zk::web::CLiveStreamEncoder;
using zk::web::OwnStreamPacket;

namespace {

constexpr double kFps = 30;
constexpr WAVEFORMATEX kAudio {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};

struct Run {
    double framesPerCpuSecond = 0;
    double medianMs = 0;
    double p95Ms = 0;
};

double Percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    const size_t at = std::min(values.size() - 1, size_t(double(values.size()) * share));
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(at), values.end());
    return values[at];
}

// Every frame through the encoder as fast as it takes them, a reader thread
// draining; CPU of the whole process over the run.
// With `paced`, frames come at the stream's rate (the latency run); else as
// fast as the encoder takes them (the throughput runs), the producer
// sleeping briefly while two frames wait.
Run ThroughEncoder(
    const std::vector<uint8_t>& frames, int w, int h, int count, bool audio, bool paced = false)
{
    const zk::BITMAPINFOHEADER format = zk::MakeRgb32Header(w, h);
    const size_t frameBytes = size_t(w) * size_t(h) * 4;
    CLiveStreamEncoder encoder;
    if (encoder.Start(format, kFps, CLiveStreamEncoder::kOwnStream, audio ? &kAudio : nullptr)
        != zk::S_OK)
        return {};
    std::vector<Clock::time_point> pushed(static_cast<size_t>(count));
    std::vector<double> latencies;
    std::atomic<bool> reading {true};
    std::thread reader([&] {
        QByteArray part;
        std::vector<uint8_t> pending;
        size_t header = audio ? CLiveStreamEncoder::kOwnAudioHeaderBytes
                              : CLiveStreamEncoder::kOwnHeaderBytes;
        size_t video = 0;
        while (reading.load() || encoder.Running()) {
            if (!encoder.Drain(part, [&] { return reading.load(); }))
                break;
            const auto now = Clock::now();
            pending.insert(pending.end(), part.begin(), part.end());
            size_t at = std::min(header, pending.size());
            header -= at;
            while (pending.size() - at >= sizeof(OwnStreamPacket)) {
                OwnStreamPacket p {};
                std::memcpy(&p, pending.data() + at, sizeof p);
                if (pending.size() - at - sizeof p < p.length)
                    break;
                at += sizeof p + p.length;
                if (p.kind == 0 && video < pushed.size())
                    latencies.push_back(
                        std::chrono::duration<double, std::milli>(now - pushed[video++]).count());
            }
            pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(at));
        }
    });
    const std::vector<uint8_t> pcm(size_t(kAudio.nAvgBytesPerSec / kFps) & ~size_t(1), 0x10);
    const auto nap = [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); };
    const double cpu = SelfCpuSeconds();
    const auto begin = Clock::now();
    for (int i = 0; i < count; ++i) {
        const uint8_t* bits = frames.data() + size_t(i) * frameBytes;
        const std::shared_ptr<const uint8_t> frame(bits, [](const uint8_t*) {});
        if (paced)
            std::this_thread::sleep_until(
                begin + std::chrono::microseconds(int64_t(i * 1e6 / kFps)));
        while (encoder.FramesQueued() - encoder.FramesTaken() >= 2)
            nap();
        if (audio)
            encoder.PushAudio(pcm.data(), uint32_t(pcm.size()));
        pushed[size_t(i)] = Clock::now();
        while (!encoder.PushFrame(frame, format, uint32_t(i * 1000 / kFps)))
            nap();
    }
    while (encoder.FramesTaken() != encoder.FramesQueued())
        nap();
    const double used = SelfCpuSeconds() - cpu;
    reading = false;
    encoder.WakeDrain();
    encoder.Stop();
    reader.join();
    return {count / used, Percentile(latencies, 0.5), Percentile(latencies, 0.95)};
}

// ffmpeg with the x264 options "streaming 0" opens the codec layer with:
// bit-rate mode at 512 kbit/s, GOP 300, no B-frames.
double FfmpegFramesPerCpuSecond(const QString& path, int w, int h, int count)
{
    const double before = ChildCpuSeconds();
    Ffmpeg({"-threads", "1", "-f", "rawvideo", "-pix_fmt", "bgra", "-s",
        QStringLiteral("%1x%2").arg(w).arg(h), "-r", "30", "-i", path, "-sws_flags", "bicubic",
        "-pix_fmt", "yuv420p", "-c:v", "libx264", "-threads", "1", "-g", "300", "-keyint_min", "30",
        "-qmin", "10", "-qmax", "51", "-qdiff", "4", "-bf", "0", "-refs", "1", "-me_range", "16",
        "-subq", "1", "-i_qfactor", "0.8", "-trellis", "0", "-qcomp", "0.3", "-b:v", "512k",
        "-maxrate", "563.2k", "-bufsize", "512k", "-motion-est", "dia", "-sc_threshold", "0",
        "-coder", "cavlc", "-partitions", "p4x4", "-direct-pred", "spatial", "-weightp", "none",
        "-aq-mode", "none", "-rc-lookahead", "0", "-fast-pskip", "1", "-b-pyramid", "none",
        "-weightb", "0", "-mixed-refs", "0", "-8x8dct", "0", "-mbtree", "0", "-x264-params",
        "no-deblock=1", "-f", "h264", "-"});
    return count / (ChildCpuSeconds() - before);
}

void Bench(const QTemporaryDir& dir, int w, int h, int count, double* avAt720)
{
    const QString path = dir.filePath(QStringLiteral("frames%1.bgra").arg(h));
    const std::vector<uint8_t> frames = TestSourceFrames(path, w, h, count);
    if (frames.empty())
        return;
    // Runs take turns, three of each; the median of each kind counts.
    ThroughEncoder(frames, w, h, std::min(count, 30), true); // warm-up
    std::vector<double> reference, video, both;
    for (int round = 0; round < zk::bench::Scaled(3, 1); ++round) {
        reference.push_back(FfmpegFramesPerCpuSecond(path, w, h, count));
        video.push_back(ThroughEncoder(frames, w, h, count, false).framesPerCpuSecond);
        both.push_back(ThroughEncoder(frames, w, h, count, true).framesPerCpuSecond);
    }
    const double r = Percentile(reference, 0.5), v = Percentile(video, 0.5),
                 b = Percentile(both, 0.5);
    const Run paced = ThroughEncoder(frames, w, h, count, true, true);
    std::printf(
        "%dp video          ours %7.1f fps/cpu-s  ffmpeg     %7.1f  ratio %.2f\n", h, v, r, v / r);
    std::printf(
        "%dp video+mu-law   ours %7.1f fps/cpu-s  video-only %7.1f  ratio %.2f\n", h, b, v, b / v);
    std::printf("%dp at %.0f fps with audio: push-to-drain median %.1f ms, p95 %.1f ms\n", h, kFps,
        paced.medianMs, paced.p95Ms);
    if (h == 720 && avAt720)
        *avAt720 = b;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    qputenv("ZORVKELM_HOME", dir.path().toUtf8());
    double avAt720 = 0;
    Bench(dir, 1280, 720, zk::bench::Scaled(150, 30), &avAt720);
    Bench(dir, 1920, 1080, zk::bench::Scaled(90, 20), nullptr);
    // Each client has an encoder of its own: two cores give twice the
    // frames per CPU-second, shared by clients of 25 frames a second each.
    std::printf(
        "1280x720 at 25 fps, audio and video: two cores hold %d clients\n", int(2 * avAt720 / 25));
    return 0;
}
