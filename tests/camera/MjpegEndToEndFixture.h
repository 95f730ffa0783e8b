/*
 * Builds one camera with a fake view and fixed hook answers, and runs its network side and its
 * frame handling on two threads. Configure writes the registry values, StartConnection runs a
 * CXServer on its own thread, and CamThreadLoop rounds run on the test's thread. The two meet in
 * the camera's frame ring, while armed timers and errors are noted under m_timerMutex. A test
 * configures first, then calls Run or starts the connection itself. Each connection has to be
 * stopped before the next one starts.
 */
#pragma once
// A real Motion JPEG or snapshot camera on loopback to a camera's display
// image: the connection thread, the receive states, the hand-off into the
// frame ring, the camera thread and the display surface. The camera "mj"
// starts at 640 x 480; its first picture writes the stream's size and arms
// timer 777, and after the restart frames reach the display.
#include "camera/CamThread.h"
#include "tests/camera/CameraFixture.h"
#include "tests/peers/PeerProcess.h"
#include "tests/support/TestPaths.h"

#include "sources/XServer.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <optional>
#include <thread>

namespace zk::test {

// Counted in units of 100 ns: 10,000,000 / 15 = 666,666.7, rounded up.
inline constexpr uint32_t kInterval15 = 666667; // 15 frames per second
inline const QString kName = QStringLiteral("mj");
inline const QString kKey = QStringLiteral("Cameras\\mj");

struct Rgb8 {
    int r, g, b;
};
// The bars' colours at the picture's corners.
inline constexpr Rgb8 kTopLeft {190, 190, 190};
// The three corners differ clearly, so a wrong flip shows: mirroring swaps this blue with the grey
// of the top left.
inline constexpr Rgb8 kTopRight {0, 0, 191};
inline constexpr Rgb8 kBottomLeft {0, 61, 103};

// Each channel may be off by up to 24, which leaves room for JPEG loss yet keeps the corners
// apart. Bottom left against kTopRight fails, with green off by 61 and blue by 88.
inline bool Near(QRgb p, Rgb8 c)
{
    return std::abs(qRed(p) - c.r) <= 24 && std::abs(qGreen(p) - c.g) <= 24
        && std::abs(qBlue(p) - c.b) <= 24;
}

inline QString Describe(QRgb p)
{
    return QStringLiteral("(%1,%2,%3)").arg(qRed(p)).arg(qGreen(p)).arg(qBlue(p));
}

// Writes one 1280 x 720 colour-bars JPEG picture to `path` with ffmpeg.
inline bool WriteBarsJpeg(const QString& path)
{
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"),
            QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("smptebars=size=1280x720:rate=15"), QStringLiteral("-frames:v"),
            QStringLiteral("1"), QStringLiteral("-q:v"), QStringLiteral("5"), QStringLiteral("-y"),
            path});
    // The wait also returns false when ffmpeg cannot be started or runs past 20 seconds, so the
    // exit code counts only for a finished process.
    return ffmpeg.waitForFinished(20000) && ffmpeg.exitCode() == 0;
}

// Python's HTTP server for the files under `folder`, on a free loopback port
// (not started yet).
inline PeerProcess StaticWebServer(const QString& folder)
{
    return PeerProcess(QStringLiteral("python3"),
        {QStringLiteral("-m"), QStringLiteral("http.server"), QStringLiteral("--bind"),
            QStringLiteral("127.0.0.1"), QStringLiteral("--directory"), folder,
            QStringLiteral("{port}")});
}

class MjpegEndToEndIntegration : public CameraFixture {
protected:
    MjpegEndToEndIntegration()
    {
        m_camera = new CCameraWnd(kName, zk::SystemClock());
        m_camera->ReadKeySettings();
        m_camera->SetView(std::make_unique<FakeView>(m_viewCalls));
        // Timers armed through m_link come from the connection thread while Run clears the list on
        // the test's thread, hence the lock.
        m_camera->Engine()->timerObserver = [this](unsigned id, unsigned ms) {
            std::lock_guard lock(m_timerMutex);
            m_armed.push_back({id, ms});
        };
        m_frame.layout.cameras.push_back(m_camera);

        // An early wait sleeps its full time. The other kind ends on new data or after at most 50
        // ms, even if 1000 were asked for, because the loops around Round() check their deadlines
        // only between rounds.
        m_hooks.waitNewData = [this](uint32_t ms, bool early) {
            if (early)
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            else
                m_camera->m_newDataEvent.Wait(std::min<uint32_t>(ms, 50));
        };
        // Fixed answers let the rounds run without a main window, audio or live clients. A test
        // may replace a hook before it builds its loop, as the motion tests do with processMotion.
        m_hooks.mainWindowShown = [] { return true; };
        m_hooks.ownDesktopWindow = [] { return false; };
        m_hooks.displayMode = [] { return 0; };
        m_hooks.liveFrameIntervalMs = [] { return 0u; };
        m_hooks.displayReset = [] { return false; };
        m_hooks.audioEnabled = [] { return false; };
        m_hooks.postingEnabled = [] { return false; };
        m_hooks.processMotion = [](const uint8_t*) { return false; };
        m_hooks.wantsFrame = [](zk::live::ILiveClient*) { return false; };
        m_hooks.pushFrame
            = [](zk::live::ILiveClient*, int, int, const zk::live::FramePtr&) { return false; };
        m_hooks.hlsPushFrame = [](CTsMuxer&, uint32_t, const uint8_t*) {};
        m_hooks.nextHlsSegment = [] {};
    }
    // An ASSERT can leave a test with the connection still running. Destroying a joinable
    // std::thread would end the whole program, so it is joined here, before the members it uses go
    // away.
    ~MjpegEndToEndIntegration() override { StopConnection(); }

    FGCB& Ring() { return m_camera->Engine()->frameRing; }

    // Every call puts xres and yres back to 640 x 480. A test that calls Run repeatedly needs
    // this, since each Run leaves 1280 x 720 stored and expects the size change again.
    void Configure(int code, uint16_t port, const QString& path, bool flipv, bool fliph)
    {
        SetRegString(kRegistryRoot, kKey, QStringLiteral("127.0.0.1"), QStringLiteral("ip"));
        SetRegString(kRegistryRoot, kKey, path, QStringLiteral("ip_path"));
        SetRegString(kRegistryRoot, kKey, QString(), QStringLiteral("ip_params"));
        // The first pair sets the element type for the braced entries after it, so the port is
        // cast to int to match the other values.
        for (const auto& [name, value] : {std::pair {"ip_port", int(port)}, {"ip_device", code},
                 {"flipv", int(flipv)}, {"fliph", int(fliph)}, {"xres", 640}, {"yres", 480}})
            SetRegDword(kRegistryRoot, kKey, QString::fromLatin1(name), DWORD(value));
    }

    // Each connection thread reaches its camera through a link of its own.
    void MakeLink()
    {
        m_link.emplace();
        m_link->root = kRegistryRoot;
        m_link->keyPath = kKey;
        m_link->interval = [] { return kInterval15; };
        m_link->frameSize = [this] { return m_camera->FrameSize(); };
        m_link->setError = [this](zk::HRESULT, const QString& text) {
            std::lock_guard lock(m_timerMutex);
            m_errors.push_back(text);
        };
        m_link->armTimer
            = [this](unsigned id, unsigned ms) { m_camera->Engine()->ArmTimer(id, ms); };
    }

    // Needs the previous connection stopped: MakeLink destroys the old link, and assigning to a
    // thread that is still joinable terminates the program.
    void StartConnection()
    {
        MakeLink();
        XServerServices services;
        // The server keeps a pointer into m_link, so the link has to outlive it.
        services.camera = &*m_link;
        services.handOff = std::make_shared<DecodingJpegHandOff>(Ring().JpegTarget());
        m_server = std::make_unique<CXServer>(std::move(services));
        m_thread = std::thread([server = m_server.get()] { server->RunThread(); });
    }
    // The order matters: the thread works on a raw pointer to the server, so the server is
    // destroyed only after the join. Without a server this does nothing, so the destructor may
    // call it again.
    void StopConnection()
    {
        if (!m_server)
            return;
        m_server->RequestQuit();
        m_thread.join();
        m_server.reset();
    }
    bool WaitFor(int ms, const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // One last check catches a condition that came true during the final 10 ms sleep.
        return done();
    }

    // Recording mode 2 into zkd clips in the data root's "New" folder, the
    // camera active and the program live.
    void RecordOnTrigger()
    {
        const QString clips = kKey + QStringLiteral("\\Clips");
        SetRegDword(kRegistryRoot, clips, QStringLiteral("movietype"), 2);
        SetRegDword(kRegistryRoot, clips, QStringLiteral("movieformat"), 1);
        SetRegString(kRegistryRoot, QStringLiteral("clips"), m_root.file(QStringLiteral("New")),
            QStringLiteral("path"));
        m_block->clipsDiskFreeKb = 1u << 30;
        StoreShared(m_camera->Slot()->scheduleProfile, 1u);
        StoreShared(m_block->paused, uint8_t(0));
        m_camera->SetClipNames(QStringLiteral("mj"), QString());
        // Matches the 640 x 480 pictures that the recording tests' cameras send, so those tests
        // need no restart for a new size.
        m_camera->SetFrameSize({640, 480});
    }
    QStringList RecordedClips() const
    {
        // A missing folder gives an empty list, which is how a run that recorded nothing looks
        // after the folder was removed.
        return QDir(m_root.file(QStringLiteral("New"))).entryList({QStringLiteral("*.zkd")});
    }

    // Where a camera started with --sent-log writes each picture it sent.
    QTemporaryDir m_sent;

    struct Shown {
        QImage image;
        double framesPerSecond = 0;
    };

    // The camera's first connect, its restart at the new size, and what the
    // display shows. `measureMs` 0: no rate measurement.
    Shown Run(int measureMs)
    {
        Shown shown;
        {
            // A second Run in the same test would otherwise find the timer armed by the first and
            // stop waiting at once.
            std::lock_guard lock(m_timerMutex);
            m_armed.clear();
            m_errors.clear();
        }
        m_camera->SetFrameSize({640, 480});
        EXPECT_TRUE(Ring().Reset(640, 480, kInterval15, 0));
        StartConnection();
        EXPECT_TRUE(WaitFor(10000, [this] { return Armed(kResizeRestartTimerId, 250); }))
            << m_errors.size();
        // The connection is stopped before the ring is reset below, because its thread delivers
        // pictures into that ring.
        StopConnection();
        EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, QStringLiteral("xres"), 0), 1280u);
        EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, QStringLiteral("yres"), 0), 720u);
        // The picture that reveals the new size must not land in the ring still set up for the old
        // one.
        EXPECT_EQ(Ring().WriteCount(), 0);

        // The restart: the ring and display at the new size, a new connection.
        m_camera->SetFrameSize({1280, 720});
        EXPECT_TRUE(Ring().Reset(1280, 720, kInterval15, 0));
        EXPECT_TRUE(m_camera->CreateDisplaySurface());
        m_camera->Engine()->run = true;
        CamThreadLoop loop(*m_camera, m_hooks);
        loop.Begin();
        StartConnection();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Ring().ReadCount() == 0 && std::chrono::steady_clock::now() < deadline)
            loop.Round();
        EXPECT_GT(Ring().ReadCount(), 0);
        if (measureMs > 0) {
            // Counting starts after the first frame has been read, so the time to connect does not
            // lower the rate.
            const int64_t first = Ring().ReadCount();
            const auto start = std::chrono::steady_clock::now();
            const auto end = start + std::chrono::milliseconds(measureMs);
            while (std::chrono::steady_clock::now() < end)
                loop.Round();
            // The last round can run past the end, so the time really spent is used: 23 frames in
            // 1.53 s give 15.03 a second, where 1.5 s would give 15.33.
            const double seconds
                = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            shown.framesPerSecond = double(Ring().ReadCount() - first) / seconds;
        }
        StopConnection();
        m_camera->Engine()->run = false;
        shown.image = m_camera->Surface()->Image();
        return shown;
    }

    void ExpectUpright(const QImage& image, bool flipv, bool fliph)
    {
        // A failed ASSERT leaves only this function, and the caller goes on. It keeps the pixel
        // reads below inside the image.
        ASSERT_EQ(image.size(), QSize(1280, 720));
        // Takes upright coordinates and looks where the flips moved them: with fliph, (40, 40)
        // reads (1239, 40), and with flipv, row 690 reads row 29.
        const auto at
            = [&](int x, int y) { return image.pixel(fliph ? 1279 - x : x, flipv ? 719 - y : y); };
        EXPECT_TRUE(Near(at(40, 40), kTopLeft)) << Describe(at(40, 40)).toStdString();
        EXPECT_TRUE(Near(at(1240, 40), kTopRight)) << Describe(at(1240, 40)).toStdString();
        EXPECT_TRUE(Near(at(40, 690), kBottomLeft)) << Describe(at(40, 690)).toStdString();
    }

    CCameraWnd* m_camera = nullptr;
    CamThreadHooks m_hooks;
    std::optional<XServerCameraFunctions> m_link;
    std::unique_ptr<CXServer> m_server;
    std::thread m_thread;
    // Filled by the connection thread under m_timerMutex; once StopConnection has joined that
    // thread, it can be read without the lock.
    std::vector<QString> m_errors;
};

// A Motion JPEG camera of tests/peers in `mode` (video-boundary,
// myboundary or markers).
inline PeerProcess MjpegCamera(const char* mode)
{
    return PeerProcess(QStringLiteral("sh"),
        {SourcePath(QStringLiteral("tests/peers/mjpeg_camera.sh")), QStringLiteral("{port}"),
            QString::fromLatin1(mode)});
}

} // namespace zk::test
