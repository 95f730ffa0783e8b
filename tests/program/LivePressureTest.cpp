// Heavy web clients of a camera do not hold the camera back. A 1280 x 720
// camera at 15 pictures a second is added as a user adds one (`zkconfig
// camera add`, its rate and continuous recording into the program's own
// clip format set with `zkconfig set`),
// the program runs headless, and an ordinary "/mjpg/" reader watches it.
// Then clients ask for the same camera's pictures at 4096 x 4096 and
// quality 100: four looping "/image/", or one "/mjpg/" reader. The ordinary
// reader keeps its rate without long gaps, and the continuous recording
// keeps the camera's pictures.
#include "tests/program/ProgramHarness.h"
#include "tests/support/RawHttpClient.h"
#include "tests/support/RecordedClip.h"
#include "tests/support/WaitUntil.h"

#include <QDir>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <thread>
#include <vector>

namespace zk::test::live_pressure_cases {
namespace {

constexpr int kRate = 15;
const QSize kSize(1280, 720);
const QByteArray kLarge = "w=4096&h=4096&q=100";

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What a reader got over a window: pictures a second and the longest gap.
struct ReaderFigures {
    double rate = 0;
    double longestGap = 0;
};

ReaderFigures FiguresOf(const std::vector<double>& arrivals, double from, double to)
{
    ReaderFigures figures;
    double last = from;
    int count = 0;
    for (const double at : arrivals) {
        if (at < from || at > to)
            continue;
        figures.longestGap = std::max(figures.longestGap, at - last);
        last = at;
        ++count;
    }
    figures.longestGap = std::max(figures.longestGap, to - last);
    figures.rate = count / (to - from);
    return figures;
}

class ProgramLivePressureIntegration : public ProgramFixture {
protected:
    QString SentLog() const { return m_root.file(QStringLiteral("sent.log")); }

    // The camera added and recording, the program started, and the
    // ordinary reader reading on a thread of its own.
    void StartWithReader()
    {
        MjpegCameraOptions options;
        options.size = kSize;
        options.rate = kRate;
        options.pattern = QStringLiteral("counter");
        options.extra = {QStringLiteral("--sent-log"), SentLog()};
        PeerProcess* camera = StartMjpegCamera(options);
        ASSERT_TRUE(camera);
        const CommandRun add = ZkconfigCameraAdd(QStringLiteral("cam"),
            QStringLiteral("http://127.0.0.1:%1/video.mjpg").arg(camera->port()), QStringLiteral("mjpeg"));
        ASSERT_EQ(add.exitCode, 0) << add.errors.toStdString();
        const QStringList settings[] = {
            {QStringLiteral("Cameras\\cam"), QStringLiteral("interval"), QStringLiteral("--dword"),
                QString::number(10000000 / kRate)},
            {QStringLiteral("Cameras\\cam\\Clips"), QStringLiteral("movietype"), QStringLiteral("--dword"),
                QStringLiteral("1")},
            {QStringLiteral("Cameras\\cam\\Clips"), QStringLiteral("movieformat"), QStringLiteral("--dword"),
                QStringLiteral("1")},
            {QStringLiteral("Options"), QStringLiteral("gogreen"), QStringLiteral("--dword"),
                QStringLiteral("0")},
        };
        for (const QStringList& setting : settings) {
            const CommandRun set = Zkconfig(QStringList {QStringLiteral("set")} + setting);
            ASSERT_EQ(set.exitCode, 0) << setting.join(u' ').toStdString() << ": " << set.errors.toStdString();
        }
        // Two cores, as the smallest machines have: the large pictures then
        // take the program longer than the frame ring takes to come round.
        m_childSetup = [] {
            cpu_set_t cores;
            CPU_ZERO(&cores);
            CPU_SET(0, &cores);
            CPU_SET(1, &cores);
            ::sched_setaffinity(0, sizeof cores, &cores);
        };
        Start({QStringLiteral("ZORVKELM_SERVICE=1")});
        ASSERT_FALSE(ServedPicture(QStringLiteral("cam"), kSize, 60000).isNull()) << "cam showed no picture";
        m_reader = std::thread([this] { Read(); });
    }

    void Read()
    {
        RawHttpClient client(WebPort());
        client.Get("/mjpg/cam");
        if (client.Head().isEmpty())
            return;
        while (!m_stop) {
            QByteArray head, jpeg;
            if (!client.Part(head, jpeg))
                return;
            std::lock_guard lock(m_mutex);
            m_arrivals.push_back(Now());
        }
    }

    ReaderFigures Over(double from, double to)
    {
        std::lock_guard lock(m_mutex);
        return FiguresOf(m_arrivals, from, to);
    }

    // Waits `seconds` on the real clock: the window the figures cover.
    static void Pass(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

    // The pictures the continuous clips hold against those the camera sent
    // from the first of them to the last.
    double RecordedShare()
    {
        const QDir folder(m_root.file(QStringLiteral("New")));
        QStringList names = folder.entryList({QStringLiteral("*.zkd")}, QDir::Files);
        std::sort(names.begin(), names.end());
        std::vector<int> stamps;
        for (const QString& name : names) {
            const std::vector<int> clip = CheckedStamps(folder.filePath(name));
            stamps.insert(stamps.end(), clip.begin(), clip.end());
        }
        const std::vector<int> sent = SentStamps(SentLog());
        if (stamps.empty())
            return 0;
        const auto first = std::find(sent.begin(), sent.end(), stamps.front());
        const auto last = std::find(first, sent.end(), stamps.back());
        if (last == sent.end())
            return 0;
        return double(stamps.size()) / double(last - first + 1);
    }

    void TearDown() override
    {
        m_stop = true;
        if (m_reader.joinable()) {
            Terminate(30000);
            m_reader.join();
        }
    }

    std::thread m_reader;
    std::atomic<bool> m_stop {false};
    std::mutex m_mutex;
    std::vector<double> m_arrivals;
};

// Loops requests for `path` on `clients` connections until `stop`.
std::vector<std::thread> LoopRequests(uint16_t port, const QByteArray& path, int clients, std::atomic<bool>& stop)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([port, path, &stop] {
            while (!stop) {
                RawHttpClient client(port, 0, 30000);
                client.Get(path, "Connection: close\r\n");
                client.ReadToClose(30000);
            }
        });
    }
    return threads;
}

TEST_F(ProgramLivePressureIntegration, LargePicturesOfACameraHoldNeitherItsReaderNorItsRecording)
{
    StartWithReader();
    ASSERT_FALSE(HasFatalFailure());
    Pass(2);
    const double aloneFrom = Now();
    Pass(8);
    const double aloneTo = Now();

    std::atomic<bool> stop {false};
    std::vector<std::thread> loops = LoopRequests(WebPort(), "/image/cam.jpg?" + kLarge, 4, stop);
    const double loopsFrom = Now();
    Pass(20);
    const double loopsTo = Now();
    stop = true;
    for (std::thread& loop : loops)
        loop.join();

    Pass(2);
    RawHttpClient large(WebPort(), 0, 30000);
    large.Get("/mjpg/cam?" + kLarge);
    std::atomic<int> largeParts {0};
    std::atomic<bool> largeStop {false};
    std::thread largeReader([&] {
        if (large.Head().isEmpty())
            return;
        QByteArray head, jpeg;
        while (!largeStop && large.Part(head, jpeg))
            ++largeParts;
    });
    const double largeFrom = Now();
    Pass(12);
    const double largeTo = Now();
    largeStop = true;
    large.Close();
    largeReader.join();

    m_stop = true;
    const ProgramResult end = Terminate(30000);
    m_reader.join();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();

    const ReaderFigures alone = Over(aloneFrom, aloneTo);
    const ReaderFigures underLoops = Over(loopsFrom, loopsTo);
    const ReaderFigures underLarge = Over(largeFrom, largeTo);
    const double recorded = RecordedShare();
    std::printf("reader alone %.1f/s (gap %.2f s); with 4 large /image/ loops %.1f/s (gap %.2f s); "
                "with a large /mjpg/ reader (%d parts) %.1f/s (gap %.2f s); recorded %.1f %%\n",
        alone.rate, alone.longestGap, underLoops.rate, underLoops.longestGap, largeParts.load(),
        underLarge.rate, underLarge.longestGap, recorded * 100);
    ASSERT_GT(alone.rate, 4.0) << "the reader got too few pictures to compare";
    EXPECT_GE(underLoops.rate, 0.8 * alone.rate);
    EXPECT_LE(underLoops.longestGap, 0.6);
    EXPECT_GE(underLarge.rate, 0.8 * alone.rate);
    EXPECT_LE(underLarge.longestGap, 0.6);
    EXPECT_GT(largeParts.load(), 0) << "the large reader got nothing: it did not load the camera";
    EXPECT_GE(recorded, 0.95);
}

} // namespace
} // namespace zk::test::live_pressure_cases
