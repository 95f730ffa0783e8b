/*
 * Presents a rectangle of an X11 screen as a capture device. StartStreaming launches a thread that
 * runs CaptureLoop, which grabs the screen on a fixed schedule, scales each image into one buffer
 * and passes it to the sink. StopStreaming sets m_quit under m_lock, wakes the loop and joins it.
 * The format is frozen while streaming, so the loop can work from a copy taken at its start.
 */
#include "platform/media/ScreenCaptureDevice.h"

#include "platform/media/ScreenGrabber.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace zk {

namespace {

constexpr uint32_t kRgb32 = MakeFourcc('X', 'R', '2', '4'); // V4L2_PIX_FMT_XBGR32: B, G, R, X

} // namespace

ScreenCaptureDevice::ScreenCaptureDevice(QByteArray display, ScreenCaptureSettings settings)
    : m_display(std::move(display))
    , m_settings(settings)
{
    m_settings.right = std::max(m_settings.right, 16);
    m_settings.bottom = std::max(m_settings.bottom, 16);
    m_settings.frameRate = std::clamp(m_settings.frameRate, 1, 60);
    m_format.fourcc = kRgb32;
    m_format.width = m_settings.right;
    m_format.height = m_settings.bottom;
    // Frame time in units of 100 ns: 5 frames per second give 10000000 / 5 = 2000000. At 640 x 480
    // a row is 2560 bytes and the image 1228800.
    m_format.intervalHns = uint32_t(10000000 / m_settings.frameRate);
    m_format.bytesPerLine = uint32_t(m_format.width) * 4;
    m_format.sizeImage = m_format.bytesPerLine * uint32_t(m_format.height);
}

ScreenCaptureDevice::~ScreenCaptureDevice()
{
    StopStreaming();
}

CaptureDeviceInfo ScreenCaptureDevice::Info() const
{
    return {QString::fromLatin1(kScreenCaptureName), QString()};
}

std::vector<CaptureFormat> ScreenCaptureDevice::Capabilities()
{
    // SetFormat may have changed the size in m_format, so the configured rectangle is put back.
    CaptureFormat native = m_format;
    native.width = m_settings.right;
    native.height = m_settings.bottom;
    return {native};
}

bool ScreenCaptureDevice::GetFormat(CaptureFormat& format)
{
    format = m_format;
    return true;
}

bool ScreenCaptureDevice::SetFormat(const CaptureFormat& format)
{
    if (format.fourcc != kRgb32 || format.width <= 0 || format.height == 0 || m_streaming)
        return false;
    m_format.width = format.width;
    // A negative height is accepted and stored as its absolute value: -480 becomes 480.
    m_format.height = std::abs(format.height);
    if (format.intervalHns)
        m_format.intervalHns = format.intervalHns;
    m_format.bytesPerLine = uint32_t(m_format.width) * 4;
    m_format.sizeImage = m_format.bytesPerLine * uint32_t(m_format.height);
    return true;
}

bool ScreenCaptureDevice::DisplayAvailable(const QByteArray& display)
{
    return OpenXDisplay(display) != nullptr;
}

bool ScreenCaptureDevice::StartStreaming(CaptureSink sink)
{
    if (m_streaming || !sink || !DisplayAvailable(m_display))
        return false;
    {
        // A previous stop leaves m_quit true, and a new loop would then end before its first
        // frame.
        std::lock_guard lock(m_lock);
        m_quit = false;
    }
    m_streaming = true;
    m_thread = std::thread([this, sink = std::move(sink)] { CaptureLoop(sink); });
    return true;
}

void ScreenCaptureDevice::CaptureLoop(CaptureSink sink)
{
    XDisplayPtr display = OpenXDisplay(m_display);
    if (!display)
        return;
    const int screen = DefaultScreen(display.get());
    // Clipped to the screen, since X refuses to read an area beyond it. The output size does not
    // shrink with it; the scaler makes up the difference.
    const int width = std::min(m_settings.right, DisplayWidth(display.get(), screen));
    const int height = std::min(m_settings.bottom, DisplayHeight(display.get(), screen));
    const CaptureFormat out = m_format;
    ScreenGrabber grabber(display.get(), width, height);
    std::vector<uint8_t> frame(size_t(out.bytesPerLine) * size_t(out.height));
    ScreenScaler scaler;
    const auto interval = std::chrono::milliseconds(1000 / m_settings.frameRate);
    // Due at once, so the first frame does not wait for an interval.
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        {
            std::unique_lock lock(m_lock);
            if (m_wake.wait_until(lock, due, [&] { return m_quit; }))
                break;
        }
        // Counted from the last due time, not from now, so the time a grab takes does not add up.
        // At 200 ms, a frame due at 0 that takes 500 ms moves the next due time from 400 to 500.
        due += interval;
        const auto now = std::chrono::steady_clock::now();
        if (due < now)
            due = now; // late: no burst of frames to catch up
        const XImage* image = grabber.Grab();
        if (!image
            || scaler.Convert(*image, frame.data(), out.width, out.height, false)
                == AV_PIX_FMT_NONE)
            continue;
        // Points into the buffer that the next frame overwrites, so the sink must use or copy the
        // data before it returns.
        CapturedFrame captured;
        captured.data = frame.data();
        captured.bytesUsed = uint32_t(frame.size());
        captured.format = out;
        sink(captured);
    }
}

bool ScreenCaptureDevice::StopStreaming(uint32_t timeoutMs)
{
    (void)timeoutMs; // the loop wakes at once; a grab takes milliseconds
    if (!m_streaming)
        return true;
    {
        // Set under the lock so that the loop cannot miss the wake between testing m_quit and
        // going to sleep.
        std::lock_guard lock(m_lock);
        m_quit = true;
    }
    m_wake.notify_all();
    // Waits for a sink call in progress, so the sink itself must not call StopStreaming: a thread
    // cannot join itself.
    if (m_thread.joinable())
        m_thread.join();
    // Cleared after the join, because StartStreaming assigns m_thread, and assigning over a
    // running thread would terminate the program.
    m_streaming = false;
    return true;
}

ScreenCaptureProvider::ScreenCaptureProvider(QByteArray display, ScreenCaptureSettings settings)
    : m_display(std::move(display))
    , m_settings(settings)
{
}

std::vector<CaptureDeviceInfo> ScreenCaptureProvider::Enumerate()
{
    if (!ScreenCaptureDevice::DisplayAvailable(m_display))
        return {};
    return {{QString::fromLatin1(kScreenCaptureName), QString()}};
}

std::unique_ptr<ICaptureDevice> ScreenCaptureProvider::Open(const CaptureDeviceInfo& info)
{
    // Matches by name and does not try the display; an unreachable one shows up as a false from
    // StartStreaming.
    if (info.friendlyName != QLatin1String(kScreenCaptureName))
        return nullptr;
    return std::make_unique<ScreenCaptureDevice>(m_display, m_settings);
}

} // namespace zk
