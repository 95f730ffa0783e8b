// The camera thread's recording step at 1080p with H.264, each figure
// against a reference measured in the same run:
// - the step per frame (decision, limits, indicator and the writer's
//   AddVideoFrame) against AddVideoFrame alone on the same frames, both on
//   the calling thread's CPU;
// - the round that cuts a clip with 150 frames still queued, against an
//   ordinary recording round (wall time), with a draining close on the
//   calling thread beside it, as a step that closes in place would take;
// - frames lost over 10 cuts at 30 frames per second in real time (every
//   frame handed in must reach a clip).

#include "BenchSupport.h"

#include "app/RegistryHelpers.h"

#include "camera/CamThread.h"
#include "camera/CameraWnd.h"
#include "camera/ClipRecorder.h"
#include "recording/MovieFile.h"
#include "recording/ZkdFormat.h"
#include "recording/ZkdReader.h"
#include "recording/ZkdSource.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

using namespace zk;

namespace {

constexpr int kW = 1920;
constexpr int kH = 1080;
const int kUniqueFrames = zk::bench::Scaled(30, 8);
constexpr size_t kFrameBytes = size_t(kW) * kH * 4;

double ThreadCpu()
{
    return bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
}

double Wall()
{
    return bench::ClockCpuSeconds(CLOCK_MONOTONIC);
}

FrameView View(const std::vector<uint8_t>& frames, int i, uint64_t timeMs)
{
    FrameView view;
    view.pixels = const_cast<uint8_t*>(frames.data() + size_t(i % kUniqueFrames) * kFrameBytes);
    view.width = kW;
    view.height = kH;
    view.timeMs = timeMs;
    view.slot = i % kUniqueFrames;
    return view;
}

CamThreadSettings Settings(uint32_t intervalUs, uint32_t breakTimeS)
{
    CamThreadSettings s;
    s.movieType = 1;
    s.movieFormat = 1;
    s.videoCodec = QStringLiteral("H264");
    s.recordingIntervalUs = intervalUs;
    s.movieGroup = breakTimeS != 0;
    s.breakTimeS = breakTimeS;
    return s;
}

// Video records of every clip in a folder.
int64_t RecordedFrames(const QString& folder)
{
    int64_t frames = 0;
    for (const QFileInfo& info :
        QDir(folder).entryInfoList({QStringLiteral("*.zkd")}, QDir::Files)) {
        QFile file(info.filePath());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = file.readAll();
        const std::span<const uint8_t> data(
            reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()));
        const zkd::ZkdParseResult parsed = zkd::ParseZkdClip(data, int64_t(data.size()));
        if (!parsed.clip)
            continue;
        zkd::ZkdMemorySource source(data);
        zkd::ZkdRecordIterator it(*parsed.clip, source, parsed.clip->firstRecord);
        zkd::ZkdRecord record;
        while (it.Next(record) == zkd::ZkdRecordIterator::Step::Record)
            frames += (record.header.flags & zkd::kFlagAudio) ? 0 : 1;
    }
    return frames;
}

// A camera whose recorder writes into `folder`, active from the start.
struct Camera {
    explicit Camera(const QString& folder)
    {
        SetRegString(kRegistryRoot, QStringLiteral("clips"), folder, QStringLiteral("path"));
        camera.SetClipNames(QStringLiteral("bench"), QString());
        camera.Engine()->frameRing.Reset(kW, kH, 333333, 0);
    }
    CCameraWnd camera {QStringLiteral("bench")};
};

void BenchStep(const std::vector<uint8_t>& frames, const QString& root)
{
    const int kFrames = zk::bench::Scaled(120, 20);
    const BITMAPINFOHEADER format = MakeRgb32Header(kW, kH);
    // The writer alone, one frame in flight at a time like the step below.
    double alone = 0;
    {
        CMovieFile movie;
        std::atomic<int> written {0};
        movie.SetWriteHookForTesting([&](const recording::ClipQueueNode&) { ++written; });
        movie.OpenWrite(33333, 33333, root + QStringLiteral("/alone.zkd"), &format, nullptr, {},
            QStringLiteral("H264"), 70, 50, 0x80, 30);
        for (int i = 0; i < kFrames; ++i) {
            while (i - written.load() > 2)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            const double before = ThreadCpu();
            movie.AddVideoFrame(View(frames, i, 0).pixels, uint32_t(i * 33));
            alone += ThreadCpu() - before;
        }
        movie.Close(false);
    }
    // The recording step, through the recorder, on the same frames.
    double step = 0;
    {
        const QString folder = root + QStringLiteral("/step");
        Camera cam(folder);
        const CamThreadSettings s = Settings(33333, 0);
        std::atomic<int> written {0};
        ClipRecorderHooks hooks;
        hooks.makeWriter = [&] {
            auto movie = std::make_unique<CMovieFile>();
            movie->SetWriteHookForTesting([&](const recording::ClipQueueNode&) { ++written; });
            return movie;
        };
        ClipRecorder recorder(cam.camera, s, nullptr, hooks);
        uint64_t grid = 0;
        // The first frame opens the clip; it is not counted.
        recorder.Frame(View(frames, 0, 0), 2000, true, 2000, grid);
        for (int i = 1; i <= kFrames; ++i) {
            while (i - written.load() > 2)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            const double before = ThreadCpu();
            recorder.Frame(
                View(frames, i, uint64_t(i) * 33), 2000 + uint64_t(i) * 33, true, 2000, grid);
            step += ThreadCpu() - before;
        }
        recorder.End(60000);
    }
    std::printf("%-44s ours %7.2f ms  reference %7.2f ms  ratio %.3f (target <= 1.05)\n",
        "recording step per frame vs AddVideoFrame", step / kFrames * 1e3, alone / kFrames * 1e3,
        step / alone);
}

void BenchCut(const std::vector<uint8_t>& frames, const QString& root)
{
    // Ordinary rounds, then one that cuts with 150 frames queued.
    const QString folder = root + QStringLiteral("/cut");
    Camera cam(folder);
    CamThreadSettings s = Settings(33333, 28800);
    int64_t epoch = 1700000000;
    ClipRecorderHooks hooks;
    hooks.epochSeconds = [&] { return epoch; };
    ClipRecorder recorder(cam.camera, s, nullptr, hooks);
    uint64_t grid = 0;
    recorder.Frame(View(frames, 0, 0), 2000, true, 2000, grid);
    double ordinary = 0;
    constexpr int kOrdinary = 30;
    int i = 1;
    for (; i <= kOrdinary; ++i) {
        const double before = Wall();
        recorder.Frame(
            View(frames, i, uint64_t(i) * 33), 2000 + uint64_t(i) * 33, true, 2000, grid);
        ordinary += Wall() - before;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    ordinary /= kOrdinary;
    // Frames faster than the encoder: the queue fills up to its limit.
    for (int n = 0; n < 150; ++n, ++i)
        recorder.Frame(
            View(frames, i, uint64_t(i) * 33), 2000 + uint64_t(i) * 33, true, 2000, grid);
    epoch += 28801; // past the time limit
    const double before = Wall();
    recorder.Frame(View(frames, i, uint64_t(i) * 33), 2000 + uint64_t(i) * 33, true, 2000, grid);
    const double cut = Wall() - before;
    recorder.End(60000);

    // The same queue closed in place.
    CMovieFile movie;
    const BITMAPINFOHEADER format = MakeRgb32Header(kW, kH);
    movie.OpenWrite(33333, 33333, root + QStringLiteral("/inplace.zkd"), &format, nullptr, {},
        QStringLiteral("H264"), 70, 50, 0x80, 30);
    for (int n = 0; n < 150; ++n)
        movie.AddVideoFrame(View(frames, n, 0).pixels, uint32_t(n * 33));
    const double closeStart = Wall();
    movie.Close(false);
    const double inPlace = Wall() - closeStart;
    std::printf("%-44s ours %7.2f ms  reference %7.2f ms  ratio %.2f (target <= 3); "
                "closing in place %.0f ms (%.0fx)\n",
        "round cutting a clip with 150 queued", cut * 1e3, ordinary * 1e3, cut / ordinary,
        inPlace * 1e3, inPlace / ordinary);
}

void BenchLoss(const std::vector<uint8_t>& frames, const QString& root)
{
    // 30 frames per second in real time; a clip cut every second.
    const QString folder = root + QStringLiteral("/loss");
    Camera cam(folder);
    const CamThreadSettings s = Settings(33333, 1);
    ClipRecorder recorder(cam.camera, s, nullptr, {});
    uint64_t grid = 0;
    constexpr int kFps = 30;
    const auto start = std::chrono::steady_clock::now();
    int handed = 0;
    int cuts = -1;
    QString lastPath;
    const auto until = start + std::chrono::milliseconds(10500);
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        std::this_thread::sleep_until(
            start + std::chrono::microseconds(int64_t(i) * 1000000 / kFps));
        const uint64_t ms = uint64_t(i) * 1000 / kFps;
        recorder.Frame(View(frames, i, ms), 2000 + ms, true, 2000, grid);
        ++handed;
        const CMovieFile* writer = recorder.Writer();
        const QString path = writer ? writer->Path() : QString();
        if (path != lastPath && !path.isEmpty()) {
            ++cuts;
            lastPath = path;
        }
    }
    recorder.End(60000);
    const int64_t recorded = RecordedFrames(folder);
    std::printf("%-44s %lld of %d frames lost over %d cuts at %d fps (target 0)\n",
        "frames lost to cuts", static_cast<long long>(handed - recorded), handed, cuts, kFps);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    qputenv("ZORVKELM_HOME", dir.path().toUtf8());
    const QString raw = dir.filePath(QStringLiteral("frames.bgra"));
    const std::vector<uint8_t> frames = bench::TestSourceFrames(raw, kW, kH, kUniqueFrames);
    if (frames.empty())
        return 1;
    BenchStep(frames, dir.path());
    BenchCut(frames, dir.path());
    BenchLoss(frames, dir.path());
    return 0;
}
