// How soon a camera's picture reaches a web reader through the real program:
// a Motion JPEG camera stamping its picture numbers (and logging when it
// began to send each), read back from "/mjpg/". Each picture arrives well
// within the camera's frame interval: it is not held until the next
// picture's boundary arrives, nor until a tick of the camera's schedule.
#include "tests/program/ProgramHarness.h"
#include "tests/support/RawHttpClient.h"

#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <ctime>
#include <map>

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
int StampedNumber(const QByteArray& jpeg)
{
    const QImage image = QImage::fromData(jpeg, "JPEG");
    if (image.width() < 16 * 32 || image.height() < 32)
        return -1;
    int number = 0;
    for (int bit = 0; bit < 16; ++bit) {
        if (qGray(image.pixel(bit * 32 + 16, 16)) > 128)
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

class ProgramLiveLatencyIntegration : public ProgramFixture {
protected:
    QTemporaryDir m_work;
};

TEST_F(ProgramLiveLatencyIntegration, EachPictureReachesAReaderWellWithinItsInterval)
{
    const QString log = m_work.filePath(QStringLiteral("sent.log"));
    MjpegCameraOptions options;
    options.size = QSize(640, 480);
    options.rate = kRate;
    options.pattern = QStringLiteral("counter");
    options.extra = {QStringLiteral("--sent-log"), log};
    PeerProcess* camera = StartMjpegCamera(options);
    ASSERT_TRUE(camera);
    AddNetworkCamera(QStringLiteral("cam"), camera->port(), kRate);
    Start();
    ASSERT_FALSE(ServedPicture(QStringLiteral("cam"), QSize(640, 480)).isNull());

    RawHttpClient client(WebPort());
    client.Get("/mjpg/cam");
    client.Head();
    std::vector<std::pair<int, double>> read;
    for (int i = 0; i < 8; ++i) {
        QByteArray partHead, jpeg;
        ASSERT_TRUE(client.Part(partHead, jpeg)) << i;
        read.emplace_back(StampedNumber(jpeg), MonotonicSeconds());
    }
    EXPECT_EQ(Terminate().exitCode, 0);

    const std::map<int, double> sent = SentTimes(log);
    for (const auto& [number, arrived] : read) {
        SCOPED_TRACE(number);
        const auto it = sent.find(number);
        ASSERT_NE(it, sent.end());
        // A picture held for the next one would come an interval (500 ms)
        // after it was sent.
        EXPECT_LT(arrived - it->second, 0.25);
    }
}

} // namespace
} // namespace zk::test::live_latency_cases
