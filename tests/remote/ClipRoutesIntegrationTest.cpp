// The clip routes end to end: clips made by the program's writer (zkd) and by
// ffmpeg (MJPEG AVI, H.264 MP4) from the same counter frames, and a JPEG
// snapshot, served by the real web server to curl, ffprobe and raw sockets.

#include "app/PasswordHash.h"
#include "app/RegistryHelpers.h"
#include "platform/media/JpegEncoder.h"
#include "platform/paths/ClipAttributes.h"
#include "recording/MovieFile.h"
#include "remote/ClipRoutes.h"
#include "remote/LiveRoutes.h"
#include "remote/LiveStreamEncoder.h"
#include "remote/WebServer.h"
#include "tests/peers/PeerProcess.h"
#include "tests/recording/MovieFileTestSupport.h"
#include "tests/remote/LiveTestCamera.h"
#include "tests/remote/LiveTestServer.h"
#include "tests/remote/LoopbackClient.h"
#include "tests/support/HostileHosts.h"
#include "tests/support/RawHttpClient.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

namespace {

using namespace zk::web;
using zk::test::CounterPicture;
using zk::test::WaitUntil;

// The zkd, AVI and MP4 fixtures hold the same 100 pictures at 10 a second, picture i showing the
// counter i. A moment of t milliseconds is therefore frame t / 100, and a clip lasts 10 000 ms.
constexpr int kW = 640;
constexpr int kH = 480;
constexpr int kFrames = 100;
// Real-time bounds that the sanitizer's slow decoding under a loaded CI
// machine cannot hold are widened in that build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kSlowRuntime = 1.0;
#else
// Used as a factor in the bounds: 0.9 - 0.4 * kSlowRuntime is 0.9 here and 0.5 in a sanitized
// build.
constexpr double kSlowRuntime = 0.0;
#endif
const QString kServer = QStringLiteral("server");

// A raw HTTP client whose reads wait up to 10 s: the sanitized clip
// decoding is slow to start.
class Client : public zk::test::RawHttpClient {
public:
    explicit Client(int port, int timeoutMs = 10000)
        : RawHttpClient(port, 0, timeoutMs)
    {
    }
};

// Decodes a JPEG and reads back the number painted in it, which tells the frame that was really
// served. The size handed out is the JPEG's own and is written only when decoding succeeds. A
// failed decode gives no value, which is unequal to whatever frame number a test expects.
std::optional<uint32_t> CounterOf(
    const QByteArray& jpeg, int* width = nullptr, int* height = nullptr)
{
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    if (!zk::test::DecodeJpeg(
            reinterpret_cast<const uint8_t*>(jpeg.constData()), size_t(jpeg.size()), rgb, w, h))
        return std::nullopt;
    if (width)
        *width = w;
    if (height)
        *height = h;
    return CounterPicture::Read(rgb, w, h, kW, kH);
}

// Returns what the tool printed, errors included, since both channels are merged; the exit code is
// not reported. A caller that compares the whole text, as the ffprobe check does, therefore also
// fails on an error message printed beside the right result.
QString RunTool(const QString& program, const QStringList& args, const QByteArray& input = {})
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    if (!input.isEmpty()) {
        process.write(input);
        // ffmpeg reads raw frames until its input ends, so it would wait for more if the channel
        // stayed open. The channel closes only after the buffered bytes are written.
        process.closeWriteChannel();
    }
    process.waitForFinished(120000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// The clips' sound: a 500 Hz tone at 8 kHz, 16 samples a period.
constexpr uint32_t kRate = 8000;
constexpr int kTonePeriod = 16;
// The sine is taken at i % kTonePeriod, so sample i + 16 is exactly sample i and ToneSnrDb has to
// try no more than 16 phases. The peak is 8000, reached at i = 4, a quarter of the period.
std::vector<int16_t> Tone(size_t samples)
{
    std::vector<int16_t> tone(samples);
    for (size_t i = 0; i < samples; ++i)
        tone[i] = int16_t(
            std::lround(8000 * std::sin(2 * M_PI * double(i % kTonePeriod) / kTonePeriod)));
    return tone;
}

// One picture of 4 bytes a pixel, 640 * 480 * 4 = 1 228 800 bytes, with the bottom row first. The
// zkd writer and the JPEG encoder get it as it is; ffmpeg takes raw video from the top row down,
// hence the vflip in its arguments.
std::vector<uint8_t> Picture(uint32_t counter)
{
    std::vector<uint8_t> pixels(size_t(kW) * kH * 4);
    CounterPicture::Paint(pixels.data(), kW, kH, counter);
    return pixels;
}

// The fixture clips, made once per build of the test program (each test runs
// in a process of its own) in a folder beside it, under a lock, and copied
// into each test's New folder.
class ClipFixtures {
public:
    // The local static runs the constructor on the first call only, so a process takes the file
    // lock once. A failed build does not throw but leaves ok false, which SetUp checks before it
    // copies anything.
    static const ClipFixtures& Get()
    {
        static ClipFixtures fixtures;
        return fixtures;
    }
    QString folder;
    bool ok = false;

private:
    ClipFixtures()
    {
        const QFileInfo program(QStringLiteral("/proc/self/exe"));
        const QString exe = program.symLinkTarget();
        folder = QFileInfo(exe).absolutePath() + QStringLiteral("/clip-fixtures");
        // The program's modification time stands for the build: once the program is linked again
        // the stamp on disk differs, and the clips are made anew by the writer under test.
        const QByteArray stamp
            = QByteArray::number(QFileInfo(exe).lastModified().toMSecsSinceEpoch());
        // The lock file lies beside the folder, not in it, because Make removes the whole folder.
        // A lock file deleted while held would let another process create and lock a new one of
        // the same name.
        const int lock = ::open(QFile::encodeName(folder + QStringLiteral(".lock")).constData(),
            O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ::flock(lock, LOCK_EX);
        QFile stampFile(folder + QStringLiteral("/stamp"));
        if (stampFile.open(QIODevice::ReadOnly) && stampFile.readAll() == stamp) {
            ok = true;
        } else {
            // A stale stamp was read through this object, and a QFile that is open cannot be
            // opened again for writing.
            stampFile.close();
            // Make removes the old stamp along with the folder, and the new one is written only
            // after it succeeds. A process killed in between leaves no stamp, so the next one
            // starts over instead of taking half-made clips.
            Make();
            // The stamp is on disk before the lock goes: QFile holds a write
            // until it is closed, and a process waiting on the lock that
            // read no stamp would make the clips again, removing them while
            // this one copies them.
            ok = ok && stampFile.open(QIODevice::WriteOnly)
                && stampFile.write(stamp) == stamp.size() && stampFile.flush();
            stampFile.close();
        }
        ::flock(lock, LOCK_UN);
        ::close(lock);
    }
    // Sets ok as its very last step, so each early return leaves it false and keeps the
    // constructor from writing a stamp.
    void Make()
    {
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        // The writer's zkd: H.264 at 10 frames per second, with an 8 kHz
        // tone.
        zk::test::FakePeers peers;
        {
            CMovieFile movie(peers);
            const zk::BITMAPINFOHEADER format = zk::MakeRgb32Header(kW, kH);
            // Mono 16-bit PCM: 2 bytes a sample, hence kRate * 2 = 16 000 bytes a second.
            const WAVEFORMATEX pcm {WAVE_FORMAT_PCM, 1, kRate, kRate * 2, 2, 16, 2};
            if (movie.OpenWrite(100000, 100000, folder + QStringLiteral("/cam.zkd"), &format, &pcm,
                    {}, QStringLiteral("H264"), 80, 0, 0x80, 10)
                != zk::S_OK)
                return;
            const std::vector<int16_t> tone = Tone(kFrames * kRate / 10);
            // Each round adds a picture stamped i * 100 ms and the 100 ms of sound that belong to
            // it. The offset counts samples, as the tone is an int16_t array, while the length
            // counts bytes: round 3 starts at sample 2400 and passes 800 samples as kRate / 5 =
            // 1600 bytes.
            for (int i = 0; i < kFrames; ++i) {
                const std::vector<uint8_t> frame = Picture(uint32_t(i));
                movie.AddVideoFrame(frame.data(), uint32_t(i * 100));
                movie.AddAudio(
                    reinterpret_cast<const uint8_t*>(tone.data() + i * kRate / 10), kRate / 5);
            }
            movie.Close(false);
        }
        // The same frames through ffmpeg.
        QByteArray raw;
        // All 100 frames are joined in memory, about 123 MB, and fed to both ffmpeg runs, so the
        // AVI and the MP4 come from identical pictures.
        for (int i = 0; i < kFrames; ++i) {
            const std::vector<uint8_t> frame = Picture(uint32_t(i));
            raw.append(reinterpret_cast<const char*>(frame.data()), qsizetype(frame.size()));
        }
        // ffmpeg applies options to the file that follows them. Raw video has no header, so
        // format, pixel layout, size and rate must stand before "-i -" to describe the input,
        // while the vflip after it belongs to the output file that each run appends.
        const QStringList input = {QStringLiteral("-v"), QStringLiteral("error"),
            QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("rawvideo"),
            QStringLiteral("-pix_fmt"), QStringLiteral("bgra"), QStringLiteral("-s"),
            QStringLiteral("%1x%2").arg(kW).arg(kH), QStringLiteral("-r"), QStringLiteral("10"),
            QStringLiteral("-i"), QStringLiteral("-"), QStringLiteral("-vf"),
            QStringLiteral("vflip")};
        RunTool(QStringLiteral("ffmpeg"),
            input
                + QStringList {QStringLiteral("-c:v"), QStringLiteral("mjpeg"),
                    QStringLiteral("-q:v"), QStringLiteral("3"),
                    folder + QStringLiteral("/cam.avi")},
            raw);
        // With -g 10 a key frame comes at least every 10 frames, so a moment in the MP4 may have
        // to be decoded from an earlier key frame, unlike in the MJPEG AVI, where each frame
        // stands alone.
        RunTool(QStringLiteral("ffmpeg"),
            input
                + QStringList {QStringLiteral("-c:v"), QStringLiteral("libx264"),
                    QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), QStringLiteral("-g"),
                    QStringLiteral("10"), folder + QStringLiteral("/cam.mp4")},
            raw);
        // A snapshot of frame 7.
        zk::JpegEncoder encoder;
        std::vector<uint8_t> jpeg;
        const std::vector<uint8_t> frame = Picture(7);
        encoder.Encode(frame.data(), kW, kH, 0, 0, 90, jpeg);
        QFile snapshot(folder + QStringLiteral("/cam.jpg"));
        if (!snapshot.open(QIODevice::WriteOnly))
            return;
        snapshot.write(reinterpret_cast<const char*>(jpeg.data()), qsizetype(jpeg.size()));
        snapshot.close();
        // Reached only if the zkd and the snapshot could be opened for writing. RunTool reports no
        // exit code, so the two ffmpeg runs are judged by the files they leave.
        ok = QFile::exists(folder + QStringLiteral("/cam.avi"))
            && QFile::exists(folder + QStringLiteral("/cam.mp4"));
    }
};

// Gives each test a data root of its own with the fixtures in New/cam and Storage/cam, a free port
// and one camera, "cam". SetUp does not start the server, so a test can first write users,
// settings and files. It then calls StartServer, or fills m_server itself when it needs its own
// clock, log or clip index.
class ClipRoutesIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ClipFixtures::Get().ok);
        QDir().mkpath(m_data.file(QStringLiteral("www")));
        QDir().mkpath(m_data.file(QStringLiteral("New/cam")));
        QDir().mkpath(m_data.file(QStringLiteral("Storage/cam")));
        for (const char* name : {"cam.zkd", "cam.avi", "cam.mp4", "cam.jpg"}) {
            const QString from = ClipFixtures::Get().folder + u'/' + QLatin1String(name);
            QFile::copy(from, m_data.file(QStringLiteral("New/cam/") + QLatin1String(name)));
            QFile::copy(from, m_data.file(QStringLiteral("Storage/cam/") + QLatin1String(name)));
        }
        // The port has to be in the registry before the server starts, because the tests connect
        // to m_port and wait for the server to listen there.
        m_port = zk::test::FreeLoopbackPort();
        SetRegDword(kRegistryRoot, kServer, QStringLiteral("port"), zk::DWORD(m_port));
        SetRegDword(kRegistryRoot, kServer, QStringLiteral("autoip"), 0);
        m_camera = std::make_unique<zk::test::LiveTestCamera>(QStringLiteral("cam"));
    }
    // Runs even when SetUp failed or the test has already reset its server, hence the null check.
    // The order matters: the server stops, the connections end, and only then do the server and
    // the camera go, since a request still being served may use the camera's layout.
    void TearDown() override
    {
        if (m_server)
            m_server->Stop();
        EXPECT_TRUE(zk::test::EndConnections(m_running))
            << ActiveConnections() << " connections outlived the server";
        m_server.reset();
        m_camera.reset();
    }
    // The layout is handed over as a function that reads m_camera, so the camera has to outlive
    // the requests. A failed ASSERT leaves only this function; the calling test goes on.
    void StartServer()
    {
        m_server = zk::test::StartLiveTestServer(kRegistryRoot, m_data.path(), m_running,
            [this] { return &m_camera->layout; });
        ASSERT_TRUE(zk::test::WaitListening(*m_server, m_port));
    }
    QString Url(const QString& path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
    }
    // The whole answer of curl (head and body), "" on failure.
    QByteArray Curl(const QString& path, const QStringList& extra = {})
    {
        QProcess curl;
        // With -i the head comes before the body in the output, which StatusLine and Body rely on.
        // --path-as-is keeps curl from folding dot segments in the path before it sends the
        // request.
        curl.start(QStringLiteral("curl"),
            extra
                + QStringList {QStringLiteral("-s"), QStringLiteral("-i"),
                    QStringLiteral("--path-as-is"), Url(path)});
        curl.waitForFinished(30000);
        return curl.readAllStandardOutput();
    }
    // The body starts 4 bytes after the start of the first empty line's "\r\n\r\n". The empty
    // answer of a failed curl run gives an empty body.
    static QByteArray Body(const QByteArray& answer)
    {
        return answer.mid(answer.indexOf("\r\n\r\n") + 4);
    }
    static QByteArray StatusLine(const QByteArray& answer)
    {
        return answer.left(answer.indexOf("\r\n"));
    }
    // The first JPEG of "/file/...?mode=jpeg" streams, and the rest.
    static QByteArray FrameJpeg(Client& client)
    {
        // Each JPEG follows its length in 4 little-endian bytes. A length of zero, or of 8 MiB and
        // more, is taken for a broken stream and gives an empty array instead of a long wait for
        // bytes that never come; the callers treat empty as a failure.
        const uint32_t length = client.Le32();
        return length > 0 && length < 8u << 20 ? client.Take(length) : QByteArray();
    }

    zk::test::TempDataRoot m_data;
    // The streams run while this is true; a test that clears it before Stop makes them end. It
    // stands before m_server so that it is destroyed after it.
    std::atomic<bool> m_running {true};
    int m_port = 0;
    std::unique_ptr<zk::test::LiveTestCamera> m_camera;
    std::unique_ptr<CWebServerControl> m_server;
};

TEST_F(ClipRoutesIntegration, OneJpegOfAChosenMoment)
{
    StartServer();
    struct Row {
        const char* path;
        uint32_t frame;
    };
    // Times are in milliseconds, so 5000 is frame 50. They wrap at the clip's length: 15000 is
    // 5000 once more, and -1000 counts back from the end to 9000, frame 90. "speed=0" also asks
    // for a single picture, with the moment given by "time" or by "pos".
    const Row rows[] = {
        {"/file/clips/cam/cam.avi?time=5000", 50},
        {"/file/clips/cam/cam.avi?time=15000", 50},
        {"/file/clips/cam/cam.avi?time=-1000", 90},
        {"/file/clips/cam/cam.mp4?time=2300", 23},
        {"/file/stored/cam/cam.avi?time=1000", 10},
        // One picture of a moment is that moment's, whatever the reader.
        {"/file/clips/cam/cam.zkd?time=5000", 50},
        {"/file/clips/cam/cam.zkd?time=5000&speed=0", 50},
        {"/file/CLIPS/cam/cam.zkd?time=7000&speed=0", 70},
        // One frame: one JPEG without "time".
        {"/file/clips/cam/cam.jpg", 7},
        {"/file/clips/cam/cam.avi?pos=5000&speed=0", 50},
    };
    for (const Row& row : rows) {
        const QByteArray answer = Curl(QString::fromLatin1(row.path));
        ASSERT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << row.path;
        EXPECT_TRUE(answer.contains("Content-Type: image/jpeg\r\n")) << row.path;
        EXPECT_TRUE(answer.contains("Cache-Control: no-cache\r\n")) << row.path;
        const QByteArray jpeg = Body(answer);
        // The length is checked against the bytes that arrived, so a body cut short or followed by
        // extra bytes fails here.
        EXPECT_TRUE(answer.contains("Content-Length: " + QByteArray::number(jpeg.size()) + "\r\n"))
            << row.path;
        int w = 0, h = 0;
        EXPECT_EQ(CounterOf(jpeg, &w, &h), row.frame) << row.path;
        EXPECT_EQ(w, kW);
        EXPECT_EQ(h, kH);
    }
}

TEST_F(ClipRoutesIntegration, RefusedAndUnavailable)
{
    StartServer();
    QFile fake(m_data.file(QStringLiteral("New/cam/text.zkd")));
    ASSERT_TRUE(fake.open(QIODevice::WriteOnly));
    fake.write(QByteArray(20000, 'x'));
    fake.close();
    QFile small(m_data.file(QStringLiteral("New/cam/small.zkd")));
    ASSERT_TRUE(small.open(QIODevice::WriteOnly));
    small.write(QByteArray(4000, 'y'));
    small.close();
    QFile::link(QStringLiteral("/etc/passwd"), m_data.file(QStringLiteral("New/cam/out.avi")));
    // An AVI whose RIFF size is one too large does not open.
    const QString damaged = m_data.file(QStringLiteral("New/cam/damaged.avi"));
    ASSERT_TRUE(QFile::copy(m_data.file(QStringLiteral("New/cam/cam.avi")), damaged));
    QFile riff(damaged);
    ASSERT_TRUE(riff.open(QIODevice::ReadWrite));
    QByteArray head = riff.read(8);
    ASSERT_EQ(head.left(4), QByteArray("RIFF"));
    // Bytes 4 to 7 hold the RIFF size, lowest byte first, so raising byte 4 raises the size by one
    // and leaves the rest of the clip as it was.
    head[4] = char(uint8_t(head[4]) + 1);
    riff.seek(0);
    riff.write(head);
    riff.close();
    struct Row {
        QByteArray path;
        QByteArray answer; // the exact answer up to the empty line, "" for no bytes
    };
    const QByteArray bad = "HTTP/1.1 400 Bad Request";
    const QByteArray unavailable = "HTTP/1.1 503 Service Unavailable";
    const QByteArray notFound = "HTTP/1.1 404 Not Found";
    // 400 answers a path that leaves the clip folder, names nothing or holds a control character;
    // 404 answers a name without a file; 503 answers a file that is there but does not open as a
    // clip. A thumbnail that cannot be made is a 404 as well. Decoded once, %252f is still the
    // text %2f, and that path is refused all the same.
    const Row rows[] = {
        {"/file/clips/../x", bad},
        {"/file/clips/cam/..%2f..%2fregistry.db", bad},
        {"/file/clips/cam/cam.avi%00.zkd", bad},
        {"/file/clips/cam/out.avi", bad}, // a link out of the folder
        {"/file/clips/", bad},
        {"/file/clips/cam/missing.zkd", notFound},
        {"/file/clips/cam/text.zkd", unavailable},
        {"/file/clips/cam/damaged.avi?time=1000", unavailable},
        {"/thumbs/../../etc/passwd", bad},
        {"/thumbs/%2e%2e/%2e%2e/etc/passwd", bad},
        {"/thumbs/..%252f..%252fetc%252fpasswd", bad},
        {"/thumbs/cam/out.avi", bad},
        {"/thumbs/cam/a%01.zkd", bad},
        {"/thumbs/cam/small.zkd", notFound},
        {"/thumbs/cam/missing.zkd", notFound},
    };
    for (const Row& row : rows) {
        // The raw client sends the path byte for byte and returns everything up to the end of the
        // connection, so a body after the head would show in the checks below.
        Client client(m_port);
        client.Get(row.path);
        const QByteArray all = client.All();
        EXPECT_EQ(all.left(all.indexOf("\r\n")), row.answer) << row.path.toStdString();
        // A bare answer: the status line, the server's two lines, the end.
        EXPECT_EQ(all.count("\r\n"), 4) << row.path.toStdString();
        EXPECT_TRUE(all.endsWith("\r\n\r\n")) << row.path.toStdString();
    }
}

TEST_F(ClipRoutesIntegration, ThumbnailsAreOneHundredRowsHigh)
{
    StartServer();
    for (const char* name : {"cam.zkd", "cam.avi", "cam.mp4", "cam.jpg"}) {
        const QByteArray answer = Curl(QStringLiteral("/thumbs/cam/") + QLatin1String(name));
        ASSERT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << name;
        EXPECT_TRUE(answer.contains("Content-Type: image/jpeg\r\n")) << name;
        EXPECT_TRUE(answer.contains("Connection: close\r\n")) << name;
        int w = 0, h = 0;
        std::vector<uint8_t> rgb;
        const QByteArray jpeg = Body(answer);
        ASSERT_TRUE(zk::test::DecodeJpeg(
            reinterpret_cast<const uint8_t*>(jpeg.constData()), size_t(jpeg.size()), rgb, w, h))
            << name;
        EXPECT_EQ(h, 100) << name;
        // 640 * 100 / 480 is 133.3, cut to a whole number.
        EXPECT_EQ(w, 133) << name; // 4:3
    }
}

// The thumbnail of an AVI its writer still holds answers, without a
// picture; one a killed writer left without its index is finished first and
// has its picture.
TEST_F(ClipRoutesIntegration, ThumbnailsOfClipsBeingWrittenOrLeftUnfinished)
{
    StartServer();
    const QString cam = m_data.file(QStringLiteral("New/cam/cam.avi"));
    const QString recording = m_data.file(QStringLiteral("New/cam/recording.avi"));
    ASSERT_TRUE(QFile::copy(cam, recording));
    // The copy is a complete clip, so only the lock held through this descriptor makes the
    // difference between a picture and a 404. The descriptor stays open until the answer has been
    // read.
    const int writer = ::open(QFile::encodeName(recording).constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(zk::LockForWriting(writer));
    // The file a killed writer leaves: no index, the sizes still unwritten.
    QFile source(cam);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    QByteArray killed = source.readAll();
    // The index is the last chunk of the file, and the same four letters might turn up by chance
    // in the picture data, so the search runs from the end. The "movi" list starts before any
    // picture, so its first occurrence is the right one.
    const qsizetype index = killed.lastIndexOf("idx1");
    const qsizetype movie = killed.indexOf("movi");
    ASSERT_GT(index, movie);
    killed.truncate(index);
    // The RIFF size stands at byte 4, and a list's size stands in the 4 bytes before its type,
    // here "movi". All ones in both places imitate sizes that were to be filled in when the clip
    // was closed.
    killed.replace(4, 4, QByteArray(4, char(0xFF)));
    killed.replace(movie - 4, 4, QByteArray(4, char(0xFF)));
    const QString unfinished = m_data.file(QStringLiteral("New/cam/killed.avi"));
    QFile out(unfinished);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(killed);
    out.close();

    Client client(m_port);
    client.Get("/thumbs/cam/recording.avi");
    const QByteArray all = client.All();
    EXPECT_EQ(all.left(all.indexOf("\r\n")), "HTTP/1.1 404 Not Found")
        << "an answer, not a closed connection";
    EXPECT_TRUE(all.endsWith("\r\n\r\n"));
    ::close(writer);

    const QByteArray answer = Curl(QStringLiteral("/thumbs/cam/killed.avi"));
    ASSERT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
    // The request itself finishes the file on disk. The RIFF size is then no longer all ones, and
    // with its index back the file is as long as the clip it was cut from.
    QFile finished(unfinished);
    ASSERT_TRUE(finished.open(QIODevice::ReadOnly));
    const QByteArray head = finished.read(8);
    EXPECT_NE(head.mid(4, 4), QByteArray(4, char(0xFF))) << "still unfinished";
    EXPECT_EQ(finished.size(), QFileInfo(cam).size());
}

TEST_F(ClipRoutesIntegration, FrameStreamsPlayAtTheirSpeed)
{
    StartServer();
    struct Row {
        const char* path;
        int step; // +1 forward, -1 backward
        double framesPerSecond;
        int frames; // read, enough to pass the clip's end
        uint32_t first;
    };
    // The speed is a percentage and its sign the direction: 200 plays 20 frames a second, -100
    // plays 10 a second backward. "pos=500" starts the AVI at frame 5, so 31 pictures backward
    // pass frame 0, and 115 or 130 forward from 0 pass frame 99.
    const Row rows[] = {
        {"/file/clips/cam/cam.avi?mode=jpeg&speed=-100&pos=500", -1, 10, 31, 5},
        // The zkd player plays from the start whatever "pos" says, and on
        // past the 10 s its sound buffer holds, though no sound is sent.
        {"/file/clips/cam/cam.zkd?mode=jpeg&speed=200&pos=9000", +1, 20, 130, 0},
        {"/file/clips/cam/cam.zkd?mode=jpeg", +1, 10, 115, 0},
    };
    for (const Row& row : rows) {
        Client client(m_port);
        client.Get(row.path);
        const QByteArray head = client.Head();
        ASSERT_TRUE(head.startsWith("HTTP/1.1 200 OK\r\n")) << row.path << "\n" << head.toStdString();
        EXPECT_TRUE(head.contains("Content-Type: video/mpeg\r\n"));
        // The stream opens with five characters and a zero byte. The length is passed along
        // because a literal alone would end before its zero.
        EXPECT_EQ(client.Take(6), QByteArray("4.0.1\0", 6));
        std::vector<uint32_t> frames;
        std::chrono::steady_clock::time_point started;
        for (int i = 0; i < row.frames; ++i) {
            const std::optional<uint32_t> frame = CounterOf(FrameJpeg(client));
            ASSERT_TRUE(frame) << row.path << " " << i;
            // Timed from the first frame's arrival, not the request.
            if (i == 0)
                started = std::chrono::steady_clock::now();
            frames.push_back(*frame);
        }
        const double seconds
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(frames.front(), row.first) << row.path;
        // Each frame follows the one before it in the clip's direction (a
        // slow reader skips some, as the connection takes only the newest),
        // wrapping at the clip's ends; the clip's time runs at its rate
        // within 10 %.
        bool wrapped = false;
        int advance = 0;
        for (size_t i = 1; i < frames.size(); ++i) {
            // Turns two counters into a distance in the playing direction, wrap included: forward
            // from 99 to 0 is (-99 + 100) % 100 = 1, and backward from 0 to 99 is (-99 + 100) %
            // 100 = 1. A repeated frame gives 0 and one step the wrong way gives 99, so the two
            // bounds catch both.
            const int step = ((int(frames[i]) - int(frames[i - 1])) * row.step + kFrames) % kFrames;
            EXPECT_GE(step, 1) << row.path << " at " << i;
            EXPECT_LE(step, kSlowRuntime > 0 ? kFrames / 4 : 4) << row.path << " at " << i;
            advance += step;
            wrapped
                = wrapped || (row.step < 0 ? frames[i] > frames[i - 1] : frames[i] < frames[i - 1]);
        }
        EXPECT_TRUE(wrapped) << row.path;
        // The sum of the steps is divided by the time, not the number of pictures, so skipped
        // frames do not lower the rate: 30 steps in 3 seconds are 10 a second, whether or not each
        // frame arrived.
        const double rate = advance / seconds;
        EXPECT_GT(rate, row.framesPerSecond * (0.9 - 0.4 * kSlowRuntime)) << row.path;
        EXPECT_LT(rate, row.framesPerSecond * 1.1) << row.path;
    }
}

TEST_F(ClipRoutesIntegration, AClipAtAnExtremeSpeedSendsNoMorePicturesThanAtItsOwnSpeed)
{
    // cam.avi has 10 frames a second: as many pictures a second reach a
    // client that reads as fast as it can, however fast the clip plays.
    StartServer();
    // These are the largest and the smallest 32-bit speeds. The magnitude of -2147483648 does not
    // fit an int, which makes it the hardest value for backward play.
    for (const char* path : {"/file/clips/cam/cam.avi?mode=jpeg&speed=2147483647",
             "/file/clips/cam/cam.avi?mode=jpeg&speed=-2147483648"}) {
        Client client(m_port);
        client.Get(path);
        ASSERT_TRUE(client.Head().startsWith("HTTP/1.1 200 OK\r\n")) << path;
        ASSERT_EQ(client.Take(6), QByteArray("4.0.1\0", 6));
        // The first picture is read before the clock starts, so that opening the clip does not
        // count towards the two seconds.
        ASSERT_FALSE(FrameJpeg(client).isEmpty()) << path;
        const auto started = std::chrono::steady_clock::now();
        int pictures = 0;
        while (std::chrono::steady_clock::now() - started < std::chrono::seconds(2)) {
            ASSERT_FALSE(FrameJpeg(client).isEmpty()) << path << " " << pictures;
            ++pictures;
        }
        const double seconds
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // The upper bound of 12 a second is the point of the test. The lower one, 5 a second or 2
        // in a sanitized build, shows that the stream keeps running at such a speed.
        EXPECT_LE(pictures / seconds, 10 * 1.2) << path << ": " << pictures;
        EXPECT_GE(pictures / seconds, 10 * (0.5 - 0.3 * kSlowRuntime)) << path << ": " << pictures;
    }
}

// The parts of a framed stream read from its head on.
struct OwnStream {
    int formats = 0;
    int width = 0;
    int height = 0;
    QByteArray compression;
    QByteArray audioFormat; // the 18 bytes of the second format, if any
    QByteArray h264;
    QByteArray mulaw;
    // One number for each video packet, giving the position in the clip from 0 for the first frame
    // to 10000 for the last.
    std::vector<int> values; // of the video packets
};

// Reads `videoPackets` video packets (and the audio packets among them) of a
// framed stream whose head was read; false on a short or bad stream.
bool ReadOwnStream(Client& client, size_t videoPackets, OwnStream& stream)
{
    // The stream opens with 6 bytes: "zorv", the number of formats and the length of the formats
    // in bytes. Both numbers are single bytes; a picture format of 40 bytes and a sound format of
    // 18 make 58.
    const QByteArray header = client.Take(6);
    if (header.size() != 6 || header.left(4) != "zorv")
        return false;
    stream.formats = uint8_t(header[4]);
    const QByteArray formats = client.Take(uint8_t(header[5]));
    if (formats.size() < 40)
        return false;
    // The first 40 bytes are a BITMAPINFOHEADER: width at byte 4, height at 8, compression at 16.
    // The sign of the height only tells the order of the rows, hence the abs below. Whatever
    // follows the 40 bytes is the sound format, and it is empty for a stream of pictures alone.
    int32_t width = 0, height = 0;
    std::memcpy(&width, formats.constData() + 4, 4);
    std::memcpy(&height, formats.constData() + 8, 4);
    stream.width = width;
    stream.height = std::abs(height);
    stream.compression = formats.mid(16, 4);
    stream.audioFormat = formats.mid(40);
    // Each packet has a head of 8 bytes: the kind in byte 0 (0 picture, 1 sound), the value in
    // bytes 2 and 3, the payload's length in bytes 4 to 7. Only pictures count towards
    // videoPackets, so the sound collected is what came before the last picture asked for.
    while (stream.values.size() < videoPackets) {
        const QByteArray packet = client.Take(8);
        if (packet.size() != 8 || uint8_t(packet[0]) > 1)
            return false;
        uint16_t value = 0;
        uint32_t length = 0;
        std::memcpy(&value, packet.constData() + 2, 2);
        std::memcpy(&length, packet.constData() + 4, 4);
        const QByteArray payload = client.Take(length);
        if (length == 0 || payload.size() != qsizetype(length))
            return false;
        if (packet[0] == 1) {
            stream.mulaw += payload;
            continue;
        }
        stream.h264 += payload;
        stream.values.push_back(value);
    }
    return true;
}

// Decodes one G.711 mu-law byte, which is stored inverted. Code 0x80 inverts to 0x7F: mantissa 15
// gives (120 + 132) << 7 = 32256, less the bias of 132 makes 32124. Code 0xFF inverts to 0 and
// gives 132 - 132 = 0.
int16_t MulawToPcm(uint8_t code)
{
    code = uint8_t(~code);
    const int magnitude = (((code & 0x0F) << 3) + 0x84) << ((code & 0x70) >> 4);
    return int16_t((code & 0x80) ? 0x84 - magnitude : magnitude - 0x84);
}

// The best signal-to-noise ratio in dB of `samples` against the clip's tone
// at any phase.
double ToneSnrDb(const std::vector<int16_t>& samples)
{
    // One period more than the samples, so that tone[i + shift] stays inside for shifts up to 15.
    // Each shift is tried because the sound received may start anywhere within a period.
    const std::vector<int16_t> tone = Tone(samples.size() + kTonePeriod);
    double best = -1000;
    for (int shift = 0; shift < kTonePeriod; ++shift) {
        double signal = 0, noise = 0;
        for (size_t i = 0; i < samples.size(); ++i) {
            const double want = tone[i + size_t(shift)];
            signal += want * want;
            noise += (want - samples[i]) * (want - samples[i]);
        }
        // The floor under the noise keeps an exact match from dividing by zero.
        best = std::max(best, 10 * std::log10(signal / std::max(noise, 1e-9)));
    }
    return best;
}

TEST_F(ClipRoutesIntegration, OwnStreamCarriesPositions)
{
    StartServer();
    struct Row {
        const char* path;
        size_t packets;
        int first; // the first packet's value
    };
    // A value is the frame number scaled to 10000 over the 99 steps of the clip: frame 50 gives 50
    // * 10000 / 99 = 5050 and frame 99 gives 10000. From frame 50 the end is 50 packets away, so
    // 60 pass it; from frame 0 it takes 100, so 110 do.
    const Row rows[] = {
        // Read frame by frame from the middle (frame 50) on to the end, then
        // again from the start.
        {"/file/clips/cam/cam.avi?pos=5000", 60, 5050},
        // The zkd player from the clip's start whatever "pos" says, through
        // the end and round again.
        {"/file/clips/cam/cam.zkd?pos=5000", 110, 0},
    };
    for (const Row& row : rows) {
        Client client(m_port);
        client.Get(row.path);
        const QByteArray head = client.Head();
        ASSERT_TRUE(head.startsWith("HTTP/1.1 200 OK\r\n")) << head.toStdString();
        EXPECT_TRUE(head.contains("Content-Type: video/mpeg\r\n"));
        OwnStream stream;
        ASSERT_TRUE(ReadOwnStream(client, row.packets, stream)) << row.path;
        EXPECT_EQ(stream.formats, 1) << row.path; // video only
        EXPECT_EQ(stream.width, kW);
        EXPECT_EQ(stream.height, kH);
        EXPECT_EQ(stream.compression, "H264");
        EXPECT_TRUE(stream.mulaw.isEmpty()) << row.path;
        const std::vector<int>& values = stream.values;
        EXPECT_EQ(values.front(), row.first) << row.path;
        // The search starts at the second value because a clip played from its start already has 0
        // in front. The first 0 after that marks the new round, and the value before it must be
        // the last frame's.
        const auto wrap = std::find(values.begin() + 1, values.end(), 0);
        ASSERT_NE(wrap, values.end()) << row.path;
        EXPECT_EQ(*(wrap - 1), 10000) << row.path;
        EXPECT_TRUE(std::is_sorted(values.begin(), wrap)) << row.path;
        const QString file = m_data.file(QStringLiteral("own.h264"));
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(stream.h264);
        out.close();
        // The payloads joined in order form a plain H.264 stream. -count_frames makes ffprobe
        // decode it, so the count proves that each packet held a decodable picture, across the
        // jump back to the start as well.
        EXPECT_EQ(RunTool(QStringLiteral("ffprobe"),
                      {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"),
                          QStringLiteral("h264"), QStringLiteral("-count_frames"),
                          QStringLiteral("-show_entries"),
                          QStringLiteral("stream=codec_name,width,height,nb_read_frames"),
                          QStringLiteral("-of"), QStringLiteral("csv=p=0"), file}),
            QStringLiteral("h264,640,480,%1").arg(row.packets))
            << row.path;
    }
}

TEST_F(ClipRoutesIntegration, OwnStreamSoundOnlyAtSpeedOneHundredWhenAskedAndAllowed)
{
    SetRegDword(kRegistryRoot, kServer, QStringLiteral("authenticate"), 1);
    for (const char* name : {"hears", "mute"}) {
        const QString user = QStringLiteral("server\\users\\") + QLatin1String(name);
        SetRegString(kRegistryRoot, user, HashPassword(QStringLiteral("secret"), 1000),
            QStringLiteral("password"));
    }
    // Both users have the same password and differ only in this setting, so the silent row for
    // "mute" is due to it alone.
    SetRegDword(
        kRegistryRoot, QStringLiteral("server\\users\\mute"), QStringLiteral("remoteaudio"), 0);
    StartServer();
    const QByteArray hears
        = "Authorization: Basic " + QByteArray("hears:secret").toBase64() + "\r\n";
    const QByteArray mute = "Authorization: Basic " + QByteArray("mute:secret").toBase64() + "\r\n";
    struct Row {
        QByteArray path;
        QByteArray login;
        bool sound;
    };
    // The parameter that asks for sound is spelled "aduio"; "audio=1" gets pictures only. Other
    // speeds than 100 are silent, even 99, and so is cam.avi, which was made from pictures alone
    // and has no sound to send.
    const Row rows[] = {
        {"/file/clips/cam/cam.zkd?aduio=1", hears, true},
        {"/file/clips/cam/cam.zkd?aduio=0", hears, false},
        {"/file/clips/cam/cam.zkd?audio=1", hears, false},
        {"/file/clips/cam/cam.zkd?aduio=1&speed=200", hears, false},
        {"/file/clips/cam/cam.zkd?aduio=1&speed=99", hears, false},
        {"/file/clips/cam/cam.zkd?aduio=1", mute, false},
        {"/file/clips/cam/cam.avi?aduio=1", hears, false},
    };
    for (const Row& row : rows) {
        // The password check is slow where a sanitizer runs on a loaded
        // machine.
        Client client(m_port, 60000);
        client.Get(row.path, row.login);
        const QByteArray head = client.Head();
        ASSERT_TRUE(head.startsWith("HTTP/1.1 200 OK\r\n"))
            << row.path.toStdString() << ": " << head.toStdString();
        OwnStream stream;
        // Three seconds of the clip.
        ASSERT_TRUE(ReadOwnStream(client, row.sound ? 30 : 5, stream)) << row.path.toStdString();
        EXPECT_EQ(stream.formats, row.sound ? 2 : 1) << row.path.toStdString();
        if (!row.sound) {
            EXPECT_TRUE(stream.mulaw.isEmpty()) << row.path.toStdString();
            continue;
        }
        // The second format is a WAVEFORMATEX of 18 bytes, with the format tag at byte 0 and the
        // samples per second at byte 4.
        ASSERT_EQ(stream.audioFormat.size(), 18);
        uint16_t tag = 0;
        uint32_t rate = 0;
        std::memcpy(&tag, stream.audioFormat.constData(), 2);
        std::memcpy(&rate, stream.audioFormat.constData() + 4, 4);
        EXPECT_EQ(tag, CLiveStreamEncoder::kMulawTag);
        EXPECT_EQ(rate, kRate);
        // At least two seconds of the tone came with the three of pictures.
        ASSERT_GE(stream.mulaw.size(), qsizetype(2 * kRate)) << stream.mulaw.size();
        std::vector<int16_t> samples;
        // Mu-law has one byte a sample, so this skips the first 2000 samples, a quarter of a
        // second, and takes the next 12 000. That ends at 14 000, inside the 16 000 just asserted.
        for (const char code : stream.mulaw.mid(kRate / 4, qsizetype(3 * kRate / 2)))
            samples.push_back(MulawToPcm(uint8_t(code)));
        // 20 dB means that the noise has at most a hundredth of the tone's power. Gaps, repeated
        // blocks or a wrong rate would shift the phase and push the ratio below that.
        EXPECT_GE(ToneSnrDb(samples), 20.0);
    }
}

TEST_F(ClipRoutesIntegration, ClosingClientEndsItsStream)
{
    StartServer();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<Client>(m_port));
        clients.back()->Get(
            i % 2 ? "/file/clips/cam/cam.avi?mode=jpeg" : "/file/clips/cam/cam.zkd");
        // Once its head has arrived, a stream is known to be served, so the count below does not
        // race with the start of a connection.
        ASSERT_TRUE(clients.back()->Head().startsWith("HTTP/1.1 200 OK"));
    }
    EXPECT_EQ(ActiveConnections(), 8);
    // Two leave; their connections (and stream threads) end.
    clients[0].reset();
    clients[1].reset();
    EXPECT_TRUE(WaitUntil([] { return ActiveConnections() == 6; }, 3000));
    // The server stops: every stream ends within a second.
    m_running = false;
    // The six clients left keep their sockets open and read nothing, so their streams can end only
    // from the server's side, through the cleared flag and the stop.
    m_server->Stop();
    const auto stopped = std::chrono::steady_clock::now();
    // The wait allows 5 seconds, more than the bound checked next, so that slow connections are
    // reported as a time exceeded and not only as connections left over.
    EXPECT_TRUE(WaitForConnectionsToEnd(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped,
        std::chrono::milliseconds(int(1000 * (1 + kSlowRuntime))));
}

TEST_F(ClipRoutesIntegration, LoginsAndGroupsGuardClips)
{
    SetRegDword(kRegistryRoot, kServer, QStringLiteral("authenticate"), 1);
    const QString user = QStringLiteral("server\\users\\viewer");
    SetRegString(
        kRegistryRoot, user, HashPassword(QStringLiteral("secret"), 1000), QStringLiteral("password"));
    SetRegDword(kRegistryRoot, user, QStringLiteral("usegroups"), 1);
    // Group names stand between semicolons, so ";front;" permits the group "front" alone. The
    // setting counts only because "usegroups" is 1.
    SetRegString(kRegistryRoot, user, QStringLiteral(";front;"), QStringLiteral("selgroups"));
    // A second camera, "yard", in a group the user may not watch.
    CCameraWnd yard(QStringLiteral("yard"));
    yard.Engine()->SetShortName(QStringLiteral("yard"));
    m_camera->layout.cameras.push_back(&yard);
    SetRegString(kRegistryRoot, QStringLiteral("Cameras\\cam"), QStringLiteral("front"),
        QStringLiteral("group"));
    SetRegString(kRegistryRoot, QStringLiteral("Cameras\\yard"), QStringLiteral("back"),
        QStringLiteral("group"));
    QDir().mkpath(m_data.file(QStringLiteral("New/yard")));
    QFile::copy(ClipFixtures::Get().folder + QStringLiteral("/cam.avi"),
        m_data.file(QStringLiteral("New/yard/yard.avi")));
    StartServer();
    const QStringList login = {QStringLiteral("-u"), QStringLiteral("viewer:secret")};
    struct Row {
        QString path;
        QStringList extra;
        QByteArray status;
    };
    const Row rows[] = {
        {QStringLiteral("/file/clips/cam/cam.avi?time=1000"), {}, "HTTP/1.1 401 Unauthorized"},
        {QStringLiteral("/thumbs/cam/cam.avi"), {}, "HTTP/1.1 401 Unauthorized"},
        {QStringLiteral("/file/clips/cam/cam.avi?time=1000"), login, "HTTP/1.1 200 OK"},
        {QStringLiteral("/thumbs/cam/cam.avi"), login, "HTTP/1.1 200 OK"},
        {QStringLiteral("/file/clips/yard/yard.avi?time=1000"), login, "HTTP/1.1 403 Forbidden"},
        {QStringLiteral("/thumbs/yard/yard.avi"), login, "HTTP/1.1 403 Forbidden"},
        // The clip folder itself, file by file and in its listings.
        {QStringLiteral("/clips/yard/yard.avi"), login, "HTTP/1.1 403 Forbidden"},
        {QStringLiteral("/clips/yard/"), login, "HTTP/1.1 403 Forbidden"},
        {QStringLiteral("/clips/cam/cam.avi"), login, "HTTP/1.1 200 OK"},
    };
    for (const Row& row : rows) {
        const QByteArray answer = Curl(row.path, row.extra);
        EXPECT_EQ(StatusLine(answer), row.status) << row.path.toStdString();
        // A refusal must not carry the content behind its status: "RIFF" opens every AVI, and
        // "image/jpeg" would announce a picture.
        if (!row.status.contains("200")) {
            EXPECT_FALSE(answer.contains("image/jpeg")) << row.path.toStdString();
            EXPECT_FALSE(answer.contains("RIFF")) << row.path.toStdString();
        }
    }
    const QByteArray listing = Curl(QStringLiteral("/clips/"), login);
    EXPECT_EQ(StatusLine(listing), "HTTP/1.1 200 OK");
    EXPECT_TRUE(listing.contains("href=\"/clips/cam\"")) << listing.constData();
    EXPECT_FALSE(listing.contains("/clips/yard")) << listing.constData();
    // Groups on with none chosen: no camera at all.
    SetRegString(kRegistryRoot, user, QString(), QStringLiteral("selgroups"));
    // The setting is changed while the server runs, and the clip that was served a moment ago is
    // now refused, so the rights are not fixed when the server starts.
    EXPECT_EQ(StatusLine(Curl(QStringLiteral("/clips/cam/cam.avi"), login)), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(StatusLine(Curl(QStringLiteral("/thumbs/cam/cam.avi"), login)), "HTTP/1.1 403 Forbidden");
    // The layout holds a bare pointer to the local "yard". The server stops and its connections
    // end before the camera is taken out, because TearDown runs only after "yard" has been
    // destroyed.
    m_server->Stop();
    m_running = false;
    WaitForConnectionsToEnd(8000);
    m_camera->layout.cameras.pop_back();
}

} // namespace

namespace {

// A clip index in memory, newest first. The server's request threads read
// it under its lock, which it takes once more as it ends: a request thread
// that served its last answer may still be running (the server's stop does
// not wait for it), and the lock orders its reads before the index goes.
struct FakeIndex {
    std::vector<std::pair<QString, int64_t>> clips; // relative path, Unix seconds
    mutable std::mutex mutex;
    FakeIndex() = default;
    FakeIndex(const FakeIndex&) = delete;
    FakeIndex& operator=(const FakeIndex&) = delete;
    ~FakeIndex() { std::lock_guard lock(mutex); }
    // Gives the clip at a position, 0 being the newest, or false past the end, which leaves both
    // outputs untouched. The callers learn the number of clips only by reaching that end.
    bool Get(size_t position, QString& relative, zk::FILETIME& time) const
    {
        std::lock_guard lock(mutex);
        if (position >= clips.size())
            return false;
        relative = clips[position].first;
        time = zk::FileTimeFromUnixSeconds(clips[position].second);
        return true;
    }
    // The function holds a pointer to this index, not a copy of its clips: later inserts are seen
    // through it, and the index has to outlive whatever keeps the function. That is also why
    // copying is ruled out.
    std::function<bool(size_t, QString&, zk::FILETIME&)> Function() const
    {
        return [this](size_t position, QString& relative, zk::FILETIME& time) {
            return Get(position, relative, time);
        };
    }
};

// Adds to the fixture a fixed time zone and a ready-made input for the functions that write clip
// lists and links. The lists show local times, so the expected texts hold only with TZ set to UTC.
class ClipTokens : public ClipRoutesIntegration {
protected:
    void SetUp() override
    {
        ClipRoutesIntegration::SetUp();
        m_savedZone = qgetenv("TZ");
        qputenv("TZ", "UTC");
        tzset();
    }
    void TearDown() override
    {
        // A null array is what an unset variable gave in SetUp. It is then removed again rather
        // than set to an empty value, and tzset makes the C library take up the change.
        if (m_savedZone.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", m_savedZone);
        tzset();
        ClipRoutesIntegration::TearDown();
    }
    // The exclusion is a list of camera names between semicolons, so the default ";" hides no
    // camera and ";yard;" hides one. With days at 0 the list starts at the newest clip.
    ClipTokenInput Input(
        const FakeIndex& index, int days = 0, const QString& exclusion = QStringLiteral(";")) const
    {
        ClipTokenInput input;
        input.host = QStringLiteral("host");
        input.portSuffix = QStringLiteral(":8080");
        input.days = days;
        input.exclusion = exclusion;
        input.getClipPath = index.Function();
        return input;
    }
    QByteArray m_savedZone;
};

// 2026-12-13 10:05 UTC
constexpr int64_t kNoon = 1797156300;

QString ListText(const ClipTokenInput& input)
{
    return QString::fromUtf8(ClipListText(input));
}

TEST_F(ClipTokens, OptionLinesDaysAndLinks)
{
    FakeIndex index;
    index.clips = {
        {QStringLiteral("cam/cam.zkd"), kNoon},
        {QStringLiteral("yard/yard.1.avi"), kNoon - 3600},
        {QStringLiteral("cam/cam.mp4"), kNoon - 86400},
        {QStringLiteral("cam/cam.jpg"), kNoon - 2 * 86400},
    };
    // The name is padded with &nbsp; to 9 characters, 6 after "cam" and 5 after "yard", so that
    // the dates line up. The second clip is an hour older and shows 09:05; the third and fourth
    // fall on the two days before.
    EXPECT_EQ(ListText(Input(index)),
        QStringLiteral(
            "<option "
            "value=\"http://host:8080/clips/cam/"
            "cam.zkd\">cam&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;12/13/"
            "26&nbsp;10:05&nbsp;&nbsp;&nbsp;zkd</option>\n"
            "<option "
            "value=\"http://host:8080/clips/yard/yard.1.avi\">yard&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;12/"
            "13/26&nbsp;09:05&nbsp;&nbsp;&nbsp;avi</option>\n"
            "<option "
            "value=\"http://host:8080/clips/cam/"
            "cam.mp4\">cam&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;12/12/"
            "26&nbsp;10:05&nbsp;&nbsp;&nbsp;mp4</option>\n"
            "<option "
            "value=\"http://host:8080/clips/cam/"
            "cam.jpg\">cam&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;12/11/"
            "26&nbsp;10:05&nbsp;&nbsp;&nbsp;jpg</option>\n"));
    // "days" 1 drops the first day, 2 the first two.
    EXPECT_EQ(ListText(Input(index, 1)).count(QStringLiteral("<option")), 2);
    EXPECT_TRUE(
        ListText(Input(index, 1))
            .startsWith(QStringLiteral("<option value=\"http://host:8080/clips/cam/cam.mp4\"")));
    EXPECT_EQ(ListText(Input(index, 2)).count(QStringLiteral("<option")), 1);
    // An excluded camera is left out of the list and the links.
    EXPECT_FALSE(
        ListText(Input(index, 0, QStringLiteral(";yard;"))).contains(QStringLiteral("yard")));
    struct Row {
        int n;
        QString exclusion;
        QString clip;
        QString thumb;
    };
    // The number counts only the clips that are not excluded: with "yard" hidden, 1 moves on from
    // yard.1.avi to cam.mp4, and 3 is past the three that remain. A number past the end or below
    // zero gives the fixed texts "na" and "/nothumb.jpg".
    const Row rows[] = {
        {0, QStringLiteral(";"), QStringLiteral("http://host:8080/clips/cam/cam.zkd"),
            QStringLiteral("/thumbs/cam/cam.zkd")},
        {1, QStringLiteral(";"), QStringLiteral("http://host:8080/clips/yard/yard.1.avi"),
            QStringLiteral("/thumbs/yard/yard.1.avi")},
        {1, QStringLiteral(";yard;"), QStringLiteral("http://host:8080/clips/cam/cam.mp4"),
            QStringLiteral("/thumbs/cam/cam.mp4")},
        {3, QStringLiteral(";yard;"), QStringLiteral("na"), QStringLiteral("/nothumb.jpg")},
        {4, QStringLiteral(";"), QStringLiteral("na"), QStringLiteral("/nothumb.jpg")},
        {-1, QStringLiteral(";"), QStringLiteral("na"), QStringLiteral("/nothumb.jpg")},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ClipLinkText(Input(index, 0, row.exclusion), row.n, false), row.clip) << row.n;
        EXPECT_EQ(ClipLinkText(Input(index, 0, row.exclusion), row.n, true), row.thumb) << row.n;
    }
}

TEST_F(ClipTokens, AtMostOneThousandOptions)
{
    // The 1500 clips are a minute apart and reach back 25 hours. No day is dropped and no camera
    // excluded, so the cap alone shortens the list.
    FakeIndex index;
    for (int i = 0; i < 1500; ++i)
        index.clips.push_back({QStringLiteral("cam/cam.%1.zkd").arg(i), kNoon - i * 60});
    EXPECT_EQ(ListText(Input(index)).count(QStringLiteral("<option")), 1000);
}

TEST_F(ClipTokens, ExclusionRows)
{
    // cam: visible; yard: disabled; gate: streamed by neither; side: groups.
    std::vector<std::unique_ptr<CCameraWnd>> cameras;
    for (const char* name : {"yard", "gate", "side"}) {
        cameras.push_back(std::make_unique<CCameraWnd>(QString::fromLatin1(name)));
        cameras.back()->Engine()->SetShortName(QString::fromLatin1(name));
        m_camera->layout.cameras.push_back(cameras.back().get());
    }
    SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\yard"), QStringLiteral("enabled"), 0);
    SetRegDword(
        kRegistryRoot, QStringLiteral("Cameras\\gate\\WebCam"), QStringLiteral("jpegstream"), 0);
    SetRegDword(
        kRegistryRoot, QStringLiteral("Cameras\\gate\\WebCam"), QStringLiteral("wmstream"), 0);
    SetRegString(kRegistryRoot, QStringLiteral("Cameras\\cam"), QStringLiteral("front"),
        QStringLiteral("group"));
    SetRegString(kRegistryRoot, QStringLiteral("Cameras\\side"), QStringLiteral("back"),
        QStringLiteral("group"));
    ILayoutWnd* layout = &m_camera->layout;
    const auto limitedTo = [](const char* groups) {
        UserRights rights;
        rights.limitedToGroups = true;
        rights.allowedGroups = QString::fromLatin1(groups);
        return rights;
    };
    // The names come in the order of the layout. Without a limit only the disabled "yard" and the
    // unstreamed "gate" are hidden. A limit to "front" adds "side", which is in "back"; a limit to
    // "back" adds "cam" instead.
    EXPECT_EQ(GetUserCameraList(layout, {}), QStringLiteral(";yard;gate;"));
    EXPECT_EQ(GetUserCameraList(layout, limitedTo(";front;")), QStringLiteral(";yard;gate;side;"));
    EXPECT_EQ(GetUserCameraList(layout, limitedTo(";back;")), QStringLiteral(";cam;yard;gate;"));
    // Limited to groups with none chosen: every camera's clips are hidden.
    EXPECT_EQ(GetUserCameraList(layout, limitedTo("")), QStringLiteral(";cam;yard;gate;side;"));
    // "limitclips" 0 shows a disabled camera's clips; Windows Media streaming alone is enough.
    SetRegDword(kRegistryRoot, kServer, QStringLiteral("limitclips"), 0);
    SetRegDword(
        kRegistryRoot, QStringLiteral("Cameras\\gate\\WebCam"), QStringLiteral("wmstream"), 1);
    EXPECT_EQ(GetUserCameraList(layout, {}), QStringLiteral(";"));
    // Without a layout there are no cameras to exclude, so the list holds no name.
    EXPECT_EQ(GetUserCameraList(nullptr, {}), QStringLiteral(";"));
    // Only "cam" belongs to the fixture. The others are owned by the local vector, so their
    // pointers leave the layout before the vector destroys them.
    m_camera->layout.cameras.resize(1);
}

// A list page asked for again: the list follows the index as soon as its
// generation moves, and each request's own "days" and host are kept apart.
TEST_F(ClipTokens, ListPagesFollowTheIndex)
{
    FakeIndex index;
    index.clips = {{QStringLiteral("cam/a.zkd"), kNoon}, {QStringLiteral("cam/b.zkd"), kNoon - 86400}};
    // Atomic because the server's request threads read it while the test raises it.
    std::atomic<uint64_t> generation {1};
    m_server = zk::test::StartLiveTestServer(
        kRegistryRoot, m_data.path(), m_running, [this] { return &m_camera->layout; },
        &zk::SystemClock(), [&](WebServerEnvironment& environment) {
            environment.getClipPath = index.Function();
            environment.clipIndexGeneration = [&] { return generation.load(); };
        });
    ASSERT_TRUE(zk::test::WaitListening(*m_server, m_port));
    QFile page(m_data.file(QStringLiteral("www/list.htm")));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.write("%%CLIPLIST%%");
    page.close();
    const auto listed = [this](const char* query, const QStringList& extra = {}) {
        QByteArray body = Body(Curl(QStringLiteral("/list.htm") + QLatin1String(query), extra));
        QStringList names;
        // Steps over the 7 characters of "/clips/" and takes the name up to the closing quote of
        // the value. Each round goes on from the last name found, and the loop ends when indexOf
        // gives -1.
        for (qsizetype at = 0; (at = body.indexOf("/clips/", at)) >= 0;) {
            at += 7;
            names << QString::fromUtf8(body.mid(at, body.indexOf('"', at) - at));
        }
        return names;
    };
    EXPECT_EQ(listed(""), QStringList({"cam/a.zkd", "cam/b.zkd"}));
    EXPECT_EQ(listed("?days=1"), QStringList({"cam/b.zkd"}));
    {
        std::lock_guard lock(index.mutex);
        index.clips.insert(index.clips.begin(), {QStringLiteral("cam/c.zkd"), kNoon + 60});
    }
    // Raised only after the insert. The other way round, a request between the two steps could
    // build its list from the old clips and keep it as the list of the new generation.
    ++generation;
    EXPECT_EQ(listed(""), QStringList({"cam/c.zkd", "cam/a.zkd", "cam/b.zkd"}));
    // The new clip is one minute younger than the newest and falls on the same day, so "days=1"
    // drops both and its list stays as it was.
    EXPECT_EQ(listed("?days=1"), QStringList({"cam/b.zkd"}));
    // Another host name gets links of its own.
    const QByteArray other
        = Body(Curl(QStringLiteral("/list.htm"), {QStringLiteral("-H"), QStringLiteral("Host: there:81")}));
    EXPECT_TRUE(other.startsWith("<option value=\"http://there:81/clips/cam/c.zkd\""))
        << other.left(80).constData();
    // The environment's functions refer to the local index and generation, so the server has to go
    // here; TearDown runs after the locals are gone.
    m_server->Stop();
    m_server.reset();
}

// The list's URL head carries the request's host: escaped for the page.
TEST_F(ClipTokens, HostInTheListIsEscaped)
{
    FakeIndex index;
    index.clips = {{QStringLiteral("cam/cam.zkd"), kNoon}};
    ClipTokenInput input = Input(index);
    // Written as it is, the quote would end the value attribute and the rest would become an
    // element of the page.
    input.host = QStringLiteral("h\"><script>&");
    EXPECT_TRUE(ListText(input).startsWith(QStringLiteral(
        "<option value=\"http://h&quot;&gt;&lt;script&gt;&amp;:8080/clips/cam/cam.zkd\">")))
        << ListText(input).toStdString();
}

// Every route that writes the request's host into its answer, asked with
// each hostile host: refused, or the host taken as sent and escaped.
TEST_F(ClipTokens, HostileHostsNeitherSplitAnswersNorInjectMarkup)
{
    FakeIndex index;
    index.clips = {{QStringLiteral("cam/cam.zkd"), kNoon}};
    m_server = zk::test::StartLiveTestServer(
        kRegistryRoot, m_data.path(), m_running, [this] { return &m_camera->layout; },
        &zk::SystemClock(),
        [&](WebServerEnvironment& environment) { environment.getClipPath = index.Function(); });
    ASSERT_TRUE(zk::test::WaitListening(*m_server, m_port));
    QFile page(m_data.file(QStringLiteral("www/list.htm")));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    // These tokens put the host into plain text, into a link and into option values, so one page
    // covers several places where its characters would matter.
    page.write("<p>%%SERVER%% %%SERVERNAME%%</p><a href=\"%%CLIP0%%\">c</a>"
               "<select>%%CLIPLIST%%</select><select>%%CAMLIST%%</select>");
    page.close();
    // "/clips" and "/stored" lack the final slash and answer with a redirect, so there the host
    // goes into the Location header; the other routes write it into a page. That is why both
    // header lines and markup are checked.
    const struct {
        QByteArray path;
        const char* status; // of a host taken as sent
    } routes[] = {{"/", "200"}, {"/clips", "302"}, {"/stored", "302"}, {"/clips/", "200"},
        {"/list.htm", "200"}};
    for (const zk::test::HostileHost& row : zk::test::HostileHosts()) {
        for (const auto& route : routes) {
            SCOPED_TRACE(std::string(row.name) + " on " + route.path.toStdString());
            zk::test::LoopbackClient client(m_port);
            client.Send(zk::test::HostileRequest(row, route.path));
            const QByteArray answer = client.Read(10000);
            EXPECT_EQ(zk::test::HostileAnswerFault(row, answer), "") << answer.constData();
            if (!row.refused)
                EXPECT_TRUE(answer.startsWith("HTTP/1.1 " + QByteArray(route.status)));
        }
    }
    // The value as sent: its escapes are not decoded, but encoded for the URL
    // (what follows its colon is read as the port).
    zk::test::LoopbackClient client(m_port);
    client.Send(zk::test::HostileRequest(zk::test::HostileHosts().front(), "/clips"));
    const QByteArray answer = client.Read(10000);
    // The %0d%0a of the host stays text: its percent signs become %25, which gives %250d%250a. No
    // line break reaches the head, so X-Injected does not become a header of its own.
    EXPECT_TRUE(answer.contains("\r\nLocation: http://a%250d%250aX-Injected:0/clips/\r\n"))
        << answer.constData();
    m_server->Stop();
    m_server.reset();
}

// A page is no clip: not found, and a line in the log at most once a minute
// however often it is asked for.
TEST_F(ClipRoutesIntegration, PagesAreNoClipsAndLoggedOncePerMinute)
{
    zk::TestClock clock(1000);
    std::mutex logMutex;
    QStringList log;
    m_server = zk::test::StartLiveTestServer(
        kRegistryRoot, m_data.path(), m_running, [this] { return &m_camera->layout; }, &clock,
        [&](WebServerEnvironment& environment) {
            // Called on the server's request threads, so the list is guarded by logMutex both here
            // and where the test reads it.
            environment.log = [&](const QString& text, int) {
                std::lock_guard lock(logMutex);
                log << text;
            };
        });
    ASSERT_TRUE(zk::test::WaitListening(*m_server, m_port));
    for (const char* name : {"www/jpegpush.htm", "www/other.HTML", "New/cam/page.htm"}) {
        QFile page(m_data.file(QString::fromLatin1(name)));
        ASSERT_TRUE(page.open(QIODevice::WriteOnly));
        // The QFile leaves its scope at the end of each round, which closes it and puts the text
        // on disk before the first request.
        page.write("<html>%%CLIPLIST%%</html>");
    }
    const auto pageLines = [&] {
        std::lock_guard lock(logMutex);
        return log.filter(QStringLiteral("A page was asked for as a clip")).size();
    };
    const auto ask = [&](const char* path) {
        Client client(m_port);
        client.Get(path);
        return StatusLine(client.All());
    };
    for (const char* path : {"/file/jpegpush.htm", "/file/other.HTML", "/file/clips/cam/page.htm",
             "/file/jpegpush.htm?w=4096&h=4096"})
        EXPECT_EQ(ask(path), "HTTP/1.1 404 Not Found") << path;
    // Four requests for three different pages have left one line: the gap holds for all pages
    // together, not for each name.
    EXPECT_EQ(pageLines(), 1);
    // The clock stands still unless the test moves it, so the limit can be met exactly: one
    // millisecond short of the gap nothing is logged, and at the full gap the next request is.
    clock.Advance(kPageAsClipLogGapMs - 1);
    EXPECT_EQ(ask("/file/jpegpush.htm"), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(pageLines(), 1);
    clock.Advance(1);
    EXPECT_EQ(ask("/file/jpegpush.htm"), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(pageLines(), 2);
    {
        std::lock_guard lock(logMutex);
        EXPECT_TRUE(
            log.contains(QStringLiteral("A page was asked for as a clip: /file/jpegpush.htm")))
            << log.join(u'\n').toStdString();
    }
    // A clip is still played.
    EXPECT_EQ(ask("/file/clips/cam/cam.jpg"), "HTTP/1.1 200 OK");
    // The log function refers to the local list and mutex, so the server must not outlive this
    // test body.
    m_server->Stop();
    m_server.reset();
}

TEST_F(ClipTokens, LinkOfAnAwkwardNameFetchesTheFile)
{
    // Each odd character would change the request if the link carried it as it is: the space would
    // end the path, "#" would start a fragment, "%41" would be decoded to "A", and the accented
    // letter needs its UTF-8 bytes encoded.
    const QString name = QStringLiteral("Cam #1 a%41 é.zkd");
    QFile::copy(ClipFixtures::Get().folder + QStringLiteral("/cam.zkd"),
        m_data.file(QStringLiteral("New/cam/") + name));
    StartServer();
    FakeIndex index;
    index.clips = {{QStringLiteral("cam/") + name, kNoon}};
    ClipTokenInput input = Input(index);
    input.host = QStringLiteral("127.0.0.1");
    input.portSuffix = QStringLiteral(":%1").arg(m_port);
    const QString url = ClipLinkText(input, 0, false);
    QProcess curl;
    const QString out = m_data.file(QStringLiteral("fetched.zkd"));
    // With -f curl reports an HTTP error through its exit code instead of saving the error's body
    // as the clip.
    curl.start(QStringLiteral("curl"),
        {QStringLiteral("-s"), QStringLiteral("-f"), QStringLiteral("-o"), out, url});
    ASSERT_TRUE(curl.waitForFinished(30000));
    EXPECT_EQ(curl.exitCode(), 0) << url.toStdString();
    QFile fetched(out), original(m_data.file(QStringLiteral("New/cam/") + name));
    ASSERT_TRUE(fetched.open(QIODevice::ReadOnly) && original.open(QIODevice::ReadOnly));
    EXPECT_EQ(fetched.readAll(), original.readAll());
    // The thumbnail link too.
    const QString thumb = ClipLinkText(input, 0, true);
    // The thumbnail link is a path without a host, so Curl can put the server's address before it.
    const QByteArray answer = Curl(thumb);
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << thumb.toStdString();
}

} // namespace

namespace {

// A page of the web root that shows two thumbnails, one frame of a clip and
// the clip itself, read through a streaming fetch of its JPEG frame stream
// and drawn frame by frame.
const char* const kClipPage = R"(<!DOCTYPE html>
<html><body>
<img id="t1" src="/thumbs/cam/cam.zkd"><img id="t2" src="/thumbs/cam/cam.avi">
<img id="still" src="/file/clips/cam/cam.avi?time=5000">
<canvas id="play" width="640" height="480"></canvas>
<script>
window.played = [];
function counterOf(g) {
  let counter = 0;
  for (let bit = 0; bit < 16; ++bit) {
    const p = g.getImageData(bit * 40 + 20, 20, 1, 1).data;
    if ((p[0] + p[1]) / 2 > 160) counter |= 1 << (15 - bit);
  }
  return counter;
}
window.counterOf = counterOf;
(async () => {
  const answer = await fetch('/file/clips/cam/cam.zkd?mode=jpeg');
  const reader = answer.body.getReader();
  let buffer = new Uint8Array(0);
  const need = async n => {
    while (buffer.length < n) {
      const part = await reader.read();
      if (part.done) throw new Error('ended');
      const joined = new Uint8Array(buffer.length + part.value.length);
      joined.set(buffer); joined.set(part.value, buffer.length);
      buffer = joined;
    }
    const taken = buffer.slice(0, n);
    buffer = buffer.slice(n);
    return taken;
  };
  const magic = await need(6);
  window.magic = String.fromCharCode(...magic.slice(0, 5));
  const g = document.getElementById('play').getContext('2d', {willReadFrequently: true});
  while (window.played.length < 30) {
    const l = await need(4);
    const length = l[0] | l[1] << 8 | l[2] << 16 | l[3] << 24;
    const jpeg = await need(length);
    const bitmap = await createImageBitmap(new Blob([jpeg], {type: 'image/jpeg'}));
    g.drawImage(bitmap, 0, 0);
    window.played.push({counter: counterOf(g), ms: performance.now()});
  }
  reader.cancel();
})();
</script></body></html>
)";

// Waits until the three images are done and 30 frames were drawn, or for 30 seconds at most, and
// then reports what there is. A page that stalls thus fails in the test's comparisons, with its
// values at hand. An image counts as complete even if it failed to load; its natural width is then
// 0 and "still" becomes -1.
const char* const kClipProbe = R"(
(async () => {
  const start = performance.now();
  const ready = () => ['t1', 't2', 'still'].every(id => document.getElementById(id).complete)
      && window.played && window.played.length >= 30;
  while (!ready() && performance.now() - start < 30000)
    await new Promise(r => setTimeout(r, 50));
  const still = document.getElementById('still');
  const c = document.createElement('canvas');
  c.width = still.naturalWidth; c.height = still.naturalHeight;
  const g = c.getContext('2d');
  g.drawImage(still, 0, 0);
  return JSON.stringify({
    thumbs: [document.getElementById('t1').naturalHeight, document.getElementById('t2').naturalHeight],
    still: still.naturalWidth ? window.counterOf(g) : -1,
    magic: window.magic || '',
    waitedMs: performance.now() - start,
    played: window.played || [],
  });
})()
)";

TEST_F(ClipRoutesIntegration, ChromiumShowsThumbnailsAFrameAndAPlayingClip)
{
    QFile page(m_data.file(QStringLiteral("www/clips.html")));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.write(kClipPage);
    page.close();
    QFile probe(m_data.file(QStringLiteral("probe.js")));
    ASSERT_TRUE(probe.open(QIODevice::WriteOnly));
    probe.write(kClipProbe);
    probe.close();
    StartServer();
    // The script gets the port, the page's name below the web root and the path of the probe. Its
    // printed text is the probe's JSON; if anything else is printed the object comes out empty and
    // the next check shows the text.
    const QString output = RunTool(QStringLiteral("python3"),
        {zk::test::SourcePath(QStringLiteral("tests/peers/chromium_page.py")),
            QString::number(m_port), QStringLiteral("clips.html"), probe.fileName()});
    const QJsonObject result = QJsonDocument::fromJson(output.toUtf8()).object();
    ASSERT_FALSE(result.isEmpty()) << output.toStdString();
    EXPECT_EQ(result.value(QStringLiteral("thumbs")).toArray(), QJsonArray({100, 100}));
    EXPECT_EQ(result.value(QStringLiteral("still")).toInt(), 50);
    EXPECT_EQ(result.value(QStringLiteral("magic")).toString(), QStringLiteral("4.0.1"));
    const QJsonArray played = result.value(QStringLiteral("played")).toArray();
    ASSERT_EQ(played.size(), 30) << output.toStdString();
    // The frames climb (a slow page skips some, never goes back) and the
    // clip's time runs at about 10 frames a second.
    int advance = 0;
    for (qsizetype i = 1; i < played.size(); ++i) {
        const int before = played[i - 1].toObject().value(QStringLiteral("counter")).toInt();
        const int now = played[i].toObject().value(QStringLiteral("counter")).toInt();
        // Forward distance with the wrap included, as the clip repeats: from 99 to 1 it is (-98 +
        // 100) % 100 = 2. A step backward would come out near 100 and exceed the bound of 5.
        const int step = (now - before + kFrames) % kFrames;
        EXPECT_GE(step, 1) << i;
        EXPECT_LE(step, 5) << i;
        advance += step;
    }
    // The page notes the time after each draw, so the 30 pictures span 29 steps, about 2.9 seconds
    // at the clip's own rate when none is skipped. The rate may lie between 7.5 and 12.5.
    const double seconds = (played.last().toObject().value(QStringLiteral("ms")).toDouble()
                               - played.first().toObject().value(QStringLiteral("ms")).toDouble())
        / 1000.0;
    // "About" 10: the page times its draws, whose start-up varies.
    EXPECT_NEAR(advance / seconds, 10.0, 2.5);
}

} // namespace
