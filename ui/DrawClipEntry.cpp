/*
 * Paints one clip as a list row, from back to front: frame, gradient, thumbnail, text and last the
 * focus outline. The rectangle's height, less a margin, sets the width of the thumbnail cell and
 * the number of text lines. Whether the entry has a thumbnail image also steers the text: with one
 * the row can show duration and size, without one it shows a state message or nothing. The
 * functions in zk::clip that turn durations and sizes into text need no painter.
 */
#include "ui/DrawClipEntry.h"

#include "app/Utilities.h"
#include "platform/clock/FileTime.h"
#include "recording/ClipEntry.h"
#include "res/strings/StringTable.h"
#include "ui/controls/BitmapResources.h"
#include "ui/controls/DrawingHelpers.h"

#include <QDateTime>
#include <QFont>
#include <QLinearGradient>
#include <QLocale>
#include <QPainter>
#include <QTimeZone>

#include <cmath>

namespace zk::clip {

namespace {

constexpr unsigned kIdsDataCorrupted = 32774;
constexpr unsigned kIdsSnapshot = 58550;
constexpr unsigned kIdsMinutesSeconds = 58551; // "%Mm%Ssec"
constexpr unsigned kIdsOpenForRecording = 58664;
constexpr unsigned kIdsSeconds = 58676; // "%Ssec"
constexpr unsigned kIdsHours = 58677; // "%Hh%Mm%Ssec"
constexpr unsigned kIdsDays = 58931; // "%Dd%Hh%Mm%Ss"

} // namespace

ItemLines ItemLinesForHeight(int innerHeight)
{
    // The inner height is what the margins leave: a rectangle 100 high keeps 84 and gets three
    // lines, one of 50 keeps 42 and gets two, one of 25 keeps 21 and gets one.
    if (innerHeight >= 71)
        return ItemLines::Three;
    if (innerHeight >= 31)
        return ItemLines::Two;
    return ItemLines::One;
}

QString FormatDuration(int64_t seconds, const QString& format)
{
    // A negative duration counts as 0; the divisions below would otherwise give negative fields.
    seconds = std::max<int64_t>(0, seconds);
    QString out;
    for (qsizetype i = 0; i < format.size(); ++i) {
        // A percent sign at the very end has no code after it and is copied as it stands.
        if (format[i] != u'%' || i + 1 == format.size()) {
            out += format[i];
            continue;
        }
        // 93784 seconds through "%Dd%Hh%Mm%Ss" give "1d02h03m04s"; the days are not padded. A
        // character that is no known code is copied without its percent sign, so "%%" gives "%".
        const QChar code = format[++i];
        if (code == u'D')
            out += QString::number(seconds / 86400);
        else if (code == u'H')
            out += QStringLiteral("%1").arg(seconds / 3600 % 24, 2, 10, QLatin1Char('0'));
        else if (code == u'M')
            out += QStringLiteral("%1").arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'));
        else if (code == u'S')
            out += QStringLiteral("%1").arg(seconds % 60, 2, 10, QLatin1Char('0'));
        else
            out += code;
    }
    return out;
}

QString LongDurationText(int64_t seconds)
{
    const unsigned id = seconds < 60 ? kIdsSeconds
        : seconds < 3600             ? kIdsMinutesSeconds
        : seconds < 86400            ? kIdsHours
                                     : kIdsDays;
    return FormatDuration(seconds, LoadString(id));
}

QString SizeText(uint64_t bytes)
{
    const uint64_t kilobytes = bytes / 1024;
    if (kilobytes < 1000)
        return QStringLiteral("%1K").arg(kilobytes);
    // The count is in kilobytes and is capped before the cast: from 4 TiB on it would otherwise
    // wrap round to a small number.
    return FormatSize(uint32_t(std::min<uint64_t>(kilobytes, UINT32_MAX)));
}

} // namespace zk::clip

namespace {

using namespace zk;
using namespace zk::clip;

// Bitmap 242's cells.
constexpr int kStateIconsBitmap = 242;
constexpr int kIconSize = 18;
// These are x offsets into the bitmap, one icon size apart.
constexpr int kIconProtected = 0;
constexpr int kIconAudio = 18;
constexpr int kIconArchive = 36;
constexpr qreal kIconOpacity = 0.67;

const QColor kFrameColour(64, 64, 64);
const QColor kGradientTop(16, 16, 16);
const QColor kItemColour(40, 40, 40);
const QColor kSelectedColour(74, 73, 138);

QColor ViewerColour()
{
    return ColorFromColorref(ShadeColor(170, RGB(62, 69, 60)));
}

QFont ItemFont()
{
    // The style hint picks another fixed-width font where this one is not installed. The size is
    // in pixels because the text lines sit at fixed pixel offsets.
    QFont font(QStringLiteral("OCR A Extended"));
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(12);
    font.setWeight(QFont::Medium);
    return font;
}

// The local start time in the user's short date and time format.
QString StartTimeText(const OleDateTime& start)
{
    if (!start.valid)
        return {};
    // Days with a fraction become milliseconds, so 0.25 days past the epoch is 21,600,000 ms, or
    // 06:00. Rounding matters: a fraction stored just below its true value would otherwise show
    // the second before.
    const auto ms = int64_t(std::llround((start.days - kOleDateUnixEpoch) * 86400000.0));
    // The value is already wall-clock time. Reading it as UTC and then taking only its date and
    // time keeps the zone offset from being applied again.
    const QDateTime wall = QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc());
    return QLocale().toString(QDateTime(wall.date(), wall.time()), QLocale::ShortFormat);
}

// Text drawn from its top-left point, unclipped.
void TextAt(QPainter& painter, int x, int y, const QString& text)
{
    painter.drawText(QRect(x, y, 0, 0), Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip, text);
}

// The thumbnail box centred in the g x h cell at `cell`'s top-left.
QRect ThumbnailBox(const CClipEntry& entry, const QRect& cell)
{
    const int g = cell.width();
    const int h = cell.height();
    // Without a known size the whole cell is used, which also keeps the divisions below from
    // dividing by zero.
    if (entry.thumbWidth <= 0 || entry.thumbHeight <= 0)
        return cell;
    int boxW = 0;
    int boxH = 0;
    // Both branches scale by one factor, so the proportions hold. In a cell of 112 x 84, a
    // thumbnail of 224 x 126 is fitted to the width and becomes 112 x 63, moved down by 10; one of
    // 84 x 168 is fitted to the height and becomes 42 x 84, moved right by 35.
    if (g >= entry.thumbWidth) {
        boxH = h;
        boxW = int(double(h) / entry.thumbHeight * entry.thumbWidth);
    } else {
        boxW = g;
        boxH = int(double(g) / entry.thumbWidth * entry.thumbHeight);
    }
    return QRect(cell.left() + (g - boxW) / 2, cell.top() + (h - boxH) / 2, boxW, boxH);
}

void DrawThumbnail(QPainter& painter, const CClipEntry& entry, const QRect& box)
{
    if (!entry.thumbnail.isNull()) {
        painter.save();
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(box, entry.thumbnail);
        painter.restore();
    } else {
        painter.save();
        painter.setPen(QPen(Qt::white, 1, Qt::DotLine));
        painter.setBrush(Qt::NoBrush);
        // A one-pixel outline covers one pixel more than the rectangle's width and height, so the
        // rectangle is shrunk to keep the line inside the box.
        painter.drawRect(box.adjusted(0, 0, -1, -1));
        painter.restore();
    }
    if (entry.growing) {
        painter.save();
        painter.setPen(QPen(QColor(255, 0, 0), 1));
        painter.setBrush(Qt::NoBrush);
        // This outline runs one pixel outside the box on each side and so leaves the picture
        // uncovered.
        painter.drawRect(box.adjusted(-1, -1, 0, 0));
        painter.restore();
    }
}

// The state icons at the bottom right of `rect` shrunk by 2, right to left:
// archive (with FTP backup on), audio, protected.
void DrawStateIcons(QPainter& painter, const CClipEntry& entry, const QRect& rect, bool ftpBackup)
{
    const QImage icons = LoadBitmapResource(kStateIconsBitmap);
    if (icons.isNull())
        return;
    const QRect area = rect.adjusted(2, 2, -2, -2);
    int x = area.left() + area.width() - kIconSize;
    const int y = area.top() + area.height() - kIconSize;
    const bool shown[] = {ftpBackup && (entry.attributes & 0x20) != 0, entry.hasAudio,
        (entry.attributes & 0x01) != 0};
    // Goes in step with `shown`: the same index means the same icon in both arrays.
    const int cells[] = {kIconArchive, kIconAudio, kIconProtected};
    painter.save();
    painter.setOpacity(kIconOpacity);
    for (int i = 0; i < 3; ++i) {
        // A missing icon takes no room. In a rectangle 200 wide starting at 0, with audio and
        // protected but no archive, audio lands at x 180 and protected at 162.
        if (!shown[i])
            continue;
        painter.drawImage(QPoint(x, y), icons, QRect(cells[i], 0, kIconSize, kIconSize));
        x -= kIconSize;
    }
    painter.restore();
}

void DrawSizeBar(
    QPainter& painter, const CClipEntry& entry, const QRect& inner, int x, int y, uint64_t largest)
{
    if (largest == 0)
        return;
    const int right = inner.left() + inner.width();
    // With 200 pixels free, a clip half as big as the largest gets a bar of 101. The added pixel
    // keeps the bar of an empty clip visible.
    const auto length = int(double(right - x) * double(entry.size) / double(largest)) + 1;
    QLinearGradient bar(x, 0, x + length, 0);
    bar.setColorAt(0, QColor(0, 32, 0));
    bar.setColorAt(1, QColor(0, 128, 0));
    painter.fillRect(QRect(x, y, length, 15), bar);
}

void DrawThreeLines(QPainter& painter, const CClipEntry& entry, const QRect& rect,
    const QRect& inner, int x, const ClipPaintContext& context)
{
    const int titleY = inner.top() + 20;
    TextAt(painter, x, titleY, entry.title);
    TextAt(painter, x, titleY + 16, StartTimeText(entry.startTime));
    const int thirdY = titleY + 32;
    // Without an image there is no bar, duration, size or icon. Corrupted data takes precedence
    // over an open recording, and with neither the third line stays empty.
    if (entry.thumbnail.isNull()) {
        if (entry.noThumbnail)
            TextAt(painter, x, thirdY, LoadString(kIdsDataCorrupted));
        else if (entry.inUse)
            TextAt(painter, x, thirdY, LoadString(kIdsOpenForRecording));
        return;
    }
    // Drawn before the text, which lies on top of it.
    DrawSizeBar(painter, entry, inner, x, thirdY, context.largestSize);
    const QString length
        = entry.isImage ? LoadString(kIdsSnapshot) : LongDurationText(entry.duration);
    TextAt(painter, x, thirdY, length + QStringLiteral(" (") + SizeText(entry.size) + u')');
    DrawStateIcons(painter, entry, rect, context.ftpBackup);
}

// The two- and one-line items' second part: the duration, "Snapshot" or
// "Open for recording".
QString ShortStateText(const CClipEntry& entry, bool snapshotText)
{
    // For a snapshot the one-line form passes false and shows just the start time.
    if (!entry.thumbnail.isNull()) {
        if (!entry.isImage)
            return FormatDuration(entry.duration, LoadString(kIdsMinutesSeconds));
        return snapshotText ? LoadString(kIdsSnapshot) : QString();
    }
    return entry.inUse ? LoadString(kIdsOpenForRecording) : QString();
}

} // namespace

void DrawClipEntry(
    CClipEntry& entry, QPainter& painter, const QRect& rect, const ClipPaintContext& context)
{
    painter.save();
    painter.setFont(ItemFont());

    painter.setPen(kFrameColour);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(rect.adjusted(0, 0, -1, -1));

    QColor colour = kItemColour;
    // The test for an empty path keeps an entry without a path from matching a viewer that shows
    // nothing.
    if (!context.viewerPath.isEmpty()
        && context.viewerPath.compare(entry.path, Qt::CaseInsensitive) == 0)
        colour = ViewerColour();
    // Comes second so that the selection colour wins over the viewer's.
    if (entry.selected)
        colour = kSelectedColour;
    // One pixel short at the bottom: the fill covers the other three sides of the frame, and its
    // bottom line remains between the rows.
    const QRect fill(rect.left(), rect.top(), rect.width(), rect.height() - 1);
    QLinearGradient gradient(0, fill.top(), 0, fill.top() + fill.height() - 1);
    gradient.setColorAt(0, kGradientTop);
    gradient.setColorAt(1, colour);
    painter.fillRect(fill, gradient);

    const int margin = rect.height() / 12;
    const QRect inner = rect.adjusted(5, margin, -5, -margin);
    const int h = inner.height();
    const int g = 4 * h / 3;
    DrawThumbnail(painter, entry, ThumbnailBox(entry, QRect(inner.left(), inner.top(), g, h)));

    painter.setPen(Qt::white);
    // Measured from the cell, not from the thumbnail, so the text starts at the same x in rows of
    // equal height.
    const int x = inner.left() + g + 5;
    switch (ItemLinesForHeight(h)) {
    case ItemLines::Three:
        DrawThreeLines(painter, entry, rect, inner, x, context);
        break;
    case ItemLines::Two:
        TextAt(painter, x, inner.top() + 8, entry.title);
        TextAt(painter, x, inner.top() + 21,
            StartTimeText(entry.startTime) + u' ' + ShortStateText(entry, true));
        break;
    case ItemLines::One:
        TextAt(painter, x, inner.top() + 4,
            StartTimeText(entry.startTime) + u' ' + ShortStateText(entry, false));
        break;
    }

    if (entry.focused) {
        painter.setPen(QPen(Qt::white, 1, Qt::DotLine));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(rect.adjusted(0, 0, -1, -1));
    }
    painter.restore();
    entry.painted = true;
}
