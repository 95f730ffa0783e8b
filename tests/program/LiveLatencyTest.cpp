// How soon a camera's picture reaches a web reader through the real program:
// a Motion JPEG camera stamping its picture numbers (and logging when it
// began to send each), read back from "/mjpg/". Each picture arrives well
// within the camera's frame interval: it is not held until the next
// picture's boundary or start marker arrives, nor until a tick of the
// camera's schedule, whether the camera was stored key by key or added by
// `zkconfig camera add`.
// A reader at the camera's own size gets the camera's own pictures; one
// asking for another size gets pictures made from the frames. A camera that
// sends faster than its setting keeps its readers with it.
#include "app/RegistryHelpers.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/RawHttpClient.h"
#include "tests/support/TestPaths.h"

#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <set>

namespace zk::test::live_latency_cases {
namespace {

constexpr int kRate = 2; // 500 ms between pictures

// CLOCK_MONOTONIC in seconds, the clock of the camera peer's sent-log.
double MonotonicSeconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The number stamped into a picture's top row (16 blocks of 32 x 32, lowest
// bit first, white for 1); -1 when it does not decode.
// `block`: the blocks' side in this picture (32 at the camera's own size).
int StampedNumber(const QByteArray& jpeg, int block = 32)
{
    const QImage image = QImage::fromData(jpeg, "JPEG");
    if (image.width() < 16 * block || image.height() < block)
        return -1;
    int number = 0;
    for (int bit = 0; bit < 16; ++bit) {
        if (qGray(image.pixel(bit * block + block / 2, block / 2)) > 128)
            number |= 1 << bit;
    }
    return number;
}

// When the camera began to send each numbered picture (its --sent-log).
std::map<int, double> SentTimes(const QString& log)
{
    std::map<int, double> sent;
    QFile file(log);
    if (!file.open(QIODevice::ReadOnly))
        return sent;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 2)
            sent.emplace(fields[0].toInt(), fields[1].toDouble());
    }
    return sent;
}

// How a camera is added: stored key by key (model 8, "/mjpg/video.mjpg"),
// or as a user adds one, `zkconfig camera add` with the dialogs' defaults for
// the rest (the date-and-time overlay among them): a Motion JPEG camera
// (model 1, its stream cut at its pictures' markers) or an RTSP H.264 one
// (GStreamer's RTSP server of the tests).
enum class Added { StoredKeys, Zkconfig, ZkconfigRtsp };

class ProgramLiveLatencyIntegration : public ProgramFixture {
protected:
    QTemporaryDir m_work;
    std::unique_ptr<PeerProcess> m_rtsp;

    // The camera `cam` at 2 pictures a second, added so; each of eight
    // pictures a "/mjpg/" reader got, with the time it came less the time
    // the camera began to send it.
    std::vector<std::pair<int, double>> ReaderLatencies(Added added)
    {
        const QString log = m_work.filePath(QStringLiteral("sent.log"));
        uint16_t port = 0;
        if (added == Added::ZkconfigRtsp) {
            // Numbered pictures enough for the whole case, none shown twice.
            m_rtsp = std::make_unique<PeerProcess>(QStringLiteral("python3"),
                QStringList {SourcePath(QStringLiteral("tests/peers/rtsp_server.py")),
                    QStringLiteral("--port"), QStringLiteral("{port}"), QStringLiteral("--counter"),
                    QStringLiteral("640x480"), QStringLiteral("--rate"), QString::number(kRate),
                    QStringLiteral("--frames"), QStringLiteral("120"), QStringLiteral("--sent-log"),
                    log});
            if (!m_rtsp->start(30000)) {
                ADD_FAILURE() << m_rtsp->error().toStdString();
                return {};
            }
            port = m_rtsp->port();
        } else {
            PeerProcess* camera = StartCounterCamera(kRate, log);
            if (!camera)
                return {};
            port = camera->port();
        }
        if (added == Added::StoredKeys)
            AddNetworkCamera(QStringLiteral("cam"), port, kRate);
        else
            AddByZkconfig(port, added == Added::ZkconfigRtsp);
        const std::unique_ptr<RawHttpClient> client = StartAndRead();
        if (!client)
            return {};
        std::vector<std::pair<int, double>> read;
        for (int i = 0; i < 8; ++i) {
            QByteArray partHead, jpeg;
            if (!client->Part(partHead, jpeg)) {
                ADD_FAILURE() << "part " << i;
                break;
            }
            read.emplace_back(StampedNumber(jpeg), MonotonicSeconds());
        }
        EXPECT_EQ(Terminate().exitCode, 0);
        return Latencies(read, log);
    }

    // The Motion JPEG peer sending the counter pattern at 640 x 480, `rate`
    // pictures a second, logging when it began to send each to `log`.
    PeerProcess* StartCounterCamera(int rate, const QString& log)
    {
        MjpegCameraOptions options;
        options.size = QSize(640, 480);
        options.rate = rate;
        options.pattern = QStringLiteral("counter");
        options.extra = {QStringLiteral("--sent-log"), log};
        return StartMjpegCamera(options);
    }

    // `cam` added as a user adds it, `zkconfig camera add`, for the peer at
    // `port`: an RTSP camera or a Motion JPEG one. False when it failed.
    bool AddByZkconfig(uint16_t port, bool rtsp)
    {
        const CommandRun run = ZkconfigCameraAdd(QStringLiteral("cam"),
            (rtsp ? QStringLiteral("rtsp://127.0.0.1:%1/cam")
                  : QStringLiteral("http://127.0.0.1:%1/video.mjpg"))
                .arg(port),
            rtsp ? QStringLiteral("rtsp") : QStringLiteral("mjpeg"));
        EXPECT_EQ(run.exitCode, 0) << run.errors.toStdString();
        return run.exitCode == 0;
    }

    // The program started and, once `cam` shows a picture, a "/mjpg/cam"
    // reader past the response's head; null when no picture came.
    std::unique_ptr<RawHttpClient> StartAndRead()
    {
        Start();
        if (ServedPicture(QStringLiteral("cam"), QSize(640, 480)).isNull()) {
            ADD_FAILURE() << "cam showed no picture";
            return nullptr;
        }
        auto client = std::make_unique<RawHttpClient>(WebPort());
        client->Get("/mjpg/cam");
        client->Head();
        return client;
    }

    // Each picture read (its number, when it came) with the time it came
    // less the time the camera began to send it (`log`).
    static std::vector<std::pair<int, double>> Latencies(
        const std::vector<std::pair<int, double>>& read, const QString& log)
    {
        const std::map<int, double> sent = SentTimes(log);
        std::vector<std::pair<int, double>> latencies;
        for (const auto& [number, arrived] : read) {
            const auto it = sent.find(number);
            EXPECT_NE(it, sent.end()) << number;
            if (it != sent.end())
                latencies.emplace_back(number, arrived - it->second);
        }
        return latencies;
    }
};

// A picture held for the next one would come an interval (500 ms) after it
// was sent.
TEST_F(ProgramLiveLatencyIntegration, EachPictureReachesAReaderWellWithinItsInterval)
{
    const auto latencies = ReaderLatencies(Added::StoredKeys);
    ASSERT_EQ(latencies.size(), 8u);
    for (const auto& [number, latency] : latencies)
        EXPECT_LT(latency, 0.25) << number;
}

// The camera a user adds reaches the same path: its pictures are not held
// until the next picture's start marker. The median is held to well under
// the interval, so that a picture late on a busy machine does not fail the
// case; held, every one of them would be an interval late.
TEST_F(ProgramLiveLatencyIntegration, ACameraAddedByZkconfigGetsEachPictureWellWithinItsInterval)
{
    auto latencies = ReaderLatencies(Added::Zkconfig);
    ASSERT_EQ(latencies.size(), 8u);
    std::sort(latencies.begin(), latencies.end(),
        [](const auto& a, const auto& b) { return a.second < b.second; });
    EXPECT_LT(latencies[latencies.size() / 2].second, 0.2);
}

// The same for an RTSP camera: the last packet of a picture is not held
// until the next picture's first packet comes.
TEST_F(ProgramLiveLatencyIntegration, AnRtspCameraAddedByZkconfigGetsEachPictureWellWithinItsInterval)
{
    auto latencies = ReaderLatencies(Added::ZkconfigRtsp);
    ASSERT_EQ(latencies.size(), 8u);
    std::sort(latencies.begin(), latencies.end(),
        [](const auto& a, const auto& b) { return a.second < b.second; });
    EXPECT_LT(latencies[latencies.size() / 2].second, 0.2);
}

// A camera added as users add one (5 pictures a second stored, motion on)
// that sends 30: once the program has told the camera's true rate in its
// log, it goes on reading the stream as fast as the camera sends, and a
// "/mjpg/" reader keeps getting the newest picture. Slowed to the stored
// rate, the stream piled up in the connection's socket and the reader fell
// further behind the camera with every second.
TEST_F(ProgramLiveLatencyIntegration, AReaderOfACameraFasterThanItsSettingStaysWithTheCamera)
{
    constexpr int kFastRate = 30;
    constexpr double kReadSeconds = 20;
    const QString log = m_work.filePath(QStringLiteral("sent.log"));
    PeerProcess* camera = StartCounterCamera(kFastRate, log);
    ASSERT_TRUE(camera);
    ASSERT_TRUE(AddByZkconfig(camera->port(), false));
    SetRegDword(
        kRegistryRoot, QStringLiteral("Cameras\\cam\\Motion"), QStringLiteral("enabled"), 1);
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 1);
    const std::unique_ptr<RawHttpClient> client = StartAndRead();
    ASSERT_TRUE(client);
    std::vector<std::pair<int, double>> read;
    bool told = false;
    const double start = MonotonicSeconds();
    for (double now = start; now - start < kReadSeconds; now = MonotonicSeconds()) {
        QByteArray partHead, jpeg;
        ASSERT_TRUE(client->Part(partHead, jpeg)) << read.size();
        // Only the pictures after the rate was told count.
        told = told || LogText().contains(QStringLiteral("Camera fps is actually"));
        if (told)
            read.emplace_back(StampedNumber(jpeg), MonotonicSeconds());
    }
    EXPECT_EQ(Terminate().exitCode, 0);
    ASSERT_TRUE(told) << "the camera's rate was never told: the case did not reach its point";
    std::vector<double> latencies;
    for (const auto& [number, latency] : Latencies(read, log))
        latencies.push_back(latency);
    ASSERT_EQ(latencies.size(), read.size()) << "pictures the camera did not send";
    // Several seconds of pictures at the stored rate or more.
    ASSERT_GE(latencies.size(), 15u);
    // Behind, the latency grows by a second or more every two seconds.
    const double last = latencies.back();
    std::sort(latencies.begin(), latencies.end());
    EXPECT_LT(latencies[latencies.size() / 2], 0.2);
    EXPECT_LT(latencies.back(), 1.0);
    EXPECT_LT(last, 0.5);
}

// The camera sends ten numbered pictures over and over (and saves them): a
// reader at its own size gets each part byte for byte one of them, as the
// camera sent it; a reader asking for half the width gets pictures of that
// width made from the frames, showing the same numbers.
TEST_F(ProgramLiveLatencyIntegration, OwnSizeReadersGetTheCamerasJpegsOthersMadeOnes)
{
    constexpr int kFrames = 10;
    const QString saved = m_work.filePath(QStringLiteral("pictures.mjpeg"));
    MjpegCameraOptions options;
    options.size = QSize(640, 480);
    options.rate = 5;
    options.pattern = QStringLiteral("counter");
    options.extra = {QStringLiteral("--frames"), QString::number(kFrames), QStringLiteral("--save"),
        saved};
    PeerProcess* camera = StartMjpegCamera(options);
    ASSERT_TRUE(camera);
    AddNetworkCamera(QStringLiteral("cam"), camera->port(), options.rate);
    Start();
    ASSERT_FALSE(ServedPicture(QStringLiteral("cam"), QSize(640, 480)).isNull());

    // The saved pictures, each up to its end marker.
    QFile file(saved);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray all = file.readAll();
    std::set<QByteArray> pictures;
    for (qsizetype from = 0, end; (end = all.indexOf("\xFF\xD9", from)) >= 0; from = end + 2)
        pictures.insert(all.mid(from, end + 2 - from));
    ASSERT_EQ(pictures.size(), size_t(kFrames));
    std::set<int> numbers;
    for (const QByteArray& picture : pictures)
        numbers.insert(StampedNumber(picture));
    ASSERT_EQ(numbers.size(), size_t(kFrames));
    ASSERT_EQ(numbers.count(-1), 0u);

    RawHttpClient own(WebPort());
    own.Get("/mjpg/cam");
    own.Head();
    RawHttpClient half(WebPort());
    half.Get("/mjpg/cam?w=320");
    half.Head();
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        QByteArray partHead, jpeg;
        ASSERT_TRUE(own.Part(partHead, jpeg));
        EXPECT_EQ(pictures.count(jpeg), 1u) << "not one of the camera's own pictures";
        ASSERT_TRUE(half.Part(partHead, jpeg));
        EXPECT_EQ(QImage::fromData(jpeg, "JPEG").size(), QSize(320, 240));
        EXPECT_EQ(numbers.count(StampedNumber(jpeg, 16)), 1u) << "not a picture the camera sent";
    }
    EXPECT_EQ(Terminate().exitCode, 0);
}

} // namespace
} // namespace zk::test::live_latency_cases
