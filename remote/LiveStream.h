#pragma once
// The live side of one web connection: the camera lookup and registration of
// the live routes, and CLiveClient, the object a camera hands frames and
// audio to on the connection's behalf.
//
// Frames change hands by ownership: the camera thread gives a shared,
// immutable frame; the client keeps only the newest one (a slow client skips
// frames, there is no queue) and its connection thread makes the JPEG of it,
// reusing the frame's cached variant when another connection made it first.
// A JPEG of another size than the frame's is scaled in a turn of the
// server's picture work (remote/PictureWork.h), with its encoder.
// A connection thread that waits for its next picture is woken once for it:
// at once when it is the one to make its JPEG or to pass on a JPEG that is
// there already, else by the connection that makes or passes it on, when
// it has it (Frame::Offer). While a stream waits for its later parts
// (WaitNextPart), the connection that made or passes on the JPEG sends this
// connection's part itself, on the socket's room, and this connection's
// thread sleeps on: a picture costs the readers of a camera one encoding
// and a send each, not a thread's wake-up each.
//
// Threading: WantsFrame, PushFrame, PushAudio and Drop run on the camera
// thread under the camera's client semaphore and never block; the waker's
// JpegReady (Handed) runs on the thread of the connection that made or
// passes on a JPEG this client waits for, under this client's wake lock, and sends on this
// connection's socket only while its thread sleeps in WaitNextPart (which
// it cannot leave without that lock); everything else runs on the
// connection's thread. The client removes itself from the camera's lists
// before it goes (and before its connection does).

#include "app/WaveFormat.h"
#include "platform/clock/Clock.h"
#include "platform/media/JpegEncoder.h"
#include "remote/LiveFrame.h"
#include "remote/PictureWork.h"
#include "remote/RequestRouting.h"

#include <QSize>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

class CCameraEngine;
class CCameraWnd;
class CRemoteConnection;
class ILayoutWnd;

namespace zk::web {

class CWebConnection;

// The largest side of a JPEG the scaler makes.
inline constexpr int kMaxJpegSide = 4096;

// Output size and quality of a JPEG of a `width` x `height` frame for the
// request's "w", "h", "s" and "q" and the camera's scale and quality.
// Query values of 0 or less count as absent; "q" above 100 counts as 100; a
// scale of 100 or more means no scaling. Only "h": the width follows in
// proportion; only "w": the height does; both or neither: a scale below 100
// sizes both sides (and replaces "w" and "h"), else "w" and "h" as given, or
// the frame's own size. The result is shrunk in proportion until no side
// exceeds kMaxJpegSide; each side is at least 1. 64-bit arithmetic.
zk::live::JpegKey JpegOutputSize(
    int width, int height, const ScaleQuery& query, int cameraScale, int cameraQuality);

// What the encoder side of a connection (H.264 and WAV streams) takes from
// the camera. Called like ILiveClient's members: camera thread, client
// semaphore held, never blocking.
class ILiveSink {
public:
    virtual ~ILiveSink() = default;
    virtual bool WantsFrame() const { return false; }
    virtual bool PushFrame(const zk::live::FramePtr& frame)
    {
        (void)frame;
        return false;
    }
    virtual bool PushAudio(const uint8_t* data, uint32_t length)
    {
        (void)data;
        (void)length;
        return true;
    }
    // The connection closes or is dropped: waits of the sink end.
    virtual void Wake() { }
};

// A camera found for a live route, as the route uses it.
struct LiveCamera {
    std::shared_ptr<CCameraEngine> engine;
    QString shortName;
    QString keyPath; // "Cameras\<name>"
    QSize frameSize; // of the frame ring
    uint32_t intervalHns = 0;
    bool audioEnabled = false;
    WAVEFORMATEX audioFormat {};
};

// A camera group found for a live route: the list its subscribers join and
// the size of its composite.
struct LiveGroup {
    std::shared_ptr<zk::live::SubscriberList> subscribers;
    QString name;
    QSize frameSize;
};

// Which client lists of the camera a connection joins.
enum LiveList : unsigned {
    kVideoList = 1,
    kAudioList = 2,
};

// A stream's next part: `head`, then `jpeg` from byte `from` on (a part that
// went out in part from another thread leaves its rest here). No `jpeg`:
// the stream ends, or with `later` it goes on once the socket has room.
struct NextPart {
    QByteArray head;
    zk::live::JpegBytes jpeg;
    size_t from = 0;
    bool later = false;
    // Counted on the connection's record when its sending began.
    bool counted = false;
};
// The head of a stream's part for a JPEG of `jpegBytes`.
using PartHead = QByteArray (*)(size_t jpegBytes);

class CLiveClient final : public zk::live::ILiveClient {
public:
    // How often a frame wait looks at the camera's active flag and the peer.
    static constexpr uint32_t kWaitSliceMs = 100;
    // The same while other connections send this one's parts: a peer that
    // left fails their send, which wakes the wait.
    static constexpr uint32_t kHandedWaitSliceMs = 1000;

    CLiveClient(CWebConnection& connection, zk::Clock& clock);
    ~CLiveClient() override;
    CLiveClient(const CLiveClient&) = delete;
    CLiveClient& operator=(const CLiveClient&) = delete;

    // ---- connection thread ----
    // Joins the camera's lists (`lists`: LiveList bits). The frame size the
    // stream starts with is the camera's ring size now.
    void Attach(const LiveCamera& camera, unsigned lists);
    // Subscribes to a group's composite, whose size the stream starts with.
    // False when the group is gone.
    bool AttachGroup(const LiveGroup& group);
    // Leaves the camera's lists or the group's subscribers; safe to repeat.
    void Detach();
    // The JPEG types (1, 2, 4) take frames themselves; others through the sink.
    void SetStreamType(int type) { m_streamType.store(type); }
    void SetSink(std::shared_ptr<ILiveSink> sink);
    const std::shared_ptr<ILiveSink>& Sink() const { return m_sink; }
    // The stream goes on: not closed, not dropped, and the camera active.
    bool Running() const;
    bool CameraActive() const;
    // The connection closes: every wait ends.
    void Close();
    // Set while the route waits for the stream's first picture, before any
    // answer: a drop then leaves the answer (503) to the route instead of
    // closing the connection bare.
    void SetAwaitingFirst(bool awaiting) { m_awaitingFirst.store(awaiting); }
    // The last picture asked for had no turn of the server's picture work in
    // time (the answer is 503 with Retry-After).
    bool PictureBusy() const { return m_pictureBusy.load(); }
    // The connection's record in the connection list (for its counters).
    void SetRecord(CRemoteConnection* record) { m_record = record; }
    CRemoteConnection* Record() const { return m_record; }

    // Waits up to `timeoutMs` for a frame newer than the last one taken and
    // returns its JPEG for the connection's scale query (as it was when the
    // client attached). Null on time-out, close, drop, an inactive camera, a
    // frame whose size differs from the one the stream started with
    // (`sizeChanged` is then set), or a failed encoding.
    zk::live::JpegBytes WaitFrameJpeg(uint32_t timeoutMs, bool* sizeChanged = nullptr);
    // A stream's next part (`head` makes a part's head), once the socket had
    // room: waits as WaitFrameJpeg does (the time-out counted from the last
    // part sent), while the connections that make the JPEGs of the pictures
    // send this stream's parts straight to the socket when it has room. A
    // part they could send only in part, or a picture they could not send
    // (no room, or another failure) comes back here; with no room the part
    // is `later`. No `jpeg` when the stream ends.
    NextPart WaitNextPart(uint32_t timeoutMs, PartHead head);

    // ---- camera thread ----
    bool WantsFrame() const override;
    bool PushFrame(int scalePercent, int quality, const zk::live::FramePtr& frame) override;
    bool PushAudio(const uint8_t* data, uint32_t length) override;
    void Drop() override;

private:
    // What the connection thread sleeps on; frames it waits on keep it to
    // wake it.
    class Waker final : public zk::live::JpegWaiter {
    public:
        void JpegReady(const zk::live::Frame& frame, const zk::live::JpegKey& key,
            const zk::live::JpegBytes& jpeg) override;
        // Wakes the connection thread.
        void Wake();
        std::mutex mutex; // the pending frame and its values
        std::condition_variable_any event;
        CLiveClient* owner = nullptr; // null once the client goes
    };

    bool JpegType() const;
    void WakeAll();
    // A pending frame whose JPEG another connection still makes (wake lock
    // held).
    bool Parked();
    // Lets go of the pending frame's promise, if this client holds one.
    void ForgoPromise();
    // The JPEG of `key` of `frame`, which this client was told to wait for,
    // was made (or let go: null): sends the stream's part for it when the
    // connection waits for its next part and the socket has room. Whether
    // the connection thread is to be woken. Wake lock held; maker's thread.
    bool Handed(const zk::live::Frame& frame, const zk::live::JpegKey& key, const zk::live::JpegBytes& jpeg);
    // Whether the socket has room for a part (fewer bytes than the live
    // backlog wait in it).
    bool SocketHasRoom() const;
    // A frame's JPEG, made here or by another connection; `promised`: this
    // client was promised it or told to pass it on (Frame::Offer).
    // The client and size a scaled picture of `key` is asked for with.
    PictureAsk PictureAskFor(const zk::live::JpegKey& key) const;
    zk::live::JpegBytes MakeJpeg(const zk::live::FramePtr& frame, const zk::live::JpegKey& key, bool promised);
    // What the wait of WaitFrameJpeg and WaitNextPart ended with: a frame
    // taken (its key, and whether its JPEG was promised to this client), or
    // the rest of a part another connection sent in part, or (`later`) a
    // frame left pending for want of room; nothing when the stream ends.
    struct Taken {
        zk::live::FramePtr frame;
        zk::live::JpegKey key;
        bool promised = false;
        std::optional<NextPart> rest;
        bool later = false;
    };
    // `head`: the stream waits for its next part (see WaitNextPart).
    Taken TakeFrame(uint32_t timeoutMs, PartHead head);
    // Whether `taken` is of another size than the stream began with; a JPEG
    // promised to this client is then left to the others.
    bool LeftForAnotherSize(const Taken& taken);

    CWebConnection& m_connection;
    zk::Clock& m_clock;
    std::shared_ptr<CCameraEngine> m_engine;
    bool m_inVideo = false;
    bool m_inAudio = false;
    std::shared_ptr<zk::live::SubscriberList> m_group;
    bool m_inGroup = false;
    QSize m_startSize;
    std::atomic<int> m_streamType {0};
    std::shared_ptr<ILiveSink> m_sink;
    CRemoteConnection* m_record = nullptr;

    // The connection's scale query, set before the client joins a list.
    ScaleQuery m_query;
    const std::shared_ptr<Waker> m_wake = std::make_shared<Waker>();
    // Under m_wake->mutex: the newest frame not yet taken, its JPEG's size
    // and quality, whether this client is promised that JPEG (to make it, or
    // to pass it on when it is there already) or told to wait for it, and
    // whether the connection thread waits for a frame.
    zk::live::FramePtr m_pending;
    zk::live::JpegKey m_pendingKey;
    bool m_promised = false;
    bool m_parked = false;
    bool m_waiting = false;
    // Under m_wake->mutex: the part head of a stream waiting for its next
    // part (null otherwise), the parts other connections sent for it, and
    // the rest of a part they sent in part.
    PartHead m_partHead = nullptr;
    uint64_t m_handed = 0;
    std::optional<NextPart> m_rest;
    std::atomic<bool> m_dropped {false};
    std::atomic<bool> m_closed {false};
    std::atomic<bool> m_awaitingFirst {false};
    std::atomic<bool> m_pictureBusy {false};

    // JPEGs at the frame's own size.
    zk::JpegEncoder m_encoder;
};

// The layout window the live routes look cameras up in: the one the server
// settings name, else the main window's; none without either.
ILayoutWnd* LiveLayout(const CWebConnection& connection);

// The one rule for what a user sees of a camera, live or recorded: every
// camera for a user not limited to groups, else a camera that belongs to a
// listed group (its own stored "group", or a group of the layout that holds
// it). Under the camera-list semaphore.
bool CameraOpenTo(const UserRights& rights, ILayoutWnd& layout, const CCameraWnd* camera);
// The same for a camera named by its short name (a clip's camera, any case):
// for a user limited to groups, a name that no camera of the layout has is
// refused. Takes the camera-list semaphore.
bool CameraNameOpenTo(const UserRights& rights, ILayoutWnd* layout, QStringView shortName);

// The camera lookup of the live routes, under the camera-list semaphore:
// the last camera with this short name that is active; it must stream by
// JPEG ("jpegstream", unless `requireJpegStream` is false: the audio route)
// and pass the camera access rule for the connection's user. None otherwise.
std::optional<LiveCamera> FindLiveCamera(
    CWebConnection& connection, const QString& shortName, bool requireJpegStream = true);

// Registers the connection for `camera`: its record in the layout's
// connection list (kept on the client for the counters), then the camera's
// client lists (`lists`: LiveList bits). False when the camera became
// inactive meanwhile or the list has no room; nothing is registered then.
bool RegisterLiveClient(CWebConnection& connection, const LiveCamera& camera, unsigned lists);

// The group lookup of the live routes, under the camera-list semaphore: the
// last group with this name (any case) that has a composite and members,
// when the connection's user may watch it. None otherwise; the camera
// lookup follows then.
std::optional<LiveGroup> FindLiveGroup(CWebConnection& connection, const QString& name);

// Subscribes the connection to `group` and registers it under the group's
// name. False when the group is gone or the list has no room; nothing is
// registered then.
bool RegisterLiveGroupClient(CWebConnection& connection, const LiveGroup& group);

// Counts one unit of `bytes` sent on the connection's record, if it has one.
void CountSent(CWebConnection& connection, uint32_t bytes);

} // namespace zk::web
