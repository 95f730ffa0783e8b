#pragma once
// CStatusSheet: the status window the main window opens with its Stats
// command: the pages Messages, Cameras and Connections, all made with the
// window. Cameras and Connections refresh only while they are the current
// page. With Options "alwaysontop" the window goes on top shortly after it
// opens. It deletes itself when closed, which clears the frame's pointer.
//
// Threading: GUI thread only.

#include "platform/ui/WindowTimers.h"
#include "ui/StatusPages.h"

#include <QWidget>

#include <functional>

class QTabWidget;

class CStatusSheet : public QWidget {
public:
    static constexpr unsigned kTopmostTimer = 1;
    static constexpr unsigned kTopmostMs = 50;
    enum Page { kMessagesPage = 0, kCamerasPage = 1, kConnectionsPage = 2 };

    // `sources`: what the pages read; the default is the running program's
    // (its layout through `owner`'s services is given by the caller).
    explicit CStatusSheet(QWidget* owner, StatusSources sources = {});
    ~CStatusSheet() override;

    // Makes page `page` current (0 Messages, 1 Cameras, 2 Connections).
    void ShowPage(int page);
    int LastPage() const { return m_lastPage; }
    std::function<void(int page)> pageHook;

    QTabWidget* Tabs() const { return m_tabs; }
    CStatusMessages& Messages() { return *m_messages; }
    CStatusCameras& Cameras() { return *m_cameras; }
    CStatusConnections& Connections() { return *m_connections; }
    StatusSources& Sources() { return m_sources; }
    // Timer 1: the window goes on top.
    void OnTopmostTimer();

private:
    void OnPageChanged(int index);

    StatusSources m_sources;
    QTabWidget* m_tabs;
    CStatusMessages* m_messages;
    CStatusCameras* m_cameras;
    CStatusConnections* m_connections;
    zk::TimerTarget m_timers;
    int m_activePage = kMessagesPage;
    int m_lastPage = -1;
};
