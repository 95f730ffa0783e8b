// A 1080p25 H.264 stream at about 4 Mbit/s (libx264), wrapped as the makers'
// stream records of receive states 242 (elementary stream with 00 00 01 F5
// records), 283 ("$" packets after a text answer) and 353 ("3297" frames),
// fed over a socket pair into CIpCamSocket with the codec layer's decoder
// (one thread): CPU per picture of the receiving thread against
// `ffmpeg -threads 1 -f h264 -i same.h264 -f null -` in the same run, and the
// bytes the receive states move per byte they receive.
//
// The feeding thread writes without blocking and gives up at the run's
// deadline, so a receiver that stops reading ends the run instead of hanging
// it.
//
//     vendor_h264 [--frames N] [--runs R] [--paced]
//
// --paced writes each record at its picture time (25 per second) as a camera
// does, so reads are small; by default records go as fast as they are read.

#include "BenchSupport.h"

#include "sources/IpCamSocket.h"
#include "sources/VendorHttpStreams.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace {

using zk::bench::ClockCpuSeconds;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kRunSeconds = 120;

class BenchCamera final : public IXServerCamera {
public:
    QString RegistryRoot() const override { return QStringLiteral("Quorlan Software Bench"); }
    QString KeyPath() const override { return QStringLiteral("Cameras\\vendor"); }
    uint32_t IntervalHns() const override { return 400000; }
    QSize FrameSize() const override { return {kWidth, kHeight}; }
    bool AudioOn() const override { return false; }
    int AudioType() const override { return -1; }
    void SetError(zk::HRESULT, const QString& text) override
    {
        std::fprintf(stderr, "camera error: %s\n", qPrintable(text));
    }
    void ArmTimer(unsigned, unsigned) override { }
};

// Access units of an Annex B stream: parameter sets and other units are
// joined to the slice that follows them; each unit keeps its start code.
std::vector<QByteArray> AccessUnits(const QByteArray& data)
{
    std::vector<qsizetype> codes;
    for (qsizetype i = data.indexOf(QByteArrayView("\0\0\1", 3)); i >= 0;
         i = data.indexOf(QByteArrayView("\0\0\1", 3), i + 3))
        codes.push_back(i);
    std::vector<QByteArray> units;
    QByteArray pending;
    for (size_t k = 0; k < codes.size(); ++k) {
        const qsizetype p = codes[k];
        const qsizetype begin = p > 0 && data[p - 1] == 0 ? p - 1 : p;
        qsizetype end = k + 1 < codes.size() ? codes[k + 1] : data.size();
        if (k + 1 < codes.size() && data[end - 1] == 0)
            --end;
        pending += data.mid(begin, end - begin);
        const int type = p + 3 < data.size() ? data[p + 3] & 0x1F : 0;
        if (type == 1 || type == 5) {
            units.push_back(pending);
            pending.clear();
        }
    }
    return units;
}

QByteArray Be32(uint32_t v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char(v >> (24 - 8 * i));
    return b;
}

struct Stream {
    int state = 0;
    int model = 0;
    const char* name = "";
    std::vector<QByteArray> records; // what the camera writes, one picture each
    qsizetype bytes = 0;
};

Stream Wrap(int state, const std::vector<QByteArray>& units)
{
    Stream s;
    s.state = state;
    s.model = state == 283 ? 288 : state;
    if (state == 242) {
        s.name = "242 (F5 records)";
        const QByteArray record = QByteArray("\0\0\1\xF5\x0C\0record", 12);
        for (const QByteArray& u : units)
            s.records.push_back(u + record);
    } else if (state == 283) {
        s.name = "283 ($ packets)";
        s.records.push_back(QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/sdp\r\n\r\n"
                                       "v=0\r\nm=video 0 RTP/AVP/1920/1080\r\n\r\n"));
        for (const QByteArray& u : units) {
            QByteArray p = QByteArray("$\0\0\0", 4) + Be32(uint32_t(u.size() + 12));
            p += char(0x80);
            p += char(96);
            p += QByteArray(10, '\0');
            s.records.push_back(p + u);
        }
    } else {
        s.name = "353 (3297 frames)";
        for (const QByteArray& u : units) {
            QByteArray f = QByteArray("3297\x14\x01", 6) + QByteArray(14, '\0');
            s.records.push_back(f + u);
        }
    }
    for (const QByteArray& r : s.records)
        s.bytes += r.size();
    return s;
}

// Writes the records into a non-blocking descriptor until they are all
// written, `stop` is set or the deadline passes.
void Feed(int fd, const Stream& stream, bool paced, const std::atomic<bool>& stop,
    std::atomic<bool>& written, zk::bench::Clock::time_point deadline)
{
    const auto start = zk::bench::Clock::now();
    for (size_t k = 0; k < stream.records.size() && !stop; ++k) {
        if (paced)
            std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * k));
        const QByteArray& r = stream.records[k];
        for (qsizetype at = 0; at < r.size() && !stop;) {
            if (zk::bench::Clock::now() > deadline)
                return;
            const ssize_t n = ::send(fd, r.constData() + at, size_t(r.size() - at), MSG_NOSIGNAL);
            if (n > 0) {
                at += n;
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return;
            pollfd p {fd, POLLOUT, 0};
            ::poll(&p, 1, 50);
        }
    }
    written = !stop;
}

struct Figures {
    double cpuPerPicture = 0;
    double movedPerReceived = 0;
    uint64_t pictures = 0;
    bool ok = false;
};

Figures Receive(const Stream& stream, bool paced)
{
    Figures f;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return f;
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    BenchCamera camera;
    RegisterVendorHttpStates();
    std::shared_ptr<IIpCamMedia> media = MakeCodecLayerMedia();
    auto socket = std::make_unique<CIpCamSocket>(
        IpCamServices {&camera, &zk::SystemClock(), media, nullptr}, QStringLiteral("127.0.0.1"),
        stream.model);
    CIpCamSocket& s = *socket;
    s.m_receive.assign(CIpCamSocket::kReceiveBufferBytes, 0);
    s.m_assembly.assign(CIpCamSocket::kAssemblyBufferBytes, 0);
    s.m_state = stream.state;
    s.m_videoDecoder = media->OpenVideoDecoder(28, kWidth, kHeight);
    s.m_arrivalTimes = {s.Now()};
    s.m_lastTick = s.Now();
    if (!s.m_videoDecoder || !s.Attach(fds[0], zk::FD_READ | zk::FD_CLOSE)) {
        ::close(fds[1]);
        return f;
    }

    const double cpu0 = ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    std::atomic<bool> stop {false};
    std::atomic<bool> written {false};
    const auto deadline = zk::bench::Clock::now() + std::chrono::seconds(kRunSeconds);
    std::thread writer(
        [&] { Feed(fds[1], stream, paced, stop, written, deadline); });

    // The thread sleeps in its event loop, as the connection thread does.
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        const VendorCounters c = VendorCountersOf(s);
        if ((written && c.received >= uint64_t(stream.bytes)) || s.m_state != stream.state
            || zk::bench::Clock::now() > deadline)
            loop.quit();
    });
    check.start(50); // as often as the connection thread looks at its stop flag
    loop.exec();
    check.stop();
    const double cpu = ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    stop = true;
    writer.join();

    const VendorCounters c = VendorCountersOf(s);
    f.pictures = c.pictures;
    f.ok = c.received == uint64_t(stream.bytes) && s.m_state == stream.state && c.pictures > 0;
    if (!f.ok)
        std::fprintf(stderr, "state %d: received %llu of %lld bytes, state now %d\n", stream.state,
            static_cast<unsigned long long>(c.received), static_cast<long long>(stream.bytes),
            s.m_state);
    f.cpuPerPicture = cpu / double(c.pictures ? c.pictures : 1);
    f.movedPerReceived = c.received ? double(c.moved) / double(c.received) : 0;
    s.Close();
    ::close(fds[1]);
    return f;
}

// ffmpeg's CPU per picture decoding the same file with one thread.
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
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? cpu / pictures : 0;
}

struct Spread {
    double median = 0, min = 0, max = 0;
};

Spread SpreadOf(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    if (v.empty())
        return {};
    const size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    ::setenv("ZORVKELM_HOME", home.path().toLocal8Bit().constData(), 1);
    int frames = zk::bench::Scaled(250, 50);
    int runs = zk::bench::Scaled(5, 1);
    bool paced = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc)
            frames = std::max(10, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--paced") == 0)
            paced = true;
    }
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("bars1080.h264"));
    if (!zk::bench::Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-frames:v",
            QString::number(frames), "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M",
            "-maxrate", "4M", "-bufsize", "8M", "-g", "50", "-pix_fmt", "yuv420p", "-f", "h264",
            file}))
        return 1;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return 1;
    const std::vector<QByteArray> units = AccessUnits(in.readAll());
    if (int(units.size()) != frames) {
        std::fprintf(stderr, "%zu access units in the stream, %d expected\n", units.size(), frames);
        return 1;
    }
    const std::vector<Stream> streams = {Wrap(242, units), Wrap(283, units), Wrap(353, units)};

    std::vector<double> reference;
    std::vector<std::vector<double>> ratio(streams.size()), moved(streams.size()),
        perPicture(streams.size());
    for (int run = 0; run < runs; ++run) {
        const double ff = FfmpegPerPicture(file, frames);
        if (ff <= 0) {
            std::fprintf(stderr, "ffmpeg failed\n");
            return 1;
        }
        reference.push_back(ff);
        for (size_t k = 0; k < streams.size(); ++k) {
            const Figures f = Receive(streams[k], paced);
            if (!f.ok)
                return 1;
            ratio[k].push_back(f.cpuPerPicture / ff);
            moved[k].push_back(f.movedPerReceived);
            perPicture[k].push_back(f.cpuPerPicture);
        }
    }

    const Spread ref = SpreadOf(reference);
    std::printf("vendor_h264: 1080p25 ~4 Mbit/s, %d pictures, %d runs%s\n", frames, runs,
        paced ? ", paced at 25 records/s" : "");
    std::printf("  ffmpeg -threads 1 CPU per picture: median %.2f ms (min %.2f, max %.2f)\n",
        ref.median * 1e3, ref.min * 1e3, ref.max * 1e3);
    for (size_t k = 0; k < streams.size(); ++k) {
        const Spread r = SpreadOf(ratio[k]);
        const Spread m = SpreadOf(moved[k]);
        const Spread p = SpreadOf(perPicture[k]);
        std::printf("  %-18s CPU per picture / ffmpeg's: median %.3f (min %.3f, max %.3f), "
                    "%.2f ms; bytes moved per byte received: median %.3f (min %.3f, max %.3f)\n",
            streams[k].name, r.median, r.min, r.max, p.median * 1e3, m.median, m.min, m.max);
    }
    return 0;
}
