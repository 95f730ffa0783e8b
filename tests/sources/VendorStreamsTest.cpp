/*
 * Checks the vendor stream framing and the socket states built on it at three levels. Plain byte
 * arrays go straight to the cutting, stripping and digest functions. Next, hand-built records run
 * through a CIpCamSocket on one end of a socket pair, where Feed sets the state by number, sends
 * the input in slices and returns a Result of frame sizes, picture sizes and sound bytes. Last,
 * the socket connects to a Python camera process that serves ffmpeg payloads, and the tests read
 * that process's log. The fixtures own the clock, camera and counters the sockets point to, so
 * they must outlive the sockets.
 */
#include "sources/IpCamSocket.h"
#include "sources/JpegHandOff.h"
#include "sources/VendorHttpStreams.h"
#include "sources/VendorStreamFraming.h"
#include "tests/peers/PeerProcess.h"
#include "tests/sources/PeerCameraTestSupport.h"
#include "tests/sources/XServerTestSupport.h"
#include "tests/support/TestPaths.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include "app/RegistryHelpers.h"
#include "platform/clock/Clock.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

extern "C" {
#include <libavutil/frame.h>
}

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <functional>
#include <thread>

namespace {

using namespace zk::test;
using namespace Qt::StringLiterals;

// Low byte first: Le16(900) gives 84 03.
QByteArray Le16(uint16_t v)
{
    return QByteArray(1, char(v & 0xFF)) + QByteArray(1, char(v >> 8));
}
QByteArray Be32(uint32_t v)
{
    QByteArray b(4, '\0');
    // Shifts of 24, 16, 8 and 0 put the high byte first, so Be32(15) gives 00 00 00 0F.
    for (int i = 0; i < 4; ++i)
        b[i] = char(v >> (24 - 8 * i));
    return b;
}
// Overwrites bytes at a fixed offset of a copy, so the caller's array stays as it was and the
// result must be used. A gap before the offset is filled with zeros: Put("VSMP", 8, four bytes)
// gives 12 bytes with 4 to 7 zero. Anything beyond the written range stays.
QByteArray Put(QByteArray b, int at, const QByteArray& bytes)
{
    if (b.size() < at + bytes.size())
        b.resize(at + bytes.size(), '\0');
    b.replace(at, bytes.size(), bytes);
    return b;
}
// The pointer is good only while the array lives unchanged. Passing a temporary works only within
// the same full expression.
const uint8_t* U(const QByteArray& b)
{
    return reinterpret_cast<const uint8_t*>(b.constData());
}
QByteArray Code(int next)
{
    // The explicit length 3 is needed because the literal starts with a NUL, which would otherwise
    // end the string at once and leave just the last byte.
    return QByteArray("\0\0\1", 3) + char(next);
}

// ---------------------------------------------------------------------------
// The common procedures.

TEST(VendorFraming, StartCodesAndCutting)
{
    const QByteArray vo = Code(0x00) + Code(0x20) + "layer";
    EXPECT_EQ(FindVideoObjectStart(U(vo), int(vo.size()), true), 0);
    // The object codes sit at 2 and 10, and a layer code follows only the second, at 14. Without
    // the flag the first one is found; with it the search passes on to 10. With 8 bytes held that
    // second code is out of reach, hence -1.
    const QByteArray bare = "xx" + Code(0x00) + "abcd" + Code(0x00) + Code(0x20);
    EXPECT_EQ(FindVideoObjectStart(U(bare), int(bare.size()), false), 2);
    EXPECT_EQ(FindVideoObjectStart(U(bare), int(bare.size()), true), 10);
    EXPECT_EQ(FindVideoObjectStart(U(bare), 8, true), -1);

    struct Row {
        QByteArray held;
        bool zeroEnds;
        int end;
    };
    const QByteArray pic = Code(0xB6) + "pppp";
    // Each end is an offset from the start of the held bytes. In the first row 4 + 1 + 8 bytes
    // precede the second 0xB6, so the frame is 13 long. With zeroEnds false the 0x00 code at 13 is
    // passed over and the 0xB0 code at 18 ends the frame. A frame without a complete code after
    // its picture gives -1, which means more input is needed.
    const std::vector<Row> mpeg4 = {
        {Code(0xB0) + "c" + pic + Code(0xB6), true, 13},
        {Code(0xB0) + "c" + pic + Code(0x00), true, 13},
        {Code(0xB0) + "c" + pic + Code(0x00) + "x" + Code(0xB0), false, 18},
        {Code(0xB0) + Code(0x00) + pic + Code(0xB0), true, 16}, // 0x00 before the picture
        {Code(0xB0) + "c" + pic, true, -1},
        {Code(0xB6) + QByteArray("\0\0", 2), true, -1}, // a start code not all held
    };
    for (const Row& r : mpeg4)
        EXPECT_EQ(Mpeg4FrameEnd(U(r.held), int(r.held.size()), r.zeroEnds), r.end)
            << r.held.toHex().toStdString();

    // The end is the offset of the next start code whose unit type, the low 5 bits, may end a
    // unit: 0x78 is type 24 and 0x60 is type 0. In the third row the literal is split before "ab"
    // so that the hex escape does not swallow those letters; the 7 is 4 bytes of code, the type
    // byte and "ab".
    const std::vector<std::pair<QByteArray, int>> h264 = {
        {Code(0x67) + Code(0x68) + Code(0x65) + "i" + Code(0x41) + "p", 4}, // parameter sets are units
        {Code(0x41) + Code(0x41), 4},
        {"\0\0\0\1\x41" "ab"_ba + Code(0x41), 7}, // the code at 1 is before 4
        {Code(0x41) + Code(0x78) + Code(0x60) + "x", -1}, // types 24 and 0 do not end a unit
        {Code(0x41) + "ab", -1},
    };
    for (const auto& [held, end] : h264)
        EXPECT_EQ(H264UnitEnd(U(held), int(held.size())), end) << held.toHex().toStdString();
}

TEST(VendorFraming, CapAndRecordStrip)
{
    std::vector<uint8_t> big(kCapThreshold, 0);
    // Marks the newest byte. One byte below the threshold nothing is cut; at the threshold
    // kCapKeep bytes remain, and finding the 7 at the end of them shows that the newest bytes are
    // kept and moved to the front.
    big.back() = 7;
    EXPECT_EQ(CapHeld(big.data(), kCapThreshold - 1), kCapThreshold - 1);
    EXPECT_EQ(CapHeld(big.data(), kCapThreshold), kCapKeep);
    EXPECT_EQ(big[kCapKeep - 1], 7);

    // One byte more than the 40 at the end that the strip leaves alone, so a record placed
    // directly before this tail can still be removed.
    const QByteArray tail(41, 't');
    struct Row {
        const char* name;
        QByteArray held;
        QByteArray kept;
        bool waiting;
    };
    // The length counts the whole record: 4 bytes of code, 2 of length and 4 of content make 10. A
    // length below 6 cannot cover its own header, and the rows for 3 and 0 expect exactly those 6
    // bytes to go.
    const QByteArray record = Code(0xF5) + Le16(10) + "abcd";
    // In the last row the 10-byte record and 30 more bytes make up exactly the final 40, so it
    // stays and is not reported as waiting. The row with length 900 also stays in the buffer, but
    // there the flag tells the caller to read on before cutting.
    const std::vector<Row> rows = {
        {"two records", "a" + record + "b" + record + tail, "ab" + tail, false},
        {"length 3 takes the header", Code(0xF5) + Le16(3) + "xyz" + tail, "xyz" + tail, false},
        {"length 0 takes the header", Code(0xF5) + Le16(0) + tail, tail, false},
        {"not wholly held", "a" + Code(0xF5) + Le16(900) + tail, "a" + Code(0xF5) + Le16(900) + tail,
            true},
        {"within the last 40", tail.left(5) + record + QByteArray(30, 'x'),
            tail.left(5) + record + QByteArray(30, 'x'), false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        QByteArray b = r.held;
        bool waiting = false;
        // The strip works in place and returns the new length, while the array keeps its old size;
        // hence the comparison of the first held bytes only.
        const int held = StripF5Records(reinterpret_cast<uint8_t*>(b.data()), int(b.size()), &waiting);
        EXPECT_EQ(b.left(held), r.kept);
        EXPECT_EQ(waiting, r.waiting);
    }
}

// The stripped view gives the units and the rest that stripping the buffer
// and cutting it would give, for records between units, inside them, next
// to each other, short, still arriving and in the last 40 bytes; only bytes
// of a unit that straddles a record move.
TEST(VendorFraming, StrippedViewCutsAsStrippingDoes)
{
    // With a fixed seed the generator gives the same sequence on every platform, so a failing
    // round can be repeated. The plain remainder in pick keeps that property, which the library's
    // distributions do not promise.
    std::mt19937 random(7);
    // Gives 0 to n - 1. The argument must be above zero, as it is used as a divisor.
    const auto pick = [&](int n) { return int(random() % uint32_t(n)); };
    // Unit types that may end a unit are mixed with 0x78, which the table above shows does not.
    const QByteArray types = "\x67\x68\x06\x65\x41\x01\x09\x78"_ba;
    int straddled = 0;
    for (int round = 0; round < 3000; ++round) {
        QByteArray stream = QByteArray(pick(3), 'j');
        const int unitCount = 1 + pick(6);
        for (int u = 0; u < unitCount; ++u) {
            stream += pick(2) ? QByteArray("\0\0\0\1", 4) : QByteArray("\0\0\1", 3);
            stream += types[pick(int(types.size()))];
            // About one payload byte in four is zero and the others are 1 to 255, so runs that
            // look like the beginning of a start code turn up often inside units.
            for (int n = pick(60); n > 0; --n)
                stream += char(pick(4) == 0 ? 0 : 1 + pick(255));
        }
        // Records at random places, a few with lengths below 6 or past the end.
        for (int r = pick(5); r > 0; --r) {
            // One record in eight gets a length of 0 to 5, less than its own header; the others
            // get 6 to 25.
            const int length = pick(8) == 0 ? pick(6) : 6 + pick(20);
            QByteArray record = Code(0xF5) + Le16(uint16_t(length));
            // A length below 6 leaves no content, and the max keeps the count from going negative.
            record += QByteArray(std::max(0, length - 6), 'r');
            if (pick(10) == 0)
                record += QByteArray(pick(400), 'w'); // announced far longer
            // The position may be anything from 0 to the full size, so a record can also land
            // inside a start code or inside a record inserted earlier.
            stream.insert(pick(int(stream.size()) + 1), record);
        }
        // Stands for bytes already used up in front of the held ones. The view gets the offset and
        // must leave them out of its sizes and offsets.
        const int front = pick(20);
        QByteArray held = QByteArray(front, 'x') + stream;

        QByteArray stripped = stream;
        bool waiting = false;
        // The reference result: the stream is stripped in a copy without the front bytes, then cut
        // below with the plain unit function. The view has to agree with it.
        const int kept = StripF5Records(reinterpret_cast<uint8_t*>(stripped.data()),
            int(stripped.size()), &waiting);
        stripped.truncate(kept);
        std::vector<QByteArray> expected;
        int at = 0;
        while (!waiting) {
            const int end = H264UnitEnd(U(stripped) + at, kept - at);
            // A unit counts when its end leaves at least 40 bytes behind it, since a record in
            // those last bytes has not been stripped yet. The loop over the view uses the same
            // limit.
            if (end < 0 || at + end > kept - 40)
                break;
            expected.push_back(stripped.mid(at, end));
            at += end;
        }

        uint8_t* p = reinterpret_cast<uint8_t*>(held.data());
        // The view works on held's own bytes through p, so held must not be resized or shared
        // while the view is in use.
        F5StrippedView view(p, front, int(held.size()));
        ASSERT_EQ(view.Waiting(), waiting) << stream.toHex().toStdString();
        if (waiting)
            continue;
        // Size counts the bytes left once records are taken out, without the front, so it equals
        // the length after stripping.
        ASSERT_EQ(view.Size(), kept);
        std::vector<QByteArray> units;
        uint64_t moved = 0;
        int from = 0;
        for (;;) {
            // The result is a length counted from the given position, not an absolute offset,
            // hence from += end further down.
            const int end = view.H264UnitEnd(from);
            if (end < 0 || from + end > view.Size() - 40)
                break;
            const uint64_t before = moved;
            units.push_back(QByteArray(reinterpret_cast<const char*>(view.Contiguous(from, end, &moved)), end));
            // Adds one when this unit had to be joined, which shows as a growing moved count.
            straddled += moved != before;
            // Joining a unit may cost at most its own length in copied bytes, which keeps the work
            // in line with the input even when records are frequent.
            ASSERT_LE(moved - before, uint64_t(end));
            from += end;
        }
        EXPECT_EQ(units, expected) << stream.toHex().toStdString();
        // What remains after the last whole unit must match too, as these bytes are the start of
        // the next cut.
        const uint8_t* rest = view.Contiguous(from, view.Size() - from, &moved);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(rest), view.Size() - from), stripped.mid(at))
            << stream.toHex().toStdString();
        // The bytes must lie inside the held area, neither in the front part nor past the end. An
        // empty rest has no bytes whose place could be checked.
        if (view.Size() > from) {
            EXPECT_GE(rest, p + front);
            EXPECT_LE(rest + (view.Size() - from), p + held.size());
        }
    }
    EXPECT_GT(straddled, 100); // the joining paths ran
}

// A run of k >= 4 zero bytes stays and the k bytes after it go; the scan
// goes on one byte after the run's start, so a longer run loses its tail in
// steps. Runs of 3 stay whole.
TEST(VendorFraming, ZeroRunsInsideAFrame)
{
    struct Row {
        QByteArray frame;
        QByteArray kept;
    };
    const QByteArray head = Code(0xB6);
    const QByteArray end = "wxyz";
    // In the second row the run of 4 zeros stays and the 4 bytes "cdef" after it go, which leaves
    // "gh" and the end.
    const std::vector<Row> rows = {
        {head + "ab" + QByteArray(3, '\0') + "cdefg" + end, head + "ab" + QByteArray(3, '\0') + "cdefg" + end},
        {head + "ab" + QByteArray(4, '\0') + "cdefgh" + end, head + "ab" + QByteArray(4, '\0') + "gh" + end},
        // 5 zeros: 5 bytes go, then the run of 4 from the next byte takes 4
        // more ("hijk" of the rest).
        {head + "a" + QByteArray(5, '\0') + "cdefghijklm" + end,
            head + "a" + QByteArray(5, '\0') + "lm" + end},
        // Only bytes of the frame are taken: the frame end is the limit.
        {head + "a" + QByteArray(4, '\0') + "bc" + end, head + "a" + QByteArray(4, '\0') + "yz"},
    };
    for (const Row& r : rows) {
        // The start of a following frame lies behind the limit. It must slide down unchanged as
        // the first frame shrinks.
        QByteArray b = r.frame + Code(0xB6) + "next";
        int held = int(b.size());
        int frameEnd = int(r.frame.size());
        // Both held and frameEnd are lowered by the number of bytes taken out, so the checks below
        // use the new values.
        RemoveZeroRunTails(reinterpret_cast<uint8_t*>(b.data()), held, frameEnd);
        EXPECT_EQ(b.left(frameEnd).toHex(), r.kept.toHex());
        EXPECT_EQ(b.mid(frameEnd, held - frameEnd), Code(0xB6) + "next");
    }
}

TEST(VendorFraming, DigestRequests)
{
    VendorDigest d {"user", "pass", "cam", "n0nce", "auth", "op"};
    const QString r16 = DigestRequest16("/video.cgi", d);
    // The text is compared up to the cnonce value and then again after it; neither cnonce nor
    // response is compared here. The camera process checks the response in the login tests below.
    EXPECT_TRUE(r16.startsWith("GET /video.cgi HTTP/1.1\r\nAccept: *.*\r\nUser-Agent: Default Agent Name\r\n"
                               "Authorization: Digest username=\"user\",realm=\"cam\",nonce=\"n0nce\",uri=\"/video.cgi\",cnonce=\""))
        << r16.toStdString();
    EXPECT_TRUE(r16.contains(",nc=00000001,algorithm=MD5,response=\""));
    EXPECT_TRUE(r16.endsWith("\",qop=\"auth\",opaque=\"op\"\r\n\r\n"));
    const QString control = DigestControl71("h:80", "h", "/ctl", "77", d);
    // The 4 steps over the blank line itself, so body holds just the embedded PLAY request.
    const qsizetype bodyAt = control.indexOf("\r\n\r\n") + 4;
    const QString body = control.mid(bodyAt);
    EXPECT_EQ(body, "PLAY rtsp://h/live RTSP/1.0\r\nCSeq: 1\r\nSession: 77\r\nRange: npt=0.000-\r\n\r\n");
    // The length is taken from the body found above, so a change in the session or host text must
    // be reflected in the header.
    EXPECT_TRUE(control.contains(QStringLiteral("Content-Length: %1\r\n").arg(body.size())));
    // The step digit is put directly in front of the method. It is not part of the request on the
    // wire.
    EXPECT_TRUE(DigestRequest71('3', "h:80", "h", "/Stream/Video", "?Session=77", d)
                    .startsWith("3GET http://h:80/Stream/Video?Session=77 HTTP/1.0\r\n"));
}

// ---------------------------------------------------------------------------
// The states over a socket pair, the input in slices.

class CountingHandOff final : public JpegHandOff {
public:
    // Reports the size the caller expected, so no picture here looks like a size change, and
    // records the length of each picture instead of decoding it.
    JpegHandOffResult Deliver(QByteArrayView jpeg, const JpegHandOffOptions& o, QSize& size) override
    {
        size = o.expectedSize;
        jpegs.push_back(int(jpeg.size()));
        lastEnd = jpeg.size() >= 2 ? QByteArray(jpeg.last(2).toByteArray()) : QByteArray();
        return JpegHandOffResult::Delivered;
    }
    void DeliverAudio(uint8_t*, long length) override { audioBytes += length; }
    std::vector<int> jpegs;
    QByteArray lastEnd;
    long audioBytes = 0;
};

// Takes the place of the decoders and records what the states hand over. Opening succeeds for any
// format, so the counts depend on the framing alone.
class CountingMedia final : public IIpCamMedia {
public:
    bool OpenVideoDecoder(int, int, int, QByteArrayView) override { return true; }
    bool OpenAudioDecoder(int, int, int, QByteArrayView) override { return true; }
    bool CreateScaler(int) override { return true; }
    bool DecodeVideo(const uint8_t*, int length, const std::function<bool(QSize)>& accept) override
    {
        // A refused size returns false before the frame is counted. That is why the size change
        // tests can expect an empty frame list.
        if (accept && !accept(size))
            return false;
        frames.push_back(length);
        return true;
    }
    bool OpenBlockAudioDecoder(int, int rate, int, int block) override
    {
        // Kept so that a test can check the rate and block size the state worked out from a
        // record.
        opened = {rate, block};
        return true;
    }
    bool DecodeAudioPacket(const uint8_t*, int length, uint8_t*, int room,
        const std::function<void(int)>& chunk) override
    {
        audio.push_back(length);
        // Pretends that each input byte becomes 4 bytes of sound, limited by the room in the
        // output: a packet of 256 gives 1024. The output buffer is not written, so its content
        // must not be looked at.
        chunk(std::min(room, 4 * length));
        return true;
    }
    void CloseDecoders() override { }
    QSize size {320, 240};
    std::vector<int> frames, audio;
    std::pair<int, int> opened {0, 0};
};

// What a run of Feed leaves behind. The defaulted comparison covers all four members, so a row
// fails on a wrong size or order as well as on a wrong count.
struct Result {
    int state;
    std::vector<int> frames;
    std::vector<int> jpegs;
    long audioBytes;
    bool operator==(const Result&) const = default;
};
// GoogleTest finds this function by its name and uses it to print both sides of a failed
// comparison instead of raw bytes.
void PrintTo(const Result& r, std::ostream* os)
{
    *os << "state " << r.state << ", frames [";
    for (int f : r.frames)
        *os << f << ' ';
    *os << "], jpegs [";
    for (int f : r.jpegs)
        *os << f << ' ';
    *os << "], audio " << r.audioBytes;
}

using Prepare = std::function<void(CIpCamSocket&)>;

struct VendorSlices : ::testing::Test {
    TempDataRoot root;
    FakeCamera camera;
    // The camera Feed gives to the next socket. A test may point it at another one, but must drop
    // the socket before that camera goes away.
    FakeCamera* cam = &camera;
    zk::TestClock clock {5000000};
    std::shared_ptr<CountingMedia> media;
    std::shared_ptr<CountingHandOff> handOff;
    // Declared last and so destroyed first, while the clock and camera it points to still exist.
    // It also stays after Feed returns, so that a test can read its counters.
    std::unique_ptr<CIpCamSocket> socket;
    void SetUp() override { RegisterVendorHttpStates(); }

    // Builds a socket that is already in the wanted state, plays the input into it and returns
    // what came out. The slice size decides how the input is divided between sends; the expected
    // result must not depend on it.
    Result Feed(int model, int state, const QByteArray& input, int slice, const Prepare& setup = {})
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        media = std::make_shared<CountingMedia>();
        handOff = std::make_shared<CountingHandOff>();
        socket = std::make_unique<CIpCamSocket>(
            IpCamServices {cam, &clock, media, handOff}, QStringLiteral("h"), model);
        CIpCamSocket& s = *socket;
        // Neither Create nor Connect is called here, so the buffers, state and times have to be
        // set by hand before any input arrives.
        s.m_receive.assign(CIpCamSocket::kReceiveBufferBytes, 0);
        s.m_assembly.assign(CIpCamSocket::kAssemblyBufferBytes, 0);
        s.m_state = state;
        s.m_videoDecoder = true;
        s.m_arrivalTimes = {clock.NowMs32()};
        s.m_lastTick = clock.NowMs32();
        // Runs after the defaults, so a row can override them, and before Attach, so no input is
        // read with half the settings.
        if (setup)
            setup(s);
        EXPECT_TRUE(s.Attach(fds[0], zk::FD_READ | zk::FD_CLOSE));
        std::atomic<bool> written {false};
        // A separate thread is needed because send blocks once the socket pair's buffer is full.
        // With a megabyte of input, writing from the thread that also pumps would never finish.
        std::thread writer([&] {
            for (qsizetype at = 0; at < input.size(); at += slice) {
                const qsizetype n = std::min<qsizetype>(slice, input.size() - at);
                // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE
                // would end the test program when a state closes early.
                if (send(fds[1], input.constData() + at, size_t(n), MSG_NOSIGNAL) != n)
                    break;
            }
            written = true;
        });
        // A value no real count reaches at the start, so the first pass cannot be taken for a
        // quiet one.
        uint64_t lastReceived = ~0ull;
        for (int quiet = 0; quiet < 3;) {
            Pump(10);
            const uint64_t received = VendorCountersOf(s).received;
            // The run ends after three passes in a row with everything written and no new bytes
            // received. Any progress sets the count back to zero, so a slow reader is not cut off.
            quiet = written && received == lastReceived ? quiet + 1 : 0;
            lastReceived = received;
            // In state 0 the stream has ended, and state 18 belongs to other code, so waiting for
            // the rest of the input would be pointless.
            if (s.m_state == 0 || s.m_state == 18)
                break;
        }
        // Must come before the join: after an early break the writer may be stuck in send on a
        // full buffer, and the shutdown makes that send fail. The descriptor is closed after the
        // join so that its number cannot be reused under the thread.
        shutdown(fds[1], SHUT_RDWR);
        writer.join();
        close(fds[1]);
        // Collected before Close, so that closing cannot alter the reported state.
        Result r {s.m_state, media->frames, handOff->jpegs, handOff->audioBytes};
        s.Close();
        return r;
    }
};

struct Case {
    const char* name;
    int model, state;
    QByteArray input;
    Result expected;
    Prepare setup = {};
};

// The name of the length header can be chosen because the rows for state 8 spell it
// "Content-length".
QByteArray HttpPart(const char* type, const QByteArray& body, const char* lengthName = "Content-Length")
{
    return QByteArray("HTTP/1.1 200 OK\r\nContent-Type: ") + type + "\r\n" + lengthName + ": "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray Cellvision(int data)
{
    // The data starts at byte 40, after a header that is zero beyond the 10 letters.
    return Put(QByteArray("Cellvision"), 40, QByteArray(data, 'v'));
}

// A 32-byte header with the class in the high half of byte 0, the kind in byte 1 and the length at
// byte 4. The length leaves out the header but includes extra, which goes in front of the payload
// although it is the last argument.
QByteArray Record164(int recordClass, int kind, const QByteArray& payload, const QByteArray& extra = {})
{
    QByteArray h(32, '\0');
    h[0] = char(recordClass << 4);
    h[1] = char(kind);
    h.replace(4, 4, Le32(uint32_t(payload.size() + extra.size())));
    return h + extra + payload;
}

// Bytes 4 to 6 hold the size of the whole picture and byte 16 on the size of this piece, so
// several records can carry one picture. With a 16-bit field a piece can be at most 65535 bytes
// long.
QByteArray Mjpg(int total, const QByteArray& payload, int type)
{
    QByteArray h = Put(QByteArray("MJPG"), 4, Le32(uint32_t(total)).left(3));
    h = Put(h, 16, Le16(uint16_t(payload.size())));
    h = Put(h, 22, QByteArray(1, char(type)));
    h.resize(48, '\0');
    return h + payload;
}

// The payload starts at byte 36: 20 bytes of text header, 4 of channel framing and 12 of RTP. The
// top bit of kind is the RTP marker, so 0x9A is 0x1A with the marker set and closes a picture.
QByteArray Unit226(int channel, uint8_t kind, const QByteArray& payload)
{
    QByteArray u = Put(QByteArray("HTTP"), 20, QByteArray("$") + char(channel) + "\0\0"_ba);
    QByteArray rtp(12, '\0');
    rtp[0] = char(0x80);
    rtp[1] = char(kind);
    return u + rtp + payload;
}

QByteArray Vsmp(uint32_t info, const QByteArray& payload, int16_t width = 320, int16_t height = 240,
    int channels = 1, int rateIndex = 0)
{
    QByteArray r = Put(QByteArray("VSMP"), 8, Le32(info));
    r = Put(r, 105, "H264");
    r = Put(r, 119, Le16(uint16_t(width)) + Le16(uint16_t(height)));
    r = Put(r, 133, QByteArray(1, char(channels)));
    r = Put(r, 135, QByteArray(1, char(rateIndex)));
    r.resize(143, '\0');
    r += payload;
    // Written last because the length covers the whole record, the 143 header bytes included: a
    // payload of 40 gives 183.
    return Put(r, 4, Le32(uint32_t(r.size())));
}

// The type is the second of the 12 bytes before the payload, which is where RTP keeps its payload
// type.
QByteArray Packet283(int type, const QByteArray& payload)
{
    // "$", 3 bytes, the length s (the packet less 8), 12 bytes, the payload.
    QByteArray p = "$\0\0\0"_ba + Be32(uint32_t(payload.size() + 12));
    p = Put(p, 9, QByteArray(1, char(type)));
    p.resize(20, '\0');
    return p + payload;
}

// The header has no length, so a frame ends where the next header begins. Inputs therefore need
// one more frame at the end to bring out the last real one.
QByteArray Frame353(int type, const QByteArray& payload)
{
    QByteArray f = Put(QByteArray("3297\x14"), 5, QByteArray(1, char(type)));
    f.resize(20, '\0');
    return f + payload;
}

// Makes 10 bytes of headers and then frames of the given size, start code included. The closing
// 0xB6 lets the last full frame be cut. State 17 joins the headers to the first frame, giving 50,
// 40, 40, while state 20 delivers them apart as 10, 40, 40, 40.
QByteArray ElementaryMpeg4(int frames, int bytes)
{
    QByteArray out = Code(0xB0) + "c" + Code(0xB5) + "d";
    for (int i = 0; i < frames; ++i)
        out += Code(0xB6) + QByteArray(bytes - 4, char('a' + i));
    return out + Code(0xB6) + "tail";
}

std::vector<Case> StateTable()
{
    const QByteArray jpeg = "\xFF\xD8\xFF\xE0"_ba + QByteArray(100, 'j') + "\xFF\xD9"_ba;
    // Units of 7, 7, 54 and 34 bytes, then one that nothing closes. In the row for state 242 a
    // record is put in at byte 20, inside the third unit, and the sizes must come out the same.
    const QByteArray h264 = Code(0x67) + "sps" + Code(0x68) + "pps" + Code(0x65) + QByteArray(50, 'i')
        + Code(0x41) + QByteArray(30, 'p') + Code(0x41) + "next";
    const QByteArray f5 = Code(0xF5) + Le16(12) + "record";
    // The flag and the buffer go together, since Feed itself gives the socket no audio buffer.
    const Prepare audioOn = [](CIpCamSocket& s) {
        s.m_audioOn = true;
        s.m_audio.assign(CIpCamSocket::kAudioBufferBytes, 0);
    };
    const Prepare g726 = [](CIpCamSocket& s) {
        s.m_audioOn = true;
        s.m_audio.assign(CIpCamSocket::kAudioBufferBytes, 0);
        // At 32000 bits a second a sample takes 4 bits, so each byte gives two 16-bit samples: 16
        // bytes in, 64 out.
        G726InitForRate(32000, s.m_g726);
    };
    QByteArray rate = QByteArray(20, '\0') + Le32(32);
    rate[0] = 1;
    // Row 226 passes 50 + 54 bytes of the picture without its last two, and expects 106: the state
    // adds the end marker itself. Its 9 bytes of sound give 32, so the first byte is not sound.
    // Row 109 loses its 12-byte record, which leaves 5 + 6 + 2 = 13 for the first frame. In row
    // 170 the part of type 65 and the one announcing 900 bytes deliver nothing.
    return {
        {"8 frames and audio", 32, 8,
            HttpPart("application/octet-stream", Cellvision(30), "Content-length")
                + HttpPart("audio/basic", "Ce" + QByteArray(38, 'h') + QByteArray(16, 'a'), "Content-length")
                + HttpPart("application/octet-stream", Cellvision(20) + Cellvision(5), "Content-length")
                + HttpPart("application/octet-stream", Cellvision(30), "Content-length"),
            {8, {30, 20}, {}, 16}},
        {"8 with G.726", 32, 8,
            HttpPart("application/octet-stream", Cellvision(30), "Content-length")
                + HttpPart("audio/basic", QByteArray(16, 'a'), "Content-length")
                + HttpPart("application/octet-stream", Cellvision(30), "Content-length"),
            {8, {30}, {}, 64}, g726},
        {"164 records", 48, 164,
            Record164(0, 2, rate, QByteArray()) + Record164(1, 0, Code(0xB6) + QByteArray(20, 'v'))
                + Record164(0, 1, QByteArray(10, 'a')) + Record164(1, 0, Code(0x20) + "x")
                + Record164(2, 0, Code(0xB6) + "x") + Record164(0, 7, "other"),
            {164, {24, 5}, {}, 40}, [](CIpCamSocket& s) { s.m_audioOn = true; }},
        {"17 elementary", 49, 17, "junk" + ElementaryMpeg4(3, 40), {17, {50, 40, 40}, {}, 0}},
        {"20 frames", 1071, 20, ElementaryMpeg4(3, 40), {20, {10, 40, 40, 40}, {}, 0}},
        {"69 pictures and audio", 69, 69,
            "xx" + Mjpg(int(jpeg.size()), jpeg.left(60), 1) + Mjpg(int(jpeg.size()), jpeg.mid(60), 1)
                + Mjpg(8, QByteArray(8, 'a'), 2) + Mjpg(int(jpeg.size()), jpeg, 1) + QByteArray(49, '\0'),
            {69, {}, {int(jpeg.size()), int(jpeg.size())}, 32}, g726},
        {"86 typed parts", 86, 86,
            HttpPart("video/x-h264", h264.left(60)) + HttpPart("text/plain", "ignored")
                + HttpPart("audio/basic", QByteArray(10, 'u')) + HttpPart("image/mpeg4", Code(0xB6) + "m")
                + QByteArray(40, '-'),
            {86, {60, 5}, {}, 20}, audioOn},
        {"170 parts", 170, 170,
            HttpPart("video/mpeg", Put(Put(QByteArray(28, 'h'), 4, Le32(9) + Le32(1)), 28, QByteArray(9, 'f')))
                + HttpPart("video/mpeg", Put(Put(QByteArray(28, 'h'), 4, Le32(9) + Le32(65)), 28, QByteArray(9, 'f')))
                + HttpPart("video/mpeg", Put(QByteArray(28, 'h'), 4, Le32(900) + Le32(1)))
                + QByteArray(40, '-'),
            {170, {9}, {}, 0}},
        {"109 with records", 109, 109,
            Code(0xB0) + "c" + Code(0xB6) + "ab" + f5 + "cd" + Code(0xB6) + QByteArray(30, 'q')
                + Code(0xB0) + QByteArray(45, 'z'),
            {109, {13, 34}, {}, 0}},
        {"226 units", 226, 226,
            "junk" + Unit226(0, 0x1A, jpeg.left(50)) + Unit226(1, 0x1A, "other channel")
                + Unit226(0, 0x9A, jpeg.mid(50, 54)) + Unit226(0, 0x62, QByteArray(9, 'g'))
                + Unit226(0, 0x1A, "x") + QByteArray(30, '-'),
            {226, {}, {106}, 32}, g726},
        {"242 with records", 242, 242, h264.left(20) + f5 + h264.mid(20) + QByteArray(40, 't'),
            {242, {7, 7, 54, 34}, {}, 0}},
        {"261 video and audio", 261, 261,
            "xx" + Vsmp(0x02000000, h264.left(40)) + Vsmp(0x03000000, QByteArray(256, 'a'))
                + Vsmp(0x12000000, QByteArray(20, 'v')) + Vsmp(0x02000000, "x").left(40),
            {261, {40, 20}, {}, 1024}, [](CIpCamSocket& s) { s.m_audioOn = true; }},
        {"283 packets", 288, 283,
            "RTSP/1.0 200 OK\r\nm=video 0 RTP/AVP/320/240\r\n\r\n"_ba + Packet283(96, h264.left(40))
                + Packet283(8, "skip" + QByteArray(12, 'a')) + Packet283(99, "x") + QByteArray(20, '-'),
            {283, {40}, {}, 24}, audioOn},
        {"353 frames", 353, 353,
            Frame353(1, h264.left(30)) + Frame353(5, QByteArray(10, 'u')) + Frame353(9, "x")
                + Frame353(1, "last"),
            {353, {30}, {}, 20}, audioOn},
    };
}

TEST_F(VendorSlices, EveryStateGivesTheSameResultInEverySlicing)
{
    for (const Case& c : StateTable()) {
        // Slices of 1 break every header and start code at each possible place, while 65536 brings
        // several records in a single read.
        for (int slice : {1, 7, 1460, 65536}) {
            SCOPED_TRACE(testing::Message() << c.name << " in slices of " << slice);
            EXPECT_EQ(Feed(c.model, c.state, c.input, slice, c.setup), c.expected);
        }
    }
}

// States that take records where they lie keep the spent bytes in front of
// the held ones until a read would no longer fit: streams several times the
// receive buffer, with units straddling records, give every unit whole.
TEST_F(VendorSlices, LongStreamsPassTheBufferEndWhole)
{
    std::vector<int> sizes;
    QByteArray units242, packets283, frames353;
    for (int i = 0; i < 400; ++i) {
        // Spreads the sizes between 3000 and 19999 without a short cycle: 3000, 10919, 18838, 9757
        // and so on. Units thus meet the end of the buffer at varying places.
        const int bytes = 3000 + (i * 7919) % 17000;
        const QByteArray unit = Code(i % 50 == 0 ? 0x65 : 0x41) + QByteArray(bytes - 4, char('a' + i % 26));
        sizes.push_back(int(unit.size()));
        // Records between units, and every third one inside the unit.
        const QByteArray f5 = Code(0xF5) + Le16(10) + "reco";
        units242 += i % 3 == 0 ? unit.left(bytes / 2) + f5 + unit.mid(bytes / 2) : unit + f5;
        packets283 += Packet283(96, unit);
        frames353 += Frame353(1, unit);
    }
    // Closes the last unit for state 242. At 64 bytes it is longer than the 40 held back at the
    // end, so that unit's end is far enough in front to be cut.
    const QByteArray end = Code(0x41) + QByteArray(60, 'e');
    // Makes sure the input really passes the end of the buffer; with a larger buffer the test
    // could pass without reaching that case.
    ASSERT_GT(units242.size(), 2 * CIpCamSocket::kReceiveBufferBytes);
    for (int slice : {1460, 65536}) {
        SCOPED_TRACE(slice);
        EXPECT_EQ(Feed(242, 242, units242 + end, slice), (Result {242, sizes, {}, 0}));
        EXPECT_EQ(Feed(288, 283, "m=video 0 RTP/AVP/320/240\r\n\r\n"_ba + packets283, slice),
            (Result {283, sizes, {}, 0}));
        EXPECT_EQ(Feed(353, 353, frames353 + Frame353(9, "x"), slice), (Result {353, sizes, {}, 0}));
        // Looks at the last Feed, the one with state 353. Moving the held bytes to the front after
        // each frame would copy far more than a tenth of the stream.
        EXPECT_LT(VendorCountersOf(*socket).moved, uint64_t(frames353.size() / 10));
    }
}

// A video object layer of 176 x 144 (from ffmpeg's MPEG-4 encoder).
QByteArray SmallVol()
{
    return QByteArray::fromHex("000001000000012000c48d8800550584121443000001b24c6176633539");
}

// A stream of another size than the camera's (320 x 240): the size is
// stored, the restart asked for, the state ends and nothing is delivered.
TEST_F(VendorSlices, SizeChangesEndTheStateUndelivered)
{
    QByteArray info(16, '\0');
    // The height comes first and the width after it, as the stored xres of 176 and yres of 144
    // confirm.
    info.replace(4, 4, Le16(144) + Le16(176));
    info.replace(12, 4, Le32(24));
    const QByteArray frame = Code(0xB6) + QByteArray(20, 'f') + Code(0xB6) + "next";
    const std::vector<Case> rows = {
        {"164 information", 48, 164,
            Record164(0, 2, info) + Record164(1, 0, Code(0xB6) + QByteArray(20, 'v')), {0, {}, {}, 0}},
        {"261 video record", 261, 261, Vsmp(0x02000000, QByteArray(40, 'v'), 176, 144), {0, {}, {}, 0}},
        {"283 m=video", 288, 283,
            "RTSP/1.0 200 OK\r\nm=video 0 RTP/AVP/176/144\r\n\r\n$\0"_ba + QByteArray(40, 'x'),
            {0, {}, {}, 0}},
        {"17 VOL", 49, 17, Code(0xB0) + "c" + SmallVol() + frame, {0, {}, {}, 0}},
        {"109 VOL", 109, 109, Code(0xB0) + "c" + SmallVol() + frame + QByteArray(40, 'z'), {0, {}, {}, 0}},
        {"170 VOL", 170, 170,
            HttpPart("video/mpeg", Put(Put(QByteArray(28, 'h'), 4, Le32(uint32_t(SmallVol().size() + 8)) + Le32(1)), 28, SmallVol() + Code(0xB6) + "abcd"))
                + QByteArray(40, '-'),
            {0, {}, {}, 0}},
    };
    for (const Case& c : rows) {
        SCOPED_TRACE(c.name);
        // A camera asks for each size once: a fresh one per row.
        auto fresh = std::make_unique<FakeCamera>();
        cam = fresh.get();
        // The row before has stored 176 x 144, so the camera's size must be put back or the next
        // stream would not look like a change.
        SetRegDword(kRegistryRoot, kCameraKey, "xres", 320);
        SetRegDword(kRegistryRoot, kCameraKey, "yres", 240);
        EXPECT_EQ(Feed(c.model, c.state, c.input, 1460), c.expected);
        EXPECT_EQ(GetRegDword(kRegistryRoot, kCameraKey, "xres", 0), 176u);
        EXPECT_EQ(GetRegDword(kRegistryRoot, kCameraKey, "yres", 0), 144u);
        ASSERT_FALSE(fresh->timers.empty());
        // The restart shows as a timer with the id 777 and a delay of 250, the last one set on
        // this camera.
        EXPECT_EQ(fresh->timers.back(), std::make_pair(777u, 250u));
        // The socket still points to the fresh camera, which is destroyed at the end of this pass.
        socket.reset();
        cam = &camera;
    }
    // Sizes no camera has are not stored: the stream goes on.
    camera.timers.clear();
    // A width of -176 and a height of 9 are turned down: the state stays and no restart timer is
    // set.
    EXPECT_EQ(Feed(261, 261, Vsmp(0x02000000, QByteArray(40, 'v'), -176, 144), 1460).state, 261);
    EXPECT_EQ(Feed(288, 283, "m=video 0 RTP/AVP/176/9\r\n$\0"_ba, 1460).state, 283);
    EXPECT_TRUE(camera.timers.empty());
}

// Bad lengths, missing markers and a megabyte of junk in front of good
// records: every row comes through with the good records delivered, within
// bounded CPU (a state that spun on its input would take every millisecond).
TEST_F(VendorSlices, MalformedInputIsSkippedAndTheNextGoodRecordDelivered)
{
    const QByteArray junk(1 << 20, 'Z');
    const QByteArray jpeg = "\xFF\xD8\xFF\xE0"_ba + QByteArray(100, 'j') + "\xFF\xD9"_ba;
    const QByteArray h264 = Code(0x67) + "sps" + Code(0x68) + "pps" + Code(0x65) + QByteArray(50, 'i')
        + Code(0x41) + QByteArray(30, 'p') + Code(0x41) + "next" + QByteArray(40, 't');
    // Takes the length as text, so a row can announce values that are negative, too large or
    // without any body behind them.
    const auto part8 = [](const QByteArray& length) {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-length: "_ba
            + length + "\r\n\r\n";
    };
    const QByteArray good8 = HttpPart("application/octet-stream", Cellvision(30) + Cellvision(30), "Content-length");
    const auto part86 = [](const QByteArray& length) {
        return "HTTP/1.0 200 OK\r\nContent-Type: video/x-h264\r\nContent-Length: "_ba + length + "\r\n\r\n";
    };
    const QByteArray good86 = HttpPart("video/x-h264", h264.left(60));
    const QByteArray good170 = HttpPart("video/mpeg", Put(Put(QByteArray(28, 'h'), 4, Le32(9) + Le32(1)), 28, QByteArray(9, 'f')));
    // Just 42 bytes follow from the marker on, less than a real 143-byte header, so the good
    // record begins where the header should still be going on.
    const auto vsmpLength = [](uint32_t length) { return "VSMP"_ba + Le32(length) + Le32(0x02000000) + QByteArray(30, 'x'); };
    const QByteArray good261 = Vsmp(0x02000000, h264.left(40));
    const auto dollar = [](uint32_t s) { return "$\0\0\0"_ba + Be32(s) + QByteArray(12, '\0'); };
    const QByteArray good283 = Packet283(96, h264.left(40));
    const QByteArray good69 = Mjpg(int(jpeg.size()), jpeg, 1);
    const QByteArray record164 = Record164(1, 0, Code(0xB6) + QByteArray(20, 'v'));
    QByteArray length0 = Record164(0, 9, {});
    QByteArray huge164 = Record164(0, 9, {});
    // Sets all bits of the length field, which is -1 when read as signed.
    huge164.replace(4, 4, Le32(0xFFFFFFFFu));
    const QByteArray unit = Unit226(0, 0x9A, jpeg.left(104));
    // The pictures count takes frames and JPEGs together, so the same check serves both kinds of
    // state.
    struct Bad {
        const char* name;
        int model, state;
        QByteArray input;
        int pictures;
        int endState;
    };
    // Row "164 length -1" is the one that ends in state 0: the record before the bad length is
    // counted and the one after it is not. In "69 over-long picture" two pieces of 60 exceed the
    // announced 106, so that picture is dropped and the next one counts. Row "242 junk" expects 5:
    // the junk and the four closed units.
    const std::vector<Bad> rows = {
        {"8 length 0", 32, 8, part8("0") + good8, 1, 8},
        {"8 length -1", 32, 8, part8("-1") + good8, 1, 8},
        {"8 length 2^31", 32, 8, part8("2147483648") + good8, 1, 8},
        {"8 length above the buffer", 32, 8, part8("1536000") + good8, 1, 8},
        {"8 no length", 32, 8, "HTTP/1.1 200 OK\r\nX: y\r\n\r\n"_ba + good8, 1, 8},
        {"8 junk", 32, 8, junk + good8, 1, 8},
        {"164 length 0", 48, 164, length0 + record164, 1, 164},
        {"164 length -1", 48, 164, record164 + huge164 + record164, 1, 0},
        {"17 junk", 49, 17, junk + ElementaryMpeg4(2, 40), 2, 17},
        {"20 junk", 1071, 20, junk + ElementaryMpeg4(2, 40), 3, 20},
        {"69 junk and length 0", 69, 69, junk + Mjpg(0, {}, 1) + good69 + QByteArray(49, '\0'), 1, 69},
        {"69 over-long picture", 69, 69,
            Mjpg(int(jpeg.size()), jpeg.left(60), 1) + Mjpg(int(jpeg.size()), jpeg.left(60), 1) + good69
                + QByteArray(49, '\0'),
            1, 69},
        {"69 picture above the assembly", 69, 69,
            [&] {
                // Ten records of one picture, each piece small enough for the 16-bit size field,
                // announce 600000 bytes together.
                QByteArray big = Mjpg(600000, "\xFF\xD8\xFF"_ba + QByteArray(60000, 'b'), 1);
                for (int i = 0; i < 9; ++i)
                    big += Mjpg(600000, QByteArray(60000, 'b'), 1);
                return big + good69 + QByteArray(49, '\0');
            }(),
            1, 69},
        {"86 length 0", 86, 86, part86("0") + good86 + QByteArray(40, '-'), 1, 86},
        {"86 length -1", 86, 86, part86("-1") + good86 + QByteArray(40, '-'), 1, 86},
        {"86 length 2^31", 86, 86, part86("2147483648") + good86 + QByteArray(40, '-'), 1, 86},
        {"86 junk without headers", 86, 86, junk + "\r\n\r\n" + good86 + QByteArray(40, '-'), 1, 86},
        {"170 length above the buffer", 170, 170, part86("1535990") + good170 + QByteArray(40, '-'), 1, 170},
        {"109 junk", 109, 109, junk + ElementaryMpeg4(2, 40) + QByteArray(40, 'z'), 2, 109},
        {"226 junk", 226, 226, junk + unit + unit + QByteArray(30, '-'), 1, 226},
        // The junk is a unit of its own, handed to the decoder (which refuses it).
        {"242 junk", 242, 242, junk + h264, 5, 242},
        {"261 length 0", 261, 261, vsmpLength(0) + good261 + QByteArray(40, '-'), 1, 261},
        {"261 length -1", 261, 261, vsmpLength(0xFFFFFFFFu) + good261 + QByteArray(40, '-'), 1, 261},
        {"261 length 2^31", 261, 261, vsmpLength(0x80000000u) + good261 + QByteArray(40, '-'), 1, 261},
        {"261 below the header", 261, 261, vsmpLength(5) + good261 + QByteArray(40, '-'), 1, 261},
        {"261 junk", 261, 261, junk + good261 + QByteArray(40, '-'), 1, 261},
        {"283 s 0", 288, 283, "$\0"_ba + dollar(0) + good283 + QByteArray(20, '-'), 1, 283},
        {"283 s -1", 288, 283, dollar(0xFFFFFFFFu) + good283 + QByteArray(20, '-'), 1, 283},
        {"283 s 2^31", 288, 283, dollar(0x80000000u) + good283 + QByteArray(20, '-'), 1, 283},
        {"283 s below 16", 288, 283, dollar(15) + good283 + QByteArray(20, '-'), 1, 283},
        {"353 junk", 353, 353, junk + Frame353(1, h264.left(30)) + Frame353(9, "x"), 1, 353},
    };
    rusage before {}, after {};
    // Measures processor time, not elapsed time, so the waiting in Pump costs nothing while a busy
    // loop shows. It covers all threads of the process, the writers included.
    getrusage(RUSAGE_SELF, &before);
    for (const Bad& row : rows) {
        for (int slice : {1460, 65536}) {
            if (slice == 1460 && row.input.size() > 100000)
                continue; // the megabyte rows once, in large slices
            SCOPED_TRACE(testing::Message() << row.name << " in slices of " << slice);
            const Result r = Feed(row.model, row.state, row.input, slice);
            EXPECT_EQ(int(r.frames.size() + r.jpegs.size()), row.pictures);
            EXPECT_EQ(r.state, row.endState);
        }
    }
    getrusage(RUSAGE_SELF, &after);
    const auto cpuMs = [](const rusage& u) {
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0
            + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
    };
    // Under the sanitizers copying and scanning these inputs takes a few
    // seconds at most.
    EXPECT_LT(cpuMs(after) - cpuMs(before), 60000.0);
}

TEST_F(VendorSlices, ModelTwoSixOneRateIndexSevenAsksForFortyFourKilohertz)
{
    SetRegDword(kRegistryRoot, kCameraKey, "audio_samplerate", 8000);
    // The record's rate differs from the stored 8000, so the new format is stored, a restart is
    // asked for and no sound is delivered.
    const Result r = Feed(261, 261, Vsmp(0x03000000, QByteArray(256, 'a'), 320, 240, 1, 7), 1460);
    EXPECT_EQ(r.state, 261);
    EXPECT_EQ(r.audioBytes, 0);
    EXPECT_EQ(GetRegDword(kRegistryRoot, kCameraKey, "audio_samplerate", 0), 44100u);
    EXPECT_EQ(GetRegDword(kRegistryRoot, kCameraKey, "audio_bits", 0), 16u);
    EXPECT_EQ(GetRegDword(kRegistryRoot, kCameraKey, "audio_channels", 0), 1u);
    ASSERT_FALSE(camera.timers.empty());
    EXPECT_EQ(camera.timers.back(), std::make_pair(777u, 250u));

    // At the camera's format the decoder opens with the record's payload as
    // its block.
    const Result ok = Feed(261, 261, Vsmp(0x03000000, QByteArray(256, 'a'), 320, 240, 1, 4) + Vsmp(0x03000000, QByteArray(256, 'a'), 320, 240, 1, 4), 1460);
    EXPECT_EQ(media->opened, std::make_pair(44100, 256));
    EXPECT_EQ(ok.audioBytes, 2048);
}

// Model 250's text is followed by the interleaved stream of state 18, whose
// audio packets carry 4 bytes of the camera's own before the samples.
TEST_F(VendorSlices, ModelTwoFiftyGoesOnAsInterleavedRtp)
{
    // Builds the interleaved form: "$", the channel, a big-endian 16-bit length and the RTP
    // packet. The length covers the 12-byte RTP header and the payload but not the 4 bytes in
    // front.
    const auto packet = [](int channel, const QByteArray& rtpPayload) {
        QByteArray rtp(12, '\0');
        rtp[0] = char(0x80);
        const QByteArray body = rtp + rtpPayload;
        return "$"_ba + char(channel) + char(body.size() >> 8) + char(body.size() & 0xFF) + body;
    };
    const QByteArray input = "HTTP/1.1 200 OK\r\n"_ba + QByteArray(900, 'h') + "\r\n\r\n"
        + packet(2, "skip" + QByteArray(8, 'u')) + packet(2, "skip" + QByteArray(8, 'u'))
        + packet(0, "\x41"_ba + QByteArray(150, 'v'));
    const Result r = Feed(250, 250, input, 1460, [](CIpCamSocket& s) {
        s.m_audioOn = true;
        s.m_audio.assign(CIpCamSocket::kAudioBufferBytes, 0);
    });
    EXPECT_EQ(r.state, 18);
    // The feed stops at state 18; the rest is read by state 18 itself.
    handOff = std::make_shared<CountingHandOff>();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Set up by hand because Feed would stop as soon as state 18 is reached. It starts in state
    // 250 again, so the change of state happens in the middle of one received block.
    CIpCamSocket s(IpCamServices {&camera, &clock, media, handOff}, QStringLiteral("h"), 250);
    s.m_receive.assign(CIpCamSocket::kReceiveBufferBytes, 0);
    s.m_assembly.assign(CIpCamSocket::kAssemblyBufferBytes, 0);
    s.m_audio.assign(CIpCamSocket::kAudioBufferBytes, 0);
    s.m_audioOn = true;
    s.m_state = 250;
    s.m_arrivalTimes = {clock.NowMs32()};
    ASSERT_TRUE(s.Attach(fds[0], zk::FD_READ | zk::FD_CLOSE));
    // The input is a little over 1100 bytes and fits in the socket's buffer, so no writer thread
    // is needed.
    ASSERT_EQ(send(fds[1], input.constData(), size_t(input.size()), 0), input.size());
    ASSERT_TRUE(Pump(10000, [&] { return handOff->audioBytes >= 32; }));
    // Pumps on after the expected amount has arrived, so that any sound beyond the 32 bytes would
    // show.
    Pump(50);
    EXPECT_EQ(s.m_state, 18);
    EXPECT_EQ(handOff->audioBytes, 32); // 8 samples of 2 bytes per packet
    s.Close();
    close(fds[1]);
}

// States 242 and 353 pace a keep-alive every 60 s that sends nothing.
TEST_F(VendorSlices, KeepAlivePacingSendsNothing)
{
    for (const int state : {242, 353}) {
        SCOPED_TRACE(state);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        auto m = std::make_shared<CountingMedia>();
        CIpCamSocket s(IpCamServices {&camera, &clock, m, nullptr}, QStringLiteral("h"), state);
        s.m_receive.assign(CIpCamSocket::kReceiveBufferBytes, 0);
        s.m_state = state;
        s.m_lastTick = clock.NowMs32();
        s.m_arrivalTimes = {clock.NowMs32()};
        ASSERT_TRUE(s.Attach(fds[0], zk::FD_READ | zk::FD_CLOSE));
        // The second unit or frame closes the first. It stays open itself until the next round, so
        // each round brings out at least one more frame.
        const QByteArray bytes = state == 242 ? Code(0x41) + QByteArray(60, 'p') + Code(0x41) + QByteArray(50, 'q')
                                              : Frame353(1, QByteArray(30, 'v')) + Frame353(1, "x");
        for (int round = 0; round < 3; ++round) {
            // One step past the 60 s pace, so that the keep-alive is due when the next input
            // arrives.
            clock.Advance(60001);
            ASSERT_EQ(send(fds[1], bytes.constData(), size_t(bytes.size()), 0), bytes.size());
            // A new frame proves that the state has run since the clock moved; without this the
            // check for silence could pass too early.
            ASSERT_TRUE(Pump(10000, [&] { return int(m->frames.size()) > round; }));
            Pump(50);
        }
        EXPECT_EQ(s.m_state, state);
        char c = 0;
        // Without waiting, -1 with EAGAIN means the connection is open and nothing was sent. A
        // closed connection would give 0 instead.
        EXPECT_EQ(recv(fds[1], &c, 1, MSG_DONTWAIT), -1);
        EXPECT_EQ(errno, EAGAIN);
        s.Close();
        close(fds[1]);
    }
}

// ---------------------------------------------------------------------------
// Against the fake cameras of tests/peers, payloads from real encoders.

struct VendorPeerIntegration : ::testing::Test {
    TempDataRoot root;
    FakeCamera camera;
    zk::TestClock clock {5000000};
    // Needs root, which therefore has to be declared above it.
    QString logPath = root.file("vendor.log");
    std::unique_ptr<PeerProcess> peer;
    // Shared by the sockets of a test, so that the main connection can find its companion.
    std::shared_ptr<ConnectionCompanions> companions = std::make_shared<ConnectionCompanions>();
    std::shared_ptr<PeerPictureHandOff> handOff = std::make_shared<PeerPictureHandOff>();
    std::atomic<int> decoded {0};
    QSize decodedSize;
    // The requests handed over for a new connection, in order. No reconnect happens by itself: the
    // test opens the next socket and passes the text on.
    QStringList reconnects;

    void SetUp() override
    {
        RegisterVendorHttpStates();
        SetCameraText("ipid", "user");
        SetCameraText("ippw", "pass");
    }
    // The shared record may still hold the plain pointer of a companion that the test body has
    // already destroyed.
    void TearDown() override { *companions = {}; }
    static bool Ffmpeg(const QStringList& a) { return RunFfmpeg(a, true); }
    // Encodes a payload the first time a test asks for it and returns the same file afterwards.
    // The name selects the encoder; an unknown name leaves ok false and fails the test.
    QString Payload(const char* name)
    {
        const QString path = root.file(name);
        if (QFile::exists(path))
            return path;
        const QString n = QString::fromLatin1(name);
        const QStringList sine = SineInput();
        const QStringList video = TestVideoInput();
        bool ok = false;
        if (n == "pic.jpg")
            ok = Ffmpeg({"-f", "lavfi", "-i", "color=white:s=320x240", "-frames:v", "1", path});
        else if (n == "v.m4v")
            ok = Ffmpeg(video + QStringList {"-c:v", "mpeg4", "-f", "m4v", path});
        else if (n == "v.h264")
            ok = Ffmpeg(video + QStringList {"-c:v", "libx264", "-bf", "0", "-g", "10", "-pix_fmt", "yuv420p", "-f", "h264", path});
        else if (n == "a.g726")
            ok = Ffmpeg(sine + QStringList {"-c:a", "g726", "-b:a", "32k", "-f", "g726", path});
        else if (n == "a.mulaw")
            ok = Ffmpeg(sine + QStringList {"-f", "mulaw", path});
        else if (n == "a.alaw")
            ok = Ffmpeg(sine + QStringList {"-f", "alaw", path});
        else if (n == "a.wav")
            ok = Ffmpeg(sine + QStringList {"-c:a", "adpcm_ms", "-block_size", "256", path});
        EXPECT_TRUE(ok) << name;
        return path;
    }
    void Start(const QStringList& options)
    {
        // The old process goes before its log is removed, so it cannot write into the new run's
        // log. Tests that count log entries depend on starting with an empty one.
        peer.reset();
        QFile::remove(logPath);
        peer = std::make_unique<PeerProcess>("python3",
            QStringList {SourcePath(QStringLiteral("tests/peers/vendor_camera.py")), "--port", "{port}",
                "--log", logPath, "--user", "user", "--password", "pass"}
                + options);
        ASSERT_TRUE(peer->start()) << peer->error().toStdString();
    }
    std::vector<QJsonObject> Log() const { return ReadJsonLines(logPath); }
    // The callbacks refer to this fixture's members, so the sockets must be gone before the
    // fixture is. Each call picks up the current handOff; replacing it later does not affect
    // sockets already made.
    IpCamServices Services()
    {
        IpCamServices s {&camera, &clock, nullptr, handOff, nullptr, companions};
        s.media = DecodingMedia(decoded, decodedSize);
        s.reconnect = [this](const QString& request) { reconnects.append(request); };
        return s;
    }
    // Start must have run before, as the port comes from the running process. The pending request
    // is set before Connect, so that it is in place when the connection opens.
    std::unique_ptr<CIpCamSocket> Main(int model, const QString& path = "/video", const QString& pending = {})
    {
        auto s = std::make_unique<CIpCamSocket>(
            Services(), model, QString(), path, QStringLiteral("dXNlcjpwYXNz"), QString(), QString());
        s->m_host = QStringLiteral("127.0.0.1");
        s->m_port = peer->port();
        s->m_pendingRequest = pending;
        EXPECT_TRUE(s->Create());
        s->Connect("127.0.0.1", peer->port());
        return s;
    }
};

TEST_F(VendorPeerIntegration, EveryFramingDeliversPicturesAndSound)
{
    camera.audio = true;
    SetCameraNumber("ip_aformat", 4);
    struct Row {
        const char* family;
        int model, state;
        QStringList payloads;
        bool jpeg;
        bool audio;
    };
    // The expected state can differ from the model: 32 goes to 8, 49 to 17, 288 to 283, and both
    // 86 and 350 to 86 with different video.
    const std::vector<Row> rows = {
        {"8", 32, 8, {"--m4v", Payload("v.m4v"), "--g726", Payload("a.g726")}, false, true},
        {"17", 49, 17, {"--m4v", Payload("v.m4v")}, false, false},
        {"69", 69, 69, {"--jpeg", Payload("pic.jpg"), "--g726", Payload("a.g726")}, true, true},
        {"86", 86, 86, {"--m4v", Payload("v.m4v"), "--mulaw", Payload("a.mulaw")}, false, true},
        {"86", 350, 86, {"--h264", Payload("v.h264"), "--mulaw", Payload("a.mulaw")}, false, true},
        {"109", 109, 109, {"--m4v", Payload("v.m4v")}, false, false},
        {"170", 170, 170, {"--m4v", Payload("v.m4v")}, false, false},
        {"226", 226, 226, {"--jpeg", Payload("pic.jpg"), "--g726", Payload("a.g726")}, true, true},
        {"242", 242, 242, {"--h264", Payload("v.h264")}, false, false},
        {"261", 261, 261, {"--h264", Payload("v.h264"), "--adpcm", Payload("a.wav")}, false, true},
        {"283", 288, 283, {"--h264", Payload("v.h264"), "--alaw", Payload("a.alaw")}, false, true},
        {"353", 353, 353, {"--h264", Payload("v.h264"), "--mulaw", Payload("a.mulaw")}, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.family << " model " << row.model);
        // A new hand-off and a cleared count for each row, or the pictures of the row before would
        // satisfy the wait below.
        handOff = std::make_shared<PeerPictureHandOff>();
        decoded = 0;
        Start(QStringList {"--family", row.family} + row.payloads);
        auto s = Main(row.model);
        // JPEG families are counted at the hand-off and the others at the decoder, which is also
        // why the decoded size is checked for the latter alone.
        const auto pictures = [&] { return row.jpeg ? handOff->pictures.load() : decoded.load(); };
        EXPECT_TRUE(Pump(30000, [&] { return pictures() >= 5 && (!row.audio || handOff->audioBytes > 0); }))
            << "state " << s->m_state << ", pictures " << pictures() << ", audio " << handOff->audioBytes;
        EXPECT_EQ(s->m_state, row.state);
        if (!row.jpeg) {
            EXPECT_EQ(decodedSize, QSize(320, 240));
        }
        s->Close();
    }
}

TEST_F(VendorPeerIntegration, DigestLoginOverAReconnection)
{
    camera.audio = true;
    Start({"--family", "16", "--m4v", Payload("v.m4v"), "--g726", Payload("a.g726")});
    // The first connection gets the challenge and hands over the request.
    auto first = Main(48);
    ASSERT_TRUE(Pump(10000, [&] { return !reconnects.isEmpty(); }));
    EXPECT_EQ(first->m_state, 0);
    ASSERT_EQ(reconnects.size(), 1);
    EXPECT_TRUE(reconnects[0].startsWith("GET /video HTTP/1.1\r\n"));
    // The reconnect sends it first; the camera finds hashlib's response.
    auto second = Main(48, "/video", reconnects[0]);
    ASSERT_TRUE(Pump(15000, [&] { return decoded >= 5 && handOff->audioBytes > 0; }))
        << second->m_state << " " << decoded;
    EXPECT_EQ(second->m_state, 164);
    EXPECT_EQ(decodedSize, QSize(320, 240));
    const std::vector<QJsonObject> log = Log();
    // Exactly one entry may carry an authorisation result: the first connection asked without
    // credentials, and the second was accepted at once.
    int checks = 0;
    for (const QJsonObject& o : log) {
        if (o.contains("auth")) {
            ++checks;
            EXPECT_TRUE(o["auth"].toBool());
            EXPECT_EQ(o["uri"].toString(), "/video");
        }
    }
    EXPECT_EQ(checks, 1);
    ASSERT_GE(log.size(), 2u);
    EXPECT_TRUE(log[0]["request"].toString().startsWith("GET /video HTTP/1.1"));
    EXPECT_FALSE(log[0]["request"].toString().contains("Authorization"));
    // Both sockets are dropped before Start replaces the process they are connected to.
    first.reset();
    second.reset();

    // A second 401 on the authorised connection.
    reconnects.clear();
    Start({"--family", "16", "--m4v", Payload("v.m4v"), "--refuse-authorised"});
    auto refused = Main(48);
    ASSERT_TRUE(Pump(10000, [&] { return !reconnects.isEmpty(); }));
    // The camera now refuses the answered challenge too. The state has to report the login error
    // and end instead of asking for yet another connection.
    auto again = Main(48, "/video", reconnects[0]);
    ASSERT_TRUE(Pump(10000, [&] { return !camera.Errors().empty(); }));
    EXPECT_EQ(camera.Errors().back().second, "Check user/password");
    EXPECT_EQ(again->m_state, 0);
}

TEST_F(VendorPeerIntegration, CompanionLoginControlAndPictures)
{
    Start({"--family", "71", "--m4v", Payload("v.m4v")});
    auto companion = std::make_unique<CIpCamSocket>(Services(), QStringLiteral("127.0.0.1"), 1071);
    ASSERT_TRUE(companion->Create(0, SOCK_STREAM, 0));
    // Stored as a plain pointer, so companion must stay alive while the main connection runs. It
    // is created first but not connected here; the login sequence does that.
    companions->data = companion.get();
    auto first = Main(71, "/cgi/live");
    ASSERT_TRUE(Pump(10000, [&] { return !reconnects.isEmpty(); }));
    const QString pending = reconnects[0];
    // The leading 1 is the step the login has reached, carried over to the next socket inside the
    // request text.
    EXPECT_TRUE(pending.startsWith("1GET http://127.0.0.1:"));
    auto main = Main(71, "/cgi/live", pending);
    ASSERT_TRUE(Pump(15000, [&] { return decoded >= 5; }))
        << main->m_state << " " << companion->m_state << " " << decoded;
    // The pictures arrive on the companion, which ends up in the elementary stream state, while
    // the main socket carries the login and control requests.
    EXPECT_EQ(companion->m_state, 20);
    EXPECT_EQ(decodedSize, QSize(320, 240));

    const std::vector<QJsonObject> log = Log();
    QStringList requests;
    QJsonObject post;
    // Sorts the log entries: request lines in their order, the entry with a body, which is the
    // control request, and the login results, which must all be good.
    for (const QJsonObject& o : log) {
        if (o.contains("request"))
            requests.append(o["request"].toString());
        if (o.contains("body"))
            post = o;
        if (o.contains("auth")) {
            EXPECT_TRUE(o["auth"].toBool()) << o["uri"].toString().toStdString();
        }
    }
    ASSERT_GE(requests.size(), 4);
    // The pending request goes out without its step digit.
    EXPECT_TRUE(requests[1].startsWith("GET http://127.0.0.1:"));
    EXPECT_TRUE(requests[1].contains("Authorization: Digest"));
    // The session number given by the camera appears both in the companion's address and in the
    // PLAY body checked below.
    EXPECT_TRUE(requests[2].startsWith(
        QStringLiteral("GET http://127.0.0.1:%1/Stream/Video?Session=4711 HTTP/1.0").arg(peer->port())));
    const QString body = post["body"].toString();
    EXPECT_EQ(body, "PLAY rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\nSession: 4711\r\nRange: npt=0.000-\r\n\r\n");
    // The length the camera received must match the body it read, or the control request would be
    // cut short or leave bytes over.
    EXPECT_EQ(post["length"].toInt(), body.size());
    EXPECT_TRUE(post["request"].toString().startsWith("POST http://127.0.0.1:"));
    companion->Close();
}
} // namespace
