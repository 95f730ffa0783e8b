#pragma once
// The byte frames of PTZ heads driven over a serial line: Pelco-D, Pelco-P
// and VISCA, and what each PTZ command becomes on a head attached to a local
// serial port. Pure builders; the port is the caller's.

#include "sources/PtzProtocol.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class ConnectionRandom;
class IPtzCamera;
class IPtzHttp;
namespace zk {
class SerialPortPool;
}

namespace ptzframe {

// 0xFF, address, command 1, command 2, data 1, data 2, sum of the five mod 256.
QByteArray PelcoD(
    uint8_t address, uint8_t command1, uint8_t command2, uint8_t data1, uint8_t data2);
// 0xA0, address, data 1-4, 0xAF, XOR of the seven bytes before it.
QByteArray PelcoP(uint8_t address, uint8_t data1, uint8_t data2, uint8_t data3, uint8_t data4);
// 0x80 | (address & 7), 0x01, then `rest` (which ends in 0xFF).
QByteArray Visca(int address, const QByteArray& rest);

// Pelco command codes.
inline constexpr uint8_t kRight = 0x02;
inline constexpr uint8_t kLeft = 0x04;
inline constexpr uint8_t kUp = 0x08;
inline constexpr uint8_t kDown = 0x10;
inline constexpr uint8_t kZoomIn = 0x20;
inline constexpr uint8_t kZoomOut = 0x40;
inline constexpr uint8_t kGoToPreset = 0x07;
inline constexpr uint8_t kMoveSpeed = 0x24;

// The frame kinds of a head on a local port ("pelco").
inline constexpr int kPelcoD = 0;
inline constexpr int kPelcoP = 1;
inline constexpr int kVisca = 2;

} // namespace ptzframe

// One command for a head: the bytes (empty: nothing is sent) and what
// becomes of the camera's stop text.
struct PtzHeadFrame {
    enum class Stop { Unchanged, Cleared, Set };
    QByteArray bytes;
    Stop stop = Stop::Unchanged;
    QString stopText; // with Stop::Set
};

// The frame of `command` for a head of `kind` at address `lid` on a local
// port. Pelco-P heads are always addressed as 0. A kind other than the three
// sends nothing.
PtzHeadFrame SerialHeadFrame(int kind, int lid, int command, const std::optional<QString>& text);

// Protocol -2: the head on a local serial port ("comport" at the leading
// number of "baudrate", opened from the pool `ports` answers at the camera's
// first command and kept; no pool: nothing is sent), its frame kind "pelco"
// and address "lid". Delay 500 ms; no request.
void RegisterSerialHeadProtocol(
    PtzProtocolTable& table, std::function<zk::SerialPortPool*()> ports);

// Camera serial bridges that take a head's frame as text in an HTTP request:
// protocols 12 (Pelco-P at 9600 baud), 40 (Pelco-D at 2400 baud), 73 (fixed
// frames), 79, 27 and 68 (the camera's serial-write page; 68 ends with a
// random number from `random`), and the VISCA requests of 18 and 39.
void RegisterTunnelHeadProtocols(PtzProtocolTable& table, ConnectionRandom& random);

// Protocols 91 and 106: a "cfg485" command text on the camera's streaming
// connection, then the motion hold-off. Nothing without a connection.
void RegisterStreamHeadProtocols(PtzProtocolTable& table);

// The ACTi control connection of a camera as protocol 67 reaches it.
class IPtzActiSocket {
public:
    virtual ~IPtzActiSocket() = default;
    // Queues `packet`, sent once the connection's login steps are done.
    // False when the connection failed: the socket is then dropped.
    virtual bool Queue(const QByteArray& packet) = 0;
};

struct PtzActiServices {
    // The temporary client of the login request.
    std::function<std::shared_ptr<IPtzHttp>()> loginClient;
    uint16_t loginPort = 80;
    // A new control connection of `camera`, connecting to host:port; none
    // when it could not start.
    std::function<std::shared_ptr<IPtzActiSocket>(
        IPtzCamera& camera, const QString& host, uint16_t port)>
        connect;
};

// Protocol 67: a Pelco-D frame in an "ACTi6" packet on the camera's control
// connection, made (after a login request) when the camera has none.
void RegisterActiHeadProtocol(PtzProtocolTable& table, PtzActiServices services);

// The 19-byte packet of protocol 67 around a 7-byte Pelco-D frame.
QByteArray ActiPacket(const QByteArray& pelcoD);

// The program's services: a new CHttpClient for the login, port 80, and the
// control connections of the installed factory.
PtzActiServices DefaultPtzActiServices();

// Replaces the control connections the program's table makes for protocol
// 67 (CActiControlSocket by default); an empty factory makes none.
void SetPtzActiSocketFactory(decltype(PtzActiServices::connect) factory);
