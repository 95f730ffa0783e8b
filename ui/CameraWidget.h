#pragma once
// The window half of a camera: the child window "Camera Window" (object name
// "58204") of the layout window, which the camera's engine half drives through
// ICameraView. It paints the camera (ui/CameraPainter), keeps the video
// rectangle and its paint copies, and zooms (wheel) and pans (left button) the
// picture (ui/CameraGeometry).
//
// Repaints asked for by other threads arrive as queued calls through the
// engine's repaint poster: one queued call per kind at a time, so a busy GUI
// thread is never flooded with a paint per frame.
//
// Threading: GUI thread only.

#include "camera/CameraWnd.h"

#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <memory>

class CCameraWidget : public QWidget {
public:
    static constexpr int kControlId = 58204;

    // `camera` may be none (the window then paints only its bands).
    explicit CCameraWidget(QWidget* parent, CCameraWnd* camera = nullptr);
    ~CCameraWidget() override;

    // The video rectangle from the window's size, the names-shown flag and the
    // camera's aspect; the paint copies of it and of the zoom source.
    void CalcVideoRect();
    QRect VideoRect() const { return m_videoRect; }
    QRect PaintRect() const { return m_paintRect; }
    QRect PaintSourceRect() const { return m_paintSourceRect; }

    // Wheel over the camera (screen point): false when it is not over the
    // video or gives no steps.
    bool OnMouseWheel(int delta, QPoint globalPos);
    void ZoomAt(int steps, int x, int y);
    bool Panning() const { return m_panning; }

    // Queued from other threads through the engine (CCameraEngine::RepaintKind).
    void OnRepaintPosted(unsigned kinds);
    // The four bands around the paint rectangle when the video is shown, else
    // the whole window.
    void InvalidateBorderNow();
    // Paints asked for and paints done, for the benchmark and tests.
    int Paints() const { return m_paints; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // The video is drawn from the surface (a surface, the display layer
    // ready, remote-session video mode below 2).
    bool ShowsVideo(const std::shared_ptr<zk::DisplaySurface>& surface) const;
    void UpdateCursor(QPoint pos);

    CCameraWnd* m_camera;
    std::shared_ptr<CCameraEngine> m_engine;
    QRect m_videoRect;
    QRect m_paintRect;
    QRect m_paintSourceRect;
    bool m_panning = false;
    QPoint m_lastPanPoint;
    int m_paints = 0;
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
    void CalcVideoRect() override;
    bool OnMouseWheel(int delta, int globalX, int globalY) override;
    void ZoomAt(int steps, int x, int y) override;

    CCameraWidget* Widget() const { return m_widget; }

private:
    QPointer<CCameraWidget> m_widget;
};
