#pragma once
// Video payloads of RTP packets put back together into whole compressed
// pictures: H.264 (RFC 6184: single NAL units, STAP-A, FU-A), JPEG (RFC 2435,
// with the JPEG headers the payload leaves out written in front) and MPEG-4
// part 2 (RFC 3016, cut at the video object planes). Each keeps a fixed-size
// assembly buffer, not filled beforehand (only the pages pictures reach are
// resident); a piece that does not fit is dropped, never grown into.
// Pure; one connection's objects.

#include "platform/media/ByteBuffer.h"
#include "sources/InterleavedFraming.h"

#include <QSize>

#include <cstdint>
#include <functional>
#include <vector>

inline constexpr int kAssemblyBytes = 512000;

// A whole picture: its bytes, valid during the call.
using PictureSink = std::function<void(const uint8_t* bytes, int length)>;

class H264Depacketiser {
public:
    H264Depacketiser();
    // Appends the packet's NAL units with start codes. An access unit is
    // handed over when its last packet (the marker bit) has arrived, or when
    // a packet of a later time stamp begins the next one.
    void Push(const RtpPayload& packet, const PictureSink& sink);
    void Clear() { m_fill = 0; }
    int Assembled() const { return m_fill; }
    const uint8_t* Bytes() const { return m_buffer.data(); }

private:
    void Append(const uint8_t* header, int headerBytes, const uint8_t* bytes, int length);
    void Flush(const PictureSink& sink);

    zk::ByteBuffer m_buffer;
    int m_fill = 0;
    uint32_t m_timestamp = 0;
};

class JpegDepacketiser {
public:
    JpegDepacketiser();
    // The size of the frame being assembled (from its JPEG header).
    QSize FrameSize() const { return m_size; }
    // The JPEG header's size, read before the payload is taken (0 x 0 when
    // the packet is too short).
    static QSize PacketSize(const RtpPayload& packet);
    // Appends the packet; at the marker bit the picture, ended by FF D9, goes
    // to the sink. Damaged headers and lost fragments drop the frame.
    void Push(const RtpPayload& packet, const PictureSink& sink);

private:
    bool StartFrame(int type, int q, int width, int height, int restartInterval,
        const uint8_t* tables, int tableBytes);
    bool Put(const uint8_t* bytes, int length);
    void Abandon();

    zk::ByteBuffer m_buffer;
    int m_fill = 0;
    bool m_open = false; // a frame is being assembled
    int m_expectedOffset = 0;
    QSize m_size;
    // What the last quantisation tables written were made of.
    int m_lastQ = -1;
    std::vector<uint8_t> m_lastTables;
    std::vector<uint8_t> m_cachedTables; // Q 128-254 tables sent once
    bool m_huffmanWritten = false;
    // What the frame being assembled wrote of them.
    bool m_frameTables = false;
    bool m_frameHuffman = false;
};

class Mpeg4Depacketiser {
public:
    Mpeg4Depacketiser();
    // Appends the payload and hands over each whole video object plane
    // (with the configuration headers before it).
    void Push(const RtpPayload& packet, const PictureSink& sink);
    int Assembled() const { return m_fill; }

private:
    void Cut(bool atMarker, const PictureSink& sink);
    void Remove(int count);

    zk::ByteBuffer m_buffer;
    int m_fill = 0;
};

// The quantisation tables (luminance, chrominance; zig-zag order) that a
// JPEG payload without in-band tables uses at quality Q.
void MakeRtpJpegTables(int q, uint8_t* tables128);
