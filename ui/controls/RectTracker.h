#pragma once
// A rectangle the user moves or resizes with the mouse, its handles inside
// the rectangle. The drag is driven by the owner's mouse press, move and
// release (and Escape), so no event loop of its own runs while it lasts.
//
// Threading: GUI thread only.

#include <QCursor>
#include <QPoint>
#include <QRect>

#include <functional>

class CRectDrag {
public:
    // Hit codes: the handles, then the inside.
    enum Hit {
        hitNothing = -1,
        hitTopLeft = 0,
        hitTopRight = 1,
        hitBottomRight = 2,
        hitBottomLeft = 3,
        hitTop = 4,
        hitRight = 5,
        hitBottom = 6,
        hitLeft = 7,
        hitMiddle = 8,
    };
    // The side of a handle square, as the overlay painter draws them.
    static constexpr int kHandleSize = 5;
    // The program's move cursor, shown over the inside.
    static constexpr int kMoveCursor = 143;

    // Which part of `rect` the point hits. The corner handles are always
    // there; the top and bottom ones only when the rectangle is wide enough
    // for three handles and a gap, the side ones when it is that high.
    static int HitTest(const QRect& rect, QPoint point, int handleSize = kHandleSize);
    // The cursor over a hit code: sizing cursors over the handles, the move
    // cursor inside, the arrow elsewhere.
    static QCursor CursorFor(int hit);

    // Called with the handle and the rectangle after each move, to let the
    // owner constrain it (keep a picture's proportions, fit a text).
    std::function<void(int handle, QRect& rect)> adjust;

    // Starts a drag of `rect` at `point`; false (nothing started) when the
    // point misses it.
    bool Begin(const QRect& rect, QPoint point);
    // The rectangle for the mouse at `point`.
    QRect Move(QPoint point);
    // Ends the drag at `point`; the final rectangle, normalised.
    QRect End(QPoint point);
    // Ends the drag, giving back the rectangle it started with.
    QRect Cancel();

    bool Active() const { return m_active; }
    int Handle() const { return m_handle; }
    QRect Rect() const { return m_rect; }

private:
    bool m_active = false;
    int m_handle = hitNothing;
    QRect m_start;
    QRect m_rect;
    QPoint m_origin;
};
