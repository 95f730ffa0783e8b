// The fixed scripts' streaming states (184, 587, 976, 1174) over arbitrary
// interleaved bytes, and the tunnel's POST queue over arbitrary commands.
// The first input byte picks the case and whether sound is on, the second
// the read size; the rest is the stream, or for the POST queue the commands
// (split at zero bytes), whose output must be the header followed by each
// command's Base64 body in order.

#include "sources/RtspScripts.h"
#include "sources/RtspTunnelPostSocket.h"
#include "tests/fuzz/IpCamFuzzSupport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

using namespace zk::fuzz;

namespace {

class FedPost final : public CRtspTunnelPostSocket {
public:
    using CRtspTunnelPostSocket::CRtspTunnelPostSocket;
    void Connected() { OnConnect(0); }
    void Writable() { OnSend(0); }
};

void PostQueue(const QByteArray& input)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return;
    const QList<QByteArray> commands = input.split('\0');
    QByteArray expected = "POST / HTTP/1.1\r\n\r\n";
    {
        FedPost post("POST / HTTP/1.1\r\n\r\n", commands.value(0), zk::SystemClock());
        if (!post.Attach(pair[0]))
            std::abort();
        expected += commands.value(0).toBase64();
        // Half the commands before the connect, half after.
        for (qsizetype i = 1; i < commands.size(); ++i) {
            if (i == commands.size() / 2 + 1)
                post.Connected();
            post.QueueCommand(commands[i]);
            expected += commands[i].toBase64();
        }
        if (commands.size() <= 2)
            post.Connected();
        post.Writable();
        if (!post.Pending().empty())
            std::abort();
        QByteArray got;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0)
                break;
            got.append(buffer, int(n));
        }
        if (got != expected.left(got.size()))
            std::abort();
    }
    ::close(pair[1]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    EnsureApplication();
    RegisterRtspTunnelStates();
    const QByteArray input(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));
    const int which = data[0] % 5;
    if (which == 4) {
        PostQueue(input);
        return 0;
    }
    static const int kModels[] = {50, 58, 97, 117};
    static const int kStates[] = {184, 587, 976, 1174};
    static FuzzCamera camera({64, 48});
    camera.audio = (data[0] & 8) != 0;
    const size_t slice = SliceOf(data[1]);
    static zk::TestClock clock(1000);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    {
        FedSocket socket(IpCamServices {&camera, &clock, nullptr, nullptr}, kModels[which],
            QStringLiteral("00112233445566778899aa"), QStringLiteral("/"), QString(), QString(),
            QString());
        socket.m_host = QStringLiteral("127.0.0.1");
        socket.m_port = 80;
        if (!socket.Attach(pair[0]))
            std::abort();
        socket.Connected();
        socket.m_state = kStates[which];
        FeedInSlices(socket, pair[1], input.constData(), size_t(input.size()), slice,
            &CIpCamSocket::m_fillB);
        if (socket.m_fillA < 0 || socket.m_fillA > CIpCamSocket::kAssemblyBufferBytes)
            std::abort();
        socket.Close();
    }
    ::close(pair[1]);
    return 0;
}
