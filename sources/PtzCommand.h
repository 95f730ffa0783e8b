#pragma once
// PtzCommand: one PTZ command of a camera, from its entry (live and
// PTZ-enabled checks, forwarding from a console) to the protocol's request,
// its HTTP send and the automatic stop.
//
// The entry runs on the caller's thread and only posts: the command itself
// runs on the camera's PTZ worker (PtzRunner.h), which alone touches the PTZ
// state, the HTTP client and the camera control.

#include "platform/clock/Clock.h"
#include "platform/errors/Errors.h"
#include "sources/CaptureFormats.h"
#include "sources/PtzPad.h"
#include "sources/PtzProtocol.h"

#include <QSize>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class CHttpClient;
class XServerLink;
class IAMCameraControl;

// The HTTP side of a PTZ send; CHttpClient by default.
class IPtzHttp {
public:
    virtual ~IPtzHttp() = default;
    virtual zk::HRESULT Connect(
        const QString& host, uint16_t port, const QString& user, const QString& password)
        = 0;
    // GET `path`, or POST a non-empty `body`, with the extra header lines when
    // not empty; the reply is read into 2047 bytes and dropped.
    virtual zk::HRESULT Request(const QString& path, const QString& body, const QString& headers)
        = 0;
};
std::shared_ptr<IPtzHttp> MakePtzHttp(std::shared_ptr<CHttpClient> client);

// The camera control of a local device and its state (ranges and current
// values), owned by the camera's capture graph; none when absent.
struct PtzCameraControl {
    IAMCameraControl* control = nullptr;
    zk::capture::CameraControlState* state = nullptr;
};

// What a PTZ command reaches of its camera, on the PTZ worker.
class IPtzCamera {
public:
    virtual ~IPtzCamera() = default;
    virtual QString ShortName() const = 0;
    // The registry root and the camera's key ("Cameras\<name>").
    virtual QString RegistryRoot() const = 0;
    virtual QString KeyPath() const = 0;
    virtual QSize FrameSize() const = 0;
    virtual zk::Clock& Clock() = 0;
    // The camera's HTTP client, none when the camera has none.
    virtual IPtzHttp* Http() = 0;
    virtual PtzCameraControl CameraControl() = 0;
    // Motion detection held off for `ms`.
    virtual void HoldOff(uint32_t ms) = 0;
    // Arms the camera's timer 3 (the automatic stop) for `ms`.
    virtual void ArmStopTimer(uint32_t ms) = 0;
    // A log line under the camera's short name.
    virtual void Log(const QString& text, int level) = 0;
    // The handle on the camera's network video connection; none when the
    // camera has none.
    virtual std::shared_ptr<XServerLink> Connection() { return nullptr; }
};

// What the entry of PtzCommand looks at, on the caller's thread.
struct PtzEntryState {
    bool live = false;
    bool console = false;
    bool enabled = false;
    QString name;
};

// Steps before the worker. In a console the command goes to the owning
// instance as "ptz:<name>:<id>:<text>" (a null text printed "(null)"),
// through `post` when its UTF-16 size with the terminator is under 1022
// bytes, and goes no further. True when the command goes on to the camera's
// worker.
bool PtzEntry(const PtzEntryState& state, int command, const std::optional<QString>& text,
    const std::function<void(const QString&)>& post);

// The command text of the seam: a null QString is no text, "(null)" too.
std::optional<QString> PtzText(const QString& text);

// The body of PtzCommand on the camera's PTZ worker. Settings are read at
// every call.
class PtzDispatcher {
public:
    static constexpr uint32_t kReleaseGapMs = 250;
    static constexpr uint32_t kDefaultHoldOffMs = 5000;

    PtzDispatcher(IPtzCamera& camera, int protocol,
        PtzProtocolTable& table = PtzProtocolTable::Default(), PtzPadPosition& pad = PtzPad());

    void Command(int command, std::optional<QString> text);
    // Timer 3: 58690 with the stop text held now.
    void AutoStop();

    const PtzState& State() const { return m_state; }
    PtzState& State() { return m_state; }
    int Pending() const { return m_pending; }

private:
    PtzSettings ReadSettings(int command, uint32_t& holdOffMs) const;
    void Reverse(int& command, const PtzSettings& settings);
    bool PressAndRelease(int& command, std::optional<QString>& text);
    // The HTTP send; false when it failed.
    bool Send(const PtzRequest& request, const PtzSettings& settings);

    IPtzCamera& m_camera;
    int m_protocol;
    PtzProtocolTable& m_table;
    PtzPadPosition& m_pad;
    PtzState m_state;
    int m_pending = 0;
    uint32_t m_pendingTime = 0;
};
