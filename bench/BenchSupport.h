// Small helpers shared by the benchmark programs: wall and CPU time, loopback
// ports, waiting for a peer to listen, and running ffmpeg as the reference.
#pragma once

#include "platform/process/RunProgram.h"

#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace zk::bench {

using Clock = std::chrono::steady_clock;

// Whether this is the smoke pass (ZK_BENCH_SMOKE set; scripts/bench runs
// every benchmark so): a few seconds each, with fewer rounds and shorter
// phases, to show that it runs and prints its ratios. Its figures mean
// nothing.
inline bool Smoke()
{
    static const bool smoke = std::getenv("ZK_BENCH_SMOKE") != nullptr;
    return smoke;
}

// The exit status of a benchmark whose figures are in: 1 when they missed a
// target, except in the smoke pass, which does not judge them (failures to
// run exit with a status of their own either way).
inline int TargetsMet(bool met)
{
    return met || Smoke() ? 0 : 1;
}

// `full` in a full run, `smoke` in the smoke pass.
template <class T> T Scaled(T full, T smoke)
{
    return Smoke() ? smoke : full;
}

// Wall seconds since begin.
inline double Seconds(Clock::time_point begin)
{
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

// CPU seconds of the given clock (CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID).
inline double ClockCpuSeconds(clockid_t clock)
{
    timespec ts {};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

inline double RusageSeconds(int who)
{
    rusage usage {};
    ::getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// User and system CPU seconds of this process, all threads.
inline double SelfCpuSeconds()
{
    return RusageSeconds(RUSAGE_SELF);
}

// User and system CPU seconds of the children waited for so far.
inline double ChildCpuSeconds()
{
    return RusageSeconds(RUSAGE_CHILDREN);
}

// Whether 127.0.0.1:port accepts; with chosen set, a free port is bound and
// written to *chosen instead.
inline bool Accepts(uint16_t port, uint16_t* chosen)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool ok;
    if (chosen) {
        socklen_t length = sizeof address;
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        *chosen = ntohs(address.sin_port);
    } else {
        ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ::close(fd);
    return ok;
}

// A loopback port free at the time of the call.
inline uint16_t FreePort()
{
    uint16_t port = 0;
    Accepts(0, &port);
    return port;
}

// Waits up to 5 s for a peer to accept on 127.0.0.1:port.
inline bool WaitForListener(uint16_t port)
{
    for (int i = 0; i < 500; ++i) {
        if (Accepts(port, nullptr))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Waits up to 2 s for a server object of ours to report IsListening().
template <class Server> bool WaitUntilListening(Server& server)
{
    for (int i = 0; i < 200 && !server.IsListening(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return server.IsListening();
}

// Runs ffmpeg quietly with args; prints its error output when it fails.
inline bool Ffmpeg(const QStringList& args)
{
    const auto r = RunProgram(QStringLiteral("ffmpeg"),
        QStringList {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"} + args,
        std::chrono::minutes(10));
    if (!r.succeeded())
        std::fprintf(stderr, "ffmpeg failed: %s\n", r.errorOutput.constData());
    return r.succeeded();
}

// The x264 settings the program records H.264 clips with (the "recording"
// encoder at its defaults: quality 70, key frames every 30 pictures) as
// ffmpeg's options, from the encoder choice to the last x264 parameter.
inline QStringList RecordingX264Options()
{
    return {"-c:v", "libx264", "-threads", "1", "-g", "30", "-keyint_min", "3", "-qmin", "10",
        "-qmax", "51", "-qdiff", "4", "-bf", "0", "-refs", "1", "-me_range", "16", "-subq", "1",
        "-i_qfactor", "0.8", "-trellis", "0", "-qcomp", "0.8", "-b:v", "512k", "-bufsize", "512k",
        "-crf", "20.9", "-motion-est", "dia", "-sc_threshold", "0", "-coder", "cavlc",
        "-partitions", "p4x4", "-direct-pred", "spatial", "-weightp", "none", "-aq-mode", "none",
        "-rc-lookahead", "0", "-fast-pskip", "1", "-b-pyramid", "none", "-weightb", "0",
        "-mixed-refs", "0", "-8x8dct", "0", "-mbtree", "0", "-x264-params",
        "no-deblock=1:force-cfr=1"};
}

// `count` frames of ffmpeg's test source as bottom-up 32-bit pixels (turned
// upside down, as bitmaps are), written raw to path and read back; empty
// when ffmpeg fails.
inline std::vector<uint8_t> TestSourceFrames(const QString& path, int width, int height, int count)
{
    if (!Ffmpeg({"-f", "lavfi", "-i",
            QStringLiteral("testsrc2=size=%1x%2:rate=30").arg(width).arg(height), "-frames:v",
            QString::number(count), "-vf", "vflip", "-pix_fmt", "bgra", "-f", "rawvideo", path}))
        return {};
    std::ifstream in(path.toStdString(), std::ios::binary);
    std::vector<uint8_t> frames {std::istreambuf_iterator<char>(in), {}};
    if (frames.size() != size_t(width) * size_t(height) * 4 * size_t(count))
        return {};
    return frames;
}

// Median nanoseconds of `runs` calls of `body`.
inline double MedianNs(int runs, const std::function<void()>& body)
{
    std::vector<double> ns(static_cast<size_t>(runs));
    for (double& n : ns) {
        const auto start = Clock::now();
        body();
        n = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    }
    std::nth_element(ns.begin(), ns.begin() + runs / 2, ns.end());
    return ns[size_t(runs / 2)];
}

// Xvfb (1920 x 1080, `depth` bits) on a free display number, which it writes
// to a pipe; `display` receives ":<n>". Returns its pid, or -1.
inline pid_t StartXvfb(std::string& display, int depth = 24)
{
    const std::string screen = "1920x1080x" + std::to_string(depth);
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
            "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    char buffer[32] = {};
    ssize_t got = 0;
    while (got < ssize_t(sizeof buffer - 1)) {
        const ssize_t n = ::read(fds[0], buffer + got, sizeof buffer - 1 - size_t(got));
        if (n <= 0 || std::memchr(buffer, '\n', size_t(got + n)))
            break;
        got += n;
    }
    ::close(fds[0]);
    if (pid < 0 || buffer[0] == 0)
        return -1;
    char name[16];
    std::snprintf(name, sizeof name, ":%d", std::atoi(buffer));
    display = std::string(name);
    return pid;
}

} // namespace zk::bench
