// The clip viewer on 1080p H.264 zkd clips (key frames every 30 and every 300
// pictures), each against CClipSource's own read of the same frame in the
// same run:
// - StepForward against CClipSource::NextFrame from the same place: ms per
//   step;
// - ShowFrame at random frames against CClipSource::SeekFraction at the same
//   fractions: ms per frame;
// - painting a frame zoomed to half its size into a 1280 x 720 viewer (the
//   whole window), against QPainter drawing the same source rectangle into
//   the same image rectangle alone.
// Prints each pair and its ratio (target for the first two: at most 1.2).

#include "BenchSupport.h"
#include "BenchZkd.h"

#include "recording/ClipSource.h"
#include "ui/ClipViewerWnd.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

using namespace zk;

namespace {

constexpr int kW = 1920;
constexpr int kH = 1080;
constexpr int kFps = 30;
// At 30 pictures a second, 600 pictures make a 20 s clip and 60 make 2 s. The step counts in main,
// 200 and 10, stay below the matching clip length, so stepping does not reach the end of the clip.
const int kFrames = zk::bench::Scaled(600, 60);

// The gop in the file names keeps the clips apart in the shared folder. `path` is filled in before
// ffmpeg runs, so it is set even when the result is false.
bool MakeZkd(const QTemporaryDir& dir, int gop, QString& path)
{
    const QString h264 = dir.filePath(QStringLiteral("gop%1.h264").arg(gop));
    path = dir.filePath(QStringLiteral("gop%1.zkd").arg(gop));
    // Without B pictures (-bf 0) the stream's decode order is also its display order, so the
    // records can be written in sequence.
    if (!bench::Ffmpeg({"-f", "lavfi", "-i",
            QStringLiteral("testsrc2=size=%1x%2:rate=%3").arg(kW).arg(kH).arg(kFps), "-frames:v",
            QString::number(kFrames), "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
            "yuv420p", "-g", QString::number(gop), "-bf", "0", "-profile:v", "baseline", "-f",
            "h264", h264}))
        return false;
    bench::WriteZkd(h264, path, kW, kH, kFps);
    return true;
}

void CompareSteps(CClipViewerWnd& viewer, const QString& path, int gop, int steps)
{
    CClipSource source;
    source.Open(path);
    source.SetFlip(false);
    // The buffer takes its size from the opened clip's format, so Open has to come first.
    std::vector<uint8_t> picture(source.OutputFormat().biSizeImage);
    viewer.OpenClip(path);
    // Places the reference at the start of the clip before the clock runs, so that the loop below
    // times NextFrame alone.
    source.SeekFraction(picture.data(), 0.0);
    auto begin = bench::Clock::now();
    for (int i = 0; i < steps; ++i)
        viewer.StepForward();
    const double own = bench::Seconds(begin);
    begin = bench::Clock::now();
    for (int i = 0; i < steps; ++i)
        source.NextFrame(picture.data());
    const double reference = bench::Seconds(begin);
    std::printf("StepForward, 1080p zkd, gop %d: %.2f ms/step; CClipSource::NextFrame: %.2f "
                "ms/step; ratio %.3f\n",
        gop, own * 1000 / steps, reference * 1000 / steps, own / reference);
}

void CompareShowFrame(CClipViewerWnd& viewer, const QString& path, int gop, int reads)
{
    CClipSource source;
    source.Open(path);
    source.SetFlip(false);
    std::vector<uint8_t> picture(source.OutputFormat().biSizeImage);
    viewer.OpenClip(path);
    // A fixed seed per gop repeats the same frames from run to run, which keeps the figures
    // comparable.
    std::mt19937 random(gop);
    std::uniform_int_distribution<int> pick(0, CClipViewerWnd::kZkdFrames - 1);
    std::vector<int> frames(static_cast<size_t>(reads));
    for (int& n : frames)
        n = pick(random);
    double own = 0;
    double reference = 0;
    // Both reads of a frame are timed back to back, so a change in the machine's load falls on
    // both sums.
    for (int n : frames) {
        auto begin = bench::Clock::now();
        viewer.ShowFrame(n);
        own += bench::Seconds(begin);
        begin = bench::Clock::now();
        // n is at most kZkdFrames - 1, so the fraction stays below 1. Without the cast, integer
        // division would give 0 for every n.
        source.SeekFraction(picture.data(), double(n) / CClipViewerWnd::kZkdFrames);
        reference += bench::Seconds(begin);
    }
    std::printf("ShowFrame, 1080p zkd, gop %d: %.2f ms/frame; CClipSource::SeekFraction: %.2f "
                "ms/frame; ratio %.3f\n",
        gop, own * 1000 / reads, reference * 1000 / reads, own / reference);
}

void ComparePaint(CClipViewerWnd& viewer, const QString& path, int paints)
{
    viewer.OpenClip(path);
    viewer.resize(1280, 720);
    // Taken once, after the resize and before zooming, so all seven zoom steps use the same screen
    // point.
    const QPoint centre = viewer.mapToGlobal(viewer.ImageRect().center());
    for (int i = 0; i < 7; ++i)
        viewer.Zoom(-120, centre);
    QPixmap target(viewer.size());
    // The frame and both rectangles are read only after the zoom, because the reference must draw
    // the geometry that the viewer paints.
    const QImage frame = viewer.Frame();
    const QRect image = viewer.ImageRect();
    const QRect sourceRect = viewer.SourceRect();
    QImage bare(viewer.size(), QImage::Format_RGB32);
    const double own = bench::MedianNs(paints, [&] { viewer.render(&target); });
    // The painter is built and ended inside the timed call, so its setup counts in the reference.
    const double reference = bench::MedianNs(paints, [&] {
        QPainter p(&bare);
        p.drawImage(image, frame, sourceRect);
    });
    std::printf("Paint, 1080p frame at zoom %.2f into a 1280 x 720 viewer (%dx%d picture): %.2f "
                "ms; QPainter::drawImage of the same rectangles: %.2f ms; ratio %.3f\n",
        viewer.ZoomFactor(), image.width(), image.height(), own / 1e6, reference / 1e6,
        own / reference);
}

} // namespace

int main(int argc, char** argv)
{
    // Must be set before QApplication is constructed, which is when Qt picks its platform plugin;
    // no display is needed then.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    av_log_set_level(AV_LOG_ERROR);
    // Declared before the viewer, so the viewer is destroyed first and the folder with its clips
    // is removed after it.
    QTemporaryDir dir;
    QString gop30;
    QString gop300;
    if (!MakeZkd(dir, 30, gop30) || !MakeZkd(dir, 300, gop300))
        return 1;
    CClipViewerWnd viewer;
    viewer.resize(1280, 720);
    viewer.Create(nullptr);
    // 200 steps from picture 0 pass the key frames at 30, 60 and so on up to 180, while with a gop
    // of 300 they end before picture 300.
    CompareSteps(viewer, gop30, 30, zk::bench::Scaled(200, 10));
    CompareSteps(viewer, gop300, 300, zk::bench::Scaled(200, 10));
    CompareShowFrame(viewer, gop30, 30, zk::bench::Scaled(40, 4));
    // A random picture can lie up to 299 pictures after its key frame here, against 29 in the
    // other clip, so each read can cost far more decoding.
    CompareShowFrame(viewer, gop300, 300, zk::bench::Scaled(10, 2));
    // Runs last because it leaves the shared viewer zoomed.
    ComparePaint(viewer, gop30, zk::bench::Scaled(20, 4));
    return 0;
}
