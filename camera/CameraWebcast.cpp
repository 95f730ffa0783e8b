// The camera's webcast: its start and stop, what the camera thread feeds and
// the keep-alive thread.

#include "app/MainFrameAccess.h"
#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "camera/CamThread.h"
#include "camera/CameraHost.h"
#include "camera/CameraSettings.h"
#include "camera/CameraWnd.h"
#include "camera/Webcast.h"
#include "camera/WebcastRules.h"
#include "recording/WmProfile.h"
#include "remote/RemoteConnection.h"

#include <chrono>
#include <mutex>
#include <thread>

using namespace zk;

namespace {

QString Hex(int32_t result)
{
    // The cast to unsigned makes a negative result print as its eight-digit code: E_FAIL gives
    // 80004005, not a minus sign and a shorter number.
    return QStringLiteral("%1").arg(uint32_t(result), 8, 16, QChar(u'0'));
}

} // namespace

// Gives the feeding side a view of the camera's webcast members. It holds only a reference, so the
// camera must outlive it; the camera owns it through WebcastSink().
class CCameraWebcastSink final : public IWebcastSink {
public:
    explicit CCameraWebcastSink(CCameraWnd& camera)
        : m_camera(camera)
    {
    }
    bool Live() override
    {
        // A push has no clients of its own to count, so its flag alone makes the webcast live.
        return m_camera.WebcastClientCount() > 0 || m_camera.m_webcastPush.load();
    }
    bool HasAudioStream() override { return m_camera.m_webcastAudioStream.load() >= 0; }
    bool HasVideoStream() override { return m_camera.m_webcastVideoStream.load() >= 0; }
    bool Writing() override
    {
        return m_camera.m_webcastRunning.load() && m_camera.m_webcastWriter;
    }
    void WriteAudio(const uint8_t* data, uint32_t length, int64_t time100ns) override
    {
        // The writer exists only between a start and the next stop; data arriving outside that
        // time is dropped.
        if (m_camera.m_webcastWriter)
            m_camera.m_webcastWriter->WriteAudio(data, length, time100ns);
    }
    void WriteVideo(const uint8_t* data, uint32_t length, int64_t time100ns) override
    {
        if (m_camera.m_webcastWriter)
            m_camera.m_webcastWriter->WriteVideo(data, length, time100ns);
    }

private:
    CCameraWnd& m_camera;
};

// The handle through which the keep-alive thread's WebcastKeeper starts, watches and restarts the
// camera's webcast. It keeps no state of its own; everything lives in the camera.
class CCameraWebcastControl final : public webcast::IWebcastControl {
public:
    explicit CCameraWebcastControl(CCameraWnd& camera)
        : m_camera(camera)
    {
    }
    int32_t StartResult() override { return m_camera.m_nWebcastResult.load(); }
    int32_t Start() override { return m_camera.StartWebcast(); }
    // StartWebcast() only returns its result, and its failure path resets the stored one to 0, so
    // the result has to be stored through here after the call.
    void SetStartResult(int32_t result) override { m_camera.m_nWebcastResult = result; }
    bool HasNetworkSink() override
    {
        SemaphoreGuard guard(m_camera.m_webcastSemaphore);
        return m_camera.m_webcastServer != nullptr;
    }
    std::vector<uint32_t> Clients() override
    {
        // The server's list is read under its own lock: no webcast semaphore.
        webcast::WebcastServer* server = m_camera.m_webcastServer.get();
        return server ? server->Clients() : std::vector<uint32_t> {};
    }
    void SetClientCount(uint32_t count) override { m_camera.m_webcastClientCount = count; }
    void RegisterClient(uint32_t address) override
    {
        // Without a main frame there is no layout to register with, and the client goes
        // unrecorded.
        IMainFrame* frame = CameraMainFrame();
        if (!frame)
            return;
        ILayoutWnd& layout = frame->Layout();
        SemaphoreGuard guard(layout.CameraListSemaphore());
        layout.RegisterConnection(address, m_camera.ShortName());
    }
    bool Writing() override { return m_camera.m_webcastRunning.load(); }
    void BeginWriting() override
    {
        SemaphoreGuard guard(m_camera.m_webcastSemaphore);
        // The running flag follows the writer's answer: a failed Begin() leaves it unset, so
        // Writing() stays false.
        if (m_camera.m_webcastWriter && m_camera.m_webcastWriter->Begin())
            m_camera.m_webcastRunning = true;
    }
    void RestartWriting() override
    {
        SemaphoreGuard guard(m_camera.m_webcastSemaphore);
        // Cleared before the writer is ended, so Writing() reports false during the change. It
        // stays false when there is no writer or the new Begin() fails.
        m_camera.m_webcastRunning = false;
        if (!m_camera.m_webcastWriter)
            return;
        m_camera.m_webcastWriter->End();
        if (m_camera.m_webcastWriter->Begin())
            m_camera.m_webcastRunning = true;
    }

private:
    CCameraWnd& m_camera;
};

namespace {
// The sink and the control are made on first use, from whichever thread
// asks first.
std::mutex g_webcastPartsMutex;
} // namespace

IWebcastSink& CCameraWnd::WebcastSink()
{
    // One mutex serves all cameras, but it is held only for the check and the creation. The
    // returned reference points into the camera and ends with it.
    std::lock_guard lock(g_webcastPartsMutex);
    if (!m_webcastSink)
        m_webcastSink = std::make_unique<CCameraWebcastSink>(*this);
    return *m_webcastSink;
}

webcast::IWebcastControl& CCameraWnd::WebcastControl()
{
    std::lock_guard lock(g_webcastPartsMutex);
    if (!m_webcastControl)
        m_webcastControl = std::make_unique<CCameraWebcastControl>(*this);
    return *m_webcastControl;
}

// Builds the whole chain under the webcast semaphore: settings, writer, then either a push or a
// listening server, and last the first Begin(). Each failure takes down what was built so far and
// returns a negative code; S_OK means the writer is running.
int CCameraWnd::StartWebcast()
{
    SemaphoreGuard guard(m_webcastSemaphore);
    // A start is also a restart: the earlier server is closed before the new one asks for the
    // port. The Locked form is used because the semaphore is already held here.
    StopWebcastLocked();
    const QString root = CameraAppRoot();
    const QString key = m_engine->KeyPath() + QStringLiteral("\\WebCam");
    auto dword = [&](const char* name, DWORD value) {
        return GetRegDword(root, key, QString::fromLatin1(name), value, KeyOpen::ExistingOnly);
    };
    auto text = [&](const char* name) {
        return GetRegString(root, key, QString::fromLatin1(name), {}, KeyOpen::ExistingOnly);
    };
    // The result is returned and not stored, since StopWebcastLocked() sets m_nWebcastResult to 0.
    auto fail = [&](int32_t result, const QString& line) {
        LogMessage(ShortName(), line, 2);
        StopWebcastLocked();
        return int(result);
    };

    // The profile: its streams, the streamed size and the encoders.
    const QSize frame = FrameSize();
    const uint32_t interval = IntervalHns();
    const webcast::StreamSelection streams = webcast::SelectStreams(dword("avselect", 0));
    const wm::WmProfile profile = wm::CreateWebcastProfile(root, m_engine->KeyPath(), QStringLiteral("WebCam"),
        streams.audio ? 2 : 1, interval, frame.width(), frame.height());
    webcast::WriterConfig config;
    config.profile = profile;
    config.video = streams.video && frame.width() >= 2 && frame.height() >= 2;
    config.source = frame;
    config.size = webcast::StreamSize(int(dword("wm_xres", 0)), int(dword("wm_yres", 0)), frame);
    // The interval is in 100-ns units: 2000000 gives 5 frames a second. An interval of 0 would
    // divide by zero and takes 15 instead.
    config.framesPerSecond = interval ? 10000000.0 / interval : 15.0;
    const WAVEFORMATEX& audio = AudioFormat();
    // Audio needs the stream selection, the camera's own audio switch and a usable 8 or 16 bit
    // format. If one is missing, the webcast goes on with video alone.
    config.audio = streams.audio && AudioEnabled() && audio.nSamplesPerSec > 0
        && audio.nChannels > 0 && (audio.wBitsPerSample == 8 || audio.wBitsPerSample == 16);
    config.sampleRate = int(audio.nSamplesPerSec);
    config.channels = audio.nChannels;
    config.bitsPerSample = audio.wBitsPerSample;
    if (!config.video && !config.audio)
        return fail(E_FAIL, QStringLiteral("%1 = CreateWMProfile").arg(Hex(E_FAIL)));

    // The stream joins the two ends: the writer and the push or server below are given the same
    // object, and each shares its ownership.
    m_webcastStream = std::make_shared<webcast::WebcastStream>();
    m_webcastWriter = std::make_unique<webcast::WebcastWriter>(config, m_webcastStream);
    const bool push = dword("push", 0) != 0;
    // Push and listening server exclude each other, so only one of m_webcastPushSink and
    // m_webcastServer is set after a start.
    if (push) {
        CCameraWnd* self = this;
        m_webcastPushSink = std::make_unique<webcast::WebcastPush>(
            m_webcastStream, [self](int32_t result) { self->OnWebcastPushError(result); });
        const int32_t hr = m_webcastPushSink->Connect(
            text("pushserver"), text("pushid"), text("pushpw"));
        if (hr < 0)
            return fail(hr, QStringLiteral("%1 = Push->Connect()").arg(Hex(hr)));
        m_webcastPush = true;
    } else {
        QString badEntry;
        std::vector<webcast::AddressRule> rules;
        const bool limit = dword("iplimit", 0) != 0;
        if (limit) {
            rules = webcast::ParseAddressRules(text("iplimitlist"), &badEntry);
            // A bad entry is logged and does not fail the start; the server gets the rules that
            // the parser returned.
            if (!badEntry.isEmpty())
                LogMessage(ShortName(),
                    QStringLiteral("Address rules end at \"%1\"").arg(badEntry), 1);
        }
        m_webcastServer = std::make_unique<webcast::WebcastServer>(
            m_webcastStream, webcast::ClientLimit(dword("cxns", 3)), std::move(rules), limit);
        int port = m_nWebcastPort.load();
        const int32_t hr = m_webcastServer->Open(port);
        if (hr < 0)
            return fail(hr, QStringLiteral("%1 = WriterNetworkSink->Open()").arg(Hex(hr)));
        // The port in use after Open() can differ from the one asked for. It is logged then and
        // stored, and as a stop leaves it alone, the next start asks for it first.
        if (port != m_nWebcastPort.load())
            LogMessage(ShortName(), QStringLiteral("Webcast port %1").arg(port), 0);
        m_nWebcastPort = port;
    }
    // Video takes number 0 whenever it is there, and audio follows as 1; audio alone is 0. The
    // value -1 marks a missing stream, which is what the sink's HasAudioStream() and
    // HasVideoStream() test.
    m_webcastAudioStream = config.audio ? (config.video ? 1 : 0) : -1;
    m_webcastVideoStream = config.video ? 0 : -1;
    const char* step = nullptr;
    if (!m_webcastWriter->Begin(&step)) {
        const QString line = QString::fromLatin1(step ? step : "a->m_pWMWriter->BeginWriting(");
        return fail(E_FAIL, QStringLiteral("%1 = %2").arg(Hex(E_FAIL), line));
    }
    // Set last, when the writer has begun and the stream numbers are in place, because the sink's
    // Writing() relies on it.
    m_webcastRunning = true;
    return S_OK;
}

void CCameraWnd::StopWebcast()
{
    SemaphoreGuard guard(m_webcastSemaphore);
    StopWebcastLocked();
}

// The caller must hold m_webcastSemaphore. The writer is ended while the server or push is still
// open, and only then are these closed and the objects released. Each part is tested first, so it
// also works on a webcast that was never started or only half built.
void CCameraWnd::StopWebcastLocked()
{
    m_webcastRunning = false;
    if (m_webcastWriter)
        m_webcastWriter->End();
    if (m_webcastServer)
        m_webcastServer->Close();
    if (m_webcastPushSink)
        m_webcastPushSink->Disconnect();
    m_webcastServer.reset();
    m_webcastPushSink.reset();
    m_webcastWriter.reset();
    m_webcastStream.reset();
    m_webcastPush = false;
    m_webcastClientCount = 0;
    // A stop also forgets an earlier failure, including one reported by the push.
    m_nWebcastResult = 0;
    m_webcastAudioStream = -1;
    m_webcastVideoStream = -1;
}

void CCameraWnd::OnWebcastPushError(int32_t result)
{
    // Only the first failure of a running camera is kept: later ones neither overwrite it nor fill
    // the log. The webcast is not stopped here; the stored result is what StartResult() hands out.
    if (!m_engine->run.load() || m_nWebcastResult.load() < 0)
        return;
    LogMessage(ShortName(), QStringLiteral("%1 = PushStatus (%2)").arg(Hex(result)).arg(0), 1);
    m_nWebcastResult = result;
}

uint32_t WmThread(CCameraWnd& camera, std::shared_ptr<CameraThreadToken> token)
{
    webcast::WebcastKeeper keeper;
    const auto going = [&] {
        // The token is asked first, and the camera is touched only while it is live; with a dead
        // token the evaluation ends before camera.Engine().
        return token->live.load() && camera.Engine()->run.load() && !token->quit.load();
    };
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now();
    while (going()) {
        // The due time advances from the previous one and not from now, so the length of a pass
        // does not shift the rhythm. After a pass longer than kPassMs, the next ones follow
        // without a wait until they have caught up.
        next += std::chrono::milliseconds(webcast::WebcastKeeper::kPassMs);
        // Short steps, so a stop is seen at once.
        while (going() && Clock::now() < next)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The wait also ends when a stop is asked for, so this keeps a last pass from starting the
        // webcast again.
        if (!going())
            break;
        keeper.Pass(camera.WebcastControl());
    }
    return 0;
}
