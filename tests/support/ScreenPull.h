#pragma once
// Helpers of the screen pull's tests and benchmark: the pacing-thread hooks
// of a plain screen camera, and the colours of a picture's four quarters.

#include "camera/CapThread.h"
#include "camera/CapThreadScreen.h"
#include "camera/FGCB.h"

#include <QImage>

#include <array>

namespace zk::test {

// A camera at profile 1 without presets or schedule whose screen frames of
// `frame` size go to `ring` at `intervalHns`.
inline CapThreadHooks ScreenPullHooks(
    CapThreadScreen& screen, ISampleGrabberCB& ring, QSize frame, uint32_t intervalHns)
{
    CapThreadHooks h;
    h.localTime = [] { return QDateTime(QDate(2026, 1, 4), QTime(12, 0)); };
    h.defaultProfile = [] { return 1; };
    h.inactiveVideo = [] { return std::nullopt; };
    h.schedule = [] { return std::nullopt; };
    h.profile = [] { return 1; };
    h.setProfile = [](int) {};
    h.motion = [] { return false; };
    h.triggered = [] { return false; };
    h.takeReloadMotion = [] { return false; };
    h.loadMotion = [](int) {};
    h.applyProcAmp = [](int) { return false; };
    h.holdOff = [](uint32_t) {};
    h.intervalHns = [intervalHns] { return intervalHns; };
    h.captureScreen = [&screen, &ring, frame] { return screen.Capture(frame, ring); };
    h.releaseScreen = [&screen] { screen.Release(); };
    return h;
}

// The colour at the middle of each quarter of the picture: top left, top
// right, bottom left, bottom right.
inline std::array<QRgb, 4> Quarters(const QImage& image)
{
    std::array<QRgb, 4> colours {};
    for (int i = 0; i < 4; ++i) {
        const int x = (1 + 2 * (i % 2)) * image.width() / 4;
        const int y = (1 + 2 * (i / 2)) * image.height() / 4;
        colours[size_t(i)] = image.pixel(x, y) & 0xFFFFFF;
    }
    return colours;
}

} // namespace zk::test
