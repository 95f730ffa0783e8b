#pragma once
// The web server's threads: the listener (CWebServer with its
// CWebListenSocket, ports p to p+5), one CReqThread per accepted connection,
// and the address renewal thread with GetExternalIp. CWebServerControl starts
// and stops them for the application object.
//
// Threading: Start and Stop run on the GUI thread. The listener and every
// connection run their own Qt event loop. Stop ends the listener and the
// renewal thread with a bounded join (then detaches); open connections are
// left alone.

#include "platform/clock/Clock.h"
#include "platform/threads/Threads.h"
#include "remote/WebConnection.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zk::web {

// At most this many connections at once, whatever the open-file limit allows.
inline constexpr int kMaxConnections = 4096;
// Descriptors counted for each connection, as measured: its socket and its
// thread's event-loop wake-up (all a live Motion JPEG or video stream holds
// while it runs), and one for what its request opens (the clip or file it
// serves) or for a connection held before its thread. The store connections
// the connection threads share (a few, three descriptors each) and the
// threads waiting for their next connection come out of the reserve.
inline constexpr int kDescriptorsPerConnection = 3;
// Left to the rest of the program whatever the connections hold (cameras,
// clip files, the store, logs, the libraries): this many, or a quarter of the
// limit when that is more.
inline constexpr int kDescriptorReserve = 256;
// Connections closed to make room that may not have ended yet; more new ones
// are refused until they have.
inline constexpr int kMostClosingForRoom = 16;
// The check-IP lookup's time and answer bounds.
inline constexpr uint32_t kCheckIpTimeoutMs = 5000;
inline constexpr int kCheckIpMaxBytes = 800;
// How often the listener looks for held connections whose wait is over.
inline constexpr uint32_t kWaitingTickMs = 100;
// The port loop after a privileged port is refused.
inline constexpr int kUnprivilegedPort = 8080;
// The web port when none (or none usable) is stored.
inline constexpr uint32_t kDefaultPort = 80;

// The connections an open-file limit leaves room for (at most
// kMaxConnections, at least 1).
int ConnectionCapFor(uint64_t openFileLimit);

// Connection threads alive now (all servers of the process).
int ActiveConnections();
// Waits at most `timeoutMs` until no connection thread is left. Once the
// running flag the server was given is false, each connection ends within a
// few tens of milliseconds. False when some are still running.
bool WaitForConnectionsToEnd(int timeoutMs);

// The check-IP lookup: GET the "checkip" URL (http only), at most 800 bytes
// within 5 s, parsed by ParseExternalIp. None for an empty URL (no request).
std::optional<QString> GetExternalIp(const QString& checkIpUrl);
// The check-IP answer itself (at most 800 bytes); none when there is no
// answer or the URL is empty or not http.
std::optional<QByteArray> GetCheckIpAnswer(const QString& checkIpUrl);

// The machine's name as the program shows it: lower-cased, 15 characters.
QString ComputerName();

struct WebServerEnvironment {
    QString registryRoot;
    QString dataRoot; // where the default web roots live
    bool consoleMode = false;
    std::atomic<bool>* running = nullptr; // the application-running flag
    std::atomic<int>* port = nullptr; // receives the port in use
    zk::Clock* clock = &zk::SystemClock();
    // Log lines ("WebServer" is the source).
    std::function<void(const QString& text, int level)> log;
    // Connections served at once (lowered to what the open-file limit allows
    // at start). At the cap the oldest connection that has not sent its whole
    // request head is closed to make room; with none, the new one is answered
    // 503.
    int maxConnections = kMaxConnections;
    // Told the user name of each successful login with the peer's address
    // (the application's keyed text table); any connection thread.
    std::function<void(uint32_t peerAddress, const QString& user)> loginRecorded;
    // The layout window whose cameras the live routes serve (empty: the main
    // window's).
    std::function<ILayoutWnd*()> layout;
    // The clip index, newest first, for the clip list tokens.
    std::function<bool(size_t position, QString& relativePath, zk::FILETIME& fileTime)> getClipPath;
    // A number that changes with what getClipPath gives (0 or empty: not known).
    std::function<uint64_t()> clipIndexGeneration;
    // The command routes' hooks (see ServerSettings); empty: the application's.
    std::function<QByteArray()> signalState;
    std::function<void(unsigned id, unsigned ms)> frameTimer;
    std::function<void(const QString& shortName)> saveSnapshot;
    // Tests: an errno to fail the bind of `port` with (0: bind for real).
    std::function<int(int port)> bindFault;
};

class CWebServerControl {
public:
    explicit CWebServerControl(WebServerEnvironment environment);
    ~CWebServerControl();
    CWebServerControl(const CWebServerControl&) = delete;
    CWebServerControl& operator=(const CWebServerControl&) = delete;

    // Stops what runs, reads the "server" settings and starts the threads.
    void Start();
    // Ends the listener and the renewal thread; safe when nothing runs.
    void Stop();
    // Shuts the listening socket down in both directions at once, so that no
    // new connection is accepted; established connections go on until their
    // camera or the running flag ends them. GUI thread.
    void ShutListening();

    // The port the listener uses; 0 while it does not listen.
    int ListeningPort() const { return m_listeningPort.load(); }
    bool IsListening() const { return m_listeningPort.load() != 0; }
    QString ServerAddress() const;
    QString WebRoot() const;
    QString ComputerNameText() const { return m_computerName; }

private:
    struct Listener;
    uint32_t ListenerBody(const std::shared_ptr<Listener>& listener);
    uint32_t RenewBody(uint32_t periodMinutes, QString checkIp);
    void Log(const QString& text, int level) const;
    bool Lookup(const QString& checkIp);

    WebServerEnvironment m_env;
    mutable std::mutex m_mutex;
    QString m_serverAddress;
    QString m_computerName;
    std::shared_ptr<const ServerSettings> m_settings;
    std::atomic<int> m_listeningPort {0};

    std::shared_ptr<Listener> m_listener;
    std::unique_ptr<zk::WorkerThread> m_listenerThread;
    std::unique_ptr<zk::WorkerThread> m_renewThread;
    std::mutex m_renewMutex;
    std::condition_variable_any m_renewWake;
    bool m_renewStop = false;
};

} // namespace zk::web
