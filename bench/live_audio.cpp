// Live audio of 4 cameras (8 kHz mono 16-bit, 0.1 s blocks appended every
// 0.1 s as the camera thread does) for 30 s with a busy process on every core,
// against a bare playback loop of the same PCM and buffer sizes (0.2 s
// target, 0.1 s request, one half written per request) in the same run, on
// a private PulseAudio server. Reports the server's underflows, the mean
// lead (what the server held ahead of the speaker) and the CPU time of each.
//   live_audio [seconds]

#include "bench/BenchSupport.h"
#include "camera/LiveAudio.h"
#include "platform/media/PcmOutput.h"
#include "platform/sync/Sync.h"
#include "tests/peers/PulseServer.h"

#include <QCoreApplication>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

using namespace zk;
using namespace zk::bench;

namespace {

constexpr int kCameras = 4;

// Makes 0.1 s of a tone: 800 samples of 2 bytes at 8000 samples/s. Callers repeat the same block,
// which joins without a click when it holds whole cycles, as 300 Hz does with 30.
std::vector<uint8_t> Block(double hz)
{
    std::vector<uint8_t> pcm(1600);
    auto* s = reinterpret_cast<int16_t*>(pcm.data());
    for (int i = 0; i < 800; ++i)
        s[i] = int16_t(8000 * std::sin(2 * M_PI * hz * i / 8000.0));
    return pcm;
}

// Result of one run: underflows summed over the players, lead averaged over all samples of all
// players, and CPU time of this whole process.
struct Figures {
    uint64_t underflows = 0;
    double meanLeadMs = 0;
    double cpuSeconds = 0;
};

// nBlockAlign and nAvgBytesPerSec are still zero when the format goes to WithDerivedSizes; PCM of
// this kind needs 2 and 16000.
WAVEFORMATEX Mono8k()
{
    WAVEFORMATEX f {};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = 1;
    f.nSamplesPerSec = 8000;
    f.wBitsPerSample = 16;
    return WithDerivedSizes(f);
}

// Each player gets a thread that appends blocks, while the calling thread samples the lead.
// Counters are read after those threads end and before the players stop.
Figures RunPlayers(double seconds)
{
    std::vector<std::unique_ptr<CLiveAudio>> players;
    for (int i = 0; i < kCameras; ++i) {
        players.push_back(std::make_unique<CLiveAudio>());
        if (players.back()->Start(Mono8k(), [] { return true; }) < 0) {
            std::fprintf(stderr, "live audio did not start\n");
            std::exit(1);
        }
    }
    // Read after the players have started, so opening them isn't counted. The appending threads
    // and the sampling below are; the busy children are processes of their own and are not.
    const double cpu0 = ClockCpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    std::atomic<bool> quit {false};
    std::vector<std::thread> appenders;
    for (int i = 0; i < kCameras; ++i) {
        // i is copied because the loop changes it while the thread runs. The vector no longer
        // grows here, so the threads can index it without a lock.
        appenders.emplace_back([&, i] {
            const std::vector<uint8_t> block = Block(300 + 100 * i);
            auto next = zk::bench::Clock::now();
            while (!quit.load()) {
                players[size_t(i)]->Append(block);
                // Counted from the last due time, not from now, so delays don't add up: after a
                // block 30 ms late the wait is only 70 ms.
                next += std::chrono::milliseconds(100);
                std::this_thread::sleep_until(next);
            }
        });
    }
    double leadSum = 0;
    int leadCount = 0;
    const auto begin = zk::bench::Clock::now();
    // One sample per player about every 0.1 s, so 30 s gives up to about 1200 samples.
    while (Seconds(begin) < seconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (auto& p : players) {
            leadSum += double(p->GetCounters().latencyUs) / 1000.0;
            ++leadCount;
        }
    }
    // The appenders use the players and quit by reference, so they must be joined before the
    // players go away.
    quit = true;
    for (auto& t : appenders)
        t.join();
    Figures f;
    for (auto& p : players)
        f.underflows += p->GetCounters().underflows;
    f.cpuSeconds = ClockCpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    // A run of 0 seconds takes no samples and reports 0 instead of dividing by zero.
    f.meanLeadMs = leadCount ? leadSum / leadCount : 0;
    for (auto& p : players)
        p->Stop();
    return f;
}

// The same tones and sampling as RunPlayers, but driven by requests: the output's callback sets an
// event, and the player's thread wakes and fills the free space.
Figures RunReference(double seconds)
{
    // Held by unique_ptr so that its address stays the same when the vector grows; the callback
    // and the thread keep plain pointers to it.
    struct Player {
        PcmOutput output;
        Event wanted {EventReset::Auto};
        std::thread thread;
    };
    std::vector<std::unique_ptr<Player>> players;
    const PcmFormat format {8000, 1, 16};
    for (int i = 0; i < kCameras; ++i) {
        auto p = std::make_unique<Player>();
        Player* raw = p.get();
        // These sizes are in frames: 1600 is the 0.2 s target and 800 the 0.1 s request. Block's
        // 1600 is in bytes, thus one request.
        if (!p->output.Open(format, 1600, 800, [raw] { raw->wanted.Set(); })) {
            std::fprintf(stderr, "reference output did not open\n");
            std::exit(1);
        }
        // 3200 bytes are 1600 frames of silence, the full 0.2 s target, so the output has a lead
        // before its thread runs.
        p->output.Write(std::vector<uint8_t>(3200, 0));
        players.push_back(std::move(p));
    }
    const double cpu0 = ClockCpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    std::atomic<bool> quit {false};
    for (int i = 0; i < kCameras; ++i) {
        Player* p = players[size_t(i)].get();
        p->thread = std::thread([p, &quit, i] {
            const std::vector<uint8_t> half = Block(300 + 100 * i);
            while (!quit.load()) {
                // The time limit lets the thread see quit even when no more requests come.
                p->wanted.Wait(200);
                // Several requests can merge into one set event, so it writes as often as a whole
                // block fits: 3200 writable bytes take two.
                while (!quit.load() && p->output.WritableBytes() >= half.size())
                    p->output.Write(half);
            }
        });
    }
    double leadSum = 0;
    int leadCount = 0;
    const auto begin = zk::bench::Clock::now();
    while (Seconds(begin) < seconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (auto& p : players) {
            leadSum += double(p->output.LatencyUs()) / 1000.0;
            ++leadCount;
        }
    }
    quit = true;
    for (auto& p : players)
        p->thread.join();
    Figures f;
    for (auto& p : players)
        f.underflows += p->output.Underflows();
    f.cpuSeconds = ClockCpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    f.meanLeadMs = leadCount ? leadSum / leadCount : 0;
    // Closed while the players still exist, as the callback refers to their events.
    for (auto& p : players)
        p->output.Close();
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : zk::bench::Scaled(30.0, 3.0);
    zk::test::PulseServer pulse;
    if (!pulse.start()) {
        std::fprintf(stderr, "no PulseAudio: %s\n", pulse.error().toLocal8Bit().constData());
        return 1;
    }
    // A busy process on every core.
    std::vector<pid_t> busy;
    // hardware_concurrency() may return 0 when the count is unknown; one busy process is then
    // used.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // volatile keeps the compiler from dropping the additions. The child never leaves this
            // loop, so it runs none of the code below.
            volatile uint64_t x = 0;
            for (;;)
                x = x + 1;
        }
        busy.push_back(pid);
    }
    // One run after the other under the same load, so the two sets of players don't compete.
    const Figures reference = RunReference(seconds);
    const Figures live = RunPlayers(seconds);
    // The children never end by themselves; waitpid then collects each one.
    for (pid_t pid : busy) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    std::printf("live audio, %d cameras, %.0f s, busy loop on %u cores\n", kCameras, seconds, cores);
    std::printf("  reference: underflows %llu, mean lead %.1f ms, cpu %.3f s\n",
        (unsigned long long)reference.underflows, reference.meanLeadMs, reference.cpuSeconds);
    std::printf("  live audio: underflows %llu, mean lead %.1f ms, cpu %.3f s\n",
        (unsigned long long)live.underflows, live.meanLeadMs, live.cpuSeconds);
    // The casts make the difference signed, so 2 against 5 prints -3. A lead of 260 ms against 200
    // prints x1.30; a reference of zero prints x0.00.
    std::printf("  underflows %+lld against the reference, lead x%.2f, cpu x%.2f\n",
        (long long)live.underflows - (long long)reference.underflows,
        reference.meanLeadMs > 0 ? live.meanLeadMs / reference.meanLeadMs : 0.0,
        reference.cpuSeconds > 0 ? live.cpuSeconds / reference.cpuSeconds : 0.0);
    // There is no target here: the figures don't change the exit code.
    return 0;
}
