// The real program in service mode with Motion JPEG cameras (default 8 at
// 1280 x 720, 15 fps; pictures encoded by ffmpeg, served by the multipart
// camera peer of the tests) and one "/mjpg/" reader per camera. Reports,
// against references measured in the same run:
//  - the program's whole-process CPU per picture it received, against
//    ffmpeg -threads 1 decoding the same pictures (user + system CPU), both
//    into 32-bit BGRX frames as the program keeps them and to ffmpeg's own
//    planar YUV;
//  - its resident memory per camera, against the frame ring's bytes;
//  - the latency from the camera peer beginning to send a picture to the
//    reader having it (the picture number is stamped into each picture as
//    black and white blocks and read back), against one frame interval: a
//    picture is to reach the reader well within it (p99 <= 15 ms).
//
//   program_cameras [--cameras N] [--rate FPS] [--size WxH] [--seconds S]
//                   [--warmup S] [--readers N] [--program PATH]
#include "app/RegistryHelpers.h"
#include "bench/BenchSupport.h"
#include "tests/support/ProcessCpu.h"
#include "tests/support/TestPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using zk::bench::Clock;

struct Options {
    int cameras = 8;
    int width = 1280;
    int height = 720;
    int rate = 15;
    int seconds = zk::bench::Scaled(20, 4);
    int warmup = 8;
    int frames = zk::bench::Scaled(150, 30); // pictures each camera sends over and over
    int readers = 1; // "/mjpg/" readers per camera (0: none)
    QString program;
};

constexpr int kCounterBits = 16;
constexpr int kBlock = 32;

// Seconds on the clock the camera peers log with (Python's time.monotonic).
double Monotonic()
{
    return zk::bench::ClockCpuSeconds(CLOCK_MONOTONIC);
}

using zk::test::ProcessCpuSeconds;

// VmRSS in bytes.
double ResidentBytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() * 1024;
    }
    return 0;
}

int Connect(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    timeval timeout {5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// Reads a socket up to a marker; what came after it stays in `held`.
class Reader {
public:
    explicit Reader(int fd)
        : m_fd(fd)
    {
    }
    ~Reader() { ::close(m_fd); }
    bool Until(const char* marker, std::string& out)
    {
        for (;;) {
            const size_t at = m_held.find(marker);
            if (at != std::string::npos) {
                const size_t end = at + std::strlen(marker);
                out = m_held.substr(0, end);
                m_held.erase(0, end);
                return true;
            }
            if (!Fill())
                return false;
        }
    }
    bool Exactly(size_t n, std::string& out)
    {
        while (m_held.size() < n) {
            if (!Fill())
                return false;
        }
        out = m_held.substr(0, n);
        m_held.erase(0, n);
        return true;
    }

private:
    bool Fill()
    {
        char buffer[65536];
        const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return false;
        m_held.append(buffer, size_t(got));
        return true;
    }
    int m_fd;
    std::string m_held;
};

// The HTTP status of a GET and the body size.
int Get(uint16_t port, const std::string& path, size_t* bodyBytes)
{
    const int fd = Connect(port);
    if (fd < 0)
        return 0;
    Reader reader(fd);
    const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
        return 0;
    std::string head;
    if (!reader.Until("\r\n\r\n", head) || head.size() < 12)
        return 0;
    std::string rest;
    size_t body = 0;
    while (reader.Exactly(1, rest))
        ++body;
    if (bodyBytes)
        *bodyBytes = body;
    return std::atoi(head.c_str() + 9);
}

// The number stamped into a picture's top row, read from an eighth-size decode.
int StampedNumber(tjhandle decoder, const std::string& jpeg, int width, std::vector<uint8_t>& grey)
{
    const int w = width / 8;
    int jw = 0, jh = 0, sub = 0, space = 0;
    if (tjDecompressHeader3(decoder, reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(),
            &jw, &jh, &sub, &space)
        != 0)
        return -1;
    const int h = (jh + 7) / 8;
    grey.resize(size_t(w) * size_t(h));
    if (tjDecompress2(decoder, reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(),
            grey.data(), w, w, h, TJPF_GRAY, 0)
        != 0)
        return -1;
    int number = 0;
    for (int bit = 0; bit < kCounterBits; ++bit) {
        const int x = (bit * kBlock + kBlock / 2) / 8;
        if (grey[size_t(kBlock / 2 / 8) * size_t(w) + size_t(x)] > 128)
            number |= 1 << bit;
    }
    return number;
}

struct Sample {
    int number;
    double time;
};

// One "/mjpg/" reader: every picture's stamped number and arrival time.
void ReadStream(uint16_t port, const std::string& name, int width, const std::atomic<bool>& stop,
    std::vector<Sample>& samples)
{
    const int fd = Connect(port);
    if (fd < 0)
        return;
    Reader reader(fd);
    const std::string request = "GET /mjpg/" + name + " HTTP/1.0\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string head;
    if (!reader.Until("\r\n\r\n", head))
        return;
    tjhandle decoder = tjInitDecompress();
    std::vector<uint8_t> grey;
    std::string part, jpeg;
    while (!stop.load()) {
        if (!reader.Until("\r\n\r\n", part))
            break;
        const size_t at = part.find("Content-Length:");
        if (at == std::string::npos)
            continue;
        const size_t length = size_t(std::atol(part.c_str() + at + 15));
        if (!reader.Exactly(length, jpeg))
            break;
        const double arrived = Monotonic();
        const int number = StampedNumber(decoder, jpeg, width, grey);
        if (number >= 0)
            samples.push_back({number, arrived});
    }
    tjDestroy(decoder);
}

// The peer's sent log: running number and time per line.
std::vector<Sample> ReadSentLog(const QString& path)
{
    std::vector<Sample> sent;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return sent;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 2)
            sent.push_back({fields[0].toInt(), fields[1].toDouble()});
    }
    return sent;
}

double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

Options ParseOptions(const QStringList& args)
{
    Options o;
    o.program = QCoreApplication::applicationDirPath() + QStringLiteral("/../ZorvKelm");
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const QString& name = args[i];
        const QString& value = args[i + 1];
        if (name == u"--cameras")
            o.cameras = value.toInt();
        else if (name == u"--rate")
            o.rate = value.toInt();
        else if (name == u"--seconds")
            o.seconds = value.toInt();
        else if (name == u"--warmup")
            o.warmup = value.toInt();
        else if (name == u"--readers")
            o.readers = value.toInt();
        else if (name == u"--program")
            o.program = value;
        else if (name == u"--size") {
            o.width = value.section(u'x', 0, 0).toInt();
            o.height = value.section(u'x', 1, 1).toInt();
        }
    }
    return o;
}

QString CameraName(int i)
{
    return QStringLiteral("cam%1").arg(i);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    const Options o = ParseOptions(app.arguments());
    QTemporaryDir root;
    if (!root.isValid() || !QFile::exists(o.program)) {
        std::fprintf(
            stderr, "needs a temporary folder and the program at %s\n", qPrintable(o.program));
        return 1;
    }
    qputenv("ZORVKELM_HOME", QFile::encodeName(root.path()));

    // The cameras, as the camera dialogs store them, at their streams' size.
    const uint16_t webPort = zk::bench::FreePort();
    SetRegDword(kRegistryRoot, QStringLiteral("server"), QStringLiteral("port"), webPort);
    std::vector<std::unique_ptr<QProcess>> peers;
    std::vector<uint16_t> ports;
    const QString peerScript = zk::test::SourcePath(QStringLiteral("tests/peers/mjpeg_http_server.py"));
    const QString pictures = root.filePath(QStringLiteral("pictures.mjpeg"));
    for (int i = 0; i < o.cameras; ++i) {
        const uint16_t port = zk::bench::FreePort();
        QStringList args {peerScript, QStringLiteral("--port"), QString::number(port),
            QStringLiteral("--size"), QStringLiteral("%1x%2").arg(o.width).arg(o.height),
            QStringLiteral("--rate"), QString::number(o.rate), QStringLiteral("--pattern"),
            QStringLiteral("counter"), QStringLiteral("--frames"), QString::number(o.frames),
            QStringLiteral("--sent-log"), root.filePath(QStringLiteral("sent%1.txt").arg(i))};
        if (i == 0)
            args << QStringLiteral("--save") << pictures;
        auto peer = std::make_unique<QProcess>();
        peer->setStandardOutputFile(QProcess::nullDevice());
        peer->start(zk::test::PeerPython(), args);
        peers.push_back(std::move(peer));
        ports.push_back(port);
        const QString key = QStringLiteral("Cameras\\") + CameraName(i);
        SetRegDword(kRegistryRoot, key, QStringLiteral("type"), 4);
        SetRegString(kRegistryRoot, key, CameraName(i), QStringLiteral("shortname"));
        SetRegString(kRegistryRoot, key, QStringLiteral("127.0.0.1"), QStringLiteral("ip"));
        SetRegDword(kRegistryRoot, key, QStringLiteral("ip_port"), port);
        SetRegString(kRegistryRoot, key, QStringLiteral("/video.mjpg"), QStringLiteral("ip_path"));
        SetRegDword(kRegistryRoot, key, QStringLiteral("ip_device"), 8);
        SetRegDword(kRegistryRoot, key, QStringLiteral("interval"), zk::DWORD(10000000 / o.rate));
        SetRegDword(kRegistryRoot, key, QStringLiteral("xres"), zk::DWORD(o.width));
        SetRegDword(kRegistryRoot, key, QStringLiteral("yres"), zk::DWORD(o.height));
    }
    for (uint16_t port : ports) {
        for (int i = 0; i < 100 && !zk::bench::Accepts(port, nullptr); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "ZORVKELM_SERVICE", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    program.setProcessEnvironment(env);
    program.setStandardOutputFile(QProcess::nullDevice());
    program.setStandardErrorFile(root.filePath(QStringLiteral("program.err")));
    program.start(o.program, {});
    if (!program.waitForStarted(10000)) {
        std::fprintf(stderr, "the program did not start\n");
        return 1;
    }
    const qint64 pid = program.processId();
    const auto started = Clock::now();
    for (int i = 0; i < o.cameras; ++i) {
        const std::string path = "/image/" + CameraName(i).toStdString() + ".jpg";
        while (Get(webPort, path, nullptr) != 200 && zk::bench::Seconds(started) < 60)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::printf(
        "%d cameras streaming %.1f s after the start\n", o.cameras, zk::bench::Seconds(started));

    std::atomic<bool> stop {false};
    std::vector<std::vector<Sample>> received(size_t(o.cameras));
    std::vector<std::thread> readers;
    std::vector<std::vector<Sample>> extra(size_t(o.cameras * std::max(0, o.readers - 1)));
    for (int i = 0; i < o.cameras && o.readers > 0; ++i) {
        readers.emplace_back([&, i] {
            ReadStream(webPort, CameraName(i).toStdString(), o.width, stop, received[size_t(i)]);
        });
        for (int r = 1; r < o.readers; ++r) {
            std::vector<Sample>& samples = extra[size_t(i * (o.readers - 1) + r - 1)];
            readers.emplace_back([&, i] {
                ReadStream(webPort, CameraName(i).toStdString(), o.width, stop, samples);
            });
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(o.warmup));

    const double windowStart = Monotonic();
    const double cpuStart = ProcessCpuSeconds(pid);
    double rssMax = 0;
    for (int s = 0; s < o.seconds; ++s) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        rssMax = std::max(rssMax, ResidentBytes(pid));
    }
    const double cpu = ProcessCpuSeconds(pid) - cpuStart;
    const double windowEnd = Monotonic();
    stop = true;
    ::kill(pid_t(pid), SIGTERM);
    program.waitForFinished(20000);
    for (std::thread& reader : readers)
        reader.join();
    for (auto& peer : peers) {
        peer->kill();
        peer->waitForFinished(5000);
    }

    // Pictures the program received in the window, and each reader's latency.
    int64_t sentInWindow = 0;
    int64_t readInWindow = 0;
    std::vector<double> latencies;
    for (int i = 0; i < o.cameras; ++i) {
        const std::vector<Sample> sent
            = ReadSentLog(root.filePath(QStringLiteral("sent%1.txt").arg(i)));
        std::map<int, std::vector<double>> sentByNumber;
        for (const Sample& s : sent) {
            if (s.time >= windowStart && s.time < windowEnd)
                ++sentInWindow;
            sentByNumber[s.number % o.frames].push_back(s.time);
        }
        for (const Sample& r : received[size_t(i)]) {
            if (r.time < windowStart || r.time >= windowEnd)
                continue;
            ++readInWindow;
            const std::vector<double>& times = sentByNumber[r.number % o.frames];
            const auto after = std::upper_bound(times.begin(), times.end(), r.time);
            if (after != times.begin())
                latencies.push_back(r.time - *(after - 1));
        }
    }

    // The references: ffmpeg decoding the same pictures on one thread, to
    // its own planar YUV and into 32-bit BGRX frames as the program keeps them.
    const auto ffmpegPerPicture = [&](const QStringList& output) {
        constexpr int kLoops = 10;
        double best = 0;
        for (int run = 0; run < zk::bench::Scaled(3, 1); ++run) {
            const double before = zk::bench::ChildCpuSeconds();
            zk::bench::Ffmpeg(QStringList {"-threads", "1", "-stream_loop",
                                  QString::number(kLoops - 1), "-f", "mjpeg", "-i", pictures}
                + output + QStringList {"-f", "null", "-"});
            const double perPicture = (zk::bench::ChildCpuSeconds() - before) / (o.frames * kLoops);
            best = run == 0 ? perPicture : std::min(best, perPicture);
        }
        return best;
    };
    const double ffmpegYuv = ffmpegPerPicture({});
    const double ffmpegBgrx = ffmpegPerPicture({"-pix_fmt", "bgr0"});

    const double window = windowEnd - windowStart;
    const double perPicture = sentInWindow > 0 ? cpu / double(sentInWindow) : 0;
    const int ringSlots = std::min(100, o.rate >= 12 ? o.rate / 2 : 5);
    const double ringBytes = double(ringSlots) * o.width * o.height * 4;
    const double rssPerCamera = rssMax / o.cameras;
    const double interval = 1.0 / o.rate;
    std::printf("window %.1f s: %lld pictures received by the program (%.2f per camera-second), "
                "%lld read back by the %d readers\n",
        window, static_cast<long long>(sentInWindow), double(sentInWindow) / window / o.cameras,
        static_cast<long long>(readInWindow), o.cameras);
    std::printf("CPU per received picture: %.2f ms; ffmpeg -threads 1 decoding to BGRX frames "
                "%.2f ms: %.2fx, decoding to its planar YUV %.2f ms: %.2fx (target <= 1.0)\n",
        perPicture * 1e3, ffmpegBgrx * 1e3, perPicture / ffmpegBgrx, ffmpegYuv * 1e3,
        perPicture / ffmpegYuv);
    std::printf("resident per camera: %.1f MB (whole process %.1f MB), ring %.1f MB (%d slots): "
                "ring + %.1f MB (target <= ring + 25 MB)\n",
        rssPerCamera / 1e6, rssMax / 1e6, ringBytes / 1e6, ringSlots,
        (rssPerCamera - ringBytes) / 1e6);
    std::printf(
        "latency camera -> reader over %zu pictures: p50 %.1f ms, p99 %.1f ms, max %.1f ms; "
        "frame interval %.1f ms: p99 = %.2f intervals (target p99 <= 15 ms)\n",
        latencies.size(), Percentile(latencies, 0.5) * 1e3, Percentile(latencies, 0.99) * 1e3,
        Percentile(latencies, 1.0) * 1e3, interval * 1e3, Percentile(latencies, 0.99) / interval);
    return 0;
}
