/*
 * Maps pan, tilt and zoom requests onto V4L2 controls of a capture device. Each call translates
 * the property number into a control id, where 0 means there is no such control, and passes it to
 * the device. No position is stored here, so every read asks the device again.
 */
#include "sources/CameraControl.h"

#include "platform/media/CaptureDevice.h"

#include <linux/videodev2.h>

using namespace zk;

namespace {

uint32_t AbsoluteId(long property)
{
    switch (property) {
    case kCameraControlPan:
        return V4L2_CID_PAN_ABSOLUTE;
    case kCameraControlTilt:
        return V4L2_CID_TILT_ABSOLUTE;
    case kCameraControlZoom:
        return V4L2_CID_ZOOM_ABSOLUTE;
    default:
        return 0;
    }
}

// Zoom has no entry, so a relative zoom request ends in E_FAIL and GetRange does not offer one.
uint32_t RelativeId(long property)
{
    switch (property) {
    case kCameraControlPan:
        return V4L2_CID_PAN_RELATIVE;
    case kCameraControlTilt:
        return V4L2_CID_TILT_RELATIVE;
    default:
        return 0;
    }
}

class V4l2CameraControl final : public IAMCameraControl {
public:
    explicit V4l2CameraControl(ICaptureDevice& device)
        : m_device(device)
    {
    }
    HRESULT GetRange(long property, long* min, long* max, long* step, long* defaultValue,
        long* capsFlags) override
    {
        const uint32_t id = AbsoluteId(property);
        CaptureControlRange range;
        // All checks come before the first write, so on failure the caller's variables keep their
        // values.
        if (!id || !min || !max || !step || !defaultValue || !capsFlags)
            return E_INVALIDARG;
        if (!m_device.QueryControl(id, range))
            return E_FAIL;
        *min = range.minimum;
        *max = range.maximum;
        *step = range.step;
        *defaultValue = range.defaultValue;
        *capsFlags = kCameraControlFlagsManual;
        if (RelativeId(property)) {
            CaptureControlRange relative;
            // A device that lacks the relative control still succeeds here; it just reports the
            // manual flag alone.
            if (m_device.QueryControl(RelativeId(property), relative))
                *capsFlags |= kCameraControlFlagsRelative;
        }
        return S_OK;
    }
    HRESULT Get(long property, long* value, long* flags) override
    {
        const uint32_t id = AbsoluteId(property);
        int32_t current = 0;
        if (!id || !value || !flags)
            return E_INVALIDARG;
        if (!m_device.GetControl(id, current))
            return E_FAIL;
        *value = current;
        *flags = kCameraControlFlagsManual;
        return S_OK;
    }
    HRESULT Set(long property, long value, long flags) override
    {
        // The flags are compared as a whole: 0x12 is relative, 0x2 is absolute, and the relative
        // bit alone (0x10) is refused with E_INVALIDARG.
        if (flags == (kCameraControlFlagsManual | kCameraControlFlagsRelative)) {
            const uint32_t id = RelativeId(property);
            return id && m_device.SetControl(id, int32_t(value)) ? S_OK : E_FAIL;
        }
        if (flags != kCameraControlFlagsManual)
            return E_INVALIDARG;
        const uint32_t id = AbsoluteId(property);
        // An unknown property gives E_FAIL here, while Get and GetRange answer it with
        // E_INVALIDARG.
        return id && m_device.SetControl(id, int32_t(value)) ? S_OK : E_FAIL;
    }

private:
    ICaptureDevice& m_device;
};

} // namespace

std::unique_ptr<IAMCameraControl> MakeV4l2CameraControl(ICaptureDevice& device)
{
    return std::make_unique<V4l2CameraControl>(device);
}
