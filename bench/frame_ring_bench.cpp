// Frame ring cost per picture at 640x480, 1280x720 and 1920x1080, each against
// memcpy of one ring frame (width x height x 4 bytes, into five buffers in
// turn like the ring's five slots) measured in the same run:
// every conversion case of BufferCB (through the ring: pacing, conversion,
// commit), the mirror, PutDecodedPicture from yuv420p, and an early picture
// on both paths (dropped by the pacing before any conversion).
// Each case runs in rounds, each right after a round of memcpy; it prints the
// median nanoseconds per frame and the median of the per-round ratios.

#include "bench/BenchSupport.h"
#include "camera/FGCB.h"
#include "camera/PixelHelpers.h"
#include "platform/clock/Clock.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

using namespace zk;

namespace {

constexpr uint32_t kInterval = 2000000;

// Best of several rounds, nanoseconds per call.
double NsPerCall(const std::function<void()>& call, int calls, int rounds = 5)
{
    double best = 1e300;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i)
            call();
        const auto end = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(end - start).count() / calls);
    }
    return best;
}

// The reference, measured right before every round of a case so that both
// meet the same load on a shared machine.
struct Reference {
    std::function<void()> call;
    int calls = 0;
    double best = 1e300;
};

struct Figure {
    double ns; // median of the rounds
    double ratio; // median of each round's ratio to the reference round before it
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

Figure NsAgainst(Reference& reference, const std::function<void()>& call, int calls)
{
    std::vector<double> ns;
    std::vector<double> ratios;
    for (int round = 0; round < zk::bench::Scaled(9, 1); ++round) {
        const double ref = NsPerCall(reference.call, reference.calls, 1);
        reference.best = std::min(reference.best, ref);
        ns.push_back(NsPerCall(call, calls, 1));
        ratios.push_back(ns.back() / ref);
    }
    return {Median(ns), Median(ratios)};
}

std::vector<uint8_t> Noise(size_t bytes)
{
    std::vector<uint8_t> data(bytes);
    std::mt19937 random(42);
    for (auto& b : data)
        b = uint8_t(random());
    return data;
}

struct Row {
    const char* name;
    Figure figure;
};

void RunSize(int w, int h)
{
    const size_t frame = size_t(w) * size_t(h) * 4;
    const int calls = std::max(10, int(400000000 / frame) / zk::bench::Scaled(10, 200));
    std::vector<Row> rows;

    // Into five destinations in turn, as the ring writes its five slots, so
    // that both stay in (or out of) the caches alike.
    std::vector<std::vector<uint8_t>> copyTo(5, std::vector<uint8_t>(frame, 1));
    const std::vector<uint8_t> copyFrom = Noise(frame);
    size_t next = 0;
    Reference memcpyRef;
    memcpyRef.calls = calls;
    memcpyRef.call = [&] {
        std::vector<uint8_t>& to = copyTo[next++ % copyTo.size()];
        std::memcpy(to.data(), copyFrom.data(), frame);
        asm volatile("" : : "r"(to.data()) : "memory");
    };

    TestClock clock;
    FGCB ring(&clock);

    struct Case {
        const char* name;
        bool yuy2;
        size_t bytes;
    } const cases[] = {
        {"YUY2 w x h -> RGB32", true, frame / 2},
        {"YUY2 w x 2h -> RGB32", true, frame},
        {"YUY2 2w x 2h -> RGB32 half", true, 2 * frame},
        {"RGB32 copy", false, frame},
        {"RGB32 2w x 2h -> half", false, 4 * frame},
        {"RGB32 4/3 -> point sampled", false, 16 * frame / 9},
        {"RGB24 -> RGB32", false, 3 * frame / 4},
    };
    for (const Case& c : cases) {
        ring.m_bSourceYuy2 = c.yuy2;
        if (!ring.Reset(w, h, kInterval, 0)) {
            std::fprintf(stderr, "reset failed\n");
            return;
        }
        std::vector<uint8_t> picture = Noise(c.bytes);
        rows.push_back({c.name, NsAgainst(memcpyRef,
                                    [&] {
                                        ring.BufferCB(-1, picture.data(), long(picture.size()));
                                        ring.ReadFrame(nullptr, false);
                                        clock.Advance(kInterval / 10000);
                                    },
                                    calls)});
    }

    std::vector<uint8_t> slot = Noise(frame);
    rows.push_back({"mirror",
        NsAgainst(memcpyRef, [&] { pixels::MirrorRows(slot.data(), w, h, w * 4); }, calls)});

    ring.m_bSourceYuy2 = false;
    ring.Reset(w, h, kInterval, 0);
    ring.CreateScaler(AV_PIX_FMT_YUV420P);
    AVFrame* decoded = av_frame_alloc();
    decoded->format = AV_PIX_FMT_YUV420P;
    decoded->width = w;
    decoded->height = h;
    av_frame_get_buffer(decoded, 0);
    for (int p = 0; p < 3; ++p) {
        const int planeRows = p == 0 ? h : h / 2;
        for (int y = 0; y < planeRows; ++y)
            std::memset(decoded->data[p] + y * decoded->linesize[p], (y * 7 + p * 50) & 0xFF,
                size_t(decoded->linesize[p]));
    }
    rows.push_back({"PutDecodedPicture yuv420p", NsAgainst(memcpyRef,
                                                      [&] {
                                                          ring.PutDecodedPicture(decoded);
                                                          ring.ReadFrame(nullptr, false);
                                                          clock.Advance(kInterval / 10000);
                                                      },
                                                      calls)});

    // Early pictures: the clock stands still, so all but the first two are
    // dropped by the pacing.
    std::vector<uint8_t> yuy2 = Noise(frame / 2);
    ring.m_bSourceYuy2 = true;
    ring.Reset(w, h, kInterval, 0);
    ring.CreateScaler(AV_PIX_FMT_YUV420P);
    for (int i = 0; i < 3; ++i)
        ring.BufferCB(-1, yuy2.data(), long(yuy2.size()));
    rows.push_back({"early picture, BufferCB",
        NsAgainst(memcpyRef, [&] { ring.BufferCB(-1, yuy2.data(), long(yuy2.size())); }, calls * 100)});
    rows.push_back({"early picture, PutDecodedPicture",
        NsAgainst(memcpyRef, [&] { ring.PutDecodedPicture(decoded); }, calls * 100)});
    av_frame_free(&decoded);

    std::printf("\n%dx%d: memcpy of %zu bytes, best %.0f ns\n", w, h, frame, memcpyRef.best);
    for (const Row& r : rows)
        std::printf("  %-36s %12.0f ns  %7.3fx memcpy\n", r.name, r.figure.ns, r.figure.ratio);
}

} // namespace

int main()
{
    RunSize(640, 480);
    RunSize(1280, 720);
    RunSize(1920, 1080);
    return 0;
}
