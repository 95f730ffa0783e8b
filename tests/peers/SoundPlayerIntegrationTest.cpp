// The sound player against a private PulseAudio server with two null sinks.
#include "platform/media/SoundPlayer.h"
#include "tests/peers/PulseServer.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

namespace {

using zk::CSoundPlayer;
using zk::test::PulseServer;

class SoundPlayerIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!m_pulse.start())
            GTEST_SKIP() << m_pulse.error().toStdString();
    }
    // A tone of `seconds` made by ffmpeg in the given container.
    QString Tone(const QString& name, double seconds = 0.5)
    {
        const QString path = m_dir.filePath(name);
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("sine=frequency=440:sample_rate=44100:duration=%1").arg(seconds), path});
        EXPECT_TRUE(ffmpeg.waitForFinished(20000));
        EXPECT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().constData();
        return path;
    }
    static bool WaitComplete(CSoundPlayer& player, int ms)
    {
        QElapsedTimer timer;
        timer.start();
        long code = 0;
        while (timer.elapsed() < ms) {
            if (player.WaitEvent(100, &code) && code == zk::kSoundComplete)
                return true;
        }
        return false;
    }

    PulseServer m_pulse;
    QTemporaryDir m_dir;
};

TEST_F(SoundPlayerIntegration, DefaultAndNamedSinks)
{
    const QString tone = Tone(QStringLiteral("tone.wav"), 0.4);
    const QStringList sinks = zk::EnumerateOutputDevices();
    ASSERT_TRUE(sinks.contains(QStringLiteral("zk_a")) && sinks.contains(QStringLiteral("zk_b")));
    {
        PulseServer::Recorder a(m_pulse, QStringLiteral("zk_a"));
        PulseServer::Recorder b(m_pulse, QStringLiteral("zk_b"));
        CSoundPlayer player;
        ASSERT_EQ(player.Play(-1, tone), zk::S_OK);
        EXPECT_EQ(player.DurationMs(), 400);
        ASSERT_TRUE(WaitComplete(player, 3000));
        QThread::msleep(400);
        // The monitor recording does not hold the whole sound reliably, so
        // only its presence is checked; the length comes from the decoder.
        EXPECT_GT(PulseServer::SoundMs(a.stop()), 0);
        EXPECT_EQ(PulseServer::SoundMs(b.stop()), -1);
    }
    {
        PulseServer::Recorder a(m_pulse, QStringLiteral("zk_a"));
        PulseServer::Recorder b(m_pulse, QStringLiteral("zk_b"));
        CSoundPlayer player;
        ASSERT_EQ(player.Play(int(sinks.indexOf(QStringLiteral("zk_b"))), tone), zk::S_OK);
        ASSERT_TRUE(WaitComplete(player, 3000));
        QThread::msleep(400);
        EXPECT_EQ(PulseServer::SoundMs(a.stop()), -1);
        EXPECT_GT(PulseServer::SoundMs(b.stop()), 0);
    }
    {
        PulseServer::Recorder a(m_pulse, QStringLiteral("zk_a"));
        CSoundPlayer player;
        EXPECT_EQ(player.Play(int(sinks.size()), tone), zk::E_FAIL);
        EXPECT_TRUE(player.IsEmpty());
        EXPECT_EQ(player.Play(QStringLiteral("zk_nowhere"), tone), zk::E_FAIL);
        EXPECT_TRUE(player.IsEmpty());
        QThread::msleep(200);
        EXPECT_EQ(PulseServer::SoundMs(a.stop()), -1);
    }
}

TEST_F(SoundPlayerIntegration, BadFilesLeaveThePlayerEmpty)
{
    const QString text = m_dir.filePath(QStringLiteral("notes.wav"));
    QFile file(text);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("this is not a sound\n");
    file.close();
    CSoundPlayer player;
    EXPECT_EQ(player.Play(-1, m_dir.filePath(QStringLiteral("missing.wav"))), zk::kSoundFileMissing);
    EXPECT_TRUE(player.IsEmpty());
    EXPECT_TRUE(player.Path().isEmpty());
    EXPECT_EQ(player.Play(-1, text), zk::kSoundUndecodable);
    EXPECT_TRUE(player.IsEmpty());
    // Empty: Rewind and Run do nothing.
    EXPECT_EQ(player.Rewind(), zk::S_OK);
    EXPECT_EQ(player.Run(), zk::S_OK);
    EXPECT_TRUE(player.IsEmpty());
}

TEST_F(SoundPlayerIntegration, RewindRunPlayAgainAndStopIsQuick)
{
    const QString tone = Tone(QStringLiteral("tone.wav"), 0.3);
    CSoundPlayer player;
    ASSERT_EQ(player.Play(-1, tone), zk::S_OK);
    ASSERT_TRUE(WaitComplete(player, 3000));
    {
        PulseServer::Recorder a(m_pulse, QStringLiteral("zk_a"));
        EXPECT_EQ(player.Rewind(), zk::S_OK);
        EXPECT_EQ(player.Run(), zk::S_OK);
        EXPECT_EQ(player.Running(), -1);
        ASSERT_TRUE(WaitComplete(player, 3000));
        QThread::msleep(400);
        EXPECT_GT(PulseServer::SoundMs(a.stop()), 0);
    }
    // A new Play stops the old sound; Stop is quick and leaves no sound.
    const QString longTone = Tone(QStringLiteral("long.wav"), 5);
    ASSERT_EQ(player.Play(-1, longTone), zk::S_OK);
    QElapsedTimer timer;
    timer.start();
    ASSERT_EQ(player.Play(-1, tone), zk::S_OK);
    EXPECT_LT(timer.elapsed(), 1000);
    ASSERT_TRUE(WaitComplete(player, 3000));
    ASSERT_EQ(player.Play(-1, longTone), zk::S_OK);
    QThread::msleep(200);
    PulseServer::Recorder a(m_pulse, QStringLiteral("zk_a"));
    timer.restart();
    EXPECT_EQ(player.Stop(), zk::S_OK);
    EXPECT_LE(timer.elapsed(), 1000);
    EXPECT_TRUE(player.IsEmpty());
    QThread::msleep(300);
    const QByteArray after = a.stop();
    // Only what was in flight when Stop returned may still sound.
    const int sound = PulseServer::SoundMs(after);
    EXPECT_LT(sound, 200);
}

TEST_F(SoundPlayerIntegration, FormatsDecodeAndStartQuickly)
{
    for (const char* name : {"t.wav", "t.mp3", "t.aif", "t.wma"}) {
        SCOPED_TRACE(name);
        const QString path = Tone(QString::fromLatin1(name), 0.2);
        CSoundPlayer player;
        QElapsedTimer timer;
        timer.start();
        ASSERT_EQ(player.Play(-1, path), zk::S_OK);
        EXPECT_LT(timer.elapsed(), 200);
        EXPECT_NEAR(player.DurationMs(), 200, 60);
        EXPECT_EQ(player.Stop(), zk::S_OK);
    }
}

} // namespace
