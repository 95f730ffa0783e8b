#pragma once
// JPEG segments written in front of RTP JPEG payloads: a DHT segment from
// code counts and symbols, and the standard Huffman tables of ITU-T T.81
// Annex K.3. Pure.

#include <cstdint>

// Writes one DHT segment at `out`: FF C4, the 16-bit big-endian length
// 19 + symbolCount, class * 16 + id, the 16 code counts and the symbols.
// Returns the end of the segment.
uint8_t* MakeJpegHuffmanHeader(const uint8_t* codeCounts, const uint8_t* symbols, int symbolCount,
    int tableClass, int tableId, uint8_t* out);

// The four standard tables (luminance DC and AC as id 0, chrominance as id 1).
struct JpegHuffmanTable {
    const uint8_t* codeCounts; // 16
    const uint8_t* symbols;
    int symbolCount;
    int tableClass; // 0 DC, 1 AC
    int tableId;
};
const JpegHuffmanTable* StandardHuffmanTables(); // 4 tables
// The bytes the four standard DHT segments take.
int StandardHuffmanBytes();
