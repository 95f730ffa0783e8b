// Named pipes: the socket's name and modes, an accept that times out, a large
// stream against a slow reader, the bytes still queued, a stale socket
// replaced, the name removed at the end, and a client that gives up.
#include "platform/ipc/NamedPipe.h"

#include "platform/clock/Clock.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

namespace named_pipe_cases {
namespace {

using zk::NamedPipeClient;
using zk::NamedPipeServer;
using zk::test::TempDataRoot;

// Drives a NamedPipeServer and a NamedPipeClient over real Unix-domain sockets, each test under
// its own TempDataRoot. The root is declared first because the socket path is derived from it, and
// so it also outlives the pipes. The exchanges follow the order Create, Connect, Accept, Write,
// and a single thread can run them because the kernel completes a connection before it is
// accepted. The connect retry tests replace real sleeping with a clock they control.
const QString kPipe = QStringLiteral("\\\\.\\pipe\\ZorvStats");

// Uses lstat, so a symbolic link would show as itself. 0 means the call failed, as for a missing
// name; an existing file has type bits and is never 0.
mode_t ModeOf(const QString& path)
{
    struct stat st { };
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode;
}

TEST(NamedPipe, NamesTheSocketBesideTheMailslotWithItsModes)
{
    TempDataRoot root;
    EXPECT_EQ(zk::NamedPipeSocketPath(kPipe), root.path() + QStringLiteral("/ipc/pipe.zorvstats"));
    EXPECT_EQ(zk::NamedPipeSocketPath(QStringLiteral("ZorvStats")), zk::NamedPipeSocketPath(kPipe));
    // A slash would split the name into path components, so it gives no path at all, as an empty
    // name does.
    EXPECT_TRUE(zk::NamedPipeSocketPath(QStringLiteral("a/b")).isEmpty());
    EXPECT_TRUE(zk::NamedPipeSocketPath(QString()).isEmpty());

    // With nothing masked, the 0600 and 0700 checked below must come from the server itself. The
    // old mask is restored before the assertion, which may leave the test early.
    const mode_t old = ::umask(0);
    NamedPipeServer server;
    const bool created = server.Create(kPipe);
    ::umask(old);
    ASSERT_TRUE(created) << std::strerror(errno);
    const QString path = zk::NamedPipeSocketPath(kPipe);
    EXPECT_TRUE(S_ISSOCK(ModeOf(path)));
    // 07777 drops the file type and keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(ModeOf(path) & 07777, 0600u);
    EXPECT_EQ(ModeOf(root.path() + QStringLiteral("/ipc")) & 07777, 0700u);
    server.Close();
    EXPECT_EQ(ModeOf(path), 0u) << "the name stays after the server closed";
}

TEST(NamedPipe, AcceptTimesOutWithoutAClient)
{
    TempDataRoot root;
    NamedPipeServer server;
    ASSERT_TRUE(server.Create(kPipe));
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(server.Accept(200));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(timer.elapsed(), 190);
    EXPECT_FALSE(server.HasClient());
}

TEST(NamedPipe, LargeStreamArrivesWholeAgainstASlowReader)
{
    TempDataRoot root;
    NamedPipeServer server;
    ASSERT_TRUE(server.Create(kPipe));
    QByteArray sent(10 * 1024 * 1024, Qt::Uninitialized);
    // Gives 0, 16, 32, 49 and so on, repeating after 2048 bytes, so most shifts or swaps within
    // the stream break the comparison at the end.
    for (qsizetype i = 0; i < sent.size(); ++i)
        sent[i] = char((i * 131) >> 3);

    QByteArray received;
    // The reader needs its own thread: the stream is far larger than a socket's buffer, so Write
    // can finish only while someone reads.
    std::thread reader([&] {
        NamedPipeClient client;
        ASSERT_TRUE(client.Connect(kPipe));
        char buffer[4096];
        // Sleeps follow reads 1 to 199, which take at most 199 * 4096 = 815104 bytes; the rest of
        // the 10 MiB is read at full speed.
        int reads = 0;
        for (;;) {
            const ssize_t n = client.Read(buffer, sizeof buffer);
            if (n <= 0)
                break;
            received.append(buffer, qsizetype(n));
            // Slow at first, so the writer meets a full socket many times.
            if (++reads < 200)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(server.Accept(10000));
    EXPECT_TRUE(server.Write(sent, 10000)) << std::strerror(errno);
    // Ends the stream. Without it the reader would wait in Read for more and join would not
    // return.
    server.Disconnect();
    reader.join();
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
}

TEST(NamedPipe, QueuedBytesGrowAndFallAsTheClientReads)
{
    TempDataRoot root;
    NamedPipeServer server;
    ASSERT_TRUE(server.Create(kPipe));
    // -1 stands for no client, as distinct from 0 for a client with nothing queued.
    EXPECT_EQ(server.QueuedBytes(), -1);
    NamedPipeClient client;
    ASSERT_TRUE(client.Connect(kPipe));
    ASSERT_TRUE(server.Accept(5000));
    EXPECT_EQ(server.QueuedBytes(), 0);
    EXPECT_EQ(client.Available(), 0);

    ASSERT_TRUE(server.Write(QByteArray(1000, 'a'), 1000));
    const int afterOne = server.QueuedBytes();
    EXPECT_GE(afterOne, 1000);
    ASSERT_TRUE(server.Write(QByteArray(1000, 'b'), 1000));
    const int afterTwo = server.QueuedBytes();
    EXPECT_GT(afterTwo, afterOne);
    EXPECT_EQ(client.Available(), 2000);

    // The kernel counts the buffers it holds: one falls once read through.
    char buffer[2000];
    // Takes the first 1000-byte write whole and half of the second, so the count falls but stays
    // above 0 until the last 500 bytes are read.
    EXPECT_EQ(client.Read(buffer, 1500), 1500);
    EXPECT_LT(server.QueuedBytes(), afterTwo);
    EXPECT_GT(server.QueuedBytes(), 0);
    EXPECT_EQ(client.Read(buffer, 500), 500);
    EXPECT_EQ(server.QueuedBytes(), 0);

    // What is left when the server disconnects stays readable, then the end.
    ASSERT_TRUE(server.Write(QByteArray(10, 'c'), 1000));
    server.Disconnect();
    EXPECT_EQ(client.ReadAll(), QByteArray(10, 'c'));
}

TEST(NamedPipe, StaleSocketIsReplaced)
{
    TempDataRoot root;
    {
        // A socket left bound by a server that died without closing.
        NamedPipeServer dead;
        ASSERT_TRUE(dead.Create(kPipe));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(zk::NamedPipeSocketPath(kPipe));
        // Frees the name for the bind below, which fails on a path that exists.
        dead.Close();
        std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
        // bind creates the socket file and closing the descriptor does not remove it. Nobody
        // listens on it, so it is a name without a server.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    NamedPipeServer server;
    ASSERT_TRUE(server.Create(kPipe)) << std::strerror(errno);
    NamedPipeClient client;
    ASSERT_TRUE(client.Connect(kPipe));
    ASSERT_TRUE(server.Accept(5000));
    ASSERT_TRUE(server.Write(QByteArray("x"), 1000));
    server.Close();
    EXPECT_EQ(client.ReadAll(), QByteArray("x"));
}

// Counts the client's sleeps and returns at once.
class CountingClock : public zk::Clock {
public:
    uint64_t NowMs() const override { return slept; }
    // Evaluates the condition once and ignores the timeout, so no caller is held up.
    bool WaitFor(std::unique_lock<std::mutex>&, std::condition_variable_any&, uint32_t,
        const std::function<bool()>& pred) override
    {
        return pred();
    }
    void Sleep(uint32_t ms) override
    {
        ++sleeps;
        slept += ms;
    }
    int sleeps = 0;
    uint64_t slept = 0;
};

TEST(NamedPipe, ClientGivesUpAfterFiftyWaits)
{
    TempDataRoot root;
    CountingClock clock;
    NamedPipeClient pipe;
    EXPECT_FALSE(pipe.Connect(kPipe, clock));
    EXPECT_EQ(errno, ENOENT);
    // Fifty tries, a 100 ms wait between each two.
    EXPECT_EQ(clock.sleeps, NamedPipeClient::kConnectAttempts - 1);
    EXPECT_EQ(clock.slept, 49u * NamedPipeClient::kConnectStepMs);
}

TEST(NamedPipe, ClientConnectsOnceTheServerAppears)
{
    TempDataRoot root;
    zk::TestClock clock;
    std::atomic<bool> connected {false};
    NamedPipeClient pipe;
    std::thread client([&] { connected = pipe.Connect(kPipe, clock); });
    // Waits until the first attempt has failed and the client sleeps; a server created earlier
    // could be found at once, leaving the retry untested.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    NamedPipeServer server;
    ASSERT_TRUE(server.Create(kPipe));
    // Wakes the client for its second attempt. The server must exist by now, or the client would
    // sleep again with nobody to advance the clock, and join would hang.
    clock.Advance(NamedPipeClient::kConnectStepMs);
    client.join();
    EXPECT_TRUE(connected);
    EXPECT_TRUE(server.Accept(5000));
}

} // namespace

} // namespace named_pipe_cases
