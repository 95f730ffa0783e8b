// The RTSP client's H.264 path at 1080p25, about 4 Mbit/s (libx264, served by
// GStreamer's RTSP server on loopback from a file ffmpeg wrote, at its own
// rate): CPU per picture of depacketising and decoding (one decode thread)
// against ffmpeg -rtsp_transport tcp -threads 1 reading the same mount in the
// same run, the same with the frame ring's conversion, and the bytes the
// client copies per byte it receives.
//
//     rtsp_h264 [--frames N]

#include "BenchSupport.h"

#include "camera/FGCB.h"
#include "sources/IpCamSocket.h"
#include "sources/RtspReceive.h"
#include "tests/support/TestPaths.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using zk::bench::SelfCpuSeconds;

// Stands in for the camera that owns the connection: fixed answers, and errors go to stderr.
// RunClient hands the client a plain pointer to it, so it has to outlive the socket.
class BenchCamera final : public IXServerCamera {
public:
    QString RegistryRoot() const override { return QStringLiteral("Quorlan Software Bench"); }
    QString KeyPath() const override { return QStringLiteral("Cameras\\rtsp"); }
    // In units of 100 ns: 400000 is 40 ms, the 25 pictures a second of the test file. The frame
    // ring in RunClient is reset with the same interval and size.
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

// One server process for one client: the file plays from its start.
class Server {
public:
    // Blocks until the server accepts connections or a wait gives up. A failure shows only in ok,
    // which callers test before they connect.
    explicit Server(const QString& file)
    {
        // Picked before the start because the port goes to the server on its command line.
        port = zk::bench::FreePort();
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(zk::test::PeerPython(),
            {zk::test::SourcePath(QStringLiteral("tests/peers/rtsp_server.py")),
                QStringLiteral("--port"), QString::number(port), QStringLiteral("--mount"),
                QStringLiteral("/cam"),
                QStringLiteral(
                    "( filesrc location=%1 ! qtdemux ! h264parse ! rtph264pay name=pay0 pt=96 "
                    "config-interval=1 )")
                    .arg(file)});
        ok = m_process.waitForStarted(5000) && zk::bench::WaitForListener(port);
    }
    ~Server()
    {
        // Waiting after the terminate request gives the process up to 5 s to end before the
        // QProcess member is destroyed.
        m_process.terminate();
        m_process.waitForFinished(5000);
    }
    uint16_t port = 0;
    bool ok = false;

private:
    QProcess m_process;
};

// Times are CPU seconds. A default Figures has ok false, so an early return from RunClient counts
// as a failed run.
struct Figures {
    double cpuPerFrame = 0;
    double movedPerReceived = 0;
    bool ok = false;
};

Figures RunClient(const QString& file, int frames, bool ring)
{
    Server server(file);
    Figures f;
    if (!server.ok)
        return f;
    zk::TestClock clock(1000000);
    BenchCamera camera;
    // The ring, the picture target, the camera and the clock are declared before the socket, so
    // they are destroyed after it; the callbacks below hold the ring by reference.
    FGCB frameRing(&zk::SystemClock());
    DecodedPictureTarget pictures;
    if (ring) {
        frameRing.Reset(1920, 1080, 400000, 0);
        pictures.createScaler = [&](int format) { return frameRing.CreateScaler(format); };
        // Each picture is converted into the ring and read back until the ring is empty, so frames
        // do not pile up unread over the run.
        pictures.putPicture = [&](const AVFrame* picture) {
            frameRing.PutDecodedPicture(picture);
            FrameView view;
            while (frameRing.ReadFrame(&view, false)) { }
        };
    }
    RegisterRtspReceiveStates();
    // Taken once the server is up but before the socket exists, so connecting and setting up the
    // stream are spread over the pictures too.
    const double cpu0 = SelfCpuSeconds();
    auto socket = std::make_unique<CIpCamSocket>(
        IpCamServices {&camera, &clock, MakeCodecLayerMedia(pictures), nullptr}, 54, QString(),
        QStringLiteral("/cam"), QString(), QString(), QString());
    socket->m_host = QStringLiteral("127.0.0.1");
    socket->m_port = server.port;
    socket->Create();
    socket->Connect("127.0.0.1", server.port);
    // The thread sleeps in its event loop, as the connection thread does.
    QEventLoop loop;
    QTimer check;
    QElapsedTimer timer;
    timer.start();
    // Polled every 50 ms, so a few pictures more than asked may be decoded before the loop ends.
    // After 60 s a stalled stream ends it as well, and ok then stays false.
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (Counters(*socket).pictures >= uint64_t(frames) || timer.elapsed() > 60000)
            loop.quit();
    });
    check.start(50);
    loop.exec();
    const RtspCounters c = Counters(*socket);
    f.ok = c.pictures >= uint64_t(frames);
    // Divides by the pictures really decoded, not by the number asked for, so the overshoot does
    // not distort the figure. With none decoded the divisor is 1.
    f.cpuPerFrame = (SelfCpuSeconds() - cpu0) / double(c.pictures ? c.pictures : 1);
    f.movedPerReceived = c.received ? double(c.moved) / double(c.received) : 0;
    socket->Close();
    return f;
}

// ffmpeg's CPU per picture reading `frames` pictures of the mount.
double RunFfmpeg(const QString& file, int frames)
{
    Server server(file);
    if (!server.ok)
        return 0;
    // Forked by hand rather than through QProcess, because wait4 then returns the CPU time of
    // exactly this child.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const QByteArray url
            = QStringLiteral("rtsp://127.0.0.1:%1/cam").arg(server.port).toLatin1();
        const QByteArray count = QByteArray::number(frames);
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-threads",
            "1", "-i", url.constData(), "-frames:v", count.constData(), "-f", "null", "-", nullptr);
        // Reached only if execlp fails. _exit skips the exit handlers copied from the parent, and
        // the non-zero status makes RunFfmpeg return 0.
        _exit(127);
    }
    int status = 0;
    rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    // User plus system time: 1 s and 250000 us of user time with 50000 us of system time give 1.3
    // s.
    const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    // 0 stands for a failed run; main tests for it before it divides by the result.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? cpu / frames : 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    ::setenv("ZORVKELM_HOME", home.path().toLocal8Bit().constData(), 1);
    int frames = zk::bench::Scaled(200, 50);
    // Stopping at i + 1 < argc means a value always follows the option; a trailing --frames
    // without one is ignored.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--frames") == 0)
            frames = std::atoi(argv[i + 1]);
    }
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("bars1080.mp4"));
    // Four seconds longer than needed: 200 pictures ask for 200 / 25 + 4 = 12 s, or 300 pictures,
    // so the stream does not end before the client has its count.
    if (!zk::bench::Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-t",
            QString::number(frames / 25 + 4), "-c:v", "libx264", "-preset", "veryfast", "-b:v",
            "4M", "-maxrate", "4M", "-bufsize", "8M", "-g", "50", "-pix_fmt", "yuv420p", file}))
        return 1;

    const Figures bare = RunClient(file, frames, false);
    const Figures ring = RunClient(file, frames, true);
    const double reference = RunFfmpeg(file, frames);
    if (!bare.ok || !ring.ok || reference <= 0) {
        std::fprintf(stderr, "a run failed (client %d, with ring %d, ffmpeg %.4f)\n", bare.ok,
            ring.ok, reference);
        return 1;
    }
    std::printf("rtsp_h264: 1080p25 ~4 Mbit/s, %d pictures each\n", frames);
    std::printf("  depacketise + decode CPU per picture / ffmpeg's: %.2f (%.2f ms / %.2f ms)\n",
        bare.cpuPerFrame / reference, bare.cpuPerFrame * 1e3, reference * 1e3);
    std::printf("  with the frame ring's conversion / ffmpeg's:     %.2f (%.2f ms)\n",
        ring.cpuPerFrame / reference, ring.cpuPerFrame * 1e3);
    std::printf("  bytes copied per byte received:                  %.3f\n", bare.movedPerReceived);
    return 0;
}
