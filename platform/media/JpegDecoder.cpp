#include "platform/media/JpegDecoder.h"

#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

namespace zk::jpeg {

namespace {

struct HandleDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};

std::unique_ptr<void, HandleDeleter>& ThreadSlot()
{
    thread_local std::unique_ptr<void, HandleDeleter> handle;
    return handle;
}

// The calling thread's decompressor; none when TurboJPEG cannot make one.
tjhandle ThreadHandle()
{
    auto& handle = ThreadSlot();
    if (!handle)
        handle.reset(tjInitDecompress());
    return handle.get();
}

// A failed call can leave the decompressor mid-stream, refusing every later
// call: the thread gets a new one.
void DropThreadHandle()
{
    ThreadSlot().reset();
}

// Rounded-up mean of two BGRX rows, four bytes at a time without carries
// between the bytes.
void MeanRow(uint8_t* out, const uint8_t* a, const uint8_t* b, int width)
{
    for (int x = 0; x < width; ++x) {
        uint32_t p, q;
        std::memcpy(&p, a + 4 * x, 4);
        std::memcpy(&q, b + 4 * x, 4);
        const uint32_t mean = (p | q) - (((p ^ q) & 0xFEFEFEFEu) >> 1);
        std::memcpy(out + 4 * x, &mean, 4);
    }
}

} // namespace

bool QuerySize(const uint8_t* data, size_t length, PictureSize& size)
{
    size = {};
    tjhandle handle = ThreadHandle();
    if (!handle || !data || length == 0 || length > ULONG_MAX)
        return false;
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(handle, data, static_cast<unsigned long>(length), &width, &height,
            &subsampling, &colourspace)
        != 0) {
        DropThreadHandle();
        return false;
    }
    if (width <= 0 || height <= 0)
        return false;
    size = {width, height};
    return true;
}

DecodeResult Decode(const uint8_t* data, size_t length, const PictureSize& expected,
    uint8_t* rows, ptrdiff_t pitch, RowOrder order, Fields fields)
{
    tjhandle handle = ThreadHandle();
    const int w = expected.width;
    const int h = expected.height;
    if (!handle || !data || !rows || w <= 0 || h <= 0 || length == 0)
        return DecodeResult::Error;
    const bool doubled = fields == Fields::Doubled;
    const ptrdiff_t step = doubled ? 2 * pitch : pitch;
    if (pitch < ptrdiff_t(w) * 4 || step > INT_MAX)
        return DecodeResult::Error;
    PictureSize actual;
    if (!QuerySize(data, length, actual) || actual.width != w || actual.height != h)
        return DecodeResult::Error;

    const int frameRows = doubled ? 2 * h : h;
    // The memory address of frame row r (0 on top).
    const auto row = [&](int r) {
        const int memoryRow = order == RowOrder::TopDown ? r : frameRows - 1 - r;
        return rows + ptrdiff_t(memoryRow) * pitch;
    };
    // The picture's rows land on the frame's even rows; bottom-up, the
    // decoder's last row goes to the lowest address, so it starts at the
    // address of the last even frame row.
    uint8_t* start = order == RowOrder::TopDown ? row(0) : row(frameRows - (doubled ? 2 : 1));
    const int flags = order == RowOrder::BottomUp ? TJFLAG_BOTTOMUP : 0;
    DecodeResult result = DecodeResult::Ok;
    if (tjDecompress2(handle, data, static_cast<unsigned long>(length), start, w, int(step), h,
            TJPF_BGRX, flags)
        != 0) {
        if (tjGetErrorCode(handle) != TJERR_WARNING) {
            DropThreadHandle();
            return DecodeResult::Error;
        }
        result = DecodeResult::Warning;
    }
    if (doubled) {
        for (int r = 1; r < frameRows - 1; r += 2)
            MeanRow(row(r), row(r - 1), row(r + 1), w);
        std::memcpy(row(frameRows - 1), row(frameRows - 2), size_t(w) * 4);
    }
    return result;
}

namespace {

// The luminance table of quality 50, in the order a DQT segment stores it
// (zigzag).
constexpr uint16_t kStandardLuminance[64]
    = {16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18, 17, 16, 19, 24, 40, 26, 24, 22, 22, 24, 49, 35,
        37, 29, 40, 58, 51, 61, 60, 57, 51, 56, 55, 64, 72, 92, 78, 64, 68, 87, 69, 55, 56, 80, 109,
        81, 87, 95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};

} // namespace

int EstimateQuality(const uint8_t* data, size_t length)
{
    if (length < 4 || data[0] != 0xFF || data[1] != 0xD8)
        return 0;
    size_t at = 2;
    // Segments up to the first scan; each is FF, a marker and a length.
    while (at + 4 <= length && data[at] == 0xFF) {
        const uint8_t marker = data[at + 1];
        const size_t size = size_t(data[at + 2]) << 8 | data[at + 3];
        if (marker == 0xDA || size < 2 || at + 2 + size > length)
            return 0;
        if (marker == 0xDB) {
            size_t t = at + 4;
            const size_t end = at + 2 + size;
            while (t < end) {
                const bool wide = (data[t] >> 4) != 0;
                const int id = data[t] & 0x0F;
                const size_t entries = 64 * (wide ? 2 : 1);
                if (t + 1 + entries > end)
                    return 0;
                if (id == 0) {
                    // Qualities scale the standard table by 5000 / q percent
                    // below 50 and by 200 - 2q from 50 on, each entry limited
                    // to 1-255: only entries inside those limits tell.
                    uint64_t sum = 0;
                    uint64_t standard = 0;
                    bool coarse = false;
                    for (size_t i = 0; i < 64; ++i) {
                        const unsigned v = wide
                            ? (unsigned(data[t + 1 + 2 * i]) << 8 | data[t + 2 + 2 * i])
                            : data[t + 1 + i];
                        coarse = coarse || v >= 255;
                        if (v > 1 && v < 255) {
                            sum += v;
                            standard += kStandardLuminance[i];
                        }
                    }
                    if (standard == 0)
                        return coarse ? 1 : 100;
                    const double scale = 100.0 * double(sum) / double(standard);
                    const double quality = scale <= 100 ? (200 - scale) / 2 : 5000 / scale;
                    return std::clamp(int(quality + 0.5), 1, 100);
                }
                t += 1 + entries;
            }
        }
        at += 2 + size;
    }
    return 0;
}

SourceJpegPtr MakeSourceJpeg(const uint8_t* data, size_t length)
{
    auto source = std::make_shared<SourceJpeg>();
    source->bytes.assign(data, data + length);
    source->quality = EstimateQuality(data, length);
    return source;
}

} // namespace zk::jpeg
