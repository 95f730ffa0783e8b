// Conversions into packed 32-bit pixels keep to the caller's rows, for every
// width, both row orders and the source formats the cameras, clips and
// capture devices hand over. libswscale is not instrumented by the
// sanitizers: guard bytes behind the picture show a write past it.
#include "platform/media/PackedScale.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr size_t kGuardBytes = 4096;
constexpr uint8_t kGuard = 0xAB;

struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
struct ScalerDeleter {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};
using ScalerPtr = std::unique_ptr<SwsContext, ScalerDeleter>;

// A mid-grey picture: every converted pixel is the same grey.
FramePtr GreyFrame(AVPixelFormat format, int width, int height)
{
    FramePtr frame(av_frame_alloc());
    frame->format = format;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0)
        return nullptr;
    for (int plane = 0; plane < AV_NUM_DATA_POINTERS && frame->buf[plane]; ++plane)
        std::memset(frame->buf[plane]->data, 0x80, frame->buf[plane]->size);
    return frame;
}

TEST(PackedScale, WritesOnlyTheCallersRowsForEveryWidth)
{
    const AVPixelFormat formats[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_NV12, AV_PIX_FMT_YUYV422};
    std::vector<int> widths;
    for (int w = 1; w <= 72; ++w)
        widths.push_back(w);
    for (int w : {120, 322, 1279, 1280, 1918})
        widths.push_back(w);
    for (const AVPixelFormat format : formats) {
        for (const int width : widths) {
            for (const int height : {1, 2, 90}) {
                const FramePtr frame = GreyFrame(format, width, height);
                ASSERT_TRUE(frame);
                const ScalerPtr context(sws_getContext(width, height, format, width, height, AV_PIX_FMT_BGRA,
                    SWS_BICUBIC, nullptr, nullptr, nullptr));
                ASSERT_NE(context, nullptr);
                for (const bool bottomUp : {false, true}) {
                    SCOPED_TRACE(testing::Message() << av_get_pix_fmt_name(format) << ' ' << width << 'x'
                                                    << height << (bottomUp ? " bottom-up" : ""));
                    const size_t bytes = size_t(width) * size_t(height) * 4;
                    std::vector<uint8_t> buffer(bytes + kGuardBytes, kGuard);
                    const int rows = zk::ScaleToPacked32(context.get(), frame->data, frame->linesize, height,
                        buffer.data(), width, height, bottomUp);
                    EXPECT_EQ(rows, height);
                    size_t touched = 0;
                    for (size_t i = bytes; i < buffer.size(); ++i)
                        touched += buffer[i] != kGuard;
                    ASSERT_EQ(touched, 0u);
                    // Every pixel is the same grey (give or take the dither):
                    // no row was written over by its neighbour.
                    for (size_t i = 0; i < bytes; ++i) {
                        if (i % 4 != 3)
                            ASSERT_NEAR(buffer[i], 0x80, 3) << "pixel " << i / 4;
                    }
                }
            }
        }
    }
}

} // namespace
