/*
 * Feeds the frame ring from a lazily opened screen source, reusing one buffer for as long as the
 * frame size stays the same. Release puts the object back in its initial state, so a later Capture
 * opens the display anew.
 */
#include "camera/CapThreadScreen.h"

#include "camera/FGCB.h"
#include "platform/media/ScreenGrabber.h"

CapThreadScreen::CapThreadScreen(QByteArray display, std::function<void()> noDisplay)
    : m_display(std::move(display))
    , m_noDisplay(std::move(noDisplay))
{
}

CapThreadScreen::~CapThreadScreen() = default;

ScreenGrab CapThreadScreen::Capture(QSize frame, ISampleGrabberCB& ring)
{
    if (!m_opened) {
        // Set before the open, so a failed open is not retried or reported again until Release.
        m_opened = true;
        m_source = zk::ScreenSource::Open(m_display);
        if (!m_source && m_noDisplay)
            m_noDisplay();
    }
    if (!m_source || frame.isEmpty())
        return ScreenGrab::Nothing;
    const size_t bytes = size_t(frame.width()) * size_t(frame.height()) * 4;
    if (m_buffer.size() != bytes)
        m_buffer.assign(bytes, 0);
    const AVPixelFormat format
        = m_source->GrabInto(m_buffer.data(), frame.width(), frame.height(), true);
    if (format == AV_PIX_FMT_NONE)
        return ScreenGrab::Nothing;
    ring.BufferCB(-1.0, m_buffer.data(), long(bytes));
    return format == AV_PIX_FMT_BGR0 ? ScreenGrab::Direct : ScreenGrab::Converted;
}

void CapThreadScreen::Release()
{
    m_buffer = {};
    m_source.reset();
    m_opened = false;
}
