#include "ui/SplashWnd.h"

#include <QGuiApplication>
#include <QScreen>

CSplashWnd::CSplashWnd()
    : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("CSplashWnd"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    resize(400, 250);
    QPalette background = palette();
    background.setColor(QPalette::Window, Qt::black);
    setPalette(background);
    setAutoFillBackground(true);
}

void CSplashWnd::Show()
{
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->geometry().center() - rect().center());
    show();
}

void CSplashWnd::OnTimer(unsigned id)
{
    if (id != kCloseTimerId)
        return;
    KillTimer(kCloseTimerId);
    close();
}
