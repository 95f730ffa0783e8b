/*
 * Takes one JPEG from size query to ring. Deliver refuses unusable sizes first, then sizes other
 * than the expected one, and only then decodes, so the ring is offered pictures of the expected
 * size alone. The ring calls back into the decode and source lambdas, which share the last
 * decode's verdict; without a slot the same decode fills a scratch bitmap.
 */
#include "sources/JpegHandOff.h"

#include <new>

using zk::jpeg::DecodeResult;
using zk::jpeg::Fields;
using zk::jpeg::PictureSize;
using zk::jpeg::RowOrder;

namespace {

// Interlaced fields: wide pictures of at most 288 rows.
bool IsField(const PictureSize& size)
{
    return size.height < 289 && size.width >= 640;
}

} // namespace

bool UsablePictureSize(int64_t width, int64_t height)
{
    return width >= kMinPictureSide && width <= kMaxPictureSide && height >= kMinPictureSide
        && height <= kMaxPictureSide;
}

QSize DeliveredSize(const PictureSize& size, bool fieldDoubling)
{
    // The limits apply to the doubled height: a 704 x 288 field gives 704 x 576, and 640 x 8
    // passes as 640 x 16 only with doubling on.
    const int64_t height = (fieldDoubling && IsField(size)) ? 2 * int64_t(size.height) : size.height;
    if (!UsablePictureSize(size.width, height))
        return {};
    return QSize(size.width, int(height));
}

DecodingJpegHandOff::DecodingJpegHandOff(JpegRingTarget target)
    : m_target(std::move(target))
{
}

JpegHandOffResult DecodingJpegHandOff::Deliver(
    QByteArrayView jpeg, const JpegHandOffOptions& options, QSize& pictureSize)
{
    const auto* data = reinterpret_cast<const uint8_t*>(jpeg.data());
    const size_t length = size_t(jpeg.size());
    PictureSize size;
    if (!zk::jpeg::QuerySize(data, length, size))
        return JpegHandOffResult::Unreadable;
    const QSize delivered = DeliveredSize(size, options.fieldDoubling);
    if (delivered.isEmpty())
        return JpegHandOffResult::Unreadable;
    // Set before the comparison, because a caller answering SizeChanged needs the new size.
    pictureSize = delivered;
    if (delivered != options.expectedSize)
        return JpegHandOffResult::SizeChanged;

    // The heights differ only when DeliveredSize doubled a field.
    const Fields fields = delivered.height() != size.height ? Fields::Doubled : Fields::Single;
    const ptrdiff_t stride = ptrdiff_t(delivered.width()) * 4;
    // 704 x 576 gives a stride of 2816 and 1622016 bytes; the largest usable size needs 268435456,
    // which still fits a 32-bit long.
    const long bytes = long(stride) * delivered.height();
    DecodeResult decoded = DecodeResult::Error;
    const auto decode = [&](uint8_t* rows, ptrdiff_t pitch, bool bottomUp) {
        decoded = zk::jpeg::Decode(data, length, size, rows, pitch,
            bottomUp ? RowOrder::BottomUp : RowOrder::TopDown, fields);
        // A Warning counts as success here, so damaged pictures are still handed on.
        return decoded != DecodeResult::Error;
    };
    // The picture is exactly the JPEG only when it was read whole and not
    // made of a doubled field.
    const auto source = [&]() -> zk::jpeg::SourceJpegPtr {
        if (decoded != DecodeResult::Ok || fields != Fields::Single)
            return nullptr;
        return zk::jpeg::MakeSourceJpeg(data, length);
    };

    // Stays NoSlot when the target has no fillNextSlot, which leads to the scratch path.
    SlotFillResult filled = SlotFillResult::NoSlot;
    if (m_target.fillNextSlot)
        filled = m_target.fillNextSlot(bytes, decode, source);
    if (filled == SlotFillResult::NoSlot) {
        try {
            m_scratch.resize(size_t(bytes));
        } catch (const std::bad_alloc&) {
            m_scratch = {};
            return JpegHandOffResult::Unreadable;
        }
        // Bottom-up, since bufferCallback expects its rows in that order.
        if (!decode(m_scratch.data(), stride, true))
            return JpegHandOffResult::Unreadable;
        if (m_target.bufferCallback)
            m_target.bufferCallback(m_scratch.data(), bytes);
        filled = SlotFillResult::Handled;
    }
    if (filled == SlotFillResult::Failed)
        return JpegHandOffResult::Unreadable;
    // Refused sizes and failed decodes never get here; a damaged picture raises both counters.
    m_decoded.fetch_add(1);
    if (decoded == DecodeResult::Warning)
        m_damaged.fetch_add(1);
    return JpegHandOffResult::Delivered;
}

void DecodingJpegHandOff::SetInputChannel(int channel)
{
    if (m_target.setInputChannel)
        m_target.setInputChannel(channel);
}

void DecodingJpegHandOff::DeliverAudio(uint8_t* pcm, long length)
{
    if (m_target.audio)
        m_target.audio(pcm, length);
}
