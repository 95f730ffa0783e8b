/*
 * Plays the camera against the maker protocol clients. Packet builders and parsers are first
 * compared with literal bytes; then the socket clients run against a socket pair or a loopback
 * listener whose far end the test reads and writes, and the viewer container runs on a fake
 * control that records its calls. What the clients do comes back through shared recorders: errors
 * and timers in RecordingCamera, pictures in KeptPictures, a changed picture size in the registry.
 * The login has to be in the registry before a client connects, and the event loop has to be
 * pumped for a client to see what was written.
 */
#include "sources/MakerClientFields.h"
#include "sources/PtzWebCommands.h"
#include "sources/VitaminContainer.h"
#include "sources/XServerLink.h"
#include "tests/sources/MakerClientsTestSupport.h"
#include "tests/sources/PtzTestSupport.h"
#include "tests/support/TempDataRoot.h"

#include "camera/AGCB.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>

using namespace zk::test;
using namespace Qt::StringLiterals;

namespace {

// Only the failure bit is set; the login stream and Veo clients report their own error texts under
// this code.
constexpr zk::HRESULT kFailed = zk::HRESULT(0x80000000u);

// The clients take no credentials as arguments: they read them from the registry, so this has to
// run before the connection reaches its login.
void SetLogin(const QString& user, const QString& password)
{
    SetRegString(kMakerRoot, kMakerKey, user, QStringLiteral("ipid"));
    SetRegString(kMakerRoot, kMakerKey, password, QStringLiteral("ippw"));
}

// Pads with leading zeros, so Ascii(120, 4) is "0120". A number wider than the field is not cut
// and would shift what follows it.
QByteArray Ascii(int number, int width)
{
    return QByteArray::number(number).rightJustified(width, '0');
}

// 32 bytes: 20 of filler, the busy code in 4 digits at offset 20 and the picture length in 8
// digits at offset 24. FrameHeader(120, 100) ends in "012000000100".
QByteArray FrameHeader(int busy, int length)
{
    QByteArray header(20, 'x');
    header += Ascii(busy, 4);
    header += Ascii(length, 8);
    return header;
}

// Each byte goes through uint8_t first: a plain char may be signed, and 0xde would then spread set
// bits over the bytes above it.
uint32_t Be32(const QByteArray& b, int at)
{
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16
        | uint32_t(uint8_t(b[at + 2])) << 8 | uint8_t(b[at + 3]);
}

} // namespace

// ---------------------------------------------------------------------------
// Packet builders and rules, by tables.

TEST(MakerPackets, FieldsAreCutAtCharacterBoundaries)
{
    struct Case {
        QString text;
        int bytes;
        bool terminated;
        QByteArray expected;
    };
    // A terminated field gives up its last byte to the zero, so six bytes hold five letters of
    // "abcdef"; an unterminated one may be text to the end. Bytes left over are zeros, which is
    // why the expected arrays carry explicit lengths.
    const Case cases[] = {
        {u"abc"_s, 6, true, QByteArray("abc\0\0\0", 6)},
        {u"abcdef"_s, 6, true, QByteArray("abcde\0", 6)},
        {u"abcdef"_s, 6, false, QByteArray("abcdef", 6)},
        {u"abcdefg"_s, 6, false, QByteArray("abcdef", 6)},
        // "é" takes two bytes: it is left out whole rather than cut.
        {u"abcdé"_s, 6, true, QByteArray("abcd\0\0", 6)},
        {u"abcdé"_s, 6, false, QByteArray("abcd\xc3\xa9", 6)},
        {u"abcdeé"_s, 6, false, QByteArray("abcde\0", 6)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AnsiField(c.text, c.bytes, c.terminated), c.expected) << c.text.toStdString();
}

TEST(MakerPackets, LoginStreamLoginAndFrameLength)
{
    // 4 digits, 12 zeros, then user and password in 16 bytes each: 48 in all, the number the
    // connection tests read. The password fills its field without a terminator and "XYZ" falls
    // off.
    QByteArray expected("0300", 4);
    expected.append(12, '\0');
    expected.append("user", 4).append(12, '\0');
    expected.append("0123456789abcdef", 16);
    EXPECT_EQ(LoginStreamLoginPacket(u"user"_s, u"0123456789abcdefXYZ"_s), expected);

    // Both ends of the range are tried: 1 and 150000 are usable, 0 and 150001 are not.
    const std::pair<int, std::optional<int>> lengths[]
        = {{0, std::nullopt}, {1, 1}, {150000, 150000}, {150001, std::nullopt}};
    for (const auto& [length, usable] : lengths)
        EXPECT_EQ(LoginStreamFrameLength(FrameHeader(0, length)), usable) << length;
    // One byte short of a whole header, so no length is taken from it.
    EXPECT_EQ(LoginStreamFrameLength(QByteArray(31, '1')), std::nullopt);
}

TEST(MakerPackets, VeoMessages)
{
    // 4 header bytes and two 64-byte fields make 132, which is the 0x0084 in the first two bytes;
    // the 7 is the sequence number in the fourth. Of the 70 password letters 64 are kept, with no
    // terminator.
    const QByteArray login = VeoLoginPacket(7, u"admin"_s, QString(70, u'p'));
    ASSERT_EQ(login.size(), 132);
    EXPECT_EQ(login.first(4), QByteArray("\x00\x84\x00\x07", 4));
    EXPECT_EQ(login.mid(4, 6), QByteArray("admin\0", 6));
    EXPECT_EQ(login.mid(68), QByteArray(64, 'p'));

    // After the header come the size code 2 and the interval in big-endian order: 1000000 is
    // 0x000f4240.
    EXPECT_EQ(VeoStreamRequestPacket(1, 2, 1000000),
        QByteArray("\x00\x09\x14\x01\x02\x00\x0f\x42\x40", 9));
    // The four bytes after the reply's header, de ad be ef, are echoed at the same offset; the
    // rest of the reply is left behind and three zeros close the packet.
    EXPECT_EQ(
        VeoStreamStartPacket(2, QByteArray("\x00\x0c\x04\x09\xde\xad\xbe\xef\x01\x02\x03\x04", 12)),
        QByteArray("\x00\x0b\x01\x02\xde\xad\xbe\xef\x00\x00\x00", 11));
    // A reply too short to hold the value echoes zeros.
    EXPECT_EQ(
        VeoStreamStartPacket(2, QByteArray("\x00\x04\x04\x09", 4)).mid(4), QByteArray(7, '\0'));
    EXPECT_EQ(VeoClosePacket(9), QByteArray("\x00\x04\x02\x09", 4));
    EXPECT_EQ(VeoPtzPacket(255, 6), QByteArray("\x00\x05\x15\xff\x06", 5));
}

TEST(MakerPackets, VeoSizeCodesAndIntervals)
{
    // Only exact sizes have a code: 240 x 320 is not taken for 320 x 240.
    const std::pair<QSize, std::optional<uint8_t>> sizes[] = {{{160, 120}, 0}, {{320, 240}, 1},
        {{640, 480}, 2}, {{352, 288}, std::nullopt}, {{240, 320}, std::nullopt}};
    for (const auto& [size, code] : sizes)
        EXPECT_EQ(VeoSizeCode(size), code) << size.width();
    // The interval is divided by ten and held between 1000 and 1000000: 2000000 gives 200000,
    // 20000000 would give 2000000 and is capped, 9999 would give 999 and is raised.
    const std::pair<uint32_t, uint32_t> intervals[]
        = {{2000000, 200000}, {20000000, 1000000}, {10000000, 1000000}, {0, 1000}, {9999, 1000}};
    for (const auto& [hns, us] : intervals)
        EXPECT_EQ(VeoIntervalUs(hns), us) << hns;
}

TEST(MakerPackets, VeoJpegHeaderCarriesTheSize)
{
    // Height comes before width, as in a JPEG frame header: 0x01e0 is 480 and 0x0280 is 640. The
    // header ends with the scan header, so the coded data can follow it directly.
    const QByteArray header = VeoJpegHeader(0x01, 0xe0, 0x02, 0x80);
    ASSERT_EQ(header.size(), kVeoJpegHeaderBytes);
    EXPECT_TRUE(header.startsWith(QByteArray::fromHex("ffd8ffe0")));
    EXPECT_EQ(header.mid(154, 10), QByteArray::fromHex("ffc000110801e0028003"));
    EXPECT_TRUE(header.endsWith(QByteArray::fromHex("ffda000c03010002000300003f00")));
}

TEST(MakerPackets, ActiLoginAndGreeting)
{
    // The user field is 32 bytes and the password field 64, each keeping a last zero, so 31 and 63
    // letters survive. The 1 at offset 32 and the 31 zeros after it fill the space between them.
    const QByteArray login = ActiLoginPacket(QString(40, u'u'), QString(80, u'w'));
    ASSERT_EQ(login.size(), 128);
    EXPECT_EQ(login.first(31), QByteArray(31, 'u'));
    EXPECT_EQ(login[31], '\0');
    EXPECT_EQ(login[32], '\1');
    EXPECT_EQ(login.mid(33, 31), QByteArray(31, '\0'));
    EXPECT_EQ(login.mid(64, 63), QByteArray(63, 'w'));
    EXPECT_EQ(login[127], '\0');
    EXPECT_EQ(ActiLoginPacket(u"ab"_s, u"cd"_s).mid(0, 3), QByteArray("ab\0", 3));
    EXPECT_EQ(ActiGreetingPacket(), QByteArray("ACTi3\0\0\0\0\0\0\0", 12));
}

TEST(MakerPackets, ViewerPutSequencePerModel)
{
    using P = ViewerPut;
    // The sequences are compared element by element, so the order of the puts counts as much as
    // their values.
    const std::vector<P> common {{34, u"u"_s}, {22, u"p"_s}, {3, u"h"_s}, {18, int32_t(8080)}};
    // Audio changes the value of 212 and adds 42 and 224 at the very end; the profile put, 247,
    // goes in before those two.
    const auto tail = [](bool audio, bool profile) {
        std::vector<P> t {
            {212, int32_t(audio ? 3 : 1)}, {214, int32_t(4)}, {213, true}, {28, true}, {43, false}};
        if (profile)
            t.push_back({247, int32_t(3)});
        if (audio) {
            t.push_back({42, true});
            t.push_back({224, true});
        }
        return t;
    };
    // The puts that depend on the model sit between the common ones and the tail.
    const auto join = [&](std::vector<P> middle, bool audio, bool profile) {
        std::vector<P> all = common;
        all.insert(all.end(), middle.begin(), middle.end());
        const std::vector<P> t = tail(audio, profile);
        all.insert(all.end(), t.begin(), t.end());
        return all;
    };
    // Models 10 and 13 clear put 1 and differ only in the value of 244; 20 and 125 leave put 1 out
    // and add the profile instead. Each is tried with and without audio.
    for (bool audio : {false, true}) {
        ViewerConnectSettings s {0, u"u"_s, u"p"_s, u"h"_s, 8080, audio};
        s.model = 10;
        EXPECT_EQ(ViewerPutSequence(s), join({{1, QString()}, {244, int32_t(2)}}, audio, false));
        s.model = 13;
        EXPECT_EQ(ViewerPutSequence(s), join({{1, QString()}, {244, int32_t(1)}}, audio, false));
        s.model = 20;
        EXPECT_EQ(ViewerPutSequence(s), join({{265, true}}, audio, true));
        s.model = 125;
        EXPECT_EQ(ViewerPutSequence(s), join({{244, int32_t(2)}}, audio, true));
    }
}

TEST(MakerPackets, ViewerFrameSizeGuess)
{
    // A frame is taken as width x height x 3 bytes, so 230400 is 320 x 240. The match is exact:
    // one byte more names no size.
    const std::pair<int64_t, std::optional<QSize>> cases[] = {{352 * 240 * 3, QSize(352, 240)},
        {230400, QSize(320, 240)}, {704 * 480 * 3, QSize(704, 480)}, {921600, QSize(640, 480)},
        {352 * 288 * 3, QSize(352, 288)}, {704 * 576 * 3, QSize(704, 576)}, {0, std::nullopt},
        {230401, std::nullopt}};
    for (const auto& [bytes, size] : cases)
        EXPECT_EQ(ViewerFrameSizeGuess(bytes), size) << bytes;
}

// ---------------------------------------------------------------------------
// The login stream client against a fake camera on a socket pair.

struct LoginStreamPeer : ::testing::Test {
    // Members are destroyed in reverse order, so the socket goes first, while the camera, the
    // hand-off and the data root it was using still exist.
    TempDataRoot root;
    RecordingCamera camera;
    KeptPictures kept;
    SocketPair pair;
    std::unique_ptr<FedLoginStream> socket;

    // The pair is connected from the start and no connect event will come, so Connected() is
    // called by hand. State 1 is the wait for the greeting.
    void SetUp() override
    {
        SetLogin(u"viewer"_s, u"s3cret"_s);
        socket = std::make_unique<FedLoginStream>(&camera, kept.handOff);
        ASSERT_TRUE(socket->Attach(pair.Client()));
        socket->Connected();
        ASSERT_EQ(socket->State(), 1);
    }
    // Greeting, login and the accepting reply: the first frame request.
    void LogIn()
    {
        // A failed ASSERT leaves only this helper; the calling test carries on after it.
        ASSERT_TRUE(pair.Write("0100"));
        ASSERT_EQ(pair.Read(48), LoginStreamLoginPacket(u"viewer"_s, u"s3cret"_s));
        ASSERT_TRUE(pair.Write("0301"));
        ASSERT_EQ(pair.Read(4), "0110");
        ASSERT_EQ(socket->State(), 4);
    }
    // Runs the event loop until the client reaches the state, and is false if it never does within
    // the limit.
    bool StateBecomes(int state)
    {
        return Pump(10000, [&] { return socket->State() == state; });
    }
};

TEST_F(LoginStreamPeer, BusyGreetingEndsAndOtherGreetingsGetTheLogin)
{
    // The busy greeting ends the connection before the login goes out, so the credentials are not
    // sent and the far end has nothing to read.
    ASSERT_TRUE(pair.Write("0120"));
    ASSERT_TRUE(StateBecomes(0));
    EXPECT_EQ(camera.errors.at(0), std::make_pair(kFailed, u"Server busy"_s));
    EXPECT_TRUE(pair.Drain().isEmpty());
}

TEST_F(LoginStreamPeer, GreetingSplitAcrossReadsStillLogsIn)
{
    // One byte is not yet a greeting: the client has to keep it and join it with the next read,
    // staying in state 1 and sending nothing meanwhile.
    ASSERT_TRUE(pair.Write("0"));
    Pump(50);
    EXPECT_EQ(socket->State(), 1);
    ASSERT_TRUE(pair.Write("100"));
    EXPECT_EQ(pair.Read(48), LoginStreamLoginPacket(u"viewer"_s, u"s3cret"_s));
    EXPECT_EQ(socket->State(), 2);
    // The reply in two pieces as well.
    ASSERT_TRUE(pair.Write("03"));
    Pump(50);
    ASSERT_TRUE(pair.Write("01"));
    EXPECT_EQ(pair.Read(4), "0110");
    EXPECT_TRUE(camera.errors.empty());
}

TEST(LoginStreamReplies, RefusalsEndWithTheirText)
{
    // No login is stored here: the packet has the same size whatever its fields hold, and only
    // that size is checked.
    TempDataRoot root;
    // Two replies have texts of their own; others that are not the accepting "0301", such as
    // "0300" or letters, fall to "Auth failed".
    const std::pair<const char*, QString> cases[] = {{"0302", u"ID/PW incorrect"_s},
        {"9000", u"Invalid message"_s}, {"0300", u"Auth failed"_s}, {"abcd", u"Auth failed"_s}};
    for (const auto& [reply, text] : cases) {
        RecordingCamera camera;
        KeptPictures kept;
        SocketPair pair;
        FedLoginStream socket(&camera, kept.handOff);
        ASSERT_TRUE(socket.Attach(pair.Client()));
        socket.Connected();
        // Neither the busy greeting nor the usual "0100", yet it gets the login as well.
        ASSERT_TRUE(pair.Write("0001"));
        ASSERT_EQ(pair.Read(48).size(), 48);
        ASSERT_TRUE(pair.Write(reply));
        ASSERT_TRUE(Pump(10000, [&] { return socket.State() == 0; })) << reply;
        ASSERT_EQ(camera.errors.size(), 1u);
        EXPECT_EQ(camera.errors[0], std::make_pair(kFailed, text)) << reply;
        EXPECT_TRUE(pair.Drain().isEmpty()) << reply;
    }
}

TEST_F(LoginStreamPeer, FrameHeadersBusyAndOutOfBounds)
{
    struct Case {
        int busy;
        int length;
        int state;
        QString error;
    };
    // A busy code ends the connection even with a usable length beside it. 150000 is the largest
    // length accepted, and state 5 is then the wait for the picture's bytes.
    const Case cases[] = {{120, 100, 0, u"Server busy"_s}, {0, 0, 0, u"Frame size out of bounds"_s},
        {0, 150001, 0, u"Frame size out of bounds"_s}, {0, 150000, 5, QString()}};
    for (const Case& c : cases) {
        // Each case ends or occupies its connection, so it needs a new one. The fixture's pair
        // takes the new descriptors and the used ones go with `fresh` at the end of the pass.
        SocketPair fresh;
        std::swap(pair.fds, fresh.fds);
        // Errors left from the case before would otherwise be read as this one's, most of all in
        // the case that expects none.
        camera.errors.clear();
        socket = std::make_unique<FedLoginStream>(&camera, kept.handOff);
        ASSERT_TRUE(socket->Attach(pair.Client()));
        socket->Connected();
        LogIn();
        ASSERT_TRUE(pair.Write(FrameHeader(c.busy, c.length)));
        ASSERT_TRUE(StateBecomes(c.state)) << c.length;
        EXPECT_EQ(camera.LastError(), c.error) << c.length;
    }
}

TEST_F(LoginStreamPeer, PicturesArriveUprightAndOtherSizesRestartTheCamera)
{
    LogIn();
    const QByteArray jpeg = EncodeTestJpeg(320, 240, false);
    ASSERT_TRUE(pair.Write(FrameHeader(0, int(jpeg.size())) + jpeg));
    // The next request goes out after the picture was handed on, so once it has been read the
    // picture is there to look at.
    ASSERT_EQ(pair.Read(4), "0110");
    ASSERT_EQ(kept.pictures.size(), 1u);
    const QByteArray& picture = kept.pictures[0];
    ASSERT_EQ(picture.size(), 320 * 240 * 4);
    // Bottom-up rows: the dark half comes first.
    EXPECT_LT(uint8_t(picture[4 * 320 * 10 + 1]), 100);
    // Buffer row 230 is picture row 9 and buffer row 10 is picture row 229. The added 1 picks the
    // second byte of the row's first pixel.
    EXPECT_GT(uint8_t(picture[4 * 320 * 230 + 1]), 150);

    // A picture of another size than the camera's is not delivered. Its size goes to the registry
    // and a timer is asked for, while the client itself carries on and requests the next picture.
    const QByteArray small = EncodeTestJpeg(160, 120, false);
    ASSERT_TRUE(pair.Write(FrameHeader(0, int(small.size())) + small));
    ASSERT_EQ(pair.Read(4), "0110");
    EXPECT_EQ(kept.pictures.size(), 1u);
    EXPECT_EQ(GetRegDword(kMakerRoot, kMakerKey, u"xres"_s, 0), 160u);
    EXPECT_EQ(GetRegDword(kMakerRoot, kMakerKey, u"yres"_s, 0), 120u);
    EXPECT_EQ(camera.timers, (std::vector<std::pair<unsigned, unsigned>> {{777u, 250u}}));
    EXPECT_EQ(socket->State(), 4);
    EXPECT_TRUE(camera.errors.empty());
}

// ---------------------------------------------------------------------------
// The Veo client against a fake camera on a socket pair.

namespace {

// The length counts the four header bytes too and is stored high byte first: an 8-byte body gives
// 00 0c. A body of more than 65531 bytes would overflow it.
QByteArray VeoMessage(uint8_t command, const QByteArray& body, uint8_t sequence = 0)
{
    QByteArray m(4, '\0');
    m[0] = char((body.size() + 4) >> 8);
    m[1] = char(body.size() + 4);
    m[2] = char(command);
    m[3] = char(sequence);
    return m + body;
}

// Picture start, part and end around `scan` for a picture of width x height.
std::vector<QByteArray> VeoPicture(const QByteArray& scan, int width, int height)
{
    // The division rounds down and the last message takes what remains: 4001 bytes go out as 1333,
    // 1333 and 1335.
    const qsizetype third = scan.size() / 3;
    // The coded data starts at different offsets: after 18 bytes of filler and 4 of size in the
    // start message, but after 4 bytes in the other two.
    QByteArray start(18, 's');
    start.append(char(height >> 8))
        .append(char(height))
        .append(char(width >> 8))
        .append(char(width));
    start.append(scan.first(third));
    return {VeoMessage(kVeoPictureStart, start),
        VeoMessage(kVeoPicturePart, QByteArray(4, 'p') + scan.mid(third, third)),
        VeoMessage(kVeoPictureEnd, QByteArray(4, 'e') + scan.mid(2 * third))};
}

// Lets a test report the connection by hand and counts the receive notifications. The count goes
// up before the base class runs, so a notification that ends the connection is counted too.
class CountingVeo final : public CVeoSocket {
public:
    using CVeoSocket::CVeoSocket;
    void Connected(int error = 0) { OnConnect(error); }
    int offers = 0;

protected:
    void OnReceive(int error) override
    {
        ++offers;
        CVeoSocket::OnReceive(error);
    }
};

} // namespace

struct VeoPeer : ::testing::Test {
    TempDataRoot root;
    RecordingCamera camera;
    KeptPictures kept;
    SocketPair pair;
    std::unique_ptr<CountingVeo> socket;

    // Called by the tests rather than from SetUp, because some set the camera's size and interval
    // first and some connect more than once.
    void Open()
    {
        SetLogin(u"viewer"_s, u"s3cret"_s);
        socket = std::make_unique<CountingVeo>(&camera, kept.handOff);
        ASSERT_TRUE(socket->Attach(pair.Client()));
        socket->Connected();
    }
    bool StateBecomes(uint8_t state)
    {
        return Pump(10000, [&] { return socket->State() == state; });
    }
    // Login, accepted, stream request, accepted with `value`, stream start.
    void Stream(uint32_t value = 0xdeadbeef)
    {
        // Both replies carry the same command; what they accept depends on the client's state. The
        // second one's first four body bytes must come back in the stream start, and "tail" must
        // not disturb them.
        Open();
        ASSERT_EQ(pair.Read(132).size(), 132);
        ASSERT_TRUE(pair.Write(VeoMessage(kVeoAccepted, {})));
        ASSERT_EQ(pair.Read(9).size(), 9);
        QByteArray body(4, '\0');
        PutBe32(body.data(), value);
        ASSERT_TRUE(pair.Write(VeoMessage(kVeoAccepted, body + "tail")));
        const QByteArray start = pair.Read(11);
        ASSERT_EQ(start.size(), 11);
        EXPECT_EQ(Be32(start, 4), value);
        ASSERT_TRUE(StateBecomes(3));
    }
};

TEST_F(VeoPeer, LoginAndStreamRequestPerSize)
{
    const std::pair<QSize, uint8_t> sizes[] = {{{160, 120}, 0}, {{320, 240}, 1}, {{640, 480}, 2}};
    for (const auto& [size, code] : sizes) {
        SocketPair fresh;
        std::swap(pair.fds, fresh.fds);
        camera.size = size;
        // Twice the longest interval the protocol code allows, so the request has to carry the cap
        // of 1000000.
        camera.interval = 20000000;
        Open();
        EXPECT_EQ(pair.Read(132), VeoLoginPacket(0, u"viewer"_s, u"s3cret"_s));
        ASSERT_TRUE(pair.Write(VeoMessage(kVeoAccepted, {})));
        const QByteArray request = pair.Read(9);
        ASSERT_EQ(request.size(), 9);
        EXPECT_EQ(request.first(4), QByteArray("\x00\x09\x14\x01", 4));
        EXPECT_EQ(uint8_t(request[4]), code);
        EXPECT_EQ(Be32(request, 5), 1000000u);
        EXPECT_EQ(socket->State(), 2);
        // The client is let go before the next pass moves its descriptors away.
        socket.reset();
    }
    EXPECT_TRUE(camera.errors.empty());
}

TEST_F(VeoPeer, RefusedLoginAndUnknownSize)
{
    Open();
    ASSERT_EQ(pair.Read(132).size(), 132);
    // A reply other than kVeoAccepted refuses the login.
    ASSERT_TRUE(pair.Write(VeoMessage(5, {})));
    ASSERT_TRUE(StateBecomes(0));
    EXPECT_EQ(camera.errors.at(0), std::make_pair(kFailed, u"Invalid user/password"_s));

    SocketPair fresh;
    std::swap(pair.fds, fresh.fds);
    camera.errors.clear();
    // The login is accepted but this size has no code. No stream request goes out; 640 x 480 is
    // stored and the timer asked for, and this counts as a change of settings, not as an error.
    camera.size = QSize(352, 288);
    Open();
    ASSERT_EQ(pair.Read(132).size(), 132);
    ASSERT_TRUE(pair.Write(VeoMessage(kVeoAccepted, {})));
    ASSERT_TRUE(StateBecomes(0));
    EXPECT_TRUE(pair.Drain().isEmpty());
    EXPECT_EQ(GetRegDword(kMakerRoot, kMakerKey, u"xres"_s, 0), 640u);
    EXPECT_EQ(GetRegDword(kMakerRoot, kMakerKey, u"yres"_s, 0), 480u);
    EXPECT_EQ(camera.timers, (std::vector<std::pair<unsigned, unsigned>> {{777u, 250u}}));
    EXPECT_TRUE(camera.errors.empty());
}

TEST_F(VeoPeer, PictureDecodesAsTheEncodersJpeg)
{
    Stream();
    const QByteArray jpeg = EncodeTestJpeg(320, 240, true);
    // Only the coded data is sent. The client puts its own header in front, so the pixels can
    // equal the reference only if its tables and size agree with the encoder's.
    const QByteArray scan = ScanData(jpeg);
    ASSERT_GT(scan.size(), 4000);
    for (const QByteArray& message : VeoPicture(scan, 320, 240))
        ASSERT_TRUE(pair.Write(message));
    ASSERT_TRUE(Pump(10000, [&] { return !kept.pictures.empty(); }));
    // The reference takes the same kind of hand-off, so row order and pixel layout are the same
    // and whole buffers can be compared.
    KeptPictures reference;
    QSize size;
    ASSERT_EQ(
        reference.handOff->Deliver(jpeg, {QSize(320, 240)}, size), JpegHandOffResult::Delivered);
    ASSERT_EQ(reference.pictures.size(), 1u);
    EXPECT_TRUE(kept.pictures[0] == reference.pictures[0]);
    EXPECT_TRUE(camera.errors.empty());
}

TEST_F(VeoPeer, UnfinishedOrShortPicturesAreDropped)
{
    Stream();
    const QByteArray scan = ScanData(EncodeTestJpeg(320, 240, true));
    // Without the end marker.
    std::vector<QByteArray> cut = VeoPicture(scan.first(scan.size() - 2) + "xx", 320, 240);
    // 2048 bytes held in all (the header included), ending in FF D9.
    QByteArray tiny(2048 - kVeoJpegHeaderBytes - 2, '\x11');
    tiny.append("\xff\xd9");
    std::vector<QByteArray> shortOne = VeoPicture(tiny, 320, 240);
    // A part and an end with no start before them.
    std::vector<QByteArray> good = VeoPicture(scan, 320, 240);
    for (const auto* messages : {&cut, &shortOne})
        for (const QByteArray& m : *messages)
            ASSERT_TRUE(pair.Write(m));
    // Two messages in one write: the client has to find the second behind the first, and ignore
    // both for want of a start.
    ASSERT_TRUE(pair.Write(good[1] + good[2]));
    for (const QByteArray& m : good)
        ASSERT_TRUE(pair.Write(m));
    // The stream keeps its order, so once the whole picture arrives the bad ones before it have
    // been dealt with. The pump after it gives a surplus picture time to show up.
    ASSERT_TRUE(Pump(10000, [&] { return !kept.pictures.empty(); }));
    Pump(50);
    EXPECT_EQ(kept.pictures.size(), 1u);
    EXPECT_EQ(socket->State(), 3);
}

TEST_F(VeoPeer, BadLengthsEndTheConnectionWithoutSpinning)
{
    // The length includes its own four header bytes, so a value below 4 cannot be true. Taking 0
    // at its word would consume nothing and find the same header again.
    for (int length : {0, 2, 3}) {
        SocketPair fresh;
        std::swap(pair.fds, fresh.fds);
        camera.errors.clear();
        Open();
        ASSERT_EQ(pair.Read(132).size(), 132);
        QByteArray bad(4, '\0');
        bad[1] = char(length);
        ASSERT_TRUE(pair.Write(bad + QByteArray(64, 'x')));
        ASSERT_TRUE(StateBecomes(0)) << length;
        EXPECT_EQ(camera.errors.at(0), std::make_pair(kFailed, u"Veo: bad message length"_s));
        // Bytes still waiting are not offered again and again.
        const int offers = socket->offers;
        Pump(200);
        // A couple of late notifications are tolerated; a client notified over and over for the
        // unread bytes would go far beyond that.
        EXPECT_LE(socket->offers - offers, 2) << length;
        socket.reset();
    }
}

TEST_F(VeoPeer, MessageSplitOverSegmentsIsReadOnceWhole)
{
    Open();
    ASSERT_EQ(pair.Read(132).size(), 132);
    // 24 bytes, sent as 1, 10 and 13: first less than the length field, then a whole header with
    // part of its body, then the rest. Exactly one stream request may follow.
    const QByteArray reply = VeoMessage(kVeoAccepted, QByteArray(20, 'r'));
    ASSERT_TRUE(pair.Write(reply.first(1)));
    Pump(30);
    ASSERT_TRUE(pair.Write(reply.mid(1, 10)));
    Pump(30);
    EXPECT_EQ(socket->State(), 1);
    EXPECT_TRUE(pair.Drain(20).isEmpty());
    ASSERT_TRUE(pair.Write(reply.mid(11)));
    EXPECT_EQ(pair.Read(9).size(), 9);
    EXPECT_TRUE(pair.Drain(50).isEmpty());
    EXPECT_EQ(socket->State(), 2);
}

TEST_F(VeoPeer, PtzInAnyStateAndCloseOnlyWhileStreaming)
{
    Open();
    ASSERT_EQ(pair.Read(132).size(), 132);
    // The login used sequence number 0, so the first PTZ message carries 1 and the one sent
    // through the link 2.
    socket->SendPtz(6);
    EXPECT_EQ(pair.Read(5), QByteArray("\x00\x05\x15\x01\x06", 5));
    // Through the connection's link, as other threads send it.
    XServerLink link;
    link.Publish(XServerLink::kVeo, *socket);
    ASSERT_TRUE(link.SendVeoPtz(9));
    EXPECT_EQ(pair.Read(5), QByteArray("\x00\x05\x15\x02\x09", 5));
    // The link was given the socket itself, so it has to let go before Stream() below replaces
    // that socket.
    link.WithdrawAll();
    // Not streaming: the close sends nothing.
    socket->Close();
    EXPECT_TRUE(pair.Drain(20).isEmpty());

    SocketPair fresh;
    std::swap(pair.fds, fresh.fds);
    Stream();
    socket->Close();
    const QByteArray close = pair.Read(4);
    EXPECT_EQ(close.first(3), QByteArray("\x00\x04\x02", 3));
    // One sequence runs through the connection: login 0, stream request 1, stream start 2, close
    // 3.
    EXPECT_EQ(uint8_t(close[3]), 3);
}

// The PTZ commands of the Veo protocol: each move's value in a PTZ message
// on the connection's Veo socket, no stop and no hold-off; nothing for
// other commands.
TEST_F(VeoPeer, PtzMovesOfTheDispatcherGoOutAsPtzMessages)
{
    Open();
    ASSERT_EQ(pair.Read(132).size(), 132);
    zk::TestClock clock {1000};
    FakePtzCamera head(clock);
    head.connection = std::make_shared<XServerLink>();
    head.connection->Publish(XServerLink::kVeo, *socket);
    PtzProtocolTable table;
    RegisterLinkCommandProtocols(table);
    PtzPadPosition pad;
    PtzDispatcher veo(head, 4, table, pad);
    for (const int command :
        {ptz::kPanLeft, ptz::kPanRight, ptz::kZoomIn, ptz::kTiltUp, ptz::kTiltDown, ptz::kPreset})
        veo.Command(command, QStringLiteral("1"));
    // Four moves of five bytes each. The sequence numbers run from 1 to 4 without a gap, so zoom
    // and preset neither sent a message nor used up a number.
    EXPECT_EQ(pair.Read(20),
        VeoPtzPacket(1, 4) + VeoPtzPacket(2, 6) + VeoPtzPacket(3, 0) + VeoPtzPacket(4, 2));
    EXPECT_TRUE(pair.Drain(50).isEmpty());
    EXPECT_TRUE(veo.State().stopText.isEmpty());
    EXPECT_TRUE(head.HoldOffs().empty());
    EXPECT_TRUE(head.Timers().empty());
    // The socket belongs to the fixture, so the connection gives it up before the test ends.
    head.connection->WithdrawAll();
}

// ---------------------------------------------------------------------------
// The ACTi control connection against a capturing listener.

namespace {

// A listener on loopback; Accept gives the peer end of the next connection.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    // Without listening the port is still bound: it stays reserved for this test, and a connection
    // to it is refused.
    explicit Listener(bool listening = true)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port is left at zero so that the system picks a free one, which is read back after
        // the bind.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        if (listening)
            ::listen(fd, 4);
    }
    ~Listener() { ::close(fd); }
    // The caller owns the descriptor returned; the destructor closes only the listening one.
    int Accept()
    {
        int peer = -1;
        Pump(10000, [&] {
            peer = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            return peer >= 0;
        });
        return peer;
    }
};

// The log callback holds `this`, so the object must stay where it was built. The log is declared
// before the socket and outlives it.
struct ActiConnection {
    std::vector<QString> log;
    std::unique_ptr<CActiControlSocket> socket;
    explicit ActiConnection(uint16_t port)
    {
        socket = std::make_unique<CActiControlSocket>(CActiControlSocket::Camera {
            kMakerRoot, kMakerKey, [this](const QString& line) { log.push_back(line); }});
        // An ASSERT would need to return from the function, which a constructor does not allow.
        EXPECT_TRUE(socket->Create());
        socket->Connect("127.0.0.1", port);
    }
};

} // namespace

TEST(ActiControl, LoginGreetingThenQueuedPackets)
{
    TempDataRoot root;
    SetLogin(QString(40, u'u'), QString(70, u'w'));
    Listener listener;
    ActiConnection acti(listener.port);
    // Seven command bytes become a 19-byte packet.
    const QByteArray first = ActiPacket(QByteArray::fromHex("ff010004200025"));
    ASSERT_EQ(first.size(), 19);
    // Queued while the login is not done: sent after the greeting.
    EXPECT_TRUE(acti.socket->Queue(first));
    SocketPair pair;
    ::close(pair.fds[1]);
    // The accepted connection takes the place of the pair's own far end, so the pair's reading and
    // writing helpers work on it.
    pair.fds[1] = listener.Accept();
    ASSERT_GE(pair.fds[1], 0);
    EXPECT_EQ(pair.Read(128), ActiLoginPacket(QString(40, u'u'), QString(70, u'w')));
    // Neither the greeting nor the queued packet may go out until the camera has answered the
    // login.
    EXPECT_TRUE(pair.Drain(30).isEmpty());
    // The text of the two answers does not matter: the first brings the greeting, the second
    // releases the queue.
    ASSERT_TRUE(pair.Write("hello"));
    EXPECT_EQ(pair.Read(12), ActiGreetingPacket());
    ASSERT_TRUE(pair.Write("ok"));
    EXPECT_EQ(pair.Read(19), first);
    const QByteArray second = ActiPacket(QByteArray::fromHex("ff010000000001"));
    EXPECT_TRUE(acti.socket->Queue(second));
    EXPECT_TRUE(acti.socket->Queue({}));
    EXPECT_EQ(pair.Read(19), second);
    EXPECT_TRUE(acti.log.empty());
}

TEST(ActiControl, RefusedConnectDropsTheQueueAndLogsNoSecret)
{
    TempDataRoot root;
    SetLogin(u"viewer"_s, u"pa55word"_s);
    Listener closed(false);
    ActiConnection acti(closed.port);
    const QByteArray packet = ActiPacket(QByteArray::fromHex("ff010004200025"));
    // Before the answer: queued, within the queue's bound.
    for (int i = 0; i < 5000; ++i)
        acti.socket->Queue(packet);
    // 5000 packets of 19 bytes are 95000 bytes offered. Queue's result is not looked at in the
    // loop, since only the bound on what is held counts here.
    EXPECT_LE(acti.socket->QueuedPacketBytes(), CActiControlSocket::kMaxQueued);
    ASSERT_TRUE(Pump(10000, [&] { return !acti.log.empty(); }));
    // 10061 is Winsock's number for a refused connection, logged in place of the system's own
    // errno.
    EXPECT_EQ(acti.log, (std::vector<QString> {u"ACTi control: OnConnect: 10061"_s}));
    EXPECT_EQ(acti.socket->QueuedPacketBytes(), 0);
    // After the refusal packets are turned away rather than held for a connection that will not
    // come.
    for (int i = 0; i < 1000; ++i)
        ASSERT_FALSE(acti.socket->Queue(packet));
    EXPECT_EQ(acti.socket->QueuedPacketBytes(), 0);
    EXPECT_TRUE(acti.socket->IsClosed());
    for (const QString& line : acti.log)
        EXPECT_FALSE(line.contains(u"pa55word"_s));
}

// ---------------------------------------------------------------------------
// The viewer control's container against a fake control.

namespace {

class FakeControl final : public IViewerControl {
public:
    // Shared with the test because the dialog owns the control: the calls made while the dialog is
    // destroyed can still be read afterwards.
    struct Calls {
        std::vector<ViewerPut> puts;
        std::vector<int> invoked;
        int gets = 0;
    };
    FakeControl(std::shared_ptr<Calls> calls, int32_t connectResult, int32_t audioCoding)
        : m_calls(std::move(calls))
        , m_connect(connectResult)
        , m_audio(audioCoding)
    {
    }
    void Put(int id, const ViewerValue& value) override { m_calls->puts.push_back({id, value}); }
    std::optional<ViewerValue> Get(int id) override
    {
        ++m_calls->gets;
        if (id == kViewerAudioCoding)
            return ViewerValue(m_audio);
        return std::nullopt;
    }
    // Only the connect has a result, the one the test chose; other methods are recorded and return
    // nothing.
    std::optional<int32_t> Invoke(int id) override
    {
        m_calls->invoked.push_back(id);
        return id == kViewerConnect ? std::optional<int32_t>(m_connect) : std::nullopt;
    }

private:
    std::shared_ptr<Calls> m_calls;
    int32_t m_connect;
    int32_t m_audio;
};

// The targets hold `this`, so a Container must not be moved. The dialog is declared last and
// destroyed first, while what its targets refer to still exists.
struct Container {
    std::shared_ptr<FakeControl::Calls> calls = std::make_shared<FakeControl::Calls>();
    bool live = true;
    std::vector<long> video;
    std::unique_ptr<CVitaminContainerDlg> dialog;
    Container(RecordingCamera& camera, int32_t connectResult = 0, int32_t audioCoding = 1,
        AGCB* audio = nullptr)
    {
        ViewerTargets targets;
        targets.live = [this] { return live; };
        targets.video = [this](uint8_t*, long length) { video.push_back(length); };
        // Without an audio queue the three audio targets stay unset.
        if (audio) {
            targets.audioCallbacks = [audio] { return audio->GetCounters().callbacks; };
            targets.resetAudio = [audio](const WAVEFORMATEX& f) { audio->Reset(&f); };
            targets.audio
                = [audio](uint8_t* data, long length) { audio->BufferCB(-1.0, data, length); };
        }
        dialog = std::make_unique<CVitaminContainerDlg>(&camera,
            std::make_unique<FakeControl>(calls, connectResult, audioCoding), std::move(targets));
    }
};

// The count announced and the bytes really held are given separately, so that a test can make them
// disagree.
ViewerBlock Block(int32_t count, qsizetype bytes)
{
    return {{0, 0, count}, QByteArray(bytes, '\x40')};
}

} // namespace

TEST(ViewerContainer, ConnectPutsInOrderThenInvokesTheConnect)
{
    RecordingCamera camera;
    const ViewerConnectSettings s {125, u"u"_s, u"p"_s, u"10.0.0.9"_s, 8080, true};
    Container ok(camera);
    EXPECT_TRUE(ok.dialog->Connect(s));
    EXPECT_EQ(ok.calls->puts, ViewerPutSequence(s));
    EXPECT_EQ(ok.calls->invoked, std::vector<int> {kViewerConnect});
    EXPECT_TRUE(camera.errors.empty());
    // Destroying the dialog is what stops the control.
    ok.dialog.reset();
    EXPECT_EQ(ok.calls->invoked, (std::vector<int> {kViewerConnect, kViewerStop}));

    // The control's non-zero result is passed on unchanged as the error code.
    Container refused(camera, 7);
    EXPECT_FALSE(refused.dialog->Connect(s));
    EXPECT_EQ(camera.errors,
        (std::vector<std::pair<zk::HRESULT, QString>> {
            {zk::HRESULT(7), u"D-Link connection failed"_s}}));
}

TEST(ViewerContainer, VideoFramesOfAnotherSizeRestartTheCameraAndStillPass)
{
    TempDataRoot root;
    RecordingCamera camera;
    camera.size = QSize(640, 480);
    Container c(camera);
    // 230400 bytes mean 320 x 240 while the camera has 640 x 480. The size is stored and one timer
    // asked for, although two such frames arrive, and both frames still go through.
    c.dialog->OnVideoFrame(true, true, Block(230400, 230400));
    c.dialog->OnVideoFrame(true, true, Block(230400, 230400));
    EXPECT_EQ(c.video, (std::vector<long> {230400, 230400}));
    EXPECT_EQ(GetRegDword(kMakerRoot, kMakerKey, u"xres"_s, 0), 320u);
    EXPECT_EQ(GetRegDword(kMakerRoot, kMakerKey, u"yres"_s, 0), 240u);
    EXPECT_EQ(camera.timers, (std::vector<std::pair<unsigned, unsigned>> {{777u, 250u}}));

    // A count beyond the data is cut to it; invalid frames and frames
    // without an array are not passed on.
    c.video.clear();
    c.dialog->OnVideoFrame(true, true, Block(921600, 1000));
    c.dialog->OnVideoFrame(true, false, Block(921600, 921600));
    c.dialog->OnVideoFrame(true, true, std::nullopt);
    // Its first list lacks the third number, where Block() puts the count, so the ten bytes are
    // not passed on.
    c.dialog->OnVideoFrame(true, true, ViewerBlock {{0, 0}, QByteArray(10, 'x')});
    EXPECT_EQ(c.video, std::vector<long> {1000});
}

TEST(ViewerContainer, AudioResetsTheQueueOnceThenQueuesBlocks)
{
    RecordingCamera camera;
    zk::TestClock clock {1000};
    AGCB audio(&clock);
    Container c(camera, 0, 1, &audio);
    for (int i = 0; i < 3; ++i)
        c.dialog->OnAudioBlock(Block(320, 320));
    // Three blocks, but the control is asked for its coding only once.
    EXPECT_EQ(c.calls->gets, 1);
    const WAVEFORMATEX format = audio.Format();
    EXPECT_EQ(format.nSamplesPerSec, 8000u);
    EXPECT_EQ(format.nChannels, 1);
    EXPECT_EQ(format.wBitsPerSample, 16);
    // 8000 samples of one channel and two bytes each.
    EXPECT_EQ(format.nAvgBytesPerSec, 16000u);
    EXPECT_EQ(audio.GetCounters().callbacks, 3);

    // Another coding leaves the queue as it is.
    zk::TestClock clock2 {1000};
    AGCB other(&clock2);
    // Coding 5 instead of 1: the queue is not reset, so its format still has no sample rate.
    Container g(camera, 0, 5, &other);
    g.dialog->OnAudioBlock(Block(320, 320));
    EXPECT_EQ(other.Format().nSamplesPerSec, 0u);
}

TEST(ViewerContainer, EventsWaitForTheLiveCameraExceptErrors)
{
    RecordingCamera camera;
    zk::TestClock clock {1000};
    AGCB audio(&clock);
    Container c(camera, 0, 1, &audio);
    // The flag is read through the target when an event comes, so clearing it after construction
    // is enough.
    c.live = false;
    c.dialog->OnVideoFrame(true, true, Block(230400, 230400));
    c.dialog->OnAudioBlock(Block(320, 320));
    EXPECT_TRUE(c.video.empty());
    EXPECT_EQ(c.calls->gets, 0);
    // The error is reported although the camera is not live, with the failure bit added to the
    // control's code: 5 becomes 0x80000005.
    c.dialog->OnConnectionError(5);
    EXPECT_EQ(camera.errors,
        (std::vector<std::pair<zk::HRESULT, QString>> {
            {zk::HRESULT(0x80000005u), u"Connection broken; wrong port or device type?"_s}}));
}
