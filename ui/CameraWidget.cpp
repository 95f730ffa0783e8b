#include "ui/CameraWidget.h"

#include "app/MainFrameAccess.h"
#include "app/SharedStatusBlock.h"
#include "app/ZorvKelmApp.h"
#include "ui/CameraGeometry.h"
#include "ui/CameraPainter.h"
#include "ui/ForceForegroundWindow.h"

#include <QCursor>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>

namespace camview = zk::camview;

namespace {

int RemoteVideoMode()
{
    CZorvKelmApp* app = ZkAppOrNull();
    return app ? int(app->m_directDraw.remoteVideo) : 0;
}

} // namespace

CCameraWidget::CCameraWidget(QWidget* parent, CCameraWnd* camera)
    : QWidget(parent)
    , m_camera(camera)
    , m_engine(camera ? camera->Engine() : nullptr)
{
    setObjectName(QString::number(kControlId));
    setWindowTitle(QStringLiteral("Camera Window"));
    setFocusPolicy(Qt::StrongFocus);
    // Every paint covers the whole window: no erase before it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(true);
}

CCameraWidget::~CCameraWidget()
{
    if (m_engine)
        m_engine->ClearRepaintPoster(this);
}

bool CCameraWidget::ShowsVideo(const std::shared_ptr<zk::DisplaySurface>& surface) const
{
    if (!surface)
        return false;
    CZorvKelmApp* app = ZkAppOrNull();
    if (app && !app->m_directDraw.ready)
        return false;
    return RemoteVideoMode() < 2;
}

void CCameraWidget::CalcVideoRect()
{
    const QSize aspect = m_camera ? m_camera->DisplaySize() : QSize();
    const bool names = m_camera && m_camera->m_bNamesShown;
    m_videoRect = camview::CalcVideoRect(rect(), aspect, names);
    m_paintRect = m_videoRect;
    m_paintSourceRect = m_camera ? m_camera->ZoomState().source : QRect();
}

void CCameraWidget::InvalidateBorderNow()
{
    const std::shared_ptr<zk::DisplaySurface> surface
        = m_camera ? m_camera->Surface() : nullptr;
    if (ShowsVideo(surface)) {
        QRegion bands(rect());
        bands -= m_paintRect;
        update(bands);
    } else {
        update();
    }
}

void CCameraWidget::OnRepaintPosted(unsigned kinds)
{
    if (kinds & CCameraEngine::kRepaintBorder) {
        if (m_engine)
            m_engine->borderPending = false;
        InvalidateBorderNow();
    }
    if (kinds & CCameraEngine::kRepaintVideo) {
        const std::shared_ptr<zk::DisplaySurface> surface
            = m_camera ? m_camera->Surface() : nullptr;
        if (!surface)
            return;
        // No paint will come for a window that cannot show the rectangle:
        // take the pending flag back so the next frame asks again.
        if (isVisible() && !m_paintRect.isEmpty() && visibleRegion().intersects(m_paintRect))
            update(m_paintRect);
        else
            surface->ClearRepaintPending();
    }
}

void CCameraWidget::paintEvent(QPaintEvent* event)
{
    ++m_paints;
    QPainter painter(this);
    camview::PaintInputs in;
    in.client = rect();
    in.paintRect = m_paintRect;
    in.paintSource = m_paintSourceRect;
    if (!m_camera) {
        in.drawContent = false;
        camview::PaintCamera(painter, in);
        return;
    }
    const std::shared_ptr<zk::DisplaySurface> surface = m_camera->Surface();
    // The paint takes the pending frame before it reads the surface, so a
    // frame written from here on asks for the next paint.
    if (surface && event->region().intersects(m_paintRect))
        surface->ClearRepaintPending();

    CZorvKelmApp* app = ZkAppOrNull();
    IMainFrame* frame = GetMainFrame();
    in.drawContent = (frame && frame->IsShown())
        || (m_camera->m_bDesktopWindow && !m_camera->m_bShownAlone);
    const bool video = ShowsVideo(surface);
    in.eraseVideo = video;

    CameraStatus* slot = m_camera->Slot();
    QString errorText;
    int32_t slotError = 0;
    if (slot) {
        in.selected = LoadShared(slot->selected) != 0;
        in.triggered = LoadShared(slot->triggered) != 0;
        in.recording = LoadShared(slot->manualRecording) != 0;
        if (in.recording)
            in.clipPath = ReadStatusText(slot->clipPath);
        errorText = ReadStatusText(slot->errorText);
        slotError = LoadShared(slot->errorCode);
    }
    in.namesShown = m_camera->m_bNamesShown;
    in.name = m_camera->Name();
    in.shortName = m_camera->ShortName();
    if (video) {
        in.image = surface->Image();
    } else {
        camview::StatusInputs status;
        status.enabled = m_camera->m_bEnabled;
        status.hasSlot = slot != nullptr;
        if (slot) {
            status.profile = int32_t(LoadShared(slot->scheduleProfile));
            status.errorSection = int(LoadShared(slot->captureStartStep));
        }
        const int32_t displayError = m_engine->displayError.load();
        status.errorCode = uint32_t(displayError != 0 ? displayError : slotError);
        status.errorText = errorText;
        status.remoteMode = RemoteVideoMode();
        status.console = app && app->consoleMode;
        status.startupDone = app && app->running.load();
        in.status = camview::StatusText(status);
    }
    camview::PaintCamera(painter, in);
}

void CCameraWidget::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    CalcVideoRect();
}

void CCameraWidget::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    CalcVideoRect();
}

bool CCameraWidget::OnMouseWheel(int delta, QPoint globalPos)
{
    if (!m_camera || !isVisible())
        return false;
    const int steps = camview::WheelSteps(delta);
    const QPoint point = mapFromGlobal(globalPos);
    if (steps == 0 || !m_videoRect.contains(point))
        return false;
    ZoomAt(steps, point.x(), point.y());
    return true;
}

void CCameraWidget::ZoomAt(int steps, int x, int y)
{
    if (!m_camera)
        return;
    const QSize image = m_camera->FrameSize();
    CCameraWnd::Zoom zoom = m_camera->ZoomState();
    if (zoom.source.isEmpty())
        zoom.source = QRect(QPoint(0, 0), image);
    const camview::ZoomView view = camview::ZoomAt(
        {zoom.source, zoom.factor}, image, m_videoRect, int(int16_t(steps)), QPoint(x, y));
    m_camera->SetZoom({view.source, view.factor});
    CalcVideoRect();
    update(m_videoRect);
    UpdateCursor(mapFromGlobal(QCursor::pos()));
}

void CCameraWidget::UpdateCursor(QPoint pos)
{
    Qt::CursorShape shape = Qt::ArrowCursor;
    if (m_camera && m_camera->Surface() && !m_camera->m_bShownAlone && !m_engine->menuOpen
        && m_videoRect.contains(pos)) {
        if (m_panning)
            shape = Qt::ClosedHandCursor;
        else if (m_camera->ZoomState().factor < camview::kZoomWhole)
            shape = Qt::OpenHandCursor;
    }
    if (cursor().shape() != shape)
        setCursor(shape);
}

void CCameraWidget::mousePressEvent(QMouseEvent* event)
{
    const QPoint pos = event->position().toPoint();
    if (m_camera && event->button() == Qt::LeftButton && m_videoRect.contains(pos)
        && m_camera->ZoomState().factor < camview::kZoomWhole && m_camera->Surface()) {
        // Qt holds the mouse for this window until the button is released.
        m_panning = true;
        m_lastPanPoint = pos;
        UpdateCursor(pos);
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void CCameraWidget::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint pos = event->position().toPoint();
    if (m_panning && m_camera) {
        CCameraWnd::Zoom zoom = m_camera->ZoomState();
        zoom.source = camview::PanSource(zoom.source, m_camera->FrameSize(), m_lastPanPoint - pos);
        m_camera->SetZoom(zoom);
        CalcVideoRect();
        update(m_videoRect);
        m_lastPanPoint = pos;
    }
    UpdateCursor(pos);
    QWidget::mouseMoveEvent(event);
}

void CCameraWidget::mouseReleaseEvent(QMouseEvent* event)
{
    if (m_panning && event->button() == Qt::LeftButton) {
        m_panning = false;
        UpdateCursor(event->position().toPoint());
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

bool CreateCameraWindow(CCameraWnd& camera, QWidget* parent, const QRect& rect,
    const QString& cameraName, bool namesShown)
{
    camera.Engine()->SetName(cameraName);
    camera.m_bNamesShown = namesShown;
    auto* widget = new CCameraWidget(parent, &camera);
    widget->setGeometry(rect);
    camera.SetView(std::make_unique<CameraWidgetView>(widget));
    // Repaints other threads ask for reach the widget as queued calls; the
    // widget takes the poster away again before it goes.
    camera.Engine()->SetRepaintPoster(widget, [widget](unsigned kinds) {
        QMetaObject::invokeMethod(
            widget, [widget, kinds] { widget->OnRepaintPosted(kinds); }, Qt::QueuedConnection);
    });
    widget->CalcVideoRect();
    widget->show();
    camera.ReadKeySettings();
    camera.OnCreate();
    return true;
}

CameraWidgetView::CameraWidgetView(CCameraWidget* widget)
    : m_widget(widget)
{
}

CameraWidgetView::~CameraWidgetView()
{
    delete m_widget.data();
}

void CameraWidgetView::Invalidate()
{
    if (m_widget)
        m_widget->update();
}

void CameraWidgetView::TakeFocus()
{
    if (m_widget)
        m_widget->setFocus(Qt::OtherFocusReason);
}

void CameraWidgetView::BringToFront(bool force)
{
    if (!m_widget)
        return;
    QWidget* top = m_widget->window();
    if (top->isMinimized())
        top->showNormal();
    if (force) {
        ForceForegroundWindow(top);
    } else {
        top->raise();
        top->activateWindow();
    }
}

void CameraWidgetView::ResetTopmost()
{
    if (!m_widget)
        return;
    QWidget* top = m_widget->window();
    // Clearing the hint re-creates the native window, which hides it.
    top->setWindowFlag(Qt::WindowStaysOnTopHint, false);
    top->show();
    top->raise();
}

void CameraWidgetView::Destroy()
{
    delete m_widget.data();
}

void CameraWidgetView::CalcVideoRect()
{
    if (m_widget)
        m_widget->CalcVideoRect();
}

bool CameraWidgetView::OnMouseWheel(int delta, int globalX, int globalY)
{
    return m_widget && m_widget->OnMouseWheel(delta, QPoint(globalX, globalY));
}

void CameraWidgetView::ZoomAt(int steps, int x, int y)
{
    if (m_widget)
        m_widget->ZoomAt(steps, x, y);
}
