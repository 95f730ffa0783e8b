#pragma once
// The X11 screen as a capture device, "UScreenCapture": the rectangle from
// 0,0 to right x bottom of the default screen, read with the shared-memory
// extension (XGetImage where it is missing) at a given frame rate, and scaled
// by libswscale to whatever size was asked for. It delivers RGB32 (BGRX)
// rows top-down.
//
// Threading: as ICaptureDevice. The capture thread opens its own display
// connection; nothing else talks to X.

#include "platform/media/CaptureDevice.h"

#include <QByteArray>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zk {

inline constexpr const char* kScreenCaptureName = "UScreenCapture";

struct ScreenCaptureSettings {
    int right = 640; // "Right"
    int bottom = 480; // "Bottom"
    int frameRate = 5; // "FrameRate", frames per second
};

class ScreenCaptureDevice final : public ICaptureDevice {
public:
    // `display` as for XOpenDisplay (empty: $DISPLAY).
    ScreenCaptureDevice(QByteArray display, ScreenCaptureSettings settings);
    ~ScreenCaptureDevice() override;
    ScreenCaptureDevice(const ScreenCaptureDevice&) = delete;
    ScreenCaptureDevice& operator=(const ScreenCaptureDevice&) = delete;

    CaptureDeviceInfo Info() const override;
    // One format: RGB32 at right x bottom.
    std::vector<CaptureFormat> Capabilities() override;
    bool GetFormat(CaptureFormat& format) override;
    // Any RGB32 size; other formats are refused.
    bool SetFormat(const CaptureFormat& format) override;
    bool SetStandard(uint64_t) override { return false; }
    std::vector<CaptureInput> Inputs() override { return {}; }
    bool SelectInput(int) override { return false; }
    bool HasUserControls() override { return false; }
    bool QueryControl(uint32_t, CaptureControlRange&) override { return false; }
    bool GetControl(uint32_t, int32_t&) override { return false; }
    bool SetControl(uint32_t, int32_t) override { return false; }
    bool StartStreaming(CaptureSink sink) override;
    bool StopStreaming(uint32_t timeoutMs = 1000) override;
    bool IsStreaming() const override { return m_streaming.load(); }

    // Whether `display` can be opened.
    static bool DisplayAvailable(const QByteArray& display);

private:
    void CaptureLoop(CaptureSink sink);

    QByteArray m_display;
    ScreenCaptureSettings m_settings;
    CaptureFormat m_format;
    std::atomic<bool> m_streaming {false};
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_quit = false; // under m_lock
    std::thread m_thread;
};

// Lists "UScreenCapture" when the display can be opened.
class ScreenCaptureProvider final : public ICaptureDeviceProvider {
public:
    ScreenCaptureProvider(QByteArray display, ScreenCaptureSettings settings);
    std::vector<CaptureDeviceInfo> Enumerate() override;
    std::unique_ptr<ICaptureDevice> Open(const CaptureDeviceInfo& info) override;

private:
    QByteArray m_display;
    ScreenCaptureSettings m_settings;
};

} // namespace zk
