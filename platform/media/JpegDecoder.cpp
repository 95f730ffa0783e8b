#include "platform/media/JpegDecoder.h"

#include <turbojpeg.h>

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

} // namespace zk::jpeg
