#pragma once
// The screen pull of the pacing thread: the whole X screen grabbed, scaled
// to the camera's frame size, written bottom-up into the thread's own buffer
// and handed to the frame ring with sample time -1.
//
// The display connection is opened at the first pull. Without a display
// nothing is ever captured, and that is reported once through `noDisplay`.
//
// Threading: used by the pacing thread only. The buffer is the thread's, so
// the window's rebuild of its display surfaces never frees memory a pull
// still writes.

#include "camera/CapThread.h"

#include <QByteArray>
#include <QSize>

#include <functional>
#include <memory>
#include <vector>

class ISampleGrabberCB;

namespace zk {
class ScreenSource;
}

class CapThreadScreen {
public:
    // `display` as for XOpenDisplay (empty: $DISPLAY).
    CapThreadScreen(QByteArray display, std::function<void()> noDisplay);
    ~CapThreadScreen();
    CapThreadScreen(const CapThreadScreen&) = delete;
    CapThreadScreen& operator=(const CapThreadScreen&) = delete;

    // One frame of `frame` size into `ring`: Direct for a 32-bit screen,
    // Converted for 16 and 24 bits, Nothing when no frame went.
    ScreenGrab Capture(QSize frame, ISampleGrabberCB& ring);
    // Frees the buffer.
    void Release();

private:
    QByteArray m_display;
    std::function<void()> m_noDisplay;
    bool m_opened = false;
    std::unique_ptr<zk::ScreenSource> m_source;
    std::vector<uint8_t> m_buffer;
};
