#include "ui/CameraWidget.h"

#include "ui/ForceForegroundWindow.h"

CCameraWidget::CCameraWidget(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QString::number(kControlId));
    setWindowTitle(QStringLiteral("Camera Window"));
    setFocusPolicy(Qt::StrongFocus);
}

bool CreateCameraWindow(CCameraWnd& camera, QWidget* parent, const QRect& rect,
    const QString& cameraName, bool namesShown)
{
    camera.Engine()->SetName(cameraName);
    camera.m_bNamesShown = namesShown;
    auto* widget = new CCameraWidget(parent);
    widget->setGeometry(rect);
    widget->show();
    camera.SetView(std::make_unique<CameraWidgetView>(widget));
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
