/*
 * Keeps a position inside a range and paints it as a filled bar, with text over it for large
 * ranges. The setters clamp the position and schedule a repaint, and the paint handler derives
 * width, colours and text afresh from the stored position and upper bound.
 */
#include "ui/controls/TextProgressCtrl.h"

#include "platform/clock/Clock.h"
#include "ui/controls/DrawingHelpers.h"

#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cstdint>

namespace {

// Upper bounds up to this make the bar a level meter without text.
constexpr int kLevelMeterMax = 1000;
// The bar of a full level meter: COLORREF 0x0000FF.
constexpr zk::COLORREF kFullLevelColour = 0x0000FF;
// The text colour: COLORREF 0xFFFFFF.
constexpr zk::COLORREF kTextColour = 0xFFFFFF;

} // namespace

CTextProgressCtrl::CTextProgressCtrl(QWidget* parent)
    : QWidget(parent)
{
    // Qt skips erasing the background, so each paint has to cover the whole widget; the buffer
    // copy does.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void CTextProgressCtrl::SetRange32(int lower, int upper)
{
    m_nLower = lower;
    m_nUpper = upper;
    // std::clamp needs its bounds in order, so min and max let a reversed range work.
    m_nPos = std::clamp(m_nPos, std::min(lower, upper), std::max(lower, upper));
    // Unconditional, because a new upper bound alters bar width and text even when the position
    // stays put.
    update();
}

void CTextProgressCtrl::GetRange(int& lower, int& upper) const
{
    lower = m_nLower;
    upper = m_nUpper;
}

int CTextProgressCtrl::SetPos(int position)
{
    const int previous = m_nPos;
    m_nPos = std::clamp(position, std::min(m_nLower, m_nUpper), std::max(m_nLower, m_nUpper));
    if (m_nPos != previous)
        update();
    return previous;
}

QString CTextProgressCtrl::ProgressText(int p, int u)
{
    // Also keeps the divisor below above zero.
    if (u <= kLevelMeterMax || p <= 0)
        return {};
    // 64-bit: p * 100 leaves 32 bits above about 21 million.
    const int64_t percent = static_cast<int64_t>(p) * 100 / u;
    // Integer division truncates: p 1500000 of u 4000000 gives "1500/4000K (37%)".
    return QStringLiteral("%1/%2K (%3%)").arg(p / 1000).arg(u / 1000).arg(percent);
}

void CTextProgressCtrl::paintEvent(QPaintEvent*)
{
    const int p = m_nPos;
    const int u = m_nUpper;
    const QRect client = rect();

    const bool levelMeter = u >= 1 && u <= kLevelMeterMax;
    QColor background = levelMeter ? palette().color(QPalette::Button) : QColor(Qt::black);
    QColor bar = palette().color(QPalette::Highlight);
    if (levelMeter && p >= u)
        bar = zk::ColorFromColorref(kFullLevelColour);

    // Drawn into a pixmap of the client size, then copied in one go.
    QPixmap buffer(client.size());
    {
        // The inner scope ends this painter before the buffer is drawn to the widget.
        QPainter painter(&buffer);
        painter.fillRect(client, background);
        // For example, p 50 of u 200 across 300 pixels fills 75.
        const int barWidth = zk::MulDiv(p, client.width(), u);
        if (barWidth > 0)
            painter.fillRect(QRect(0, 0, barWidth, client.height()), bar);
        // Drawn after the bar, which would otherwise cover the edge.
        zk::DrawSunkenEdge(painter, client);
        const QString text = ProgressText(p, u);
        if (!text.isEmpty()) {
            QFont font(QStringLiteral("OCR A Extended"));
            // Qt requires a pixel size above zero, which half of a very low client would miss.
            font.setPixelSize(std::max(1, client.height() / 2));
            font.setWeight(QFont::Normal);
            font.setStyleHint(QFont::Monospace);
            painter.setFont(font);
            painter.setPen(zk::ColorFromColorref(kTextColour));
            painter.drawText(client.translated(0, 2), Qt::AlignHCenter | Qt::AlignTop, text);
        }
    }
    QPainter(this).drawPixmap(0, 0, buffer);
}
