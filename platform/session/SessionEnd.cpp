/*
 * Turns D-Bus signals from logind and the desktop session manager into a single call of the ending
 * hook. Start subscribes to both sources, and the slots then funnel into RaiseEnding. Session
 * manager requests that end the session also leave an answer pending, which the program sends
 * later through AnswerEndSession once its own closing work is done.
 */
#include "platform/session/SessionEnd.h"

#include "platform/session/Logind.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>

#include <fcntl.h>

namespace zk {

namespace {

const QString kSmService = QStringLiteral("org.gnome.SessionManager");
const QString kSmPath = QStringLiteral("/org/gnome/SessionManager");
const QString kSmClientPrivate = QStringLiteral("org.gnome.SessionManager.ClientPrivate");
constexpr int kCallTimeoutMs = 5000;

} // namespace

SessionEndWatch::SessionEndWatch(Hooks hooks)
    : m_hooks(std::move(hooks))
{
}

// The shutdown lock stays open on purpose: the kernel closes it with the
// process, after the program's last step.
SessionEndWatch::~SessionEndWatch() = default;

void SessionEndWatch::Start(bool desktopSession, const QString& appId)
{
    TakeShutdownLock();
    if (desktopSession)
        RegisterClient(appId);
}

void SessionEndWatch::TakeShutdownLock()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return; // NoSystemBusNote says so
    // Subscribed before the lock is requested, so the ending is still noticed when logind refuses
    // the lock.
    bus.connect(logind::kService, logind::kPath, logind::kManager, QStringLiteral("PrepareForShutdown"),
        this, SLOT(onPrepareForShutdown(bool)));
    QDBusMessage call = QDBusMessage::createMethodCall(
        logind::kService, logind::kPath, logind::kManager, QStringLiteral("Inhibit"));
    call << QStringLiteral("shutdown") << QStringLiteral("Zorv Kelm")
         << QStringLiteral("Closing the cameras and their clips") << QStringLiteral("delay");
    const QDBusReply<QDBusUnixFileDescriptor> reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (!reply.isValid() || !reply.value().isValid()) {
        if (m_hooks.log)
            m_hooks.log(QStringLiteral("The shutdown lock was not granted: %1")
                            .arg(reply.error().message()));
        return;
    }
    // The reply's descriptor object closes its own descriptor when it is destroyed, so a duplicate
    // is what keeps the lock held. Close-on-exec stops a program started from here from inheriting
    // the lock and delaying the shutdown after this process has gone. The minimum of 3 keeps the
    // duplicate off the standard streams.
    m_lockFd = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 3);
}

std::optional<QString> NoSystemBusNote()
{
    if (QDBusConnection::systemBus().isConnected())
        return std::nullopt;
    return QStringLiteral("No system bus: a shutdown does not wait for the cameras, and the "
                          "machine may suspend while they run");
}

void SessionEndWatch::RegisterClient(const QString& appId)
{
    // Without a session bus address libdbus would start a bus of its own.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        kSmService, kSmPath, kSmService, QStringLiteral("RegisterClient"));
    call << appId << qEnvironmentVariable("DESKTOP_AUTOSTART_ID");
    const QDBusReply<QDBusObjectPath> reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (!reply.isValid())
        return;
    // The manager gives each client its own object path; the signals below and the answers in
    // Respond all use it.
    m_clientPath = reply.value().path();
    bus.connect(kSmService, m_clientPath, kSmClientPrivate, QStringLiteral("QueryEndSession"), this,
        SLOT(onQueryEndSession(uint)));
    bus.connect(kSmService, m_clientPath, kSmClientPrivate, QStringLiteral("EndSession"), this,
        SLOT(onEndSession(uint)));
    bus.connect(
        kSmService, m_clientPath, kSmClientPrivate, QStringLiteral("Stop"), this, SLOT(onStop()));
}

void SessionEndWatch::Respond()
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        kSmService, m_clientPath, kSmClientPrivate, QStringLiteral("EndSessionResponse"));
    // True means the program agrees to the end; the empty string is the reason, which only a
    // refusal would need.
    call << true << QString();
    QDBusConnection::sessionBus().call(call, QDBus::Block, kCallTimeoutMs);
}

void SessionEndWatch::AnswerEndSession()
{
    if (!m_answerPending)
        return;
    // Cleared before the call, so one request gets one answer even if this is called again.
    m_answerPending = false;
    Respond();
}

void SessionEndWatch::RaiseEnding()
{
    // A shutdown can arrive from both sources, for example EndSession and then
    // PrepareForShutdown(true); the second one stops here.
    if (m_raised)
        return;
    m_raised = true;
    if (m_hooks.ending)
        m_hooks.ending();
}

void SessionEndWatch::onPrepareForShutdown(bool starting)
{
    if (starting)
        RaiseEnding();
}

void SessionEndWatch::onQueryEndSession(uint)
{
    // Only a question, since the session may still go on, so it is answered at once and nothing is
    // closed.
    Respond();
}

void SessionEndWatch::onEndSession(uint)
{
    // Set before the hook runs, so that a hook which itself calls AnswerEndSession finds the
    // answer pending.
    m_answerPending = true;
    RaiseEnding();
}

void SessionEndWatch::onStop()
{
    m_answerPending = true;
    RaiseEnding();
}

} // namespace zk
