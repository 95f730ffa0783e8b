// The alert thread's looping alarm on a private PulseAudio server, recorded
// from the default sink's monitor.
#include "remote/AltThread.h"

#include "app/SharedStatusBlock.h"
#include "tests/peers/PulseServer.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <thread>

namespace {

using zk::test::PulseServer;

class AltThreadSoundIntegration : public ::testing::Test {
protected:
    // One server and one tone for the suite: starting them takes longer than
    // a test.
    static void SetUpTestSuite()
    {
        s_pulse = std::make_unique<PulseServer>();
        if (!s_pulse->start())
            return;
        s_dir = std::make_unique<QTemporaryDir>();
        const QString tone = s_dir->filePath(QStringLiteral("tone.wav"));
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("sine=frequency=440:sample_rate=44100:duration=1"), tone});
        if (ffmpeg.waitForFinished(20000) && ffmpeg.exitCode() == 0)
            s_tone = tone;
    }
    static void TearDownTestSuite()
    {
        s_dir.reset();
        s_pulse.reset();
    }
    void SetUp() override
    {
        if (!s_pulse->error().isEmpty())
            GTEST_SKIP() << s_pulse->error().toStdString();
        ASSERT_FALSE(s_tone.isEmpty());
    }

    // Runs the thread on the real clock with the camera triggered for
    // `triggerMs`, for `runMs` in all; returns the milliseconds of sound.
    int PlayFor(bool loop, int triggerMs, int runMs)
    {
        CameraStatus slot {};
        StoreShared(slot.scheduleProfile, 1u);
        StoreShared(slot.triggered, uint8_t(1));
        std::atomic<bool> running {true};
        AltThreadLink link;
        link.slot = &slot;
        link.shortName = QStringLiteral("cam");
        link.running = [&] { return running.load(); };
        link.paused = [] { return false; };
        link.repaint = [] { };
        AlertSettings s;
        s.sound = true;
        s.soundLoop = loop;
        s.soundBreak = false;
        s.soundLoopTime = 20;
        s.soundPath = s_tone;
        PulseServer::Recorder recorder(*s_pulse, QStringLiteral("zk_a"));
        std::thread thread([&] {
            AltThread alt(std::move(link), s);
            alt.Run();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(triggerMs));
        StoreShared(slot.triggered, uint8_t(0));
        std::this_thread::sleep_for(std::chrono::milliseconds(runMs - triggerMs));
        running = false;
        thread.join();
        m_played = LoadShared(slot.soundsPlayed);
        const QByteArray pcm = recorder.stop();
        return PulseServer::SoundMs(pcm);
    }

    static inline std::unique_ptr<PulseServer> s_pulse;
    static inline std::unique_ptr<QTemporaryDir> s_dir;
    static inline QString s_tone;
    uint32_t m_played = 0;
};

// With the loop on, a one-second file sounds for the loop time (2 s): it
// plays out after the trigger has ended, and the trigger, lasting into the
// second round, starts no second sound (there is no break time here).
TEST_F(AltThreadSoundIntegration, LoopPlaysOutItsTimeOnce)
{
    EXPECT_NEAR(PlayFor(true, 1200, 2400), 2000, 150);
    EXPECT_EQ(m_played, 1u);
}

TEST_F(AltThreadSoundIntegration, LoopOffPlaysOnce)
{
    EXPECT_NEAR(PlayFor(false, 300, 1400), 1000, 150);
    EXPECT_EQ(m_played, 1u);
}

} // namespace
