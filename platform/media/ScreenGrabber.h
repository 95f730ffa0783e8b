#pragma once
// Grabs of the X11 root window: the top-left rectangle of the default screen
// read through the shared-memory extension (XGetImage where it is missing or
// the server is on another machine), and the grab scaled by libswscale into
// 32-bit BGRX rows of any size, top-down or bottom-up.
//
// The pixel format comes from the visual: 32 bits per pixel (depth 24 and
// 32), 24 bits, and 16 bits as RGB565 or RGB555. Other formats grab nothing.
//
// Threading: one thread uses a grabber and the display it was made with.

#include <QByteArray>

#include <cstdint>
#include <memory>

extern "C" {
#include <libavutil/pixfmt.h>
}

// Xlib types, without the header's macros (None, Status, Bool).
struct _XDisplay;
struct _XImage;
struct SwsContext;

namespace zk {

struct XDisplayCloser {
    void operator()(_XDisplay* display) const;
};
using XDisplayPtr = std::unique_ptr<_XDisplay, XDisplayCloser>;

// `name` as for XOpenDisplay (empty: $DISPLAY); null when it cannot be opened.
XDisplayPtr OpenXDisplay(const QByteArray& name);

// The libav pixel format of an image's pixels, AV_PIX_FMT_NONE when none fits.
AVPixelFormat ScreenPixelFormat(int bitsPerPixel, unsigned long redMask);

// One grab of the root window's top-left width x height, through shared
// memory when the server offers it.
class ScreenGrabber {
public:
    ScreenGrabber(_XDisplay* display, int width, int height);
    ~ScreenGrabber();
    ScreenGrabber(const ScreenGrabber&) = delete;
    ScreenGrabber& operator=(const ScreenGrabber&) = delete;

    // The grabbed image, or null; valid until the next grab.
    _XImage* Grab();
    bool SharedMemory() const { return m_attached; }

private:
    void Release();

    _XDisplay* m_display;
    unsigned long m_root;
    int m_width;
    int m_height;
    struct Shm;
    std::unique_ptr<Shm> m_shm;
    _XImage* m_image = nullptr;
    bool m_attached = false;
};

// Scales grabbed images into BGRX rows, keeping its libswscale context
// between calls of the same sizes. Fast bilinear: about half the CPU of
// bilinear for a 1080p screen, which a 30 fps pull needs on a busy machine.
class ScreenScaler {
public:
    ScreenScaler() = default;
    ~ScreenScaler();
    ScreenScaler(const ScreenScaler&) = delete;
    ScreenScaler& operator=(const ScreenScaler&) = delete;

    // Writes `image` scaled to width x height into `out` (rows of width * 4
    // bytes), the last row first when bottomUp. The image's format, or
    // AV_PIX_FMT_NONE when it has none this can read (nothing written).
    AVPixelFormat Convert(const _XImage& image, uint8_t* out, int width, int height, bool bottomUp);

private:
    ::SwsContext* m_context = nullptr;
};

// The whole default screen of one display, grabbed and scaled: opens its own
// connection and makes its grabber at the screen's size.
class ScreenSource {
public:
    // Null when the display cannot be opened.
    static std::unique_ptr<ScreenSource> Open(const QByteArray& display);

    int ScreenWidth() const { return m_width; }
    int ScreenHeight() const { return m_height; }
    // One grab into `out` as ScreenScaler::Convert; AV_PIX_FMT_NONE when the
    // grab failed or its format is not read.
    AVPixelFormat GrabInto(uint8_t* out, int width, int height, bool bottomUp);

private:
    ScreenSource(XDisplayPtr display, int width, int height);

    XDisplayPtr m_display;
    int m_width;
    int m_height;
    ScreenGrabber m_grabber;
    ScreenScaler m_scaler;
};

} // namespace zk
