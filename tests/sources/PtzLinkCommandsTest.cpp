// PTZ over the camera's streaming connection: the decoder packets and
// control texts at a fake camera through a connection handle, the request
// socket's packet and the RTSP texts through the real connection thread,
// and commands that keep flowing while that thread reconnects.
#include "sources/PtzWebCommands.h"

#include "platform/threads/Threads.h"
#include "sources/ConnectionPlan.h"
#include "sources/XServer.h"
#include "tests/sources/PtzTestSupport.h"
#include "tests/sources/XServerLinkTestSupport.h"
#include "tests/sources/XServerTestSupport.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QScopeGuard>

#include <atomic>
#include <thread>
#include <vector>

using namespace zk::test;

namespace {

// The packets as the cameras define them, written out here.
QByteArray Decoder(int command)
{
    // The command byte lands at index 23, the last of 24: four tag bytes, the 14, ten zeros, a 1,
    // three zeros, a 1, three zeros, then the command. SplitMain below tells this layout from the
    // longer one by the 14 at index 4.
    QByteArray p("MO_O", 4);
    p.append(char(14));
    p.append(10, '\0');
    p.append(char(1));
    p.append(3, '\0');
    p.append(char(1));
    p.append(3, '\0');
    p.append(char(command));
    return p;
}
QByteArray Parameter(int parameter, int value)
{
    // The same frame as Decoder with one more byte, 25 in all: 19 instead of 14 at index 4, 2
    // instead of 1 at indexes 15 and 19, then the parameter at 23 and its value at 24.
    QByteArray p("MO_O", 4);
    p.append(char(19));
    p.append(10, '\0');
    p.append(char(2));
    p.append(3, '\0');
    p.append(char(2));
    p.append(3, '\0');
    p.append(char(parameter));
    p.append(char(value));
    return p;
}

TEST(PtzLinkPackets, Layouts)
{
    // The expected side comes from the helpers above, not from the code under test. The single
    // bytes checked further down pin the offsets on their own, so a slip in the Parameter helper
    // would show too.
    EXPECT_EQ(DecoderCommandPacket(4), Decoder(4));
    EXPECT_EQ(DecoderCommandPacket(4).size(), 24);
    const QByteArray brightness = DecoderParameterPacket(1, 240);
    ASSERT_EQ(brightness.size(), 25);
    EXPECT_EQ(brightness, Parameter(1, 240));
    EXPECT_EQ(brightness[4], 19);
    EXPECT_EQ(brightness[15], 2);
    EXPECT_EQ(brightness[19], 2);
    EXPECT_EQ(brightness[23], 1);
    // 240 does not fit a signed char, where it would read as -16. The cast makes the comparison
    // hold whether char is signed or not.
    EXPECT_EQ(uint8_t(brightness[24]), 240);

    // One SETPTZ code with the preset passed in and the two bytes that differ between codes. Bytes
    // 28 and 31 are listed by hand, so the rule that fills them is checked against plain values.
    struct Case {
        uint8_t code;
        uint8_t preset;
        uint8_t byte28;
        uint8_t byte31;
    };
    // The first four codes leave byte 28 at 0, the last four need 2 there. Only code 10 is given a
    // preset here, and its 7 must come back in byte 31.
    for (const Case c :
        {Case {213, 0, 0, 0}, Case {203, 0, 0, 0}, Case {223, 0, 0, 0}, Case {233, 0, 0, 0},
            Case {189, 0, 2, 0}, Case {190, 0, 2, 0}, Case {10, 7, 2, 7}, Case {17, 0, 2, 0}}) {
        const QByteArray p = SetPtzPacket(c.code, c.preset);
        ASSERT_EQ(p.size(), 39);
        // Six tag bytes and 33 zeros make the 39 bytes; the assignments then fill the fixed
        // positions 15, 19, 23 and 32 and the three that depend on the case.
        QByteArray expected("SETPTZ", 6);
        expected.append(33, '\0');
        expected[15] = 1;
        expected[19] = 2;
        expected[23] = 1;
        expected[27] = char(c.code);
        expected[28] = char(c.byte28);
        expected[31] = char(c.byte31);
        expected[32] = 1;
        EXPECT_EQ(p, expected) << int(c.code);
    }
}

// Dispatchers of several protocols share one camera and one main socket here, so their packets end
// up in a single recorded stream in the order of the commands.
class PtzLinkIntegration : public ::testing::Test {
protected:
    void SetUp() override { RegisterLinkCommandProtocols(m_table); }

    // Waits until the fake camera's first connection has exactly `bytes`.
    bool Arrives(const QByteArray& bytes)
    {
        // The whole stream is compared, not its tail, so a test has to keep adding to its expected
        // bytes. One stray byte from a command that should send nothing makes this wait, and every
        // later one on the same stream, run into its 10 s limit.
        return WaitUntil(
            [&] {
                const std::vector<QByteArray> streams = m_camera.Streams();
                return !streams.empty() && streams[0] == bytes;
            },
            10000);
    }

    TempDataRoot m_root;
    RecordingServer m_camera;
    zk::TestClock m_clock {1000};
    PtzProtocolTable m_table;
    PtzPadPosition m_pad;
};

TEST_F(PtzLinkIntegration, DecoderPacketsAndControlTexts)
{
    auto http = std::make_shared<FakePtzHttp>();
    FakePtzCamera camera(m_clock, http);
    camera.connection = std::make_shared<XServerLink>();
    ConnectionThread connection(*camera.connection, m_camera.Port());
    // A command given before the main socket is there sends nothing and is not kept for later, as
    // NothingWithoutAConnection shows, so the test has to wait here first.
    ASSERT_TRUE(WaitUntil([&] { return camera.connection->HasSocket(XServerLink::kMain); }, 10000));

    PtzDispatcher decoder(camera, 43, m_table, m_pad);
    const QString menu = QStringLiteral("");
    decoder.Command(ptz::kBrightness0, menu);
    decoder.Command(ptz::kBrightness0 + 15, menu);
    // The brightness level is scaled by 16 on its way out: level 15 is sent as 240, while the
    // dispatcher's state keeps 15. Contrast and mode below go out unscaled, 6 as 6 and 2 as 2.
    QByteArray expected = Parameter(1, 0) + Parameter(1, 240);
    ASSERT_TRUE(Arrives(expected));
    EXPECT_EQ(decoder.State().brightness, 15);
    decoder.Command(ptz::kContrast0 + 6, menu);
    decoder.Command(ptz::kMode50Hz + 2, menu);
    expected += Parameter(2, 6) + Parameter(3, 2);
    for (const char* preset : {"0", "1", "4"})
        decoder.Command(ptz::kPreset, QString::fromLatin1(preset));
    // Presets step by two from 31: preset 1 gives 31 and preset 4 gives 31 + 2 * 3 = 37. Preset 0
    // is held at the first one and also gives 31.
    expected += Decoder(31) + Decoder(31) + Decoder(37);
    decoder.Command(ptz::kZoom, menu); // nothing
    ASSERT_TRUE(Arrives(expected));
    // Seven commands were sent: two for brightness, one each for contrast and mode, and three
    // presets. The zoom in between must add neither bytes nor a hold-off.
    EXPECT_EQ(camera.HoldOffs().size(), 7u);
    EXPECT_TRUE(http->paths.empty());

    // A strip press of pan left, then its release 250 ms later: the stop.
    decoder.Command(ptz::kPanLeft, std::nullopt);
    // A command without a text counts as a press, and the state remembers what will stop it. The
    // second call with the same command is taken as the release and sends that stop, here decoder
    // command 1, instead of moving again.
    EXPECT_EQ(decoder.State().stopText, QStringLiteral("1"));
    m_clock.Advance(250);
    decoder.Command(ptz::kPanLeft, std::nullopt);
    expected += Decoder(4) + Decoder(1);
    decoder.Command(ptz::kZoomOut, menu);
    expected += Decoder(18);
    ASSERT_TRUE(Arrives(expected));
    EXPECT_EQ(decoder.State().stopText, QStringLiteral("19"));
    // Zoom out was given with a text, so no release will follow. The stop is left to a timer, and
    // 333 is the delay asked of the camera for it.
    EXPECT_EQ(camera.Timers().back(), 333u);

    // Infrared: 108 keeps command 1 and asks for its LED mode; the others
    // ask for their decoder command.
    PtzDispatcher zmodo(camera, 108, m_table, m_pad);
    zmodo.Command(ptz::kIrOn, menu);
    decoder.Command(ptz::kIrOff, menu);
    // Each infrared command has two halves, a packet on the connection and an HTTP request. Both
    // dispatchers write to the same stream, so 1 from protocol 108 is followed by 94 from protocol
    // 43.
    expected += Decoder(1) + Decoder(94);
    ASSERT_TRUE(Arrives(expected));
    EXPECT_EQ(http->paths,
        (std::vector<QString> {QStringLiteral("/set_misc.cgi?led_mode=0"),
            QStringLiteral("/decoder_control.cgi?command=94")}));

    // Protocol 86's control texts.
    PtzDispatcher grandstream(camera, 86, m_table, m_pad);
    grandstream.Command(ptz::kPanLeft, menu);
    EXPECT_EQ(grandstream.State().stopText, QStringLiteral("yes"));
    grandstream.Command(ptz::kZoomOut, menu);
    grandstream.Command(ptz::kMove, QStringLiteral("yes"));
    grandstream.Command(ptz::kPreset, QStringLiteral("2")); // nothing
    // The three texts are pan left, zoom out and the stop. The move with the text "yes" is that
    // stop, the same word the state held after pan left, and it leaves the stop text empty.
    expected += "CMD:PTZ MCTP/1.0\n@0@3@32\nEND\n"
                "CMD:PTZ MCTP/1.0\n@0@10@32\nEND\n"
                "CMD:PTZ MCTP/1.0\n@0@0@0\nEND\n";
    ASSERT_TRUE(Arrives(expected));
    EXPECT_TRUE(grandstream.State().stopText.isEmpty());

    // 100 without a request socket, 65 without an RTSP connection behind
    // the main socket, and the Veo protocol without its socket: nothing.
    PtzDispatcher video(camera, 100, m_table, m_pad);
    video.Command(ptz::kPreset, QStringLiteral("7"));
    PtzDispatcher veo(camera, 4, m_table, m_pad);
    veo.Command(ptz::kPanLeft, menu);
    // Taken after the two silent commands, so that the tilt alone accounts for the one hold-off
    // added below.
    const size_t holdOffs = camera.HoldOffs().size();
    decoder.Command(ptz::kTiltDown, menu);
    // The tilt packet is a marker. Bytes on one connection arrive in order, so once it follows
    // directly on the earlier bytes, the commands before it have put nothing on this stream.
    expected += Decoder(2);
    ASSERT_TRUE(Arrives(expected));
    EXPECT_EQ(camera.HoldOffs().size(), holdOffs + 1);
    EXPECT_EQ(m_camera.Streams().size(), 1u);
    EXPECT_TRUE(camera.Logs().empty());
}

TEST_F(PtzLinkIntegration, NothingWithoutAConnection)
{
    auto http = std::make_shared<FakePtzHttp>();
    FakePtzCamera camera(m_clock, http);
    // The camera has been given no connection handle yet, so moves, infrared, presets and zoom all
    // have to end quietly for protocols that need one.
    for (const int protocol : {33, 108, 4, 65, 82, 86, 100}) {
        PtzDispatcher dispatcher(camera, protocol, m_table, m_pad);
        for (const int command : {ptz::kPanLeft, ptz::kIrOn, ptz::kPreset, ptz::kZoomIn})
            dispatcher.Command(command, QStringLiteral("3"));
    }
    // A handle whose connection has no socket yet.
    camera.connection = std::make_shared<XServerLink>();
    PtzDispatcher late(camera, 108, m_table, m_pad);
    // With a socket, protocol 108 also asks for its LED mode over HTTP. Without one that half must
    // not happen either, which is why the HTTP side is checked as well as the hold-offs and logs.
    late.Command(ptz::kIrOn, QStringLiteral(""));
    EXPECT_TRUE(http->paths.empty());
    EXPECT_TRUE(http->connects.empty());
    EXPECT_TRUE(camera.HoldOffs().empty());
    EXPECT_TRUE(camera.Logs().empty());
}

// A connection's bytes: whole packets and texts of ours between the
// connection's own requests. False when anything is torn.
bool SplitMain(const QByteArray& stream, std::vector<int>& cseqs, std::vector<QByteArray>& ours)
{
    qsizetype at = 0;
    while (at < stream.size()) {
        const QByteArray rest = stream.mid(at);
        if (rest.startsWith("MO_O")) {
            // Byte 4 decides the length, 14 for 24 bytes and otherwise 25. A tail of just the four
            // tag bytes has no byte 4, takes 25 and is then rejected as too short.
            const qsizetype size = rest.size() > 4 && rest[4] == 14 ? 24 : 25;
            if (rest.size() < size)
                return false;
            ours.push_back(rest.left(size));
            at += size;
            continue;
        }
        const qsizetype end = stream.indexOf("\r\n\r\n", at);
        if (end < 0)
            return false;
        // The head keeps its closing blank line, four bytes, so that the body starts at end + 4.
        const QByteArray head = stream.mid(at, end + 4 - at);
        if (!head.startsWith("SET_PARAMETER ") && !head.startsWith("DESCRIBE "))
            return false;
        // Stays 0 when a request has no Content-Length line, and the next item then starts right
        // behind the head.
        int length = 0;
        // Splitting at the line feed leaves a carriage return on each line; trimmed() removes it
        // before the number is read. The offsets 6 and 16 are the lengths of the two header names
        // with colon and space.
        for (const QByteArray& line : head.split('\n')) {
            if (line.startsWith("CSeq: "))
                cseqs.push_back(line.mid(6).trimmed().toInt());
            if (line.startsWith("Content-Length: "))
                length = line.mid(16).trimmed().toInt();
        }
        // Only SET_PARAMETER bodies count as ours. A DESCRIBE belongs to the connection itself,
        // but its CSeq has been collected above all the same, since both kinds share one
        // numbering.
        if (head.startsWith("SET_PARAMETER "))
            ours.push_back(stream.mid(end + 4, length));
        at = end + 4 + length;
    }
    return true;
}

// Takes a request socket's stream apart into 39-byte SETPTZ packets, collected in `ours`, and the
// connection's own bytes `own`, which are skipped. Anything else, or a packet cut short, gives
// false. `own` must not be empty: an empty prefix matches everywhere and the position would stop
// moving.
bool SplitRequestSocket(
    const QByteArray& stream, const QByteArray& own, std::vector<QByteArray>& ours)
{
    qsizetype at = 0;
    while (at < stream.size()) {
        const QByteArray rest = stream.mid(at);
        if (rest.startsWith("SETPTZ")) {
            if (rest.size() < 39)
                return false;
            ours.push_back(rest.left(39));
            at += 39;
        } else if (rest.startsWith(own)) {
            at += own.size();
        } else {
            return false;
        }
    }
    return true;
}

// The real connection thread of a model with a request socket and RTSP on
// its main socket.
class PtzRealConnectionIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        // All settings are stored before the thread starts. "ip_port2" leads the main socket to
        // m_video, and the PTZ key's "altip", switched on by "useport", leads the request socket
        // to m_command, so each socket has its own recording.
        SetCameraNumber("ip_device", 314);
        SetCameraText("ip", QStringLiteral("127.0.0.1"));
        SetCameraNumber("ip_port2", m_video.Port());
        SetCameraText("ipid", QStringLiteral("user"));
        SetCameraText("ippw", QStringLiteral("pass"));
        const QString ptzKey = kCameraKey + QStringLiteral("\\PTZ");
        SetRegDword(kRegistryRoot, ptzKey, QStringLiteral("useport"), 1);
        SetRegString(kRegistryRoot, ptzKey, QStringLiteral("127.0.0.1:%1").arg(m_command.Port()),
            QStringLiteral("altip"));
        RegisterIpCamFamilies(m_factory);
        m_services.camera = &m_xcamera;
        m_services.factory = &m_factory;
        m_server = std::make_shared<CXServer>(m_services);
        // The lambda holds its own shared pointer, so the server does not depend on m_server alone
        // while the thread runs it.
        m_thread = std::make_unique<zk::WorkerThread>(
            "xserver", [server = m_server] { return server->RunThread(); });
        ASSERT_TRUE(m_thread->Resume());
        RegisterLinkCommandProtocols(m_table);
        m_ptz.connection = m_server->Link();
        ASSERT_TRUE(WaitUntil(BothPublished(), 10000));
    }
    void TearDown() override
    {
        // A test that has already joined the thread resets m_thread, and there is nothing left to
        // stop.
        if (m_thread) {
            m_server->RequestQuit();
            EXPECT_TRUE(m_thread->Join(10000));
        }
    }
    std::function<bool()> BothPublished()
    {
        // The predicate keeps the link itself, so it can be polled across reconnects: the handle
        // stays the same while the sockets behind it are replaced.
        return [link = m_server->Link()] {
            return link->HasSocket(XServerLink::kMain) && link->HasSocket(XServerLink::kRequest);
        };
    }
    // Our packets and texts on each socket, over every connection, once the
    // last one holds `last`; false when a stream is torn.
    bool Collect(std::vector<QByteArray>& main, std::vector<QByteArray>& request,
        std::vector<std::vector<int>>& cseqs)
    {
        const QByteArray own
            = BasicCredentials(QStringLiteral("user"), QStringLiteral("pass")).toLatin1();
        for (const QByteArray& s : m_video.Streams()) {
            // Each connection gets its own list of CSeq numbers, because they are compared only
            // within one connection.
            cseqs.emplace_back();
            if (!SplitMain(s, cseqs.back(), main))
                return false;
        }
        for (const QByteArray& s : m_command.Streams())
            if (!SplitRequestSocket(s, own, request))
                return false;
        return true;
    }

    TempDataRoot m_root;
    RecordingServer m_video;
    RecordingServer m_command;
    FakeCamera m_xcamera;
    ConnectionFactory m_factory;
    XServerServices m_services;
    std::shared_ptr<CXServer> m_server;
    std::unique_ptr<zk::WorkerThread> m_thread;
    zk::TestClock m_clock {1000};
    FakePtzCamera m_ptz {m_clock};
    PtzProtocolTable m_table;
    PtzPadPosition m_pad;
};

TEST_F(PtzRealConnectionIntegration, SetPtzOnTheRequestSocketAndRtspTexts)
{
    PtzDispatcher video(m_ptz, 100, m_table, m_pad);
    video.Command(ptz::kPreset, QStringLiteral("7"));
    video.Command(ptz::kPanLeft, QStringLiteral(""));
    video.Command(ptz::kMove, QStringLiteral("yes")); // the stop
    // A move with "yes" is the stop and a move without a text is a pad move, which this protocol
    // does not send. It also takes no hold-off, so `video` accounts for three of the seven counted
    // at the end.
    video.Command(ptz::kMove, std::nullopt); // nothing

    PtzDispatcher launch(m_ptz, 65, m_table, m_pad);
    launch.Command(ptz::kZoomIn, std::nullopt);
    EXPECT_EQ(launch.State().stopText, QStringLiteral("zoomaddstop"));
    m_clock.Advance(250);
    launch.Command(ptz::kZoomIn, std::nullopt); // the release
    launch.Command(ptz::kPreset, QStringLiteral("4"));
    PtzDispatcher ezcam(m_ptz, 82, m_table, m_pad);
    ezcam.Command(ptz::kTiltUp, QStringLiteral(""));
    EXPECT_EQ(ezcam.State().stopText, QStringLiteral("stop"));

    // In the order of the commands: the zoom press, its release, the preset, then the tilt of
    // protocol 82, which has a text form of its own.
    const std::vector<QByteArray> texts {"ptzcommand: zoomadd\r\nptzvalue: 5\r\n",
        "ptzcommand: zoomaddstop\r\nptzvalue: 0\r\n", "ptzcommand: gotopreset\r\nptzvalue: 4\r\n",
        "cmd=ptz\r\ndir=up\r\n"};
    std::vector<QByteArray> main;
    std::vector<QByteArray> request;
    std::vector<std::vector<int>> cseqs;
    ASSERT_TRUE(WaitUntil(
        [&] {
            // Collect appends, so each poll starts from empty lists. A stream caught halfway
            // through a packet makes it return false, which here only means another try.
            main.clear();
            request.clear();
            cseqs.clear();
            return Collect(main, request, cseqs) && main.size() >= texts.size()
                && request.size() >= 3;
        },
        10000));
    EXPECT_EQ(main, texts);
    ASSERT_EQ(request.size(), 3u);
    EXPECT_EQ(request[0], SetPtzPacket(10, 7));
    EXPECT_EQ(uint8_t(request[0][27]), 10);
    EXPECT_EQ(uint8_t(request[0][28]), 2);
    EXPECT_EQ(uint8_t(request[0][31]), 7);
    EXPECT_EQ(request[1], SetPtzPacket(213, 0));
    EXPECT_EQ(request[2], SetPtzPacket(17, 0));
    // The connection's own requests and ours share one rising sequence.
    for (const std::vector<int>& sequence : cseqs) {
        // Fewer than two numbers could not show a rise. The comparison is strict, so a number used
        // twice fails too.
        ASSERT_GE(sequence.size(), 2u);
        for (size_t i = 1; i < sequence.size(); ++i)
            EXPECT_GT(sequence[i], sequence[i - 1]);
    }
    EXPECT_EQ(m_ptz.HoldOffs().size(), 7u);
}

// Commands keep flowing while the connection is made again and again: each
// packet arrives whole or not at all.
TEST_F(PtzRealConnectionIntegration, CommandsThroughReconnects)
{
    // Shared with the command thread, which reads it before each round; clearing it is what lets
    // the join below return.
    std::atomic<bool> running {true};
    std::thread commands([&] {
        PtzDispatcher decoder(m_ptz, 33, m_table, m_pad);
        PtzDispatcher video(m_ptz, 100, m_table, m_pad);
        PtzDispatcher launch(m_ptz, 65, m_table, m_pad);
        for (int n = 0; running.load(); ++n) {
            decoder.Command(ptz::kPreset, QString::number(n % 50));
            // The preset travels in a single byte of the SETPTZ packet, so it is kept below 200,
            // while the RTSP text below can take the growing number as it is.
            video.Command(ptz::kPreset, QString::number(n % 200));
            launch.Command(ptz::kPreset, QString::number(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Each connection is replaced once commands have reached it.
    size_t replaced = 0;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(WaitUntil(
            [&] {
                // The newest stream must be one opened after the last reconnect request and must
                // already hold a decoder packet. Six rounds therefore give at least six entries in
                // `main`, the number checked at the end.
                const auto s = m_video.Streams();
                return s.size() > replaced && s.back().contains("MO_O");
            },
            10000))
            << i;
        replaced = m_video.Streams().size();
        m_server->RequestReconnect();
    }
    running = false;
    commands.join();
    // Read before the request: the sockets of the old connection may still be published, so
    // BothPublished alone could succeed at once without a new connection.
    const uint64_t connects = m_server->Connects();
    m_server->RequestReconnect();
    ASSERT_TRUE(
        WaitUntil([&] { return m_server->Connects() > connects && BothPublished()(); }, 10000));
    PtzDispatcher last(m_ptz, 33, m_table, m_pad);
    last.Command(ptz::kPreset, QStringLiteral("2"));
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto s = m_video.Streams();
            // Preset 2 is decoder command 31 + 2 = 33.
            return !s.empty() && s.back().contains(Decoder(33));
        },
        10000));
    // The thread is joined before the streams are examined, so the connection writes nothing more
    // while Collect reads them. The reset tells TearDown that this is done.
    m_server->RequestQuit();
    ASSERT_TRUE(m_thread->Join(10000));
    m_thread.reset();

    std::vector<QByteArray> main;
    std::vector<QByteArray> request;
    std::vector<std::vector<int>> cseqs;
    ASSERT_TRUE(Collect(main, request, cseqs));
    EXPECT_GE(main.size(), 6u);
    // Only presets were sent, so a decoder packet here has 24 bytes, not the 25 of a parameter
    // packet.
    for (const QByteArray& m : main)
        EXPECT_TRUE(
            m.startsWith("MO_O") ? m.size() == 24 : m.startsWith("ptzcommand: gotopreset\r\n"));
    for (const QByteArray& r : request)
        EXPECT_EQ(r.left(27), SetPtzPacket(10, 0).left(27));
}

} // namespace
