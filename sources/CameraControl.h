#pragma once
// The camera control of a local device in DirectShow's IAMCameraControl
// shape: pan, tilt and zoom read and moved in the device's own units. Kept by
// the capture graph for the PTZ dispatcher's protocol -1.
//
// Threading: called on one thread at a time (the PTZ dispatcher's).

#include "platform/errors/Errors.h"

#include <cstdint>
#include <memory>

namespace zk {
class ICaptureDevice;
}

// The properties (CameraControlProperty) and flags (CameraControlFlags).
inline constexpr long kCameraControlPan = 0;
inline constexpr long kCameraControlTilt = 1;
inline constexpr long kCameraControlZoom = 3;
inline constexpr long kCameraControlFlagsManual = 0x2;
inline constexpr long kCameraControlFlagsRelative = 0x10;

class IAMCameraControl {
public:
    virtual ~IAMCameraControl() = default;
    virtual zk::HRESULT GetRange(
        long property, long* min, long* max, long* step, long* defaultValue, long* capsFlags)
        = 0;
    virtual zk::HRESULT Get(long property, long* value, long* flags) = 0;
    // `flags` 2 moves to `value`; 0x12 moves by `value` (pan and tilt).
    virtual zk::HRESULT Set(long property, long value, long flags) = 0;
};

// Pan and tilt absolute and relative, zoom absolute, over V4L2 controls; the
// device must outlive the object.
std::unique_ptr<IAMCameraControl> MakeV4l2CameraControl(zk::ICaptureDevice& device);
