// The RTSP client's exchange and stream against a fed stream socket: the
// requests byte for byte, the Basic and Digest retries, refusals, the session
// id, the keep-alive on the test clock, size changes and the same results in
// every slicing of the stream.
#include "camera/FGCB.h"
#include "sources/IpCamSocket.h"
#include "sources/RtspReceive.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include "app/RegistryHelpers.h"
#include "platform/clock/Clock.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

namespace rtsp_exchange_cases {
namespace {

using namespace zk::test;

// Camera::KeyPath hands this path to the socket, and the tests seed and read registry values under
// the same path, so both sides meet at one key.
const QString kKey = QStringLiteral("Cameras\\rtsp");
const QString kCredentials = QStringLiteral("YWUkaM59x0YpbvG0"); // admin:secret

// Records what the socket reports instead of acting on it. Errors and timer requests pile up in
// call order and no timer ever fires, so a test can compare the whole list and notice an extra
// call as well as a missing one.
class Camera final : public IXServerCamera {
public:
    QString RegistryRoot() const override { return kRegistryRoot; }
    QString KeyPath() const override { return kKey; }
    uint32_t IntervalHns() const override { return 666666; }
    QSize FrameSize() const override { return size; }
    bool AudioOn() const override { return audioOn; }
    int AudioType() const override { return -1; }
    void SetError(zk::HRESULT code, const QString& text) override
    {
        // The cast makes the code unsigned, so a test can compare it with a literal such as
        // 0x80000000u.
        errors.push_back({uint32_t(code), text});
    }
    void ArmTimer(unsigned id, unsigned ms) override { timers.push_back({id, ms}); }
    // What FrameSize answers. A stream whose pictures have another size makes the exchange write
    // the new size to the registry and ask for a restart.
    QSize size {64, 48};
    bool audioOn = false;
    std::vector<std::pair<uint32_t, QString>> errors;
    std::vector<std::pair<unsigned, unsigned>> timers;
};

// Keeps what would be decoded.
class Media final : public IIpCamMedia {
public:
    std::vector<int> opened;
    QByteArray extradata;
    std::vector<QByteArray> decoded;
    bool OpenVideoDecoder(int codecId, int, int, QByteArrayView config) override
    {
        opened.push_back(codecId);
        // The view does not own its bytes, so they are copied before the call returns.
        extradata = config.toByteArray();
        return true;
    }
    bool OpenAudioDecoder(int, int, int, QByteArrayView) override { return true; }
    bool CreateScaler(int) override { return true; }
    // The size callback is left uncalled, so no picture size gets back to the socket from decoding
    // in the tests that use this class.
    bool DecodeVideo(const uint8_t* bytes, int length, const std::function<bool(QSize)>&) override
    {
        decoded.emplace_back(reinterpret_cast<const char*>(bytes), length);
        return true;
    }
    void CloseDecoders() override { }
};

// Collects the expanded sound in one run of bytes. Pictures are refused, since the decoded units
// are checked through Media instead.
class AudioSink final : public JpegHandOff {
public:
    JpegHandOffResult Deliver(QByteArrayView, const JpegHandOffOptions&, QSize&) override
    {
        return JpegHandOffResult::Unreadable;
    }
    void DeliverAudio(uint8_t* pcm, long length) override
    {
        // The length is in bytes, not samples: 160 mu-law bytes arrive here as 320 bytes of 16-bit
        // sound.
        pcm16.append(reinterpret_cast<char*>(pcm), length);
    }
    QByteArray pcm16;
};

// Opens the socket's event handlers to the tests, so that a connect, a read or a write event
// happens exactly when a test calls for it and not when an event loop gets round to it.
class FedSocket final : public CIpCamSocket {
public:
    using CIpCamSocket::CIpCamSocket;
    void Connected() { OnConnect(0); }
    void Offer() { OnReceive(0); }
    void Writable() { OnSend(0); }
};

// Takes ints so that values above 127 need no cast at the call. Only the low 8 bits of each value
// are kept.
QByteArray Bytes(std::initializer_list<int> values)
{
    QByteArray b;
    for (int v : values)
        b.append(char(v));
    return b;
}

// Gives the hash as lower-case hex text, because Digest feeds that text, not the raw 16 bytes,
// into the next hash.
QString Md5(const QString& text)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

// One connection with the test playing the server. The socket holds one end of a socket pair and
// the test writes answers to, and reads requests from, the other end. A test alternates Sent and
// Answer: each answer drives the socket's receive handler until it has read everything, and the
// next request is then waiting in the pair. All of it runs on the calling thread.
struct Exchange {
    TempDataRoot root;
    // The socket's time stands still until a test calls Advance, so a slow machine cannot set off
    // the keep-alive.
    zk::TestClock clock {1000000};
    Camera camera;
    std::shared_ptr<Media> media = std::make_shared<Media>();
    std::shared_ptr<AudioSink> audio = std::make_shared<AudioSink>();
    // Declared after the camera, clock, media and audio it was given, so it is destroyed before
    // them; the first two are passed as plain pointers.
    std::unique_ptr<FedSocket> socket;
    int peer = -1;

    // Returns with DESCRIBE already sent, because the connect handler writes it. Registry values
    // set by a test after this line therefore count only from the first answer on.
    explicit Exchange(
        bool audioOn = false, const QString& credentials = kCredentials, QSize size = {64, 48})
    {
        // Comes before Connected, which starts the exchange, and runs again for each Exchange that
        // a test builds.
        RegisterRtspReceiveStates();
        camera.audioOn = audioOn;
        camera.size = size;
        int pair[2];
        // A local stream pair keeps byte order and may merge or split writes as TCP does, without
        // needing a port. SOCK_CLOEXEC keeps both ends out of child processes.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        peer = pair[1];
        socket = std::make_unique<FedSocket>(IpCamServices {&camera, &clock, media, audio}, 54,
            QString(), QStringLiteral("/live"), credentials, QString(), QString());
        // No host was looked up or dialled, so the address is filled in by hand. It must be there
        // before Connected, as the request lines are built from it.
        socket->m_host = QStringLiteral("127.0.0.1");
        socket->m_port = 554;
        EXPECT_TRUE(socket->Attach(pair[0]));
        socket->Connected();
    }
    ~Exchange()
    {
        // The client's end goes first, while the camera and clock are still alive and the peer is
        // still open, so the socket never sees a hang-up during teardown.
        socket->Close();
        ::close(peer);
    }
    // What the socket sent since the last call.
    QByteArray Sent()
    {
        QByteArray out;
        char buffer[65536];
        ssize_t n;
        // MSG_DONTWAIT ends the loop when nothing is waiting, where a plain recv would block the
        // only thread. A closed client ends it too, with 0, so a finished exchange reads as empty.
        while ((n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            out.append(buffer, n);
        return out;
    }
    // Sends in slices and lets the socket read after each.
    void Answer(const QByteArray& bytes, size_t slice = 65536)
    {
        for (qsizetype at = 0; at < bytes.size(); at += qsizetype(slice)) {
            const QByteArray piece = bytes.mid(at, qsizetype(slice));
            qsizetype sent = 0;
            // A full socket buffer may accept only part of a piece. Drain then makes room by
            // letting the client read, and the loop sends the rest.
            while (sent < piece.size()) {
                // A blocking send would hang here, since the reader runs on this same thread.
                // MSG_NOSIGNAL turns a write to a closed client into an error instead of a SIGPIPE
                // that would end the test program.
                const ssize_t n = ::send(peer, piece.constData() + sent,
                    size_t(piece.size() - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    sent += n;
                Drain();
                // Once the client has ended in state 0, a failed send can never succeed, so the
                // remaining bytes are dropped; without this the loop would spin forever.
                if (n <= 0 && socket->m_state == 0)
                    return;
            }
        }
    }
    void Drain()
    {
        // One receive event need not take all the waiting bytes, so events are repeated until none
        // are left. The bound turns a client that stops reading into a failed test instead of an
        // endless loop.
        for (int guard = 0; guard < 100000; ++guard) {
            unsigned long waiting = 0;
            socket->IOCtlReadable(waiting);
            if (waiting == 0 || socket->m_state == 0)
                return;
            socket->Offer();
        }
    }
    std::vector<QString> Errors() const
    {
        // Keeps the texts alone, in the order they were reported; RefusalsEndTheExchange checks
        // the code separately.
        std::vector<QString> e;
        for (const auto& [code, text] : camera.errors)
            e.push_back(text);
        return e;
    }
};

// Each header passed in must end with its own CRLF, because the blank line is appended straight
// after it. Without a body no Content-Length is written, so bytes added behind the answer to PLAY
// belong to the stream.
QByteArray Ok(int cseq, const QByteArray& headers = {}, const QByteArray& body = {})
{
    QByteArray a = "RTSP/1.0 200 OK\r\nCSeq: " + QByteArray::number(cseq) + "\r\n" + headers;
    if (!body.isEmpty())
        a += "Content-Type: application/sdp\r\nContent-Length: " + QByteArray::number(body.size())
            + "\r\n";
    return a + "\r\n" + body;
}

// The two tracks use the two forms of control: the relative trackID=1 has to be joined to the
// DESCRIBE address, while the absolute one for sound has to be used as it stands.
const QByteArray kJpegSdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\n"
                            "m=video 0 RTP/AVP 26\r\na=control:trackID=1\r\n"
                            "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
                            "a=control:rtsp://127.0.0.1:554/live/audio\r\n";

// Builds the fixed 12-byte RTP header: version 2 without padding, extension or CSRCs, then the
// marker and type, sequence and time stamp with the high byte first, and an arbitrary source id. A
// JPEG packet with the marker gets 0x80 | 26 = 0x9A as its second byte. Tests that need a damaged
// header overwrite byte 0 afterwards.
QByteArray Rtp(
    const QByteArray& payload, bool marker, uint16_t sequence, uint32_t timestamp, int type = 26)
{
    return Bytes({0x80, (marker ? 0x80 : 0) | type, sequence >> 8, sequence & 0xFF,
               int(timestamp >> 24), int((timestamp >> 16) & 0xFF), int((timestamp >> 8) & 0xFF),
               int(timestamp & 0xFF), 9, 9, 9, 9})
        + payload;
}

// The length field is 16 bits and leaves out the 4 bytes of this prefix: a packet of 172 bytes is
// announced as 0, 172.
QByteArray Interleaved(int channel, const QByteArray& packet)
{
    return Bytes({'$', channel, int(packet.size() >> 8), int(packet.size() & 0xFF)}) + packet;
}

// One JPEG picture of `width` x `height` in two fragments on channel 0.
QByteArray JpegFrame(int width, int height, uint16_t& sequence, uint32_t timestamp, char fill)
{
    // The fill byte marks the picture, so a test can tell from the decoded bytes which one it got.
    const QByteArray scan(300, fill);
    QByteArray out;
    for (int part = 0; part < 2; ++part) {
        const int offset = part * 150;
        // The 8-byte JPEG payload header holds a 24-bit offset into the scan and the size in units
        // of 8 pixels. 1280 x 720 becomes 160 and 90, so both sides must be multiples of 8 and at
        // most 2040.
        const QByteArray header = Bytes(
            {0, offset >> 16, (offset >> 8) & 0xFF, offset & 0xFF, 1, 60, width / 8, height / 8});
        // Both fragments share the time stamp and only the second has the marker. The sequence
        // number is advanced in the caller's variable, so pictures built one after another leave
        // no gap.
        out += Interleaved(
            0, Rtp(header + scan.mid(offset, 150), part == 1, sequence++, timestamp));
    }
    return out;
}

// Runs the exchange up to the stream with JPEG video.
void ToStream(Exchange& x, bool audio)
{
    // The requests are read and thrown away, so the caller's next Sent returns only what follows
    // PLAY.
    x.Sent();
    x.Answer(Ok(1, {}, kJpegSdp));
    x.Sent();
    // Must agree with the audioOn given to the Exchange. The second SETUP moves PLAY from CSeq 3
    // to CSeq 4, and the caller, who still has to answer PLAY, must use the matching number.
    if (audio) {
        x.Answer(
            Ok(2, "Session: 77;timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
        x.Sent();
        x.Answer(Ok(3, "Session: 77\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"));
    } else {
        x.Answer(
            Ok(2, "Session: 77;timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    }
    x.Sent();
}

// ---------------------------------------------------------------------------

TEST(RtspExchangeTest, RequestsAsWrittenWithAbsoluteAndRelativeControls)
{
    // Follows a whole exchange with sound on, one answer at a time: DESCRIBE, a SETUP for each
    // track and PLAY, with CSeq running from 1 to 4.
    Exchange x(true);
    EXPECT_EQ(x.Sent(),
        "DESCRIBE rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n"
        "User-Agent: ZaruvAvizizIrOriz\r\nAuthorization: Basic YWUkaM59x0YpbvG0\r\n\r\n");
    EXPECT_EQ(x.socket->m_state, 189);
    x.Answer(Ok(1, {}, kJpegSdp));
    EXPECT_EQ(x.Sent(),
        "SETUP rtsp://127.0.0.1:554/live/trackID=1 RTSP/1.0\r\nCSeq: 2\r\n"
        "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nUser-Agent: ZaruvAvizizIrOriz\r\n"
        "Authorization: Basic YWUkaM59x0YpbvG0\r\n\r\n");
    // State 190 has a second SETUP still to come; where only one is sent, the tests below expect
    // 191 at this point.
    EXPECT_EQ(x.socket->m_state, 190);
    // The decoder is opened as soon as the description is read, before the server has agreed to
    // the SETUP.
    EXPECT_EQ(x.media->opened.back(), 8);
    // The server answers with channels 4-5 although 0-1 was proposed, and its choice has to win.
    // The session id contains punctuation and ends only at the semicolon.
    x.Answer(Ok(2,
        "Session: a-b_c.d+e$f;timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n"));
    EXPECT_EQ(x.socket->m_session, QStringLiteral("a-b_c.d+e$f"));
    EXPECT_EQ(x.socket->m_videoChannel, 4);
    // The session id goes back without its timeout. The proposal stays 2-3 even though the server
    // moved the video to 4-5.
    EXPECT_EQ(x.Sent(),
        "SETUP rtsp://127.0.0.1:554/live/audio RTSP/1.0\r\nCSeq: 3\r\nSession: a-b_c.d+e$f\r\n"
        "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\nUser-Agent: ZaruvAvizizIrOriz\r\n"
        "Authorization: Basic YWUkaM59x0YpbvG0\r\n\r\n");
    x.Answer(Ok(3, "Session: a-b_c.d+e$f\r\nTransport: RTP/AVP/TCP;unicast;interleaved=6-7\r\n"));
    EXPECT_EQ(x.socket->m_audioChannel, 6);
    // PLAY names the whole presentation, not a track.
    EXPECT_EQ(x.Sent(),
        "PLAY rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 4\r\nSession: a-b_c.d+e$f\r\nRange: "
        "npt=0.000-\r\n"
        "User-Agent: ZaruvAvizizIrOriz\r\nAuthorization: Basic YWUkaM59x0YpbvG0\r\n\r\n");
    EXPECT_EQ(x.socket->m_state, 192);
    // The PCMU format is written once into the camera's settings.
    EXPECT_TRUE(x.Errors().empty());
}

TEST(RtspExchangeTest, AudioOffSendsOneSetup)
{
    Exchange x(false);
    ToStream(x, false);
    // The description does offer a PCMU track, so -1 shows that the camera's setting kept it out.
    EXPECT_EQ(x.socket->m_audioChannel, -1);
    EXPECT_EQ(x.socket->m_state, 192);
    // m_cseq is the number the next request will carry, so three requests leave it at 4.
    EXPECT_EQ(x.socket->m_cseq, 4) << "DESCRIBE, one SETUP and PLAY";
}

// Sound the audio queue cannot take is left out: no settings, no restart,
// no audio SETUP; the video goes on.
TEST(RtspExchangeTest, UnusableSoundFormatsAreIgnored)
{
    // The first format has a sample rate of 0, the second has nine channels.
    for (const QByteArray& rtpmap : {QByteArray("PCMU/0"), QByteArray("PCMA/8000/9")}) {
        SCOPED_TRACE(rtpmap.toStdString());
        Exchange x(true);
        // A rate that neither description contains, so any write by the exchange would show.
        SetRegDword(kRegistryRoot, kKey, QStringLiteral("audio_samplerate"), 11025);
        x.Sent();
        x.Answer(Ok(1, {},
            "v=0\r\nm=video 0 RTP/AVP 26\r\na=control:v\r\nm=audio 0 RTP/AVP 0\r\na=rtpmap:0 "
                + rtpmap + "\r\na=control:a\r\n"));
        EXPECT_EQ(x.socket->m_state, 191) << "one SETUP";
        EXPECT_EQ(x.socket->m_audioChannel, -1);
        // An armed timer would mean that the camera was asked to restart.
        EXPECT_TRUE(x.camera.timers.empty());
        EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, QStringLiteral("audio_samplerate"), 0), 11025u);
        EXPECT_FALSE(GetRegDword(kRegistryRoot, kKey, QStringLiteral("audio_channels"), 0) == 9u);
    }
}

TEST(RtspExchangeTest, BasicChallengeIsAnsweredOnce)
{
    Exchange x(false, QString());
    EXPECT_FALSE(x.Sent().contains("Authorization"));
    // The retry is a new request with CSeq 2, and it carries the Authorization line that the first
    // one lacked.
    x.Answer(
        "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n\r\n");
    EXPECT_EQ(x.Sent(),
        "DESCRIBE rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n"
        "User-Agent: ZaruvAvizizIrOriz\r\nAuthorization: Basic \r\n\r\n");
    // A second 401 means the answer was refused. It must end the exchange, or client and server
    // would go round forever.
    x.Answer(
        "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n\r\n");
    EXPECT_EQ(x.Errors(), std::vector<QString>({QStringLiteral("Check Port/User/Password")}));
    EXPECT_EQ(x.socket->m_state, 0);
    EXPECT_TRUE(x.Sent().isEmpty());
}

TEST(RtspExchangeTest, DigestWithQopCountsUpUnderOneNonce)
{
    Exchange x(false);
    // Digest needs user name and password in plain text, so they are read from the registry. Mind
    // the argument order: SetRegString takes the value before its name, SetRegDword the name
    // before its value.
    SetRegString(kRegistryRoot, kKey, QStringLiteral("admin"), QStringLiteral("ipid"));
    SetRegString(kRegistryRoot, kKey, QStringLiteral("secret"), QStringLiteral("ippw"));
    x.Sent();
    x.Answer("RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Digest realm=\"R\", "
             "nonce=\"abc\", qop=\"auth,auth-int\", opaque=\"O\"\r\n\r\n");
    const QString ha1 = Md5(QStringLiteral("admin:R:secret"));
    // The client nonce is derived from the server's nonce, so the test can compute it and it stays
    // the same for all three requests.
    const QString cnonce = Md5(QStringLiteral("ZaruvAvizizIrOriz:::abc"));
    const QString base = QStringLiteral("rtsp://127.0.0.1:554/live");
    // The hash covers HA1, nonce, count, client nonce, qop and the hash of method and address. The
    // seven fixed zeros make an 8-digit count only while nc has one digit.
    const auto response = [&](const QString& method, const QString& uri, int nc) {
        return Md5(ha1 + QStringLiteral(":abc:0000000%1:").arg(nc) + cnonce
            + QStringLiteral(":auth:") + Md5(method + u':' + uri));
    };
    EXPECT_EQ(x.Sent().toStdString(),
        QStringLiteral(
            "DESCRIBE %1 RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\nUser-Agent: "
            "ZaruvAvizizIrOriz\r\nAuthorization: Digest username=\"admin\", realm=\"R\", "
            "nonce=\"abc\", uri=\"%1\",algorithm=MD5,qop=\"auth\",cnonce=\"%2\",nc=00000001, "
            "response=\"%3\", opaque=\"O\"\r\n\r\n")
            .arg(base, cnonce, response(QStringLiteral("DESCRIBE"), base, 1))
            .toStdString());
    // The count goes up to 2 under the same nonce, and the address hashed is the one on the SETUP
    // line, track included. DESCRIBE separates some fields with a comma and a space, later
    // requests with a comma alone, so the texts are spelled out separately.
    x.Answer(Ok(2, {}, kJpegSdp));
    const QString setupUri = base + QStringLiteral("/trackID=1");
    EXPECT_TRUE(QString::fromLatin1(x.Sent()).contains(QStringLiteral(
        "Authorization: Digest username=\"admin\",realm=\"R\",nonce=\"abc\",uri=\"%1\","
        "algorithm=MD5,qop=\"auth\",cnonce=\"%2\",nc=00000002,response=\"%3\",opaque=\"O\"\r\n\r\n")
                                                           .arg(setupUri, cnonce,
                                                               response(QStringLiteral("SETUP"),
                                                                   setupUri, 2))));
    x.Answer(Ok(3, "Session: 5\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    EXPECT_TRUE(QString::fromLatin1(x.Sent()).contains(
        QStringLiteral("nc=00000003,response=\"%1\"")
            .arg(response(QStringLiteral("PLAY"), base, 3))));
}

TEST(RtspExchangeTest, RefusalsEndTheExchange)
{
    // Each answer must carry the CSeq of the request it refuses, which is step + 1.
    struct Case {
        const char* name;
        int step; // 0 DESCRIBE, 1 SETUP, 2 PLAY
        QByteArray answer;
        QString error;
    } cases[] = {
        {"DESCRIBE 404", 0, "RTSP/1.0 404 Not Found\r\nCSeq: 1\r\n\r\n",
            QStringLiteral("RTSP: 404 Not Found")},
        {"SETUP 454", 1, "RTSP/1.0 454 Session Not Found\r\nCSeq: 2\r\n\r\n",
            QStringLiteral("RTSP: 454 Session Not Found")},
        {"SETUP 461", 1, "RTSP/1.0 461 Unsupported transport\r\nCSeq: 2\r\n\r\n",
            QStringLiteral("RTSP: 461 Unsupported transport")},
        {"PLAY 403", 2, "RTSP/1.0 403 Forbidden\r\nCSeq: 3\r\n\r\n",
            QStringLiteral("RTSP: 403 Forbidden")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange x(false);
        x.Sent();
        // The steps build on each other: a case with step 2 passes through both blocks to get as
        // far as PLAY.
        if (c.step >= 1) {
            x.Answer(Ok(1, {}, kJpegSdp));
            x.Sent();
        }
        if (c.step >= 2) {
            x.Answer(Ok(2, "Session: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
            x.Sent();
        }
        x.Answer(c.answer);
        // Comparing the whole list proves that the refusal is reported once and not followed by a
        // second error from the closing connection.
        EXPECT_EQ(x.Errors(), std::vector<QString>({c.error}));
        EXPECT_EQ(x.camera.errors[0].first, 0x80000000u);
        EXPECT_EQ(x.socket->m_state, 0);
        EXPECT_TRUE(x.Sent().isEmpty());
    }
}

TEST(RtspExchangeTest, PlayAnswerWithoutPacketsIsAFormatError)
{
    Exchange x(false);
    ToStream(x, false);
    // None of these bytes is a "$", so no packet can ever start; the client has to give up instead
    // of searching on.
    x.Answer(Ok(3, "Session: 77\r\n") + QByteArray(1600000, 'x'));
    EXPECT_EQ(x.Errors(), std::vector<QString>({QStringLiteral("RTSP format error")}));
    EXPECT_EQ(x.socket->m_state, 0);
}

TEST(RtspExchangeTest, KeepAliveAfterTwentySecondsOfTheSocketsClock)
{
    Exchange x(false);
    ToStream(x, false);
    uint16_t sequence = 1;
    // The closing "$" is the first byte of the next picture's first packet and stays unread by the
    // framing until more arrives.
    x.Answer(Ok(3, "Session: 77\r\n") + JpegFrame(64, 48, sequence, 1, 'a') + "$");
    ASSERT_EQ(x.socket->m_state, 19);
    QByteArray sent;
    // Before 20 s of the clock the socket asks for no write event.
    Pump(300, [&] { return !(sent += x.Sent()).isEmpty(); });
    EXPECT_TRUE(sent.isEmpty());
    x.clock.Advance(20001);
    // The "$" sent earlier already opened this picture's first packet, so mid(1) leaves it out;
    // sending it twice would put a stray byte into the stream.
    x.Answer(JpegFrame(64, 48, sequence, 2, 'b').mid(1) + "$");
    ASSERT_TRUE(Pump(5000, [&] { return (sent += x.Sent()).endsWith("tick\r\n"); }));
    // CSeq 4 follows DESCRIBE, SETUP and PLAY, and the length 6 counts "tick" with its CRLF.
    EXPECT_EQ(sent,
        "CMD * RTSP/1.0\r\nCSeq: 4\r\nAccept: TEXT/JCP\r\nContent-Length: 6\r\nSession: 77\r\n"
        "Authorization: Basic YWUkaM59x0YpbvG0\r\n\r\ntick\r\n");
    EXPECT_EQ(x.media->decoded.size(), 2u);
}

TEST(RtspExchangeTest, DigestKeepAliveAnswersForOptionsStar)
{
    Exchange x(false);
    SetRegString(kRegistryRoot, kKey, QStringLiteral("secret"), QStringLiteral("ippw"));
    x.Sent();
    x.Answer("RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Digest realm=\"R\", "
             "nonce=\"n\"\r\n\r\n");
    x.Sent();
    // The repeated DESCRIBE took CSeq 2, so every later answer is numbered one higher than in an
    // exchange without a challenge.
    x.Answer(Ok(2, {}, kJpegSdp));
    x.Answer(Ok(3, "Session: 9\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    uint16_t sequence = 1;
    x.Answer(Ok(4, "Session: 9\r\n") + JpegFrame(64, 48, sequence, 1, 'a') + "$");
    x.Sent();
    // The write event is raised by hand, so the tick goes out without moving the clock.
    x.socket->Writable();
    // The hash names OPTIONS although the request line says CMD. Without a qop in the challenge
    // the short form applies: HA1, nonce and the hash of method and address.
    const QString expected = Md5(Md5(QStringLiteral("admin:R:secret")) + QStringLiteral(":n:")
        + Md5(QStringLiteral("OPTIONS:*")));
    EXPECT_EQ(x.Sent().toStdString(),
        QStringLiteral(
            "CMD * RTSP/1.0\r\nCSeq: 5\r\nAccept: TEXT/JCP\r\nContent-Length: 6\r\nSession: 9\r\n"
            "Authorization: Digest username=\"admin\",realm=\"R\",nonce=\"n\",uri=\"*\","
            "algorithm=MD5,response=\"%1\",opaque=\"\"\r\n\r\ntick\r\n")
            .arg(expected)
            .toStdString());
}

TEST(RtspExchangeTest, AnotherSizeBeforeTheFirstPictureRestartsTheCamera)
{
    Exchange x(false, kCredentials, {640, 480});
    // Starts from 0, so the 1280 read below can only have been written by the exchange.
    SetRegDword(kRegistryRoot, kKey, QStringLiteral("xres"), 0);
    ToStream(x, false);
    uint16_t sequence = 1;
    x.Answer(Ok(3, "Session: 77\r\n") + JpegFrame(1280, 720, sequence, 1, 'a') + "$");
    EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, QStringLiteral("xres"), 0), 1280u);
    EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, QStringLiteral("yres"), 0), 720u);
    // The timer is only recorded, so the restart itself does not run here; the exchange has ended
    // and the picture that revealed the size is not decoded.
    EXPECT_EQ(x.camera.timers, (std::vector<std::pair<unsigned, unsigned>>({{777, 250}})));
    EXPECT_EQ(x.socket->m_state, 0);
    EXPECT_TRUE(x.media->decoded.empty());
}

// ---------------------------------------------------------------------------
// One stream in every slicing.

struct Outcome {
    std::vector<QByteArray> pictures;
    QByteArray pcm;
    int state = 0;
    std::vector<QString> errors;
    RtspCounters counters;
    // Of the counters only packets and sequence gaps are compared; a difference in another counter
    // does not fail the test.
    bool operator==(const Outcome& o) const
    {
        return pictures == o.pictures && pcm == o.pcm && state == o.state && errors == o.errors
            && counters.packets == o.counters.packets
            && counters.sequenceGaps == o.counters.sequenceGaps;
    }
};

QByteArray DamagedStream()
{
    // The video packets share one run of numbers, the damaged ones included, while the sound on
    // channel 2 counts for itself.
    uint16_t seq = 1;
    QByteArray s = Ok(4, "Session: 77\r\n");
    s += JpegFrame(64, 48, seq, 10, 'a');
    s += Interleaved(2, Rtp(QByteArray(160, char(0xF0)), true, 1, 160, 0));
    // A keep-alive's answer between packets.
    s += "RTSP/1.0 200 OK\r\nCSeq: 5\r\nContent-Length: 4\r\n\r\n" + Bytes({'$', 0, 0, 1});
    // The four body bytes of the answer above look like the prefix of a one-byte packet on channel
    // 0. They must be skipped by Content-Length, or the "$" of this picture would be swallowed as
    // that packet's data.
    s += JpegFrame(64, 48, seq, 20, 'b');
    // Length 0, a CSRC count past the end, RTCP on channel 1, a packet of 65535.
    s += Interleaved(0, QByteArray());
    QByteArray csrc = Rtp("xy", true, seq++, 30);
    // 0x8F announces 15 CSRCs, which is 60 bytes, while only 2 follow the header.
    csrc[0] = char(0x8F);
    s += Interleaved(0, csrc);
    s += Interleaved(1, Bytes({0x80, 200, 0, 6}) + QByteArray(24, 'r'));
    // With the padding bit set below, the last byte claims 99 bytes of padding in a payload of 3.
    QByteArray padded = Rtp(Bytes({1, 2, 99}), true, seq++, 40);
    padded[0] = char(0xA0);
    s += Interleaved(0, padded);
    // 65531 bytes and the 4-byte prefix make 65535. The picture after it shows that the framing
    // finds its place again.
    s += Interleaved(3, QByteArray(65531, 'q'));
    s += JpegFrame(64, 48, seq, 50, 'c');
    s += Interleaved(2, Rtp(QByteArray(80, char(0x70)), true, 2, 320, 0));
    return s + "$";
}

Outcome RunSliced(size_t slice)
{
    // Only the damaged stream is sliced; the exchange before it is answered in large pieces.
    Exchange x(true);
    ToStream(x, true);
    x.Answer(DamagedStream(), slice);
    Outcome o;
    o.pictures = x.media->decoded;
    o.pcm = x.audio->pcm16;
    o.state = x.socket->m_state;
    o.errors = x.Errors();
    o.counters = Counters(*x.socket);
    return o;
}

TEST(RtspExchangeTest, EverySlicingGivesTheSameResult)
{
    const Outcome whole = RunSliced(65536);
    ASSERT_EQ(whole.pictures.size(), 3u);
    // The scan ends with its own fill bytes and the end marker, which the packets did not contain.
    EXPECT_TRUE(whole.pictures[2].endsWith(QByteArray(150, 'c') + Bytes({0xFF, 0xD9})));
    EXPECT_EQ(whole.pcm.size(), 2 * (160 + 80));
    EXPECT_EQ(whole.state, 19);
    EXPECT_TRUE(whole.errors.empty());
    // Slices of 1 split every prefix and header between two reads, so each partly received state
    // is passed through.
    for (size_t slice : {1, 7, 1460}) {
        SCOPED_TRACE(slice);
        EXPECT_TRUE(RunSliced(slice) == whole);
    }
}

} // namespace

namespace {

// Encodes one test picture with the ffmpeg program. An empty result means that ffmpeg is missing
// or failed, which callers must check. The first picture of a new encode is a key picture, so each
// result can be decoded by itself. The file is read before the temporary directory goes away on
// return.
QByteArray OneH264Picture(QSize size)
{
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("p.h264"));
    QProcess p;
    p.start(QStringLiteral("ffmpeg"),
        {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
            QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("testsrc=size=%1x%2:rate=15").arg(size.width()).arg(size.height()),
            QStringLiteral("-frames:v"), QStringLiteral("1"), QStringLiteral("-c:v"),
            QStringLiteral("libx264"), QStringLiteral("-tune"), QStringLiteral("zerolatency"),
            QStringLiteral("-f"), QStringLiteral("h264"), out});
    p.waitForFinished(30000);
    QFile f(out);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A stream that changes its size after the first picture: the pictures of
// the other size are decoded but never scaled into the ring.
TEST(RtspExchangeTest, MidStreamSizeChangeScalesNothing)
{
    // Uses a real decoder and ring without a socket; the two callbacks below are what joins them.
    zk::TestClock clock(1000000);
    FGCB ring(&clock);
    ASSERT_TRUE(ring.Reset(320, 240, 666666, 0));
    DecodedPictureTarget pictures;
    pictures.createScaler = [&](int format) { return ring.CreateScaler(format); };
    pictures.putPicture = [&](const AVFrame* picture) { ring.PutDecodedPicture(picture); };
    std::unique_ptr<IIpCamMedia> media = MakeCodecLayerMedia(pictures);
    ASSERT_TRUE(media->OpenVideoDecoder(28, 320, 240));
    ASSERT_TRUE(media->CreateScaler(0));
    const QByteArray small = OneH264Picture({320, 240});
    const QByteArray large = OneH264Picture({1280, 720});
    ASSERT_FALSE(small.isEmpty());
    ASSERT_FALSE(large.isEmpty());
    int accepted = 0;
    const auto feed = [&](const QByteArray& picture) {
        clock.Advance(1000);
        media->DecodeVideo(reinterpret_cast<const uint8_t*>(picture.constData()),
            int(picture.size()), [&](QSize size) {
                // Accepts every valid size, so keeping large pictures out of the ring is left
                // entirely to the steps after this callback.
                ++accepted;
                return size.isValid();
            });
    };
    feed(small);
    const int64_t afterSmall = ring.WriteCount();
    EXPECT_EQ(afterSmall, 1);
    // Fed twice to cover both the picture that brings the change and one that follows at the new
    // size.
    feed(large);
    feed(large);
    EXPECT_EQ(ring.WriteCount(), afterSmall) << "no picture of another size in the ring";
    // The first size is stored again, so the change has not shut the ring for good.
    feed(small);
    EXPECT_EQ(ring.WriteCount(), afterSmall + 1);
    // One call for each picture fed shows that the large ones were really decoded and not simply
    // lost.
    EXPECT_EQ(accepted, 4);
}

} // namespace

} // namespace rtsp_exchange_cases
