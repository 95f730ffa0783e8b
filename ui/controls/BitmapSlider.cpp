#include "ui/controls/BitmapSlider.h"

#include <QLabel>

CBitmapSlider::CBitmapSlider() = default;
CBitmapSlider::~CBitmapSlider() = default;

bool CBitmapSlider::Create(int trackBitmapId, int thumbBitmapId, unsigned style, QWidget* parent, unsigned id)
{
    m_nTrackBitmap = trackBitmapId;
    m_nThumbBitmap = thumbBitmapId;
    m_nStyle = style;
    m_nId = id;
    setParent(parent);
    setObjectName(QString::number(id));
    show();
    return true;
}

void CBitmapSlider::SetRange(int minimum, int maximum) { m_nMin = minimum; m_nMax = maximum; }
void CBitmapSlider::SetPos(int position) { m_nPos = position; }
void CBitmapSlider::SetCurrent(int value) { m_nCurrent = value; }
QString CBitmapSlider::ToolTipText() const { return {}; }
bool CBitmapSlider::ToolTipVisible() const { return false; }
void CBitmapSlider::NotifyParent() { }
void CBitmapSlider::UpdateThumbRect() { }
void CBitmapSlider::OnLButtonDown(QPoint) { }
void CBitmapSlider::OnLButtonUp(QPoint) { }
void CBitmapSlider::OnLButtonDblClk(QPoint) { }
void CBitmapSlider::OnMouseMove(QPoint) { }
void CBitmapSlider::OnMouseLeave() { }
void CBitmapSlider::paintEvent(QPaintEvent*) { }
void CBitmapSlider::resizeEvent(QResizeEvent*) { }
void CBitmapSlider::mousePressEvent(QMouseEvent*) { }
void CBitmapSlider::mouseReleaseEvent(QMouseEvent*) { }
void CBitmapSlider::mouseDoubleClickEvent(QMouseEvent*) { }
void CBitmapSlider::mouseMoveEvent(QMouseEvent*) { }
void CBitmapSlider::leaveEvent(QEvent*) { }
void CBitmapSlider::DragTo(QPoint) { }
void CBitmapSlider::UpdateToolTip(QPoint) { }
void CBitmapSlider::UpdateCursor() { }
