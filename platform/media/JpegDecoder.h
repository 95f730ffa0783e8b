#pragma once
// JPEG decoding on TurboJPEG: a header query for the picture size and a
// decode into 32-bit BGRX rows at the caller's address and pitch, read in
// place from the caller's bytes (no copy of the compressed data).
//
// Threading: each thread uses its own decompressor handle, made on first use
// and freed when the thread ends; the functions may be called from any
// thread at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zk::jpeg {

struct PictureSize {
    int width = 0;
    int height = 0;
};

enum class DecodeResult {
    Ok,
    // The data was damaged but decodable: the rows hold a picture (the
    // decoder fills what it could not read).
    Warning,
    // Nothing usable was decoded.
    Error,
};

enum class RowOrder {
    TopDown, // first picture row at `rows`
    BottomUp, // last picture row at `rows`
};

// Field doubling: the picture is one field of an interlaced frame.
enum class Fields {
    Single,
    // The picture goes into every second row of a frame twice its height;
    // each row between is the mean of its neighbours (the last one repeats
    // the row above).
    Doubled,
};

// Reads the frame header. False when the bytes are not a JPEG the decoder
// can read (or either side is 0).
bool QuerySize(const uint8_t* data, size_t length, PictureSize& size);

// Decodes into `rows`: the frame's rows start at `rows` and follow each
// other `pitch` bytes apart (pitch >= width * 4). With RowOrder::BottomUp the
// first row in memory is the picture's last. The frame is width x height, or
// width x 2 * height with Fields::Doubled; `expected` must be the size that
// QuerySize gave (a mismatch decodes nothing and gives Error).
DecodeResult Decode(const uint8_t* data, size_t length, const PictureSize& expected,
    uint8_t* rows, ptrdiff_t pitch, RowOrder order, Fields fields = Fields::Single);

// The quality (1-100) a picture was most likely saved at, read from its
// luminance quantisation table against the standard table that qualities
// scale; 0 when the picture has no such table.
int EstimateQuality(const uint8_t* data, size_t length);

// A picture's own JPEG kept beside its decoded pixels, so that a copy of the
// unchanged picture at its own size needs no new encoding.
struct SourceJpeg {
    std::vector<uint8_t> bytes;
    int quality = 0; // EstimateQuality of the bytes
};
using SourceJpegPtr = std::shared_ptr<const SourceJpeg>;
SourceJpegPtr MakeSourceJpeg(const uint8_t* data, size_t length);

} // namespace zk::jpeg
