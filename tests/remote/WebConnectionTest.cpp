#include "remote/WebConnection.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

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
    other.join();
    EXPECT_TRUE(Pump(1000, [&] { return connection.IsClosed(); }));
    char byte;
    EXPECT_EQ(::recv(fds[1], &byte, 1, MSG_DONTWAIT), 0); // shut down, no answer
    ::close(fds[1]);
}

TEST(WebConnectionTest, HeadTimeOutAndHelpers)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    zk::TestClock clock;
    CWebConnection connection(std::make_shared<ServerSettings>(), clock);
    ASSERT_TRUE(connection.Attach(fds[0], zk::FD_READ | zk::FD_CLOSE));
    connection.Start(0);
    clock.Advance(CWebConnection::kHeadTimeoutMs - 1);
    connection.Check();
    EXPECT_FALSE(connection.IsClosed());
    clock.Advance(1);
    connection.Check();
    EXPECT_TRUE(connection.IsClosed());
    ::close(fds[1]);

    EXPECT_EQ(StatusText(206), "206 OK");
    EXPECT_EQ(StatusText(416), "416 Range Not Satisfiable");
    EXPECT_EQ(ContentTypeFor(QStringLiteral("/w/a.TS")), "video/MP2T");
    EXPECT_EQ(ContentTypeFor(QStringLiteral("/w/a.htm")), "text/html");
    EXPECT_EQ(ContentTypeFor(QStringLiteral("/w/a.pdf")), "application/pdf");
    EXPECT_EQ(ContentTypeFor(QStringLiteral("/w.d/noext")), "");
}

} // namespace
