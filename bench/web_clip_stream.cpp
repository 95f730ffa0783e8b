// The web server's clip answers, each against a bare loop in the same run:
// - a 720p H.264 zkd (25 fps, --seconds long, default 60) read as
//   "/file/...?mode=jpeg&speed=200" by a counting reader in this process:
//   JPEG frames per CPU-second of the whole process (the reader's own
//   thread included; its share is shown too), against a bare loop
//   that decodes the same records with the codec layer, converts them with
//   libswscale and encodes them with TurboJPEG at the same quality (target:
//   at least 0.85x);
// - "%%CLIPLIST%%" over a 10,000-clip index (1,000 clips a day): the token
//   as pages ask for it (it lists the first 1,000 clips) and with "days" 9
//   (the whole index walked, the last day's 1,000 listed), against a bare
//   GetClipPath walk of the whole index (target: at most 3x); and, for
//   information, against a bare walk of only the positions the token read.
// Exits 1 when a target is missed.
//
//   web_clip_stream [--seconds N]

#include "BenchDecode.h"
#include "BenchSupport.h"
#include "BenchWebServer.h"
#include "BenchZkd.h"

#include "app/RegistryHelpers.h"
#include "platform/clock/FileTime.h"
#include "platform/media/JpegEncoder.h"
#include "platform/registry/Registry.h"
#include "platform/sync/Sync.h"
#include "recording/ClipFrameReader.h"
#include "recording/ClipIndex.h"
#include "recording/CodecLayer.h"
#include "remote/ClipRoutes.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

using namespace zk;

namespace {

constexpr int kW = 1280;
constexpr int kH = 720;
constexpr int kFps = 25;
constexpr int kQuality = 85; // "castquality" by default
const int kClips = zk::bench::Scaled(10000, 1000);
constexpr int kClipsPerDay = 1000;
constexpr int64_t kNewestSeconds = 1797156300;
const int kListRounds = zk::bench::Scaled(20, 2);

// Frames per CPU-second of decoding, converting and JPEG encoding every
// record.
double BareFramesPerCpuSecond(const bench::ZkdClip& clip)
{
    bench::BgraDecoder decoder(kW, kH);
    std::vector<uint8_t> picture(size_t(kW) * kH * 4);
    std::vector<uint8_t> jpeg;
    JpegEncoder encoder;
    const double cpu0 = bench::SelfCpuSeconds();
    int frames = 0;
    for (const auto& p : clip.packets) {
        if (decoder.Decode(p, picture.data())
            && encoder.Encode(picture.data(), kW, kH, 0, 0, kQuality, jpeg))
            ++frames;
    }
    const double cpu = bench::SelfCpuSeconds() - cpu0;
    return frames / std::max(cpu, 1e-9);
}

// Reads exactly `n` bytes; false on close or a 10 s silence.
bool ReadExactly(int fd, uint8_t* out, size_t n)
{
    while (n > 0) {
        pollfd p {fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            return false;
        const ssize_t got = ::recv(fd, out, n, 0);
        if (got <= 0)
            return false;
        out += got;
        n -= size_t(got);
    }
    return true;
}

struct StreamResult {
    int frames = 0;
    double cpu = 0;
    double readerCpu = 0; // the counting reader's own share of cpu
    double wall = 0;
};

// Counts the JPEG frames of the stream for `seconds` of wall time.
StreamResult ReadFrameStream(uint16_t port, const char* path, double seconds)
{
    StreamResult result;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return result;
    }
    const double cpu0 = bench::SelfCpuSeconds();
    const double readerCpu0 = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const auto wall0 = bench::Clock::now();
    const std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // The head, then "4.0.1", a zero byte, and length + JPEG pairs.
    std::string head;
    uint8_t byte = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ReadExactly(fd, &byte, 1))
        head += char(byte);
    uint8_t magic[6];
    std::vector<uint8_t> jpeg;
    if (head.rfind("HTTP/1.1 200", 0) == 0 && ReadExactly(fd, magic, 6)) {
        while (bench::Seconds(wall0) < seconds) {
            uint32_t length = 0;
            if (!ReadExactly(fd, reinterpret_cast<uint8_t*>(&length), 4) || length > (64u << 20))
                break;
            jpeg.resize(length);
            if (!ReadExactly(fd, jpeg.data(), length))
                break;
            ++result.frames;
        }
    }
    result.wall = bench::Seconds(wall0);
    result.cpu = bench::SelfCpuSeconds() - cpu0;
    result.readerCpu = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID) - readerCpu0;
    ::close(fd);
    return result;
}

// An index of kClips clips in 10 camera folders, 1,000 a day, newest first.
bool BuildIndex(const QString& newFolder, ClipIndex& index)
{
    for (int i = 0; i < kClips; ++i) {
        const QString folder = newFolder + QStringLiteral("/cam%1").arg(i % 10);
        QDir().mkpath(folder);
        const QString path = folder + QStringLiteral("/cam%1.%2.zkd").arg(i % 10).arg(i);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write("zkd");
        file.close();
        FileTimes times {};
        times.lastWrite
            = int64_t(FileTimeFromUnixSeconds(kNewestSeconds - int64_t(i) * 86400 / kClipsPerDay));
        times.creation = times.lastWrite;
        times.sizeBytes = 3;
        index.AddClip(path, ClipScanFacts {true, 3, 0, times});
    }
    return true;
}

// Best CPU seconds of `rounds` runs of `body`.
double BestCpu(const std::function<void()>& body)
{
    double best = 1e9;
    for (int round = 0; round < kListRounds; ++round) {
        const double begin = bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        body();
        best = std::min(best, bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID) - begin);
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    av_log_set_level(AV_LOG_ERROR);
    int seconds = zk::bench::Scaled(60, 4);
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::max(4, std::atoi(argv[i + 1]));
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    QTemporaryDir dir;
    ::setenv("ZORVKELM_HOME", qPrintable(dir.path()), 1);
    RegUseStore(dir.path() + QStringLiteral("/registry.db"));
    const QString newFolder = dir.path() + QStringLiteral("/New");
    QDir().mkpath(newFolder + QStringLiteral("/cam"));
    QDir().mkpath(dir.path() + QStringLiteral("/www"));
    SetRegString(kRegistryRoot, QStringLiteral("clips"), newFolder, QStringLiteral("path"));

    const QString h264 = dir.filePath("clip.h264");
    if (!bench::Ffmpeg({"-f", "lavfi", "-i",
            QStringLiteral("testsrc2=size=%1x%2:rate=%3").arg(kW).arg(kH).arg(kFps), "-frames:v",
            QString::number(seconds * kFps), "-c:v", "libx264", "-preset", "veryfast", "-g", "50",
            "-bf", "0", "-pix_fmt", "yuv420p", h264})) {
        std::printf("ffmpeg failed\n");
        return 2;
    }
    const bench::ZkdClip clip
        = bench::WriteZkd(h264, newFolder + QStringLiteral("/cam/clip.zkd"), kW, kH, kFps);

    bench::BenchWebServer server(dir.path());
    if (!server.Start())
        return 2;
    const double bareBefore = BareFramesPerCpuSecond(clip);
    // The clip plays at twice its rate: its length / 2 of wall time.
    const StreamResult stream = ReadFrameStream(
        server.Port(), "/file/clips/cam/clip.zkd?mode=jpeg&speed=200", seconds / 2.0);
    const double bareAfter = BareFramesPerCpuSecond(clip);
    server.Stop();
    const double bare = (bareBefore + bareAfter) / 2;
    const double served = stream.frames / std::max(stream.cpu, 1e-9);
    const double jpegRatio = served / bare;
    std::printf("720p H.264 zkd, %zu frames at %d fps, read as mode=jpeg speed=200\n",
        clip.packets.size(), kFps);
    std::printf("served: %d JPEG frames in %.1f s (%.1f/s, clip at 2x gives %d/s), %.2f CPU s: "
                "%.1f frames per CPU-second\n",
        stream.frames, stream.wall, stream.frames / std::max(stream.wall, 1e-9), 2 * kFps,
        stream.cpu, served);
    // The target holds the whole process, reader included; the server's
    // share alone is shown beside it.
    std::printf("  of which the counting reader's own thread: %.2f CPU s (without it: %.1f frames "
                "per CPU-second)\n",
        stream.readerCpu, stream.frames / std::max(stream.cpu - stream.readerCpu, 1e-9));
    std::printf("bare decode + swscale + TurboJPEG: %.1f frames per CPU-second (%.1f / %.1f)\n",
        bare, bareBefore, bareAfter);
    std::printf("JPEG frames per CPU-second, ratio to bare: %.3f (target >= 0.85)\n", jpegRatio);

    Semaphore lock;
    ClipIndex index(lock, [newFolder] { return newFolder; });
    if (!BuildIndex(newFolder, index))
        return 2;
    web::ClipTokenInput input;
    input.host = QStringLiteral("127.0.0.1");
    input.portSuffix = QStringLiteral(":8080");
    input.exclusion = QStringLiteral(";");
    input.getClipPath = [&index](size_t position, QString& relative, FILETIME& time) {
        return index.GetClipPath(position, relative, time);
    };
    const auto walk = [&index](size_t count) {
        QString relative;
        FILETIME time = 0;
        size_t i = 0;
        while (i < count && index.GetClipPath(i, relative, time))
            ++i;
        return i;
    };
    bool ok = jpegRatio >= 0.85;
    size_t indexed = 0;
    const double wholeWalk = BestCpu([&] { indexed = walk(kClips); });
    for (const int days : {0, 9}) {
        input.days = days;
        qsizetype length = 0;
        const double token = BestCpu([&] { length = web::ClipListText(input).size(); });
        // The positions the token read: up to its 1,000th listed clip.
        const size_t read = days == 0 ? size_t(web::kMaxClipOptions) : size_t(kClips);
        const double readWalk = BestCpu([&] { walk(read); });
        const double ratio = token / std::max(wholeWalk, 1e-9);
        std::printf("%%%%CLIPLIST%%%% days=%d: %lld bytes, %.3f ms; bare GetClipPath walk of "
                    "the %zu clips %.3f ms: ratio %.2f (target <= 3); of the %zu positions read "
                    "%.3f ms: ratio %.2f\n",
            days, static_cast<long long>(length), token * 1e3, indexed, wholeWalk * 1e3, ratio,
            read, readWalk * 1e3, token / std::max(readWalk, 1e-9));
        ok = ok && ratio <= 3.0;
    }
    return zk::bench::TargetsMet(ok);
}
