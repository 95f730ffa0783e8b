// RTSP tunnelled over HTTP against GStreamer's RTSP server, through a relay
// that notes both tunnel halves: pictures in H.264 and MPEG-4 with no, Basic
// and Digest authorisation, the exact POST header and each Base64 body's
// request; keep-alive and SET_PARAMETER from another thread through the
// POST, in order; a POST the relay closes is reopened with the same cookie.
// The POST connection's own queue and the tunnel's failures are checked
// against local sockets.
#include "camera/FGCB.h"
#include "sources/IpCamSocket.h"
#include "sources/RtspReceive.h"
#include "sources/RtspScripts.h"
#include "tests/peers/PeerProcess.h"
#include "tests/sources/RtspPeerNotes.h"
#include "tests/sources/RtspTestDoubles.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include "app/RegistryHelpers.h"
#include "platform/clock/Clock.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

extern "C" {
#include <libavutil/frame.h>
}

namespace rtsp_tunnel_peers_cases {
namespace {

using namespace zk::test;

// Joins the camera double to the user name and password that SetUp stores under the same key.
const QString kKey = QStringLiteral("Cameras\\tunnel");
// Has 22 lowercase hex digits, the form the GET check below demands.
const QString kCookie = QStringLiteral("0f1e2d3c4b5a69788796a5");

// Chooses both the server's authorisation and, in Connect, whether the socket is handed
// credentials.
enum class Auth { None, Basic, Digest };

// One stream case. The name becomes part of the test's name, so it must be unique and keep to
// letters, digits and underscores; {mpeg4} in launch is replaced by a file path in Serve.
struct Row {
    const char* name;
    int model;
    QString launch;
    Auth auth;
};

// GStreamer's RTSP server finds the stream by the name pay0. A key frame at least every 15
// pictures and repeated parameter sets let a decoder start within about a second at 15 fps.
const QString kH264 = QStringLiteral(
    "( videotestsrc is-live=true pattern=smpte75 ! video/x-raw,width=320,height=240,framerate=15/1 "
    "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 ! rtph264pay name=pay0 pt=96 "
    "config-interval=1 )");

// Runs server, relay, socket and ring together: the socket talks to the relay, the relay to the
// server, and decoded pictures land in the ring. The TEST_F below has no parameter, so it hands
// Serve its own Row and must not call GetParam.
class RtspTunnelIntegration : public ::testing::TestWithParam<Row> {
protected:
    TempDataRoot root;
    // The socket's time moves by Advance, so a test decides when a keep-alive falls due, while the
    // ring runs on the system clock.
    zk::TestClock socketClock {1000000};
    RtspTestCamera camera {kKey};
    FGCB ring {&zk::SystemClock()};
    std::unique_ptr<PeerProcess> server;
    std::unique_ptr<PeerProcess> relay;
    QTemporaryDir files;
    QString log;

    // The states are registered here, before a test makes its socket.
    void SetUp() override
    {
        RegisterRtspReceiveStates();
        RegisterRtspTunnelStates();
        // Size and interval match the streams: 15 fps is 10000000 / 15 = 666666 units of 100 ns.
        ASSERT_TRUE(ring.Reset(320, 240, 666666, 0));
        // Connect passes no credentials for Digest, so the user name and password for that row
        // have to come from the camera's key.
        SetRegString(kRegistryRoot, kKey, QStringLiteral("admin"), QStringLiteral("ipid"));
        SetRegString(kRegistryRoot, kKey, QStringLiteral("secret"), QStringLiteral("ippw"));
        log = files.filePath(QStringLiteral("relay.jsonl"));
    }
    QString Mpeg4File() { return WriteMpeg4Bars(files.filePath(QStringLiteral("bars.mp4")), 30); }
    // The server starts first because the relay needs its port. A failed ASSERT leaves only this
    // function, so callers wrap it in ASSERT_NO_FATAL_FAILURE. The file argument of replace is
    // evaluated for any launch line, so the H.264 rows need the MPEG-4 clip as well.
    void Serve(const Row& row, int cutAfter = 0)
    {
        const char* auth = row.auth == Auth::None ? "none"
            : row.auth == Auth::Basic             ? "basic"
                                                  : "digest";
        server = std::make_unique<PeerProcess>(QStringLiteral("python3"),
            QStringList {SourcePath(QStringLiteral("tests/peers/rtsp_server.py")),
                QStringLiteral("--port"), QStringLiteral("{port}"), QStringLiteral("--auth"),
                QString::fromLatin1(auth), QStringLiteral("--mount"), QStringLiteral("/cam"),
                QString(row.launch).replace(QStringLiteral("{mpeg4}"), Mpeg4File())});
        ASSERT_TRUE(server->start()) << server->error().toStdString();
        relay = std::make_unique<PeerProcess>(QStringLiteral("python3"),
            QStringList {SourcePath(QStringLiteral("tests/peers/rtsp_tunnel_relay.py")),
                QStringLiteral("--port"), QStringLiteral("{port}"), QStringLiteral("--to"),
                QString::number(server->port()), QStringLiteral("--log"), log,
                QStringLiteral("--cut-post-after"), QString::number(cutAfter)});
        ASSERT_TRUE(relay->start()) << relay->error().toStdString();
    }
    // Returns with the connect only begun; the caller has to pump events before anything arrives.
    // The picture callbacks point into this fixture, so the socket must not outlive it.
    std::unique_ptr<CIpCamSocket> Connect(int model, Auth auth)
    {
        DecodedPictureTarget pictures;
        pictures.createScaler = [this](int format) { return ring.CreateScaler(format); };
        pictures.putPicture = [this](const AVFrame* picture) { ring.PutDecodedPicture(picture); };
        // Only Basic is handed over ready made; None and Digest both start with empty credentials.
        const QString credentials
            = auth == Auth::Basic ? QStringLiteral("YWRtaW46c2VjcmV0") : QString();
        auto socket = std::make_unique<CIpCamSocket>(
            IpCamServices {&camera, &socketClock, MakeCodecLayerMedia(pictures)}, model, kCookie,
            QStringLiteral("/cam"), credentials, QString(), QString());
        // Set apart from the arguments of Connect below, since the POST's Host line is expected to
        // name this host and port.
        socket->m_host = QStringLiteral("127.0.0.1");
        socket->m_port = relay->port();
        EXPECT_TRUE(socket->Create());
        socket->Connect("127.0.0.1", relay->port());
        return socket;
    }
    // The relay's notes.
    std::vector<QJsonObject> Notes(const QString& kind) const { return PeerNotes(log, kind); }
    std::vector<QString> Requests() const { return PeerRequests(log); }
    // Empties the ring and returns the running total, not the number just read. Pictures of
    // another size are read but not counted.
    uint64_t RingPictures()
    {
        FrameView frame;
        while (ring.ReadFrame(&frame, false)) {
            if (frame.ToImage().size() == QSize(320, 240))
                ++pictures;
        }
        return pictures;
    }
    // Waits until the socket's own counter reaches n, emptying the ring on each round. n is a
    // total since the start, so a caller wanting ten more passes the present count plus ten.
    bool PumpPictures(const CIpCamSocket& socket, uint64_t n, int ms)
    {
        return Pump(ms, [&] {
            RingPictures();
            return Counters(socket).pictures >= n;
        });
    }
    // Carried over between calls, so pictures read while waiting still count in a later check.
    uint64_t pictures = 0;
};

TEST_P(RtspTunnelIntegration, PicturesThroughBothHalves)
{
    const Row& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(Serve(row));
    auto socket = Connect(row.model, row.auth);
    ASSERT_TRUE(PumpPictures(*socket, 3, 10000))
        << "state " << socket->m_state << " "
        << (camera.errors.empty() ? "" : camera.errors[0].toStdString());
    // The wait above may have left the ring empty; the total still includes what it read.
    EXPECT_GT(RingPictures(), 0u) << "pictures at the camera's size";
    EXPECT_TRUE(camera.errors.empty());

    const std::vector<QJsonObject> gets = Notes(QStringLiteral("get"));
    // One GET and one POST suffice in all rows, so the Digest exchange has to run inside the same
    // tunnel.
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{22}$"))
                    .match(gets[0].value(QStringLiteral("cookie")).toString())
                    .hasMatch());
    const std::vector<QJsonObject> posts = Notes(QStringLiteral("post"));
    ASSERT_EQ(posts.size(), 1u);
    // The Host line carries the relay's real port, whereas the RTSP URL in the DESCRIBE below
    // keeps 554.
    QString expectedPost = QStringLiteral("POST /cam HTTP/1.1\r\nx-sessioncookie: %1\r\n"
                                          "Content-Type: application/x-rtsp-tunnelled\r\n"
                                          "User-Agent: ZaruvAvizizIrOriz\r\nHost: 127.0.0.1:%2\r\n"
                                          "Content-Length: 32767\r\nCache-Control: no-cache\r\n")
                               .arg(kCookie)
                               .arg(relay->port());
    // A Digest row's POST has no Authorization line; its answer appears only in the RTSP requests
    // inside.
    if (row.auth == Auth::Basic)
        expectedPost += QStringLiteral("Authorization: Basic YWRtaW46c2VjcmV0\r\n");
    expectedPost += QStringLiteral("\r\n");
    EXPECT_EQ(posts[0].value(QStringLiteral("header")).toString().toStdString(),
        expectedPost.toStdString());

    const std::vector<QString> requests = Requests();
    // DESCRIBE, SETUP and PLAY are the least that can start a stream.
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].toStdString(),
        "DESCRIBE rtsp://127.0.0.1:554/cam RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n"
        "User-Agent: ZaruvAvizizIrOriz\r\n\r\n");
    // The socket's clock has not been advanced, so no keep-alive should follow the PLAY.
    EXPECT_TRUE(requests.back().startsWith(QStringLiteral("PLAY ")))
        << requests.back().toStdString();
    // The first DESCRIBE goes out bare, and the very next request already carries the Digest
    // answer.
    if (row.auth == Auth::Digest) {
        EXPECT_TRUE(requests[1].contains(QStringLiteral("Authorization: Digest")));
    }
    socket->Close();
}

INSTANTIATE_TEST_SUITE_P(Streams, RtspTunnelIntegration,
    ::testing::Values(Row {"h264_none_123", 123, kH264, Auth::None},
        Row {"h264_digest_123", 123, kH264, Auth::Digest},
        Row {"mpeg4_basic_165", 165,
            QStringLiteral("( filesrc location={mpeg4} ! qtdemux ! rtpmp4vpay name=pay0 pt=96 "
                           "config-interval=1 )"),
            Auth::Basic}),
    [](const auto& info) { return std::string(info.param.name); });

// After the PLAY the relay closes the POST; a keep-alive (on the socket's
// clock) reopens it with the same cookie, a SET_PARAMETER posted from
// another thread follows it, both whole and in order, and the pictures go on.
TEST_F(RtspTunnelIntegration, ClosedPostIsReopenedAndCommandsStayInOrder)
{
    // The relay cuts after three requests, DESCRIBE, SETUP and PLAY, so the fourth needs a new
    // POST.
    ASSERT_NO_FATAL_FAILURE(Serve(Row {"", 123, kH264, Auth::None}, 3));
    auto socket = Connect(123, Auth::None);
    ASSERT_TRUE(PumpPictures(*socket, 3, 10000)) << "state " << socket->m_state;
    // Two waits are needed: the relay notes its cut before the socket has necessarily seen the
    // end. Moving the clock between the two could put the keep-alive on the dying connection.
    ASSERT_TRUE(Pump(10000, [&] { return !Notes(QStringLiteral("cut")).empty(); }));
    ASSERT_TRUE(Pump(10000, [&] { return socket->TunnelPost() && socket->TunnelPost()->Ended(); }));

    // One step past 20000 makes the keep-alive due without waiting for it in real time.
    socketClock.Advance(20001);
    // Taken on this thread; the other thread uses only the sender and never touches the socket
    // object.
    const IpCamRtspSender sender = socket->RtspSender();
    // Waiting for the second POST before the thread sends fixes the order: keep-alive first,
    // SET_PARAMETER after it.
    ASSERT_TRUE(Pump(5000, [&] { return Notes(QStringLiteral("post")).size() == 2; }));
    std::thread other([&] { sender.Send(QStringLiteral("ptz: left")); });
    // This thread pumps no events while it joins, so Send has to return without waiting for the
    // socket's thread.
    other.join();
    ASSERT_TRUE(Pump(10000, [&] { return Requests().size() >= 5; }));
    const std::vector<QJsonObject> posts = Notes(QStringLiteral("post"));
    // Compares the whole header, so the reopened POST must repeat the cookie and everything else.
    EXPECT_EQ(posts[1].value(QStringLiteral("header")), posts[0].value(QStringLiteral("header")));
    const std::vector<QString> requests = Requests();
    // Numbering goes on across the reopened POST: requests 0 to 2 came before the cut, and these
    // two bear CSeq 4 and 5.
    EXPECT_TRUE(requests[3].startsWith(QStringLiteral("CMD * RTSP/1.0\r\nCSeq: 4\r\n")))
        << requests[3].toStdString();
    EXPECT_TRUE(requests[3].endsWith(QStringLiteral("\r\n\r\ntick\r\n")));
    EXPECT_TRUE(requests[4].startsWith(
        QStringLiteral("SET_PARAMETER rtsp://127.0.0.1:554/cam RTSP/1.0\r\nCSeq: 5\r\n")));
    EXPECT_TRUE(requests[4].endsWith(QStringLiteral("\r\n\r\nptz: left")));
    for (const QJsonObject& r : Notes(QStringLiteral("request")))
        EXPECT_EQ(r.value(QStringLiteral("cookie")).toString(), kCookie);

    // The count is taken after the commands, so the ten further pictures prove that the GET half
    // outlived the cut.
    const uint64_t before = Counters(*socket).pictures;
    EXPECT_TRUE(PumpPictures(*socket, before + 10, 10000)) << "pictures go on";
    EXPECT_TRUE(camera.errors.empty());
    socket->Close();
}

// A listening socket on loopback that accepts one connection.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 1);
        // Binding to port 0 lets the kernel choose a free port, which has to be read back.
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
};

// Two commands queued before the POST can write go out after its header,
// each its own Base64 body, in order.
TEST(RtspTunnelPost, CommandsQueuedBeforeTheConnectGoOutInOrder)
{
    Listener listener;
    CRtspTunnelPostSocket post("POST /a HTTP/1.1\r\n\r\n", "ONE\r\n\r\n", zk::SystemClock());
    ASSERT_TRUE(post.Open("127.0.0.1", listener.port));
    // No events have been pumped since Open, so both commands are waiting when the connect is
    // reported.
    post.QueueCommand("TWO\r\n\r\n");
    int peer = -1;
    ASSERT_TRUE(Pump(5000, [&] {
        peer = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK);
        return peer >= 0;
    }));
    // Each 7-byte command becomes 12 characters with its own padding, 24 in all; encoding the 14
    // bytes together would give 20.
    const QByteArray expected = QByteArray("POST /a HTTP/1.1\r\n\r\n")
        + QByteArray("ONE\r\n\r\n").toBase64() + QByteArray("TWO\r\n\r\n").toBase64();
    QByteArray got;
    // TCP may deliver the text in pieces, so they are gathered until enough has come; the
    // comparison then also catches surplus bytes.
    ASSERT_TRUE(Pump(5000, [&] {
        char buffer[256];
        const ssize_t n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            got.append(buffer, int(n));
        return got.size() >= expected.size();
    }));
    EXPECT_EQ(got, expected);
    ::close(peer);
}

// The general tunnel's failures: a GET answer without "200 OK", and a POST
// whose connect is refused.
TEST(RtspTunnelFailures, GetRefusedOrPostUnreachableEndTheConnection)
{
    TempDataRoot root;
    RegisterRtspTunnelStates();
    struct Case {
        const char* name;
        QByteArray answer;
        QString error;
    };
    for (const Case& c : {Case {"refused GET", "HTTP/1.0 401 Unauthorized\r\n\r\n",
                              QStringLiteral("Check Port/User/Password")},
             Case {
                 "POST refused", "HTTP/1.0 200 OK\r\n\r\n", QStringLiteral("Failed to connect")}}) {
        SCOPED_TRACE(c.name);
        // A fresh camera for each case, so errors[0] belongs to the case being run.
        RtspTestCamera camera {kKey};
        zk::TestClock clock {1000};
        // A local pair takes the place of the GET connection: the socket gets one end, and the
        // test plays the camera on the other.
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        RtspFedSocket socket(IpCamServices {&camera, &clock}, 123, kCookie, QStringLiteral("/cam"),
            QString(), QString(), QString());
        socket.m_host = QStringLiteral("127.0.0.1");
        {
            // Its only use is to obtain a port number; the inner scope closes it before the POST
            // tries to connect, which is then refused.
            Listener closed; // a port nobody listens on once this closes
            socket.m_port = closed.port;
        }
        ASSERT_TRUE(socket.Attach(pair[0]));
        // The notifications are called by hand, so the test decides when the connect and the
        // answer are seen.
        socket.Connected();
        ASSERT_EQ(socket.m_state, 123);
        // Clears away the request the socket has written; its content is not checked here.
        char sink[4096];
        (void)::recv(pair[1], sink, sizeof sink, MSG_DONTWAIT);
        ASSERT_EQ(
            ::send(pair[1], c.answer.constData(), size_t(c.answer.size()), 0), c.answer.size());
        socket.Offer();
        // The second case fails only when the POST's connect is refused, which is reported through
        // events, so both cases wait by pumping.
        EXPECT_TRUE(Pump(5000, [&] { return !camera.errors.empty(); }));
        // Either failure has to bring the state back from 123 to 0.
        EXPECT_EQ(socket.m_state, 0);
        ASSERT_FALSE(camera.errors.empty());
        EXPECT_EQ(camera.errors[0], c.error);
        socket.Close();
        ::close(pair[1]);
    }
}

} // namespace

} // namespace rtsp_tunnel_peers_cases
