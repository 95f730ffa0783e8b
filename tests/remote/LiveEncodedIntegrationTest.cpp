// The encoded live streams end to end: a test camera's real camera thread
// hands frames to the web server, a test producer hands audio blocks to the
// camera's audio clients as the camera thread does, and curl and ffprobe
// read raw H.264, the "zorv" framed stream and live WAV.

#include "app/RegistryHelpers.h"
#include "remote/LiveEncodedStreams.h"
#include "remote/LiveStreamEncoder.h"
#include "remote/WebServer.h"
#include "tests/peers/PeerProcess.h"
#include "tests/remote/LiveTestCamera.h"
#include "tests/remote/LiveTestServer.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

namespace {

using namespace zk::web;
using zk::test::WaitUntil;

// Registry key of the server's settings; the user accounts the tests create lie below it, under
// users.
const QString kServer = QStringLiteral("server");

// A file that can't be opened reads as empty, the same as one without content, so callers check
// the size or the first bytes before they index into the result.
QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString Probe(const QStringList& args)
{
    // Only standard output is returned. If ffprobe does not start or fails, the result is an empty
    // or short string, which then fails the caller's comparison.
    QProcess process;
    process.start(QStringLiteral("ffprobe"), QStringList {"-v", "error"} + args);
    process.waitForFinished(30000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// "width,height,frames" of an H.264 elementary stream.
QString ProbeH264(const QString& path)
{
    // A raw elementary stream carries no frame count, so -count_frames makes ffprobe decode it and
    // count what comes out. Five full seconds at 25 frames would read "640,480,125".
    return Probe({"-f", "h264", "-count_frames", "-select_streams", "v:0", "-show_entries",
        "stream=width,height,nb_read_frames", "-of", "csv=p=0", path});
}

// Blocks of a tone at 8000 Hz, mono, 16-bit, handed to the camera's audio
// clients every 200 ms (or `blockMs`) under its client semaphore, as the
// camera thread hands on the blocks of its audio queue. The tone is 440 Hz,
// or per client what `frequency` says.
class TestAudioProducer {
public:
    // The fields have to agree with each other: one channel of 16 bits makes 2 bytes a sample, and
    // 8000 samples of 2 bytes make 16000 bytes a second. Run sizes its blocks from that last
    // number.
    static constexpr WAVEFORMATEX kFormat {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    using Frequency = std::function<double(zk::live::ILiveClient*)>;

    // The thread starts inside the initializer list and uses the engine, the frequency function
    // and the running flag at once. The engine is held by reference and must outlive this object.
    explicit TestAudioProducer(CCameraEngine& engine, Frequency frequency = {}, int blockMs = 200)
        : m_engine(engine)
        , m_frequency(std::move(frequency))
        , m_blockMs(blockMs)
        , m_thread([this] { Run(); })
    {
    }
    ~TestAudioProducer()
    {
        // The flag is looked at once per block, so the join can take up to one block length while
        // the thread sleeps.
        m_running = false;
        m_thread.join();
    }

private:
    void Run()
    {
        // 16000 bytes a second for 200 ms give 3200 bytes, which is 1600 samples; with 20 ms
        // blocks it is 320 bytes.
        std::vector<uint8_t> block(size_t(kFormat.nAvgBytesPerSec) * size_t(m_blockMs) / 1000);
        int64_t sample = 0;
        // The due time advances by whole block lengths and is not taken anew from the clock, so
        // time spent filling and pushing does not add up to a drift. The stream length test needs
        // this pace.
        auto due = std::chrono::steady_clock::now();
        while (m_running.load()) {
            {
                // Held for the whole pass so that no client leaves the list while its pointer is
                // in use. The enclosing block releases it before the sleep; otherwise clients
                // could hardly join or leave.
                zk::SemaphoreGuard guard(m_engine.clientListSemaphore);
                for (auto it = m_engine.audioClients.rbegin(); it != m_engine.audioClients.rend();
                     ++it) {
                    // The block is filled again for each client because the frequency may differ
                    // between them. All of them get the same sample position.
                    Fill(block, sample, m_frequency ? m_frequency(*it) : 440.0);
                    (*it)->PushAudio(block.data(), uint32_t(block.size()));
                }
            }
            // Two bytes make one sample. The position runs on across blocks, so the tone has no
            // phase jump where one block meets the next.
            sample += int64_t(block.size() / 2);
            due += std::chrono::milliseconds(m_blockMs);
            std::this_thread::sleep_until(due);
        }
    }
    // The position is passed by value, so the caller's count stays put until the whole pass is
    // done. At 1000 Hz, sample 2 is a quarter period in: the sine is 1, the value 8000, and the
    // bytes are 40 1F.
    static void Fill(std::vector<uint8_t>& block, int64_t sample, double hz)
    {
        for (size_t i = 0; i + 1 < block.size(); i += 2, ++sample) {
            const auto v
                = int16_t(std::lround(8000 * std::sin(2 * M_PI * hz * double(sample) / 8000)));
            block[i] = uint8_t(v & 0xFF);
            block[i + 1] = uint8_t(uint16_t(v) >> 8);
        }
    }

    CCameraEngine& m_engine;
    Frequency m_frequency;
    int m_blockMs;
    std::atomic<bool> m_running {true};
    // Must stay the last member: members are initialized in order of declaration, and the thread
    // reads the ones above as soon as it starts.
    std::thread m_thread;
};

// Runs a test camera and a web server in this process and reads their streams with curl as a
// separate process. Settings go through the registry under kRegistryRoot. Tests change them while
// the server runs, so each test has to put in place the values it depends on. The audio producer
// is not started here; a test that needs sound creates it in m_audio.
class LiveEncodedIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        QDir().mkpath(m_data.file(QStringLiteral("www")));
        m_port = zk::test::FreeLoopbackPort();
        // The port and the other settings are written before the server starts, since it is given
        // only the registry root and has to find them there.
        SetRegDword(kRegistryRoot, kServer, QStringLiteral("port"), zk::DWORD(m_port));
        SetRegDword(kRegistryRoot, kServer, QStringLiteral("autoip"), 0);
        m_camera = std::make_unique<zk::test::LiveTestCamera>(QStringLiteral("cam"), m_fps);
        m_camera->Camera().SetAudio(true, TestAudioProducer::kFormat);
        ASSERT_TRUE(m_camera->Start(640, 480));
        // The server gets the layout through this callback, which reads m_camera. The camera
        // object therefore has to live until the server and its connections are done.
        m_server = zk::test::StartLiveTestServer(kRegistryRoot, m_data.path(), m_running,
            [this] { return &m_camera->layout; });
        ASSERT_TRUE(zk::test::WaitListening(*m_server, m_port));
    }
    void TearDown() override
    {
        // Clients go first, so that no transfer is still running when the server stops. The
        // processes are plain pointers owned by this list, and each one is waited for before it is
        // deleted.
        for (QProcess* process : m_clients) {
            process->kill();
            process->waitForFinished(5000);
            delete process;
        }
        // Joins the producer thread while the engine it refers to still exists.
        m_audio.reset();
        m_server->Stop();
        m_camera->Stop();
        // The server and the camera are freed only after this wait for the connections, which
        // could otherwise still use them.
        EXPECT_TRUE(zk::test::EndConnections(m_running))
            << ActiveConnections() << " connections outlived the server";
        m_server.reset();
        m_camera.reset();
    }

    QString Url(const QString& path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
    }

    // Starts curl on `path` writing the body (and the head, when asked) into
    // files of the data root; `maxSeconds` 0 runs until the server closes.
    QProcess* Curl(const QString& path, const QString& name, int maxSeconds, QStringList extra = {})
    {
        QStringList args {QStringLiteral("-s"), QStringLiteral("-o"), m_data.file(name)};
        // The live streams have no end of their own, so the time limit is what ends curl in most
        // tests. With 0 curl runs on until the server closes, or until TearDown kills it.
        if (maxSeconds > 0)
            args << QStringLiteral("--max-time") << QString::number(maxSeconds);
        args << extra << Url(path);
        auto* process = new QProcess;
        process->start(QStringLiteral("curl"), args);
        // TearDown deletes the process, so callers may wait for it or kill it but must not delete
        // it.
        m_clients.push_back(process);
        return process;
    }
    // Runs curl to its end; the body's file.
    QString Fetch(const QString& path, const QString& name, int maxSeconds, QStringList extra = {})
    {
        QProcess* process = Curl(path, name, maxSeconds, extra);
        // The wait allows 20 seconds beyond curl's own limit, so a limit of 5 waits up to 25.
        // Curl's exit code is not looked at, because running into its time limit is the normal end
        // of a live transfer.
        process->waitForFinished((maxSeconds + 20) * 1000);
        return m_data.file(name);
    }
    QString StatusOf(const QString& path, QStringList extra = {})
    {
        // The body goes to a file, which leaves only the status code on standard output, for
        // instance "503".
        QProcess* process = Curl(path, QStringLiteral("status.out"), 15,
            extra << QStringLiteral("-w") << QStringLiteral("%{http_code}"));
        process->waitForFinished(30000);
        return QString::fromLatin1(process->readAllStandardOutput());
    }

    zk::test::TempDataRoot m_data;
    // Read once, in SetUp, so a derived fixture has to set it in its constructor.
    int m_fps = 25;
    std::atomic<bool> m_running {true};
    int m_port = 0;
    std::unique_ptr<zk::test::LiveTestCamera> m_camera;
    std::unique_ptr<CWebServerControl> m_server;
    std::unique_ptr<TestAudioProducer> m_audio;
    std::vector<QProcess*> m_clients;
};

TEST_F(LiveEncodedIntegration, RawH264ForFiveSecondsHasTheCameraSizeAndRate)
{
    // The route sends no HTTP head, and curl accepts such an answer only with --http0.9.
    const QString file = Fetch(
        QStringLiteral("/h264/cam"), QStringLiteral("cam.h264"), 5, {QStringLiteral("--http0.9")});
    const QByteArray stream = ReadAll(file);
    ASSERT_GT(stream.size(), 16);
    // No HTTP head: the stream opens with a start code and the SPS.
    ASSERT_TRUE(stream.startsWith(QByteArray("\0\0\0\1", 4)))
        << stream.left(16).toHex().constData();
    // The low five bits of the byte after the start code are the NAL unit type, and 7 is the SPS:
    // 0x67 & 0x1F gives 7. A decoder needs the SPS before it can make anything of the pictures.
    EXPECT_EQ(stream[4] & 0x1F, 7) << "SPS first";
    const QStringList probe = ProbeH264(file).split(u',');
    ASSERT_EQ(probe.size(), 3) << ProbeH264(file).toStdString();
    EXPECT_EQ(probe[0], QStringLiteral("640"));
    EXPECT_EQ(probe[1], QStringLiteral("480"));
    // 25 frames a second for 5 s, less the time to connect.
    EXPECT_GE(probe[2].toInt(), 100);
    // The nominal count is 5 * 25 = 125. The lower bound of 100 leaves one second for connecting,
    // and the upper one catches frames sent twice or too fast.
    EXPECT_LE(probe[2].toInt(), 150);
}

TEST_F(LiveEncodedIntegration, OwnStreamHeaderAndVideoPackets)
{
    // Two seconds: ten whole packets even where a sanitizer slows the encoder
    // several-fold.
    const QString file = Fetch(QStringLiteral("/video/cam/2"), QStringLiteral("cam.zorv"), 2,
        {QStringLiteral("-D"), m_data.file(QStringLiteral("cam.head"))});
    // The HTTP head was written to its own file with -D, so the body file starts directly with the
    // stream's own header.
    const QByteArray head = ReadAll(m_data.file(QStringLiteral("cam.head")));
    EXPECT_TRUE(head.startsWith("HTTP/1.1 200 OK\r\n")) << head.constData();
    EXPECT_TRUE(head.contains("Content-Type: video/mpeg\r\n"));
    const QByteArray stream = ReadAll(file);
    ASSERT_GT(stream.size(), qsizetype(CLiveStreamEncoder::kOwnHeaderBytes));
    EXPECT_EQ(stream.left(4), QByteArray("zorv"));
    // Byte 4 counts the formats and byte 5 gives their size together. One BITMAPINFOHEADER of 40
    // bytes follows the 6 bytes before it, so the header takes 46 bytes here.
    EXPECT_EQ(int(stream[4]), 1);
    EXPECT_EQ(int(stream[5]), 40);
    zk::BITMAPINFOHEADER header {};
    std::memcpy(&header, stream.constData() + 6, sizeof header);
    EXPECT_EQ(header.biSize, 40u);
    EXPECT_EQ(header.biWidth, 640);
    EXPECT_EQ(header.biHeight, 480);
    EXPECT_EQ(header.biBitCount, 32);
    EXPECT_EQ(std::memcmp(&header.biCompression, "H264", 4), 0);

    // Packets up to the last whole one (curl stopped mid-stream).
    QByteArray joined;
    int packets = 0;
    // Each packet is 8 bytes of head followed by its payload. The loop needs a whole head to go on
    // and leaves as soon as the stated length passes the end, so a packet cut off by curl's time
    // limit is not counted.
    for (qsizetype at = qsizetype(CLiveStreamEncoder::kOwnHeaderBytes); at + 8 <= stream.size();) {
        OwnStreamPacket p {};
        std::memcpy(&p, stream.constData() + at, sizeof p);
        if (at + 8 + qsizetype(p.length) > stream.size())
            break;
        EXPECT_EQ(p.kind, 0) << "packet " << packets;
        // The first packet must be a key picture, or a client could not start decoding there.
        // Later packets may be of either kind.
        if (packets == 0) {
            EXPECT_EQ(p.key, 1);
        }
        EXPECT_EQ(p.value, 0);
        joined.append(stream.constData() + at + 8, p.length);
        at += 8 + qsizetype(p.length);
        ++packets;
    }
    EXPECT_GE(packets, 10);
    const QString h264 = m_data.file(QStringLiteral("joined.h264"));
    QFile out(h264);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(joined);
    // Closed before ffprobe opens it, so that no bytes are still held in the write buffer.
    out.close();
    // The frame count has to equal the packet count, which shows that each packet carries exactly
    // one picture and that the payloads join to a valid stream without the packet heads.
    EXPECT_EQ(ProbeH264(h264), QStringLiteral("640,480,%1").arg(packets));
}

TEST_F(LiveEncodedIntegration, LiveWavHeaderAndTone)
{
    m_audio = std::make_unique<TestAudioProducer>(m_camera->Engine());
    const QString file = Fetch(QStringLiteral("/audio/cam"), QStringLiteral("cam.wav"), 1,
        {QStringLiteral("-D"), m_data.file(QStringLiteral("wav.head"))});
    const QByteArray head = ReadAll(m_data.file(QStringLiteral("wav.head")));
    EXPECT_TRUE(head.startsWith("HTTP/1.1 200 OK\r\n")) << head.constData();
    EXPECT_TRUE(head.contains("Content-Type: audio/x-wav\r\n"));
    const QByteArray wav = ReadAll(file);
    // One second of this format is about 16000 bytes, so 1024 beyond the 44 bytes of header is a
    // low bar that still proves sound was sent.
    ASSERT_GT(wav.size(), 44 + 1024);
    EXPECT_EQ(wav.left(44).toHex(),
        QByteArray("52494646ffffffff57415645666d74201000000001000100401f0000803e000002001000"
                   "64617461ffffffff"));
    EXPECT_EQ(
        Probe({"-show_entries", "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", file}),
        QStringLiteral("pcm_s16le,8000,1"));
    // The tone's samples, not silence.
    int peak = 0;
    // The body can end in the middle of a sample, so a single last byte is left out. The tone
    // swings to 8000, which makes a peak above 6000 clear proof of it.
    for (qsizetype i = 44; i + 1 < wav.size(); i += 2)
        peak = std::max(peak, std::abs(int(int16_t(uint8_t(wav[i]) | uint8_t(wav[i + 1]) << 8))));
    EXPECT_GT(peak, 6000);
}

TEST_F(LiveEncodedIntegration, UnavailableAnswers)
{
    // A camera without audio beside the test camera.
    auto mute = std::make_unique<CCameraWnd>(QStringLiteral("mute"));
    mute->Engine()->SetShortName(QStringLiteral("mute"));
    mute->Engine()->live = true;
    {
        zk::SemaphoreGuard guard(m_camera->layout.semaphore);
        // The layout holds a plain pointer, so the camera has to be taken out again before the
        // unique_ptr above frees it. The removal below erases the first entry and relies on this
        // insertion at the front.
        m_camera->layout.cameras.insert(m_camera->layout.cameras.begin(), mute.get());
    }
    for (const char* path : {"/h264/nosuch", "/video/nosuch/2", "/audio/nosuch", "/audio/mute"})
        EXPECT_EQ(StatusOf(QString::fromLatin1(path)), QStringLiteral("503")) << path;
    // Audio the camera may not stream.
    SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\cam"), QStringLiteral("audio_webcast"), 0);
    // Sound is being produced during this request, which leaves the webcast setting as the reason
    // for the refusal.
    m_audio = std::make_unique<TestAudioProducer>(m_camera->Engine());
    EXPECT_EQ(StatusOf(QStringLiteral("/audio/cam")), QStringLiteral("503"));
    {
        zk::SemaphoreGuard guard(m_camera->layout.semaphore);
        m_camera->layout.cameras.erase(m_camera->layout.cameras.begin());
    }

    // Logins required: a user without the remote-audio right is refused.
    SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\cam"), QStringLiteral("audio_webcast"), 1);
    // The webcast setting is back at 1 and the camera has audio, so what remains to refuse the
    // request is the user's missing right. The password sent matches the stored one.
    SetRegDword(kRegistryRoot, kServer, QStringLiteral("authenticate"), 1);
    const QString user = QStringLiteral("server\\users\\deaf");
    SetRegString(
        kRegistryRoot, user, QStringLiteral("cHc="), QStringLiteral("password")); // "pw" in Base64
    SetRegDword(kRegistryRoot, user, QStringLiteral("remoteaudio"), 0);
    EXPECT_EQ(StatusOf(QStringLiteral("/audio/cam"), {"-u", "deaf:pw"}), QStringLiteral("503"));
}

TEST_F(LiveEncodedIntegration, CameraStopEndsH264AndAudioClientsWithinASecond)
{
    m_audio = std::make_unique<TestAudioProducer>(m_camera->Engine());
    // No time limit on either client: they can end only because the server closes the connection.
    QProcess* video = Curl(
        QStringLiteral("/h264/cam"), QStringLiteral("stop.h264"), 0, {QStringLiteral("--http0.9")});
    QProcess* audio = Curl(QStringLiteral("/audio/cam"), QStringLiteral("stop.wav"), 0);
    // Both streams must be flowing before the stop is timed. For the WAV that means more than its
    // 44 bytes of header, so at least some sound has arrived.
    ASSERT_TRUE(WaitUntil([&] {
        return QFileInfo(m_data.file(QStringLiteral("stop.h264"))).size() > 0
            && QFileInfo(m_data.file(QStringLiteral("stop.wav"))).size() > 44;
    }));
    QElapsedTimer timer;
    timer.start();
    m_camera->Stop();
    // The 3000 ms only cap the waiting. The real bound is the one second measured over the stop
    // and both client ends together. TearDown stops the camera again, so a repeated Stop has to be
    // harmless.
    EXPECT_TRUE(video->waitForFinished(3000));
    EXPECT_TRUE(audio->waitForFinished(3000));
    EXPECT_LT(timer.elapsed(), 1000);
}

// The framed stream with audio, at 15 frames a second.
class LiveOwnStreamAudio : public LiveEncodedIntegration {
protected:
    // Set in the constructor because GoogleTest runs it before SetUp, where the camera is created
    // with this rate.
    LiveOwnStreamAudio() { m_fps = 15; }

    // The encoder of a camera's client, when it has one.
    static const CLiveStreamEncoder* EncoderOf(zk::live::ILiveClient* client)
    {
        const auto* live = dynamic_cast<CLiveClient*>(client);
        // The shared pointer ends with this function, so the returned address is good only while
        // the client keeps its sink. The producer's callback uses it under the client semaphore,
        // during which the client stays in the list.
        const auto sink = live ? std::dynamic_pointer_cast<CEncoderSink>(live->Sink()) : nullptr;
        return sink ? &sink->Encoder() : nullptr;
    }
    size_t ListSize(const std::vector<zk::live::ILiveClient*>& list)
    {
        // Connections add and remove clients on other threads, so even the length is read under
        // the semaphore.
        zk::SemaphoreGuard guard(m_camera->Engine().clientListSemaphore);
        return list.size();
    }
    size_t VideoClients() { return ListSize(m_camera->Engine().videoClients); }
    size_t AudioClients() { return ListSize(m_camera->Engine().audioClients); }

    // The parser's summary of a framed stream; it writes the joined video
    // and audio payloads beside the stream.
    QJsonObject Parse(const QString& stream)
    {
        QProcess parser;
        parser.start(QStringLiteral("python3"),
            {zk::test::SourcePath(QStringLiteral("tests/remote/zorv_stream.py")), stream,
                stream + QStringLiteral(".h264"), stream + QStringLiteral(".mulaw")});
        // If the script fails or prints no valid JSON the result is an empty object, which callers
        // have to check before they read fields: a missing number would read as 0.
        parser.waitForFinished(60000);
        return QJsonDocument::fromJson(parser.readAllStandardOutput()).object();
    }
    // The format count the route answers `path` with, and how many audio
    // clients the camera had meanwhile.
    std::pair<int, size_t> FormatsOf(const QString& path, QStringList extra = {})
    {
        // A login may take seconds where a sanitizer slows the password
        // hash: the client is stopped once the header came.
        const QString file = m_data.file(QStringLiteral("route.zorv"));
        // Removes the output of the case before, whose size would otherwise satisfy the wait below
        // at once.
        QFile::remove(file);
        QProcess* curl = Curl(path, QStringLiteral("route.zorv"), 60, extra);
        // Matches neither of the expected counts, 0 and 1, so a client that never appears shows up
        // as a failure.
        size_t audio = 99;
        // Waits for exactly one video client, so the client of an earlier call must be gone by
        // now. The audio list is read right after, which relies on an audio client being listed by
        // then.
        if (WaitUntil([this] { return VideoClients() == 1; }, 30000))
            audio = AudioClients();
        // 46 bytes are the complete header without audio. The format count in byte 4 has arrived
        // by then in either case.
        WaitUntil([&] { return QFileInfo(file).size() >= 46; }, 30000);
        curl->kill();
        curl->waitForFinished(30000);
        const QByteArray stream = ReadAll(file);
        return {stream.size() > 5 && stream.startsWith("zorv") ? int(stream[4]) : -1, audio};
    }
};

// Power of `hz` in `samples` at 8000 Hz (Goertzel).
double PowerAt(const std::vector<int16_t>& samples, size_t from, size_t count, double hz)
{
    // The recursion works like a resonator tuned to hz; at 1000 Hz the factor is 2 * cos(pi / 4),
    // about 1.414. The result grows with the number of samples, so only values taken over the same
    // range can be compared.
    const double k = 2 * std::cos(2 * M_PI * hz / 8000);
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < from + count && i < samples.size(); ++i) {
        const double s0 = samples[i] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

TEST_F(LiveOwnStreamAudio, MulawPacketsAfterTheSecondPictureHoldTheToneForTheStreamsLength)
{
    // 500 Hz until the client's encoder has made two pictures, 1 kHz after:
    // what came before the second picture must not reach the client.
    m_audio = std::make_unique<TestAudioProducer>(
        m_camera->Engine(),
        [](zk::live::ILiveClient* client) {
            // Called on the producer thread for each block and each client. The 20 ms blocks are
            // shorter than the 67 ms between pictures at 15 frames a second, so the change of tone
            // follows the second picture closely.
            const CLiveStreamEncoder* encoder = EncoderOf(client);
            return encoder && encoder->CodedPictures() >= 2 ? 1000.0 : 500.0;
        },
        20);
    QProcess* curl = Curl(QStringLiteral("/video/cam/2?audio=1"), QStringLiteral("tone.zorv"), 20,
        {QStringLiteral("-w"), QStringLiteral("%{time_starttransfer} %{time_total}")});
    ASSERT_TRUE(curl->waitForFinished(60000));
    const QStringList times = QString::fromLatin1(curl->readAllStandardOutput()).split(u' ');
    ASSERT_EQ(times.size(), 2);
    // Counts from the first byte received, which leaves the time for connecting out of the
    // stream's length.
    const double seconds = times[1].toDouble() - times[0].toDouble();
    EXPECT_GT(seconds, 15);

    const QString stream = m_data.file(QStringLiteral("tone.zorv"));
    const QJsonObject parsed = Parse(stream);
    ASSERT_FALSE(parsed.isEmpty());
    EXPECT_EQ(parsed["formats"].toInt(), 2);
    // 40 bytes of BITMAPINFOHEADER and 18 of WAVEFORMATEX.
    EXPECT_EQ(parsed["formatBytes"].toInt(), 58);
    EXPECT_EQ(parsed["video"].toObject()["compression"].toString(), QStringLiteral("H264"));
    const QJsonObject audio = parsed["audio"].toObject();
    // Tag 7 is mu-law. The other fields keep the values of the source PCM, so the byte rate reads
    // 16000 although mu-law itself takes one byte a sample, 8000 a second.
    EXPECT_EQ(audio["tag"].toInt(), 7);
    EXPECT_EQ(audio["channels"].toInt(), 1);
    EXPECT_EQ(audio["rate"].toInt(), 8000);
    EXPECT_EQ(audio["avgBytes"].toInt(), 16000);
    EXPECT_EQ(audio["blockAlign"].toInt(), 2);
    EXPECT_EQ(audio["bits"].toInt(), 16);
    EXPECT_EQ(parsed["firstKey"].toInt(), 1);
    EXPECT_TRUE(parsed["audioClean"].toBool()) << "audio packets: key 0, value 0";
    EXPECT_GE(parsed["videoBeforeAudio"].toInt(), 2);
    EXPECT_GT(parsed["audioPackets"].toInt(), 10);
    EXPECT_EQ(parsed["values"].toArray().size(), 1) << "no clip: every value is 0";

    EXPECT_EQ(ProbeH264(stream + QStringLiteral(".h264")),
        QStringLiteral("640,480,%1").arg(parsed["videoPackets"].toInt()));

    const QString raw = m_data.file(QStringLiteral("tone.s16"));
    QProcess ffmpeg;
    // The joined payloads have no header, so rate and channel count are given on the command line.
    ffmpeg.start(QStringLiteral("ffmpeg"),
        {"-v", "error", "-y", "-f", "mulaw", "-ar", "8000", "-ac", "1", "-i",
            stream + QStringLiteral(".mulaw"), "-f", "s16le", raw});
    ASSERT_TRUE(ffmpeg.waitForFinished(60000));
    const QByteArray bytes = ReadAll(raw);
    std::vector<int16_t> samples(size_t(bytes.size()) / 2);
    std::memcpy(samples.data(), bytes.constData(), samples.size() * 2);
    const double audioSeconds = double(samples.size()) / 8000;
    // Over about 20 seconds this allows 2 seconds of difference, enough for the audio dropped at
    // the start but not for lost or doubled blocks throughout.
    EXPECT_NEAR(audioSeconds, seconds, seconds * 0.1);

    // The strongest frequency of a two-second window, in 2 Hz steps.
    ASSERT_GT(samples.size(), 32000u);
    // Starts halfway, well after the change of tone. With more than 32000 samples at least 16000
    // follow, so the two-second window is always full.
    const size_t window = samples.size() / 2;
    double peakHz = 0, peak = 0;
    for (double hz = 300; hz <= 1600; hz += 2) {
        const double p = PowerAt(samples, window, 16000, hz);
        if (p > peak)
            peak = p, peakHz = hz;
    }
    EXPECT_NEAR(peakHz, 1000, 20);
    // And over the whole stream, no 500 Hz.
    EXPECT_LT(
        PowerAt(samples, 0, samples.size(), 500), PowerAt(samples, 0, samples.size(), 1000) * 1e-3);
}

TEST_F(LiveOwnStreamAudio, RouteAsksForAudioOnlyWhenEveryConditionHolds)
{
    const QString key = QStringLiteral("Cameras\\cam");
    // Consistent in itself, with 3 * 2 = 6 bytes a block and 8000 * 6 = 48000 a second, but the
    // mu-law encoder does not open on three channels. The camera still reports audio, so only the
    // encoder's failure is tested.
    const WAVEFORMATEX threeChannels {WAVE_FORMAT_PCM, 3, 8000, 48000, 6, 16, 0};
    struct Case {
        const char* name;
        const char* path;
        bool cameraAudio;
        bool mulawOpens;
        int webcast;
        bool login; // as a user without the remote-audio right
        int formats;
    };
    // Each row differs from the one that meets all conditions in a single point. The login row has
    // to stay last, since it switches authentication on and the loop does not switch it off again.
    const Case cases[] = {
        {"audio absent", "/video/cam/2", true, true, 1, false, 1},
        {"audio=0", "/video/cam/2?audio=0", true, true, 1, false, 1},
        {"camera without audio", "/video/cam/2?audio=1", false, true, 1, false, 1},
        {"audio_webcast 0", "/video/cam/2?audio=1", true, true, 0, false, 1},
        {"mu-law encoder fails", "/video/cam/2?audio=1", true, false, 1, false, 1},
        {"all conditions met", "/video/cam/2?audio=1", true, true, 1, false, 2},
        {"user without remote audio", "/video/cam/2?audio=1", true, true, 1, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_camera->Camera().SetAudio(
            c.cameraAudio, c.mulawOpens ? TestAudioProducer::kFormat : threeChannels);
        SetRegDword(kRegistryRoot, key, QStringLiteral("audio_webcast"), zk::DWORD(c.webcast));
        QStringList extra;
        if (c.login) {
            SetRegDword(kRegistryRoot, kServer, QStringLiteral("authenticate"), 1);
            const QString user = QStringLiteral("server\\users\\deaf");
            SetRegString(kRegistryRoot, user, QStringLiteral("cHc="), QStringLiteral("password"));
            SetRegDword(kRegistryRoot, user, QStringLiteral("remoteaudio"), 0);
            extra << QStringLiteral("-u") << QStringLiteral("deaf:pw");
        }
        const auto [formats, audioClients] = FormatsOf(QString::fromLatin1(c.path), extra);
        EXPECT_EQ(formats, c.formats);
        // Where the stream carries no audio the camera's list must stay empty too, so that no
        // client is handed blocks it has no use for.
        EXPECT_EQ(audioClients, size_t(c.formats == 2 ? 1 : 0)) << "the camera's audio list";
        // FormatsOf waits for exactly one video client, so the next case may start only when this
        // one has left the list.
        ASSERT_TRUE(WaitUntil([this] { return VideoClients() == 0; }, 10000));
    }
    // Raw H.264 stays bare, audio asked for or not.
    SetRegDword(kRegistryRoot, kServer, QStringLiteral("authenticate"), 0);
    const QString raw = m_data.file(QStringLiteral("raw.h264"));
    QProcess* curl = Curl(QStringLiteral("/h264/cam?audio=1"), QStringLiteral("raw.h264"), 60,
        {QStringLiteral("--http0.9")});
    EXPECT_TRUE(WaitUntil([&] { return QFileInfo(raw).size() >= 4; }, 30000));
    curl->kill();
    curl->waitForFinished(30000);
    EXPECT_TRUE(ReadAll(raw).startsWith(QByteArray("\0\0\0\1", 4)));
}

TEST_F(LiveOwnStreamAudio, CameraStopEndsAudioClientsWithinASecondWithBothListsEmpty)
{
    m_audio = std::make_unique<TestAudioProducer>(m_camera->Engine());
    constexpr int kClients = 16;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            ASSERT_TRUE(m_camera->Start(640, 480));
        }
        std::vector<QProcess*> clients;
        // In the first round the clients have no time limit and end only through the stop. In the
        // second the limits go round 1, 2, 3 seconds, so clients leave by themselves while others
        // still run.
        for (int i = 0; i < kClients; ++i)
            clients.push_back(Curl(QStringLiteral("/video/cam/2?audio=1"),
                QStringLiteral("stop%1.zorv").arg(i), round == 0 ? 0 : 1 + i % 3));
        // Some clients of the second round come and go meanwhile.
        ASSERT_TRUE(WaitUntil([&] { return AudioClients() >= (round == 0 ? kClients : 1); }, 30000))
            << AudioClients();
        // Client 0 has the shortest limit, one second. Waiting for it makes the stop meet a mix of
        // ended and running clients.
        if (round > 0)
            WaitUntil([&] { return clients[0]->state() == QProcess::NotRunning; }, 10000);
        QElapsedTimer timer;
        timer.start();
        m_camera->Stop();
        for (QProcess* client : clients)
            EXPECT_TRUE(client->waitForFinished(5000));
        // One second covers the stop and all 16 clients together, not each of them.
        EXPECT_LT(timer.elapsed(), 1000);
        // Curl can end a little before the server's side has taken its client off the lists, hence
        // the short wait.
        EXPECT_TRUE(WaitUntil([&] { return AudioClients() == 0 && VideoClients() == 0; }, 2000));
    }
}

} // namespace
