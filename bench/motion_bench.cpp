// The motion detector: one ProcessFrame that analyses (blobs on, mask off
// and on) at 640x480, 1280x720, 1920x1080 and 3840x2160, and one inside the
// cadence (no analysis), against two references measured in the same run:
// a SIMD absolute-difference pass (_mm_sad_epu8) over two frames of the same
// size, and memcpy of width x height x 4 bytes. Then the worst-case blob scan
// (every other cell changed, checkerboard, at 1366x768 with cell 4) against
// the signature pass of that size, and the CPU share of 64 cameras at
// 640x480 analysing 8 times a second. Medians of many runs; ratios to the
// references are the figures that count.

#include "app/RegistryHelpers.h"
#include "bench/BenchSupport.h"
#include "camera/MotionDetector.h"
#include "platform/clock/Clock.h"
#include "platform/media/Bitmap.h"
#include "platform/registry/Registry.h"

#include <QCoreApplication>

#include <emmintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <vector>

namespace {

const QString kCamera = QStringLiteral("bench");
const QString kMotionKey = QStringLiteral("Cameras\\bench\\Motion");

volatile uint64_t g_sink;

// Sum of absolute differences of two buffers, 16 bytes at a time.
void SadPass(const uint8_t* a, const uint8_t* b, size_t bytes)
{
    __m128i total = _mm_setzero_si128();
    for (size_t i = 0; i + 16 <= bytes; i += 16)
        total = _mm_add_epi64(total,
            _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i))));
    g_sink = uint64_t(_mm_cvtsi128_si64(total))
        + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total)));
}

// A picture of noise with a lighter box whose place depends on `shift`.
std::vector<uint8_t> Picture(int w, int h, int shift, std::mt19937& random)
{
    std::vector<uint8_t> p(size_t(w) * size_t(h) * 4);
    for (uint8_t& b : p)
        b = uint8_t(96 + random() % 32);
    for (int y = h / 3; y < h / 3 + h / 5; ++y)
        for (int x = w / 4 + shift; x < w / 4 + shift + w / 6; ++x)
            std::fill_n(&p[(size_t(y) * size_t(w) + size_t(x)) * 4], 3, 230);
    return p;
}

// A mask as a user draws one: the time stamp's band along the top and a
// region at the right whose edges cut through cells.
void StoreMask(int w, int h)
{
    std::vector<uint8_t> bits(size_t(w) * size_t(h) / 8, 0xFF);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool masked = y < h / 10 || (x > w * 2 / 3 + 3 && y > h / 2 + 5);
            if (masked) {
                const size_t i = size_t(y) * size_t(w) + size_t(x);
                bits[i / 8] = uint8_t(bits[i / 8] & ~(1u << (i % 8)));
            }
        }
    zk::UniqueHKEY key(OpenAppSubKey(kRegistryRoot, kMotionKey));
    zk::RegSetValueEx(
        key.get(), QStringLiteral("maskbits"), zk::REG_BINARY, bits.data(), zk::DWORD(bits.size()));
    SetRegDword(kRegistryRoot, kMotionKey, QStringLiteral("maskw"), zk::DWORD(w));
    SetRegDword(kRegistryRoot, kMotionKey, QStringLiteral("maskh"), zk::DWORD(h));
}

struct Figures {
    double analysis = 0, cadence = 0, sad = 0, copy = 0;
};

Figures Measure(int w, int h, bool mask, int runs)
{
    std::mt19937 random(11);
    const std::vector<uint8_t> a = Picture(w, h, 0, random);
    const std::vector<uint8_t> b = Picture(w, h, w / 40, random);
    std::vector<uint8_t> copy(a.size());
    SetRegDword(kRegistryRoot, kMotionKey, QStringLiteral("mask"), mask ? 1 : 0);
    if (mask)
        StoreMask(w, h);
    zk::TestClock clock(1000);
    CMotionDetector detector(clock);
    if (detector.Allocate(zk::MakeRgb32Header(w, h)) != zk::S_OK
        || detector.LoadSettings(kCamera, 1) != zk::S_OK) {
        std::fprintf(stderr, "motion_bench: no detector at %dx%d\n", w, h);
        std::exit(1);
    }
    // Show motion is off: the frames are only read.
    std::vector<uint8_t> frame = a;
    std::vector<uint8_t> other = b;
    int n = 0;
    const auto analyse = [&] {
        clock.Advance(500);
        if (!detector.ProcessFrame(n++ % 2 ? other.data() : frame.data())) {
            std::fprintf(stderr, "motion_bench: no analysis\n");
            std::exit(1);
        }
    };
    for (int i = 0; i < 8; ++i)
        analyse();
    Figures f;
    f.analysis = zk::bench::MedianNs(runs, analyse);
    f.cadence = zk::bench::MedianNs(runs * 10, [&] {
        clock.Advance(1);
        detector.ProcessFrame(frame.data());
    });
    f.sad = zk::bench::MedianNs(runs, [&] { SadPass(a.data(), b.data(), a.size()); });
    f.copy = zk::bench::MedianNs(runs, [&] {
        std::memcpy(copy.data(), n++ % 2 ? a.data() : b.data(), a.size());
        g_sink = copy[size_t(n) % copy.size()];
    });
    return f;
}

void WorstBlobScan(int runs)
{
    namespace zm = zk::motion;
    const int w = 1366, h = 768;
    const int cell = zm::CellSize(w, h);
    const zm::CellGrid grid {cell, w / cell, h / cell};
    std::vector<uint8_t> counters(grid.Cells());
    for (int r = 0; r < grid.rows; ++r)
        for (int c = 0; c < grid.cols; ++c)
            counters[size_t(r) * size_t(grid.cols) + size_t(c)] = (r + c) % 2 ? 1 : 0;
    zm::BlobScanner scanner;
    scanner.Allocate(grid.cols, grid.rows);
    const double scan = zk::bench::MedianNs(
        runs, [&] { g_sink = uint64_t(scanner.Scan(counters.data()).blobs); });

    std::mt19937 random(5);
    const std::vector<uint8_t> picture = Picture(w, h, 0, random);
    const zm::FrameShape shape = zm::DibShape(w, h, 32);
    std::vector<uint16_t> signatures(grid.Cells());
    std::vector<uint64_t> sums(3 * size_t(grid.cols));
    const double pass = zk::bench::MedianNs(runs, [&] {
        zm::Signatures(picture.data(), shape, grid, nullptr, nullptr, signatures.data(),
            sums.data(), zm::BestSumPath());
        g_sink = signatures[0];
    });
    std::printf("\nworst blob scan %dx%d cell %d (%dx%d cells, checkerboard): %.0f us; "
                "signature pass %.0f us; scan / pass %.2f (target <= 1)\n",
        w, h, cell, grid.cols, grid.rows, scan / 1000, pass / 1000, scan / pass);
}

} // namespace

int main(int argc, char** argv)
{
    char home[] = "/tmp/motion_bench.XXXXXX";
    if (!::mkdtemp(home)) {
        std::perror("motion_bench: mkdtemp");
        return 1;
    }
    ::setenv("ZORVKELM_HOME", home, 1);
    QCoreApplication app(argc, argv);
    SetRegDword(kRegistryRoot, kMotionKey, QStringLiteral("enabled"), 1);

    const struct {
        int w, h, runs;
    } sizes[] = {{640, 480, 400}, {1280, 720, 200}, {1920, 1080, 100}, {3840, 2160, 30}};
    std::printf("%-10s %-5s %10s %10s %10s %10s %8s %8s %10s\n", "size", "mask", "analysis",
        "sad pass", "memcpy", "cadence", "/sad", "/memcpy", "cad/memcpy");
    double vgaAnalysis = 0;
    for (const auto& s : sizes) {
        double off = 0;
        for (const bool mask : {false, true}) {
            const Figures f = Measure(s.w, s.h, mask, zk::bench::Scaled(s.runs, 5));
            std::printf("%4dx%-5d %-5s %8.0fus %8.0fus %8.0fus %8.0fns %8.2f %8.2f %10.5f", s.w,
                s.h, mask ? "on" : "off", f.analysis / 1000, f.sad / 1000, f.copy / 1000, f.cadence,
                f.analysis / f.sad, f.analysis / f.copy, f.cadence / f.copy);
            if (mask)
                std::printf("  mask on / off %.2f", f.analysis / off);
            std::printf("\n");
            if (!mask)
                off = f.analysis;
            if (s.w == 640 && !mask)
                vgaAnalysis = f.analysis;
        }
    }
    std::printf(
        "targets at 1920x1080: analysis <= 1.5 x sad pass and <= 2 x memcpy; mask on <= 1.2 x "
        "off; a call inside the cadence <= 0.001 x memcpy\n");
    WorstBlobScan(zk::bench::Scaled(200, 10));
    const double share = vgaAnalysis * 1e-9 * 8 * 64;
    std::printf(
        "\n64 cameras at 640x480 analysing 8 times a second: %.1f%% of one core\n", share * 100);
    std::filesystem::remove_all(home);
    return 0;
}
