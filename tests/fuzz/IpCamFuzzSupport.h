#pragma once
// What the network camera receive fuzz targets share: a camera that takes
// everything, a socket whose handlers the target calls itself, and the feed
// of a stream through a local socket in slices of one of four read sizes.

#include "sources/IpCamSocket.h"

#include <QCoreApplication>

#include <sys/socket.h>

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

} // namespace zk::fuzz
