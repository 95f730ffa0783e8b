/*
 * Drives the vendor camera protocols of CIpCamSocket and compares what comes out of them. The
 * first half puts a socket straight into a protocol state while a writer thread plays the camera
 * over a socket pair, cutting the same bytes into slices of different sizes. Counting media and
 * hand-off objects note lengths, so a run boils down to one small record that can be compared. The
 * stream builders make the input, and the numbers expected in the tables follow from their sizes.
 * The second half connects over the loopback address to a Python peer process, with payloads
 * encoded by FFmpeg and decoded for real.
 */
#include "sources/IpCamSocket.h"
#include "sources/JpegHandOff.h"
#include "sources/MjpegReceive.h"
#include "sources/VendorBinaryStreams.h"
#include "sources/VendorHttpStreams.h"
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

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

using namespace zk::test;
using namespace Qt::StringLiterals;

QByteArray Code(int next)
{
    // The explicit length 3 is needed: without it the constructor would stop at the first zero
    // byte and give an empty array.
    return QByteArray("\0\0\1", 3) + char(next);
}
// The result is `body` + 6 bytes long: four in front and the two-byte end marker. Jpeg(100)
// therefore shows up as 106 in the expected lists.
QByteArray Jpeg(int body, char fill = 'j')
{
    return "\xFF\xD8\xFF\xE0"_ba + QByteArray(body, fill) + "\xFF\xD9"_ba;
}

// A camera of any size.
class SizedCamera final : public IXServerCamera {
public:
    explicit SizedCamera(QSize size)
        : size(size)
    {
    }
    QString RegistryRoot() const override { return kRegistryRoot; }
    QString KeyPath() const override { return kCameraKey; }
    uint32_t IntervalHns() const override { return 2000000; }
    QSize FrameSize() const override { return size; }
    bool AudioOn() const override { return audio; }
    int AudioType() const override { return -1; }
    // Errors and timers are only noted. No timer ever fires here, so a restart that a state asks
    // for can be checked without it taking place.
    void SetError(zk::HRESULT code, const QString& text) override { errors.push_back({code, text}); }
    void ArmTimer(unsigned id, unsigned ms) override { timers.push_back({id, ms}); }
    QSize size;
    bool audio = false;
    std::vector<std::pair<zk::HRESULT, QString>> errors;
    std::vector<std::pair<unsigned, unsigned>> timers;
};

// Stands at the end of the JPEG path and keeps one signed length per picture: positive when the
// bytes run from FF D8 to FF D9, negative when either end is missing. A picture cut or joined at
// the wrong byte thus fails the comparison even if its length happens to be right.
class CountingHandOff final : public JpegHandOff {
public:
    JpegHandOffResult Deliver(QByteArrayView jpeg, const JpegHandOffOptions& o, QSize& size) override
    {
        // Echoes the size the caller expected, so a JPEG never looks like a picture of another
        // size. Size changes are tested through CountingMedia instead.
        size = o.expectedSize;
        const bool whole = jpeg.size() >= 4 && uint8_t(jpeg[0]) == 0xFF && uint8_t(jpeg[1]) == 0xD8
            && uint8_t(jpeg[jpeg.size() - 2]) == 0xFF && uint8_t(jpeg[jpeg.size() - 1]) == 0xD9;
        jpegs.push_back(whole ? int(jpeg.size()) : -int(jpeg.size()));
        return JpegHandOffResult::Delivered;
    }
    void DeliverAudio(uint8_t*, long length) override { audioBytes += length; }
    std::vector<int> jpegs;
    long audioBytes = 0;
};

// Takes the place of the decoders and reports `size` as the size of whatever it is given. Setting
// `size` to something other than the camera's makes a state see a changed picture size.
class CountingMedia final : public IIpCamMedia {
public:
    bool OpenVideoDecoder(int codec, int, int, QByteArrayView) override
    {
        opened.push_back(codec);
        return true;
    }
    bool OpenAudioDecoder(int, int, int, QByteArrayView) override { return true; }
    bool CreateScaler(int) override
    {
        ++scalers;
        return true;
    }
    bool DecodeVideo(const uint8_t*, int length, const std::function<bool(QSize)>& accept) override
    {
        // The caller's check runs before the frame is noted, so a picture refused for its size
        // leaves no entry in `frames`.
        if (accept && !accept(size))
            return false;
        // The sign follows the codec opened last. Feed marks the socket as having a decoder
        // already, so `opened` is empty until a state opens one itself, and lengths are positive
        // up to then.
        frames.push_back(opened.empty() || opened.back() == 13 ? length : -length);
        return true;
    }
    void CloseDecoders() override { ++closes; }
    QSize size {320, 240};
    // Frame lengths; negative when an H.264 decoder took them.
    std::vector<int> frames;
    std::vector<int> opened;
    int scalers = 0, closes = 0;
};

struct Result {
    int state;
    std::vector<int> frames;
    std::vector<int> jpegs;
    long audioBytes;
    bool operator==(const Result&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Result. Without it a failed comparison would print raw bytes.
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

// One run of Feed. `state` is where the socket is put at the start and `expected.state` where it
// must stand at the end: the login row starts in 15 and ends in 152. The tables fill the fields by
// position, so a new field belongs at the end and needs a default.
struct Row {
    const char* name;
    int model, state;
    // The camera's answers; each after the socket's request of
    // `requestBytes` (the first at once). One answer: a stream.
    std::vector<QByteArray> answers;
    Result expected;
    int requestBytes = 0;
    // Runs after Feed has set the socket's fields and made the media object, but before the socket
    // is attached, so it can override either of them.
    Prepare setup = {};
    QSize cameraSize {320, 240};
};

// Reads exactly `n` bytes, waiting at most 20 s.
bool ReadExactly(int fd, QByteArray& into, int n)
{
    const qsizetype target = into.size() + n;
    while (into.size() < target) {
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0)
            return false;
        char buffer[4096];
        // Asks for no more than is still missing. Bytes of a following request stay in the socket,
        // which is what lets a test notice a request sent too early.
        const ssize_t got = read(fd, buffer, size_t(std::min<qsizetype>(4096, target - into.size())));
        if (got <= 0)
            return false;
        into.append(buffer, got);
    }
    return true;
}

// The doubles are members, not locals of Feed, so a test can still look at errors, timers and
// opened decoders after Feed has returned. The next Feed replaces them.
struct BinarySlices : ::testing::Test {
    TempDataRoot root;
    std::unique_ptr<SizedCamera> camera;
    zk::TestClock clock {5000000};
    std::shared_ptr<CountingMedia> media;
    std::shared_ptr<CountingHandOff> handOff;
    std::unique_ptr<CIpCamSocket> socket;
    // What the socket sent: the requests the camera waited for, and what
    // came after its last answer.
    QByteArray requests, after;
    void SetUp() override
    {
        // Both sets are needed: state 251 passes its stream on to the Motion JPEG state -4.
        RegisterVendorBinaryStates();
        RegisterMjpegReceiveStates();
    }

    // Plays one row: the writer thread sends the answers in pieces of `slice` bytes while this
    // thread pumps the socket. The pieces set how the bytes are sent; a read may still pick up
    // several of them at once, as a stream socket keeps no message borders.
    Result Feed(const Row& row, int slice)
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        camera = std::make_unique<SizedCamera>(row.cameraSize);
        // The stored size starts out equal to the camera's, so a different value after the run was
        // written by the state under test.
        SetRegDword(kRegistryRoot, kCameraKey, "xres", zk::DWORD(row.cameraSize.width()));
        SetRegDword(kRegistryRoot, kCameraKey, "yres", zk::DWORD(row.cameraSize.height()));
        media = std::make_shared<CountingMedia>();
        media->size = row.cameraSize;
        handOff = std::make_shared<CountingHandOff>();
        socket = std::make_unique<CIpCamSocket>(
            IpCamServices {camera.get(), &clock, media, handOff}, QStringLiteral("h"), row.model);
        CIpCamSocket& s = *socket;
        // Create and Connect are not called here. The buffers, the state and the clock fields are
        // set by hand, so that the row begins directly in `row.state`.
        s.m_receive.assign(CIpCamSocket::kReceiveBufferBytes, 0);
        s.m_assembly.assign(CIpCamSocket::kAssemblyBufferBytes, 0);
        s.m_state = row.state;
        s.m_videoDecoder = true;
        s.m_arrivalTimes = {clock.NowMs32()};
        s.m_lastTick = clock.NowMs32();
        if (row.setup)
            row.setup(s);
        EXPECT_TRUE(s.Attach(fds[0], zk::FD_READ | zk::FD_CLOSE));
        // Cleared before the writer starts. From then until the join `requests` belongs to the
        // writer thread, and `after` is filled once that thread is gone.
        requests.clear();
        after.clear();
        std::atomic<bool> written {false};
        std::thread writer([&] {
            for (size_t i = 0; i < row.answers.size(); ++i) {
                // The first answer goes out at once; each later one waits for a full request. If a
                // request never comes, the wait runs out and the writer stops, so the row fails
                // instead of hanging.
                if (i > 0 && !ReadExactly(fds[1], requests, row.requestBytes))
                    break;
                const QByteArray& input = row.answers[i];
                for (qsizetype at = 0; at < input.size(); at += slice) {
                    const qsizetype n = std::min<qsizetype>(slice, input.size() - at);
                    // MSG_NOSIGNAL turns a send to a closed socket into an error. Otherwise
                    // SIGPIPE would end the whole test program when a state closes before its
                    // input is used up.
                    if (send(fds[1], input.constData() + at, size_t(n), MSG_NOSIGNAL) != n)
                        break;
                }
            }
            written = true;
        });
        // A value no counter has at the start, so the first round cannot count as quiet.
        uint64_t lastReceived = ~0ull;
        // Ends after three rounds in a row in which the writer was finished and the received count
        // stood still, or at once when the state reaches 0. One quiet round would not do, since
        // bytes may still be on their way to the state.
        for (int quiet = 0; quiet < 3;) {
            Pump(10);
            // 251 hands its stream to the Motion JPEG states.
            const uint64_t received
                = s.m_state == -4 ? ScanCounts(s).received : VendorCountersOf(s).received;
            quiet = written && received == lastReceived ? quiet + 1 : 0;
            lastReceived = received;
            if (s.m_state == 0)
                break;
        }
        // The writer may be blocked in send, or waiting for a request that will not come. Shutting
        // the socket down wakes it in both cases; without this the join below could wait for a
        // long time.
        if (!written)
            shutdown(fds[1], SHUT_RDWR); // the state ended before the input did
        writer.join();
        Pump(10);
        // Takes what is already there without waiting. This holds the request that followed the
        // last answer, plus any that were sent too many.
        for (;;) {
            pollfd p {fds[1], POLLIN, 0};
            char buffer[4096];
            if (poll(&p, 1, 0) <= 0)
                break;
            const ssize_t got = read(fds[1], buffer, sizeof buffer);
            if (got <= 0)
                break;
            after.append(buffer, got);
        }
        shutdown(fds[1], SHUT_RDWR);
        close(fds[1]);
        // Taken before Close, so nothing that Close does can show up in the result.
        Result r {s.m_state, media->frames, handOff->jpegs, handOff->audioBytes};
        s.Close();
        return r;
    }
};

// ---------------------------------------------------------------------------
// Stream builders.

QByteArray Info6(int code, bool end, int rateCode = 2)
{
    // The size code sits from bit 8, the end flag is bit 15 and the rate code starts at bit 17.
    // Info6(8, true) gives 0x800 + 0x8000 + 0x40000 = 0x48800, stored with the low byte first.
    return Le32(uint32_t(code) << 8 | (end ? 0x8000u : 0) | uint32_t(rateCode) << 17);
}
// A 16-byte header and the payload. The length takes the upper 24 bits of its word and counts the
// payload alone; bit 0 marks sound.
QByteArray Frame6(const QByteArray& payload, const QByteArray& info, bool audio = false)
{
    return Code(0xA5) + Le32(uint32_t(payload.size()) << 8 | (audio ? 1u : 0u)) + info
        + QByteArray(4, '\0') + payload;
}
// `bytes` is the whole length with the four-byte start code, as in Slice, so the sizes passed to
// Picture6 add up directly: 24 + 30 + 10 gives the 64 in the tables.
QByteArray Vo(int bytes)
{
    return Code(0x00) + QByteArray(bytes - 4, 'o');
}
QByteArray Slice(int bytes)
{
    return Code(0xB6) + QByteArray(bytes - 4, 's');
}
// A picture of state 6: a video object, a slice (end bit set, which
// decodes nothing) and the rest with the end bit.
QByteArray Picture6(int code, int vo, int slice, int rest)
{
    return Frame6(Vo(vo), Info6(code, false)) + Frame6(Slice(slice), Info6(code, true))
        + Frame6(QByteArray(rest, 'r'), Info6(code, true));
}
// Carries rate code 2 in its own info word. The 16 kbit/s row uses it unchanged and still expects
// 2048 bytes, so the rate that counts is the one in the video frame before it.
QByteArray Audio6()
{
    return Frame6(QByteArray(256, 'a'), Info6(0, false), true);
}
// Every state 6 input closes with this, so that its last full frame has a sync behind it. The tail
// itself is an unfinished frame and adds nothing to the expected lists.
const QByteArray kNextSync = Code(0xA5) + "more";

// Groups of state 10: the 46 bytes before the group start belong to it.
QByteArray Group10(int data, char fill)
{
    // The length is `data` + 50, so Group10(80) is 130 bytes. A group is closed by the next one's
    // start, which is why inputs finish with a short extra group that is not expected in the
    // results.
    return QByteArray(46, 'h') + Code(0xB3) + QByteArray(data, fill);
}
// 42 bytes to be cut out of a picture. With the leading "m" all 42 go; without it the six "x"
// bytes are picture data and stay. That is where the + 6 of the third group and the 212 (206 + 6)
// of state 11 come from.
QByteArray Record(bool withM)
{
    return (withM ? "mabc\0\0"_ba : "xxxxxx"_ba) + "penta\0"_ba + QByteArray(30, 'R');
}
QByteArray Insert(QByteArray into, int at, const QByteArray& bytes)
{
    into.insert(at, bytes);
    return into;
}

// A 40-byte header, start code included, and then the data. Just the data reaches the decoder, so
// Frame14(30) is expected as 30.
QByteArray Frame14(int data)
{
    return Code(0xB2) + QByteArray(36, 'H') + QByteArray(data, 'd');
}

// The length word at offset 8 counts from offset 12 on: 44 header bytes + payload - 12 = payload +
// 32. For a 40-byte payload it says 72 in a record of 84 bytes.
QByteArray Record92(int type, const QByteArray& payload)
{
    QByteArray r = Code(0xB2) + char(type) + QByteArray(3, '\0') + Le32(uint32_t(payload.size() + 32));
    r.resize(44, '\0');
    return r + payload;
}

// The byte at offset 3 decides the login: the tables use 12 for accepted, which leads to state
// 152, and 13 for refused.
QByteArray Answer15(int code)
{
    QByteArray a(120, '\0');
    a[3] = char(code);
    return a;
}
QByteArray Picture152(const QByteArray& jpeg)
{
    return QByteArray(28, '\x0E') + jpeg;
}
// A text line padded with zeros to 132 bytes, then a frame. `length` covers both, so
// Answer156(300) is 300 bytes long and its frame 168. With a length of 132 or less there is just
// the padded text.
QByteArray Answer156(int length, const QByteArray& text = {})
{
    QByteArray a = (text.isEmpty() ? "OK " + QByteArray::number(length) : text) + "\r\n";
    a.resize(std::max<qsizetype>(132, a.size()), '\0');
    if (length > 132)
        a += Code(0xB6) + QByteArray(length - 136, 'v');
    return a;
}

QByteArray Login251(const QByteArray& session)
{
    return "RESULT:00000, " + session + ";rest of the answer";
}
// A picture is closed by the boundary of the next part. The last one has none after it, so it is
// sent but not expected: three pictures give two deliveries.
QByteArray Parts(const std::vector<QByteArray>& pictures)
{
    QByteArray s;
    for (const QByteArray& p : pictures)
        s += "--myboundary\r\nContent-Type: image/jpeg\r\n\r\n" + p + "\r\n";
    return s;
}

// Sets the socket's own flag, because SizedCamera reports sound as off.
const Prepare kAudioOn = [](CIpCamSocket& s) { s.m_audioOn = true; };

// Other tests take rows 7 to 10 from this list by index, so new rows belong at the end, or those
// indices have to move too.
std::vector<Row> StateTable()
{
    const QByteArray jpeg = Jpeg(100);
    const QByteArray g1 = Group10(80, 'a'), g2 = Group10(90, 'b'), g3 = Group10(70, 'c');
    // Four zero bytes after FF D9 close a picture in state 11. The second insertion in the table,
    // at 180, lands in the second JPEG, since the first one has moved everything behind it by 42
    // bytes.
    const QByteArray pictures11 = "\0\0\0\0"_ba + Jpeg(100) + "\0\0\0\0"_ba + Jpeg(200) + "\0\0\0\0"_ba;
    const QByteArray h264 = Code(0x65) + QByteArray(40, 'i');
    // The sound figures are decoded 16-bit samples. At 32 kbit/s a G.726 byte holds two samples,
    // so two frames of 256 bytes make 1024 samples or 2048 bytes. At 16 kbit/s a byte holds four,
    // so one frame makes the same 2048.
    return {
        {"6 junk, pictures and G.726 at 32 kbit/s", 18, 6,
            {"junk" + Picture6(8, 24, 30, 10) + Audio6() + Audio6() + Picture6(12, 40, 20, 5)
                + kNextSync},
            {6, {64, 65}, {}, 2048}, 0, kAudioOn},
        {"6 G.726 at 16 kbit/s", 18, 6,
            {Frame6(Vo(24), Info6(8, false, 0)) + Audio6() + kNextSync}, {6, {}, {}, 2048}, 0,
            kAudioOn},
        {"6 code 7 on a 640 x 480 camera", 63, 6, {Picture6(7, 24, 30, 10) + kNextSync},
            {6, {64}, {}, 0}, 0, {}, {640, 480}},
        {"9 AUTH_OK to 10, records removed", 29, 9,
            {"AUTH_OK" + g1 + Insert(g2, 60, Record(true)) + Insert(g3, 55, Record(false)) + Group10(5, 'd')},
            {10, {int(g1.size()), int(g2.size()), int(g3.size()) + 6}, {}, 0}},
        {"9 AUTH_OK to 11, records removed", 79, 9,
            {"AUTH_OK" + Insert(Insert(pictures11, 60, Record(true)), 180, Record(false))},
            {11, {}, {106, 212}, 0}},
        {"11 directly", 31, 11, {"x"_ba + pictures11}, {11, {}, {106, 206}, 0}},
        {"14 frames", 43, 14,
            {"zz" + Frame14(30) + Frame14(50) + Code(0xB2) + "short" + Frame14(10) + Code(0xB2)},
            {14, {30, 50, 10}, {}, 0}},
        {"15 login, 152 pictures", 44, 15,
            {Answer15(12), Picture152(jpeg), Picture152(Jpeg(300))}, {152, {}, {106, 306}, 0}, 120},
        {"92 typed records", 92, 92,
            {Record92(1, Code(0xB6) + QByteArray(36, 'm')) + Record92(4, jpeg)
                + Record92(2, QByteArray(48, 'p')) + Record92(5, h264) + Record92(1, Code(0xB6) + "x")
                + QByteArray(20, '-')},
            {92, {40, -44, -5}, {106}, 64}},
        {"98 pictures", 98, 98, {jpeg, Jpeg(3000), Jpeg(20)},
            {98, {}, {106, 3006, 26}, 0}, 6},
        {"156 answers", 156, 156,
            {Answer156(300), Answer156(0, "OK 65535") .left(128), Answer156(400)},
            {156, {168, 268}, {}, 0}, 15},
        {"251 session, then Motion JPEG", 251, 251,
            {Login251("S3ss10n"), Parts({jpeg, Jpeg(50), jpeg})}, {-4, {}, {106, 56}, 0}, 108,
            [](CIpCamSocket& s) { s.m_boundary = "--myboundary"; }},
    };
}

TEST_F(BinarySlices, EveryStateGivesTheSameResultInEverySlicing)
{
    for (const Row& row : StateTable()) {
        // Single bytes can split every start code and length field, 7 falls out of step with the
        // four-byte fields, and 65536 is longer than any answer in the table, so each goes out in
        // one piece.
        for (int slice : {1, 7, 1460, 65536}) {
            SCOPED_TRACE(testing::Message() << row.name << " in slices of " << slice);
            EXPECT_EQ(Feed(row, slice), row.expected);
            // Three answers in state 152 make 3 x 120 = 360 bytes: 240 read between the answers
            // and 120 after the last one. 251 is left out because it sends a single packet and
            // then just receives a stream.
            if (row.requestBytes > 0 && row.model != 251) {
                // One request per answer, the last one's included.
                EXPECT_EQ(requests.size() + after.size(),
                    qsizetype(row.answers.size()) * row.requestBytes);
            }
        }
    }
}

// The requests of the one-picture-per-request states: "0110\r\n", the
// 120-byte picture request, "GET_FRAME <channel> 0 0"; and state 92's
// decoder switch.
TEST_F(BinarySlices, RequestsAndDecoderSwitch)
{
    // Rows 9, 7, 10 and 8 are the ones for 98, the login with 152, 156 and 92.
    std::vector<Row> rows = StateTable();
    Feed(rows[9], 1460);
    EXPECT_EQ(requests.left(6), "0110\r\n");
    Feed(rows[7], 1460);
    QByteArray request(120, '\0');
    request[3] = 14;
    EXPECT_EQ(requests.left(120), request);
    // The "3" stored here has to come back as the channel in the request. It is taken out again
    // below so that it does not outlive this check.
    SetRegString(kRegistryRoot, kCameraKey, QStringLiteral("3"), QStringLiteral("ip_params"));
    Row r156 = rows[10];
    r156.requestBytes = 15;
    Feed(r156, 1460);
    EXPECT_EQ(requests.left(15), "GET_FRAME 3 0 0");
    SetRegString(kRegistryRoot, kCameraKey, std::nullopt, QStringLiteral("ip_params"));

    Feed(rows[8], 1460);
    // The decoder in use at the start was never opened through the media object, so the switch at
    // the H.264 record is the only entry. The MPEG-4 record after it does not switch back, hence
    // the -5 at the end of that row's list.
    EXPECT_EQ(media->opened, std::vector<int>({28}));
    EXPECT_EQ(media->scalers, 1);
    EXPECT_EQ(media->closes, 1);
}

// The second packet of state 251, byte for byte; a session id above 91
// bytes is cut before a character it would split.
TEST_F(BinarySlices, SecondPacketOf251)
{
    Row row {"251", 251, 251, {Login251("S3ss10n"), Parts({Jpeg(10), Jpeg(10)})}, {-4, {}, {16}, 0}, 108,
        [](CIpCamSocket& s) { s.m_boundary = "--myboundary"; }};
    EXPECT_EQ(Feed(row, 7), row.expected);
    // The replacements below put in exactly as many bytes as they take out, so the packet stays
    // 108 bytes long and later offsets hold.
    QByteArray expected(108, '\0');
    expected.replace(0, 11, "qazbexumtor");
    expected[12] = 1;
    expected.replace(16, 7, "S3ss10n");
    expected.replace(96, 11, "qazbexumtor");
    // Compared as hex text because the packet holds zero bytes, which makes a mismatch readable.
    EXPECT_EQ(requests.toHex(), expected.toHex());

    // 90 ASCII bytes and a two-byte character: the character goes.
    const QByteArray longSession = QByteArray(90, 'L') + "\xC3\xA9"_ba + "tail";
    // The id is cut at 91 bytes, in the middle of the two-byte character, so 90 letters are left.
    // They would fill offsets 16 to 105, but the closing word covers 96 to 106, which leaves 80 of
    // them to be seen.
    row.answers = {Login251(longSession), Parts({Jpeg(10), Jpeg(10)})};
    EXPECT_EQ(Feed(row, 1460), row.expected);
    ASSERT_EQ(requests.size(), 108);
    EXPECT_EQ(requests.mid(16, 80), QByteArray(80, 'L'));
    EXPECT_EQ(requests.mid(96, 11), "qazbexumtor");
    EXPECT_EQ(requests.at(107), '\0'); // the 91st byte would split the character
}

// Logins refused, and pictures of another size than the camera's: the
// size is stored, the restart asked for, the state ends undelivered.
TEST_F(BinarySlices, RefusalsAndSizeChanges)
{
    struct Refusal {
        Row row;
        const char* text;
    };
    const std::vector<Refusal> refusals = {
        {{"9 refused", 29, 9, {"AUTH_FAIL"_ba}, {0, {}, {}, 0}}, "Invalid user/password"},
        {{"15 refused", 44, 15, {Answer15(13)}, {0, {}, {}, 0}}, "Check port/user/password"},
    };
    for (const Refusal& r : refusals) {
        for (int slice : {1, 1460}) {
            SCOPED_TRACE(testing::Message() << r.row.name << " in slices of " << slice);
            EXPECT_EQ(Feed(r.row, slice), r.row.expected);
            // Exactly one error, also when the refusal arrives byte by byte: a state that judged a
            // partial answer would report too early or twice.
            ASSERT_EQ(camera->errors.size(), 1u);
            EXPECT_EQ(camera->errors[0].second, r.text);
            EXPECT_EQ(uint32_t(camera->errors[0].first), 0x80000000u);
        }
    }

    struct Change {
        Row row;
        QSize stored;
    };
    QSize small(176, 144);
    // State 6 reads the size from the stream, where code 7 means 640 x 480, so its row differs
    // from the camera without help. The other rows depend on what the decoder reports.
    std::vector<Change> changes = {
        {{"6 code 7 on a 352 x 288 camera", 18, 6, {Picture6(7, 24, 30, 10) + kNextSync},
             {0, {}, {}, 0}, 0, {}, {352, 288}},
            {640, 480}},
        {{"10", 29, 10, {Group10(80, 'a') + Group10(80, 'b') + Group10(5, 'c')}, {0, {}, {}, 0}},
            small},
        {{"14", 43, 14, {Frame14(30) + Frame14(30) + Code(0xB2)}, {0, {}, {}, 0}}, small},
        {{"92", 92, 92,
             {Record92(1, Code(0xB6) + QByteArray(36, 'm')) + Record92(1, Code(0xB6) + "x")
                 + QByteArray(20, '-')},
             {0, {}, {}, 0}},
            small},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.row.name);
        Row row = c.row;
        // The decoder gives pictures of 176 x 144 where the camera has 320 x 240.
        row.setup = [&](CIpCamSocket&) {
            // Runs inside Feed after the media object has been given the camera's size, and
            // replaces that size.
            if (row.state != 6)
                media->size = small;
        };
        EXPECT_EQ(Feed(row, 1460), row.expected);
        EXPECT_EQ(GetRegDword(kRegistryRoot, kCameraKey, "xres", 0), zk::DWORD(c.stored.width()));
        EXPECT_EQ(GetRegDword(kRegistryRoot, kCameraKey, "yres", 0), zk::DWORD(c.stored.height()));
        ASSERT_FALSE(camera->timers.empty());
        EXPECT_EQ(camera->timers.back(), std::make_pair(777u, 250u));
    }
}

// The Part's edge cases and the open points: a slice frame never ends a
// picture; junk before the first sync; codes 9-15 take the last size; a
// frame longer than what is held while the next sync is there is skipped;
// state 11 drops an end marker without a start before it; 98 waits on a
// part picture and asks again after an answer that holds none; 156 waits
// for 128 bytes after 65535.
TEST_F(BinarySlices, EdgeCases)
{
    // In the first row the two slices are joined to the picture although their end bit is set, and
    // the last frame ends it: 24 + 30 + 20 + 4 = 78 bytes.
    const std::vector<Row> rows = {
        {"6 slice with the end bit, then the rest", 18, 6,
            {"ab" + Frame6(Vo(24), Info6(8, false)) + Frame6(Slice(30), Info6(8, true))
                + Frame6(Slice(20), Info6(8, true)) + Frame6("rest", Info6(8, true)) + kNextSync},
            {6, {78}, {}, 0}},
        {"6 codes 9-15 before and after a sized frame", 18, 6,
            {Picture6(12, 24, 30, 10) + Picture6(8, 24, 30, 10) + Picture6(15, 24, 30, 10) + kNextSync},
            {6, {64, 64, 64}, {}, 0}},
        {"6 stated length above the held bytes", 18, 6,
            {Code(0xA5) + Le32(5000u << 8) + Info6(8, true) + QByteArray(4, '\0') + "short"
                + Picture6(8, 24, 30, 10) + kNextSync},
            {6, {64}, {}, 0}},
        {"11 end marker before any start", 31, 11,
            {"\x11\x22\xFF\xD9\0\0\0\0"_ba + Jpeg(40) + "\0\0\0\0"_ba}, {11, {}, {46}, 0}},
        {"98 answer without a picture, then a picture", 98, 98, {"\n"_ba, Jpeg(500)},
            {98, {}, {506}, 0}, 6},
        {"156 65535 waits for 128 bytes", 156, 156,
            {Answer156(0, "OK 65535").left(128), Answer156(300)}, {156, {168}, {}, 0}, 15},
    };
    for (const Row& row : rows) {
        for (int slice : {1, 7, 1460}) {
            SCOPED_TRACE(testing::Message() << row.name << " in slices of " << slice);
            EXPECT_EQ(Feed(row, slice), row.expected);
            if (row.requestBytes > 0) {
                EXPECT_EQ(requests.size() + after.size(), qsizetype(row.answers.size()) * row.requestBytes);
            }
        }
    }
}

// 200 pictures in each one-picture-per-request state: one request per
// picture, never a second one before the picture came.
TEST_F(BinarySlices, OneRequestPerPicture)
{
    std::vector<QByteArray> pictures98, pictures152 {Answer15(12)}, answers156;
    std::vector<int> jpegs, frames;
    for (int i = 0; i < 200; ++i) {
        // Lengths and fill bytes change from picture to picture, so one that is lost, repeated or
        // out of order shows up in the list.
        const QByteArray jpeg = Jpeg(200 + 37 * i, char('a' + i % 26));
        pictures98.push_back(jpeg);
        pictures152.push_back(Picture152(jpeg));
        answers156.push_back(Answer156(300 + i));
        jpegs.push_back(int(jpeg.size()));
        frames.push_back(168 + i);
    }
    const std::vector<Row> rows = {
        {"98", 98, 98, pictures98, {98, {}, jpegs, 0}, 6},
        {"152", 44, 15, pictures152, {152, {}, jpegs, 0}, 120},
        {"156", 156, 156, answers156, {156, frames, {}, 0}, 15},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Feed(row, 65536), row.expected);
        // The writer waited for each request before the next answer; after
        // the last answer exactly one more came.
        EXPECT_EQ(requests.size(), qsizetype(row.answers.size() - 1) * row.requestBytes);
        EXPECT_EQ(after.size(), row.requestBytes);
    }
}

// Bad lengths and markers: each row ends without a hang and the next good
// frame is delivered.
TEST_F(BinarySlices, BadInputIsSkippedAndTheNextGoodFrameDelivered)
{
    const QByteArray good92 = Record92(1, Code(0xB6) + QByteArray(36, 'm'));
    QByteArray negative92 = Record92(1, QByteArray(8, 'n'));
    // The length word counts from offset 12, so -12 leads back to the start of the record.
    // Stepping by it would stay on the same spot forever; the row shows that the state still gets
    // to the good records. A length of 0 ends inside the header.
    negative92.replace(8, 4, Le32(uint32_t(-12)));
    QByteArray zero92 = Record92(1, QByteArray(8, 'n'));
    zero92.replace(8, 4, Le32(0));
    const std::vector<Row> rows = {
        {"6 video object of 600,000 bytes", 18, 6,
            {Frame6(Vo(600000), Info6(8, false)) + Frame6(Slice(30), Info6(8, true))
                + Frame6("r", Info6(8, true)) + Picture6(8, 24, 30, 10) + kNextSync},
            {6, {64}, {}, 0}},
        {"6 length 0xFFFFFF", 18, 6,
            {Code(0xA5) + Le32(0xFFFFFF00u) + Info6(8, true) + QByteArray(40, 'x')
                + Picture6(8, 24, 30, 10) + kNextSync},
            {6, {64}, {}, 0}},
        {"92 L = -12", 92, 92, {negative92 + good92 + good92 + QByteArray(20, '-')},
            {92, {40, 40}, {}, 0}},
        {"92 L = 0", 92, 92, {zero92 + good92 + QByteArray(20, '-')}, {92, {40}, {}, 0}},
        {"14 p < 40", 43, 14, {Code(0xB2) + QByteArray(20, 's') + Frame14(30) + Code(0xB2)},
            {14, {30}, {}, 0}},
        {"156 OK -5", 156, 156, {"OK -5"_ba, Answer156(300)}, {156, {168}, {}, 0}, 15},
        {"11 marker before any FF D8", 31, 11, {"\xFF\xD9\0\0\0\0"_ba + Jpeg(30) + "\0\0\0\0"_ba},
            {11, {}, {36}, 0}},
        {"6 a megabyte of junk", 18, 6, {QByteArray(1 << 20, '\0') + Picture6(8, 24, 30, 10) + kNextSync},
            {6, {64}, {}, 0}},
    };
    for (const Row& row : rows) {
        for (int slice : {1460, 65536}) {
            SCOPED_TRACE(testing::Message() << row.name << " in slices of " << slice);
            rusage before {}, afterwards {};
            // RUSAGE_SELF covers all threads of the program, the writer included. Measuring
            // processor time and not elapsed time keeps waiting out of the figure.
            getrusage(RUSAGE_SELF, &before);
            EXPECT_EQ(Feed(row, slice), row.expected);
            getrusage(RUSAGE_SELF, &afterwards);
            const double cpu = double(afterwards.ru_utime.tv_sec - before.ru_utime.tv_sec)
                + 1e-6 * double(afterwards.ru_utime.tv_usec - before.ru_utime.tv_usec);
            EXPECT_LT(cpu, 20.0); // a spinning state would take every millisecond
        }
    }
}

// ---------------------------------------------------------------------------
// Against the fake cameras of tests/peers, with real encoders' payloads and
// the real decoders.

struct BinaryPeerIntegration : ::testing::Test {
    TempDataRoot root;
    FakeCamera camera;
    zk::TestClock clock {5000000};
    // Built from `root`, which must therefore stay declared above it.
    QString logPath = root.file("vendor.log");
    std::unique_ptr<PeerProcess> peer;
    std::shared_ptr<PeerPictureHandOff> handOff = std::make_shared<PeerPictureHandOff>();
    std::atomic<int> decoded {0};
    QSize decodedSize;

    void SetUp() override
    {
        RegisterVendorBinaryStates();
        RegisterMjpegReceiveStates();
        SetCameraText("ipid", "user");
        SetCameraText("ippw", "pass");
    }
    static bool Ffmpeg(const QStringList& a) { return RunFfmpeg(a, true); }
    // Encodes a payload on first use and returns the same file afterwards; the name alone selects
    // the format. The files live in this test's own data root, so each test makes its own.
    QString Payload(const char* name)
    {
        const QString path = root.file(name);
        if (QFile::exists(path))
            return path;
        const QString n = QString::fromLatin1(name);
        const QStringList sine = SineInput();
        const QStringList video = TestVideoInput();
        // Stays false for a name that is not in the list, so a mistyped payload fails here and not
        // later as a missing picture.
        bool ok = false;
        if (n == "pic.jpg")
            ok = Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1", path});
        else if (n == "v.m4v")
            ok = Ffmpeg(video + QStringList {"-c:v", "mpeg4", "-f", "m4v", path});
        else if (n == "v.h264")
            ok = Ffmpeg(video + QStringList {"-c:v", "libx264", "-bf", "0", "-g", "10", "-pix_fmt", "yuv420p", "-f", "h264", path});
        else if (n == "a.g726")
            ok = Ffmpeg(sine + QStringList {"-c:a", "g726", "-b:a", "32k", "-f", "g726", path});
        else if (n == "a.pcm")
            ok = Ffmpeg(sine + QStringList {"-f", "s16le", path});
        EXPECT_TRUE(ok) << name;
        return path;
    }
    void Start(const QStringList& options)
    {
        // The old peer has to be gone before its log is removed, or it could still write lines
        // that Log would take for the new one's.
        peer.reset();
        QFile::remove(logPath);
        peer = std::make_unique<PeerProcess>("python3",
            QStringList {SourcePath(QStringLiteral("tests/peers/vendor_binary_camera.py")), "--port",
                "{port}", "--log", logPath, "--user", "user", "--password", "pass"}
                + options);
        // A fatal check in a helper leaves just the helper. The calling test carries on, so a
        // failed start brings further failures after this one.
        ASSERT_TRUE(peer->start()) << peer->error().toStdString();
    }
    std::vector<QJsonObject> Log() const { return ReadJsonLines(logPath); }
    // Needs Start first, since it asks the peer for its port. It also copies the current
    // `handOff`, so a test that wants fresh counts must replace that before calling it.
    std::unique_ptr<CIpCamSocket> Main(int model, const QString& boundary)
    {
        IpCamServices services {&camera, &clock, nullptr, handOff};
        services.media = DecodingMedia(decoded, decodedSize);
        auto s = std::make_unique<CIpCamSocket>(services, model, boundary, QStringLiteral("/video"),
            QStringLiteral("dXNlcjpwYXNz"), QString(), QStringLiteral("\r\n\r\n"));
        s->m_host = QStringLiteral("127.0.0.1");
        s->m_port = peer->port();
        EXPECT_TRUE(s->Create());
        s->Connect("127.0.0.1", peer->port());
        return s;
    }
};

TEST_F(BinaryPeerIntegration, EveryProtocolDeliversPicturesAndSound)
{
    camera.audio = true;
    struct Row {
        const char* family;
        int model, state;
        QStringList payloads;
        bool jpeg;
        bool audio;
        int pictures;
    };
    const std::vector<Row> rows = {
        {"6", 18, 6, {"--m4v", Payload("v.m4v"), "--g726", Payload("a.g726")}, false, true, 5},
        {"29", 29, 10, {"--m4v", Payload("v.m4v")}, false, false, 5},
        {"79", 79, 11, {"--jpeg", Payload("pic.jpg")}, true, false, 5},
        {"43", 43, 14, {"--m4v", Payload("v.m4v")}, false, false, 5},
        // MPEG-4 records, then H.264 ones: the decoder changes on the way.
        {"92", 92, 92, {"--m4v", Payload("v.m4v"), "--h264", Payload("v.h264"), "--pcm", Payload("a.pcm")},
            false, true, 14},
        {"251", 251, -4, {"--jpeg", Payload("pic.jpg")}, true, false, 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.family << " model " << row.model);
        handOff = std::make_shared<PeerPictureHandOff>();
        decoded = 0;
        decodedSize = {};
        Start(QStringList {"--family", row.family} + row.payloads);
        auto s = Main(row.model, row.model == 251 ? QStringLiteral("--myboundary") : QString());
        // JPEG protocols are counted at the hand-off and the MPEG-4 and H.264 ones at the decoder,
        // so the wait has to look at the right counter.
        const auto pictures = [&] { return row.jpeg ? handOff->pictures.load() : decoded.load(); };
        EXPECT_TRUE(Pump(30000, [&] {
            return pictures() >= row.pictures && (!row.audio || handOff->audioBytes > 0);
        })) << "state " << s->m_state << ", pictures " << pictures() << ", audio " << handOff->audioBytes;
        EXPECT_EQ(s->m_state, row.state);
        if (!row.jpeg) {
            EXPECT_EQ(decodedSize, QSize(320, 240));
        }
        s->Close();
    }
    // The second packet of 251 as the camera checked it.
    bool checked = false;
    // Start removes the log for each row, so just the lines of the last peer are left. The 251 row
    // must stay last in the table for this check to find its entry.
    for (const QJsonObject& o : Log()) {
        if (o.contains("second")) {
            EXPECT_TRUE(o["ok"].toBool()) << o["second"].toString().toStdString();
            checked = true;
        }
    }
    EXPECT_TRUE(checked);
}

// 200 pictures in each one-picture-per-request protocol: one request per
// picture (at most one more), never one while an answer was owed.
TEST_F(BinaryPeerIntegration, OneRequestPerPicture)
{
    struct Row {
        const char* family;
        int model, state;
        QStringList payloads;
        bool jpeg;
    };
    const std::vector<Row> rows = {
        {"98", 98, 98, {"--jpeg", Payload("pic.jpg")}, true},
        {"44", 44, 152, {"--jpeg", Payload("pic.jpg")}, true},
        {"156", 156, 156, {"--m4v", Payload("v.m4v")}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.family);
        handOff = std::make_shared<PeerPictureHandOff>();
        decoded = 0;
        Start(QStringList {"--family", row.family} + row.payloads);
        auto s = Main(row.model, QString());
        const auto pictures = [&] { return row.jpeg ? handOff->pictures.load() : decoded.load(); };
        EXPECT_TRUE(Pump(60000, [&] { return pictures() >= 200; }))
            << "state " << s->m_state << ", pictures " << pictures();
        EXPECT_EQ(s->m_state, row.state);
        s->Close();
        // Read after Close, when no further picture can move the count while it is compared with
        // the log.
        const int shown = pictures();
        int requests = 0, overlap = 0;
        for (const QJsonObject& o : Log()) {
            if (o.contains("requests")) {
                // The log gives running totals, so the largest value is the final one.
                requests = std::max(requests, o["requests"].toInt());
                overlap = std::max(overlap, o["overlap"].toInt());
            }
        }
        EXPECT_GE(requests, shown);
        // One more than the pictures is allowed, for the request that was still open when the
        // socket closed.
        EXPECT_LE(requests, shown + 1);
        EXPECT_EQ(overlap, 0);
    }
}

// A wrong password: the 120-byte answer refuses it.
TEST_F(BinaryPeerIntegration, RefusedLogins)
{
    // Changes the camera's side only; the peer is still started with "pass", so the two disagree.
    SetCameraText("ippw", "wrong");
    Start({"--family", "44", "--jpeg", Payload("pic.jpg")});
    auto s = Main(44, QString());
    EXPECT_TRUE(Pump(20000, [&] { return s->m_state == 0; }));
    ASSERT_FALSE(camera.Errors().empty());
    EXPECT_EQ(camera.Errors().back().second, "Check port/user/password");
    s->Close();
    Start({"--family", "29", "--m4v", Payload("v.m4v")});
    s = Main(29, QString());
    EXPECT_TRUE(Pump(20000, [&] { return s->m_state == 0; }));
    // The list still holds the error from the first login. Had the second reported nothing, the
    // last entry would be the old text and this check would fail.
    EXPECT_EQ(camera.Errors().back().second, "Invalid user/password");
    s->Close();
}

} // namespace
