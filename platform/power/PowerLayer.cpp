/*
 * Keeps what the desktop holds for the program in step with what the program wants.
 * ApplyExecutionState and RefuseScreenSaver only record wishes in three flags and call Sync, which
 * takes or releases the sleep lock and the screen saver inhibition. What is held is recorded in
 * m_lockFd and m_cookie, so repeating Sync takes nothing twice. A request that failed leaves its
 * record empty, and the next Sync, from a new state or from a service appearing on its bus, tries
 * again.
 */
#include "platform/power/PowerLayer.h"

#include "platform/session/Logind.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>

#include <fcntl.h>
#include <unistd.h>

namespace zk {

namespace {

// The same string serves as the bus name and as the interface name in the calls below.
const QString kScreenSaverService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kScreenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kAppName = QStringLiteral("Zorv Kelm");
const QString kReason = QStringLiteral("Watching and recording cameras");
// Blocking calls stop the GUI thread while they wait, so this bounds the pause for each one.
constexpr int kCallTimeoutMs = 3000;

} // namespace

namespace {

QDBusConnection DefaultSessionBus()
{
    // Without a session bus address libdbus would start a bus of its own.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return QDBusConnection(QString());
    return QDBusConnection::sessionBus();
}

} // namespace

// Members are initialised in the order of their declaration, so m_options must stay declared
// before the two connections that read it. The session bus is chosen with a conditional because
// value_or would evaluate DefaultSessionBus even when a bus was passed in.
PowerLayer::PowerLayer(Options options)
    : m_options(std::move(options))
    , m_system(m_options.systemBus.value_or(QDBusConnection::systemBus()))
    , m_session(m_options.sessionBus ? *m_options.sessionBus : DefaultSessionBus())
{
    if (m_system.isConnected()) {
        m_logindWatch = new QDBusServiceWatcher(
            logind::kService, m_system, QDBusServiceWatcher::WatchForRegistration, this);
        connect(m_logindWatch, &QDBusServiceWatcher::serviceRegistered, this,
            &PowerLayer::onServiceRegistered);
    }
    if (SessionBusUsable()) {
        m_screenSaverWatch = new QDBusServiceWatcher(
            kScreenSaverService, m_session, QDBusServiceWatcher::WatchForRegistration, this);
        connect(m_screenSaverWatch, &QDBusServiceWatcher::serviceRegistered, this,
            &PowerLayer::onServiceRegistered);
    }
}

PowerLayer::~PowerLayer()
{
    ReleaseSleepLock();
    UnInhibitScreenSaver();
}

bool PowerLayer::SessionBusUsable() const
{
    return m_options.screenSaver && m_session.isConnected();
}

// The flag belongs to the caller, so each service has its own single report for the life of the
// object. It is set even without a log function.
void PowerLayer::LogOnce(bool& logged, const QString& text)
{
    if (logged)
        return;
    logged = true;
    if (m_options.log)
        m_options.log(text);
}

void PowerLayer::ApplyExecutionState(uint32_t flags)
{
    // A lasting call replaces both wishes: ES_CONTINUOUS with ES_SYSTEM_REQUIRED sets the sleep
    // wish and clears the display wish, and ES_CONTINUOUS alone clears both. Without it no wish
    // changes, and ES_SYSTEM_REQUIRED alone has no effect.
    if (flags & ES_CONTINUOUS) {
        m_wantSleepLock = (flags & ES_SYSTEM_REQUIRED) != 0;
        m_wantDisplay = (flags & ES_DISPLAY_REQUIRED) != 0;
        Sync();
    } else if (flags & ES_DISPLAY_REQUIRED) {
        SimulateUserActivity();
    }
}

void PowerLayer::RefuseScreenSaver(bool refuse)
{
    m_refuseScreenSaver = refuse;
    Sync();
}

void PowerLayer::onServiceRegistered(const QString&)
{
    Sync();
}

void PowerLayer::Sync()
{
    if (m_wantSleepLock)
        TakeSleepLock();
    else
        ReleaseSleepLock();
    // Two wishes share one inhibition, so dropping the display wish while the screen saver is
    // still refused releases nothing.
    if ((m_wantDisplay || m_refuseScreenSaver) && m_options.screenSaver)
        InhibitScreenSaver();
    else
        UnInhibitScreenSaver();
}

void PowerLayer::TakeSleepLock()
{
    if (m_lockFd >= 0)
        return;
    QDBusConnection& bus = m_system;
    if (!bus.isConnected())
        return; // said once at start (NoSystemBusNote)
    QDBusMessage call = QDBusMessage::createMethodCall(
        logind::kService, logind::kPath, logind::kManager, QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << kAppName << kReason << QStringLiteral("block");
    const QDBusReply<QDBusUnixFileDescriptor> reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    // A valid reply can still carry an unusable descriptor, hence both tests. m_lockFd stays -1 on
    // this path.
    if (!reply.isValid() || !reply.value().isValid()) {
        LogOnce(m_loggedLogind,
            QStringLiteral("The sleep lock was not granted: %1").arg(reply.error().message()));
        return;
    }
    // The reply's descriptor closes with the reply; the lock is our copy.
    m_lockFd = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 3);
}

void PowerLayer::ReleaseSleepLock()
{
    // Closing the descriptor is the whole release; no bus call is made, so it works even when the
    // bus is gone.
    if (m_lockFd < 0)
        return;
    ::close(m_lockFd);
    m_lockFd = -1;
}

void PowerLayer::InhibitScreenSaver()
{
    // A second Inhibit would overwrite the first cookie, and that inhibition could then no longer
    // be released by its number.
    if (m_cookie || !SessionBusUsable())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        kScreenSaverService, kScreenSaverPath, kScreenSaverService, QStringLiteral("Inhibit"));
    call << kAppName << kReason;
    const QDBusReply<uint> reply = m_session.call(call, QDBus::Block, kCallTimeoutMs);
    if (!reply.isValid()) {
        LogOnce(m_loggedScreenSaver,
            QStringLiteral("The screen saver cannot be held off: %1").arg(reply.error().message()));
        return;
    }
    m_cookie = reply.value();
}

void PowerLayer::UnInhibitScreenSaver()
{
    if (!m_cookie)
        return;
    const uint32_t cookie = *m_cookie;
    // The cookie is forgotten before the call, whose result is not read, so a failed release is
    // not repeated and a later wish asks for a new one.
    m_cookie.reset();
    if (!SessionBusUsable())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        kScreenSaverService, kScreenSaverPath, kScreenSaverService, QStringLiteral("UnInhibit"));
    call << cookie;
    m_session.call(call, QDBus::Block, kCallTimeoutMs);
}

void PowerLayer::SimulateUserActivity()
{
    if (!SessionBusUsable())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(kScreenSaverService, kScreenSaverPath,
        kScreenSaverService, QStringLiteral("SimulateUserActivity"));
    // Sent without waiting for an answer, so a one-off wake never holds up the GUI thread.
    m_session.send(call);
}

} // namespace zk
