// The DDE conversation server: the frame parser's table, conversations
// through the client, file modes and ownership, and robustness against
// broken, stalled and too many clients (the event loop keeps running).
#include "platform/ipc/DdeServer.h"

#include "platform/ipc/IpcFolder.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace dde_server_cases {
namespace {

using zk::DdeClient;
using zk::DdeFrame;
using zk::DdeOp;
using zk::DdeParse;
using zk::DdeReply;
using zk::DdeServer;
using zk::DdeTransaction;
using zk::test::TempDataRoot;

// Checks the DDE server in one process, with real sockets under a temporary data root. The server
// lives on the test's own thread and moves only while that thread processes events, so the
// blocking client calls run on a second thread and the results are compared after it is joined.
// Hand-built frames feed the parser table and the raw sends of the robustness test. The recording
// callback answers by fixed rules, so an expected reply can be read off the item and topic sent.
// The integration test starts this same program again as a child that owns the service and is then
// killed.
const QString kService = QStringLiteral("ZkTest");

// Writes the value low byte first whatever the host's byte order: U32(13) gives 0D 00 00 00. The
// masks keep one byte per step before the narrowing to char.
QByteArray U32(uint32_t v)
{
    const char b[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF),
        char((v >> 24) & 0xFF)};
    // The explicit length keeps the zero bytes; without it the array would end at the first one.
    return QByteArray(b, 4);
}

// A counted field is its byte count as U32, then the bytes, so it may be empty or hold zeros.
// Field("item") is 8 bytes: 04 00 00 00 and the text.
QByteArray Field(const QByteArray& bytes)
{
    return U32(uint32_t(bytes.size())) + bytes;
}

// The leading length counts the operation byte and the fields, but not its own four bytes.
// Frame(7, {}) therefore starts with length 1 and is 5 bytes long. Operation and fields are not
// checked, so the tests can also build frames the parser must refuse.
QByteArray Frame(char op, const QByteArray& fields)
{
    return U32(uint32_t(fields.size() + 1)) + QByteArray(1, op) + fields;
}

// Gives type and permission bits together, without following links. A missing path gives 0, which
// fails S_ISSOCK, so one check covers both existence and type.
mode_t ModeOf(const QString& path)
{
    struct stat st { };
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0;
}

// Runs `body` on a client thread while this thread runs its event loop
// (the server's), for at most `boundMs`.
void WithClient(const std::function<void()>& body, int boundMs = 30000)
{
    // Atomic because the client thread sets it while this thread polls it.
    std::atomic<bool> done {false};
    std::thread client([&] {
        body();
        done = true;
    });
    QElapsedTimer timer;
    timer.start();
    while (!done && timer.elapsed() < boundMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Joining also makes the results that the body stored through references visible to the
    // caller, which reads them without a lock.
    client.join();
    EXPECT_TRUE(done) << "the client did not end in time";
}

// Runs the event loop until `condition` holds or `boundMs` passed.
bool ProcessUntil(const std::function<bool()>& condition, int boundMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds succeeds without
    // processing an event.
    while (!condition()) {
        if (timer.elapsed() > boundMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// A server whose callback records every transaction (on this thread) and
// answers requests of "big" with 4 KiB, of "none" with no data, and of any
// other item with the item and the topic.
struct RecordingServer {
    DdeServer server;
    // Filled by the callback while the event loop runs; the tests look at it from that same
    // thread, so it needs no lock.
    std::vector<DdeTransaction> seen;

    bool Register()
    {
        // The callback captures this, so the object must stay at its address while the service is
        // registered.
        return server.Register(kService, [this](const DdeTransaction& t) {
            seen.push_back(t);
            DdeReply reply;
            switch (t.op) {
            case DdeOp::Connect:
                // Result 0 turns the conversation down; the topic "refuse" lets a test ask for
                // that.
                reply.result = t.topic == "refuse" ? 0 : 1;
                break;
            case DdeOp::Request:
                // Leaves the reply as it was constructed, which the client must report as no
                // value, not as empty data.
                if (t.item == "none")
                    break;
                reply.result = 1;
                // The answer names both parts, so item "front" under topic "camera" gives
                // "front@camera" and a mix-up of conversations would show.
                reply.data = t.item == "big" ? QByteArray(4096, 'x') : t.item + "@" + t.topic;
                break;
            case DdeOp::Poke:
                // Only the data "yes" is acknowledged, so one test sees both an accepted and a
                // declined poke.
                reply.result = t.data == "yes" ? zk::kDdeFack : 0;
                break;
            default:
                reply.result = 0;
                break;
            }
            return reply;
        });
    }
};

TEST(DdeFrameParse, Table)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        DdeParse expected;
    };
    // Field("svc") is 7 bytes and Field("topic") is 9; with the operation byte the frame's length
    // says 17 and the whole frame is 21 bytes. The NeedMore rows are cut from it.
    const QByteArray connect = Frame(1, Field("svc") + Field("topic"));
    const QByteArray request = Frame(2, Field("item") + U32(13));
    // The size 3 keeps the zero inside the data, which proves that fields are read by count and
    // not as C strings.
    const QByteArray poke = Frame(3, Field("item") + U32(1) + Field(QByteArray("a\0b", 3)));
    // NeedMore is for input that more bytes could still complete; Bad is for input that none
    // could. A length of 65537 is therefore Bad from its four bytes alone, without waiting for a
    // body. Length 0 is Bad because it leaves no room for the operation, and a field that claims
    // 100 bytes is Bad because only 8 follow it inside the frame.
    const std::vector<Case> cases {
        {"connect", connect, DdeParse::Frame},
        {"request", request, DdeParse::Frame},
        {"poke", poke, DdeParse::Frame},
        {"execute", Frame(4, Field("[run]")), DdeParse::Frame},
        {"advstart", Frame(5, Field("item") + U32(1)), DdeParse::Frame},
        {"advstop", Frame(6, Field("item") + U32(1)), DdeParse::Frame},
        {"disconnect", Frame(7, {}), DdeParse::Frame},
        {"empty fields", Frame(1, Field({}) + Field({})), DdeParse::Frame},
        {"no bytes", {}, DdeParse::NeedMore},
        {"half length", connect.left(2), DdeParse::NeedMore},
        {"half body", connect.left(connect.size() - 1), DdeParse::NeedMore},
        {"4 GiB length", U32(0xFFFFFFFFu) + QByteArray(16, 'x'), DdeParse::Bad},
        {"one past the limit", U32(64 * 1024 + 1), DdeParse::Bad},
        {"zero length", U32(0) + QByteArray(8, '\0'), DdeParse::Bad},
        {"unknown operation", Frame(9, {}), DdeParse::Bad},
        {"operation 0", Frame(0, {}), DdeParse::Bad},
        {"field beyond the frame", Frame(2, U32(100) + "item" + U32(1)), DdeParse::Bad},
        {"format missing", Frame(2, Field("item")), DdeParse::Bad},
        {"bytes left over", Frame(7, "x"), DdeParse::Bad},
        {"second field missing", Frame(1, Field("svc")), DdeParse::Bad},
    };
    for (const Case& c : cases) {
        DdeFrame frame;
        size_t used = 0;
        EXPECT_EQ(zk::ParseDdeFrame(c.bytes.constData(), size_t(c.bytes.size()), &frame, &used),
            c.expected)
            << c.name;
        // The used count is compared only for complete frames, where it must cover the whole
        // input.
        if (c.expected == DdeParse::Frame) {
            EXPECT_EQ(used, size_t(c.bytes.size())) << c.name;
        }
    }

    // Fields come back as sent, and the encoder writes what the parser reads.
    DdeFrame frame;
    size_t used = 0;
    // Two frames back to back, 24 and 21 bytes: the parser must take the first and report 24, so
    // that a reader can go on at the second.
    const QByteArray twice = poke + connect;
    ASSERT_EQ(zk::ParseDdeFrame(twice.constData(), size_t(twice.size()), &frame, &used),
        DdeParse::Frame);
    EXPECT_EQ(used, size_t(poke.size()));
    EXPECT_EQ(frame.op, DdeOp::Poke);
    EXPECT_EQ(frame.item, QByteArray("item"));
    EXPECT_EQ(frame.format, 1u);
    EXPECT_EQ(frame.data, QByteArray("a\0b", 3));
    EXPECT_EQ(zk::EncodeDdeFrame(frame), poke);
}

TEST(DdeServerTest, ConversationsThroughTheClient)
{
    TempDataRoot root;
    RecordingServer s;
    ASSERT_TRUE(s.Register()) << s.server.errorText().toStdString();

    std::optional<QByteArray> answer, none;
    std::optional<uint32_t> yes, no, execute, advise;
    bool refused = true, wrongService = true;
    // A failed first connection ends the body early; the empty optionals and the flags that start
    // as true then make the checks below fail instead of passing by default.
    WithClient([&] {
        DdeClient client;
        if (!client.Connect(kService, "camera"))
            return;
        answer = client.Request("front", zk::kCfText);
        none = client.Request("none", zk::kCfText);
        yes = client.Poke("item", zk::kCfText, "yes");
        no = client.Poke("item", zk::kCfText, "no");
        execute = client.Execute("[run]");
        advise = client.Advise(true, "item", zk::kCfText);
        client.Disconnect();

        DdeClient other;
        refused = other.Connect(kService, "refuse");
        wrongService = other.Connect(QStringLiteral("Other"), "camera");
    });
    EXPECT_EQ(answer, QByteArray("front@camera"));
    EXPECT_FALSE(none.has_value());
    EXPECT_EQ(yes, zk::kDdeFack);
    EXPECT_EQ(no, 0u);
    EXPECT_EQ(execute, 0u);
    EXPECT_EQ(advise, 0u);
    EXPECT_FALSE(refused);
    EXPECT_FALSE(wrongService);

    // Guards the indexes below. The calls arrive in the order made: connect, two requests, two
    // pokes, execute, advise, so index 3 is the "yes" poke and 6 the advise start.
    ASSERT_GE(s.seen.size(), 7u);
    EXPECT_EQ(s.seen[0].op, DdeOp::Connect);
    EXPECT_EQ(s.seen[0].topic, QByteArray("camera"));
    EXPECT_EQ(s.seen[1].op, DdeOp::Request);
    EXPECT_EQ(s.seen[1].topic, QByteArray("camera"));
    EXPECT_EQ(s.seen[1].format, zk::kCfText);
    EXPECT_EQ(s.seen[3].op, DdeOp::Poke);
    EXPECT_EQ(s.seen[3].data, QByteArray("yes"));
    EXPECT_EQ(s.seen[5].op, DdeOp::Execute);
    EXPECT_EQ(s.seen[6].op, DdeOp::AdviseStart);
    // The server learns of a closed connection only through its event loop, so the count is waited
    // for and not read once.
    EXPECT_TRUE(ProcessUntil([&] { return s.server.ConnectionCount() == 0; }));
}

TEST(DdeServerTest, OwnerOnlyFilesAndOneOwner)
{
    TempDataRoot root;
    // With a console group set, the files would get group modes as well and the exact values below
    // would not hold.
    qunsetenv("ZORVKELM_CONSOLE_GROUP");
    // A umask of 0 masks nothing, so the modes found must come from the server itself. It is put
    // back before the ASSERT, which may leave the test.
    const mode_t previous = ::umask(0);
    RecordingServer s;
    const bool registered = s.Register();
    ::umask(previous);
    ASSERT_TRUE(registered) << s.server.errorText().toStdString();

    const QString socket = zk::DdeSocketPath(kService);
    EXPECT_EQ(socket, root.path() + QStringLiteral("/ipc/dde.ZkTest"));
    EXPECT_TRUE(S_ISSOCK(ModeOf(socket)));
    EXPECT_EQ(ModeOf(socket) & 07777, 0600u);
    EXPECT_EQ(ModeOf(root.path() + QStringLiteral("/ipc")) & 07777, 0700u);

    DdeServer second;
    EXPECT_FALSE(second.Register(kService, {}));
    EXPECT_TRUE(second.errorText().contains(QStringLiteral("Another process owns it")))
        << second.errorText().toStdString();

    // Unregistering must both remove the socket file and give up ownership, or the second server
    // could not take the name.
    s.server.Unregister();
    EXPECT_FALSE(QFileInfo::exists(socket));
    EXPECT_TRUE(second.Register(kService, {}));
}

TEST(DdeServerTest, BrokenStalledAndExcessClientsLeaveTheLoopRunning)
{
    TempDataRoot root;
    RecordingServer s;
    ASSERT_TRUE(s.Register());
    int ticks = 0;
    QTimer timer;
    // The tick count grows only while this thread's event loop runs, which makes it the measure of
    // a stalled server.
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);

    // Held open by the client thread until the checks on this thread end.
    std::vector<std::unique_ptr<DdeClient>> held;
    // The two threads take turns through these flags: step tells this thread how far the client
    // is, while goOn, release and drained let the client continue.
    std::atomic<bool> release {false};
    std::atomic<bool> goOn {false};
    std::atomic<bool> drained {false};
    std::atomic<int> step {0};
    std::optional<QByteArray> goodAnswer;
    bool hugeClosed = false, unknownClosed = false;
    // From here to the join the checks are EXPECT only. An ASSERT would return while the thread is
    // still joinable, and its destructor would end the process.
    std::thread client([&] {
        auto open = [&] {
            auto c = std::make_unique<DdeClient>();
            const bool ok = c->Connect(kService, "t");
            return ok ? std::move(c) : nullptr;
        };
        // A 4 GiB length and an unknown operation close their connections.
        if (auto c = open()) {
            c->SendRaw(U32(0xFFFFFFFFu) + QByteArray(64, 'x'));
            hugeClosed = !c->ReadReply(10000).has_value();
        }
        if (auto c = open()) {
            c->SendRaw(Frame(42, {}));
            unknownClosed = !c->ReadReply(10000).has_value();
        }
        // A half frame, left hanging.
        if (auto c = open()) {
            // Seven of the frame's 17 bytes: the length, the operation and half of the item's own
            // count. The server can neither answer nor refuse it.
            c->SendRaw(Frame(2, Field("item") + U32(1)).left(7));
            held.push_back(std::move(c));
        }
        // A client that asks and never reads: it fills its answers' buffer.
        if (auto c = open()) {
            // A request is 16 bytes and its answer carries 4096, so 2000 of them ask for about 8
            // MB that nobody reads. The loop ends early once sending fails because the server has
            // dropped the connection.
            const QByteArray big = zk::EncodeDdeFrame({DdeOp::Request, {}, {}, "big", 1, {}});
            for (int i = 0; i < 2000 && c->SendRaw(big); ++i) { }
            held.push_back(std::move(c));
        }
        step = 1;
        while (!goOn)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // 100 more connections: the server holds at most 32 at once.
        for (int i = 0; i < 100; ++i) {
            auto c = std::make_unique<DdeClient>();
            // The result is not looked at, since connections past the limit may fail; the clients
            // are kept so that the accepted ones stay open together.
            c->Connect(kService, "t", 2000);
            held.push_back(std::move(c));
        }
        step = 2;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        held.clear();
        // Waits until the other thread has seen the count reach 0; a new connection made earlier
        // could hide that moment.
        while (!drained)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The server still answers once they are gone.
        if (auto c = open())
            goodAnswer = c->Request("item");
        step = 3;
    });

    const bool stepOne = ProcessUntil([&] { return step >= 1; }, 30000);
    EXPECT_TRUE(stepOne);
    // The reader that never reads was dropped; the half frame waits.
    EXPECT_TRUE(ProcessUntil([&] { return s.server.ConnectionCount() <= 1; }, 10000))
        << s.server.ConnectionCount();
    goOn = true;
    EXPECT_TRUE(ProcessUntil([&] { return step >= 2; }, 60000));
    EXPECT_LE(s.server.ConnectionCount(), zk::kDdeMaxConnections);
    // Five more ticks of the 10 ms timer must come while the excess connections are still held.
    const int before = ticks;
    EXPECT_TRUE(ProcessUntil([&] { return ticks >= before + 5; }, 10000))
        << "the event loop stalled";
    release = true;
    EXPECT_TRUE(ProcessUntil([&] { return s.server.ConnectionCount() == 0; }, 10000));
    drained = true;
    EXPECT_TRUE(ProcessUntil([&] { return step >= 3; }, 30000));
    client.join();
    EXPECT_TRUE(hugeClosed);
    EXPECT_TRUE(unknownClosed);
    EXPECT_EQ(goodAnswer, QByteArray("item@t"));
}

// Children started by the integration test below; skipped in a normal run.

// Registers the service, says so through $ZK_TEST_READY, then waits on its
// standard input (open until the parent kills it).
TEST(DdeOwnerChild, HoldsTheService)
{
    if (!zk::test::IsChildRun())
        GTEST_SKIP() << "runs only as a child of DdeServerIntegration";
    DdeServer server;
    ASSERT_TRUE(server.Register(kService, {})) << server.errorText().toStdString();
    // The parent waits only for this file to exist, so it is created after the registration
    // succeeded and stays empty.
    QFile ready(qEnvironmentVariable("ZK_TEST_READY"));
    ASSERT_TRUE(ready.open(QIODevice::WriteOnly));
    ready.close();
    char c;
    // Blocks until input or end of file; a signal that merely interrupts the read starts it again.
    while (::read(STDIN_FILENO, &c, 1) < 0 && errno == EINTR) { }
}

TEST(DdeServerIntegration, KilledOwnersSocketIsTakenOver)
{
    TempDataRoot root;
    const QString ready = root.file(QStringLiteral("owner.ready"));
    const int pid = zk::test::StartSelfAsChild(QStringLiteral("DdeOwnerChild.*"),
        {QStringLiteral("ZK_TEST_READY=") + ready}, zk::test::RunAs::Self);
    ASSERT_GT(pid, 0);
    QElapsedTimer timer;
    timer.start();
    while (!QFileInfo::exists(ready) && timer.elapsed() < 20000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(QFileInfo::exists(ready)) << "the owner did not start";

    DdeServer refused;
    // A live owner in another process must be respected, which shows that the later success is due
    // to its death.
    EXPECT_FALSE(refused.Register(kService, {}));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ(zk::test::WaitChild(pid, 10000), -1);
    // SIGKILL leaves no chance to clean up, so the socket file is still there and the next
    // registration has to replace it.
    EXPECT_TRUE(S_ISSOCK(ModeOf(zk::DdeSocketPath(kService)))) << "left by the dead owner";

    RecordingServer s;
    ASSERT_TRUE(s.Register()) << s.server.errorText().toStdString();
    std::optional<QByteArray> answer;
    WithClient([&] {
        DdeClient client;
        if (client.Connect(kService, "t"))
            answer = client.Request("new");
    });
    EXPECT_EQ(answer, QByteArray("new@t"));
}

} // namespace

} // namespace dde_server_cases
