// Writing a 1920x1080 snapshot (the settings and the name template, naming, JPEG encoding from the
// bottom-up frame, temporary file, exclusive link, attributes) against tjCompress2 of the same
// frame at the same quality into a kept buffer, measured in the same run: median times per picture
// and their ratio. The same again with the redraw of a 1920x540 frame to its 1920x1080 display
// size, against tjCompress2 of a 1920x1080 frame.

#include "app/RegistryHelpers.h"
#include "bench/BenchSupport.h"
#include "camera/Snapshot.h"
#include "platform/paths/ClipAttributes.h"
#include "recording/MovieFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kQuality = 50;
const int kRounds = zk::bench::Scaled(61, 5);

// A frame with gradients and some noise, so the encoder has real work.
std::vector<uint8_t> MakeFrame(int width, int height)
{
    std::vector<uint8_t> frame(size_t(width) * size_t(height) * 4);
    std::mt19937 random(7);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = frame.data() + (size_t(y) * size_t(width) + size_t(x)) * 4;
            const int noise = int(random() % 24);
            p[0] = uint8_t((x * 255 / width + noise) & 0xFF);
            p[1] = uint8_t((y * 255 / height + noise) & 0xFF);
            p[2] = uint8_t(((x + y) / 8 + noise) & 0xFF);
            p[3] = 0;
        }
    }
    return frame;
}

// The clip index and clips pane are not part of the measured work.
class NoPeers final : public ClipWriterPeers {
public:
    void AddClip(const QString&) override { }
    IClipsPane* ClipsPane() override { return nullptr; }
    CXvidCodec* Xvid() override { return nullptr; }
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double TurboJpegMedian(const std::vector<uint8_t>& frame, int width, int height)
{
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    std::vector<double> times;
    for (int i = 0; i < kRounds; ++i) {
        const auto begin = zk::bench::Clock::now();
        if (tjCompress2(tj, frame.data(), width, width * 4, height, TJPF_BGRX, &jpeg, &size,
                TJSAMP_420, kQuality, TJFLAG_BOTTOMUP)
            != 0) {
            std::fprintf(stderr, "tjCompress2 failed\n");
            std::exit(1);
        }
        times.push_back(zk::bench::Seconds(begin));
    }
    tjFree(jpeg);
    tjDestroy(tj);
    return Median(times);
}

double SnapshotMedian(const std::vector<uint8_t>& frame, int width, int height, QSize display)
{
    zk::JpegEncoder encoder;
    NoPeers peers;
    std::vector<double> times;
    for (int i = 0; i < kRounds; ++i) {
        const auto begin = zk::bench::Clock::now();
        // The naming as the camera does it: the settings read, the default
        // template expanded at a new second each time.
        const SnapshotTarget target = ReadSnapshotTarget(QStringLiteral("Cameras\\bench"),
            QStringLiteral("Bench.%Y%m%d_%H%M%S"), display, kQuality, 1706745599 + i);
        const std::optional<QString> path = WriteSnapshotFile(
            encoder, SnapshotFrame {frame.data(), width, height}, target, peers);
        times.push_back(zk::bench::Seconds(begin));
        if (!path) {
            std::fprintf(stderr, "snapshot failed\n");
            std::exit(1);
        }
        QFile::remove(*path);
        QFile::remove(zk::SidecarPath(*path));
    }
    return Median(times);
}

} // namespace

int main()
{
    QTemporaryDir home;
    setenv("ZORVKELM_HOME", QFile::encodeName(home.path()).constData(), 1);
    const QString folder = home.filePath(QStringLiteral("New"));
    QDir().mkpath(folder);
    SetRegString(kRegistryRoot, QStringLiteral("clips"), folder, QStringLiteral("path"));
    SetRegDword(
        kRegistryRoot, QStringLiteral("Cameras\\bench\\Clips"), QStringLiteral("archive"), 1);

    const std::vector<uint8_t> full = MakeFrame(kWidth, kHeight);
    const std::vector<uint8_t> half = MakeFrame(kWidth, kHeight / 2);
    // Warm-up of both paths (page cache, allocations).
    TurboJpegMedian(full, kWidth, kHeight);
    SnapshotMedian(full, kWidth, kHeight, {});

    const double reference = TurboJpegMedian(full, kWidth, kHeight);
    const double snapshot = SnapshotMedian(full, kWidth, kHeight, {});
    const double redrawn = SnapshotMedian(half, kWidth, kHeight / 2, QSize(kWidth, kHeight));
    std::printf("tjCompress2 1920x1080 q%d: %.3f ms\n", kQuality, reference * 1e3);
    std::printf("snapshot 1920x1080: %.3f ms, ratio %.3f (limit 1.15)\n", snapshot * 1e3,
        snapshot / reference);
    std::printf("snapshot 1920x540 redrawn to 1920x1080: %.3f ms, ratio %.3f\n", redrawn * 1e3,
        redrawn / reference);
    return 0;
}
