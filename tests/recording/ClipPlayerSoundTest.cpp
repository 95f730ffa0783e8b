// The clip player's sound on a private PulseAudio server's null sink: heard
// at normal speed in time with the picture, scaled by the volume, and silent
// at twice the speed while the picture plays on; without a sound server the
// picture plays alone.
#include "recording/ClipPlayer.h"

#include "tests/peers/PulseServerSuite.h"
#include "tests/recording/ClipPlayerFixtures.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

using namespace zk;
using namespace zk::clip;
using namespace zk::test;

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int64_t kSecond = 10000000;
constexpr int kRecordedRate = 44100; // the sink monitor's samples per second

QString Folder()
{
    static QTemporaryDir dir;
    return dir.path();
}

// The onsets (in samples of the left channel) of the clicks in a recording:
// the first sample above `threshold` after at least half a second without.
std::vector<qsizetype> ClickOnsets(const QByteArray& s16Stereo, int threshold)
{
    const auto* s = reinterpret_cast<const int16_t*>(s16Stereo.constData());
    const qsizetype frames = s16Stereo.size() / 4;
    std::vector<qsizetype> onsets;
    qsizetype last = -kRecordedRate;
    for (qsizetype i = 0; i < frames; ++i) {
        if (std::abs(s[2 * i]) <= threshold)
            continue;
        if (i - last > kRecordedRate / 2)
            onsets.push_back(i);
        last = i;
    }
    return onsets;
}

class ClipPlayerSound : public PulseServerSuite {
protected:
    // Plays the first `seconds` of the MP4 fixture at `rate` and `level`;
    // what the default sink received.
    QByteArray Play(double rate, int32_t level)
    {
        const QString path = WritePlayerFixture(Folder(), PlayerFixtureNamed("h264.mp4"));
        EXPECT_FALSE(path.isEmpty());
        PulseServer::Recorder recorder(*s_pulse, QStringLiteral("zk_a"));
        ClipPlayer player;
        player.SetRate(rate);
        player.SetVolume(level);
        EXPECT_EQ(player.Open(path, 0, 2 * kSecond), S_OK);
        EXPECT_EQ(player.Run(), S_OK);
        EXPECT_TRUE(player.WaitForEvent(30000));
        EXPECT_GE(player.CurrentPosition(), 19000000);
        player.Close();
        return recorder.stop();
    }
};

TEST_F(ClipPlayerSound, HeardAtNormalSpeedOnlyAndScaledByTheVolume)
{
    const QByteArray full = Play(1.0, 0);
    EXPECT_GT(PulseServer::SoundMs(full), 1000);
    const QByteArray lower = Play(1.0, -600);
    const double ratioDb
        = 20 * std::log10(PulseServer::LoudRms(lower) / PulseServer::LoudRms(full));
    EXPECT_NEAR(ratioDb, -6.0, 1.0);

    // Silence: nothing reaches -60 dBFS (33 of 32,768).
    const QByteArray fast = Play(2.0, 0);
    EXPECT_EQ(PulseServer::SoundMs(fast, 33), -1);
}

// The clicks come a second apart, each with its flash frame: the sink's
// samples are placed on the steady clock from the recorder's start, and the
// flashes from the moment the player hands them over.
TEST_F(ClipPlayerSound, ClicksKeepTimeWithTheirFlashes)
{
    const QString path = WriteMarkedFixture(Folder(), 4);
    ASSERT_FALSE(path.isEmpty());
    std::mutex mutex;
    std::vector<SteadyClock::time_point> flashes;
    ClipPlayer player;
    player.SetVolume(0);
    player.SetFrameSink([&](const uint8_t* bits, int stride, QSize size) {
        if (!IsFlashFrame(bits, stride, size))
            return;
        std::lock_guard lock(mutex);
        flashes.push_back(SteadyClock::now());
    });
    // Clicks and flashes at 1, 2 and 3 s.
    ASSERT_EQ(player.Open(path, kSecond / 2, 7 * kSecond / 2), S_OK);
    const auto recordStart = SteadyClock::now();
    PulseServer::Recorder recorder(*s_pulse, QStringLiteral("zk_a"));
    ASSERT_EQ(player.Run(), S_OK);
    ASSERT_TRUE(player.WaitForEvent(30000));
    player.Close();
    const QByteArray recording = recorder.stop();

    // The tone peaks at 0.2 of full scale, a click at 0.9.
    const std::vector<qsizetype> clicks = ClickOnsets(recording, 18000);
    std::lock_guard lock(mutex);
    ASSERT_EQ(clicks.size(), 3u);
    ASSERT_EQ(flashes.size(), 3u);
    // The recording starts some 20 to 40 ms before the recorder's
    // construction: the middle of that. Where it starts is known no better
    // than the reader's writes (20 ms pieces), so each click may lie that
    // much further from its flash than the 60 ms the sound keeps to.
    constexpr double kRecorderLeadMs = 30;
    constexpr double kSyncMs = 60;
    constexpr double kRecorderSlackMs = 20;
    for (size_t i = 0; i < clicks.size(); ++i) {
        const double clickMs = double(clicks[i]) * 1000 / kRecordedRate - kRecorderLeadMs;
        const double flashMs
            = std::chrono::duration<double, std::milli>(flashes[i] - recordStart).count();
        EXPECT_NEAR(clickMs, flashMs, kSyncMs + kRecorderSlackMs) << "click " << i;
        if (i > 0) {
            EXPECT_NEAR(double(clicks[i] - clicks[i - 1]) * 1000 / kRecordedRate, 1000, 20)
                << "click " << i;
        }
    }
}

// With no sound server to reach the picture plays on, silently.
TEST(ClipPlayerNoServer, PlaysThePictureAlone)
{
    const QString path = WritePlayerFixture(Folder(), PlayerFixtureNamed("h264.mp4"));
    ASSERT_FALSE(path.isEmpty());
    const QByteArray old = qgetenv("PULSE_SERVER");
    const bool hadOld = qEnvironmentVariableIsSet("PULSE_SERVER");
    qputenv("PULSE_SERVER", QByteArray("unix:") + Folder().toUtf8() + "/no-server");
    std::atomic<int> frames {0};
    std::atomic<bool> sound {false};
    ClipPlayer player;
    player.SetFrameSink([&](const uint8_t*, int, QSize) {
        ++frames;
        sound = sound || player.SoundPlaying();
    });
    ASSERT_EQ(player.Open(path, 0, kSecond), S_OK);
    EXPECT_TRUE(player.Facts().hasAudio);
    ASSERT_EQ(player.Run(), S_OK);
    EXPECT_TRUE(player.WaitForEvent(20000));
    player.Close();
    EXPECT_FALSE(sound.load());
    if (hadOld)
        qputenv("PULSE_SERVER", old);
    else
        qunsetenv("PULSE_SERVER");
    EXPECT_GE(frames.load(), 25); // 30 on an idle machine
}

} // namespace
