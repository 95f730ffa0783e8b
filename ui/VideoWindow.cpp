#include "ui/VideoWindow.h"

#include "platform/threads/HappensBefore.h"
#include "platform/threads/PostEvent.h"

#include <QEvent>
#include <QPainter>

namespace {

QEvent::Type RepaintEventType()
{
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

} // namespace

CVideoWindow::CVideoWindow(
    QWidget* parent, const QString& name, std::shared_ptr<zk::DisplaySurface> surface)
    : QWidget(parent)
    , m_surface(std::move(surface))
{
    setObjectName(name);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The poster runs on the writing thread under the surface's poster lock
    // and only posts an event to this window; the destructor takes the
    // poster away first, and Qt drops events still queued for a deleted
    // window.
    m_surface->SetRepaintPoster([this] {
        zk::PostToOtherThread(this, new QEvent(RepaintEventType()));
        return true;
    });
}

bool CVideoWindow::event(QEvent* event)
{
    zk::AcquireFromOtherThread(event);
    if (event->type() != RepaintEventType())
        return QWidget::event(event);
    update();
    return true;
}

CVideoWindow::~CVideoWindow()
{
    m_surface->SetRepaintPoster(nullptr);
}

void CVideoWindow::SetSourceRect(const QRect& rect)
{
    m_source = rect;
    update();
}

void CVideoWindow::paintEvent(QPaintEvent*)
{
    ++m_paints;
    m_surface->ClearRepaintPending();
    const QImage image = m_surface->Image();
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (image.isNull())
        return;
    QRect source = m_source.isEmpty() ? image.rect() : m_source.intersected(image.rect());
    if (source.isEmpty())
        source = image.rect();
    // Without smooth scaling: Qt's smooth scaler spreads large pictures
    // over its thread pool on every paint.
    painter.drawImage(QRectF(rect()), image, QRectF(source));
}
