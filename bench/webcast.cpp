// A camera's webcast: the CPU per frame of the whole encoding (hand-off,
// conversion, wmv2 and wmav2, ASF packets, the server sending to one client
// on loopback) at 640x480 and 1280x720, 15 frames a second with 8 kHz sound,
// against ffmpeg -threads 1 encoding the same frames and sound with the same
// settings into ASF on its standard output, in the same run: at most 1.15x.
// Then three clients against one (at most 1.1x), and the camera thread's time
// per hand-off. Frames are handed in as fast as the writer takes them.

#include "BenchSupport.h"

#include "camera/Webcast.h"
#include "recording/WmProfile.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

using namespace zk;
using namespace zk::webcast;

namespace {

const int kUniqueFrames = zk::bench::Scaled(60, 10);
const int kRepeats = zk::bench::Scaled(3, 1); // frames encoded: kUniqueFrames x kRepeats
constexpr int kFps = 15;
constexpr int kSampleRate = 8000;

struct Size {
    int width;
    int height;
    const char* name;
};

// The encoder settings the webcast profile gives (see OpenWmVideoEncoder and
// wm::AudioBitRate).
QStringList EncoderArgs(const wm::WmProfile& p, int audioBitRate)
{
    const int qmin = std::clamp(2 + (100 - std::clamp(p.quality, 1, 100)) * 29 / 99, 2, 31);
    const int gop = std::max(1, int(p.keyFrameSeconds * kFps));
    return {"-c:v", "wmv2", "-b:v", QString::number(p.videoBitRate), "-bufsize",
        QString::number(int64_t(p.videoBitRate) * p.videoBufferMs / 1000), "-maxrate",
        QString::number(p.videoBitRate * 2), "-qmin", QString::number(qmin), "-qmax", "31", "-g",
        QString::number(gop), "-bf", "0", "-c:a", "wmav2", "-b:a",
        QString::number((audioBitRate + 1023) / 1024 * 1024)};
}

// A client reading the stream until told to stop.
class Reader {
public:
    explicit Reader(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in peer {};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(uint16_t(port));
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) {
            static const char kRequest[] = "GET / HTTP/1.0\r\n\r\n";
            ::send(m_fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL);
        }
        timeval wait {0, 200000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        m_thread = std::thread([this] {
            char buffer[65536];
            while (!m_stop.load()) {
                const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
                if (n == 0)
                    break;
                if (n > 0)
                    m_bytes += uint64_t(n);
            }
        });
    }
    ~Reader()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    uint64_t Bytes() const { return m_bytes.load(); }

private:
    int m_fd = -1;
    std::atomic<bool> m_stop {false};
    std::atomic<uint64_t> m_bytes {0};
    std::thread m_thread;
};

struct Run {
    double cpuPerFrame = -1; // seconds, the whole process
    double handOffUs = 0; // median of the taken frames' hand-offs
    uint64_t bytesPerClient = 0;
};

Run Ours(const Size& size, const std::vector<uint8_t>& frames, const std::vector<int16_t>& pcm,
    const wm::WmProfile& profile, int clients)
{
    const size_t frameBytes = size_t(size.width) * size_t(size.height) * 4;
    WriterConfig config;
    config.video = true;
    config.source = {size.width, size.height};
    config.size = config.source;
    config.framesPerSecond = kFps;
    config.profile = profile;
    config.audio = true;
    config.sampleRate = kSampleRate;
    config.channels = 1;
    config.bitsPerSample = 16;
    auto stream = std::make_shared<WebcastStream>();
    Run run;
    {
        WebcastWriter writer(config, stream);
        WebcastServer server(stream, 10, {}, false);
        int port = 0;
        if (!writer.Begin() || server.Open(port) != 0)
            return run;
        std::vector<std::unique_ptr<Reader>> readers;
        for (int i = 0; i < clients; ++i)
            readers.push_back(std::make_unique<Reader>(port));
        // The clients' requests are answered before the first frame.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        std::vector<double> handOffs;
        const int total = kUniqueFrames * kRepeats;
        const size_t samplesPerFrame = kSampleRate / kFps;
        const double start = bench::ClockCpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        for (int n = 0; n < total; ++n) {
            const int64_t time100ns = int64_t(n) * 10000000 / kFps;
            writer.WriteAudio(reinterpret_cast<const uint8_t*>(pcm.data() + size_t(n) * samplesPerFrame),
                uint32_t(samplesPerFrame * 2), time100ns);
            const uint8_t* frame = frames.data() + size_t(n % kUniqueFrames) * frameBytes;
            // Handed in again until the writer's one slot takes it.
            while (true) {
                const uint64_t taken = writer.FramesTaken();
                const auto begin = bench::Clock::now();
                writer.WriteVideo(frame, uint32_t(frameBytes), time100ns);
                if (writer.FramesTaken() != taken) {
                    handOffs.push_back(
                        std::chrono::duration<double, std::micro>(bench::Clock::now() - begin).count());
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        // The last frame through the encoder and out to the clients.
        const auto settle = bench::Clock::now() + std::chrono::seconds(10);
        while (bench::Clock::now() < settle) {
            int64_t newest = 0;
            stream->From(UINT64_MAX, 0, nullptr, &newest);
            if (newest >= int64_t(total - 2) * 1000 / kFps)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        run.cpuPerFrame = (bench::ClockCpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - start) / total;
        std::sort(handOffs.begin(), handOffs.end());
        run.handOffUs = handOffs.empty() ? 0 : handOffs[handOffs.size() / 2];
        for (const auto& r : readers)
            run.bytesPerClient = std::max(run.bytesPerClient, r->Bytes());
        readers.clear();
        server.Close();
        writer.End();
    }
    return run;
}

// Ratio of ours to ffmpeg's, or a negative value on failure.
double BenchSize(const QTemporaryDir& dir, const Size& size, bool* clientsWithin)
{
    const QString raw = dir.filePath(QStringLiteral("frames-%1.bgra").arg(size.height));
    const std::vector<uint8_t> frames
        = bench::TestSourceFrames(raw, size.width, size.height, kUniqueFrames);
    if (frames.empty()) {
        std::fprintf(stderr, "no test frames\n");
        return -1;
    }
    const int total = kUniqueFrames * kRepeats;
    // A 1 kHz tone for the whole run.
    std::vector<int16_t> pcm(size_t(total) * kSampleRate / kFps);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = int16_t(8000 * std::sin(2 * M_PI * 1000 * double(i) / kSampleRate));
    const QString pcmPath = dir.filePath(QStringLiteral("tone.s16"));
    {
        QFile out(pcmPath);
        if (!out.open(QIODevice::WriteOnly))
            return -1;
        out.write(reinterpret_cast<const char*>(pcm.data()), qint64(pcm.size() * 2));
    }
    wm::WmProfile profile;
    profile.streams = 2;
    profile.framesPerSecond = kFps;
    const int audioBitRate = wm::AudioBitRate(profile, kSampleRate, 1);

    const Run one = Ours(size, frames, pcm, profile, 1);
    const Run three = Ours(size, frames, pcm, profile, 3);
    if (one.cpuPerFrame < 0 || three.cpuPerFrame < 0) {
        std::fprintf(stderr, "the webcast did not start\n");
        return -1;
    }

    // ffmpeg: the same frames (bottom-up, turned over as ours are) and tone,
    // encoded into ASF on its standard output.
    const double childBefore = bench::ChildCpuSeconds();
    if (!bench::Ffmpeg(QStringList {"-threads", "1", "-stream_loop", QString::number(kRepeats - 1),
                           "-f", "rawvideo", "-pix_fmt", "bgra", "-s",
                           QStringLiteral("%1x%2").arg(size.width).arg(size.height), "-r",
                           QString::number(kFps), "-i", raw, "-f", "s16le", "-ar",
                           QString::number(kSampleRate), "-ac", "1", "-i", pcmPath, "-vf", "vflip",
                           "-sws_flags", "bicubic", "-pix_fmt", "yuv420p"}
            + EncoderArgs(profile, audioBitRate)
            + QStringList {"-f", "asf", "-packet_size", "3200", "-"}))
        return -1;
    const double reference = (bench::ChildCpuSeconds() - childBefore) / total;
    const double ratio = one.cpuPerFrame / reference;
    const double clients = three.cpuPerFrame / one.cpuPerFrame;
    std::printf("%-5s webcast frame  ours %6.2f ms/frame (1 client, %llu bytes)  ffmpeg %6.2f "
                "ms/frame  ratio %.2f\n",
        size.name, one.cpuPerFrame * 1000, static_cast<unsigned long long>(one.bytesPerClient),
        reference * 1000, ratio);
    std::printf("%-5s three clients %6.2f ms/frame against one %6.2f  ratio %.2f; camera thread "
                "hand-off %.0f us (median)\n",
        size.name, three.cpuPerFrame * 1000, one.cpuPerFrame * 1000, clients, one.handOffUs);
    *clientsWithin = *clientsWithin && clients <= 1.1;
    return ratio;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The rate control's complaints, if any.
    av_log_set_level(AV_LOG_FATAL);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    bool within = true;
    bool clientsWithin = true;
    for (const Size& size : {Size {640, 480, "480p"}, Size {1280, 720, "720p"}}) {
        const double ratio = BenchSize(dir, size, &clientsWithin);
        if (ratio < 0)
            return 1;
        within = within && ratio <= 1.15;
    }
    std::printf("want <= 1.15x against ffmpeg, <= 1.1x for three clients\n");
    return zk::bench::TargetsMet(within && clientsWithin);
}
