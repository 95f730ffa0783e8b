#include "ui/VideoWindow.h"

#include <QCoreApplication>
#include <QPainter>

CVideoWindow::CVideoWindow(
    QWidget* parent, const QString& name, std::shared_ptr<zk::DisplaySurface> surface)
    : QWidget(parent)
    , m_surface(std::move(surface))
    , m_token(std::make_shared<Token>(Token {this}))
{
    setObjectName(name);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The poster may run on any thread: it only queues a call to the GUI
    // thread, which finds the window through a token the window owns.
    m_surface->SetRepaintPoster([weak = std::weak_ptr<Token>(m_token)] {
        auto* app = QCoreApplication::instance();
        if (!app)
            return false;
        return QMetaObject::invokeMethod(
            app,
            [weak] {
                if (const auto token = weak.lock())
                    token->window->update();
            },
            Qt::QueuedConnection);
    });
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
