#include "ui/ForceForegroundWindow.h"

#include <QCoreApplication>
#include <QWidget>

bool ForceForegroundWindow(QWidget* window)
{
    if (!window)
        return false;
    window = window->window();
    if (window->isActiveWindow())
        return true;
    if (window->isMinimized())
        window->showNormal();
    window->raise();
    window->activateWindow();
    // Activation arrives as events; let them be handled before asking.
    QCoreApplication::processEvents();
    return window->isActiveWindow();
}
