// The real program in service mode with network cameras (default 8, 4 in the
// smoke pass, at 1280 x 720, 15 fps) and one "/mjpg/" reader per camera, once
// per camera family, each run in a data root of its own:
//  - "mjpeg": Motion JPEG cameras (pictures encoded by ffmpeg, served by the
//    multipart camera peer of the tests) added as a user adds them,
//    `zkconfig camera add --model mjpeg` with the dialogs' defaults for the
//    rest, and motion detection turned on as the Motion page turns it on;
//  - "rtsp": H.264 cameras (GStreamer's RTSP server of the tests) added by
//    `zkconfig camera add --model rtsp`, motion detection on;
//  - "former": the Motion JPEG cameras stored key by key as this benchmark
//    stored them before (model 8, the stream's size and rate, no overlay,
//    motion detection off), so that figures can be compared.
// Reports per family, against references measured in the same run:
//  - the program's whole-process CPU per picture it received, against
//    ffmpeg -threads 1 decoding the same pictures (user + system CPU), into
//    32-bit BGRX frames as the program keeps them (Motion JPEG also to
//    ffmpeg's own planar YUV);
//  - its resident memory per camera (the growth over the program without
//    cameras, divided by the cameras; and the whole process divided by
//    them, as reported before), against the frame ring's bytes;
//  - the latency from the camera peer beginning to send a picture to the
//    reader having it (the picture number is stamped into each picture as
//    black and white blocks and read back), against one frame interval: a
//    picture is to reach the reader well within it (p99 <= 15 ms);
//  - then, started again in a fresh data root with every camera recording
//    continuously into zkd clips (H.264) and no reader: its whole-process
//    CPU per picture received, against ffmpeg -threads 1 decoding the same
//    pictures and encoding them with the x264 settings the program records
//    with, straight and by way of 32-bit BGRX frames as the program keeps
//    them; and the pictures its clips hold against those it was sent.
//
//   program_cameras [--cameras N] [--rate FPS] [--size WxH] [--seconds S]
//                   [--warmup S] [--readers N] [--program PATH]
//                   [--families mjpeg,rtsp,former] [--no-recording]
#include "app/RegistryHelpers.h"
#include "bench/BenchProgram.h"
#include "bench/BenchSupport.h"
#include "tests/support/ProcessCpu.h"
#include "tests/support/TestPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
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
using zk::bench::Monotonic;
using zk::bench::ReadSentLog;
using zk::bench::SentPicture;

struct Options {
    int cameras = zk::bench::Scaled(8, 4);
    int width = 1280;
    int height = 720;
    int rate = 15;
    int seconds = zk::bench::Scaled(20, 4);
    int warmup = zk::bench::Scaled(8, 2);
    int frames = zk::bench::Scaled(150, 30); // pictures each camera sends over and over
    int readers = 1; // "/mjpg/" readers per camera (0: none)
    QString program;
    QString zkconfig;
    QStringList families {QStringLiteral("mjpeg"), QStringLiteral("rtsp"), QStringLiteral("former")};
    bool recording = true;
};

constexpr int kCounterBits = 16;
constexpr int kBlock = 32;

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
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == u"--no-recording")
            o.recording = false;
    }
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const QString& name = args[i];
        if (name == u"--no-recording") {
            --i;
            continue;
        }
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
        else if (name == u"--families")
            o.families = value.split(u',', Qt::SkipEmptyParts);
        else if (name == u"--size") {
            o.width = value.section(u'x', 0, 0).toInt();
            o.height = value.section(u'x', 1, 1).toInt();
        }
    }
    o.zkconfig = QFileInfo(o.program).dir().filePath(QStringLiteral("zkconfig"));
    return o;
}

QString CameraName(int i)
{
    return QStringLiteral("cam%1").arg(i);
}

// Waits up to `seconds` for every camera's picture on the web server.
bool CamerasStreaming(uint16_t webPort, int cameras, double seconds)
{
    const auto started = Clock::now();
    for (int i = 0; i < cameras; ++i) {
        const std::string path = "/image/" + CameraName(i).toStdString() + ".jpg";
        while (Get(webPort, path, nullptr) != 200) {
            if (zk::bench::Seconds(started) >= seconds)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    return true;
}

// Pictures the peers sent from `from` to `to` (Monotonic()).
int64_t SentBetween(const QString& sentLogs, int cameras, double from, double to)
{
    int64_t sent = 0;
    for (int i = 0; i < cameras; ++i) {
        for (const SentPicture& s : ReadSentLog(sentLogs + QStringLiteral("/sent%1.txt").arg(i)))
            sent += s.time >= from && s.time < to ? 1 : 0;
    }
    return sent;
}

struct RecordingRun {
    bool ran = false;
    double cpu = 0; // CPU seconds of the program in the window
    double window = 0;
    int64_t sentInWindow = 0;
    int64_t sentWhileRunning = 0; // from the program's start to its end
    int64_t recorded = 0; // video records in the clips
    // Pictures missing between two records of a clip (a step in their times
    // of more than one and a half frame intervals).
    int64_t missingInside = 0;
    int clips = 0;
    int wholeClips = 0; // read to their ends without resynchronising
    QSize clipSize;
};

// The program started again in a data root of its own with every camera
// recording continuously into zkd clips, no reader; its CPU over the window.
RecordingRun RunRecording(
    const Options& o, const std::vector<uint16_t>& ports, const QString& sentLogs)
{
    RecordingRun run;
    QTemporaryDir root;
    if (!root.isValid())
        return run;
    zk::bench::UseDataRoot(root.path());
    const uint16_t webPort = zk::bench::FreePort();
    SetRegDword(kRegistryRoot, QStringLiteral("server"), QStringLiteral("port"), webPort);
    for (int i = 0; i < o.cameras; ++i) {
        zk::bench::StoreMjpegCamera(
            CameraName(i), ports[size_t(i)], o.rate, QSize(o.width, o.height));
        zk::bench::StoreContinuousRecording(CameraName(i));
    }
    QProcess program;
    const double started = Monotonic();
    if (!zk::bench::StartHeadless(
            program, o.program, root.filePath(QStringLiteral("program.err")))) {
        std::fprintf(stderr, "the recording program did not start\n");
        return run;
    }
    const qint64 pid = program.processId();
    const bool streaming = CamerasStreaming(webPort, o.cameras, 60);
    std::printf("recording run: %d cameras streaming%s %.1f s after the start\n", o.cameras,
        streaming ? "" : " (not all)", Monotonic() - started);
    std::this_thread::sleep_for(std::chrono::seconds(o.warmup));

    const double windowStart = Monotonic();
    const double cpuStart = ProcessCpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    run.cpu = ProcessCpuSeconds(pid) - cpuStart;
    const double windowEnd = Monotonic();
    ::kill(pid_t(pid), SIGTERM);
    const double ended = Monotonic();
    program.waitForFinished(30000);

    run.window = windowEnd - windowStart;
    run.sentInWindow = SentBetween(sentLogs, o.cameras, windowStart, windowEnd);
    run.sentWhileRunning = SentBetween(sentLogs, o.cameras, started, ended);
    for (int i = 0; i < o.cameras; ++i) {
        for (const QString& path : zk::bench::CameraClips(root.path(), CameraName(i))) {
            const zk::bench::ClipRecords clip = zk::bench::ReadClipRecords(path);
            ++run.clips;
            run.wholeClips += clip.whole ? 1 : 0;
            run.recorded += int64_t(clip.videoTimes.size());
            const double intervalMs = 1000.0 / o.rate;
            for (size_t k = 1; k < clip.videoTimes.size(); ++k) {
                const double step = clip.videoTimes[k] - clip.videoTimes[k - 1];
                if (step > 1.5 * intervalMs)
                    run.missingInside += int64_t(step / intervalMs + 0.5) - 1;
            }
            run.clipSize = QSize(clip.width, clip.height);
        }
    }
    run.ran = true;
    return run;
}

// The camera families a run sets up, as their cameras are made.
enum class Family { Mjpeg, Rtsp, Former };

struct FamilySetup {
    Family family;
    const char* name;
    const char* how;
};

constexpr FamilySetup kFamilies[] = {
    {Family::Mjpeg, "mjpeg", "Motion JPEG, zkconfig camera add --model mjpeg, motion on"},
    {Family::Rtsp, "rtsp", "RTSP H.264, zkconfig camera add --model rtsp, motion on"},
    {Family::Former, "former", "Motion JPEG stored key by key (model 8), motion off"},
};

// The camera peers: the Motion JPEG ones serve the "mjpeg" and "former"
// runs and the recording run, the RTSP ones the "rtsp" run.
struct Peers {
    std::vector<std::unique_ptr<QProcess>> processes;
    std::vector<uint16_t> mjpeg;
    std::vector<uint16_t> rtsp;
    QString pictures; // the Motion JPEG pictures, one after the other
    QString stream; // the H.264 stream (Annex B)
    ~Peers()
    {
        for (auto& peer : processes) {
            peer->terminate();
            if (!peer->waitForFinished(5000)) {
                peer->kill();
                peer->waitForFinished(5000);
            }
        }
    }
};

QString SentLog(const QString& folder, Family family, int camera)
{
    return folder
        + (family == Family::Rtsp ? QStringLiteral("/rtspsent%1.txt") : QStringLiteral("/sent%1.txt"))
              .arg(camera);
}

// The RTSP camera `camera` serves its stream at "/cam<camera>", as cameras
// behind one address often have paths of their own.
QString RtspPath(int camera)
{
    return QStringLiteral("/cam%1").arg(camera);
}

std::unique_ptr<QProcess> StartRtspPeer(
    const Options& o, int camera, uint16_t port, const QString& sentLog, const QString& save)
{
    QStringList args {zk::test::SourcePath(QStringLiteral("tests/peers/rtsp_server.py")),
        QStringLiteral("--port"), QString::number(port), QStringLiteral("--counter"),
        QStringLiteral("%1x%2").arg(o.width).arg(o.height), QStringLiteral("--counter-mount"),
        RtspPath(camera), QStringLiteral("--rate"),
        QString::number(o.rate), QStringLiteral("--frames"), QString::number(o.frames),
        QStringLiteral("--sent-log"), sentLog};
    if (!save.isEmpty())
        args << QStringLiteral("--save") << save;
    auto peer = std::make_unique<QProcess>();
    peer->setStandardOutputFile(QProcess::nullDevice());
    peer->start(zk::test::PeerPython(), args);
    return peer;
}

void StartPeers(const Options& o, const QString& folder, bool rtsp, Peers& peers)
{
    peers.pictures = folder + QStringLiteral("/pictures.mjpeg");
    peers.stream = folder + QStringLiteral("/pictures.h264");
    for (int i = 0; i < o.cameras; ++i) {
        zk::bench::MjpegPeerOptions peer;
        peer.port = zk::bench::FreePort();
        peer.size = QSize(o.width, o.height);
        peer.rate = o.rate;
        peer.frames = o.frames;
        peer.sentLog = SentLog(folder, Family::Mjpeg, i);
        if (i == 0)
            peer.save = peers.pictures;
        peers.processes.push_back(zk::bench::StartMjpegPeer(peer));
        peers.mjpeg.push_back(peer.port);
        if (rtsp) {
            const uint16_t port = zk::bench::FreePort();
            peers.processes.push_back(StartRtspPeer(o, i, port, SentLog(folder, Family::Rtsp, i),
                i == 0 ? peers.stream : QString()));
            peers.rtsp.push_back(port);
        }
    }
    for (const std::vector<uint16_t>* ports : {&peers.mjpeg, &peers.rtsp}) {
        for (uint16_t port : *ports)
            zk::bench::WaitForListener(port);
    }
}

// `zkconfig camera add` as a user runs it, on the store of the data root
// UseDataRoot chose.
bool ZkconfigCameraAdd(const Options& o, const QString& name, const QString& url, const char* model)
{
    QProcess command;
    command.setProcessChannelMode(QProcess::MergedChannels);
    command.start(o.zkconfig,
        {QStringLiteral("camera"), QStringLiteral("add"), name, QStringLiteral("--url"), url,
            QStringLiteral("--model"), QString::fromLatin1(model)});
    const bool added = command.waitForFinished(60000) && command.exitStatus() == QProcess::NormalExit
        && command.exitCode() == 0;
    if (!added)
        std::fprintf(stderr, "%s", command.readAll().constData());
    return added;
}

// Motion detection on, as the Motion page's OK stores it with its box ticked
// and every other value at its default.
void TurnMotionOn(const QString& name)
{
    const QString key = QStringLiteral("Cameras\\") + name + QStringLiteral("\\Motion");
    SetRegDword(kRegistryRoot, key, QStringLiteral("maskw"), 320);
    SetRegDword(kRegistryRoot, key, QStringLiteral("maskh"), 240);
    SetRegDword(kRegistryRoot, key, QStringLiteral("enabled"), 1);
}

bool AddCameras(const Options& o, Family family, const Peers& peers)
{
    for (int i = 0; i < o.cameras; ++i) {
        const QString name = CameraName(i);
        bool added = true;
        switch (family) {
        case Family::Former:
            zk::bench::StoreMjpegCamera(name, peers.mjpeg[size_t(i)], o.rate, QSize(o.width, o.height));
            continue;
        case Family::Mjpeg:
            added = ZkconfigCameraAdd(o, name,
                QStringLiteral("http://127.0.0.1:%1/video.mjpg").arg(peers.mjpeg[size_t(i)]), "mjpeg");
            break;
        case Family::Rtsp:
            added = ZkconfigCameraAdd(o, name,
                QStringLiteral("rtsp://127.0.0.1:%1%2").arg(peers.rtsp[size_t(i)]).arg(RtspPath(i)),
                "rtsp");
            break;
        }
        if (!added) {
            std::fprintf(stderr, "zkconfig camera add %s failed\n", qPrintable(name));
            return false;
        }
        TurnMotionOn(name);
    }
    return true;
}

// The program's resident size without cameras, once it has settled.
double IdleResidentBytes(const Options& o)
{
    QTemporaryDir root;
    if (!root.isValid())
        return 0;
    zk::bench::UseDataRoot(root.path());
    SetRegDword(kRegistryRoot, QStringLiteral("server"), QStringLiteral("port"), zk::bench::FreePort());
    QProcess program;
    if (!zk::bench::StartHeadless(program, o.program, root.filePath(QStringLiteral("program.err"))))
        return 0;
    double resident = 0;
    for (int s = 0; s < zk::bench::Scaled(6, 3); ++s) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        resident = std::max(resident, ResidentBytes(program.processId()));
    }
    ::kill(pid_t(program.processId()), SIGTERM);
    program.waitForFinished(20000);
    return resident;
}

struct LiveRun {
    bool ran = false;
    double cpu = 0; // CPU seconds of the program in the window
    double window = 0;
    double rssMax = 0;
    int64_t sentInWindow = 0;
    int64_t readInWindow = 0;
    std::vector<double> latencies; // seconds, camera peer to reader
    int ringSlots = 0;
    QSize ringSize;
};

// The ring the program makes for a camera: its slots (from the camera's
// interval as stored) and picture size.
void StoredRing(const QString& name, LiveRun& run)
{
    const QString key = QStringLiteral("Cameras\\") + name;
    const zk::DWORD interval = GetRegDword(kRegistryRoot, key, QStringLiteral("interval"), 2000000);
    const int rate = interval > 0 ? int(10000000 / interval) : 5;
    run.ringSlots = std::min(100, rate >= 12 ? rate / 2 : 5);
    run.ringSize = QSize(int(GetRegDword(kRegistryRoot, key, QStringLiteral("xres"), 640)),
        int(GetRegDword(kRegistryRoot, key, QStringLiteral("yres"), 480)));
}

void CollectLatencies(const Options& o, const QString& folder, Family family,
    const std::vector<std::vector<Sample>>& received, double windowStart, double windowEnd,
    LiveRun& run)
{
    for (int i = 0; i < o.cameras; ++i) {
        const std::vector<SentPicture> sent = ReadSentLog(SentLog(folder, family, i));
        std::map<int, std::vector<double>> sentByNumber;
        for (const SentPicture& s : sent) {
            if (s.time >= windowStart && s.time < windowEnd)
                ++run.sentInWindow;
            sentByNumber[s.number % o.frames].push_back(s.time);
        }
        for (const Sample& r : received[size_t(i)]) {
            if (r.time < windowStart || r.time >= windowEnd)
                continue;
            ++run.readInWindow;
            const std::vector<double>& times = sentByNumber[r.number % o.frames];
            const auto after = std::upper_bound(times.begin(), times.end(), r.time);
            if (after != times.begin())
                run.latencies.push_back(r.time - *(after - 1));
        }
    }
}

// One family's cameras in a fresh data root with the program, a "/mjpg/"
// reader each; its CPU, memory and the readers' latency over the window.
LiveRun RunLive(const Options& o, Family family, const Peers& peers, const QString& folder)
{
    LiveRun run;
    QTemporaryDir root;
    if (!root.isValid())
        return run;
    zk::bench::UseDataRoot(root.path());
    const uint16_t webPort = zk::bench::FreePort();
    SetRegDword(kRegistryRoot, QStringLiteral("server"), QStringLiteral("port"), webPort);
    if (!AddCameras(o, family, peers))
        return run;

    QProcess program;
    if (!zk::bench::StartHeadless(program, o.program, root.filePath(QStringLiteral("program.err")))) {
        std::fprintf(stderr, "the program did not start\n");
        return run;
    }
    const qint64 pid = program.processId();
    const auto started = Clock::now();
    const bool streaming = CamerasStreaming(webPort, o.cameras, 60);
    std::printf("%s: %d cameras streaming%s %.1f s after the start\n",
        kFamilies[int(family)].name, o.cameras, streaming ? "" : " (not all)",
        zk::bench::Seconds(started));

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
    for (int s = 0; s < o.seconds; ++s) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        run.rssMax = std::max(run.rssMax, ResidentBytes(pid));
    }
    run.cpu = ProcessCpuSeconds(pid) - cpuStart;
    const double windowEnd = Monotonic();
    run.window = windowEnd - windowStart;
    // The ring as the program left the camera's key (a camera whose stream
    // had another size than stored was restarted at the stream's).
    StoredRing(CameraName(0), run);
    stop = true;
    ::kill(pid_t(pid), SIGTERM);
    program.waitForFinished(20000);
    for (std::thread& reader : readers)
        reader.join();
    CollectLatencies(o, folder, family, received, windowStart, windowEnd, run);
    run.ran = true;
    return run;
}

// `input` written `loops` times over into one file beside it: ffmpeg's
// -stream_loop does not loop a raw H.264 stream (it decodes it once), and
// both formats' streams play on across a joint.
QString LoopedCopy(const QString& input, int loops)
{
    const QString looped = input + QStringLiteral(".looped");
    QFile in(input);
    QFile out(looped);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    const QByteArray once = in.readAll();
    for (int i = 0; i < loops; ++i) {
        if (out.write(once) != once.size())
            return {};
    }
    return looped;
}

// ffmpeg -threads 1 over `input` (`format`: its demuxer) `kLoops` times over,
// with the output options; its CPU seconds per picture, the best of a few runs.
double FfmpegPerPicture(const Options& o, const QString& input, const char* format, const QStringList& output)
{
    constexpr int kLoops = 10;
    const QString looped = LoopedCopy(input, kLoops);
    if (looped.isEmpty())
        return 0;
    double best = 0;
    for (int run = 0; run < zk::bench::Scaled(3, 1); ++run) {
        const double before = zk::bench::ChildCpuSeconds();
        zk::bench::Ffmpeg(QStringList {"-threads", "1", "-f", QString::fromLatin1(format),
                              "-framerate", QString::number(o.rate), "-i", looped}
            + output + QStringList {"-f", "null", "-"});
        const double perPicture = (zk::bench::ChildCpuSeconds() - before) / (o.frames * kLoops);
        best = run == 0 ? perPicture : std::min(best, perPicture);
    }
    return best;
}

void PrintLive(const Options& o, Family family, const LiveRun& run, double idleBytes,
    double referenceBgrx, double referenceYuv)
{
    const double perPicture = run.sentInWindow > 0 ? run.cpu / double(run.sentInWindow) : 0;
    const double ringBytes = double(run.ringSlots) * run.ringSize.width() * run.ringSize.height() * 4;
    const double wholePerCamera = run.rssMax / o.cameras;
    const double growth = (run.rssMax - idleBytes) / o.cameras;
    const double interval = 1.0 / o.rate;
    std::printf("%s (%s):\n", kFamilies[int(family)].name, kFamilies[int(family)].how);
    std::printf("  window %.1f s: %lld pictures received by the program (%.2f per camera-second), "
                "%lld read back by the %d readers\n",
        run.window, static_cast<long long>(run.sentInWindow),
        double(run.sentInWindow) / run.window / o.cameras, static_cast<long long>(run.readInWindow),
        o.cameras);
    std::printf("  CPU per received picture: %.2f ms; ffmpeg -threads 1 decoding to BGRX frames "
                "%.2f ms: %.2fx (target <= 1.0)",
        perPicture * 1e3, referenceBgrx * 1e3, perPicture / referenceBgrx);
    // A camera whose stored rate is below the stream's shows only some of
    // the pictures it receives.
    if (run.readInWindow > 0 && run.readInWindow < run.sentInWindow * 9 / 10)
        std::printf(", per picture shown to the readers %.2f ms",
            run.cpu / double(run.readInWindow) * 1e3);
    if (referenceYuv > 0)
        std::printf(", decoding to its planar YUV %.2f ms: %.2fx", referenceYuv * 1e3,
            perPicture / referenceYuv);
    std::printf("\n");
    std::printf("  memory per camera: %.1f MB grown (whole process %.1f MB, %.1f MB without "
                "cameras), ring %.1f MB (%d slots of %dx%d): ring + %.1f MB (target <= ring + 15 "
                "MB); whole process per camera ring + %.1f MB\n",
        growth / 1e6, run.rssMax / 1e6, idleBytes / 1e6, ringBytes / 1e6, run.ringSlots,
        run.ringSize.width(), run.ringSize.height(), (growth - ringBytes) / 1e6,
        (wholePerCamera - ringBytes) / 1e6);
    std::printf("  latency camera -> reader over %zu pictures: p50 %.1f ms, p99 %.1f ms, max %.1f "
                "ms; frame interval %.1f ms: p99 = %.2f intervals (target p99 <= 15 ms)\n",
        run.latencies.size(), Percentile(run.latencies, 0.5) * 1e3,
        Percentile(run.latencies, 0.99) * 1e3, Percentile(run.latencies, 1.0) * 1e3,
        interval * 1e3, Percentile(run.latencies, 0.99) / interval);
}

void PrintRecording(const Options& o, const RecordingRun& recording, double ffmpegX264, double ffmpegX264Bgrx)
{
    const double recordingPerPicture
        = recording.sentInWindow > 0 ? recording.cpu / double(recording.sentInWindow) : 0;
    std::printf("recording run (former setup), window %.1f s: %lld pictures received (%.2f per "
                "camera-second); its %d clips (%d read whole, %dx%d) hold %lld pictures of %lld "
                "sent while it ran (%.3f), %lld missing between their records\n",
        recording.window, static_cast<long long>(recording.sentInWindow),
        double(recording.sentInWindow) / recording.window / o.cameras, recording.clips,
        recording.wholeClips, recording.clipSize.width(), recording.clipSize.height(),
        static_cast<long long>(recording.recorded),
        static_cast<long long>(recording.sentWhileRunning),
        recording.sentWhileRunning > 0
            ? double(recording.recorded) / double(recording.sentWhileRunning)
            : 0.0,
        static_cast<long long>(recording.missingInside));
    std::printf("recording CPU per received picture: %.2f ms; ffmpeg -threads 1 decoding and "
                "encoding with the same x264 settings %.2f ms: %.2fx, by way of BGRX frames "
                "%.2f ms: %.2fx\n",
        recordingPerPicture * 1e3, ffmpegX264 * 1e3, recordingPerPicture / ffmpegX264,
        ffmpegX264Bgrx * 1e3, recordingPerPicture / ffmpegX264Bgrx);
}

std::vector<Family> ChosenFamilies(const Options& o)
{
    std::vector<Family> chosen;
    for (const FamilySetup& setup : kFamilies) {
        if (o.families.contains(QLatin1String(setup.name)))
            chosen.push_back(setup.family);
    }
    return chosen;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    const Options o = ParseOptions(app.arguments());
    QTemporaryDir folder;
    const std::vector<Family> families = ChosenFamilies(o);
    if (!folder.isValid() || !QFile::exists(o.program) || !QFile::exists(o.zkconfig)
        || families.empty()) {
        std::fprintf(stderr, "needs a temporary folder, the program at %s with zkconfig beside it "
                             "and a family of mjpeg, rtsp, former\n",
            qPrintable(o.program));
        return 1;
    }
    const bool rtsp = std::find(families.begin(), families.end(), Family::Rtsp) != families.end();
    Peers peers;
    StartPeers(o, folder.path(), rtsp, peers);

    const double idleBytes = IdleResidentBytes(o);
    std::vector<std::pair<Family, LiveRun>> runs;
    for (Family family : families) {
        runs.emplace_back(family, RunLive(o, family, peers, folder.path()));
        if (!runs.back().second.ran)
            return 1;
    }
    RecordingRun recording;
    if (o.recording)
        recording = RunRecording(o, peers.mjpeg, folder.path());

    // The references: ffmpeg decoding the same pictures on one thread into
    // 32-bit BGRX frames as the program keeps them (and the Motion JPEG ones
    // to its own planar YUV); for the recording, decoding and encoding them
    // with the program's x264 settings, straight and from BGRX frames.
    const double mjpegBgrx = FfmpegPerPicture(o, peers.pictures, "mjpeg", {"-pix_fmt", "bgr0"});
    const double mjpegYuv = FfmpegPerPicture(o, peers.pictures, "mjpeg", {});
    const double h264Bgrx = rtsp ? FfmpegPerPicture(o, peers.stream, "h264", {"-pix_fmt", "bgr0"}) : 0;
    for (const auto& [family, run] : runs) {
        if (family == Family::Rtsp)
            PrintLive(o, family, run, idleBytes, h264Bgrx, 0);
        else
            PrintLive(o, family, run, idleBytes, mjpegBgrx, mjpegYuv);
    }
    if (!o.recording)
        return 0;
    if (!recording.ran)
        return 1;
    const QStringList x264 = zk::bench::RecordingX264Options();
    const double ffmpegX264 = FfmpegPerPicture(o, peers.pictures, "mjpeg",
        QStringList {"-sws_flags", "bicubic", "-pix_fmt", "yuv420p"} + x264);
    const double ffmpegX264Bgrx = FfmpegPerPicture(o, peers.pictures, "mjpeg",
        QStringList {"-sws_flags", "bicubic", "-vf", "format=bgr0", "-pix_fmt", "yuv420p"} + x264);
    PrintRecording(o, recording, ffmpegX264, ffmpegX264Bgrx);
    return 0;
}
