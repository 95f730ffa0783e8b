// The Windows Media source over a local 640x480, 25 fps WMV2/WMA2 file into a
// running frame ring and an audio sink, pacing off: user CPU per picture
// against ffmpeg -threads 1 -benchmark decoding the same file to null, and the
// time from Start to the first picture.
//
//     wm_source [--seconds N]

#include "BenchSupport.h"

#include "camera/FGCB.h"
#include "sources/WmNetworkSource.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>

#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Counts user time only, leaving system time out. With RUSAGE_SELF it sums every thread of the
// process, so work done outside the calling thread is included.
double UserSeconds(int who)
{
    rusage usage {};
    ::getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) * 1e-6;
}

// Stands in for the audio receiver: pictures offered through Deliver are refused as Unreadable,
// and sound is reduced to a byte count, so handling it adds almost nothing to the measured CPU.
class NullAudio final : public JpegHandOff {
public:
    JpegHandOffResult Deliver(QByteArrayView, const JpegHandOffOptions&, QSize&) override
    {
        return JpegHandOffResult::Unreadable;
    }
    void DeliverAudio(uint8_t*, long length) override { bytes += uint64_t(length); }
    std::atomic<uint64_t> bytes {0};
};

// A camera that takes the file's size and its sound.
class BenchCamera final : public IXServerCamera {
public:
    QString RegistryRoot() const override { return QStringLiteral("Quorlan Software Bench"); }
    QString KeyPath() const override { return QStringLiteral("Cameras\\wm"); }
    // 400000 units of 100 ns are 40 ms, the picture interval of the 25 fps test file.
    uint32_t IntervalHns() const override { return 400000; }
    QSize FrameSize() const override { return {640, 480}; }
    bool AudioOn() const override { return true; }
    int AudioType() const override { return -1; }
    void SetError(zk::HRESULT, const QString&) override { }
    void ArmTimer(unsigned, unsigned) override { }
};

struct Figures {
    double userPerPicture = 0;
    double firstPictureMs = 0;
    uint64_t pictures = 0;
    int64_t converted = 0;
    bool ok = false;
};

// Every early return leaves ok false; it turns true only when the expected number of pictures has
// arrived.
Figures RunSource(const QString& file, uint64_t expected)
{
    Figures f;
    FGCB ring(&zk::SystemClock());
    // A 1 ms interval: no picture is early, every one is converted into a
    // slot.
    if (!ring.Reset(640, 480, 10000, 0))
        return f;
    std::atomic<uint64_t> pictures {0};
    std::atomic<int64_t> firstNs {0};
    const auto begin = zk::bench::Clock::now();
    BenchCamera camera;
    WmSourceServices s;
    s.camera = &camera;
    s.pace = false;
    s.audio = std::make_shared<NullAudio>();
    s.pictures.createScaler = [&](int format) { return ring.CreateScaler(format); };
    s.pictures.putPicture = [&](const AVFrame* picture) {
        ring.PutDecodedPicture(picture);
        FrameView view;
        // Empties the ring after each picture, within the callback itself, so slots do not stay
        // filled while no other reader exists. This reading is part of the measured CPU.
        while (ring.ReadFrame(&view, false)) { }
        if (pictures.fetch_add(1) == 0)
            firstNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                zk::bench::Clock::now() - begin)
                          .count();
    };
    // The callbacks hold references to ring, pictures, firstNs and begin. The source is declared
    // after them and so is destroyed first; keep that order.
    CWmNetworkSource source(s);
    if (source.Open(file, QString(), 0, QString(), QString()) != zk::S_OK)
        return f;
    // Taken after Open, so the cost of opening the file stays out of the per-picture figure.
    const double user0 = UserSeconds(RUSAGE_SELF);
    const auto start = zk::bench::Clock::now();
    firstNs = 0;
    if (source.Start() != zk::S_OK)
        return f;
    // Gives up after 120 seconds, so a source that stalls or ends short yields ok false instead of
    // hanging the run.
    while (pictures.load() < expected && zk::bench::Seconds(start) < 120)
        QThread::msleep(5);
    f.pictures = pictures.load();
    f.converted = ring.WriteCount();
    // Read before Stop, which keeps shutdown out of the figure. The divisor falls back to 1 when
    // no picture came.
    f.userPerPicture = (UserSeconds(RUSAGE_SELF) - user0) / double(f.pictures ? f.pictures : 1);
    // firstNs runs from begin, so the time from begin to start is taken off: a first picture at
    // 130 ms with start at 100 ms gives 30 ms.
    f.firstPictureMs
        = double(firstNs.load()) / 1e6 - std::chrono::duration<double, std::milli>(start - begin).count();
    source.Stop();
    f.ok = f.pictures >= expected;
    return f;
}

// ffmpeg's user CPU per picture decoding the file to null.
double RunFfmpeg(const QString& file, uint64_t pictures)
{
    // A fork of its own lets wait4 return this one child's usage, unmixed with that of the ffmpeg
    // run that made the file.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const QByteArray path = file.toLocal8Bit();
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-benchmark", "-i",
            path.constData(), "-f", "null", "-", nullptr);
        // Reached only if execlp fails. _exit skips the parent's exit handlers and buffered
        // output, and the non-zero status makes the function return 0, which main takes as
        // failure.
        _exit(127);
    }
    int status = 0;
    rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    const double user = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) * 1e-6;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? user / double(pictures) : 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    ::setenv("ZORVKELM_HOME", home.path().toLocal8Bit().constData(), 1);
    int seconds = zk::bench::Scaled(20, 3);
    // Stopping one short of argc guarantees that a value follows the option; a trailing --seconds
    // is ignored.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::atoi(argv[i + 1]);
    }
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("bars640.asf"));
    if (!zk::bench::Ffmpeg({"-f", "lavfi", "-i", "smptebars=size=640x480:rate=25", "-f", "lavfi",
            "-i", "sine=f=440:r=22050", "-t", QString::number(seconds), "-ac", "2", "-c:v", "wmv2",
            "-c:a", "wmav2", "-f", "asf", file}))
        return 1;
    // The file's length at 25 fps: 20 seconds make 500 pictures, used both as the divisor for
    // ffmpeg's time and as the count the source must reach.
    const uint64_t pictures = uint64_t(seconds) * 25;
    const double reference = RunFfmpeg(file, pictures);
    const Figures f = RunSource(file, pictures);
    if (!f.ok || reference <= 0) {
        std::fprintf(stderr, "a run failed (source %llu pictures, ffmpeg %.4f)\n",
            static_cast<unsigned long long>(f.pictures), reference);
        return 1;
    }
    std::printf("wm_source: 640x480 25 fps WMV2/WMA2, %llu pictures, pacing off\n",
        static_cast<unsigned long long>(pictures));
    std::printf("  user CPU per picture into the ring / ffmpeg's: %.2f (%.2f ms / %.2f ms)\n",
        f.userPerPicture / reference, f.userPerPicture * 1e3, reference * 1e3);
    std::printf("  pictures converted into ring slots: %lld\n", static_cast<long long>(f.converted));
    std::printf("  Start to first picture: %.1f ms\n", f.firstPictureMs);
    return 0;
}
