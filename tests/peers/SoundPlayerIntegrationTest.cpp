// The sound player against a private PulseAudio server with two null sinks,
// checked on what the sinks' monitors really received.
#include "platform/media/SoundPlayer.h"
#include "tests/peers/PulseServerSuite.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <memory>

namespace {

using zk::CSoundPlayer;
using zk::HRESULT;
using zk::test::PulseServer;
using zk::test::PulseServerSuite;

// The recording of both sinks around one start of the player.
struct Take {
    HRESULT result = zk::E_FAIL;
    qint64 eventMs = -1; // from the start call to event 1; -1 without one
    QByteArray a;
    QByteArray b;
};

class SoundPlayerIntegration : public PulseServerSuite {
protected:

    // A 440 Hz tone of `seconds` made by ffmpeg in the container of `name`.
    QString Tone(const QString& name, double seconds)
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
    // Milliseconds until event 1, or -1 when none comes within `ms`.
    static qint64 WaitComplete(CSoundPlayer& player, const QElapsedTimer& since, int ms = 3000)
    {
        long code = 0;
        while (since.elapsed() < ms) {
            if (player.WaitEvent(100, &code) && code == zk::kSoundComplete)
                return since.elapsed();
        }
        return -1;
    }
    // Records both sinks from just before `start` until the sound has ended
    // (or 300 ms when it fails) and its tail has reached the recordings.
    static Take Record(CSoundPlayer& player, const std::function<HRESULT()>& start)
    {
        PulseServer::Recorder a(*s_pulse, QStringLiteral("zk_a"));
        PulseServer::Recorder b(*s_pulse, QStringLiteral("zk_b"));
        Take take;
        QElapsedTimer timer;
        timer.start();
        take.result = start();
        if (take.result == zk::S_OK)
            take.eventMs = WaitComplete(player, timer);
        QThread::msleep(take.result == zk::S_OK ? 150 : 300);
        take.a = a.stop();
        take.b = b.stop();
        return take;
    }
    // The sound of `lengthMs` on `pcm`: as long as the file (±100 ms) and
    // begun within 200 ms of the start call; event 1 once it is over.
    static void ExpectWholeSound(const Take& take, const QByteArray& pcm, int lengthMs)
    {
        ASSERT_EQ(take.result, zk::S_OK);
        EXPECT_NEAR(PulseServer::SoundMs(pcm), lengthMs, 100);
        const int onset = PulseServer::OnsetMs(pcm);
        EXPECT_GE(onset, 0);
        EXPECT_LT(onset, 200);
        EXPECT_GE(take.eventMs, lengthMs - 100);
        EXPECT_LE(take.eventMs, lengthMs + 300);
    }

    QTemporaryDir m_dir;
};

// Files are checked before any sound server is asked.
TEST(SoundPlayerTest, BadFilesLeaveThePlayerEmpty)
{
    QTemporaryDir dir;
    const QString text = dir.filePath(QStringLiteral("notes.wav"));
    QFile file(text);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("this is not a sound\n");
    file.close();
    CSoundPlayer player;
    EXPECT_EQ(player.Play(-1, dir.filePath(QStringLiteral("missing.wav"))), zk::kSoundFileMissing);
    EXPECT_TRUE(player.IsEmpty());
    EXPECT_TRUE(player.Path().isEmpty());
    EXPECT_EQ(player.Play(-1, text), zk::kSoundUndecodable);
    EXPECT_TRUE(player.IsEmpty());
    // Empty: Rewind and Run do nothing.
    EXPECT_EQ(player.Rewind(), zk::S_OK);
    EXPECT_EQ(player.Run(), zk::S_OK);
    EXPECT_TRUE(player.IsEmpty());
}

TEST_F(SoundPlayerIntegration, PlaysOnTheDefaultOrTheChosenSinkOnly)
{
    const QString tone = Tone(QStringLiteral("tone.wav"), 0.4);
    const QStringList sinks = zk::EnumerateOutputDevices();
    ASSERT_TRUE(sinks.contains(QStringLiteral("zk_a")) && sinks.contains(QStringLiteral("zk_b")));
    const int indexB = int(sinks.indexOf(QStringLiteral("zk_b")));
    const struct {
        const char* what;
        std::function<HRESULT(CSoundPlayer&)> play;
        bool onB;
    } cases[] = {
        {"index -1 (default)", [&](CSoundPlayer& p) { return p.Play(-1, tone); }, false},
        {"empty name (default)", [&](CSoundPlayer& p) { return p.Play(QString(), tone); }, false},
        {"index of zk_b", [&](CSoundPlayer& p) { return p.Play(indexB, tone); }, true},
        {"name zk_b", [&](CSoundPlayer& p) { return p.Play(QStringLiteral("zk_b"), tone); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CSoundPlayer player;
        const Take take = Record(player, [&] { return c.play(player); });
        EXPECT_EQ(player.DurationMs(), 400);
        ExpectWholeSound(take, c.onB ? take.b : take.a, 400);
        EXPECT_EQ(PulseServer::SoundMs(c.onB ? take.a : take.b), -1);
    }
}

TEST_F(SoundPlayerIntegration, UnknownDevicesFailAndStaySilent)
{
    const QString tone = Tone(QStringLiteral("tone.wav"), 0.3);
    const int count = int(zk::EnumerateOutputDevices().size());
    const struct {
        const char* what;
        std::function<HRESULT(CSoundPlayer&)> play;
    } cases[] = {
        {"index past the end", [&](CSoundPlayer& p) { return p.Play(count, tone); }},
        {"index -2", [&](CSoundPlayer& p) { return p.Play(-2, tone); }},
        {"unknown name", [&](CSoundPlayer& p) { return p.Play(QStringLiteral("zk_nowhere"), tone); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CSoundPlayer player;
        const Take take = Record(player, [&] { return c.play(player); });
        EXPECT_EQ(take.result, zk::E_FAIL);
        EXPECT_TRUE(player.IsEmpty());
        EXPECT_EQ(PulseServer::SoundMs(take.a), -1);
        EXPECT_EQ(PulseServer::SoundMs(take.b), -1);
    }
}

TEST_F(SoundPlayerIntegration, RewindRunPlaysAgainAndANewPlayEndsTheOldSound)
{
    const QString tone = Tone(QStringLiteral("tone.wav"), 0.3);
    CSoundPlayer player;
    Take take = Record(player, [&] { return player.Play(-1, tone); });
    ExpectWholeSound(take, take.a, 300);
    take = Record(player, [&] {
        EXPECT_EQ(player.Rewind(), zk::S_OK);
        EXPECT_EQ(player.Running(), 0);
        const HRESULT result = player.Run();
        EXPECT_EQ(player.Running(), -1);
        return result;
    });
    ExpectWholeSound(take, take.a, 300);

    // A long tone replaced by the short one: only the short one ends, and
    // nothing sounds after it.
    const QString longTone = Tone(QStringLiteral("long.wav"), 5);
    ASSERT_EQ(player.Play(-1, longTone), zk::S_OK);
    QThread::msleep(200);
    QElapsedTimer timer;
    timer.start();
    ASSERT_EQ(player.Play(-1, tone), zk::S_OK);
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_NE(WaitComplete(player, timer), -1);
    QThread::msleep(100);
    PulseServer::Recorder after(*s_pulse, QStringLiteral("zk_a"));
    QThread::msleep(400);
    EXPECT_EQ(PulseServer::SoundMs(after.stop()), -1);
}

TEST_F(SoundPlayerIntegration, StopIsQuickAndSilences)
{
    const QString longTone = Tone(QStringLiteral("long.wav"), 5);
    PulseServer::Recorder a(*s_pulse, QStringLiteral("zk_a"));
    CSoundPlayer player;
    QElapsedTimer timer;
    timer.start();
    ASSERT_EQ(player.Play(-1, longTone), zk::S_OK);
    QThread::msleep(300);
    const qint64 stopAt = timer.elapsed();
    EXPECT_EQ(player.Stop(), zk::S_OK);
    EXPECT_LE(timer.elapsed() - stopAt, 1000);
    EXPECT_TRUE(player.IsEmpty());
    QThread::msleep(400);
    // It sounded, and nothing sounds later than 200 ms after Stop.
    const QByteArray pcm = a.stop();
    const int onset = PulseServer::OnsetMs(pcm);
    EXPECT_GE(onset, 0);
    EXPECT_GE(PulseServer::SoundMs(pcm), 100);
    EXPECT_LE(onset + PulseServer::SoundMs(pcm), stopAt + 200);
}

TEST_F(SoundPlayerIntegration, EveryFormatPlays)
{
    for (const char* name : {"t.wav", "t.mp3", "t.aif", "t.wma"}) {
        SCOPED_TRACE(name);
        const QString path = Tone(QString::fromLatin1(name), 0.3);
        CSoundPlayer player;
        const Take take = Record(player, [&] { return player.Play(-1, path); });
        EXPECT_NEAR(player.DurationMs(), 300, 60);
        ExpectWholeSound(take, take.a, 300);
    }
}

TEST_F(SoundPlayerIntegration, LongFilesStartAtOnceAndPlayToTheEnd)
{
    // Decoded while it plays: the whole length sounds.
    const QString mp3 = Tone(QStringLiteral("long.mp3"), 1.5);
    CSoundPlayer player;
    Take take = Record(player, [&] { return player.Play(-1, mp3); });
    EXPECT_NEAR(player.DurationMs(), 1500, 60);
    ExpectWholeSound(take, take.a, 1500);

    // Two minutes start as quickly as a short sound.
    const QString wav = Tone(QStringLiteral("two.wav"), 120);
    PulseServer::Recorder a(*s_pulse, QStringLiteral("zk_a"));
    ASSERT_EQ(player.Play(-1, wav), zk::S_OK);
    EXPECT_EQ(player.DurationMs(), 120000);
    QThread::msleep(300);
    const int onset = PulseServer::OnsetMs(a.stop());
    EXPECT_GE(onset, 0);
    EXPECT_LT(onset, 200);
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(player.Stop(), zk::S_OK);
    EXPECT_LE(timer.elapsed(), 1000);
}

} // namespace
