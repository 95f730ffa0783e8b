// The H.264 encoder's pictures: the BGRA to 4:2:0 conversion against the
// bicubic swscale conversion it replaced, and pictures from the block pool
// reused while the encoder works.
#include "recording/CodecLayer.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace zk::codec;
using namespace zk::test;

namespace {

struct Planes {
    std::vector<uint8_t> y, u, v;
};

struct Encoder {
    explicit Encoder(EncoderInstance* e)
        : instance(e)
    {
    }
    ~Encoder() { CloseEncoder(instance, zk::CodecMutex()); }
    EncoderInstance* instance;
};

enum class Content { Smooth, Blocks };

// A bottom-up BGRA frame: smooth colour waves, or 13 x 11 blocks of flat
// colours whose edges fall inside the 2 x 2 chroma cells as often as not.
std::vector<uint8_t> Frame(int w, int h, Content content, int shift = 0)
{
    std::vector<uint8_t> frame(size_t(w) * size_t(h) * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &frame[(size_t(y) * size_t(w) + size_t(x)) * 4];
            const int sx = x + shift;
            if (content == Content::Smooth) {
                p[0] = uint8_t(128 + 100 * std::sin(sx / 23.0 + y / 41.0));
                p[1] = uint8_t(128 + 90 * std::sin(sx / 37.0 - y / 19.0 + 1));
                p[2] = uint8_t(128 + 110 * std::cos(sx / 29.0 + y / 31.0));
            } else {
                const int cell = sx / 13 * 31 + y / 11 * 17;
                p[0] = uint8_t(cell * 53);
                p[1] = uint8_t(cell * 97 + 40);
                p[2] = uint8_t(cell * 29 + 200);
            }
            p[3] = 0xff;
        }
    }
    return frame;
}

Planes FromFrame(const AVFrame* f)
{
    const int cw = (f->width + 1) / 2, ch = (f->height + 1) / 2;
    Planes out;
    const auto copy = [](std::vector<uint8_t>& to, const uint8_t* from, int pitch, int w, int h) {
        to.resize(size_t(w) * size_t(h));
        for (int y = 0; y < h; ++y)
            std::memcpy(&to[size_t(y) * size_t(w)], from + ptrdiff_t(y) * pitch, size_t(w));
    };
    copy(out.y, f->data[0], f->linesize[0], f->width, f->height);
    copy(out.u, f->data[1], f->linesize[1], cw, ch);
    copy(out.v, f->data[2], f->linesize[2], cw, ch);
    return out;
}

// The conversion the H.264 encoder made before: swscale's bicubic filter.
Planes BicubicSwscale(const std::vector<uint8_t>& frame, int w, int h)
{
    SwsContext* sws = sws_getContext(
        w, h, AV_PIX_FMT_BGRA, w, h, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    EXPECT_NE(sws, nullptr);
    AVFrame* f = av_frame_alloc();
    f->width = w;
    f->height = h;
    f->format = AV_PIX_FMT_YUV420P;
    EXPECT_GE(av_frame_get_buffer(f, 0), 0);
    const uint8_t* source[4] = {frame.data() + size_t(h - 1) * size_t(w) * 4, nullptr, nullptr, nullptr};
    const int sourceStride[4] = {-w * 4, 0, 0, 0};
    sws_scale(sws, source, sourceStride, 0, h, f->data, f->linesize);
    Planes out = FromFrame(f);
    av_frame_free(&f);
    sws_freeContext(sws);
    return out;
}

struct Difference {
    int max = 0;
    double mean = 0; // of the absolute differences
    double bias = 0; // mean signed difference
};

Difference Compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    Difference d;
    double sum = 0, signedSum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const int delta = int(a[i]) - int(b[i]);
        d.max = std::max(d.max, std::abs(delta));
        sum += std::abs(delta);
        signedSum += delta;
    }
    d.mean = a.empty() ? 0 : sum / double(a.size());
    d.bias = a.empty() ? 0 : signedSum / double(a.size());
    return d;
}

// The conversion into a picture of libavcodec's own (rows padded past the
// width) filled with 0xAA first, so that a byte left unwritten shows.
Planes Converted(const std::vector<uint8_t>& frame, int w, int h)
{
    AVFrame* f = av_frame_alloc();
    f->width = w;
    f->height = h;
    f->format = AV_PIX_FMT_YUV420P;
    EXPECT_GE(av_frame_get_buffer(f, 0), 0);
    for (int p = 0; p < 3; ++p)
        std::memset(f->data[p], 0xaa, size_t(f->linesize[p]) * size_t(p ? (h + 1) / 2 : h));
    ConvertBgraToYuv420(frame.data(), f);
    Planes out = FromFrame(f);
    av_frame_free(&f);
    return out;
}

// BT.601 limited range by its definition, each chroma sample from the mean
// of the pixels of its 2 x 2 cell (fewer at an odd size's last column or row).
Planes Bt601(const std::vector<uint8_t>& frame, int w, int h)
{
    const auto pixel = [&](int x, int y, int channel) {
        return double(frame[(size_t(h - 1 - y) * size_t(w) + size_t(x)) * 4 + size_t(channel)]);
    };
    Planes out;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out.y.push_back(uint8_t(std::lround(
                16 + (65.481 * pixel(x, y, 2) + 128.553 * pixel(x, y, 1) + 24.966 * pixel(x, y, 0)) / 255)));
    for (int cy = 0; cy < (h + 1) / 2; ++cy) {
        for (int cx = 0; cx < (w + 1) / 2; ++cx) {
            double b = 0, g = 0, r = 0;
            int n = 0;
            for (int y = 2 * cy; y < std::min(h, 2 * cy + 2); ++y)
                for (int x = 2 * cx; x < std::min(w, 2 * cx + 2); ++x, ++n) {
                    b += pixel(x, y, 0);
                    g += pixel(x, y, 1);
                    r += pixel(x, y, 2);
                }
            b /= n, g /= n, r /= n;
            out.u.push_back(uint8_t(std::lround(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255)));
            out.v.push_back(uint8_t(std::lround(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255)));
        }
    }
    return out;
}

// Every size, odd ones and widths that are no multiple of the vector
// widths among them, against the definition: luma within one step, chroma
// within two (the mean of four is rounded on the way), every byte.
TEST(EncoderPicture, ConversionIsBt601WithTwoByTwoChroma)
{
    const struct {
        int w, h;
    } sizes[] = {{64, 48}, {33, 17}, {178, 100}, {1000, 18}, {31, 9}, {2, 2}, {1, 1}, {3, 1},
        {1, 5}, {641, 361}};
    for (const auto& c : sizes) {
        for (const Content content : {Content::Smooth, Content::Blocks}) {
            SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h)
                + (content == Content::Smooth ? " smooth" : " blocks"));
            const auto frame = Frame(c.w, c.h, content);
            const Planes now = Converted(frame, c.w, c.h);
            const Planes exact = Bt601(frame, c.w, c.h);
            EXPECT_LE(Compare(now.y, exact.y).max, 1);
            EXPECT_LE(Compare(now.u, exact.u).max, 2);
            EXPECT_LE(Compare(now.v, exact.v).max, 2);
        }
    }
}

// At the sizes H.264 takes (even ones) against the bicubic swscale
// conversion it replaced: luma within one step everywhere; chroma, from
// 2 x 2 pixels now where the old filter reached over eight rows, within
// rounding on smooth pictures and close on average where flat colours meet
// (the old filter overshoots at such edges).
TEST(EncoderPicture, ConversionMatchesTheOldBicubicOneWithinRounding)
{
    const struct {
        int w, h;
        Content content;
        int chromaMax;
        double chromaMean;
    } cases[] = {
        {64, 48, Content::Smooth, 2, 0.75},
        {178, 100, Content::Smooth, 2, 0.75}, // width not a multiple of 16
        {1000, 18, Content::Smooth, 2, 0.75}, // nor of 32
        {2, 2, Content::Smooth, 2, 0.75},
        {640, 360, Content::Smooth, 2, 0.75},
        {178, 100, Content::Blocks, 40, 4.0},
        {640, 360, Content::Blocks, 40, 4.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h)
            + (c.content == Content::Smooth ? " smooth" : " blocks"));
        const auto frame = Frame(c.w, c.h, c.content);
        const Planes now = Converted(frame, c.w, c.h);
        const Planes before = BicubicSwscale(frame, c.w, c.h);
        const Difference y = Compare(now.y, before.y);
        EXPECT_LE(y.max, 1);
        EXPECT_LE(std::abs(y.bias), 0.5);
        for (const auto& [name, plane, old] :
            {std::tuple {"U", &now.u, &before.u}, std::tuple {"V", &now.v, &before.v}}) {
            SCOPED_TRACE(name);
            const Difference d = Compare(*plane, *old);
            EXPECT_LE(d.max, c.chromaMax);
            EXPECT_LE(d.mean, c.chromaMean);
            EXPECT_LE(std::abs(d.bias), 1.0);
        }
    }
}

// Flat colours come out as BT.601 limited range gives them, in every byte of
// the planes: at an odd size into a picture filled with other bytes, and at
// the encoder's size into its pool's block, which the pool hands out again
// holding the colour before, so a byte the conversion skipped would show.
TEST(EncoderPicture, FlatColoursFillEveryByteOfTheirPicture)
{
    const struct {
        const char* name;
        uint8_t b, g, r;
    } colours[] = {
        {"black", 0, 0, 0},
        {"white", 255, 255, 255},
        {"red", 0, 0, 255},
        {"green", 0, 255, 0},
        {"blue", 255, 0, 0},
        {"grey", 128, 128, 128},
        {"orange", 20, 140, 250},
    };
    const int w = 38, h = 22;
    Encoder e(OpenVideoEncoder(nullptr, zk::CodecMutex(), w, h, "recording", 0, 0, 15));
    ASSERT_NE(e.instance, nullptr);
    const uint8_t* block = nullptr;
    const auto flat = [](int w, int h, uint8_t b, uint8_t g, uint8_t r) {
        std::vector<uint8_t> frame(size_t(w) * size_t(h) * 4);
        for (size_t i = 0; i < frame.size(); i += 4) {
            frame[i] = b;
            frame[i + 1] = g;
            frame[i + 2] = r;
            frame[i + 3] = 0xff;
        }
        return frame;
    };
    for (const auto& c : colours) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<EncoderPicture> picture(AllocEncoderPicture(e.instance));
        ASSERT_TRUE(picture);
        if (block)
            EXPECT_EQ(picture->frame->buf[0]->data, block) << "the last colour's block again";
        block = picture->frame->buf[0]->data;
        ConvertToEncoderPicture(picture.get(), e.instance, flat(w, h, c.b, c.g, c.r).data());
        const double y = 16 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255;
        const double u = 128 + (-37.797 * c.r - 74.203 * c.g + 112.0 * c.b) / 255;
        const double v = 128 + (112.0 * c.r - 93.786 * c.g - 18.214 * c.b) / 255;
        for (const auto& [size, planes] :
            {std::pair {std::string("encoder's"), FromFrame(picture->frame)},
                std::pair {std::string("odd"), Converted(flat(37, 21, c.b, c.g, c.r), 37, 21)}}) {
            SCOPED_TRACE(size);
            for (const auto& [name, plane, expected] : {std::tuple {"Y", &planes.y, y},
                     std::tuple {"U", &planes.u, u}, std::tuple {"V", &planes.v, v}}) {
                int worst = 0;
                for (uint8_t value : *plane)
                    worst = std::max(worst, int(std::abs(value - expected) + 0.5));
                EXPECT_LE(worst, 1) << name << " expected " << expected;
            }
        }
    }
}

std::vector<uint8_t> Packet(const EncoderInstance* e, int bytes)
{
    return {e->outputBuffer, e->outputBuffer + std::max(0, bytes)};
}

// Each picture goes back to the pool as soon as it is encoded, and the next
// one is converted into the same block: the stream is byte for byte the one
// made from pictures never reused, so the encoder read no block after it
// came back. Both settings sets the program encodes with.
TEST(EncoderPicture, ReusedPicturesEncodeAsFreshOnes)
{
    TempDataRoot root;
    const int w = 160, h = 96, n = 40;
    for (const char* settings : {"recording", "streaming 0"}) {
        SCOPED_TRACE(settings);
        std::vector<uint8_t> reused, fresh;
        std::set<const uint8_t*> blocks;
        {
            Encoder e(OpenVideoEncoder(nullptr, zk::CodecMutex(), w, h, settings, 0, 0, 15));
            ASSERT_NE(e.instance, nullptr);
            for (int i = 0; i < n; ++i) {
                std::unique_ptr<EncoderPicture> picture(AllocEncoderPicture(e.instance));
                ASSERT_TRUE(picture);
                blocks.insert(picture->frame->buf[0]->data);
                const auto frame = Frame(w, h, i % 2 ? Content::Smooth : Content::Blocks, i * 3);
                ConvertToEncoderPicture(picture.get(), e.instance, frame.data());
                const auto packet
                    = Packet(e.instance, EncodeVideoFrame(picture.get(), e.instance, uint32_t(i * 66)));
                reused.insert(reused.end(), packet.begin(), packet.end());
            }
            while (const int bytes = FlushEncoder(e.instance)) {
                const auto packet = Packet(e.instance, bytes);
                reused.insert(reused.end(), packet.begin(), packet.end());
            }
        }
        EXPECT_EQ(blocks.size(), 1u) << "every picture in the block the one before left";
        {
            Encoder e(OpenVideoEncoder(nullptr, zk::CodecMutex(), w, h, settings, 0, 0, 15));
            ASSERT_NE(e.instance, nullptr);
            std::vector<std::unique_ptr<EncoderPicture>> pictures;
            for (int i = 0; i < n; ++i) {
                pictures.emplace_back(AllocEncoderPicture(e.instance));
                ASSERT_TRUE(pictures.back());
                const auto frame = Frame(w, h, i % 2 ? Content::Smooth : Content::Blocks, i * 3);
                ConvertToEncoderPicture(pictures.back().get(), e.instance, frame.data());
                const auto packet = Packet(
                    e.instance, EncodeVideoFrame(pictures.back().get(), e.instance, uint32_t(i * 66)));
                fresh.insert(fresh.end(), packet.begin(), packet.end());
            }
            while (const int bytes = FlushEncoder(e.instance)) {
                const auto packet = Packet(e.instance, bytes);
                fresh.insert(fresh.end(), packet.begin(), packet.end());
            }
        }
        EXPECT_GT(fresh.size(), 1000u);
        EXPECT_TRUE(reused == fresh) << reused.size() << " vs " << fresh.size();
    }
}

// libx264 with frame threads and a look-ahead holds pictures back for many
// calls: libavcodec takes its own reference or x264 its own copy, so a block
// given back right after sending is not handed out while either still reads
// it, and the stream matches the one from pictures kept to the end.
TEST(EncoderPicture, PoolBlocksAreSafeWithThreadsAndLookahead)
{
    const int w = 160, h = 96, n = 40;
    const auto encode = [&](bool keep) {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        AVCodecContext* c = avcodec_alloc_context3(codec);
        c->width = w;
        c->height = h;
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        c->time_base = AVRational {1, 15};
        c->thread_count = 4;
        av_opt_set(c->priv_data, "preset", "veryfast", 0);
        av_opt_set(c->priv_data, "rc-lookahead", "12", 0);
        av_opt_set(c->priv_data, "crf", "20", 0);
        EXPECT_EQ(avcodec_open2(c, codec, nullptr), 0);
        auto pool = PictureBlockPool::Create(
            size_t(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, w, h, 1)));
        std::vector<AVFrame*> kept;
        std::set<const uint8_t*> blocks;
        std::vector<uint8_t> stream;
        AVPacket* packet = av_packet_alloc();
        const auto drain = [&] {
            while (avcodec_receive_packet(c, packet) == 0) {
                stream.insert(stream.end(), packet->data, packet->data + packet->size);
                av_packet_unref(packet);
            }
        };
        for (int i = 0; i <= n; ++i) {
            if (i == n) {
                EXPECT_EQ(avcodec_send_frame(c, nullptr), 0);
                drain();
                break;
            }
            AVFrame* f = av_frame_alloc();
            f->buf[0] = pool->Get();
            blocks.insert(f->buf[0]->data);
            f->format = AV_PIX_FMT_YUV420P;
            f->width = w;
            f->height = h;
            f->pts = i;
            av_image_fill_arrays(
                f->data, f->linesize, f->buf[0]->data, AV_PIX_FMT_YUV420P, w, h, 1);
            const auto frame = Frame(w, h, i % 2 ? Content::Smooth : Content::Blocks, i * 3);
            // libyuv through the codec layer needs an instance; the planes
            // only have to differ from picture to picture here.
            for (int p = 0; p < 3; ++p) {
                const int rows = p ? h / 2 : h, cols = p ? w / 2 : w;
                for (int y = 0; y < rows; ++y)
                    for (int x = 0; x < cols; ++x)
                        f->data[p][y * f->linesize[p] + x]
                            = frame[(size_t(y) * size_t(w) + size_t(x)) * 4 + size_t(p)];
            }
            EXPECT_EQ(avcodec_send_frame(c, f), 0);
            drain();
            if (keep)
                kept.push_back(f);
            else
                av_frame_free(&f); // the block goes back and the next picture takes it
        }
        for (AVFrame* f : kept)
            av_frame_free(&f);
        av_packet_free(&packet);
        avcodec_free_context(&c);
        // Given back at once, the one block served every picture.
        EXPECT_EQ(blocks.size(), keep ? size_t(n) : 1u);
        return stream;
    };
    const auto reused = encode(false);
    const auto fresh = encode(true);
    EXPECT_GT(fresh.size(), 1000u);
    EXPECT_TRUE(reused == fresh) << reused.size() << " vs " << fresh.size();
}

} // namespace
