// The console's display thread with an in-process writer of the console frame
// buffer: frames reach the surface; a hidden main window, the remote-session
// modes, a new frame size and the bring-to-front request.
#include "camera/ConsoleDisplay.h"

#include "tests/camera/CameraFixture.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <thread>

namespace zk::test {
namespace {

class ConsoleDisplay : public CameraFixture {
protected:
    ConsoleDisplay()
    {
        m_camera = MakeCamera(QStringLiteral("porch"));
        CCameraEngine& e = *m_camera->Engine();
        e.console = true;
        // The owner's slot, as a console's start attaches it.
        m_slot = m_camera->Slot();
        StoreShared(m_slot->captureWidth, 32u);
        StoreShared(m_slot->captureHeight, 16u);
        m_camera->SetFrameSize({32, 16});
        EXPECT_TRUE(m_camera->CreateDisplaySurface());
        m_hooks.cameraListSemaphore = [this] { return &m_listSemaphore; };
        m_hooks.mainWindowShown = [this] { return m_shown.load(); };
        m_hooks.desktopWindow = [] { return false; };
        m_hooks.displayMode = [this] { return m_mode.load(); };
        m_hooks.shuttingDown = [] { return false; };
        m_hooks.invalidateStatusBar = [this] { ++m_statusBarRepaints; };
    }

    // What the video pipe client does for each frame: fills the buffer under
    // the camera-list semaphore and sets the event.
    void PipeFrame(uint8_t level)
    {
        SemaphoreGuard guard(m_listSemaphore);
        ASSERT_EQ(m_camera->m_consoleDib.size(), 32u * 16 * 4);
        std::fill(m_camera->m_consoleDib.begin(), m_camera->m_consoleDib.end(), level);
        m_camera->m_consoleFrameEvent->Set();
    }
    QRgb Shown() const { return m_camera->Surface()->Image().pixel(5, 5); }

    CCameraWnd* m_camera = nullptr;
    CameraStatus* m_slot = nullptr;
    Semaphore m_listSemaphore {true, m_clock};
    ConsoleDisplayHooks m_hooks;
    std::atomic<bool> m_shown {true};
    std::atomic<int> m_mode {0};
    int m_statusBarRepaints = 0;
};

TEST_F(ConsoleDisplay, FramesFromThePipeReachTheSurfaceOnTheThread)
{
    CCameraEngine& e = *m_camera->Engine();
    e.run = true;
    ConsoleDisplayLoop loop(*m_camera, m_hooks);
    std::thread thread([&] { loop.Run(nullptr); });
    ASSERT_TRUE(WaitUntil([&] {
        SemaphoreGuard guard(m_listSemaphore);
        return m_camera->m_consoleFrameEvent != nullptr;
    }));
    for (uint8_t level : {40, 90, 200}) {
        PipeFrame(level);
        EXPECT_TRUE(WaitUntil([&] { return Shown() == qRgb(level, level, level); })) << int(level);
    }
    // A console's current image is a copy of its surface.
    const QImage current = m_camera->GetCurrentImage();
    EXPECT_EQ(current.size(), QSize(32, 16));
    EXPECT_EQ(current.pixel(31, 15), qRgb(200, 200, 200));
    e.run = false;
    {
        SemaphoreGuard guard(m_listSemaphore);
        m_camera->m_consoleFrameEvent->Set();
    }
    thread.join();
    SemaphoreGuard guard(m_listSemaphore);
    EXPECT_EQ(m_camera->m_consoleFrameEvent, nullptr);
    EXPECT_TRUE(m_camera->m_consoleDib.empty());
    m_camera->ReleaseDisplaySurfaces();
    EXPECT_TRUE(m_camera->GetCurrentImage().isNull());
}

TEST_F(ConsoleDisplay, HiddenWindowRemoteModesSizeChangeAndBringToFront)
{
    ConsoleDisplayLoop loop(*m_camera, m_hooks);
    loop.Begin();
    const auto round = [&](uint8_t level) {
        PipeFrame(level);
        return loop.Round();
    };

    ASSERT_TRUE(round(10));
    EXPECT_EQ(Shown(), qRgb(10, 10, 10));
    EXPECT_EQ(loop.Copies(), 1);

    // Hidden: filled dark grey once, then nothing is copied.
    m_shown = false;
    ASSERT_TRUE(round(20));
    EXPECT_EQ(Shown(), qRgb(0x40, 0x40, 0x40));
    m_camera->Surface()->Fill(0x070707);
    ASSERT_TRUE(round(30));
    EXPECT_EQ(Shown(), qRgb(7, 7, 7)) << "filled once only";
    EXPECT_EQ(loop.Copies(), 1);

    // Mode 1: at most one copy per 20 s of the test clock.
    m_shown = true;
    m_mode = 1;
    ASSERT_TRUE(round(40)); // 0 ms after the last copy
    m_clock.Advance(19999);
    ASSERT_TRUE(round(50));
    EXPECT_EQ(loop.Copies(), 1);
    m_clock.Advance(1);
    ASSERT_TRUE(round(60));
    EXPECT_EQ(loop.Copies(), 2);
    EXPECT_EQ(Shown(), qRgb(60, 60, 60));
    m_clock.Advance(5000);
    ASSERT_TRUE(round(65));
    EXPECT_EQ(loop.Copies(), 2);

    // Mode 2: none at all.
    m_mode = 2;
    m_clock.Advance(60000);
    ASSERT_TRUE(round(70));
    EXPECT_EQ(loop.Copies(), 2);
    m_mode = 0;

    // A trigger change repaints the border and the status bar; a selection
    // change the border.
    CCameraEngine& e = *m_camera->Engine();
    int borders = 0;
    e.SetRepaintPoster(this, [&](unsigned kinds) {
        borders += (kinds & CCameraEngine::kRepaintBorder) != 0;
        // What the window does when the queued call arrives.
        e.borderPending = false;
    });
    StoreShared(m_slot->triggered, uint8_t(1));
    ASSERT_TRUE(round(80));
    EXPECT_EQ(m_statusBarRepaints, 1);
    EXPECT_EQ(borders, 1);
    StoreShared(m_slot->selected, uint8_t(1));
    ASSERT_TRUE(round(90));
    EXPECT_EQ(m_statusBarRepaints, 1);
    EXPECT_EQ(borders, 2);
    ASSERT_TRUE(round(95));
    EXPECT_EQ(borders, 2) << "no change, no repaint";
    e.ClearRepaintPoster(this);

    // Bring to front: taken and handed to the camera's timer 800.
    StoreShared(m_slot->bringToFront, uint8_t(1));
    ASSERT_TRUE(round(100));
    EXPECT_EQ(LoadShared(m_slot->bringToFront), 0);
    EXPECT_TRUE(Armed(CCameraWnd::kBringToFrontTimerId, 250));

    // A new frame size: restart 779 and the loop ends.
    StoreShared(m_slot->captureWidth, 64u);
    EXPECT_FALSE(round(110));
    EXPECT_TRUE(Armed(CCameraWnd::kConsoleRestartTimerId, 250));
    loop.End();
    EXPECT_EQ(m_camera->m_consoleFrameEvent, nullptr);
}

} // namespace
} // namespace zk::test
