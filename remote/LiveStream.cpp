/*
 * Brings camera and group frames to web connections as JPEGs, and finds the cameras and groups a
 * user may see. A Find function describes the source under the layout's camera list semaphore, and
 * a Register function then joins the connection's client to it. Frames arrive through PushFrame,
 * and the newest waits in m_pending until the connection thread collects it in TakeFrame. Clients
 * that want one frame at the same size share its JPEG: one makes it, the others park until their
 * Waker hears of it, and Handed may then send it straight from the calling thread. The waker's
 * mutex guards the pending frame, its key, the promise and the unsent rest.
 */
#include "remote/LiveStream.h"

#include "app/MainFrameAccess.h"
#include "app/RegistryHelpers.h"
#include "camera/CameraWnd.h"
#include "platform/registry/Registry.h"
#include "remote/RemoteConnection.h"
#include "remote/RemoteHost.h"
#include "remote/WebConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>

namespace zk::web {

// Settles the size and quality that a client gets. The result is also the key by which a frame's
// JPEGs are shared, so clients whose requests come to the same numbers use one JPEG.
zk::live::JpegKey JpegOutputSize(
    int width, int height, const ScaleQuery& query, int cameraScale, int cameraQuality)
{
    // A quality in the query is used up to 100; zero or less falls back to the camera's, which the
    // clamp at the end keeps within 1 to 100.
    const int quality = query.quality > 0 ? std::min(query.quality, 100) : cameraQuality;
    const int scale = query.scale > 0 ? query.scale : cameraScale;
    int64_t w = query.width > 0 ? query.width : 0;
    int64_t h = query.height > 0 ? query.height : 0;
    if (h > 0 && w == 0) {
        // With one side given, the other follows the picture's shape: height 540 of a 1920x1080
        // frame gives width 960. The minimum of 1 keeps a very flat or narrow result from becoming
        // zero, which would be taken for no size below.
        w = std::max<int64_t>(1, h * width / height);
    } else if (w > 0 && h == 0) {
        h = std::max<int64_t>(1, w * height / width);
    } else if (scale > 0 && scale < 100) {
        // A scale of 50 turns 1920x1080 into 960x540. A scale of 100 or more is ignored, so it
        // does not enlarge the picture.
        w = zk::MulDiv(width, scale, 100);
        h = zk::MulDiv(height, scale, 100);
    }
    if (w <= 0 || h <= 0) {
        w = width;
        h = height;
    }
    // Both sides shrink by the same factor, so the longer one lands on the limit and the shape is
    // kept but for rounding. The last line lifts a side that rounded down to zero back to 1.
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
    // The waker is shared with frames and can outlive the client, so it refers back through this
    // pointer, which the destructor clears.
    m_wake->owner = this;
}

// Taking the mutex waits for a JpegReady that is already inside Handed. It is released before
// Close and Detach, because both lock it again.
CLiveClient::~CLiveClient()
{
    {
        // Frames that still hold the waker reach this client no more.
        std::lock_guard lock(m_wake->mutex);
        m_wake->owner = nullptr;
    }
    Close();
    Detach();
}

// Called when a JPEG is there for a waiting client. The mutex is held through Handed, so the owner
// cannot be destroyed meanwhile; the notification comes after it, so that the woken thread does
// not run straight into a held lock.
void CLiveClient::Waker::JpegReady(
    const zk::live::Frame& frame, const zk::live::JpegKey& key, const zk::live::JpegBytes& jpeg)
{
    bool wake = true;
    {
        std::lock_guard lock(mutex);
        if (owner)
            wake = owner->Handed(frame, key, jpeg);
    }
    if (wake)
        event.notify_all();
}

void CLiveClient::Waker::Wake()
{
    {
        // The empty lock prevents a lost wake-up. The closed and dropped flags are set without the
        // mutex, so a waiter may have tested them just before; taking the mutex lets it reach its
        // wait before the notification.
        std::lock_guard lock(mutex);
    }
    event.notify_all();
}

// The query and start size are filled in before the client joins a list, because PushFrame may
// need the query at once.
void CLiveClient::Attach(const LiveCamera& camera, unsigned lists)
{
    Detach();
    m_query = m_connection.Scale();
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
    m_query = m_connection.Scale();
    // Without an engine, Running() and CameraActive() go by the group.
    m_engine.reset();
    m_group = group.subscribers;
    m_startSize = group.frameSize;
    m_inGroup = m_group->Add(this);
    return m_inGroup;
}

// The lists are left before the promise is given up, so that a promise made by a last frame is
// covered too. The engine and group pointers stay, and calling it twice does no harm because the
// flags are cleared.
void CLiveClient::Detach()
{
    if (m_inGroup)
        m_group->Remove(this);
    m_inGroup = false;
    if (m_engine) {
        if (m_inVideo)
            m_engine->RemoveVideoClient(this);
        if (m_inAudio)
            m_engine->RemoveAudioClient(this);
        m_inVideo = m_inAudio = false;
    }
    // No frame comes any more: a JPEG promised to this client is left to
    // the others.
    ForgoPromise();
}

// Other clients may be waiting for the JPEG this one promised to make or pass on. The frame and
// key are copied under the lock and Forgo is called after it, as PushFrame and TakeFrame do; the
// frame itself stays pending.
void CLiveClient::ForgoPromise()
{
    zk::live::FramePtr frame;
    zk::live::JpegKey key;
    {
        std::lock_guard lock(m_wake->mutex);
        if (!m_promised)
            return;
        m_promised = false;
        frame = m_pending;
        key = m_pendingKey;
    }
    frame->Forgo(key, m_wake.get());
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
    // A client with an engine runs as long as the camera is live; one without runs once it has a
    // group.
    return m_engine ? m_engine->live.load() : m_group != nullptr;
}

void CLiveClient::WakeAll()
{
    m_wake->Wake();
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
    // These are kStreamJpeg, kStreamJpegFrames and kStreamMjpeg; for other types frames go to the
    // sink.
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

// Stores the frame as the one to send next, replacing an older one. For JPEG types the result
// tells whether the slot was empty, so false means that a frame was skipped.
bool CLiveClient::PushFrame(int scalePercent, int quality, const zk::live::FramePtr& frame)
{
    if (!JpegType())
        return m_sink && m_sink->PushFrame(frame);
    const zk::live::JpegKey key = JpegOutputSize(frame->Width(), frame->Height(), m_query, scalePercent, quality);
    bool fresh = false;
    bool wake = false;
    zk::live::FramePtr skipped;
    zk::live::JpegKey skippedKey;
    {
        std::lock_guard lock(m_wake->mutex);
        // Only the newest frame waits: a slow client skips the others (and
        // leaves a JPEG it was promised to the others).
        fresh = m_pending == nullptr;
        if (m_promised) {
            // The old frame and key are saved before they are overwritten, since Forgo needs both
            // once the lock is released.
            skipped = std::move(m_pending);
            skippedKey = m_pendingKey;
        }
        m_pending = frame;
        m_pendingKey = key;
        m_promised = m_parked = false;
        // A connection thread busy sending takes the frame when it comes
        // for it; one that waits is woken once its JPEG can be had.
        if (m_waiting) {
            // The offer is made under the lock so that m_waiting cannot change in between.
            // Promised and Deliver leave this client a duty to the others, Ready leaves none, and
            // Wait parks it until the JPEG comes through JpegReady.
            switch (frame->Offer(key, m_wake)) {
            case zk::live::JpegOffer::Promised:
            case zk::live::JpegOffer::Deliver:
                m_promised = true;
                wake = true;
                break;
            case zk::live::JpegOffer::Ready:
                wake = true;
                break;
            case zk::live::JpegOffer::Wait:
                m_parked = true;
                break;
            }
        }
    }
    if (wake)
        m_wake->event.notify_all();
    if (skipped)
        skipped->Forgo(skippedKey, m_wake.get());
    return fresh;
}

bool CLiveClient::PushAudio(const uint8_t* data, uint32_t length)
{
    return m_sink ? m_sink->PushAudio(data, length) : true;
}

// Wakes a waiting connection thread and cuts the connection, except during the wait for a first
// picture: nothing has been sent then, and FirstJpeg still has to write its 503.
void CLiveClient::Drop()
{
    m_dropped = true;
    WakeAll();
    if (!m_awaitingFirst.load())
        m_connection.Abort();
}

// Needs the waker's mutex and a pending frame. The flag is checked against the frame, so a client
// does not stay parked once nobody is making the JPEG any more.
bool CLiveClient::Parked()
{
    if (m_parked && !m_pending->Making(m_pendingKey))
        m_parked = false;
    return m_parked;
}

// Asks without waiting. An error can also make poll return 1, hence the look at POLLOUT. For JPEG
// streams, room is subject to the low-water mark set in RegisterJpegStream.
bool CLiveClient::SocketHasRoom() const
{
    pollfd room {m_connection.Handle(), POLLOUT, 0};
    return ::poll(&room, 1, 0) > 0 && (room.revents & POLLOUT) != 0;
}

// Runs under the waker's mutex, on the thread that calls JpegReady. Returns whether the connection
// thread must wake: false when the JPEG is not for the pending frame, or when it went out whole.
bool CLiveClient::Handed(
    const zk::live::Frame& frame, const zk::live::JpegKey& key, const zk::live::JpegBytes& jpeg)
{
    // The client moved on to a newer picture (or took this one itself):
    // that one wakes it if need be.
    if (m_pending.get() != &frame || !(m_pendingKey == key))
        return false;
    // Only a stream waiting for its next part, with room in its socket:
    // anything else is the connection thread's to handle, which then takes
    // the picture at once.
    m_parked = false;
    // m_waiting shows that the connection thread is not writing to the socket, and m_partHead that
    // it wants parts, which WaitFrameJpeg does not. An unsent rest must go first, or the bytes of
    // two parts would mix.
    if (!m_partHead || !m_waiting || m_rest || !jpeg || !SocketHasRoom())
        return true;
    const QByteArray head = m_partHead(jpeg->size());
    iovec parts[2] = {{const_cast<char*>(head.constData()), size_t(head.size())},
        {const_cast<uint8_t*>(jpeg->data()), jpeg->size()}};
    msghdr message {};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    // The calling thread must not block on a slow client, and a peer that has left must not raise
    // SIGPIPE. If nothing was sent, the frame is still pending and the connection thread takes
    // over.
    const ssize_t sent = ::sendmsg(m_connection.Handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent <= 0)
        return true;
    // The picture is on its way: whole, or the rest is the connection's.
    m_pending = nullptr;
    m_parked = false;
    // TakeFrame sees the changed count and starts its time-out afresh.
    ++m_handed;
    if (m_record)
        m_record->AddSample(uint32_t(jpeg->size()));
    if (size_t(sent) == size_t(head.size()) + jpeg->size())
        return false;
    NextPart rest;
    rest.jpeg = jpeg;
    rest.counted = true;
    // With a 70-byte head, 30 bytes sent leave 40 of the head and the whole JPEG; 1070 bytes sent
    // leave no head and a JPEG that resumes at byte 1000.
    if (size_t(sent) < size_t(head.size()))
        rest.head = head.mid(qsizetype(sent));
    else
        rest.from = size_t(sent) - size_t(head.size());
    m_rest = std::move(rest);
    return true;
}

// Waits for something to send and returns one of four things: the rest of a part begun elsewhere,
// `later` when the socket is full, a frame with its key, or nothing when the stream ends or times
// out. With a null `head`, no other thread sends for this client.
CLiveClient::Taken CLiveClient::TakeFrame(uint32_t timeoutMs, PartHead head)
{
    // A wait holds no store connection: the server's connection threads
    // share a few, and one held through a wait keeps the others waiting.
    zk::RegReleaseThreadConnection();
    Taken taken;
    zk::live::FramePtr forgone;
    {
        // Drops and closes wake the wait; the active flag and a peer that
        // left are looked at between slices. A frame whose JPEG another
        // connection makes is waited for until it is made, but no longer
        // than a slice: then this connection asks for it itself. Parts
        // other connections send for this stream push the time-out on.
        uint64_t deadline = m_clock.NowMs() + timeoutMs;
        std::unique_lock lock(m_wake->mutex);
        m_waiting = true;
        m_partHead = head;
        uint64_t handed = m_handed;
        bool parkedSlice = false;
        for (;;) {
            if (!Running() || m_connection.PeerLeft() || m_rest)
                break;
            if (m_pending && (!Parked() || parkedSlice))
                break;
            const uint64_t now = m_clock.NowMs();
            // Checked before the deadline, so a stream whose parts were all sent by other threads
            // does not time out.
            if (m_handed != handed) {
                handed = m_handed;
                deadline = now + timeoutMs;
            }
            if (now >= deadline)
                break;
            const bool parked = m_pending != nullptr;
            const uint32_t slice = head ? kHandedWaitSliceMs : kWaitSliceMs;
            m_clock.WaitFor(lock, m_wake->event, uint32_t(std::min<uint64_t>(deadline - now, slice)),
                [&] { return m_rest || (m_pending && !Parked()) || !Running(); });
            // True when a frame was pending before the slice and one is still parked after it; the
            // next round then takes it although its JPEG is not ready.
            parkedSlice = parked && m_pending && m_parked;
        }
        // Cleared under the lock, so from here on Handed leaves the socket to this thread.
        m_waiting = false;
        m_partHead = nullptr;
        // A part begun must be finished, so the rest comes before a newer frame and even after a
        // close. The reset is needed because a moved-from optional still counts as filled.
        if (m_rest) {
            taken.rest = std::move(m_rest);
            m_rest.reset();
        } else if (m_pending && Running()) {
            if (head && !SocketHasRoom()) {
                // The newest picture goes once the socket has room; a JPEG
                // promised to this client is left to the others meanwhile.
                taken.later = true;
                if (m_promised)
                    forgone = m_pending;
                m_promised = false;
            } else {
                taken.frame = std::move(m_pending);
                m_pending = nullptr;
                taken.key = m_pendingKey;
                // The promise passes to the caller with the frame: MakeJpeg delivers it, or
                // LeftForAnotherSize gives it up.
                taken.promised = m_promised;
                m_promised = m_parked = false;
            }
        }
        if (forgone)
            taken.key = m_pendingKey;
    }
    if (forgone)
        forgone->Forgo(taken.key, m_wake.get());
    return taken;
}

PictureAsk CLiveClient::PictureAskFor(const zk::live::JpegKey& key) const
{
    // One picture counts against the client's address; a stream's pictures
    // against its connection.
    const bool single = m_streamType.load() == 1;
    const uint64_t client
        = single ? m_connection.PeerAddress() : PictureWork::StreamClient(&m_connection);
    // The size of the job is its pixel count, 2073600 for 1920x1080. A negative side counts as
    // zero, since the conversion to unsigned would make it huge.
    return {client, uint64_t(std::max(key.width, 0)) * uint64_t(std::max(key.height, 0))};
}

// Gets the frame's JPEG for the key; the function passed in encodes it if it has to be made here.
// Null means that encoding failed or no turn was had.
zk::live::JpegBytes CLiveClient::MakeJpeg(
    const zk::live::FramePtr& frame, const zk::live::JpegKey& key, bool promised)
{
    zk::live::JpegBytes jpeg = frame->Jpeg(key, [&](std::vector<uint8_t>& out) {
        // The frame's pixels are encoded where they lie, not copied.
        if (key.width == frame->Width() && key.height == frame->Height())
            return frame->Encode(key, m_encoder, out);
        // A scaled picture is made in its turn, with the server's encoder.
        const PictureWork::Turn turn
            = m_connection.Settings().pictureWork->Enter(m_clock, PictureAskFor(key),
                PictureWork::kTurnWaitMs, [this] { return !Running() || m_connection.PeerLeft(); });
        // Set just when the turn was refused to a client that still runs; a stream that ended
        // during the wait is not reported as busy. FirstJpeg reads it to choose its answer.
        m_pictureBusy = !turn && Running();
        return turn && frame->Encode(key, turn.Encoder(), out);
    });
    // A JPEG that was there already, which this client was woken to pass
    // on, goes to the readers waiting for it (a made one went from its
    // maker, which passes nothing more here).
    if (promised)
        frame->Deliver(key, m_wake.get());
    return jpeg;
}

// Compares the source frame, not the scaled JPEG, with the size noted at registration. A change
// ends the stream, and an empty start size turns the check off. The promise must be given up here
// because the caller drops the frame.
bool CLiveClient::LeftForAnotherSize(const Taken& taken)
{
    if (m_startSize.isEmpty() || QSize(taken.frame->Width(), taken.frame->Height()) == m_startSize)
        return false;
    if (taken.promised)
        taken.frame->Forgo(taken.key, m_wake.get());
    return true;
}

zk::live::JpegBytes CLiveClient::WaitFrameJpeg(uint32_t timeoutMs, bool* sizeChanged)
{
    if (sizeChanged)
        *sizeChanged = false;
    const Taken taken = TakeFrame(timeoutMs, nullptr);
    if (!taken.frame) {
        // The stream ends: a JPEG promised to this client is left to the
        // others.
        ForgoPromise();
        return nullptr;
    }
    if (LeftForAnotherSize(taken)) {
        if (sizeChanged)
            *sizeChanged = true;
        return nullptr;
    }
    return MakeJpeg(taken.frame, taken.key, taken.promised);
}

// A part with neither `later` nor a JPEG tells RefillParts to end the stream. The head is made
// last because it needs the size of the finished JPEG.
NextPart CLiveClient::WaitNextPart(uint32_t timeoutMs, PartHead head)
{
    Taken taken = TakeFrame(timeoutMs, head);
    if (taken.rest)
        return std::move(*taken.rest);
    NextPart part;
    if (taken.later) {
        part.later = true;
        return part;
    }
    if (!taken.frame) {
        ForgoPromise();
        return part;
    }
    if (LeftForAnotherSize(taken))
        return part;
    part.jpeg = MakeJpeg(taken.frame, taken.key, taken.promised);
    if (part.jpeg)
        part.head = head(part.jpeg->size());
    return part;
}

// The layout function in the settings comes before the main window's layout. The result is null
// when there is neither, which callers must check.
ILayoutWnd* LiveLayout(const CWebConnection& connection)
{
    if (connection.Settings().layout)
        return connection.Settings().layout();
    IMainFrame* frame = RemoteMainFrame();
    return frame ? &frame->Layout() : nullptr;
}

// A limited user needs one listed group: the camera's own from the registry, or a layout group
// that has it as a member. Callers hold the camera list semaphore while the groups are walked.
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
    // Several cameras may share a short name, so one that is refused does not end the search.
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
    // What later steps need is gathered while the semaphore is held, and the camera pointer is not
    // kept. The frame size becomes the client's start size, whose change ends a JPEG stream.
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
    // The semaphore was free between FindLiveCamera and this call, so the camera may have stopped
    // and is checked again.
    if (!camera.engine->live.load())
        return false;
    CRemoteConnection* record = layout->RegisterConnection(connection.PeerAddress(), camera.shortName);
    if (!record)
        return false;
    CLiveClient& live = connection.Live();
    // The record is in place before frames can arrive, so Handed can count what it sends.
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
    // Searched from the end, so the last of several groups with one name wins. If the user may not
    // see that one, the search stops without trying an earlier namesake.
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
    // Joining comes first because the group can refuse; if no record is to be had afterwards, the
    // client must leave the group again.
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
    // A connection without a live client or record is passed over, so callers need not check.
    if (connection.HasLive() && connection.Live().Record())
        connection.Live().Record()->AddSample(bytes);
}

} // namespace zk::web
