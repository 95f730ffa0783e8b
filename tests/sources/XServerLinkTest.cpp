// The connection handle: sends from other threads reach a fake camera's TCP
// server whole, through reconnects of the owning thread's socket, and a
// withdrawn socket takes nothing.
#include "sources/XServerLink.h"

#include "platform/threads/Threads.h"
#include "platform/threads/UiThreadLoop.h"
#include "sources/IpCamSocket.h"
#include "sources/VeoSocket.h"
#include "tests/sources/XServerLinkTestSupport.h"
#include "tests/sources/XServerTestSupport.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QScopeGuard>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using zk::test::ConnectionThread;
using zk::test::RecordingServer;

// Fixed length of each test message, so a recorded stream can be cut at multiples of 64 and a torn
// send shows as a remainder or a wrong start or end.
constexpr int kMessageBytes = 64;

// Message(2, 17) is the 6 bytes "<2:17:", then 57 times x and a line feed, 64 in all. Sender and
// number make it unique, and '<' stands only at its start, which the stream checks rely on.
QByteArray Message(int sender, int n)
{
    QByteArray m = QStringLiteral("<%1:%2:").arg(sender).arg(n).toLatin1();
    m.append(QByteArray(kMessageBytes - m.size() - 1, 'x'));
    m.append('\n');
    return m;
}

TEST(XServerLinkIntegration, SendsArriveWholeThroughReconnects)
{
    RecordingServer camera;
    XServerLink link;
    // No socket is published yet, so both sends must be refused and not kept for later: the first
    // stream is compared below with the large block alone.
    EXPECT_FALSE(link.SendMain("early"));
    EXPECT_FALSE(link.SendRtspSetParameter(QStringLiteral("pan=1")));
    // Declared after the camera and the link, so it is destroyed first: its thread withdraws and
    // closes the socket while the link still exists, and the camera's readers then see the end
    // they are joined on.
    ConnectionThread connection(link, camera.Port());
    ASSERT_TRUE(zk::test::WaitUntil([&] { return link.HasSocket(XServerLink::kMain); }));
    EXPECT_TRUE(link.Connected());
    EXPECT_FALSE(link.HasSocket(XServerLink::kRequest));
    EXPECT_FALSE(link.HasSocket(XServerLink::kVeo));
    EXPECT_FALSE(link.SendVeoPtz(3));

    // One large send arrives whole.
    QByteArray large(200000, 'L');
    // A true result does not mean the camera has read the bytes. 200000 bytes need several reads
    // of its 65536-byte buffer, so the test waits for the full size before it compares.
    ASSERT_TRUE(link.SendMain(large));
    ASSERT_TRUE(zk::test::WaitUntil([&] {
        const auto s = camera.Streams();
        return !s.empty() && s[0].size() == large.size();
    }));
    EXPECT_EQ(camera.Streams()[0], large);

    // Three threads send while the connection is made again and again.
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
        senders.emplace_back([&link, t] {
            for (int n = 0; n < 300; ++n) {
                // The result is ignored on purpose: between withdrawing the old socket and
                // publishing the new one a send may be refused. Lost messages are allowed, torn or
                // repeated ones are not.
                link.SendMain(Message(t, n));
                // Thirty pauses of at least 1 ms stretch each sender's 300 messages, so that
                // sending overlaps the reconnects.
                if (n % 10 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // This only posts a message; the connection's own thread does the work. Eight of these and
        // the first connect give the nine awaited below.
        connection.Reconnect();
    }
    for (std::thread& s : senders)
        s.join();
    // After the last connect the newest socket is published.
    ASSERT_TRUE(zk::test::WaitUntil(
        [&] { return connection.Connects() >= 9 && link.HasSocket(XServerLink::kMain); }));
    // Connects are counted after the old socket was withdrawn, so nine connects and a published
    // socket mean that this goes out on the ninth connection. The senders are joined, so nothing
    // can follow it in the stream.
    ASSERT_TRUE(link.SendMain(Message(9, 0)));
    ASSERT_TRUE(zk::test::WaitUntil([&] {
        const auto s = camera.Streams();
        return !s.empty() && s.back().endsWith(Message(9, 0));
    }));

    // Each connection's bytes are whole messages, none twice.
    std::set<QByteArray> seen;
    const std::vector<QByteArray> streams = camera.Streams();
    EXPECT_GE(streams.size(), 9u);
    for (size_t i = 0; i < streams.size(); ++i) {
        // The first connection also carried the large block, which is cut off here. Its 200000
        // bytes are 3125 times 64, so the length check alone would not notice it, but the check
        // for '<' would.
        const QByteArray s = i == 0 ? streams[0].mid(large.size()) : streams[i];
        ASSERT_EQ(s.size() % kMessageBytes, 0) << i;
        for (qsizetype at = 0; at < s.size(); at += kMessageBytes) {
            const QByteArray m = s.mid(at, kMessageBytes);
            ASSERT_TRUE(m.startsWith('<') && m.endsWith("x\n")) << m.constData();
            // The set spans all connections, so a message sent again after a reconnect is caught
            // as well.
            EXPECT_TRUE(seen.insert(m).second) << m.constData();
        }
    }
    EXPECT_GT(seen.size(), 1u);
}

// Splits one connection's bytes into the senders' whole messages and the
// connection's own requests (an RTSP head with its body, or `ownText`).
// False when anything is torn or lies inside a request.
bool SplitStream(const QByteArray& stream, const QByteArray& ownText,
    std::vector<QByteArray>& messages, std::vector<int>& cseqs, int& setParameters)
{
    qsizetype at = 0;
    while (at < stream.size()) {
        // The first byte decides what comes next: '<' opens a message, anything else must be the
        // connection's own text or a request.
        if (stream.at(at) == '<') {
            const QByteArray m = stream.mid(at, kMessageBytes);
            // Fails on a message cut short at the end of the stream, on one with a foreign tail,
            // and on a second '<', which means another message began inside this one.
            if (m.size() != kMessageBytes || !m.endsWith("x\n") || m.indexOf('<', 1) >= 0)
                return false;
            messages.push_back(m);
            at += kMessageBytes;
        } else if (!ownText.isEmpty() && stream.mid(at).startsWith(ownText)) {
            // The text must be non-empty to get here: an empty one would match at every position
            // and never move `at` forward.
            at += ownText.size();
        } else {
            const qsizetype end = stream.indexOf("\r\n\r\n", at);
            if (end < 0)
                return false;
            const QByteArray head = stream.mid(at, end + 4 - at);
            if (head.startsWith("SET_PARAMETER "))
                ++setParameters;
            else if (!head.startsWith("DESCRIBE "))
                return false;
            int length = 0;
            // Splitting at the line feed leaves the carriage return on each line; trimmed()
            // removes it before the number is read. Without a Content-Length line the body counts
            // as empty.
            for (const QByteArray& line : head.split('\n')) {
                if (line.startsWith("CSeq: "))
                    cseqs.push_back(line.mid(6).trimmed().toInt());
                if (line.startsWith("Content-Length: "))
                    length = line.mid(16).trimmed().toInt();
            }
            // With the blank line found at 100 and a body of 5 bytes, the next item starts at 109.
            // A position past the end means the body was cut short.
            at = end + 4 + length;
            if (at > stream.size())
                return false;
        }
    }
    return true;
}

// The real connection thread of a model whose connection has a request
// socket: other threads send on the main and the request socket and set
// parameters while the connection is made again and again.
TEST(XServerLinkIntegration, SendsThroughTheConnectionThreadSurviveItsReconnects)
{
    using namespace zk::test;
    TempDataRoot root;
    RecordingServer video;
    RecordingServer command;
    SetCameraNumber("ip_device", 314);
    SetCameraText("ip", QStringLiteral("127.0.0.1"));
    SetCameraNumber("ip_port2", video.Port());
    SetCameraText("ipid", QStringLiteral("user"));
    SetCameraText("ippw", QStringLiteral("pass"));
    const QString ptzKey = kCameraKey + QStringLiteral("\\PTZ");
    SetRegDword(kRegistryRoot, ptzKey, QStringLiteral("useport"), 1);
    // The request socket gets a server of its own, so what arrives on the two sockets is recorded
    // apart.
    SetRegString(kRegistryRoot, ptzKey, QStringLiteral("127.0.0.1:%1").arg(command.Port()),
        QStringLiteral("altip"));
    FakeCamera camera;
    ConnectionFactory factory;
    RegisterIpCamFamilies(factory);
    XServerServices services;
    services.camera = &camera;
    services.factory = &factory;
    auto server = std::make_shared<CXServer>(services);
    const std::shared_ptr<XServerLink> link = server->Link();
    zk::WorkerThread thread("xserver", [server] { return server->RunThread(); });
    ASSERT_TRUE(thread.Resume());
    // Also runs when an ASSERT leaves the test early, and before `thread` is destroyed. After a
    // normal end it asks and joins a second time, which must succeed on a finished thread.
    const auto quit = qScopeGuard([&] {
        server->RequestQuit();
        EXPECT_TRUE(thread.Join(5000));
    });
    const auto bothPublished = [&] {
        return link->HasSocket(XServerLink::kMain) && link->HasSocket(XServerLink::kRequest);
    };
    ASSERT_TRUE(WaitUntil(bothPublished));

    // The thread is idle once a first message went out.
    ASSERT_TRUE(link->SendMain(Message(8, 0)));
    ASSERT_TRUE(WaitUntil([&] {
        const auto s = video.Streams();
        return !s.empty() && s.back().contains(Message(8, 0));
    }));
    // A flag instead of a fixed count keeps the senders busy until the last reconnect was
    // requested, however long that takes.
    std::atomic<bool> reconnecting {true};
    std::vector<std::thread> senders;
    for (int t = 0; t < 5; ++t) {
        senders.emplace_back([&, t] {
            for (int n = 0; reconnecting.load(); ++n) {
                // Threads 0 and 1 use the main socket, 2 and 3 the request socket, 4 sets
                // parameters. The sender numbers differ across both sockets, so one set can find
                // repeats on either.
                if (t < 2)
                    link->SendMain(Message(t, n));
                else if (t < 4)
                    link->SendRequest(Message(t, n));
                else
                    link->SendRtspSetParameter(QStringLiteral("n=%1").arg(n));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        server->RequestReconnect();
    }
    reconnecting = false;
    for (std::thread& s : senders)
        s.join();
    // Once a last reconnect has published both sockets again, a last message
    // on each reaches the newest connections.
    const uint64_t connects = server->Connects();
    server->RequestReconnect();
    ASSERT_TRUE(WaitUntil([&] { return server->Connects() > connects && bothPublished(); }));
    EXPECT_TRUE(link->Connected());
    const auto arrives = [&](RecordingServer& peer, const QByteArray& m) {
        return WaitUntil([&] {
            const auto s = peer.Streams();
            // Looks anywhere in the stream, as the connection may write requests of its own after
            // the message.
            return !s.empty() && s.back().contains(m);
        });
    };
    ASSERT_TRUE(link->SendMain(Message(9, 0)));
    ASSERT_TRUE(arrives(video, Message(9, 0)));
    ASSERT_TRUE(link->SendRequest(Message(9, 1)));
    ASSERT_TRUE(arrives(command, Message(9, 1)));
    server->RequestQuit();
    ASSERT_TRUE(thread.Join(5000));
    EXPECT_FALSE(link->HasSocket(XServerLink::kMain));
    EXPECT_FALSE(link->HasSocket(XServerLink::kRequest));

    // Every connection holds whole messages around its own requests, each
    // message once, and its RTSP sequence numbers rise one by one.
    std::set<QByteArray> seen;
    int setParameters = 0;
    for (RecordingServer* peer : {&video, &command}) {
        // The credentials are accepted only on the command server. For the video server the empty
        // text switches that case off, so credentials there would fail the split.
        const QByteArray own = peer == &command ? BasicCredentials("user", "pass").toLatin1() : "";
        const std::vector<QByteArray> streams = peer->Streams();
        EXPECT_GE(streams.size(), 2u);
        for (size_t i = 0; i < streams.size(); ++i) {
            std::vector<QByteArray> messages;
            // Fresh for each connection, so sequence numbers are compared only within one
            // connection, while `seen` and `setParameters` run on across both servers.
            std::vector<int> cseqs;
            ASSERT_TRUE(SplitStream(streams[i], own, messages, cseqs, setParameters))
                << streams[i].constData();
            for (const QByteArray& m : messages)
                EXPECT_TRUE(seen.insert(m).second) << m.constData();
            // Neighbours are compared, so the first number is free: 1, 2, 3 passes, 1, 3 shows a
            // lost number and 1, 1 one used twice. Both request kinds share the sequence.
            for (size_t k = 1; k < cseqs.size(); ++k)
                EXPECT_EQ(cseqs[k], cseqs[k - 1] + 1) << i;
        }
    }
    EXPECT_GT(seen.size(), 2u);
    EXPECT_GT(setParameters, 0);
}

} // namespace

// Compares the whole recorded stream with the login followed by both commands, so order, numbering
// and the absence of other bytes are checked together.
TEST(XServerLinkIntegration, VeoPtzIsSentByTheConnectionThreadWithItsSequence)
{
    using namespace zk::test;
    TempDataRoot root;
    RecordingServer camera;
    SetCameraNumber("ip_device", 30);
    SetCameraText("ip", QStringLiteral("127.0.0.1"));
    SetCameraNumber("ip_port", camera.Port());
    SetCameraNumber("ip_port2", camera.Port());
    SetCameraText("ipid", QStringLiteral("user"));
    SetCameraText("ippw", QStringLiteral("pass"));
    FakeCamera fake;
    ConnectionFactory factory;
    RegisterVeoFamily(factory);
    XServerServices services;
    services.camera = &fake;
    services.factory = &factory;
    auto server = std::make_shared<CXServer>(services);
    const std::shared_ptr<XServerLink> link = server->Link();
    zk::WorkerThread thread("xserver", [server] { return server->RunThread(); });
    ASSERT_TRUE(thread.Resume());
    const auto quit = qScopeGuard([&] {
        server->RequestQuit();
        EXPECT_TRUE(thread.Join(5000));
    });
    ASSERT_TRUE(WaitUntil([&] { return link->HasSocket(XServerLink::kVeo); }));
    const QByteArray login = VeoLoginPacket(0, QStringLiteral("user"), QStringLiteral("pass"));
    // A published socket does not yet prove that the login was recorded, so the test waits for it
    // before sending commands.
    ASSERT_TRUE(WaitUntil([&] {
        const auto s = camera.Streams();
        return !s.empty() && s.back().startsWith(login);
    }));
    // From this thread: numbered after the login on the connection thread.
    ASSERT_TRUE(link->SendVeoPtz(5));
    ASSERT_TRUE(link->SendVeoPtz(6));
    EXPECT_TRUE(WaitUntil([&] {
        const auto s = camera.Streams();
        // The length 10 is needed because the data starts with a zero byte, at which a plain C
        // string would end.
        return !s.empty()
            && s.back() == login + QByteArray("\x00\x05\x15\x01\x05\x00\x05\x15\x02\x06", 10);
    }));
    // After a disconnect nothing is sent.
    server->RequestQuit();
    ASSERT_TRUE(thread.Join(5000));
    EXPECT_FALSE(link->SendVeoPtz(7));
}
