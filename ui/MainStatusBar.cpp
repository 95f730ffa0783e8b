/*
 * Paints a three-part bar and turns mouse positions over its lamp strip into prompts and a
 * command. paintEvent lets Render draw into a buffer pixmap and copies that to the widget; Render
 * first calls BuildLayers, which rescales the bitmaps only after a size change. Lamp states are
 * fetched through a hook for each painting and are not kept, so a lamp change shows only at the
 * next repaint. PartRect gives the geometry for both drawing and hit testing, which keeps the two
 * in step.
 */
#include "ui/MainStatusBar.h"

#include "ui/controls/BitmapResources.h"

#include <QMouseEvent>
#include <QPainter>

namespace {

// `image` with its white pixels made fully transparent.
QImage WhiteKeyedOut(const QImage& image)
{
    // This format holds one 32-bit QRgb per pixel, which the row cast below relies on.
    QImage out = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            // Only pure opaque white matches; a near white such as 0xFFFEFEFE stays visible.
            if (row[x] == 0xFFFFFFFF)
                row[x] = 0;
        }
    }
    return out.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QPixmap Scaled(const QImage& image, const QRect& source, const QSize& size)
{
    // The null pixmap returned here is what Render tests for before it draws a layer.
    if (image.isNull() || source.isEmpty() || size.isEmpty())
        return {};
    return QPixmap::fromImage(
        image.copy(source).scaled(size, Qt::IgnoreAspectRatio, Qt::FastTransformation));
}

} // namespace

CMainStatusBar::CMainStatusBar(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QString::number(kControlId));
    // Qt then does not clear the widget before painting, so Render has to cover every pixel
    // itself, with black if there is no background.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Without tracking, moves arrive only while a button is held, and the prompts would not follow
    // the pointer.
    setMouseTracking(true);
    m_font.setFamily(QStringLiteral("Lucida Sans Console"));
    m_font.setPixelSize(12);
    m_font.setWeight(QFont::Normal);
    m_font.setStyleStrategy(QFont::PreferAntialias);
}

void CMainStatusBar::SetPaneText(int part, const QString& text)
{
    // The range test comes first because it guards the array index. An unchanged text causes no
    // repaint.
    if (part < 0 || part >= kParts || m_texts[size_t(part)] == text)
        return;
    m_texts[size_t(part)] = text;
    update();
}

QString CMainStatusBar::PaneText(int part) const
{
    return part >= 0 && part < kParts ? m_texts[size_t(part)] : QString();
}

// With nine lamps the strip is 198 wide, so a bar of 1000 gives 0 to 720, 720 to 802 and 802 to
// 1000. A bar of 250 gives edges 0, -30, 52 and 250; the clamping leaves part 0 empty and starts
// part 1 at 0.
QRect CMainStatusBar::PartRect(int part) const
{
    const int w = width();
    const int edges[kParts + 1] = {0, w - kPart0FromRight, w - kLampStripWidth, w};
    if (part < 0 || part >= kParts)
        return {};
    const int left = std::max(0, edges[part]);
    const int right = std::max(left, edges[part + 1]);
    return QRect(left, 0, right - left, height());
}

QRect CMainStatusBar::LampStripRect() const
{
    return PartRect(2).adjusted(0, 1, 0, 0);
}

void CMainStatusBar::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    update();
}

void CMainStatusBar::BuildLayers()
{
    // m_layersSize starts as an invalid size, so the first call always builds.
    if (m_layersSize == size())
        return;
    m_layersSize = size();
    const int w = width(), h = height();

    m_background = QPixmap();
    const QImage background = zk::LoadBitmapResource(kBackgroundBitmap);
    if (!background.isNull() && w > 0 && h > 0) {
        m_background = QPixmap(w, h);
        m_background.fill(Qt::black);
        QPainter p(&m_background);
        // The last columns keep their width and the rest is stretched. A bitmap 400 wide on a bar
        // of 1000 has columns 0 to 219 spread over 820 pixels and its last 180 drawn from x = 820.
        // On a bar narrower than that end, x turns negative and its left side is cut off.
        const int right = std::min(kBackgroundRightColumns, background.width());
        const int stretched = background.width() - right;
        if (stretched > 0 && w > right) {
            p.drawImage(QRect(0, 0, w - right, h), background,
                        QRect(0, 0, stretched, background.height()));
        }
        p.drawImage(QPoint(w - right, 0), background,
                    QRect(stretched, 0, right, background.height()));
    }

    const QRect strip = LampStripRect();
    const QImage wells = zk::LoadBitmapResource(kWellsBitmap);
    m_wells = Scaled(WhiteKeyedOut(wells), wells.rect(), strip.size());

    const QImage lamps = zk::LoadBitmapResource(kLampsBitmap);
    // The cells keep their width and are scaled only in height, so lamp k stays at kLampWidth * k.
    for (int k = 0; k < kLampCount; ++k) {
        m_lamps[size_t(k)] = Scaled(lamps, QRect(kLampWidth * k, 0, kLampWidth, lamps.height()),
                                    QSize(kLampWidth, strip.height()));
    }
}

void CMainStatusBar::Render(QPixmap& target)
{
    BuildLayers();
    QPainter p(&target);
    if (m_background.isNull())
        p.fillRect(rect(), Qt::black);
    else
        p.drawPixmap(0, 0, m_background);

    p.setPen(Qt::white);
    p.setFont(m_font);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    // Part 2 belongs to the lamps, so text is drawn for parts 0 and 1 only.
    for (int part = 0; part < 2; ++part) {
        if (m_texts[size_t(part)].isEmpty())
            continue;
        const QRect box = PartRect(part).adjusted(6, 1, 0, -2);
        p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   m_texts[size_t(part)]);
    }

    const QRect strip = LampStripRect();
    if (!m_wells.isNull()) {
        p.setOpacity(kWellsOpacity);
        p.drawPixmap(strip.topLeft(), m_wells);
        // Back to full opacity, or the lit lamps would come out as faint as the wells.
        p.setOpacity(1.0);
    }
    if (!m_hooks.lamps)
        return;
    const std::optional<StatusLampSet> lit = m_hooks.lamps();
    if (!lit)
        return;
    for (int k = 0; k < kLampCount; ++k) {
        if ((*lit)[size_t(k)] && !m_lamps[size_t(k)].isNull())
            p.drawPixmap(strip.left() + kLampWidth * k, strip.top(), m_lamps[size_t(k)]);
    }
}

void CMainStatusBar::paintEvent(QPaintEvent*)
{
    const qreal ratio = devicePixelRatioF();
    // The buffer is in device pixels: a bar of 1000 by 24 at ratio 1.5 needs 1500 by 36. Setting
    // the ratio on the pixmap lets Render keep working in the bar's own coordinates.
    if (m_buffer.size() != size() * ratio) {
        m_buffer = QPixmap(size() * ratio);
        m_buffer.setDevicePixelRatio(ratio);
    }
    Render(m_buffer);
    QPainter(this).drawPixmap(0, 0, m_buffer);
}

void CMainStatusBar::mouseMoveEvent(QMouseEvent* event)
{
    // Handled here: the frame under the bar would put back the idle prompt.
    event->accept();
    if (!m_hooks.setPrompt)
        return;
    const QPoint point = event->position().toPoint();
    const int left = PartRect(2).left();
    if (point.x() >= left && point.x() < left + kLampStripWidth && point.y() >= 0
        && point.y() < kLampRows) {
        // The test above keeps the difference from going negative. A point 50 pixels into the
        // strip gives 50 / 22 = 2, so prompt 58913.
        m_hooks.setPrompt(kFirstLampPrompt + unsigned((point.x() - left) / kLampWidth));
    } else {
        m_hooks.setPrompt(kIdlePrompt);
    }
}

// Only the kLampMessages cell reacts, and only while that lamp is lit; its state is fetched anew
// here rather than taken from the last painting.
void CMainStatusBar::mouseDoubleClickEvent(QMouseEvent* event)
{
    event->accept();
    if (event->button() != Qt::LeftButton || !m_hooks.lamps || !m_hooks.sendCommand)
        return;
    const QPoint point = event->position().toPoint();
    const int left = PartRect(2).left() + kLampWidth * kLampMessages;
    if (point.x() < left || point.x() >= left + kLampWidth || point.y() < 0
        || point.y() >= kLampRows)
        return;
    const std::optional<StatusLampSet> lit = m_hooks.lamps();
    if (lit && (*lit)[kLampMessages])
        m_hooks.sendCommand(kOpenMessagesCommand);
}
