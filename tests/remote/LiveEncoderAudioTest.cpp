// The audio side of the live stream encoder: the framed stream's header with
// and without audio, the audio step over a recording fake encoder (how much
// PCM each call gets, what is left, the packets), the drop of audio from
// before the second frame, and the bounds of a client that never drains.

#include "remote/LiveStreamEncoder.h"

#include "platform/media/Bitmap.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestLoops.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

namespace zk::web {
namespace {

using zk::test::WaitUntil;

constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr WAVEFORMATEX kMono16 {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};

// Without noise the picture is bands of 4096 equal bytes, each one higher than the last, which
// compress well. Noise compresses badly and makes large packets, which the test of a full output
// needs.
std::shared_ptr<const uint8_t> Frame(
    uint8_t seed, bool noise = false, int width = kWidth, int height = kHeight)
{
    const size_t bytes = size_t(width) * size_t(height) * 4;
    auto bits = std::shared_ptr<uint8_t[]>(new uint8_t[bytes]);
    if (noise) {
        zk::test::FillNoise(bits.get(), bytes, seed);
    } else {
        for (size_t at = 0; at < bytes; at += 4096)
            std::memset(
                bits.get() + at, uint8_t(seed + at / 4096), std::min<size_t>(4096, bytes - at));
    }
    // Shares ownership with the array pointer, so the array form of delete still runs when the
    // last copy goes.
    return std::shared_ptr<const uint8_t>(bits, bits.get());
}

struct Packet {
    uint8_t kind = 0;
    uint8_t key = 0;
    uint16_t value = 0;
    std::vector<uint8_t> payload;
};

// The offset is where the packets begin: the header's length for a whole stream, or 0 when the
// header was drained before. Unlike a stream cut off by curl, drained output has to end exactly at
// a packet's end, so a remainder counts as a failure.
std::vector<Packet> Packets(const std::vector<uint8_t>& s, size_t offset)
{
    std::vector<Packet> packets;
    while (offset + sizeof(OwnStreamPacket) <= s.size()) {
        OwnStreamPacket head {};
        std::memcpy(&head, s.data() + offset, sizeof head);
        offset += sizeof head;
        // Compares against what is left and does not add the length to the offset, so a bad length
        // can't overflow. The loop condition guarantees that the offset is within the data here.
        if (s.size() - offset < head.length) {
            ADD_FAILURE() << "packet runs past the end";
            break;
        }
        packets.push_back({head.kind, head.key, head.value,
            {s.begin() + std::ptrdiff_t(offset),
                s.begin() + std::ptrdiff_t(offset + head.length)}});
        offset += head.length;
    }
    EXPECT_EQ(offset, s.size()) << "trailing bytes";
    return packets;
}

// Records the PCM it is given and puts out one byte per two taken, each the
// call's number.
class FakeAudioEncoder final : public ILiveAudioEncoder {
public:
    // Shared between the fixture and the encoder, so the test can still read it when the encoder
    // is gone. The lock is needed because the worker thread writes while the test reads.
    struct Record {
        std::mutex lock;
        std::vector<int> given;
    };

    FakeAudioEncoder(int frameBytes, int blockAlign, std::shared_ptr<Record> record)
        : m_frameBytes(frameBytes)
        , m_blockAlign(blockAlign)
        , m_record(std::move(record))
    {
    }
    int FrameBytes() const override { return m_frameBytes; }
    int Encode(const uint8_t*, int available, int& consumed) override
    {
        std::lock_guard lock(m_record->lock);
        m_record->given.push_back(available);
        // With a frame size it takes one frame or nothing; otherwise it rounds down to whole
        // samples. Of 7233 bytes at 2 a sample it takes 7232 and puts out 3616.
        consumed = m_frameBytes > 0 ? (available >= m_frameBytes ? m_frameBytes : 0)
                                    : available / m_blockAlign * m_blockAlign;
        const int n = consumed / 2;
        std::memset(m_output, int(m_record->given.size()), size_t(n));
        return n;
    }
    const uint8_t* Output() const override { return m_output; }

private:
    int m_frameBytes;
    int m_blockAlign;
    std::shared_ptr<Record> m_record;
    uint8_t m_output[CLiveStreamEncoder::kAudioChunkBytes] {};
};

class LiveEncoderAudioTest : public ::testing::Test {
protected:
    // Pushes a frame and waits until the worker has taken it.
    void PushFrame(CLiveStreamEncoder& encoder, uint8_t seed, uint16_t value = 0)
    {
        // Read before the push, as the worker may take the frame at any moment after it. Waiting
        // for each frame keeps at most one on its way, so none is lost to a full queue.
        const uint32_t before = encoder.FramesTaken();
        ASSERT_TRUE(encoder.PushFrame(Frame(seed), m_format, m_time, value));
        // 40 ms a frame fit the 25 frames a second the encoders are started with.
        m_time += 40;
        ASSERT_TRUE(WaitUntil([&] { return encoder.FramesTaken() == before + 1; }, 10000, 1));
    }
    // Pushes frames until two pictures came out: audio is encoded from then on.
    void StartPictures(CLiveStreamEncoder& encoder)
    {
        // The encoder may hold a picture back, so two frames need not give two pictures. The loop
        // gives up after nine frames and leaves the assertion below to fail.
        for (uint8_t seed = 1; encoder.CodedPictures() < 2 && seed < 10; ++seed)
            PushFrame(encoder, seed, seed);
        ASSERT_GE(encoder.CodedPictures(), 2u);
    }
    std::vector<uint8_t> DrainAll(CLiveStreamEncoder& encoder)
    {
        std::vector<uint8_t> all;
        QByteArray part;
        // Takes everything that is ready and stops at the first Drain that returns false. A second
        // call returns only what came since, which is how tests separate the header from the
        // packets.
        while (encoder.Drain(part, [] { return false; }))
            all.insert(all.end(), part.begin(), part.end());
        return all;
    }
    void UseFake(CLiveStreamEncoder& encoder, int frameBytes, int blockAlign)
    {
        // Has to be set before Start, which is when the audio encoder is opened. The lambda
        // reaches m_record through the fixture.
        encoder.SetAudioEncoderFactory([=, this](const WAVEFORMATEX&) {
            return std::make_unique<FakeAudioEncoder>(frameBytes, blockAlign, m_record);
        });
    }
    std::vector<int> Given()
    {
        std::lock_guard lock(m_record->lock);
        return m_record->given;
    }

    zk::test::TempDataRoot m_root;
    const BITMAPINFOHEADER m_format = MakeRgb32Header(kWidth, kHeight);
    uint32_t m_time = 0;
    std::shared_ptr<FakeAudioEncoder::Record> m_record
        = std::make_shared<FakeAudioEncoder::Record>();
};

TEST_F(LiveEncoderAudioTest, HeaderNamesTheMulawFormatOnlyWhenTheAudioEncoderOpened)
{
    constexpr WAVEFORMATEX kByte11k {WAVE_FORMAT_PCM, 1, 11025, 11025, 1, 8, 0};
    constexpr WAVEFORMATEX kStereo16k {WAVE_FORMAT_PCM, 2, 16000, 64000, 4, 16, 0};
    struct Case {
        const char* name;
        std::optional<WAVEFORMATEX> audio;
        bool failAudio;
        size_t bytes;
    };
    // The header is 6 bytes and the 40 of the video format, 46 in all; an audio format adds 18 and
    // makes 64.
    const Case cases[] = {
        {"16-bit mono 8000 Hz", kMono16, false, 64},
        {"8-bit mono 11025 Hz", kByte11k, false, 64},
        {"16-bit stereo 16000 Hz", kStereo16k, false, 64},
        {"no audio format", std::nullopt, false, 46},
        {"mu-law encoder failing", kMono16, true, 46},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLiveStreamEncoder encoder;
        // A factory that returns null stands for an encoder that can't be opened. Start still
        // succeeds, and the stream is then plain video.
        if (c.failAudio)
            encoder.SetAudioEncoderFactory([](const WAVEFORMATEX&) { return nullptr; });
        ASSERT_EQ(encoder.Start(
                      m_format, 25, CLiveStreamEncoder::kOwnStream, c.audio ? &*c.audio : nullptr),
            S_OK);
        EXPECT_EQ(encoder.HasAudio(), c.bytes == 64);
        // The header is ready right after Start, before any frame was pushed.
        const std::vector<uint8_t> header = DrainAll(encoder);
        ASSERT_EQ(header.size(), c.bytes);
        EXPECT_EQ(header, OwnStreamHeader(m_format, c.bytes == 64 ? &*c.audio : nullptr));
        EXPECT_EQ(std::string(header.begin(), header.begin() + 4), "zorv");
        EXPECT_EQ(header[4], c.bytes == 64 ? 2 : 1);
        EXPECT_EQ(header[5], c.bytes == 64 ? 58 : 40);
        BITMAPINFOHEADER video {};
        std::memcpy(&video, header.data() + 6, sizeof video);
        BITMAPINFOHEADER expectedVideo = m_format;
        // Stored little-endian, so the bytes in memory are 48 32 36 34, the letters in reading
        // order.
        expectedVideo.biCompression = 0x34363248; // "H264"
        EXPECT_EQ(std::memcmp(&video, &expectedVideo, sizeof video), 0);
        if (c.bytes == 64) {
            WAVEFORMATEX audio {};
            std::memcpy(&audio, header.data() + 46, sizeof audio);
            WAVEFORMATEX expectedAudio = *c.audio;
            // Only the tag changes to mu-law; rate, block size and bits stay those of the PCM that
            // was passed to Start.
            expectedAudio.wFormatTag = 7;
            EXPECT_EQ(std::memcmp(&audio, &expectedAudio, sizeof audio), 0);
        }
        // Without an encoder the PCM goes nowhere: only video packets.
        PushFrame(encoder, 1);
        PushFrame(encoder, 2);
        std::vector<uint8_t> pcm(1600, 0x40);
        // Returns true even where no audio encoder is open, so a caller can't tell from the result
        // that the sound goes nowhere.
        EXPECT_TRUE(encoder.PushAudio(pcm.data(), uint32_t(pcm.size())));
        PushFrame(encoder, 3);
        for (const Packet& p : Packets(DrainAll(encoder), 0))
            EXPECT_TRUE(c.bytes == 64 || p.kind == 0);
    }
}

TEST_F(LiveEncoderAudioTest, AudioStepEncodesWholeSamplesOrFramesInChunksAndKeepsTheRest)
{
    struct Case {
        const char* name;
        int frameBytes; // 0: any whole number of samples
        int blockAlign;
        int pushed;
        std::vector<int> given; // bytes offered per encoder call
        size_t left;
    };
    // The 40001 bytes go out as 16384, 16384 and the remaining 7233, of which 7232 are whole
    // samples, and one byte stays. With frames of 320 each call is offered all that is left: 1000,
    // 680 and 360, until 40 are too few.
    const Case cases[] = {
        {"samples, one chunk", 0, 2, 1000, {1000}, 0},
        {"samples, chunks of 16384 and an odd byte left", 0, 2, 40001, {16384, 16384, 7233}, 1},
        {"less than a sample: no call", 0, 4, 3, {}, 3},
        {"frames of 320 bytes", 320, 2, 1000, {1000, 680, 360}, 40},
        {"less than a frame: no call", 320, 2, 319, {}, 319},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_record->given.clear();
        CLiveStreamEncoder encoder;
        UseFake(encoder, c.frameBytes, c.blockAlign);
        WAVEFORMATEX format = kMono16;
        format.nBlockAlign = uint16_t(c.blockAlign);
        ASSERT_EQ(encoder.Start(m_format, 25, CLiveStreamEncoder::kOwnStream, &format), S_OK);
        // Audio pushed before the second picture would be dropped, so the pictures have to come
        // first. The drain after it takes out the header and the video, leaving only audio packets
        // to look at.
        StartPictures(encoder);
        DrainAll(encoder);
        const std::vector<uint8_t> pcm(size_t(c.pushed), 0x11);
        const uint32_t steps = encoder.AudioSteps();
        ASSERT_TRUE(encoder.PushAudio(pcm.data(), uint32_t(pcm.size())));
        // The queue length alone would not do: with 3 bytes pushed and 3 expected to stay, it is
        // right before the worker has looked. A further audio step proves that it has.
        ASSERT_TRUE(WaitUntil(
            [&] { return encoder.AudioSteps() > steps && encoder.AudioQueued() == c.left; }, 10000,
            1));
        const std::vector<Packet> packets = Packets(DrainAll(encoder), 0);
        encoder.Stop();
        EXPECT_EQ(Given(), c.given);
        ASSERT_EQ(packets.size(), c.given.size());
        for (size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].kind, 1);
            EXPECT_EQ(packets[i].key, 0);
            EXPECT_EQ(packets[i].value, 0);
            // Repeats the fake's arithmetic to know the payload: half as many bytes as were taken,
            // each holding the number of the call, counted from 1.
            const int consumed = c.frameBytes > 0
                ? c.frameBytes
                : std::min(c.given[i], 16384) / c.blockAlign * c.blockAlign;
            EXPECT_EQ(
                packets[i].payload, std::vector<uint8_t>(size_t(consumed / 2), uint8_t(i + 1)));
        }
    }
}

TEST_F(LiveEncoderAudioTest, AudioBeforeTheSecondFrameIsDroppedAndAudioFollowsItsPacket)
{
    CLiveStreamEncoder encoder;
    UseFake(encoder, 0, 2);
    ASSERT_EQ(encoder.Start(m_format, 25, CLiveStreamEncoder::kOwnStream, &kMono16), S_OK);
    const std::vector<uint8_t> early(800, 0x22);
    ASSERT_TRUE(encoder.PushAudio(early.data(), uint32_t(early.size())));
    PushFrame(encoder, 1, 7);
    ASSERT_TRUE(encoder.PushAudio(early.data(), uint32_t(early.size())));
    EXPECT_EQ(encoder.AudioQueued(), 2 * early.size()) << "kept until the second picture";
    uint16_t value = 8;
    // Further frames are pushed only as long as the encoder holds pictures back, at most four
    // here.
    while (encoder.CodedPictures() < 2 && value < 12)
        PushFrame(encoder, uint8_t(value), value), ++value;
    ASSERT_EQ(encoder.CodedPictures(), 2u);
    // The second picture empties the buffer: both early blocks, 1600 bytes, are discarded and
    // never reach the audio encoder.
    EXPECT_EQ(encoder.AudioQueued(), 0u);
    const std::vector<uint8_t> late(640, 0x33);
    ASSERT_TRUE(encoder.PushAudio(late.data(), uint32_t(late.size())));
    ASSERT_TRUE(WaitUntil([&] { return encoder.AudioQueued() == 0; }, 10000, 1));
    PushFrame(encoder, uint8_t(value), value);
    const std::vector<uint8_t> stream = DrainAll(encoder);
    encoder.Stop();
    // A single call with the 640 late bytes shows that nothing of the early blocks was encoded.
    EXPECT_EQ(Given(), std::vector<int> {640});

    // The stream was not drained before, so it still begins with the header of 64 bytes.
    const std::vector<Packet> packets = Packets(stream, CLiveStreamEncoder::kOwnAudioHeaderBytes);
    std::vector<std::pair<int, int>> kinds; // kind, value
    for (const Packet& p : packets)
        kinds.emplace_back(p.kind, p.value);
    // The encoder may hold a picture back by one: the video packets carry
    // their frames' values in order, and the audio comes after the second.
    ASSERT_GE(packets.size(), 3u);
    EXPECT_EQ(packets[0].key, 1);
    int video = 0;
    for (const Packet& p : packets) {
        if (p.kind == 0)
            EXPECT_EQ(p.value, 7 + video++);
        else
            EXPECT_GE(video, 2) << "audio before the second video packet";
    }
    EXPECT_EQ(
        std::count_if(packets.begin(), packets.end(), [](const Packet& p) { return p.kind == 1; }),
        1);
}

TEST_F(LiveEncoderAudioTest, ClientThatNeverDrainsBoundsFramesAudioAndMemory)
{
    // Before the second frame nothing is encoded: the PCM buffer fills to
    // its end and refuses what would pass it.
    {
        CLiveStreamEncoder encoder;
        UseFake(encoder, 0, 2);
        ASSERT_EQ(encoder.Start(m_format, 25, CLiveStreamEncoder::kOwnStream, &kMono16), S_OK);
        const std::vector<uint8_t> block(16384, 0x44);
        // The blocks fill the buffer to the last byte, so even one more sample of 2 bytes is
        // refused, and the length stays as it was.
        for (size_t i = 0; i < CLiveStreamEncoder::kAudioBytes / block.size(); ++i)
            ASSERT_TRUE(encoder.PushAudio(block.data(), uint32_t(block.size())));
        EXPECT_EQ(encoder.AudioQueued(), CLiveStreamEncoder::kAudioBytes);
        const uint8_t one[2] = {};
        EXPECT_FALSE(encoder.PushAudio(one, 2));
        EXPECT_EQ(encoder.AudioQueued(), CLiveStreamEncoder::kAudioBytes);
    }

    // Big pictures pass the skip mark: frames are skipped and PCM is no
    // longer taken, while the worker's own step keeps running once a wake
    // without spinning on the empty buffer.
    const int width = 640, height = 480;
    const BITMAPINFOHEADER big = MakeRgb32Header(width, height);
    CLiveStreamEncoder encoder;
    UseFake(encoder, 0, 2);
    ASSERT_EQ(encoder.Start(big, 25, CLiveStreamEncoder::kOwnStream, &kMono16), S_OK);
    uint32_t time = 0;
    bool skipped = false;
    for (int i = 0; i < 400 && !skipped; ++i, time += 40) {
        // Waits until the worker has taken every frame, so that a refused push is due to the
        // amount of output and not to a full frame queue.
        ASSERT_TRUE(
            WaitUntil([&] { return encoder.FramesTaken() == encoder.FramesQueued(); }, 10000, 1));
        skipped = !encoder.PushFrame(Frame(uint8_t(i), true, width, height), big, time);
    }
    ASSERT_TRUE(skipped);
    EXPECT_GE(encoder.FramesTaken(), 2u);
    EXPECT_TRUE(Given().empty()) << "no PCM came: the encoder was never called";
    // At most one audio step a wake, and at most three wakes without one: the step runs regularly
    // but does not loop on an empty buffer.
    EXPECT_LE(encoder.AudioSteps(), encoder.WorkerWakes());
    EXPECT_GE(encoder.AudioSteps() + 3, encoder.WorkerWakes());
    const std::vector<uint8_t> pcm(1000, 0x55);
    // Past the skip mark the call still reports true although the sound is discarded. This differs
    // from the full PCM buffer above, where it returns false.
    EXPECT_TRUE(encoder.PushAudio(pcm.data(), uint32_t(pcm.size())));
    EXPECT_EQ(encoder.AudioQueued(), 0u) << "nothing appended past the skip mark";
    const std::vector<uint8_t> stream = DrainAll(encoder);
    EXPECT_GT(stream.size(), CLiveStreamEncoder::kSkipAboveBytes);
    // Skipping starts at the lower mark, so the output stays within its full size even for a
    // client that takes nothing.
    EXPECT_LE(stream.size(), CLiveStreamEncoder::kOutputBytes);
    // Drained, both are taken again.
    EXPECT_TRUE(encoder.PushAudio(pcm.data(), uint32_t(pcm.size())));
    ASSERT_TRUE(WaitUntil([&] { return !Given().empty(); }, 10000, 1));
    EXPECT_TRUE(encoder.PushFrame(Frame(1, false, width, height), big, time));
}

} // namespace
} // namespace zk::web
