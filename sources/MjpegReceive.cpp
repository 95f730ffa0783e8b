#include "sources/MjpegReceive.h"

#include "sources/IpCamSocket.h"

#include "app/HttpClient.h"
#include "app/RegistryHelpers.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kTopBit = 0x80000000u;
// The first bytes of a state's stream a picture cut never looks at.
constexpr int kMarkerSearchStart = 4;
// The part headers of state 5 end within this many bytes of the boundary.
constexpr int kPartHeaderWindow = 128;
// FF D8 follows a boundary within this many bytes (-4; -5 has its own).
constexpr int kStartWindow4 = 400;
constexpr int kStartWindow5 = 200;
// -6 looks for a part only when this much is held; smaller pictures are dropped.
constexpr int kMinPart6 = 101;
// 1432 looks for the answer's headers only when this much is held.
constexpr int kMinAnswer1432 = 33;
// -5 record headers: "MJPG", 40 bytes, four zero bytes.
constexpr int kRecordBytes = 48;
constexpr size_t kMaxChunkExtension = 1024;
constexpr int kArrivalTimes = 5;
const QString kKeepAlivePath = QStringLiteral("/cgi-bin/keep_alive?mode=jpeg&protocol=http&UID=1");
constexpr size_t kKeepAliveReplyBytes = 1024;

// Takes the chunk framing off the bytes of a chunked answer as they arrive.
class Dechunker {
public:
    // Strips the framing from n bytes at p in place; the bytes kept, or -1
    // for a malformed chunk-size line or chunk end.
    long Strip(uint8_t* p, long n)
    {
        long out = 0;
        long i = 0;
        while (i < n) {
            const uint8_t c = p[i];
            switch (m_phase) {
            case Phase::Data: {
                const long take = long(std::min<uint64_t>(m_remaining, uint64_t(n - i)));
                std::memmove(p + out, p + i, size_t(take));
                out += take;
                i += take;
                m_remaining -= uint64_t(take);
                if (m_remaining == 0)
                    m_phase = Phase::DataCr;
                break;
            }
            case Phase::DataCr:
                if (c == '\r')
                    m_phase = Phase::DataLf;
                else if (c == '\n')
                    m_phase = Phase::Size;
                else
                    return -1;
                ++i;
                break;
            case Phase::DataLf:
                if (c != '\n')
                    return -1;
                m_phase = Phase::Size;
                ++i;
                break;
            case Phase::Size: {
                const int digit = HexDigit(c);
                if (digit >= 0) {
                    // Eight digits are more than any chunk we could hold.
                    if (m_digits == 8)
                        return -1;
                    m_remaining = m_remaining * 16 + uint64_t(digit);
                    ++m_digits;
                } else if (m_digits > 0 && (c == ';' || c == ' ' || c == '\t')) {
                    m_phase = Phase::Extension;
                    m_extension = 0;
                } else if (m_digits > 0 && c == '\r') {
                    m_phase = Phase::SizeLf;
                } else if (m_digits > 0 && c == '\n') {
                    EndSizeLine();
                } else {
                    return -1;
                }
                ++i;
                break;
            }
            case Phase::Extension:
                if (c == '\r')
                    m_phase = Phase::SizeLf;
                else if (c == '\n')
                    EndSizeLine();
                else if (++m_extension > kMaxChunkExtension)
                    return -1;
                ++i;
                break;
            case Phase::SizeLf:
                if (c != '\n')
                    return -1;
                EndSizeLine();
                ++i;
                break;
            case Phase::Done:
                // The last chunk: trailers and anything after are not ours.
                i = n;
                break;
            }
        }
        return out;
    }

private:
    enum class Phase { Size, Extension, SizeLf, Data, DataCr, DataLf, Done };
    static int HexDigit(uint8_t c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }
    void EndSizeLine()
    {
        m_phase = m_remaining == 0 ? Phase::Done : Phase::Data;
        m_digits = 0;
    }

    Phase m_phase = Phase::Size;
    uint64_t m_remaining = 0;
    int m_digits = 0;
    size_t m_extension = 0;
};

// What the states keep across reads.
struct ReceiveExtra {
    bool chunked = false;
    Dechunker dechunker;
    // Searches go on here (boundary, markers, part headers).
    int scan = 0;
    // -5: record headers are looked for from here; bytes before are final.
    int recordScan = 0;
    // -4, one picture per request: the request ahead of the pictures went out.
    bool primed = false;
    // 5, -4 and -5 in boundary mode: the length the headers of the part at
    // the buffer's start gave (0: none), and whether that part's picture
    // went out whole before its closing boundary came.
    int partLength = 0;
    bool cutWhole = false;
    // -4 and -5 in marker mode: how far the segments of the picture at the
    // buffer's start were walked, and whether that is inside its scan data.
    int walk = 0;
    bool walkInScan = false;
    MjpegScanCounts counts;
};

ReceiveExtra& Extra(CIpCamSocket& s)
{
    if (!s.m_receiveExtra)
        s.m_receiveExtra = std::make_shared<ReceiveExtra>();
    return *static_cast<ReceiveExtra*>(s.m_receiveExtra.get());
}

uint8_t* Buffer(CIpCamSocket& s)
{
    return s.m_receive.data();
}

// memmem over [from, end) of the buffer; the position or -1. Counts the bytes
// looked at.
int Find(ReceiveExtra& x, const uint8_t* buffer, int from, int end, const char* needle, int length)
{
    if (from < 0)
        from = 0;
    if (length <= 0 || end - from < length)
        return -1;
    const void* at = ::memmem(buffer + from, size_t(end - from), needle, size_t(length));
    const int found = at ? int(static_cast<const uint8_t*>(at) - buffer) : -1;
    x.counts.scanned += uint64_t((found < 0 ? end : found + length) - from);
    return found;
}

// Drops the first n held bytes; the rest moves to the buffer's start.
void Remove(CIpCamSocket& s, int n)
{
    n = std::clamp(n, 0, s.m_fillA);
    std::memmove(Buffer(s), Buffer(s) + n, size_t(s.m_fillA - n));
    s.m_fillA -= n;
}

void RecordArrival(CIpCamSocket& s)
{
    if (int(s.m_arrivalTimes.size()) >= kArrivalTimes)
        s.m_arrivalTimes.erase(s.m_arrivalTimes.begin());
    s.m_arrivalTimes.push_back(s.Now());
}

// The end of a picture cut back to just after its EOI (FF D9).
int CutBack(const uint8_t* p, int end)
{
    while (end >= 2 && !(p[end - 2] == 0xFF && p[end - 1] == 0xD9))
        --end;
    return end;
}

bool StartsJpeg(const uint8_t* p, int length)
{
    return length >= 2 && p[0] == 0xFF && p[1] == 0xD8;
}

// A start marker: FF D8 FF and a marker code (C0 or above) after it.
bool StartsPicture(const uint8_t* p, int at)
{
    return p[at] == 0xFF && p[at + 1] == 0xD8 && p[at + 2] == 0xFF && p[at + 3] >= 0xC0;
}

enum class WalkEnd { Whole, NeedMore, NotAPicture };

// Walks the segments of the picture at p[0] (FF D8) from x.walk: segments
// by their lengths (an EXIF thumbnail's own EOI inside APP1 is skipped), scan
// data up to the next marker other than a restart (FF 00 is a stuffed FF).
// Whole with `end` after its EOI; NeedMore when the held bytes end first
// (the walk goes on from there); NotAPicture at a marker no picture has
// there (another picture's SOI before this one's EOI, a byte that is no
// marker).
WalkEnd WalkPicture(ReceiveExtra& x, const uint8_t* p, int held, int& end)
{
    int at = std::max(x.walk, 2);
    for (;;) {
        if (at >= held) {
            x.walk = at;
            return WalkEnd::NeedMore;
        }
        if (x.walkInScan) {
            const void* ff = std::memchr(p + at, 0xFF, size_t(held - at));
            const int f = ff ? int(static_cast<const uint8_t*>(ff) - p) : held;
            x.counts.scanned += uint64_t(f - at);
            if (f + 1 >= held) {
                x.walk = f;
                return WalkEnd::NeedMore;
            }
            const uint8_t code = p[f + 1];
            const bool inData = code == 0x00 || code == 0xFF || (code >= 0xD0 && code <= 0xD7);
            at = code == 0xFF ? f + 1 : f + 2;
            if (!inData) {
                x.walkInScan = false;
                at = f;
            }
            continue;
        }
        if (at + 1 >= held) {
            x.walk = at;
            return WalkEnd::NeedMore;
        }
        const uint8_t code = p[at + 1];
        if (p[at] != 0xFF || code == 0xD8 || code == 0x00)
            return WalkEnd::NotAPicture;
        if (code == 0xD9) {
            end = at + 2;
            return WalkEnd::Whole;
        }
        if (code == 0xFF || code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
            at += code == 0xFF ? 1 : 2;
            continue;
        }
        if (at + 3 >= held) {
            x.walk = at;
            return WalkEnd::NeedMore;
        }
        const int length = (p[at + 2] << 8) | p[at + 3];
        if (length < 2)
            return WalkEnd::NotAPicture;
        at += 2 + length;
        x.walkInScan = code == 0xDA;
    }
}

void BadChunking(CIpCamSocket& s)
{
    s.m_state = 0;
    s.SetError(kTopBit, QStringLiteral("HTTP: bad chunked encoding"));
}

// Reads what waits, without the chunk framing. False when the socket failed
// or the framing was bad (state 0 then).
bool Read(CIpCamSocket& s, ReceiveExtra& x)
{
    const int n = s.ReadInto(s.m_fillA);
    if (n < 0)
        return false;
    x.counts.received += uint64_t(n);
    int kept = n;
    if (x.chunked && n > 0) {
        x.counts.scanned += uint64_t(n);
        const long stripped = x.dechunker.Strip(Buffer(s) + s.m_fillA, n);
        if (stripped < 0) {
            BadChunking(s);
            return false;
        }
        kept = int(stripped);
    }
    s.m_fillA += kept;
    return true;
}

JpegHandOffResult HandOff(CIpCamSocket& s, const uint8_t* data, int length, bool fieldDoubling)
{
    const IpCamServices& services = s.Services();
    if (!services.handOff || !services.camera || length <= 0)
        return JpegHandOffResult::Unreadable;
    QSize size;
    const JpegHandOffResult result = services.handOff->Deliver(
        QByteArrayView(reinterpret_cast<const char*>(data), length),
        {services.camera->FrameSize(), fieldDoubling}, size);
    if (result == JpegHandOffResult::SizeChanged)
        services.camera->RequestSizeRestart(size);
    return result;
}

// A decimal length after optional blanks: a sign and digits. Values beyond
// any buffer stay beyond it; no digits give 0.
int64_t ParseLength(const uint8_t* p, int available)
{
    int i = 0;
    while (i < available && (p[i] == ' ' || p[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < available && (p[i] == '-' || p[i] == '+'))
        negative = p[i++] == '-';
    int64_t value = 0;
    while (i < available && p[i] >= '0' && p[i] <= '9') {
        if (value < (int64_t(1) << 40))
            value = value * 10 + (p[i] - '0');
        ++i;
    }
    return negative ? -value : value;
}

// The room a body of a part whose body starts at `bodyStart` may take.
int64_t FreeCapacity(int bodyStart)
{
    return int64_t(CIpCamSocket::kReceiveBufferBytes) - 1 - bodyStart;
}

bool UsableLength(int64_t length, int bodyStart)
{
    return length > 0 && length <= FreeCapacity(bodyStart);
}

QByteArray BoundaryBytes(const CIpCamSocket& s)
{
    return s.m_boundary.toLatin1();
}

bool MarkerMode(const CIpCamSocket& s)
{
    return !s.m_boundary.isEmpty() && s.m_boundary[0].unicode() == 0xFF;
}

bool In(int device, std::initializer_list<int> codes)
{
    return std::find(codes.begin(), codes.end(), device) != codes.end();
}

// The body length a part's headers in [from, end) give in "Content-Length:"
// (any case); 0 when they give none that the buffer could hold.
int PartLength(const uint8_t* p, int from, int end)
{
    static const char kName[] = "content-length:";
    constexpr int kNameLength = 15;
    for (int i = from; i + kNameLength <= end; ++i) {
        int k = 0;
        while (k < kNameLength && std::tolower(p[i + k]) == kName[k])
            ++k;
        if (k < kNameLength)
            continue;
        const int64_t length = ParseLength(p + i + kNameLength, end - i - kNameLength);
        return UsableLength(length, 0) ? int(length) : 0;
    }
    return 0;
}

// Devices whose parts may carry more than the picture (28: audio after its
// EOI) or whose next request follows a picture's cut at the next boundary
// (70, 100, 157) keep the cut at the boundary alone.
bool CutsWholeParts(const CIpCamSocket& s)
{
    return !In(s.m_device, {28, 70, 100, 157});
}

// A part whose headers gave its length is a whole picture once that many
// bytes are held and they run from FF D8 to FF D9: it goes out then, a frame
// interval before the next part's boundary would cut it. The picture's
// length, or 0 when it is not (yet) whole; a part that came whole but is no
// picture of that length is left to the cut at the boundary.
int WholePart(CIpCamSocket& s, ReceiveExtra& x)
{
    const int length = x.partLength;
    if (length <= 0 || s.m_fillA < length)
        return 0;
    x.partLength = 0;
    const uint8_t* p = Buffer(s);
    if (!StartsJpeg(p, length) || p[length - 2] != 0xFF || p[length - 1] != 0xD9)
        return 0;
    return length;
}

// After a whole part went out: it leaves the buffer and counts as arrived.
void RemoveWholePart(CIpCamSocket& s, ReceiveExtra& x, int length)
{
    Remove(s, length);
    x.scan = 0;
    x.cutWhole = true;
    RecordArrival(s);
}

// ---------------------------------------------------------------------------
// State 5: parts cut at the boundary and the part headers after it.

void Cut5(CIpCamSocket& s, ReceiveExtra& x)
{
    const QByteArray boundary = BoundaryBytes(s);
    const int length = int(boundary.size());
    if (length == 0)
        return;
    const bool whole = CutsWholeParts(s);
    while (s.m_state == 5) {
        const uint8_t* p = Buffer(s);
        if (const int part = whole ? WholePart(s, x) : 0) {
            const bool sizeChanged = HandOff(s, p, part, false) == JpegHandOffResult::SizeChanged;
            RemoveWholePart(s, x, part);
            if (sizeChanged)
                s.m_state = 0;
            continue;
        }
        const int held = s.m_fillA;
        const int b = Find(x, p, x.scan, held, boundary.constData(), length);
        if (b < 0) {
            x.scan = std::max(x.scan, held - length + 1);
            return;
        }
        const int q = b + length;
        const int e = Find(x, p, q, std::min(held, q + kPartHeaderWindow), "\r\n\r\n", 4);
        if (e < 0) {
            if (held < q + kPartHeaderWindow) {
                x.scan = b;
                return;
            }
            x.scan = b + 3;
            continue;
        }
        // After a whole part only what followed its picture is left before
        // the boundary (its line end): no picture, and no arrival.
        const bool afterWhole = std::exchange(x.cutWhole, false);
        const bool picture = b > 0 && (!afterWhole || StartsJpeg(p, b));
        if (picture && HandOff(s, p, b, false) == JpegHandOffResult::SizeChanged)
            s.m_state = 0;
        x.partLength = whole ? PartLength(p, q, e) : 0;
        Remove(s, e + 4);
        x.scan = 0;
        if (picture || !afterWhole)
            RecordArrival(s);
    }
}

// ---------------------------------------------------------------------------
// States -4 and -5: pictures cut at a boundary followed by FF D8, or at the
// next picture's start marker.

// -5 marker mode: removes the 48-byte record headers; bytes before
// x.recordScan hold none.
void StripRecords(CIpCamSocket& s, ReceiveExtra& x)
{
    for (;;) {
        uint8_t* p = Buffer(s);
        const int held = s.m_fillA;
        const int r = Find(x, p, x.recordScan, held, "MJPG", 4);
        if (r < 0) {
            // Only a tail that may begin a record is held back.
            int tail = std::min(3, held - x.recordScan);
            while (tail > 0 && std::memcmp(p + held - tail, "MJPG", size_t(tail)) != 0)
                --tail;
            x.recordScan = std::max(x.recordScan, held - tail);
            return;
        }
        if (r + kRecordBytes > held) {
            x.recordScan = r;
            return;
        }
        if (p[r + 44] == 0 && p[r + 45] == 0 && p[r + 46] == 0 && p[r + 47] == 0) {
            std::memmove(p + r, p + r + kRecordBytes, size_t(held - r - kRecordBytes));
            s.m_fillA -= kRecordBytes;
            x.recordScan = r;
        } else {
            x.recordScan = r + 1;
        }
    }
}

// Device 28: A-law audio between the picture's EOI and the next picture.
// Returns the picture's end (before FF ED when a block was taken).
int TakeAudio(CIpCamSocket& s, ReceiveExtra& x, int end, int next)
{
    const uint8_t* p = Buffer(s);
    for (int i = end - 4; i >= 0; --i) {
        ++x.counts.scanned;
        if (p[i] != 0xFF || p[i + 1] != 0xD9 || p[i + 2] != 0xFF || p[i + 3] != 0xED)
            continue;
        if (i + 6 > next)
            return end;
        const int n = (p[i + 4] << 8) | p[i + 5];
        if (i + 6 + n > next)
            return end;
        if (size_t(2 * n) <= s.m_audio.size() && n > 0) {
            auto* pcm = reinterpret_cast<int16_t*>(s.m_audio.data());
            ExpandALaw(p + i + 6, size_t(n), pcm);
            if (const auto& handOff = s.Services().handOff)
                handOff->DeliverAudio(s.m_audio.data(), long(2 * n));
        }
        return i + 2;
    }
    return end;
}

// The next picture's start marker from `from` (x.scan goes on from where the
// held bytes ended); -1 when none is held yet.
int NextPictureStart(ReceiveExtra& x, const uint8_t* p, int from, int held)
{
    from = std::max(from, x.scan);
    for (;;) {
        const int at = Find(x, p, from, held, "\xFF\xD8\xFF", 3);
        if (at < 0) {
            x.scan = std::max(from, held - 2);
            return -1;
        }
        if (at + 3 >= held) {
            x.scan = at;
            return -1;
        }
        if (p[at + 3] >= 0xC0)
            return at;
        from = at + 1;
    }
}

// Returns the pictures cut.
int CutStream(CIpCamSocket& s, ReceiveExtra& x, bool records)
{
    int cut = 0;
    const bool marker = MarkerMode(s);
    const QByteArray boundary = BoundaryBytes(s);
    const int length = int(boundary.size());
    const int window = records ? kStartWindow5 : kStartWindow4;
    const int state = s.m_state;
    if (!marker && length == 0)
        return cut;
    const bool whole = CutsWholeParts(s);
    while (s.m_state == state) {
        if (records && marker)
            StripRecords(s, x);
        const uint8_t* p = Buffer(s);
        // Bytes a record header may still be cut out of are not looked at.
        const int held = (records && marker) ? std::min(s.m_fillA, x.recordScan) : s.m_fillA;
        int next = -1;
        int end = -1;
        if (marker) {
            if (held <= 8)
                return cut;
            // A picture goes as soon as its EOI is held, a frame interval
            // before the next picture's start marker would cut it; bytes
            // before a picture's start are dropped.
            if (whole && !StartsPicture(p, 0)) {
                const int at = NextPictureStart(x, p, 0, held);
                if (at > 0) {
                    Remove(s, at);
                    x.recordScan = std::max(0, x.recordScan - at);
                    x.scan = 0;
                }
                if (at <= 0)
                    return cut;
                continue;
            }
            if (whole) {
                const WalkEnd walked = WalkPicture(x, p, held, end);
                if (walked == WalkEnd::NeedMore)
                    return cut;
                if (walked == WalkEnd::Whole)
                    next = end;
            }
            if (next < 0) {
                next = end = NextPictureStart(x, p, std::max(kMarkerSearchStart, x.scan), held);
                if (next < 0)
                    return cut;
            }
        } else {
            if (const int part = whole ? WholePart(s, x) : 0) {
                if (!records && s.m_device == 161 && part > 14 && s.Services().handOff)
                    s.Services().handOff->SetInputChannel(p[14]);
                HandOff(s, p, part, !records);
                RemoveWholePart(s, x, part);
                ++cut;
                continue;
            }
            const int b = Find(x, p, x.scan, held, boundary.constData(), length);
            if (b < 0) {
                x.scan = std::max(x.scan, held - length + 1);
                return cut;
            }
            const int q = b + length;
            const int at = Find(x, p, q, std::min(held, q + window), "\xFF\xD8", 2);
            if (at < 0) {
                if (held < q + window) {
                    x.scan = b;
                    return cut;
                }
                x.scan = b + 3;
                continue;
            }
            next = at;
            end = b;
            x.partLength = whole ? PartLength(p, q, at) : 0;
        }
        if (!records && s.m_device == 28)
            end = TakeAudio(s, x, end, next);
        end = CutBack(p, end);
        // After a whole part only what followed its picture is left before
        // the boundary: an arrival and a cut only if a picture is there.
        const bool afterWhole = std::exchange(x.cutWhole, false);
        const bool picture = StartsJpeg(p, end);
        if (picture) {
            if (!records && s.m_device == 161 && end > 14 && s.Services().handOff)
                s.Services().handOff->SetInputChannel(p[14]);
            HandOff(s, p, end, !records);
        }
        Remove(s, next);
        x.scan = 0;
        x.walk = 0;
        x.walkInScan = false;
        x.recordScan = std::max(0, x.recordScan - next);
        if (picture || !afterWhole) {
            RecordArrival(s);
            ++cut;
        }
    }
    return cut;
}

void KeepAlive222(CIpCamSocket& s)
{
    QString user = QStringLiteral("admin");
    QString password;
    if (IXServerCamera* camera = s.Services().camera) {
        user = GetRegString(camera->RegistryRoot(), camera->KeyPath(), QStringLiteral("ipid"), user,
            KeyOpen::ExistingOnly);
        password = GetRegString(camera->RegistryRoot(), camera->KeyPath(), QStringLiteral("ippw"),
            QString(), KeyOpen::ExistingOnly);
    }
    // The request blocks the stream while it runs: short time-outs.
    CHttpClient client;
    if (client.OpenSession() != 0)
        return;
    for (HttpTimeout which : {HttpTimeout::Connect, HttpTimeout::Send, HttpTimeout::Receive})
        client.SetTimeout(which, kKeepAlive222TimeoutMs);
    if (client.Connect(s.m_host, uint16_t(s.m_port), user, password) != 0)
        return;
    std::vector<char> reply(kKeepAliveReplyBytes);
    size_t length = 0;
    client.Request(kKeepAlivePath, std::nullopt, reply, length);
}

// After a pass over the held bytes of -4.
void AfterStreamPass(CIpCamSocket& s, ReceiveExtra& x, int cut)
{
    if (s.m_state != -4)
        return;
    // One picture per request: a picture is cut when the next answer's
    // picture begins, so the first complete answer asks for one more, and
    // from then on every picture cut asks for the next.
    if (In(s.m_device, {70, 100, 157})) {
        const bool firstComplete = !x.primed && s.m_fillA >= 2 && Buffer(s)[s.m_fillA - 2] == 0xFF
            && Buffer(s)[s.m_fillA - 1] == 0xD9;
        if (firstComplete || (x.primed && cut > 0)) {
            x.primed = true;
            s.AsyncSelect(zk::FD_READ | zk::FD_WRITE | zk::FD_CLOSE);
        }
    }
    if (s.m_device == 222) {
        const uint32_t now = s.Now();
        if (now - s.m_lastTick > kKeepAlive222IntervalMs) {
            s.m_lastTick = now;
            KeepAlive222(s);
        }
    }
}

// ---------------------------------------------------------------------------
// State -6: parts framed by "Content-Length: ".

void Cut6(CIpCamSocket& s, ReceiveExtra& x)
{
    static const char kName[] = "Content-Length: ";
    constexpr int kNameLength = 16;
    while (s.m_state == -6 && s.m_fillA >= kMinPart6) {
        const uint8_t* p = Buffer(s);
        const int held = s.m_fillA;
        const int c = Find(x, p, x.scan, held, kName, kNameLength);
        if (c < 0) {
            x.scan = std::max(x.scan, held - kNameLength + 1);
            return;
        }
        const int h = Find(x, p, c + kNameLength, held, "\r\n\r\n", 4);
        if (h < 0) {
            x.scan = c;
            return;
        }
        // Nothing before the part's headers is ever needed.
        Remove(s, c);
        const int headerEnd = h - c;
        const int bodyStart = headerEnd + 4;
        x.scan = 0;
        const int64_t bodyLength = ParseLength(p + kNameLength, headerEnd - kNameLength);
        if (!UsableLength(bodyLength, bodyStart)) {
            Remove(s, bodyStart);
            continue;
        }
        if (s.m_fillA < bodyStart + bodyLength)
            return;
        const uint8_t* body = p + bodyStart;
        const int length = int(bodyLength);
        if (length >= 3 && body[0] == 0xFF && body[1] == 0xD8 && body[2] == 0xFF) {
            const int end = CutBack(body, length);
            if (end >= kMinPart6)
                HandOff(s, body, end, false);
        }
        Remove(s, bodyStart + length);
        RecordArrival(s);
    }
}

// ---------------------------------------------------------------------------
// States 143 and 1432: one picture per request.

void FinishAnswer(CIpCamSocket& s)
{
    s.m_fillA = 0;
    s.m_state = 143;
    s.AsyncSelect(zk::FD_WRITE | zk::FD_CLOSE);
}

void Cut1432(CIpCamSocket& s, ReceiveExtra& x)
{
    if (s.m_fillA < kMinAnswer1432)
        return;
    // An answer starts at its status line: what is before it is the rest of
    // an answer that was dropped.
    const int status = Find(x, Buffer(s), 0, s.m_fillA, "HTTP/1.", 7);
    if (status < 0)
        return;
    Remove(s, status);
    const uint8_t* p = Buffer(s);
    const int h = Find(x, p, 0, s.m_fillA, "\r\n\r\n", 4);
    if (h < 0)
        return;
    const QByteArray headers(reinterpret_cast<const char*>(p), h);
    const int bodyStart = h + 4;
    qsizetype name = headers.indexOf("Content-length:");
    if (name < 0)
        name = headers.indexOf("Content-Length:");
    if (name < 0) {
        FinishAnswer(s);
        return;
    }
    const int64_t bodyLength = ParseLength(p + name + 15, h - int(name) - 15);
    if (!UsableLength(bodyLength, bodyStart)) {
        FinishAnswer(s);
        return;
    }
    if (s.m_fillA < bodyStart + bodyLength)
        return;
    if (headers.contains("image/jpeg") && StartsJpeg(p + bodyStart, int(bodyLength)))
        HandOff(s, p + bodyStart, int(bodyLength), false);
    RecordArrival(s);
    FinishAnswer(s);
}

// ---------------------------------------------------------------------------
// State -3: the answer's headers.

void Cut(CIpCamSocket& s, ReceiveExtra& x);

void Headers3(CIpCamSocket& s, ReceiveExtra& x)
{
    const uint8_t* p = Buffer(s);
    const int held = s.m_fillA;
    if (held < 4)
        return;
    // The earliest of CR LF CR LF, CR LF "wi" and LF LF.
    int end = -1;
    int terminator = 0;
    for (const char* candidate : {"\r\n\r\n", "\r\nwi", "\n\n"}) {
        const int size = int(std::strlen(candidate));
        const int at = Find(x, p, x.scan, end < 0 ? held : std::min(held, end + size), candidate, size);
        if (at >= 0 && (end < 0 || at < end)) {
            end = at;
            terminator = candidate[0] == '\r' ? 4 : 2;
        }
    }
    if (end < 0) {
        x.scan = std::max(x.scan, held - 3);
        return;
    }
    const QString text = QString::fromLatin1(reinterpret_cast<const char*>(p), end);
    const qsizetype version = text.indexOf(QStringLiteral("HTTP/1."));
    QString status;
    if (version >= 0) {
        for (qsizetype i = version + 9; i < text.size() && text[i].unicode() >= 0x20; ++i)
            status += text[i];
    }
    const bool ok = status.startsWith(QStringLiteral("200"))
        && (status.size() == 3 || !status[3].isDigit());
    if (!ok) {
        s.m_state = 0;
        s.SetError(kTopBit, QStringLiteral("HTTP: ") + status);
        return;
    }
    if (!MarkerMode(s)) {
        qsizetype at = text.indexOf(QStringLiteral("boundary="));
        if (at < 0)
            at = text.indexOf(QStringLiteral("boundry="));
        if (at >= 0) {
            QString boundary;
            for (qsizetype i = text.indexOf(u'=', at) + 1; i < text.size() && text[i].unicode() >= 0x20;
                 ++i) {
                if (text[i] != u'"')
                    boundary += text[i];
            }
            if (!boundary.startsWith(QStringLiteral("--")))
                boundary.prepend(QStringLiteral("--"));
            s.m_boundary = boundary;
        }
        s.m_startMarker = QStringLiteral("\r\n\r\n");
    }
    // HTTP/1.1 answers may come chunked; HTTP/1.0 ones never are.
    const QString requestLine = s.m_savedRequest.left(s.m_savedRequest.indexOf(u'\r'));
    if (requestLine.endsWith(QStringLiteral("HTTP/1.1"))) {
        const QString lower = text.toLower();
        const qsizetype field = lower.indexOf(QStringLiteral("\ntransfer-encoding:"));
        if (field >= 0) {
            const qsizetype lineEnd = lower.indexOf(u'\n', field + 1);
            x.chunked = lower.mid(field, lineEnd < 0 ? -1 : lineEnd - field).contains(QStringLiteral("chunked"));
        }
    }
    s.m_state = In(s.m_device, {149, 185}) ? -6 : In(s.m_device, {51, 134}) ? -5 : -4;
    Remove(s, end + terminator);
    x.scan = 0;
    s.AsyncSelect(zk::FD_READ | zk::FD_CLOSE);
    if (x.chunked && s.m_fillA > 0) {
        x.counts.scanned += uint64_t(s.m_fillA);
        const long kept = x.dechunker.Strip(Buffer(s), s.m_fillA);
        if (kept < 0) {
            BadChunking(s);
            return;
        }
        s.m_fillA = int(kept);
    }
    Cut(s, x);
}

void Cut(CIpCamSocket& s, ReceiveExtra& x)
{
    switch (s.m_state) {
    case 5:
        Cut5(s, x);
        break;
    case -3:
        Headers3(s, x);
        break;
    case -4:
        AfterStreamPass(s, x, CutStream(s, x, false));
        break;
    case -5:
        CutStream(s, x, true);
        break;
    case -6:
        Cut6(s, x);
        s.AsyncSelect(zk::FD_READ | zk::FD_CLOSE);
        break;
    case 143:
    case 1432:
        Cut1432(s, x);
        break;
    default:
        break;
    }
}

void OnRead(CIpCamSocket& s)
{
    if (s.m_receive.empty())
        return;
    ReceiveExtra& x = Extra(s);
    if (!Read(s, x))
        return;
    Cut(s, x);
    // A part larger than the buffer (a broken camera's huge Content-Length
    // and body) leaves it full, and a full buffer is never read again: the
    // part is dropped with the connection, which is made again.
    if (s.m_state != 0 && s.m_fillA >= CIpCamSocket::kReceiveBufferBytes - 1) {
        s.m_state = 0;
        s.SetError(kTopBit,
            QStringLiteral("A part larger than the %1 bytes a connection holds: connecting again")
                .arg(CIpCamSocket::kReceiveBufferBytes));
    }
}

} // namespace

void RegisterMjpegReceiveStates()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (int state : {5, -3, -4, -5, -6, 143, 1432})
            CIpCamSocket::RegisterReceiveState(state, OnRead);
    });
}

MjpegScanCounts ScanCounts(const CIpCamSocket& socket)
{
    if (!socket.m_receiveExtra)
        return {};
    return static_cast<const ReceiveExtra*>(socket.m_receiveExtra.get())->counts;
}
