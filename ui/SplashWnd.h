#pragma once
// CSplashWnd: the start-up window showing the splash picture (bitmap 171) at
// its own size, centred on the primary screen's available area, above other
// windows and never taking the focus. Its timer 1 removes it.
//
// Threading: GUI thread only.

#include "platform/ui/WindowTimers.h"

#include <QImage>
#include <QWidget>

class CSplashWnd : public QWidget, public zk::TimerTarget {
public:
    static constexpr unsigned kCloseTimerId = 1;
    static constexpr int kPictureBitmap = 171;

    CSplashWnd();

    // Loads the picture and shows the window centred and painted at once.
    // Without the picture nothing is shown and the window stays unshown.
    void Show();
    // True from a successful Show until the window is removed.
    bool IsShown() const { return m_bShown; }

    // Timer 1: stops itself and removes the window.
    void OnTimer(unsigned id) override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void Destroy();

    QImage m_picture;
    bool m_bShown = false;
};
