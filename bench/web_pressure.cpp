// The real program's web server pressed on while a live reader watches: one
// Motion JPEG camera (640 x 480 counter pictures, 15 a second from the
// multipart camera peer of the tests) added as a user adds one (`zkconfig
// camera add`, so read at the dialogs' default of 5 a second), and one
// "/mjpg/" reader of it. The reader's picture rate is measured alone, then
// while 2000 idle TCP connections are held open (one the server closes at
// its head time-out is opened again) and 40 clients ask, over and over, for
// the shipped 120 x 90 "nothumb.jpg" through "/file/" scaled to 4096 x 4096
// at quality 100, and 4 more clients ask, over and over, for the live picture
// of the very camera the reader watches, scaled the same way
// ("/image/cam.jpg"): those must not hold the camera itself back.
// Figures: the reader's rate under that pressure against its rate alone
// (goal: within 10 %), the program's peak resident memory over its size
// before the pressure and its size once the pressure is over, and the
// pictures answered (each checked to be a 4096 x 4096 JPEG; each client asks
// from an address of its own, and asks again a second after a 503), and the
// client
// ports the run took against the machine's ephemeral range (every
// connection opened takes one; the server closes first, so none waits in
// TIME_WAIT here).
//
// Three more rows follow on the same program:
// - mixed picture sizes: during that pressure one more client asks, over and
//   over, for the camera's picture 320 wide; its waits' 99th percentile
//   (goal: within 2 s);
// - half-closed streams: 200 "/mjpg/" and "/video/" requests, each sent on a
//   connection whose sending side is shut at once and closed a second later
//   unread; the seconds until the program's threads and descriptors are back
//   where they were (goal: within 10 s);
// - extreme clip speeds: 4 clients of a clip's JPEG stream at speed
//   2147483647, against 4 at the clip's own speed: the processor each costs
//   (goal: under a tenth of a core each).
//
// The program runs with a soft open-file limit of 8192 (or the hard limit
// when lower): 2000 connections cost it about two descriptors each, more
// than a default limit of 1024 holds.
//
//   web_pressure [--idle N] [--pictures N] [--live N] [--seconds S] [--program PATH]
#include "app/RegistryHelpers.h"
#include "bench/BenchMjpegReaders.h"
#include "bench/BenchProgram.h"
#include "bench/BenchSupport.h"
#include "tests/support/ProcessCpu.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <turbojpeg.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using zk::bench::Clock;

constexpr int kClipClients = 4;

constexpr rlim_t kOpenFiles = 8192;
constexpr int kSide = 4096;
const std::string kPicturePath = "/file/nothumb.jpg?w=4096&h=4096&q=100";
const std::string kLivePicturePath = "/image/cam.jpg?w=4096&h=4096&q=100";
const std::string kSmallPicturePath = "/image/cam.jpg?w=320";
const QString kClip = QStringLiteral("New/cam/cam.1.avi");
const std::string kClipStream = "/file/clips/cam/cam.1.avi?mode=jpeg&speed=";

// Connections this process opened (each took a client port).
std::atomic<long> g_connections {0};

struct Options {
    int idle = zk::bench::Scaled(2000, 200);
    int pictures = 40;
    int live = 4;
    double seconds = zk::bench::Scaled(20.0, 3.0);
    double warmup = zk::bench::Scaled(5.0, 2.0);
    int halfClosed = zk::bench::Scaled(200, 40);
    double cpuSeconds = zk::bench::Scaled(5.0, 2.0);
    QString program;
};

Options ParseOptions(const QStringList& args)
{
    Options o;
    o.program = QCoreApplication::applicationDirPath() + QStringLiteral("/../ZorvKelm");
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const QString& value = args[i + 1];
        if (args[i] == u"--idle")
            o.idle = value.toInt();
        else if (args[i] == u"--pictures")
            o.pictures = value.toInt();
        else if (args[i] == u"--live")
            o.live = value.toInt();
        else if (args[i] == u"--seconds")
            o.seconds = value.toDouble();
        else if (args[i] == u"--program")
            o.program = value;
    }
    return o;
}

// A line of the program's /proc status in bytes ("VmRSS", "VmHWM").
double StatusBytes(qint64 pid, const char* name)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray prefix = QByteArray(name) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toDouble() * 1024;
    }
    return 0;
}

// A blocking loopback connection whose connect and reads give up after
// `timeoutS`, from loopback address 127.0.0.`host` when given (the server
// shares its picture work out by client address); -1 when it does not
// connect.
int Connect(uint16_t port, int timeoutS, int host = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    ++g_connections;
    if (host > 0) {
        sockaddr_in source {};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + uint32_t(host));
        ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
    }
    timeval timeout {timeoutS, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A GET answered with "Connection: close": the status and the body.
int Get(uint16_t port, const std::string& path, std::string& body, int host = 0)
{
    body.clear();
    const int fd = Connect(port, 120, host);
    if (fd < 0)
        return 0;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::string all;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        char buffer[65536];
        ssize_t got;
        while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            all.append(buffer, size_t(got));
    }
    ::close(fd);
    const size_t end = all.find("\r\n\r\n");
    if (end == std::string::npos || all.compare(0, 9, "HTTP/1.1 ") != 0)
        return 0;
    body = all.substr(end + 4);
    return std::atoi(all.c_str() + 9);
}

bool IsJpegOfSide(tjhandle decoder, const std::string& jpeg, int side)
{
    int width = 0, height = 0, subsampling = 0, colours = 0;
    return tjDecompressHeader3(decoder, reinterpret_cast<const unsigned char*>(jpeg.data()),
               static_cast<unsigned long>(jpeg.size()), &width, &height, &subsampling, &colours)
        == 0
        && width == side && height == side;
}

// The "/mjpg/" reader: whole parts received so far.
class LiveReader {
public:
    LiveReader(uint16_t port, const std::string& name)
        : m_thread([this, port, name] { Run(port, name); })
    {
    }
    ~LiveReader()
    {
        m_stop = true;
        m_thread.join();
    }
    long Parts() const { return m_parts.load(); }

private:
    void Run(uint16_t port, const std::string& name)
    {
        zk::bench::Reader reader;
        reader.fd = Connect(port, 1);
        if (reader.fd < 0)
            return;
        const std::string request = "GET /mjpg/" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(reader.fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::vector<char> buffer(1 << 20);
        while (!m_stop.load()) {
            const ssize_t got = ::recv(reader.fd, buffer.data(), buffer.size(), 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
                break;
            if (got > 0) {
                zk::bench::Consume(reader, buffer.data(), size_t(got), true);
                m_parts = reader.parts;
            }
        }
        ::close(reader.fd);
    }
    std::atomic<bool> m_stop {false};
    std::atomic<long> m_parts {0};
    std::thread m_thread;
};

// Connections that send nothing, held open: one the server closes (at its
// head time-out, or to make room) is opened again.
class IdleConnections {
public:
    IdleConnections(uint16_t port, int count)
        : m_port(port)
    {
        m_fds.reserve(size_t(count));
        for (int i = 0; i < count; ++i) {
            m_fds.push_back({Connect(port, 2), POLLIN, 0});
            m_open += m_fds.back().fd >= 0 ? 1 : 0;
        }
        m_thread = std::thread([this] { Hold(); });
    }
    ~IdleConnections()
    {
        m_stop = true;
        m_thread.join();
        for (const pollfd& p : m_fds) {
            if (p.fd >= 0)
                ::close(p.fd);
        }
    }
    int Open() const { return m_open.load(); }
    long Reopened() const { return m_reopened.load(); }

private:
    void Hold()
    {
        char buffer[4096];
        while (!m_stop.load()) {
            int open = 0;
            for (pollfd& p : m_fds) {
                if (p.fd < 0 && (p.fd = Connect(m_port, 2)) >= 0)
                    ++m_reopened;
                open += p.fd >= 0 ? 1 : 0;
            }
            m_open = open;
            if (::poll(m_fds.data(), m_fds.size(), 100) <= 0)
                continue;
            for (pollfd& p : m_fds) {
                if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                if (::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
                    ::close(p.fd);
                    p.fd = -1;
                }
            }
        }
    }
    const uint16_t m_port;
    std::vector<pollfd> m_fds;
    std::atomic<bool> m_stop {false};
    std::atomic<int> m_open {0};
    std::atomic<long> m_reopened {0};
    std::thread m_thread;
};

// Clients asking for an upscaled picture (`path`) over and over until
// stopped, each from a loopback address of its own from 127.0.0.`firstHost`
// on. One told the server is busy (503) asks again after the second its
// answer names, as a browser does.
class PictureClients {
public:
    PictureClients(uint16_t port, int count, std::string path, int firstHost)
        : m_path(std::move(path))
    {
        for (int i = 0; i < count; ++i)
            m_threads.emplace_back([this, port, host = firstHost + i] { Ask(port, host); });
    }
    void Stop()
    {
        m_stop = true;
        for (std::thread& thread : m_threads)
            thread.join();
        m_threads.clear();
    }
    ~PictureClients() { Stop(); }
    long Good() const { return m_good.load(); }
    long Bad() const { return m_bad.load(); }
    long Busy() const { return m_busy.load(); }

private:
    void Ask(uint16_t port, int host)
    {
        tjhandle decoder = tjInitDecompress();
        std::string body;
        while (!m_stop.load()) {
            const int status = Get(port, m_path, body, host);
            if (status == 503) {
                ++m_busy;
                std::this_thread::sleep_for(std::chrono::seconds(1));
                continue;
            }
            const bool good = status == 200 && IsJpegOfSide(decoder, body, kSide);
            ++(good ? m_good : m_bad);
        }
        tjDestroy(decoder);
    }
    std::atomic<long> m_busy {0};
    const std::string m_path;
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_stop {false};
    std::atomic<long> m_good {0};
    std::atomic<long> m_bad {0};
};

// The reader's parts a second over `seconds`, the program's resident size
// sampled meanwhile (its largest into `peak`).
double ReaderRate(const LiveReader& reader, double seconds, qint64 pid, double& peak)
{
    const long parts0 = reader.Parts();
    const auto start = Clock::now();
    while (zk::bench::Seconds(start) < seconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        peak = std::max(peak, StatusBytes(pid, "VmRSS"));
    }
    return double(reader.Parts() - parts0) / zk::bench::Seconds(start);
}

// The machine's ephemeral port range, where client ports come from.
struct PortRange {
    int first = 32768;
    int last = 60999;
    int Count() const { return last - first + 1; }
};

PortRange EphemeralPorts()
{
    PortRange range;
    QFile file(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (file.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> fields = file.readAll().simplified().split(' ');
        if (fields.size() == 2) {
            range.first = fields[0].toInt();
            range.last = fields[1].toInt();
        }
    }
    return range;
}

// One client asking, over and over, for the camera's small picture from
// loopback address 127.0.0.`host`: the wait for each answer.
class SmallPictureClient {
public:
    SmallPictureClient(uint16_t port, int host)
        : m_thread([this, port, host] { Ask(port, host); })
    {
    }
    ~SmallPictureClient() { Stop(); }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // After Stop: the waits of the pictures answered, and those not.
    const std::vector<double>& Waits() const { return m_waits; }
    long Failed() const { return m_failed; }

private:
    void Ask(uint16_t port, int host)
    {
        std::string body;
        while (!m_stop.load()) {
            const auto asked = Clock::now();
            const int status = Get(port, kSmallPicturePath, body, host);
            if (status == 200)
                m_waits.push_back(zk::bench::Seconds(asked));
            else
                ++m_failed;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    std::atomic<bool> m_stop {false};
    std::vector<double> m_waits;
    long m_failed = 0;
    std::thread m_thread;
};

double Percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t at = size_t(std::ceil(fraction * double(values.size()))) - 1;
    return values[std::min(at, values.size() - 1)];
}

struct Settling {
    int threadsBefore = 0;
    int threadsMost = 0;
    int threadsAfter = 0;
    int descriptorsBefore = 0;
    int descriptorsMost = 0;
    int descriptorsAfter = 0;
    double seconds = -1; // to settle once the clients closed; -1: not within 10 s
};

// `count` stream requests ("/mjpg/" and "/video/" in turn), each on a
// connection of its own whose sending side is shut at once, closed unread a
// second later; how the program's threads and descriptors come back.
Settling HalfClosedStreams(uint16_t port, qint64 pid, int count)
{
    constexpr int kThreadSlack = 8;
    constexpr int kDescriptorSlack = 16;
    Settling s;
    s.threadsBefore = s.threadsMost = zk::test::ProcEntries(pid, "task");
    s.descriptorsBefore = s.descriptorsMost = zk::test::ProcEntries(pid, "fd");
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = Connect(port, 2);
        if (fd < 0)
            continue;
        const std::string request = std::string("GET ") + (i % 2 ? "/video/cam" : "/mjpg/cam")
            + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    s.threadsMost = std::max(s.threadsMost, zk::test::ProcEntries(pid, "task"));
    s.descriptorsMost = std::max(s.descriptorsMost, zk::test::ProcEntries(pid, "fd"));
    for (const int fd : fds)
        ::close(fd);
    const auto closed = Clock::now();
    while (zk::bench::Seconds(closed) < 10) {
        s.threadsAfter = zk::test::ProcEntries(pid, "task");
        s.descriptorsAfter = zk::test::ProcEntries(pid, "fd");
        if (s.threadsAfter <= s.threadsBefore + kThreadSlack
            && s.descriptorsAfter <= s.descriptorsBefore + kDescriptorSlack) {
            s.seconds = zk::bench::Seconds(closed);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return s;
}

// Clients of a clip's JPEG stream at `speed`, each reading everything it
// is sent and asking again when the stream ends, until stopped.
class ClipStreamClients {
public:
    ClipStreamClients(uint16_t port, int count, const std::string& speed)
    {
        for (int i = 0; i < count; ++i)
            m_threads.emplace_back([this, port, speed] { Read(port, speed); });
    }
    ~ClipStreamClients()
    {
        m_stop = true;
        for (std::thread& thread : m_threads)
            thread.join();
    }
    long Bytes() const { return m_bytes.load(); }

private:
    void Read(uint16_t port, const std::string& speed)
    {
        const std::string request = "GET " + kClipStream + speed + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        std::vector<char> buffer(1 << 16);
        while (!m_stop.load()) {
            const int fd = Connect(port, 1);
            if (fd < 0)
                return;
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            while (!m_stop.load()) {
                const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
                    break;
                if (got > 0)
                    m_bytes += got;
            }
            ::close(fd);
        }
    }
    std::atomic<bool> m_stop {false};
    std::atomic<long> m_bytes {0};
    std::vector<std::thread> m_threads;
};

struct ClipLoad {
    double cores = 0; // the program's processor time a second
    double bytesPerSecond = 0; // what the clients read
};

// The program while `clients` of a clip stream at `speed` read for
// `seconds` (none: `clients` is 0).
ClipLoad WithClipClients(uint16_t port, qint64 pid, int clients, const std::string& speed, double seconds)
{
    std::unique_ptr<ClipStreamClients> readers;
    if (clients > 0)
        readers = std::make_unique<ClipStreamClients>(port, clients, speed);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double before = zk::test::ProcessCpuSeconds(pid);
    const long bytes = readers ? readers->Bytes() : 0;
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double elapsed = zk::bench::Seconds(start);
    return {(zk::test::ProcessCpuSeconds(pid) - before) / elapsed,
        double((readers ? readers->Bytes() : 0) - bytes) / elapsed};
}

// A four-second Motion JPEG clip of the camera in its New folder.
bool AddClip(const QTemporaryDir& root)
{
    const QString path = root.filePath(kClip);
    return QDir().mkpath(QFileInfo(path).path())
        && zk::bench::Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=640x480:rate=15:duration=4", "-c:v",
            "mjpeg", path});
}

bool AddCamera(const QString& zkconfig, uint16_t peerPort)
{
    QProcess command;
    command.start(zkconfig,
        {QStringLiteral("camera"), QStringLiteral("add"), QStringLiteral("cam"),
            QStringLiteral("--url"),
            QStringLiteral("http://127.0.0.1:%1/video.mjpg").arg(peerPort)});
    return command.waitForFinished(60000) && command.exitStatus() == QProcess::NormalExit
        && command.exitCode() == 0;
}

bool CameraStreams(uint16_t webPort, double seconds)
{
    const auto start = Clock::now();
    std::string body;
    while (Get(webPort, "/image/cam.jpg", body) != 200) {
        if (zk::bench::Seconds(start) >= seconds)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    const Options o = ParseOptions(app.arguments());
    const QString zkconfig
        = QCoreApplication::applicationDirPath() + QStringLiteral("/../zkconfig");
    QTemporaryDir root;
    if (!root.isValid() || !QFile::exists(o.program) || !QFile::exists(zkconfig)) {
        std::fprintf(stderr,
            "web_pressure: needs a temporary folder, the program at %s and zkconfig\n",
            qPrintable(o.program));
        return 1;
    }
    // The program inherits the limit; this process holds the idle
    // connections under it as well.
    rlimit files {};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min(files.rlim_max, kOpenFiles);
    ::setrlimit(RLIMIT_NOFILE, &files);

    zk::bench::UseDataRoot(root.path());
    const uint16_t webPort = zk::bench::FreePort();
    SetRegDword(kRegistryRoot, QStringLiteral("server"), QStringLiteral("port"), webPort);
    zk::bench::MjpegPeerOptions peerOptions;
    peerOptions.port = zk::bench::FreePort();
    peerOptions.size = QSize(640, 480);
    peerOptions.rate = 15;
    const std::unique_ptr<QProcess> peer = zk::bench::StartMjpegPeer(peerOptions);
    if (!zk::bench::WaitForListener(peerOptions.port) || !AddCamera(zkconfig, peerOptions.port)
        || !AddClip(root)) {
        std::fprintf(stderr, "web_pressure: the camera peer or zkconfig failed\n");
        return 1;
    }
    QProcess program;
    if (!zk::bench::StartHeadless(program, o.program, root.filePath(QStringLiteral("program.err")))
        || !CameraStreams(webPort, 60)) {
        std::fprintf(stderr, "web_pressure: the program does not serve the camera\n");
        return 1;
    }
    const qint64 pid = program.processId();

    int code = 1;
    {
        LiveReader reader(webPort, "cam");
        std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
        double ignored = 0;
        const double alone = ReaderRate(reader, o.seconds, pid, ignored);
        const double before = StatusBytes(pid, "VmRSS");
        const double highBefore = StatusBytes(pid, "VmHWM");

        double peak = before;
        const auto opening = Clock::now();
        auto idle = std::make_unique<IdleConnections>(webPort, o.idle);
        const double openSeconds = zk::bench::Seconds(opening);
        const int openAtStart = idle->Open();
        PictureClients pictures(webPort, o.pictures, kPicturePath, 10);
        PictureClients live(webPort, o.live, kLivePicturePath, 10 + o.pictures);
        const double pressed = ReaderRate(reader, o.seconds, pid, peak);
        const int openAtEnd = idle->Open();
        pictures.Stop();
        live.Stop();
        const long reopened = idle->Reopened();
        idle.reset();
        // The program's size once the pressure is over and its connections
        // have gone.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double after = StatusBytes(pid, "VmRSS");
        // A new high-water mark is a peak the samples may have missed.
        const double highAfter = StatusBytes(pid, "VmHWM");
        if (highAfter > highBefore)
            peak = std::max(peak, highAfter);

        // Mixed sizes, without the idle connections: the large pictures'
        // clients again, and the small picture's.
        SmallPictureClient small(webPort, 10 + o.pictures + o.live);
        {
            PictureClients large(webPort, o.pictures, kPicturePath, 10);
            std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
            small.Stop();
        }
        const double smallP99 = Percentile(small.Waits(), 0.99);
        const Settling settling = HalfClosedStreams(webPort, pid, o.halfClosed);
        const ClipLoad none = WithClipClients(webPort, pid, 0, "100", o.cpuSeconds);
        const ClipLoad normal = WithClipClients(webPort, pid, kClipClients, "100", o.cpuSeconds);
        const ClipLoad extreme = WithClipClients(webPort, pid, kClipClients, "2147483647", o.cpuSeconds);
        const double normalEach = std::max(0.0, normal.cores - none.cores) / kClipClients;
        const double extremeEach = std::max(0.0, extreme.cores - none.cores) / kClipClients;

        const bool alive = program.state() == QProcess::Running;
        const double ratio = alone > 0 ? pressed / alone : 0;
        std::printf("web_pressure: one 640x480 camera added by zkconfig, one /mjpg/ reader; "
                    "open-file limit %llu\n",
            (unsigned long long)files.rlim_cur);
        std::printf("  reader alone %.2f pictures/s; with %d idle connections (%d open at the "
                    "start, %d at the end, "
                    "%ld opened again after the head time-out; %.1f s to open) and %d clients of "
                    "%s: %.2f pictures/s\n",
            alone, o.idle, openAtStart, openAtEnd, reopened, openSeconds, o.pictures,
            kPicturePath.c_str(), pressed);
        std::printf("  pictures: %ld answered 200 as %dx%d JPEGs, %ld not, %ld busy (503, asked "
                    "again) (%.2f a second)\n",
            pictures.Good(), kSide, kSide, pictures.Bad(), pictures.Busy(),
            double(pictures.Good()) / o.seconds);
        std::printf("  live pictures of the reader's camera (%d clients of %s): %ld answered 200 "
                    "as %dx%d JPEGs, %ld not, %ld busy\n",
            o.live, kLivePicturePath.c_str(), live.Good(), kSide, kSide, live.Bad(), live.Busy());
        const PortRange ports = EphemeralPorts();
        const long used = g_connections.load();
        std::printf("  client ports: %ld connections opened, of the %d ports of the ephemeral "
                    "range %d-%d\n",
            used, ports.Count(), ports.first, ports.last);
        std::printf("  memory: %.0f MB before, peak %.0f MB (+%.0f MB), %.0f MB 3 s after the "
                    "pressure (+%.0f MB); "
                    "program %s\n",
            before / 1e6, peak / 1e6, (peak - before) / 1e6, after / 1e6, (after - before) / 1e6,
            alive ? "alive" : "gone");
        std::printf("  mixed sizes (%d clients of the large picture): %zu pictures of %s answered meanwhile (%ld not), wait p50 %.2f s, "
                    "p99 %.2f s, most %.2f s (target p99 <= 2 s)\n",
            o.pictures, small.Waits().size(), kSmallPicturePath.c_str(), small.Failed(),
            Percentile(small.Waits(), 0.5), smallP99, Percentile(small.Waits(), 1.0));
        std::printf("  half-closed streams: %d requests; threads %d before, at most %d, %d after; "
                    "descriptors %d before, at most %d, %d after; settled in %.1f s (target <= 10 s)\n",
            o.halfClosed, settling.threadsBefore, settling.threadsMost, settling.threadsAfter,
            settling.descriptorsBefore, settling.descriptorsMost, settling.descriptorsAfter,
            settling.seconds);
        std::printf("  clip streams: program %.3f cores with no client; each of %d clients at the "
                    "clip's speed %.3f cores (%.0f kB/s each), at speed 2147483647 %.3f cores "
                    "(%.0f kB/s each) (%.2fx; target < 0.1 core each)\n",
            none.cores, kClipClients, normalEach, normal.bytesPerSecond / kClipClients / 1e3, extremeEach,
            extreme.bytesPerSecond / kClipClients / 1e3, normalEach > 0 ? extremeEach / normalEach : 0);
        std::printf("  ratio reader under pressure / alone: %.3fx (target >= 0.9x, every picture "
                    "answered)\n",
            ratio);
        code = zk::bench::TargetsMet(ratio >= 0.9 && pictures.Bad() == 0 && pictures.Good() > 0
            && live.Bad() == 0 && live.Good() > 0 && used < ports.Count() && !small.Waits().empty()
            && smallP99 <= 2.0 && settling.seconds >= 0 && extremeEach < 0.1);
        if (!alive)
            code = 1;
    }
    ::kill(pid_t(program.processId()), SIGTERM);
    program.waitForFinished(30000);
    peer->kill();
    peer->waitForFinished(5000);
    return code;
}
