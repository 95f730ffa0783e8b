#pragma once
// The window half of a camera: the child window "Camera Window" (object name
// "58204") of the layout window, which the camera's engine half drives through
// ICameraView. Painting and input come with the live display.
//
// Threading: GUI thread only.

#include "camera/CameraWnd.h"

#include <QPointer>
#include <QRect>
#include <QWidget>

class CCameraWidget : public QWidget {
public:
    static constexpr int kControlId = 58204;

    explicit CCameraWidget(QWidget* parent);
};

// CCameraWnd::Create: stores the camera name, copies the layout's camera-names
// setting, creates the window at `rect` inside `parent`, reads the camera
// key's settings and arms the start request (timer 1, 5000 ms). False when the
// window cannot be created.
bool CreateCameraWindow(CCameraWnd& camera, QWidget* parent, const QRect& rect,
    const QString& cameraName, bool namesShown);

// ICameraView over the camera's widget. The widget belongs to its parent; the
// view deletes it when the camera goes.
class CameraWidgetView : public ICameraView {
public:
    explicit CameraWidgetView(CCameraWidget* widget);
    ~CameraWidgetView() override;

    void Invalidate() override;
    void TakeFocus() override;
    void BringToFront(bool force) override;
    void ResetTopmost() override;
    void Destroy() override;

    CCameraWidget* Widget() const { return m_widget; }

private:
    QPointer<CCameraWidget> m_widget;
};
