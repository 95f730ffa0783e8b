#pragma once
// CBitmapRendererWnd: the clip viewer's child window for the 32-bit frames it
// decodes itself. A frame handed over with SignalFrame is copied into the
// window's display surface before the call returns (the caller may reuse its
// buffer at once) and shown at the next paint, stretched over the window;
// a newer frame replaces one not yet painted.
//
// Rows follow the header: a positive height is bottom-up, a negative one
// top-down. Only 32-bit BI_RGB frames with sides of 1 to 16,384 are taken.
//
// Threading: GUI thread, except SignalFrame (any one thread, until
// ReleaseGraph or destruction).

#include "platform/errors/Errors.h"
#include "platform/media/Bitmap.h"
#include "ui/VideoWindow.h"

#include <atomic>
#include <memory>

class CBitmapRendererWnd {
public:
    static constexpr unsigned kWindowId = 58204;

    CBitmapRendererWnd() = default;
    ~CBitmapRendererWnd();
    CBitmapRendererWnd(const CBitmapRendererWnd&) = delete;
    CBitmapRendererWnd& operator=(const CBitmapRendererWnd&) = delete;

    // Creates the window "BitmapRenderer" at `rect` in `parent` and shows it.
    // E_INVALIDARG for another format or a side of 0 or above 16,384, and
    // then no window remains.
    zk::HRESULT Create(QWidget* parent, const QRect& rect, const zk::BITMAPINFOHEADER& format);
    void SignalFrame(const uint8_t* frame);
    void UpdateVideoPosition(const QRect& rect);
    // The part of the frame shown, in frame pixels.
    void SetSourceRect(const QRect& rect);
    // Later frames are ignored.
    void ReleaseGraph();

    CVideoWindow* Window() const { return m_window.get(); }
    QRect VideoRect() const { return m_videoRect; }

private:
    std::unique_ptr<CVideoWindow> m_window;
    std::shared_ptr<zk::DisplaySurface> m_surface;
    zk::BITMAPINFOHEADER m_format {};
    QRect m_videoRect;
    std::atomic<bool> m_stopping {true};
};
