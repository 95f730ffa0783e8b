/*
 * Follows the Remote property of this process's logind session and reports its changes through a
 * callback. Start looks up the session, subscribes and then reads the starting value; later
 * signals pass through Report, which compares them with the last known value. A non-empty m_path
 * marks the watch as active.
 */
#include "platform/session/SessionMonitor.h"

#include "platform/session/Logind.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>

#include <unistd.h>

namespace zk {

namespace {

const QString kLoginSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kRemote = QStringLiteral("Remote");
constexpr int kCallTimeoutMs = 3000;

} // namespace

SessionMonitor::SessionMonitor(
    std::function<void(int event)> onChange, std::optional<QDBusConnection> systemBus)
    : m_onChange(std::move(onChange))
    , m_bus(systemBus.value_or(QDBusConnection::systemBus()))
{
}

SessionMonitor::~SessionMonitor()
{
    Stop();
}

bool SessionMonitor::Start()
{
    // A repeated Start drops the earlier subscription first, so one change is not delivered twice.
    Stop();
    QDBusConnection& bus = m_bus;
    if (!bus.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        logind::kService, logind::kPath, logind::kManager, QStringLiteral("GetSessionByPID"));
    call << uint(::getpid());
    const QDBusReply<QDBusObjectPath> reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (!reply.isValid() || reply.value().path().isEmpty())
        return false;
    const QString path = reply.value().path();
    // Subscribing comes before the first read so that no change falls between them. If Remote
    // turns true in that gap, the read already stores true and the late signal is dropped by
    // Report as no change.
    if (!bus.connect(logind::kService, path, kProperties, QStringLiteral("PropertiesChanged"), this,
            SLOT(onPropertiesChanged(QString, QVariantMap, QStringList))))
        return false;
    m_path = path;
    QDBusMessage get
        = QDBusMessage::createMethodCall(logind::kService, m_path, kProperties, QStringLiteral("Get"));
    get << kLoginSession << kRemote;
    const QDBusReply<QDBusVariant> remote = bus.call(get, QDBus::Block, kCallTimeoutMs);
    // A failed read counts as local and does not make Start fail.
    m_remote = remote.isValid() && remote.value().variant().toBool();
    return true;
}

void SessionMonitor::Stop()
{
    if (m_path.isEmpty())
        return;
    m_bus.disconnect(logind::kService, m_path, kProperties, QStringLiteral("PropertiesChanged"), this,
        SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
    // The empty path also makes onPropertiesChanged ignore a signal that still arrives afterwards.
    m_path.clear();
}

void SessionMonitor::InjectForTest(int event)
{
    if (m_onChange)
        m_onChange(event);
}

void SessionMonitor::Report(bool remote)
{
    if (remote == m_remote)
        return;
    m_remote = remote;
    if (m_onChange)
        m_onChange(remote ? kRemoteConnect : kRemoteDisconnect);
}

void SessionMonitor::onPropertiesChanged(
    const QString& interfaceName, const QVariantMap& changed, const QStringList& invalidated)
{
    // The signal covers every interface of the session object, so others are filtered out by name.
    if (interfaceName != kLoginSession || m_path.isEmpty())
        return;
    if (const auto it = changed.constFind(kRemote); it != changed.constEnd()) {
        Report(it->toBool());
        return;
    }
    // A property may be listed as invalidated without its new value, which then has to be fetched.
    if (!invalidated.contains(kRemote))
        return;
    QDBusMessage get
        = QDBusMessage::createMethodCall(logind::kService, m_path, kProperties, QStringLiteral("Get"));
    get << kLoginSession << kRemote;
    const QDBusReply<QDBusVariant> remote = m_bus.call(get, QDBus::Block, kCallTimeoutMs);
    // When the fetch fails, the last known state stays and nothing is reported.
    if (remote.isValid())
        Report(remote.value().variant().toBool());
}

} // namespace zk
