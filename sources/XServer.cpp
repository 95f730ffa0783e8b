/*
 * Keeps one network camera connected on a thread of its own. Connect reads the settings, has a
 * plan made from them, performs the login the plan calls for, and then sets up either a snapshot
 * client or objects from the ConnectionFactory. The loop's idle call drives the rest: OnIdle
 * serves a reconnect request, lets Supervise judge the connection, and fetches one snapshot if the
 * camera is polled. Errors pass through WatchedCamera, which raises m_failed, and pictures pass
 * through counters; Supervise compares these to decide whether to connect again at once or after a
 * growing delay. Disconnect comes before every new connection and before the services are
 * replaced.
 */
#include "sources/XServer.h"

#include "sources/IpCamSocket.h"
#include "sources/LoginStreamSocket.h"
#include "sources/VeoSocket.h"
#include "sources/WmNetworkSource.h"
#include "sources/XServerLink.h"

#include "app/HttpClient.h"
#include "app/RegistryHelpers.h"
#include "app/UrlEscape.h"
#include "platform/net/AsyncSocket.h"
#include "platform/net/ReservedNames.h"
#include "platform/registry/Registry.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

namespace {

constexpr zk::HRESULT kFailed = zk::HRESULT(0x80000000u);
constexpr zk::HRESULT kClassNotRegistered = zk::HRESULT(0x80040154u);
constexpr uint32_t kKeepAliveMs = 60000;
constexpr uint32_t kFailedPollPauseMs = 500;
const QString kCamerasProtocols = QStringLiteral("Protocols");
// The default key of the scrambled login, built at run time.
QByteArray DefaultLoginKey()
{
    QByteArray key;
    // Six bytes, the same length that ReadProtocolSecrets demands of a stored key.
    for (int b : {0x17, -0x0B, 0x2D, 0x09, -0x1E, 0x33})
        key.append(char(b));
    return key;
}

// Fits CHttpClient to the interface that CXServer uses, which gets its clients through
// m_services.makeHttp and so does not name this class.
class CurlHttp final : public IXServerHttp {
public:
    zk::HRESULT OpenSession() override { return m_client.OpenSession(); }
    zk::HRESULT Connect(
        const QString& host, uint16_t port, const QString& user, const QString& password) override
    {
        return m_client.Connect(host, port, user, password);
    }
    zk::HRESULT Request(const QString& path, const std::optional<QString>& body, size_t maxBytes,
        QByteArray& reply) override
    {
        // At least one byte is allocated, so the client gets a real buffer even for maxBytes 0.
        // The reply is copied whatever the result, since some callers look only at the bytes.
        std::vector<char> buffer(std::max<size_t>(maxBytes, 1));
        size_t length = 0;
        const zk::HRESULT result = m_client.Request(path, body, buffer, length);
        reply = QByteArray(buffer.data(), qsizetype(length));
        return result;
    }
    zk::HRESULT RequestStatus(const QString& path) override { return m_client.RequestStatus(path); }
    std::optional<QByteArray> GetImage(const QString& path) override
    {
        return m_client.GetImage(path);
    }
    QString ResponseHeaders() const override { return m_client.ResponseHeaders(); }
    void Close() override { m_client.Close(); }

private:
    CHttpClient m_client;
};

// Takes the first such header up to the semicolon or line end: "Set-Cookie: id=7; path=/" gives
// "id=7". The name is matched with exactly this spelling, and without a match the result is empty.
QString SetCookieValue(const QString& headers)
{
    static const QString key = QStringLiteral("Set-Cookie: ");
    const qsizetype at = headers.indexOf(key);
    if (at < 0)
        return {};
    const qsizetype from = at + key.size();
    qsizetype end = from;
    while (end < headers.size() && headers[end] != u';' && headers[end] != u'\r'
        && headers[end] != u'\n')
        ++end;
    return headers.mid(from, end - from);
}

} // namespace

std::unique_ptr<IXServerHttp> MakeCurlHttp()
{
    return std::make_unique<CurlHttp>();
}

// ---------------------------------------------------------------------------

void ConnectionFactory::Register(ConnectionFamily family, Creator creator)
{
    // Registering a family again replaces its creator.
    std::lock_guard lock(m_mutex);
    m_creators[family] = std::move(creator);
}

bool ConnectionFactory::Has(ConnectionFamily family) const
{
    std::lock_guard lock(m_mutex);
    return m_creators.count(family) != 0;
}

std::unique_ptr<INetworkConnection> ConnectionFactory::Create(
    const ConnectionRequest& request, zk::HRESULT& error) const
{
    error = 0;
    // The creator is copied out and called without the lock, because it may take long: the Windows
    // Media one waits for its stream to open. Null with error 0 means that no creator is
    // registered or that it declined.
    Creator creator;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_creators.find(request.plan.family);
        if (it == m_creators.end())
            return nullptr;
        creator = it->second;
    }
    return creator(request, error);
}

ConnectionFactory& ConnectionFactory::Default()
{
    static ConnectionFactory factory;
    // The comma expression runs the registrations as part of a static's initialisation, so they
    // happen once even when several threads come here first together.
    static const bool filled = (RegisterIpCamFamilies(factory), RegisterLoginStreamFamily(factory),
        RegisterVeoFamily(factory), RegisterWmFamily(factory), true);
    (void)filled;
    return factory;
}

ProtocolSecrets ReadProtocolSecrets(const QString& root)
{
    ProtocolSecrets secrets;
    secrets.webcamPassword = GetRegString(root, kCamerasProtocols, QStringLiteral("webcampwd"),
        QStringLiteral("MainTicket71352"), KeyOpen::ExistingOnly);
    secrets.auth250 = GetRegString(
        root, kCamerasProtocols, QStringLiteral("auth250"), QString(), KeyOpen::ExistingOnly);
    secrets.loginKey = DefaultLoginKey();
    if (zk::HKEY key = OpenAppSubKey(root, kCamerasProtocols, KeyOpen::ExistingOnly)) {
        // Closes the key when the block is left.
        zk::UniqueHKEY holder(key);
        char data[6];
        zk::DWORD type = 0;
        zk::DWORD size = sizeof data;
        // A stored key replaces the default only if it is binary and exactly 6 bytes long. A
        // shorter, longer or differently typed value leaves the default in place.
        if (zk::RegQueryValueEx(key, QStringLiteral("loginkey"), &type, data, &size)
                == zk::ERROR_SUCCESS
            && type == zk::REG_BINARY && size == sizeof data)
            secrets.loginKey = QByteArray(data, sizeof data);
    }
    return secrets;
}

// Gives the first IPv4 address as dotted text, or nothing if there is none; Connect then goes on
// with the name as written.
std::optional<QString> ResolveIpv4(const QString& host)
{
    const QByteArray name = host.toLocal8Bit();
    // Names on the reserved list are answered here and do not reach the system's resolver.
    if (zk::IsNeverResolvedName(name.toStdString()))
        return std::nullopt;
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.constData(), nullptr, &hints, &found) != 0 || !found)
        return std::nullopt;
    std::optional<QString> dotted;
    for (addrinfo* entry = found; entry && !dotted; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || !entry->ai_addr)
            continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        // The address is stored in network order, so its bytes in memory are already the dotted
        // parts from left to right on any machine.
        const auto* b = reinterpret_cast<const unsigned char*>(&address->sin_addr.s_addr);
        dotted = QStringLiteral("%1.%2.%3.%4").arg(b[0]).arg(b[1]).arg(b[2]).arg(b[3]);
    }
    ::freeaddrinfo(found);
    return dotted;
}

// ---------------------------------------------------------------------------

void PublishedVideoPath::Publish(const QString& path)
{
    {
        // The path is set under the lock that Wait holds while testing it, so a waiter cannot miss
        // it between its test and its sleep.
        std::lock_guard lock(m_mutex);
        m_path = path;
    }
    m_published.notify_all();
}

// A path that is already there is returned at once, even for ms 0 or when stop says true.
// Otherwise the wait ends empty on the stop or when the time is up.
std::optional<QString> PublishedVideoPath::Wait(
    uint32_t ms, const std::function<bool()>& stop) const
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock lock(m_mutex);
    while (!m_path) {
        if ((stop && stop()) || std::chrono::steady_clock::now() >= end)
            return std::nullopt;
        // The stop function cannot notify, so the sleep is cut into pieces of at most 20 ms, the
        // last one ending at the bound.
        m_published.wait_until(lock,
            std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    }
    return m_path;
}

// ---------------------------------------------------------------------------

void IXServerCamera::RequestSizeRestart(QSize size)
{
    {
        std::lock_guard lock(m_restartMutex);
        // A stream can report the same new size with each picture. Without this test every one
        // would write the registry and arm the timer again.
        if (size == m_restartSize)
            return;
        m_restartSize = size;
    }
    // Both values are written before the timer is armed, so the restart reads the new size.
    SetRegDword(RegistryRoot(), KeyPath(), QStringLiteral("xres"), zk::DWORD(size.width()));
    SetRegDword(RegistryRoot(), KeyPath(), QStringLiteral("yres"), zk::DWORD(size.height()));
    ArmTimer(kResizeRestartTimerId, 250);
}

// ---------------------------------------------------------------------------

uint64_t FirstPictureWaitMs(uint32_t intervalHns)
{
    // The interval counts units of 100 ns, so dividing by 10000 gives milliseconds. At 600000000
    // (one picture a minute) the camera gets 120000 ms, or kFirstPictureMs if that is longer.
    return std::max<uint64_t>(kFirstPictureMs, uint64_t(intervalHns) / 10000 * 2);
}

uint64_t StallWaitMs(uint32_t intervalHns)
{
    const uint64_t intervalMs = uint64_t(intervalHns) / 10000;
    // Three intervals, held between the two limits, but at least two intervals in any case. At
    // 60000 ms the clamp may cut 180000 down, and the outer max still keeps 120000, so a slow
    // camera is not called stalled between two pictures.
    return std::max(std::clamp<uint64_t>(3 * intervalMs, kStallMinMs, kStallMaxMs), 2 * intervalMs);
}

// Each count that is not 0 gives one part, and two parts are joined by a semicolon. Two zeros give
// an empty text; ReportUndecodable does not call it then.
QString BadPicturesText(uint64_t undecodable, uint64_t damaged)
{
    QStringList parts;
    if (undecodable == 1)
        parts << QStringLiteral("1 picture that could not be decoded in the last minute, dropped");
    else if (undecodable > 1)
        parts << QStringLiteral("%1 pictures that could not be decoded in the last minute, dropped")
                     .arg(undecodable);
    if (damaged == 1)
        parts << QStringLiteral("1 damaged picture in the last minute, kept as far as it decoded");
    else if (damaged > 1)
        parts << QStringLiteral(
            "%1 damaged pictures in the last minute, kept as far as they decoded")
                     .arg(damaged);
    return parts.join(QStringLiteral("; "));
}

uint32_t ReconnectDelayMs(uint32_t failures)
{
    // A short outage costs at most a second more than itself; a camera that
    // stays away is asked less and less often.
    if (failures <= kQuickRetries)
        return kFirstRetryMs;
    // The first failure past the quick ones doubles the delay, the third makes it eight times as
    // long. The limit of 5 keeps the shift small for any number of failures, and kLongestRetryMs
    // caps the result.
    const uint32_t doublings = std::min<uint32_t>(failures - kQuickRetries, 5);
    return std::min(kFirstRetryMs << doublings, kLongestRetryMs);
}

// The camera as the connection objects reach it: every error they report
// marks the connection failed, and reaches the camera once for each new
// failure (the same failure again on a retry says nothing new).
class CXServer::WatchedCamera final : public IXServerCamera {
public:
    WatchedCamera(IXServerCamera& camera, std::shared_ptr<std::atomic<bool>> failed)
        : m_camera(camera)
        , m_failed(std::move(failed))
    {
    }
    QString RegistryRoot() const override { return m_camera.RegistryRoot(); }
    QString KeyPath() const override { return m_camera.KeyPath(); }
    uint32_t IntervalHns() const override { return m_camera.IntervalHns(); }
    QSize FrameSize() const override { return m_camera.FrameSize(); }
    bool AudioOn() const override { return m_camera.AudioOn(); }
    int AudioType() const override { return m_camera.AudioType(); }
    void ArmTimer(unsigned id, unsigned ms) override { m_camera.ArmTimer(id, ms); }
    // Both ways of reporting take the same path, so a plain SetError ends the connection too.
    void SetError(zk::HRESULT code, const QString& text) override { ConnectionFailed(code, text); }
    void ConnectionFailed(zk::HRESULT code, const QString& text) override
    {
        // Raised before the test for a repeat: a failure that the camera is not told again must
        // still end this connection.
        m_failed->store(true);
        {
            // The lock covers only the comparison and is released before the camera is called, so
            // a camera that calls back here does not deadlock.
            std::lock_guard lock(m_mutex);
            if (m_reported && m_code == code && m_text == text)
                return;
            m_reported = true;
            m_code = code;
            m_text = text;
        }
        m_camera.ConnectionFailed(code, text);
    }
    // Each connection's first pictures: the camera decides whether that
    // ends a failure it heard of (it may have heard of it before a restart).
    void ConnectionRestored() override
    {
        {
            std::lock_guard lock(m_mutex);
            // After pictures have come, the same failure is news again and is passed on.
            m_reported = false;
        }
        m_camera.ConnectionRestored();
    }
    void Log(const QString& text) override { m_camera.Log(text); }

private:
    IXServerCamera& m_camera;
    std::shared_ptr<std::atomic<bool>> m_failed;
    std::mutex m_mutex;
    bool m_reported = false;
    zk::HRESULT m_code = 0;
    QString m_text;
};

// Counts the pictures that reach the camera, those that did not decode and
// the damaged ones among those that did.
class CXServer::CountingHandOff final : public JpegHandOff {
public:
    CountingHandOff(std::shared_ptr<JpegHandOff> next, std::shared_ptr<std::atomic<uint64_t>> count,
        std::shared_ptr<BadPictures> bad)
        : m_next(std::move(next))
        , m_count(std::move(count))
        , m_bad(std::move(bad))
    {
    }
    JpegHandOffResult Deliver(
        QByteArrayView jpeg, const JpegHandOffOptions& options, QSize& pictureSize) override
    {
        // The result of Deliver does not say whether a picture was damaged, so the counter is
        // compared before and after. A damaged picture that was delivered counts both as a picture
        // and as damaged.
        const uint64_t damaged = m_next->Damaged();
        const JpegHandOffResult result = m_next->Deliver(jpeg, options, pictureSize);
        // A picture refused for its size counts as neither, so it does not pass for a sign that
        // the connection delivers.
        if (result == JpegHandOffResult::Delivered)
            m_count->fetch_add(1);
        else if (result == JpegHandOffResult::Unreadable)
            m_bad->undecodable.fetch_add(1);
        if (m_next->Damaged() != damaged)
            m_bad->damaged.fetch_add(1);
        return result;
    }
    void SetInputChannel(int channel) override { m_next->SetInputChannel(channel); }
    void DeliverAudio(uint8_t* pcm, long length) override { m_next->DeliverAudio(pcm, length); }
    uint64_t Damaged() const override { return m_next->Damaged(); }

private:
    std::shared_ptr<JpegHandOff> m_next;
    std::shared_ptr<std::atomic<uint64_t>> m_count;
    std::shared_ptr<BadPictures> m_bad;
};

CXServer::CXServer() = default;

CXServer::CXServer(XServerServices services)
{
    Adopt(std::move(services));
}

CXServer::~CXServer()
{
    Disconnect();
}

void CXServer::SetServices(XServerServices services)
{
    // Objects built with the services before reach them no more.
    Disconnect();
    Adopt(std::move(services));
}

// Puts wrappers around the camera and the picture targets so that failures and pictures can be
// watched. No connection object may exist at this point, since the old camera wrapper they would
// point to is destroyed here.
void CXServer::Adopt(XServerServices services)
{
    m_watched.reset();
    if (services.camera) {
        m_watched = std::make_unique<WatchedCamera>(*services.camera, m_failed);
        services.camera = m_watched.get();
    }
    if (services.handOff)
        services.handOff
            = std::make_shared<CountingHandOff>(std::move(services.handOff), m_pictures, m_bad);
    // An empty function stays empty. Wrapped, it would look usable to code that tests putPicture
    // before calling it.
    if (services.pictures.putPicture) {
        services.pictures.putPicture
            = [put = std::move(services.pictures.putPicture), count = m_pictures](
                  const AVFrame* picture) {
                  // Counted after the hand-over. The counter is shared, not reached through this
                  // object, so the function may outlive the server.
                  put(picture);
                  count->fetch_add(1);
              };
    }
    m_services = std::move(services);
}

uint32_t CXServer::RunThread()
{
    zk::UiThreadLoop::Handlers handlers;
    handlers.initInstance = [this] { return InitInstance(); };
    // The owner's stop request brings no wake-up of its own, so it is looked at on each idle call
    // before any work is begun.
    handlers.onIdle = [this](int idleCount) {
        if (QuitRequested()) {
            m_loop.Quit();
            return false;
        }
        return OnIdle(idleCount);
    };
    // Message 874 has no handler: it only wakes the loop for OnIdle.
    handlers.onMessage = [](int) {};
    handlers.afterEvents = [this] { KeepAlive(); };
    handlers.exitInstance = [this] { return ExitInstance(); };
    // A quit that was asked for before the thread got here is passed on to the loop before it
    // runs.
    if (QuitRequested())
        m_loop.Quit();
    return m_loop.Run(handlers);
}

void CXServer::RequestReconnect()
{
    {
        // The flag changes under the mutex that Wait tests it with; otherwise the notification
        // could fall between the test and the sleep and be lost. The condition variable ends a
        // Wait, and Wake reaches a loop that is idle.
        std::lock_guard lock(m_waitMutex);
        m_reconnect.store(true);
    }
    m_waitCv.notify_all();
    m_loop.Wake();
}

void CXServer::RequestQuit()
{
    {
        std::lock_guard lock(m_waitMutex);
        m_quit.store(true);
    }
    m_waitCv.notify_all();
    m_loop.Quit();
}

void CXServer::PostThreadMessage(int message)
{
    m_loop.PostThreadMessage(message);
}

bool CXServer::QuitRequested() const
{
    return m_quit.load() || (m_services.stopRequested && m_services.stopRequested());
}

// Wait calls this with m_waitMutex held, so neither this nor the stopRequested function may take
// that mutex.
bool CXServer::Interrupted() const
{
    return QuitRequested() || m_reconnect.load();
}

// True means that the full time passed, false that a quit or reconnect cut it short.
bool CXServer::Wait(uint32_t ms)
{
    std::unique_lock lock(m_waitMutex);
    if (!m_services.stopRequested)
        return !m_services.clock->WaitFor(lock, m_waitCv, ms, [this] { return Interrupted(); });
    // The owner's request comes without a notification: look at it every 50 ms.
    const uint64_t end = m_services.clock->NowMs() + ms;
    while (!Interrupted()) {
        const uint64_t now = m_services.clock->NowMs();
        if (now >= end)
            return true;
        // With 120 ms left the pieces are 50, 50 and 20 ms, so an owner's request is noticed
        // within about 50 ms on this clock.
        m_services.clock->WaitFor(lock, m_waitCv, uint32_t(std::min<uint64_t>(end - now, 50)),
            [this] { return Interrupted(); });
    }
    return false;
}

// The camera here is the watched one, so reporting an error also raises m_failed, and the next
// Supervise takes the connection down.
void CXServer::SetError(zk::HRESULT code, const QString& text)
{
    if (m_services.camera)
        m_services.camera->SetError(code, text);
}

bool CXServer::InitInstance()
{
    if (!m_services.camera)
        return false;
    m_lastKeepAlive = m_services.clock->NowMs32();
    Connect();
    return true;
}

uint32_t CXServer::ExitInstance()
{
    Disconnect();
    return 0;
}

std::shared_ptr<XServerLink> MakeXServerLink()
{
    return std::make_shared<XServerLink>();
}

// Can be called in any state and repeatedly, as missing objects are skipped. It does not touch the
// retry time or the failure count.
void CXServer::Disconnect()
{
    // The link is emptied first, so that whoever sends through it no longer finds a socket that is
    // about to be destroyed.
    m_link->WithdrawAll();
    m_link->SetConnected(false);
    m_polling = false;
    if (m_snapshot) {
        m_snapshot->Close();
        m_snapshot.reset();
    }
    *m_companions = {};
    // The raw companion pointers are already cleared at this point. The main object goes first and
    // its companions after it.
    for (std::unique_ptr<INetworkConnection>* object : {&m_main, &m_companion, &m_audioCompanion}) {
        if (*object) {
            (*object)->Close();
            object->reset();
        }
    }
}

// Read afresh for each connection, so changed settings take effect with the next reconnect. A
// value that is not stored gets the default given here.
CameraConnectionSettings CXServer::ReadSettings() const
{
    IXServerCamera& camera = *m_services.camera;
    const QString root = camera.RegistryRoot();
    const QString key = camera.KeyPath();
    const auto text = [&](const char* name, const QString& fallback) {
        return GetRegString(root, key, QString::fromLatin1(name), fallback, KeyOpen::ExistingOnly);
    };
    const auto number = [&](const char* name, zk::DWORD fallback) {
        return int(
            GetRegDword(root, key, QString::fromLatin1(name), fallback, KeyOpen::ExistingOnly));
    };
    CameraConnectionSettings s;
    s.host = text("ip", QString()).trimmed();
    s.port = number("ip_port", 80);
    s.port2 = number("ip_port2", 554);
    s.user = text("ipid", QStringLiteral("admin"));
    s.password = text("ippw", QString());
    s.model = number("ip_device", 0);
    s.params = text("ip_params", QString());
    s.path = text("ip_path", QStringLiteral("/jpg/image.jpg"));
    s.cookie = text("ip_cookie", QString());
    s.intervalHns = camera.IntervalHns();
    const QSize size = camera.FrameSize();
    s.width = size.width();
    s.height = size.height();
    s.audio = camera.AudioOn();
    s.audioType = camera.AudioType();
    const ProtocolSecrets secrets = ReadProtocolSecrets(root);
    s.webcamPassword = secrets.webcamPassword;
    s.loginKey = secrets.loginKey;
    return s;
}

// Any failure gives null and reports nothing; each caller decides what it means. Probe goes on
// regardless, while UserIdPage ends with an error because its reply stays empty.
std::unique_ptr<IXServerHttp> CXServer::OpenClient(
    const QString& host, int port, const QString& user, const QString& password) const
{
    std::unique_ptr<IXServerHttp> client = m_services.makeHttp();
    if (!client || client->OpenSession() != 0)
        return nullptr;
    if (client->Connect(host, uint16_t(port), user, password) != 0)
        return nullptr;
    return client;
}

// Every attempt starts from nothing: the old objects are closed, the marks reset and the settings
// read again. It reports problems through SetError and returns nothing; Supervise finds out
// whether it worked.
void CXServer::Connect()
{
    Disconnect();
    m_connects.fetch_add(1);
    // Cleared after Disconnect, so an error that the old objects report while closing is not held
    // against the new connection.
    m_failed->store(false);
    m_retryAtMs.reset();
    // The picture counter runs on across connections, so its present value is kept as the mark
    // from which this connection's pictures are told.
    m_picturesAtConnect = m_pictures->load();
    m_connectedAtMs = m_services.clock ? m_services.clock->NowMs() : 0;
    m_picturesSeen = m_picturesAtConnect;
    m_lastPictureAtMs = m_connectedAtMs;
    m_delivering = false;
    CameraConnectionSettings s = ReadSettings();
    // A host that begins with a digit is taken for an address and not looked up. If the lookup
    // fails, the name itself stays in the settings.
    if (!s.host.isEmpty() && !s.host[0].isDigit() && ResolvesHostName(s.model)) {
        if (std::optional<QString> dotted = m_services.resolve(s.host))
            s.host = *dotted;
    }
    m_skippedPolls = 0;
    ConnectionPlan plan = PlanConnection(s, *m_services.random);
    // Stored now and once more at the end, because the login steps below fill in the path and the
    // credentials.
    m_plan = plan;
    m_modelCode = plan.storedModel;
    if (plan.refused) {
        QString text = zk::ConnectFailedText(plan.host, plan.port, 0);
        // An empty host is refused as well, and then the explanation about line breaks would be
        // wrong.
        if (!plan.host.trimmed().isEmpty())
            text += QStringLiteral(": the path or parameters hold a line break");
        SetError(kFailed, text);
        return;
    }
    QString sessionText;
    switch (plan.family) {
    case ConnectionFamily::JpegPolling:
        ConnectJpegPolling(plan, s);
        break;
    case ConnectionFamily::ViewerControl:
        // Checked here for the sake of its own code and text; BuildObjects would report only a
        // general failure to connect.
        if (!m_services.factory->Has(plan.family)) {
            SetError(kClassNotRegistered, kViewerControlMissingText);
            break;
        }
        BuildObjects(plan, sessionText);
        break;
    case ConnectionFamily::CookieLoginVideo:
    case ConnectionFamily::CookieLoginWeb:
        if (CookieLogin(plan, s, sessionText))
            BuildObjects(plan, sessionText);
        break;
    case ConnectionFamily::UserIdPage:
        if (UserIdPage(plan, s))
            BuildObjects(plan, sessionText);
        break;
    case ConnectionFamily::Generic:
        if (!plan.firstRequest.isEmpty()) {
            // A request made for its effect on the camera: the reply is thrown away, and a client
            // that cannot be opened does not stop the connection.
            if (auto client = OpenClient(plan.host, s.port, s.user, s.password)) {
                QByteArray ignored;
                client->Request(plan.firstRequest, std::nullopt, 8192, ignored);
            }
        }
        if (plan.login == ConnectionLogin::SessionId) {
            SessionIdLogin(plan, s);
            // SessionIdLogin reports nothing itself. A path that is still empty is the sign that
            // no session was given.
            if (plan.path.isEmpty()) {
                SetError(kFailed, QStringLiteral("Check port,user,password"));
                break;
            }
            FinishGenericPlan(plan, s);
        }
        // Nothing is built and nothing reported, yet the connection does not hang: Supervise finds
        // no main object and plans a retry.
        if (plan.path.isEmpty())
            break;
        if (Probe(plan, s))
            BuildObjects(plan, sessionText);
        break;
    default:
        BuildObjects(plan, sessionText);
        break;
    }
    m_plan = plan;
    m_skippedPolls = 0;
    if (!plan.path.isEmpty())
        m_videoPath->Publish(plan.path);
}

void CXServer::ConnectJpegPolling(const ConnectionPlan& plan, const CameraConnectionSettings& s)
{
    std::unique_ptr<IXServerHttp> client = m_services.makeHttp();
    if (!client || client->OpenSession() != 0) {
        SetError(kFailed, QStringLiteral("Failed to open Internet"));
        return;
    }
    // Only a name that could not be resolved gets its own reason in the text; other failures are
    // given as 0.
    if (const zk::HRESULT failed = client->Connect(plan.host, uint16_t(s.port), s.user, s.password);
        failed != 0) {
        SetError(kFailed,
            zk::ConnectFailedText(plan.host, s.port,
                failed == ERROR_INTERNET_NAME_NOT_RESOLVED ? zk::WSAHOST_NOT_FOUND : 0));
        return;
    }
    // The pacer forgets earlier images, because OnIdle uses HadImage to tell a connection that
    // never worked from a single failed poll.
    m_pacer.Reset();
    if (!plan.firstRequest.isEmpty()) {
        QByteArray ignored;
        client->Request(plan.firstRequest, std::nullopt, 8192, ignored);
    }
    // Handed over last: a client in m_snapshot makes OnIdle poll and keeps Supervise from
    // expecting a main object.
    m_snapshot = std::move(client);
    m_polling = true;
}

bool CXServer::CookieLogin(ConnectionPlan& plan, const CameraConnectionSettings& s, QString& cookie)
{
    const int port = plan.family == ConnectionFamily::CookieLoginVideo ? m_services.cookieLoginPort
                                                                       : plan.loginPort;
    // The cookie of the last login is still in the registry, so that session is logged out before
    // a new one begins. Its outcome does not matter here.
    if (!s.cookie.isEmpty()) {
        if (auto client = OpenClient(plan.host, port, QString(), QString())) {
            QByteArray ignored;
            client->Request(QStringLiteral("/goform/formLogout?f_CookieValue=%1f").arg(s.cookie),
                std::nullopt, 800, ignored);
        }
    }
    cookie = m_services.random->SecretCookie();
    // Stored before the login is tried, so the next attempt can log this session out even after a
    // restart of the program. SetRegString takes the value before the name, unlike SetRegDword.
    SetRegString(m_services.camera->RegistryRoot(), m_services.camera->KeyPath(), cookie,
        QStringLiteral("ip_cookie"));
    const QString login = ScrambledLogin(s.user, s.password, s.loginKey);
    const QString loginBody
        = QStringLiteral("f_CookieValue=%1&f_LOGIN=%2").arg(cookie, UrlEscape(login, true, 250));

    std::unique_ptr<IXServerHttp> client = OpenClient(plan.host, port, QString(), QString());
    // Starts as failed, so having no client counts the same as a login that was not accepted.
    zk::HRESULT posted = kFailed;
    if (client) {
        QByteArray reply;
        client->Request(QStringLiteral("/"), std::nullopt, 800, reply);
        posted = client->Request(QStringLiteral("/goform/formLogin"), loginBody, 800, reply);
    }
    // This variant does not look at the login's result. The credentials carry their length in
    // front, so a login of 20 characters begins with "#20#", and the whole is cut at 259
    // characters.
    if (plan.family == ConnectionFamily::CookieLoginVideo) {
        if (!s.user.isEmpty())
            plan.credentials = (QStringLiteral("#%1#").arg(login.size()) + login).left(259);
        return true;
    }

    // The web-port login asks the camera to start its stream.
    QByteArray reply;
    if (client && posted == 0) {
        client->Request(QStringLiteral("/goform/wv_init"),
            QStringLiteral("name=14&pwd=%1").arg(UrlEscape(login, true)), 800, reply);
    }
    // Without a client or after a failed post the reply is empty. It then begins with neither word
    // and is reported as a wrong address or port.
    if (reply.startsWith("INVALID")) {
        SetError(zk::E_FAIL, QStringLiteral("Invalid login"));
        return false;
    }
    if (!reply.startsWith("VALID")) {
        SetError(zk::E_FAIL, QStringLiteral("Invalid address/port"));
        return false;
    }
    QByteArray ignored;
    // A reply of VALID can only have come through the client, so it is not null here. Sound is
    // asked for only after the start was accepted, and only if the camera takes its audio from the
    // stream (type -1).
    if (client->Request(QStringLiteral("/goform/wv_start"), QStringLiteral("cookie=%1").arg(cookie),
            800, ignored)
            == 0
        && s.audio && s.audioType == -1) {
        client->Request(QStringLiteral("/goform/wv_set_audio"),
            QStringLiteral("cookie=%1&audio_on_off=1").arg(cookie), 800, ignored);
    }
    plan.credentials = login;
    return true;
}

bool CXServer::UserIdPage(ConnectionPlan& plan, const CameraConnectionSettings& s)
{
    QByteArray reply;
    if (auto client = OpenClient(plan.host, s.port, s.user, s.password))
        client->Request(QStringLiteral("/cgi-bin/getuid?PAGE=12345&FILE=indexnw.html"),
            std::nullopt, 4096, reply);
    // Without a client the reply is empty, nothing is found, and the error below covers that case
    // too.
    const qsizetype at = reply.indexOf("UID=", 1);
    qsizetype digits = at < 0 ? 0 : at + 4;
    qsizetype end = digits;
    // At most 9 digits are taken, so the number stays within range. It ends up in the path without
    // leading zeros: "UID=0042" gives "42".
    while (
        at >= 0 && end < reply.size() && end - digits < 9 && reply[end] >= '0' && reply[end] <= '9')
        ++end;
    if (at < 0 || end == digits) {
        SetError(kFailed, QStringLiteral("Check port,user,password"));
        return false;
    }
    plan.path.replace(
        QStringLiteral("{UID}"), QString::number(reply.mid(digits, end - digits).toLongLong()));
    return true;
}

// Success shows only in plan.path, which gets the session's address; each early return leaves it
// as it was.
void CXServer::SessionIdLogin(ConnectionPlan& plan, const CameraConnectionSettings& s)
{
    std::unique_ptr<IXServerHttp> client = OpenClient(plan.host, s.port, s.user, s.password);
    if (!client)
        return;
    QByteArray reply;
    client->Request(QStringLiteral("/Login.cgi?Username=%1&Password=%2&Applet=1")
                        .arg(PercentEncode(s.user), PercentEncode(s.password)),
        std::nullopt, 800, reply);
    const qsizetype at = reply.indexOf("Session-ID=");
    if (at < 0)
        return;
    qsizetype end = reply.indexOf(';', at);
    // The text kept includes its name: "Session-ID=ab12; path=/" gives "Session-ID=ab12". Without
    // a semicolon it runs to the end of the reply.
    const QString cookie = QString::fromLatin1(reply.mid(at, end < 0 ? -1 : end - at));
    // The camera's text goes into request lines: nothing in it may end or split them.
    const QString escaped = UrlEscape(cookie);
    QByteArray ignored;
    client->Request(QStringLiteral("/Getdeviceinfo.cgi?Cookie=%1&RES=0&QUA=0&CH=0").arg(escaped),
        std::nullopt, 800, ignored);
    plan.path = QStringLiteral("/Getvideo.cgi?Cookie=%1").arg(escaped);
}

// Only a clear refusal, a timeout or an unknown name stops the connection. Any other status
// returns true, since a camera may answer "/" with an error and still serve its stream.
bool CXServer::Probe(const ConnectionPlan& plan, const CameraConnectionSettings& s)
{
    std::unique_ptr<IXServerHttp> client = OpenClient(plan.host, plan.port, s.user, s.password);
    // With no client to ask, the stream's own connection is left to try and to report what is
    // wrong.
    if (!client)
        return true;
    // Only the status and the headers matter. Many cameras answer "/" with
    // their stream: reading its body would wait for pictures before the
    // stream's own connection is even made.
    const zk::HRESULT result = client->RequestStatus(QStringLiteral("/"));
    const char* reason = result == 401                            ? "Unauthorized"
        : result == zk::HRESULT(ERROR_INTERNET_TIMEOUT)           ? "Timeout"
        : result == zk::HRESULT(ERROR_INTERNET_NAME_NOT_RESOLVED) ? "Name not resolved"
                                                                  : nullptr;
    if (reason) {
        SetError(kFailed, QStringLiteral("HTTP: %1 %2\n").arg(result).arg(QLatin1String(reason)));
        return false;
    }
    const QString cookie = SetCookieValue(client->ResponseHeaders());
    // A reply without a cookie leaves the stored one as it is.
    if (!cookie.isEmpty()) {
        SetRegString(m_services.camera->RegistryRoot(), m_services.camera->KeyPath(), cookie,
            QStringLiteral("ip_cookie"));
    }
    return true;
}

void CXServer::BuildObjects(const ConnectionPlan& plan, const QString& sessionText)
{
    if (!m_services.factory->Has(plan.family)) {
        SetError(kFailed, QStringLiteral("Failed to connect"));
        return;
    }
    // The pending request is taken out as it is used, so a later reconnect does not send it a
    // second time.
    const QString pending
        = plan.usesPendingRequest ? std::exchange(m_pendingRequest, QString()) : QString();
    zk::HRESULT error = 0;
    if (plan.companionModel != 0)
        m_companion = m_services.factory->Create(
            {plan, ConnectionRole::Companion, plan.companionModel, {}, {}, *this}, error);
    // Set even when it is null. Both companion pointers are in place before the main object is
    // created.
    m_companions->data = m_companion.get();
    if (plan.audioCompanionModel != 0) {
        m_audioCompanion
            = m_services.factory->Create({plan, ConnectionRole::AudioCompanion,
                                             plan.audioCompanionModel, {}, sessionText, *this},
                error);
    }
    m_companions->audio = m_audioCompanion.get();
    // An error from a companion is dropped here; only the main object's error is reported.
    error = 0;
    m_main = m_services.factory->Create(
        {plan, ConnectionRole::Main, plan.socketModel, pending, sessionText, *this}, error);
    // Creators may give a plain positive number. The top bit makes it a failure code, 10061
    // becoming 0x8000274D, while the text is built from the number itself.
    if (error != 0)
        SetError(zk::HRESULT(uint32_t(error) | 0x80000000u),
            zk::ConnectFailedText(plan.host, plan.port, error));
    PublishMain();
}

// Not every connection is a socket; the Windows Media one, for example, only marks the link as
// connected. What is published here is withdrawn in Disconnect before the object goes.
void CXServer::PublishMain()
{
    if (!m_main)
        return;
    m_link->SetConnected(true);
    if (auto* socket = dynamic_cast<zk::AsyncSocket*>(m_main.get()))
        m_link->Publish(XServerLink::kMain, *socket);
    if (auto* camera = dynamic_cast<CIpCamSocket*>(m_main.get()))
        m_link->PublishRtsp(camera->RtspSender());
}

void CXServer::KeepAlive()
{
    if (m_modelCode != 35 || !m_main)
        return;
    const uint32_t now = m_services.clock->NowMs32();
    // The 32-bit millisecond clock wraps after about 49.7 days, so the difference is left to
    // ElapsedMs instead of comparing the two times.
    if (zk::ElapsedMs(now, m_lastKeepAlive) <= kKeepAliveMs)
        return;
    m_lastKeepAlive = now;
    // The message is 23 bytes long: four characters and 19 zero bytes.
    QByteArray bytes("MO_O", 4);
    bytes.append(19, '\0');
    m_main->Send(bytes);
}

// True means that a new connection was just made, and OnIdle then does nothing more in that round.
// False covers a healthy connection as well as one that is waiting for its retry.
bool CXServer::Supervise()
{
    if (!m_services.camera)
        return false;
    const uint64_t now = m_services.clock->NowMs();
    ReportUndecodable(now);
    // While a retry is pending there are no objects to judge, so nothing below runs until its time
    // has come.
    if (m_retryAtMs) {
        if (now < *m_retryAtMs)
            return false;
        Connect();
        return true;
    }
    if (const uint64_t pictures = m_pictures->load(); pictures != m_picturesSeen) {
        m_picturesSeen = pictures;
        m_lastPictureAtMs = now;
    }
    // The first picture since Connect proves the connection. The failure count starts over, so the
    // next outage begins with quick retries again.
    if (!m_delivering && m_picturesSeen != m_picturesAtConnect) {
        m_delivering = true;
        m_failures = 0;
        m_services.camera->ConnectionRestored();
    }
    // Polled cameras are left out, as OnIdle sees each missing image itself.
    if (!m_snapshot && !m_failed->load())
        CheckPictureWait(now);
    // m_failed is read again because CheckPictureWait may just have raised it. Without a snapshot
    // client, a missing or ended main object counts as the end as well.
    const bool ended = m_failed->load() || (!m_snapshot && (!m_main || m_main->Ended()));
    if (!ended)
        return false;
    Disconnect();
    if (m_delivering) {
        // A connection that gave pictures and ended is made again at once.
        Connect();
        return true;
    }
    // Held at the top value: wrapping to 0 would bring back the short delays.
    if (m_failures < UINT32_MAX)
        ++m_failures;
    m_retryAtMs = now + ReconnectDelayMs(m_failures);
    return false;
}

void CXServer::CheckPictureWait(uint64_t now)
{
    const uint32_t interval = m_services.camera->IntervalHns();
    if (!m_delivering) {
        const uint64_t waitMs = FirstPictureWaitMs(interval);
        // Reporting the error is enough to end the connection, because SetError raises the flag
        // that Supervise reads next. The text gives whole seconds, rounded down.
        if (now - m_connectedAtMs >= waitMs)
            SetError(kFailed,
                QStringLiteral("No pictures within %1 s of connecting").arg(waitMs / 1000));
        return;
    }
    // The error ends the connection; one that gave pictures is made again at
    // once, and the camera hears of the stall once.
    const uint64_t stallMs = StallWaitMs(interval);
    if (now - m_lastPictureAtMs >= stallMs)
        SetError(kFailed,
            QStringLiteral("Stalled: no pictures for %1 s, connecting again").arg(stallMs / 1000));
}

// The first new bad picture only starts the period; the report follows once kUndecodableReportMs
// has passed. Many bad pictures thus make one line in the log instead of one each.
void CXServer::ReportUndecodable(uint64_t now)
{
    const uint64_t undecodable = m_bad->undecodable.load();
    const uint64_t damaged = m_bad->damaged.load();
    if (undecodable == m_undecodableTold && damaged == m_damagedTold)
        return;
    if (!m_undecodableSinceMs)
        m_undecodableSinceMs = now;
    if (now - *m_undecodableSinceMs < kUndecodableReportMs)
        return;
    // The counters only grow, so the report gives the difference from what was told before: 8
    // counted and 5 told gives 3.
    m_services.camera->Log(
        BadPicturesText(undecodable - m_undecodableTold, damaged - m_damagedTold));
    // The values read at the top are kept, not the present ones, so pictures counted since then go
    // into the next report.
    m_undecodableTold = undecodable;
    m_damagedTold = damaged;
    m_undecodableSinceMs.reset();
}

bool CXServer::OnIdle(int idleCount)
{
    (void)idleCount;
    // The request is taken and cleared in one step before connecting, so one that comes in during
    // Connect is served by the next idle call.
    if (m_reconnect.exchange(false)) {
        Connect();
        return true;
    }
    if (Supervise())
        return true;
    if (!m_snapshot)
        return false;
    zk::Clock& clock = *m_services.clock;
    IXServerCamera& camera = *m_services.camera;
    // Units of 100 ns divided by 10 give microseconds: 333333 becomes 33333.
    const uint64_t periodUs = UsableIntervalHns(camera.IntervalHns()) / 10;
    bool result = true;
    m_pacer.RequestStarted(clock.NowMs32());
    std::optional<QByteArray> image = m_snapshot->GetImage(JoinQuery(m_plan.path, m_plan.params));
    if (!image) {
        // If no image has come since the connection was made, the settings are blamed and polling
        // ends; Supervise then plans the retry. Once an image has come, a failed poll costs just
        // the pause below.
        if (!m_pacer.HadImage()) {
            SetError(kFailed, QStringLiteral("Check port,user,password"));
            Disconnect();
            result = false;
        }
        Wait(kFailedPollPauseMs);
        return result;
    }
    // An image that the pacer rejects is dropped before it is decoded, and only counted.
    if (m_pacer.ImageArrived(clock.NowMs32(), periodUs) == JpegPacer::Verdict::Skip) {
        ++m_skippedPolls;
    } else {
        QSize size;
        const QSize expected = camera.FrameSize();
        // Deliver fills in the size it found. If that differs from the camera's, the new size is
        // written and a restart is armed, and the usual sleep is left out.
        if (m_services.handOff->Deliver(*image, {expected}, size)
            == JpegHandOffResult::SizeChanged) {
            camera.RequestSizeRestart(size);
            result = false;
        }
    }
    if (result) {
        // A sleep of 0 means that the next poll is already due. Wait also ends early on a quit or
        // a reconnect.
        if (const uint32_t sleepMs = m_pacer.SleepMs(periodUs))
            Wait(sleepMs);
    }
    return result;
}
