#pragma once
// The camera's posting thread ("webthread"): posts the image the camera
// thread leaves pending, through CImagePoster, every 100 ms while the camera
// runs; the Startup folder at its start and the Shutdown folder at the
// program's close.
//
// It reaches its camera only through the engine it holds, so a thread the
// stop gave up on touches no freed camera.

#include "camera/ImagePosting.h"

#include <functional>
#include <memory>

class CCameraEngine;
struct CameraThreadToken;

// What the thread needs of the program besides its camera; tests replace any
// of it.
struct WebThreadHooks {
    // The shared block's paused flag (the red signal); default: the
    // application's.
    std::function<bool()> programPaused;
    // The poster's services; the thread fills in the camera's short name, the
    // "ringpos" store, the slot's counter and busy byte and the run check
    // where these are left empty.
    ImagePosterServices poster;
};

uint32_t WebThread(std::shared_ptr<CCameraEngine> engine, std::shared_ptr<CameraThreadToken> token,
    WebThreadHooks hooks = {});
