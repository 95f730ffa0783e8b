/*
 * Turns the bytes a camera sends on a CIpCamSocket into pictures and sound, with one handler per
 * value of m_state. A handler appends a read to m_receive, cuts records or frames from the front,
 * passes them to the decoder, the JPEG hand-off or the audio output, and then gives up their
 * bytes. VendorState, kept in m_receiveExtra, carries what must outlast a read: counters, the fill
 * of the assembly buffer and the spent bytes in front. Setting m_state to 0 ends the work, and
 * since decoding can do that, loops test it before they touch the buffer again. The login handlers
 * build a Digest request, reconnect with it and then move on to a stream state.
 */
#include "sources/VendorHttpStreams.h"

#include "sources/BitReader.h"
#include "sources/G711.h"
#include "sources/InterleavedFraming.h"
#include "sources/IpCamSocket.h"
#include "sources/JpegHandOff.h"
#include "sources/PairedProtocols.h"
#include "sources/RtspDigest.h"
#include "sources/RtspReceive.h"
#include "sources/VendorReceiveCommon.h"
#include "sources/VendorStreamFraming.h"

#include "app/Md5.h"
#include "app/RegistryHelpers.h"
#include "platform/text/Text.h"
#include "recording/CodecLayer.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

constexpr uint32_t kTopBit = 0x80000000u;
constexpr int kArrivalTimes = 5;
constexpr uint32_t kVendorKeepAliveMs = 60000;
// The largest fill the handlers reckon with, one byte below the buffer size. A record announced as
// longer could never be held whole, so waiting for it would stall the stream.
constexpr int kCapacity = CIpCamSocket::kReceiveBufferBytes - 1;
// Headers of a part that do not end within this many bytes are not headers.
constexpr int kMaxHeaders = 65536;
// A frame handed to the decoder is copied with this many zero bytes behind it.
constexpr int kDecoderPadding = 64;
constexpr int kAdpcmPcmBytes = 192000;
// Twice kAdpcmPcmBytes, the limit for what one decoded packet may write.
constexpr int kAdpcmAudioBuffer = 384000;
// The record strip leaves the last bytes for later: frames are cut only in
// front of them.
constexpr int kStripTail = 40;

} // namespace

namespace vendor_receive {

// Creates the state on first use. The cast is unchecked, so on a socket that runs these handlers
// m_receiveExtra must hold a VendorState and nothing else.
VendorState& State(CIpCamSocket& s)
{
    if (!s.m_receiveExtra)
        s.m_receiveExtra = std::make_shared<VendorState>();
    return *static_cast<VendorState*>(s.m_receiveExtra.get());
}

// Remove shifts the content beneath this pointer, so handlers fetch it again in every round and
// finish with a body before removing it.
uint8_t* Buffer(CIpCamSocket& s)
{
    return s.m_receive.data();
}

// The view starts at byte 0. In states that use MakeReadRoom it therefore includes the spent bytes
// in front of x.consumed.
QByteArrayView Held(const CIpCamSocket& s)
{
    return QByteArrayView(reinterpret_cast<const char*>(s.m_receive.data()), s.m_fillA);
}

void Remove(CIpCamSocket& s, int bytes)
{
    // The clamp is part of the contract: callers pass differences such as m_fillA - 3, which go
    // negative when little is held and must then remove nothing.
    bytes = std::clamp(bytes, 0, s.m_fillA);
    if (bytes == 0)
        return;
    // With 100 bytes held and 30 to remove, the last 70 move to the start and m_fillA becomes 70.
    // The moved counter grows by those 70, which makes the cost of copying visible.
    const int rest = s.m_fillA - bytes;
    std::memmove(s.m_receive.data(), s.m_receive.data() + bytes, size_t(rest));
    State(s).counters.moved += uint64_t(rest);
    s.m_fillA = rest;
}

// Skips to the next `marker` at or after `from`; without one only the bytes
// that may begin it are kept.
void Resync(CIpCamSocket& s, QByteArrayView marker, int from)
{
    // Without a match, marker.size() - 1 bytes stay, because the marker may be split between two
    // reads. For "HTTP" and 50 held bytes, 47 go and 3 stay. A `from` above 0 passes over a marker
    // at the very start.
    ++State(s).counters.resyncs;
    const qsizetype at = Held(s).indexOf(marker, from);
    if (at >= 0)
        Remove(s, int(at));
    else
        Remove(s, s.m_fillA - int(marker.size()) + 1);
}

// Reads at the end of the held bytes; false when nothing came.
bool ReadMore(CIpCamSocket& s, int maxRead)
{
    // A false result leaves the held bytes and the counters as they were. Most handlers then
    // return at once, since without new bytes there is nothing new to cut.
    if (s.m_receive.empty())
        return false;
    const int n = s.ReadInto(s.m_fillA, maxRead);
    if (n <= 0)
        return false;
    s.m_fillA += n;
    State(s).counters.received += uint64_t(n);
    return true;
}

// States that take records where they lie hold [consumed, m_fillA): the
// bytes in front are spent and move out only when a full read would no
// longer fit behind the held bytes, so every read is as large as with the
// held bytes at the start.
void MakeReadRoom(CIpCamSocket& s, VendorState& x)
{
    // The offset is valid only for the state that set it. After a change of state, or when the
    // fill was reset below it, it would point at the wrong bytes, so it starts again at 0.
    if (x.consumedState != s.m_state || x.consumed > s.m_fillA) {
        x.consumedState = s.m_state;
        x.consumed = 0;
    }
    // Moving only when space runs short saves a memmove per record. The move keeps the unspent
    // part alone, so m_fillA shrinks by x.consumed.
    if (x.consumed > 0 && CIpCamSocket::kReceiveBufferBytes - 1 - s.m_fillA < CIpCamSocket::kMaxRead) {
        const int held = s.m_fillA - x.consumed;
        std::memmove(s.m_receive.data(), s.m_receive.data() + x.consumed, size_t(held));
        x.counters.moved += uint64_t(held);
        s.m_fillA = held;
        x.consumed = 0;
    }
}

// The held bytes are now [rest, rest + bytes).
void KeepFrom(CIpCamSocket& s, VendorState& x, const uint8_t* rest, int bytes)
{
    // `rest` must point into m_receive. A rest of 50 bytes at offset 300 gives consumed 300 and
    // m_fillA 350. With nothing left both become 0, and the next read starts at the front without
    // a move.
    x.consumed = bytes > 0 ? int(rest - s.m_receive.data()) : 0;
    s.m_fillA = x.consumed + bytes;
}

bool NoPictureYet(const CIpCamSocket& s)
{
    // One recorded time still counts as no picture: the result turns false only when the list
    // holds two. Size checks that depend on it therefore stay active up to that point.
    return s.m_arrivalTimes.size() <= 1;
}

void RecordArrival(CIpCamSocket& s)
{
    // Keeps a sliding window: with five times stored the oldest is dropped before the new one is
    // added.
    if (int(s.m_arrivalTimes.size()) >= kArrivalTimes)
        s.m_arrivalTimes.erase(s.m_arrivalTimes.begin());
    s.m_arrivalTimes.push_back(s.Now());
}

QSize CameraSize(const CIpCamSocket& s)
{
    // Without a camera the result is a default QSize, which is invalid (-1 by -1) and so differs
    // from any real picture size.
    return s.Services().camera ? s.Services().camera->FrameSize() : QSize();
}

// Stores a size the stream announces when it is one a camera may have and
// differs from the camera's; ends the connection then.
bool SizeChange(CIpCamSocket& s, QSize size)
{
    // False means carry on: there is no camera to tell, the size is the known one, or it is not
    // usable. On true the state is already 0, and the caller must return without cutting further
    // records.
    if (!s.Services().camera || size == CameraSize(s)
        || !UsablePictureSize(size.width(), size.height()))
        return false;
    s.Services().camera->RequestSizeRestart(size);
    s.m_state = 0;
    return true;
}

// Decodes one frame; with `check` the first picture's size is compared with
// the camera's and another size ends the connection undelivered.
void Decode(CIpCamSocket& s, const uint8_t* bytes, int length, bool check)
{
    // A frame that arrives after the state went to 0 is ignored, so a size change found earlier is
    // not followed by more pictures.
    if (length <= 0 || s.m_state == 0)
        return;
    // Read before decoding, because RecordArrival below changes the answer. The callback returns
    // false to refuse the picture, and a refused one is neither counted nor timed. States 261 and
    // 283 pass `check` as false, as they compare sizes from their own headers.
    const bool first = NoPictureYet(s);
    const bool delivered = s.Services().media->DecodeVideo(bytes, length, [&](QSize size) {
        return !(check && first && SizeChange(s, size));
    });
    if (delivered) {
        ++State(s).counters.pictures;
        RecordArrival(s);
    }
}

// The VOL search while no picture came yet; true when the size changed.
bool VolSearch(CIpCamSocket& s, const uint8_t* p, int held, bool layerBehind)
{
    // Once two arrival times are recorded the search is skipped, which spares scanning every later
    // frame. Until then at most 32 bytes from the found start are parsed, fewer when less is held
    // behind it.
    if (!NoPictureYet(s))
        return false;
    const int at = FindVideoObjectStart(p, held, layerBehind);
    if (at < 0)
        return false;
    BitReader bits;
    bits.Append(p + at, size_t(std::min(32, held - at)));
    return s.ParseMpeg4VolSize(bits);
}

void DeliverPcm(CIpCamSocket& s, const uint8_t* pcm, int bytes)
{
    if (bytes <= 0)
        return;
    // Bytes count as delivered only when there is a hand-off to take them. The const_cast is
    // needed because DeliverAudio takes a pointer to non-const bytes.
    if (const auto& handOff = s.Services().handOff) {
        handOff->DeliverAudio(const_cast<uint8_t*>(pcm), long(bytes));
        State(s).counters.audioBytes += uint64_t(bytes);
    }
}

// G.711 expansion in pieces that fit the audio buffer.
void DeliverLaw(CIpCamSocket& s, const uint8_t* bytes, int length, bool aLaw)
{
    // Each law byte becomes a 16-bit sample, so a piece may be half the buffer size. With a
    // 4096-byte buffer, 5000 input bytes go out as 2048, 2048 and 904, giving 4096, 4096 and 1808
    // bytes of PCM. A room of 0 must return here, or the loop below would never advance.
    const int room = int(s.m_audio.size()) / 2;
    if (room == 0)
        return;
    for (int at = 0; at < length; at += room) {
        const int n = std::min(room, length - at);
        int16_t* pcm = reinterpret_cast<int16_t*>(s.m_audio.data());
        if (aLaw)
            ExpandALaw(bytes + at, size_t(n), pcm);
        else
            ExpandMuLaw(bytes + at, size_t(n), pcm);
        DeliverPcm(s, s.m_audio.data(), 2 * n);
    }
}

// G.726 decoding in pieces that fit the audio buffer.
void DeliverG726(CIpCamSocket& s, const uint8_t* bytes, int length)
{
    // Sound is dropped while no G.726 decoder is active or the buffer cannot hold even one sample.
    if (!G726Active(s.m_g726) || s.m_audio.size() < 2)
        return;
    size_t at = 0;
    while (at < size_t(length)) {
        size_t used = 0;
        // The output limit is rounded down to an even number, so only whole 16-bit samples are
        // written. `used` tells how much input was taken; when it is 0 the loop has to stop, since
        // a further round would repeat the same call.
        const size_t out = G726DecodeBuffer(s.m_g726, bytes + at, size_t(length) - at,
            reinterpret_cast<int16_t*>(s.m_audio.data()), s.m_audio.size() & ~size_t(1), &used);
        DeliverPcm(s, s.m_audio.data(), int(out));
        if (used == 0)
            break;
        at += used;
    }
}

} // namespace vendor_receive

using namespace vendor_receive;

namespace {

int FindText(QByteArrayView held, const char* text, int from = 0)
{
    // The view is measured up to the terminating zero, so a text with a zero byte inside cannot be
    // searched for this way. State 283 gives the length explicitly for that reason.
    return int(held.indexOf(QByteArrayView(text), from));
}

// A Content-Length (or Content-length) value of the part headers; -1 when
// absent. Values that cannot be a body stay out of range.
int64_t PartLength(QByteArrayView headers, bool lowerCaseL)
{
    const char* name = lowerCaseL ? "Content-length:" : "Content-Length:";
    const qsizetype at = headers.indexOf(QByteArrayView(name));
    if (at < 0)
        return -1;
    // Both spellings are 15 characters long, colon included, so one offset serves either.
    qsizetype i = at + 15;
    while (i < headers.size() && (headers[i] == ' ' || headers[i] == '\t'))
        ++i;
    // A negative value becomes 0, which NextPart treats like a missing length: it drops the
    // headers. A name without digits behind it ends the same way.
    if (i < headers.size() && headers[i] == '-')
        return 0;
    if (i < headers.size() && headers[i] == '+')
        ++i;
    int64_t value = 0;
    bool digits = false;
    while (i < headers.size() && headers[i] >= '0' && headers[i] <= '9') {
        // Digits stop counting once the value reaches 2^40, so a long row cannot overflow: twenty
        // nines end at 9999999999999. That is still far beyond the buffer, and NextPart refuses
        // it.
        if (value < (int64_t(1) << 40))
            value = value * 10 + (headers[i] - '0');
        digits = true;
        ++i;
    }
    return digits ? value : 0;
}

// One part "headers CR LF CR LF body" at the start of the held bytes.
struct Part {
    // NeedMore leaves the buffer untouched and asks for another read. Dropped has already removed
    // bytes, so the caller simply tries again. Whole leaves the part in place, and the caller must
    // remove bodyStart + bodyLength bytes when done; the offsets mean nothing after that.
    enum Kind { NeedMore, Dropped, Whole } kind = NeedMore;
    int bodyStart = 0;
    int bodyLength = 0;
};

Part NextPart(CIpCamSocket& s, bool lowerCaseL)
{
    Part part;
    const QByteArrayView held = Held(s);
    const int end = FindText(held, "\r\n\r\n");
    if (end < 0) {
        if (s.m_fillA > kMaxHeaders) {
            // Three bytes stay because the blank line CR LF CR LF may be cut by the read, with up
            // to three of its characters already here.
            Remove(s, s.m_fillA - 3);
            part.kind = Part::Dropped;
        }
        return part;
    }
    // If the blank line is found at 120, the body starts at 124, and with a length of 1000 the
    // part is whole at 1124 held bytes.
    part.bodyStart = end + 4;
    const int64_t length = PartLength(held.first(end), lowerCaseL);
    // Only a body that fits the room behind the headers is waited for.
    if (length <= 0 || length > kCapacity - part.bodyStart) {
        // Only the headers go, as the extent of the body is unknown. The caller looks for the next
        // part in whatever follows.
        Remove(s, part.bodyStart);
        part.kind = Part::Dropped;
        return part;
    }
    if (s.m_fillA < part.bodyStart + length)
        return part;
    part.bodyLength = int(length);
    part.kind = Part::Whole;
    return part;
}

bool HeadersHold(const CIpCamSocket& s, const Part& part, const char* text)
{
    // Looks for the text anywhere in the headers and case-sensitively, so it is not tied to one
    // header line.
    return Held(s).first(part.bodyStart).indexOf(QByteArrayView(text)) >= 0;
}

// ---------------------------------------------------------------------------
// State 8: parts whose bodies carry "Cellvision" frames and audio.

void CutCellvisionFrames(CIpCamSocket& s, VendorState& x)
{
    // The assembly is cut in front of each following marker, so a frame is decoded only once the
    // next marker has arrived, and the last piece always waits. Frames may thus run across several
    // HTTP parts.
    uint8_t* a = s.m_assembly.data();
    while (s.m_state == 8) {
        const QByteArrayView assembly(reinterpret_cast<const char*>(a), x.assemblyFill);
        const int end = NextCellviMarker(assembly);
        if (end < 0)
            return;
        // A piece that does not begin with the full word, such as the tail of a frame joined
        // midway, is removed below without being decoded.
        if (end >= 10 && std::memcmp(a, "Cellvision", 10) == 0) {
            const int start = CellviDataStart(assembly, end);
            const bool first = NoPictureYet(s);
            bool changed = false;
            // The test of start + 4 against end comes before the read of a[start + 3], keeping
            // that read inside this piece. Only 32 bytes at most are needed for the size.
            if (first && end >= 51 && start + 4 <= end && a[start + 3] == 0x00) {
                BitReader bits;
                bits.Append(a + start, size_t(std::min(32, end - start)));
                changed = s.ParseMpeg4VolSize(bits);
            }
            if (changed)
                return;
            if (start + 10 < end) {
                // The decoder reads a little past the frame: a zeroed copy.
                x.padded.assign(size_t(end - start + kDecoderPadding), 0);
                std::memcpy(x.padded.data(), a + start, size_t(end - start));
                Decode(s, x.padded.data(), end - start);
            }
        }
        std::memmove(a, a + end, size_t(x.assemblyFill - end));
        x.counters.moved += uint64_t(x.assemblyFill - end);
        x.assemblyFill -= end;
    }
}

// Walks through the HTTP parts: octet-stream bodies collect in the assembly for
// CutCellvisionFrames, audio bodies go straight out, and parts of another type are only removed.
void On8(CIpCamSocket& s)
{
    if (!ReadMore(s))
        return;
    VendorState& x = State(s);
    while (s.m_state == 8 && s.m_fillA >= 33) {
        if (std::memcmp(Buffer(s), "HTTP", 4) != 0) {
            Resync(s, "HTTP");
            continue;
        }
        const Part part = NextPart(s, true);
        if (part.kind == Part::Dropped)
            continue;
        if (part.kind == Part::NeedMore)
            break;
        const uint8_t* body = Buffer(s) + part.bodyStart;
        int length = part.bodyLength;
        if (HeadersHold(s, part, "application/octet-stream") && !s.m_assembly.empty()) {
            // When the new body would not fit behind the held pieces, those are given up and the
            // assembly starts again with this body.
            if (x.assemblyFill + length > CIpCamSocket::kAssemblyBufferBytes)
                x.assemblyFill = 0;
            if (length <= CIpCamSocket::kAssemblyBufferBytes) {
                std::memcpy(s.m_assembly.data() + x.assemblyFill, body, size_t(length));
                x.assemblyFill += length;
            }
        } else if (HeadersHold(s, part, "audio/basic")) {
            // A body starting with "Ce" has 40 bytes in front of its sound. A body of 200 bytes
            // then yields 160 bytes of audio.
            if (length >= 40 && body[0] == 'C' && body[1] == 'e') {
                body += 40;
                length -= 40;
            }
            if (G726Active(s.m_g726))
                DeliverG726(s, body, length);
            else
                DeliverPcm(s, body, length);
        }
        // Must come after the body was copied or played, since `body` points into the bytes that
        // are removed here.
        Remove(s, part.bodyStart + part.bodyLength);
        CutCellvisionFrames(s, x);
    }
}

// ---------------------------------------------------------------------------
// States 16 and 164: Digest login over a reconnection, then 32-byte records.

QString Md5(const QString& text)
{
    return CMd5().DigestString(text);
}

// The password needs no more than this test because it goes only into a hash. Texts written
// between quotes in the request are tested with Unsafe, as a quote would end the value early.
bool HoldsLineBreak(const QString& text)
{
    return text.contains(u'\r') || text.contains(u'\n');
}

bool Unsafe(const QString& text)
{
    return text.contains(u'\r') || text.contains(u'\n') || text.contains(u'"');
}

// Reads the challenge of an answer; false when it has none or a value that
// would break the request.
bool ReadChallenge(const QString& answer, VendorDigest& d)
{
    // Fills in the challenge fields and leaves user and password alone. The fields may be
    // overwritten even when the result is false, so callers must not use `d` then.
    RtspDigest digest;
    if (!digest.ReadChallenge(answer))
        return false;
    d.realm = digest.Realm();
    d.nonce = digest.Nonce();
    d.qop = digest.Qop();
    d.opaque = digest.Opaque();
    return !Unsafe(d.realm) && !Unsafe(d.qop) && !Unsafe(d.opaque);
}

QString Response(const VendorDigest& d, const QString& method, const QString& uri,
    const QString& cnonce)
{
    // The Digest formula with qop: MD5 of HA1, nonce, count, cnonce, qop and HA2, joined by
    // colons. The count is fixed at 00000001, and the request text must name the same count,
    // cnonce and uri, or the camera computes another hash.
    const QString ha1 = Md5(d.user + u':' + d.realm + u':' + d.password);
    const QString ha2 = Md5(method + u':' + uri);
    return Md5(ha1 + u':' + d.nonce + QStringLiteral(":00000001:") + cnonce + u':' + d.qop + u':'
        + ha2);
}

VendorDigest Credentials(const CIpCamSocket& s)
{
    VendorDigest d;
    d.user = s.ReadText("ipid", QStringLiteral("admin"));
    d.password = s.ReadText("ippw", QString());
    return d;
}

void Reconnect(CIpCamSocket& s, const QString& request)
{
    // A filled m_pendingRequest is also the mark of the second pass: On16 and On71 take an empty
    // one to mean that the challenge has not been answered yet.
    s.m_pendingRequest = request;
    if (const auto& reconnect = s.Services().reconnect)
        reconnect(request);
    // This connection is done: the new one carries the login.
    s.m_fillA = 0;
    s.m_state = 0;
}

void On164Records(CIpCamSocket& s);

// Runs in two passes. The first answer supplies the challenge and leads to a reconnection with the
// signed request; the second either refuses the login or is followed by the 32-byte records of
// state 164.
void On16(CIpCamSocket& s)
{
    if (!ReadMore(s, 16384))
        return;
    const int end = FindText(Held(s), "\r\n\r\n");
    if (end < 0)
        return;
    const QString answer = QString::fromLatin1(Held(s).first(end + 4));
    if (s.m_pendingRequest.isEmpty()) {
        VendorDigest d = Credentials(s);
        if (!ReadChallenge(answer, d) || HoldsLineBreak(d.user) || Unsafe(d.user)
            || HoldsLineBreak(d.password)) {
            s.SetError(kTopBit, QStringLiteral("Check user/password"));
            s.m_state = 0;
            return;
        }
        Reconnect(s, DigestRequest16(s.m_path, d));
        return;
    }
    // A 401 to the signed request means that the credentials were refused. The state goes to 0
    // rather than back to the first pass, so a wrong password does not cause endless
    // reconnections.
    if (answer.contains(QStringLiteral("1.1 401 "))) {
        s.SetError(kTopBit, QStringLiteral("Check user/password"));
        s.m_state = 0;
        return;
    }
    // The first records may have come in the same read as the headers. They are handled at once,
    // not left until the camera sends more.
    Remove(s, end + 4);
    s.m_state = 164;
    On164Records(s);
}

void On164Records(CIpCamSocket& s)
{
    constexpr int kHeader = 32;
    while (s.m_state == 164 && s.m_fillA >= kHeader) {
        const uint8_t* p = Buffer(s);
        // The length counts the payload alone, without the 32 header bytes. It is compared
        // unsigned before the conversion to int, so a huge value cannot turn negative and pass.
        const uint32_t length = ReadLe32(p + 4);
        // No marker to find the next record by: a length beyond the buffer
        // ends the connection.
        if (length > uint32_t(kCapacity - kHeader)) {
            s.m_state = 0;
            return;
        }
        const int total = kHeader + int(length);
        if (s.m_fillA < total)
            return;
        // Bits 4 and 5 of the first byte: 0x10 gives class 1, and 0x0F gives class 0.
        const int recordClass = (p[0] >> 4) & 3;
        const int kind = p[1];
        const uint8_t* payload = p + kHeader;
        if (kind == 0) {
            // Only payloads that open with an MPEG-4 start code are decoded: 0xB6 begins a VOP and
            // 0x20 a video object layer.
            if (recordClass == 1 && ReadLe16(p + 2) == 0 && ReadLe32(p + 8) == 0 && length >= 4
                && payload[0] == 0 && payload[1] == 0 && payload[2] == 1
                && (payload[3] == 0xB6 || payload[3] == 0x20))
                Decode(s, payload, int(length));
        } else if (kind == 1) {
            // Has no effect until a G.726 decoder is active, which a kind 2 record below can bring
            // about.
            DeliverG726(s, payload, int(length));
        } else if (kind == 2 && recordClass == 0 && ReadLe32(p + 20) == 0
            && ReadLe32(p + 24) == 0 && ReadLe32(p + 28) == 0 && length >= 1) {
            // The limits on `total` include the header: bytes 52 to 55 exist only in a record of
            // at least 56 bytes. The rate is sent in kilobits, so 32 becomes 32000. The audio
            // buffer is sized only after the decoder accepted the rate.
            if (payload[0] == 1 && total >= 56) {
                const uint32_t kbits = ReadLe32(p + 52);
                if (s.m_audioOn && kbits > 0 && kbits < 1000
                    && G726InitForRate(int(kbits) * 1000, s.m_g726) == 0 && s.m_audio.empty())
                    zk::SizeUnfilled(s.m_audio, size_t(CIpCamSocket::kAudioBufferBytes));
            } else if (payload[0] == 0 && total >= 48 && ReadLe32(p + 40) == 0
                && ReadLe32(p + 44) == 24) {
                // Height comes first in the record, at 36, and width second, at 38.
                if (SizeChange(s, QSize(ReadLe16(p + 38), ReadLe16(p + 36))))
                    return;
            }
        }
        if (s.m_state == 0)
            return;
        Remove(s, total);
    }
}

void On164(CIpCamSocket& s)
{
    if (ReadMore(s))
        On164Records(s);
}

// ---------------------------------------------------------------------------
// State 17: an MPEG-4 elementary stream.

bool AnyVideoStart(uint8_t b)
{
    // Covers sequence, group and VOP starts, but not the object and layer codes below 0x30. That
    // is why On17 searches for a video object separately.
    return b >= 0xB0 && b <= 0xBF;
}

void On17(CIpCamSocket& s)
{
    if (!ReadMore(s))
        return;
    // Done before the stream is aligned, because the object header may lie anywhere in the held
    // bytes and aligning could remove it.
    if (VolSearch(s, Buffer(s), s.m_fillA, true))
        return;
    const uint8_t* p = Buffer(s);
    if (s.m_fillA >= 4 && !(p[0] == 0 && p[1] == 0 && p[2] == 1)) {
        // The nearer of the two starts wins, so an object header in front of the next picture is
        // kept for the decoder.
        int at = FindStartCode(p, s.m_fillA, 0, AnyVideoStart);
        const int object = FindVideoObjectStart(p, s.m_fillA, true);
        if (object >= 0 && (at < 0 || object < at))
            at = object;
        ++State(s).counters.resyncs;
        // With no start found the last seven bytes stay, as a pattern may have begun there. With
        // fewer than seven held, Remove clamps the negative count and nothing is lost.
        Remove(s, at >= 0 ? at : s.m_fillA - 7);
    }
    while (s.m_state == 17) {
        const int end = Mpeg4FrameEnd(Buffer(s), s.m_fillA, true);
        if (end < 0)
            break;
        Decode(s, Buffer(s), end);
        if (s.m_state == 0)
            return;
        Remove(s, end);
    }
    s.m_fillA = CapHeld(Buffer(s), s.m_fillA);
}

// ---------------------------------------------------------------------------
// States 71, 1071 and 20: the Digest login with its companion, then MPEG-4.

QString HostPort(const CIpCamSocket& s)
{
    return QStringLiteral("%1:%2").arg(s.m_host).arg(s.m_port);
}

// Goes through three stages on the same state: without a pending request it answers the challenge,
// with a '1' request pending it reads the session number, and once the companion runs it discards
// what arrives.
void On71(CIpCamSocket& s)
{
    if (!ReadMore(s, 16384))
        return;
    VendorState& x = State(s);
    const QString answer = QString::fromLatin1(Held(s));
    if (s.m_pendingRequest.isEmpty()) {
        if (FindText(Held(s), "\r\n\r\n") < 0 || !answer.contains(QStringLiteral("Content-Type")))
            return;
        VendorDigest d = Credentials(s);
        if (!ReadChallenge(answer, d) || HoldsLineBreak(d.user) || Unsafe(d.user)
            || HoldsLineBreak(d.password)) {
            s.SetError(kTopBit, QStringLiteral("Check user/password"));
            s.m_state = 0;
            return;
        }
        // The leading '1' names the step, and the second pass checks for it.
        Reconnect(s, DigestRequest71('1', HostPort(s), s.m_host, s.m_path, QString(), d));
        return;
    }
    // Once the companion runs, what comes here is not used.
    if (!s.m_pendingRequest.startsWith(u'1') || x.companionStarted) {
        s.m_fillA = 0;
        return;
    }
    if (answer.contains(QStringLiteral("1.1 401 "))) {
        s.SetError(kTopBit, QStringLiteral("Check user/password"));
        s.m_state = 0;
        return;
    }
    QString session;
    const qsizetype at = answer.indexOf(QStringLiteral("Session: "));
    if (at >= 0) {
        // Takes digits only, at most 64: "Session: 12345;x" gives "12345". The 9 is the length of
        // "Session: ".
        for (qsizetype i = at + 9; i < answer.size() && answer[i].isDigit() && session.size() < 64;
             ++i)
            session += answer[i];
    }
    // Waiting for the closing tag makes sure the session number was not cut off by the end of a
    // read. The held bytes stay, so the next read searches the whole answer again.
    if (session.isEmpty() || !answer.contains(QStringLiteral("</html>")))
        return;
    VendorDigest d = Credentials(s);
    // The challenge came on the earlier connection and is not kept as fields, so it is recovered
    // from the request that was built from it.
    d.realm = DigestQuotedValue(s.m_pendingRequest, QStringLiteral("realm"));
    d.nonce = DigestQuotedValue(s.m_pendingRequest, QStringLiteral("nonce"));
    d.qop = DigestQuotedValue(s.m_pendingRequest, QStringLiteral("qop"));
    d.opaque = DigestQuotedValue(s.m_pendingRequest, QStringLiteral("opaque"));
    const auto& link = s.Services().companions;
    auto* companion = link ? dynamic_cast<CIpCamSocket*>(link->data) : nullptr;
    if (!companion)
        return;
    // Set before the companion is used, so that later reads on this socket cannot start it twice.
    x.companionStarted = true;
    companion->m_host = s.m_host;
    companion->m_port = s.m_port;
    // The companion gets two texts: the GET for the video as its pending request, and the POST
    // with the PLAY command, which On1071 sends over a further socket.
    companion->m_pendingRequest = DigestRequest71('3', HostPort(s), s.m_host,
        QStringLiteral("/Stream/Video"), QStringLiteral("?Session=") + session, d);
    companion->m_sessionText = DigestControl71(HostPort(s), s.m_host, s.m_path, session, d);
    if (!companion->m_connectStarted) {
        companion->m_connectStarted = true;
        // Event reporting is requested before Connect, so that the outcome of the connection is
        // reported as well.
        companion->AsyncSelect(zk::FD_ALL_EVENTS);
        companion->Connect(zk::ToAnsi(companion->m_host).toStdString(), uint16_t(companion->m_port));
    }
    s.m_fillA = 0;
}

void On20Frames(CIpCamSocket& s);

void On1071(CIpCamSocket& s)
{
    if (!ReadMore(s, 16384))
        return;
    // The page must be complete before the control request goes out, and an existing request
    // socket means it was already sent.
    if (FindText(Held(s), "</html>") < 0 || s.m_requestSocket)
        return;
    s.StartRequestSocketBytes(zk::ToAnsi(s.m_sessionText), s.m_host, s.m_port);
    s.m_state = 20;
    // What is held is the answer page, not video, so state 20 begins with an empty buffer.
    s.m_fillA = 0;
}

bool PictureOrGroupStart(uint8_t b)
{
    // In MPEG-4, 0xB0 begins a visual object sequence and 0xB6 a VOP.
    return b == 0xB0 || b == 0xB6;
}

void On20Frames(CIpCamSocket& s)
{
    while (s.m_state == 20 && s.m_fillA >= 4) {
        // Starting at 8 steps over the frame's own start code. With 0xB0 at 0 and 0xB6 at 40, the
        // first 40 bytes go to the decoder by themselves, and the VOP follows once the next start
        // is held.
        int end = FindStartCode(Buffer(s), s.m_fillA, 8, PictureOrGroupStart);
        if (end < 0)
            break;
        int held = s.m_fillA;
        // Changes `held` and `end` as it closes gaps, so the fill is stored back and `p` is taken
        // only afterwards.
        State(s).counters.moved += uint64_t(RemoveZeroRunTails(Buffer(s), held, end));
        s.m_fillA = held;
        const uint8_t* p = Buffer(s);
        // Bytes that do not begin with a video start code, as after joining mid-frame, are removed
        // undecoded.
        if (p[0] == 0 && p[1] == 0 && p[2] == 1 && AnyVideoStart(p[3])) {
            if (VolSearch(s, p, end, false))
                return;
            Decode(s, p, end);
            if (s.m_state == 0)
                return;
        }
        Remove(s, end);
    }
    s.m_fillA = CapHeld(Buffer(s), s.m_fillA);
}

void On20(CIpCamSocket& s)
{
    if (ReadMore(s))
        On20Frames(s);
}

// ---------------------------------------------------------------------------
// State 69: "MJPG" records carrying JPEG pieces and G.726 audio.

void On69(CIpCamSocket& s)
{
    constexpr int kHeader = 48;
    if (!ReadMore(s))
        return;
    VendorState& x = State(s);
    while (s.m_state == 69 && s.m_fillA >= kHeader + 1) {
        uint8_t* p = Buffer(s);
        if (std::memcmp(p, "MJPG", 4) != 0) {
            Resync(s, "MJPG");
            continue;
        }
        // `total` is the size of the whole picture in 24 bits, `length` that of this piece in 16.
        // Bytes 00 90 01 give 102400, more than one piece can carry, so such a picture comes in
        // several records.
        const int total = int(p[4] | p[5] << 8 | p[6] << 16);
        const int length = ReadLe16(p + 16);
        if (s.m_fillA < kHeader + length)
            break;
        const uint8_t* payload = p + kHeader;
        const int type = p[22];
        // Only a piece that opens like a JPEG, with an empty assembly, sets the expected size.
        // While that is 0, picture pieces are skipped, which keeps a picture joined in the middle
        // from being assembled.
        if (length >= 3 && payload[0] == 0xFF && payload[1] == 0xD8 && payload[2] == 0xFF
            && x.assemblyFill == 0)
            x.expected = total;
        // Sound is taken only when it is complete within one record.
        if ((type == 2 || type == 3) && length == total) {
            DeliverG726(s, payload, length);
        } else if (type == 1 && x.expected > 0 && !s.m_assembly.empty()) {
            if (x.assemblyFill + length > std::min(x.expected, CIpCamSocket::kAssemblyBufferBytes)) {
                // Longer than announced, or larger than the assembly: the
                // picture is dropped and the next one starts clean.
                x.assemblyFill = 0;
                x.expected = 0;
            } else {
                std::memcpy(s.m_assembly.data() + x.assemblyFill, payload, size_t(length));
                x.assemblyFill += length;
                // Pieces of 60000 and 42400 bytes complete a picture of 102400.
                if (x.assemblyFill == x.expected) {
                    const uint8_t* a = s.m_assembly.data();
                    const int n = x.assemblyFill;
                    // A picture of the right length is still handed on only if it ends with the
                    // JPEG end marker FF D9. Either way the assembly is then reset.
                    if (n >= 2 && a[n - 2] == 0xFF && a[n - 1] == 0xD9) {
                        const auto& services = s.Services();
                        if (services.handOff && services.camera) {
                            QSize size;
                            const JpegHandOffResult r = services.handOff->Deliver(
                                QByteArrayView(reinterpret_cast<const char*>(a), n),
                                {services.camera->FrameSize(), false}, size);
                            if (r == JpegHandOffResult::SizeChanged) {
                                services.camera->RequestSizeRestart(size);
                                s.m_state = 0;
                            } else if (r == JpegHandOffResult::Delivered) {
                                ++x.counters.pictures;
                                RecordArrival(s);
                            }
                        }
                    }
                    x.assemblyFill = 0;
                    x.expected = 0;
                }
            }
        }
        Remove(s, kHeader + length);
    }
}

// ---------------------------------------------------------------------------
// States 86 and 170: parts typed by their Content-Type.

void On86(CIpCamSocket& s)
{
    if (!ReadMore(s))
        return;
    // The handler serves 86 and 170, so the state is remembered and the loop stops as soon as it
    // changes.
    const int state = s.m_state;
    while (s.m_state == state && s.m_fillA >= 33) {
        const Part part = NextPart(s, false);
        if (part.kind == Part::Dropped)
            continue;
        if (part.kind == Part::NeedMore)
            break;
        const uint8_t* body = Buffer(s) + part.bodyStart;
        const int length = part.bodyLength;
        if (state == 86) {
            const bool mpeg = HeadersHold(s, part, "video/mpeg") || HeadersHold(s, part, "image/mpeg4");
            if (mpeg || HeadersHold(s, part, "video/x-h264") || HeadersHold(s, part, "image/avc")) {
                // The size search applies to MPEG-4 only, since H.264 has no video object headers.
                if (mpeg && VolSearch(s, body, length, false))
                    return;
                Decode(s, body, length);
            } else if (HeadersHold(s, part, "audio/wav") || HeadersHold(s, part, "audio/basic")) {
                // With an audio buffer the body is expanded as mu-law; without one the bytes go
                // out unchanged.
                if (!s.m_audio.empty())
                    DeliverLaw(s, body, length, false);
                else
                    DeliverPcm(s, body, length);
            }
        } else if (length >= 12) {
            const uint32_t n = ReadLe32(body + 4);
            const uint32_t kind = ReadLe32(body + 8);
            // Records have a 28-byte header, and n must fit behind it. For bodies of 12 to 27
            // bytes the difference wraps to a huge number and lets any n through, so the last test
            // is what rejects them.
            if (kind != 65 && kind != 74 && n > 0 && n <= uint32_t(length - 28) && length >= 28) {
                if (VolSearch(s, body + 28, int(n), false))
                    return;
                Decode(s, body + 28, int(n));
            }
        }
        if (s.m_state == 0)
            return;
        Remove(s, part.bodyStart + length);
    }
}

// ---------------------------------------------------------------------------
// State 109: MPEG-4 with 00 00 01 F5 records inside.

void On109(CIpCamSocket& s)
{
    if (!ReadMore(s))
        return;
    // Records are stripped first, so the frame search below sees plain MPEG-4. While one is still
    // arriving nothing is cut, because part of it would end up inside a frame.
    if (s.m_fillA >= 40) {
        bool waiting = false;
        int moved = 0;
        s.m_fillA = StripF5Records(Buffer(s), s.m_fillA, &waiting, &moved);
        State(s).counters.moved += uint64_t(moved);
        if (waiting)
            return;
    }
    while (s.m_state == 109 && s.m_fillA >= 4) {
        if (VolSearch(s, Buffer(s), s.m_fillA, false))
            return;
        const uint8_t* p = Buffer(s);
        if (!(p[0] == 0 && p[1] == 0 && p[2] == 1 && AnyVideoStart(p[3]))) {
            const int at = FindStartCode(p, s.m_fillA, 0, PictureOrGroupStart);
            ++State(s).counters.resyncs;
            // Keeps three bytes when no start is found, as a four-byte start code may be split
            // there.
            Remove(s, at >= 0 ? at : s.m_fillA - 3);
            if (at < 0)
                return;
            continue;
        }
        // Only frames the record strip has looked at in full.
        const int end = Mpeg4FrameEnd(p, s.m_fillA, false);
        // With 1000 bytes held, a frame ending at 970 has to wait, because a record may begin
        // within the last 40 bytes. One ending at 960 is taken.
        if (end < 0 || end > s.m_fillA - kStripTail)
            return;
        Decode(s, p, end);
        if (s.m_state == 0)
            return;
        Remove(s, end);
    }
}

// ---------------------------------------------------------------------------
// State 226: "HTTP" units with interleaved RTP of JPEG and G.726.

bool UnitAt(const uint8_t* p, int held, int at)
{
    // A unit shows itself by 'H' at its start and '$' 20 bytes later. The bound is tested first,
    // so the second read stays within the held bytes.
    return at + 20 < held && p[at] == 'H' && p[at + 20] == '$';
}

void On226(CIpCamSocket& s)
{
    if (!ReadMore(s))
        return;
    VendorState& x = State(s);
    while (s.m_state == 226) {
        const uint8_t* p = Buffer(s);
        const int held = s.m_fillA;
        if (held > 20 && !UnitAt(p, held, 0)) {
            ++x.counters.resyncs;
            int at = -1;
            for (int i = 1; i + 20 < held && at < 0; ++i) {
                if (UnitAt(p, held, i))
                    at = i;
            }
            // The last 20 bytes cannot be tested yet, as their '$' would lie beyond the fill, so
            // they stay.
            Remove(s, at >= 0 ? at : held - 20);
            if (at < 0)
                return;
            continue;
        }
        if (held < 45)
            return;
        int end = -1;
        // A unit has no length that is used here: it ends where the next one begins, so the newest
        // always waits. The upper bound of held - 24 keeps p[i + 20] in range.
        for (int i = 24; i < held - 24 && end < 0; ++i) {
            if (p[i] == 'H' && p[i + 1] == 'T' && p[i + 2] == 'T' && p[i + 3] == 'P'
                && p[i + 20] == '$')
                end = i;
        }
        if (end < 0) {
            // In a full buffer without a next unit no further read could help, so all but the last
            // 24 bytes go.
            if (held >= kCapacity)
                Remove(s, held - 24);
            return;
        }
        if (p[21] == 0) {
            const std::optional<RtpPayload> rtp = ParseRtp(p + 24, end - 24);
            // The second RTP byte holds the marker bit and the payload type. 0x1A is type 26,
            // JPEG, and 0x9A the same type with the marker set, which closes the picture.
            const uint8_t kind = p[25];
            if (rtp && (kind == 0x1A || kind == 0x9A) && !s.m_assembly.empty()) {
                // The last packet leaves room for the two end bytes FF D9 that are appended behind
                // it.
                const int room = CIpCamSocket::kAssemblyBufferBytes - (kind == 0x9A ? 2 : 0);
                if (x.assemblyFill + rtp->length < room) {
                    std::memcpy(
                        s.m_assembly.data() + x.assemblyFill, rtp->data, size_t(rtp->length));
                    x.assemblyFill += rtp->length;
                    if (kind == 0x9A) {
                        s.m_assembly[size_t(x.assemblyFill)] = 0xFF;
                        s.m_assembly[size_t(x.assemblyFill) + 1] = 0xD9;
                        x.assemblyFill += 2;
                        const auto& services = s.Services();
                        if (services.handOff && services.camera) {
                            QSize size;
                            const JpegHandOffResult r = services.handOff->Deliver(
                                QByteArrayView(reinterpret_cast<const char*>(s.m_assembly.data()),
                                    x.assemblyFill),
                                {services.camera->FrameSize(), false}, size);
                            if (r == JpegHandOffResult::SizeChanged) {
                                services.camera->RequestSizeRestart(size);
                                s.m_state = 0;
                            } else if (r == JpegHandOffResult::Delivered) {
                                ++x.counters.pictures;
                            }
                        }
                        RecordArrival(s);
                        x.assemblyFill = 0;
                    }
                } else if (kind == 0x9A) {
                    // The closing packet did not fit, so the picture is given up and the next one
                    // starts at the front.
                    x.assemblyFill = 0;
                }
            } else if (rtp && kind == 0x62 && !s.m_audio.empty()) {
                // An odd length is rounded down: 161 bytes become 160.
                DeliverG726(s, rtp->data, rtp->length & ~1);
            }
        }
        if (s.m_state == 0)
            return;
        Remove(s, end);
    }
}

// ---------------------------------------------------------------------------
// State 242: H.264 with 00 00 01 F5 records inside.

void On242(CIpCamSocket& s)
{
    VendorState& x = State(s);
    MakeReadRoom(s, x);
    if (ReadMore(s)) {
        // The view covers the unspent bytes and presents them as if the records were not there.
        // Positions such as `at` and `end` count in that view, not in the buffer.
        F5StrippedView view(Buffer(s), x.consumed, s.m_fillA);
        if (view.Waiting()) {
            // The records before the one still arriving go now; units are cut
            // once it is whole.
            int moved = 0;
            s.m_fillA = x.consumed
                + StripF5Records(Buffer(s) + x.consumed, s.m_fillA - x.consumed, nullptr, &moved);
            x.counters.moved += uint64_t(moved);
        } else {
            // Units are taken where they lie; only a unit running across a
            // record, and what is left, are made contiguous.
            int at = 0;
            while (s.m_state == 242) {
                const int end = view.H264UnitEnd(at);
                // As in state 109, a unit is taken only when it ends at least 40 bytes before the
                // end, since a record may be starting there.
                if (end < 0 || at + end > view.Size() - kStripTail)
                    break;
                Decode(s, view.Contiguous(at, end, &x.counters.moved), end);
                if (s.m_state == 0)
                    return;
                at += end;
            }
            KeepFrom(s, x, view.Contiguous(at, view.Size() - at, &x.counters.moved),
                view.Size() - at);
        }
    }
    // Runs after a read that brought nothing, too, so the connection is kept alive while the
    // camera is silent.
    if (s.m_state == 242)
        s.PaceKeepAlive(kVendorKeepAliveMs);
}

// ---------------------------------------------------------------------------
// State 250: text, then interleaved RTP (state 18).

void On250(CIpCamSocket& s)
{
    if (!ReadMore(s))
        return;
    if (s.m_fillA <= 1024)
        return;
    // The marker is a single byte and cannot be split, so 1024 bytes without it can be dropped as
    // a whole.
    const qsizetype dollar = Held(s).first(1024).indexOf('$');
    if (dollar < 0) {
        ++State(s).counters.resyncs;
        Remove(s, 1024);
        return;
    }
    Remove(s, int(dollar));
    // The bytes stay at the front of m_receive; only their count moves to m_fillB. This has to be
    // done before the RTSP code takes over the socket.
    s.m_fillB = s.m_fillA;
    s.m_fillA = 0;
    RtspBeginH264Stream(s);
}

// ---------------------------------------------------------------------------
// State 261: "VSMP" records of H.264 and Microsoft ADPCM.

int RateOfIndex(int index)
{
    static const int kRates[] = {8000, 11025, 16000, 22050, 44100, 48000};
    // Index 2 gives 16000; anything outside 0 to 5 gives 44100.
    return index >= 0 && index < 6 ? kRates[index] : 44100;
}

// Opens the decoder with the first sound record, using the channel count and rate index from that
// record, and decodes the bytes behind the 143-byte header.
void Audio261(CIpCamSocket& s, const uint8_t* p, int total)
{
    if (total < 143)
        return;
    if (!s.m_audioDecoder) {
        zk::SizeUnfilled(s.m_audio, size_t(kAdpcmAudioBuffer));
        const int channels = p[133];
        const int rate = RateOfIndex(p[135]);
        IXServerCamera* camera = s.Services().camera;
        // The decoder opens only if the stored audio settings match the stream. Otherwise the new
        // format is written to the registry and a timer is armed for the restart, and no sound is
        // decoded until then.
        if (s.ReadNumber("audio_samplerate", 8000) != rate || s.ReadNumber("audio_bits", 16) != 16
            || s.ReadNumber("audio_channels", 1) != channels) {
            if (camera) {
                const QString root = camera->RegistryRoot();
                const QString key = camera->KeyPath();
                SetRegDword(root, key, QStringLiteral("audio_samplerate"), zk::DWORD(rate));
                SetRegDword(root, key, QStringLiteral("audio_bits"), 16);
                SetRegDword(root, key, QStringLiteral("audio_channels"), zk::DWORD(channels));
                camera->ArmTimer(kResizeRestartTimerId, 250);
            }
            return;
        }
        // The length of this first packet's data becomes the block size of the decoder.
        s.m_audioDecoder = s.Services().media->OpenBlockAudioDecoder(
            int(zk::codec::CodecId::AdpcmMs), rate, channels, total - 143);
        if (!s.m_audioDecoder)
            return;
    }
    s.Services().media->DecodeAudioPacket(p + 143, total - 143, s.m_audio.data(),
        std::min<int>(kAdpcmPcmBytes, int(s.m_audio.size())),
        [&](int bytes) { DeliverPcm(s, s.m_audio.data(), bytes); });
}

void On261(CIpCamSocket& s)
{
    constexpr int kHeader = 12;
    if (!ReadMore(s))
        return;
    while (s.m_state == 261 && s.m_fillA >= 4 && std::memcmp(Buffer(s), "VSMP", 4) != 0)
        Resync(s, "VSMP");
    while (s.m_state == 261 && s.m_fillA >= 33) {
        const uint8_t* p = Buffer(s);
        if (std::memcmp(p, "VSMP", 4) != 0) {
            Resync(s, "VSMP");
            continue;
        }
        const uint32_t length = ReadLe32(p + 4);
        // The length includes the 12-byte header, so a smaller one cannot be right; it is compared
        // unsigned before it becomes an int.
        if (length < uint32_t(kHeader) || length > uint32_t(kCapacity)) {
            Resync(s, "VSMP");
            continue;
        }
        const int total = int(length);
        if (s.m_fillA < total)
            return;
        // Keeps the low half of the top byte: 0x12000005 becomes 0x02000000, a picture.
        const uint32_t info = ReadLe32(p + 8) & 0x0F000000u;
        if (info == 0x02000000u && total >= 143) {
            const QSize size(int16_t(ReadLe16(p + 119)), int16_t(ReadLe16(p + 121)));
            // The size is compared before decoding, which is why Decode is called without its own
            // check.
            if (SizeChange(s, size))
                return;
            if (std::memcmp(p + 105, "H264", 4) == 0)
                Decode(s, p + 143, total - 143, false);
        } else if (info == 0x03000000u) {
            // Tells a decoder that was just refused from one that was open before. The early
            // return leaves the record in the buffer, so it is looked at again after the next
            // read.
            const bool wasOpen = s.m_audioDecoder;
            Audio261(s, p, total);
            // A format to restart with: the rest waits for the next read.
            if (!wasOpen && !s.m_audioDecoder && total >= 143)
                return;
        }
        if (s.m_state == 0)
            return;
        Remove(s, total);
    }
}

// ---------------------------------------------------------------------------
// State 283: text with an "m=video" line, then "$" packets.

bool VideoLineSize(CIpCamSocket& s, QByteArrayView text)
{
    // Whole lines only: a line still arriving would give a cut number.
    const qsizetype last = text.lastIndexOf('\n');
    if (last < 0)
        return false;
    for (const QByteArray& line : text.first(last).toByteArray().split('\n')) {
        if (!line.contains("m=video"))
            continue;
        // A line such as "m=video 0 H264/90000/1280/720" splits into four parts, of which the last
        // two give 1280 by 720. Trimming removes the CR at the line end. Only the first such line
        // counts.
        const QList<QByteArray> parts = line.trimmed().split('/');
        if (parts.size() != 4)
            return false;
        const int width = parts[2].trimmed().toInt();
        const int height = parts[3].trimmed().toInt();
        return width != 0 && height != 0 && SizeChange(s, QSize(width, height));
    }
    return false;
}

void On283(CIpCamSocket& s)
{
    VendorState& x = State(s);
    MakeReadRoom(s, x);
    if (!ReadMore(s, 8192))
        return;
    if (s.m_fillA > x.consumed && Buffer(s)[x.consumed] != '$') {
        // The spent packets go first, because VideoLineSize and the search below work from the
        // start of the buffer.
        Remove(s, x.consumed);
        x.consumed = 0;
        if (VideoLineSize(s, Held(s)))
            return;
        // The explicit length of 2 is needed as the marker contains a zero byte. Until it arrives
        // the text stays held and is read again in full, up to kMaxHeaders; past that only one
        // byte is kept, which may be the '$'.
        const qsizetype at = Held(s).indexOf(QByteArrayView("$\0", 2));
        if (at < 0) {
            if (s.m_fillA > kMaxHeaders)
                Remove(s, s.m_fillA - 1);
            return;
        }
        Remove(s, int(at));
    }
    // Packets are taken where they lie.
    int at = x.consumed;
    while (s.m_state == 283 && s.m_fillA - at >= 17) {
        const uint8_t* p = Buffer(s) + at;
        const uint32_t size = ReadBe32(p + 4);
        if (p[0] != '$' || size < 16 || size > uint32_t(kCapacity - 8)) {
            // Resync counts from the start of the buffer, so the spent packets must leave and `at`
            // return to 0 beforehand.
            Remove(s, at);
            at = 0;
            Resync(s, "$");
            continue;
        }
        // The size field does not count the first 8 bytes. A size of 1000 makes a packet of 1008,
        // with 988 bytes of video from byte 20 or 984 bytes of sound from byte 24.
        const int total = int(size) + 8;
        if (s.m_fillA - at < total)
            break;
        if (p[9] == 96)
            Decode(s, p + 20, int(size) - 12, false);
        else if (p[9] == 8)
            DeliverLaw(s, p + 24, int(size) - 16, true);
        if (s.m_state == 0)
            return;
        at += total;
    }
    KeepFrom(s, x, Buffer(s) + at, s.m_fillA - at);
}

// ---------------------------------------------------------------------------
// State 353: frames cut at "3297" 0x14.

void On353(CIpCamSocket& s)
{
    VendorState& x = State(s);
    MakeReadRoom(s, x);
    if (ReadMore(s)) {
        static const char kMarker[] = {'3', '2', '9', '7', 0x14};
        // Frames are taken where they lie.
        int at = x.consumed;
        while (s.m_state == 353) {
            // Starting 4 bytes in skips the marker at the front, so the next one found ends this
            // frame. With markers at 0 and 3000 the frame is 3000 bytes, 2980 of them behind its
            // 20-byte header.
            const int next = int(Held(s).indexOf(QByteArrayView(kMarker, 5), at + 4));
            if (next < 0)
                break;
            const int end = next - at;
            const uint8_t* p = Buffer(s) + at;
            // The length test makes p[5], which tells video (1) from mu-law sound (5), readable.
            if (end >= 6 && p[0] == '3' && p[1] == '2') {
                if (p[5] == 1 && end > 20)
                    Decode(s, p + 20, end - 20);
                else if (p[5] == 5 && s.m_audioOn && end > 20)
                    DeliverLaw(s, p + 20, end - 20, false);
            }
            if (s.m_state == 0)
                return;
            at = next;
        }
        // The cap keeps the last bytes held.
        const int held = s.m_fillA - at;
        // Without a further marker the held bytes would grow until no read fits. Moving `at`
        // forward drops the older part without copying.
        if (held >= kCapThreshold)
            at = s.m_fillA - kCapKeep;
        KeepFrom(s, x, Buffer(s) + at, s.m_fillA - at);
    }
    if (s.m_state == 353)
        s.PaceKeepAlive(kVendorKeepAliveMs);
}

} // namespace

QString DigestRequest16(const QString& path, const VendorDigest& d)
{
    // The cnonce follows from the nonce alone, so the same challenge gives the same request. The
    // path is written into the request line and the uri field and is hashed as well; all three
    // must be the same text.
    const QString cnonce = Md5(QStringLiteral("Default Agent Name:::") + d.nonce);
    const QString response = Response(d, QStringLiteral("GET"), path, cnonce);
    return QStringLiteral("GET %1 HTTP/1.1\r\nAccept: *.*\r\nUser-Agent: Default Agent Name\r\n"
                          "Authorization: Digest username=\"%2\",realm=\"%3\",nonce=\"%4\","
                          "uri=\"%5\",cnonce=\"%6\",nc=%7,algorithm=MD5,response=\"%8\","
                          "qop=\"%9\",opaque=\"%10\"\r\n\r\n")
        .arg(path, d.user, d.realm, d.nonce, path, cnonce, QStringLiteral("00000001"), response,
            d.qop)
        .arg(d.opaque);
}

QString DigestRequest71(char step, const QString& hostPort, const QString& host,
    const QString& uri, const QString& query, const VendorDigest& d)
{
    const QString cnonce = Md5(QStringLiteral("Apexx Player:::") + d.nonce);
    // The hash covers `uri` without `query`, and the header names the uri in the same form. The
    // session number thus appears only in the request line.
    const QString response = Response(d, QStringLiteral("GET"), uri, cnonce);
    return QString(QChar::fromLatin1(step))
        + QStringLiteral("GET http://%1%2%3 HTTP/1.0\r\nAccept: */*\r\nUser-Agent: Apexx Player\r\n"
                         "Host: %4\r\nAuthorization: Digest username=\"%5\", realm=\"%6\", "
                         "algorithm=\"MD5\", nonce=\"%7\", uri=\"%8\", nc=00000001, "
                         "cnonce=\"%9\", ")
              .arg(hostPort, uri, query, host, d.user, d.realm, d.nonce, uri, cnonce)
        + QStringLiteral("opaque=\"%1\", response=\"%2\", qop=\"%3\"\r\n\r\n")
              .arg(d.opaque, response, d.qop);
}

QString DigestControl71(const QString& hostPort, const QString& host, const QString& path,
    const QString& session, const VendorDigest& d)
{
    const QString cnonce = Md5(QStringLiteral("Apexx Player:::") + d.nonce);
    // Hashed with POST, the method of this request; the PLAY command is merely its body.
    const QString response = Response(d, QStringLiteral("POST"), path, cnonce);
    const QString body
        = QStringLiteral("PLAY rtsp://%1/live RTSP/1.0\r\nCSeq: 1\r\nSession: %2\r\nRange: "
                         "npt=0.000-\r\n\r\n")
              .arg(host, session);
    return QStringLiteral("POST http://%1%2 HTTP/1.0\r\nAccept: */*\r\nUser-Agent: Apexx Player\r\n"
                          "Host: %3\r\nAuthorization: Digest username=\"%4\", realm=\"%5\", "
                          "algorithm=\"MD5\", nonce=\"%6\", uri=\"%7\", nc=00000001, ")
               .arg(hostPort, path, host, d.user, d.realm, d.nonce, path)
        + QStringLiteral("cnonce=\"%1\", opaque=\"%2\", response=\"%3\", qop=\"%4\"\r\n"
                         "Content-Type: application/x-rtsp-tunnelled\r\nContent-Length: %5\r\n\r\n")
              .arg(cnonce, d.opaque, response, d.qop)
              .arg(zk::ToAnsi(body).size())
        + body;
}

VendorCounters VendorCountersOf(const CIpCamSocket& socket)
{
    // Unlike State, this creates nothing: a socket without vendor state reports zero counters and
    // stays unchanged.
    if (!socket.m_receiveExtra)
        return {};
    return static_cast<const VendorState*>(socket.m_receiveExtra.get())->counters;
}

void RegisterVendorHttpStates()
{
    static std::once_flag once;
    // call_once makes repeated and concurrent calls harmless: later callers wait for the first and
    // register nothing.
    std::call_once(once, [] {
        CIpCamSocket::RegisterReceiveState(8, On8);
        CIpCamSocket::RegisterReceiveState(16, On16);
        CIpCamSocket::RegisterReceiveState(164, On164);
        CIpCamSocket::RegisterReceiveState(17, On17);
        CIpCamSocket::RegisterReceiveState(71, On71);
        CIpCamSocket::RegisterReceiveState(1071, On1071);
        CIpCamSocket::RegisterReceiveState(20, On20);
        CIpCamSocket::RegisterReceiveState(69, On69);
        CIpCamSocket::RegisterReceiveState(86, On86);
        CIpCamSocket::RegisterReceiveState(170, On86);
        CIpCamSocket::RegisterReceiveState(109, On109);
        CIpCamSocket::RegisterReceiveState(226, On226);
        CIpCamSocket::RegisterReceiveState(242, On242);
        CIpCamSocket::RegisterReceiveState(250, On250);
        CIpCamSocket::RegisterReceiveState(261, On261);
        CIpCamSocket::RegisterReceiveState(283, On283);
        CIpCamSocket::RegisterReceiveState(353, On353);
    });
}
