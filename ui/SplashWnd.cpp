/*
 * Loads the splash picture, shows it centred and removes it when the close timer fires.
 */
#include "ui/SplashWnd.h"

#include "ui/controls/BitmapResources.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

CSplashWnd::CSplashWnd()
    : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("CSplashWnd"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Qt no longer clears the background, so paintEvent must fill the whole window itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void CSplashWnd::Show()
{
    if (m_bShown)
        return;
    m_picture = zk::LoadBitmapResource(kPictureBitmap);
    if (m_picture.isNull())
        return;
    // Sized before the move, because the centring below uses rect().
    setFixedSize(m_picture.size());
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - rect().center());
    }
    show();
    raise();
    // Paints now instead of waiting for the event loop.
    repaint();
    m_bShown = true;
}

void CSplashWnd::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    painter.drawImage(0, 0, m_picture);
}

void CSplashWnd::OnTimer(unsigned id)
{
    if (id != kCloseTimerId)
        return;
    KillTimer(kCloseTimerId);
    Destroy();
}

void CSplashWnd::Destroy()
{
    // The picture is released too; a later Show loads it again.
    hide();
    m_picture = QImage();
    m_bShown = false;
}
