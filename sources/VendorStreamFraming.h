#pragma once
// Pure procedures over a receive buffer shared by the makers' own stream
// framings: the search for an MPEG-4 video object start, the cutting of
// MPEG-4 and H.264 elementary streams, the cap on held bytes, the removal of
// 00 00 01 F5 records and the zero-run removal of one family. Every function
// reads or moves only the `held` bytes it is given.

#include <cstddef>
#include <cstdint>
#include <vector>

// Held bytes from which only the last kCapKeep are kept.
inline constexpr int kCapThreshold = 1519617;
inline constexpr int kCapKeep = 1519616;

inline uint32_t ReadLe32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t ReadLe16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t ReadBe32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The first 00 00 01 at or after `from` whose next byte `accept` takes (the
// next byte must be held); -1 when none.
int FindStartCode(const uint8_t* p, int held, int from, bool (*accept)(uint8_t next));

// The first video object start code 00 00 01 00; with `layerBehind` only one
// with 0x20 four bytes later (a video object layer start code right behind
// it). -1 when none is held.
int FindVideoObjectStart(const uint8_t* p, int held, bool layerBehind);

// The end of the first MPEG-4 frame: the first start code followed by 0xB0,
// 0xB6 or (with `zeroEnds`) 0x00 that comes after a start code followed by
// 0xB6. -1 while it is not held.
int Mpeg4FrameEnd(const uint8_t* p, int held, bool zeroEnds);

// The end of the first H.264 unit: the first 00 00 01 at position 4 or later
// whose NAL unit type (next byte & 0x1F) is 1-23. -1 while it is not held.
int H264UnitEnd(const uint8_t* p, int held);

// Keeps the last kCapKeep bytes when at least kCapThreshold are held; the
// bytes held afterwards.
int CapHeld(uint8_t* p, int held);

// Removes every record starting 00 00 01 F5 that begins below held - 40; its
// length (the 6 header bytes included) is the 16-bit little-endian value at
// its bytes 4-5, and a length below 6 removes the 6 header bytes. A record
// not wholly held yet stops the strip. The bytes held afterwards; `waiting`
// (optional) tells whether a record was left for more bytes, `moved`
// (optional) how many bytes were moved.
int StripF5Records(uint8_t* p, int held, bool* waiting = nullptr, int* moved = nullptr);

// Inside the frame [0, frameEnd): from byte 4 to 4 bytes before its end,
// each run of k >= 4 zero bytes stays and the k bytes after it are removed
// from the held bytes; the frame end moves back by k and the scan goes on one
// byte after the run's start. Returns the bytes removed.
int RemoveZeroRunTails(uint8_t* p, int& held, int& frameEnd);

// The held bytes [begin, end) of a buffer as StripF5Records would leave them,
// without moving anything until asked: the records it would remove are left
// out of a list of pieces. Units are found in these stripped bytes and made
// contiguous one at a time, moving only the fewer bytes on one side of each
// record a unit straddles; units between records stay in place.
class F5StrippedView {
public:
    F5StrippedView(uint8_t* p, int begin, int end);
    // A record not wholly held yet (StripF5Records's `waiting`).
    bool Waiting() const { return m_waiting; }
    // Bytes in the stripped view.
    int Size() const { return m_size; }
    // H264UnitEnd over the stripped bytes from position `from`.
    int H264UnitEnd(int from) const;
    // Stripped bytes [from, from + length) made contiguous in the buffer; the
    // bytes moved for it are added to *moved.
    uint8_t* Contiguous(int from, int length, uint64_t* moved);

private:
    struct Piece {
        int begin, end; // in the buffer
        int at; // in the view
    };
    size_t PieceOf(int at) const;
    uint8_t ByteAt(int at) const;
    uint8_t* m_p;
    std::vector<Piece> m_pieces;
    int m_size = 0;
    bool m_waiting = false;
};
