/*
 * Turns one picture into bottom-up BGRX rows and measures its JPEG at a requested scale and
 * quality. Bytes rescales the rows when the scale changes, encodes them and keeps the JPEG for
 * Jpeg(). At kMaxScale the full-size rows are encoded directly, without a second copy.
 */
#include "dialogs/JpegSizeEstimate.h"

#include "dialogs/WebCamPageRules.h"

#include <cstring>

using namespace zk::webcampage;

CJpegSizeEstimate::CJpegSizeEstimate(const QImage& image)
{
    if (image.isNull())
        return;
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    const int width = rgb.width();
    const int height = rgb.height();
    const size_t rowBytes = size_t(width) * 4;
    m_frame.resize(rowBytes * size_t(height));
    // Format_RGB32 lies in memory as BGRX; the encoder takes the rows bottom
    // up.
    for (int y = 0; y < height; ++y)
        std::memcpy(
            m_frame.data() + size_t(height - 1 - y) * rowBytes, rgb.constScanLine(y), rowBytes);
    m_size = QSize(width, height);
}

const std::vector<uint8_t>& CJpegSizeEstimate::ScaledFrame() const
{
    return m_scale == kMaxScale ? m_frame : m_scaled;
}

std::optional<size_t> CJpegSizeEstimate::Bytes(int scale, int quality)
{
    if (!HasImage() || !EstimateApplies(scale, quality))
        return std::nullopt;
    const QSize size = ::ScaledSize(m_size, scale);
    if (size.isEmpty())
        return std::nullopt;
    if (scale != m_scale) {
        // Drops the cached scale before the attempt: if ScaleFrame fails, the next call with the
        // same scale tries again and does not encode leftover rows.
        m_scale = -1;
        if (scale != kMaxScale) {
            ++m_scalings;
            if (!m_encoder.ScaleFrame(m_frame.data(), m_size.width(), m_size.height(), size.width(),
                    size.height(), m_scaled))
                return std::nullopt;
        }
        m_scale = scale;
        m_scaledSize = size;
    }
    const std::vector<uint8_t>& rows = ScaledFrame();
    std::vector<uint8_t> jpeg;
    if (!m_encoder.Encode(rows.data(), size.width(), size.height(), 0, 0, quality, jpeg))
        return std::nullopt;
    // Replaced only after a successful encode, so a failed call leaves Jpeg() at the previous
    // estimate.
    m_jpeg = std::move(jpeg);
    return m_jpeg.size();
}
