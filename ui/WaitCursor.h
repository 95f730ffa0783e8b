#pragma once
// The wait cursor for the time of a scope, as the program shows it while it
// loads or adds cameras: none in service mode or without a GUI application.
//
// Threading: GUI thread only.

#include "app/ZorvKelmApp.h"
#include "platform/process/RunMode.h"

#include <QCoreApplication>
#include <QGuiApplication>

class WaitCursor {
public:
    WaitCursor()
    {
        CZorvKelmApp* app = ZkAppOrNull();
        const bool service = app ? app->serviceMode : !zk::IsWindowStationVisible();
        m_shown = !service && qobject_cast<QGuiApplication*>(QCoreApplication::instance());
        if (m_shown)
            QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    }
    ~WaitCursor()
    {
        if (m_shown)
            QGuiApplication::restoreOverrideCursor();
    }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;

private:
    bool m_shown = false;
};
