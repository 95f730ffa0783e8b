// Sound through a private PulseAudio server's null sink, checked on what its
// monitor received: the PCM output's formats and volume, and a zkd clip's
// bursts against its frames as the stream player plays them.
#include "platform/media/PcmOutput.h"
#include "recording/ClipStream.h"

#include "app/WaveFormat.h"
#include "platform/sync/Sync.h"
#include "recording/MovieFile.h"
#include "tests/peers/PulseServerSuite.h"
#include "tests/recording/MovieFileTestSupport.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>

#include <cmath>
#include <cstring>
#include <mutex>

using namespace zk;
using namespace zk::test;

namespace {

constexpr double kPi = 3.14159265358979323846;

class ClipStreamSound : public PulseServerSuite { };

// `seconds` of a 1 kHz tone at three quarters of full scale in `format`.
std::vector<uint8_t> Tone(const PcmFormat& format, double seconds)
{
    const size_t frames = size_t(format.rate * seconds);
    std::vector<uint8_t> out(frames * format.FrameBytes());
    for (size_t i = 0; i < frames; ++i) {
        const double v = 0.75 * std::sin(2 * kPi * 1000.0 * double(i) / format.rate);
        for (int c = 0; c < format.channels; ++c) {
            const size_t at = (i * format.channels + size_t(c)) * format.bitsPerSample / 8;
            if (format.bitsPerSample == 8) {
                out[at] = uint8_t(std::lround(128 + 127 * v));
            } else {
                const auto s = int16_t(std::lround(32767 * v));
                std::memcpy(&out[at], &s, 2);
            }
        }
    }
    return out;
}

// Plays the PCM a period at a time as the server asks for it, then a little
// silence so the end is heard; what the default sink's monitor received.
QByteArray PlayThrough(const PulseServer& pulse, const PcmFormat& format, int32_t level,
    const std::vector<uint8_t>& pcm)
{
    PulseServer::Recorder recorder(pulse, QStringLiteral("zk_a"));
    Event wanted(EventReset::Auto);
    PcmOutput output;
    output.SetVolume(level);
    EXPECT_TRUE(output.Open(
        format, clipstream::kTargetFrames, clipstream::kPeriodFrames, [&] { wanted.Set(); }));
    const size_t period = size_t(clipstream::kPeriodFrames) * format.FrameBytes();
    std::vector<uint8_t> all = pcm;
    all.resize(all.size() + size_t(format.rate / 2) * format.FrameBytes(),
        format.bitsPerSample == 8 ? 0x80 : 0);
    size_t done = 0;
    QElapsedTimer timer;
    timer.start();
    while (done < all.size() && timer.elapsed() < 20000) {
        wanted.Wait(100);
        while (done < all.size() && output.WritableBytes() >= period) {
            const size_t n = std::min(period, all.size() - done);
            EXPECT_TRUE(output.Write(std::span(all).subspan(done, n)));
            done += n;
        }
    }
    QThread::msleep(300);
    output.Close();
    return recorder.stop();
}

TEST_F(ClipStreamSound, PcmOutputFormats)
{
    const PcmFormat formats[]
        = {{8000, 1, 8}, {8000, 2, 16}, {44100, 1, 16}, {44100, 2, 8}, {44100, 2, 16}};
    for (const PcmFormat& f : formats) {
        SCOPED_TRACE(std::to_string(f.rate) + "/" + std::to_string(f.channels) + "/"
            + std::to_string(f.bitsPerSample));
        const QByteArray heard = PlayThrough(*s_pulse, f, 0, Tone(f, 0.5));
        const int ms = PulseServer::SoundMs(heard);
        EXPECT_GE(ms, 400);
        EXPECT_LE(ms, 650);
    }
}

TEST_F(ClipStreamSound, PcmOutputVolume)
{
    const PcmFormat f {44100, 2, 16};
    const auto tone = Tone(f, 0.5);
    const double full = PulseServer::LoudRms(PlayThrough(*s_pulse, f, 0, tone));
    const double lower = PulseServer::LoudRms(PlayThrough(*s_pulse, f, -600, tone));
    ASSERT_GT(full, 1000);
    EXPECT_NEAR(20 * std::log10(lower / full), -6.0, 0.5);
    EXPECT_EQ(PulseServer::SoundMs(PlayThrough(*s_pulse, f, kSilentVolume, tone)), -1);
    EXPECT_EQ(GainForVolume(kSilentVolume), 0.0);
    EXPECT_NEAR(GainForVolume(-600), 0.5012, 1e-4);
}

// A clip of black frames with a white one and a 1 kHz burst every second:
// each burst is heard within 100 ms of its white frame's frame event, at
// the start as at the end.
TEST_F(ClipStreamSound, BurstsKeepStepWithTheirFrames)
{
    constexpr int kW = 160;
    constexpr int kH = 120;
    constexpr int kSeconds = 10;
    constexpr uint32_t kFrameMs = 40;
    constexpr uint32_t kRate = 44100;
    TempDataRoot root;
    const QString path = root.file(QStringLiteral("bursts.zkd"));
    {
        FakePeers peers;
        CMovieFile movie(peers);
        const BITMAPINFOHEADER format = MakeRgb32Header(kW, kH);
        WAVEFORMATEX pcm {WAVE_FORMAT_PCM, 1, kRate, kRate * 2, 2, 16, 18};
        ASSERT_EQ(movie.OpenWrite(kFrameMs * 1000, kFrameMs * 1000, path, &format, &pcm, {},
                      QStringLiteral("H264"), 80, 0, 0x80, 25),
            S_OK);
        const std::vector<uint8_t> black(size_t(kW) * kH * 4, 0);
        const std::vector<uint8_t> white(size_t(kW) * kH * 4, 0xFF);
        const auto burst = Tone({kRate, 1, 16}, 0.1);
        const size_t block = size_t(kRate) * kFrameMs / 1000 * 2;
        for (int i = 0; i < kSeconds * 25; ++i) {
            const bool first = i % 25 == 0;
            ASSERT_EQ(
                movie.AddVideoFrame((first ? white : black).data(), uint32_t(i) * kFrameMs), S_OK);
            std::vector<uint8_t> audio(block, 0);
            const size_t into = size_t(i % 25) * block;
            if (into < burst.size())
                std::memcpy(
                    audio.data(), burst.data() + into, std::min(block, burst.size() - into));
            ASSERT_EQ(movie.AddAudio(audio.data(), uint32_t(audio.size())), S_OK);
        }
        movie.Close(false);
    }

    PulseServer::Recorder recorder(*s_pulse, QStringLiteral("zk_a"));
    QElapsedTimer timer;
    timer.start();
    std::mutex mutex;
    std::vector<qint64> whiteAt;
    CClipStream stream;
    stream.SetVolume(0);
    stream.SetFrameHookForTesting([&](int64_t) {
        std::vector<uint8_t> frame;
        if (stream.FrameCopy(frame) && frame[frame.size() / 2] > 0x80) {
            std::lock_guard lock(mutex);
            if (whiteAt.empty() || timer.elapsed() - whiteAt.back() > 500)
                whiteAt.push_back(timer.elapsed());
        }
    });
    ASSERT_EQ(stream.Open(path, 0, true, 0.0, 1.0), S_OK);
    ASSERT_TRUE(stream.SoundStarted());
    Event frames(EventReset::Auto);
    ASSERT_EQ(stream.Play(&frames), S_OK);
    while (!stream.Ended() && timer.elapsed() < 30000)
        QThread::msleep(50);
    QThread::msleep(400);
    stream.Close();
    const QByteArray heard = recorder.stop();

    // Burst onsets in the recording (s16 stereo 44.1 kHz): the first loud
    // sample after at least half a second of quiet.
    std::vector<qint64> bursts;
    const auto* s = reinterpret_cast<const int16_t*>(heard.constData());
    const size_t frameCount = size_t(heard.size()) / 4;
    size_t quiet = 44100;
    for (size_t i = 0; i < frameCount; ++i) {
        if (std::abs(s[2 * i]) > 2000) {
            if (quiet >= 22050)
                bursts.push_back(qint64(i * 1000 / 44100));
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    ASSERT_EQ(whiteAt.size(), size_t(kSeconds));
    ASSERT_EQ(bursts.size(), size_t(kSeconds));
    // The recording starts up to the monitor readers' latency (at least
    // 20 ms) before the recorder was made.
    constexpr double kRecorderLeadMs = 20;
    for (int k = 0; k < kSeconds; ++k)
        EXPECT_NEAR(double(bursts[size_t(k)]) - kRecorderLeadMs, double(whiteAt[size_t(k)]), 100.0)
            << k;
}

} // namespace
