/*
 * Runs the frameless main window: it restores and stores the window's place, lays out the live
 * view, clip viewer and clips pane, paints the skin and routes commands. Button clicks and posted
 * ids pass through OnCmdMsg, which offers them to the panes before the frame handles them itself,
 * and window commands end in SysCommand. Changes of size or of the open clip meet in OnSize, which
 * collects the state, lets PlacePanes compute the rectangles and applies them. OnCreate has to
 * succeed before the layout can be used, and OnSize and moveEvent do nothing until the application
 * is marked as running. The end of the code resolves help topics and offers a folder picker.
 */
#include "ui/MainFrame.h"

#include "app/CommandMailslot.h"
#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/SheetRequests.h"
#include "app/ZorvKelmApp.h"
#include "camera/CameraWnd.h"
#include "platform/paths/Paths.h"
#include "platform/ui/ExecutionState.h"
#include "res/strings/StringTable.h"
#include "ui/DroppedFiles.h"
#include "ui/LayoutWnd.h"
#include "ui/MainStatusBar.h"
#include "ui/ScreenSaverFilter.h"
#include "ui/StatusSheet.h"
#include "ui/controls/BitmapResources.h"
#include "ui/controls/SkinButton.h"

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHostInfo>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QUrl>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>
#include <cstdint>

namespace {

const QString kOptions = QStringLiteral("Options");
const QString kWindowMetrics = QStringLiteral("WindowMetrics");
constexpr unsigned kIdsAppTitle = 57344;
constexpr unsigned kIdsLogSourceApp = 58614;
constexpr unsigned kIdsNoFolder = 58453;
constexpr unsigned kIdsSelectFromList = 58673;

// Caption and tool buttons (bitmap ids).
constexpr int kShutdownBitmap = 142;
constexpr int kMaximizeBitmap = 143;
constexpr int kRestoreBitmap = 144;
constexpr int kMinimizeBitmap = 145;
constexpr int kToolButtonY = 20;

// The tool-button row: bitmap, x and command.
struct ToolButton {
    int bitmap;
    int x;
    unsigned command;
};

// The largest window side the geometry keeps (Qt's own limit).
constexpr int64_t kMaxSide = QWIDGETSIZE_MAX;

// Reads a WindowMetrics value; none when it is missing.
std::optional<uint32_t> ReadMetric(const QString& root, const QString& name)
{
    // Reads the value twice with different defaults, because a single default could not be told
    // from a stored value. A missing value gives 0 and then 1, while a stored 0 gives 0 twice and
    // a stored 1 gives 1 twice.
    const zk::DWORD a = GetRegDword(root, kWindowMetrics, name, 0);
    const zk::DWORD b = GetRegDword(root, kWindowMetrics, name, 1);
    if (a == 0 && b == 1)
        return std::nullopt;
    return a;
}

// The work area of the screen that holds most of `rect`, else of the screen
// nearest to its centre.
QRect NearestWorkArea(const QRect& rect)
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    QScreen* best = nullptr;
    // A screen that does not touch the rectangle gives an area of 0, which the strict comparison
    // rejects. So best stays null when the rectangle lies off the screens, and the distance search
    // below takes over.
    int64_t bestArea = 0;
    for (QScreen* screen : screens) {
        const QRect common = screen->geometry().intersected(rect);
        const int64_t area = int64_t(common.width()) * common.height();
        if (area > bestArea) {
            bestArea = area;
            best = screen;
        }
    }
    if (!best) {
        int64_t bestDistance = INT64_MAX;
        const QPoint centre = rect.center();
        for (QScreen* screen : screens) {
            const QRect g = screen->geometry();
            // The distance on one axis is 0 while the centre lies between the screen's edges. For
            // a screen from x 0 to 1919 and a centre at 2000, the three candidates are -2000, 0
            // and 81, so dx is 81.
            const int64_t dx = std::max<int64_t>(
                {int64_t(g.left()) - centre.x(), 0, int64_t(centre.x()) - g.right()});
            const int64_t dy = std::max<int64_t>(
                {int64_t(g.top()) - centre.y(), 0, int64_t(centre.y()) - g.bottom()});
            if (dx * dx + dy * dy < bestDistance) {
                bestDistance = dx * dx + dy * dy;
                best = screen;
            }
        }
    }
    if (!best)
        best = QGuiApplication::primaryScreen();
    // Without a screen a fixed 1024 x 768 area stands in, so callers get a usable rectangle in
    // that case too.
    return best ? best->availableGeometry() : QRect(0, 0, 1024, 768);
}

QRect PrimaryWorkArea()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

bool IsOpenableDrop(const QString& path)
{
    // Lower-casing first lets CLIP.AVI through as well as clip.avi.
    const QString lower = path.toLower();
    for (const char* ending : {"avi", "zkd", "wmv", "jpg"}) {
        if (lower.endsWith(QLatin1String(ending)))
            return true;
    }
    return false;
}

} // namespace

CMainFrame::CMainFrame(CZorvKelmApp& app)
    : m_app(app)
{
    setObjectName(QStringLiteral("CMainFrame"));
    setWindowTitle(zk::LoadString(kIdsAppTitle));
    setWindowFlag(Qt::FramelessWindowHint);
    setMinimumSize(kMinWidth, kMinHeight);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    // The frame filters its own events so that eventFilter sees wheel events before the normal
    // widget handling does.
    installEventFilter(this);
    m_bConfigButtons
        = GetRegDword(m_app.m_registryRoot, QString(), QStringLiteral("ConfigButtons"), 0) != 0;
    zk::SetPromptSink(this);
    InstallDefaultServices();
    InstallViewerServices();
}

CMainFrame::~CMainFrame()
{
    // Clears the sink only while it still points here, so a sink that was set later by another
    // object stays in place.
    if (zk::PromptSink() == this)
        zk::SetPromptSink(nullptr);
    setAcceptDrops(false);
}

// Turns the stored metrics into a window rectangle. Missing values come from the primary work
// area, sizes are raised to the minimum, and outside service mode the window is pushed into the
// work area that nearest picks. The sums use 64 bits because a stored size can be as large as
// 4294967295, which would overflow an int.
QRect CMainFrame::FitWindowRect(const StoredMetrics& stored, const QRect& primary,
    const std::function<QRect(const QRect&)>& nearest, bool serviceMode)
{
    // Positions are signed (monitors left of or above the main one); sizes
    // compare unsigned, as stored.
    int64_t x = stored.left ? int64_t(int32_t(*stored.left)) : primary.left();
    // The cast to int32_t restores the sign of a stored position: 4294967196 is read back as -100.
    int64_t y = stored.top ? int64_t(int32_t(*stored.top)) : primary.top();
    int64_t cx = stored.width ? int64_t(*stored.width) : primary.width();
    int64_t cy = stored.height ? int64_t(*stored.height) : primary.height();
    cx = std::max<int64_t>(cx, kMinWidth);
    cy = std::max<int64_t>(cy, kMinHeight);
    if (!serviceMode) {
        // QRect holds ints, so the values are limited before they go into the guess that selects
        // the screen.
        const QRect guess(int(std::clamp<int64_t>(x, -kMaxSide, kMaxSide)),
            int(std::clamp<int64_t>(y, -kMaxSide, kMaxSide)), int(std::min(cx, kMaxSide)),
            int(std::min(cy, kMaxSide)));
        const QRect work = nearest(guess);
        const int64_t right = int64_t(work.left()) + work.width();
        const int64_t bottom = int64_t(work.top()) + work.height();
        // The left and top limits are applied last and therefore win when the window is larger
        // than the work area. With a work area from 0 to 1920, a window 800 wide at x 1800 moves
        // to 1120, while one 2500 wide starts at 0 and is then cut to 1920.
        x = std::max<int64_t>(work.left(), std::min(x, right - cx));
        y = std::max<int64_t>(work.top(), std::min(y, bottom - cy));
        cx = std::min<int64_t>(cx, work.width());
        cy = std::min<int64_t>(cy, work.height());
    }
    // In service mode the fitting above is skipped, so this is the one upper limit on position and
    // size before the narrowing to int.
    return QRect(int(std::clamp<int64_t>(x, -kMaxSide, kMaxSide)),
        int(std::clamp<int64_t>(y, -kMaxSide, kMaxSide)), int(std::min(cx, kMaxSide)),
        int(std::min(cy, kMaxSide)));
}

QRect CMainFrame::PreCreateWindow() const
{
    const QString& root = m_app.m_registryRoot;
    StoredMetrics stored;
    stored.left = ReadMetric(root, QStringLiteral("Left"));
    stored.top = ReadMetric(root, QStringLiteral("Top"));
    stored.width = ReadMetric(root, QStringLiteral("Width"));
    stored.height = ReadMetric(root, QStringLiteral("Height"));
    return FitWindowRect(stored, PrimaryWorkArea(), NearestWorkArea, m_app.serviceMode);
}

// Builds the children first and connects the outside events afterwards. OnSize returns while
// m_wndLayout is null, so a resize during this build does not touch half-made panes. If the layout
// cannot be created the method returns false at once, before the device, screen and session
// watches are set up.
bool CMainFrame::OnCreate()
{
    const QString& root = m_app.m_registryRoot;
    setGeometry(PreCreateWindow());
    if (GetRegDword(root, kOptions, QStringLiteral("alwaysontop"), 0) != 0)
        setWindowFlag(Qt::WindowStaysOnTopHint);

    const bool maximised = GetRegDword(root, kWindowMetrics, QStringLiteral("Maximized"), 0) != 0;
    MakeButton(m_btnShutdown, kShutdownBitmap, kCmdShutdown, {});
    // One button serves both commands, so its command and picture must match the stored state from
    // the start. RecreateMaxButton keeps the two together later.
    m_nMaxButtonCommand = maximised ? kCmdRestore : kCmdMaximize;
    MakeButton(
        m_btnMaximize, maximised ? kRestoreBitmap : kMaximizeBitmap, m_nMaxButtonCommand, {});
    MakeButton(m_btnMinimize, kMinimizeBitmap, kCmdMinimize, {});
    // In vanilla mode the caption buttons exist but stay hidden, and the tool and camera-set
    // buttons are not created. That is why OnSize tests IsWindow before it shows a button.
    if (m_app.vanilla) {
        for (CSkinButton* button : {&m_btnShutdown, &m_btnMaximize, &m_btnMinimize})
            button->hide();
    } else {
        if (m_bConfigButtons)
            CreateCameraSetButtons();
        CreateToolButtons();
    }

    m_wndStatusBar = new CMainStatusBar(this);
    m_wndStatusBar->setGeometry(QRect());
    m_wndStatusBar->SetHooks({
        .lamps = [this] { return CurrentLamps(); },
        .setPrompt = [this](unsigned id) { SetPrompt(id); },
        .sendCommand = [this](unsigned id) { OnCmdMsg(id); },
    });
    if (m_app.vanilla)
        m_wndStatusBar->hide();

    // The clips disk's free space before any camera starts recording (the
    // main timer measures it again every seventh tick).
    if (!m_app.consoleMode && m_app.m_pStatus)
        UpdateClipsDiskSpace();

    m_wndLayout = new CLayoutWnd(this);
    m_wndLayout->setObjectName(QString::number(kLayoutControlId));
    m_wndLayout->setWindowTitle(QStringLiteral("live"));
    if (!m_wndLayout->OnCreate())
        return false;
    m_wndClipsPane.Create(this);

    m_skin = zk::LoadBitmapResource(kSkinBitmap);
    setAcceptDrops(true);
    // A device node that appears or goes away changes its directory, and through this watch the
    // change reaches OnDeviceChange and the camera graphs.
    WatchDeviceFolders({QStringLiteral("/dev"), QStringLiteral("/dev/snd")});

    // Shared by the screens present now and those added later. The screenAdded handler captures it
    // by value, because this local is gone once OnCreate returns.
    const auto watchScreen = [this](QScreen* screen) {
        connect(screen, &QScreen::geometryChanged, this, [this] { OnDisplayChange(); });
    };
    for (QScreen* screen : QGuiApplication::screens())
        watchScreen(screen);
    connect(qApp, &QGuiApplication::screenAdded, this, [this, watchScreen](QScreen* screen) {
        watchScreen(screen);
        OnDisplayChange();
    });
    connect(qApp, &QGuiApplication::screenRemoved, this, [this] { OnDisplayChange(); });
    if (!m_app.serviceMode && GetRegDword(root, kOptions, QStringLiteral("systray"), 0) != 0)
        AddTrayIcon();
    // Service mode leaves out the tray icon, the screen saver filter and the session monitor.
    if (!m_app.serviceMode) {
        ScreenSaverFilter::Instance().SetRegistryRoot(root);
        ScreenSaverFilter::Instance().Watch(this);
    }
    if (!m_app.serviceMode && m_services.startSessionMonitor)
        m_services.startSessionMonitor([this](int event) { OnSessionChange(event); });
    return true;
}

void CMainFrame::MakeButton(CSkinButton& button, int bitmap, unsigned command, QPoint pos)
{
    button.Create(bitmap, pos.x(), pos.y(), this, command);
}

void CMainFrame::CreateCameraSetButtons()
{
    // The position in m_btnConfig sets both the command and the picture file: index 2 sends
    // kCmdAltConfigFirst + 2 and looks for Alt2.bmp. OnFrameCommand subtracts the same base to get
    // the index back.
    for (int n = 0; n < int(m_btnConfig.size()); ++n) {
        CSkinButton& button = m_btnConfig[size_t(n)];
        MakeButton(button, kCameraSetBitmap, kCmdAltConfigFirst + unsigned(n), {});
        // A picture of the user's own replaces the button's; an unreadable
        // one leaves it.
        const QString file
            = zk::JoinPath(m_app.m_programFolder, QStringLiteral("Alt%1.bmp").arg(n));
        if (QFileInfo::exists(file))
            button.SetBitmapFile(file);
    }
}

void CMainFrame::CreateToolButtons()
{
    // The signal button takes its first picture from the shared paused flag, red when it is set.
    // Without a status block it starts green.
    const bool red = m_app.m_pStatus && LoadShared(m_app.m_pStatus->paused) != 0;
    const ToolButton buttons[] = {
        {174, 8, kCmdCameraProperties},
        {196, 62, kCmdOptions},
        {184, 116, kCmdBrowser},
        {186, 170, kCmdStats},
        {202, 224, kCmdSnapshot},
        {200, 278, kCmdRecord},
        {red ? kSignalRedBitmap : kSignalGreenBitmap, 332, kCmdSignal},
        {175, 386, kCmdHelp},
    };
    // Entry i here owns the button described by entry i above, so both arrays must keep the same
    // order and length. A new button also belongs in ToolButtons, or OnSize will not show and hide
    // it with the others.
    CSkinButton* owners[] = {&m_btnCameraProps, &m_btnOptions, &m_btnBrowser, &m_btnStats,
        &m_btnSnapshot, &m_btnRecord, &m_btnSignal, &m_btnHelp};
    for (size_t i = 0; i < std::size(buttons); ++i)
        MakeButton(*owners[i], buttons[i].bitmap, buttons[i].command, {buttons[i].x, kToolButtonY});
}

std::vector<CSkinButton*> CMainFrame::CaptionButtons()
{
    return {&m_btnShutdown, &m_btnMaximize, &m_btnMinimize};
}

std::vector<CSkinButton*> CMainFrame::ToolButtons()
{
    std::vector<CSkinButton*> buttons {&m_btnCameraProps, &m_btnOptions, &m_btnBrowser, &m_btnStats,
        &m_btnSnapshot, &m_btnRecord, &m_btnSignal, &m_btnHelp};
    for (CSkinButton& button : m_btnConfig)
        buttons.push_back(&button);
    return buttons;
}

CSkinButton* CMainFrame::Button(unsigned command) const
{
    // Looks the button up by object name, which has to be the command number in decimal. The
    // result is null when no direct child carries that name, for example for the restore command
    // while the button stands for maximise.
    return findChild<CSkinButton*>(QString::number(command), Qt::FindDirectChildrenOnly);
}

ILayoutWnd& CMainFrame::Layout()
{
    return *m_wndLayout;
}

// Computes the panes' rectangles from the given state alone and touches no window. OnSize hides
// the layout or the clips pane when it gets no rectangle here. The full-screen cases come first
// and return early, and the layout's wins if both are set.
CMainFrame::PanePlacement CMainFrame::PlacePanes(const PaneState& state)
{
    const int w = state.client.width();
    const int h = state.client.height();
    const int top = kCaptionHeight + (state.vanilla ? 0 : kToolRowHeight);
    const int bottom = h - 34;
    // Four extra pixels of layout height while the PTZ controls are shown.
    const int ptz = state.ptzShown ? 4 : 0;
    PanePlacement out;
    out.layoutInPreview = state.layoutInPreview;
    if (state.layoutFullScreen) {
        out.layout = QRect(0, 0, w, h);
        return out;
    }
    if (state.viewerFullScreen && state.clipOpen) {
        out.viewer = QRect(0, 0, w, h);
        return out;
    }
    // The viewer takes the left part, or nearly the full width when the panes are minimised. With
    // a client width of 1000 it spans 10 to 690 and the clips pane starts at 700, which leaves the
    // 10 pixels at w - 310 for the skin's divider.
    if (state.clipOpen)
        out.viewer = QRect(10, top, state.panesMinimized ? w - 20 : w - 320, bottom - top + 4);
    if (state.panesMinimized) {
        // With the panes minimised the clips pane shrinks to a 170 x 24 strip. An open clip then
        // takes the whole area and the layout gets no rectangle.
        if (!state.clipOpen)
            out.layout = QRect(10, top, w - 20, bottom - top + ptz);
        out.clipsPane = QRect(w - 180, top, 170, 24);
    } else if (state.clipOpen) {
        // The clips pane gives up 200 pixels of its height, and the live layout moves into the
        // same 290-pixel column as a preview.
        out.clipsPane = QRect(w - 300, top, 290, bottom - top - 200);
        out.layout = QRect(w - 300, h - 192, 290, 192);
        out.layoutInPreview = true;
    } else {
        out.clipsPane = QRect(w - 300, top, 290, bottom - top);
        out.layout = QRect(10, top, w - 320, bottom - top + ptz);
        // Set when the layout returns from the preview to its full place. OnSize then hides it
        // before the move and shows it again with the new geometry.
        out.rehideLayout = state.layoutInPreview;
        out.layoutInPreview = false;
    }
    return out;
}

void CMainFrame::PlaceControls(int width, int height)
{
    // The offsets count from the right edge, so the buttons follow it on a resize. Camera-set
    // buttons run leftwards in steps of 18: button 0 sits at width - 97 and button 1 at width -
    // 115.
    m_btnShutdown.move(width - 25, 8);
    m_btnMaximize.move(width - 43, 8);
    m_btnMinimize.move(width - 61, 8);
    for (size_t n = 0; n < m_btnConfig.size(); ++n)
        m_btnConfig[n].move(width - 97 - 18 * int(n), 9);
    if (m_wndStatusBar)
        m_wndStatusBar->setGeometry(10, height - 30, width - 20, 22);
}

// Brings the buttons, status bar and panes in line with the current state. The type is 0 for a
// normal window, 1 for minimised and 2 for maximised, as resizeEvent passes it, and -1 for a new
// layout at an unchanged size. A cx or cy of 0 means the present width or height.
void CMainFrame::OnSize(int type, int cx, int cy)
{
    if (!m_app.running || m_app.serviceMode || !m_wndLayout)
        return;
    const int width = cx > 0 ? cx : this->width();
    const int height = cy > 0 ? cy : this->height();
    const bool layoutFull = m_wndLayout->IsFullScreen();
    const bool viewerFull = m_wndClipViewer.IsShown() && m_wndClipViewer.m_bFullScreen;
    // Full screen of either kind and vanilla mode both take away the caption buttons and the
    // status bar.
    const bool bars = !viewerFull && !layoutFull && !m_app.vanilla;
    for (CSkinButton* button : CaptionButtons()) {
        if (button->IsWindow())
            button->setVisible(bars);
    }
    if (m_wndStatusBar)
        m_wndStatusBar->setVisible(bars);
    if (!m_app.vanilla) {
        for (CSkinButton* button : ToolButtons()) {
            if (button->IsWindow())
                button->setVisible(bars);
        }
        PlaceControls(width, height);
    }
    // Minimised, maximised and -1 calls skip this, so they do not overwrite the last normal size.
    // The outer size is stored, to go with the frame position that moveEvent stores.
    if (type == 0) {
        const QSize outer = frameGeometry().size();
        SetRegDword(m_app.m_registryRoot, kWindowMetrics, QStringLiteral("Width"),
            zk::DWORD(outer.width()));
        SetRegDword(m_app.m_registryRoot, kWindowMetrics, QStringLiteral("Height"),
            zk::DWORD(outer.height()));
    }

    PaneState state;
    state.client = QSize(width, height);
    state.vanilla = m_app.vanilla;
    state.clipOpen = m_wndClipViewer.IsShown();
    state.panesMinimized = m_wndClipsPane.m_bMinimized;
    state.layoutFullScreen = layoutFull;
    state.viewerFullScreen = viewerFull;
    state.ptzShown = m_wndLayout->PtzShown();
    state.layoutInPreview = m_bLayoutInPreview;
    const PanePlacement place = PlacePanes(state);
    if (place.viewer) {
        m_wndClipViewer.setGeometry(*place.viewer);
        m_wndClipViewer.show();
        m_wndClipViewer.raise();
    }
    if (place.layout) {
        if (place.rehideLayout)
            m_wndLayout->hide();
        m_wndLayout->setGeometry(*place.layout);
        m_wndLayout->show();
        // A full-screen layout must cover its sibling panes. With minimised panes the clips strip
        // lies over the layout's upper right corner, so the layout goes to the bottom of the stack
        // to keep the strip visible.
        if (layoutFull)
            m_wndLayout->raise();
        else if (state.panesMinimized)
            m_wndLayout->lower();
    } else {
        m_wndLayout->hide();
    }
    if (place.clipsPane) {
        m_wndClipsPane.setGeometry(*place.clipsPane);
        m_wndClipsPane.show();
    } else {
        m_wndClipsPane.hide();
    }
    // Kept for the next pass, where PlacePanes uses it to notice that the layout is leaving the
    // preview.
    m_bLayoutInPreview = place.layoutInPreview;
    update();
}

// Pairs areas of the window with areas of the skin bitmap. Corners have the same size on both
// sides and are copied as they are, while the edges between them stretch. For a window 800 high
// and a bitmap 600 high, the left edge scales 388 source rows to 588.
std::vector<CMainFrame::SkinPiece> CMainFrame::SkinPieces(QSize client, QSize bitmap, bool clipOpen)
{
    const int w = client.width();
    const int h = client.height();
    const int bw = bitmap.width();
    const int bh = bitmap.height();
    std::vector<SkinPiece> pieces = {
        {QRect(w - 180, 0, 180, 144), QRect(bw - 180, 0, 180, 144)},
        {QRect(0, 0, 4, 84), QRect(0, 0, 4, 84)},
        {QRect(4, 0, w - 184, 84), QRect(4, 0, bw - 184, 84)},
        {QRect(w - 180, h - 34, 180, 34), QRect(bw - 180, bh - 34, 180, 34)},
        {QRect(0, h - 128, 10, 128), QRect(0, bh - 128, 10, 128)},
        {QRect(4, h - 34, w - 184, 34), QRect(4, bh - 34, bw - 184, 34)},
        {QRect(0, 84, 10, h - 212), QRect(0, 84, 10, bh - 212)},
        {QRect(w - 10, 144, 10, h - 178), QRect(bw - 10, 144, 10, bh - 178)},
        {QRect(w - 310, h - 134, 10, 100), QRect(bw - 310, bh - 134, 10, 100)},
        {QRect(w - 310, 84, 10, h - 218), QRect(bw - 310, 84, 10, bh - 218)},
    };
    // An open clip splits the right column, so a bar is drawn where the clips pane ends above the
    // preview.
    if (clipOpen)
        pieces.push_back({QRect(w - 300, h - 236, 290, 10), QRect(bw - 300, bh - 100, 290, 10)});
    return pieces;
}

void CMainFrame::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (m_app.vanilla) {
        painter.fillRect(rect(), Qt::black);
        return;
    }
    if (m_skin.isNull())
        return;
    for (const SkinPiece& piece : SkinPieces(size(), m_skin.size(), m_wndClipViewer.IsShown())) {
        // A small window or bitmap can make a stretched piece empty or negative: a height of 200
        // gives the left edge 200 - 212 = -12 rows. Such pieces are skipped.
        if (piece.dest.isValid() && piece.source.isValid())
            painter.drawImage(piece.dest, m_skin, piece.source);
    }
}

CMainFrame::HitArea CMainFrame::HitTest(QSize size, QPoint point, bool maximised)
{
    // The caption is tested before the edges, so the top strip drags the window even near its
    // right border. The last 64 pixels are left out because the three caption buttons sit there,
    // the leftmost at width - 61.
    if (point.y() < kCaptionHeight && point.x() < size.width() - 64)
        return HitArea::Caption;
    if (!maximised) {
        const int right = size.width() - point.x();
        const int bottom = size.height() - point.y();
        // The corner is a triangle, not a square: a point 10 from the right and 15 from the bottom
        // gives 25 and counts as the corner, although neither distance is below 5. It has to come
        // before the edge tests, which would otherwise take the points nearest the border.
        if (right + bottom < 30)
            return HitArea::BottomRight;
        if (right < 5)
            return HitArea::Right;
        if (bottom < 5)
            return HitArea::Bottom;
    }
    return HitArea::Client;
}

CMainFrame::HitArea CMainFrame::hitTest(QPoint point) const
{
    return HitTest(size(), point, IsMaximizedState());
}

void CMainFrame::UpdateCursor(QPoint point)
{
    // While the tray menu is open the cursor stays an arrow, whatever part of the frame is under
    // it.
    if (m_bTrayMenu) {
        setCursor(Qt::ArrowCursor);
        return;
    }
    switch (hitTest(point)) {
    case HitArea::Caption:
        if (IsMaximizedState())
            setCursor(Qt::ArrowCursor);
        else
            setCursor(
                zk::LoadCursorResource(m_bSizeMove ? zk::kCursorDragging : zk::kCursorCanDrag));
        break;
    case HitArea::Right:
        setCursor(Qt::SizeHorCursor);
        break;
    case HitArea::Bottom:
        setCursor(Qt::SizeVerCursor);
        break;
    case HitArea::BottomRight:
        setCursor(Qt::SizeFDiagCursor);
        break;
    case HitArea::Client:
        setCursor(Qt::ArrowCursor);
        break;
    }
}

// Leaves dragging and resizing to the window system, since a frameless window has no border of its
// own for it. The press is accepted even when nothing starts.
void CMainFrame::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    QWindow* window = windowHandle();
    const HitArea area = hitTest(event->position().toPoint());
    bool started = false;
    switch (area) {
    case HitArea::Caption:
        if (SysCommand(SC_MOVE) && window) {
            // Set before UpdateCursor, which reads it to choose the dragging cursor.
            m_bSizeMove = true;
            UpdateCursor(event->position().toPoint());
            started = window->startSystemMove();
        }
        break;
    case HitArea::Right:
        started = window && window->startSystemResize(Qt::RightEdge);
        break;
    case HitArea::Bottom:
        started = window && window->startSystemResize(Qt::BottomEdge);
        break;
    case HitArea::BottomRight:
        started = window && window->startSystemResize(Qt::BottomEdge | Qt::RightEdge);
        break;
    case HitArea::Client:
        break;
    }
    // If the system refused the move, or the press was elsewhere, the flag must not stay set, or
    // the caption would keep the dragging cursor.
    if (!started)
        m_bSizeMove = false;
    event->accept();
}

void CMainFrame::mouseMoveEvent(QMouseEvent* event)
{
    // The window system runs the drag, so the button release may not arrive here. The first move
    // without a pressed button ends the dragging state instead.
    if (m_bSizeMove && event->buttons() == Qt::NoButton)
        m_bSizeMove = false;
    UpdateCursor(event->position().toPoint());
    SetPrompt(kIdleHelpPrompt);
    QWidget::mouseMoveEvent(event);
}

void CMainFrame::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton
        && hitTest(event->position().toPoint()) == HitArea::Caption) {
        // On a maximised window the double click is accepted but has no effect; going back is left
        // to the restore command.
        if (!IsMaximizedState())
            SysCommand(SC_MAXIMIZE);
        event->accept();
        return;
    }
    QWidget::mouseDoubleClickEvent(event);
}

void CMainFrame::leaveEvent(QEvent* event)
{
    m_bSizeMove = false;
    QWidget::leaveEvent(event);
}

void CMainFrame::focusInEvent(QFocusEvent* event)
{
    update(0, 0, width(), kCaptionHeight);
    QWidget::focusInEvent(event);
}

void CMainFrame::keyPressEvent(QKeyEvent* event)
{
    // Escape leaves full screen wherever the focus was left: the auto-cycle
    // hides the camera that had it, and the focus falls back to the frame.
    if (event->key() == Qt::Key_Escape && m_wndLayout && m_wndLayout->IsFullScreen()) {
        m_wndLayout->OnCommand(kFullScreenCommand, nullptr);
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void CMainFrame::contextMenuEvent(QContextMenuEvent* event)
{
    // A menu asked for from the keyboard goes to the window under the cursor,
    // as if the mouse had asked there.
    if (event->reason() != QContextMenuEvent::Keyboard) {
        QWidget::contextMenuEvent(event);
        return;
    }
    const QPoint cursor = QCursor::pos();
    QWidget* under = QApplication::widgetAt(cursor);
    // The menu request is passed on only to a widget inside this frame, not to the frame itself or
    // to a foreign window. It is sent with the reason Mouse, so if the child ignores it and it
    // comes back up to this handler, it takes the branch above instead of being sent again.
    if (under && under != this && isAncestorOf(under)) {
        QContextMenuEvent again(QContextMenuEvent::Mouse, under->mapFromGlobal(cursor), cursor);
        QCoreApplication::sendEvent(under, &again);
    }
    event->accept();
}

void CMainFrame::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const Qt::WindowStates state = windowState();
    // A window can carry the minimised and maximised flags together; minimised is tested first and
    // wins.
    const int type = state & Qt::WindowMinimized ? 1 : state & Qt::WindowMaximized ? 2 : 0;
    OnSize(type, width(), height());
}

void CMainFrame::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    // Positions are stored only for a visible window in the normal state, so a maximised or
    // minimised place does not replace the one to return to. A negative coordinate keeps its bits,
    // -100 becoming 4294967196, and FitWindowRect turns it back.
    if (!m_app.running || windowState() != Qt::WindowNoState || !isVisible())
        return;
    const QPoint place = frameGeometry().topLeft();
    SetRegDword(m_app.m_registryRoot, kWindowMetrics, QStringLiteral("Left"),
        zk::DWORD(uint32_t(place.x())));
    SetRegDword(m_app.m_registryRoot, kWindowMetrics, QStringLiteral("Top"),
        zk::DWORD(uint32_t(place.y())));
}

// The command is given to a button when it is created, so switching between maximise and restore
// destroys the button and builds it anew. The position must match the one in PlaceControls.
void CMainFrame::RecreateMaxButton(bool maximised)
{
    m_btnMaximize.DestroyWindow();
    m_nMaxButtonCommand = maximised ? kCmdRestore : kCmdMaximize;
    MakeButton(m_btnMaximize, maximised ? kRestoreBitmap : kMaximizeBitmap, m_nMaxButtonCommand,
        {width() - 43, 8});
    m_btnMaximize.setVisible(!m_app.vanilla && m_btnMaximize.IsWindow());
}

// Carries out a window command and returns whether it was allowed. For SC_MOVE and SC_SCREENSAVE
// the result is the whole answer: no moving while maximised, and no screen saver when noscreensave
// is set.
bool CMainFrame::SysCommand(unsigned command)
{
    const QString& root = m_app.m_registryRoot;
    const bool layoutFull = m_wndLayout && m_wndLayout->IsFullScreen();
    // Windows uses the low four bits of a system command internally, so they are masked off:
    // 0xF012 is handled as 0xF010, SC_MOVE.
    switch (command & 0xFFF0) {
    case SC_MOVE:
        return !IsMaximizedState();
    case SC_MINIMIZE:
        if (m_bTrayIcon) {
            // Hidden into the tray, off the task bar; the window state
            // (maximised or not) is kept for the restore.
            hide();
            setWindowFlag(Qt::Tool, true);
            if (m_wndLayout)
                m_wndLayout->SetDesktopWindowStyle(false);
        } else {
            setWindowState((windowState() & ~Qt::WindowFullScreen) | Qt::WindowMinimized);
            show();
        }
        SetShown(false);
        return true;
    case SC_MAXIMIZE:
        // A window that is not shown has to get past OnQueryOpen first; a refusal leaves the state
        // and the registry as they were.
        if (!m_bShown && !OnQueryOpen())
            return false;
        SetShown(true);
        if (m_bTrayIcon && m_wndLayout)
            m_wndLayout->SetDesktopWindowStyle(true);
        // While the layout is full screen the stored value is left alone, so that maximising does
        // not change how the window opens next time.
        if (!layoutFull)
            SetRegDword(root, kWindowMetrics, QStringLiteral("Maximized"), 1);
        RecreateMaxButton(true);
        showMaximized();
        return true;
    case SC_RESTORE: {
        if (!m_bShown && !OnQueryOpen())
            return false;
        SetShown(true);
        if (m_bTrayIcon && m_wndLayout)
            m_wndLayout->SetDesktopWindowStyle(true);
        // Restoring works in two stages. A maximised window that was minimised comes back
        // maximised here, and only a further restore reaches the code below and makes it normal.
        if (isMinimized() || !isVisible()) {
            // Back from the task bar or the tray, in the state it had.
            setWindowState(windowState() & ~Qt::WindowMinimized);
            show();
            // Repeated because the state change above can run changeEvent while the window is
            // still invisible, and that would clear the flag again.
            SetShown(true);
            return true;
        }
        if (IsMaximizedState()) {
            if (!layoutFull)
                SetRegDword(root, kWindowMetrics, QStringLiteral("Maximized"), 0);
            RecreateMaxButton(false);
        }
        showNormal();
        return true;
    }
    case SC_CLOSE:
        close();
        return true;
    case SC_SCREENSAVE:
        return GetRegDword(root, kOptions, QStringLiteral("noscreensave"), 0) == 0;
    default:
        return true;
    }
}

// Keeps the flag and, in console mode, its copy in the shared status block in step, so changes to
// m_bShown should go through here.
void CMainFrame::SetShown(bool shown)
{
    m_bShown = shown;
    if (m_app.consoleMode && m_app.m_pStatus)
        StoreShared(m_app.m_pStatus->consoleVisible, uint8_t(shown ? 1 : 0));
}

// A path opens the clip, creating the viewer if needed, and no path closes the viewer. In both
// cases the focus ends on the clips pane.
void CMainFrame::ShowViewer(const std::optional<QString>& path)
{
    // Live audio follows the selected camera while a clip plays ("autoaudio").
    const auto followAudio = [this](bool playing) {
        if (!m_wndLayout
            || GetRegDword(m_app.m_registryRoot, kOptions, QStringLiteral("autoaudio"), 0) == 0)
            return;
        CCameraWnd* camera = m_wndLayout->GetSelectedCamera();
        // Calls OnPlayLiveAudio only when the camera's state differs from the wanted one. Opening
        // the viewer asks for live audio off and closing it asks for it on, provided autoaudio is
        // set and a camera is selected.
        if (camera && camera->LiveAudioPlaying() != playing)
            camera->OnPlayLiveAudio();
    };
    if (path) {
        const bool created = !m_wndClipViewer.IsShown();
        if (created) {
            m_wndClipViewer.Create(this);
            followAudio(false);
        }
        m_wndClipViewer.OpenClip(*path);
        // The panes move only when the viewer has just appeared; a further clip in an open viewer
        // keeps the placement. Type -1 makes OnSize use the current size and store nothing.
        if (created)
            OnSize(-1, 0, 0);
    } else if (m_wndClipViewer.IsShown()) {
        m_wndClipViewer.Destroy();
        OnSize(-1, 0, 0);
        followAudio(true);
    }
    m_wndClipsPane.setFocus();
}

void CMainFrame::SetPrompt(unsigned id)
{
    // Console mode replaces the idle prompt before the comparison, so repeated mouse moves do not
    // look like a change of prompt.
    if (id == kIdleHelpPrompt && m_app.consoleMode)
        id = kConsolePrompt;
    if (id != m_nIDTracking) {
        m_nIDTracking = id;
        UpdateControls();
    }
}

void CMainFrame::ShowIdlePromptAgain()
{
    // Replaces the countdown text even when the prompt id did not change.
    m_nIDTracking = m_app.consoleMode ? kConsolePrompt : kIdleHelpPrompt;
    // UpdateControls sets the text only when the two ids differ, so clearing the shown one forces
    // it to load and set the text again.
    m_nPromptShown = 0;
    UpdateControls();
}

void CMainFrame::UpdateControls()
{
    if (m_nIDTracking != m_nPromptShown) {
        // Only the part of the resource string before its first line break goes into the status
        // bar.
        m_strPromptText = zk::LoadString(m_nIDTracking).section(u'\n', 0, 0);
        if (m_wndStatusBar)
            m_wndStatusBar->SetPaneText(0, m_strPromptText);
        m_nPromptShown = m_nIDTracking;
    }
    if (!m_wndLayout)
        return;
    // The browser button needs at least one camera in the list, while snapshot and record need a
    // selected one.
    m_btnBrowser.setEnabled(!m_wndLayout->CameraList().empty());
    const bool selected = m_wndLayout->GetSelectedCamera() != nullptr;
    m_btnSnapshot.setEnabled(selected);
    m_btnRecord.setEnabled(selected);
}

void CMainFrame::InvalidateStatusBar()
{
    // Queued to the frame's own thread, so a caller on another thread touches neither the widget
    // nor the counter. The call is dropped if the frame is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            ++m_nStatusBarRepaints;
            if (m_wndStatusBar)
                m_wndStatusBar->update();
        },
        Qt::QueuedConnection);
}

void CMainFrame::RestoreAndActivate()
{
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
}

void CMainFrame::SendClose()
{
    OnClose();
}

void CMainFrame::closeEvent(QCloseEvent* event)
{
    // Closing runs through the shutdown timer; the window goes when the
    // message loop ends.
    event->ignore();
    OnClose();
}

void CMainFrame::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    switch (event->type()) {
    case QEvent::WindowStateChange:
        // State changes during start-up are passed over, so they do not alter the shown flag
        // before the application runs.
        if (m_app.running)
            SetShown(!isMinimized() && isVisible());
        break;
    case QEvent::ActivationChange:
    case QEvent::WindowTitleChange:
        update(0, 0, width(), kCaptionHeight);
        break;
    default:
        break;
    }
}

// Sets the order in which commands are offered: the clips pane, then the viewer while it is shown,
// then the layout. The first target that returns true ends the search, and OnCmdMsg falls back to
// the frame when none does.
std::vector<ICommandTarget*> CMainFrame::CommandRoute()
{
    std::vector<ICommandTarget*> route {&m_wndClipsPane};
    if (m_wndClipViewer.IsShown())
        route.push_back(&m_wndClipViewer);
    if (m_wndLayout)
        route.push_back(m_wndLayout);
    return route;
}

bool CMainFrame::OnCmdMsg(unsigned id)
{
    for (ICommandTarget* target : CommandRoute()) {
        if (target->OnCommand(id, nullptr))
            return true;
    }
    return OnFrameCommand(id);
}

bool CMainFrame::OnCommand(unsigned id, QWidget*)
{
    return OnCmdMsg(id);
}

bool CMainFrame::OnFrameCommand(unsigned id)
{
    if (id >= kCmdAltConfigFirst && id <= kCmdAltConfigLast) {
        OnAltConfig(int(id - kCmdAltConfigFirst));
        return true;
    }
    switch (id) {
    case kCmdShutdown:
        // With a tray icon the shutdown button only hides the window into the tray.
        // kCmdCloseApplication closes the program in either case.
        SysCommand(m_bTrayIcon ? SC_MINIMIZE : SC_CLOSE);
        return true;
    case kCmdCloseApplication:
        SysCommand(SC_CLOSE);
        return true;
    case kCmdMaximize:
        SysCommand(SC_MAXIMIZE);
        return true;
    case kCmdRestore:
        SysCommand(SC_RESTORE);
        return true;
    case kCmdMinimize:
        SysCommand(SC_MINIMIZE);
        return true;
    case kCmdOptions:
        ShowOptions(0);
        return true;
    case kCmdMacros:
        RunOptionsSheet(kMacrosTab, this);
        return true;
    case kCmdHelp:
        OpenHelpTopic(QStringLiteral("::/Welcome.htm"));
        return true;
    case kCmdBrowser:
        // An empty string still counts as present, so the null check in OpenWebPage lets it
        // through and the page opens.
        OpenWebPage(QString());
        return true;
    case kCmdStats:
        ShowStatusSheet();
        return true;
    case kCmdSignal:
        OnTrafficSignal();
        return true;
    case kCmdSelectAllClips:
        m_wndClipsPane.SelectAll();
        return true;
    case kCmdSchedulesEnabled:
    case kCmdSchedulesDisabled:
        SetAllSchedules(id == kCmdSchedulesEnabled);
        return true;
    default:
        return false;
    }
}

void CMainFrame::SetAllSchedules(bool enabled)
{
    if (!m_wndLayout)
        return;
    // Writes the value under each listed camera's registry key and calls nothing on the camera
    // beyond its name.
    for (CCameraWnd* camera : m_wndLayout->CameraList()) {
        SetRegDword(m_app.m_registryRoot, QStringLiteral("Cameras\\") + camera->Name(),
            QStringLiteral("TimerEnabled"), enabled ? 1 : 0);
    }
}

void CMainFrame::PostFrameCommand(unsigned id)
{
    // Runs after the current handler has returned to the event loop, so a command may destroy the
    // button or pane that posted it.
    QMetaObject::invokeMethod(
        this, [this, id] { OnCmdMsg(id); }, Qt::QueuedConnection);
}

bool CMainFrame::AskYesNo(const QString& text)
{
    // Without the service nobody can be asked, and the answer counts as no.
    return m_services.askYesNo && m_services.askYesNo(text);
}

void CMainFrame::ShowStatusPage(int page)
{
    if (m_pStatusSheet)
        m_pStatusSheet->ShowPage(page);
}

bool CMainFrame::IsToolWindow() const
{
    return m_wndLayout && !m_wndLayout->InTaskBar();
}

void CMainFrame::ShowStatusSheet()
{
    // Built at the first request and then reused while the pointer is set, so asking again brings
    // the existing sheet to the front.
    if (!m_pStatusSheet) {
        StatusSources sources;
        sources.layout = m_wndLayout;
        sources.console = m_app.consoleMode;
        sources.connectionFacts = m_app.m_connectionFacts;
        m_pStatusSheet = new CStatusSheet(this, std::move(sources));
        ScreenSaverFilter::Instance().Watch(m_pStatusSheet);
    }
    m_pStatusSheet->show();
    m_pStatusSheet->raise();
    m_pStatusSheet->activateWindow();
}

void CMainFrame::ShowOptions(int page)
{
    // Anything but OK leaves the server and the execution state alone. After OK, console mode asks
    // for the server through PostCommand, and otherwise the application starts it directly.
    if (RunOptionsSheet(page, this) != kSheetIdOk)
        return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    if (m_app.consoleMode)
        PostCommand(u"server");
    else
        m_app.StartWebServer();
    QApplication::restoreOverrideCursor();
    ApplyExecutionState();
}

QUrl CMainFrame::WebPageUrl() const
{
    const int port = m_app.m_webServerPort.load();
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QHostInfo::localHostName());
    // Port 80 is the default for http and is left out; a port such as 8080 follows the host name.
    if (port != 80)
        url.setPort(port);
    url.setPath(QStringLiteral("/"));
    return url;
}

void CMainFrame::OpenWebPage(const std::optional<QString>& text)
{
    if (!text)
        return;
    QDesktopServices::openUrl(WebPageUrl());
}

void CMainFrame::OnDropFiles(const QStringList& paths)
{
    // Paths are taken whole: a path cut short could name another file.
    for (const QString& path : paths) {
        if (IsOpenableDrop(path))
            ShowViewer(path);
    }
}

void CMainFrame::dragEnterEvent(QDragEnterEvent* event)
{
    // The drag is accepted as soon as it carries URLs; the file endings are checked after the
    // drop, in OnDropFiles.
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void CMainFrame::dropEvent(QDropEvent* event)
{
    const QStringList paths = DroppedLocalFiles(*event->mimeData());
    event->acceptProposedAction();
    OnDropFiles(paths);
}

// Offers the wheel to an open viewer first and then to the cameras in list order, stopping at the
// first that takes it.
bool CMainFrame::OnMouseWheel(int delta, QPoint globalPos)
{
    if (m_wndClipViewer.IsShown() && m_wndClipViewer.OnMouseWheel(delta, globalPos))
        return true;
    if (!m_wndLayout)
        return false;
    for (CCameraWnd* camera : m_wndLayout->CameraList()) {
        if (camera->OnMouseWheel(delta, globalPos.x(), globalPos.y()))
            return true;
    }
    return false;
}

bool CMainFrame::eventFilter(QObject* watched, QEvent* event)
{
    // A wheel event that a child ignores travels up to the frame and is caught here. It is
    // consumed whether or not a pane used it.
    if (watched == this && event->type() == QEvent::Wheel) {
        auto* wheel = static_cast<QWheelEvent*>(event);
        OnMouseWheel(wheel->angleDelta().y(), wheel->globalPosition().toPoint());
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void CMainFrame::OnDisplayChange()
{
    LogMessage(zk::LoadString(kIdsLogSourceApp), QStringLiteral("Display change"), 0);
    // Every display change starts the sequence from its first phase, so a second change during the
    // wait does not continue from a half-finished one.
    m_displayPhase = DisplayPhase::Start;
    SetTimer(kDisplayChangeTimerId, kDisplayChangeMs);
}

void CMainFrame::OnDeviceChange()
{
    if (m_wndLayout)
        m_wndLayout->CheckCameraGraphs();
}

void CMainFrame::WatchDeviceFolders(const QStringList& folders)
{
    // Deleting the old watcher also drops its connection, so the method can be called again with
    // other folders. Names that are not existing directories are passed over.
    delete m_deviceWatcher;
    m_deviceWatcher = new QFileSystemWatcher(this);
    for (const QString& folder : folders) {
        if (QFileInfo(folder).isDir())
            m_deviceWatcher->addPath(folder);
    }
    connect(
        m_deviceWatcher, &QFileSystemWatcher::directoryChanged, this, [this] { OnDeviceChange(); });
}

namespace {

// The page's file name in `folder`: as written when it exists, else the
// entry that differs only in case, else as written.
QString HelpPageName(const QString& folder, const QString& name)
{
    const QDir dir(folder);
    if (dir.exists(name))
        return name;
    for (const QString& entry : dir.entryList(QDir::Files)) {
        if (entry.compare(name, Qt::CaseInsensitive) == 0)
            return entry;
    }
    return name;
}

// Strips the leading marker and the fragment: "::/Welcome.htm#Setup" gives "Welcome.htm".
QString TopicPage(const QString& topic)
{
    QString name = topic;
    if (name.startsWith(QLatin1String("::/")))
        name = name.mid(3);
    return name.section(u'#', 0, 0);
}

} // namespace

QUrl HelpTopicUrl(const QString& helpFolder, const QString& topic)
{
    // The fragment is whatever follows the first #, in lower case, so anchors in the help pages
    // must be lower case to match. The page name goes through HelpPageName instead, which adapts
    // to the case on disk.
    const QString fragment = topic.section(u'#', 1).toLower();
    QUrl url = QUrl::fromLocalFile(helpFolder + u'/' + HelpPageName(helpFolder, TopicPage(topic)));
    if (!fragment.isEmpty())
        url.setFragment(fragment);
    return url;
}

bool HelpTopicExists(const QString& topic)
{
    // Answers false when no application object exists yet. Only the page file is checked, not the
    // fragment, and a topic that is nothing but a fragment has no page and gives false.
    CZorvKelmApp* app = ZkAppOrNull();
    if (!app || topic.isEmpty())
        return false;
    const QString page = TopicPage(topic);
    return !page.isEmpty() && QFileInfo(QDir(app->m_helpFolder).filePath(HelpPageName(app->m_helpFolder, page))).isFile();
}

void OpenHelpTopic(const QString& topic)
{
    QDesktopServices::openUrl(HelpTopicUrl(ZkApp().m_helpFolder, topic));
}

namespace {

// The folder picker: a typed name that is no folder is answered with 58673
// and the picker stays open.
class FolderPicker : public QFileDialog {
public:
    FolderPicker(QWidget* owner, const QString& title, const QString& root)
        : QFileDialog(owner, title, root)
    {
        // Qt's own dialog is needed so that accept() can refuse a name while the picker is still
        // open.
        setOption(QFileDialog::DontUseNativeDialog);
        setFileMode(QFileDialog::Directory);
        setOption(QFileDialog::ShowDirsOnly);
        setAcceptMode(QFileDialog::AcceptOpen);
    }

    QString Chosen() const { return m_chosen; }

    void accept() override
    {
        const QStringList chosen = selectedFiles();
        const QString path = chosen.isEmpty() ? QString() : chosen.front();
        // An empty selection passes this check and closes the picker; BrowseForFolder then answers
        // it with its own message.
        if (!path.isEmpty() && !QFileInfo(path).isDir()) {
            ZkApp().Ui().MessageBox(zk::LoadString(kIdsSelectFromList), BoxIcon::Error);
            return;
        }
        m_chosen = path;
        // Ends through done() instead of the base class's accept(), which would run its own checks
        // and show its own messages.
        done(QDialog::Accepted);
    }

private:
    QString m_chosen;
};

} // namespace

// Returns true with the folder in result. On cancel or an empty choice it returns false and leaves
// result unchanged.
bool BrowseForFolder(QWidget* owner, QString& result, const QString& title, const QString& root)
{
    FolderPicker picker(owner, title, root);
    if (picker.exec() != QDialog::Accepted)
        return false;
    QString path = picker.Chosen();
    if (path.isEmpty()) {
        ZkApp().Ui().MessageBox(zk::LoadString(kIdsNoFolder), BoxIcon::Error);
        return false;
    }
    // Trailing slashes are cut so that the same folder has one spelling: "/video//" becomes
    // "/video". The length test keeps the root "/" from becoming empty.
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    result = path;
    return true;
}
