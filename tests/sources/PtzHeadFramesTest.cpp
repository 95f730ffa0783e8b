/*
 * Checks the bytes and request paths that steer camera heads at three levels. SerialHeadFrame is
 * called directly for Pelco-D, Pelco-P and Visca; the tunnel builders run through Build on a state
 * made by hand; and whole commands go through PtzDispatcher to serial ports backed by
 * pseudo-terminals. Expected Pelco frames come from two small helpers, and a few literal frames
 * check those helpers as well as the builders. Beside the bytes, the tests follow the stop text,
 * which a movement leaves in the state and which kMove later turns into the frame that ends it.
 * The serial tests must write the registry settings before the command that reads them.
 */
#include "sources/PtzHeadFrames.h"

#include "platform/serial/SerialPortPool.h"
#include "sources/ConnectionPlan.h"
#include "tests/sources/PtzTestSupport.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <map>

using namespace zk::test;

#include <initializer_list>
#include <optional>

namespace {

using Stop = PtzHeadFrame::Stop;

// Takes ints so that values above 127, such as 0xFF, can stand in a braced list; as char they
// would be narrowing errors. The cast keeps the low eight bits.
QByteArray Bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

// The frame rules, written out here: Pelco-D sums bytes 1-5, Pelco-P XORs
// bytes 0-6.
QByteArray ExpectedPelcoD(int address, int code, int data1, int data2)
{
    // The leading 0xFF stays out of the sum, and the literal 0 is byte 2. Pan left at address 3
    // gives 3 + 4 + 0x24 + 0 = 0x2B, the last byte of the literal frame in KnownFrames.
    const int sum = (address + 0 + code + data1 + data2) % 256;
    return Bytes({0xFF, address, 0, code, data1, data2, sum});
}
QByteArray ExpectedPelcoP(int code, int data3, int data4)
{
    // Both framing bytes take part here, unlike in Pelco-D. 0xA0 ^ 0xAF is 0x0F, so tilt up gives
    // 0x0F ^ 0x08 ^ 0x24 = 0x23, and a frame of zeros ends in 0x0F.
    const int x = 0xA0 ^ 0 ^ 0 ^ code ^ data3 ^ data4 ^ 0xAF;
    return Bytes({0xA0, 0, 0, code, data3, data4, 0xAF, x});
}

// One row serves both Pelco protocols, as they differ in framing, address and checksum but carry
// the same code and data bytes.
struct PelcoRow {
    int command;
    // No text and a given text are separate cases: kMove without text sends the frame of preset 1,
    // while kMove with "stop" sends zeros.
    std::optional<QString> text;
    int code;
    int pan;
    // The second data byte: the tilt speed for a tilt, the preset number for a preset.
    int last;
    Stop stop;
};

// Each row expects a full frame, even zoom and IR on, whose code and data are zero. Preset numbers
// keep only their low byte, so 258 is sent as 258 - 256 = 2. The pan, tilt and zoom moves leave
// the stop text unchanged, which is why a later release on a Pelco head has nothing to send.
const PelcoRow kPelcoRows[] = {
    {ptz::kPanLeft, std::nullopt, 0x04, 0x24, 0, Stop::Unchanged},
    {ptz::kPanRight, std::nullopt, 0x02, 0x24, 0, Stop::Unchanged},
    {ptz::kTiltUp, std::nullopt, 0x08, 0, 0x24, Stop::Unchanged},
    {ptz::kTiltDown, std::nullopt, 0x10, 0, 0x24, Stop::Unchanged},
    {ptz::kMove, std::nullopt, 0x07, 0, 1, Stop::Cleared},
    {ptz::kMove, QStringLiteral("stop"), 0, 0, 0, Stop::Cleared},
    {ptz::kZoom, std::nullopt, 0, 0, 0, Stop::Cleared},
    {ptz::kZoomIn, std::nullopt, 0x20, 0, 0, Stop::Unchanged},
    {ptz::kZoomOut, std::nullopt, 0x40, 0, 0, Stop::Unchanged},
    {ptz::kPreset, QStringLiteral("1"), 0x07, 0, 1, Stop::Cleared},
    {ptz::kPreset, QStringLiteral("2"), 0x07, 0, 2, Stop::Cleared},
    {ptz::kPreset, QStringLiteral("255"), 0x07, 0, 255, Stop::Cleared},
    {ptz::kPreset, QStringLiteral("258"), 0x07, 0, 2, Stop::Cleared},
    {ptz::kIrOn, std::nullopt, 0, 0, 0, Stop::Unchanged},
};

TEST(PtzHeadFramesTest, PelcoDAndPelcoPRows)
{
    for (const PelcoRow& row : kPelcoRows) {
        SCOPED_TRACE(row.command);
        SCOPED_TRACE(row.text.value_or(QStringLiteral("(none)")).toStdString());
        const PtzHeadFrame d = SerialHeadFrame(ptzframe::kPelcoD, 3, row.command, row.text);
        // Compared as spaced hex so that a failure prints readable bytes.
        EXPECT_EQ(d.bytes.toHex(' '), ExpectedPelcoD(3, row.code, row.pan, row.last).toHex(' '));
        EXPECT_EQ(d.stop, row.stop);
        // Pelco-P is addressed as 0 whatever the head's address.
        const PtzHeadFrame p = SerialHeadFrame(ptzframe::kPelcoP, 5, row.command, row.text);
        EXPECT_EQ(p.bytes.toHex(' '), ExpectedPelcoP(row.code, row.pan, row.last).toHex(' '));
        EXPECT_EQ(p.stop, row.stop);
    }
}

// The frames are spelled out in full so that a mistake made both in a helper above and in the
// builder would still show.
TEST(PtzHeadFramesTest, KnownFrames)
{
    EXPECT_EQ(SerialHeadFrame(ptzframe::kPelcoD, 3, ptz::kPanLeft, std::nullopt).bytes,
        Bytes({0xFF, 0x03, 0x00, 0x04, 0x24, 0x00, 0x2B}));
    EXPECT_EQ(SerialHeadFrame(ptzframe::kPelcoP, 3, ptz::kTiltUp, std::nullopt).bytes,
        Bytes({0xA0, 0x00, 0x00, 0x08, 0x00, 0x24, 0xAF, 0x23}));
    // The address keeps its low three bits: 9 & 7 = 1, so the first byte is 0x80 | 1 = 0x81. The
    // cast matches the char that at() returns, which may be signed.
    EXPECT_EQ(
        SerialHeadFrame(ptzframe::kVisca, 9, ptz::kZoomIn, std::nullopt).bytes.at(0), char(0x81));
    // A kind that is none of the three protocols must give an empty frame, not a default one.
    for (int kind : {3, -1})
        EXPECT_TRUE(SerialHeadFrame(kind, 1, ptz::kPanLeft, std::nullopt).bytes.isEmpty()) << kind;
}

TEST(PtzHeadFramesTest, ViscaRows)
{
    struct Row {
        int command;
        std::optional<QString> text;
        QByteArray rest; // after the address byte and 01; empty: nothing sent
        Stop stop;
        // The text that kMove needs to end this movement: "pt" selects the pan and tilt stop and
        // "z" the zoom stop, as the two kMove rows show.
        QString stopText;
    } const rows[] = {
        {ptz::kPanLeft, std::nullopt, Bytes({6, 1, 0x10, 0x10, 1, 3, 0xFF}), Stop::Set,
            QStringLiteral("pt")},
        {ptz::kPanRight, std::nullopt, Bytes({6, 1, 0x10, 0x10, 2, 3, 0xFF}), Stop::Set,
            QStringLiteral("pt")},
        {ptz::kTiltUp, std::nullopt, Bytes({6, 1, 0x10, 0x10, 3, 1, 0xFF}), Stop::Set,
            QStringLiteral("pt")},
        {ptz::kTiltDown, std::nullopt, Bytes({6, 1, 0x10, 0x10, 3, 2, 0xFF}), Stop::Set,
            QStringLiteral("pt")},
        {ptz::kMove, QStringLiteral("pt"), Bytes({6, 1, 0x18, 0x18, 3, 3, 0xFF}), Stop::Cleared,
            {}},
        {ptz::kMove, QStringLiteral("z"), Bytes({4, 7, 0, 0xFF}), Stop::Cleared, {}},
        {ptz::kMove, std::nullopt, {}, Stop::Unchanged, {}},
        {ptz::kZoom, std::nullopt, {}, Stop::Unchanged, {}},
        {ptz::kZoomIn, std::nullopt, Bytes({4, 7, 0x22, 0xFF}), Stop::Set, QStringLiteral("z")},
        {ptz::kZoomOut, std::nullopt, Bytes({4, 7, 0x32, 0xFF}), Stop::Set, QStringLiteral("z")},
        {ptz::kPreset, QStringLiteral("1"), Bytes({4, 0x3F, 2, 0, 0xFF}), Stop::Unchanged, {}},
        {ptz::kPreset, QStringLiteral("2"), Bytes({4, 0x3F, 2, 1, 0xFF}), Stop::Unchanged, {}},
        {ptz::kPreset, QStringLiteral("128"), Bytes({4, 0x3F, 2, 127, 0xFF}), Stop::Unchanged, {}},
        {ptz::kPreset, QStringLiteral("255"), {}, Stop::Unchanged, {}},
        {ptz::kPreset, QStringLiteral("0"), {}, Stop::Unchanged, {}},
        {ptz::kIrOn, std::nullopt, Bytes({0xFF}), Stop::Unchanged, {}},
    };
    // Visca presets count from zero, so "1" sends 0 and "128" sends 127; "0" and "255" send
    // nothing. IR on still sends a frame, made of the two leading bytes and the closing 0xFF.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        SCOPED_TRACE(row.text.value_or(QStringLiteral("(none)")).toStdString());
        const PtzHeadFrame f = SerialHeadFrame(ptzframe::kVisca, 9, row.command, row.text);
        // An empty rest means the whole frame is empty, so the two leading bytes must not be added
        // in that case.
        const QByteArray expected
            = row.rest.isEmpty() ? QByteArray() : Bytes({0x80 | (9 & 7), 0x01}) + row.rest;
        EXPECT_EQ(f.bytes.toHex(' '), expected.toHex(' '));
        EXPECT_EQ(f.stop, row.stop);
        EXPECT_EQ(f.stopText, row.stopText);
    }
}

// Runs one command of a tunnel protocol's builder from a given stop text.
std::pair<PtzRequest, PtzState> Build(int protocol, int command, std::optional<QString> text)
{
    // A fresh table and state for each call keep one row's stop text from reaching the next. The
    // lookup result is used unchecked, so the protocol must be one that the registration adds.
    PtzProtocolTable table;
    ConnectionRandom random;
    RegisterTunnelHeadProtocols(table, random);
    PtzCall call;
    call.command = command;
    call.text = std::move(text);
    PtzState state;
    // A marker that no builder writes: it tells a builder that leaves the stop text alone from one
    // that clears or replaces it.
    state.stopText = QStringLiteral("before");
    PtzRequest request;
    table.Find(protocol)->build(call, state, request);
    return {request, state};
}

TEST(PtzTunnelProtocols, Protocol12CarriesPelcoPAndProtocol40PelcoD)
{
    struct Row {
        int command;
        std::optional<QString> text;
        int code; // -1: nothing sent
        int pan;
        int tilt;
        // True if the command empties the stop text; otherwise the builder must have replaced the
        // marker with the protocol's stop frame, even where no request is sent.
        bool cleared;
    } const rows12[] = {
        {ptz::kPanLeft, std::nullopt, 0x04, 0x08, 0, false},
        {ptz::kPanRight, std::nullopt, 0x02, 0x08, 0, false},
        {ptz::kTiltUp, std::nullopt, 0x08, 0, 0x08, false},
        {ptz::kTiltDown, std::nullopt, 0x10, 0, 0x08, false},
        {ptz::kZoomIn, std::nullopt, 0x20, 0, 0, false},
        {ptz::kZoomOut, std::nullopt, 0x40, 0, 0, false},
        {ptz::kMove, QStringLiteral("x"), 0, 0, 0, true},
        {ptz::kMove, std::nullopt, 0, 0, 0, true},
        {ptz::kZoom, std::nullopt, -1, 0, 0, false},
        {ptz::kPreset, QStringLiteral("3"), -1, 0, 0, false},
        {ptz::kIrOn, std::nullopt, 0, 0, 0, false},
    };
    for (const Row& row : rows12) {
        SCOPED_TRACE(row.command);
        const auto [request, state] = Build(12, row.command, row.text);
        const QString expected = row.code < 0 ? QString()
                                              : QStringLiteral("/ptzcmd&baud=9600n81&cmd=0x")
                + QString::fromLatin1(ExpectedPelcoP(row.code, row.pan, row.tilt).toHex());
        EXPECT_EQ(request.path, expected);
        // The stop text is the Pelco-P frame of zeros in hex. Zoom and preset have an empty path
        // here and still store it.
        EXPECT_EQ(state.stopText, row.cleared ? QString() : QStringLiteral("a00000000000af0f"));
        EXPECT_EQ(request.delayMs, 500u);
    }
    // Checks the helper against a literal: 0x0F ^ 0x04 ^ 0x08 = 0x03.
    EXPECT_EQ(Build(12, ptz::kPanLeft, std::nullopt).first.path,
        QStringLiteral("/ptzcmd&baud=9600n81&cmd=0xa00000040800af03"));

    // Differs from protocol 12 in more than the framing: the speed is 0x1F, kZoom sends a frame of
    // zeros, and a preset is sent and clears the stop text.
    const Row rows40[] = {
        {ptz::kPanLeft, std::nullopt, 0x04, 0x1F, 0, false},
        {ptz::kPanRight, std::nullopt, 0x02, 0x1F, 0, false},
        {ptz::kTiltUp, std::nullopt, 0x08, 0, 0x1F, false},
        {ptz::kTiltDown, std::nullopt, 0x10, 0, 0x1F, false},
        {ptz::kZoomIn, std::nullopt, 0x20, 0, 0, false},
        {ptz::kZoomOut, std::nullopt, 0x40, 0, 0, false},
        {ptz::kMove, QStringLiteral("x"), 0, 0, 0, true},
        {ptz::kMove, std::nullopt, 0, 0, 0, true},
        {ptz::kZoom, std::nullopt, 0, 0, 0, false},
        {ptz::kPreset, QStringLiteral("9"), 0x07, 0, 9, true},
    };
    for (const Row& row : rows40) {
        SCOPED_TRACE(row.command);
        const auto [request, state] = Build(40, row.command, row.text);
        EXPECT_EQ(request.path,
            QStringLiteral("/ptzcmd&baud=2400n81&cmd=0x")
                + QString::fromLatin1(ExpectedPelcoD(1, row.code, row.pan, row.tilt).toHex()));
        // The stored text has six bytes, without the ff that opens the frame in the path. kMove
        // does not depend on it: with "x" or with no text it sends the full frame of zeros.
        EXPECT_EQ(state.stopText, row.cleared ? QString() : QStringLiteral("010000000001"));
        // Only zooming in or out shortens the delay to 250; kZoom itself keeps 500. Protocol 12
        // uses 500 for zooming too.
        const bool zoom = row.command == ptz::kZoomIn || row.command == ptz::kZoomOut;
        EXPECT_EQ(request.delayMs, zoom ? 250u : 500u);
    }
}

TEST(PtzTunnelProtocols, Protocol73FixedFrames)
{
    const QString base = QStringLiteral("/ptzcmd&baud=9600n81&cmd=0x");
    const QString moveStop = QStringLiteral("a001f0000cfc01af");
    // A Pelco-D frame of zeros at address 1, so its sum is 1. Moves and zooms need different stops
    // because only the zoom frames here have the Pelco-D form; zoom in, for example, ends in 0x01
    // + 0x20 = 0x21.
    const QString zoomStop = QStringLiteral("ff010000000001");
    struct Row {
        int command;
        std::optional<QString> text;
        QString path;
        QString stop;
    } const rows[] = {
        {ptz::kPanLeft, std::nullopt, base + QStringLiteral("a001f0800c7c01af"), moveStop},
        {ptz::kPanRight, std::nullopt, base + QStringLiteral("a001f0400c3c81af"), moveStop},
        {ptz::kTiltUp, std::nullopt, base + QStringLiteral("a001f0100c0ce1af"), moveStop},
        {ptz::kTiltDown, std::nullopt, base + QStringLiteral("a001f0200c1cc1af"), moveStop},
        {ptz::kZoomIn, std::nullopt, base + QStringLiteral("ff010020000021"), zoomStop},
        {ptz::kZoomOut, std::nullopt, base + QStringLiteral("ff010040000041"), zoomStop},
        {ptz::kMove, zoomStop, base + zoomStop, QString()},
        {ptz::kMove, std::nullopt, QString(), moveStop},
        {ptz::kZoom, std::nullopt, QString(), moveStop},
        {ptz::kPreset, QStringLiteral("2"), QString(), moveStop},
        {ptz::kIrOn, std::nullopt, base, moveStop},
    };
    // kMove appends its text to the base unchanged, so the stop text must already be a complete
    // frame in hex. Commands with an empty path still store the move stop, and IR on sends the
    // base with no bytes after it.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        const auto [request, state] = Build(73, row.command, row.text);
        EXPECT_EQ(request.path, row.path);
        EXPECT_EQ(state.stopText, row.stop);
        EXPECT_EQ(request.delayMs, 500u);
    }
}

TEST(PtzTunnelProtocols, Protocol79AndProtocol27Presets)
{
    // Pelco-D preset frames at address 1: checksum 1 + 7 + n.
    for (int n : {1, 2, 12, 250}) {
        SCOPED_TRACE(n);
        const auto [request, state] = Build(79, ptz::kPreset, QString::number(n));
        // The sum wraps at 256: preset 250 gives 1 + 7 + 250 = 258, sent as 02.
        EXPECT_EQ(request.path,
            QStringLiteral("/serial?write=")
                + QString::fromLatin1(ExpectedPelcoD(1, 7, 0, n).toHex())
                + QStringLiteral("&interval=20"));
        // The marker survives, so a preset under protocol 79 neither sets nor clears a stop; the
        // delay likewise stays at the default of a new request.
        EXPECT_EQ(state.stopText, QStringLiteral("before"));
        EXPECT_EQ(request.delayMs, PtzRequest {}.delayMs);
    }
    EXPECT_EQ(Build(79, ptz::kPanLeft, std::nullopt).first.path,
        QStringLiteral("/serial?write=ff0100041e0023&interval=20"));
    // IR on still makes a request, with nothing between "write=" and "&interval", whereas kMove
    // and kZoom make none.
    EXPECT_EQ(Build(79, ptz::kIrOn, std::nullopt).first.path,
        QStringLiteral("/serial?write=&interval=20"));
    EXPECT_TRUE(Build(79, ptz::kMove, QStringLiteral("x")).first.path.isEmpty());
    EXPECT_TRUE(Build(79, ptz::kZoom, std::nullopt).first.path.isEmpty());

    // Protocol 27: byte 7 is the sum of bytes 1 to 6.
    const QString base
        = QStringLiteral("/cgi-bin/user/Serial.cgi?action=write&device=MASTER&channel=1&data=");
    for (int n : {1, 3, 200}) {
        SCOPED_TRACE(n);
        // For n = 200 the sum is 208 + 60 + 80 + 200 = 548, sent as 548 - 512 = 0x24. The blanks
        // below are replaced only after both arg calls, since arg would take "%20" for a place
        // marker.
        const int sum = (0xD0 + 0x00 + 0x3C + 0x50 + n + 0x00) % 256;
        const auto [request, state] = Build(27, ptz::kPreset, QString::number(n));
        // The blanks leave escaped.
        EXPECT_EQ(request.path,
            base
                + QStringLiteral("07 D0 00 3C 50 %1 00 %2 00 23")
                      .arg(n, 2, 16, QLatin1Char('0'))
                      .arg(sum, 2, 16, QLatin1Char('0'))
                      .toUpper()
                      .replace(u' ', QStringLiteral("%20")));
        // Unlike protocol 79, a preset here clears the stop text.
        EXPECT_TRUE(state.stopText.isEmpty());
    }
    // The literal obeys the same sum: D0 + 00 + 3C + 4B + BF + FF is 0x315, of which 15 is sent.
    EXPECT_EQ(Build(27, ptz::kPanLeft, std::nullopt).first.path,
        base + QStringLiteral("07%20D0%2000%203C%204B%20BF%20FF%2015%2000%2023"));
    EXPECT_EQ(Build(27, ptz::kIrOn, std::nullopt).first.path, base);
    EXPECT_TRUE(Build(27, ptz::kZoom, std::nullopt).first.path.isEmpty());
}

// Heads on pseudo-terminals named COM1, COM10 and COM5 (COM5 missing until a
// test maps it), driven through the dispatcher.
class SerialHeadProtocol : public ::testing::Test {
protected:
    // The test reads at the master end, and the port map hands out the path of the terminal end.
    // Both descriptors stay open for the whole test, so the terminal outlives each opening and
    // closing by the pool.
    struct Pty {
        int master = -1;
        int terminal = -1;
        QString path;
    };
    SerialHeadProtocol()
    {
        RegisterSerialHeadProtocol(m_table, [this] { return &m_pool; });
        for (const char* name : {"COM1", "COM10", "COM5"}) {
            Pty p;
            char path[256] = {};
            // EXPECT is used because ASSERT returns from the function, which a constructor does
            // not allow.
            EXPECT_EQ(::openpty(&p.master, &p.terminal, path, nullptr, nullptr), 0);
            p.path = QString::fromLocal8Bit(path);
            m_ptys[QString::fromLatin1(name)] = p;
        }
        // Sends port names to the pseudo-terminals. A name outside the three, and COM5 while
        // m_com5 is false, lead to a device that does not exist, so opening it fails.
        zk::SetSerialPortMap([this](const QString& com) {
            std::lock_guard lock(m_mapMutex);
            if (com == QLatin1String("COM5") && !m_com5)
                return QStringLiteral("/dev/zk-no-such-port");
            const auto it = m_ptys.find(com);
            return it == m_ptys.end() ? QStringLiteral("/dev/zk-no-such-port") : it->second.path;
        });
    }
    ~SerialHeadProtocol() override
    {
        // The map function captures this fixture, so it is taken out before anything it refers to
        // goes away.
        zk::SetSerialPortMap({});
        // Ports are closed until they report closed, and before the pseudo-terminals beneath them.
        for (int i = 0; i < zk::SerialPortPool::kSize; ++i) {
            while (m_pool.At(i).IsOpen())
                m_pool.At(i).Close();
        }
        for (auto& [name, p] : m_ptys) {
            ::close(p.master);
            ::close(p.terminal);
        }
    }
    // There is one set of values for all dispatchers, so a call made for one camera also changes
    // what the others read at their next command.
    void Settings(const QString& port, const QString& baud, uint32_t kind, uint32_t lid)
    {
        SetRegString(kRegistryRoot, kPtzKey, port, QStringLiteral("comport"));
        SetRegString(kRegistryRoot, kPtzKey, baud, QStringLiteral("baudrate"));
        SetRegDword(kRegistryRoot, kPtzKey, QStringLiteral("pelco"), kind);
        SetRegDword(kRegistryRoot, kPtzKey, QStringLiteral("lid"), lid);
    }
    // What has arrived at the far side of `name` (waits a little for `want`).
    QByteArray Arrived(const QString& name, int want, int tries = 50)
    {
        QByteArray got;
        const int fd = m_ptys[name].master;
        // Each try waits up to 100 ms, so the default gives up after about five seconds; a call
        // with two tries checks for silence over about 200 ms. A read may bring more than was
        // asked for, and the surplus is returned so that a comparison fails on extra bytes.
        for (int i = 0; i < tries && got.size() < want; ++i) {
            pollfd p {fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buf[64];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0)
                got.append(buf, n);
        }
        return got;
    }
    // Line settings belong to the terminal, not to a descriptor, so the speed set through the
    // pool's own descriptor can be read here.
    speed_t Speed(const QString& name)
    {
        termios t {};
        ::tcgetattr(m_ptys[name].terminal, &t);
        return cfgetospeed(&t);
    }

    TempDataRoot m_root;
    zk::TestClock m_clock {1000};
    std::shared_ptr<FakePtzHttp> m_http = std::make_shared<FakePtzHttp>();
    FakePtzCamera m_camera {m_clock, m_http};
    PtzProtocolTable m_table;
    PtzPadPosition m_pad;
    zk::SerialPortPool m_pool;
    std::map<QString, Pty> m_ptys;
    // Guards m_com5, which the test changes while the port map may read it.
    std::mutex m_mapMutex;
    bool m_com5 = false;
};

TEST_F(SerialHeadProtocol, TwoCamerasOnTwoPortsEachAtItsSpeed)
{
    // The two dispatchers share the camera, table and pad but each has its own state, so each can
    // hold its own port.
    PtzDispatcher first {m_camera, ptz::kSerialProtocol, m_table, m_pad};
    PtzDispatcher second {m_camera, ptz::kSerialProtocol, m_table, m_pad};
    Settings(QStringLiteral("COM1"), QStringLiteral("9600,8,N,1"), ptzframe::kPelcoD, 3);
    first.Command(ptz::kPanLeft, std::nullopt);
    EXPECT_EQ(
        Arrived(QStringLiteral("COM1"), 7), Bytes({0xFF, 0x03, 0x00, 0x04, 0x24, 0x00, 0x2B}));
    Settings(QStringLiteral("COM10"), QStringLiteral("2400,8,N,1"), ptzframe::kPelcoD, 2);
    second.Command(ptz::kZoomIn, std::nullopt);
    // The sum is 0x02 + 0x20 = 0x22.
    EXPECT_EQ(Arrived(QStringLiteral("COM10"), 7), ExpectedPelcoD(2, 0x20, 0, 0));
    EXPECT_EQ(Speed(QStringLiteral("COM1")), speed_t(B9600));
    EXPECT_EQ(Speed(QStringLiteral("COM10")), speed_t(B2400));
    // Its release finds no stop text (Pelco moves set none) and is dropped;
    // the first camera keeps its port; the address is read at every command.
    first.Command(ptz::kPanLeft, std::nullopt);
    EXPECT_TRUE(Arrived(QStringLiteral("COM1"), 1, 2).isEmpty());
    first.Command(ptz::kPreset, QStringLiteral("4"));
    // The frame leaves on COM1 but carries address 2 from the settings written for the second
    // camera, with the sum 2 + 7 + 4 = 0x0D. The port is kept, the address is not.
    EXPECT_EQ(Arrived(QStringLiteral("COM1"), 7), ExpectedPelcoD(2, 0x07, 0, 4));
    EXPECT_TRUE(Arrived(QStringLiteral("COM10"), 1, 2).isEmpty());
    // Serial commands must not cause any HTTP request.
    EXPECT_TRUE(m_http->paths.empty());
    EXPECT_TRUE(m_camera.Logs().empty());
}

TEST_F(SerialHeadProtocol, AFailedOpenIsLoggedAndRetriedAndABadNameSendsNothing)
{
    PtzDispatcher camera {m_camera, ptz::kSerialProtocol, m_table, m_pad};
    Settings(QStringLiteral("COM5"), QStringLiteral("4800"), ptzframe::kVisca, 1);
    camera.Command(ptz::kZoomIn, std::nullopt);
    ASSERT_EQ(m_camera.Logs().size(), 1u);
    EXPECT_EQ(m_camera.Logs()[0], std::make_pair(QStringLiteral("Serial PTZ: 2"), 2));
    camera.Command(ptz::kZoomIn, std::nullopt); // its release: nothing to stop
    {
        std::lock_guard lock(m_mapMutex);
        m_com5 = true;
    }
    // The same dispatcher tries the port again, so a failed open must not leave it marked as
    // unusable.
    camera.Command(ptz::kZoomIn, std::nullopt);
    EXPECT_EQ(Arrived(QStringLiteral("COM5"), 6), Bytes({0x81, 0x01, 0x04, 0x07, 0x22, 0xFF}));
    EXPECT_EQ(Speed(QStringLiteral("COM5")), speed_t(B4800));
    EXPECT_EQ(camera.State().stopText, QStringLiteral("z"));
    // The release sends the zoom stop, which clears the stop text so that no
    // further stop is armed.
    m_clock.Advance(PtzDispatcher::kReleaseGapMs + 50);
    camera.Command(ptz::kZoomIn, std::nullopt);
    // The stored "z" has gone through kMove and become the zoom stop, the same frame with 0x00 in
    // place of 0x22.
    EXPECT_EQ(Arrived(QStringLiteral("COM5"), 6), Bytes({0x81, 0x01, 0x04, 0x07, 0x00, 0xFF}));
    EXPECT_TRUE(camera.State().stopText.isEmpty());
    EXPECT_TRUE(m_camera.Timers().empty());
    EXPECT_EQ(m_camera.Logs().size(), 1u);

    // A new dispatcher is needed because the first one already holds COM5 open and would keep
    // using it.
    PtzDispatcher other {m_camera, ptz::kSerialProtocol, m_table, m_pad};
    Settings(QStringLiteral("COMX"), QStringLiteral("9600"), ptzframe::kPelcoD, 1);
    other.Command(ptz::kPanLeft, std::nullopt);
    // The count stays at one, so COMX is turned away without the log entry that a failed open
    // makes.
    EXPECT_EQ(m_camera.Logs().size(), 1u);
    EXPECT_EQ(other.State().serialPort, nullptr);
}

} // namespace
