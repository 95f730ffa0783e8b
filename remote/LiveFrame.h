#pragma once
// A live frame as it changes hands from a producer (the camera thread) to
// the web connections that stream it, and the client interface the producer
// hands frames and audio to.
//
// The producer copies a picture once into a Frame, only when some client
// wants one, and gives every client the same std::shared_ptr<const Frame>.
// A producer that keeps the picture unchanged for a while (a camera's frame
// ring) lends it instead (LentPixels): the producer's own JPEG (its size
// and quality) is encoded from the lent pixels where they lie, and the
// frame copies them once for any other variant (a scale or another
// quality, which may take far longer than the copy) or a reader that keeps
// the pixels (Pixels()). A producer taking its memory back so never waits
// for more than its own encoding or one copy.
// The frame is immutable apart from its cache of JPEG variants: the first
// connection thread that needs a variant (output size and quality) encodes
// it and the others reuse it, so one picture is encoded once per variant
// however many clients watch it.
//
// A frame may instead hold a YUV 4:2:0 picture at JPEG levels (a decoded
// clip's): JPEGs at its own size are made from the planes, and the BGRX
// rows are made from them once, the first time a reader asks for them.
//
// Readers that already wait for their next picture when the producer hands
// a frame over are asked through Offer: the first one for a variant is
// promised it and woken to make it, the others sleep on until it is made
// and are told once, by its maker (which may then send their parts itself,
// remote/LiveStream.h). A variant that is there already (made, or the
// camera's own JPEG) goes the same way: the first reader is woken to pass
// it on (Deliver), the others sleep on until it does. Whoever passes a
// variant on also tells the readers that come to wait meanwhile, so a
// picture wakes one or two readers, not every one. A reader not waiting
// then (still sending its last picture) asks Jpeg() when it comes for the
// frame.
//
// Threading: a Frame may be read by any number of threads. Jpeg(), Offer,
// Making, Deliver and Forgo take the frame's own lock briefly; the encoder runs
// outside it while other threads asking for the same variant in Jpeg() wait
// on that variant. Those go straight to sleep on the variant's futex,
// without spinning or yielding first: an encode takes far longer than a spin
// would last. Waiters of Offer are woken with no frame lock held. A caller
// may hold its own lock across Offer and Making (its lock, then the frame's).

#include "platform/media/Bitmap.h"
#include "platform/media/JpegDecoder.h"
#include "platform/media/JpegEncoder.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zk::live {

// The encoded bytes of one variant, shared by every connection sending it.
using JpegBytes = std::shared_ptr<const std::vector<uint8_t>>;

class Frame;
struct JpegKey;

// A reader waiting for a variant another reader makes: told once it is made
// (`jpeg`, null when the encoding failed), or once the reader it was
// promised to lets it go (`jpeg` null). Called on the maker's thread with no
// lock of the frame held; must not block.
class JpegWaiter {
public:
    virtual ~JpegWaiter() = default;
    virtual void JpegReady(const Frame& frame, const JpegKey& key, const JpegBytes& jpeg) = 0;
};
using JpegWaiterPtr = std::shared_ptr<JpegWaiter>;

// What a frame answers a reader that waits for its next picture (Offer).
enum class JpegOffer {
    // The frame keeps no more variants (the reader makes its own), or the
    // encoding failed: wake the reader.
    Ready,
    // The JPEG is there and the reader is to pass it on to the readers that
    // wait for it after it (Deliver, or Forgo if it never takes the frame);
    // wake the reader.
    Deliver,
    // Nobody makes it yet: the reader is promised it; wake the reader.
    Promised,
    // Another reader is promised it or makes it: the waiter is woken when
    // it is done.
    Wait,
};

struct JpegKey {
    int width = 0;
    int height = 0;
    int quality = 0;
    bool operator==(const JpegKey&) const = default;
};

// Pixel buffers of frames that have been let go, kept for the next frames
// of the same size: a producer then does not map, fault in and unmap fresh
// memory for every frame. Any thread.
class FrameBufferPool {
public:
    static constexpr size_t kMaxFree = 4;

    std::unique_ptr<uint8_t[]> Take(size_t bytes)
    {
        {
            std::lock_guard lock(m_mutex);
            if (bytes == m_bytes && !m_free.empty()) {
                std::unique_ptr<uint8_t[]> buffer = std::move(m_free.back());
                m_free.pop_back();
                return buffer;
            }
        }
        return std::make_unique_for_overwrite<uint8_t[]>(bytes);
    }
    void Give(std::unique_ptr<uint8_t[]> buffer, size_t bytes)
    {
        std::lock_guard lock(m_mutex);
        if (bytes != m_bytes) {
            m_free.clear();
            m_bytes = bytes;
        }
        if (m_free.size() < kMaxFree)
            m_free.push_back(std::move(buffer));
    }

private:
    std::mutex m_mutex;
    size_t m_bytes = 0;
    std::vector<std::unique_ptr<uint8_t[]>> m_free;
};

// Pixels a producer lends a frame instead of copying them: memory of the
// producer's (a frame ring's slot) that stays as it is until the producer
// takes it back. A reader that only reads them for a while (an encoder)
// reads them where they lie (Read); the frame copies them out only when a
// reader asks to keep them (Pixels), which readers served by the camera's
// own JPEG or encoding the frame never do. A producer taking its memory back
// from a frame that still lives and has no copy yet makes the copy for it
// first, so the frame's pixels never change under it.
//
// Threading: any thread; one lock guards the lent memory, the copy, the
// readers of the lent memory and the states. The copy is made under it, and
// TakeBack waits there for the readers of the lent memory to finish (a
// reader then goes to the copy), so a producer that took its memory back may
// write into it at once. A reader holds no lock while it reads; a producer
// takes memory back when it refills it, a ring's turn after lending it, when
// it lends it again, or for a signal-lost notice or a reset. Readers of the
// lent memory are kept to work the producer itself asks for (Frame::Encode).
class LentPixels {
public:
    // `pixels`: `bytes` of the producer's, unchanged until TakeBack. `owner`
    // keeps that memory alive until then. Copies come from `pool` (when
    // given), which gets them back.
    LentPixels(const uint8_t* pixels, size_t bytes, std::shared_ptr<const void> owner,
        std::shared_ptr<FrameBufferPool> pool)
        : m_lent(pixels)
        , m_bytes(bytes)
        , m_owner(std::move(owner))
        , m_pool(std::move(pool))
    {
    }
    ~LentPixels() { GiveCopyBack(); }
    LentPixels(const LentPixels&) = delete;
    LentPixels& operator=(const LentPixels&) = delete;

    // The frame's copy of the pixels, made now when there is none yet. Valid
    // until Release.
    const uint8_t* Pixels()
    {
        std::lock_guard lock(m_mutex);
        CopyLocked();
        return m_copy.get();
    }
    // Runs `use` on the pixels and returns what it returns: on the lent
    // memory itself while it is lent (TakeBack waits until `use` is done),
    // without copying it; on the frame's copy once there is one.
    bool Read(const std::function<bool(const uint8_t*)>& use)
    {
        const uint8_t* lent = BeginRead();
        if (!lent)
            return use(Pixels());
        struct EndOnReturn {
            LentPixels& pixels;
            ~EndOnReturn() { pixels.EndRead(); }
        } end {*this};
        return use(lent);
    }
    // The producer takes its memory back, once its readers are done: a
    // frame that still holds the pixels gets its copy first. Later calls do
    // nothing.
    void TakeBack()
    {
        std::shared_ptr<const void> owner;
        {
            std::unique_lock lock(m_mutex);
            m_takingBack = true;
            m_readsDone.wait(lock, [this] { return m_readers == 0; });
            if (!m_released)
                CopyLocked();
            m_lent = nullptr;
            owner = std::move(m_owner);
        }
    }
    // The frame lets go: no copy is made for it any more, and its copy goes
    // back to the pool.
    void Release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        GiveCopyBack();
    }
    // Whether a copy was made (tests).
    bool Copied() const
    {
        std::lock_guard lock(m_mutex);
        return m_copied;
    }

private:
    // The lent memory for a reader, counted, or null when the frame's copy
    // serves (there is one, or the memory is being taken back).
    const uint8_t* BeginRead()
    {
        std::lock_guard lock(m_mutex);
        if (!m_lent || m_copy || m_takingBack)
            return nullptr;
        ++m_readers;
        return m_lent;
    }
    void EndRead()
    {
        {
            std::lock_guard lock(m_mutex);
            --m_readers;
        }
        m_readsDone.notify_all();
    }
    void CopyLocked()
    {
        if (m_copy || !m_lent)
            return;
        m_copy = m_pool ? m_pool->Take(m_bytes) : std::make_unique_for_overwrite<uint8_t[]>(m_bytes);
        std::memcpy(m_copy.get(), m_lent, m_bytes);
        m_copied = true;
    }
    void GiveCopyBack()
    {
        if (m_copy && m_pool)
            m_pool->Give(std::move(m_copy), m_bytes);
        m_copy.reset();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_readsDone; // m_readers fell to 0
    const uint8_t* m_lent; // null once taken back
    const size_t m_bytes;
    std::shared_ptr<const void> m_owner; // let go at TakeBack
    const std::shared_ptr<FrameBufferPool> m_pool;
    std::unique_ptr<uint8_t[]> m_copy;
    int m_readers = 0; // reading the lent memory (Read)
    bool m_takingBack = false; // no new reader of the lent memory
    bool m_released = false;
    bool m_copied = false;
};

class Frame {
public:
    // Variants a frame keeps; past that a caller encodes for itself.
    static constexpr size_t kMaxVariants = 8;

    // Copies `height` bottom-up rows of `width` BGRX pixels (stride width*4),
    // into a buffer of `pool` when one is given. `source`: the camera's own
    // JPEG of exactly these pixels, if any.
    Frame(int width, int height, uint32_t timeMs, const uint8_t* pixels,
        std::shared_ptr<FrameBufferPool> pool = nullptr, zk::jpeg::SourceJpegPtr source = nullptr)
        : m_width(width)
        , m_height(height)
        , m_timeMs(timeMs)
        , m_pool(std::move(pool))
        , m_pixels(
              m_pool ? m_pool->Take(Bytes()) : std::make_unique_for_overwrite<uint8_t[]>(Bytes()))
        , m_source(std::move(source))
    {
        std::memcpy(m_pixels.get(), pixels, Bytes());
    }
    // Takes `pixels` (Bytes() of them, from `pool` when one is given, which
    // gets them back) as they are.
    Frame(int width, int height, uint32_t timeMs, std::unique_ptr<uint8_t[]> pixels,
        std::shared_ptr<FrameBufferPool> pool)
        : m_width(width)
        , m_height(height)
        , m_timeMs(timeMs)
        , m_pool(std::move(pool))
        , m_pixels(std::move(pixels))
    {
    }
    // Borrows the pixels of `lent` (`height` bottom-up rows of `width` BGRX
    // pixels) and copies them only when a reader asks for them. `source`:
    // the camera's own JPEG of exactly these pixels, if any. `ownQuality`:
    // the quality of the producer's own stream. Only its JPEG (the frame's
    // own size at that quality) is encoded from the lent pixels where they
    // lie; every other variant (scaled, or another quality) is made from
    // the frame's copy, so the producer never waits behind a scale or a
    // compression it did not ask for.
    Frame(int width, int height, uint32_t timeMs, std::shared_ptr<LentPixels> lent,
        zk::jpeg::SourceJpegPtr source, int ownQuality)
        : m_width(width)
        , m_height(height)
        , m_timeMs(timeMs)
        , m_lent(std::move(lent))
        , m_source(std::move(source))
        , m_ownQuality(std::clamp(ownQuality, 1, 100))
    {
    }
    // Takes `planes`, a YUV 4:2:0 picture at JPEG levels (Yuv420Bytes of
    // width x height, from `pool` when one is given, which gets them back).
    struct Yuv420Tag { };
    Frame(Yuv420Tag, int width, int height, uint32_t timeMs, std::unique_ptr<uint8_t[]> planes,
        std::shared_ptr<FrameBufferPool> pool)
        : m_width(width)
        , m_height(height)
        , m_timeMs(timeMs)
        , m_pool(std::move(pool))
        , m_yuv(std::move(planes))
    {
    }
    ~Frame()
    {
        if (m_lent)
            m_lent->Release();
        if (m_pool && m_yuv)
            m_pool->Give(std::move(m_yuv), zk::Yuv420Bytes(m_width, m_height));
        else if (m_pool)
            m_pool->Give(std::move(m_pixels), Bytes());
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    int Width() const { return m_width; }
    int Height() const { return m_height; }
    // The producer's frame time in ms.
    uint32_t TimeMs() const { return m_timeMs; }
    // Bottom-up 32-bit BGRX rows of Width() * 4 bytes (null when a YUV
    // picture could not be converted).
    const uint8_t* Pixels() const
    {
        if (m_lent)
            return m_lent->Pixels();
        if (m_yuv) {
            std::call_once(m_pixelsMade, [this] {
                auto pixels = std::make_unique_for_overwrite<uint8_t[]>(Bytes());
                if (zk::Yuv420ToBgrx(m_yuv.get(), m_width, m_height, pixels.get()))
                    m_pixels = std::move(pixels);
            });
        }
        return m_pixels.get();
    }
    // Runs `use` on the BGRX rows (null when a YUV picture could not be
    // converted) and returns what it returns. Lent rows are read where they
    // lie, not copied, while they are lent (LentPixels::Read): for a reader
    // done with them when `use` returns.
    bool ReadPixels(const std::function<bool(const uint8_t*)>& use) const
    {
        if (m_lent)
            return m_lent->Read(use);
        return use(Pixels());
    }
    // Encodes the JPEG of `key` into `out` with `encoder`: at the frame's
    // own size from a YUV picture's planes, else from the BGRX rows
    // (ReadPixels), scaled to the key's size. False when it fails.
    bool Encode(const JpegKey& key, zk::JpegEncoder& encoder, std::vector<uint8_t>& out) const
    {
        const bool ownSize = key.width == m_width && key.height == m_height;
        if (m_yuv && ownSize)
            return encoder.EncodeYuv420(m_yuv.get(), m_width, m_height, key.quality, out);
        if (m_lent && !(ownSize && key.quality == m_ownQuality)) {
            // The producer takes its memory back after at most this copy.
            const uint8_t* pixels = m_lent->Pixels();
            return encoder.Encode(pixels, m_width, m_height, ownSize ? 0 : key.width,
                ownSize ? 0 : key.height, key.quality, out);
        }
        return ReadPixels([&](const uint8_t* pixels) {
            return encoder.Encode(pixels, m_width, m_height, ownSize ? 0 : key.width,
                ownSize ? 0 : key.height, key.quality, out);
        });
    }
    // The YUV 4:2:0 picture at JPEG levels, or null when the frame holds
    // BGRX rows only.
    const uint8_t* Yuv420() const { return m_yuv.get(); }
    size_t Bytes() const { return size_t(m_width) * size_t(m_height) * 4; }
    zk::BITMAPINFOHEADER Header() const { return zk::MakeRgb32Header(m_width, m_height); }

    // The JPEG of `key`: the cached one, or the one another thread is making
    // (waited for), or made now by `encode` (which fills its argument and
    // returns false on failure). Null when the encoding failed. At the
    // frame's own size, the camera's own JPEG serves any quality at or above
    // its own: encoding it again could only lose detail and cost time. A
    // variant promised to a reader (Offer) is made by whoever asks first.
    JpegBytes Jpeg(const JpegKey& key, const std::function<bool(std::vector<uint8_t>&)>& encode) const
    {
        if (SourceServes(key))
            return JpegBytes(m_source, &m_source->bytes);
        Variant* variant = nullptr;
        bool mine = false;
        {
            std::lock_guard lock(m_mutex);
            variant = FindLocked(key);
            if (!variant && m_count < kMaxVariants) {
                variant = &m_variants[m_count++];
                variant->key = key;
                variant->state.store(kFree, std::memory_order_relaxed);
            }
            if (variant && variant->state.load(std::memory_order_relaxed) <= kPromised) {
                variant->state.store(kMaking, std::memory_order_relaxed);
                mine = true;
            }
        }
        if (variant && !mine) {
            // Waiters sleep on the variant alone, not on the frame's lock.
            while (variant->state.load(std::memory_order_acquire) == kMaking)
                Futex(variant->state, FUTEX_WAIT_PRIVATE, kMaking);
            return variant->jpeg;
        }
        auto bytes = std::make_shared<std::vector<uint8_t>>();
        JpegBytes result;
        if (encode(*bytes))
            result = std::move(bytes);
        if (mine) {
            {
                std::lock_guard lock(m_mutex);
                variant->jpeg = result;
                variant->state.store(kReady, std::memory_order_release);
                // The maker passes it on to the readers that come meanwhile.
                variant->passing = result != nullptr;
                variant->passer = nullptr;
            }
            Futex(variant->state, FUTEX_WAKE_PRIVATE, INT_MAX);
            PassOn(*variant, result);
        }
        return result;
    }

    // For a reader that waits for its next picture, as the producer hands
    // this frame over: whether to wake the reader now (the JPEG of `key` is
    // there, or the reader is promised to make it: Promised goes to the first
    // reader that asks) or to let it sleep until another reader has made it
    // (Wait: `waiter` is woken then). A reader so wakes once per picture,
    // when its JPEG can be had, not once for the picture and again for the
    // encoding. A promised reader makes the JPEG or lets it go (Forgo).
    // A JPEG that is there already is passed on by the first reader that
    // asks for it (Deliver: the reader is woken to have it and to tell the
    // others) while the rest wait for it.
    JpegOffer Offer(const JpegKey& key, const JpegWaiterPtr& waiter) const
    {
        std::lock_guard lock(m_mutex);
        Variant* variant = FindLocked(key);
        if (!variant) {
            if (m_count == kMaxVariants)
                return JpegOffer::Ready;
            variant = &m_variants[m_count++];
            variant->key = key;
            if (SourceServes(key)) {
                variant->jpeg = JpegBytes(m_source, &m_source->bytes);
                variant->state.store(kReady, std::memory_order_relaxed);
            } else {
                variant->state.store(kFree, std::memory_order_relaxed);
            }
        }
        switch (variant->state.load(std::memory_order_relaxed)) {
        case kFree:
            variant->state.store(kPromised, std::memory_order_relaxed);
            return JpegOffer::Promised;
        case kReady:
            if (!variant->jpeg)
                return JpegOffer::Ready;
            if (!variant->passing) {
                variant->passing = true;
                variant->passer = waiter.get();
                return JpegOffer::Deliver;
            }
            variant->waiters.push_back(waiter);
            return JpegOffer::Wait;
        default:
            variant->waiters.push_back(waiter);
            return JpegOffer::Wait;
        }
    }

    // The reader `passer`, told to pass on the JPEG of `key` (Deliver), has
    // it: the readers waiting for it are told (on this thread), and those
    // that come to wait meanwhile too. Nothing when the reader no longer
    // holds that task.
    void Deliver(const JpegKey& key, const JpegWaiter* passer) const
    {
        Variant* variant = nullptr;
        {
            std::lock_guard lock(m_mutex);
            variant = FindLocked(key);
            if (!variant || !variant->passing || variant->passer != passer)
                return;
            variant->passer = nullptr;
        }
        PassOn(*variant, variant->jpeg);
    }

    // Whether the JPEG of `key` is promised to a reader, being made or
    // being passed on: a reader told to wait sleeps while this holds.
    bool Making(const JpegKey& key) const
    {
        std::lock_guard lock(m_mutex);
        const Variant* variant = FindLocked(key);
        if (!variant)
            return false;
        const uint32_t state = variant->state.load(std::memory_order_relaxed);
        return state == kPromised || state == kMaking || (state == kReady && variant->passing);
    }

    // A reader promised the JPEG of `key`, or told to pass it on
    // (`passer`), leaves the frame without asking for it: the promise or
    // the task lapses and the readers waiting on it are woken (to make it
    // or have it themselves). Nothing when another reader has taken it up.
    void Forgo(const JpegKey& key, const JpegWaiter* passer = nullptr) const
    {
        std::vector<JpegWaiterPtr> waiters;
        {
            std::lock_guard lock(m_mutex);
            Variant* variant = FindLocked(key);
            if (!variant)
                return;
            const uint32_t state = variant->state.load(std::memory_order_relaxed);
            if (state == kPromised)
                variant->state.store(kFree, std::memory_order_relaxed);
            else if (state == kReady && variant->passing && passer && variant->passer == passer)
                variant->passing = false;
            else
                return;
            waiters.swap(variant->waiters);
        }
        for (const JpegWaiterPtr& waiter : waiters)
            waiter->JpegReady(*this, key, nullptr);
    }

    // Whether the frame holds pixels of its own: always, unless it was lent
    // them and nobody has needed them yet (tests).
    bool PixelsCopied() const { return !m_lent || m_lent->Copied(); }

    // Variants encoded or being encoded (tests).
    size_t VariantCount() const
    {
        std::lock_guard lock(m_mutex);
        return m_count;
    }

private:
    // A variant's state: nobody makes it, promised to a reader, being made
    // (the futex word of its waiters), made (jpeg set).
    static constexpr uint32_t kFree = 0;
    static constexpr uint32_t kPromised = 1;
    static constexpr uint32_t kMaking = 2;
    static constexpr uint32_t kReady = 3;

    struct Variant {
        JpegKey key;
        std::atomic<uint32_t> state {kFree};
        JpegBytes jpeg;
        // Readers told to wait (Offer), woken once it is made or let go.
        std::vector<JpegWaiterPtr> waiters;
        // Made, and being passed on to its waiters: by its maker or by
        // `passer`, the reader told to (until it takes it up: then null).
        bool passing = false;
        const JpegWaiter* passer = nullptr;
    };
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

    bool SourceServes(const JpegKey& key) const
    {
        return m_source && m_source->quality > 0 && m_source->quality <= key.quality && key.width == m_width
            && key.height == m_height;
    }
    // Tells the waiters of a made variant, and those that come to wait
    // meanwhile, until none is left; then the next reader offered it passes
    // it on. No frame lock held.
    void PassOn(Variant& variant, const JpegBytes& jpeg) const
    {
        std::vector<JpegWaiterPtr> waiters;
        for (;;) {
            waiters.clear();
            {
                std::lock_guard lock(m_mutex);
                if (variant.waiters.empty()) {
                    variant.passing = false;
                    return;
                }
                waiters.swap(variant.waiters);
            }
            for (const JpegWaiterPtr& waiter : waiters)
                waiter->JpegReady(*this, variant.key, jpeg);
        }
    }
    // The variant of `key`, or null (frame lock held).
    Variant* FindLocked(const JpegKey& key) const
    {
        for (size_t i = 0; i < m_count; ++i) {
            if (m_variants[i].key == key)
                return &m_variants[i];
        }
        return nullptr;
    }

    // Waits while `word` holds `value` (woken early by signals and spuriously;
    // callers look again), or wakes up to `value` waiters.
    static void Futex(std::atomic<uint32_t>& word, int op, uint32_t value)
    {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, nullptr, nullptr, 0);
    }

    const int m_width;
    const int m_height;
    const uint32_t m_timeMs;
    const std::shared_ptr<FrameBufferPool> m_pool;
    mutable std::unique_ptr<uint8_t[]> m_pixels; // made from m_yuv on first use
    const std::shared_ptr<LentPixels> m_lent; // or the pixels are borrowed
    std::unique_ptr<uint8_t[]> m_yuv;
    mutable std::once_flag m_pixelsMade;
    zk::jpeg::SourceJpegPtr m_source;
    const int m_ownQuality = 0; // the variant read from m_lent in place
    mutable std::mutex m_mutex; // the variants: count, keys, states, waiters
    mutable std::array<Variant, kMaxVariants> m_variants;
    mutable size_t m_count = 0;
};

using FramePtr = std::shared_ptr<const Frame>;

// What a producer hands frames and audio to. Every call comes from the
// producer's thread while it holds the camera's client semaphore; none may
// block.
class ILiveClient {
public:
    virtual ~ILiveClient() = default;
    // Whether a frame pushed now would be used: the producer copies a
    // picture only when some client wants it.
    virtual bool WantsFrame() const = 0;
    // Hands over a frame with the camera's "scalefactor" and "castquality".
    // True when the client took it.
    virtual bool PushFrame(int scalePercent, int quality, const FramePtr& frame) = 0;
    // A block of the camera's PCM audio. False when it was dropped.
    virtual bool PushAudio(const uint8_t* data, uint32_t length) = 0;
    // The camera drops its video clients (stop, restart, reset): the client
    // ends its stream and closes; it is removed from the list by the caller.
    virtual void Drop() = 0;
};

// The web clients subscribed to a camera group's composite picture. A
// client holds the list while it is on it, so a group deleted after
// dropping its subscribers leaves the client nothing dangling to leave.
//
// Threading: any thread. Subscribers are added and removed by connection
// threads and handed frames by the thread that draws the composite; the
// list's lock is held while frames are handed out and clients dropped, so
// those calls never block.
class SubscriberList {
public:
    // The composite goes out at most once per this many ms.
    static constexpr uint32_t kMinPushIntervalMs = 66;

    // `createdMs`: the first hand-out waits a full interval from it.
    explicit SubscriberList(uint32_t createdMs)
        : m_lastPushMs(createdMs)
    {
    }

    // Appends `client`; false once the list's group is gone.
    bool Add(ILiveClient* client)
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return false;
        m_clients.push_back(client);
        return true;
    }
    // Removes the last occurrence of `client`; once the list is empty the
    // next composite goes out at once.
    void Remove(ILiveClient* client)
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_clients.rbegin(); it != m_clients.rend(); ++it) {
            if (*it == client) {
                m_clients.erase(std::next(it).base());
                break;
            }
        }
        if (m_clients.empty())
            m_lastPushMs = 0;
    }
    // Drops every subscriber from the last (each ends its stream and
    // closes) and empties the list; `close` refuses later additions.
    // Returns how many there were.
    int DropAll(bool close = false)
    {
        std::lock_guard lock(m_mutex);
        m_closed = m_closed || close;
        const int count = int(m_clients.size());
        for (auto it = m_clients.rbegin(); it != m_clients.rend(); ++it)
            (*it)->Drop();
        m_clients.clear();
        return count;
    }
    // Whether a hand-out at `nowMs` would go out (someone subscribes and
    // the interval has passed).
    bool Due(uint32_t nowMs) const
    {
        std::lock_guard lock(m_mutex);
        return !m_clients.empty() && uint32_t(nowMs - m_lastPushMs) >= kMinPushIntervalMs;
    }
    // Hands `frame` to every subscriber from the last, with scale 100 and
    // `quality`, unless the last hand-out was less than kMinPushIntervalMs
    // before `nowMs` or nobody subscribes. True when it went out.
    bool HandOut(const FramePtr& frame, int quality, uint32_t nowMs)
    {
        std::lock_guard lock(m_mutex);
        if (m_clients.empty() || uint32_t(nowMs - m_lastPushMs) < kMinPushIntervalMs)
            return false;
        m_lastPushMs = nowMs;
        for (auto it = m_clients.rbegin(); it != m_clients.rend(); ++it)
            (*it)->PushFrame(100, quality, frame);
        return true;
    }
    // Hands `frame` to every subscriber from the last at once, without the
    // composite's pacing (a played clip's own list). True when one took it.
    bool HandOutNow(int scalePercent, int quality, const FramePtr& frame)
    {
        std::lock_guard lock(m_mutex);
        bool taken = false;
        for (auto it = m_clients.rbegin(); it != m_clients.rend(); ++it)
            taken = (*it)->PushFrame(scalePercent, quality, frame) || taken;
        return taken;
    }
    // Hands a block of PCM to every subscriber from the last (a played
    // clip's sound).
    void HandOutAudio(const uint8_t* data, uint32_t length)
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_clients.rbegin(); it != m_clients.rend(); ++it)
            (*it)->PushAudio(data, length);
    }
    // Whether a subscriber would take a frame now.
    bool AnyWants() const
    {
        std::lock_guard lock(m_mutex);
        for (const ILiveClient* client : m_clients) {
            if (client->WantsFrame())
                return true;
        }
        return false;
    }
    int Count() const
    {
        std::lock_guard lock(m_mutex);
        return int(m_clients.size());
    }
    uint32_t LastPushMs() const
    {
        std::lock_guard lock(m_mutex);
        return m_lastPushMs;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<ILiveClient*> m_clients;
    uint32_t m_lastPushMs;
    bool m_closed = false;
};

} // namespace zk::live
