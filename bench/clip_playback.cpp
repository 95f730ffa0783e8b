// The playback window playing a 1080p30 H.264/AAC MP4 into an offscreen
// window, against `ffmpeg -i same.mp4 -f null -` (its user + system CPU) on
// the same file in the same run, before and after the player:
// - 1x: frames shown (written into the window's surface) against the clip's
//   frames (target: none dropped); the player's CPU (every thread but the
//   GUI thread: reading, decoding, conversion and the surface copy) against
//   ffmpeg's (target: at most 1.5), and the whole process's with the GUI
//   thread's paints;
// - 4x: frames shown per second of wall time, and paints per second.
// Without a sound server the sound is decoded and dropped, as ffmpeg's null
// output does with it.
// --seconds N sets the clip length (default 60).

#include "BenchSupport.h"

#include "ui/PlaybackWnd.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QApplication>
#include <QTemporaryDir>
#include <QWidget>

#include <atomic>
#include <cstdio>
#include <cstring>

using namespace zk;

namespace {

constexpr int kW = 1920;
constexpr int kH = 1080;
constexpr int kFps = 30;

struct PlayResult {
    int shown = 0;
    int paints = 0;
    double wall = 0;
    double cpu = 0;
    double guiCpu = 0; // the GUI thread: events and paints
    bool completed = false;
};

PlayResult Play(QWidget& parent, const QString& path, double rate)
{
    PlayResult result;
    CPlaybackWnd playback;
    if (playback.Create(&parent, parent.rect(), path, 0, 0) != S_OK) {
        std::printf("cannot open %s\n", qPrintable(path));
        return result;
    }
    playback.SetRate(rate);
    playback.SetVolume(0);
    playback.Window()->show();
    // The window's own sink with a count of the frames written.
    std::atomic<int> shown {0};
    const auto surface = playback.Window()->Surface();
    playback.Player().SetFrameSink([surface, &shown](const uint8_t* bits, int stride, QSize size) {
        if (surface->WriteTopDown(bits, stride, size))
            ++shown;
    });
    QApplication::processEvents();
    const int paints0 = playback.Window()->PaintCount();
    const double cpu0 = bench::SelfCpuSeconds();
    const double gui0 = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const auto wall0 = bench::Clock::now();
    if (playback.Play() != S_OK)
        return result;
    while (!(result.completed = playback.WaitForEvent(5))) {
        QApplication::processEvents();
        if (bench::Seconds(wall0) > 600)
            break;
    }
    result.wall = bench::Seconds(wall0);
    result.cpu = bench::SelfCpuSeconds() - cpu0;
    result.guiCpu = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID) - gui0;
    result.shown = shown.load();
    result.paints = playback.Window()->PaintCount() - paints0;
    playback.Close();
    return result;
}

// ffmpeg's CPU decoding the file to its null output.
double ReferenceCpu(const QString& path)
{
    const double before = bench::ChildCpuSeconds();
    if (!bench::Ffmpeg({"-i", path, "-f", "null", "-"}))
        return 0;
    return bench::ChildCpuSeconds() - before;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    av_log_set_level(AV_LOG_ERROR);
    int seconds = zk::bench::Scaled(60, 4);
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::max(4, std::atoi(argv[i + 1]));
    QTemporaryDir dir;
    const QString path = dir.filePath("clip.mp4");
    if (!bench::Ffmpeg({"-f", "lavfi", "-i",
            QStringLiteral("testsrc2=size=%1x%2:rate=%3").arg(kW).arg(kH).arg(kFps), "-f", "lavfi",
            "-i", "sine=frequency=1000:sample_rate=48000", "-t", QString::number(seconds), "-c:v",
            "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-threads", "3", "-c:a", "aac",
            path})) {
        std::printf("ffmpeg failed\n");
        return 1;
    }
    const int frames = seconds * kFps;
    QWidget parent;
    parent.resize(1280, 720);
    parent.show();

    ReferenceCpu(path); // warm-up: the file in the page cache
    const double refBefore = ReferenceCpu(path);
    const PlayResult one = Play(parent, path, 1.0);
    const double refAfter = ReferenceCpu(path);
    const double reference = (refBefore + refAfter) / 2;
    const PlayResult four = Play(parent, path, 4.0);

    std::printf("1080p30 H.264/AAC MP4, %d s (%d frames), into a 1280 x 720 offscreen window\n",
        seconds, frames);
    std::printf("ffmpeg -i clip.mp4 -f null -: %.2f s CPU (%.2f before / %.2f after)\n", reference,
        refBefore, refAfter);
    std::printf("1x: %d/%d frames shown (%d dropped), %d paints, wall %.2f s (clip %d s)%s\n",
        one.shown, frames, frames - one.shown, one.paints, one.wall, seconds,
        one.completed ? "" : ", NOT COMPLETED");
    const double player = one.cpu - one.guiCpu;
    std::printf("1x: player CPU (all threads but the GUI's) %.2f s; ratio to ffmpeg %.3f (target "
                "<= 1.5)\n",
        player, reference > 0 ? player / reference : 0.0);
    std::printf("1x: whole process with the GUI thread's paints %.2f s (GUI %.2f s); ratio to "
                "ffmpeg %.3f\n",
        one.cpu, one.guiCpu, reference > 0 ? one.cpu / reference : 0.0);
    std::printf("4x: %d/%d frames shown in %.2f s: %.1f frames shown per second, %.1f paints "
                "per second; wall against clip / 4: %.3f\n",
        four.shown, frames, four.wall, four.shown / std::max(four.wall, 1e-6),
        four.paints / std::max(four.wall, 1e-6), four.wall / (seconds / 4.0));
    return one.completed && four.completed ? 0 : 1;
}
