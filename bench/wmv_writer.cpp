// WMV recording: CPU of the camera thread per frame (AddVideoFrame converts,
// encodes and writes in the caller's thread) at 720p and 1080p, against
// ffmpeg -threads 1 encoding the same BGRA frames with wmv2 and the same
// rate settings into an ASF file, in the same run: at most 1.15x.
// Prints each pair and its ratio.

#include "BenchSupport.h"

#include "recording/MovieFile.h"
#include "recording/WmProfile.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace zk;

namespace {

const int kUniqueFrames = zk::bench::Scaled(60, 10);
const int kRepeats = zk::bench::Scaled(2, 1); // frames encoded: kUniqueFrames x kRepeats
constexpr uint32_t kIntervalUs = 33333;

struct Size {
    int width;
    int height;
    const char* name;
};

// The encoder settings the default profile gives (see OpenWmVideoEncoder):
// bit rate, buffer, rate cap, finest quantiser from the quality, key frames.
QStringList EncoderArgs(const wm::WmProfile& p)
{
    const int qmin = std::clamp(2 + (100 - std::clamp(p.quality, 1, 100)) * 29 / 99, 2, 31);
    const int gop = std::max(1, int(p.keyFrameSeconds * p.framesPerSecond + 0.5));
    return {"-c:v", "wmv2", "-threads", "1", "-b:v", QString::number(p.videoBitRate), "-bufsize",
        QString::number(int64_t(p.videoBitRate) * p.videoBufferMs / 1000), "-maxrate",
        QString::number(p.videoBitRate * 2), "-qmin", QString::number(qmin), "-qmax", "31", "-g",
        QString::number(gop), "-bf", "0"};
}

// Ratio of ours to ffmpeg's, or a negative value on failure.
double BenchSize(const QTemporaryDir& dir, const Size& size)
{
    const QString raw = dir.filePath(QStringLiteral("frames-%1.bgra").arg(size.height));
    const std::vector<uint8_t> frames
        = bench::TestSourceFrames(raw, size.width, size.height, kUniqueFrames);
    if (frames.empty()) {
        std::fprintf(stderr, "no test frames\n");
        return -1;
    }
    const size_t frameBytes = size_t(size.width) * size_t(size.height) * 4;
    const int total = kUniqueFrames * kRepeats;
    wm::WmProfile profile;
    profile.streams = 1;
    profile.framesPerSecond = 1000000.0 / kIntervalUs;

    // Ours: the camera thread's CPU over every AddVideoFrame and the Close.
    const BITMAPINFOHEADER format = MakeRgb32Header(size.width, size.height);
    CMovieFile movie;
    if (movie.OpenWmv(dir.filePath(QStringLiteral("ours.wmv")), &format, nullptr, kIntervalUs, 0,
            &profile, 0x80, kIntervalUs)
        != S_OK) {
        std::fprintf(stderr, "OpenWmv failed\n");
        return -1;
    }
    const double start = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const double processStart = bench::ClockCpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < total; ++i) {
        if (movie.AddVideoFrame(frames.data() + size_t(i % kUniqueFrames) * frameBytes,
                uint32_t(int64_t(i) * kIntervalUs / 1000))
            != S_OK) {
            std::fprintf(stderr, "AddVideoFrame failed\n");
            return -1;
        }
    }
    if (movie.Close(false) != S_OK) {
        std::fprintf(stderr, "Close failed\n");
        return -1;
    }
    const double ours = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
    const double process = bench::ClockCpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart;

    // ffmpeg: the same frames (bottom-up, so turned over as ours are), read
    // raw, converted and encoded with wmv2 into an ASF file.
    const double childBefore = bench::ChildCpuSeconds();
    if (!bench::Ffmpeg(QStringList {"-threads", "1", "-stream_loop", QString::number(kRepeats - 1),
                           "-f", "rawvideo", "-pix_fmt", "bgra", "-s",
                           QStringLiteral("%1x%2").arg(size.width).arg(size.height), "-r", "30",
                           "-i", raw, "-vf", "vflip", "-sws_flags", "bicubic", "-pix_fmt",
                           "yuv420p"}
            + EncoderArgs(profile) + QStringList {"-f", "asf", dir.filePath(QStringLiteral("ffmpeg.wmv"))}))
        return -1;
    const double reference = bench::ChildCpuSeconds() - childBefore;
    std::printf("%-6s WMV frame, camera thread  ours %7.2f ms/frame (all threads %.2f)  ffmpeg "
                "%7.2f ms/frame  ratio %.2f\n",
        size.name, ours / total * 1000, process / total * 1000, reference / total * 1000,
        ours / reference);
    return ours / reference;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The rate control's complaints about the tight default bit rate.
    av_log_set_level(AV_LOG_FATAL);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    bool within = true;
    for (const Size& size : {Size {1280, 720, "720p"}, Size {1920, 1080, "1080p"}}) {
        const double ratio = BenchSize(dir, size);
        if (ratio < 0)
            return 1;
        within = within && ratio <= 1.15;
    }
    std::printf("want <= 1.15x\n");
    return within ? 0 : 2;
}
