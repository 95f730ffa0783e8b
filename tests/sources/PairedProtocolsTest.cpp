/*
 * Checks the paired camera protocols at three depths, from single packets up to whole sessions.
 * The framing tests compare built packets and parser results with bytes laid out by hand.
 * PairedSlices puts a CIpCamSocket straight into a receive state, feeds it through a local socket
 * pair and expects the same outcome however the input is cut. PairedPeer runs main and companion
 * sockets against a Python camera process on loopback and reads back from its log what each
 * connection sent. The sockets of one session share a ConnectionCompanions object, so a test
 * enters its companions there before it starts the main socket.
 */
#include "sources/IpCamSocket.h"
#include "sources/JpegHandOff.h"
#include "sources/PairedProtocols.h"
#include "tests/peers/PeerProcess.h"
#include "tests/sources/PeerCameraTestSupport.h"
#include "tests/sources/XServerTestSupport.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include "platform/clock/Clock.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

extern "C" {
#include <libavutil/frame.h>
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

using namespace zk::test;
using namespace Qt::StringLiterals;

// Lays the fields over zeros, so every byte not named is expected to be zero. A field has to end
// within the given size, because a replace that runs past the end would lengthen the array. Fields
// given as plain literals stop at their first zero byte.
QByteArray Fixed(int size, std::initializer_list<std::pair<int, QByteArray>> fields)
{
    QByteArray b(size, '\0');
    for (const auto& [at, bytes] : fields)
        b.replace(at, bytes.size(), bytes);
    return b;
}

// A header as the camera writes it: the length once (as a signed number).
QByteArray Header(const char* tag, int op, int32_t length)
{
    // Bytes 19 to 22 stay zero here, whereas the client packets below repeat the length there. A
    // parser that took its length from the second place would see 0 in all these records.
    QByteArray b(23, '\0');
    std::memcpy(b.data(), tag, 4);
    b[4] = char(op);
    // The shifts work on the unsigned value, so a negative length gets its two's complement bytes:
    // -23 becomes 0xFFFFFFE9 and is stored as E9 FF FF FF.
    const uint32_t u = uint32_t(length);
    for (int i = 0; i < 4; ++i)
        b[15 + i] = char(u >> (8 * i));
    return b;
}


// ---------------------------------------------------------------------------
// The pure parts.

TEST(PairedFraming, MoPacketsByteForByte)
{
    EXPECT_EQ(MoLoginPacket(), Fixed(23, {{0, "MO_O"}}));
    // 49 bytes are the 23-byte header and two 13-byte fields, the name at 23 and the password at
    // 36. The length 26 = 2 * 13 stands at both 15 and 19. A name of twelve characters fills 23 to
    // 34 and leaves byte 35 as its closing zero.
    QByteArray verify = Fixed(49, {{0, "MO_O"}, {23, "abcdefghijkl"}, {36, "pw"}});
    verify[4] = 2;
    verify[15] = 26;
    verify[19] = 26;
    EXPECT_EQ(MoVerifyPacket("abcdefghijkl", "pw"), verify);
    // Fourteen characters are cut to twelve; a two-byte character that would
    // not fit whole is left out.
    EXPECT_EQ(MoVerifyPacket("abcdefghijklmn", "pw"), verify);
    // Eleven letters and a two-byte character make 13 bytes. Only one byte is left below the limit
    // of twelve, so the field must end in two zeros and not in half a character.
    const QByteArray cut = MoVerifyPacket(QString::fromUtf8("abcdefghijk\xc3\xa9"), {});
    EXPECT_EQ(cut.mid(23, 13), QByteArray("abcdefghijk").append(2, '\0'));

    // These are two packets back to back. The first is a bare header with operation 16 and length
    // 0. The second starts at 23, so its operation is at 23 + 4 = 27, its lengths at 38 and 42,
    // and its single body byte at 46, which gives 23 + 23 + 1 = 47 bytes.
    QByteArray start = Fixed(47, {{0, "MO_O"}, {23, "MO_O"}});
    start[4] = 16;
    start[27] = 4;
    start[38] = 1;
    start[42] = 1;
    start[46] = 2;
    EXPECT_EQ(MoVideoStartPacket(), start);
    QByteArray audio = Fixed(24, {{0, "MO_O"}});
    audio[4] = 8;
    audio[15] = 1;
    audio[19] = 1;
    audio[23] = 2;
    EXPECT_EQ(MoAudioStartPacket(), audio);
    // The connection id follows the header with its low byte first, so 0x12345678 is sent as 78 56
    // 34 12. This packet carries the MO_V tag, not MO_O.
    QByteArray data = Fixed(27, {{0, "MO_V"}, {23, "\x78\x56\x34\x12"}});
    data[15] = 4;
    data[19] = 4;
    EXPECT_EQ(MoDataLoginPacket(0x12345678), data);
    QByteArray alive = Fixed(23, {{0, "MO_O"}});
    alive[4] = char(0xFF);
    EXPECT_EQ(MoSessionKeepAlivePacket(), alive);

    // The round trip uses an operation wider than one byte and a length with the top bit set, so a
    // parser that narrowed either one would fail. One byte less than a full header gives no
    // result.
    const std::optional<MoHeader> h = ParseMoHeader(BuildMoHeader("MO_V", 0x1234, 0xFFFFFFE9u));
    ASSERT_TRUE(h);
    EXPECT_EQ(int(h->operation), 0x1234);
    EXPECT_EQ(uint32_t(h->length), 0xFFFFFFE9u);
    EXPECT_EQ(uint32_t(h->lengthAgain), 0xFFFFFFE9u);
    EXPECT_FALSE(ParseMoHeader(QByteArray(22, 'M')));
}

TEST(PairedFraming, MoVideoStartReply)
{
    // 23 header bytes, two more bytes and the id make 29, with the id at 25 to 28. The row cut to
    // 28 bytes therefore lacks just the last byte of the id and must give none.
    const QByteArray ok = Header("MO_O", 5, 6) + "\0\0"_ba + Le32(0xA1B2C3D4);
    struct Row {
        QByteArray reply;
        std::optional<uint32_t> id;
    };
    const std::vector<Row> rows = {
        {ok, 0xA1B2C3D4},
        {"\0\0xyz"_ba + ok, 0xA1B2C3D4}, // bytes before the first "M" are skipped
        {ok.left(28), std::nullopt},
        {Header("MO_O", 4, 6) + "\0\0"_ba + Le32(7), std::nullopt},
        {QByteArray(40, '\0'), std::nullopt},
    };
    for (const Row& row : rows)
        EXPECT_EQ(MoVideoStartReplyId(row.reply), row.id) << row.reply.toHex().toStdString();
}

TEST(PairedFraming, MoRecordWalk)
{
    // The length 54 counts 13 bytes before the JPEG, its 40 bytes and one byte after it. The JPEG
    // thus starts at 23 + 13 = 36 and is 54 - 14 = 40 bytes long, while the whole record takes 23
    // + 54 = 77.
    const QByteArray jpeg(40, 'J');
    const QByteArray picture = Header("MO_V", 1, 54) + QByteArray(13, 'h') + jpeg + "x";
    const QByteArray adpcm(20, 'a');
    // A sound record has its own inner length after the 13 bytes, so the data starts at 23 + 13 +
    // 4 = 40. The outer length is 13 + 4 + 20 = 37 and the record 60 bytes.
    const QByteArray sound = Header("MO_V", 2, 37) + QByteArray(13, 'h') + Le32(20) + adpcm;
    struct Row {
        QByteArray held;
        MoRecord::Kind kind;
        int at, bytes, total;
    };
    // Other still reports a total, so the walk can step over a record it doesn't use: an inner
    // length of 19 against 20 bytes of data gives 60. Stalled reports 0, as for the length -23,
    // where 23 - 23 would be a record of no bytes and the walk would never move on.
    const std::vector<Row> rows = {
        {picture, MoRecord::Picture, 36, 40, 77},
        {picture.left(76), MoRecord::NeedMore, 0, 0, 0},
        {sound, MoRecord::Audio, 40, 20, 60},
        {Header("MO_V", 2, 37) + QByteArray(13, 'h') + Le32(19) + adpcm, MoRecord::Other, 0, 0, 60},
        {Header("MO_V", 1, 32) + QByteArray(32, 'p'), MoRecord::Other, 0, 0, 55},
        {Header("MO_V", 1, -23), MoRecord::Stalled, 0, 0, 0},
        {Header("MO_V", 1, 300001), MoRecord::Stalled, 0, 0, 0},
        {Header("MO_O", 1, 0), MoRecord::NotData, 0, 0, 0},
        {Header("MO_V", 7, 0), MoRecord::Other, 0, 0, 23},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.held.left(23).toHex().toStdString());
        const MoRecord r = NextMoRecord(row.held);
        EXPECT_EQ(r.kind, row.kind);
        EXPECT_EQ(r.at, row.at);
        EXPECT_EQ(r.bytes, row.bytes);
        EXPECT_EQ(r.total, row.total);
    }
}

TEST(PairedFraming, AragornTexts)
{
    EXPECT_EQ(AragornInitPacket("#3#abc"), "ARAGORN_INIT#3#abc");
    // The text is cut so that the packet is 12 + 51 = 63 bytes long. The start packet below is
    // instead filled with zeros to exactly 64 bytes.
    EXPECT_EQ(AragornInitPacket(QString(80, 'c')), "ARAGORN_INIT" + QByteArray(51, 'c'));
    EXPECT_EQ(AragornStartPacket("K9"), Fixed(64, {{0, "ARAGORN_START#K9#1#1#1"}}));
    EXPECT_EQ(AragornAudioInitDatagram("K9"),
        "ARAGORN_AUDIO_INIT#K9ARAGORN_AUDIO_INIT#K9ARAGORN_AUDIO_INIT#K9");
}

TEST(PairedFraming, AragornReplyScan)
{
    // The count of 11 takes in the zero that ends the ten letters, so the text begins at offset
    // 11. Spaces fill the reply up to the wanted size, and a longer text is not cut.
    const auto reply = [](const QByteArray& text, int size = 64) {
        QByteArray b = QByteArray("Cellvision", 11) + text;
        b.append(std::max<qsizetype>(0, size - b.size()), ' ');
        return b;
    };
    struct Row {
        QByteArray held;
        bool complete, refused;
        std::vector<int> ports;
    };
    // The two replies mark the edge of the search for a refusal: the word counts when it starts at
    // offset 44 and no longer at 45. The lower-case spelling also shows that case is ignored.
    QByteArray at44 = reply({});
    at44.replace(44, 4, "inva");
    QByteArray at45 = reply({});
    at45.replace(45, 4, "INVA");
    QByteArray tail = reply({}, 60);
    tail.replace(55, 5, "PORT9");
    // A port is taken from "PORT" in either case followed by a space and a number, so "port=7"
    // gives nothing. Numbers outside 1 to 65535 are dropped, which leaves only 80 from the last
    // row. A reply with a wrong tag never counts as complete, even at 70 bytes.
    const std::vector<Row> rows = {
        {reply("OK PORT 5000 port=7 Port 6001"), true, false, {5000, 6001}},
        {reply("INVALID PORT 5000"), true, true, {5000}},
        {at44, true, true, {}},
        {at45, true, false, {}},
        {reply("no port here"), true, false, {}},
        {tail, true, false, {}}, // "PORT" within the last 6 bytes
        {reply("PORT 5000").left(47), false, false, {}},
        {"Cellvisio!" + QByteArray(60, ' '), false, false, {}},
        {reply("PORT 70000 PORT 0 PORT 80"), true, false, {80}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.held.toStdString());
        const AragornReply r = ScanAragornReply(row.held);
        EXPECT_EQ(r.complete, row.complete);
        EXPECT_EQ(r.refused, row.refused);
        EXPECT_EQ(r.ports, row.ports);
    }
}

TEST(PairedFraming, CellMarkers)
{
    // A frame is a 40-byte header that begins with the marker, then 30 data bytes, so the next
    // marker is at 70. The search passes over the marker at offset 0, since that one opens the
    // frame being measured.
    const QByteArray frame = "Cellvi" + QByteArray(34, 'h') + QByteArray(30, 'v');
    EXPECT_EQ(NextCellviMarker(frame + "Cellvi" + "abcdef"), 70);
    EXPECT_EQ(NextCellviMarker(frame + "Cellvi"), -1); // not 6 bytes before the end
    EXPECT_EQ(NextCellviMarker("CellviCellvi" + QByteArray(10, 'x')), 6);
    // The header ends at 40 and two filler bytes follow, so the start code is at 42. The explicit
    // count of 4 keeps the zero bytes, at which a plain literal would end.
    QByteArray longer = "Cellvi" + QByteArray(34, 'h') + "xx" + QByteArray("\0\0\1\xb6", 4)
        + QByteArray(30, 'v');
    EXPECT_EQ(CellviDataStart(longer, int(longer.size())), 42);
    EXPECT_EQ(CellviDataStart(longer, 50), 40); // short frames start at 40
    QByteArray late = longer;
    late.replace(42, 4, "yyyy");
    // The frame is 76 bytes long, so this start code lies at 67, the first place the search no
    // longer reaches. The data start then falls back to 40.
    late.replace(late.size() - 9, 3, QByteArray("\0\0\1", 3));
    EXPECT_EQ(CellviDataStart(late, int(late.size())), 40); // searched only up to p - 9

    // A marker counts only when at least 40 bytes are held from it on: "Cell" and 36 bytes are
    // just enough, and with 35 the answer is -1. In "CCell" the first C must not swallow the real
    // marker at 1.
    const QByteArray datagram = "Cell" + QByteArray(300, 'a');
    EXPECT_EQ(NextCellMarker(datagram + "Cell" + QByteArray(36, 'b')), 304);
    EXPECT_EQ(NextCellMarker(datagram + "Cell" + QByteArray(35, 'b')), -1);
    EXPECT_EQ(NextCellMarker("CCell" + QByteArray(40, 'b')), 1);
}

// ---------------------------------------------------------------------------
// The receive states over a socket pair, the input in slices.

class CountingHandOff final : public JpegHandOff {
public:
    // Decodes nothing and reports the expected size as the picture's own, so filler bytes pass as
    // a picture. The tests can therefore count deliveries without building real JPEGs.
    JpegHandOffResult Deliver(QByteArrayView jpeg, const JpegHandOffOptions& o, QSize& size) override
    {
        (void)jpeg;
        size = o.expectedSize;
        ++pictures;
        return JpegHandOffResult::Delivered;
    }
    void DeliverAudio(uint8_t*, long length) override { audioBytes += length; }
    std::atomic<int> pictures {0};
    std::atomic<long> audioBytes {0};
};

class CountingMedia final : public IIpCamMedia {
public:
    bool OpenVideoDecoder(int, int, int, QByteArrayView) override { return true; }
    bool OpenAudioDecoder(int, int, int, QByteArrayView) override { return true; }
    bool CreateScaler(int) override { return true; }
    // Records the length and reports success without calling the size callback, so no size check
    // can end the stream in the tests that use this class.
    bool DecodeVideo(const uint8_t*, int length, const std::function<bool(QSize)>&) override
    {
        frames.push_back(length);
        return true;
    }
    // Reports one chunk of 2 for each packet and leaves the output buffer untouched. The packet
    // lengths are kept apart from what is handed on.
    bool DecodeAudioPacket(const uint8_t*, int length, uint8_t*, int,
        const std::function<void(int)>& chunk) override
    {
        audio.push_back(length);
        chunk(2);
        return true;
    }
    void CloseDecoders() override { }
    std::vector<int> frames, audio;
};

// What must come out the same for every slicing. held is the count of unread bytes left in the
// receive buffer, or -1 once the state is 0.
struct SliceResult {
    int state;
    int pictures;
    std::vector<int> frames;
    std::vector<int> audio;
    int held;
    bool operator==(const SliceResult&) const = default;
};
// GoogleTest finds this by the type of its argument and uses it in failure messages, so it has to
// stay in the namespace of SliceResult.
void PrintTo(const SliceResult& r, std::ostream* os)
{
    *os << "state " << r.state << ", pictures " << r.pictures << ", frames " << r.frames.size()
        << (r.frames.empty() ? 0 : r.frames[0]) << ", audio " << r.audio.size() << ", held "
        << r.held;
}

struct PairedSlices : ::testing::Test {
    TempDataRoot root;
    FakeCamera camera;
    zk::TestClock clock {5000000};
    void SetUp() override { RegisterPairedReceiveStates(); }

    // Feeds `input` in slices to a socket in `state`; the result once all is
    // read (or the socket stopped reading).
    SliceResult Feed(int model, int state, const QByteArray& input, int slice)
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        auto media = std::make_shared<CountingMedia>();
        auto handOff = std::make_shared<CountingHandOff>();
        CIpCamSocket s(IpCamServices {&camera, &clock, media, handOff}, QStringLiteral("h"), model);
        // No connect takes place here, so the receive buffer, the state, the audio decoder flag
        // and buffer, and the arrival times are all set by hand. This has to be done before
        // Attach, after which input can be read.
        s.m_receive.assign(CIpCamSocket::kReceiveBufferBytes, 0);
        s.m_state = state;
        s.m_audioDecoder = true;
        s.m_audio.assign(CIpCamSocket::kMoAudioBufferBytes, 0);
        s.m_arrivalTimes = {clock.NowMs32()};
        s.m_lastTick = clock.NowMs32();
        EXPECT_TRUE(s.Attach(fds[0], zk::FD_READ | zk::FD_CLOSE));
        std::atomic<bool> written {false};
        // The writer needs a thread of its own: send blocks once the socket pair is full, and the
        // bytes are only taken out while this thread pumps. MSG_NOSIGNAL turns a send after the
        // shutdown into an error that ends the loop, where SIGPIPE would end the process.
        std::thread writer([&] {
            for (qsizetype at = 0; at < input.size(); at += slice) {
                const qsizetype n = std::min<qsizetype>(slice, input.size() - at);
                if (send(fds[1], input.constData() + at, size_t(n), MSG_NOSIGNAL) != n)
                    break;
            }
            written = true;
        });
        int lastHeld = -1;
        // Until the writer is done and a pass of the loop read nothing more.
        for (int quiet = 0; quiet < 3;) {
            Pump(20);
            // The input counts as read after three passes in a row that leave the held count
            // unchanged with the writer done. Any change, or a writer still at work, starts the
            // count again. lastHeld begins at -1 so that the first pass can't match.
            quiet = written && s.m_fillA == lastHeld ? quiet + 1 : 0;
            lastHeld = s.m_fillA;
            // With a full buffer the socket reads no more and the writer may never finish, so
            // waiting for it to be done could go on forever.
            if (!written && s.m_fillA >= CIpCamSocket::kReceiveBufferBytes - 1)
                break;
        }
        // The shutdown comes before the join because it wakes a writer blocked in send. The
        // descriptor is closed only after the join, so the writer can't use a number that has been
        // given to something else.
        shutdown(fds[1], SHUT_RDWR);
        writer.join();
        close(fds[1]);
        // After state 0 nothing more is read: what is held then depends on
        // the slicing.
        SliceResult r {s.m_state, handOff->pictures, media->frames, media->audio,
            s.m_state == 0 ? -1 : s.m_fillA};
        s.Close();
        return r;
    }
};

TEST_F(PairedSlices, BadInputGivesTheSameResultInEverySlicing)
{
    // The picture record is 77 bytes and the sound record 60, which explains the held counts
    // below. After a length of -23 the walk stops at that header, so its 23 bytes and the next 77
    // stay in the buffer.
    const QByteArray picture = Header("MO_V", 1, 54) + QByteArray(13, 'h') + QByteArray(41, 'J');
    const QByteArray sound = Header("MO_V", 2, 37) + QByteArray(13, 'h') + Le32(20) + QByteArray(20, 'a');
    const QByteArray frame = "Cellvi" + QByteArray(34, 'h') + QByteArray(30, 'v');
    struct Case {
        const char* name;
        int model, state;
        QByteArray input;
        SliceResult expected;
    };
    // In the frame cases the closing marker and its seven bytes let the frame before it end, and
    // as no further marker follows, these 13 bytes remain held. Each 70-byte frame hands on 70 -
    // 40 = 30 bytes, and the 16-byte one hands on nothing.
    const std::vector<Case> cases = {
        {"records", 1035, 139, picture + sound + picture, {139, 2, {}, {20}, 0}},
        {"length -23", 1035, 139, picture + Header("MO_V", 1, -23) + picture,
            {139, 1, {}, {}, 23 + 77}},
        {"length 300001", 1035, 139, Header("MO_V", 1, 300001) + picture, {139, 0, {}, {}, 100}},
        {"not MO_V", 1035, 139, picture + Header("MO_X", 1, 0) + picture, {0, 1, {}, {}, -1}},
        {"op 1 length 32", 1035, 139, Header("MO_V", 1, 32) + QByteArray(32, 'p') + picture,
            {139, 1, {}, {}, 0}},
        {"op 2 inner length", 1035, 139,
            Header("MO_V", 2, 37) + QByteArray(13, 'h') + Le32(21) + QByteArray(20, 'a') + sound,
            {139, 0, {}, {20}, 0}},
        {"frames", 1111, 1111, frame + frame + "Cellvi" + "abcdefg", {1111, 0, {30, 30}, {}, 13}},
        {"frames under 40 bytes", 1111, 1111,
            "Cellvi" + QByteArray(10, 'x') + frame + "Cellvi" + "abcdefg",
            {1111, 0, {30}, {}, 13}},
    };
    for (const Case& c : cases) {
        // Slices of 1 and 7 bytes split every header and marker, while 65536 is more than any
        // input here and so sends each in one piece.
        for (int slice : {1, 7, 1460, 65536}) {
            SCOPED_TRACE(testing::Message() << c.name << " in slices of " << slice);
            EXPECT_EQ(Feed(c.model, c.state, c.input, slice), c.expected);
        }
    }
}

TEST_F(PairedSlices, AMarkerThatNeverComesFillsTheBufferOnceAndRestsTheLoop)
{
    const QByteArray input = "Cellvi" + QByteArray(CIpCamSocket::kReceiveBufferBytes + 100000, 'x');
    rusage before {}, after {};
    // RUSAGE_SELF counts user and system time of the whole process, the writer thread included.
    // Time spent waiting costs nothing, so the difference shows whether the loop rests.
    getrusage(RUSAGE_SELF, &before);
    const SliceResult r = Feed(1111, 1111, input, 65536);
    // The writer is left blocked: the socket stopped reading.
    EXPECT_EQ(r.held, CIpCamSocket::kReceiveBufferBytes - 1);
    EXPECT_EQ(r.state, 1111);
    EXPECT_TRUE(r.frames.empty());
    getrusage(RUSAGE_SELF, &after);
    const auto cpuMs = [](const rusage& u) {
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0
            + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
    };
    // Roughly what copying and scanning 1.5 MB costs under the sanitizers;
    // a loop that spins on the full buffer would take every millisecond.
    EXPECT_LT(cpuMs(after) - cpuMs(before), 2000.0);
}

// ---------------------------------------------------------------------------
// Against the fake camera of tests/peers on loopback.

// A loopback address of this run's own: an audio companion sends its
// datagrams to the camera's fixed port 5001, which a peer of another test
// running at the same time may hold on 127.0.0.1.
uint32_t OwnLoopbackHost()
{
    static std::atomic<uint32_t> next {0};
    const auto pid = uint32_t(::getpid());
    return (127u << 24) | ((1 + pid % 250) << 16) | ((pid / 250 % 250) << 8)
        | (1 + next++ % 250);
}

QString DottedHost(uint32_t host)
{
    // Takes the address in host byte order, as OwnLoopbackHost builds it, so the highest byte is
    // the first number.
    return QStringLiteral("%1.%2.%3.%4")
        .arg(host >> 24)
        .arg((host >> 16) & 0xff)
        .arg((host >> 8) & 0xff)
        .arg(host & 0xff);
}

struct PairedPeer : ::testing::Test {
    // Members are set up in the order they are declared, so the address must stand before the text
    // made from it, and root before logPath.
    const uint32_t hostAddress = OwnLoopbackHost();
    const QString host = DottedHost(hostAddress);
    TempDataRoot root;
    FakeCamera camera;
    zk::TestClock clock {5000000};
    QString logPath = root.file("paired.log");
    std::unique_ptr<PeerProcess> peer;
    // Every socket made through Services gets this same object. The tests put plain pointers into
    // it and own the sockets themselves, so it doesn't keep a companion alive.
    std::shared_ptr<ConnectionCompanions> companions = std::make_shared<ConnectionCompanions>();
    std::shared_ptr<PeerPictureHandOff> handOff = std::make_shared<PeerPictureHandOff>();
    std::atomic<int> decoded {0};
    QSize decodedSize;

    void SetUp() override
    {
        RegisterPairedReceiveStates();
        // These values come back in the expected bytes: the user at 23 and the password at 36 of
        // the verify packet, the cookie in the Aragorn start packet and the audio datagram.
        SetCameraText("ipid", "user");
        SetCameraText("ippw", "pass");
        SetCameraText("ip_cookie", "COOKIE42");
    }
    static bool Ffmpeg(const QStringList& args) { return RunFfmpeg(args, false); }
    QString Payload(const char* name)
    {
        const QString path = root.file(name);
        // Each payload is made once per test and then reused, which matters where Start runs
        // several times in a loop. A name not listed below leaves ok false and fails the test.
        if (QFile::exists(path))
            return path;
        const QString n = QString::fromLatin1(name);
        const QStringList sine = SineInput();
        bool ok = false;
        // The upper half is white and the lower half black, so a picture handed on upside down can
        // be told from an upright one.
        if (n == "pic.jpg")
            ok = Ffmpeg({"-f", "lavfi", "-i", "color=white:s=320x120,pad=320:240:0:0:black",
                "-frames:v", "1", path});
        else if (n == "ima.aud")
            ok = Ffmpeg(sine + QStringList {"-c:a", "adpcm_ima_ws", "-f", "wsaud", path});
        else if (n == "ms.wav")
            ok = Ffmpeg(sine + QStringList {"-c:a", "adpcm_ms", "-block_size", "256", path});
        else if (n == "v.m4v" || n == "small.m4v")
            ok = Ffmpeg({"-f", "lavfi", "-i",
                n == "v.m4v" ? "testsrc=size=320x240:rate=10" : "testsrc=size=176x144:rate=10",
                "-t", "1", "-c:v", "mpeg4", "-f", "m4v", path});
        EXPECT_TRUE(ok) << name;
        return path;
    }
    void Start(const QStringList& options)
    {
        // The old peer goes before its log is removed, so it can't write to the log of the new
        // run, and Sent then returns only what the new peer received.
        peer.reset();
        QFile::remove(logPath);
        peer = std::make_unique<PeerProcess>("python3",
            QStringList {SourcePath(QStringLiteral("tests/peers/paired_camera.py")), "--port",
                "{port}", "--host", host, "--log", logPath}
                + options);
        peer->setHost(hostAddress);
        ASSERT_TRUE(peer->start()) << peer->error().toStdString();
    }
    // What the clients sent on connections of a kind, in order.
    QByteArray Sent(const char* kind) const
    {
        QByteArray out;
        QFile file(logPath);
        if (!file.open(QIODevice::ReadOnly))
            return out;
        // The log holds one JSON object per line with the connection's kind and the bytes in hex.
        // An empty or unfinished line parses to an empty object, matches no kind and is passed
        // over, so the log can be read while the peer is still writing.
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o["conn"].toString() == QLatin1String(kind))
                out += QByteArray::fromHex(o["hex"].toString().toLatin1());
        }
        return out;
    }
    IpCamServices Services(bool decoding = false)
    {
        IpCamServices s {&camera, &clock, nullptr, handOff, nullptr, companions};
        if (decoding) {
            s.media = DecodingMedia(decoded, decodedSize);
        }
        return s;
    }
    std::unique_ptr<CIpCamSocket> Main(int model, const QString& credentials = {})
    {
        auto s = std::make_unique<CIpCamSocket>(
            Services(), model, QString(), QString(), credentials, QString(), QString());
        // The host and port are stored as well as passed to Connect. Create has to come first, as
        // it makes the socket that Connect uses.
        s->m_host = host;
        s->m_port = peer->port();
        EXPECT_TRUE(s->Create());
        s->Connect(host.toStdString(), peer->port());
        return s;
    }
    std::unique_ptr<CIpCamSocket> Companion(int model)
    {
        auto s = std::make_unique<CIpCamSocket>(
            Services(model == 1111), host, model);
        // The audio companion is only put in its state and gets no socket here. The other
        // companions are created but left unconnected, so a later m_connectStarted shows that the
        // main connection set them going.
        if (model == 1112)
            s->m_state = 1112;
        else
            EXPECT_TRUE(s->Create());
        return s;
    }
};

TEST_F(PairedPeer, MoCommandAndDataConnections)
{
    for (const bool audio : {true, false}) {
        SCOPED_TRACE(audio ? "audio on" : "audio off");
        camera.audio = audio;
        // A new hand-off for each round starts its counters at zero. Without it, the audio of the
        // first round would break the check for no audio in the second.
        handOff = std::make_shared<PeerPictureHandOff>();
        Start({"--protocol", "mo", "--jpeg", Payload("pic.jpg"), "--audio", Payload("ima.aud"),
            "--fps", "25"});
        auto data = Companion(1035);
        companions->data = data.get();
        auto main = Main(35);
        ASSERT_TRUE(Pump(10000, [&] { return handOff->pictures >= 3; }))
            << main->m_state << " " << data->m_state << " " << Sent("command").toHex().toStdString()
            << " / " << Sent("data").toHex().toStdString() << peer->output().toStdString();
        EXPECT_TRUE(handOff->upright);
        EXPECT_EQ(main->m_state, 137);
        EXPECT_EQ(data->m_state, 139);
        EXPECT_EQ(main->m_connectionId, 0x12345678u);

        // The whole command stream is compared, so an extra, missing or reordered packet fails:
        // login, verify, video start, and the audio start only with audio on.
        QByteArray verify = Fixed(49, {{0, "MO_O"}, {23, "user"}, {36, "pass"}});
        verify[4] = 2;
        verify[15] = 26;
        verify[19] = 26;
        QByteArray expected = Fixed(23, {{0, "MO_O"}}) + verify + MoVideoStartPacket();
        if (audio)
            expected += MoAudioStartPacket();
        EXPECT_EQ(Sent("command"), expected);
        EXPECT_EQ(Sent("data").toHex(), MoDataLoginPacket(0x12345678).toHex());

        // PCM of 8000 Hz mono 16-bit, and none with audio off.
        Pump(500);
        // The half second before this lets the start-up pass. After that, 8000 samples of 2 bytes
        // should give 16000 bytes a second, with 5 percent allowed either way.
        const long before = handOff->audioBytes;
        Pump(3000);
        const double rate = double(handOff->audioBytes - before) / 3.0;
        if (audio) {
            EXPECT_NEAR(rate, 16000.0, 800.0);
        } else {
            EXPECT_EQ(handOff->audioBytes, 0);
        }

        // The keep-alive of the session goes out on a third connection every
        // 30 s, which is kept for the next ones.
        EXPECT_TRUE(Sent("extra").isEmpty());
        // One millisecond past the interval makes the keep-alive due without waiting 30 real
        // seconds.
        clock.Advance(30001);
        ASSERT_TRUE(Pump(5000, [&] { return Sent("extra").size() >= 23; }));
        EXPECT_EQ(Sent("extra"), MoSessionKeepAlivePacket());
        // The address is kept to compare after the second keep-alive. The same object, along with
        // 46 = 2 * 23 bytes in the log, shows that the connection was used again.
        CRequestSocket* extra = data->m_requestSocket.get();
        clock.Advance(30001);
        ASSERT_TRUE(Pump(5000, [&] { return Sent("extra").size() >= 46; }));
        EXPECT_EQ(Sent("extra"), MoSessionKeepAlivePacket() + MoSessionKeepAlivePacket());
        EXPECT_EQ(data->m_requestSocket.get(), extra);
        *companions = {};
    }
}

TEST_F(PairedPeer, MoRefusedLoginAndUnusableStartReplies)
{
    Start({"--protocol", "mo", "--verify-fail"});
    {
        auto data = Companion(1035);
        companions->data = data.get();
        auto main = Main(35);
        ASSERT_TRUE(Pump(5000, [&] { return !camera.Errors().empty(); }));
        EXPECT_EQ(camera.Errors()[0], std::make_pair(zk::HRESULT(0x80000000u), QString("Check user/password")));
        EXPECT_EQ(main->m_state, 0);
    }
    for (const char* reply : {"short", "op4"}) {
        SCOPED_TRACE(reply);
        Start({"--protocol", "mo", "--start-reply", reply});
        auto data = Companion(1035);
        companions->data = data.get();
        auto main = Main(35);
        // An unusable start reply leaves the main socket at 136. The further second gives a wrong
        // connect of the data companion time to show itself.
        ASSERT_TRUE(Pump(5000, [&] { return main->m_state == 136; }));
        Pump(1000);
        EXPECT_EQ(main->m_state, 136);
        EXPECT_FALSE(data->m_connectStarted);
    }
    *companions = {};
}

TEST_F(PairedPeer, AragornVideoAndAudioCompanions)
{
    camera.audio = true;
    Start({"--protocol", "aragorn", "--m4v", Payload("v.m4v"), "--audio", Payload("ms.wav"),
        "--fps", "25"});
    auto video = Companion(1111);
    auto audio = Companion(1112);
    companions->data = video.get();
    companions->audio = audio.get();
    auto main = Main(11, "#3#abc");
    ASSERT_TRUE(Pump(10000, [&] { return decoded >= 5; }));
    EXPECT_EQ(decodedSize, QSize(320, 240));
    EXPECT_EQ(main->m_state, 7);
    EXPECT_EQ(Sent("command"), "ARAGORN_INIT#3#abc");
    EXPECT_EQ(Sent("video").toHex().toStdString(), AragornStartPacket("COOKIE42").toHex().toStdString());
    ASSERT_TRUE(Pump(5000, [&] { return handOff->audioBytes > 0; }));
    // The text is compared as a whole, so a second datagram from the audio companion would also
    // fail here.
    EXPECT_EQ(Sent("udp"), AragornAudioInitDatagram("COOKIE42"));
    Pump(500);
    const long before = handOff->audioBytes;
    Pump(3000);
    EXPECT_NEAR(double(handOff->audioBytes - before) / 3.0, 16000.0, 800.0);
    EXPECT_EQ(PairedCountersOf(*audio).droppedDatagrams, 0u);

    // The keep-alive after 60 s.
    clock.Advance(60001);
    ASSERT_TRUE(Pump(5000, [&] { return Sent("video").endsWith("ARAGORN_KEEP_ALIVE"); }));
    *companions = {};
}

TEST_F(PairedPeer, AragornAudioFromAnotherHostIsDropped)
{
    camera.audio = true;
    Start({"--protocol", "aragorn", "--m4v", Payload("v.m4v"), "--audio", Payload("ms.wav"),
        "--audio-from", "127.0.0.2"});
    auto video = Companion(1111);
    auto audio = Companion(1112);
    companions->data = video.get();
    companions->audio = audio.get();
    auto main = Main(11);
    ASSERT_TRUE(Pump(10000, [&] { return PairedCountersOf(*audio).droppedDatagrams >= 5; }));
    EXPECT_EQ(handOff->audioBytes, 0);
    EXPECT_GT(decoded, 0);
    *companions = {};
}

// A stream of another size than the camera's: the size is stored, the
// restart asked for, the video connection ends and no picture is decoded.
TEST_F(PairedPeer, AragornStreamOfAnotherSizeRestartsTheCamera)
{
    Start({"--protocol", "aragorn", "--m4v", Payload("small.m4v")});
    auto video = Companion(1111);
    companions->data = video.get();
    auto main = Main(11);
    // Connected (its arrival times begin there) and ended: between the start
    // of the connect and its completion the state is 0 as well.
    ASSERT_TRUE(Pump(10000, [&] {
        return video->m_connectStarted && !video->m_arrivalTimes.empty() && video->m_state == 0;
    }));
    // 176 and 144 are the size of the stream in small.m4v, so the stored size is the one found in
    // the stream.
    EXPECT_EQ(GetRegDword(kRegistryRoot, kCameraKey, "xres", 0), 176u);
    EXPECT_EQ(GetRegDword(kRegistryRoot, kCameraKey, "yres", 0), 144u);
    ASSERT_FALSE(camera.timers.empty());
    EXPECT_EQ(camera.timers.back(), std::make_pair(777u, 250u));
    EXPECT_EQ(decoded, 0);
    *companions = {};
}

TEST_F(PairedPeer, AragornRepliesThatRefuseOrNameNoPort)
{
    struct Row {
        const char* reply;
        bool connects;
        bool refused;
    };
    for (const Row& row : {Row {"INVALID USER", false, true}, Row {"OK, no number", false, false}}) {
        SCOPED_TRACE(row.reply);
        // The camera object serves both rows, so an error left from the refusal would make the
        // second row look refused.
        camera.errors.clear();
        Start({"--protocol", "aragorn", "--m4v", Payload("v.m4v"), "--reply", row.reply});
        auto video = Companion(1111);
        companions->data = video.get();
        auto main = Main(11);
        // Until the reply is read (the refusal's error, or the whole 64 bytes
        // of a reply without a port), then a while for anything it would start.
        Pump(10000, [&] { return row.refused ? !camera.Errors().empty() : main->m_fillA >= 64; });
        Pump(300);
        EXPECT_EQ(main->m_state, row.refused ? 0 : 7);
        EXPECT_EQ(!camera.Errors().empty(), row.refused);
        if (row.refused) {
            EXPECT_EQ(camera.Errors()[0].second, "Invalid user/password");
        }
        EXPECT_EQ(video->m_connectStarted, row.connects);
        *companions = {};
    }
}

} // namespace

namespace {
TEST_F(PairedPeer, MoThroughTheConnectionThread)
{
    Start({"--protocol", "mo", "--jpeg", Payload("pic.jpg")});
    // Here the test makes no sockets itself. The server has to build the main and data connections
    // from these settings through the factory, which is declared before the server and so outlives
    // it.
    SetCameraNumber("ip_device", 35);
    SetCameraText("ip", host);
    SetCameraNumber("ip_port", peer->port());
    ConnectionFactory factory;
    RegisterIpCamFamilies(factory);
    XServerServices services;
    services.camera = &camera;
    services.factory = &factory;
    services.handOff = handOff;
    CXServer server(services);
    server.Connect();
    EXPECT_TRUE(Pump(8000, [&] { return handOff->pictures >= 3; }))
        << Sent("command").toHex().toStdString() << " / " << Sent("data").toHex().toStdString();
    server.Disconnect();
}
} // namespace

namespace {
// An audio companion that cannot bind the video port's number reports it and
// ends its audio; the video goes on.
TEST_F(PairedSlices, AudioCompanionThatCannotBindEndsOnlyTheAudio)
{
    // Binding to port 0 lets the system choose a free UDP port, and getsockname reads its number
    // back. The blocker stays open through the checks, so a second bind to that number fails with
    // "address in use".
    const int blocker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto companions = std::make_shared<ConnectionCompanions>();
    auto media = std::make_shared<CountingMedia>();
    IpCamServices services {&camera, &clock, media, nullptr, nullptr, companions};
    CIpCamSocket audio(services, QStringLiteral("127.0.0.1"), 1112);
    audio.m_state = 1112;
    companions->audio = &audio;
    CIpCamSocket video(services, QStringLiteral("127.0.0.1"), 1111);
    // The video socket is given the blocked number as its port, since that is the number the audio
    // companion will try to bind.
    video.m_port = ntohs(a.sin_port);
    video.m_state = 1111;
    video.m_receive.assign(CIpCamSocket::kReceiveBufferBytes, 0);
    video.m_arrivalTimes = {clock.NowMs32()};
    ASSERT_TRUE(video.Attach(fds[0], zk::FD_READ | zk::FD_CLOSE));
    const QByteArray frame = "Cellvi" + QByteArray(34, 'h') + QByteArray("\0\0\1\0", 4)
        + QByteArray(30, 'v');
    // Two frames of 74 bytes and a 13-byte closing marker make 161 bytes. This is little enough
    // for the socket pair to take in one send, so no writer thread is needed.
    const QByteArray input = frame + frame + "Cellvi" + "abcdefg";
    ASSERT_EQ(send(fds[1], input.constData(), size_t(input.size()), 0), input.size());
    ASSERT_TRUE(Pump(3000, [&] { return media->frames.size() == 2; }));
    EXPECT_EQ(audio.m_state, 0);
    // A negative handle shows that the audio companion holds no socket after the failed bind,
    // while the video below is still in state 1111.
    EXPECT_LT(audio.Handle(), 0);
    ASSERT_EQ(camera.Errors().size(), 1u);
    EXPECT_EQ(camera.Errors()[0].first, zk::HRESULT(0x80000000u | zk::WSAEADDRINUSE));
    EXPECT_EQ(camera.Errors()[0].second, "1112 socket error");
    EXPECT_EQ(video.m_state, 1111);
    *companions = {};
    video.Close();
    close(fds[1]);
    close(blocker);
}
} // namespace
