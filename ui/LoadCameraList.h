#pragma once
// Fills the layout window's camera list from the "Cameras" key: one camera per
// subkey (at most 64), sorted by "pos"; arms the group rebuild and converts
// the legacy server settings into profiles. Runs when the layout window is
// created and again after a switch of the camera set, on the GUI thread.
//
// Every camera is created at once; camera k (0-based, in creation order)
// starts 200 x k ms later, so the cameras start one after another while the
// GUI thread keeps running, the first as soon as the GUI thread is free
// again. Nothing in a camera's start waits for the rest of the program's
// start-up: its display surface is made again until the window takes it,
// and the signal and the live frame rate are read as they change. Each append and the sort hold the
// camera-list semaphore, since the web, pipe and capture-card threads may
// walk the list during a reload.

#include <functional>

class CCameraWnd;
class CLayoutWnd;

// Called for each camera before its window is created (tests wire their
// fakes in here).
using CameraCreatedHook = std::function<void(CCameraWnd& camera)>;

void LoadCameraList(CLayoutWnd& layout, const CameraCreatedHook& created = {});

// The start delay of the camera created k-th by a load.
constexpr unsigned CameraStartDelayMs(int k)
{
    return 200 * unsigned(k);
}
