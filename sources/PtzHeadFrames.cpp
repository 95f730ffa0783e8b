#include "sources/PtzHeadFrames.h"

#include "platform/serial/SerialPortPool.h"
#include "sources/PtzCommand.h"

#include <algorithm>

namespace ptzframe {

QByteArray PelcoD(uint8_t address, uint8_t command1, uint8_t command2, uint8_t data1, uint8_t data2)
{
    const uint8_t sum = uint8_t(address + command1 + command2 + data1 + data2);
    const char bytes[] = {char(0xFF), char(address), char(command1), char(command2), char(data1),
        char(data2), char(sum)};
    return QByteArray(bytes, sizeof bytes);
}

QByteArray PelcoP(uint8_t address, uint8_t data1, uint8_t data2, uint8_t data3, uint8_t data4)
{
    char bytes[] = {char(0xA0), char(address), char(data1), char(data2), char(data3), char(data4),
        char(0xAF), 0};
    uint8_t x = 0;
    for (int i = 0; i < 7; ++i)
        x ^= uint8_t(bytes[i]);
    bytes[7] = char(x);
    return QByteArray(bytes, sizeof bytes);
}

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
    for (; i < text.size() && text.at(i) >= u'0' && text.at(i) <= u'9' && n < 0x80000000LL; ++i)
        n = n * 10 + (text.at(i).unicode() - u'0');
    n = std::min<int64_t>(n, 0x7FFFFFFF);
    return int(negative ? -n : n);
}

QByteArray Hex(const char* text)
{
    return QByteArray::fromHex(text);
}

PtzHeadFrame PelcoFrame(int kind, int lid, int command, const std::optional<QString>& text)
{
    uint8_t code = 0;
    uint8_t pan = 0;
    uint8_t last = 0;
    Stop stop = Stop::Unchanged;
    switch (command) {
    case ptz::kPanLeft:
        code = ptzframe::kLeft;
        pan = ptzframe::kMoveSpeed;
        break;
    case ptz::kPanRight:
        code = ptzframe::kRight;
        pan = ptzframe::kMoveSpeed;
        break;
    case ptz::kTiltUp:
        code = ptzframe::kUp;
        last = ptzframe::kMoveSpeed;
        break;
    case ptz::kTiltDown:
        code = ptzframe::kDown;
        last = ptzframe::kMoveSpeed;
        break;
    case ptz::kMove:
        if (!text) {
            code = ptzframe::kGoToPreset;
            last = 1;
        }
        stop = Stop::Cleared;
        break;
    case ptz::kZoom:
        stop = Stop::Cleared;
        break;
    case ptz::kZoomIn:
        code = ptzframe::kZoomIn;
        break;
    case ptz::kZoomOut:
        code = ptzframe::kZoomOut;
        break;
    default:
        break;
    }
    PtzHeadFrame frame;
    frame.stop = stop;
    if (kind == ptzframe::kPelcoD)
        frame.bytes = ptzframe::PelcoD(uint8_t(lid), 0, code, pan, last);
    else
        frame.bytes = ptzframe::PelcoP(0, 0, code, pan, last);
    return frame;
}

} // namespace

// The preset command carries its number in the text ("%d"); PtzCall gives it
// as the text of 58722.
PtzHeadFrame SerialHeadFrame(int kind, int lid, int command, const std::optional<QString>& text)
{
    PtzHeadFrame frame;
    if (command == ptz::kPreset) {
        const int n = text ? LeadingNumber(*text) : 0;
        frame.stop = Stop::Cleared;
        if (kind == ptzframe::kPelcoD)
            frame.bytes = ptzframe::PelcoD(uint8_t(lid), 0, ptzframe::kGoToPreset, 0, uint8_t(n));
        else if (kind == ptzframe::kPelcoP)
            frame.bytes = ptzframe::PelcoP(0, 0, ptzframe::kGoToPreset, 0, uint8_t(n));
        else if (kind == ptzframe::kVisca) {
            frame.stop = Stop::Unchanged;
            // Memory recall of the stored position n (numbered from 0 on the head).
            if (n >= 1 && n <= 128)
                frame.bytes = ptzframe::Visca(lid, Hex("043F02") + char(n - 1) + char(0xFF));
        }
        return frame;
    }
    if (kind == ptzframe::kPelcoD || kind == ptzframe::kPelcoP)
        return PelcoFrame(kind, lid, command, text);
    if (kind != ptzframe::kVisca)
        return frame;
    const auto move = [&](const char* rest, const char* stopText) {
        frame.bytes = ptzframe::Visca(lid, Hex(rest));
        frame.stop = Stop::Set;
        frame.stopText = QString::fromLatin1(stopText);
    };
    switch (command) {
    case ptz::kPanLeft:
        move("06011010"
             "0103FF",
            "pt");
        break;
    case ptz::kPanRight:
        move("06011010"
             "0203FF",
            "pt");
        break;
    case ptz::kTiltUp:
        move("06011010"
             "0301FF",
            "pt");
        break;
    case ptz::kTiltDown:
        move("06011010"
             "0302FF",
            "pt");
        break;
    case ptz::kZoomIn:
        move("040722FF", "z");
        break;
    case ptz::kZoomOut:
        move("040732FF", "z");
        break;
    case ptz::kMove:
        if (text) {
            // The stop clears the stop text, so that it is not armed again.
            frame.bytes = ptzframe::Visca(lid,
                Hex(text->startsWith(u'p') ? "06011818"
                                             "0303FF"
                                           : "040700FF"));
            frame.stop = Stop::Cleared;
        }
        break;
    case ptz::kZoom:
        break;
    default:
        frame.bytes = ptzframe::Visca(lid, Hex("FF"));
        break;
    }
    return frame;
}

void RegisterSerialHeadProtocol(PtzProtocolTable& table, zk::SerialPortPool& ports)
{
    PtzProtocol protocol;
    protocol.send = [&ports](IPtzCamera& camera, const PtzCall& call, PtzState& state,
                        PtzRequest& request) {
        const PtzSettings& settings = call.settings;
        const int lid = int(settings.number(QStringLiteral("lid"), 1));
        const int kind = int(settings.number(QStringLiteral("pelco"), 0));
        if (!state.serialPort) {
            const QString name = settings.text(QStringLiteral("comport"), QStringLiteral("COM1"));
            const QString baud
                = settings.text(QStringLiteral("baudrate"), QStringLiteral("9600,8,N,1"));
            zk::LONG error = 0;
            state.serialPort = ports.Open(name, zk::DWORD(std::max(LeadingNumber(baud), 0)), error);
            if (!state.serialPort && error != 0)
                camera.Log(QStringLiteral("Serial PTZ: %1").arg(error), 2);
        }
        request.path.clear();
        request.body.clear();
        request.delayMs = 500;
        if (!state.serialPort)
            return;
        const PtzHeadFrame frame = SerialHeadFrame(kind, lid, call.command, call.text);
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

QString HexText(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// Pelco-P at address 0 behind "/ptzcmd&baud=9600n81&cmd=0x".
void BuildProtocol12(const PtzCall& call, PtzState& state, PtzRequest& request)
{
    state.stopText = QStringLiteral("a00000000000af0f");
    request.delayMs = 500;
    uint8_t code = 0;
    uint8_t pan = 0;
    uint8_t tilt = 0;
    switch (call.command) {
    case ptz::kPanLeft:
        code = ptzframe::kLeft;
        pan = 0x08;
        break;
    case ptz::kPanRight:
        code = ptzframe::kRight;
        pan = 0x08;
        break;
    case ptz::kTiltUp:
        code = ptzframe::kUp;
        tilt = 0x08;
        break;
    case ptz::kTiltDown:
        code = ptzframe::kDown;
        tilt = 0x08;
        break;
    case ptz::kZoomIn:
        code = ptzframe::kZoomIn;
        break;
    case ptz::kZoomOut:
        code = ptzframe::kZoomOut;
        break;
    case ptz::kMove:
        state.stopText.clear();
        break;
    case ptz::kZoom:
    case ptz::kPreset:
        return;
    default:
        break;
    }
    request.path = QStringLiteral("/ptzcmd&baud=9600n81&cmd=0x")
        + HexText(ptzframe::PelcoP(0, 0, code, pan, tilt));
}

// Pelco-D at address 1, without its 0xFF, behind "/ptzcmd&baud=2400n81&cmd=0xff".
void BuildProtocol40(const PtzCall& call, PtzState& state, PtzRequest& request)
{
    state.stopText = QStringLiteral("010000000001");
    request.delayMs = 500;
    uint8_t code = 0;
    uint8_t data1 = 0;
    uint8_t data2 = 0;
    switch (call.command) {
    case ptz::kPanLeft:
        code = ptzframe::kLeft;
        data1 = 0x1F;
        break;
    case ptz::kPanRight:
        code = ptzframe::kRight;
        data1 = 0x1F;
        break;
    case ptz::kTiltUp:
        code = ptzframe::kUp;
        data2 = 0x1F;
        break;
    case ptz::kTiltDown:
        code = ptzframe::kDown;
        data2 = 0x1F;
        break;
    case ptz::kZoomIn:
        code = ptzframe::kZoomIn;
        request.delayMs = 250;
        break;
    case ptz::kZoomOut:
        code = ptzframe::kZoomOut;
        request.delayMs = 250;
        break;
    case ptz::kMove:
        state.stopText.clear();
        break;
    case ptz::kPreset:
        code = ptzframe::kGoToPreset;
        data2 = uint8_t(call.text ? LeadingNumber(*call.text) : 0);
        state.stopText.clear();
        break;
    default:
        break;
    }
    request.path = QStringLiteral("/ptzcmd&baud=2400n81&cmd=0xff")
        + HexText(ptzframe::PelcoD(1, 0, code, data1, data2).mid(1));
}

// Fixed frames behind "/ptzcmd&baud=9600n81&cmd=0x".
void BuildProtocol73(const PtzCall& call, PtzState& state, PtzRequest& request)
{
    request.delayMs = 500;
    state.stopText = QStringLiteral("a001f0000cfc01af");
    const QString base = QStringLiteral("/ptzcmd&baud=9600n81&cmd=0x");
    switch (call.command) {
    case ptz::kPanLeft:
        request.path = base + QStringLiteral("a001f0800c7c01af");
        break;
    case ptz::kPanRight:
        request.path = base + QStringLiteral("a001f0400c3c81af");
        break;
    case ptz::kTiltUp:
        request.path = base + QStringLiteral("a001f0100c0ce1af");
        break;
    case ptz::kTiltDown:
        request.path = base + QStringLiteral("a001f0200c1cc1af");
        break;
    case ptz::kZoomIn:
        request.path = base + QStringLiteral("ff010020000021");
        state.stopText = QStringLiteral("ff010000000001");
        break;
    case ptz::kZoomOut:
        request.path = base + QStringLiteral("ff010040000041");
        state.stopText = QStringLiteral("ff010000000001");
        break;
    case ptz::kMove:
        if (call.text) {
            request.path = base + *call.text;
            state.stopText.clear();
        }
        break;
    case ptz::kZoom:
    case ptz::kPreset:
        break;
    default:
        request.path = base;
        break;
    }
}

// A Pelco-D frame as "/serial?write=" text; "&interval=20" ends every request.
void BuildProtocol79(const PtzCall& call, PtzState&, PtzRequest& request)
{
    QString frame;
    switch (call.command) {
    case ptz::kPanLeft:
        frame = QStringLiteral("ff0100041e0023");
        break;
    case ptz::kPanRight:
        frame = QStringLiteral("ff0100021e0021");
        break;
    case ptz::kTiltUp:
        frame = QStringLiteral("ff010008001e27");
        break;
    case ptz::kTiltDown:
        frame = QStringLiteral("ff010010001e2f");
        break;
    case ptz::kZoomIn:
        frame = QStringLiteral("ff010020000021");
        break;
    case ptz::kZoomOut:
        frame = QStringLiteral("ff010040000041");
        break;
    case ptz::kPreset: {
        // The checksum of address 1 and command 7 is 8 plus the number.
        const uint8_t n = uint8_t(call.text ? LeadingNumber(*call.text) : 0);
        frame = QStringLiteral("ff01000700") + HexText(QByteArray(1, char(n)))
            + HexText(QByteArray(1, char(uint8_t(8 + n))));
        break;
    }
    case ptz::kMove:
    case ptz::kZoom:
        return;
    default:
        break;
    }
    request.path = QStringLiteral("/serial?write=") + frame + QStringLiteral("&interval=20");
}

// Spaced upper-case hexadecimal frames through the camera's serial-write page.
void BuildProtocol27(const PtzCall& call, PtzState& state, PtzRequest& request)
{
    state.stopText.clear();
    const QString base
        = QStringLiteral("/cgi-bin/user/Serial.cgi?action=write&device=MASTER&channel=1&data=");
    QString data;
    switch (call.command) {
    case ptz::kPanLeft:
        data = QStringLiteral("07 D0 00 3C 4B BF FF 15 00 23");
        break;
    case ptz::kPanRight:
        data = QStringLiteral("07 D0 00 3C 4B 7F FF D5 00 23");
        break;
    case ptz::kTiltUp:
        data = QStringLiteral("07 D0 00 3C 4B EF FF 45 00 23");
        break;
    case ptz::kTiltDown:
        data = QStringLiteral("07 D0 00 3C 4B DF FF 35 00 23");
        break;
    case ptz::kZoomIn:
        data = QStringLiteral("07 D0 00 3C 4B FE FF 54 00 23");
        break;
    case ptz::kZoomOut:
        data = QStringLiteral("07 D0 00 3C 4B FD FF 53 00 23");
        break;
    case ptz::kPreset: {
        // The checksum is the sum of bytes 1 to 6: 0x5C plus the number.
        const uint8_t n = uint8_t(call.text ? LeadingNumber(*call.text) : 0);
        data = QStringLiteral("07 D0 00 3C 50 %1 00 %2 00 23")
                   .arg(HexText(QByteArray(1, char(n))).toUpper(),
                       HexText(QByteArray(1, char(uint8_t(0x5C + n)))).toUpper());
        break;
    }
    case ptz::kMove: {
        const QSize size = call.frameSize;
        request.path = QStringLiteral(
            "/cgi-bin/user/"
            "PTZ.cgi?action=set&info=coordinates&PointX=%1&PointY=%2&Resolution=%3x%4")
                           .arg(size.width() * call.pad.x() / 100)
                           .arg(size.height() * call.pad.y() / 100)
                           .arg(size.width())
                           .arg(size.height());
        return;
    }
    case ptz::kZoom:
        return;
    default:
        break;
    }
    request.path = base + data;
}

} // namespace

void RegisterTunnelHeadProtocols(PtzProtocolTable& table)
{
    table.Register(79, PtzProtocol {BuildProtocol79, nullptr});
    table.Register(27, PtzProtocol {BuildProtocol27, nullptr});
    table.Register(12, PtzProtocol {BuildProtocol12, nullptr});
    table.Register(40, PtzProtocol {BuildProtocol40, nullptr});
    table.Register(73, PtzProtocol {BuildProtocol73, nullptr});
}
