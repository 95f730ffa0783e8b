// The JPEG layer and the hand-off into the frame ring: orientation at any
// pitch, field doubling, damaged input, one decoder per thread, the size
// rules, and decoding straight into ring slotCount with the pacing's counters.
#include "camera/FGCB.h"
#include "platform/media/JpegDecoder.h"
#include "sources/JpegHandOff.h"
#include "tests/sources/MjpegTestSupport.h"

#include "platform/clock/Clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace zk::test {
namespace {

using zk::jpeg::DecodeResult;
using zk::jpeg::Fields;
using zk::jpeg::PictureSize;
using zk::jpeg::RowOrder;

const uint8_t* Bytes(const QByteArray& b)
{
    return reinterpret_cast<const uint8_t*>(b.constData());
}

TEST(JpegDecoder, OrientationAndPitchInBothRowOrders)
{
    const QByteArray jpeg = MakeJpeg(64, 48, kRed, kGreen, kBlue, kWhite);
    PictureSize size;
    ASSERT_TRUE(zk::jpeg::QuerySize(Bytes(jpeg), size_t(jpeg.size()), size));
    EXPECT_EQ(size.width, 64);
    EXPECT_EQ(size.height, 48);
    constexpr int kPitch = 64 * 4 + 32;
    for (RowOrder order : {RowOrder::TopDown, RowOrder::BottomUp}) {
        std::vector<uint8_t> rows(size_t(kPitch) * 48, 0xAB);
        ASSERT_EQ(zk::jpeg::Decode(Bytes(jpeg), size_t(jpeg.size()), size, rows.data(), kPitch, order),
            DecodeResult::Ok);
        const bool up = order == RowOrder::BottomUp;
        const auto at = [&](int x, int y) {
            const int row = up ? 47 - y : y;
            const uint8_t* p = rows.data() + row * kPitch + x * 4;
            return Rgb {p[2], p[1], p[0]};
        };
        EXPECT_TRUE(Near(at(5, 5), kRed));
        EXPECT_TRUE(Near(at(58, 5), kGreen));
        EXPECT_TRUE(Near(at(5, 42), kBlue));
        EXPECT_TRUE(Near(at(58, 42), kWhite));
        // The bytes past each row are the caller's.
        for (int y = 0; y < 48; ++y)
            EXPECT_EQ(rows[size_t(y * kPitch + 64 * 4 + 7)], 0xAB);
    }
}

TEST(JpegDecoder, FieldDoublingInterpolatesTheRowsBetween)
{
    // Top half red, bottom half blue: the row between the halves is their mean.
    const QByteArray jpeg = MakeJpeg(32, 16, kRed, kRed, kBlue, kBlue);
    PictureSize size {32, 16};
    for (RowOrder order : {RowOrder::TopDown, RowOrder::BottomUp}) {
        std::vector<uint8_t> rows(32 * 4 * 32);
        ASSERT_EQ(zk::jpeg::Decode(Bytes(jpeg), size_t(jpeg.size()), size, rows.data(), 32 * 4, order,
                      Fields::Doubled),
            DecodeResult::Ok);
        const bool up = order == RowOrder::BottomUp;
        EXPECT_TRUE(Near(PixelAt(rows.data(), 32, 32, 3, 0, up), kRed));
        EXPECT_TRUE(Near(PixelAt(rows.data(), 32, 32, 3, 13, up), kRed));
        EXPECT_TRUE(Near(PixelAt(rows.data(), 32, 32, 3, 31, up), kBlue));
        // Frame row 15 lies between picture rows 7 (frame 14) and 8 (frame 16).
        const Rgb a = PixelAt(rows.data(), 32, 32, 3, 14, up);
        const Rgb b = PixelAt(rows.data(), 32, 32, 3, 16, up);
        const Rgb mid = PixelAt(rows.data(), 32, 32, 3, 15, up);
        EXPECT_NEAR(mid.r, (a.r + b.r + 1) / 2, 1);
        EXPECT_NEAR(mid.b, (a.b + b.b + 1) / 2, 1);
        // The last frame row repeats the one above.
        EXPECT_EQ(std::memcmp(&rows[up ? 0 : 31 * 128], &rows[up ? 128 : 30 * 128], 128), 0);
    }
}

TEST(JpegDecoder, DamagedInputIsAnErrorOrAWarning)
{
    const QByteArray good = MakeJpeg(64, 48, kRed, kGreen, kBlue, kWhite);
    PictureSize size;
    std::vector<uint8_t> rows(64 * 48 * 4);
    struct Case {
        const char* name;
        QByteArray bytes;
        bool header;
        DecodeResult decode;
    };
    QByteArray corruptScan = good;
    // A stray marker inside the entropy data: the scan is damaged, not the frame.
    const qsizetype scan = good.indexOf(QByteArray("\xFF\xDA", 2)) + 20;
    corruptScan.insert(scan, QByteArray("\xFF\xC4\x00\x03\x00", 5));
    const Case cases[] = {
        {"empty", QByteArray(), false, DecodeResult::Error},
        {"no JPEG", QByteArray("not a picture at all, just text"), false, DecodeResult::Error},
        {"cut in the headers", good.left(40), false, DecodeResult::Error},
        {"cut in the scan", good.left(good.indexOf(QByteArray("\xFF\xDA", 2)) + 30), true,
            DecodeResult::Warning},
        {"damaged scan", corruptScan, true, DecodeResult::Warning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zk::jpeg::QuerySize(Bytes(c.bytes), size_t(c.bytes.size()), size), c.header);
        EXPECT_EQ(zk::jpeg::Decode(Bytes(c.bytes), size_t(c.bytes.size()), {64, 48}, rows.data(), 256,
                      RowOrder::TopDown),
            c.decode);
    }
    // A size other than the header's decodes nothing.
    EXPECT_EQ(zk::jpeg::Decode(Bytes(good), size_t(good.size()), {32, 48}, rows.data(), 256,
                  RowOrder::TopDown),
        DecodeResult::Error);
}

TEST(JpegDecoder, EachThreadDecodesWithItsOwnHandle)
{
    const QByteArray jpeg = MakeJpeg(128, 96, kRed, kGreen, kBlue, kWhite);
    std::atomic<int> good {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            std::vector<uint8_t> rows(128 * 96 * 4);
            for (int i = 0; i < 20; ++i) {
                if (zk::jpeg::Decode(Bytes(jpeg), size_t(jpeg.size()), {128, 96}, rows.data(), 512,
                        RowOrder::BottomUp)
                        == DecodeResult::Ok
                    && Near(PixelAt(rows.data(), 128, 96, 100, 80, true), kWhite))
                    ++good;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(good.load(), 80);
}

// A ring without a camera and the hand-off into it.
struct RingHandOff : ::testing::Test {
    zk::TestClock clock {1000};
    FGCB ring {&clock};
    int fills = 0;
    int callbacks = 0;
    std::shared_ptr<DecodingJpegHandOff> handOff;

    void SetUp() override
    {
        JpegRingTarget target;
        target.fillNextSlot = [this](long length, const SlotFill& fill, const SlotSource& source) {
            return ring.DecodeIntoSlot(
                length,
                [&](uint8_t* rows, ptrdiff_t pitch, bool up) {
                    ++fills;
                    return fill(rows, pitch, up);
                },
                source);
        };
        target.bufferCallback = [this](uint8_t* pixels, long length) {
            ++callbacks;
            ring.BufferCB(-1, pixels, length);
        };
        handOff = std::make_shared<DecodingJpegHandOff>(target);
    }
    JpegHandOffResult Deliver(const QByteArray& jpeg, QSize expected, QSize* got = nullptr, bool fields = false)
    {
        QSize size;
        const JpegHandOffResult r = handOff->Deliver(jpeg, {expected, fields}, size);
        if (got)
            *got = size;
        return r;
    }
};

TEST_F(RingHandOff, PicturesLandUprightInTheSlotAndAreCommitted)
{
    ASSERT_TRUE(ring.Reset(64, 48, 2000000, 0));
    const QByteArray jpeg = MakeJpeg(64, 48, kRed, kGreen, kBlue, kWhite);
    EXPECT_EQ(Deliver(jpeg, {64, 48}), JpegHandOffResult::Delivered);
    EXPECT_EQ(fills, 1);
    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(ring.WriteCount(), 1);
    FrameView frame;
    ASSERT_TRUE(ring.ReadFrame(&frame, false));
    const QImage image = frame.ToImage();
    const auto rgb = [&](int x, int y) {
        const QRgb p = image.pixel(x, y);
        return Rgb {uint8_t(qRed(p)), uint8_t(qGreen(p)), uint8_t(qBlue(p))};
    };
    EXPECT_TRUE(Near(rgb(2, 2), kRed));
    EXPECT_TRUE(Near(rgb(60, 2), kGreen));
    EXPECT_TRUE(Near(rgb(2, 45), kBlue));

    // A field of an interlaced frame arrives at twice its height.
    ASSERT_TRUE(ring.Reset(640, 480, 2000000, 0));
    QSize size;
    EXPECT_EQ(Deliver(MakeJpeg(640, 240, kBlue), {640, 480}, &size, true), JpegHandOffResult::Delivered);
    EXPECT_EQ(size, QSize(640, 480));
    EXPECT_EQ(ring.WriteCount(), 1);
}

// The quality a picture was saved at, read back from its tables.
TEST(JpegDecoder, QualityIsReadFromTheLuminanceTable)
{
    for (int quality : {10, 30, 50, 75, 85, 95, 100}) {
        const QByteArray jpeg = MakeJpeg(64, 48, kRed, kGreen, kBlue, kWhite, quality);
        EXPECT_NEAR(zk::jpeg::EstimateQuality(Bytes(jpeg), size_t(jpeg.size())), quality, 1)
            << quality;
    }
    const QByteArray jpeg = MakeJpeg(64, 48, kRed);
    EXPECT_EQ(zk::jpeg::EstimateQuality(Bytes(jpeg), 20), 0) << "cut inside a table";
    const QByteArray text("not a picture at all");
    EXPECT_EQ(zk::jpeg::EstimateQuality(Bytes(text), size_t(text.size())), 0);
}

// A picture decoded whole into its slot keeps its JPEG beside it; a doubled
// field is not its JPEG.
TEST_F(RingHandOff, SlotsKeepTheirPicturesOwnJpeg)
{
    ASSERT_TRUE(ring.Reset(64, 48, 2000000, 0));
    const QByteArray jpeg = MakeJpeg(64, 48, kRed, kGreen, kBlue, kWhite, 80);
    ASSERT_EQ(Deliver(jpeg, {64, 48}), JpegHandOffResult::Delivered);
    FrameView frame;
    ASSERT_TRUE(ring.ReadFrame(&frame, false));
    ASSERT_TRUE(frame.source);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(frame.source->bytes.data()),
                  qsizetype(frame.source->bytes.size())),
        jpeg);
    EXPECT_NEAR(frame.source->quality, 80, 1);

    ASSERT_TRUE(ring.Reset(640, 480, 2000000, 0));
    ASSERT_EQ(Deliver(MakeJpeg(640, 240, kBlue), {640, 480}, nullptr, true),
        JpegHandOffResult::Delivered);
    FrameView field;
    ASSERT_TRUE(ring.ReadFrame(&field, false));
    EXPECT_FALSE(field.source);
}

TEST_F(RingHandOff, SizeRulesAndBadPicturesWriteNothing)
{
    ASSERT_TRUE(ring.Reset(64, 48, 2000000, 0));
    // A frame header claiming 65535 x 65535.
    QByteArray huge = MakeJpeg(64, 48, kRed);
    const qsizetype sof = huge.indexOf(QByteArray("\xFF\xC0", 2));
    ASSERT_GT(sof, 0);
    huge[sof + 5] = char(0xFF);
    huge[sof + 6] = char(0xFF);
    huge[sof + 7] = char(0xFF);
    huge[sof + 8] = char(0xFF);
    struct Case {
        const char* name;
        QByteArray jpeg;
        JpegHandOffResult result;
        QSize size;
    };
    const Case cases[] = {
        {"65535 x 65535", huge, JpegHandOffResult::Unreadable, {}},
        {"15 wide", MakeJpeg(15, 48, kRed), JpegHandOffResult::Unreadable, {}},
        {"16 x 16", MakeJpeg(16, 16, kRed), JpegHandOffResult::SizeChanged, {16, 16}},
        {"8193 high", MakeJpeg(16, 8193, kRed), JpegHandOffResult::Unreadable, {}},
        {"another size", MakeJpeg(80, 48, kRed), JpegHandOffResult::SizeChanged, {80, 48}},
        {"garbage", QByteArray("\xFF\xD8\xFF\xE0 nothing else", 18), JpegHandOffResult::Unreadable, {}},
        {"cut in the headers", MakeJpeg(64, 48, kRed).left(30), JpegHandOffResult::Unreadable, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QSize size;
        EXPECT_EQ(Deliver(c.jpeg, {64, 48}, &size), c.result);
        EXPECT_EQ(size, c.size);
    }
    EXPECT_EQ(fills, 0);
    EXPECT_EQ(ring.WriteCount(), 0);
    EXPECT_EQ(ring.Frames(), 0u);

    // A picture whose scan fails to decode commits nothing.
    QByteArray broken = MakeJpeg(64, 48, kRed);
    const qsizetype sos = broken.indexOf(QByteArray("\xFF\xDA", 2));
    broken[sos + 4] = char(9); // more components than the frame has
    EXPECT_EQ(Deliver(broken, {64, 48}), JpegHandOffResult::Unreadable);
    EXPECT_EQ(ring.WriteCount(), 0);
}

// A picture that lost part of its coded data (its end marker kept) is
// delivered as far as it decoded and counted as damaged; whole and
// undecodable pictures are not.
TEST_F(RingHandOff, ADamagedPictureIsDeliveredAndCounted)
{
    ASSERT_TRUE(ring.Reset(64, 48, 2000000, 0));
    const QByteArray whole = MakeJpeg(64, 48, kRed);
    const qsizetype scan = whole.indexOf(QByteArray("\xFF\xDA", 2));
    const QByteArray cut = whole.left(scan + (whole.size() - scan) / 2) + QByteArray("\xFF\xD9", 2);
    EXPECT_EQ(Deliver(whole, {64, 48}), JpegHandOffResult::Delivered);
    EXPECT_EQ(Deliver(QByteArray("\xFF\xD8\xFF\xE0 nothing else", 18), {64, 48}),
        JpegHandOffResult::Unreadable);
    EXPECT_EQ(handOff->Damaged(), 0u);
    clock.Advance(200);
    EXPECT_EQ(Deliver(cut, {64, 48}), JpegHandOffResult::Delivered);
    EXPECT_EQ(handOff->Damaged(), 1u);
    EXPECT_EQ(ring.WriteCount(), 2);
}

TEST_F(RingHandOff, EarlyPicturesAreCountedWithoutBeingDecoded)
{
    // The same pictures at the same times into a second ring through
    // BufferCB: every counter ends the same, with fewer decodes.
    FGCB reference {&clock};
    ASSERT_TRUE(ring.Reset(64, 48, 1000000, 0)); // 100 ms
    ASSERT_TRUE(reference.Reset(64, 48, 1000000, 0));
    const QByteArray jpeg = MakeJpeg(64, 48, kGreen);
    std::vector<uint8_t> pixels(64 * 48 * 4, 0x40);
    int pictures = 0;
    for (int i = 0; i < 60; ++i) {
        // Three pictures each 100 ms, in bursts.
        clock.Advance(i % 3 == 0 ? 100 : 0);
        ASSERT_EQ(Deliver(jpeg, {64, 48}), JpegHandOffResult::Delivered);
        reference.BufferCB(-1, pixels.data(), long(pixels.size()));
        ++pictures;
        // A consumer drains both.
        while (ring.ReadFrame(nullptr, false)) { }
        while (reference.ReadFrame(nullptr, false)) { }
    }
    EXPECT_EQ(ring.Frames(), reference.Frames());
    EXPECT_EQ(ring.Dropped(), reference.Dropped());
    EXPECT_EQ(ring.Bytes(), reference.Bytes());
    EXPECT_EQ(ring.WriteCount(), reference.WriteCount());
    EXPECT_GT(ring.Dropped(), 0);
    EXPECT_EQ(fills, pictures - ring.Dropped());
}

TEST_F(RingHandOff, AFullRingDropsPicturesUndecodedAndLeavesSlotsAlone)
{
    ASSERT_TRUE(ring.Reset(64, 48, 100000, 0)); // 10 ms: 5 slotCount
    const int slotCount = ring.RingSize();
    for (int i = 0; i < slotCount + 3; ++i) {
        clock.Advance(10);
        Deliver(MakeJpeg(64, 48, i < slotCount - 1 ? kRed : kBlue), {64, 48});
    }
    // Room for size - 1 pictures; the rest were counted and dropped as
    // BufferCB drops them, neither decoded (not even into a scratch bitmap
    // the hand-off would keep) nor touching a slot.
    EXPECT_EQ(ring.WriteCount(), slotCount - 1);
    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(fills, slotCount - 1);
    EXPECT_EQ(ring.Frames(), uint32_t(slotCount + 3));
    FrameView frame;
    for (int i = 0; i < slotCount - 1; ++i) {
        ASSERT_TRUE(ring.ReadFrame(&frame, false));
        EXPECT_TRUE(Near(PixelAt(frame.pixels, 64, 48, 10, 10, true), kRed));
    }
    // The slot the writer would use next still holds nothing decoded.
    ASSERT_TRUE(ring.PeekLastRead(&frame));
}

} // namespace
} // namespace zk::test
