// The clip player's sound on a private PulseAudio server's null sink: heard
// at normal speed, scaled by the volume, and silent at twice the speed while
// the picture plays on.
#include "recording/ClipPlayer.h"

#include "tests/peers/PulseServerSuite.h"
#include "tests/recording/ClipPlayerFixtures.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cmath>

using namespace zk;
using namespace zk::clip;
using namespace zk::test;

namespace {

class ClipPlayerSound : public PulseServerSuite {
protected:
    // Plays the first `seconds` of the MP4 fixture at `rate` and `level`;
    // what the default sink received.
    QByteArray Play(double rate, int32_t level, bool* soundOn = nullptr)
    {
        static QTemporaryDir dir;
        const QString path = WritePlayerFixture(dir.path(), PlayerFixtureNamed("h264.mp4"));
        EXPECT_FALSE(path.isEmpty());
        PulseServer::Recorder recorder(*s_pulse, QStringLiteral("zk_a"));
        ClipPlayer player;
        player.SetRate(rate);
        player.SetVolume(level);
        EXPECT_EQ(player.Open(path, 0, 20000000), S_OK);
        EXPECT_EQ(player.Run(), S_OK);
        EXPECT_TRUE(player.WaitForEvent(30000));
        if (soundOn)
            *soundOn = player.SoundPlaying();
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

    bool soundOn = true;
    const QByteArray fast = Play(2.0, 0, &soundOn);
    EXPECT_EQ(PulseServer::SoundMs(fast), -1);
}

} // namespace
