#pragma once
// The DDE service "ZorvKelm": what each transaction asks (a pure reading of
// topic, item, format and data) and its execution in the owning instance.

#include "platform/ipc/DdeServer.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

class CZorvKelmApp;

inline const QString kDdeServiceName = QStringLiteral("ZorvKelm");

// Topics and items are read up to this many bytes, camera names up to this
// many characters.
inline constexpr int kDdeMaxNameBytes = 79;
inline constexpr int kDdeMaxCameraNameChars = 260;
// Pokes are read up to this many bytes (8-bit text) or 128 bytes (UTF-16).
inline constexpr int kDdeMaxPokeTextBytes = 127;
inline constexpr int kDdeMaxPokeUnicodeBytes = 128;

enum class DdeCameraVerb {
    PtzPreset,
    Trigger,
    Snapshot,
    Record,
    RecStart,
    RecStop,
    Reset,
    Enable,
    Disable,
    Alerts,
    Schedule,
    Profile,
};

struct DdeAction {
    enum class Kind {
        None, // result 0, no data
        Accept, // a conversation accepted
        RequestCamera, // "Enabled" / "Disabled" of `camera`
        RequestSignal, // the traffic signal
        CameraPoke, // `verb` with `value` on `camera`
        SignalPoke, // `signal` 0, 1 or 2
        MacroPoke, // `text` as macro `macro`
    };
    Kind kind = Kind::None;
    QString camera;
    DdeCameraVerb verb = DdeCameraVerb::Trigger;
    QString value;
    int signal = 0;
    int macro = 0;
    QString text;

    bool operator==(const DdeAction&) const = default;
};

// What a transaction asks. Pure.
DdeAction ParseDdeTransaction(zk::DdeOp op, const QByteArray& topic, const QByteArray& item,
    uint32_t format, const QByteArray& data);

// A camera verb's window timer and its interval; none for the verbs that
// arm none ("snapshot", "alerts", "schedule", "profile").
struct DdeTimer {
    unsigned id = 0;
    unsigned ms = 0;
    bool operator==(const DdeTimer&) const = default;
};
std::optional<DdeTimer> DdeVerbTimer(DdeCameraVerb verb);

// The answer of a signal request: "1" not paused, "0" paused, "2" paused with
// a go-time countdown running.
QByteArray DdeSignalText(bool paused, uint32_t goTimeMs);

// Leading number as C's atoi reads it (blanks, a sign, digits; 0 without);
// out of range saturates at the int limits.
int DdeNumber(const QString& text);

// The callback of the owner's server. GUI thread.
zk::DdeReply DdeCallback(CZorvKelmApp& app, const zk::DdeTransaction& transaction);
