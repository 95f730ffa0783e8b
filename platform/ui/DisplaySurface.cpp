#include "platform/ui/DisplaySurface.h"

#include <cstring>

namespace zk {

DisplaySurface::DisplaySurface(QSize size)
{
    if (!size.isEmpty()) {
        m_image = QImage(size, QImage::Format_RGB32);
        m_image.fill(0);
    }
}

bool DisplaySurface::Write(const uint8_t* bits, int stride, QSize size)
{
    if (!bits || size.isEmpty() || int64_t(stride) < int64_t(size.width()) * 4)
        return false;
    std::lock_guard lock(m_mutex);
    if (m_image.size() != size)
        m_image = QImage(size, QImage::Format_RGB32);
    if (m_image.isNull())
        return false;
    // Format_RGB32 keeps each pixel as 0xFFRRGGBB, which is B, G, R, X in
    // memory on this little-endian system: rows copy as they are.
    // One pass per row that copies and sets the fourth byte; the width sits
    // in a local so the loop vectorises.
    const int width = size.width();
    for (int y = 0; y < size.height(); ++y) {
        const uint8_t* source = bits + ptrdiff_t(size.height() - 1 - y) * stride;
        uint32_t* target = reinterpret_cast<uint32_t*>(m_image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            uint32_t pixel;
            std::memcpy(&pixel, source + 4 * x, 4);
            target[x] = pixel | 0xFF000000u;
        }
    }
    return true;
}

QImage DisplaySurface::Image() const
{
    std::lock_guard lock(m_mutex);
    return m_image.copy();
}

QSize DisplaySurface::Size() const
{
    std::lock_guard lock(m_mutex);
    return m_image.size();
}

} // namespace zk
