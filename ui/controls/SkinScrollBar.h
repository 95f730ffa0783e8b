#pragma once
// CSkinScrollBar: a bitmap-drawn scroll bar with two repeating arrow buttons,
// optional zoom buttons and a bitmap track and thumb. Scroll codes go out as
// the Scrolled signal (zk::SB_*, the WM_VSCROLL / WM_HSCROLL of the parent);
// the zoom buttons' commands are passed on to the parent's OnCommand with the
// scroll bar as the control. Its objectName is the decimal control id.
//
// Threading: GUI thread only. Handler logic sits in the On... methods; timer 1
// is the paging repeat (75 ms).

#include "platform/ui/WindowTimers.h"
#include "ui/controls/ControlMessages.h"
#include "ui/controls/SkinButton.h"

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QWidget>

class CSkinScrollBar : public QWidget, public ICommandTarget, public zk::TimerTarget {
    Q_OBJECT

public:
    // Style bits: vertical, and zoom buttons (the form in use is 0x45).
    static constexpr unsigned kVertical = 0x01;
    static constexpr unsigned kZoomButtons = 0x40;

    // Child ids and bitmaps.
    static constexpr unsigned kLineUpId = 4096;
    static constexpr unsigned kLineDownId = 4097;
    static constexpr unsigned kZoomInId = 58452;
    static constexpr unsigned kZoomOutId = 58451;
    static constexpr unsigned kZoomInHorzId = 58450;
    static constexpr unsigned kZoomOutHorzId = 58449;
    static constexpr int kLineUpBitmap = 259;
    static constexpr int kLineDownBitmap = 260;
    static constexpr int kLineLeftBitmap = 148;
    static constexpr int kLineRightBitmap = 149;
    static constexpr int kZoomInBitmap = 150;
    static constexpr int kZoomOutBitmap = 151;
    static constexpr int kTrackBitmap = 256;
    static constexpr int kThumbBitmap = 258;

    static constexpr unsigned kRepeatTimerId = 1;
    static constexpr unsigned kRepeatTimerMs = 75;
    static constexpr int kMinThumbLength = 28;

    CSkinScrollBar();
    ~CSkinScrollBar() override;

    // Stores the style and shows the bar as a child of `parent` in `rect`.
    bool Create(unsigned style, const QRect& rect, QWidget* parent, unsigned id);

    // Refused (false, nothing changed) unless info.cbSize is 28. SIF_RANGE sets
    // minimum and maximum (the maximum raised to the minimum), SIF_PAGE the
    // page, SIF_POS the position and track position, clamped to
    // minimum .. maximum - page + 1. Repaints and returns true when any of the
    // three was given.
    bool SetScrollInfo(const zk::SCROLLINFO& info, bool redraw = true);
    // Fills page, position, track position, minimum and maximum.
    bool GetScrollInfo(zk::SCROLLINFO& info) const;

    unsigned Style() const { return m_nStyle; }
    unsigned Id() const { return m_nId; }
    int Minimum() const { return m_nMin; }
    int Maximum() const { return m_nMax; }
    int Page() const { return m_nPage; }
    int Position() const { return m_nPos; }
    int TrackPosition() const { return m_nTrackPos; }
    QRect TrackRect() const { return m_rcTrack; }
    // The thumb as the last painting placed it; empty when none is drawn.
    QRect ThumbRect() const { return m_rcThumb; }
    bool IsDragging() const { return m_bDragging; }
    bool IsPagingBackward() const { return m_bPageBack; }
    bool IsPagingForward() const { return m_bPageForward; }
    bool RepeatTimerArmed() const { return m_bRepeatArmed; }

    CSkinButton& LineUpButton() { return m_btnUp; }
    CSkinButton& LineDownButton() { return m_btnDown; }
    CSkinButton& ZoomInButton() { return m_btnZoomIn; }
    CSkinButton& ZoomOutButton() { return m_btnZoomOut; }

    // Places the buttons and the track for a client size (WM_SIZE).
    void OnSize(int width, int height);
    // Computes the thumb rectangle for the current values (part of painting).
    void UpdateThumbRect();
    void OnLButtonDown(QPoint point);
    void OnLButtonUp(QPoint point);
    void OnMouseMove(QPoint point);
    void OnTimer(unsigned id) override;

    // ICommandTarget: the arrow and zoom buttons fire into the bar.
    bool OnCommand(unsigned id, QWidget* control) override;

Q_SIGNALS:
    // A scroll code (zk::SB_LINEUP ... zk::SB_ENDSCROLL).
    void Scrolled(int code);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    bool IsVertical() const { return (m_nStyle & kVertical) != 0; }
    int Along(QPoint point) const;
    int TrackLength() const;
    int ClampTrack(int position) const;
    void UpdateCursor();
    void KillRepeatTimer();

    CSkinButton m_btnUp;
    CSkinButton m_btnDown;
    CSkinButton m_btnZoomIn;
    CSkinButton m_btnZoomOut;
    int m_nMin = 0;
    int m_nMax = 0;
    int m_nPage = 10;
    int m_nPos = 0;
    int m_nTrackPos = 0;
    unsigned m_nStyle = 0;
    int m_nRepeatDelay = 0;
    QRect m_rcTrack;
    QRect m_rcThumb;
    QPoint m_ptAnchor;
    bool m_bPageBack = false;
    bool m_bPageForward = false;
    bool m_bDragging = false;
    unsigned m_nId = 0;
    bool m_bRepeatArmed = false;
    QPoint m_ptCursor;
};
