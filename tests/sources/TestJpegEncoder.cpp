/*
 * Makes noisy test JPEGs in memory with libjpeg and cuts the scan data out of them. EncodeTestJpeg
 * draws its noise from a seeded generator, so equal arguments give the same pixels. On request it
 * takes its quantisation tables from the bytes of VeoJpegHeader, by way of FixedHeaderTable, and
 * changes sampling and Huffman tables too. ScanData works on the finished bytes and needs no
 * libjpeg state.
 */
#include "tests/sources/MakerClientsTestSupport.h"

#include <cstdio>
#include <jpeglib.h>

#include <random>

namespace zk::test {

namespace {

// Entry i is the row-by-row position of the i-th zigzag value: entry 2 is 8, the start of the
// second row.
constexpr int kZigzag[64] = {0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33,
    40, 48, 41, 34, 27, 20, 13, 6, 7, 14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Quantisation table `index` of the fixed header, in natural order.
std::vector<unsigned> FixedHeaderTable(int index)
{
    const QByteArray header = VeoJpegHeader(0, 240, 1, 64);
    const qsizetype dqt = header.indexOf(QByteArray::fromHex("ffdb"));
    // Marker, length, then per table one id byte and 64 values in zigzag order.
    const qsizetype at = dqt + 4 + index * 65 + 1;
    std::vector<unsigned> natural(64);
    for (int i = 0; i < 64; ++i)
        natural[size_t(kZigzag[i])] = uint8_t(header[at + i]);
    return natural;
}

} // namespace

QByteArray EncodeTestJpeg(int width, int height, bool veoTables, unsigned seed)
{
    jpeg_compress_struct cinfo {};
    jpeg_error_mgr error {};
    cinfo.err = jpeg_std_error(&error);
    jpeg_create_compress(&cinfo);
    // libjpeg allocates this buffer, and the caller must free it; destroying the compressor does
    // not.
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&cinfo, &out, &outSize);
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    if (veoTables) {
        for (int t = 0; t < 2; ++t) {
            const std::vector<unsigned> table = FixedHeaderTable(t);
            // Scale 100 keeps the values unchanged. This must follow jpeg_set_quality, which would
            // overwrite the tables.
            jpeg_add_quant_table(&cinfo, t, table.data(), 100, TRUE);
        }
        // Twice as wide but equally high luma sampling gives 4:2:2 instead of the default 4:2:0.
        cinfo.comp_info[0].h_samp_factor = 2;
        cinfo.comp_info[0].v_samp_factor = 1;
        for (int c = 0; c < 3; ++c) {
            // Chroma normally uses Huffman table 1; here all three components share table 0.
            cinfo.comp_info[c].dc_tbl_no = 0;
            cinfo.comp_info[c].ac_tbl_no = 0;
        }
    }
    jpeg_start_compress(&cinfo, TRUE);
    // The top half light, the bottom half dark, both with noise (so the
    // picture is thousands of bytes and any misplaced bit shows).
    std::mt19937 random(seed);
    std::vector<unsigned char> row(size_t(width) * 3);
    while (cinfo.next_scanline < cinfo.image_height) {
        const bool top = int(cinfo.next_scanline) < height / 2;
        for (int x = 0; x < width * 3; ++x)
            row[size_t(x)] = (unsigned char)((top ? 200 : 20) + int(random() % 40));
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    QByteArray jpeg(reinterpret_cast<const char*>(out), qsizetype(outSize));
    jpeg_destroy_compress(&cinfo);
    free(out);
    return jpeg;
}

QByteArray ScanData(const QByteArray& jpeg)
{
    const qsizetype sos = jpeg.indexOf(QByteArray::fromHex("ffda"));
    if (sos < 0)
        return {};
    // The length counts its own two bytes, so with three components it is 12 and the data starts
    // at sos + 14. The result runs to the end of the input, end marker included.
    const int length = uint8_t(jpeg[sos + 2]) << 8 | uint8_t(jpeg[sos + 3]);
    return jpeg.mid(sos + 2 + length);
}

} // namespace zk::test
