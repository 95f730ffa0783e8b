// CClipStream playing a 1080p H.264 zkd (25 fps, 8 kHz stereo audio whose
// samples count themselves), against a bare loop in the same process that
// decodes the same video records from memory with the same codec layer and
// converts each picture to BGRA:
// - CPU per displayed frame at 1x (the player's threads, and the whole
//   process with the caller's frame copies) against the bare loop's CPU per
//   frame, run flat out and paced at the clip's rate (target: at most 1.15);
// - the highest speed (2, 4, 8, 16) that shows every frame, with no
//   catch-up skip, and its wall time against the clip's length / speed;
// - A/V drift at 1x: the audio taken at the sound card's pace through
//   ReadAudio against the shown frame's time, first seconds against last;
// - the caller's time per delivered frame (wait wakes, FrameCopy) against the
//   bare decode + convert of one frame.
// --seconds N sets the clip length (default 60).

#include "BenchDecode.h"
#include "BenchSupport.h"
#include "BenchZkd.h"

#include "platform/sync/Sync.h"
#include "recording/ClipFrameReader.h"
#include "recording/ClipSource.h"
#include "recording/ClipStream.h"
#include "recording/CodecLayer.h"
#include "recording/ZkdFormat.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

using namespace zk;

namespace {

constexpr int kW = 1920;
constexpr int kH = 1080;
constexpr int kFps = 25;
constexpr uint32_t kRate = 8000;
constexpr uint32_t kSamplesPerFrame = kRate / kFps;
constexpr uint32_t kAudioChunk = 80; // 10 ms of samples, 4 bytes each

struct Clip {
    bench::ZkdClip video;
    std::map<int64_t, uint32_t> timeAt; // video record position -> ms
};

// Stereo 16-bit samples holding their own index (low half left, high right).
std::vector<uint8_t> CountingSamples(uint32_t first, uint32_t count)
{
    std::vector<uint8_t> out(size_t(count) * 4);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t index = first + i;
        std::memcpy(&out[size_t(i) * 4], &index, 4);
    }
    return out;
}

// A zkd of the stream's access units, each followed by its frame's audio.
bool WriteClip(const QString& h264, const QString& path, Clip& clip)
{
    const QString videoOnly = path + ".video";
    clip.video = bench::WriteZkd(h264, videoOnly, kW, kH, kFps);
    BITMAPINFOHEADER video = MakeRgb32Header(kW, kH);
    video.biBitCount = 24;
    video.biCompression = zkd::FourCc("H264");
    const zkd::WaveFormatEx audio {1, 2, kRate, kRate * 4, 4, 16, 1};
    const auto start
        = zkd::EncodeClipStart(1000000 / kFps, audio, zkd::EncodeBitmapInfoHeader(video));
    if (!start)
        return false;
    const auto info = zkd::ParseZkdClip(*start, int64_t(start->size())).clip.value();
    std::ofstream out(path.toStdString(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(start->data()), std::streamsize(start->size()));
    int64_t at = int64_t(start->size());
    const auto record = [&](uint32_t flags, uint32_t time, const uint8_t* data, size_t size) {
        const auto header = zkd::EncodeRecord(info, flags, time, int64_t(size)).value();
        out.write(reinterpret_cast<const char*>(header.data()), 16);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
        at += 16 + int64_t(size);
        return at - int64_t(size);
    };
    for (size_t i = 0; i < clip.video.packets.size(); ++i) {
        const auto time = uint32_t(i * 1000 / kFps);
        const auto& p = clip.video.packets[i];
        const int64_t position
            = record(clip.video.keys[i] ? zkd::kFlagKeyFrame : 0, time, p.data(), p.size());
        clip.timeAt[position] = time;
        const auto samples = CountingSamples(uint32_t(i) * kSamplesPerFrame, kSamplesPerFrame);
        record(zkd::kFlagAudio, time, samples.data(), samples.size());
    }
    return bool(out);
}

// Decodes and converts every record, as the stream's decoder does; with
// `paced` each record waits for its presentation time first, as at 1x.
double BareCpuPerFrame(const Clip& clip, std::vector<uint8_t>& picture, bool paced)
{
    bench::BgraDecoder decoder(kW, kH);
    const double begin = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    int frames = 0;
    const auto wall0 = bench::Clock::now();
    for (size_t i = 0; i < clip.video.packets.size(); ++i) {
        if (paced)
            std::this_thread::sleep_until(wall0 + std::chrono::milliseconds(i * 1000 / kFps));
        if (decoder.Decode(clip.video.packets[i], picture.data()))
            ++frames;
    }
    const double cpu = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID) - begin;
    return cpu / std::max(frames, 1);
}

struct PlayResult {
    int shown = 0;
    double wall = 0;
    double cpu = 0;
    double callerCpu = 0; // the waiting thread's own CPU (wakes and copies)
    double soundCpu = 0; // the thread taking the audio
    double driftStart = 0; // median audio - video ms over the first 3 s
    double driftEnd = 0; // and over the last 3 s
    int underruns = 0;
};

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

PlayResult Play(const QString& path, const Clip& clip, double speed)
{
    PlayResult result;
    CClipStream stream;
    if (stream.Open(path, 0, false, 0.0, 1.0) != S_OK) {
        std::printf("cannot open %s\n", qPrintable(path));
        return result;
    }
    stream.SetSpeed(speed);
    std::atomic<uint32_t> lastSample {0};
    std::atomic<bool> started {false};
    std::atomic<bool> done {false};
    std::vector<std::pair<double, double>> drift; // wall s, audio - video ms
    bench::Clock::time_point begin;
    stream.SetFrameHookForTesting([&](int64_t position) {
        ++result.shown;
        if (!started.load()) {
            begin = bench::Clock::now();
            started = true;
        }
        const auto it = clip.timeAt.find(position);
        if (it != clip.timeAt.end() && result.shown > 1)
            drift.emplace_back(bench::Seconds(begin),
                double(lastSample.load()) * 1000.0 / kRate - double(it->second));
    });
    // Takes the audio at the pace of a sound card from the first frame on.
    std::thread sound([&] {
        const double soundCpu0 = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        std::vector<uint8_t> chunk(kAudioChunk * 4);
        int64_t taken = 0;
        while (!done.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (!started.load())
                continue;
            const auto due = int64_t(bench::Seconds(begin) * kRate * speed);
            while (taken + kAudioChunk <= due && !done.load()) {
                if (!stream.ReadAudio(kAudioChunk * 4, chunk.data())) {
                    ++result.underruns;
                    break;
                }
                uint32_t index = 0;
                std::memcpy(&index, &chunk[chunk.size() - 4], 4);
                lastSample = index;
                taken += kAudioChunk;
            }
        }
        result.soundCpu = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID) - soundCpu0;
    });
    Event frame(EventReset::Auto);
    std::vector<uint8_t> copy;
    const double cpu0 = bench::SelfCpuSeconds();
    const auto wall0 = bench::Clock::now();
    const double caller0 = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    stream.Play(&frame);
    while (!stream.Ended()) {
        if (frame.Wait(100))
            stream.FrameCopy(copy);
    }
    result.callerCpu = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID) - caller0;
    result.wall = bench::Seconds(wall0);
    result.cpu = bench::SelfCpuSeconds() - cpu0;
    done = true;
    sound.join();
    stream.Close();
    std::vector<double> first;
    std::vector<double> last;
    const double end = drift.empty() ? 0 : drift.back().first;
    for (const auto& [at, d] : drift) {
        if (at < 3.0 / speed)
            first.push_back(d);
        if (at > end - 3.0 / speed)
            last.push_back(d);
    }
    result.driftStart = Median(first);
    result.driftEnd = Median(last);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    av_log_set_level(AV_LOG_ERROR);
    int seconds = zk::bench::Scaled(60, 4);
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::max(4, std::atoi(argv[i + 1]));
    QTemporaryDir dir;
    const QString h264 = dir.filePath("clip.h264");
    const QString path = dir.filePath("clip.zkd");
    if (!bench::Ffmpeg({"-f", "lavfi", "-i",
            QStringLiteral("testsrc2=size=%1x%2:rate=%3").arg(kW).arg(kH).arg(kFps), "-frames:v",
            QString::number(seconds * kFps), "-c:v", "libx264", "-preset", "veryfast", "-g", "50",
            "-bf", "0", "-pix_fmt", "yuv420p", h264})) {
        std::printf("ffmpeg failed\n");
        return 1;
    }
    Clip clip;
    if (!WriteClip(h264, path, clip)) {
        std::printf("cannot write %s\n", qPrintable(path));
        return 1;
    }
    const int frames = int(clip.video.packets.size());
    std::vector<uint8_t> picture(size_t(kW) * kH * 4);

    BareCpuPerFrame(clip, picture, false); // warm-up
    // References before and after the stream's run, so a change in the
    // machine's load falls on both sides; each reference is their mean.
    const double tightBefore = BareCpuPerFrame(clip, picture, false);
    const double pacedBefore = BareCpuPerFrame(clip, picture, true);
    const PlayResult one = Play(path, clip, 1.0);
    const double pacedAfter = BareCpuPerFrame(clip, picture, true);
    const double tightAfter = BareCpuPerFrame(clip, picture, false);
    const double tight = (tightBefore + tightAfter) / 2;
    const double paced = (pacedBefore + pacedAfter) / 2;
    const double shown = std::max(one.shown, 1);
    const double whole = one.cpu / shown;
    const double player = (one.cpu - one.callerCpu - one.soundCpu) / shown;
    std::printf("1080p H.264 zkd, %d frames at %d fps, %d s\n", frames, kFps, seconds);
    std::printf("1x: %d/%d frames shown in %.1f s (clip %.1f s)\n", one.shown, frames, one.wall,
        double(frames) / kFps);
    std::printf("bare decode+convert per frame: tight %.2f ms (%.2f / %.2f), paced at 25 fps "
                "%.2f ms (%.2f / %.2f)\n",
        tight * 1000, tightBefore * 1000, tightAfter * 1000, paced * 1000, pacedBefore * 1000,
        pacedAfter * 1000);
    std::printf("CPU per shown frame, player threads: %.2f ms; ratio to tight %.3f, to paced "
                "%.3f\n",
        player * 1000, player / tight, player / paced);
    std::printf("CPU per shown frame, whole process (with the caller's copies and the audio "
                "taker): %.2f ms; ratio to tight %.3f, to paced %.3f\n",
        whole * 1000, whole / tight, whole / paced);
    std::printf(
        "caller per delivered frame (wake + FrameCopy): %.3f ms; ratio to bare frame %.3f\n",
        one.callerCpu * 1000 / shown, one.callerCpu / shown / tight);
    std::printf("A/V (audio taken at card pace - shown frame time): first 3 s %.1f ms, last 3 s "
                "%.1f ms, drift %.1f ms over %.0f s (%.4f%% of the run); audio underruns %d\n",
        one.driftStart, one.driftEnd, one.driftEnd - one.driftStart, one.wall,
        100.0 * (one.driftEnd - one.driftStart) / (one.wall * 1000), one.underruns);

    double held = 1.0;
    for (const double speed : {2.0, 4.0, 8.0, 16.0}) {
        const PlayResult r = Play(path, clip, speed);
        const double ideal = double(frames) / kFps / speed;
        std::printf("speed %g: %d/%d frames shown, wall %.2f s, ratio to clip/speed %.3f\n", speed,
            r.shown, frames, r.wall, r.wall / ideal);
        if (r.shown < frames)
            break;
        held = speed;
    }
    std::printf("highest speed with every frame shown: %g\n", held);
    return 0;
}
