// The Motion JPEG receive states (5, -3 into -4/-5/-6, -4 in marker and
// boundary mode with audio and channel bytes, -5, -6, 1432) and the JPEG
// hand-off over arbitrary bytes. The first input byte picks the state and
// device, the second the read size; the rest is the stream, fed through a
// local stream socket. Beside the sanitizers it checks that the held bytes
// never leave the receive buffer.

#include "sources/MjpegReceive.h"
#include "tests/fuzz/IpCamFuzzSupport.h"


#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

using namespace zk::fuzz;

namespace {

struct Case {
    int state;
    int device;
    const char* boundary;
    int boundaryLength;
    const char* request;
};

const Case kCases[] = {
    {5, 9, "--video boundary--\r\n", 20, "GET / HTTP/1.0\r\n\r\n"},
    {-3, 8, "--", 2, "GET / HTTP/1.1\r\n\r\n"},
    {-3, 51, "\xFF\xD9", 2, "GET / HTTP/1.1\r\n\r\n"},
    {-3, 149, "--", 2, "GET / HTTP/1.1\r\n\r\n"},
    {-3, 8, "--", 2, "GET / HTTP/1.0\r\n\r\n"},
    {-4, 144, "\xFF\xD9", 2, ""},
    {-4, 28, "--MOBO", 6, ""},
    {-4, 161, "\xFF\xD9", 2, ""},
    {-4, 70, "\xFF\xD9", 2, ""},
    {-5, 51, "\xFF\xD9", 2, ""},
    {-5, 134, "--b", 3, ""},
    {-6, 185, "--", 2, ""},
    {1432, 143, "--", 2, ""},
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    EnsureApplication();
    RegisterMjpegReceiveStates();
    const Case& c = kCases[data[0] % (sizeof kCases / sizeof kCases[0])];
    const size_t slice = SliceOf(data[1]);
    data += 2;
    size -= 2;

    static FuzzCamera camera({16, 16});
    static zk::TestClock clock(1000);
    JpegRingTarget target;
    static std::vector<uint8_t> last;
    target.bufferCallback = [](uint8_t* p, long n) { last.assign(p, p + n); };
    auto handOff = std::make_shared<DecodingJpegHandOff>(target);

    // The hand-off alone, with and without field doubling.
    QSize ignored;
    handOff->Deliver(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)), {{16, 16}, true}, ignored);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    {
        FedSocket socket(IpCamServices {&camera, &clock, nullptr, handOff}, 1,
            QString::fromLatin1(c.boundary, c.boundaryLength), QStringLiteral("/"), QString(), QString(),
            QStringLiteral("\r\n\r\n"));
        if (!socket.Attach(pair[0]))
            std::abort();
        socket.m_receive.assign(CIpCamSocket::kReceiveBufferBytes, 0);
        socket.m_audio.assign(CIpCamSocket::kAudioBufferBytes, 0);
        socket.m_state = c.state;
        socket.m_device = c.device;
        socket.m_savedRequest = QString::fromLatin1(c.request);
        FeedInSlices(socket, pair[1], reinterpret_cast<const char*>(data), size, slice,
            &CIpCamSocket::m_fillA);
        socket.Close();
    }
    ::close(pair[1]);
    return 0;
}
