#pragma once
// The capture devices the Video page lists: one CaptureDeviceEntry per video
// device of the providers ("UScreenCapture" left out). A device a running
// camera already has open is described by that camera (its size, interval,
// slot sizes and inputs) and not opened again; any other device is opened
// briefly for its picture controls, analogue inputs, current format and
// capture sizes.
//
// Threading: GUI thread (the page's).

#include "dialogs/VideoPageRules.h"
#include "platform/media/CaptureDevice.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

struct CaptureDeviceEntry {
    // Index of the camera (in the page's camera list) that uses the device,
    // or -1.
    int camera = -1;
    // The device can be opened again by its name and path (the page's
    // moniker).
    bool moniker = false;
    int defaultWidth = 320;
    int defaultHeight = 240;
    int defaultInterval = 2000000;
    bool dv = false;
    bool procAmp = false;
    // The legacy capture dialogs; never offered here.
    bool sourceDialog = false;
    bool formatDialog = false;
    bool displayDialog = false;
    QString friendlyName;
    QString devicePath;
    // (width << 16) | height.
    // Audio devices keep their capture formats here (rate x 256 +
    // channels x 64 + bits).
    std::vector<uint32_t> sizes;
    QStringList inputs;
    // Audio devices: the gain of each input, 0 to 10000.
    std::vector<int> gains;
};

using CaptureProviders = std::vector<std::shared_ptr<zk::ICaptureDeviceProvider>>;

// Enumerates the providers' devices in order. `edited` is the index of the
// camera being edited in `cameras` (-1 while one is added).
std::vector<CaptureDeviceEntry> EnumerateCaptureDevices(const CaptureProviders& providers,
    const std::vector<zk::videopage::CameraUse>& cameras, int edited);
