/*
 * Turns the bytes of a camera's audio connection into audio blocks and requests to the connection,
 * both appended in order to the caller's output. Bytes are added at the end of one held buffer,
 * either by Feed or by a caller that writes at WritePointer and then calls Commit, and Run hands
 * them to the method of the current state. That method takes complete units off the front and
 * leaves a partial one for the next call. The header states move on to a data state within the
 * same run, while a request to reconnect stops the parser. The G.726 and G.721 states live as long
 * as the parser, so blocks have to be decoded in stream order.
 */
#include "sources/AudioStreamParser.h"

#include "platform/sync/Sync.h"
#include "recording/CodecLayer.h"
#include "sources/G711.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// Not found. It is the largest size_t, so it has to be tested before an offset is added: npos + 8
// wraps to 7 and would pass a bounds check.
constexpr size_t npos = size_t(-1);
constexpr uint32_t kFailed = 0x80000000u;

uint16_t Le16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}
// Each byte is widened before the shift: as a plain int, a top byte of 0x80 or more shifted by 24
// would run into the sign bit.
uint32_t Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint16_t Be16(const uint8_t* p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

// A search over bytes with an explicit length, not over a C string, because several markers
// contain zero bytes.
size_t FindIn(
    const uint8_t* data, size_t size, const char* marker, size_t markerLength, size_t from)
{
    // The size test comes before the subtraction, which would otherwise wrap. A marker at the very
    // end still counts: with 10 bytes and a marker of 4, a search from 6 is made and one from 7 is
    // not.
    if (markerLength == 0 || size < markerLength || from > size - markerLength)
        return npos;
    const auto* m = reinterpret_cast<const uint8_t*>(marker);
    const uint8_t* end = data + size;
    const uint8_t* at = std::search(data + from, end, m, m + markerLength);
    return at == end ? npos : size_t(at - data);
}

// A decimal number after `at` (spaces first): -1 when there is none or it
// is absurdly long, kIncomplete while it may go on in bytes not yet held.
constexpr int64_t kIncomplete = -2;
int64_t NumberAt(const uint8_t* data, size_t size, size_t at)
{
    while (at < size && (data[at] == ' ' || data[at] == '\t'))
        ++at;
    int64_t value = 0;
    size_t digits = 0;
    while (at < size && data[at] >= '0' && data[at] <= '9' && digits < 10) {
        value = value * 10 + (data[at] - '0');
        ++at;
        ++digits;
    }
    // Ten digits are refused even if the number ends there, so the largest result is 999999999 and
    // sums with buffer positions cannot overflow.
    if (digits == 10)
        return -1;
    // Digits that touch the end of the data may be cut: "12" can still become "1280". The same
    // answer is given when nothing but spaces has arrived so far.
    if (at == size)
        return kIncomplete;
    if (digits == 0)
        return -1;
    return value;
}

// The states served by RunHttpParts. Run asks this when the buffer is full, because these states
// cannot find the next part once its header is lost.
bool IsHttpPartState(int state)
{
    return state == AudioStreamParser::kHttpParts || state == AudioStreamParser::kResendParts
        || state == AudioStreamParser::kG721Parts || state == AudioStreamParser::kDataChunkParts;
}

bool OneOf(int value, std::initializer_list<int> values)
{
    return std::find(values.begin(), values.end(), value) != values.end();
}

} // namespace

// The output buffer is counted in 16-bit samples, so 192000 bytes make 96000 elements. Formats 2
// to 5 are the bits per G.726 code: format 4 gives 4 * 8000 = 32000 bits per second.
AudioStreamParser::AudioStreamParser(
    int model, int audioFormat, const WAVEFORMATEX& queueFormat, int firstState)
    : m_model(model)
    , m_audioFormat(audioFormat)
    , m_queueFormat(queueFormat)
    , m_state(firstState)
    , m_buffer(kHeldMax + 1, 0)
    , m_output(kOutputBytes / 2, 0)
{
    // The makes with requests of their own keep their format as it is; the
    // generic request decodes G.726 at the format's bit count.
    if (!OneOf(model, {19, 22, 33, 249, 67}) && audioFormat >= 2 && audioFormat <= 5)
        G726InitForRate(audioFormat * 8000, m_g726);
    // Tied to the state given here: a later SetState to kG721Parts does not prepare the G.721
    // predictor.
    if (firstState == kG721Parts)
        G72xInitState(m_g721);
}

// The decoder exists only if RunRaw opened one, and it is closed under the same codec mutex it was
// opened with.
AudioStreamParser::~AudioStreamParser()
{
    if (m_amv)
        zk::codec::CloseDecoder(zk::CodecMutex(), std::exchange(m_amv, nullptr));
}

int AudioStreamParser::FirstState(int model, const QString& audioPath)
{
    switch (model) {
    case 19:
    case 33:
    case 249:
        return kHeader;
    case 22:
        return kDataChunkParts;
    case 67:
        return kWavBlocks;
    case 17:
        return kHttpParts;
    case 70:
    case 100:
    case 157:
        return kResendParts;
    case 75:
    case 80:
        return kLengthPartsB;
    case 77:
    case 99:
    case 186:
    case 280:
        return kG721Parts;
    default:
        break;
    }
    // Only the text after the last dot counts, in either case: "live.WAV" starts with the WAV
    // header, while "live.wav?ch=1" and a path without a dot start with the reply header.
    const qsizetype dot = audioPath.lastIndexOf(u'.');
    if (dot >= 0 && audioPath.mid(dot + 1).compare(QStringLiteral("wav"), Qt::CaseInsensitive) == 0)
        return kWavHeader;
    return kHeader;
}

// The caller must have written at most Room() bytes at WritePointer. Clipping the count keeps
// m_fill within kHeldMax but cannot undo a longer write.
void AudioStreamParser::Commit(size_t count, AudioParserOutput& out)
{
    if (m_state == kStopped) {
        m_fill = 0;
        return;
    }
    m_fill += std::min(count, Room());
    Run(out);
}

// The loop always moves on because Run never returns with a full buffer, so at least one byte fits
// on each turn. Output of earlier pieces stays in `out` even when a later piece stops the parser.
void AudioStreamParser::Feed(const uint8_t* bytes, size_t count, AudioParserOutput& out)
{
    while (count > 0 && m_state != kStopped) {
        const size_t n = std::min(count, Room());
        std::memcpy(WritePointer(), bytes, n);
        Commit(n, out);
        bytes += n;
        count -= n;
    }
}

void AudioStreamParser::Run(AudioParserOutput& out)
{
    // Runs again only after a change of state, so that data which arrived in the same read as the
    // header is parsed now and not held until the next read. The data states loop by themselves.
    for (;;) {
        const int state = m_state;
        switch (state) {
        case kHeader:
            if (!RunHeader(out))
                break;
            continue;
        case kDollarFrames:
            RunDollarFrames(out);
            break;
        case kInterleavedRtp:
            RunInterleaved(out);
            break;
        case kRaw:
            RunRaw(out);
            break;
        case kLengthParts:
        case kLengthPartsB:
            RunLengthParts(out);
            break;
        case kHttpParts:
        case kResendParts:
        case kG721Parts:
        case kDataChunkParts:
            RunHttpParts(out);
            break;
        case kWavBlocks:
            RunWavBlocks(out);
            break;
        case kWavHeader:
            RunWavHeader(out);
            // This also covers a format mismatch, which sets kStopped: the next turn reaches the
            // default case and returns.
            if (m_state != state)
                continue;
            break;
        default:
            m_fill = 0;
            return;
        }
        break;
    }
    // A state that made no progress with the buffer full would never read
    // again: what is held is dropped, and where the structure has no
    // resynchronisation point the connection is rebuilt.
    if (m_state != kStopped && Room() == 0) {
        Empty();
        if (IsHttpPartState(m_state) || m_state == kWavBlocks)
            Reconnect(out);
    }
    if (m_state == kStopped)
        m_fill = 0;
}

// Moves the rest to the front, so positions and pointers into the buffer are void afterwards.
// Callers therefore deliver or decode a block before they remove it.
void AudioStreamParser::Remove(size_t count)
{
    count = std::min(count, m_fill);
    std::memmove(m_buffer.data(), m_buffer.data() + count, m_fill - count);
    m_fill -= count;
}

size_t AudioStreamParser::Find(const char* marker, size_t markerLength, size_t from) const
{
    return FindIn(m_buffer.data(), m_fill, marker, markerLength, from);
}

bool AudioStreamParser::SyncTo(const char* marker, size_t markerLength)
{
    const size_t at = Find(marker, markerLength, 0);
    if (at != npos) {
        Remove(at);
        return true;
    }
    // Keep the longest tail that begins the marker.
    size_t keep = std::min(markerLength - 1, m_fill);
    // Tries the longest tail first. With marker "3297" and "ab32" held, "b32" fails and "32"
    // matches, so only "ab" is dropped and a "97" in the next read completes the marker.
    for (; keep > 0; --keep) {
        if (std::memcmp(m_buffer.data() + m_fill - keep, marker, keep) == 0)
            break;
    }
    Remove(m_fill - keep);
    return false;
}

// Callers return right after this, since the positions they worked out no longer refer to held
// bytes.
void AudioStreamParser::Reconnect(AudioParserOutput& out)
{
    // The connection is rebuilt with a parser of its own: nothing more is
    // read here.
    Empty();
    m_state = kStopped;
    out.actions.push_back({AudioParserAction::Reconnect});
}

// ---------------------------------------------------------------------------
// State 1: the reply header.

bool AudioStreamParser::RunHeader(AudioParserOutput& out)
{
    // A refusal is final for this parser: the state stays kHeader, and each later run drops its
    // bytes and reports the same text again.
    if (!m_refusal.isEmpty()) {
        out.actions.push_back({AudioParserAction::Error, kFailed, m_refusal});
        Empty();
        return false;
    }
    if (!m_headerTaken) {
        const bool model19 = m_model == 19;
        // For model 19 the header counts as ended only when FF A8 follows the blank line. Both
        // searches give the position of the blank line, so removing end + 4 bytes leaves FF A8 as
        // the first data.
        const size_t end = model19 ? Find("\r\n\r\n\xFF\xA8", 6, 0) : Find("\r\n\r\n", 4, 0);
        if (end == npos) {
            if (m_fill >= kDiscardAt)
                Empty();
            return false;
        }
        const QByteArray header
            = QByteArray(reinterpret_cast<const char*>(m_buffer.data()), qsizetype(end + 4))
                  .toLower();
        // The header was lowercased, so these matches ignore case and the reported status line is
        // in lower case too. A line end is always found because the header ends with a blank line.
        if (!model19 && !header.contains("200 ok")) {
            const qsizetype lineEnd = header.indexOf("\r\n");
            m_refusal
                = QStringLiteral("Audio stream: %1").arg(QString::fromLatin1(header.left(lineEnd)));
            out.actions.push_back({AudioParserAction::Error, kFailed, m_refusal});
            Empty();
            return false;
        }
        static const QByteArray contentType = QByteArrayLiteral("content-type: ");
        const qsizetype type = header.indexOf(contentType);
        if (type >= 0) {
            const QByteArray value = header.mid(type + contentType.size(), 14);
            // The stream's own type overrides the configured format. "audio/32kadpcm" is exactly
            // the 14 characters cut out above and gives format 4 and a fresh decoder at 32000 bits
            // per second.
            for (int rate : {40, 32, 24, 16}) {
                if (value == QByteArray("audio/") + QByteArray::number(rate) + "kadpcm") {
                    m_audioFormat = rate / 8;
                    m_g726 = {};
                    G726InitForRate(m_audioFormat * 8000, m_g726);
                    break;
                }
            }
        }
        Remove(end + 4);
        m_headerTaken = true;
    }
    // The next state, from the first data bytes.
    if (OneOf(m_model, {59, 64, 170})) {
        m_state = kLengthParts;
        return true;
    }
    if (m_fill == 0)
        return false;
    // Data that does not begin with "$" and a zero is raw. Otherwise bytes 2 and 3 decide: 24 00
    // 00 AC holds a length of 172 there and is interleaved RTP, while 24 00 00 00 starts the
    // frames whose first length is at bytes 6 and 7.
    if (m_buffer[0] != '$' || (m_fill >= 2 && m_buffer[1] != 0)) {
        m_state = kRaw;
        return true;
    }
    if (m_fill < 4)
        return false;
    m_state = (m_buffer[2] != 0 || m_buffer[3] != 0) ? kInterleavedRtp : kDollarFrames;
    m_firstFrame = true;
    return true;
}

// ---------------------------------------------------------------------------
// States 4 and 181: "$"-framed blocks.

void AudioStreamParser::RunDollarFrames(AudioParserOutput& out)
{
    while (m_fill > 0) {
        // A search is made only when the frame does not start with "$". The third marker byte is
        // the high byte of the length, so the search stops only at frames shorter than 256. The
        // marker length is passed because the marker contains zeros.
        if (m_buffer[0] != '$' && !SyncTo("$\0\0", 3))
            return;
        if (m_fill < 8)
            return;
        const size_t length = m_firstFrame ? Be16(&m_buffer[6]) : Be16(&m_buffer[2]);
        const size_t frame = length + 8;
        if (frame > m_fill)
            return;
        // The payload follows 8 bytes of framing and 12 more that the length includes. A length of
        // 172 makes a frame of 180 bytes with 160 payload bytes from byte 20. Frames with a
        // nonzero byte 1, or without payload, are skipped whole.
        if (m_buffer[1] == 0 && length >= 13)
            DecodeByFormat(&m_buffer[20], length - 12, out);
        m_firstFrame = false;
        Remove(frame);
    }
}

void AudioStreamParser::RunInterleaved(AudioParserOutput& out)
{
    while (m_fill > 0) {
        if (m_buffer[0] != '$' && !SyncTo("$\0", 2))
            return;
        if (m_fill < 4)
            return;
        // The length counts the RTP header and payload but not the 4 bytes in front of them.
        const size_t length = Be16(&m_buffer[2]);
        if (length + 4 > m_fill)
            return;
        if (m_buffer[1] == 0 && length >= 12) {
            const uint8_t* rtp = &m_buffer[4];
            // The RTP header is 12 bytes plus 4 for each contributing source, and bit 16 of the
            // first byte announces an extension of 4 bytes plus its counted 32-bit words. With a
            // first byte of 0x91 and a count of 2 this is 12 + 4 + 4 + 8 = 28. Each step is
            // checked against the frame before the next field is read.
            size_t header = 12 + 4 * size_t(rtp[0] & 15);
            bool fits = header <= length;
            if (fits && (rtp[0] & 16)) {
                fits = header + 4 <= length;
                if (fits) {
                    header += 4 + 4 * size_t(Be16(rtp + header + 2));
                    fits = header <= length;
                }
            }
            // A header that does not fit its frame drops the frame.
            if (fits)
                DecodeByFormat(rtp + header, length - header, out);
        }
        Remove(length + 4);
    }
}

// ---------------------------------------------------------------------------
// State 5: raw audio by model.

void AudioStreamParser::RunRaw(AudioParserOutput& out)
{
    // Each of the branches for particular models returns by itself, so only the other models reach
    // the cutting by queue format at the end.
    if (OneOf(m_model, {109, 153, 169, 182, 197, 229, 304, 307, 350})) {
        for (;;) {
            if (!SyncTo("\0\0\1\xF6", 4) || m_fill < 40)
                return;
            const size_t offset = Le16(&m_buffer[4]);
            const size_t length = Le16(&m_buffer[8]);
            const size_t end = offset + length;
            // The fields read here take up the first 10 bytes, so data cannot start earlier. Two
            // 16-bit values can add up to 131070, more than the buffer ever holds, and waiting for
            // such a frame would never end.
            if (offset < 10 || end > kHeldMax) {
                Remove(4); // not a frame: look for the next marker
                continue;
            }
            if (end > m_fill)
                return;
            if (G726Active(m_g726))
                DecodeG726(&m_buffer[offset], length, out);
            else
                Deliver(&m_buffer[offset], length, out);
            Remove(end);
        }
    }
    if (OneOf(m_model, {146, 218})) {
        // Opening is tried once per parser. If it gives no decoder, frames are still cut and
        // removed, but DecodeAmv delivers nothing.
        if (!m_amvTried) {
            m_amvTried = true;
            m_amv = zk::codec::OpenAudioDecoder(
                zk::CodecMutex(), zk::codec::CodecId::AdpcmImaAmv, nullptr, 0, 8000, 1);
        }
        for (;;) {
            if (!SyncTo("3297", 4))
                return;
            // A frame has no length that is read here; it ends where the next marker begins, so
            // the newest frame waits for its successor. The search starts at 4 to pass over the
            // frame's own marker.
            const size_t next = Find("3297", 4, 4);
            if (next == npos)
                return;
            // The first 20 bytes are not audio, and a frame with fewer than 11 bytes after them is
            // dropped.
            if (next >= 31)
                DecodeAmv(&m_buffer[20], next - 20, out);
            Remove(next);
        }
    }
    if (m_model == 139) {
        while (m_fill > 264) {
            // SyncTo may have dropped bytes, so the size is tested again. A block is the marker, 4
            // more bytes and 256 bytes of audio.
            if (!SyncTo("\x1A\x2B\x3C\x4D", 4) || m_fill < 264)
                return;
            Deliver(&m_buffer[8], 256, out);
            Remove(264);
        }
        return;
    }
    if (m_model == 19) {
        for (;;) {
            // The cut falls before FF A9, so the first piece starts with FF A8 and later ones with
            // FF A9 FF A8. Searching from 4 passes over that start; from 0 it would be found again
            // at once and the loop would not advance.
            const size_t next = Find("\xFF\xA9\xFF\xA8", 4, 4);
            if (next == npos)
                return;
            Deliver(m_buffer.data(), next, out);
            Remove(next);
        }
    }
    // A fifth of a second of queue audio. At 8000 Hz, 16 bits, mono this is 3200 bytes: PCM is cut
    // at 3200, G.726 format 4 at 4 * 3200 / 16 = 800 and G.711 at 3200 * 8 / 16 = 1600, each
    // giving 3200 bytes of PCM.
    const size_t fifth = m_queueFormat.nAvgBytesPerSec / 5;
    const size_t bits = m_queueFormat.wBitsPerSample;
    while (m_fill >= 120) {
        size_t piece = 0;
        if (bits != 0) {
            if (m_audioFormat == 0 || m_audioFormat == 1)
                piece = fifth;
            else if (m_audioFormat >= 2 && m_audioFormat <= 5)
                piece = size_t(m_audioFormat) * fifth / bits;
            else if (m_audioFormat == 6 || m_audioFormat == 7)
                piece = fifth * 8 / bits;
        }
        // A full piece is not waited for: from 120 bytes on, whatever is held goes out, and a
        // shorter rest stays for the next read.
        piece = std::min(piece, m_fill);
        // Without this exit a zero piece would remove nothing and the loop would never end. It
        // happens with an unknown format, or with a queue format without a bit count or byte rate.
        if (piece == 0) {
            // No format to cut by: nothing held can be used.
            Empty();
            return;
        }
        if (m_audioFormat == 0 || m_audioFormat == 1)
            Deliver(m_buffer.data(), piece, out);
        else if (m_audioFormat >= 2 && m_audioFormat <= 5)
            DecodeG726(m_buffer.data(), piece, out);
        else
            ExpandLaw(m_buffer.data(), piece, out);
        Remove(piece);
    }
}

// ---------------------------------------------------------------------------
// States 64 and 500: parts introduced by "Content-Length:".

void AudioStreamParser::RunLengthParts(AudioParserOutput& out)
{
    static constexpr char kMarker[] = "Content-Length:";
    constexpr size_t kMarkerLength = sizeof kMarker - 1;
    for (;;) {
        const size_t at = Find(kMarker, kMarkerLength, 4);
        if (at == npos) {
            if (m_fill >= kDiscardAt)
                Empty();
            return;
        }
        const int64_t length = NumberAt(m_buffer.data(), m_fill, at + kMarkerLength);
        if (length == kIncomplete) {
            if (m_fill >= kDiscardAt)
                Empty();
            return;
        }
        // Audio starts after 28 bytes of the body, so a length of 1 to 28 is refused, as is a
        // malformed number. Zero is a valid empty part, which is removed without a delivery.
        const bool usable
            = length == 0 || (length > 28 && uint64_t(at) + uint64_t(length) + 32 < kHeldMax);
        if (!usable) {
            Remove(at + kMarkerLength); // drop the part, look for the next one
            continue;
        }
        // The 32 bytes are an allowance for the field and the blank line: "Content-Length: 188"
        // with its blank line takes 23. The exact test follows once the header's end is known.
        if (m_fill <= at + size_t(length) + 32) {
            if (m_fill >= kDiscardAt)
                Empty();
            return;
        }
        // The search starts at the field, so an earlier blank line is not taken for the end of
        // this header.
        const size_t headerEnd = Find("\r\n\r\n", 4, at);
        if (headerEnd == npos) {
            Remove(at + kMarkerLength);
            continue;
        }
        const size_t data = headerEnd + 4;
        // More header lines after the length can push the body beyond the allowance. The part is
        // then waited for if it can fit in the buffer and dropped if it cannot.
        if (data + size_t(length) > m_fill) {
            if (data + size_t(length) > kHeldMax)
                Remove(at + kMarkerLength);
            else
                return;
            continue;
        }
        if (length > 28)
            Deliver(&m_buffer[data + 28], size_t(length) - 28, out);
        Remove(data + size_t(length));
    }
}

// ---------------------------------------------------------------------------
// States 99, 650, 991 and 1000: HTTP parts with a content length.

void AudioStreamParser::RunHttpParts(AudioParserOutput& out)
{
    while (m_state != kStopped) {
        const size_t headerEnd = Find("\r\n\r\n", 4, 0);
        if (headerEnd == npos)
            return;
        const size_t data = headerEnd + 4;
        const QByteArray header
            = QByteArray(reinterpret_cast<const char*>(m_buffer.data()), qsizetype(data)).toLower();
        static const QByteArray key = QByteArrayLiteral("content-length:");
        const qsizetype field = header.indexOf(key);
        // A header without the field counts as a part of length 0, so only the header is removed.
        // The copied header ends with a blank line, so a number in it is never reported as
        // incomplete.
        int64_t length = 0;
        if (field >= 0)
            length = NumberAt(reinterpret_cast<const uint8_t*>(header.constData()),
                size_t(header.size()), size_t(field + key.size()));
        if (length < 0 || uint64_t(data) + uint64_t(length) > kHeldMax) {
            // No part boundary to find again inside the body.
            Reconnect(out);
            return;
        }
        if (data + size_t(length) > m_fill)
            return;
        HandPart(&m_buffer[data], size_t(length), out);
        Remove(data + size_t(length));
        // One request for each part, so two parts completed by one read give two actions.
        if (m_state == kResendParts)
            out.actions.push_back({AudioParserAction::AskNotifications});
    }
}

void AudioStreamParser::HandPart(const uint8_t* part, size_t length, AudioParserOutput& out)
{
    switch (m_state) {
    case kHttpParts:
        if (m_model == 17) {
            if (length <= 16)
                return;
            part += 16;
            length -= 16;
        }
        if (G726Active(m_g726))
            DecodeG726(part, length, out);
        else
            Deliver(part, length, out);
        return;
    case kResendParts:
        if (length <= 16)
            return;
        part += 16;
        length -= 16;
        if (G726Active(m_g726)) {
            // Limits one part to what decodes to 64000 bytes of PCM. With format 4 and 16 bits
            // that is 4 * 64000 / 16 = 16000 bytes, or 32000 samples; a bit count of 0 lets
            // nothing through.
            const size_t bits = m_queueFormat.wBitsPerSample;
            const size_t most = bits ? size_t(m_audioFormat) * 64000 / bits : 0;
            DecodeG726(part, std::min(length, most), out);
        } else {
            Deliver(part, length, out);
        }
        return;
    case kG721Parts:
        DecodeG721(part, length, out);
        return;
    case kDataChunkParts: {
        size_t from = 0;
        for (;;) {
            const size_t tag = FindIn(part, length, "data", 4, from);
            if (tag == npos || tag + 8 > length)
                return;
            // A chunk size larger than the part is cut to what the part holds. The next search
            // starts behind the chunk, so the letters "data" among the samples are not taken for a
            // tag.
            const size_t count = std::min<size_t>(Le32(part + tag + 4), length - (tag + 8));
            Deliver(part + tag + 8, count, out);
            from = tag + 8 + count;
        }
    }
    default:
        return;
    }
}

// ---------------------------------------------------------------------------
// State 1002: WAV blocks, one per connection.

void AudioStreamParser::RunWavBlocks(AudioParserOutput& out)
{
    while (m_state == kWavBlocks && m_fill >= 8) {
        const size_t riff = Find("RIFF", 4, 0);
        if (riff == npos) {
            // Without "RIFF" in the first 1025 bytes the stream is given up; with fewer, the start
            // may still come.
            if (m_fill >= 1025)
                Reconnect(out);
            return;
        }
        if (riff + 8 > m_fill)
            return;
        // The RIFF size does not count the first 8 bytes, so a size of 1636 makes a block of 1644.
        // The sum is 64 bits wide so that a size near 4 GB cannot wrap to a small end.
        const uint64_t end = uint64_t(riff) + 8 + Le32(&m_buffer[riff + 4]);
        if (end > kHeldMax) {
            Reconnect(out);
            return;
        }
        if (end > m_fill)
            return;
        size_t from = riff + 8;
        for (;;) {
            const size_t tag = FindIn(m_buffer.data(), size_t(end), "data", 4, from);
            if (tag == npos || tag + 8 > end)
                break;
            const size_t count
                = std::min<size_t>(Le32(&m_buffer[tag + 4]), size_t(end) - (tag + 8));
            Deliver(&m_buffer[tag + 8], count, out);
            from = tag + 8 + count;
        }
        // The block was handed on: once 1025 bytes or more were held through
        // it the connection is rebuilt; a smaller one is removed so that it
        // is not handed on twice.
        if (end >= 1025) {
            Reconnect(out);
            return;
        }
        Remove(size_t(end));
    }
}

// ---------------------------------------------------------------------------
// State 1003: the WAV file header.

void AudioStreamParser::RunWavHeader(AudioParserOutput& out)
{
    // Nothing is removed until the data chunk is found, so a return for lack of bytes simply
    // repeats the whole search on the next run.
    if (m_fill < 48)
        return;
    const size_t wave = Find("WAVE", 4, 0);
    if (wave == npos)
        return;
    const size_t fmt = Find("fmt ", 4, wave);
    // The tag, the chunk size and 16 bytes of format fields make 24; the bit count read below is
    // the last of them.
    if (fmt == npos || fmt + 24 > m_fill)
        return;
    WAVEFORMATEX stream {};
    stream.wFormatTag = Le16(&m_buffer[fmt + 8]);
    stream.nChannels = Le16(&m_buffer[fmt + 10]);
    stream.nSamplesPerSec = Le32(&m_buffer[fmt + 12]);
    stream.wBitsPerSample = Le16(&m_buffer[fmt + 22]);
    // The format tag is not compared here. After a mismatch this parser stops in either case,
    // because its queue format is fixed at construction.
    if (stream.nChannels != m_queueFormat.nChannels
        || stream.nSamplesPerSec != m_queueFormat.nSamplesPerSec
        || stream.wBitsPerSample != m_queueFormat.wBitsPerSample) {
        if (IsUsablePcmFormat(stream)) {
            AudioParserAction write {AudioParserAction::WriteFormat};
            write.sampleRate = stream.nSamplesPerSec;
            write.bits = stream.wBitsPerSample;
            write.channels = stream.nChannels;
            out.actions.push_back(write);
        } else {
            out.actions.push_back({AudioParserAction::Error, kFailed,
                QStringLiteral("Audio stream: unsupported format")});
        }
        m_state = kStopped;
        Empty();
        return;
    }
    const size_t data = Find("data", 4, fmt + 24);
    if (data == npos || data + 8 > m_fill)
        return;
    // The chunk's size is not read: all that follows its 8-byte head is treated as raw audio,
    // starting with the bytes already held.
    Remove(data + 8);
    m_state = kRaw;
}

// ---------------------------------------------------------------------------
// Decoding.

void AudioStreamParser::Deliver(const uint8_t* data, size_t length, AudioParserOutput& out)
{
    // The bytes are copied into the delivery, so the held bytes may be moved and the output buffer
    // reused right afterwards. Empty blocks are not queued.
    if (length > 0)
        out.deliveries.emplace_back(reinterpret_cast<const char*>(data), qsizetype(length));
}

void AudioStreamParser::DecodeByFormat(const uint8_t* data, size_t length, AudioParserOutput& out)
{
    // An active G.726 decoder takes precedence over the format code. Without one the data is taken
    // as G.711.
    if (G726Active(m_g726))
        DecodeG726(data, length, out);
    else
        ExpandLaw(data, length, out);
}

void AudioStreamParser::DecodeG726(const uint8_t* data, size_t length, AudioParserOutput& out)
{
    if (!G726Active(m_g726))
        return;
    auto* pcm = reinterpret_cast<uint8_t*>(m_output.data());
    while (length > 0) {
        size_t consumed = 0;
        const size_t written
            = G726DecodeBuffer(m_g726, data, length, m_output.data(), kOutputBytes, &consumed);
        Deliver(pcm, written, out);
        // No input taken means no progress, and offering the same bytes again would loop forever.
        if (consumed == 0)
            break;
        data += consumed;
        length -= consumed;
    }
}

void AudioStreamParser::ExpandLaw(const uint8_t* data, size_t length, AudioParserOutput& out)
{
    auto* pcm = reinterpret_cast<uint8_t*>(m_output.data());
    while (length > 0) {
        // One byte becomes one 16-bit sample, so 96000 input bytes fill the output buffer. Formats
        // other than 6 are expanded as mu-law.
        const size_t n = std::min(length, kOutputBytes / 2);
        if (m_audioFormat == 6)
            ::ExpandALaw(data, n, m_output.data());
        else
            ::ExpandMuLaw(data, n, m_output.data());
        Deliver(pcm, n * 2, out);
        data += n;
        length -= n;
    }
}

void AudioStreamParser::DecodeG721(const uint8_t* data, size_t length, AudioParserOutput& out)
{
    auto* pcm = reinterpret_cast<uint8_t*>(m_output.data());
    while (length > 0) {
        // Each byte holds two 4-bit codes and gives 4 bytes of PCM, so at most 48000 bytes are
        // decoded at a time. The low half comes first: 0x3A is decoded as 10, then 3, and the
        // order matters because each code changes the predictor.
        const size_t n = std::min(length, kOutputBytes / 4);
        for (size_t i = 0; i < n; ++i) {
            m_output[2 * i] = G721Decoder(m_g721, data[i] & 15);
            m_output[2 * i + 1] = G721Decoder(m_g721, data[i] >> 4);
        }
        Deliver(pcm, n * 4, out);
        data += n;
        length -= n;
    }
}

void AudioStreamParser::DecodeAmv(const uint8_t* data, size_t length, AudioParserOutput& out)
{
    if (!m_amv)
        return;
    auto* pcm = reinterpret_cast<uint8_t*>(m_output.data());
    // A frame that does not fit waits in the decoder; the block is offered
    // again until it was taken.
    for (int turn = 0; turn < 64; ++turn) {
        // Goes in as the space available and comes back as the bytes written, so it is set anew on
        // each turn.
        int room = int(kOutputBytes);
        const int used = zk::codec::DecodeAudioPacket(int(length), data, &room, m_amv, pcm);
        if (used < 0)
            return;
        Deliver(pcm, size_t(room), out);
        // Output without input taken means that the decoder was still emptying earlier frames, so
        // the block is offered again. The limit of 64 turns ends the loop if it is never taken.
        if (used > 0 || room == 0)
            return;
    }
}
