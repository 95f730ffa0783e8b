#pragma once
// The display objects the program kept from DirectDraw: here only the
// primary display's pixel format and whether the session is remote. Live
// video is drawn with QPainter, so there are no surfaces and no clipper.
//
// Threading: the GUI thread, as the application object's start-up; the
// camera threads read the remote video mode.

#include "platform/clock/Clock.h"

#include <atomic>
#include <cstdint>
#include <functional>

// The pixel format of the primary display.
struct DisplayFormat {
    int bitsPerPixel = 0;
    uint32_t redMask = 0;
    uint32_t greenMask = 0;
    uint32_t blueMask = 0;
};

struct DirectDrawObjects {
    bool ready = false; // A display format was read.
    DisplayFormat format;
    // The session shows on another machine (SSH_CONNECTION set, or DISPLAY
    // names another host).
    std::atomic<bool> remoteSession {false};
    // "Options" value "remotevideo" in a remote session (1 when missing), else 0.
    std::atomic<uint32_t> remoteVideo {0};
};

struct DirectDrawOptions {
    // Service mode, or the offscreen platform: no boxes, and the fixed 32-bit
    // BGRX format of the frames.
    bool serviceMode = false;
    // Shows a string-table text as a message box (never called in service mode).
    std::function<void(unsigned stringId)> showMessage;
    // Measures the 100 ms between attempts.
    zk::Clock* clock = &zk::SystemClock();
};

inline constexpr int kDirectDrawAttempts = 10;
inline constexpr uint32_t kDirectDrawRetryMs = 100;
// E_FAIL, logged when no attempt found a screen.
inline constexpr uint32_t kDirectDrawFailure = 0x80004005u;

// Reads the display format, up to 10 attempts 100 ms apart while there is no
// screen; after the last one logs "Display" / "80004005" at level 2. A
// display below 16 bits per pixel shows string 58587 outside service mode.
// Returns true: the only failure such a start could report, a missing
// drawing interface, cannot happen on this platform.
bool InitDirectDraw(DirectDrawObjects& objects, const DirectDrawOptions& options = {});
void ReleaseDirectDraw(DirectDrawObjects& objects);

// True when the session is remote: SSH_CONNECTION is set, or DISPLAY names a
// host other than this one ("host:0", not ":0" or "localhost:0").
bool IsRemoteSession();
