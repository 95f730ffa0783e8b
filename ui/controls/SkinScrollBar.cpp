#include "ui/controls/SkinScrollBar.h"

CSkinScrollBar::CSkinScrollBar() = default;
CSkinScrollBar::~CSkinScrollBar() = default;

bool CSkinScrollBar::Create(unsigned style, const QRect& rect, QWidget* parent, unsigned id)
{
    m_nStyle = style;
    m_nId = id;
    setParent(parent);
    setObjectName(QString::number(id));
    setGeometry(rect);
    show();
    return true;
}

bool CSkinScrollBar::SetScrollInfo(const zk::SCROLLINFO&, bool) { return false; }
bool CSkinScrollBar::GetScrollInfo(zk::SCROLLINFO&) const { return false; }
void CSkinScrollBar::OnSize(int, int) { }
void CSkinScrollBar::UpdateThumbRect() { }
void CSkinScrollBar::OnLButtonDown(QPoint) { }
void CSkinScrollBar::OnLButtonUp(QPoint) { }
void CSkinScrollBar::OnMouseMove(QPoint) { }
void CSkinScrollBar::OnTimer(unsigned) { }
bool CSkinScrollBar::OnCommand(unsigned, QWidget*) { return false; }
void CSkinScrollBar::paintEvent(QPaintEvent*) { }
void CSkinScrollBar::resizeEvent(QResizeEvent*) { }
void CSkinScrollBar::mousePressEvent(QMouseEvent*) { }
void CSkinScrollBar::mouseReleaseEvent(QMouseEvent*) { }
void CSkinScrollBar::mouseDoubleClickEvent(QMouseEvent*) { }
void CSkinScrollBar::mouseMoveEvent(QMouseEvent*) { }
int CSkinScrollBar::Along(QPoint) const { return 0; }
int CSkinScrollBar::TrackLength() const { return 0; }
int CSkinScrollBar::ClampTrack(int position) const { return position; }
void CSkinScrollBar::UpdateCursor() { }
void CSkinScrollBar::KillRepeatTimer() { }
