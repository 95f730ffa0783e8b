/*
 * Runs the socket class against real kernel sockets (Unix socket pairs, loopback TCP and UDP) and
 * checks which notifications arrive, in what order and with which Winsock number. Recorder derives
 * from the class and logs each callback as text such as "receive:0". A test attaches a descriptor
 * or creates a socket, acts on the far end, then pumps the owner thread's events and compares the
 * log. Many tests pump twice: first until the expected event shows, then a little longer so that a
 * surplus one would be caught.
 */
#include "platform/net/AsyncSocket.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <ctime>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace zk;

// Runs the owner thread's events for `ms` of real time, or until done holds.
using zk::test::Pump;

// Records every notification; OnReceive reads `readSize` bytes (0: nothing).
class Recorder : public AsyncSocket {
public:
    using AsyncSocket::AsyncSocket;
    // Read afresh on each OnReceive, so a hook may change it between two offers; at 0 the data
    // stays in the kernel.
    int readSize = 0;
    // Filled by OnReceive only; bytes a test fetches by calling Receive itself do not land here.
    std::string received;
    std::vector<std::string> events;
    std::function<void()> onSend;
    // Runs after the read of each OnReceive; may delete the socket.
    std::function<void()> onReceive;

protected:
    // The event is logged before the read, so a hook that calls Count sees the offer in progress.
    // One offer makes at most one Receive call, which leaves any rest for the next offer. Nothing
    // may touch a member after the hook has run.
    void OnReceive(int error) override
    {
        events.push_back("receive:" + std::to_string(error));
        if (readSize > 0) {
            std::string buffer(static_cast<size_t>(readSize), '\0');
            const int n = Receive(buffer.data(), readSize);
            // An error is negative and would turn into a huge length in the cast below.
            if (n > 0)
                received.append(buffer.data(), static_cast<size_t>(n));
        }
        // A copy, as the call may delete this object.
        if (const std::function<void()> hook = onReceive)
            hook();
    }
    void OnSend(int error) override
    {
        events.push_back("send:" + std::to_string(error));
        if (onSend)
            onSend();
    }
    void OnClose(int error) override { events.push_back("close:" + std::to_string(error)); }
    void OnConnect(int error) override { events.push_back("connect:" + std::to_string(error)); }

public:
    // rfind with position 0 can match only at the start, so this is a plain prefix test. "send:"
    // counts all sends, while "send:1" counts those whose error starts with 1, such as 10054, and
    // leaves out "send:0".
    int Count(const std::string& prefix) const
    {
        int n = 0;
        for (const std::string& e : events)
            n += e.rfind(prefix, 0) == 0;
        return n;
    }
};

// Two connected Unix sockets in one process. The destructor closes only the peer end; the other is
// handed to Attach. Tests declare the Pair before the Recorder, so the Recorder is destroyed
// first, while its peer is still open.
struct Pair {
    int peer = -1;
    int mine = -1;
    Pair(int type = SOCK_STREAM)
    {
        int fds[2];
        // ASSERT_* returns from the function and so does not compile in a constructor; hence
        // EXPECT_EQ.
        EXPECT_EQ(::socketpair(AF_UNIX, type, 0, fds), 0);
        mine = fds[0];
        peer = fds[1];
    }
    ~Pair()
    {
        if (peer >= 0)
            ::close(peer);
    }
    // The peer end blocks when the socket buffer is full, and the owner thread cannot drain it
    // while it waits here. Use this for amounts that fit the buffer; longer streams need a writer
    // thread.
    void Write(const std::string& bytes) const { ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
};

// CPU time of the calling thread, not elapsed time: waiting for events adds nothing, a busy loop
// adds all of it. 1 s and 500000000 ns give 1500.0.
double ThreadCpuMs()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

// A loopback TCP pair: (listener-accepted fd, client fd).
std::pair<int, int> TcpPair()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind picks a free one and getsockname writes it back for the connect.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), len), 0);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the handshake into the backlog, so this blocking connect returns before
    // accept is called and one thread can play both sides.
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), len), 0);
    const int server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    return {server, client};
}

// The peer writes ten bytes at once and stays open. What varies is how much the handler reads and
// whether the mask is switched off and on, which decides how often the same data is offered.
TEST(AsyncSocketTest, ReadNotificationRules)
{
    struct Row {
        const char* name;
        int readSize;
        bool reselect; // mask off, then on again, after the first round
        int expectedReceives;
        std::string expectedData;
    };
    // With 4-byte reads the ten bytes go as 4, 4 and 2, hence three offers. Without reads there is
    // one offer, and one more once the mask has been set again.
    const Row rows[] = {
        {"partial reads are offered again until drained", 4, false, 3, "0123456789"},
        {"unread data is offered once", 0, false, 1, ""},
        {"masked then re-enabled offers exactly once more", 0, true, 2, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pair pair;
        Recorder socket;
        socket.readSize = row.readSize;
        ASSERT_TRUE(socket.Attach(pair.mine, FD_READ | FD_CLOSE));
        pair.Write("0123456789");
        // Unread data keeps the descriptor readable, so a wait that stayed armed would return at
        // once, over and over. Spinning through the 150 ms pump would go past the 120 ms allowed
        // below.
        const double cpuBefore = ThreadCpuMs();
        Pump(150);
        if (row.reselect) {
            socket.AsyncSelect(0);
            Pump(50);
            socket.AsyncSelect(FD_READ | FD_CLOSE);
            Pump(150);
        }
        // No spin while data waits unread: the thread mostly sleeps.
        EXPECT_LT(ThreadCpuMs() - cpuBefore, 120.0);
        EXPECT_EQ(socket.Count("receive:"), row.expectedReceives);
        EXPECT_EQ(socket.received, row.expectedData);
        EXPECT_EQ(socket.Count("close"), 0);
    }
}

// A handler that fills its buffer is offered again within the same wake-up;
// these cases keep the read rules around that: a handler that stops reading
// stops the offers, data and close keep their order, a handler may delete its
// socket between rounds, and a busy socket leaves room for the others.
TEST(AsyncSocketTest, FullReadsAreOfferedAgain)
{
    {
        SCOPED_TRACE("a handler that stops reading after a full read gets one more offer only");
        Pair pair;
        Recorder socket;
        socket.readSize = 4;
        int offers = 0;
        // The hook runs after the read. Offer 1 takes "aaaa" and sets the size to 0; offer 2 reads
        // nothing, which ends the offers with 96 bytes still waiting.
        socket.onReceive = [&] {
            if (++offers == 1)
                socket.readSize = 0;
        };
        ASSERT_TRUE(socket.Attach(pair.mine, FD_READ | FD_CLOSE));
        pair.Write(std::string(100, 'a'));
        Pump(200);
        EXPECT_EQ(socket.Count("receive:"), 2);
        EXPECT_EQ(socket.received, "aaaa");
    }
    {
        SCOPED_TRACE("a long stream read in full buffers arrives whole, then one close");
        Pair pair;
        Recorder socket;
        socket.readSize = 65536;
        ASSERT_TRUE(socket.Attach(pair.mine, FD_READ | FD_CLOSE));
        // 3 MiB is far more than the socket buffer holds. The low byte of i * 7 repeats every 256
        // bytes, so i >> 16 shifts the pattern by one every 65536 bytes; without it two swapped
        // full reads would compare equal.
        std::string payload(3u << 20, '\0');
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>((i * 7u + (i >> 16)) & 0xFF);
        std::thread writer([&] {
            size_t sent = 0;
            while (sent < payload.size()) {
                const ssize_t n = ::send(pair.peer, payload.data() + sent, payload.size() - sent, 0);
                if (n <= 0)
                    break;
                sent += size_t(n);
            }
            ::shutdown(pair.peer, SHUT_WR);
        });
        // Pumping is what drains the writer, so it has to come before the join; the other way
        // round the writer would block on a full buffer and the join would wait for it.
        Pump(10000, [&] { return socket.Count("close") > 0; });
        writer.join();
        Pump(50);
        EXPECT_TRUE(socket.received == payload);
        ASSERT_EQ(socket.Count("close"), 1);
        // The close being last shows that no receive was logged after it.
        EXPECT_EQ(socket.events.back(), "close:0");
    }
    {
        SCOPED_TRACE("deleting the socket between rounds stops them");
        Pair pair;
        auto socket = std::make_unique<Recorder>();
        socket->readSize = 4;
        int offers = 0;
        // The second offer destroys the Recorder from inside its own OnReceive. Only 8 of the 100
        // bytes have been read, so a loop that went on offering would use a dead object.
        socket->onReceive = [&] {
            if (++offers == 2)
                socket.reset();
        };
        ASSERT_TRUE(socket->Attach(pair.mine, FD_READ));
        pair.Write(std::string(100, 'b'));
        Pump(200);
        EXPECT_EQ(offers, 2);
        EXPECT_EQ(socket, nullptr);
    }
    {
        SCOPED_TRACE("a socket with much to read leaves turns to the others of its thread");
        Pair busyPair;
        Pair quietPair;
        Recorder busy;
        Recorder quiet;
        // Draining 64 KiB in 16-byte reads takes 4096 offers. The quiet socket must get its turn
        // before 1000 of them, which a loop that empties one socket first would miss.
        busy.readSize = 16;
        quiet.readSize = 16;
        ASSERT_TRUE(busy.Attach(busyPair.mine, FD_READ));
        ASSERT_TRUE(quiet.Attach(quietPair.mine, FD_READ));
        busyPair.Write(std::string(64 * 1024, 'c'));
        quietPair.Write("q");
        // Stays -1 if the quiet hook never runs, which the check for at least 0 reports.
        int busyOffersBeforeQuiet = -1;
        quiet.onReceive = [&] { busyOffersBeforeQuiet = busy.Count("receive:"); };
        Pump(3000, [&] { return busy.received.size() == 64 * 1024; });
        EXPECT_EQ(quiet.received, "q");
        EXPECT_GE(busyOffersBeforeQuiet, 0);
        EXPECT_LT(busyOffersBeforeQuiet, 1000);
        EXPECT_EQ(busy.received.size(), 64u * 1024);
    }
}

// readSize is 0, so the one offer leaves "hello" in the kernel and the test reads it by hand. A
// zero-length Receive must not count as a read that earns another offer.
TEST(AsyncSocketTest, ReceiveZeroDoesNotRearmAndPeekLeavesData)
{
    Pair pair;
    Recorder socket;
    ASSERT_TRUE(socket.Attach(pair.mine, FD_READ));
    pair.Write("hello");
    Pump(100, [&] { return socket.Count("receive:") == 1; });
    char buffer[8] = {};
    EXPECT_EQ(socket.Receive(buffer, 0), 0);
    Pump(100);
    EXPECT_EQ(socket.Count("receive:"), 1);
    unsigned long waiting = 0;
    ASSERT_TRUE(socket.IOCtlReadable(waiting));
    EXPECT_EQ(waiting, 5u);
    // A peek hands out "hel" but consumes nothing, so the next read still returns all 5 bytes.
    EXPECT_EQ(socket.Receive(buffer, 3, MSG_PEEK), 3);
    EXPECT_EQ(std::string(buffer, 3), "hel");
    EXPECT_EQ(socket.Receive(buffer, 8), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    // The buffer is empty but the peer is still open, so this is a would-block error and not the 0
    // of an ended stream.
    EXPECT_EQ(socket.Receive(buffer, 8), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

// A stream socket with room is writable all the time, so reporting that state would flood the
// handler. A send follows a call that asks for FD_WRITE, even when the mask is the same as before.
TEST(AsyncSocketTest, EachWriteRequestGivesOneSend)
{
    Pair pair;
    Recorder socket;
    ASSERT_TRUE(socket.Attach(pair.mine, FD_READ));
    Pump(50);
    EXPECT_EQ(socket.Count("send:"), 0);
    socket.AsyncSelect(FD_READ | FD_WRITE);
    Pump(100);
    EXPECT_EQ(socket.Count("send:"), 1);
    socket.AsyncSelect(FD_READ | FD_WRITE);
    Pump(100);
    EXPECT_EQ(socket.Count("send:"), 2);
}

// The sender outruns the reader, so Send has to queue, then refuse, then resume. The text carries
// i >> 12 to tell one 4096-byte block from the next, as the low byte of i * 131 alone repeats
// every 256 bytes.
TEST(AsyncSocketTest, LargeSendToSlowReaderArrivesWholeInOrder)
{
    Pair pair;
    const size_t total = 4u << 20;
    std::string payload(total, '\0');
    for (size_t i = 0; i < total; ++i)
        payload[i] = static_cast<char>((i * 131u + (i >> 12)) & 0xFF);
    // Belongs to the reader thread until the join; the test looks at it only after that.
    std::string got;
    std::thread reader([&] {
        std::vector<char> buffer(65536);
        while (got.size() < total) {
            const ssize_t n = ::read(pair.peer, buffer.data(), buffer.size());
            if (n <= 0)
                break;
            got.append(buffer.data(), static_cast<size_t>(n));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    Recorder socket;
    size_t offset = 0;
    // Sends until the socket refuses, then asks for FD_WRITE and returns; the next OnSend goes on
    // from offset. Send may take less than it was given, so offset moves by its result. At 300000
    // bytes a call, 4 MiB needs at least 14 calls.
    socket.onSend = [&] {
        while (offset < total) {
            const int n = socket.Send(payload.data() + offset, int(std::min<size_t>(total - offset, 300000)));
            if (n == SOCKET_ERROR) {
                EXPECT_EQ(WSAGetLastError(), WSAENOBUFS);
                // Without this request no further OnSend would come and the transfer would stop
                // here.
                socket.AsyncSelect(FD_WRITE);
                return;
            }
            offset += static_cast<size_t>(n);
        }
    };
    ASSERT_TRUE(socket.Attach(pair.mine, FD_WRITE));
    // offset == total only means that the socket has accepted the bytes. The queue must be empty
    // too before the shutdown below, which would otherwise cut off the tail.
    EXPECT_TRUE(Pump(20000, [&] { return offset == total && socket.QueuedBytes() == 0; }));
    ::shutdown(pair.mine, SHUT_WR);
    reader.join();
    EXPECT_EQ(got.size(), total);
    EXPECT_TRUE(got == payload);
}

// Data and end of stream are both waiting before the first pump. The reads give "ab", "cd" and
// "e", and only then may the close be told.
TEST(AsyncSocketTest, OrderlyCloseComesAfterTheData)
{
    Pair pair;
    Recorder socket;
    socket.readSize = 2;
    ASSERT_TRUE(socket.Attach(pair.mine, FD_READ | FD_CLOSE));
    pair.Write("abcde");
    ::shutdown(pair.peer, SHUT_WR);
    Pump(300, [&] { return socket.Count("close") > 0; });
    Pump(100);
    EXPECT_EQ(socket.received, "abcde");
    ASSERT_EQ(socket.Count("close"), 1);
    EXPECT_EQ(socket.events.back(), "close:0");
}

TEST(AsyncSocketTest, ResetClosesWith10054)
{
    // Resets need TCP; the Recorder takes the accepted end and the test keeps the client.
    auto [server, client] = TcpPair();
    Recorder socket;
    socket.readSize = 64;
    ASSERT_TRUE(socket.Attach(server, FD_READ | FD_CLOSE));
    // Linger switched on with a time of 0 makes close send a reset instead of an orderly end.
    linger hard {1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(client);
    Pump(500, [&] { return socket.Count("close") > 0; });
    Pump(50);
    // Comparing the whole log also shows that the reset was not offered as readable data first.
    EXPECT_EQ(socket.events, std::vector<std::string>({"close:10054"}));
}

// The peer shut its side (the close is told), then resets with bytes still
// queued here: those bytes failing is told once, through OnSend.
TEST(AsyncSocketTest, QueuedBytesFailingAfterTheCloseAreToldToTheSender)
{
    auto [server, client] = TcpPair();
    // Small buffers on both ends, and a client that never reads, leave most of the 1 MiB below in
    // the socket's own queue.
    const int small = 4096;
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    Recorder socket;
    ASSERT_TRUE(socket.Attach(server, FD_READ | FD_WRITE | FD_CLOSE));
    ::shutdown(client, SHUT_WR);
    ASSERT_TRUE(Pump(500, [&] { return socket.Count("close") > 0; }));
    const std::string bytes(1 << 20, 'q');
    // The client has shut only its sending side, so sending towards it still works after the close
    // was told.
    ASSERT_GT(socket.Send(bytes.data(), int(bytes.size())), 0);
    ASSERT_GT(socket.QueuedBytes(), 0u);
    // Drops the close and any send logged so far, so the counts below cover only what the reset
    // causes.
    socket.events.clear();
    socket.AsyncSelect(FD_READ | FD_WRITE | FD_CLOSE);
    linger hard {1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(client);
    Pump(500, [&] { return socket.Count("send:1") > 0; });
    Pump(50);
    EXPECT_EQ(socket.QueuedBytes(), 0u);
    // One send, not "send:0", carries the error; the queue is dropped and no second close is told.
    ASSERT_EQ(socket.Count("send:"), 1);
    EXPECT_NE(socket.events.back(), "send:0");
    EXPECT_EQ(socket.Count("close"), 0);
}

TEST(AsyncSocketTest, RefusedConnectReportsOnce)
{
    // A port that is bound but not listening refuses.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    ::bind(holder, reinterpret_cast<sockaddr*>(&address), len);
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &len);
    Recorder socket;
    ASSERT_TRUE(socket.Create());
    // As with a non-blocking Winsock connect, false with WSAEWOULDBLOCK means under way. The
    // outcome comes later through OnConnect, here as 10061 with no send or close beside it.
    EXPECT_FALSE(socket.Connect("127.0.0.1", ntohs(address.sin_port)));
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    Pump(300, [&] { return !socket.events.empty(); });
    Pump(100);
    EXPECT_EQ(socket.events, std::vector<std::string>({"connect:10061"}));
    ::close(holder);

    Recorder unresolved;
    ASSERT_TRUE(unresolved.Create());
    // The .invalid domain is reserved and never resolves. This failure is reported by the call
    // itself, as is the empty host below, which counts as a bad argument and not as an unknown
    // name.
    EXPECT_FALSE(unresolved.Connect("no-such-host.invalid", 80));
    EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
    EXPECT_STREQ(SocketErrorWords(WSAHOST_NOT_FOUND), "name not resolved");

    Recorder blank;
    ASSERT_TRUE(blank.Create());
    EXPECT_FALSE(blank.Connect("", 80));
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

// Nothing calls accept: the backlog completes the handshake. The log must hold the connect first,
// then one send that tells the handler it may write.
TEST(AsyncSocketTest, ConnectAndFirstSend)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), len);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len);
    Recorder socket;
    ASSERT_TRUE(socket.Create());
    socket.Connect("localhost", ntohs(address.sin_port));
    Pump(500, [&] { return socket.Count("send:") > 0; });
    Pump(50);
    EXPECT_EQ(socket.events, std::vector<std::string>({"connect:0", "send:0"}));
    std::string peer;
    uint16_t port = 0;
    ASSERT_TRUE(socket.GetPeerName(peer, port));
    // The listener is bound to the IPv4 loopback only, so "localhost" has to end up at this
    // address.
    EXPECT_EQ(peer, "127.0.0.1");
    EXPECT_EQ(port, ntohs(address.sin_port));
    ::close(listener);
}

TEST(AsyncSocketTest, PendingConnectTimesOutOnTheClock)
{
    // A listener whose backlog is full leaves further connects pending.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), len);
    ::listen(listener, 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i) {
        // Non-blocking, as a connect that finds the backlog full would otherwise hang the test.
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(filler, reinterpret_cast<sockaddr*>(&address), len);
        fillers.push_back(filler);
    }
    QThread::msleep(50);
    TestClock clock(1000);
    Recorder socket(clock);
    ASSERT_TRUE(socket.Create());
    socket.Connect("127.0.0.1", ntohs(address.sin_port));
    Pump(200);
    // One millisecond short of the limit: the real 250 ms of pumping must not bring the timeout,
    // as only the test clock counts. Advancing by 1 then reaches it.
    clock.Advance(AsyncSocket::kConnectTimeoutMs - 1);
    Pump(250);
    EXPECT_TRUE(socket.events.empty());
    clock.Advance(1);
    Pump(1000, [&] { return !socket.events.empty(); });
    Pump(150);
    EXPECT_EQ(socket.events, std::vector<std::string>({"connect:10060"}));
    for (int fd : fillers)
        ::close(fd);
    ::close(listener);
}

// Data and end of stream are pending when Close is called, so a receive and a close would both be
// due; neither may arrive. A Poster taken earlier stays usable but refuses new calls.
TEST(AsyncSocketTest, CloseIsIdempotentAndSilences)
{
    Pair pair;
    Recorder socket;
    socket.readSize = 16;
    ASSERT_TRUE(socket.Attach(pair.mine, FD_ALL_EVENTS));
    const AsyncSocket::Poster poster = socket.GetPoster();
    pair.Write("data");
    ::shutdown(pair.peer, SHUT_WR);
    socket.Close();
    socket.Close();
    EXPECT_FALSE(poster.Post([] { ADD_FAILURE() << "ran after Close"; }));
    Pump(100);
    EXPECT_TRUE(socket.events.empty());
    EXPECT_EQ(socket.Send("x", 1), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST(AsyncSocketTest, DatagramsKeepTheirBoundaries)
{
    Recorder receiver;
    Recorder sender;
    // Port 0 lets the system choose; GetSockName then tells the sender where to send.
    ASSERT_TRUE(receiver.Create(0, SOCK_DGRAM, FD_READ, "127.0.0.1"));
    ASSERT_TRUE(sender.Create(0, SOCK_DGRAM, FD_READ, "127.0.0.1"));
    std::string address;
    uint16_t port = 0;
    ASSERT_TRUE(receiver.GetSockName(address, port));
    EXPECT_EQ(sender.SendTo("abc", 3, port, "127.0.0.1"), 3);
    EXPECT_EQ(sender.SendTo("defgh", 5, port, "127.0.0.1"), 5);
    Pump(300, [&] { return receiver.Count("receive:") > 0; });
    unsigned long next = 0;
    ASSERT_TRUE(receiver.IOCtlReadable(next));
    // Both datagrams, 8 bytes in all, have been sent, but the count covers the first only. The
    // 16-byte buffer could hold both, yet each ReceiveFrom returns just one.
    EXPECT_EQ(next, 3u);
    char buffer[16];
    std::string from;
    uint16_t fromPort = 0;
    EXPECT_EQ(receiver.ReceiveFrom(buffer, sizeof buffer, from, fromPort), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(from, "127.0.0.1");
    EXPECT_EQ(receiver.ReceiveFrom(buffer, sizeof buffer, from, fromPort), 5);
    EXPECT_EQ(std::string(buffer, 5), "defgh");
}

TEST(AsyncSocketTest, ErrnoMapsToWinsockNumbers)
{
    // EPIPE and ECONNRESET share 10054, so a handler sees one number for a connection the peer has
    // dropped; 0 stays 0.
    const std::pair<int, int> rows[] = {
        {EAGAIN, 10035}, {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060}, {ECONNRESET, 10054},
        {EPIPE, 10054}, {ECONNABORTED, 10053}, {ENETUNREACH, 10051}, {EHOSTUNREACH, 10065},
        {ENOTCONN, 10057}, {EADDRINUSE, 10048}, {EINVAL, 10022}, {EACCES, 10013}, {0, 0},
    };
    for (const auto& [err, winsock] : rows)
        EXPECT_EQ(WinsockErrorFromErrno(err), winsock) << err;
}

TEST(AsyncSocketTest, PostFromAnotherThreadRunsOnTheOwner)
{
    Pair pair;
    Recorder socket;
    ASSERT_TRUE(socket.Attach(pair.mine, FD_READ));
    const AsyncSocket::Poster poster = socket.GetPoster();
    std::atomic<bool> ran {false};
    std::atomic<bool> onOwner {false};
    const Qt::HANDLE owner = QThread::currentThreadId();
    std::thread other([&, poster] {
        EXPECT_TRUE(poster.Post([&] {
            onOwner = QThread::currentThreadId() == owner;
            socket.Send("ok", 2);
            ran = true;
        }));
    });
    // The owner thread is not pumping during this join, so the join also shows that Post returns
    // without waiting for the call to run.
    other.join();
    EXPECT_TRUE(Pump(1000, [&] { return ran.load(); }));
    EXPECT_TRUE(onOwner);
    char buffer[4];
    EXPECT_EQ(::read(pair.peer, buffer, sizeof buffer), 2);
}

// Calls posted from another thread run in their order, and one of them may
// close the socket: those after it are dropped.
TEST(AsyncSocketTest, PostedCallsRunInOrderUntilOneCloses)
{
    Pair pair;
    Recorder socket;
    ASSERT_TRUE(socket.Attach(pair.mine, FD_READ));
    const AsyncSocket::Poster poster = socket.GetPoster();
    std::vector<int> ran;
    std::thread other([&] {
        for (int i = 0; i < 5; ++i) {
            // All five are accepted because the socket closes only later, when the owner pumps and
            // reaches call 2. Calls 3 and 4 are then in the queue and must not run.
            EXPECT_TRUE(poster.Post([&, i] {
                ran.push_back(i);
                if (i == 2)
                    socket.Close();
            }));
        }
    });
    other.join();
    Pump(1000, [&] { return ran.size() >= 3; });
    Pump(100);
    EXPECT_EQ(ran, (std::vector<int> {0, 1, 2}));
    EXPECT_FALSE(poster.Post([] { ADD_FAILURE() << "ran after Close"; }));
}

// A call still queued when the socket closes never runs; its captures are
// released with it (LeakSanitizer would report them otherwise).
TEST(AsyncSocketTest, ACallQueuedBeforeCloseIsDroppedWithItsCaptures)
{
    Pair pair;
    Recorder socket;
    ASSERT_TRUE(socket.Attach(pair.mine, FD_READ));
    const AsyncSocket::Poster poster = socket.GetPoster();
    auto capture = std::make_shared<int>(1);
    const std::weak_ptr<int> watch = capture;
    // The pointer moves into the thread, whose copy is gone after the join. From then on only the
    // queued call keeps the int alive, so the weak pointer shows whether that call still exists.
    std::thread other([&poster, capture = std::move(capture)] {
        EXPECT_TRUE(poster.Post([capture] { ADD_FAILURE() << "ran after Close"; }));
    });
    other.join();
    EXPECT_FALSE(watch.expired());
    socket.Close();
    Pump(100);
    EXPECT_TRUE(watch.expired());
}

} // namespace
