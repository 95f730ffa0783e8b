// The Windows Media source: the address rules and the opened stream's plan
// by tables, the read stream over files and a loopback HTTP peer, and whole
// streams from ffmpeg's ASF into a frame ring and an audio sink.

#include "camera/FGCB.h"
#include "sources/WmNetworkSource.h"
#include "tests/peers/PeerProcess.h"
#include "tests/sources/PeerCameraTestSupport.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include "app/RegistryHelpers.h"
#include "platform/clock/Clock.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <sys/stat.h>

extern "C" {
#include <libavutil/log.h>
}

#include <atomic>
#include <ios>
#include <thread>
#include <mutex>

namespace {

using namespace zk::test;
using zk::wm::WmOutput;
using zk::wm::WmOutputType;

// The registry key of the camera in these tests. Camera::KeyPath returns it and the tests read and
// write through it, so both sides meet in the same values.
const QString kKey = QStringLiteral("Cameras\\wm");

TEST(WmAddress, Model5UrlAndAttempts)
{
    struct Row {
        const char* host;
        const char* url;
    };
    for (const Row& row : std::initializer_list<Row> {
             {"cam", "http://cam:8080/s.asf"},
             {"mmsh://cam", "mmsh://cam:8080/s.asf"},
             {"a://b", "a://b:8080/s.asf"},
             {"://x", "http://://x:8080/s.asf"},
         }) {
        EXPECT_EQ(WmModel5Url(QString::fromLatin1(row.host), 8080, QStringLiteral("/s.asf")),
            QString::fromLatin1(row.url))
            << row.host;
    }
    struct Attempts {
        const char* url;
        std::vector<std::string> tried; // "" the plain HTTP fallback
    };
    // The order is part of the rule, since the attempts are made one after another. An http
    // address is first tried as MMS over HTTP and then as plain HTTP, marked by an empty url; mms
    // stands for two transports; the other schemes are tried once, as they are.
    for (const Attempts& row : std::initializer_list<Attempts> {
             {"http://cam:80/s.asf", {"mmsh://cam:80/s.asf", ""}},
             {"mms://cam/s", {"mmsh://cam/s", "mmst://cam/s"}},
             {"mmsh://cam/s", {"mmsh://cam/s"}},
             {"mmst://cam/s", {"mmst://cam/s"}},
             {"rtsp://cam/s", {"rtsp://cam/s"}},
         }) {
        std::vector<std::string> tried;
        for (const zk::wm::WmUrlAttempt& a : zk::wm::WmUrlAttempts(row.url))
            tried.push_back(a.url);
        EXPECT_EQ(tried, row.tried) << row.url;
    }
}

WmOutput Video(int w, int h)
{
    WmOutput o;
    o.type = WmOutputType::Video;
    o.width = w;
    o.height = h;
    return o;
}
// Takes the rate first and the channels second, while WmAudioFormat lists channels, bits and rate:
// Audio(22050, 2) matches {2, 16, 22050}.
WmOutput Audio(int rate, int channels, int bits = 16)
{
    WmOutput o;
    o.type = WmOutputType::Audio;
    o.sampleRate = rate;
    o.channels = channels;
    o.bitsPerSample = bits;
    return o;
}

TEST(WmOpened, PlanByOutputsAndCamera)
{
    // The fields are the configured size, whether sound is on, where the sound comes from, and the
    // configured sound format. A source of -1 takes the sound out of the stream; the 3 used below
    // means that it comes from elsewhere.
    const WmCameraFormat wantsAudio {{640, 480}, true, -1, {1, 16, 8000}};
    const WmCameraFormat sameAsStream {{320, 240}, true, -1, {2, 16, 22050}};
    const WmCameraFormat noNetworkAudio {{320, 240}, true, 3, {1, 16, 8000}};
    const WmCameraFormat audioOff {{320, 240}, false, -1, {1, 16, 8000}};
    // One expected plan. An unset size or audio means that nothing is to be written to the
    // camera's settings, not that the stream lacks it.
    struct Row {
        const char* name;
        std::vector<WmOutput> outputs;
        WmCameraFormat camera;
        zk::HRESULT result;
        std::optional<QSize> size;
        std::optional<WmAudioFormat> audio;
        bool restart;
        bool deselect;
        bool deliverAudio;
    };
    // A size or sound that differs from the camera's is written and a restart armed. "As
    // configured" lists the sound first, so outputs have to be told apart by type and not by
    // position. A sound stream that the camera does not use is deselected, and then its format is
    // not checked either: a rate of 1000000 fails the plan when sound is wanted and passes when it
    // is off.
    const std::vector<Row> rows {
        {"new size and sound", {Video(320, 240), Audio(22050, 2)}, wantsAudio, zk::S_OK,
            QSize(320, 240), WmAudioFormat {2, 16, 22050}, true, false, true},
        {"as configured", {Audio(22050, 2), Video(320, 240)}, sameAsStream, zk::S_OK, {}, {},
            false, false, true},
        {"camera sound from elsewhere", {Video(320, 240), Audio(22050, 2)}, noNetworkAudio,
            zk::S_OK, {}, {}, false, true, false},
        {"camera sound off", {Video(320, 240), Audio(22050, 2)}, audioOff, zk::S_OK, {}, {},
            false, true, false},
        {"video only", {Video(320, 240)}, wantsAudio, zk::S_OK, QSize(320, 240), {}, true, false,
            false},
        {"absurd size", {Video(9000, 240), Audio(22050, 2)}, wantsAudio, zk::E_FAIL, {}, {}, false,
            false, false},
        {"tiny size", {Video(8, 8)}, sameAsStream, zk::E_FAIL, {}, {}, false, false, false},
        {"six channels", {Video(320, 240), Audio(22050, 6)}, wantsAudio, zk::E_FAIL, {}, {}, false,
            false, false},
        {"absurd rate", {Video(320, 240), Audio(1000000, 2)}, wantsAudio, zk::E_FAIL, {}, {},
            false, false, false},
        {"absurd rate unused", {Video(320, 240), Audio(1000000, 2)}, audioOff, zk::S_OK, {}, {},
            false, true, false},
    };
    for (const Row& row : rows) {
        const WmOpenedPlan plan = PlanOpenedStream(row.outputs, row.camera);
        EXPECT_EQ(plan.result, row.result) << row.name;
        // For a refused stream only the result counts; the other fields of the plan are not looked
        // at.
        if (zk::FAILED(row.result))
            continue;
        EXPECT_EQ(plan.writeSize, row.size) << row.name;
        EXPECT_EQ(plan.writeAudio.has_value(), row.audio.has_value()) << row.name;
        // Presence was compared one line above, so this guard only keeps the test from reading an
        // unset value after that check has failed.
        if (row.audio && plan.writeAudio) {
            EXPECT_TRUE(*plan.writeAudio == *row.audio) << row.name;
        }
        EXPECT_EQ(plan.armRestart, row.restart) << row.name;
        // The delay is set in every accepted plan, also when no restart is armed.
        EXPECT_EQ(plan.timerMs, 250u);
        EXPECT_EQ(plan.deselectAudio, row.deselect) << row.name;
        EXPECT_EQ(plan.deliverAudio, row.deliverAudio) << row.name;
    }
}

// ---------------------------------------------------------------------------

class WmPeer {
public:
    // Builds the command line but starts nothing; Start does that. The log path is made from
    // m_dir, so m_dir has to be declared before m_log. Further options for the script go to the
    // end of the line.
    explicit WmPeer(const QStringList& extra = {})
        : m_log(m_dir.filePath(QStringLiteral("requests.log")))
    {
        // The port is passed as the text {port}, since it is not known here; the tests ask Port()
        // for the real one.
        m_peer = std::make_unique<PeerProcess>(QStringLiteral("python3"),
            QStringList {SourcePath(QStringLiteral("tests/peers/wm_http_camera.py")),
                QStringLiteral("--port"), QStringLiteral("{port}"), QStringLiteral("--log"), m_log}
                + extra);
    }
    bool Start() { return m_peer->start(); }
    uint16_t Port() const { return m_peer->port(); }
    QString Error() const { return m_peer->error(); }
    // Reads the log file again on each call, so a test can poll it to see a request arrive while a
    // client is still waiting for its answer.
    std::vector<QJsonObject> Requests() const { return ReadJsonLines(m_log); }

private:
    // Destroyed last, after the peer process object that was told to write its log in here.
    QTemporaryDir m_dir;
    QString m_log;
    std::unique_ptr<PeerProcess> m_peer;
};

// Test media made by ffmpeg, once per program.
class WmMedia {
public:
    // A static local, so all tests share one directory of media and each file is encoded once. The
    // directory is removed when the program ends.
    static WmMedia& Get()
    {
        static WmMedia media;
        return media;
    }
    QString Asf(int seconds, int width = 320, int height = 240, int fps = 10)
    {
        // The name carries every parameter, as in bars-10-320x240-10.asf, so an existing file is
        // known to be the right one and can be used again.
        const QString path = m_dir.filePath(
            QStringLiteral("bars-%1-%2x%3-%4.asf").arg(seconds).arg(width).arg(height).arg(fps));
        if (!QFile::exists(path))
            Make(path, seconds, width, height, fps, QStringLiteral("asf"));
        return path;
    }
    QString AsfStream(int seconds)
    {
        // Size and frame rate are fixed for this kind, so the length alone tells the files apart.
        const QString path = m_dir.filePath(QStringLiteral("bars-%1.asf_stream").arg(seconds));
        if (!QFile::exists(path))
            Make(path, seconds, 320, 240, 10, QStringLiteral("asf_stream"));
        return path;
    }
    QString Dir() const { return m_dir.path(); }

private:
    static void Make(const QString& path, int seconds, int width, int height, int fps,
        const QString& format)
    {
        QProcess p;
        // Both generated inputs are endless; the -t option is what ends the run.
        p.start(QStringLiteral("ffmpeg"),
            {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("smptebars=size=%1x%2:rate=%3").arg(width).arg(height).arg(fps),
                QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("sine=f=440:r=22050"), QStringLiteral("-t"),
                QString::number(seconds), QStringLiteral("-ac"), QStringLiteral("2"),
                QStringLiteral("-c:v"), QStringLiteral("wmv2"), QStringLiteral("-c:a"),
                QStringLiteral("wmav2"), QStringLiteral("-f"), format, path});
        // Nothing is reported from here. A test notices a failed run by the file being missing or
        // not opening.
        p.waitForFinished(120000);
    }
    QTemporaryDir m_dir;
};

TEST(CReadStreamFile, SeekStatAndWhatItDoesNotDo)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bytes"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    QByteArray bytes;
    // The period of 251 is prime, so blocks of a round size do not line up with it, and a read
    // from the wrong offset is very likely to give another value.
    for (int i = 0; i < 5000; ++i)
        bytes.append(char(i % 251));
    f.write(bytes);
    // Closed first so that all bytes are in the file before the stream opens it.
    f.close();

    CReadStream stream;
    ASSERT_EQ(stream.Open(path, QString(), 0, QString(), QString()), zk::S_OK);
    EXPECT_TRUE(stream.Seekable());
    uint64_t position = 0;
    // The second argument is the origin: 0 is the start, 1 the current position and 2 the end.
    // Thus -50 from the end of 5000 bytes is 4950, and an origin of 3 is refused.
    EXPECT_EQ(stream.Seek(100, 0, position), zk::S_OK);
    EXPECT_EQ(position, 100u);
    EXPECT_EQ(stream.Seek(-50, 2, position), zk::S_OK);
    EXPECT_EQ(position, 4950u);
    char c = 0;
    uint32_t got = 0;
    EXPECT_EQ(stream.Read(&c, 1, got), zk::S_OK);
    EXPECT_EQ(got, 1u);
    // Proves that the seek moved the data and not just the reported position: the byte at 4950 is
    // 4950 % 251 = 181. The casts matter because char may be signed.
    EXPECT_EQ(uint8_t(c), uint8_t(4950 % 251));
    EXPECT_EQ(stream.Seek(0, 3, position), zk::E_INVALIDARG);
    ReadStreamStat stat;
    // The stream has no name to give, so Stat works only when the caller says that it does not
    // want one.
    EXPECT_EQ(stream.Stat(stat, 0), zk::E_INVALIDARG);
    ASSERT_EQ(stream.Stat(stat, STATFLAG_NONAME), zk::S_OK);
    EXPECT_EQ(stat.type, STGTY_STREAM);
    EXPECT_EQ(stat.size, 5000u);
    // The stream is for reading only; each of the other operations must answer that it is not
    // implemented and not pretend to succeed.
    for (zk::HRESULT hr : {stream.Write(), stream.SetSize(), stream.CopyTo(), stream.Commit(),
             stream.Revert(), stream.LockRegion(), stream.UnlockRegion(), stream.Clone()})
        EXPECT_EQ(hr, zk::E_NOTIMPL);

    // A pipe or a device is refused; a FIFO without a writer does not hold
    // the open.
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    // The second path is an endless device. Both have to be refused at Open, before a read could
    // wait or run on for ever.
    for (const QString& other : {fifo, QStringLiteral("/dev/zero")}) {
        CReadStream s;
        EXPECT_EQ(s.Open(other, QString(), 0, QString(), QString()), zk::E_FAIL)
            << other.toStdString();
    }
}

TEST(CReadStreamHttp, ForwardSeekStatusesAndEnd)
{
    // The peer serves 100000 bytes at /pattern, and the checks below expect byte i to be i % 251,
    // as in the file test.
    WmPeer peer({QStringLiteral("--pattern-bytes"), QStringLiteral("100000")});
    ASSERT_TRUE(peer.Start()) << peer.Error().toStdString();
    {
        CReadStream missing;
        // An HTTP status comes back with the top bit set, which makes it a failure code: 404 is
        // 0x194 and gives 0x80000194.
        EXPECT_EQ(missing.Open(QStringLiteral("/nothing"), QStringLiteral("127.0.0.1"), peer.Port(),
                      QStringLiteral("admin"), QStringLiteral("pw")),
            zk::HRESULT(0x80000194u));
    }
    CReadStream stream;
    ASSERT_EQ(stream.Open(QStringLiteral("/pattern"), QStringLiteral("127.0.0.1"), peer.Port(),
                  QStringLiteral("admin"), QStringLiteral("pw")),
        zk::S_OK);
    EXPECT_FALSE(stream.Seekable());
    ReadStreamStat stat;
    EXPECT_EQ(stream.Stat(stat, 0), zk::E_INVALIDARG);
    ASSERT_EQ(stream.Stat(stat, STATFLAG_NONAME), zk::S_OK);
    // Over HTTP the size is a fixed constant and not the 100000 bytes that the peer will send, so
    // a caller cannot find the end by it.
    EXPECT_EQ(stat.size, kHttpStreamSize);
    uint64_t position = 0;
    // Only forward moves work here. A backward seek reports success and stays where it is, so a
    // caller has to look at the returned position; a seek from the end is refused, as the end is
    // not known.
    EXPECT_EQ(stream.Seek(30000, 0, position), zk::S_OK);
    EXPECT_EQ(position, 30000u);
    EXPECT_EQ(stream.Seek(-100, 1, position), zk::S_OK);
    EXPECT_EQ(position, 30000u) << "backward leaves the position";
    EXPECT_EQ(stream.Seek(10, 2, position), zk::E_INVALIDARG);
    EXPECT_EQ(stream.Seek(1000, 1, position), zk::S_OK);
    EXPECT_EQ(position, 31000u);
    uint8_t byte = 0;
    uint32_t got = 0;
    ASSERT_EQ(stream.Read(&byte, 1, got), zk::S_OK);
    // 31000 % 251 is 127. The byte shows that the data really moved on by 30000 and then by 1000.
    EXPECT_EQ(byte, uint8_t(31000 % 251));
    // The end: reads give 0 bytes, at once, every time.
    std::vector<char> buffer(65536);
    // Counts the 31000 bytes passed over by the seeks and the one byte read above.
    uint64_t total = 31001;
    int calls = 0;
    for (;;) {
        // A read may give fewer bytes than asked for, so only a count of 0 marks the end, and it
        // comes with S_OK.
        ASSERT_EQ(stream.Read(buffer.data(), uint32_t(buffer.size()), got), zk::S_OK);
        total += got;
        if (got == 0)
            break;
        // Bounds the loop, so a stream that never reports its end fails the test and does not hang
        // it.
        ASSERT_LT(++calls, 1000);
    }
    EXPECT_EQ(total, 100000u);
    EXPECT_EQ(stream.Read(buffer.data(), 10, got), zk::S_OK);
    EXPECT_EQ(got, 0u);
}

// ---------------------------------------------------------------------------

class Camera final : public IXServerCamera {
public:
    QString RegistryRoot() const override { return kRegistryRoot; }
    QString KeyPath() const override { return kKey; }
    // In units of 100 ns this is 100 ms a picture, which fits the 10 pictures a second of the test
    // streams.
    uint32_t IntervalHns() const override { return 1000000; }
    QSize FrameSize() const override { return size; }
    bool AudioOn() const override { return audioOn; }
    int AudioType() const override { return audioType; }
    void SetError(zk::HRESULT, const QString&) override { }
    // Only records the request. No timer runs and nothing restarts; a test looks at the list and
    // plays the restart itself.
    void ArmTimer(unsigned id, unsigned ms) override
    {
        std::lock_guard lock(mutex);
        timers.emplace_back(id, ms);
    }
    // The defaults match the test stream, with -1 for sound out of the stream, so an open asks for
    // no restart unless a test changes them. These three have no lock and are set before the
    // source is opened.
    QSize size {320, 240};
    bool audioOn = true;
    int audioType = -1;
    std::mutex mutex;
    std::vector<std::pair<unsigned, unsigned>> timers;
};

// Stands where the source delivers its sound and counts the bytes. Pictures do not come this way
// in these tests, they go to the ring, so Deliver just refuses. The count is atomic because the
// source delivers while the test thread reads it.
class AudioSink final : public JpegHandOff {
public:
    JpegHandOffResult Deliver(QByteArrayView, const JpegHandOffOptions&, QSize&) override
    {
        return JpegHandOffResult::Unreadable;
    }
    void DeliverAudio(uint8_t*, long length) override { bytes += uint64_t(length); }
    std::atomic<uint64_t> bytes {0};
};

// Joins a source to a frame ring, a sound counter and a temporary registry. Services passes
// addresses of the members below, so a source must not outlive the fixture; each test keeps it as
// a local. The usual order is to set the camera and registry values, then Open, Start, wait on the
// counters, and Stop.
class WmSourceIntegration : public ::testing::Test {
protected:
    TempDataRoot root;
    Camera camera;
    FGCB ring {&zk::SystemClock()};
    std::shared_ptr<AudioSink> audio = std::make_shared<AudioSink>();
    // Written by the source: true after Start and false again after Stop.
    std::atomic<bool> reading {false};
    // The way to break off a source from outside. The source asks for it through the `interrupted`
    // function.
    std::atomic<bool> quit {false};
    std::atomic<uint64_t> pictures {0};

    void SetUp() override
    {
        // Damaged streams are part of the tests: the decoders' complaints
        // are not.
        av_log_set_level(AV_LOG_FATAL);
        ASSERT_TRUE(ring.Reset(320, 240, 1000000, 0));
        // The usual model in these tests. Those that want the reader to open the address by itself
        // change it to kWmReaderOpensUrlModel before they call Open.
        SetDevice(6);
        // The same sound format as the test stream, so that by default there is nothing to write
        // back and no restart.
        SetRegDword(kRegistryRoot, kKey, QStringLiteral("audio_samplerate"), 22050);
        SetRegDword(kRegistryRoot, kKey, QStringLiteral("audio_channels"), 2);
        SetRegDword(kRegistryRoot, kKey, QStringLiteral("audio_bits"), 16);
    }
    static void SetDevice(int model)
    {
        SetRegDword(kRegistryRoot, kKey, QStringLiteral("ip_device"), zk::DWORD(model));
    }
    // A test that checks a time limit hands in its own clock; the others run on the system's.
    WmSourceServices Services(zk::Clock* clock = &zk::SystemClock())
    {
        WmSourceServices s;
        s.camera = &camera;
        s.clock = clock;
        s.pictures.createScaler = [this](int format) { return ring.CreateScaler(format); };
        // The picture is put into the ring before it is counted, so a test that has seen the count
        // rise knows that the ring was already given that picture.
        s.pictures.putPicture = [this](const AVFrame* picture) {
            ring.PutDecodedPicture(picture);
            pictures.fetch_add(1);
        };
        s.audio = audio;
        s.interrupted = [this] { return quit.load(); };
        s.reading = &reading;
        return s;
    }
    // Pictures a second into the ring and sound bytes a second over `ms`.
    std::pair<double, double> Rates(int ms)
    {
        FrameView frame;
        // Emptied before the counters are read, and again all through the measurement, so the ring
        // is never left full of unread frames.
        while (ring.ReadFrame(&frame, false)) { }
        const uint64_t p0 = pictures.load();
        const uint64_t a0 = audio->bytes.load();
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            while (ring.ReadFrame(&frame, false)) { }
            QThread::msleep(20);
        }
        // Divides by the time really passed and not by `ms`, since the sleeps of 20 ms can run
        // past the end. 40 pictures in 4.0 s give 10 a second.
        const double s = t.elapsed() / 1000.0;
        return {(pictures.load() - p0) / s, (audio->bytes.load() - a0) / s};
    }
};

TEST_F(WmSourceIntegration, PlainHttpWritesTheStreamFormatThenFlows)
{
    WmPeer peer;
    ASSERT_TRUE(peer.Start()) << peer.Error().toStdString();
    // A camera set up for another size and sound: the stream's are written
    // and the restart asked for.
    camera.size = QSize(640, 480);
    // Together with the size above, nothing in the settings matches the stream now, so each value
    // read back below, apart from the 16 bits, must have been written by Open.
    SetRegDword(kRegistryRoot, kKey, QStringLiteral("audio_samplerate"), 8000);
    SetRegDword(kRegistryRoot, kKey, QStringLiteral("audio_channels"), 1);
    {
        // The block ends the first source before the second one is opened, as a real restart
        // would.
        CWmNetworkSource source(Services());
        ASSERT_EQ(source.Open(QStringLiteral("/live.asf"), QStringLiteral("127.0.0.1"), peer.Port(),
                      QStringLiteral("admin"), QStringLiteral("pw")),
            zk::S_OK);
        EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, QStringLiteral("xres"), 0), 320u);
        EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, QStringLiteral("yres"), 0), 240u);
        EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, QStringLiteral("audio_samplerate"), 0), 22050u);
        EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, QStringLiteral("audio_bits"), 0), 16u);
        EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, QStringLiteral("audio_channels"), 0), 2u);
        std::lock_guard lock(camera.mutex);
        ASSERT_FALSE(camera.timers.empty());
        // The restart is asked for through the timer, 250 ms later, and not carried out inside
        // Open.
        EXPECT_EQ(camera.timers.front(), std::make_pair(kResizeRestartTimerId, 250u));
    }
    // After the restart at the stream's values.
    camera.size = QSize(320, 240);
    CWmNetworkSource source(Services());
    ASSERT_EQ(source.Open(QStringLiteral("/live.asf"), QStringLiteral("127.0.0.1"), peer.Port(),
                  QStringLiteral("admin"), QStringLiteral("pw")),
        zk::S_OK);
    // The sound format needs no change here, as the first Open has already written it to the
    // registry; the camera's size was set by hand.
    EXPECT_FALSE(source.Opened().armRestart);
    ASSERT_EQ(source.Start(), zk::S_OK);
    EXPECT_TRUE(reading.load());
    // Waits for the first pictures so that connecting and decoder start-up stay out of the
    // measured rates.
    ASSERT_TRUE(WaitUntil([&] { return pictures.load() >= 5; }, 20000));
    const auto [fps, bytesPerSecond] = Rates(4000);
    EXPECT_NEAR(fps, 10.0, 1.0);
    // 22050 samples a second, 2 channels and 2 bytes a sample make 88200 bytes, and the 5 %
    // allowed are 4410.
    EXPECT_NEAR(bytesPerSecond, 88200.0, 88200.0 * 0.05);
    // Upright bars: the top of the picture has the bars' white, its bottom
    // the darker rows.
    FrameView frame;
    // Rates has emptied the ring, so this waits for the next frame.
    ASSERT_TRUE(WaitUntil([&] { return ring.ReadFrame(&frame, false); }, 5000));
    const QImage image = frame.ToImage();
    // Row 20 is near the top of 240 rows and row 220 near the bottom. A picture stored upside down
    // would fail both checks.
    EXPECT_GT(qGray(image.pixel(10, 20)), 150);
    EXPECT_LT(qGray(image.pixel(10, 220)), 120);
    EXPECT_EQ(source.Stop(), zk::S_OK);
    EXPECT_FALSE(reading.load());
    // No credentials left the camera's host, and none travel in a URL.
    for (const QJsonObject& r : peer.Requests())
        EXPECT_FALSE(r[QStringLiteral("line")].toString().contains(QStringLiteral("pw")));
}

TEST_F(WmSourceIntegration, WithoutNetworkAudioNoSoundIsDecoded)
{
    WmPeer peer;
    ASSERT_TRUE(peer.Start()) << peer.Error().toStdString();
    // Not -1, so the camera takes its sound from somewhere else although the stream carries some.
    camera.audioType = 2;
    CWmNetworkSource source(Services());
    ASSERT_EQ(source.Open(QStringLiteral("/live.asf"), QStringLiteral("127.0.0.1"), peer.Port(),
                  QString(), QString()),
        zk::S_OK);
    EXPECT_TRUE(source.Opened().deselectAudio);
    ASSERT_EQ(source.Start(), zk::S_OK);
    // Ten pictures are about a second of the stream, time enough for sound to show up if it were
    // still being decoded.
    ASSERT_TRUE(WaitUntil([&] { return pictures.load() >= 10; }, 20000));
    EXPECT_EQ(audio->bytes.load(), 0u);
}

TEST_F(WmSourceIntegration, LocalFilePlaysInRealTime)
{
    // 10 s at 10 pictures a second are 100 pictures; the last one is due 9.9 s after the first.
    const QString file = WmMedia::Get().Asf(10);
    ASSERT_TRUE(QFile::exists(file));
    CWmNetworkSource source(Services());
    ASSERT_EQ(source.Open(file, QString(), 0, QString(), QString()), zk::S_OK);
    ASSERT_EQ(source.Start(), zk::S_OK);
    // From the first picture (at 0 s) to the last (at 9.9 s): the decoders'
    // start-up is not part of the pace.
    ASSERT_TRUE(WaitUntil([&] { return pictures.load() >= 1; }, 10000, 2));
    QElapsedTimer t;
    t.start();
    FrameView frame;
    // The ring is emptied on every poll so that it does not fill up while the test only counts.
    ASSERT_TRUE(WaitUntil(
        [&] {
            while (ring.ReadFrame(&frame, false)) { }
            return pictures.load() >= 100;
        },
        30000, 2));
    const double seconds = t.elapsed() / 1000.0;
    // A source that read as fast as it could would be done far too early, and one that waited too
    // long after each picture would drift past the half second allowed.
    EXPECT_NEAR(seconds, 9.9, 0.5);
}

TEST_F(WmSourceIntegration, BrokenStreamsDeliverNothingWrong)
{
    const QString good = WmMedia::Get().Asf(2);
    QFile f(good);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    QTemporaryDir dir;
    struct Row {
        const char* name;
        QByteArray bytes;
    };
    // Damages every 97th byte from offset 6000 on and leaves the start alone. XOR with a non-zero
    // value is sure to change each byte it touches.
    QByteArray garbled = bytes;
    for (qsizetype i = 6000; i < garbled.size(); i += 97)
        garbled[i] = char(garbled[i] ^ 0x5A);
    // Damages the beginning instead: every 7th byte from 30 up to 2000. The size check keeps the
    // loop inside a shorter file.
    QByteArray badHeader = bytes;
    for (qsizetype i = 30; i < 2000 && i < badHeader.size(); i += 7)
        badHeader[i] = char(0xFF);
    for (const Row& row : std::initializer_list<Row> {{"truncated header", bytes.left(300)},
             {"truncated data", bytes.left(bytes.size() / 2)}, {"garbled data", garbled},
             {"garbled header", badHeader}, {"empty", QByteArray()}}) {
        const QString path = dir.filePath(QString::fromLatin1(row.name));
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(row.bytes);
        out.close();
        WmSourceServices s = Services();
        // Without pacing the source does not wait for the pictures' times, so more of the damaged
        // data is read in the short wait below.
        s.pace = false;
        CWmNetworkSource source(s);
        const zk::HRESULT hr = source.Open(path, QString(), 0, QString(), QString());
        // Whether a damaged file opens is left free, as that depends on where the damage lies.
        // Once it does open, Start has to work and the source has to live through the data.
        if (zk::SUCCEEDED(hr)) {
            EXPECT_EQ(source.Start(), zk::S_OK);
            QThread::msleep(300);
        }
        // Stop must succeed in both cases, also after an Open that failed and a source that was
        // never started.
        EXPECT_EQ(source.Stop(), zk::S_OK) << row.name;
    }
}

TEST_F(WmSourceIntegration, OpenBoundAndQuit)
{
    WmPeer peer;
    ASSERT_TRUE(peer.Start()) << peer.Error().toStdString();
    SetDevice(kWmReaderOpensUrlModel);
    // The server takes the request and never answers: the open ends when
    // 12 s pass on the clock, not before.
    {
        // The 12 s are counted on this clock, which moves only by Advance, so the limit can be
        // tested to the millisecond without waiting for it.
        zk::TestClock clock(1000);
        CWmNetworkSource source(Services(&clock));
        // 1 stands for "Open has not returned yet"; the results checked below are different
        // values.
        std::atomic<zk::HRESULT> hr {1};
        std::thread opener([&] {
            hr = source.Open(QStringLiteral("/hang"), QStringLiteral("127.0.0.1"), peer.Port(),
                QString(), QString());
        });
        // The request in the peer's log shows that Open is already waiting for the answer. Moving
        // the clock earlier could fall before the wait has begun.
        ASSERT_TRUE(WaitUntil([&] { return peer.Requests().size() == 1; }, 20000));
        clock.Advance(11999);
        // Real time, to give the opener a chance to return too early. After 11999 ms it must still
        // be waiting; the one millisecond more completes the 12 s.
        QThread::msleep(200);
        EXPECT_EQ(hr.load(), 1);
        clock.Advance(1);
        opener.join();
        EXPECT_EQ(hr.load(), kWaitTimeoutResult) << std::hex << hr.load();
    }
    // The thread's quit ends the wait at once.
    {
        zk::TestClock clock(1000);
        // This clock is never advanced, so the time limit cannot be what ends the wait; only the
        // quit flag can.
        CWmNetworkSource source(Services(&clock));
        std::atomic<zk::HRESULT> hr {1};
        std::atomic<int64_t> returnedMs {-1};
        QElapsedTimer t;
        std::thread opener([&] {
            hr = source.Open(QStringLiteral("/hang"), QStringLiteral("127.0.0.1"), peer.Port(),
                QString(), QString());
            returnedMs = t.elapsed();
        });
        // The log still holds the request of the first block, so the second one makes two.
        ASSERT_TRUE(WaitUntil([&] { return peer.Requests().size() == 2; }, 20000));
        // Started before the flag is set, so the measured time covers the whole way from the quit
        // to the return of Open.
        t.start();
        quit = true;
        opener.join();
        EXPECT_EQ(hr.load(), kWmOpenAborted) << std::hex << hr.load();
        EXPECT_LT(returnedMs.load(), 100);
    }
}

TEST_F(WmSourceIntegration, RedirectCarriesNoCredentialsToAnotherHost)
{
    // The extra address lets the same peer play the other host; the log tells by its "server"
    // field which address took a request.
    WmPeer peer({QStringLiteral("--bind"), QStringLiteral("127.0.0.2")});
    ASSERT_TRUE(peer.Start()) << peer.Error().toStdString();
    // The byte stream's client does not follow a redirect: the status comes
    // back with the top bit set.
    {
        CReadStream stream;
        // The redirect status 302 is 0x12E, so it comes back as 0x8000012E.
        EXPECT_EQ(stream.Open(QStringLiteral("/redirect"), QStringLiteral("127.0.0.1"),
                      peer.Port(), QStringLiteral("admin"), QStringLiteral("secret-pw")),
            zk::HRESULT(0x8000012Eu));
    }
    // The reader's own attempt follows it, with no credentials anywhere.
    SetDevice(kWmReaderOpensUrlModel);
    {
        CWmNetworkSource source(Services());
        EXPECT_TRUE(zk::FAILED(source.Open(QStringLiteral("/redirect"), QStringLiteral("127.0.0.1"),
            peer.Port(), QStringLiteral("admin"), QStringLiteral("secret-pw"))));
    }
    // Counts the requests at the other address. Without the check at the end, the header test
    // would also pass if no redirect had ever been followed.
    int elsewhere = 0;
    for (const QJsonObject& r : peer.Requests()) {
        const QJsonObject headers = r[QStringLiteral("headers")].toObject();
        EXPECT_FALSE(r[QStringLiteral("line")].toString().contains(QStringLiteral("secret")));
        if (r[QStringLiteral("server")].toString() == QStringLiteral("127.0.0.2")) {
            ++elsewhere;
            EXPECT_FALSE(headers.contains(QStringLiteral("authorization")));
        } else {
            // At the camera's own address the header must be there exactly when the request does
            // not come from the MMS client, which is known by a user agent that starts with
            // NSPlayer. Both directions are checked: credentials missing from the byte stream's
            // request would fail as well.
            EXPECT_EQ(headers.contains(QStringLiteral("authorization")),
                !headers[QStringLiteral("user-agent")].toString().startsWith(
                    QStringLiteral("NSPlayer")))
                << "credentials go to the camera's host, never with the MMS request";
        }
    }
    EXPECT_GE(elsewhere, 1);
}

TEST_F(WmSourceIntegration, Model5ReadsMmsOverHttpAndFallsBackToPlainHttp)
{
    // The peer is given a ready 10 s stream to send, so the pictures counted below come from a
    // known file.
    WmPeer peer({QStringLiteral("--stream-file"), WmMedia::Get().AsfStream(10),
        QStringLiteral("--chunk-ms"), QStringLiteral("5")});
    ASSERT_TRUE(peer.Start()) << peer.Error().toStdString();
    SetDevice(kWmReaderOpensUrlModel);
    // The first path is read as MMS over HTTP. The second works only by the fallback, which is the
    // second attempt for an http address in the table of attempts above.
    for (const QString& path : {QStringLiteral("/mmsh.asf"), QStringLiteral("/live.asf")}) {
        // Set back for each path, so pictures of the first round cannot satisfy the second. The
        // first source is already destroyed by then and adds no more.
        pictures = 0;
        CWmNetworkSource source(Services());
        ASSERT_EQ(source.Open(path, QStringLiteral("127.0.0.1"), peer.Port(), QString(), QString()),
            zk::S_OK)
            << path.toStdString();
        ASSERT_EQ(source.Start(), zk::S_OK);
        EXPECT_TRUE(WaitUntil([&] { return pictures.load() >= 10 && audio->bytes.load() > 0; }, 20000))
            << path.toStdString();
    }
}

TEST_F(WmSourceIntegration, DestroyedRightAfterStopWhileSamplesFlow)
{
    const QString file = WmMedia::Get().Asf(2);
    // Repeated because the moment at which Stop meets the running delivery differs from round to
    // round.
    for (int i = 0; i < 50; ++i) {
        WmSourceServices s = Services();
        // Without pacing the samples come one right after another, which makes it likely that one
        // is under way when Stop is called.
        s.pace = false;
        auto source = std::make_unique<CWmNetworkSource>(s);
        ASSERT_EQ(source->Open(file, QString(), 0, QString(), QString()), zk::S_OK);
        ASSERT_EQ(source->Start(), zk::S_OK);
        const uint64_t before = pictures.load();
        // Waits for a fresh picture so that Stop falls into the flow and not before it. The result
        // is not used: a round without one still tests the teardown.
        WaitUntil([&] { return pictures.load() > before; }, 10000, 1);
        source->Stop();
        // Read once Stop has returned; from here on the count may not change.
        const uint64_t after = pictures.load();
        source.reset();
        // Leaves a late callback a moment to show itself after the source is gone, either by a
        // raised count or by touching the destroyed object.
        QThread::msleep(2);
        EXPECT_EQ(pictures.load(), after) << "a picture after Stop";
    }
}

} // namespace
