// The HLS ring with real writers, fed by a test producer (640x480 counter
// pictures at 15 fps and a 1 kHz tone) faster than real time as the camera
// thread feeds it; ffprobe reads the finished segments.

#include "camera/HlsRing.h"
#include "camera/TsMuxer.h"
#include "tests/remote/LiveTestCamera.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace {

using namespace zk::hls;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFps = 15;

struct Packet {
    bool video = false;
    double pts = 0;
    double dts = 0;
    bool key = false;
    double duration = 0;
};

struct Probe {
    QJsonArray streams;
    std::vector<Packet> packets;
};

Probe ProbeFile(const QString& path)
{
    QProcess process;
    process.start(QStringLiteral("ffprobe"),
        {"-v", "error", "-show_streams", "-show_packets", "-of", "json", path});
    process.waitForFinished(60000);
    const QJsonObject root = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
    Probe probe;
    probe.streams = root.value("streams").toArray();
    for (const QJsonValue& value : root.value("packets").toArray()) {
        const QJsonObject o = value.toObject();
        Packet p;
        p.video = o.value("codec_type").toString() == "video";
        p.pts = o.value("pts_time").toString().toDouble();
        p.dts = o.value("dts_time").toString().toDouble();
        p.key = o.value("flags").toString().startsWith('K');
        p.duration = o.value("duration_time").toString().toDouble();
        probe.packets.push_back(p);
    }
    return probe;
}

// One pass of the camera thread: retires the previous writer once its
// worker ended, hands on the frame and the PCM and switches segments at the
// writer's mark. True when it switched.
bool Feed(HlsRing& ring, zk::Semaphore& lock, uint32_t timeMs, const std::vector<uint8_t>& frame,
    const std::vector<uint8_t>& pcm)
{
    zk::SemaphoreGuard guard(lock);
    if (ring.previous && !ring.previous->inUse.load()) {
        ring.previous->Close();
        ring.previous.reset();
    }
    bool switched = false;
    if (CTsMuxer* writer = ring.writer.get()) {
        writer->PushFrame(timeMs, frame.data());
        if (writer->newSegmentRequested.exchange(false)) {
            ring.Next();
            switched = true;
        }
    }
    if (CTsMuxer* writer = ring.writer.get(); writer && !pcm.empty()) {
        writer->PushAudio(pcm.data(), int(pcm.size()));
        if (writer->newSegmentRequested.exchange(false)) {
            ring.Next();
            switched = true;
        }
    }
    return switched;
}

// Feeds the ring as the camera thread does, `speed` times faster than real
// time, until `segments` segments are finished; their bytes.
std::vector<QByteArray> RunRing(const HlsSource& source, double speed, int segments)
{
    zk::Semaphore lock;
    HlsRing ring(lock, zk::SystemClock());
    ring.Touch(source);
    std::vector<uint8_t> frame(size_t(kWidth) * kHeight * 4);
    const WAVEFORMATEX& f = source.audioFormat;
    std::vector<uint8_t> pcm(source.audio ? size_t(f.nSamplesPerSec / kFps) * f.nBlockAlign : 0);
    int64_t sample = 0;
    auto due = std::chrono::steady_clock::now();
    const auto step = std::chrono::microseconds(int64_t(1e6 / kFps / speed));
    for (uint32_t i = 0; ring.Counter() <= uint32_t(segments) && i < 200000; ++i) {
        zk::test::CounterPicture::Paint(frame.data(), kWidth, kHeight, i);
        for (size_t b = 0; !pcm.empty() && b + f.nBlockAlign <= pcm.size();
             b += f.nBlockAlign, ++sample) {
            const auto v = int16_t(std::lround(
                8000 * std::sin(2 * M_PI * 1000.0 * double(sample) / f.nSamplesPerSec)));
            for (int c = 0; c < f.nChannels; ++c) {
                pcm[b + size_t(c) * 2] = uint8_t(v & 0xFF);
                pcm[b + size_t(c) * 2 + 1] = uint8_t(uint16_t(v) >> 8);
            }
        }
        ring.Touch(source);
        Feed(ring, lock, uint32_t(1000 + uint64_t(i) * 1000 / kFps), frame, pcm);
        due += step;
        std::this_thread::sleep_until(due);
    }
    // The last finished segment's worker writes its trailer.
    {
        zk::SemaphoreGuard guard(lock);
        if (ring.previous)
            ring.previous->Close();
    }
    std::vector<QByteArray> out;
    for (uint32_t n = 1; n <= uint32_t(segments); ++n) {
        const std::optional<QByteArray> bytes = ring.Get(n);
        out.push_back(bytes.value_or(QByteArray()));
    }
    ring.Stop();
    return out;
}

class HlsSegments : public ::testing::Test {
protected:
    std::vector<Probe> ProbeAll(const std::vector<QByteArray>& segments)
    {
        std::vector<Probe> probes;
        for (size_t i = 0; i < segments.size(); ++i) {
            const QString path = m_data.file(QStringLiteral("seg%1.ts").arg(i));
            QFile file(path);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(segments[i]);
            file.close();
            EXPECT_EQ(segments[i].size() % kTsPacketBytes, 0);
            probes.push_back(ProbeFile(path));
        }
        return probes;
    }
    zk::test::TempDataRoot m_data;
};

HlsSource VideoSource()
{
    HlsSource source;
    source.frameSize = QSize(kWidth, kHeight);
    source.intervalHns = 10000000 / kFps;
    return source;
}

std::vector<Packet> VideoPackets(const Probe& probe)
{
    std::vector<Packet> video;
    for (const Packet& p : probe.packets)
        if (p.video)
            video.push_back(p);
    return video;
}

// Checks the video of consecutive segments: H.264 at the camera size
// starting with a key frame, 5 s of frame time each (within `maxGap`; a
// segment ends with the first picture the encoder takes at or past its
// mark, so when the picture at the mark came while the encoder was busy, the
// segment runs on by the step to the picture it took), no DTS going back,
// and each segment's first picture following the previous segment's last by
// no more than a step within the segments (at least a frame interval) and
// one frame more: the next segment's start takes the encoder the time of one
// more picture.
void CheckVideoSegments(const std::vector<Probe>& probes, double maxGap)
{
    const double frame = 1.0 / kFps;
    double lastPts = -1;
    // The widest step between pictures so far: a frame the encoder skipped
    // (it takes one at a time) or the encoder's pacing widens one.
    double largestStep = 0;
    for (size_t i = 0; i < probes.size(); ++i) {
        const Probe& probe = probes[i];
        ASSERT_EQ(probe.streams.size(), 1) << i;
        const QJsonObject video = probe.streams[0].toObject();
        EXPECT_EQ(video.value("codec_name").toString(), "h264");
        EXPECT_EQ(video.value("width").toInt(), kWidth);
        EXPECT_EQ(video.value("height").toInt(), kHeight);
        const std::vector<Packet> packets = VideoPackets(probe);
        ASSERT_GT(packets.size(), 10u) << i;
        EXPECT_TRUE(packets.front().key) << i;
        const double span = packets.back().pts - packets.front().pts + frame;
        const double lastStep = packets.back().pts - packets[packets.size() - 2].pts;
        EXPECT_GE(span, 5.0 - maxGap - 0.01) << i;
        EXPECT_LE(span, 5.0 + std::max(maxGap, lastStep - frame) + 0.01) << i;
        for (size_t k = 1; k < packets.size(); ++k) {
            EXPECT_GE(packets[k].dts, packets[k - 1].dts) << i << ":" << k;
            largestStep = std::max(largestStep, packets[k].pts - packets[k - 1].pts);
        }
        if (lastPts >= 0) {
            const double gap = packets.front().pts - lastPts;
            EXPECT_GT(gap, 0) << i;
            EXPECT_LE(gap, std::max(maxGap, largestStep + frame) + 0.001) << i;
        }
        lastPts = packets.back().pts;
    }
}

// Fed 4x faster than real time, six segments end by frame time and join up.
TEST_F(HlsSegments, VideoOnlySegmentsByFrameTimeJoinUp)
{
    CheckVideoSegments(ProbeAll(RunRing(VideoSource(), 4.0, 6)), 1.0 / kFps);
}

// With audio: AAC at the camera's rate and channels beside the video, each
// segment five seconds of PCM, time stamps going on across segments.
TEST_F(HlsSegments, AudioSegmentsByPcmBytes)
{
    struct Row {
        int rate;
        int channels;
    };
    for (const Row row : {Row {8000, 1}, Row {44100, 2}}) {
        HlsSource source = VideoSource();
        source.audio = true;
        source.audioFormat
            = WAVEFORMATEX {WAVE_FORMAT_PCM, uint16_t(row.channels), uint32_t(row.rate),
                uint32_t(row.rate * row.channels * 2), uint16_t(row.channels * 2), 16, 0};
        const std::vector<Probe> probes = ProbeAll(RunRing(source, 2.0, 3));
        double lastAudio = -1;
        for (size_t i = 0; i < probes.size(); ++i) {
            const Probe& probe = probes[i];
            ASSERT_EQ(probe.streams.size(), 2) << row.rate << " " << i;
            QJsonObject audio;
            for (const QJsonValue& s : probe.streams)
                if (s.toObject().value("codec_type").toString() == "audio")
                    audio = s.toObject();
            EXPECT_EQ(audio.value("codec_name").toString(), "aac");
            EXPECT_EQ(audio.value("sample_rate").toString().toInt(), row.rate);
            EXPECT_EQ(audio.value("channels").toInt(), row.channels);
            EXPECT_TRUE(VideoPackets(probe).front().key);
            double seconds = 0;
            double first = -1;
            for (const Packet& p : probe.packets) {
                if (p.video)
                    continue;
                if (first < 0)
                    first = p.pts;
                seconds += 1024.0 / row.rate;
            }
            // Five seconds of PCM, less what the encoder holds back at the end.
            EXPECT_NEAR(seconds, 5.0, 0.3) << row.rate << " " << i;
            if (lastAudio >= 0) {
                EXPECT_NEAR(first, lastAudio, 0.3) << row.rate << " " << i;
            }
            lastAudio = first + seconds;
        }
    }
}

// Eight players fetching while frames come ten times faster than real time
// (a switch every 500 ms) and the camera stops right after a switch: every
// writer is closed once, whatever state its worker is in.
TEST(HlsTeardown, StopRightAfterSwitchWhilePlayersFetch)
{
    HlsSource source;
    source.frameSize = QSize(160, 120);
    source.intervalHns = 10000000 / kFps;
    zk::Semaphore lock;
    HlsRing ring(lock, zk::SystemClock());
    std::atomic<bool> playing {true};
    std::atomic<int> fetched {0};
    std::vector<std::thread> players;
    for (int p = 0; p < 8; ++p) {
        players.emplace_back([&] {
            while (playing.load()) {
                ring.Touch(source);
                QString playlist;
                ring.WritePlaylist(playlist, "cam", "h", "", "cam");
                if (const std::optional<QByteArray> bytes = ring.Get(ring.Counter()))
                    fetched += bytes->size() % kTsPacketBytes == 0 ? 1 : 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    std::vector<uint8_t> frame(160 * 120 * 4, 0x80);
    uint32_t timeMs = 0;
    for (int round = 0; round < 50; ++round) {
        ring.Touch(source);
        for (int i = 0; i < 1000; ++i) {
            timeMs += 1000 / kFps;
            const bool switched = Feed(ring, lock, timeMs, frame, {});
            if (switched)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(1000000 / kFps / 10));
        }
        ring.Stop();
    }
    playing = false;
    for (std::thread& player : players)
        player.join();
    EXPECT_GT(fetched.load(), 0);
    EXPECT_GE(ring.Counter(), 100u);
}

} // namespace
