#pragma once
// A console's display thread: draws the frames the console's video pipe
// client leaves in the camera's console frame buffer into the camera's display
// surface, and watches the camera's slot for the border, the bring-to-front
// request and a new frame size.
//
// Threading: the loop runs on its own thread; it touches the window only
// through the surface (whose writes queue the repaint), InvalidateBorder and
// the camera's timers.

#include "camera/CameraWnd.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// Every member has a default reaching the real program; tests replace single
// members.
struct ConsoleDisplayHooks {
    // The layout's camera-list semaphore, which guards the console frame
    // buffer and its event; none: the loop's own.
    std::function<zk::Semaphore*()> cameraListSemaphore;
    std::function<bool()> mainWindowShown;
    // The camera is shown in its own desktop window.
    std::function<bool()> desktopWindow;
    // The remote-session video mode (0 live, 1 reduced, 2 and up none).
    std::function<int()> displayMode;
    std::function<bool()> shuttingDown;
    std::function<void()> invalidateStatusBar;
};

class ConsoleDisplayLoop {
public:
    static constexpr uint32_t kWaitMs = 500;
    static constexpr uint32_t kSlowDisplayMs = 20000;
    static constexpr unsigned kRequestDelayMs = 250;
    static constexpr uint32_t kHiddenFill = 0x404040;

    explicit ConsoleDisplayLoop(CCameraWnd& camera, ConsoleDisplayHooks hooks = {});
    ~ConsoleDisplayLoop();

    // Remembers the slot's image size and creates the frame buffer and its
    // event under the camera-list semaphore.
    void Begin();
    // One pass: waits for a frame (at most 500 ms) and draws it. False when
    // the frame size changed (restart 779 is armed).
    bool Round();
    // Deletes the frame buffer and closes the event under the semaphore.
    void End();
    // Begin, rounds while the camera runs, End.
    void Run(const CameraThreadToken* token);

    // Frames copied into the surface so far.
    int Copies() const { return m_copies; }

private:
    zk::Semaphore& ListSemaphore();

    CCameraWnd& m_camera;
    ConsoleDisplayHooks m_hooks;
    std::optional<zk::Semaphore> m_ownSemaphore;
    QSize m_slotSize;
    bool m_triggered = false;
    bool m_selected = false;
    bool m_drewLast = false;
    bool m_blitted = false;
    uint32_t m_lastBlitMs = 0;
    int m_copies = 0;
};
