#include "platform/media/ScreenCaptureDevice.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace zk {

namespace {

constexpr uint32_t kRgb32 = MakeFourcc('X', 'R', '2', '4'); // V4L2_PIX_FMT_XBGR32: B, G, R, X

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr OpenDisplay(const QByteArray& name)
{
    return DisplayPtr(XOpenDisplay(name.isEmpty() ? nullptr : name.constData()));
}

// One grab of the root window's top-left rectangle, through shared memory
// when the server offers it.
class ScreenGrabber {
public:
    ScreenGrabber(Display* display, int width, int height)
        : m_display(display)
        , m_root(DefaultRootWindow(display))
        , m_width(width)
        , m_height(height)
    {
        // Shared memory needs a server on this machine; a failed attach on
        // another would end the process through Xlib's default error handler.
        const char* name = DisplayString(display);
        const bool local = name && (name[0] == ':' || std::strncmp(name, "unix:", 5) == 0);
        if (!local || !XShmQueryExtension(display))
            return;
        const int screen = DefaultScreen(display);
        m_image = XShmCreateImage(display, DefaultVisual(display, screen),
            unsigned(DefaultDepth(display, screen)), ZPixmap, nullptr, &m_shm, unsigned(width),
            unsigned(height));
        if (!m_image)
            return;
        m_shm.shmid = shmget(
            IPC_PRIVATE, size_t(m_image->bytes_per_line) * size_t(height), IPC_CREAT | 0600);
        if (m_shm.shmid < 0) {
            Release();
            return;
        }
        m_shm.shmaddr = m_image->data = static_cast<char*>(shmat(m_shm.shmid, nullptr, 0));
        m_shm.readOnly = False;
        const bool attached
            = m_shm.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display, &m_shm);
        XSync(display, False);
        // Removed now, freed once both sides detach.
        shmctl(m_shm.shmid, IPC_RMID, nullptr);
        if (!attached) {
            Release();
            return;
        }
        m_attached = true;
    }
    ~ScreenGrabber() { Release(); }
    ScreenGrabber(const ScreenGrabber&) = delete;
    ScreenGrabber& operator=(const ScreenGrabber&) = delete;

    // The grabbed 32-bit image, or null; valid until the next grab.
    XImage* Grab()
    {
        if (m_attached)
            return XShmGetImage(m_display, m_root, m_image, 0, 0, AllPlanes) ? m_image : nullptr;
        if (m_image)
            XDestroyImage(m_image);
        m_image = XGetImage(
            m_display, m_root, 0, 0, unsigned(m_width), unsigned(m_height), AllPlanes, ZPixmap);
        return m_image;
    }

private:
    void Release()
    {
        if (m_attached) {
            XShmDetach(m_display, &m_shm);
            XSync(m_display, False);
            m_attached = false;
        }
        if (m_shm.shmaddr && m_shm.shmaddr != reinterpret_cast<char*>(-1)) {
            shmdt(m_shm.shmaddr);
            m_shm.shmaddr = nullptr;
            if (m_image)
                m_image->data = nullptr;
        }
        if (m_image) {
            XDestroyImage(m_image);
            m_image = nullptr;
        }
    }

    Display* m_display;
    Window m_root;
    int m_width;
    int m_height;
    XShmSegmentInfo m_shm {};
    XImage* m_image = nullptr;
    bool m_attached = false;
};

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
    m_format.height = std::abs(format.height);
    if (format.intervalHns)
        m_format.intervalHns = format.intervalHns;
    m_format.bytesPerLine = uint32_t(m_format.width) * 4;
    m_format.sizeImage = m_format.bytesPerLine * uint32_t(m_format.height);
    return true;
}

bool ScreenCaptureDevice::DisplayAvailable(const QByteArray& display)
{
    return OpenDisplay(display) != nullptr;
}

bool ScreenCaptureDevice::StartStreaming(CaptureSink sink)
{
    if (m_streaming || !sink || !DisplayAvailable(m_display))
        return false;
    {
        std::lock_guard lock(m_lock);
        m_quit = false;
    }
    m_streaming = true;
    m_thread = std::thread([this, sink = std::move(sink)] { CaptureLoop(sink); });
    return true;
}

void ScreenCaptureDevice::CaptureLoop(CaptureSink sink)
{
    DisplayPtr display = OpenDisplay(m_display);
    if (!display)
        return;
    const int screen = DefaultScreen(display.get());
    const int width = std::min(m_settings.right, DisplayWidth(display.get(), screen));
    const int height = std::min(m_settings.bottom, DisplayHeight(display.get(), screen));
    const CaptureFormat out = m_format;
    ScreenGrabber grabber(display.get(), width, height);
    std::vector<uint8_t> frame(size_t(out.bytesPerLine) * size_t(out.height));
    SwsContext* scaler = nullptr;
    const auto interval = std::chrono::milliseconds(1000 / m_settings.frameRate);
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        {
            std::unique_lock lock(m_lock);
            if (m_wake.wait_until(lock, due, [&] { return m_quit; }))
                break;
        }
        due += interval;
        const auto now = std::chrono::steady_clock::now();
        if (due < now)
            due = now; // late: no burst of frames to catch up
        XImage* image = grabber.Grab();
        if (!image || image->bits_per_pixel != 32)
            continue;
        const auto* src = reinterpret_cast<const uint8_t*>(image->data);
        if (image->width == out.width && image->height == out.height) {
            for (int y = 0; y < out.height; ++y)
                std::memcpy(frame.data() + size_t(y) * out.bytesPerLine,
                    src + size_t(y) * size_t(image->bytes_per_line), out.bytesPerLine);
        } else {
            scaler = sws_getCachedContext(scaler, image->width, image->height, AV_PIX_FMT_BGR0,
                out.width, out.height, AV_PIX_FMT_BGR0, SWS_BILINEAR, nullptr, nullptr, nullptr);
            if (!scaler)
                continue;
            const uint8_t* srcPlanes[1] = {src};
            const int srcStrides[1] = {image->bytes_per_line};
            uint8_t* dstPlanes[1] = {frame.data()};
            const int dstStrides[1] = {int(out.bytesPerLine)};
            sws_scale(scaler, srcPlanes, srcStrides, 0, image->height, dstPlanes, dstStrides);
        }
        CapturedFrame captured;
        captured.data = frame.data();
        captured.bytesUsed = uint32_t(frame.size());
        captured.format = out;
        sink(captured);
    }
    sws_freeContext(scaler);
}

bool ScreenCaptureDevice::StopStreaming(uint32_t timeoutMs)
{
    (void)timeoutMs; // the loop wakes at once; a grab takes milliseconds
    if (!m_streaming)
        return true;
    {
        std::lock_guard lock(m_lock);
        m_quit = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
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
    if (info.friendlyName != QLatin1String(kScreenCaptureName))
        return nullptr;
    return std::make_unique<ScreenCaptureDevice>(m_display, m_settings);
}

} // namespace zk
