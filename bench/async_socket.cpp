// Read throughput of AsyncSocket through its notifications (64 KiB reads in
// OnReceive) against a plain blocking recv loop on the same kind of
// socketpair in the same process; a writer thread feeds both. Prints MB/s and
// the ratio (the best of three rounds each).

#include "platform/net/AsyncSocket.h"

#include <QCoreApplication>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kTotal = size_t(512) << 20;

void Feed(int fd)
{
    std::vector<char> data(kChunk, 'x');
    size_t sent = 0;
    while (sent < kTotal) {
        const ssize_t n = ::send(fd, data.data(), std::min(kChunk, kTotal - sent), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += size_t(n);
    }
}

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double PlainRecv()
{
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    const auto start = std::chrono::steady_clock::now();
    std::thread writer(Feed, fds[1]);
    std::vector<char> buffer(kChunk);
    size_t got = 0;
    while (got < kTotal) {
        const ssize_t n = ::recv(fds[0], buffer.data(), kChunk, 0);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    const double s = Seconds(start);
    writer.join();
    close(fds[0]);
    close(fds[1]);
    return double(got) / s / 1e6;
}

class Reader : public zk::AsyncSocket {
public:
    size_t got = 0;
    std::vector<char> buffer = std::vector<char>(kChunk);

protected:
    void OnReceive(int) override
    {
        const int n = Receive(buffer.data(), int(kChunk));
        if (n > 0)
            got += size_t(n);
        if (got >= kTotal)
            QCoreApplication::exit(0);
    }
};

double Notified()
{
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    Reader reader;
    reader.Attach(fds[0], zk::FD_READ | zk::FD_CLOSE);
    const auto start = std::chrono::steady_clock::now();
    std::thread writer(Feed, fds[1]);
    QCoreApplication::exec();
    const double s = Seconds(start);
    writer.join();
    reader.Close();
    close(fds[1]);
    return double(reader.got) / s / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    double plain = 0;
    double notified = 0;
    for (int round = 0; round < 3; ++round) {
        plain = std::max(plain, PlainRecv());
        notified = std::max(notified, Notified());
    }
    std::printf("blocking recv:          %8.0f MB/s\n", plain);
    std::printf("AsyncSocket OnReceive:  %8.0f MB/s\n", notified);
    std::printf("ratio: %.2f (target >= 0.80)\n", notified / plain);
    return 0;
}
