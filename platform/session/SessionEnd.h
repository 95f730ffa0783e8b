#pragma once
// Tells the program that its session or the machine is ending, once, on the
// thread that started the watch (the GUI thread):
// - systemd-logind on the system bus: PrepareForShutdown(true). At start a
//   "delay" inhibitor lock for "shutdown" is taken and kept until the process
//   ends, so a shutdown waits (up to logind's limit) while the program closes;
// - the desktop session manager on the session bus (outside service mode):
//   the program registers as a client; QueryEndSession is answered yes,
//   EndSession and Stop end the session (their answer goes out through
//   AnswerEndSession, just before the message loop ends).
// A missing or refusing logind is reported once through `log`; no session
// manager on the bus is not reported, nor is a missing system bus (the
// program says that once, NoSystemBusNote).

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace zk {

class SessionEndWatch : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        std::function<void()> ending; // the session or the machine ends
        std::function<void(const QString& text)> log;
    };
    explicit SessionEndWatch(Hooks hooks);
    ~SessionEndWatch() override;

    // Takes the shutdown lock and, with `desktopSession`, registers with the
    // session manager as `appId` (the startup id from DESKTOP_AUTOSTART_ID).
    void Start(bool desktopSession, const QString& appId);
    // Answers a pending EndSession or Stop of the session manager.
    void AnswerEndSession();
    bool HoldsShutdownLock() const { return m_lockFd >= 0; }

private Q_SLOTS:
    void onPrepareForShutdown(bool starting);
    void onQueryEndSession(uint flags);
    void onEndSession(uint flags);
    void onStop();

private:
    void TakeShutdownLock();
    void RegisterClient(const QString& appId);
    void Respond();
    void RaiseEnding();

    Hooks m_hooks;
    int m_lockFd = -1; // kept open until the process ends
    QString m_clientPath;
    bool m_raised = false;
    bool m_answerPending = false;
};

// The line the program logs once at start, as information, when the process
// has no system bus: neither the shutdown lock above nor the power layer's
// sleep lock can be had. None with a system bus.
std::optional<QString> NoSystemBusNote();

} // namespace zk
