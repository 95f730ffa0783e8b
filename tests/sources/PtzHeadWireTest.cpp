// PTZ heads behind cameras, on the wire: the tunnel protocols' requests at
// the scripted HTTP camera, the cfg485 text on a camera's streaming
// connection at a fake camera, and the ACTi packet after its login.
#include "sources/PtzHeadFrames.h"

#include "app/HttpClient.h"
#include "sources/ConnectionPlan.h"
#include "tests/peers/HttpScriptServer.h"
#include "tests/sources/PtzTestSupport.h"
#include "tests/sources/XServerLinkTestSupport.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <optional>
#include <thread>

using namespace zk::test;

namespace {

// The frame rules, written out here: Pelco-D sums bytes 1-5, Pelco-P XORs
// bytes 0-6.
QByteArray PelcoD(int address, int code, int data1, int data2)
{
    // Byte 2 is a fixed 0, so the sum leaves it out without changing the result. PelcoD(1, 7, 0,
    // 12) sums to 20 and gives ff 01 00 07 00 0c 14. The char casts are required, because braces
    // refuse to narrow a non-constant int.
    const char bytes[] = {char(0xFF), char(address), 0, char(code), char(data1), char(data2),
        char((address + code + data1 + data2) % 256)};
    // The length is passed because the frame holds zero bytes and has no terminator; without it
    // the text would be cut at byte 2.
    return QByteArray(bytes, 7);
}
QByteArray PelcoP(int code, int data3, int data4)
{
    // Bytes 1 and 2 are 0 and drop out of the XOR, while the closing 0xAF takes part in it.
    // PelcoP(0x04, 0x08, 0) works out as A0 ^ 04 ^ 08 ^ AF = 03, so the frame is a0 00 00 04 08 00
    // af 03.
    const char bytes[] = {char(0xA0), 0, 0, char(code), char(data3), char(data4), char(0xAF),
        char(0xA0 ^ code ^ data3 ^ data4 ^ 0xAF)};
    return QByteArray(bytes, 8);
}
QString Hex(const QByteArray& bytes)
{
    // toHex writes lower-case digits without separators, and the paths are compared with case, so
    // these expectations also pin the case of the digits sent.
    return QString::fromLatin1(bytes.toHex());
}

// A menu command's text (a press without one waits for its release).
const std::optional<QString> kMenu = QStringLiteral("");

const QString kSerialWrite
    = QStringLiteral("/cgi-bin/user/Serial.cgi?action=write&device=MASTER&channel=1&data=");

// Each test gets its own scripted server, registry entry and protocol table. Within one test these
// are shared by the Run calls, while the camera and the dispatcher are new each time. Only the
// server's request log, the pad and the random sequence carry over from one command to the next.
class PtzHeadWireIntegration : public ::testing::Test {
protected:
    // What one command left behind. Method, path and body come from the last request and stay
    // empty when there was none, so check `requests` before relying on them.
    struct Sent {
        int requests = 0;
        QString method;
        QString path;
        QByteArray body;
        std::vector<uint32_t> timers;
        QString stopText;
    };

    void SetUp() override
    {
        // A fatal failure here keeps the test body from running. The server has to start first,
        // because its port goes into the registry below.
        ASSERT_TRUE(m_server.Start()) << m_server.Error().toStdString();
        SetRegString(
            kRegistryRoot, kPtzCameraKey, QStringLiteral("127.0.0.1"), QStringLiteral("ip"));
        SetRegDword(kRegistryRoot, kPtzCameraKey, QStringLiteral("ip_port"), m_server.Port());
        // SerialWritePagePresets seeds a second generator with the same 77 to predict the numbers
        // in the URLs; change both together.
        m_random.Seed(77);
        RegisterTunnelHeadProtocols(m_table, m_random);
    }

    static std::shared_ptr<IPtzHttp> Client()
    {
        // A new client with its own session for each call, so no connection state passes from one
        // row to the next. The timeouts are in milliseconds: 10 seconds each way.
        auto client = std::make_shared<CHttpClient>();
        EXPECT_EQ(client->OpenSession(), zk::S_OK);
        client->SetTimeout(HttpTimeout::Send, 10000);
        client->SetTimeout(HttpTimeout::Receive, 10000);
        return MakePtzHttp(client);
    }

    // One command of a fresh camera on `protocol` with the pad at `pad`.
    Sent Run(int protocol, int command, std::optional<QString> text, QPoint pad = {})
    {
        // A new camera and dispatcher, so neither a pending press nor a stop text of an earlier
        // row can change what this command does.
        FakePtzCamera camera(m_clock, Client());
        PtzDispatcher dispatcher(camera, protocol, m_table, m_pad);
        // The pad belongs to the fixture, so it is set on each run; the default {} puts it back to
        // 0,0 after a row that moved it. It is set after the dispatcher is built, so the position
        // has to be read when the command runs.
        m_pad.Set(pad);
        // The server's log grows through the whole test, so only the difference in length tells
        // what this command sent.
        const size_t before = m_server.Requests().size();
        dispatcher.Command(command, std::move(text));
        // One snapshot serves both the count and the last entry. Nothing waits here: the request
        // must be in the log by the time Command returns.
        const std::vector<SeenRequest> seen = m_server.Requests();
        Sent s;
        s.requests = int(seen.size() - before);
        // back() on an empty vector is undefined, hence the check.
        if (s.requests > 0) {
            s.method = seen.back().method;
            s.path = seen.back().path;
            s.body = seen.back().body;
        }
        s.timers = camera.Timers();
        s.stopText = dispatcher.State().stopText;
        return s;
    }

    TempDataRoot m_root;
    QTemporaryDir m_dir;
    // Must stay below m_dir, since members are initialised in the order of declaration and the log
    // path comes from that directory.
    ScriptServer m_server {m_dir.filePath(QStringLiteral("requests.log"))};
    zk::TestClock m_clock {1000};
    ConnectionRandom m_random;
    PtzProtocolTable m_table;
    PtzPadPosition m_pad;
};

TEST_F(PtzHeadWireIntegration, SerialBridgeTunnels)
{
    // The path up to the frame for 12 and 73; 40 has the same form at 2400 baud. With kIrOn, 73
    // sends this much and no frame digits after it.
    const QString base = QStringLiteral("/ptzcmd&baud=9600n81&cmd=0x");
    struct Row {
        // The text decides what a row means: kMenu is a menu command, nullopt a press without
        // text, a number selects a preset, and for kMove it is the frame to send as it stands. The
        // pan and tilt frames of 73 are spelled out because neither helper builds them; its zoom
        // frames are plain Pelco-D, such as 01 + 20 = 21 for zooming in.
        int protocol;
        int command;
        std::optional<QString> text;
        QString path; // empty: no request
        uint32_t delay; // 0: no stop armed (the dispatcher arms it when a stop
                        // text is left, whether or not a request went out)
    } const rows[] = {
        {12, ptz::kPanLeft, kMenu, base + Hex(PelcoP(0x04, 0x08, 0)), 500},
        {12, ptz::kTiltDown, kMenu, base + Hex(PelcoP(0x10, 0, 0x08)), 500},
        {40, ptz::kZoomIn, kMenu,
            QStringLiteral("/ptzcmd&baud=2400n81&cmd=0x") + Hex(PelcoD(1, 0x20, 0, 0)), 250},
        {40, ptz::kPanRight, kMenu,
            QStringLiteral("/ptzcmd&baud=2400n81&cmd=0x") + Hex(PelcoD(1, 0x02, 0x1F, 0)), 500},
        {73, ptz::kPanLeft, kMenu, base + QStringLiteral("a001f0800c7c01af"), 500},
        {73, ptz::kPanRight, kMenu, base + QStringLiteral("a001f0400c3c81af"), 500},
        {73, ptz::kTiltUp, kMenu, base + QStringLiteral("a001f0100c0ce1af"), 500},
        {73, ptz::kTiltDown, kMenu, base + QStringLiteral("a001f0200c1cc1af"), 500},
        {73, ptz::kZoomIn, kMenu, base + QStringLiteral("ff010020000021"), 500},
        {73, ptz::kZoomOut, kMenu, base + QStringLiteral("ff010040000041"), 500},
        {73, ptz::kMove, QStringLiteral("a001f0000cfc01af"),
            base + QStringLiteral("a001f0000cfc01af"), 0},
        {73, ptz::kMove, std::nullopt, QString(), 0},
        {73, ptz::kZoom, kMenu, QString(), 500},
        {73, ptz::kPreset, QStringLiteral("2"), QString(), 500},
        {73, ptz::kIrOn, kMenu, base, 500},
        // 79 sets no stop text.
        {79, ptz::kPreset, QStringLiteral("1"),
            QStringLiteral("/serial?write=") + Hex(PelcoD(1, 7, 0, 1))
                + QStringLiteral("&interval=20"),
            0},
        {79, ptz::kPreset, QStringLiteral("2"),
            QStringLiteral("/serial?write=") + Hex(PelcoD(1, 7, 0, 2))
                + QStringLiteral("&interval=20"),
            0},
        {79, ptz::kPreset, QStringLiteral("12"),
            QStringLiteral("/serial?write=") + Hex(PelcoD(1, 7, 0, 12))
                + QStringLiteral("&interval=20"),
            0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.protocol);
        SCOPED_TRACE(row.command);
        const Sent s = Run(row.protocol, row.command, row.text);
        // A row without a request still goes on to the timer check below: 73 with kZoom sends
        // nothing, yet arms 500 ms.
        if (row.path.isEmpty()) {
            EXPECT_EQ(s.requests, 0);
        } else {
            // Fatal, so one wrong count ends the whole table; the two traces above name the row.
            ASSERT_EQ(s.requests, 1);
            EXPECT_EQ(s.method, QStringLiteral("GET"));
            EXPECT_EQ(s.path, row.path);
        }
        // The braces matter: {500} is a vector holding the single value 500, while parentheses
        // would make 500 zeros.
        EXPECT_EQ(
            s.timers, row.delay ? std::vector<uint32_t> {row.delay} : std::vector<uint32_t> {});
    }
}

TEST_F(PtzHeadWireIntegration, SerialWritePagePresets)
{
    // Byte 7 is the sum of bytes 1 to 6; 27 writes it spaced in upper case,
    // 68 with "%20" and the number and sum in lower case.
    const int n = 3;
    // For preset 3: D0 + 3C + 50 + 03 is 351, less 256 is 95, so the byte is 5F. 27 therefore
    // writes "03 00 5F" and 68 "03%2000%205f".
    const int sum = (0xD0 + 0x00 + 0x3C + 0x50 + n + 0x00) % 256;
    // Pads to two digits with zeros in lower case; the upper-case form for 27 is made where it is
    // used.
    const auto byte = [](int v) { return QStringLiteral("%1").arg(v, 2, 16, QChar(u'0')); };
    const Sent s27 = Run(27, ptz::kPreset, QString::number(n));
    ASSERT_EQ(s27.requests, 1);
    const QString data27 = QStringLiteral("07 D0 00 3C 50 %1 00 %2 00 23")
                               .arg(byte(n).toUpper(), byte(sum).toUpper());
    // The blanks leave escaped.
    EXPECT_EQ(s27.path, kSerialWrite + QString(data27).replace(u' ', QStringLiteral("%20")));
    // A preset needs no stop, so nothing is left for an automatic stop to send.
    EXPECT_TRUE(s27.stopText.isEmpty());

    // Runs in step with m_random. This works only because the command of 27 above draws no number;
    // a draw before this point would shift the values predicted below.
    ConnectionRandom same;
    same.Seed(77);
    const Sent s68 = Run(68, ptz::kPreset, QString::number(n));
    ASSERT_EQ(s68.requests, 1);
    // The number is divided by 65536 and written with six decimals, so a draw of 32768 would read
    // 0.500000.
    EXPECT_EQ(s68.path,
        kSerialWrite + QStringLiteral("07%20D0%2000%203C%2050%20") + byte(n)
            + QStringLiteral("%2000%20") + byte(sum) + QStringLiteral("%2000%2023&rnd=")
            + QString::number(same.Next() / 65536.0, 'f', 6));
    EXPECT_TRUE(s68.timers.empty());
    // The next command draws the next number; a stop sends nothing.
    const Sent left = Run(68, ptz::kPanLeft, kMenu);
    // This frame is fixed text in upper case, unlike the number and sum of a preset. Its sum
    // follows the same rule: D0 + 3C + 4B + BF + FF is 789, and 789 - 768 = 21 = 15 hex.
    EXPECT_EQ(left.path,
        kSerialWrite + QStringLiteral("07%20D0%2000%203C%204B%20BF%20FF%2015%2000%2023&rnd=")
            + QString::number(same.Next() / 65536.0, 'f', 6));
    EXPECT_EQ(Run(68, ptz::kMove, QStringLiteral("x")).requests, 0);
    EXPECT_EQ(Run(68, ptz::kZoom, kMenu).requests, 0);
}

TEST_F(PtzHeadWireIntegration, ViscaPagesPostAndGet)
{
    const QString ptzf = QStringLiteral("/command/ptzf.cgi");
    // The pad counts from 0 to 100 with y downwards. The AreaZoom rows fit x = (pad x - 50) * 6.4
    // and y = (50 - pad y) * 4.8, so 0,100 gives -320,-240. The AbsoluteZoom rows go from 4000 at
    // y 0 through 3000 at y 25 to 0000 at y 100, in four digits.
    struct Row {
        int protocol;
        int command;
        std::optional<QString> text;
        QPoint pad;
        QString method;
        QString path;
        QByteArray body;
        // Empty means that no stop is left, and the loop then expects no timer either. Where a
        // text is given, other rows hand it back through kMove to show how the stop itself goes
        // out.
        QString stopText;
    } const rows[] = {
        {18, ptz::kPanLeft, kMenu, {}, "POST", ptzf, "visca=8101060103030103FF",
            "visca=8101060103030303FF"},
        {18, ptz::kTiltDown, kMenu, {}, "POST", ptzf, "visca=8101060103030301FF",
            "visca=8101060103030303FF"},
        {18, ptz::kZoomOut, kMenu, {}, "POST", ptzf, "visca=8101040734FF", "visca=8101040700FF"},
        {18, ptz::kMove, QStringLiteral("visca=8101040700FF"), {}, "POST", ptzf,
            "visca=8101040700FF", ""},
        {18, ptz::kMove, std::nullopt, {50, 50}, "POST", ptzf, "AreaZoom=0,0,0,0", ""},
        {18, ptz::kMove, std::nullopt, {0, 100}, "POST", ptzf, "AreaZoom=-320,-240,0,0", ""},
        {18, ptz::kMove, std::nullopt, {100, 0}, "POST", ptzf, "AreaZoom=320,240,0,0", ""},
        {18, ptz::kZoom, kMenu, {0, 25}, "POST", ptzf, "AbsoluteZoom=3000", ""},
        {18, ptz::kZoom, kMenu, {0, 100}, "POST", ptzf, "AbsoluteZoom=0000", ""},
        {18, ptz::kPreset, QStringLiteral("5"), {}, "POST", "/command/presetposition.cgi",
            "PresetCall=5,12", ""},
        {18, ptz::kIrOn, kMenu, {}, "GET", ptzf, "", ""},
        {39, ptz::kPanRight, kMenu, {}, "GET", ptzf + "?Move=right,10", "", "Move=stop,motor"},
        {39, ptz::kTiltUp, kMenu, {}, "GET", ptzf + "?Move=up,10", "", "Move=stop,motor"},
        {39, ptz::kMove, QStringLiteral("Move=stop,motor"), {}, "GET", ptzf + "?Move=stop,motor",
            "", ""},
        // A zoom is posted; its stop goes out as a query.
        {39, ptz::kZoomIn, kMenu, {}, "POST", ptzf + "?", "visca=8101040724FF",
            "visca=8101040700FF"},
        {39, ptz::kMove, QStringLiteral("visca=8101040700FF"), {}, "GET",
            ptzf + "?visca=8101040700FF", "", ""},
        {39, ptz::kMove, std::nullopt, {}, "GET", "/command/presetposition.cgi?PresetCall=0,10", "",
            ""},
        {39, ptz::kZoom, kMenu, {0, 0}, "POST", ptzf + "?", "AbsoluteZoom=4000", ""},
        {39, ptz::kPreset, QStringLiteral("7"), {}, "GET",
            "/command/presetposition.cgi?PresetCall=7,10", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.protocol);
        SCOPED_TRACE(row.command);
        // Tells apart the three kMove rows of 18 that have no text: x is 50, 0 and 100.
        SCOPED_TRACE(row.pad.x());
        const Sent s = Run(row.protocol, row.command, row.text, row.pad);
        ASSERT_EQ(s.requests, 1);
        EXPECT_EQ(s.method, row.method);
        EXPECT_EQ(s.path, row.path);
        EXPECT_EQ(s.body, row.body);
        EXPECT_EQ(s.stopText, row.stopText);
        // Rows are of 18 or 39 only, so anything that is not 18 takes the 250 ms of 39.
        const uint32_t delay = row.protocol == 18 ? 800 : 250;
        EXPECT_EQ(s.timers,
            row.stopText.isEmpty() ? std::vector<uint32_t> {} : std::vector<uint32_t> {delay});
    }
}

// The cfg485 text on the main socket of a camera's streaming connection.
class PtzStreamHeadIntegration : public ::testing::Test {
protected:
    PtzStreamHeadIntegration() { RegisterStreamHeadProtocols(m_table); }

    // The length counts the text and the four bytes of the blank line closing it, but not the
    // header. The 2400 line settings take 54 bytes and a seven-byte frame 21 more, three
    // characters a byte, so the length sent is 75 + 4 = 79.
    static QByteArray Wire(const QByteArray& text)
    {
        return "CMD cfg485 CTP/1.0\r\nContent-Length: " + QByteArray::number(text.size() + 4)
            + "\r\n\r\n" + text + "\r\n\r\n";
    }
    // Waits for the camera's stream to hold `bytes`.
    bool Arrives(const QByteArray& bytes)
    {
        // Compares the whole stream of the newest connection, not its tail, so callers append each
        // message to what they expected before. A stray message from a command that should send
        // nothing therefore makes the next call fail.
        const bool arrived = WaitUntil(
            [&] {
                const auto s = m_camera.Streams();
                return !s.empty() && s.back() == bytes;
            },
            10000);
        // Shows what did arrive when the wait runs out; with no connection at all there is nothing
        // to print.
        if (!arrived && !m_camera.Streams().empty())
            ADD_FAILURE() << m_camera.Streams().back().toStdString();
        return arrived;
    }

    TempDataRoot m_root;
    zk::TestClock m_clock {1000};
    PtzProtocolTable m_table;
    PtzPadPosition m_pad;
    RecordingServer m_camera;
};

TEST_F(PtzStreamHeadIntegration, Cfg485TextOnTheMainSocket)
{
    // No connection, or one without its main socket: nothing is sent or held off.
    {
        FakePtzCamera lone(m_clock);
        PtzDispatcher p(lone, 106, m_table, m_pad);
        p.Command(ptz::kPanLeft, QStringLiteral(""));
        // The dispatcher already exists when the link is set, so it has to look up the camera's
        // connection on each command.
        lone.connection = std::make_shared<XServerLink>();
        p.Command(ptz::kPanLeft, QStringLiteral(""));
        EXPECT_TRUE(lone.HoldOffs().empty());
    }
    FakePtzCamera camera(m_clock);
    camera.connection = std::make_shared<XServerLink>();
    PtzDispatcher p106(camera, 106, m_table, m_pad);
    PtzDispatcher p91(camera, 91, m_table, m_pad);

    ConnectionThread connection(*camera.connection, m_camera.Port());
    // The connection comes up on another thread. Without this wait the first command could find no
    // main socket and be dropped, as in the block above.
    ASSERT_TRUE(WaitUntil([&] { return camera.connection->HasSocket(XServerLink::kMain); }, 10000));
    const QByteArray line2400 = "-bps 2400\r\n-databit 8\r\n-stopbit 1\r\n-parity 0\r\n-hexstr ";
    p106.Command(ptz::kPreset, QStringLiteral("3"));
    // The sum is 01 + 07 + 03 = 0B, and each byte is followed by a blank, the last one too.
    QByteArray expected = Wire(line2400 + "FF 01 00 07 00 03 0B ");
    ASSERT_TRUE(Arrives(expected));
    EXPECT_TRUE(p106.State().stopText.isEmpty());
    EXPECT_EQ(camera.HoldOffs(), std::vector<uint32_t> {10000}); // "presettime" 10 s

    // A preset past 8 sends nothing.
    p106.Command(ptz::kPreset, QStringLiteral("9"));
    // A move: its Pelco-D frame (sum of bytes 1-5), and the stop armed.
    p106.Command(ptz::kPanLeft, QStringLiteral(""));
    // Comes out as "FF 01 00 04 20 00 25 ", since 01 + 04 + 20 = 25 hex.
    QByteArray left;
    for (char c : PelcoD(1, 0x04, 0x20, 0))
        left += QByteArray(1, c).toHex().toUpper() + ' ';
    expected += Wire(line2400 + left);
    ASSERT_TRUE(Arrives(expected));
    // The state keeps the bare frame; the line settings and the header are put around it only when
    // the stop is sent.
    EXPECT_EQ(p106.State().stopText, QStringLiteral("FF 01 00 00 00 00 01 "));
    EXPECT_EQ(camera.Timers(), std::vector<uint32_t> {500});
    // Called directly in place of the timer, which the fake camera only records.
    p106.AutoStop();
    expected += Wire(line2400 + "FF 01 00 00 00 00 01 ");
    ASSERT_TRUE(Arrives(expected));

    const QByteArray line9600 = "-bps 9600\r\n-databit 8\r\n-stopbit 1\r\n-parity 0\r\n-hexstr ";
    p91.Command(ptz::kZoomIn, QStringLiteral(""));
    expected += Wire(line9600 + "FF 01 00 20 00 00 21 ");
    ASSERT_TRUE(Arrives(expected));
    EXPECT_EQ(p91.State().stopText, QStringLiteral("FF 01 00 00 00 00 01 "));
    // 91 frames a zoom as Pelco-D but a tilt in its A0 ... AF form. The stop text must change
    // along with it, or the stop would go out in the wrong form.
    p91.Command(ptz::kTiltUp, QStringLiteral(""));
    expected += Wire(line9600 + "A0 01 F0 10 0C 0C E1 AF ");
    ASSERT_TRUE(Arrives(expected));
    EXPECT_EQ(p91.State().stopText, QStringLiteral("A0 01 F0 00 0C FC 01 AF "));
    // Presets 0 to 8: byte 6 is the XOR of bytes 1 to 5.
    p91.Command(ptz::kPreset, QStringLiteral("8"));
    // 01 ^ 07 ^ 08 = 0E; the zero bytes change nothing.
    expected += Wire(line9600 + "A0 01 00 07 00 08 0E AF ");
    ASSERT_TRUE(Arrives(expected));
    // A command of no frame: the line settings alone; a bare 58690 nothing.
    p91.Command(ptz::kIrOn, QStringLiteral(""));
    // "-hexstr " with no digits after it: 54 bytes of text, so a length of 58.
    expected += Wire(line9600);
    ASSERT_TRUE(Arrives(expected));
    // A new dispatcher has no press or stop text behind it, which the one used so far would bring
    // along.
    PtzDispatcher bare(camera, 91, m_table, m_pad);
    bare.Command(ptz::kMove, std::nullopt);
    p91.Command(ptz::kZoom, QStringLiteral(""));
    p106.Command(ptz::kPreset, QStringLiteral("0"));
    // The preset 0 of 106 acts as a marker. It has to follow directly on the earlier text, which
    // shows that the two commands before it sent nothing.
    ASSERT_TRUE(Arrives(expected + Wire(line2400 + "FF 01 00 07 00 00 08 ")));
    // Both dispatchers shared the one connection; a reconnect would have added a second stream.
    EXPECT_EQ(m_camera.Streams().size(), 1u);
}

// A control connection that records what it was given; Queue answers from
// `accept`.
class RecordingActiSocket final : public IPtzActiSocket {
public:
    // Set to false to play a connection that has failed.
    bool accept = true;
    std::vector<QByteArray> packets;
    bool Queue(const QByteArray& packet) override
    {
        // Recorded before the answer is given, so a refused packet is in the list as well.
        packets.push_back(packet);
        return accept;
    }
};

TEST_F(PtzHeadWireIntegration, ActiPacketAfterALogin)
{
    // The blank here and the &, = and % in the password would break the query if sent raw; they
    // must arrive as %20, %26, %3D and %25.
    const QString user = QStringLiteral("ad min");
    const QString password = QStringLiteral("p&ss=w%rd");
    SetRegString(kRegistryRoot, kPtzCameraKey, user, QStringLiteral("ipid"));
    SetRegString(kRegistryRoot, kPtzCameraKey, password, QStringLiteral("ippw"));
    // Holds a share of each socket, so its packets can still be read after the dispatcher has let
    // go of it. The connect function refers to this list and the next by reference, so both must
    // outlive the commands.
    std::vector<std::shared_ptr<RecordingActiSocket>> sockets;
    std::vector<std::pair<QString, uint16_t>> targets;
    PtzActiServices services;
    services.loginClient = [] { return Client(); };
    services.loginPort = m_server.Port();
    services.connect = [&](IPtzCamera&, const QString& host, uint16_t port) {
        targets.emplace_back(host, port);
        auto socket = std::make_shared<RecordingActiSocket>();
        sockets.push_back(socket);
        return socket;
    };
    RegisterActiHeadProtocol(m_table, services);
    FakePtzCamera camera(m_clock); // no HTTP client of its own: 67 needs none
    PtzDispatcher dispatcher(camera, 67, m_table, m_pad);

    dispatcher.Command(ptz::kPanLeft, QStringLiteral(""));
    std::vector<SeenRequest> seen = m_server.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, QStringLiteral("GET"));
    EXPECT_EQ(seen[0].path,
        QStringLiteral("/cgi-bin/system?USER=ad%20min&PWD=p%26ss%3Dw%25rd&SYSTEM_PROPERTY"));
    // The login travels in the query alone, with no Authorization header beside it.
    EXPECT_TRUE(seen[0].Values(QStringLiteral("Authorization")).empty());
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_EQ(targets[0], std::make_pair(QStringLiteral("127.0.0.1"), m_server.Port()));
    const char head[] = {'A', 'C', 'T', 'i', '6', 0, 0, 0, 7, 0, 0, 0};
    // Built with an explicit size because the head contains zero bytes, which would otherwise end
    // it after "ACTi6".
    const QByteArray packetHead(head, sizeof head);
    ASSERT_EQ(sockets[0]->packets.size(), 1u);
    EXPECT_EQ(sockets[0]->packets[0], packetHead + PelcoD(1, 0x04, 0x24, 0));
    // 12 bytes of head and 7 of frame.
    EXPECT_EQ(sockets[0]->packets[0].size(), 19);
    // The stop frame in hex without its leading FF. The packet the automatic stop queues carries
    // the full frame again.
    EXPECT_EQ(dispatcher.State().stopText, QStringLiteral("010000000001"));
    EXPECT_EQ(camera.Timers(), std::vector<uint32_t> {500});

    // With the socket there: no login; the stop and a preset clear the stop text.
    dispatcher.AutoStop();
    dispatcher.Command(ptz::kPreset, QStringLiteral("6"));
    EXPECT_TRUE(dispatcher.State().stopText.isEmpty());
    dispatcher.Command(ptz::kZoom, QStringLiteral("")); // nothing
    // Still the one login from the first command: the open socket is used again.
    EXPECT_EQ(m_server.Requests().size(), 1u);
    // The move, the stop and the preset; kZoom added none.
    ASSERT_EQ(sockets[0]->packets.size(), 3u);
    EXPECT_EQ(sockets[0]->packets[1], packetHead + PelcoD(1, 0, 0, 0));
    EXPECT_EQ(sockets[0]->packets[2], packetHead + PelcoD(1, 0x07, 0, 6));

    // A connection that failed is dropped: the next command logs in anew.
    sockets[0]->accept = false;
    // This packet is refused, and the socket is given up within the same command.
    dispatcher.Command(ptz::kZoomIn, QStringLiteral(""));
    EXPECT_EQ(dispatcher.State().actiSocket, nullptr);
    dispatcher.Command(ptz::kZoomOut, QStringLiteral(""));
    EXPECT_EQ(m_server.Requests().size(), 2u);
    ASSERT_EQ(sockets.size(), 2u);
    // Only the zoom out is here: the refused zoom in is not sent again on the new connection.
    EXPECT_EQ(sockets[1]->packets, std::vector<QByteArray> {packetHead + PelcoD(1, 0x40, 0, 0)});

    // No factory: nothing is sent.
    PtzActiServices none;
    // Only the login part is filled in; `connect` stays empty. The registration has to come before
    // `other` is built, so that 67 is looked up with these services.
    none.loginClient = services.loginClient;
    none.loginPort = services.loginPort;
    RegisterActiHeadProtocol(m_table, none);
    PtzDispatcher other(camera, 67, m_table, m_pad);
    other.Command(ptz::kPanLeft, QStringLiteral(""));
    EXPECT_EQ(other.State().actiSocket, nullptr);

    // The password is in no file of the data root.
    QDirIterator files(m_root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile f(files.next());
        // A file that can't be opened fails the test instead of being passed over unread.
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        // Looks for the password in the escaped form in which the login request carried it.
        EXPECT_FALSE(bytes.contains("p%26ss%3Dw%25rd")) << f.fileName().toStdString();
    }
}

} // namespace
