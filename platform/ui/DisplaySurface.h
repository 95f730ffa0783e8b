#pragma once
// One camera's display surface: a top-down 32-bit image of the camera's frame
// size. The camera thread (or a console's display thread) writes each frame
// into it (bottom-up BGRX rows, as the capture and decode code delivers them);
// the GUI thread paints from it.
//
// Every write asks for one repaint through the poster the owner installs, and
// requests coalesce: only the request that sets the "repaint pending" flag
// calls the poster; the paint clears the flag before it draws. A GUI thread
// that falls behind therefore has at most one paint queued per surface and
// then draws the newest frame.
//
// Writes go into a back image that is swapped in under the lock, so a reader
// holding Image() never sees a half-written frame and never blocks a writer
// for the length of a copy. Needs QtGui only.
//
// Threading: every member may be called from any thread.

#include <QImage>
#include <QSize>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace zk {

class DisplaySurface {
public:
    // The largest width or height a surface takes.
    static constexpr int kMaxSide = 16384;

    // A surface of `size` filled with black, or an invalid one (IsValid false)
    // for an empty size, a side above kMaxSide or an image that could not be
    // allocated.
    explicit DisplaySurface(QSize size = {});
    DisplaySurface(const DisplaySurface&) = delete;
    DisplaySurface& operator=(const DisplaySurface&) = delete;

    bool IsValid() const { return !m_size.isEmpty(); }

    // Copies a bottom-up BGRX frame (`stride` bytes per row, at least
    // 4 * width) into the surface, last row first, then requests a repaint.
    // Only a frame of exactly the surface's size is taken: false, changing
    // nothing, for another size, a null pointer or a stride too small.
    bool Write(const uint8_t* bits, int stride, QSize size);
    // The same for a top-down frame (first row first).
    bool WriteTopDown(const uint8_t* bits, int stride, QSize size);
    // Fills the whole image with one colour (0xRRGGBB), then requests a repaint.
    void Fill(uint32_t rgb);
    // The test pattern of a new surface: eight vertical bars, each an eighth
    // of the width, white, yellow, cyan, green, magenta, red, blue, black from
    // left to right. Requests a repaint.
    void FillTestPattern();

    // The current image (top-down, QImage::Format_RGB32). It shares the
    // surface's pixels without copying; later writes never change it.
    QImage Image() const;
    QSize Size() const { return m_size; }

    // The poster called (on the writing thread) by the request that sets the
    // pending flag; it returns whether a repaint was queued (false, or no
    // poster: the flag is cleared again, so a later poster is not starved).
    void SetRepaintPoster(std::function<bool()> poster);
    // Sets the pending flag and calls the poster when it was clear.
    void RequestRepaint();
    // Taken by the paint before it draws the image.
    void ClearRepaintPending() { m_repaintPending.store(false); }
    bool RepaintPending() const { return m_repaintPending.load(); }

private:
    bool CopyFrame(const uint8_t* bits, int stride, QSize size, bool bottomUp);
    // A back image of the surface's size that no reader shares.
    QImage& BackImage();
    // Makes the back image the current one and requests a repaint.
    void Publish();

    QSize m_size; // empty for an invalid surface; fixed after construction
    // Held by a writer from BackImage to Publish; before m_mutex.
    std::mutex m_writeMutex;
    mutable std::mutex m_mutex; // guards m_front
    QImage m_front;
    QImage m_back;
    std::atomic<bool> m_repaintPending {false};
    std::mutex m_posterMutex;
    std::function<bool()> m_poster;
};

} // namespace zk
