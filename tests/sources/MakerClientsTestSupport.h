#pragma once
// What the makers' clients' tests share: a camera that records, a decoding
// hand-off that keeps the pictures it handed on, the sockets with their
// handlers in reach, the peer end of a socket pair and a test JPEG encoder.

#include "app/RegistryHelpers.h"
#include "sources/ActiControlSocket.h"
#include "sources/JpegHandOff.h"
#include "sources/LoginStreamSocket.h"
#include "sources/VeoSocket.h"
#include "tests/support/WaitUntil.h"

#include <QByteArray>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace zk::test {

inline const QString kMakerRoot = QStringLiteral("Quorlan Software Makers");
inline const QString kMakerKey = QStringLiteral("Cameras\\maker");

class RecordingCamera final : public IXServerCamera {
public:
    QString RegistryRoot() const override { return kMakerRoot; }
    QString KeyPath() const override { return kMakerKey; }
    uint32_t IntervalHns() const override { return interval; }
    QSize FrameSize() const override { return size; }
    bool AudioOn() const override { return false; }
    int AudioType() const override { return -1; }
    void SetError(zk::HRESULT code, const QString& text) override
    {
        errors.push_back({code, text});
    }
    void ArmTimer(unsigned id, unsigned ms) override { timers.push_back({id, ms}); }
    QString LastError() const { return errors.empty() ? QString() : errors.back().second; }

    uint32_t interval = 2000000;
    QSize size {320, 240};
    std::vector<std::pair<zk::HRESULT, QString>> errors;
    std::vector<std::pair<unsigned, unsigned>> timers;
};

// Decodes each picture and keeps its bottom-up BGRX rows.
struct KeptPictures {
    std::vector<QByteArray> pictures;
    std::shared_ptr<DecodingJpegHandOff> handOff;
    KeptPictures()
    {
        JpegRingTarget target;
        target.fillNextSlot
            = [](long, const SlotFill&, const SlotSource&) { return SlotFillResult::NoSlot; };
        target.bufferCallback = [this](uint8_t* pixels, long length) {
            pictures.emplace_back(reinterpret_cast<const char*>(pixels), qsizetype(length));
        };
        handOff = std::make_shared<DecodingJpegHandOff>(target);
    }
};

class FedLoginStream final : public CLoginStreamSocket {
public:
    using CLoginStreamSocket::CLoginStreamSocket;
    void Connected(int error = 0) { OnConnect(error); }
    void Offer() { OnReceive(0); }
};

class FedVeo final : public CVeoSocket {
public:
    using CVeoSocket::CVeoSocket;
    void Connected(int error = 0) { OnConnect(error); }
    void Offer() { OnReceive(0); }
};

// A socket pair: the client end for the socket under test, the peer end
// driven by the test on this thread (the socket's events are pumped while
// the peer waits).
struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
    ~SocketPair()
    {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    int Client() { return std::exchange(fds[0], -1); }
    int Peer() const { return fds[1]; }

    // Writes all bytes, pumping the socket's events while the pair is full.
    bool Write(QByteArrayView bytes)
    {
        qsizetype at = 0;
        for (int rounds = 0; at < bytes.size() && rounds < 5000; ++rounds) {
            const ssize_t n = ::send(
                fds[1], bytes.data() + at, size_t(bytes.size() - at), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                at += n;
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            else
                Pump(2);
        }
        return at == bytes.size();
    }
    // Reads exactly `count` bytes (within 10 s); fewer when they never come.
    QByteArray Read(qsizetype count, int timeoutMs = 10000)
    {
        QByteArray got;
        Pump(timeoutMs, [&] {
            char buffer[4096];
            for (;;) {
                const qsizetype want = std::min<qsizetype>(sizeof buffer, count - got.size());
                if (want <= 0)
                    break;
                const ssize_t n = ::recv(fds[1], buffer, size_t(want), MSG_DONTWAIT);
                if (n <= 0)
                    break;
                got.append(buffer, n);
            }
            return got.size() >= count;
        });
        return got;
    }
    // What arrives within `ms`.
    QByteArray Drain(int ms = 100)
    {
        QByteArray got;
        Pump(ms, [&] {
            char buffer[4096];
            ssize_t n;
            while ((n = ::recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
                got.append(buffer, n);
            return false;
        });
        return got;
    }
};

// A JPEG of `width` x `height` from libjpeg. With `veoTables`, made as the
// Veo cameras make theirs: the fixed header's quantisation tables, Huffman
// tables 0 for every component and 2 x 1 luma sampling.
QByteArray EncodeTestJpeg(int width, int height, bool veoTables, unsigned seed = 1);
// The entropy-coded data behind the start-of-scan header, end marker included.
QByteArray ScanData(const QByteArray& jpeg);

} // namespace zk::test
