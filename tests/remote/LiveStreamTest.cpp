// The JPEG side of the live streams: the output size rule, the encoder on
// bottom-up frames, and the frame's cache of encoded variants.

#include "platform/media/JpegEncoder.h"
#include "recording/ClipFrameReader.h"
#include "remote/LiveFrame.h"
#include "remote/LiveRoutes.h"
#include "remote/LiveStream.h"
#include "tests/remote/LiveTestCamera.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace zk::web;
using zk::live::Frame;
using zk::live::JpegKey;

TEST(LiveJpegSize, Table)
{
    struct Row {
        ScaleQuery query;
        int cameraScale;
        int cameraQuality;
        JpegKey expected;
    };
    const Row rows[] = {
        {{}, 100, 85, {640, 480, 85}},
        {{320, 0, 0, 0}, 100, 85, {320, 240, 85}},
        {{0, 120, 0, 0}, 100, 85, {160, 120, 85}},
        {{0, 0, 50, 0}, 100, 85, {320, 240, 85}},
        {{320, 100, 0, 0}, 100, 85, {320, 100, 85}},
        // A camera scale below 100 replaces both given sides.
        {{320, 100, 0, 0}, 50, 85, {320, 240, 85}},
        {{}, 50, 85, {320, 240, 85}},
        // "s" of 100 or more: no scaling, whatever the camera says.
        {{0, 0, 100, 0}, 50, 85, {640, 480, 85}},
        {{0, 0, 250, 0}, 50, 85, {640, 480, 85}},
        // Huge requests shrink in proportion to 4096 at most.
        {{100000, 0, 0, 0}, 100, 85, {4096, 3072, 85}},
        {{0, 2147483647, 0, 0}, 100, 85, {4096, 3072, 85}},
        {{100000, 3, 0, 0}, 100, 85, {4096, 1, 85}},
        // Values of 0 or less count as absent.
        {{-5, -7, -50, -1}, 100, 70, {640, 480, 70}},
        {{0, 0, 0, 10}, 100, 85, {640, 480, 10}},
        {{0, 0, 0, 1000}, 100, 85, {640, 480, 100}},
        {{1, 0, 0, 0}, 100, 85, {1, 1, 85}},
    };
    for (const Row& row : rows) {
        const JpegKey key = JpegOutputSize(640, 480, row.query, row.cameraScale, row.cameraQuality);
        EXPECT_EQ(key, row.expected) << row.query.width << " " << row.query.height << " " << row.query.scale
                                     << " " << row.query.quality << " camera " << row.cameraScale;
    }
}

TEST(LiveRouteNames, Table)
{
    EXPECT_EQ(ImageName(QStringLiteral("/image/cam")), QStringLiteral("cam"));
    EXPECT_EQ(ImageName(QStringLiteral("/image/cam.JPG")), QStringLiteral("cam"));
    EXPECT_EQ(ImageName(QStringLiteral("/image/cam/x.jpg")), QStringLiteral("cam"));
    EXPECT_EQ(SplitLiveName(QStringLiteral("/video/cam/2"), 7).name, QStringLiteral("cam"));
    EXPECT_EQ(SplitLiveName(QStringLiteral("/video/cam/2"), 7).rest, QStringLiteral("2"));
    EXPECT_EQ(SplitLiveName(QStringLiteral("/mjpg/cam"), 6).rest, QString());
    EXPECT_EQ(SegmentExtension(QStringLiteral("5.TS")), QStringLiteral(".ts"));
    EXPECT_EQ(SegmentExtension(QStringLiteral("list.m3u8")), QStringLiteral(".m3u8"));
    EXPECT_EQ(SegmentExtension(QStringLiteral("raw")), QString());
}

// The encoder reads bottom-up rows as they lie: the counter blocks painted
// at the top come out at the top, scaled or not.
TEST(LiveJpegEncoder, BottomUpFramesComeOutUpright)
{
    std::vector<uint8_t> pixels(640 * 480 * 4);
    zk::test::CounterPicture::Paint(pixels.data(), 640, 480, 0xA5C3);
    zk::JpegEncoder encoder;
    for (const auto& [w, h] : {std::pair {0, 0}, std::pair {320, 240}, std::pair {1280, 960}}) {
        std::vector<uint8_t> jpeg;
        ASSERT_TRUE(encoder.Encode(pixels.data(), 640, 480, w, h, 90, jpeg));
        std::vector<uint8_t> rgb;
        int width = 0, height = 0;
        ASSERT_TRUE(zk::test::DecodeJpeg(jpeg.data(), jpeg.size(), rgb, width, height));
        EXPECT_EQ(width, w ? w : 640);
        EXPECT_EQ(height, h ? h : 480);
        EXPECT_EQ(zk::test::CounterPicture::Read(rgb, width, height), 0xA5C3u) << w;
        // Red bar at the bottom left.
        const uint8_t* p = rgb.data() + (size_t(height - 4) * size_t(width) + 4) * 3;
        EXPECT_GT(p[0], 200);
        EXPECT_LT(p[1], 60);
    }
    std::vector<uint8_t> jpeg;
    EXPECT_FALSE(encoder.Encode(pixels.data(), 0, 480, 0, 0, 90, jpeg));
    EXPECT_TRUE(jpeg.empty());
}

// A decoded 4:2:0 picture taken as YUV (studio levels widened) gives the
// JPEG its BGRX conversion gives, upright, and a frame holding the YUV makes
// the same BGRX rows when asked; other formats are refused.
TEST(LiveJpegEncoder, YuvPicturesGiveTheJpegOfTheirBgrx)
{
    constexpr int kW = 65;
    constexpr int kH = 49;
    AVFrame* picture = av_frame_alloc();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = kW;
    picture->height = kH;
    ASSERT_EQ(av_frame_get_buffer(picture, 0), 0);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x)
            picture->data[0][y * picture->linesize[0] + x] = uint8_t(16 + (x * 219) / (kW - 1));
    }
    for (int y = 0; y < (kH + 1) / 2; ++y) {
        for (int x = 0; x < (kW + 1) / 2; ++x) {
            picture->data[1][y * picture->linesize[1] + x] = uint8_t(y == 0 ? 16 + x * 8 : 100 + x);
            picture->data[2][y * picture->linesize[2] + x] = uint8_t(y == 0 ? 240 : 150 - y);
        }
    }
    // Dark top band: the picture's top must stay on top.
    for (int y = 2; y < 8; ++y)
        std::memset(picture->data[0] + y * picture->linesize[0], 40, kW);

    std::vector<uint8_t> bgrx(size_t(kW) * kH * 4);
    SwsContext* converter = nullptr;
    ASSERT_EQ(zk::clip::ConvertToBgra(&converter, picture, bgrx.data(), true), zk::S_OK);
    sws_freeContext(converter);
    auto planes = std::make_unique<uint8_t[]>(zk::Yuv420Bytes(kW, kH));
    ASSERT_EQ(zk::clip::CopyYuv420AtJpegLevels(picture, planes.get()), zk::S_OK);
    EXPECT_EQ(planes[0], 0); // luma 16 is black
    EXPECT_EQ(planes[size_t(kH - 1) * kW + kW - 1], 255); // luma 235 is white
    const uint8_t* cb = planes.get() + size_t(kW) * kH;
    EXPECT_EQ(cb[0], 0); // chroma 16
    EXPECT_EQ(cb[1], 10); // chroma 24: 128 + (24 - 128) * 255 / 224 rounded

    zk::JpegEncoder encoder;
    std::vector<uint8_t> fromBgrx;
    std::vector<uint8_t> fromYuv;
    ASSERT_TRUE(encoder.Encode(bgrx.data(), kW, kH, 0, 0, 95, fromBgrx));
    ASSERT_TRUE(encoder.EncodeYuv420(planes.get(), kW, kH, 95, fromYuv));
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
    int wa = 0, ha = 0, wb = 0, hb = 0;
    ASSERT_TRUE(zk::test::DecodeJpeg(fromBgrx.data(), fromBgrx.size(), a, wa, ha));
    ASSERT_TRUE(zk::test::DecodeJpeg(fromYuv.data(), fromYuv.size(), b, wb, hb));
    ASSERT_EQ(std::pair(wa, ha), std::pair(kW, kH));
    ASSERT_EQ(std::pair(wb, hb), std::pair(kW, kH));
    long total = 0;
    int worst = 0;
    // Rows 4 on (the first two hold saturated test values the BGRX path
    // clips, which the decoder's chroma smoothing carries into the next
    // two): the same picture but for rounding.
    for (size_t i = size_t(4) * kW * 3; i < a.size(); ++i) {
        const int d = std::abs(int(a[i]) - int(b[i]));
        total += d;
        worst = std::max(worst, d);
    }
    EXPECT_LE(double(total) / double(a.size()), 1.5);
    EXPECT_LE(worst, 16);
    EXPECT_LT(b[(size_t(4) * kW + 40) * 3 + 1], 60); // the dark band: on top

    // The frame's BGRX rows made from its YUV: bottom-up like the decoder's.
    zk::live::Frame frame(Frame::Yuv420Tag {}, kW, kH, 1, std::move(planes), nullptr);
    ASSERT_NE(frame.Pixels(), nullptr);
    long rowsTotal = 0;
    for (size_t i = 0; i < size_t(kW) * (kH - 2) * 4; ++i) { // bottom-up: all but the top two
        if (i % 4 != 3)
            rowsTotal += std::abs(int(frame.Pixels()[i]) - int(bgrx[i]));
    }
    EXPECT_LE(double(rowsTotal) / double(size_t(kW) * kH * 3), 2.5);

    std::vector<uint8_t> none;
    EXPECT_FALSE(encoder.EncodeYuv420(nullptr, kW, kH, 95, none));
    picture->format = AV_PIX_FMT_YUV422P;
    std::vector<uint8_t> refused(zk::Yuv420Bytes(kW, kH));
    EXPECT_EQ(zk::clip::CopyYuv420AtJpegLevels(picture, refused.data()), zk::E_FAIL);
    av_frame_free(&picture);
}

// Every byte value, in the vector body of a row and in its tail, widens to
// the same level, within one of the rounded studio-to-JPEG map; a picture
// already at JPEG levels is copied as it is.
TEST(LiveJpegEncoder, LevelCopyMapsEveryByteAlike)
{
    constexpr int kW = 40; // luma rows: two 16-byte blocks and 8 more
    constexpr int kH = 128; // chroma rows 20 wide: one block and 4 more
    AVFrame* picture = av_frame_alloc();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = kW;
    picture->height = kH;
    ASSERT_EQ(av_frame_get_buffer(picture, 0), 0);
    // Row y of a plane w wide holds (y * w + x) mod 256: each value lands
    // both inside a block and in a row's tail.
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane == 0 ? kW : kW / 2;
        const int h = plane == 0 ? kH : kH / 2;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                picture->data[plane][y * picture->linesize[plane] + x] = uint8_t(y * w + x);
    }
    struct Case {
        int plane;
        size_t offset;
        int w;
        int h;
        double (*level)(int);
    };
    const Case cases[] = {
        {0, 0, kW, kH, [](int v) { return (v - 16) * 255.0 / 219.0; }},
        {1, size_t(kW) * kH, kW / 2, kH / 2, [](int v) { return 128 + (v - 128) * 255.0 / 224.0; }},
        {2, size_t(kW) * kH * 5 / 4, kW / 2, kH / 2,
            [](int v) { return 128 + (v - 128) * 255.0 / 224.0; }},
    };
    std::vector<uint8_t> planes(zk::Yuv420Bytes(kW, kH));
    ASSERT_EQ(zk::clip::CopyYuv420AtJpegLevels(picture, planes.data()), zk::S_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plane);
        std::array<int, 256> seen;
        seen.fill(-1);
        std::array<bool, 256> inTail {};
        for (int y = 0; y < c.h; ++y) {
            for (int x = 0; x < c.w; ++x) {
                const int v = uint8_t(y * c.w + x);
                const int level = planes[c.offset + size_t(y) * c.w + x];
                if (seen[v] < 0) {
                    seen[v] = level;
                    const double exact = std::clamp(c.level(v), 0.0, 255.0);
                    EXPECT_LE(std::abs(level - exact), 1.0) << "byte " << v;
                }
                EXPECT_EQ(level, seen[v]) << "byte " << v << " at " << x << "," << y;
                inTail[v] = inTail[v] || x >= 16 * (c.w / 16);
            }
        }
        EXPECT_EQ(std::count(inTail.begin(), inTail.end(), true), 256);
    }
    EXPECT_EQ(planes[0], 0);
    EXPECT_EQ(planes[235], 255);

    picture->format = AV_PIX_FMT_YUVJ420P;
    ASSERT_EQ(zk::clip::CopyYuv420AtJpegLevels(picture, planes.data()), zk::S_OK);
    for (int y = 0; y < kH; ++y)
        ASSERT_EQ(std::memcmp(planes.data() + size_t(y) * kW,
                      picture->data[0] + y * picture->linesize[0], kW),
            0);
    av_frame_free(&picture);
}

// However many threads ask for the same variant at once, it is encoded once;
// a ninth variant is encoded by its caller without being kept.
TEST(LiveFrameCache, OneEncodingPerVariant)
{
    std::vector<uint8_t> pixels(64 * 48 * 4, 0x40);
    const Frame frame(64, 48, 7, pixels.data());
    std::atomic<int> encodings {0};
    const auto encode = [&](std::vector<uint8_t>& out) {
        ++encodings;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        out.assign(10, 1);
        return true;
    };
    std::vector<std::thread> threads;
    std::vector<zk::live::JpegBytes> results(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { results[size_t(i)] = frame.Jpeg({32, 24, 80}, encode); });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(encodings.load(), 1);
    for (const auto& result : results)
        EXPECT_EQ(result, results[0]);

    for (int q = 1; q < int(Frame::kMaxVariants); ++q)
        frame.Jpeg({32, 24, q}, encode);
    EXPECT_EQ(frame.VariantCount(), Frame::kMaxVariants);
    encodings = 0;
    const auto first = frame.Jpeg({16, 12, 50}, encode);
    const auto second = frame.Jpeg({16, 12, 50}, encode);
    EXPECT_EQ(encodings.load(), 2); // not kept
    EXPECT_NE(first, second);
    EXPECT_EQ(frame.VariantCount(), Frame::kMaxVariants);

    // A failed encoding gives none, and is not retried by waiters as a hit.
    const Frame other(64, 48, 8, pixels.data());
    EXPECT_EQ(other.Jpeg({1, 1, 1}, [](std::vector<uint8_t>&) { return false; }), nullptr);
}

// At the frame's own size the camera's own JPEG serves every quality at or
// above its own; any other size or a lower quality is encoded.
TEST(LiveFrameCache, TheCamerasOwnJpegServesItsSizeAtItsQualityOrAbove)
{
    std::vector<uint8_t> pixels(64 * 48 * 4, 0x40);
    auto source = std::make_shared<zk::jpeg::SourceJpeg>();
    source->bytes = {0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9};
    source->quality = 80;
    const Frame frame(64, 48, 7, pixels.data(), nullptr, source);
    int encodings = 0;
    const auto encode = [&](std::vector<uint8_t>& out) {
        ++encodings;
        out.assign(3, 9);
        return true;
    };
    struct Case {
        JpegKey key;
        bool own;
    };
    for (const Case& c : {Case {{64, 48, 80}, true}, Case {{64, 48, 100}, true},
             Case {{64, 48, 79}, false}, Case {{32, 24, 90}, false}}) {
        SCOPED_TRACE(
            testing::Message() << c.key.width << "x" << c.key.height << " q" << c.key.quality);
        encodings = 0;
        const zk::live::JpegBytes bytes = frame.Jpeg(c.key, encode);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(*bytes == source->bytes, c.own);
        EXPECT_EQ(encodings, c.own ? 0 : 1);
    }
    // A picture of unknown quality is always encoded.
    auto unknown = std::make_shared<zk::jpeg::SourceJpeg>(*source);
    unknown->quality = 0;
    const Frame other(64, 48, 7, pixels.data(), nullptr, unknown);
    encodings = 0;
    other.Jpeg({64, 48, 100}, encode);
    EXPECT_EQ(encodings, 1);
}

// A frame lent a producer's pixels encodes the producer's own JPEG (its size
// and quality) from them where they lie, without a copy; any other variant
// (scaled, or at another quality) is made from one copy. Once the producer
// takes the pixels back from the living frame, it is encoded from its copy
// of them as they were.
TEST(LiveFrameCache, ALentFrameEncodesItsOwnJpegInPlaceAndOtherVariantsFromACopy)
{
    constexpr int w = 640, h = 480, ownQuality = 90;
    std::vector<uint8_t> slot(size_t(w) * h * 4);
    zk::test::CounterPicture::Paint(slot.data(), w, h, 0x1234);
    zk::JpegEncoder encoder;
    const auto counterOf = [&](const Frame& frame, const JpegKey& key) -> std::optional<uint32_t> {
        const zk::live::JpegBytes jpeg = frame.Jpeg(
            key, [&](std::vector<uint8_t>& out) { return frame.Encode(key, encoder, out); });
        std::vector<uint8_t> rgb;
        int width = 0, height = 0;
        if (!jpeg || !zk::test::DecodeJpeg(jpeg->data(), jpeg->size(), rgb, width, height)
            || width != key.width || height != key.height)
            return std::nullopt;
        return zk::test::CounterPicture::Read(rgb, width, height);
    };
    const struct {
        JpegKey key;
        bool copied;
    } cases[] = {
        {{w, h, ownQuality}, false},
        {{320, 240, ownQuality}, true},
        {{1280, 960, ownQuality}, true},
        {{w, h, 100}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.key.width << "x" << c.key.height << " q" << c.key.quality);
        auto lent = std::make_shared<zk::live::LentPixels>(
            slot.data(), slot.size(), nullptr, std::make_shared<zk::live::FrameBufferPool>());
        const Frame frame(w, h, 0, lent, nullptr, ownQuality);
        EXPECT_EQ(counterOf(frame, c.key), 0x1234u);
        EXPECT_EQ(frame.PixelsCopied(), c.copied);
    }

    auto lent = std::make_shared<zk::live::LentPixels>(
        slot.data(), slot.size(), nullptr, std::make_shared<zk::live::FrameBufferPool>());
    const Frame frame(w, h, 0, lent, nullptr, ownQuality);
    lent->TakeBack();
    EXPECT_TRUE(frame.PixelsCopied());
    zk::test::CounterPicture::Paint(slot.data(), w, h, 0x4321);
    EXPECT_EQ(counterOf(frame, {w, h, ownQuality}), 0x1234u);
}

// A producer taking its pixels back while a reader upscales the frame to a
// large picture at the highest quality (a web client's choice) waits for no
// more than the copy the reader starts from, not for the scale and the
// compression.
TEST(LiveFrameCache, TakingLentPixelsBackDoesNotWaitForAScaledEncoding)
{
    constexpr int w = 320, h = 240;
    std::vector<uint8_t> slot(size_t(w) * h * 4);
    zk::test::CounterPicture::Paint(slot.data(), w, h, 0x2222);
    auto lent = std::make_shared<zk::live::LentPixels>(slot.data(), slot.size(), nullptr, nullptr);
    const Frame frame(w, h, 0, lent, nullptr, 85);
    std::atomic<bool> encoded {false};
    std::thread reader([&] {
        zk::JpegEncoder encoder;
        std::vector<uint8_t> out;
        EXPECT_TRUE(frame.Encode({4096, 3072, 100}, encoder, out));
        encoded = true;
    });
    // Once the reader works from its copy (or, reading in place, is done).
    while (!frame.PixelsCopied() && !encoded)
        std::this_thread::yield();
    lent->TakeBack();
    EXPECT_FALSE(encoded) << "the producer waited for the whole encoding";
    std::memset(slot.data(), 0, slot.size());
    reader.join();
}

// A producer taking its pixels back waits for a reader still reading them
// where they lie; a reader coming later reads the frame's copy.
TEST(LiveFrameCache, TakingLentPixelsBackWaitsForTheirReader)
{
    std::vector<uint8_t> slot(64 * 48 * 4, 0x11);
    auto lent = std::make_shared<zk::live::LentPixels>(slot.data(), slot.size(), nullptr, nullptr);
    const Frame frame(64, 48, 0, lent, nullptr, 85);
    std::promise<void> reading, done;
    std::shared_future<void> finish = done.get_future().share();
    uint8_t seen = 0;
    std::thread reader([&] {
        frame.ReadPixels([&](const uint8_t* pixels) {
            EXPECT_EQ(pixels, slot.data()) << "read where they lie";
            reading.set_value();
            finish.wait();
            seen = pixels[slot.size() - 1];
            return true;
        });
    });
    reading.get_future().wait();
    std::promise<void> refilled;
    std::future<void> refill = refilled.get_future();
    std::thread producer([&] {
        lent->TakeBack();
        std::memset(slot.data(), 0x22, slot.size());
        refilled.set_value();
    });
    EXPECT_EQ(refill.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "the producer refilled its memory under the reader";
    done.set_value();
    reader.join();
    producer.join();
    EXPECT_EQ(seen, 0x11);
    frame.ReadPixels([&](const uint8_t* pixels) {
        EXPECT_NE(pixels, slot.data());
        EXPECT_EQ(std::count(pixels, pixels + slot.size(), 0x11), ptrdiff_t(slot.size()));
        return true;
    });
}

// A reader told by a frame's variant: counts the calls and those that
// brought the JPEG.
class CountingWaiter final : public zk::live::JpegWaiter {
public:
    void JpegReady(const Frame&, const JpegKey&, const zk::live::JpegBytes& jpeg) override
    {
        ++wakes;
        made += jpeg ? 1 : 0;
    }
    std::atomic<int> wakes {0};
    std::atomic<int> made {0};
};

// Readers that wait for their next picture: the first one for a variant is
// promised it and the others wait, woken once each when it is made (not
// before), after which the next reader is woken to pass it on; a promise
// let go wakes them too and goes to the next reader; the camera's own JPEG
// is passed on alike; a frame with no room for more variants lets everyone
// go at once.
TEST(LiveFrameCache, WaitingReadersAreWokenOnceTheirJpegIsMade)
{
    using zk::live::JpegOffer;
    std::vector<uint8_t> pixels(64 * 48 * 4, 0x40);
    const Frame frame(64, 48, 7, pixels.data());
    const JpegKey key {32, 24, 80};
    std::vector<std::shared_ptr<CountingWaiter>> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.push_back(std::make_shared<CountingWaiter>());
    EXPECT_FALSE(frame.Making(key));
    EXPECT_EQ(frame.Offer(key, waiters[0]), JpegOffer::Promised);
    EXPECT_TRUE(frame.Making(key));
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(frame.Offer(key, waiters[size_t(i)]), JpegOffer::Wait);
    // Another variant is promised to its own first reader.
    EXPECT_EQ(frame.Offer({16, 12, 80}, waiters[1]), JpegOffer::Promised);

    std::atomic<bool> release {false};
    int encodings = 0;
    std::thread maker([&] {
        frame.Jpeg(key, [&](std::vector<uint8_t>& out) {
            ++encodings;
            while (!release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            out.assign(5, 7);
            return true;
        });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Being made: nobody is woken yet, and a later reader waits too.
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(waiters[size_t(i)]->wakes.load(), 0);
    const auto late = std::make_shared<CountingWaiter>();
    EXPECT_EQ(frame.Offer(key, late), JpegOffer::Wait);
    release = true;
    maker.join();
    for (const auto& waiter : {waiters[1], waiters[2], waiters[3], late}) {
        EXPECT_EQ(waiter->wakes.load(), 1);
        EXPECT_EQ(waiter->made.load(), 1);
    }
    EXPECT_EQ(waiters[0]->wakes.load(), 0);
    EXPECT_FALSE(frame.Making(key));
    EXPECT_EQ(frame.Offer(key, waiters[0]), JpegOffer::Deliver);
    const auto made = frame.Jpeg(key, [&](std::vector<uint8_t>&) { return ++encodings, false; });
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, std::vector<uint8_t>(5, 7));
    EXPECT_EQ(encodings, 1);

    // A promise let go: its waiters are woken and the next reader is
    // promised it; letting go of what another reader took up does nothing.
    const JpegKey other {16, 12, 80};
    const auto parked = std::make_shared<CountingWaiter>();
    EXPECT_EQ(frame.Offer(other, parked), JpegOffer::Wait);
    frame.Forgo(other);
    EXPECT_EQ(parked->wakes.load(), 1);
    EXPECT_EQ(parked->made.load(), 0);
    EXPECT_FALSE(frame.Making(other));
    EXPECT_EQ(frame.Offer(other, parked), JpegOffer::Promised);
    frame.Jpeg(other, [](std::vector<uint8_t>& out) { return out.assign(1, 1), true; });
    frame.Forgo(other);
    EXPECT_EQ(frame.Offer(other, parked), JpegOffer::Deliver);

    // No room for more variants: every reader goes and makes its own.
    for (int q = 1; frame.VariantCount() < Frame::kMaxVariants; ++q)
        frame.Offer({8, 6, q}, parked);
    EXPECT_EQ(frame.Offer({4, 3, 50}, parked), JpegOffer::Ready);
    EXPECT_EQ(frame.Offer({4, 3, 50}, late), JpegOffer::Ready);

    // The camera's own JPEG serves its size at once: the first reader
    // passes it on.
    auto source = std::make_shared<zk::jpeg::SourceJpeg>();
    source->bytes = {0xFF, 0xD8, 0xFF, 0xD9};
    source->quality = 80;
    const Frame own(64, 48, 8, pixels.data(), nullptr, source);
    EXPECT_EQ(own.Offer({64, 48, 85}, late), JpegOffer::Deliver);
    EXPECT_EQ(own.Offer({64, 48, 85}, parked), JpegOffer::Wait);
}

// A reader that also notes the thread it was told on and may do something
// then (a reader coming to wait meanwhile).
class NotingWaiter final : public zk::live::JpegWaiter {
public:
    void JpegReady(const Frame& frame, const JpegKey& key, const zk::live::JpegBytes& jpeg) override
    {
        ++wakes;
        jpegs.push_back(jpeg);
        thread = std::this_thread::get_id();
        if (then)
            then(frame, key);
    }
    std::atomic<int> wakes {0};
    std::vector<zk::live::JpegBytes> jpegs;
    std::thread::id thread;
    std::function<void(const Frame&, const JpegKey&)> then;
};

// A JPEG that is there when the readers are offered the frame (made before,
// or the camera's own): the first reader is woken to pass it on, the others
// sleep until it does; it tells each of them once, on its own thread, also
// those that come to wait while it does; then the next reader offered it
// passes it on. Let go by the reader told to (never by another), its
// waiters are woken bare to have it themselves. A failed encoding lets
// everyone go.
TEST(LiveFrameCache, AJpegThatIsThereIsPassedOnByOneReader)
{
    using zk::live::JpegOffer;
    std::vector<uint8_t> pixels(64 * 48 * 4, 0x40);
    auto source = std::make_shared<zk::jpeg::SourceJpeg>();
    source->bytes = {0xFF, 0xD8, 4, 5, 0xFF, 0xD9};
    source->quality = 80;
    struct Case {
        const char* name;
        bool own;
        JpegKey key;
    };
    for (const Case& c : {Case {"made", false, {32, 24, 80}}, Case {"own", true, {64, 48, 85}}}) {
        SCOPED_TRACE(c.name);
        const Frame frame(64, 48, 7, pixels.data(), nullptr, c.own ? source : nullptr);
        const JpegKey key = c.key;
        const zk::live::JpegBytes jpeg
            = frame.Jpeg(key, [](std::vector<uint8_t>& out) { return out.assign(4, 3), true; });
        ASSERT_TRUE(jpeg);
        EXPECT_EQ(*jpeg == source->bytes, c.own);

        std::vector<std::shared_ptr<NotingWaiter>> readers;
        for (int i = 0; i < 6; ++i)
            readers.push_back(std::make_shared<NotingWaiter>());
        EXPECT_EQ(frame.Offer(key, readers[0]), JpegOffer::Deliver);
        EXPECT_TRUE(frame.Making(key));
        for (int i = 1; i < 4; ++i)
            EXPECT_EQ(frame.Offer(key, readers[size_t(i)]), JpegOffer::Wait);
        // A reader comes to wait while the JPEG is passed on.
        JpegOffer lateOffer = JpegOffer::Ready;
        readers[2]->then = [&](const Frame& f, const JpegKey& k) { lateOffer = f.Offer(k, readers[4]); };
        // Another reader than the one told to pass it on can neither pass it
        // on nor let it go.
        frame.Deliver(key, readers[1].get());
        frame.Forgo(key, readers[1].get());
        frame.Forgo(key);
        for (int i = 1; i < 4; ++i)
            EXPECT_EQ(readers[size_t(i)]->wakes.load(), 0);

        std::thread::id passer;
        std::thread([&] {
            passer = std::this_thread::get_id();
            frame.Deliver(key, readers[0].get());
        }).join();
        EXPECT_EQ(lateOffer, JpegOffer::Wait);
        for (int i = 1; i < 5; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(readers[size_t(i)]->wakes.load(), 1);
            ASSERT_EQ(readers[size_t(i)]->jpegs.size(), 1u);
            EXPECT_EQ(readers[size_t(i)]->jpegs[0], jpeg);
            EXPECT_EQ(readers[size_t(i)]->thread, passer);
        }
        EXPECT_EQ(readers[0]->wakes.load(), 0);
        EXPECT_FALSE(frame.Making(key));
        // Passed on once: the task is done.
        frame.Deliver(key, readers[0].get());
        EXPECT_EQ(readers[1]->wakes.load(), 1);

        // The next reader offered it passes it on; let go, its waiter is woken
        // bare and the reader after is told to pass it on.
        EXPECT_EQ(frame.Offer(key, readers[0]), JpegOffer::Deliver);
        EXPECT_EQ(frame.Offer(key, readers[5]), JpegOffer::Wait);
        frame.Forgo(key, readers[0].get());
        EXPECT_EQ(readers[5]->wakes.load(), 1);
        EXPECT_EQ(readers[5]->jpegs.back(), nullptr);
        EXPECT_FALSE(frame.Making(key));
        EXPECT_EQ(frame.Offer(key, readers[5]), JpegOffer::Deliver);
        EXPECT_EQ(frame.Jpeg(key, [](std::vector<uint8_t>&) { return false; }), jpeg);
    }

    // A failed encoding is passed on by nobody: every reader goes.
    const Frame failed(64, 48, 8, pixels.data());
    const JpegKey key {32, 24, 80};
    EXPECT_EQ(failed.Jpeg(key, [](std::vector<uint8_t>&) { return false; }), nullptr);
    const auto reader = std::make_shared<NotingWaiter>();
    EXPECT_EQ(failed.Offer(key, reader), JpegOffer::Ready);
    EXPECT_EQ(failed.Offer(key, reader), JpegOffer::Ready);
    EXPECT_FALSE(failed.Making(key));
}

// A client that logs what the group hands it.
class LoggingClient final : public zk::live::ILiveClient {
public:
    LoggingClient(char id, std::string& log)
        : m_id(id)
        , m_log(log)
    {
    }
    bool WantsFrame() const override { return true; }
    bool PushFrame(int scale, int quality, const zk::live::FramePtr& frame) override
    {
        m_log += m_id;
        lastScale = scale;
        lastQuality = quality;
        lastFrame = frame;
        return true;
    }
    bool PushAudio(const uint8_t*, uint32_t) override { return true; }
    void Drop() override { m_log += char(std::toupper(m_id)); }

    int lastScale = 0;
    int lastQuality = 0;
    zk::live::FramePtr lastFrame;

private:
    char m_id;
    std::string& m_log;
};

// Hand-outs go from the last subscriber, at most every 66 ms, and at once
// after the list emptied; removal takes the last occurrence; a drop ends
// every subscriber from the last, and a closed list takes no more.
TEST(LiveGroupSubscribers, HandOutRemoveAndDrop)
{
    std::string log;
    LoggingClient a('a', log), b('b', log), c('c', log);
    std::vector<uint8_t> pixels(8 * 4 * 4, 0);
    const auto frame = std::make_shared<const Frame>(8, 4, 0, pixels.data());
    zk::live::SubscriberList list(1000);

    EXPECT_FALSE(list.HandOut(frame, 60, 2000)); // nobody subscribes
    ASSERT_TRUE(list.Add(&a));
    ASSERT_TRUE(list.Add(&b));
    ASSERT_TRUE(list.Add(&a));
    struct Step {
        uint32_t nowMs;
        bool out;
    };
    const Step steps[] = {{1030, false}, {1065, false}, {1066, true}, {1100, false}, {1132, true}};
    for (const Step& step : steps)
        EXPECT_EQ(list.HandOut(frame, 60, step.nowMs), step.out) << step.nowMs;
    EXPECT_EQ(log, "abaaba");
    EXPECT_EQ(b.lastScale, 100);
    EXPECT_EQ(b.lastQuality, 60);
    EXPECT_EQ(b.lastFrame, frame);
    EXPECT_EQ(list.LastPushMs(), 1132u);

    log.clear();
    list.Remove(&a); // the second a
    ASSERT_TRUE(list.Add(&c));
    EXPECT_TRUE(list.HandOut(frame, 60, 1200));
    EXPECT_EQ(log, "cba");
    list.Remove(&c);
    list.Remove(&b);
    EXPECT_EQ(list.LastPushMs(), 1200u);
    list.Remove(&a);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.LastPushMs(), 0u);
    ASSERT_TRUE(list.Add(&a));
    EXPECT_TRUE(list.HandOut(frame, 60, 1210)); // at once after emptying

    log.clear();
    ASSERT_TRUE(list.Add(&b));
    ASSERT_TRUE(list.Add(&c));
    EXPECT_EQ(list.DropAll(), 3);
    EXPECT_EQ(log, "CBA");
    EXPECT_EQ(list.Count(), 0);
    EXPECT_TRUE(list.Add(&a));
    EXPECT_EQ(list.DropAll(true), 1);
    EXPECT_FALSE(list.Add(&b));
    EXPECT_EQ(list.Count(), 0);
}

} // namespace
