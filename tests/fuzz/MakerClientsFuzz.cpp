// The receive paths of the small makers' clients over arbitrary bytes: the
// login stream socket and the Veo socket (each from its connect on, the
// bytes fed through a local socket pair and the pictures decoded), the ACTi
// control socket (replies read and dropped) and the viewer control
// container's video and audio events. The first input byte picks the
// client, the second the read size; the rest is the camera's side.

#include "sources/ActiControlSocket.h"
#include "sources/LoginStreamSocket.h"
#include "sources/VeoSocket.h"
#include "sources/VitaminContainer.h"
#include "tests/fuzz/IpCamFuzzSupport.h"

#include <sys/socket.h>
#include <unistd.h>

using namespace zk::fuzz;

namespace {

class FedLoginStream final : public CLoginStreamSocket {
public:
    using CLoginStreamSocket::CLoginStreamSocket;
    void Connected() { OnConnect(0); }
    void Offer() { OnReceive(0); }
    bool Running() const { return State() != 0; }
};

class FedVeo final : public CVeoSocket {
public:
    using CVeoSocket::CVeoSocket;
    void Connected() { OnConnect(0); }
    void Offer() { OnReceive(0); }
    bool Running() const { return State() != 0; }
};

class FedActi final : public CActiControlSocket {
public:
    using CActiControlSocket::CActiControlSocket;
    void Connected() { OnConnect(0); }
    void Offer() { OnReceive(0); }
    bool Running() const { return true; }
};

// Sends the input to the socket's peer end in slices and offers what
// arrives (a bounded number of rounds per slice); the socket's own sends
// are drained so the pair never fills.
template <class Socket> void Feed(Socket& socket, const uint8_t* data, size_t size, size_t slice)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return;
    if (!socket.Attach(fds[0])) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    socket.Connected();
    char drain[4096];
    for (size_t at = 0; at < size && socket.Running(); at += slice) {
        const size_t n = std::min(slice, size - at);
        if (::send(fds[1], data + at, n, MSG_NOSIGNAL | MSG_DONTWAIT) <= 0)
            break;
        for (int i = 0; i < 64 && socket.Running(); ++i) {
            unsigned long waiting = 0;
            socket.IOCtlReadable(waiting);
            if (waiting == 0)
                break;
            socket.Offer();
        }
        while (::recv(fds[1], drain, sizeof drain, MSG_DONTWAIT) > 0) { }
    }
    socket.Close();
    ::close(fds[1]);
}

void FeedEvents(const uint8_t* data, size_t size)
{
    FuzzCamera camera(QSize(320, 240));
    ViewerTargets targets;
    targets.live = [] { return true; };
    long sink = 0;
    targets.video = [&](uint8_t* p, long length) {
        for (long i = 0; i < length; ++i)
            sink += p[i];
    };
    targets.audio = targets.video;
    targets.audioCallbacks = [] { return 0; };
    targets.resetAudio = [](const WAVEFORMATEX&) {};
    class Control final : public IViewerControl {
    public:
        void Put(int, const ViewerValue&) override { }
        std::optional<ViewerValue> Get(int) override { return ViewerValue(int32_t(1)); }
        std::optional<int32_t> Invoke(int) override { return 0; }
    };
    CVitaminContainerDlg dialog(&camera, std::make_unique<Control>(), targets);
    // Each event: a kind byte, a 32-bit count, a 16-bit data length, data.
    size_t at = 0;
    while (at + 7 <= size) {
        const uint8_t kind = data[at];
        const int32_t count = int32_t(uint32_t(data[at + 1]) << 24 | uint32_t(data[at + 2]) << 16
            | uint32_t(data[at + 3]) << 8 | data[at + 4]);
        const size_t length
            = std::min<size_t>(size_t(data[at + 5]) << 8 | data[at + 6], size - at - 7);
        ViewerBlock block {{0, 0, count},
            QByteArray(reinterpret_cast<const char*>(data + at + 7), qsizetype(length))};
        at += 7 + length;
        switch (kind % 3) {
        case 0:
            dialog.OnVideoFrame(true, (kind & 4) != 0, block);
            break;
        case 1:
            dialog.OnAudioBlock(block);
            break;
        default:
            dialog.OnConnectionError(count);
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    EnsureApplication();
    const size_t slice = SliceOf(data[1]);
    FuzzCamera camera(QSize(320, 240));
    JpegRingTarget target;
    target.fillNextSlot
        = [](long, const SlotFill&, const SlotSource&) { return SlotFillResult::NoSlot; };
    target.bufferCallback = [](uint8_t*, long) {};
    auto handOff = std::make_shared<DecodingJpegHandOff>(target);
    switch (data[0] % 4) {
    case 0: {
        FedLoginStream socket(&camera, handOff);
        Feed(socket, data + 2, size - 2, slice);
        break;
    }
    case 1: {
        FedVeo socket(&camera, handOff);
        Feed(socket, data + 2, size - 2, slice);
        break;
    }
    case 2: {
        FedActi socket(CActiControlSocket::Camera {camera.RegistryRoot(), camera.KeyPath(), {}});
        Feed(socket, data + 2, size - 2, slice);
        break;
    }
    default:
        FeedEvents(data + 2, size - 2);
        break;
    }
    return 0;
}
