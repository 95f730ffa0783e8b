/*
 * Drives single web connections directly, each on one end of a socket pair, while the test plays
 * the client on the other end. A connection gets its socket through Attach, begins with Start, and
 * then acts as the test pumps events or calls Check on a test clock. The cases cover closing from
 * outside, slow sending and the time limit on a request head, along with the small status and
 * content type helpers.
 */
#include "remote/WebConnection.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

using namespace zk::web;

using zk::test::Pump;

TEST(WebConnectionTest, AbortFromAnotherThreadShutsTheOwnerDown)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto settings = std::make_shared<ServerSettings>();
    settings->webRoot = QStringLiteral("/nonexistent");
    zk::TestClock clock;
    CWebConnection connection(settings, clock);
    ASSERT_TRUE(connection.Attach(fds[0], zk::FD_READ | zk::FD_CLOSE));
    connection.Start(0);
    std::thread other([&connection] { connection.Abort(); });
    // The other thread is done before the pumping starts, so the close is seen through on this
    // thread.
    other.join();
    EXPECT_TRUE(Pump(1000, [&] { return connection.IsClosed(); }));
    char byte;
    // Zero is the end of the stream; a socket still open with nothing to read would give -1.
    EXPECT_EQ(::recv(fds[1], &byte, 1, MSG_DONTWAIT), 0); // shut down, no answer
    ::close(fds[1]);
}

// An answer made in memory goes out whole when the socket takes it slowly:
// what waits in the send queue after the last part is sent before the
// connection counts its answer as out and closes its sending side.
TEST(WebConnectionTest, MadeAnswerWaitingInTheSendQueueGoesOutWhole)
{
    QTemporaryDir root;
    QFile page(root.filePath(QStringLiteral("big.htm")));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    // 1 << 20 is 1048576 bytes, far more than the 16 KiB asked for as send buffer, so the answer
    // cannot go out in one piece.
    const QByteArray text(1 << 20, 't');
    page.write(text);
    page.close();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const int small = 16 << 10;
    ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    auto settings = std::make_shared<ServerSettings>();
    settings->webRoot = root.path();
    zk::TestClock clock;
    CWebConnection connection(settings, clock);
    ASSERT_TRUE(connection.Attach(fds[0], zk::FD_READ | zk::FD_CLOSE));
    connection.Start(0);
    const QByteArray request = "GET /big.htm HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fds[1], request.constData(), size_t(request.size()), 0), request.size());
    QByteArray answer;
    bool ended = false;
    Pump(20000, [&] {
        char buffer[4096];
        // Client and connection share this thread, so a blocking receive would keep the connection
        // from sending.
        const ssize_t n = ::recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            answer.append(buffer, n);
        ended = n == 0;
        return ended;
    });
    ::close(fds[1]);
    EXPECT_TRUE(ended);
    const qsizetype head = answer.indexOf("\r\n\r\n");
    ASSERT_GT(head, 0);
    EXPECT_TRUE(answer.contains("Content-Length: 1048576\r\n")) << answer.left(head).constData();
    EXPECT_EQ(answer.size() - head - 4, text.size());
}

TEST(WebConnectionTest, HeadTimeOutAndHelpers)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    zk::TestClock clock;
    CWebConnection connection(std::make_shared<ServerSettings>(), clock);
    ASSERT_TRUE(connection.Attach(fds[0], zk::FD_READ | zk::FD_CLOSE));
    connection.Start(0);
    // One millisecond short of the limit the connection must stay open; the next one closes it.
    clock.Advance(CWebConnection::kHeadTimeoutMs - 1);
    connection.Check();
    EXPECT_FALSE(connection.IsClosed());
    clock.Advance(1);
    connection.Check();
    EXPECT_TRUE(connection.IsClosed());
    ::close(fds[1]);

    EXPECT_EQ(StatusText(206), "206 OK");
    EXPECT_EQ(StatusText(416), "416 Range Not Satisfiable");
    // The extension counts in any case, and in the last line the dot of a directory name is not
    // taken for one.
    EXPECT_EQ(ContentTypeFor(QStringLiteral("/w/a.TS")), "video/MP2T");
    EXPECT_EQ(ContentTypeFor(QStringLiteral("/w/a.htm")), "text/html");
    EXPECT_EQ(ContentTypeFor(QStringLiteral("/w/a.pdf")), "application/pdf");
    EXPECT_EQ(ContentTypeFor(QStringLiteral("/w.d/noext")), "");
}

} // namespace
