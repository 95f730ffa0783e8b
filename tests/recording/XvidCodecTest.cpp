/*
 * Runs the Xvid binding once with a library name that cannot be loaded and once against the real
 * library. The second test feeds frames made by ffmpeg to the encoder, keeps the packets both
 * singly and joined, then checks them with ffprobe, libavcodec and the binding's own decoder.
 * Encoder and decoder share one binding, so it is loaded before either is created and released
 * after both are destroyed.
 */
#include "app/XvidCodec.h"
#include "recording/CodecLayer.h"
#include "recording/ZkdFormat.h"
#include "tests/recording/CodecTestSupport.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cmath>

using namespace zk::test;

namespace {

TEST(XvidCodec, WithoutTheLibraryNothingIsOffered)
{
    CXvidCodec binding;
    ASSERT_TRUE(binding.SetName("no-such-xvidcore.dll"));
    EXPECT_FALSE(binding.Load());
    EXPECT_EQ(binding.RefCount(), 0);
    // A non-null start value shows that CreateEncoder itself clears the handle when no library is
    // loaded.
    void* handle = reinterpret_cast<void*>(1);
    zk::BITMAPINFOHEADER format {40, 64, 48, 1, 32, 0, 0, 0, 0, 0, 0};
    zk::xvid::CreateEncoder(&binding, &handle, 10, 25, format);
    EXPECT_EQ(handle, nullptr);
    uint8_t out[8];
    EXPECT_EQ(zk::xvid::Decode(out, 4, &binding, nullptr, format, out), -100);
}

TEST(XvidCodecIntegration, FramesDecodeWithLibavcodec)
{
    TempDataRoot root;
    CXvidCodec binding;
    ASSERT_TRUE(binding.Load());
    const int w = 176, h = 144, n = 30, keyInterval = 10;
    const QString framesPath = root.file("frames.bgra");
    // The encoder input is flipped to bottom-up rows, while the yuv420p reference from the same
    // source stays top-down to match libavcodec's output.
    ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=176x144:rate=25", "-frames:v", "30",
        "-vf", "vflip", "-pix_fmt", "bgra", "-f", "rawvideo", framesPath}));
    const QString yuvPath = root.file("frames.yuv");
    ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=176x144:rate=25", "-frames:v", "30",
        "-pix_fmt", "yuv420p", "-f", "rawvideo", yuvPath}));
    const auto frames = ReadBytes(framesPath);
    const auto reference = ReadBytes(yuvPath);
    ASSERT_EQ(frames.size(), size_t(w * h * 4 * n));

    zk::BITMAPINFOHEADER format {40, w, h, 1, 32, zk::zkd::FourCc("XVID"), 0, 0, 0, 0, 0};
    void* encoder = nullptr;
    zk::xvid::CreateEncoder(&binding, &encoder, keyInterval, 25, format);
    ASSERT_NE(encoder, nullptr);
    std::vector<uint8_t> buffer(262144);
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> stream;
    for (int i = 0; i < n; ++i) {
        uint32_t flags = 0;
        ASSERT_EQ(zk::xvid::Encode(&binding, encoder, format, buffer.data(), int(buffer.size()),
                      &flags, 4, frames.data() + size_t(i) * w * h * 4),
            0);
        // Bit 0x10 must mark frames 0, 10 and 20 and no others.
        EXPECT_EQ((flags & 0x10) != 0, i % keyInterval == 0) << "frame " << i;
        // Encode leaves the packet's size in format.biSizeImage; the buffer beyond it is not part
        // of the packet.
        packets.emplace_back(buffer.begin(), buffer.begin() + format.biSizeImage);
        stream.insert(stream.end(), buffer.begin(), buffer.begin() + format.biSizeImage);
    }
    zk::xvid::DestroyEncoder(&binding, encoder);

    const QString path = root.file("clip.m4v");
    WriteBytes(path, stream);
    QByteArray keys;
    for (const QByteArray& line :
        RunFfprobe({"-f", "m4v", "-show_entries", "frame=key_frame", "-of", "csv=p=0", path})
            .split('\n'))
        keys += line.split(',').first().trimmed();
    EXPECT_EQ(keys, "100000000010000000001000000000");

    auto* d = zk::codec::OpenVideoDecoder(
        w, zk::CodecMutex(), zk::codec::CodecId::Mpeg4, nullptr, 0, h);
    ASSERT_NE(d, nullptr);
    for (int i = 0; i < n; ++i) {
        int got = 0;
        ASSERT_EQ(zk::codec::DecodeVideoPacket(
                      int(packets[size_t(i)].size()), packets[size_t(i)].data(), d, &got),
            int(packets[size_t(i)].size()));
        // A picture must come out with its own packet, without delay, or packet i would be
        // compared with the wrong reference frame.
        ASSERT_EQ(got, 1);
        double se = 0;
        // A yuv420p frame takes 176 * 144 * 3 / 2 = 38016 bytes with luma first, and only luma is
        // compared.
        const uint8_t* ref = reference.data() + size_t(i) * w * h * 3 / 2;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const double diff
                    = d->frame->data[0][y * d->frame->linesize[0] + x] - ref[y * w + x];
                se += diff * diff;
            }
        // 30 dB allows a mean squared error of about 65; the floor of 1.0 avoids dividing by zero
        // on an exact match.
        EXPECT_GE(10 * std::log10(255.0 * 255.0 * w * h / std::max(se, 1.0)), 30) << "frame " << i;
    }
    zk::codec::CloseDecoder(zk::CodecMutex(), d);

    // xvidcore's own decoder gives the bottom-up frame back.
    void* decoder = nullptr;
    zk::xvid::CreateDecoder(&binding, w, h, &decoder);
    ASSERT_NE(decoder, nullptr);
    std::vector<uint8_t> picture(size_t(w * h * 4));
    EXPECT_GT(zk::xvid::Decode(picture.data(), int(packets[0].size()), &binding, decoder, format,
                  packets[0].data()),
        0);
    double se = 0;
    for (size_t i = 0; i < picture.size(); i += 4)
        se += std::pow(double(picture[i + 1]) - frames[i + 1], 2); // green
    EXPECT_GE(10 * std::log10(255.0 * 255.0 * (w * h) / std::max(se, 1.0)), 28);
    zk::xvid::DestroyDecoder(&binding, decoder);
    binding.Release();
}

} // namespace
