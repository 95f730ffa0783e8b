#pragma once
// The webcast's pure rules: client address rules and admission, the client
// limit, the streamed size and streams, the chunk framing of Windows Media
// players and where a client may join the stream.
//
// Threading: plain functions and values.

#include <QSize>
#include <QString>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zk::webcast {

// One address rule: `address` and `mask` hold the first octet in the lowest
// byte (an IPv4 address as it lies in memory); a "*" octet has mask byte 0.
struct AddressRule {
    bool include = true;
    uint32_t address = 0;
    uint32_t mask = 0;
    bool operator==(const AddressRule&) const = default;
};

// One rule's four octets, separated by any of ".", blank and ";"; each a
// decimal number up to 255 or "*". False when an octet is neither.
bool ParseIpMask(const QString& text, uint32_t& address, uint32_t& mask);

// The rules of an "iplimitlist": entries separated by any of ";", "," and
// blank, each an optional "-" (exclude) or "+" (include), then four octets.
// Parsing stops at the first entry that does not fit; that entry's text is
// left in `badEntry` (empty when every entry fitted).
std::vector<AddressRule> ParseAddressRules(const QString& list, QString* badEntry = nullptr);

// A client is admitted when it matches no exclude rule and, when include
// rules exist, at least one of them. `address` as in AddressRule.
bool Admitted(const std::vector<AddressRule>& rules, uint32_t address);

// The most clients served at once for a "cxns" value: 0 to 50 as given,
// anything above keeps the default 5.
int ClientLimit(uint32_t cxns);

// The streamed picture size: "wm_xres" x "wm_yres" unless either is below 76,
// then the camera's, with a frame 640 or more wide and 240 high streamed 480
// high.
QSize StreamSize(int wmWidth, int wmHeight, QSize frame);

// The streams of an "avselect" value: 0 audio only, 1 video only, 2 (and
// above) both.
struct StreamSelection {
    bool video = false;
    bool audio = false;
};
StreamSelection SelectStreams(uint32_t avselect);

// The chunk framing of Windows Media players: a chunk of `type` ('H' header,
// 'D' data, 'E' end) around `payloadBytes`, with the connection's sequence
// number. Returns the 12-byte chunk head.
std::string ChunkHead(char type, uint32_t sequence, size_t payloadBytes, uint16_t flags);

// Whether a key frame of `videoStream` (stream number 1-127) starts in an
// ASF data packet, so a client may join there. `join`, when given, gets the
// packet as a joining client is sent it: the payloads of that stream before
// the key frame taken out (a player would show their pictures without the
// ones they refer to) and the room left given to padding. False for a packet
// that does not parse or starts no key frame.
bool KeyFrameStartsIn(std::string_view packet, int videoStream, std::string* join = nullptr);

} // namespace zk::webcast
