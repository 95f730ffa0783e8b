/*
 * Finds which part of a rectangle the mouse hits and turns mouse positions into a moved or resized
 * rectangle. Begin fixes the start rectangle, the grabbed handle and the origin; Move derives its
 * result from those, and End or Cancel closes the drag. Edge arithmetic uses an exclusive right
 * and bottom, since QRect's own right() and bottom() name the last pixel inside.
 */
#include "ui/controls/RectTracker.h"

#include "ui/controls/BitmapResources.h"

#include <algorithm>

namespace {

// Left, top, right and bottom with right and bottom outside, for the edge
// arithmetic of a drag.
struct Edges {
    int left, top, right, bottom;
};

Edges EdgesOf(const QRect& r)
{
    return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

QRect RectOf(const Edges& e)
{
    return QRect(e.left, e.top, e.right - e.left, e.bottom - e.top);
}

// Places handle `hit` (0 to 7) inside `r` by picking one of three columns and three rows. With
// left 0, width 20 and size 5 the columns start at 0, 7 and 15; hit 5 takes column 2 and row 1.
QRect HandleRect(const QRect& r, int hit, int size)
{
    const Edges e = EdgesOf(r);
    const int xs[] = {e.left, e.left + (e.right - e.left - size) / 2, e.right - size};
    const int ys[] = {e.top, e.top + (e.bottom - e.top - size) / 2, e.bottom - size};
    static constexpr int kColumn[] = {0, 2, 2, 0, 1, 2, 1, 0};
    static constexpr int kRow[] = {0, 0, 2, 2, 0, 1, 2, 1};
    return QRect(xs[kColumn[hit]], ys[kRow[hit]], size, size);
}

} // namespace

int CRectDrag::HitTest(const QRect& rect, QPoint p, int handleSize)
{
    const QRect r = rect.normalized();
    if (r.isEmpty() || !r.contains(p))
        return hitNothing;
    // Each bit is a hit code: 0x0F the corners, 0x50 top and bottom (4, 6), 0xA0 right and left
    // (5, 7). With size 5 the middle handles need at least 20 pixels.
    unsigned mask = 0x0F;
    const int room = handleSize * 3;
    if (r.width() - room > 4)
        mask |= 0x50;
    if (r.height() - room > 4)
        mask |= 0xA0;
    // Corners have the lowest codes, so they win where handles overlap.
    for (int hit = 0; hit < 8; ++hit) {
        if ((mask & (1u << hit)) && HandleRect(r, hit, handleSize).contains(p))
            return hit;
    }
    return hitMiddle;
}

QCursor CRectDrag::CursorFor(int hit)
{
    switch (hit) {
    case hitTopLeft:
    case hitBottomRight:
        return Qt::SizeFDiagCursor;
    case hitTopRight:
    case hitBottomLeft:
        return Qt::SizeBDiagCursor;
    case hitTop:
    case hitBottom:
        return Qt::SizeVerCursor;
    case hitLeft:
    case hitRight:
        return Qt::SizeHorCursor;
    case hitMiddle:
        return zk::LoadCursorResource(kMoveCursor);
    default:
        return Qt::ArrowCursor;
    }
}

bool CRectDrag::Begin(const QRect& rect, QPoint point)
{
    const int hit = HitTest(rect, point);
    if (hit == hitNothing)
        return false;
    m_active = true;
    m_handle = hit;
    m_start = m_rect = rect;
    m_origin = point;
    return true;
}

QRect CRectDrag::Move(QPoint point)
{
    if (!m_active)
        return m_rect;
    const int dx = point.x() - m_origin.x();
    const int dy = point.y() - m_origin.y();
    // Starting from m_start, not from the last result, keeps changes made by `adjust` from adding
    // up over several moves.
    Edges e = EdgesOf(m_start);
    switch (m_handle) {
    case hitMiddle:
        e.left += dx;
        e.right += dx;
        e.top += dy;
        e.bottom += dy;
        break;
    case hitTopLeft:
        e.left += dx;
        e.top += dy;
        break;
    case hitTopRight:
        e.right += dx;
        e.top += dy;
        break;
    case hitBottomRight:
        e.right += dx;
        e.bottom += dy;
        break;
    case hitBottomLeft:
        e.left += dx;
        e.bottom += dy;
        break;
    case hitTop:
        e.top += dy;
        break;
    case hitRight:
        e.right += dx;
        break;
    case hitBottom:
        e.bottom += dy;
        break;
    case hitLeft:
        e.left += dx;
        break;
    default:
        break;
    }
    // A dragged edge does not cross the opposite one.
    if (e.right < e.left)
        std::swap(e.left, e.right);
    // Swapping keeps the size from going negative: a top dragged to 15 past a bottom at 10 gives
    // 10 to 15. m_handle stays as it was.
    if (e.bottom < e.top)
        std::swap(e.top, e.bottom);
    QRect r = RectOf(e);
    if (adjust && m_handle != hitMiddle)
        adjust(m_handle, r);
    m_rect = r;
    return m_rect;
}

QRect CRectDrag::End(QPoint point)
{
    // Move has to run before m_active is cleared, or it would ignore the point. Normalising covers
    // what `adjust` may have left.
    const QRect r = Move(point).normalized();
    m_active = false;
    m_handle = hitNothing;
    m_rect = r;
    return r;
}

QRect CRectDrag::Cancel()
{
    m_active = false;
    m_handle = hitNothing;
    m_rect = m_start;
    return m_start;
}
