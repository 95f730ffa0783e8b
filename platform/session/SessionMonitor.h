#pragma once
// Tells the program when its desktop session becomes remote or local again:
// the process's systemd-logind session (GetSessionByPID) on the system bus
// and its "Remote" property, watched through PropertiesChanged. Each change
// is reported as 3 (a remote session began) or 4 (it ended). The state at
// start is not reported: the program reads it once when it starts.
//
// Threading: GUI thread (the thread it was created on) only.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace zk {

class SessionMonitor : public QObject {
    Q_OBJECT
public:
    static constexpr int kRemoteConnect = 3;
    static constexpr int kRemoteDisconnect = 4;

    // `systemBus`: the bus logind is on (tests); by default the system bus.
    explicit SessionMonitor(std::function<void(int event)> onChange,
        std::optional<QDBusConnection> systemBus = std::nullopt);
    ~SessionMonitor() override;

    // Finds this process's session and watches it; false when there is none
    // (no system bus, no logind, or a process outside any session).
    bool Start();
    // Stops watching; no event is reported after it.
    void Stop();
    bool Watching() const { return !m_path.isEmpty(); }
    QString SessionPath() const { return m_path; }

    // Tests: reports `event` as a change would.
    void InjectForTest(int event);

private Q_SLOTS:
    void onPropertiesChanged(
        const QString& interfaceName, const QVariantMap& changed, const QStringList& invalidated);

private:
    void Report(bool remote);

    std::function<void(int event)> m_onChange;
    QDBusConnection m_bus;
    QString m_path;
    bool m_remote = false;
};

} // namespace zk
