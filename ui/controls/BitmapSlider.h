#pragma once
// CBitmapSlider: a slider with a bitmap track, a bitmap thumb and a value
// tooltip (the value as the owner words it). Every value change while dragging fires the control id
// to the parent (ICommandTarget::OnCommand); the end of a drag emits Notified(NM_CLICK)
// (WM_NOTIFY). Its objectName is the decimal control id.
//
// Threading: GUI thread only. Handler logic sits in the On... methods.

#include <QImage>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QWidget>

#include <functional>

class QLabel;

class CBitmapSlider : public QWidget {
    Q_OBJECT

public:
    // Style bit: vertical (the value grows upward).
    static constexpr unsigned kVertical = 0x01;
    // The thumb that fills the played part of the track.
    static constexpr int kPlayedThumbBitmap = 426;
    // Height of the painted track strip.
    static constexpr int kTrackHeight = 13;

    CBitmapSlider();
    ~CBitmapSlider() override;

    // Stores the bitmaps and creates the child of `parent` with an empty
    // rectangle; the owner places it. Returns false when a bitmap is missing
    // (the slider exists all the same, without that piece).
    bool Create(int trackBitmapId, int thumbBitmapId, unsigned style, QWidget* parent, unsigned id);

    // The owner sets these directly (no notification, repaint only).
    void SetRange(int minimum, int maximum);
    void SetPos(int position);
    void SetCurrent(int value);
    int GetPos() const { return m_nPos; }
    int GetCurrent() const { return m_nCurrent; }
    int Minimum() const { return m_nMin; }
    int Maximum() const { return m_nMax; }
    unsigned Id() const { return m_nId; }

    // The thumb as the last layout placed it.
    QRect ThumbRect() const { return m_rcThumb; }
    bool IsDragging() const { return m_bDragging; }
    bool IsHovered() const { return m_bHover; }
    QString ToolTipText() const;
    // The tool tip's text for a value (by default the value itself).
    void SetToolTipText(std::function<QString(int value)> text);
    bool ToolTipVisible() const;

    // Fires the control id to the parent (one value change).
    void NotifyParent();

    // Places the thumb for the current value (part of painting).
    void UpdateThumbRect();
    void OnLButtonDown(QPoint point);
    void OnLButtonUp(QPoint point);
    void OnLButtonDblClk(QPoint point);
    void OnMouseMove(QPoint point);
    void OnMouseLeave();

Q_SIGNALS:
    // zk::NM_CLICK at the end of a drag.
    void Notified(int code);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool IsVertical() const { return (m_nStyle & kVertical) != 0; }
    void DragTo(QPoint point);
    void UpdateToolTip(QPoint point);
    void UpdateCursor();
    QString ValueText(int value) const;

    unsigned m_nStyle = 0;
    QLabel* m_pToolTip = nullptr; // own top-level tool tip window, deleted by us
    bool m_bDragging = false;
    int m_nPos = 0;
    int m_nCurrent = 0;
    int m_nMin = 0;
    int m_nMax = 100;
    int m_nStep = 1;
    int m_nThumbBitmap = 0;
    int m_nTrackBitmap = 0;
    QImage m_thumb;
    QImage m_track;
    QRect m_rcThumb;
    QPoint m_ptAnchor;
    bool m_bHover = false;
    unsigned m_nId = 0;
    std::function<QString(int)> m_toolTipText;
};
