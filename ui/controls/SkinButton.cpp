/*
 * Paints one frame of a bitmap strip and turns mouse events into commands for the parent widget.
 * m_bPressed lasts from press to release, m_bDown tells whether the mouse is still inside during
 * that time, and m_bHover stands for this button's share of the program-wide hover count.
 * FrameIndex picks the picture from these flags together with the latched and enabled states.
 * Create supplies the strip, the frame size and the command, so it comes before any use.
 */
#include "ui/controls/SkinButton.h"

#include "platform/clock/Clock.h"
#include "sources/PtzPad.h"
#include "ui/controls/BitmapResources.h"
#include "ui/controls/ControlMessages.h"

#include <QMouseEvent>
#include <QPainter>

namespace {

// Program-wide values of every skin button.
int g_hoverCount = 0;
QPoint g_lastPressPercent;

} // namespace

CSkinButton::CSkinButton() = default;

// The count is shared, so a button destroyed while hovered takes itself out; no idle prompt is
// sent from here.
CSkinButton::~CSkinButton()
{
    if (m_bHover && g_hoverCount > 0)
        --g_hoverCount;
}

bool CSkinButton::Create(int bitmapId, int x, int y, QWidget* parent, unsigned command, unsigned style)
{
    // A button created again while hovered no longer counts as hovered.
    if (m_bHover && g_hoverCount > 0)
        --g_hoverCount;
    KillRepeatTimer();
    m_bPressed = m_bLatched = m_bHover = m_bDown = false;
    m_nCommand = command;
    m_nBitmapId = bitmapId;
    m_nStyle = style;
    QImage strip = zk::LoadBitmapResource(bitmapId);
    if (strip.isNull())
        return false;
    m_bitmap = strip;
    // A strip 80 pixels wide gives frames 20 wide.
    m_nFrameWidth = strip.width() / 4;
    m_nFrameHeight = strip.height();
    setParent(parent);
    setObjectName(QString::number(command));
    setGeometry(x, y, m_nFrameWidth, m_nFrameHeight);
    setMouseTracking(true);
    UpdateCursor();
    // Qt hides a widget when its parent is set, so show() has to follow setParent().
    show();
    m_bCreated = true;
    return true;
}

void CSkinButton::DestroyWindow()
{
    if (!m_bCreated)
        return;
    KillRepeatTimer();
    EndHover();
    m_bPressed = m_bDown = false;
    hide();
    setParent(nullptr);
    m_bCreated = false;
}

bool CSkinButton::SetBitmap(int bitmapId)
{
    if (bitmapId == m_nBitmapId)
        return !m_bitmap.isNull();
    QImage strip = zk::LoadBitmapResource(bitmapId);
    if (strip.isNull())
        return false;
    // The frame size is not recomputed, so a new strip needs the same frame layout as the one
    // given to Create.
    m_bitmap = strip;
    m_nBitmapId = bitmapId;
    update();
    return true;
}

bool CSkinButton::SetBitmapFile(const QString& path)
{
    QImage strip = zk::LoadBitmapFile(path);
    if (strip.isNull())
        return false;
    m_bitmap = strip;
    update();
    return true;
}

void CSkinButton::SetLatched(bool latched)
{
    if (latched == m_bLatched)
        return;
    m_bLatched = latched;
    UpdateCursor();
    update();
}

// Disabled outranks latched, and latched outranks the mouse. While a pressed button has the mouse
// dragged off it, the normal frame shows, not the hover one.
int CSkinButton::FrameIndex() const
{
    if (!isEnabled())
        return kFrameDisabled;
    if (m_bLatched)
        return kFramePressed;
    if (m_bHover) {
        if (m_bDown)
            return kFramePressed;
        if (!m_bPressed)
            return kFrameHover;
        return kFrameNormal;
    }
    return kFrameNormal;
}

int CSkinButton::HoverCount()
{
    return g_hoverCount;
}

QPoint CSkinButton::LastPressPercent()
{
    return g_lastPressPercent;
}

void CSkinButton::Fire()
{
    zk::SendCommandToParent(this, m_nCommand);
}

// The m_bHover test lets each hover be counted down once, matching the single increment in
// OnMouseMove. The idle prompt waits until no button is hovered, so it does not replace another
// button's prompt.
void CSkinButton::EndHover()
{
    if (!m_bHover)
        return;
    if (g_hoverCount > 0)
        --g_hoverCount;
    m_bHover = false;
    update();
    if (g_hoverCount == 0)
        zk::SendMessageString(zk::kIdlePromptId);
}

void CSkinButton::UpdateCursor()
{
    setCursor(m_bLatched ? QCursor(Qt::ArrowCursor) : zk::LoadCursorResource(zk::kCursorHand));
}

void CSkinButton::KillRepeatTimer()
{
    if (m_bRepeatArmed) {
        KillTimer(kRepeatTimerId);
        m_bRepeatArmed = false;
    }
}

void CSkinButton::OnLButtonDown(QPoint point)
{
    // x = 10 on a button 40 wide gives 25. This is stored before any Fire, so the parent's handler
    // reads the current press.
    g_lastPressPercent = QPoint(zk::MulDiv(point.x(), 100, width()), zk::MulDiv(point.y(), 100, height()));
    // The engine's copy, which the PTZ workers read.
    PtzPad().Set(g_lastPressPercent);
    if (m_nStyle & kLatch) {
        // Latching before firing lets the parent see the new state. Further presses do nothing
        // until SetLatched(false), and since m_bPressed stays false the release is ignored too.
        if (!m_bLatched) {
            SetLatched(true);
            Fire();
        }
        return;
    }
    if (m_bPressed)
        return;
    m_bPressed = true;
    m_bDown = true;
    update();
    if (m_nStyle & kFireOnDown)
        Fire();
    if (m_nStyle & kAutoRepeat) {
        // The first command goes out with the press; the timer supplies the rest.
        Fire();
        m_nRepeatDelay = kRepeatDelayTicks;
        m_bRepeatArmed = SetTimer(kRepeatTimerId, kRepeatTimerMs);
    }
}

void CSkinButton::OnTimer(unsigned id)
{
    // With the mouse dragged off, ticks are skipped but the timer runs on, so coming back resumes
    // the delay where it stood.
    if (id != kRepeatTimerId || !m_bDown)
        return;
    if (m_nRepeatDelay > 0) {
        --m_nRepeatDelay;
        return;
    }
    Fire();
}

void CSkinButton::OnMouseMove(QPoint point)
{
    // A hover starts with the first move over the button, not with an enter event.
    if (!m_bHover) {
        ++g_hoverCount;
        m_bHover = true;
        update();
        zk::SendMessageString(m_nCommand);
    }
    if (m_bPressed) {
        const bool inside = rect().contains(point);
        if (inside != m_bDown) {
            m_bDown = inside;
            update();
        }
    }
}

void CSkinButton::OnLButtonUp(QPoint)
{
    if (!m_bPressed)
        return;
    m_bPressed = false;
    KillRepeatTimer();
    // Releasing inside also ends the hover; the next mouse move starts it again.
    if (m_bDown) {
        EndHover();
        m_bDown = false;
        update();
    }
    // Auto-repeat buttons have already fired during the press. Firing comes last, so flags and
    // timer are settled before the parent's handler runs.
    if (!(m_nStyle & kAutoRepeat))
        Fire();
}

void CSkinButton::OnMouseLeave()
{
    EndHover();
}

void CSkinButton::paintEvent(QPaintEvent*)
{
    if (m_bitmap.isNull())
        return;
    QPainter painter(this);
    const QRect source(FrameIndex() * m_nFrameWidth, 0, m_nFrameWidth, m_nFrameHeight);
    painter.drawImage(QPoint(0, 0), m_bitmap, source);
}

void CSkinButton::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        OnLButtonDown(event->position().toPoint());
}

void CSkinButton::mouseDoubleClickEvent(QMouseEvent* event)
{
    // A second click counts as another press, as with CS_DBLCLKS absent.
    mousePressEvent(event);
}

void CSkinButton::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        OnLButtonUp(event->position().toPoint());
}

void CSkinButton::mouseMoveEvent(QMouseEvent* event)
{
    OnMouseMove(event->position().toPoint());
}

void CSkinButton::leaveEvent(QEvent*)
{
    OnMouseLeave();
}

void CSkinButton::changeEvent(QEvent* event)
{
    // A disabled widget gets no mouse events, so the release that would end the press and stop the
    // timer may never arrive; both are done here.
    if (event->type() == QEvent::EnabledChange && !isEnabled()) {
        m_bPressed = false;
        m_bDown = false;
        KillRepeatTimer();
        EndHover();
    }
    if (event->type() == QEvent::EnabledChange)
        update();
    QWidget::changeEvent(event);
}
