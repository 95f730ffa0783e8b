#pragma once
// RTP packets interleaved on an RTSP connection (RFC 2326, 10.12): "$", the
// channel, a 16-bit big-endian length and the packet. The framer reads them
// from a receive buffer without moving it: each call takes the next packet
// from the consume offset and moves the offset past it (a packet waits for
// the byte after it, which checks its length, unless it ends both a picture
// and the held bytes); the caller drops the consumed bytes once per read.
// Answers to our own requests ("RTSP/" after a packet) are skipped whole.
// Pure; one connection's object.

#include <cstdint>
#include <optional>

struct InterleavedPacket {
    int channel = 0;
    const uint8_t* data = nullptr; // the RTP packet
    int length = 0;
};

class InterleavedFramer {
public:
    // How a packet whose next byte is neither "$" nor "RTSP/" is corrected.
    enum class Correction {
        Backward, // the last "$" with a known channel, searching from the end
        Forward, // the first "$" with a known channel from offset 16
    };
    struct Channels {
        int video = 0;
        int audio = -1; // -1: none
    };

    InterleavedFramer(Correction correction, Channels channels)
        : m_correction(correction)
        , m_channels(channels)
    {
    }

    // What a call met besides packets.
    struct Notes {
        bool discarded = false; // bytes were thrown away to find the next packet
        int answers = 0; // answers skipped
    };
    // The next whole packet in [consumed, fill), with `consumed` moved past it
    // and any bytes before it; none when more bytes are needed.
    std::optional<InterleavedPacket> Next(
        const uint8_t* buffer, int fill, int& consumed, Notes* notes = nullptr) const;

    // An answer text after a packet is given up on beyond this many bytes
    // without its blank line.
    static constexpr int kMaxAnswerBytes = 16384;

private:
    bool KnownChannel(int channel) const;
    // Whether the packet at p ("$" first) is an RTP packet with its marker
    // bit set on a known channel: the last packet of a picture.
    bool EndsPicture(const uint8_t* p, int length) const;
    // The packet's length, cut before a following packet it swallowed.
    int Corrected(const uint8_t* p, int length, int available) const;
    // An answer at p: its whole length, 0 when incomplete, -1 when it is not one.
    static int AnswerLength(const uint8_t* p, int available);

    Correction m_correction;
    Channels m_channels;
};

// The payload of one RTP packet (RFC 3550, 5.1), the header's CSRCs,
// extension and padding taken off. None when they do not fit the packet.
struct RtpPayload {
    const uint8_t* data = nullptr;
    int length = 0;
    bool marker = false;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    int payloadType = 0;
};
std::optional<RtpPayload> ParseRtp(const uint8_t* packet, int length);
