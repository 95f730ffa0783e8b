/*
 * Draws a skinned scroll bar and reports the user's actions through the Scrolled signal. Child
 * buttons send their commands to OnCommand, while presses on the thumb or track go through the
 * mouse handlers and the repeat timer. Line and page actions only emit a code: the receiver moves
 * the bar by calling SetScrollInfo. m_nPos is the settled position and m_nTrackPos the one shown;
 * a drag lets them differ until the release. UpdateThumbRect derives the thumb from the position
 * and from the track that OnSize lays out.
 */
#include "ui/controls/SkinScrollBar.h"

#include "platform/clock/Clock.h"
#include "ui/controls/BitmapResources.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>

#include <algorithm>

namespace {

// Geometry of the vertical bar, in pixels.
constexpr int kTopArrowY = 4;
// The up arrow's y of 4 plus its 16 pixels: the track begins right below it.
constexpr int kTrackTop = 20;
constexpr int kArrowLength = 16;
// Measured from the far end to where each zoom button starts. 35 - 19 is one button length, and 19
// - 16 leaves the end margin of 3.
constexpr int kZoomInFromEnd = 19;
constexpr int kZoomOutFromEnd = 35;
constexpr int kEndMargin = 3;
// Horizontal bar: zoom buttons from the right end, the track's left end.
constexpr int kHorzZoomOutFromEnd = 38;
// The left arrow's x of 3 plus its 16 pixels.
constexpr int kHorzTrackLeft = 19;
constexpr int kHorzLeftArrowX = 3;
// Bitmap 256: rows kept unstretched at the top and the bottom, the 9-row piece
// that ends the track and where it sits above the bitmap's bottom.
constexpr int kSkinTopRows = 4;
constexpr int kSkinBottomRows = 3;
constexpr int kTrackEndRows = 9;
// Counted from the bottom, so the piece covers rows height - 44 to height - 36.
constexpr int kTrackEndFromBottom = 44;
// Bitmap 258: rows kept at the top and the bottom of the thumb.
constexpr int kThumbTopRows = 10;
// Both caps take 22 rows, so a 28-pixel thumb keeps 6 for its stretched middle.
constexpr int kThumbBottomRows = 12;
constexpr int kBarWidth = 19;
constexpr int kPagingFillWidth = 15;

// Copies rows [srcY, srcY + srcH) of `image` stretched over `dst`.
void DrawRows(QPainter& painter, const QImage& image, int srcY, int srcH, const QRect& dst)
{
    // Callers get heights by subtraction, so a short bar or thumb can give zero or less; such a
    // piece is left out.
    if (image.isNull() || srcH <= 0 || dst.height() <= 0 || dst.width() <= 0)
        return;
    painter.drawImage(dst, image, QRect(0, srcY, image.width(), srcH));
}

} // namespace

CSkinScrollBar::CSkinScrollBar() = default;

CSkinScrollBar::~CSkinScrollBar() = default;

// The buttons are made at (0, 0) and placed later by OnSize. A button that fails stops the
// creation of those after it and makes the result false, yet the bar itself is still laid out and
// shown.
bool CSkinScrollBar::Create(unsigned style, const QRect& rect, QWidget* parent, unsigned id)
{
    m_nStyle = style;
    m_nId = id;
    setParent(parent);
    setObjectName(QString::number(id));
    setMouseTracking(true);
    // WM_CREATE: the arrows repeat while held; the zoom buttons fire on release.
    const bool vertical = IsVertical();
    bool ok = m_btnUp.Create(vertical ? kLineUpBitmap : kLineLeftBitmap, 0, 0, this, kLineUpId,
                  CSkinButton::kAutoRepeat)
        && m_btnDown.Create(vertical ? kLineDownBitmap : kLineRightBitmap, 0, 0, this, kLineDownId,
            CSkinButton::kAutoRepeat);
    if (ok && (m_nStyle & kZoomButtons)) {
        ok = m_btnZoomIn.Create(kZoomInBitmap, 0, 0, this, vertical ? kZoomInId : kZoomInHorzId)
            && m_btnZoomOut.Create(kZoomOutBitmap, 0, 0, this, vertical ? kZoomOutId : kZoomOutHorzId);
    }
    setGeometry(rect);
    // Called directly so that the layout holds at once, without waiting for a resize event.
    OnSize(rect.width(), rect.height());
    UpdateCursor();
    show();
    return ok;
}

// Applies the fields named by fMask, and the order matters: the position is clamped against the
// range and page set just before it. Without a range, page or position bit the call returns false
// and changes nothing.
bool CSkinScrollBar::SetScrollInfo(const zk::SCROLLINFO& info, bool redraw)
{
    if (info.cbSize != sizeof(zk::SCROLLINFO))
        return false;
    bool changed = false;
    if (info.fMask & zk::SIF_RANGE) {
        m_nMin = info.nMin;
        // An inverted range collapses to the single value nMin, so the maximum does not fall below
        // the minimum.
        m_nMax = std::max(info.nMax, info.nMin);
        changed = true;
    }
    if (info.fMask & zk::SIF_PAGE) {
        // The page arrives unsigned; the cap keeps the cast from giving a negative number.
        m_nPage = static_cast<int>(std::min<uint32_t>(info.nPage, 0x7FFFFFFF));
        changed = true;
    }
    if (info.fMask & zk::SIF_POS) {
        m_nPos = m_nTrackPos = ClampTrack(info.nPos);
        changed = true;
    }
    if (!changed)
        return false;
    UpdateThumbRect();
    if (redraw)
        update();
    return true;
}

// Fills in the values whatever fMask and cbSize hold, and leaves those two alone. During a drag
// nTrackPos follows the mouse while nPos keeps the old position.
bool CSkinScrollBar::GetScrollInfo(zk::SCROLLINFO& info) const
{
    info.nPage = static_cast<uint32_t>(m_nPage);
    info.nPos = m_nPos;
    info.nTrackPos = m_nTrackPos;
    info.nMin = m_nMin;
    info.nMax = m_nMax;
    return true;
}

// The highest position is the one whose page ends at m_nMax: range 0 to 99 with page 10 gives 90,
// so 120 becomes 90. A page larger than the range puts that limit below m_nMin, and the outer max
// then returns m_nMin. The 64-bit arithmetic avoids overflow at extreme ranges.
int CSkinScrollBar::ClampTrack(int position) const
{
    const int64_t high = static_cast<int64_t>(m_nMax) - m_nPage + 1;
    return static_cast<int>(std::max<int64_t>(m_nMin, std::min<int64_t>(position, high)));
}

int CSkinScrollBar::Along(QPoint point) const
{
    return IsVertical() ? point.y() : point.x();
}

int CSkinScrollBar::TrackLength() const
{
    return IsVertical() ? m_rcTrack.height() : m_rcTrack.width();
}

// Places the buttons from both ends and gives the track what is left between the arrows. A
// vertical bar 200 high has its down arrow at 181 and a track of 161; with zoom buttons these
// become 149 and 129.
void CSkinScrollBar::OnSize(int width, int height)
{
    const bool zoom = (m_nStyle & kZoomButtons) != 0;
    if (IsVertical()) {
        m_btnUp.move(0, kTopArrowY);
        int downTop = height - kEndMargin - kArrowLength;
        if (zoom) {
            m_btnZoomIn.move(0, height - kZoomInFromEnd);
            m_btnZoomOut.move(0, height - kZoomOutFromEnd);
            downTop = height - kZoomOutFromEnd - kArrowLength;
        }
        m_btnDown.move(0, downTop);
        // A bar too short for its buttons gets an empty track, hence no thumb.
        m_rcTrack = QRect(0, kTrackTop, width, std::max(0, downTop - kTrackTop));
    } else {
        m_btnUp.move(kHorzLeftArrowX, 0);
        int rightLeft = width - kZoomInFromEnd;
        if (zoom) {
            m_btnZoomIn.move(width - kZoomInFromEnd, 0);
            m_btnZoomOut.move(width - kHorzZoomOutFromEnd, 0);
            // At width 200 the right arrow lands at 143, which leaves a track of 124.
            rightLeft = width - kHorzZoomOutFromEnd - kZoomInFromEnd;
        }
        m_btnDown.move(rightLeft, 0);
        m_rcTrack = QRect(kHorzTrackLeft, 0, std::max(0, rightLeft - kHorzTrackLeft), height);
    }
    UpdateThumbRect();
}

// The thumb's length is the page's share of the range, and its offset the position's share of the
// remaining travel. Range 0 to 99, page 10 and a track of 161 give 16, raised to 28, so the travel
// is 133. The highest position, 90, then gives 133 * 90 / 90 = 133, flush with the track's end.
void CSkinScrollBar::UpdateThumbRect()
{
    m_rcThumb = QRect();
    const int64_t span = static_cast<int64_t>(m_nMax) - m_nMin - m_nPage;
    // No thumb when the page covers the whole range (0 to 99 with page 100 gives -1) or while the
    // up button is disabled. The empty rectangle tells the painting and mouse code that there is
    // nothing to drag or page.
    if (span < 0 || !m_btnUp.isEnabled())
        return;
    const int length = TrackLength();
    if (length <= 0)
        return;
    const int range = m_nMax - m_nMin + 1;
    // Never shorter than 28 pixels, then never longer than the track.
    const int thumbLength = std::min(std::max(zk::MulDiv(m_nPage, length, range), kMinThumbLength), length);
    const int offset = std::max(0,
        zk::MulDiv(m_nTrackPos - m_nMin, length - thumbLength, static_cast<int>(span + 1)));
    if (IsVertical())
        m_rcThumb = QRect(0, m_rcTrack.top() + offset, kBarWidth, thumbLength);
    else
        m_rcThumb = QRect(m_rcTrack.left() + offset, 0, thumbLength, kBarWidth);
}

void CSkinScrollBar::paintEvent(QPaintEvent*)
{
    // Recomputed here because enabling or disabling the up button changes the thumb without a call
    // to SetScrollInfo.
    UpdateThumbRect();
    // Everything is drawn along the bar: a vertical bar as it is, a horizontal
    // one through a transposition, so both use the same (vertical) artwork.
    const bool vertical = IsVertical();
    const int length = vertical ? height() : width();
    const int trackStart = vertical ? m_rcTrack.top() : m_rcTrack.left();
    const int trackEnd = trackStart + TrackLength();
    // The bar is composed off screen and copied in one step; whatever the artwork does not cover
    // stays transparent.
    QPixmap buffer(size());
    buffer.fill(Qt::transparent);
    {
        // The enclosing block ends this painter before the pixmap is drawn to the widget.
        QPainter painter(&buffer);
        // Swaps the axes: a point 2 across and 50 along lands at x 50, y 2.
        if (!vertical)
            painter.setTransform(QTransform(0, 1, 1, 0, 0, 0));
        const QImage skin = zk::LoadBitmapResource(kTrackBitmap);
        if (!skin.isNull()) {
            const int bh = skin.height();
            const int bw = skin.width();
            DrawRows(painter, skin, 0, kSkinTopRows, QRect(0, 0, bw, kSkinTopRows));
            DrawRows(painter, skin, bh - kSkinBottomRows, kSkinBottomRows,
                QRect(0, length - kSkinBottomRows, bw, kSkinBottomRows));
            // The stretched middle goes first, because the track's end piece and the track itself
            // are painted over it.
            DrawRows(painter, skin, kSkinTopRows, bh - kSkinTopRows - kSkinBottomRows,
                QRect(0, kSkinTopRows, bw, length - kSkinTopRows - kSkinBottomRows));
            DrawRows(painter, skin, bh - kTrackEndFromBottom, kTrackEndRows,
                QRect(0, trackEnd, bw, kTrackEndRows));
            DrawRows(painter, skin, kSkinTopRows, bh - kTrackEndFromBottom - kSkinTopRows,
                QRect(0, trackStart, bw, trackEnd - trackStart));
        }
        if (!m_rcThumb.isEmpty()) {
            const int thumbStart = vertical ? m_rcThumb.top() : m_rcThumb.left();
            const int thumbLength = vertical ? m_rcThumb.height() : m_rcThumb.width();
            // While paging, the track between the thumb and the end being paged towards is filled
            // black.
            if (m_bPageBack)
                painter.fillRect(QRect(0, trackStart, kPagingFillWidth, thumbStart - trackStart),
                    Qt::black);
            if (m_bPageForward)
                painter.fillRect(QRect(0, thumbStart + thumbLength, kPagingFillWidth,
                                     trackEnd - thumbStart - thumbLength),
                    Qt::black);
            const QImage thumb = zk::LoadBitmapResource(kThumbBitmap);
            if (!thumb.isNull()) {
                const int th = thumb.height();
                const int tw = thumb.width();
                DrawRows(painter, thumb, 0, kThumbTopRows, QRect(0, thumbStart, tw, kThumbTopRows));
                DrawRows(painter, thumb, th - kThumbBottomRows, kThumbBottomRows,
                    QRect(0, thumbStart + thumbLength - kThumbBottomRows, tw, kThumbBottomRows));
                DrawRows(painter, thumb, kThumbTopRows, th - kThumbTopRows - kThumbBottomRows,
                    QRect(0, thumbStart + kThumbTopRows, tw,
                        thumbLength - kThumbTopRows - kThumbBottomRows));
            }
        }
    }
    QPainter(this).drawPixmap(0, 0, buffer);
}

void CSkinScrollBar::resizeEvent(QResizeEvent*)
{
    OnSize(width(), height());
}

void CSkinScrollBar::UpdateCursor()
{
    setCursor(zk::LoadCursorResource(m_bDragging ? zk::kCursorDragging : zk::kCursorCanDrag));
}

void CSkinScrollBar::KillRepeatTimer()
{
    if (m_bRepeatArmed) {
        KillTimer(kRepeatTimerId);
        m_bRepeatArmed = false;
    }
}

// The thumb is tested before the track because it lies on it. A hit starts a drag without a
// signal; a press beside the thumb pages once immediately and arms the repeat timer.
void CSkinScrollBar::OnLButtonDown(QPoint point)
{
    m_ptCursor = point;
    UpdateThumbRect();
    if (m_rcThumb.contains(point)) {
        m_bDragging = true;
        m_ptAnchor = point;
        UpdateCursor();
        return;
    }
    if (!m_rcTrack.contains(point) || m_rcThumb.isEmpty())
        return;
    const bool backward = IsVertical() ? point.y() < m_rcThumb.top() : point.x() < m_rcThumb.left();
    m_bPageBack = backward;
    m_bPageForward = !backward;
    update();
    // The up and left page codes share one value, as do down and right, so this serves both
    // orientations.
    Q_EMIT Scrolled(backward ? zk::SB_PAGEUP : zk::SB_PAGEDOWN);
    // Five ticks only count down; the sixth pages again.
    m_nRepeatDelay = 5;
    m_bRepeatArmed = SetTimer(kRepeatTimerId, kRepeatTimerMs);
}

void CSkinScrollBar::OnTimer(unsigned id)
{
    if (id != kRepeatTimerId)
        return;
    // A receiver of Scrolled may have moved the thumb since the last tick.
    UpdateThumbRect();
    // Paging pauses once the thumb reaches the mouse or while the mouse is off the track; the
    // timer itself runs until the release.
    if (!m_rcTrack.contains(m_ptCursor) || m_rcThumb.contains(m_ptCursor))
        return;
    if (m_nRepeatDelay > 0) {
        --m_nRepeatDelay;
        return;
    }
    const int along = Along(m_ptCursor);
    const int thumbStart = IsVertical() ? m_rcThumb.top() : m_rcThumb.left();
    const int thumbEnd = IsVertical() ? m_rcThumb.bottom() : m_rcThumb.right();
    // The direction stays that of the press, so a thumb that has jumped past the mouse does not
    // page back. thumbEnd is the thumb's last pixel, hence the strict comparison.
    if (m_bPageBack && along < thumbStart)
        Q_EMIT Scrolled(zk::SB_PAGEUP);
    else if (m_bPageForward && along > thumbEnd)
        Q_EMIT Scrolled(zk::SB_PAGEDOWN);
}

void CSkinScrollBar::OnMouseMove(QPoint point)
{
    m_ptCursor = point;
    if (!m_bDragging)
        return;
    const int64_t range = static_cast<int64_t>(m_nMax) - m_nMin;
    const int length = TrackLength();
    if (range < 0 || length <= 0)
        return;
    const int r1 = static_cast<int>(range + 1);
    const int moved = Along(point) - Along(m_ptAnchor);
    // Turns the position at the press into pixels, adds the mouse movement and converts back.
    // Range 0 to 99, track 200, position 10 and a move of 30 give 20 + 30 = 50 pixels, hence
    // position 25. m_nPos and m_ptAnchor are the base of the whole drag, so changing m_nPos during
    // it shifts the result.
    const int pixels = zk::MulDiv(m_nPos - m_nMin, length, r1) + moved;
    m_nTrackPos = ClampTrack(m_nMin + zk::MulDiv(pixels, r1, length));
    UpdateThumbRect();
    // repaint() draws immediately, so the thumb has moved before the signal's receivers start
    // their work.
    repaint();
    Q_EMIT Scrolled(zk::SB_THUMBTRACK);
}

void CSkinScrollBar::OnLButtonUp(QPoint point)
{
    m_ptCursor = point;
    if (m_bDragging) {
        // Cleared before UpdateCursor, which picks the cursor from this flag.
        m_bDragging = false;
        // The dragged position is settled before the signal, so a receiver already finds it in
        // nPos.
        m_nPos = m_nTrackPos;
        UpdateCursor();
        UpdateThumbRect();
        update();
        Q_EMIT Scrolled(zk::SB_THUMBPOSITION);
        return;
    }
    // Only a press that paged ends with SB_ENDSCROLL; one that hit neither thumb nor track emits
    // nothing.
    if (m_bPageBack || m_bPageForward) {
        KillRepeatTimer();
        m_bPageBack = m_bPageForward = false;
        update();
        Q_EMIT Scrolled(zk::SB_ENDSCROLL);
    }
}

// Receives the child buttons' commands, one call per repeat while an arrow is held. The line codes
// have equal values for up and left, and for down and right, so no orientation test is needed.
bool CSkinScrollBar::OnCommand(unsigned id, QWidget*)
{
    switch (id) {
    case kLineUpId:
        Q_EMIT Scrolled(zk::SB_LINEUP);
        return true;
    case kLineDownId:
        Q_EMIT Scrolled(zk::SB_LINEDOWN);
        return true;
    case kZoomInId:
    case kZoomOutId:
        // Only a vertical bar passes its zoom buttons on.
        if (IsVertical())
            return zk::SendCommandToParent(this, id);
        return false;
    default:
        return false;
    }
}

void CSkinScrollBar::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        OnLButtonDown(event->position().toPoint());
}

void CSkinScrollBar::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Qt reports the second of two quick presses as a double click; handling it as a press lets
    // rapid clicks each page.
    mousePressEvent(event);
}

void CSkinScrollBar::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        OnLButtonUp(event->position().toPoint());
}

void CSkinScrollBar::mouseMoveEvent(QMouseEvent* event)
{
    OnMouseMove(event->position().toPoint());
}
