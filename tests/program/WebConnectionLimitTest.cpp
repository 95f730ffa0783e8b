// The service under the open-file limit a service manager gives a program by
// default (1024, soft and hard), flooded with connections that never send a
// request, or with stream readers that never read: far more than the limit
// allows neither end the program nor keep a real client out, and its camera
// and its store go on.
#include "app/RegistryHelpers.h"
#include "platform/fd/FileLimit.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/ProcessCpu.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <thread>
#include <vector>

namespace zk::test::web_connection_limit_cases {
namespace {

constexpr rlim_t kServiceFileLimit = 1024;
constexpr int kIdleConnections = 1500;

// Connections to a loopback port that send nothing; closed with the object.
class IdleClients {
public:
    IdleClients(uint16_t port, int count)
    {
        sockaddr_in remote {};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                break;
            const int window = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
                ::close(fd);
                break;
            }
            m_fds.push_back(fd);
        }
    }
    ~IdleClients() { Close(); }
    IdleClients(const IdleClients&) = delete;
    IdleClients& operator=(const IdleClients&) = delete;

    int Connected() const { return int(m_fds.size()); }
    const std::vector<int>& Sockets() const { return m_fds; }
    // Sends `request` on every connection, after shrinking its receive
    // window so that a stream it asks for soon waits for room.
    void SendToAll(const QByteArray& request) const
    {
        for (const int fd : m_fds)
            (void)::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
    }
    void Close()
    {
        for (const int fd : m_fds)
            ::close(fd);
        m_fds.clear();
    }

private:
    std::vector<int> m_fds;
};

class ProgramWebConnectionLimitIntegration : public ProgramFixture {
protected:
    // The service with one camera, logging, under the service manager's
    // default open-file limit; returns once the camera shows frames.
    void StartServiceUnderTheFileLimit()
    {
        ASSERT_TRUE(AddRedOverBlueCamera(QStringLiteral("cam")));
        SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 1);
        m_childSetup = [] {
            const rlimit files {kServiceFileLimit, kServiceFileLimit};
            ::setrlimit(RLIMIT_NOFILE, &files);
        };
        Start({QStringLiteral("ZORVKELM_SERVICE=1")});
        ASSERT_TRUE(WaitUntil([this] { return WebServerUp(); }, 30000));
        ASSERT_TRUE(WaitUntil([this] { return FramesOfSlot(DataRoot(), 0) > 10; }, 60000))
            << "the camera shows no frames";
    }
    // Asks the process itself: the state alone follows only the test's event loop.
    bool Alive() const { return m_program && m_program->state() == QProcess::Running && !m_program->waitForFinished(0); }
    int OpenDescriptors() const
    {
        if (!Alive())
            return -1;
        return ProcEntries(m_program->processId(), "fd");
    }
};

TEST_F(ProgramWebConnectionLimitIntegration, IdleConnectionsBeyondTheFileLimitLeaveTheServiceServing)
{
    // This side holds every idle connection at once.
    if (RaiseOpenFileLimit().soft < uint64_t(kIdleConnections + 200))
        GTEST_SKIP() << "the test's own open-file limit is too low";
    ASSERT_NO_FATAL_FAILURE(StartServiceUnderTheFileLimit());
    const int calm = OpenDescriptors();

    IdleClients idle(WebPort(), kIdleConnections);
    EXPECT_EQ(idle.Connected(), kIdleConnections);
    // Queued behind all of them: served once the oldest idle ones make room.
    const HttpAnswer during = Fetch(QStringLiteral("/image/cam.jpg"), 20);
    EXPECT_EQ(during.status, 200);
    const int crowded = OpenDescriptors();
    ASSERT_TRUE(Alive()) << Terminate().errorOutput.toStdString();
    // The camera is not starved of descriptors.
    const uint32_t frames = FramesOfSlot(DataRoot(), 0);
    EXPECT_TRUE(WaitUntil([&] { return FramesOfSlot(DataRoot(), 0) >= frames + 10; }, 10000));

    idle.Close();
    const HttpAnswer after = Fetch(QStringLiteral("/image/cam.jpg"), 5);
    EXPECT_EQ(after.status, 200);
    EXPECT_LE(after.seconds, 5.0);
    ASSERT_TRUE(Alive()) << Terminate().errorOutput.toStdString();
    std::cout << "descriptors: " << calm << " before the idle connections, " << crowded
              << " with them; a request during them took " << during.seconds << " s, after them "
              << after.seconds << " s\n";

    const ProgramResult end = Terminate(30000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    // The limit and the cap it allows are in the log.
    EXPECT_TRUE(LogText().contains(QStringLiteral("open-file limit 1024"))) << LogText().toStdString();
}

// What a connection's first bytes say: its status, 0 when nothing came yet,
// -1 when it was closed unanswered.
int StatusOf(int fd)
{
    char head[12] = {};
    const ssize_t got = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0)
        return -1;
    if (got < ssize_t(sizeof head))
        return 0;
    return QByteArray(head + 9, 3).toInt();
}

// Readers of a Motion JPEG stream that never read hold a connection thread,
// its socket and its buffers each for as long as they stay: past the
// connections the open-file limit leaves room for, newcomers are refused
// with 503 before the process runs out of descriptors; the camera and the
// store go on, and the descriptors come back when the readers go.
TEST_F(ProgramWebConnectionLimitIntegration, StreamReadersThatNeverReadMeetTheCapBeforeTheFileLimit)
{
    constexpr int kReaders = 300;
    ASSERT_NO_FATAL_FAILURE(StartServiceUnderTheFileLimit());
    // The connection threads that wait for the next connection, and the
    // store connections kept for them, are there before the count.
    std::vector<std::thread> warming;
    for (int i = 0; i < 30; ++i)
        warming.emplace_back([this] { Fetch(QStringLiteral("/image/cam.jpg")); });
    for (std::thread& thread : warming)
        thread.join();
    ASSERT_EQ(Fetch(QStringLiteral("/image/cam.jpg")).status, 200);
    const int calm = OpenDescriptors();

    int most = calm;
    int served = 0;
    int refused = 0;
    {
        IdleClients readers(WebPort(), kReaders);
        ASSERT_EQ(readers.Connected(), kReaders);
        readers.SendToAll("GET /mjpg/cam HTTP/1.1\r\nHost: x\r\n\r\n");
        // Every reader is answered, with a stream or a refusal.
        const bool answered = WaitUntil(
            [&] {
                most = std::max(most, OpenDescriptors());
                served = refused = 0;
                for (const int fd : readers.Sockets()) {
                    const int status = StatusOf(fd);
                    served += status == 200;
                    refused += status == 503 || status == -1;
                }
                return served + refused == kReaders;
            },
            30000, 100);
        EXPECT_TRUE(answered) << served << " served, " << refused << " refused";
        EXPECT_GT(served, 0);
        EXPECT_GT(refused, 0) << "the cap let all " << kReaders << " in";
        // The camera goes on meanwhile.
        const uint32_t frames = FramesOfSlot(DataRoot(), 0);
        EXPECT_TRUE(WaitUntil([&] { return FramesOfSlot(DataRoot(), 0) >= frames + 10; }, 10000));
        most = std::max(most, OpenDescriptors());
        ASSERT_TRUE(Alive()) << Terminate().errorOutput.toStdString();
    }
    // What the readers themselves held (300 and more) must be gone; what the
    // server keeps for its next connections the warm-up may not have filled.
    int after = 0;
    const bool back = WaitUntil(
        [&] {
            after = OpenDescriptors();
            return after <= calm + kDescriptorsKeptForNextConnections;
        },
        10000);
    EXPECT_EQ(Fetch(QStringLiteral("/image/cam.jpg"), 5).status, 200);
    std::cout << "descriptors: " << calm << " before " << kReaders << " readers, at most " << most
              << " with them (" << served << " served, " << refused << " refused), " << after
              << " after\n";
    EXPECT_TRUE(back) << after << " descriptors after the readers, " << calm << " before";
    EXPECT_LT(most, int(kServiceFileLimit) - 32) << "the process came close to its open-file limit";

    const ProgramResult end = Terminate(30000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    const QString log = LogText();
    EXPECT_FALSE(log.contains(QStringLiteral("Out of open files"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("cannot open"))) << log.toStdString();
}

} // namespace
} // namespace zk::test::web_connection_limit_cases
