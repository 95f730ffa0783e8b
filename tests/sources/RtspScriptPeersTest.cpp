// The fixed-script RTSP families against a scripted camera on loopback
// (tests/peers/rtsp_script_camera.py): each family's requests as the camera
// got them (CSeq numbers, user agents, URLs, the banner family's Digest
// checked by the camera), MPEG-4 pictures at the stream's size and upright,
// the family's audio, and the failures that end a script.
#include "camera/FGCB.h"
#include "sources/G711.h"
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
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

extern "C" {
#include <libavutil/frame.h>
}

namespace rtsp_script_peers_cases {
namespace {

using namespace zk::test;

// The fixture writes the user name and password under this key, the camera double is built with
// it, and the restart test reads the stored size back from it, so all three must name the same
// key.
const QString kKey = QStringLiteral("Cameras\\script");
const QString kCookie = QStringLiteral("00112233445566778899aa");

class RtspScriptIntegration : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the data root is in place
    // before the camera double and the ring exist, and outlives them both.
    TempDataRoot root;
    // The socket runs on this clock, which no test here moves on, while the ring below runs on the
    // system clock.
    zk::TestClock socketClock {1000000};
    RtspTestCamera camera {kKey, {320, 240}, true};
    FGCB ring {&zk::SystemClock()};
    std::shared_ptr<RtspTestSoundSink> audio = std::make_shared<RtspTestSoundSink>();
    std::unique_ptr<PeerProcess> peer;
    QTemporaryDir files;
    QString log;
    QImage last;

    void SetUp() override
    {
        // SetUp runs before every test in the process, so both registrations are repeated and must
        // bear being called again.
        RegisterRtspReceiveStates();
        RegisterRtspTunnelStates();
        // The ring has the same 320x240 as the camera double. A fatal failure here keeps the test
        // body from running at all.
        ASSERT_TRUE(ring.Reset(320, 240, 666666, 0));
        // The banner case later looks for this user name in the Digest header, so changing it here
        // means changing it there.
        SetRegString(kRegistryRoot, kKey, QStringLiteral("ipid"), QStringLiteral("ipid"));
        SetRegString(kRegistryRoot, kKey, QStringLiteral("ippw"), QStringLiteral("ippw"));
        log = files.filePath(QStringLiteral("camera.jsonl"));
    }
    QString Video()
    {
        return WriteMpeg4Bars(files.filePath(QStringLiteral("bars.m4v")), 4,
            {QStringLiteral("-f"), QStringLiteral("m4v")});
    }
    // Starts the scripted camera for one family and has it log to the file that Notes and Requests
    // read. It must run before Connect, which takes the port from the running peer. Whatever is in
    // extra follows the fixed options, which is how a test asks for a refusal.
    void Serve(const QString& family, const QString& audioKind, const QStringList& extra = {})
    {
        peer = std::make_unique<PeerProcess>(QStringLiteral("python3"),
            QStringList {SourcePath(QStringLiteral("tests/peers/rtsp_script_camera.py")),
                QStringLiteral("--port"), QStringLiteral("{port}"), QStringLiteral("--family"),
                family, QStringLiteral("--video"), Video(), QStringLiteral("--log"), log,
                QStringLiteral("--audio"), audioKind}
                + extra);
        ASSERT_TRUE(peer->start()) << peer->error().toStdString();
    }
    // Builds a socket for the given model and connects it to the peer. The socket is given plain
    // pointers to the fixture's camera and clock, and the picture callbacks capture the fixture,
    // so it must not outlive the test. Each test therefore keeps it in a local variable, which
    // goes before the fixture does.
    std::unique_ptr<CIpCamSocket> Connect(int model)
    {
        DecodedPictureTarget pictures;
        // Both callbacks lead to the ring, so a picture passes from the decoder into the ring and
        // is read out again by Pictures.
        pictures.createScaler = [this](int format) { return ring.CreateScaler(format); };
        pictures.putPicture = [this](const AVFrame* picture) { ring.PutDecodedPicture(picture); };
        auto socket = std::make_unique<CIpCamSocket>(
            IpCamServices {&camera, &socketClock, MakeCodecLayerMedia(pictures), audio}, model,
            kCookie, QStringLiteral("/cam"), QStringLiteral("aXBpZDppcHB3"), QString(), QString());
        // The AVTECH case expects this host and the peer's port in the URL of its PLAY request.
        socket->m_host = QStringLiteral("127.0.0.1");
        socket->m_port = peer->port();
        EXPECT_TRUE(socket->Create());
        socket->Connect("127.0.0.1", peer->port());
        return socket;
    }
    std::vector<QJsonObject> Notes(const QString& kind) const { return PeerNotes(log, kind); }
    std::vector<QString> Requests() const { return PeerRequests(log); }
    // Empties the ring and returns the running total, not the number read by this call. Pump calls
    // it again and again: if one call finds four frames and the next six, it returns 4 and then
    // 10, which satisfies a wait for ten. The newest frame stays in last for the pixel checks.
    int Pictures()
    {
        FrameView frame;
        while (ring.ReadFrame(&frame, false)) {
            last = frame.ToImage();
            ++pictures;
        }
        return pictures;
    }
    int pictures = 0;
};

// One camera family with what its script must send. The name becomes the end of the test's name,
// so it may hold only letters, digits and underscores and must differ from row to row.
struct FamilyRow {
    const char* name;
    int model;
    QString family;
    QString audio;
    // One number for each request, in the order sent. The length counts too: a request more or
    // less than listed fails the test.
    std::vector<int> cseqs;
    QString agent; // of every request but the direct script's SETUPs
};

// Returns the value after "name: " up to the carriage return, so "CSeq: 8" gives "8". A missing
// header gives a null string, which Qt compares equal to an empty one. The name goes into the
// pattern unescaped, so it must hold no characters special to regular expressions.
QString Header(const QString& request, const QString& name)
{
    const QRegularExpressionMatch m
        = QRegularExpression(name + QStringLiteral(": ([^\\r]*)\\r\\n")).match(request);
    return m.hasMatch() ? m.captured(1) : QString();
}

// The first bytes of the audio the family delivers for payload bytes 0, 1,
// 2, ...
QByteArray ExpectedAudio(const QString& kind, int count)
{
    QByteArray out;
    for (int i = 0; i < count; ++i) {
        // Raw sound is expected unchanged, one byte out for each byte in. The G.711 kinds expand
        // every byte to a 16-bit sample, so a count of 160 gives 160 bytes here but 320 below.
        if (kind == QStringLiteral("l16")) {
            out.append(char(i));
            continue;
        }
        const int16_t v
            = kind == QStringLiteral("pcmu") ? ExpandMuLaw(uint8_t(i)) : ExpandALaw(uint8_t(i));
        // The sample's two bytes are copied as they lie in memory, so the comparison is in the
        // host's byte order.
        out.append(reinterpret_cast<const char*>(&v), 2);
    }
    return out;
}

class RtspScriptFamiliesIntegration : public RtspScriptIntegration,
                                      public ::testing::WithParamInterface<FamilyRow> { };

TEST_P(RtspScriptFamiliesIntegration, RequestsPicturesAndSound)
{
    const FamilyRow& row = GetParam();
    Serve(row.family, row.audio);
    auto socket = Connect(row.model);
    // The condition itself drains the ring, so pictures are counted while the session runs.
    ASSERT_TRUE(Pump(15000, [&] { return Pictures() >= 10; }))
        << "state " << socket->m_state << " "
        << (camera.errors.empty() ? "" : camera.errors[0].toStdString());
    EXPECT_TRUE(camera.errors.empty());
    // The stream and the camera agree on 320x240, so the restart timer that the size test looks
    // for must not turn up here.
    EXPECT_TRUE(camera.timers.empty());
    ASSERT_EQ(last.size(), QSize(320, 240));
    // Upright: the bars at the top, the dark strip at the bottom.
    EXPECT_GT(qGray(last.pixel(20, 20)), 150);
    // Row 230 is close to the bottom of 240 rows. An upside-down picture would swap the light and
    // dark samples and fail both checks.
    EXPECT_LT(qGray(last.pixel(20, 230)), 100);

    const std::vector<QString> requests = Requests();
    // This has to be fatal, because the loop below uses the same index for both lists.
    ASSERT_EQ(requests.size(), row.cseqs.size());
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i].toStdString());
        EXPECT_EQ(Header(requests[i], QStringLiteral("CSeq")).toInt(), row.cseqs[i]);
        // The direct script's SETUP requests must carry no user agent, so the empty string is
        // expected for them.
        const bool directSetup = row.family == QStringLiteral("direct")
            && requests[i].startsWith(QStringLiteral("SETUP"));
        EXPECT_EQ(
            Header(requests[i], QStringLiteral("User-Agent")), directSetup ? QString() : row.agent);
    }
    const QString play = requests.back();
    if (row.family == QStringLiteral("avtech")) {
        EXPECT_TRUE(play.startsWith(
            QStringLiteral("PLAY rtsp://127.0.0.1:%1/cam/ RTSP/1.0\r\n").arg(peer->port())));
    }
    // CAM3 opens with an HTTP POST, which is logged apart from the RTSP requests. Its DESCRIBE
    // must name port 554, although the socket was connected to the peer's own port. The next two
    // requests address the two streams, 0 and then 1.
    if (row.family == QStringLiteral("cam3")) {
        EXPECT_TRUE(Notes(QStringLiteral("post"))[0]
                        .value(QStringLiteral("header"))
                        .toString()
                        .startsWith(QStringLiteral("POST /cam HTTP/1.0\r\n")));
        EXPECT_TRUE(requests[0].startsWith(QStringLiteral("DESCRIBE rtsp://127.0.0.1:554/cam ")));
        EXPECT_TRUE(requests[1].contains(QStringLiteral("/cam/streamid=0 RTSP/1.0")));
        EXPECT_TRUE(requests[2].contains(QStringLiteral("/cam/streamid=1 RTSP/1.0")));
    }
    if (row.family == QStringLiteral("direct")) {
        EXPECT_EQ(Header(play, QStringLiteral("Range")), QStringLiteral("npt=0-"));
    }
    // The second request, with CSeq 9, is the one that must carry the Digest answer.
    if (row.family == QStringLiteral("banner")) {
        EXPECT_TRUE(
            requests[1].contains(QStringLiteral("Authorization: Digest username=\"ipid\"")));
    }

    // 640 bytes are more than the longest comparison below needs, which is 320 bytes for 160 G.711
    // samples.
    ASSERT_TRUE(Pump(5000, [&] { return audio->bytes.size() >= 640; }));
    // One G.726 byte holds two samples and so becomes four bytes of PCM, which makes the total a
    // multiple of four. Only the length is checked for this kind, not the sound itself.
    if (row.audio == QStringLiteral("g726")) {
        // 32 kbit/s: four bits a sample, two bytes of PCM each.
        EXPECT_EQ(audio->bytes.size() % 4, 0);
    } else {
        const int count = row.audio == QStringLiteral("l16") ? 160 : 160;
        EXPECT_EQ(audio->bytes.left(ExpectedAudio(row.audio, count).size()),
            ExpectedAudio(row.audio, count));
    }
    socket->Close();
}

const QString kAvtechAgent
    = QStringLiteral("AVTECH Application (LIVE555 Streaming Media v2007.01.17)");

INSTANTIATE_TEST_SUITE_P(Scripts, RtspScriptFamiliesIntegration,
    ::testing::Values(FamilyRow {"avtech_g726", 50, QStringLiteral("avtech"),
                          QStringLiteral("g726"), {1, 2, 3, 4}, kAvtechAgent},
        FamilyRow {"banner_raw", 58, QStringLiteral("banner"), QStringLiteral("l16"),
            {8, 9, 10, 11, 12}, RtspBannerAgent()},
        FamilyRow {"cam3_mulaw", 97, QStringLiteral("cam3"), QStringLiteral("pcmu"), {1, 2, 3, 4},
            QStringLiteral("CAM3 (LIVE555 Streaming Media v2007.11.17)")},
        FamilyRow {"direct_alaw", 117, QStringLiteral("direct"), QStringLiteral("pcma"),
            {1, 2, 3, 4}, QStringLiteral("WbRtspClient")}),
    [](const auto& info) { return std::string(info.param.name); });

// One way for a script to fail: refuse is handed to the peer's --refuse option, and error is the
// exact text the camera double must receive first.
struct FailureRow {
    const char* name;
    int model;
    QString family;
    QString refuse;
    QString error;
};

class RtspScriptFailuresIntegration : public RtspScriptIntegration,
                                      public ::testing::WithParamInterface<FailureRow> { };

// Waits for the first reported error and then reads the state at once, so the script must already
// be back in state 0 when the wait ends.
TEST_P(RtspScriptFailuresIntegration, EndInStateZero)
{
    const FailureRow& row = GetParam();
    Serve(row.family, QStringLiteral("pcmu"), {QStringLiteral("--refuse"), row.refuse});
    auto socket = Connect(row.model);
    ASSERT_TRUE(Pump(20000, [&] { return !camera.errors.empty(); })) << "state " << socket->m_state;
    EXPECT_EQ(camera.errors[0], row.error);
    EXPECT_EQ(socket->m_state, 0);
    socket->Close();
}

// The expected text depends on the step that fails. A refused DESCRIBE passes the peer's 404
// status on, a missing session or a refused second SETUP gives the general advice, and a stream
// that does not start counts as a format error.
INSTANTIATE_TEST_SUITE_P(Scripts, RtspScriptFailuresIntegration,
    ::testing::Values(FailureRow {"avtech_no_session", 50, QStringLiteral("avtech"),
                          QStringLiteral("session"), QStringLiteral("Check port/user/password")},
        FailureRow {"cam3_second_setup", 97, QStringLiteral("cam3"), QStringLiteral("second-setup"),
            QStringLiteral("Check port/user/password")},
        FailureRow {"direct_describe_404", 117, QStringLiteral("direct"),
            QStringLiteral("describe"), QStringLiteral("RTSP: 404 Not Found")},
        FailureRow {"banner_describe_404", 58, QStringLiteral("banner"), QStringLiteral("describe"),
            QStringLiteral("RTSP: 404 Not Found")},
        FailureRow {"avtech_no_stream_start", 50, QStringLiteral("avtech"), QStringLiteral("start"),
            QStringLiteral("RTSP format error")}),
    [](const auto& info) { return std::string(info.param.name); });

// CAM3 always sets the audio channel up; with sound off its packets are
// passed over and the pictures go on.
TEST_F(RtspScriptIntegration, Cam3WithSoundOffKeepsItsPictures)
{
    // Switched off before the socket is created, so the whole script runs with sound off while the
    // peer still offers mu-law.
    camera.audioOn = false;
    Serve(QStringLiteral("cam3"), QStringLiteral("pcmu"));
    auto socket = Connect(97);
    ASSERT_TRUE(Pump(15000, [&] { return Pictures() >= 10; })) << "state " << socket->m_state;
    EXPECT_TRUE(audio->bytes.isEmpty());
    EXPECT_TRUE(camera.errors.empty());
    socket->Close();
}

// The direct script reads the stream's size from its first video object
// layer: another size than the camera's stores it and asks for the restart.
TEST_F(RtspScriptIntegration, DirectScriptRestartsAtTheStreamsSize)
{
    // Only the camera double gets the other size; the pictures served are still 320x240, and that
    // is the size that must be stored.
    camera.size = QSize(176, 144);
    Serve(QStringLiteral("direct"), QStringLiteral("none"), {QStringLiteral("--no-config")});
    auto socket = Connect(117);
    ASSERT_TRUE(Pump(15000, [&] { return socket->m_state == 0; }));
    // The default of 0 makes a value that was never written fail the comparison.
    EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, QStringLiteral("xres"), 0), 320u);
    EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, QStringLiteral("yres"), 0), 240u);
    // The restart request shows as timer 777. It is looked for anywhere in the list, so other
    // timers do not matter.
    EXPECT_NE(std::find(camera.timers.begin(), camera.timers.end(), 777u), camera.timers.end());
    socket->Close();
}

} // namespace

} // namespace rtsp_script_peers_cases
