/*
 * Loads images by number and turns their magenta pixels transparent. LoadBitmapResource looks in
 * the cache, then among the overrides, then in the embedded files, and stores the converted result
 * under the id. The override functions drop the cached entries they make stale. Cursors and image
 * files take the same conversion but bypass both maps.
 */
#include "ui/controls/BitmapResources.h"

#include <QFile>
#include <QImageReader>

#include <map>

namespace zk {

namespace {

// Overrides set by tests, and every bitmap loaded so far (null images for
// missing ids, so a missing id is looked for once).
std::map<int, QImage>& Overrides()
{
    static std::map<int, QImage> overrides;
    return overrides;
}

std::map<int, QImage>& Cache()
{
    static std::map<int, QImage> cache;
    return cache;
}

QString ResourcePath(int id)
{
    return QStringLiteral(":/images/%1.png").arg(id);
}

} // namespace

QImage MakeMagentaTransparent(const QImage& image)
{
    if (image.isNull())
        return image;
    const bool hadAlpha = image.hasAlphaChannel();
    // Format_ARGB32 holds a pixel as one 32-bit value whose colour is not scaled by alpha, which
    // the comparisons below rely on; premultiplying therefore comes last.
    QImage out = image.convertToFormat(QImage::Format_ARGB32);
    if (!hadAlpha) {
        for (int y = 0; y < out.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
            for (int x = 0; x < out.width(); ++x) {
                if ((row[x] & 0xFFFFFF) == 0xFF00FF)
                    row[x] = 0;
            }
        }
    } else {
        // An image with alpha may still carry opaque magenta (a PNG saved with
        // an alpha channel): it is transparent all the same.
        for (int y = 0; y < out.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
            for (int x = 0; x < out.width(); ++x) {
                // The alpha byte takes part in the match, so a half-transparent 0x80FF00FF pixel
                // is kept.
                if (row[x] == 0xFFFF00FF)
                    row[x] = 0;
            }
        }
    }
    return out.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QImage LoadBitmapResource(int id)
{
    auto& cache = Cache();
    if (auto it = cache.find(id); it != cache.end())
        return it->second;
    QImage image;
    // Presence in the map decides, not the image: a null override hides the embedded file.
    if (auto it = Overrides().find(id); it != Overrides().end())
        image = it->second;
    else
        image = QImage(ResourcePath(id));
    image = MakeMagentaTransparent(image);
    cache.emplace(id, image);
    return image;
}

void OverrideBitmapResource(int id, const QImage& image)
{
    Overrides()[id] = image;
    // Without this, an id already loaded would keep returning its old image.
    Cache().erase(id);
}

void ClearBitmapOverrides()
{
    Overrides().clear();
    Cache().clear();
}

QImage LoadBitmapFile(const QString& path)
{
    QImageReader reader(path);
    return MakeMagentaTransparent(reader.read());
}

QCursor LoadCursorResource(int id)
{
    switch (id) {
    case kCursorMaskBrush:
    case kCursorMaskRectangles: {
        const QImage image
            = MakeMagentaTransparent(QImage(QStringLiteral(":/images/cursor%1.png").arg(id)));
        // A missing picture yields the arrow instead of a cursor made from an empty pixmap.
        if (image.isNull())
            return QCursor(Qt::ArrowCursor);
        return QCursor(QPixmap::fromImage(image), 8, 8);
    }
    case kCursorDragging:
        return QCursor(Qt::ClosedHandCursor);
    case kCursorCanDrag:
        return QCursor(Qt::OpenHandCursor);
    case kCursorHand:
        return QCursor(Qt::PointingHandCursor);
    default:
        return QCursor(Qt::ArrowCursor);
    }
}

} // namespace zk
