// The main frame offscreen: geometry from the stored place, hit testing, the
// skin, control and pane placement, window states, command routing and the
// frame's commands, the prompt line, dropped files, device changes and the
// folder picker. Bitmaps are synthetic so the checks do not depend on the art.
#include "ui/MainFrame.h"

#include "app/CommandMailslot.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/SheetRequests.h"
#include "app/ZorvKelmApp.h"
#include "camera/CameraParts.h"
#include "camera/CameraWnd.h"
#include "platform/clock/Clock.h"
#include "platform/ipc/Mailslot.h"
#include "platform/ui/ExecutionState.h"
#include "tests/app/FakeAppUi.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"
#include "ui/LayoutWnd.h"
#include "ui/MainStatusBar.h"
#include "ui/StatusSheet.h"
#include "ui/controls/BitmapResources.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QHostInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QMoveEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QUrl>

#include <map>
#include <memory>

// Receives the addresses QDesktopServices would open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // Addresses in the order they arrive; the help test reads them by index, so the order of its
    // commands decides which entry is which.
    QList<QUrl> urls;
public slots:
    // QDesktopServices finds this slot by its name, passed as the string "open", so renaming it
    // breaks the handlers at run time and not at compile time.
    void open(const QUrl& url) { urls << url; }
};

namespace zk::test {
namespace {

// A strip of four frames of `size`, one flat colour.
QImage Strip(QSize size, QRgb colour)
{
    // The four frames lie side by side, so a size of 18 x 18 gives an image of 72 x 18.
    QImage image(size.width() * 4, size.height(), QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Runs the event loop until `done` holds, at most `timeoutMs`.
bool ProcessUntil(const std::function<bool()>& done, int timeoutMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds returns true without
    // handling a single event.
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Runs `act` on the modal dialog of type T once one is showing, every 10 ms
// until `act` returns true. The timer lives as long as the returned object.
template <typename T>
std::unique_ptr<QTimer> OnModal(std::function<bool(T*)> act)
{
    auto timer = std::make_unique<QTimer>();
    // The lambda needs a pointer that stays good after the unique_ptr has moved out to the caller;
    // the QTimer itself does not move.
    QTimer* raw = timer.get();
    QObject::connect(raw, &QTimer::timeout, [raw, act] {
        // A modal widget of another type casts to null, and the tick then does nothing. The ticks
        // arrive inside the dialog's own event loop, so the caller has to set this up before the
        // call that blocks.
        auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
        if (dialog && dialog->isVisible() && act(dialog))
            raw->stop();
    });
    raw->start(10);
    return timer;
}

// Answers every options sheet with OK or Cancel and notes the tab it was
// opened on; the real sheet is installed only by the program.
class AnswerOptions {
public:
    // `accept` is copied into the runner but `tabs` is held by reference, so the vector must
    // outlive this object.
    AnswerOptions(bool accept, std::vector<int>& tabs)
    {
        SetOptionsSheetRunner([accept, &tabs](int startPage, QWidget*) {
            tabs.push_back(startPage);
            return accept ? kSheetIdOk : kSheetIdCancel;
        });
    }
    // Sets an empty runner and does not bring back an earlier one. Where two of these overlap in
    // one scope, the first to be destroyed already clears the runner for both.
    ~AnswerOptions() { SetOptionsSheetRunner({}); }
};

// The alpha byte is FF because pixels read back from an RGB32 image carry it; without it a
// comparison with pixel() would fail.
constexpr QRgb kCaptionColour = 0xFF102030;
constexpr QRgb kToolColour = 0xFF204060;
constexpr QRgb kSetColour = 0xFF306090;

// Fixture that gives each test an application object, synthetic bitmaps, a status block and a
// temporary data root. The frame is not made here: a test first sets the modes, registry values
// and pictures it needs and then calls Create().
class MainFrameGui : public ::testing::Test {
protected:
    MainFrameGui()
    {
        // A frame's shutdown in an earlier test ended the application loop
        // (QCoreApplication::exit), which makes every later modal loop return
        // at once; one pass of the application loop clears that.
        QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
        // Returns because the zero timer queued just before calls exit(0) from inside this loop;
        // without that timer the constructor would hang here.
        QCoreApplication::exec();
        for (int id : {142, 143, 144, 145})
            OverrideBitmapResource(id, Strip({18, 18}, kCaptionColour));
        // Bitmap 146 is what the buttons from 2000 up show when the data root holds no usable
        // picture for them, which the camera set test relies on.
        OverrideBitmapResource(146, Strip({16, 16}, kSetColour));
        // Tool buttons narrower than their 54-pixel pitch leave the skin
        // visible between them.
        for (int id : {170, 172, 174, 175, 184, 186, 196, 200, 202})
            OverrideBitmapResource(id, Strip({20, 20}, kToolColour));
        // The skin is a null image by default; the skin test puts its own picture under 254 before
        // it creates the frame.
        OverrideBitmapResource(254, QImage());
        ResetSharedStatusBlock(*m_block);
        // The application gets a plain pointer; the fixture keeps ownership of the block.
        m_app.m_pStatus = m_block.get();
        m_app.m_programFolder = m_root.path();
        m_app.running = true;
    }
    ~MainFrameGui() override
    {
        // Cleared before the frame is freed so that the application does not hold a dangling
        // pointer while the frame is being destroyed. The overrides go last, since they would
        // otherwise carry over into later tests.
        m_app.m_pMainWnd = nullptr;
        m_frame.reset();
        ClearBitmapOverrides();
    }

    // Builds the frame and registers it as the main window only after OnCreate has run. A failing
    // OnCreate is reported, but the frame is still returned. A test that needs a second frame
    // clears m_pMainWnd and resets m_frame first.
    CMainFrame& Create()
    {
        m_frame = std::make_unique<CMainFrame>(m_app);
        EXPECT_TRUE(m_frame->OnCreate());
        m_app.m_pMainWnd = m_frame.get();
        return *m_frame;
    }

    static void SetMetric(const char* name, DWORD value)
    {
        // A fatal assertion needs a void function and leaves only this helper, so the calling test
        // carries on after a failed write.
        ASSERT_TRUE(
            SetRegDword(kRegistryRoot, QStringLiteral("WindowMetrics"), QLatin1String(name), value));
    }
    // Tells a missing value from a stored 0 by asking for the default 0xDEAD. That number
    // therefore cannot be used as a test value, as it would read back as missing.
    static std::optional<DWORD> Metric(const char* name)
    {
        const DWORD a = GetRegDword(kRegistryRoot, QStringLiteral("WindowMetrics"),
            QLatin1String(name), 0xDEAD);
        return a == 0xDEAD ? std::nullopt : std::optional<DWORD>(a);
    }

    // Puts the camera straight into the layout's list, with no refresh of the controls; a test
    // that looks at button states calls UpdateControls() afterwards. The name is also the camera's
    // key under Cameras in the registry.
    CCameraWnd* AddCamera(const char* name)
    {
        auto* camera = new CCameraWnd(QLatin1String(name), m_clock);
        m_frame->LayoutWnd().CameraList().push_back(camera);
        return camera;
    }

    // The order of these members matters: m_app is built from m_ui and m_clock, so both must come
    // before it, and destruction runs the other way round.
    TempDataRoot m_root;
    TestClock m_clock;
    FakeAppUi m_ui;
    CZorvKelmApp m_app {m_ui, m_clock};
    std::unique_ptr<SharedStatusBlock> m_block = std::make_unique<SharedStatusBlock>();
    // Null until Create() is called.
    std::unique_ptr<CMainFrame> m_frame;
};

TEST_F(MainFrameGui, GeometryComesFromTheStoredPlaceFittedIntoTheWorkArea)
{
    // The expected rectangles are worked out from the real work area, so the cases do not assume a
    // particular screen size or origin.
    const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
    // An empty optional stands for a value that is not in the registry.
    struct Case {
        const char* name;
        std::optional<DWORD> left, top, width, height;
        bool service;
        QRect expected;
    };
    // The minimum is 750 x 480, so 600 x 400 grows to that. The width 0xFFFFFFF0 would be -16 if
    // read as signed; read as unsigned it is huge and is cut to the work area. A place at 5000,
    // 5000 is pulled back until the right and bottom edges meet those of the work area, except in
    // service mode, where only the minimum size applies.
    const Case cases[] = {
        {"nothing stored", {}, {}, {}, {}, false, work},
        {"too small", work.left(), work.top(), 600, 400, false,
            QRect(work.left(), work.top(), 750, 480)},
        {"huge width (unsigned)", work.left(), work.top(), 0xFFFFFFF0u, 500, false,
            QRect(work.left(), work.top(), work.width(), 500)},
        {"off every screen", 5000, 5000, 750, 480, false,
            QRect(work.left() + work.width() - 750, work.top() + work.height() - 480, 750, 480)},
        {"service mode is not fitted", 5000, 5000, 600, 400, true, QRect(5000, 5000, 750, 480)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto [name, value] : {std::pair {"Left", c.left}, {"Top", c.top},
                 {"Width", c.width}, {"Height", c.height}}) {
            if (value)
                SetMetric(name, *value);
            else
                SetRegString(kRegistryRoot, QStringLiteral("WindowMetrics"), std::nullopt,
                    QLatin1String(name));
        }
        m_app.serviceMode = c.service;
        // OnCreate is left out on purpose: PreCreateWindow works from the stored values and the
        // service flag alone, so a bare frame will do.
        CMainFrame frame(m_app);
        EXPECT_EQ(frame.PreCreateWindow(), c.expected);
    }

    // The work area of the screen nearest to the stored place counts.
    const QRect second(1920, 0, 1280, 1024);
    // The right edge, 2000 + 1000 = 3000, lies within the second screen's 1920 + 1280 = 3200, so
    // left stays. The bottom, 900 + 700 = 1600, passes 1024, so top becomes 1024 - 700 = 324.
    const QRect fitted = CMainFrame::FitWindowRect({2000u, 900u, 1000u, 700u}, work,
        [&](const QRect&) { return second; }, false);
    EXPECT_EQ(fitted, QRect(2000, 324, 1000, 700));
}

TEST_F(MainFrameGui, ServiceModeNeverLaysOut)
{
    m_app.serviceMode = true;
    CMainFrame& frame = Create();
    // Outside service mode this call would place the status bar and store the width; here the bar
    // keeps its empty rectangle and nothing is written.
    frame.OnSize(0, 1000, 700);
    EXPECT_EQ(frame.StatusBar()->geometry(), QRect());
    EXPECT_FALSE(Metric("Width"));
}

TEST_F(MainFrameGui, TheClipsPaneScansOutsideServiceModeOnly)
{
    for (bool service : {true, false}) {
        m_app.serviceMode = service;
        CMainFrame& frame = Create();
        // ThreadStopped() has to equal the service flag: stopped in service mode, running
        // otherwise.
        EXPECT_EQ(frame.ClipsPane().Scan().ThreadStopped(), service) << service;
        // Done in each round because the next Create() replaces the frame while the application
        // would still point at the old one.
        m_app.m_pMainWnd = nullptr;
        m_frame.reset();
    }
}

TEST(MainFrameHitTest, CaptionAndResizeAreas)
{
    using Hit = CMainFrame::HitArea;
    struct Case {
        QPoint point;
        bool maximised;
        Hit expected;
    };
    // Window of 1000 x 700. The point 995, 695 is near both edges, and the corner wins over the
    // single sides. At 990, 10 the caption gives way to the client area, as the caption buttons
    // sit at that end. Maximised, the resize areas turn into client area and only the caption
    // remains.
    const Case cases[] = {
        {{500, 10}, false, Hit::Caption},
        {{990, 10}, false, Hit::Client},
        {{995, 695}, false, Hit::BottomRight},
        {{997, 300}, false, Hit::Right},
        {{500, 697}, false, Hit::Bottom},
        {{500, 300}, false, Hit::Client},
        {{500, 10}, true, Hit::Caption},
        {{995, 695}, true, Hit::Client},
        {{997, 300}, true, Hit::Client},
        {{500, 697}, true, Hit::Client},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.point.x() << "," << c.point.y() << " max " << c.maximised);
        EXPECT_EQ(CMainFrame::HitTest({1000, 700}, c.point, c.maximised), c.expected);
    }
}

TEST_F(MainFrameGui, SkinPiecesLandWhereTheyBelong)
{
    // One colour per source piece of a synthetic skin.
    const QSize bitmapSize(400, 300);
    QImage skin(bitmapSize, QImage::Format_RGB32);
    skin.fill(Qt::white);
    // Taken with a clip open because that gives eleven pieces, one more than without. The colours
    // are reused by index below, so the first ten pieces must come in the same order in both
    // cases.
    const std::vector<CMainFrame::SkinPiece> sources
        = CMainFrame::SkinPieces({1000, 700}, bitmapSize, true);
    ASSERT_EQ(sources.size(), 11u);
    std::vector<QRgb> colours;
    {
        QPainter painter(&skin);
        for (size_t i = 0; i < sources.size(); ++i) {
            // Gives every piece its own colour within 0 to 255: piece 0 is 20, 200, 0 and piece 10
            // is 220, 50, 70. A piece drawn in the wrong place therefore shows up as a wrong
            // pixel.
            colours.push_back(qRgb(int(20 + i * 20), int(200 - i * 15), int(i * 7)));
            painter.fillRect(sources[i].source, QColor(colours.back()));
        }
    }
    // Must come before Create() so that the frame starts with this skin and not with the null
    // image from the fixture.
    OverrideBitmapResource(254, skin);
    CMainFrame& frame = Create();

    for (QSize size : {QSize(1000, 700), QSize(800, 560)}) {
        for (bool clip : {false, true}) {
            SCOPED_TRACE(testing::Message() << size.width() << " clip " << clip);
            if (clip)
                frame.ShowViewer(QStringLiteral("/t/a.zkd"));
            else
                frame.ShowViewer(std::nullopt);
            frame.resize(size);
            // Qt holds back the resize event of a widget that is not shown, so the layout is asked
            // for directly. With -1, 0, 0 the frame is laid out for its current size and not for
            // the zeros passed in.
            frame.OnSize(-1, 0, 0);
            const QImage shot = frame.grab().toImage();
            const std::vector<CMainFrame::SkinPiece> pieces
                = CMainFrame::SkinPieces(size, bitmapSize, clip);
            ASSERT_EQ(pieces.size(), clip ? 11u : 10u);
            for (size_t i = 0; i < pieces.size(); ++i) {
                SCOPED_TRACE(i);
                // The live preview paints over the part of the skin under it.
                const CLayoutWnd& layout = frame.LayoutWnd();
                // Uses isHidden() and not isVisible(), because the frame itself is never shown
                // here and isVisible() would be false for every child.
                if (!layout.isHidden() && layout.geometry().contains(pieces[i].dest.center()))
                    continue;
                // So does the status bar over the status band.
                const QWidget* bar = frame.StatusBar();
                if (!bar->isHidden() && bar->geometry().contains(pieces[i].dest.center()))
                    continue;
                // The centre is sampled so that a neighbouring piece touching the edge cannot
                // influence the result.
                EXPECT_EQ(shot.pixel(pieces[i].dest.center()), colours[i]);
            }
        }
    }
}

TEST_F(MainFrameGui, VanillaHasNoButtonsNorStatusBarAndABlackBackground)
{
    m_app.vanilla = true;
    // Asks for the camera set buttons, so that the missing button 2000 below is due to vanilla
    // mode and not to this setting.
    SetRegDword(kRegistryRoot, QString(), QStringLiteral("ConfigButtons"), 1);
    CMainFrame& frame = Create();
    frame.resize(1000, 700);
    frame.OnSize(-1, 0, 0);
    // The three caption buttons still exist and are merely hidden, while the tool and camera set
    // buttons tested after them are not created at all. Code that looks up a button by id must
    // allow for null.
    for (unsigned id : {58476u, 58486u, 58485u}) {
        ASSERT_NE(frame.Button(id), nullptr);
        EXPECT_FALSE(frame.Button(id)->isVisibleTo(&frame));
    }
    for (unsigned id : {58498u, 58474u, 58488u, 58475u, 2000u})
        EXPECT_EQ(frame.Button(id), nullptr);
    EXPECT_FALSE(frame.StatusBar()->isVisibleTo(&frame));
    EXPECT_EQ(frame.grab().toImage().pixel(100, 100), qRgb(0, 0, 0));
    // The caption strip keeps its height: the layout starts at 25.
    EXPECT_EQ(frame.LayoutWnd().geometry().top(), 25);
}

TEST_F(MainFrameGui, ButtonsAndStatusBarArePlacedFromTheRightAndBottom)
{
    SetRegDword(kRegistryRoot, QString(), QStringLiteral("ConfigButtons"), 1);
    CMainFrame& frame = Create();
    frame.resize(1000, 700);
    frame.OnSize(-1, 0, 0);
    // In a width of 1000 the caption buttons step left by 18, the width of one frame of their
    // strip: 975, 957, 939. The set buttons do the same, 903 - 7 * 18 = 777 for button 2007. The
    // tools run from the left at a pitch of 54, so the eighth is at 8 + 7 * 54 = 386.
    const std::map<unsigned, QPoint> places = {
        {58476, {975, 8}},
        {58486, {957, 8}},
        {58485, {939, 8}},
        {2000, {903, 9}},
        {2007, {777, 9}},
        {58498, {8, 20}},
        {58474, {62, 20}},
        {58488, {116, 20}},
        {58489, {170, 20}},
        {58473, {224, 20}},
        {58500, {278, 20}},
        {58487, {332, 20}},
        {58475, {386, 20}},
    };
    for (const auto& [id, place] : places) {
        SCOPED_TRACE(id);
        CSkinButton* button = frame.Button(id);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->pos(), place);
        EXPECT_EQ(button->objectName(), QString::number(id));
    }
    // Ten pixels are left free at either side, 1000 - 20 = 980, and eight below, 700 - 670 - 22.
    EXPECT_EQ(frame.StatusBar()->geometry(), QRect(10, 670, 980, 22));
    EXPECT_EQ(frame.StatusBar()->objectName(), QStringLiteral("112"));
    EXPECT_EQ(frame.LayoutWnd().objectName(), QStringLiteral("58466"));
    EXPECT_EQ(frame.ClipsPane().objectName(), QStringLiteral("58462"));
}

TEST_F(MainFrameGui, CursorsFollowTheHitTest)
{
    CMainFrame& frame = Create();
    frame.resize(1000, 700);
    // sendEvent delivers the move at once, so the cursor can be read straight after it. No button
    // is held, which keeps the move from counting as a drag.
    const auto shapeAt = [&](QPoint point) {
        QMouseEvent move(QEvent::MouseMove, QPointF(point), QPointF(frame.mapToGlobal(point)),
            Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&frame, &move);
        return frame.cursor().shape();
    };
    EXPECT_EQ(shapeAt({500, 10}), Qt::OpenHandCursor);
    EXPECT_EQ(shapeAt({997, 300}), Qt::SizeHorCursor);
    EXPECT_EQ(shapeAt({500, 697}), Qt::SizeVerCursor);
    EXPECT_EQ(shapeAt({995, 695}), Qt::SizeFDiagCursor);
    EXPECT_EQ(shapeAt({500, 300}), Qt::ArrowCursor);
    // Moving over the frame itself shows the idle prompt.
    EXPECT_EQ(frame.PromptId(), 58507u);
    // A double click on the caption maximises.
    QMouseEvent twice(QEvent::MouseButtonDblClick, QPointF(500, 10),
        QPointF(frame.mapToGlobal(QPoint(500, 10))), Qt::LeftButton, Qt::LeftButton,
        Qt::NoModifier);
    QCoreApplication::sendEvent(&frame, &twice);
    EXPECT_TRUE(frame.IsMaximizedState());
    // The hit test still answers Caption for a maximised window, but the window cannot be moved
    // then, so the hand gives way to the arrow.
    EXPECT_EQ(shapeAt({500, 10}), Qt::ArrowCursor);
    // Measured from the actual width, since maximising may have changed it from 1000.
    EXPECT_EQ(shapeAt({frame.width() - 2, 300}), Qt::ArrowCursor);
}

TEST(MainFramePanes, PlacementTable)
{
    using State = CMainFrame::PaneState;
    // An empty rectangle means the pane gets no place in that state. `preview` is whether the live
    // view was the preview before the call, `previewAfter` whether it is afterwards.
    struct Case {
        const char* name;
        bool clip, minimized, layoutFull, viewerFull, ptz, preview;
        std::optional<QRect> layout, viewer, pane;
        bool previewAfter, rehide;
    };
    const QRect full(0, 0, 1000, 700);
    // The left column spans 10 to 690 and the right one 700 to 990. The live view ends at 83 + 583
    // = 666, or at 670 with the PTZ strip. With a clip open, the preview takes the bottom of the
    // right column, 508 + 192 = 700, and the clips pane above shrinks to 383. Only the step from
    // preview back to normal asks for `rehide`.
    const Case cases[] = {
        {"live only", false, false, false, false, false, false, QRect(10, 83, 680, 583), {},
            QRect(700, 83, 290, 583), false, false},
        {"live with PTZ strip", false, false, false, false, true, false, QRect(10, 83, 680, 587),
            {}, QRect(700, 83, 290, 583), false, false},
        {"clip open: live becomes the preview", true, false, false, false, false, false,
            QRect(700, 508, 290, 192), QRect(10, 83, 680, 587), QRect(700, 83, 290, 383), true,
            false},
        {"clip closed: preview restored", false, false, false, false, false, true,
            QRect(10, 83, 680, 583), {}, QRect(700, 83, 290, 583), false, true},
        {"pane folded", false, true, false, false, true, false, QRect(10, 83, 980, 587), {},
            QRect(820, 83, 170, 24), false, false},
        {"pane folded, clip open", true, true, false, false, false, false, {},
            QRect(10, 83, 980, 587), QRect(820, 83, 170, 24), false, false},
        {"layout full screen", true, false, true, false, false, false, full, {}, {}, false, false},
        {"viewer full screen", true, false, false, true, false, false, {}, full, {}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        State state;
        state.client = {1000, 700};
        state.clipOpen = c.clip;
        state.panesMinimized = c.minimized;
        state.layoutFullScreen = c.layoutFull;
        state.viewerFullScreen = c.viewerFull;
        state.ptzShown = c.ptz;
        state.layoutInPreview = c.preview;
        const CMainFrame::PanePlacement place = CMainFrame::PlacePanes(state);
        EXPECT_EQ(place.layout, c.layout);
        EXPECT_EQ(place.viewer, c.viewer);
        EXPECT_EQ(place.clipsPane, c.pane);
        EXPECT_EQ(place.layoutInPreview, c.previewAfter);
        EXPECT_EQ(place.rehideLayout, c.rehide);
    }
}

TEST_F(MainFrameGui, OpeningAClipShrinksTheLiveViewToThePreviewAndClosingRestoresIt)
{
    CMainFrame& frame = Create();
    frame.resize(1000, 700);
    frame.OnSize(-1, 0, 0);
    CLayoutWnd& layout = frame.LayoutWnd();
    // The same numbers as "live only" in the placement table; this test checks that the real
    // widgets follow that table.
    EXPECT_EQ(layout.geometry(), QRect(10, 83, 680, 583));

    frame.ShowViewer(QStringLiteral("/t/a.zkd"));
    EXPECT_TRUE(frame.ClipViewer().IsShown());
    EXPECT_EQ(frame.ClipViewer().geometry(), QRect(10, 83, 680, 587));
    EXPECT_EQ(layout.geometry(), QRect(700, 508, 290, 192));
    EXPECT_EQ(frame.ClipsPane().geometry(), QRect(700, 83, 290, 383));

    frame.ShowViewer(std::nullopt);
    EXPECT_FALSE(frame.ClipViewer().IsShown());
    EXPECT_FALSE(frame.ClipViewer().isVisibleTo(&frame));
    EXPECT_EQ(layout.geometry(), QRect(10, 83, 680, 583));
    // Leaving the preview asks for the layout to be hidden again for a moment, so this checks that
    // it does not stay hidden.
    EXPECT_FALSE(layout.isHidden());

    // Full-screen layout: caption, tools and status bar go.
    layout.SetFullScreen(true);
    // The test lays the frame out again itself, so that the new mode takes effect on the panes and
    // buttons.
    frame.OnSize(-1, 0, 0);
    EXPECT_EQ(layout.geometry(), QRect(0, 0, 1000, 700));
    EXPECT_TRUE(frame.ClipsPane().isHidden());
    EXPECT_FALSE(frame.Button(58476)->isVisibleTo(&frame));
    EXPECT_FALSE(frame.Button(58488)->isVisibleTo(&frame));
    EXPECT_FALSE(frame.StatusBar()->isVisibleTo(&frame));
}

TEST_F(MainFrameGui, MaximiseAndRestoreSwapTheButtonAndStoreTheState)
{
    CMainFrame& frame = Create();
    frame.resize(1000, 700);
    frame.OnSize(-1, 0, 0);
    ASSERT_NE(frame.Button(58486), nullptr);

    EXPECT_TRUE(frame.SysCommand(CMainFrame::SC_MAXIMIZE));
    EXPECT_EQ(Metric("Maximized"), 1u);
    // The two ids share one place in the caption: 58486 exists only in the normal state and 58484
    // only when maximised, so a button pointer kept across the change would be stale.
    EXPECT_EQ(frame.Button(58486), nullptr);
    ASSERT_NE(frame.Button(58484), nullptr);
    EXPECT_TRUE(frame.IsMaximizedState());
    // SysCommand returns false for a command it refuses; a maximised window cannot be moved. After
    // the restore the same command is accepted again.
    EXPECT_FALSE(frame.SysCommand(CMainFrame::SC_MOVE));
    EXPECT_EQ(frame.hitTest({frame.width() - 2, 300}), CMainFrame::HitArea::Client);

    EXPECT_TRUE(frame.SysCommand(CMainFrame::SC_RESTORE));
    EXPECT_EQ(Metric("Maximized"), 0u);
    EXPECT_EQ(frame.Button(58484), nullptr);
    ASSERT_NE(frame.Button(58486), nullptr);
    EXPECT_EQ(frame.Button(58486)->pos().y(), 8);
    EXPECT_TRUE(frame.SysCommand(CMainFrame::SC_MOVE));

    // Not while the layout is full screen.
    frame.LayoutWnd().SetFullScreen(true);
    // With the layout in full screen both ids leave the stored state and the button as they were.
    frame.OnCmdMsg(58486);
    EXPECT_EQ(Metric("Maximized"), 0u);
    frame.OnCmdMsg(58484);
    EXPECT_EQ(Metric("Maximized"), 0u);
    EXPECT_NE(frame.Button(58486), nullptr);
}

TEST_F(MainFrameGui, EscapeReachingTheFrameLeavesFullScreen)
{
    CMainFrame& frame = Create();
    frame.resize(1000, 700);
    CLayoutWnd& layout = frame.LayoutWnd();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // Sent first with no full screen active, to show that Escape then changes nothing.
    QApplication::sendEvent(&frame, &escape);
    EXPECT_FALSE(layout.IsFullScreen());

    layout.OnFullScreen();
    ASSERT_TRUE(layout.IsFullScreen());
    QApplication::sendEvent(&frame, &escape);
    EXPECT_FALSE(layout.IsFullScreen());
    // Metric() gives nullopt for a value never written, so the 0 proves that leaving full screen
    // stores the new state.
    EXPECT_EQ(Metric("FullScreen"), 0u);
}

TEST_F(MainFrameGui, SizeAndPlaceAreSavedOnlyInTheNormalState)
{
    CMainFrame& frame = Create();
    frame.setGeometry(40, 30, 900, 600);
    frame.show();
    // The frame is really shown here, unlike in most of the other tests, because Qt delivers move
    // and resize events at once only to a visible window.
    ASSERT_TRUE(ProcessUntil([&] { return frame.isVisible(); }));
    frame.move(60, 50);
    QCoreApplication::processEvents();
    EXPECT_EQ(Metric("Left"), 60u);
    EXPECT_EQ(Metric("Top"), 50u);
    frame.resize(880, 590);
    QCoreApplication::processEvents();
    EXPECT_EQ(Metric("Width"), 880u);
    EXPECT_EQ(Metric("Height"), 590u);

    frame.setWindowState(Qt::WindowMaximized);
    QCoreApplication::processEvents();
    // State 2 reports a maximised size. Both it and the move event after it carry numbers that
    // differ from the stored ones, so a wrong save would show; the normal size and place must
    // survive to be used on the next start.
    frame.OnSize(2, 1200, 900);
    QMoveEvent moved(QPoint(5, 5), QPoint(60, 50));
    QCoreApplication::sendEvent(&frame, &moved);
    EXPECT_EQ(Metric("Width"), 880u);
    EXPECT_EQ(Metric("Left"), 60u);
    frame.hide();
}

TEST_F(MainFrameGui, CommandsGoToClipsPaneViewerLayoutThenFrame)
{
    CMainFrame& frame = Create();
    using Route = std::vector<ICommandTarget*>;
    // The route holds the targets asked before the frame and not the frame itself. The viewer is
    // in it only while a clip is open, and it then comes ahead of the layout.
    EXPECT_EQ(frame.CommandRoute(), (Route {&frame.ClipsPane(), &frame.LayoutWnd()}));
    frame.ShowViewer(QStringLiteral("/t/a.zkd"));
    EXPECT_EQ(frame.CommandRoute(),
        (Route {&frame.ClipsPane(), &frame.ClipViewer(), &frame.LayoutWnd()}));
    frame.ShowViewer(std::nullopt);
    EXPECT_EQ(frame.CommandRoute(), (Route {&frame.ClipsPane(), &frame.LayoutWnd()}));

    // A button's command runs through the same route.
    EXPECT_TRUE(frame.OnCommand(58593, frame.Button(58474)));
    EXPECT_EQ(frame.ClipsPane().SelectAllCalls(), 1);
    // An id that no target handles comes back as false.
    EXPECT_FALSE(frame.OnCmdMsg(12345));

    AddCamera("Front");
    AddCamera("Back");
    // The default 0xDEAD keeps a value that was never written apart from both 0 and 1.
    const auto timerEnabled = [](const char* camera) {
        return GetRegDword(kRegistryRoot, QStringLiteral("Cameras\\") + QLatin1String(camera),
            QStringLiteral("TimerEnabled"), 0xDEAD);
    };
    EXPECT_TRUE(frame.OnCmdMsg(58932));
    EXPECT_EQ(timerEnabled("Front"), 1u);
    EXPECT_EQ(timerEnabled("Back"), 1u);
    EXPECT_TRUE(frame.OnCmdMsg(58933));
    EXPECT_EQ(timerEnabled("Front"), 0u);
    EXPECT_EQ(timerEnabled("Back"), 0u);

    // Stats opens the status window once and brings it back.
    EXPECT_TRUE(frame.OnCmdMsg(58489));
    CStatusSheet* sheet = frame.StatusSheet();
    ASSERT_NE(sheet, nullptr);
    // The second command must find the open window; the pointer comparison after it shows that no
    // new one was made.
    EXPECT_TRUE(frame.OnCmdMsg(58489));
    EXPECT_EQ(frame.StatusSheet(), sheet);
    sheet->close();
    // The frame's pointer may be cleared only once the event loop has run, so the test waits for
    // it and does not check straight after close().
    EXPECT_TRUE(ProcessUntil([&] { return frame.StatusSheet() == nullptr; }));
}

TEST_F(MainFrameGui, HelpAndBrowserOpenTheirAddresses)
{
    UrlCatcher catcher;
    // URL handlers apply to the whole process and point at a local object, so they are removed
    // again before the catcher goes out of scope.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
    m_app.m_helpFolder = QStringLiteral("/opt/zk/help");
    CMainFrame& frame = Create();

    EXPECT_TRUE(frame.OnCmdMsg(58475));
    m_app.m_webServerPort = 8080;
    EXPECT_TRUE(frame.OnCmdMsg(58488));
    m_app.m_webServerPort = 80;
    frame.OpenWebPage(QStringLiteral("anything"));
    frame.OpenWebPage(std::nullopt);
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));

    const QString host = QHostInfo::localHostName();
    // Four requests give three addresses, so one of the two OpenWebPage calls opens nothing. The
    // check is fatal because the lines below index into the list.
    ASSERT_EQ(catcher.urls.size(), 3);
    EXPECT_EQ(catcher.urls[0], QUrl::fromLocalFile(QStringLiteral("/opt/zk/help/Welcome.htm")));
    // QUrl turns host names into lower case, hence toLower(). Port 8080 appears in the address,
    // while port 80, the default for http, is left out.
    EXPECT_EQ(catcher.urls[1].toString(), QStringLiteral("http://%1:8080/").arg(host.toLower()));
    EXPECT_EQ(catcher.urls[2].toString(), QStringLiteral("http://%1/").arg(host.toLower()));
    // The leading "::/" is dropped, the rest is joined to the help folder and the part after #
    // becomes the fragment.
    EXPECT_EQ(HelpTopicUrl(QStringLiteral("/p/help"), QStringLiteral("::/alerts.htm#email")),
        QUrl(QStringLiteral("file:///p/help/alerts.htm#email")));
    // The shipped pages: every topic the program names has one, whatever
    // the case it is written in.
    const QString shipped = SourcePath(QStringLiteral("res/help"));
    for (const char* topic : {"::/Welcome.htm", "::/Options.htm#KEYBOARD", "::/Clips.htm#OPTIONS",
             "::/Camera.htm", "::/Video.htm", "::/video.htm", "::/PTZ.htm", "::/Watchdog.htm"}) {
        const QUrl url = HelpTopicUrl(shipped, QString::fromLatin1(topic));
        EXPECT_TRUE(QFileInfo(url.toLocalFile()).isFile()) << topic;
    }
    // The fragment comes out in lower case even though the topic is written in capitals.
    EXPECT_EQ(HelpTopicUrl(shipped, QStringLiteral("::/Options.htm#KEYBOARD")).fragment(),
        QStringLiteral("keyboard"));
}

TEST_F(MainFrameGui, OptionsOkRestartsTheWebServerOrPostsServerInAConsole)
{
    CMainFrame& frame = Create();
    // Starts from 0 so that a cancelled sheet can be seen to leave the execution state alone.
    SetThreadExecutionState(0);
    std::vector<int> tabs;
    int webStarts = 0;
    // The callback holds a reference to a local variable, so it is taken out of the application
    // again before the test ends.
    m_app.m_webServerStart = [&webStarts] { ++webStarts; };
    {
        AnswerOptions answer(false, tabs);
        frame.ShowOptions(3);
        // Macros opens its tab and nothing follows its OK.
        AnswerOptions accepted(true, tabs);
        frame.OnCmdMsg(58494);
    }
    // Two entries only: the cancelled sheet on tab 3 and Macros on tab 6. Neither starts the web
    // server, though the second was accepted.
    EXPECT_EQ(tabs, (std::vector<int> {3, 6}));
    EXPECT_EQ(webStarts, 0);
    EXPECT_EQ(ExecutionState(), 0u);

    ASSERT_TRUE(SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("nodisplay"), 1));
    {
        AnswerOptions answer(true, tabs);
        frame.ShowOptions(0);
    }
    EXPECT_EQ(webStarts, 1);
    // The display flag follows from `nodisplay`. The console part below writes 0 to both
    // `nosuspend` and `nodisplay` to get down to ES_CONTINUOUS alone.
    EXPECT_EQ(ExecutionState(), ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED);

    // A console has the owner restart its server.
    MailslotCreateResult owner = Mailslot::Create(kCommandMailslotName);
    ASSERT_EQ(owner.status, MailslotCreateStatus::Created);
    m_app.consoleMode = true;
    ASSERT_TRUE(SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("nosuspend"), 0));
    ASSERT_TRUE(SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("nodisplay"), 0));
    {
        AnswerOptions answer(true, tabs);
        frame.OnCmdMsg(58474);
    }
    m_app.m_webServerStart = nullptr;
    // Still 1 from the earlier OK: a console sends the command and does not start a server of its
    // own.
    EXPECT_EQ(webStarts, 1);
    std::optional<QByteArray> message = owner.mailslot.Read();
    ASSERT_TRUE(message);
    EXPECT_EQ(ParseMailslotCommand(*message).verb, QStringLiteral("server"));
    EXPECT_EQ(ExecutionState(), ES_CONTINUOUS);
}

TEST_F(MainFrameGui, HoverPromptsAndToolButtonStates)
{
    CMainFrame& frame = Create();
    struct Step {
        const char* name;
        std::function<void()> change;
        bool browser, snapRecord;
    };
    // The steps build on each other, so their order counts. A single camera serves as the target
    // for 58473 and 58500 without being selected; with two and no selection those go off again,
    // while the browser button stays on.
    const Step steps[] = {
        {"no camera", [] { }, false, false},
        {"the only camera", [&] { AddCamera("Front"); }, true, true},
        {"two, none selected", [&] { AddCamera("Back"); }, true, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        frame.UpdateControls();
        EXPECT_EQ(frame.Button(58488)->isEnabled(), step.browser);
        EXPECT_EQ(frame.Button(58473)->isEnabled(), step.snapRecord);
        EXPECT_EQ(frame.Button(58500)->isEnabled(), step.snapRecord);
    }

    CSkinButton* browser = frame.Button(58488);
    // The handlers are called directly, so no real pointer is needed. Leaving the button must
    // bring back the idle prompt.
    browser->OnMouseMove({5, 5});
    EXPECT_EQ(frame.StatusBar()->PaneText(0), QStringLiteral("Open built-in browser to your home page"));
    browser->OnMouseLeave();
    EXPECT_EQ(frame.StatusBar()->PaneText(0), QStringLiteral("Click the 'i' icon for help"));
    // Console mode changes the idle text only; the hover text belongs to the button.
    m_app.consoleMode = true;
    frame.Button(58474)->OnMouseMove({5, 5});
    EXPECT_EQ(frame.StatusBar()->PaneText(0),
        QStringLiteral("Zorv Kelm options, configuration, user preferences"));
    frame.Button(58474)->OnMouseLeave();
    EXPECT_EQ(frame.StatusBar()->PaneText(0), QStringLiteral("Console for Zorv Kelm service"));
}

TEST_F(MainFrameGui, DroppedClipsOpenWholeAndOtherFilesDoNothing)
{
    CMainFrame& frame = Create();
    frame.OnDropFiles({QStringLiteral("/t/a.txt")});
    EXPECT_FALSE(frame.ClipViewer().IsShown());

    // The unsuitable first file is passed over, and the capitals show that the extension is
    // matched without regard to case.
    frame.OnDropFiles({QStringLiteral("/t/a.txt"), QStringLiteral("/t/CLIP.ZKD")});
    EXPECT_EQ(frame.ClipViewer().Path(), QStringLiteral("/t/CLIP.ZKD"));

    // 3 + 293 + 4 = 300 characters, more than the 260 of the Windows MAX_PATH, so a path cut to a
    // fixed buffer would fail the comparison.
    const QString longPath = QStringLiteral("/t/") + QString(293, u'x') + QStringLiteral(".jpg");
    ASSERT_EQ(longPath.size(), 300);
    frame.OnDropFiles({QStringLiteral("/t/b.txt"), longPath});
    EXPECT_EQ(frame.ClipViewer().Path(), longPath);
}

TEST_F(MainFrameGui, CameraSetPictureFromTheDataRoot)
{
    SetRegDword(kRegistryRoot, QString(), QStringLiteral("ConfigButtons"), 1);
    // Four frames of 16 x 16, the same shape as the built-in strip for these buttons.
    QImage own(64, 16, QImage::Format_RGB32);
    own.fill(0xFF00C000);
    ASSERT_TRUE(own.save(m_root.file(QStringLiteral("Alt3.bmp")), "BMP"));
    QFile broken(m_root.file(QStringLiteral("Alt5.bmp")));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a picture");
    // Closed before the frame is created so that the contents are on disk when the picture is
    // read.
    broken.close();

    CMainFrame& frame = Create();
    // Alt3.bmp goes to button 2003. Button 2005 has a file that cannot be decoded and button 2000
    // has none, and both fall back to bitmap 146.
    for (auto [id, colour] : {std::pair {2003u, QRgb(0xFF00C000)}, {2005u, kSetColour},
             {2000u, kSetColour}}) {
        SCOPED_TRACE(id);
        CSkinButton* button = frame.Button(id);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->grab().toImage().pixel(4, 4), colour);
    }
}

// A media control whose Pause() fails with a negative result and counts its calls, which lets a
// test see that a camera has checked its graph.
class FailingControl : public IMediaControl {
public:
    long Pause() override
    {
        ++pauses;
        return -1;
    }
    long Run() override { return 0; }
    int pauses = 0;
};

TEST_F(MainFrameGui, ADeviceChangeMakesEveryCameraCheckItsGraph)
{
    // The folder is made before the frame is told to watch it.
    QDir(m_root.path()).mkpath(QStringLiteral("dev"));
    CMainFrame& frame = Create();
    frame.WatchDeviceFolders({m_root.file(QStringLiteral("dev"))});
    // These live on the stack while the cameras hold plain pointers to them. The frame outlives
    // the test body, so the pointers are cleared at the end.
    FailingControl front, back;
    AddCamera("Front")->m_pMediaControl = &front;
    AddCamera("Back")->m_pMediaControl = &back;

    // A new file in the watched folder stands in for a device being plugged in.
    QFile node(m_root.file(QStringLiteral("dev/video7")));
    ASSERT_TRUE(node.open(QIODevice::WriteOnly));
    node.close();
    // Waits for both counters, since a check of the first camera alone would not be enough.
    EXPECT_TRUE(ProcessUntil([&] { return front.pauses > 0 && back.pauses > 0; }));
    for (CCameraWnd* camera : frame.LayoutWnd().CameraList())
        camera->m_pMediaControl = nullptr;
}

TEST_F(MainFrameGui, FolderPickerKeepsAskingForARealFolder)
{
    const QString folder = m_root.file(QStringLiteral("clips"));
    ASSERT_TRUE(QDir().mkpath(folder));
    struct Case {
        const char* name;
        QString typed;
        QString expected;
    };
    // Removing the slash from "/" would leave an empty path, so the root is the exception.
    const Case cases[] = {
        {"trailing slash removed", folder + u'/', folder},
        {"root kept", QStringLiteral("/"), QStringLiteral("/")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The boxes pile up in the fixture's fake UI, and each case expects exactly one.
        m_ui.boxes.clear();
        // First a name that is no folder, then the real one.
        QStringList typing {m_root.file(QStringLiteral("nowhere")), c.typed};
        auto typist = OnModal<QFileDialog>([&](QFileDialog* picker) {
            // "fileNameEdit" is the object name of the line edit inside Qt's own file dialog, so
            // this works only while the picker is not a native one.
            auto* edit = picker->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            if (!edit || typing.isEmpty())
                return true;
            edit->setText(typing.takeFirst());
            // Queued, so that the timer's handler has returned before the dialog acts on the name.
            QMetaObject::invokeMethod(picker, "accept", Qt::QueuedConnection);
            // After the first name one is left, so false keeps the timer going and the next tick
            // types the real folder; after the second the list is empty and the timer stops.
            return typing.isEmpty();
        });
        QString result;
        EXPECT_TRUE(BrowseForFolder(nullptr, result, QStringLiteral("Pick"), m_root.path()));
        EXPECT_TRUE(typing.isEmpty());
        EXPECT_EQ(result, c.expected);
        // One message, for the folder that does not exist; the real folder is accepted without
        // one.
        EXPECT_EQ(m_ui.boxes, QStringList {QStringLiteral("Please select a folder from the list above")});
    }

    auto cancel = OnModal<QFileDialog>([](QFileDialog* picker) {
        picker->reject();
        return true;
    });
    QString untouched = QStringLiteral("keep");
    // Cancelling returns false and must leave the caller's string as it was.
    EXPECT_FALSE(BrowseForFolder(nullptr, untouched, QStringLiteral("Pick"), m_root.path()));
    EXPECT_EQ(untouched, QStringLiteral("keep"));
}

} // namespace
} // namespace zk::test

#include "MainFrameTest.moc"
