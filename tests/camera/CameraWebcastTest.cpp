// The camera's webcast: start and stop through the camera, its settings, the
// keep-alive passes that count and register clients, and the failures it
// logs.

#include "camera/CamThread.h"
#include "camera/Webcast.h"
#include "platform/net/AsyncSocket.h"
#include "remote/RemoteConnection.h"
#include "tests/camera/CameraFixture.h"
#include "tests/support/WaitUntil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zk::test {
namespace {

// Each call rescans a fresh copy of the log and returns the matching records in log order. The
// counts therefore cover whatever the log still holds, not just what was logged since the last
// call; a test that wants the difference has to take a count beforehand.
std::vector<LogRecord> LogLines(const QString& part)
{
    std::vector<LogRecord> lines;
    for (const LogRecord& r : CopyLogRecords()) {
        if (QString::fromUtf16(r.text).contains(part))
            lines.push_back(r);
    }
    return lines;
}

// Owns one camera plus an optional feeder thread that plays the camera thread's part. Settings
// written with Set and SetText go under the camera's own key, and the tests write them before
// StartWebcast.
class CameraWebcast : public CameraFixture {
protected:
    CameraWebcast()
    {
        m_camera = MakeCamera(QStringLiteral("cast"), QStringLiteral("Cast"));
        m_camera->Engine()->run = true;
        m_camera->SetFrameSize({640, 240});
        // PCM, mono, 8000 samples a second at 16 bits: 2 bytes a block and 16000 bytes a second.
        // The sound buffer in Feed relies on these numbers.
        WAVEFORMATEX format {1, 1, 8000, 16000, 2, 16, 0};
        m_camera->SetAudio(true, format);
        // Keeps what a pass registers so that a test can compare address and name; the null return
        // means no connection object is handed back.
        m_frame.layout.registerConnection = [this](uint32_t address, const QString& object) {
            m_registered.push_back({address, object});
            return nullptr;
        };
    }
    // The feeder goes first because it uses the camera and its sink. It must also be joined here
    // when a failed ASSERT leaves a test early, since destroying a joinable std::thread ends the
    // process.
    ~CameraWebcast() override
    {
        StopFeeding();
        m_camera->StopWebcast();
    }
    void Set(const char* name, DWORD value)
    {
        SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\cast\\WebCam"), QString::fromLatin1(name),
            value);
    }
    void SetText(const char* name, const QString& value)
    {
        // SetRegString takes the value before the name, the reverse of SetRegDword above; swapping
        // two strings would still compile.
        SetRegString(kRegistryRoot, QStringLiteral("Cameras\\cast\\WebCam"), value,
            QString::fromLatin1(name));
    }
    // Frames and sound through the camera's sink as the camera thread hands
    // them over, under the webcast semaphore and only while it is live.
    void Feed()
    {
        m_feeder = std::thread([this] {
            std::vector<uint8_t> frame(640 * 240 * 4, 0x80);
            // 1600 bytes at 16000 bytes a second are 100 ms of silence.
            std::vector<uint8_t> pcm(1600, 0);
            IWebcastSink& sink = m_camera->WebcastSink();
            // The counter also advances while the sink isn't live, so timestamps jump ahead after
            // a pause and do not repeat.
            for (int n = 0; !m_stopFeeding.load(); ++n) {
                if (sink.Live()) {
                    SemaphoreGuard guard(m_camera->m_webcastSemaphore, 2000);
                    // Asked again under the semaphore: the webcast may have stopped since Live()
                    // was read, and the guard is false if the 2000 ms wait ran out.
                    if (guard && sink.Writing()) {
                        // Changes one byte of one pixel so that successive frames differ. The
                        // highest offset is 999 * 4 = 3996, well inside the 614400 bytes.
                        frame[size_t(n % 1000) * 4] = uint8_t(n);
                        // Times are in 100 ns units, 66 ms a frame, so frame 3 is stamped 1980000.
                        // Widening n first matters: in 32 bits the product would overflow from
                        // frame 3254 on.
                        sink.WriteVideo(frame.data(), uint32_t(frame.size()), int64_t(n) * 66 * 10000);
                        if (n % 3 == 0)
                            sink.WriteAudio(pcm.data(), uint32_t(pcm.size()), int64_t(n) * 66 * 10000);
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(16));
            }
        });
    }
    // May be called more than once and without Feed, as joinable() is false in both cases. The
    // flag stays set, so a later Feed in the same test would end at once.
    void StopFeeding()
    {
        m_stopFeeding = true;
        if (m_feeder.joinable())
            m_feeder.join();
    }

    CCameraWnd* m_camera = nullptr;
    std::vector<std::pair<uint32_t, QString>> m_registered;
    std::thread m_feeder;
    std::atomic<bool> m_stopFeeding {false};
};

// Returns a connected socket that the caller must close, or -1 when nobody accepts on the port.
// The reply isn't read, so the socket stays a connected client.
int ConnectAndAsk(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(uint16_t(port));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        ::close(fd);
        return -1;
    }
    // Sent without the terminating zero. MSG_NOSIGNAL turns a peer that has already closed into an
    // error instead of a SIGPIPE that would kill the test.
    static const char kRequest[] = "GET / HTTP/1.0\r\n\r\n";
    ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL);
    return fd;
}

// Whether the server's side of `fd` closes within `ms` (what it sent before
// is read and dropped).
bool EndsWithin(int fd, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p {fd, POLLIN, 0};
        // Waits in slices of 100 ms so that the deadline is looked at even when nothing arrives;
        // the result can come up to one slice late.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buffer[16384];
        // Zero is an orderly close and a negative value a reset; both count as ended.
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0)
            return true;
    }
    return false;
}

TEST_F(CameraWebcast, PullServesTheCamerasSizeAndCountsClientsPerPass)
{
    Set("avselect", 2);
    Set("wm_keyframes", 1);
    ASSERT_EQ(m_camera->StartWebcast(), S_OK);
    const int port = m_camera->WebcastPort();
    ASSERT_GT(port, 0); // "wmportnumber" 0: the system's pick, kept
    EXPECT_TRUE(m_camera->WebcastWriting());
    Feed();

    webcast::WebcastKeeper keeper;
    IWebcastSink& sink = m_camera->WebcastSink();
    EXPECT_FALSE(sink.Live()); // no clients: the camera thread hands nothing over
    const int client = ConnectAndAsk(port);
    ASSERT_GE(client, 0);
    // The count is refreshed by a pass, so the condition runs one itself before each look.
    ASSERT_TRUE(WaitUntil(
        [&] {
            keeper.Pass(m_camera->WebcastControl());
            return m_camera->WebcastClientCount() == 1;
        },
        10000, 100));
    EXPECT_TRUE(sink.Live());
    ASSERT_FALSE(m_registered.empty());
    EXPECT_EQ(m_registered.back().first, 0x0100007Fu);
    EXPECT_EQ(m_registered.back().second, QStringLiteral("Cast"));

    // A 640 x 240 camera streams 480 high, with sound.
    QProcess probe;
    // ffprobe connects as a client of its own and needs the feeder running, as it works out the
    // streams from live data.
    probe.start(QStringLiteral("ffprobe"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_streams"),
            QStringLiteral("-of"), QStringLiteral("json"),
            QStringLiteral("http://127.0.0.1:%1/").arg(port)});
    ASSERT_TRUE(probe.waitForFinished(60000));
    const QJsonArray streams
        = QJsonDocument::fromJson(probe.readAllStandardOutput()).object().value(QStringLiteral("streams")).toArray();
    ASSERT_EQ(streams.size(), 2);
    EXPECT_EQ(streams[0].toObject().value(QStringLiteral("height")).toInt(), 480);
    EXPECT_EQ(streams[0].toObject().value(QStringLiteral("width")).toInt(), 640);
    EXPECT_EQ(streams[1].toObject().value(QStringLiteral("codec_name")).toString(), QStringLiteral("wmav2"));

    // The last client leaving restarts writing: a new encoding.
    ::close(client);
    // A sink that fails to open logs a line with this text, so an unchanged count shows that the
    // restart on the same port logged no such failure.
    const uint64_t restartsBefore = LogLines(QStringLiteral("WriterNetworkSink")).size();
    ASSERT_TRUE(WaitUntil(
        [&] {
            keeper.Pass(m_camera->WebcastControl());
            return m_camera->WebcastClientCount() == 0;
        },
        10000, 100));
    EXPECT_TRUE(m_camera->WebcastWriting());
    EXPECT_FALSE(sink.Live());
    EXPECT_EQ(LogLines(QStringLiteral("WriterNetworkSink")).size(), restartsBefore);

    // A client still connected when the webcast stops is ended with it.
    const int last = ConnectAndAsk(port);
    ASSERT_GE(last, 0);
    ASSERT_TRUE(WaitUntil(
        [&] {
            keeper.Pass(m_camera->WebcastControl());
            return m_camera->WebcastClientCount() == 1;
        },
        10000, 100));
    // Stopped first so that no frame is on its way into the sink while the webcast shuts down.
    StopFeeding();
    m_camera->StopWebcast();
    EXPECT_TRUE(EndsWithin(last, 10000));
    ::close(last);
    EXPECT_EQ(m_camera->WebcastClientCount(), 0u);
    EXPECT_EQ(m_camera->WebcastResult(), 0);
    EXPECT_FALSE(m_camera->WebcastWriting());
    EXPECT_FALSE(sink.HasVideoStream());
    EXPECT_FALSE(sink.HasAudioStream());
    EXPECT_LT(ConnectAndAsk(port), 0); // the listener is gone
}

TEST_F(CameraWebcast, APortInUseFailsAndIsLogged)
{
    // Bound to port 0, this socket gets a free port from the system and holds it; getsockname then
    // tells which one.
    const int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    ::bind(busy, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ::listen(busy, 1);
    socklen_t length = sizeof local;
    ::getsockname(busy, reinterpret_cast<sockaddr*>(&local), &length);
    m_camera->SetWebcastPort(ntohs(local.sin_port));
    Set("avselect", 1);
    const int result = m_camera->StartWebcast();
    // WSAEADDRINUSE is 10048, or 0x2740, which as an HRESULT becomes 0x80072740, the number in the
    // log line below.
    EXPECT_EQ(result, HRESULT_FROM_WIN32(WSAEADDRINUSE));
    const auto lines = LogLines(QStringLiteral("= WriterNetworkSink->Open()"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(QString::fromUtf16(lines[0].text), QStringLiteral("80072740 = WriterNetworkSink->Open()"));
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(QString::fromUtf16(lines[0].source), QStringLiteral("Cast"));
    EXPECT_FALSE(m_camera->WebcastWriting());

    // The keep-alive thread tries again at its next pass.
    m_camera->WebcastControl().SetStartResult(result);
    webcast::WebcastKeeper keeper;
    keeper.Pass(m_camera->WebcastControl());
    EXPECT_EQ(LogLines(QStringLiteral("= WriterNetworkSink->Open()")).size(), 2u);
    // The port is still taken, so the retry fails as well and the countdown stands at its full
    // length again.
    EXPECT_EQ(keeper.Countdown(), webcast::WebcastKeeper::kRetryPasses);
    ::close(busy);
}

TEST_F(CameraWebcast, PushHasNoListenerAndReportsABrokenTransfer)
{
    // A receiver that takes the connection and closes it at once.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ::listen(listener, 4);
    socklen_t length = sizeof local;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length);
    // Serves a single connection. The listener stays open meanwhile, so the failure under test
    // comes from the closed transfer and not from a refused connect.
    std::thread receiver([listener] {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd >= 0) {
            // The request's head, then the close.
            char buffer[256];
            [[maybe_unused]] const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            ::close(fd);
        }
    });
    Set("avselect", 1);
    Set("push", 1);
    SetText("pushserver", QStringLiteral("127.0.0.1:%1/pub").arg(ntohs(local.sin_port)));
    m_camera->WebcastControl().SetStartResult(m_camera->StartWebcast());
    ASSERT_EQ(m_camera->WebcastResult(), S_OK);
    EXPECT_TRUE(m_camera->WebcastSink().Live()); // the push sink exists
    Feed();
    // Nothing calls the keeper here: the result turns negative through the feeding alone, once the
    // broken transfer is noticed.
    EXPECT_TRUE(WaitUntil([&] { return m_camera->WebcastResult() < 0; }, 15000));
    StopFeeding();
    ::shutdown(listener, SHUT_RDWR);
    // The shutdown above wakes an accept that is still waiting; without it the join would hang if
    // the camera had not connected.
    receiver.join();
    const auto lines = LogLines(QStringLiteral("= PushStatus (0)"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 1);
    ::close(listener);

    webcast::WebcastKeeper keeper;
    keeper.Pass(m_camera->WebcastControl()); // a new start: the receiver is gone
    EXPECT_EQ(LogLines(QStringLiteral("= Push->Connect()")).size(), 1u);
    EXPECT_EQ(m_camera->WebcastClientCount(), 0u);
    // A push has no clients of its own to count, so the passes register nobody.
    EXPECT_TRUE(m_registered.empty());
}

} // namespace
} // namespace zk::test
