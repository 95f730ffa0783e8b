/*
 * Turns webcast settings into limits and choices, and reads and frames the bytes sent to clients.
 * Address text is read through one moving position: ParseAddressRules skips separators,
 * ReadAddress collects four octets and ReadOctet takes one. The address and mask pairs that result
 * are what Admitted tests, so the client address given to it must have its first octet in the
 * lowest byte as well. KeyFrameStartsIn walks an ASF packet with ReadSized and can rebuild it for
 * a client that joins there. No function keeps state between calls.
 */
#include "camera/WebcastRules.h"

#include <string>
#include <vector>

namespace zk::webcast {

namespace {

bool IsEntrySeparator(QChar c)
{
    return c == u';' || c == u',' || c == u' ';
}

bool IsOctetSeparator(QChar c)
{
    return c == u'.' || c == u' ' || c == u';';
}

// One octet at `pos`: digits up to 255 or "*". Advances `pos` past it.
bool ReadOctet(const QString& text, qsizetype& pos, uint32_t& value, uint32_t& mask)
{
    // Mask byte 0 takes this octet out of the comparison in Admitted.
    if (pos < text.size() && text[pos] == u'*') {
        ++pos;
        value = 0;
        mask = 0;
        return true;
    }
    uint32_t number = 0;
    qsizetype digits = 0;
    // isDigit() also accepts digits of other scripts; the limit of 128 keeps to ASCII, where
    // subtracting '0' gives the value.
    while (pos < text.size() && text[pos].isDigit() && text[pos].unicode() < 128) {
        number = number * 10 + uint32_t(text[pos].unicode() - u'0');
        // Tested after each digit, so the number never passes 2559 and a long run of digits cannot
        // overflow it.
        if (number > 255)
            return false;
        ++pos;
        ++digits;
    }
    if (digits == 0)
        return false;
    value = number;
    mask = 0xFF;
    return true;
}

// Four octets from `pos`; `pos` ends after the last one.
bool ReadAddress(const QString& text, qsizetype& pos, uint32_t& address, uint32_t& mask)
{
    address = 0;
    mask = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || !IsOctetSeparator(text[pos]))
                return false;
            while (pos < text.size() && IsOctetSeparator(text[pos]))
                ++pos;
        }
        uint32_t value = 0;
        uint32_t byteMask = 0;
        if (!ReadOctet(text, pos, value, byteMask))
            return false;
        // "192.168.1.*" gives address 0x0001A8C0 and mask 0x00FFFFFF.
        address |= value << (8 * i);
        mask |= byteMask << (8 * i);
    }
    return true;
}

size_t ReadSized(const uint8_t*& p, const uint8_t* end, int lengthType, bool& ok)
{
    // Length types 0, 1, 2 and 3 mean 0, 1, 2 and 4 bytes, low byte first; type 0 reads nothing
    // and gives 0. `ok` is only ever cleared here, so a caller may chain several reads and test it
    // once.
    const int bytes = lengthType == 3 ? 4 : lengthType;
    if (end - p < bytes) {
        ok = false;
        return 0;
    }
    size_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= size_t(p[i]) << (8 * i);
    p += bytes;
    return value;
}

} // namespace

bool ParseIpMask(const QString& text, uint32_t& address, uint32_t& mask)
{
    qsizetype pos = 0;
    // Text after the fourth octet is not looked at, and on false the outputs may hold the octets
    // read so far.
    return ReadAddress(text.trimmed(), pos, address, mask);
}

std::vector<AddressRule> ParseAddressRules(const QString& list, QString* badEntry)
{
    std::vector<AddressRule> rules;
    if (badEntry)
        badEntry->clear();
    qsizetype pos = 0;
    while (true) {
        while (pos < list.size() && IsEntrySeparator(list[pos]))
            ++pos;
        if (pos >= list.size())
            break;
        const qsizetype start = pos;
        AddressRule rule;
        if (list[pos] == u'-' || list[pos] == u'+') {
            rule.include = list[pos] == u'+';
            ++pos;
        }
        // The entry must also end here: "1.2.3.4.5" reads four octets and is then refused for the
        // "." that follows.
        if (!ReadAddress(list, pos, rule.address, rule.mask)
            || (pos < list.size() && !IsEntrySeparator(list[pos]))) {
            if (badEntry) {
                qsizetype end = start;
                while (end < list.size() && list[end] != u';' && list[end] != u',')
                    ++end;
                *badEntry = list.mid(start, end - start).trimmed();
            }
            break;
        }
        rules.push_back(rule);
    }
    return rules;
}

bool Admitted(const std::vector<AddressRule>& rules, uint32_t address)
{
    bool anyInclude = false;
    bool included = false;
    for (const AddressRule& r : rules) {
        const bool match = (address & r.mask) == (r.address & r.mask);
        // An exclude match decides at once, so the order of the rules does not matter.
        if (!r.include && match)
            return false;
        if (r.include) {
            anyInclude = true;
            included = included || match;
        }
    }
    return !anyInclude || included;
}

int ClientLimit(uint32_t cxns)
{
    return cxns <= 50 ? int(cxns) : 5;
}

QSize StreamSize(int wmWidth, int wmHeight, QSize frame)
{
    if (wmWidth >= 76 && wmHeight >= 76)
        return {wmWidth, wmHeight};
    if (frame.width() >= 640 && frame.height() == 240)
        return {frame.width(), 480};
    return frame;
}

StreamSelection SelectStreams(uint32_t avselect)
{
    return {avselect >= 1, avselect != 1};
}

std::string ChunkHead(char type, uint32_t sequence, size_t payloadBytes, uint16_t flags)
{
    // The length counts what follows the first four bytes: the other 8 of the head and the
    // payload, so 100 payload bytes give 108. Its fields are 16 bits wide, which holds payloads up
    // to 65527 bytes.
    const size_t length = payloadBytes + 8;
    std::string head(12, '\0');
    auto put16 = [&](size_t at, uint32_t v) {
        head[at] = char(v & 0xFF);
        head[at + 1] = char((v >> 8) & 0xFF);
    };
    head[0] = '$';
    head[1] = type;
    put16(2, uint32_t(length));
    put16(4, sequence & 0xFFFF);
    put16(6, sequence >> 16);
    put16(8, flags);
    put16(10, uint32_t(length));
    return head;
}

bool KeyFrameStartsIn(std::string_view packet, int videoStream, std::string* join)
{
    const auto* begin = reinterpret_cast<const uint8_t*>(packet.data());
    const uint8_t* end = begin + packet.size();
    const uint8_t* p = begin;
    if (packet.size() < 2)
        return false;
    if (p[0] & 0x80) {
        // Error correction data: its length in the low four bits.
        if (p[0] & 0x60)
            return false;
        // A first byte of 0x82 skips three bytes in all. Without the 0x80 bit that byte is already
        // the length flags.
        p += 1 + (p[0] & 0x0F);
    }
    if (end - p < 2)
        return false;
    const uint8_t* flagsAt = p;
    const uint8_t lengthFlags = p[0];
    const uint8_t propertyFlags = p[1];
    p += 2;
    bool ok = true;
    const uint8_t* lengthAt = p;
    // These reads are made to move `p` on; their values are dropped. The order is fixed by the
    // packet layout, not by the order of the flag bits.
    ReadSized(p, end, (lengthFlags >> 5) & 3, ok); // packet length
    ReadSized(p, end, (lengthFlags >> 1) & 3, ok); // sequence
    const uint8_t* paddingAt = p;
    ReadSized(p, end, (lengthFlags >> 3) & 3, ok); // padding length
    if (!ok || end - p < 6)
        return false;
    const uint8_t* timesAt = p;
    p += 6; // send time and duration
    const bool multiple = lengthFlags & 1;
    int payloads = 1;
    int payloadLengthType = 0;
    const uint8_t* payloadFlagsAt = p;
    if (multiple) {
        if (p >= end)
            return false;
        payloads = p[0] & 0x3F;
        payloadLengthType = (p[0] >> 6) & 3;
        ++p;
    }
    // Each payload's bytes, and whether it belongs to the video stream.
    struct Span {
        const uint8_t* from;
        const uint8_t* to;
        bool video;
    };
    std::vector<Span> spans;
    int keyAt = -1;
    for (int i = 0; i < payloads; ++i) {
        if (p >= end)
            return false;
        const uint8_t* from = p;
        const uint8_t streamByte = *p++;
        ReadSized(p, end, (propertyFlags >> 4) & 3, ok); // media object number
        const size_t offset = ReadSized(p, end, (propertyFlags >> 2) & 3, ok);
        const size_t replicated = ReadSized(p, end, propertyFlags & 3, ok);
        if (!ok || size_t(end - p) < replicated)
            return false;
        p += replicated;
        const bool video = (streamByte & 0x7F) == videoStream;
        // The top bit of the stream byte marks a key frame and the low seven are the stream
        // number. Offset 0 means the frame begins here rather than continues. A replicated length
        // of 1 marks a compressed payload, whose offset field holds a time instead.
        if (keyAt < 0 && video && offset == 0 && replicated != 1 && (streamByte & 0x80) != 0)
            keyAt = i;
        if (!multiple) {
            spans.push_back({from, end, video});
            break;
        }
        const size_t length = ReadSized(p, end, payloadLengthType, ok);
        if (!ok || size_t(end - p) < length)
            return false;
        p += length;
        spans.push_back({from, p, video});
    }
    if (keyAt < 0)
        return false;
    if (!join)
        return true;
    // Nothing of the stream before the key frame: the packet as it is.
    bool before = false;
    // With a single payload `keyAt` is 0 and the packet is passed on whole, so the rebuild below
    // can count on a payload flags byte being there.
    for (int i = 0; i < keyAt; ++i)
        before = before || spans[size_t(i)].video;
    if (!before) {
        join->assign(packet);
        return true;
    }
    // The other payloads after the same header, with a two-byte padding
    // length that fills the packet again.
    const auto text = [](const uint8_t* from, const uint8_t* to) {
        return std::string(reinterpret_cast<const char*>(from), size_t(to - from));
    };
    std::string kept;
    int count = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
        // Other streams keep their payloads even before the key frame; only earlier video is
        // dropped.
        if (int(i) >= keyAt || !spans[i].video) {
            kept += text(spans[i].from, spans[i].to);
            ++count;
        }
    }
    std::string out = text(begin, flagsAt);
    out += char((lengthFlags & ~0x18) | (2 << 3)); // padding length: two bytes
    out += char(propertyFlags);
    out += text(lengthAt, paddingAt); // packet length and sequence as they were
    const size_t headBytes = out.size() + 2 + 6 + 1;
    const size_t used = headBytes + kept.size();
    // The padding length may now take more bytes than it did, so dropping a tiny payload may not
    // make enough room. The result is then false and `join` is left alone, though the same packet
    // gives true without `join`.
    if (used > packet.size())
        return false;
    // The packet keeps its size, so the copied packet length stays right: 1400 bytes with 900 used
    // leave 500, written as F4 01.
    const size_t padding = packet.size() - used;
    out += char(padding & 0xFF);
    out += char((padding >> 8) & 0xFF);
    out += text(timesAt, timesAt + 6);
    // The top two bits stay because the copied payloads still carry lengths of that size; only the
    // count changes.
    out += char((*payloadFlagsAt & 0xC0) | count);
    out += kept;
    out.append(padding, '\0');
    *join = std::move(out);
    return true;
}

} // namespace zk::webcast
