#pragma once
// CSplashWnd: the start-up window, centred and topmost, removed by its
// timer 1.

#include "platform/ui/WindowTimers.h"

#include <QWidget>

class CSplashWnd : public QWidget, public zk::TimerTarget {
public:
    static constexpr unsigned kCloseTimerId = 1;

    CSplashWnd();
    // Creates and shows the window centred on the screen.
    void Show();
    void OnTimer(unsigned id) override;
};
