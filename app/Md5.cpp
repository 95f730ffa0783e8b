/*
 * Computes MD5 in the streaming shape of the algorithm: a block buffer, a 64-bit count of message
 * bits and four chaining words, all held in the object. Each digest call runs Init, feeds its
 * bytes through Update, which hands full 64-byte blocks to Transform, and ends in Final, which
 * pads, appends the length and turns the chaining words into text. Because the three digest entry
 * points share that state, calls on one object must not overlap.
 */
#include "app/Md5.h"

#include "platform/text/Text.h"

#include <QIODevice>

#include <cstring>

namespace {

// Assembles the word byte by byte, lowest byte first, so the result does not depend on the host's
// byte order or on the alignment of p: 01 02 03 04 gives 0x04030201.
inline uint32_t Load32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// n must be 1 to 31, since 0 would shift right by 32, which is undefined for a 32-bit value. The
// steps below use 4 to 23.
inline uint32_t Rotl(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

} // namespace

CMd5::CMd5()
{
    Init();
}

CMd5::~CMd5() = default;

void CMd5::Init()
{
    std::memset(m_block, 0, sizeof m_block);
    m_bits[0] = m_bits[1] = 0;
    m_state[0] = 0x67452301;
    m_state[1] = 0xEFCDAB89;
    m_state[2] = 0x98BADCFE;
    m_state[3] = 0x10325476;
}

// Mixes one 64-byte block into m_state. The chaining words are worked on in local copies and added
// back at the end, with all sums wrapping modulo 2^32.
void CMd5::Transform(const unsigned char* block)
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = Load32(block + 4 * i);
    uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];

// The callers rotate the roles of a, b, c and d from step to step instead of moving the values, so
// the order of the arguments matters as much as the constants.
#define ZK_MD5_STEP(f, w, x, y, z, data, s) w = Rotl(w + f(x, y, z) + (data), s) + x
// Bitwise choice without a branch: where a bit of x is 1 the result takes y, elsewhere z. ZK_F2
// reuses it with z as the selector.
#define ZK_F1(x, y, z) (z ^ (x & (y ^ z)))
#define ZK_F2(x, y, z) ZK_F1(z, x, y)
#define ZK_F3(x, y, z) (x ^ y ^ z)
#define ZK_F4(x, y, z) (y ^ (x | ~z))

    ZK_MD5_STEP(ZK_F1, a, b, c, d, x[0] + 0xd76aa478, 7);
    ZK_MD5_STEP(ZK_F1, d, a, b, c, x[1] + 0xe8c7b756, 12);
    ZK_MD5_STEP(ZK_F1, c, d, a, b, x[2] + 0x242070db, 17);
    ZK_MD5_STEP(ZK_F1, b, c, d, a, x[3] + 0xc1bdceee, 22);
    ZK_MD5_STEP(ZK_F1, a, b, c, d, x[4] + 0xf57c0faf, 7);
    ZK_MD5_STEP(ZK_F1, d, a, b, c, x[5] + 0x4787c62a, 12);
    ZK_MD5_STEP(ZK_F1, c, d, a, b, x[6] + 0xa8304613, 17);
    ZK_MD5_STEP(ZK_F1, b, c, d, a, x[7] + 0xfd469501, 22);
    ZK_MD5_STEP(ZK_F1, a, b, c, d, x[8] + 0x698098d8, 7);
    ZK_MD5_STEP(ZK_F1, d, a, b, c, x[9] + 0x8b44f7af, 12);
    ZK_MD5_STEP(ZK_F1, c, d, a, b, x[10] + 0xffff5bb1, 17);
    ZK_MD5_STEP(ZK_F1, b, c, d, a, x[11] + 0x895cd7be, 22);
    ZK_MD5_STEP(ZK_F1, a, b, c, d, x[12] + 0x6b901122, 7);
    ZK_MD5_STEP(ZK_F1, d, a, b, c, x[13] + 0xfd987193, 12);
    ZK_MD5_STEP(ZK_F1, c, d, a, b, x[14] + 0xa679438e, 17);
    ZK_MD5_STEP(ZK_F1, b, c, d, a, x[15] + 0x49b40821, 22);

    ZK_MD5_STEP(ZK_F2, a, b, c, d, x[1] + 0xf61e2562, 5);
    ZK_MD5_STEP(ZK_F2, d, a, b, c, x[6] + 0xc040b340, 9);
    ZK_MD5_STEP(ZK_F2, c, d, a, b, x[11] + 0x265e5a51, 14);
    ZK_MD5_STEP(ZK_F2, b, c, d, a, x[0] + 0xe9b6c7aa, 20);
    ZK_MD5_STEP(ZK_F2, a, b, c, d, x[5] + 0xd62f105d, 5);
    ZK_MD5_STEP(ZK_F2, d, a, b, c, x[10] + 0x02441453, 9);
    ZK_MD5_STEP(ZK_F2, c, d, a, b, x[15] + 0xd8a1e681, 14);
    ZK_MD5_STEP(ZK_F2, b, c, d, a, x[4] + 0xe7d3fbc8, 20);
    ZK_MD5_STEP(ZK_F2, a, b, c, d, x[9] + 0x21e1cde6, 5);
    ZK_MD5_STEP(ZK_F2, d, a, b, c, x[14] + 0xc33707d6, 9);
    ZK_MD5_STEP(ZK_F2, c, d, a, b, x[3] + 0xf4d50d87, 14);
    ZK_MD5_STEP(ZK_F2, b, c, d, a, x[8] + 0x455a14ed, 20);
    ZK_MD5_STEP(ZK_F2, a, b, c, d, x[13] + 0xa9e3e905, 5);
    ZK_MD5_STEP(ZK_F2, d, a, b, c, x[2] + 0xfcefa3f8, 9);
    ZK_MD5_STEP(ZK_F2, c, d, a, b, x[7] + 0x676f02d9, 14);
    ZK_MD5_STEP(ZK_F2, b, c, d, a, x[12] + 0x8d2a4c8a, 20);

    ZK_MD5_STEP(ZK_F3, a, b, c, d, x[5] + 0xfffa3942, 4);
    ZK_MD5_STEP(ZK_F3, d, a, b, c, x[8] + 0x8771f681, 11);
    ZK_MD5_STEP(ZK_F3, c, d, a, b, x[11] + 0x6d9d6122, 16);
    ZK_MD5_STEP(ZK_F3, b, c, d, a, x[14] + 0xfde5380c, 23);
    ZK_MD5_STEP(ZK_F3, a, b, c, d, x[1] + 0xa4beea44, 4);
    ZK_MD5_STEP(ZK_F3, d, a, b, c, x[4] + 0x4bdecfa9, 11);
    ZK_MD5_STEP(ZK_F3, c, d, a, b, x[7] + 0xf6bb4b60, 16);
    ZK_MD5_STEP(ZK_F3, b, c, d, a, x[10] + 0xbebfbc70, 23);
    ZK_MD5_STEP(ZK_F3, a, b, c, d, x[13] + 0x289b7ec6, 4);
    ZK_MD5_STEP(ZK_F3, d, a, b, c, x[0] + 0xeaa127fa, 11);
    ZK_MD5_STEP(ZK_F3, c, d, a, b, x[3] + 0xd4ef3085, 16);
    ZK_MD5_STEP(ZK_F3, b, c, d, a, x[6] + 0x04881d05, 23);
    ZK_MD5_STEP(ZK_F3, a, b, c, d, x[9] + 0xd9d4d039, 4);
    ZK_MD5_STEP(ZK_F3, d, a, b, c, x[12] + 0xe6db99e5, 11);
    ZK_MD5_STEP(ZK_F3, c, d, a, b, x[15] + 0x1fa27cf8, 16);
    ZK_MD5_STEP(ZK_F3, b, c, d, a, x[2] + 0xc4ac5665, 23);

    ZK_MD5_STEP(ZK_F4, a, b, c, d, x[0] + 0xf4292244, 6);
    ZK_MD5_STEP(ZK_F4, d, a, b, c, x[7] + 0x432aff97, 10);
    ZK_MD5_STEP(ZK_F4, c, d, a, b, x[14] + 0xab9423a7, 15);
    ZK_MD5_STEP(ZK_F4, b, c, d, a, x[5] + 0xfc93a039, 21);
    ZK_MD5_STEP(ZK_F4, a, b, c, d, x[12] + 0x655b59c3, 6);
    ZK_MD5_STEP(ZK_F4, d, a, b, c, x[3] + 0x8f0ccc92, 10);
    ZK_MD5_STEP(ZK_F4, c, d, a, b, x[10] + 0xffeff47d, 15);
    ZK_MD5_STEP(ZK_F4, b, c, d, a, x[1] + 0x85845dd1, 21);
    ZK_MD5_STEP(ZK_F4, a, b, c, d, x[8] + 0x6fa87e4f, 6);
    ZK_MD5_STEP(ZK_F4, d, a, b, c, x[15] + 0xfe2ce6e0, 10);
    ZK_MD5_STEP(ZK_F4, c, d, a, b, x[6] + 0xa3014314, 15);
    ZK_MD5_STEP(ZK_F4, b, c, d, a, x[13] + 0x4e0811a1, 21);
    ZK_MD5_STEP(ZK_F4, a, b, c, d, x[4] + 0xf7537e82, 6);
    ZK_MD5_STEP(ZK_F4, d, a, b, c, x[11] + 0xbd3af235, 10);
    ZK_MD5_STEP(ZK_F4, c, d, a, b, x[2] + 0x2ad7d2bb, 15);
    ZK_MD5_STEP(ZK_F4, b, c, d, a, x[9] + 0xeb86d391, 21);

#undef ZK_MD5_STEP
#undef ZK_F1
#undef ZK_F2
#undef ZK_F3
#undef ZK_F4

    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
}

// Takes input in pieces of any size. After each call m_block holds fewer than 64 pending bytes,
// and their number follows from the bit count alone, so the count and the buffer must change
// together.
void CMd5::Update(const unsigned char* data, std::size_t size)
{
    // Read before the count is advanced: after 100 bytes the count is 800 bits, so 36 bytes are
    // pending and 28 more complete the block.
    const std::size_t used = (m_bits[0] >> 3) & 63;
    const uint64_t bits = (uint64_t(m_bits[1]) << 32 | m_bits[0]) + uint64_t(size) * 8;
    m_bits[0] = static_cast<uint32_t>(bits);
    m_bits[1] = static_cast<uint32_t>(bits >> 32);

    if (used) {
        const std::size_t room = 64 - used;
        if (size < room) {
            std::memcpy(m_block + used, data, size);
            return;
        }
        std::memcpy(m_block + used, data, room);
        Transform(m_block);
        data += room;
        size -= room;
    }
    for (; size >= 64; data += 64, size -= 64)
        Transform(data);
    if (size)
        std::memcpy(m_block, data, size);
}

QString CMd5::Final()
{
    // The length is saved before padding, because the Update calls below also advance m_bits.
    unsigned char length[8];
    for (int i = 0; i < 4; ++i) {
        length[i] = static_cast<unsigned char>(m_bits[0] >> (8 * i));
        length[4 + i] = static_cast<unsigned char>(m_bits[1] >> (8 * i));
    }
    static const unsigned char kPadding[64] = {0x80};
    const std::size_t used = (m_bits[0] >> 3) & 63;
    // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes. With 3 bytes pending it
    // adds 53; with 60 pending it adds 60, spilling into a further block. At least one byte is
    // added, so the 0x80 marker is present even at 56 pending, where all 64 padding bytes are
    // used.
    Update(kPadding, used < 56 ? 56 - used : 120 - used);
    Update(length, 8);

    static const char kHex[] = "0123456789abcdef";
    QString text(32, Qt::Uninitialized);
    QChar* out = text.data();
    for (int i = 0; i < 16; ++i) {
        // Takes the low byte of each state word first, matching Load32.
        const unsigned byte = (m_state[i / 4] >> (8 * (i % 4))) & 0xFF;
        *out++ = QLatin1Char(kHex[byte >> 4]);
        *out++ = QLatin1Char(kHex[byte & 15]);
    }
    Init();
    return text;
}

std::optional<QString> CMd5::DigestFile(QIODevice& file)
{
    Init();
    char buffer[1024];
    for (;;) {
        const qint64 got = file.read(buffer, sizeof buffer);
        if (got < 0) {
            // Drops the partial state, so nothing of the failed read stays in the object.
            Init();
            return std::nullopt;
        }
        if (got == 0)
            break;
        Update(reinterpret_cast<const unsigned char*>(buffer), std::size_t(got));
    }
    return Final();
}

QString CMd5::DigestBuffer(const void* data, std::size_t size)
{
    Init();
    // With size 0, data is not touched and may be null; the result is the digest of the empty
    // message.
    if (size)
        Update(static_cast<const unsigned char*>(data), size);
    return Final();
}

QString CMd5::DigestString(QStringView text)
{
    const QByteArray bytes = zk::ToAnsi(text);
    return DigestBuffer(bytes.constData(), std::size_t(bytes.size()));
}
