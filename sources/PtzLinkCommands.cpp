// The PTZ protocols that send on the camera's own streaming connection. The
// sockets belong to the connection thread: every send goes through the
// connection handle, which posts it there, and which sockets exist is read
// from the handle when the command runs.
#include "sources/PtzCommand.h"
#include "sources/PtzWebCommands.h"
#include "sources/XServerLink.h"

#include <cstring>
#include <memory>
#include <optional>

namespace {

using ptzweb::ReadNumber;

// Relies on the four move ids being consecutive, from 58686 to 58689, so that a passing command
// minus kPanLeft is a valid index 0 to 3 into the four-entry tables below. kMove, the next id, is
// not a move here.
bool IsMove(int command)
{
    return command >= ptz::kPanLeft && command <= ptz::kTiltDown;
}

bool IsZoom(int command)
{
    return command == ptz::kZoomIn || command == ptz::kZoomOut;
}

// A preset command without text counts as preset 0; each caller decides what that becomes.
int PresetOf(const PtzCall& call)
{
    return call.text ? ReadNumber(*call.text) : 0;
}

// The connection when it has every socket in `sockets`; none otherwise.
std::shared_ptr<XServerLink> LinkWith(
    IPtzCamera& camera, std::initializer_list<XServerLink::Socket> sockets)
{
    // Holding the shared pointer keeps the link object alive for the rest of the command, even if
    // the camera replaces its connection meanwhile.
    std::shared_ptr<XServerLink> link = camera.Connection();
    if (!link)
        return nullptr;
    for (const XServerLink::Socket socket : sockets)
        if (!link->HasSocket(socket))
            return nullptr;
    return link;
}

// Called once the link is known to be usable, so a command without a connection leaves the stop
// text and delay as they were. holdOffMs is not touched, because the senders pass it to HoldOff
// after sending.
void ClearRequest(PtzState& state, PtzRequest& request, uint32_t delayMs)
{
    request.path.clear();
    request.body.clear();
    state.stopText.clear();
    request.delayMs = delayMs;
}

// Turns a command into one binary packet for the main socket; the infrared commands also fill an
// HTTP path for the dispatcher to request. A start command leaves its matching stop number in the
// stop text, which comes back as the text of a later kMove.
void SendDecoder(
    int protocol, IPtzCamera& camera, const PtzCall& call, PtzState& state, PtzRequest& request)
{
    // Cleared before the link check, so that no HTTP request goes out when the connection is
    // absent.
    request.path.clear();
    const std::shared_ptr<XServerLink> link = LinkWith(camera, {XServerLink::kMain});
    if (!link)
        return;
    ClearRequest(state, request, 333);
    const int c = call.command;
    QByteArray packet;
    // Indexed by command minus kPanLeft: left 4, right 6, up 0, down 2.
    static const uint8_t kMoves[] = {4, 6, 0, 2};
    if (IsMove(c)) {
        packet = DecoderCommandPacket(kMoves[c - ptz::kPanLeft]);
        state.stopText = QStringLiteral("1");
    } else if (IsZoom(c)) {
        packet = DecoderCommandPacket(c == ptz::kZoomIn ? 16 : 18);
        // The stop code is the start code plus one: zoom in sends 16 and leaves "17", so the
        // following kMove sends 17.
        state.stopText = QLatin1String(c == ptz::kZoomIn ? "17" : "19");
    } else if (c == ptz::kMove) {
        // The text is the stop number stored by the start command, "1" after a pan or tilt.
        // Without a text the code is 25.
        packet = DecoderCommandPacket(uint8_t(call.text ? ReadNumber(*call.text) : 25));
    } else if (c == ptz::kIrOn || c == ptz::kIrOff) {
        const bool on = c == ptz::kIrOn;
        // Protocol 108 switches its light by the HTTP path and sends the same command 1 for on and
        // off; the others carry the state in both the packet and the path.
        if (protocol == 108) {
            packet = DecoderCommandPacket(1);
            request.path
                = QLatin1String(on ? "/set_misc.cgi?led_mode=0" : "/set_misc.cgi?led_mode=2");
        } else {
            packet = DecoderCommandPacket(on ? 95 : 94);
            request.path = QLatin1String(
                on ? "/decoder_control.cgi?command=95" : "/decoder_control.cgi?command=94");
        }
    } else if (c == ptz::kPreset) {
        const int n = PresetOf(call);
        // Presets take every second code from 31: preset 1 gives 31, preset 2 gives 33, preset 5
        // gives 39. Numbers below 1 fall back to preset 1. The code fits its byte up to preset
        // 113, which gives 255.
        packet = DecoderCommandPacket(uint8_t(n < 1 ? 31 : (n - 1) * 2 + 31));
    } else if (c >= ptz::kMode50Hz && c < ptz::kBrightness0) {
        // The ids from kMode50Hz up to kBrightness0 give modes 0 to 2. The level is remembered in
        // the state as well as sent.
        state.mode = c - ptz::kMode50Hz;
        packet = DecoderParameterPacket(3, uint8_t(state.mode));
    } else if (c >= ptz::kBrightness0 && c < ptz::kContrast0) {
        state.brightness = c - ptz::kBrightness0;
        // The 16 brightness ids give levels 0 to 15, sent as 0 to 240 in steps of 16; the state
        // keeps the unscaled level.
        packet = DecoderParameterPacket(1, uint8_t(state.brightness * 16));
    } else if (c >= ptz::kContrast0 && c < ptz::kContrast0 + 7) {
        // Seven ids, levels 0 to 6, sent unscaled.
        state.contrast = c - ptz::kContrast0;
        packet = DecoderParameterPacket(2, uint8_t(state.contrast));
    }
    // An unhandled command sends nothing and starts no hold-off, but ClearRequest has already
    // emptied the stop text.
    if (packet.isEmpty())
        return;
    link->SendMain(packet);
    camera.HoldOff(request.holdOffMs);
}

// Handles the four moves only and uses the Veo socket instead of the main one. The stop text and
// delay stay as they were, and motion detection is not held off.
void SendVeo(IPtzCamera& camera, const PtzCall& call, PtzState&, PtzRequest& request)
{
    request.path.clear();
    request.body.clear();
    static const char kValues[] = {4, 6, 0, 2};
    if (!IsMove(call.command))
        return;
    if (const std::shared_ptr<XServerLink> link = LinkWith(camera, {XServerLink::kVeo}))
        link->SendVeoPtz(uint8_t(kValues[call.command - ptz::kPanLeft]));
}

// Builds header-style text lines for an RTSP SET_PARAMETER request. Protocol 65 knows moves, zoom,
// stop and presets; the other one knows only moves and stop, so its zoom and preset commands send
// nothing.
void SendRtspText(
    int protocol, IPtzCamera& camera, const PtzCall& call, PtzState& state, PtzRequest& request)
{
    request.path.clear();
    const std::shared_ptr<XServerLink> link = LinkWith(camera, {XServerLink::kMain});
    if (!link)
        return;
    ClearRequest(state, request, 250);
    const int c = call.command;
    QString text;
    if (protocol == 65) {
        struct Word {
            int command;
            const char* go;
            const char* stop;
        };
        // Each start word is paired with its own stop word, which becomes the stop text. Tilt up
        // sends "up" with value 5, and the later kMove sends "upstop" with value 0.
        static const Word kWords[] = {{ptz::kPanLeft, "left", "leftstop"},
            {ptz::kPanRight, "right", "rightstop"}, {ptz::kTiltUp, "up", "upstop"},
            {ptz::kTiltDown, "down", "downstop"}, {ptz::kZoomIn, "zoomadd", "zoomaddstop"},
            {ptz::kZoomOut, "zoomdec", "zoomdecstop"}};
        QString word;
        int value = 5;
        for (const Word& w : kWords) {
            if (w.command == c) {
                word = QLatin1String(w.go);
                state.stopText = QLatin1String(w.stop);
            }
        }
        if (c == ptz::kMove && call.text) {
            word = *call.text;
            value = 0;
        } else if (c == ptz::kMove) {
            // With no stop text to go by, "leftstop" is sent, and the value stays 5.
            word = QStringLiteral("leftstop");
        } else if (c == ptz::kPreset) {
            word = QStringLiteral("gotopreset");
            value = PresetOf(call);
        }
        if (!word.isEmpty())
            text = QStringLiteral("ptzcommand: %1\r\nptzvalue: %2\r\n").arg(word).arg(value);
    } else {
        static const char* const kDirections[] = {"left", "right", "up", "down"};
        QString direction;
        if (IsMove(c)) {
            direction = QLatin1String(kDirections[c - ptz::kPanLeft]);
            state.stopText = QStringLiteral("stop");
        } else if (c == ptz::kMove) {
            direction = call.text ? *call.text : QStringLiteral("stop");
        }
        if (!direction.isEmpty())
            text = QStringLiteral("cmd=ptz\r\ndir=%1\r\n").arg(direction);
    }
    // Also reached when kMove carries an empty text: the word or direction is then empty and
    // nothing is sent.
    if (text.isEmpty())
        return;
    link->SendRtspSetParameter(text);
    camera.HoldOff(request.holdOffMs);
}

// Sends fixed text commands on the main socket. Presets have no entry and send nothing.
void Send86(IPtzCamera& camera, const PtzCall& call, PtzState& state, PtzRequest& request)
{
    request.path.clear();
    const std::shared_ptr<XServerLink> link = LinkWith(camera, {XServerLink::kMain});
    if (!link)
        return;
    ClearRequest(state, request, 333);
    struct Text {
        int command;
        const char* text;
    };
    static const Text kTexts[] = {
        {ptz::kPanLeft, "CMD:PTZ MCTP/1.0\n@0@3@32\nEND\n"},
        {ptz::kPanRight, "CMD:PTZ MCTP/1.0\n@0@4@32\nEND\n"},
        {ptz::kTiltUp, "CMD:PTZ MCTP/1.0\n@0@1@32\nEND\n"},
        {ptz::kTiltDown, "CMD:PTZ MCTP/1.0\n@0@2@32\nEND\n"},
        {ptz::kZoomIn, "CMD:PTZ MCTP/1.0\n@0@9@32\nEND\n"},
        {ptz::kZoomOut, "CMD:PTZ MCTP/1.0\n@0@10@32\nEND\n"},
    };
    QByteArray text;
    for (const Text& t : kTexts) {
        if (t.command == call.command) {
            text = t.text;
            // Only marks that a stop is due: kMove below sends the same all-zero command whatever
            // its text is.
            state.stopText = QStringLiteral("yes");
        }
    }
    if (call.command == ptz::kMove)
        text = "CMD:PTZ MCTP/1.0\n@0@0@0\nEND\n";
    if (text.isEmpty())
        return;
    link->SendMain(text);
    camera.HoldOff(request.holdOffMs);
}

// Needs both the main and the request socket, though the packet goes out on the request socket
// alone.
void Send100(IPtzCamera& camera, const PtzCall& call, PtzState& state, PtzRequest& request)
{
    request.path.clear();
    const std::shared_ptr<XServerLink> link
        = LinkWith(camera, {XServerLink::kMain, XServerLink::kRequest});
    if (!link)
        return;
    ClearRequest(state, request, 333);
    // Indexed by command minus kPanLeft. Entry 4 only fills the slot of kMove, whose id lies
    // between the moves and the zooms, so that zoom in finds 189 at 5 and zoom out 190 at 6.
    static const uint8_t kCodes[] = {213, 203, 223, 233, 0, 189, 190};
    const int c = call.command;
    QByteArray packet;
    if (IsMove(c) || IsZoom(c)) {
        packet = SetPtzPacket(kCodes[c - ptz::kPanLeft], 0);
        state.stopText = QStringLiteral("yes");
    } else if (c == ptz::kMove && call.text) {
        packet = SetPtzPacket(17, 0);
    } else if (c == ptz::kPreset) {
        packet = SetPtzPacket(10, uint8_t(PresetOf(call)));
    }
    if (packet.isEmpty())
        return;
    link->SendRequest(packet);
    camera.HoldOff(request.holdOffMs);
}

} // namespace

// The packet is zero-filled, so only the nonzero bytes are set. Bytes 15 and 19 equal the count of
// bytes from offset 23 on: one here, two in the parameter packet. Keep them in step when changing
// the length.
QByteArray DecoderCommandPacket(uint8_t command)
{
    QByteArray packet(24, '\0');
    std::memcpy(packet.data(), "MO_O", 4);
    packet[4] = 14;
    packet[15] = 1;
    packet[19] = 1;
    packet[23] = char(command);
    return packet;
}

QByteArray DecoderParameterPacket(uint8_t parameter, uint8_t value)
{
    QByteArray packet(25, '\0');
    std::memcpy(packet.data(), "MO_O", 4);
    packet[4] = 19;
    packet[15] = 2;
    packet[19] = 2;
    packet[23] = char(parameter);
    packet[24] = char(value);
    return packet;
}

// Byte 28 is 2 for the zooms (189, 190), the preset (10) and the stop (17), and 0 for the four
// move codes. The preset number is written for code 10 only; other codes send 0 there.
QByteArray SetPtzPacket(uint8_t code, uint8_t preset)
{
    QByteArray packet(39, '\0');
    std::memcpy(packet.data(), "SETPTZ", 6);
    packet[15] = 1;
    packet[19] = 2;
    packet[23] = 1;
    packet[27] = char(code);
    const bool two = code == 189 || code == 190 || code == 10 || code == 17;
    packet[28] = char(two ? 2 : 0);
    packet[31] = char(code == 10 ? preset : 0);
    packet[32] = 1;
    return packet;
}

// These protocols have only a sender, so their builder is null. The lambdas capture the id by
// value because they outlive the loop; the senders need it to tell apart the protocols that share
// them.
void RegisterLinkCommandProtocols(PtzProtocolTable& table)
{
    for (const int id : kDecoderProtocols) {
        table.Register(id,
            PtzProtocol {nullptr,
                [id](IPtzCamera& camera, const PtzCall& call, PtzState& state,
                    PtzRequest& request) { SendDecoder(id, camera, call, state, request); }});
    }
    table.Register(4, PtzProtocol {nullptr, SendVeo});
    for (const int id : {65, 82}) {
        table.Register(id,
            PtzProtocol {nullptr,
                [id](IPtzCamera& camera, const PtzCall& call, PtzState& state,
                    PtzRequest& request) { SendRtspText(id, camera, call, state, request); }});
    }
    table.Register(86, PtzProtocol {nullptr, Send86});
    table.Register(100, PtzProtocol {nullptr, Send100});
}
