/*
 * Carries camera pictures from the capture side to the readers through a ring of
 * upright-stored-backwards (bottom-up) BGRX slots. A sized Reset builds the ring; a picture is
 * then paced against a schedule, given the next write slot under the lock, converted outside it,
 * and made visible by a commit that advances the write count. Pull sources use NextWriteSlot and
 * CommitPulledFrame instead of Deliver. Readers follow with their own count and may lend a slot's
 * pixels to a live frame, which must be taken back before the slot is rewritten. Storage is
 * reference counted, so a Reset during a conversion or a read never pulls the memory away; such a
 * picture simply fails to commit.
 */
#include "camera/FGCB.h"
#include "platform/media/PackedScale.h"
#include "platform/process/MemoryPolicy.h"

#include "app/MainFrameAccess.h"
#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "camera/CameraHost.h"
#include "camera/CameraWnd.h"
#include "camera/PixelHelpers.h"
#include "remote/LiveFrame.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

using namespace zk;

// The slots of one ring geometry and what converts into them. Replaced as a
// whole by Reset; every thread holding a slot holds this object.
struct FrameRingStorage {
    FrameRingStorage() = default;
    // Copying is barred because the destructor frees the raw slot pointers; a copy would free them
    // twice.
    FrameRingStorage(const FrameRingStorage&) = delete;
    FrameRingStorage& operator=(const FrameRingStorage&) = delete;
    ~FrameRingStorage()
    {
        for (uint8_t* p : pixels)
            std::free(p);
    }

    int width = 0;
    int height = 0;
    // Size of one picture, width x height x 4. The allocation behind it can be larger, so lengths
    // are compared with this value.
    size_t bytes = 0;
    // Blocks from aligned_alloc, owned here and released with std::free.
    std::vector<uint8_t*> pixels;
    // Presentation times and the pictures' own JPEGs; written and read under
    // the ring lock.
    std::vector<uint64_t> times;
    // Null for a slot whose picture brought no JPEG or was changed after decoding.
    std::vector<zk::jpeg::SourceJpegPtr> sources;
    // The live frame each slot's pixels are lent to, if any (FGCB::Lend);
    // under the ring lock.
    std::vector<std::shared_ptr<zk::live::LentPixels>> leases;
    // Point sampling of a 4/3-size picture: source column and row of each
    // slot column and row.
    int sampleWidth = 0;
    int sampleHeight = 0;
    std::vector<int> sampleColumns;
    std::vector<int> sampleRows;
    // The decoded-picture conversion; replaced by CreateScaler, kept alive by
    // each picture using it.
    std::shared_ptr<SwsContext> scaler;
    // What the conversion was made for (an AVPixelFormat, an AVColorRange).
    int scalerFormat = -1;
    int scalerRange = 0;
};

namespace {

// Both the alignment of a slot and the unit its allocation is rounded up to.
constexpr size_t kSlotAlignment = 64;
// At this limit one slot takes 16384 x 16384 x 4 bytes, which is 1 GiB.
constexpr int kMaxDimension = 16384;

QString AppRoot()
{
    ICameraHost* host = CameraHost();
    const QString root = host ? host->RegistryRoot() : QString();
    return !root.isEmpty() ? root : kRegistryRoot;
}

// An upright QImage::Format_RGB32 copy of bottom-up BGRX rows.
QImage UprightImage(const uint8_t* pixels, int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    // A failed allocation gives a null image, which callers must expect.
    if (image.isNull())
        return image;
    const size_t stride = size_t(width) * 4;
    for (int y = 0; y < height; ++y) {
        auto* out = reinterpret_cast<uint32_t*>(image.scanLine(y));
        std::memcpy(out, pixels + size_t(height - 1 - y) * stride, stride);
        // The ring's fourth byte is not reliably set, while Format_RGB32 expects it to be 0xFF.
        for (int x = 0; x < width; ++x)
            out[x] |= 0xFF000000u;
    }
    return image;
}

// number * numerator / denominator rounded half away from zero, for the
// non-negative 64-bit values of the pull schedule.
uint64_t MulDiv64(uint64_t number, uint64_t numerator, uint64_t denominator)
{
    // The product is taken in 128 bits, so it cannot overflow before the division. The denominator
    // must not be zero.
    const unsigned __int128 product = (unsigned __int128)number * numerator;
    return uint64_t((product + denominator / 2) / denominator);
}

} // namespace

// A picture admitted into one slot: what the work outside the lock needs.
struct FGCB::Ticket {
    // Keeps the slot's memory alive when a Reset replaces the ring during the conversion, and lets
    // Finish tell that this happened.
    std::shared_ptr<FrameRingStorage> storage;
    // Held separately from the storage, since CreateScaler may replace the storage's conversion
    // while this picture still uses it.
    std::shared_ptr<SwsContext> scaler;
    uint8_t* pixels = nullptr;
    int slot = 0;
    // Presentation time in milliseconds, from the schedule and not from the clock.
    uint64_t stamp = 0;
    bool mirror = false;
    bool flip = false;
    bool yuy2 = false;
    bool snapshot = false;
    zk::jpeg::SourceJpegPtr source;
};

// ---------------------------------------------------------------------------
// FrameView

QImage FrameView::ToImage() const
{
    return pixels ? UprightImage(pixels, width, height) : QImage();
}

// ---------------------------------------------------------------------------
// FGCB

FGCB::FGCB(zk::Clock* clock)
    : m_pClock(clock)
{
}

FGCB::~FGCB()
{
    Reset();
}

// An explicitly given clock comes first, then the camera engine's, then the system's. All pacing
// goes through here, so times from different clocks never mix as long as the camera stays the
// same.
zk::Clock& FGCB::RingClock() const
{
    if (m_pClock)
        return *m_pClock;
    if (CCameraWnd* camera = m_pCamera)
        return camera->Engine()->clock;
    return SystemClock();
}

QString FGCB::LogSource() const
{
    CCameraWnd* camera = m_pCamera;
    return camera ? camera->ShortName() : QString();
}

// The flag is tested and set under the lock, so two threads cannot both report; the message itself
// goes out after the lock is released.
void FGCB::LogOnce(bool& flag, const QString& text)
{
    {
        std::lock_guard lock(m_lock);
        if (flag)
            return;
        flag = true;
    }
    LogMessage(LogSource(), text, 1);
}

bool FGCB::Reset()
{
    {
        std::lock_guard lock(m_lock);
        // Forgets the conversion a source asked for. The sized Reset calls Empty directly and so
        // keeps it, to build the conversion for the new size.
        m_askedFormat = -1;
    }
    Empty();
    return true;
}

void FGCB::Empty()
{
    std::shared_ptr<FrameRingStorage> old;
    std::vector<std::shared_ptr<zk::live::LentPixels>> leases;
    {
        std::lock_guard lock(m_lock);
        // Set together with taking the storage away, so a writer that passed its first unlocked
        // test is still turned back by the test under the lock.
        m_bStop = true;
        old = std::move(m_storage);
        // Swapping leaves the old storage with an empty list, so a thread still holding that
        // storage finds no lease to take back a second time.
        if (old)
            leases.swap(old->leases);
        m_ringSize = 0;
        m_read = m_write = 0;
        m_snapshotRequested = false;
        m_snapshot = QImage();
    }
    // Frames the slots were lent to copy them now (each lease keeps the
    // storage alive until then); the slots go when the last holder lets go
    // of them.
    for (const std::shared_ptr<zk::live::LentPixels>& lease : leases) {
        if (lease)
            lease->TakeBack();
    }
    // The slots come from the heap, which keeps freed blocks for the next
    // pictures: what a stopped or restarted ring frees goes back now.
    const bool freed = old.use_count() == 1;
    // With another holder left, the count was above one: the slots are then freed by that holder
    // later and memory is not given back here. With no old ring the count was zero, and nothing is
    // given back either.
    old.reset();
    if (freed)
        zk::GiveFreeMemoryBack();
}

// Empties the old ring first, builds the new one without the lock and publishes it in one locked
// step. A false return leaves the ring empty and stopped, so later pictures are dropped until a
// Reset succeeds.
bool FGCB::Reset(int width, int height, uint32_t interval, int extra)
{
    Empty();
    if (interval < kMinInterval) {
        LogOnce(m_intervalLogged,
            QStringLiteral("Frame interval %1 out of range, using %2").arg(interval).arg(kDefaultInterval));
        interval = kDefaultInterval;
    }
    if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension)
        return false;
    extra = std::max(extra, 0);
    // The interval is in units of 100 ns. At 333333 this gives 30 fps and a base of 15 slots, so
    // 10 extra make 25; at 1000000 it gives 10 fps, below 12, and the base is 5. The sum is capped
    // by kMaxSlots.
    const uint32_t fps = 10000000u / interval;
    const int base = fps >= 12 ? int(fps / 2) : 5;
    const int size = std::min(kMaxSlots, extra + base);

    bool mirror = false;
    bool flip = false;
    // The turn settings are read once per ring; a changed registry value takes effect at the next
    // Reset.
    if (CCameraWnd* camera = m_pCamera) {
        const QString key = camera->Engine()->KeyPath();
        mirror = GetRegDword(AppRoot(), key, QStringLiteral("fliph"), 0, KeyOpen::ExistingOnly) != 0;
        flip = GetRegDword(AppRoot(), key, QStringLiteral("flipv"), 0, KeyOpen::ExistingOnly) != 0;
    }

    auto storage = std::make_shared<FrameRingStorage>();
    storage->width = width;
    storage->height = height;
    storage->bytes = size_t(width) * size_t(height) * 4;
    storage->times.assign(size_t(size), 0);
    storage->sources.assign(size_t(size), nullptr);
    storage->leases.assign(size_t(size), nullptr);
    // aligned_alloc wants a size that is a multiple of the alignment: a 10 x 10 picture has 400
    // bytes and gets 448.
    const size_t allocation = (storage->bytes + kSlotAlignment - 1) / kSlotAlignment * kSlotAlignment;
    for (int i = 0; i < size; ++i) {
        // On failure the partly filled storage goes out of scope and frees the slots made so far.
        if (m_failSlotAllocation && m_failSlotAllocation(i))
            return false;
        auto* p = static_cast<uint8_t*>(std::aligned_alloc(kSlotAlignment, allocation));
        if (!p)
            return false;
        std::memset(p, 0, allocation);
        storage->pixels.push_back(p);
    }
    // The tables take the source pixel under the middle of each slot pixel. For a width of 300 the
    // source is 400 wide, and columns 0, 1, 2, 3 read source columns 0, 2, 3, 4; the last, 299,
    // reads 399, so no index leaves the source row.
    storage->sampleWidth = 4 * width / 3;
    storage->sampleHeight = 4 * height / 3;
    storage->sampleColumns.resize(size_t(width));
    storage->sampleRows.resize(size_t(height));
    for (int x = 0; x < width; ++x)
        storage->sampleColumns[size_t(x)] = int((int64_t(2 * x + 1) * storage->sampleWidth) / (2 * width));
    for (int y = 0; y < height; ++y)
        storage->sampleRows[size_t(y)] = int((int64_t(2 * y + 1) * storage->sampleHeight) / (2 * height));

    std::unique_lock lock(m_lock);
    m_storage = std::move(storage);
    m_ringSize = size;
    m_extra = extra;
    m_interval = interval;
    m_mirror = mirror;
    m_flip = flip;
    // Fixed for the life of the ring, so pictures on their way are not read in a changed format.
    m_yuy2 = m_bSourceYuy2;
    m_dropped = 0;
    m_frames = 0;
    m_bytes = 0;
    m_read = m_write = 0;
    m_dueTime = 0;
    m_streamStart = 0;
    m_lastAdmittedMs = 0;
    m_spacedPictures = 0;
    // Lets each new ring report an unexpected length once again.
    m_lengthLogged = false;
    m_snapshotRequested = false;
    m_snapshot = QImage();
    m_bStop = false;
    // A source that asked for its conversion before the ring had its size
    // (its connection thread starts before the ring is made) gets it now.
    const int format = m_askedFormat;
    const int range = m_askedRange;
    // CreateScalerForRange takes the lock itself, so it is released first. A failed conversion
    // does not make the Reset fail.
    lock.unlock();
    if (format >= 0)
        CreateScalerForRange(format, range);
    return true;
}

// The sample time is ignored; pictures are timed by their arrival on the ring's clock.
long FGCB::BufferCB(double sampleTime, uint8_t* buffer, long length)
{
    (void)sampleTime;
    if (buffer && length > 0)
        Deliver(buffer, length, true, nullptr);
    return 0;
}

// Takes either raw bytes or, with `decoded` set, a decoder's picture, for which buffer and length
// are not used. Raw pictures are routed to the sharing cameras before they take a slot; decoded
// ones only after conversion, since the others need plain pixels. The write count moves only at
// the commit in Finish, so one ring must have only one picture being filled at a time.
void FGCB::Deliver(uint8_t* buffer, long length, bool throttle, const AVFrame* decoded,
    zk::jpeg::SourceJpegPtr source)
{
    if (m_bStop)
        return;
    CCameraWnd* camera = m_pCamera;
    zk::Clock& clock = RingClock();
    const uint64_t now = clock.NowMs();

    // The stream start: this picture's time, or the audio queue's start when
    // audio came first, so that both share one time base.
    bool needStart;
    {
        std::lock_guard lock(m_lock);
        if (m_bStop || !m_storage)
            return;
        needStart = m_frames == 0;
    }
    uint64_t start = now;
    if (needStart && camera) {
        const AudioStreamStart audio = camera->Engine()->audioQueue.StreamStart();
        // An audio start later than this picture is ignored. With audio at 1000 ms and the first
        // picture at 1200, the stream starts at 1000 and the picture is stamped 200.
        if (audio.callbacks != 0 && audio.startMs <= now)
            start = audio.startMs;
    }

    if (!decoded) {
        bool timedOut = false;
        if (!RouteShared(buffer, length, throttle, &timedOut)) {
            // A picture lost to a busy group lock still counts as arrived; one that belongs to
            // another camera's channel does not count here.
            if (timedOut)
                CountPicture(length);
            return;
        }
    }

    Ticket ticket;
    std::shared_ptr<zk::live::LentPixels> lease;
    bool warn = false;
    double actualRate = 0;
    {
        std::lock_guard lock(m_lock);
        // Tested again because the lock was free in between and a Reset may have run.
        if (m_bStop || !m_storage || m_ringSize == 0)
            return;
        if (decoded) {
            // Without a conversion there is nothing to pace.
            if (!m_storage->scaler)
                return;
            // The byte count takes a decoded picture at its converted size.
            length = long(m_storage->bytes);
        }
        // Decided again under the lock; the schedule, in 100 ns units, begins at this picture's
        // distance from the stream start.
        if (m_frames == 0) {
            m_streamStart = start;
            m_dueTime = (now - start) * 10000;
        }
        if (EarlyLocked(now)) {
            warn = CountEarlyLocked(camera, actualRate);
        } else {
            // Taken before the room is checked: a picture dropped by a full ring still uses up its
            // place on the schedule, so those after it keep their times.
            const uint64_t due = NextDueLocked(now);
            // One slot is always left out. A ring of 25 holds at most 24 unread pictures, which
            // keeps the slot read last, the one PeekLastRead shows again, from being the next one
            // written.
            if (m_write - m_read < m_ringSize - 1) {
                ticket.storage = m_storage;
                ticket.slot = int(m_write % m_ringSize);
                ticket.pixels = m_storage->pixels[size_t(ticket.slot)];
                ticket.scaler = m_storage->scaler;
                ticket.stamp = due;
                ticket.mirror = m_mirror;
                ticket.flip = m_flip;
                ticket.yuy2 = m_yuy2;
                ticket.snapshot = m_snapshotRequested;
                ticket.source = std::move(source);
                lease = TakeLeaseLocked(*m_storage, ticket.slot);
            }
        }
        // Counts arrivals, whether the picture got a slot, came too early or met a full ring.
        ++m_frames;
        m_bytes += uint64_t(length);
    }
    if (warn)
        LogMessage(LogSource(), QString::asprintf("Camera fps is actually %5.2f", actualRate), 1);
    // Must come before the pixels are written and outside the lock: the live frame copies the old
    // picture out of the slot now.
    if (lease)
        lease->TakeBack();

    if (ticket.storage) {
        bool keep = true;
        if (decoded) {
            keep = false;
            const int w = ticket.storage->width;
            const int h = ticket.storage->height;
            // A decoded picture of another size is not scaled; the slot stays uncommitted and is
            // used again by the next picture.
            if (ticket.scaler && decoded->width == w && decoded->height == h) {
                zk::ScaleToPacked32(ticket.scaler.get(), decoded->data, decoded->linesize, h, ticket.pixels, w, h,
                    !ticket.flip);
                bool timedOut = false;
                // The other cameras copy from this slot while it is still private. Only when the
                // picture is this camera's own, too, is it committed. A timeout needs no counting,
                // as the picture was counted above.
                keep = RouteShared(ticket.pixels, long(ticket.storage->bytes), throttle, &timedOut);
            }
        } else if (buffer != ticket.pixels) {
            // Skipped when the buffer is the slot itself, as DecodeIntoSlot has then already put
            // the picture there.
            Convert(ticket, buffer, length);
        }
        if (keep)
            Finish(ticket);
    }

    if (throttle)
        Throttle();
}

// Returns this picture's stamp in milliseconds and moves the schedule on by one interval. The
// caller holds the lock.
uint64_t FGCB::NextDueLocked(uint64_t now)
{
    const uint64_t elapsed = now >= m_streamStart ? now - m_streamStart : 0;
    const uint64_t interval = m_interval;
    // Pictures that keep coming an interval or more apart are from a camera
    // slower than its setting: the schedule, one interval a picture, falls
    // behind them. A burst after a stall comes close together.
    const bool spaced
        = m_frames != 0 && (elapsed - std::min(elapsed, m_lastAdmittedMs)) * 10000 >= interval;
    // A single picture that comes closer than an interval starts the count over, so only an
    // unbroken run marks a slow camera.
    m_spacedPictures = spaced ? m_spacedPictures + 1 : 0;
    m_lastAdmittedMs = elapsed;
    uint64_t due = m_dueTime / 10000;
    // After a stall the schedule skips forward instead of rushing to catch
    // up; the pictures of a burst after it keep their places on it up to
    // 1.5 s behind. Those of a slower camera are stamped no more than two
    // intervals behind their arrival, as their clips last as long as they
    // were recorded.
    const uint64_t lag = m_spacedPictures >= kSlowCameraPictures
        ? std::max<uint64_t>(2 * interval / 10000, 1)
        : std::max<uint64_t>(2 * interval / 10000, 1500);
    // At an interval of 40 ms, with the schedule at 1000 and the clock at 4000, the schedule skips
    // in whole intervals to 2520, the first place within 1500 ms. For a slow camera the limit is
    // 80 ms and it skips to 3920.
    while (due < elapsed && elapsed - due > lag) {
        m_dueTime += interval;
        due = m_dueTime / 10000;
    }
    // Kept in 100 ns units, so intervals such as 333333 do not drift by rounding to milliseconds.
    m_dueTime += interval;
    return due;
}

// Early means the schedule is already two intervals or more ahead of the clock: at 40 ms and 1000
// ms elapsed, once the next place is at 1080 or later. The caller holds the lock.
bool FGCB::EarlyLocked(uint64_t now) const
{
    const uint64_t elapsed = now >= m_streamStart ? now - m_streamStart : 0;
    return m_dueTime / 10000 >= elapsed + 2 * (m_interval / 10000);
}

bool FGCB::CountEarlyLocked(CCameraWnd* camera, double& actualRate)
{
    ++m_dropped;
    // Judged after more than 300 pictures, for network cameras, and only until the first warning.
    // The flag set here also switches on Throttle.
    if (m_frames > 300 && !m_warned && camera && camera->Engine()->sourceType == kNetworkCamera) {
        const double r = double(m_dropped) / double(m_frames);
        if (r > 0.1) {
            m_warned = true;
            // The real rate follows from the share dropped: at a set 25 fps with a fifth of the
            // pictures dropped, 25 / 0.8 gives 31.25.
            actualRate = (10000000.0 / double(m_interval)) / (1.0 - r);
            return true;
        }
    }
    return false;
}

// Lets a decoder write straight into the next slot and saves a copy. Handled means the picture is
// dealt with, even if dropped; NoSlot means the caller has to decode elsewhere and deliver it by
// BufferCB; Failed means the decoder gave up, and the slot stays uncommitted.
SlotFillResult FGCB::DecodeIntoSlot(long length, const SlotFill& fill, const SlotSource& source)
{
    if (m_bStop)
        return SlotFillResult::Handled;
    CCameraWnd* camera = m_pCamera;
    if (camera) {
        // A camera that shares its device has to route pictures to the others, which this road
        // does not do. A group lock that cannot be had in time is treated the same.
        SemaphoreGuard group(camera->m_memberListSemaphore, kGroupLockTimeoutMs);
        if (!group || camera->m_members.size() > 1)
            return SlotFillResult::NoSlot;
    }
    const uint64_t now = RingClock().NowMs();
    std::shared_ptr<FrameRingStorage> storage;
    std::shared_ptr<zk::live::LentPixels> lease;
    uint8_t* pixels = nullptr;
    bool flip = false;
    bool warn = false;
    double actualRate = 0;
    {
        std::lock_guard lock(m_lock);
        if (m_bStop || !m_storage || m_ringSize == 0)
            return SlotFillResult::Handled;
        // Only a picture of exactly the ring's size can be decoded in place; others need the
        // conversions of Convert.
        if (length <= 0 || size_t(length) != m_storage->bytes)
            return SlotFillResult::NoSlot;
        // The first picture starts the stream (and may take the audio's
        // start): BufferCB's own road.
        if (m_frames != 0 && EarlyLocked(now)) {
            // Counted here because an early picture never reaches Deliver; the ones decoded below
            // are counted there.
            warn = CountEarlyLocked(camera, actualRate);
            ++m_frames;
            m_bytes += uint64_t(length);
        } else if (m_write - m_read >= m_ringSize - 1) {
            // A full ring drops the newest picture, as BufferCB would: it is
            // paced and counted, not decoded (the first picture always
            // finds room).
            NextDueLocked(now);
            ++m_frames;
            m_bytes += uint64_t(length);
        } else {
            storage = m_storage;
            const int slot = int(m_write % m_ringSize);
            pixels = m_storage->pixels[size_t(slot)];
            lease = TakeLeaseLocked(*m_storage, slot);
            flip = m_flip;
        }
    }
    // Dropped before decoding, which spares the decoder's work; the pace of a polled connection is
    // still held.
    if (!storage) {
        if (warn)
            LogMessage(LogSource(), QString::asprintf("Camera fps is actually %5.2f", actualRate), 1);
        Throttle();
        return SlotFillResult::Handled;
    }
    if (lease)
        lease->TakeBack();
    // After a success Deliver picks the same slot, since the write count has not moved, and finds
    // nothing to convert. Should a Reset come between, the local storage keeps these pixels valid
    // and they are converted into the new ring like any other buffer.
    if (!fill(pixels, ptrdiff_t(storage->width) * 4, !flip))
        return SlotFillResult::Failed;
    // BufferCB's road, with the picture's own JPEG when it stays upright.
    Deliver(pixels, length, true, nullptr, source && !flip ? source() : nullptr);
    return SlotFillResult::Handled;
}

// The closures hold a plain pointer to this ring, so the ring must outlive the target.
JpegRingTarget FGCB::JpegTarget()
{
    JpegRingTarget target;
    target.fillNextSlot = [this](long length, const SlotFill& fill, const SlotSource& source) {
        return DecodeIntoSlot(length, fill, source);
    };
    target.bufferCallback = [this](uint8_t* pixels, long length) { BufferCB(-1.0, pixels, length); };
    target.setInputChannel = [this](int channel) { m_inputChannel = channel; };
    return target;
}

// Returns true when this camera should keep the picture. With more than one member it hands the
// picture to the others on the current channel and then switches the crossbar to the next channel
// in use. False with `timedOut` set means the member list could not be had.
bool FGCB::RouteShared(uint8_t* buffer, long length, bool throttle, bool* timedOut)
{
    CCameraWnd* camera = m_pCamera;
    if (!camera)
        return true;
    SemaphoreGuard group(camera->m_memberListSemaphore, kGroupLockTimeoutMs);
    if (!group) {
        *timedOut = true;
        return false;
    }
    if (camera->m_members.size() <= 1)
        return true;
    const int cur = m_groupInput;
    // Stands for "no other channel found", so input channels are expected below 999.
    int low = 999;
    int next = cur;
    for (auto it = camera->m_members.rbegin(); it != camera->m_members.rend(); ++it) {
        CCameraWnd* member = *it;
        if (!member)
            continue;
        FGCB& ring = member->Engine()->frameRing;
        const int channel = ring.m_inputChannel;
        if (channel == cur) {
            // This camera is passed over because the return value tells its own Deliver to keep
            // the picture.
            if (member != camera)
                ring.Deliver(buffer, length, throttle, nullptr);
            continue;
        }
        low = std::min(low, channel);
        // Finds the nearest higher channel, and failing that the lowest. With channels 0, 2 and 3
        // in use, 0 leads to 2, 2 to 3, and 3 back to 0.
        if (channel > cur && (next == cur || next > channel))
            next = channel;
    }
    if (next == cur && low < 999)
        next = low;
    // Without a crossbar the current input stays as it is, so the note of it never runs ahead of
    // the device.
    if (next != cur && m_pCrossbar) {
        m_pCrossbar->SetInputIndex(next);
        m_groupInput = next;
    }
    // Compared with the channel the picture was taken on, not the one just switched to.
    return m_inputChannel == cur;
}

// The source layout is told from the length alone. For a 480 x 360 ring a slot has 691200 bytes:
// YUY2 of that size has 345600, RGB24 518400, BGRX at 640 x 480 has 1228800 and at 960 x 720 has
// 2764800. Runs without the lock on a slot that is not yet committed.
void FGCB::Convert(const Ticket& ticket, const uint8_t* buffer, long length)
{
    const FrameRingStorage& s = *ticket.storage;
    const int w = s.width;
    const int h = s.height;
    const ptrdiff_t stride = ptrdiff_t(w) * 4;
    const int64_t frame = int64_t(s.bytes);
    uint8_t* first = ticket.pixels;
    // The last row in memory is the top of the picture. Starting here with a negative stride turns
    // a top-down source into the ring's bottom-up order.
    uint8_t* last = first + (h - 1) * stride;

    if (ticket.yuy2) {
        if (length == frame / 2) {
            if (ticket.flip)
                pixels::ConvertYuy2ToRgb32(first, stride, buffer, 2 * w, w / 2, h);
            else
                pixels::ConvertYuy2ToRgb32(last, -stride, buffer, 2 * w, w / 2, h);
            return;
        }
        if (length == frame) {
            // Twice the height: every second row.
            pixels::ConvertYuy2ToRgb32(last, -stride, buffer, 4 * w, w / 2, h);
            return;
        }
        if (length == 2 * frame) {
            // Twice the size: every second pixel pair of every second row.
            pixels::ConvertYuy2ToRgb32Half(last, -stride, buffer, 8 * w, w / 2, h);
            return;
        }
    } else {
        if (length == frame) {
            // BGRX sources already come bottom-up, so the plain case is a straight copy and a flip
            // reverses the rows.
            if (ticket.flip) {
                for (int y = 0; y < h; ++y)
                    std::memcpy(first + y * stride, buffer + (h - 1 - y) * stride, size_t(stride));
            } else {
                pixels::CopyQwords(first, buffer, s.bytes);
            }
            return;
        }
        if (length == 4 * frame) {
            // 2 x 2 boxes of a picture twice the size, averaged straight into
            // the slot: the source may be read-only capture memory.
            const ptrdiff_t srcStride = 2 * stride;
            for (int y = 0; y < h; ++y) {
                // Each output row averages source rows 2y and 2y + 1.
                const uint8_t* a = buffer + 2 * y * srcStride;
                pixels::AverageRgb32Boxes(first + y * stride, a, a + srcStride, w);
            }
            return;
        }
        // The row length comes from the ring's sample width, so it matches the column and row
        // tables made in Reset.
        if (length == 16 * frame / 9) {
            // Four thirds of the size: point sampling.
            const ptrdiff_t srcStride = ptrdiff_t(s.sampleWidth) * 4;
            for (int y = 0; y < h; ++y) {
                const auto* row
                    = reinterpret_cast<const uint32_t*>(buffer + s.sampleRows[size_t(y)] * srcStride);
                auto* out = reinterpret_cast<uint32_t*>(first + y * stride);
                for (int x = 0; x < w; ++x)
                    out[x] = row[s.sampleColumns[size_t(x)]];
            }
            return;
        }
        if (length == 3 * frame / 4) {
            if (ticket.flip)
                pixels::ConvertRgb24ToRgb32(last, -stride, buffer, 3 * w, w, h);
            else
                pixels::ConvertRgb24ToRgb32(first, stride, buffer, 3 * w, w, h);
            return;
        }
    }
    // Any other length: the slot keeps its previous picture.
    LogOnce(m_lengthLogged,
        QString::asprintf("Unexpected picture length %ld for %dx%d", length, w, h));
}

// Does the slow work on the private slot first, then commits in a short locked step.
void FGCB::Finish(Ticket& ticket)
{
    const FrameRingStorage& s = *ticket.storage;
    if (ticket.mirror)
        pixels::MirrorRows(ticket.pixels, s.width, s.height, ptrdiff_t(s.width) * 4);
    QImage snapshot;
    // Made after mirroring, so the snapshot shows the picture as readers get it.
    if (ticket.snapshot)
        snapshot = UprightImage(ticket.pixels, s.width, s.height);
    bool committed = false;
    {
        std::lock_guard lock(m_lock);
        // If the ring was replaced or stopped during the conversion, the picture is discarded with
        // its old storage.
        if (m_storage == ticket.storage && !m_bStop) {
            m_storage->times[size_t(ticket.slot)] = ticket.stamp;
            // A turned or mirrored picture is no longer its JPEG.
            m_storage->sources[size_t(ticket.slot)]
                = ticket.mirror || ticket.flip ? nullptr : std::move(ticket.source);
            // This makes the slot visible to readers, so its time and JPEG have to be in place
            // before it.
            ++m_write;
            committed = true;
            // Asked again, because the waiting caller may have timed out while the image was being
            // made.
            if (m_snapshotRequested && !snapshot.isNull()) {
                m_snapshot = std::move(snapshot);
                m_snapshotRequested = false;
                m_snapshotArrived.notify_all();
            }
        }
    }
    if (committed) {
        // Wakes the camera only for a real commit, with the ring lock already released.
        if (CCameraWnd* camera = m_pCamera)
            camera->m_newDataEvent.Set();
    }
}

// For pictures that arrived but could not be brought to a ring because a lock timed out; a
// negative length adds no bytes.
void FGCB::CountPicture(long length)
{
    std::lock_guard lock(m_lock);
    ++m_frames;
    m_bytes += uint64_t(std::max(length, 0L));
}

void FGCB::Throttle()
{
    uint32_t interval;
    {
        std::lock_guard lock(m_lock);
        // Nothing is slowed until CountEarlyLocked has found the camera too fast.
        if (!m_warned)
            return;
        interval = m_interval;
    }
    // Only a connection that polls picture by picture is slowed: a stream
    // goes on at the camera's rate whatever its reader does, and a reader
    // that sleeps leaves the pictures queued in the socket, ever later.
    CXServer* connection = m_pVideoConnection;
    if (!connection || !connection->Polling() || connection->m_bReadingWindowsMedia)
        return;
    // Two thirds of an interval: 400000 gives 26 ms.
    RingClock().Sleep(2 * (interval / 10000) / 3);
}

// The first half of the pull road: returns the slot to fill, or an empty view when no picture is
// due, the ring is full or it is stopped. Nothing is reserved, so the slot must be committed
// before the next one is asked for.
FrameView FGCB::NextWriteSlot()
{
    if (m_bStop)
        return {};
    const uint64_t now = RingClock().NowMs();
    FrameView view;
    std::shared_ptr<zk::live::LentPixels> lease;
    {
        std::lock_guard lock(m_lock);
        if (m_bStop || !m_storage || m_ringSize == 0)
            return {};
        // Until the first commit each call that gets this far moves the start, so time zero is
        // when the first picture was really pulled.
        if (m_frames == 0)
            m_streamStart = now;
        const uint64_t elapsed = now >= m_streamStart ? now - m_streamStart : 0;
        // At an interval of 400000 and 100 ms elapsed this gives 3: a fourth picture is let
        // through while three are counted, and a fifth is refused.
        const uint64_t due = MulDiv64(elapsed + m_interval / 20000, 10000, m_interval);
        if (due < m_frames)
            return {};
        if (m_write - m_read >= m_ringSize - 1)
            return {};
        view = SlotView(int(m_write % m_ringSize));
        // SlotView filled in the slot's previous time and JPEG; both are replaced, as they belong
        // to the old picture.
        view.timeMs = elapsed;
        view.source = nullptr;
        lease = TakeLeaseLocked(*m_storage, view.slot);
    }
    if (lease)
        lease->TakeBack();
    return view;
}

void FGCB::CommitPulledFrame(FrameView& slot)
{
    {
        std::lock_guard lock(m_lock);
        // A view from an earlier ring, or one whose slot is no longer the next to write, is
        // ignored.
        if (slot.m_storage && slot.m_storage == m_storage && !m_bStop
            && m_write - m_read < m_ringSize - 1 && int(m_write % m_ringSize) == slot.slot) {
            m_storage->times[size_t(slot.slot)] = slot.timeMs;
            m_storage->sources[size_t(slot.slot)] = nullptr;
            ++m_write;
            ++m_frames;
        }
    }
    // Lets go of the storage and makes a second commit of the same view harmless to the counts.
    // The event below is set even when the commit was refused, so a woken reader may find no new
    // picture.
    slot = FrameView();
    if (CCameraWnd* camera = m_pCamera)
        camera->m_newDataEvent.Set();
}

bool FGCB::CreateScaler(int pixelFormat)
{
    return CreateScalerForRange(pixelFormat, AVCOL_RANGE_UNSPECIFIED);
}

bool FGCB::CreateScalerForRange(int pixelFormat, int colourRange)
{
    int w;
    int h;
    {
        std::lock_guard lock(m_lock);
        // Noted before the size is known, so that a request made ahead of the ring is carried out
        // by the sized Reset, even though this call returns false.
        m_askedFormat = pixelFormat;
        m_askedRange = colourRange;
        if (!m_storage)
            return false;
        w = m_storage->width;
        h = m_storage->height;
    }
    // The full-range ("J") formats are their plain formats read at full range.
    AVPixelFormat source = AVPixelFormat(pixelFormat);
    bool fullRange = colourRange == AVCOL_RANGE_JPEG;
    for (const auto& [full, plain] : {std::pair {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV420P},
             std::pair {AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUV422P},
             std::pair {AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_YUV444P}}) {
        if (source == full) {
            source = plain;
            fullRange = true;
        }
    }
    // Source and target have the same size; only the pixel format changes. BGRA matches the byte
    // order of the slots.
    SwsContext* context = sws_getContext(
        w, h, source, w, h, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (context && fullRange) {
        int* inverse = nullptr;
        int* table = nullptr;
        int srcRange = 0;
        int dstRange = 0;
        int brightness = 0;
        int contrast = 0;
        int saturation = 0;
        // Only the source range is changed to full; the other details are read first and written
        // back as they were.
        if (sws_getColorspaceDetails(context, &inverse, &srcRange, &table, &dstRange, &brightness,
                &contrast, &saturation)
            >= 0)
            sws_setColorspaceDetails(context, inverse, 1, table, dstRange, brightness, contrast, saturation);
    }
    std::shared_ptr<SwsContext> scaler(context, [](SwsContext* c) { sws_freeContext(c); });
    std::lock_guard lock(m_lock);
    // The lock was free while the context was built, so a ring of another size may have taken the
    // place of the one it was made for.
    if (!m_storage || m_storage->width != w || m_storage->height != h)
        return false;
    m_storage->scaler = context ? scaler : nullptr;
    // Holds the format as asked for, not the plain one put in its place. PutDecodedPicture
    // compares it with the picture's own format, and a full-range picture would otherwise force a
    // rebuild every time.
    m_storage->scalerFormat = context ? pixelFormat : -1;
    m_storage->scalerRange = colourRange;
    return context != nullptr;
}

void FGCB::PutDecodedPicture(const AVFrame* picture)
{
    if (!picture || !picture->data[0])
        return;
    bool rebuild = false;
    {
        std::lock_guard lock(m_lock);
        // Only an existing conversion is adapted, when the stream changes format or range; without
        // one, Deliver drops the picture.
        rebuild = m_storage && m_storage->scaler
            && (m_storage->scalerFormat != picture->format
                || m_storage->scalerRange != picture->color_range);
    }
    if (rebuild)
        CreateScalerForRange(picture->format, picture->color_range);
    Deliver(nullptr, 0, false, picture);
}

// Needs the lock held, a ring present and a slot number within it. The view shares the storage, so
// its pixels outlive a Reset, but the writer may still reuse the slot once it has been read.
FrameView FGCB::SlotView(int slot) const
{
    FrameView view;
    view.m_storage = m_storage;
    view.slot = slot;
    view.pixels = m_storage->pixels[size_t(slot)];
    view.width = m_storage->width;
    view.height = m_storage->height;
    view.timeMs = m_storage->times[size_t(slot)];
    view.source = m_storage->sources[size_t(slot)];
    return view;
}

// A null `frame` without `peek` simply skips one picture; with `peek` it only asks whether one is
// waiting.
bool FGCB::ReadFrame(FrameView* frame, bool peek)
{
    std::shared_ptr<zk::live::LentPixels> lease;
    {
        std::lock_guard lock(m_lock);
        if (!m_storage || m_ringSize == 0 || m_read == m_write)
            return false;
        if (frame) {
            *frame = SlotView(int(m_read % m_ringSize));
            // After a rewind a slot can be read a second time while still lent; the earlier frame
            // makes its copy before this call returns.
            lease = TakeLeaseLocked(*m_storage, frame->slot);
        }
        if (!peek)
            ++m_read;
    }
    if (lease)
        lease->TakeBack();
    return true;
}

std::shared_ptr<zk::live::LentPixels> FGCB::TakeLeaseLocked(FrameRingStorage& storage, int slot)
{
    if (slot < 0 || size_t(slot) >= storage.leases.size())
        return nullptr;
    // Moving leaves the entry null, so a lease is taken back by one caller only. TakeBack itself
    // is left to that caller, after it releases the lock.
    return std::move(storage.leases[size_t(slot)]);
}

// Returns null when the view is empty or comes from a ring since replaced; the caller then has no
// lent pixels to work with.
std::shared_ptr<zk::live::LentPixels> FGCB::Lend(
    const FrameView& view, std::shared_ptr<zk::live::FrameBufferPool> pool)
{
    std::shared_ptr<zk::live::LentPixels> lease;
    std::shared_ptr<zk::live::LentPixels> earlier;
    {
        std::lock_guard lock(m_lock);
        if (!view.pixels || !view.m_storage || view.m_storage != m_storage || view.slot < 0
            || size_t(view.slot) >= m_storage->leases.size())
            return nullptr;
        // The storage stays alive while the pixels are lent; a Reset takes
        // every lease back, so the two never keep each other alive for long.
        lease = std::make_shared<zk::live::LentPixels>(
            view.pixels, view.Bytes(), view.m_storage, std::move(pool));
        earlier = std::exchange(m_storage->leases[size_t(view.slot)], lease);
    }
    // A slot lent again (its last frame shown once more): the earlier frame
    // keeps the same pixels, copied.
    if (earlier)
        earlier->TakeBack();
    return lease;
}

// Works on the view's own storage, even when that is no longer the current one; a ring that was
// emptied has no leases left to find.
void FGCB::Reclaim(const FrameView& view)
{
    std::shared_ptr<zk::live::LentPixels> lease;
    {
        std::lock_guard lock(m_lock);
        if (view.m_storage)
            lease = TakeLeaseLocked(*view.m_storage, view.slot);
    }
    if (lease)
        lease->TakeBack();
}

bool FGCB::PeekLastRead(FrameView* frame)
{
    std::lock_guard lock(m_lock);
    // Before the first commit, slot 0 may be the one the writer is filling.
    if (!m_storage || m_ringSize == 0 || m_write == 0)
        return false;
    // With 26 pictures read from a ring of 25, the last was number 25, in slot 0. Before the first
    // read this gives slot 0 as well. The read count stays as it is.
    if (frame) {
        *frame = SlotView(int(std::max<int64_t>(m_read - 1, 0) % m_ringSize));
    }
    return true;
}

// Moves the reader back over pictures it has already seen, so a recording can begin before its
// trigger.
void FGCB::RewindPreTrigger()
{
    std::lock_guard lock(m_lock);
    if (m_ringSize == 0)
        return;
    // With 25 slots, 10 extra, 100 read and 103 written, the reader goes back 9, to 91. With 120
    // written only 4 places are free, so it goes back 4. The second limit keeps the unread count
    // within what the ring can hold; a negative result, as with no extra slots, moves nothing.
    const int64_t back = std::min<int64_t>(std::min<int64_t>(m_read, m_extra) - 1,
        int64_t(m_ringSize) - 1 - (m_write - m_read));
    m_read -= std::max<int64_t>(0, back);
}

QImage FGCB::GrabBitmap()
{
    FrameView frame;
    // The view keeps the storage alive while the image is copied without the lock.
    if (m_bStop || !PeekLastRead(&frame))
        return {};
    return frame.ToImage();
}

// Blocks until a picture admitted after the request is committed, or until the timeout, when the
// returned image is null.
QImage FGCB::RequestSnapshot()
{
    std::unique_lock lock(m_lock);
    m_snapshot = QImage();
    m_snapshotRequested = true;
    RingClock().WaitFor(lock, m_snapshotArrived, kSnapshotTimeoutMs, [this] { return !m_snapshot.isNull(); });
    // Withdrawn after a timeout too, so that later pictures are not copied for nobody.
    m_snapshotRequested = false;
    QImage image = std::move(m_snapshot);
    m_snapshot = QImage();
    return image;
}

bool FGCB::TakeHistoryFlag()
{
    // Reading the flag clears it, so one caller sees each setting of it.
    std::lock_guard lock(m_lock);
    return std::exchange(m_historyValid, false);
}

bool FGCB::GetHistoryEntry(int, const uint8_t**, uint32_t*, QString*, double*) const
{
    return false;
}

zk::HRESULT FGCB::WriteHistoryAvi(const QString&) const
{
    return E_FAIL;
}

uint64_t FGCB::StreamStartMs() const
{
    std::lock_guard lock(m_lock);
    return m_streamStart;
}

int FGCB::RingSize() const
{
    std::lock_guard lock(m_lock);
    return m_ringSize;
}

int FGCB::ExtraSlots() const
{
    std::lock_guard lock(m_lock);
    return m_extra;
}

uint32_t FGCB::Interval() const
{
    std::lock_guard lock(m_lock);
    return m_interval;
}

// Zero while there is no ring, as is the height.
int FGCB::Width() const
{
    std::lock_guard lock(m_lock);
    return m_storage ? m_storage->width : 0;
}

int FGCB::Height() const
{
    std::lock_guard lock(m_lock);
    return m_storage ? m_storage->height : 0;
}

zk::BITMAPINFOHEADER FGCB::Format() const
{
    std::lock_guard lock(m_lock);
    return m_storage ? MakeRgb32Header(m_storage->width, m_storage->height) : BITMAPINFOHEADER {};
}

uint32_t FGCB::Frames() const
{
    std::lock_guard lock(m_lock);
    return m_frames;
}

// Counts the pictures that came too early; those turned away by a full ring are not in it.
int32_t FGCB::Dropped() const
{
    std::lock_guard lock(m_lock);
    return m_dropped;
}

uint64_t FGCB::Bytes() const
{
    std::lock_guard lock(m_lock);
    return m_bytes;
}

// Runs on without wrapping at the ring size; the slot is this count modulo the size. A rewind can
// lower it.
int64_t FGCB::ReadCount() const
{
    std::lock_guard lock(m_lock);
    return m_read;
}

int64_t FGCB::WriteCount() const
{
    std::lock_guard lock(m_lock);
    return m_write;
}

bool FGCB::Warned() const
{
    std::lock_guard lock(m_lock);
    return m_warned;
}

// ---------------------------------------------------------------------------
// CChannelGrabberCB

long CChannelGrabberCB::BufferCB(double sampleTime, uint8_t* buffer, long length)
{
    (void)sampleTime;
    CCameraWnd* owner = m_pCamera;
    IMainFrame* frame = CameraMainFrame();
    if (!owner || !buffer || length < 1 || !frame)
        return 0;
    // The picture's first byte carries the number of the channel it was taken on.
    const int channel = buffer[0];
    FGCB& ownRing = owner->Engine()->frameRing;
    ILayoutWnd& layout = frame->Layout();
    SemaphoreGuard list(layout.CameraListSemaphore(), kCameraListTimeoutMs);
    if (!list) {
        // With the camera list unavailable the picture is lost, and is counted on the owner's ring
        // since its real target is unknown.
        ownRing.CountPicture(length);
        return 0;
    }
    const QString device = ownRing.m_deviceName;
    const std::vector<CCameraWnd*>& cameras = layout.CameraList();
    for (auto it = cameras.rbegin(); it != cameras.rend(); ++it) {
        FGCB& ring = (*it)->Engine()->frameRing;
        // The device name must match as well as the channel, since another device can use the same
        // number. The search runs from the end of the list and stops at the first match, so one
        // camera gets the picture.
        if (ring.m_deviceName == device && ring.m_inputChannel == channel) {
            ring.BufferCB(-1, buffer, length);
            break;
        }
    }
    return 0;
}
