/*
 * Rebuilds whole pictures from RTP payloads, with one class each for H.264, JPEG and MPEG-4. Each
 * Push adds a packet to a fixed assembly buffer and hands a finished picture to the sink as a
 * pointer into that buffer, so the bytes must be used or copied before the next Push. H.264 ends a
 * picture at the marker or a new timestamp, JPEG at the marker after gapless fragments, MPEG-4 at
 * the marker or the next start code. The JPEG class also tracks which tables the decoder already
 * holds, so its state outlives a frame.
 */
#include "sources/RtpDepacketisers.h"

#include "sources/JpegHuffmanHeader.h"

#include <algorithm>
#include <cstring>

namespace {

const uint8_t kStartCode[3] = {0, 0, 1};
constexpr int kNalStapA = 24;
constexpr int kNalFuA = 28;
constexpr int kJpegHeaderBytes = 8;
constexpr int kRestartHeaderBytes = 4;
constexpr int kQuantHeaderBytes = 4;
constexpr int kOneTable = 64;
constexpr int kTwoTables = 128;

// ITU-T T.81 Annex K.1 tables in natural order.
const uint8_t kLumaTable[64]
    = {16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57, 69,
        56, 14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81,
        104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const uint8_t kChromaTable[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Natural position of each zig-zag index.
const uint8_t kZigZag[64] = {0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33,
    40, 48, 41, 34, 27, 20, 13, 6, 7, 14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

int Be16(const uint8_t* p)
{
    return (p[0] << 8) | p[1];
}

uint8_t* Put16(uint8_t* out, int value)
{
    *out++ = uint8_t(value >> 8);
    *out++ = uint8_t(value);
    return out;
}

bool IsVopBoundary(uint8_t code)
{
    // A visual object (00), a sequence start (B0), a group of planes (B3) or
    // a plane (B6) begins the next picture.
    return code == 0x00 || code == 0xB0 || code == 0xB3 || code == 0xB6;
}

// The first 00 00 01 at or after `from` whose next byte satisfies `match`.
template <typename Match> int FindStartCode(const uint8_t* p, int from, int fill, Match match)
{
    // The code byte after the prefix must be present too, so a prefix at the very end of the data
    // is not reported yet.
    for (int i = std::max(from, 0); i + 3 < fill; ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && match(p[i + 3]))
            return i;
    }
    return -1;
}

} // namespace

// Scales the base tables by quality and writes them in zig-zag order, the order a JPEG table
// segment uses: luma first, chroma from byte 64. For q = 25 the scale is 200 and the first luma
// entry is (16 * 200 + 50) / 100 = 32; for q = 75 the scale is 50 and it is 8. Entries stay in 1
// to 255 because each must fit a byte and a zero divisor is invalid.
void MakeRtpJpegTables(int q, uint8_t* tables128)
{
    const int clamped = q < 1 ? 1 : (q > 99 ? 99 : q);
    const int scale = clamped < 50 ? 5000 / clamped : 200 - clamped * 2;
    for (int i = 0; i < 64; ++i) {
        const int luma = (kLumaTable[kZigZag[i]] * scale + 50) / 100;
        const int chroma = (kChromaTable[kZigZag[i]] * scale + 50) / 100;
        tables128[i] = uint8_t(std::clamp(luma, 1, 255));
        tables128[64 + i] = uint8_t(std::clamp(chroma, 1, 255));
    }
}

// ---------------------------------------------------------------------------

H264Depacketiser::H264Depacketiser()
    : m_buffer(kAssemblyBytes)
{
}

// Writes header and bytes together or not at all, so m_fill never passes kAssemblyBytes.
void H264Depacketiser::Append(
    const uint8_t* header, int headerBytes, const uint8_t* bytes, int length)
{
    if (length < 0 || m_fill + headerBytes + length > kAssemblyBytes)
        return;
    if (headerBytes > 0)
        std::memcpy(m_buffer.data() + m_fill, header, size_t(headerBytes));
    std::memcpy(m_buffer.data() + m_fill + headerBytes, bytes, size_t(length));
    m_fill += headerBytes + length;
}

void H264Depacketiser::Flush(const PictureSink& sink)
{
    if (m_fill > 0 && sink)
        sink(m_buffer.data(), m_fill);
    m_fill = 0;
}

void H264Depacketiser::Push(const RtpPayload& packet, const PictureSink& sink)
{
    // A new timestamp means a new picture, so the old one is delivered even when its marker packet
    // was lost.
    if (m_fill > 0 && packet.timestamp != m_timestamp)
        Flush(sink);
    m_timestamp = packet.timestamp;
    const uint8_t* d = packet.data;
    const int n = packet.length;
    if (n >= 1) {
        const int type = d[0] & 0x1F;
        if (type >= 1 && type <= 23) {
            Append(kStartCode, 3, d, n);
        } else if (type == kNalStapA) {
            // Every unit must fit the packet, else the packet is dropped.
            int i = 1;
            bool whole = true;
            while (i + 3 <= n) {
                const int size = Be16(d + i);
                if (size == 0 || i + 2 + size > n) {
                    whole = false;
                    break;
                }
                i += 2 + size;
            }
            // The sizes were checked against the packet above, so this pass only copies, putting a
            // start code in place of each two-byte size.
            for (i = 1; whole && i + 3 <= n;) {
                const int size = Be16(d + i);
                Append(kStartCode, 3, d + i + 2, size);
                i += 2 + size;
            }
        } else if (type == kNalFuA && n >= 2) {
            if (d[1] & 0x80) {
                // The first fragment carries the unit's header split in two: the top three bits
                // come from the first byte, the type from the second. 0x7C and 0x85 give 0x60 |
                // 0x05 = 0x65.
                const uint8_t header[4] = {0, 0, 1, uint8_t((d[0] & 0xE0) | (d[1] & 0x1F))};
                Append(header, 4, d + 2, n - 2);
            } else if (m_fill > 0) {
                // Later fragments continue the unit without a start code; with an empty buffer
                // there is nothing to continue and they are dropped.
                Append(nullptr, 0, d + 2, n - 2);
            }
        }
    }
    if (packet.marker)
        Flush(sink);
}

// ---------------------------------------------------------------------------

JpegDepacketiser::JpegDepacketiser()
    : m_buffer(kAssemblyBytes)
{
}

QSize JpegDepacketiser::PacketSize(const RtpPayload& packet)
{
    if (packet.length < kJpegHeaderBytes)
        return {};
    // Sizes travel in units of 8 pixels: 80 by 60 means 640 by 480, and 2040 is the largest side.
    return QSize(packet.data[6] * 8, packet.data[7] * 8);
}

bool JpegDepacketiser::Put(const uint8_t* bytes, int length)
{
    if (length < 0 || m_fill + length >= kAssemblyBytes)
        return false;
    std::memcpy(m_buffer.data() + m_fill, bytes, size_t(length));
    m_fill += length;
    return true;
}

// Builds the JPEG headers that RTP leaves out and places them at the start of the buffer, so scan
// data can simply be appended. An unsupported type, a zero side or an odd table length is refused
// before any state changes.
bool JpegDepacketiser::StartFrame(int type, int q, int width, int height, int restartInterval,
    const uint8_t* tables, int tableBytes)
{
    const int sampling = type & 63;
    if (sampling > 1 || width == 0 || height == 0
        || (tableBytes != kTwoTables && tableBytes != kOneTable))
        return false;
    // One table (as ffmpeg sends when both are equal) serves all components.
    const uint8_t chromaTable = tableBytes == kTwoTables ? 1 : 0;
    uint8_t header[2048];
    uint8_t* o = header;
    *o++ = 0xFF;
    *o++ = 0xD8;
    // The decoder keeps tables across pictures: they are written when they
    // change (and with the first picture).
    const bool newTables = q != m_lastQ || m_lastTables.size() != size_t(tableBytes)
        || std::memcmp(m_lastTables.data(), tables, size_t(tableBytes)) != 0;
    if (newTables) {
        *o++ = 0xFF;
        *o++ = 0xDB;
        // The segment length counts itself plus an id byte and 64 entries per table: 132 for two
        // tables, 67 for one.
        o = Put16(o, 2 + (tableBytes / 64) * 65);
        for (int t = 0; t < tableBytes / 64; ++t) {
            *o++ = uint8_t(t);
            std::memcpy(o, tables + 64 * t, 64);
            o += 64;
        }
        m_lastQ = q;
        m_lastTables.assign(tables, tables + tableBytes);
    }
    // Remembered so that Abandon knows whether this frame carried the tables.
    m_frameTables = newTables;
    if (restartInterval > 0) {
        *o++ = 0xFF;
        *o++ = 0xDD;
        o = Put16(o, 4);
        o = Put16(o, restartInterval);
    }
    *o++ = 0xFF;
    *o++ = 0xC0;
    o = Put16(o, 17);
    *o++ = 8;
    o = Put16(o, height);
    o = Put16(o, width);
    *o++ = 3;
    // Three entries of id, sampling factors and table number. Luma is 0x21 (twice the chroma
    // width) for type 0 and 0x22 (twice both ways) for type 1.
    const uint8_t components[9]
        = {0, uint8_t(sampling == 0 ? 0x21 : 0x22), 0, 1, 0x11, chromaTable, 2, 0x11, chromaTable};
    std::memcpy(o, components, sizeof components);
    o += sizeof components;
    // Like the quantisation tables, these are sent once and then relied on until a frame carrying
    // them is abandoned.
    if (!m_huffmanWritten) {
        for (int t = 0; t < 4; ++t) {
            const JpegHuffmanTable& h = StandardHuffmanTables()[t];
            o = MakeJpegHuffmanHeader(
                h.codeCounts, h.symbols, h.symbolCount, h.tableClass, h.tableId, o);
        }
        m_huffmanWritten = true;
        m_frameHuffman = true;
    } else {
        m_frameHuffman = false;
    }
    // The component ids 0, 1 and 2 must match the frame header above; luma uses Huffman tables 0,
    // chroma tables 1.
    const uint8_t scan[14] = {0xFF, 0xDA, 0, 12, 3, 0, 0x00, 1, 0x11, 2, 0x11, 0, 63, 0};
    std::memcpy(o, scan, sizeof scan);
    o += sizeof scan;
    m_fill = 0;
    m_size = QSize(width, height);
    return Put(header, int(o - header));
}

void JpegDepacketiser::Abandon()
{
    // Tables written into a frame that never reaches the decoder are written
    // again with the next one.
    if (m_open) {
        if (m_frameTables) {
            // No q byte equals -1, so the next frame is sure to write its tables.
            m_lastQ = -1;
            m_lastTables.clear();
        }
        if (m_frameHuffman)
            m_huffmanWritten = false;
    }
    m_open = false;
}

void JpegDepacketiser::Push(const RtpPayload& packet, const PictureSink& sink)
{
    const uint8_t* d = packet.data;
    const int n = packet.length;
    if (n < kJpegHeaderBytes) {
        Abandon();
        return;
    }
    const int offset = (d[1] << 16) | (d[2] << 8) | d[3];
    const int type = d[4];
    const int q = d[5];
    int at = kJpegHeaderBytes;
    int restartInterval = 0;
    if (type >= 64 && type <= 127) {
        if (at + kRestartHeaderBytes > n) {
            Abandon();
            return;
        }
        // Only the interval is used; the header's other two bytes are skipped. StartFrame masks
        // the type, so 65 is treated as type 1 with restarts.
        restartInterval = Be16(d + at);
        at += kRestartHeaderBytes;
    }
    if (offset == 0) {
        uint8_t tables[kTwoTables];
        const uint8_t* use = tables;
        int tableBytes = kTwoTables;
        if (q >= 128) {
            if (at + kQuantHeaderBytes > n) {
                Abandon();
                return;
            }
            const int precision = d[at + 1];
            const int length = Be16(d + at + 2);
            at += kQuantHeaderBytes;
            if (at + length > n) {
                Abandon();
                return;
            }
            if ((length == kTwoTables || length == kOneTable) && precision == 0) {
                use = d + at;
                tableBytes = length;
                // Tables under q = 255 may differ in every frame, so they are not kept. Others are
                // cached for later frames that announce a length of 0.
                if (q < 255)
                    m_cachedTables.assign(d + at, d + at + length);
            } else if (length == 0 && !m_cachedTables.empty()) {
                use = m_cachedTables.data();
                tableBytes = int(m_cachedTables.size());
            } else {
                Abandon();
                return;
            }
            at += length;
        } else {
            MakeRtpJpegTables(q, tables);
        }
        // Must come before StartFrame: if the previous frame is still open, its tables never
        // reached the decoder, and they have to be forgotten before StartFrame compares against
        // them.
        Abandon();
        m_open = StartFrame(type, q, d[6] * 8, d[7] * 8, restartInterval, use, tableBytes);
        m_expectedOffset = 0;
        if (!m_open)
            return;
    } else if (!m_open || offset != m_expectedOffset) {
        // A lost fragment: the rest of the frame is useless.
        Abandon();
        return;
    }
    if (!Put(d + at, n - at)) {
        Abandon();
        return;
    }
    // Offsets count scan data only, without the RTP or rebuilt headers: after a first fragment of
    // 1,000 bytes the next must say 1000.
    m_expectedOffset += n - at;
    if (!packet.marker)
        return;
    // Some senders leave out the end-of-image marker.
    if (m_fill < 2 || m_buffer[size_t(m_fill - 2)] != 0xFF
        || m_buffer[size_t(m_fill - 1)] != 0xD9) {
        const uint8_t eoi[2] = {0xFF, 0xD9};
        if (!Put(eoi, 2)) {
            Abandon();
            return;
        }
    }
    // Closed before delivery, so a later Abandon leaves the table state alone: the decoder now has
    // this frame's tables.
    m_open = false;
    if (sink)
        sink(m_buffer.data(), m_fill);
}

// ---------------------------------------------------------------------------

Mpeg4Depacketiser::Mpeg4Depacketiser()
    : m_buffer(kAssemblyBytes)
{
}

void Mpeg4Depacketiser::Remove(int count)
{
    count = std::clamp(count, 0, m_fill);
    std::memmove(m_buffer.data(), m_buffer.data() + count, size_t(m_fill - count));
    m_fill -= count;
}

void Mpeg4Depacketiser::Push(const RtpPayload& packet, const PictureSink& sink)
{
    // On overflow both the buffered data and this packet are dropped; Cut then finds its place
    // again at the next boundary code.
    if (m_fill + packet.length >= kAssemblyBytes) {
        m_fill = 0;
        return;
    }
    std::memcpy(m_buffer.data() + m_fill, packet.data, size_t(packet.length));
    m_fill += packet.length;
    Cut(packet.marker, sink);
}

// Delivers each complete picture at the front of the buffer and keeps the rest for the next
// packet. A picture runs from the buffer's start, including any sequence or group headers, through
// one plane (B6) to the next boundary code.
void Mpeg4Depacketiser::Cut(bool atMarker, const PictureSink& sink)
{
    const uint8_t* p = m_buffer.data();
    while (m_fill >= 8) {
        if (!(p[0] == 0 && p[1] == 0 && p[2] == 1)) {
            const int start = FindStartCode(p, 1, m_fill, IsVopBoundary);
            // With no boundary found, the last three bytes stay, since a start code may continue
            // in the next packet: of 1,000 bytes, 997 go.
            Remove(start < 0 ? m_fill - 3 : start);
            continue;
        }
        // Without a plane, headers stay buffered, even at a marker, and go out in front of the
        // plane that follows.
        const int vop = FindStartCode(p, 0, m_fill, [](uint8_t c) { return c == 0xB6; });
        if (vop < 0)
            return;
        // The search starts behind the plane's own code. With headers at 0, a plane at 40 and
        // another at 900, bytes 0 to 899 are delivered.
        const int next = FindStartCode(p, vop + 4, m_fill, IsVopBoundary);
        if (next < 0) {
            // The marker bit ends the plane (RFC 3016): no need to wait for
            // the next one.
            if (atMarker) {
                if (sink)
                    sink(p, m_fill);
                m_fill = 0;
            }
            return;
        }
        if (sink)
            sink(p, next);
        // The next picture moves to the front and the loop goes on, because one packet can
        // complete several.
        Remove(next);
    }
}
