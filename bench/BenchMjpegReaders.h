#pragma once
// Readers of a multipart JPEG stream for the fan-out benchmarks, run in a
// child process so their CPU time is not the server's.

#include "BenchSupport.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>
#include <vector>

namespace zk::bench {

// One reader's parse of the multipart stream: the HTTP head, then per part
// its head lines and Content-Length bytes.
struct Reader {
    int fd = -1;
    std::string pending; // unparsed head bytes
    size_t bodyLeft = 0;
    bool inHead = true; // HTTP head, then each part's head
    long parts = 0;
};

inline void Consume(Reader& r, const char* data, size_t n, bool counting)
{
    while (n > 0) {
        if (r.bodyLeft > 0) {
            const size_t take = std::min(n, r.bodyLeft);
            r.bodyLeft -= take;
            data += take;
            n -= take;
            if (r.bodyLeft == 0 && counting)
                ++r.parts;
            continue;
        }
        r.pending.append(data, n);
        n = 0;
        const size_t end = r.pending.find("\r\n\r\n");
        if (end == std::string::npos)
            return;
        const std::string head = r.pending.substr(0, end);
        std::string rest = r.pending.substr(end + 4);
        r.pending.clear();
        const size_t at = head.find("Content-Length: ");
        if (at != std::string::npos)
            r.bodyLeft = std::stoul(head.substr(at + 16));
        // Feed the rest again through the body state.
        if (!rest.empty()) {
            std::string copy = std::move(rest);
            Consume(r, copy.data(), copy.size(), counting);
        }
        return;
    }
}

// Child mode of a benchmark: `count` readers of `path` on `port`; after
// `warmup` s they count whole parts for `seconds` s, then print the counts
// on one line. 0 when every reader connected.
inline int RunMjpegReaders(int count, int port, double warmup, double seconds, const char* path)
{
    std::vector<Reader> readers(static_cast<size_t>(count));
    for (Reader& r : readers) {
        r.fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(r.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return 1;
        const std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(r.fd, request.data(), request.size(), 0) < 0)
            return 1;
    }
    std::vector<pollfd> fds(readers.size());
    for (size_t i = 0; i < readers.size(); ++i)
        fds[i] = {readers[i].fd, POLLIN, 0};
    std::vector<char> buffer(1 << 20);
    const auto start = Clock::now();
    for (;;) {
        const double elapsed = Seconds(start);
        if (elapsed >= warmup + seconds)
            break;
        const bool counting = elapsed >= warmup;
        if (::poll(fds.data(), fds.size(), 100) <= 0)
            continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                fds[i].fd = -1;
                continue;
            }
            Consume(readers[i], buffer.data(), size_t(n), counting);
        }
    }
    for (const Reader& r : readers) {
        std::printf("%ld ", r.parts);
        ::close(r.fd);
    }
    std::printf("\n");
    return 0;
}

} // namespace zk::bench
