// The video filter chain (hflip then eq, as a camera runs them) on BGRX
// frames at 1280 x 720 and 1920 x 1080, against ffmpeg -threads 1
// -filter_threads 1 running "hflip,eq=brightness=0.1" on the same raw frames
// to /dev/null: CPU seconds per frame of each and their ratio.

#include "BenchSupport.h"

#include "sources/VideoFilters.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

using namespace zk;

namespace {

std::vector<uint8_t> ReadAll(const QString& path)
{
    std::ifstream in(path.toStdString(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void Bench(const QTemporaryDir& dir, int w, int h, int frames)
{
    const QString path = dir.filePath(QStringLiteral("frames.raw"));
    const QString size = QStringLiteral("%1x%2").arg(w).arg(h);
    bench::Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30", "-frames:v",
        QString::number(frames), "-pix_fmt", "bgr0", "-f", "rawvideo", path});
    const std::vector<uint8_t> all = ReadAll(path);
    const size_t frameBytes = size_t(w) * size_t(h) * 4;
    if (all.size() < frameBytes * size_t(frames)) {
        std::printf("%s: no frames\n", qPrintable(size));
        return;
    }

    // Ours: each frame copied into a grabber-like buffer, then filtered in
    // place, as the capture thread does.
    vfilters::VideoFilterChain chain(
        {{QStringLiteral("{B888DEE6-B14C-59DC-9EB3-DFA4474A530D}"), {}},
            {QStringLiteral("{7B475540-63C5-5E9E-998C-101DC1147F10}"),
                {{QStringLiteral("brightness"), QStringLiteral("0.1")}}}},
        nullptr);
    std::vector<uint8_t> buffer(frameBytes);
    const double before = bench::ClockCpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    int filtered = 0;
    for (int i = 0; i < frames; ++i) {
        std::copy_n(all.begin() + ptrdiff_t(frameBytes * size_t(i)), frameBytes, buffer.begin());
        filtered += chain.Process(buffer.data(), long(buffer.size()), w, h);
    }
    const double ours = (bench::ClockCpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - before) / frames;

    const double childBefore = bench::ChildCpuSeconds();
    bench::Ffmpeg({"-threads", "1", "-filter_threads", "1", "-f", "rawvideo", "-pix_fmt", "bgr0",
        "-s", size, "-i", path, "-vf", "hflip,eq=brightness=0.1", "-pix_fmt", "bgr0", "-f",
        "rawvideo", "-y", "/dev/null"});
    const double reference = (bench::ChildCpuSeconds() - childBefore) / frames;
    std::printf("%-10s frames %d (filtered %d)  ours %.2f ms/frame  ffmpeg %.2f ms/frame  "
                "ratio %.2f\n",
        qPrintable(size), frames, filtered, ours * 1000, reference * 1000, ours / reference);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    Bench(dir, 1280, 720, zk::bench::Scaled(150, 20));
    Bench(dir, 1920, 1080, zk::bench::Scaled(100, 15));
    return 0;
}
