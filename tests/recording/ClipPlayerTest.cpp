// The clip player: its rules as tables, then every container family opened
// and played for real (offscreen, with no sound server unless one is given),
// reading the frame numbers out of the pictures it hands over.
#include "recording/ClipPlayer.h"
#include "recording/ClipPlayerRules.h"

#include "platform/media/SoundPlayer.h"
#include "tests/recording/ClipPlayerFixtures.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

using namespace zk;
using namespace zk::clip;
using namespace zk::test;

namespace {

TEST(ClipPlayerRules, FrameCount30)
{
    const struct {
        int64_t hns;
        int32_t expected;
    } cases[] = {
        {0, 0},
        {-5, 0},
        {333333, 0},
        {333334, 1},
        {10000000, 30},
        {600000000, 1800},
        {36000000000LL * 24, 30 * 3600 * 24},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FrameCount30(c.hns), c.expected) << c.hns;
}

TEST(ClipPlayerRules, NormalisedSource)
{
    const struct {
        QRect source;
        QSize video;
        QRectF expected;
    } cases[] = {
        {QRect(QPoint(160, 120), QPoint(479, 359)), {640, 480},
            QRectF(QPointF(0.25, 0.25), QPointF(0.75, 0.75))},
        {QRect(0, 0, 640, 480), {640, 480}, QRectF(0, 0, 1, 1)},
        {QRect(0, 0, 320, 480), {640, 480}, QRectF(0, 0, 0.5, 1)},
        {QRect(10, 10, 5, 5), {}, QRectF(0, 0, 1, 1)},
    };
    for (const auto& c : cases) {
        const QRectF got = NormalisedSource(c.source, c.video);
        EXPECT_DOUBLE_EQ(got.left(), c.expected.left());
        EXPECT_DOUBLE_EQ(got.top(), c.expected.top());
        EXPECT_DOUBLE_EQ(got.right(), c.expected.right());
        EXPECT_DOUBLE_EQ(got.bottom(), c.expected.bottom());
    }
}

TEST(ClipPlayerRules, RendererSwitch)
{
    const struct {
        double from, to;
        bool expected;
    } cases[] = {
        {1.0, 2.0, true},
        {2.0, 1.0, true},
        {1.0, 0.5, true},
        {2.0, 4.0, false},
        {1.0, 1.005, false},
        {1.0, 1.02, true},
        {0.995, 2.0, true},
        {1.02, 2.0, false},
        {0.5, 0.125, false},
        {1.0, 1.0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NeedsRendererSwitch(c.from, c.to), c.expected) << c.from << " -> " << c.to;
}

QString FixtureFolder()
{
    static QTemporaryDir dir;
    return dir.path();
}

// The frame numbers a player hands over, in order.
struct Shown {
    std::mutex mutex;
    std::vector<int> numbers;
    std::vector<std::chrono::steady_clock::time_point> times;

    ClipPlayer::FrameSink Sink()
    {
        return [this](const uint8_t* bits, int stride, QSize size) {
            const int n = ReadFrameNumber(bits, stride, size);
            std::lock_guard lock(mutex);
            numbers.push_back(n);
            times.push_back(std::chrono::steady_clock::now());
        };
    }
    std::vector<int> Numbers()
    {
        std::lock_guard lock(mutex);
        return numbers;
    }
};

constexpr int64_t kSecond = 10000000;

class ClipPlayerFamilies : public ::testing::TestWithParam<PlayerFixture> { };

// Opened, the file reports its picture, length and decoder; played from one
// second to two, the first frame shown is the start's, none after the stop
// shows, and completion comes at the stop position.
TEST_P(ClipPlayerFamilies, OpensAndPlaysTheRange)
{
    const PlayerFixture& f = GetParam();
    const QString path = WritePlayerFixture(FixtureFolder(), f);
    ASSERT_FALSE(path.isEmpty()) << f.name;
    ClipPlayer player;
    Shown shown;
    player.SetFrameSink(shown.Sink());
    ASSERT_EQ(player.Open(path, kSecond, 2 * kSecond), S_OK);
    const PlayerFacts facts = player.Facts();
    EXPECT_EQ(facts.videoSize, f.size);
    EXPECT_TRUE(facts.decoderUsed);
    EXPECT_NEAR(FrameCount30(facts.durationHns), 90, 2);
    EXPECT_EQ(player.CurrentPosition(), kSecond);

    ASSERT_EQ(player.Run(), S_OK);
    ASSERT_TRUE(player.WaitForEvent(20000));
    const std::vector<int> numbers = shown.Numbers();
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.front(), f.fps);
    // Frames that fall behind the clock on a loaded machine are skipped, so
    // the last one shown may come before the stop; none comes after it.
    EXPECT_LE(numbers.back(), 2 * f.fps - 1);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    EXPECT_GE(player.CurrentPosition(), 2 * kSecond - kSecond / f.fps);
    EXPECT_LE(player.CurrentPosition(), 2 * kSecond);
    EXPECT_EQ(player.Stop(), S_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Families, ClipPlayerFamilies, ::testing::ValuesIn(PlayerFixtures()), [](const auto& info) {
        QString name = QString::fromLatin1(info.param.name);
        return name.replace('.', '_').toStdString();
    });

// A WMV whose key frames span many of the container's packets and lie far
// apart plays from its start whole: the first picture shown is frame 0, and
// every picture is decoded (none is the moving parts drawn on grey).
TEST(ClipPlayer, WmvPlaysWholeFromItsStart)
{
    const PlayerFixture wide {
        "wide.wmv", {1280, 720}, 10, {"-c:v", "wmv2", "-q:v", "2", "-g", "600", "-an"}};
    const QString path = WritePlayerFixture(FixtureFolder(), wide, 2);
    ASSERT_FALSE(path.isEmpty());
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ClipPlayer player;
        Shown shown;
        player.SetFrameSink(shown.Sink());
        ASSERT_EQ(player.Open(path, 0, 0), S_OK);
        ASSERT_EQ(player.Run(), S_OK);
        ASSERT_TRUE(player.WaitForEvent(30000));
        const std::vector<int> numbers = shown.Numbers();
        ASSERT_FALSE(numbers.empty());
        EXPECT_EQ(numbers.front(), 0);
        EXPECT_EQ(std::count(numbers.begin(), numbers.end(), -1), 0);
        EXPECT_EQ(player.Stop(), S_OK);
    }
}

TEST(ClipPlayer, MissingAndUndecodableFiles)
{
    ClipPlayer player;
    EXPECT_EQ(player.Open(FixtureFolder() + "/none.mp4", 0, 0), kSoundFileMissing);
    const QString text = FixtureFolder() + "/text.mp4";
    QFile file(text);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("this is only text, not a movie\n");
    file.close();
    EXPECT_EQ(player.Open(text, 0, 0), kSoundUndecodable);
    EXPECT_FALSE(player.IsOpen());
    EXPECT_EQ(player.Run(), E_FAIL);
    // Nothing to wait for: returns without the time-out.
    EXPECT_FALSE(player.WaitForEvent(10000));
}

// At normal speed nearly every frame is shown, in order, paced over the
// clip's length; after completion new positions and Run play again.
TEST(ClipPlayer, TimedPlaybackAndReplay)
{
    const QString path = WritePlayerFixture(FixtureFolder(), PlayerFixtureNamed("h264.mp4"));
    ASSERT_FALSE(path.isEmpty());
    ClipPlayer player;
    Shown shown;
    player.SetFrameSink(shown.Sink());
    ASSERT_EQ(player.Open(path, 0, 0), S_OK);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(player.Run(), S_OK);
    ASSERT_TRUE(player.WaitForEvent(30000));
    const double seconds
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::vector<int> numbers = shown.Numbers();
    EXPECT_GE(numbers.size(), 86u); // 95 % of 90
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    EXPECT_EQ(numbers.back(), 89);
    EXPECT_GT(seconds, 2.5); // paced, not decoded flat out

    const size_t firstRun = numbers.size();
    ASSERT_EQ(player.SetPositions(kSecond / 2, kSecond), S_OK);
    ASSERT_EQ(player.Run(), S_OK);
    ASSERT_TRUE(player.WaitForEvent(20000));
    numbers = shown.Numbers();
    const std::vector<int> replay(numbers.begin() + ptrdiff_t(firstRun), numbers.end());
    ASSERT_FALSE(replay.empty());
    EXPECT_EQ(replay.front(), 15);
    EXPECT_EQ(replay.back(), 29);
}

// At twice the speed the clock runs twice as fast and the sound is off;
// a stop halfway keeps the position for the next run.
TEST(ClipPlayer, RateAndStop)
{
    const QString path = WritePlayerFixture(FixtureFolder(), PlayerFixtureNamed("h264.mov"));
    ASSERT_FALSE(path.isEmpty());
    ClipPlayer player;
    Shown shown;
    player.SetFrameSink(shown.Sink());
    ASSERT_EQ(player.Open(path, 0, 0), S_OK);
    player.SetRate(2.0);
    ASSERT_EQ(player.Run(), S_OK);
    EXPECT_FALSE(player.SoundPlaying());
    ASSERT_TRUE(player.WaitForEvent(30000));
    {
        // Clip time over wall time between the first and the last frame
        // shown: twice the speed, never faster; a loaded machine only shows
        // frames late.
        std::lock_guard lock(shown.mutex);
        ASSERT_GE(shown.numbers.size(), 2u);
        const double clip = (shown.numbers.back() - shown.numbers.front()) / 30.0;
        const double wall
            = std::chrono::duration<double>(shown.times.back() - shown.times.front()).count();
        EXPECT_LE(clip / wall, 2.0 * 1.05);
        EXPECT_GE(clip / wall, 1.3);
    }

    player.SetRate(1.0);
    ASSERT_EQ(player.SetPositions(0, 0), S_OK);
    ASSERT_EQ(player.Run(), S_OK);
    EXPECT_FALSE(player.WaitForEvent(500));
    ASSERT_EQ(player.Stop(), S_OK);
    const int64_t stoppedAt = player.CurrentPosition();
    EXPECT_GT(stoppedAt, 0);
    EXPECT_LT(stoppedAt, 3 * kSecond);
    const size_t before = shown.Numbers().size();
    ASSERT_EQ(player.Run(), S_OK);
    ASSERT_TRUE(player.WaitForEvent(30000));
    const std::vector<int> numbers = shown.Numbers();
    ASSERT_GT(numbers.size(), before);
    EXPECT_EQ(numbers[before], int(std::llround(stoppedAt * 30.0 / kSecond)));
}

// Closing while another thread waits for the event ends the wait at once.
TEST(ClipPlayer, CloseEndsTheWait)
{
    const QString path = WritePlayerFixture(FixtureFolder(), PlayerFixtureNamed("h264.mp4"));
    ClipPlayer player;
    ASSERT_EQ(player.Open(path, 0, 0), S_OK);
    ASSERT_EQ(player.Run(), S_OK);
    const auto started = std::chrono::steady_clock::now();
    std::thread waiter([&] { EXPECT_FALSE(player.WaitForEvent(20000)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    player.Close();
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

} // namespace
