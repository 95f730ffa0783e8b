// Local audio capture, the WAV recorder and live playback against a private
// PulseAudio server: its pipe source "zk_in" is fed known PCM, its null
// sinks are recorded from their monitors.

#include "app/AudioDevices.h"
#include "camera/AGCB.h"
#include "camera/AudioSource.h"
#include "camera/LiveAudio.h"
#include "tests/peers/PulseServerSuite.h"
#include "tests/support/ToneFrequency.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace zk::test {
namespace {

// Checks the audio classes end to end by sound that really passes through a server shared by the
// tests. On the capture side a tone is fed to the input and comes back through a block queue or a
// WAV file; on the playback side a thread appends a tone to a player while a sink is recorded. The
// results are judged by tone frequency, byte counts against elapsed time, and onset, with
// tolerances for scheduling and server buffering. Tests that need an absent server point
// PULSE_SERVER at a path that does not exist and put the old value back at the end.
const QString kInput = QString::fromLatin1(PulseServer::kInputDescription);

WAVEFORMATEX Format(uint32_t rate, uint16_t channels, uint16_t bits)
{
    WAVEFORMATEX f {};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    // The caller gives only rate, channels and bits; the block and byte rate fields follow from
    // them. 8000 Hz mono at 16 bits makes 2 bytes a frame and 16000 bytes a second.
    return WithDerivedSizes(f);
}

// Runs any program, ffprobe as well as pactl, and returns its standard output. A program that is
// missing or fails shows up only as missing text, so callers must check the output where the
// result matters.
QString Pactl(const QString& program, const QStringList& arguments)
{
    QProcess p;
    p.start(program, arguments);
    p.waitForFinished(10000);
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

// Every block the queue holds, taken as the camera thread would.
QByteArray Drain(AGCB& queue)
{
    QByteArray out;
    AudioBlock block;
    // A block is taken in two steps: the first Pop describes it, the bytes are copied, and Pop
    // with null then moves on. Copying after the second call would read a block already given up.
    while (queue.Pop(&block)) {
        out.append(reinterpret_cast<const char*>(block.data), qsizetype(block.length));
        queue.Pop(nullptr);
    }
    return out;
}

class AudioCapturePeer : public PulseServerSuite {
protected:
    void SetUp() override
    {
        PulseServerSuite::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be tested here
        // before pactl is run.
        if (IsSkipped())
            return;
        // The default is deliberately not zk_in, so a test that asks for the input by name cannot
        // pass by falling back to the default. The volume is reset because the input level test
        // leaves it at 50%.
        Pactl(QStringLiteral("pactl"), {QStringLiteral("set-default-source"), QStringLiteral("zk_a.monitor")});
        Pactl(QStringLiteral("pactl"), {QStringLiteral("set-source-volume"), QStringLiteral("zk_in"), QStringLiteral("100%")});
    }
    AGCB m_queue;
};

TEST_F(AudioCapturePeer, CapturesTheInputAtItsRateWithTheFedTone)
{
    const WAVEFORMATEX format = Format(8000, 1, 16);
    m_queue.Reset(&format);
    CAudioSource source;
    ASSERT_EQ(source.Start(QStringLiteral("cam"), {}, kInput, QStringLiteral("Microphone"), 1.0, m_queue), S_OK);
    EXPECT_EQ(source.DevicePath(), QStringLiteral("zk_in"));
    // Settle, then measure 3 s of delivery.
    QThread::msleep(300);
    // Throws away what arrived while the stream settled, so that the byte count and the timer
    // start together.
    Drain(m_queue);
    // The tone lasts 2 s of the 3 s measured. The source must keep delivering through the silence
    // too, as the rate is taken over the whole time.
    s_pulse->feed(PulseServer::Tone(440, 2000));
    QElapsedTimer timer;
    timer.start();
    QByteArray pcm;
    while (timer.elapsed() < 3000) {
        QThread::msleep(50);
        pcm += Drain(m_queue);
    }
    const double seconds = timer.elapsed() / 1000.0;
    pcm += Drain(m_queue);
    source.Stop();
    const double rate = pcm.size() / seconds;
    // 5% of 16000 allows 15200 to 16800 bytes a second, which covers blocks that straddle either
    // end of the measurement.
    EXPECT_NEAR(rate, 16000.0, 16000.0 * 0.05) << pcm.size() << " bytes in " << seconds << " s";
    EXPECT_NEAR(LoudToneFrequency(pcm, 8000), 440.0, 2.0);
}

TEST_F(AudioCapturePeer, DeviceByPathByDefaultAndUnknown)
{
    const WAVEFORMATEX format = Format(8000, 1, 16);
    m_queue.Reset(&format);
    CAudioSource source;
    // The path decides which device is opened. The name does not have to match it and is reported
    // back as given.
    EXPECT_EQ(source.Start(QStringLiteral("cam"), QStringLiteral("zk_in"), QStringLiteral("other"), {}, 1.0, m_queue), S_OK);
    EXPECT_EQ(source.DeviceName(), QStringLiteral("other"));
    source.Stop();

    // An unknown name must fail although a default source exists; recording from another device
    // unnoticed would be worse than an error.
    EXPECT_EQ(source.Start(QStringLiteral("cam"), {}, QStringLiteral("No Such Input"), {}, 1.0, m_queue), E_FAIL);
    EXPECT_FALSE(source.Running());

    // With neither path nor name the default is used, and both are then filled in from the device
    // found.
    Pactl(QStringLiteral("pactl"), {QStringLiteral("set-default-source"), QStringLiteral("zk_in")});
    ASSERT_EQ(source.Start(QStringLiteral("cam"), {}, {}, {}, 1.0, m_queue), S_OK);
    EXPECT_EQ(source.DevicePath(), QStringLiteral("zk_in"));
    EXPECT_EQ(source.DeviceName(), kInput);
    source.Stop();
}

TEST_F(AudioCapturePeer, InputLevelIsTheSourceVolume)
{
    const WAVEFORMATEX format = Format(8000, 1, 16);
    m_queue.Reset(&format);
    CAudioSource source;
    ASSERT_EQ(source.Start(QStringLiteral("cam"), {}, kInput, QStringLiteral("Microphone"), 1.0, m_queue), S_OK);
    // The level is read back through pactl, which shows that it reached the server's source and is
    // not just a factor applied to the samples.
    source.SetInputLevel(0.5);
    const QString volume = Pactl(QStringLiteral("pactl"), {QStringLiteral("get-source-volume"), QStringLiteral("zk_in")});
    EXPECT_TRUE(volume.contains(QStringLiteral("50%"))) << volume.toStdString();
    source.Stop();
}

TEST_F(AudioCapturePeer, DevicesListTheDefaultSourceFirstAndTheSinks)
{
    Pactl(QStringLiteral("pactl"), {QStringLiteral("set-default-source"), QStringLiteral("zk_in")});
    CAudioDeviceManager manager;
    manager.Enumerate();
    ASSERT_FALSE(manager.CaptureDevices().empty());
    EXPECT_EQ(manager.CaptureDevices().front()->Info().name, QStringLiteral("zk_in"));
    EXPECT_EQ(manager.CaptureDevices().front()->Name(), kInput);
    EXPECT_EQ(manager.CaptureDevices().size(), 3u); // zk_in and both monitors
    ASSERT_EQ(manager.OutputDevices().size(), 2u);
    EXPECT_EQ(manager.OutputDevices()[0]->Info().name, QStringLiteral("zk_a"));
    manager.Clear();
    EXPECT_TRUE(manager.CaptureDevices().empty());
}

TEST_F(AudioCapturePeer, RecordsAWaveFileWithItsTailAndSampleCount)
{
    const auto sources = zk::ListAudioSources();
    const auto input = std::find_if(sources.begin(), sources.end(),
        [](const zk::AudioDeviceInfo& d) { return d.name == QStringLiteral("zk_in"); });
    ASSERT_NE(input, sources.end());
    CAudioCaptureDevice device(*input);
    ASSERT_EQ(device.PrepareCapture(2), S_OK); // 11025 Hz mono 16-bit
    // A device is prepared once; a second call is refused and leaves the first format in force, as
    // the block size below shows.
    EXPECT_EQ(device.PrepareCapture(2), E_FAIL);
    // 11025 Hz at 2 bytes makes 22050 bytes a second; an eighth of that is 2756.25, cut to 2756,
    // which is still a whole number of samples.
    EXPECT_EQ(device.BlockSize(), 2756u);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("message.wav"));
    ASSERT_EQ(device.OpenWaveFile(path), S_OK);
    EXPECT_EQ(device.OpenWaveFile(path), E_FAIL);
    // Two timers bracket the capture: the outer one starts before StartCapture and is read after
    // the stop, the inner one starts after it and is read before the stop. The true recording time
    // lies between them.
    QElapsedTimer outer;
    outer.start();
    ASSERT_EQ(device.StartCapture(), S_OK);
    QElapsedTimer inner;
    inner.start();
    EXPECT_EQ(device.StartCapture(), E_FAIL);
    // An early notification, less than a block waiting: the recording goes on.
    device.PostNotification();
    QThread::msleep(20);
    EXPECT_TRUE(device.Capturing());
    // 300 Hz, then 900 Hz up to the stop: the tail is the high tone.
    s_pulse->feed(PulseServer::Tone(300, 1000, 12000));
    s_pulse->feed(PulseServer::Tone(900, 1000, 12000));
    QThread::msleep(2000);
    EXPECT_TRUE(device.Capturing());
    const double least = inner.elapsed() / 1000.0;
    device.StopRecording();
    const double most = outer.elapsed() / 1000.0;
    EXPECT_FALSE(device.Capturing());
    EXPECT_EQ(device.WriteFailures(), 0u);

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray wav = file.readAll();
    ASSERT_GT(wav.size(), 56);
    // Copies the four bytes out because a header field need not be aligned for a direct read. The
    // value is taken in the host's byte order, which has to be little-endian to match WAV.
    const auto u32 = [&](int at) {
        uint32_t v;
        std::memcpy(&v, wav.constData() + at, 4);
        return v;
    };
    EXPECT_EQ(wav.mid(0, 4), QByteArray("RIFF"));
    EXPECT_EQ(u32(4), uint32_t(wav.size() - 8));
    // The header takes 56 bytes: 12 for RIFF and WAVE, 24 for the format chunk, 12 for the fact
    // chunk and 8 for the data chunk's head. Hence the sample count is at 44, the data length at
    // 52 and the samples start at 56.
    EXPECT_EQ(wav.mid(36, 4), QByteArray("fact"));
    EXPECT_EQ(wav.mid(48, 4), QByteArray("data"));
    const uint32_t dataBytes = u32(52);
    EXPECT_EQ(dataBytes, uint32_t(wav.size() - 56));
    EXPECT_EQ(u32(44), dataBytes / 2); // the sample count
    // The time it was capturing: none of it lost but what the server had
    // not yet delivered; at most what the pipe source held when the stream
    // connected comes on top.
    const double seconds = dataBytes / 22050.0;
    EXPECT_GE(seconds, least - 0.15) << dataBytes;
    EXPECT_LE(seconds, most + 0.5) << dataBytes;

    // A reader independent of this code confirms the format, so a mistake shared by the writer and
    // the checks above would still show.
    const QString probe = Pactl(QStringLiteral("ffprobe"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
            QStringLiteral("stream=codec_name,sample_rate,channels"), QStringLiteral("-of"),
            QStringLiteral("default=nw=1"), path});
    EXPECT_TRUE(probe.contains(QStringLiteral("codec_name=pcm_s16le"))) << probe.toStdString();
    EXPECT_TRUE(probe.contains(QStringLiteral("sample_rate=11025")));
    EXPECT_TRUE(probe.contains(QStringLiteral("channels=1")));

    // The low tone comes before the high one, and the file ends in the high.
    const QByteArray samples = wav.mid(56);
    // Bytes in one second, not samples. A fifth of it is 4410 bytes, or 2205 whole samples, long
    // enough to measure a tone and short enough to stay within one of the two.
    const qsizetype second = 11025 * 2;
    const QByteArray end = samples.right(second / 5);
    EXPECT_NEAR(LoudToneFrequency(end, 11025), 900.0, 20.0);
    const qsizetype lowAt = samples.indexOf(QByteArray()); // start
    (void)lowAt;
    // The first loud part is the low tone.
    qsizetype loud = 0;
    const auto* s = reinterpret_cast<const int16_t*>(samples.constData());
    // The index counts samples, so it is doubled below to give a byte offset. Skipping the quiet
    // start matters because the source may deliver silence before the fed tone arrives.
    while (loud < samples.size() / 2 && std::abs(s[loud]) < 3000)
        ++loud;
    // Fails if no loud sample was found or if too little follows it for a full 4410-byte window.
    ASSERT_LT(loud * 2 + second / 5, samples.size());
    EXPECT_NEAR(LoudToneFrequency(samples.mid(loud * 2, second / 5), 11025), 300.0, 10.0);
}

TEST_F(AudioCapturePeer, RecorderWithoutServerFails)
{
    // The variable belongs to the whole process, so later tests would lose the server if the value
    // were not kept and restored.
    const QByteArray server = qgetenv("PULSE_SERVER");
    ::setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
    // Described by hand, since listing the sources needs the server that is out of reach here.
    CAudioCaptureDevice device({QStringLiteral("zk_in"), kInput, {}, 0, false, true});
    ASSERT_EQ(device.PrepareCapture(2), S_OK);
    QTemporaryDir dir;
    // Preparing and opening the file succeed without a server; the connection is first needed by
    // StartCapture.
    ASSERT_EQ(device.OpenWaveFile(dir.filePath(QStringLiteral("x.wav"))), S_OK);
    EXPECT_EQ(device.StartCapture(), E_FAIL);
    EXPECT_FALSE(device.Capturing());
    // Stopping after a failed start must be harmless, as a caller may clean up in the same way in
    // both cases.
    device.StopRecording();
    CAudioDeviceManager manager;
    manager.Enumerate();
    EXPECT_TRUE(manager.CaptureDevices().empty());
    ::setenv("PULSE_SERVER", server.constData(), 1);
}

// ---------------------------------------------------------------------------
// Live playback

class LivePlaybackPeer : public PulseServerSuite { };

// Appends 0.1 s blocks of a tone in real time, as the camera thread does,
// until told to stop.
class Appender {
public:
    // The thread starts in the constructor and holds a reference to the player, so the player must
    // outlive the Appender. The tests declare the player first and keep the Appender in an inner
    // scope.
    Appender(CLiveAudio& live, double hz)
        : m_thread([this, &live, hz] {
            const QByteArray tone = PulseServer::Tone(hz, 100, 12000);
            while (!m_quit.load()) {
                live.Append({reinterpret_cast<const uint8_t*>(tone.constData()), size_t(tone.size())});
                QThread::msleep(100);
            }
        })
    {
    }
    // The flag is seen only between blocks, so the join can wait for about one 100 ms sleep.
    ~Appender()
    {
        m_quit = true;
        m_thread.join();
    }

private:
    // Must stay declared before the thread: members are initialised in that order, and the thread
    // reads the flag as soon as it runs.
    std::atomic<bool> m_quit {false};
    std::thread m_thread;
};

TEST_F(LivePlaybackPeer, PlaysTheToneSoonAndStopsAtOnce)
{
    const WAVEFORMATEX format = Format(8000, 1, 16);
    CLiveAudio live;
    // Recording begins before the player starts, so the onset measured below includes the time
    // taken to open the stream.
    PulseServer::Recorder recorder(*s_pulse, QStringLiteral("zk_a"));
    ASSERT_EQ(live.Start(format, [] { return true; }, QStringLiteral("zk_a")), S_OK);
    {
        Appender appender(live, 440);
        QThread::msleep(1500);
        const QByteArray playing = recorder.stop();
        const int onset = PulseServer::OnsetMs(playing);
        // OnsetMs gives -1 for a recording without sound, which would pass the upper bound alone.
        ASSERT_GE(onset, 0);
        EXPECT_LT(onset, 700);
        // The Appender is still running here, so blocks may arrive after the stop; they must
        // neither restart the sound nor block the thread that its destructor joins.
        live.Stop();
    }
    const QByteArray before = recorder.stop();
    QThread::msleep(400);
    const QByteArray after = recorder.stop().mid(before.size());
    // Silent from 100 ms after the stop on.
    EXPECT_EQ(PulseServer::OnsetMs(after.mid(44100 * 4 / 10)), -1);
    EXPECT_FALSE(live.Started());
    EXPECT_FALSE(live.Append({}));
}

// Both players run at once on different sinks. Only the amount of sound is checked, not its pitch:
// more than 300 ms on each out of the 1200 ms fed, which leaves room for start-up.
TEST_F(LivePlaybackPeer, TwoPlayersEachWithItsOwnStream)
{
    const WAVEFORMATEX format = Format(8000, 1, 16);
    CLiveAudio a;
    CLiveAudio b;
    PulseServer::Recorder ra(*s_pulse, QStringLiteral("zk_a"));
    PulseServer::Recorder rb(*s_pulse, QStringLiteral("zk_b"));
    ASSERT_EQ(a.Start(format, [] { return true; }, QStringLiteral("zk_a")), S_OK);
    ASSERT_EQ(b.Start(format, [] { return true; }, QStringLiteral("zk_b")), S_OK);
    {
        Appender pa(a, 440);
        Appender pb(b, 660);
        QThread::msleep(1200);
    }
    EXPECT_GT(PulseServer::SoundMs(ra.stop()), 300);
    EXPECT_GT(PulseServer::SoundMs(rb.stop()), 300);
    // Both Appenders have been joined by now, so neither player is fed while it stops.
    a.Stop();
    b.Stop();
}

TEST_F(LivePlaybackPeer, WithoutServerStartFails)
{
    const QByteArray server = qgetenv("PULSE_SERVER");
    ::setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
    CLiveAudio live;
    // No sink is named, so this goes for the default output; the missing server must come back as
    // an error from Start itself, not later as silence.
    EXPECT_EQ(live.Start(Format(8000, 1, 16), [] { return true; }), E_FAIL);
    ::setenv("PULSE_SERVER", server.constData(), 1);
}

} // namespace
} // namespace zk::test
