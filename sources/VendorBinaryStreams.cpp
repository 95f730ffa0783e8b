#include "sources/VendorBinaryStreams.h"

#include "sources/G726.h"
#include "sources/IpCamSocket.h"
#include "sources/JpegHandOff.h"
#include "sources/VendorReceiveCommon.h"
#include "sources/VendorStreamFraming.h"

#include <QByteArray>

#include <algorithm>
#include <cstring>
#include <mutex>

using namespace vendor_receive;

namespace {

constexpr uint32_t kTopBit = 0x80000000u;
constexpr int kCapacity = CIpCamSocket::kReceiveBufferBytes - 1;

const uint8_t kSyncA[] = {0x00, 0x00, 0x01, 0xA5};
const uint8_t kUserData[] = {0x00, 0x00, 0x01, 0xB2};
const uint8_t kGroupStart[] = {0x00, 0x00, 0x01, 0xB3};
const uint8_t kRecordMarker[] = {'p', 'e', 'n', 't', 'a', 0};
const uint8_t kPictureEnd[] = {0xFF, 0xD9, 0, 0, 0, 0};

// The first `marker` that starts at or after `from`; -1 when none is held.
int Find(const uint8_t* p, int held, int from, const uint8_t* marker, int length)
{
    if (from < 0)
        from = 0;
    if (held - from < length)
        return -1;
    const void* at = memmem(p + from, size_t(held - from), marker, size_t(length));
    return at ? int(static_cast<const uint8_t*>(at) - p) : -1;
}

bool StartsWith(const uint8_t* p, int held, const uint8_t* marker, int length)
{
    return held >= length && std::memcmp(p, marker, size_t(length)) == 0;
}

// Removes the first `bytes` held bytes; the kept search positions follow.
void Drop(CIpCamSocket& s, VendorState& x, int bytes)
{
    bytes = std::clamp(bytes, 0, s.m_fillA);
    Remove(s, bytes);
    x.scan = std::max(0, x.scan - bytes);
    x.stripScan = std::max(0, x.stripScan - bytes);
}

// The next `marker` at or after `from`, searched only where the last search
// did not look; without one the search position moves to the bytes that may
// still begin it.
int FindKept(CIpCamSocket& s, VendorState& x, int from, const uint8_t* marker, int length)
{
    const int held = s.m_fillA;
    const int at = Find(Buffer(s), held, std::max(from, x.scan), marker, length);
    if (at < 0)
        x.scan = std::max(x.scan, held - length + 1);
    return at;
}

// Skips the bytes in front of the next `marker` at position 1 or later; true
// when one was found.
bool SkipToMarker(CIpCamSocket& s, VendorState& x, const uint8_t* marker, int length)
{
    ++x.counters.resyncs;
    const int at = FindKept(s, x, 1, marker, length);
    if (at >= 0) {
        Drop(s, x, at);
        return true;
    }
    Drop(s, x, s.m_fillA - length + 1);
    return false;
}

void CapAfterLoop(CIpCamSocket& s, VendorState& x)
{
    const int held = CapHeld(Buffer(s), s.m_fillA);
    if (held != s.m_fillA) {
        s.m_fillA = held;
        x.scan = 0;
        x.stripScan = 0;
    }
}

// Asks for the write event whose OnSend sends the next request.
void AskForRequest(CIpCamSocket& s, long events)
{
    s.m_requestDue = true;
    s.AsyncSelect(events);
}

// One JPEG picture to the hand-off; a picture of another size stores the
// size, asks for the restart and ends the state.
void HandOff(CIpCamSocket& s, const uint8_t* jpeg, int length)
{
    const auto& services = s.Services();
    if (!services.handOff || !services.camera || length <= 0)
        return;
    QSize size;
    const JpegHandOffResult r = services.handOff->Deliver(
        QByteArrayView(reinterpret_cast<const char*>(jpeg), length),
        {services.camera->FrameSize(), false}, size);
    if (r == JpegHandOffResult::SizeChanged) {
        services.camera->RequestSizeRestart(size);
        s.m_state = 0;
    } else if (r == JpegHandOffResult::Delivered) {
        ++State(s).counters.pictures;
        RecordArrival(s);
    }
}

// ---------------------------------------------------------------------------
// State 6: 16-byte frame headers behind frame sync A.

constexpr int kFrameHeader = 16;
constexpr int kAudioFrame = 256;

QSize ResolutionOf(int code)
{
    static const QSize sizes[] = {{352, 288}, {720, 288}, {720, 576}, {352, 240}, {720, 240},
        {720, 480}, {176, 144}, {640, 480}, {320, 240}};
    return code >= 0 && code <= 8 ? sizes[code] : QSize();
}

void Append(CIpCamSocket& s, VendorState& x, const uint8_t* payload, int n)
{
    if (x.dropPicture || s.m_assembly.empty()
        || x.assemblyFill + n > CIpCamSocket::kAssemblyBufferBytes)
        return;
    std::memcpy(s.m_assembly.data() + x.assemblyFill, payload, size_t(n));
    x.assemblyFill += n;
}

void Frame6(CIpCamSocket& s, VendorState& x, const uint8_t* p, int n)
{
    const uint8_t* payload = p + kFrameHeader;
    const uint32_t info = ReadLe32(p + 8);
    if ((p[4] & 1) != 0 && n == kAudioFrame) {
        DeliverG726(s, payload, n);
        return;
    }
    const bool startCode = n >= 4 && payload[0] == 0 && payload[1] == 0 && payload[2] == 1;
    if (startCode && payload[3] == 0x00) {
        // A video object starts the picture: it replaces the assembly, or,
        // when it cannot be held, the whole picture is dropped.
        if (n > CIpCamSocket::kAssemblyBufferBytes || s.m_assembly.empty()) {
            x.assemblyFill = 0;
            x.dropPicture = true;
            return;
        }
        std::memcpy(s.m_assembly.data(), payload, size_t(n));
        x.assemblyFill = n;
        x.dropPicture = false;
        const int code = int(info >> 8) & 15;
        if (code <= 8)
            x.lastSize = ResolutionOf(code);
        const QSize size = x.lastSize.isValid() ? x.lastSize : CameraSize(s);
        if (SizeChange(s, size))
            return;
        if (s.m_audioOn) {
            const int rate = int((info >> 17) & 3) * 8000 + 16000;
            if (G726InitForRate(rate, s.m_g726) == 0 && s.m_audio.empty())
                zk::SizeUnfilled(s.m_audio, size_t(CIpCamSocket::kAudioBufferBytes));
        }
        return;
    }
    Append(s, x, payload, n);
    // A picture's first slice never ends it, whatever its end bit says.
    if (startCode && payload[3] == 0xB6)
        return;
    if ((info & 0x8000) != 0) {
        if (!x.dropPicture && x.assemblyFill > 0)
            Decode(s, s.m_assembly.data(), x.assemblyFill);
        x.assemblyFill = 0;
        x.dropPicture = false;
    }
}

void On6(CIpCamSocket& s)
{
    if (!ReadMore(s))
        return;
    VendorState& x = State(s);
    while (s.m_state == 6 && s.m_fillA > 4) {
        const bool atSync = StartsWith(Buffer(s), s.m_fillA, kSyncA, 4);
        // Junk in front of the first frame: its sync may lie at any byte.
        const int next = FindKept(s, x, atSync ? 4 : 1, kSyncA, 4);
        if (next < 0)
            break;
        if (!atSync) {
            ++x.counters.resyncs;
            Drop(s, x, next);
            continue;
        }
        const uint8_t* p = Buffer(s);
        const int n = int(ReadLe32(p + 4) >> 8);
        if (int64_t(kFrameHeader) + n > s.m_fillA) {
            // Longer than what is held although the next frame has begun:
            // not a frame.
            ++x.counters.resyncs;
            Drop(s, x, next);
            continue;
        }
        Frame6(s, x, p, n);
        if (s.m_state != 6)
            return;
        Drop(s, x, kFrameHeader + n);
    }
    CapAfterLoop(s, x);
}

// ---------------------------------------------------------------------------
// States 9, 10 and 11: "AUTH_OK", then MPEG-4 cut at group starts or JPEG
// pictures, both with "penta" records to remove.

constexpr int kRecordTail = 30;
constexpr int kRecordKeep = 42;

// Removes every record whose marker starts before the last 42 held bytes:
// the marker, the 30 bytes after it and, when they start with "m" and end
// with a zero byte, the 6 bytes before it.
void StripRecords(CIpCamSocket& s, VendorState& x)
{
    if (s.m_fillA < kRecordKeep + 1)
        return;
    uint8_t* p = Buffer(s);
    int held = s.m_fillA;
    for (;;) {
        const int limit = held - kRecordKeep;
        const int q = Find(p, std::min(held, limit + int(sizeof kRecordMarker) - 1), x.stripScan,
            kRecordMarker, int(sizeof kRecordMarker));
        if (q < 0) {
            x.stripScan = std::max(x.stripScan, limit);
            break;
        }
        int begin = q;
        if (q >= 6 && p[q - 6] == 'm' && p[q - 1] == 0)
            begin = q - 6;
        const int end = q + int(sizeof kRecordMarker) + kRecordTail;
        std::memmove(p + begin, p + end, size_t(held - end));
        x.counters.moved += uint64_t(held - end);
        held -= end - begin;
        // The bytes joined at `begin` may form a marker of their own.
        x.stripScan = std::max(0, begin - 5);
        x.scan = std::min(x.scan, x.stripScan);
    }
    s.m_fillA = held;
}

bool StripsRecords(const CIpCamSocket& s)
{
    return s.m_state == 10 || s.m_model == 79;
}

void Cut10(CIpCamSocket& s, VendorState& x)
{
    constexpr int kBefore = 46;
    while (s.m_state == 10) {
        StripRecords(s, x);
        if (s.m_fillA < 51)
            break;
        const int p = FindKept(s, x, 50, kGroupStart, 4);
        if (p < 0)
            break;
        Decode(s, Buffer(s), p - kBefore);
        if (s.m_state != 10)
            return;
        Drop(s, x, p - kBefore);
    }
    CapAfterLoop(s, x);
}

void Cut11(CIpCamSocket& s, VendorState& x)
{
    while (s.m_state == 11) {
        if (StripsRecords(s))
            StripRecords(s, x);
        const int e = FindKept(s, x, 0, kPictureEnd, int(sizeof kPictureEnd));
        if (e < 0)
            break;
        const uint8_t soi[] = {0xFF, 0xD8};
        const int start = Find(Buffer(s), e, 0, soi, 2);
        if (start < 0) {
            // The stream began inside a picture: its end goes.
            ++x.counters.resyncs;
            Drop(s, x, e + 2);
            continue;
        }
        HandOff(s, Buffer(s) + start, e + 2 - start);
        if (s.m_state != 11)
            return;
        Drop(s, x, e + 2);
    }
    CapAfterLoop(s, x);
}

void On9(CIpCamSocket& s)
{
    if (!ReadMore(s, 16384))
        return;
    static const char kAuthOk[] = "AUTH_OK";
    constexpr int kAuthBytes = int(sizeof kAuthOk) - 1;
    const int held = std::min(s.m_fillA, kAuthBytes);
    if (std::memcmp(Buffer(s), kAuthOk, size_t(held)) != 0) {
        s.SetError(kTopBit, QStringLiteral("Invalid user/password"));
        s.m_state = 0;
        return;
    }
    if (held < kAuthBytes)
        return; // the answer goes on in the next read
    VendorState& x = State(s);
    Drop(s, x, kAuthBytes);
    x.scan = 0;
    x.stripScan = 0;
    if (s.m_model == 79) {
        s.m_state = 11;
        Cut11(s, x);
    } else {
        s.m_state = 10;
        Cut10(s, x);
    }
}

void On10(CIpCamSocket& s)
{
    if (ReadMore(s))
        Cut10(s, State(s));
}

void On11(CIpCamSocket& s)
{
    if (ReadMore(s))
        Cut11(s, State(s));
}

// ---------------------------------------------------------------------------
// State 14: frames between user-data starts, the video data at offset 40.

void On14(CIpCamSocket& s)
{
    constexpr int kHeader = 40;
    if (!ReadMore(s))
        return;
    VendorState& x = State(s);
    while (s.m_state == 14 && s.m_fillA >= 4) {
        const bool atStart = StartsWith(Buffer(s), s.m_fillA, kUserData, 4);
        const int next = FindKept(s, x, atStart ? 4 : 1, kUserData, 4);
        if (next < 0)
            break;
        if (atStart && next > kHeader)
            Decode(s, Buffer(s) + kHeader, next - kHeader);
        else
            ++x.counters.resyncs;
        if (s.m_state != 14)
            return;
        Drop(s, x, next);
    }
    CapAfterLoop(s, x);
}

// ---------------------------------------------------------------------------
// States 15 and 152: a 120-byte login answer, then one JPEG picture per
// 120-byte request.

constexpr int kAnswer15 = 120;

void On15(CIpCamSocket& s)
{
    if (!ReadMore(s, kAnswer15 - s.m_fillA) || s.m_fillA < kAnswer15)
        return;
    if (Buffer(s)[3] != 12) {
        s.SetError(kTopBit, QStringLiteral("Check port/user/password"));
        s.m_state = 0;
        return;
    }
    s.m_fillA = 0;
    s.m_state = 152;
    AskForRequest(s, zk::FD_WRITE | zk::FD_CLOSE);
}

void On152(CIpCamSocket& s)
{
    constexpr int kJpegAt = 28;
    if (!ReadMore(s, 16384))
        return;
    const uint8_t* p = Buffer(s);
    const int held = s.m_fillA;
    if (held < kJpegAt + 2 || p[kJpegAt] != 0xFF || p[kJpegAt + 1] != 0xD8
        || p[held - 2] != 0xFF || p[held - 1] != 0xD9)
        return;
    HandOff(s, p + kJpegAt, held - kJpegAt);
    if (s.m_state != 152)
        return;
    s.m_fillA = 0;
    AskForRequest(s, zk::FD_WRITE | zk::FD_CLOSE);
}

// ---------------------------------------------------------------------------
// State 92: typed records behind user-data starts.

void OpenH264(CIpCamSocket& s, VendorState& x)
{
    IIpCamMedia& media = *s.Services().media;
    media.CloseDecoders();
    s.m_audioDecoder = false;
    const QSize size = CameraSize(s).isValid() ? CameraSize(s) : QSize(320, 240);
    s.m_videoDecoder = media.OpenVideoDecoder(28, size.width(), size.height());
    if (s.m_videoDecoder)
        media.CreateScaler(0);
    x.h264 = true;
}

void On92(CIpCamSocket& s)
{
    constexpr int kHeader = 32;
    constexpr int kPayloadAt = 44;
    if (!ReadMore(s))
        return;
    VendorState& x = State(s);
    while (s.m_state == 92 && s.m_fillA >= 13) {
        if (!StartsWith(Buffer(s), s.m_fillA, kUserData, 4)) {
            if (!SkipToMarker(s, x, kUserData, 4))
                break;
            continue;
        }
        const uint32_t length = ReadLe32(Buffer(s) + 8);
        if (length < uint32_t(kHeader) || length > uint32_t(kCapacity - kHeader)) {
            if (!SkipToMarker(s, x, kUserData, 4))
                break;
            continue;
        }
        const int l = int(length);
        if (s.m_fillA < l + kHeader)
            break;
        const uint8_t* p = Buffer(s);
        const uint8_t* payload = p + kPayloadAt;
        const int payloadBytes = l - kHeader;
        if (VolSearch(s, payload, payloadBytes, true))
            return;
        switch (p[4]) {
        case 1:
            Decode(s, payload, payloadBytes);
            break;
        case 4:
            HandOff(s, payload, payloadBytes);
            break;
        case 5:
            if (!x.h264)
                OpenH264(s, x);
            Decode(s, payload, payloadBytes);
            break;
        case 2:
            DeliverPcm(s, p + 28, l - 16);
            break;
        default:
            break;
        }
        if (s.m_state != 92)
            return;
        Drop(s, x, l + 12);
    }
    CapAfterLoop(s, x);
}

// ---------------------------------------------------------------------------
// State 98: one JPEG picture per "0110\r\n".

bool PictureStart(const uint8_t* p)
{
    return p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF && p[3] >= 0xC0;
}

// Whether the `n` < 4 bytes may begin a picture.
bool MayStartPicture(const uint8_t* p, int n)
{
    static const uint8_t start[] = {0xFF, 0xD8, 0xFF};
    return std::memcmp(p, start, size_t(n)) == 0;
}

void AskAgain98(CIpCamSocket& s, VendorState& x)
{
    s.m_fillA = 0;
    x.scan = 0;
    AskForRequest(s, zk::FD_WRITE | zk::FD_CLOSE);
}

void On98(CIpCamSocket& s)
{
    if (!ReadMore(s))
        return;
    VendorState& x = State(s);
    uint8_t* p = Buffer(s);
    int held = s.m_fillA;
    if (held >= 4 && !PictureStart(p)) {
        int at = -1;
        for (int i = std::max(1, x.scan); i + 4 <= held; ++i) {
            if (PictureStart(p + i)) {
                at = i;
                break;
            }
        }
        if (at < 0)
            at = held - 3;
        ++x.counters.resyncs;
        Drop(s, x, at);
        x.scan = 0;
        held = s.m_fillA;
    }
    if (held < 4) {
        // Only the beginning of a picture waits; anything else asks for a
        // new one.
        int keep = held;
        while (keep > 0 && !MayStartPicture(p + held - keep, keep))
            --keep;
        Drop(s, x, held - keep);
        if (keep == 0)
            AskAgain98(s, x);
        return;
    }
    // The picture ends at the last FF D9 held; `scan` is where the search
    // for it goes on.
    if (x.scan == 0)
        x.lastEnd = -1;
    for (int i = std::max(4, x.scan - 1); i + 2 <= held; ++i) {
        if (p[i] == 0xFF && p[i + 1] == 0xD9)
            x.lastEnd = i;
    }
    x.scan = held;
    const int picture = x.lastEnd >= 0 ? x.lastEnd + 2 : 0;
    if (picture >= 10) {
        HandOff(s, p, picture);
        if (s.m_state == 98)
            AskAgain98(s, x);
    }
    // A shorter picture waits for more.
}

// ---------------------------------------------------------------------------
// State 156: "OK <length>" answers, a "GET_FRAME" after each.

void Next156(CIpCamSocket& s)
{
    s.m_fillA = 0;
    AskForRequest(s, zk::FD_READ | zk::FD_WRITE | zk::FD_CLOSE);
}

void On156(CIpCamSocket& s)
{
    constexpr int kDataAt = 132;
    constexpr int kMaxDigits = 10;
    if (!ReadMore(s))
        return;
    const uint8_t* p = Buffer(s);
    const int held = s.m_fillA;
    static const char kOk[] = "OK ";
    if (std::memcmp(p, kOk, size_t(std::min(held, 3))) != 0) {
        Next156(s); // an answer without "OK " is complete at once
        return;
    }
    if (held < 3)
        return;
    int i = 3;
    int64_t length = 0;
    while (i < held && i < 3 + kMaxDigits && p[i] >= '0' && p[i] <= '9')
        length = length * 10 + (p[i++] - '0');
    if (i == held && i < 3 + kMaxDigits)
        return; // the number may go on
    if (length == 65535)
        length = 128;
    if (length <= kCapacity && held < length)
        return;
    if (length >= 256 && length <= kCapacity) {
        if (VolSearch(s, p, int(length), true))
            return;
        Decode(s, p + kDataAt, int(length) - kDataAt, false);
        if (s.m_state != 156)
            return;
    }
    Next156(s);
}

// ---------------------------------------------------------------------------
// State 251: the session id of the login answer goes into the second packet.

constexpr int kSessionAt = 14;
constexpr int kMaxSession = 91;
constexpr int kPacket251 = 108;

void On251(CIpCamSocket& s)
{
    constexpr int kAnswerBytes = 16384;
    if (!ReadMore(s, kAnswerBytes - s.m_fillA))
        return;
    const uint8_t* p = Buffer(s);
    const int held = s.m_fillA;
    const uint8_t semicolon = ';';
    const int end = Find(p, held, kSessionAt + 1, &semicolon, 1);
    if (end < 0) {
        if (held >= kAnswerBytes) {
            s.SetError(kTopBit, QStringLiteral("Check port/user/password"));
            s.m_state = 0;
        }
        return;
    }
    // At most 91 bytes, never ending inside a character.
    int n = end - kSessionAt;
    if (n > kMaxSession) {
        n = kMaxSession;
        while (n > 0 && (p[kSessionAt + n] & 0xC0) == 0x80)
            --n;
    }
    QByteArray packet(kPacket251, '\0');
    static const char kToken[] = "qazbexumtor";
    const int tokenBytes = int(sizeof kToken) - 1;
    const QByteArrayView token(kToken, tokenBytes);
    std::memcpy(packet.data(), token.data(), size_t(tokenBytes));
    packet[12] = 1;
    std::memcpy(packet.data() + 16, p + kSessionAt, size_t(n));
    std::memcpy(packet.data() + 96, token.data(), size_t(tokenBytes));
    s.Send(QByteArrayView(packet));
    // The Motion JPEG states keep their own record.
    s.m_receiveExtra.reset();
    s.m_fillA = 0;
    s.m_state = -4;
}

} // namespace

void RegisterVendorBinaryStates()
{
    static std::once_flag once;
    std::call_once(once, [] {
        CIpCamSocket::RegisterReceiveState(6, On6);
        CIpCamSocket::RegisterReceiveState(9, On9);
        CIpCamSocket::RegisterReceiveState(10, On10);
        CIpCamSocket::RegisterReceiveState(11, On11);
        CIpCamSocket::RegisterReceiveState(14, On14);
        CIpCamSocket::RegisterReceiveState(15, On15);
        CIpCamSocket::RegisterReceiveState(152, On152);
        CIpCamSocket::RegisterReceiveState(92, On92);
        CIpCamSocket::RegisterReceiveState(98, On98);
        CIpCamSocket::RegisterReceiveState(156, On156);
        CIpCamSocket::RegisterReceiveState(251, On251);
    });
}
