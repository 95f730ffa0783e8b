// CCameraWnd::Start and CCameraWnd::Stop: a camera from nothing to running
// and back, on the camera's worker thread.
#include "camera/CameraWnd.h"

#include "app/HttpClient.h"
#include "app/MainFrameAccess.h"
#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "camera/CamThread.h"
#include "camera/CameraHost.h"
#include "camera/CameraSettings.h"
#include "camera/CameraStartSettings.h"
#include "camera/CapThread.h"
#include "camera/DeviceCaptureGraph.h"
#include "camera/OverlayRecord.h"
#include "camera/WebThread.h"
#include "platform/paths/Paths.h"
#include "platform/text/Text.h"
#include "remote/AltThread.h"

#include <QDateTime>
#include <QDir>
#include <QGuiApplication>
#include <QScreen>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>

namespace {

// Used for the restart of members and for the stop after a failed start. Both go through a timer,
// so Start returns before the camera is stopped and no camera restarts another directly.
constexpr unsigned kRequestDelayMs = 250;
constexpr unsigned kDisplayRetryMs = 500;
constexpr unsigned kConsoleErrorWatchMs = 1000;
// Opening a source holds the camera list for its whole duration, so another camera may wait this
// long before it gives up with kCameraListBusy.
constexpr uint32_t kCameraListWaitMs = 5000;
constexpr uint32_t kGraphRetryWaitMs = 500;
constexpr int kGraphAttempts = 3;
constexpr uint32_t kProcAmpHoldOffMs = 2000;
constexpr int kMaxListedValues = 100;
// Microseconds per frame, about 30 frames per second.
constexpr uint32_t kVfwMicrosecondsPerFrame = 33333;
const QString kIvc100 = QStringLiteral("IVC-100 Video");
const QString kCameraListBusy = QStringLiteral("Camera list busy");
const QString kScreenCaptureKey = QStringLiteral("SOFTWARE\\Unreal\\Live\\UScreenCapture");

// The "err_sect" steps of the Video for Windows source.
enum VfwStep : uint32_t {
    // Each step is stored before its action runs, so the value left in the slot tells how far the
    // source got. A missing driver ends at 2003 and a failed connect at 2004; Start then writes
    // that number to "err_sect".
    kVfwReadName = 2000,
    kVfwCreateWindow = 2001,
    kVfwFindDriver = 2002,
    kVfwNoDriver = 2003,
    kVfwConnect = 2004,
    kVfwCapabilities = 2005,
    kVfwNotInitialised = 2006,
    kVfwParameters = 2007,
    kVfwParametersFailed = 2008,
    kVfwFormat = 2009,
};

// Looked up by thread index, so the order has to match the kCamThread to kAServerThread constants.
const char* const kThreadNames[kCameraThreadCount]
    = {"camthread", "capthread", "webthread", "altthread", "wmthread", "xserver", "aserver"};

QString CameraKeyFullPath(const QString& root, const QString& keyPath)
{
    return AppKeyPath(root) + u'\\' + keyPath;
}

// A binary value of at most `maxBytes`; none when the key or value is missing.
std::optional<std::vector<uint8_t>> ReadBinary(
    const QString& root, const QString& keyPath, const QString& valueName, size_t maxBytes)
{
    // Asks for the size first and then for the data. An existing but empty value gives an empty
    // vector, which callers can tell from "none".
    zk::HKEY key = nullptr;
    if (zk::RegOpenKeyEx(
            zk::HKEY_LOCAL_MACHINE, CameraKeyFullPath(root, keyPath), 0, zk::KEY_READ, &key)
        != zk::ERROR_SUCCESS)
        return std::nullopt;
    zk::UniqueHKEY holder(key);
    zk::DWORD size = 0;
    if (zk::RegQueryValueEx(key, valueName, nullptr, nullptr, &size) != zk::ERROR_SUCCESS)
        return std::nullopt;
    std::vector<uint8_t> data(size);
    if (size > 0
        && zk::RegQueryValueEx(key, valueName, nullptr, data.data(), &size) != zk::ERROR_SUCCESS)
        return std::nullopt;
    // The second query may have changed size, so the data is cut to what was really read and to
    // the caller's limit. Start relies on that limit when it copies "TimerData" into the fixed
    // schedule.
    data.resize(std::min<size_t>(size, maxBytes));
    return data;
}

// The text of every REG_SZ value of a key, at most kMaxListedValues values
// looked at.
QStringList ReadStringValues(const QString& root, const QString& keyPath)
{
    QStringList values;
    zk::HKEY key = nullptr;
    if (zk::RegOpenKeyEx(
            zk::HKEY_LOCAL_MACHINE, CameraKeyFullPath(root, keyPath), 0, zk::KEY_READ, &key)
        != zk::ERROR_SUCCESS)
        return values;
    zk::UniqueHKEY holder(key);
    for (zk::DWORD i = 0; i < zk::DWORD(kMaxListedValues); ++i) {
        QString name;
        zk::DWORD type = 0;
        zk::DWORD size = 0;
        if (zk::RegEnumValue(key, i, &name, &type, nullptr, &size) != zk::ERROR_SUCCESS)
            break;
        if (type != zk::REG_SZ)
            continue;
        // The size is in bytes, two for each UTF-16 unit. The extra unit makes room for an odd
        // size and leaves a zero at the end: 10 bytes give 6 units.
        std::vector<char16_t> text(size / 2 + 1, u'\0');
        zk::DWORD got = size;
        if (zk::RegEnumValue(key, i, &name, &type, text.data(), &got) != zk::ERROR_SUCCESS)
            continue;
        // Cuts the text at the first zero, since the stored size may include the terminator:
        // "CAM1" stored with it is 10 bytes or 5 units and comes out as "CAM1".
        values << zk::Utf16Text(text.data(), qsizetype(got / 2)).section(QChar(0), 0, 0);
    }
    return values;
}

// Null without a main window. OpenDirectShow and OpenNetwork then have no camera list to lock or
// search, so each camera opens its own source.
ILayoutWnd* Layout()
{
    IMainFrame* frame = CameraMainFrame();
    return frame ? &frame->Layout() : nullptr;
}

// The primary screen's size, or `fallback` without a screen.
QSize ScreenSize(QSize fallback)
{
    // Qt knows screens only under a QGuiApplication; a program with a plain QCoreApplication gets
    // the fallback.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        if (QScreen* screen = QGuiApplication::primaryScreen())
            return screen->size();
    }
    return fallback;
}

uint32_t SlotStep(CameraStatus& slot)
{
    return LoadShared(slot.captureStartStep);
}

// What the alert thread reaches of its camera: only through the engine it
// holds, and nothing once the camera's stop has given up on it.
AltThreadLink AlertLink(
    const std::shared_ptr<CCameraEngine>& engine, const std::shared_ptr<CameraThreadToken>& token)
{
    // Called from the alert thread's body, so the names, the root and the slot pointer are those
    // at the thread's start. The callbacks are asked afresh each time; they hold the engine or the
    // token and never the window.
    AltThreadLink link;
    link.clock = &engine->clock;
    link.root = CameraAppRoot();
    link.name = engine->Name();
    link.shortName = engine->ShortName();
    link.slot = engine->slot.load();
    link.live = [token] { return token->live.load(); };
    link.running = [engine] { return engine->run.load(); };
    link.noAlerts = [engine] { return engine->motionDetector.m_bNoAlerts.load(); };
    link.watchdogTrigger = [engine] { return engine->motionDetector.m_bWatchdogTrigger.load(); };
    link.fillSenderCamera = [engine](AlertSenderCamera& camera) {
        camera.newestFrame = [engine] { return engine->frameRing.GrabBitmap(); };
    };
    return link;
}

} // namespace

// ---------------------------------------------------------------------------
// Threads

void RaiseCurrentThreadPriority()
{
    // Shared by all threads of the program, so a system that refuses the priority is logged once
    // and not at every camera start.
    static std::atomic<bool> refusalLogged {false};
    // On Linux the nice value belongs to the single thread, so its kernel thread id is needed
    // here; the process id would change the main thread instead.
    const pid_t tid = pid_t(::syscall(SYS_gettid));
    // -1 is a valid nice value as well as getpriority's error result, so errno is cleared first
    // and decides which one it was.
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, id_t(tid));
    // A lower nice value means a higher priority: a thread at 0 goes to -1. This usually needs a
    // privilege; without it the thread keeps its old priority and runs all the same.
    if (errno == 0 && ::setpriority(PRIO_PROCESS, id_t(tid), now - 1) == 0)
        return;
    if (!refusalLogged.exchange(true)) {
        LogMessage(QStringLiteral("App"),
            QStringLiteral("Above-normal thread priority refused (%1)")
                .arg(QString::fromLocal8Bit(std::strerror(errno))),
            1);
    }
}

// Picks the function a camera thread runs. It is called on the thread that starts the camera, so
// objects fetched outside the lambdas are fixed before the new thread runs, while what stands
// inside is read on that thread. Bodies given the window by reference also get the token, which
// tells them when they must no longer use it. The priority is unnamed because StartCameraThread
// applies it.
zk::WorkerThread::Body DefaultCameraThreadFactory::MakeBody(
    int index, CCameraWnd& camera, ThreadPriority, std::shared_ptr<CameraThreadToken> token)
{
    std::shared_ptr<CCameraEngine> engine = camera.Engine();
    if (index == kCapThread)
        return [&camera, token] { return CapThread(camera, token); };
    if (index == kXServerThread) {
        // The connection thread reaches the camera through these calls while
        // its token is live; the camera stop's quit flag ends it.
        // The thread runs on the camera's own connection object, so that a
        // reconnect the camera asks for reaches it.
        std::shared_ptr<CXServer> connection = camera.VideoConnection();
        if (!connection)
            connection = std::make_shared<CXServer>();
        return [&camera, engine, token, connection] {
            XServerCameraFunctions link;
            link.root = CameraAppRoot();
            link.keyPath = engine->KeyPath();
            // The interval and the frame size are functions because they can change while the
            // thread runs; the two audio settings below are read once at its start.
            link.interval = [&camera] { return camera.IntervalHns(); };
            link.frameSize = [&camera] { return camera.FrameSize(); };
            link.audioOn = camera.AudioEnabled();
            link.audioType = camera.AudioType();
            link.setError = [engine](zk::HRESULT code, const QString& text) { engine->SetError(code, text); };
            link.armTimer = [engine](unsigned id, unsigned ms) { engine->ArmTimer(id, ms); };
            // The thread retries a failed connection: the camera shows the
            // failure and keeps running.
            link.connectionFailed = [engine](zk::HRESULT code, const QString& text) {
                engine->ReportConnectionFailure(code, text);
            };
            link.connectionRestored = [engine] { engine->ReportConnectionRestored(); };
            link.log = [engine](const QString& text) { LogMessage(engine->ShortName(), text, 0); };
            XServerServices services;
            // link is a local of this body, so the pointer is good for as long as RunThread,
            // called below, has not returned.
            services.camera = &link;
            // Pictures the socket families decode go to the frame ring.
            services.pictures.createScaler
                = [engine](int format) { return engine->frameRing.CreateScaler(format); };
            services.pictures.putPicture
                = [engine](const AVFrame* picture) { engine->frameRing.PutDecodedPicture(picture); };
            // Pictures go straight into the camera's frame ring, audio into
            // its audio queue.
            JpegRingTarget target = engine->frameRing.JpegTarget();
            target.audio = [engine](uint8_t* pcm, long length) {
                engine->audioQueue.BufferCB(-1.0, pcm, length);
            };
            services.handOff = std::make_shared<DecodingJpegHandOff>(std::move(target));
            // Two ways to end: quit is the normal request, and live turns false when the camera
            // has given up on the thread. Either one must stop the connection's work.
            services.stopRequested = [token] { return token->quit.load() || !token->live.load(); };
            connection->SetServices(std::move(services));
            return connection->RunThread();
        };
    }
    // The camera thread exists in both modes but does different work: the owner runs CamThread,
    // while a console only displays what the owner sends.
    if (index == kCamThread && !engine->console)
        return [&camera, token] { return CamThread(camera, token); };
    if (index == kCamThread)
        return [&camera, token] { return ConsoleDisplayThread(camera, token); };
    if (index == kAltThread && !engine->console)
        return [engine, token] { return RunAltThread(AlertLink(engine, token)); };
    if (index == kWebThread && !engine->console)
        return [engine, token] { return WebThread(engine, token); };
    if (index == kWmThread && !engine->console)
        return [&camera, token] { return WmThread(camera, token); };
    if (index == kAServerThread) {
        // As the video thread: the camera's own object runs, so that the
        // watchdog's reconnect requests reach the running thread.
        std::shared_ptr<CAServer> connection = camera.AudioConnectionObject();
        if (!connection)
            connection = std::make_shared<CAServer>();
        // Captured as a shared pointer, so the video connection stays valid for this thread even
        // after Stop has dropped the camera's own reference.
        std::shared_ptr<CXServer> video = camera.VideoConnection();
        return [engine, token, connection, video] {
            AServerServices services;
            services.root = CameraAppRoot();
            services.keyPath = engine->KeyPath();
            // Read once as the thread starts, which is why Start resets the audio queue to the
            // network format before it starts this thread.
            services.queueFormat = engine->audioQueue.Format();
            services.setError
                = [engine](zk::HRESULT code, const QString& text) { engine->SetError(code, text); };
            services.armTimer = [engine](unsigned id, unsigned ms) { engine->ArmTimer(id, ms); };
            services.deliver = [engine](uint8_t* pcm, long length) {
                engine->audioQueue.BufferCB(-1.0, pcm, length);
            };
            if (video)
                services.videoPath = video->VideoPath();
            services.stopRequested = [token] { return token->quit.load() || !token->live.load(); };
            connection->SetServices(std::move(services));
            return connection->RunThread();
        };
    }
    // A console's posting, alert and webcast threads: the owner runs them.
    return [] { return 0u; };
}

// A null graph selects the device graph, so m_captureGraph can be used without a check once this
// has run; Start and Stop both do so.
void CCameraWnd::SetCaptureGraph(std::unique_ptr<ICaptureGraph> graph)
{
    m_captureGraph = graph ? std::move(graph) : std::make_unique<DeviceCaptureGraph>();
}

void CCameraWnd::SetThreadFactory(std::shared_ptr<ICameraThreadFactory> factory)
{
    m_threadFactory = factory ? std::move(factory) : std::make_shared<DefaultCameraThreadFactory>();
}

// The token is shared by the body and the engine, so the engine can tell the thread to quit or
// mark it as given up.
void CCameraWnd::StartCameraThread(int index, ThreadPriority priority)
{
    auto token = std::make_shared<CameraThreadToken>();
    zk::WorkerThread::Body body = m_threadFactory->MakeBody(index, *this, priority, token);
    auto thread = std::make_unique<zk::WorkerThread>(
        kThreadNames[index], [priority, body = std::move(body)] {
            // The priority call acts on the calling thread, so it has to be made inside the new
            // thread, before its body.
            if (priority == ThreadPriority::AboveNormal)
                RaiseCurrentThreadPriority();
            return body();
        });
    // The pointer is kept because the thread object is moved into the engine. Resume comes after
    // AttachThread, so the thread cannot run before the engine knows it and can stop it.
    zk::WorkerThread* raw = thread.get();
    m_engine->AttachThread(index, std::move(thread), std::move(token));
    raw->Resume();
}

// ---------------------------------------------------------------------------
// Source state shared with other cameras

QString CCameraWnd::DeviceName() const
{
    // The source fields are read by other cameras looking for a leader and by the connection
    // threads, so the accessors return copies made under the mutex.
    std::lock_guard lock(m_sourceMutex);
    return m_deviceName;
}

QString CCameraWnd::DevicePath() const
{
    std::lock_guard lock(m_sourceMutex);
    return m_devicePath;
}

QSize CCameraWnd::FrameSize() const
{
    std::lock_guard lock(m_sourceMutex);
    return m_frameSize;
}

uint32_t CCameraWnd::IntervalHns() const
{
    std::lock_guard lock(m_sourceMutex);
    return m_intervalHns;
}

void CCameraWnd::SetFrameSize(QSize size)
{
    std::lock_guard lock(m_sourceMutex);
    m_frameSize = size;
}

std::vector<CCameraWnd*> CCameraWnd::Members()
{
    // Returns a copy, so the caller can walk the list without holding the semaphore; a camera may
    // join or leave meanwhile.
    zk::SemaphoreGuard guard(m_memberListSemaphore);
    return m_members;
}

void CCameraWnd::SetSlotErrorText(const QString& text)
{
    if (CameraStatus* slot = Slot())
        WriteStatusText(slot->errorText, text);
}

void CCameraWnd::SetDisplayGeometry(QSize frameSize, bool resetZoom)
{
    std::lock_guard lock(m_sourceMutex);
    // The leading "::" selects the free function that works out the size. The member of the same
    // name takes no argument and locks the mutex already held here.
    m_displaySize = ::DisplaySize(frameSize);
    // The zoom rectangle is in frame coordinates, so it goes back to the whole frame when the
    // frame size may have changed.
    if (resetZoom) {
        m_zoomRect = QRect(QPoint(0, 0), frameSize);
        m_zoomFactor = 1.0;
    }
}

QSize CCameraWnd::DisplaySize() const
{
    std::lock_guard lock(m_sourceMutex);
    return m_displaySize;
}

// ---------------------------------------------------------------------------
// Sharing

void CCameraWnd::WriteFrameSettings(QSize size, std::optional<uint32_t> intervalHns)
{
    const QString root = CameraAppRoot();
    const QString key = m_engine->KeyPath();
    SetRegDword(root, key, QStringLiteral("xres"), zk::DWORD(size.width()));
    SetRegDword(root, key, QStringLiteral("yres"), zk::DWORD(size.height()));
    // Without an interval the stored one stays; OpenDirectShow uses that when the device changed
    // only the size.
    if (intervalHns)
        SetRegDword(root, key, QStringLiteral("interval"), *intervalHns);
}

void CCameraWnd::AdoptSource(CCameraWnd* other)
{
    // The other camera's values are fetched before this camera's mutex is taken. The two source
    // mutexes are never held together here, so two cameras adopting from each other cannot
    // deadlock.
    const QSize size = other->FrameSize();
    const uint32_t interval = EffectiveInterval(other->IntervalHns());
    m_bCaptureSubtype = other->m_bCaptureSubtype.load();
    {
        std::lock_guard lock(m_sourceMutex);
        m_frameSize = size;
        m_intervalHns = interval;
    }
    // Stored as well, so the settings agree with the shared source and the next start reads these
    // values.
    WriteFrameSettings(size, interval);
}

// Makes this camera a member of another one that has the source open: it takes over the size and
// interval, notes the leader and enters itself in the leader's list. Stop undoes the last two.
// Callers hold the camera list, if there is one, so the leader found there is still the right one.
void CCameraWnd::JoinLeader(CCameraWnd* leader)
{
    AdoptSource(leader);
    m_pLeader = leader;
    {
        // The inner scope releases the leader's semaphore before RestartMembers takes this
        // camera's own, so the two are not held at once.
        zk::SemaphoreGuard guard(leader->m_memberListSemaphore);
        leader->m_members.push_back(this);
    }
    // A camera that led members before (another camera took over the source
    // while it restarted) no longer gets their frames: they restart and
    // attach to the new leader.
    RestartMembers();
}

// Without a layout there is no list to protect, and that counts as success with an empty guard.
// Otherwise the lock stays in the caller's optional until its open function returns, so two
// cameras cannot both find a device free and open it twice.
bool CCameraWnd::LockCameraList(ILayoutWnd* layout, std::optional<zk::SemaphoreGuard>& guard)
{
    if (!layout)
        return true;
    guard.emplace(layout->CameraListSemaphore(), kCameraListWaitMs);
    if (*guard)
        return true;
    // The guard releases nothing it did not take.
    SetSlotErrorText(kCameraListBusy);
    return false;
}

void CCameraWnd::RestartMembers()
{
    zk::SemaphoreGuard guard(m_memberListSemaphore);
    // Starts at index 1, so a list with one entry or none restarts nothing. The timer is armed on
    // each member's own engine, and the members restart independently of this call.
    for (size_t i = 1; i < m_members.size(); ++i)
        m_members[i]->Engine()->ArmTimer(kRestartTimerId, kRequestDelayMs);
}

// Shares the device if another camera already has it open, and otherwise builds a capture graph of
// its own in up to three attempts. The camera list stays locked throughout, including the waits
// between attempts.
zk::HRESULT CCameraWnd::OpenDirectShow()
{
    ILayoutWnd* layout = Layout();
    const QString name = DeviceName();
    const QString path = DevicePath();
    const auto findLeader = [&](bool sameName) -> CCameraWnd* {
        if (!layout)
            return nullptr;
        std::vector<CCameraWnd*>& cameras = layout->CameraList();
        // Searched from the end, so the camera latest in the list wins when several match.
        for (auto it = cameras.rbegin(); it != cameras.rend(); ++it) {
            CCameraWnd* other = *it;
            // Only a camera with a capture filter of its own can lead. A camera that joined a
            // leader has built no graph, so new members attach to the real source and not to
            // another member.
            if (other == this || !other->CaptureGraph().HasCaptureFilter())
                continue;
            if (other->DevicePath().compare(path, Qt::CaseInsensitive) != 0)
                continue;
            if (sameName && other->DeviceName().compare(name, Qt::CaseInsensitive) != 0)
                continue;
            return other;
        }
        return nullptr;
    };

    std::optional<zk::SemaphoreGuard> guard;
    if (!LockCameraList(layout, guard))
        return zk::E_FAIL;
    if (m_bIvc100) {
        // The card's frame callback feeds this camera by device and channel.
        if (CCameraWnd* other = findLeader(false)) {
            // The size and interval are taken over, but the camera does not enter the other's
            // member list and builds no graph.
            AdoptSource(other);
            return zk::S_OK;
        }
    }
    if (CCameraWnd* leader = findLeader(true)) {
        JoinLeader(leader);
        return zk::S_OK;
    }
    zk::HRESULT hr = zk::E_FAIL;
    for (int attempt = 1; attempt <= kGraphAttempts; ++attempt) {
        QSize size = FrameSize();
        // The first two attempts insist on the stored size; the third takes whatever size the
        // device offers.
        const bool acceptDeviceSize = attempt == kGraphAttempts;
        hr = m_captureGraph->Build(*this, acceptDeviceSize, size);
        if (hr >= 0) {
            // Build may have changed the size. It is written back to the settings, so the next
            // start asks for a size the device can deliver.
            if (size != FrameSize()) {
                SetFrameSize(size);
                WriteFrameSettings(size, std::nullopt);
            }
            break;
        }
        // Clears away the half-built graph before the next attempt. The pause follows attempts 1
        // and 2 only, so three failures add about one second of waiting.
        Stop();
        if (attempt < kGraphAttempts)
            m_engine->clock.Sleep(kGraphRetryWaitMs);
    }
    if (hr >= 0)
        RestartMembers();
    return hr;
}

// Identifies the connection by a key made from its settings, then joins a camera that already has
// the same connection or starts a connection thread. Success means that the thread was started,
// not that the device answered: connection failures are reported later by the thread itself.
zk::HRESULT CCameraWnd::OpenNetwork()
{
    const QString root = CameraAppRoot();
    const QString key = m_engine->KeyPath();
    const auto dword = [&](const char* name, uint32_t fallback) {
        return GetRegDword(root, key, QString::fromLatin1(name), fallback, KeyOpen::ExistingOnly);
    };
    const auto text = [&](const char* name, const QString& fallback) {
        return GetRegString(root, key, QString::fromLatin1(name), fallback, KeyOpen::ExistingOnly);
    };
    ConnectionIdentity id;
    id.ip = text("ip", {});
    id.port = int(dword("ip_port", 80));
    id.port2 = int(dword("ip_port2", 554));
    id.path = text("ip_path", QStringLiteral("/jpg/image.jpg"));
    id.params = text("ip_params", {});
    id.model = int(dword("ip_device", 0));
    id.user = text("ipid", QStringLiteral("admin"));
    id.password = text("ippw", {});
    id.cookie = text("ip_cookie", {});

    ILayoutWnd* layout = Layout();
    std::optional<zk::SemaphoreGuard> guard;
    if (!LockCameraList(layout, guard))
        return zk::E_FAIL;
    // This key serves as the device name, and other network cameras compare against it when they
    // look for a leader.
    const QString connectionKey = ConnectionKey(id);
    {
        std::lock_guard lock(m_sourceMutex);
        m_deviceName = connectionKey;
    }
    // For this model the parameter text is the channel number; text that is not a number gives
    // channel 0.
    if (id.model == kChannelParamsModel)
        m_nInputChannel = id.params.toInt();
    m_engine->frameRing.m_deviceName = connectionKey;
    m_engine->frameRing.m_inputChannel = m_nInputChannel;

    if (layout) {
        // The key already holds the host in lower case; user, password and
        // path are case-sensitive, so keys compare exactly.
        std::vector<CCameraWnd*>& cameras = layout->CameraList();
        for (auto it = cameras.rbegin(); it != cameras.rend(); ++it) {
            CCameraWnd* other = *it;
            // Only a camera holding its own connection can lead. Members carry the same key as
            // their device name but have no connection, so the name alone would not be enough.
            if (other != this && other->HasVideoConnection()
                && other->DeviceName() == connectionKey) {
                JoinLeader(other);
                return zk::S_OK;
            }
        }
    }
    // The connection is created before the thread because MakeBody fetches it from the camera. In
    // the other order the thread would run on a separate object and never see the camera's
    // reconnect requests.
    m_videoConnection = std::make_shared<CXServer>();
    // The ring holds a plain pointer, so Stop clears it before it drops the connection.
    m_engine->frameRing.m_pVideoConnection = m_videoConnection.get();
    StartCameraThread(kXServerThread, ThreadPriority::AboveNormal);
    RestartMembers();
    return zk::S_OK;
}

zk::HRESULT CCameraWnd::OpenVideoForWindows()
{
    // Used without a check: Start has already returned if the camera has no slot.
    CameraStatus& slot = *Slot();
    const auto step = [&](uint32_t code) { StoreShared(slot.captureStartStep, code); };
    step(kVfwReadName);
    const QString driverName = GetRegString(CameraAppRoot(), m_engine->KeyPath(),
        QStringLiteral("vfwname"), QString(), KeyOpen::ExistingOnly);
    step(kVfwCreateWindow);
    m_vfwDevice = std::make_unique<zk::V4l2Device>(m_hooks.v4l2);
    step(kVfwFindDriver);
    const int driver = zk::FindV4l2Driver(m_hooks.v4l2, driverName);
    if (driver < 0) {
        step(kVfwNoDriver);
        return zk::E_FAIL;
    }
    if (!m_vfwDevice->Connect(driver)) {
        LogMessage(ShortName(), QStringLiteral("capCreate: %1").arg(errno), 2);
        step(kVfwConnect);
        return zk::E_FAIL;
    }
    step(kVfwCapabilities);
    zk::V4l2Capabilities caps;
    if (!m_vfwDevice->QueryCapabilities(caps)) {
        step(kVfwNotInitialised);
        return zk::E_FAIL;
    }
    step(kVfwParameters);
    // Only an outright failure stops the camera; any other result goes on with the rate the driver
    // uses.
    if (m_vfwDevice->SetFrameInterval(kVfwMicrosecondsPerFrame)
        == zk::V4l2Device::ParmResult::Failed) {
        step(kVfwParametersFailed);
        return zk::E_FAIL;
    }
    step(kVfwFormat);
    m_vfwFormat = {};
    // The step stays at kVfwFormat on failure, so 2009 stands for this call.
    if (!m_vfwDevice->GetFormat(m_vfwFormat))
        return zk::E_FAIL;
    // The driver's current size replaces the one from the settings, and the ring is later made to
    // fit it.
    SetFrameSize(QSize(int(m_vfwFormat.width), int(m_vfwFormat.height)));
    return zk::S_OK;
}

// type is also an output: screen capture through the filter turns into a DirectShow source here,
// and the rest of Start, such as its audio choice, goes by the new value.
zk::HRESULT CCameraWnd::OpenSource(int& type, int profile)
{
    (void)profile;
    const QString root = CameraAppRoot();
    const QString key = m_engine->KeyPath();
    switch (type) {
    case kScreenCaptureSource: {
        if (GetRegDword(root, key, QStringLiteral("screencap"), 0, KeyOpen::ExistingOnly) != 0) {
            // The pacing thread fills this bottom-up 32-bit buffer.
            const QSize size = FrameSize();
            // Four bytes per pixel; 640 x 480 needs 1,228,800 bytes.
            m_screenBuffer.assign(size_t(size.width()) * size_t(size.height()) * 4, 0);
            return zk::S_OK;
        }
        const QSize screen = ScreenSize(FrameSize());
        // The interval is in units of 100 ns, 10,000,000 to the second. Adding 0.5 before floor
        // rounds to the nearest rate: 333333 gives 30 and 400000 gives 25.
        const uint32_t rate = uint32_t(std::floor(10000000.0 / IntervalHns() + 0.5));
        zk::HKEY filterKey = nullptr;
        if (zk::RegCreateKeyEx(
                zk::HKEY_LOCAL_MACHINE, kScreenCaptureKey, 0, zk::KEY_ALL_ACCESS, &filterKey)
            == zk::ERROR_SUCCESS) {
            zk::UniqueHKEY holder(filterKey);
            // The filter is set up through its registry key, so the values must be there before
            // OpenDirectShow builds the graph. If the key cannot be opened the start still goes
            // on.
            for (const auto& [name, value] :
                {std::pair {QStringLiteral("Right"), uint32_t(screen.width())},
                    std::pair {QStringLiteral("Bottom"), uint32_t(screen.height())},
                    std::pair {QStringLiteral("FrameRate"), rate}}) {
                zk::RegSetValueEx(filterKey, name, zk::REG_DWORD, &value, sizeof value);
            }
        }
        {
            std::lock_guard lock(m_sourceMutex);
            // The fixed name with an empty path makes all cameras of this kind look like one
            // device, so the second one joins the first as a member.
            m_deviceName = QStringLiteral("UScreenCapture");
            m_devicePath.clear();
        }
        type = kDirectShowSource;
        m_engine->sourceType = type;
        return OpenDirectShow();
    }
    case kVideoForWindowsSource:
        return OpenVideoForWindows();
    case kDirectShowSource:
        return OpenDirectShow();
    case kCaptureCardSource:
        // The pacing thread reads the card's pictures.
        return zk::S_OK;
    case kNetworkSource:
    default:
        return OpenNetwork();
    }
}

// ---------------------------------------------------------------------------
// Start

zk::HRESULT CCameraWnd::Start()
{
    // Works through the numbered steps below in order, since later ones use what earlier ones set
    // up. It returns early without a slot, for a console and for a setting that forbids running. A
    // source or ring that fails does not return early: the error goes to the slot and the
    // settings, and a timer stops the camera.
    CCameraEngine& e = *m_engine;
    SharedStatusBlock* status = CameraStatusBlock();
    const QString root = CameraAppRoot();

    // 1. A console attaches the owner's slot of the same name.
    if (e.console && !Slot() && status) {
        for (CameraStatus& candidate : status->cameras) {
            // The name is compared only in slots in use, because a freed slot may still hold its
            // last name. If no slot matches, the start fails just below.
            if (LoadShared(candidate.inUse) != 0 && ReadStatusText(candidate.name) == Name()) {
                e.slot = &candidate;
                break;
            }
        }
    }
    CameraStatus* slot = Slot();
    if (!slot)
        return zk::E_FAIL;

    // 2, 3. The settings, read afresh.
    m_schedule = DefaultSchedule();
    const QString key = e.KeyPath();
    CameraStartSettings s = ReadCameraStartSettings(root, key, m_pos);
    // Values out of range: each logged; one without a default stops the
    // camera (below, once its slot is clean).
    QString stopText;
    for (const StartSettingProblem& problem : CheckStartSettings(s)) {
        if (!e.console)
            LogMessage(s.shortName, problem.text, 2);
        // The first stopping problem is the one shown; later ones are only logged.
        if (problem.stopsCamera && stopText.isEmpty())
            stopText = problem.text;
    }
    // A local copy, because OpenSource may change the type for this run while the stored setting
    // stays.
    int type = s.type;
    e.sourceType = type;
    {
        std::lock_guard lock(m_sourceMutex);
        m_deviceName = s.deviceName;
        m_devicePath = s.devicePath;
        m_intervalHns = s.intervalHns;
        m_frameSize = s.frameSize;
    }
    m_bEnabled = s.enabled;
    m_bScheduleEnabled = s.scheduleEnabled;
    m_bMaximized = s.maximized;
    m_pos = s.pos;
    e.SetShortName(s.shortName);
    m_bGroupLeader = s.groupLeader;
    // The flag lives as long as the camera object, so a camera that restarts often logs the
    // replaced interval once.
    if (s.intervalReplaced && !m_bIntervalLogged) {
        m_bIntervalLogged = true;
        LogMessage(s.shortName,
            QStringLiteral("Frame interval below 1 ms; using %1").arg(kDefaultIntervalHns), 1);
    }
    m_nCardIndex = s.cardIndex;
    m_nInputChannel = s.inputPort;
    e.frameRing.m_deviceName = s.deviceName;
    e.frameRing.m_inputChannel = s.inputPort;
    m_bIvc100 = s.deviceName.contains(kIvc100);
    QDir().mkpath(zk::JoinPath(zk::DataRoot(), QStringLiteral("Cameras"), s.shortName));
    m_engine->postingEnabled = s.postingEnabled;
    m_nWebPort = s.webPort;
    m_nWebcastPort = s.webcastPort;
    m_bPtzEnabled = s.ptzEnabled;
    m_nPtzProtocol = s.ptzProtocol;
    // A PTZ worker left running after its stop may still hold the client: it
    // closes when its last holder lets go.
    StopPtz();
    m_ptzClient.reset();
    // Protocol -1 works through the capture device's own camera control and needs no HTTP client.
    if (m_bPtzEnabled && m_nPtzProtocol != -1) {
        if (m_hooks.openPtzClient) {
            if (!m_hooks.openPtzClient(*this))
                m_bPtzEnabled = false;
        } else {
            m_ptzClient = std::make_unique<CHttpClient>();
            if (m_ptzClient->OpenSession() != zk::S_OK) {
                m_ptzClient.reset();
                // Turns PTZ off for this run only; the next start reads the setting again.
                m_bPtzEnabled = false;
            }
        }
    }
    m_nRingSize = s.ringSize;
    m_nRingDelay = s.ringDelay;
    m_fileTemplate = s.fileTemplate;
    m_bAudioEnabled = s.audioEnabled;
    m_nAudioType = s.audioType;
    m_audioFormat = s.audioFormat;
    // A first value from the settings, also used by consoles and disabled cameras. It is set again
    // below once the source has given the real size.
    SetDisplayGeometry(s.frameSize, true);

    zk::HRESULT hr = zk::S_OK;
    // 4. A console shows what the owner sends.
    if (e.console) {
        // While the owner reports an error the console starts no display thread, as there are no
        // pictures to show.
        if (LoadShared(slot->errorCode) == 0 && m_bEnabled) {
            if (!CreateDisplaySurface())
                e.ArmTimer(kDisplayTimerId, kDisplayRetryMs);
            e.run = true;
            e.live = true;
            StartCameraThread(kCamThread, ThreadPriority::Normal);
        } else if (m_bEnabled) {
            // The owner goes on trying its camera: once the error is gone the
            // console starts again and shows what the owner sends.
            e.ArmTimer(kConsoleErrorWatchTimerId, kConsoleErrorWatchMs);
        }
        m_bComposition = false;
        return hr;
    }

    // 5. The codec state and the schedule.
    QString codec = GetRegString(root, key + QStringLiteral("\\Clips"), QStringLiteral("vcodec"),
        QStringLiteral("H264"), KeyOpen::ExistingOnly);
    if (codec == u"MP42")
        codec = QStringLiteral("H264");
    m_codecState.clear();
    // Only the other codecs have a saved state to read. Its value is named after the first four
    // letters of the codec, so "MJPG" would read "MJPG_config".
    if (codec != u"XVID" && codec != u"H264") {
        // Without a compressor to ask, the saved state is kept as it is.
        if (auto state = ReadBinary(root, key, codec.left(4) + QStringLiteral("_config"),
                size_t(std::numeric_limits<int32_t>::max())))
            m_codecState = std::move(*state);
    }
    // A value shorter than the schedule overwrites only the front, and the rest keeps the defaults
    // set in step 2. The limit must not exceed the schedule's size, as the copy itself checks
    // nothing.
    if (auto timerData = ReadBinary(root, key, QStringLiteral("TimerData"), kScheduleBytes))
        std::copy(timerData->begin(), timerData->end(), m_schedule.begin());

    // 6. Extra video filters: class ids kept as text; nothing is loaded by
    // a name from the settings.
    m_filters = ReadStringValues(root, key + QStringLiteral("\\VFilters"));

    // 7. Overlays, pictures loaded.
    m_overlays = LoadOverlayItems(CameraKeyFullPath(root, key));

    // 8. The slot starts clean.
    StoreShared(slot->errorCode, int32_t(0));
    StoreShared(slot->captureStartStep, uint32_t(0));
    WriteStatusText(slot->name, Name());
    WriteStatusText(slot->errorText, QString());
    for (uint32_t* counter : {&slot->framesProcessed, &slot->motionTriggers, &slot->imagesPosted,
             &slot->webFramesSent, &slot->smsSent, &slot->programsRun, &slot->soundsPlayed,
             &slot->callsMade, &slot->emailsSent})
        StoreShared(*counter, uint32_t(0));
    StoreShared(slot->creationTime, int64_t(std::time(nullptr)));
    // Means that no profile is active yet. It stays so when the camera is disabled, or waits in
    // profile 0 with "InactiveVideo" off.
    StoreShared(slot->scheduleProfile, uint32_t(-1));

    // A disabled camera is not going to run anyway, so the problem is only logged for it and shows
    // no error.
    if (!stopText.isEmpty() && m_bEnabled) {
        // The camera shows why it does not run, as a connection error does.
        const QString shown = stopText.left(100); // what the slot holds
        StoreShared(slot->errorCode, int32_t(zk::E_INVALIDARG));
        WriteStatusText(slot->errorText, shown);
        // Written here because this return skips step 20, which stores the error for the other
        // outcomes.
        SetRegDword(root, key, QStringLiteral("err_num"), zk::DWORD(zk::E_INVALIDARG));
        SetRegString(root, key, shown, QStringLiteral("err_text"));
        e.PostRepaint(CCameraEngine::kRepaintWhole);
        e.ArmTimer(kStopTimerId, kRequestDelayMs);
        return zk::E_INVALIDARG;
    }

    // 9. A disabled camera stays idle.
    if (m_bEnabled) {
        // 10. The profile of now.
        e.run = true;
        int profile = int(GetRegDword(root, key + QStringLiteral("\\Motion"),
            QStringLiteral("defprofile"), 1, KeyOpen::ExistingOnly));
        if (m_bScheduleEnabled) {
            // Qt counts Monday as 1 and Sunday as 7; the remainder turns Sunday into 0 and leaves
            // the other days unchanged. Sunday 14:30 thus asks for day 0, hour 14, minute 30.
            const QDateTime now = QDateTime::currentDateTime();
            profile = ScheduleProfile(
                m_schedule, now.date().dayOfWeek() % 7, now.time().hour(), now.time().minute());
        }
        const bool inactiveVideo
            = GetRegDword(root, key, QStringLiteral("InactiveVideo"), 1, KeyOpen::ExistingOnly)
            != 0;
        // Profile 0 is the inactive one. With "InactiveVideo" on, the camera still opens its
        // source and shows pictures in it. With it off, no source is opened, hr stays S_OK, and
        // the pacing thread alone is started to wait for an active profile.
        if (profile != 0 || inactiveVideo)
            StoreShared(slot->scheduleProfile, uint32_t(profile));

        if (profile != 0 || inactiveVideo) {
            // 11. Model 152 stays a network camera. 12. The source.
            hr = OpenSource(type, profile);
            bool running = hr >= 0;
            if (running) {
                // 14. The ring.
                const QString clips = key + QStringLiteral("\\Clips");
                const uint32_t movieType = GetRegDword(
                    root, clips, QStringLiteral("movietype"), 2, KeyOpen::ExistingOnly);
                const uint32_t movieRoll = GetRegDword(
                    root, clips, QStringLiteral("movieroll"), 0, KeyOpen::ExistingOnly);
                // A missing "movietype" reads as 2 (on trigger), which keeps
                // "movieroll" just as the missing value does.
                const int extra = PreTriggerFrames(true, movieType, movieRoll);
                // Read again after OpenSource, because a leader, the device or the driver may have
                // replaced the size from the settings.
                const QSize size = FrameSize();
                if (!e.frameRing.Reset(size.width(), size.height(), IntervalHns(), extra)) {
                    hr = zk::E_OUTOFMEMORY;
                    running = false;
                } else {
                    // The ring may settle on a size of its own; the buffers, the geometry and PTZ
                    // below have to use that one.
                    SetFrameSize(QSize(e.frameRing.Width(), e.frameRing.Height()));
                }
            }
            if (!running) {
                // 13. The failure stops the camera.
                StoreShared(slot->errorCode, int32_t(hr));
                // Leaves a usable size for whatever still draws the window, even if the source
                // reported none.
                SetFrameSize(QSize(640, 480));
                e.ArmTimer(kStopTimerId, kRequestDelayMs);
            } else {
                const QSize size = FrameSize();
                // 15. The e-mail alert's image or clip.
                const QString alerts = key + QStringLiteral("\\Alerts");
                m_alertImage.clear();
                m_emailClipPath.clear();
                if (GetRegDword(root, alerts, QStringLiteral("email"), 0, KeyOpen::ExistingOnly)) {
                    const uint32_t attach = GetRegDword(
                        root, alerts, QStringLiteral("email_attach"), 1, KeyOpen::ExistingOnly);
                    if (attach == 1 || attach == 2) {
                        // Sized from the ring's final frame size at four bytes per pixel, so it
                        // cannot be allocated before the ring is ready.
                        m_alertImage.assign(size_t(size.width()) * size_t(size.height()) * 4, 0);
                    } else if (attach == 3) {
                        const QString temp = zk::PrivateTempDir();
                        // Without a private temporary folder the path stays empty, and the camera
                        // runs on without an alert clip.
                        if (!temp.isEmpty())
                            m_emailClipPath = zk::JoinPath(temp,
                                QStringLiteral("alert_") + ShortName() + QStringLiteral(".mp4"));
                    }
                }
                SetDisplayGeometry(size, true);
                // Placed after the source and the final size, both of which it hands to the
                // worker, and before the camera's threads start.
                StartPtz();

                // 16. Audio.
                if (m_bAudioEnabled) {
                    // Audio problems never fail the camera. They switch its sound off for this
                    // run, and StartLiveAudio then refuses to play.
                    const auto audioOff = [&] {
                        m_bAudioEnabled = false;
                        m_audioFormat = {};
                    };
                    if (m_nAudioType == -1) {
                        // Type -1 is sound that comes with a network camera, so it cannot work
                        // with a local source.
                        if (type != kNetworkSource) {
                            audioOff();
                        } else {
                            const int model = int(GetRegDword(
                                root, key, QStringLiteral("ip_device"), 0, KeyOpen::ExistingOnly));
                            const uint32_t aformat = GetRegDword(
                                root, key, QStringLiteral("ip_aformat"), 1, KeyOpen::ExistingOnly);
                            const QString apath = GetRegString(root, key,
                                QStringLiteral("ip_apath"), QString(), KeyOpen::ExistingOnly);
                            m_audioFormat = NetworkAudioFormat(m_audioFormat, model, aformat);
                            // The queue gets its format before the audio thread starts, because
                            // that thread reads the format as its first step.
                            e.audioQueue.Reset(&m_audioFormat);
                            // With no separate audio path there is no audio thread; sound can then
                            // arrive only over the video connection, whose thread feeds the same
                            // queue.
                            if (!apath.isEmpty()) {
                                m_audioConnection = std::make_shared<CAServer>();
                                StartCameraThread(kAServerThread, ThreadPriority::AboveNormal);
                            }
                        }
                    } else if (m_nAudioType == 0) {
                        // Only prepares the queue; this branch opens no device.
                        e.audioQueue.Reset(&m_audioFormat);
                    } else if (m_nAudioType == 1) {
                        e.audioQueue.Reset(&m_audioFormat);
                        const auto text = [&](const char* name, const QString& fallback) {
                            return GetRegString(root, key, QString::fromLatin1(name), fallback,
                                KeyOpen::ExistingOnly);
                        };
                        // Stored in steps of 1/10000: the default 5000 gives a gain of 0.5, and
                        // 10000 gives 1.0.
                        const double gain = GetRegDword(root, key, QStringLiteral("audio_gain"),
                                                5000, KeyOpen::ExistingOnly)
                            * 0.0001;
                        const QString path = text("audio_path", {});
                        const QString name = text("audio_name", {});
                        const QString input = text("audio_input", QStringLiteral("Microphone"));
                        // The queue is reset before the device starts, so the format the device
                        // may choose is not overwritten afterwards.
                        const zk::HRESULT audioHr = m_hooks.startAudioSource
                            ? m_hooks.startAudioSource(*this, ShortName(), path, name, input, gain)
                            : e.audioSource.Start(
                                ShortName(), path, name, input, gain, e.audioQueue);
                        if (audioHr < 0) {
                            LogMessage(ShortName(),
                                QStringLiteral("Audio: %1")
                                    .arg(uint32_t(audioHr), 8, 16, QLatin1Char('0')),
                                2);
                            audioOff();
                        } else if (e.audioQueue.Active()) {
                            // The device may have set the queue to its own format.
                            m_audioFormat = e.audioQueue.Format();
                        }
                    }
                }

                // 17. Motion and display.
                const zk::BITMAPINFOHEADER format = e.frameRing.Format();
                // Allocated from the ring's format, so it must follow Reset. A failure is logged
                // and the camera still goes live.
                const zk::HRESULT motionHr = m_hooks.allocateMotion
                    ? m_hooks.allocateMotion(*this, format)
                    : e.motionDetector.Allocate(format);
                if (motionHr < 0) {
                    LogMessage(ShortName(),
                        QStringLiteral("Motion failed: %1x%2x%3")
                            .arg(format.biWidth)
                            .arg(format.biHeight)
                            .arg(format.biBitCount),
                        2);
                }
                // Read back from the slot as a signed number, so motion and picture settings are
                // loaded for the profile that was published there.
                const int slotProfile = int32_t(LoadShared(slot->scheduleProfile));
                if (m_hooks.loadMotionSettings)
                    m_hooks.loadMotionSettings(*this, slotProfile);
                else
                    e.motionDetector.LoadSettings(Name(), slotProfile);
                // When picture settings were applied, motion detection is held off for two
                // seconds, since the change in the picture would otherwise look like movement.
                if (m_captureGraph->ApplyVideoProcAmp(*this, slotProfile)) {
                    if (m_hooks.holdOffMotion)
                        m_hooks.holdOffMotion(*this, kProcAmpHoldOffMs);
                    else
                        e.motionDetector.HoldOff(kProcAmpHoldOffMs);
                }
                if (!CreateDisplaySurface())
                    e.ArmTimer(kDisplayTimerId, kDisplayRetryMs);
                // Only the Video for Windows source delivers its frames through this callback; the
                // other sources have their own paths into the ring.
                if (type == kVideoForWindowsSource && m_vfwDevice)
                    ConnectVfwFrameCallback(Layout(), *m_vfwDevice, m_vfwFormat);

                // 18. The threads.
                if (GetRegDword(root, key + QStringLiteral("\\WebCam"), QStringLiteral("wmstream"),
                        0, KeyOpen::ExistingOnly)) {
                    m_nWebcastResult = StartWebcast();
                    StartCameraThread(kWmThread, ThreadPriority::Normal);
                }
                // The ring, the audio queue, the motion detector and the alert buffers are all in
                // place by now, so the threads can use them from their first moment.
                StartCameraThread(kCamThread, ThreadPriority::AboveNormal);
                StartCameraThread(kAltThread, ThreadPriority::Normal);
                StartCameraThread(kWebThread, ThreadPriority::Normal);
                e.live = true;
                // Comes last because playback needs run to be set and the audio queue prepared. If
                // no sound is arriving yet, the request is kept and tried again later.
                PlayStoredLiveAudio();
            }
        }
        // 19. The pacing thread, also while waiting for an active profile.
        if (hr >= 0)
            StartCameraThread(kCapThread, ThreadPriority::Normal);
    }

    // 20. The outcome, also for a successful start (which clears an error).
    SetRegDword(root, key, QStringLiteral("err_num"), zk::DWORD(LoadShared(slot->errorCode)));
    // Stays 0 when no step was recorded in this run, since the slot was cleared in step 8.
    SetRegDword(root, key, QStringLiteral("err_sect"), zk::DWORD(SlotStep(*slot)));
    SetRegString(root, key, ReadStatusText(slot->errorText), QStringLiteral("err_text"));

    // Each start is noted, so a log read alone shows which cameras run.
    if (m_bEnabled && hr >= 0)
        LogMessage(ShortName(), QStringLiteral("Camera \"%1\" started").arg(Name()), 0);

    // 21. Desktop composition: the current user's setting is never there.
    m_bComposition = false;
    // Also S_OK for a disabled camera and for one that waits for an active profile, so success
    // does not mean that pictures are coming.
    return hr;
}

// ---------------------------------------------------------------------------
// Stop

int CCameraWnd::Stop()
{
    // Releases what Start set up and can run on a camera that got only part of the way:
    // OpenDirectShow calls it between attempts. The order matters, because users go before the
    // things they use.
    CCameraEngine& e = *m_engine;
    // The PTZ worker goes before the camera control it may use.
    StopPtz();
    StopHls();
    m_captureGraph->Release(*this);
    ReleaseDisplaySurfaces();
    m_vfwDevice.reset();
    m_vfwFormat = {};
    m_ptzClient.reset();
    m_bIvc100 = false;
    m_bCaptureSubtype = false;
    StopWebcast();
    // A console shares the owner's slot. Clearing these fields from here would switch off the
    // owner's live audio mark and wipe its capture details.
    if (!e.console) {
        StopLiveAudio();
        if (CameraStatus* slot = Slot()) {
            WriteStatusText(slot->captureInput, QString());
            for (uint32_t& size : slot->captureSizes)
                StoreShared(size, uint32_t(0));
        }
    }
    // The exchange hands the leader to one caller only, so two overlapping stops do not both leave
    // it. The entry is removed under the leader's semaphore, the same one JoinLeader takes to add
    // it.
    if (CCameraWnd* leader = m_pLeader.exchange(nullptr)) {
        zk::SemaphoreGuard guard(leader->m_memberListSemaphore);
        std::erase(leader->m_members, this);
    }
    // The connection threads have ended (or were given up) by now.
    e.frameRing.m_pVideoConnection = nullptr;
    // The camera only drops its references here. A connection thread that was given up still holds
    // its own, so the object lives until that thread ends.
    m_videoConnection.reset();
    m_audioConnection.reset();
    m_alertImage.clear();
    m_emailClipPath.clear();
    return 0;
}
