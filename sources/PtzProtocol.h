#pragma once
// The PTZ protocols: what one command becomes for a camera's PTZ head. Each
// camera has one protocol number: -1 the camera control of a local device,
// -2 a head on a local serial port, 0 to 119 the makes of the PTZ protocol
// table (BINARY resource 322). A protocol either fills an HTTP request that
// the dispatcher sends (a builder: a pure function of the call and the PTZ
// state, tested by tables) or sends the command by itself (a sender, given
// the camera). Either may change the camera's stop text and remembered
// brightness, contrast and mode levels.
//
// Threading: the table is filled before cameras run (registration takes a
// lock, so late registration is safe); protocols run on a camera's PTZ
// worker.

#include <QPoint>
#include <QSize>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class IPtzCamera;
class IPtzActiSocket;
namespace zk {
class CSerialPort;
}

// Command ids.
namespace ptz {
inline constexpr int kPanLeft = 58686;
inline constexpr int kPanRight = 58687;
inline constexpr int kTiltUp = 58688;
inline constexpr int kTiltDown = 58689;
inline constexpr int kMove = 58690; // to the pad position; with a text: the stop request
inline constexpr int kZoomIn = 58691;
inline constexpr int kZoomOut = 58692;
inline constexpr int kZoom = 58693; // to the pad's vertical position
inline constexpr int kMode50Hz = 58694;
inline constexpr int kBrightness0 = 58697;
inline constexpr int kContrast0 = 58713;
inline constexpr int kIrOn = 58720;
inline constexpr int kIrOff = 58721;
inline constexpr int kPreset = 58722;
inline constexpr int kPresetMenuFirst = 58725;
inline constexpr int kPresetMenuLast = 58740;
inline constexpr int kAltFirst = 58800; // press-and-release forms (id - 114)
inline constexpr int kAltLast = 58806;
inline constexpr int kAltOffset = 114;
// The protocol that has no implementation: it sends nothing.
inline constexpr int kSilentProtocol = 62;
inline constexpr int kCameraControlProtocol = -1;
inline constexpr int kSerialProtocol = -2;
} // namespace ptz

// The address and login a request goes to, and the PTZ settings of the
// camera as they were read for this call.
struct PtzSettings {
    QString host;
    uint16_t port = 80;
    QString user;
    QString password;
    // The camera's "PTZ" subkey, for the values a protocol has of its own.
    std::function<QString(const QString& name, const QString& fallback)> text;
    std::function<uint32_t(const QString& name, uint32_t fallback)> number;
    // The camera's connection settings some protocols put in their requests:
    // "ip_params", "ip_cookie", "ip_path", and the "webcampwd" of the
    // application's "Protocols" key.
    QString params;
    QString cookie;
    QString path;
    QString webcamPassword;
};

// One command as the protocol sees it.
struct PtzCall {
    int command = 0;
    std::optional<QString> text; // none: no text
    QSize frameSize;
    QPoint pad; // the pad position, percent (after reversal)
    PtzSettings settings;
    uint32_t nowMs = 0; // the camera's clock, milliseconds
};

// The camera's PTZ state that protocols change. Levels are -1 until set.
struct PtzState {
    QString stopText;
    int brightness = -1;
    int contrast = -1;
    int mode = -1;
    // The local serial port of a head on one (protocol -2), once opened.
    zk::CSerialPort* serialPort = nullptr;
    // The ACTi control connection of a head behind one (protocol 67).
    std::shared_ptr<IPtzActiSocket> actiSocket;
};

// A request under construction. A non-empty body makes it a POST; an empty
// path sends nothing.
struct PtzRequest {
    QString path;
    QString body;
    QString headers; // extra "Name: value" lines
    uint32_t delayMs = 2000; // until the automatic stop
    uint32_t holdOffMs = 0; // motion detection held off after the send
};

struct PtzProtocol {
    using Builder = std::function<void(const PtzCall&, PtzState&, PtzRequest&)>;
    using Sender = std::function<void(IPtzCamera&, const PtzCall&, PtzState&, PtzRequest&)>;
    Builder build; // fills the request
    Sender send; // or sends by itself (the request may still be filled)
};

class PtzProtocolTable {
public:
    // Adds or replaces protocol `id`. The silent protocol is never registered.
    void Register(int id, PtzProtocol protocol);
    void Unregister(int id);
    // The protocol of `id`, none when nothing is registered.
    std::optional<PtzProtocol> Find(int id) const;

    // The program's table; it starts with the camera control (-1).
    static PtzProtocolTable& Default();

private:
    mutable std::mutex m_mutex;
    std::map<int, PtzProtocol> m_protocols;
};

// "altip" with "useport": the address PTZ requests go to. When the text has
// a ":", the number after it becomes the port and the text from ":" on is
// cut; the rest, trimmed, becomes the host when it has a "." after its first
// character.
void ApplyAltAddress(const QString& altip, QString& host, uint16_t& port);

// The entries of the PTZ "presets" text: every piece followed by a line feed
// (text after the last line feed is not an entry).
std::vector<QString> PtzPresetEntries(const QString& presets);

// The protocol table (BINARY resource 322): "name:id" lines ending in CR LF,
// in name order.
inline constexpr unsigned kPtzProtocolListResource = 322;
struct PtzProtocolRow {
    QString name;
    int id = -1;
};
std::vector<PtzProtocolRow> ParsePtzProtocolList(const QByteArray& bytes);
