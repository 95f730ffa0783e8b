/*
 * Keeps a queue of bytes: the append methods add at the back, ReadBits takes bits from the front.
 * The position is a byte index plus a one-bit mask within that byte, and both carry over from call
 * to call.
 */
#include "sources/BitReader.h"

namespace {

// The buffer grows in steps of this many bytes.
constexpr size_t kGrowStep = 128;

int HexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

} // namespace

uint32_t BitReader::ReadBits(int n)
{
    uint32_t value = 0;
    for (int i = 0; i < n && i < 32 && m_read < m_bytes.size(); ++i) {
        value = (value << 1) | ((m_bytes[m_read] & m_mask) ? 1u : 0u);
        m_mask >>= 1;
        if (m_mask == 0) {
            m_mask = 128;
            ++m_read;
        }
    }
    // Bytes read whole leave the front once they make up a step.
    if (m_read >= kGrowStep) {
        // The mask stays as it is: it only names a bit within the byte that now becomes the first.
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + ptrdiff_t(m_read));
        m_read = 0;
    }
    return value;
}

int BitReader::AppendHex(QStringView text)
{
    int used = 0;
    for (qsizetype i = 0; i + 1 < text.size(); i += 2) {
        const int high = HexValue(text[i]);
        const int low = HexValue(text[i + 1]);
        if (high < 0 || low < 0)
            break;
        if (m_bytes.size() == m_bytes.capacity())
            m_bytes.reserve(m_bytes.size() + kGrowStep);
        m_bytes.push_back(uint8_t(high * 16 + low));
        used += 2;
    }
    return used;
}

void BitReader::Append32(const uint8_t* bytes)
{
    Append(bytes, 32);
}

void BitReader::Append(const uint8_t* bytes, size_t count)
{
    m_bytes.insert(m_bytes.end(), bytes, bytes + count);
}

size_t BitReader::BitsLeft() const
{
    // Also keeps the unsigned subtraction below from wrapping when nothing is left.
    if (m_read >= m_bytes.size())
        return 0;
    size_t inByte = 0;
    for (uint8_t m = m_mask; m; m >>= 1)
        ++inByte;
    // With 3 bytes, m_read 1 and mask 32, one whole byte and 6 bits remain: 14.
    return (m_bytes.size() - m_read - 1) * 8 + inByte;
}
