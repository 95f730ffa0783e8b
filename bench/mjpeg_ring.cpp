// Motion JPEG pictures per CPU-second through the program's whole receive
// path on one core: a local stream socket into the receive buffer, state -4
// cutting in marker mode (bare pictures) and boundary mode (multipart), the
// hand-off, TurboJPEG decoding straight into the frame ring's slot, the
// commit, and a consumer draining the ring. References on the same pictures:
// ffmpeg -threads 1 -benchmark decoding them (user CPU), and a bare TurboJPEG
// decode loop into one buffer in this program. Also bytes scanned per byte
// received. --short runs small pictures for a quick check.

#include "bench/BenchSupport.h"
#include "camera/FGCB.h"
#include "sources/IpCamSocket.h"
#include "sources/MjpegReceive.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <turbojpeg.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

using namespace zk;

double ThreadCpu()
{
    return bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
}

double ChildUserSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6;
}

std::vector<uint8_t> ReadAll(const QString& path)
{
    std::ifstream in(path.toStdString(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Picture starts of a bare JPEG stream.
std::vector<std::pair<size_t, size_t>> Pictures(const std::vector<uint8_t>& s)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0xFF && s[i + 1] == 0xD8 && s[i + 2] == 0xFF)
            starts.push_back(i);
    }
    std::vector<std::pair<size_t, size_t>> pictures;
    for (size_t k = 0; k < starts.size(); ++k)
        pictures.push_back({starts[k], (k + 1 < starts.size() ? starts[k + 1] : s.size()) - starts[k]});
    return pictures;
}

class Camera final : public IXServerCamera {
public:
    explicit Camera(QSize size)
        : m_size(size)
    {
    }
    QString RegistryRoot() const override { return QStringLiteral("Quorlan Software Bench"); }
    QString KeyPath() const override { return QStringLiteral("Cameras\\bench"); }
    uint32_t IntervalHns() const override { return 10000; }
    QSize FrameSize() const override { return m_size; }
    bool AudioOn() const override { return false; }
    int AudioType() const override { return -1; }
    void SetError(zk::HRESULT, const QString& text) override
    {
        std::fprintf(stderr, "error: %s\n", qPrintable(text));
    }
    void ArmTimer(unsigned, unsigned) override { std::fprintf(stderr, "size change\n"); }

private:
    QSize m_size;
};

// Each reading is 70 ms after the one before: the ring's pacing (15 frames a
// second, the ring's size for that rate) never finds a picture early, so
// every picture is decoded and committed.
class SteppingClock final : public zk::Clock {
public:
    uint64_t NowMs() const override { return m_now.fetch_add(70) + 70; }
    bool WaitFor(std::unique_lock<std::mutex>&, std::condition_variable_any&, uint32_t,
        const std::function<bool()>& pred) override
    {
        return pred();
    }

private:
    mutable std::atomic<uint64_t> m_now {1000};
};

class FedSocket final : public CIpCamSocket {
public:
    using CIpCamSocket::CIpCamSocket;
    void Offer() { OnReceive(0); }
};

struct PathResult {
    int64_t pictures = 0;
    double cpu = 0;
    double scannedPerReceived = 0;
};

PathResult OurPath(const std::vector<uint8_t>& stream, QSize size, bool markers, int rounds)
{
    PathResult result;
    SteppingClock clock;
    FGCB ring(&clock);
    ring.Reset(size.width(), size.height(), 666666, 0);
    Camera camera(size);
    // The consumer takes every committed picture before the next arrives, as
    // the camera thread keeps up with a camera's rate.
    JpegRingTarget target = ring.JpegTarget();
    target.fillNextSlot = [&ring, fill = target.fillNextSlot](
                              long length, const SlotFill& slot, const SlotSource& source) {
        while (ring.ReadFrame(nullptr, false)) { }
        return fill(length, slot, source);
    };
    auto handOff = std::make_shared<DecodingJpegHandOff>(target);
    uint64_t scanned = 0, received = 0;
    const double begin = ThreadCpu();
    for (int round = 0; round < rounds; ++round) {
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        FedSocket socket(IpCamServices {&camera, &zk::SystemClock(), nullptr, handOff}, 1,
            markers ? QString::fromLatin1("\xFF\xD9", 2) : QStringLiteral("--myboundary"),
            QStringLiteral("/"), QString(), QString(), QStringLiteral("\r\n\r\n"));
        socket.Attach(pair[0]);
        socket.m_receive.assign(CIpCamSocket::kReceiveBufferBytes, 0);
        socket.m_state = -4;
        socket.m_device = markers ? 144 : 8;
        size_t sent = 0;
        while (sent < stream.size()) {
            const ssize_t n = ::send(pair[1], stream.data() + sent,
                std::min<size_t>(65536, stream.size() - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += size_t(n);
            for (;;) {
                unsigned long waiting = 0;
                socket.IOCtlReadable(waiting);
                if (waiting == 0)
                    break;
                socket.Offer();
                while (ring.ReadFrame(nullptr, false)) { }
            }
        }
        const MjpegScanCounts counts = ScanCounts(socket);
        scanned += counts.scanned;
        received += counts.received;
        socket.Close();
        ::close(pair[1]);
    }
    result.cpu = ThreadCpu() - begin;
    result.pictures = ring.WriteCount();
    result.scannedPerReceived = received ? double(scanned) / double(received) : 0;
    return result;
}

PathResult BareLoop(const std::vector<uint8_t>& stream, QSize size, int rounds)
{
    PathResult result;
    const auto pictures = Pictures(stream);
    std::vector<uint8_t> frame(size_t(size.width()) * size_t(size.height()) * 4);
    tjhandle handle = tjInitDecompress();
    const double begin = ThreadCpu();
    for (int round = 0; round < rounds; ++round) {
        for (const auto& [at, length] : pictures) {
            if (tjDecompress2(handle, stream.data() + at, length, frame.data(), size.width(),
                    size.width() * 4, size.height(), TJPF_BGRX, TJFLAG_BOTTOMUP)
                == 0)
                ++result.pictures;
        }
    }
    result.cpu = ThreadCpu() - begin;
    tjDestroy(handle);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const bool quick = (argc > 1 && std::strcmp(argv[1], "--short") == 0) || zk::bench::Smoke();
    QTemporaryDir dir;
    RegisterMjpegReceiveStates();
    struct Size {
        QSize size;
        int frames;
    };
    const std::vector<Size> sizes = quick ? std::vector<Size> {{{320, 240}, 30}}
                                          : std::vector<Size> {{{1280, 720}, 150}, {{1920, 1080}, 100}};
    const int rounds = quick ? 1 : 2;
    bool ok = true;
    for (const Size& s : sizes) {
        const QString sizeText = QStringLiteral("%1x%2").arg(s.size.width()).arg(s.size.height());
        const QString bare = dir.filePath(sizeText + QStringLiteral(".mjpeg"));
        const QString multipart = dir.filePath(sizeText + QStringLiteral(".mpjpeg"));
        if (!bench::Ffmpeg({"-f", "lavfi", "-i",
                QStringLiteral("smptebars=size=%1:rate=15").arg(sizeText), "-frames:v",
                QString::number(s.frames), "-q:v", "5", "-f", "mjpeg", bare})
            || !bench::Ffmpeg({"-f", "mjpeg", "-i", bare, "-c", "copy", "-f", "mpjpeg",
                "-boundary_tag", "myboundary", multipart}))
            return 1;
        const std::vector<uint8_t> bareStream = ReadAll(bare);
        const std::vector<uint8_t> multipartStream = ReadAll(multipart);

        // Each figure is the best of three runs: the machine is shared.
        constexpr int kTries = 3;
        double ffmpegRate = 0;
        for (int t = 0; t < kTries; ++t) {
            const double before = ChildUserSeconds();
            bench::Ffmpeg({"-threads", "1", "-benchmark", "-f", "mjpeg", "-i", bare, "-f", "null", "-"});
            ffmpegRate = std::max(ffmpegRate, double(s.frames) / (ChildUserSeconds() - before));
        }
        double loopRate = 0;
        for (int t = 0; t < kTries; ++t) {
            const PathResult loop = BareLoop(bareStream, s.size, rounds);
            loopRate = std::max(loopRate, double(loop.pictures) / loop.cpu);
        }
        std::printf("%s: ffmpeg -threads 1 %.1f pictures/CPU-s, bare TurboJPEG loop %.1f\n",
            qPrintable(sizeText), ffmpegRate, loopRate);
        for (bool markers : {true, false}) {
            PathResult ours;
            double rate = 0;
            for (int t = 0; t < kTries; ++t) {
                const PathResult run = OurPath(markers ? bareStream : multipartStream, s.size, markers, rounds);
                if (double(run.pictures) / run.cpu > rate) {
                    ours = run;
                    rate = double(run.pictures) / run.cpu;
                }
            }
            // Every picture goes out once it is all there, the last one too:
            // a bare stream's at its end-of-image marker, a multipart part
            // (ffmpeg's carry Content-Length) at its length.
            const int64_t expected = int64_t(s.frames) * rounds;
            std::printf("  %-8s %.1f pictures/CPU-s (%lld of %lld): %.2fx ffmpeg, %.2fx bare loop; "
                        "%.3f bytes scanned per byte received\n",
                markers ? "markers" : "boundary", rate, static_cast<long long>(ours.pictures),
                static_cast<long long>(expected), rate / ffmpegRate, rate / loopRate,
                ours.scannedPerReceived);
            ok = ok && ours.pictures == expected;
        }
    }
    return ok ? 0 : 1;
}
