#pragma once
// Applies the program's execution state to the desktop (installed as the
// sink of platform/ui/ExecutionState):
// - a lasting ES_SYSTEM_REQUIRED holds one systemd-logind "sleep" inhibitor
//   lock in "block" mode on the system bus, so the machine does not suspend;
//   the lock's descriptor is closed when the state drops it;
// - a lasting ES_DISPLAY_REQUIRED, or a refused screen saver (one of the
//   program's windows is active with "noscreensave"), holds one
//   org.freedesktop.ScreenSaver inhibition on the session bus, released when
//   neither wants it; a one-off ES_DISPLAY_REQUIRED wakes the display
//   (SimulateUserActivity).
// A service missing from its bus is reported once through `log` (a missing
// system bus is not: the program says that once at start, NoSystemBusNote in
// platform/session/SessionEnd.h); the state is applied as soon as the
// service's name appears on the bus. Without a screen
// saver part (service mode) the session bus is never used.
//
// Threading: GUI thread (the thread it was created on) only.

#include "platform/ui/ExecutionState.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

class QDBusServiceWatcher;

namespace zk {

class PowerLayer : public QObject, public ExecutionStateSink {
    Q_OBJECT
public:
    struct Options {
        // Whether the screen saver part runs (not in service mode).
        bool screenSaver = true;
        std::function<void(const QString& text)> log;
        // The buses to use (tests); by default the process's system and
        // session buses.
        std::optional<QDBusConnection> systemBus;
        std::optional<QDBusConnection> sessionBus;
    };
    explicit PowerLayer(Options options);
    // Releases the lock and the inhibition.
    ~PowerLayer() override;

    void ApplyExecutionState(uint32_t flags) override;
    void RefuseScreenSaver(bool refuse) override;

    bool HoldsSleepLock() const { return m_lockFd >= 0; }
    std::optional<uint32_t> ScreenSaverCookie() const { return m_cookie; }

private Q_SLOTS:
    void onServiceRegistered(const QString& service);

private:
    void Sync();
    void TakeSleepLock();
    void ReleaseSleepLock();
    void InhibitScreenSaver();
    void UnInhibitScreenSaver();
    void SimulateUserActivity();
    bool SessionBusUsable() const;
    void LogOnce(bool& logged, const QString& text);

    Options m_options;
    QDBusConnection m_system;
    QDBusConnection m_session;
    bool m_wantSleepLock = false;
    bool m_wantDisplay = false;
    bool m_refuseScreenSaver = false;
    int m_lockFd = -1;
    std::optional<uint32_t> m_cookie;
    bool m_loggedLogind = false;
    bool m_loggedScreenSaver = false;
    QDBusServiceWatcher* m_logindWatch = nullptr;
    QDBusServiceWatcher* m_screenSaverWatch = nullptr;
};

} // namespace zk
