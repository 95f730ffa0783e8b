/*
 * Replays stored Motion JPEG pictures into a movie clip: entries are decoded to a 32-bit bitmap,
 * painted with the overlays and added under a time computed from their index. SaveRingThread
 * gathers the job from the camera and its engine and passes it to SaveRing, which works on any
 * IRingHistory and on a clip it is given. SaveRing opens the clip before the decoder, adds a
 * slot's audio ahead of its picture and closes the clip at the end. Failures are logged or
 * skipped, and the result is 0 either way.
 */
#include "camera/SaveRing.h"

#include "app/MessageLog.h"
#include "camera/CameraWnd.h"
#include "camera/FGCB.h"
#include "camera/OverlayRenderer.h"
#include "platform/sync/Sync.h"
#include "recording/ClipFrameReader.h"
#include "recording/CodecLayer.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <QImage>
#include <QPainter>

#include <atomic>
#include <cerrno>

namespace {

const QString kSource = QStringLiteral("SaveRing");
constexpr int kQuality = 80;
constexpr int kFrameSizeHint = 80;
constexpr uint32_t kFileAttributeNormal = 128;

// Atomic because a test's thread may set it while the saving worker reads it.
std::atomic<bool> g_failDecompressor {false};

zk::codec::DecoderInstance* OpenMjpegDecoder(int width, int height)
{
    if (g_failDecompressor.load()) {
        errno = ENOENT;
        return nullptr;
    }
    return zk::codec::OpenVideoDecoder(
        width, zk::CodecMutex(), zk::codec::CodecId::Mjpeg, nullptr, 0, height);
}

QString Hex8(int64_t value)
{
    // The cast keeps the low 32 bits, so a negative result prints as its two's complement:
    // -2147467259 gives 80004005, and 2 gives 00000002.
    return QStringLiteral("%1").arg(uint32_t(value), 8, 16, QLatin1Char('0'));
}

// The Motion JPEG decompressor of the codec layer, with its converter to the
// clip's bottom-up bitmaps.
class MjpegDecompressor {
public:
    MjpegDecompressor(int width, int height)
        : m_decoder(OpenMjpegDecoder(width, height))
    {
    }
    ~MjpegDecompressor()
    {
        if (m_converter)
            sws_freeContext(m_converter);
        if (m_decoder)
            zk::codec::CloseDecoder(zk::CodecMutex(), m_decoder);
    }
    // Both pointers are owned and released in the destructor, so a copy would release them twice.
    MjpegDecompressor(const MjpegDecompressor&) = delete;
    MjpegDecompressor& operator=(const MjpegDecompressor&) = delete;

    bool IsOpen() const { return m_decoder != nullptr; }

    // Decodes one picture into `bits` (width x height, 32-bit bottom-up);
    // false when it fails or has another size.
    bool Decompress(const uint8_t* data, uint32_t size, int width, int height, uint8_t* bits)
    {
        int got = 0;
        // A packet can be accepted without yielding a picture, hence the test of got beside the
        // return value.
        if (zk::codec::DecodeVideoPacket(int(size), data, m_decoder, &got) < 0 || !got)
            return false;
        const AVFrame* picture = m_decoder->frame;
        // The caller sized bits from the clip's format; a larger picture would be written past its
        // end.
        if (picture->width != width || picture->height != height)
            return false;
        return zk::clip::ConvertToBgra(&m_converter, picture, bits, true) >= 0;
    }

private:
    zk::codec::DecoderInstance* m_decoder = nullptr;
    SwsContext* m_converter = nullptr;
};

// Draws the items from the last to the first on the bottom-up `bits`; text
// items take the entry's text up to its next backslash, the last in line
// first.
void DrawOverlays(
    std::vector<COverlayItem>& items, QString text, uint8_t* bits, int width, int height)
{
    QImage view(bits, width, height, width * 4, QImage::Format_RGB32);
    QPainter painter(&view);
    // Row 0 of the view is the picture's bottom row. The transform maps y to height - y, so at
    // height 480 an item placed at y 10 lands at view row 470 and appears upright in the clip.
    painter.setTransform(QTransform(1, 0, 0, -1, 0, height));
    const QRect frame(0, 0, width, height);
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (it->HasPicture()) {
            COverlayRenderer::Draw(nullptr, *it, painter, frame);
            continue;
        }
        // With the text A\B and three text items, the last item gets A, the middle one B and the
        // first an empty string. Picture items use up no text.
        const qsizetype slash = text.indexOf(u'\\');
        const QString override = slash < 0 ? text : text.left(slash);
        text = slash < 0 ? QString() : text.mid(slash + 1);
        COverlayRenderer::Draw(&override, *it, painter, frame);
    }
}

} // namespace

bool FrameRingHistory::GetHistoryEntry(
    int index, const uint8_t** data, uint32_t* size, QString* text, double* seconds) const
{
    return m_ring.GetHistoryEntry(index, data, size, text, seconds);
}

uint32_t SaveRing(
    SaveRingJob job, const IRingHistory& history, CMovieFile& clip, const QString& path)
{
    const int width = job.format.biWidth;
    const int height = std::abs(job.format.biHeight);
    // Half-height interlaced frames: texts at half their height.
    if (width >= 640 && height == 240) {
        for (COverlayItem& item : job.overlays)
            item.m_halfHeight = !item.HasPicture();
    }
    // Units of 100 ns become microseconds: 333333 gives 33333.
    const uint32_t intervalUs = job.intervalHns / 10;
    const zk::HRESULT hr = clip.OpenWrite(intervalUs, intervalUs, path, &job.format,
        job.audio ? &job.audioFormat : nullptr,
        CMovieFile::CodecState {job.codecState.data(), uint32_t(job.codecState.size())}, QString(),
        kQuality, kFrameSizeHint, kFileAttributeNormal, 0);
    if (hr < 0) {
        LogMessage(kSource, QStringLiteral("clip.Create: ") + Hex8(hr), 2);
        return 0;
    }
    MjpegDecompressor decompressor(width, height);
    // A missing decoder does not end the save: the loop below then skips the pictures and still
    // adds what audio there is.
    if (!decompressor.IsOpen())
        LogMessage(kSource, QStringLiteral("ICOpen: ") + Hex8(zk::GetLastError()), 2);

    // A length of 25 gives 75 slots of a thirtieth of a second.
    const int count = job.preTriggerLength * 30 / 10;
    std::vector<uint8_t> bits(size_t(width) * size_t(height) * 4);
    int next = 0;
    for (int slot = 0; slot < count; ++slot) {
        const int slotStartMs = slot * 1000 / 30;
        const uint8_t* audio = nullptr;
        uint32_t audioLength = 0;
        if (job.audio && clip.IsOpen() && history.GetHistoryAudio(slot, &audio, &audioLength))
            clip.AddAudio(audio, audioLength);
        // Slots start at 0, 33, 66, 100 ms and so on, and the window of 33 ms lets one entry into
        // each: slot 1 takes entry 1 (33 < 66) and leaves entry 2 (66 < 66 fails).
        for (; next < count && next * 1000 / 30 < slotStartMs + 33; ++next) {
            const uint8_t* data = nullptr;
            uint32_t size = 0;
            QString text;
            double seconds = 0;
            // An entry that is missing or cannot be decoded is passed over, but its index still
            // counts, so later pictures keep their times.
            if (!decompressor.IsOpen()
                || !history.GetHistoryEntry(next, &data, &size, &text, &seconds)
                || !decompressor.Decompress(data, size, width, height, bits.data()))
                continue;
            // Draw gets the items by non-const reference; fresh copies keep one frame's drawing
            // from affecting the next.
            std::vector<COverlayItem> copies = job.overlays;
            DrawOverlays(copies, text, bits.data(), width, height);
            clip.AddVideoFrame(bits.data(), uint32_t(next * 1000 / 30 + 1));
        }
    }
    clip.Close(false);
    return 0;
}

uint32_t SaveRingThread(CCameraWnd& camera, const QString& clipPath)
{
    // Held for the whole save, because the history below keeps a bare reference to this engine's
    // ring.
    const std::shared_ptr<CCameraEngine> engine = camera.Engine();
    SaveRingJob job;
    job.format = engine->frameRing.Format();
    job.intervalHns = camera.IntervalHns();
    job.audio = camera.AudioEnabled();
    job.audioFormat = engine->audioQueue.Format();
    job.codecState = camera.CodecState();
    job.preTriggerLength = engine->frameRing.ExtraSlots();
    for (const auto& item : camera.m_overlays)
        job.overlays.push_back(*item);
    FrameRingHistory history(engine->frameRing);
    CMovieFile clip;
    return SaveRing(std::move(job), history, clip, clipPath);
}

void FailMjpegDecompressorForTesting(bool fail)
{
    g_failDecompressor.store(fail);
}
