/*
 * Draws a slider from two bitmaps and lets the mouse drag its value. m_nCurrent is the live value
 * that places the thumb, while m_nPos stays fixed during a drag as the base from which DragTo
 * computes. A press sets the anchor, moves call DragTo, which updates m_nCurrent and notifies the
 * parent, and the release copies m_nCurrent into m_nPos and emits Notified. Create comes first, as
 * it loads the bitmaps and makes the tool tip.
 */
#include "ui/controls/BitmapSlider.h"

#include "ui/controls/BitmapResources.h"
#include "ui/controls/ControlMessages.h"
#include "ui/controls/DrawingHelpers.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cstdint>

namespace {

// Columns of the track bitmap kept unstretched at each end.
constexpr int kTrackEndColumns = 5;
// Pixels of the length that the thumb's travel leaves out.
constexpr int kDragMargin = 14;
// The played part under thumb 426: COLORREF 0xEEC76E at (4, 4), 5 high.
constexpr zk::COLORREF kPlayedColour = 0xEEC76E;
constexpr int kPlayedInset = 4;
constexpr int kPlayedHeight = 5;

} // namespace

CBitmapSlider::CBitmapSlider() = default;

CBitmapSlider::~CBitmapSlider()
{
    // The label has no parent widget, so Qt's deletion of children does not reach it.
    delete m_pToolTip;
}

bool CBitmapSlider::Create(int trackBitmapId, int thumbBitmapId, unsigned style, QWidget* parent, unsigned id)
{
    m_nTrackBitmap = trackBitmapId;
    m_nThumbBitmap = thumbBitmapId;
    m_nStyle = style;
    m_nId = id;
    m_track = zk::LoadBitmapResource(trackBitmapId);
    m_thumb = zk::LoadBitmapResource(thumbBitmapId);
    setParent(parent);
    setObjectName(QString::number(id));
    // Without tracking, move events arrive just while a button is held, and hovering would go
    // unnoticed.
    setMouseTracking(true);
    setGeometry(QRect());
    if (!m_pToolTip) {
        m_pToolTip = new QLabel(nullptr, Qt::ToolTip | Qt::FramelessWindowHint);
        m_pToolTip->setObjectName(QStringLiteral("%1.tooltip").arg(id));
        m_pToolTip->setMargin(2);
    }
    m_pToolTip->setText(ValueText(m_nPos));
    UpdateCursor();
    show();
    return !m_track.isNull() && !m_thumb.isNull();
}

void CBitmapSlider::SetRange(int minimum, int maximum)
{
    // Neither m_nPos nor m_nCurrent is clamped to the new range here. A maximum not above the
    // minimum leaves the slider without a thumb.
    m_nMin = minimum;
    m_nMax = maximum;
    update();
}

void CBitmapSlider::SetPos(int position)
{
    m_nPos = position;
    update();
}

void CBitmapSlider::SetCurrent(int value)
{
    m_nCurrent = value;
    update();
}

void CBitmapSlider::SetToolTipText(std::function<QString(int value)> text)
{
    m_toolTipText = std::move(text);
    if (m_pToolTip)
        m_pToolTip->setText(ValueText(m_nCurrent));
}

QString CBitmapSlider::ValueText(int value) const
{
    return m_toolTipText ? m_toolTipText(value) : QString::number(value);
}

QString CBitmapSlider::ToolTipText() const
{
    return m_pToolTip ? m_pToolTip->text() : QString();
}

bool CBitmapSlider::ToolTipVisible() const
{
    return m_pToolTip && m_pToolTip->isVisible();
}

void CBitmapSlider::NotifyParent()
{
    zk::SendCommandToParent(this, m_nId);
}

void CBitmapSlider::UpdateThumbRect()
{
    m_rcThumb = QRect();
    if (m_nMax <= m_nMin)
        return;
    const int thumbW = m_thumb.width();
    const int thumbH = m_thumb.height();
    // With a width of 114, a thumb 12 high and a range of 0 to 100, travel is 114 - 2 - 12 = 100,
    // and a value of 25 puts the thumb's left edge at 26. The 64-bit arithmetic keeps wide ranges
    // from overflowing.
    const int64_t travel = static_cast<int64_t>(IsVertical() ? height() : width()) - 2 - thumbH;
    const int64_t offset = (static_cast<int64_t>(m_nCurrent) - m_nMin) * travel / (static_cast<int64_t>(m_nMax) - m_nMin);
    if (IsVertical())
        m_rcThumb = QRect(0, static_cast<int>(travel - offset - 1), thumbW, thumbH);
    else
        m_rcThumb = QRect(static_cast<int>(offset + 1), 0, thumbH, thumbH);
}

void CBitmapSlider::paintEvent(QPaintEvent*)
{
    UpdateThumbRect();
    QPixmap buffer(size());
    buffer.fill(Qt::transparent);
    {
        QPainter painter(&buffer);
        if (!m_track.isNull()) {
            // The track strip lies along the slider, 13 pixels across; a
            // vertical slider draws it through a transposition.
            if (IsVertical())
                painter.setTransform(QTransform(0, 1, 1, 0, 0, 0));
            const int length = IsVertical() ? height() : width();
            const int tw = m_track.width();
            const int th = m_track.height();
            // Limiting the ends to half the bitmap keeps them from overlapping on a narrow track.
            const int ends = std::min(kTrackEndColumns, tw / 2);
            painter.drawImage(QRect(0, 0, ends, kTrackHeight), m_track, QRect(0, 0, ends, th));
            painter.drawImage(QRect(length - ends, 0, ends, kTrackHeight), m_track,
                QRect(tw - ends, 0, ends, th));
            if (length > 2 * ends && tw > 2 * ends)
                painter.drawImage(QRect(ends, 0, length - 2 * ends, kTrackHeight), m_track,
                    QRect(ends, 0, tw - 2 * ends, th));
            // The thumb rectangle is in widget coordinates, so the transposition must be gone
            // before it is drawn.
            painter.resetTransform();
        }
        if (!m_rcThumb.isNull()) {
            // Recovers the offset from UpdateThumbRect: a left edge of 41 gives 40 and a bar 38
            // wide. The bar is painted before the thumb, which then lies over its end.
            const int offset = m_rcThumb.left() - 1;
            if (m_nThumbBitmap == kPlayedThumbBitmap && !IsVertical() && offset - 2 > 0)
                painter.fillRect(QRect(kPlayedInset, kPlayedInset, offset - 2, kPlayedHeight),
                    zk::ColorFromColorref(kPlayedColour));
            zk::DrawTransparentBitmap(painter, m_thumb, m_rcThumb.left(), m_rcThumb.top());
        }
    }
    QPainter(this).drawPixmap(0, 0, buffer);
}

void CBitmapSlider::resizeEvent(QResizeEvent*)
{
    UpdateThumbRect();
}

void CBitmapSlider::UpdateCursor()
{
    setCursor(zk::LoadCursorResource(m_bDragging ? zk::kCursorDragging : zk::kCursorCanDrag));
}

void CBitmapSlider::UpdateToolTip(QPoint point)
{
    if (!m_pToolTip)
        return;
    m_pToolTip->setText(ValueText(m_nCurrent));
    m_pToolTip->adjustSize();
    if (m_bHover || m_bDragging) {
        m_pToolTip->move(mapToGlobal(point) + QPoint(12, 18));
        m_pToolTip->show();
    }
}

void CBitmapSlider::DragTo(QPoint point)
{
    const int64_t range = static_cast<int64_t>(m_nMax) - m_nMin;
    // The thumb travels over the length less 14 pixels; a slider no longer
    // than that has nowhere to drag to.
    const int64_t travel = static_cast<int64_t>(IsVertical() ? height() : width()) - kDragMargin;
    if (range <= 0 || travel <= 0)
        return;
    const int64_t own = (static_cast<int64_t>(m_nPos) - m_nMin) * travel / range;
    // The pointer's distance from the anchor is added to the offset of m_nPos, with upward as
    // positive on a vertical slider. For a width of 114, a range of 0 to 100, m_nPos 30 and an
    // anchor at 40, a pointer at 60 gives 60 + 30 - 40 = 50.
    const int64_t p = IsVertical() ? own + m_ptAnchor.y() - point.y() : point.x() + own - m_ptAnchor.x();
    // Adding half the travel rounds to the nearest value: with a range of 0 to 10 and a travel of
    // 100, p = 26 gives (260 + 50) / 100 = 3. The clamp holds a pointer beyond the ends at the
    // minimum or maximum.
    int64_t value = m_nMin + (range * p + travel / 2) / travel;
    value = std::clamp<int64_t>(value, m_nMin, m_nMax);
    if (value == m_nCurrent)
        return;
    // The value is stored before the parent is told, so its handler can read it with GetCurrent;
    // the thumb is placed afterwards and reflects anything the handler set.
    m_nCurrent = static_cast<int>(value);
    NotifyParent();
    UpdateThumbRect();
    repaint();
    if (m_pToolTip)
        m_pToolTip->setText(ValueText(m_nCurrent));
    UpdateToolTip(point);
}

void CBitmapSlider::OnLButtonDown(QPoint point)
{
    // The anchor comes from the thumb rectangle, which must first match the current value. It is
    // empty without a valid range or a thumb bitmap, and then no drag starts.
    UpdateThumbRect();
    if (m_rcThumb.isEmpty())
        return;
    m_bDragging = true;
    m_ptAnchor = QPoint(m_rcThumb.left() + m_rcThumb.width() / 2, m_rcThumb.top());
    UpdateToolTip(point);
    // The thumb jumps under the cursor: a step to the anchor, then to the click.
    DragTo(m_ptAnchor);
    DragTo(point);
    UpdateCursor();
}

void CBitmapSlider::OnMouseMove(QPoint point)
{
    if (!m_bHover) {
        m_bHover = true;
        zk::SendMessageString(m_nId);
        UpdateToolTip(point);
    }
    if (m_bDragging)
        DragTo(point);
}

void CBitmapSlider::OnLButtonUp(QPoint)
{
    // The release after a double click stops here, since OnLButtonDblClk has already finished its
    // drag, so Notified is not emitted twice.
    if (!m_bDragging)
        return;
    m_bDragging = false;
    // Committed before the signal so that a listener finds the new value in GetPos.
    m_nPos = m_nCurrent;
    UpdateCursor();
    update();
    Q_EMIT Notified(zk::NM_CLICK);
}

void CBitmapSlider::OnLButtonDblClk(QPoint point)
{
    UpdateThumbRect();
    if (m_rcThumb.isEmpty())
        return;
    m_ptAnchor = m_rcThumb.topLeft();
    m_bDragging = true;
    DragTo(point);
    OnLButtonUp(point);
}

void CBitmapSlider::OnMouseLeave()
{
    m_bHover = false;
    // During a drag the tool tip stays, as the pointer may leave the slider with the button held.
    if (m_pToolTip && !m_bDragging)
        m_pToolTip->hide();
    zk::SendMessageString(zk::kIdlePromptId);
}

void CBitmapSlider::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        OnLButtonDown(event->position().toPoint());
}

void CBitmapSlider::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        OnLButtonDblClk(event->position().toPoint());
}

void CBitmapSlider::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        OnLButtonUp(event->position().toPoint());
}

void CBitmapSlider::mouseMoveEvent(QMouseEvent* event)
{
    OnMouseMove(event->position().toPoint());
}

void CBitmapSlider::leaveEvent(QEvent*)
{
    OnMouseLeave();
}
