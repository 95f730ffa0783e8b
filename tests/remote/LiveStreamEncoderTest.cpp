// The live stream encoder against libx264 and ffprobe/ffmpeg as readers of
// what it writes: bare H.264, the "zorv" framed stream, the two-slot hand-off
// with its skip rule, key frames after lost output, the size guard and the
// ends of the drain wait.

#include "remote/LiveStreamEncoder.h"

#include "app/RegistryHelpers.h"
#include "platform/clock/Clock.h"
#include "platform/media/Bitmap.h"
#include "tests/recording/CodecTestSupport.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestLoops.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstring>
#include <future>

namespace zk::web {
namespace {

using zk::test::ReadBytes;
using zk::test::RunFfmpeg;
using zk::test::RunFfprobe;
using zk::test::SplitAnnexB;
using zk::test::WaitUntil;
using zk::test::WriteBytes;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr uint32_t kFrameMs = 40;

// A 32-bit bottom-up frame: grey, with the counter as eight coloured blocks
// along the top (a set bit red, a clear one blue).
std::shared_ptr<const uint8_t> CounterFrame(
    uint32_t counter, int width = kWidth, int height = kHeight)
{
    // The two kinds of row, made once and copied: the band of blocks and grey.
    const size_t stride = size_t(width) * 4;
    std::vector<uint8_t> band(stride), grey(stride, 128);
    for (int x = 0; x < width; ++x) {
        const bool set = (counter >> (x * 8 / width)) & 1;
        band[size_t(x) * 4] = set ? 0 : 255;
        band[size_t(x) * 4 + 1] = 0;
        band[size_t(x) * 4 + 2] = set ? 255 : 0;
        band[size_t(x) * 4 + 3] = 0;
        grey[size_t(x) * 4 + 3] = 0;
    }
    auto bits = std::shared_ptr<uint8_t[]>(new uint8_t[stride * size_t(height)]);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = bits.get() + size_t(height - 1 - y) * stride; // top row last
        std::memcpy(row, y < height / 8 ? band.data() : grey.data(), stride);
    }
    return std::shared_ptr<const uint8_t>(bits, bits.get());
}

std::shared_ptr<const uint8_t> FilledFrame(int width, int height, bool noise, uint8_t grey = 100)
{
    const size_t bytes = size_t(width) * size_t(height) * 4;
    auto bits = std::shared_ptr<uint8_t[]>(new uint8_t[bytes]);
    if (noise)
        zk::test::FillNoise(bits.get(), bytes, 7);
    else
        std::memset(bits.get(), grey, bytes);
    return std::shared_ptr<const uint8_t>(bits, bits.get());
}

int NalType(const std::vector<uint8_t>& nal)
{
    const size_t header = nal[2] == 1 ? 3 : 4;
    return nal.size() > header ? nal[header] & 0x1F : -1;
}

// Pushes one frame and waits until the worker has taken it.
void PushAndWait(CLiveStreamEncoder& encoder, std::shared_ptr<const uint8_t> frame,
    const BITMAPINFOHEADER& format, uint32_t timeMs, uint16_t value = 0)
{
    const uint32_t before = encoder.FramesTaken();
    ASSERT_TRUE(encoder.PushFrame(std::move(frame), format, timeMs, value));
    ASSERT_TRUE(WaitUntil([&] { return encoder.FramesTaken() == before + 1; }, 10000, 1));
}

struct Packet {
    uint8_t kind = 0;
    uint8_t key = 0;
    uint16_t value = 0;
    std::vector<uint8_t> payload;
};

// Splits the packets after the stream header; fails on a length that runs
// past the end.
std::vector<Packet> ParsePackets(const std::vector<uint8_t>& s, size_t offset)
{
    std::vector<Packet> packets;
    while (offset < s.size()) {
        OwnStreamPacket head {};
        if (s.size() - offset < sizeof head) {
            ADD_FAILURE() << "truncated packet head at " << offset;
            break;
        }
        std::memcpy(&head, s.data() + offset, sizeof head);
        offset += sizeof head;
        if (s.size() - offset < head.length) {
            ADD_FAILURE() << "packet length " << head.length << " runs past the end";
            break;
        }
        Packet p {head.kind, head.key, head.value, {}};
        p.payload.assign(
            s.begin() + std::ptrdiff_t(offset), s.begin() + std::ptrdiff_t(offset + head.length));
        offset += head.length;
        packets.push_back(std::move(p));
    }
    return packets;
}

// "width,height,frames" of an H.264 elementary stream as ffprobe reads it.
QByteArray ProbeH264(const QString& path)
{
    return RunFfprobe({"-f", "h264", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=width,height,nb_read_frames", "-of", "csv=p=0", path})
        .trimmed();
}

class LiveStreamEncoderTest : public ::testing::Test {
protected:
    std::vector<uint8_t> DrainAll(CLiveStreamEncoder& encoder)
    {
        std::vector<uint8_t> all;
        QByteArray part;
        while (encoder.Drain(part, [] { return false; }))
            all.insert(all.end(), part.begin(), part.end());
        return all;
    }

    zk::test::TempDataRoot m_root;
    QTemporaryDir m_dir;
    const BITMAPINFOHEADER m_format = MakeRgb32Header(kWidth, kHeight);
};

TEST_F(LiveStreamEncoderTest, BareStreamHasParameterSetsBeforeEveryIdrAndProbesAtFrameSize)
{
    // A short key interval puts several IDR pictures into the stream.
    SetRegDword(kRegistryRoot, QStringLiteral("encoders\\streaming 0"), QStringLiteral("gop"), 10);
    CLiveStreamEncoder encoder;
    ASSERT_EQ(encoder.Start(m_format, 25, CLiveStreamEncoder::kRawH264), S_OK);
    constexpr int kFrames = 40;
    std::vector<uint8_t> stream;
    for (uint32_t i = 0; i < kFrames; ++i) {
        PushAndWait(encoder, CounterFrame(i), m_format, 1000 + i * kFrameMs);
        const std::vector<uint8_t> part = DrainAll(encoder);
        stream.insert(stream.end(), part.begin(), part.end());
    }
    encoder.Stop();

    const auto nals = SplitAnnexB(stream);
    ASSERT_FALSE(nals.empty());
    EXPECT_EQ(NalType(nals.front()), 7) << "the stream starts with its SPS";
    int idrs = 0;
    for (size_t i = 0; i < nals.size(); ++i) {
        if (NalType(nals[i]) != 5 || (i > 0 && NalType(nals[i - 1]) == 5))
            continue; // slices after the first of a picture
        ++idrs;
        bool sps = false, pps = false;
        for (size_t k = i; k-- > 0 && NalType(nals[k]) != 1 && NalType(nals[k]) != 5;) {
            sps = sps || NalType(nals[k]) == 7;
            pps = pps || NalType(nals[k]) == 8;
        }
        EXPECT_TRUE(sps && pps) << "IDR at NAL " << i;
    }
    EXPECT_GE(idrs, 3);

    const QString path = m_dir.filePath("raw.h264");
    WriteBytes(path, stream);
    const QList<QByteArray> probe = ProbeH264(path).split(',');
    ASSERT_EQ(probe.size(), 3);
    EXPECT_EQ(probe[0].toInt(), kWidth);
    EXPECT_EQ(probe[1].toInt(), kHeight);
    // The encoder may hold the last picture back by one.
    EXPECT_GE(probe[2].toInt(), kFrames - 1);
    EXPECT_LE(probe[2].toInt(), kFrames);
}

TEST_F(LiveStreamEncoderTest, OwnStreamHeaderAndVideoPacketsCarryThePictures)
{
    CLiveStreamEncoder encoder;
    ASSERT_EQ(encoder.Start(m_format, 25, CLiveStreamEncoder::kOwnStream), S_OK);
    constexpr int kFrames = 20;
    for (uint32_t i = 0; i < kFrames; ++i)
        PushAndWait(encoder, CounterFrame(i), m_format, i * kFrameMs, uint16_t(500 + i));
    const std::vector<uint8_t> stream = DrainAll(encoder);
    encoder.Stop();

    ASSERT_GE(stream.size(), CLiveStreamEncoder::kOwnHeaderBytes);
    EXPECT_EQ(std::string(stream.begin(), stream.begin() + 4), "zorv");
    EXPECT_EQ(stream[4], 1) << "one format: video only";
    EXPECT_EQ(stream[5], 40);
    BITMAPINFOHEADER header {};
    std::memcpy(&header, stream.data() + 6, sizeof header);
    BITMAPINFOHEADER expected = m_format;
    expected.biCompression = 0x34363248; // "H264"
    EXPECT_EQ(std::memcmp(&header, &expected, sizeof header), 0);

    const std::vector<Packet> packets = ParsePackets(stream, CLiveStreamEncoder::kOwnHeaderBytes);
    ASSERT_GE(packets.size(), size_t(kFrames - 1));
    EXPECT_EQ(packets.front().key, 1);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].kind, 0);
        EXPECT_EQ(packets[i].key, i == 0 ? 1 : 0) << i;
        EXPECT_GE(packets[i].value, 500);
        EXPECT_LT(packets[i].value, 500 + kFrames);
        joined.insert(joined.end(), packets[i].payload.begin(), packets[i].payload.end());
    }
    const QString path = m_dir.filePath("joined.h264");
    WriteBytes(path, joined);
    EXPECT_EQ(ProbeH264(path), QByteArray("640,480,") + QByteArray::number(int(packets.size())));
}

TEST_F(LiveStreamEncoderTest, ProducerNeverQueuesMoreThanTwoFramesOrPastTheWaitingBytes)
{
    // Noise at a high quality makes big pictures, so the undrained output
    // quickly passes the skip mark.
    const QString set = QStringLiteral("encoders\\streaming 0");
    SetRegDword(kRegistryRoot, set, QStringLiteral("objective"), 0);
    SetRegDword(kRegistryRoot, set, QStringLiteral("quality"), 90);
    CLiveStreamEncoder encoder;
    ASSERT_EQ(encoder.Start(m_format, 25, CLiveStreamEncoder::kRawH264), S_OK);

    // A burst faster than the encoder: two frames wait, the rest are refused
    // rather than queued.
    uint32_t time = 0;
    int accepted = 0;
    const auto flat = FilledFrame(kWidth, kHeight, false);
    for (int i = 0; i < 20; ++i, time += kFrameMs) {
        accepted += encoder.PushFrame(flat, m_format, time) ? 1 : 0;
        EXPECT_LE(encoder.FramesQueued() - encoder.FramesTaken(), 2u);
    }
    EXPECT_GE(accepted, 2);
    EXPECT_LT(accepted, 20);
    ASSERT_TRUE(
        WaitUntil([&] { return encoder.FramesTaken() == encoder.FramesQueued(); }, 10000, 1));
    QByteArray out;
    ASSERT_TRUE(encoder.Drain(out));

    // Without a drain the pushes stop being taken once more than the mark
    // waits, and the output stays inside its buffer.
    bool refusedWhileFull = false;
    for (int i = 0; i < 200 && !refusedWhileFull; ++i, time += kFrameMs) {
        ASSERT_TRUE(
            WaitUntil([&] { return encoder.FramesTaken() == encoder.FramesQueued(); }, 10000, 1));
        auto frame = FilledFrame(kWidth, kHeight, true, uint8_t(i));
        refusedWhileFull = !encoder.PushFrame(frame, m_format, time);
    }
    ASSERT_TRUE(refusedWhileFull);
    ASSERT_TRUE(encoder.Drain(out));
    EXPECT_GT(size_t(out.size()), CLiveStreamEncoder::kSkipAboveBytes);
    EXPECT_LE(size_t(out.size()), CLiveStreamEncoder::kOutputBytes);
    // Drained, frames are taken again.
    EXPECT_TRUE(encoder.PushFrame(FilledFrame(kWidth, kHeight, false), m_format, time));
}

TEST_F(LiveStreamEncoderTest, LostOutputMakesTheNextPictureAKeyFrameSoTheStreamDecodesClean)
{
    // Constant quality, and a key interval far beyond the test: only a forced
    // key frame can follow the lost picture.
    constexpr int kW = 1280, kH = 720;
    const QString set = QStringLiteral("encoders\\streaming 0");
    SetRegDword(kRegistryRoot, set, QStringLiteral("objective"), 0);
    SetRegDword(kRegistryRoot, set, QStringLiteral("quality"), 100);
    SetRegDword(kRegistryRoot, set, QStringLiteral("gop"), 1000);
    const BITMAPINFOHEADER format = MakeRgb32Header(kW, kH);
    CLiveStreamEncoder encoder;
    ASSERT_EQ(encoder.Start(format, 25, CLiveStreamEncoder::kOwnStream), S_OK);

    // Flat grey, then a noise picture too big for the output buffer, then
    // flat grey pictures again.
    const uint8_t greys[] = {100, 0, 100, 104, 108};
    std::vector<uint8_t> stream;
    for (size_t i = 0; i < std::size(greys); ++i) {
        PushAndWait(encoder, FilledFrame(kW, kH, i == 1, greys[i]), format, uint32_t(i) * kFrameMs);
        const std::vector<uint8_t> part = DrainAll(encoder);
        stream.insert(stream.end(), part.begin(), part.end());
    }
    encoder.Stop();
    EXPECT_EQ(encoder.DroppedOutputs(), 1u);

    const std::vector<Packet> packets = ParsePackets(stream, CLiveStreamEncoder::kOwnHeaderBytes);
    ASSERT_EQ(packets.size(), 4u);
    const std::vector<int> keys = {packets[0].key, packets[1].key, packets[2].key, packets[3].key};
    EXPECT_EQ(keys, (std::vector<int> {1, 1, 0, 0}));

    // Every decoded picture is the flat grey it came from, none smeared with
    // the lost noise.
    std::vector<uint8_t> joined;
    for (const Packet& p : packets)
        joined.insert(joined.end(), p.payload.begin(), p.payload.end());
    const QString in = m_dir.filePath("lost.h264");
    const QString out = m_dir.filePath("lost.gray");
    WriteBytes(in, joined);
    ASSERT_TRUE(RunFfmpeg({"-f", "h264", "-i", in, "-f", "rawvideo", "-pix_fmt", "gray", out}));
    const std::vector<uint8_t> pictures = ReadBytes(out);
    ASSERT_EQ(pictures.size(), size_t(kW) * kH * 4);
    for (size_t k = 0; k < 4; ++k) {
        uint8_t low = 255, high = 0;
        for (size_t i = 0; i < size_t(kW) * kH; ++i) {
            low = std::min(low, pictures[k * kW * kH + i]);
            high = std::max(high, pictures[k * kW * kH + i]);
        }
        EXPECT_LE(high - low, 4) << "picture " << k;
    }
}

TEST_F(LiveStreamEncoderTest, FrameOfAnotherSizeEndsTheStreamAfterWhatWasMade)
{
    CLiveStreamEncoder encoder;
    ASSERT_EQ(encoder.Start(m_format, 25, CLiveStreamEncoder::kRawH264), S_OK);
    PushAndWait(encoder, CounterFrame(1), m_format, 0);
    PushAndWait(encoder, CounterFrame(2), m_format, kFrameMs);
    const BITMAPINFOHEADER other = MakeRgb32Header(320, 240);
    EXPECT_FALSE(encoder.PushFrame(CounterFrame(3, 320, 240), other, 2 * kFrameMs));
    EXPECT_TRUE(encoder.SizeChanged());
    EXPECT_FALSE(encoder.PushFrame(CounterFrame(4), m_format, 3 * kFrameMs))
        << "the stream is over";
    QByteArray out;
    EXPECT_TRUE(encoder.Drain(out)) << "what was made before still goes out";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(encoder.Drain(out));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
}

TEST_F(LiveStreamEncoderTest, DrainWaitEndsOnItsTimeOutOnCloseAndOnWake)
{
    zk::TestClock clock;
    CLiveStreamEncoder encoder(clock);
    ASSERT_EQ(encoder.Start(m_format, 25, CLiveStreamEncoder::kRawH264), S_OK);
    QByteArray out;

    // Nothing pushed: the wait gives up after its full time of the clock.
    auto waiting = std::async(std::launch::async, [&] { return encoder.Drain(out); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(CLiveStreamEncoder::kDrainWaitMs - CLiveStreamEncoder::kDrainStepMs);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    clock.Advance(CLiveStreamEncoder::kDrainStepMs);
    EXPECT_FALSE(waiting.get());

    // The connection closes: the wait ends at its next step.
    std::atomic<bool> open {true};
    waiting = std::async(
        std::launch::async, [&] { return encoder.Drain(out, [&] { return open.load(); }); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    open = false;
    clock.Advance(CLiveStreamEncoder::kDrainStepMs);
    EXPECT_FALSE(waiting.get());

    // A wake ends it at once, without the clock moving.
    waiting = std::async(std::launch::async, [&] { return encoder.Drain(out); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    encoder.WakeDrain();
    EXPECT_FALSE(waiting.get());

    // A frame arriving during the wait is handed out.
    waiting = std::async(std::launch::async, [&] { return encoder.Drain(out); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    // Two pictures: in bit-rate mode the encoder holds one back.
    ASSERT_TRUE(encoder.PushFrame(CounterFrame(0), m_format, 0));
    ASSERT_TRUE(encoder.PushFrame(CounterFrame(1), m_format, kFrameMs));
    EXPECT_TRUE(waiting.get());
    EXPECT_GT(out.size(), 0);
}

} // namespace
} // namespace zk::web
