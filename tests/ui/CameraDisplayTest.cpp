// A camera window painting its camera offscreen: frames written from another
// thread, the border colours, the test pattern, the name strip, the status
// text, coalesced repaints, wheel zoom and pan, and frames that must be
// skipped.
#include "ui/CameraWidget.h"

#include "camera/CamThread.h"
#include "res/strings/StringTable.h"
#include "sources/JpegHandOff.h"
#include "sources/XServer.h"
#include "tests/camera/CameraFixture.h"
#include "tests/peers/PeerProcess.h"
#include "tests/support/TestPaths.h"
#include "ui/CameraPainter.h"

#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace zk::test {
namespace {

constexpr QRgb kRed = qRgb(255, 0, 0);
constexpr QRgb kBlue = qRgb(0, 0, 255);
// The three channels differ, so a paint that swapped red and blue would give 0x563412 here and
// fail. The grey body could not show that.
constexpr QRgb kCentre = qRgb(0x12, 0x34, 0x56);
constexpr QRgb kBody = qRgb(0x80, 0x80, 0x80);
constexpr QRgb kBlack = qRgb(0, 0, 0);

// Counts the queued calls that reach a widget.
class QueuedCallCounter : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override
    {
        // Qt delivers queued signals and invokeMethod calls as MetaCall events, so this counts
        // posted requests, not paints. Returning false lets the event go on to the widget.
        if (event->type() == QEvent::MetaCall)
            ++calls;
        return false;
    }
    int calls = 0;
};

// A bottom-up BGRX frame of 320 x 240: red top row, blue left column, a known
// centre pixel, grey elsewhere (`body` when given).
std::vector<uint8_t> MarkedFrame(QRgb body = kBody)
{
    const int w = 320, h = 240;
    std::vector<uint8_t> bits(size_t(w * h * 4));
    const auto put = [&](int x, int yTop, QRgb rgb) {
        // Rows are stored bottom first: yTop 0 lands in row 239, at byte 239 * 320 * 4 = 305920.
        // Within a pixel the order is blue, green, red and one unused byte.
        uint8_t* p = bits.data() + (size_t(h - 1 - yTop) * w + size_t(x)) * 4;
        p[0] = uint8_t(qBlue(rgb));
        p[1] = uint8_t(qGreen(rgb));
        p[2] = uint8_t(qRed(rgb));
        p[3] = 0;
    };
    // The order matters, because later marks overwrite earlier ones: the body fills everything
    // first, and the centre pixel goes in last.
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            put(x, y, body);
    }
    for (int x = 0; x < w; ++x)
        put(x, 0, kRed);
    // Starts at row 1 so that the top-left corner stays red and the red row is unbroken.
    for (int y = 1; y < h; ++y)
        put(0, y, kBlue);
    put(160, 120, kCentre);
    return bits;
}

class CameraDisplayGui : public CameraFixture {
protected:
    CameraDisplayGui()
    {
        LoadStringTable(QString());
        m_app.m_directDraw.ready = true;
        m_parent.resize(400, 300);
        m_parent.show();
    }
    ~CameraDisplayGui() override { m_parent.hide(); }

    // A camera with its window at `rect` (default 344 x 244: the 320 x 240
    // picture at 12, 2 with 10-pixel bands left and right).
    CCameraWnd* MakeWindowCamera(
        bool names = false, QRect rect = QRect(0, 0, 344, 244), Clock* clock = nullptr)
    {
        // The camera is handed to the layout as a raw pointer, and the test bodies never delete
        // it.
        auto* camera = new CCameraWnd(QStringLiteral("gate"), clock ? *clock : m_clock);
        m_frame.layout.cameras.push_back(camera);
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which does not
        // compile in a function that returns a pointer.
        EXPECT_TRUE(CreateCameraWindow(*camera, &m_parent, rect, QStringLiteral("Front door"), names));
        camera->Engine()->SetShortName(QStringLiteral("Cam1"));
        // The rectangle is computed once frame size and zoom are set. In the default window the
        // area inside the 2-pixel margins is 340 x 240, so a 320 x 240 picture starts at 2 + (340
        // - 320) / 2 = 12.
        camera->SetFrameSize({320, 240});
        camera->SetZoom({QRect(0, 0, 320, 240), 1.0});
        camera->CalcVideoRect();
        return camera;
    }
    static CCameraWidget* Widget(CCameraWnd* camera)
    {
        // The cast is unchecked, so the camera must already have its window and its view must be a
        // CameraWidgetView.
        return static_cast<CameraWidgetView*>(camera->View())->Widget();
    }
    // Runs queued calls and paints until the widget has painted.
    static bool PaintDone(CCameraWidget* widget, int before)
    {
        // `before` has to be read before the action that causes the paint. processEvents with a
        // time limit returns as soon as the queue is empty, so this does not wait for work that
        // another thread has yet to post; callers join their writer first. The 50 rounds bound the
        // loop when no paint comes.
        for (int i = 0; i < 50 && widget->Paints() == before; ++i)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        return widget->Paints() > before;
    }
    static QImage Grab(CCameraWidget* widget)
    {
        // grab() renders the widget on the spot, without a queued repaint, so a test that counts
        // paints must compare the counts before it grabs. RGB32 pixels read back with full alpha,
        // which makes them comparable with qRgb values.
        return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }

    QWidget m_parent;
};

TEST_F(CameraDisplayGui, FrameFromAnotherThreadWithBandsAndBorders)
{
    CCameraWnd* camera = MakeWindowCamera();
    CCameraWidget* widget = Widget(camera);
    ASSERT_EQ(widget->PaintRect(), QRect(12, 2, 320, 240));
    ASSERT_TRUE(camera->CreateDisplaySurface());
    // Drains what creating the surface has queued, so that the paint counted below comes from the
    // written frame.
    QApplication::processEvents();

    const int before = widget->Paints();
    const std::vector<uint8_t> frame = MarkedFrame();
    std::thread writer([&] {
        camera->Surface()->Write(frame.data(), 320 * 4, {320, 240});
    });
    // Once the thread has ended, the write is complete and its repaint request is already in the
    // queue for PaintDone to run.
    writer.join();
    ASSERT_TRUE(PaintDone(widget, before)) << "the queued paint";

    struct Case {
        bool selected, triggered;
        QRgb inner, outer; // frames at +1 and +2 around the picture
    };
    const Case cases[] = {
        {false, false, qRgb(0x40, 0x40, 0x40), kBlack},
        {true, false, qRgb(255, 255, 255), qRgb(255, 255, 255)},
        {false, true, qRgb(0x80, 0, 0), qRgb(0x80, 0, 0)},
        {true, true, qRgb(0xFF, 0, 0), qRgb(0xFF, 0, 0)},
    };
    CameraStatus& slot = *camera->Slot();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "selected " << c.selected << " triggered " << c.triggered);
        // Only the shared status changes between cases. No repaint is requested, because the grab
        // paints again and reads the new values.
        StoreShared(slot.selected, uint8_t(c.selected));
        StoreShared(slot.triggered, uint8_t(c.triggered));
        const QImage shot = Grab(widget);
        // The picture, upright and in its own colours.
        EXPECT_EQ(shot.pixel(12 + 100, 2), kRed);
        EXPECT_EQ(shot.pixel(12, 2 + 100), kBlue);
        EXPECT_EQ(shot.pixel(12 + 160, 2 + 120), kCentre);
        EXPECT_EQ(shot.pixel(12 + 200, 2 + 200), kBody);
        // Bands outside the frames.
        EXPECT_EQ(shot.pixel(3, 120), kBlack);
        EXPECT_EQ(shot.pixel(340, 120), kBlack);
        // With x = 5 on the window's top and bottom rows, these points show that the frames end at
        // the picture's corners and do not run across the whole window.
        EXPECT_EQ(shot.pixel(5, 0), kBlack);
        EXPECT_EQ(shot.pixel(5, 243), kBlack);
        // The picture covers x 12 to 331 and y 2 to 241, so the inner frame lies at x 11 and 332
        // and y 1 and 242. The outer frame is one pixel further out.
        for (QPoint p : {QPoint(11, 120), QPoint(332, 120), QPoint(100, 1), QPoint(100, 242)})
            EXPECT_EQ(shot.pixel(p), c.inner) << p.x() << "," << p.y();
        for (QPoint p : {QPoint(10, 120), QPoint(333, 120), QPoint(100, 0), QPoint(100, 243)})
            EXPECT_EQ(shot.pixel(p), c.outer) << p.x() << "," << p.y();
    }
}

TEST_F(CameraDisplayGui, NewSurfaceShowsTheEightBars)
{
    CCameraWnd* camera = MakeWindowCamera();
    CCameraWidget* widget = Widget(camera);
    const int before = widget->Paints();
    ASSERT_TRUE(camera->CreateDisplaySurface());
    ASSERT_TRUE(PaintDone(widget, before));
    const QImage shot = Grab(widget);
    const QRgb bars[] = {qRgb(255, 255, 255), qRgb(255, 255, 0), qRgb(0, 255, 255),
        qRgb(0, 255, 0), qRgb(255, 0, 255), qRgb(255, 0, 0), qRgb(0, 0, 255), qRgb(0, 0, 0)};
    // Each bar is 320 / 8 = 40 pixels wide and is sampled in its middle: bar 0 at x = 32, bar 7 at
    // x = 312.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(shot.pixel(12 + 20 + 40 * i, 120), bars[i]) << "bar " << i;
}

// 100 frames while the GUI thread does not run: one queued call, one paint,
// and the newest frame on screen.
TEST_F(CameraDisplayGui, BlockedGuiThreadGetsOnePaintWithTheNewestFrame)
{
    CCameraWnd* camera = MakeWindowCamera();
    CCameraWidget* widget = Widget(camera);
    ASSERT_TRUE(camera->CreateDisplaySurface());
    // Uses up the paint that the new surface queued. The counter is installed only afterwards, so
    // that it sees nothing but requests from the 100 writes.
    ASSERT_TRUE(PaintDone(widget, widget->Paints()));
    QueuedCallCounter counter;
    widget->installEventFilter(&counter);

    const int before = widget->Paints();
    std::thread writer([&] {
        for (int i = 0; i < 100; ++i) {
            const uint8_t level = uint8_t(i);
            const std::vector<uint8_t> frame = MarkedFrame(qRgb(level, level, level));
            // A failed ASSERT inside the lambda returns from the lambda only: it stops the writer,
            // and the test body goes on to the join.
            ASSERT_TRUE(camera->Surface()->Write(frame.data(), 320 * 4, {320, 240}));
        }
    });
    writer.join(); // the GUI thread is blocked meanwhile
    // A fixed number of rounds instead of PaintDone, which would stop at the first paint and miss
    // a surplus second one.
    for (int i = 0; i < 10; ++i)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(counter.calls, 1);
    EXPECT_EQ(widget->Paints(), before + 1);
    // The last level written is 99. The point lies in the body, clear of the marked row, column
    // and centre.
    EXPECT_EQ(Grab(widget).pixel(12 + 200, 2 + 200), qRgb(99, 99, 99));
    widget->removeEventFilter(&counter);
}

TEST_F(CameraDisplayGui, NameStripAndStatusText)
{
    CCameraWnd* camera = MakeWindowCamera(true, QRect(0, 0, 344, 259));
    CCameraWidget* widget = Widget(camera);
    // The area under the name strip is 340 x 242 and the picture 322 wide, so it starts at 2 +
    // (340 - 322) / 2 = 11.
    ASSERT_EQ(widget->PaintRect(), QRect(11, 15, 322, 242));
    // Without a surface: the status text in grey on black, the name in grey.
    const auto colourIn = [](const QImage& shot, const QRect& area, QRgb colour) {
        // Counts exact matches only. Smoothed glyph edges have blended colours, so the checks ask
        // for more than zero hits and not for a number.
        int hits = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x)
                hits += shot.pixel(x, y) == colour;
        }
        return hits;
    };
    // Rows 0 to 12 end above both border frames (rows 13 and 14) and the video at row 15, so a hit
    // here can only come from the strip.
    const QRect strip(10, 0, 324, 13);
    const QRect video = widget->PaintRect();
    QImage shot = Grab(widget);
    EXPECT_GT(colourIn(shot, strip, qRgb(0xA0, 0xA0, 0xA0)), 0) << "name";
    EXPECT_GT(colourIn(shot, video, qRgb(0xA0, 0xA0, 0xA0)), 0) << "status text";
    EXPECT_EQ(shot.pixel(video.left() + 2, video.top() + 2), kBlack);

    // Recording: the clip path in the recording colour.
    CameraStatus& slot = *camera->Slot();
    StoreShared(slot.manualRecording, uint8_t(1));
    WriteStatusText(slot.clipPath, QStringLiteral("/clips/Cam1/rec_0001.zkd"));
    shot = Grab(widget);
    EXPECT_GT(colourIn(shot, strip, qRgb(0xA0, 0, 0)), 0) << "recording colour";
    EXPECT_EQ(colourIn(shot, strip, qRgb(0xA0, 0xA0, 0xA0)), 0) << "no name while recording";

    // The name strip follows SetShowNames.
    camera->SetShowNames(false);
    // Without the strip the area is 340 x 255, and 255 * 4 / 3 = 340 exactly, so the picture fills
    // it without bands. The rectangle must follow without a further call from the test.
    EXPECT_EQ(widget->PaintRect(), QRect(2, 2, 340, 255));
}

TEST_F(CameraDisplayGui, WheelZoomPanAndZoomOut)
{
    CCameraWnd* camera = MakeWindowCamera();
    CCameraWidget* widget = Widget(camera);
    ASSERT_TRUE(camera->CreateDisplaySurface());
    // OnMouseWheel takes global screen positions, while the picture's place is known in widget
    // coordinates.
    const QPoint centre = widget->mapToGlobal(QPoint(12 + 160, 2 + 120));
    const QPoint outside = widget->mapToGlobal(QPoint(4, 120));

    EXPECT_FALSE(camera->OnMouseWheel(0, centre.x(), centre.y())) << "no steps";
    EXPECT_FALSE(camera->OnMouseWheel(-120, outside.x(), outside.y())) << "outside the video";
    EXPECT_DOUBLE_EQ(camera->ZoomState().factor, 1.0);
    EXPECT_TRUE(camera->OnMouseWheel(-30, centre.x(), centre.y())) << "a small delta is a notch";
    EXPECT_DOUBLE_EQ(camera->ZoomState().factor, 0.9);
    // 320 * 0.9 = 288 and 240 * 0.9 = 216. The centre stays put, so the source starts at (320 -
    // 288) / 2 = 16 and (240 - 216) / 2 = 12.
    EXPECT_EQ(camera->ZoomState().source, QRect(16, 12, 288, 216));
    EXPECT_EQ(widget->PaintSourceRect(), QRect(16, 12, 288, 216));

    // Pan with the left button: the source moves 1:1 against the mouse and
    // stops at the image's edge.
    const auto mouse = [&](QEvent::Type type, QPoint pos, Qt::MouseButtons buttons) {
        // As in real Qt events, a move names no causing button and carries the held ones in
        // `buttons`; a release is sent with none held.
        QMouseEvent event(type, QPointF(pos), QPointF(widget->mapToGlobal(pos)),
            type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
        // sendEvent handles the event before it returns and does not take ownership, so a stack
        // event is fine and the state can be checked at once.
        QApplication::sendEvent(widget, &event);
    };
    mouse(QEvent::MouseButtonPress, {100, 100}, Qt::LeftButton);
    EXPECT_TRUE(widget->Panning());
    EXPECT_EQ(widget->cursor().shape(), Qt::ClosedHandCursor);
    mouse(QEvent::MouseMove, {95, 103}, Qt::LeftButton);
    // The mouse moved by (-5, +3), so the source goes from (16, 12) to (21, 9).
    EXPECT_EQ(camera->ZoomState().source, QRect(21, 9, 288, 216));
    mouse(QEvent::MouseMove, {300, 200}, Qt::LeftButton);
    // A further move of (+205, +97) would put the source at a negative position, so it stops at
    // (0, 0).
    EXPECT_EQ(camera->ZoomState().source, QRect(0, 0, 288, 216));
    mouse(QEvent::MouseButtonRelease, {300, 200}, Qt::NoButton);
    EXPECT_FALSE(widget->Panning());
    EXPECT_EQ(widget->cursor().shape(), Qt::OpenHandCursor);

    camera->OnZoomOut();
    EXPECT_DOUBLE_EQ(camera->ZoomState().factor, 1.0);
    EXPECT_EQ(camera->ZoomState().source, QRect(0, 0, 320, 240));
    EXPECT_EQ(widget->PaintSourceRect(), QRect(0, 0, 320, 240));
    // Not zoomed: a press does not pan.
    mouse(QEvent::MouseButtonPress, {100, 100}, Qt::LeftButton);
    EXPECT_FALSE(widget->Panning());
    mouse(QEvent::MouseButtonRelease, {100, 100}, Qt::NoButton);
}

// Frames the surface must skip and a surface that is gone: nothing is
// written past an image and nothing crashes (AddressSanitizer).
TEST_F(CameraDisplayGui, WrongSizeNullSurfaceAndWritesAfterRelease)
{
    CCameraWnd* camera = MakeWindowCamera();
    CCameraWidget* widget = Widget(camera);
    // No surface: the repaint request and the paint cope.
    widget->OnRepaintPosted(CCameraEngine::kRepaintVideo | CCameraEngine::kRepaintBorder);
    QImage shot = Grab(widget);
    EXPECT_EQ(shot.pixel(12 + 2, 2 + 2), kBlack);

    ASSERT_TRUE(camera->CreateDisplaySurface());
    // This second reference keeps the surface alive after the camera drops its own, as a writer
    // thread caught in the middle of a release would.
    std::shared_ptr<DisplaySurface> held = camera->Surface();
    const std::vector<uint8_t> big(640 * 480 * 4, 0x33);
    EXPECT_FALSE(held->Write(big.data(), 640 * 4, {640, 480}));
    camera->ReleaseDisplaySurfaces();
    EXPECT_EQ(camera->Surface(), nullptr);
    const std::vector<uint8_t> frame = MarkedFrame();
    // The size matches, so the write itself succeeds. The frame just no longer reaches the window.
    std::thread late([&] { EXPECT_TRUE(held->Write(frame.data(), 320 * 4, {320, 240})); });
    late.join();
    QApplication::processEvents();
    shot = Grab(widget);
    EXPECT_NE(shot.pixel(12 + 100, 2), kRed) << "a released surface is not shown";

    // A surface that cannot be made: the error code and its text.
    camera->SetFrameSize({0, 240});
    EXPECT_FALSE(camera->CreateDisplaySurface());
    EXPECT_EQ(uint32_t(LoadShared(camera->Slot()->errorCode)), 0x80070057u);
    // Only the width is over the limit here. It must give a different code from the zero width
    // above, and neither failure may leave a surface behind.
    camera->SetFrameSize({DisplaySurface::kMaxSide * 2, 8});
    EXPECT_FALSE(camera->CreateDisplaySurface());
    EXPECT_EQ(uint32_t(LoadShared(camera->Slot()->errorCode)), 0x8007000Eu);
    EXPECT_EQ(camera->Surface(), nullptr);
}

// A real Motion JPEG camera on loopback (ffmpeg behind socat, red over blue)
// through the connection thread, the frame ring and the camera thread into a
// camera window.
class CameraDisplayIntegration : public CameraDisplayGui { };

TEST_F(CameraDisplayIntegration, MotionJpegCameraShowsRedAboveBlue)
{
    PeerProcess peer(QStringLiteral("sh"),
        {SourcePath(QStringLiteral("tests/peers/mjpeg_camera.sh")), QStringLiteral("{port}"),
            QStringLiteral("markers"), QStringLiteral("320x240"), QStringLiteral("15"),
            QStringLiteral("red-over-blue")});
    ASSERT_TRUE(peer.start()) << peer.error().toStdString();
    const QString key = QStringLiteral("Cameras\\gate");
    SetRegString(kRegistryRoot, key, QStringLiteral("127.0.0.1"), QStringLiteral("ip"));
    SetRegString(kRegistryRoot, key, QStringLiteral("/"), QStringLiteral("ip_path"));
    // The list's type is deduced from the first element alone, which is why that one spells out
    // std::pair and casts the port to int.
    for (const auto& [name, value] : {std::pair {"ip_port", int(peer.port())}, {"ip_device", 144},
             {"xres", 320}, {"yres", 240}})
        SetRegDword(kRegistryRoot, key, QString::fromLatin1(name), DWORD(value));

    // Real time: the frames come at the camera's pace.
    CCameraWnd* camera = MakeWindowCamera(false, QRect(0, 0, 344, 244), &SystemClock());
    CCameraWidget* widget = Widget(camera);
    FGCB& ring = camera->Engine()->frameRing;
    // The interval is in units of 100 ns: 10,000,000 / 15 = 666,666.67, rounded up.
    constexpr uint32_t kInterval = 666667; // 15 frames per second
    ASSERT_TRUE(ring.Reset(320, 240, kInterval, 0));
    ASSERT_TRUE(camera->CreateDisplaySurface());
    camera->Engine()->run = true;

    XServerCameraFunctions link;
    link.root = kRegistryRoot;
    link.keyPath = key;
    link.interval = [] { return kInterval; };
    link.frameSize = [camera] { return camera->FrameSize(); };
    // Atomic because the connection thread counts while the test thread reads. `link` and `errors`
    // are used by address or reference, so they must outlive that thread.
    std::atomic<int> errors {0};
    link.setError = [&](HRESULT, const QString&) { ++errors; };
    link.armTimer = [](unsigned, unsigned) {};
    XServerServices services;
    services.camera = &link;
    services.handOff = std::make_shared<DecodingJpegHandOff>(ring.JpegTarget());
    CXServer server(std::move(services));
    // No ASSERT may stand between here and the join: it would return early and destroy a joinable
    // std::thread, which terminates the program.
    std::thread connection([&] { server.RunThread(); });

    CamThreadHooks hooks;
    // The camera loop shares the GUI thread in this test, so the wait is capped at 50 ms to get
    // back to processEvents and the deadline check.
    hooks.waitNewData = [camera](uint32_t ms, bool) { camera->m_newDataEvent.Wait(std::min<uint32_t>(ms, 50)); };
    hooks.processMotion = [](const uint8_t*) { return false; };
    CamThreadLoop loop(*camera, hooks);
    loop.Begin();
    const int before = widget->Paints();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (ring.ReadCount() < 3 && std::chrono::steady_clock::now() < deadline) {
        loop.Round();
        QApplication::processEvents();
    }
    server.RequestQuit();
    connection.join();
    camera->Engine()->run = false;
    ASSERT_GE(ring.ReadCount(), 3) << "errors " << errors.load();
    ASSERT_TRUE(PaintDone(widget, before)) << "frames are painted as they come";

    const QImage shot = Grab(widget);
    const auto near = [](QRgb p, QRgb want) {
        // JPEG is lossy, so pure red and blue do not decode exactly; each channel may be off by up
        // to 40.
        return std::abs(qRed(p) - qRed(want)) <= 40 && std::abs(qGreen(p) - qGreen(want)) <= 40
            && std::abs(qBlue(p) - qBlue(want)) <= 40;
    };
    const QRect video = widget->PaintRect();
    // The samples lie 20 rows in from the top and bottom, far from the middle where compression
    // blends the two colours.
    for (int x : {video.left() + 10, video.center().x(), video.right() - 10}) {
        const QRgb top = shot.pixel(x, video.top() + 20);
        const QRgb bottom = shot.pixel(x, video.bottom() - 20);
        EXPECT_TRUE(near(top, kRed)) << x << ": " << qRed(top) << "," << qGreen(top) << "," << qBlue(top);
        EXPECT_TRUE(near(bottom, kBlue))
            << x << ": " << qRed(bottom) << "," << qGreen(bottom) << "," << qBlue(bottom);
    }
}

} // namespace
} // namespace zk::test
