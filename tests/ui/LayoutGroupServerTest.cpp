// The camera groups through the real web server: four cameras of the live
// layout, each fed a solid colour by a producer and run by its real camera
// thread, draw their tiles into the layout's composites, which JPEG readers
// of "/mjpg/<group>" and "/image/<group>" decode.
#include "ui/LayoutWnd.h"

#include "app/NeighbourServices.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/ZorvKelmApp.h"
#include "camera/CamThread.h"
#include "camera/CameraWnd.h"
#include "platform/clock/Clock.h"
#include "remote/WebServer.h"
#include "tests/app/FakeAppUi.h"
#include "tests/peers/PeerProcess.h"
#include "tests/remote/LiveTestCamera.h"
#include "tests/remote/LiveTestServer.h"
#include "tests/support/RawHttpClient.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"
#include "ui/CameraWidget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <tuple>
#include <memory>
#include <thread>
#include <vector>

namespace zk::test::layout_group_server_cases {
namespace {

const QString kServer = QStringLiteral("server");

QString Key(const QString& name)
{
    return QStringLiteral("Cameras\\") + name;
}

// A camera of the layout fed one colour at 25 fps; its real camera thread
// hands each frame to the layout as the program's does.
class ColourFeed {
public:
    ColourFeed(CCameraWnd& camera, CLayoutWnd& layout, uint32_t rgb, int width, int height)
        : m_camera(camera)
    {
        CCameraEngine& e = *camera.Engine();
        e.frameRing.Reset(width, height, 400000, 0);
        e.run = true;
        e.live = true;
        m_thread = std::thread([this, &layout] {
            CamThreadHooks hooks;
            hooks.processMotion = [](const uint8_t*) { return false; };
            hooks.mainWindowShown = [] { return false; };
            hooks.audioEnabled = [] { return false; };
            hooks.postingEnabled = [] { return false; };
            hooks.invalidateVideo = [] {};
            hooks.layoutFrame = [this, &layout](const FrameView& frame) {
                layout.OnCameraFrame(m_camera, frame.pixels, frame.width, frame.height);
            };
            CamThreadLoop loop(m_camera, hooks);
            loop.Run(nullptr);
        });
        m_producer = std::thread([this, rgb, width, height] {
            // BGRX in memory: 0x00RRGGBB little-endian.
            std::vector<uint32_t> picture(size_t(width) * size_t(height), rgb);
            auto due = std::chrono::steady_clock::now();
            while (m_producing.load()) {
                m_camera.Engine()->frameRing.BufferCB(
                    -1, reinterpret_cast<uint8_t*>(picture.data()), long(picture.size() * 4));
                due += std::chrono::milliseconds(40);
                std::this_thread::sleep_until(due);
            }
        });
    }
    ~ColourFeed()
    {
        CCameraEngine& e = *m_camera.Engine();
        e.run = false;
        e.live = false;
        e.frameRing.m_bStop = true;
        m_producing = false;
        m_camera.m_newDataEvent.Set();
        m_camera.DropVideoClients();
        m_producer.join();
        m_thread.join();
    }

private:
    CCameraWnd& m_camera;
    std::atomic<bool> m_producing {true};
    std::thread m_thread;
    std::thread m_producer;
};

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;

    uint32_t At(int x, int y) const
    {
        const uint8_t* p = rgb.data() + (size_t(y) * size_t(width) + size_t(x)) * 3;
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
};

Picture Decode(const QByteArray& jpeg)
{
    Picture picture;
    DecodeJpeg(reinterpret_cast<const uint8_t*>(jpeg.constData()), size_t(jpeg.size()), picture.rgb,
        picture.width, picture.height);
    return picture;
}

// Each channel within 24 of `rgb`'s.
bool Near(uint32_t pixel, uint32_t rgb)
{
    for (int shift : {0, 8, 16}) {
        if (std::abs(int((pixel >> shift) & 255) - int((rgb >> shift) & 255)) > 24)
            return false;
    }
    return true;
}

constexpr uint32_t kRed = 0xFF0000;
constexpr uint32_t kGreen = 0x00FF00;
constexpr uint32_t kBlue = 0x0000FF;
constexpr uint32_t kYellow = 0xFFFF00;
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kBlack = 0x000000;

class LayoutGroupServerIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetSharedStatusBlock(*m_block);
        m_app.m_pStatus = m_block.get();
        m_port = FreeLoopbackPort();
        SetRegDword(kRegistryRoot, kServer, QStringLiteral("port"), DWORD(m_port));
        SetRegDword(kRegistryRoot, kServer, QStringLiteral("autoip"), 0);
        SetRegDword(kRegistryRoot, kServer, QStringLiteral("soundonconnect"), 0);
        // Two cameras form "pair", one is alone in "solo", one has no group.
        // The second is wider and the third narrower than their tiles: bars.
        AddFed(QStringLiteral("cam0"), 0, "pair", kRed, 640, 480);
        AddFed(QStringLiteral("cam1"), 1, "pair", kGreen, 640, 360);
        AddFed(QStringLiteral("cam2"), 2, "solo", kBlue, 240, 320);
        AddFed(QStringLiteral("cam3"), 3, "", kYellow, 640, 480);
        Rebuild();
        m_server = StartLiveTestServer(kRegistryRoot, m_root.path(), m_running,
            [this]() -> ILayoutWnd* { return &m_layout; });
        ASSERT_TRUE(WaitListening(*m_server, m_port));
    }
    void TearDown() override
    {
        if (m_server)
            m_server->Stop();
        web::WaitForConnectionsToEnd(8000);
        m_server.reset();
        // The camera threads end before the layout deletes their windows.
        m_feeds.clear();
    }

    void AddFed(const QString& name, int pos, const char* group, uint32_t rgb, int width, int height)
    {
        SetRegDword(kRegistryRoot, Key(name), QStringLiteral("pos"), DWORD(pos));
        SetRegString(kRegistryRoot, Key(name), QString::fromUtf8(group), QStringLiteral("group"));
        auto camera = std::make_unique<CCameraWnd>(name, SystemClock());
        camera->Engine()->SetShortName(name);
        ASSERT_TRUE(CreateCameraWindow(*camera, &m_layout, QRect(), name, true));
        // As the camera's start does for its source's pictures.
        camera->SetDisplayGeometry(QSize(width, height), true);
        {
            SemaphoreGuard guard(m_layout.CameraListSemaphore());
            m_layout.CameraList().push_back(camera.get());
        }
        m_feeds.push_back(std::make_unique<ColourFeed>(*camera.release(), m_layout, rgb, width, height));
    }

    // Timer 2's handler until it has run (a drawing camera makes it wait
    // for a later tick).
    void Rebuild()
    {
        m_layout.ScheduleGroupRebuild();
        ASSERT_TRUE(WaitUntil(
            [this] {
                m_layout.OnGroupRebuildTimer();
                return !m_layout.RebuildPending();
            },
            5000));
    }

    // Reads parts of `reader` until one shows every (x, y, colour) of
    // `marks`; the last picture read.
    static Picture ReadUntil(RawHttpClient& reader, const std::vector<std::tuple<int, int, uint32_t>>& marks)
    {
        Picture picture;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        QByteArray partHead, jpeg;
        while (std::chrono::steady_clock::now() < end && reader.Part(partHead, jpeg)) {
            picture = Decode(jpeg);
            bool all = picture.width > 0;
            for (const auto& [x, y, rgb] : marks)
                all = all && x < picture.width && y < picture.height && Near(picture.At(x, y), rgb);
            if (all)
                break;
        }
        return picture;
    }

    TempDataRoot m_root;
    FakeAppUi m_ui;
    CZorvKelmApp m_app {m_ui, SystemClock()};
    std::unique_ptr<SharedStatusBlock> m_block = std::make_unique<SharedStatusBlock>();
    CLayoutWnd m_layout {nullptr, SystemClock()};
    std::vector<std::unique_ptr<ColourFeed>> m_feeds;
    std::atomic<bool> m_running {true};
    int m_port = 0;
    std::unique_ptr<web::CWebServerControl> m_server;
};

// Group 0 of four cameras: 2x2 tiles of 320x240 in a 640x480 composite, each
// camera's colour at its tile's centre and black where its picture does not
// reach (the wide camera's top and bottom, the tall one's sides). A group
// of two has its own 640x240 composite; a group of one has none (503).
TEST_F(LayoutGroupServerIntegration, CompositesShowEachCameraInItsTile)
{
    const std::vector<std::tuple<int, int, uint32_t>> index = {{160, 120, kRed}, {480, 120, kGreen},
        {160, 360, kBlue}, {480, 360, kYellow}, {480, 10, kBlack}, {480, 230, kBlack},
        {15, 360, kBlack}, {305, 360, kBlack}};
    RawHttpClient mjpeg(m_port);
    mjpeg.Get("/mjpg/index");
    ASSERT_TRUE(mjpeg.Head(20000).startsWith("HTTP/1.1 200 OK\r\n"));
    Picture picture = ReadUntil(mjpeg, index);
    ASSERT_EQ(picture.width, 640);
    ASSERT_EQ(picture.height, 480);
    for (const auto& [x, y, rgb] : index)
        EXPECT_TRUE(Near(picture.At(x, y), rgb)) << x << "," << y << " " << std::hex << picture.At(x, y);

    // Four cameras at 25 fps draw 100 tiles a second; the composite goes
    // out at most once per 66 ms (a part or two may have waited in the
    // socket before the count).
    {
        QByteArray partHead, jpeg;
        int parts = 0;
        const auto begin = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - begin < std::chrono::seconds(2) && mjpeg.Part(partHead, jpeg))
            ++parts;
        const double seconds
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        EXPECT_GT(parts, 0);
        EXPECT_LE(parts, int(seconds * 1000 / 66) + 3);
    }

    // With every tile drawn, one picture of the same composite.
    RawHttpClient image(m_port);
    image.Get("/image/index");
    ASSERT_TRUE(image.Head(20000).startsWith("HTTP/1.1 200 OK\r\n"));
    ASSERT_TRUE(image.ReadToClose(20000));
    picture = Decode(image.Buffer());
    ASSERT_EQ(picture.width, 640);
    ASSERT_EQ(picture.height, 480);
    for (const auto& [x, y, rgb] : index)
        EXPECT_TRUE(Near(picture.At(x, y), rgb)) << x << "," << y << " " << std::hex << picture.At(x, y);

    const std::vector<std::tuple<int, int, uint32_t>> pair
        = {{160, 120, kRed}, {480, 120, kGreen}, {480, 10, kBlack}, {480, 230, kBlack}};
    RawHttpClient own(m_port);
    own.Get("/mjpg/pair");
    ASSERT_TRUE(own.Head(20000).startsWith("HTTP/1.1 200 OK\r\n"));
    picture = ReadUntil(own, pair);
    EXPECT_EQ(picture.width, 640);
    EXPECT_EQ(picture.height, 240);
    for (const auto& [x, y, rgb] : pair)
        EXPECT_TRUE(Near(picture.At(x, y), rgb)) << x << "," << y << " " << std::hex << picture.At(x, y);

    RawHttpClient solo(m_port);
    solo.Get("/mjpg/solo");
    EXPECT_EQ(solo.Head(20000).split('\r').value(0), QByteArray("HTTP/1.1 503 Service Unavailable"));
}

// A fifth camera changes group 0's tile count: its readers are closed, and
// a reader that comes back gets the 3x2 composite of 960x480 with the new
// camera in the fifth tile.
TEST_F(LayoutGroupServerIntegration, AFifthCameraClosesTheReaders)
{
    RawHttpClient first(m_port);
    first.Get("/mjpg/index");
    ASSERT_TRUE(first.Head(20000).startsWith("HTTP/1.1 200 OK\r\n"));
    QByteArray partHead, jpeg;
    ASSERT_TRUE(first.Part(partHead, jpeg));
    EXPECT_EQ(Decode(jpeg).width, 640);

    AddFed(QStringLiteral("cam4"), 4, "", kWhite, 640, 480);
    Rebuild();
    EXPECT_TRUE(first.ReadToClose(20000));

    RawHttpClient again(m_port);
    again.Get("/mjpg/index");
    ASSERT_TRUE(again.Head(20000).startsWith("HTTP/1.1 200 OK\r\n"));
    const Picture picture = ReadUntil(again, {{160, 120, kRed}, {480, 360, kWhite}});
    EXPECT_EQ(picture.width, 960);
    EXPECT_EQ(picture.height, 480);
    EXPECT_TRUE(Near(picture.At(480, 360), kWhite)) << std::hex << picture.At(480, 360);
}

} // namespace
} // namespace zk::test::layout_group_server_cases
