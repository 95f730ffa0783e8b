#pragma once
// CXServer: the thread that leads a network camera's video connection. At
// every connect it re-reads the camera's settings, plans the connection by
// the model code (ConnectionPlan.h), runs the HTTP probe and logins and has
// the connection objects built by the family factory; between connects it
// polls JPEG snapshots at the camera's frame rate and reconnects on request.
//
// Threading: everything but RequestReconnect, RequestQuit and
// PostThreadMessage runs on the connection thread (RunThread). Those three
// may be called from any thread; each ends a wait of the thread at once.

#include "platform/clock/Clock.h"
#include "platform/errors/Errors.h"
#include "platform/threads/UiThreadLoop.h"
#include "sources/ConnectionPlan.h"
#include "sources/JpegHandOff.h"

#include <QByteArray>
#include <QSize>
#include <QString>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

// The error of a camera whose model needs a maker's viewer control (none is
// built in): it names the generic models that reach such cameras.
inline const QString kViewerControlMissingText = QStringLiteral(
    "This camera model needs a maker's viewer control, which this program does not have. "
    "Choose the model \"MJPEG stream\" or \"RTSP H.264/MPEG4\" for it.");

class CXServer;
class XServerLink;
struct AVFrame;

// A new handle on a connection (sources/XServerLink.h).
std::shared_ptr<XServerLink> MakeXServerLink();

// The thread message that only wakes the loop (a connection asked for a
// reconnect).
inline constexpr int kReconnectMessage = 874;
// The camera timer that restarts the camera with a new picture size.
inline constexpr unsigned kResizeRestartTimerId = 777;

// What the thread reaches of its camera.
class IXServerCamera {
public:
    virtual ~IXServerCamera() = default;
    // The registry root and the camera's key ("Cameras\<name>").
    virtual QString RegistryRoot() const = 0;
    virtual QString KeyPath() const = 0;
    virtual uint32_t IntervalHns() const = 0;
    virtual QSize FrameSize() const = 0;
    virtual bool AudioOn() const = 0;
    virtual int AudioType() const = 0;
    virtual void SetError(zk::HRESULT code, const QString& text) = 0;
    virtual void ArmTimer(unsigned id, unsigned ms) = 0;
    // A failure of the connection, which the thread goes on retrying: once
    // for each new failure, not for every failed attempt. The camera's error
    // where the camera has nothing else for it.
    virtual void ConnectionFailed(zk::HRESULT code, const QString& text) { SetError(code, text); }
    // Pictures come again after a reported failure.
    virtual void ConnectionRestored() { }
    // A line for the camera's log that is no failure.
    virtual void Log(const QString& text) { (void)text; }

    // Stores a picture size the stream delivers in place of the camera's
    // ("xres", "yres") and asks for the restart at it (timer 777 in 250 ms).
    // A stream goes on sending pictures until the restart ends it, and
    // arming the timer again would put the restart off with every picture:
    // a size already asked for is neither written nor asked for again.
    void RequestSizeRestart(QSize size);

private:
    std::mutex m_restartMutex;
    QSize m_restartSize;
};

// The HTTP client calls of the thread; CHttpClient by default.
class IXServerHttp {
public:
    virtual ~IXServerHttp() = default;
    virtual zk::HRESULT OpenSession() = 0;
    virtual zk::HRESULT Connect(
        const QString& host, uint16_t port, const QString& user, const QString& password)
        = 0;
    // GET, or POST with a body; at most maxBytes - 1 bytes of the reply.
    virtual zk::HRESULT Request(
        const QString& path, const std::optional<QString>& body, size_t maxBytes, QByteArray& reply)
        = 0;
    // GET for the answer's status and headers only (the body is not read).
    virtual zk::HRESULT RequestStatus(const QString& path) = 0;
    virtual std::optional<QByteArray> GetImage(const QString& path) = 0;
    virtual QString ResponseHeaders() const = 0;
    virtual void Close() = 0;
};
std::unique_ptr<IXServerHttp> MakeCurlHttp();

// A camera given by functions (the camera object's own calls).
class XServerCameraFunctions final : public IXServerCamera {
public:
    QString root;
    QString keyPath;
    std::function<uint32_t()> interval;
    std::function<QSize()> frameSize;
    bool audioOn = false;
    int audioType = -1;
    std::function<void(zk::HRESULT, const QString&)> setError;
    std::function<void(unsigned, unsigned)> armTimer;
    // Unset: a connection failure is the camera's error.
    std::function<void(zk::HRESULT, const QString&)> connectionFailed;
    std::function<void()> connectionRestored;
    std::function<void(const QString&)> log;

    QString RegistryRoot() const override { return root; }
    QString KeyPath() const override { return keyPath; }
    uint32_t IntervalHns() const override { return interval(); }
    QSize FrameSize() const override { return frameSize(); }
    bool AudioOn() const override { return audioOn; }
    int AudioType() const override { return audioType; }
    void SetError(zk::HRESULT code, const QString& text) override { setError(code, text); }
    void ArmTimer(unsigned id, unsigned ms) override { armTimer(id, ms); }
    void ConnectionFailed(zk::HRESULT code, const QString& text) override
    {
        if (connectionFailed)
            connectionFailed(code, text);
        else
            setError(code, text);
    }
    void ConnectionRestored() override
    {
        if (connectionRestored)
            connectionRestored();
    }
    void Log(const QString& text) override
    {
        if (log)
            log(text);
    }
};

// A connection object of a family (socket, media source, viewer control).
class INetworkConnection {
public:
    virtual ~INetworkConnection() = default;
    // Sends bytes on the connection (the keep-alive of code 35).
    virtual void Send(QByteArrayView bytes) { (void)bytes; }
    // Closes before deletion.
    virtual void Close() { }
    // The camera closed the connection: nothing more comes on it.
    virtual bool Ended() const { return false; }
};

enum class ConnectionRole { Main, Companion, AudioCompanion };

// The companions of a connection's main object, as its protocol reaches them:
// set as BuildObjects creates them, cleared by Disconnect before they are
// deleted. Used on the connection thread only; no pointer is kept beyond
// the call that uses it.
struct ConnectionCompanions {
    INetworkConnection* data = nullptr;
    INetworkConnection* audio = nullptr;
};

struct ConnectionRequest {
    const ConnectionPlan& plan;
    ConnectionRole role;
    int model; // the code of this object (1111, code + 1000, 1112 for the companions)
    QString pendingRequest;
    QString sessionText; // the login cookie, where the family has one
    CXServer& server;
};

// Builds the connection objects of the families whose code is registered.
class ConnectionFactory {
public:
    // Builds, creates and (where the family does) connects the object. A
    // nonzero `error` is the socket error of a failed connect.
    using Creator = std::function<std::unique_ptr<INetworkConnection>(
        const ConnectionRequest&, zk::HRESULT& error)>;

    void Register(ConnectionFamily family, Creator creator);
    bool Has(ConnectionFamily family) const;
    std::unique_ptr<INetworkConnection> Create(
        const ConnectionRequest& request, zk::HRESULT& error) const;

    // The program's factory, filled as the families' objects exist.
    static ConnectionFactory& Default();

private:
    mutable std::mutex m_mutex;
    std::map<ConnectionFamily, Creator> m_creators;
};

// The application key's "Protocols" values that hold the built-in secrets,
// with their defaults. Never logged.
struct ProtocolSecrets {
    QString webcamPassword;
    QByteArray loginKey;
    QString auth250;
};
ProtocolSecrets ReadProtocolSecrets(const QString& root);

// The path of a connection's latest connect, for the audio connection of
// the makes whose audio request reuses it. Any thread.
class PublishedVideoPath {
public:
    void Publish(const QString& path);
    // The path once one was published: waits at most `ms`, looking at
    // `stop` every 20 ms. None when the time ran out or `stop` said so.
    std::optional<QString> Wait(uint32_t ms, const std::function<bool()>& stop) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_published;
    std::optional<QString> m_path;
};

// Host name to dotted IPv4 text (none when it does not resolve).
using HostResolver = std::function<std::optional<QString>(const QString& host)>;
std::optional<QString> ResolveIpv4(const QString& host);

// The pause before the next connect after `failures` failed connects in a
// row: 1 s for the first kQuickRetries, then doubling, at most 30 s.
inline constexpr uint32_t kFirstRetryMs = 1000;
inline constexpr uint32_t kQuickRetries = 10;
inline constexpr uint32_t kLongestRetryMs = 30000;
uint32_t ReconnectDelayMs(uint32_t failures);
// A connection that has given no picture this long after it was made (or
// two frame intervals, when longer) failed: the camera accepted it and
// stays silent.
inline constexpr uint32_t kFirstPictureMs = 10000;
uint64_t FirstPictureWaitMs(uint32_t intervalHns);
// A connection that gave pictures and then gives none for three frame
// intervals, at least kStallMinMs and at most kStallMaxMs (two intervals for
// a camera slower than that), has stalled: the camera holds it open and
// sends nothing. It is closed and made again.
inline constexpr uint32_t kStallMinMs = 5000;
inline constexpr uint32_t kStallMaxMs = 10000;
uint64_t StallWaitMs(uint32_t intervalHns);
// Pictures that did not decode are dropped, and damaged ones the decoder read
// in part are kept; both are told in the camera's log at most once in this
// time, with their counts.
inline constexpr uint64_t kUndecodableReportMs = 60000;
// The line for `undecodable` dropped and `damaged` kept pictures (either may
// be 0, not both).
QString BadPicturesText(uint64_t undecodable, uint64_t damaged);

// The camera's frame ring as the connections' video decoders reach it (FGCB);
// unset parts leave the pictures undelivered.
struct DecodedPictureTarget {
    // The conversion from the decoder's pixel format (an AVPixelFormat).
    std::function<bool(int pixelFormat)> createScaler;
    std::function<void(const AVFrame* picture)> putPicture;
};

struct XServerServices {
    IXServerCamera* camera = nullptr;
    zk::Clock* clock = &zk::SystemClock();
    std::function<std::unique_ptr<IXServerHttp>()> makeHttp = MakeCurlHttp;
    HostResolver resolve = ResolveIpv4;
    std::shared_ptr<ConnectionRandom> random = std::make_shared<ConnectionRandom>();
    const ConnectionFactory* factory = &ConnectionFactory::Default();
    std::shared_ptr<JpegHandOff> handOff = std::make_shared<CountingJpegHandOff>();
    DecodedPictureTarget pictures;
    // The owner's stop request (the camera stop's quit flag), looked at every
    // turn and at least every 50 ms during waits. Any thread may set what it reads.
    std::function<bool()> stopRequested;
    // The web port of the video-port cookie login (cameras answer on 80).
    int cookieLoginPort = 80;
};

class CXServer {
public:
    CXServer();
    explicit CXServer(XServerServices services);
    ~CXServer();
    CXServer(const CXServer&) = delete;
    CXServer& operator=(const CXServer&) = delete;

    void SetServices(XServerServices services);

    // Set while the thread reads a Windows Media stream (whose reader paces
    // itself: the frame ring never slows it down).
    std::atomic<bool> m_bReadingWindowsMedia {false};

    // The thread: first connect, the loop until quit, disconnect. 0.
    uint32_t RunThread();

    // Any thread.
    void RequestReconnect();
    void RequestQuit();
    void PostThreadMessage(int message);
    bool QuitRequested() const;
    // Quit or reconnect asked for: the thread's waits end.
    bool Interrupted() const;

    // The connection thread's steps.
    bool InitInstance();
    bool OnIdle(int idleCount);
    uint32_t ExitInstance();
    void Connect();
    void Disconnect();
    // The request a connection leaves for the next main object (this thread).
    void SetPendingRequest(const QString& request) { m_pendingRequest = request; }

    // What the last connect did.
    const ConnectionPlan& Plan() const { return m_plan; }
    int ModelCode() const { return m_modelCode; }
    int SkippedPolls() const { return m_skippedPolls; }
    // Whether the connection polls the camera for one picture at a time (any
    // thread): the only kind the frame ring slows down when the camera is
    // faster than its interval; a streamed one would leave the pictures the
    // camera sends on queued in its socket.
    bool Polling() const { return m_polling.load(); }
    bool HasMainConnection() const { return m_main != nullptr; }
    uint64_t Connects() const { return m_connects.load(); }
    // Failed connects since the connection last delivered a picture.
    uint32_t Failures() const { return m_failures; }
    // When the next connect after a failure is due (the clock's ms), if one is.
    std::optional<uint64_t> RetryAtMs() const { return m_retryAtMs; }
    const XServerServices& Services() const { return m_services; }
    // The handle other threads hold to look at and send on the connection's
    // sockets; the thread publishes its main socket when it builds it and
    // withdraws every socket when it disconnects.
    const std::shared_ptr<XServerLink>& Link() const { return m_link; }
    const std::shared_ptr<ConnectionCompanions>& Companions() const { return m_companions; }
    // The path of the latest connect, for the camera's audio connection.
    const std::shared_ptr<PublishedVideoPath>& VideoPath() const { return m_videoPath; }

private:
    CameraConnectionSettings ReadSettings() const;
    std::unique_ptr<IXServerHttp> OpenClient(
        const QString& host, int port, const QString& user, const QString& password) const;
    bool CookieLogin(ConnectionPlan& plan, const CameraConnectionSettings& s, QString& cookie);
    bool UserIdPage(ConnectionPlan& plan, const CameraConnectionSettings& s);
    void SessionIdLogin(ConnectionPlan& plan, const CameraConnectionSettings& s);
    bool Probe(const ConnectionPlan& plan, const CameraConnectionSettings& s);
    void BuildObjects(const ConnectionPlan& plan, const QString& sessionText);
    void ConnectJpegPolling(const ConnectionPlan& plan, const CameraConnectionSettings& s);
    void KeepAlive();
    // Waits up to ms on the clock; ends at once on quit or reconnect. False
    // when it ended early.
    bool Wait(uint32_t ms);
    void SetError(zk::HRESULT code, const QString& text);
    // Takes the owner's services, putting the thread's own watch between
    // them and the connection objects: their errors and pictures pass it.
    void Adopt(XServerServices services);
    // Looks after the connection between events: notes its first pictures,
    // fails it when they are late or stop (a stall), and when it failed or
    // the camera closed it, connects again (at once after pictures came,
    // else after a pause that grows with each failure).
    // True when it connected.
    bool Supervise();
    // Fails a connection whose first picture is late or whose pictures
    // stopped.
    void CheckPictureWait(uint64_t now);
    // Tells the log of the pictures that did not decode or were damaged
    // once the first of them is a minute old.
    void ReportUndecodable(uint64_t now);

    class WatchedCamera;
    class CountingHandOff;
    std::unique_ptr<WatchedCamera> m_watched;
    std::shared_ptr<std::atomic<uint64_t>> m_pictures = std::make_shared<std::atomic<uint64_t>>(0);
    struct BadPictures {
        std::atomic<uint64_t> undecodable {0};
        std::atomic<uint64_t> damaged {0};
    };
    std::shared_ptr<BadPictures> m_bad = std::make_shared<BadPictures>();
    // The counts already told, and when the first since was seen.
    uint64_t m_undecodableTold = 0;
    uint64_t m_damagedTold = 0;
    std::optional<uint64_t> m_undecodableSinceMs;
    std::shared_ptr<std::atomic<bool>> m_failed = std::make_shared<std::atomic<bool>>(false);
    uint64_t m_picturesAtConnect = 0;
    uint64_t m_connectedAtMs = 0;
    // The picture count as last seen, and when it last moved.
    uint64_t m_picturesSeen = 0;
    uint64_t m_lastPictureAtMs = 0;
    bool m_delivering = false;
    uint32_t m_failures = 0;
    std::optional<uint64_t> m_retryAtMs;

    XServerServices m_services;
    zk::UiThreadLoop m_loop;
    std::atomic<bool> m_quit {false};
    std::atomic<bool> m_reconnect {false};
    std::atomic<uint64_t> m_connects {0};
    mutable std::mutex m_waitMutex;
    std::condition_variable_any m_waitCv;

    ConnectionPlan m_plan;
    int m_modelCode = 0;
    QString m_pendingRequest;
    std::unique_ptr<IXServerHttp> m_snapshot;
    std::atomic<bool> m_polling {false}; // m_snapshot is set
    std::unique_ptr<INetworkConnection> m_main;
    std::unique_ptr<INetworkConnection> m_companion;
    std::unique_ptr<INetworkConnection> m_audioCompanion;
    int m_skippedPolls = 0;
    JpegPacer m_pacer;
    uint32_t m_lastKeepAlive = 0;
    std::shared_ptr<XServerLink> m_link = MakeXServerLink();
    std::shared_ptr<ConnectionCompanions> m_companions = std::make_shared<ConnectionCompanions>();
    std::shared_ptr<PublishedVideoPath> m_videoPath = std::make_shared<PublishedVideoPath>();
    void PublishMain();
};
