// The peer starter itself, against a real HTTP server and programs that fail.
#include "tests/peers/PeerProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using zk::test::PeerProcess;

namespace {

std::string HttpGet(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const char request[] = "GET / HTTP/1.0\r\n\r\n";
        if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) > 0) {
            char buf[512];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0)
                reply.assign(buf, size_t(n));
        }
    }
    ::close(fd);
    return reply;
}

} // namespace

// Ports handed out at once to several threads (as to several test
// processes: each call takes the shared list's lock through a file of its
// own) are never the same: four hundred random ports of the kernel's
// fourteen thousand for a bind to port 0 would hold some five twice.
TEST(FreeLoopbackPort, NeverHandsOutAPortTwice)
{
    std::mutex mutex;
    std::multiset<uint16_t> ports;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                const uint16_t port = zk::test::FreeLoopbackPort();
                std::lock_guard lock(mutex);
                ports.insert(port);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(ports.count(0), 0u);
    EXPECT_EQ(std::set<uint16_t>(ports.begin(), ports.end()).size(), ports.size());
}

TEST(PeerProcessIntegration, StartsServerOnFreePortAndStopsIt)
{
    pid_t pid = -1;
    {
        PeerProcess peer(QStringLiteral("python3"),
            {QStringLiteral("-m"), QStringLiteral("http.server"), QStringLiteral("{port}"),
                QStringLiteral("--bind"), QStringLiteral("127.0.0.1")});
        ASSERT_TRUE(peer.start()) << peer.error().toStdString();
        ASSERT_NE(peer.port(), 0);
        pid = peer.pid();
        EXPECT_EQ(HttpGet(peer.port()).rfind("HTTP/1.0 200", 0), 0u);
    }
    // The destructor stopped and reaped the whole process group.
    EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(PeerProcessIntegration, ReportsProgramsThatNeverBecomeReady)
{
    struct Case {
        const char* program;
        QStringList args;
        const char* expected;
    } cases[] = {
        {"false", {}, "exited before it was ready"},
        {"no-such-program-zk", {}, "exited before it was ready"},
        {"sleep", {QStringLiteral("30")}, "was not ready"},
    };
    for (const Case& c : cases) {
        PeerProcess peer(QString::fromLatin1(c.program), c.args);
        EXPECT_FALSE(peer.start(300)) << c.program;
        EXPECT_TRUE(peer.error().contains(QLatin1String(c.expected))) << peer.error().toStdString();
        EXPECT_FALSE(peer.running());
    }
}
