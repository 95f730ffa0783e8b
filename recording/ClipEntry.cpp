#include "recording/ClipEntry.h"

#include "platform/media/JpegDecoder.h"
#include "platform/paths/ClipAttributes.h"
#include "recording/ClipSource.h"
#include "recording/InterruptedClip.h"
#include "recording/MovieFile.h"
#include "recording/RiffCheck.h"

#include <QFile>
#include <QFileInfo>

#include <turbojpeg.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <memory>
#include <vector>

namespace zk::clip {

namespace {

// The picture size the rule shows: a field counts twice its height, a half-
// width picture twice its width, a square one as 4:3.
void RuleSize(int64_t& w, int64_t& h)
{
    if (w > 639 && h <= 288)
        h *= 2;
    if (h > 479 && w <= 320)
        w *= 2;
    if (w == h)
        w = 4 * h / 3;
}

} // namespace

int ThumbnailWidth(int width, int height)
{
    if (width <= 0 || height <= 0)
        return 0;
    int64_t w = width;
    int64_t h = height;
    RuleSize(w, h);
    return int(int64_t(kThumbnailHeight) * w / h);
}

QSize ThumbnailSourceSize(int width, int height)
{
    if (width <= 0 || height <= 0)
        return {};
    int64_t w = width;
    int64_t h = height;
    RuleSize(w, h);
    const int64_t thumbW = int64_t(kThumbnailHeight) * w / h;
    // Pixels of the stored picture that end up in the thumbnail, rounded up.
    const int64_t columns = (thumbW * width + w - 1) / w;
    const int64_t rows = (int64_t(kThumbnailHeight) * height + h - 1) / h;
    return QSize(int(std::min<int64_t>(columns, width)), int(std::min<int64_t>(rows, height)));
}

int64_t DurationSeconds(int64_t durationHns)
{
    return std::max<int64_t>(1, (durationHns + 5000000) / 10000000);
}

} // namespace zk::clip

namespace {

using namespace zk;

// A snapshot larger than this is not a snapshot the program wrote.
constexpr qint64 kMaxJpegFileBytes = 64 * 1024 * 1024;
// The first picture is looked for at t = 0, 2, ... 28 fifteenths of a second.
constexpr int kLastThumbnailFifteenth = 28;
constexpr double kHnsPerFifteenth = 666666.67;
constexpr uint32_t kMarkerPixel = 0x12345678;

struct TjDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};

// Each thread keeps its own decompressor.
tjhandle ThreadDecompressor()
{
    thread_local std::unique_ptr<void, TjDeleter> handle;
    if (!handle)
        handle.reset(tjInitDecompress());
    return handle.get();
}

// The smallest picture TurboJPEG can decode the w x h JPEG to that still has
// at least `minWidth` x `minHeight` pixels (the whole size when none is
// smaller).
jpeg::PictureSize ScaledDecodeSize(int width, int height, int minWidth, int minHeight)
{
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    jpeg::PictureSize best {width, height};
    for (int i = 0; factors && i < count; ++i) {
        const int w = TJSCALED(width, factors[i]);
        const int h = TJSCALED(height, factors[i]);
        if (w >= minWidth && h >= minHeight && int64_t(w) * h < int64_t(best.width) * best.height)
            best = {w, h};
    }
    return best;
}

// The JPEG decoded at a size just large enough for its thumbnail, top-down;
// a null image when it cannot be read or would still be too large.
QImage DecodeJpegForThumbnail(const QByteArray& bytes, const jpeg::PictureSize& size)
{
    const QSize needed = clip::ThumbnailSourceSize(size.width, size.height);
    const jpeg::PictureSize scaled
        = ScaledDecodeSize(size.width, size.height, needed.width(), needed.height());
    if (int64_t(scaled.width) * scaled.height > clip::kMaxDecodedPixels)
        return {};
    QImage picture(scaled.width, scaled.height, QImage::Format_RGB32);
    if (picture.isNull())
        return {};
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    if (tjDecompress2(ThreadDecompressor(), data, static_cast<unsigned long>(bytes.size()),
            picture.bits(), scaled.width, int(picture.bytesPerLine()), scaled.height, TJPF_BGRX, 0)
        != 0) {
        // Damaged data that still decoded is usable, as with every snapshot.
        if (tjGetErrorCode(ThreadDecompressor()) != TJERR_WARNING)
            return {};
    }
    return picture;
}

struct SwsDeleter {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};

// The picture averaged down to width x height on the calling thread (QImage's
// smooth scaling would hand large pictures to Qt's thread pool).
QImage ScaleDown(const QImage& picture, int width, int height)
{
    const QImage source = picture.format() == QImage::Format_RGB32
        ? picture
        : picture.convertToFormat(QImage::Format_RGB32);
    if (source.width() == width && source.height() == height)
        return source.copy(); // a picture of the caller's buffer becomes the entry's own
    QImage out(width, height, QImage::Format_RGB32);
    // Each thread keeps its scaler while the sizes stay.
    thread_local std::unique_ptr<SwsContext, SwsDeleter> kept;
    SwsContext* cached = sws_getCachedContext(kept.release(), source.width(), source.height(),
        AV_PIX_FMT_BGR0, width, height, AV_PIX_FMT_BGR0, SWS_AREA, nullptr, nullptr, nullptr);
    kept.reset(cached);
    SwsContext* scaler = kept.get();
    if (!scaler || out.isNull())
        return picture.scaled(width, height, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    const uint8_t* sourceRows[1] = {source.constBits()};
    const int sourcePitch[1] = {int(source.bytesPerLine())};
    uint8_t* outRows[1] = {out.bits()};
    const int outPitch[1] = {int(out.bytesPerLine())};
    sws_scale(scaler, sourceRows, sourcePitch, 0, source.height(), outRows, outPitch);
    return out;
}

} // namespace

void CClipEntry::SetThumbnail(const QImage& picture, int width, int height)
{
    const int thumbW = clip::ThumbnailWidth(width, height);
    if (thumbW <= 0 || !thumbnail.isNull())
        return;
    QImage scaled = ScaleDown(picture, thumbW, clip::kThumbnailHeight);
    if (scaled.isNull())
        return;
    thumbnail = std::move(scaled);
    thumbWidth = thumbW;
    thumbHeight = clip::kThumbnailHeight;
}

bool CClipEntry::LoadJpegThumbnail()
{
    isImage = true;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxJpegFileBytes)
        return false;
    const QByteArray bytes = file.readAll();
    jpeg::PictureSize size;
    if (!jpeg::QuerySize(
            reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()), size))
        return false;
    if (size.width > clip::kMaxPictureSide || size.height > clip::kMaxPictureSide)
        return false;
    const QImage picture = DecodeJpegForThumbnail(bytes, size);
    if (picture.isNull())
        return false;
    SetThumbnail(picture, size.width, size.height);
    duration = 0;
    return !thumbnail.isNull();
}

bool CClipEntry::CheckMovieFile(bool& result)
{
    QFile file(path);
    if (IsOpenForWriting(path) || !file.open(QIODevice::ReadOnly)) {
        // The first failure reports success, so the caller paints the entry
        // as "Open for recording"; the next ones give up until it is readable.
        result = !inUse;
        inUse = true;
        return false;
    }
    size = uint64_t(file.size());
    inUse = false;
    growing = false;
    if (file.size() <= clip::kMinThumbnailFileBytes) {
        noThumbnail = true;
        result = false;
        return false;
    }
    return true;
}

bool CClipEntry::LoadMovieThumbnail()
{
    CClipSource source;
    if (source.Open(path) != S_OK)
        return false;
    duration = clip::DurationSeconds(source.Duration());
    hasAudio = source.HasAudio();
    if (thumbnail.isNull()) {
        source.SetFlip(false);
        const BITMAPINFOHEADER& format = source.OutputFormat();
        const int width = format.biWidth;
        const int height = std::abs(format.biHeight);
        // The pictures come out at the thumbnail's size, averaged straight
        // from the decoder's pixels.
        const int thumbW = clip::ThumbnailWidth(width, height);
        if (thumbW > 0) {
            source.SetOutputSize(thumbW, clip::kThumbnailHeight);
            std::vector<uint32_t> pixels(size_t(thumbW) * clip::kThumbnailHeight);
            for (int t = 0; t <= kLastThumbnailFifteenth && thumbnail.isNull(); t += 2) {
                pixels[0] = kMarkerPixel;
                const auto timeHns = int64_t(t * kHnsPerFifteenth);
                if (source.ReadFrameAtTime(reinterpret_cast<uint8_t*>(pixels.data()), timeHns)
                        != S_OK
                    || pixels[0] == kMarkerPixel)
                    continue;
                const QImage picture(reinterpret_cast<const uchar*>(pixels.data()), thumbW,
                    clip::kThumbnailHeight, qsizetype(thumbW) * 4, QImage::Format_RGB32);
                SetThumbnail(picture, width, height);
            }
        }
    }
    source.Close();
    if (const auto times = ReadFileTimes(path))
        durationOffset = duration - (times->lastWrite - times->creation);
    return !thumbnail.isNull();
}

// AVI clips open through the clip opener (its RIFF check and index reader):
// the first of frames 0 to 9 that reads makes the thumbnail. A file that
// fails the check is corrupt and never tried again.
bool CClipEntry::LoadAviThumbnail()
{
    CMovieFile movie;
    const HRESULT hr = movie.OpenRead(path);
    if (FAILED(hr)) {
        if (hr == zk::recording::kFileCorrupt)
            noThumbnail = true;
        return false;
    }
    hasAudio = movie.HasAudio();
    const BITMAPINFOHEADER& format = movie.ReadHeader();
    const int width = format.biWidth;
    const int height = std::abs(format.biHeight);
    if (width > 0 && height > 0) {
        std::vector<uint8_t> bits(size_t(width) * size_t(height) * 4);
        for (int32_t n = 0; n < 10 && thumbnail.isNull(); ++n) {
            if (movie.ReadFrame(n, bits.data()) != S_OK)
                continue;
            // The frames are bottom-up.
            const QImage picture(
                bits.data(), width, height, qsizetype(width) * 4, QImage::Format_RGB32);
            SetThumbnail(picture.mirrored(false, true), width, height);
        }
    }
    if (!thumbnail.isNull())
        duration = clip::DurationSeconds(movie.DurationHns());
    movie.Close(true);
    if (const auto times = ReadFileTimes(path))
        durationOffset = duration - (times->lastWrite - times->creation);
    return !thumbnail.isNull();
}

bool CClipEntry::LoadThumbnail()
{
    if (!thumbnail.isNull() || noThumbnail)
        return false;
    const QString type = path.right(3).toLower();
    if (type == u"jpg")
        return LoadJpegThumbnail();
    if (type != u"zkd" && type != u"m2t") {
        bool result = false;
        if (!CheckMovieFile(result))
            return result;
    }
    // An AVI or WMV clip its writer left unfinished is finished first; one
    // that cannot be is damaged for good.
    if (zk::recording::IsFinishableClip(path)) {
        switch (zk::recording::FinishInterruptedClip(path)) {
        case zk::recording::ClipFinish::Damaged:
            noThumbnail = true;
            return false;
        case zk::recording::ClipFinish::Busy:
            return false;
        case zk::recording::ClipFinish::Finished:
            size = uint64_t(QFileInfo(path).size());
            break;
        case zk::recording::ClipFinish::Whole:
        case zk::recording::ClipFinish::Unwritable: // read as it is
            break;
        }
    }
    if (type == u"avi")
        return LoadAviThumbnail();
    return LoadMovieThumbnail();
}
