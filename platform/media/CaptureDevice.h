#pragma once
// Local video capture devices in the shape the capture graph uses them: a
// device is found by its friendly name or device path, offers capture
// formats (pixel format, size, frame interval), takes one of them, may have
// analogue inputs and standards, user controls and camera controls, and
// streams frames to a sink on a thread of its own.
//
// Two kinds exist: V4L2 devices (CaptureDeviceV4l2.cpp) and the X11 screen
// source "UScreenCapture" (ScreenCaptureSource.cpp).
//
// Threading: the configuration calls are made by one thread at a time (the
// camera's worker). The sink runs on the device's capture thread; StopStreaming
// joins that thread (bounded), and no sink call happens after it returns.
// SelectInput may also be called from inside the sink.

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace zk {

// FOURCCs as V4L2 writes them, little-endian.
constexpr uint32_t MakeFourcc(char a, char b, char c, char d)
{
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16
        | uint32_t(uint8_t(d)) << 24;
}

// One capture format. `height` is the height as the device gives it.
struct CaptureFormat {
    uint32_t fourcc = 0;
    int width = 0;
    int height = 0;
    // Average time per frame in 100-ns units; 0 when the device does not say.
    uint32_t intervalHns = 0;
    // The format is made by the conversion library, not the device itself.
    bool emulated = false;
    // Bytes per row as the device fills them (0: packed).
    uint32_t bytesPerLine = 0;
    uint32_t sizeImage = 0;
};

// One frame as the capture thread hands it over: `bytesUsed` bytes of
// `format` (rows top-down, `format.bytesPerLine` apart).
struct CapturedFrame {
    const uint8_t* data = nullptr;
    uint32_t bytesUsed = 0;
    CaptureFormat format;
};
using CaptureSink = std::function<void(const CapturedFrame& frame)>;

// A physical input of the device (V4L2 VIDIOC_ENUMINPUT).
struct CaptureInput {
    int index = 0;
    QString name;
    bool tuner = false;
    // The input has analogue video standards.
    bool analogue = false;
};

// The range of a control (V4L2 VIDIOC_QUERYCTRL).
struct CaptureControlRange {
    int32_t minimum = 0;
    int32_t maximum = 0;
    int32_t step = 0;
    int32_t defaultValue = 0;
    // The control is read-only or set automatically right now.
    bool inactive = false;
};

// A control as a property page shows it (V4L2 VIDIOC_QUERYCTRL and
// VIDIOC_QUERYMENU).
struct CaptureControlInfo {
    enum class Kind { Integer, Boolean, Menu };
    uint32_t id = 0;
    QString name;
    Kind kind = Kind::Integer;
    CaptureControlRange range;
    // The menu's entries: value and text.
    std::vector<std::pair<int32_t, QString>> menu;
};

struct CaptureDeviceInfo {
    QString friendlyName;
    QString devicePath;
};

class ICaptureDevice {
public:
    virtual ~ICaptureDevice() = default;

    virtual CaptureDeviceInfo Info() const = 0;
    // Every format the device offers, each size and interval apart; native
    // formats come before emulated ones.
    virtual std::vector<CaptureFormat> Capabilities() = 0;
    virtual bool GetFormat(CaptureFormat& format) = 0;
    // Sets the format; false when the device refuses it or adjusts its pixel
    // format or size.
    virtual bool SetFormat(const CaptureFormat& format) = 0;
    // Analogue video standard (a V4L2_STD_* set); false when refused.
    virtual bool SetStandard(uint64_t standard) = 0;
    virtual std::vector<CaptureInput> Inputs() = 0;
    // Selects input `index`, also while streaming.
    virtual bool SelectInput(int index) = 0;
    // The device has at least one user (picture) control.
    virtual bool HasUserControls() = 0;
    virtual bool QueryControl(uint32_t id, CaptureControlRange& range) = 0;
    virtual bool GetControl(uint32_t id, int32_t& value) = 0;
    virtual bool SetControl(uint32_t id, int32_t value) = 0;
    // The controls that hold a value one can set (integers, booleans and
    // menus that are neither disabled nor read-only), in the device's order.
    virtual std::vector<CaptureControlInfo> SettableControls() { return {}; }
    // The selected input and the analogue standard; false when the device
    // cannot tell.
    virtual bool GetInput(int32_t& index)
    {
        (void)index;
        return false;
    }
    virtual bool GetStandard(uint64_t& standard)
    {
        (void)standard;
        return false;
    }

    // Starts the capture thread, which hands every frame to `sink`.
    virtual bool StartStreaming(CaptureSink sink) = 0;
    // Stops and joins the capture thread within `timeoutMs`; no sink call
    // follows. True when it ended in time.
    virtual bool StopStreaming(uint32_t timeoutMs = 1000) = 0;
    virtual bool IsStreaming() const = 0;
};

// Where capture devices come from; tests give fakes.
class ICaptureDeviceProvider {
public:
    virtual ~ICaptureDeviceProvider() = default;
    virtual std::vector<CaptureDeviceInfo> Enumerate() = 0;
    // Opens the device of `info` (as Enumerate listed it); null when it
    // cannot be opened.
    virtual std::unique_ptr<ICaptureDevice> Open(const CaptureDeviceInfo& info) = 0;
};

} // namespace zk
