#pragma once
// The two camera protocols that pair a command connection with data
// connections, as receive and send states of CIpCamSocket:
//
// - "MO": the command connection (model 35, states 129-138) logs in, starts
//   the video and tells its data companion (1035, state 139) the connection
//   id; the data connection carries "MO_V" records of JPEG pictures and IMA
//   ADPCM audio and keeps the camera's session alive through an extra
//   command connection.
// - "ARAGORN": the command connection (state 7) reads the camera's reply and
//   connects its video companion (1111) to each port named in it; the video
//   companion cuts MPEG-4 frames at "Cellvi" markers and makes the UDP audio
//   companion (1112), whose datagrams carry Microsoft ADPCM cut at "Cell".
//
// The framing functions are pure; the states run on the socket's thread.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

class CIpCamSocket;

// ---------------------------------------------------------------------------
// "MO" packets. Every number is little-endian.

#pragma pack(push, 1)
struct MoHeader {
    char tag[4]; // "MO_O" on the command connection, "MO_V" on the data one
    uint16_t operation;
    uint8_t zero[9];
    uint32_t length; // payload bytes
    uint32_t lengthAgain;
};
#pragma pack(pop)
static_assert(offsetof(MoHeader, tag) == 0);
static_assert(offsetof(MoHeader, operation) == 4);
static_assert(offsetof(MoHeader, zero) == 6);
static_assert(offsetof(MoHeader, length) == 15);
static_assert(offsetof(MoHeader, lengthAgain) == 19);
static_assert(sizeof(MoHeader) == 23);

inline constexpr int kMoHeaderBytes = 23;
inline constexpr uint32_t kMoMaxLength = 300000;
inline constexpr int kMoVerifyBytes = 49;
inline constexpr int kMoFieldBytes = 13;
inline constexpr uint32_t kMoKeepAliveMs = 30000;

enum MoOperation : uint16_t {
    kMoLogin = 0,
    kMoVideoData = 1,
    kMoVerify = 2,
    kMoAudioData = 2, // on the data connection
    kMoVerifyReply = 3,
    kMoVideoStart = 4,
    kMoVideoStartReply = 5,
    kMoAudioStart = 8,
    kMoPrelude = 16,
    kMoSessionKeepAlive = 255,
};

// The 23 header bytes ("MO_O" or "MO_V" as `tag`), the length written twice.
QByteArray BuildMoHeader(const char (&tag)[5], uint16_t operation, uint32_t length);
// The header at the start of `bytes`; none when fewer than 23 bytes.
std::optional<MoHeader> ParseMoHeader(QByteArrayView bytes);

// The verify request: user and password, each in a 13-byte field of at most
// 12 bytes (cut at a character boundary) and zero-padded.
QByteArray MoVerifyPacket(const QString& user, const QString& password);
// The login request, the prelude with the video start, the audio start, the
// data connection's login and the extra connection's keep-alive.
QByteArray MoLoginPacket();
QByteArray MoVideoStartPacket();
QByteArray MoAudioStartPacket();
QByteArray MoDataLoginPacket(uint32_t connectionId);
QByteArray MoSessionKeepAlivePacket();

// The connection id of a video start reply (the first "M" onwards at least
// 29 bytes, operation 5); none otherwise.
std::optional<uint32_t> MoVideoStartReplyId(QByteArrayView reply);

// One step of the walk over the data connection's records at the start of
// the held bytes.
struct MoRecord {
    enum Kind {
        NeedMore, // the record is not all held yet
        Stalled, // the length is beyond any record: nothing more is parsed
        NotData, // the header is not "MO_V"
        Picture, // a JPEG at `at`, `bytes` long
        Audio, // ADPCM at `at`, `bytes` long
        Other, // nothing to hand on
    } kind = NeedMore;
    int at = 0;
    int bytes = 0;
    int total = 0; // the bytes the record takes (header included)
};
MoRecord NextMoRecord(QByteArrayView held);

// ---------------------------------------------------------------------------
// "ARAGORN" texts and framing.

inline constexpr int kAragornInitMax = 63;
inline constexpr int kAragornStartBytes = 64;
inline constexpr int kAragornReplyMin = 48;
inline constexpr uint16_t kAragornAudioPort = 5001;
inline constexpr uint32_t kAragornKeepAliveMs = 60000;

QByteArray AragornInitPacket(const QString& credentials);
QByteArray AragornStartPacket(const QString& session);
QByteArray AragornAudioInitDatagram(const QString& session);

// What the command connection's reply says once it is all held: whether it
// refuses the login and which ports the video companion takes.
struct AragornReply {
    bool complete = false; // at least 48 bytes starting "Cellvision\0"
    bool refused = false; // "INVA" at one of the positions 0 to 44
    std::vector<int> ports;
};
AragornReply ScanAragornReply(QByteArrayView held);

// The next "Cellvi" at or after 4 and before the last 6 held bytes; -1 when
// there is none yet.
int NextCellviMarker(QByteArrayView held);
// Where the video data of the frame before the marker at `marker` starts:
// 40, or for frames longer than 50 bytes the first 00 00 01 from 40 on.
int CellviDataStart(QByteArrayView held, int marker);
// The next "Cell" at or after 1 and before the last 39 held bytes; -1 when
// there is none yet.
int NextCellMarker(QByteArrayView held);

// Registers the states with CIpCamSocket (idempotent).
void RegisterPairedReceiveStates();
// The send states 130, 132, 137, 138, 139 and 1112. True when the state is one.
bool PairedOnSend(CIpCamSocket& socket);

// Counters of the paired states; for tests.
struct PairedCounters {
    uint64_t pictures = 0;
    uint64_t audioBytes = 0;
    uint64_t droppedDatagrams = 0; // audio datagrams from another host
    uint64_t keepAlives = 0;
};
PairedCounters PairedCountersOf(const CIpCamSocket& socket);
