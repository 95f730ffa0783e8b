#pragma once
// The property frame of a local capture device, as the camera window's
// device commands open it: a modal dialog at 30, 30 from the camera window
// with OK, Cancel and Apply, built from one page of the device. The frame
// itself lives with the dialogs; the program installs it here, tests
// replace it.
//
// Threading: GUI thread.

#include <functional>

class CCameraWnd;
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
