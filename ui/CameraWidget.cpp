/*
 * Shows one camera, either as a tile in the layout or as a desktop window of its own, and turns
 * mouse, keyboard and menu input into calls on the camera object. The widget holds only geometry
 * and gesture state; zoom, names and status are read from the camera, its engine and its shared
 * slot whenever they are needed. CalcVideoRect derives the rectangles that painting and hit tests
 * share, so it must run after a change of size or zoom and before the repaint. Repaint requests
 * arrive through the engine's poster as queued calls, and the paint clears the surface's pending
 * flag. CameraWidgetView stands between the camera and the widget and tolerates a widget that is
 * already gone.
 */
#include "ui/CameraWidget.h"

#include "app/MainFrameAccess.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/ZorvKelmApp.h"
#include "camera/CameraCommands.h"
#include "camera/CameraHost.h"
#include "camera/CameraSettings.h"
#include "ui/CameraGeometry.h"
#include "ui/CameraMenu.h"
#include "ui/CameraPainter.h"
#include "ui/ForceForegroundWindow.h"
#include "ui/ScreenSaverFilter.h"
#include "ui/accel/AccelMap.h"
#include "ui/menus/MenuBuilder.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <QShortcut>

namespace camview = zk::camview;

namespace {

// Pixels the pointer must exceed on either axis before a pressed desktop window starts to move: 12
// still counts as a click, 13 moves it.
constexpr int kMoveThreshold = 12;
constexpr int kMaxDragImageHeight = 512;
constexpr unsigned kCloseViewerTimerId = 111;
constexpr unsigned kCloseViewerMs = 50;
constexpr unsigned kPromptOpenCamera = 58477;
constexpr unsigned kPromptProperties = 58478;
constexpr unsigned kPromptZoom = 58479;
constexpr unsigned kPromptHelp = 58507;
constexpr unsigned kFullScreenCommand = 32819;

// Null while there is no main frame, so callers test the result before each use.
ILayoutWnd* Layout()
{
    IMainFrame* frame = CameraMainFrame();
    return frame ? &frame->Layout() : nullptr;
}

int RemoteVideoMode()
{
    ICameraHost* host = CameraHost();
    return host ? host->RemoteVideoMode() : 0;
}

} // namespace

// The engine pointer is taken once, here. Methods that have checked m_camera use m_engine without
// a test of its own.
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
    // Without tracking, move events would come only while a button is held, and the hover cursor
    // and the prompt would not follow the pointer.
    setMouseTracking(true);
}

// The engine must drop its poster before the widget goes, as the poster holds a raw pointer to it.
CCameraWidget::~CCameraWidget()
{
    if (m_engine)
        m_engine->ClearRepaintPoster(this);
}

// The picture needs a surface, a ready m_directDraw when there is an application object, and a
// remote mode of 0 or 1. paintEvent and InvalidateBorderNow both ask here, so they agree on
// whether picture or text fills the window.
bool CCameraWidget::ShowsVideo(const std::shared_ptr<zk::DisplaySurface>& surface) const
{
    if (!surface)
        return false;
    CZorvKelmApp* app = ZkAppOrNull();
    if (app && !app->m_directDraw.ready)
        return false;
    return RemoteVideoMode() < 2;
}

// Reads the zoom back from the camera, so a caller that changes it must call SetZoom first.
// Without a camera the aspect and the source rectangle are empty.
void CCameraWidget::CalcVideoRect()
{
    const QSize aspect = m_camera ? m_camera->DisplaySize() : QSize();
    const bool names = m_camera && m_camera->m_bNamesShown;
    m_videoRect = camview::CalcVideoRect(rect(), aspect, names);
    m_paintRect = m_videoRect;
    m_paintSourceRect = m_camera ? m_camera->ZoomState().source : QRect();
}

// While the picture is showing, only the area around it is repainted, so a selection or trigger
// change does not redraw the frame. A status text has no such separate area and needs the whole
// window.
void CCameraWidget::InvalidateBorderNow()
{
    const std::shared_ptr<zk::DisplaySurface> surface = m_camera ? m_camera->Surface() : nullptr;
    if (ShowsVideo(surface)) {
        QRegion bands(rect());
        bands -= m_paintRect;
        update(bands);
    } else {
        update();
    }
}

// Handles a bit mask, so one call may ask for several kinds. The border comes first because its
// pending flag must be cleared even when a whole repaint follows; the whole repaint then returns
// early, as it covers the picture too.
void CCameraWidget::OnRepaintPosted(unsigned kinds)
{
    if (kinds & CCameraEngine::kRepaintBorder) {
        if (m_engine)
            m_engine->borderPending = false;
        InvalidateBorderNow();
    }
    if (kinds & CCameraEngine::kRepaintWhole) {
        update();
        return;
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

// Collects everything into PaintInputs first and draws only in PaintCamera. Without a camera just
// the bands are drawn, and no slot, engine or surface is touched.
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
    // The local shared pointer keeps the surface alive until the drawing is done, even if the
    // camera lets go of it meanwhile.
    const std::shared_ptr<zk::DisplaySurface> surface = m_camera->Surface();
    // The paint takes the pending frame before it reads the surface, so a
    // frame written from here on asks for the next paint.
    if (surface && event->region().intersects(m_paintRect))
        surface->ClearRepaintPending();

    ICameraHost* host = CameraHost();
    IMainFrame* frame = CameraMainFrame();
    in.drawContent
        = (frame && frame->IsShown()) || (m_camera->m_bDesktopWindow && !m_camera->m_bShownAlone);
    CameraStatus* slot = m_camera->Slot();
    QString errorText;
    int32_t slotError = 0;
    if (slot)
        slotError = LoadShared(slot->errorCode);
    // A camera stopped in its error state shows the reason, not the last
    // picture or the bars its surface holds.
    const bool video = ShowsVideo(surface) && slotError == 0;
    // The same flag chooses between picture and status text below, so the erase and the image
    // belong together.
    in.eraseVideo = video;
    if (slot) {
        in.selected = LoadShared(slot->selected) != 0;
        in.triggered = LoadShared(slot->triggered) != 0;
        // The clip path is read only during a manual recording; otherwise it stays empty and the
        // name strip has no path to show.
        in.recording = LoadShared(slot->manualRecording) != 0;
        if (in.recording)
            in.clipPath = ReadStatusText(slot->clipPath);
        errorText = ReadStatusText(slot->errorText);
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
        // The engine's display error wins over the slot's: with 5 here and 7 in the slot, the text
        // is for 5. It does not hide the picture by itself, since only the slot's error enters
        // into the choice above. The cast to unsigned keeps the top bit that StatusText looks at.
        const int32_t displayError = m_engine->displayError.load();
        status.errorCode = uint32_t(displayError != 0 ? displayError : slotError);
        status.errorText = errorText;
        status.remoteMode = RemoteVideoMode();
        status.console = host && host->ConsoleMode();
        status.startupDone = host && host->Running();
        in.status = camview::StatusText(status);
    }
    camview::PaintCamera(painter, in);
}

// The rectangles are renewed before the repaint is asked for. The camera hears of the new geometry
// only from a top-level window in its normal state, so a maximised or minimised size is not
// reported as the desktop position.
void CCameraWidget::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    CalcVideoRect();
    update();
    if (m_camera && isWindow() && windowState() == Qt::WindowNoState)
        m_camera->OnDesktopResized(geometry());
}

void CCameraWidget::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    CalcVideoRect();
    if (m_camera && isWindow() && windowState() == Qt::WindowNoState)
        m_camera->OnDesktopMoved(geometry());
}

// Returns true only when the wheel was used for zooming. A hidden window, a delta that gives no
// step, or a pointer outside the picture leaves it to the caller. The position arrives in screen
// coordinates and is mapped before the test.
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

// Zooms around the point x, y, given in widget coordinates. The camera holds the zoom state, so
// the result goes to SetZoom first and CalcVideoRect then picks up the new source rectangle.
void CCameraWidget::ZoomAt(int steps, int x, int y)
{
    if (!m_camera)
        return;
    const QSize image = m_camera->FrameSize();
    CCameraWnd::Zoom zoom = m_camera->ZoomState();
    // An empty source stands for the whole frame, so it is made explicit before the calculation.
    if (zoom.source.isEmpty())
        zoom.source = QRect(QPoint(0, 0), image);
    // Only the low 16 bits of the step count are used, as a signed number: 65535 counts as -1.
    const camview::ZoomView view = camview::ZoomAt(
        {zoom.source, zoom.factor}, image, m_videoRect, int(int16_t(steps)), QPoint(x, y));
    m_camera->SetZoom({view.source, view.factor});
    CalcVideoRect();
    update(m_videoRect);
    // The new factor may have crossed kZoomWhole, which decides between arrow and hand although
    // the mouse has not moved.
    UpdateCursor(mapFromGlobal(QCursor::pos()));
}

// A factor below kZoomWhole means the picture is zoomed in and can be panned, which the open hand
// shows. An open context menu, a camera shown alone or a missing surface gives the arrow.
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

// A left press first settles the selection, then starts at most one gesture: closing the viewer
// tile, panning, moving the desktop window or arming a drag. The order sets the priority, so a
// zoomed-in picture pans and neither its window nor its tile moves.
void CCameraWidget::mousePressEvent(QMouseEvent* event)
{
    if (!m_camera || event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    const QPoint pos = event->position().toPoint();
    const bool inside = m_videoRect.contains(pos);
    if (ILayoutWnd* layout = Layout()) {
        if (!inside)
            layout->SelectCamera(nullptr);
        else if (!m_camera->IsSelected())
            layout->SelectCamera(m_camera);
    }
    event->accept();
    if (m_camera->m_bViewerTile) {
        // The tile only starts a timer on the main frame and returns, so no pan or drag can begin
        // from it.
        if (IMainFrame* frame = CameraMainFrame())
            frame->SetFrameTimer(kCloseViewerTimerId, kCloseViewerMs);
        return;
    }
    if (m_camera->Surface() && m_camera->ZoomState().factor < camview::kZoomWhole && inside) {
        // Qt holds the mouse for this window until the button is released.
        m_panning = true;
        m_lastPanPoint = pos;
        UpdateCursor(pos);
        return;
    }
    const bool desktop = m_camera->m_bDesktopWindow;
    const bool fills = m_camera->Maximised() || m_camera->m_bShownAlone;
    // m_moveState is 0 when idle, -1 after a press that has not passed the threshold and 1 while
    // the window follows the pointer. A window that is maximised or shown alone has no place to
    // move to and stays at 0.
    if (desktop && !fills && m_moveState == 0) {
        m_moveStartRect = window()->geometry();
        m_moveStartPoint = event->globalPosition().toPoint();
        m_moveState = -1;
    } else if (!desktop && !m_camera->m_bShownAlone && m_moveState == 0) {
        // Only armed here: the drag image is made in mouseMoveEvent once the pointer has gone far
        // enough, so a plain click creates nothing.
        m_dragArmed = true;
        m_dragStart = pos;
    }
    setFocus(Qt::MouseFocusReason);
}

// Serves the running gesture in the order drag, pan, window move; the drag and the window move
// return early, so cursor and prompt are updated only while hovering or panning.
void CCameraWidget::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint pos = event->position().toPoint();
    const QPoint global = event->globalPosition().toPoint();
    if (m_dragArmed) {
        const QPoint moved = pos - m_dragStart;
        if (std::abs(moved.x()) > QApplication::startDragDistance()
            || std::abs(moved.y()) > QApplication::startDragDistance()) {
            m_dragArmed = false;
            BeginDragImage(global);
        }
    }
    // Also reached by the event that has just created the image. The selection follows the
    // pointer, which shows the target and leaves it for mouseReleaseEvent to read; over no camera
    // the selection is cleared.
    if (m_dragImage) {
        m_dragImage->move(global - m_dragHotSpot);
        if (ILayoutWnd* layout = Layout())
            layout->SelectCamera(CameraAt(global));
        return;
    }
    if (m_panning && m_camera) {
        CCameraWnd::Zoom zoom = m_camera->ZoomState();
        // The difference is last point minus new point, so the picture follows the hand: moving
        // from x 100 to 110 passes -10 and shifts the source to the left. m_lastPanPoint is then
        // advanced, so each event adds only its own step.
        zoom.source = camview::PanSource(zoom.source, m_camera->FrameSize(), m_lastPanPoint - pos);
        m_camera->SetZoom(zoom);
        CalcVideoRect();
        update(m_videoRect);
        m_lastPanPoint = pos;
    }
    if (m_moveState != 0) {
        // Measured in screen coordinates from the press, because local ones would shift along with
        // the window. Once past the threshold the state stays 1, so the window also follows the
        // pointer back to within 12 pixels of the start.
        const QPoint offset = global - m_moveStartPoint;
        if (m_moveState == 1 || std::abs(offset.x()) > kMoveThreshold
            || std::abs(offset.y()) > kMoveThreshold) {
            m_moveState = 1;
            window()->move(m_moveStartRect.topLeft() + offset);
        }
        return;
    }
    UpdateCursor(pos);
    UpdatePrompt(pos);
    QWidget::mouseMoveEvent(event);
}

// Ends whichever gesture is active, and disarms a drag that never began. A press on a desktop
// window that stayed below the threshold ends here as well, with the window unmoved.
void CCameraWidget::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    m_dragArmed = false;
    if (m_dragImage) {
        EndDragImage();
        ILayoutWnd* layout = Layout();
        // The drop target is the camera that mouseMoveEvent selected last. Dropping on nothing or
        // on the camera itself changes nothing; the Ctrl state is passed on to DropOn.
        CCameraWnd* target = layout ? layout->GetSelectedCamera() : nullptr;
        if (m_camera && target && target != m_camera)
            m_camera->DropOn(target, event->modifiers() & Qt::ControlModifier);
        event->accept();
        return;
    }
    if (m_panning) {
        m_panning = false;
        UpdateCursor(event->position().toPoint());
        event->accept();
        return;
    }
    if (m_moveState != 0) {
        m_moveState = 0;
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

// Does not call the base class for a left double click, because that would run mousePressEvent
// again and could start a pan or a drag. The stored option, 0 when absent, and the place of the
// click decide what happens.
void CCameraWidget::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (!m_camera || event->button() != Qt::LeftButton) {
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    event->accept();
    ILayoutWnd* layout = Layout();
    const uint32_t value
        = GetRegDword(CameraAppRoot(), QStringLiteral("Options"), QStringLiteral("doubleclick"), 0);
    const zk::camcmd::DoubleClick choice
        = zk::camcmd::DoubleClickAt(value, m_videoRect.contains(event->position().toPoint()),
            m_camera->m_bDesktopWindow, m_camera->m_bShownAlone, layout && layout->IsFullScreen());
    if (choice == zk::camcmd::DoubleClick::LeaveFullScreen) {
        layout->OnLayoutCommand(kFullScreenCommand);
        return;
    }
    if (choice != zk::camcmd::DoubleClick::None)
        m_camera->DoDoubleClickAction();
}

void CCameraWidget::keyPressEvent(QKeyEvent* event)
{
    if (m_camera && event->key() == Qt::Key_Escape) {
        m_camera->OnEscape();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void CCameraWidget::closeEvent(QCloseEvent* event)
{
    // The close box of the desktop window returns it to the layout.
    if (m_camera && isWindow() && m_camera->m_bDesktopWindow) {
        // Ignoring the event stops Qt from hiding the window itself; OnClose decides what becomes
        // of it.
        event->ignore();
        m_camera->OnClose();
        return;
    }
    QWidget::closeEvent(event);
}

void CCameraWidget::changeEvent(QEvent* event)
{
    // This event comes when the window loses activation too, so isActiveWindow picks out the gain.
    if (event->type() == QEvent::ActivationChange && m_camera && isWindow() && isActiveWindow())
        m_camera->OnActivate();
    QWidget::changeEvent(event);
}

// Builds the menu from a snapshot of registry, slot, engine and camera state. m_camera must be
// set; contextMenuEvent checks that before it calls.
zk::menus::MenuItem CCameraWidget::ContextMenu() const
{
    camview::CameraMenuState state;
    const QString root = CameraAppRoot();
    const QString key = m_camera->Engine()->KeyPath();
    CameraStatus* slot = m_camera->Slot();
    IMainFrame* frame = CameraMainFrame();
    ILayoutWnd* layout = Layout();
    state.ptz = m_camera->m_bPtzEnabled;
    // Read only for a PTZ camera. The names form one string separated by line feeds, with "1" to
    // "8" as the default.
    if (state.ptz)
        state.presets = GetRegString(root, key + QStringLiteral("\\PTZ"), QStringLiteral("presets"),
            QStringLiteral("1\n2\n3\n4\n5\n6\n7\n8\n"));
    state.sourceType = m_engine->sourceType;
    state.devicePages = m_camera->m_nDevicePages;
    state.manualRecording = slot && LoadShared(slot->manualRecording) != 0;
    // A missing value counts as enabled. The menu goes by the stored setting here, whereas the
    // status text goes by m_bEnabled.
    state.enabled = GetRegDword(root, key, QStringLiteral("enabled"), 1) != 0;
    state.running = m_engine->run;
    state.hasAudio = m_camera->AudioEnabled();
    state.liveAudio = slot && LoadShared(slot->liveAudio) != 0;
    state.zoom = m_camera->ZoomState().factor;
    state.cameraCount = layout ? layout->CameraList().size() : 0;
    state.started = m_engine->run;
    state.desktopWindow = m_camera->m_bDesktopWindow;
    state.shownAlone = m_camera->m_bShownAlone;
    state.maximised = m_camera->Maximised();
    state.topmost = isWindow() && (windowFlags() & Qt::WindowStaysOnTopHint);
    state.namesShown = m_camera->m_bNamesShown;
    state.fullScreen = layout && layout->IsFullScreen();
    state.liveCycle
        = GetRegDword(root, QStringLiteral("Options"), QStringLiteral("livecycle"), 1) != 0;
    state.hideDisabled
        = GetRegDword(root, QStringLiteral("Options"), QStringLiteral("hidedisabled"), 0) != 0;
    state.factor = GetRegDword(root, QStringLiteral("layout"), QStringLiteral("factor"), 0);
    state.nup = GetRegDword(root, QStringLiteral("layout"), QStringLiteral("nup"), 0);
    state.contrast = m_camera->m_nPtzContrast;
    state.mode = m_camera->m_nPtzMode;
    state.brightness = m_camera->m_nPtzBrightness;
    Q_UNUSED(frame);
    return camview::CameraMenu(state);
}

void CCameraWidget::contextMenuEvent(QContextMenuEvent* event)
{
    if (event->reason() == QContextMenuEvent::Keyboard) {
        // From the keyboard: the window under the cursor gets it, as if the
        // mouse had asked there.
        const QPoint cursor = QCursor::pos();
        QWidget* under = QApplication::widgetAt(cursor);
        if (under && under != this) {
            // The event is sent on with the reason Mouse, so the receiving window does not
            // redirect it a second time.
            QContextMenuEvent again(QContextMenuEvent::Mouse, under->mapFromGlobal(cursor), cursor);
            QCoreApplication::sendEvent(under, &again);
            event->accept();
            return;
        }
    }
    setFocus(Qt::OtherFocusReason);
    if (!m_camera || !m_videoRect.contains(event->pos())) {
        // The margin: the layout window's own menu.
        event->ignore();
        return;
    }
    event->accept();
    const zk::menus::MenuItem menu = ContextMenu();
    // While this is set UpdateCursor keeps the arrow. It is cleared before the command runs, so
    // the command does not find the menu still marked as open.
    m_engine->menuOpen = true;
    unsigned command = 0;
    // When set, menuRunner takes the place of the popup: it gets the menu and the position and
    // returns the chosen command. Either way 0 means that there is nothing to run.
    if (menuRunner) {
        command = menuRunner(menu, event->globalPos());
    } else {
        std::unique_ptr<QMenu> popup = zk::menus::BuildMenu(menu, this);
        command = zk::menus::CommandOf(popup->exec(event->globalPos()));
    }
    m_engine->menuOpen = false;
    if (command != 0)
        m_camera->OnCommand(command);
}

// The viewer tile has its own prompt. Otherwise the choice needs a surface: with one, the zoom
// prompt shows over the picture and the help prompt beside it; without one, it is the properties
// prompt.
void CCameraWidget::UpdatePrompt(QPoint pos)
{
    IMainFrame* frame = CameraMainFrame();
    if (!frame || !m_camera)
        return;
    unsigned id = kPromptProperties;
    if (m_camera->m_bViewerTile)
        id = kPromptOpenCamera;
    else if (m_camera->Surface())
        id = m_videoRect.contains(pos) ? kPromptZoom : kPromptHelp;
    frame->SetPromptId(id);
}

// Makes a reduced copy of the picture that follows the pointer. If no pixmap comes out, for
// example because the video rectangle is empty, m_dragImage stays null and the later mouse events
// see no drag.
void CCameraWidget::BeginDragImage(QPoint globalPos)
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QSize size = m_videoRect.size();
    int scale = 1;
    // Halves both sides until the height fits and remembers the divisor: a height of 1080 becomes
    // 540, then 270, with scale 4.
    while (size.height() > kMaxDragImageHeight) {
        size /= 2;
        scale *= 2;
    }
    QPixmap pixmap;
    if (!size.isEmpty()) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(Qt::black);
        QPainter painter(&image);
        const QImage current = m_camera ? m_camera->GetCurrentImage() : QImage();
        if (!current.isNull()) {
            painter.drawImage(image.rect(), current);
        } else {
            painter.setPen(Qt::white);
            // A frame stands in when there is no current image. drawRect with a one-pixel pen
            // reaches one pixel beyond the rectangle at the right and bottom, hence the -1.
            painter.drawRect(image.rect().adjusted(0, 0, -1, -1));
        }
        painter.end();
        pixmap = QPixmap::fromImage(image);
    }
    QApplication::restoreOverrideCursor();
    if (pixmap.isNull())
        return; // a failed image leaves no drag
    // A top-level label, so it can leave this window and pass over the others, and it lets input
    // through so that it does not get in the way under the pointer.
    m_dragImage = new QLabel(
        nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowTransparentForInput);
    m_dragImage->setObjectName(QStringLiteral("dragimage"));
    m_dragImage->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_dragImage->setAttribute(Qt::WA_DeleteOnClose);
    m_dragImage->setPixmap(pixmap);
    m_dragImage->resize(pixmap.size());
    // The grabbed point, scaled like the picture, stays under the pointer: a press 400, 200 into
    // the picture at scale 4 gives the hot spot 100, 50.
    m_dragHotSpot = (m_dragStart - m_videoRect.topLeft()) / scale;
    m_dragImage->move(globalPos - m_dragHotSpot);
    m_dragImage->show();
}

void CCameraWidget::EndDragImage()
{
    if (!m_dragImage)
        return;
    m_dragImage->hide();
    delete m_dragImage;
    m_dragImage = nullptr;
}

// Goes through the layout's list from the end, so where two windows overlap the later camera wins.
// Hidden widgets and views that are not a CameraWidgetView are passed over; null means no camera
// at that point.
CCameraWnd* CCameraWidget::CameraAt(QPoint globalPos) const
{
    ILayoutWnd* layout = Layout();
    if (!layout)
        return nullptr;
    const std::vector<CCameraWnd*>& cameras = layout->CameraList();
    for (auto it = cameras.rbegin(); it != cameras.rend(); ++it) {
        auto* view = dynamic_cast<CameraWidgetView*>((*it)->View());
        QWidget* widget = view ? view->Widget() : nullptr;
        if (!widget || !widget->isVisible())
            continue;
        if (QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()).contains(globalPos))
            return *it;
    }
    return nullptr;
}

// Changing window flags hides a widget in Qt, so the window must be shown again in the state the
// caller asks for.
void CCameraWidget::ApplyWindowFlags(Qt::WindowFlags flags, bool maximised)
{
    setWindowFlags(flags);
    if (maximised)
        showMaximized();
    else
        showNormal();
}

void CCameraWidget::ShowAsDesktopWindow(const ICameraView::DesktopWindowSpec& spec)
{
    // Parent and geometry are kept only while the widget is still in the layout. A second call on
    // a desktop window would otherwise overwrite them, and ReturnToLayout could not find its way
    // back.
    if (!isWindow()) {
        m_layoutParent = parentWidget();
        m_layoutGeometry = geometry();
    }
    hide();
    // A border without a caption.
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint;
    if (spec.topmost)
        flags |= Qt::WindowStaysOnTopHint;
    IMainFrame* frame = CameraMainFrame();
    if (frame && frame->IsToolWindow())
        flags |= Qt::Tool;
    if (spec.maximised)
        flags |= Qt::FramelessWindowHint;
    // Detaches the widget and makes it a top-level window. That leaves it hidden, so title and
    // position are set before it is shown.
    setParent(nullptr, flags);
    ScreenSaverFilter::Instance().Watch(this);
    setWindowTitle(spec.title);
    setGeometry(spec.rect);
    // Kept for SetMaximised(false), so a window that opens maximised still has a normal position
    // to go back to.
    m_normalGeometry = spec.rect;
    if (spec.maximised)
        showMaximized();
    else
        show();
    InstallShortcuts();
}

// Undoes ShowAsDesktopWindow with the parent and geometry saved there. Qt::Widget clears the
// window flags, and the reparented widget stays hidden until show.
void CCameraWidget::ReturnToLayout()
{
    DropShortcuts();
    hide();
    setParent(m_layoutParent, Qt::Widget);
    setWindowTitle(QStringLiteral("Camera Window"));
    setGeometry(m_layoutGeometry);
    show();
}

void CCameraWidget::SetMaximised(bool maximised)
{
    if (!isWindow())
        return;
    Qt::WindowFlags flags = windowFlags();
    flags.setFlag(Qt::FramelessWindowHint, maximised);
    if (maximised) {
        // Taken before the flags change and the window grows, so that it is the normal position
        // that gets restored later.
        m_normalGeometry = geometry();
        setWindowFlags(flags);
        // A window manager that offers no maximising for a window without a
        // caption still leaves it the work area.
        if (QScreen* screen = this->screen())
            setGeometry(screen->availableGeometry());
        showMaximized();
    } else {
        setWindowFlags(flags);
        showNormal();
        // An invalid rectangle means that no position was kept; the window then stays where
        // showNormal puts it.
        if (m_normalGeometry.isValid())
            setGeometry(m_normalGeometry);
    }
}

void CCameraWidget::SetTopmost(bool topmost)
{
    if (!isWindow())
        return;
    Qt::WindowFlags flags = windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, topmost);
    // isMaximized is evaluated before the flags change hides the window, so a maximised window
    // comes back maximised.
    ApplyWindowFlags(flags, isMaximized());
}

// Gives the desktop window the stored accelerator table. The old set is dropped first, because two
// shortcuts with the same key in one window are ambiguous to Qt and would not emit activated.
// Records without a Qt key are skipped, and without a table there are no shortcuts.
void CCameraWidget::InstallShortcuts()
{
    DropShortcuts();
    const std::optional<std::vector<zk::AccelRecord>> table
        = zk::ReadStoredAccelTable(CameraAppRoot());
    if (!table || !m_camera)
        return;
    for (const zk::AccelRecord& record : *table) {
        const std::optional<QKeyCombination> key = zk::AccelKeyCombination(record);
        if (!key)
            continue;
        auto* shortcut = new QShortcut(QKeySequence(*key), this);
        shortcut->setContext(Qt::WindowShortcut);
        const unsigned command = record.command;
        // The command is captured by value, as the record goes away with the table when this
        // method returns.
        connect(shortcut, &QShortcut::activated, this, [this, command] {
            if (m_camera)
                m_camera->OnCommand(command);
        });
        m_shortcuts.push_back(shortcut);
    }
}

// Deleted one by one because the widget lives on in the layout. The list is cleared so that a
// later call does not delete them again.
void CCameraWidget::DropShortcuts()
{
    for (QShortcut* shortcut : m_shortcuts)
        delete shortcut;
    m_shortcuts.clear();
}

// Ties camera, widget and view together. The view must be set before ReadKeySettings and OnCreate,
// so that the camera already has its window when they run; the rectangles are computed before the
// first show.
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
        // The widget is also the context of the call, so Qt runs it on the widget's thread and
        // discards it if the widget is destroyed while it is still queued.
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

// The view owns the widget. Deleting through data() relies on m_widget turning null once the
// widget is gone, whether its Qt parent or Destroy removed it first.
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

// Works on the top-level window, which is the main window for a tile and the widget itself for a
// desktop window. A minimised window is restored first, as raising alone would leave it minimised.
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

// Unlike SetTopmost, this also reaches the window that contains a tile in the layout.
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

// Removes the widget while the view stays; the other calls then do nothing or return an empty
// result.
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

// In screen coordinates, for a tile as well as for a desktop window.
QRect CameraWidgetView::WindowRect() const
{
    if (!m_widget)
        return {};
    return QRect(m_widget->mapToGlobal(QPoint(0, 0)), m_widget->size());
}

// Finds the screen that suits a saved or wanted rectangle and returns its usable area. Screens are
// compared by their full geometry; without any screen the rectangle comes back as it was.
QRect CameraWidgetView::WorkAreaNear(const QRect& rect) const
{
    QScreen* best = nullptr;
    qint64 bestDistance = 0;
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect area = screen->geometry();
        const QRect overlap = area.intersected(rect);
        // Overlap wins; otherwise the screen whose centre is nearest.
        const qint64 distance = !overlap.isEmpty()
            ? -qint64(overlap.width()) * overlap.height()
            : (area.center() - rect.center()).manhattanLength();
        if (!best || distance < bestDistance) {
            best = screen;
            bestDistance = distance;
        }
    }
    return best ? best->availableGeometry() : rect;
}

void CameraWidgetView::ShowAsDesktopWindow(const DesktopWindowSpec& spec)
{
    if (m_widget)
        m_widget->ShowAsDesktopWindow(spec);
}

void CameraWidgetView::ReturnToLayout()
{
    if (m_widget)
        m_widget->ReturnToLayout();
}

void CameraWidgetView::SetMaximised(bool maximised)
{
    if (m_widget)
        m_widget->SetMaximised(maximised);
}

void CameraWidgetView::SetTopmost(bool topmost)
{
    if (m_widget)
        m_widget->SetTopmost(topmost);
}

// False for a tile, even when the main window around it stays on top.
bool CameraWidgetView::IsTopmost() const
{
    return m_widget && m_widget->isWindow() && (m_widget->windowFlags() & Qt::WindowStaysOnTopHint);
}

// Only a desktop window takes the title; ReturnToLayout puts the fixed one back.
void CameraWidgetView::SetTitle(const QString& title)
{
    if (m_widget && m_widget->isWindow())
        m_widget->setWindowTitle(title);
}

void CameraWidgetView::Minimise()
{
    if (m_widget && m_widget->isWindow())
        m_widget->showMinimized();
}
