// Live display of 16 cameras of 1280x720 at 15 frames per second on a private
// Xvfb screen of 1920x1080x24, each camera fed by its own thread.
//
// Ours: the real main frame and layout (16 tiles, names on); each feeder
// writes its bottom-up frames through DisplaySurface::Write, whose coalesced
// repaint requests reach the camera windows.
// Reference, same process and run: a bare QWidget with 16 children at the
// same tile rectangles, each drawing a top-down 1280x720 QImage with
// drawImage and the same render hints, one queued update() per frame from the
// same feeders.
//
// Phases alternate (ours, reference, ...). Printed per phase and as ratios:
// GUI-thread CPU time (CLOCK_THREAD_CPUTIME_ID on the GUI thread) per
// displayed frame, displayed frames per second per camera, paints per
// displayed frame; and the feeder's copy-and-flip against memcpy of the same
// bytes.
//
//   live_display [--full] [--shot FILE]
// short: 2 phases of 3 s; full: 4 phases of 20 s; --shot saves the main frame
// as it looks after the first phase.

#include "app/SharedStatusBlock.h"
#include "app/ZorvKelmApp.h"
#include "bench/BenchSupport.h"
#include "platform/ui/DisplaySurface.h"
#include "tests/app/FakeAppUi.h"
#include "ui/CameraWidget.h"
#include "ui/LayoutWnd.h"
#include "ui/MainFrame.h"

#include <QApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QPaintEvent>
#include <QPainter>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Sixteen feeder threads run through every phase, and a shared flag decides whether each frame
// goes into a camera's display surface or to a reference tile. The GUI thread alternately shows
// one of the two windows and runs a timed event loop, in which the paints happen. Paint counters
// on both sides tell new frames from repeated ones, and their growth over the loop gives a phase's
// figures. The feeders must be joined before the surfaces, tiles and frame buffers they use go
// away.
constexpr int kCameras = 16;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 15;
// Successive frames of one feeder use different variants. Each is 1280 * 720 * 4 = 3686400 bytes,
// so the four take about 15 MB, shared read-only by all feeders.
constexpr int kFrameVariants = 4;

// Bottom-up BGRX frames whose content differs from variant to variant.
std::vector<std::vector<uint8_t>> MakeFrames()
{
    std::vector<std::vector<uint8_t>> frames(kFrameVariants);
    for (int v = 0; v < kFrameVariants; ++v) {
        frames[size_t(v)].resize(size_t(kWidth) * kHeight * 4);
        uint8_t* p = frames[size_t(v)].data();
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x, p += 4) {
                // The casts wrap modulo 256: x = 300 in variant 1 gives 340, stored as 84. The
                // gradients repeat across the picture, and the factor on v shifts them from
                // variant to variant.
                p[0] = uint8_t(x + v * 40);
                p[1] = uint8_t(y + v * 70);
                p[2] = uint8_t((x ^ y) + v * 90);
                p[3] = 0;
            }
        }
    }
    return frames;
}

// The reference tile: a top-down image under a mutex, painted whole.
class RefTile : public QWidget {
public:
    explicit RefTile(QWidget* parent)
        : QWidget(parent)
    {
        // Qt then leaves out the background fill before paintEvent, so it adds nothing to the
        // measured cost.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }
    // Runs on a feeder thread. The swap keeps the lock short: the former image leaves in the
    // parameter, which is destroyed after the lock guard, so its pixels are not freed under the
    // mutex.
    void Put(QImage image)
    {
        std::lock_guard lock(m_mutex);
        m_image.swap(image);
    }
    // Both counters need no lock: paintEvent changes them and main reads them, on the GUI thread
    // alike. Feeders touch just m_image.
    int paints = 0;
    int displayed = 0;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QImage image;
        {
            // The copy shares the pixels and raises a reference count, so the slow drawing runs
            // outside the lock while a feeder may already put the next image.
            std::lock_guard lock(m_mutex);
            image = m_image;
        }
        ++paints;
        // A repaint of the same image adds to paints but not to displayed, and an image replaced
        // before any paint is not counted at all. A null image has key 0, equal to the initial
        // m_lastKey, so paints before the first Put show no frame.
        if (image.cacheKey() != m_lastKey) {
            m_lastKey = image.cacheKey();
            ++displayed;
        }
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        if (!image.isNull())
            painter.drawImage(rect(), image, image.rect());
    }

private:
    std::mutex m_mutex;
    QImage m_image;
    qint64 m_lastKey = 0;
};

// Counts paints of a camera window and the new frames they show.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(CCameraWnd* camera)
        : m_camera(camera)
    {
    }
    bool eventFilter(QObject*, QEvent* event) override
    {
        // The filter runs ahead of the widget's own handler and returns false in all cases, so
        // that the event goes on and the window is really painted.
        if (event->type() != QEvent::Paint)
            return false;
        ++paints;
        if (auto surface = m_camera->Surface()) {
            const qint64 key = surface->Image().cacheKey();
            if (key != m_lastKey) {
                m_lastKey = key;
                ++displayed;
            }
        }
        return false;
    }
    int paints = 0;
    int displayed = 0;

private:
    CCameraWnd* m_camera;
    qint64 m_lastKey = 0;
};

// What a top-down copy of a bottom-up frame costs in the reference feeder.
QImage FlipToImage(const uint8_t* bits)
{
    // A new image per frame gives each one its own cacheKey, by which RefTile recognises new
    // frames, and leaves the previous pixels intact for a paint still using them.
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    for (int y = 0; y < kHeight; ++y) {
        // Row 0 of the image comes from the last source row, 719, which starts 719 * 1280 = 920320
        // pixels into the buffer. The OR sets the top byte that Format_RGB32 expects to be 0xFF
        // and MakeFrames leaves 0.
        const uint32_t* source
            = reinterpret_cast<const uint32_t*>(bits) + size_t(kHeight - 1 - y) * kWidth;
        uint32_t* row = reinterpret_cast<uint32_t*>(image.scanLine(y));
        for (int x = 0; x < kWidth; ++x)
            row[x] = source[x] | 0xFF000000u;
    }
    return image;
}

// Figures of one measured span: displayed and paints are sums over all tiles, cpu is GUI-thread
// time in seconds.
struct Phase {
    bool ours = true;
    double seconds = 0;
    double cpu = 0;
    long displayed = 0;
    long paints = 0;
};

// Must be called on the GUI thread: paints and the feeders' queued update() calls are delivered
// while this loop runs.
void RunEvents(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char** argv)
{
    bool full = false;
    const char* shot = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--full") == 0)
            full = true;
        else if (std::strcmp(argv[i], "--shot") == 0 && i + 1 < argc)
            shot = argv[++i];
    }
    const int phaseMs = full ? 20000 : 3000;
    // An even count gives both sides the same number of phases, which the averaging by phases / 2
    // at the end relies on.
    const int phases = full ? 4 : 2;

    // mkdtemp writes the generated name over the X's, so this has to be a writable array.
    char home[] = "/tmp/live_display.XXXXXX";
    if (!::mkdtemp(home)) {
        std::perror("live_display: mkdtemp");
        return 1;
    }
    ::setenv("ZORVKELM_HOME", home, 1);
    std::string display;
    const pid_t xvfb = zk::bench::StartXvfb(display);
    if (xvfb <= 0) {
        std::fprintf(stderr, "live_display: Xvfb did not start\n");
        return 1;
    }
    // Declared outside the block that holds QApplication, so the X server is stopped after Qt has
    // closed its connection, on early returns too. waitpid reaps the child.
    struct StopXvfb {
        pid_t pid;
        ~StopXvfb()
        {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } stopXvfb {xvfb};
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    int status = 0;
    {
        QApplication qapp(argc, argv);
        FakeAppUi ui;
        CZorvKelmApp app(ui);
        // Declared before the main frame and so destroyed after it; the app holds just the raw
        // pointer.
        auto block = std::make_unique<SharedStatusBlock>();
        ResetSharedStatusBlock(*block);
        app.m_pStatus = block.get();
        app.m_directDraw.ready = true;
        app.running = true;

        auto frame = std::make_unique<CMainFrame>(app);
        if (!frame->OnCreate()) {
            std::fprintf(stderr, "live_display: no main frame\n");
            return 1;
        }
        app.m_pMainWnd = frame.get();
        frame->setGeometry(0, 0, 1920, 1080);
        frame->showNormal();
        CLayoutWnd& layout = frame->LayoutWnd();
        std::vector<CCameraWnd*> cameras;
        std::vector<std::unique_ptr<PaintCounter>> counters;
        for (int i = 0; i < kCameras; ++i) {
            const QString name = QStringLiteral("Camera %1").arg(i + 1);
            auto* camera = new CCameraWnd(name);
            if (!CreateCameraWindow(*camera, &layout, QRect(), name, true))
                return 1;
            camera->KillTimer(CCameraWnd::kStartTimerId); // no source: the feeders are it
            layout.CameraList().push_back(camera);
            camera->SetFrameSize({kWidth, kHeight});
            camera->SetDisplayGeometry({kWidth, kHeight}, true);
            if (!camera->CreateDisplaySurface())
                return 1;
            cameras.push_back(camera);
        }
        // The cameras were created with an empty rectangle, so the layout places them once all are
        // in its list. The event loop then lets pending resizes finish before the tile rectangles
        // are read.
        layout.SendSize();
        RunEvents(500);
        std::vector<QRect> tiles;
        for (CCameraWnd* camera : cameras) {
            CCameraWidget* widget = static_cast<CameraWidgetView*>(camera->View())->Widget();
            widget->CalcVideoRect();
            counters.push_back(std::make_unique<PaintCounter>(camera));
            widget->installEventFilter(counters.back().get());
            // Positions are relative to the main frame. The reference window gets the same
            // geometry, so they serve unchanged as its children's rectangles.
            tiles.push_back(QRect(widget->mapTo(frame.get(), QPoint(0, 0)), widget->size()));
        }

        QWidget reference;
        reference.setGeometry(frame->geometry());
        std::vector<RefTile*> refTiles;
        for (const QRect& tile : tiles) {
            // Owned by the reference widget, which deletes its children; refTiles holds plain
            // pointers.
            auto* child = new RefTile(&reference);
            child->setGeometry(tile);
            refTiles.push_back(child);
        }

        const std::vector<std::vector<uint8_t>> frames = MakeFrames();
        std::atomic<bool> stop {false};
        std::atomic<bool> oursPhase {true};
        std::vector<std::thread> feeders;
        for (int i = 0; i < kCameras; ++i) {
            // The index is captured by value because the loop variable moves on. The rest is
            // captured by reference; the vectors are not changed once the threads run, so feeders
            // read them without a lock.
            feeders.emplace_back([&, i] {
                const auto interval = std::chrono::microseconds(1000000 / kFps);
                auto next = std::chrono::steady_clock::now();
                for (long n = 0; !stop; ++n) {
                    // The index offsets the start, so neighbouring cameras show different
                    // variants: camera 5 begins with variant 1, then 2, 3, 0.
                    const uint8_t* bits = frames[size_t((n + i) % kFrameVariants)].data();
                    if (oursPhase) {
                        if (auto surface = cameras[size_t(i)]->Surface())
                            surface->Write(bits, kWidth * 4, {kWidth, kHeight});
                    } else {
                        RefTile* tile = refTiles[size_t(i)];
                        tile->Put(FlipToImage(bits));
                        // update() may be called on the GUI thread only, so the call is posted to
                        // the tile's thread.
                        QMetaObject::invokeMethod(
                            tile, [tile] { tile->update(); }, Qt::QueuedConnection);
                    }
                    // Deadlines advance by a fixed 66666 us, whatever the copy took, so the work
                    // does not lower the rate. A late feeder does not sleep until it has caught
                    // up.
                    next += interval;
                    std::this_thread::sleep_until(next);
                }
            });
        }

        std::vector<Phase> results;
        for (int p = 0; p < phases; ++p) {
            Phase phase;
            phase.ours = p % 2 == 0;
            oursPhase = phase.ours;
            if (phase.ours) {
                reference.hide();
                frame->showNormal();
            } else {
                frame->hide();
                reference.show();
            }
            RunEvents(1000); // settle: the other side's queued work drains
            // Frames shown and paints so far, both sides together.
            const auto totals = [&] {
                // The hidden side's counters should stand still after the settling time, so the
                // difference of two sums belongs to the side on show.
                std::pair<long, long> sum {0, 0};
                for (const auto& c : counters)
                    sum = {sum.first + c->displayed, sum.second + c->paints};
                for (RefTile* t : refTiles)
                    sum = {sum.first + t->displayed, sum.second + t->paints};
                return sum;
            };
            const auto [displayed0, paints0] = totals();
            // This clock counts the calling thread only, so the feeders' copying is left out of
            // the figure.
            const double cpu0 = zk::bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
            const auto wall0 = std::chrono::steady_clock::now();
            RunEvents(phaseMs);
            phase.cpu = zk::bench::ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
            // The measured time is used rather than phaseMs, since the loop can end late.
            phase.seconds
                = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
            const auto [displayed1, paints1] = totals();
            phase.displayed = displayed1 - displayed0;
            phase.paints = paints1 - paints0;
            results.push_back(phase);
            // Taken after the figures are stored, as grab() renders the window again. Phase 0 is
            // one of ours, so the main frame is on show.
            if (shot && p == 0)
                frame->grab().save(QString::fromLocal8Bit(shot));
            // With 720 frames displayed in 3 s, the rate is 720 / 3 / 16 = 15 per camera; 0.36 s
            // of CPU would then be 500 us per frame.
            std::printf("phase %d %-9s %5.1f s  GUI CPU %7.3f s  displayed %6ld  paints %6ld  "
                        "fps/camera %5.2f  CPU/frame %7.1f us\n",
                p + 1, phase.ours ? "ours" : "reference", phase.seconds, phase.cpu, phase.displayed,
                phase.paints, double(phase.displayed) / phase.seconds / kCameras,
                phase.displayed ? phase.cpu / double(phase.displayed) * 1e6 : 0.0);
            std::fflush(stdout);
        }
        // Each feeder sees the flag after its current sleep, about 67 ms at most when on schedule.
        stop = true;
        for (std::thread& t : feeders)
            t.join();

        // Copy-and-flip through the surface against memcpy of the same bytes.
        zk::DisplaySurface surface(QSize(kWidth, kHeight));
        std::vector<uint8_t> target(frames[0].size());
        double flip = 0, copy = 0;
        constexpr int kCopies = 200;
        for (int i = 0; i < kCopies; ++i) {
            const uint8_t* bits = frames[size_t(i % kFrameVariants)].data();
            auto t0 = std::chrono::steady_clock::now();
            surface.Write(bits, kWidth * 4, {kWidth, kHeight});
            auto t1 = std::chrono::steady_clock::now();
            std::memcpy(target.data(), bits, target.size());
            auto t2 = std::chrono::steady_clock::now();
            flip += std::chrono::duration<double>(t1 - t0).count();
            copy += std::chrono::duration<double>(t2 - t1).count();
            // No window takes up this surface's repaint requests, so the pending state is cleared
            // by hand, outside both timed spans.
            surface.ClearRepaintPending();
        }

        double oursCpu = 0, refCpu = 0, oursFps = 0, refFps = 0;
        long oursFrames = 0, refFrames = 0, oursPaints = 0;
        for (const Phase& phase : results) {
            if (phase.ours) {
                oursCpu += phase.cpu;
                oursFrames += phase.displayed;
                oursPaints += phase.paints;
                oursFps += double(phase.displayed) / phase.seconds / kCameras;
            } else {
                refCpu += phase.cpu;
                refFrames += phase.displayed;
                refFps += double(phase.displayed) / phase.seconds / kCameras;
            }
        }
        // Frame rates are averaged over each side's phases, while CPU per frame is total time over
        // total frames.
        const double n = phases / 2.0;
        oursFps /= n;
        refFps /= n;
        const double oursPer = oursFrames ? oursCpu / double(oursFrames) : 0;
        const double refPer = refFrames ? refCpu / double(refFrames) : 0;
        std::printf("\nGUI-thread CPU per displayed frame: ours %.1f us, reference %.1f us, "
                    "ours/reference %.2f (target <= 1.5)\n",
            oursPer * 1e6, refPer * 1e6, refPer > 0 ? oursPer / refPer : 0.0);
        std::printf("displayed fps per camera: ours %.2f, reference %.2f, ours/reference %.3f "
                    "(target >= 0.95)\n",
            oursFps, refFps, refFps > 0 ? oursFps / refFps : 0.0);
        std::printf("paints per displayed frame (ours): %.3f (target <= 1)\n",
            oursFrames ? double(oursPaints) / double(oursFrames) : 0.0);
        std::printf("feeder copy-and-flip %.0f us, memcpy %.0f us per 1280x720 frame, ratio %.2f\n",
            flip / kCopies * 1e6, copy / kCopies * 1e6, copy > 0 ? flip / copy : 0.0);

        // The feeders are joined by now, so none can be writing to a surface. The app's pointer is
        // cleared before the frame it refers to is destroyed.
        for (CCameraWnd* camera : cameras)
            camera->ReleaseDisplaySurfaces();
        app.m_pMainWnd = nullptr;
        app.running = false;
        frame.reset();
        // The targets are only printed: a missed one does not change the exit status.
        status = 0;
    }
    std::filesystem::remove_all(home);
    return status;
}
