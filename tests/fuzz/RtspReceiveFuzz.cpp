// The RTSP receive states over arbitrary bytes: the answer to DESCRIBE (189)
// and the SETUP and PLAY answers (190-192) from the input itself, or, after a
// fixed exchange for H.264 with AAC, JPEG with PCMU or MPEG-4 with PCMA, the
// interleaved stream of states 18, 19 and 193. The first input byte picks the
// case and whether audio is on, the second the read size; the rest is fed
// through a local stream socket into the real decoders. Beside the
// sanitizers it checks that the held bytes never leave the receive buffer.

#include "sources/IpCamSocket.h"
#include "sources/RtspReceive.h"

#include <QCoreApplication>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace {

class Camera final : public IXServerCamera {
public:
    QString RegistryRoot() const override { return QStringLiteral("Quorlan Software Fuzz"); }
    QString KeyPath() const override { return QStringLiteral("Cameras\\fuzz"); }
    uint32_t IntervalHns() const override { return 666666; }
    QSize FrameSize() const override { return {64, 48}; }
    bool AudioOn() const override { return audio; }
    int AudioType() const override { return -1; }
    void SetError(zk::HRESULT, const QString&) override { }
    void ArmTimer(unsigned, unsigned) override { }
    bool audio = false;
};

class FedSocket final : public CIpCamSocket {
public:
    using CIpCamSocket::CIpCamSocket;
    void Connected() { OnConnect(0); }
    void Offer() { OnReceive(0); }
};

QByteArray Describe(const QByteArray& media)
{
    const QByteArray sdp = "v=0\r\ns=fuzz\r\n" + media;
    return "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: " + QByteArray::number(sdp.size())
        + "\r\n\r\n" + sdp;
}

const QByteArray kSetups
    = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: 1\r\nTransport: interleaved=0-1\r\n\r\n"
      "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 1\r\nTransport: interleaved=2-3\r\n\r\n"
      "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 1\r\n\r\n";

QByteArray Prefix(int which)
{
    switch (which) {
    case 1:
        return Describe("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                        "a=fmtp:96 sprop-parameter-sets=Z0IAHpWoKA9k,aM48gA==\r\na=control:v\r\n"
                        "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\n"
                        "a=fmtp:97 mode=AAC-hbr;config=1408;sizelength=13\r\na=control:a\r\n")
            + kSetups;
    case 2:
        return Describe("m=video 0 RTP/AVP 26\r\na=control:v\r\nm=audio 0 RTP/AVP 0\r\n"
                        "a=rtpmap:0 PCMU/8000\r\na=control:a\r\n")
            + kSetups;
    case 3:
        return Describe(
                   "m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\n"
                   "a=fmtp:96 "
                   "config=000001b001000001b58913000001000000012000c48d8ffffd0a041e1463\r\n"
                   "a=control:v\r\nm=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:a\r\n")
            + kSetups;
    default:
        return {};
    }
}

const int kSlices[] = {1, 7, 1460, 65536};

void Application()
{
    static int argc = 1;
    static char name[] = "rtsp_receive_fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    Application();
    RegisterRtspReceiveStates();
    const int which = data[0] % 4;
    static Camera camera;
    camera.audio = (data[0] & 4) != 0;
    const size_t slice = size_t(kSlices[data[1] % 4]);
    const QByteArray input
        = Prefix(which) + QByteArray(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));

    static zk::TestClock clock(1000);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    {
        FedSocket socket(IpCamServices {&camera, &clock, nullptr, nullptr}, 54, QString(),
            QStringLiteral("/"), QString(), QString(), QString());
        socket.m_host = QStringLiteral("127.0.0.1");
        socket.m_port = 554;
        if (!socket.Attach(pair[0]))
            std::abort();
        socket.Connected();
        for (qsizetype at = 0; at < input.size(); at += qsizetype(slice)) {
            const size_t n = std::min(slice, size_t(input.size() - at));
            if (::send(pair[1], input.constData() + at, n, MSG_NOSIGNAL | MSG_DONTWAIT) <= 0)
                break;
            for (int i = 0; i < 64 && socket.m_state != 0; ++i) {
                unsigned long waiting = 0;
                socket.IOCtlReadable(waiting);
                if (waiting == 0)
                    break;
                socket.Offer();
                if (socket.m_fillB < 0 || socket.m_fillB >= CIpCamSocket::kReceiveBufferBytes)
                    std::abort();
            }
        }
        socket.Close();
    }
    ::close(pair[1]);
    return 0;
}
