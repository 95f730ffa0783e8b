/*
 * Turns a quit event for the application object into EndSession and swallows it; other events
 * pass.
 */
#include "app/QuitRequestFilter.h"

#include "app/ZorvKelmApp.h"

#include <QCoreApplication>
#include <QEvent>

bool QuitRequestFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != QCoreApplication::instance() || event->type() != QEvent::Quit)
        return false;
    m_app.EndSession();
    return true;
}
