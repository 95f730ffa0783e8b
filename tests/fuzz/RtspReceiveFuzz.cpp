// The RTSP receive states over arbitrary bytes: the answer to DESCRIBE (189)
// and the SETUP and PLAY answers (190-192) from the input itself, or, after a
// fixed exchange for H.264 with AAC, JPEG with PCMU or MPEG-4 with PCMA, the
// interleaved stream of states 18, 19 and 193. The first input byte picks the
// case and whether audio is on, the second the read size; the rest is fed
// through a local stream socket into the real decoders. Beside the
// sanitizers it checks that the held bytes never leave the receive buffer.

#include "sources/RtspReceive.h"
#include "tests/fuzz/IpCamFuzzSupport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

using namespace zk::fuzz;

namespace {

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    EnsureApplication();
    RegisterRtspReceiveStates();
    const int which = data[0] % 4;
    static FuzzCamera camera({64, 48});
    camera.audio = (data[0] & 4) != 0;
    const size_t slice = SliceOf(data[1]);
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
        FeedInSlices(socket, pair[1], input.constData(), size_t(input.size()), slice,
            &CIpCamSocket::m_fillB);
        socket.Close();
    }
    ::close(pair[1]);
    return 0;
}
