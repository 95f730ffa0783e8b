#include "ui/CameraPainter.h"

#include "res/strings/StringTable.h"
#include "ui/controls/DrawingHelpers.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>

#include <algorithm>
#include <utility>
#include <vector>

namespace zk::camview {

namespace {

constexpr uint32_t kTextOnlyMask = 0x7FFFFFFF;
constexpr int kStatusInset = 5;

QFont CameraFont(int pixels, QFont::Weight weight)
{
    QFont font(QStringLiteral("Lucida Sans Console"));
    font.setPixelSize(pixels);
    font.setWeight(weight);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

// A one-pixel frame along the inside of `rect`.
void FrameRect(QPainter& painter, const QRect& rect, const QColor& colour)
{
    if (rect.isEmpty())
        return;
    painter.fillRect(QRect(rect.left(), rect.top(), rect.width(), 1), colour);
    painter.fillRect(QRect(rect.left(), rect.bottom(), rect.width(), 1), colour);
    painter.fillRect(QRect(rect.left(), rect.top(), 1, rect.height()), colour);
    painter.fillRect(QRect(rect.right(), rect.top(), 1, rect.height()), colour);
}

// The table's text may come from an override file: it is never used as a
// printf format. Its first "%08x", "%s" and "%d" take the code, the text and
// the section; anything else stays as written.
QString FormatErrorText(QString format, uint32_t code, const QString& text, int section)
{
    const std::pair<QString, QString> fields[] = {
        {QStringLiteral("%08x"), QStringLiteral("%1").arg(code, 8, 16, QChar(u'0'))},
        {QStringLiteral("%s"), text},
        {QStringLiteral("%d"), QString::number(section)},
    };
    // Replaced from the right so that an inserted text is never scanned again.
    std::vector<std::pair<qsizetype, const std::pair<QString, QString>*>> places;
    for (const auto& field : fields) {
        const qsizetype at = format.indexOf(field.first);
        if (at >= 0)
            places.push_back({at, &field});
    }
    std::sort(places.begin(), places.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [at, field] : places)
        format.replace(at, field->first.size(), field->second);
    return format;
}

// Socket errors keep their Winsock numbers (10000 and up, 11001 for a name
// that does not resolve) below the top bit.
bool IsSocketError(uint32_t number)
{
    return number >= 10000 && number < 12000;
}

} // namespace

QString StatusText(const StatusInputs& in)
{
    if (!in.enabled)
        return LoadString(kIdsDisabled);
    if (in.hasSlot && in.profile < 0)
        return LoadString(kIdsInactive);
    if (in.hasSlot && in.errorCode != 0) {
        switch (in.errorCode & kTextOnlyMask) {
        case 0:
            // Only the top bit: the error is its text.
            return in.errorText;
        case 123:
            return LoadString(kIdsInvalidDevice);
        case 1167:
            return LoadString(kIdsNotConnected);
        case 2404:
            return LoadString(kIdsDeviceInUse);
        default:
            // A socket error's text says in words what failed and why
            // ("Cannot connect to host:port: connection refused").
            if (IsSocketError(in.errorCode & kTextOnlyMask) && !in.errorText.isEmpty())
                return in.errorText;
            return FormatErrorText(LoadString(kIdsErrorFormat), in.errorCode, in.errorText,
                in.errorSection);
        }
    }
    if (in.remoteMode != 0)
        return LoadString(kIdsRemoteSession);
    if (in.console)
        return LoadString(kIdsRunningAsService);
    if (in.startupDone)
        return LoadString(kIdsInitializing);
    return LoadString(kIdsShuttingDown);
}

NameStrip NameStripText(const QString& name, const QString& shortName, bool recording,
    const QString& clipPath, bool selected, int textWidth)
{
    NameStrip strip;
    if (recording) {
        strip.text = clipPath.isEmpty() ? QStringLiteral("...") : u'[' + clipPath + u']';
        strip.colour = selected ? kRecordingSelected : kRecordingNormal;
        strip.path = true;
        return strip;
    }
    strip.text = textWidth >= kShortNameMinWidth ? QStringLiteral("%1 (%2)").arg(name, shortName)
                                                 : name;
    strip.colour = selected ? kTextSelected : kTextNormal;
    return strip;
}

QString ElidePath(const QString& text, const QFontMetrics& metrics, int width)
{
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    const qsizetype slash = std::max(text.lastIndexOf(u'/'), text.lastIndexOf(u'\\'));
    if (slash <= 0)
        return text;
    const QString tail = QStringLiteral("...") + text.mid(slash);
    // The longest head that still fits in front of the file name.
    QString head = text.left(slash);
    while (!head.isEmpty() && metrics.horizontalAdvance(head + tail) > width)
        head.chop(1);
    return head + tail;
}

uint32_t BorderColour(bool selected, bool triggered)
{
    if (triggered)
        return selected ? kBorderTriggeredSelected : kBorderTriggered;
    return selected ? kBorderSelected : kBorderNormal;
}

void PaintCamera(QPainter& painter, const PaintInputs& in)
{
    const QRect& client = in.client;
    const QRect& paint = in.paintRect;
    const QColor black = ColorFromColorref(kBandColour);

    // 1. The bands around the picture.
    const int paintTop = paint.top();
    const int paintBottom = paint.top() + paint.height(); // exclusive
    const int paintLeft = paint.left();
    const int paintRight = paint.left() + paint.width(); // exclusive
    const QRect bands[] = {
        QRect(QPoint(client.left(), client.top()), QPoint(client.right(), paintTop - 1)),
        QRect(QPoint(client.left(), paintBottom), QPoint(client.right(), client.bottom())),
        QRect(QPoint(client.left(), client.top()), QPoint(paintLeft - 1, client.bottom())),
        QRect(QPoint(paintRight, client.top()), QPoint(client.right(), client.bottom())),
    };
    for (const QRect& band : bands) {
        if (band.isValid() && !band.isEmpty())
            painter.fillRect(band, black);
    }

    if (!in.drawContent) {
        if (in.eraseVideo)
            painter.fillRect(paint, ColorFromColorref(kEraseColour));
        return;
    }

    // 2. The border; a second frame when selected or triggered.
    const QColor border = ColorFromColorref(BorderColour(in.selected, in.triggered));
    FrameRect(painter, paint.adjusted(-1, -1, 1, 1), border);
    if (in.selected || in.triggered)
        FrameRect(painter, paint.adjusted(-2, -2, 2, 2), border);

    // 3. The name strip above the picture.
    if (in.namesShown) {
        const QRect textRect = paint.adjusted(-1, -1 - 15, 1, 1);
        const NameStrip strip = NameStripText(
            in.name, in.shortName, in.recording, in.clipPath, in.selected, textRect.width());
        painter.setFont(CameraFont(12, QFont::Normal));
        painter.setPen(ColorFromColorref(strip.colour));
        const QFontMetrics metrics(painter.font());
        int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine;
        QString text = strip.text;
        if (strip.path) {
            if (metrics.horizontalAdvance(text) > textRect.width())
                flags = Qt::AlignRight | Qt::AlignTop | Qt::TextSingleLine;
            text = ElidePath(text, metrics, textRect.width());
        }
        painter.save();
        painter.setClipRect(textRect);
        painter.drawText(textRect, flags, text);
        painter.restore();
    }

    // 4. The picture, or the status text on black.
    if (!in.image.isNull() && !paint.isEmpty()) {
        QRect source = in.paintSource.intersected(in.image.rect());
        if (source.isEmpty())
            source = in.image.rect();
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter.drawImage(paint, in.image, source);
        return;
    }
    painter.fillRect(paint, black);
    painter.setFont(CameraFont(11, QFont::Medium));
    painter.setPen(ColorFromColorref(in.selected ? kTextSelected : kTextNormal));
    painter.drawText(paint.adjusted(kStatusInset, kStatusInset, -kStatusInset, -kStatusInset),
        Qt::AlignCenter | Qt::TextWordWrap, in.status);
}

} // namespace zk::camview
