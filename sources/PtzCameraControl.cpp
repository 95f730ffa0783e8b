// PTZ protocol -1: the camera control of a local capture device. Pan and
// tilt move by their step from the remembered current value (relative moves),
// the pad position goes out as absolute pan, then tilt half a second later,
// and zoom keeps its current value in 100..400 and sends half of it.
#include "sources/CameraControl.h"
#include "sources/PtzCommand.h"

#include <algorithm>

namespace {

// Set takes the value as a distance to move only when the relative flag is joined to the manual
// one; MoveToPad and SetZoom pass manual alone, so theirs are absolute targets.
constexpr long kRelative = kCameraControlFlagsManual | kCameraControlFlagsRelative;
constexpr uint32_t kPanTiltGapMs = 500;
constexpr int32_t kZoomStep = 10;
constexpr int32_t kZoomMin = 100;
constexpr int32_t kZoomMax = 400;

using zk::capture::ControlState;

// The remembered value stops at the range's end while the device is still sent the full signed
// step: with minimum 0, current 5 and step 10, a negative sign stores 0 and sends -10.
void Step(IAMCameraControl& control, long property, ControlState& c, int sign)
{
    c.current = sign < 0 ? std::max(c.current - c.step, c.minimum)
                         : std::min(c.current + c.step, c.maximum);
    control.Set(property, sign * c.step, kRelative);
}

// Maps a percentage onto the axis range in integer arithmetic, multiplying before dividing to keep
// precision: for -180 to 180, 75 percent gives -180 + 75 * 360 / 100 = 90.
int32_t PadValue(const ControlState& c, int percent)
{
    return c.minimum + percent * (c.maximum - c.minimum) / 100;
}

// The stored value is the undivided one, so the next zoom step counts from it: at 250 the device
// gets 125, and one kZoomIn later 260 is stored and 130 sent.
void SetZoom(IAMCameraControl& control, ControlState& zoom, int32_t value)
{
    zoom.current = value;
    control.Set(kCameraControlZoom, zoom.current / 2, kCameraControlFlagsManual);
}

void MoveToPad(
    IPtzCamera& camera, IAMCameraControl& control, zk::capture::CameraControlState& s, QPoint pad)
{
    control.Set(kCameraControlPan, PadValue(s.pan, pad.x()), kCameraControlFlagsManual);
    // Blocks the calling thread between the two moves.
    camera.Clock().Sleep(kPanTiltGapMs);
    const zk::HRESULT hr
        = control.Set(kCameraControlTilt, PadValue(s.tilt, pad.y()), kCameraControlFlagsManual);
    // Only the tilt result is examined; a failure is logged with the tilt range, and the command
    // still counts as handled.
    if (hr != zk::S_OK) {
        camera.Log(QStringLiteral("Absolute PT: %1 %2 %3 %4 %5")
                       .arg(uint32_t(hr), 8, 16, QLatin1Char('0'))
                       .arg(s.tilt.minimum)
                       .arg(s.tilt.maximum)
                       .arg(s.tilt.step)
                       .arg(s.tilt.current),
            1);
    }
}

// True when the command is one of the camera control's.
bool Handle(IPtzCamera& camera, IAMCameraControl& control, zk::capture::CameraControlState& s,
    const PtzCall& call)
{
    switch (call.command) {
    case ptz::kPanLeft:
        Step(control, kCameraControlPan, s.pan, -1);
        return true;
    case ptz::kPanRight:
        Step(control, kCameraControlPan, s.pan, 1);
        return true;
    case ptz::kTiltUp:
        Step(control, kCameraControlTilt, s.tilt, -1);
        return true;
    case ptz::kTiltDown:
        Step(control, kCameraControlTilt, s.tilt, 1);
        return true;
    case ptz::kMove:
        MoveToPad(camera, control, s, call.pad);
        return true;
    case ptz::kZoomIn:
        SetZoom(control, s.zoom, std::min(s.zoom.current + kZoomStep, kZoomMax));
        return true;
    case ptz::kZoomOut:
        SetZoom(control, s.zoom, std::max(s.zoom.current - kZoomStep, kZoomMin));
        return true;
    case ptz::kZoom:
        // Pad height 0 gives 100, 50 gives 250 and 100 gives 400.
        SetZoom(control, s.zoom, call.pad.y() * 300 / 100 + kZoomMin);
        return true;
    default:
        return false;
    }
}

// Leaves the request path empty, so the dispatcher's later HTTP step does nothing and reports
// success. Hold-off is requested only for a command that Handle knows.
void SendCameraControl(IPtzCamera& camera, const PtzCall& call, PtzState&, PtzRequest& request)
{
    const PtzCameraControl cc = camera.CameraControl();
    if (!cc.control || !cc.state)
        return;
    if (Handle(camera, *cc.control, *cc.state, call))
        camera.HoldOff(request.holdOffMs);
}

} // namespace

void RegisterCameraControlProtocol(PtzProtocolTable& table)
{
    // The empty first member means there is no build step; the send function does all the work.
    table.Register(ptz::kCameraControlProtocol, PtzProtocol {{}, SendCameraControl});
}
