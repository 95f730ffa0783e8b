// Read throughput of AsyncSocket through its notifications (64 KiB reads in
// OnReceive) against a plain blocking recv loop on the same kind of
// socketpair in the same process; a writer thread feeds both. The two run in
// alternating pairs so that load from elsewhere falls on both alike; the
// figure is the median of the pairs' ratios, with the reader thread's CPU
// time per GiB beside it.

#include "bench/BenchSupport.h"
#include "platform/net/AsyncSocket.h"

#include <QCoreApplication>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using zk::bench::ClockCpuSeconds;
using zk::bench::Seconds;

// Each measurement opens its own socketpair, starts a Feed thread on one end and counts bytes on
// the other, in the calling thread, up to kTotal. PlainRecv does so in a recv loop, Notified in
// the Qt event loop, which Reader leaves once its count is full. Both hand their count and start
// times to Measure, and main compares the two results pair by pair.
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kTotal = size_t(512) << 20;
constexpr int kPairs = 9;

struct Result {
    double mbPerSecond = 0;
    double readerCpuPerGiB = 0;
};

void Feed(int fd)
{
    std::vector<char> data(kChunk, 'x');
    size_t sent = 0;
    while (sent < kTotal) {
        // A send may take fewer bytes than offered, so the loop counts what went out. MSG_NOSIGNAL
        // turns a closed reader into an error return instead of SIGPIPE.
        const ssize_t n = ::send(fd, data.data(), std::min(kChunk, kTotal - sent), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += size_t(n);
    }
}

Result Measure(size_t got, zk::bench::Clock::time_point start, double cpuStart)
{
    const double seconds = Seconds(start);
    const double cpu = ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
    const double gib = double(got) / double(1u << 30);
    return {double(got) / seconds / 1e6, cpu / gib};
}

Result PlainRecv()
{
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    std::vector<char> buffer(kChunk);
    const double cpuStart = ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const auto start = zk::bench::Clock::now();
    std::thread writer(Feed, fds[1]);
    size_t got = 0;
    while (got < kTotal) {
        const ssize_t n = ::recv(fds[0], buffer.data(), kChunk, 0);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    // Taken before the join, so waiting for the writer to end is not timed.
    const Result result = Measure(got, start, cpuStart);
    writer.join();
    close(fds[0]);
    close(fds[1]);
    return result;
}

class Reader : public zk::AsyncSocket {
public:
    size_t got = 0;
    std::vector<char> buffer = std::vector<char>(kChunk);

protected:
    void OnReceive(int) override
    {
        // One read per notification, so the cost of each notification is part of the figure.
        const int n = Receive(buffer.data(), int(kChunk));
        if (n > 0)
            got += size_t(n);
        if (got >= kTotal)
            QCoreApplication::exit(0);
    }
};

Result Notified()
{
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    Reader reader;
    reader.Attach(fds[0], zk::FD_READ | zk::FD_CLOSE);
    const double cpuStart = ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const auto start = zk::bench::Clock::now();
    std::thread writer(Feed, fds[1]);
    // Runs OnReceive on this thread until Reader calls exit, which keeps cpuStart's clock valid
    // for Measure.
    QCoreApplication::exec();
    const Result result = Measure(reader.got, start, cpuStart);
    writer.join();
    reader.Close();
    close(fds[1]);
    return result;
}

// Sorts its own copy, so main can still print the ratios in run order. Values must not be empty;
// of nine, the fifth smallest is returned.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::vector<double> ratios, plainRates, notifiedRates, plainCpu, notifiedCpu;
    for (int pair = 0; pair < kPairs; ++pair) {
        const Result plain = PlainRecv();
        const Result notified = Notified();
        ratios.push_back(notified.mbPerSecond / plain.mbPerSecond);
        plainRates.push_back(plain.mbPerSecond);
        notifiedRates.push_back(notified.mbPerSecond);
        plainCpu.push_back(plain.readerCpuPerGiB);
        notifiedCpu.push_back(notified.readerCpuPerGiB);
    }
    std::printf("blocking recv:          %8.0f MB/s  reader CPU %.3f s/GiB (medians)\n",
        Median(plainRates), Median(plainCpu));
    std::printf("AsyncSocket OnReceive:  %8.0f MB/s  reader CPU %.3f s/GiB\n", Median(notifiedRates),
        Median(notifiedCpu));
    std::printf("pair ratios:");
    for (double r : ratios)
        std::printf(" %.2f", r);
    std::printf("\nratio: %.2f median of %d pairs (target >= 0.80)\n", Median(ratios), kPairs);
    return 0;
}
