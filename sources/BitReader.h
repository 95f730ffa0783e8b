#pragma once
// BitReader: reads bits, most significant first, from bytes appended to it
// (hexadecimal texts of session descriptions, raw blocks). Bytes are dropped
// once their last bit has been read. Pure; one thread at a time.

#include <QStringView>

#include <cstddef>
#include <cstdint>
#include <vector>

class BitReader {
public:
    // The next n bits (0..32) as an unsigned number. When the bytes run out
    // the result holds only the bits that were there.
    uint32_t ReadBits(int n);
    // Appends hexadecimal digits (either case) two per byte, up to the first
    // character that is not one; an odd last digit is not used. Returns the
    // digits used.
    int AppendHex(QStringView text);
    // Appends 32 bytes.
    void Append32(const uint8_t* bytes);
    void Append(const uint8_t* bytes, size_t count);
    // Bits not read yet.
    size_t BitsLeft() const;

private:
    std::vector<uint8_t> m_bytes;
    size_t m_read = 0; // the byte the mask is in
    uint8_t m_mask = 128;
};
