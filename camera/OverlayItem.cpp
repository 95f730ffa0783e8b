#include "camera/OverlayItem.h"

#include "platform/clock/Clock.h"

COverlayItem::COverlayItem() = default;

COverlayItem::~COverlayItem() = default;

void COverlayItem::ScaleToRect(const QRect& frame)
{
    // A Windows rectangle: right and bottom lie outside it.
    const int frameLeft = frame.left();
    const int frameTop = frame.top();
    const int frameWidth = frame.width();
    const int frameHeight = frame.height();
    m_rcTop = frameTop + zk::MulDiv(frameHeight, m_top, 1000);
    m_rcLeft = frameLeft + zk::MulDiv(frameWidth, m_left, 1000);
    m_rcRight = frameLeft + zk::MulDiv(frameWidth, m_right, 1000);
    const int height = int((int64_t(m_bottom - m_top) * frameHeight + 500) / 1000);
    m_rcBottom = m_rcTop + height;
    m_rect = QRect(QPoint(m_rcLeft, m_rcTop), QPoint(m_rcRight - 1, m_rcBottom - 1));
    m_aspect = height > 0 ? double(m_rcRight - m_rcLeft) / height : 0.0;
}
