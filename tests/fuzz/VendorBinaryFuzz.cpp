// The receive states of the makers' binary logins and streams over arbitrary
// bytes. The first input byte picks the model (and whether audio is on), the
// second the read size; the rest is fed through a local socket into the real
// decoders after the model's own connect. Beside the sanitizers it checks
// that the held bytes never leave the receive buffer.

#include "sources/MjpegReceive.h"
#include "sources/VendorBinaryStreams.h"
#include "tests/fuzz/IpCamFuzzSupport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

using namespace zk::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    EnsureApplication();
    RegisterVendorBinaryStates();
    RegisterMjpegReceiveStates();
    // Model and, where the state is not the model's first one, the state.
    static const int kRows[][2] = {{18, 0}, {29, 0}, {29, 10}, {79, 0}, {79, 11}, {31, 0},
        {43, 0}, {44, 0}, {44, 152}, {92, 0}, {98, 0}, {156, 0}, {251, 0}};
    constexpr int kCount = int(sizeof kRows / sizeof kRows[0]);
    const int row = data[0] % kCount;
    static FuzzCamera camera({64, 48});
    camera.audio = (data[0] & 0x80) != 0;
    const size_t slice = SliceOf(data[1]);
    const QByteArray input(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));

    static zk::TestClock clock(1000);
    IpCamServices services {&camera, &clock, nullptr, std::make_shared<CountingJpegHandOff>()};
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    {
        FedSocket socket(services, kRows[row][0], QStringLiteral("--b"), QStringLiteral("/v"),
            QString(), QString(), QStringLiteral("\r\n\r\n"));
        socket.m_host = QStringLiteral("127.0.0.1");
        if (!socket.Attach(pair[0]))
            std::abort();
        socket.Connected();
        if (kRows[row][1] != 0 && socket.m_state != 0)
            socket.m_state = kRows[row][1];
        FeedInSlices(socket, pair[1], input.constData(), size_t(input.size()), slice,
            &CIpCamSocket::m_fillA);
        socket.Close();
    }
    ::close(pair[1]);
    return 0;
}
