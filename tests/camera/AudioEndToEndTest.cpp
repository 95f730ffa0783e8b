// Sound inside a Motion JPEG stream (device 28) from a camera on loopback
// through the camera's own connection thread into its audio queue, the
// camera thread taking the blocks, and the frame ring taking the audio's
// stream start when the sound came first.
#include "camera/CameraStartParts.h"
#include "tests/camera/CamThreadFixture.h"
#include "tests/peers/PeerProcess.h"
#include "tests/sources/MjpegTestSupport.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QTemporaryDir>

#include <thread>

namespace zk::test {
namespace {

class AudioEndToEndIntegration : public CamThreadRound {
protected:
    AGCB& Queue() { return Engine().audioQueue; }

    void Configure(uint16_t port)
    {
        const QString key = QStringLiteral("Cameras\\yard");
        SetRegString(kRegistryRoot, key, QStringLiteral("127.0.0.1"), QStringLiteral("ip"));
        SetRegString(kRegistryRoot, key, QStringLiteral("/video"), QStringLiteral("ip_path"));
        SetRegString(kRegistryRoot, key, QString(), QStringLiteral("ip_params"));
        for (const auto& [name, value] :
            {std::pair {"ip_port", int(port)}, {"ip_device", 28}, {"xres", 64}, {"yres", 48}})
            SetRegDword(kRegistryRoot, key, QString::fromLatin1(name), DWORD(value));
    }
};

TEST_F(AudioEndToEndIntegration, StreamSoundReachesTheQueueAndTheCameraThread)
{
    QTemporaryDir dir;
    const QString jpegPath = dir.filePath(QStringLiteral("red.jpg"));
    {
        QFile file(jpegPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(MakeJpeg(64, 48, kRed));
    }
    // 800 A-law bytes of +8 after each picture: 1,600 bytes, 100 ms of PCM.
    PeerProcess camera(QStringLiteral("python3"),
        {SourcePath(QStringLiteral("tests/peers/alaw_mjpeg_camera.py")), QStringLiteral("--port"),
            QStringLiteral("{port}"), QStringLiteral("--jpeg"), jpegPath});
    ASSERT_TRUE(camera.start()) << camera.error().toStdString();
    Configure(camera.port());

    WAVEFORMATEX format {};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 1;
    format.nSamplesPerSec = 8000;
    format.wBitsPerSample = 16;
    Queue().Reset(&format);
    m_camera->SetFrameSize({64, 48});
    // The ring stays stopped at first, so the sound comes first.
    ASSERT_TRUE(Ring().m_bStop.load());

    auto token = std::make_shared<CameraThreadToken>();
    DefaultCameraThreadFactory factory;
    zk::WorkerThread::Body body
        = factory.MakeBody(kXServerThread, *m_camera, ThreadPriority::Normal, token);
    std::thread connection([&body] { body(); });
    const auto stopConnection = [&] {
        token->quit = true;
        if (connection.joinable())
            connection.join();
    };

    EXPECT_TRUE(WaitUntil([&] { return Queue().StreamStart().callbacks >= 3; }));
    const AudioStreamStart audio = Queue().StreamStart();
    m_clock.Advance(300);
    ASSERT_TRUE(Ring().Reset(64, 48, 2000000, 0));
    EXPECT_TRUE(WaitUntil([&] { return Ring().WriteCount() >= 1; }));
    stopConnection();

    // The ring's time base is the sound's, 300 ms before its first picture.
    EXPECT_EQ(Ring().StreamStartMs(), audio.startMs);
    const AGCB::Counters counters = Queue().GetCounters();
    EXPECT_EQ(counters.bytesNotQueued, 0u);
    EXPECT_GE(counters.queuedBlocks, 3);
    AudioBlock first;
    ASSERT_TRUE(Queue().Pop(&first));
    ASSERT_EQ(first.length, 1600u);
    EXPECT_EQ(reinterpret_cast<const int16_t*>(first.data)[799], 8);

    // The camera thread takes every block, in order, 100 ms apart: the clock
    // stands where the last block ends, so all are due and none is missing.
    const uint64_t end = counters.dueTimeHns / 10000;
    ASSERT_EQ(end, uint64_t(counters.queuedBlocks) * 100);
    if (end > 300)
        m_clock.Advance(end - 300);
    m_idleAdvance = [](uint32_t) { return 0u; };
    m_audio = true;
    auto loop = MakeLoop();
    for (int i = 0; i < 5; ++i)
        loop->Round();
    EXPECT_EQ(Queue().GetCounters().queuedBlocks, 0);
    ASSERT_EQ(m_webcast.audioTimes.size(), size_t(counters.queuedBlocks));
    for (size_t i = 0; i < m_webcast.audioTimes.size(); ++i)
        EXPECT_EQ(m_webcast.audioTimes[i], int64_t(i) * 100 * 10000);
}

TEST_F(AudioEndToEndIntegration, QueuedBlocksWakeTheCameraThreadOnTheCameraClock)
{
    WAVEFORMATEX format {};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 1;
    format.nSamplesPerSec = 8000;
    format.wBitsPerSample = 8;
    Queue().Reset(&format);
    m_camera->m_newDataEvent.Wait(0);
    m_clock.Advance(1234);
    std::vector<uint8_t> pcm(100, 0x80);
    Queue().BufferCB(-1.0, pcm.data(), long(pcm.size()));
    EXPECT_TRUE(m_camera->m_newDataEvent.Wait(0));
    EXPECT_EQ(Queue().StreamStart().startMs, m_clock.NowMs());
    // Nothing queued, nothing set.
    Queue().Reset();
    Queue().BufferCB(-1.0, pcm.data(), long(pcm.size()));
    EXPECT_FALSE(m_camera->m_newDataEvent.Wait(0));
}

// A network camera whose sound comes over its own HTTP connection: socat
// runs a script that answers with a raw HTTP/1.0 header and ffmpeg's PCM at
// 8 kHz in real time;
// the camera's audio connection thread (from the camera's own thread
// factory) feeds the audio queue at the stream's byte rate.
TEST_F(AudioEndToEndIntegration, SeparateAudioConnectionFeedsTheQueueAtTheStreamsRate)
{
    PeerProcess camera(QStringLiteral("socat"),
        {QStringLiteral("TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork"),
            QStringLiteral("EXEC:/bin/sh ")
                + SourcePath(QStringLiteral("tests/peers/pcm_http_stream.sh"))});
    ASSERT_TRUE(camera.start()) << camera.error().toStdString();
    const QString key = QStringLiteral("Cameras\\yard");
    SetRegString(kRegistryRoot, key, QStringLiteral("127.0.0.1"), QStringLiteral("ip"));
    SetRegString(kRegistryRoot, key, QStringLiteral("/audio"), QStringLiteral("ip_apath"));
    SetRegString(kRegistryRoot, key, QStringLiteral("pw-not-for-logs"), QStringLiteral("ippw"));
    for (const auto& [name, value] :
        {std::pair {"ip_port", int(camera.port())}, {"ip_device", 0}, {"ip_aformat", 0}})
        SetRegDword(kRegistryRoot, key, QString::fromLatin1(name), DWORD(value));
    WAVEFORMATEX format {};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 1;
    format.nSamplesPerSec = 8000;
    format.wBitsPerSample = 16;
    format.nBlockAlign = 2;
    format.nAvgBytesPerSec = 16000;
    Queue().Reset(&format);

    auto token = std::make_shared<CameraThreadToken>();
    DefaultCameraThreadFactory factory;
    zk::WorkerThread::Body body
        = factory.MakeBody(kAServerThread, *m_camera, ThreadPriority::Normal, token);
    std::thread connection([&body] { body(); });
    // Everything the connection handed on, queued or not (the test clock
    // stands still, so audio beyond the queue's lead is counted as dropped).
    const auto received = [&] {
        const AGCB::Counters c = Queue().GetCounters();
        return c.dueTimeHns * 16000 / 10000000 + c.bytesDropped + c.bytesNotQueued;
    };
    const bool started = WaitUntil([&] { return received() >= 3200; }, 20000, 5);
    QElapsedTimer timer;
    timer.start();
    const uint64_t before = received();
    QThread::msleep(5000);
    const uint64_t after = received();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    token->quit = true;
    connection.join();
    ASSERT_TRUE(started);
    const double rate = double(after - before) / seconds;
    EXPECT_NEAR(rate, 16000.0, 320.0);
}

} // namespace
} // namespace zk::test
