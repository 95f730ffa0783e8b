/*
 * Holds the overlay editor's conversions and drawing helpers, apart from its widgets. Fonts and
 * colours are translated between Qt and the stored record, DisplayAspect and FitCentred together
 * place a picture in a preview area, and the format functions build list entries and strip them
 * back to bare formats. LoadPictureCopy reads a picture file into an opaque image. Apart from the
 * fixed format lists, the functions keep no state between calls.
 */
#include "dialogs/OverlayEditorRules.h"

#include "app/ExpandMacros.h"
#include "platform/paths/Paths.h"

#include <QFile>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QStringList>

#include <sys/stat.h>

namespace zk::overlay {

QString CutFace(const QString& face)
{
    QString cut = face.left(LogFont::kMaxFaceChars);
    // The cut counts UTF-16 units and may fall inside a surrogate pair; the lone first half is
    // dropped.
    if (!cut.isEmpty() && cut.back().isHighSurrogate())
        cut.chop(1);
    return cut;
}

QFont FontFromLogFont(const LogFont& record)
{
    QFont font(record.face);
    // The sign selects the unit: -16 means 16 pixels, 12 means 12 points, and 0 leaves Qt's
    // default size.
    if (record.height < 0)
        font.setPixelSize(-record.height);
    else if (record.height > 0)
        font.setPointSize(record.height);
    // A weight of 0 or less becomes 400, and one above 1000 is held to 1000.
    font.setWeight(QFont::Weight(record.weight > 0 ? std::clamp(record.weight, 1, 1000) : 400));
    font.setItalic(record.italic != 0);
    font.setUnderline(record.underline != 0);
    font.setStrikeOut(record.strikeOut != 0);
    return font;
}

void LogFontFromFont(const QFont& font, LogFont& record)
{
    // pixelSize() is -1 for a font set in points, which is then converted at 96 dpi and rounded:
    // 12 points give -16. With neither size the record keeps its height.
    if (font.pixelSize() > 0)
        record.height = -font.pixelSize();
    else if (font.pointSizeF() > 0)
        record.height = -int(font.pointSizeF() * 96 / 72 + 0.5);
    record.weight = int(font.weight());
    record.italic = font.italic() ? 1 : 0;
    record.underline = font.underline() ? 1 : 0;
    record.strikeOut = font.strikeOut() ? 1 : 0;
    record.face = CutFace(font.family());
}

uint32_t ColorrefOf(const QColor& colour)
{
    const QColor rgb = colour.toRgb();
    // Red is in the lowest byte: (255, 128, 0) becomes 0x0080FF.
    return uint32_t(rgb.red()) | uint32_t(rgb.green()) << 8 | uint32_t(rgb.blue()) << 16;
}

QSize DisplayAspect(QSize picture)
{
    int w = picture.width();
    int h = picture.height();
    if (w <= 0 || h <= 0)
        return QSize(4, 3);
    // Makes up for pictures with half their lines or columns: 704x288 becomes 704x576 and 320x480
    // becomes 640x480. At most one doubling applies, since the first needs a width of at least 640
    // and the second one of at most 320. A square is then widened to 4:3, so 240x240 gives
    // 320x240.
    if (w >= 640 && h <= 288)
        h *= 2;
    if (h >= 480 && w <= 320)
        w *= 2;
    if (w == h)
        w = h * 4 / 3;
    return QSize(w, h);
}

QRect FitCentred(const QRect& area, QSize aspect)
{
    if (area.isEmpty() || aspect.isEmpty())
        return area;
    const int64_t w = aspect.width();
    const int64_t h = aspect.height();
    const int64_t aw = area.width();
    const int64_t ah = area.height();
    // Tests whether full height would be too wide. For a 400x400 area and aspect 640x480 the width
    // would be 533, so the full width is used, with height 300 and 50 above. The 64-bit operands
    // keep the products from overflowing int.
    if (ah * w / h > aw) {
        const int height = int(aw * h / w);
        return QRect(area.left(), area.top() + int(ah - height) / 2, int(aw), height);
    }
    const int width = int(ah * w / h);
    return QRect(area.left() + int(aw - width) / 2, area.top(), width, int(ah));
}

const QStringList& DateFormats()
{
    static const QStringList formats {QStringLiteral("%c"), QStringLiteral("%a %m/%d/%y"),
        QStringLiteral("%a %m/%d/%Y"), QStringLiteral("%a %y/%m/%d"), QStringLiteral("%a %Y-%m-%d"),
        QStringLiteral("%a %d-%b-%y"), QStringLiteral("%a %d-%b-%Y")};
    return formats;
}

const QStringList& TimeFormats()
{
    static const QStringList formats {QStringLiteral("%H:%M:%S"), QStringLiteral("%I:%M:%S %p")};
    return formats;
}

QString FormatEntry(const QString& format, int64_t epochSeconds)
{
    // ExpandMacros works in place, so it gets a copy and the entry can still begin with the raw
    // format.
    QString example = format;
    ExpandMacros(example, epochSeconds);
    return format + QStringLiteral(" (") + example + QLatin1Char(')');
}

QString FormatOfEntry(const QString& entry)
{
    // Undoes FormatEntry: "%H:%M:%S (14:05:09)" gives "%H:%M:%S". The first " (" ends the format,
    // so a format added to the lists must not contain one itself.
    const int at = entry.indexOf(QStringLiteral(" ("), 1);
    return at > 0 ? entry.left(at) : entry;
}

QString InsertFormat(const QString& text, const QString& entry)
{
    QString result = text;
    if (!result.isEmpty())
        result += QLatin1Char(' ');
    return result + FormatOfEntry(entry);
}

void PaintPreviewGradient(QPainter& painter, const QRect& rect)
{
    QLinearGradient gradient(rect.topLeft(), rect.bottomLeft());
    gradient.setColorAt(0, QColor(255, 255, 255));
    gradient.setColorAt(1, QColor(32, 32, 32));
    painter.fillRect(rect, gradient);
}

// The returned pointer is not null even on failure; the picture then comes back without its image
// being set. `fileTime` may be null and is written only when stat succeeds, which can happen even
// if the image cannot be read.
std::shared_ptr<OverlayPicture> LoadPictureCopy(const QString& path, int64_t* fileTime)
{
    auto picture = std::make_shared<OverlayPicture>();
    const QString local = zk::MapWindowsPath(path);
    struct stat st { };
    // Whole nanoseconds since the epoch: 2 s and 5 ns give 2000000005.
    if (::stat(QFile::encodeName(local).constData(), &st) == 0 && fileTime)
        *fileTime = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    // The reader keeps Qt's allocation limit: an oversized picture is refused.
    QImageReader reader(local);
    const QImage image = reader.read();
    if (image.isNull())
        return picture;
    QImage copy(image.size(), QImage::Format_RGB32);
    if (copy.isNull())
        return picture;
    // The copy has no alpha channel, so transparent parts of the source come out black.
    copy.fill(Qt::black);
    {
        // The inner block ends the painter before the image it paints on is moved away.
        QPainter painter(&copy);
        painter.drawImage(0, 0, image);
    }
    picture->image = std::move(copy);
    return picture;
}

} // namespace zk::overlay
