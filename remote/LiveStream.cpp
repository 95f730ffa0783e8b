#include "remote/LiveStream.h"

#include "app/MainFrameAccess.h"
#include "app/RegistryHelpers.h"
#include "camera/CameraWnd.h"
#include "remote/RemoteConnection.h"
#include "remote/WebConnection.h"

#include <algorithm>

namespace zk::web {

zk::live::JpegKey JpegOutputSize(
    int width, int height, const ScaleQuery& query, int cameraScale, int cameraQuality)
{
    const int quality = query.quality > 0 ? std::min(query.quality, 100) : cameraQuality;
    const int scale = query.scale > 0 ? query.scale : cameraScale;
    int64_t w = query.width > 0 ? query.width : 0;
    int64_t h = query.height > 0 ? query.height : 0;
    if (h > 0 && w == 0) {
        w = std::max<int64_t>(1, h * width / height);
    } else if (w > 0 && h == 0) {
        h = std::max<int64_t>(1, w * height / width);
    } else if (scale > 0 && scale < 100) {
        w = zk::MulDiv(width, scale, 100);
        h = zk::MulDiv(height, scale, 100);
    }
    if (w <= 0 || h <= 0) {
        w = width;
        h = height;
    }
    const int64_t side = std::max(w, h);
    if (side > kMaxJpegSide) {
        w = w * kMaxJpegSide / side;
        h = h * kMaxJpegSide / side;
    }
    return {int(std::max<int64_t>(w, 1)), int(std::max<int64_t>(h, 1)), std::clamp(quality, 1, 100)};
}

CLiveClient::CLiveClient(CWebConnection& connection, zk::Clock& clock)
    : m_connection(connection)
    , m_clock(clock)
{
}

CLiveClient::~CLiveClient()
{
    Close();
    Detach();
}

void CLiveClient::Attach(const LiveCamera& camera, unsigned lists)
{
    Detach();
    m_engine = camera.engine;
    m_startSize = camera.frameSize;
    if (lists & kVideoList) {
        m_engine->AddVideoClient(this);
        m_inVideo = true;
    }
    if (lists & kAudioList) {
        m_engine->AddAudioClient(this);
        m_inAudio = true;
    }
}

bool CLiveClient::AttachGroup(const LiveGroup& group)
{
    Detach();
    m_engine.reset();
    m_group = group.subscribers;
    m_startSize = group.frameSize;
    m_inGroup = m_group->Add(this);
    return m_inGroup;
}

void CLiveClient::Detach()
{
    if (m_inGroup)
        m_group->Remove(this);
    m_inGroup = false;
    if (!m_engine)
        return;
    if (m_inVideo)
        m_engine->RemoveVideoClient(this);
    if (m_inAudio)
        m_engine->RemoveAudioClient(this);
    m_inVideo = m_inAudio = false;
}

void CLiveClient::SetSink(std::shared_ptr<ILiveSink> sink)
{
    // Set before the client joins a camera's lists.
    m_sink = std::move(sink);
}

bool CLiveClient::CameraActive() const
{
    return !m_engine || m_engine->live.load();
}

bool CLiveClient::Running() const
{
    if (m_closed.load() || m_dropped.load())
        return false;
    return m_engine ? m_engine->live.load() : m_group != nullptr;
}

void CLiveClient::WakeAll()
{
    {
        std::lock_guard lock(m_mutex);
    }
    m_frameEvent.notify_all();
    if (m_sink)
        m_sink->Wake();
}

void CLiveClient::Close()
{
    m_closed = true;
    WakeAll();
}

bool CLiveClient::JpegType() const
{
    const int type = m_streamType.load();
    return type == 1 || type == 2 || type == 4;
}

bool CLiveClient::WantsFrame() const
{
    if (m_closed.load() || m_dropped.load())
        return false;
    if (JpegType())
        return true;
    return m_sink && m_sink->WantsFrame();
}

bool CLiveClient::PushFrame(int scalePercent, int quality, const zk::live::FramePtr& frame)
{
    if (!JpegType())
        return m_sink && m_sink->PushFrame(frame);
    bool fresh = false;
    {
        std::lock_guard lock(m_mutex);
        // Only the newest frame waits: a slow client skips the others.
        fresh = m_pending == nullptr;
        m_pending = frame;
        m_pendingScale = scalePercent;
        m_pendingQuality = quality;
    }
    m_frameEvent.notify_all();
    return fresh;
}

bool CLiveClient::PushAudio(const uint8_t* data, uint32_t length)
{
    return m_sink ? m_sink->PushAudio(data, length) : true;
}

void CLiveClient::Drop()
{
    m_dropped = true;
    WakeAll();
    if (!m_awaitingFirst.load())
        m_connection.Abort();
}

zk::live::JpegBytes CLiveClient::WaitFrameJpeg(uint32_t timeoutMs, const ScaleQuery& query, bool* sizeChanged)
{
    if (sizeChanged)
        *sizeChanged = false;
    zk::live::FramePtr frame;
    int scale = 100;
    int quality = 85;
    {
        // Drops and closes wake the wait; the active flag and a peer that
        // left are looked at between slices.
        const uint64_t deadline = m_clock.NowMs() + timeoutMs;
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_pending || !Running() || m_connection.PeerLeft())
                break;
            const uint64_t now = m_clock.NowMs();
            if (now >= deadline)
                break;
            m_clock.WaitFor(lock, m_frameEvent, uint32_t(std::min<uint64_t>(deadline - now, kWaitSliceMs)),
                [&] { return m_pending || !Running(); });
        }
        if (!m_pending || !Running())
            return nullptr;
        frame = std::move(m_pending);
        m_pending = nullptr;
        scale = m_pendingScale;
        quality = m_pendingQuality;
    }
    if (!m_startSize.isEmpty() && QSize(frame->Width(), frame->Height()) != m_startSize) {
        if (sizeChanged)
            *sizeChanged = true;
        return nullptr;
    }
    const zk::live::JpegKey key = JpegOutputSize(frame->Width(), frame->Height(), query, scale, quality);
    return frame->Jpeg(key, [&](std::vector<uint8_t>& out) {
        if (frame->Yuv420() && key.width == frame->Width() && key.height == frame->Height())
            return m_encoder.EncodeYuv420(
                frame->Yuv420(), frame->Width(), frame->Height(), key.quality, out);
        return m_encoder.Encode(
            frame->Pixels(), frame->Width(), frame->Height(), key.width, key.height, key.quality, out);
    });
}

ILayoutWnd* LiveLayout(const CWebConnection& connection)
{
    if (connection.Settings().layout)
        return connection.Settings().layout();
    IMainFrame* frame = GetMainFrame();
    return frame ? &frame->Layout() : nullptr;
}

bool CameraOpenTo(const UserRights& rights, ILayoutWnd& layout, const CCameraWnd* camera)
{
    if (!rights.limitedToGroups)
        return true;
    return CameraAccessAllowed(rights, [&](const auto& listed) {
        const QString own = GetRegString(kRegistryRoot, camera->Engine()->KeyPath(), QStringLiteral("group"),
            QString(), KeyOpen::ExistingOnly);
        if (listed(QStringView(own)))
            return true;
        for (CCameraGroup* group : layout.GroupList()) {
            if (group->HasMember(camera) && listed(QStringView(group->name)))
                return true;
        }
        return false;
    });
}

bool CameraNameOpenTo(const UserRights& rights, ILayoutWnd* layout, QStringView shortName)
{
    if (!rights.limitedToGroups)
        return true;
    if (!layout || shortName.isEmpty())
        return false;
    zk::SemaphoreGuard guard(layout->CameraListSemaphore());
    for (CCameraWnd* camera : layout->CameraList()) {
        if (QStringView(camera->ShortName()).compare(shortName, Qt::CaseInsensitive) == 0
            && CameraOpenTo(rights, *layout, camera))
            return true;
    }
    return false;
}

std::optional<LiveCamera> FindLiveCamera(CWebConnection& connection, const QString& shortName, bool requireJpegStream)
{
    ILayoutWnd* layout = LiveLayout(connection);
    if (!layout || shortName.isEmpty())
        return std::nullopt;
    zk::SemaphoreGuard guard(layout->CameraListSemaphore());
    const std::vector<CCameraWnd*>& cameras = layout->CameraList();
    const int index = FindLastUsable(
        cameras, shortName, [](CCameraWnd* camera) { return camera->ShortName(); },
        [](CCameraWnd* camera) { return camera->Engine()->live.load(); });
    if (index < 0)
        return std::nullopt;
    CCameraWnd* camera = cameras[size_t(index)];
    const QString keyPath = camera->Engine()->KeyPath();
    if (requireJpegStream
        && GetRegDword(kRegistryRoot, keyPath + QStringLiteral("\\WebCam"), QStringLiteral("jpegstream"), 1,
               KeyOpen::ExistingOnly)
            == 0)
        return std::nullopt;
    if (!CameraOpenTo(connection.Rights(), *layout, camera))
        return std::nullopt;
    LiveCamera result;
    result.engine = camera->Engine();
    result.shortName = camera->ShortName();
    result.keyPath = keyPath;
    const FGCB& ring = result.engine->frameRing;
    result.frameSize = QSize(ring.Width(), ring.Height());
    result.intervalHns = camera->IntervalHns();
    result.audioEnabled = camera->AudioEnabled();
    result.audioFormat = camera->AudioFormat();
    return result;
}

bool RegisterLiveClient(CWebConnection& connection, const LiveCamera& camera, unsigned lists)
{
    ILayoutWnd* layout = LiveLayout(connection);
    if (!layout)
        return false;
    zk::SemaphoreGuard guard(layout->CameraListSemaphore());
    if (!camera.engine->live.load())
        return false;
    CRemoteConnection* record = layout->RegisterConnection(connection.PeerAddress(), camera.shortName);
    if (!record)
        return false;
    CLiveClient& live = connection.Live();
    live.SetRecord(record);
    live.Attach(camera, lists);
    return true;
}

std::optional<LiveGroup> FindLiveGroup(CWebConnection& connection, const QString& name)
{
    ILayoutWnd* layout = LiveLayout(connection);
    if (!layout || name.isEmpty())
        return std::nullopt;
    zk::SemaphoreGuard guard(layout->CameraListSemaphore());
    const std::vector<CCameraGroup*>& groups = layout->GroupList();
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
        const CCameraGroup* group = *it;
        if (group->compositeSize.isEmpty() || group->members.empty()
            || group->name.compare(name, Qt::CaseInsensitive) != 0)
            continue;
        if (!GroupAccessAllowed(connection.Rights(), QStringView(group->name)))
            return std::nullopt;
        return LiveGroup {group->Subscribers(), group->name, group->compositeSize};
    }
    return std::nullopt;
}

bool RegisterLiveGroupClient(CWebConnection& connection, const LiveGroup& group)
{
    ILayoutWnd* layout = LiveLayout(connection);
    if (!layout)
        return false;
    zk::SemaphoreGuard guard(layout->CameraListSemaphore());
    CLiveClient& live = connection.Live();
    if (!live.AttachGroup(group))
        return false;
    CRemoteConnection* record = layout->RegisterConnection(connection.PeerAddress(), group.name);
    if (!record) {
        live.Detach();
        return false;
    }
    live.SetRecord(record);
    return true;
}

void CountSent(CWebConnection& connection, uint32_t bytes)
{
    if (connection.HasLive() && connection.Live().Record())
        connection.Live().Record()->AddSample(bytes);
}

} // namespace zk::web
