#pragma once
// FGCB: the object every video source of a camera hands its pictures to, and
// the camera's frame ring of at most 100 bottom-up 32-bit BGRX slots that the
// camera thread reads.
//
// Sources push pictures through BufferCB (capture callbacks, network cameras
// with a decoded JPEG, every source with sample time -1), hand decoded
// pictures of any libav pixel format to PutDecodedPicture, or, as pull
// sources, fill NextWriteSlot's slot themselves and commit it with
// CommitPulledFrame. Each picture is paced to the camera's frame interval,
// converted into the next free slot, stamped and committed; then the camera's
// new-data event is set.
//
// Threading: one source thread at a time writes (the pacing and the slot in
// the making belong to it), the camera thread reads and may lend a slot's
// pixels to a live frame (Lend); any thread may Reset. The ring lock guards
// the counters, the pacing state, the current slot storage and the slots'
// leases; it is held only for short updates. The pixels of a
// slot are written outside the lock before the write count moves, so a reader
// never sees a slot in the making. Slots live in a storage object that Reset
// replaces: every holder of a slot (a writer that passed the room check, a
// FrameView from ReadFrame or PeekLastRead) keeps that storage alive, so a
// Reset never frees memory another thread still fills or reads.
//
// Lock order: a shared device's group lock (the leader's member-list
// semaphore), then the ring lock; the layout's camera-list semaphore, then a
// ring lock (CChannelGrabberCB); the camera's client-list semaphore, then
// the ring lock (Lend). A lent slot's own lock (zk::live::LentPixels) is
// never taken under the ring lock: leases are taken out under it and taken
// back after it is let go.

#include "platform/clock/Clock.h"
#include "platform/errors/Errors.h"
#include "platform/media/Bitmap.h"
#include "sources/JpegHandOff.h"

#include <QImage>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class CCameraWnd;
class CCrossbarRouting;
namespace zk::live {
class FrameBufferPool;
class LentPixels;
}
class CXServer;
struct AVFrame;

// The sample-grabber callback as every video and audio source calls it.
class ISampleGrabberCB {
public:
    virtual ~ISampleGrabberCB() = default;
    // Hands over one picture (or block of audio). The sample time is not used;
    // pushing sources pass -1. Returns 0 (S_OK) always.
    virtual long BufferCB(double sampleTime, uint8_t* buffer, long length) = 0;
};

// The slots of one ring geometry; Reset replaces the whole object.
struct FrameRingStorage;

// One slot of the ring as its holder sees it: bottom-up 32-bit BGRX rows of
// width * 4 bytes. Holding the view keeps the slot memory alive across a
// Reset; whether the picture in it is still the one read is up to the ring's
// counters (a consumed slot may be refilled).
class FrameView {
public:
    FrameView() = default;

    explicit operator bool() const { return pixels != nullptr; }
    // Upright copy (first row on top) as a QImage::Format_RGB32 image; a null
    // image for an empty view.
    QImage ToImage() const;
    // The slot's bitmap header (bottom-up, 32 bits).
    zk::BITMAPINFOHEADER Header() const { return zk::MakeRgb32Header(width, height); }
    size_t Bytes() const { return size_t(width) * size_t(height) * 4; }

    uint8_t* pixels = nullptr;
    // Presentation time of the picture: milliseconds since the ring's stream
    // start (StreamStartMs) at which it was due.
    uint64_t timeMs = 0;
    int width = 0;
    int height = 0;
    // The slot index (count modulo ring size).
    int slot = -1;
    // The camera's own JPEG of exactly these pixels, when the picture came
    // as one and nothing has changed it since; whoever changes the pixels
    // drops it.
    zk::jpeg::SourceJpegPtr source;

private:
    friend class FGCB;
    std::shared_ptr<FrameRingStorage> m_storage;
};

class FGCB final : public ISampleGrabberCB {
public:
    // Slots in all, the pre-trigger slots included.
    static constexpr int kMaxSlots = 100;
    // The interval used when Reset is given one below kMinInterval.
    static constexpr uint32_t kDefaultInterval = 2000000;
    static constexpr uint32_t kMinInterval = 10000;
    static constexpr uint32_t kSnapshotTimeoutMs = 4000;
    // Source types as the camera value "type" gives them.
    static constexpr int kNetworkCamera = 4;

    // Timed work (pacing, throttle, snapshot wait) runs on `clock`; without
    // one, on the owning camera's clock, or the system clock without a camera.
    explicit FGCB(zk::Clock* clock = nullptr);
    ~FGCB() override;
    FGCB(const FGCB&) = delete;
    FGCB& operator=(const FGCB&) = delete;

    // ---- the camera and its source, set up by the camera (start) ----
    // The owning camera: its new-data event, source type, short name, key,
    // member list and audio queue.
    CCameraWnd* m_pCamera = nullptr;
    // Set while the ring is reset or absent: pictures are ignored. Also set by
    // every stop request before the ring is reset.
    std::atomic<bool> m_bStop {true};
    // The capture graph delivers YUY2 (copied into the ring at Reset).
    std::atomic<bool> m_bSourceYuy2 {false};
    // The capture device name and input channel ("input_port") of a shared
    // device, as the channel callback and the routing compare them.
    QString m_deviceName;
    std::atomic<int> m_inputChannel {0};
    // Leader of a shared local device: the device's crossbar (or none) and
    // the input now live. Both are used under the leader's group lock.
    CCrossbarRouting* m_pCrossbar = nullptr;
    int m_groupInput = 0;
    // The camera's network video connection thread, or none.
    std::atomic<CXServer*> m_pVideoConnection {nullptr};
    // Tests make slot allocation fail: called with each slot index before
    // its allocation; true fails it.
    std::function<bool(int slot)> m_failSlotAllocation;

    // ---- the callback ----
    long BufferCB(double sampleTime, uint8_t* buffer, long length) override;

    // ---- the ring ----
    // Stops the ring, frees its slots and forgets the conversion asked for;
    // true.
    bool Reset();
    // Stops the ring, then builds it for width x height at `interval` (100-ns
    // units) with `extra` pre-trigger ("movieroll") slots: size =
    // min(100, extra + base), base = fps / 2 from 12 frames/s, else 5.
    // Reads "fliph" and "flipv" from the camera's key. False (ring left
    // stopped and empty) when a slot cannot be allocated.
    bool Reset(int width, int height, uint32_t interval, int extra);

    // Pull sources: the next slot to fill when a picture is due and there is
    // room, stamped with the elapsed time; an empty view otherwise. Not
    // committed until CommitPulledFrame.
    FrameView NextWriteSlot();
    // Commits the slot NextWriteSlot gave (when the ring is still the same and
    // has room) and sets the camera's new-data event in every case.
    void CommitPulledFrame(FrameView& slot);

    // Decoded pictures: the conversion from `pixelFormat` (an AVPixelFormat)
    // at the ring's size to the ring's BGRX. False when none could be made;
    // asked for before the ring has a size, it is made by the Reset that
    // gives it one (until a stopping Reset()).
    bool CreateScaler(int pixelFormat);
    bool CreateScalerForRange(int pixelFormat, int colourRange);
    // Converts a decoded picture of the ring's size into the next slot and
    // commits it as BufferCB does, without the throttle. A picture whose
    // pixel format or colour range differs from the conversion's own gets a
    // conversion made for it (a decoder chooses its output format itself:
    // 4:2:2 JPEG, full-range H.264). Stopped, full and
    // early pictures are dropped before any conversion; so are pictures
    // before CreateScaler (not counted) and pictures of another size
    // (counted as offered).
    void PutDecodedPicture(const AVFrame* picture);
    // Compressed pictures decoded straight into the ring (`length` = the
    // ring's width * height * 4): when the ring runs and has room, `fill`
    // writes the picture into slot (write mod size), bottom-up unless
    // "flipv" is set, and BufferCB on that slot paces, mirrors, snapshots and
    // commits it (a picture BufferCB drops leaves the slot uncommitted). A
    // picture that would be dropped as early or for a full ring is counted
    // exactly as BufferCB counts it, without being decoded. NoSlot for a
    // camera leading group members (each member flips for itself) or another
    // size: the caller decodes into its own bitmap and calls BufferCB. The JPEG
    // from `source` is kept with the picture unless the ring turns or mirrors
    // it.
    SlotFillResult DecodeIntoSlot(long length, const SlotFill& fill, const SlotSource& source = {});
    // This ring as the JPEG hand-off reaches it (the ring must outlive it).
    JpegRingTarget JpegTarget();

    // The oldest unread frame. With `peek` the frame stays in the ring; else
    // it is consumed (read count + 1). False when nothing waits; `frame` may
    // be null when only consuming. The caller may draw into the frame's
    // pixels: a live frame they were lent to has its copy first.
    bool ReadFrame(FrameView* frame, bool peek);
    // Lends the pixels of `view` (from ReadFrame or PeekLastRead, of the
    // current ring) to a live frame, which copies them (into a buffer of
    // `pool`) only when a reader needs them. The slot's pixels stay as they
    // are until a writer refills the slot, the ring is reset or the camera
    // thread draws into them (ReadFrame, Reclaim): each of these takes them
    // back first. Null when the view is not of the current ring.
    std::shared_ptr<zk::live::LentPixels> Lend(
        const FrameView& view, std::shared_ptr<zk::live::FrameBufferPool> pool);
    // The pixels of `view` are about to change (drawn over): a live frame
    // they were lent to has its copy first.
    void Reclaim(const FrameView& view);
    // The last frame consumed (slot of read - 1, at least 0). False without a
    // ring or before the first frame.
    bool PeekLastRead(FrameView* frame);
    // Moves the read count back over up to "movieroll" - 1 frames from before
    // a trigger, never into a slot the writer may already have reused.
    void RewindPreTrigger();
    // Upright copy of the last frame consumed; null without a ring, while
    // stopped, or before the first frame.
    QImage GrabBitmap();
    // The next picture that arrives, upright; null after 4000 ms of the
    // clock without one.
    QImage RequestSnapshot();

    // The compressed pre-trigger history: nothing creates it, so it stays
    // empty.
    void ClearHistory() { }
    bool TakeHistoryFlag();
    bool GetHistoryEntry(int index, const uint8_t** data, uint32_t* size, QString* text,
        double* seconds) const;
    zk::HRESULT WriteHistoryAvi(const QString& path) const;

    // ---- what the camera and its threads read ----
    // Clock value (ms, 64-bit) of the first picture since the reset; frame
    // stamps count from it. 0 before the first picture.
    uint64_t StreamStartMs() const;
    int RingSize() const;
    int ExtraSlots() const;
    uint32_t Interval() const;
    int Width() const;
    int Height() const;
    // The ring format: width x height, bottom-up, 32 bits.
    zk::BITMAPINFOHEADER Format() const;
    // Pictures offered since the reset (early ones included), pictures
    // dropped as early, sum of the offered lengths.
    uint32_t Frames() const;
    int32_t Dropped() const;
    uint64_t Bytes() const;
    int64_t ReadCount() const;
    int64_t WriteCount() const;
    // The "Camera fps is actually" warning was logged (never cleared).
    bool Warned() const;

private:
    friend class CChannelGrabberCB;
    struct Ticket;
    static constexpr uint32_t kGroupLockTimeoutMs = 1000;

    zk::Clock& RingClock() const;
    // Reset() without forgetting the conversion a source asked for.
    void Empty();
    // The lease of `slot` of `storage`, taken out of it (ring lock held); the
    // caller takes the pixels back (LentPixels::TakeBack) outside the lock,
    // before it writes into the slot.
    static std::shared_ptr<zk::live::LentPixels> TakeLeaseLocked(FrameRingStorage& storage, int slot);
    // A view of slot `slot` of the current storage (ring lock held).
    FrameView SlotView(int slot) const;
    // The whole road of one picture: a pushed buffer, or (with `decoded`) a
    // decoded picture to convert into the slot. `throttle`: the source may be
    // slowed down once the rate warning was given.
    void Deliver(uint8_t* buffer, long length, bool throttle, const AVFrame* decoded,
        zk::jpeg::SourceJpegPtr source = nullptr);
    // Hands the picture to the members whose input is live and switches the
    // crossbar; false when this camera's input is not live or the group lock
    // could not be had (`timedOut`).
    bool RouteShared(uint8_t* buffer, long length, bool throttle, bool* timedOut);
    // Early pictures (ring lock held): whether one arriving at `now` is
    // dropped by the pacing, and its counting (true when the rate warning
    // is due, with the rate).
    bool EarlyLocked(uint64_t now) const;
    // The due time (ms since the stream start) of a picture the pacing
    // admits at `now`, moving the schedule on by one interval (ring lock
    // held).
    uint64_t NextDueLocked(uint64_t now);
    bool CountEarlyLocked(CCameraWnd* camera, double& actualRate);
    void Convert(const Ticket& ticket, const uint8_t* buffer, long length);
    // Mirror, snapshot and commit.
    void Finish(Ticket& ticket);
    // A picture dropped before the pacing still counts as offered.
    void CountPicture(long length);
    void Throttle();
    void LogOnce(bool& flag, const QString& text);
    QString LogSource() const;

    zk::Clock* m_pClock;
    mutable std::mutex m_lock;
    std::condition_variable_any m_snapshotArrived;

    std::shared_ptr<FrameRingStorage> m_storage;
    int64_t m_read = 0;
    int64_t m_write = 0;
    bool m_writing = false;
    uint32_t m_frames = 0;
    int32_t m_dropped = 0;
    uint64_t m_bytes = 0;
    bool m_warned = false;
    uint64_t m_dueTime = 0; // 100-ns units since the stream start
    uint64_t m_streamStart = 0;
    // The pacing's view of a camera slower than its interval: when the last
    // admitted picture came (ms since the stream start) and how many pictures
    // in a row came an interval or more after the one before.
    static constexpr int kSlowCameraPictures = 4;
    uint64_t m_lastAdmittedMs = 0;
    int m_spacedPictures = 0;
    int m_ringSize = 0;
    int m_extra = 0;
    uint32_t m_interval = kDefaultInterval;
    bool m_mirror = false;
    bool m_flip = false;
    bool m_yuy2 = false;
    // The conversion a decoding source asked for last (an AVPixelFormat, -1
    // for none, and an AVColorRange).
    int m_askedFormat = -1;
    int m_askedRange = 0;
    bool m_intervalLogged = false;
    bool m_lengthLogged = false;
    bool m_snapshotRequested = false;
    bool m_historyValid = false;
    QImage m_snapshot;
};

// The second callback of capture cards that deliver the pictures of all their
// channels through one callback, each picture starting with its channel
// number.
class CChannelGrabberCB final : public ISampleGrabberCB {
public:
    static constexpr uint32_t kCameraListTimeoutMs = 2000;

    CCameraWnd* m_pCamera = nullptr;

    // Hands the whole buffer to the last camera in the layout's list with the
    // owning camera's capture device name and the buffer's channel; 0 always.
    long BufferCB(double sampleTime, uint8_t* buffer, long length) override;
};
