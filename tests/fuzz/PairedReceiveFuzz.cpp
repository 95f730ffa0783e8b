// The receive states of the paired command and data protocols over arbitrary
// bytes: the "MO" data connection (139), the "ARAGORN" command reply (7), its
// video connection (1111, with an audio companion to create) and its audio
// datagrams (1112). The first input byte picks the state and whether audio
// is on, the second the read or datagram size; the rest is fed through a
// local socket into the real decoders. Beside the sanitizers it checks that
// the held bytes never leave the receive buffer.

#include "sources/PairedProtocols.h"
#include "tests/fuzz/IpCamFuzzSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

using namespace zk::fuzz;

namespace {

// Feeds the bytes as datagrams from a loopback UDP socket to the audio
// companion bound on loopback.
void FeedDatagrams(FedSocket& socket, const QByteArray& input, size_t slice)
{
    if (!socket.Create(0, SOCK_DGRAM, zk::FD_READ, "127.0.0.1"))
        return;
    std::string address;
    uint16_t port = 0;
    socket.GetSockName(address, port);
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    slice = std::min<size_t>(slice, 65507);
    for (qsizetype at = 0; at < input.size(); at += qsizetype(slice)) {
        const size_t n = std::min<size_t>(slice, size_t(input.size() - at));
        if (::sendto(sender, input.constData() + at, n, 0, reinterpret_cast<sockaddr*>(&to),
                sizeof to)
            < 0)
            break;
        socket.Offer();
        if (socket.m_fillA < 0 || socket.m_fillA > CIpCamSocket::kReceiveBufferBytes)
            std::abort();
    }
    ::close(sender);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    EnsureApplication();
    RegisterPairedReceiveStates();
    static const int kModels[] = {1035, 11, 1111, 1112};
    const int model = kModels[data[0] % 4];
    static FuzzCamera camera({64, 48});
    camera.audio = (data[0] & 4) != 0;
    const size_t slice = SliceOf(data[1]);
    const QByteArray input(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));

    static zk::TestClock clock(1000);
    auto companions = std::make_shared<ConnectionCompanions>();
    IpCamServices services {&camera, &clock, nullptr, std::make_shared<CountingJpegHandOff>(),
        nullptr, companions};
    if (model == 1112) {
        FedSocket socket(services, QStringLiteral("127.0.0.1"), model);
        socket.m_state = 1112;
        socket.m_receive.assign(CIpCamSocket::kReceiveBufferBytes, 0);
        FeedDatagrams(socket, input, slice);
        socket.Close();
        return 0;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    {
        // The audio companion the video connection creates (not connected).
        FedSocket audio(services, QStringLiteral("127.0.0.1"), 1112);
        audio.m_state = 1112;
        companions->audio = &audio;
        FedSocket socket(services, QStringLiteral("127.0.0.1"), model);
        socket.m_port = 0;
        socket.m_connectionId = 0x12345678;
        if (!socket.Attach(pair[0]))
            std::abort();
        socket.Connected();
        FeedInSlices(socket, pair[1], input.constData(), size_t(input.size()), slice,
            &CIpCamSocket::m_fillA);
        socket.Close();
        *companions = {};
        audio.Close();
    }
    ::close(pair[1]);
    return 0;
}
