#pragma once
// One camera's display surface: a top-down 32-bit image under a mutex. The
// camera thread writes each frame into it (bottom-up BGRX rows, as the
// capture and decode code delivers them); the GUI thread paints from a copy.
// Needs QtGui only.
//
// Threading: every member may be called from any thread.

#include <QImage>
#include <QSize>

#include <cstdint>
#include <mutex>

namespace zk {

class DisplaySurface {
public:
    explicit DisplaySurface(QSize size = {});
    DisplaySurface(const DisplaySurface&) = delete;
    DisplaySurface& operator=(const DisplaySurface&) = delete;

    // Copies a bottom-up BGRX frame (`stride` bytes per row, at least
    // 4 * width) into the surface, last row first. A frame of another size
    // resizes the surface. False, changing nothing, for a null pointer, an
    // empty size or a stride too small for the width.
    bool Write(const uint8_t* bits, int stride, QSize size);

    // A copy of the surface's image (top-down, QImage::Format_RGB32).
    QImage Image() const;
    QSize Size() const;

private:
    mutable std::mutex m_mutex;
    QImage m_image;
};

} // namespace zk
