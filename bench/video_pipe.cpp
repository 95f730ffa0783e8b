// The console video pipe's server against a bare Unix-socket writer/reader
// pair moving the same frames in the same run, for one 1920 x 1080 camera and
// for sixteen 640 x 480 cameras at 30 frames a second:
// - received MB/s of a console reading as fast as it can, against the pair;
// - the server thread's CPU per frame, against the pair's memcpy + send;
// - the camera-list semaphore held per pass, against one 1920 x 1080 memcpy;
// - the latency from a frame's commit in the ring to its arrival.

#include "app/SharedStatusBlock.h"
#include "bench/BenchSupport.h"
#include "camera/CameraWnd.h"
#include "camera/VideoPipe.h"
#include "platform/clock/Clock.h"
#include "platform/sync/Sync.h"

#include <QtEndian>

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace zk;
using WallClock = std::chrono::steady_clock;

namespace {

// One length serves both RunPair and RunServer, so their figures cover equal spans.
const double kRunSeconds = zk::bench::Scaled(5.0, 1.0);
constexpr uint32_t kInterval30 = 333333;

// Both ends of a latency figure come from this monotonic clock in one process, so a stamp written
// by the producing thread can be subtracted directly on the reading thread.
int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(WallClock::now().time_since_epoch())
        .count();
}

// The frame rate is no field here: Produce and RunPair each fix it with their own 33333
// microsecond step, so the two must change together.
struct Scenario {
    const char* name;
    int cameras;
    int width;
    int height;
};

// RunPair has no camera list and leaves holdPerPassUs at 0.
struct Figures {
    double mbPerSecond = 0;
    double cpuPerFrameUs = 0;
    double holdPerPassUs = 0;
    double latencyMs = 0;
    uint64_t frames = 0;
};

// Frames of `cameras` rings at 30 a second, each stamped with its commit time
// in its first 8 bytes.
void Produce(std::vector<std::shared_ptr<CCameraEngine>>& engines, std::atomic<bool>& stop)
{
    uint8_t seed = 0;
    WallClock::time_point next = WallClock::now();
    while (!stop.load()) {
        for (auto& engine : engines) {
            FrameView slot = engine->frameRing.NextWriteSlot();
            // A camera without a free slot just misses this round; the others still get their
            // frame.
            if (!slot)
                continue;
            // The fill comes before the stamp and leaves its 8 bytes alone, so the time spent
            // filling does not count as latency.
            std::memset(slot.pixels + 8, seed, slot.Bytes() - 8);
            const int64_t stamp = NowNs();
            std::memcpy(slot.pixels, &stamp, 8);
            engine->frameRing.CommitPulledFrame(slot);
            engine->frameRing.ReadFrame(nullptr, false);
        }
        ++seed;
        // The deadline advances from the previous deadline, not from the current time, so a slow
        // round does not shift the schedule: the next sleeps return at once until the loop has
        // caught up.
        next += std::chrono::microseconds(33333);
        std::this_thread::sleep_until(next);
    }
}

// Reads frames until the stream ends; bytes, frames and the summed latency.
struct ReadTotals {
    uint64_t bytes = 0;
    uint64_t frames = 0;
    double latencyMs = 0;
};
// `read` follows the recv convention: a positive byte count, 0 at the end, negative with errno
// set. `beat` runs before every attempt, including the retries after a timeout.
template <typename ReadFn> ReadTotals ReadFrames(ReadFn read, const std::function<void()>& beat)
{
    ReadTotals totals;
    std::vector<char> buffer;
    // A stream read may deliver only part of a header or frame, so this loops until the full size
    // is in. False means the stream ended or failed first, and the incomplete frame is not
    // counted.
    auto exactly = [&](char* into, size_t size) {
        while (size > 0) {
            beat();
            const ssize_t n = read(into, size);
            // A timeout keeps the bytes already read, as `into` and `size` stay unchanged.
            if (n < 0 && errno == ETIMEDOUT)
                continue;
            if (n <= 0)
                return false;
            into += n;
            size -= size_t(n);
        }
        return true;
    };
    for (;;) {
        char header[8];
        if (!exactly(header, 8))
            return totals;
        // The payload length is in header bytes 4 to 7, little-endian. Bytes 0 to 3 are not needed
        // for the totals; RunPair puts the camera index there.
        const uint32_t bytes = qFromLittleEndian<uint32_t>(header + 4);
        buffer.resize(bytes);
        if (!exactly(buffer.data(), bytes))
            return totals;
        int64_t stamp = 0;
        std::memcpy(&stamp, buffer.data(), 8);
        // The clock is read once the whole payload is in, so latency covers the full transfer and
        // not just the first byte. A difference of 2,500,000 ns adds 2.5 ms.
        totals.latencyMs += double(NowNs() - stamp) / 1e6;
        // The 8 header bytes count as well: a 1920 x 1080 frame adds 8,294,400 + 8 = 8,294,408.
        totals.bytes += bytes + 8;
        ++totals.frames;
    }
}

Figures RunServer(const Scenario& s)
{
    auto block = std::make_unique<SharedStatusBlock>();
    ResetSharedStatusBlock(*block);
    std::vector<std::shared_ptr<CCameraEngine>> engines;
    std::vector<PipeCamera> cameras;
    for (int i = 0; i < s.cameras; ++i) {
        auto engine = std::make_shared<CCameraEngine>(SystemClock());
        engine->frameRing.Reset(s.width, s.height, kInterval30, 0);
        engine->frameRing.m_bStop = false;
        PipeCamera camera;
        camera.engine = engine;
        camera.slot = ClaimCameraSlot(*block, 0);
        camera.facts = {true, camera.slot->slotIndex, false};
        cameras.push_back(camera);
        engines.push_back(engine);
    }
    Semaphore listSemaphore;
    std::atomic<int64_t> heldNs {0};
    std::atomic<uint64_t> passes {0};
    VideoPipeServerHooks hooks;
    // Only the PipeCamera entries are copied under the semaphore, no pixels. The clock starts
    // before the guard is taken, so any wait for it is part of the figure.
    hooks.collectCameras = [&](std::vector<PipeCamera>& out, uint32_t waitMs) {
        const int64_t start = NowNs();
        SemaphoreGuard guard(listSemaphore, waitMs);
        out.insert(out.end(), cameras.begin(), cameras.end());
        guard.Release();
        heldNs += NowNs() - start;
        ++passes;
        return true;
    };
    hooks.log = [](const QString&) {};
    VideoPipeServer server(*block, SystemClock(), hooks);
    // Create finishes on this thread before the server thread starts and before the client
    // connects below.
    if (!server.Create()) {
        std::perror("video pipe");
        std::exit(1);
    }
    std::atomic<bool> running {true};
    double serverCpu = 0;
    std::thread serverThread([&] {
        server.Run(running);
        // This clock counts only the calling thread, so it has to be read here, after Run returns.
        // The plain double is read elsewhere only after the join.
        serverCpu = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    });
    std::atomic<bool> stop {false};
    std::thread producer([&] { Produce(engines, stop); });

    NamedPipeClient client;
    if (!client.Connect(kVideoPipeName)) {
        std::perror("connect");
        std::exit(1);
    }
    ReadTotals totals;
    std::thread reader([&] {
        // The reader plays the console: each read attempt first refreshes consoleHeartbeat, so it
        // keeps moving even while no frame arrives.
        totals
            = ReadFrames([&](char* into, size_t size) { return client.ReadWithin(into, size, 33); },
                [&] { StoreShared(block->consoleHeartbeat, SystemClock().NowMs32()); });
    });
    const WallClock::time_point begin = WallClock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kRunSeconds));
    // Frames stop first, then the server, then the client. Close comes before the reader's join
    // because ReadFrames retries after timeouts and returns only on the end of the stream or
    // another error.
    stop = true;
    producer.join();
    running = false;
    StoreShared(block->consoleAttached, 0u);
    serverThread.join();
    const double seconds = bench::Seconds(begin);
    client.Close();
    reader.join();

    Figures f;
    f.frames = totals.frames;
    f.mbPerSecond = double(totals.bytes) / seconds / 1e6;
    // Divides by the frames the server queued, not those received. For example, 0.15 s of CPU over
    // 150 frames gives 1000 us. The lower bound of 1 avoids dividing by zero when nothing was
    // queued.
    f.cpuPerFrameUs = serverCpu / double(std::max<uint64_t>(1, server.FramesQueued())) * 1e6;
    f.holdPerPassUs = double(heldNs.load()) / double(std::max<uint64_t>(1, passes.load())) / 1e3;
    f.latencyMs = totals.latencyMs / double(std::max<uint64_t>(1, totals.frames));
    return f;
}

// The reference: the same frames, copied once and sent on a socket pair.
Figures RunPair(const Scenario& s)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        std::perror("socketpair");
        std::exit(1);
    }
    const size_t bytes = size_t(s.width) * size_t(s.height) * 4;
    // Each camera has its own buffer, so sixteen 640 x 480 cameras cycle through 16 x 1,228,800 =
    // 19,660,800 bytes of source memory instead of copying one cached frame repeatedly.
    std::vector<std::vector<uint8_t>> frames(size_t(s.cameras), std::vector<uint8_t>(bytes, 7));
    std::atomic<bool> stop {false};
    double writerCpu = 0;
    uint64_t sent = 0;
    std::thread writer([&] {
        std::vector<char> out(bytes + 8);
        WallClock::time_point next = WallClock::now();
        while (!stop.load()) {
            for (int c = 0; c < s.cameras; ++c) {
                const int64_t stamp = NowNs();
                std::memcpy(frames[size_t(c)].data(), &stamp, 8);
                // The header must match what ReadFrames parses: 4 bytes of index, then the 4-byte
                // length of the payload without the header.
                qToLittleEndian<int32_t>(c, out.data());
                qToLittleEndian<uint32_t>(uint32_t(bytes), out.data() + 4);
                std::memcpy(out.data() + 8, frames[size_t(c)].data(), bytes);
                // send may accept only part of the buffer, so the loop resumes at `done`.
                // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
                // would end the process.
                for (size_t done = 0; done < out.size();) {
                    const ssize_t n
                        = ::send(fds[0], out.data() + done, out.size() - done, MSG_NOSIGNAL);
                    if (n <= 0)
                        return;
                    done += size_t(n);
                }
                ++sent;
            }
            next += std::chrono::microseconds(33333);
            std::this_thread::sleep_until(next);
        }
        // Taken on the writer's own thread, as the clock is per thread. The shutdown after it lets
        // the reader drain what is queued and then get 0 from recv, which ends ReadFrames.
        writerCpu = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        ::shutdown(fds[0], SHUT_WR);
    });
    ReadTotals totals;
    const WallClock::time_point begin = WallClock::now();
    std::thread reader([&] {
        totals = ReadFrames(
            [&](char* into, size_t size) { return ::recv(fds[1], into, size, 0); }, [] {});
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(kRunSeconds));
    stop = true;
    writer.join();
    const double seconds = bench::Seconds(begin);
    reader.join();
    ::close(fds[0]);
    ::close(fds[1]);
    Figures f;
    f.frames = totals.frames;
    f.mbPerSecond = double(totals.bytes) / seconds / 1e6;
    f.cpuPerFrameUs = writerCpu / double(std::max<uint64_t>(1, sent)) * 1e6;
    f.latencyMs = totals.latencyMs / double(std::max<uint64_t>(1, totals.frames));
    return f;
}

// Returns the fastest of 20 copies, since preemption or cold caches can only make a round slower.
// `bytes` must be at least 21, because the last round reads b[20].
double MemcpyUs(size_t bytes)
{
    std::vector<uint8_t> a(bytes, 1), b(bytes);
    double best = 1e300;
    for (int round = 0; round < 20; ++round) {
        const WallClock::time_point start = WallClock::now();
        std::memcpy(b.data(), a.data(), bytes);
        best = std::min(best, bench::Seconds(start) * 1e6);
        // Feeding a copied byte back into the source makes each copy's result matter, so the
        // optimizer cannot drop it as unused.
        a[size_t(round)] = b[size_t(round) + 1];
    }
    return best;
}

} // namespace

int main()
{
    // mkdtemp replaces the X characters in place, so this must be a writable array; the resulting
    // path then becomes ZORVKELM_HOME before any server exists.
    char root[] = "/tmp/zk-video-pipe-bench-XXXXXX";
    if (!::mkdtemp(root)) {
        std::perror("mkdtemp");
        return 1;
    }
    ::setenv("ZORVKELM_HOME", root, 1);
    const double copyUs = MemcpyUs(size_t(1920) * 1080 * 4);
    std::printf("one 1920x1080 memcpy: %.0f us\n", copyUs);
    // At 30 frames a second and 4 bytes a pixel, the loads are about 249 MB/s for the single
    // camera and 590 MB/s for the sixteen. Both sides are paced to that, so a ratio near 1 means
    // the pipe keeps up, not that it has reached its maximum.
    const Scenario scenarios[] = {
        {"1 camera 1920x1080", 1, 1920, 1080},
        {"16 cameras 640x480", 16, 640, 480},
    };
    for (const Scenario& s : scenarios) {
        // The two runs follow each other and join their threads before returning, so they do not
        // compete for CPU.
        const Figures pair = RunPair(s);
        const Figures pipe = RunServer(s);
        std::printf("%s, 30 fps, %.0f s:\n", s.name, kRunSeconds);
        std::printf("  received: pipe %.1f MB/s (%llu frames), pair %.1f MB/s (%llu frames): "
                    "ratio %.2f\n",
            pipe.mbPerSecond, (unsigned long long)pipe.frames, pair.mbPerSecond,
            (unsigned long long)pair.frames, pipe.mbPerSecond / pair.mbPerSecond);
        std::printf("  CPU per frame: server %.0f us, pair memcpy + send %.0f us: ratio %.2f\n",
            pipe.cpuPerFrameUs, pair.cpuPerFrameUs, pipe.cpuPerFrameUs / pair.cpuPerFrameUs);
        // Relates the hold to the copy timed at the start: 2 us against a 1000 us copy prints
        // 0.0020.
        std::printf("  semaphore held per pass: %.2f us = %.4f x one 1920x1080 memcpy\n",
            pipe.holdPerPassUs, pipe.holdPerPassUs / copyUs);
        std::printf("  commit-to-console latency: pipe %.2f ms, pair %.2f ms\n", pipe.latencyMs,
            pair.latencyMs);
    }
    return 0;
}
