// The real program's pictures shared fairly: forty clients, each from a
// loopback address of its own, ask over and over for the shipped 120 x 90
// "nothumb.jpg" at 4096 x 4096 and quality 100 while Motion JPEG readers take
// the camera at 4096 wide; meanwhile another client's picture of the camera
// at 320 wide and a clip's thumbnail are each answered within 2 s. And clip
// streams at the fastest speed cost about what a viewer at the clip's own
// speed costs, their threads ending when their clients go.
#include "app/RegistryHelpers.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/ProcessCpu.h"
#include "tests/support/RawHttpClient.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zk::test::picture_fairness_cases {
namespace {

constexpr int kLargeClients = 40;
constexpr int kLargeReaders = 6;

// Loops on threads of their own until stopped.
class Load {
public:
    ~Load() { Stop(); }
    void Add(std::function<void(const std::atomic<bool>& running)> loop)
    {
        m_threads.emplace_back([this, loop = std::move(loop)] { loop(m_running); });
    }
    void Stop()
    {
        m_running = false;
        for (std::thread& thread : m_threads) {
            if (thread.joinable())
                thread.join();
        }
    }

private:
    std::atomic<bool> m_running {true};
    std::vector<std::thread> m_threads;
};

// Asks for the 4096 x 4096 picture from `from` until stopped; counts the
// pictures had.
void AskLarge(uint16_t port, const std::string& from, const std::atomic<bool>& running,
    std::atomic<int>& served)
{
    while (running) {
        RawHttpClient client(port, 0, 20000, from.c_str());
        client.Get("/file/nothumb.jpg?w=4096&h=4096&q=100");
        if (client.Head().startsWith("HTTP/1.1 200 "))
            served += client.All().size() > 0 ? 1 : 0;
    }
}

// Reads the camera's Motion JPEG at 4096 x `height` until stopped, again
// when the stream ends; counts the parts.
void ReadLarge(uint16_t port, int height, const std::atomic<bool>& running, std::atomic<int>& parts)
{
    while (running) {
        RawHttpClient client(port, 0, 20000);
        client.Get("/mjpg/cam?w=4096&h=" + QByteArray::number(height));
        if (!client.Head().startsWith("HTTP/1.1 200 "))
            continue;
        QByteArray head, jpeg;
        while (running && client.Part(head, jpeg))
            ++parts;
    }
}

// A clip of 10 s at 10 frames a second in the camera's New folder, as ffmpeg
// writes it.
bool WriteClip(const QString& path)
{
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"),
            QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("testsrc=size=320x240:rate=10:duration=10"), QStringLiteral("-c:v"),
            QStringLiteral("mjpeg"), path});
    return ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0;
}

class ProgramPictureFairnessIntegration : public ProgramFixture {
protected:
    void SetUp() override
    {
        const QString folder = m_root.file(QStringLiteral("New/cam"));
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(WriteClip(folder + QStringLiteral("/cam.avi")));
    }
};

TEST_F(ProgramPictureFairnessIntegration, SmallPicturesAreAnsweredSoonWhileLargeOnesPileUp)
{
    MjpegCameraOptions options;
    options.size = QSize(640, 480);
    options.pattern = QStringLiteral("red-over-blue");
    PeerProcess* camera = StartMjpegCamera(options);
    ASSERT_TRUE(camera);
    AddNetworkCamera(QStringLiteral("cam"), camera->port(), 10);
    Start();
    ASSERT_TRUE(WaitUntil([this] { return WebServerUp(); }, 60000));
    ASSERT_FALSE(ServedPicture(QStringLiteral("cam"), QSize(640, 480)).isNull());

    std::atomic<int> served {0}, parts {0};
    Load load;
    for (int i = 0; i < kLargeClients; ++i) {
        const std::string from = "127.0.0." + std::to_string(10 + i);
        load.Add([this, from, &served](const std::atomic<bool>& running) {
            AskLarge(WebPort(), from, running, served);
        });
    }
    for (int i = 0; i < kLargeReaders; ++i) {
        load.Add([this, i, &parts](const std::atomic<bool>& running) {
            ReadLarge(WebPort(), 4000 + i, running, parts);
        });
    }
    // The large pictures are being made, and more are asked for than the
    // program makes at once.
    ASSERT_TRUE(WaitUntil([&] { return served.load() >= 4 && parts.load() >= 4; }, 60000))
        << served.load() << " pictures, " << parts.load() << " parts";

    for (int round = 0; round < 4; ++round) {
        for (const char* path : {"/image/cam.jpg?w=320", "/thumbs/cam/cam.avi"}) {
            const HttpAnswer answer = Fetch(QString::fromLatin1(path), 10);
            EXPECT_EQ(answer.status, 200) << path << " in round " << round;
            EXPECT_LT(answer.seconds, 2.0) << path << " in round " << round;
        }
    }
    const int partsBefore = parts.load();
    const int servedBefore = served.load();
    ASSERT_TRUE(WaitUntil(
        [&] { return served.load() > servedBefore && parts.load() > partsBefore; }, 30000))
        << "the large pictures stopped";
    load.Stop();
    ASSERT_EQ(Program()->state(), QProcess::Running);
    const ProgramResult result = Terminate();
    EXPECT_EQ(result.exitCode, 0) << result.errorOutput.toStdString();
}

TEST_F(ProgramPictureFairnessIntegration, ClipStreamsAtTheFastestSpeedCostWhatAViewerCosts)
{
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 1);
    Start();
    ASSERT_TRUE(WaitUntil([this] { return WebServerUp(); }, 60000));
    const qint64 pid = Program()->processId();
    const auto cpuOver = [pid](double seconds) {
        const double before = ProcessCpuSeconds(pid);
        QElapsedTimer since;
        since.start();
        WaitUntil([&] { return since.elapsed() >= qint64(seconds * 1000); }, int(seconds * 2000));
        return (ProcessCpuSeconds(pid) - before) / (double(since.elapsed()) / 1000);
    };
    const double idle = cpuOver(3);

    // Two JPEG streams and two of the program's own format, forwards and
    // backwards, each read as fast as it comes.
    std::atomic<int> bytes {0};
    Load load;
    for (const char* path : {"/file/clips/cam/cam.avi?mode=jpeg&speed=2147483647",
             "/file/clips/cam/cam.avi?mode=jpeg&speed=-2147483648",
             "/file/clips/cam/cam.avi?speed=2147483647",
             "/file/clips/cam/cam.avi?speed=-2147483648"}) {
        load.Add([this, path, &bytes](const std::atomic<bool>& running) {
            RawHttpClient client(WebPort(), 0, 20000);
            client.Get(path);
            while (running && client.Fill(client.Buffer().size() + 1)) {
                bytes += int(client.Buffer().size());
                client.Buffer().clear();
            }
        });
    }
    ASSERT_TRUE(WaitUntil([&] { return bytes.load() > 100000; }, 30000)) << bytes.load();
    const double streaming = cpuOver(6);
    const double perClient = (streaming - idle) / 4;
    EXPECT_LT(perClient, 0.1) << "idle " << idle << ", with the streams " << streaming;
    load.Stop();

    // The streams' threads end with their clients: nothing is left running.
    ASSERT_TRUE(WaitUntil([&] { return cpuOver(1) < idle + 0.1; }, 20000));
    const ProgramResult result = Terminate();
    EXPECT_EQ(result.exitCode, 0) << result.errorOutput.toStdString();
    // A thread left running is told on the program's error output.
    EXPECT_FALSE(result.errorOutput.contains(QStringLiteral("did not end")))
        << result.errorOutput.toStdString();
    EXPECT_FALSE(LogText().contains(QStringLiteral("did not end"))) << LogText().toStdString();
}

} // namespace
} // namespace zk::test::picture_fairness_cases
