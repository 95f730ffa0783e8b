// The RTSP client against GStreamer's RTSP server on loopback: H.264 as
// single units, STAP-A and FU-A with AAC, PCMU or PCMA, JPEG of both
// samplings and with restart markers, MPEG-4 with its configuration in the
// stream or only in the description, with no, Basic or Digest authorisation.
// Each row checks the picture rate, the colours of the bars in the frame ring
// and the sound's byte rate and tone; the keep-alive and a server restart
// are checked on their own.
#include "camera/FGCB.h"
#include "sources/IpCamSocket.h"
#include "sources/RtspReceive.h"
#include "tests/peers/PeerProcess.h"
#include "tests/sources/RtspTestDoubles.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include "app/RegistryHelpers.h"
#include "platform/clock/Clock.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <cmath>

extern "C" {
#include <libavutil/frame.h>
}

namespace {

using namespace zk::test;

// Shared by Camera::KeyPath, the fixture's SetUp and the tests, so a setting a test writes lands
// under the key the camera double names to the client.
const QString kKey = QStringLiteral("Cameras\\gst");

// Stands in for the camera the socket belongs to. It acts on nothing: errors and timer requests
// are only stored, and the tests read an empty list as "the stream came up without complaint or
// restart".
class Camera final : public IXServerCamera {
public:
    QString RegistryRoot() const override { return kRegistryRoot; }
    QString KeyPath() const override { return kKey; }
    // In units of 100 ns this is 66.67 ms, fifteen pictures a second. It has to agree with the
    // interval given to ring.Reset and with the 15/1 of the sources.
    uint32_t IntervalHns() const override { return 666666; }
    QSize FrameSize() const override { return size; }
    bool AudioOn() const override { return audioOn; }
    int AudioType() const override { return -1; }
    void SetError(zk::HRESULT, const QString& text) override { errors.push_back(text); }
    // Keeps the id and drops the delay. No timer ever fires from here, so a restart the client
    // asks for shows up as an entry and does not disturb the stream.
    void ArmTimer(unsigned id, unsigned) override { timers.push_back(id); }
    QSize size {320, 240};
    bool audioOn = true;
    std::vector<QString> errors;
    std::vector<unsigned> timers;
};

// Takes the sound at the end of the client's path. The fixture holds it by shared_ptr next to the
// socket, so the totals can still be read while the socket streams.
class AudioSink final : public JpegHandOff {
public:
    // Turns every JPEG down. The pictures the tests compare arrive decoded instead, through the
    // DecodedPictureTarget that Connect fills in.
    JpegHandOffResult Deliver(QByteArrayView, const JpegHandOffOptions&, QSize&) override
    {
        return JpegHandOffResult::Unreadable;
    }
    void DeliverAudio(uint8_t* pcm, long length) override
    {
        // Samples are stored only once MeasureRates has set the flag, so the sound of the start-up
        // does not enter the tone. The byte count below runs regardless, which lets a row without
        // sound prove that nothing came.
        if (keep)
            pcm16.append(reinterpret_cast<char*>(pcm), length);
        bytes += uint64_t(length);
    }
    bool keep = false;
    QByteArray pcm16;
    uint64_t bytes = 0;
};

// One picture of the mount as ffmpeg decodes it.
QImage FfmpegPicture(uint16_t port, const QString& userInfo, QString* error = nullptr)
{
    QProcess p;
    // The lone "-" sends the raw picture to standard output, and "-v error" limits standard error
    // to real complaints, so that text can go straight into a failed assertion.
    p.start(QStringLiteral("ffmpeg"),
        {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
            QStringLiteral("-rtsp_transport"), QStringLiteral("tcp"), QStringLiteral("-i"),
            QStringLiteral("rtsp://") + userInfo + QStringLiteral("127.0.0.1:%1/cam").arg(port),
            QStringLiteral("-frames:v"), QStringLiteral("1"), QStringLiteral("-f"),
            QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"), QStringLiteral("rgb24"),
            QStringLiteral("-")});
    p.waitForFinished(20000);
    const QByteArray rgb = p.readAllStandardOutput();
    if (error)
        *error = QString::fromLocal8Bit(p.readAllStandardError());
    // One RGB24 picture is 320 * 240 * 3 = 230400 bytes. Any other amount, such as nothing after a
    // refused login or a part after the 20 s wait, gives a null image, which the callers assert
    // on.
    if (rgb.size() != 320 * 240 * 3)
        return {};
    // This QImage constructor only borrows the bytes of rgb. The conversion to another format
    // allocates its own pixels, so the returned image outlives the local buffer; it must not be
    // dropped as a mere change of format.
    return QImage(
        reinterpret_cast<const uchar*>(rgb.constData()), 320, 240, 320 * 3, QImage::Format_RGB888)
        .convertToFormat(QImage::Format_RGB32);
}

// Peak signal-to-noise ratio in dB over the three colour channels together. The loops run over a's
// size, so b must be at least as large. Equal images would divide by zero and get 99 instead.
double Psnr(const QImage& a, const QImage& b)
{
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            for (int d : {qRed(p) - qRed(q), qGreen(p) - qGreen(q), qBlue(p) - qBlue(q)})
                sum += double(d) * d;
        }
    }
    const double mse = sum / (3.0 * a.width() * a.height());
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Used twice per connection: Serve turns it into the server's --auth word, and Connect decides by
// it whether to pass credentials.
enum class Auth { None, Basic, Digest };

// One mount and what is expected of it. Serve pastes the two branches into a launch line; the rate
// and channels become both the camera's registry settings and the expected amount of sound.
struct Row {
    const char* name;
    // May contain {mpeg4}, which Serve replaces with the path of the generated file.
    QString video; // up to and with the payloader named pay0
    QString audio; // the audio branch with pay1, or empty
    Auth auth = Auth::None;
    // Zero marks a row without sound: the registry is left alone and the test demands that not one
    // byte of sound is delivered.
    int rate = 0; // audio sample rate
    int channels = 1;
    bool restartMarkers = false; // a still picture from cjpeg -restart 1 -sample 2x1
};

// The caps are put directly behind the frame rate, so they must bring their own comma, as
// ",format=I420" does. The text ends in "! " and needs an element to follow.
QString Source(const char* caps = "")
{
    return QStringLiteral(
        "videotestsrc is-live=true pattern=smpte75 ! video/x-raw,width=320,height=240,"
        "framerate=15/1%1 ! ")
        .arg(QString::fromLatin1(caps));
}

// The frequency is the one ToneHz is expected to find again, 1000 Hz; change the two together.
QString Tone(int rate, int channels)
{
    return QStringLiteral("audiotestsrc is-live=true wave=sine freq=1000 volume=0.5 ! "
                          "audio/x-raw,rate=%1,channels=%2 ! ")
        .arg(rate)
        .arg(channels);
}

// At fifteen pictures a second, key-int-max=15 puts at most one second between key pictures. A
// client that joins a running stream can therefore start decoding well inside the two or three
// seconds the tests allow.
const QString kX264
    = QStringLiteral("x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 ! ");

// The order matters: the restart test takes entry 1 and the keep-alive test entry 2, so new rows
// belong at the end. The payloader's mtu steers the H.264 packets: 60000 leaves units whole, 400
// forces them into fragments.
std::vector<Row> Rows()
{
    return {
        {"h264_single_aac",
            Source() + kX264
                + QStringLiteral("rtph264pay name=pay0 pt=96 mtu=60000 config-interval=1"),
            Tone(16000, 1) + QStringLiteral("avenc_aac ! rtpmp4gpay name=pay1 pt=97"), Auth::None,
            16000, 1},
        {"h264_stapa_pcmu",
            Source() + kX264
                + QStringLiteral(
                    "rtph264pay name=pay0 pt=96 aggregate-mode=zero-latency config-interval=1"),
            Tone(8000, 1) + QStringLiteral("mulawenc ! rtppcmupay name=pay1"), Auth::Basic, 8000,
            1},
        {"h264_fua_pcma",
            Source() + kX264
                + QStringLiteral("rtph264pay name=pay0 pt=96 mtu=400 config-interval=1"),
            Tone(8000, 1) + QStringLiteral("alawenc ! rtppcmapay name=pay1"), Auth::Digest, 8000,
            1},
        {"jpeg_type1_aac_stereo",
            Source(",format=I420") + QStringLiteral("jpegenc ! rtpjpegpay name=pay0"),
            Tone(48000, 2) + QStringLiteral("avenc_aac ! rtpmp4gpay name=pay1 pt=97"), Auth::Basic,
            48000, 2},
        {"jpeg_type0", Source(",format=Y42B") + QStringLiteral("jpegenc ! rtpjpegpay name=pay0"),
            {}, Auth::Digest},
        // GStreamer's MPEG-4 encoder refuses the time stamps of a live source
        // the server pauses once; a file ffmpeg wrote plays at its own rate.
        {"mpeg4_config_in_stream",
            QStringLiteral("filesrc location={mpeg4} ! qtdemux ! rtpmp4vpay name=pay0 pt=96 "
                           "config-interval=1"),
            {}, Auth::Digest},
        {"jpeg_type64_restart",
            QStringLiteral("appsrc name=jpeg caps=image/jpeg,framerate=15/1,width=320,height=240 ! "
                           "jpegparse ! "
                           "rtpjpegpay name=pay0"),
            {}, Auth::Basic, 0, 1, true},
        {"mpeg4_config_in_description",
            QStringLiteral("filesrc location={mpeg4} ! qtdemux ! rtpmp4vpay name=pay0 pt=96 "
                           "config-interval=0"),
            {}, Auth::None},
    };
}

// Serves both the TEST_P over Rows() and the TEST_F cases, which have no parameter and must not
// call GetParam. Sockets are locals of the test bodies and so are destroyed before the camera,
// clock and ring they refer to.
class RtspPeersIntegration : public ::testing::TestWithParam<Row> {
protected:
    TempDataRoot root;
    // Moved by hand in the keep-alive test, so long intervals pass without waiting. The ring runs
    // on the system clock instead.
    zk::TestClock socketClock {1000000};
    Camera camera;
    FGCB ring {&zk::SystemClock()};
    std::shared_ptr<AudioSink> audio = std::make_shared<AudioSink>();
    std::unique_ptr<PeerProcess> server;
    QImage last;
    uint64_t ringPictures = 0;
    QTemporaryDir files;

    void SetUp() override
    {
        RegisterRtspReceiveStates();
        ASSERT_TRUE(ring.Reset(320, 240, 666666, 0));
        // The same account Serve gives the server. For Digest, Connect passes no credentials,
        // which leaves these two values as the only place where the client is given it.
        SetRegString(kRegistryRoot, kKey, QStringLiteral("admin"), QStringLiteral("ipid"));
        SetRegString(kRegistryRoot, kKey, QStringLiteral("secret"), QStringLiteral("ippw"));
    }
    // Twenty seconds of bars in MPEG-4 part 2, its configuration only in the
    // file's header.
    QString Mpeg4File()
    {
        const QString path = files.filePath(QStringLiteral("bars.mp4"));
        // Written once per fixture, since the temporary directory lives as long as the test; the
        // ten cycles of the restart test reuse it.
        if (QFile::exists(path))
            return path;
        return WriteMpeg4Bars(path, 20, {QStringLiteral("-q:v"), QStringLiteral("3")});
    }
    // Bars as cjpeg writes them with a restart marker every row of blocks and
    // 4:2:2 sampling (RTP JPEG type 64).
    QString RestartJpeg()
    {
        const QString ppm = files.filePath(QStringLiteral("bars.ppm"));
        const QString jpeg = files.filePath(QStringLiteral("bars.jpg"));
        QProcess p;
        p.start(QStringLiteral("ffmpeg"),
            {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("smptebars=size=320x240"), QStringLiteral("-frames:v"),
                QStringLiteral("1"), ppm});
        // The picture must be complete before cjpeg opens it, so the two programs run one after
        // the other.
        p.waitForFinished(30000);
        QProcess c;
        // cjpeg is given no output name and writes to standard output, which is sent to the file
        // here. This has to be set before start.
        c.setStandardOutputFile(jpeg);
        c.start(QStringLiteral("cjpeg"),
            {QStringLiteral("-restart"), QStringLiteral("1"), QStringLiteral("-sample"),
                QStringLiteral("2x1"), QStringLiteral("-quality"), QStringLiteral("90"), ppm});
        c.waitForFinished(30000);
        return jpeg;
    }
    void Serve(const Row& row)
    {
        // Works on a copy because replace changes the string in place and the row is const.
        // Mpeg4File() is an argument, so it runs for every row, also for those without {mpeg4}.
        QString launch = QStringLiteral("( ")
            + QString(row.video).replace(QStringLiteral("{mpeg4}"), Mpeg4File());
        if (!row.audio.isEmpty())
            launch += u' ' + row.audio;
        launch += QStringLiteral(" )");
        const char* auth = row.auth == Auth::None ? "none"
            : row.auth == Auth::Basic             ? "basic"
                                                  : "digest";
        // "{port}" is left as text for PeerProcess; the real number is read back through
        // server->port() after the start. Assigning here also destroys the server of an earlier
        // cycle.
        server = std::make_unique<PeerProcess>(QStringLiteral("python3"),
            QStringList {SourcePath(QStringLiteral("tests/peers/rtsp_server.py")),
                QStringLiteral("--port"), QStringLiteral("{port}"), QStringLiteral("--auth"),
                QString::fromLatin1(auth), QStringLiteral("--user"), QStringLiteral("admin"),
                QStringLiteral("--password"), QStringLiteral("secret"), QStringLiteral("--mount"),
                QStringLiteral("/cam"), launch}
                + (row.restartMarkers ? QStringList {QStringLiteral("--jpeg-file"), RestartJpeg()}
                                      : QStringList()));
        ASSERT_TRUE(server->start()) << server->error().toStdString();
    }
    // Needs a started server, because its port goes into the socket. The returned socket holds
    // pointers into the fixture and must not outlive it.
    std::unique_ptr<CIpCamSocket> Connect(Auth auth)
    {
        DecodedPictureTarget pictures;
        // Both callbacks capture the fixture and lead to its ring, which is where TakePictures
        // finds the decoded pictures.
        pictures.createScaler = [this](int format) { return ring.CreateScaler(format); };
        pictures.putPicture = [this](const AVFrame* picture) { ring.PutDecodedPicture(picture); };
        const QString credentials
            = auth == Auth::Basic ? QStringLiteral("YWRtaW46c2VjcmV0") : QString();
        auto socket = std::make_unique<CIpCamSocket>(
            IpCamServices {&camera, &socketClock, MakeCodecLayerMedia(pictures), audio}, 54,
            QString(), QStringLiteral("/cam"), credentials, QString(), QString());
        socket->m_host = QStringLiteral("127.0.0.1");
        socket->m_port = server->port();
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
        // function has to return a socket.
        EXPECT_TRUE(socket->Create());
        socket->Connect("127.0.0.1", server->port());
        return socket;
    }
    // Takes the ring's pictures, keeping the last.
    void TakePictures()
    {
        FrameView frame;
        // Reads until the ring has nothing more to give, so last is the newest picture at that
        // moment. It runs on each turn of the pump, which keeps the ring emptied while the test
        // waits.
        while (ring.ReadFrame(&frame, false)) {
            last = frame.ToImage();
            ++ringPictures;
        }
    }
    // Here n is a total since the connection, not a number of further pictures: to wait for five
    // more, pass the present count plus five. The result is false if the time runs out first.
    bool PumpPictures(const CIpCamSocket& socket, uint64_t n, int ms)
    {
        return Pump(ms, [&] {
            TakePictures();
            return Counters(socket).pictures >= n;
        });
    }
    // Pictures and sound bytes a second over `ms` of streaming, the sound's
    // samples kept for their tone.
    struct Rates {
        double pictures = 0;
        double soundBytes = 0;
    };
    Rates MeasureRates(const CIpCamSocket& socket, int ms)
    {
        // Both totals are noted before the window opens, so what arrived earlier does not count
        // towards the rate.
        const uint64_t before = Counters(socket).pictures;
        const uint64_t audioBefore = audio->bytes;
        audio->keep = true;
        QElapsedTimer window;
        window.start();
        // The condition is never met, so pumping goes on for the whole of ms.
        Pump(ms, [&] {
            TakePictures();
            return false;
        });
        // Divides by the time really spent, as the last turn may overrun: 46 pictures in 3.05 s
        // are 15.1 a second, not 15.3.
        const double seconds = window.elapsed() / 1000.0;
        return {
            (Counters(socket).pictures - before) / seconds, (audio->bytes - audioBefore) / seconds};
    }
};

// The dominant frequency of 16-bit PCM by zero crossings of the first channel.
double ToneHz(const QByteArray& pcm16, int rate, int channels)
{
    const auto* s = reinterpret_cast<const int16_t*>(pcm16.constData());
    // Two bytes a sample and one sample per channel in each frame; an incomplete frame at the end
    // is left out.
    const qsizetype frames = pcm16.size() / 2 / channels;
    int crossings = 0;
    for (qsizetype i = 1; i < frames; ++i) {
        // Zero counts as positive, so a sample of exactly 0 on the way up or down gives one
        // crossing: -5, 0, 5 changes sign once, not twice.
        if ((s[(i - 1) * channels] < 0) != (s[i * channels] < 0))
            ++crossings;
    }
    // A sine crosses zero twice a period. Three seconds at 8000 Hz are 24000 frames; 6000
    // crossings give 6000 / 2 * 8000 / 24000 = 1000 Hz. Without samples the result is 0, which
    // fails the check.
    return frames > 0 ? crossings / 2.0 * rate / double(frames) : 0;
}

TEST_P(RtspPeersIntegration, PicturesColoursAndSound)
{
    const Row& row = GetParam();
    Serve(row);
    // The camera's sound settings are the stream's, so nothing restarts.
    if (row.rate > 0) {
        // Written before Connect, so the settings are in place when the client first meets the
        // stream's sound.
        SetRegDword(kRegistryRoot, kKey, QStringLiteral("audio_samplerate"), zk::DWORD(row.rate));
        SetRegDword(kRegistryRoot, kKey, QStringLiteral("audio_channels"), zk::DWORD(row.channels));
    }
    // The source is still: ffmpeg's decode of the same mount is the reference
    // (taken first: a client that is not read stalls the server's shared media).
    QString ffmpegError;
    const QImage reference = FfmpegPicture(server->port(),
        row.auth == Auth::None ? QString() : QStringLiteral("admin:secret@"), &ffmpegError);
    ASSERT_FALSE(reference.isNull()) << ffmpegError.toStdString();
    auto socket = Connect(row.auth);
    QElapsedTimer elapsed;
    elapsed.start();
    ASSERT_TRUE(PumpPictures(*socket, 1, 3000))
        << "state " << socket->m_state << " packets " << Counters(*socket).packets << " "
        << (camera.errors.empty() ? "" : camera.errors[0].toStdString());
    EXPECT_TRUE(camera.errors.empty());
    EXPECT_TRUE(camera.timers.empty()) << "no restart at the camera's size and sound format";

    // The picture rate over three seconds, once the first second's pictures
    // are in: a server whose shared media ran ahead while the reference was
    // read sends what it holds at once.
    ASSERT_TRUE(PumpPictures(*socket, 16, 5000));
    const Rates rates = MeasureRates(*socket, 3000);
    // Over three seconds this allows 45 pictures, give or take 4.5.
    EXPECT_NEAR(rates.pictures, 15.0, 1.5) << "pictures per second";
    EXPECT_EQ(Counters(*socket).sequenceGaps, 0u);

    ASSERT_FALSE(last.isNull());
    for (int i = 0; i < 7; ++i) {
        for (int y : {60, 190}) {
            // The middle of bar i, bars being 320 / 7 wide: x is 22 for the first, 160 for the
            // fourth and 297 for the last. Multiplying before dividing keeps the rounding below
            // one pixel. Row 60 crosses the tall bars, row 190 the strip at the bottom.
            const QRgb got = last.pixel((2 * i + 1) * 320 / 14, y);
            const QRgb want = reference.pixel((2 * i + 1) * 320 / 14, y);
            EXPECT_NEAR(qRed(got), qRed(want), 24) << "bar " << i << " row " << y;
            EXPECT_NEAR(qGreen(got), qGreen(want), 24) << "bar " << i << " row " << y;
            EXPECT_NEAR(qBlue(got), qBlue(want), 24) << "bar " << i << " row " << y;
        }
    }
    // The points above tell which bar is off; this covers the whole picture. 35 dB corresponds to
    // a mean squared error of about 20.6, some 4.5 levels per channel.
    EXPECT_GE(Psnr(last, reference), 35.0);
    if (row.rate > 0) {
        // Two bytes a sample: 48000 Hz in stereo makes 192000 bytes a second, 8000 Hz mono 16000,
        // each within five per cent.
        const double expected = row.rate * 2.0 * row.channels;
        EXPECT_NEAR(rates.soundBytes, expected, expected * 0.05) << "PCM bytes per second";
        EXPECT_NEAR(ToneHz(audio->pcm16, row.rate, row.channels), 1000.0, 20.0);
    } else {
        EXPECT_EQ(audio->bytes, 0u);
    }
    socket->Close();
}

// Three keep-alives on the socket's clock: their answers are skipped, no
// packet is lost around them and the pictures go on.
TEST_F(RtspPeersIntegration, KeepAliveAnswersAreSkipped)
{
    // Copied, not bound by reference: the vector Rows() returns is gone at the end of this
    // statement.
    const Row row = Rows()[2]; // FU-A with PCMA, Digest
    Serve(row);
    SetRegDword(kRegistryRoot, kKey, QStringLiteral("audio_samplerate"), 8000);
    auto socket = Connect(row.auth);
    ASSERT_TRUE(PumpPictures(*socket, 5, 5000));
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        // Steps just past 20000 on the socket's clock without sleeping. The ten seconds below are
        // real time for the server's answer to arrive.
        socketClock.Advance(20001);
        ASSERT_TRUE(
            Pump(10000, [&] { return Counters(*socket).answersSkipped >= uint64_t(round); }))
            << "state " << socket->m_state;
        const uint64_t pictures = Counters(*socket).pictures;
        ASSERT_TRUE(PumpPictures(*socket, pictures + 5, 3000));
    }
    EXPECT_EQ(Counters(*socket).sequenceGaps, 0u);
    EXPECT_TRUE(camera.errors.empty());
    socket->Close();
}

int ThreadCount()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // A line such as "Threads:", a tab and 12 yields 12, since mid(8) cuts off the eight
    // characters of the label and trimmed the white space.
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("Threads:"))
            return line.mid(8).trimmed().toInt();
    }
    return -1;
}

// A server that ends mid-stream closes the connection once; a new
// connection to the server started again streams within two seconds; ten
// cycles leave no thread behind (and, under the sanitizer, no leak).
TEST_F(RtspPeersIntegration, ServerRestartGivesANewSession)
{
    const Row row = Rows()[1]; // STAP-A, Basic
    // The mount still offers its PCMU branch; the camera just does not ask for sound.
    camera.audioOn = false;
    int threads = 0;
    for (int cycle = 0; cycle < 10; ++cycle) {
        SCOPED_TRACE(cycle);
        Serve(row);
        // The server's pipeline starts with the first client.
        ASSERT_FALSE(FfmpegPicture(server->port(), QStringLiteral("admin:secret@")).isNull());
        auto socket = Connect(row.auth);
        QElapsedTimer started;
        started.start();
        ASSERT_TRUE(PumpPictures(*socket, 1, 2000));
        EXPECT_LT(started.elapsed(), 2000);
        server->stop();
        // The socket must notice the lost connection by itself, which is why Close comes only
        // after m_closed and the state have been checked.
        ASSERT_TRUE(Pump(5000, [&] { return socket->m_closed; }));
        EXPECT_EQ(socket->m_state, 0);
        socket->Close();
        socket.reset();
        // The baseline is taken after the second cycle, when threads that are started once and
        // then kept already exist. Socket and server are down at this point, as they are at the
        // final count, so the two numbers compare like with like.
        if (cycle == 1)
            threads = ThreadCount();
    }
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_TRUE(camera.errors.empty());
}

// ffmpeg's own RTP behind the shim: Motion JPEG without its end marker and
// AAC with several access units per packet, then libx264.
TEST_F(RtspPeersIntegration, FfmpegStreamsThroughTheShim)
{
    struct Shim {
        const char* name;
        QStringList video;
        bool sound;
    } shims[] = {
        {"mjpeg_aac",
            {QStringLiteral("-c:v"), QStringLiteral("mjpeg"), QStringLiteral("-huffman"),
                QStringLiteral("default"), QStringLiteral("-q:v"), QStringLiteral("3")},
            true},
        {"libx264",
            {QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-tune"),
                QStringLiteral("zerolatency"), QStringLiteral("-preset"),
                QStringLiteral("ultrafast"), QStringLiteral("-g"), QStringLiteral("15")},
            false},
    };
    for (const Shim& shim : shims) {
        SCOPED_TRACE(shim.name);
        SetRegDword(kRegistryRoot, kKey, QStringLiteral("audio_samplerate"), 16000);
        SetRegDword(kRegistryRoot, kKey, QStringLiteral("audio_channels"), 1);
        camera.audioOn = shim.sound;
        // ffmpeg applies options to the next file named, so the order counts: bars are input 0,
        // the sine input 1, and each output's map and codec precede its address. The words in
        // braces are placeholders, and "--" ends the shim's own options.
        QStringList args {SourcePath(QStringLiteral("tests/peers/rtsp_ffmpeg_shim.py")),
            QStringLiteral("--port"), QStringLiteral("{port}"), QStringLiteral("--"),
            QStringLiteral("-re"), QStringLiteral("-f"), QStringLiteral("lavfi"),
            QStringLiteral("-i"), QStringLiteral("smptebars=size=320x240:rate=15"),
            QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("sine=frequency=1000:sample_rate=16000"), QStringLiteral("-map"),
            QStringLiteral("0:v")};
        args += shim.video;
        args += {
            QStringLiteral("-f"), QStringLiteral("rtp"), QStringLiteral("rtp://127.0.0.1:{vport}")};
        // The sine is an input in both cases but becomes an output only here; otherwise the
        // session has video alone.
        if (shim.sound)
            args += {QStringLiteral("-map"), QStringLiteral("1:a"), QStringLiteral("-c:a"),
                QStringLiteral("aac"), QStringLiteral("-b:a"), QStringLiteral("64k"),
                QStringLiteral("-f"), QStringLiteral("rtp"),
                QStringLiteral("rtp://127.0.0.1:{aport}")};
        args += {QStringLiteral("-sdp_file"), QStringLiteral("{sdp}")};
        server = std::make_unique<PeerProcess>(QStringLiteral("python3"), args);
        ASSERT_TRUE(server->start()) << server->error().toStdString();
        const QImage reference = FfmpegPicture(server->port(), QString());
        ASSERT_FALSE(reference.isNull());
        // The sink is shared by both rounds. Stored samples must go, or the tone would be measured
        // over the earlier round too, and keep is turned off until MeasureRates starts again.
        audio->bytes = 0;
        audio->pcm16.clear();
        audio->keep = false;
        auto socket = Connect(Auth::None);
        ASSERT_TRUE(PumpPictures(*socket, 1, 3000))
            << "state " << socket->m_state << " packets " << Counters(*socket).packets
            << " received " << Counters(*socket).received;
        const Rates rates = MeasureRates(*socket, 3000);
        EXPECT_NEAR(rates.pictures, 15.0, 1.5);
        ASSERT_FALSE(last.isNull());
        for (int i = 0; i < 7; ++i) {
            const QRgb got = last.pixel((2 * i + 1) * 320 / 14, 60);
            const QRgb want = reference.pixel((2 * i + 1) * 320 / 14, 60);
            EXPECT_NEAR(qRed(got), qRed(want), 24) << "bar " << i;
            EXPECT_NEAR(qGreen(got), qGreen(want), 24) << "bar " << i;
            EXPECT_NEAR(qBlue(got), qBlue(want), 24) << "bar " << i;
        }
        // 16000 samples of two bytes make 32000 bytes a second. Decoding only the first of two
        // units in each packet would give about 16000, far outside the 1600 allowed.
        if (shim.sound) {
            // Every access unit of a packet counts: the full byte rate.
            EXPECT_NEAR(rates.soundBytes, 32000.0, 1600.0);
            EXPECT_NEAR(ToneHz(audio->pcm16, 16000, 1), 1000.0, 20.0);
        }
        socket->Close();
        server.reset();
    }
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Gst, RtspPeersIntegration, ::testing::ValuesIn(Rows()),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
