#pragma once
// The property frame of a local capture device, as the camera window's
// device commands open it: a modal dialog at 30, 30 from the camera window
// with OK, Cancel and Apply, built from one page of the device. The frame
// itself lives with the dialogs; the program installs it here, tests
// replace it.
//
// Threading: GUI thread.

#include <cstdint>
#include <functional>

class CCameraWnd;
class CCaptureGraph;
namespace zk {
class ICaptureDevice;
}

enum class DevicePage {
    Controls, // the picture and camera controls
    Format, // the capture format (only while the device does not stream)
    Input, // the analogue input
    Tuner, // the tuner's standard
};

// Shows the frame of `page`; true when it was shown (whatever the user
// chose), false when it could not be.
using DevicePageFrame
    = std::function<bool(CCameraWnd& camera, DevicePage page, zk::ICaptureDevice& device)>;

void SetDevicePageFrame(DevicePageFrame frame);
const DevicePageFrame& InstalledDevicePageFrame();

// The camera menu's device page commands as bits of
// CCameraWnd::m_nDevicePages: bit n offers the menu's n-th page
// (zk::camview::kDevicePages, in menu order).
namespace device_page_bits {
inline constexpr uint32_t kSource = 1u << 0; // 58624, the controls, capture stopped
inline constexpr uint32_t kFormat = 1u << 1; // 58623
inline constexpr uint32_t kCaptureFilter = 1u << 3; // 58628, the controls, capture running
inline constexpr uint32_t kCapturePin = 1u << 4; // 58629, the format
inline constexpr uint32_t kPreviewPin = 1u << 5; // 58627, shown grey: one video stream
inline constexpr uint32_t kCrossbar = 1u << 6; // 58630, the input
inline constexpr uint32_t kTuner = 1u << 8; // 58632
} // namespace device_page_bits

// The pages the open device of a built capture graph offers, exactly those
// CCameraWnd::OnDeviceProperties serves for it: the controls pages when the
// device has settable controls, the format pages when it lists formats, the
// input page when its crossbar has more than one input, the tuner page when
// an input is a tuner. 0 when the graph has no device. Camera thread.
uint32_t OfferedDevicePages(const CCaptureGraph& graph);
