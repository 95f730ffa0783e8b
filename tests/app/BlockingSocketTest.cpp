// CBlockingSocket against socat on loopback, and against a listener of our
// own whose backlog is full.
#include "app/BlockingSocket.h"

#include "tests/peers/PeerProcess.h"

#include <gtest/gtest.h>

#include <QStandardPaths>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

using zk::test::FreeLoopbackPort;
using zk::test::PeerProcess;

namespace {

const QString kLoopback = QStringLiteral("127.0.0.1");

// An echo peer: every connection gets its own "cat".
class CBlockingSocketIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so the tests below may use peer
        // without checking it.
        if (QStandardPaths::findExecutable(QStringLiteral("socat")).isEmpty())
            GTEST_SKIP() << "needs socat";
        // With "fork" socat serves each connection in a child and goes on listening, so one
        // connection's end does not end the peer.
        peer = std::make_unique<PeerProcess>(QStringLiteral("socat"),
            QStringList {QStringLiteral("TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork"),
                QStringLiteral("EXEC:cat")});
        ASSERT_TRUE(peer->start()) << peer->error().toStdString();
    }

    // Googletest builds a new fixture for each test, so each one gets its own socat.
    std::unique_ptr<PeerProcess> peer;
};

TEST_F(CBlockingSocketIntegration, SendReceiveTimeOutAndPeerClose)
{
    CBlockingSocket socket;
    socket.SetReceiveBufferSize(65536);
    ASSERT_TRUE(socket.Connect(kLoopback, peer->port(), 5)) << socket.ErrorText();
    ASSERT_TRUE(socket.IsOpen());
    int size = 0;
    socklen_t length = sizeof size;
    ASSERT_EQ(::getsockopt(socket.Handle(), SOL_SOCKET, SO_RCVBUF, &size, &length), 0);
    // At least, not exactly: Linux doubles the size asked for to cover its own bookkeeping and
    // reports the doubled value.
    EXPECT_GE(size, 65536);

    ASSERT_TRUE(socket.SendAll("hello", 5));
    char buffer[64];
    // Set before the first read, so a missing echo fails the test instead of blocking it.
    ASSERT_TRUE(socket.SetReceiveTimeout(5000));
    ASSERT_EQ(socket.Receive(buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    // Nothing more comes: the receive time-out gives -2 and keeps the socket.
    ASSERT_TRUE(socket.SetReceiveTimeout(50));
    // Receive tells a time-out (-2) from a closed connection (-1). ReceiveWait below gives -1 for
    // both, so after it only IsOpen shows whether the socket can still be used.
    EXPECT_EQ(socket.Receive(buffer, sizeof buffer), -2);
    EXPECT_TRUE(socket.IsOpen());
    EXPECT_EQ(socket.ReceiveWait(buffer, sizeof buffer, 20), -1);
    EXPECT_TRUE(socket.IsOpen());

    // An echo after two time-outs shows that neither of them harmed the connection. The wait
    // passed to ReceiveWait counts here, although the receive time-out is still 50.
    ASSERT_TRUE(socket.SendAll("more", 4));
    EXPECT_EQ(socket.ReceiveWait(buffer, sizeof buffer, 5000), 4);

    // Our end of writing ends the peer's cat; the peer closes.
    ASSERT_TRUE(socket.SetReceiveTimeout(5000));
    // Only the sending half is shut, so the socket can still read and notice the peer's close.
    ASSERT_EQ(::shutdown(socket.Handle(), SHUT_WR), 0);
    // The end of the stream makes Receive close the socket itself. The calls after it show that a
    // closed socket fails in each direction and that Receive can be repeated without harm.
    EXPECT_EQ(socket.Receive(buffer, sizeof buffer), -1);
    EXPECT_FALSE(socket.IsOpen());
    EXPECT_EQ(socket.Receive(buffer, sizeof buffer), -1);
    EXPECT_EQ(socket.ReceiveWait(buffer, sizeof buffer, 0), -1);
    EXPECT_FALSE(socket.SendAll("x", 1));
}

TEST_F(CBlockingSocketIntegration, SendAllTakesALargeBlockInOneCall)
{
    CBlockingSocket socket;
    ASSERT_TRUE(socket.Connect(kLoopback, peer->port(), 5));
    // 262144 bytes in a single call. The echo is not read, so the test covers SendAll's result and
    // not what the peer received.
    const std::vector<char> block(256 * 1024, 'z');
    EXPECT_TRUE(socket.SendAll(block.data(), int(block.size())));
    socket.Close();
    EXPECT_FALSE(socket.IsOpen());
    EXPECT_EQ(socket.Handle(), -1);
}

TEST(CBlockingSocketFailures, RefusedAndBadAddress)
{
    CBlockingSocket socket;
    // Nothing listens on this port, so the kernel refuses the connection at once and the time-out
    // plays no part.
    EXPECT_FALSE(socket.Connect(kLoopback, FreeLoopbackPort(), 5));
    EXPECT_FALSE(socket.IsOpen());
    EXPECT_NE(std::string(socket.ErrorText()).find("refused"), std::string::npos)
        << socket.ErrorText();
    // The same object is used again: a failed Connect leaves it closed and ready for another try.
    EXPECT_FALSE(socket.Connect(QStringLiteral("not an address"), 80, 1));
    EXPECT_FALSE(socket.IsOpen());
}

// A listener that never accepts, with its backlog filled: the kernel drops
// further connection requests, so a connect stays pending until it times out.
TEST(CBlockingSocketFailures, ConnectTimesOutAgainstAFullBacklog)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // The zeroed address leaves the port at 0, so bind lets the kernel pick a free one;
    // getsockname then reads back which.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const uint16_t port = ntohs(address.sin_port);

    // Fill the queue: with backlog 0 the kernel queues one or two.
    std::vector<std::unique_ptr<CBlockingSocket>> fillers;
    // The loop stops at the first connect that fails, and eight tries bound it if none does. The
    // fillers stay in the vector so that their connections are still open during the final
    // attempt.
    bool full = false;
    for (int i = 0; i < 8 && !full; ++i) {
        auto filler = std::make_unique<CBlockingSocket>();
        full = !filler->Connect(kLoopback, port, 1);
        fillers.push_back(std::move(filler));
    }
    ASSERT_TRUE(full) << "the backlog never filled";
    // The loop takes any failure as a full queue, so a fresh socket repeats the attempt and checks
    // that the reason really is a time-out.
    CBlockingSocket socket;
    EXPECT_FALSE(socket.Connect(kLoopback, port, 1));
    EXPECT_FALSE(socket.IsOpen());
    EXPECT_NE(std::string(socket.ErrorText()).find("timed out"), std::string::npos)
        << socket.ErrorText();
    ::close(listener);
}

} // namespace
