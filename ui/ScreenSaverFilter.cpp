/*
 * Turns activation events of the watched windows into a single queued decision on whether the
 * screen saver is refused.
 */
#include "ui/ScreenSaverFilter.h"

#include "app/RegistryHelpers.h"
#include "platform/ui/ExecutionState.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

#include <algorithm>

ScreenSaverFilter& ScreenSaverFilter::Instance()
{
    // Never deleted, so the filter outlives the windows it is installed on.
    static ScreenSaverFilter* filter = new ScreenSaverFilter;
    return *filter;
}

void ScreenSaverFilter::Watch(QWidget* window)
{
    if (!window)
        return;
    // Windows destroyed since the last call left null pointers behind; they are dropped before the
    // search for a duplicate.
    std::erase_if(m_windows, [](const QPointer<QWidget>& w) { return w.isNull(); });
    if (std::find(m_windows.begin(), m_windows.end(), window) != m_windows.end())
        return;
    m_windows.emplace_back(window);
    window->installEventFilter(this);
}

void ScreenSaverFilter::Update()
{
    // Cleared first, so an event that arrives from here on queues a fresh update.
    m_updateQueued = false;
    QWidget* active = QApplication::activeWindow();
    const bool watched = active
        && std::any_of(m_windows.begin(), m_windows.end(),
            [active](const QPointer<QWidget>& w) { return w == active; });
    const bool refuse = watched && !m_root.isEmpty()
        && GetRegDword(m_root, QStringLiteral("Options"), QStringLiteral("noscreensave"), 0) != 0;
    zk::RefuseScreenSaver(refuse);
}

bool ScreenSaverFilter::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate:
    case QEvent::Hide:
    case QEvent::Destroy:
        // A switch between two windows sends several events; the first queues the update and the
        // others join it.
        if (!m_updateQueued) {
            m_updateQueued = true;
            QMetaObject::invokeMethod(
                this, [this] { Update(); }, Qt::QueuedConnection);
        }
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
