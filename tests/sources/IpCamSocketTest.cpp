/*
 * Drives CIpCamSocket over real loopback connections and compares the bytes it sends and the state
 * it enters with tables keyed by model code. A test stores its settings first, connects a socket
 * to a CaptureListener, pumps this thread's event loop until the notification has come, and then
 * reads what arrived on the listener's side. Decoders are mostly replaced by a recording fake and
 * time by a clock that tests advance by hand, so waits and keep-alives can be stepped exactly. The
 * later tests build the sockets through the connection factory from a plan, and the last one runs
 * a real MPEG-4 picture through to the frame ring.
 */
#include "camera/FGCB.h"
#include "sources/IpCamSocket.h"
#include "tests/sources/XServerTestSupport.h"
#include "tests/support/TempDataRoot.h"

#include "platform/clock/Clock.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace {

using namespace zk::test;

using zk::test::Pump;

// Stands in for the decoders: it counts requests and reports success without decoding. Setting
// videoOpens to false plays a video decoder that cannot be opened.
class FakeMedia final : public IIpCamMedia {
public:
    bool videoOpens = true;
    std::vector<int> openedVideo;
    int scalers = 0;
    int closes = 0;
    int audioOpens = 0;
    bool OpenVideoDecoder(int codecId, int, int, QByteArrayView) override
    {
        // Noted even when the open is about to fail, so a test can still see which codec id was
        // asked for.
        openedVideo.push_back(codecId);
        return videoOpens;
    }
    bool OpenAudioDecoder(int, int, int, QByteArrayView) override
    {
        ++audioOpens;
        return true;
    }
    bool CreateScaler(int) override
    {
        ++scalers;
        return true;
    }
    void CloseDecoders() override { ++closes; }
};

// The socket under test; records its connect and send notifications.
class TestSocket : public CIpCamSocket {
public:
    using CIpCamSocket::CIpCamSocket;
    int connects = 0;
    int sends = 0;
    // Keeps OnSend out, so that only what OnConnect sent is seen.
    bool muteSend = false;
    // The qualified call goes past the override below, so it works with muteSend set and does not
    // count in sends.
    void CallOnSend() { CIpCamSocket::OnSend(0); }
    void CallOnReceive(int error) { CIpCamSocket::OnReceive(error); }

protected:
    void OnConnect(int error) override
    {
        // The base runs before the counter rises. Once connects is above zero the first request
        // has been dealt with and the state is settled.
        CIpCamSocket::OnConnect(error);
        ++connects;
    }
    void OnSend(int error) override
    {
        // Leaves before the counter too, so sends stays at 0 on a muted socket.
        if (muteSend)
            return;
        CIpCamSocket::OnSend(error);
        ++sends;
    }
};

// A loopback listener that captures what one client sends.
class CaptureListener {
public:
    // Binds to port 0, so the system picks a free port, and asks for the number with getsockname.
    // Each listener thus has its own port.
    CaptureListener()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_fd, 8);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~CaptureListener()
    {
        if (m_peer >= 0)
            close(m_peer);
        close(m_fd);
    }
    // Accepts the client and reads `expected` bytes (waiting at most 2 s),
    // then whatever else already arrived (each request is one send; a 20 ms
    // wait when nothing is expected).
    QByteArray Capture(qsizetype expected)
    {
        // Blocks until a client is there, so a test connects first. Only one client is accepted;
        // later calls go on reading from the same one.
        if (m_peer < 0)
            m_peer = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        QByteArray bytes;
        pollfd p {m_peer, POLLIN, 0};
        // With 12 bytes expected and 5 read, it waits up to another 2 s. Once all 12 are in, the
        // timeout drops to 0 and only bytes already there are added. Surplus bytes therefore end
        // up in the result and fail a comparison.
        while (poll(&p, 1, bytes.size() < expected ? 2000 : expected == 0 ? 20 : 0) == 1) {
            char buffer[4096];
            const ssize_t n = recv(m_peer, buffer, sizeof buffer, 0);
            // The peer closed or the read failed; what has arrived so far is returned.
            if (n <= 0)
                break;
            bytes.append(buffer, n);
        }
        return bytes;
    }
    int Peer() const { return m_peer; }
    // Whether a client waits to be accepted within `ms`.
    bool ClientWaits(int ms) const
    {
        // A listening descriptor becomes readable when a connection is pending. Nothing is
        // accepted, so the client stays in the queue.
        pollfd p {m_fd, POLLIN, 0};
        return poll(&p, 1, ms) == 1;
    }
    uint16_t port = 0;

private:
    int m_fd = -1;
    int m_peer = -1;
};

struct IpCamFixture : ::testing::Test {
    TempDataRoot root;
    FakeCamera camera;
    // Starts at 5000000 and moves only when a test advances it.
    zk::TestClock clock {5000000};
    // Shared with the socket, so a test can read the counters during and after the connection.
    std::shared_ptr<FakeMedia> media = std::make_shared<FakeMedia>();

    void SetUp() override
    {
        // SetRegString takes the value before its name, so this stores "user" under "ipid".
        // SetRegDword takes them the other way round.
        SetRegString(kRegistryRoot, kCameraKey, QStringLiteral("user"), QStringLiteral("ipid"));
        SetRegString(kRegistryRoot, kCameraKey, QStringLiteral("pass"), QStringLiteral("ippw"));
    }

    // Creates a socket, connects it and returns once OnConnect has run. A negative device stores
    // the model itself as the device code; the tests of model 1 and of OnSend pass a different
    // one.
    std::unique_ptr<TestSocket> Connect(uint16_t port, int model,
        const QString& path = QStringLiteral("/p"), const QString& params = {},
        const QString& pending = {}, int device = -1, bool muteSend = false)
    {
        SetRegDword(kRegistryRoot, kCameraKey, QStringLiteral("ip_device"),
            zk::DWORD(device < 0 ? model : device));
        auto socket = std::make_unique<TestSocket>(IpCamServices {&camera, &clock, media}, model,
            QStringLiteral("BND"), path, QStringLiteral("CRED"), params, QStringLiteral("SM"));
        // These fields go into the first request, which is sent from OnConnect, so they must be
        // set before Connect.
        socket->m_host = QStringLiteral("127.0.0.1");
        socket->m_port = port;
        socket->m_pendingRequest = pending;
        socket->m_sessionText = QStringLiteral("SESS");
        socket->muteSend = muteSend;
        EXPECT_TRUE(socket->Create());
        socket->Connect("127.0.0.1", port);
        // A failed connect also ends in OnConnect, with an error, so the wait ends for a refused
        // port as well.
        EXPECT_TRUE(Pump(3000, [&] { return socket->connects > 0; }));
        return socket;
    }
    // Fills in the address of the listener, whose port is known only at run time.
    static QByteArray Expand(QByteArray text, uint16_t port)
    {
        text.replace("{HP}", "127.0.0.1:" + QByteArray::number(port));
        return text;
    }
};

// Builds a zero-filled packet and writes each text at its offset. Fixed(32, {{0, "user"}, {16,
// "pass"}}) gives two 16-byte fields padded with zeros. A text replaces as many bytes as it is
// long, so the size stays fixed as long as it fits.
QByteArray Fixed(int size, std::initializer_list<std::pair<int, QByteArray>> fields)
{
    QByteArray b(size, '\0');
    for (const auto& [at, bytes] : fields)
        b.replace(at, bytes.size(), bytes);
    return b;
}

// Also serves as a length: tests that connect as model 3 use its size to drain the first request
// before they look at later traffic.
const QByteArray kDefaultGet
    = "GET /p HTTP/1.0\r\nUser-Agent: ZorvKelm\r\nAuthorization: Basic CRED\r\n\r\n";

// Models that share a request and the state that follows it.
struct FirstRequestRow {
    std::vector<int> models;
    QByteArray request;
    int state;
};

// Checks for each model code what OnConnect sends and which state it leaves for the receive side.
// Models 143 and 171 send nothing on connecting, so for them the state alone tells that the code
// was recognised.
TEST_F(IpCamFixture, FirstRequestAndStateOfEveryModelCode)
{
    const QByteArray userPass64 = QByteArray("user:pass").toBase64();
    const QByteArray http11Get = "GET /p HTTP/1.1\r\nUser-Agent: user\r\nAuthorization: Basic "
                                 "CRED\r\nHost: {HP}\r\nCache-Control: no-cache\r\n\r\n";
    const QByteArray tunnel123
        = "GET /p HTTP/1.1\r\nx-sessioncookie: BND\r\nAccept: "
          "application/x-rtsp-tunnelled\r\nUser-Agent: ZaruvAvizizIrOriz\r\nHost: "
          "{HP}\r\nCache-Control: no-cache\r\nAuthorization: Basic CRED\r\n\r\n";
    const QByteArray describe
        = "DESCRIBE rtsp://{HP}/p RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\nUser-Agent: "
          "ZaruvAvizizIrOriz\r\nAuthorization: Basic CRED\r\n\r\n";
    const QByteArray basic10 = "GET /p HTTP/1.0\r\nAuthorization: Basic CRED\r\n\r\n";
    // Two 64-byte fields, user and then password, shared by several models that differ in the
    // state that follows.
    const QByteArray login128 = Fixed(128, {{0, "user"}, {64, "pass"}});
    QByteArray moV = Fixed(27, {{0, "MO_V"}});
    moV[15] = 4;
    moV[19] = 4;
    QByteArray packet155(12, '\0');
    packet155[2] = 1;
    packet155[4] = 1;
    QByteArray packet44 = Fixed(120, {{4, "user"}, {9, "pass"}});
    packet44[3] = 1;
    // 9 bytes for the first line and 48 for the second, which is the Content-Length of 57 in the
    // requests that carry it.
    const QByteArray h264Streams = "Cseq: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";

    const std::vector<FirstRequestRow> rows = {
        {{3, 94, 400}, kDefaultGet, 5},
        {{11, 110, 132, 225}, "ARAGORN_INITCRED", 7},
        {{18, 63, 73, 87, 88, 89, 93, 133, 150, 195, 256}, http11Get, 6},
        {{29, 79}, Fixed(32, {{0, "user"}, {16, "pass"}}), 9},
        {{31, 159, 160},
            "GET /cgi-bin/Stream?Video?Acc=user?Pwd=pass?webcamPWD=MainTicket71352\r\n\r\n", 11},
        {{32},
            "POST /goform/wv_get_video HTTP/1.1\r\nContent-Type: "
            "app/x-www-form-urlencoded\r\nContent-Length: 11\r\n\r\ncookie=SESS",
            8},
        {{34, 39, 55, 164},
            "GET /cgi-bin/Stream?Video Authorization: Basic " + userPass64
                + "?webcamPWD=MainTicket71352\r\n\r\n",
            -4},
        {{35}, Fixed(23, {{0, "MO_O"}}), 129},
        {{43}, login128, 14},
        {{44}, packet44, 15},
        {{48, 91, 102, 232, 311},
            "GET /p HTTP/1.1\r\nAccept: *.*\r\nUser-Agent: Default User Name\r\n\r\n", 16},
        {{49, 303},
            "GET /p HTTP/1.1\r\nHost: {HP}\r\nConnection: Close\r\nCache-Control: "
            "no-cache\r\nAuthorization: Basic CRED\r\n\r\n",
            17},
        {{50, 111, 124, 141},
            "GET /p HTTP/1.0\r\nUser-Agent: AVTECH Application (LIVE555 Streaming Media "
            "v2007.01.17)\r\nx-sessioncookie: BND\r\nAccept: "
            "application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n\r\n",
            180},
        {{51, 69, 158},
            "GET /p?speed=5 HTTP/1.1\r\nAccept: */*\r\nUser-Agent: Viewer\r\nHost: "
            "{HP}\r\nAuthorization: Basic CRED\r\n\r\n",
            69},
        {{58},
            "GET /p HTTP/1.0\r\nUser-Agent: ZaruvAvizizIrOriz (zorvkelm.invalid Streaming Media "
            "v2005.06.16)\r\nx-sessioncookie: BND\r\nAccept: "
            "application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n\r\n",
            581},
        {{71},
            "GET http://{HP}/p HTTP/1.0\r\nAccept: */*\r\nUser-Agent: Apexx Player\r\nHost: "
            "127.0.0.1\r\n\r\n",
            71},
        {{1071},
            "GET http://{HP}/p HTTP/1.0\r\nAccept: */*\r\nUser-Agent: Apexx Player\r\nHost: "
            "127.0.0.1\r\n\r\n",
            1071},
        {{76, 129}, login128, 17},
        {{86, 113}, basic10, 86},
        {{92}, login128, 92},
        {{97, 138, 240},
            "GET /p HTTP/1.0\r\nUser-Agent: CAM3 (LIVE555 Streaming Media "
            "v2007.11.17)\r\nx-sessioncookie: BND\r\nAccept: "
            "application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n\r\n",
            971},
        {{98, 112}, "0110\r\n", 98},
        {{109, 153, 169, 229},
            "GET /p HTTP/1.1\r\nAccept: */*\r\nHost: {HP}\r\nUser-Agent: VA Zavivi "
            "Vizero\r\nConnection: Keep-Alive\r\nAuthorization: Basic CRED\r\n\r\n",
            109},
        {{117},
            "DESCRIBE rtsp://{HP}/p RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\nUser-Agent: "
            "WbRtspClient\r\n\r\n",
            1170},
        {{123, 128, 130, 137, 165, 174, 201, 203, 209, 210, 211, 213, 243, 248, 257, 262, 294, 295,
             299, 309, 327, 332, 341, 344},
            tunnel123, 123},
        {{131},
            "GET /p HTTP/1.0\r\nHost: {HP}\r\nAccept: */*\r\nAccept-Language: "
            "*\r\nAccept-Encoding: *\r\nAuthorization: Basic CRED\r\nUser-Agent: Streaming Sdk "
            "1.0\r\n\r\n",
            192},
        {{143, 171}, "", 143},
        {{144, 266}, "GET /cgi-bin/Stream?Video\r\n\r\n", -4},
        {{145, 146, 175, 180, 189, 218, 259, 306, 310}, basic10, 17},
        {{155}, packet155, 17},
        {{156}, "GET_VIDEO_START user cGFzcw==", 156},
        {{170}, basic10, 170},
        {{191},
            "GET /p HTTP/1.1\r\nHost: {HP}\r\nConnection: Keep-Alive\r\nCache-Control: "
            "no-cache\r\nAuthorization: Basic CRED\r\n\r\n",
            86},
        {{194}, Fixed(56, {{0, "CRED"}}), 17},
        {{226}, "GET /p HTTP/1.0\r\nUser-Agent: namida-1.0.1\r\nAuthorization: Basic CRED\r\n\r\n",
            226},
        {{242, 304, 307, 345}, kDefaultGet, 242},
        {{250},
            "GET http://{HP}/livestream/0?action=play&media=video_audio_data "
            "HTTP/1.1\r\nUser-Agent: VA Zavivi Vizero\r\nConnection: Keep-Alive\r\nCache-Control: "
            "no-cache\r\nAuthorization: "
                + ReadProtocolSecrets(kRegistryRoot).auth250.toUtf8()
                + "\r\nContent-Length: 57\r\n\r\n" + h264Streams,
            250},
        {{251},
            Fixed(108, {{0, "qazbexumtor"}, {32, "1.0.0.1;user;pass;1;1;2"}, {96, "qazbexumtor"}}),
            251},
        {{261}, kDefaultGet, 261},
        {{288, 323, 333, 340, 358},
            "GET /p HTTP/1.1\r\nUser-Agent: VA Zavivi Vizero\r\nConnection: "
            "Keep-Alive\r\nCache-Control: no-cache\r\nAuthorization: user pass\r\nContent-Length: "
            "57\r\n\r\n"
                + h264Streams,
            283},
        {{350}, kDefaultGet, 86},
        {{353}, "GET /p HTTP/1.1\r\nAuthorization:Basic CRED\r\n\r\n", 353},
        {{54, 96, 104, 108, 135, 147, 166, 167, 168, 178, 183, 196, 198, 215, 220, 224, 227, 228,
             233, 235, 236, 237, 246, 247, 252, 253, 254, 258, 260, 263, 264, 267, 269, 270, 274,
             279, 284, 285, 286, 301, 302, 308, 313, 315, 320, 325, 329, 335, 337, 339, 342, 346,
             348, 354, 355, 356, 357, 360, 361},
            describe, 189},
        {{1035}, moV, 139},
        {{1111}, Fixed(64, {{0, "ARAGORN_START#SESS#1#1#1"}}), 1111},
    };
    for (const FirstRequestRow& row : rows) {
        for (int model : row.models) {
            SCOPED_TRACE(model);
            // A new listener and socket for each model, so no bytes or state carry over from the
            // one before.
            CaptureListener listener;
            auto socket = Connect(listener.port, model, QStringLiteral("/p"), {}, {}, -1, true);
            const QByteArray expected = Expand(row.request, listener.port);
            // Capture also returns bytes beyond the expected size, so a request that is too long
            // fails as well.
            EXPECT_EQ(listener.Capture(expected.size()), expected);
            EXPECT_EQ(socket->m_state, row.state);
        }
    }
}

// Model 1 takes its request from the configured path, parameters and cookie, and the stored device
// code decides between POST and GET and between the states -3 and -4.
TEST_F(IpCamFixture, GenericCodeOneByDeviceCookieAndQuery)
{
    struct Row {
        int device;
        QString path;
        QString params;
        QString cookie;
        QByteArray request;
        int state;
    };
    // Ends after the last header without the blank line, so that a tail can add either the blank
    // line or a cookie header first.
    const QByteArray get = "GET %PATH HTTP/1.1\r\nAccept: */*\r\nUser-Agent: ZorvKelm\r\nHost: "
                           "{HP}\r\nAuthorization: Basic CRED\r\nConnection: "
                           "Keep-Alive\r\nCache-Control: no-cache\r\n";
    // Works on a copy, because replace changes the array in place and the template is needed
    // again.
    const auto getOf = [&](const char* path, const QByteArray& tail) {
        return QByteArray(get).replace("%PATH", path) + tail;
    };
    const std::vector<Row> rows = {
        {21, "/post", "a=1&b=\u00e9", {},
            "POST /post HTTP/1.0\r\nAccept: */*\r\nUser-Agent: ZorvKelm\r\nHost: "
            "{HP}\r\nAuthorization: Basic CRED\r\nContent-Length: 8\r\n\r\na=1&b=\xc3\xa9",
            -3},
        {28, "/v", {}, {}, getOf("/v", "\r\n"), -3},
        {78, "/v", "x=1", {}, getOf("/v?x=1", "\r\n"), -4},
        {172, "/v", {}, {}, getOf("/v", "\r\n"), -4},
        {5, "/v?a=1", "x=1", {}, getOf("/v?a=1&x=1", "\r\n"), -3},
        {5, "?v", "x=1", {}, getOf("?v?x=1", "\r\n"), -3},
        {5, "/v", {}, "C00KIE", getOf("/v", "Cookie: C00KIE\r\n\r\n"), -3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.device);
        SetRegString(kRegistryRoot, kCameraKey,
            row.cookie.isEmpty() ? std::optional<QString>() : std::optional<QString>(row.cookie),
            QStringLiteral("ip_cookie"));
        CaptureListener listener;
        auto socket = Connect(listener.port, 1, row.path, row.params, {}, row.device, true);
        const QByteArray expected = Expand(row.request, listener.port);
        EXPECT_EQ(listener.Capture(expected.size()), expected);
        EXPECT_EQ(socket->m_state, row.state);
        // The request is kept exactly as sent, since some states send it again later.
        EXPECT_EQ(zk::ToAnsi(socket->m_savedRequest), expected);
        // Of these device codes only 28 has an audio buffer after connecting.
        EXPECT_EQ(socket->m_audio.empty(), row.device != 28);
    }
}

TEST_F(IpCamFixture, OverlongLoginsKeepEveryPacketSize)
{
    // 3-byte characters: every cut falls on a character boundary.
    const QString longText = QString(100, QChar(0x20AC));
    SetRegString(kRegistryRoot, kCameraKey, longText, QStringLiteral("ipid"));
    SetRegString(kRegistryRoot, kCameraKey, longText, QStringLiteral("ippw"));
    // Each model with its packet size, which must not change however long the login is.
    for (const auto& [model, size] : std::vector<std::pair<int, int>> {
             {29, 32}, {43, 128}, {44, 120}, {76, 128}, {92, 128}, {251, 108}}) {
        SCOPED_TRACE(model);
        CaptureListener listener;
        auto socket = Connect(listener.port, model, QStringLiteral("/p"), {}, {}, -1, true);
        const QByteArray got = listener.Capture(size);
        ASSERT_EQ(got.size(), size);
        // For model 29 only the total size is checked.
        if (model != 29) {
            // Each text field ends in its zero and holds whole characters.
            const QByteArray user = got.mid(model == 44       ? 4
                                               : model == 251 ? 32
                                                              : 0)
                                        .split('\0')
                                        .first();
            EXPECT_EQ((user.size() - (model == 251 ? 8 : 0)) % 3, 0);
            EXPECT_FALSE(user.isEmpty());
        }
    }
    CaptureListener listener;
    auto socket = Connect(listener.port, 194, QStringLiteral("/p"), {}, {}, -1, true);
    EXPECT_EQ(listener.Capture(56).size(), 56);
}

TEST_F(IpCamFixture, LineBreakInUserOrPasswordIsNeverSent)
{
    SetRegString(kRegistryRoot, kCameraKey, QStringLiteral("pa\r\nss"), QStringLiteral("ippw"));
    // These models put the login into the request as plain text, where a line break could start a
    // line of its own. Each must refuse it before anything is sent.
    for (int model : {31, 156, 288, 44}) {
        SCOPED_TRACE(model);
        camera.errors.clear();
        CaptureListener listener;
        auto socket = Connect(listener.port, model, QStringLiteral("/p"), {}, {}, -1, true);
        // Expecting 0 bytes makes Capture wait 20 ms for something that should not come.
        EXPECT_EQ(listener.Capture(0), QByteArray());
        EXPECT_EQ(socket->m_state, 0);
        ASSERT_EQ(camera.Errors().size(), 1u);
        // Only the failure bit is set, as no socket error lies behind this message.
        EXPECT_EQ(camera.Errors()[0].first, zk::HRESULT(0x80000000u));
        EXPECT_EQ(camera.Errors()[0].second, "Check port,user,password");
    }
}

TEST_F(IpCamFixture, RefusedConnectReportsAndSendsNothing)
{
    uint16_t closedPort = 0;
    {
        // Opened only to obtain a port number; once it is closed, nothing listens there and a
        // connect is refused.
        CaptureListener gone;
        closedPort = gone.port;
    }
    auto socket = Connect(closedPort, 3);
    EXPECT_EQ(socket->m_state, 0);
    ASSERT_EQ(camera.Errors().size(), 1u);
    // 10061 is the Winsock code for a refused connection, placed in the low bits under the failure
    // bit.
    EXPECT_EQ(camera.Errors()[0].first, zk::HRESULT(0x80000000u | 10061u));
    EXPECT_EQ(camera.Errors()[0].second,
        QStringLiteral("Cannot connect to 127.0.0.1:%1: connection refused").arg(closedPort));
    EXPECT_TRUE(socket->m_receive.empty());
}

TEST_F(IpCamFixture, DecodersOfTheMpeg4AndH264Groups)
{
    {
        CaptureListener listener;
        auto socket = Connect(listener.port, 174, QStringLiteral("/p"), {}, {}, -1, true);
        EXPECT_EQ(media->openedVideo, std::vector<int> {13});
        EXPECT_EQ(media->scalers, 1);
    }
    // From here the video decoder fails to open. These models must then send nothing, stay in
    // state 5 and create no scaler.
    media->videoOpens = false;
    media->scalers = 0;
    for (int model : {242, 250, 288, 353}) {
        SCOPED_TRACE(model);
        CaptureListener listener;
        auto socket = Connect(listener.port, model, QStringLiteral("/p"), {}, {}, -1, true);
        EXPECT_EQ(listener.Capture(0), QByteArray());
        EXPECT_EQ(socket->m_state, 5);
        // The attempt itself is recorded, which shows that the decoder was asked for and not
        // skipped.
        EXPECT_EQ(media->openedVideo.back(), 28);
    }
    EXPECT_EQ(media->scalers, 0);
}

TEST_F(IpCamFixture, ResetTwiceIsHarmless)
{
    CaptureListener listener;
    auto socket = Connect(listener.port, 117, QStringLiteral("/p"), {}, {}, -1, true);
    // Model 117 has an assembly buffer once connected, so the Reset below has something to
    // release.
    EXPECT_FALSE(socket->m_assembly.empty());
    socket->Reset();
    socket->Reset();
    EXPECT_EQ(socket->m_state, 0);
    EXPECT_TRUE(socket->m_receive.empty());
    EXPECT_TRUE(socket->m_assembly.empty());
}

QByteArray Hex(const char* hex)
{
    return QByteArray::fromHex(hex);
}

TEST_F(IpCamFixture, OnSendTable)
{
    // Chosen so that its parts are easy to spot: the reports contain it shifted right by 8 bits,
    // 0x123456.
    const uint32_t t = 0x12345678;
    // An interleaved RTSP frame on channel 1 with a length of 0x3c, 60 bytes. The receiver report
    // takes 32 of them and the source description 28: 8 of header and source, 2 for the item's
    // type and length, 15 of name and 3 of padding. With the 4-byte frame header that makes 64.
    const QByteArray rtcp174 = Hex("2401003c"
                                   "81c90007"
                                   "80004b3f"
                                   "9fa4ecd6"
                                   "00000000"
                                   "00123456"
                                   "00000000"
                                   "00000000"
                                   "00000000"
                                   "81ca0006"
                                   "80004b3f"
                                   "010f")
        + "zorvkelm-000000" + QByteArray(3, '\0');
    // 28 bytes after the frame header: a receiver report without blocks in 8, and a source
    // description in 20 with a 9-byte name and one zero as padding.
    const QByteArray rtcp270 = Hex("2401001c"
                                   "80c90001"
                                   "80123456"
                                   "81ca0004"
                                   "8000114e"
                                   "0109")
        + "Tor-W3150" + QByteArray(1, '\0');
    // The same layout on channel 3. With audio on it follows directly after the video report in
    // one send.
    const QByteArray rtcp270Audio = Hex("2403001c"
                                        "80c90001"
                                        "00123456"
                                        "81ca0004"
                                        "00007b10"
                                        "0109")
        + "Tor-W3150" + QByteArray(1, '\0');
    EXPECT_EQ(rtcp174.size(), 64);
    EXPECT_EQ(CIpCamSocket::RtcpKeepAlive174(t), rtcp174);
    EXPECT_EQ(CIpCamSocket::RtcpKeepAlive270(t, false), rtcp270);
    EXPECT_EQ(CIpCamSocket::RtcpKeepAlive270(t, true), rtcp270 + rtcp270Audio);

    struct Row {
        int state;
        int device;
        bool audio;
        QString path;
        QByteArray sent;
        int stateAfter;
    };
    // The socket takes its time from this clock, so it is moved to exactly t before the rows run.
    clock.Advance(t - clock.NowMs());
    QByteArray packet152(120, '\0');
    packet152[3] = 14;
    // State and device code together decide what is sent: state 18 gives different reports for 174
    // and 270 and nothing for 346. In state 143 each {RND} becomes the clock's time in decimal,
    // 305419896 for 0x12345678, and the state moves on to 1432. The other rows keep their state.
    const std::vector<Row> rows = {
        {18, 174, false, "/p", rtcp174, 18},
        {19, 236, true, "/p", {}, 19},
        {193, 258, false, "/p", "CMD keepalive CTP/1.0\r\n\r\n", 193},
        {18, 270, false, "/p", rtcp270, 18},
        {19, 329, true, "/p", rtcp270 + rtcp270Audio, 19},
        {18, 346, false, "/p", {}, 18},
        {98, 98, false, "/p", "0110\r\n", 98},
        {143, 143, false, "/a{RND}b{RND}",
            "GET /a305419896b305419896 HTTP/1.0\r\nAccept: */*\r\nUser-Agent: ZorvKelm\r\nHost: "
            "127.0.0.1\r\nConnection: Keep-Alive\r\nAuthorization: Basic CRED\r\n\r\n",
            1432},
        {152, 152, false, "/p", packet152, 152},
        {156, 156, false, "/p", "GET_FRAME 0 0 0", 156},
        {-4, 70, false, "/p", "SAVED", -4},
        {-4, 100, false, "/p", "SAVED", -4},
        {-4, 157, false, "/p", "SAVED", -4},
        {-4, 5, false, "/p", {}, -4},
        {5, 5, false, "/p", {}, 5},
        {0, 5, false, "/p", {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.state << "/" << row.device);
        CaptureListener listener;
        // Connects as model 3, whose first request is known, and then puts the socket into the
        // state under test.
        auto socket = Connect(listener.port, 3, row.path, {}, {}, row.device, true);
        // Takes the first request off the line, so the next Capture sees just what OnSend adds.
        listener.Capture(qsizetype(kDefaultGet.size()));
        socket->m_state = row.state;
        socket->m_audioOn = row.audio;
        socket->m_savedRequest = QStringLiteral("SAVED");
        // The one-request-per-picture states send only when their receive
        // state asked for the write event.
        socket->m_requestDue = true;
        // Called by hand because the socket is muted; exactly one OnSend runs per row.
        socket->CallOnSend();
        EXPECT_EQ(listener.Capture(row.sent.size()), row.sent);
        EXPECT_EQ(socket->m_state, row.stateAfter);
    }
}

TEST_F(IpCamFixture, KeepAlivePacingGivesOneSendPerInterval)
{
    // A state number of this test's own, so the handler registered for it does not replace a real
    // one.
    constexpr int kPacedState = 99001;
    // Reads over the start of the buffer each time and then offers a keep-alive, which is due only
    // after more than 20000 ms.
    CIpCamSocket::RegisterReceiveState(kPacedState, [](CIpCamSocket& s) {
        if (s.ReadInto(0) > 0)
            s.PaceKeepAlive(20000);
    });
    CaptureListener listener;
    // Not muted, because this test counts the OnSend notifications themselves.
    auto socket = Connect(listener.port, 3, QStringLiteral("/p"), {}, {}, 5);
    listener.Capture(kDefaultGet.size());
    // Lets the write notifications of the connect run out first; a late one would be counted as a
    // keep-alive.
    Pump(50, [] { return false; });
    socket->m_state = kPacedState;
    const int sendsBefore = socket->sends;
    // Sends one byte and returns how many OnSend notifications it led to. The local named receives
    // holds the send count from before.
    const auto feed = [&] {
        const int receives = socket->sends;
        EXPECT_EQ(send(listener.Peer(), "x", 1, 0), 1);
        Pump(60, [] { return false; });
        return socket->sends - receives;
    };
    EXPECT_EQ(feed(), 0);
    clock.Advance(20000);
    EXPECT_EQ(feed(), 0); // not more than the interval yet
    // 20001 ms have now passed, one more than the interval. The send starts a new interval, so the
    // next byte triggers nothing.
    clock.Advance(1);
    EXPECT_EQ(feed(), 1);
    EXPECT_EQ(feed(), 0);
    EXPECT_EQ(socket->sends - sendsBefore, 1);
}

TEST_F(IpCamFixture, ReceiveDisciplineAndClose)
{
    // The handler below refers to this test's local counter and stays registered afterwards, so no
    // other test may put a socket into this state.
    constexpr int kReadingState = 99002;
    int calls = 0;
    CIpCamSocket::RegisterReceiveState(kReadingState, [&](CIpCamSocket& s) {
        ++calls;
        // At most 4 bytes per call, so the 10 waiting bytes need three calls: 4, 4 and 2. m_fillA
        // is the next write position.
        const int n = s.ReadInto(s.m_fillA, 4);
        if (n > 0)
            s.m_fillA += n;
    });
    CaptureListener listener;
    auto socket = Connect(listener.port, 3, QStringLiteral("/p"), {}, {}, 5, true);
    listener.Capture(kDefaultGet.size());

    // An unregistered state reads nothing: one offer, no spin.
    socket->m_state = 77777;
    ASSERT_EQ(send(listener.Peer(), "abcdefghij", 10, 0), 10);
    Pump(60, [] { return false; });
    unsigned long waiting = 0;
    ASSERT_TRUE(socket->IOCtlReadable(waiting));
    // All 10 bytes are still in the system's buffer, so the unregistered state took none of them.
    EXPECT_EQ(waiting, 10u);

    // A registered state reads in its own steps until the data is gone.
    socket->m_state = kReadingState;
    // The offer for these bytes was used up by the unregistered state, so reading has to be
    // started by hand.
    socket->CallOnReceive(0);
    Pump(200, [&] { return socket->m_fillA == 10; });
    EXPECT_EQ(socket->m_fillA, 10);
    EXPECT_EQ(
        QByteArray(reinterpret_cast<const char*>(socket->m_receive.data()), 10), "abcdefghij");
    const int callsAfterData = calls;
    Pump(60, [] { return false; });
    // One further call that finds nothing is allowed; more would mean that the socket keeps
    // offering an empty line.
    EXPECT_LE(calls - callsAfterData, 1);

    // A full receive buffer reads nothing.
    EXPECT_EQ(socket->ReadInto(CIpCamSocket::kReceiveBufferBytes - 1), 0);

    // 10054 is the Winsock code for a connection reset. It is passed in directly, without a real
    // reset.
    socket->CallOnReceive(10054);
    EXPECT_EQ(socket->m_state, 0);
    ASSERT_FALSE(camera.Errors().empty());
    EXPECT_EQ(camera.Errors().back().first, zk::HRESULT(0x80000000u | 10054u));
    EXPECT_EQ(camera.Errors().back().second,
        QStringLiteral("Connection to 127.0.0.1:%1 lost: connection reset").arg(listener.port));

    // The peer's close releases everything.
    CaptureListener second;
    auto closing = Connect(second.port, 117, QStringLiteral("/p"), {}, {}, -1, true);
    // Accepts the client as a side effect, so that Peer() is valid for the shutdown that follows.
    second.Capture(1);
    ::shutdown(second.Peer(), SHUT_RDWR);
    EXPECT_TRUE(Pump(2000, [&] { return closing->m_closed; }));
    EXPECT_EQ(closing->m_state, 0);
    EXPECT_TRUE(closing->m_receive.empty());
    EXPECT_TRUE(closing->m_assembly.empty());
}

TEST_F(IpCamFixture, FamiliesRegisteredWithTheProgramFactory)
{
    for (ConnectionFamily family : {ConnectionFamily::Generic, ConnectionFamily::DirectVideoPort,
             ConnectionFamily::DirectWebPort, ConnectionFamily::RandomCookie22,
             ConnectionFamily::UserIdPage, ConnectionFamily::CookieLoginVideo})
        EXPECT_TRUE(ConnectionFactory::Default().Has(family));
    // The one family asked for here that must be absent, so Has is also seen to answer no.
    EXPECT_FALSE(ConnectionFactory::Default().Has(ConnectionFamily::JpegPolling));
}

TEST_F(IpCamFixture, SetParameterFromAnotherThread)
{
    CaptureListener listener;
    auto socket = Connect(listener.port, 3, QStringLiteral("/live"), {}, {}, 5, true);
    listener.Capture(kDefaultGet.size());
    // The number used in the next request; sending it raises the counter to 5.
    socket->m_cseq = 4;
    // Taken on the socket's thread and then used from another. The sender can outlive the socket,
    // and its result says whether the socket is still there.
    const IpCamRtspSender sender = socket->RtspSender();
    // Send only posts the text, so the thread can be joined before anything is written; the Pump
    // below does the writing.
    std::thread([&] { EXPECT_TRUE(sender.Send(QStringLiteral("pan: \u00e9"))); }).join();
    Pump(100, [] { return false; });
    const QByteArray expected = "SET_PARAMETER rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 4\r\n"
                                "User-Agent: Zorv Kelm\r\nContent-Length: 7\r\n"
                                "Content-Type: text/parameters\r\n\r\npan: \xc3\xa9";
    EXPECT_EQ(listener.Capture(expected.size()), expected);
    EXPECT_EQ(socket->m_cseq, 5);

    // A send posted for a socket deleted before it runs is dropped.
    std::thread([&] { sender.Send(QStringLiteral("late")); }).join();
    socket.reset();
    Pump(50, [] { return false; });
    EXPECT_FALSE(sender.Send(QStringLiteral("after")));
}

TEST_F(IpCamFixture, Model314ContinuesWhileTheThreadServesOthers)
{
    CaptureListener command; // port 2121 is replaced through the PTZ alternative
    SetRegDword(kRegistryRoot, kCameraKey + QStringLiteral("\\PTZ"), QStringLiteral("useport"), 1);
    // The spaces around the host are deliberate: they must be trimmed before the connect.
    SetRegString(kRegistryRoot, kCameraKey + QStringLiteral("\\PTZ"),
        QStringLiteral(" 127.0.0.1 :%1").arg(command.port), QStringLiteral("altip"));
    CaptureListener video;
    auto socket = Connect(video.port, 314, QStringLiteral("/p"), {}, {}, -1, true);
    // The request socket's request went out through this thread's loop, and
    // the DESCRIBE followed.
    EXPECT_TRUE(Pump(2000, [&] { return socket->m_state == 189; }));
    // No test code has advanced the clock, so the socket went on because the request was sent and
    // not because the wait ran out.
    EXPECT_LT(clock.NowMs() - 5000000, CIpCamSocket::kRequestSocketWaitMs);
    // The command port gets the credentials text, and the video connection carries the DESCRIBE.
    EXPECT_EQ(command.Capture(4), "CRED");
    const QByteArray describe = "DESCRIBE rtsp://127.0.0.1:" + QByteArray::number(video.port)
        + "/p RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\nUser-Agent: ZaruvAvizizIrOriz\r\n"
          "Authorization: Basic CRED\r\n\r\n";
    EXPECT_EQ(video.Capture(describe.size()), describe);
    EXPECT_EQ(media->openedVideo, std::vector<int> {13});
}

TEST_F(IpCamFixture, Model314GivesUpWaitingAfterTwoSeconds)
{
    // The command port refuses: the request never goes out.
    uint16_t closedPort = 0;
    {
        CaptureListener gone;
        closedPort = gone.port;
    }
    SetRegDword(kRegistryRoot, kCameraKey + QStringLiteral("\\PTZ"), QStringLiteral("useport"), 1);
    SetRegString(kRegistryRoot, kCameraKey + QStringLiteral("\\PTZ"),
        QStringLiteral("127.0.0.1:%1").arg(closedPort), QStringLiteral("altip"));
    CaptureListener video;
    auto socket = Connect(video.port, 314, QStringLiteral("/p"), {}, {}, -1, true);
    Pump(150, [] { return false; });
    // Still waiting: real time has passed, but the socket measures by the test clock, which has
    // not moved.
    EXPECT_EQ(socket->m_state, 5);
    // Reaching the limit exactly is enough here, unlike the keep-alive interval, which has to be
    // exceeded.
    clock.Advance(CIpCamSocket::kRequestSocketWaitMs);
    EXPECT_TRUE(Pump(1000, [&] { return socket->m_state == 189; }));
}

TEST_F(IpCamFixture, RequestSocketSendsOnceAndKeepsTheLastReplies)
{
    CaptureListener listener;
    CRequestSocket request(QStringLiteral("CMD \u00e9\r\n"), clock);
    ASSERT_TRUE(request.Create());
    request.Connect("127.0.0.1", listener.port);
    ASSERT_TRUE(Pump(2000, [&] { return request.RequestSent(); }));
    // The text is 8 bytes in UTF-8. Capture waits for at least 6, and the rest arrives with them
    // because it is a single send.
    EXPECT_EQ(listener.Capture(6), "CMD \xc3\xa9\r\n");
    QByteArray reply;
    // 102400 bytes, more than the socket keeps. The 26-letter pattern makes a tail taken from the
    // wrong place visible.
    for (int i = 0; i < 100 * 1024; ++i)
        reply.append(char('a' + i % 26));
    // The loop is not pumped during this blocking send, so nothing is read yet and the whole reply
    // has to fit into the loopback buffers.
    ASSERT_EQ(send(listener.Peer(), reply.constData(), size_t(reply.size()), 0), reply.size());
    ::shutdown(listener.Peer(), SHUT_WR);
    ASSERT_TRUE(Pump(3000, [&] { return request.Closed(); }));
    EXPECT_EQ(request.Received(), reply.right(CRequestSocket::kKeptBytes));
}

// The connection objects as the program's factory builds them for a plan of
// the camera's settings.
struct FactoryFixture : IpCamFixture {
    // A factory of the fixture's own with just these families registered, so the tests do not
    // depend on the program's default one.
    ConnectionFactory factory;
    // Copied into the server by the first Build, so a test has to set its callbacks before that.
    DecodedPictureTarget pictures;
    std::unique_ptr<CXServer> server;

    void SetUp() override
    {
        IpCamFixture::SetUp();
        RegisterIpCamFamilies(factory);
    }
    CameraConnectionSettings Settings(int model, uint16_t port) const
    {
        CameraConnectionSettings s;
        s.host = QStringLiteral("127.0.0.1");
        s.port = port;
        s.port2 = port;
        s.user = QStringLiteral("user");
        s.password = QStringLiteral("pass");
        s.model = model;
        s.path = QStringLiteral("/cfg");
        s.audio = true;
        return s;
    }
    // Creates one connection as the plan describes it, and the server on first use. The object
    // belongs to built and the returned pointer is borrowed, so it is valid only while built holds
    // it. The result is null if the factory gave nothing or another type, which callers check.
    CIpCamSocket* Build(const ConnectionPlan& plan, ConnectionRole role, int model,
        const QString& pending, std::vector<std::unique_ptr<INetworkConnection>>& built)
    {
        if (!server) {
            XServerServices services;
            services.camera = &camera;
            services.clock = &clock;
            services.factory = &factory;
            services.pictures = pictures;
            server = std::make_unique<CXServer>(std::move(services));
        }
        zk::HRESULT error = 0;
        built.push_back(factory.Create(
            {plan, role, model, pending, QStringLiteral("COOKIE"), *server}, error));
        EXPECT_EQ(error, 0);
        return dynamic_cast<CIpCamSocket*>(built.back().get());
    }
};

// The fixed stream page and the paired families: the main connection's first
// request and state; the data companion is created but left for the main
// connection's protocol to connect.
TEST_F(FactoryFixture, FixedPageAndPairedFamiliesSendTheirFirstRequest)
{
    struct Row {
        int model;
        QString pending;
        QByteArray request;
        int state;
        QString boundary;
        int companion;
    };
    const QByteArray basic = QByteArray("user:pass").toBase64();
    // Models 9 and 319 ask for a fixed page and ignore the configured "/cfg". The last row has a
    // pending request, which replaces the built one without its first character: "XGET /again"
    // goes out as "GET /again".
    const Row rows[] = {
        {9, {}, "GET /video.cgi HTTP/1.0\r\nUser-Agent: ZorvKelm\r\nAuthorization: Basic " + basic
                + "\r\n\r\n",
            5, QStringLiteral("--video boundary--\r\n"), 0},
        {319, {}, "GET /video.cgi HTTP/1.0\r\nUser-Agent: ZorvKelm\r\nAuthorization: Basic " + basic
                + "\r\n\r\n",
            5, QStringLiteral("--video boundary--\r\n"), 0},
        {35, {}, Fixed(23, {{0, "MO_O"}}), 129, {}, 1035},
        {142, {}, Fixed(23, {{0, "MO_O"}}), 129, {}, 1035},
        {71, {},
            "GET http://{HP}/cfg HTTP/1.0\r\nAccept: */*\r\nUser-Agent: Apexx Player\r\nHost: "
            "127.0.0.1\r\n\r\n",
            71, {}, 1071},
        {71, QStringLiteral("XGET /again HTTP/1.0\r\n\r\n"), "GET /again HTTP/1.0\r\n\r\n", 71, {},
            1071},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.model);
        CaptureListener listener;
        SetRegDword(kRegistryRoot, kCameraKey, QStringLiteral("ip_device"), zk::DWORD(row.model));
        ConnectionRandom random;
        const ConnectionPlan plan = PlanConnection(Settings(row.model, listener.port), random);
        ASSERT_TRUE(factory.Has(plan.family));
        EXPECT_EQ(plan.companionModel, row.companion);
        std::vector<std::unique_ptr<INetworkConnection>> built;
        CIpCamSocket* companion = nullptr;
        if (plan.companionModel != 0)
            companion = Build(plan, ConnectionRole::Companion, plan.companionModel, {}, built);
        CIpCamSocket* main = Build(plan, ConnectionRole::Main, plan.socketModel,
            plan.usesPendingRequest ? row.pending : QString(), built);
        ASSERT_NE(main, nullptr);
        // The state changes when the first request is made, so waiting for it replaces a fixed
        // delay.
        EXPECT_TRUE(Pump(2000, [&] { return main->m_state == row.state; }));
        const QByteArray expected = Expand(row.request, listener.port);
        EXPECT_EQ(listener.Capture(expected.size()), expected);
        EXPECT_EQ(main->m_boundary, row.boundary);
        if (row.companion != 0) {
            ASSERT_NE(companion, nullptr);
            EXPECT_EQ(companion->m_model, row.companion);
            // The companion already has a socket, but the missing peer below shows that it is not
            // connected.
            EXPECT_GE(companion->Handle(), 0);
            std::string peer;
            uint16_t peerPort = 0;
            EXPECT_FALSE(companion->GetPeerName(peer, peerPort)) << "connected by the factory";
            // Capture has accepted the main connection by now, so a client still waiting could
            // only be the companion.
            EXPECT_FALSE(listener.ClientWaits(0));
            EXPECT_EQ(companion->m_state, 0);
        }
    }
}

// The cookie family's companions: the video companion is created with
// keep-alive and not connected; the audio companion is no socket yet, waits
// in its state with the login cookie.
TEST_F(FactoryFixture, CookieFamilyCompanionsWaitForTheirProtocol)
{
    CaptureListener listener;
    camera.audio = true;
    ConnectionRandom random;
    CameraConnectionSettings s = Settings(11, listener.port);
    s.audioType = -1;
    const ConnectionPlan plan = PlanConnection(s, random);
    ASSERT_EQ(plan.companionModel, 1111);
    ASSERT_EQ(plan.audioCompanionModel, 1112);
    std::vector<std::unique_ptr<INetworkConnection>> built;
    // No main connection is built in this test, so nothing at all should reach the listener.
    CIpCamSocket* video = Build(plan, ConnectionRole::Companion, 1111, {}, built);
    CIpCamSocket* audio = Build(plan, ConnectionRole::AudioCompanion, 1112, {}, built);
    ASSERT_NE(video, nullptr);
    ASSERT_NE(audio, nullptr);
    ASSERT_GE(video->Handle(), 0);
    int keepAlive = 0;
    socklen_t len = sizeof keepAlive;
    ASSERT_EQ(getsockopt(video->Handle(), SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &len), 0);
    EXPECT_EQ(keepAlive, 1);
    std::string peer;
    uint16_t peerPort = 0;
    EXPECT_FALSE(video->GetPeerName(peer, peerPort));
    // A negative handle means that no socket has been created for the audio side.
    EXPECT_LT(audio->Handle(), 0);
    EXPECT_EQ(audio->m_state, 1112);
    EXPECT_EQ(audio->m_sessionText, "COOKIE");
    // Gives a wrongly started connect time to reach the listener before the check.
    Pump(50, [] { return false; });
    EXPECT_FALSE(listener.ClientWaits(0));
}

// One MPEG-4 part 2 picture of 320x240: top half white, bottom half black.
QByteArray EncodeMpeg4Picture()
{
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!codec)
        return {};
    // The context, frame and packet are freed at the end on every path from here on, also when
    // opening the encoder fails; the result is then empty.
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->width = 320;
    context->height = 240;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = {1, 25};
    QByteArray out;
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = 320;
    frame->height = 240;
    if (avcodec_open2(context, codec, nullptr) == 0 && av_frame_get_buffer(frame, 0) == 0) {
        for (int y = 0; y < 240; ++y)
            std::memset(frame->data[0] + y * frame->linesize[0], y < 120 ? 235 : 16, 320);
        // Both chroma planes are 160x120 in this format, and 128 means no colour.
        for (int p = 1; p < 3; ++p) {
            for (int y = 0; y < 120; ++y)
                std::memset(frame->data[p] + y * frame->linesize[p], 128, 160);
        }
        frame->pts = 0;
        avcodec_send_frame(context, frame);
        // A null frame tells the encoder that no more follow, so it hands out what it still holds.
        avcodec_send_frame(context, nullptr);
        while (avcodec_receive_packet(context, packet) == 0) {
            out.append(reinterpret_cast<const char*>(packet->data), packet->size);
            av_packet_unref(packet);
        }
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return out;
}

// An MPEG-4 code's connect opens its decoder and the frame ring's scaler, and
// the pictures it decodes land in the ring upright.
TEST_F(FactoryFixture, Mpeg4GroupOpensItsDecoderAndTheRingsScaler)
{
    FGCB ring(&clock);
    ASSERT_TRUE(ring.Reset(320, 240, 400000, 0));
    // Set before the first Build, which copies them. The socket's scaler request and its decoded
    // pictures both lead to this ring.
    pictures.createScaler = [&ring](int format) { return ring.CreateScaler(format); };
    pictures.putPicture = [&ring](const AVFrame* picture) { ring.PutDecodedPicture(picture); };
    AVFrame* grey = av_frame_alloc();
    grey->format = AV_PIX_FMT_YUV420P;
    grey->width = 320;
    grey->height = 240;
    ASSERT_EQ(av_frame_get_buffer(grey, 0), 0);
    for (int p = 0; p < 3; ++p) {
        for (int y = 0; y < (p == 0 ? 240 : 120); ++y)
            std::memset(grey->data[p] + y * grey->linesize[p], 128, size_t(p == 0 ? 320 : 160));
    }
    // Without a scaler the ring drops the picture, so its write count stays at 0.
    ring.PutDecodedPicture(grey);
    ASSERT_EQ(ring.WriteCount(), 0) << "no scaler before the connect";

    CaptureListener listener;
    SetRegDword(kRegistryRoot, kCameraKey, QStringLiteral("ip_device"), 86);
    ConnectionRandom random;
    const ConnectionPlan plan = PlanConnection(Settings(86, listener.port), random);
    std::vector<std::unique_ptr<INetworkConnection>> built;
    CIpCamSocket* socket = Build(plan, ConnectionRole::Main, plan.socketModel, {}, built);
    ASSERT_NE(socket, nullptr);
    EXPECT_TRUE(Pump(2000, [&] { return socket->m_state == 86; }));
    EXPECT_TRUE(socket->m_videoDecoder);
    // The same picture is now accepted, which shows that connecting created the scaler through the
    // callback above.
    ring.PutDecodedPicture(grey);
    EXPECT_EQ(ring.WriteCount(), 1) << "the connect made the ring's scaler";
    av_frame_free(&grey);

    // The decoder of the same kind, fed a picture, hands it to the ring.
    const QByteArray encoded = EncodeMpeg4Picture();
    ASSERT_FALSE(encoded.isEmpty());
    // A second media object beside the socket's own. It uses the same callbacks, so its pictures
    // land in the same ring.
    std::unique_ptr<IIpCamMedia> media = MakeCodecLayerMedia(pictures);
    ASSERT_TRUE(media->OpenVideoDecoder(13, 320, 240));
    ASSERT_TRUE(media->CreateScaler(0));
    clock.Advance(1000);
    const auto* bytes = reinterpret_cast<const uint8_t*>(encoded.constData());
    bool decoded = media->DecodeVideo(bytes, int(encoded.size()));
    // A decoder that holds the picture back gives it on the next packet.
    if (!decoded)
        decoded = media->DecodeVideo(bytes, int(encoded.size()));
    ASSERT_TRUE(decoded);
    // The grey picture after the connect and the decoded one; the one offered before the connect
    // does not count.
    ASSERT_EQ(ring.WriteCount(), 2);
    FrameView frame;
    ASSERT_TRUE(ring.ReadFrame(&frame, false));
    ASSERT_TRUE(ring.ReadFrame(&frame, true));
    const QImage image = frame.ToImage();
    // Row 20 lies in the white half and row 220 in the black one, so a flipped picture would fail
    // both checks. The limits leave room for coding losses.
    EXPECT_GT(qGray(image.pixel(160, 20)), 230);
    EXPECT_LT(qGray(image.pixel(160, 220)), 25);
    media->CloseDecoders();
    // Once the decoders are closed, a packet is refused instead of decoded.
    EXPECT_FALSE(media->DecodeVideo(bytes, int(encoded.size())));
}

} // namespace
