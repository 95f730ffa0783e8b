// The makers' H.264 framings at 1080p25, about 4 Mbit/s (libx264): the same
// stream wrapped as the records of states 242 (elementary, with 00 00 01 F5
// records), 283 ("$" packets) and 353 ("3297" frames), fed over a socket
// pair to the receive state. CPU per picture of cutting and decoding (one
// decode thread) against ffmpeg -threads 1 decoding the bare stream in the
// same run, and the bytes the client moves per byte it receives.
//
//     vendor_h264 [--seconds N]

#include "BenchSupport.h"

#include "sources/IpCamSocket.h"
#include "sources/VendorHttpStreams.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
}

namespace {

class BenchCamera final : public IXServerCamera {
public:
    QString RegistryRoot() const override { return QStringLiteral("Quorlan Software Bench"); }
    QString KeyPath() const override { return QStringLiteral("Cameras\\vendor"); }
    uint32_t IntervalHns() const override { return 400000; }
    QSize FrameSize() const override { return {1920, 1080}; }
    bool AudioOn() const override { return false; }
    int AudioType() const override { return -1; }
    void SetError(zk::HRESULT, const QString& text) override
    {
        std::fprintf(stderr, "camera error: %s\n", qPrintable(text));
    }
    void ArmTimer(unsigned, unsigned) override { }
};

std::vector<QByteArray> Units(const QByteArray& stream)
{
    // Access units: everything up to and including each slice NAL.
    std::vector<QByteArray> units;
    qsizetype begin = 0;
    qsizetype at = stream.indexOf(QByteArrayView("\0\0\1", 3));
    while (at >= 0) {
        const qsizetype next = stream.indexOf(QByteArrayView("\0\0\1", 3), at + 3);
        const int type = at + 3 < stream.size() ? stream[at + 3] & 0x1F : 0;
        if (type == 1 || type == 5) {
            qsizetype end = next < 0 ? stream.size() : next;
            if (next > 0 && stream[next - 1] == 0)
                --end;
            units.push_back(stream.mid(begin, end - begin));
            begin = end;
        }
        at = next;
    }
    return units;
}

QByteArray Wrap(int state, const std::vector<QByteArray>& units)
{
    QByteArray out;
    for (const QByteArray& u : units) {
        if (state == 242) {
            out += u + QByteArray("\0\0\1\xF5\x0c\0record", 12);
        } else if (state == 283) {
            QByteArray h(20, '\0');
            h[0] = '$';
            const uint32_t s = uint32_t(u.size() + 12);
            for (int i = 0; i < 4; ++i)
                h[4 + i] = char(s >> (24 - 8 * i));
            h[9] = 96;
            out += h + u;
        } else {
            QByteArray h(20, '\0');
            std::memcpy(h.data(), "3297\x14\x01", 6);
            out += h + u;
        }
    }
    // What lets the last unit end.
    if (state == 242)
        out += QByteArray("\0\0\1\x41", 4) + QByteArray(64, 't');
    else if (state == 283)
        out += QByteArray("$\0\0\0\0\0\0\x10", 8) + QByteArray(16, '\0');
    else
        out += QByteArray("3297\x14\x09", 6) + QByteArray(14, '\0');
    return out;
}

struct Figures {
    double cpuPerPicture = 0;
    double movedPerReceived = 0;
    int pictures = 0;
};

Figures Feed(int state, const QByteArray& input)
{
    BenchCamera camera;
    std::atomic<int> pictures {0};
    IpCamServices services;
    services.camera = &camera;
    services.media = MakeCodecLayerMedia({[](int) { return true; }, [&](const AVFrame*) { ++pictures; }});
    const int model = state == 283 ? 288 : state;
    CIpCamSocket s(services, QStringLiteral("h"), model);
    s.m_receive.assign(CIpCamSocket::kReceiveBufferBytes, 0);
    s.m_state = state;
    s.m_videoDecoder = services.media->OpenVideoDecoder(28, 1920, 1080);
    s.m_arrivalTimes = {0, 1};
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 || !s.Attach(fds[0], zk::FD_READ | zk::FD_CLOSE))
        return {};
    std::thread writer([&] {
        for (qsizetype at = 0; at < input.size(); at += 1460) {
            const qsizetype n = std::min<qsizetype>(1460, input.size() - at);
            if (::send(fds[1], input.constData() + at, size_t(n), MSG_NOSIGNAL) != n)
                break;
        }
        ::shutdown(fds[1], SHUT_WR);
    });
    const double before = zk::bench::SelfCpuSeconds();
    uint64_t last = ~0ull;
    for (int quiet = 0; quiet < 20;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        const uint64_t received = VendorCountersOf(s).received;
        quiet = received == last ? quiet + 1 : 0;
        last = received;
    }
    const double cpu = zk::bench::SelfCpuSeconds() - before;
    writer.join();
    ::close(fds[1]);
    const VendorCounters c = VendorCountersOf(s);
    s.Close();
    Figures f;
    f.pictures = pictures;
    f.cpuPerPicture = pictures > 0 ? cpu / pictures : 0;
    f.movedPerReceived = c.received ? double(c.moved) / double(c.received) : 0;
    return f;
}

double FfmpegPerPicture(const QString& file, int pictures)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const QByteArray path = file.toLocal8Bit();
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-f", "h264", "-i",
            path.constData(), "-f", "null", "-", nullptr);
        _exit(127);
    }
    int status = 0;
    rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && pictures > 0 ? cpu / pictures : 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int seconds = 10;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::max(1, std::atoi(argv[i + 1]));
    }
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("same.h264"));
    if (!zk::bench::Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-t",
            QString::number(seconds), "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M",
            "-maxrate", "4M", "-bufsize", "8M", "-bf", "0", "-g", "50", "-pix_fmt", "yuv420p",
            "-f", "h264", file}))
        return 1;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return 1;
    const std::vector<QByteArray> units = Units(f.readAll());
    const int pictures = int(units.size());
    const double reference = FfmpegPerPicture(file, pictures);
    std::printf("vendor_h264: 1080p25 ~4 Mbit/s, %d pictures, ffmpeg -threads 1: %.2f ms per picture\n",
        pictures, reference * 1000);
    int failures = 0;
    for (const int state : {242, 283, 353}) {
        const Figures r = Feed(state, Wrap(state, units));
        if (r.pictures != pictures || reference <= 0)
            ++failures;
        std::printf("  state %d: %d pictures, CPU per picture / ffmpeg's %.2f (%.2f ms), bytes moved per byte received %.3f\n",
            state, r.pictures, reference > 0 ? r.cpuPerPicture / reference : 0, r.cpuPerPicture * 1000,
            r.movedPerReceived);
    }
    return failures == 0 ? 0 : 1;
}
