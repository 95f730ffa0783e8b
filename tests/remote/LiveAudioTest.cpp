// The live WAV pieces on their own: the header as ffprobe reads it, and the
// audio buffer between the camera thread and the connection's wait.

#include "remote/LiveEncodedStreams.h"

#include "platform/clock/Clock.h"
#include "tests/recording/CodecTestSupport.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>
#include <future>

namespace zk::web {
namespace {

TEST(LiveAudioTest, WavHeaderIsExactAndReadableWithUnknownLength)
{
    const WAVEFORMATEX format {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    const QByteArray header = LiveWavHeader(format);
    // Multi-byte fields are little-endian: 401f0000 reads as 0x1F40 = 8000 samples a second and
    // 803e0000 as 0x3E80 = 16000 bytes a second. Both length fields hold ffffffff, since a live
    // stream has no length to state when its header goes out.
    const QByteArray expected = QByteArray::fromHex("52494646"
                                                    "ffffffff"
                                                    "57415645"
                                                    "666d7420"
                                                    "10000000"
                                                    "0100"
                                                    "0100"
                                                    "401f0000"
                                                    "803e0000"
                                                    "0200"
                                                    "1000"
                                                    "64617461"
                                                    "ffffffff");
    EXPECT_EQ(header.toHex(), expected.toHex());

    QTemporaryDir dir;
    const QString path = dir.filePath("live.wav");
    std::vector<uint8_t> file(header.begin(), header.end());
    for (int16_t s : zk::test::Tone(8000, 1, 440, 0.5, 8000)) {
        // WAV samples go low byte first, so 8000 (0x1F40) is stored as 40 1F.
        file.push_back(uint8_t(s & 0xFF));
        file.push_back(uint8_t(uint16_t(s) >> 8));
    }
    zk::test::WriteBytes(path, file);
    EXPECT_EQ(zk::test::RunFfprobe({"-show_entries", "stream=codec_name,sample_rate,channels",
                                       "-of", "csv=p=0", path})
                  .trimmed(),
        QByteArray("pcm_s16le,8000,1"));
}

TEST(LiveAudioTest, BufferHandsOutWhatWaitsAndDropsWhatDoesNotFit)
{
    zk::TestClock clock;
    CLiveAudioBuffer buffer(clock);
    std::vector<uint8_t> block(1000, 7);
    QByteArray out;

    // Less than the minimum waits until the time-out.
    ASSERT_TRUE(buffer.PushAudio(block.data(), uint32_t(block.size())));
    auto waiting = std::async(std::launch::async, [&] { return buffer.WaitAudio(100, out); });
    // The clock moves only once the waiter sleeps on it; a step made earlier would pass before the
    // sleep it is meant to end. The 1000 bytes stay in the buffer after the time-out and count
    // towards the next wait.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(clock.WaitForSleepers(1));
        clock.Advance(CLiveAudioBuffer::kPollMs);
    }
    EXPECT_FALSE(waiting.get());

    // A block during the wait makes enough: everything waiting goes out.
    waiting = std::async(std::launch::async, [&] { return buffer.WaitAudio(100, out); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    // The clock stands still here, so it is the push itself that ends the wait, with both blocks
    // of 1000 bytes.
    ASSERT_TRUE(buffer.PushAudio(block.data(), uint32_t(block.size())));
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(out.size(), 2000);

    // A full buffer drops the block that would pass its size.
    std::vector<uint8_t> big(CLiveAudioBuffer::kBufferBytes - 500, 1);
    EXPECT_TRUE(buffer.PushAudio(big.data(), uint32_t(big.size())));
    EXPECT_FALSE(buffer.PushAudio(block.data(), uint32_t(block.size())));
    EXPECT_TRUE(buffer.PushAudio(block.data(), 500));
    EXPECT_TRUE(buffer.WaitAudio(0, out));
    EXPECT_EQ(size_t(out.size()), CLiveAudioBuffer::kBufferBytes);
}

TEST(LiveAudioTest, WaitEndsOnCloseAndOnWake)
{
    zk::TestClock clock;
    CLiveAudioBuffer buffer(clock);
    QByteArray out;

    // Declared before the future, whose destructor waits for the task, so the flag outlives the
    // thread that reads it.
    std::atomic<bool> open {true};
    auto waiting = std::async(std::launch::async,
        [&] { return buffer.WaitAudio(kAudioWaitMs, out, [&] { return open.load(); }); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    open = false;
    // A changed flag wakes nobody: the waiter sees it at its next poll, so the clock has to move
    // one poll step.
    clock.Advance(CLiveAudioBuffer::kPollMs);
    EXPECT_FALSE(waiting.get());

    waiting = std::async(std::launch::async, [&] { return buffer.WaitAudio(kAudioWaitMs, out); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    // Wake needs no clock step, and with nothing buffered the wait returns false.
    buffer.Wake();
    EXPECT_FALSE(waiting.get());
}

} // namespace
} // namespace zk::web
