#pragma once
// Where the JPEG pictures of network cameras go: every receive family and the
// snapshot polling hand each picture to the connection's JpegHandOff, which
// checks its size against the camera's and decodes it, upright, into the
// camera's frame ring.
//
// Threading: one hand-off serves one connection thread; Deliver runs there.

#include "platform/media/JpegDecoder.h"

#include <QByteArrayView>
#include <QSize>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

enum class JpegHandOffResult {
    Delivered,
    SizeChanged, // the picture's size differs from the expected one
    Unreadable, // not decodable, or of a size no camera has
};

struct JpegHandOffOptions {
    // The camera's configured picture size.
    QSize expectedSize;
    // A picture of at least 640 columns and fewer than 289 rows is one field
    // of an interlaced frame and is delivered at twice its height.
    bool fieldDoubling = false;
};

// Picture sizes a camera may have (either side): anything else is dropped
// and never written to the camera's settings.
inline constexpr int kMinPictureSide = 16;
inline constexpr int kMaxPictureSide = 8192;
bool UsablePictureSize(int64_t width, int64_t height);

// The size the hand-off delivers a picture of `size` at (field doubling
// applied), or an empty size when it is not usable.
QSize DeliveredSize(const zk::jpeg::PictureSize& size, bool fieldDoubling);

class JpegHandOff {
public:
    virtual ~JpegHandOff() = default;
    // `pictureSize` receives the size the picture would be delivered at
    // (when readable).
    virtual JpegHandOffResult Deliver(
        QByteArrayView jpeg, const JpegHandOffOptions& options, QSize& pictureSize)
        = 0;
    // The input channel the next pictures belong to (multi-channel servers).
    virtual void SetInputChannel(int channel) { (void)channel; }
    // 16-bit PCM that came with the pictures.
    virtual void DeliverAudio(uint8_t* pcm, long length)
    {
        (void)pcm;
        (void)length;
    }
    // Pictures delivered although their data was damaged: the decoder read
    // what it could and filled the rest.
    virtual uint64_t Damaged() const { return 0; }
};

// Counts the pictures and reports each as delivered.
class CountingJpegHandOff final : public JpegHandOff {
public:
    JpegHandOffResult Deliver(
        QByteArrayView jpeg, const JpegHandOffOptions& options, QSize& pictureSize) override
    {
        (void)jpeg;
        pictureSize = options.expectedSize;
        m_count.fetch_add(1);
        return JpegHandOffResult::Delivered;
    }
    uint64_t Count() const { return m_count.load(); }

private:
    std::atomic<uint64_t> m_count {0};
};

// Writes one picture as BGRX rows from `rows`, `pitch` bytes apart, the
// picture's last row first when `bottomUp`. False when it could not.
using SlotFill = std::function<bool(uint8_t* rows, ptrdiff_t pitch, bool bottomUp)>;

// The JPEG a fill decoded, kept beside the picture in its slot; called only
// after the fill succeeded. Null when the picture is not exactly that JPEG
// (fields doubled, damaged data).
using SlotSource = std::function<zk::jpeg::SourceJpegPtr()>;

enum class SlotFillResult {
    Handled, // decoded into the ring and handed on, or dropped as the ring would
    NoSlot, // the ring has no slot for it: decode elsewhere and hand it over
    Failed, // the fill failed; nothing was handed on
};

// The camera's frame ring as the decoding hand-off reaches it (FGCB).
struct JpegRingTarget {
    // Decode straight into the ring's next slot (length: width * height * 4).
    std::function<SlotFillResult(long length, const SlotFill& fill, const SlotSource& source)>
        fillNextSlot;
    // The ring's BufferCB with bottom-up BGRX rows of the ring's size.
    std::function<void(uint8_t* pixels, long length)> bufferCallback;
    std::function<void(int channel)> setInputChannel;
    // The camera's audio queue (16-bit PCM).
    std::function<void(uint8_t* pcm, long length)> audio;
};

// Decodes each picture on TurboJPEG straight into the ring's next slot, or,
// when the ring has no slot for it (a group leader, whose members flip each
// for themselves, or a full ring), into a scratch bitmap of its own that it
// hands to BufferCB. Decoding errors drop the picture quietly; damaged but
// decodable data is delivered (a picture with a few damaged blocks still
// shows the scene) and counted.
class DecodingJpegHandOff final : public JpegHandOff {
public:
    explicit DecodingJpegHandOff(JpegRingTarget target);

    JpegHandOffResult Deliver(
        QByteArrayView jpeg, const JpegHandOffOptions& options, QSize& pictureSize) override;
    void SetInputChannel(int channel) override;
    void DeliverAudio(uint8_t* pcm, long length) override;

    // Pictures decoded (into a slot or the scratch bitmap) and handed on.
    uint64_t Decoded() const { return m_decoded.load(); }
    uint64_t Damaged() const override { return m_damaged.load(); }

private:
    JpegRingTarget m_target;
    std::vector<uint8_t> m_scratch;
    std::atomic<uint64_t> m_decoded {0};
    std::atomic<uint64_t> m_damaged {0};
};
