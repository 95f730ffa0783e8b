/*
 * Turns a camera's PTZ commands into Pelco-D, Pelco-P, VISCA or fixed frames and registers a
 * handler for each head protocol in a PtzProtocolTable. Some handlers only fill in a PtzRequest
 * with a path, a body and a delay. Others write the frame themselves, to a serial port, a network
 * video connection or a control socket, and leave the request's path and body empty. They share
 * the camera's PtzState: its stop text is what a later kMove carries to halt the head, and it also
 * keeps the serial port and the control socket, opened at the first command that needs them.
 */
#include "sources/PtzHeadFrames.h"

#include "sources/ActiControlSocket.h"

#include "app/HttpClient.h"
#include "app/UrlEscape.h"
#include "platform/clock/Clock.h"
#include "platform/serial/SerialPortPool.h"
#include "sources/ConnectionPlan.h"
#include "sources/PtzCommand.h"
#include "sources/XServerLink.h"

#include <algorithm>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace ptzframe {

// Builds the seven-byte frame: the 0xFF lead byte, the five arguments and their checksum. An
// all-zero command at address 1 gives FF 01 00 00 00 00 01, which the protocols here use as the
// stop.
QByteArray PelcoD(uint8_t address, uint8_t command1, uint8_t command2, uint8_t data1, uint8_t data2)
{
    // The sum leaves out the 0xFF lead byte and wraps at 256. For address 1, command 04 and pan
    // speed 1E it is 01 + 04 + 1E = 23 in hexadecimal.
    const uint8_t sum = uint8_t(address + command1 + command2 + data1 + data2);
    const char bytes[] = {char(0xFF), char(address), char(command1), char(command2), char(data1),
        char(data2), char(sum)};
    return QByteArray(bytes, sizeof bytes);
}

// Builds the eight-byte frame: A0, the address, four data bytes, AF and a check byte. Unlike
// Pelco-D, the check is an XOR and covers the lead and end bytes too.
QByteArray PelcoP(uint8_t address, uint8_t data1, uint8_t data2, uint8_t data3, uint8_t data4)
{
    char bytes[] = {char(0xA0), char(address), char(data1), char(data2), char(data3), char(data4),
        char(0xAF), 0};
    uint8_t x = 0;
    for (int i = 0; i < 7; ++i)
        x ^= uint8_t(bytes[i]);
    // With the address and data all zero only A0 and AF count, and A0 XOR AF is 0F. That is the
    // last byte of protocol 12's stop text.
    bytes[7] = char(x);
    return QByteArray(bytes, sizeof bytes);
}

// Puts the two head bytes before `rest`, which must bring its own FF terminator. Only the low
// three bits of the address are kept: address 1 gives 81 01, address 8 gives 80 01.
QByteArray Visca(int address, const QByteArray& rest)
{
    QByteArray frame;
    frame.append(char(0x80 | (address & 7)));
    frame.append(char(0x01));
    frame.append(rest);
    return frame;
}

} // namespace ptzframe

namespace {

using Stop = PtzHeadFrame::Stop;

// The number at the start of a text, as atoi reads it (0 when none).
int LeadingNumber(const QString& text)
{
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace())
        ++i;
    bool negative = false;
    if (i < text.size() && (text.at(i) == u'-' || text.at(i) == u'+'))
        negative = text.at(i++) == u'-';
    int64_t n = 0;
    // The bound on n ends the loop as soon as the value leaves the 32-bit range, so a long run of
    // digits cannot overflow the 64-bit sum. "9600,8,N,1" stops at the comma and gives 9600.
    for (; i < text.size() && text.at(i) >= u'0' && text.at(i) <= u'9' && n < 0x80000000LL; ++i)
        n = n * 10 + (text.at(i).unicode() - u'0');
    // Clamped before the sign is applied, so results run from -2147483647 to 2147483647.
    n = std::min<int64_t>(n, 0x7FFFFFFF);
    return int(negative ? -n : n);
}

// The number of a preset command, carried in its text.
int PresetNumber(const std::optional<QString>& text)
{
    // A missing text and a text without a leading number both give 0, so callers cannot tell them
    // from preset 0.
    return text ? LeadingNumber(*text) : 0;
}

QByteArray Hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// Two hexadecimal digits a byte, each followed by `separator` but the last
// (with `trailing`, the last too).
QString HexText(
    const QByteArray& bytes, const char* separator = "", bool upper = false, bool trailing = false)
{
    QString text;
    const QString sep = QString::fromLatin1(separator);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            text += sep;
        // The cast keeps bytes of 0x80 and above positive where char is signed; without it D0
        // would not print as two digits.
        text += QStringLiteral("%1").arg(uint8_t(bytes.at(i)), 2, 16, QChar(u'0'));
    }
    if (trailing && !bytes.isEmpty())
        text += sep;
    return upper ? text.toUpper() : text;
}

// The code and speeds of a Pelco move: pan speed for left and right, tilt
// speed for up and down, none for the zooms. None for other commands.
struct PelcoMove {
    uint8_t code = 0;
    uint8_t pan = 0;
    uint8_t tilt = 0;
};

// Callers that must tell a move from other commands test the optional. Those that use value_or
// take an all-zero move instead, which encodes as the stop frame.
std::optional<PelcoMove> PelcoMoveOf(int command, uint8_t speed)
{
    switch (command) {
    case ptz::kPanLeft:
        return PelcoMove {ptzframe::kLeft, speed, 0};
    case ptz::kPanRight:
        return PelcoMove {ptzframe::kRight, speed, 0};
    case ptz::kTiltUp:
        return PelcoMove {ptzframe::kUp, 0, speed};
    case ptz::kTiltDown:
        return PelcoMove {ptzframe::kDown, 0, speed};
    case ptz::kZoomIn:
        return PelcoMove {ptzframe::kZoomIn, 0, 0};
    case ptz::kZoomOut:
        return PelcoMove {ptzframe::kZoomOut, 0, 0};
    default:
        return std::nullopt;
    }
}

// A protocol's fixed text of a command; null when the table has none.
using FixedEntry = std::pair<int, const char*>;
using FixedTexts = std::span<const FixedEntry>;

const char* FixedText(FixedTexts table, int command)
{
    for (const auto& [id, text] : table)
        if (id == command)
            return text;
    return nullptr;
}

// Every command yields a frame here: one that is no move and no bare kMove goes out with code and
// speeds at zero, which stops the head. Moves leave the stop text alone, while kMove and kZoom ask
// for it to be cleared.
PtzHeadFrame PelcoFrame(int kind, int lid, int command, const std::optional<QString>& text)
{
    PelcoMove move;
    Stop stop = Stop::Unchanged;
    if (const std::optional<PelcoMove> m = PelcoMoveOf(command, ptzframe::kMoveSpeed))
        move = *m;
    else if (command == ptz::kMove) {
        // A kMove without text recalls preset 1: the number travels in the last data byte, which
        // is the tilt field of a move. With a text the move stays all zero and so stops the head,
        // whatever the text says.
        if (!text)
            move = {ptzframe::kGoToPreset, 0, 1};
        stop = Stop::Cleared;
    } else if (command == ptz::kZoom)
        stop = Stop::Cleared;
    PtzHeadFrame frame;
    frame.stop = stop;
    // Only Pelco-D carries the configured `lid`, cut to a byte. Pelco-P always goes to address 0.
    if (kind == ptzframe::kPelcoD)
        frame.bytes = ptzframe::PelcoD(uint8_t(lid), 0, move.code, move.pan, move.tilt);
    else
        frame.bytes = ptzframe::PelcoP(0, 0, move.code, move.pan, move.tilt);
    return frame;
}

// VISCA has separate stops for pan/tilt and for zoom, so each move records which one it needs as
// the stop text, "pt" or "z". A kMove with that text sends the matching stop, and one without text
// yields no bytes.
PtzHeadFrame ViscaFrame(int lid, int command, const std::optional<QString>& text)
{
    static constexpr FixedEntry kMoves[] = {
        {ptz::kPanLeft, "060110100103FF"},
        {ptz::kPanRight, "060110100203FF"},
        {ptz::kTiltUp, "060110100301FF"},
        {ptz::kTiltDown, "060110100302FF"},
    };
    static constexpr FixedEntry kZooms[] = {
        {ptz::kZoomIn, "040722FF"},
        {ptz::kZoomOut, "040732FF"},
    };
    PtzHeadFrame frame;
    const auto move = [&](const char* rest, const char* stopText) {
        frame.bytes = ptzframe::Visca(lid, Hex(rest));
        frame.stop = Stop::Set;
        frame.stopText = QString::fromLatin1(stopText);
    };
    if (const char* rest = FixedText(kMoves, command))
        move(rest, "pt");
    else if (const char* rest = FixedText(kZooms, command))
        move(rest, "z");
    else if (command == ptz::kMove) {
        // Only the first letter decides: "pt" selects the pan/tilt stop, and any text not starting
        // with 'p' the zoom stop.
        if (text) {
            // The stop clears the stop text, so that it is not armed again.
            frame.bytes
                = ptzframe::Visca(lid, Hex(text->startsWith(u'p') ? "060118180303FF" : "040700FF"));
            frame.stop = Stop::Cleared;
        }
    } else if (command != ptz::kZoom)
        frame.bytes = ptzframe::Visca(lid, Hex("FF"));
    return frame;
}

} // namespace

// Builds the bytes and says what becomes of the stop text, without touching the port or the state,
// which the caller does. Empty bytes mean that nothing is written. An unknown kind gives empty
// bytes for every command.
PtzHeadFrame SerialHeadFrame(int kind, int lid, int command, const std::optional<QString>& text)
{
    PtzHeadFrame frame;
    if (command == ptz::kPreset) {
        const int n = PresetNumber(text);
        frame.stop = Stop::Cleared;
        if (kind == ptzframe::kPelcoD)
            frame.bytes = ptzframe::PelcoD(uint8_t(lid), 0, ptzframe::kGoToPreset, 0, uint8_t(n));
        else if (kind == ptzframe::kPelcoP)
            frame.bytes = ptzframe::PelcoP(0, 0, ptzframe::kGoToPreset, 0, uint8_t(n));
        else if (kind == ptzframe::kVisca) {
            // A VISCA recall leaves the held stop text alone, unlike the Pelco ones. Numbers
            // outside 1 to 128 give no bytes, which keeps the position byte within 00 to 7F and so
            // apart from the FF terminator. Position 5 at address 1 becomes 81 01 04 3F 02 04 FF.
            frame.stop = Stop::Unchanged;
            // Memory recall of the stored position n (numbered from 0 on the head).
            if (n >= 1 && n <= 128)
                frame.bytes = ptzframe::Visca(lid, Hex("043F02") + char(n - 1) + char(0xFF));
        }
        return frame;
    }
    if (kind == ptzframe::kPelcoD || kind == ptzframe::kPelcoP)
        return PelcoFrame(kind, lid, command, text);
    if (kind == ptzframe::kVisca)
        return ViscaFrame(lid, command, text);
    return frame;
}

// The handler keeps its own copy of `ports` and calls it at every command, so the pool is looked
// up anew each time and may be absent.
void RegisterSerialHeadProtocol(PtzProtocolTable& table, std::function<zk::SerialPortPool*()> ports)
{
    PtzProtocol protocol;
    protocol.send = [ports = std::move(ports)](IPtzCamera& camera, const PtzCall& call,
                        PtzState& state, PtzRequest& request) {
        const PtzSettings& settings = call.settings;
        const int lid = int(settings.number(QStringLiteral("lid"), 1));
        const int kind = int(settings.number(QStringLiteral("pelco"), 0));
        zk::SerialPortPool* pool = ports ? ports() : nullptr;
        // The port is opened once and then kept in the state, so a changed "comport" or "baudrate"
        // has no effect while it is held. "lid" and "pelco" are read for each command. After a
        // failed opening the next command tries again.
        if (!state.serialPort && pool) {
            const QString name = settings.text(QStringLiteral("comport"), QStringLiteral("COM1"));
            const QString baud
                = settings.text(QStringLiteral("baudrate"), QStringLiteral("9600,8,N,1"));
            zk::LONG error = 0;
            // Only the leading number of the setting is used, so the default "9600,8,N,1" opens at
            // 9600. A negative number becomes 0.
            state.serialPort = pool->Open(name, zk::DWORD(std::max(LeadingNumber(baud), 0)), error);
            if (!state.serialPort && error != 0)
                camera.Log(QStringLiteral("Serial PTZ: %1").arg(error), 2);
        }
        // The bytes leave through the port, so the request carries neither path nor body.
        request.path.clear();
        request.body.clear();
        request.delayMs = 500;
        // Without a port the head did not move, so the held stop text must not change either.
        if (!state.serialPort)
            return;
        const PtzHeadFrame frame = SerialHeadFrame(kind, lid, call.command, call.text);
        // The stop text is settled before the check for empty bytes, because a command can change
        // it without having anything to write.
        if (frame.stop == Stop::Cleared)
            state.stopText.clear();
        else if (frame.stop == Stop::Set)
            state.stopText = frame.stopText;
        if (frame.bytes.isEmpty())
            return;
        zk::DWORD written = 0;
        // Errors are not the command's concern; the write is bounded.
        state.serialPort->Write(frame.bytes.constData(), zk::DWORD(frame.bytes.size()), &written,
            nullptr, zk::kSerialInfinite);
    };
    table.Register(ptz::kSerialProtocol, std::move(protocol));
}

namespace {

// Pelco-P at address 0 behind "/ptzcmd&baud=9600n81&cmd=0x".
void BuildProtocol12(const PtzCall& call, PtzState& state, PtzRequest& request)
{
    // This is the all-zero Pelco-P frame as text. It is set first and kMove clears it again below,
    // so that a stop does not arm another one.
    state.stopText = QStringLiteral("a00000000000af0f");
    request.delayMs = 500;
    if (call.command == ptz::kZoom || call.command == ptz::kPreset)
        return;
    if (call.command == ptz::kMove)
        state.stopText.clear();
    // The text of a kMove is not read: it falls back to the all-zero move, which builds the same
    // bytes as the stop text above.
    const PelcoMove move = PelcoMoveOf(call.command, 0x08).value_or(PelcoMove {});
    request.path = QStringLiteral("/ptzcmd&baud=9600n81&cmd=0x")
        + HexText(ptzframe::PelcoP(0, 0, move.code, move.pan, move.tilt));
}

// Pelco-D at address 1, without its 0xFF, behind "/ptzcmd&baud=2400n81&cmd=0xff".
void BuildProtocol40(const PtzCall& call, PtzState& state, PtzRequest& request)
{
    state.stopText = QStringLiteral("010000000001");
    request.delayMs = 500;
    // Commands that are no move, kZoom among them, keep the all-zero move and send the stop frame.
    // Only the preset branch replaces it, with the preset number in the last data byte.
    PelcoMove move = PelcoMoveOf(call.command, 0x1F).value_or(PelcoMove {});
    if (call.command == ptz::kZoomIn || call.command == ptz::kZoomOut)
        request.delayMs = 250;
    else if (call.command == ptz::kMove)
        state.stopText.clear();
    else if (call.command == ptz::kPreset) {
        move = {ptzframe::kGoToPreset, 0, uint8_t(PresetNumber(call.text))};
        state.stopText.clear();
    }
    // The path already ends in ff, so mid(1) drops the frame's own lead byte, which would
    // otherwise go out twice. The stop text 010000000001 is cut in the same way.
    request.path = QStringLiteral("/ptzcmd&baud=2400n81&cmd=0xff")
        + HexText(ptzframe::PelcoD(1, 0, move.code, move.pan, move.tilt).mid(1));
}

// Fixed frames behind "/ptzcmd&baud=9600n81&cmd=0x".
void BuildProtocol73(const PtzCall& call, PtzState& state, PtzRequest& request)
{
    static constexpr FixedEntry kMoves[] = {
        {ptz::kPanLeft, "a001f0800c7c01af"},
        {ptz::kPanRight, "a001f0400c3c81af"},
        {ptz::kTiltUp, "a001f0100c0ce1af"},
        {ptz::kTiltDown, "a001f0200c1cc1af"},
    };
    static constexpr FixedEntry kZooms[] = {
        {ptz::kZoomIn, "ff010020000021"},
        {ptz::kZoomOut, "ff010040000041"},
    };
    request.delayMs = 500;
    // Moves and zooms use different frame families, A0 and FF, so each needs its own stop. This
    // one serves the moves, and the zoom branch replaces it.
    state.stopText = QStringLiteral("a001f0000cfc01af");
    const QString base = QStringLiteral("/ptzcmd&baud=9600n81&cmd=0x");
    if (const char* frame = FixedText(kMoves, call.command))
        request.path = base + QLatin1String(frame);
    else if (const char* frame = FixedText(kZooms, call.command)) {
        request.path = base + QLatin1String(frame);
        state.stopText = QStringLiteral("ff010000000001");
    } else if (call.command == ptz::kMove) {
        // The text is sent as the frame itself, so the stop text must be complete hexadecimal.
        // Without a text no path is set.
        if (call.text) {
            request.path = base + *call.text;
            state.stopText.clear();
        }
    } else if (call.command != ptz::kZoom && call.command != ptz::kPreset)
        request.path = base;
}

// A Pelco-D frame as "/serial?write=" text; "&interval=20" ends every request.
void BuildProtocol79(const PtzCall& call, PtzState&, PtzRequest& request)
{
    // The last byte of each frame is the Pelco-D sum without FF: for tilt up, 01 + 08 + 1E = 27.
    // This protocol neither sets nor clears the stop text, and kMove and kZoom leave the request
    // as it came.
    static constexpr FixedEntry kFrames[] = {
        {ptz::kPanLeft, "ff0100041e0023"},
        {ptz::kPanRight, "ff0100021e0021"},
        {ptz::kTiltUp, "ff010008001e27"},
        {ptz::kTiltDown, "ff010010001e2f"},
        {ptz::kZoomIn, "ff010020000021"},
        {ptz::kZoomOut, "ff010040000041"},
    };
    QString frame;
    if (const char* fixed = FixedText(kFrames, call.command))
        frame = QLatin1String(fixed);
    else if (call.command == ptz::kPreset)
        frame = HexText(
            ptzframe::PelcoD(1, 0, ptzframe::kGoToPreset, 0, uint8_t(PresetNumber(call.text))));
    else if (call.command == ptz::kMove || call.command == ptz::kZoom)
        return;
    request.path = QStringLiteral("/serial?write=") + frame + QStringLiteral("&interval=20");
}

// The frames of the camera's serial-write page (protocols 27 and 68).
constexpr FixedEntry kSerialWriteFrames[] = {
    {ptz::kPanLeft, "07 D0 00 3C 4B BF FF 15 00 23"},
    {ptz::kPanRight, "07 D0 00 3C 4B 7F FF D5 00 23"},
    {ptz::kTiltUp, "07 D0 00 3C 4B EF FF 45 00 23"},
    {ptz::kTiltDown, "07 D0 00 3C 4B DF FF 35 00 23"},
    {ptz::kZoomIn, "07 D0 00 3C 4B FE FF 54 00 23"},
    {ptz::kZoomOut, "07 D0 00 3C 4B FD FF 53 00 23"},
};

const QString kSerialWritePage
    = QStringLiteral("/cgi-bin/user/Serial.cgi?action=write&device=MASTER&channel=1&data=");

// The preset frame of the serial-write page: its checksum byte is the sum of
// bytes 1 to 6.
QByteArray SerialWritePreset(int n)
{
    // Ten bytes: byte 5 takes the preset number and byte 7 the checksum, which must be worked out
    // after byte 5 is set. For preset 3, D0 + 00 + 3C + 50 + 03 + 00 is 15F, so the byte is 5F.
    // The fixed frames above follow the same rule.
    QByteArray frame = Hex("07D0003C5000000000"
                           "23");
    frame[5] = char(uint8_t(n));
    uint8_t sum = 0;
    for (int i = 1; i <= 6; ++i)
        sum = uint8_t(sum + uint8_t(frame.at(i)));
    frame[7] = char(sum);
    return frame;
}

// Spaced upper-case hexadecimal frames through the camera's serial-write page.
void BuildProtocol27(const PtzCall& call, PtzState& state, PtzRequest& request)
{
    // Cleared for every command, moves included, so no stop text is left for this protocol.
    state.stopText.clear();
    QString data;
    if (const char* frame = FixedText(kSerialWriteFrames, call.command))
        data = QLatin1String(frame);
    else if (call.command == ptz::kPreset)
        data = HexText(SerialWritePreset(PresetNumber(call.text)), " ", true);
    else if (call.command == ptz::kMove) {
        // The pad position is a percentage of the picture and is scaled to pixels, rounding down.
        // With a 704 x 480 picture, pad 50,25 gives PointX=352 and PointY=120. A text given with
        // kMove is not read.
        const QSize size = call.frameSize;
        request.path = QStringLiteral(
            "/cgi-bin/user/"
            "PTZ.cgi?action=set&info=coordinates&PointX=%1&PointY=%2&Resolution=%3x%4")
                           .arg(size.width() * call.pad.x() / 100)
                           .arg(size.height() * call.pad.y() / 100)
                           .arg(size.width())
                           .arg(size.height());
        return;
    } else if (call.command == ptz::kZoom)
        return;
    // A request line cannot carry blanks: they leave escaped.
    request.path = kSerialWritePage + data.replace(u' ', QStringLiteral("%20"));
}

// Protocol 27's frames with "%20" for the blanks, and a random number that
// keeps every request apart.
void BuildProtocol68(
    ConnectionRandom& random, const PtzCall& call, PtzState& state, PtzRequest& request)
{
    state.stopText.clear();
    QString data;
    if (const char* frame = FixedText(kSerialWriteFrames, call.command))
        data = QString::fromLatin1(frame).replace(u' ', QStringLiteral("%20"));
    else if (call.command == ptz::kPreset) {
        // The number and the checksum in lower case, the fixed bytes as they stand.
        const QByteArray frame = SerialWritePreset(PresetNumber(call.text));
        // Built by hand because only bytes 5 and 7 vary. Preset 10 gives 0a and the checksum 66,
        // since 5C + 0A = 66.
        data = QStringLiteral("07%20D0%2000%203C%2050%20") + HexText(frame.mid(5, 1))
            + QStringLiteral("%2000%20") + HexText(frame.mid(7, 1)) + QStringLiteral("%2000%2023");
    } else if (call.command == ptz::kMove || call.command == ptz::kZoom)
        return;
    // Locale-free: always a point.
    request.path = kSerialWritePage + data + QStringLiteral("&rnd=")
        + QString::number(random.Next() / 65536.0, 'f', 6);
}

// The pad's zoom level, 0 (bottom) to 0x4000 (top).
QString AbsoluteZoom(const PtzCall& call)
{
    // The pad's y grows downwards, hence 100 - y. Four digits are always written: y = 100 gives
    // 0000, y = 50 gives 2000 and y = 0 gives 4000.
    return QStringLiteral("AbsoluteZoom=%1")
        .arg(zk::MulDiv(100 - call.pad.y(), 0x4000, 100), 4, 16, QChar(u'0'));
}

const QString kViscaZoomIn = QStringLiteral("visca=8101040724FF");
const QString kViscaZoomOut = QStringLiteral("visca=8101040734FF");
const QString kViscaZoomStop = QStringLiteral("visca=8101040700FF");

// VISCA commands posted to the camera's PTZ page.
void BuildProtocol18(const PtzCall& call, PtzState& state, PtzRequest& request)
{
    static constexpr FixedEntry kMoves[] = {
        {ptz::kPanLeft, "visca=8101060103030103FF"},
        {ptz::kPanRight, "visca=8101060103030203FF"},
        {ptz::kTiltUp, "visca=8101060103030302FF"},
        {ptz::kTiltDown, "visca=8101060103030301FF"},
    };
    request.delayMs = 800;
    request.path = QStringLiteral("/command/ptzf.cgi");
    // Pan and tilt share one stop, so it is set here for all four moves. The zooms have their own
    // below.
    if (const char* body = FixedText(kMoves, call.command)) {
        request.body = QLatin1String(body);
        state.stopText = QStringLiteral("visca=8101060103030303FF");
        return;
    }
    switch (call.command) {
    case ptz::kZoomIn:
    case ptz::kZoomOut:
        request.body = call.command == ptz::kZoomIn ? kViscaZoomIn : kViscaZoomOut;
        state.stopText = kViscaZoomStop;
        break;
    case ptz::kMove:
        // A text is posted as the whole body, which is why the stop texts are kept with their
        // "visca=" prefix.
        if (call.text) {
            request.body = *call.text;
            state.stopText.clear();
        } else {
            // The pad position relative to the picture's centre, on a 640 x 480 grid.
            request.body = QStringLiteral("AreaZoom=%1,%2,0,0")
                               .arg(zk::MulDiv(call.pad.x(), 640, 100) - 320)
                               .arg(zk::MulDiv(100 - call.pad.y(), 480, 100) - 240);
        }
        break;
    case ptz::kZoom:
        request.body = AbsoluteZoom(call);
        break;
    case ptz::kPreset:
        request.path = QStringLiteral("/command/presetposition.cgi");
        request.body = QStringLiteral("PresetCall=%1,12").arg(PresetNumber(call.text));
        break;
    default:
        break;
    }
}

// Moves as queries of the camera's PTZ page; zooms posted as VISCA.
void BuildProtocol39(const PtzCall& call, PtzState& state, PtzRequest& request)
{
    static constexpr FixedEntry kMoves[] = {
        {ptz::kPanLeft, "Move=left,10"},
        {ptz::kPanRight, "Move=right,10"},
        {ptz::kTiltUp, "Move=up,10"},
        {ptz::kTiltDown, "Move=down,10"},
    };
    request.delayMs = 250;
    const QString page = QStringLiteral("/command/ptzf.cgi?");
    const auto preset = [](int n) {
        return QStringLiteral("/command/presetposition.cgi?PresetCall=%1,10").arg(n);
    };
    // The path starts as the bare page with its question mark, ready for a query to be appended.
    // Commands that post a body leave it like that, and presets replace it.
    request.path = page;
    if (const char* query = FixedText(kMoves, call.command)) {
        request.path += QLatin1String(query);
        state.stopText = QStringLiteral("Move=stop,motor");
        return;
    }
    switch (call.command) {
    case ptz::kZoomIn:
    case ptz::kZoomOut:
        request.body = call.command == ptz::kZoomIn ? kViscaZoomIn : kViscaZoomOut;
        state.stopText = kViscaZoomStop;
        break;
    case ptz::kMove:
        // A text is appended as the query, so both stops, "Move=stop,motor" and the VISCA zoom
        // stop, leave in the path and not in a body. Without a text the camera goes to preset 0.
        if (call.text) {
            request.path += *call.text;
            state.stopText.clear();
        } else
            request.path = preset(0);
        break;
    case ptz::kZoom:
        request.body = AbsoluteZoom(call);
        break;
    case ptz::kPreset:
        request.path = preset(PresetNumber(call.text));
        break;
    default:
        break;
    }
}

} // namespace

// The handler of protocol 68 keeps a reference to `random`, so the generator must outlive the
// table's use of it.
void RegisterTunnelHeadProtocols(PtzProtocolTable& table, ConnectionRandom& random)
{
    table.Register(79, PtzProtocol {BuildProtocol79, nullptr});
    table.Register(27, PtzProtocol {BuildProtocol27, nullptr});
    table.Register(12, PtzProtocol {BuildProtocol12, nullptr});
    table.Register(40, PtzProtocol {BuildProtocol40, nullptr});
    table.Register(73, PtzProtocol {BuildProtocol73, nullptr});
    table.Register(18, PtzProtocol {BuildProtocol18, nullptr});
    table.Register(39, PtzProtocol {BuildProtocol39, nullptr});
    // Cameras share the generator from their own PTZ workers.
    auto mutex = std::make_shared<std::mutex>();
    // The mutex sits in a shared_ptr because the handler must be copyable, and its copies then
    // still lock the same mutex. It covers only draws made through this handler.
    table.Register(68,
        PtzProtocol {[&random, mutex](const PtzCall& call, PtzState& state, PtzRequest& request) {
                         std::lock_guard lock(*mutex);
                         BuildProtocol68(random, call, state, request);
                     },
            nullptr});
}

namespace {

// A cfg485 head: the serial line's settings and its frames, each a text of
// spaced upper-case hexadecimal bytes.
struct StreamHead {
    // The pointers are not owned, here and in the other texts, so they must refer to storage that
    // lasts as long as the head. `line` must end with a line break, because "-hexstr" follows it
    // directly.
    const char* line;
    const char* stopText;
    // The zooms' stop text when it differs; null: the same.
    const char* zoomStopText;
    std::vector<FixedEntry> moves;
    std::function<QByteArray(int n)> preset; // n from 0 to 8
};

QString StreamFrame(const QByteArray& bytes)
{
    // The trailing blank gives built frames the same form as the fixed texts of Head91.
    return HexText(bytes, " ", true, true);
}

// Sends the line settings and one frame as a cfg485 command over the camera's video connection.
// Nothing is sent for kZoom, for a kMove without text or for a preset out of range.
void SendStreamHead(const StreamHead& head, IPtzCamera& camera, const PtzCall& call,
    PtzState& state, PtzRequest& request)
{
    request.path.clear();
    request.body.clear();
    request.delayMs = 500;
    // The moves' stop is the default. Zooms may replace it, and a stop or a preset clears it so
    // that no further stop is armed.
    state.stopText = QLatin1String(head.stopText);
    QString frame;
    if (const char* fixed = FixedText(head.moves, call.command)) {
        frame = QLatin1String(fixed);
        if (head.zoomStopText && (call.command == ptz::kZoomIn || call.command == ptz::kZoomOut))
            state.stopText = QLatin1String(head.zoomStopText);
    } else if (call.command == ptz::kMove) {
        if (!call.text)
            return;
        frame = *call.text;
        state.stopText.clear();
    } else if (call.command == ptz::kZoom)
        return;
    else if (call.command == ptz::kPreset) {
        state.stopText.clear();
        const int n = PresetNumber(call.text);
        // A preset without text counts as 0 and is sent, while "-1" or "9" sends nothing. The stop
        // text is already cleared by then.
        if (n < 0 || n > 8)
            return;
        frame = StreamFrame(head.preset(n));
    }
    // Converted to bytes before it is measured, since Content-Length counts bytes and not UTF-16
    // units.
    const QByteArray text
        = (QLatin1String(head.line) + QStringLiteral("-hexstr ") + frame).toLocal8Bit();
    // The 4 stands for the closing blank line appended after the text. For Head91's pan left the
    // settings take 46 bytes, "-hexstr " 8 and the frame 24, so the length is 78 + 4 = 82.
    QByteArray wire = "CMD cfg485 CTP/1.0\r\nContent-Length: " + QByteArray::number(text.size() + 4)
        + "\r\n\r\n";
    wire += text;
    wire += "\r\n\r\n";
    const std::shared_ptr<XServerLink> link = camera.Connection();
    // Motion detection is held off only once the frame was handed to the connection; a camera
    // without one, or a failed send, leaves it running.
    if (!link || !link->SendMain(wire))
        return;
    camera.HoldOff(request.holdOffMs);
}

QString PelcoDText(int command)
{
    // A command that is no move, such as 0, gives the stop frame "FF 01 00 00 00 00 01 ".
    const PelcoMove move = PelcoMoveOf(command, 0x20).value_or(PelcoMove {});
    return StreamFrame(ptzframe::PelcoD(1, 0, move.code, move.pan, move.tilt));
}

// Moves use A0 frames and zooms Pelco-D ones, so this head has two stop texts. The static is built
// once, at first use, even when several PTZ workers arrive together.
const StreamHead& Head91()
{
    static const StreamHead head {
        "-bps 9600\r\n-databit 8\r\n-stopbit 1\r\n-parity 0\r\n",
        "A0 01 F0 00 0C FC 01 AF ",
        "FF 01 00 00 00 00 01 ",
        {
            {ptz::kPanLeft, "A0 01 F0 40 0C 3C 81 AF "},
            {ptz::kPanRight, "A0 01 F0 80 0C 7C 01 AF "},
            {ptz::kTiltUp, "A0 01 F0 10 0C 0C E1 AF "},
            {ptz::kTiltDown, "A0 01 F0 20 0C 1C C1 AF "},
            {ptz::kZoomIn, "FF 01 00 20 00 00 21 "},
            {ptz::kZoomOut, "FF 01 00 40 00 00 41 "},
        },
        // The check byte is the XOR of bytes 1 to 5.
        [](int n) {
            QByteArray frame = Hex("A0010007000000AF");
            frame[5] = char(n);
            // Bytes 2 and 4 are zero and drop out of the XOR. Preset 3 gives 01 XOR 07 XOR 03 =
            // 05.
            frame[6] = char(0x01 ^ 0x07 ^ n);
            return frame;
        },
    };
    return head;
}

// The frames are computed, so their bytes are held in statics declared before the head: it stores
// only pointers into them, and a temporary would leave these dangling. Zooms share the one Pelco-D
// stop.
const StreamHead& Head106()
{
    // Pelco-D at address 1 and speed 0x20.
    static const QByteArray left = PelcoDText(ptz::kPanLeft).toLatin1();
    static const QByteArray right = PelcoDText(ptz::kPanRight).toLatin1();
    static const QByteArray up = PelcoDText(ptz::kTiltUp).toLatin1();
    static const QByteArray down = PelcoDText(ptz::kTiltDown).toLatin1();
    static const QByteArray zoomIn = PelcoDText(ptz::kZoomIn).toLatin1();
    static const QByteArray zoomOut = PelcoDText(ptz::kZoomOut).toLatin1();
    static const QByteArray stop = PelcoDText(0).toLatin1();
    static const StreamHead head {
        "-bps 2400\r\n-databit 8\r\n-stopbit 1\r\n-parity 0\r\n",
        stop.constData(),
        nullptr,
        {
            {ptz::kPanLeft, left.constData()},
            {ptz::kPanRight, right.constData()},
            {ptz::kTiltUp, up.constData()},
            {ptz::kTiltDown, down.constData()},
            {ptz::kZoomIn, zoomIn.constData()},
            {ptz::kZoomOut, zoomOut.constData()},
        },
        [](int n) { return ptzframe::PelcoD(1, 0, ptzframe::kGoToPreset, 0, uint8_t(n)); },
    };
    return head;
}

} // namespace

void RegisterStreamHeadProtocols(PtzProtocolTable& table)
{
    PtzProtocol p91;
    p91.send = [](IPtzCamera& camera, const PtzCall& call, PtzState& state, PtzRequest& request) {
        SendStreamHead(Head91(), camera, call, state, request);
    };
    table.Register(91, std::move(p91));
    PtzProtocol p106;
    p106.send = [](IPtzCamera& camera, const PtzCall& call, PtzState& state, PtzRequest& request) {
        SendStreamHead(Head106(), camera, call, state, request);
    };
    table.Register(106, std::move(p106));
}

// Puts a 12-byte header before the frame, so a Pelco-D frame of 7 bytes makes a packet of 19. The
// explicit length 5 and the appended zeros matter because the header contains null bytes.
QByteArray ActiPacket(const QByteArray& pelcoD)
{
    QByteArray packet("ACTi6", 5);
    packet.append(3, '\0');
    packet.append(char(7));
    packet.append(3, '\0');
    packet.append(pelcoD);
    return packet;
}

namespace {

// Protocol 67's Pelco-D frame at address 1; empty: nothing is sent.
QByteArray ActiFrame(const PtzCall& call, PtzState& state)
{
    // Moves return before the stop text is touched, so the one set by the caller stays held for
    // them.
    if (const std::optional<PelcoMove> move = PelcoMoveOf(call.command, ptzframe::kMoveSpeed))
        return ptzframe::PelcoD(1, 0, move->code, move->pan, move->tilt);
    if (call.command == ptz::kMove) {
        // Without a text kMove recalls preset 1. Any text means stop, and its content is not read.
        if (!call.text)
            return ptzframe::PelcoD(1, 0, ptzframe::kGoToPreset, 0, 1);
        state.stopText.clear();
        return ptzframe::PelcoD(1, 0, 0, 0, 0);
    }
    if (call.command == ptz::kPreset) {
        state.stopText.clear();
        return ptzframe::PelcoD(1, 0, ptzframe::kGoToPreset, 0, uint8_t(PresetNumber(call.text)));
    }
    return {};
}

} // namespace

// The handler owns its copy of `services` and keeps the socket in the camera's state, so each
// camera has its own connection. It logs in and connects only when a frame is to be sent and no
// socket is held.
void RegisterActiHeadProtocol(PtzProtocolTable& table, PtzActiServices services)
{
    PtzProtocol protocol;
    protocol.send = [services = std::move(services)](IPtzCamera& camera, const PtzCall& call,
                        PtzState& state, PtzRequest& request) {
        request.path.clear();
        request.body.clear();
        request.delayMs = 500;
        // Must be set before ActiFrame runs, because that function clears it for stops and
        // presets.
        state.stopText = QStringLiteral("010000000001");
        const QByteArray frame = ActiFrame(call, state);
        if (frame.isEmpty())
            return;
        const PtzSettings& s = call.settings;
        if (!state.actiSocket) {
            // The login that opens the control service; its answer does not matter.
            if (const std::shared_ptr<IPtzHttp> http
                = services.loginClient ? services.loginClient() : nullptr) {
                // The login goes to its own port, the control connection below to the camera's.
                // User and password travel in the query and are escaped, since a '&' in either
                // would split it. A failed login does not prevent the connection attempt.
                if (http->Connect(s.host, services.loginPort, QString(), QString()) == zk::S_OK)
                    http->Request(QStringLiteral("/cgi-bin/system?USER=%1&PWD=%2&SYSTEM_PROPERTY")
                                      .arg(PercentEncode(s.user), PercentEncode(s.password)),
                        QString(), QString());
            }
            if (services.connect)
                state.actiSocket = services.connect(camera, s.host, s.port);
            if (!state.actiSocket)
                return;
        }
        // A refused packet drops the socket, so the next command that has a frame logs in and
        // connects again.
        if (!state.actiSocket->Queue(ActiPacket(frame)))
            state.actiSocket.reset();
    };
    table.Register(67, std::move(protocol));
}

namespace {

// Guards the factory below, which can be replaced while PTZ workers read it.
std::mutex g_actiFactoryMutex;
decltype(PtzActiServices::connect) g_actiFactory = ConnectActiControl;

} // namespace

// Affects connections opened from now on; sockets already held in a camera's state stay in use. An
// empty factory makes every new connection attempt yield no socket.
void SetPtzActiSocketFactory(decltype(PtzActiServices::connect) factory)
{
    std::lock_guard lock(g_actiFactoryMutex);
    g_actiFactory = std::move(factory);
}

PtzActiServices DefaultPtzActiServices()
{
    PtzActiServices services;
    // Each login gets a fresh HTTP client, separate from the camera's own.
    services.loginClient = [] { return MakePtzHttp(std::make_shared<CHttpClient>()); };
    services.connect = [](IPtzCamera& camera, const QString& host, uint16_t port) {
        decltype(PtzActiServices::connect) factory;
        {
            std::lock_guard lock(g_actiFactoryMutex);
            // Copied under the lock and called after it is released, so a slow connection does not
            // hold up other cameras, and a factory may itself call SetPtzActiSocketFactory without
            // deadlock.
            factory = g_actiFactory;
        }
        return factory ? factory(camera, host, port) : nullptr;
    };
    return services;
}
