#pragma once
// The Webcast page's JPEG size estimate: one picture of the camera, scaled
// and encoded as the web streams encode it (platform/media/JpegEncoder), so
// the size shown is what clients receive. The scaled picture is kept while
// the scale stays: a change of the quality alone costs one encode.
//
// Threading: one estimate per thread.

#include "platform/media/JpegEncoder.h"

#include <QImage>
#include <QSize>

#include <cstdint>
#include <optional>
#include <vector>

class CJpegSizeEstimate {
public:
    // `image` in any format; a null image gives no estimates.
    explicit CJpegSizeEstimate(const QImage& image);

    bool HasImage() const { return !m_size.isEmpty(); }
    QSize ImageSize() const { return m_size; }
    // The JPEG's length at `scale` percent and `quality`; none when there is
    // no picture, the figures are out of range or the encoder fails.
    std::optional<size_t> Bytes(int scale, int quality);
    // The JPEG of the last estimate made.
    const std::vector<uint8_t>& Jpeg() const { return m_jpeg; }
    // The picture at the last scale: bottom-up BGRX rows.
    const std::vector<uint8_t>& ScaledFrame() const;
    QSize ScaledSize() const { return m_scaledSize; }
    // How many times the picture has been scaled.
    int Scalings() const { return m_scalings; }

private:
    QSize m_size;
    std::vector<uint8_t> m_frame; // bottom-up BGRX rows
    int m_scale = -1; // the scale m_scaled holds
    QSize m_scaledSize;
    std::vector<uint8_t> m_scaled;
    int m_scalings = 0;
    zk::JpegEncoder m_encoder;
    std::vector<uint8_t> m_jpeg;
};
