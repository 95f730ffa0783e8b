#pragma once
// What the network camera receive fuzz targets share: a camera that takes
// everything, a socket whose handlers the target calls itself, the feed of a
// stream through a local socket in slices of one of four read sizes, and the
// run of an input through the model of a table that its first byte picks.

#include "platform/clock/Clock.h"
#include "sources/IpCamSocket.h"
#include "sources/JpegHandOff.h"

#include <QByteArray>
#include <QCoreApplication>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace zk::fuzz {

class FuzzCamera final : public IXServerCamera {
public:
    explicit FuzzCamera(QSize size)
        : m_size(size)
    {
    }
    QString RegistryRoot() const override { return QStringLiteral("Quorlan Software Fuzz"); }
    QString KeyPath() const override { return QStringLiteral("Cameras\\fuzz"); }
    uint32_t IntervalHns() const override { return 666666; }
    QSize FrameSize() const override { return m_size; }
    bool AudioOn() const override { return audio; }
    int AudioType() const override { return -1; }
    void SetError(zk::HRESULT, const QString&) override { }
    void ArmTimer(unsigned, unsigned) override { }
    bool audio = false;

private:
    QSize m_size;
};

class FedSocket final : public CIpCamSocket {
public:
    using CIpCamSocket::CIpCamSocket;
    void Connected() { OnConnect(0); }
    void Offer() { OnReceive(0); }
};

// The read size the second input byte picks.
inline size_t SliceOf(uint8_t byte)
{
    constexpr size_t kSlices[] = {1, 7, 1460, 65536};
    return kSlices[byte % 4];
}

// The application object the socket layer needs, made once.
inline void EnsureApplication()
{
    static int argc = 1;
    static char name[] = "ipcam_fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

// Sends `size` bytes to `peer` in slices, offering what arrives to the socket
// after each (at most 64 rounds, until the socket ends its run), and aborts
// when the held bytes `fill` ever leave the receive buffer.
inline void FeedInSlices(FedSocket& socket, int peer, const char* data, size_t size, size_t slice,
    int CIpCamSocket::*fill)
{
    for (size_t at = 0; at < size; at += slice) {
        const size_t n = std::min(slice, size - at);
        if (::send(peer, data + at, n, MSG_NOSIGNAL | MSG_DONTWAIT) <= 0)
            break;
        for (int i = 0; i < 64 && socket.m_state != 0; ++i) {
            unsigned long waiting = 0;
            socket.IOCtlReadable(waiting);
            if (waiting == 0)
                break;
            socket.Offer();
            if (socket.*fill < 0 || socket.*fill >= CIpCamSocket::kReceiveBufferBytes)
                std::abort();
        }
    }
}

// Runs one input through a model of `rows` (model and, where the state is
// not the model's first one, the state): the first input byte picks the row
// (and whether audio is on), the second the read size; the rest is fed
// through a local socket into the real decoders after the model's own
// connect. `boundary` and `headerEnd` are the socket's settings.
template <size_t N>
int FeedModelRow(const int (&rows)[N][2], const uint8_t* data, size_t size, const QString& boundary,
    const QString& headerEnd)
{
    const int row = data[0] % int(N);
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
        FedSocket socket(services, rows[row][0], boundary, QStringLiteral("/v"), QString(), QString(),
            headerEnd);
        socket.m_host = QStringLiteral("127.0.0.1");
        if (!socket.Attach(pair[0]))
            std::abort();
        socket.Connected();
        if (rows[row][1] != 0 && socket.m_state != 0)
            socket.m_state = rows[row][1];
        FeedInSlices(socket, pair[1], input.constData(), size_t(input.size()), slice,
            &CIpCamSocket::m_fillA);
        socket.Close();
    }
    ::close(pair[1]);
    return 0;
}

} // namespace zk::fuzz
