#pragma once
// The window half of a camera: the child window "Camera Window" (object name
// "58204") of the layout window, which the camera's engine half drives through
// ICameraView. It paints the camera (ui/CameraPainter), keeps the video
// rectangle and its paint copies, and zooms (wheel) and pans (left button) the
// picture (ui/CameraGeometry). It takes the user's input: the context menu
// (menu 151), selection, dragging a camera to another place in the layout,
// moving its desktop window, double-clicks and keys, all of which end in the
// camera's commands (CCameraWnd::OnCommand).
//
// Repaints asked for by other threads arrive as queued calls through the
// engine's repaint poster: one queued call per kind at a time, so a busy GUI
// thread is never flooded with a paint per frame.
//
// Threading: GUI thread only.

#include "camera/CameraWnd.h"

#include "res/menus/MenuTables.h"

#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QShortcut;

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

    // The context menu for the camera's state now.
    zk::menus::MenuItem ContextMenu() const;
    // Shows a menu and returns the chosen command (0: none). By default
    // QMenu::exec at `globalPos`; tests give their own.
    std::function<unsigned(const zk::menus::MenuItem& menu, QPoint globalPos)> menuRunner;
    // The drag image while a camera is being dragged, else none.
    QLabel* DragImage() const { return m_dragImage; }
    // The desktop window's keyboard shortcuts.
    const std::vector<QShortcut*>& Shortcuts() const { return m_shortcuts; }
    // The layout window the camera returns to from its desktop window.
    QWidget* LayoutParent() const { return m_layoutParent; }

    // ICameraView's desktop-window operations.
    void ShowAsDesktopWindow(const ICameraView::DesktopWindowSpec& spec);
    void ReturnToLayout();
    void SetMaximised(bool maximised);
    void SetTopmost(bool topmost);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The flags of a top-level desktop window (re-shown after each change).
    void ApplyWindowFlags(Qt::WindowFlags flags, bool maximised);
    void InstallShortcuts();
    void DropShortcuts();
    // Starts the drag: the image of the video (halved while taller than 512)
    // following the cursor.
    void BeginDragImage(QPoint globalPos);
    void EndDragImage();
    // The camera whose window is under a screen point, searching the
    // layout's list from the end.
    CCameraWnd* CameraAt(QPoint globalPos) const;
    void UpdatePrompt(QPoint pos);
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

    // Dragging to another place: armed by the press, started beyond the
    // drag distance.
    bool m_dragArmed = false;
    QPoint m_dragStart;
    QLabel* m_dragImage = nullptr;
    QPoint m_dragHotSpot;
    // Moving the desktop window with the mouse: 0 idle, -1 pressed, 1 moving.
    int m_moveState = 0;
    QRect m_moveStartRect;
    QPoint m_moveStartPoint;
    QPointer<QWidget> m_layoutParent;
    QRect m_layoutGeometry;
    // The desktop window's place before it was maximised.
    QRect m_normalGeometry;
    std::vector<QShortcut*> m_shortcuts;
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
    QRect WindowRect() const override;
    QRect WorkAreaNear(const QRect& rect) const override;
    void ShowAsDesktopWindow(const DesktopWindowSpec& spec) override;
    void ReturnToLayout() override;
    void SetMaximised(bool maximised) override;
    void SetTopmost(bool topmost) override;
    bool IsTopmost() const override;
    void SetTitle(const QString& title) override;
    void Minimise() override;

    CCameraWidget* Widget() const { return m_widget; }

private:
    QPointer<CCameraWidget> m_widget;
};
