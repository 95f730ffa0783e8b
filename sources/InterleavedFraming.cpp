#include "sources/InterleavedFraming.h"

#include <cstring>
#include <strings.h>

namespace {

constexpr int kRtpHeaderBytes = 12;
constexpr int kForwardSearchFrom = 16;
constexpr int kMinForwardLength = 15;
const char kAnswer[] = "RTSP/";
constexpr int kAnswerPrefix = 5;

int ReadLength(const uint8_t* p)
{
    return (p[2] << 8) | p[3];
}

// Whether the bytes at p (of `available`) begin like "RTSP/": 1 yes, 0 not
// known yet, -1 no.
int StartsAnswer(const uint8_t* p, int available)
{
    const int n = available < kAnswerPrefix ? available : kAnswerPrefix;
    if (std::memcmp(p, kAnswer, size_t(n)) != 0)
        return -1;
    return n == kAnswerPrefix ? 1 : 0;
}

// The number after a header name (case-insensitive) within the first
// `length` bytes; 0 without one. Capped at the largest answer taken.
int HeaderNumber(const uint8_t* p, int length, const char* name)
{
    const int nameLength = int(std::strlen(name));
    for (int i = 0; i + nameLength <= length; ++i) {
        if (strncasecmp(reinterpret_cast<const char*>(p + i), name, size_t(nameLength)) != 0)
            continue;
        int j = i + nameLength;
        while (j < length && p[j] == ' ')
            ++j;
        int value = 0;
        for (; j < length && p[j] >= '0' && p[j] <= '9'; ++j) {
            value = value * 10 + (p[j] - '0');
            if (value > InterleavedFramer::kMaxAnswerBytes)
                return InterleavedFramer::kMaxAnswerBytes + 1;
        }
        return value;
    }
    return 0;
}

} // namespace

bool InterleavedFramer::KnownChannel(int channel) const
{
    return channel == m_channels.video || (m_channels.audio >= 0 && channel == m_channels.audio);
}

int InterleavedFramer::AnswerLength(const uint8_t* p, int available)
{
    const int start = StartsAnswer(p, available);
    if (start <= 0)
        return start == 0 ? 0 : -1;
    const int limit = available < kMaxAnswerBytes ? available : kMaxAnswerBytes;
    const void* end = ::memmem(p, size_t(limit), "\r\n\r\n", 4);
    if (!end)
        return available >= kMaxAnswerBytes ? -1 : 0;
    const int head = int(static_cast<const uint8_t*>(end) - p) + 4;
    const int total = head + HeaderNumber(p, head, "Content-Length:");
    return total <= available ? total : (total > kMaxAnswerBytes ? -1 : 0);
}

bool InterleavedFramer::EndsPicture(const uint8_t* p, int length) const
{
    // p[0] is "$"; an RTP version 2 header with its marker bit set.
    return KnownChannel(p[1]) && length >= kRtpHeaderBytes && (p[4] >> 6) == 2 && (p[5] & 0x80) != 0;
}

int InterleavedFramer::Corrected(const uint8_t* p, int length, int available) const
{
    // p[0] is "$"; the packet spans [4, 4 + length).
    if (m_correction == Correction::Backward) {
        for (int i = length + 3; i > 4 + kRtpHeaderBytes; --i) {
            if (i + 1 < available && p[i] == '$' && KnownChannel(p[i + 1]))
                return i - 4;
        }
        return length;
    }
    if (length < kMinForwardLength)
        return length;
    for (int i = kForwardSearchFrom; i <= length + 1 && i + 1 < available; ++i) {
        if (p[i] == '$' && KnownChannel(p[i + 1]))
            return i - 4;
    }
    return length;
}

std::optional<InterleavedPacket> InterleavedFramer::Next(
    const uint8_t* buffer, int fill, int& consumed, Notes* notes) const
{
    for (;;) {
        const uint8_t* p = buffer + consumed;
        const int available = fill - consumed;
        if (available <= 0)
            return std::nullopt;
        if (p[0] != '$') {
            const int answer = AnswerLength(p, available);
            if (answer > 0) {
                consumed += answer;
                if (notes)
                    ++notes->answers;
                continue;
            }
            if (answer == 0)
                return std::nullopt;
            // Resynchronise on the next "$" with a known channel, or an answer.
            int i = 1;
            for (; i < available; ++i) {
                if (p[i] == '$' && (i + 1 >= available || KnownChannel(p[i + 1])))
                    break;
                if (p[i] == 'R' && StartsAnswer(p + i, available - i) >= 0)
                    break;
            }
            consumed += i;
            if (notes)
                notes->discarded = true;
            continue;
        }
        if (available < 4)
            return std::nullopt;
        int length = ReadLength(p);
        // A packet is taken once the byte after it has arrived, which shows
        // whether its length holds; one that ends a picture (an RTP packet
        // with its marker bit) and ends the held bytes goes at once unless
        // it holds what looks like a packet it swallowed: waiting for the
        // next packet would hold the picture a frame interval.
        if (length + 4 == available && EndsPicture(p, length)
            && Corrected(p, length, available) == length) {
            consumed += available;
            return InterleavedPacket {p[1], p + 4, length};
        }
        if (length + 4 >= available)
            return std::nullopt;
        const uint8_t* next = p + 4 + length;
        const int after = available - 4 - length;
        if (next[0] != '$') {
            const int start = StartsAnswer(next, after);
            if (start == 0)
                return std::nullopt;
            if (start < 0)
                length = Corrected(p, length, available);
        }
        InterleavedPacket packet {p[1], p + 4, length};
        consumed += 4 + length;
        return packet;
    }
}

std::optional<RtpPayload> ParseRtp(const uint8_t* packet, int length)
{
    if (length < kRtpHeaderBytes)
        return std::nullopt;
    int header = kRtpHeaderBytes + 4 * (packet[0] & 0x0F);
    if (packet[0] & 0x10) {
        if (header + 4 > length)
            return std::nullopt;
        header += 4 + 4 * ((packet[header + 2] << 8) | packet[header + 3]);
    }
    int end = length;
    if (packet[0] & 0x20) {
        const int padding = packet[length - 1];
        if (padding == 0 || header + padding > length)
            return std::nullopt;
        end -= padding;
    }
    if (header > end)
        return std::nullopt;
    RtpPayload r;
    r.data = packet + header;
    r.length = end - header;
    r.marker = (packet[1] & 0x80) != 0;
    r.payloadType = packet[1] & 0x7F;
    r.sequence = uint16_t((packet[2] << 8) | packet[3]);
    r.timestamp = uint32_t(packet[4]) << 24 | uint32_t(packet[5]) << 16 | uint32_t(packet[6]) << 8
        | packet[7];
    return r;
}
