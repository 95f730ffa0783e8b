#pragma once
// PTZ protocols of cameras moved by web requests: each fills the request
// (path, form body, extra header), the stop text and the delay as a pure
// function of the command, the camera's settings, the random source, the
// clock and the camera's PTZ state; the dispatcher sends it. And the
// protocols that send their command on the camera's own streaming
// connection (decoder packets, RTSP SET_PARAMETER texts, control texts and
// packets on the request socket).

#include "sources/PtzProtocol.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <mutex>

class ConnectionRandom;

namespace ptzweb {

// A number at the start of a text: leading blanks, a sign, digits, stopping
// at the first other character; saturates at the int range; 0 when none.
int ReadNumber(QStringView text);

// A text placed in a request line: controls, blanks, "#", DEL and non-ASCII
// bytes (of its UTF-8 form) become %XX; every other character stays.
QString RequestText(QStringView text);

// printf's "%f" and "%4.1f", always with a "." whatever the locale.
QString FixedSix(double value);
QString Width4OneDecimal(double value);

// The program-wide request counter of protocol 58: the value before the
// increment.
int NextCounter58();

} // namespace ptzweb

// The random source protocols draw from (0 to 32767), shared by every
// camera: draws are serialised.
class PtzRandom {
public:
    explicit PtzRandom(ConnectionRandom& random)
        : m_random(random)
    {
    }
    int Next();

private:
    std::mutex m_mutex;
    ConnectionRandom& m_random;
};

// The web-command protocols.
void RegisterWebCommandProtocols(PtzProtocolTable& table, PtzRandom& random);

// The streaming-connection protocols: the decoder group, 4, 65, 82, 86 and
// 100. Nothing is sent when the camera has no connection or the socket a
// protocol uses does not exist.
void RegisterLinkCommandProtocols(PtzProtocolTable& table);

// The ids of the decoder group.
inline constexpr int kDecoderProtocols[]
    = {33, 42, 43, 52, 72, 83, 89, 92, 102, 103, 105, 108, 109, 110, 112, 119};

// The decoder packet of a command (empty: nothing is sent), and the 39-byte
// packet of protocol 100.
QByteArray DecoderCommandPacket(uint8_t command);
QByteArray DecoderParameterPacket(uint8_t parameter, uint8_t value);
QByteArray SetPtzPacket(uint8_t code, uint8_t preset);
