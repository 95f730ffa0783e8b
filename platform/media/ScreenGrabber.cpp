/*
 * Copies the X11 root window into caller-supplied 32-bit rows. ScreenSource opens the display,
 * sizes a ScreenGrabber from the default screen, and for a picture takes one XImage from the
 * grabber and hands it to ScreenScaler, which copies rows or runs libswscale. The grabber's
 * constructor decides once between a shared segment and XGetImage, and m_attached carries that
 * choice to Grab and Release. The display has to outlive the grabber, since releasing a shared
 * image still talks to the server.
 */
#include "platform/media/ScreenGrabber.h"
#include "platform/media/PackedScale.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstring>

namespace zk {

void XDisplayCloser::operator()(_XDisplay* display) const
{
    XCloseDisplay(display);
}

XDisplayPtr OpenXDisplay(const QByteArray& name)
{
    return XDisplayPtr(XOpenDisplay(name.isEmpty() ? nullptr : name.constData()));
}

// A red mask of 0xFF0000 puts blue in the lowest byte, so little-endian pixels lie in memory as B,
// G, R. Any other mask at 24 or 32 bits is taken as RGB, while at 16 bits an unfamiliar mask is
// refused.
AVPixelFormat ScreenPixelFormat(int bitsPerPixel, unsigned long redMask)
{
    switch (bitsPerPixel) {
    case 32:
        return redMask == 0xFF0000 ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_RGB0;
    case 24:
        return redMask == 0xFF0000 ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_RGB24;
    case 16:
        if (redMask == 0xF800)
            return AV_PIX_FMT_RGB565LE;
        if (redMask == 0x7C00)
            return AV_PIX_FMT_RGB555LE;
        return AV_PIX_FMT_NONE;
    default:
        return AV_PIX_FMT_NONE;
    }
}

struct ScreenGrabber::Shm {
    XShmSegmentInfo info {};
};

ScreenGrabber::ScreenGrabber(_XDisplay* display, int width, int height)
    : m_display(display)
    , m_root(DefaultRootWindow(display))
    , m_width(width)
    , m_height(height)
    , m_shm(std::make_unique<Shm>())
{
    // Shared memory needs a server on this machine; a failed attach on
    // another would end the process through Xlib's default error handler.
    const char* name = DisplayString(display);
    const bool local = name && (name[0] == ':' || std::strncmp(name, "unix:", 5) == 0);
    if (!local || !XShmQueryExtension(display))
        return;
    XShmSegmentInfo& shm = m_shm->info;
    const int screen = DefaultScreen(display);
    m_image = XShmCreateImage(display, DefaultVisual(display, screen),
        unsigned(DefaultDepth(display, screen)), ZPixmap, nullptr, &shm, unsigned(width),
        unsigned(height));
    if (!m_image)
        return;
    // The size uses the image's own row length, padding included: 1920 x 1080 at 7680 bytes a row
    // asks for 8,294,400 bytes.
    shm.shmid
        = shmget(IPC_PRIVATE, size_t(m_image->bytes_per_line) * size_t(height), IPC_CREAT | 0600);
    if (shm.shmid < 0) {
        Release();
        return;
    }
    shm.shmaddr = m_image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    const bool attached = shm.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display, &shm);
    // The round trip makes the server handle the attach before the segment is marked for removal
    // below.
    XSync(display, False);
    // Removed now, freed once both sides detach.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (!attached) {
        Release();
        return;
    }
    m_attached = true;
}

ScreenGrabber::~ScreenGrabber()
{
    Release();
}

// The grabber keeps ownership of the image. With shared memory the same buffer is overwritten by
// the next grab; otherwise the previous image is destroyed here and a new one allocated.
_XImage* ScreenGrabber::Grab()
{
    if (m_attached)
        return XShmGetImage(m_display, m_root, m_image, 0, 0, AllPlanes) ? m_image : nullptr;
    if (m_image)
        XDestroyImage(m_image);
    m_image = XGetImage(
        m_display, m_root, 0, 0, unsigned(m_width), unsigned(m_height), AllPlanes, ZPixmap);
    return m_image;
}

void ScreenGrabber::Release()
{
    XShmSegmentInfo& shm = m_shm->info;
    if (m_attached) {
        XShmDetach(m_display, &shm);
        XSync(m_display, False);
        m_attached = false;
    }
    if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) {
        shmdt(shm.shmaddr);
        shm.shmaddr = nullptr;
        // The pixels belonged to the segment just unmapped, so the image must not keep pointing at
        // them when it is destroyed.
        if (m_image)
            m_image->data = nullptr;
    }
    if (m_image) {
        XDestroyImage(m_image);
        m_image = nullptr;
    }
}

ScreenScaler::~ScreenScaler()
{
    sws_freeContext(m_context);
}

AVPixelFormat ScreenScaler::Convert(
    const _XImage& image, uint8_t* out, int width, int height, bool bottomUp)
{
    const AVPixelFormat format = ScreenPixelFormat(image.bits_per_pixel, image.red_mask);
    if (format == AV_PIX_FMT_NONE || width <= 0 || height <= 0)
        return AV_PIX_FMT_NONE;
    const auto* src = reinterpret_cast<const uint8_t*>(image.data);
    const size_t outPitch = size_t(width) * 4;
    // Bottom-up starts at the last row and steps back: for 1920 x 1080 the first source row lands
    // at byte 1079 * 7680 = 8,286,720 and the step is -7680.
    uint8_t* firstRow = bottomUp ? out + size_t(height - 1) * outPitch : out;
    const ptrdiff_t step = bottomUp ? -ptrdiff_t(outPitch) : ptrdiff_t(outPitch);
    // Same size and same layout need no scaler. Rows are copied singly because the source may pad
    // its rows and the output does not.
    if (format == AV_PIX_FMT_BGR0 && image.width == width && image.height == height) {
        for (int y = 0; y < height; ++y)
            std::memcpy(
                firstRow + y * step, src + size_t(y) * size_t(image.bytes_per_line), outPitch);
        return format;
    }
    // Reuses the context while the parameters match, otherwise frees it and makes another; the
    // result must replace m_context even when it is null.
    m_context = sws_getCachedContext(m_context, image.width, image.height, format, width, height,
        AV_PIX_FMT_BGR0, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (!m_context)
        return AV_PIX_FMT_NONE;
    const uint8_t* srcPlanes[4] = {src};
    const int srcStrides[4] = {image.bytes_per_line};
    ScaleToPacked32(m_context, srcPlanes, srcStrides, image.height, out, width, height, bottomUp);
    return format;
}

std::unique_ptr<ScreenSource> ScreenSource::Open(const QByteArray& display)
{
    XDisplayPtr connection = OpenXDisplay(display);
    if (!connection)
        return nullptr;
    const int screen = DefaultScreen(connection.get());
    const int width = DisplayWidth(connection.get(), screen);
    const int height = DisplayHeight(connection.get(), screen);
    // The constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<ScreenSource>(new ScreenSource(std::move(connection), width, height));
}

// m_display is declared before m_grabber, so it is set when the grabber is built and closed only
// after the grabber is gone. The grabber takes the pointer from the member because the parameter
// has been moved from.
ScreenSource::ScreenSource(XDisplayPtr display, int width, int height)
    : m_display(std::move(display))
    , m_width(width)
    , m_height(height)
    , m_grabber(m_display.get(), width, height)
{
}

AVPixelFormat ScreenSource::GrabInto(uint8_t* out, int width, int height, bool bottomUp)
{
    const XImage* image = m_grabber.Grab();
    return image ? m_scaler.Convert(*image, out, width, height, bottomUp) : AV_PIX_FMT_NONE;
}

} // namespace zk
