#pragma once
// CSkinButton: a push button drawn from one bitmap strip of four frames side
// by side (0 normal, 1 pressed, 2 hover, 3 disabled). It fires its command to
// its parent (ICommandTarget::OnCommand) and reports its id as the hover
// prompt (zk::SendMessageString). Its objectName is the decimal command id.
//
// A member object of its owner: construct it, then Create it (again after
// DestroyWindow to change its id or bitmap, as the maximise button does).
//
// Threading: GUI thread only. Handler logic sits in the On... methods, which
// the Qt event handlers call and tests call directly; timer 1 is the repeat
// timer (75 ms).

#include "platform/ui/WindowTimers.h"

#include <QImage>
#include <QPoint>
#include <QWidget>

class CSkinButton : public QWidget, public zk::TimerTarget {
public:
    // Style bits.
    static constexpr unsigned kAutoRepeat = 0x01;
    static constexpr unsigned kTransparent = 0x02;
    static constexpr unsigned kLatch = 0x04;
    static constexpr unsigned kFireOnDown = 0x08;

    static constexpr unsigned kRepeatTimerId = 1;
    static constexpr unsigned kRepeatTimerMs = 75;
    // Ticks of the repeat timer before the first repeat (5 x 75 ms counted
    // down, the repeat on the sixth: 450 ms after the press).
    static constexpr int kRepeatDelayTicks = 5;

    // Frames of the strip.
    static constexpr int kFrameNormal = 0;
    static constexpr int kFramePressed = 1;
    static constexpr int kFrameHover = 2;
    static constexpr int kFrameDisabled = 3;

    CSkinButton();
    ~CSkinButton() override;

    // Loads bitmap `bitmapId` (false when it is missing: nothing is created),
    // takes a quarter of its width as the frame width and shows the button as
    // a child of `parent` at (x, y) with the frame's size. Clears the state
    // flags. objectName becomes the decimal `command`.
    bool Create(int bitmapId, int x, int y, QWidget* parent, unsigned command, unsigned style = 0);
    // Hides the button, detaches it from its parent and stops its timer; a
    // later Create builds it again.
    void DestroyWindow();
    // Whether Create succeeded and DestroyWindow has not run since.
    bool IsWindow() const { return m_bCreated; }

    // Replaces the strip with bitmap `bitmapId` (the frame size stays) and
    // repaints; nothing for the current id. Returns whether it is loaded.
    bool SetBitmap(int bitmapId);
    // Replaces the strip with a bitmap file at its own size (the frame size
    // stays). Returns false, keeping the strip, when the file cannot be read.
    bool SetBitmapFile(const QString& path);
    // Shows the pressed frame permanently (or not); repaints on change.
    void SetLatched(bool latched);
    bool IsLatched() const { return m_bLatched; }

    unsigned Command() const { return m_nCommand; }
    int BitmapId() const { return m_nBitmapId; }
    unsigned Style() const { return m_nStyle; }
    int FrameWidth() const { return m_nFrameWidth; }
    int FrameHeight() const { return m_nFrameHeight; }
    bool IsPressed() const { return m_bPressed; }
    bool IsHovered() const { return m_bHover; }
    bool IsDown() const { return m_bDown; }
    bool RepeatTimerArmed() const { return m_bRepeatArmed; }

    // The frame painted now.
    int FrameIndex() const;

    // Program-wide: buttons under the mouse, and where the last press was, in
    // percent of that button's width and height.
    static int HoverCount();
    static QPoint LastPressPercent();

    void OnLButtonDown(QPoint point);
    void OnLButtonUp(QPoint point);
    void OnMouseMove(QPoint point);
    void OnMouseLeave();
    void OnTimer(unsigned id) override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void Fire();
    void EndHover();
    void UpdateCursor();
    void KillRepeatTimer();

    bool m_bPressed = false;
    bool m_bLatched = false;
    bool m_bHover = false;
    bool m_bDown = false;
    unsigned m_nCommand = 0;
    int m_nBitmapId = 0;
    unsigned m_nStyle = 0;
    int m_nFrameWidth = 0;
    int m_nFrameHeight = 0;
    QImage m_bitmap;
    int m_nRepeatDelay = 0;
    bool m_bRepeatArmed = false;
    bool m_bCreated = false;
};
