#include "remote/WebServer.h"

#include "remote/ConnectionWakes.h"

#include "app/HttpClient.h"
#include "app/KnownSettings.h"
#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "platform/fd/FileLimit.h"
#include "platform/fd/UniqueFd.h"
#include "platform/paths/Paths.h"
#include "platform/registry/Registry.h"

#include <QAbstractEventDispatcher>
#include <QDir>
#include <QEventLoop>
#include <QTimer>
#include <QUrl>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <thread>
#include <vector>

namespace zk::web {

namespace {

const QString kServerKey = QStringLiteral("server");
const QString kLogSource = QStringLiteral("WebServer");

std::atomic<int> g_activeConnections {0};

// "Too many connections" is logged at most this often.
constexpr uint64_t kTooManyLogMs = 60000;
// Descriptors that must be free before a thread makes its event loop: the
// loop's wake-up needs one, and the check leaves a few to other threads.
constexpr int kLoopDescriptors = 4;
// How long the listener stops accepting while room is being made, or when
// the process is out of descriptors and the client waiting cannot be
// answered at once.
constexpr int kAcceptPauseMs = 20;

// A warning the listener logs at most once per kTooManyLogMs.
struct RareWarning {
    QString text;
    uint64_t lastMs = 0;
    bool logged = false;
};

// Answers 503 on a socket no connection serves, and closes it. What the
// client sent already is read first: a close with unread data would reset
// the connection before the client reads the answer.
void AnswerUnavailable(int fd)
{
    char scratch[4096];
    for (int round = 0; round < 4 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++round) { }
    static const QByteArray answer = "HTTP/1.1 " + StatusText(503) + "\r\nServer: " + kServerName
        + "\r\nContent-Length: 0\r\nRetry-After: 1\r\nConnection: close\r\n\r\n";
    (void)::send(fd, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

// A connection thread's event loop, made once per thread and used for each
// connection it serves. The thread sleeps until its socket, a posted call
// or the alarm of its connection's next time-out wakes it; before each sleep
// it looks at the connection's time-outs and sets that alarm.
struct ConnectionLoop {
    QEventLoop loop;
    CWebConnection* connection = nullptr;
    std::atomic<bool>* running = nullptr;
    DueAlarm* alarm = nullptr;
    uint64_t alarmDueMs = UINT64_MAX; // what the alarm was last asked for

    ConnectionLoop()
    {
        QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &loop,
            [this] { BeforeSleep(); });
    }

    // A thread that sleeps holds no store connection: a stream sleeps
    // between its pictures for as long as its client stays, and a store
    // connection costs three descriptors. The next request takes a kept one.
    void BeforeSleep()
    {
        if (!connection)
            return;
        connection->Check();
        if (connection->IsClosed() || (running && !running->load())) {
            loop.quit();
            return;
        }
        SetAlarm();
        zk::RegReleaseThreadConnection();
    }

    // The alarm at the connection's next time-out.
    void SetAlarm()
    {
        if (!connection || !alarm)
            return;
        const uint64_t due = connection->NextDueMs();
        if (due != alarmDueMs) {
            alarm->Set(connection, due, connection->GetPoster());
            alarmDueMs = due;
        }
    }

    // Serves `served` until it closes, it is aborted or the program stops.
    void Serve(CWebConnection& served, std::atomic<bool>* runningFlag, DueAlarm& dueAlarm)
    {
        connection = &served;
        running = runningFlag;
        alarm = &dueAlarm;
        const ServingConnections::Place place = ServingConnections::Enter(served.GetPoster());
        loop.exec();
        ServingConnections::Leave(place);
        alarm->Set(connection, UINT64_MAX, {});
        connection = nullptr;
        alarm = nullptr;
        alarmDueMs = UINT64_MAX;
    }

    // This thread's loop; none when it has none yet and the descriptors its
    // event dispatcher needs are not free (the dispatcher would end the
    // process for want of its wake-up descriptor).
    static ConnectionLoop* OfThisThread()
    {
        thread_local std::unique_ptr<ConnectionLoop> mine;
        if (!mine && zk::DescriptorsAvailable(kLoopDescriptors))
            mine = std::make_unique<ConnectionLoop>();
        return mine.get();
    }
};

// The connections being served, in the order they were accepted, so that
// the listener can close the oldest one still waiting for its request head
// when the cap is reached. The listener enters each connection as it hands
// it to a thread, which attaches the connection once it serves it. Shared by
// the listener and the connection threads, which may outlive it.
class ConnectionRoster {
    struct Entry {
        CWebConnection* connection = nullptr; // none until its thread serves it
        bool closing = false;
    };

public:
    using Place = std::list<Entry>::iterator;

    Place Enter()
    {
        std::lock_guard lock(m_mutex);
        return m_entries.insert(m_entries.end(), Entry {});
    }
    // False when the connection was closed to make room before it started.
    bool Attach(Place place, CWebConnection& connection)
    {
        std::lock_guard lock(m_mutex);
        if (place->closing)
            return false;
        place->connection = &connection;
        return true;
    }
    // Before the connection goes.
    void Remove(Place place)
    {
        std::lock_guard lock(m_mutex);
        if (place->closing)
            --m_closing;
        m_entries.erase(place);
    }
    // Whether kMostClosingForRoom connections closed to make room are still
    // ending.
    bool ClosingAtBound()
    {
        std::lock_guard lock(m_mutex);
        return m_closing >= kMostClosingForRoom;
    }
    // Closes the oldest connection that has not sent its whole head (or not
    // started) and is not closing already; false when there is none, or when
    // the closings are at their bound.
    bool CloseOldestIdle()
    {
        std::lock_guard lock(m_mutex);
        if (m_closing >= kMostClosingForRoom)
            return false;
        for (Entry& entry : m_entries) {
            if (entry.closing || (entry.connection && entry.connection->HeadReceived()))
                continue;
            entry.closing = true;
            ++m_closing;
            if (entry.connection)
                entry.connection->Abort();
            return true;
        }
        return false;
    }

private:
    std::mutex m_mutex;
    std::list<Entry> m_entries;
    int m_closing = 0;
};

// A client that vanished without a word (its machine or its network gone)
// is given up once what was sent stays unacknowledged for this long, or an
// idle connection's probes go unanswered.
constexpr int kUnacknowledgedMs = 20000;
constexpr int kKeepAliveIdleSeconds = 10;
constexpr int kKeepAliveIntervalSeconds = 5;
constexpr int kKeepAliveProbes = 3;

void LimitSilence(int fd)
{
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    for (const auto& [option, value] : {std::pair {TCP_KEEPIDLE, kKeepAliveIdleSeconds},
             std::pair {TCP_KEEPINTVL, kKeepAliveIntervalSeconds}, std::pair {TCP_KEEPCNT, kKeepAliveProbes},
             std::pair {TCP_USER_TIMEOUT, kUnacknowledgedMs}})
        (void)::setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value);
}

// Serves one accepted socket on a thread of its own until the answer is out,
// the peer leaves, the connection is aborted or the program stops. The
// connection's hold on the server's alarm ends before it stops being
// counted: whoever waits for the connections to end may then free the clock
// the alarm reads.
void RunConnection(int fd, uint32_t peer, std::shared_ptr<const ServerSettings> settings,
    std::atomic<bool>* running, zk::Clock* clock, std::shared_ptr<DueAlarm> alarm,
    ConnectionRoster& roster, ConnectionRoster::Place place)
{
    ConnectionLoop* const run = ConnectionLoop::OfThisThread();
    if (!run) {
        roster.Remove(place);
        AnswerUnavailable(fd);
        alarm.reset();
        --g_activeConnections;
        return;
    }
    {
        CWebConnection connection(std::move(settings), *clock);
        if (connection.Attach(fd, zk::FD_READ | zk::FD_CLOSE)) {
            connection.SetClosedHandler([run] { run->loop.quit(); });
            connection.SetDueChangedHandler([run] { run->SetAlarm(); });
            connection.Start(peer);
            LimitSilence(fd);
            if (roster.Attach(place, connection))
                run->Serve(connection, running, *alarm);
            connection.ShutDown(2);
        } else {
            AnswerUnavailable(fd);
        }
        roster.Remove(place);
    }
    alarm.reset();
    --g_activeConnections;
}

// The threads that serve connections. One that has served its connection
// waits a while for the next before it ends, so a burst of short requests
// (a player fetching a clip in ranges) does not start a thread, an event
// dispatcher and a store connection for each of them.
class ConnectionThreads {
public:
    static ConnectionThreads& Instance()
    {
        // Never destroyed: waiting threads may outlive the exit handlers.
        static ConnectionThreads* const threads = new ConnectionThreads;
        return *threads;
    }

    // Runs `job` on a waiting thread, or on a new one; false when no thread
    // could be started. The thread that waited least is taken: its caches
    // (the settings it read) are the warmest, and
    // the threads not needed run out of waiting at the bottom of the stack.
    bool Run(std::function<void()> job)
    {
        std::shared_ptr<Waiter> waiter;
        {
            std::lock_guard lock(m_mutex);
            if (!m_idle.empty()) {
                waiter = std::move(m_idle.back());
                m_idle.pop_back();
            }
        }
        if (waiter) {
            // Woken outside the pool's lock, which it then never needs: a
            // waiter woken under it would at once block on it again.
            {
                std::lock_guard lock(waiter->mutex);
                waiter->job = std::move(job);
            }
            waiter->wake.notify_one();
            return true;
        }
        try {
            std::thread([this, first = std::move(job)]() mutable { Serve(std::move(first)); }).detach();
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

private:
    static constexpr auto kKeepWaiting = std::chrono::seconds(15);
    static constexpr size_t kMaxWaiting = 16;

    // A waiting thread; Run takes it off the stack when it hands it a job.
    // Shared, so that Run's wake-up never outlives it.
    struct Waiter {
        std::mutex mutex;
        std::condition_variable wake;
        std::function<void()> job;
    };

    void Serve(std::function<void()> job)
    {
        zk::SetCurrentThreadName("ReqThread");
        zk::RegShareThreadConnections();
        const auto self = std::make_shared<Waiter>();
        for (;;) {
            job();
            job = nullptr;
            // A waiting thread holds no store connection: one still open
            // as the program ends would leave the store's log behind.
            zk::RegReleaseThreadConnection();
            {
                std::lock_guard lock(m_mutex);
                if (m_idle.size() >= kMaxWaiting)
                    return;
                m_idle.push_back(self);
            }
            std::unique_lock lock(self->mutex);
            if (!self->wake.wait_for(lock, kKeepWaiting, [&self] { return bool(self->job); })) {
                if (LeaveIdle(self))
                    return;
                // Run took this thread as its wait ended: the job is coming.
                self->wake.wait(lock, [&self] { return bool(self->job); });
            }
            job = std::move(self->job);
            self->job = nullptr;
        }
    }

    // Takes a waiter whose wait ran out off the stack; false when Run took it first.
    bool LeaveIdle(const std::shared_ptr<Waiter>& waiter)
    {
        std::lock_guard lock(m_mutex);
        const auto it = std::find(m_idle.begin(), m_idle.end(), waiter);
        if (it == m_idle.end())
            return false;
        m_idle.erase(it);
        return true;
    }

    std::mutex m_mutex;
    std::vector<std::shared_ptr<Waiter>> m_idle;
};

} // namespace

int ConnectionCapFor(uint64_t openFileLimit)
{
    const uint64_t reserve = std::max<uint64_t>(kDescriptorReserve, openFileLimit / 4);
    if (openFileLimit <= reserve)
        return 1;
    return int(std::clamp<uint64_t>((openFileLimit - reserve) / kDescriptorsPerConnection, 1, kMaxConnections));
}

int ActiveConnections()
{
    return g_activeConnections.load();
}

bool WaitForConnectionsToEnd(int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The running flag is down: each connection thread looks at it once woken.
    ServingConnections::WakeAll();
    while (g_activeConnections.load() > 0) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

QString ComputerName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return QString::fromLocal8Bit(name).toLower().left(15);
}

std::optional<QByteArray> GetCheckIpAnswer(const QString& checkIpUrl)
{
    if (checkIpUrl.trimmed().isEmpty())
        return std::nullopt;
    const QUrl url(checkIpUrl.trimmed());
    if (!url.isValid() || url.scheme() != u"http" || url.host().isEmpty())
        return std::nullopt;
    CHttpClient client;
    if (client.OpenSession() != 0)
        return std::nullopt;
    for (HttpTimeout which : {HttpTimeout::Connect, HttpTimeout::Send, HttpTimeout::Receive})
        client.SetTimeout(which, kCheckIpTimeoutMs);
    std::optional<QByteArray> answer;
    if (client.Connect(url.host(), uint16_t(url.port(80)), QString(), QString()) == 0) {
        QString path = url.path(QUrl::FullyEncoded);
        if (path.isEmpty())
            path = QStringLiteral("/");
        if (url.hasQuery())
            path += u'?' + url.query(QUrl::FullyEncoded);
        std::vector<char> buffer(kCheckIpMaxBytes + 1);
        std::size_t length = 0;
        if (client.Request(path, std::nullopt, buffer, length) == 0)
            answer = QByteArray(buffer.data(), qsizetype(length));
    }
    client.Close();
    return answer;
}

std::optional<QString> GetExternalIp(const QString& checkIpUrl)
{
    const std::optional<QByteArray> answer = GetCheckIpAnswer(checkIpUrl);
    if (!answer)
        return std::nullopt;
    return ParseExternalIp(*answer);
}

// The listener thread's loop and what Stop needs to end it.
struct CWebServerControl::Listener {
    std::mutex mutex;
    QEventLoop* loop = nullptr;
    int fd = -1; // the listening socket while the loop runs
    bool quit = false;
};

namespace {

class CWebListenSocket : public zk::AsyncSocket {
public:
    std::function<void()> onAccept;

protected:
    void OnAccept(int) override
    {
        if (onAccept)
            onAccept();
    }
};

} // namespace

CWebServerControl::CWebServerControl(WebServerEnvironment environment)
    : m_env(std::move(environment))
{
    if (!m_env.clock)
        m_env.clock = &zk::SystemClock();
}

CWebServerControl::~CWebServerControl()
{
    Stop();
}

void CWebServerControl::Log(const QString& text, int level) const
{
    if (m_env.log)
        m_env.log(text, level);
    else
        LogMessage(kLogSource, text, level);
}

QString CWebServerControl::ServerAddress() const
{
    std::lock_guard lock(m_mutex);
    return m_serverAddress;
}

QString CWebServerControl::WebRoot() const
{
    std::lock_guard lock(m_mutex);
    return m_settings ? m_settings->webRoot : QString();
}

bool CWebServerControl::Lookup(const QString& checkIp)
{
    const std::optional<QString> address = GetExternalIp(checkIp);
    if (!address)
        return false;
    {
        std::lock_guard lock(m_mutex);
        m_serverAddress = *address;
    }
    SetRegString(m_env.registryRoot, kServerKey, *address, QStringLiteral("ip"));
    return true;
}

void CWebServerControl::Start()
{
    Stop();
    const QString& root = m_env.registryRoot;
    auto settings = std::make_shared<ServerSettings>();
    settings->loginRecorded = m_env.loginRecorded;
    settings->layout = m_env.layout;
    settings->getClipPath = m_env.getClipPath;
    settings->clipIndexGeneration = m_env.clipIndexGeneration;
    settings->consoleMode = m_env.consoleMode;
    settings->signalState = m_env.signalState;
    settings->frameTimer = m_env.frameTimer;
    settings->saveSnapshot = m_env.saveSnapshot;
    settings->log = [log = m_env.log](const QString& text, int level) {
        if (log)
            log(text, level);
        else
            LogMessage(kLogSource, text, level);
    };
    // A port the socket cannot take (70000 would bind 4464) is said and
    // replaced, as the camera's settings are at its start.
    const zk::settings::CheckedNumber port = zk::settings::ReadCheckedNumber(
        root, kServerKey, QStringLiteral("port"), kDefaultPort, zk::settings::kPortRange);
    if (!port.problem.isEmpty())
        settings->log(port.problem, 2);
    settings->port = int(port.value);

    // The web root: a missing value is the data root's "www", an empty one its
    // "WebPages"; a stored Windows path is mapped.
    const QString dataRoot = m_env.dataRoot.isEmpty() ? zk::DataRoot() : m_env.dataRoot;
    const QString missing = QStringLiteral("\x01");
    QString webRoot = GetRegString(root, kServerKey, QStringLiteral("root"), missing);
    if (webRoot == missing)
        webRoot = dataRoot + QStringLiteral("/www");
    else if (webRoot.isEmpty())
        webRoot = dataRoot + QStringLiteral("/WebPages");
    else
        webRoot = zk::MapWindowsPath(webRoot);
    webRoot = QDir::cleanPath(QDir(dataRoot).absoluteFilePath(webRoot));
    settings->webRoot = webRoot;
    settings->listAllowed = GetRegDword(root, kServerKey, QStringLiteral("list"), 1) != 0;
    m_computerName = ComputerName();
    QString address = GetRegString(root, kServerKey, QStringLiteral("ip"), QStringLiteral("127.0.0.1"));
    {
        std::lock_guard lock(m_mutex);
        m_serverAddress = address;
    }

    const bool enabled = GetRegDword(root, kServerKey, QStringLiteral("enable"), 1) != 0;
    const bool autoIp = GetRegDword(root, kServerKey, QStringLiteral("autoip"), 1) != 0;
    const QString checkIp = GetRegString(root, kServerKey, QStringLiteral("checkip"), QString());
    // The connection state always reports a LAN here.
    if (enabled && autoIp)
        Lookup(checkIp);
    settings->serverAddress = ServerAddress();
    {
        std::lock_guard lock(m_mutex);
        m_settings = settings;
    }

    if (m_env.consoleMode || !enabled)
        return;
    auto listener = std::make_shared<Listener>();
    m_listener = listener;
    m_listenerThread = std::make_unique<zk::WorkerThread>(
        "WebServer", [this, listener] { return ListenerBody(listener); }, *m_env.clock);
    m_listenerThread->Resume();
    if (autoIp) {
        const uint32_t period = GetRegDword(root, kServerKey, QStringLiteral("renewip"), 10);
        {
            std::lock_guard lock(m_renewMutex);
            m_renewStop = false;
        }
        m_renewThread = std::make_unique<zk::WorkerThread>(
            "RenewIp", [this, period, checkIp] { return RenewBody(period, checkIp); }, *m_env.clock);
        m_renewThread->Resume();
    }
}

void CWebServerControl::Stop()
{
    if (m_listenerThread) {
        {
            std::lock_guard lock(m_listener->mutex);
            m_listener->quit = true;
            if (m_listener->loop)
                QMetaObject::invokeMethod(m_listener->loop, "quit", Qt::QueuedConnection);
        }
        m_listenerThread->JoinOrAbandon(5000, "the web server thread did not end");
        m_listenerThread.reset();
        m_listener.reset();
    }
    if (m_renewThread) {
        {
            std::lock_guard lock(m_renewMutex);
            m_renewStop = true;
        }
        m_renewWake.notify_all();
        m_renewThread->JoinOrAbandon(5000, "the address renewal thread did not end");
        m_renewThread.reset();
    }
    m_listeningPort = 0;
}

void CWebServerControl::ShutListening()
{
    if (!m_listener)
        return;
    std::lock_guard lock(m_listener->mutex);
    if (m_listener->fd >= 0)
        ::shutdown(m_listener->fd, SHUT_RDWR);
    // The loop would only see the shut socket as readable again and again;
    // the connections it started run on their own threads.
    m_listener->quit = true;
    if (m_listener->loop)
        QMetaObject::invokeMethod(m_listener->loop, "quit", Qt::QueuedConnection);
}

uint32_t CWebServerControl::ListenerBody(const std::shared_ptr<Listener>& listener)
{
    QEventLoop loop;
    {
        std::lock_guard lock(listener->mutex);
        if (listener->quit)
            return 0;
        listener->loop = &loop;
    }
    std::shared_ptr<const ServerSettings> base;
    {
        std::lock_guard lock(m_mutex);
        base = m_settings;
    }
    CWebListenSocket socket;
    int first = base->port;
    int attempt = 0;
    int port = 0;
    while (attempt < 6) {
        const int candidate = first + attempt;
        if (candidate > int(zk::settings::kPortRange.max)) {
            Log(QStringLiteral("No port left after %1").arg(candidate - 1), 2);
            break;
        }
        int error = 0;
        const int fault = m_env.bindFault ? m_env.bindFault(candidate) : 0;
        if (fault != 0) {
            error = zk::WinsockErrorFromErrno(fault);
        } else if (!socket.Create(uint16_t(candidate), SOCK_STREAM, zk::FD_ACCEPT)
            || !socket.Listen()) {
            error = zk::WSAGetLastError();
            socket.Close();
        }
        if (error == 0) {
            port = candidate;
            break;
        }
        if (error == zk::WSAEADDRINUSE) {
            Log(QStringLiteral("Port %1 is already in use").arg(candidate), 2);
            ++attempt;
            continue;
        }
        Log(QStringLiteral("Listen error %1").arg(error), 2);
        if (error == zk::WSAEACCES && candidate < 1024 && first < 1024) {
            // Not allowed to bind a privileged port: the loop again from 8080.
            first = kUnprivilegedPort;
            attempt = 0;
            continue;
        }
        break;
    }
    if (port == 0) {
        std::lock_guard lock(listener->mutex);
        listener->loop = nullptr;
        return 0;
    }
    const zk::OpenFileLimit files = zk::CurrentOpenFileLimit();
    const int cap = std::min(m_env.maxConnections, ConnectionCapFor(files.soft));
    Log(QStringLiteral("The open-file limit %1 leaves room for %2 connections at once").arg(files.soft).arg(cap), 0);
    Log(QStringLiteral("Started on port %1").arg(port), 0);
    // Where a user finds the pages: the socket takes every interface.
    Log(QStringLiteral("Listening on 0.0.0.0:%1 (every interface); pages at http://%2:%1/")
            .arg(port)
            .arg(ServerAddress()),
        0);
    auto settings = std::make_shared<ServerSettings>(*base);
    settings->port = port;
    settings->serverAddress = ServerAddress();
    if (m_env.port)
        *m_env.port = port;
    m_listeningPort = port;
    {
        std::lock_guard lock(listener->mutex);
        listener->fd = socket.Handle();
    }

    RareWarning tooMany {QStringLiteral("Too many connections")};
    RareWarning outOfFiles {QStringLiteral("Out of open files: connections are refused")};
    const auto warn = [this, clock = m_env.clock](RareWarning& warning) {
        const uint64_t now = clock->NowMs();
        if (warning.logged && now - warning.lastMs < kTooManyLogMs)
            return;
        Log(warning.text, 1);
        warning.lastMs = now;
        warning.logged = true;
    };
    zk::Clock* clock = m_env.clock;
    std::atomic<bool>* running = m_env.running;
    const auto roster = std::make_shared<ConnectionRoster>();
    // Shared with the connection threads, which may outlive the listener.
    const auto alarm = std::make_shared<DueAlarm>(*clock);
    // Connections of an address whose failed sign-ins made it wait are held
    // here, with no thread and nothing read, until the wait is over: a flood
    // of wrong passwords then costs a socket each, not a core.
    WaitingConnections waiting(std::min<size_t>(WaitingConnections::kMaxHeld, size_t(cap)));
    QTimer waitingTick;
    waitingTick.setInterval(int(kWaitingTickMs));
    const auto serve = [&](int fd, uint32_t address) {
        ++g_activeConnections;
        const ConnectionRoster::Place place = roster->Enter();
        if (!ConnectionThreads::Instance().Run([fd, address, settings, running, clock, alarm, roster, place]() mutable {
                RunConnection(fd, address, settings, running, clock, std::move(alarm), *roster, place);
            })) {
            roster->Remove(place);
            --g_activeConnections;
            AnswerUnavailable(fd);
        }
    };
    // Below the cap a connection is served; at it, the oldest one still
    // waiting for its head makes room, and with none the new one is refused.
    const auto admit = [&](int fd, uint32_t address) {
        if (g_activeConnections.load() >= cap && !roster->CloseOldestIdle()) {
            AnswerUnavailable(fd);
            warn(tooMany);
            return;
        }
        serve(fd, address);
    };
    QObject::connect(&waitingTick, &QTimer::timeout, [&] {
        for (const WaitingConnections::Due& due : waiting.TakeDue(clock->NowMs()))
            admit(due.fd, due.address);
        if (waiting.Empty())
            waitingTick.stop();
    });
    // Accepting pauses while connections closed to make room end: the
    // clients after them wait in the listening queue meanwhile.
    QTimer resumeAccepting;
    resumeAccepting.setSingleShot(true);
    resumeAccepting.setInterval(kAcceptPauseMs);
    QObject::connect(&resumeAccepting, &QTimer::timeout, [&socket] { socket.AsyncSelect(zk::FD_ACCEPT); });
    const auto pauseAccepting = [&] {
        socket.AsyncSelect(0);
        resumeAccepting.start();
    };
    // Out of descriptors, the client waiting to be accepted is answered
    // through a descriptor kept spare for it. Accepting pauses while a
    // closed idle connection frees its descriptors, or when there is no spare
    // one: the listening socket would report the client again at once.
    zk::UniqueFd spare(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const auto outOfDescriptors = [&] {
        warn(outOfFiles);
        if (!roster->CloseOldestIdle() && spare) {
            spare.reset();
            sockaddr_in peer {};
            const int fd = socket.AcceptDescriptor(&peer);
            if (fd >= 0)
                AnswerUnavailable(fd);
            spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (fd >= 0)
                return;
        }
        pauseAccepting();
    };
    socket.onAccept = [&] {
        if (g_activeConnections.load() >= cap && roster->ClosingAtBound()) {
            pauseAccepting();
            return;
        }
        sockaddr_in peer {};
        const int fd = socket.AcceptDescriptor(&peer);
        if (fd < 0) {
            const int error = zk::WSAGetLastError();
            if (error == zk::WinsockErrorFromErrno(EMFILE) || error == zk::WinsockErrorFromErrno(ENFILE))
                outOfDescriptors();
            return;
        }
        const uint64_t waitMs = LoginsRequiredNow() ? settings->loginThrottle->WaitMs(peer.sin_addr.s_addr, clock->NowMs()) : 0;
        if (waitMs > 0) {
            if (const int dropped = waiting.Hold(fd, peer.sin_addr.s_addr, clock->NowMs() + waitMs); dropped >= 0)
                ::close(dropped);
            if (!waitingTick.isActive())
                waitingTick.start();
            return;
        }
        admit(fd, peer.sin_addr.s_addr);
    };
    loop.exec();
    waitingTick.stop();
    alarm->Stop();
    for (const int fd : waiting.TakeAll())
        ::close(fd);
    {
        std::lock_guard lock(listener->mutex);
        listener->loop = nullptr;
        listener->fd = -1;
    }
    socket.Close();
    m_listeningPort = 0;
    return 0;
}

uint32_t CWebServerControl::RenewBody(uint32_t periodMinutes, QString checkIp)
{
    uint32_t sleeps = 0;
    for (;;) {
        {
            std::unique_lock lock(m_renewMutex);
            if (m_env.clock->WaitFor(lock, m_renewWake, 1000, [this] { return m_renewStop; }))
                return 0;
        }
        if (++sleeps >= periodMinutes * 60u) {
            sleeps = 0;
            Lookup(checkIp);
        }
    }
}

} // namespace zk::web
